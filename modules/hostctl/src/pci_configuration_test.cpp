// TD 1.01, the PCI configuration register test: class code, the alignment of
// the register space, the serial bus release number and the capability list
// (Power Management, MSI and/or one MSI-X with its table and pending bits
// apart). It reads configuration space and the capability registers only.
#include "hostctl/pci_checks.h"

#include "hostctl/access.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <corekit/formatting.h>

#include <array>

namespace hostctl {

namespace {


constexpr uint8_t kPowerManagementId = 0x01;
constexpr uint8_t kMsiId = 0x05;
constexpr uint8_t kMsixId = 0x11;

constexpr uint32_t kClassCodeOffset = 0x09;
constexpr uint32_t kBar0Offset = 0x10;
constexpr uint32_t kSbrnOffset = 0x60;
constexpr uint32_t kBarMisalignedBits = 0xFF0;  // bits 11:4: not on a 4 KB boundary
constexpr uint8_t kSerialBusBaseClass = 0x0C;
constexpr uint8_t kUsbSubClass = 0x03;
constexpr uint8_t kXhciProgrammingInterface = 0x30;
constexpr uint32_t kMaxBir = 5;
// The low three bits of a BAR Offset/BIR dword name the BAR and the rest are the offset, so one
// mask splits both. Offsets are therefore multiples of 8.
constexpr uint32_t kBirMask = 0x7;
constexpr uint32_t kMaxMmc = 5;
constexpr uint64_t kMsixTableEntryBytes = 16;
constexpr uint64_t kPbaQuadwordBytes = 8;
constexpr uint64_t kEntriesPerPbaQuadword = 64;

constexpr uint32_t kAssertMsiVectors = 361;
constexpr uint32_t kAssertAlignment = 421;
constexpr uint32_t kAssertProgrammingInterface = 425;
constexpr uint32_t kAssertSubClass = 426;
constexpr uint32_t kAssertBaseClass = 427;
constexpr uint32_t kAssertPowerManagement = 435;
constexpr uint32_t kAssertMsiOrMsix = 436;
constexpr uint32_t kAssertOneMsix = 437;
constexpr uint32_t kAssertTablePbaApart = 438;

constexpr std::array<uint16_t, 3> kValidVersions = {0x0100, 0x0110, 0x0120};
constexpr std::array<uint8_t, 3> kValidSbrns = {0x30, 0x31, 0x32};

template <typename T, size_t N>
bool OneOf(const std::array<T, N>& values, uint32_t value) {
  for (T v : values)
    if (v == value) return true;
  return false;
}

// Addresses with room for a carry: a BAR near the top of the address space
// must not wrap its table round to 0.
using WideAddress = unsigned __int128;

// The base of the BAR a BIR names, always read as a 64-bit pair.
WideAddress BarBase(const ConfigReader& read, uint32_t bir) {
  // Two config dwords make one address: BIR 2 reads 0x18 for the low half and 0x1C for the high
  // half. Both are held in 64 bits so that the shift by 32 loses nothing.
  const uint64_t low = read(kBar0Offset + 4 * bir, 4) & ~kBirMask;
  const uint64_t high = read(kBar0Offset + 4 + 4 * bir, 4);
  return low | (high << 32);
}

// The start of the structure an Offset/BIR dword places; `reserved` fails
// the test when the BIR is reserved.
WideAddress PlacedStart(const ConfigReader& read, uint32_t offsetAndBir, const char* reserved) {
  // This must come before BarBase: a BIR of 6 or 7 would read past the six BAR registers and yield
  // a meaningless base.
  FailUnless((offsetAndBir & kBirMask) <= kMaxBir, reserved);
  return BarBase(read, offsetAndBir & kBirMask) + (offsetAndBir & ~kBirMask);
}

void CheckMsixPlacement(const ConfigReader& read, uint8_t at) {
  // The size field holds the entry count less one, so 0 means 1 entry and 0x7FF means 2048.
  const uint64_t entries = (read(at + 2u, 2) & 0x7FF) + 1;
  const WideAddress tableStart = PlacedStart(
      read, read(at + 4u, 4), "The Table BIR field in the MSI-X Capability indicates a reserved value.");
  const WideAddress tableEnd = tableStart + kMsixTableEntryBytes * entries;
  const WideAddress pbaStart =
      PlacedStart(read, read(at + 8u, 4), "The PBA BIR field in the MSI-X Capability indicates a reserved value.");
  // One pending bit per entry, rounded up to whole quadwords: 64 entries take 1 quadword, 65 take
  // (65 + 63) / 64 = 2, or 16 bytes.
  const uint64_t pbaQuadwords = (entries + kEntriesPerPbaQuadword - 1) / kEntriesPerPbaQuadword;
  const WideAddress pbaEnd = pbaStart + kPbaQuadwordBytes * pbaQuadwords;
  // Both ends are exclusive, so a PBA that starts exactly where the table stops passes. The BIRs
  // may differ or match; what counts is the resulting addresses.
  FailUnlessAssert(tableEnd <= pbaStart || pbaEnd <= tableStart, kAssertTablePbaApart);
}

void CheckMsi(const ConfigReader& read, uint8_t at, uint16_t maxInterrupters) {
  // The field is a power of two: 3 asks for 8 vectors. Reserved codes 6 and 7 are refused before
  // the shift below gives them a meaning.
  const uint32_t mmc = (read(at + 2u, 2) >> 1) & 0x7;
  FailUnless(mmc <= kMaxMmc, "The Multiple Message Capable field indicates a reserved value.");
  // With 8 interrupters a code of 3 passes (8 vectors) and a code of 4 fails (16).
  FailUnlessAssert((1u << mmc) <= maxInterrupters, kAssertMsiVectors);
}

std::string NotEnding(const char* format, uint32_t from, uint32_t to) {
  return std::string(CFormattedString().Format(format, from, to));
}

}  // namespace

// Follows the next pointers from `first` and hands each capability to `visit` once, in list order.
// A `first` of 0 is an empty list and visits nothing. A visitor that throws ends the walk there.
PciCapabilityWalk WalkPciCapabilities(const ConfigReader& read, uint8_t first,
                                      const std::function<void(uint8_t offset, uint8_t id)>& visit) {
  PciCapabilityWalk walk;
  // One flag for each value a uint8_t offset can take, so the index is in range and even a hostile
  // chain stops after at most 255 visits.
  std::array<bool, 256> seen{};
  uint32_t from = kCapabilitiesPointerOffset;
  for (uint8_t at = first; at != 0;) {
    // Tested before the capability is read again. A chain 40h, 50h, 40h is reported as the pointer
    // at 51h leading back to 40h, with two capabilities visited.
    if (seen[at]) {
      walk.problem = NotEnding("The PCI capability list does not end: the pointer at %02Xh leads back to the "
                               "capability at %02Xh.",
                               from, at);
      walk.ended = false;
      return walk;
    }
    seen[at] = true;
    const uint8_t id = static_cast<uint8_t>(read(at, 1));
    // The next pointer sits one byte after the ID. Its offset is kept for the message, to name the
    // pointer that closes a loop.
    from = at + 1u;
    const uint8_t next = static_cast<uint8_t>(read(from, 1));
    ++walk.visited;
    visit(at, id);
    at = next;
  }
  return walk;
}

TEST_STATUS CheckPciConfiguration(const PciCheckServices& services) {
  const ConfigReader& read = services.readConfig;
  const uint16_t version = services.hciVersion();
  LogSuiteFormatted(kLevelInfo, "HCI version = %x", version);

  // Three bytes in one read, base class on top: an xHCI controller gives 0x0C0330, taken apart
  // below as 0x0C, 0x03 and 0x30.
  const uint32_t classCode = read(kClassCodeOffset, 3);
  FailUnlessAssert((classCode >> 16) == kSerialBusBaseClass, kAssertBaseClass);
  FailUnlessAssert(((classCode >> 8) & 0xFF) == kUsbSubClass, kAssertSubClass);
  FailUnlessAssert((classCode & 0xFF) == kXhciProgrammingInterface, kAssertProgrammingInterface);

  FailUnlessAssert((read(kBar0Offset, 4) & kBarMisalignedBits) == 0, kAssertAlignment);

  const uint32_t sbrn = read(kSbrnOffset, 1);
  LogSuiteFormatted(kLevelInfo, "SBRN = 0x%x\n", sbrn);
  // A bad version or SBRN is logged at fail level instead of asserted, so the capability checks
  // below still run.
  if (!OneOf(kValidVersions, version)) LogSuiteFormatted(kLevelFail, "Invalid xHC version %xh\n", version);
  if (!OneOf(kValidSbrns, sbrn)) LogSuiteFormatted(kLevelFail, "Invalid SBRN %xh\n", sbrn);

  const uint8_t first = static_cast<uint8_t>(read(kCapabilitiesPointerOffset, 1));
  // An empty list cannot hold Power Management, so it fails with the same assertion as a list that
  // lacks it.
  FailUnlessAssert(first != 0, kAssertPowerManagement);
  uint32_t powerManagement = 0, msi = 0, msix = 0;
  // MSI and MSI-X contents are judged during the walk, while the counts wait until it is over.
  // Other capability IDs are passed over.
  const PciCapabilityWalk walk = WalkPciCapabilities(read, first, [&](uint8_t at, uint8_t id) {
    if (id == kPowerManagementId) {
      ++powerManagement;
    } else if (id == kMsiId) {
      ++msi;
      CheckMsi(read, at, services.maxInterrupters());
    } else if (id == kMsixId) {
      ++msix;
      CheckMsixPlacement(read, at);
    }
  });
  // Comes before the counts, because a walk cut short by a loop should be reported as such and not
  // as a missing or surplus capability.
  FailUnless(walk.ended, walk.problem.c_str());
  FailUnlessAssert(powerManagement != 0, kAssertPowerManagement);
  FailUnlessAssert(msi + msix != 0, kAssertMsiOrMsix);
  FailUnlessAssert(msix <= 1, kAssertOneMsix);
  return TEST_STATUS_SUCCESS;
}

PciCheckServices ControllerPciServices() {
  PciCheckServices services;
  services.readConfig = [](uint32_t offset, uint32_t size) { return CXHCITestSuite::ReadConfigSpace(offset, size); };
  services.hciVersion = [] {
    // The version is the upper half of the first capability dword: 0x01100020 gives 0x0110.
    return static_cast<uint16_t>(CXHCITestSuite::ReadRegister32(kCapabilitySpace, 0) >> 16);
  };
  // A callable rather than a stored number, so the controller is asked when an MSI capability
  // turns up.
  services.maxInterrupters = [] { return GetMaxInterrupters(); };
  return services;
}

}  // namespace hostctl

namespace {

TEST_STATUS PciConfigurationBody(void* /*argument*/) {
  return hostctl::CheckPciConfiguration(hostctl::ControllerPciServices());
}

}  // namespace

TEST_STATUS TD_1_01_PCIConfigurationRegisterTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.1.01 PCI Configuration Register Test", PciConfigurationBody, nullptr);
}
