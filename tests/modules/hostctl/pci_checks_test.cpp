// TD 1.01's checks over a configuration-space byte fixture: the good header
// and list, then each corrupt variant with the assertion or message it must
// give; and the walk of the capability list, which ends at a next pointer of
// 0 and stops a loop.
#include "suite_fixture.h"

#include <hostctl/assertions.h>
#include <hostctl/logging.h>
#include <hostctl/pci_checks.h>

#include <array>
#include <functional>
#include <stdexcept>

namespace hostctltest {
namespace {

using hostctl::CheckPciConfiguration;
using hostctl::PciCheckServices;

// A 256-byte configuration space; reads beyond it are a test failure.
struct ConfigSpace {
  std::array<uint8_t, 256> bytes{};
  std::vector<std::pair<uint32_t, uint32_t>> reads;  // offset and size of each read, in order

  void Put8(uint32_t at, uint8_t v) { bytes.at(at) = v; }
  void Put16(uint32_t at, uint16_t v) {
    Put8(at, static_cast<uint8_t>(v));
    Put8(at + 1, static_cast<uint8_t>(v >> 8));
  }
  void Put32(uint32_t at, uint32_t v) {
    Put16(at, static_cast<uint16_t>(v));
    Put16(at + 2, static_cast<uint16_t>(v >> 16));
  }
  uint32_t Read(uint32_t offset, uint32_t size) {
    if (size < 1 || size > 4 || offset + size > bytes.size()) throw std::out_of_range("configuration space");
    reads.emplace_back(offset, size);
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
    return value;
  }
};

// The good controller: an xHCI class code, BAR0 on a 4 KB boundary (64-bit,
// type bits only below), SBRN 3.2, and Power Management -> MSI -> MSI-X.
ConfigSpace GoodSpace() {
  ConfigSpace s;
  s.Put8(0x09, 0x30);  // programming interface: xHCI
  s.Put8(0x0A, 0x03);  // sub-class: USB
  s.Put8(0x0B, 0x0C);  // base class: serial bus
  s.Put32(0x10, 0xF7E00004);  // BAR0 low: 64-bit memory
  s.Put32(0x14, 0x00000000);  // BAR0 high
  s.Put8(0x34, 0x50);         // capabilities pointer
  s.Put8(0x60, 0x32);         // SBRN
  s.Put8(0x50, 0x01);  // PM
  s.Put8(0x51, 0x70);
  s.Put16(0x52, 0x0003);
  s.Put8(0x70, 0x05);  // MSI
  s.Put8(0x71, 0x90);
  s.Put16(0x72, 0x0086);  // 64-bit, MMC 3 (8 vectors)
  s.Put8(0x90, 0x11);     // MSI-X
  s.Put8(0x91, 0x00);
  s.Put16(0x92, 0x000F);        // 16 entries
  s.Put32(0x94, 0x00000000);    // table at 0 of BAR0
  s.Put32(0x98, 0x00000100);    // pending bits at 100h of BAR0
  return s;
}

struct PciCase {
  const char* name;
  std::function<void(ConfigSpace&)> corrupt;
  uint16_t version = 0x0120;
  uint16_t maxIntrs = 8;
  uint32_t assertion = 0;          // the xHCI assertion that ends the test
  const char* message = nullptr;   // or the fail message that ends it
  const char* lineGoingOn = nullptr;  // a fail line after which the test goes on
};

class PciChecksTest : public SuiteFixture, public testing::WithParamInterface<PciCase> {
 protected:
  bool Logged(const std::string& text, TEST_STATUS level) const {
    for (const auto& line : log->lines)
      if (line.text.find(text) != std::string::npos && (line.status & level) == level) return true;
    return false;
  }
  size_t FailLines() const {
    size_t n = 0;
    for (const auto& line : log->lines) n += (line.status & kLevelFail) != 0;
    return n;
  }
};

TEST_P(PciChecksTest, EachFaultEndsTheTestWithItsAssertion) {
  const PciCase& c = GetParam();
  ConfigSpace space = GoodSpace();
  if (c.corrupt) c.corrupt(space);
  PciCheckServices services;
  services.readConfig = [&](uint32_t offset, uint32_t size) { return space.Read(offset, size); };
  services.hciVersion = [&] { return c.version; };
  services.maxInterrupters = [&] { return c.maxIntrs; };
  TEST_STATUS returned = 0;
  const TEST_STATUS thrown = Thrown([&] { returned = CheckPciConfiguration(services); });
  const bool ends = c.assertion != 0 || c.message != nullptr;
  EXPECT_EQ(thrown, ends ? kLevelFail : 0u) << log->All();
  if (!ends) { EXPECT_EQ(returned, 1u); }
  if (c.assertion != 0) { EXPECT_TRUE(Logged(hostctl::kXhciAssertionTexts[c.assertion], kLevelFail)) << log->All(); }
  if (c.message != nullptr) { EXPECT_TRUE(Logged(std::string(c.message) + "\n", kLevelFail)) << log->All(); }
  if (c.lineGoingOn != nullptr) { EXPECT_TRUE(Logged(c.lineGoingOn, kLevelFail)) << log->All(); }
  const size_t expectedFailLines = (c.assertion != 0) + (c.message != nullptr) + (c.lineGoingOn != nullptr);
  EXPECT_EQ(FailLines(), expectedFailLines) << log->All();
}

const char* const kLoop = "The PCI capability list does not end: the pointer at 91h leads back to the capability at 50h.";

INSTANTIATE_TEST_SUITE_P(
    Cases, PciChecksTest,
    testing::Values(
        PciCase{"Good"},
        PciCase{"BaseClass", [](ConfigSpace& s) { s.Put8(0x0B, 0x0D); }, 0x0120, 8, 427},
        PciCase{"SubClass", [](ConfigSpace& s) { s.Put8(0x0A, 0x04); }, 0x0120, 8, 426},
        PciCase{"ProgrammingInterface", [](ConfigSpace& s) { s.Put8(0x09, 0x31); }, 0x0120, 8, 425},
        PciCase{"BarBit11", [](ConfigSpace& s) { s.Put32(0x10, 0xF7E00804); }, 0x0120, 8, 421},
        PciCase{"BarBit4", [](ConfigSpace& s) { s.Put32(0x10, 0xF7E0001C); }, 0x0120, 8, 421},
        PciCase{"BarBit12AndLowBits", [](ConfigSpace& s) { s.Put32(0x10, 0xF7E0100F); }},
        PciCase{"Version096", nullptr, 0x0096, 8, 0, nullptr, "Invalid xHC version 96h\n"},
        PciCase{"Version110", nullptr, 0x0110},
        PciCase{"Version100", nullptr, 0x0100},
        PciCase{"Sbrn20", [](ConfigSpace& s) { s.Put8(0x60, 0x20); }, 0x0120, 8, 0, nullptr, "Invalid SBRN 20h\n"},
        PciCase{"Sbrn30", [](ConfigSpace& s) { s.Put8(0x60, 0x30); }},
        PciCase{"Sbrn31", [](ConfigSpace& s) { s.Put8(0x60, 0x31); }},
        PciCase{"VersionLineThenAssertion", [](ConfigSpace& s) { s.Put8(0x34, 0); }, 0x0096, 8, 435, nullptr,
                "Invalid xHC version 96h\n"},
        PciCase{"NoList", [](ConfigSpace& s) { s.Put8(0x34, 0); }, 0x0120, 8, 435},
        PciCase{"PmAndMsiOnly", [](ConfigSpace& s) { s.Put8(0x71, 0); }},
        PciCase{"PmAndMsixOnly", [](ConfigSpace& s) { s.Put8(0x51, 0x90); }},
        PciCase{"PmOnly", [](ConfigSpace& s) { s.Put8(0x51, 0); }, 0x0120, 8, 436},
        PciCase{"NoPm", [](ConfigSpace& s) { s.Put8(0x34, 0x70); }, 0x0120, 8, 435},
        PciCase{"PmIdElsewhere", [](ConfigSpace& s) { s.Put8(0x50, 0x10); }, 0x0120, 8, 435},
        PciCase{"TwoMsix",
                [](ConfigSpace& s) {
                  s.Put8(0x91, 0xA0);
                  s.Put8(0xA0, 0x11);
                  s.Put16(0xA2, 0x000F);
                  s.Put32(0xA4, 0x00001000);
                  s.Put32(0xA8, 0x00001100);
                },
                0x0120, 8, 437},
        PciCase{"SecondMsixOverlapsFirst",
                [](ConfigSpace& s) {
                  s.Put8(0x91, 0xA0);
                  s.Put8(0xA0, 0x11);
                  s.Put16(0xA2, 0x000F);
                  s.Put32(0xA4, 0x00001000);
                  s.Put32(0xA8, 0x00001008);
                },
                0x0120, 8, 438},
        PciCase{"Mmc3Of8", nullptr, 0x0120, 8},
        PciCase{"Mmc3Of4", nullptr, 0x0120, 4, 361},
        PciCase{"Mmc5Of32", [](ConfigSpace& s) { s.Put16(0x72, 0x008A); }, 0x0120, 32},
        PciCase{"Mmc6", [](ConfigSpace& s) { s.Put16(0x72, 0x008C); }, 0x0120, 1024, 0,
                "The Multiple Message Capable field indicates a reserved value."},
        PciCase{"Mmc7", [](ConfigSpace& s) { s.Put16(0x72, 0x008E); }, 0x0120, 1024, 0,
                "The Multiple Message Capable field indicates a reserved value."},
        PciCase{"PbaInsideTable", [](ConfigSpace& s) { s.Put32(0x98, 0x000000F8); }, 0x0120, 8, 438},
        PciCase{"PbaAtTableStart", [](ConfigSpace& s) { s.Put32(0x98, 0x00000000); }, 0x0120, 8, 438},
        PciCase{"PbaRightAfterTable", [](ConfigSpace& s) { s.Put32(0x98, 0x00000100); }},
        PciCase{"PbaEndsAtTableStart",
                [](ConfigSpace& s) {
                  s.Put32(0x94, 0x00000008);
                  s.Put32(0x98, 0x00000000);
                }},
        PciCase{"PbaInsideAOneEntryTable",
                [](ConfigSpace& s) {
                  s.Put16(0x92, 0x0000);      // one entry: the table is 0 to 10h
                  s.Put32(0x98, 0x00000008);  // the pending bits at 8h
                },
                0x0120, 8, 438},
        PciCase{"PbaInAnotherBarAtTheSameBase",
                [](ConfigSpace& s) {
                  s.Put32(0x18, 0xF7E00004);  // BAR2 = BAR0's base
                  s.Put32(0x98, 0x00000002);  // BIR 2, offset 0
                },
                0x0120, 8, 438},
        PciCase{"PbaInAnotherBarElsewhere",
                [](ConfigSpace& s) {
                  s.Put32(0x18, 0xF7F00004);
                  s.Put32(0x98, 0x00000002);
                }},
        PciCase{"PbaInTheNextBarAcrossATopByte",
                [](ConfigSpace& s) {
                  s.Put32(0x10, 0xF7FFF004);  // BAR0 ends at F8000000h
                  s.Put32(0x18, 0xF8000004);  // BAR2 starts there
                  s.Put32(0x94, 0x00000FF8);  // the table runs from the end of BAR0 into BAR2
                  s.Put32(0x98, 0x00000002);  // the pending bits at the start of BAR2
                },
                0x0120, 8, 438},
        PciCase{"PbaInABarWithAHighHalf",
                [](ConfigSpace& s) {
                  s.Put32(0x18, 0xF7E00004);
                  s.Put32(0x1C, 0x00000001);  // 4 GB above BAR0
                  s.Put32(0x98, 0x00000002);
                }},
        PciCase{"TableBir6", [](ConfigSpace& s) { s.Put32(0x94, 0x00000006); }, 0x0120, 8, 0,
                "The Table BIR field in the MSI-X Capability indicates a reserved value."},
        PciCase{"PbaBir7", [](ConfigSpace& s) { s.Put32(0x98, 0x00000107); }, 0x0120, 8, 0,
                "The PBA BIR field in the MSI-X Capability indicates a reserved value."},
        PciCase{"Bir5", [](ConfigSpace& s) { s.Put32(0x98, 0x00000105); }},
        PciCase{"PbaInBar3AtTheTable",
                [](ConfigSpace& s) {
                  s.Put32(0x1C, 0xF7E00000);  // BAR3 low: BAR0's base
                  s.Put32(0x98, 0x00000003);  // BIR 3, offset 0
                },
                0x0120, 8, 438},
        PciCase{"Pba64EntriesEndsWhereTheTableStarts",
                [](ConfigSpace& s) {
                  s.Put16(0x92, 0x003F);      // 64 entries: one quadword of pending bits
                  s.Put32(0x94, 0x00000008);  // the table at 8h
                  s.Put32(0x98, 0x00000000);  // the pending bits at 0
                }},
        PciCase{"Pba65EntriesRunsIntoTheTable",
                [](ConfigSpace& s) {
                  s.Put16(0x92, 0x0040);  // 65 entries: two quadwords
                  s.Put32(0x94, 0x00000008);
                  s.Put32(0x98, 0x00000000);
                },
                0x0120, 8, 438},
        // 257 entries (Table Size 100h): the table runs past 1000h, where
        // the pending bits start.
        PciCase{"TableSizeAboveAByteRunsIntoThePba",
                [](ConfigSpace& s) {
                  s.Put16(0x92, 0x0100);
                  s.Put32(0x98, 0x00001000);
                },
                0x0120, 8, 438},
        PciCase{"TableNearTheTopOfTheAddressSpace",
                [](ConfigSpace& s) {
                  s.Put32(0x10, 0xFFFFF004);
                  s.Put32(0x14, 0xFFFFFFFF);
                  s.Put32(0x94, 0x00000FF0);  // the table ends past 2^64
                  s.Put32(0x98, 0x00000FF8);  // the pending bits inside it
                },
                0x0120, 8, 438},
        PciCase{"ListLoops", [](ConfigSpace& s) { s.Put8(0x91, 0x50); }, 0x0120, 8, 0, kLoop},
        // A pointer below 40h or above FCh is followed like any other: the
        // list ends at a next pointer of 0, and its capabilities are judged.
        PciCase{"ListThroughTheHeaderEnds", [](ConfigSpace& s) { s.Put8(0x71, 0x30); }},
        PciCase{"FirstPointerBelow40hHasNoPowerManagement", [](ConfigSpace& s) { s.Put8(0x34, 0x3F); }, 0x0120, 8,
                435},
        PciCase{"LastCapabilityAtFCh",
                [](ConfigSpace& s) {
                  s.Put8(0x91, 0xFC);
                  s.Put8(0xFC, 0x09);  // vendor specific, skipped
                  s.Put8(0xFD, 0x00);
                }},
        PciCase{"PointerAboveFChEnds", [](ConfigSpace& s) { s.Put8(0x91, 0xFD); }},
        PciCase{"FortyNineCapabilitiesEnd",
                [](ConfigSpace& s) {
                  // 40h (PM) -> 41h -> ... -> 70h: each next pointer is the byte after the ID.
                  s.bytes.fill(0);
                  s.Put8(0x09, 0x30);
                  s.Put8(0x0A, 0x03);
                  s.Put8(0x0B, 0x0C);
                  s.Put8(0x60, 0x32);
                  s.Put8(0x34, 0x40);
                  s.Put8(0x40, 0x01);
                  for (uint32_t c = 0x40; c < 0x70; ++c) s.Put8(c + 1, static_cast<uint8_t>(c + 1));
                },
                0x0120, 8, 436, nullptr,
                "Invalid SBRN 60h\n"}),  // the SBRN byte is a next pointer of this list
    [](const testing::TestParamInfo<PciCase>& info) { return std::string(info.param.name); });

// ---- the walker ----

TEST(PciCapabilityWalkTest, VisitsInListOrderAndEndsAtZero) {
  ConfigSpace space = GoodSpace();
  std::vector<std::pair<uint8_t, uint8_t>> seen;
  const hostctl::ConfigReader read = [&](uint32_t o, uint32_t n) { return space.Read(o, n); };
  const hostctl::PciCapabilityWalk walk =
      hostctl::WalkPciCapabilities(read, 0x50, [&](uint8_t at, uint8_t id) { seen.emplace_back(at, id); });
  EXPECT_TRUE(walk.ended);
  EXPECT_EQ(walk.visited, 3u);
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint8_t>>{{0x50, 0x01}, {0x70, 0x05}, {0x90, 0x11}}));
  EXPECT_TRUE(hostctl::WalkPciCapabilities(read, 0, [&](uint8_t, uint8_t) { ADD_FAILURE(); }).ended);
}

TEST(PciCapabilityWalkTest, FortyEightCapabilitiesAreAList) {
  ConfigSpace space;
  for (uint32_t c = 0x40; c < 0x6F; ++c) space.Put8(c + 1, static_cast<uint8_t>(c + 1));
  space.Put8(0x70, 0);  // the 48th (6Fh) ends the list
  uint32_t visited = 0;
  const hostctl::PciCapabilityWalk walk = hostctl::WalkPciCapabilities(
      [&](uint32_t o, uint32_t n) { return space.Read(o, n); }, 0x40, [&](uint8_t, uint8_t) { ++visited; });
  EXPECT_TRUE(walk.ended) << walk.problem;
  EXPECT_EQ(visited, 48u);
}

TEST(PciCapabilityWalkTest, ALoopIsReadOnceAroundAndNoFurther) {
  ConfigSpace space = GoodSpace();
  space.Put8(0x91, 0x50);
  const hostctl::PciCapabilityWalk walk = hostctl::WalkPciCapabilities(
      [&](uint32_t o, uint32_t n) { return space.Read(o, n); }, 0x50, [](uint8_t, uint8_t) {});
  EXPECT_FALSE(walk.ended);
  EXPECT_EQ(walk.visited, 3u);
  EXPECT_EQ(space.reads, (std::vector<std::pair<uint32_t, uint32_t>>{
                             {0x50, 1}, {0x51, 1}, {0x70, 1}, {0x71, 1}, {0x90, 1}, {0x91, 1}}))
      << "each ID and next pointer read as one byte";
}

}  // namespace
}  // namespace hostctltest
