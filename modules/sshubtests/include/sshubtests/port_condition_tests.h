// The port condition tests of the hub under test: an over-current on one
// downstream port and its removal (TD 10.23) with the port power restored on
// both halves of the hub, the operator's inaccessible ports against the hub
// descriptor (TD 10.24), the speed and lanes of Gen 2 downstream links
// (TD 10.26, TD 10.27), the extended port status answered only when asked
// for (TD 10.28), and the utility that puts downstream ports into U3.
//
// They follow the conventions of the power tests (power_tests.h): the hub
// test frame, a running status that starts at 1, a failed check sets the
// fail bit and goes on, a step that cannot go on throws KXRunTimeException.
// The hub under test is reached through HubAccess (one control request), the
// rest through the function objects below, so each test runs in a unit
// table without the rig.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <checkkit/frame.h>
#include <platform/export.h>

#include "sshubtests/checks.h"
#include "sshubtests/hub_requests.h"
#include "sshubtests/port_procedures.h"

namespace sshub {

// Port status word bits of these tests (wPortStatus low, wPortChange high).
namespace ocbit {
inline constexpr uint32_t kOverCurrent = 1u << 3;
inline constexpr uint32_t kPower = 1u << 9;
inline constexpr uint32_t kConnectionChange = 1u << 16;
inline constexpr uint32_t kOverCurrentChange = 1u << 19;
inline constexpr uint32_t kResetChange = 1u << 20;
inline constexpr uint32_t kBhResetChange = 1u << 21;
inline constexpr uint32_t kLinkStateChange = 1u << 22;
inline constexpr uint32_t kConfigErrorChange = 1u << 23;
// Hub status word: the hub's over-current indicator and its change.
inline constexpr uint32_t kHubOverCurrent = 1u << 1;
inline constexpr uint32_t kHubOverCurrentChange = 1u << 17;
}  // namespace ocbit

// Over-current protection modes (wHubCharacteristics bits 4:3).
inline constexpr int kGlobalProtection = 0;
inline constexpr int kPerPortProtection = 1;
inline constexpr int kNoProtection = 2;
KX_EXPORT int OverCurrentMode(uint16_t characteristics);
// "Global", "By Port", "NONE", "<Not Specified>" by the two-bit value.
KX_EXPORT const char* OverCurrentModeName(int mode);

// The time-out of every request these tests send to the hub themselves.
inline constexpr uint32_t kPortRequestTimeoutMs = 5000;

// Whether a port status word shows a powered-off port: no connection,
// enable, reset or power, the link in SS.Disabled or Rx.Detect, and none of
// the five change bits (each set one logs its row first).
KX_EXPORT bool CheckPoweredOff(checkkit::CheckLog& log, uint32_t word);

// Reads one port's change bits and clears each one set but
// C_PORT_CONFIG_ERROR (throws on a failed request).
KX_EXPORT void ClearPortChangeBits(checkkit::CheckLog& log, const HubAccess& hub, uint8_t port);

// ---- TD 10.23 over-current ----

struct OverCurrentServices {
  bool isHub = true;
  // The hub under test (its GetNoOfPorts in `ports`).
  HubAccess hub;
  std::function<uint8_t(uint8_t port, uint8_t ports)> selectPort;
  std::function<RETURN_CODE(uint16_t wanted, uint16_t inaccessible)> deviceConfiguration;
  // bPwrOn2PwrGood and wHubCharacteristics of the SuperSpeed hub descriptor.
  std::function<RETURN_CODE(uint8_t& powerOnToGood, uint16_t& characteristics)> hubDescriptor;
  // bmAttributes of the first 9 bytes of configuration descriptor 0.
  std::function<RETURN_CODE(uint8_t& attributes)> configuration;
  // One read of the status change endpoint (64 bytes): its first two bytes.
  std::function<RETURN_CODE(uint16_t& bitmap, uint32_t timeoutMs)> readStatusChange;
  // A line for the output window only (may be empty).
  std::function<void(const std::string& line)> diagnostic;
  OperatorPrompts prompts;
};

// Per-port snapshot of the status words, element p-1 for port p.
using StatusSnapshot = std::vector<uint32_t>;

KX_EXPORT RETURN_CODE ReadHubAndPortStatus(checkkit::CheckLog& log, const OverCurrentServices& s, uint32_t& hubWord,
                                           StatusSnapshot& snapshot);
KX_EXPORT RETURN_CODE WaitForOverCurrentNotification(checkkit::CheckLog& log, const OverCurrentServices& s, uint8_t port,
                                                     int mode, uint16_t& bitmap, uint32_t& hubWord,
                                                     StatusSnapshot& snapshot);
KX_EXPORT RETURN_CODE RemoveOverCurrent(checkkit::CheckLog& log, const OverCurrentServices& s, uint8_t port,
                                        uint16_t& bitmap, uint32_t& hubWord, StatusSnapshot& snapshot);
// The body; `powerOnToGood` receives bPwrOn2PwrGood once the descriptor is read.
KX_EXPORT void RunOverCurrentTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const OverCurrentServices& s,
                                  uint8_t& powerOnToGood, uint8_t port, uint8_t ports, uint16_t inaccessible);

struct RestoreServices {
  bool isHub = true;
  bool twoHosts = false;
  // Finds the USB 2 half and logs the pair; an access without control when none.
  std::function<HubAccess()> findUsb2Half;
  // Two hosts: the high-speed (true) or SuperSpeed-only controller current.
  std::function<void(bool highSpeed)> selectController;
  HubAccess hub;
  std::function<void(const std::string& line)> diagnostic;
  // The lines of an exception that ended the restore, at abort, as the
  // helper writes a caught exception; empty: its text alone at abort.
  std::function<void(const std::exception& e)> exceptionLines;
  OperatorPrompts prompts;
  Clock clock = PlatformClock();
};

// Clears the over-current changes and powers every port of both halves on;
// never throws (a failure is logged at abort and ends the restore).
KX_EXPORT void RestorePortPower(checkkit::CheckLog& log, const RestoreServices& s, uint8_t powerOnToGood);

// The restore record: runs RestorePortPower when it goes, on every way out.
class PortPowerRestore {
 public:
  PortPowerRestore(checkkit::CheckLog& log, RestoreServices services) : m_log(log), m_services(std::move(services)) {}
  ~PortPowerRestore() { RestorePortPower(m_log, m_services, powerOnToGood); }
  PortPowerRestore(const PortPowerRestore&) = delete;
  PortPowerRestore& operator=(const PortPowerRestore&) = delete;
  uint8_t powerOnToGood = 0;

 private:
  checkkit::CheckLog& m_log;
  RestoreServices m_services;
};

// ---- TD 10.24 inaccessible ports ----

struct InaccessibleServices {
  bool isHub = true;
  // bNbrPorts, wHubCharacteristics and DeviceRemovable of the hub descriptor.
  std::function<RETURN_CODE(uint8_t& ports, uint16_t& characteristics, uint16_t& removable)> hubDescriptor;
  std::function<bool(uint8_t port)> hasPort;
  // The port enumerated again: whether a device came up there.
  std::function<bool(uint8_t port)> reEnumerate;
};

KX_EXPORT void RunInaccessiblePortTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                       const InaccessibleServices& s, uint16_t inaccessible);

// ---- the SuperSpeedPlus capability of a BOS set ----

struct SublinkAttributes {
  // The attributes that lie inside the capability's bLength and the set,
  // at most SSAC + 1 of them.
  std::vector<uint32_t> attributes;
};
// The first SuperSpeedPlus capability of the set; nothing without one.
KX_EXPORT std::optional<SublinkAttributes> SuperSpeedPlusCapability(std::span<const uint8_t> bos);
inline constexpr uint8_t kNoAttribute = 255;
// The first attribute with the ID and the direction (Tx: bit 7 set); 255 when none.
KX_EXPORT uint8_t FindSublinkAttribute(const SublinkAttributes& capability, uint32_t id, bool tx);

// ---- TD 10.26, TD 10.27 Gen 2 links ----

struct Gen2Services {
  bool isHub = true;
  HubAccess hub;
  std::function<uint8_t(uint8_t port, uint8_t ports)> selectPort;
  // The hub's whole BOS set.
  std::function<RETURN_CODE(std::vector<uint8_t>& set)> hubBos;
  // The hub hangs directly on a root port.
  std::function<bool()> onRootPort;
  // The hub's speed (_USB_DEVICE_SPEED: 3 SuperSpeed, 4 SuperSpeedPlus).
  std::function<uint32_t()> hubSpeed;
  // kind 0 none, 1 gen 1-only, 2 gen 2-capable.
  std::function<RETURN_CODE(uint16_t wanted, uint16_t inaccessible, int kind)> deviceConfiguration;
  std::function<bool(uint8_t port)> hasPort;
  // The port enumerated again: nothing without a device, else whether the
  // device is Gen 2 capable.
  std::function<std::optional<bool>(uint8_t port)> reEnumerate;
};

// dwExtPortStatus of the port (GET_STATUS EXT_PORT_STATUS, 8 bytes, bounded
// by kPortRequestTimeoutMs); a failed or short answer throws.
KX_EXPORT uint32_t ReadExtendedPortStatus(const HubAccess& hub, uint8_t port);
KX_EXPORT void CheckGen1Link(checkkit::CheckLog& log, checkkit::TestStatusWord& status, std::span<const uint8_t> bos,
                             uint32_t extStatus);
KX_EXPORT void CheckDownstreamPortSpeed(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const Gen2Services& s,
                                        uint8_t port, uint32_t generation);
KX_EXPORT void RunGen1UpstreamTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const Gen2Services& s,
                                   uint8_t port, uint8_t ports, uint16_t inaccessible);
KX_EXPORT void RunGen2DownstreamTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const Gen2Services& s,
                                     uint8_t port, uint8_t ports, uint16_t inaccessible);

// ---- TD 10.28 extended port status ----

struct ExtendedStatusServices {
  bool isHub = true;
  HubAccess hub;
  std::function<uint8_t(uint8_t port, uint8_t ports)> selectPort;
  std::function<RETURN_CODE(std::vector<uint8_t>& set)> hubBos;
  std::function<bool(uint8_t port)> hasPort;
  std::function<RETURN_CODE(uint16_t wanted, uint16_t inaccessible)> deviceConfiguration;
};

KX_EXPORT void CheckGetPortStatusResult(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t port,
                                        RETURN_CODE result, RETURN_CODE expected);
KX_EXPORT void CheckPortStatusTypes(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const HubAccess& hub,
                                    uint8_t port);
KX_EXPORT void RunExtendedPortStatusTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                                         const ExtendedStatusServices& s, uint8_t port, uint8_t ports,
                                         uint16_t inaccessible);

// ---- U3 on downstream ports ----

struct U3Services {
  bool isHub = true;
  std::function<RETURN_CODE()> hubDescriptor;
  // The operator's choice: positions into the items; nothing when the
  // prompt could not be shown.
  std::function<std::optional<std::vector<uint32_t>>(const std::vector<std::string>& items)> select;
  std::function<bool(uint8_t port)> hasPort;
  // SetPortFeature(suspend) of the port, sent as PORT_LINK_STATE U3.
  std::function<RETURN_CODE(uint8_t port)> suspend;
  // The port's link state in the low 24 bits, or a failure.
  std::function<RETURN_CODE(uint8_t port)> linkState;
  std::function<void(const std::string& line)> diagnostic;
  OperatorPrompts prompts;
};

inline constexpr const char* kU3Title = "Test U3 on downstream ports";

// The body; FrameEnd::Collected always (the function keeps no verdict).
KX_EXPORT FrameEnd RunU3DownstreamPorts(checkkit::CheckLog& log, const U3Services& s, uint8_t ports,
                                        uint16_t inaccessible);

}  // namespace sshub
