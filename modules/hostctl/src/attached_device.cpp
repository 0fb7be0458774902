/*
 * Keeps one record of the USB device on a root port and takes it through the xHCI slot life cycle:
 * slot, contexts, address, then a look at its descriptor to sort it into a kind. The kind decides
 * how a speed change goes: a recognised device is switched by vendor requests and awaited as it
 * reconnects, while for others the operator is asked to plug a suitable one. Both ways end by
 * dropping the old slot and enumerating whatever the port now holds. The controller state, its
 * event ring and the port map are shared, and failed checks leave by exception, so the guard
 * releases the device on unwinding.
 */
#include "hostctl/attached_device.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/suite.h"

#include "port_events.h"

#include <benchcore/UserInput.h>
#include <corekit/formatting.h>
#include <corekit/time_strings.h>
#include <platform/clock.h>
#include <promptkit/gui_event.h>

#include <string>

namespace pev = hostctl::port_events;

namespace {

constexpr uint32_t kReconnectWaitMs = 4000;
// Each pass of the speed change uses one attempt, whether it prompts the operator or sends the
// vendor requests.
constexpr uint32_t kSpeedAttempts = 3;
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVenSetSpeed = 0x70;
constexpr uint8_t kVenReconnect = 0x71;
constexpr uint16_t kVendorRequestIndex = 1;

// USB 2 ports become enabled only through a reset, whereas a SuperSpeed port normally enables
// itself after link training, so an enabled port is left alone.
void ResetWhenDisabled(CXHCIPortRegs& port) {
  if (port.IsEnabled()) return;
  port.ResetPort();
  kx::platform::SleepMs(pev::kPortSettleMs);
}

// The device now on `port`, in place of whatever the record held.
void TakeNewDevice(ATTACHED_DEVICE& device, CXHCIPortRegs& port) {
  // The old slot goes first, while the record still holds its id. That call returns early when
  // there is no slot, so kind and enumerated are cleared here as well; with enumerated still set,
  // the enumeration below would do nothing.
  AttachedDeviceDisableSlot(device);
  device.port = &port;
  device.speedId = static_cast<uint8_t>(port.GetPortSpeed());
  device.kind = kDeviceKindOther;
  device.enumerated = 0;
  AttachedDeviceEnumerate(device);
}

// A vendor request of the speed switch, with the device's pauses around it.
void SwitchRequest(ATTACHED_DEVICE& device, uint8_t bRequest, uint16_t wValue, const char* failure) {
  // The request travels over the control ring, so the device must be enumerated and its slot not
  // yet disabled.
  ThrowUnless(device.ring != nullptr);
  SuperMUTTControlTransferDelay();
  const CONTROL_TRANSFER_RESULT result =
      ControlTransfer(*device.ring, kVendorOut, bRequest, wValue, kVendorRequestIndex, 0, {});
  SuperMUTTControlTransferDelay();
  FailUnless(result.status.CompletionCode() == kCompletionSuccess, failure);
}

}  // namespace

// An index above 4 gives "Invalid" instead of reading past the table.
const char* SpeedIndexName(uint32_t index) {
  static constexpr const char* kNames[] = {"Low", "Full", "High", "Super", "SSPlus"};
  return index < 5 ? kNames[index] : "Invalid";
}

// Translates the speed ID of PORTSC into the index used by the names and the vendor request. IDs
// 1, 3, 4 and 5 have cases of their own; 2, which is low speed by xHCI default, and unknown values
// both come out as low.
uint32_t SpeedIndexOfPortSpeed(uint32_t speedId) {
  switch (speedId) {
    case 1: return kSpeedIndexFull;
    case 3: return kSpeedIndexHigh;
    case 4: return kSpeedIndexSuper;
    case 5: return kSpeedIndexSuperPlus;
    default: return kSpeedIndexLow;
  }
}

// Writes the ring's current position into the TR Dequeue Pointer of the endpoint context, low half
// in word 2 and high half in word 3. Bit 0 carries the cycle state: a TRB at 0x12340 with cycle 1
// gives 0x12341 and 0. A wrong cycle bit would make the controller misjudge which TRBs are its
// own.
void InputContextPointControlEndpointAtRing(XHCI_CONTEXT_BUFFER& input, CXHCITransferRing& ring) {
  CXHCIEndpointContext* ep0 = InputContextAddEndpoint(input, 1, CurrentHostState().csz);
  const RingCursor& cursor = *ring.cursor;
  const uint64_t pointer = ring.Segment(cursor.segmentIndex).GetTrbAddress(cursor.trbIndex) | (cursor.cycleState & 1u);
  ep0->words[2] = static_cast<uint32_t>(pointer);
  ep0->words[3] = static_cast<uint32_t>(pointer >> 32);
  ep0->Write();
}

// Only reads the port speed and issues no command; the slot comes with AttachedDeviceEnumerate.
ATTACHED_DEVICE AttachedDeviceFor(CXHCIPortRegs& port) {
  ATTACHED_DEVICE device;
  device.port = &port;
  device.speedId = static_cast<uint8_t>(port.GetPortSpeed());
  return device;
}

// Addresses the device in two steps: first with BSR 1, which enables the control endpoint without
// sending SET_ADDRESS, then with BSR 0, which assigns the address. A record already enumerated is
// left untouched.
void AttachedDeviceEnumerate(ATTACHED_DEVICE& device) {
  if (device.enumerated) return;
  ThrowUnless(device.port != nullptr);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  CXHCIPortRegs& port = *device.port;
  ResetWhenDisabled(port);

  CXHCIEventTrb event;
  HostEnableSlot(state, event);
  FailUnless(event.CompletionCode() == kCompletionSuccess, "Enable Slot Command failed.");
  ThrowUnless(event.Type() == kTrbCommandCompletionEvent);
  device.slotId = static_cast<uint8_t>(EventField(event, event_fields::kSlotId));

  // The output device context has to be in the DCBAA before Address Device, since the controller
  // writes the slot's state there.
  DcbaaGetDeviceContext(*GetDcbaa(state), device.slotId, state.csz);
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(state, device.slotId, state.csz);
  InputContextSetUpSlot(*input, port, device.speedId);
  InputContextSetUpControlEndpoint(*input, device.speedId);
  device.ring = ContextBufferGetEndpointContext(*input, 1, state.csz)->GetTransferRing();
  ThrowUnless(device.ring != nullptr);

  HostAddressDevice(state, event, device.slotId, *input, 1);
  FailUnless(event.CompletionCode() == kCompletionSuccess, "Address Device Command failed.");
  // A full-speed device may use 8, 16, 32 or 64 bytes on its default pipe, and the true size is
  // known only from the descriptor's first bytes. A device reporting 64 gets its context corrected
  // through Evaluate Context; one reporting 8 needs no change.
  if (device.speedId == kSpeedFull) {
    const USB_DEVICE_DESCRIPTOR_BYTES prefix = GetDeviceDescriptorPrefix(*input);
    if (prefix.bMaxPacketSize0() != 8) {
      CXHCIEndpointContext* ep0 = InputContextAddEndpoint(*input, 1, state.csz);
      ep0->Set(context_fields::endpoint::kMaxPacketSize, prefix.bMaxPacketSize0());
      ep0->Write();
      HostEvaluateContext(state, event, device.slotId, *input);
      FailUnless(event.CompletionCode() == kCompletionSuccess, "Evalute Context failed");
    }
  }
  // The descriptor read may have moved the ring on, and the second Address Device loads the
  // dequeue pointer from the input context. Without this step the controller could start again at
  // TRBs already used.
  InputContextPointControlEndpointAtRing(*input, *device.ring);
  HostAddressDevice(state, event, device.slotId, *input, 0);
  FailUnless(event.CompletionCode() == kCompletionSuccess, "Address Device Command failed.");
  device.enumerated = 1;

  USB_DEVICE_DESCRIPTOR_BYTES descriptor;
  // GET_DESCRIPTOR for the device descriptor; its vendor and product IDs choose the kind, and with
  // it whether speed changes can go by request.
  ControlTransfer(*device.ring, 0x80, 6, 0x0100, 0, sizeof(descriptor.bytes), descriptor.bytes);
  if (descriptor.idVendor() == 0x045E && descriptor.idProduct() == 0x078F) {
    device.kind = kDeviceKindSuperMutt;
  } else if (descriptor.idVendor() == 0x040E) {
    device.kind = kDeviceKindSwitchable;
  } else {
    device.kind = kDeviceKindOther;
  }
  if (device.kind != kDeviceKindOther) SetConfiguration(*device.ring, 1);
}

// The Disable Slot command precedes the freeing because the controller may use the contexts until
// the slot is disabled. Calling it again is harmless to the record, as slot 0 returns at once.
void AttachedDeviceDisableSlot(ATTACHED_DEVICE& device) {
  if (device.slotId == 0) return;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  CXHCIEventTrb event;
  HostDisableSlot(state, event, device.slotId);
  HostFreeInputContext(state, device.slotId);
  DcbaaFreeDeviceContext(*GetDcbaa(state), device.slotId);
  device.slotId = 0;
  device.ring = nullptr;
  device.kind = kDeviceKindOther;
  // A record without a slot holds no enumerated device.
  device.enumerated = 0;
}

// The port reset returns a connected device to the default address, then the slot is given up. An
// unplugged device skips the reset, but its slot still goes.
void AttachedDeviceRelease(ATTACHED_DEVICE& device) {
  if (device.port != nullptr && device.port->IsConnected()) {
    device.port->ResetPort();
    kx::platform::SleepMs(pev::kPortSettleMs);
  }
  AttachedDeviceDisableSlot(device);
}

// Low speed is out of reach for both switchable kinds, and only kDeviceKindSwitchable goes up to
// SuperSpeedPlus.
bool AttachedDeviceSupportsSpeed(const ATTACHED_DEVICE& device, uint32_t speedIndex) {
  if (device.kind == kDeviceKindSuperMutt) return speedIndex >= kSpeedIndexFull && speedIndex <= kSpeedIndexSuper;
  if (device.kind == kDeviceKindSwitchable)
    return speedIndex >= kSpeedIndexFull && speedIndex <= kSpeedIndexSuperPlus;
  return false;
}

// Compares the recorded speed at the start of each pass, so a device already at the wanted speed
// causes no traffic. The port returned may differ from the one at entry, because a reconnect or a
// swap can land elsewhere.
CXHCIPortRegs* AttachedDeviceSetSpeed(ATTACHED_DEVICE& device, uint32_t speedIndex) {
  for (uint32_t attempt = 0; attempt < kSpeedAttempts; ++attempt) {
    if (SpeedIndexOfPortSpeed(device.speedId) == speedIndex) break;
    if (device.kind == kDeviceKindOther || !AttachedDeviceSupportsSpeed(device, speedIndex)) {
      AttachedDeviceAskForSpeed(device, speedIndex);
      continue;
    }
    LogSuiteFormatted(kLevelInfo, "Changing SuperMUTT-compatible device speed to %s Speed\n",
                      SpeedIndexName(speedIndex));
    SwitchRequest(device, kVenSetSpeed, static_cast<uint16_t>(speedIndex), "VENSetSpeed request failed.");
    LogSuiteText(kLevelInfo, "Reconnecting SuperMUTT-compatible\n");
    SwitchRequest(device, kVenReconnect, 0, "VENReconnect request failed.");
    // Clears the slot ID before the wait, so a nonzero ID afterwards proves that a new device was
    // enumerated.
    AttachedDeviceDisableSlot(device);
    LogSuiteText(kLevelInfo, "Waiting 4 seconds for SuperMUTT-compatible device to reconnect at new speed.\n");
    CUIUpdate::DoUpdate(false, true);
    AttachedDeviceWaitForReconnect(device, speedIndex);
    FailUnless(device.slotId != 0, "SuperMUTT-compatible device did not reconnect after changing speed");
  }
  return device.port;
}

// Returns normally with the slot still 0 when no device comes back or another type of event
// arrives; the caller turns that into a failure.
void AttachedDeviceWaitForReconnect(ATTACHED_DEVICE& device, uint32_t speedIndex) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  kx::platform::SleepMs(kReconnectWaitMs);
  CXHCIEventRing& ring = pev::PrimaryEventRing(state);
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  CXHCIPortRegs* port = nullptr;
  for (;;) {
    const CXHCIEventTrb event = ring.WaitForEvent(pev::kEventPollMs);
    port = nullptr;
    // With no event within the poll, the ports are searched for a connect change whose event may
    // already have been consumed.
    if (event.IsEmpty()) {
      for (auto& [key, candidate] : map.ports) {
        if (candidate->IsConnectChanged()) {
          port = candidate.get();
          break;
        }
      }
      if (port == nullptr) return;  // the device did not come back
    } else if (event.Type() != kTrbPortStatusChangeEvent) {
      return;
    } else {
      port = GetPortRegs(map, pev::PortIdOf(event), false);
    }
    // The disconnect half of the reconnect also arrives here. Such a port has its change bits
    // cleared, so that its next change can raise a new event, and the wait goes on.
    if (port->IsRemovable() && port->IsConnected()) break;
    port->ClearChangeBits();
  }
  ResetWhenDisabled(*port);
  port->ClearChangeBits();
  FailUnless(SpeedIndexOfPortSpeed(port->GetPortSpeed()) == speedIndex,
             "MUTT did not re-enumerate at requested speed");
  TakeNewDevice(device, *port);
}

// Loops until a suitable device is plugged, and leaves by exception when the operator or the run
// aborts.
void AttachedDeviceAskForSpeed(ATTACHED_DEVICE& device, uint32_t speedIndex) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const char* name = SpeedIndexName(speedIndex);
  const std::string message(
      speedIndex == kSpeedIndexLow || speedIndex == kSpeedIndexSuperPlus
          ? CFormattedString().Format("Detach all devices and attach %s speed device", name)
          : CFormattedString().Format("Detach all devices and attach a MUTT or %s speed device", name));
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  for (auto& [key, port] : map.ports) {
    const uint32_t portsc = port->ReadPortSC();
    // A port raises a status change event when a change bit goes from 0 to 1, so bits left over
    // from earlier could hide the operator's plug.
    if (portsc & pev::kChangeBits) {
      LogSuiteFormatted(kLevelInfo, "Clearing change bits Port#%d PORTSC=%08x", static_cast<int>(key), portsc);
      port->ClearChangeBits();
      LogSuiteFormatted(kLevelInfo, "Port#%d PORTSC=%08x", static_cast<int>(key), port->ReadPortSC());
    }
    if (pev::RunAborted()) ThrowTestFailure(kLevelAbort);
  }

  CTUGuiEvent prompt;
  const DialogCloser closeOnExit;
  ShowUserMessageWithAbort(message.c_str(), 0, &prompt);
  CXHCIEventRing& ring = pev::PrimaryEventRing(state);
  for (;;) {
    const CXHCIEventTrb event = ring.WaitForEvent(pev::kEventPollMs);
    if (!event.IsEmpty() && event.Type() == kTrbPortStatusChangeEvent) {
      const uint32_t id = pev::PortIdOf(event);
      CXHCIPortRegs* port = GetPortRegs(map, id, false);
      // The operator swaps devices at any pace: a plug right after the pull
      // has no event of its own (see ConnectedAfterClear).
      const uint32_t changed = port->ReadPortSC();
      const bool connected = pev::ConnectedAfterClear(*port, ring, id);
      // Uses the PORTSC value read before the clearing. Requiring CSC together with a connection
      // rules out a pull, and also changes such as a finished reset.
      const bool attached = connected && (changed & portsc_bits::kCsc);
      if (port->IsRemovable() && attached) {
        ResetWhenDisabled(*port);
        port->ClearChangeBits();
        TakeNewDevice(device, *port);
        const uint32_t index = SpeedIndexOfPortSpeed(device.speedId);
        // Tests the raw speed ID because unknown IDs also map to the low index. A switchable
        // device is refused here too, since it cannot be switched to low speed.
        if (speedIndex == kSpeedIndexLow && device.speedId != kSpeedLow) {
          LogSuiteText(kLevelInfo, "Incorrect device speed attached.  Attach Low speed device");
        } else if (device.kind == kDeviceKindOther && index != speedIndex) {
          LogSuiteText(kLevelInfo, "Incorrect device speed attached.");
        } else {
          break;
        }
      }
    }
    if (prompt.IsEventSet()) {
      LogSuiteText(kLevelInfo, "Reconnect Aborted!\n");
      CloseUserDialogs();
      ThrowTestFailure(kLevelAbort);
    }
    // A run stopped while the prompt is up ends the wait too.
    if (pev::RunAborted()) {
      CloseUserDialogs();
      ThrowTestFailure(kLevelAbort);
    }
  }
  CloseUserDialogs();
  // A matching device leaves the loop ahead of the abort checks, so the run is checked once more.
  if (pev::RunAborted()) ThrowTestFailure(kLevelAbort);
}

// Exceptions stop here because one escaping a destructor ends the program.
AttachedDeviceGuard::~AttachedDeviceGuard() {
  if (released_) return;
  try {
    AttachedDeviceRelease(device_);
  } catch (...) {
    // The exception already on its way out is the one that counts.
  }
}

// Unlike the destructor, lets a failure reach the caller. The flag is set first, so a release that
// throws is not tried again by the destructor.
void AttachedDeviceGuard::Release() {
  released_ = true;
  AttachedDeviceRelease(device_);
}
