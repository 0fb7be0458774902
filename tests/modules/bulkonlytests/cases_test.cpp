// The host/device cases: the CBW each case sends (Table 1), the judgement of
// every status with the residue the case wants and a wrong one (Table 2), the
// transport's expected failure, and the command block length test.
#include <gtest/gtest.h>

#include <bulkonlytests/cases.h>

#include "scripted_device.h"

namespace bot::testing {
namespace {

// The literals below depend on this value: the expected lines spell the residue as 512 or 0x200,
// and the run of case 5 looks for "bulk in 1024", so a change here must be carried into those
// strings.
constexpr uint32_t B = 512;

// Table 1 as the bytes on the wire: flags, L, CB length and CB bytes 0-9.
struct SentCase {
  uint8_t number;
  uint8_t flags;
  uint32_t length;
  uint8_t cbLength;
  // Holds only the meaningful bytes, 6 or 10 of them. The test pads it to the 16 bytes the CBW
  // reserves for a command block.
  Bytes block;
  uint32_t dataLength;  // the buffer handed to the transport (0: none)
};

class CaseCbws : public ::testing::TestWithParam<SentCase> {};

// Encodes the CBW of a case for LUN 3 and compares it by offset: 8-11 length, 12 flags, 13 LUN, 14
// command block length, 15-30 command block. The last check is about the buffer size, which is not
// part of the CBW.
TEST_P(CaseCbws, MatchTable1) {
  const SentCase& c = GetParam();
  const CaseSpec* spec = FindCase(c.number);
  ASSERT_NE(spec, nullptr);
  // A LUN other than 0 is used so that byte 13 cannot match merely because it was left zero.
  const std::array<uint8_t, 32> bytes = CaseCbw(*spec, 3, B).Encode();
  EXPECT_EQ(bytes[12], c.flags);
  EXPECT_EQ(bytes[13], 3);
  // The length is little-endian on the wire: 1024 is sent as 00 04 00 00, and the shifts put it
  // back together.
  EXPECT_EQ(static_cast<uint32_t>(bytes[8] | bytes[9] << 8 | bytes[10] << 16 | bytes[11] << 24), c.length);
  EXPECT_EQ(bytes[14], c.cbLength);
  Bytes block(bytes.begin() + 15, bytes.begin() + 31);
  Bytes expected = c.block;
  // Zero padding makes the comparison cover the unused tail too: a 6-byte block must be followed
  // by ten zero bytes, a 10-byte block by six.
  expected.resize(16, 0);
  EXPECT_EQ(block, expected);
  // The buffer and the CBW length are separate values. In cases 2 and 3 the CBW announces 0 bytes
  // while the transport still gets a buffer of 512.
  EXPECT_EQ(CaseAmount(spec->dataLength, B), c.dataLength);
}

const Bytes kTur = {0, 0, 0, 0, 0, 0};
// Byte 8 is the low byte of the big-endian block count, so the three read blocks differ only in
// asking for 0, 1 or 2 blocks.
const Bytes kRead0 = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kRead1 = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
const Bytes kRead2 = {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0};
const Bytes kWrite1 = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0};
const Bytes kWrite2 = {0x2A, 0, 0, 0, 0, 0, 0, 0, 2, 0};

// The mismatch of a case lies between L and the command block. Case 7 announces 512 bytes but its
// READ(10) asks for two blocks (1024), while case 5 announces 1024 for a single block.
INSTANTIATE_TEST_SUITE_P(Table1, CaseCbws,
                         ::testing::Values(SentCase{1, 0x00, 0, 6, kTur, 0}, SentCase{2, 0x80, 0, 10, kRead1, B},
                                           SentCase{3, 0x00, 0, 10, kWrite1, B}, SentCase{4, 0x80, B, 10, kRead0, B},
                                           SentCase{5, 0x80, 2 * B, 10, kRead1, 2 * B},
                                           SentCase{6, 0x80, B, 10, kRead1, B}, SentCase{7, 0x80, B, 10, kRead2, B},
                                           SentCase{8, 0x80, B, 10, kWrite1, B}, SentCase{9, 0x00, B, 6, kTur, B},
                                           SentCase{10, 0x00, B, 10, kRead1, B},
                                           SentCase{11, 0x00, 2 * B, 10, kWrite1, 2 * B},
                                           SentCase{12, 0x00, 2 * B, 10, kWrite2, 2 * B},
                                           SentCase{13, 0x00, B, 10, kWrite2, B}),
                         [](const auto& info) { return "Case" + std::to_string(info.param.number); });

// Table 2: for each case, the outcome of status 0, 1 and 2 each with the
// residue the case wants (r) and another (x), then status 3:
// P passes, B residue banner (a warning line, no bit), W waived (row at
// warning, the warning bit), F failed (row at fail, the fail bit).
struct Judged {
  uint8_t number;
  uint32_t wantedResidue;
  // The index encodes the answer: index / 2 is the status, an even index carries the wanted
  // residue and an odd one another residue. Index 6 is status 3, so the string needs exactly seven
  // letters.
  const char* outcomes;  // s0r s0x s1r s1x s2r s2x s3
};

class CaseJudgement : public ::testing::TestWithParam<Judged> {};

// Plays the seven answers of a case through JudgeCompletedCase and checks the status word, the
// logged lines and the failed or waived rows against the letter at that index.
TEST_P(CaseJudgement, FollowsTable2) {
  const Judged& j = GetParam();
  const CaseSpec* spec = FindCase(j.number);
  ASSERT_NE(spec, nullptr);
  ScriptedDevice device;
  const TransportServices services = device.Services();
  for (int i = 0; i < 7; ++i) {
    const uint8_t status = static_cast<uint8_t>(i / 2);
    // The other residue is the wanted one plus 4. For case 4, i = 0 gives status 0 with 512 and i
    // = 1 gives status 0 with 516.
    const uint32_t residue = (i % 2 == 0 || i == 6) ? j.wantedResidue : j.wantedResidue + 4;
    // The log and the word start afresh for each answer, because bits and rows accumulate and
    // would otherwise carry over into the next letter.
    RecordingLog log;
    TEST_STATUS word = TEST_STATUS_SUCCESS;
    JudgeCompletedCase(log, services, *spec, status, residue, B, word);
    const char expected = j.outcomes[i];
    SCOPED_TRACE(::testing::Message() << "case " << int(j.number) << " status " << int(status) << " residue "
                                      << residue << " wants " << expected);
    switch (expected) {
      case 'P':
        EXPECT_EQ(word, TEST_STATUS_SUCCESS);
        EXPECT_TRUE(log.lines.empty());
        EXPECT_TRUE(log.rows.empty());
        break;
      case 'B':
        // A residue banner is logged at warning level, yet the word must stay as it was. Only a
        // waived row sets the warning bit.
        EXPECT_EQ(word, TEST_STATUS_SUCCESS);
        EXPECT_TRUE(log.HasAt(TEST_STATUS_WARNING, "Value of CSW residue returned does not match expectations"));
        EXPECT_TRUE(log.rows.empty());
        break;
      case 'W':
        EXPECT_EQ(word, TEST_STATUS_SUCCESS | TEST_STATUS_WARNING);
        EXPECT_EQ(log.WaivedRows(), std::vector<uint32_t>{spec->row});
        EXPECT_TRUE(log.FailedRows().empty());
        // Waiving lowers the level of the row and not of the message: the line about the status is
        // still logged as an error.
        EXPECT_TRUE(log.HasAt(TEST_STATUS_ERROR, "CSW status should be"));
        break;
      case 'F':
        EXPECT_EQ(word, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL);
        EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{spec->row});
        break;
      // An unknown letter ends the test here. So does a string one letter short, whose terminator
      // is read at index 6.
      default: FAIL();
    }
  }
}

// Read case 2, "WWPBPPW": status 0 is waived with either residue, status 1 passes with residue 0
// and gives the banner with 4, status 2 passes with both, and status 3 is waived. In case 7 the
// residue draws no banner at status 1 or 2.
INSTANTIATE_TEST_SUITE_P(Table2, CaseJudgement,
                         ::testing::Values(Judged{1, 0, "PPPPFFF"}, Judged{2, 0, "WWPBPPW"}, Judged{3, 0, "WWPBPPW"},
                                           Judged{4, B, "PBPPWWW"}, Judged{5, B, "PBPPFFF"}, Judged{6, 0, "PBPBFFF"},
                                           Judged{7, 0, "WWPPPPW"}, Judged{8, B, "WWPBPPW"}, Judged{9, B, "PBPPWWW"},
                                           Judged{10, B, "WWPBPPW"}, Judged{11, B, "PBPPFFF"},
                                           Judged{12, 0, "PBPPFFF"}, Judged{13, 0, "WWPPPPW"}),
                         [](const auto& info) { return "Case" + std::to_string(info.param.number); });

struct Text {
  uint8_t number;
  uint8_t status;
  uint32_t residue;
  const char* line;
};

class CaseTexts : public ::testing::TestWithParam<Text> {};

// Judges one completed answer and looks for the wording of the expectation. The lookup is
// dereferenced unchecked, so a row added to the table must use a number that FindCase knows.
TEST_P(CaseTexts, NameWhatWasWanted) {
  ScriptedDevice device;
  RecordingLog log;
  TEST_STATUS word = TEST_STATUS_SUCCESS;
  JudgeCompletedCase(log, device.Services(), *FindCase(GetParam().number), GetParam().status, GetParam().residue, B,
                     word);
  EXPECT_TRUE(log.Has(GetParam().line)) << GetParam().line;
}

// The wording differs by case and is matched literally: the same 512 bytes appear as "512" in case
// 5 and as "0x200" in cases 9 and 11, and zero appears as "0x0" in case 2 but "0" in case 12.
INSTANTIATE_TEST_SUITE_P(Lines, CaseTexts,
                         ::testing::Values(Text{2, 0, 0, "CSW status should be 0x1 or 0x2"},
                                           Text{2, 1, 512, "CSW residue should be equal to 0x0"},
                                           Text{5, 0, 0, "CSW residue should be 512"},
                                           Text{11, 0, 0, "CSW residue should be 0x200"},
                                           Text{12, 0, 4, "CSW residue should be 0"},
                                           Text{1, 2, 0, "CSW status should be 0x0 or 0x1"},
                                           Text{9, 0, 0, "CSW residue should be equal to 0x200"}));

// For case 8 a transport time-out is the anticipated result, so the word must be unchanged and the
// failure shows only as a warning banner followed by the line about Reset Recovery.
TEST(CaseResult, TheExpectedFailureGivesTheBannerAndNoBit) {
  ScriptedDevice device;
  RecordingLog log;
  TEST_STATUS word = TEST_STATUS_SUCCESS;
  JudgeCaseResult(log, device.Services(), *FindCase(8), kTimeout, 0, 0, B, word);
  EXPECT_EQ(word, TEST_STATUS_SUCCESS);
  EXPECT_TRUE(log.HasAt(TEST_STATUS_WARNING, "Case 8 (Hi <> Do) failure, data direction mismatch."));
  EXPECT_TRUE(log.Has("Request failed, but Reset Recovery completed successfully"));
}

// The exemption is narrow: case 8 with kFailed or kAbort still counts, and so does kTimeout in
// case 1. An abort sets the fail bit as well as the abort bit.
TEST(CaseResult, OtherFailuresAndAbortsCount) {
  ScriptedDevice device;
  const struct {
    uint8_t number;
    RETURN_CODE rc;
    TEST_STATUS bits;
  } rows[] = {{8, kFailed, TEST_STATUS_FAIL},  {8, kAbort, TEST_STATUS_FAIL | TEST_STATUS_ABORT},
              {5, kBabble, TEST_STATUS_FAIL},  {1, kTimeout, TEST_STATUS_FAIL},
              {6, kAbort, TEST_STATUS_FAIL | TEST_STATUS_ABORT}, {12, kFailed, TEST_STATUS_FAIL}};
  for (const auto& r : rows) {
    RecordingLog log;
    TEST_STATUS word = TEST_STATUS_SUCCESS;
    JudgeCaseResult(log, device.Services(), *FindCase(r.number), r.rc, 0, 0, B, word);
    EXPECT_EQ(word, TEST_STATUS_SUCCESS | r.bits) << int(r.number) << " " << std::hex << r.rc;
    // No warning line may appear, which proves that the banner of the expected failure was not
    // used for these results.
    EXPECT_EQ(log.Count(TEST_STATUS_WARNING), 0u);
  }
}

TEST(CaseResult, ACompletedExchangeIsJudged) {
  ScriptedDevice device;
  RecordingLog log;
  TEST_STATUS word = TEST_STATUS_SUCCESS;
  // Return code 0 means the exchange completed, so status 2 and residue 0 go on to the judgement.
  // Table 2 has F for case 1 at status 2, which gives the failed row.
  JudgeCaseResult(log, device.Services(), *FindCase(1), 0, 2, 0, B, word);
  EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{522});
}

TEST(CaseRun, ACaseCommandGoesOutOnceWithItsData) {
  ScriptedDevice device;
  // The data stage stalls, then the CSW brings status 1 with residue 1024. That is not the 512
  // case 5 wants, but Table 2 has P for status 1 with another residue, so the word stays a plain
  // success.
  device.CbwOk().Bulk(Pipe::In, kStall).EndpointStatus(0, 1).CswReply(1, 2 * B).SenseReply();
  RecordingLog log;
  TEST_STATUS word = TEST_STATUS_SUCCESS;
  std::vector<uint8_t> buffer(CaseBufferSize(B));
  RunCaseOnLun(log, device.Services(), *FindCase(5), 0, B, buffer.data(), word);
  EXPECT_EQ(word, TEST_STATUS_SUCCESS);
  EXPECT_TRUE(log.Has("Issuing BOT Case 5 (Hi > Di)"));
  EXPECT_TRUE(device.Called("bulk in 1024"));
  device.ExpectScriptUsed();
}

TEST(CaseBuffer, HoldsTwoBlocksUpTo64KiB) {
  // The size is twice the block size with a floor of 16 KiB: 512 would need only 1024 bytes but
  // gets 16384, and 8192 lands exactly on the floor.
  EXPECT_EQ(CaseBufferSize(512), 16384u);
  EXPECT_EQ(CaseBufferSize(8192), 16384u);
  EXPECT_EQ(CaseBufferSize(16384), 32768u);
  EXPECT_EQ(CaseBufferSize(65536), 131072u);
  // One byte above 64 KiB the result is 0, so a caller has to treat 0 as no usable size before it
  // allocates.
  EXPECT_EQ(CaseBufferSize(65537), 0u);
}

// ---- the command block length test ----

TEST(CbLength, PadBytesFollowTheSixByteBlock) {
  ScriptedDevice device;
  device.Command(0).Command(0).Command(0);
  RecordingLog log;
  TEST_STATUS word = TEST_STATUS_SUCCESS;
  RunCbLengthOnLun(log, device.Services(), 1, word);
  EXPECT_EQ(word, TEST_STATUS_SUCCESS);
  // Must be an ASSERT, since the loop below indexes the three captured CBWs.
  ASSERT_EQ(device.sent.size(), 3u);
  const uint8_t pads[] = {0xFF, 0x55, 0xAA};
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& cbw = device.sent[i];
    EXPECT_EQ(cbw[13], 1);
    EXPECT_EQ(cbw[14], 6);
    EXPECT_EQ(Bytes(cbw.begin() + 15, cbw.begin() + 21), Bytes(6, 0));
    // The command block field ends at byte 30, so after six command bytes ten pad bytes remain, at
    // 21-30. The announced length stays 6, which tells the device to ignore them.
    EXPECT_EQ(Bytes(cbw.begin() + 21, cbw.end()), Bytes(10, pads[i]));
  }
}

// A pad value gets up to three tries. Status 1 on the first two is followed by a fetch of sense
// data, and status 0 on the third settles it, for nine commands in all.
TEST(CbLength, StatusOneTwiceThenZeroPasses) {
  ScriptedDevice device;
  for (int pad = 0; pad < 3; ++pad) device.Command(1).SenseReply().Command(1).SenseReply().Command(0);
  RecordingLog log;
  TEST_STATUS word = TEST_STATUS_SUCCESS;
  RunCbLengthOnLun(log, device.Services(), 0, word);
  EXPECT_EQ(word, TEST_STATUS_SUCCESS);
  device.ExpectScriptUsed();
}

// A LUN that answers every try with status 1 (a command failed, sense
// given) answers the command block soundly: only a status above 1 fails 536.
TEST(CbLength, StatusOneOnEveryTryPasses) {
  ScriptedDevice device;
  for (int pad = 0; pad < 3; ++pad)
    for (int attempt = 0; attempt < 3; ++attempt) device.Command(1).SenseReply(Sense(2, 0x3A, 0));
  RecordingLog log;
  TEST_STATUS word = TEST_STATUS_SUCCESS;
  RunCbLengthOnLun(log, device.Services(), 0, word);
  EXPECT_EQ(word, TEST_STATUS_SUCCESS);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_FALSE(log.Has("CSW status should be"));
  device.ExpectScriptUsed();
}

TEST(CbLength, APhaseErrorFails536AndAResidue512) {
  ScriptedDevice device;
  // The first pad value uses up its three tries on phase errors, each followed by a recovery, and
  // that gives row 536.
  for (int attempt = 0; attempt < 3; ++attempt) device.Command(2).RecoveryOk();
  // A residue with L = 0 is above the transfer length: the transport fails it.
  device.Command(0, 4).RecoveryOk().Command(0);
  RecordingLog log;
  TEST_STATUS word = TEST_STATUS_SUCCESS;
  RunCbLengthOnLun(log, device.Services(), 0, word);
  EXPECT_EQ(word, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL);
  // The rows are compared in the order they were logged: 536 from the first pad value, then 512
  // from the residue of 4 on the second. The third pad value completes normally and adds nothing.
  EXPECT_EQ(log.FailedRows(), (std::vector<uint32_t>{536, 512}));
  device.ExpectScriptUsed();
}

}  // namespace
}  // namespace bot::testing
