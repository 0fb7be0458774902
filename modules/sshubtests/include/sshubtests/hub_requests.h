// The hub class requests of the hub tests and the small procedures they
// share: the port requests that turn a failure into a logged assertion and an
// exception, the link-state moves and waits, the remote-wake enabling of a
// device below a port, mask bits, speed texts, the hub's identity and the
// verdict on a request that must be refused.
//
// Everything reaches the hub through a small interface (one control request
// on its default pipe), the parent port through another, so a unit table can
// stand in for them; the exports build these from the rig's objects.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

namespace sshub {

inline constexpr RETURN_CODE kNoHub = static_cast<RETURN_CODE>(0x90000000u);
inline constexpr RETURN_CODE kWaitTimeout = static_cast<RETURN_CODE>(0x80005001u);
inline constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
inline constexpr RETURN_CODE kNoRemoteWake = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr TEST_STATUS kCheckFailed = 0x80000001u;
// A request a hub must accept and did not (hub class requests to a port).
inline constexpr uint32_t kTagHubRequestRefused = 883;
// A request that must be refused was answered with something else than a STALL.
inline constexpr uint32_t kTagNotStalled = 53;

// Hub port feature selectors the procedures send.
namespace feature {
inline constexpr uint8_t kPortLinkState = 5;
inline constexpr uint8_t kCPortConnection = 16;
inline constexpr uint8_t kCPortOverCurrent = 19;
inline constexpr uint8_t kCPortReset = 20;
inline constexpr uint8_t kCPortLinkState = 25;
inline constexpr uint8_t kCBhPortReset = 29;
}  // namespace feature

// Port link states (wPortStatus bits 5-8).
inline constexpr uint8_t kU0 = 0;
inline constexpr uint8_t kU3 = 3;

// One setup packet.
struct Setup {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

// The hub under test: one control request on its default pipe, the data
// stage in `data` (wLength bytes). An empty `control` stands for no hub.
struct HubAccess {
  std::function<RETURN_CODE(const Setup& setup, std::span<uint8_t> data, uint32_t timeoutMs)> control;
  uint8_t ports = 0;  // bNbrPorts as the rig counted them
};

// Waits and time readings; the platform clock by default.
struct Clock {
  std::function<uint64_t()> nowMs;
  std::function<void(uint32_t ms)> sleepMs;
};
KX_EXPORT Clock PlatformClock();

// ---- names ----

// The name of a hub port feature selector, or null for another value.
KX_EXPORT const char* FeatureSelectorName(uint8_t selector);
// The name of a port link state, or null beyond Loopback.
KX_EXPORT const char* LinkStateName(uint8_t state);
// "PORT_LINK_STATE,U3"; "<unknown-feature:0x02>"; the link state is named
// (or "<unknown-link-state:0x0e>") for PORT_LINK_STATE only.
KX_EXPORT std::string FeatureName(uint8_t selector, uint8_t value);

// ---- port requests ----
// A failed request (any negative result, 0x90000000 without a hub) logs its
// error line and row 883, then throws KXRunTimeException with the same text.

KX_EXPORT RETURN_CODE SetPortFeature(checkkit::CheckLog& log, const HubAccess& hub, uint8_t selector, uint8_t port,
                                     uint8_t value);
KX_EXPORT RETURN_CODE ClearPortFeature(checkkit::CheckLog& log, const HubAccess& hub, uint8_t selector, uint8_t port);
KX_EXPORT RETURN_CODE GetPortStatus(checkkit::CheckLog& log, const HubAccess& hub, uint32_t timeoutMs, uint32_t& status,
                                    uint8_t port);
// GET_STATUS to a port with the caller's wValue and wLength: the request's
// result, nothing logged (0x90000000 without a hub).
KX_EXPORT RETURN_CODE SendPortRequest(const HubAccess& hub, uint32_t timeoutMs, std::span<uint8_t> buffer,
                                      uint8_t port, uint8_t wValue, uint16_t wLength);
// Clears every change bit of every port but C_PORT_CONFIG_ERROR.
KX_EXPORT void ClearAllPortChangeBits(checkkit::CheckLog& log, const HubAccess& hub);
// Moves a port's link to `state` through U0; see the source for the steps.
KX_EXPORT RETURN_CODE SetPortLinkState(checkkit::CheckLog& log, const HubAccess& hub, uint8_t port, uint8_t state,
                                       const Clock& clock = PlatformClock());

// ---- the port the hub under test hangs on ----

struct ParentPort {
  uint8_t number = 0;
  // SetPortFeature(selector, value, 0) of the port.
  std::function<RETURN_CODE(uint8_t selector, uint8_t value)> setFeature;
  // The port's link state in the low 24 bits, or a failure.
  std::function<RETURN_CODE()> readLinkState;
  // Writes the link state line; may be empty.
  std::function<void(uint32_t state)> printLinkState;
};

KX_EXPORT RETURN_CODE SetParentPortFeature(const ParentPort& port, uint8_t selector, uint8_t value);
KX_EXPORT uint32_t GetParentPortLinkState(const ParentPort& port);
// Polls every 10 ms while the link is in U3: 0 once it left, 0x80005001
// after 100 ms.
KX_EXPORT RETURN_CODE WaitForLinkStateChange(checkkit::CheckLog& log, const ParentPort& port,
                                             const Clock& clock = PlatformClock());
KX_EXPORT RETURN_CODE WaitForParentLinkState(checkkit::CheckLog& log, const ParentPort& port, uint8_t state,
                                             uint32_t timeoutMs, uint32_t pollMs, const Clock& clock = PlatformClock());

// ---- function remote wake of a device below a port ----

struct DeviceWake {
  // The first bytes of configuration descriptor 0 into the buffer.
  std::function<RETURN_CODE(std::span<uint8_t> into)> readConfigurationHeader;
  // GET_STATUS(interface), 2 bytes.
  std::function<RETURN_CODE(uint8_t interface, uint16_t& status)> interfaceStatus;
  // SET_FEATURE(FUNCTION_SUSPEND) with suspend and remote wake enabled.
  std::function<RETURN_CODE(uint8_t interface)> enableFunctionRemoteWake;
};

KX_EXPORT RETURN_CODE GetInterfaceRemoteWakeCapable(checkkit::CheckLog& log, const DeviceWake& device, uint8_t interface,
                                                    int& capable);
KX_EXPORT RETURN_CODE EnableFunctionRemoteWake(const DeviceWake& device, uint8_t interface);
// The first interface that reports itself wake capable gets its remote wake
// enabled; a header that cannot be read whole counts as no interface.
KX_EXPORT RETURN_CODE EnableFunctionRemoteWakeOnDevice(checkkit::CheckLog& log, const DeviceWake& device);

// ---- small shared procedures ----

// Bits first .. first+count-1 of the mask, shifted down; bits above 15 are
// not there, and a first bit above 15 gives 0.
KX_EXPORT uint16_t GetMaskBits(uint16_t mask, uint32_t first, uint32_t count);
// Sets bit `bit` of the mask; a bit above 15 is not there and is left out.
// With GetMaskBits, the one way the module tests and sets port bits.
KX_EXPORT void SetMaskBit(uint16_t& mask, uint32_t bit);
// The verdict on a request the hub must refuse with a STALL: 1 for a STALL,
// 0x80000001 for anything else (the given row for a success, row 53 for
// another failure).
KX_EXPORT TEST_STATUS CheckInvalidRequestResult(checkkit::CheckLog& log, RETURN_CODE result, const char* name,
                                                uint32_t tag);
// "10 Gb/s"; an exponent of 4 or more throws KXRunTimeException.
KX_EXPORT std::string FormatSpeed(uint32_t value, uint32_t exponent);

using ContainerId = std::array<uint8_t, 16>;
// The 16 bytes of the first Container ID capability of a BOS set: only from
// a capability of at least 20 bytes that lies wholly inside the set (its
// wTotalLength and the bytes held); nothing otherwise.
KX_EXPORT std::optional<ContainerId> ContainerIdOf(std::span<const uint8_t> bos);

struct IdentityReads {
  // The 18-byte device descriptor into the buffer.
  std::function<RETURN_CODE(std::span<uint8_t> into)> deviceDescriptor;
  // The whole BOS set.
  std::function<RETURN_CODE(std::vector<uint8_t>& set)> bos;
  // Lets the output refresh; may be empty.
  std::function<void()> refresh;
};
// idVendor, idProduct and the Container ID of a hub; false (after its rows)
// when a read fails or there is no usable Container ID.
KX_EXPORT bool GetHubIdentity(checkkit::CheckLog& log, const IdentityReads& reads, uint16_t& idVendor,
                              uint16_t& idProduct, ContainerId& containerId);

// Throws KXRunTimeException with the formatted text ("Run time exception
// thrown" for an empty one).
[[noreturn, gnu::format(printf, 1, 2)]] KX_EXPORT void ThrowRunTime(const char* format, ...);

}  // namespace sshub
