// The hub class requests to a port, the link-state moves and waits, remote
// wake below a port and the small procedures the hub tests share.
#include "format.h"
#include "wire.h"
#include "sshubtests/hub_requests.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <checkkit/frame.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>

namespace sshub {
namespace {

using namespace wire;

// Limits the wait for U0 in SetPortLinkState; the parent port waits have limits of their own.
constexpr uint32_t kLinkStateTimeoutMs = 3000;
constexpr uint32_t kLinkStatePollMs = 1;
// The window in which WaitForLinkStateChange expects the link to leave U3, read about every
// kWakePollMs.
constexpr uint32_t kWakeWatchMs = 100;
constexpr uint32_t kWakePollMs = 10;
constexpr size_t kConfigurationHeader = 9;
constexpr size_t kNumInterfacesOffset = 4;
constexpr uint8_t kContainerIdCapability = 4;
// The length check in ContainerIdOf relies on this covering the 4 bytes before the identifier and
// the identifier itself.
constexpr size_t kContainerIdLength = 20;
constexpr size_t kContainerIdOffset = 4;

struct FeatureRow {
  uint8_t selector;
  const char* name;
};

// Built at compile time: read-only from the first use on, on any thread.
constexpr std::array<FeatureRow, 16> kFeatures{{
    {0, "PORT_CONNECTION"},      {3, "PORT_OVER_CURRENT"},     {4, "PORT_RESET"},
    {5, "PORT_LINK_STATE"},      {8, "PORT_POWER"},            {16, "C_PORT_CONNECTION"},
    {19, "C_PORT_OVER_CURRENT"}, {20, "C_PORT_RESET"},         {23, "PORT_U1_TIMEOUT"},
    {24, "PORT_U2_TIMEOUT"},     {25, "C_PORT_LINK_STATE"},    {26, "C_PORT_CONFIG_ERROR"},
    {27, "PORT_REMOTE_WAKE_MASK"}, {28, "BH_PORT_RESET"},      {29, "C_BH_PORT_RESET"},
    {30, "FORCE_LINKPM_ACCEPT"},
}};

// The index is the link-state number as the port status reports it, so the order must not change:
// entry 3 is U3 and entry 4 is SS.Disabled.
constexpr std::array<const char*, 12> kLinkStates{
    "U0",       "U1",          "U2",      "U3",       "SS.Disabled",     "Rx.Detect",
    "SS.Inactive", "Polling", "Recovery", "Hot Reset", "Compliance Mode", "Loopback",
};

// Indexed by the speed exponent, where each step is a factor of 1000.
constexpr std::array<const char*, 4> kSpeedUnits{"bits/s", "Kb/s", "Mb/s", "Gb/s"};

// The link state sits in bits 8:5 of the status word: 0x0263 shifted right by 5 is 0x13, and the
// mask leaves 3, which is U3.
uint32_t LinkStateOf(uint32_t status) { return (status >> 5) & 0xF; }

// The three steps of a failed port request: the error line, the row, the throw.
[[noreturn]] void PortRequestFailed(checkkit::CheckLog& log, const std::string& what, RETURN_CODE result) {
  const std::string text = Printf("%s (err=0x%08x).", what.c_str(), static_cast<uint32_t>(result));
  // The finished text is passed as an argument, not as the format, so a percent sign inside it is
  // not read as a conversion.
  log.Error("%s", text.c_str());
  log.AssertUsb3(kTagHubRequestRefused);
  throw KXRunTimeException(text);
}

// Turns an unset control function into a result code, since calling an empty std::function would
// throw std::bad_function_call past the callers' own error handling.
RETURN_CODE Send(const HubAccess& hub, const Setup& setup, std::span<uint8_t> data, uint32_t timeoutMs) {
  if (!hub.control) return kNoHub;
  return hub.control(setup, data, timeoutMs);
}

}  // namespace

// The zeroed buffer keeps the result a valid string even if formatting writes nothing. The result
// is an owned copy, so it outlives the buffer.
std::string Printf(const char* format, ...) {
  std::array<char, 512> text{};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  return text.data();
}

// The waits take their time from a Clock passed in, so a caller can replace this one with a clock
// it controls. The functions capture nothing and depend on no object's lifetime.
Clock PlatformClock() {
  return {[] { return kx::platform::MonotonicMs(); }, [](uint32_t ms) { kx::platform::SleepMs(ms); }};
}

// Returns null for a selector not in the table. Callers must test for that before building a
// string, as FeatureName does.
const char* FeatureSelectorName(uint8_t selector) {
  for (const FeatureRow& row : kFeatures) {
    if (row.selector == selector) return row.name;
  }
  return nullptr;
}

const char* LinkStateName(uint8_t state) { return state < kLinkStates.size() ? kLinkStates[state] : nullptr; }

// The value matters only for the link-state selector: value 3 appends ",U3", and 12, just past the
// table, appends ",<unknown-link-state:0x0c>". For other selectors it is ignored.
std::string FeatureName(uint8_t selector, uint8_t value) {
  const char* name = FeatureSelectorName(selector);
  std::string text = name != nullptr ? name : Printf("<unknown-feature:0x%02x>", selector);
  if (selector == feature::kPortLinkState) {
    const char* state = LinkStateName(value);
    text += ",";
    text += state != nullptr ? state : Printf("<unknown-link-state:0x%02x>", value);
  }
  return text;
}

// The value travels in the high byte of the index and the port in the low byte, so value 3 on port
// 2 is sent as 0x0302. A refused request throws, so a caller that gets a result back never sees a
// negative one.
RETURN_CODE SetPortFeature(checkkit::CheckLog& log, const HubAccess& hub, uint8_t selector, uint8_t port,
                           uint8_t value) {
  const Setup setup{kPortRequestOut, kSetFeature, selector, static_cast<uint16_t>(value << 8 | port), 0};
  const RETURN_CODE result = Send(hub, setup, {}, 0);
  if (result < 0) {
    PortRequestFailed(log, Printf("SetPortFeature(%s) failed on port #%u", FeatureName(selector, value).c_str(), port),
                      result);
  }
  return result;
}

// Fails by the same log, assertion and throw as SetPortFeature, but the index carries the port
// alone.
RETURN_CODE ClearPortFeature(checkkit::CheckLog& log, const HubAccess& hub, uint8_t selector, uint8_t port) {
  const Setup setup{kPortRequestOut, kClearFeature, selector, port, 0};
  const RETURN_CODE result = Send(hub, setup, {}, 0);
  if (result < 0) {
    PortRequestFailed(log, Printf("ClearPortFeature(%s) failed on port #%u", FeatureName(selector, 0).c_str(), port),
                      result);
  }
  return result;
}

// Writes status only after a complete read; otherwise it throws and leaves the caller's value as
// it was.
RETURN_CODE GetPortStatus(checkkit::CheckLog& log, const HubAccess& hub, uint32_t timeoutMs, uint32_t& status,
                          uint8_t port) {
  std::array<uint8_t, kPortStatusBytes> word{};
  const Setup setup{kPortRequestIn, kGetStatus, 0, port, kPortStatusBytes};
  // A status word that did not arrive whole is no status word.
  const RETURN_CODE result = checkkit::RequireBytes(Send(hub, setup, word, timeoutMs), kPortStatusBytes);
  if (result < 0) PortRequestFailed(log, Printf("GetPortStatus failed for port #%u", port), result);
  // The low half holds the port status and the high half the change bits. Each byte is widened
  // before its shift, because a large top byte shifted by 24 as an int would not fit.
  status = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 | static_cast<uint32_t>(word[2]) << 16 |
           static_cast<uint32_t>(word[3]) << 24;
  return result;
}

// Hands back the raw result without logging or throwing, unlike GetPortStatus, so a caller can
// send a request it expects the hub to refuse and judge the answer itself.
RETURN_CODE SendPortRequest(const HubAccess& hub, uint32_t timeoutMs, std::span<uint8_t> buffer, uint8_t port,
                            uint8_t wValue, uint16_t wLength) {
  // The data stage never runs past the caller's buffer.
  const Setup setup{kPortRequestIn, kGetStatus, wValue, port, wLength};
  return Send(hub, setup, buffer.first(std::min<size_t>(buffer.size(), wLength)), timeoutMs);
}

// Clears just the change bits that are set: a change word of 0x0011 leads to two requests, for
// connection and for reset. A failed request throws, so the ports after it are not visited.
void ClearAllPortChangeBits(checkkit::CheckLog& log, const HubAccess& hub) {
  struct ChangeBit {
    uint32_t bit;  // in wPortChange
    uint8_t selector;
  };
  constexpr std::array<ChangeBit, 5> kChanges{{
      {0, feature::kCPortConnection},
      {4, feature::kCPortReset},
      {5, feature::kCBhPortReset},
      {6, feature::kCPortLinkState},
      {3, feature::kCPortOverCurrent},
  }};
  // The counter is 32 bits wide so that it can pass the last port number without wrapping; it is
  // narrowed only for the calls.
  for (uint32_t port = 1; port <= hub.ports; ++port) {
    uint32_t status = 0;
    GetPortStatus(log, hub, 0, status, static_cast<uint8_t>(port));
    const uint32_t change = status >> 16;
    for (const ChangeBit& c : kChanges) {
      if ((change >> c.bit & 1u) != 0) ClearPortFeature(log, hub, c.selector, static_cast<uint8_t>(port));
    }
  }
}

// Moves the link by way of U0: a link in U3 that should go to U2 is first brought to U0. A link
// already in the wanted state gets no request at all. When the target is U0 the result is 0 or
// kWaitTimeout; for another target it is the result of the last request, so a timeout on the way
// shows only in the log.
RETURN_CODE SetPortLinkState(checkkit::CheckLog& log, const HubAccess& hub, uint8_t port, uint8_t state,
                             const Clock& clock) {
  uint32_t status = 0;
  const RETURN_CODE read = GetPortStatus(log, hub, 0, status, port);
  if (LinkStateOf(status) == state) return read;
  RETURN_CODE toU0 = 0;
  if (LinkStateOf(status) != kU0) {
    SetPortFeature(log, hub, feature::kPortLinkState, port, kU0);
    const uint64_t deadline = clock.nowMs() + kLinkStateTimeoutMs;
    while (true) {
      GetPortStatus(log, hub, 0, status, port);
      // The state is read before the deadline is tested, so a link that arrives during the last
      // sleep still counts as being in time.
      if (LinkStateOf(status) == kU0) {
        log.Info("Link is in desired link state:  %s\n", LinkStateName(kU0));
        break;
      }
      if (clock.nowMs() >= deadline) {
        log.Info("Timeout waiting for link state %u", static_cast<uint32_t>(kU0));
        toU0 = kWaitTimeout;
        break;
      }
      clock.sleepMs(kLinkStatePollMs);
    }
  }
  // A link that did not reach U0 in time is still asked for the state wanted.
  if (state != kU0) return SetPortFeature(log, hub, feature::kPortLinkState, port, state);
  return toU0;
}

// A missing callback takes the value kNoHub and goes through the same test as a refused request.
RETURN_CODE SetParentPortFeature(const ParentPort& port, uint8_t selector, uint8_t value) {
  const RETURN_CODE result = port.setFeature ? port.setFeature(selector, value) : kNoHub;
  if (result < 0) {
    ThrowRunTime(
        "pParentPort->SetPortFeature(FeatureSelector=%u,param1=%u,param2=%u) failed.  Exiting test:  Error = 0x%08x",
        selector, value, 0u, static_cast<uint32_t>(result));
  }
  return result;
}

uint32_t GetParentPortLinkState(const ParentPort& port) {
  const RETURN_CODE result = port.readLinkState ? port.readLinkState() : kNoHub;
  if (result < 0) {
    ThrowRunTime("GetStatus call to port %u failed. Exiting test:  Error = 0x%08x", port.number,
                 static_cast<uint32_t>(result));
  }
  // The upper byte of the result is dropped and the rest is the link state: 0x01000003 gives 3.
  return static_cast<uint32_t>(result) & 0x00FFFFFFu;
}

// Expects the link to be in U3 on entry, as any other state counts as changed and returns 0 on the
// first read. Running out of time returns kWaitTimeout, while a failed read throws out of
// GetParentPortLinkState.
RETURN_CODE WaitForLinkStateChange(checkkit::CheckLog& log, const ParentPort& port, const Clock& clock) {
  const uint64_t start = clock.nowMs();
  while (true) {
    const uint32_t state = GetParentPortLinkState(port);
    if (state != kU3) {
      log.Info("Link state changed");
      if (port.printLinkState) port.printLinkState(state);
      return 0;
    }
    // Subtracting the start from the current time gives the elapsed time, which is compared only
    // after a read, so the port is read at least once.
    if (clock.nowMs() - start >= kWakeWatchMs) {
      log.Info("Link state did not change.\n");
      return kWaitTimeout;
    }
    clock.sleepMs(kWakePollMs);
  }
}

// Waits for one given state, where WaitForLinkStateChange accepts any state but U3. A timeout of 0
// still reads the port once and can succeed.
RETURN_CODE WaitForParentLinkState(checkkit::CheckLog& log, const ParentPort& port, uint8_t state, uint32_t timeoutMs,
                                   uint32_t pollMs, const Clock& clock) {
  const uint64_t start = clock.nowMs();
  while (true) {
    const uint32_t now = GetParentPortLinkState(port);
    if (now == state) {
      if (port.printLinkState) port.printLinkState(now);
      return 0;
    }
    if (clock.nowMs() - start >= timeoutMs) {
      log.Info("Timeout waiting for link state change.");
      return kWaitTimeout;
    }
    // A poll interval of 0 would read the port without ever letting time pass.
    clock.sleepMs(std::max<uint32_t>(pollMs, 1));
  }
}

RETURN_CODE GetInterfaceRemoteWakeCapable(checkkit::CheckLog& log, const DeviceWake& device, uint8_t interface,
                                          int& capable) {
  uint16_t status = 0;
  const RETURN_CODE result = device.interfaceStatus(interface, status);
  if (checkkit::RequestFailed(result)) {
    log.Info("Get status for the interface %d failed.", interface);
    throw KXRunTimeException("Get status for the interface failed.");
  }
  log.Info("GetStatus returned 0X%X on interface %d", status, interface);
  // Bit 0 of the interface status says that the function can wake the host. The output is set only
  // here, after the failure check, so a throw leaves it unchanged.
  capable = status & 1;
  return result;
}

// An accepted request is not taken as proof. The status is read back and bit 1 must be set, so a
// device that accepts the request without enabling wake is caught.
RETURN_CODE EnableFunctionRemoteWake(const DeviceWake& device, uint8_t interface) {
  if (checkkit::RequestFailed(device.enableFunctionRemoteWake(interface))) {
    throw KXRunTimeException("EnableFunctionRemoteWakeup for the device failed.");
  }
  uint16_t status = 0;
  const RETURN_CODE read = device.interfaceStatus(interface, status);
  if (checkkit::RequestFailed(read)) throw KXRunTimeException("GetStatus for the Interface failed.");
  if ((status & 2) == 0) throw KXRunTimeException("Function Remote wake bit is not set");
  return read;
}

// Enables wake on the first capable interface only and returns at once. An unreadable header gives
// an interface count of 0 and ends in kNoRemoteWake, but a failed status read of an interface
// throws.
RETURN_CODE EnableFunctionRemoteWakeOnDevice(checkkit::CheckLog& log, const DeviceWake& device) {
  std::array<uint8_t, kConfigurationHeader> header{};
  // A header that was not read whole names no interface.
  const RETURN_CODE read = checkkit::RequireBytes(device.readConfigurationHeader(header), kConfigurationHeader);
  const uint8_t interfaces = checkkit::RequestFailed(read) ? 0 : header[kNumInterfacesOffset];
  for (uint8_t interface = 0; interface < interfaces; ++interface) {
    int capable = 0;
    GetInterfaceRemoteWakeCapable(log, device, interface, capable);
    if (capable != 0) return EnableFunctionRemoteWake(device, interface);
  }
  log.Info("DS device does not support remote wakeup");
  return kNoRemoteWake;
}

// Returns count bits starting at first, moved down to bit 0: mask 0x00F0 with first 4 and count 4
// gives 0x000F. A range past bit 15 is cut, so first 12 with count 9 reads 4 bits.
uint16_t GetMaskBits(uint16_t mask, uint32_t first, uint32_t count) {
  if (first > 15) return 0;
  count = std::min<uint32_t>(count, 16 - first);
  // The cut above keeps count at 16 or less, so the 32-bit shift stays defined and a full width of
  // 16 gives 0xFFFF.
  return static_cast<uint16_t>((static_cast<uint32_t>(mask) >> first) & ((1u << count) - 1));
}

void SetMaskBit(uint16_t& mask, uint32_t bit) {
  // Higher bits have no place in the mask and are ignored, which also keeps the shift in range.
  if (bit > 15) return;
  mask = static_cast<uint16_t>(mask | 1u << bit);
}

// For requests the hub must refuse. Success fails under the caller's tag, and a failure other than
// a stall fails under kTagNotStalled, so the log shows which rule was broken. Only a stall returns
// success.
TEST_STATUS CheckInvalidRequestResult(checkkit::CheckLog& log, RETURN_CODE result, const char* name, uint32_t tag) {
  if (name == nullptr) name = "<Unknown Request>";
  if (!checkkit::RequestFailed(result)) {
    log.Error("%s request succeeded with invalid feature.", name);
    log.AssertUsb3(tag);
    return kCheckFailed;
  }
  log.Info("%s request failed (as expected).", name);
  if (result == kStall) return TEST_STATUS_SUCCESS;
  log.Error("Unexpected return status 0x%08x:  Expected 0x%08x (STALL)", static_cast<uint32_t>(result),
            static_cast<uint32_t>(kStall));
  log.AssertUsb3(kTagNotStalled);
  return kCheckFailed;
}

// Value 10 with exponent 3 gives "10 Gb/s". Exponents above 3 have no unit and throw before the
// table is indexed.
std::string FormatSpeed(uint32_t value, uint32_t exponent) {
  if (exponent >= kSpeedUnits.size()) ThrowRunTime("Invalid exponent size: %u", exponent);
  return Printf("%u %s", value, kSpeedUnits[exponent]);
}

std::optional<ContainerId> ContainerIdOf(std::span<const uint8_t> bos) {
  size_t size = bos.size();
  // The total length in bytes 2 and 3 can shorten the walk but not extend it past the bytes
  // received: a stated 64 with 42 bytes read leaves 42.
  if (size >= 4) size = std::min<size_t>(size, static_cast<size_t>(bos[2] | bos[3] << 8));
  for (size_t at = 0; at + 2 <= size;) {
    const uint8_t length = bos[at];
    // Stops at a descriptor that runs past the end, where WalkDescriptors would keep the readable
    // part. The copy below relies on the whole descriptor being present.
    if (length < 2 || length > size - at) break;
    if (bos[at + 1] == kCapabilityType && length >= 3 && bos[at + 2] == kContainerIdCapability) {
      // The first container capability decides; if it is too short, the search does not go on to a
      // later one.
      if (length < kContainerIdLength) return std::nullopt;
      ContainerId id{};
      std::memcpy(id.data(), bos.data() + at + kContainerIdOffset, id.size());
      return id;
    }
    at += length;
  }
  return std::nullopt;
}

// Returns true only when all three outputs are filled. The container identifier is cleared first
// and so is zero after any failure, while the vendor and product values are kept even if the BOS
// read then fails.
bool GetHubIdentity(checkkit::CheckLog& log, const IdentityReads& reads, uint16_t& idVendor, uint16_t& idProduct,
                    ContainerId& containerId) {
  auto refresh = [&] {
    if (reads.refresh) reads.refresh();
  };
  containerId.fill(0);
  std::array<uint8_t, 18> device{};
  const RETURN_CODE read = reads.deviceDescriptor(device);
  refresh();
  if (checkkit::RequestFailed(read)) {
    log.AssertUsb3(65);
    log.AssertUsb3(160);
    refresh();
    return false;
  }
  // The low 24 bits of the result are compared as the byte count, so anything but a full 18 bytes
  // is rejected before a field is decoded.
  if ((static_cast<uint32_t>(read) & 0x00FFFFFFu) != device.size()) {
    log.AssertUsb3(52);
    refresh();
    return false;
  }
  idVendor = static_cast<uint16_t>(device[8] | device[9] << 8);
  idProduct = static_cast<uint16_t>(device[10] | device[11] << 8);
  std::vector<uint8_t> set;
  if (checkkit::RequestFailed(reads.bos(set))) {
    log.AbortLine("Could not get full BOS descriptor for Enhanced SuperSpeed Hub.");
    log.AssertUsb3(71);
    log.AssertUsb3(165);
    refresh();
    return false;
  }
  const std::optional<ContainerId> id = ContainerIdOf(set);
  refresh();
  // A BOS set without a usable container identifier returns false without an assertion, unlike the
  // failed reads above.
  if (!id) return false;
  containerId = *id;
  return true;
}

// Formats into its own buffer, which holds longer texts than Printf: up to 1023 bytes, with the
// rest cut off.
void ThrowRunTime(const char* format, ...) {
  std::array<char, 1024> text{};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  // An empty text selects the default constructor, so the exception carries its own default
  // message.
  if (text[0] == '\0') throw KXRunTimeException();
  throw KXRunTimeException(text.data());
}

}  // namespace sshub
