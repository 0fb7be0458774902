// The SCSI helpers and the preliminary procedure against a scripted device:
// INQUIRY's answer and time-out, READ CAPACITY, which types are read for
// their capacity, the not-ready wait and its prompt.
#include <gtest/gtest.h>

#include <functional>

#include <bulkonlytests/scsi.h>

#include "scripted_device.h"

namespace bot::testing {
namespace {

// A 36-byte answer whose text fields are padded with spaces, then cut to length; 35 gives an
// answer one byte short.
Bytes InquiryData(uint8_t type, size_t length = 36) {
  Bytes b(36, ' ');
  b[0] = type;
  b[1] = 0x80;
  b[2] = 6;
  b[3] = 2;
  b[4] = 31;
  b[5] = b[6] = b[7] = 0;
  const std::string vendor = "ORVANE  ";
  const std::string product = "SIM FLASH       ";
  // The vendor fills bytes 8 to 15 and the product 16 to 31, so the strings must stay 8 and 16
  // characters long; the last four bytes stay spaces.
  std::copy(vendor.begin(), vendor.end(), b.begin() + 8);
  std::copy(product.begin(), product.end(), b.begin() + 16);
  b.resize(length);
  return b;
}

// A good CSW without its last byte, the status: 12 bytes where 13 are due.
Bytes Cut13() {
  Bytes b = Csw(0);
  b.resize(12);
  return b;
}

struct PromptRecord {
  std::vector<std::string> shown;
  uint32_t slept = 0;
  bool abortAfterShown = false;
  bool closed = false;
};

// The callbacks write to r, which must outlive the prompt. sleep only adds up the milliseconds, so
// a wait of seconds takes no real time.
ReadyPrompt Prompt(PromptRecord& r) {
  ReadyPrompt p;
  p.show = [&r](const char* text) { r.shown.emplace_back(text); };
  // True only once a prompt was shown, so the operator's abort cannot end the silent part of the
  // wait.
  p.aborted = [&r] { return r.abortAfterShown && !r.shown.empty(); };
  p.close = [&r] { r.closed = true; };
  p.sleep = [&r](uint32_t ms) { r.slept += ms; };
  return p;
}

class Preliminary : public ::testing::Test {
 protected:
  // The time-outs are shared by the whole module, so a value left by one case would reach the next
  // without this.
  void SetUp() override { ResetModuleTimeoutsForTesting(); }
  RETURN_CODE Run(uint8_t lun = 0) {
    // Replaces services on each run; a case that wraps one of its functions must call
    // PreliminaryProcedure itself.
    services = device.Services();
    return PreliminaryProcedure(log, services, Prompt(prompt), lun, &info);
  }
  ScriptedDevice device;
  RecordingLog log;
  TransportServices services;
  PromptRecord prompt;
  BOTDeviceInfo info;
};

TEST_F(Preliminary, ADirectAccessLunGivesItsCapacity) {
  // INQUIRY, TEST UNIT READY, READ CAPACITY. The last answer is two big-endian words: 00000FFFh is
  // the last LBA and 00000200h the block size.
  device.CommandIn(InquiryData(0)).Command(0).CommandIn({0, 0, 0x0F, 0xFF, 0, 0, 0x02, 0});
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(info.deviceType, 0);
  EXPECT_EQ(info.lastLba, 0xFFFu);
  EXPECT_EQ(info.blockSize, 0x200u);
  EXPECT_TRUE(log.Has("Now testing device 'ORVANE   : SIM FLASH       ', LUN - 0"));
  EXPECT_TRUE(log.Has("READ_CAPACITY - LBA = 0xfff, BlockSize = 0x200"));
  EXPECT_TRUE(prompt.shown.empty());
  device.ExpectScriptUsed();
}

TEST_F(Preliminary, TheInquiryCarriesItsLengthAndGets30Seconds) {
  uint32_t seenTimeout = 0;
  device.CommandIn(InquiryData(1)).Command(0);
  services = device.Services();
  // The wrapper calls this copy; calling services.bulk from inside it would call the wrapper again
  // without end.
  const auto bulk = services.bulk;
  services.bulk = [&](Pipe pipe, uint8_t* buffer, uint32_t& length, uint32_t option) {
    // Zero means not yet seen, so only the time-out of the first transfer, the INQUIRY's CBW, is
    // kept.
    if (seenTimeout == 0) seenTimeout = ModuleTimeouts().bulkMs;
    return bulk(pipe, buffer, length, option);
  };
  EXPECT_EQ(PreliminaryProcedure(log, services, Prompt(prompt), 4, &info), 0);
  EXPECT_EQ(seenTimeout, 30000u);
  EXPECT_EQ(ModuleTimeouts().bulkMs.load(), 10000u);
  // The CBW: byte 8 is the low byte of the data length, 12 the direction (80h is IN), 13 the LUN,
  // 14 the command block's length, and the INQUIRY command follows, with its allocation length of
  // 36 in its fifth byte.
  const Bytes& inquiry = device.sent[0];
  EXPECT_EQ(inquiry[8], 36);
  EXPECT_EQ(inquiry[12], 0x80);
  EXPECT_EQ(inquiry[13], 4);
  EXPECT_EQ(Bytes(inquiry.begin() + 14, inquiry.begin() + 21), (Bytes{6, 0x12, 0, 0, 0, 36, 0}));
}

struct TypeCase {
  uint8_t type;
  bool readsCapacity;
};

class CapacityTypes : public Preliminary, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(CapacityTypes, AreTheBlockDevices) {
  device.CommandIn(InquiryData(GetParam().type)).Command(0);
  // Both mistakes show: a capacity read that is not scripted fails as an unscripted bulk, and one
  // left out leaves replies for ExpectScriptUsed. The answer gives last LBA 9 and 0800h = 2048
  // bytes a block.
  if (GetParam().readsCapacity) device.CommandIn({0, 0, 0, 9, 0, 0, 8, 0});
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(info.blockSize, GetParam().readsCapacity ? 2048u : 512u);
  EXPECT_EQ(info.lastLba, GetParam().readsCapacity ? 9u : 0u);
  EXPECT_EQ(log.Has("Leaving bytes per block to default of 512 bytes"), !GetParam().readsCapacity);
  device.ExpectScriptUsed();
}

INSTANTIATE_TEST_SUITE_P(Types, CapacityTypes,
                         ::testing::Values(TypeCase{0x00, true}, TypeCase{0x01, false}, TypeCase{0x04, false},
                                           TypeCase{0x05, true}, TypeCase{0x07, true}, TypeCase{0x0D, false},
                                           TypeCase{0x0E, true}, TypeCase{0x0F, false}, TypeCase{0x1F, false}));

TEST_F(Preliminary, AShortInquiryFails535BeforeTestUnitReady) {
  // 35 of the 36 bytes, with the residue of 1 that matches: transfer and status are good, so the
  // length alone is at fault.
  device.CbwOk().Bulk(Pipe::In, 0, InquiryData(0, 35)).CswReply(0, 1);
  EXPECT_EQ(Run(), kFailed);
  EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{535});
  EXPECT_EQ(device.sent.size(), 1u);
  device.ExpectScriptUsed();
}

TEST_F(Preliminary, AFailedInquiryStatusFails535) {
  // Each round is a refused INQUIRY and the REQUEST SENSE that fetches the reason; the script
  // holds enough for three tries.
  for (int i = 0; i < 3; ++i) device.CommandIn(Bytes{}, 1).SenseReply(Sense(5, 0x24, 0));
  EXPECT_EQ(Run(), kFailed);
  EXPECT_TRUE(log.Has("Failed INQUIRY request, CSW status = 0x1"));
  EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{535});
}

// Every way out of the procedure after its entry checks ends with the blank
// lines: the INQUIRY failures and a LUN that never became ready too.
struct EarlyEnd {
  const char* name;
  std::function<void(ScriptedDevice&)> script;
  RETURN_CODE result;
};

class PreliminaryEnd : public Preliminary, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(PreliminaryEnd, ClosesWithTheBlankLines) {
  GetParam().script(device);
  EXPECT_EQ(Run(), GetParam().result);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().text, "\n\n");
  EXPECT_EQ(log.lines.back().status, TEST_STATUS_INFO);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PreliminaryEnd,
    ::testing::Values(
        EarlyEnd{"ShortInquiry",
                 [](ScriptedDevice& d) { d.CbwOk().Bulk(Pipe::In, 0, InquiryData(0, 35)).CswReply(0, 1); }, kFailed},
        EarlyEnd{"InquiryStatus",
                 [](ScriptedDevice& d) {
                   for (int i = 0; i < 3; ++i) d.CommandIn(Bytes{}, 1).SenseReply(Sense(5, 0x24, 0));
                 },
                 kFailed},
        EarlyEnd{"NeverReady",
                 [](ScriptedDevice& d) {
                   d.CommandIn(InquiryData(0));
                   // Status 2 is a phase error, answered with a reset recovery rather than a
                   // REQUEST SENSE, hence RecoveryOk after each.
                   for (int a = 0; a < 3; ++a) d.Command(2).RecoveryOk();
                 },
                 kAbort}),
    [](const ::testing::TestParamInfo<EarlyEnd>& info) { return std::string(info.param.name); });

// The context found broken right after a TEST UNIT READY that went through:
// the wait reports it (the helper's pointer failure, no text) and gives up.
TEST_F(Preliminary, AContextBrokenAfterTheCommandEndsTheWaitWithItsReport) {
  device.Command(0);
  services = device.Services();
  int calls = 0;
  services.validate = [&calls] { return ++calls, TEST_STATUS_SUCCESS; };
  EXPECT_EQ(WaitForDeviceReady(log, services, Prompt(prompt), 0), 1);
  // The first run only counts the context checks of a wait that succeeds; the second repeats it
  // and fails the check with this number. Should the number of checks change, the case follows by
  // itself.
  const int lastCheck = calls;  // the check after the command
  ScriptedDevice again;
  again.Command(0);
  TransportServices broken = again.Services();
  int seen = 0;
  broken.validate = [&seen, lastCheck] { return ++seen == lastCheck ? TEST_STATUS_FAIL : TEST_STATUS_SUCCESS; };
  EXPECT_EQ(WaitForDeviceReady(log, broken, Prompt(prompt), 0), 0);
  // calls holds the status in decimal, 134217728 being 08000000h, and "-" for a null text.
  EXPECT_TRUE(again.Called("validateFail 134217728 -"));
}

TEST_F(Preliminary, AFailedReadCapacityFails535) {
  device.CommandIn(InquiryData(0)).Command(0).CommandIn({0, 0, 0, 9, 0, 0});
  EXPECT_EQ(Run(), kFailed);
  EXPECT_TRUE(log.Has("Failed READ_CAPACITY request, returned 6 bytes of data and expected 8"));
}

TEST_F(Preliminary, AReadCapacityThatFailsItsCommandFails535) {
  device.CommandIn(InquiryData(0)).Command(0);
  for (int i = 0; i < 3; ++i) device.CommandIn(Bytes{}, 1).SenseReply(Sense(5, 0x20, 0));
  EXPECT_EQ(Run(), kFailed);
  EXPECT_TRUE(log.Has("Failed READ_CAPACITY request\n"));
  EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{535});
  EXPECT_EQ(info.blockSize, 512u);
}

TEST(ScsiCommands, MissingPointersAbortBeforeAnyTransfer) {
  ScriptedDevice device;
  RecordingLog log;
  const TransportServices services = device.Services();
  uint8_t data[36] = {};
  uint32_t length = 36;
  uint8_t status = 0;
  BOTSenseResult sense;
  EXPECT_EQ(Inquiry(log, services, 0, nullptr, &length, &status, &sense), kAbort);
  EXPECT_EQ(Inquiry(log, services, 0, data, nullptr, &status, &sense), kAbort);
  EXPECT_EQ(Inquiry(log, services, 0, data, &length, nullptr, &sense), kAbort);
  EXPECT_EQ(ReadCapacity(log, services, 0, nullptr, &length, &status, &sense), kAbort);
  EXPECT_EQ(ReadCapacity(log, services, 0, data, nullptr, &status, &sense), kAbort);
  EXPECT_EQ(ReadCapacity(log, services, 0, data, &length, nullptr, &sense), kAbort);
  EXPECT_EQ(TestUnitReady(log, services, 0, nullptr, &sense), kAbort);
  EXPECT_EQ(PreliminaryProcedure(log, services, ReadyPrompt{}, 0, nullptr), kAbort);
  EXPECT_TRUE(device.sent.empty());
}

TEST_F(Preliminary, ALunNotReadyForUnderThreeSecondsIsNotPrompted) {
  device.CommandIn(InquiryData(1));
  // One try of the wait takes three TEST UNIT READY commands, each followed by its REQUEST SENSE.
  // All three fail, the wait sleeps 100 ms once, and the next try succeeds at its first command.
  for (int i = 0; i < 3; ++i) device.Command(1).SenseReply(Sense(2, 4, 1));
  device.Command(0);
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(prompt.shown.empty());
  EXPECT_FALSE(prompt.closed);  // no prompt, nothing to close
  EXPECT_EQ(prompt.slept, 100u);
}

TEST_F(Preliminary, ALunNeverReadyIsPromptedAndTheOperatorAborts) {
  prompt.abortAfterShown = true;
  device.CommandIn(InquiryData(0, 36));
  // 3000 ms of silent tries at 100 ms, then the prompt with the next answer.
  for (int i = 0; i < 31; ++i)
    for (int a = 0; a < 3; ++a) device.Command(1).SenseReply(Sense(2, 0x3A, 0));
  EXPECT_EQ(Run(3), kAbort);
  ASSERT_EQ(prompt.shown.size(), 1u);
  EXPECT_EQ(prompt.shown[0], "WARNING: Device LUN 3 not ready, please check media.\n");
  EXPECT_TRUE(prompt.closed);
  // The first 30 of the 31 tries are each followed by a sleep, 30 * 100 = 3000 ms; the 31st brings
  // up the prompt, and the abort leaves no further sleep.
  EXPECT_EQ(prompt.slept, 3000u);
  EXPECT_TRUE(log.Has("User aborted while device not ready."));
  EXPECT_TRUE(log.Has("Device not ready and user aborted"));
  device.ExpectScriptUsed();
}

TEST_F(Preliminary, APhaseErrorEndsTheWaitAtOnce) {
  device.CommandIn(InquiryData(0));
  for (int a = 0; a < 3; ++a) device.Command(2).RecoveryOk();
  EXPECT_EQ(Run(), kAbort);
  EXPECT_TRUE(log.Has("TEST_UNIT_READY request failed"));
  EXPECT_EQ(prompt.slept, 0u);
}

TEST_F(Preliminary, AFailedTestUnitReadyFails535) {
  // The 12-byte CSW gives row 508 and the command it breaks gives row 535. One command is
  // scripted, so a second try would fail as unscripted.
  device.CommandIn(InquiryData(0)).CbwOk().Bulk(Pipe::In, 0, Cut13()).RecoveryOk();
  EXPECT_EQ(Run(), kAbort);
  EXPECT_TRUE(log.Has("Failed TEST_UNIT_READY request"));
  EXPECT_EQ(log.FailedRows(), (std::vector<uint32_t>{508, 535}));
}

}  // namespace
}  // namespace bot::testing
