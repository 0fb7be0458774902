// The device identification exchanges on a scripted stack: the units of
// REPORT LUNS and of each LUN's INQUIRY for page 83h in every ordering, the
// tags they take, how a wrong REPORT LUNS length or a short page ends them,
// and the reading of LUN 0's NAA designator around the operator's power cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <scsitests/device_id_tests.h>
#include <scsitests/frame.h>
#include <scsitests/ius.h>

#include "fake_pipes.h"
#include "recording_log.h"

namespace device_id_tests_test {

using namespace uas;
using uastest::Answer;
using uastest::Bytes;
using uastest::FakePipes;
using uastest::Join;
using uastest::RecordingLog;

// Only the addresses of these integers matter. They give three distinct PipeRef values by which
// the fake stack keeps its answers and the tests recognise each posting; the numbers themselves
// are not read.
const int kCommand = 1;
const int kData = 2;
const int kStatus = 3;
const PipeRef kCommandPipe = &kCommand;
const PipeRef kDataPipe = &kData;
const PipeRef kStatusPipe = &kStatus;
const HighSpeedPipes kPipes{kCommandPipe, kDataPipe, kStatusPipe};

// The tag is stored with its high byte first in bytes 2 and 3, and the status goes into byte 6.
// Everything else stays zero, including the sense length, so the plain IU is just its 16 header
// bytes, the S16 of the sequences.
Bytes Siu(uint16_t tag, uint8_t status = 0x00) {
  Bytes iu(16, 0);
  iu[0] = 0x03;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  iu[6] = status;
  return iu;
}
// Four bytes, the S4 of the sequences, with the tag in the same place as in the Sense IU.
Bytes Rriu(uint16_t tag) { return {0x06, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)}; }

// REPORT LUNS data of `count` LUNs (LUN LIST LENGTH `stated`, default 8 per LUN).
Bytes ReportLuns(uint8_t count, std::optional<uint32_t> stated = std::nullopt) {
  // The size follows from count alone, while the length field may state something else.
  // ReportLuns(1, 16) is 8 + 8 = 16 bytes long but claims two LUNs, which would need 24.
  Bytes data(8 + 8 * count, 0);
  const uint32_t length = stated.value_or(8u * count);
  // Only the two low bytes of the length field are filled, so a stated length must stay below
  // 65536.
  data[2] = static_cast<uint8_t>(length >> 8);
  data[3] = static_cast<uint8_t>(length);
  // The second byte of each eight-byte entry carries the LUN number, so LUN 1 is logged as 0001
  // 0000 0000 0000.
  for (uint8_t i = 0; i < count; ++i) data[8 + 8 * i + 1] = i;
  return data;
}

// The last byte differs for each LUN, as an identifier of a logical unit should. Type and
// association stay the same, so pages of several LUNs still agree where they are compared.
Bytes Naa(uint8_t lun) { return {0x01, 0x03, 0x00, 0x10, 0x60, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, lun}; }
// Both designators have PIV set and protocol 9, which is allowed because they do not belong to the
// logical unit: 0x94 is PIV, association 1 and type 4, and 0xA8 is PIV, association 2 and type 8.
const Bytes kPort = {0x91, 0x94, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01};
const Bytes kName = {0x93, 0xA8, 0x00, 0x04, 'a', 'b', 'c', 0x00};

// A page 83h: header with the list's length, then the list.
Bytes Page(const Bytes& list) {
  return Join({{0x00, 0x83, static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())}, list});
}
// The list has 20 + 8 + 8 = 36 bytes, so the page has 40. It passes all page checks, and the tests
// that need a failure start from a different page.
Bytes GoodPage(uint8_t lun) { return Page(Join({Naa(lun), kPort, kName})); }

// Turns the postings into text such as "C32 S4 D255 S16 ": the pipe's letter, then the length
// asked for, not the length received. Each entry ends with a space, so expected strings need the
// trailing one too.
std::string Sequence(const FakePipes& stack) {
  std::string text;
  for (const uastest::Posted& p : stack.posts)
    text += (p.pipe == kCommandPipe ? "C" : p.pipe == kDataPipe ? "D" : "S") + std::to_string(p.length) + " ";
  return text;
}

// A high-speed device answering REPORT LUNS (tag 1) and one INQUIRY per LUN
// (tags 2, 3, ...) with the given data.
void ScriptHighSpeed(FakePipes& stack, const Bytes& reportLuns, const std::vector<Bytes>& pages) {
  // Each pipe has its own queue of answers. Both the Read Ready IU and the Sense IU arrive on the
  // status pipe, so they are queued in that order for each command, while the data has a queue to
  // itself. That is why one script serves all four orderings: they move the data read around, but
  // not the order of the two status reads.
  stack.answers[kStatusPipe].push_back({Rriu(1)});
  stack.answers[kStatusPipe].push_back({Siu(1)});
  stack.answers[kDataPipe].push_back({reportLuns});
  // The tags go on from REPORT LUNS, so the page at index 0 is answered on tag 2 and the next on
  // tag 3. An answer with another tag would fail the IU checks.
  for (uint16_t i = 0; i < pages.size(); ++i) {
    stack.answers[kStatusPipe].push_back({Rriu(static_cast<uint16_t>(2 + i))});
    stack.answers[kStatusPipe].push_back({Siu(static_cast<uint16_t>(2 + i))});
    stack.answers[kDataPipe].push_back({pages[i]});
  }
}

// ---- HS_05 ----

struct HsOrderingCase {
  // Orderings count from 0 here, while the titles in the log count from 1.
  uint32_t ordering;
  const char* sequence;  // REPORT LUNS, then the one LUN's INQUIRY
  const char* title;
};

class Hs05OrderingTest : public testing::TestWithParam<HsOrderingCase> {};

// Runs one REPORT LUNS and one INQUIRY for each ordering. Two commands of four postings, each with
// a pause before all but its first, give the six pauses expected below.
TEST_P(Hs05OrderingTest, UnitsInTheOrderingsOrderAndTheCommandsBuilt) {
  const HsOrderingCase& c = GetParam();
  FakePipes stack;
  ScriptHighSpeed(stack, ReportLuns(1), {GoodPage(0)});
  RecordingLog log;
  EXPECT_EQ(VerifyDesignatorsInOrderingHS(log, stack.Services(), kPipes, c.ordering), 0)
      << testing::PrintToString(log.Texts());
  EXPECT_EQ(Sequence(stack), c.sequence);
  EXPECT_TRUE(log.Has(c.title));
  EXPECT_TRUE(log.rows.empty());
  // A pause before every posting but the first of a command.
  EXPECT_EQ(stack.sleeps, std::vector<uint32_t>(6, 1));
  // The even orderings post the Command IU first, the odd ones the Read Ready read. The command is
  // thus posting 0 or 1, and four postings later, at 4 or 5, comes the one for INQUIRY.
  const Bytes& reportLuns = stack.posts[c.ordering % 2 == 0 ? 0 : 1].written;
  // The command block starts at byte 16 of the IU. 0xA0 is REPORT LUNS, and byte 25 is the low
  // byte of its allocation length: 0xFF, the 255 of the data read.
  EXPECT_EQ((Bytes{reportLuns[3], reportLuns[16], reportLuns[25]}), (Bytes{1, 0xA0, 0xFF}));
  const Bytes& inquiry = stack.posts[c.ordering % 2 == 0 ? 4 : 5].written;
  // INQUIRY (0x12) with the EVPD bit set, page 83h and the allocation length 0x0200, which matches
  // the data read of 512 bytes. The tag has moved on to 2.
  EXPECT_EQ((Bytes{inquiry[3], inquiry[16], inquiry[17], inquiry[18], inquiry[19], inquiry[20]}),
            (Bytes{2, 0x12, 0x01, 0x83, 0x02, 0x00}));
  EXPECT_TRUE(log.Has("\nSending Inquiry for LUN  0000 0000 0000 0000\n"));
  EXPECT_TRUE(log.Has("Found NAA identifier association 0\n"));
  EXPECT_TRUE(log.Has("Waiting for transfer completions\n"));
  EXPECT_TRUE(log.Has("16 bytes returned for this command\n"));
  // A run in which each transfer completes must not cancel anything.
  EXPECT_EQ(stack.cancels, 0);
}

INSTANTIATE_TEST_SUITE_P(Orderings, Hs05OrderingTest,
                         testing::Values(HsOrderingCase{0, "C32 S4 D255 S16 C32 S4 D512 S16 ",
                                                        "\n1) CIU -> RRIU -> Data -> SIU\n"},
                                         HsOrderingCase{1, "S4 C32 D255 S16 S4 C32 D512 S16 ",
                                                        "\n2) RRIU -> CIU -> Data -> SIU\n"},
                                         HsOrderingCase{2, "C32 S4 S16 D255 C32 S4 S16 D512 ",
                                                        "\n3) CIU -> RRIU -> SIU -> Data\n"},
                                         HsOrderingCase{3, "S4 C32 S16 D255 S4 C32 S16 D512 ",
                                                        "\n4) RRIU -> CIU -> SIU -> Data\n"}));

// The field inquiries counts the INQUIRY commands sent, which can be fewer than the pages scripted
// when an earlier step ends the ordering. A row passes with any result that is not negative, so
// the exact failure code is left open.
struct ReportLunsCase {
  const char* name;
  Bytes reportLuns;
  std::vector<Bytes> pages;  // what the LUNs answer
  bool passes;
  std::vector<uint32_t> rows;
  size_t inquiries;
  std::vector<std::string> lines;
};

class Hs05ReportLunsTest : public testing::TestWithParam<ReportLunsCase> {};

TEST_P(Hs05ReportLunsTest, LengthCountAndPages) {
  const ReportLunsCase& c = GetParam();
  FakePipes stack;
  ScriptHighSpeed(stack, c.reportLuns, c.pages);
  RecordingLog log;
  const RETURN_CODE rc = VerifyDesignatorsInOrderingHS(log, stack.Services(), kPipes, 0);
  EXPECT_EQ(rc >= 0, c.passes) << testing::PrintToString(log.Texts());
  EXPECT_EQ(log.rows, c.rows);
  // Each command takes four postings, and REPORT LUNS is the one added: with two inquiries that
  // makes 4 * (1 + 2) = 12.
  EXPECT_EQ(stack.posts.size(), 4 * (1 + c.inquiries));
  for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line << testing::PrintToString(log.Texts());
}

// A header without entries is valid and leads to no INQUIRY. ReportLuns(1, 16) states 16 bytes, so
// 8 + 16 = 24 are expected and 16 came. ShortPage scripts two LUNs but sends one INQUIRY, since
// the short page ends the ordering at once. SecondLunWithoutPort sends both, because the
// comparison between LUNs needs every page first. In EightBytePage the list length is 4, the bare
// header of a type 8 designator.
INSTANTIATE_TEST_SUITE_P(
    Answers, Hs05ReportLunsTest,
    testing::Values(
        ReportLunsCase{"NoLun", ReportLuns(0), {}, true, {}, 0, {"8 bytes returned for this command\n"}},
        ReportLunsCase{"TwoLuns", ReportLuns(2), {GoodPage(0), GoodPage(1)}, true, {}, 2,
                       {"Device reported LUN Count: 2\n", "Expecting device to return 8 + 2 * 8 bytes for this command\n",
                        "\nSending Inquiry for LUN  0001 0000 0000 0000\n",
                        "Making sure that all LUNs contain the same descriptors for association 1 and 2\n"}},
        ReportLunsCase{"ShorterThanHeader", Bytes{0, 0, 0, 8}, {}, false, {1259}, 0,
                       {"Invalid data length returned:  4\n"}},
        ReportLunsCase{"ListLengthPastData", ReportLuns(1, 16), {}, false, {1259}, 0,
                       {"Expected 24 bytes of data returned for 2 LUNs. \n", "Device returned 16 bytes\n"}},
        // A page of fewer than 8 bytes fails its exchange before any check.
        ReportLunsCase{"ShortPage", ReportLuns(2), {Bytes{0, 0x83, 0, 0}, GoodPage(1)}, false, {}, 1,
                       {"4 data bytes transferred, expected at least 8\n"}},
        // Eight bytes are enough to be checked: a list of one empty designator, no NAA.
        ReportLunsCase{"EightBytePage", ReportLuns(1), {Bytes{0, 0x83, 0, 4, 0x01, 0x08, 0, 0}}, false, {1254}, 1, {}},
        // The page checks run on what arrived: LUN 0 without its NAA designator.
        ReportLunsCase{"PageWithoutNaa", ReportLuns(1), {Page(Join({kPort, kName}))}, false, {1254}, 1, {}},
        ReportLunsCase{"SecondLunWithoutPort", ReportLuns(2), {GoodPage(0), Page(Join({Naa(1), kName}))}, false, {}, 2,
                       {"All LUNs should contain same set of descriptors with Association 1 or 2.\nDid not find "
                        "matching descriptor type 4 association 1\n"}}),
    [](const testing::TestParamInfo<ReportLunsCase>& info) { return info.param.name; });

// A Read Ready IU that arrives with the wrong tag is a failed check, not a failed transfer, so the
// command is still carried through to its data and Sense IU. The failure is kept, and the INQUIRY
// that would follow is not sent.
TEST(Hs05Exchange, AFailedReadReadyStillTakesDataAndSenseThenEnds) {
  FakePipes stack;
  stack.answers[kStatusPipe].push_back({Rriu(7)});  // the wrong tag
  stack.answers[kStatusPipe].push_back({Siu(1)});
  stack.answers[kDataPipe].push_back({ReportLuns(1)});
  RecordingLog log;
  EXPECT_LT(VerifyDesignatorsInOrderingHS(log, stack.Services(), kPipes, 0), 0);
  EXPECT_EQ(Sequence(stack), "C32 S4 D255 S16 ");
  EXPECT_FALSE(log.rows.empty());
}

TEST(Hs05Exchange, TimeOutsAndFailedCompletionsEndTheOrderingWithNothingLeftOutstanding) {
  {
    FakePipes stack;
    stack.answers[kStatusPipe].push_back({Rriu(1)});
    // The third value makes this read stay pending, so the wait for the sense runs into its time
    // limit.
    stack.answers[kStatusPipe].push_back({Answer{{}, std::nullopt, true}});
    stack.answers[kDataPipe].push_back({ReportLuns(1)});
    RecordingLog log;
    EXPECT_EQ(VerifyDesignatorsInOrderingHS(log, stack.Services(), kPipes, 0), kWaitTimeout);
    EXPECT_TRUE(log.Has("Did not receive signal for completion of transfers\n"));
    // One cancel and then one wait without a limit: a cancelled transfer still owns its buffer
    // until it has completed, so returning earlier could let it write into memory that is gone.
    EXPECT_EQ(stack.cancels, 1);
    EXPECT_EQ(stack.unlimitedWaits, 1);
  }
  {
    FakePipes stack;
    // Here the transfer itself completes with an error, though the right bytes are present. The
    // data and sense reads are then not posted, so the count stays at the first pair.
    stack.answers[kStatusPipe].push_back({Rriu(1), static_cast<RETURN_CODE>(0x80004008u)});
    RecordingLog log;
    EXPECT_EQ(VerifyDesignatorsInOrderingHS(log, stack.Services(), kPipes, 0), kFailed);
    EXPECT_TRUE(log.Has("RRIU scripted"));
    EXPECT_EQ(stack.posts.size(), 2u);
  }
  {
    FakePipes stack;
    // failStarts counts postings from 0, so 1 is the Read Ready read of ordering 0. The posting
    // that fails to start is still recorded, which explains the count of two.
    stack.failStarts = {1};
    RecordingLog log;
    EXPECT_EQ(VerifyDesignatorsInOrderingHS(log, stack.Services(), kPipes, 0), kFailed);
    EXPECT_TRUE(log.Has("RRIU transfer failed\n"));
    EXPECT_EQ(stack.posts.size(), 2u);
  }
}

// Data and Sense IU are waited for together. The loop lets first one, then the other fail while
// its partner succeeds, so a check that looked at only one of the two results would be caught in
// one of the passes.
TEST(Hs05Exchange, OneFailedReadOfTheSecondPairEndsTheOrdering) {
  for (const bool senseFails : {true, false}) {
    FakePipes stack;
    const RETURN_CODE stall = static_cast<RETURN_CODE>(0x80004008u);
    stack.answers[kStatusPipe] = {{Rriu(1)}, {Siu(1), senseFails ? std::optional(stall) : std::nullopt}};
    stack.answers[kDataPipe] = {{ReportLuns(1), senseFails ? std::nullopt : std::optional(stall)}};
    RecordingLog log;
    EXPECT_EQ(VerifyDesignatorsInOrderingHS(log, stack.Services(), kPipes, 0), kFailed) << senseFails;
    EXPECT_TRUE(log.Has(senseFails ? "SIU scripted" : "Data scripted"));
    // Four postings are the whole of REPORT LUNS; a fifth would mean that the INQUIRY was sent
    // after the failure.
    EXPECT_EQ(stack.posts.size(), 4u);
  }
}

// Both refusals have to come before the first posting. The two calls use the same stack, so the
// empty list at the end covers them together. The operator's abort is returned as its own code and
// not turned into kFailed.
TEST(Hs05Exchange, MissingPipeOrOperatorAbortSendsNothing) {
  FakePipes stack;
  RecordingLog log;
  EXPECT_EQ(VerifyDesignatorsInOrderingHS(log, stack.Services(), {kCommandPipe, nullptr, kStatusPipe}, 0), kFailed);
  PipeServices aborted = stack.Services();
  aborted.refresh = [] { return kUserAbort; };
  EXPECT_EQ(VerifyDesignatorsInOrderingHS(log, aborted, kPipes, 0), kUserAbort);
  EXPECT_TRUE(stack.posts.empty());
}

// ---- SS_06 ----

StreamSource SameStreams(uint16_t maxTag) {
  // All tags lead to the same two pipes, so the answers can be queued without regard to streams.
  // The tag a command used is then visible only in its Command IU. maxTag sets where the numbering
  // wraps.
  StreamSource s;
  s.command = kCommandPipe;
  s.dataIn = [](uint16_t) { return kDataPipe; };
  s.status = [](uint16_t) { return kStatusPipe; };
  s.maxTag = maxTag;
  return s;
}

// Every command of the six orderings answered on its tag.
void ScriptSuperSpeed(FakePipes& stack, const std::vector<uint16_t>& tags, const Bytes& reportLuns,
                      const std::vector<Bytes>& pages) {
  // The counter runs over commands, not orderings: each ordering takes one tag for REPORT LUNS and
  // one for each page. The index wraps at the end of the list, so {1} answers every command on tag
  // 1. If an ordering sends fewer commands than were scripted, the queues no longer line up with
  // it.
  size_t next = 0;
  for (int ordering = 0; ordering < 6; ++ordering) {
    stack.answers[kStatusPipe].push_back({Siu(tags[next++ % tags.size()])});
    stack.answers[kDataPipe].push_back({reportLuns});
    for (const Bytes& page : pages) {
      stack.answers[kStatusPipe].push_back({Siu(tags[next++ % tags.size()])});
      stack.answers[kDataPipe].push_back({page});
    }
  }
}

// Reads the tags back from bytes 2 and 3 of each Command IU, in the order of posting, which may
// differ from the first posting of each command when a read goes ahead of it.
std::vector<uint16_t> CommandTags(const FakePipes& stack) {
  std::vector<uint16_t> tags;
  for (const uastest::Posted& p : stack.posts)
    if (p.pipe == kCommandPipe) tags.push_back(static_cast<uint16_t>(p.written[2] << 8 | p.written[3]));
  return tags;
}

// Two LUNs make three commands for each ordering, so six orderings send 18. The tags start at 2,
// and after the highest, 15, comes 1, not 0. The tag is carried over from one ordering to the
// next, which is why the wrap falls inside the fifth. The 18 commands also give the 36 pauses and
// 54 event resets expected below.
TEST(Ss06Orderings, SixOrderingsEachCommandOnTheNextTagWrapping) {
  FakePipes stack;
  const std::vector<uint16_t> tags = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1, 2, 3, 4};
  ScriptSuperSpeed(stack, tags, ReportLuns(2), {GoodPage(0), GoodPage(1)});
  RecordingLog log;
  EXPECT_GE(VerifyDesignatorsInOrderingsSS(log, stack.Services(), SameStreams(15)), 0)
      << testing::PrintToString(log.Texts());
  EXPECT_EQ(CommandTags(stack), tags);
  EXPECT_TRUE(log.rows.empty());
  const std::string sequence = Sequence(stack);
  // One command takes 13 characters in this text, so the first ordering with its three commands
  // fills 39. The last 13 are the final command of the sixth ordering.
  EXPECT_EQ(sequence.substr(0, 39), "C32 D255 S16 C32 D512 S16 C32 D512 S16 ");  // 1) CIU -> Data -> SIU
  EXPECT_EQ(sequence.substr(sequence.size() - 13), "D512 C32 S16 ");         // 6) Data -> CIU -> SIU
  for (const char* title : {"2) SIU -> Data -> CIU\n", "3) SIU -> CIU -> Data\n", "4) CIU -> SIU -> Data\n",
                            "5) Data -> SIU -> CIU\n"})
    EXPECT_TRUE(log.Has(title)) << title;
  EXPECT_TRUE(log.Has("\nSending an Inquiry Command for each LUN reported\n"));
  // Two pauses per command; the three events reset before each.
  EXPECT_EQ(stack.sleeps, std::vector<uint32_t>(36, 1));
  EXPECT_EQ(stack.resets.size(), 54u);
  EXPECT_EQ(stack.cancels, 0);
}

TEST(Ss06Orderings, TimeOutsAndFailedCompletionsEndThem) {
  {
    FakePipes stack;
    // The sense of the first command stays pending. Its three postings are all that is sent, so
    // the time-out ends the remaining orderings as well.
    stack.answers[kStatusPipe] = {{Answer{{}, std::nullopt, true}}};
    stack.answers[kDataPipe] = {{ReportLuns(1)}};
    RecordingLog log;
    EXPECT_EQ(VerifyDesignatorsInOrderingsSS(log, stack.Services(), SameStreams(15)), kWaitTimeout);
    EXPECT_TRUE(log.Has("Timed out waiting for all transfers to complete\n"));
    EXPECT_EQ(stack.cancels, 1);
    EXPECT_EQ(stack.posts.size(), 3u);
  }
  {
    FakePipes stack;
    stack.answers[kStatusPipe] = {{Siu(2)}};
    // The data read completes with an error although it has its bytes and the Sense IU is good.
    // The completion code decides, so the data is not used to go on.
    stack.answers[kDataPipe] = {{ReportLuns(1), static_cast<RETURN_CODE>(0x80004008u)}};
    RecordingLog log;
    EXPECT_EQ(VerifyDesignatorsInOrderingsSS(log, stack.Services(), SameStreams(15)), kFailed);
    EXPECT_TRUE(log.Has("Data scripted"));
    EXPECT_EQ(stack.posts.size(), 3u);
  }
  {
    FakePipes stack;
    // In the first ordering posting 2 is the sense read. The command and the data read are already
    // under way by then, so they have to be cancelled.
    stack.failStarts = {2};
    RecordingLog log;
    EXPECT_EQ(VerifyDesignatorsInOrderingsSS(log, stack.Services(), SameStreams(15)), kFailed);
    EXPECT_TRUE(log.Has("SIU transfer failed\n"));
    EXPECT_EQ(stack.cancels, 1);
  }
  {
    FakePipes stack;
    // REPORT LUNS succeeds and the time-out hits the INQUIRY, so two commands of three postings
    // are seen. The code must pass through the inner exchange unchanged.
    stack.answers[kStatusPipe] = {{Siu(2)}, {Answer{{}, std::nullopt, true}}};
    stack.answers[kDataPipe] = {{ReportLuns(1)}, {GoodPage(0)}};
    RecordingLog log;
    EXPECT_EQ(VerifyDesignatorsInOrderingsSS(log, stack.Services(), SameStreams(15)), kWaitTimeout);
    EXPECT_EQ(stack.posts.size(), 6u);
  }
}

// The numbering starts at 2 where the highest tag allows it. With a highest tag of 1 there is no
// tag 2, so every one of the 6 * 2 = 12 commands uses 1.
TEST(Ss06Orderings, HighestTagOneUsesTagOneForEveryCommand) {
  FakePipes stack;
  ScriptSuperSpeed(stack, {1}, ReportLuns(1), {GoodPage(0)});
  RecordingLog log;
  EXPECT_GE(VerifyDesignatorsInOrderingsSS(log, stack.Services(), SameStreams(1)), 0);
  EXPECT_EQ(CommandTags(stack), std::vector<uint16_t>(12, 1));
}

// Unlike the high-speed orderings, a stated length that disagrees with the bytes received does not
// end the run here. Each ordering writes row 1259, sends no INQUIRY and leaves the result a
// success, so six commands of three postings make 18.
TEST(Ss06Orderings, ALengthThatDoesNotFitTheCountGoesOnWithTheNextOrderingWithoutInquiries) {
  FakePipes stack;
  ScriptSuperSpeed(stack, {2, 3, 4, 5, 6, 7}, ReportLuns(1, 16), {});
  RecordingLog log;
  EXPECT_GE(VerifyDesignatorsInOrderingsSS(log, stack.Services(), SameStreams(15)), 0);
  EXPECT_EQ(log.rows, std::vector<uint32_t>(6, 1259));
  EXPECT_EQ(stack.posts.size(), 18u);
}

// Three postings mean that REPORT LUNS ended the run, six that the first INQUIRY did. The
// five-byte answer differs from a mismatched length: it cannot hold the eight-byte header, so it
// does end the orderings. ShortPage expects no row, because the exchange fails before the page
// checks that would write one.
TEST(Ss06Orderings, AFailureEndsTheOrderings) {
  struct Case {
    const char* name;
    Bytes reportLuns;
    std::vector<Bytes> pages;
    std::vector<uint32_t> rows;
    size_t posts;
  };
  const Case cases[] = {
      {"ShorterThanHeader", Bytes{0, 0, 0, 0, 0}, {}, {1259}, 3},
      {"ShortPage", ReportLuns(1), {Bytes{0, 0x83, 0, 0}}, {}, 6},
      {"PageWithoutNaa", ReportLuns(1), {Page(kPort)}, {1254}, 6},
      {"EightBytePage", ReportLuns(1), {Bytes{0, 0x83, 0, 4, 0x01, 0x08, 0, 0}}, {1254}, 6},
  };
  for (const Case& c : cases) {
    FakePipes stack;
    ScriptSuperSpeed(stack, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, c.reportLuns, c.pages);
    RecordingLog log;
    EXPECT_LT(VerifyDesignatorsInOrderingsSS(log, stack.Services(), SameStreams(15)), 0) << c.name;
    EXPECT_EQ(log.rows, c.rows) << c.name;
    EXPECT_EQ(stack.posts.size(), c.posts) << c.name;
  }
}

// Ordering 1 posts command, data and sense. Posting 1, the data read, does not start, so the sense
// read is not tried and the command already posted is cancelled.
TEST(Ss06Exchange, AFailedPostingSkipsTheRestAndTheWait) {
  FakePipes stack;
  stack.failStarts = {1};
  LunVpdRecord record;
  RecordingLog log;
  EXPECT_EQ(InquiryDeviceIdPageSS(log, stack.Services(), 5, SameStreams(15), record, 1), kFailed);
  EXPECT_TRUE(log.Has("Data transfer failed\n"));
  EXPECT_EQ(stack.posts.size(), 2u);
  // The count has to be 0 and not a leftover, because later checks take it as the number of valid
  // bytes in the record.
  EXPECT_EQ(record.received, 0u);
  // No byte came: the record's short data is told, and nothing is waited
  // for or checked.
  EXPECT_TRUE(log.Has("0 data bytes transferred, expected at least 8\n"));
  EXPECT_FALSE(log.Has("Waiting for transfer completion"));
  EXPECT_EQ(stack.cancels, 1);
}

// Only the status stream is absent, yet the command is not sent either. All three pipes must be
// looked up before the first posting, or the device would be left with a command whose status
// nobody reads.
TEST(Ss06Exchange, NoStreamForTheTagFailsThePipeCheck) {
  FakePipes stack;
  StreamSource none = SameStreams(15);
  none.status = [](uint16_t) { return PipeRef{}; };
  LunVpdRecord record;
  RecordingLog log;
  EXPECT_EQ(InquiryDeviceIdPageSS(log, stack.Services(), 5, none, record, 1), kFailed);
  EXPECT_TRUE(stack.posts.empty());
}

// ---- VA_13 ----

struct ReadingCase {
  // The speed decides the number of units: at high speed a Read Ready IU comes between command and
  // data, at the other speed there is none. The page is what the device sends, which may be
  // shorter than its own length field states.
  const char* name;
  uint32_t speed;
  Bytes page;
  RETURN_CODE result;
  std::vector<uint32_t> rows;
  const char* sequence;
  std::vector<std::string> lines;
};

class Va13ReadingTest : public testing::TestWithParam<ReadingCase> {};

// One test for both speeds. The Command IU is the first posting in either sequence, so its bytes
// can be read from index 0.
TEST_P(Va13ReadingTest, ResultRowsAndUnits) {
  const ReadingCase& c = GetParam();
  FakePipes stack;
  if (c.speed == kHighSpeed) stack.answers[kStatusPipe].push_back({Rriu(1)});
  stack.answers[kStatusPipe].push_back({Siu(1)});
  stack.answers[kDataPipe].push_back({c.page});
  RecordingLog log;
  // The start value is no type the pages contain, so a 3 afterwards proves that the reading stored
  // it. For kNoNaaDesignator the value is left unchecked.
  uint8_t type = 0xFF;
  EXPECT_EQ(ReadNAADesignatorType(log, stack.Services(), c.speed, kPipes, type), c.result)
      << testing::PrintToString(log.Texts());
  if (c.result != kNoNaaDesignator) { EXPECT_EQ(type, 3); }
  EXPECT_EQ(log.rows, c.rows);
  EXPECT_EQ(Sequence(stack), c.sequence);
  const Bytes& ciu = stack.posts[0].written;
  // Tag 1, LUN 0, and INQUIRY for page 83h with the allocation length 0x00E0, which is 224. The
  // data read is posted with 512 bytes, so the limit comes from the command and not from the size
  // of the buffer.
  EXPECT_EQ((Bytes{ciu[3], ciu[9], ciu[16], ciu[17], ciu[18], ciu[19], ciu[20]}),
            (Bytes{1, 0, 0x12, 0x01, 0x83, 0x00, 0xE0}));
  for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line << testing::PrintToString(log.Texts());
  // One pause fewer than there are postings: three for the four at high speed, two for the three
  // otherwise.
  EXPECT_EQ(stack.sleeps.size(), c.speed == kHighSpeed ? 3u : 2u);
  if (c.result == 0) { EXPECT_TRUE(log.TextsAt(TEST_STATUS_ERROR).empty()) << testing::PrintToString(log.Texts()); }
  EXPECT_EQ(stack.resets.size(), 4u);
  EXPECT_EQ(stack.cancels, 0);
  // The Read Ready IU's read (the second transfer at high speed) has 5 s of
  // its own; every other transfer 20 s.
  for (size_t i = 0; i < stack.posts.size(); ++i) {
    const bool readReady = c.speed == kHighSpeed && i == 1;
    EXPECT_EQ(stack.posts[i].timeoutMs, readReady ? 5000u : kTransferTimeoutMs) << i;
  }
}

// The difference lies in when the command's completion is looked at. At high speed the Command IU
// and the Read Ready IU are waited for first, so a failure is returned with its own code after two
// postings. At SuperSpeed all three transfers are posted before the wait; the failure is logged,
// the checks run on what arrived, and a good page still gives 0.
TEST(Va13Reading, AFailedCommandIuIsToldAtSuperSpeedAndEndsTheReadingAtHighSpeed) {
  for (const bool highSpeed : {false, true}) {
    FakePipes stack;
    stack.answers[kCommandPipe] = {{Bytes{}, static_cast<RETURN_CODE>(0x80004008u)}};
    if (highSpeed) stack.answers[kStatusPipe].push_back({Rriu(1)});
    stack.answers[kStatusPipe].push_back({Siu(1)});
    stack.answers[kDataPipe] = {{GoodPage(0)}};
    RecordingLog log;
    uint8_t type = 0;
    const RETURN_CODE rc = ReadNAADesignatorType(log, stack.Services(), highSpeed ? kHighSpeed : 3, kPipes, type);
    EXPECT_TRUE(log.Has("CIU scripted")) << highSpeed;
    EXPECT_EQ(rc, highSpeed ? static_cast<RETURN_CODE>(0x80004008u) : 0) << highSpeed;
    EXPECT_EQ(stack.posts.size(), highSpeed ? 2u : 3u);
  }
}

// A sense read that completes with an error is logged, but the page did arrive, so the type is
// still read from it. The second device sends a page with an empty list, which shows that
// kNoNaaDesignator comes from the data and not from the transfers.
TEST(Va13Reading, FailedCompletionsAreToldAndTheChecksStillRun) {
  FakePipes stack;
  stack.answers[kStatusPipe] = {{Siu(1), static_cast<RETURN_CODE>(0x80004008u)}};
  stack.answers[kDataPipe] = {{GoodPage(0)}};
  RecordingLog log;
  uint8_t type = 0;
  (void)ReadNAADesignatorType(log, stack.Services(), 3, kPipes, type);
  EXPECT_TRUE(log.Has("SIU scripted"));
  EXPECT_FALSE(log.Has("CIU scripted"));
  EXPECT_EQ(type, 3);
  FakePipes empty;
  empty.answers[kStatusPipe] = {{Siu(1)}};
  empty.answers[kDataPipe] = {{Bytes{0x00, 0x83, 0x00, 0x00}}};
  RecordingLog none;
  EXPECT_EQ(ReadNAADesignatorType(none, empty.Services(), 3, kPipes, type), kNoNaaDesignator);
}

// A page longer than the 224 bytes asked for: the NAA designator comes last.
// The device sends no more than the allocation length.
Bytes CutAt224(Bytes page) {
  // The page keeps the PAGE LENGTH written before the cut, so it states more than it delivers.
  // resize would pad a shorter page with zeros, so this is meant for pages above 224 bytes.
  page.resize(224);
  return page;
}
// The list is 8 + 30 * 8 + 20 = 268 bytes and the page 272. The NAA designator starts at byte 4 +
// 8 + 240 = 252, behind the cut at 224, so it is not received.
Bytes LongPage() {
  Bytes list;
  for (int i = 0; i < 30; ++i) list = Join({list, kName});
  return CutAt224(Page(Join({kPort, list, Naa(0)})));
}
// The same names with the NAA designator in front: 4 + 20 + 240 = 264 bytes are stated, and the
// designator lies in bytes 4 to 23, well before the cut.
Bytes LongPageNaaFirst() {
  Bytes list = Naa(0);
  for (int i = 0; i < 30; ++i) list = Join({list, kName});
  return CutAt224(Page(list));
}

// The two cut pages show which result wins. With the designator behind the cut both the length and
// the search fail, and kNoNaaDesignator with row 1254 is returned. With the designator inside, the
// type is stored and kPageLengthWrong is returned without a row. PageLengthPastBytesSent gives the
// same: the header states 24 bytes, so 4 + 24 = 28 are due and 24 arrive.
INSTANTIATE_TEST_SUITE_P(
    Pages, Va13ReadingTest,
    testing::Values(
        ReadingCase{"HighSpeed", kHighSpeed, GoodPage(0), 0, {}, "C32 S4 D512 S16 ", {"Waiting for CIU and RRIU completion...\n"}},
        ReadingCase{"SuperSpeed", 3, GoodPage(0), 0, {}, "C32 D512 S16 ", {"Waiting for transfer completion...\n"}},
        ReadingCase{"NoNaa", 3, Page(Join({kPort, kName})), kNoNaaDesignator, {1254}, "C32 D512 S16 ",
                    {"Did not find NAA Specific Descriptor (descriptor type 3) in data returned\n"}},
        ReadingCase{"NaaOfTheTargetPortOnly", 3, Page(Bytes{0x01, 0x13, 0, 8, 0x50, 1, 2, 3, 4, 5, 6, 7}),
                    kNoNaaDesignator, {1254}, "C32 D512 S16 ", {}},
        ReadingCase{"CutAt224NaaBeyond", 3, LongPage(), kNoNaaDesignator, {1254}, "C32 D512 S16 ",
                    {"224 bytes read from device.  Should have read 272 bytes."}},
        ReadingCase{"CutAt224NaaWithin", 3, LongPageNaaFirst(), kPageLengthWrong, {}, "C32 D512 S16 ",
                    {"224 bytes read from device.  Should have read 264 bytes."}},
        ReadingCase{"PageLengthPastBytesSent", kHighSpeed,
                    Join({Bytes{0, 0x83, 0, 24}, Naa(0)}), kPageLengthWrong, {}, "C32 S4 D512 S16 ",
                    {"24 bytes read from device.  Should have read 28 bytes."}}),
    [](const testing::TestParamInfo<ReadingCase>& info) { return info.param.name; });

// The first block leaves the status queue with a read that stays pending, so the wait for the
// first pair times out and neither the data nor the sense read is posted. The second lets the data
// read fail to start after the command has gone out. In both, one cancel has to clean up.
TEST(Va13Reading, TimeOutsAndFailedStartsCancelWhatIsOutstanding) {
  {
    FakePipes stack;
    stack.answers[kStatusPipe].push_back({Answer{{}, std::nullopt, true}});
    RecordingLog log;
    uint8_t type = 0;
    EXPECT_EQ(ReadNAADesignatorType(log, stack.Services(), kHighSpeed, kPipes, type), kWaitTimeout);
    EXPECT_EQ(Sequence(stack), "C32 S4 ");
    EXPECT_EQ(stack.cancels, 1);
  }
  {
    FakePipes stack;
    stack.failStarts = {1};
    RecordingLog log;
    uint8_t type = 0;
    EXPECT_EQ(ReadNAADesignatorType(log, stack.Services(), 3, kPipes, type), kFailed);
    EXPECT_TRUE(log.Has("Data transfer failed. (Status = 0x80000000)"));
    EXPECT_EQ(stack.cancels, 1);
  }
  {
    FakePipes stack;
    stack.answers[kStatusPipe].push_back({Rriu(1), static_cast<RETURN_CODE>(0x80004008u)});
    RecordingLog log;
    uint8_t type = 0;
    // The completion's own code is returned here, where the HS_05 exchange gives kFailed for the
    // same error. Callers can therefore not compare the two functions by one code.
    EXPECT_EQ(ReadNAADesignatorType(log, stack.Services(), kHighSpeed, kPipes, type),
              static_cast<RETURN_CODE>(0x80004008u));
    EXPECT_TRUE(log.Has("RRIU scripted"));
  }
}

// Speed 1 comes with a command pipe only. The result must be negative and nothing may be posted,
// although the one pipe that exists would accept the command.
TEST(Va13Reading, FullSpeedHasNoStreamsAndFailsThePipeCheck) {
  FakePipes stack;
  RecordingLog log;
  uint8_t type = 0;
  EXPECT_LT(ReadNAADesignatorType(log, stack.Services(), 1, {kCommandPipe, nullptr, nullptr}, type), 0);
  EXPECT_TRUE(stack.posts.empty());
}

// The fields follow the course of the step: asked is what the prompt returned, ok the operator's
// choice, found the result of the re-enumeration. A null line means that nothing at all may be
// logged.
struct PowerCycleCase {
  const char* name;
  RETURN_CODE asked;
  bool ok;
  RETURN_CODE found;
  RETURN_CODE result;
  bool reEnumerated;
  const char* line;
  TEST_STATUS lineStatus;
};

class Va13PowerCycleTest : public testing::TestWithParam<PowerCycleCase> {};

// Re-enumeration may only run after a prompt that succeeded and was confirmed. The flag catches a
// search for the device that starts although the operator cancelled.
TEST_P(Va13PowerCycleTest, TheOperatorsAnswer) {
  const PowerCycleCase& c = GetParam();
  bool reEnumerated = false;
  std::string question;
  PowerCycleServices services;
  services.ask = [&](const char* text, bool& ok) {
    question = text;
    ok = c.ok;
    return c.asked;
  };
  services.reEnumerate = [&] {
    reEnumerated = true;
    return c.found;
  };
  RecordingLog log;
  EXPECT_EQ(PowerCycleDevice(log, services), c.result);
  EXPECT_EQ(reEnumerated, c.reEnumerated);
  EXPECT_EQ(question,
            "1) Please unplug and power off the device.\n2) Please plug in and power on the device.\n3) Click OK "
            "after the power cycle is complete.\n");
  if (c.line != nullptr) { EXPECT_EQ(log.StatusOf(c.line), c.lineStatus) << testing::PrintToString(log.Texts()); }
  if (c.line == nullptr) { EXPECT_TRUE(log.lines.empty()) << testing::PrintToString(log.Texts()); }
}

// PromptFailed has ok set to true and still expects kUserAbort, so the prompt's return code must
// be tested and not just the flag. A re-enumeration result is handed on as it is, so 1 stays 1 and
// is not logged as an error; only a negative one is.
INSTANTIATE_TEST_SUITE_P(
    Answers, Va13PowerCycleTest,
    testing::Values(PowerCycleCase{"Ok", 0, true, 0, 0, true, nullptr, 0},
                    // A positive re-enumeration result is success too.
                    PowerCycleCase{"OkWithAPositiveResult", 0, true, 1, 1, true, nullptr, 0},
                    PowerCycleCase{"Cancel", 0, false, 0, kUserAbort, false, "User aborted test.\n\n", TEST_STATUS_ABORT},
                    PowerCycleCase{"PromptFailed", static_cast<RETURN_CODE>(0x80001007u), true, 0, kUserAbort, false,
                                   "User failed to power cycle the device.", TEST_STATUS_ABORT},
                    PowerCycleCase{"NotBack", 0, true, kFailed, kFailed, true,
                                   "Unable to re-enumerate device after reconnect. (Status = 0x80000000)",
                                   TEST_STATUS_ERROR}),
    [](const testing::TestParamInfo<PowerCycleCase>& info) { return info.param.name; });

// The steps run in the order of the fields. The last field has a default, so the rows in which the
// second reading succeeds can leave it out.
struct CompareCase {
  const char* name;
  RETURN_CODE before;
  RETURN_CODE cycled;
  RETURN_CODE reopened;
  uint8_t typeAfter;
  RETURN_CODE result;
  int steps;  // how many of the four ran
  std::vector<uint32_t> rows;
  RETURN_CODE after = 0;  // the reading after the power cycle
};

class Va13CompareTest : public testing::TestWithParam<CompareCase> {};

TEST_P(Va13CompareTest, AFailedStepSkipsTheComparison) {
  const CompareCase& c = GetParam();
  int steps = 0;
  NaaAcrossPowerCycle s;
  s.readBefore = [&](uint8_t& type) {
    ++steps;
    type = 3;
    return c.before;
  };
  s.powerCycle = [&] {
    ++steps;
    return c.cycled;
  };
  s.reopen = [&] {
    ++steps;
    return c.reopened;
  };
  s.readAfter = [&](uint8_t& type) {
    ++steps;
    type = c.typeAfter;
    return c.after;
  };
  RecordingLog log;
  EXPECT_EQ(CompareNaaAcrossPowerCycle(log, s), c.result);
  EXPECT_EQ(steps, c.steps);
  EXPECT_EQ(log.rows, c.rows);
}

// The first reading gives type 3 in every row. Different returns 2 afterwards, which fails and
// writes row 1254. In AfterFailed the second type is 5, which differs as well, yet no row is
// expected: the failed reading must be returned before the values are compared.
INSTANTIATE_TEST_SUITE_P(
    Steps, Va13CompareTest,
    testing::Values(CompareCase{"Same", 0, 0, 0, 3, 0, 4, {}},
                    CompareCase{"Different", 0, 0, 0, 2, kFailed, 4, {1254}},
                    CompareCase{"BeforeFailed", kNoNaaDesignator, 0, 0, 3, kNoNaaDesignator, 1, {}},
                    CompareCase{"Cancelled", 0, kUserAbort, 0, 3, kUserAbort, 2, {}},
                    CompareCase{"SetUpFailed", 0, 0, kFailed, 3, kFailed, 3, {}},
                    // A failed reading after the power cycle is returned as it
                    // is, never compared with the one before.
                    CompareCase{"AfterFailed", 0, 0, 0, 5, kNoNaaDesignator, 4, {}, kNoNaaDesignator}),
    [](const testing::TestParamInfo<CompareCase>& info) { return info.param.name; });

// A difference produces two ERROR lines, one with the verdict and one with both values. The equal
// case needs only readAfter replaced, and it logs to a second RecordingLog so that the lines of
// the first run cannot satisfy its check.
TEST(Va13Compare, TheTwoValuesAreLogged) {
  NaaAcrossPowerCycle s;
  s.readBefore = [](uint8_t& type) {
    type = 3;
    return RETURN_CODE{0};
  };
  s.powerCycle = [] { return RETURN_CODE{0}; };
  s.reopen = [] { return RETURN_CODE{0}; };
  s.readAfter = [](uint8_t& type) {
    type = 5;
    return RETURN_CODE{0};
  };
  RecordingLog log;
  (void)CompareNaaAcrossPowerCycle(log, s);
  EXPECT_EQ(log.StatusOf("Designator Type does not match after power cycle\n"), TEST_STATUS_ERROR);
  EXPECT_EQ(log.StatusOf("before = 0x3  after = 0x5"), TEST_STATUS_ERROR);
  RecordingLog same;
  s.readAfter = [](uint8_t& type) {
    type = 3;
    return RETURN_CODE{0};
  };
  (void)CompareNaaAcrossPowerCycle(same, s);
  EXPECT_TRUE(same.Has("Designator Type = 0x3 matches after power cycle\n"));
}

// ---- HS_06 and SS_07 ----

// Standard INQUIRY data: direct access, CMDQUE as given, version descriptors
// from byte 58 (74 bytes with them).
Bytes Inquiry(bool cmdQue, std::vector<uint16_t> descriptors = {0x0460, 0x04C0}, size_t length = 74) {
  // Byte 4 is the additional length, which counts the bytes after itself: 74 - 5 = 69. Two bytes
  // for each descriptor from byte 58 leave room for eight, since 58 + 2 * 8 = 74; a longer list
  // would write past the vector.
  Bytes data(74, 0);
  data[4] = 69;
  if (cmdQue) data[7] = 0x02;
  for (size_t i = 0; i < descriptors.size(); ++i) {
    data[58 + 2 * i] = static_cast<uint8_t>(descriptors[i] >> 8);
    data[59 + 2 * i] = static_cast<uint8_t>(descriptors[i]);
  }
  // The cut comes last, so short data keeps the additional length of a full answer, as a transfer
  // that ended early would.
  data.resize(length);
  return data;
}

struct CmdQueOrderingCase {
  // These orderings count from 1, while those of HS_05 count from 0.
  uint32_t ordering;
  const char* sequence;
};

class Hs06OrderingTest : public testing::TestWithParam<CmdQueOrderingCase> {};

// Both status reads ask for 268 bytes, more than either IU needs, because a device may answer with
// a Sense IU where the Read Ready IU is due. Tag 9 is passed in by the caller and must show up in
// the Command IU and in the log.
TEST_P(Hs06OrderingTest, UnitsInOrderAndTheReservedFieldsSet) {
  const CmdQueOrderingCase& c = GetParam();
  FakePipes stack;
  stack.answers[kStatusPipe] = {{Rriu(9)}, {Siu(9)}};
  stack.answers[kDataPipe] = {{Inquiry(true)}};
  RecordingLog log;
  EXPECT_EQ(InquiryCmdQueHS(log, stack.Services(), kPipes, c.ordering, 9), 0) << testing::PrintToString(log.Texts());
  EXPECT_EQ(Sequence(stack), c.sequence);
  EXPECT_EQ(stack.sleeps, std::vector<uint32_t>(3, 1));
  // With numbering from 1 it is the odd orderings that post the command first. The 0xFF bytes and
  // the bits added in bytes 4 and 6 are the reserved fields filled on purpose; byte 20 is the
  // allocation length, 0xE0 or 224, as in the data read.
  const Bytes& ciu = stack.posts[c.ordering % 2 == 1 ? 0 : 1].written;
  EXPECT_EQ((Bytes{ciu[1], ciu[3], ciu[4], ciu[5], ciu[6], ciu[7], ciu[16], ciu[20]}),
            (Bytes{0xFF, 9, 0x81, 0xFF, 0x03, 0xFF, 0x12, 0xE0}));
  EXPECT_TRUE(log.Has("The CMDQUE bit is set to 1 in the Inquiry Data\n"));
  EXPECT_TRUE(log.Has("tag = 9\n"));
  EXPECT_TRUE(log.rows.empty());
}

INSTANTIATE_TEST_SUITE_P(Orderings, Hs06OrderingTest,
                         testing::Values(CmdQueOrderingCase{1, "C32 S268 D224 S268 "}, CmdQueOrderingCase{2, "S268 C32 D224 S268 "},
                                         CmdQueOrderingCase{3, "C32 S268 S268 D224 "},
                                         CmdQueOrderingCase{4, "S268 C32 S268 D224 "}));

struct CmdQueJudgeCase {
  const char* name;
  Bytes inquiry;
  uint8_t status;  // of the Sense IU
  std::vector<uint32_t> rows;
  std::vector<std::string> lines;
};

class CmdQueJudgeTest : public testing::TestWithParam<CmdQueJudgeCase> {};

// The same data goes through both speeds, which must agree on failure and rows. At high speed
// ordering 1 with tag 1 is used, so the Sense IU of tag 1 fits both.
TEST_P(CmdQueJudgeTest, BothSpeedsJudgeTheData) {
  const CmdQueJudgeCase& c = GetParam();
  for (const bool highSpeed : {true, false}) {
    FakePipes stack;
    if (highSpeed) stack.answers[kStatusPipe].push_back({Rriu(1)});
    stack.answers[kStatusPipe].push_back({Siu(1, c.status)});
    stack.answers[kDataPipe] = {{c.inquiry}};
    RecordingLog log;
    const RETURN_CODE rc = highSpeed ? InquiryCmdQueHS(log, stack.Services(), kPipes, 1, 1)
                                     : InquiryCmdQueSS(log, stack.Services(), kPipes);
    EXPECT_EQ(rc < 0, !c.rows.empty()) << highSpeed;
    // With a status other than 0 the Sense IU check may write rows of its own, so the exact list
    // is compared for good status only. The loop after it still asks for each listed row.
    if (c.status == 0) { EXPECT_EQ(log.rows, c.rows) << highSpeed << testing::PrintToString(log.Texts()); }
    for (const uint32_t row : c.rows)
      EXPECT_NE(std::find(log.rows.begin(), log.rows.end(), row), log.rows.end()) << row << " " << highSpeed;
    // The wording differs between the speeds, so the lines are looked for at high speed only; the
    // SuperSpeed line has its own test at the end.
    if (highSpeed) {
      for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line;
    }
  }
}

// In ShorterThanByte7 six bytes arrive, so the byte with the CMDQUE bit is not among them and
// counts as not set: row 1255, although the bit was set before the cut. MmcOnADisk leaves byte 0
// at zero, a disk, beside a version descriptor of another device type, which gives 1256.
INSTANTIATE_TEST_SUITE_P(
    Data, CmdQueJudgeTest,
    testing::Values(
        CmdQueJudgeCase{"Good", Inquiry(true), 0, {}, {}},
        CmdQueJudgeCase{"CmdQueClear", Inquiry(false), 0, {1255}, {"The CMDQUE bit is not set to 1 in the Inquiry Data\n"}},
        CmdQueJudgeCase{"ShorterThanByte7", Inquiry(true, {}, 6), 0, {1255}, {}},
        CmdQueJudgeCase{"MmcOnADisk", Inquiry(true, {0x0460, 0x04E0}), 0, {1256},
                        {"VA_12: Inquiry data's peripheral device type and version descriptor do not match\n"}},
        // Refused: the Sense IU check fails and the data checks still run.
        CmdQueJudgeCase{"CheckCondition", Inquiry(false), 0x02, {1255}, {}}),
    [](const testing::TestParamInfo<CmdQueJudgeCase>& info) { return info.param.name; });

// The reads are still posted after the first wait has timed out, unlike after a failed completion,
// where they are left out. The result stays kWaitTimeout and the second wait is not begun.
TEST(Hs06Exchange, AFirstWaitTimeOutPostsTheReadsThenCancelsUnchecked) {
  FakePipes stack;
  stack.answers[kStatusPipe] = {{Answer{{}, std::nullopt, true}}, {Siu(1)}};
  // CMDQUE is clear in this data, so row 1255 would appear if it were judged. Its absence is the
  // proof that it was not.
  stack.answers[kDataPipe] = {{Inquiry(false)}};
  RecordingLog log;
  EXPECT_EQ(InquiryCmdQueHS(log, stack.Services(), kPipes, 1, 1), kWaitTimeout);
  EXPECT_EQ(Sequence(stack), "C32 S268 D224 S268 ");
  // The Read Ready IU is still looked at; the data is not.
  EXPECT_EQ(std::count(log.rows.begin(), log.rows.end(), 1255u), 0);
  EXPECT_EQ(stack.cancels, 1);
  EXPECT_FALSE(log.Has("Waiting for Data and SIU completion...\n"));
}

// Ordering 2 posts the status read first. Its error ends the exchange after the first pair, even
// though the IU it carries would pass.
TEST(Hs06Exchange, AFailedCompletionSkipsTheReads) {
  FakePipes stack;
  stack.answers[kStatusPipe] = {{Rriu(1), static_cast<RETURN_CODE>(0x80004008u)}};
  RecordingLog log;
  EXPECT_EQ(InquiryCmdQueHS(log, stack.Services(), kPipes, 2, 1), kFailed);
  EXPECT_EQ(Sequence(stack), "S268 C32 ");
  EXPECT_TRUE(log.Has("RRIU scripted"));
}

// As in the HS_05 test, each of the two reads fails once while the other succeeds. The data has
// CMDQUE clear, so the empty row list shows that neither the data nor the Sense IU was judged.
TEST(Hs06Exchange, OneFailedReadSkipsTheChecks) {
  for (const bool senseFails : {true, false}) {
    FakePipes stack;
    const RETURN_CODE stall = static_cast<RETURN_CODE>(0x80004008u);
    stack.answers[kStatusPipe] = {{Rriu(1)}, {Siu(1), senseFails ? std::optional(stall) : std::nullopt}};
    stack.answers[kDataPipe] = {{Inquiry(false), senseFails ? std::nullopt : std::optional(stall)}};
    RecordingLog log;
    EXPECT_EQ(InquiryCmdQueHS(log, stack.Services(), kPipes, 1, 1), kFailed) << senseFails;
    EXPECT_TRUE(log.rows.empty()) << senseFails;
  }
}

// A Sense IU of CHECK CONDITION with its 18 bytes of sense data: the answer
// of a device that refuses the reserved fields.
Bytes RefusedSiu(uint16_t tag) {
  // Byte 15 is the low byte of the sense length, so the IU is 16 + 18 = 34 bytes long. 0x70 is the
  // response code of fixed-format sense data, and 0x05 in its third byte is the sense key ILLEGAL
  // REQUEST. A status read of only 4 or 16 bytes would cut this off.
  Bytes iu = Siu(tag, 0x02);
  iu[15] = 18;
  iu.resize(16 + 18, 0);
  iu[16] = 0x70;
  iu[18] = 0x05;
  return iu;
}

// At high speed the refusal comes where the Read Ready IU would: it is read
// whole, judged as the Sense IU, and no data phase follows.
TEST(Hs06Exchange, ARefusedCommandsSenseIuIsJudgedInPlaceOfTheReadReadyIu) {
  // Two postings and no cancel: the device has already ended the command, so a data read posted
  // now would wait for bytes that do not come. Row 1260 comes from judging the refusal.
  FakePipes stack;
  stack.answers[kStatusPipe] = {{RefusedSiu(1)}};
  RecordingLog log;
  EXPECT_EQ(InquiryCmdQueHS(log, stack.Services(), kPipes, 1, 1), kFailed);
  EXPECT_EQ(Sequence(stack), "C32 S268 ");
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{1260}));
  EXPECT_EQ(stack.cancels, 0);
}

// At SuperSpeed the refused command's data transfer ends without data; its
// Sense IU, read whole, still tells why. A Sense IU or a Command IU that did
// not complete is not judged.
TEST(Ss07Exchange, ARefusedCommandsSenseIuIsJudgedThoughItsDataFailed) {
  const RETURN_CODE ended = static_cast<RETURN_CODE>(0x80004005u);
  // The data fails in all three passes. In pass 0 the command and the sense complete, so the
  // refusal is judged and writes row 1260. In pass 1 the sense read and in pass 2 the command also
  // fails, and then no row may be written, since a Sense IU is evidence only if both completed.
  for (const int failing : {0, 1, 2}) {
    FakePipes stack;
    stack.answers[kCommandPipe] = {{Bytes{}, failing == 2 ? std::optional(ended) : std::nullopt}};
    stack.answers[kStatusPipe] = {{RefusedSiu(1), failing == 1 ? std::optional(ended) : std::nullopt}};
    stack.answers[kDataPipe] = {{Bytes{}, ended}};
    RecordingLog log;
    EXPECT_EQ(InquiryCmdQueSS(log, stack.Services(), kPipes), kFailed) << failing;
    EXPECT_EQ(log.rows, failing == 0 ? std::vector<uint32_t>{1260} : std::vector<uint32_t>{}) << failing;
    EXPECT_TRUE(log.Has("Data scripted")) << failing;
  }
}

// All three transfers are posted at once, so a pending sense read is enough to make the wait
// expire, even though the data was good. The list of rows is exact: a time-out writes these two
// and no verdict on the CMDQUE bit.
TEST(Ss07Exchange, ATimeOutWritesTheErdyRows) {
  FakePipes stack;
  stack.answers[kStatusPipe] = {{Answer{{}, std::nullopt, true}}};
  stack.answers[kDataPipe] = {{Inquiry(true)}};
  RecordingLog log;
  EXPECT_EQ(InquiryCmdQueSS(log, stack.Services(), kPipes), kWaitTimeout);
  EXPECT_EQ(Sequence(stack), "C32 D224 S268 ");
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{1236, 1237}));
  EXPECT_EQ(stack.cancels, 1);
}

// SuperSpeed reports the clear bit with other words than high speed but under the same row, 1255.
// The table test skips the text at this speed, so it is checked here.
TEST(Ss07Exchange, CmdQueClearHasItsOwnLine) {
  FakePipes stack;
  stack.answers[kStatusPipe] = {{Siu(1)}};
  stack.answers[kDataPipe] = {{Inquiry(false)}};
  RecordingLog log;
  EXPECT_EQ(InquiryCmdQueSS(log, stack.Services(), kPipes), kFailed);
  EXPECT_TRUE(log.Has("6.4.2: Received data's CMDQUE field is not set to 1\n"));
  EXPECT_EQ(log.rows, std::vector<uint32_t>{1255});
}

}  // namespace device_id_tests_test
