// The USB Type-C bridge half of the remote wake check. A bridge signals
// through an interrupt notification endpoint once its policy manager (PPM)
// has been reset and told which notifications to send: before the check the
// bridge is set up and a read is armed on that endpoint; the clean-up
// (CleanupRemoteWakeTypeCBridge) collects the notification afterwards.
#include <probeservices/async_control_transfer.h>
#include <probeservices/config_descriptor.h>
#include <probeservices/typec_bridge.h>
#include <probeservices/xhci_helper.h>

#include <desckit/descriptor_range.h>
#include <platform/clock.h>
#include <platform/devio.h>
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>

#include <algorithm>
#include <array>
#include <exception>

#include "probe_internal.h"

using namespace probe;

namespace {

constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr uint8_t kBridgeCapabilityType = 0x21;
constexpr uint8_t kBridgeClass = 0x12;
constexpr size_t kPpmSupportByte = 6;  // bit 0 of this capability byte: the PPM is supported

constexpr uint32_t kCommandTimeoutMs = 5000;
constexpr uint32_t kNotificationTimeoutMs = 15000;
constexpr unsigned char kTransferOption = 255;
constexpr uint32_t kTransferFlags = 128;
constexpr unsigned char kEndpointIndex = 0xFF;

// One PPM command in the bridge's class request, with the line its failure logs.
struct PpmCommand {
  uint8_t command;
  uint16_t parameter;
  const char* failure;
};
constexpr std::array<PpmCommand, 3> kPpmCommands = {{
    {0x01, 0x0000, "PPM Reset Command failed."},
    {0x05, 0x5AE5, "Set Notification Enable Command failed."},
    {0x04, 0x0002, "PPM Command Acknowledgement failed."},
}};

// The descriptors of one interface range, read within their own bytes.
struct BridgeDescriptors {
  CDescriptorRangeIterator interface;
  CDescriptorRangeIterator capability;
  CDescriptorRangeIterator endpoint;
  bool hasInterface = false, hasCapability = false, hasEndpoint = false;
};

BridgeDescriptors FindBridgeDescriptors(const CDescriptorRange& range) {
  BridgeDescriptors found;
  // A zero bLength ends the walk; a descriptor running past the range is the last.
  for (CDescriptorRangeIterator it = range.begin(); it != range.end() && it.Length() != 0; ++it) {
    if (it.Type() == kInterfaceType && !found.hasInterface && it.Readable() >= 9) {
      found.interface = it;
      found.hasInterface = true;
    } else if (it.Type() == kBridgeCapabilityType && found.hasInterface && !found.hasCapability) {
      found.capability = it;
      found.hasCapability = true;
    } else if (it.Type() == kEndpointType && found.hasInterface && !found.hasEndpoint && it.Readable() >= 7) {
      found.endpoint = it;
      found.hasEndpoint = true;
    }
  }
  return found;
}

bool IsBridgeInterface(const CDescriptorRangeIterator& interface) {
  return interface.Byte(5) == kBridgeClass && interface.Byte(6) == 0 && interface.Byte(7) == 0;
}

// The request record of one command block (host to device, class, interface).
tagTS_CONTROL_REQUEST PpmRequest(uint8_t interfaceNumber, std::array<uint8_t, 8>& block) {
  tagTS_CONTROL_REQUEST request{};
  request.recipient = 1;
  request.requestType = 0x20;
  request.direction = 0;
  request.bRequest = 0x01;
  request.wValue = 0;
  request.wIndex = interfaceNumber;
  request.pOutBuffer = block.data();
  request.outLength = static_cast<uint16_t>(block.size());
  return request;
}

// Cancels the request pending on the event and waits for its end. A request
// that never got going signals nothing, so only one in flight is waited for.
void CancelAndEnd(CTSInterface& iface, CTSEvent& event) {
  const bool inFlight = event.GetOverlapped()->status.load() == kx::platform::devio::kErrorIoPending;
  iface.CancelIo(event.GetOverlapped());
  if (inFlight) event.WaitOnEvent(kx::platform::kInfinite);
}

TypeCBridgeState PpmNotSupported() { return {0, nullptr, nullptr}; }

}  // namespace

void TypeCBridgeDeleter::operator()(CTestDeviceEndPoint* endpoint) const { delete endpoint; }
void TypeCBridgeDeleter::operator()(CAsyncControlTransferMgr* manager) const { delete manager; }

TypeCBridgeState EmptyTypeCBridgeState() { return {kGeneralFailure, nullptr, nullptr}; }

TypeCBridgeState CXhciHelper::TypeCBridgeSetupRemoteWakeEnable(unsigned char configIndex) {
  LogLine(Log(), kInfo, "Initializing USB Type-C\u2122 Bridge for Remote Wake Capability.");
  CDevice* device = GetDevice();
  if (device == nullptr) {
    LogLine(Log(), kAbort, "Internal Error -- NULL Device Under Test.");
    return EmptyTypeCBridgeState();
  }
  if (!device->IsUSBTypeCBridgeDevice()) {
    LogLine(Log(), kAbort, "Device Under test is not a USB Type-C\u2122 Bridge.");
    return EmptyTypeCBridgeState();
  }
  CConfigDescriptor config(*this, configIndex, false);
  config.SetDevice(device);
  if (Failed(config.ReadDescriptors(0))) {
    LogLine(Log(), kAbort, "Couldn't read full Configuration Descriptor for index %u.", configIndex);
    return EmptyTypeCBridgeState();
  }
  const CDescriptorRange::RangeVector interfaces = config.GetInterfaceList();
  for (const CDescriptorRange& range : *interfaces) {
    const BridgeDescriptors found = FindBridgeDescriptors(range);
    if (!found.hasInterface) {
      LogLine(Log(), kWarning, "Current interface does not have an Interface Descriptor.");
    } else if (!IsBridgeInterface(found.interface)) {
      LogLine(Log(), kInfo, "Interface %u is not a USB Type-C\u2122 Bridge interface.", found.interface.Byte(2));
    } else {
      return TypeCBridgeSetupRemoteWakeEnable(range);
    }
  }
  return EmptyTypeCBridgeState();
}

TypeCBridgeState CXhciHelper::TypeCBridgeSetupRemoteWakeEnable(const CDescriptorRange& interfaceRange) {
  const BridgeDescriptors found = FindBridgeDescriptors(interfaceRange);
  if (!found.hasInterface) {
    LogLine(Log(), kWarning, "Current interface does not have an Interface Descriptor.");
    return EmptyTypeCBridgeState();
  }
  const uint8_t interfaceNumber = found.interface.Byte(2);
  if (!IsBridgeInterface(found.interface)) {
    LogLine(Log(), kInfo, "Interface %u is not a USB Type-C\u2122 Bridge interface.", interfaceNumber);
    return EmptyTypeCBridgeState();
  }
  if (!found.hasCapability) {
    LogLine(Log(), kAbort, "Bridge interface does not have a Bridge Capability Descriptor.");
    return EmptyTypeCBridgeState();
  }
  // A capability too short to hold the byte declares no PPM.
  if ((found.capability.Byte(kPpmSupportByte) & 0x01) == 0) {
    LogLine(Log(), kInfo, "USB Type-C\u2122 Bridge does not support PPM.");
    return PpmNotSupported();
  }
  if (!found.hasEndpoint) {
    LogLine(Log(), kAbort, "Bridge interface does not have an Endpoint Descriptor.");
    return EmptyTypeCBridgeState();
  }
  CXhciTestServices* services = GetTestServices();
  CTSInterface* iface = nullptr;
  try {
    if (services != nullptr) iface = services->GetTSInterface();
  } catch (const std::exception&) {
    iface = nullptr;  // no controller chosen: the services cannot reach the bridge
  }
  CDevice* device = GetDevice();
  if (iface == nullptr || device == nullptr) {
    LogLine(Log(), kAbort, "INTERNAL ERROR: CXHCITestServices not defined.");
    return EmptyTypeCBridgeState();
  }

  TypeCBridgeEndPoint endpoint(
      new CTestDeviceEndPoint(iface, device, _TEST_USB2_EP_GEN_CAPABILITIES{}, kEndpointIndex, false));
  endpoint->SetTransferType(TS_USB_ENDPOINT_INTERRUPT);
  endpoint->SetEndPointAddress(found.endpoint.Byte(2));
  endpoint->SetMaxPacketSize(Le16(found.endpoint.Bytes() + 4));
  if (Failed(endpoint->SetBInterval(found.endpoint.Byte(6)))) {
    LogLine(Log(), kAbort, "Couldn't set interval on Bridge endpoint.");
    return EmptyTypeCBridgeState();
  }
  if (Failed(endpoint->Open())) {
    LogLine(Log(), kAbort, "Couldn't open Bridge endpoint.");
    return EmptyTypeCBridgeState();
  }
  TypeCBridgeTransferMgr manager(new CAsyncControlTransferMgr(*iface, *device, *endpoint));

  std::array<uint8_t, 8> notification{};
  for (const PpmCommand& command : kPpmCommands) {
    std::array<uint8_t, 8> block{command.command, 0, static_cast<uint8_t>(command.parameter),
                                 static_cast<uint8_t>(command.parameter >> 8), 0, 0, 0, 0};
    const AsyncTransferResult result = manager->AsyncTransfer(PpmRequest(interfaceNumber, block), notification.data(),
                                                              static_cast<uint32_t>(notification.size()),
                                                              kCommandTimeoutMs);
    if (!AsyncTransferCompleted(result)) {
      LogLine(Log(), kAbort, "%s", command.failure);
      return EmptyTypeCBridgeState();
    }
  }
  return {0, std::move(endpoint), std::move(manager)};
}

RETURN_CODE CXhciHelper::StartWaitForAsyncBridgeNotification(CEndPoint& endpoint, CTSInterface& iface, void* buffer,
                                                             uint64_t length, CTSEvent& event,
                                                             unsigned int timeoutMs) {
  const uint32_t bounded = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
  const RETURN_CODE started = endpoint.DoTransfer(buffer, bounded, &event, timeoutMs, kTransferOption, kTransferFlags);
  if (started >= 0) return started;  // the read is pending on the event
  CancelAndEnd(iface, event);
  return started;
}

void CXhciHelper::InitializeTypeCBridgeForRemoteWakeUSB3(CDescriptorRange bridgeRange, CTSEvent& event,
                                                         TypeCBridgeState& state, unsigned char* buffer,
                                                         uint64_t length, unsigned char configIndex) {
  // Its result is not needed: a device not found again fails the set-up below.
  ReEnumerateAllAndFindDeviceAtRouteString(configIndex, TEST_STATUS_ERROR);
  state = TypeCBridgeSetupRemoteWakeEnable(bridgeRange);
  const RETURN_CODE code = std::get<0>(state);
  if (code < 0) {
    LogLine(Log(), kAbort, "Unable to initialize USB Type-C Bridge. (status = 0x%08X)", static_cast<uint32_t>(code));
    return;
  }
  TypeCBridgeEndPoint& endpoint = std::get<1>(state);
  if (!endpoint) return;  // no PPM: nothing to wait for
  CXhciTestServices* services = GetTestServices();
  CTSInterface* iface = services != nullptr ? services->GetTSInterface() : nullptr;
  if (iface == nullptr) return;  // the set-up above found one, so this does not happen
  const RETURN_CODE armed =
      StartWaitForAsyncBridgeNotification(*endpoint, *iface, buffer, length, event, kNotificationTimeoutMs);
  if (armed < 0) {
    LogLine(Log(), kAbort, "Unable to initialize Wait for USB Type-C Bridge Asynchronous Notification. (status = 0x%08X)",
            static_cast<uint32_t>(armed));
    CancelAndEnd(*iface, event);
  }
}
