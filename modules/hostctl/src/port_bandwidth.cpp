// Port bandwidth sets and the rules the bandwidth tests apply to the values
// a port reports: the full periodic share of a speed is 90 percent (80 for
// high speed) or 0 where the port does not carry the speed; an integrated
// hub takes part of it for good, so its speeds are only bounded from above.
#include "hostctl/port_bandwidth.h"

#include "hostctl/commands.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/suite.h"
#include "hostctl/trb.h"

namespace hostctl {

namespace {

// Completion code of a command whose TRB the controller rejects; PortBandwidthCodesSupported takes
// it to mean that the speed cannot be queried.
constexpr uint32_t kTrbError = 5;

// Full shares, in percent.
constexpr uint8_t kFullShare = 90;
constexpr uint8_t kHighSpeedShare = 80;

// Numbers of the specification assertions that a failed RequireAssert reports; the plain Require
// checks carry a message instead.
constexpr uint32_t kAssertDisableSlotFrees = 68;
constexpr uint32_t kAssertUsb3NoUsb2Speeds = 156;
constexpr uint32_t kAssertUsb2NoSuperSpeed = 157;

// Shared by the whole program and gathered over every set that is initialised.
// RaiseIntegratedHubFlags only ever turns flags on, so they stay raised from one set to the next
// until ClearIntegratedHubFlags runs.
INTEGRATED_HUBS g_integratedHubPresent;

// The set's contexts in the order their commands are placed, with their Dev Speeds.
struct SpeedContext {
  // A pointer to member, so one loop can create, query or free the same context in any set through
  // `set.*context`.
  std::unique_ptr<XHCI_PORT_BANDWIDTH_CONTEXT> PORT_BANDWIDTH_SET::*context;
  uint32_t devSpeed;
};
// The codes array in GetPortBandwidthAllSpeeds is filled by index from this table and has five
// elements; a sixth row needs a larger array there and in PortBandwidthCodesSupported.
constexpr SpeedContext kSpeedContexts[] = {
    {&PORT_BANDWIDTH_SET::ls, kDevSpeedLow},   {&PORT_BANDWIDTH_SET::fs, kDevSpeedFull},
    {&PORT_BANDWIDTH_SET::hs, kDevSpeedHigh},  {&PORT_BANDWIDTH_SET::ss, kDevSpeedSuper},
    {&PORT_BANDWIDTH_SET::ssp, kDevSpeedSuperPlus},
};

// With full = 80, the values 80 and 0 pass while 79 and 81 fail. Zero has to pass because a port
// that does not carry the speed reports no share.
bool FullOrNone(uint8_t value, uint8_t full) { return value == full || value == 0; }

// Forwards each verdict to the suite's log and failure helpers. The rules know only the
// BandwidthJudge interface, so they run unchanged with any other judge.
class Logging final : public BandwidthJudge {
 public:
  void Note(const char* line) override { LogSuiteText(kLevelInfo, line); }
  void Require(bool holds, const char* message) override { FailUnless(holds, message); }
  void RequireAssert(bool holds, uint32_t assertion) override { FailUnlessAssert(holds, assertion); }
};

}  // namespace

INTEGRATED_HUBS& IntegratedHubPresent() { return g_integratedHubPresent; }

void ClearIntegratedHubFlags() { g_integratedHubPresent = {}; }

// Builds all five contexts before it places the commands, since GetPortBandwidthAllSpeeds throws
// on a missing one. One rejected speed marks the whole set unsupported, but the integrated hubs
// are still searched and their global flags raised. The hubs are looked up in the current host
// state's port map.
PORT_BANDWIDTH_SET& PortBandwidthSetInit(PORT_BANDWIDTH_SET& set, uint32_t portCount, uint8_t hubSlotId) {
  set.hubSlotId = hubSlotId;
  set.supported = true;
  PORT_REGS_MAP& map = GetPortRegsMap(CurrentHostState());
  set.portCount = portCount;
  for (const SpeedContext& each : kSpeedContexts) {
    auto context = std::make_unique<XHCI_PORT_BANDWIDTH_CONTEXT>();
    PortBandwidthContextInit(*context, portCount);
    set.*each.context = std::move(context);
  }
  set.integrated = {};
  if (!GetPortBandwidthAllSpeeds(set)) set.supported = false;
  set.integrated = FindIntegratedHubs(map, hubSlotId, portCount);
  RaiseIntegratedHubFlags(set);
  return set;
}

// Places one command per speed and keeps going after a rejected one, so every context gets its
// query and the codes are judged together at the end.
bool GetPortBandwidthAllSpeeds(PORT_BANDWIDTH_SET& set) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  uint32_t codes[5] = {};
  for (size_t i = 0; i < std::size(kSpeedContexts); ++i) {
    const XHCI_PORT_BANDWIDTH_CONTEXT* context = (set.*kSpeedContexts[i].context).get();
    ThrowUnless(context != nullptr);
    CXHCIEventTrb event;
    HostGetPortBandwidth(state, event, *context, kSpeedContexts[i].devSpeed, set.hubSlotId);
    codes[i] = event.CompletionCode();
  }
  return PortBandwidthCodesSupported(codes);
}

void PortBandwidthSetFree(PORT_BANDWIDTH_SET& set) {
  for (const SpeedContext& each : kSpeedContexts) {
    // The buffer is released before the context that refers to it is destroyed. Empty contexts are
    // skipped, so a partly filled set can be freed and a second call does nothing.
    if (set.*each.context) PortBandwidthContextFree(*(set.*each.context));
    (set.*each.context).reset();
  }
}

void PortBandwidthContextFree(XHCI_PORT_BANDWIDTH_CONTEXT& context) { CXHCITestSuite::FreeBuffer(context.buffer); }

// Only a TRB Error counts as unsupported: codes {1, 1, 5, 1, 1} give false, while any other
// failure code still gives true.
bool PortBandwidthCodesSupported(const uint32_t (&codes)[5]) {
  for (const uint32_t code : codes)
    if (code == kTrbError) return false;
  return true;
}

// A port counts when it is in the map, is not removable and its number is the root port number of
// a known hub. The port's speed then picks the flag, so several ports can raise several flags.
INTEGRATED_HUBS FindIntegratedHubs(PORT_REGS_MAP& map, uint8_t hubSlotId, uint32_t portCount) {
  INTEGRATED_HUBS found;
  for (uint32_t p = 1; p <= portCount; ++p) {
    // The key holds the slot in the upper half and the port in the lower: slot 3, port 2 is
    // 0x30002. Slot 0 stands for the root ports.
    const auto it = map.ports.find(static_cast<uint32_t>(hubSlotId) << 16 | p);
    if (it == map.ports.end() || !it->second || it->second->IsRemovable()) continue;
    bool hubThere = false;
    for (const auto& hub : map.hubs) hubThere = hubThere || (hub && hub->rootPortNumber == p);
    if (!hubThere) continue;
    // Only the low byte is compared with the Dev Speeds; a speed outside the five raises no flag.
    switch (it->second->GetPortSpeed() & 0xFF) {
      case kDevSpeedFull: found.fs = true; break;
      case kDevSpeedLow: found.ls = true; break;
      case kDevSpeedHigh: found.hs = true; break;
      case kDevSpeedSuper: found.ss = true; break;
      case kDevSpeedSuperPlus: found.ssp = true; break;
      default: break;
    }
  }
  return found;
}

// Copies what the set found into the global flags and logs a line for each speed found, even if an
// earlier set had already raised that flag. A speed that was not found leaves its flag as it was.
void RaiseIntegratedHubFlags(const PORT_BANDWIDTH_SET& set) {
  INTEGRATED_HUBS& present = g_integratedHubPresent;
  const int slot = set.hubSlotId;
  const auto raise = [slot](bool found, bool& flag, const char* line) {
    if (!found) return;
    LogSuiteFormatted(kLevelInfo, line, slot);
    flag = true;
  };
  raise(set.integrated.ls, present.ls, "Slot %d has integrated LS hub(s).\n");
  raise(set.integrated.fs, present.fs, "Slot %d has integrated FS hub(s).\n");
  // A hub's own set reports its translator's speeds only.
  if (set.hubSlotId != 0) return;
  raise(set.integrated.hs, present.hs, "Slot %d has integrated HS hub(s).\n");
  raise(set.integrated.ss, present.ss, "Slot %d has integrated Enhanced SS hub(s).\n");
  raise(set.integrated.ssp, present.ssp, "Slot %d has integrated Enhanced SS Gen2x1 hub(s).\n");
}

// Reads one port's value from all five contexts. The braces fill the result by position, so the
// order here must follow the fields of PORT_BANDWIDTH_VALUES. A set that was freed has no contexts
// and makes this throw.
PORT_BANDWIDTH_VALUES PortBandwidthValues(const PORT_BANDWIDTH_SET& set, uint32_t portNumber) {
  const auto value = [&](const std::unique_ptr<XHCI_PORT_BANDWIDTH_CONTEXT>& context) {
    ThrowUnless(context != nullptr);
    return PortBandwidthContextGetPort(*context, portNumber);
  };
  return {value(set.ls), value(set.fs), value(set.hs), value(set.ss), value(set.ssp)};
}

void AppendKnownHubSets(PortBandwidthSetList& list, PORT_REGS_MAP& map) {
  for (const auto& hub : map.hubs) {
    if (!hub) continue;
    // The list owns the set before it is initialised, so a throw from the commands leaves no set
    // without an owner.
    list.push_back(std::make_unique<PORT_BANDWIDTH_SET>());
    PortBandwidthSetInit(*list.back(), hub->portCount, hub->slotId);
  }
}

// The caller's own set is always first, followed by one for each known hub. Nothing filters
// duplicates: if firstHubSlotId names a hub in the map, that hub appears twice.
PortBandwidthSetList MakePortBandwidthSetList(PORT_REGS_MAP& map, uint32_t firstPortCount, uint8_t firstHubSlotId) {
  PortBandwidthSetList list;
  list.push_back(std::make_unique<PORT_BANDWIDTH_SET>());
  PortBandwidthSetInit(*list.back(), firstPortCount, firstHubSlotId);
  AppendKnownHubSets(list, map);
  return list;
}

// Visits sets in list order and ports from 1 upward. A port without registers in the map never
// reaches the callback, and `unknown` decides only whether the skip is logged.
void ForEachSetPort(const PortBandwidthSetList& list, PORT_REGS_MAP& map,
                    const std::function<void(const PORT_BANDWIDTH_SET&, CXHCIPortRegs&)>& each, UnknownPorts unknown) {
  for (const auto& set : list) {
    for (uint32_t p = 1; p <= set->portCount; ++p) {
      CXHCIPortRegs* port = GetPortRegs(map, static_cast<uint32_t>(set->hubSlotId) << 16 | p, true);
      if (port == nullptr) {
        if (unknown == UnknownPorts::Logged)
          LogSuiteFormatted(kLevelInfo, "Skipping non-existant port %d\n", static_cast<int>(p));
        continue;
      }
      each(*set, *port);
    }
  }
}

BandwidthJudge& LoggingJudge() {
  // Created on the first call and shared by all callers, which works because the judge holds no
  // state.
  static Logging judge;
  return judge;
}

// ---------------------------------------------------------------- value rules

namespace bandwidth_rules {

void Usb3PortCarriesNoUsb2Speed(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v) {
  judge.RequireAssert(v.ls == 0, kAssertUsb3NoUsb2Speeds);
  judge.RequireAssert(v.fs == 0, kAssertUsb3NoUsb2Speeds);
  judge.RequireAssert(v.hs == 0, kAssertUsb3NoUsb2Speeds);
}

void Usb2PortCarriesNoSuperSpeed(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v) {
  judge.RequireAssert(v.ss == 0, kAssertUsb2NoSuperSpeed);
}

// A hub loosens its own speed and the slower ones, because an HS hub's translator also serves FS
// and LS. With only hubs.fs set, LS 85 and FS 85 pass but HS 79 fails; with only hubs.ls set, FS
// 85 fails too.
void IdleUsb2Port(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& hubs) {
  if (hubs.hs) {
    judge.Note("Embedded HS device\n");
    judge.Require(v.hs <= kHighSpeedShare, "HS Port Bandwidth isn't <= 80.");
  } else {
    judge.Require(FullOrNone(v.hs, kHighSpeedShare), "HS Port Bandwidth isn't 80 or 0.");
  }
  if (hubs.ls || hubs.fs || hubs.hs) {
    if (hubs.ls) judge.Note("Embedded LS device\n");
    judge.Require(v.ls <= kFullShare, "LS Port Bandwidth isn't <= 90.");
  } else {
    judge.Require(FullOrNone(v.ls, kFullShare), "LS Port Bandwidth isn't 90 or 0.");
  }
  if (hubs.fs || hubs.hs) {
    if (hubs.fs) judge.Note("Embedded FS device\n");
    judge.Require(v.fs <= kFullShare, "FS Port Bandwidth isn't <= 90.");
  } else {
    judge.Require(FullOrNone(v.fs, kFullShare), "FS Port Bandwidth isn't 90 or 0");
  }
}

void IdleUsb3Port(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& hubs) {
  if (hubs.ss) {
    judge.Note("Embedded SS device\n");
    judge.Require(v.ss <= kFullShare, "SS Port Bandwidth isn't <= 90.");
  } else if (hubs.ssp) {
    judge.Note("Embedded SS Gen 2x1 device\n");
    judge.Require(v.ssp <= kFullShare, "SSP Port Bandwidth isn't <= 90.");
  } else {
    judge.Require(FullOrNone(v.ss, kFullShare), "SS Port Bandwidth isn't 90.");
  }
}

// The bound is strict only when the device's speed matches an integrated hub flag. For a High
// Speed device with set.hs, 80 fails and 79 passes; without the flag 80 passes. LS and FS are
// tightened together, since a device of either speed draws on the same bus time.
void ConfiguredUsb2Port(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, uint32_t speed,
                        const INTEGRATED_HUBS& set) {
  if (speed == kDevSpeedHigh && set.hs) {
    judge.Require(v.hs < kHighSpeedShare, "HS Port Bandwidth isn't less than 80.");
  } else {
    judge.Require(v.hs <= kHighSpeedShare, "HS Port Bandwidth isn't less than or equal to 80");
  }
  if ((speed == kDevSpeedFull && set.fs) || (speed == kDevSpeedLow && set.ls)) {
    judge.Require(v.ls < kFullShare, "LS Port Bandwidth isn't less than 90.");
    judge.Require(v.fs < kFullShare, "FS Port Bandwidth isn't less than 90.");
  } else {
    judge.Require(v.ls <= kFullShare, "LS Port Bandwidth isn't less than or equal to 90.");
    judge.Require(v.fs <= kFullShare, "FS Port Bandwidth isn't less than or equal to 90.");
  }
}

void ConfiguredUsb3Port(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, uint32_t speed,
                        const INTEGRATED_HUBS& set) {
  if (speed == kDevSpeedSuper && set.ss) {
    judge.Require(v.ss < kFullShare, "SS Port Bandwidth isn't less than 90.");
  } else {
    judge.Require(v.ss <= kFullShare, "SS Port Bandwidth isn't less than or equal to 90.");
  }
}

// Only the first matching flag is checked, in the order HS, FS, LS: with hubs.hs set, the LS and
// FS values are not looked at. Without a hub every speed must be back at its full share or 0, or
// assertion 68 fails.
void FreedUsb2Port(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& hubs) {
  if (hubs.hs) {
    judge.Note("Embedded HS device\n");
    judge.Require(v.hs <= kHighSpeedShare, "HS Port Bandwidth isn't <= 80.");
  } else if (hubs.fs) {
    judge.Note("Embedded FS device\n");
    judge.Require(v.fs <= kFullShare, "FS Port Bandwidth isn't <= 90.");
  } else if (hubs.ls) {
    judge.Note("Embedded LS device\n");
    judge.Require(v.ls <= kFullShare, "LS Port Bandwidth isn't <= 90.");
  } else {
    judge.RequireAssert(FullOrNone(v.hs, kHighSpeedShare), kAssertDisableSlotFrees);
    judge.RequireAssert(FullOrNone(v.ls, kFullShare), kAssertDisableSlotFrees);
    judge.RequireAssert(FullOrNone(v.fs, kFullShare), kAssertDisableSlotFrees);
  }
}

// The SS flag wins over SSP, and each branch checks its own value only. With no hub, SS must
// return to exactly 90 or 0.
void FreedUsb3Port(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& hubs) {
  if (hubs.ss) {
    judge.Note("Embedded SS hub\n");
    judge.Require(v.ss <= kFullShare, "SS Port Bandwidth isn't <= 90.");
  } else if (hubs.ssp) {
    judge.Note("Embedded SS Gen2x1 hub\n");
    judge.Require(v.ssp <= kFullShare, "SS Gen 2x1 Port Bandwidth isn't <= 90.");
  } else {
    judge.RequireAssert(FullOrNone(v.ss, kFullShare), kAssertDisableSlotFrees);
  }
}

// Without an integrated hub 0 is not accepted here, unlike on a root port: LS and FS must both be
// exactly 90. FS must also equal `reference`, the value the caller compares all the hub's ports
// with.
void IdleHubPort(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& hubs,
                 uint32_t reference) {
  if (hubs.fs) {
    judge.Note("Embedded FS device\n");
    judge.Require(v.fs <= kFullShare, "FS Port Bandwidth isn't <= 90.");
  } else if (hubs.ls) {
    judge.Note("Embedded LS device\n");
    judge.Require(v.ls <= kFullShare, "LS Port Bandwidth isn't <= 90.");
  } else {
    judge.Require(v.ls == kFullShare, "LS Port Bandwidth isn't 90.");
    judge.Require(v.fs == kFullShare, "FS Port Bandwidth isn't 90");
    judge.Require(v.fs == reference, "Reported bandwidth isn't the same for all hub ports.");
  }
}

// Without an integrated hub some share must be gone, so 90 fails and 89 passes. With one, only the
// upper bound of the flagged speed is checked, FS before LS, and 90 passes.
void BusyHubPort(BandwidthJudge& judge, const PORT_BANDWIDTH_VALUES& v, const INTEGRATED_HUBS& hubs) {
  if (hubs.fs) {
    judge.Note("Embedded FS device\n");
    judge.Require(v.fs <= kFullShare, "FS Port Bandwidth isn't <= 90.");
  } else if (hubs.ls) {
    judge.Note("Embedded LS device\n");
    judge.Require(v.ls <= kFullShare, "LS Port Bandwidth isn't <= 90.");
  } else {
    judge.Require(v.ls < kFullShare, "LS Port Bandwidth isn't less than 90.");
    judge.Require(v.fs < kFullShare, "FS Port Bandwidth isn't less than 90");
  }
}

}  // namespace bandwidth_rules

}  // namespace hostctl
