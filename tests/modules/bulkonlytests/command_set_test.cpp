// The command set test: its template table by device type, the variations
// it sends, the judgement of each answer, the READ CAPACITY comparison, the
// end of the test, and the rows of a whole LUN against a scripted device.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <bulkonlytests/command_set.h>

#include "scripted_device.h"

namespace bot::testing {
namespace {

// Finds the template of an operation code, which sits at byte 15 because a row starts with the
// CBW. The reference points into the shared table, so tests that alter a row take a copy first.
const CommandTemplate& RowOf(uint8_t opcode) {
  for (const CommandTemplate& row : CommandTemplates())
    if (row[15] == opcode) return row;
  ADD_FAILURE() << "no row for " << int(opcode);
  // A reference has to be returned even when nothing matched. The failure is already recorded, so
  // the first row only serves to let the test finish.
  return CommandTemplates()[0];
}

// The operation codes whose flags for a device type have `bit`.
std::set<uint8_t> OpcodesWith(uint8_t deviceType, uint8_t bit) {
  std::set<uint8_t> out;
  for (const CommandTemplate& row : CommandTemplates()) {
    // TemplateFlags reports through this argument as well as by its result; only the flags matter
    // here.
    bool other = false;
    if ((TemplateFlags(row, deviceType, other) & bit) != 0) out.insert(row[15]);
  }
  return out;
}

// The sets expected for one device type. They hold operation codes rather than rows, so the order
// of the table plays no part in this test.
struct TypeRules {
  const char* name;
  uint8_t deviceType;
  bool other;
  std::set<uint8_t> required;
  std::set<uint8_t> optional;
  // Independent of the two sets above: for CD/DVD 0x28 is optional and yet needed for boot.
  std::set<uint8_t> forBoot;
};

class CommandSetTypes : public ::testing::TestWithParam<TypeRules> {};

TEST_P(CommandSetTypes, RequiredOptionalAndBootRowsByDeviceType) {
  const TypeRules& t = GetParam();
  // Starts as the opposite of the expected value, so the comparison passes only if TemplateFlags
  // really writes it.
  bool other = !t.other;
  (void)TemplateFlags(CommandTemplates()[0], t.deviceType, other);
  EXPECT_EQ(other, t.other);
  // Whole sets are compared, so a row that wrongly gains a flag fails just as one that lost it.
  EXPECT_EQ(OpcodesWith(t.deviceType, kRequired), t.required);
  EXPECT_EQ(OpcodesWith(t.deviceType, kOptional), t.optional);
  EXPECT_EQ(OpcodesWith(t.deviceType, kBootRequired), t.forBoot);
  // Every row is required, optional or not applicable, never two of them.
  for (const CommandTemplate& row : CommandTemplates()) {
    bool ignored = false;
    const uint8_t flags = TemplateFlags(row, t.deviceType, ignored);
    // Counts the set bits among the three exclusive flags. The boot flag is left out of the mask
    // because it comes on top of one of them.
    EXPECT_EQ(__builtin_popcount(flags & (kRequired | kOptional | kNotApplicable)), 1) << int(row[15]);
  }
}

// The three direct-access types share one rule set. In the sequential row 0x28 is needed for boot
// although it is neither required nor optional, so it must be not applicable as well; this fits
// the tape test further down, which ends with a device that is not bootable.
INSTANTIATE_TEST_SUITE_P(
    Types, CommandSetTypes,
    ::testing::Values(
        TypeRules{"directAccess", 0x00, false, {0x12, 0x03, 0x00, 0x28, 0x25, 0x2A},
                  {0xA8, 0x9E, 0xAA, 0x15, 0x55, 0x1A, 0x5A, 0x1E, 0x1B, 0x2F}, {0x12, 0x03, 0x00, 0x28, 0x25, 0x2A, 0x5A}},
        TypeRules{"opticalMemory", 0x07, false, {0x12, 0x03, 0x00, 0x28, 0x25, 0x2A},
                  {0xA8, 0x9E, 0xAA, 0x15, 0x55, 0x1A, 0x5A, 0x1E, 0x1B, 0x2F}, {0x12, 0x03, 0x00, 0x28, 0x25, 0x2A, 0x5A}},
        TypeRules{"simplifiedDirectAccess", 0x0E, false, {0x12, 0x03, 0x00, 0x28, 0x25, 0x2A},
                  {0xA8, 0x9E, 0xAA, 0x15, 0x55, 0x1A, 0x5A, 0x1E, 0x1B, 0x2F}, {0x12, 0x03, 0x00, 0x28, 0x25, 0x2A, 0x5A}},
        // CD/DVD: READ(12), READ TOC and START STOP UNIT required, WRITE(10) optional.
        TypeRules{"cdDvd", 0x05, false, {0x12, 0x03, 0x00, 0xA8, 0x25, 0x1B, 0x43},
                  {0x28, 0x9E, 0x2A, 0xAA, 0x15, 0x55, 0x1A, 0x5A, 0x1E, 0x2F}, {0x12, 0x03, 0x00, 0x28, 0x25, 0x43}},
        // Sequential access: only the first three and MODE SENSE(10) apply.
        TypeRules{"sequential", 0x01, true, {0x12, 0x03, 0x00}, {0x5A}, {0x12, 0x03, 0x00, 0x28}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the table itself, without a device: the header that the rows share, their order with the
// number of variations, and chosen command bytes.
TEST(CommandSetTable, SeventeenRowsOfWholeCbwsWithTheirVariationCounts) {
  std::vector<std::pair<uint8_t, uint8_t>> rows;
  for (const CommandTemplate& row : CommandTemplates()) {
    const CommandBlockWrapper cbw = TemplateCbw(row);
    EXPECT_EQ(cbw.dCBWSignature, kCbwSignature);
    EXPECT_EQ(cbw.dCBWTag, kCbwTag);
    rows.emplace_back(cbw.CBWCB[0], row[kVariations]);
  }
  // A vector keeps the order, so moving a row fails the test. The tape test scripts its answers in
  // table order and depends on the same sequence and counts.
  const std::vector<std::pair<uint8_t, uint8_t>> order = {
      {0x12, 7}, {0x03, 5}, {0x00, 1}, {0x28, 5}, {0xA8, 5}, {0x25, 1}, {0x9E, 1}, {0x2A, 5}, {0xAA, 5},
      {0x15, 1}, {0x55, 1}, {0x1A, 1}, {0x5A, 1}, {0x1E, 1}, {0x1B, 1}, {0x43, 1}, {0x2F, 5}};
  EXPECT_EQ(rows, order);
  // READ CAPACITY(16) is a service action, 0x10 in byte 1. Its allocation length ends at byte 13,
  // and the 0x20 there has to agree with the transfer length of 32.
  const CommandBlockWrapper sixteen = TemplateCbw(RowOf(0x9E));
  EXPECT_EQ(sixteen.bCBWCBLength, 16);
  EXPECT_EQ(sixteen.dCBWDataTransferLength, 32u);
  EXPECT_EQ(sixteen.CBWCB[1], 0x10);
  EXPECT_EQ(sixteen.CBWCB[13], 0x20);
  const CommandBlockWrapper modeSense10 = TemplateCbw(RowOf(0x5A));
  // Page code 0x3F asks for all mode pages, and byte 8 is the low byte of the allocation length,
  // here 8.
  EXPECT_EQ(modeSense10.CBWCB[2], 0x3F);
  EXPECT_EQ(modeSense10.CBWCB[8], 8);
  EXPECT_EQ(modeSense10.bmCBWFlags, kDataIn);
  EXPECT_EQ(TemplateCbw(RowOf(0x43)).CBWCB[8], 4);
  EXPECT_EQ(TemplateCbw(RowOf(0x1B)).CBWCB[4], 1);
  EXPECT_EQ(TemplateCbw(RowOf(0x2A)).bmCBWFlags, 0);
}

struct VariationCase {
  const char* name;
  uint8_t opcode;
  // Counts from 0, so the last variation of a command sent five times is 4.
  uint32_t i;
  uint32_t blockSize;
  uint32_t length;
  uint8_t flags;
  // Position of the high byte of a 16-bit big-endian count: 7 in the 10-byte commands and 8 in the
  // 12-byte ones, where it is the lower half of a 32-bit count.
  size_t countAt;  // CB byte of the block count (0: none)
  uint16_t count;
};

class CommandSetVariations : public ::testing::TestWithParam<VariationCase> {};

// Prepares one variation of a template and reads the result back as a CBW, so the edits are
// checked at the places a device would see them.
TEST_P(CommandSetVariations, SetTheLengthDirectionAndBlockCount) {
  const VariationCase& c = GetParam();
  // A copy, because PrepareVariation writes into the row it is given and the shared table must
  // keep its template values for the other tests.
  CommandTemplate row = RowOf(c.opcode);
  PrepareVariation(row, 3, c.i, c.blockSize);
  const CommandBlockWrapper cbw = TemplateCbw(row);
  EXPECT_EQ(cbw.bCBWLUN, 3);
  EXPECT_EQ(cbw.dCBWDataTransferLength, c.length);
  EXPECT_EQ(cbw.bmCBWFlags, c.flags);
  if (c.countAt != 0) {
    EXPECT_EQ(cbw.CBWCB[c.countAt], c.count >> 8);
    EXPECT_EQ(cbw.CBWCB[c.countAt + 1], c.count & 0xFF);
    EXPECT_EQ(cbw.CBWCB[c.countAt - 1], 0);  // READ(12)'s bytes 6-7 stay 0; (10)'s group byte too
  }
}

// The count is the transfer size divided by the block size: 4096 / 512 = 8, 65536 / 512 = 128,
// 8192 / 2048 = 4. VERIFY counts 32768 / 512 = 64 blocks but announces no data. A block of 8192
// bytes does not fit into 4096 and gives 0, and 65536 one-byte blocks exceed 16 bits and wrap to
// 0. An IN command with length 0 loses its direction flag.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandSetVariations,
    ::testing::Values(VariationCase{"inquiryNone", 0x12, 0, 512, 0, 0x00, 0, 0},
                      VariationCase{"inquiryOne", 0x12, 1, 512, 1, 0x80, 0, 0},
                      VariationCase{"inquiry36", 0x12, 5, 512, 36, 0x80, 0, 0},
                      VariationCase{"inquiry255", 0x12, 6, 512, 255, 0x80, 0, 0},
                      VariationCase{"senseNone", 0x03, 0, 512, 0, 0x00, 0, 0},
                      VariationCase{"sense18", 0x03, 3, 512, 18, 0x80, 0, 0},
                      VariationCase{"read10First", 0x28, 0, 512, 4096, 0x80, 7, 8},
                      VariationCase{"write10Largest", 0x2A, 4, 512, 65536, 0x00, 7, 128},
                      VariationCase{"read12AtCdBlocks", 0xA8, 1, 2048, 8192, 0x80, 8, 4},
                      VariationCase{"write12", 0xAA, 2, 512, 16384, 0x00, 8, 32},
                      VariationCase{"verifyMovesNothing", 0x2F, 3, 512, 0, 0x00, 7, 64},
                      VariationCase{"bigBlocksCountNone", 0x28, 0, 8192, 4096, 0x80, 7, 0},
                      VariationCase{"oneByteBlocksWrap", 0x28, 4, 1, 65536, 0x80, 7, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandSetVariation, AWrite10Of64KiBAt512SendsBytes7And8As0080) {
  CommandTemplate row = RowOf(0x2A);
  PrepareVariation(row, 0, 4, 512);
  const CommandBlockWrapper cbw = TemplateCbw(row);
  // 65536 / 512 is 128, or 0x0080. The high byte comes first, so a swapped byte order would show
  // as 0x80 here.
  EXPECT_EQ(cbw.CBWCB[7], 0x00);
  EXPECT_EQ(cbw.CBWCB[8], 0x80);
}

TEST(CommandSetVariation, ABlockLengthOfZeroCountsIn512ByteBlocks) {
  RecordingLog log;
  // The block size serves as a divisor, so a zero reported by the device has to be replaced before
  // counts are worked out. The replacement is logged as an error.
  EXPECT_EQ(BlockSizeForCounts(log, 0), 512u);
  EXPECT_EQ(log.Count(TEST_STATUS_ERROR), 1u);
  RecordingLog quiet;
  EXPECT_EQ(BlockSizeForCounts(quiet, 2048), 2048u);
  EXPECT_TRUE(quiet.lines.empty());
}

// ---- one answer judged ----

struct AnswerCase {
  const char* name;
  // In the table below 0x02 marks required commands and 0x04 optional ones. The bit 0x80 is set in
  // the cases where the answer costs the device its bootable state.
  uint8_t flags;
  uint32_t length;
  RETURN_CODE rc;
  uint8_t cswStatus;
  BOTSenseResult sense;
  // How the run goes on: with the next variation, with the next row, or not at all.
  VariationEnd end;
  std::vector<uint32_t> rows;
  // Separate from bootable, since the two move independently: a required command refused with
  // another sense code loses bootable without failing, and a phase error without the boot bit does
  // the reverse.
  bool failed;
  bool bootable;
  const char* line;  // a line the log holds ("" none)
};

class CommandSetAnswers : public ::testing::TestWithParam<AnswerCase> {};

// Feeds one scripted answer to JudgeVariation and checks where the run goes next, the failed rows,
// the fail bit and the bootable state. No device takes part.
TEST_P(CommandSetAnswers, AreJudgedByTheRowsFlags) {
  const AnswerCase& c = GetParam();
  RecordingLog log;
  CommandSetHooks hooks;
  // Both hooks say that nothing has gone wrong before this answer, so the judgement may log its
  // own lines.
  hooks.testFailed = [] { return false; };
  hooks.testAborted = [] { return false; };
  std::vector<uint8_t> buffer(kCommandSetBuffer, 0x5A);
  CommandSetState state;
  // The state only borrows the buffer, so the vector has to live as long as the state is used.
  state.buffer = buffer.data();
  // The operation code is the same in all cases. What varies is the length, the flags and the
  // answer, and the line about a refused required command therefore names 0x12.
  const CommandBlockWrapper cbw = MakeCbw(0, kDataIn, c.length, {0x12});
  EXPECT_EQ(JudgeVariation(log, hooks, c.flags, cbw, c.rc, c.cswStatus, c.sense, state), c.end);
  EXPECT_EQ(log.FailedRows(), c.rows);
  EXPECT_EQ((state.status & TEST_STATUS_FAIL) != 0, c.failed);
  EXPECT_EQ(state.bootable, c.bootable);
  if (std::string(c.line).empty()) return;
  EXPECT_TRUE(log.Has(c.line)) << c.line;
}

// Sense key 5 with code 0x20 says that the device does not know the operation code. This is the
// answer that counts as not supporting a command.
constexpr BOTSenseResult kInvalidOpcode{1, 5, 0x20, 0};
// Code 0x24 says that a field of the command block was refused, so the command itself is known. A
// required command is therefore not failed for it.
constexpr BOTSenseResult kInvalidField{1, 5, 0x24, 0};
constexpr BOTSenseResult kNoSense{0, 0, 0, 0};

// The length decides before the flags do: with status 1 or 2, lengths 0, 1 and 5 are tolerated. A
// time-out is tolerated at 255 but at 36 sets the fail bit and skips the row. At an even length a
// phase error fails row 535 for a required command and 536 for an optional one. A transport abort
// ends the test without setting the fail bit.
INSTANTIATE_TEST_SUITE_P(
    Answers, CommandSetAnswers,
    ::testing::Values(
        AnswerCase{"requiredPasses", 0x82, 36, 0, 0, kNoSense, VariationEnd::Next, {}, false, true, ""},
        AnswerCase{"oddLengthFailureAllowed", 0x82, 1, 0, 1, kInvalidOpcode, VariationEnd::Next, {}, false, true,
                   "Allowing Errors on odd-byte transfers"},
        AnswerCase{"oddLengthPhaseErrorAllowed", 0x82, 5, 0, 2, kNoSense, VariationEnd::Next, {}, false, true,
                   "Allowing Errors on odd-byte transfers"},
        AnswerCase{"zeroLengthFailureAllowed", 0x82, 0, 0, 1, kInvalidOpcode, VariationEnd::Next, {}, false, true,
                   "Allowing Errors on odd-byte transfers"},
        AnswerCase{"requiredRefusedAsUnknown", 0x82, 36, 0, 1, kInvalidOpcode, VariationEnd::Next, {535}, true, false,
                   "Command set 0x12 is required for device to be considered compliant with"},
        AnswerCase{"requiredOtherSenseAllowed", 0x82, 36, 0, 1, kInvalidField, VariationEnd::Next, {}, false, false,
                   "Allowing response for sense code = 0x5/0x24/0x0"},
        AnswerCase{"requiredWithoutSense", 0x02, 36, 0, 1, kNoSense, VariationEnd::Next, {535}, true, true, ""},
        AnswerCase{"requiredPhaseError", 0x02, 36, 0, 2, kInvalidField, VariationEnd::Next, {535}, true, true, ""},
        AnswerCase{"optionalPhaseError", 0x04, 8, 0, 2, kNoSense, VariationEnd::Next, {536}, true, true,
                   "CSW status should be 0x0 or 0x1"},
        AnswerCase{"optionalStatus3", 0x04, 8, 0, 3, kNoSense, VariationEnd::Next, {536}, true, true, ""},
        AnswerCase{"optionalRefused", 0x04, 8, 0, 1, kInvalidOpcode, VariationEnd::Next, {}, false, true, ""},
        AnswerCase{"optionalForBootRefused", 0x84, 8, 0, 1, kInvalidOpcode, VariationEnd::Next, {}, false, false,
                   "the Bootability specification."},
        AnswerCase{"expectedFailureOnOddLength", 0x82, 255, kTimeout, 0, kNoSense, VariationEnd::Next, {}, false, true,
                   "Allowing Errors on odd-byte transfers"},
        AnswerCase{"timeoutOnEvenLengthSkipsTheRow", 0x82, 36, kTimeout, 0, kNoSense, VariationEnd::SkipRow, {}, true,
                   true, "MSC Command Failed.  Skipping to next command set."},
        AnswerCase{"failureSkipsTheRow", 0x04, 1, kFailed, 0, kNoSense, VariationEnd::SkipRow, {}, true, true,
                   "MSC Command Failed.  Skipping to next command set."},
        AnswerCase{"abortEndsTheTest", 0x82, 36, kAbort, 0, kNoSense, VariationEnd::EndTest, {}, false, true,
                   "Command Set Test aborted.  Exiting"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandSetAnswer, AnAbortLineOnlyWhenTheTestWasNotAbortedAlready) {
  RecordingLog log;
  CommandSetHooks hooks;
  hooks.testFailed = [] { return true; };
  // The hook alone ends the test here: the return code is kFailed and not kAbort, yet the result
  // is EndTest and the status gets both the abort and the fail bit.
  hooks.testAborted = [] { return true; };
  std::vector<uint8_t> buffer(kCommandSetBuffer);
  CommandSetState state;
  state.buffer = buffer.data();
  const CommandBlockWrapper cbw = MakeCbw(0, kDataIn, 36, {0x12});
  EXPECT_EQ(JudgeVariation(log, hooks, 0x82, cbw, kFailed, 0, {}, state), VariationEnd::EndTest);
  EXPECT_FALSE(log.Has("aborted"));
  EXPECT_NE(state.status & TEST_STATUS_ABORT, 0u);
  EXPECT_NE(state.status & TEST_STATUS_FAIL, 0u);
  // A failure of a test that failed already adds no line of its own.
  RecordingLog second;
  // testFailed still says true, so only the abort is taken back. The same state is used again with
  // its bits still set, which is why the second call is checked by its result and its log alone.
  hooks.testAborted = [] { return false; };
  EXPECT_EQ(JudgeVariation(second, hooks, 0x82, cbw, kFailed, 0, {}, state), VariationEnd::SkipRow);
  EXPECT_FALSE(second.Has("MSC Command Failed"));
}

// Hands the judge two kinds of capacity data and checks what it stores. CompareReadCapacity later
// works from these fields and not from the buffer.
TEST(CommandSetAnswer, ReadCapacityAnswersAreRemembered) {
  RecordingLog log;
  CommandSetHooks hooks;
  hooks.testFailed = [] { return false; };
  hooks.testAborted = [] { return false; };
  std::vector<uint8_t> buffer(kCommandSetBuffer, 0);
  CommandSetState state;
  state.buffer = buffer.data();
  // Two big-endian 32-bit values: the last block address 0x0001FFFF and the block length
  // 0x00000200, or 512.
  const uint8_t ten[] = {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00};
  std::copy(std::begin(ten), std::end(ten), buffer.begin());
  (void)JudgeVariation(log, hooks, 0x82, MakeCbw(0, kDataIn, 8, {0x25}), 0, 1, {}, state);
  EXPECT_FALSE(state.capacity.seen10);  // not with status 1
  (void)JudgeVariation(log, hooks, 0x82, MakeCbw(0, kDataIn, 8, {0x25}), 0, 0, {}, state);
  EXPECT_TRUE(state.capacity.seen10);
  EXPECT_EQ(state.capacity.lastLba10, 0x1FFFFu);
  EXPECT_EQ(state.capacity.blockLength10, 512u);
  // Here the address takes eight bytes, so the block length moves to bytes 8-11. The address
  // exceeds 32 bits (0x100000002), which shows that the upper half is kept.
  const uint8_t sixteen[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x10, 0x00};
  std::copy(std::begin(sixteen), std::end(sixteen), buffer.begin());
  // An answer to the 10-byte command must not mark the 16-byte one as seen, even though both are
  // read from the same buffer.
  EXPECT_FALSE(state.capacity.seen16);
  (void)JudgeVariation(log, hooks, 0x04, MakeCbw(0, kDataIn, 32, {0x9E, 0x10}), 0, 0, {}, state);
  EXPECT_TRUE(state.capacity.seen16);
  EXPECT_EQ(state.capacity.lastLba16, 0x100000002ull);
  EXPECT_EQ(state.capacity.blockLength16, 4096u);
}

// ---- READ CAPACITY(10) against (16) ----

struct CapacityCase {
  const char* name;
  // Three values for the 10-byte command, then three for the 16-byte one: whether it was answered,
  // the last block address, the block length. Empty braces mean that neither was answered.
  CapacitySeen seen;
  std::vector<uint32_t> rows;
  const char* line;
  TEST_STATUS lineStatus;
  const char* absent = "";  // a line the comparison must not log ("" none)
};

class CommandSetCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(CommandSetCapacity, AreComparedAfterTheRows) {
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  CompareReadCapacity(log, GetParam().seen, status);
  EXPECT_EQ(log.FailedRows(), GetParam().rows);
  // The fail bit and the failed rows must agree: a missing answer is logged, for the 10-byte
  // command even as an error, but neither fails a row nor sets the bit.
  EXPECT_EQ((status & TEST_STATUS_FAIL) != 0, !GetParam().rows.empty());
  EXPECT_TRUE(log.HasAt(GetParam().lineStatus, GetParam().line)) << GetParam().line;
  if (std::string(GetParam().absent).empty()) return;
  EXPECT_FALSE(log.Has(GetParam().absent)) << GetParam().absent;
}

// 0xFFFFFFFF from the 10-byte command means that the address may not fit into 32 bits. The 16-byte
// answer then has to be at least that: 0x100000000 and 0xFFFFFFFF pass, 0xFFFFFFFE fails row 538.
// Below that mark both addresses must be equal. Address and block size are judged separately, so
// two differences log the row twice.
INSTANTIATE_TEST_SUITE_P(
    Answers, CommandSetCapacity,
    ::testing::Values(
        CapacityCase{"neither", {}, {}, "READ CAPACITY(10) not supported.", TEST_STATUS_ERROR},
        CapacityCase{"neitherSixteen", {}, {}, "READ CAPACITY(16) not supported.", TEST_STATUS_INFO},
        CapacityCase{"onlyTen", {true, 99, 512, false, 0, 0}, {}, "READ CAPACITY(16) not supported.", TEST_STATUS_INFO},
        CapacityCase{"onlySixteen", {false, 0, 0, true, 99, 512}, {}, "READ CAPACITY(10) not supported.",
                     TEST_STATUS_ERROR, "READ CAPACITY(16) not supported."},
        CapacityCase{"equal", {true, 0xFFF, 512, true, 0xFFF, 512}, {}, "READ CAPACITY(16): 0x0000000000000FFF blocks",
                     TEST_STATUS_INFO},
        CapacityCase{"equalBlockSize", {true, 0xFFF, 512, true, 0xFFF, 512}, {},
                     "READ CAPACITY returns block size: 512 bytes.", TEST_STATUS_INFO},
        CapacityCase{"tenSaysLarger", {true, 0xFFFFFFFF, 512, true, 0x100000000ull, 512}, {},
                     "READ CAPACITY(10): 0xFFFFFFFF blocks", TEST_STATUS_INFO},
        CapacityCase{"tenSaysLargerSixteenEqual", {true, 0xFFFFFFFF, 512, true, 0xFFFFFFFFull, 512}, {},
                     "READ CAPACITY(16): 0x00000000FFFFFFFF blocks", TEST_STATUS_INFO},
        CapacityCase{"tenSaysLargerSixteenSmaller", {true, 0xFFFFFFFF, 512, true, 0xFFFFFFFEull, 512}, {538},
                     "READ CAPACITY block count mismatch: READ CAPACITY(10): 0xFFFFFFFF blocks, READ CAPACITY(16): "
                     "0x00000000FFFFFFFE blocks",
                     TEST_STATUS_ERROR},
        CapacityCase{"countDiffers", {true, 0x1000, 512, true, 0xFFF, 512}, {538},
                     "READ CAPACITY block count mismatch: READ CAPACITY(10): 0x00001000 blocks", TEST_STATUS_ERROR},
        CapacityCase{"blockSizeDiffers", {true, 0xFFF, 512, true, 0xFFF, 4096}, {538},
                     "READ CAPACITY block size mismatch: READ CAPACITY(10): 0x00000200 bytes, READ CAPACITY(16): "
                     "0x00001000 bytes",
                     TEST_STATUS_ERROR},
        CapacityCase{"bothDiffer", {true, 0xFFF, 512, true, 0x1FFF, 4096}, {538, 538}, "block count mismatch",
                     TEST_STATUS_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the end of the test ----

TEST(CommandSetEnd, APassingTestKeepsTheDeviceBootable) {
  RecordingLog log;
  CommandSetHooks hooks;
  hooks.testFailed = [] { return false; };
  hooks.testAborted = [] { return false; };
  CommandSetState state;
  // A warning beside the success bit does not cost the device its bootable state.
  state.status = TEST_STATUS_SUCCESS | TEST_STATUS_WARNING;
  EndCommandSet(log, hooks, state);
  EXPECT_TRUE(state.bootable);
  EXPECT_TRUE(log.lines.empty());
}

struct EndCase {
  const char* name;
  TEST_STATUS status;
  // Whether the failure was reported earlier. If so, the end of the test adds no fail line of its
  // own.
  bool alreadyFailed;
  const char* line;  // "" none
  TEST_STATUS lineStatus;
};

class CommandSetEnds : public ::testing::TestWithParam<EndCase> {};

// Ends the test with a status that is not a plain pass. The device must lose its bootable state
// and the compliance line must appear, whether or not a fail or abort line goes with it.
TEST_P(CommandSetEnds, MakeTheDeviceNotBootable) {
  const EndCase& c = GetParam();
  RecordingLog log;
  CommandSetHooks hooks;
  hooks.testFailed = [&] { return c.alreadyFailed; };
  hooks.testAborted = [] { return false; };
  CommandSetState state;
  state.status = c.status;
  EndCommandSet(log, hooks, state);
  EXPECT_FALSE(state.bootable);
  EXPECT_TRUE(log.Has("Command Set tests failed, device not to be considered compliant with"));
  if (std::string(c.line).empty()) {
    // Without an expected line there must be nothing at fail or abort level. The compliance line
    // checked above is therefore logged at some other level.
    EXPECT_EQ(log.Count(TEST_STATUS_FAIL) + log.Count(TEST_STATUS_ABORT), 0u);
  } else {
    EXPECT_TRUE(log.HasAt(c.lineStatus, c.line));
  }
}

// A failure takes precedence over an abort when both bits are set. A status of 0 counts as not
// passed, since the success bit is missing, but it gives no fail or abort line.
INSTANTIATE_TEST_SUITE_P(
    Statuses, CommandSetEnds,
    ::testing::Values(EndCase{"failed", TEST_STATUS_SUCCESS | TEST_STATUS_FAIL, false, "Command Set tests failed.",
                              TEST_STATUS_FAIL},
                      EndCase{"failedAndAborted", TEST_STATUS_FAIL | TEST_STATUS_ABORT, false,
                              "Command Set tests failed.", TEST_STATUS_FAIL},
                      EndCase{"aborted", TEST_STATUS_SUCCESS | TEST_STATUS_ABORT, false, "Command Set tests aborted.",
                              TEST_STATUS_ABORT},
                      EndCase{"failedBefore", TEST_STATUS_FAIL, true, "", 0},
                      EndCase{"nothingPassing", 0, false, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a whole LUN ----

Bytes TapeInquiry(uint8_t type) {
  // 36 bytes is the length the preliminary INQUIRY has to deliver; the test with 35 bytes below
  // shows that one fewer fails the procedure. The low bits of byte 0 hold the device type.
  Bytes data(36, 0x20);
  data[0] = type;
  return data;
}

// Sets up hooks and a prompt that never wait or show anything, so that a whole LUN can run against
// a script. A test queues the device's answers in the order of the commands and then makes one
// call to RunCommandSetOnLun.
class CommandSetLun : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleTimeoutsForTesting();
    // Reads the live log, so a row that fails during the run changes the answer at once, as later
    // steps of the same run would find it.
    hooks.testFailed = [this] { return !log.FailedRows().empty(); };
    hooks.testAborted = [] { return false; };
    hooks.separator = [this] { ++separators; };
    hooks.contextUsable = [] { return true; };
    prompt.show = [](const char*) {};
    prompt.aborted = [] { return false; };
    prompt.close = [] {};
    prompt.sleep = [](uint32_t) {};
    state.buffer = buffer.data();
  }
  // The preliminary procedure of a LUN of this type (a tape: no READ CAPACITY).
  void Preliminary(uint8_t type) { device.CommandIn(TapeInquiry(type)).Command(0); }
  // A data-in answer of exactly the length asked.
  void Answer(uint32_t length) {
    // A command of length 0 has no data stage, so scripting a data-in answer for it would put the
    // script out of step.
    if (length == 0)
      device.Command(0);
    else
      device.CommandIn(Bytes(length, 0), 0);
  }

  ScriptedDevice device;
  RecordingLog log;
  CommandSetHooks hooks;
  ReadyPrompt prompt;
  // Parentheses are not allowed in a default member initialiser, and plain braces around the size
  // would make a vector of one element.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kCommandSetBuffer);
  CommandSetState state;
  int separators = 0;
};

// A sequential-access LUN: 13 of the rows do not apply, the four that do pass,
// and the device is never bootable.
TEST_F(CommandSetLun, ASequentialDeviceRunsItsFourRowsAndIsNotBootable) {
  // Builds the script from the table itself. The preliminary procedure runs before each row, even
  // one that does not apply, so its two answers are queued 17 times.
  for (const CommandTemplate& row : CommandTemplates()) {
    Preliminary(0x01);
    switch (row[15]) {
      case 0x12:
        // One answer for each of the seven INQUIRY variations. The lengths and their order must
        // match what PrepareVariation sets, or the script no longer fits the commands.
        for (uint32_t length : {0, 1, 2, 4, 5, 36, 255}) Answer(length);
        break;
      case 0x03:
        for (uint32_t length : {0, 1, 2, 18, 255}) Answer(length);
        break;
      case 0x00: device.Command(0); break;
      case 0x5A: Answer(8); break;
      // The rows that do not apply send no command of their own and use up only the preliminary
      // answers.
      default: break;
    }
  }
  const TransportServices services = device.Services();
  EXPECT_EQ(RunCommandSetOnLun(log, services, prompt, hooks, 2, state), LunEnd::Done);
  device.ExpectScriptUsed();
  EXPECT_EQ(separators, 17);
  EXPECT_FALSE(state.bootable);
  // Passing and being bootable are separate results: all commands that apply succeeded, so the
  // status passes although the device is not bootable.
  EXPECT_TRUE(TestStatusPassed(state.status)) << std::hex << state.status;
  EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{});
  size_t notApplicable = 0;
  for (const LogLine& l : log.lines)
    notApplicable += l.text.find("not applicable for PDT = 0x01") != std::string::npos ? 1 : 0;
  // 17 rows less the four that apply to a tape.
  EXPECT_EQ(notApplicable, 13u);
  EXPECT_TRUE(log.HasAt(TEST_STATUS_ERROR, "READ CAPACITY(10) not supported."));
  // Every command went to LUN 2.
  for (const Bytes& sent : device.sent) {
    // Only CBWs are 31 bytes long, so this skips anything else that was sent before the LUN byte
    // is looked at.
    if (sent.size() != 31) continue;
    EXPECT_EQ(sent[13], 2);
  }
}

TEST_F(CommandSetLun, AFailedPreliminaryProcedureSkipsTheLunButComparesStill) {
  device.CommandIn(Bytes(35, 0));  // INQUIRY short by a byte
  const TransportServices services = device.Services();
  EXPECT_EQ(RunCommandSetOnLun(log, services, prompt, hooks, 0, state), LunEnd::Done);
  device.ExpectScriptUsed();
  // A single separator shows that the LUN was given up at its first row. The result is still Done,
  // so the run may go on with another LUN.
  EXPECT_EQ(separators, 1);
  EXPECT_FALSE(state.bootable);
  EXPECT_NE(state.status & TEST_STATUS_FAIL, 0u);
  EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{535});
  // The preliminary procedure's own row is the failure: no line of its own.
  EXPECT_FALSE(log.Has("MSC Preliminary Procedure failed."));
  EXPECT_TRUE(log.Has("READ CAPACITY(10) not supported."));
}

// A preliminary procedure that fails without a row of its own (the LUN's
// TEST UNIT READY ends in a phase error each time): the LUN's own fail line
// says so, and the LUN is skipped.
TEST_F(CommandSetLun, APreliminaryFailureWithoutARowIsSaid) {
  device.CommandIn(TapeInquiry(0x01));
  // TEST UNIT READY gets three tries, and after each phase error a recovery has to be scripted.
  for (int a = 0; a < 3; ++a) device.Command(2).RecoveryOk();
  const TransportServices services = device.Services();
  EXPECT_EQ(RunCommandSetOnLun(log, services, prompt, hooks, 0, state), LunEnd::Done);
  EXPECT_TRUE(log.FailedRows().empty());
  EXPECT_TRUE(log.HasAt(TEST_STATUS_FAIL, "MSC Preliminary Procedure failed.  Skipping to next LUN."));
  EXPECT_NE(state.status & TEST_STATUS_FAIL, 0u);
}

TEST_F(CommandSetLun, AnAbortedPreliminaryProcedureEndsTheTest) {
  hooks.testAborted = [] { return true; };
  // The very first CBW is aborted, so no INQUIRY data is queued, only the recovery that follows.
  device.Bulk(Pipe::Out, kAbort);
  device.RecoveryOk();
  const TransportServices services = device.Services();
  EXPECT_EQ(RunCommandSetOnLun(log, services, prompt, hooks, 0, state), LunEnd::EndTest);
  EXPECT_NE(state.status & TEST_STATUS_ABORT, 0u);
  // An abort ends the test at once and leaves out the capacity comparison, unlike a failed
  // preliminary procedure, which still runs it.
  EXPECT_FALSE(log.Has("READ CAPACITY(10) not supported."));
}

TEST_F(CommandSetLun, ALostContextEndsTheLun) {
  hooks.contextUsable = [] { return false; };
  // The preliminary procedure succeeds here, so the Broken result comes from the context hook
  // alone.
  Preliminary(0x01);
  const TransportServices services = device.Services();
  EXPECT_EQ(RunCommandSetOnLun(log, services, prompt, hooks, 0, state), LunEnd::Broken);
}

}  // namespace
}  // namespace bot::testing
