// The register tests' rules without the rig: TD 1.02's checks over a table of
// capability register sets, the reset defaults by row, the USBSTS, ERSTBA,
// MFINDEX, capability ID, protocol and Get Extended Property rules, the SMI
// flags of USB Legacy Support on a small faulty model, the register wait's
// deadline under virtual time, and the catalogue rows these tests log.
#include "suite_fixture.h"

#include <hostctl/assertions.h>
#include <hostctl/logging.h>
#include <hostctl/register_tests.h>

#include <platform/clock.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace hostctltest {
namespace {

using namespace hostctl;

// ---- TD 1.02 over a capability register set

struct CapabilitySet {
  // Indexed by byte offset / 4, so CAPLENGTH and HCIVERSION share regs[0] and HCCPARAMS2, at
  // offset 1Ch, is regs[7]. The defaults must pass every check as they stand, because a failing
  // case changes one word and blames the result on it.
  std::array<uint32_t, 8> regs = {
      0x01200020,   // CAPLENGTH 20h, HCIVERSION 0120h
      0x08000820,   // MaxSlots 32, MaxIntrs 8, MaxPorts 8
      0x20000040,   // ERST Max 4, Max Scratchpad Bufs Lo 4
      0x07FF000A,   // U1 0Ah, U2 07FFh
      0x00500E21,   // AC64, LHRC, SPC, SEC, CFC, xECP 50h
      0x00002000,   // DBOFF
      0x00001000,   // RTSOFF
      0x0000012D};  // U3C, FSC, CTC, CIC, GSC
  // The low four bits are the BAR's type flags, not address. The cases show the difference:
  // F7E0000C changes only a flag and passes, while F7E00010 moves the base by 10h and fails.
  uint32_t bar0 = 0xF7E00004;
};

// One change to a good CapabilitySet and the verdict it must bring. The name becomes the test's
// suffix, so it has to be unique and made of letters and digits.
struct CapabilityCase {
  const char* name;
  uint32_t reg;  // register index (offset / 4); 8: BAR0
  uint32_t value;
  uint32_t assertion;         // 0: passes
  const char* line = nullptr;  // a line it logs
  uint32_t version = 0;        // HCIVERSION in place of 0120h, or 0
};

// WithParamInterface adds the parameter to SuiteFixture without a second testing::Test base. The
// class also serves a TEST_F further down, which has no parameter and must not call GetParam.
class CapabilityRegisterTest : public SuiteFixture, public testing::WithParamInterface<CapabilityCase> {};

// Builds the good set, puts the case's value into it and runs CheckCapabilityRegisters on
// callbacks that read the set. A pass must return 1 and throw nothing; a failure must throw
// kLevelFail with the assertion's text on the last line logged.
TEST_P(CapabilityRegisterTest, JudgesEachRegister) {
  const CapabilityCase& c = GetParam();
  CapabilitySet set;
  // Index 8 is one past the register array and stands for BAR0, which is read through
  // configuration space instead.
  if (c.reg < 8) set.regs[c.reg] = c.value;
  else set.bar0 = c.value;
  // Replaces only the upper half, so CAPLENGTH survives: 0x01200020 with version 0110h becomes
  // 0x01100020. It runs after the register is replaced, so in a case for register 0 it would
  // override the upper half of the case's value.
  if (c.version != 0) set.regs[0] = (set.regs[0] & 0xFFFF) | (c.version << 16);
  CapabilityRegisterServices services;
  // The division returns the whole dword for an offset inside it. at() throws for an offset of 20h
  // or more rather than reading past the eight registers.
  services.readCapability = [&set](uint32_t offset) { return set.regs.at(offset / 4); };
  services.readConfig = [&set](uint32_t offset, uint32_t size) {
    // BAR0 sits at offset 10h of the PCI header. Pinning offset and size here keeps the stub from
    // answering a read of some other configuration register with the BAR's value.
    EXPECT_EQ(offset, 0x10u);
    EXPECT_EQ(size, 4u);
    return set.bar0;
  };
  // Starts at 0 and keeps that value if the check throws, so a 1 afterwards proves that the call
  // returned normally.
  TEST_STATUS returned = 0;
  const TEST_STATUS thrown = Thrown([&] { returned = CheckCapabilityRegisters(services); });
  if (c.assertion == 0) {
    EXPECT_EQ(thrown, 0u) << log->All();
    EXPECT_EQ(returned, 1u);
  } else {
    EXPECT_EQ(thrown, kLevelFail);
    // Looks at the last line only: the assertion has to be what ended the check, with nothing
    // logged after it. The catalogue text is looked up by ID, so the table holds no wording.
    EXPECT_NE(log->lines.back().text.find(kXhciAssertionTexts[c.assertion]), std::string::npos) << log->All();
  }
  // Searched for in the whole log, in passing and failing cases alike, because an informational
  // line may come well before the verdict.
  if (c.line != nullptr) {
    EXPECT_NE(log->All().find(c.line), std::string::npos) << log->All();
  }
}

// Values sit on the edges of their fields. In HCSPARAMS1 the interrupter count is bits 18:8, so
// 0x08040020 holds 400h and passes while 0x08040120 holds 401h and fails. In HCSPARAMS2 bit 26
// demands scratchpads: 0x04000040 has none and fails, while bit 21 (high part), bit 27 or bit 31
// (low part) makes the count nonzero. Reserved bits 20:8 are tried at both ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilityRegisterTest,
    testing::Values(CapabilityCase{"Good", 0, 0x01200020, 0, "AC64 = 1\n"},
                    CapabilityCase{"CapLength21", 0, 0x01200021, 422},
                    CapabilityCase{"CapLength22", 0, 0x01200022, 422},
                    CapabilityCase{"CapLength1C", 0, 0x0120001C, 468},
                    CapabilityCase{"Version100", 0, 0x01000020, 439, "This version of xHC not eligible"},
                    CapabilityCase{"Version096", 0, 0x00960020, 439},
                    CapabilityCase{"Version130", 0, 0x01300020, 440, "This version of xHC not eligible"},
                    CapabilityCase{"Version110", 7, 0x2D, 0, nullptr, 0x0110},
                    CapabilityCase{"NoSlots", 1, 0x08000800, 441},
                    CapabilityCase{"NoInterrupters", 1, 0x08000020, 442},
                    CapabilityCase{"Interrupters400", 1, 0x08040020, 0},
                    CapabilityCase{"Interrupters401", 1, 0x08040120, 442},
                    CapabilityCase{"NoPorts", 1, 0x00000820, 443},
                    CapabilityCase{"SprWithoutScratchpads", 2, 0x04000040, 450},
                    CapabilityCase{"SprWithHighScratchpads", 2, 0x04200040, 0, nullptr, 0x0110},
                    CapabilityCase{"SprWithLowScratchpads", 2, 0x0C000040, 0},
                    CapabilityCase{"SprWithLowScratchpadBit4", 2, 0x84000040, 0},
                    CapabilityCase{"ReservedBit8", 2, 0x20000140, 449},
                    CapabilityCase{"ReservedBit20", 2, 0x20100040, 449},
                    CapabilityCase{"U1Of0B", 3, 0x07FF000B, 451},
                    CapabilityCase{"U2Of800", 3, 0x0800000A, 452},
                    CapabilityCase{"NoCfc", 4, 0x00500621, 279},
                    CapabilityCase{"NoSpc", 4, 0x00500C21, 137},
                    CapabilityCase{"NoSec", 4, 0x00500A21, 312},
                    CapabilityCase{"NoAc64", 4, 0x00500E20, 0, "AC64 = 0\n"},
                    CapabilityCase{"DbOffBit1", 5, 0x00002002, 466},
                    CapabilityCase{"RtsOffBit4", 6, 0x00001010, 467},
                    CapabilityCase{"RtsOffBit0", 6, 0x00001001, 467},
                    CapabilityCase{"RuntimeMisplaced", 8, 0xF7E00010, 423},
                    CapabilityCase{"BarTypeBitsIgnored", 8, 0xF7E0000C, 0},
                    CapabilityCase{"NoU3c", 7, 0x12C, 349},
                    CapabilityCase{"NoFsc", 7, 0x129, 473},
                    CapabilityCase{"NoCtc", 7, 0x125, 386},
                    CapabilityCase{"NoCic", 7, 0x10D, 474},
                    CapabilityCase{"HccParams2Of3FF", 7, 0x3FF, 0, "HCCPARAMS2 = 0x3ff\n"},
                    CapabilityCase{"HccParams2Bit10", 7, 0x52D, 472},
                    CapabilityCase{"Version110Bit8", 7, 0x12D, 0,
                                   "(XHCI: 5.3.9.5) Bits 8-31 of HCCPARAMS2 are reserved", 0x0110},
                    CapabilityCase{"Version110Bit31", 7, 0x8000002D, 0, "Bits 8-31 of HCCPARAMS2", 0x0110}),
    [](const testing::TestParamInfo<CapabilityCase>& info) { return std::string(info.param.name); });

// A 1.1 controller's reserved bits log at fail; a clean one logs nothing at fail.
TEST_F(CapabilityRegisterTest, ReservedBitsLineIsAtFailLevel) {
  CapabilitySet set;
  // Only the version changes. The default HCCPARAMS2 of 0x12D has bit 8 set, which is reserved for
  // a 1.1 controller, so the set now triggers the reserved bits line without a further edit.
  set.regs[0] = 0x01100020;
  CapabilityRegisterServices services{[&set](uint32_t offset) { return set.regs.at(offset / 4); },
                                      [&set](uint32_t, uint32_t) { return set.bar0; }};
  // The line is logged at fail level, yet the check still returns 1. Code that reads the verdict
  // has to look at the log as well as the return value.
  EXPECT_EQ(CheckCapabilityRegisters(services), 1u);
  EXPECT_EQ(log->lines.back().status, kLevelFail);
  // The first run left a fail line behind, which the loop below would otherwise find.
  log->lines.clear();
  // Sets all of bits 7:0 and none of bits 31:8, the largest value with no reserved bit for version
  // 1.1.
  set.regs[7] = 0xFF;
  EXPECT_EQ(CheckCapabilityRegisters(services), 1u);
  for (const auto& line : log->lines) EXPECT_NE(line.status, kLevelFail) << line.text;
}

// ---- TD 1.03: the reset defaults

const RegisterDefault& RowOf(uint32_t hcrstId) {
  // Searches both tables by the ID used after HCRST. The spans are temporary copies, but the
  // reference returned points at the row in the table behind them, so it outlives the loop.
  for (const auto rows : {ControllerDefaults(), InterrupterDefaults()})
    for (const RegisterDefault& row : rows)
      if (row.afterHcrst == hcrstId) return row;
  // A mistyped ID in a case ends its test here instead of judging the value by some other row.
  throw std::out_of_range("no row");
}

// A value read back after a reset, and whether the row accepts it as the default. The value is 64
// bits wide because rows such as 555 and 696 judge bits above 31.
struct DefaultCase {
  uint32_t hcrstId;
  uint64_t value;
  bool holds;
};

class DefaultRowTest : public testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultRowTest, JudgesTheValueReadAfterAReset) {
  const DefaultCase& c = GetParam();
  EXPECT_EQ(DefaultHolds(RowOf(c.hcrstId), c.value), c.holds) << c.hcrstId << " " << std::hex << c.value;
}

// Pairs of values show which bits a row looks at. Row 477 judges bit 0 alone, so 0xFFFFFFFE holds
// and 1 does not. Row 680 compares the low 16 bits with 4000: 0x12340FA0 holds because 0FA0h is
// 4000. Row 690 rejects 7 and accepts 8, so it covers the low three bits, and row 694 is its
// complement. Row 696 ignores bits 3:0 but not bit 32.
INSTANTIATE_TEST_SUITE_P(
    Rows, DefaultRowTest,
    testing::Values(DefaultCase{477, 0, true}, DefaultCase{477, 1, false}, DefaultCase{477, 0xFFFFFFFE, true},
                    DefaultCase{480, 2, false}, DefaultCase{482, 4, false}, DefaultCase{492, 0x80, false},
                    DefaultCase{488, 0x400, false}, DefaultCase{490, 0x800, false}, DefaultCase{490, 0x37E, true},
                    DefaultCase{503, 1, true}, DefaultCase{503, 0x1FFE, false}, DefaultCase{505, 4, false},
                    DefaultCase{510, 8, false}, DefaultCase{515, 0x10, false}, DefaultCase{518, 0x100, false},
                    DefaultCase{522, 0x200, false}, DefaultCase{525, 0x400, false}, DefaultCase{527, 0x800, false},
                    DefaultCase{529, 0x1000, false}, DefaultCase{529, 0x0FFF, true}, DefaultCase{535, 0x10000, true},
                    DefaultCase{535, 0x8000, false}, DefaultCase{542, 8, false}, DefaultCase{542, 0xFFFFFFF7, true},
                    DefaultCase{555, 0x100000000ull, false}, DefaultCase{555, 0, true}, DefaultCase{557, 0x100, true},
                    DefaultCase{557, 1, false}, DefaultCase{672, 0x4000, true}, DefaultCase{672, 0x2000, false},
                    DefaultCase{675, 1, false}, DefaultCase{678, 2, false}, DefaultCase{678, 0xFFFFFFFC, true},
                    DefaultCase{680, 4000, true}, DefaultCase{680, 0x12340FA0, true}, DefaultCase{680, 0, false},
                    DefaultCase{680, 4001, false}, DefaultCase{683, 0x10000, true}, DefaultCase{683, 1, false},
                    DefaultCase{690, 7, false}, DefaultCase{690, 8, true}, DefaultCase{694, 8, false},
                    DefaultCase{694, 7, true}, DefaultCase{696, 0xF, true}, DefaultCase{696, 0x10, false},
                    DefaultCase{696, 0x100000000ull, false}));

// The rows in the order checked, each with its id after HCRST and after LHCRST.
TEST(DefaultTableTest, RowsAndIdsByPass) {
  // The order is the order of checking, not numeric: 492 comes before 488. Rows 480, 492 and 527
  // carry the same ID for both resets; the others have a separate one after LHCRST.
  const std::vector<std::pair<uint32_t, uint32_t>> controller = {
      {477, 478}, {480, 480}, {482, 483}, {492, 492}, {488, 489}, {490, 491}, {503, 504}, {505, 506}, {510, 511},
      {515, 516}, {518, 519}, {522, 523}, {525, 526}, {527, 527}, {529, 530}, {535, 536}, {542, 543}, {555, 556},
      {557, 558}, {672, 673}};
  const std::vector<std::pair<uint32_t, uint32_t>> interrupter = {{675, 676}, {678, 679}, {680, 681}, {683, 684},
                                                                  {690, 691}, {694, 695}, {696, 697}};
  // Reduces a table to its ID pairs, so that one vector comparison covers the number of rows,
  // their order and both IDs.
  const auto ids = [](std::span<const RegisterDefault> rows) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const RegisterDefault& row : rows) out.emplace_back(row.afterHcrst, row.afterLhcrst);
    return out;
  };
  EXPECT_EQ(ids(ControllerDefaults()), controller);
  EXPECT_EQ(ids(InterrupterDefaults()), interrupter);
  // Counts the rows with the pcd flag and then names the one expected. Together the two checks
  // catch a flag that moved to another row as well as one that was added.
  size_t pcdRows = 0;
  for (const RegisterDefault& row : ControllerDefaults()) pcdRows += row.pcd ? 1 : 0;
  EXPECT_EQ(pcdRows, 1u);
  EXPECT_TRUE(RowOf(515).pcd);
}

// ERSTBA after a reset, judged by version. The light flag selects the LHCRST result: the same
// wrong address gives 686 without it and 687 with it. A fault of 0 means the value is accepted.
struct ErstbaCase {
  uint16_t version;
  uint64_t erstba;
  bool light;
  uint32_t fault;
};

class ErstbaDefaultTest : public testing::TestWithParam<ErstbaCase> {};

TEST_P(ErstbaDefaultTest, ByVersion) {
  const ErstbaCase& c = GetParam();
  EXPECT_EQ(ErstbaDefaultFault(c.version, c.erstba, c.light), c.fault) << std::hex << c.version << " " << c.erstba;
}

// The reserved low bits are judged apart from the address. From 0100h up they are bits 5:0, so 3Fh
// gives 688 and 40h gives 686. For 0096h they are bits 3:0, so 0Fh gives the reserved message and
// 10h gives 686. Versions 0095h, 0099h and 00FFh report no fault even for a nonzero value.
INSTANTIATE_TEST_SUITE_P(
    Versions, ErstbaDefaultTest,
    testing::Values(ErstbaCase{0x0120, 0, false, 0}, ErstbaCase{0x0120, 0x40, false, 686},
                    ErstbaCase{0x0100, 0x40, true, 687}, ErstbaCase{0x0100, 0x3F, false, 688},
                    ErstbaCase{0x0110, 1, true, 688}, ErstbaCase{0x0130, 0x100000000ull, false, 686},
                    ErstbaCase{0x0096, 0x10, false, 686}, ErstbaCase{0x0096, 0x10, true, 687},
                    ErstbaCase{0x0096, 0x0F, false, kErstbaReservedMessage},
                    ErstbaCase{0x0096, 1, true, kErstbaReservedMessage}, ErstbaCase{0x0096, 0, false, 0},
                    ErstbaCase{0x0095, 0x1000, false, 0}, ErstbaCase{0x0099, 0x40, false, 0},
                    ErstbaCase{0x00FF, 0x40, false, 0}));

TEST(UsbstsWriteTest, ReadOnlyBitsIgnoreTheWrite) {
  // Bit 0 must still read 1, so 0x0 gives 502. Bits 8, 9, 11 and 12 must read 0, each with its own
  // ID, and the lowest wins: 0x1B01 has all four set and reports 520. Bits 2 to 4 are not judged,
  // which is why 0x1D passes.
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {
      {0x1, 0}, {0x1D, 0}, {0x0, 502}, {0x101, 520}, {0x201, 524}, {0x801, 528}, {0x1001, 531}, {0x1B01, 520}};
  for (const auto& [usbsts, fault] : cases) EXPECT_EQ(UsbstsWriteFault(usbsts), fault) << std::hex << usbsts;
}

// ---- TD 1.04

TEST(MfindexTest, IntervalsAcrossAWrapAndTheirRange) {
  // The counter has 14 bits and wraps at 4000h. From 3F00h it is 100h (256) to the wrap, and 1E40h
  // (7744) more makes 8000.
  EXPECT_EQ(MfindexInterval(0x3F00, 0x1E40), 8000u);
  EXPECT_EQ(MfindexInterval(0x3FFF, 0x1F3F), 8000u);
  EXPECT_EQ(MfindexInterval(100, 8100), 8000u);
  EXPECT_EQ(MfindexInterval(0x7F00, 0x1E40), 8000u) << "bits above 13 ignored";
  // Equal readings count as no time passed, not as a full turn of 16384.
  EXPECT_EQ(MfindexInterval(5, 5), 0u);
  // The range is 8000 plus or minus 160, both ends included: 7840 and 8160 pass, 7839 and 8161 do
  // not.
  for (const auto& [interval, ok] : std::vector<std::pair<uint32_t, bool>>{
           {7839, false}, {7840, true}, {8000, true}, {8160, true}, {8161, false}, {0, false}})
    EXPECT_EQ(MfindexIntervalInRange(interval), ok) << interval;
}

// Runs a test on virtual time with the current thread registered, so a wait of 100 ms is counted
// exactly and does not depend on the machine's load.
class PollTest : public testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("register poll test");
  }
  void TearDown() override {
    // The member itself is destroyed only after TearDown, when virtual time is already off.
    // Emptying it here ends the registration first, in the reverse order of SetUp.
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

 private:
  kx::platform::ThreadRegistration self_;
};

// A change due at 99 ms is seen by a wait of 100 ms; one due at 100 ms is not,
// and the deadline is checked before each read.
TEST_F(PollTest, DeadlineBeforeEachRead) {
  for (const auto& [dueMs, seen] : std::vector<std::pair<uint64_t, bool>>{{0, true}, {99, true}, {100, false}}) {
    const uint64_t start = kx::platform::MonotonicMs();
    uint32_t reads = 0;
    const bool done = PollWithin(100, [&] {
      ++reads;
      // Measured from this pass's own start, since virtual time keeps running from one pass of the
      // loop to the next.
      return kx::platform::MonotonicMs() - start >= dueMs;
    });
    EXPECT_EQ(done, seen) << dueMs;
    // The condition is read once per virtual millisecond, starting at 0. A change due at 99 ms is
    // seen by the 100th read. One due at 100 ms also gets 100 reads, at 0 to 99, because the
    // deadline stops the wait before the 101st.
    EXPECT_EQ(reads, seen ? dueMs + 1 : 100u) << dueMs;
  }
}

// ---- TD 1.05

TEST(CapabilityIdTest, AllowedByVersion) {
  struct Case {
    uint16_t version;
    uint32_t id;
    uint32_t fault;
  };
  // The allowed set and the ID reported both depend on the version. ID 6 is refused with 758 at
  // 0096h but accepted at 0100h, and ID 7 is refused with 759 from 0100h to 0120h. The range from
  // 192 to 255 is accepted. Versions 0097h and 0130h are not judged, so even ID 0 passes at 0130h.
  const Case cases[] = {{0x0096, 1, 0},     {0x0096, 5, 0},     {0x0096, 6, 758},   {0x0096, 0, 758},
                        {0x0096, 9, 758},   {0x0096, 10, 0},    {0x0096, 11, 758},  {0x0096, 16, 758},
                        {0x0096, 17, 0},    {0x0096, 18, 758},  {0x0096, 191, 758}, {0x0096, 192, 0},
                        {0x0096, 255, 0},   {0x0100, 6, 0},     {0x0100, 7, 759},   {0x0110, 7, 759},
                        {0x0120, 0, 759},   {0x0120, 200, 0},   {0x0120, 16, 759},  {0x0120, 17, 0},
                        {0x0120, 191, 759}, {0x0130, 7, 0},     {0x0130, 0, 0},     {0x0097, 6, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(CapabilityIdFault(c.version, c.id), c.fault) << std::hex << c.version << std::dec << " ID " << c.id;
}

TEST(SupportedProtocolTest, RevisionsAndRanges) {
  // The minor revision is the raw byte, so 3.1 is {3, 0x10}. Major 2 takes only minor 0 and major
  // 3 takes 0, 10h and 20h. Another major is refused with 777 whatever its minor.
  const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> revisions = {
      {2, 0, 0}, {2, 1, 776}, {2, 0x10, 776}, {3, 0, 0}, {3, 0x10, 0}, {3, 0x20, 0},
      {3, 0x30, 803}, {3, 1, 803}, {1, 0, 777}, {4, 0, 777}, {0, 0, 777}};
  for (const auto& [major, minor, fault] : revisions)
    EXPECT_EQ(ProtocolRevisionFault(major, minor), fault) << major << "." << minor;
  // Offset, count and MaxPorts 4.
  const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> ranges = {
      {1, 4, 0}, {2, 4, 781}, {0, 1, 779}, {5, 1, 779}, {4, 1, 0},
      {1, 0, 780}, {1, 5, 780}, {4, 2, 781}, {2, 3, 0}, {3, 2, 0}};
  // The offset is judged first (779 for 0 or above 4), then the count (780 for 0 or above 4), then
  // the last port, offset + count - 1. So {1, 5} gives 780 although it also runs past the end, and
  // {2, 4} gives 781 because it would end at port 5.
  for (const auto& [offset, count, fault] : ranges)
    EXPECT_EQ(ProtocolRangeFault(offset, count, 4), fault) << offset << "+" << count;
}

// Ranges 1-2 and 2-4 claim port 2 twice; 1-2 and 3-4 do not.
TEST(SupportedProtocolTest, PortsClaimedOnce) {
  // The caller owns the set and passes it for each capability in turn, so a port claimed by one is
  // remembered when the next is checked.
  std::set<uint32_t> claimed;
  EXPECT_TRUE(ClaimProtocolPorts(claimed, 1, 2));
  EXPECT_TRUE(ClaimProtocolPorts(claimed, 3, 2));
  EXPECT_EQ(claimed, (std::set<uint32_t>{1, 2, 3, 4}));
  EXPECT_FALSE(ClaimProtocolPorts(claimed, 4, 1));
  std::set<uint32_t> overlapping;
  EXPECT_TRUE(ClaimProtocolPorts(overlapping, 1, 2));
  EXPECT_FALSE(ClaimProtocolPorts(overlapping, 2, 3));
  EXPECT_EQ(overlapping, (std::set<uint32_t>{1, 2})) << "stops at port 2";
  EXPECT_TRUE(ClaimProtocolPorts(overlapping, 5, 0)) << "an empty range claims nothing";
}

// USB Legacy Support: USBLEGSUP at 0, USBLEGCTLSTS at 4; flags 29 (OS
// ownership change), 30 (PCI Command) and 31 (BAR), each set by its event
// and cleared by a 1.
struct LegacyModel {
  // The controller's event interrupt state, which bit 16 of USBLEGCTLSTS mirrors on a faultless
  // model. The model never changes it; the test sets it and hands the same value to the check.
  bool eint = true;
  uint32_t support = 0x00010001;  // ID 1, BIOS owned
  uint32_t control = 0;
  // Faults.
  bool eintTakesWrite = false;
  // Bit 20 reads back what was last written instead of 0.
  bool hseTakesWrite = false;
  uint32_t neverSet = 0;     // flags an event does not set
  uint32_t zeroClears = 0;   // flags a 0 clears
  uint32_t oneIgnored = 0;   // flags a 1 does not clear
  // The last values written to bits 16 and 20. They are recorded on each control write but show up
  // in a read only under the matching fault.
  uint32_t written16 = 0, written20 = 0;

  // Called for an event, not for a register write: by Write when OS ownership changes, and by the
  // test's configuration writes for Command and BAR.
  void Raise(uint32_t flag) {
    if (!(neverSet & flag)) control |= flag;
  }
  uint32_t Read(uint32_t offset) const {
    if (offset == 0) return support;
    // Without the fault a write to bit 16 has no effect, because the bit is rebuilt from eint on
    // each read and is not kept in control.
    const uint32_t e = eintTakesWrite ? written16 : (eint ? 1u : 0u);
    return control | (e << 16) | (hseTakesWrite ? written20 << 20 : 0u);
  }
  void Write(uint32_t offset, uint32_t value) {
    if (offset == 0) {
      // The XOR makes the event a change of the OS owned bit in either direction. Writing
      // 0x01010001 over 0x00010001 raises flag 29; writing it again does not.
      if ((support ^ value) & (1u << 24)) Raise(1u << 29);
      // Only the two ownership bits, 16 and 24, take the write. The ID and the next pointer in the
      // low half are read-only.
      support = (support & 0xFFFF) | (value & 0x01010000);
      return;
    }
    written16 = (value >> 16) & 1;
    written20 = (value >> 20) & 1;
    // The three flags survive the assignment so that the loop below can decide on each; the low 16
    // bits simply take the write.
    control = (control & 0xE0000000u) | (value & 0xFFFF);
    for (const uint32_t flag : {1u << 29, 1u << 30, 1u << 31}) {
      // Write 1 to clear: with all three flags set, writing 0x20000000 leaves 0xC0000000. The two
      // fault masks bend one half of the rule each, for a 1 that is ignored and for a 0 that
      // clears.
      if ((value & flag) && !(oneIgnored & flag)) control &= ~flag;
      if (!(value & flag) && (zeroClears & flag)) control &= ~flag;
    }
  }
};

// A fault to switch on in a fresh model and the assertion it must raise. An empty function leaves
// the model faultless.
struct LegacyCase {
  const char* name;
  std::function<void(LegacyModel&)> fault;
  uint32_t assertion;
};

class LegacySupportTest : public SuiteFixture, public testing::WithParamInterface<LegacyCase> {};

// Connects CheckLegacySupport to the model through callbacks and runs it with the event interrupt
// off and on. A bit 16 stuck at one value would agree with the controller in one of the two
// passes, so one pass alone could miss it.
TEST_P(LegacySupportTest, SmiFlags) {
  const LegacyCase& c = GetParam();
  for (const bool eint : {false, true}) {
    LegacyModel model;
    model.eint = eint;
    // The Good case is built from nullptr, and calling an empty std::function throws.
    if (c.fault) c.fault(model);
    uint32_t commandWrites = 0, barWrites = 0;
    LegacySupportServices s;
    // The capability is placed at 100h and the check is told so. The check passes full offsets,
    // while the model counts from the start of the capability.
    s.readCapability = [&](uint32_t offset) { return model.Read(offset - 0x100); };
    s.writeCapability = [&](uint32_t offset, uint32_t value) { model.Write(offset - 0x100, value); };
    s.readConfig = [](uint32_t offset, uint32_t) { return offset == 4 ? 0x0406u : 0xF7E00004u; };
    // The flag is raised by the write itself, although the value is the one just read. The check
    // can thus trigger both events without altering the device's configuration.
    s.writeConfig = [&](uint32_t offset, uint32_t size, uint32_t value) {
      EXPECT_EQ(value, offset == 4 ? 0x0406u : 0xF7E00004u) << "written back as read";
      // Command is a 16-bit register that shares its dword with Status, whose bits clear on a 1. A
      // 4-byte write there would touch Status too.
      EXPECT_EQ(size, offset == 4 ? 2u : 4u);
      ++(offset == 4 ? commandWrites : barWrites);
      model.Raise(offset == 4 ? 1u << 30 : 1u << 31);
    };
    s.eventInterrupt = [&] { return model.eint; };
    // The second pass must not see the first one's lines: Text(0) and lines.back() below are meant
    // for this pass alone.
    log->lines.clear();
    const TEST_STATUS thrown = Thrown([&] { CheckLegacySupport(s, 0x100); });
    if (c.assertion == 0) {
      EXPECT_EQ(thrown, 0u) << log->All();
      // Exactly one write of each kind. A repeated write would raise a flag again after it was
      // cleared.
      EXPECT_EQ(commandWrites, 1u);
      EXPECT_EQ(barWrites, 1u);
      EXPECT_EQ(Text(0), eint ? "SMI On Interrupt Flag = 1\n" : "SMI On Interrupt Flag = 0\n");
    } else {
      EXPECT_EQ(thrown, kLevelFail) << eint;
      EXPECT_NE(log->lines.back().text.find(kXhciAssertionTexts[c.assertion]), std::string::npos) << log->All();
    }
  }
}

// Each fault breaks one rule of one flag. With CommandNotSet, for example, the Command write
// leaves bit 30 at 0 and the check ends with 770, before it reaches the BAR flag.
INSTANTIATE_TEST_SUITE_P(
    Faults, LegacySupportTest,
    testing::Values(LegacyCase{"Good", nullptr, 0},
                    LegacyCase{"EintTakesWrite", [](LegacyModel& m) { m.eintTakesWrite = true; }, 762},
                    LegacyCase{"HseTakesWrite", [](LegacyModel& m) { m.hseTakesWrite = true; }, 764},
                    LegacyCase{"OwnershipNotSet", [](LegacyModel& m) { m.neverSet = 1u << 29; }, 767},
                    LegacyCase{"OwnershipZeroClears", [](LegacyModel& m) { m.zeroClears = 1u << 29; }, 766},
                    LegacyCase{"CommandNotSet", [](LegacyModel& m) { m.neverSet = 1u << 30; }, 770},
                    LegacyCase{"CommandZeroClears", [](LegacyModel& m) { m.zeroClears = 1u << 30; }, 769},
                    LegacyCase{"CommandOneIgnored", [](LegacyModel& m) { m.oneIgnored = 1u << 30; }, 768},
                    LegacyCase{"BarNotSet", [](LegacyModel& m) { m.neverSet = 1u << 31; }, 773},
                    LegacyCase{"BarZeroClears", [](LegacyModel& m) { m.zeroClears = 1u << 31; }, 772},
                    LegacyCase{"BarOneIgnored", [](LegacyModel& m) { m.oneIgnored = 1u << 31; }, 771}),
    [](const testing::TestParamInfo<LegacyCase>& info) { return std::string(info.param.name); });

// ---- TD 1.10

TEST(ExtendedPropertyTest, CompletionCodeByGscAndBitmap) {
  // Completion code 1 is Success and 5 is TRB Error. With the capability Success is right and TRB
  // Error gives 163; without it the two change places. Another code gives 165 either way.
  const std::vector<std::tuple<bool, uint32_t, uint32_t>> codes = {
      {true, 1, 0}, {true, 5, 163}, {false, 5, 0}, {false, 1, 163}, {true, 4, 165}, {false, 4, 165}, {true, 0, 165},
      {false, 6, 165}};
  for (const auto& [gsc, code, fault] : codes) EXPECT_EQ(ExtendedPropertyCodeFault(gsc, code), fault) << gsc << code;
  // Bits 11:1 must be 0. Bit 0 may have either value, and bits from 12 up are not judged, so
  // 0xFFF001 holds while 0x800 does not.
  for (const auto& [bitmap, ok] : std::vector<std::pair<uint32_t, bool>>{
           {0x1, true}, {0x0, true}, {0x3, false}, {0x2, false}, {0x800, false}, {0x1000, true}, {0xFFF001, true}})
    EXPECT_EQ(ExtendedPropertyBitmapHolds(bitmap), ok) << std::hex << bitmap;
}

// ---- the catalogue rows these tests log, by section

// TD 1.06: the context index of an endpoint address, and the speeds of
// the USB 3 phase by argument, exposed root ports and MaxUSB32Speed.
TEST(PortpmscRulesTest, EndpointDciAndUsb3Speeds) {
  // The index is twice the endpoint number plus 1 for IN: 0x81 gives 2 * 1 + 1 = 3 and 0x8F gives
  // 2 * 15 + 1 = 31.
  EXPECT_EQ(EndpointAddressToDci(0x00), 0u);
  EXPECT_EQ(EndpointAddressToDci(0x01), 2u);
  EXPECT_EQ(EndpointAddressToDci(0x81), 3u);
  EXPECT_EQ(EndpointAddressToDci(0x8F), 31u);
  EXPECT_EQ(EndpointAddressToDci(0x7F), 30u) << "bits 6:4 are no part of the number";
  using Speeds = std::vector<uint8_t>;
  // Argument 4 needs the first port flag and yields only itself. Argument 9 needs the second and
  // yields 4, joined by 9 when the maximum is 2 or 3. Another argument, such as 3, yields nothing
  // even with both kinds of port exposed.
  EXPECT_EQ(Usb3PhaseSpeeds(4, true, false, 3), Speeds{4});
  EXPECT_EQ(Usb3PhaseSpeeds(4, false, true, 3), Speeds{});
  EXPECT_EQ(Usb3PhaseSpeeds(9, true, false, 3), Speeds{});
  EXPECT_EQ(Usb3PhaseSpeeds(9, false, true, 3), (Speeds{4, 9})) << "MaxUSB32Speed absent reads Gen2x2";
  EXPECT_EQ(Usb3PhaseSpeeds(9, false, true, 2), (Speeds{4, 9}));
  EXPECT_EQ(Usb3PhaseSpeeds(9, false, true, 1), Speeds{4}) << "Gen1x2: SuperSpeed only";
  EXPECT_EQ(Usb3PhaseSpeeds(9, false, true, 0), Speeds{4});
  EXPECT_EQ(Usb3PhaseSpeeds(3, true, true, 3), Speeds{});
}

// TD 1.06: the reserved bits of a USB 2 PORTPMSC by HCIVERSION.
TEST(PortpmscRulesTest, Usb2ReservedBitsByVersion) {
  struct Row {
    uint16_t version;
    uint32_t mask;
    uint32_t written;
  };
  // For 0096h the reserved bits are 27:16 and all are written. From 0100h to 0120h they are 27:17,
  // and bit 25 is in the mask but left out of the written value, so it is compared yet never set.
  // The remaining versions have an empty mask and leave nothing to test.
  const Row rows[] = {{0x0096, 0x0FFF0000u, 0x0FFF0000u}, {0x0100, 0x0FFE0000u, 0x0DFE0000u},
                      {0x0110, 0x0FFE0000u, 0x0DFE0000u}, {0x0120, 0x0FFE0000u, 0x0DFE0000u},
                      {0x0095, 0, 0},                     {0x0097, 0, 0},
                      {0x00FF, 0, 0}};
  for (const Row& r : rows) {
    const ReservedPortpmscBits bits = Usb2PortpmscReservedBits(r.version);
    EXPECT_EQ(bits.mask, r.mask) << std::hex << r.version;
    EXPECT_EQ(bits.written, r.written) << std::hex << r.version;
  }
}

// TD 1.06: PORTSC and PORTPMSC after an L1 request, each field on its own
// and in the order they are judged.
struct L1EntryRow {
  const char* name;
  uint32_t portsc;
  uint32_t portpmsc;
  L1EntryCheck check;
};

class L1EntryTest : public testing::TestWithParam<L1EntryRow> {};

// JudgeL1Entry returns one result, so the order of its checks matters: power, connect, enable,
// reset, link state, LWS, L1S. Rows with "Before" in the name break two neighbouring fields at
// once and expect the earlier one.
TEST_P(L1EntryTest, FirstWrongFieldIsNamed) {
  EXPECT_EQ(JudgeL1Entry(GetParam().portsc, GetParam().portpmsc), GetParam().check);
}

// In L1: PP, CCS, PED, PLS 2 (bits 8:5 = 0x40), high speed; L1S 1 with slot 1.
constexpr uint32_t kInL1 = 0x00000200u | 0x1u | 0x2u | 0x40u | (3u << 10);
// L1S is in bits 2:0 and the device slot in bits 15:8.
constexpr uint32_t kL1Done = 0x0101u;

// Masking with ~0x1E0 clears the whole link state, giving U0, and adding 0x60 makes it 3.
// PlsTopBit adds 0x100 to the 0x40 already there, which gives state 10 and shows that all four
// bits are compared. In 0xF0FFFFF9 the low three bits are still 1, so it holds whatever the slot
// and the other fields read.
INSTANTIATE_TEST_SUITE_P(
    Fields, L1EntryTest,
    testing::Values(L1EntryRow{"InL1", kInL1, kL1Done, L1EntryCheck::Holds},
                    L1EntryRow{"NoPower", kInL1 & ~0x200u, kL1Done, L1EntryCheck::PortPower},
                    L1EntryRow{"NoConnect", kInL1 & ~0x1u, kL1Done, L1EntryCheck::Connect},
                    L1EntryRow{"PowerBeforeConnect", kInL1 & ~0x201u, kL1Done, L1EntryCheck::PortPower},
                    L1EntryRow{"NotEnabled", kInL1 & ~0x2u, kL1Done, L1EntryCheck::Enable},
                    L1EntryRow{"ConnectBeforeEnable", kInL1 & ~0x3u, kL1Done, L1EntryCheck::Connect},
                    L1EntryRow{"InReset", kInL1 | 0x10u, kL1Done, L1EntryCheck::Reset},
                    L1EntryRow{"EnableBeforeReset", (kInL1 & ~0x2u) | 0x10u, kL1Done, L1EntryCheck::Enable},
                    L1EntryRow{"InU0", kInL1 & ~0x1E0u, kL1Done, L1EntryCheck::LinkState},
                    L1EntryRow{"InU3", (kInL1 & ~0x1E0u) | 0x60u, kL1Done, L1EntryCheck::LinkState},
                    L1EntryRow{"PlsTopBit", kInL1 | 0x100u, kL1Done, L1EntryCheck::LinkState},
                    L1EntryRow{"ResetBeforeLinkState", (kInL1 & ~0x1E0u) | 0x10u, kL1Done, L1EntryCheck::Reset},
                    L1EntryRow{"LwsReadsOne", kInL1 | 0x10000u, kL1Done, L1EntryCheck::Lws},
                    L1EntryRow{"LinkStateBeforeLws", (kInL1 & ~0x1E0u) | 0x10000u, kL1Done, L1EntryCheck::LinkState},
                    L1EntryRow{"L1sZero", kInL1, 0x0100u, L1EntryCheck::L1Status},
                    L1EntryRow{"L1sNyet", kInL1, 0x0102u, L1EntryCheck::L1Status},
                    L1EntryRow{"L1sTimeout", kInL1, 0x0104u, L1EntryCheck::L1Status},
                    L1EntryRow{"L1sSeven", kInL1, 0x0107u, L1EntryCheck::L1Status},
                    L1EntryRow{"LwsBeforeL1s", kInL1 | 0x10000u, 0x0100u, L1EntryCheck::Lws},
                    L1EntryRow{"OtherPmscBitsIgnored", kInL1, 0xF0FFFFF9u, L1EntryCheck::Holds},
                    L1EntryRow{"ChangeBitsIgnored", kInL1 | 0x00FE0000u, kL1Done, L1EntryCheck::Holds}),
    [](const testing::TestParamInfo<L1EntryRow>& info) { return std::string(info.param.name); });

// TD 1.06: PORTPMSC fields an HCRST, an LHCRST and a hot reset must leave
// as they say; one field set at a time, and the first of two named.
TEST(PortpmscRulesTest, HcrstDefaultsByField) {
  // The fields are L1S (2:0), RWE (3), HIRD (7:4), device slot (15:8) and port test control
  // (31:28), tried at one or both ends. The lowest wrong field is reported: 0x80000108 has RWE,
  // slot and test control set and gives 655.
  EXPECT_EQ(HcrstPortpmscFault(0), 0u);
  EXPECT_EQ(HcrstPortpmscFault(0x1), 654u);
  EXPECT_EQ(HcrstPortpmscFault(0x4), 654u);
  EXPECT_EQ(HcrstPortpmscFault(0x8), 655u);
  EXPECT_EQ(HcrstPortpmscFault(0x10), 656u);
  EXPECT_EQ(HcrstPortpmscFault(0x80), 656u);
  EXPECT_EQ(HcrstPortpmscFault(0x100), 657u);
  EXPECT_EQ(HcrstPortpmscFault(0x8000), 657u);
  EXPECT_EQ(HcrstPortpmscFault(0x10000000u), 658u);
  EXPECT_EQ(HcrstPortpmscFault(0x80000000u), 658u);
  EXPECT_EQ(HcrstPortpmscFault(0x0FFF0000u), 0u) << "bits 27:16 are not judged here";
  EXPECT_EQ(HcrstPortpmscFault(0x80000101u), 654u) << "L1S first";
  EXPECT_EQ(HcrstPortpmscFault(0x80000108u), 655u);
  EXPECT_EQ(HcrstPortpmscFault(0x80000100u), 657u);
}

TEST(PortpmscRulesTest, LhcrstChangesByField) {
  // Null means that no judged field changed. The base 0x0511 holds L1S 1, HIRD 1 and slot 5, so
  // flipping a bit can clear a field's bit as well as set one.
  EXPECT_EQ(LhcrstPortpmscChange(0x0000'0511u, 0x0000'0511u), nullptr);
  EXPECT_EQ(LhcrstPortpmscChange(0x0FFF'0000u, 0), nullptr) << "bits 27:16 are not compared";
  const std::pair<uint32_t, const char*> rows[] = {
      {0x1, "L1S shall not be affected by LHCRST"},
      {0x4, "L1S shall not be affected by LHCRST"},
      {0x8, "RWE shall not be affected by LHCRST"},
      {0x10, "HIRD shall not be affected by LHCRST"},
      {0x80, "HIRD shall not be affected by LHCRST"},
      {0x100, "L1 Device Slot shall not be affected by LHCRST"},
      {0x8000, "L1 Device Slot shall not be affected by LHCRST"},
      {0x10000000u, "Port test control shall not be affected by LHCRST"},
      {0x80000000u, "Port test control shall not be affected by LHCRST"},
  };
  for (const auto& [bit, message] : rows) {
    // Ends the test on a null result, so a change that went unnoticed is reported as such and not
    // as a wrong message.
    ASSERT_NE(LhcrstPortpmscChange(0x0000'0511u, 0x0000'0511u ^ bit), nullptr) << std::hex << bit;
    EXPECT_STREQ(LhcrstPortpmscChange(0x0000'0511u, 0x0000'0511u ^ bit), message) << std::hex << bit;
    // The same pair with the arguments swapped. For bit 0x10 the value goes from 0x0511 to 0x0501
    // in the check above and back again here, and both directions must be reported.
    EXPECT_STREQ(LhcrstPortpmscChange(0x0000'0511u ^ bit, 0x0000'0511u), message) << "set or cleared";
  }
  EXPECT_STREQ(LhcrstPortpmscChange(0x0000'0501u, 0x0000'0000u), "L1S shall not be affected by LHCRST") << "L1S first";
}

TEST(PortpmscRulesTest, Usb3FieldsAfterResets) {
  // The USB 3 layout differs from the USB 2 one: U1 Timeout is bits 7:0, U2 Timeout bits 15:8 and
  // FLA bit 16. A hot reset must clear the first and the last.
  EXPECT_EQ(PortResetPortpmscFault(0), 0u);
  EXPECT_EQ(PortResetPortpmscFault(0x0000FF00u), 0u) << "U2 Timeout stays through a hot reset";
  EXPECT_EQ(PortResetPortpmscFault(0x1), 643u);
  EXPECT_EQ(PortResetPortpmscFault(0x80), 643u);
  EXPECT_EQ(PortResetPortpmscFault(0x10000), 647u);
  EXPECT_EQ(PortResetPortpmscFault(0x10001), 643u) << "U1 Timeout first";
  EXPECT_EQ(PortResetPortpmscFault(0xFFFE0000u), 0u) << "bits above FLA are not judged";
  // After an HCRST the U2 Timeout has to be 0 too, so 0x100 is a fault here but not after a hot
  // reset. The same bits also carry other IDs than above: U1 Timeout gives 644, not 643.
  EXPECT_EQ(Usb3HcrstPortpmscFault(0), 0u);
  EXPECT_EQ(Usb3HcrstPortpmscFault(0x1), 644u);
  EXPECT_EQ(Usb3HcrstPortpmscFault(0x80), 644u);
  EXPECT_EQ(Usb3HcrstPortpmscFault(0x100), 645u);
  EXPECT_EQ(Usb3HcrstPortpmscFault(0x8000), 645u);
  EXPECT_EQ(Usb3HcrstPortpmscFault(0x10000), 646u);
  EXPECT_EQ(Usb3HcrstPortpmscFault(0x10101), 644u) << "U1 Timeout first";
  EXPECT_EQ(Usb3HcrstPortpmscFault(0x10100), 645u);
  EXPECT_EQ(Usb3HcrstPortpmscFault(0xFFFE0000u), 0u) << "bits above FLA are not judged";
}

class RegisterCatalogueTest : public SuiteFixture {};

TEST_F(RegisterCatalogueTest, RowsSitAtTheirSections) {
  // The checks refer to catalogue rows by bare number. Pairing each number with its section
  // catches a row inserted or dropped in the catalogue, which would shift the later IDs onto other
  // texts.
  const std::vector<std::pair<uint32_t, const char*>> rows = {
    {137, "4.6.9.32"}, {279, "4.11.2.5.3"}, {312, "4.12.1"}, {349, "4.15.1.3"}, {386, "4.19.1.2.4.1.1"},
    {422, "5.2"}, {423, "5.3"}, {439, "5.3.2.1"}, {440, "5.3.2.2"}, {441, "5.3.3.1"}, {442, "5.3.3.2"},
    {443, "5.3.3.3"}, {449, "5.3.4.5"}, {450, "5.3.4.6"}, {451, "5.3.5.1"}, {452, "5.3.5.2"}, {466, "5.3.7.1"},
    {467, "5.3.8.1"}, {468, "5.3.9.1"}, {472, "5.3.9.5"}, {473, "5.3.9.6"}, {474, "5.3.9.7"}, {477, "5.4.1.1"},
    {478, "5.4.1.2"}, {479, "5.4.1.3"}, {480, "5.4.1.4"}, {482, "5.4.1.6"}, {483, "5.4.1.7"}, {488, "5.4.1.12"},
    {489, "5.4.1.13"}, {490, "5.4.1.14"}, {491, "5.4.1.15"}, {492, "5.4.1.16"}, {493, "5.4.1.17"}, {502, "5.4.2.3"},
    {503, "5.4.2.4"}, {504, "5.4.2.5"}, {505, "5.4.2.6"}, {506, "5.4.2.7"}, {510, "5.4.2.11"}, {511, "5.4.2.12"},
    {515, "5.4.2.16"}, {516, "5.4.2.17"}, {518, "5.4.2.19"}, {519, "5.4.2.20"}, {520, "5.4.2.21"}, {522, "5.4.2.23"},
    {523, "5.4.2.24"}, {524, "5.4.2.25"}, {525, "5.4.2.26"}, {526, "5.4.2.27"}, {527, "5.4.2.28"}, {528, "5.4.2.29"},
    {529, "5.4.2.30"}, {530, "5.4.2.31"}, {531, "5.4.2.32"}, {534, "5.4.3.1"}, {535, "5.4.4.1"}, {536, "5.4.4.2"},
    {542, "5.4.5.5"}, {543, "5.4.5.6"}, {555, "5.4.6.1"}, {556, "5.4.6.2"}, {557, "5.4.7.1"}, {558, "5.4.7.2"},
    {671, "5.5.1.1"}, {672, "5.5.1.2"}, {673, "5.5.1.3"}, {675, "5.5.2.1.1"}, {676, "5.5.2.1.2"}, {678, "5.5.2.1.4"},
    {679, "5.5.2.1.5"}, {680, "5.5.2.2.1"}, {681, "5.5.2.2.2"}, {683, "5.5.2.3.1.2"}, {684, "5.5.2.3.1.3"},
    {686, "5.5.2.3.2.2"}, {687, "5.5.2.3.2.3"}, {688, "5.5.2.3.2.4"}, {690, "5.5.2.3.3.1"}, {691, "5.5.2.3.3.2"},
    {694, "5.5.2.3.3.5"}, {695, "5.5.2.3.3.6"}, {696, "5.5.2.3.3.7"}, {697, "5.5.2.3.3.8"}, {328, "4.14.2.1"},
    {500, "5.4.2.1"}, {501, "5.4.2.2"}, {517, "5.4.2.18"}, {521, "5.4.2.22"}, {561, "5.4.8.1"}, {674, "5.5.1.4"},
    {417, "4.23.5.1.1.1.2"}, {756, "7.1"}, {757, "7.2"}, {758, "7.3"}, {759, "7.4"}, {762, "7.1.2.1"},
    {764, "7.1.2.3"}, {766, "7.1.2.5"}, {767, "7.1.2.6"}, {768, "7.1.2.7"}, {769, "7.1.2.8"}, {770, "7.1.2.9"},
    {771, "7.1.2.10"}, {772, "7.1.2.11"}, {773, "7.1.2.12"}, {775, "7.2.1"}, {776, "7.2.2"}, {777, "7.2.3"},
    {778, "7.2.4"}, {779, "7.2.5"}, {780, "7.2.6"}, {781, "7.2.7"}, {782, "7.2.8"}, {783, "7.2.9"}, {784, "7.2.10"},
    {785, "7.2.11"}, {788, "7.2.14"}, {803, "7.2.29"}, {163, "4.6.17.1"}, {165, "4.6.17.3"}, {170, "4.6.17.3.3"}};
  for (const auto& [id, section] : rows) {
    log->lines.clear();
    suite->LogAssertXHCI(kLevelFail, id);
    // Must come before lines[0] is read, and must end the test when it fails, because indexing an
    // empty log is undefined.
    ASSERT_EQ(log->lines.size(), 1u) << id;
    EXPECT_EQ(log->lines[0].text.rfind(std::string("(XHCI: ") + section + ") ", 0), 0u) << id << " " << Text(0);
  }
}

}  // namespace
}  // namespace hostctltest
