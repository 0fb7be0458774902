// TD 1.05, the extended capabilities registers test: walks the extended
// capability list of a running controller (with the module's bounded
// walker, so a list that never ends fails with the walker's message). Every
// capability's ID and Next pointer must ignore writes and its ID be one the
// controller's revision allows; USB Legacy Support must set and clear its SMI
// flags; each Supported Protocol capability must carry a valid revision,
// name and port range, claim no port twice and ignore writes; a USB 2 one
// with HSO set must run its ports at high speed. At least one Supported
// Protocol capability must start at port 1.
#include "hostctl/register_tests.h"

#include "hostctl/access.h"
#include "hostctl/connect_checks.h"
#include "hostctl/extended_capabilities.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"
#include "register_layout.h"

#include <array>
#include <set>

namespace hostctl {

namespace {

constexpr uint32_t kLegacySupportId = 1;
constexpr uint32_t kSupportedProtocolId = 2;
constexpr uint32_t kDebugCapabilityId = 10;
using layout::kUsbCmd;
using layout::kUsbSts;
constexpr uint32_t kEint = 1u << 3;
constexpr uint32_t kInte = 1u << 2;

// USB Legacy Support.
constexpr uint32_t kOsOwned = 1u << 24;
constexpr uint32_t kSmiOnEventInterrupt = 1u << 16;
constexpr uint32_t kSmiOnHostSystemError = 1u << 20;
constexpr uint32_t kSmiOnOsOwnership = 1u << 29;
constexpr uint32_t kSmiOnPciCommand = 1u << 30;
constexpr uint32_t kSmiOnBar = 1u << 31;
constexpr uint32_t kPciCommand = 0x04;
constexpr uint32_t kBar0 = 0x10;

// Supported Protocol dword 2.
constexpr uint32_t kL1c = 1u << 16;
constexpr uint32_t kHso = 1u << 17;
constexpr uint32_t kBlc = 1u << 20;
constexpr uint32_t kProtocolDefined = 0x0FFF0000u;
constexpr uint16_t kBlcVersion = 0x0110;
constexpr uint32_t kPortSpeedHigh = 3;

// Set-up.
constexpr uint32_t kFirstEventRingTrbs = 256;
constexpr uint32_t kCommandRingTrbs = 16;
constexpr uint32_t kEventRingTrbs = 64;

// The IDs a revision allows beside the vendor range 192 to 255.
struct AllowedIds {
  uint16_t version;
  uint32_t lastLowId;  // 1 to this
  // The assertion number reported when an ID is not allowed for this version.
  uint32_t assertion;
};
constexpr std::array<AllowedIds, 4> kAllowedIds = {{
    {0x0096, 5, 758},
    {0x0100, 6, 759},
    {0x0110, 6, 759},
    {0x0120, 6, 759},
}};
constexpr uint32_t kDebugId = 10;
constexpr uint32_t kExtendedMessageInterruptId = 17;
constexpr uint32_t kFirstVendorId = 192;

// The writes of the protocol-defined bits that must not stick.
struct IgnoredBit {
  uint32_t bit;
  const char* message;
};
// Each bit is tried on its own, so that a failure names the bit that took the write.
constexpr std::array<IgnoredBit, 3> kIgnoredBits = {{
    {1u << 17, "(7.2.2.1.3.2#1) Software writes of the HSO bit of the USB 2.0 Protocol Defined field for a USB 2.0 xHCI "
               "Supported Protocol Capability register shall be ignored"},
    {1u << 18, "(7.2.2.1.3.2#2) Software writes of the IHI bit of the USB 2.0 Protocol Defined field for a USB 2.0 xHCI "
               "Supported Protocol Capability register shall be ignored"},
    {1u << 19, "(7.2.2.1.3.2#3) Software writes of the HLC bit of the USB 2.0 Protocol Defined field for a USB 2.0 xHCI "
               "Supported Protocol Capability register shall be ignored"},
}};

uint32_t ReadCap(uint32_t offset) { return CXHCITestSuite::ReadRegister32(kCapabilitySpace, offset); }
void WriteCap(uint32_t offset, uint32_t value) { CXHCITestSuite::WriteRegister32(kCapabilitySpace, offset, value); }

// What the walk has seen of the Supported Protocol capabilities.
struct ProtocolClaims {
  // Shared by all Supported Protocol capabilities of one walk, so a port claimed by two of them is
  // noticed.
  std::set<uint32_t> ports;
  bool portOne = false;
};

void LogProtocolPorts(uint32_t major, uint32_t minor, uint32_t first, uint32_t count) {
  if (major == 3 && minor == 0x20) {
    LogSuiteFormatted(kLevelError, "Port %d unknown minor rev %02x\n", static_cast<int>(first), minor);
    return;
  }
  const char* format = major == 2                  ? "Port %d is a USB2 Port"
                       : major == 3 && minor == 0  ? "Port %d is a USB3 Port"
                       : major == 3 && minor == 0x10 ? "Port %d is a USB3.1 Port"
                                                      : nullptr;
  // Other revisions are not logged here; ProtocolRevisionFault is what judges them.
  if (format == nullptr) return;
  for (uint32_t port = first; port < first + count; ++port) LogSuiteFormatted(kLevelInfo, format, static_cast<int>(port));
}

// The ports of a USB 2 capability with HSO set must run at high speed with
// a low-speed device attached.
void CheckHighSpeedOnly(HOST_CONTROLLER_STATE& state, uint32_t dword2) {
  uint32_t usb2RootPorts = 0, removable = 0;
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  for (auto& [key, port] : map.ports) {
    if (port->GetMajorRevision() != 2 || !port->IsRootPort()) continue;
    ++usb2RootPorts;
    if (port->IsRemovable()) ++removable;
    // Change bits are cleared on every USB 2 root port, even when HSO turns out to be clear,
    // because this loop runs before that test.
    port->ClearChangeBits();
  }
  if (usb2RootPorts == 0 || (dword2 & kHso) == 0) return;
  LogSuiteText(kLevelInfo, "HSO = 1.\n");
  // A low-speed device is asked for only when some USB 2 root port is removable. The speed check
  // below covers the other root ports too.
  if (removable != 0) {
    ConnectCheck(kSpeedTypeLow, false, nullptr, 0, nullptr);
  } else {
    LogSuiteText(kLevelInfo, "No exposed 2.0 root ports.\n");
  }
  for (auto& [key, port] : map.ports) {
    if (port->GetMajorRevision() != 2 || !port->IsRootPort()) continue;
    LogSuiteFormatted(kLevelInfo, "Checking port %d to verify it is HS.\n", static_cast<int>(port->GetPortNumber()));
    // Port Speed is bits 13:10 of PORTSC: a value of 0C00h gives 3, high speed.
    FailUnlessAssert(ExtractBits(port->ReadPortSC(), 10, 4) == kPortSpeedHigh, 788);
  }
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
}

// Checks one capability in an order that matters: revision, name and port range are judged before
// the ports are claimed, and the writes come after. The range check bounds the loop in
// ClaimProtocolPorts by maxPorts.
void CheckSupportedProtocol(HOST_CONTROLLER_STATE& state, uint32_t at, uint16_t version, uint32_t maxPorts,
                            ProtocolClaims& claims) {
  const uint32_t dword0 = ReadCap(at);
  // The revision is in the upper half of dword 0: 03100402h is major 3, minor 10h, above the Next
  // pointer 04h and the ID 02h.
  const uint32_t major = dword0 >> 24;
  const uint32_t minor = ExtractBits(dword0, 16, 8);
  const uint32_t revisionFault = ProtocolRevisionFault(major, minor);
  FailUnlessAssert(revisionFault == 0, revisionFault);
  FailUnlessAssert(ReadCap(at + 4) == layout::kProtocolNameUsb, 778);

  uint32_t dword2 = ReadCap(at + 8);
  // A dword 2 ending in 0401h means four ports from port 1, that is ports 1 to 4.
  const uint32_t first = dword2 & 0xFF;
  const uint32_t count = ExtractBits(dword2, 8, 8);
  LogProtocolPorts(major, minor, first, count);
  if (first == 1) claims.portOne = true;
  const uint32_t rangeFault = ProtocolRangeFault(first, count, maxPorts);
  FailUnlessAssert(rangeFault == 0, rangeFault);
  FailUnlessAssert(ClaimProtocolPorts(claims.ports, first, count), 784);
  FailUnlessAssert(!(major == 3 && (dword2 & kL1c) != 0), 782);

  for (const IgnoredBit& b : kIgnoredBits) {
    // Flipping the bit, rather than writing a fixed value, makes a writable bit show whether it
    // was 0 or 1 before.
    WriteCap(at + 8, dword2 ^ b.bit);
    const uint32_t back = ReadCap(at + 8);
    FailUnless(((back ^ dword2) & b.bit) == 0, b.message);
    // The value read back becomes the base for the next bit, so each comparison starts from what
    // the register holds now. The loop runs for both major revisions.
    dword2 = back;
  }
  // Covers bits 27:16, which include the L1C bit already tested above with its own assertion.
  FailUnless(!(major == 3 && (dword2 & kProtocolDefined) != 0),
             "The protocol definied field shall be set to 0 for USB3 protocol");
  // BLC is demanded only of USB 2 capabilities on controllers that report version 1.1 or later.
  if (major == 2 && version >= kBlcVersion && (dword2 & kBlc) == 0) {
    LogFailMessage(CurrentSuite(),
                   "The BESL LMP Capability support (BLC = 1) shall be mandatory for all xHCI 1.1 compliant xHCs.");
    FailUnlessAssert(false, 417);
  }

  std::array<uint32_t, 3> before{};
  for (uint32_t i = 0; i < before.size(); ++i) before[i] = ReadCap(at + 4 * i);
  // All three dwords are written before any is compared, so a write to one that changes another is
  // noticed as well.
  for (uint32_t i = 0; i < before.size(); ++i) WriteCap(at + 4 * i, 0xFFFFFFFFu);
  for (uint32_t i = 0; i < before.size(); ++i) FailUnlessAssert(ReadCap(at + 4 * i) == before[i], 783);

  // Left to the end because it may need a device to be attached, while the checks above need only
  // registers.
  if (major == 2) CheckHighSpeedOnly(state, dword2);
}

// Reset, interrupter 0 with its rings, slots, the command ring, run.
void BringUp(HOST_CONTROLLER_STATE& state) {
  RequireNoDeviceAttached(true);
  // The controller has to be halted before it is reset; xHCI leaves a reset of a running
  // controller undefined.
  if (!SetRunStop(0)) {
    LogSuiteText(kLevelError, "StopHC timeout.\n");
    ThrowTestFailure();
  }
  HostResetState(state);
  ResetHC();
  XHCI_INTERRUPTER& primary = GetInterrupter(state, 0);
  InterrupterSetEventRing(primary, {kFirstEventRingTrbs});
  // Read, then written back with one bit added, so the other command bits keep their values.
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbCmd,
                                  CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbCmd) | kInte);
  HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount);
  CreateCommandRing(state, {kCommandRingTrbs});
  // Gives the interrupter a 64-TRB ring in place of the 256-TRB one set above, while the
  // controller is still stopped.
  InterrupterSetEventRing(primary, {kEventRingTrbs});
  // Started last, once the event ring, slots and command ring are in place.
  if (!SetRunStop(1)) {
    LogSuiteText(kLevelError, "StartHC timeout.\n");
    ThrowTestFailure();
  }
}

}  // namespace

// Returns 0 for an allowed ID, otherwise the assertion to report. For version 0100h, ID 7 is above
// 6, is neither 10 nor 17 and is below 192, so the result is 759. A version missing from the table
// allows every ID.
uint32_t CapabilityIdFault(uint16_t hciVersion, uint32_t id) {
  for (const AllowedIds& allowed : kAllowedIds) {
    if (allowed.version != hciVersion) continue;
    const bool ok = (id >= 1 && id <= allowed.lastLowId) || id == kDebugId || id == kExtendedMessageInterruptId ||
                    id >= kFirstVendorId;
    return ok ? 0 : allowed.assertion;
  }
  return 0;
}

// Returns 0 for a valid revision, otherwise the assertion to report: 2 with minor 10h gives 776, 3
// with minor 30h gives 803.
uint32_t ProtocolRevisionFault(uint32_t major, uint32_t minor) {
  if (major != 2 && major != 3) return 777;
  if (major == 2 && minor != 0) return 776;
  if (major == 3 && minor != 0x00 && minor != 0x10 && minor != 0x20) return 803;
  return 0;
}

// Zero and oversized values are refused first, so the sum in the last test can neither underflow
// nor overflow. With maxPorts 8, offset 5 and count 4 end at port 8 and pass; count 5 would end at
// 9 and gives 781.
uint32_t ProtocolRangeFault(uint32_t offset, uint32_t count, uint32_t maxPorts) {
  if (offset == 0 || offset > maxPorts) return 779;
  if (count == 0 || count > maxPorts) return 780;
  if (offset + count - 1 > maxPorts) return 781;
  return 0;
}

// Stops at the first port already taken and leaves the ports before it in the set. With 1 to 4
// claimed, a range from 4 returns false at once.
bool ClaimProtocolPorts(std::set<uint32_t>& claimed, uint32_t first, uint32_t count) {
  for (uint32_t port = first; port < first + count; ++port)
    if (!claimed.insert(port).second) return false;
  return true;
}

// Reaches the hardware only through the given services. The steps build on each other: the flags
// are write-1-to-clear, so each has to be raised before its reaction to a 0 and a 1 can be seen.
void CheckLegacySupport(const LegacySupportServices& s, uint32_t at) {
  const uint32_t control = at + 4;
  // The SMI on Event Interrupt bit has to mirror this status bit, so it is sampled once and the
  // opposite is written. With 0 sampled, 00110000h is written, and bits 16 and 20 must both read
  // back as 0.
  const uint32_t eint = s.eventInterrupt() ? 1 : 0;
  LogSuiteFormatted(kLevelInfo, "SMI On Interrupt Flag = %d\n", static_cast<int>(eint));
  LogSuiteFormatted(kLevelInfo, "Writing %d to SMI On Interrupt  \nWriting %d to SMI on Host System Error\n",
                    static_cast<int>(eint ^ 1), 1);
  s.writeCapability(control, (eint ^ 1) * kSmiOnEventInterrupt + kSmiOnHostSystemError);
  const uint32_t back = s.readCapability(control);
  LogSuiteFormatted(kLevelInfo, "After write SMI On Interrupt = %d\n", static_cast<int>(ExtractBits(back, 16, 1)));
  FailUnlessAssert(ExtractBits(back, 16, 1) == eint, 762);
  FailUnlessAssert((back & kSmiOnHostSystemError) == 0, 764);

  // Taking and releasing ownership must each raise the flag, which is why both directions are
  // tried.
  for (const bool own : {true, false}) {
    const uint32_t support = s.readCapability(at);
    s.writeCapability(at, own ? support | kOsOwned : support & ~kOsOwned);
    const uint32_t flags = s.readCapability(control);
    FailUnlessAssert((flags & kSmiOnOsOwnership) != 0, 767);
    s.writeCapability(control, flags & ~kSmiOnOsOwnership);
    FailUnlessAssert((s.readCapability(control) & kSmiOnOsOwnership) != 0, 766);
    // Writes the 1 that clears the flag, so that the next pass looks for one raised by its own
    // ownership change.
    s.writeCapability(control, s.readCapability(control) | kSmiOnOsOwnership);
  }

  // A configuration write must raise its flag; a 0 written must leave it
  // and a 1 written must clear it.
  struct ConfigFlag {
    // The last three fields are assertion numbers: flag not raised, flag lost on a written 0, flag
    // kept on a written 1.
    uint32_t offset, size, flag, notSet, zeroTaken, oneIgnored;
  };
  constexpr std::array<ConfigFlag, 2> kConfigFlags = {{
      {kPciCommand, 2, kSmiOnPciCommand, 770, 769, 768},
      {kBar0, 4, kSmiOnBar, 773, 772, 771},
  }};
  for (const ConfigFlag& c : kConfigFlags) {
    // Writing back the value just read raises the flag without changing the configuration
    // register.
    s.writeConfig(c.offset, c.size, s.readConfig(c.offset, c.size));
    FailUnlessAssert((s.readCapability(control) & c.flag) != 0, c.notSet);
    // Other flags that read as 1 are written back as 1 and so cleared too. This does no harm to
    // the later pass, which raises its own flag first.
    s.writeCapability(control, s.readCapability(control) & ~c.flag);
    FailUnlessAssert((s.readCapability(control) & c.flag) != 0, c.zeroTaken);
    s.writeCapability(control, s.readCapability(control) | c.flag);
    FailUnlessAssert((s.readCapability(control) & c.flag) == 0, c.oneIgnored);
  }
}

}  // namespace hostctl

namespace {

using namespace hostctl;

TEST_STATUS ExtendedCapabilitiesBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUp(state);
  const uint32_t maxPorts = GetMaxPorts();
  LogSuiteFormatted(kLevelInfo, "The host reports %d Ports", static_cast<int>(maxPorts));
  // The version is the upper half of the first capability dword: 01100020h gives 0110h.
  const uint16_t version = static_cast<uint16_t>(ReadCap(0) >> 16);

  LegacySupportServices legacy;
  legacy.readCapability = ReadCap;
  legacy.writeCapability = WriteCap;
  legacy.readConfig = [](uint32_t offset, uint32_t size) { return CXHCITestSuite::ReadConfigSpace(offset, size); };
  legacy.writeConfig = [](uint32_t offset, uint32_t size, uint32_t value) {
    CXHCITestSuite::WriteConfigSpace(offset, size, value);
  };
  // Reads the status register anew at each call, so the value belongs to the moment of the check.
  legacy.eventInterrupt = [] { return (CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbSts) & kEint) != 0; };

  ProtocolClaims claims;
  WalkControllerExtendedCapabilities([&](uint32_t at, uint32_t /*dword0*/) {
    const uint32_t before = ReadCap(at);
    // Puts ones in the ID and Next pointer bytes and zeros in the upper half, which is not
    // compared. The walker took its pointer from dword 0 before this callback, so the write cannot
    // redirect the walk.
    WriteCap(at, 0xFFFF);
    const uint32_t after = ReadCap(at);
    FailUnlessAssert(((before ^ after) & 0xFF) == 0, 756);
    FailUnlessAssert(((before ^ after) & 0xFF00) == 0, 757);
    const uint32_t id = after & 0xFF;
    LogSuiteFormatted(kLevelInfo, "\nExtended Capabilities CapID = %d\n", static_cast<int>(id));
    // Only logged here; the ID then goes through the last branch, where CapabilityIdFault accepts
    // 10.
    if (id == kDebugCapabilityId) LogSuiteText(kLevelInfo, "Debug Capability supported on this host\n");
    if (id == kLegacySupportId) {
      CheckLegacySupport(legacy, at);
    } else if (id == kSupportedProtocolId) {
      CheckSupportedProtocol(state, at, version, maxPorts, claims);
    } else {
      const uint32_t idFault = CapabilityIdFault(version, id);
      FailUnlessAssert(idFault == 0, idFault);
    }
  });
  // An accepted capability claims at least one port, so an empty set means the walk met no
  // Supported Protocol capability.
  FailUnlessAssert(!claims.ports.empty(), 775);
  FailUnlessAssert(claims.portOne, 785);
  return TEST_STATUS_SUCCESS;
}

}  // namespace

TEST_STATUS TD_1_05_ExtendedCapabilitiesRegistersTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.1.05 Extended Capabilities Registers Test", ExtendedCapabilitiesBody, nullptr);
}
