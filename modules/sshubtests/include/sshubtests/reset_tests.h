// Two tests around a hub that starts afresh: the change bits of a hub that
// the operator unplugged and plugged in again (TD 10.01), and the remote wake
// masks a hot reset, a warm reset and a power cycle must clear (TD 10.16).
// Both end with what the logger collected. Each reaches the hub under test,
// the ports above it and the operator through the services here, so their
// checks run in unit tables as well as against the rig.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "sshubtests/hub_requests.h"
#include "sshubtests/port_procedures.h"

namespace sshub {

struct HubIdentity {
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  ContainerId containerId{};
  bool operator==(const HubIdentity&) const = default;
};

// Where a hub hangs: its root port and its 20-bit route string.
struct HubLocation {
  uint8_t rootPort = 0;
  uint32_t routeString = 0;
};

// What both tests ask of the rig.
struct HubTestServices {
  // Starts the test under its title and brings the hub into the device state.
  std::function<RETURN_CODE()> initialize;
  // Ends the test with what the logger collected.
  std::function<TEST_STATUS()> stop;
  // The caught exception's lines, at abort status.
  std::function<void(const char* text)> exceptionLines;
  // The helper's device is a hub.
  std::function<bool()> isHub;
  // bNbrPorts and wHubCharacteristics of the hub descriptor.
  std::function<RETURN_CODE(uint8_t& ports, uint16_t& characteristics)> hubDescriptor;
  // The downstream device prompts over the hub as it is now (Enhanced
  // SuperSpeed devices, no label): `wanted` with bit n for port n.
  std::function<RETURN_CODE(uint16_t wanted, uint16_t inaccessible, bool anyPort)> deviceConfiguration;
  // The hub's location; the services keep the port the operator can reach
  // above it, below which the hub is looked for again.
  std::function<HubLocation()> location;
  OperatorPrompts prompts;
  Clock clock = PlatformClock();
};

// ---- TD 10.01 ----

struct FreshAttachServices : HubTestServices {
  // Enumerates the whole tree again and finds the hub under test at its place.
  std::function<RETURN_CODE()> reEnumerate;
  // The identity of the hub under test; false when it cannot be read.
  std::function<bool(HubIdentity& identity)> identity;
  // Clears the helper's device and looks for a hub at the location below
  // the kept port: true when one is there.
  std::function<bool(const HubLocation& location)> findHub;
  std::function<bool(HubIdentity& identity)> foundIdentity;
  // The hub found last becomes the helper's device and the hub under test.
  std::function<void()> adoptFound;
  std::function<RETURN_CODE()> setConfiguration;
  // A port's status word; throws KXRunTimeException when it cannot be read.
  std::function<uint32_t(uint8_t port)> portStatus;
};

inline constexpr uint32_t kReattachPollMs = 500;

// `inaccessible`: bit n-1 for port n; `embedded` 1: the hub cannot be unplugged.
KX_EXPORT TEST_STATUS RunFreshAttachTest(checkkit::CheckLog& log, const FreshAttachServices& s, uint16_t inaccessible,
                                         uint8_t embedded);

// ---- TD 10.16 ----

struct WakeMaskServices : HubTestServices {
  // bmAttributes of the full configuration descriptor of index 0.
  std::function<RETURN_CODE(uint8_t& attributes)> configurationAttributes;
  // PORT_REMOTE_WAKE_MASK on a port; throws KXRunTimeException on failure.
  std::function<void(uint8_t port, uint8_t mask)> setWakeMask;
  // Resets the hub through the port above it and finds it again.
  std::function<RETURN_CODE(bool warm)> reset;
  // Clears the helper's device and looks for a hub at the location below
  // the kept port; found, it is the helper's device and the ports above it
  // are taken again. The search's status (negative: none).
  std::function<RETURN_CODE(const HubLocation& location)> findHubAt;
  // Function remote wake of the hub's interface 0, and GET_STATUS of it.
  std::function<RETURN_CODE()> enableHubWake;
  std::function<RETURN_CODE(uint16_t& status)> interfaceStatus;
  // The hub's upstream link as the port above it shows it.
  std::function<ParentPort()> parent;
  // The port the operator can reach above the hub, when it is the hub's root port.
  std::function<std::optional<ParentPort>()> rootUpstream;
};

// The names of the over-current protection modes (wHubCharacteristics bits 4:3).
KX_EXPORT std::span<const char* const> OverCurrentModeNames();

// A message naming a port (`format` takes it as its one %d), shown modally
// with no other prompt open.
KX_EXPORT void ShowPortMessage(const OperatorPrompts& prompts, const char* format, uint32_t port);

// A root port above the hub that shows the wake signal (Resume): its fail
// line, the link driven to U0 and waited for; true then.
KX_EXPORT bool CheckRootPortWake(checkkit::CheckLog& log, const WakeMaskServices& s);

// `inaccessible`: bit n-1 for port n; `embedded` 1: no power cycle round.
KX_EXPORT TEST_STATUS RunWakeMaskResetTest(checkkit::CheckLog& log, const WakeMaskServices& s, uint16_t inaccessible,
                                           uint8_t embedded);

}  // namespace sshub
