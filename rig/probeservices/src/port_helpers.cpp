// Port status waits, re-enumeration with the operator, remote wakeup and the
// timed waits. The waits sleep on the platform clock: a spin would never see
// virtual time move.
#include <probeservices/descriptor_reads.h>
#include <probeservices/port_helpers.h>

#include <benchcore/AppState.h>
#include <benchcore/Registry.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <promptkit/gui_event.h>
#include <rigservices/device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include "probe_internal.h"

using namespace probe;

// True only when the registry value can be read and is not 0; a missing value counts as no waiver.
// It is read again at each call, so a change takes effect at the next wait.
bool probe::RemoteWakeWaiver() {
  constexpr const char* kServicesKey = "Software\\Korrin\\TestServices";
  constexpr const char* kWaiverValue = "BT_RemoteWake_Waiver";
  uint32_t value = 0;
  return TS_GetRegistryDword(HKEY_LOCAL_MACHINE, kServicesKey, kWaiverValue, &value) && value != 0;
}

namespace {


uint32_t ReadState(CPort* port, uint8_t selector) {
  return static_cast<uint32_t>(port->GetPortStatusBitState(static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(selector)));
}

// Polls the state every interval until it matches or the time counted reaches
// the time-out; the time counted is what the clock saw pass around each sleep.
uint32_t PollPortState(CPort* port, uint8_t selector, uint32_t expected, uint32_t timeoutMs, uint32_t intervalMs,
                       bool precise) {
  // Read once before the loop, so a state that already matches returns without a sleep, even with
  // a time-out of 0.
  uint32_t state = ReadState(port, selector);
  uint64_t counted = 0;
  // The time-out is tested between sleeps, so the last sleep may overrun it: with a time-out of
  // 100 and sleeps of exactly 30 ms the count goes 30, 60, 90, 120, which makes four sleeps and
  // five reads.
  while (state != expected && counted < timeoutMs) {
    const uint64_t before = kx::platform::MonotonicUs();
    if (precise)
      kx::platform::SleepUs(static_cast<uint64_t>(intervalMs) * 1000);
    else
      kx::platform::SleepMs(intervalMs);
    // An interval of 0 still counts as time passing, so the wait always ends.
    counted += std::max<uint64_t>((kx::platform::MonotonicUs() - before) / 1000, 1);
    state = ReadState(port, selector);
  }
  // A match gives 0, not the state: with 5 expected, reading 5 returns 0, and a last reading of 7
  // at the time-out returns 7.
  return state == expected ? 0 : state;
}

}  // namespace

// Without the waiver one interval is slept before the first read. That sleep is not counted
// against the time-out, so the call can last an interval longer than the poll alone.
uint32_t KXHelper_WaitForPortStatusBit(CPort* port, uint8_t selector, uint32_t expected, uint32_t timeoutMs,
                                       uint32_t intervalMs) {
  if (port == nullptr) return static_cast<uint32_t>(kNullPointer);
  if (!RemoteWakeWaiver()) kx::platform::SleepMs(intervalMs);
  return PollPortState(port, selector, expected, timeoutMs, intervalMs, false);
}

// Unlike the wait above, this one reads the state at once, whatever the waiver says, and sleeps
// through the microsecond call.
uint32_t KXHelper_PrecisionWaitForPortStatusBit(CPort* port, uint8_t selector, uint32_t expected, uint32_t timeoutMs,
                                                uint32_t intervalMs) {
  if (port == nullptr) return static_cast<uint32_t>(kNullPointer);
  return PollPortState(port, selector, expected, timeoutMs, intervalMs, true);
}

void delayus(uint32_t microseconds) { kx::platform::SleepUs(microseconds); }
void delayms(uint32_t milliseconds) { kx::platform::SleepMs(milliseconds); }

namespace {

// Tells whether a re-enumerated device is the same one in the same place: the defaulted comparison
// needs all five fields equal, so the same model on another hub port does not match.
struct DeviceIdentity {
  unsigned short vendor = 0, product = 0, serialIndex = 0;
  unsigned char hubAddress = 0, hubPort = 0;
  bool operator==(const DeviceIdentity&) const = default;
};

DeviceIdentity IdentityOf(const CDevice& device) {
  DeviceIdentity id;
  device.GetVidPidSerialNumber(&id.vendor, &id.product, &id.serialIndex);
  device.GetParentHubAddress(&id.hubAddress);
  device.GetParentHubPort(&id.hubPort);
  return id;
}

}  // namespace

// Tries silently while attempts remain, then shows the prompt once and keeps trying behind it.
// With attempts = 2 and an operator, two tries pass before the third round opens the prompt. Null
// arguments return at once and leave the caller's pointers alone; every later exit sets both
// device and context->pDevice to the device returned, or to null.
CDevice* KXHelper_ReEnumeratePort(tagKX_IOPTRS* context, CXhciTestServices* services, CDevice*& device,
                                  KXLogger* logger, uint8_t attempts) {
  if (context == nullptr || services == nullptr || device == nullptr || logger == nullptr) return nullptr;
  // Taken before the loop because re-enumeration deletes the object that device points to.
  const DeviceIdentity wanted = IdentityOf(*device);
  CPort* port = services->GetParentPortForDevice(device);
  if (port == nullptr) {
    LogLine(logger, kAbort, "Could not get parent port for device\n");
    device = nullptr;
    context->pDevice = nullptr;
    return nullptr;
  }
  // Chosen before the loop counts attempts down to 0, so the wording follows the number the caller
  // passed.
  const char* text = attempts != 0
                         ? "Please disconnect device, power cycle and plug the device into the original port.\n"
                         : "Please plug device into the original port and turn on power to device.\n";
  CUserInput* input = context->pUserInput;
  CTUGuiEvent answered;
  bool shown = false;
  // Ends only when the device comes back or the operator answers the prompt.
  for (;;) {
    if (attempts == 0 && !shown && input != nullptr) {
      input->DisplayInfoToUser(text, 0, true, &answered, "ABORT", nullptr);
      shown = true;
    }
    // A wait of 0 only polls, so the loop goes on trying the port while the prompt is open.
    if (shown && answered.WaitOnEvent(0) >= 0) {
      LogLine(logger, kError, "User aborted while device not ready.");
      device = nullptr;
      break;
    }
    // Another device found on the port fails the identity test and counts as a failed try.
    if (CDevice* found = port->ReEnumerate(true, nullptr, false, false); found && IdentityOf(*found) == wanted) {
      device = found;
      break;
    }
    if (attempts > 0) --attempts;
    // Without an operator to answer, a device that never returns would keep
    // this loop going for ever: give up once the silent attempts are spent.
    if (attempts == 0 && input == nullptr) {
      LogLine(logger, kError, "No operator to ask: the device did not come back.");
      device = nullptr;
      break;
    }
  }
  // Also takes the prompt down when the device came back unanswered; the dialog was given the
  // address of answered, which is gone after the return.
  if (shown) input->TerminateDialog();
  // The first re-enumeration deleted the old device object: the context
  // takes the device found again, or none, like the caller's pointer.
  context->pDevice = device;
  return device;
}

namespace {

// The order matters: a USB device accepts the remote wakeup feature for its current configuration,
// so that is set and read back first. Success returns the code of the status read, which need not
// be 0.
RETURN_CODE EnableRemoteWakeupWithConfiguration(CDevice* device, KXLogger* logger, uint8_t value) {
  if (const RETURN_CODE set = device->SetConfiguration(value); Failed(set)) {
    LogLine(logger, kError, "Set configuration failed for configuration value : 0x%x", value);
    LogLine(logger, kError, "Set configuration failed\n");
    return set;
  }
  unsigned char current = 0;
  if (const RETURN_CODE get = device->GetConfiguration(&current); Failed(get)) {
    LogLine(logger, kError, "Get configuration failed\n");
    LogLine(logger, kError, "Set configuration failed\n");
    return get;
  }
  if (current != value) {
    LogLine(logger, kError, "Set configuration failed\n");
    return kGeneralFailure;
  }
  if (const RETURN_CODE enable = device->EnableRemoteWakeup(); Failed(enable)) {
    LogLine(logger, kError, "Enable remote wakeup for the device failed\n");
    return enable;
  }
  uint16_t status = 0;
  const RETURN_CODE get = device->GetStatus(TS_RECIPIENT_DEVICE, 0, 2, &status);
  if (Failed(get)) {
    LogLine(logger, kError, "Get status for the device failed\n");
    return get;
  }
  // Bit 1 of the USB device status is remote wakeup and bit 0 is self-powered: 0x3 passes, 0x1
  // does not.
  if (status & 0x2) return get;
  LogLine(logger, kError, "Could not enable remote wakeup on the device\n");
  return kGeneralFailure;
}

}  // namespace

// Only the first configuration that offers remote wakeup is tried, and its result is final; the
// device stays in that configuration. When none offers it, nothing is set and the code of the last
// descriptor read is returned, or 0 for a count of 0.
RETURN_CODE KXHelper_EnableRemoteWakeupOnDevice(CXhciTestServices* services, CDevice* device, KXLogger* logger) {
  if (device == nullptr) return kNullPointer;
  uint8_t count = 0;
  if (const RETURN_CODE code = KXHelper_GetNumberOfConfigurationDeviceSupports(services, device, logger, &count, false);
      Failed(code)) {
    LogLine(logger, kError, "Could not get the number of configurations device supports\n");
    return code;
  }
  RETURN_CODE last = 0;
  for (unsigned index = 0; index < count; ++index) {
    _USB_CONFIGURATION_DESCRIPTOR header{};
    // Nine bytes are the fixed part of a configuration descriptor, enough for the attributes and
    // the configuration value. A read of 8 bytes becomes kInsufficientData and ends the search.
    last = NeedBytes(KXCommon_GetConfigDescriptor(header, 9, static_cast<uint8_t>(index), device, false), 9);
    if (Failed(last)) {
      LogLine(logger, kError, "Get configuration descriptor failed for Configuration Descriptor index : 0x%x\n", index);
      return last;
    }
    // Bit 5 of the attributes announces remote wakeup: 0xA0 goes on, 0x80 and 0xC0 are skipped.
    if ((header.bmAttributes & 0x20) == 0) continue;
    const RETURN_CODE enabled = EnableRemoteWakeupWithConfiguration(device, logger, header.bConfigurationValue);
    if (Failed(enabled)) LogLine(logger, kError, "Failed to enable remote wakeup on the device\n");
    return enabled;
  }
  return last;
}
