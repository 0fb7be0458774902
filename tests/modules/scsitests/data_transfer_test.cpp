// The data transfer exchanges on a scripted stack: each ordering's starts in
// their order, the units checked, and how time-outs, failed starts and
// completions, CHECK CONDITION answers and an operator abort end them.
#include <gtest/gtest.h>

#include <scsitests/data_transfer.h>

#include "fake_pipes.h"
#include "recording_log.h"

namespace {

using namespace uas;
using namespace uastest;

// The tests tell the pipes apart by the addresses of these four objects, so each needs storage of
// its own. The values 1 to 4 are not compared here.
const int kCmd = 1, kIn = 2, kOut = 3, kSts = 4;
const TagPipes kPipes{&kCmd, &kIn, &kOut, &kSts};

// Builds a Sense IU with the tag big-endian in bytes 2 and 3 and the status in byte 6, the rest
// zero. Tag 0x0101 gives 01 01, tag 3 gives 00 03. A length below 7 would make the status write
// run past the buffer; the tests use 16 for a plain answer and 34 for CHECK CONDITION.
Bytes Sense(uint16_t tag, uint8_t status = 0, size_t length = 16) {
  Bytes iu(length, 0);
  iu[0] = kSenseIuId;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  iu[6] = status;
  return iu;
}
// The response code is the last of the eight bytes. The non-data tests expect 0x02 there for a
// command sent with an invalid IU ID, and take 0x00 as a wrong answer.
Bytes Response(uint16_t tag, uint8_t code) {
  return {kResponseIuId, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0, 0, 0, code};
}
// A ready IU is just these four bytes, which is why the high-speed checks can judge it by its
// length as well as by its ID and tag.
Bytes Ready(uint8_t id, uint16_t tag) { return {id, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)}; }
// Lays the version descriptors big-endian from byte 58 on. The 74 bytes leave room for (74 - 58) /
// 2 = 8 of them; a ninth would be written past the end. Slots that are not given stay zero.
Bytes Inquiry(uint8_t type, std::initializer_list<uint16_t> versions) {
  Bytes data(74, 0);
  data[0] = type;
  size_t at = 58;
  for (uint16_t v : versions) {
    data[at++] = static_cast<uint8_t>(v >> 8);
    data[at++] = static_cast<uint8_t>(v);
  }
  return data;
}

// Works on its own copy, so a case can shorten a temporary. With n larger than the size, the bytes
// would be padded with zeros instead of cut.
Bytes Cut(Bytes bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

// Which pipes the starts of each ordering went to, in order.
std::vector<PipeRef> PipesPosted(const FakePipes& stack, size_t from, size_t count) {
  // Stopping at the end of the record returns a shorter list when too few transfers were started,
  // so the comparison in the test fails cleanly instead of reading past the vector.
  std::vector<PipeRef> pipes;
  for (size_t i = from; i < from + count && i < stack.posts.size(); ++i) pipes.push_back(stack.posts[i].pipe);
  return pipes;
}

// The IU ID 0x01 and the tag 5 in bytes 2 and 3 have to survive. Bytes 1, 5 and 7 become 0xFF,
// while in bytes 4 and 6 only some bits are set: 0x81 is bits 7 and 0, 0x03 is bits 1 and 0.
TEST(ReservedFields, SetWhereTheTableSays) {
  CommandIu iu{};
  (void)BuildCommandIU(iu, 0x00, 5);
  SetReservedFields(iu);
  EXPECT_EQ(Bytes(iu.begin(), iu.begin() + 8), (Bytes{0x01, 0xFF, 0x00, 0x05, 0x81, 0xFF, 0x03, 0xFF}));
}

// The name becomes the suffix of the generated test, so it must be unique in the list and made of
// letters and digits only.
struct VersionCase {
  const char* name;
  Bytes inquiry;
  bool match;
};

class VersionDescriptorTest : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionDescriptorTest, MatchesThePeripheralDeviceType) {
  EXPECT_EQ(VersionDescriptorsMatch(GetParam().inquiry), GetParam().match);
}

// The cases sit on the edges of the rule. 0x0140 and 0x015F are the two ends of one block and fail
// on a disk, while 0x013F just below it passes. LastSlotCounts puts its code into the eighth slot,
// bytes 72 and 73. Cutting to 61 bytes keeps 0x0460 whole but leaves only the high byte of 0x04E0,
// so that half descriptor must not be judged.
INSTANTIATE_TEST_SUITE_P(
    Types, VersionDescriptorTest,
    testing::Values(VersionCase{"NoneOnDisk", Inquiry(0x00, {}), true},
                    VersionCase{"Sbc3OnDisk", Inquiry(0x00, {0x00A0, 0x0460, 0x04C0, 0x1747}), true},
                    VersionCase{"Mmc6OnCd", Inquiry(0x05, {0x0460, 0x04E0}), true},
                    VersionCase{"Mmc6OnDisk", Inquiry(0x00, {0x0460, 0x04C0, 0x04E0}), false},
                    VersionCase{"MmcFirstOnDisk", Inquiry(0x00, {0x0140}), false},
                    VersionCase{"MmcLastOfItsBlock", Inquiry(0x00, {0x015F}), false},
                    VersionCase{"ScsiArchitectureJustBeforeMmc", Inquiry(0x00, {0x013F}), true},
                    VersionCase{"Sbc3OnCd", Inquiry(0x05, {0x04C0}), false},
                    VersionCase{"SscOnTape", Inquiry(0x01, {0x0400}), true},
                    VersionCase{"SscOnDisk", Inquiry(0x00, {0x0360}), false},
                    VersionCase{"SesOnEnclosure", Inquiry(0x0D, {0x0580}), true},
                    VersionCase{"RbcOnSimplified", Inquiry(0x0E, {0x0220}), true},
                    VersionCase{"SbcOnSimplified", Inquiry(0x0E, {0x04C0}), false},
                    VersionCase{"TransportOnly", Inquiry(0x05, {0x1747, 0x1EA0}), true},
                    VersionCase{"LastSlotCounts", Inquiry(0x00, {0, 0, 0, 0, 0, 0, 0, 0x04E0}), false},
                    VersionCase{"ShortDataCutsTheList", Cut(Inquiry(0x00, {0x0460, 0x04E0}), 61), true},
                    VersionCase{"Empty", Bytes{}, true},
                    // Bytes 74-75 follow the eight descriptors: not one of them.
                    VersionCase{"BytesAfterTheDescriptorsAreNotRead", Join({Inquiry(0x00, {}), Bytes{0x04, 0xE0, 0, 0}}),
                                true}),
    [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// The command-set blocks of the version descriptor table of the SCSI
// Primary Commands standard (32 codes each) and the device types each
// serves; every other code is architecture, primary commands or transport.
struct CommandSetBlock {
  uint16_t first;
  std::vector<uint8_t> types;
};
// The gaps are deliberate parts of the table: 0x0260, 0x02C0 and 0x0460, for example, start ranges
// that are not listed, so their codes fit every type. The blocks must not overlap, because the
// lookup stops at the first one that holds the code.
const std::vector<CommandSetBlock> kCommandSets = {
    {0x0140, {0x05}}, {0x0160, {0x0C}}, {0x0180, {0x00, 0x04, 0x07, 0x14}}, {0x01A0, {0x08}}, {0x01C0, {0x0D}},
    {0x01E0, {0x0C}}, {0x0200, {0x01}}, {0x0220, {0x0E}}, {0x0240, {0x05}}, {0x0280, {0x0F}}, {0x02A0, {0x05}},
    {0x02E0, {0x08}}, {0x0320, {0x00, 0x04, 0x07, 0x14}}, {0x0340, {0x11}}, {0x0360, {0x01}}, {0x03A0, {0x05}},
    {0x03C0, {0x12}}, {0x03E0, {0x0D}}, {0x0400, {0x01}}, {0x0420, {0x05}}, {0x0440, {0x11}}, {0x0480, {0x08}},
    {0x04A0, {0x12}}, {0x04C0, {0x00, 0x04, 0x07, 0x14}}, {0x04E0, {0x05}}, {0x0500, {0x12}}, {0x0520, {0x01}},
    {0x0560, {0x11}}, {0x0580, {0x0D}}, {0x05A0, {0x01}}, {0x0600, {0x00, 0x04, 0x07, 0x14}}, {0x0620, {0x14, 0x00}},
    {0x0640, {0x12}}, {0x0660, {0x14, 0x00}}, {0x0680, {0x0D}}};

// The type a code fits, by the table above (every type for a code outside it).
bool Fits(uint16_t code, uint8_t type) {
  // The block that holds the code decides alone. For 0x04DF that is the block from 0x04C0 to
  // 0x04DF, so types 0x00, 0x04, 0x07 and 0x14 fit and any other is refused.
  for (const CommandSetBlock& block : kCommandSets)
    if (code >= block.first && code < block.first + 32)
      return std::find(block.types.begin(), block.types.end(), type) != block.types.end();
  return true;
}

// Compares the implementation with the independent table above for 32 types times 2047 codes. Code
// 0 is left out, being what an unused slot holds. The assertion stops at the first mismatch, so
// one wrong block does not flood the output with thousands of failures.
TEST(VersionDescriptorTable, EveryCodeAgainstEveryDeviceType) {
  for (uint8_t type = 0; type <= 0x1F; ++type) {
    for (uint32_t code = 0x0001; code < 0x0800; ++code) {
      ASSERT_EQ(VersionDescriptorsMatch(Inquiry(type, {static_cast<uint16_t>(code)})), Fits(static_cast<uint16_t>(code), type))
          << std::hex << "code " << code << " type " << int(type);
    }
  }
}

// ---- TD 6.3 ----

TEST(NonDataExchange, FourOrderingsOfOneTag) {
  // The four status answers are taken in the order the status reads are posted: two Sense IUs for
  // the valid commands, then two Response IUs for the commands with an invalid ID. The command
  // pipe has no script and simply completes.
  FakePipes stack;
  stack.answers[&kSts] = {{Sense(3)}, {Sense(3)}, {Response(3, 0x02)}, {Response(3, 0x02)}};
  RecordingLog log;
  EXPECT_EQ(NonDataExchangeSS(log, stack.Services(), kPipes, 3), 0);
  ASSERT_EQ(stack.posts.size(), 8u);
  // Each ordering is one pair of starts. Odd orderings send the command first, even ones post the
  // status read first, so the pairs alternate.
  EXPECT_EQ(PipesPosted(stack, 0, 8),
            (std::vector<PipeRef>{&kCmd, &kSts, &kSts, &kCmd, &kCmd, &kSts, &kSts, &kCmd}));
  EXPECT_EQ(stack.posts[0].written[0], 0x01);
  EXPECT_EQ(stack.posts[4].written[0], 0x00);  // orderings 3 and 4: an invalid IU ID
  EXPECT_EQ(stack.posts[4].written[1], 0xFF);
  // Post 1 is the status read of ordering 1 and offers the whole status buffer. Post 5 is the one
  // of ordering 3, which asks for exactly the eight bytes of a Response IU.
  EXPECT_EQ(stack.posts[1].length, UAS_STATUS_BUFFER_SIZE);
  EXPECT_EQ(stack.posts[5].length, 8u);
  // One sleep of 100 belongs to each of the four orderings.
  EXPECT_EQ(stack.sleeps, std::vector<uint32_t>(4, 100));
  EXPECT_TRUE(log.Has("VA_03: RIU is received\n"));
  EXPECT_TRUE(log.Has("VS_09:Tags of RIU and CIU match."));
  EXPECT_TRUE(log.Has("VA_03: The device set the reserved fields in the RIU to zero\n"));
  EXPECT_TRUE(log.rows.empty());
}

struct NonDataResponseCase {
  const char* name;
  Bytes response;
  std::vector<uint32_t> rows;
};

class NonDataResponseTest : public testing::TestWithParam<NonDataResponseCase> {};

// The first two orderings succeed so that the response under test reaches ordering 3, the first
// one that expects a Response IU. The failure there ends the exchange after three pairs, or six
// starts.
TEST_P(NonDataResponseTest, EachFieldWithItsRow) {
  FakePipes stack;
  stack.answers[&kSts] = {{Sense(3)}, {Sense(3)}, {GetParam().response}};
  RecordingLog log;
  EXPECT_EQ(NonDataExchangeSS(log, stack.Services(), kPipes, 3), kFailed);
  EXPECT_EQ(log.rows, GetParam().rows);
  EXPECT_EQ(stack.posts.size(), 6u);  // ordering 4 is not run
}

// The first four cases spoil one field each: the code in byte 7, the ID in byte 0, the tag, the
// reserved byte 1. The last spoils them all and shows that the checks do not stop at the first
// failure, and that the rows come in the order ID, tag, reserved byte, code.
INSTANTIATE_TEST_SUITE_P(
    Fields, NonDataResponseTest,
    testing::Values(NonDataResponseCase{"Complete", Response(3, 0x00), {1245}},
                    NonDataResponseCase{"NotAResponse", Bytes{0x03, 0, 0, 3, 0, 0, 0, 0x02}, {1208}},
                    NonDataResponseCase{"OtherTag", Response(4, 0x02), {1227}},
                    NonDataResponseCase{"Reserved", Bytes{0x04, 0x01, 0, 3, 0, 0, 0, 0x02}, {1243}},
                    NonDataResponseCase{"Everything", Bytes{0x03, 0x01, 0, 9, 0, 0, 0, 0x00}, {1208, 1227, 1243, 1245}}),
    [](const testing::TestParamInfo<NonDataResponseCase>& info) { return std::string(info.param.name); });

// Running out of repeats is not counted as a failure here: the result is 0 and no row is logged,
// but orderings 2 to 4 are skipped. The write exchange differs and fails once its passes are used
// up.
TEST(NonDataExchange, CheckConditionRepeatsOrderingOneAtMostSixTimes) {
  FakePipes stack;
  for (int i = 0; i < 6; ++i) stack.answers[&kSts].push_back({Sense(3, kStatusCheckCondition, 34)});
  RecordingLog log;
  EXPECT_EQ(NonDataExchangeSS(log, stack.Services(), kPipes, 3), 0);
  EXPECT_EQ(stack.posts.size(), 12u);  // ordering 1 six times, nothing after it
  EXPECT_TRUE(log.Has("Recieved CHECK_CONDITION\n"));
  EXPECT_TRUE(log.rows.empty());
}

TEST(NonDataExchange, CheckConditionThenGoodGoesOn) {
  FakePipes stack;
  stack.answers[&kSts] = {{Sense(3, kStatusCheckCondition, 34)}, {Sense(3)}, {Sense(3)}, {Response(3, 2)}, {Response(3, 2)}};
  RecordingLog log;
  EXPECT_EQ(NonDataExchangeSS(log, stack.Services(), kPipes, 3), 0);
  // Ordering 1 runs twice for 4 starts, and the three orderings after it add 2 each: 4 + 6 = 10.
  EXPECT_EQ(stack.posts.size(), 10u);
}

TEST(NonDataExchange, ATimeOutFailsWithItsRowAndCancels) {
  FakePipes stack;
  // The third member scripts a transfer that does not complete within the time limit. The command
  // still completes, so the status read alone is left pending.
  stack.answers[&kSts] = {{{}, std::nullopt, true}};
  RecordingLog log;
  EXPECT_EQ(NonDataExchangeSS(log, stack.Services(), kPipes, 3), kFailed);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{1236});
  EXPECT_EQ(stack.cancels, 1);
  // After the cancel there is one wait without a limit. The cancelled transfers have to finish
  // before the buffers they use can go away.
  EXPECT_EQ(stack.unlimitedWaits, 1);
  // A Command IU that failed before the time-out is still said.
  FakePipes failed;
  // The command now completes with an error while the status read stays pending, so the completion
  // that did arrive has to be reported even though the exchange ends on the time-out.
  failed.answers[&kCmd] = {{{}, static_cast<RETURN_CODE>(0x80004008u)}};
  failed.answers[&kSts] = {{{}, std::nullopt, true}};
  RecordingLog said;
  EXPECT_EQ(NonDataExchangeSS(said, failed.Services(), kPipes, 3), kFailed);
  EXPECT_EQ(said.StatusOf("CIU scripted"), TEST_STATUS_ERROR) << testing::PrintToString(said.Texts());
  EXPECT_FALSE(said.Has("VS_02: Verified ERDY as response\n"));
}

TEST(NonDataExchange, FailedCompletionsAndStarts) {
  {
    // The Sense IU itself is good, but the completion code reports a failure. The code decides,
    // and no row is logged because no field was judged.
    FakePipes stack;
    stack.answers[&kSts] = {{Sense(3), static_cast<RETURN_CODE>(0x80004005u)}};
    RecordingLog log;
    EXPECT_EQ(NonDataExchangeSS(log, stack.Services(), kPipes, 3), kFailed);
    EXPECT_TRUE(log.Has("SIU scripted"));
    EXPECT_TRUE(log.rows.empty());
  }
  {
    FakePipes stack;
    // The failure falls on the third status read, in ordering 3, where a Response IU is expected,
    // so the message must say RIU where ordering 1 says SIU.
    stack.answers[&kSts] = {{Sense(3)}, {Sense(3)}, {Bytes(16, 0x03), static_cast<RETURN_CODE>(0x80004005u)}};
    RecordingLog log;
    EXPECT_EQ(NonDataExchangeSS(log, stack.Services(), kPipes, 3), kFailed);
    EXPECT_TRUE(log.Has("RIU scripted"));
  }
  {
    FakePipes stack;
    // Failing starts are given by their position in the record, counted from 0. Position 1 is the
    // status read of ordering 1, at which point the Command IU is already under way.
    stack.failStarts = {1};
    RecordingLog log;
    EXPECT_EQ(NonDataExchangeSS(log, stack.Services(), kPipes, 3), kFailed);
    EXPECT_TRUE(log.Has("SIU transfer failed\n"));
    EXPECT_EQ(stack.cancels, 1);  // the Command IU that started is cancelled and awaited
  }
  {
    FakePipes stack;
    RecordingLog log;
    // A missing pipe has to be noticed before the first start, so that nothing is left to cancel.
    EXPECT_EQ(NonDataExchangeSS(log, stack.Services(), {nullptr, &kIn, &kOut, &kSts}, 3), kFailed);
    EXPECT_TRUE(stack.posts.empty());
    EXPECT_TRUE(log.Has("Failed to get Command endpoint\n"));
  }
}

TEST(NonDataExchange, AnOperatorAbortEndsIt) {
  FakePipes stack;
  stack.answers[&kSts] = {{Sense(3)}};
  PipeServices services = stack.Services();
  int refreshes = 0;
  // The first two polls let the exchange run and the third asks for the abort. The lambda counts
  // through a reference, so the counter has to outlive the exchange.
  services.refresh = [&] { return ++refreshes >= 3 ? kUserAbort : 0; };
  RecordingLog log;
  // The abort code comes back unchanged and is not folded into kFailed, so a caller can tell an
  // operator's decision from a device failure. Only the two transfers of ordering 1 were started.
  EXPECT_EQ(NonDataExchangeSS(log, services, kPipes, 3), kUserAbort);
  EXPECT_EQ(stack.posts.size(), 2u);
}

// ---- TD 6.4 and TD 6.5 ----

const std::vector<PipeRef> kWriteOrders[] = {{&kCmd, &kOut, &kSts}, {&kSts, &kOut, &kCmd}, {&kSts, &kCmd, &kOut},
                                             {&kCmd, &kSts, &kOut}, {&kOut, &kSts, &kCmd}, {&kOut, &kCmd, &kSts}};

// Three starts per ordering make 18, and ordering o, counted from 0, begins at post o * 3. The
// data-out pipe is not scripted, so its transfers complete by themselves.
TEST(WriteExchangeSs, SixOrderingsInTheirOrder) {
  FakePipes stack;
  for (int i = 0; i < 6; ++i) stack.answers[&kSts].push_back({Sense(2)});
  RecordingLog log;
  EXPECT_EQ(WriteExchangeSS(log, stack.Services(), kPipes, 2, 0, 4096), 0);
  ASSERT_EQ(stack.posts.size(), 18u);
  for (size_t o = 0; o < 6; ++o) EXPECT_EQ(PipesPosted(stack, o * 3, 3), kWriteOrders[o]) << o + 1;
  EXPECT_EQ(stack.posts[1].length, 4096u);
  EXPECT_EQ(stack.posts[1].written, Bytes(4096, 0x11));
  // The command block starts at byte 16 of the Command IU. The low byte of the block address is
  // byte 5 of WRITE(10), so 16 + 5 = 21, and the low byte of the transfer length is byte 8, so 16
  // + 8 = 24.
  EXPECT_EQ(stack.posts[0].written[21], 0x01);  // WRITE(10) at LBA 1
  EXPECT_EQ(stack.posts[0].written[24], 0x01);  // one block
  EXPECT_EQ(stack.posts[0].written[1], 0xFF);   // reserved fields set
  EXPECT_TRUE(log.Has("Running test with block size 4096\n\n"));
  EXPECT_TRUE(log.rows.empty());
}

TEST(WriteExchangeSs, WithoutABlockSizeNothingIsSent) {
  FakePipes stack;
  RecordingLog log;
  // The fifth argument is the result of finding the block size, 0 in the other tests. With kFailed
  // there, the exchange has to stop before any transfer starts.
  EXPECT_EQ(WriteExchangeSS(log, stack.Services(), kPipes, 2, kFailed, 0), kFailed);
  EXPECT_TRUE(stack.posts.empty());
  EXPECT_TRUE(log.Has("Can't run test without correct block size\n"));
}

TEST(WriteExchangeSs, CheckConditionResubmitsTheCommandAndStatusOnly) {
  FakePipes stack;
  stack.answers[&kSts] = {{Sense(2, kStatusCheckCondition, 34)}};
  for (int i = 0; i < 6; ++i) stack.answers[&kSts].push_back({Sense(2)});
  RecordingLog log;
  EXPECT_EQ(WriteExchangeSS(log, stack.Services(), kPipes, 2, 0, 512), 0);
  // Six orderings of 3 starts plus one resubmission of 2 make 20. The data-out transfer of
  // ordering 1 is not started again, so posts 3 and 4 are the command and the status read only.
  EXPECT_EQ(stack.posts.size(), 20u);
  EXPECT_EQ(PipesPosted(stack, 3, 2), (std::vector<PipeRef>{&kCmd, &kSts}));
  EXPECT_TRUE(log.Has("Resubmitting SIU\n"));
}

TEST(WriteExchangeSs, StillCheckConditionAfterSevenPassesFails) {
  FakePipes stack;
  for (int i = 0; i < 8; ++i) stack.answers[&kSts].push_back({Sense(2, kStatusCheckCondition, 34)});
  RecordingLog log;
  EXPECT_EQ(WriteExchangeSS(log, stack.Services(), kPipes, 2, 0, 512), kFailed);
  // The first pass starts three transfers and each of the seven after it two, 17 in all. That uses
  // up the eight scripted answers, one per status read.
  EXPECT_EQ(stack.posts.size(), 3u + 7 * 2);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{1260});
}

TEST(WriteExchangeSs, AWriteReadyIuAtSuperSpeedFails) {
  FakePipes stack;
  stack.answers[&kSts] = {{Ready(kWriteReadyIuId, 2)}};
  RecordingLog log;
  EXPECT_EQ(WriteExchangeSS(log, stack.Services(), kPipes, 2, 0, 512), kFailed);
  // One unexpected IU logs two rows, in this order. The write exchange reports the Write Ready IU
  // as an error, whereas the read exchange mentions a Read Ready IU as information only, though
  // both fail.
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{1240, 1210}));
  EXPECT_EQ(log.StatusOf("VS_06: WRIU was received\n"), TEST_STATUS_ERROR);
}

TEST(DataExchangeSs, TimeOutRowsByDirection) {
  for (const bool write : {true, false}) {
    FakePipes stack;
    // Both data pipes are scripted to time out, but an exchange uses only the one for its
    // direction. Status arrives normally, so the second row names the direction that hung: 1238
    // for a write, 1237 for a read.
    stack.answers[&kIn] = {{{}, std::nullopt, true}};
    stack.answers[&kOut] = {{{}, std::nullopt, true}};
    stack.answers[&kSts] = {{Sense(2)}};
    RecordingLog log;
    const RETURN_CODE rc = write ? WriteExchangeSS(log, stack.Services(), kPipes, 2, 0, 512)
                                 : ReadExchangeSS(log, stack.Services(), kPipes, 2);
    EXPECT_EQ(rc, kFailed);
    EXPECT_EQ(log.rows, (std::vector<uint32_t>{1236, write ? 1238u : 1237u}));
    EXPECT_EQ(stack.cancels, 1);
  }
}

TEST(ReadExchangeSs, SixOrderingsAndTheInquiryData) {
  FakePipes stack;
  for (int i = 0; i < 6; ++i) {
    stack.answers[&kSts].push_back({Sense(4)});
    stack.answers[&kIn].push_back({Inquiry(0x00, {0x0460, 0x04C0})});
  }
  RecordingLog log;
  EXPECT_EQ(ReadExchangeSS(log, stack.Services(), kPipes, 4), 0);
  ASSERT_EQ(stack.posts.size(), 18u);
  // Ordering 5 starts at post 4 * 3 = 12 and begins with the data-in pipe. Each of the six
  // orderings needs Inquiry data of its own, since every one receives it again.
  EXPECT_EQ(PipesPosted(stack, 12, 3), (std::vector<PipeRef>{&kIn, &kSts, &kCmd}));
  EXPECT_EQ(stack.posts[1].length, 224u);
  EXPECT_EQ(stack.posts[2].length, 16u);
  EXPECT_TRUE(log.rows.empty());
}

TEST(ReadExchangeSs, ReadReadyIuAndVersionMismatch) {
  {
    FakePipes stack;
    stack.answers[&kSts] = {{Ready(kReadReadyIuId, 4)}};
    stack.answers[&kIn] = {{Inquiry(0, {})}};
    RecordingLog log;
    EXPECT_EQ(ReadExchangeSS(log, stack.Services(), kPipes, 4), kFailed);
    EXPECT_EQ(log.rows, (std::vector<uint32_t>{1239, 1212}));
    EXPECT_EQ(log.StatusOf("VS_04: RRIU was received for Data-in command\n"), TEST_STATUS_INFO);
  }
  {
    FakePipes stack;
    stack.answers[&kSts] = {{Sense(4)}};
    // Type 0x00 is a disk and 0x04E0 lies in a block for type 0x05 only. The transfers all
    // succeed, so the version check alone fails the exchange.
    stack.answers[&kIn] = {{Inquiry(0x00, {0x04E0})}};
    RecordingLog log;
    EXPECT_EQ(ReadExchangeSS(log, stack.Services(), kPipes, 4), kFailed);
    EXPECT_EQ(log.rows, std::vector<uint32_t>{1256});
    EXPECT_TRUE(log.Has("VA_12: Inquiry data's peripheral device type and version descriptor must match."));
  }
  {  // a 34-byte Sense IU into the 16-byte read: babble
    FakePipes stack;
    stack.answers[&kSts] = {{Sense(4, 2, 34), static_cast<RETURN_CODE>(0x80004005u)}};
    stack.answers[&kIn] = {{Inquiry(0x00, {})}};
    RecordingLog log;
    EXPECT_EQ(ReadExchangeSS(log, stack.Services(), kPipes, 4), kFailed);
    EXPECT_TRUE(log.Has("SIU scripted"));
  }
}

// ---- TD 6.20 and TD 6.21 ----

struct HsOrder {
  // Counted from 1, as the exchange itself counts. The two lengths below are those of the first
  // and the second read on the status pipe.
  uint32_t ordering;
  std::vector<PipeRef> pipes;
  uint32_t readyLength;
  uint32_t statusLength;
};

class WriteExchangeHsTest : public testing::TestWithParam<HsOrder> {};

TEST_P(WriteExchangeHsTest, TheOrderingsStartsAndLengths) {
  const HsOrder& o = GetParam();
  FakePipes stack;
  stack.answers[&kSts] = {{Ready(kWriteReadyIuId, 9)}, {Sense(9)}};
  RecordingLog log;
  EXPECT_EQ(WriteExchangeHS(log, stack.Services(), kPipes, o.ordering, 9, 512), 0);
  ASSERT_EQ(stack.posts.size(), 4u);
  EXPECT_EQ(PipesPosted(stack, 0, 4), o.pipes);
  // Finds the nth start on one pipe. The counter moves only when the pipe matches, because &&
  // skips the second operand otherwise. Without such a start it returns 0, which equals none of
  // the expected lengths.
  const auto length = [&](PipeRef pipe, size_t nth) {
    size_t seen = 0;
    for (const Posted& p : stack.posts)
      if (p.pipe == pipe && seen++ == nth) return p.length;
    return 0u;
  };
  EXPECT_EQ(length(&kSts, 0), o.readyLength);
  EXPECT_EQ(length(&kSts, 1), o.statusLength);
  // Four starts come with three sleeps of 1.
  EXPECT_EQ(stack.sleeps, (std::vector<uint32_t>{1, 1, 1}));
  EXPECT_TRUE(log.rows.empty());
}

// The first two starts form the phase up to the Write Ready IU, the last two carry data and
// status. Ordering 2 swaps the first pair, ordering 3 the second, ordering 4 both. The lengths
// vary too, so a Write Ready IU is read once with 268 bytes of room and otherwise with exactly 4.
INSTANTIATE_TEST_SUITE_P(Orderings, WriteExchangeHsTest,
                         testing::Values(HsOrder{1, {&kCmd, &kSts, &kOut, &kSts}, 268, 268},
                                         HsOrder{2, {&kSts, &kCmd, &kOut, &kSts}, 4, 268},
                                         HsOrder{3, {&kCmd, &kSts, &kSts, &kOut}, 4, 268},
                                         HsOrder{4, {&kSts, &kCmd, &kSts, &kOut}, 4, 16}));

TEST(WriteExchangeHs, AFiveByteWriteReadyFailsOnItsLength) {
  FakePipes stack;
  // Ordering 1 reads with room for 268 bytes, so the fifth byte arrives and the length check can
  // see it. ID and tag are right, which leaves row 1232 alone.
  Bytes five = Ready(kWriteReadyIuId, 1);
  five.push_back(0);
  stack.answers[&kSts] = {{five}};
  RecordingLog log;
  EXPECT_EQ(WriteExchangeHS(log, stack.Services(), kPipes, 1, 1, 512), kFailed);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{1232});
}

TEST(WriteExchangeHs, TheIuBufferIsClearedSoAShortAnswerIsNotReadAsLeftovers) {
  // Three bytes arrive: byte 3 of the unit was never sent, so the tag differs.
  FakePipes stack;
  stack.answers[&kSts] = {{Bytes{kWriteReadyIuId, 0, 0}}};
  RecordingLog log;
  EXPECT_EQ(WriteExchangeHS(log, stack.Services(), kPipes, 1, 0x0101, 512), kFailed);
  // Tag 0x0101 has no zero byte, so a cleared buffer cannot match it by accident. Row 1228 stands
  // for the tag, row 1232 for three bytes instead of four.
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{1228, 1232}));
}

TEST(WriteExchangeHs, CheckConditionRepeatsTheFirstPhase) {
  FakePipes stack;
  // Two CHECK CONDITION answers cost two extra first phases of 2 starts each, and the complete
  // exchange adds 4, which gives 8 starts.
  stack.answers[&kSts] = {{Sense(1, 2, 34)}, {Sense(1, 2, 34)}, {Ready(kWriteReadyIuId, 1)}, {Sense(1)}};
  RecordingLog log;
  EXPECT_EQ(WriteExchangeHS(log, stack.Services(), kPipes, 1, 1, 512), 0);
  EXPECT_EQ(stack.posts.size(), 8u);
  EXPECT_TRUE(log.Has("Received CHECK_CONDITION\n"));
}

TEST(WriteExchangeHs, SevenPassesOfTheFirstPhaseAtMost) {
  FakePipes stack;
  for (int i = 0; i < 9; ++i) stack.answers[&kSts].push_back({Sense(1, 2, 34)});
  RecordingLog log;
  EXPECT_EQ(WriteExchangeHS(log, stack.Services(), kPipes, 1, 1, 512), kFailed);
  // Seven first phases; the Sense IU then fails the Write Ready check, the
  // second phase is started and, the result failed, cancelled unawaited.
  EXPECT_EQ(std::count_if(stack.posts.begin(), stack.posts.end(), [](const Posted& p) { return p.pipe == &kCmd; }), 7);
  EXPECT_EQ(stack.posts.size(), 16u);
  EXPECT_EQ(stack.cancels, 1);
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{1242, 1232}));
}

TEST(WriteExchangeHs, AFailedStartEndsIt) {
  // In ordering 1 start 0 is the command and start 1 the read for the Write Ready IU. A start that
  // fails is recorded as well, hence failing + 1 posts.
  for (size_t failing : {0u, 1u}) {
    FakePipes stack;
    stack.failStarts = {failing};
    stack.answers[&kSts] = {{Ready(kWriteReadyIuId, 1)}, {Sense(1)}};
    RecordingLog log;
    EXPECT_EQ(WriteExchangeHS(log, stack.Services(), kPipes, 1, 1, 512), kFailed);
    EXPECT_EQ(stack.posts.size(), failing + 1) << "nothing after the start that failed";
    EXPECT_TRUE(log.Has(failing == 0 ? "CIU transfer failed\n" : "WRIU transfer failed\n"));
  }
}

TEST(WriteExchangeHs, TimeOutsOfEachPhase) {
  {  // ordering 1: the first time-out ends it
    FakePipes stack;
    stack.answers[&kSts] = {{{}, std::nullopt, true}};
    RecordingLog log;
    EXPECT_EQ(WriteExchangeHS(log, stack.Services(), kPipes, 1, 1, 512), kFailed);
    EXPECT_EQ(stack.posts.size(), 2u);
    EXPECT_EQ(stack.cancels, 1);
    EXPECT_TRUE(log.rows.empty());
  }
  {  // ordering 2: the second phase still starts, then everything is cancelled
    FakePipes stack;
    stack.answers[&kSts] = {{{}, std::nullopt, true}};
    RecordingLog log;
    EXPECT_EQ(WriteExchangeHS(log, stack.Services(), kPipes, 2, 1, 512), kFailed);
    EXPECT_EQ(stack.posts.size(), 4u);
    EXPECT_EQ(stack.cancels, 1);
    EXPECT_FALSE(log.Has("Waiting for Data and SIU completion...\n"));
    // The completions and the Write Ready IU check still run after the
    // time-out: the IU that never came is judged as it stands.
    EXPECT_FALSE(log.rows.empty());
  }
  {  // the second wait
    FakePipes stack;
    // The first phase succeeds and the second status read hangs. In ordering 3 that read is posted
    // before the data, so both transfers of the phase have been started when the wait runs out.
    stack.answers[&kSts] = {{Ready(kWriteReadyIuId, 1)}, {{}, std::nullopt, true}};
    RecordingLog log;
    EXPECT_EQ(WriteExchangeHS(log, stack.Services(), kPipes, 3, 1, 512), kFailed);
    EXPECT_TRUE(log.Has("Timed out waiting for all transfers to complete\n"));
    EXPECT_TRUE(log.rows.empty());
  }
}

TEST(WriteExchangeHs, AFailedWriteReadyEndsIt) {
  for (uint32_t ordering : {1u, 2u}) {
    FakePipes stack;
    // The bytes form a valid Write Ready IU, but the completion code is an error, so the second
    // phase must not start. The wording depends on the ordering: ordering 1 includes the code,
    // ordering 2 does not.
    stack.answers[&kSts] = {{Ready(kWriteReadyIuId, 1), static_cast<RETURN_CODE>(0x80004005u)}};
    RecordingLog log;
    EXPECT_EQ(WriteExchangeHS(log, stack.Services(), kPipes, ordering, 1, 512), kFailed);
    EXPECT_EQ(stack.posts.size(), 2u);
    EXPECT_TRUE(log.Has(ordering == 1 ? "WRIU error 0x80004005 scripted" : "WRIU scripted"));
  }
}

TEST(ReadExchangeHs, OrderingsAndChecks) {
  // The same scheme as for writes, with the data-in pipe in place of data-out. The array is
  // indexed with ordering - 1, since orderings count from 1.
  const std::vector<PipeRef> orders[] = {{&kCmd, &kSts, &kIn, &kSts}, {&kSts, &kCmd, &kIn, &kSts},
                                         {&kCmd, &kSts, &kSts, &kIn}, {&kSts, &kCmd, &kSts, &kIn}};
  for (uint32_t ordering = 1; ordering <= 4; ++ordering) {
    FakePipes stack;
    stack.answers[&kSts] = {{Ready(kReadReadyIuId, 7)}, {Sense(7)}};
    stack.answers[&kIn] = {{Inquiry(0x00, {0x0460})}};
    RecordingLog log;
    EXPECT_EQ(ReadExchangeHS(log, stack.Services(), kPipes, ordering, 7), 0) << ordering;
    EXPECT_EQ(PipesPosted(stack, 0, 4), orders[ordering - 1]) << ordering;
    EXPECT_TRUE(log.rows.empty());
  }
}

TEST(ReadExchangeHs, AWrongReadyIuIsLoggedButTheExchangeGoesOn) {
  FakePipes stack;
  stack.answers[&kSts] = {{Ready(kWriteReadyIuId, 7)}, {Sense(7)}};
  stack.answers[&kIn] = {{Inquiry(0x00, {})}};
  RecordingLog log;
  // The wrong ID is recorded as row 1241 but does not change the result, and both phases run. A
  // write is stricter: there a bad ready IU fails the exchange.
  EXPECT_EQ(ReadExchangeHS(log, stack.Services(), kPipes, 1, 7), 0);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{1241});
  EXPECT_EQ(stack.posts.size(), 4u);
}

TEST(ReadExchangeHs, VersionMismatchAndBabble) {
  {
    FakePipes stack;
    stack.answers[&kSts] = {{Ready(kReadReadyIuId, 7)}, {Sense(7)}};
    // The reverse of the disk case: type 0x05 with a disk command-set code. The message also
    // differs from the SuperSpeed one, so each speed needs its text checked separately.
    stack.answers[&kIn] = {{Inquiry(0x05, {0x04C0})}};
    RecordingLog log;
    EXPECT_EQ(ReadExchangeHS(log, stack.Services(), kPipes, 2, 7), kFailed);
    EXPECT_EQ(log.rows, std::vector<uint32_t>{1256});
    EXPECT_TRUE(log.Has("VA_12: Inquiry data's peripheral device type and version descriptor do not match\n"));
  }
  {
    FakePipes stack;
    // The 34-byte Sense IU comes with a failed completion in the first phase, so the exchange ends
    // after two starts and no data is requested.
    stack.answers[&kSts] = {{Sense(7, 2, 34), static_cast<RETURN_CODE>(0x80004005u)}};
    RecordingLog log;
    EXPECT_EQ(ReadExchangeHS(log, stack.Services(), kPipes, 1, 7), kFailed);
    EXPECT_TRUE(log.Has("RRIU scripted"));
    EXPECT_EQ(stack.posts.size(), 2u);
  }
  {  // the Read Ready IU never comes: logged, and the exchange goes on
    FakePipes stack;
    stack.answers[&kSts] = {{{}, std::nullopt, true}, {Sense(7)}};
    stack.answers[&kIn] = {{Inquiry(0x00, {})}};
    RecordingLog log;
    (void)ReadExchangeHS(log, stack.Services(), kPipes, 1, 7);
    // The result is ignored on purpose and only the log is checked. The second message shows that
    // the data phase was reached after the time-out.
    EXPECT_TRUE(log.Has("Timed out waiting for all transfers to complete\n"));
    EXPECT_TRUE(log.Has("Receiving data\n"));
  }
}

TEST(HsExchanges, AnOrderingOutsideOneToFourIsRefused) {
  FakePipes stack;
  RecordingLog log;
  // The values just outside the range are tried, 0 for the write and 5 for the read, and neither
  // may start a transfer.
  EXPECT_EQ(WriteExchangeHS(log, stack.Services(), kPipes, 0, 1, 512), kFailed);
  EXPECT_EQ(ReadExchangeHS(log, stack.Services(), kPipes, 5, 1), kFailed);
  EXPECT_TRUE(stack.posts.empty());
}

}  // namespace
