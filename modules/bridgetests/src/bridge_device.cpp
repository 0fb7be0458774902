// The bridge device interface: discovery of the bridge interface, its status
// endpoint, re-initialisation after a re-enumeration and the class requests.
#include "bridgetests/bridge_device.h"

#include <array>
#include <cstdio>

#include <benchcore/Logger.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <desckit/descriptor_range.h>
#include <probeservices/config_descriptor.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>

#include "bridgetests/policy_manager.h"
#include "bridge_internal.h"

namespace bridge {

// Locates the bridge interface in a device's configuration, opens its interrupt status endpoint
// and issues the class requests. FindBridgeInterface validates and copies three descriptors,
// Bridge_MakeInterruptEndpoint turns the copied endpoint record into an open endpoint, and the
// CBridgeDevWrapper constructor joins that endpoint, the device and the test-services interface in
// a transfer manager. ReInit replaces endpoint and manager after a re-enumeration, because both
// were built on the earlier device object. Sends go through the manager and report a general
// failure while there is none; GetPDDataRequest uses the device directly. Construction reports its
// errors by throwing, the later calls by status.
void Throw(const char* format, ...) {
  std::array<char, 512> text{};
  va_list args;
  va_start(args, format);
  // The size bound cuts longer messages to 511 characters plus the terminator.
  std::vsnprintf(text.data(), text.size(), format, args);
  // The list has to be ended before the throw, since control never comes back here.
  va_end(args);
  throw KXRunTimeException(text.data());
}

void LogBold(CXhciHelper& helper, const char* text) {
  KXLogger* logger = helper.GetLogger();
  if (logger == nullptr) return;
  // The format object is passed by address and lives on this stack frame, so it is valid for the
  // duration of the DoWrite call.
  CFormatInfo bold(KX_TEXT_BOLD);
  logger->DoWrite(TEST_STATUS_INFO, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_INFO), &bold, text);
}

std::vector<checkkit::DescriptorView> DescriptorsOf(const CDescriptorRange& range) {
  // A range without bytes becomes an empty run. TypeAt then yields 0 for it, so
  // FindBridgeInterface rejects it as an unexpected descriptor type instead of indexing into
  // nothing.
  if (range.Bytes() == nullptr) return {};
  return checkkit::SplitDescriptors(std::span<const uint8_t>(range.Bytes(), range.Length())).items;
}

}  // namespace bridge

using namespace bridge;

namespace {

using rigservices::kGeneralFailure;

// Given to the endpoint's constructor in place of a specific index; the real address is set
// afterwards from the endpoint descriptor.
constexpr unsigned char kAnyEndpointIndex = 0xFF;
constexpr uint8_t kClassToInterface = 0x20;
constexpr uint8_t kRecipientInterface = 0x01;

// The type of the descriptor at `index` of a run, 0 when there is none.
uint8_t TypeAt(const std::vector<checkkit::DescriptorView>& run, size_t index) {
  return index < run.size() ? run[index].Type() : 0;
}

}  // namespace

// Walks the whole interface list even after a match, because a second bridge interface is an error
// too. The result holds copies of the interface, capability and endpoint descriptors, which must
// come in exactly that order at the start of the run. Every rejection is a KXRunTimeException, so
// a normal return means all three were found.
BridgeInterfaceFound FindBridgeInterface(const CConfigDescriptor& configuration) {
  BridgeInterfaceFound found;
  bool have = false;
  const CDescriptorRange::RangeVector interfaces = configuration.GetInterfaceList();
  for (const CDescriptorRange& range : *interfaces) {
    const std::vector<checkkit::DescriptorView> run = DescriptorsOf(range);
    // Applies to each interface in the configuration, not just the bridge's. An empty run fails
    // here with type 0x00, which is what makes the plain run[0] accesses below valid.
    if (TypeAt(run, 0) != kInterfaceType)
      Throw("Unexpected Descriptor type: 0x%02X. (Expected 0x%02X: Interface)", TypeAt(run, 0), kInterfaceType);
    // An interface descriptor too short to name its class is no bridge interface.
    if (!run[0].Has(5, 1) || run[0].U8(5) != kBridgeClass) continue;
    // Tested before the capability and endpoint checks, so a second bridge interface is reported
    // as a duplicate even when its own descriptors are malformed.
    if (have) Throw("Multiple USB Type-C Bridge\u2122 Interfaces found.  A bridge may only have one.");
    // A capability or endpoint descriptor shorter than its record is the wrong descriptor.
    const bool capability = TypeAt(run, 1) == kBridgeCapabilityType && run[1].Readable() >= 7;
    if (!capability)
      Throw("Unexpected Descriptor type: 0x%02X. (Expected 0x%02X: Bridge Capability)", TypeAt(run, 1),
            kBridgeCapabilityType);
    // The type comparison comes first on purpose: it can only match when run[2] exists, so
    // Readable() is not reached for a missing element. A run of two descriptors fails with type
    // 0x00 in the message.
    const bool endpoint = TypeAt(run, 2) == kEndpointType && run[2].Readable() >= 7;
    if (!endpoint)
      Throw("Unexpected Descriptor type: 0x%02X. (Expected 0x%02X: Endpoint)", TypeAt(run, 2), kEndpointType);
    // CopyDescriptor bounds each copy by both the readable bytes and the record's size: a longer
    // descriptor is cut to the record and a shorter one leaves zeros at the end.
    CopyDescriptor(run[0], found.interface);
    CopyDescriptor(run[1], found.capability);
    CopyDescriptor(run[2], found.endpoint);
    found.number = found.interface.bInterfaceNumber;
    have = true;
  }
  if (!have) Throw("No USB Type-C\u2122 Bridge Interface found.");
  return found;
}

// Reads the configuration on its own rather than taking descriptors from the caller, so it serves
// the constructor as well as ReInit. On success the caller owns the returned endpoint, already
// open; on failure the reason has been logged and the result is null.
CTestDeviceEndPoint* Bridge_MakeInterruptEndpoint(CXhciHelper& helper, unsigned char configIndex) {
  KXLogger* logger = helper.GetLogger();
  CConfigDescriptor configuration(helper, configIndex, false);
  configuration.SetDevice(helper.GetDevice());
  if (helper.GetDevice() == nullptr || configuration.ReadDescriptors(0) < 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR,
                           "INTERNAL ERROR: Couldn't read Configuration Descriptor from Device Under Test.");
    return nullptr;
  }
  BridgeInterfaceFound found;
  // Discovery reports by throwing, while this function's contract is a null result, so the
  // exception is turned into a log line here.
  try {
    found = FindBridgeInterface(configuration);
  } catch (const KXRunTimeException& e) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Couldn't find Bridge Interface: %s", e.what());
    return nullptr;
  }
  CXhciTestServices* services = helper.GetTestServices();
  CTSInterface* iface = services != nullptr ? services->GetTSInterface() : nullptr;
  if (iface == nullptr) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "INTERNAL ERROR: CXHCITestServices not defined.");
    return nullptr;
  }
  // Held by a unique_ptr so that the early returns below delete the half-configured endpoint;
  // release() hands it over only once Open has succeeded.
  std::unique_ptr<CTestDeviceEndPoint> endpoint(
      new CTestDeviceEndPoint(iface, helper.GetDevice(), _TEST_USB2_EP_GEN_CAPABILITIES{}, kAnyEndpointIndex, false));
  // Transfer type, address, packet size and interval are all set before Open, so the endpoint is
  // opened with the values the device's descriptor gives.
  endpoint->SetTransferType(TS_USB_ENDPOINT_INTERRUPT);
  endpoint->SetEndPointAddress(static_cast<tagTS_ENDPOINT_ADDRESS>(found.endpoint.bEndpointAddress));
  endpoint->SetMaxPacketSize(found.endpoint.wMaxPacketSize);
  if (endpoint->SetBInterval(found.endpoint.bInterval) < 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Couldn't set interval on Bridge endpoint.");
    return nullptr;
  }
  if (endpoint->Open() < 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Couldn't open Bridge endpoint.");
    return nullptr;
  }
  return endpoint.release();
}

// Stands for a transfer that was never started. With a general failure in all three places, no
// caller can take the result for a completed transfer.
AsyncTransferResult BridgeNothingRan() { return {kGeneralFailure, kGeneralFailure, kGeneralFailure}; }

// The delete sits in a source that includes the endpoint's header, so it sees the complete type
// and runs its destructor.
void CBridgeDevWrapper::EndpointDeleter::operator()(CTestDeviceEndPoint* endpoint) const { delete endpoint; }

// Binds to the device in the context or throws; there is no half-built wrapper. The members are
// filled in order of dependence, with the transfer manager last because it takes references to the
// interface, the device and the status endpoint.
CBridgeDevWrapper::CBridgeDevWrapper(tagKX_IOPTRS* context, unsigned char configIndex) : m_ConfigIndex(configIndex) {
  // A context without a device under test has no bridge to bind.
  if (context == nullptr || context->pDevice == nullptr)
    throw KXRunTimeException("Device Under Test is not a USB Type-C\u2122 Bridge.");
  m_pDevice = context->pDevice;
  // Missing test services and services of another type both leave m_pInterface null. That is
  // reported only after the bridge check, so a device that is no bridge gets the more telling
  // message.
  auto* services = dynamic_cast<CXhciTestServices*>(context->pTestServices);
  m_pInterface = services != nullptr ? services->GetTSInterface() : nullptr;
  if (!m_pDevice->IsUSBTypeCBridgeDevice())
    throw KXRunTimeException("Device Under Test is not a USB Type-C\u2122 Bridge.");
  if (m_pInterface == nullptr) throw KXRunTimeException("INTERNAL ERROR: CXHCITestServices not defined.");
  CBridgeXhciHelper helper(context);
  CConfigDescriptor configuration(helper, configIndex, false);
  configuration.SetDevice(m_pDevice);
  if (configuration.ReadDescriptors(0) < 0)
    throw KXRunTimeException("Unable to read Configuration Descriptors from Device Under Test.");
  // This already runs the interface discovery once. A missing or malformed bridge interface is
  // therefore logged there and surfaces here as a missing endpoint; the second search below only
  // runs when the first succeeded.
  m_pStatusEndpoint.reset(Bridge_MakeInterruptEndpoint(helper, configIndex));
  if (!m_pStatusEndpoint) throw KXRunTimeException("Couldn't create Status Interrupt endpoint.");
  const BridgeInterfaceFound found = FindBridgeInterface(configuration);
  m_InterfaceDescriptor = found.interface;
  m_CapabilityDescriptor = found.capability;
  m_EndpointDescriptor = found.endpoint;
  m_BridgeInterfaceNumber = found.number;
  m_pTransferMgr = std::make_unique<CAsyncControlTransferMgr>(*m_pInterface, *m_pDevice, *m_pStatusEndpoint);
}

CBridgeDevWrapper::~CBridgeDevWrapper() {
  m_pStatusEndpoint.reset();
  m_pTransferMgr.reset();
}

// Must be given a helper for the same test, since the device pointer is taken from it afterwards.
// The interface and the descriptor copies from construction are kept; only device, endpoint and
// manager are renewed.
RETURN_CODE CBridgeDevWrapper::ReInit(CXhciHelper& helper) {
  KXLogger* logger = helper.GetLogger();
  CUIUpdate::DoUpdate(true, false);
  // Closed before the re-enumeration, while the device it was opened on is still the current one.
  if (m_pStatusEndpoint) m_pStatusEndpoint->Close();
  RETURN_CODE result = helper.ReEnumerateAllAndFindDeviceAtRouteString(m_ConfigIndex, TEST_STATUS_WARNING);
  if (result < 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_WARNING, "Re-enumeration failed. (status = 0x%08X)",
                           static_cast<uint32_t>(result));
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Trying one more time...");
    CUIUpdate::DoUpdate(true, false);
    // The last attempt passes the abort status where the first passed a warning, as a first
    // failure can still be recovered from.
    result = helper.ReEnumerateAllAndFindDeviceAtRouteString(m_ConfigIndex, TEST_STATUS_ABORT);
    if (result < 0) {
      // Clearing all three leaves the wrapper in a defined unusable state: GetPDDataRequest tests
      // the device pointer and the sends test the manager, so each returns a failure.
      m_pDevice = nullptr;
      m_pStatusEndpoint.reset();
      m_pTransferMgr.reset();
      KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Second re-enumeration failed. (status = 0x%08X)",
                             static_cast<uint32_t>(result));
      return result;
    }
  }
  // Re-enumeration may produce a new device object, so the pointer is fetched again before
  // anything is built on it.
  m_pDevice = helper.GetDevice();
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO,
                         "Device Under Test re-enumerated.  Obtaining Interrupt Status endpoint.");
  CUIUpdate::DoUpdate(true, false);
  m_pStatusEndpoint.reset();
  m_pTransferMgr.reset();
  if (m_pDevice != nullptr) m_pStatusEndpoint.reset(Bridge_MakeInterruptEndpoint(helper, m_ConfigIndex));
  // No manager without an endpoint: the wrapper reports the failure instead.
  if (!m_pStatusEndpoint) return kGeneralFailure;
  m_pTransferMgr = std::make_unique<CAsyncControlTransferMgr>(*m_pInterface, *m_pDevice, *m_pStatusEndpoint);
  return result;
}

// ---- class requests ----

void CBridgeDevWrapper::InitSendPPMCommandTransfer(tagTS_CONTROL_REQUEST& request, const _BRIDGE_PPM_COMMAND& command,
                                                   uint8_t interface) {
  // Clearing the whole request first leaves the members for the unused direction at zero. The
  // buffer pointer refers to the caller's command, which must stay alive while the request is in
  // use.
  request = tagTS_CONTROL_REQUEST{};
  request.recipient = kRecipientInterface;
  request.requestType = kClassToInterface;
  request.direction = 0;
  request.bRequest = kSendPpmCommand;
  request.wValue = 0;
  request.wIndex = interface;
  request.pOutBuffer = const_cast<_BRIDGE_PPM_COMMAND*>(&command);
  request.outLength = sizeof command;
}

void CBridgeDevWrapper::InitSendPDDataTransfer(tagTS_CONTROL_REQUEST& request, const void* data, uint16_t length,
                                               uint8_t connector, uint8_t target, uint8_t kind, uint8_t interface) {
  request = tagTS_CONTROL_REQUEST{};
  request.recipient = kRecipientInterface;
  request.requestType = kClassToInterface;
  request.direction = 0;
  request.bRequest = kSendPdData;
  // Both words pack two bytes, the second one high. Kind 0x02 with target 0x01 gives wValue
  // 0x0102, and interface 3 with connector 1 gives wIndex 0x0103.
  request.wValue = static_cast<uint16_t>(kind | (target << 8));
  request.wIndex = static_cast<uint16_t>(interface | (connector << 8));
  request.pOutBuffer = const_cast<void*>(data);
  request.outLength = length;
}

void CBridgeDevWrapper::InitGetPDDataTransfer(tagTS_CONTROL_REQUEST& request, void* buffer, uint16_t length,
                                              uint8_t connector, uint8_t target, uint8_t kind, uint8_t interface) {
  request = tagTS_CONTROL_REQUEST{};
  request.recipient = kRecipientInterface;
  request.requestType = kClassToInterface;
  // Direction 1 is device to host, hence the In buffer and length; wValue and wIndex are packed
  // just as for the send.
  request.direction = 1;
  request.bRequest = kGetPdData;
  request.wValue = static_cast<uint16_t>(kind | (target << 8));
  request.wIndex = static_cast<uint16_t>(interface | (connector << 8));
  request.pInBuffer = buffer;
  request.inLength = length;
}

// Bypasses the transfer manager and its status endpoint, so it depends on the device pointer alone
// and still works when ReInit found a device but could not open the endpoint.
RETURN_CODE CBridgeDevWrapper::GetPDDataRequest(void* buffer, uint16_t length, uint8_t connector, uint8_t target,
                                                uint8_t kind, uint8_t interface) {
  if (m_pDevice == nullptr) return kGeneralFailure;
  tagTS_CONTROL_REQUEST request;
  InitGetPDDataTransfer(request, buffer, length, connector, target, kind, interface);
  return m_pDevice->DoDeviceRequest(request, nullptr, nullptr, kRequestTimeoutMs);
}

AsyncTransferResult CBridgeDevWrapper::SendPDDataRequest(_BRIDGE_NOTIFICATION& notification, const void* data,
                                                         uint16_t length, uint8_t connector, uint8_t target,
                                                         uint8_t kind, uint8_t interface, uint32_t timeoutMs) {
  if (!m_pTransferMgr) return BridgeNothingRan();
  tagTS_CONTROL_REQUEST request;
  InitSendPDDataTransfer(request, data, length, connector, target, kind, interface);
  return m_pTransferMgr->AsyncTransfer(request, &notification, sizeof notification, timeoutMs);
}

// First half of a split transfer. The same event has to be given to SendPDDataRequestComplete, and
// the notification must stay valid until then, because its address is handed to the manager here.
AsyncTransferResult CBridgeDevWrapper::SendPDDataRequestStart(_BRIDGE_NOTIFICATION& notification, const void* data,
                                                              uint16_t length, CTSEvent& event, uint8_t connector,
                                                              uint8_t target, uint8_t kind, uint8_t interface,
                                                              bool cancelOnFailure, uint32_t timeoutMs) {
  if (!m_pTransferMgr) return BridgeNothingRan();
  tagTS_CONTROL_REQUEST request;
  InitSendPDDataTransfer(request, data, length, connector, target, kind, interface);
  return m_pTransferMgr->AsyncTransferStart(request, &notification, sizeof notification, &event, cancelOnFailure,
                                            timeoutMs);
}

RETURN_CODE CBridgeDevWrapper::SendPDDataRequestComplete(CTSEvent& event, bool cancelOnTimeout, uint32_t timeoutMs) {
  if (!m_pTransferMgr) return kGeneralFailure;
  return m_pTransferMgr->AsyncTransferComplete(event, cancelOnTimeout, timeoutMs);
}

AsyncTransferResult CBridgeDevWrapper::SendPPMCommandRequest(uint8_t interface, const _BRIDGE_PPM_COMMAND& command,
                                                             uint16_t /*unusedLength*/, void* response,
                                                             uint16_t responseLength, uint32_t timeoutMs) {
  if (!m_pTransferMgr) return BridgeNothingRan();
  tagTS_CONTROL_REQUEST request;
  // The length on the wire is the size of the command struct, set in this call; the length
  // parameter has no effect.
  InitSendPPMCommandTransfer(request, command, interface);
  return m_pTransferMgr->AsyncTransfer(request, response, responseLength, timeoutMs);
}

AsyncTransferResult CBridgeDevWrapper::SendPPMCommandRequestStart(uint8_t interface, const _BRIDGE_PPM_COMMAND& command,
                                                                  uint16_t /*unusedLength*/, void* response,
                                                                  uint16_t responseLength, CTSEvent& event,
                                                                  bool cancelOnFailure, uint32_t timeoutMs) {
  if (!m_pTransferMgr) return BridgeNothingRan();
  tagTS_CONTROL_REQUEST request;
  InitSendPPMCommandTransfer(request, command, interface);
  return m_pTransferMgr->AsyncTransferStart(request, response, responseLength, &event, cancelOnFailure, timeoutMs);
}

// A started transfer is identified by its event alone, so PPM commands and PD data share one
// completion.
RETURN_CODE CBridgeDevWrapper::SendPPMCommandRequestComplete(CTSEvent& event, bool cancelOnTimeout,
                                                            uint32_t timeoutMs) {
  return SendPDDataRequestComplete(event, cancelOnTimeout, timeoutMs);
}
