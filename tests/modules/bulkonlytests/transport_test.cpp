// The bulk-only transport against a scripted device: the CBW, data and CSW
// stages with their STALLs, the CSW checks and the rows they log, the
// expect-error flag, recovery after a phase error or a hard error, REQUEST
// SENSE after a failed command, the class requests and the module's
// time-outs.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <bulkonlytests/transport.h>

#include "scripted_device.h"

namespace bot::testing {
namespace {

using Rows = std::vector<uint32_t>;

// A test scripts the device, runs Exchange and then reads the outcome from the members. The
// device's script and the log carry on from one exchange to the next unless the test clears them.
class Transport : public ::testing::Test {
 protected:
  // The time-outs belong to the module, not to the test, and a failed reset lowers them; left that
  // way, later tests would miss their "class FF 30000" call.
  void SetUp() override { ResetModuleTimeoutsForTesting(); }
  void TearDown() override { ResetModuleTimeoutsForTesting(); }

  // One exchange of a TEST UNIT READY (no data), or of a READ with `length`
  // bytes of data in when `length` is not 0.
  RETURN_CODE Exchange(uint32_t length = 0, bool expectError = false) {
    // The READ asks for one block whatever `length` is; what varies is the CBW's transfer length,
    // which the residue is held against.
    cbw = length == 0 ? MakeCbw(0, 0, 0, {0, 0, 0, 0, 0, 0})
                      : MakeCbw(0, kDataIn, length, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
    data.assign(length, 0);
    // Goes in as the bytes wanted and comes back as the bytes moved, such as 1024 in and 512 out.
    dataLength = length;
    services = device.Services();
    return TransportCommand(log, services, cbw, kCbwLength, length ? data.data() : nullptr,
                            length ? &dataLength : nullptr, &residue, &status, expectError, 1);
  }

  ScriptedDevice device;
  RecordingLog log;
  TransportServices services;
  CommandBlockWrapper cbw;
  Bytes data;
  uint32_t dataLength = 0;
  // No test expects 0xEEEE here or 0xEE in status, so an output that the transport left unset
  // would show.
  uint32_t residue = 0xEEEE;
  uint8_t status = 0xEE;
};

TEST_F(Transport, TheCbwGoesOutAs31LittleEndianBytes) {
  device.Command(0);
  EXPECT_EQ(Exchange(), 0);
  ASSERT_EQ(device.sent.size(), 1u);
  // The signature 0x43425355 and the tag 0x4C455943 go out low byte first, then come four bytes of
  // length, the flags, the LUN and the block length 6. The block fills its 16 bytes although the
  // command uses 6: 15 + 16 = 31.
  const Bytes expected = {0x55, 0x53, 0x42, 0x43, 0x43, 0x59, 0x45, 0x4C, 0, 0, 0, 0, 0x00, 0x00, 0x06,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(device.sent[0], expected);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(residue, 0u);
  EXPECT_TRUE(log.rows.empty());
}

TEST_F(Transport, ACswThatStallsOnceComesOnTryTwo) {
  // GET_STATUS confirms the halt (the 1), so the STALL is no failure: the halt is cleared, the
  // pipe reopened and the CSW read again, without recovery.
  device.CbwOk().Bulk(Pipe::In, kStall).EndpointStatus(0, 1).CswReply(0);
  EXPECT_EQ(Exchange(), 0);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_TRUE(device.Called("clear 81"));
  EXPECT_TRUE(device.Called("reopen in"));
  EXPECT_TRUE(log.Has("Issuing CSW : try 2"));
  device.ExpectScriptUsed();
}

TEST_F(Transport, ACswThatStallsTwiceFailsWith511AndRecovers) {
  // A second STALL is final: no endpoint status is scripted after it, and recovery comes next.
  device.CbwOk().Bulk(Pipe::In, kStall).EndpointStatus(0, 1).Bulk(Pipe::In, kStall).RecoveryOk();
  EXPECT_EQ(Exchange(), kFailed);
  EXPECT_EQ(log.FailedRows(), Rows{511});
  EXPECT_TRUE(log.Has("CSW Bulk Request failed with bus error!"));
  EXPECT_TRUE(device.Called("resetDevice"));
  EXPECT_TRUE(log.Has("Detected hard error, issuing BOT MSC Reset"));
  device.ExpectScriptUsed();
}

TEST_F(Transport, ACswStallWithoutTheHaltBitFails514ButReadsOn) {
  // GET_STATUS works but shows no halt. The second CSW is still read, and although it is good the
  // exchange fails and recovery runs.
  device.CbwOk().Bulk(Pipe::In, kStall).EndpointStatus(0, 0).CswReply(0).RecoveryOk();
  EXPECT_EQ(Exchange(), kFailed);
  EXPECT_EQ(log.FailedRows(), Rows{514});
  device.ExpectScriptUsed();
}

TEST_F(Transport, AFailedStatusRequestOnTheCswPipeFails514) {
  device.CbwOk().Bulk(Pipe::In, kStall).EndpointStatus(kStall, 0).RecoveryOk();
  EXPECT_EQ(Exchange(), kFailed);
  EXPECT_EQ(log.FailedRows(), Rows{514});
  EXPECT_TRUE(log.HasAt(TEST_STATUS_ERROR, "Failed to get CSW endpoint status"));
}

// The CSW checks, each on its own.
struct CswCase {
  const char* name;
  Bytes csw;
  uint32_t length;  // dCBWDataTransferLength of the command (a READ when not 0)
  Rows rows;
  bool phaseError;  // reset recovery follows a phase error
};

class CswChecks : public Transport, public ::testing::WithParamInterface<CswCase> {};

TEST_P(CswChecks, LogTheirRows) {
  const CswCase& c = GetParam();
  device.CbwOk();
  if (c.length != 0) device.Bulk(Pipe::In, 0, Bytes(c.length, 0));
  device.Bulk(Pipe::In, 0, c.csw);
  // One row or more means kFailed. A phase error alone logs none and returns 0, yet it needs the
  // recovery script too.
  const bool failed = !c.rows.empty();
  if (failed || c.phaseError) device.RecoveryOk();
  const RETURN_CODE rc = Exchange(c.length);
  EXPECT_EQ(log.FailedRows(), c.rows);
  EXPECT_EQ(rc, failed ? kFailed : 0);
  // The class reset follows a failed check and a phase error alike; resetDevice belongs to the
  // failed check alone.
  EXPECT_EQ(device.Called("resetDevice"), failed);
  EXPECT_EQ(device.Called("class FF 30000"), failed || c.phaseError);
  device.ExpectScriptUsed();
}

// Works on a copy; cutting a 13-byte CSW to 12 drops its last byte, the status.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Csw takes status, residue, tag and signature. A wrong length ends the checks: the 12-byte CSW
// has a bad tag and signature too but logs 508 alone. A wrong signature does not, hence 509 and
// 510 together. In the residue cases the 512 in braces is a row number, the other the transfer
// length: 513 is above it and fails, 512 passes, and with status 2 the residue is not judged.
INSTANTIATE_TEST_SUITE_P(
    Fields, CswChecks,
    ::testing::Values(CswCase{"good", Csw(0), 0, {}, false},
                      CswCase{"failedCommand", Csw(1), 0, {}, false},
                      CswCase{"twelveBytes", Cut(Csw(0, 0, 0, 0), 12), 0, {508}, false},
                      CswCase{"signature", Csw(0, 0, kCbwTag, 0x55534253), 0, {509}, false},
                      CswCase{"tag", Csw(0, 0, 0), 0, {510}, false},
                      CswCase{"signatureAndTag", Csw(0, 0, 1, 2), 0, {509, 510}, false},
                      CswCase{"status3", Csw(3), 0, {511}, false},
                      CswCase{"residueAboveLengthStatus0", Csw(0, 513), 512, {512}, false},
                      CswCase{"residueAboveLengthStatus1", Csw(1, 513), 512, {512}, false},
                      CswCase{"residueAtLength", Csw(0, 512), 512, {}, false},
                      CswCase{"residueAboveLengthPhaseError", Csw(2, 513), 512, {}, true},
                      CswCase{"phaseError", Csw(2), 0, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transport, TheStatusAndResidueLinesNameTheLimits) {
  device.CbwOk().Bulk(Pipe::In, 0, Bytes(512, 0)).Bulk(Pipe::In, 0, Csw(3, 600)).RecoveryOk();
  EXPECT_EQ(Exchange(512), kFailed);
  EXPECT_TRUE(log.HasAt(TEST_STATUS_ERROR, "CSW status should be 0x0, 0x1 or 0x2"));
  EXPECT_FALSE(log.Has("CSW residue should not be greater"));  // status 3: the residue is not judged
  // Without this the first exchange's lines would answer for the second, which repeats it with the
  // valid status 1, so that the residue 600 (0x258) is now held against 512 (0x200).
  log.lines.clear();
  log.rows.clear();
  device.CbwOk().Bulk(Pipe::In, 0, Bytes(512, 0)).Bulk(Pipe::In, 0, Csw(1, 600)).RecoveryOk();
  EXPECT_EQ(Exchange(512), kFailed);
  EXPECT_TRUE(log.HasAt(TEST_STATUS_ERROR, "CSW residue should not be greater than 0x200"));
  EXPECT_TRUE(log.Has("CSW residue returned = 0x258"));
}

TEST_F(Transport, AWrongCswWithTheExpectErrorFlagLogsNoRow) {
  // The data stage itself delivers its 512 bytes, but the wrong CSW makes them void: dataLength
  // comes back as 0, and the result is kTimeout instead of kFailed.
  device.CbwOk().Bulk(Pipe::In, 0, Bytes(512, 1)).Bulk(Pipe::In, 0, Cut(Csw(0), 12)).RecoveryOk();
  EXPECT_EQ(Exchange(512, true), kTimeout);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_EQ(dataLength, 0u);
  EXPECT_TRUE(log.HasAt(TEST_STATUS_INFO, "CSW returned was 12 bytes, should be 13 bytes!"));
  EXPECT_TRUE(device.Called("resetDevice"));  // recovery still runs
}

TEST_F(Transport, AWrongSignatureWithTheExpectErrorFlagEndsTheChecks) {
  // Tag and signature are both wrong. Without the flag both are logged, as in the signatureAndTag
  // case; with it the exchange ends at the signature.
  device.CbwOk().Bulk(Pipe::In, 0, Csw(0, 0, 0, 0)).RecoveryOk();
  EXPECT_EQ(Exchange(0, true), kTimeout);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_FALSE(log.Has("invalid tag"));
}

TEST_F(Transport, ABabblingCswFails511EvenWhenAnErrorIsExpected) {
  // The flag excuses a malformed CSW but not this transfer error: the row is logged, and the
  // caller gets kBabble itself rather than kFailed.
  device.CbwOk().Bulk(Pipe::In, kBabble).RecoveryOk();
  EXPECT_EQ(Exchange(0, true), kBabble);
  EXPECT_EQ(log.FailedRows(), Rows{511});
}

TEST_F(Transport, AFailedCbwFails505OrIsExpected) {
  // A CBW that does not go out ends the exchange before the data and CSW stages, so recovery is
  // all that follows. Without the flag the time-out becomes kFailed; with it kTimeout is returned
  // as it came.
  device.Bulk(Pipe::Out, kTimeout).RecoveryOk();
  EXPECT_EQ(Exchange(), kFailed);
  EXPECT_EQ(log.FailedRows(), Rows{505});
  EXPECT_TRUE(log.Has("CBW Bulk Request timed out!"));

  log.lines.clear();
  log.rows.clear();
  device.Bulk(Pipe::Out, kTimeout).RecoveryOk();
  EXPECT_EQ(Exchange(0, true), kTimeout);
  EXPECT_TRUE(log.rows.empty());
}

TEST_F(Transport, AStalledDataStageIsClearedAndTheCswRead) {
  // The command asks for data, so the first Bulk is the data stage, not the CSW. The residue 512
  // then says that none of the 512 bytes moved, which is still within the limit.
  device.CbwOk().Bulk(Pipe::In, kStall).EndpointStatus(0, 1).CswReply(0, 512);
  EXPECT_EQ(Exchange(512), 0);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_TRUE(device.Called("clear 81"));
  EXPECT_EQ(residue, 512u);
}

TEST_F(Transport, AStalledDataPipeWithoutItsHaltBitFails514) {
  device.CbwOk().Bulk(Pipe::In, kStall).EndpointStatus(0, 0).CswReply(0, 512).RecoveryOk();
  EXPECT_EQ(Exchange(512), kFailed);
  EXPECT_EQ(log.FailedRows(), Rows{514});
  EXPECT_TRUE(log.HasAt(TEST_STATUS_ERROR, "Bulk endpoint status not halted after endpoint STALL"));
}

TEST_F(Transport, ADataStageThatFailsOtherwiseFails505) {
  // After a STALL the CSW would still be read; after a babble the exchange goes straight to
  // recovery.
  device.CbwOk().Bulk(Pipe::In, kBabble).RecoveryOk();
  EXPECT_EQ(Exchange(512), kFailed);
  EXPECT_EQ(log.FailedRows(), Rows{505});
  EXPECT_TRUE(log.Has("DATA Bulk Request failed with bus error!"));
}

TEST_F(Transport, AShortDataInWithoutStallWarnsAndSucceeds) {
  // The residue is right, 1024 - 512 = 512. What is missing is a STALL between the short packet
  // and the CSW, and that costs a warning but neither a row nor recovery.
  device.CbwOk().Bulk(Pipe::In, 0, Bytes(512, 7)).CswReply(0, 512);
  EXPECT_EQ(Exchange(1024), 0);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_EQ(dataLength, 512u);
  EXPECT_TRUE(log.HasAt(TEST_STATUS_WARNING,
                        "Expecting a STALL after data phase completes with a zero-length or short packet"));
  ASSERT_EQ(device.notices.size(), 1u);
  EXPECT_EQ(device.notices[0].rfind("WARNING: Expecting a STALL", 0), 0u);
}

TEST_F(Transport, AShortDataInFollowedByAStalledCswIsSound) {
  // The STALL on the first read of the CSW is the one expected after a short packet, so the
  // warning stays away.
  device.CbwOk().Bulk(Pipe::In, 0, Bytes(512, 7)).Bulk(Pipe::In, kStall).EndpointStatus(0, 1).CswReply(0, 512);
  EXPECT_EQ(Exchange(1024), 0);
  EXPECT_EQ(log.Count(TEST_STATUS_WARNING), 0u);
}

TEST_F(Transport, APhaseErrorRunsResetRecoveryAndKeepsTheResult) {
  device.Command(2).RecoveryOk();
  EXPECT_EQ(Exchange(), 0);
  EXPECT_EQ(status, 2);
  // The last five calls are the whole reset recovery in its order: the class reset, the halts of
  // Bulk-OUT (02) and Bulk-IN (81), then both pipes opened again.
  const std::vector<std::string> tail(device.calls.end() - 5, device.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"class FF 30000", "clear 02", "clear 81", "reopen out", "reopen in"}));
  EXPECT_FALSE(device.Called("resetDevice"));
}

TEST_F(Transport, AFailedResetAfterAPhaseErrorFails518AndLowersTheResetTimeOut) {
  // The class reset stalls, so no halt clears are scripted; the exchange falls back on resetDevice
  // and reinitialize.
  device.Command(2).Class(kStall);
  EXPECT_EQ(Exchange(), kFailed);
  EXPECT_EQ(log.FailedRows(), Rows{518});
  EXPECT_TRUE(device.Called("resetDevice"));
  EXPECT_TRUE(device.Called("reinitialize"));
  EXPECT_EQ(ModuleTimeouts().resetMs.load(), 5000);
  // The next reset waits 5 s at most.
  device.Command(2).RecoveryOk();
  // The time-outs are not reset between the two exchanges, so the lowered value carries over to
  // this command.
  EXPECT_EQ(Exchange(), 0);
  EXPECT_TRUE(device.Called("class FF 5000"));
}

TEST_F(Transport, AHaltClearFailingInResetRecoveryFails518) {
  device.Command(2).Class(0).Clear(0).Clear(kStall);
  EXPECT_EQ(Exchange(), kFailed);
  EXPECT_EQ(log.FailedRows(), Rows{518});
  EXPECT_EQ(ModuleTimeouts().resetMs.load(), 30000);  // the reset itself went well
}

TEST_F(Transport, ADeviceThatDoesNotComeBackAfterAHardError) {
  // No recovery is scripted: once the device fails to return from its reset, there is nothing to
  // send the class reset to.
  device.deviceReturns = false;
  device.CbwOk().Bulk(Pipe::In, kTimeout);
  EXPECT_EQ(Exchange(), kFailed);
  EXPECT_TRUE(log.Has("Device failed to re-enumerate on port!"));
  EXPECT_FALSE(device.Called("class FF 30000"));
}

TEST_F(Transport, AnAbortEndsTheExchangeAndStillRecovers) {
  device.CbwOk().Bulk(Pipe::In, kAbort).RecoveryOk();
  EXPECT_EQ(Exchange(512), kAbort);
  EXPECT_EQ(dataLength, 0u);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_TRUE(device.Called("resetDevice"));
}

TEST_F(Transport, ABrokenContextEndsTheExchangeBeforeTheCbw) {
  device.validation = TEST_STATUS_FAIL;
  EXPECT_EQ(Exchange(), kAbort);
  EXPECT_TRUE(device.sent.empty());
  EXPECT_TRUE(device.Called("validateFail 134217728 -"));
}

// The CBW's listing names each byte of the command block once, in order:
// bCBWCBLength of them, and never more than the 16 the block holds, also
// when a faulty length asks for more.
struct CdbListing {
  uint8_t length;  // bCBWCBLength
  size_t lines;    // the CDB lines logged
};

class CbwListing : public Transport, public ::testing::WithParamInterface<CdbListing> {};

TEST_P(CbwListing, NamesTheCommandBlocksBytes) {
  cbw = MakeCbw(0, 0, 0, {0x12, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9});
  // The six bytes behind the command become 0xBA to 0xBF, so all 16 differ and a misplaced byte
  // shows. The 0xEE set below is not among them either, so a listing that ran on into `extra`
  // would show as well.
  for (size_t i = 10; i < cbw.CBWCB.size(); ++i) cbw.CBWCB[i] = static_cast<uint8_t>(0xB0 + i);
  cbw.bCBWCBLength = GetParam().length;
  cbw.extra = 0xEE;
  device.Command(0);
  services = device.Services();
  EXPECT_EQ(TransportCommand(log, services, cbw, kCbwLength, nullptr, nullptr, &residue, &status, false, 1), 0);
  std::vector<std::string> listed;
  for (const LogLine& line : log.lines)
    if (line.text.starts_with("|----- CBW CDB-")) listed.push_back(line.text);
  // Has to stop the test on a wrong count, because the loop indexes the 16 bytes of CBWCB by the
  // number of lines found.
  ASSERT_EQ(listed.size(), GetParam().lines);
  for (size_t i = 0; i < listed.size(); ++i) {
    char expected[48];
    std::snprintf(expected, sizeof expected, "|----- CBW CDB-%02zu = 0x%x\n", i, cbw.CBWCB[i]);
    EXPECT_EQ(listed[i], expected);
  }
}

// Length 6 ends the listing before the 10 command bytes are through, 16 shows the whole block, and
// 0x1F asks for 31 but is held at 16.
INSTANTIATE_TEST_SUITE_P(Lengths, CbwListing,
                         ::testing::Values(CdbListing{10, 10}, CdbListing{6, 6}, CdbListing{16, 16},
                                           CdbListing{0x1F, 16}),
                         [](const ::testing::TestParamInfo<CdbListing>& info) {
                           return "Length" + std::to_string(info.param.length);
                         });

// ---- the command entry ----

class Issue : public Transport {
 protected:
  // The LUN is 2 so that a REQUEST SENSE can be seen to take over the command's LUN instead of
  // sending 0.
  RETURN_CODE Issue3(uint8_t attempts = 3, uint8_t lun = 2) {
    cbw = MakeCbw(lun, 0, 0, {0, 0, 0, 0, 0, 0});
    services = device.Services();
    return IssueCommand(log, services, cbw, kCbwLength, nullptr, nullptr, &residue, &status, &sense, false, attempts);
  }
  BOTSenseResult sense;
};

TEST_F(Issue, AFailedCommandIsFollowedByRequestSenseAndRepeated) {
  // Five CBWs go out: command, sense, command, sense, command.
  device.Command(1).SenseReply(Sense(2, 0x04, 0x01)).Command(1).SenseReply(Sense(6, 0x29, 0)).Command(0);
  EXPECT_EQ(Issue3(), 0);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(device.sent.size(), 5u);
  // The REQUEST SENSE CBW: 18 bytes in, the failed command's LUN, CDB 03h .. 12h.
  const Bytes& request = device.sent[1];
  // Byte 8 is the low byte of the transfer length, 12 the flags (0x80 is data in), 13 the LUN and
  // 14 the length of the command block that starts at 15.
  EXPECT_EQ(request[8], 18);
  EXPECT_EQ(request[12], 0x80);
  EXPECT_EQ(request[13], 2);
  EXPECT_EQ(request[14], 6);
  EXPECT_EQ(Bytes(request.begin() + 15, request.begin() + 21), (Bytes{0x03, 0, 0, 0, 0x12, 0}));
  // The sense data is that of the second REQUEST SENSE, and the success of the third attempt does
  // not clear it.
  EXPECT_EQ(sense.valid, 1);
  EXPECT_EQ(sense.key, 6);
  EXPECT_EQ(sense.asc, 0x29);
  EXPECT_TRUE(log.Has("REQUEST_SENSE - Key = 0x2, Code = 0x4, Qualifier  0x1"));
}

TEST_F(Issue, StatusOneOnEveryAttemptReturnsTheLastExchange) {
  // The sense is fetched after the last failure too. A command that ends with status 1 is still a
  // completed exchange, so the result is 0 and the caller has to look at status.
  device.Command(1).SenseReply().Command(1).SenseReply().Command(1).SenseReply();
  EXPECT_EQ(Issue3(), 0);
  EXPECT_EQ(status, 1);
  device.ExpectScriptUsed();
}

TEST_F(Issue, ASenseAnswerWithAFailedStatusFails535) {
  device.Command(1).SenseReply(Sense(6, 0x29, 0), 1);
  EXPECT_EQ(Issue3(), kFailed);
  EXPECT_EQ(log.FailedRows(), Rows{535});
  EXPECT_TRUE(log.Has("Failed REQUEST_SENSE request, CSW status = 0x1"));
}

TEST_F(Issue, AShortSenseAnswerFails535) {
  // The CSW is consistent, with a residue of 18 - 8 = 10 and status 0; the short data alone makes
  // the row.
  device.Command(1).CommandIn(Bytes(8, 0x70), 0, 10);
  EXPECT_EQ(Issue3(), kFailed);
  EXPECT_EQ(log.FailedRows(), Rows{535});
  EXPECT_TRUE(log.Has("returned 8 bytes of data and expected 18"));
}

TEST_F(Issue, AFailedExchangeIsReturnedAtOnce) {
  device.CbwOk().Bulk(Pipe::In, kTimeout).RecoveryOk();
  EXPECT_EQ(Issue3(), kFailed);
  device.ExpectScriptUsed();
}

TEST_F(Issue, NoAttemptsSendNothing) {
  EXPECT_EQ(Issue3(0), 0);
  EXPECT_TRUE(device.sent.empty());
}

// A pipe that could not be made again after the device came back: the
// command is refused before anything is logged or sent, and nothing is
// recovered.
TEST_F(Issue, AMissingPipeRefusesTheCommandSilently) {
  cbw = MakeCbw(0, 0, 0, {0, 0, 0, 0, 0, 0});
  services = device.Services();
  services.pipesPresent = [] { return false; };
  EXPECT_EQ(IssueCommand(log, services, cbw, kCbwLength, nullptr, nullptr, &residue, &status, &sense, false, 3), kAbort);
  EXPECT_TRUE(device.sent.empty());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(device.Called("resetDevice"));
}

TEST_F(Issue, APhaseErrorIsRepeatedWhileAttemptsRemain) {
  // A phase error returns 0 from the exchange, so the status triggers the repeat. Recovery runs in
  // between, and no REQUEST SENSE is sent.
  device.Command(2).RecoveryOk().Command(0);
  EXPECT_EQ(Issue3(2), 0);
  EXPECT_EQ(status, 0);
}

// ---- class requests ----

TEST_F(Transport, GetMaxLunReadsAStallAsOneLun) {
  services = device.Services();
  uint8_t maxLun = 9;
  device.Class(kStall);
  EXPECT_EQ(GetMaxLun(services, maxLun), 0);
  EXPECT_EQ(maxLun, 0);
  // A result above 0 is the number of bytes moved. The answer has to be one byte, so 2 is refused,
  // while an error other than a STALL is passed on.
  device.Class(2, 1);
  EXPECT_EQ(GetMaxLun(services, maxLun), kFailed);  // two bytes moved
  device.Class(kTimeout);
  EXPECT_EQ(GetMaxLun(services, maxLun), kTimeout);
  device.Class(1, 3);
  EXPECT_EQ(GetMaxLun(services, maxLun), 1);
  EXPECT_EQ(maxLun, 3);
  EXPECT_TRUE(device.Called("class FE 5000"));
}

// ---- the wait on a bulk transfer ----

struct WaitScript {
  uint32_t completesAtStep = 0;  // 0: never
  uint32_t step = 0;
  bool cancelled = false;
  std::vector<std::string> prompts;
};

// The callbacks hold a reference to w, so w has to outlive the returned wait.
TransferWait ScriptedWait(WaitScript& w) {
  TransferWait t;
  t.start = [] { return RETURN_CODE{0}; };
  t.completed = [&w](uint32_t ms) {
    EXPECT_EQ(ms, 1000u);
    ++w.step;
    return w.completesAtStep != 0 && w.step >= w.completesAtStep;
  };
  t.status = [] { return RETURN_CODE{13}; };
  t.transferred = [] { return 13u; };
  t.cancel = [&w] { w.cancelled = true; };
  t.showProgress = [&w](uint32_t left, bool replace) {
    w.prompts.push_back((replace ? "replace " : "show ") + std::to_string(left));
  };
  t.closeProgress = [&w] { w.prompts.push_back("close"); };
  return t;
}

TEST(BulkWait, ACommandDoneWithinTwoSecondsShowsNoPrompt) {
  WaitScript w{2};
  uint32_t length = 0;
  EXPECT_EQ(WaitForBulkTransfer(ScriptedWait(w), 10000, length), 13);
  EXPECT_EQ(length, 13u);
  EXPECT_TRUE(w.prompts.empty());
}

TEST(BulkWait, TheProgressPromptFromTheThirdStepReplacedAtMultiplesOfFive) {
  // 10000 ms make ten steps of 1000 ms. The third begins with 8 seconds left ("show 8"), the
  // prompt is replaced at 5, and at the end it is closed, not replaced by a 0.
  WaitScript w{0};
  uint32_t length = 99;
  EXPECT_EQ(WaitForBulkTransfer(ScriptedWait(w), 10000, length), kTimeout);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(w.cancelled);
  EXPECT_EQ(w.step, 10u);
  EXPECT_EQ(w.prompts, (std::vector<std::string>{"show 8", "replace 5", "close"}));
}

TEST(BulkWait, ATimeOutBelowOneSecondCancelsAtOnce) {
  // 999 / 1000 gives no step at all, so the transfer is not even asked whether it is done,
  // although it would be at step 1.
  WaitScript w{1};
  uint32_t length = 99;
  EXPECT_EQ(WaitForBulkTransfer(ScriptedWait(w), 999, length), kTimeout);
  EXPECT_EQ(w.step, 0u);
  EXPECT_TRUE(w.cancelled);
  EXPECT_EQ(length, 0u);
}

TEST(BulkWait, AFailedStartIsReturned) {
  WaitScript w{1};
  TransferWait t = ScriptedWait(w);
  t.start = [] { return kFailed; };
  uint32_t length = 99;
  EXPECT_EQ(WaitForBulkTransfer(t, 10000, length), kFailed);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(w.step, 0u);
}

}  // namespace
}  // namespace bot::testing
