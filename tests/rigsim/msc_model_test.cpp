// The SCSI target and the bulk-only mass-storage model: the commands, sense
// and unit attention of the target, its sparse medium; the thirteen
// host/device cases of the transport, the invalid-CBW state and its
// recovery, the class requests, the knobs of a faulty device; and the bench
// file form of both.
#include <rigsim/bench_file.h>
#include <rigsim/msc_model.h>
#include <rigsim/scsi_target.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <kxtest/dirs.h>

#include <string>
#include <vector>

namespace rigsim {
namespace {

using Kind = DeviceReply::Kind;

// ---- the SCSI target ----

ScsiTargetSpec OneDisk(uint32_t notReady = 0) {
  // The boundary and capacity tests lean on these numbers: 100 blocks make LBA 99 the last one,
  // and READ CAPACITY answers 99 and 512. unitAttentionAtPowerUp is left at its default, which
  // holds up the first media command, so a test that wants that command to run has to turn it off
  // on the returned spec.
  ScsiLunSpec lun;
  lun.blockLength = 512;
  lun.blockCount = 100;
  // A count of commands, not a time: with 2, two media access commands end in NOT READY and the
  // third runs.
  lun.notReadyAfterPowerUp = notReady;
  ScsiTargetSpec spec;
  spec.luns = {lun};
  return spec;
}

const Bytes kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
// The allocation length of 18 is the whole fixed-format sense, the size SenseNow insists on.
const Bytes kRequestSense = {0x03, 0, 0, 0, 18, 0};
const Bytes kInquiry36 = {0x12, 0, 0, 0, 36, 0};
const Bytes kReadCapacity = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// LBA and block count go in big-endian, the LBA in bytes 2 to 5 and the count in bytes 7 and 8.
// Read10(99, 2) gives 28 00 00 00 00 63 00 00 02 00. The callers rely on this being a full 10-byte
// CDB, since a shorter one is refused.
Bytes Read10(uint32_t lba, uint16_t blocks) {
  return {0x28, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
          static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
}
// READ(10) and WRITE(10) share their layout, so swapping the operation code is enough.
Bytes Write10(uint32_t lba, uint16_t blocks) {
  Bytes cdb = Read10(lba, blocks);
  cdb[0] = 0x2A;
  return cdb;
}

// Key, ASC and ASCQ of what REQUEST SENSE returns now.
std::array<uint8_t, 3> SenseNow(ScsiTarget& target, uint8_t lun = 0) {
  // This runs a real REQUEST SENSE, so it changes the target: a pending unit attention is
  // delivered and ended by it. Use target.Sense() or UnitAttentionPending() where a test must look
  // without disturbing the state.
  const ScsiCommand sense = target.Begin(lun, kRequestSense);
  EXPECT_EQ(sense.direction, ScsiDirection::In);
  EXPECT_EQ(sense.dataIn.size(), 18u);
  // Keeps the reads of bytes 12 and 13 inside the data. The returned triple can't match an
  // expected one, because a sense key has four bits and 0xFF is out of its range, so the caller's
  // comparison fails as well.
  if (sense.dataIn.size() < 14) return {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(sense.dataIn[0], 0x70);
  // The key is the low nibble of byte 2; the upper bits are flags and are masked off.
  return {static_cast<uint8_t>(sense.dataIn[2] & 0x0F), sense.dataIn[12], sense.dataIn[13]};
}

// INQUIRY goes first to show that it neither fails nor uses up the unit attention: TEST UNIT READY
// after it still ends in CHECK CONDITION with 6/29/00. That one failure is the whole cost, and the
// next TEST UNIT READY runs.
TEST(ScsiTarget, UnitAttentionAfterPowerUpEndsTheFirstMediaCommandNotInquiry) {
  ScsiTarget target(OneDisk());
  EXPECT_EQ(target.Begin(0, kInquiry36).status, kScsiGood);  // INQUIRY is not held up
  const ScsiCommand first = target.Begin(0, kTestUnitReady);
  EXPECT_EQ(first.status, kScsiCheckCondition);
  EXPECT_EQ(SenseNow(target), (std::array<uint8_t, 3>{6, 0x29, 0x00}));
  EXPECT_EQ(target.Begin(0, kTestUnitReady).status, kScsiGood);
  // A power-up brings it back.
  target.PowerUp();
  EXPECT_TRUE(target.UnitAttentionPending(0));
}

// No command fails before the sense is asked for: REQUEST SENSE itself moves the 18 bytes and
// carries the unit attention as its data. A second one then finds key 0.
TEST(ScsiTarget, RequestSenseReportsAPendingUnitAttentionAndEndsIt) {
  ScsiTarget target(OneDisk());
  EXPECT_EQ(SenseNow(target), (std::array<uint8_t, 3>{6, 0x29, 0x00}));
  EXPECT_FALSE(target.UnitAttentionPending(0));
  EXPECT_EQ(SenseNow(target), (std::array<uint8_t, 3>{0, 0, 0}));  // NO SENSE
}

TEST(ScsiTarget, WithoutUnitAttentionTheFirstCommandRuns) {
  ScsiTargetSpec spec = OneDisk();
  spec.unitAttentionAtPowerUp = false;
  ScsiTarget target(spec);
  EXPECT_EQ(target.Begin(0, kTestUnitReady).status, kScsiGood);
}

// The count of 2 is used up by TEST UNIT READY and READ CAPACITY. The INQUIRY before them and the
// REQUEST SENSE that SenseNow sends between them don't take from it; if either did, READ CAPACITY
// would already pass.
TEST(ScsiTarget, NotReadyAfterPowerUpCountsMediaAccessCommandsOnly) {
  ScsiTargetSpec spec = OneDisk(2);
  spec.unitAttentionAtPowerUp = false;
  ScsiTarget target(spec);
  EXPECT_EQ(target.Begin(0, kInquiry36).status, kScsiGood);
  EXPECT_EQ(target.Begin(0, kTestUnitReady).status, kScsiCheckCondition);
  EXPECT_EQ(SenseNow(target), (std::array<uint8_t, 3>{2, 0x04, 0x01}));
  EXPECT_EQ(target.Begin(0, kReadCapacity).status, kScsiCheckCondition);
  EXPECT_EQ(target.Begin(0, kTestUnitReady).status, kScsiGood);
}

TEST(ScsiTarget, SenseIsKeptUntilTheNextCommand) {
  ScsiTargetSpec spec = OneDisk();
  spec.unitAttentionAtPowerUp = false;
  ScsiTarget target(spec);
  EXPECT_EQ(target.Begin(0, Bytes{0x04, 0, 0, 0, 0, 0}).status, kScsiCheckCondition);  // FORMAT UNIT: not kept
  // Sense() reads the kept sense without sending a command. SenseNow would put a REQUEST SENSE in
  // between, and the test could no longer tell that TEST UNIT READY is what cleared the sense.
  EXPECT_EQ(target.Sense(0)[12], 0x20);
  EXPECT_EQ(target.Begin(0, kTestUnitReady).status, kScsiGood);
  EXPECT_EQ(SenseNow(target), (std::array<uint8_t, 3>{0, 0, 0}));
}

// A command the target must refuse, with the key, ASC and ASCQ it must leave. The lun field picks
// one of the five LUNs that the test body builds, so its numbering and the order of the push_back
// calls there have to stay in step.
struct RefusedCase {
  const char* name;
  Bytes cdb;
  std::array<uint8_t, 3> sense;
  uint8_t lun = 0;  // 1: read-only, 2: no medium, 3: refuses MODE SENSE(10), 4: CD/DVD
};

class ScsiRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ScsiRefused, MovesNoDataAndLeavesItsSense) {
  // LUNs 1 to 4 start as copies of LUN 0, taken while LUN 0 is unchanged, and then differ from it
  // in one field. A refusal seen on one of them but not on LUN 0 can therefore be put down to that
  // field.
  ScsiTargetSpec spec = OneDisk();
  spec.unitAttentionAtPowerUp = false;
  spec.luns.push_back(spec.luns[0]);
  spec.luns[1].readOnly = true;
  spec.luns.push_back(spec.luns[0]);
  spec.luns[2].medium = false;
  spec.luns.push_back(spec.luns[0]);
  spec.luns[3].refuses = {0x5A};
  spec.luns.push_back(spec.luns[0]);
  spec.luns[4].peripheralType = 0x05;
  ScsiTarget target(spec);
  const uint8_t lun = GetParam().lun;
  const ScsiCommand command = target.Begin(lun, GetParam().cdb);
  EXPECT_EQ(command.status, kScsiCheckCondition);
  // No direction and no length, even for a CDB that asks for data. The transport builds on this: a
  // refused read looks to it like a command without a data stage, which makes it case 4 when the
  // host expects data.
  EXPECT_EQ(command.direction, ScsiDirection::None);
  EXPECT_EQ(command.length, 0u);
  // The sense is asked of the LUN that refused the command, not of LUN 0.
  EXPECT_EQ(SenseNow(target, lun), GetParam().sense);
}

// Sense 5/20 is an unknown operation code, 5/24 a bad field in the CDB, 5/21 an LBA out of range,
// 7/27 write protection and 2/3A no medium. Read10(99, 2) starts on the last block and runs one
// past it; Write10(100, 1) starts past it. The reserved-bit case of READ TOC uses the CD/DVD on
// LUN 4, because on a disk the operation code alone is refused with 5/20 and the bit would go
// untested.
INSTANTIATE_TEST_SUITE_P(
    Commands, ScsiRefused,
    ::testing::Values(RefusedCase{"unknownOpcode", {0x04, 0, 0, 0, 0, 0}, {5, 0x20, 0}},
                      RefusedCase{"listedAsRefused", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0}, {5, 0x20, 0}, 3},
                      RefusedCase{"readTocOnADisk", {0x43, 0, 0, 0, 0, 0, 0, 0, 4, 0}, {5, 0x20, 0}},
                      RefusedCase{"writeToTheCdDvd", Write10(0, 1), {7, 0x27, 0}, 4},
                      RefusedCase{"write12ToTheCdDvd", {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, {7, 0x27, 0}, 4},
                      RefusedCase{"modeSensePageNotKept", {0x1A, 0, 0x08, 0, 4, 0}, {5, 0x24, 0}},
                      RefusedCase{"verifyByteCheck", {0x2F, 2, 0, 0, 0, 0, 0, 0, 1, 0}, {5, 0x24, 0}},
                      RefusedCase{"readCapacity16OtherAction", {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
                                  {5, 0x24, 0}},
                      RefusedCase{"readPastTheEnd", Read10(99, 2), {5, 0x21, 0}},
                      RefusedCase{"writePastTheEnd", Write10(100, 1), {5, 0x21, 0}},
                      RefusedCase{"shortCdb", {0x28, 0, 0, 0}, {5, 0x24, 0}},
                      RefusedCase{"inquiryVpd", {0x12, 1, 0x80, 0, 36, 0}, {5, 0x24, 0}},
                      RefusedCase{"inquiryReservedBits", {0x12, 2, 0, 0, 36, 0}, {5, 0x24, 0}},
                      RefusedCase{"testUnitReadyReserved", {0x00, 0, 0, 1, 0, 0}, {5, 0x24, 0}},
                      RefusedCase{"linkBit", {0x00, 0, 0, 0, 0, 1}, {5, 0x24, 0}},
                      RefusedCase{"readCapacityLba", {0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0}, {5, 0x24, 0}},
                      RefusedCase{"readCapacityReserved", {0x25, 0, 0, 0, 0, 0, 0, 1, 0, 0}, {5, 0x24, 0}},
                      RefusedCase{"readCapacityControl", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {5, 0x24, 0}},
                      RefusedCase{"readNaca", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 4}, {5, 0x24, 0}},
                      // A 12-byte command's CONTROL byte is its last.
                      RefusedCase{"read12Naca", {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 4}, {5, 0x24, 0}},
                      RefusedCase{"modeSense10ReservedBit", {0x5A, 0x01, 0x3F, 0, 0, 0, 0, 0, 8, 0}, {5, 0x24, 0}},
                      RefusedCase{"preventAllowReservedBit", {0x1E, 0, 0, 0, 0x04, 0}, {5, 0x24, 0}},
                      RefusedCase{"readTocReservedBit", {0x43, 0x01, 0, 0, 0, 0, 0, 0, 4, 0}, {5, 0x24, 0}, 4},
                      RefusedCase{"readOnlyWrite", Write10(0, 1), {7, 0x27, 0}, 1},
                      RefusedCase{"noMediumRead", Read10(0, 1), {2, 0x3A, 0}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A command of the command set a good target runs: what it moves and its
// first bytes (LUN 0 a disk of 100 blocks of 512, LUN 1 a CD/DVD).
struct RunCase {
  const char* name;
  Bytes cdb;
  ScsiDirection direction;
  // What the command itself moves, taken from the CDB and the data at hand: WRITE(12) of 3 blocks
  // gives 3 * 512 = 1536, and REQUEST SENSE with an allocation of 255 gives the 18 bytes there
  // are.
  uint32_t length;
  // Compared for data-in commands alone, and may be shorter than the data; an empty head leaves
  // the content unchecked.
  Bytes head;  // the data's first bytes
  uint8_t lun = 0;
};

class ScsiRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(ScsiRuns, MovesWhatTheCommandAsks) {
  // LUN 1 is a copy of the disk with the CD/DVD type, so READ TOC can run there while the block
  // size stays 512.
  ScsiTargetSpec spec = OneDisk();
  spec.unitAttentionAtPowerUp = false;
  spec.luns.push_back(spec.luns[0]);
  spec.luns[1].peripheralType = 0x05;
  ScsiTarget target(spec);
  const ScsiCommand command = target.Begin(GetParam().lun, GetParam().cdb);
  EXPECT_EQ(command.status, kScsiGood);
  EXPECT_EQ(command.direction, GetParam().direction);
  EXPECT_EQ(command.length, GetParam().length);
  if (command.direction == ScsiDirection::In) {
    EXPECT_EQ(command.dataIn.size(), command.length);
    // Has to stop the test here: the next line forms an iterator head.size() bytes into the data,
    // which would run past the end of a shorter answer.
    ASSERT_GE(command.dataIn.size(), GetParam().head.size());
    EXPECT_EQ(Bytes(command.dataIn.begin(), command.dataIn.begin() + GetParam().head.size()), GetParam().head);
  }
}

// The length fields inside the answers count what follows them and don't shrink with the
// allocation. The TOC is 20 bytes, so its first two bytes say 18, both in the 4-byte cut and in
// the whole. MODE SENSE(6) says 3 for its 4-byte header, MODE SENSE(10) says 6 for its 8 bytes.
// READ CAPACITY(16) gives last LBA 99 in eight bytes, then 512 as 00 00 02 00. An allocation of 0
// is a good command with direction None, not a data-in stage of no bytes. VERIFY of 8 blocks moves
// nothing as its byte check bit is clear.
INSTANTIATE_TEST_SUITE_P(
    Commands, ScsiRuns,
    ::testing::Values(
        RunCase{"inquiryNoAllocation", {0x12, 0, 0, 0, 0, 0}, ScsiDirection::None, 0, {}},
        RunCase{"inquiryOneByte", {0x12, 0, 0, 0, 1, 0}, ScsiDirection::In, 1, {0x00}},
        RunCase{"requestSenseNoAllocation", {0x03, 0, 0, 0, 0, 0}, ScsiDirection::None, 0, {}},
        RunCase{"requestSenseAbove18", {0x03, 0, 0, 0, 255, 0}, ScsiDirection::In, 18, {0x70}},
        RunCase{"readCapacity16", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0}, ScsiDirection::In, 32,
                {0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 2, 0, 0}},
        RunCase{"readCapacity16Cut", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}, ScsiDirection::In, 8,
                {0, 0, 0, 0, 0, 0, 0, 99}},
        RunCase{"read12", {0xA8, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}, ScsiDirection::In, 1024, {0, 0}},
        RunCase{"write12", {0xAA, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0}, ScsiDirection::Out, 1536, {}},
        RunCase{"verify10", {0x2F, 0, 0, 0, 0, 0, 0, 0, 8, 0}, ScsiDirection::None, 0, {}},
        RunCase{"modeSense6AllPages", {0x1A, 0, 0x3F, 0, 4, 0}, ScsiDirection::In, 4, {3, 0, 0, 0}},
        RunCase{"modeSense10AllPages", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0}, ScsiDirection::In, 8,
                {0, 6, 0, 0, 0, 0, 0, 0}},
        RunCase{"modeSelect6Empty", {0x15, 0x10, 0, 0, 0, 0}, ScsiDirection::None, 0, {}},
        RunCase{"modeSelect10Empty", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}, ScsiDirection::None, 0, {}},
        RunCase{"modeSelect6List", {0x15, 0x10, 0, 0, 12, 0}, ScsiDirection::Out, 12, {}},
        RunCase{"preventAllow", {0x1E, 0, 0, 0, 0, 0}, ScsiDirection::None, 0, {}},
        RunCase{"preventMediumRemoval", {0x1E, 0, 0, 0, 1, 0}, ScsiDirection::None, 0, {}},
        RunCase{"modeSelect10SavePages", {0x55, 0x11, 0, 0, 0, 0, 0, 0, 0, 0}, ScsiDirection::None, 0, {}},
        RunCase{"readTocMsf", {0x43, 0x02, 0, 0, 0, 0, 0, 0, 4, 0}, ScsiDirection::In, 4, {0, 18, 1, 1}, 1},
        RunCase{"startStopUnit", {0x1B, 0, 0, 0, 1, 0}, ScsiDirection::None, 0, {}},
        RunCase{"readTocHeader", {0x43, 0, 0, 0, 0, 0, 0, 0, 4, 0}, ScsiDirection::In, 4, {0, 18, 1, 1}, 1},
        RunCase{"readTocWhole", {0x43, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0}, ScsiDirection::In, 20,
                {0, 18, 1, 1, 0, 0x14, 1, 0}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The list is accepted as data-out like a write, through the same TakeDataOut call. The filler
// 0x77 differs from the zeros of an unwritten medium, so a list stored at LBA 0 by mistake would
// show.
TEST(ScsiTarget, AModeParameterListReachesNoMedium) {
  ScsiTargetSpec spec = OneDisk();
  spec.unitAttentionAtPowerUp = false;
  ScsiTarget target(spec);
  const ScsiCommand select = target.Begin(0, Bytes{0x15, 0x10, 0, 0, 12, 0});
  target.TakeDataOut(select, Bytes(12, 0x77));
  EXPECT_EQ(target.ReadMedium(0, 0, 1), Bytes(512, 0));
}

// The knob makes READ CAPACITY(10) answer the block count, 100, where the last LBA, 99, is due.
// READ CAPACITY(16) on the same LUN still says 99, so a host can find the disagreement.
TEST(ScsiTarget, AFaultyReadCapacity10ReportsTheCountWhere16IsRight) {
  ScsiTargetSpec spec = OneDisk();
  spec.unitAttentionAtPowerUp = false;
  spec.luns[0].readCapacity10ReportsCount = true;
  ScsiTarget target(spec);
  EXPECT_EQ(target.Begin(0, kReadCapacity).dataIn, (Bytes{0, 0, 0, 100, 0, 0, 2, 0}));
  const ScsiCommand sixteen = target.Begin(0, Bytes{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0});
  EXPECT_EQ(sixteen.dataIn, (Bytes{0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 2, 0}));
}

// The capacity answers of faulty LUNs: (16) off by one alone, or with
// another block length than (10).
TEST(ScsiTarget, AFaultyReadCapacity16DisagreesWith10) {
  // The allocation of 12 covers just the 8-byte last LBA and the 4-byte block length, so the
  // expected bytes can be written out whole.
  const Bytes readCapacity16 = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0};
  ScsiTargetSpec spec = OneDisk();
  spec.unitAttentionAtPowerUp = false;
  spec.luns[0].readCapacity16ReportsCount = true;
  ScsiTarget counting(spec);
  EXPECT_EQ(counting.Begin(0, kReadCapacity).dataIn, (Bytes{0, 0, 0, 99, 0, 0, 2, 0}));
  EXPECT_EQ(counting.Begin(0, readCapacity16).dataIn, (Bytes{0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 2, 0}));
  // The first fault is taken back before the second is set, so the last LBA is 99 again and the
  // block length is the sole difference: 4096 is 00 00 10 00, against 00 00 02 00 for the 512 of
  // the (10) form.
  spec.luns[0].readCapacity16ReportsCount = false;
  spec.luns[0].readCapacity16BlockLength = 4096;
  ScsiTarget otherLength(spec);
  EXPECT_EQ(otherLength.Begin(0, kReadCapacity).dataIn, (Bytes{0, 0, 0, 99, 0, 0, 2, 0}));
  EXPECT_EQ(otherLength.Begin(0, readCapacity16).dataIn, (Bytes{0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 0x10, 0}));
}

// One command answered NOT READY after power-up while TEST UNIT READY
// already reports the LUN ready; the others run.
TEST(ScsiTarget, OneCommandNotReadyAfterPowerUpWhileTestUnitReadyPasses) {
  // The counter belongs to operation code 0x25. The READ(10) between the two refusals runs and
  // takes nothing from it, which is why the second READ CAPACITY still fails and the third passes.
  // PowerUp sets the count back to 2.
  ScsiTargetSpec spec = OneDisk();
  spec.unitAttentionAtPowerUp = false;
  spec.luns[0].notReadyOpcode = 0x25;
  spec.luns[0].notReadyOpcodeTimes = 2;
  ScsiTarget target(spec);
  EXPECT_EQ(target.Begin(0, kTestUnitReady).status, kScsiGood);
  EXPECT_EQ(target.Begin(0, kReadCapacity).status, kScsiCheckCondition);
  EXPECT_EQ(SenseNow(target), (std::array<uint8_t, 3>{2, 0x04, 0x01}));
  EXPECT_EQ(target.Begin(0, Read10(0, 1)).status, kScsiGood);
  EXPECT_EQ(target.Begin(0, kReadCapacity).status, kScsiCheckCondition);
  EXPECT_EQ(target.Begin(0, kReadCapacity).status, kScsiGood);
  target.PowerUp();
  EXPECT_EQ(target.Begin(0, kTestUnitReady).status, kScsiGood);
  EXPECT_EQ(target.Begin(0, kReadCapacity).status, kScsiCheckCondition);
}

// Data of the listed operation codes past the allocation length, or one
// byte short of a full one; the other commands keep to it.
TEST(ScsiTarget, AllocationLengthIgnoredOrCountedShortOnTheListedCommands) {
  // Two opposite faults on two commands. INQUIRY sends its 36 bytes for an allocation of 4 and
  // even of 0. REQUEST SENSE drops one byte when the data would fill the allocation: 17 for 18,
  // but all 18 for 255. With an allocation of 0 it stays at 0 rather than going below.
  ScsiTargetSpec spec = OneDisk();
  spec.unitAttentionAtPowerUp = false;
  spec.luns[0].ignoresAllocationLength = {0x12};
  spec.luns[0].shortOfAllocationLength = {0x03};
  ScsiTarget target(spec);
  EXPECT_EQ(target.Begin(0, Bytes{0x12, 0, 0, 0, 4, 0}).dataIn.size(), 36u);
  EXPECT_EQ(target.Begin(0, Bytes{0x12, 0, 0, 0, 0, 0}).length, 36u);
  EXPECT_EQ(target.Begin(0, kRequestSense).dataIn.size(), 17u);
  EXPECT_EQ(target.Begin(0, Bytes{0x03, 0, 0, 0, 255, 0}).dataIn.size(), 18u);  // less than asked: all of it
  EXPECT_EQ(target.Begin(0, Bytes{0x03, 0, 0, 0, 0, 0}).length, 0u);
  EXPECT_EQ(target.Begin(0, Bytes{0x1A, 0, 0x3F, 0, 2, 0}).dataIn.size(), 2u);  // MODE SENSE keeps to it
}

// The unit attention is still on here and INQUIRY isn't held up by it, so both failures come from
// the knob. SenseNow gives 2/04/01 and not 6/29/00: the sense left by a failed command is reported
// ahead of a pending unit attention. The REQUEST SENSE doesn't count as one of the two failures.
TEST(ScsiTarget, InquiryFailsAfterPowerUpForAFaultyLun) {
  ScsiTargetSpec spec = OneDisk();
  spec.luns[0].inquiryFailsAfterPowerUp = 2;
  ScsiTarget target(spec);
  EXPECT_EQ(target.Begin(0, kInquiry36).status, kScsiCheckCondition);
  EXPECT_EQ(SenseNow(target), (std::array<uint8_t, 3>{2, 0x04, 0x01}));
  EXPECT_EQ(target.Begin(0, kInquiry36).status, kScsiCheckCondition);
  EXPECT_EQ(target.Begin(0, kInquiry36).status, kScsiGood);
  target.PowerUp();
  EXPECT_EQ(target.Begin(0, kInquiry36).status, kScsiCheckCondition);
}

TEST(ScsiTarget, InquiryAnswersTheIdentityWithinTheAllocationLength) {
  ScsiTargetSpec spec = OneDisk();
  spec.luns[0].peripheralType = 0x05;
  spec.luns[0].vendor = "VEND";
  spec.luns[0].product = "PRODUCT";
  spec.luns[0].revision = "9.9";
  ScsiTarget target(spec);
  const ScsiCommand full = target.Begin(0, kInquiry36);
  ASSERT_EQ(full.dataIn.size(), 36u);
  EXPECT_EQ(full.length, 36u);
  EXPECT_EQ(full.dataIn[0], 0x05);
  EXPECT_EQ(full.dataIn[1], 0x80);  // removable
  // Additional length, counted from byte 5: 36 - 5 = 31.
  EXPECT_EQ(full.dataIn[4], 31);
  // The identity fields have fixed widths of 8, 16 and 4 characters and are filled up with spaces,
  // not zeros. The next field starts at a fixed offset however short the text before it is.
  EXPECT_EQ(std::string(full.dataIn.begin() + 8, full.dataIn.begin() + 16), "VEND    ");
  EXPECT_EQ(std::string(full.dataIn.begin() + 16, full.dataIn.begin() + 32), "PRODUCT         ");
  EXPECT_EQ(std::string(full.dataIn.begin() + 32, full.dataIn.end()), "9.9 ");
  EXPECT_EQ(target.Begin(0, Bytes{0x12, 0, 0, 0, 5, 0}).dataIn.size(), 5u);
  // The knob cuts the answer even though the allocation has room for 36.
  spec.luns[0].inquiryLength = 35;  // a faulty LUN
  ScsiTarget shortOne(spec);
  EXPECT_EQ(shortOne.Begin(0, kInquiry36).dataIn.size(), 35u);
}

// REPORT LUNS (SPC-4 6.33) and the VPD pages every LUN keeps (00h, 83h).
ScsiTargetSpec TwoLuns() {
  // The two LUNs differ in device type alone. The unit attention stays on, which the INQUIRY and
  // REPORT LUNS tests can afford because neither command is held up by it.
  ScsiTargetSpec spec = OneDisk();
  spec.luns.push_back(spec.luns[0]);
  spec.luns[1].peripheralType = 0x05;
  return spec;
}
Bytes ReportLunsCdb(uint32_t allocation, uint8_t select = 0) {
  // The allocation length is four bytes, big-endian, from byte 6. The select value goes into byte
  // 2, where 0 is accepted and the tests use 3 as one that is refused.
  return {0xA0, 0, select, 0, 0, 0, static_cast<uint8_t>(allocation >> 24), static_cast<uint8_t>(allocation >> 16),
          static_cast<uint8_t>(allocation >> 8), static_cast<uint8_t>(allocation), 0, 0};
}
Bytes VpdCdb(uint8_t page, uint16_t allocation = 512) {
  // Bit 0 of byte 1 asks for a VPD page; without it a nonzero page code is refused. The default
  // allocation of 512 is larger than the pages tested here, so an answer is cut only where a test
  // passes a smaller value.
  return {0x12, 0x01, page, static_cast<uint8_t>(allocation >> 8), static_cast<uint8_t>(allocation), 0};
}

TEST(ScsiTarget, ReportLunsListsEveryLunWithinTheAllocationLength) {
  ScsiTarget target(TwoLuns());
  // Not held up by the power-up unit attention.
  const ScsiCommand all = target.Begin(0, ReportLunsCdb(255));
  ASSERT_EQ(all.status, kScsiGood);
  // The list length is 2 LUNs * 8 = 16 and leaves out its own 8-byte header, so 24 bytes come
  // back. Each entry carries the LUN number in its second byte.
  EXPECT_EQ(all.dataIn, (Bytes{0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(target.Begin(0, ReportLunsCdb(16)).dataIn.size(), 16u);
  EXPECT_EQ(target.Begin(0, ReportLunsCdb(15)).status, kScsiCheckCondition);  // below 16: invalid field
  EXPECT_EQ(target.Begin(0, ReportLunsCdb(255, 3)).status, kScsiCheckCondition);
  ScsiTargetSpec faulty = TwoLuns();
  // The header now claims 24 bytes of list while the answer is still 24 bytes in total, 16 of them
  // list. A host that trusts the header would look for a third LUN that was not sent.
  faulty.reportLunsLength = 24;
  ScsiTarget wrong(faulty);
  const ScsiCommand stated = wrong.Begin(0, ReportLunsCdb(255));
  EXPECT_EQ(stated.dataIn.size(), 24u);
  EXPECT_EQ(stated.dataIn[3], 24);
}

TEST(ScsiTarget, DeviceIdentificationPageCarriesTheLunsNaaAndTheTargetsDesignators) {
  ScsiTargetSpec spec = TwoLuns();
  spec.targetName = "naa.1";
  ScsiTarget target(spec);
  const ScsiCommand supported = target.Begin(0, VpdCdb(0x00));
  EXPECT_EQ(supported.dataIn, (Bytes{0x00, 0x00, 0, 2, 0x00, 0x83}));
  // Each page names its LUN's device type (the CD/DVD LUN: 05h).
  EXPECT_EQ(target.Begin(1, VpdCdb(0x00)).dataIn, (Bytes{0x05, 0x00, 0, 2, 0x00, 0x83}));
  const Bytes lun0 = target.Begin(0, VpdCdb(0x83)).dataIn;
  const Bytes lun1 = target.Begin(1, VpdCdb(0x83)).dataIn;
  // Page header 4, NAA designator 4 + 16, relative port 4 + 4, target name 4 + 8. The name "naa.1"
  // takes 5 bytes, 6 with its terminator, and is padded to 8. That is 44 in all, and the page
  // length in the next check is 44 - 4 = 40. Another targetName may change the last part and both
  // numbers.
  ASSERT_EQ(lun0.size(), 4u + 20 + 8 + 12);
  EXPECT_EQ((Bytes{lun0[0], lun0[1], lun0[2], lun0[3]}), (Bytes{0x00, 0x83, 0, 40}));
  // NAA 6 of 16 bytes, code set binary, logical unit; unique per LUN.
  EXPECT_EQ((Bytes(lun0.begin() + 4, lun0.begin() + 9)), (Bytes{0x01, 0x03, 0x00, 0x10, 0x60}));
  // Bytes 8 to 23 are the NAA value itself, behind the page header and the designator's own 4-byte
  // header.
  EXPECT_NE(Bytes(lun0.begin() + 8, lun0.begin() + 24), Bytes(lun1.begin() + 8, lun1.begin() + 24));
  // Relative target port 1 and the target's name (null-terminated, padded to 4), UAS protocol, PIV set.
  EXPECT_EQ((Bytes(lun0.begin() + 24, lun0.end())),
            (Bytes{0x91, 0x94, 0, 4, 0, 0, 0, 1, 0x93, 0xA8, 0, 8, 'n', 'a', 'a', '.', '1', 0, 0, 0}));
  // These designators name the target, not the LUN, and have to agree so that a host can tell that
  // both LUNs sit in one device.
  EXPECT_EQ(Bytes(lun0.begin() + 24, lun0.end()), Bytes(lun1.begin() + 24, lun1.end()));
  EXPECT_EQ(lun1[0], 0x05);
  EXPECT_EQ(target.Begin(0, VpdCdb(0x83, 10)).dataIn.size(), 10u);
  EXPECT_EQ(target.Begin(0, VpdCdb(0x80)).status, kScsiCheckCondition);
  EXPECT_EQ(target.Begin(0, Bytes{0x12, 0x00, 0x83, 0, 36, 0}).status, kScsiCheckCondition);  // page without EVPD
}

// The first PowerUp counts as the attach and the second as a power cycle, so it takes two calls to
// test what survives a cycle. With one call the faulty target further down still answers its full
// page.
TEST(ScsiTarget, DesignatorsFromTheBenchAndAcrossPowerCycles) {
  ScsiTargetSpec spec = OneDisk();
  // An 8-byte NAA given by the spec replaces the 16-byte default, and the designator length in the
  // page follows it: 8 where the default page has 0x10.
  spec.luns[0].naa = {0x50, 1, 2, 3, 4, 5, 6, 7};
  ScsiTarget target(spec);
  target.PowerUp();  // attach
  target.PowerUp();  // a power cycle keeps them
  const Bytes page = target.Begin(0, VpdCdb(0x83)).dataIn;
  EXPECT_EQ((Bytes(page.begin() + 4, page.begin() + 16)), (Bytes{0x01, 0x03, 0, 8, 0x50, 1, 2, 3, 4, 5, 6, 7}));
  // A raw page is sent as given, with no check or repair. This one states 4 bytes and holds 3.
  spec.luns[0].deviceIdPage = Bytes{0x00, 0x83, 0x00, 0x04, 1, 2, 3};
  EXPECT_EQ(ScsiTarget(spec).Begin(0, VpdCdb(0x83)).dataIn, (Bytes{0x00, 0x83, 0x00, 0x04, 1, 2, 3}));
  ScsiTargetSpec losing = OneDisk();
  losing.designatorsLostAfterPowerCycle = true;
  ScsiTarget faulty(losing);
  faulty.PowerUp();  // attach: still there
  EXPECT_EQ(faulty.Begin(0, VpdCdb(0x83)).dataIn.size(), 60u);
  faulty.PowerUp();
  // The page still exists after the loss, but with a length of 0 and no designators, so a host
  // gets an answer it can parse and nothing to identify the LUN by.
  EXPECT_EQ(faulty.Begin(0, VpdCdb(0x83)).dataIn, (Bytes{0x00, 0x83, 0, 0}));
}

TEST(ScsiTarget, ReadCapacityGivesTheLastLbaAndBlockLength) {
  ScsiTargetSpec spec = OneDisk();
  spec.unitAttentionAtPowerUp = false;
  // 0x1000 blocks give a last LBA of 0xFFF, and 2048 is 0x0800. Both values fill more than one
  // byte, so a wrong byte order would show.
  spec.luns[0].blockCount = 0x1000;
  spec.luns[0].blockLength = 2048;
  ScsiTarget target(spec);
  EXPECT_EQ(target.Begin(0, kReadCapacity).dataIn, (Bytes{0, 0, 0x0F, 0xFF, 0, 0, 0x08, 0}));
}

TEST(ScsiTarget, TheMediumIsSparseAndKeepsWhatWasWritten) {
  ScsiTargetSpec spec = OneDisk();
  spec.unitAttentionAtPowerUp = false;
  ScsiTarget target(spec);
  EXPECT_EQ(target.Begin(0, Read10(5, 1)).dataIn, Bytes(512, 0));
  const ScsiCommand write = target.Begin(0, Write10(5, 2));
  ASSERT_EQ(write.direction, ScsiDirection::Out);
  ASSERT_EQ(write.length, 1024u);
  Bytes data(1024 + 100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // 700 bytes are 512 for block 5 and 188 for block 6. A block is stored when it is complete, so
  // block 5 keeps its data and the 188 bytes are dropped, leaving block 6 as zeros.
  target.TakeDataOut(write, std::span<const uint8_t>(data).first(700));  // one whole block and a part
  const ScsiCommand read = target.Begin(0, Read10(5, 2));
  ASSERT_EQ(read.dataIn.size(), 1024u);
  EXPECT_TRUE(std::equal(read.dataIn.begin(), read.dataIn.begin() + 512, data.begin()));
  EXPECT_EQ(Bytes(read.dataIn.begin() + 512, read.dataIn.end()), Bytes(512, 0));
  // ReadMedium looks at the medium directly, with LUN, first LBA and block count, and runs no
  // command. It serves as the independent check on what READ(10) returned.
  EXPECT_EQ(target.ReadMedium(0, 5, 1), Bytes(data.begin(), data.begin() + 512));
  // A power-up keeps the medium.
  target.PowerUp();
  EXPECT_EQ(target.ReadMedium(0, 5, 1), Bytes(data.begin(), data.begin() + 512));
}

// The unit attention is pending here as well, yet the refused command leaves 5/24 and that is what
// the next REQUEST SENSE returns. The refusal's own sense comes first.
TEST(ScsiTarget, ARequestSenseWithReservedBitsIsRefusedAndKeepsTheSense) {
  ScsiTarget target(OneDisk());
  const ScsiCommand refused = target.Begin(0, Bytes{0x03, 1, 0, 0, 18, 0});  // descriptor format
  EXPECT_EQ(refused.status, kScsiCheckCondition);
  EXPECT_EQ(SenseNow(target), (std::array<uint8_t, 3>{5, 0x24, 0}));
}

// Asked with Begin and not SenseNow, which expects 18 bytes and needs at least 14 to find the ASC
// and ASCQ.
TEST(ScsiTarget, RequestSenseLengthOfAFaultyTarget) {
  ScsiTargetSpec spec = OneDisk();
  spec.requestSenseLength = 8;
  ScsiTarget target(spec);
  EXPECT_EQ(target.Begin(0, kRequestSense).dataIn.size(), 8u);
}

// ---- the bulk-only model ----

DescriptorSet FlashDescriptors() {
  DescriptorSet set;
  set.device = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x5C, 0x7A, 0x01, 0x4B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  // The total length 0x0020 is 9 + 9 + 7 + 7 = 32 and has to follow any change to the descriptors.
  // The endpoint addresses sit at offsets 20 and 27, and the odd-address test patches them there,
  // so the order of the descriptors matters too.
  set.configurations = {{0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,   // one interface
                         0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,   // mass storage, SCSI, bulk-only
                         0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,               // Bulk-IN 81h, 512
                         0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00}};             // Bulk-OUT 02h, 512
  return set;
}

constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x02;
// A tag with four different bytes, so an echo in the wrong byte order would show. The knob tests
// use 0 and 7 as the tags that can't be mistaken for it.
constexpr uint32_t kTag = 0x4C455943;

// Builds a valid 31-byte CBW from valid arguments. The signature, tag and length go in
// little-endian, unlike the big-endian fields of the CDB inside: 0x43425355 becomes 55 53 42 43.
// lun and flags are stored unchecked, so that the invalid-CBW cases can pass bad ones. The cdb
// must not be longer than 16 bytes, because the copy from byte 15 has no bound of its own.
Bytes Cbw(uint8_t flags, uint32_t length, const Bytes& cdb, uint8_t lun = 0, uint32_t tag = kTag) {
  Bytes cbw(31, 0);
  const uint32_t words[] = {0x43425355, tag, length};
  for (size_t w = 0; w < 3; ++w)
    for (size_t i = 0; i < 4; ++i) cbw[w * 4 + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  cbw[12] = flags;
  cbw[13] = lun;
  // The command length is the real size of the CDB. Tests that need another value overwrite byte
  // 14 with WithByte.
  cbw[14] = static_cast<uint8_t>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), cbw.begin() + 15);
  return cbw;
}

struct Csw {
  // The defaults stand for a CSW that did not arrive: status 0xFF is none of the expected values
  // and the signature is 0, so a failed read also fails the checks on the fields.
  uint32_t signature = 0, tag = 0, residue = 0;
  uint8_t status = 0xFF;
  size_t length = 0;
};

class MscModelTest : public ::testing::Test {
 protected:
  // Builds a fresh model and brings it to the configured state, as a host would: attach, bus
  // reset, address, SET_CONFIGURATION. A second call in the same test replaces the model, which is
  // how a test compares two specs.
  void Make(MscSpec spec = {}, std::vector<FaultRule> faults = {}, DescriptorSet descriptors = FlashDescriptors()) {
    // Applies to a spec without LUNs. It turns the unit attention off so that the first command
    // runs; a test that wants the unit attention sets spec.target itself, and then its settings
    // stay untouched.
    if (spec.target.luns.empty()) {
      spec.target = OneDisk();
      spec.target.unitAttentionAtPowerUp = false;
    }
    msc = std::make_unique<MscModel>("msc", UsbSpeed::High, std::move(descriptors), spec, faults);
    msc->OnAttach(UsbSpeed::High);
    msc->OnBusReset();
    msc->OnAddress(3);
    Bytes none;
    // The assertion ends Make alone, not the calling test, but it still marks the test as failed.
    ASSERT_EQ(msc->Control({0x00, request::kSetConfiguration, 1, 0, 0}, none).kind, Kind::Ack);
  }
  DeviceReply Send(const Bytes& bytes) {
    // Transfer works on one writable buffer for both directions, so the const input is copied
    // first.
    Bytes copy = bytes;
    return msc->Transfer(kOut, copy);
  }
  DeviceReply Receive(uint32_t length, Bytes* out = nullptr) {
    // The filler shows up in a comparison if the device acknowledges bytes that it did not write.
    Bytes data(length, 0xEE);
    const DeviceReply reply = msc->Transfer(kIn, data);
    // Hands back what arrived and no more. The minimum keeps the range inside the buffer whatever
    // length the reply states.
    if (out) *out = Bytes(data.begin(), data.begin() + std::min<uint32_t>(reply.length, length));
    return reply;
  }
  // Asks for 13 bytes on Bulk-IN. Without an Ack the defaults come back. With an Ack, length tells
  // how many bytes came, but the fields are filled from 13 bytes up; a 12-byte CSW shows length 12
  // and the default status. It doesn't clear a halt, so after a stalled data-in stage
  // ClearHalt(kIn) has to come first.
  Csw ReadCsw() {
    Bytes bytes;
    const DeviceReply reply = Receive(13, &bytes);
    Csw csw;
    if (reply.kind != Kind::Ack) return csw;
    csw.length = bytes.size();
    // Little-endian, the counterpart of the packing in Cbw.
    const auto word = [&](size_t at) {
      return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
    };
    if (bytes.size() >= 13) {
      csw.signature = word(0);
      csw.tag = word(4);
      csw.residue = word(8);
      csw.status = bytes[12];
    }
    return csw;
  }
  // Asks with GET_STATUS over the control pipe, where bit 0 is the halt. The bulk pipe isn't
  // touched, which matters in the invalid-CBW state, where a mere transfer would halt it again.
  bool Halted(uint8_t endpoint) {
    Bytes status(2);
    EXPECT_EQ(msc->Control({0x82, request::kGetStatus, 0, endpoint, 2}, status).kind, Kind::Ack);
    return (status[0] & 1) != 0;
  }
  // Feature 0 on an endpoint recipient is ENDPOINT_HALT. The endpoint address goes into the index
  // with its direction bit, so 81h and 02h are separate halts.
  DeviceReply ClearHalt(uint8_t endpoint) {
    Bytes none;
    return msc->Control({0x02, request::kClearFeature, 0, endpoint, 0}, none);
  }
  // The class request Bulk-Only Mass Storage Reset. The arguments default to the accepted values;
  // the class request test passes others to see them stalled.
  DeviceReply Reset(uint16_t value = 0, uint16_t interface = 0) {
    Bytes none;
    return msc->Control({0x21, 0xFF, value, interface, 0}, none);
  }
  std::unique_ptr<MscModel> msc;
};

TEST_F(MscModelTest, FindsTheBulkOnlyInterfaceAndItsPipes) {
  Make();
  EXPECT_EQ(msc->Interface(), 0);
  EXPECT_EQ(msc->BulkIn(), kIn);
  EXPECT_EQ(msc->BulkOut(), kOut);
}

// A vendor interface with bulk pipes of its own comes first: the transport
// runs on the bulk-only interface's pipes, not on the first bulk ones.
TEST_F(MscModelTest, BulkPipesOfAnEarlierInterfaceAreNotTheTransports) {
  DescriptorSet set = FlashDescriptors();
  // The total length 0x37 is 9 + 2 * (9 + 7 + 7) = 55. The bulk-only interface has number 1 but
  // keeps the pipes 81h and 02h, so the test fails if the model takes the first bulk pair, 83h and
  // 04h.
  set.configurations = {{0x09, 0x02, 0x37, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,   // two interfaces
                         0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,   // vendor
                         0x07, 0x05, 0x83, 0x02, 0x00, 0x02, 0x00,               //   Bulk-IN 83h
                         0x07, 0x05, 0x04, 0x02, 0x00, 0x02, 0x00,               //   Bulk-OUT 04h
                         0x09, 0x04, 0x01, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,   // mass storage, bulk-only
                         0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,               //   Bulk-IN 81h
                         0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00}};             //   Bulk-OUT 02h
  Make({}, {}, set);
  EXPECT_EQ(msc->Interface(), 1);
  EXPECT_EQ(msc->BulkIn(), kIn);
  EXPECT_EQ(msc->BulkOut(), kOut);
}

// One host/device case: the CBW, the host's data stage and what the device
// does with it, then the CSW.
struct HostDeviceCase {
  // The expected case number, compared with the last entry of Cases(), which the model fills in
  // when it takes the CBW.
  uint8_t number;
  uint8_t flags;
  // What the CBW announces. Together with the direction bit in flags it is the host's side of the
  // case; the device's side comes from the cdb.
  uint32_t hostLength;
  Bytes cdb;
  Kind dataReply;      // what the data stage ends in (unused when hostLength is 0)
  uint32_t dataMoved;  // bytes the data stage moved (an Ack's length)
  bool haltsPipe;      // the host's data pipe is halted afterwards (GET_STATUS shows it)
  uint8_t status;
  uint32_t residue;
  // Counted on the medium itself, so a case that reports failure also has to prove that nothing
  // was stored.
  uint32_t writtenBlocks;  // blocks of the pattern at LBA 0 afterwards
};

class MscCases : public MscModelTest, public ::testing::WithParamInterface<HostDeviceCase> {};

TEST_P(MscCases, MoveHaltAndReportAsTheCaseSays) {
  const HostDeviceCase& c = GetParam();
  Make();
  ASSERT_EQ(Send(Cbw(c.flags, c.hostLength, c.cdb)).kind, Kind::Ack);
  // The case is known before any data moves, as it depends on the CBW and the command alone.
  ASSERT_EQ(msc->Cases().back(), c.number);
  const bool in = (c.flags & 0x80) != 0;
  if (c.hostLength != 0) {
    Bytes data(c.hostLength);
    // Starts at 1 so that a written block differs from the zeros of an unwritten one. The values
    // wrap after 256 bytes, and the expected medium below is built by the same rule.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    const DeviceReply reply = in ? Receive(c.hostLength) : Send(data);
    EXPECT_EQ(reply.kind, c.dataReply);
    if (c.dataReply == Kind::Ack) {
      EXPECT_EQ(reply.length, c.dataMoved);
    }
    const uint8_t pipe = in ? kIn : kOut;
    EXPECT_EQ(Halted(pipe), c.haltsPipe);
    if (c.haltsPipe) {
      // The halt is kept until the host clears it, then the status follows.
      EXPECT_EQ(msc->Transfer(pipe, data).kind, Kind::Stall);
      EXPECT_EQ(ClearHalt(pipe).kind, Kind::Ack);
    }
  }
  // Read once the halt is cleared. For a stalled data-in stage the CSW comes over the same pipe,
  // so the other order would give a stall here.
  const Csw csw = ReadCsw();
  EXPECT_EQ(csw.length, 13u);
  EXPECT_EQ(csw.signature, 0x53425355u);
  EXPECT_EQ(csw.tag, kTag);
  EXPECT_EQ(csw.status, c.status);
  EXPECT_EQ(csw.residue, c.residue);
  Bytes expected(512 * c.writtenBlocks);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(msc->Target().ReadMedium(0, 0, c.writtenBlocks), expected);
  // The block after the expected ones must still be zeros, which catches a device that wrote too
  // much.
  EXPECT_EQ(msc->Target().ReadMedium(0, c.writtenBlocks, 1), Bytes(512, 0));
}

// The residue is the host's length less what was processed. Case 5: 1024 announced, 512 there, so
// the pipe halts and 512 remain with status 0. Case 11 is its write form: the stage stalls, yet
// one block is on the medium. In cases 7 and 13 the device has more than the host allows; 512
// bytes move, the status is 2 (phase error), and case 13 stores nothing. Cases 8 and 10 disagree
// on the direction and also end in 2, with the full length as residue.
INSTANTIATE_TEST_SUITE_P(
    Thirteen, MscCases,
    ::testing::Values(
        HostDeviceCase{1, 0x00, 0, kTestUnitReady, Kind::Ack, 0, false, 0, 0, 0},
        HostDeviceCase{2, 0x80, 0, Read10(0, 1), Kind::Ack, 0, false, 2, 0, 0},
        HostDeviceCase{3, 0x00, 0, Write10(0, 1), Kind::Ack, 0, false, 2, 0, 0},
        HostDeviceCase{4, 0x80, 512, Read10(0, 0), Kind::Stall, 0, true, 0, 512, 0},
        HostDeviceCase{5, 0x80, 1024, Read10(0, 1), Kind::Stall, 0, true, 0, 512, 0},
        HostDeviceCase{6, 0x80, 512, Read10(0, 1), Kind::Ack, 512, false, 0, 0, 0},
        HostDeviceCase{7, 0x80, 512, Read10(0, 2), Kind::Ack, 512, false, 2, 0, 0},
        HostDeviceCase{8, 0x80, 512, Write10(0, 1), Kind::Stall, 0, true, 2, 512, 0},
        HostDeviceCase{9, 0x00, 512, kTestUnitReady, Kind::Stall, 0, true, 0, 512, 0},
        HostDeviceCase{10, 0x00, 512, Read10(0, 1), Kind::Stall, 0, true, 2, 512, 0},
        HostDeviceCase{11, 0x00, 1024, Write10(0, 1), Kind::Stall, 0, true, 0, 512, 1},
        HostDeviceCase{12, 0x00, 1024, Write10(0, 2), Kind::Ack, 1024, false, 0, 0, 2},
        HostDeviceCase{13, 0x00, 512, Write10(0, 2), Kind::Ack, 512, false, 2, 0, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.param.number); });

TEST_F(MscModelTest, ARefusedCommandMovesNoDataAndFailsWithItsSense) {
  MscSpec spec;
  // Setting the target here keeps Make from filling in its own with the unit attention off.
  spec.target = OneDisk();  // a unit attention is due
  Make(spec);
  // The same CBW is case 6 on a ready target. The refused command has no data, so host 512 against
  // device 0 becomes case 4: a stall, a residue of 512 - 0, and status 1 in place of 0.
  ASSERT_EQ(Send(Cbw(0x80, 512, Read10(0, 1))).kind, Kind::Ack);
  EXPECT_EQ(msc->Cases().back(), 4);  // the device wants no data now
  EXPECT_EQ(Receive(512).kind, Kind::Stall);
  EXPECT_EQ(ClearHalt(kIn).kind, Kind::Ack);
  const Csw csw = ReadCsw();
  EXPECT_EQ(csw.status, 1);
  EXPECT_EQ(csw.residue, 512u);
  // The reason for the failure isn't in the CSW; the host has to fetch it with a command of its
  // own, and that one succeeds.
  ASSERT_EQ(Send(Cbw(0x80, 18, kRequestSense)).kind, Kind::Ack);
  Bytes sense;
  ASSERT_EQ(Receive(18, &sense).kind, Kind::Ack);
  ASSERT_EQ(sense.size(), 18u);
  EXPECT_EQ(sense[2], 6);
  EXPECT_EQ(sense[12], 0x29);
  EXPECT_EQ(ReadCsw().status, 0);
}

// The CBW of case 5 again, with the stall left out. The short data ends the stage with an Ack of
// 512 bytes, the pipe isn't halted, and the CSW can be read at once. The residue still tells the
// truth: 1024 - 512.
TEST_F(MscModelTest, AShortDataInStageWithoutStallOnAFaultyDevice) {
  MscSpec spec;
  spec.shortInWithoutStall = true;
  Make(spec);
  ASSERT_EQ(Send(Cbw(0x80, 1024, Read10(0, 1))).kind, Kind::Ack);
  const DeviceReply reply = Receive(1024);
  EXPECT_EQ(reply.kind, Kind::Ack);
  EXPECT_EQ(reply.length, 512u);
  EXPECT_FALSE(Halted(kIn));
  EXPECT_EQ(ReadCsw().residue, 512u);
}

// A CBW that is not valid or not meaningful.
struct InvalidCbw {
  const char* name;
  Bytes cbw;
};

// The index has to lie inside the CBW; it isn't checked.
Bytes WithByte(Bytes cbw, size_t at, uint8_t value) {
  cbw[at] = value;
  return cbw;
}
// Cuts the CBW or extends it with zeros, to give it a length other than 31.
Bytes Resized(Bytes cbw, size_t size) {
  cbw.resize(size, 0);
  return cbw;
}

class MscInvalidCbw : public MscModelTest, public ::testing::WithParamInterface<InvalidCbw> {};

TEST_P(MscInvalidCbw, HaltsBothPipesUntilResetRecovery) {
  Make();
  EXPECT_EQ(Send(GetParam().cbw).kind, Kind::Ack);  // the CBW itself is taken
  EXPECT_TRUE(msc->AwaitsResetRecovery());
  // Case 0 marks a CBW that was not valid, outside the thirteen.
  EXPECT_EQ(msc->Cases().back(), 0);
  EXPECT_EQ(Receive(13).kind, Kind::Stall);
  EXPECT_TRUE(Halted(kIn));
  EXPECT_TRUE(Halted(kOut));
  // Clearing a halt alone clears the bit; the next transaction halts again.
  EXPECT_EQ(ClearHalt(kIn).kind, Kind::Ack);
  EXPECT_FALSE(Halted(kIn));
  EXPECT_EQ(Receive(13).kind, Kind::Stall);
  EXPECT_TRUE(Halted(kIn));
  EXPECT_EQ(ClearHalt(kOut).kind, Kind::Ack);
  // A valid CBW is stalled just like other traffic. The state looks at the recovery, not at
  // whether the host now behaves.
  EXPECT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Stall);
  EXPECT_TRUE(Halted(kOut));
  // Reset recovery: the reset, then both halts cleared.
  EXPECT_EQ(Reset().kind, Kind::Ack);
  EXPECT_TRUE(Halted(kIn));  // the reset leaves the halts to the host
  EXPECT_EQ(ClearHalt(kOut).kind, Kind::Ack);
  EXPECT_EQ(ClearHalt(kIn).kind, Kind::Ack);
  EXPECT_FALSE(msc->AwaitsResetRecovery());
  EXPECT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().status, 0);
}

// Most entries spoil one thing in a sound CBW. 0x10 as the LUN has its low four bits at 0, an
// existing LUN, so the reserved bits are what makes it invalid. Likewise 0x26 holds the right
// length 6 in its low five bits. LUN 1 is missing because the default target has LUN 0 alone, and
// 17 is one more than a command block can hold.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MscInvalidCbw,
    ::testing::Values(InvalidCbw{"wrongSignature", WithByte(Cbw(0, 0, kTestUnitReady), 0, 0xEF)},
                      InvalidCbw{"short", Resized(Cbw(0, 0, kTestUnitReady), 30)},
                      InvalidCbw{"long", Resized(Cbw(0, 0, kTestUnitReady), 32)},
                      InvalidCbw{"missingLun", Cbw(0, 0, kTestUnitReady, 1)},
                      InvalidCbw{"lunReservedBits", Cbw(0, 0, kTestUnitReady, 0x10)},
                      InvalidCbw{"flagsReservedBits", Cbw(0x01, 0, kTestUnitReady)},
                      InvalidCbw{"cbLengthZero", WithByte(Cbw(0, 0, kTestUnitReady), 14, 0)},
                      InvalidCbw{"cbLength17", WithByte(Cbw(0, 0, kTestUnitReady), 14, 17)},
                      InvalidCbw{"cbLengthReservedBits", WithByte(Cbw(0, 0, kTestUnitReady), 14, 0x26)}),
    [](const auto& info) { return std::string(info.param.name); });

// bCBWCBLength of 1 to 16 is meaningful whatever its value: a command block
// longer than its CDB (an odd length among them) runs the command.
TEST_F(MscModelTest, ACommandBlockLongerThanItsCdbIsMeaningful) {
  Make();
  for (const uint8_t length : {7, 15, 16}) {
    // The cast to int makes the failure message print a number; a uint8_t would be streamed as a
    // character.
    ASSERT_EQ(Send(WithByte(Cbw(0, 0, kTestUnitReady), 14, length)).kind, Kind::Ack) << int(length);
    EXPECT_FALSE(msc->AwaitsResetRecovery()) << int(length);
    EXPECT_EQ(msc->Cases().back(), 1) << int(length);
    EXPECT_EQ(ReadCsw().status, 0) << int(length);
  }
}

// SET_INTERFACE on the bulk-only interface resets its transport: a command
// in progress ends and the next CBW is taken.
TEST_F(MscModelTest, SetInterfaceEndsACommandInProgress) {
  Make();
  ASSERT_EQ(Send(Cbw(0x80, 512, Read10(0, 1))).kind, Kind::Ack);
  Bytes none;
  ASSERT_EQ(msc->Control({0x01, request::kSetInterface, 0, 0, 0}, none).kind, Kind::Ack);
  // NoAnswer and not Stall: the transport is back to waiting for a CBW, so Bulk-IN has nothing to
  // send but isn't halted. A halt here would need a clear before the next command.
  EXPECT_EQ(Receive(512).kind, Kind::NoAnswer);  // no data stage any more
  ASSERT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().status, 0);
}

TEST_F(MscModelTest, DiscardModeTakesBulkOutTrafficAfterAnInvalidCbw) {
  MscSpec spec;
  spec.invalidOut = MscSpec::InvalidOut::Discard;
  Make(spec);
  EXPECT_EQ(Send(Resized(Cbw(0, 0, kTestUnitReady), 30)).kind, Kind::Ack);
  EXPECT_FALSE(Halted(kOut));
  // This Ack doesn't mean that the command ran. The bytes are taken and dropped, and the stall on
  // Bulk-IN that follows is how the host finds out.
  EXPECT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Ack);
  EXPECT_EQ(Receive(13).kind, Kind::Stall);  // Bulk-IN halts all the same
  EXPECT_TRUE(msc->AwaitsResetRecovery());
}

// One cleared halt, with no reset before it, is enough for this device. Compare
// HaltsBothPipesUntilResetRecovery, where the same clear leaves the state in place.
TEST_F(MscModelTest, AFaultyDeviceEndsTheInvalidStateOnClearFeature) {
  MscSpec spec;
  spec.invalidCbw = MscSpec::InvalidCbw::ClearEndsState;
  Make(spec);
  EXPECT_EQ(Send(Resized(Cbw(0, 0, kTestUnitReady), 32)).kind, Kind::Ack);
  EXPECT_EQ(ClearHalt(kIn).kind, Kind::Ack);
  EXPECT_FALSE(msc->AwaitsResetRecovery());
  EXPECT_EQ(Receive(13).kind, Kind::NoAnswer);  // nothing to send: NAKed
}

// The faulty clear works on the transport's Bulk-OUT pipe at any address
// (01h here, an odd one).
TEST_F(MscModelTest, AFaultyDeviceEndsTheInvalidStateOnClearingBulkOutAtAnOddAddress) {
  DescriptorSet set = FlashDescriptors();
  // Offset 20 is 9 + 9 + 2, the address byte of the first endpoint descriptor; 27 is 7 further on,
  // that of the second.
  set.configurations[0][20] = 0x82;  // Bulk-IN 82h
  set.configurations[0][27] = 0x01;  // Bulk-OUT 01h
  MscSpec spec;
  spec.invalidCbw = MscSpec::InvalidCbw::ClearEndsState;
  Make(spec, {}, set);
  ASSERT_EQ(msc->BulkOut(), 0x01);
  Bytes cbw = Resized(Cbw(0, 0, kTestUnitReady), 32);
  // Send can't be used here, since it is tied to kOut, 02h.
  ASSERT_EQ(msc->Transfer(0x01, cbw).kind, Kind::Ack);
  ASSERT_TRUE(msc->AwaitsResetRecovery());
  EXPECT_EQ(ClearHalt(0x01).kind, Kind::Ack);
  EXPECT_FALSE(msc->AwaitsResetRecovery());
}

TEST_F(MscModelTest, ClassRequestsWithTheirParametersOnly) {
  MscSpec spec;
  spec.target = OneDisk();
  spec.target.luns.push_back(spec.target.luns[0]);
  spec.target.luns.push_back(spec.target.luns[0]);
  Make(spec);
  Bytes lun(1, 0xEE);
  const DeviceReply maxLun = msc->Control({0xA1, 0xFE, 0, 0, 1}, lun);
  EXPECT_EQ(maxLun.kind, Kind::Ack);
  EXPECT_EQ(maxLun.length, 1u);
  // Get Max LUN answers the highest LUN number and not the count, so three LUNs give 2.
  EXPECT_EQ(lun[0], 2);
  EXPECT_EQ(msc->Control({0xA1, 0xFE, 1, 0, 1}, lun).kind, Kind::Stall);  // wValue not 0
  EXPECT_EQ(msc->Control({0xA1, 0xFE, 0, 1, 1}, lun).kind, Kind::Stall);  // another interface
  EXPECT_EQ(msc->Control({0xA1, 0xFE, 0, 0, 2}, lun).kind, Kind::Stall);  // wLength not 1
  // The reset is held to its parameters just like Get Max LUN: a value or an interface other than
  // 0 is stalled.
  EXPECT_EQ(Reset(1).kind, Kind::Stall);
  EXPECT_EQ(Reset(0, 1).kind, Kind::Stall);
  EXPECT_EQ(Reset().kind, Kind::Ack);
  Bytes none;
  EXPECT_EQ(msc->Control({0x21, 0xFD, 0, 0, 0}, none).kind, Kind::Stall);  // not a bulk-only request
}

// The class reset ends the command without leaving a halt behind, so a new CBW is taken directly.
// Outside the invalid state the host has no pipes to clear.
TEST_F(MscModelTest, TheResetEndsACommandInProgress) {
  Make();
  ASSERT_EQ(Send(Cbw(0x80, 512, Read10(0, 1))).kind, Kind::Ack);
  EXPECT_EQ(Reset().kind, Kind::Ack);
  EXPECT_EQ(Receive(512).kind, Kind::NoAnswer);  // no data stage any more
  ASSERT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().status, 0);
}

// The CSW knobs of a faulty device.
struct CswKnob {
  const char* name;
  // A plain function pointer, so the lambdas in the table can't capture anything; a knob has to be
  // written out in full there.
  void (*apply)(MscSpec&);
  uint32_t signature;
  uint32_t tag;
  uint8_t status;
  uint32_t residue;   // of a case 4 command (L = 512)
  // Also decides how the test reads the answer: 0 means that an error is expected, and the fields
  // before it are then not compared.
  size_t length;      // bytes moved; 0 for babble
};

class MscCswKnobs : public MscModelTest, public ::testing::WithParamInterface<CswKnob> {};

TEST_P(MscCswKnobs, ChangeEveryCsw) {
  MscSpec spec;
  GetParam().apply(spec);
  Make(spec);
  // Case 4 is used because its sound residue is 512. With a residue of 0, the knob that reports
  // zero could not be told from a sound device.
  ASSERT_EQ(Send(Cbw(0x80, 512, Read10(0, 0))).kind, Kind::Ack);
  EXPECT_EQ(Receive(512).kind, Kind::Stall);
  ASSERT_EQ(ClearHalt(kIn).kind, Kind::Ack);
  Bytes bytes;
  // Receive and not ReadCsw, because the test needs the reply's kind and the raw bytes, and
  // ReadCsw drops the fields of a CSW below 13 bytes.
  const DeviceReply reply = Receive(13, &bytes);
  // 14 bytes against the 13 asked for end as babble, an error without a CSW to look at.
  if (GetParam().length == 0) {
    EXPECT_EQ(reply.kind, Kind::Error);
    EXPECT_EQ(reply.statusByte, status_byte::kBabble);
    return;
  }
  ASSERT_EQ(reply.kind, Kind::Ack);
  ASSERT_EQ(bytes.size(), GetParam().length);
  const auto word = [&](size_t at) {
    return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
  };
  EXPECT_EQ(word(0), GetParam().signature);
  EXPECT_EQ(word(4), GetParam().tag);
  EXPECT_EQ(word(8), GetParam().residue);
  // The 12-byte CSW ends with the residue in bytes 8 to 11 and has no status byte.
  if (bytes.size() >= 13) {
    EXPECT_EQ(bytes[12], GetParam().status);
  }
}

// "sound" is the baseline for the others. OverLength reports 512 + 1 = 513, more than the host
// announced. The swapped signature is 0x53425355 with its bytes reversed. The two case answers
// differ in the case they name: {4, 1, 7} matches this command and gives status 1 and residue 7,
// while {6, 2, 7} names a case that doesn't occur here and must leave the CSW sound.
INSTANTIATE_TEST_SUITE_P(
    Knobs, MscCswKnobs,
    ::testing::Values(
        CswKnob{"sound", [](MscSpec&) {}, 0x53425355, kTag, 0, 512, 13},
        CswKnob{"tagZero", [](MscSpec& s) { s.cswTag = 0; }, 0x53425355, 0, 0, 512, 13},
        CswKnob{"signatureSwapped", [](MscSpec& s) { s.cswSignatureSwapped = true; }, 0x55534253, kTag, 0, 512, 13},
        CswKnob{"twelveBytes", [](MscSpec& s) { s.cswLength = 12; }, 0x53425355, kTag, 0, 512, 12},
        CswKnob{"fourteenBytes", [](MscSpec& s) { s.cswLength = 14; }, 0, 0, 0, 0, 0},
        CswKnob{"status3", [](MscSpec& s) { s.cswStatus = 3; }, 0x53425355, kTag, 3, 512, 13},
        CswKnob{"residueOverLength", [](MscSpec& s) { s.cswResidue = MscSpec::Residue::OverLength; }, 0x53425355,
                kTag, 0, 513, 13},
        CswKnob{"residueZero", [](MscSpec& s) { s.cswResidue = MscSpec::Residue::Zero; }, 0x53425355, kTag, 0, 0, 13},
        CswKnob{"caseAnswer", [](MscSpec& s) { s.caseAnswer = MscCaseAnswer{4, 1, 7}; }, 0x53425355, kTag, 1, 7, 13},
        CswKnob{"otherCaseAnswer", [](MscSpec& s) { s.caseAnswer = MscCaseAnswer{6, 2, 7}; }, 0x53425355, kTag, 0,
                512, 13}),
    [](const auto& info) { return std::string(info.param.name); });

// A CSW knob limited to one operation code or one status leaves the other
// CSWs sound.
TEST_F(MscModelTest, ACswKnobLimitedToOneCommandOrOneStatus) {
  MscSpec tagged;
  tagged.cswTag = 7;
  // The limit is the operation code of the command that the CSW belongs to: TEST UNIT READY keeps
  // the sound tag and REQUEST SENSE gets 7.
  tagged.cswTagOn.opcode = 0x03;
  Make(tagged);
  ASSERT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().tag, kTag);
  ASSERT_EQ(Send(Cbw(0x80, 18, kRequestSense)).kind, Kind::Ack);
  ASSERT_EQ(Receive(18).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().tag, 7u);
  MscSpec swapped;
  swapped.target = OneDisk();  // a unit attention is due: the first TEST UNIT READY fails
  swapped.cswSignatureSwapped = true;
  // The limit looks at the status the CSW reports. The first TEST UNIT READY fails on the unit
  // attention and gets the swapped signature; the second passes with status 0 and a sound one.
  swapped.cswSignatureOn.status = 1;
  Make(swapped);
  ASSERT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Ack);
  Csw failed = ReadCsw();
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.signature, 0x55534253u);
  ASSERT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().signature, 0x53425355u);
}

// The residue kinds of a faulty device on a case 6 command (all 512 bytes
// moved: the sound residue is 0), limited to READ(10).
TEST_F(MscModelTest, ResidueOfBytesMovedOrOfTheWholeLength) {
  // On a case 6 command Moved and WholeLength both give 512, so this pair of values can't separate
  // them. The case 5 command further down does.
  for (const auto& [kind, expected] : {std::pair{MscSpec::Residue::Moved, 512u},
                                       std::pair{MscSpec::Residue::WholeLength, 512u},
                                       std::pair{MscSpec::Residue::Zero, 0u}}) {
    MscSpec spec;
    spec.cswResidue = kind;
    spec.cswResidueOn.opcode = 0x28;
    Make(spec);
    ASSERT_EQ(Send(Cbw(0x80, 512, Read10(0, 1))).kind, Kind::Ack);
    ASSERT_EQ(Receive(512).kind, Kind::Ack);
    EXPECT_EQ(ReadCsw().residue, expected);
    // Case 5: 512 of 1024 moved.
    ASSERT_EQ(Send(Cbw(0x80, 1024, Read10(0, 1))).kind, Kind::Ack);
    ASSERT_EQ(Receive(1024).kind, Kind::Stall);
    ASSERT_EQ(ClearHalt(kIn).kind, Kind::Ack);
    // Moved gives 512, WholeLength 1024 and Zero 0. The sound residue is 1024 - 512 = 512 here,
    // the same as Moved, so it takes the case 6 command above to see that fault.
    EXPECT_EQ(ReadCsw().residue, kind == MscSpec::Residue::WholeLength ? 1024u : expected);
    // Another command keeps the sound residue: REQUEST SENSE of 18 for 20.
    ASSERT_EQ(Send(Cbw(0x80, 20, Bytes{0x03, 0, 0, 0, 20, 0})).kind, Kind::Ack);
    ASSERT_EQ(Receive(20).kind, Kind::Stall);
    ASSERT_EQ(ClearHalt(kIn).kind, Kind::Ack);
    // 20 announced less the 18 bytes of sense. Operation code 0x03 is outside the limit of 0x28,
    // so this holds for the three kinds.
    EXPECT_EQ(ReadCsw().residue, 2u);
  }
}

// The faulty answers to a CBW that is not valid.
TEST_F(MscModelTest, AnInvalidCbwAnsweredWithAPhaseError) {
  MscSpec spec;
  spec.invalidCbw = MscSpec::InvalidCbw::PhaseError;
  Make(spec);
  EXPECT_EQ(Send(Resized(Cbw(0, 0, kTestUnitReady), 30)).kind, Kind::Ack);
  // In place of halting and waiting for a reset, the device goes straight to a CSW with status 2.
  // The tests can send the next CBW without any recovery.
  EXPECT_FALSE(msc->AwaitsResetRecovery());
  EXPECT_FALSE(Halted(kOut));
  const Csw csw = ReadCsw();
  EXPECT_EQ(csw.status, 2);
  EXPECT_EQ(csw.tag, kTag);
  EXPECT_EQ(msc->Cases().back(), 0);
  // A CBW cut right after its tag still has it echoed; one cut inside it gets 0.
  EXPECT_EQ(Send(Resized(Cbw(0, 0, kTestUnitReady), 8)).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().tag, kTag);
  EXPECT_EQ(Send(Resized(Cbw(0, 0, kTestUnitReady), 7)).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().tag, 0u);
}

// The phase-error answer belongs to the command the cut CBW names, when it
// reaches its operation code (byte 15): a CSW knob limited to that code
// changes it.
TEST_F(MscModelTest, APhaseErrorAnswerToACutCbwIsItsCommandsForTheCswKnobs) {
  MscSpec spec;
  spec.invalidCbw = MscSpec::InvalidCbw::PhaseError;
  spec.cswTag = 7;
  spec.cswTagOn.opcode = 0x12;
  Make(spec);
  // 16 bytes end with index 15, the operation code 0x12, so the limited knob applies. At 15 bytes
  // the code is gone, the knob has nothing to match, and the sound tag is echoed.
  EXPECT_EQ(Send(Resized(Cbw(0x80, 36, kInquiry36), 16)).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().tag, 7u);
  EXPECT_EQ(Send(Resized(Cbw(0x80, 36, kInquiry36), 15)).kind, Kind::Ack);  // cut before the code
  EXPECT_EQ(ReadCsw().tag, kTag);
}

// The host does the full recovery in the right order and the device still refuses to leave the
// state. Both halts do clear, so GET_STATUS looks healthy; AwaitsResetRecovery and the stalled CBW
// show that nothing was gained.
TEST_F(MscModelTest, AResetThatKeepsTheInvalidState) {
  MscSpec spec;
  spec.invalidCbw = MscSpec::InvalidCbw::ResetKeepsState;
  Make(spec);
  EXPECT_EQ(Send(Resized(Cbw(0, 0, kTestUnitReady), 32)).kind, Kind::Ack);
  EXPECT_EQ(Reset().kind, Kind::Ack);
  EXPECT_EQ(ClearHalt(kOut).kind, Kind::Ack);
  EXPECT_EQ(ClearHalt(kIn).kind, Kind::Ack);
  EXPECT_TRUE(msc->AwaitsResetRecovery());
  EXPECT_FALSE(Halted(kOut));
  EXPECT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Stall);
  // A bus reset ends it.
  msc->OnBusReset();
  EXPECT_FALSE(msc->AwaitsResetRecovery());
}

TEST_F(MscModelTest, AClearThatEndsTheInvalidStateButKeepsTheHalt) {
  MscSpec spec;
  spec.invalidCbw = MscSpec::InvalidCbw::ClearKeepsHalt;
  Make(spec);
  EXPECT_EQ(Send(WithByte(Cbw(0, 0, kTestUnitReady), 0, 0xEF)).kind, Kind::Ack);
  EXPECT_EQ(ClearHalt(kIn).kind, Kind::Ack);
  // The reverse of the sound device: the clear is acknowledged and ends the state, but the halt it
  // was meant for stays.
  EXPECT_TRUE(Halted(kIn));
  EXPECT_FALSE(msc->AwaitsResetRecovery());
  // Out of the state, a clear clears.
  EXPECT_EQ(ClearHalt(kOut).kind, Kind::Ack);
  EXPECT_FALSE(Halted(kOut));
}

TEST_F(MscModelTest, ACaseAnswerAfterSoundOnesAndForSomeTimes) {
  MscSpec spec;
  // The answer is for case 1: status 2, no residue of its own, after 2 sound answers, for 1 time.
  // Four TEST UNIT READY commands therefore report 0, 0, 2, 0.
  spec.caseAnswer = MscCaseAnswer{1, 2, std::nullopt, 2, 1};
  Make(spec);
  for (uint8_t expected : {0, 0, 2, 0}) {
    ASSERT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Ack);
    EXPECT_EQ(ReadCsw().status, expected);
  }
  // A power-up counts again.
  msc->OnDetach();
  // Goes through the whole attach again, on the same model and not with Make, which would build a
  // new one and prove nothing about the counter.
  msc->OnAttach(UsbSpeed::High);
  msc->OnBusReset();
  msc->OnAddress(3);
  Bytes none;
  ASSERT_EQ(msc->Control({0x00, request::kSetConfiguration, 1, 0, 0}, none).kind, Kind::Ack);
  for (uint8_t expected : {0, 0, 2}) {
    ASSERT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Ack);
    EXPECT_EQ(ReadCsw().status, expected);
  }
}

TEST_F(MscModelTest, PadBytesAreIgnoredUnlessAFaultyDeviceChecksThem) {
  Bytes padded = Cbw(0, 0, kTestUnitReady);
  // The CDB of 6 bytes fills 15 to 20, so the pad runs from 21 to the last byte, 30.
  for (size_t i = 21; i < 31; ++i) padded[i] = 0x55;
  Make();
  ASSERT_EQ(Send(padded).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().status, 0);
  MscSpec spec;
  spec.padBytesChecked = true;
  Make(spec);
  ASSERT_EQ(Send(padded).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().status, 2);
  // The same device runs a CBW with a zero pad, so the phase error came from the pad bytes and
  // left nothing behind.
  ASSERT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().status, 0);
}

TEST_F(MscModelTest, APhaseErrorOnTheListedOperationCodes) {
  MscSpec spec;
  spec.phaseErrorOn = {0x9E};
  Make(spec);
  const Bytes readCapacity16 = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0};
  ASSERT_EQ(Send(Cbw(0x80, 32, readCapacity16)).kind, Kind::Ack);
  // The data stage is complete and sound; the fault shows up in the CSW alone. READ CAPACITY(10)
  // isn't on the list and ends with status 0.
  EXPECT_EQ(Receive(32).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().status, 2);
  ASSERT_EQ(Send(Cbw(0x80, 8, kReadCapacity)).kind, Kind::Ack);
  EXPECT_EQ(Receive(8).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().status, 0);
}

TEST_F(MscModelTest, ACommandOverMaxTransferBlocksIsNeverAnsweredUntilAReset) {
  MscSpec spec;
  spec.maxTransferBlocks = 2;
  Make(spec);
  // Exactly the limit of 2 blocks still runs; 3 is the first count that doesn't.
  ASSERT_EQ(Send(Cbw(0x80, 1024, Read10(0, 2))).kind, Kind::Ack);
  EXPECT_EQ(Receive(1024).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().status, 0);
  ASSERT_EQ(Send(Cbw(0x80, 1536, Read10(0, 3))).kind, Kind::Ack);
  // The CBW itself was acknowledged, so the host first notices in the data stage. From then on
  // both pipes give no answer instead of a stall, and there is no halt to clear.
  EXPECT_EQ(Receive(1536).kind, Kind::NoAnswer);
  EXPECT_EQ(Receive(13).kind, Kind::NoAnswer);
  EXPECT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::NoAnswer);
  msc->OnBusReset();
  // The bus reset takes away the address and configuration, so both are given again before the
  // bulk pipes are used.
  msc->OnAddress(3);
  Bytes none;
  ASSERT_EQ(msc->Control({0x00, request::kSetConfiguration, 1, 0, 0}, none).kind, Kind::Ack);
  ASSERT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Ack);
  EXPECT_EQ(ReadCsw().status, 0);
}

TEST_F(MscModelTest, MaxLunReportedByAFaultyDevice) {
  MscSpec spec;
  // Reported as it is, though the target has one LUN. 16 doesn't fit into the four LUN bits of a
  // CBW.
  spec.maxLunReported = 16;
  Make(spec);
  Bytes lun(1);
  EXPECT_EQ(msc->Control({0xA1, 0xFE, 0, 0, 1}, lun).kind, Kind::Ack);
  EXPECT_EQ(lun[0], 16);
}

TEST_F(MscModelTest, APowerUpBringsTheUnitAttentionAndNotReadyBack) {
  MscSpec spec;
  spec.target = OneDisk(1);
  Make(spec);
  // The unit attention and the not-ready count are used up one after the other: the command that
  // fails on the unit attention doesn't take from the count of 1, so it takes two failures before
  // the third passes.
  for (uint8_t expected : {1, 1, 0}) {  // unit attention, not ready, ready
    ASSERT_EQ(Send(Cbw(0, 0, kTestUnitReady)).kind, Kind::Ack);
    EXPECT_EQ(ReadCsw().status, expected);
  }
  msc->OnDetach();
  msc->OnAttach(UsbSpeed::High);
  EXPECT_TRUE(msc->Target().UnitAttentionPending(0));
}

TEST_F(MscModelTest, AnswerDelayNaksEachStageThenAnswers) {
  // Under virtual time SleepMs moves the clock without waiting. Without it the test would take 5
  // seconds, and the exact comparison of the ready time with MonotonicMs() + 2500 could miss by a
  // millisecond.
  kx::platform::SetVirtualTimeForTesting(true);
  MscSpec spec;
  spec.answerDelayMs = 2500;
  Make(spec);
  const Bytes cbw = Cbw(0, 0, kTestUnitReady);
  EXPECT_EQ(Send(cbw).kind, Kind::NoAnswer);
  ASSERT_TRUE(msc->TransferReadyAtMs().has_value());
  EXPECT_EQ(*msc->TransferReadyAtMs(), kx::platform::MonotonicMs() + 2500);
  // False while the time is not up. The request is there to be taken once the 2500 ms have passed.
  EXPECT_FALSE(msc->TakeTransferReadyRequest());
  kx::platform::SleepMs(2500);
  EXPECT_TRUE(msc->TakeTransferReadyRequest());
  // The host has to send the same CBW again; the first attempt was NAKed and nothing was taken
  // from it.
  EXPECT_EQ(Send(cbw).kind, Kind::Ack);
  EXPECT_EQ(Receive(13).kind, Kind::NoAnswer);  // the CSW stage waits its own time
  kx::platform::SleepMs(2500);
  EXPECT_EQ(ReadCsw().status, 0);
  // Gives the real clock back to the tests that run after this one.
  kx::platform::SetVirtualTimeForTesting(false);
}

// ---- the bench file ----

TEST(MscBench, TheShippedProfilesLoad) {
  const BenchSpec bench = ReadBenchFile(kxtest::SourceDir() / "data/benches/msc.json");
  // Returns a reference into bench, so bench has to outlive the results. An unknown name is
  // reported as a failure and the first device stands in for it, since a reference has to refer to
  // something; the checks after it then run on the wrong device, so read the first message.
  const auto find = [&](const std::string& name) -> const DeviceSpec& {
    for (const DeviceSpec& d : bench.devices)
      if (d.name == name) return d;
    ADD_FAILURE() << name;
    return bench.devices.front();
  };
  const DeviceSpec& flash = find("bot-flash");
  EXPECT_EQ(flash.model, DeviceSpec::Model::Msc);
  ASSERT_EQ(flash.msc.target.luns.size(), 1u);
  EXPECT_EQ(flash.msc.target.luns[0].notReadyAfterPowerUp, 3u);
  EXPECT_EQ(flash.msc.target.luns[0].blockLength, 512u);
  const DeviceSpec& disk = find("bot-boot-disk");
  ASSERT_EQ(disk.msc.target.luns.size(), 2u);
  EXPECT_EQ(disk.msc.target.luns[1].peripheralType, 0x05);
  EXPECT_EQ(disk.msc.target.luns[1].blockLength, 2048u);
  EXPECT_EQ(find("bot-flash-discard").msc.invalidOut, MscSpec::InvalidOut::Discard);
  EXPECT_EQ(find("bot-flash-slow").msc.answerDelayMs, 2500u);
  EXPECT_EQ(find("bot-csw-tag-zero").msc.cswTag, 0u);
  EXPECT_EQ(find("bot-csw-short").msc.cswLength, 12u);
  EXPECT_EQ(find("bot-csw-residue-zero").msc.cswResidue, MscSpec::Residue::Zero);
  EXPECT_EQ(find("bot-sense-short").msc.target.requestSenseLength, 8u);
  // A copy keeps its base's LUNs unless it gives its own.
  EXPECT_EQ(find("bot-csw-tag-zero").msc.target.luns.size(), 1u);
  EXPECT_EQ(find("bot-inquiry-short").msc.target.luns[0].inquiryLength, 35u);
  const DeviceSpec& caseOne = find("bot-case1-phase-error");
  ASSERT_TRUE(caseOne.msc.caseAnswer.has_value());
  EXPECT_EQ(caseOne.msc.caseAnswer->caseNumber, 1);
  EXPECT_EQ(caseOne.msc.caseAnswer->status, 2);
  // The profile gives no residue, and the field stays empty rather than becoming 0, which would be
  // an answer of its own.
  EXPECT_FALSE(caseOne.msc.caseAnswer->residue.has_value());
}

TEST(MscBench, TheBootDiskAnswersItsHighestLun) {
  const BenchSpec bench = ReadBenchFile(kxtest::SourceDir() / "data/benches/msc.json");
  for (const DeviceSpec& d : bench.devices) {
    if (d.name != "bot-boot-disk") continue;
    // Built from the profile alone, with its own speed, descriptors and faults. This shows that
    // the shipped descriptors hold an interface the model accepts, which loading the file doesn't.
    MscModel disk(d.name, d.speed, d.descriptors, d.msc, d.faults);
    disk.OnAttach(d.speed);
    disk.OnBusReset();
    disk.OnAddress(1);
    Bytes none;
    ASSERT_EQ(disk.Control({0x00, request::kSetConfiguration, 1, 0, 0}, none).kind, Kind::Ack);
    Bytes lun(1, 0xEE);
    const DeviceReply reply = disk.Control({0xA1, 0xFE, 0, 0, 1}, lun);
    EXPECT_EQ(reply.kind, Kind::Ack);
    // The boot disk has two LUNs, so the highest number is 1. The 0xEE put in before would show if
    // the model acknowledged without writing.
    EXPECT_EQ(lun[0], 1);
    return;
  }
  // Reached when the loop found no device of that name; without it a renamed profile would let the
  // test pass unchecked.
  FAIL() << "no bot-boot-disk";
}

struct BadMsc {
  const char* name;
  const char* msc;
  // Part of the expected message, not the whole, so it should name what tells this error from
  // others.
  const char* problem;
};

class MscBenchErrors : public ::testing::TestWithParam<BadMsc> {};

TEST_P(MscBenchErrors, AreNamed) {
  // The parameter is pasted in as the value of "msc" in a bench whose other parts are meant to be
  // sound, with descriptors matching FlashDescriptors. The problem text then tells whether the
  // error came from the pasted part. It has to be a complete JSON value, or the parser would
  // complain about the syntax first.
  const std::string text = std::string(R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ], "devices": {
    "d": { "speed": "HS", "model": "msc", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 01 4B 00 01 00 00 00 01",
      "configurations": [ "09 02 20 00 01 01 00 80 32 09 04 00 00 02 08 06 50 00 07 05 81 02 00 02 00 07 05 02 02 00 02 00" ] },
      "msc": )") + GetParam().msc + " } } }";
  try {
    (void)ParseBenchText(text, "bench.json", ".");
    // Reached when no exception came. FAIL records the failure and returns; by default it doesn't
    // throw, so the handler below doesn't see it.
    FAIL() << "loaded";
  } catch (const BenchFileError& e) {
    EXPECT_NE(e.Problem().find(GetParam().problem), std::string::npos) << e.Problem();
  }
}

// Several entries sit just past a limit: a vendor of 9 characters where 8 fit, an INQUIRY of 37
// bytes where 36 is the most, case 0 below the range 1 to 13, and 256, the first number that is no
// operation code byte. Others leave out a field that gives an object its meaning, such as "kind",
// "value", "times" or "case".
INSTANTIATE_TEST_SUITE_P(
    Fields, MscBenchErrors,
    ::testing::Values(BadMsc{"unknownField", R"({ "luns": [ {} ], "speedy": 1 })", "unknown field \"speedy\""},
                      BadMsc{"noLuns", R"({ "luns": [] })", "1 to 16 LUNs"},
                      BadMsc{"invalidOut", R"({ "invalidOut": "drop" })", "\"stall\" or \"discard\""},
                      BadMsc{"residue", R"({ "cswResidue": "big" })", "\"moved\" or \"wholeLength\""},
                      BadMsc{"residueKindMissing", R"({ "cswResidue": { "status": 1 } })", "lacks the field \"kind\""},
                      BadMsc{"residueScopeStatus2", R"({ "cswResidue": { "kind": "zero", "status": 2 } })", "status"},
                      BadMsc{"tagValueMissing", R"({ "cswTag": { "opcode": "0x12" } })", "lacks the field \"value\""},
                      BadMsc{"signatureScopeField", R"({ "cswSignatureSwapped": { "lun": 1 } })", "unknown field \"lun\""},
                      BadMsc{"invalidCbw", R"({ "invalidCbw": "halt" })", "\"clearKeepsHalt\""},
                      BadMsc{"readCapacity16Mode", R"({ "luns": [ { "readCapacity16LastLba": "big" } ] })",
                             "\"readCapacity16LastLba\" is \"last\" or \"count\""},
                      BadMsc{"notReadyOnTimesMissing", R"({ "luns": [ { "notReadyAfterPowerUpOn": { "opcode": "0x25" } } ] })",
                             "lacks the field \"times\""},
                      BadMsc{"caseZero", R"({ "caseAnswer": { "case": 0 } })", "1 to 13"},
                      BadMsc{"caseMissing", R"({ "caseAnswer": { "status": 2 } })", "lacks the field \"case\""},
                      BadMsc{"vendorTooLong", R"({ "luns": [ { "vendor": "NINECHARS" } ] })", "at most 8"},
                      BadMsc{"blockLengthZero", R"({ "luns": [ { "blockLength": 0 } ] })", "must not be 0"},
                      BadMsc{"inquiryTooLong", R"({ "luns": [ { "inquiryLength": 37 } ] })", "more than 36"},
                      BadMsc{"readCapacityMode", R"({ "luns": [ { "readCapacity10LastLba": "big" } ] })",
                             "\"last\" or \"count\""},
                      BadMsc{"refusesNotAList", R"({ "luns": [ { "refuses": "0x5A" } ] })", "refuses"},
                      BadMsc{"phaseErrorOnTooBig", R"({ "phaseErrorOn": [ 256 ] })", "phaseErrorOn"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MscBench, MscBelongsToTheMscModel) {
  // The device has an empty "msc" object but no "model" field. Just the type of the exception is
  // checked here, not its text.
  const std::string text = R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ], "devices": {
    "d": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 01 4B 00 01 00 00 00 01" },
      "msc": { } } } })";
  EXPECT_THROW((void)ParseBenchText(text, "bench.json", "."), BenchFileError);
}

}  // namespace
}  // namespace rigsim
