// The xHCI register model's capabilities through the driver channel: the PCI
// configuration space, the capability registers and the extended capability
// list, each rule a row that holds on the good profile and that exactly one
// profile fault breaks; the profile variants; Set LTV, Force Header and Force
// Event; interrupt moderation's countdown and the vectors of interrupters
// beyond the first.
#include "xhci_driver.h"

#include <functional>
#include <map>
#include <set>
#include <string>

namespace rigsim::testing {
namespace {

// Shared fixture. The test body runs under virtual time, on a thread registered with the platform
// layer; the derived parameterised fixtures below inherit both.
class XhciCapabilities : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("xhci capabilities test");
  }
  // Undoes SetUp in reverse: the thread registration is dropped while virtual time is still on,
  // and only then is the clock switched back.
  void TearDown() override {
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

 private:
  // Held from SetUp to TearDown, so the registration spans the whole test body. Assigning an empty
  // value releases it.
  kx::platform::ThreadRegistration self_;
};

// ---------------------------------------------------------------- helpers

uint32_t Config(XhciDriver& d, uint32_t offset, uint32_t length) {
  // The buffer holds one dword, so length must be 1 to 4. Bytes are joined lowest address first:
  // offset 0x09 with length 3 returns 30, 03, 0C, which becomes 0x0C0330. The last channel
  // argument is 1 for a read and 0 for a write.
  uint8_t bytes[4] = {};
  EXPECT_TRUE(d.Channel().ReadWriteConfigSpace(offset, length, bytes, 1)) << "config " << offset;
  uint32_t v = 0;
  for (uint32_t i = 0; i < length; ++i) v |= uint32_t{bytes[i]} << (8 * i);
  return v;
}

// The mirror of Config: the low byte goes to the lowest offset and value bits above `length` bytes
// are dropped. A 4-byte write of 0xE0010000 sends 00, 00, 01, E0.
void WriteConfig(XhciDriver& d, uint32_t offset, uint32_t length, uint32_t value) {
  uint8_t bytes[4] = {};
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  EXPECT_TRUE(d.Channel().ReadWriteConfigSpace(offset, length, bytes, 0)) << "config " << offset;
}

// PCI capabilities by offset, as a walk from the Capabilities Pointer finds them.
std::vector<std::pair<uint32_t, uint32_t>> PciCapabilities(XhciDriver& d) {
  std::vector<std::pair<uint32_t, uint32_t>> found;
  // Byte 0 of an entry is its ID and byte 1 the absolute offset of the next, with 0 ending the
  // list. The limit of 48 is the number of dwords between the 64-byte header and the end of the
  // 256-byte space, so a list that loops still ends.
  for (uint32_t at = Config(d, 0x34, 1); at != 0 && found.size() < 48; at = Config(d, at + 1, 1))
    found.push_back({at, Config(d, at, 1)});
  return found;
}

// Keeps list order, so at(0) is the first match in the chain. An empty result means the capability
// is absent.
std::vector<uint32_t> PciCapabilitiesWithId(XhciDriver& d, uint32_t id) {
  std::vector<uint32_t> at;
  for (const auto& [offset, capId] : PciCapabilities(d))
    if (capId == id) at.push_back(offset);
  return at;
}

// Joins BAR `bir` with the one after it, so `bir` must name the lower half of a 64-bit pair. The
// shift binds tighter than the `|`: 0xF7E00004 and 0x2 give 0x2F7E00000.
uint64_t BarBase(XhciDriver& d, uint32_t bir) {
  return (Config(d, 0x10 + 4 * bir, 4) & ~0x7u) | uint64_t{Config(d, 0x14 + 4 * bir, 4)} << 32;
}

// Extended capabilities by offset in the capability register space.
std::vector<std::pair<uint32_t, uint32_t>> ExtendedCapabilities(XhciDriver& d) {
  std::vector<std::pair<uint32_t, uint32_t>> found;
  // HCCPARAMS1 bits 31:16 hold the list's start in dwords, hence the factor 4.
  uint32_t at = (d.Read(kCap, 0x10) >> 16) * 4;
  // Ends on a zero pointer; the limit of 32 entries stops a list that loops.
  while (at != 0 && found.size() < 32) {
    const uint32_t first = d.Read(kCap, at);
    found.push_back({at, first & 0xFF});
    const uint32_t next = (first >> 8) & 0xFF;
    // Unlike the PCI list, the next field is relative to the current capability and counted in
    // dwords: a value of 4 moves on by 0x10 bytes.
    at = next ? at + 4 * next : 0;
  }
  return found;
}

// ID 2 is Supported Protocol. List order is kept, and callers take at(0) as the USB 2 capability,
// an order that RevisionsAndSpeedIdsFollowTheProfile pins.
std::vector<uint32_t> ProtocolCapabilities(XhciDriver& d) {
  std::vector<uint32_t> at;
  for (const auto& [offset, id] : ExtendedCapabilities(d))
    if (id == 2) at.push_back(offset);
  return at;
}

// Takes the first list entry without looking at its ID. RevisionsAndSpeedIdsFollowTheProfile
// checks that USB Legacy Support comes first. On an empty list at(0) throws.
uint32_t LegacyOffset(XhciDriver& d) { return ExtendedCapabilities(d).at(0).first; }

// ---------------------------------------------------------------- rows: one rule each

struct CapabilityRow {
  // Doubles as the generated test's name, so it must be unique and usable as an identifier.
  const char* name;
  std::function<void(XhciProfile&)> fault;  // the profile fault that must break this row (none: no knob)
  // May write registers and configuration space, because the test gives each call a newly built
  // driver.
  std::function<bool(XhciDriver&)> holds;
};

// The three bytes from 0x09 are programming interface, subclass and base class. The fault's 0x20
// in the lowest byte is the EHCI interface.
bool ClassCodeIsXhci(XhciDriver& d) { return Config(d, 0x09, 3) == 0x0C0330; }

// Bits 11:4 must be zero for a 4 KiB boundary; bits 3:0 are BAR type flags and are left out. The
// fault adds 0x100, still a multiple of 32, so RuntimeSpaceAligned is not disturbed.
bool RegisterSpaceOnAPage(XhciDriver& d) { return (Config(d, 0x10, 4) & 0xFF0) == 0; }

bool SerialBusReleaseKnown(XhciDriver& d) {
  const uint32_t sbrn = Config(d, 0x60, 1);
  return sbrn >= 0x30 && sbrn <= 0x32;
}

// Multiple Message Capable is a power of two, and encodings above 5 (32 messages) are reserved.
// The fault's 4 claims 16 messages against 8 interrupters. Without an MSI capability the row
// holds, since presence is another row's rule.
bool MsiVectorsWithinMaxIntrs(XhciDriver& d) {
  const uint32_t maxIntrs = (d.Read(kCap, 0x04) >> 8) & 0x7FF;
  for (uint32_t at : PciCapabilitiesWithId(d, 0x05)) {
    const uint32_t mmc = (Config(d, at + 2, 2) >> 1) & 7;
    if (mmc > 5 || (1u << mmc) > maxIntrs) return false;
  }
  return true;
}

bool PowerManagementPresent(XhciDriver& d) { return !PciCapabilitiesWithId(d, 0x01).empty(); }

// Either MSI (05h) or MSI-X (11h) is enough, so a variant may drop one of them.
bool MessageSignallingPresent(XhciDriver& d) {
  return !PciCapabilitiesWithId(d, 0x05).empty() || !PciCapabilitiesWithId(d, 0x11).empty();
}

// None at all also passes; a missing capability is left to MessageSignallingPresent.
bool AtMostOneMsix(XhciDriver& d) { return PciCapabilitiesWithId(d, 0x11).size() <= 1; }

bool MsixTableAndPbaApart(XhciDriver& d) {
  for (uint32_t at : PciCapabilitiesWithId(d, 0x11)) {
    // The Table Size field holds the count minus one.
    const uint32_t entries = (Config(d, at + 2, 2) & 0x7FF) + 1;
    const uint32_t table = Config(d, at + 4, 4);
    const uint32_t pba = Config(d, at + 8, 4);
    // The low three bits of both dwords select the BAR and the rest is the offset. Comparing full
    // addresses also covers a table and PBA that sit in different BARs.
    const uint64_t tableStart = BarBase(d, table & 7) + (table & ~7u);
    const uint64_t pbaStart = BarBase(d, pba & 7) + (pba & ~7u);
    // A table entry takes 16 bytes; the PBA has one bit per entry, rounded up to 64-bit words.
    // Eight entries need 128 bytes of table and 8 bytes of PBA.
    const uint64_t tableEnd = tableStart + 16ull * entries;
    const uint64_t pbaEnd = pbaStart + 8ull * ((entries + 63) / 64);
    // The ends are exclusive, so two areas that just touch count as apart.
    if (!(tableEnd <= pbaStart || pbaEnd <= tableStart)) return false;
  }
  return true;
}

// Exactly one capability is required, and the low four bits of its second word, the capability
// version, must be 2.
bool ExpressCapabilityPresent(XhciDriver& d) {
  const auto at = PciCapabilitiesWithId(d, 0x10);
  return at.size() == 1 && (Config(d, at[0] + 2, 2) & 0xF) == 2;
}

// The operational registers start at this length, so it must be dword aligned and must clear
// HCCPARAMS2, the dword at 0x1C. The fault's 0x21 is long enough and breaks only the alignment.
bool CapLengthAligned(XhciDriver& d) {
  const uint32_t capLength = d.Read(kCap, 0) & 0xFF;
  return (capLength & 3) == 0 && capLength >= 0x20;
}

// MaxIntrs is an 11-bit field that could show up to 0x7FF, while the limit is 1024. The fault's
// 0x401 therefore fits the field and is just out of range.
bool MaxIntrsInRange(XhciDriver& d) {
  const uint32_t maxIntrs = (d.Read(kCap, 0x04) >> 8) & 0x7FF;
  return maxIntrs >= 1 && maxIntrs <= 0x400;
}

// The mask covers bits 20:8, between ERST Max below and the scratchpad fields above. The fault
// sets the lowest of them, bit 8.
bool HcsParams2ReservedZero(XhciDriver& d) { return (d.Read(kCap, 0x08) & 0x001FFF00u) == 0; }

// Bits 31:10 must read zero; the fault's 0x400 sets bit 10, the first one above the defined flags.
bool HccParams2ReservedZero(XhciDriver& d) { return (d.Read(kCap, 0x1C) & ~0x3FFu) == 0; }

// Checks both the offset and the resulting bus address. The low half of the BAR is enough, because
// only the remainder by 32 matters. The fault's 0x1010 leaves a remainder of 16.
bool RuntimeSpaceAligned(XhciDriver& d) {
  const uint32_t rtsOff = d.Read(kCap, 0x18);
  return (rtsOff & 0x1F) == 0 && ((Config(d, 0x10, 4) & ~0xFu) + rtsOff) % 32 == 0;
}

// Bits 9, 10 and 11 of HCCPARAMS1 are SPC, SEC and CFC; 0x2D in HCCPARAMS2 is bits 0, 2, 3 and 5:
// U3C, FSC, CTC and CIC. One cleared bit fails the row, and the fault clears SPC.
bool MandatoryCapabilitiesSet(XhciDriver& d) {
  const uint32_t hcc1 = d.Read(kCap, 0x10);
  const uint32_t hcc2 = d.Read(kCap, 0x1C);
  return (hcc1 & (1u << 9)) && (hcc1 & (1u << 10)) && (hcc1 & (1u << 11)) && (hcc2 & 0x2Du) == 0x2Du;
}

bool CapabilityIdsAndNextIgnoreWrites(XhciDriver& d) {
  // The whole list is gathered before the first write, so an ID or next pointer that does take the
  // write cannot lead the walk astray.
  for (const auto& [at, id] : ExtendedCapabilities(d)) {
    const uint32_t before = d.Read(kCap, at);
    d.Write(kCap, at, 0xFFFF);
    // Only the ID and next bytes are compared; the upper half of the dword may hold writable bits,
    // such as the ownership semaphores.
    if ((d.Read(kCap, at) & 0xFFFF) != (before & 0xFFFF)) return false;
  }
  return true;
}

// The gaps are reserved IDs: 7 to 9, 11 to 16 and 18 to 191. IDs from 192 up are vendor defined.
// The fault lands in the first gap.
bool CapabilityIdsAllowed(XhciDriver& d) {
  for (const auto& [at, id] : ExtendedCapabilities(d))
    if (!((id >= 1 && id <= 6) || id == 10 || id == 17 || id >= 192)) return false;
  return true;
}

bool DebugCapabilityPresent(XhciDriver& d) {
  for (const auto& [at, id] : ExtendedCapabilities(d))
    if (id == 10) return true;
  return false;
}

bool SupportedProtocolIgnoresWrites(XhciDriver& d) {
  for (uint32_t at : ProtocolCapabilities(d)) {
    uint32_t before[3];
    // The three dwords are read in full before the first write, so `before` cannot already reflect
    // a write to a neighbouring dword.
    for (uint32_t i = 0; i < 3; ++i) before[i] = d.Read(kCap, at + 4 * i);
    for (uint32_t i = 0; i < 3; ++i) d.Write(kCap, at + 4 * i, 0xFFFFFFFF);
    // The Capability ID of dword 0 is another row's.
    for (uint32_t i = 0; i < 3; ++i)
      if ((d.Read(kCap, at + 4 * i) | (i == 0 ? 0xFFu : 0u)) != (before[i] | (i == 0 ? 0xFFu : 0u))) return false;
  }
  return true;
}

// Port ranges: within 1..MaxPorts, disjoint, one of them at port 1.
bool PortRangesDisjoint(XhciDriver& d) {
  // Ports claimed by the capabilities visited so far; a failed insert means two ranges share a
  // port.
  std::set<uint32_t> claimed;
  for (uint32_t at : ProtocolCapabilities(d)) {
    const uint32_t dword2 = d.Read(kCap, at + 8);
    // Bits 7:0 are the first port and bits 15:8 the count. 0x0405 claims ports 5, 6, 7 and 8.
    for (uint32_t port = dword2 & 0xFF; port < (dword2 & 0xFF) + ((dword2 >> 8) & 0xFF); ++port)
      if (!claimed.insert(port).second) return false;
  }
  // With no protocol capability, or with empty ranges only, nothing is claimed and the row fails.
  return !claimed.empty();
}

// Root hub ports are numbered from 1. Kept apart from PortRangesDisjoint so that each of the two
// faults breaks a single row.
bool SomeRangeStartsAtPortOne(XhciDriver& d) {
  for (uint32_t at : ProtocolCapabilities(d))
    if ((d.Read(kCap, at + 8) & 0xFF) == 1) return true;
  return false;
}

// The HC OS Owned Semaphore in the first dword of USB Legacy Support.
constexpr uint32_t kOsOwned = 1u << 24;
// Bits 31:29 of the second legacy dword: SMI on BAR, on PCI Command and on OS Ownership Change.
// They are cleared by writing 1.
constexpr uint32_t kSmiFlags = 0xE0000000u;

// Ownership changes and configuration writes set the SMI flags.
bool SmiFlagsSet(XhciDriver& d) {
  const uint32_t legacy = LegacyOffset(d);
  // Clears what driver start-up may have set, so the final check sees only the three triggers that
  // follow. Flags that cannot be cleared stay set and still pass here, which leaves that fault to
  // the next row.
  d.Write(kCap, legacy + 4, kSmiFlags);
  // The XOR makes a real ownership change whichever state the semaphore is in.
  d.Write(kCap, legacy, d.Read(kCap, legacy) ^ kOsOwned);
  // Command register and BAR0 are written back with their own values: the write itself must raise
  // the flag, and the device's settings stay as they were.
  WriteConfig(d, 0x04, 2, Config(d, 0x04, 2));
  WriteConfig(d, 0x10, 4, Config(d, 0x10, 4));
  return (d.Read(kCap, legacy + 4) & kSmiFlags) == kSmiFlags;
}

// A 1 clears each flag; a 0 leaves it.
bool SmiFlagsWriteOneToClear(XhciDriver& d) {
  const uint32_t legacy = LegacyOffset(d);
  WriteConfig(d, 0x04, 2, Config(d, 0x04, 2));
  // The starting value is recorded rather than assumed to be nonzero, so the row also holds when
  // the flags never get set, which is SmiFlagsSet's concern.
  const uint32_t before = d.Read(kCap, legacy + 4) & kSmiFlags;
  d.Write(kCap, legacy + 4, 0);
  const uint32_t kept = d.Read(kCap, legacy + 4) & kSmiFlags;
  d.Write(kCap, legacy + 4, kSmiFlags);
  return kept == before && (d.Read(kCap, legacy + 4) & kSmiFlags) == 0;
}

// SMI on Event Interrupt and on Host System Error show USBSTS; writes do nothing.
bool SmiStatusFollowsUsbsts(XhciDriver& d) {
  const uint32_t legacy = LegacyOffset(d);
  // Tries to set both status bits. They must still read 0, because they mirror USBSTS, which shows
  // neither an event interrupt nor a system error on a newly started controller.
  d.Write(kCap, legacy + 4, (1u << 16) | (1u << 20));
  return (d.Read(kCap, legacy + 4) & ((1u << 16) | (1u << 20))) == 0;
}

// The table is checked as a matrix: a fault must break its own row and leave the others intact. A
// new row must therefore hold under the existing faults, and a new fault value must be picked so
// that no neighbouring rule trips over it. Rows with a null fault are still checked against the
// faults of the others.
const CapabilityRow kRows[] = {
    // PCI configuration space.
    {"ClassCodeIsXhci", [](XhciProfile& p) { p.classCode = 0x0C0320; }, ClassCodeIsXhci},
    {"RegisterSpaceOnAPage", [](XhciProfile& p) { p.bar0Address |= 0x100; }, RegisterSpaceOnAPage},
    {"SerialBusReleaseKnown", [](XhciProfile& p) { p.sbrn = 0x20; }, SerialBusReleaseKnown},
    {"MsiVectorsWithinMaxIntrs", [](XhciProfile& p) { p.msiMmc = 4; }, MsiVectorsWithinMaxIntrs},
    {"PowerManagementPresent", [](XhciProfile& p) { p.faults.noPmCapability = true; }, PowerManagementPresent},
    {"MessageSignallingPresent", nullptr, MessageSignallingPresent},
    {"AtMostOneMsix", [](XhciProfile& p) { p.faults.twoMsixCapabilities = true; }, AtMostOneMsix},
    {"MsixTableAndPbaApart", [](XhciProfile& p) { p.faults.msixTablePbaOverlap = true; }, MsixTableAndPbaApart},
    {"ExpressCapabilityPresent", nullptr, ExpressCapabilityPresent},
    // Capability registers.
    {"CapLengthAligned", [](XhciProfile& p) { p.capLength = 0x21; }, CapLengthAligned},
    {"MaxIntrsInRange", [](XhciProfile& p) { p.maxIntrs = 0x401; }, MaxIntrsInRange},
    {"HcsParams2ReservedZero", [](XhciProfile& p) { p.reservedHcsParams2Bits = 0x100; }, HcsParams2ReservedZero},
    {"HccParams2ReservedZero", [](XhciProfile& p) { p.hccParams2 |= 0x400; }, HccParams2ReservedZero},
    {"RuntimeSpaceAligned", [](XhciProfile& p) { p.rtsOff = 0x1010; }, RuntimeSpaceAligned},
    {"MandatoryCapabilitiesSet", [](XhciProfile& p) { p.spc = false; }, MandatoryCapabilitiesSet},
    // Extended capabilities.
    {"CapabilityIdsAndNextIgnoreWrites", [](XhciProfile& p) { p.faults.capabilityIdWritable = true; },
     CapabilityIdsAndNextIgnoreWrites},
    {"CapabilityIdsAllowed", [](XhciProfile& p) { p.faults.capabilityId7 = true; }, CapabilityIdsAllowed},
    {"DebugCapabilityPresent", nullptr, DebugCapabilityPresent},
    {"SupportedProtocolIgnoresWrites", [](XhciProfile& p) { p.faults.supportedProtocolWritable = true; },
     SupportedProtocolIgnoresWrites},
    {"PortRangesDisjoint", [](XhciProfile& p) { p.faults.overlappingPortRanges = true; }, PortRangesDisjoint},
    {"SomeRangeStartsAtPortOne", [](XhciProfile& p) { p.faults.noPortOffsetOne = true; }, SomeRangeStartsAtPortOne},
    {"SmiFlagsSet", [](XhciProfile& p) { p.faults.smiFlagsNotSet = true; }, SmiFlagsSet},
    {"SmiFlagsWriteOneToClear", [](XhciProfile& p) { p.faults.smiFlagsNotClearable = true; },
     SmiFlagsWriteOneToClear},
    {"SmiStatusFollowsUsbsts", nullptr, SmiStatusFollowsUsbsts},
};

// The parameter is an index into kRows rather than a copy of a row, so the test can recognise its
// own row by address.
class CapabilityRows : public XhciCapabilities, public ::testing::WithParamInterface<size_t> {};

TEST_P(CapabilityRows, HoldsOnTheGoodProfileAndOnlyItsFaultBreaksIt) {
  const CapabilityRow& row = kRows[GetParam()];
  {
    // The inner scope ends this driver before the faulty ones are built.
    XhciDriver good{XhciProfile{}};
    EXPECT_TRUE(row.holds(good)) << row.name << " on the good profile";
  }
  // Rows without a knob are done here; the matrix below needs a fault to apply.
  if (!row.fault) return;
  XhciProfile faulty;
  row.fault(faulty);
  for (const CapabilityRow& other : kRows) {
    // A new driver per row, because several rows write registers and a leftover change could
    // decide the next row's result.
    XhciDriver d{faulty};
    // The expected value is false only for the row that owns the fault and true for the others.
    EXPECT_EQ(other.holds(d), &other != &row) << "fault of " << row.name << ", row " << other.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CapabilityRows, ::testing::Range<size_t>(0, std::size(kRows)),
                         [](const auto& info) { return std::string(kRows[info.param].name); });

// The header: what the profile says, read-only where PCI makes it so; BAR0/BAR1
// one 64-bit memory BAR of 64 KiB that keeps what is written.
TEST_F(XhciCapabilities, PciHeaderFollowsTheProfile) {
  XhciProfile profile;
  // Above 4 GiB, so that BAR1 has something to show: the low half reads 0xF7E00000 plus type bits
  // 4, the high half 2.
  profile.bar0Address = 0x00000002F7E00000ull;
  profile.fladj = 0x21;
  XhciDriver d{profile};
  EXPECT_EQ(Config(d, 0x00, 4), 0x00017A5Cu) << "vendor and device";
  EXPECT_EQ(Config(d, 0x06, 2) & 0x10, 0x10u) << "capability list";
  EXPECT_EQ(Config(d, 0x10, 4), 0xF7E00004u) << "64-bit memory BAR";
  EXPECT_EQ(Config(d, 0x14, 4), 0x2u) << "BAR1: the high half";
  EXPECT_EQ(Config(d, 0x60, 2), 0x2132u) << "SBRN 32h, FLADJ";
  WriteConfig(d, 0x09, 3, 0);
  WriteConfig(d, 0x60, 1, 0x20);
  EXPECT_EQ(Config(d, 0x09, 3), 0x0C0330u) << "class code is read-only";
  EXPECT_EQ(Config(d, 0x60, 1), 0x32u) << "SBRN is read-only";
  WriteConfig(d, 0x61, 1, 0x1F);
  EXPECT_EQ(Config(d, 0x61, 1), 0x1Fu) << "FLADJ takes writes";
  // Standard BAR sizing: after all ones are written, address bits below the size read 0.
  // 0xFFFF0000 in the address part means 0x10000 bytes. The type bits 3:0 keep reading 4.
  WriteConfig(d, 0x10, 4, 0xFFFFFFFF);
  WriteConfig(d, 0x14, 4, 0xFFFFFFFF);
  EXPECT_EQ(Config(d, 0x10, 4), 0xFFFF0004u) << "sizing: 64 KiB";
  EXPECT_EQ(Config(d, 0x14, 4), 0xFFFFFFFFu);
  WriteConfig(d, 0x10, 4, 0xE0010000);
  WriteConfig(d, 0x14, 4, 0x1);
  EXPECT_EQ(BarBase(d, 0), 0x1E0010004ull & ~7ull) << "the written address stays";
  const uint32_t msi = PciCapabilitiesWithId(d, 0x05).at(0);
  // 0x37 is 011 0111 in binary: bit 0 enable, bits 3:1 MMC 3, bits 6:4 MME 3, so 8 messages are
  // offered and granted.
  EXPECT_EQ(Config(d, msi + 2, 2) & 0x7F, 0x37u) << "MSI enabled by the stack, MME 3, MMC 3";
}

// A fault that sticks to a register until the controller is reset.
TEST_F(XhciCapabilities, WrittenFaultyCapabilityDwordsLastUntilHcrst) {
  XhciProfile profile;
  profile.faults.capabilityIdWritable = true;
  profile.faults.supportedProtocolWritable = true;
  XhciDriver d{profile};
  // Both offsets are looked up before the writes, since the walk depends on the very ID and next
  // bytes that this test overwrites.
  const uint32_t legacy = LegacyOffset(d);
  const uint32_t usb2 = ProtocolCapabilities(d).at(0);
  d.Write(kCap, legacy, 0xFFFF);
  d.Write(kCap, usb2 + 4, 0x12345678);
  EXPECT_EQ(d.Read(kCap, legacy) & 0xFF, 0xFFu);
  EXPECT_EQ(d.Read(kCap, usb2 + 4), 0x12345678u);
  ASSERT_TRUE(d.Reset());
  EXPECT_EQ(d.Read(kCap, legacy) & 0xFF, 1u);
  // The name string "USB " in little-endian ASCII: 55, 53, 42, 20.
  EXPECT_EQ(d.Read(kCap, usb2 + 4), 0x20425355u);
}

// ---------------------------------------------------------------- Supported Protocol capabilities

struct ProtocolCase {
  const char* name;
  uint8_t usb3MinorRevision;       // 0xFF: from the ports' top speed
  UsbSpeed usb3PortSpeed;
  uint32_t usb3Revision;           // dword 0 bits 31:16
  // Expected in this order. An empty list means PSIC 0, where the default speed IDs apply.
  std::vector<uint32_t> usb3Psis;  // PSI dwords
};

// The trailing underscore keeps the fixture's name apart from the function ProtocolCapabilities.
class ProtocolCapabilities_ : public XhciCapabilities, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolCapabilities_, RevisionsAndSpeedIdsFollowTheProfile) {
  const ProtocolCase& c = GetParam();
  XhciProfile profile;
  profile.usb3MinorRevision = c.usb3MinorRevision;
  BenchSpec spec;
  spec.controllers.push_back(ControllerWith(profile));
  // Port speeds are set in the spec before the driver is built from it, because they can decide
  // the revision when the profile names none.
  for (PortConfig& port : spec.controllers[0].config.ports)
    if (port.protocol == PortProtocol::Usb3) port.maxSpeed = c.usb3PortSpeed;
  XhciDriver d{spec};
  const auto caps = ExtendedCapabilities(d);
  ASSERT_EQ(caps.size(), 4u);
  EXPECT_EQ(caps[0].second, 1u) << "USB Legacy Support first";
  EXPECT_EQ(caps[3].second, 10u) << "the Debug Capability last";
  EXPECT_EQ(d.Read(kCap, caps[3].first) >> 8 & 0xFF, 0u) << "the list ends there";

  const uint32_t usb2 = caps[1].first;
  // The next field is masked in from the register itself, so only the ID and the revision are
  // pinned here.
  EXPECT_EQ(d.Read(kCap, usb2), 0x02000002u | (d.Read(kCap, usb2) & 0xFF00)) << "USB 2.0";
  EXPECT_EQ(d.Read(kCap, usb2 + 4), 0x20425355u);
  // 0x19 in bits 23:16 sets bits 16, 19 and 20; 0x0401 means four ports from port 1.
  EXPECT_EQ(d.Read(kCap, usb2 + 8), 0x00190401u) << "ports 1-4, L1C, HLC and BLC, HSO 0, PSIC 0";

  const uint32_t usb3 = caps[2].first;
  EXPECT_EQ(caps[2].second, 2u);
  EXPECT_EQ(d.Read(kCap, usb3) >> 16, c.usb3Revision);
  // PSIC sits in bits 31:28, so a case with two PSI dwords reads 0x20000405.
  EXPECT_EQ(d.Read(kCap, usb3 + 8), 0x0405u | (static_cast<uint32_t>(c.usb3Psis.size()) << 28))
      << "ports 5-8, no protocol-defined bits";
  EXPECT_EQ(d.Read(kCap, usb3 + 12) & 0x1F, 0u) << "slot type 0";
  for (size_t i = 0; i < c.usb3Psis.size(); ++i)
    EXPECT_EQ(d.Read(kCap, usb3 + 0x10 + 4 * static_cast<uint32_t>(i)), c.usb3Psis[i]) << "PSI " << i;
  // The capability is 0x10 bytes plus one dword per PSI. With two PSIs it is 0x18 bytes long, so
  // the next field holds 6.
  EXPECT_EQ((d.Read(kCap, usb3) >> 8 & 0xFF) * 4, 0x10u + 4 * c.usb3Psis.size()) << "next skips the PSIs";
}

// PSI dwords: PSIV, PSIE 3 (Gb/s), PLT 0, PFD 1, LP, PSIM.
constexpr uint32_t kGen1x1 = 0x00050134, kGen2x1 = 0x000A4135, kGen1x2 = 0x000A0136, kGen2x2 = 0x00144137;

// A minor revision given by the profile wins over the ports' speed: 0x10 with Super ports still
// yields 0x0310. As an example of the PSI layout, kGen2x1 is 0x000A4135: PSIV 5, exponent 3, full
// duplex, LP 1 and mantissa 10, thus 10 Gb/s.
INSTANTIATE_TEST_SUITE_P(
    Revisions, ProtocolCapabilities_,
    ::testing::Values(ProtocolCase{"Usb30FromThePorts", 0xFF, UsbSpeed::Super, 0x0300, {}},
                      ProtocolCase{"Usb31FromThePorts", 0xFF, UsbSpeed::SuperPlus, 0x0310, {kGen1x1, kGen2x1}},
                      ProtocolCase{"Usb31FromTheProfile", 0x10, UsbSpeed::Super, 0x0310, {kGen1x1, kGen2x1}},
                      ProtocolCase{"Usb32", 0x20, UsbSpeed::Super, 0x0320, {kGen1x1, kGen2x1, kGen1x2, kGen2x2}},
                      ProtocolCase{"Usb32FromThePorts", 0xFF, UsbSpeed::Gen2x2, 0x0320,
                                   {kGen1x1, kGen2x1, kGen1x2, kGen2x2}}),
    [](const auto& info) { return std::string(info.param.name); });

// The USB 2 ports' protocol-defined bits follow the profile: L1C (bit 16),
// HLC (bit 19) and BLC (bit 20).
TEST_F(XhciCapabilities, Usb2LinkPowerBitsFollowTheProfile) {
  for (const auto& [l1c, blc, bits] : {std::tuple{true, true, 0x00110000u}, std::tuple{false, true, 0x00100000u},
                                       std::tuple{true, false, 0x00010000u}, std::tuple{false, false, 0u}}) {
    for (const bool hlc : {false, true}) {
      XhciProfile profile;
      profile.usb2L1c = l1c;
      profile.usb2Blc = blc;
      profile.usb2Hlc = hlc ? 0xFF : 0;
      XhciDriver d{profile};
      // The mask keeps bits 27:16, the protocol-defined ones, and leaves out the port range and
      // PSIC.
      EXPECT_EQ(d.Read(kCap, ProtocolCapabilities(d).at(0) + 8) & 0x0FFF0000u, bits | (hlc ? 1u << 19 : 0u))
          << l1c << blc << hlc;
    }
  }
}

// Present but idle: the registers keep what software may write, and the
// capability never runs.
TEST_F(XhciCapabilities, DebugCapabilityIsPresentButIdle) {
  XhciProfile profile;
  profile.debugErstMax = 3;
  XhciDriver d{profile};
  // Relies on the Debug Capability being last in the list.
  const uint32_t dbc = ExtendedCapabilities(d).back().first;
  EXPECT_EQ(d.Read(kCap, dbc), 0x0003000Au) << "ID 10, DCERST Max 3";
  d.Write(kCap, dbc + 0x08, 0xFFFFFFFF);  // DCERSTSZ
  d.Write(kCap, dbc + 0x10, 0x12345678);  // DCERSTBA
  d.Write(kCap, dbc + 0x20, 0xFFFFFFFF);  // DCCTRL: DCE and LSE take the write, DCR does not
  d.Write(kCap, dbc + 0x24, 0xFFFFFFFF);  // DCST is read-only
  // Only the 16-bit size field keeps the write.
  EXPECT_EQ(d.Read(kCap, dbc + 0x08), 0xFFFFu);
  // The low four bits are dropped, since the table address is 16-byte aligned.
  EXPECT_EQ(d.Read(kCap, dbc + 0x10), 0x12345670u);
  // Bit 31 is DCE and bit 1 is LSE. DCR, bit 0, stays 0 although it was written with 1, which
  // shows that enabling does not start the capability.
  EXPECT_EQ(d.Read(kCap, dbc + 0x20), 0x80000002u);
  EXPECT_EQ(d.Read(kCap, dbc + 0x24), 0u);
  EXPECT_EQ(d.Read(kCap, dbc + 0x28), 0u) << "no debug host connected";
  ASSERT_TRUE(d.Reset());
  EXPECT_EQ(d.Read(kCap, dbc + 0x20), 0u) << "HCRST";
}

// ---------------------------------------------------------------- profile variants

struct VariantCase {
  const char* name;
  // Applied to a default profile before the driver is built, so a check sees only this one
  // deviation.
  std::function<void(XhciProfile&)> vary;
  std::function<void(XhciDriver&)> check;
};

class ProfileVariants : public XhciCapabilities, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(ProfileVariants, CapabilitiesShowTheVariant) {
  XhciProfile profile;
  GetParam().vary(profile);
  XhciDriver d{profile};
  // An ASSERT inside a check returns from the check alone; as nothing follows this call, no later
  // step runs on a failed precondition.
  GetParam().check(d);
}

// Reads the channel's controller info and returns only its third output, which the variants expect
// to be 1 with MSI-X and 0 with line-based delivery.
uint8_t MsiFlag(XhciDriver& d) {
  uint32_t value = 0;
  uint8_t flag1 = 0, msi = 0;
  EXPECT_TRUE(d.Channel().GetControllerInfo(value, flag1, msi));
  return msi;
}

// Each entry changes the default profile and checks what software can see of it. In the version
// cases the low byte 0x20 is the capability length and the upper half the version.
const VariantCase kVariants[] = {
    {"Hciversion0110", [](XhciProfile& p) { p.hciVersion = 0x0110; },
     [](XhciDriver& d) { EXPECT_EQ(d.Read(kCap, 0), 0x01100020u); }},
    {"Hciversion0100", [](XhciProfile& p) { p.hciVersion = 0x0100; },
     [](XhciDriver& d) { EXPECT_EQ(d.Read(kCap, 0), 0x01000020u); }},
    {"Hciversion0096", [](XhciProfile& p) { p.hciVersion = 0x0096; },
     [](XhciDriver& d) {
       EXPECT_EQ(d.Read(kCap, 0), 0x00960020u);
       EXPECT_EQ(d.Read(kCap, 0x10) & 0x100, 0u) << "0.96 without Force Stopped Event";
       // The 7 in this value sets bits 6:4, so an exact read back proves that bits 5:4 were kept.
       d.Write(kRt, Erstba(0), 0x12345670);
       EXPECT_EQ(d.Read(kRt, Erstba(0)), 0x12345670u) << "0.96: ERSTBA bits 5:4 are address bits";
     }},
    {"Hciversion0096WithFse", [](XhciProfile& p) { p.hciVersion = 0x0096; p.fse = true; },
     [](XhciDriver& d) { EXPECT_NE(d.Read(kCap, 0x10) & 0x100, 0u) << "0.96: FSE in HCCPARAMS1 bit 8"; }},
    {"FseIgnoredFrom100", [](XhciProfile& p) { p.fse = true; },
     [](XhciDriver& d) { EXPECT_EQ(d.Read(kCap, 0x10) & 0x100, 0u) << "1.0 and later: bit 8 is not FSE"; }},
    {"ErstMax0", [](XhciProfile& p) { p.erstMax = 0; },
     [](XhciDriver& d) { EXPECT_EQ(d.Read(kCap, 0x08) & 0xF0, 0u); }},
    {"Csz1", [](XhciProfile& p) { p.csz = true; },
     [](XhciDriver& d) { EXPECT_NE(d.Read(kCap, 0x10) & 4, 0u); }},
    {"Ac64Off", [](XhciProfile& p) { p.ac64 = false; },
     [](XhciDriver& d) {
       EXPECT_EQ(d.Read(kCap, 0x10) & 1, 0u);
       // The buffer's end, not just its start, must stay below 4 GiB, as the controller now claims
       // 32-bit addressing.
       EXPECT_LT(d.Allocate(4096).bus + 4096, 0x100000000ull);
     }},
    {"MsixOnly", [](XhciProfile& p) { p.delivery = InterruptDelivery::MsiX; p.msiCapability = false; },
     [](XhciDriver& d) {
       EXPECT_TRUE(PciCapabilitiesWithId(d, 0x05).empty());
       const auto msix = PciCapabilitiesWithId(d, 0x11);
       ASSERT_EQ(msix.size(), 1u);
       EXPECT_NE(Config(d, msix[0] + 2, 2) & 0x8000, 0u) << "enabled by the stack";
       EXPECT_EQ(MsiFlag(d), 1);
     }},
    {"LineBased", [](XhciProfile& p) { p.delivery = InterruptDelivery::Line; },
     [](XhciDriver& d) {
       const auto msi = PciCapabilitiesWithId(d, 0x05);
       ASSERT_EQ(msi.size(), 1u);
       EXPECT_EQ(Config(d, msi[0] + 2, 2) & 1, 0u) << "MSI present, not enabled";
       EXPECT_EQ(Config(d, 0x3D, 1), 1u) << "interrupt pin A";
       EXPECT_EQ(MsiFlag(d), 0);
     }},
    {"MaxIntrs16", [](XhciProfile& p) { p.maxIntrs = 16; p.delivery = InterruptDelivery::MsiX; },
     [](XhciDriver& d) {
       EXPECT_EQ((d.Read(kCap, 0x04) >> 8) & 0x7FF, 16u);
       // Interrupter 15 is the last of 16 and shows the default interval: 0x0FA0 is 4000 units of
       // 250 ns, or 1 ms. Index 16 is the first that must be refused.
       EXPECT_EQ(d.Read(kRt, Imod(15)), 0x0FA0u);
       uint32_t v = 0;
       EXPECT_FALSE(d.Channel().ReadWriteRegister({kRt, Iman(16)}, v, 1)) << "no interrupter 16";
       // Table Size 7 means 8 entries for 16 interrupters, so vectors are shared;
       // InterrupterVectors checks how.
       EXPECT_EQ(Config(d, PciCapabilitiesWithId(d, 0x11).at(0) + 2, 2) & 0x7FF, 7u) << "Table Size 7";
     }},
    {"MaxIntrs401", [](XhciProfile& p) { p.maxIntrs = 0x401; },
     [](XhciDriver& d) {
       // The out-of-range count is still reported, but registers exist only for interrupters 0 to
       // 1023.
       EXPECT_EQ((d.Read(kCap, 0x04) >> 8) & 0x7FF, 0x401u) << "the claim stands";
       EXPECT_EQ(d.Read(kRt, Imod(1023)), 0x0FA0u);
       uint32_t v = 0;
       EXPECT_FALSE(d.Channel().ReadWriteRegister({kRt, Iman(1024)}, v, 1)) << "1024 interrupters at most";
       // DBOFF must lie beyond RTSOFF plus 0x20 bytes of header and 1024 register sets of 32
       // bytes, 0x8020 bytes in total.
       EXPECT_GE(d.Read(kCap, 0x14), d.Read(kCap, 0x18) + 0x20 + 32 * 1024) << "doorbells past the runtime space";
     }},
};

INSTANTIATE_TEST_SUITE_P(Variants, ProfileVariants, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XhciCapabilities, TwoControllersKeepTheirOwnRegisters) {
  XhciDriver d{XhciProfile{}, 2};
  SimController& second = d.Sim().Controller(1);
  d.Write(kOp, kDnCtrl, 0x5);
  // Starts as all ones, so a read that stored nothing could not pass for the expected 0.
  uint32_t other = 0xFFFFFFFF;
  ASSERT_EQ(second.ReadRegister(kOp, kDnCtrl, other), IoStatus::Ok);
  EXPECT_EQ(other, 0u);
  DmaBuffer mine = d.Allocate(64);
  uint64_t handle = 0, address = 0, bus = 0;
  ASSERT_EQ(second.AllocateBuffer(64, 64, handle, address, bus), IoStatus::Ok);
  EXPECT_NE(reinterpret_cast<uint64_t>(mine.handle), handle) << "buffer handles are distinct per controller";
}

// ---------------------------------------------------------------- commands the profile decides

struct CommandCase {
  const char* name;
  // May be null, in which case the default profile is used.
  std::function<void(XhciProfile&)> vary;
  Trb trb;
  // Expected completion code: 1 is Success, 5 is TRB Error.
  uint32_t code;
  uint32_t parameter = 0;  // Command Completion Parameter
};

class ProfileCommands : public XhciCapabilities, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ProfileCommands, CompleteAsTheProfileSays) {
  const CommandCase& c = GetParam();
  XhciProfile profile;
  if (c.vary) c.vary(profile);
  XhciDriver d{profile};
  // The rings must be ready and the controller running before a command is placed. The command is
  // then matched to its completion by the TRB address that Place returns.
  auto ready = d.SetUpAndStart();
  const uint64_t at = d.Place(ready.commands, c.trb);
  d.Ring();
  auto done = d.NextEvent(ready.events);
  ASSERT_TRUE(done);
  // Type 33 is a Command Completion Event.
  EXPECT_EQ(TrbType(*done), 33u);
  EXPECT_EQ(Pointer(*done), at);
  EXPECT_EQ(Code(*done), c.code);
  // The upper 8 bits of this dword are the completion code, already checked, so only the 24
  // parameter bits remain.
  EXPECT_EQ((*done)[2] & 0xFFFFFF, c.parameter);
  EXPECT_EQ((*done)[3] >> 24, 0u) << "slot ID 0";
}

// TRB type 20 goes in bits 15:10 and the latency tolerance value from bit 16 up.
constexpr Trb SetLtv(uint32_t belt) { return {0, 0, 0, (20u << 10) | (belt << 16)}; }
// Type 22, with the port number in bits 31:24 and the packet type in the first dword.
// ForceHeader(5, 4) becomes {4, 0, 0, 0x05005800}.
constexpr Trb ForceHeader(uint32_t port, uint32_t type) { return {type, 0, 0, (22u << 10) | (port << 24)}; }

// Default ports are 1 to 4 for USB 2 and 5 to 8 for USB 3, so Force Header succeeds on 5 and 8 and
// fails on 0, 1 and 9. The 0x100 cleared from hccParams2 is GSC; with the extra fault the command
// succeeds all the same and returns parameter 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, ProfileCommands,
    ::testing::Values(CommandCase{"SetLtvWithoutLtc", nullptr, SetLtv(0x400), 5},
                      CommandCase{"SetLtvWithLtc", [](XhciProfile& p) { p.ltc = true; }, SetLtv(0xFFF), 1},
                      CommandCase{"ForceHeaderOnAUsb3Port", nullptr, ForceHeader(5, 4), 1},
                      CommandCase{"ForceHeaderOnTheLastPort", nullptr, ForceHeader(8, 8), 1},
                      CommandCase{"ForceHeaderOnAUsb2Port", nullptr, ForceHeader(1, 0), 5},
                      CommandCase{"ForceHeaderOnPort0", nullptr, ForceHeader(0, 0), 5},
                      CommandCase{"ForceHeaderBeyondMaxPorts", nullptr, ForceHeader(9, 0), 5},
                      CommandCase{"ForceHeaderUnsupported", [](XhciProfile& p) { p.forceHeader = false; },
                                  ForceHeader(5, 0), 5},
                      CommandCase{"ForceEventUnsupported", nullptr, {0, 0, 0, 18u << 10}, 5},
                      CommandCase{"GetExtendedPropertyWithoutGsc", [](XhciProfile& p) { p.hccParams2 &= ~0x100u; },
                                  {0, 0, 0, 24u << 10}, 5},
                      CommandCase{"GetExtendedPropertyFaultWithoutGsc",
                                  [](XhciProfile& p) {
                                    p.hccParams2 &= ~0x100u;
                                    p.faults.getExtendedPropertyWithoutGsc = true;
                                  },
                                  {0, 0, 0, 24u << 10}, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The capability bit must agree with the SetLtvWithLtc case above: bit 6 tells software that the
// command is supported.
TEST_F(XhciCapabilities, SetLtvFollowsLtcInHccparams1) {
  XhciProfile profile;
  profile.ltc = true;
  XhciDriver d{profile};
  EXPECT_NE(d.Read(kCap, 0x10) & (1u << 6), 0u);
}

// ---------------------------------------------------------------- Force Event and the vectors

// Interrupter n with its own event ring, enabled, no moderation.
XhciDriver::EventRing ArmInterrupter(XhciDriver& d, uint32_t n) {
  // The ring comes first and the enable bit last, so the interrupter is not enabled without a ring
  // to write to. Interval 0 keeps moderation from delaying the signal. The 2 written to IMAN sets
  // Interrupt Enable and, with a 0 in bit 0, leaves Interrupt Pending alone.
  auto ring = d.SetUpEventRing(n, {16});
  d.SetRt(Imod(n), 0);
  d.SetRt(Iman(n), 2);
  return ring;
}

// Places a Force Event command for interrupter n whose event TRB says `marker`.
uint64_t ForceEventTo(XhciDriver& d, XhciDriver::CommandRing& commands, DmaBuffer& events, uint32_t n,
                      uint32_t marker) {
  // The event to be forced sits in slot n of `events`, which therefore needs at least n + 1 slots
  // of 16 bytes. Completion code 1 is in bits 31:24.
  d.WriteTrb(events, n, {marker, 0, 1u << 24, 32u << 10});  // a Transfer Event
  const uint64_t at = events.bus + 16ull * n;
  // The command carries the event's address and, from bit 22 of the third dword, the target
  // interrupter. For n = 3 that is events.bus + 48 and 0x00C00000. The returned command address
  // identifies the completion.
  return d.Place(commands, {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), n << 22, 18u << 10});
}

struct VectorCase {
  const char* name;
  InterruptDelivery delivery;
  uint8_t msiMme;
  // How many vectors the interrupters are spread over; the expected vector is the interrupter
  // number modulo this.
  uint32_t vectors;
};

class InterrupterVectors : public XhciCapabilities, public ::testing::WithParamInterface<VectorCase> {};

TEST_P(InterrupterVectors, EachInterrupterSignalsOnItsVector) {
  const VectorCase& c = GetParam();
  XhciProfile profile;
  profile.maxIntrs = 16;
  profile.forceEvent = true;
  profile.delivery = c.delivery;
  profile.msiMmc = 4;  // 16 messages offered
  profile.msiMme = c.msiMme;
  XhciDriver d{profile};
  auto ready = d.SetUpAndStart({16}, 64);
  // One 16-byte slot per interrupter, so a round never rewrites an event TRB used by an earlier
  // one.
  DmaBuffer forced = d.Allocate(16 * 16);
  // Starts at 1, because interrupter 0 receives the command completions.
  for (uint32_t n = 1; n < 16; ++n) {
    auto ring = ArmInterrupter(d, n);
    kx::platform::Event done(kx::platform::ResetMode::Manual);
    CDevIOCTL::Overlapped ov(&done);
    CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM result;
    // The wait is queued before the doorbell, so the request is already there when the interrupt
    // comes.
    ASSERT_TRUE(d.Channel().RequestWaitForInterrupt(result, ov));
    const uint64_t command = ForceEventTo(d, ready.commands, forced, n, 0xC0DE0000 | n);
    d.Ring();
    auto event = d.NextEvent(ring);
    ASSERT_TRUE(event) << "interrupter " << n;
    EXPECT_EQ((*event)[0], 0xC0DE0000 | n);
    EXPECT_EQ(TrbType(*event), 32u);
    ASSERT_TRUE(done.Wait(kPatience)) << "interrupter " << n;
    ASSERT_TRUE(d.Channel().WaitForInterruptResult(ov, 1));
    // With 4 vectors, interrupter 6 signals on vector 2. Line-based delivery has a single signal,
    // reported as 0.
    EXPECT_EQ(result.Value(), c.delivery == InterruptDelivery::Line ? 0u : n % c.vectors) << "interrupter " << n;
    // The Force Event command's own completion arrives on interrupter 0's ring, not on the forced
    // one.
    auto completion = d.NextEvent(ready.events);
    ASSERT_TRUE(completion);
    EXPECT_EQ(Pointer(*completion), command);
    EXPECT_EQ(Code(*completion), 1u);
    d.Acknowledge(ring);
    d.Acknowledge(ready.events);
    // Drain interrupter 0's own interrupt for the completion.
    kx::platform::Event zero(kx::platform::ResetMode::Manual);
    CDevIOCTL::Overlapped ov0(&zero);
    CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM result0;
    // Without this second wait, interrupter 0's signal could satisfy the next round's request, and
    // that round would see the wrong vector.
    ASSERT_TRUE(d.Channel().RequestWaitForInterrupt(result0, ov0));
    ASSERT_TRUE(zero.Wait(kPatience));
    d.Channel().WaitForInterruptResult(ov0, 1);
    if (c.delivery == InterruptDelivery::Line) {
      // Writing 3 clears Interrupt Pending, a write-1-to-clear bit, and keeps the enable bit set.
      // With message signalling the controller clears the pending bit itself; with a line,
      // software has to do it before the next round.
      d.SetRt(Iman(n), 3);
      d.SetRt(Iman(0), 3);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Deliveries, InterrupterVectors,
                         ::testing::Values(VectorCase{"Msi4Vectors", InterruptDelivery::Msi, 2, 4},
                                           VectorCase{"Msi16Vectors", InterruptDelivery::Msi, 4, 16},
                                           VectorCase{"MsixTableSize7", InterruptDelivery::MsiX, 3, 8},
                                           VectorCase{"Line", InterruptDelivery::Line, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XhciCapabilities, ForceEventRefusesAnInterrupterOrFunctionThatDoesNotExist) {
  XhciProfile profile;
  profile.forceEvent = true;
  XhciDriver d{profile};
  auto ready = d.SetUpAndStart();
  DmaBuffer forced = d.Allocate(64);
  // One well-formed event serves both commands, so only the target or the function number can be
  // the reason for refusal.
  d.WriteTrb(forced, 0, {0, 0, 1u << 24, 32u << 10});
  const uint32_t lo = static_cast<uint32_t>(forced.bus), hi = static_cast<uint32_t>(forced.bus >> 32);
  // The default profile has interrupters 0 to 7, which makes 8 the first invalid one.
  d.Place(ready.commands, {lo, hi, 8u << 22, 18u << 10});                // interrupter 8 of 8
  d.Place(ready.commands, {lo, hi, 1u << 22, (18u << 10) | (1u << 16)});  // VF 1
  d.Ring();
  for (int i = 0; i < 2; ++i) {
    auto e = d.NextEvent(ready.events);
    ASSERT_TRUE(e);
    EXPECT_EQ(Code(*e), 5u) << i;
  }
  // The refused commands must not have led the controller into a bad memory access either.
  EXPECT_TRUE(d.Controller().DmaFaults().empty());
}

// A forced event on interrupter 0 takes a slot the completion then lacks:
// the completion waits for room behind the full event, and nothing is overwritten.
TEST_F(XhciCapabilities, ForcedEventsOnInterrupterZeroRespectAFullRing) {
  XhciProfile profile;
  profile.forceEvent = true;
  XhciDriver d{profile};
  // An event ring of just 4 TRBs, so that two forced events and their completions cannot both fit.
  auto ready = d.SetUpAndStart({4}, 16);
  DmaBuffer forced = d.Allocate(64);
  const uint64_t first = ForceEventTo(d, ready.commands, forced, 0, 0xF1);
  const uint64_t second = ForceEventTo(d, ready.commands, forced, 0, 0xF2);
  d.Ring();
  std::vector<Trb> seen;
  for (int i = 0; i < 4; ++i) {
    auto e = d.NextEvent(ready.events);
    ASSERT_TRUE(e) << i;
    seen.push_back(*e);
  }
  // Expected order: forced event, its completion, second forced event, then in the last free slot
  // a Host Controller Event (type 37) in place of the second completion.
  EXPECT_EQ(TrbType(seen[0]), 32u);
  EXPECT_EQ(Pointer(seen[1]), first);
  EXPECT_EQ(TrbType(seen[2]), 32u);
  EXPECT_EQ(TrbType(seen[3]), 37u) << "the ring is full";
  // A short wait confirms that the held completion does not appear until software makes room.
  EXPECT_FALSE(d.NextEvent(ready.events, 20));
  d.Acknowledge(ready.events);
  auto last = d.NextEvent(ready.events);
  ASSERT_TRUE(last);
  EXPECT_EQ(Pointer(*last), second) << "the held completion follows";
  EXPECT_EQ(Code(*last), 1u);
}

// ---------------------------------------------------------------- moderation

TEST_F(XhciCapabilities, ModerationCounterCountsDownFromIntervalAfterEachInterrupt) {
  XhciDriver d{XhciProfile{}};
  auto ready = d.SetUpAndStart();
  // The interval counts in units of 250 ns. The low half of the register is the interval, the high
  // half the running counter.
  d.SetRt(Imod(0), 4000);  // 1 ms
  EXPECT_EQ(d.Read(kRt, Imod(0)), 4000u) << "IMODC 0 until an interrupt";
  // Events and overlapped requests are held by pointer because a request refers to its event by
  // address, and a growing vector would move the objects. `results` gets its full size up front
  // for the same reason.
  std::vector<std::unique_ptr<kx::platform::Event>> done;
  std::vector<std::unique_ptr<CDevIOCTL::Overlapped>> ovs;
  std::vector<CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM> results(2);
  // Both waits are queued before any command, so the second interrupt has a request waiting when
  // moderation lets it through.
  for (int i = 0; i < 2; ++i) {
    done.push_back(std::make_unique<kx::platform::Event>(kx::platform::ResetMode::Manual));
    ovs.push_back(std::make_unique<CDevIOCTL::Overlapped>(done.back().get()));
    ASSERT_TRUE(d.Channel().RequestWaitForInterrupt(results[i], *ovs.back()));
  }
  d.NoOp(ready.commands);
  d.Ring();
  ASSERT_TRUE(d.NextEvent(ready.events));
  ASSERT_TRUE(done[0]->Wait(kPatience));
  const uint64_t signalled = kx::platform::MonotonicUs();
  // Read right after the signal: the counter has been loaded with the interval and may already
  // have counted down a little.
  const uint32_t counter = d.Read(kRt, Imod(0)) >> 16;
  EXPECT_GT(counter, 0u);
  EXPECT_LE(counter, 4000u);
  EXPECT_EQ(d.Read(kRt, Imod(0)) & 0xFFFF, 4000u) << "IMODI unchanged";
  // A second event right away waits for the counter.
  d.Acknowledge(ready.events);
  d.NoOp(ready.commands);
  d.Ring();
  ASSERT_TRUE(d.NextEvent(ready.events));
  ASSERT_TRUE(done[1]->Wait(kPatience));
  // The bound is 900 rather than 1000 µs because `signalled` is taken after the interrupt, when
  // part of the 1 ms may already have passed.
  EXPECT_GE(kx::platform::MonotonicUs() - signalled, 900u) << "no interrupt before IMODC reached 0";
  // The second interrupt reloaded the counter, so the sleep is longer than the 1 ms interval.
  kx::platform::SleepMs(2);
  EXPECT_EQ(d.Read(kRt, Imod(0)) >> 16, 0u) << "counted down to 0";
  d.SetRt(Imod(0), (200u << 16) | 4000);
  EXPECT_EQ(d.Read(kRt, Imod(0)) >> 16, 200u) << "software loads the counter";
}

// ---------------------------------------------------------------- batch order fault

TEST_F(XhciCapabilities, OutOfOrderFaultSwapsCompletionsOfABatch) {
  XhciProfile profile;
  profile.faults.outOfOrderCompletions = true;
  XhciDriver d{profile};
  auto ready = d.SetUpAndStart({16}, 16);
  std::vector<uint64_t> placed;
  // Five commands are placed before the single doorbell, so they are there to be handled as one
  // batch whose completions can be swapped.
  for (int i = 0; i < 5; ++i) placed.push_back(d.NoOp(ready.commands));
  d.Ring();
  std::vector<uint64_t> seen;
  for (int i = 0; i < 5; ++i) {
    auto e = d.NextEvent(ready.events);
    ASSERT_TRUE(e) << i;
    seen.push_back(Pointer(*e));
  }
  EXPECT_NE(seen, placed);
  // The commands were placed at ascending addresses, so sorting what was seen restores the
  // placement order; a lost or doubled completion would still differ.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, placed) << "every command still completes once";
}

// ---------------------------------------------------------------- bench file

TEST_F(XhciCapabilities, BenchFileNamesTheNewFieldsAndKnobs) {
  // Mixes hexadecimal strings with plain numbers, since the parser takes both, and uses a BAR
  // address wider than 32 bits to show that it is not cut off.
  const std::string text = R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ],
      "xhci": { "classCode": "0x0C0320", "bar0Address": "0x1F7E00100", "sbrn": "0x31", "rtsOff": "0x1020",
                "usb3MinorRevision": "0x20", "ltc": 1, "forceEvent": 1, "msiCapability": 0,
                "faults": [ "noPmCapability", "capabilityId7", "outOfOrderCompletions", "smiFlagsNotSet" ] } } ] })";
  const BenchSpec spec = ParseBenchText(text, "profile.json", ".");
  const XhciProfile& p = spec.controllers.at(0).config.xhci;
  EXPECT_EQ(p.classCode, 0x0C0320u);
  EXPECT_EQ(p.bar0Address, 0x1F7E00100ull);
  EXPECT_EQ(p.sbrn, 0x31);
  EXPECT_EQ(p.rtsOff, 0x1020u);
  EXPECT_EQ(p.usb3MinorRevision, 0x20);
  EXPECT_TRUE(p.ltc && p.forceEvent && !p.msiCapability);
  EXPECT_TRUE(p.faults.noPmCapability && p.faults.capabilityId7 && p.faults.outOfOrderCompletions &&
              p.faults.smiFlagsNotSet);
  // A fault that the list does not name stays off.
  EXPECT_FALSE(p.faults.smiFlagsNotClearable);
  // Each value is the first one too large for its field: 24 bits for the class code, 6 for FLADJ
  // and 32 for the runtime offset. They must be rejected rather than truncated.
  for (const char* bad : {R"("classCode": "0x1000000")", R"("fladj": 64)", R"("rtsOff": "0x100000000")"}) {
    const std::string broken =
        std::string(R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ], "xhci": { )") + bad + " } } ] }";
    EXPECT_THROW(ParseBenchText(broken, "profile.json", "."), BenchFileError) << bad;
  }
}

}  // namespace
}  // namespace rigsim::testing
