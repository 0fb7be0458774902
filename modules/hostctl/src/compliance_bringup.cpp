/*
 * Takes one attached device from a freshly reset host controller through slot enabling, addressing
 * and configuration, downloads firmware to it where that applies, and stops the controller again.
 * ConnectCheck supplies the port key, and the port and its speed fill one input context whose
 * control ring then carries the descriptor reads. The slot, address and evaluate commands share
 * one event object, so an outcome has to be checked before the next command is issued. Failed
 * checks end the bring-up with a test failure rather than a return code.
 */
#include "hostctl/compliance_bringup.h"

#include "hostctl/attached_device.h"
#include "hostctl/commands.h"
#include "hostctl/connect_checks.h"
#include "hostctl/contexts.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/firmware_download.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"

#include <platform/clock.h>

namespace {

constexpr uint32_t kBringUpRingTrbs = 16;
constexpr uint32_t kAfterDownloadMs = 200;
constexpr uint32_t kReconnectPolls = 30;
constexpr uint32_t kReconnectPollMs = 100;
constexpr uint16_t kDeviceDescriptor = 0x0100;
constexpr uint16_t kConfigurationDescriptor = 0x0200;

[[noreturn]] void FailBringUp(const char* line) {
  LogSuiteText(kLevelError, line);
  ThrowTestFailure();
}

bool BothStagesSucceeded(const CONTROL_TRANSFER_RESULT& result) {
  return result.data.CompletionCode() == kCompletionSuccess && result.status.CompletionCode() == kCompletionSuccess;
}

// GET_DESCRIPTOR on the default control endpoint into `bytes`; false
// unless both stages report Success.
bool ReadComplianceDescriptor(CXHCITransferRing& ring, uint16_t wValue, std::span<uint8_t> bytes) {
  // 0x80 with request 6 is a standard device-to-host request to the device. The length asked for
  // is the size of the span, so a caller reads a shorter prefix by passing a narrower span.
  return BothStagesSucceeded(ControlTransfer(ring, 0x80, 6, wValue, 0, static_cast<uint16_t>(bytes.size()), bytes));
}

}  // namespace

uint32_t EnumerateFsComplianceDevice() {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  if (!SetRunStop(0)) FailBringUp("StopHC timeout.\n");
  // The controller must be halted before it is reset, and the event ring, command ring and slots
  // must exist before it runs again, so this order has to stay.
  HostResetState(state);
  ResetHC();
  HostSetUpPrimaryEventRing(state, {kBringUpRingTrbs}, true);
  CreateCommandRing(state, {kBringUpRingTrbs});
  HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount);
  if (!SetRunStop(1)) FailBringUp("StartHC timeout.\n");

  uint32_t portKey = 0;
  ConnectCheck(kSpeedTypeFull, false, &portKey, 0, nullptr);
  CXHCIPortRegs* port = GetPortRegs(GetPortRegsMap(state), portKey, false);
  const uint32_t speed = port->GetPortSpeed();

  CXHCIEventTrb event;
  HostEnableSlot(state, event);
  FailUnless(event.CompletionCode() == kCompletionSuccess, "Enable Slot Command failed.");
  ThrowUnless(event.Type() == kTrbCommandCompletionEvent);
  const uint8_t slotId = static_cast<uint8_t>(EventField(event, event_fields::kSlotId));
  // Address Device writes to the output context that the slot's DCBAA entry points at, so this
  // comes before that command; the returned context is not needed here.
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(state, slotId, state.csz);
  InputContextSetUpSlot(*input, *port, speed);
  InputContextSetUpControlEndpoint(*input, speed);

  // With BSR=1 no SET_ADDRESS goes out, so the device still answers at the default address while
  // its descriptor is read.
  HostAddressDevice(state, event, slotId, *input, 1);
  if (event.CompletionCode() != kCompletionSuccess) {
    event.Dump(kLevelInfo);
    FailUnless(false, "Address Device (BSR=1) Command failed for FS Compliance Device or SuperMUTT at FS.");
  }
  CXHCIEndpointContext* ep0 = ContextBufferGetEndpointContext(*input, 1, state.csz);
  ep0->Read();
  CXHCITransferRing* ring = ep0->GetTransferRing();
  ThrowUnless(ring != nullptr);

  USB_DEVICE_DESCRIPTOR_BYTES descriptor;
  // Eight bytes reach exactly as far as bMaxPacketSize0, the byte at offset 7, and fit in the
  // smallest packet a full-speed control endpoint may have.
  FailUnless(ReadComplianceDescriptor(*ring, kDeviceDescriptor, std::span(descriptor.bytes, 8)), "GET_DESCRIPTOR request failed");
  // Eight bytes do not reach the vendor and product: the whole descriptor
  // is read to tell a SuperMUTT, which needs no second address or firmware.
  FailUnless(ReadComplianceDescriptor(*ring, kDeviceDescriptor, descriptor.bytes), "GET_DESCRIPTOR request failed");
  const bool superMutt = descriptor.idVendor() == 0x045E && descriptor.idProduct() == 0x078F;
  if (!superMutt) {
    FailUnless(ReadComplianceDescriptor(*ring, kDeviceDescriptor, std::span(descriptor.bytes, 8)),
               "GET_DESCRIPTOR request failed");
    // A device reporting 8 skips this step; one reporting 64 gets 64 written into the endpoint
    // context, and Evaluate Context makes the controller use it.
    if (descriptor.bMaxPacketSize0() != 8) {
      CXHCIEndpointContext* added = InputContextAddEndpoint(*input, 1, state.csz);
      added->Set(context_fields::endpoint::kMaxPacketSize, descriptor.bMaxPacketSize0());
      added->Write();
      HostEvaluateContext(state, event, slotId, *input);
      FailUnless(event.CompletionCode() == kCompletionSuccess, "Evalute Context failed");
    }
    // The ring has already carried transfers, and Address Device takes the dequeue pointer from
    // the input context, so the context is pointed at the ring again first.
    InputContextPointControlEndpointAtRing(*input, *ring);
    HostAddressDevice(state, event, slotId, *input, 0);
    FailUnless(event.CompletionCode() == kCompletionSuccess,
               "Address Device (BSR=0) Command failed for FS Compliance Device.");
    ReadComplianceDescriptor(*ring, kDeviceDescriptor, std::span(descriptor.bytes, 8));
    uint8_t configuration[9] = {};
    FailUnless(ReadComplianceDescriptor(*ring, kConfigurationDescriptor, configuration), "GetConfigDescriptor failed");
    // Byte 5 of the configuration descriptor is bConfigurationValue, the number SET_CONFIGURATION
    // expects.
    SetConfiguration(*ring, configuration[5]);
    if (speed == kSpeedFull) {
      DownloadComplianceDeviceFirmware(*ring);
      kx::platform::SleepMs(kAfterDownloadMs);
      // Polls for at most 30 x 100 ms, about 3 seconds on top of the first 200 ms, and goes on
      // without an error if the port is still not connected.
      for (uint32_t i = 0; i < kReconnectPolls && !port->IsConnected(); ++i) kx::platform::SleepMs(kReconnectPollMs);
    }
  }
  if (!SetRunStop(0)) FailBringUp("StopHC timeout.\n");
  HostResetState(state);
  return 0;
}
