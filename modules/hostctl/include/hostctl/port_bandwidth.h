// Port bandwidth sets: the five Port Bandwidth Contexts of one hub (one per
// device speed) that Get Port Bandwidth Commands fill, whether the
// controller took the command at all, and the integrated hubs found behind
// the hub's non-removable ports. The bandwidth tests keep one set for the
// hub under test and one per known external hub; a set owns its contexts, so
// a list of sets is released on every way out of a test.
//
// The rules the tests apply to the values a port reports are functions of
// their own over the values, the integrated-hub flags and the port, judged
// through a small interface, so that each runs in a unit table.
#pragma once

#include <hostctl/contexts.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CXHCIPortRegs;
struct PORT_REGS_MAP;

namespace hostctl {

// Dev Speed values of Get Port Bandwidth (Port Speed IDs).
inline constexpr uint32_t kDevSpeedFull = 1;
inline constexpr uint32_t kDevSpeedLow = 2;
inline constexpr uint32_t kDevSpeedHigh = 3;
inline constexpr uint32_t kDevSpeedSuper = 4;
inline constexpr uint32_t kDevSpeedSuperPlus = 5;

// One flag per device speed: an integrated hub (a hub behind a
// non-removable port) that runs at that speed.
struct KX_EXPORT INTEGRATED_HUBS {
  bool ls = false;
  bool fs = false;
  bool hs = false;
  bool ss = false;
  bool ssp = false;
  bool operator==(const INTEGRATED_HUBS&) const = default;
};

struct KX_EXPORT PORT_BANDWIDTH_SET {
  std::unique_ptr<XHCI_PORT_BANDWIDTH_CONTEXT> ls;   // Dev Speed 2
  std::unique_ptr<XHCI_PORT_BANDWIDTH_CONTEXT> fs;   // Dev Speed 1
  std::unique_ptr<XHCI_PORT_BANDWIDTH_CONTEXT> hs;   // Dev Speed 3
  std::unique_ptr<XHCI_PORT_BANDWIDTH_CONTEXT> ss;   // Dev Speed 4
  std::unique_ptr<XHCI_PORT_BANDWIDTH_CONTEXT> ssp;  // Dev Speed 5
  uint8_t hubSlotId = 0;   // 0: the root hub
  uint32_t portCount = 0;
  INTEGRATED_HUBS integrated;
  bool supported = true;   // no Get Port Bandwidth Command ended in TRB Error
};

// The five values one port reports.
struct KX_EXPORT PORT_BANDWIDTH_VALUES {
  uint8_t ls = 0;
  uint8_t fs = 0;
  uint8_t hs = 0;
  uint8_t ss = 0;
  uint8_t ssp = 0;
};

// The module's integrated-hub flags: raised by PortBandwidthSetInit, lowered
// only by ClearIntegratedHubFlags.
KX_EXPORT INTEGRATED_HUBS& IntegratedHubPresent();
KX_EXPORT void ClearIntegratedHubFlags();

// Makes the five contexts for `portCount` ports, fills them, and finds the
// set's integrated hubs; returns the set. Throws fail (a buffer, a command
// without completion); the caller's set then holds what was made.
KX_EXPORT PORT_BANDWIDTH_SET& PortBandwidthSetInit(PORT_BANDWIDTH_SET& set, uint32_t portCount, uint8_t hubSlotId);
// The five Get Port Bandwidth Commands again, all placed before any result
// is looked at; false when one of them ended in TRB Error.
KX_EXPORT bool GetPortBandwidthAllSpeeds(PORT_BANDWIDTH_SET& set);
// Releases the contexts (again: nothing); the rest of the set stays.
KX_EXPORT void PortBandwidthSetFree(PORT_BANDWIDTH_SET& set);
KX_EXPORT void PortBandwidthContextFree(XHCI_PORT_BANDWIDTH_CONTEXT& context);

// Whether the five completion codes, in the order placed, make the command
// supported: only TRB Error (5) says it is not.
KX_EXPORT bool PortBandwidthCodesSupported(const uint32_t (&codes)[5]);
// The integrated hubs of the set's ports: a port of the map that is not
// removable, with a known hub whose root port number is the port's number,
// counts at its Port Speed.
KX_EXPORT INTEGRATED_HUBS FindIntegratedHubs(PORT_REGS_MAP& map, uint8_t hubSlotId, uint32_t portCount);
// Logs the set's integrated hubs and raises the module's flags for them (a
// hub's set: LS and FS only).
KX_EXPORT void RaiseIntegratedHubFlags(const PORT_BANDWIDTH_SET& set);

// The values of port `portNumber` in the set; an index outside the set throws fail.
KX_EXPORT PORT_BANDWIDTH_VALUES PortBandwidthValues(const PORT_BANDWIDTH_SET& set, uint32_t portNumber);

// The set list of a bandwidth test: the set of the hub under test first,
// then one per known external hub of the map, in list order.
using PortBandwidthSetList = std::vector<std::unique_ptr<PORT_BANDWIDTH_SET>>;
KX_EXPORT PortBandwidthSetList MakePortBandwidthSetList(PORT_REGS_MAP& map, uint32_t firstPortCount,
                                                        uint8_t firstHubSlotId);
// One set per known external hub of the map, in list order, after those of `list`.
KX_EXPORT void AppendKnownHubSets(PortBandwidthSetList& list, PORT_REGS_MAP& map);
// Each port of each set, set by set and port 1 to port count; a key the map
// does not know is passed over, logging "Skipping non-existant port %d\n"
// (the Get Port Bandwidth test's walks) or silently (the bandwidth totals).
enum class UnknownPorts { Logged, Silent };
KX_EXPORT void ForEachSetPort(const PortBandwidthSetList& list, PORT_REGS_MAP& map,
                              const std::function<void(const PORT_BANDWIDTH_SET&, CXHCIPortRegs&)>& each,
                              UnknownPorts unknown = UnknownPorts::Logged);

// ---------------------------------------------------------------- value rules

// How a rule reports: a line logged before a check, a check judged by its
// message, a check judged by its assertion. The module's judge logs and
// throws on the first failed check.
class KX_EXPORT BandwidthJudge {
 public:
  virtual ~BandwidthJudge() = default;
  virtual void Note(const char* line) = 0;
  virtual void Require(bool holds, const char* message) = 0;
  virtual void RequireAssert(bool holds, uint32_t assertion) = 0;
};

// The module's judge: notes at information level, failures through the
// logger at fail level and CXHCITestException(0x80000000).
KX_EXPORT BandwidthJudge& LoggingJudge();

namespace bandwidth_rules {

// A USB 3 port reports 0 for low, full and high speed (156).
KX_EXPORT void Usb3PortCarriesNoUsb2Speed(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v);
// A USB 2 port reports 0 for SuperSpeed (157).
KX_EXPORT void Usb2PortCarriesNoSuperSpeed(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v);

// No device attached, a USB 2 port: the full share (or 0), relaxed to upper
// bounds by the integrated hubs.
KX_EXPORT void IdleUsb2Port(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& hubs);
// No device attached, a USB 3 port.
KX_EXPORT void IdleUsb3Port(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& hubs);

// A device holds an interrupt endpoint. `speed` is the examined port's Port
// Speed; `set` the integrated hubs of the set walked.
KX_EXPORT void ConfiguredUsb2Port(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, uint32_t speed,
                                  const INTEGRATED_HUBS& set);
KX_EXPORT void ConfiguredUsb3Port(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, uint32_t speed,
                                  const INTEGRATED_HUBS& set);

// The device's slot disabled: the full share again (68), relaxed by the
// module's integrated-hub flags.
KX_EXPORT void FreedUsb2Port(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& hubs);
KX_EXPORT void FreedUsb3Port(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& hubs);

// A high-speed hub's port in the secondary domain, nothing attached below
// the hub: the full low- and full-speed share, the same on every port
// (`reference`: port 1's full-speed value).
KX_EXPORT void IdleHubPort(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& hubs,
                           uint32_t reference);
// ... with a full-speed device's endpoint configured behind the hub.
KX_EXPORT void BusyHubPort(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& hubs);

}  // namespace bandwidth_rules

}  // namespace hostctl
