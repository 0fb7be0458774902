// The power tests of the hub under test: port power switching (TD 10.11),
// the power operating mode its configuration declares and what it does
// without its local power (TD 10.12), a downstream port facing another
// downstream port over an A-A cable (TD 10.13) and resets of a powered-off
// port (TD 10.14).
//
// They follow the conventions of the link tests (upstream_link.h): the hub
// test frame, a running status that starts at 1, a failed check sets the fail
// bit and goes on, a step that cannot go on throws KXRunTimeException. Every
// port is read and switched through the function objects below, so each test
// runs in a unit table without the rig.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <checkkit/frame.h>
#include <platform/export.h>

#include "sshubtests/checks.h"
#include "sshubtests/hub_requests.h"
#include "sshubtests/port_procedures.h"

namespace sshub {

// Port status word bits (wPortStatus low, wPortChange high).
namespace portbit {
inline constexpr uint32_t kConnection = 1u << 0;
inline constexpr uint32_t kEnabled = 1u << 1;
inline constexpr uint32_t kReset = 1u << 4;
inline constexpr uint32_t kPower = 1u << 9;
inline constexpr uint32_t kConfigErrorChange = 1u << 23;
inline constexpr uint32_t LinkState(uint32_t word) { return (word >> 5) & 0xF; }
}  // namespace portbit

inline constexpr uint8_t kPortPowerFeature = 8;
inline constexpr uint8_t kPortResetFeature = 4;
inline constexpr uint8_t kBhPortResetFeature = 28;
inline constexpr uint8_t kCPortConfigErrorFeature = 26;
inline constexpr uint8_t kRxDetect = 5;
inline constexpr uint8_t kSsInactive = 6;

// ---- TD 10.11 port power ----

struct PortPowerServices {
  bool isHub = true;
  std::function<uint8_t(uint8_t port, uint8_t ports)> selectPort;
  std::function<bool(uint8_t port)> hasPort;
  // The downstream device prompts: `wanted` with bit n for port n.
  std::function<RETURN_CODE(uint16_t wanted, uint16_t inaccessible)> deviceConfiguration;
  // bPwrOn2PwrGood and wHubCharacteristics of the hub descriptor.
  std::function<RETURN_CODE(uint8_t& powerOnToGood, uint16_t& characteristics)> hubDescriptor;
  // What the hub object knows of itself.
  bool gangPowered = false;
  bool selfPowered = false;
  uint8_t maxPower = 0;
  uint8_t portCount = 0;
  // GetHubStatus: wHubStatus low, wHubChange high.
  std::function<RETURN_CODE(uint32_t& word)> hubStatus;
  std::function<RETURN_CODE(uint8_t port, uint32_t& word)> portStatus;
  // SetPortFeature (true) or ClearPortFeature of PORT_POWER.
  std::function<RETURN_CODE(uint8_t port, bool on)> portPower;
  OperatorPrompts prompts;
  Clock clock = PlatformClock();
};

inline constexpr uint32_t kFixedPowerWaitMs = 123;

KX_EXPORT void RunPortPowerTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const PortPowerServices& s,
                                uint8_t port, uint8_t ports, uint16_t inaccessible);

// ---- TD 10.12 power operating mode ----

// Power status flags: bit 0 self powered (device status), bit 1 local power
// lost (wHubStatus bit 0), bit 2 C_HUB_LOCAL_POWER (wHubChange bit 0).
namespace powerflag {
inline constexpr uint16_t kSelfPowered = 1u << 0;
inline constexpr uint16_t kLocalPowerLost = 1u << 1;
inline constexpr uint16_t kLocalPowerChange = 1u << 2;
}  // namespace powerflag

struct PowerModeServices {
  // The device under test is a hub now (asked again after the warm reset).
  std::function<bool()> isHub;
  // GET_STATUS(device) of the device under test, 2 bytes.
  std::function<RETURN_CODE(uint16_t& status)> deviceStatus;
  // GetHubStatus of the hub: wHubStatus low, wHubChange high (kNoHub without one).
  std::function<RETURN_CODE(uint32_t& word)> hubStatus;
  // ClearHubFeature(C_HUB_LOCAL_POWER).
  std::function<RETURN_CODE()> clearLocalPowerChange;
  // Configuration descriptor 0: bMaxPower and bmAttributes (the set is kept
  // until releaseConfiguration).
  std::function<RETURN_CODE(uint8_t& maxPower, uint8_t& attributes)> configuration;
  std::function<void()> releaseConfiguration;
  // The port above the hub: none; or a bit of it (selector 0 PORT_CONNECTION,
  // 16 C_PORT_CONNECTION) as kBitSet, kBitClear or a failure.
  std::function<bool()> hasParent;
  std::function<RETURN_CODE(uint8_t selector)> parentBit;
  // GET_CONFIGURATION (the value starts at 0).
  std::function<RETURN_CODE(uint8_t& value)> getConfiguration;
  // One read of the status change endpoint (2 bytes, 100 ms).
  std::function<RETURN_CODE(uint16_t& bitmap)> readStatusChange;
  std::function<uint8_t()> portCount;
  std::function<bool(uint8_t port)> hasPort;
  std::function<RETURN_CODE(uint8_t port)> powerOnPort;
  std::function<RETURN_CODE(uint8_t port, uint32_t& word)> portStatus;
  // Warm reset of the hub, found again at its place.
  std::function<RETURN_CODE()> warmReset;
  // Everything enumerated again and the hub found.
  std::function<RETURN_CODE()> reEnumerateAll;
  // "tsStatus=0x%X" of a failed request.
  std::function<void(RETURN_CODE result)> logTsStatus;
  OperatorPrompts prompts;
};

KX_EXPORT uint16_t GetPowerStatusFlags(checkkit::CheckLog& log, const PowerModeServices& s);
// The row-3 and row-6 checks. `reattach` is set as soon as the operator has
// removed the local power, so that the closing step asks for it back even
// when a later step throws.
KX_EXPORT void CheckSelfPoweredOnlyHub(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                       const PowerModeServices& s, bool skipRemoval, bool& reattach);
KX_EXPORT void CheckDualPoweredHub(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const PowerModeServices& s,
                                   bool skipRemoval, bool& reattach);
// The closing step: the re-attach prompt when `reattach`, the configuration
// released, everything enumerated again.
KX_EXPORT void EndPowerModeTest(checkkit::CheckLog& log, const PowerModeServices& s, bool reattach);
// The whole test with its frame: the hub check before the start, the body
// under the frame's handler, the closing step on every way out.
KX_EXPORT TEST_STATUS RunPowerModeTest(checkkit::CheckLog& log, const FrameServices& frame, const PowerModeServices& s,
                                       uint8_t skipRemoval);

// ---- TD 10.13 port config error ----

struct ConfigErrorServices {
  bool isHub = true;
  std::function<uint8_t(uint8_t port, uint8_t ports)> selectPort;
  // SSHub_GetPortStatusRequest, SSHub_SetPortFeatureRequest and
  // SSHub_ClearPortFeatureRequest on the hub under test as it is now: each
  // logs and throws by itself when the request fails.
  std::function<uint32_t(uint8_t port)> portStatus;
  std::function<void(uint8_t selector, uint8_t port)> setPortFeature;
  std::function<void(uint8_t selector, uint8_t port)> clearPortFeature;
  // ClearPortFeature(C_PORT_CONFIG_ERROR) sent directly: the request's result.
  std::function<RETURN_CODE(uint8_t port)> clearConfigError;
  // Hot (false) or warm reset of the hub, found again at its place.
  std::function<RETURN_CODE(bool warm)> resetHub;
  // The device under test is still a hub.
  std::function<bool()> isHubNow;
  OperatorPrompts prompts;
  Clock clock = PlatformClock();
};

// Polls the port every 10 ms, at most 100 times, for C_PORT_CONFIG_ERROR: 0
// with the word read, or 0x80000000 after row 978.
KX_EXPORT RETURN_CODE WaitForPortConfigError(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                             const ConfigErrorServices& s, uint8_t port, uint32_t& word);
KX_EXPORT void RunConfigErrorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const ConfigErrorServices& s,
                                  uint8_t port, uint8_t ports, uint16_t inaccessible);

// ---- TD 10.14 resets of a powered-off port ----

struct PoweredOffResetServices {
  bool isHub = true;
  // bNbrPorts of the hub descriptor.
  std::function<RETURN_CODE(uint8_t& ports)> hubDescriptor;
  std::function<uint8_t(uint8_t port, uint8_t ports)> selectPort;
  std::function<RETURN_CODE(uint16_t wanted, uint16_t inaccessible)> deviceConfiguration;
  std::function<bool(uint8_t port)> hasPort;
  // SetPortFeature (true) or ClearPortFeature of a port feature.
  std::function<RETURN_CODE(uint8_t port, uint8_t selector, bool set)> portFeature;
  std::function<RETURN_CODE(uint8_t port, uint32_t& word)> portStatus;
  OperatorPrompts prompts;
  Clock clock = PlatformClock();
};

KX_EXPORT void RunPoweredOffResetTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                      const PoweredOffResetServices& s, uint8_t port, uint8_t ports,
                                      uint16_t inaccessible);

}  // namespace sshub
