// TD 1.09: Protocol Speed IDs. Each Supported Protocol capability's PSI
// dwords are judged one by one; then, on the first exposed port of the
// capability, the operator attaches a device of each speed the capability
// must take and the Port Speed it shows is judged against the PSIs (or the
// default speed IDs). The capability list is walked with the module's
// bounded walker, so a looping list fails the test with the walker's line
// instead of holding it.
#include "hostctl/protocol_speed_test.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/connect_checks.h"
#include "hostctl/device_setup.h"
#include "hostctl/event_ring.h"
#include "hostctl/exception.h"
#include "hostctl/extended_capabilities.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include "port_events.h"
#include "register_layout.h"

#include <corekit/formatting.h>
#include <promptkit/gui_event.h>

#include <string>

namespace hostctl {

namespace pev = port_events;

namespace {

constexpr uint32_t kSupportedProtocolId = 2;
constexpr uint16_t kFirstJudgedVersion = 0x0100;
constexpr uint32_t kPromptNoTimeout = 0xFFFFFFFFu;
// 0x10 is PR and 0x200 is PP. PP is included because writing it as 0 would take power from the
// port on controllers that switch it.
constexpr uint32_t kResetPortsc = 0x210;  // PR and PP

// The MaxUSB32Speed values.
constexpr uint32_t kMaxGen1x2 = 1;
// The order of these values matters: the rate checks compare with >=, so a larger value must mean
// a faster controller.
constexpr uint32_t kMaxGen2x1 = 2;
constexpr uint32_t kMaxGen2x2 = 3;

// PSI dword fields.
constexpr uint32_t Psiv(uint32_t psi) { return psi & 0xF; }
// A worked dword, 0x000A4135: PSIV 5, PSIE 3 (Gb/s), PLT 0 (symmetric), PFD 1 (full duplex), LP 1
// and PSIM 10, which is 10 Gb/s under speed ID 5.
constexpr uint32_t Psie(uint32_t psi) { return (psi >> 4) & 0x3; }
constexpr uint32_t Plt(uint32_t psi) { return (psi >> 6) & 0x3; }
constexpr uint32_t Pfd(uint32_t psi) { return (psi >> 8) & 0x1; }
constexpr uint32_t Lp(uint32_t psi) { return (psi >> 14) & 0x3; }
constexpr uint32_t Psim(uint32_t psi) { return psi >> 16; }

constexpr uint32_t kPltSymmetric = 0;
constexpr uint32_t kPltReserved = 1;
constexpr uint32_t kPltReceive = 2;
constexpr uint32_t kPltTransmit = 3;

constexpr uint32_t kAssertPsiCount = 799;
constexpr uint32_t kAssertUsb2Lp = 800;
constexpr uint32_t kAssertSuperSpeedLp = 801;
constexpr uint32_t kAssertSuperSpeedPlusLp = 802;
constexpr uint32_t kAssertPortSpeedInPsis = 804;
constexpr uint32_t kAssertPsivNotZero = 805;
constexpr uint32_t kAssertSymmetric = 806;
constexpr uint32_t kAssertPltNotOne = 807;
constexpr uint32_t kAssertAsymmetricPair = 810;
constexpr uint32_t kAssertHalfDuplex = 811;
constexpr uint32_t kAssertFullDuplex = 812;
constexpr uint32_t kAssertDefaultSpeeds = 816;

// The Gen1x2 row has no compliance device to test it with.
constexpr uint8_t kGen1x2SpeedId = 6;

// The default speed IDs (xHCI's default mapping: 4 Gen1x1, 5 Gen2x1, 6
// Gen1x2, 7 Gen2x2).
constexpr SPEED_ENTRY kHighSpeedOnly[] = {{"HS", 3, 1, 480000000}};
// The columns are name, default speed ID, whether it is a USB 2 speed, and bits per second. A
// non-zero third column makes the attach test reset the port; the ID is compared only when no PSIs
// are in use, the rate only when they are.
constexpr SPEED_ENTRY kUsb2[] = {{"HS", 3, 1, 480000000}, {"FS", 1, 1, 12000000}, {"LS", 2, 1, 1500000}};
constexpr SPEED_ENTRY kUsb30[] = {{"SS Gen1x1", 4, 0, 5000000000}};
constexpr SPEED_ENTRY kUsb31[] = {{"SS Gen1x1", 4, 0, 5000000000}, {"SSP Gen2x1", 5, 0, 10000000000}};
constexpr SPEED_ENTRY kUsb32[] = {{"SS Gen1x1", 4, 0, 5000000000},
                                  {"SSP Gen1x2", kGen1x2SpeedId, 0, 10000000000},
                                  {"SSP Gen2x1", 5, 0, 10000000000},
                                  {"SSP Gen2x2", 7, 0, 20000000000}};

// Other is neither USB 2 nor USB 3, so the duplex rules are not applied to it.
bool IsUsb3Kind(ProtocolKind kind) {
  return kind == ProtocolKind::Usb30 || kind == ProtocolKind::Usb31 || kind == ProtocolKind::Usb32;
}

// Records a violated assertion and returns, so the remaining dwords are still judged;
// FailUnlessAssert ends the test instead. Without a current suite nothing is logged.
void LogAssertion(uint32_t id) {
  if (CXHCITestSuite* suite = CurrentSuite()) suite->LogAssertXHCI(kLevelFail, id);
}

// The SuperSpeed Plus rules of a USB 3.1 or 3.2 capability's dword; false
// for a dword of another rate (an SSIC port), which stays out of the map.
bool JudgeSuperSpeedPlusRate(uint32_t psi, uint32_t maxSpeed, ProtocolSpeeds& speeds) {
  const uint32_t psim = Psim(psi);
  const uint32_t lp = Lp(psi);
  // 10 Gb/s is reached in two ways, and the link protocol tells them apart: LP 0 is two lanes of
  // Gen1, LP 1 one lane of Gen2.
  if (psim == 10 && lp == 0) {
    LogSuiteText(kLevelInfo, "Assuming this PSID describes SS Gen1x2 ports\n");
    if (maxSpeed >= kMaxGen1x2) speeds.gen1x2 = true;
  } else if (psim == 10 && lp == 1) {
    LogSuiteText(kLevelInfo, "Assuming this PSID describes SS Gen2x1 ports\n");
    // The flag is limited to what the controller can do: with a maximum of Gen1x2 the same dword
    // counts as gen1x2, and with a maximum below that it sets no flag.
    if (maxSpeed >= kMaxGen2x1) {
      speeds.gen2x1 = true;
    } else if (maxSpeed == kMaxGen1x2) {
      speeds.gen1x2 = true;
    }
  } else if (psim == 10) {
    // LP 2 or 3 is logged as a violation but the function still returns true, so the dword enters
    // the map and its speed ID can be matched later.
    LogSuiteFormatted(kLevelError, "Invalid LP value (%d)", static_cast<int>(lp));
    LogAssertion(kAssertSuperSpeedPlusLp);
  } else if (psim == 5) {
    LogSuiteText(kLevelInfo, "Assuming this PSID describes SS Gen1x1 ports\n");
    // Plain SuperSpeed sets no flag, as the flags only describe what lies above it and each USB 3
    // table has the Gen1x1 row anyway.
    if (lp != 0) LogAssertion(kAssertSuperSpeedLp);
  } else if (psim == 20) {
    // As above, the flag follows the controller's maximum: a 20 Gb/s dword under a maximum of 2
    // sets gen2x1, not gen2x2.
    if (maxSpeed == kMaxGen2x2) {
      speeds.gen2x2 = true;
    } else if (maxSpeed == kMaxGen2x1) {
      speeds.gen2x1 = true;
    } else if (maxSpeed == kMaxGen1x2) {
      speeds.gen1x2 = true;
    }
    LogSuiteText(kLevelInfo, "Assuming this PSID describes SS Gen2x2 ports\n");
    if (lp != 1) LogAssertion(kAssertSuperSpeedPlusLp);
  } else {
    LogSuiteText(kLevelWarning, "Assuming SSIC port...\n");
    FailUnlessAssert(lp == 0, kAssertSuperSpeedLp);
    return false;
  }
  return true;
}

// Waits on the primary event ring for a Port Status Change Event that
// `wanted` accepts (of `port` when not 0), logging the others it passes
// over; the prompt's Abort fails the test with "Aborted", a stopped run
// ends it with abort.
CXHCIPortRegs& WaitForPortChange(HOST_CONTROLLER_STATE& state, CTUGuiEvent* prompt, uint32_t port,
                                 bool (*wanted)(uint32_t portsc)) {
  // There is no overall time limit. The loop ends by returning a port or by throwing, and the
  // reference it returns belongs to the port map in `state`.
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  CXHCIEventRing& ring = pev::PrimaryEventRing(state);
  for (;;) {
    // The wait is cut into short polls so that the two abort checks below run even when no event
    // arrives.
    const CXHCIEventTrb event = ring.WaitForEvent(pev::kEventPollMs);
    if (!event.IsEmpty() && event.Type() == kTrbPortStatusChangeEvent) {
      const uint32_t id = pev::PortIdOf(event);
      CXHCIPortRegs* regs = GetPortRegs(map, id, false);
      // The event names only the port, so the state is read from the register. `wanted` therefore
      // judges the port as it is now, which may be later than the change that raised the event.
      const uint32_t portsc = regs->ReadPortSC();
      if ((port == 0 || id == port) && wanted(portsc)) return *regs;
      LogSuiteFormatted(kLevelInfo, "Port Status Change Event discarded:  PORTSC=0x%x port#%d", portsc,
                        static_cast<int>(id));
    }
    // The wait after a port reset passes no prompt because no dialog is open then; only an aborted
    // run can cut it short.
    if (prompt != nullptr && prompt->IsEventSet()) {
      // The dialogs are closed before throwing, as the caller's own CloseUserDialogs is skipped by
      // the exception.
      CloseUserDialogs();
      FailUnless(false, "Aborted");
    }
    if (pev::RunAborted()) {
      CloseUserDialogs();
      ThrowTestFailure(kLevelAbort);
    }
  }
}

bool Attached(uint32_t portsc) {
  // Asking for the change bit as well keeps a port that has long held a device from being taken
  // for the new attachment when some other change is reported on it.
  return (portsc & portsc_bits::kCsc) != 0 && (portsc & portsc_bits::kCcs) != 0;
}
bool Detached(uint32_t portsc) {
  return (portsc & portsc_bits::kCsc) != 0 && (portsc & portsc_bits::kCcs) == 0;
}
bool AnyChange(uint32_t) { return true; }

// The attach test: a device of each row's speed, attached and detached by the operator.
void RunAttachTest(HOST_CONTROLLER_STATE& state, std::span<const SPEED_ENTRY> table, uint32_t count,
                   const std::map<uint8_t, uint32_t>& psiMap) {
  for (const SPEED_ENTRY& row : table) {
    // The row stays in the table for completeness but the operator is not asked for such a device;
    // the next row follows at once.
    if (row.speedId == kGen1x2SpeedId) {
      LogSuiteText(kLevelWarning,
                   "Skipping Gen1x2 device iteration because there is no compliance device for this configuration.\n");
      continue;
    }
    LogSuiteFormatted(kLevelInfo, "Testing attach of %s device.\n", row.name);
    CTUGuiEvent attach;
    const std::string attachText(CFormattedString().Format("Please attach a %s device.", row.name));
    ShowUserMessageWithAbort(attachText.c_str(), kPromptNoTimeout, &attach);
    // Port 0 accepts any port, so the operator may choose the connector. From here on the waits
    // are tied to the port that answered.
    CXHCIPortRegs& port = WaitForPortChange(state, &attach, 0, Attached);
    CloseUserDialogs();
    const uint32_t number = port.GetPortNumber();
    uint32_t portsc = port.ReadPortSC();
    LogSuiteFormatted(kLevelInfo, "Got Port Status Change Event:  PORTSC=0x%x port#%d", portsc,
                      static_cast<int>(number));
    // Writing the value back clears the change bits, which are write-1-to-clear. PED is masked out
    // because writing 1 to it disables the port. Without this step CSC would stay set and the
    // detach could not raise a new change.
    port.WritePortSC(portsc & ~portsc_bits::kPed);
    // A USB 2 port is enabled, and its speed known, only after a reset. USB 3 ports reach the
    // enabled state through link training and need none.
    if (row.usb2 != 0) {
      port.WritePortSC(kResetPortsc);
      WaitForPortChange(state, nullptr, port.GetPortKey(), AnyChange);
      // The same write-back again, this time to clear the reset's change bit.
      port.WritePortSC(port.ReadPortSC() & ~portsc_bits::kPed);
    }
    portsc = port.ReadPortSC();
    // Port Speed is in bits 10-13. 0xE03, for example, is connected, enabled and powered with
    // speed 3, high speed by default.
    const uint32_t speed = (portsc >> 10) & 0xF;
    if ((portsc & portsc_bits::kCcs) != 0 && (portsc & portsc_bits::kPed) != 0) {
      LogSuiteFormatted(kLevelInfo, "Device connected - PSIV=%d (%s)\n", static_cast<int>(speed), row.name);
    } else {
      // This only logs the failure; the speed read above is still judged on the next step.
      LogSuiteFormatted(kLevelFail, "Failure:  Port does not show connected and enabled.  PORTSC=0x%x\n", portsc);
    }
    JudgeAttachedSpeed(row, speed, count, psiMap);
    CTUGuiEvent detach;
    const std::string detachText(CFormattedString().Format("Please detach the %s device.", row.name));
    ShowUserMessageWithAbort(detachText.c_str(), kPromptNoTimeout, &detach);
    // The same port must report the removal, so the next row starts with it empty and a device
    // pulled from elsewhere does not count.
    WaitForPortChange(state, &detach, port.GetPortKey(), Detached);
    CloseUserDialogs();
    // Clears the change bits left by the detach, so that the next attachment on this port raises a
    // fresh event.
    port.WritePortSC(port.ReadPortSC() & ~portsc_bits::kPed);
  }
}

// Indexed by the numeric value of ProtocolKind, so the texts must stay in the order of its first
// four members. Other has no text here; the caller returns before it could be used.
const char* const kNoExposedPorts[] = {
    "xHCI does not have any exposed USB 2.0 ports.  Check with Orvane regarding certification.",
    "xHCI does not have any exposed USB 3.0 ports.  Check with Orvane regarding certification.",
    "xHCI does not have any exposed USB 3.1 ports.  Check with Orvane regarding certification.",
    "xHCI does not have any exposed USB 3.2 ports.  Check with Orvane regarding certification.",
};

// One Supported Protocol capability at byte offset `at` of capability space.
TEST_STATUS TestProtocolCapability(HOST_CONTROLLER_STATE& state, uint32_t at, uint32_t maxSpeed) {
  // Turns a dword index within the capability into a byte offset: with `at` 0x20, dword 2 is read
  // from 0x28.
  const auto read = [at](uint32_t dword) { return CXHCITestSuite::ReadRegister32(kCapabilitySpace, at + 4 * dword); };
  const uint32_t d0 = read(0);
  const uint32_t name = read(1);
  const uint32_t d2 = read(2);
  const uint32_t d3 = read(3);
  // The revision is BCD: 0x0320 in the upper half gives major 3 and minor 0x20, which is USB 3.2.
  const uint32_t major = d0 >> 24;
  const uint32_t minor = (d0 >> 16) & 0xFF;
  const uint32_t portOffset = d2 & 0xFF;
  const uint32_t portCount = (d2 >> 8) & 0xFF;
  const uint32_t psic = d2 >> 28;
  // Bit 17 has this meaning for USB 2 capabilities, and the value is acted on for that kind alone.
  const bool highSpeedOnly = (d2 & (1u << 17)) != 0;
  LogSuiteFormatted(kLevelInfo, "\n\n--- xHCI Supported Protocol Capability Register (offset=0x%X) ---\n", at);
  LogSuiteFormatted(kLevelInfo, "USB Revision=%x.%x, NameString=0x%X\n", major, minor, name);
  LogSuiteFormatted(kLevelInfo, "CompatiblePortOffset=%d, CompatiblePortCount=%d\n", static_cast<int>(portOffset),
                    static_cast<int>(portCount));
  LogSuiteFormatted(kLevelInfo, "PSIC=%d, ProtocolSlotType=%d\n", static_cast<int>(psic),
                    static_cast<int>(d3 & 0x1F));
  // The name string's four characters (a NUL among them ends the text early).
  const char text[5] = {static_cast<char>(name & 0xFF), static_cast<char>((name >> 8) & 0xFF),
                        static_cast<char>((name >> 16) & 0xFF), static_cast<char>(name >> 24), '\0'};
  LogSuiteFormatted(kLevelInfo, "xHCI Supported Protocol Capability - %s%d.%x (PSIC=%d)\n", text,
                    static_cast<int>(major), minor, static_cast<int>(psic));
  const ProtocolKind kind = KindOfProtocol(name, major, minor);
  std::vector<uint32_t> psis;
  ProtocolSpeeds speeds;
  if (psic == 0) {
    LogSuiteText(kLevelInfo, "PSIC == 0.  Using default because no PSIDs defined.\n");
  } else {
    // The PSI dwords follow the four header dwords. A PSIC of 3 reads dwords 4, 5 and 6, at bytes
    // 0x10, 0x14 and 0x18 of the capability.
    for (uint32_t i = 0; i < psic; ++i) psis.push_back(read(4 + i));
    speeds = JudgeProtocolSpeedIds(kind, psis, maxSpeed);
    JudgeProtocolSpeedSet(kind, psis, highSpeedOnly, speeds);
  }
  // The PSIs of an unknown protocol have been judged by now, but there is no table of devices to
  // ask for, so the attach test is left out.
  if (kind == ProtocolKind::Other) return 1;
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  bool exposed = false;
  // The range is half-open: offset 5 with count 4 looks at ports 5 to 8 and stops at the first
  // removable root port. A count of 0 finds none.
  for (uint32_t port = portOffset; port < portOffset + portCount && !exposed; ++port) {
    CXHCIPortRegs* regs = GetPortRegs(map, port, true);
    exposed = regs != nullptr && regs->IsRootPort() && regs->IsRemovable();
  }
  if (!exposed) {
    LogSuiteText(kLevelFail, kNoExposedPorts[static_cast<size_t>(kind)]);
    return 1;
  }
  if (kind == ProtocolKind::Usb2 && highSpeedOnly) LogSuiteText(kLevelInfo, "High-speed only\n");
  // Zero makes JudgeAttachedSpeed use the default IDs. For USB 3 the map's size is taken rather
  // than PSIC, so a capability listing only SSIC rates also falls back to the defaults.
  const uint32_t count = kind == ProtocolKind::Usb2 ? psic : static_cast<uint32_t>(speeds.psiMap.size());
  RunAttachTest(state, AttachTableFor(kind, highSpeedOnly, psic, speeds), count, speeds.psiMap);
  return 1;
}

TEST_STATUS ProtocolSpeedIdTestBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const uint16_t version = GetHciVersion();
  if (version < kFirstJudgedVersion) {
    LogSuiteFormatted(kLevelInfo, "Skipping this test because HCI version = %x\n", version);
    return 1;
  }
  const uint32_t maxSpeed = GetMaxUsb32Speed();
  HostInitialize(state);
  // Runs after HostInitialize and before the list is read, with no speed type and no expected
  // device given.
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  TEST_STATUS status = 1;
  // The whole list first: a broken list fails before any device is asked for.
  std::vector<uint32_t> protocols;
  WalkControllerExtendedCapabilities([&](uint32_t offset, uint32_t dword0) {
    if ((dword0 & 0xFF) == kSupportedProtocolId) protocols.push_back(offset);
  });
  // A failed check throws out of this loop, so the capabilities after it are not tested.
  for (const uint32_t at : protocols) status |= TestProtocolCapability(state, at, maxSpeed);
  return status;
}

}  // namespace

ProtocolKind KindOfProtocol(uint32_t nameString, uint32_t major, uint32_t minor) {
  // The name is compared as one 32-bit word. Revisions are matched exactly, so a minor outside
  // 0x00, 0x10 and 0x20 is Other even under the USB name.
  if (nameString != layout::kProtocolNameUsb) return ProtocolKind::Other;
  if (major == 2 && minor == 0) return ProtocolKind::Usb2;
  if (major == 3 && minor == 0x00) return ProtocolKind::Usb30;
  if (major == 3 && minor == 0x10) return ProtocolKind::Usb31;
  if (major == 3 && minor == 0x20) return ProtocolKind::Usb32;
  return ProtocolKind::Other;
}

std::span<const SPEED_ENTRY> DefaultSpeedTable(SpeedTable table) {
  switch (table) {
    case SpeedTable::HighSpeedOnly: return kHighSpeedOnly;
    case SpeedTable::Usb2: return kUsb2;
    case SpeedTable::Usb30: return kUsb30;
    case SpeedTable::Usb31: return kUsb31;
    case SpeedTable::Usb32: return kUsb32;
  }
  // Reached only for a value outside the enumeration; the empty span makes the attach loop do
  // nothing.
  return {};
}

// Mantissa times a power of 1000 chosen by the exponent: 0x01E00023 has PSIM 480 and PSIE 2,
// giving 480000000, the high-speed rate. The product is formed in 64 bits because 5 Gb/s already
// exceeds 32.
uint64_t PsiBitRate(uint32_t psi) {
  static constexpr uint64_t kScale[] = {1, 1000, 1000000, 1000000000};
  return uint64_t{Psim(psi)} * kScale[Psie(psi)];
}

ProtocolSpeeds JudgeProtocolSpeedIds(ProtocolKind kind, const std::vector<uint32_t>& psis, uint32_t maxSpeed) {
  ProtocolSpeeds speeds;
  // Starting as symmetric means that a list opening with a transmit dword is refused, as no
  // receive dword comes before it.
  uint32_t previousPlt = kPltSymmetric;
  for (size_t i = 0; i < psis.size(); ++i) {
    const uint32_t psi = psis[i];
    LogSuiteFormatted(kLevelInfo, "\n[%d] Protocol Speed ID=0x%08X\n", static_cast<int>(i), psi);
    LogSuiteFormatted(kLevelInfo, "  PSIV=%d, PSIE=%d, PLT=%d, PFD=%d, LP=%d, PSIM=%d\n", static_cast<int>(Psiv(psi)),
                      static_cast<int>(Psie(psi)), static_cast<int>(Plt(psi)), static_cast<int>(Pfd(psi)),
                      static_cast<int>(Lp(psi)), static_cast<int>(Psim(psi)));
    bool mapped = true;
    if (kind == ProtocolKind::Usb2) {
      if (Lp(psi) != 0) LogAssertion(kAssertUsb2Lp);
    } else if (kind == ProtocolKind::Usb30) {
      if (Lp(psi) != 0) LogAssertion(kAssertSuperSpeedLp);
    } else if (kind == ProtocolKind::Usb31 || kind == ProtocolKind::Usb32) {
      mapped = JudgeSuperSpeedPlusRate(psi, maxSpeed, speeds);
    }
    // emplace keeps the first dword when a speed ID occurs twice, so a later duplicate neither
    // replaces it nor raises the map's size.
    if (mapped) speeds.psiMap.emplace(static_cast<uint8_t>(Psiv(psi)), psi);
    FailUnlessAssert(Psiv(psi) != 0, kAssertPsivNotZero);
    // For the known USB kinds this leaves symmetric as the only type that passes; the pairing
    // rules below matter for Other.
    if (kind != ProtocolKind::Other) FailUnlessAssert(Plt(psi) == kPltSymmetric, kAssertSymmetric);
    FailUnlessAssert(Plt(psi) != kPltReserved, kAssertPltNotOne);
    // A receive dword must be followed directly by its transmit partner. The types 0, 2, 3 pass,
    // while 2, 0 and 0, 3 both fail at their second dword.
    if (previousPlt == kPltReceive) {
      FailUnlessAssert(Plt(psi) == kPltTransmit, kAssertAsymmetricPair);
    } else {
      FailUnlessAssert(Plt(psi) != kPltTransmit, kAssertAsymmetricPair);
    }
    if (kind == ProtocolKind::Usb2) FailUnlessAssert(Pfd(psi) == 0, kAssertHalfDuplex);
    if (IsUsb3Kind(kind)) FailUnlessAssert(Pfd(psi) == 1, kAssertFullDuplex);
    previousPlt = Plt(psi);
  }
  return speeds;
}

void JudgeProtocolSpeedSet(ProtocolKind kind, const std::vector<uint32_t>& psis, bool highSpeedOnly,
                           const ProtocolSpeeds& speeds) {
  // The loop in JudgeProtocolSpeedIds compares each dword with the one before, so a receive dword
  // at the very end can only be caught here. The empty check guards back().
  if (!psis.empty()) FailUnlessAssert(Plt(psis.back()) != kPltReceive, kAssertAsymmetricPair);
  const int counted = static_cast<int>(speeds.psiMap.size());
  if (kind == ProtocolKind::Usb32) LogSuiteFormatted(kLevelInfo, "Counted %d PSI Dwords describing 3.2 ports\n", counted);
  if (kind == ProtocolKind::Usb31) LogSuiteFormatted(kLevelInfo, "Counted %d PSI Dwords describing 3.1 ports\n", counted);
  if (kind == ProtocolKind::Usb30) LogSuiteFormatted(kLevelInfo, "Counted %d PSI Dwords describing 3.0 ports\n", counted);
  if (kind == ProtocolKind::Usb2) {
    if (highSpeedOnly) {
      // The counts equal the rows of the matching default tables: high speed alone, or high, full
      // and low speed.
      FailUnlessAssert(psis.size() == 1, kAssertPsiCount, "Expected PSIC == 1");
    } else {
      FailUnlessAssert(psis.size() == 3, kAssertPsiCount, "Expected PSIC == 3");
    }
  }
  // Logged without throwing, so the attach test still follows. Any Gen2 flag lifts the objection.
  if (speeds.gen1x2 && !speeds.gen2x1 && !speeds.gen2x2)
    LogSuiteText(kLevelFail, "Max port speed of Gen1x2 is not allowed for cert.\n");
}

std::span<const SPEED_ENTRY> AttachTableFor(ProtocolKind kind, bool highSpeedOnly, uint32_t psic,
                                            const ProtocolSpeeds& speeds) {
  switch (kind) {
    case ProtocolKind::Usb2:
      return DefaultSpeedTable(highSpeedOnly ? SpeedTable::HighSpeedOnly : SpeedTable::Usb2);
    case ProtocolKind::Usb30:
      return DefaultSpeedTable(SpeedTable::Usb30);
    case ProtocolKind::Usb31:
      // PSIs without a Gen2x1 rate reduce the table to the SuperSpeed row; with no PSIs the
      // defaults apply and both rows are asked for.
      return DefaultSpeedTable(psic != 0 && !speeds.gen2x1 ? SpeedTable::Usb30 : SpeedTable::Usb31);
    case ProtocolKind::Usb32:
      // From most to least capable: 5 and 10 Gb/s dwords with LP 0 and 1 under a maximum of 2 set
      // gen2x1 only, so the USB 3.1 table is used and no Gen2x2 device is requested.
      if (psic == 0 || speeds.gen2x2) return DefaultSpeedTable(SpeedTable::Usb32);
      return DefaultSpeedTable(speeds.gen2x1 ? SpeedTable::Usb31 : SpeedTable::Usb30);
    case ProtocolKind::Other:
      break;
  }
  return {};
}

void JudgeAttachedSpeed(const SPEED_ENTRY& row, uint32_t portSpeed, uint32_t count,
                        const std::map<uint8_t, uint32_t>& psiMap) {
  if (count == 0) {
    // Without PSIs the port must show the default ID itself, so a high-speed device has to read 3.
    FailUnlessAssert(portSpeed == row.speedId, kAssertDefaultSpeeds);
    return;
  }
  const auto found = psiMap.find(static_cast<uint8_t>(portSpeed));
  // This throws when the ID is unknown, which is what makes the dereference on the next line
  // valid.
  FailUnlessAssert(found != psiMap.end(), kAssertPortSpeedInPsis);
  const uint32_t psi = found->second;
  // With PSIs the controller may number its speeds freely, so the rate is compared and not the ID.
  // A high-speed device showing ID 3 passes if the dword for 3 is 0x01E00023, and would pass
  // equally under another ID with that rate.
  if (PsiBitRate(psi) != row.bitRate) {
    LogSuiteFormatted(kLevelFail, "Invalid speed ID (PSIE=%d, PSIM=%d)\n", static_cast<int>(Psie(psi)),
                      static_cast<int>(Psim(psi)));
    FailUnlessAssert(false, kAssertDefaultSpeeds);
  }
}

}  // namespace hostctl

TEST_STATUS TD_1_09_ProtocolSpeedIDTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.1.09 Protocol Speed ID Test", hostctl::ProtocolSpeedIdTestBody, nullptr);
}
