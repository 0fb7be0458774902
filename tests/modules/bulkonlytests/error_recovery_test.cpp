// The invalid-CBW check of the error recovery test, phase by phase, against
// a scripted device: the sound reaction, a device that takes and drops the
// CBW, the reactions that are waived, and the recovery failures that fail.
#include <gtest/gtest.h>

#include <bulkonlytests/error_recovery.h>

#include "scripted_device.h"

namespace bot::testing {
namespace {

// The Bulk-Only CSW is 13 bytes with its status in the last one, so cutting it to 12 leaves a
// reply without a status byte.
Bytes Cut12() {
  Bytes b = Csw(0);
  b.resize(12);
  return b;
}

// Tests queue the device's reactions on the script in the order the check will ask for them, call
// Run, then examine the log and the calls the device recorded.
class InvalidCbwCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetModuleTimeoutsForTesting();
    // The flag outlives a single check and makes later ones skip reset recovery, so it is cleared
    // on both sides of a test: a failing recovery case would otherwise change what the next test
    // sees.
    ResetRecoveryFailed() = false;
  }
  void TearDown() override { ResetRecoveryFailed() = false; }
  // Builds the services afresh from the device, which overwrites any hook a test has replaced;
  // such tests call CheckInvalidCbw themselves. The default LUN is 1 so that a verifying command
  // sent to LUN 0 can be told apart.
  RETURN_CODE Run(InvalidCbwKind kind = InvalidCbwKind::WrongSignature, uint8_t lun = 1) {
    services = device.Services();
    return CheckInvalidCbw(log, services, kind, InvalidCbw(kind, lun), InvalidCbwLength(kind));
  }
  // Phases 1-8 of a device that stalls everything until reset recovery.
  ScriptedDevice& SoundStalls() {
    device.CbwOk();                                                          // 1
    // The two reads are judged differently: a first CSW that does not stall is only noted and the
    // check goes to recovery, while a second one that does not stall is a waived warning.
    device.Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall);                    // 2
    // The first argument of EndpointStatus is the result of the request, the second the halt state
    // it reports: (0, 1) is a request that succeeds and finds the pipe halted.
    device.EndpointStatus(0, 1).Clear(0);                                    // 3
    // Clearing the halt must not revive the pipe, because after an invalid CBW the device has to
    // keep stalling until reset recovery.
    device.Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall);                    // 4
    // This is the one later CBW the device may also accept. Success here skips phases 6 to 8, so a
    // script for that case must go straight on to phase 9.
    device.Bulk(Pipe::Out, kStall).Bulk(Pipe::Out, kStall);                  // 5
    device.Bulk(Pipe::Out, kStall).Bulk(Pipe::Out, kStall);                  // 6
    device.EndpointStatus(0, 1).Clear(0);                                    // 7
    return device.Bulk(Pipe::Out, kStall).Bulk(Pipe::Out, kStall);           // 8
  }
  // Phase 9 of a device that recovers.
  ScriptedDevice& Recovers(uint8_t status = 0, uint32_t residue = 0) {
    // The endpoint states are read Bulk-OUT first, then Bulk-IN, and both must be clear of a halt
    // before the verifying command is sent.
    return device.RecoveryOk().EndpointStatus(0, 0).EndpointStatus(0, 0).Command(status, residue);
  }
  ScriptedDevice device;
  RecordingLog log;
  TransportServices services;
};

TEST_F(InvalidCbwCheck, TheInvalidCbwsOnTheWire) {
  const auto wrong = InvalidCbw(InvalidCbwKind::WrongSignature, 2).Encode();
  // The signature goes out low byte first, so DEADBEEFh appears as EF BE AD DE. The valid one
  // below spells USBC.
  EXPECT_EQ((Bytes{wrong[0], wrong[1], wrong[2], wrong[3]}), (Bytes{0xEF, 0xBE, 0xAD, 0xDE}));
  // Byte 13 of a CBW is the LUN and byte 14 the length of the command block, 6 for TEST UNIT
  // READY.
  EXPECT_EQ(wrong[13], 2);
  EXPECT_EQ(wrong[14], 6);
  const auto good = InvalidCbw(InvalidCbwKind::Long, 0).Encode();
  EXPECT_EQ((Bytes{good[0], good[1], good[2], good[3]}), (Bytes{0x55, 0x53, 0x42, 0x43}));
  // Index 31 is the 32nd byte, one past a regular CBW. The encoded buffer has to hold it, since
  // the long kind sends 32 bytes.
  EXPECT_EQ(good[31], 0x00);
  // The wrong-signature kind keeps the correct length of 31, so the signature is its one defect;
  // the other two kinds are one byte short and one byte long.
  EXPECT_EQ(InvalidCbwLength(InvalidCbwKind::WrongSignature), 31u);
  EXPECT_EQ(InvalidCbwLength(InvalidCbwKind::Short), 30u);
  EXPECT_EQ(InvalidCbwLength(InvalidCbwKind::Long), 32u);
}

TEST_F(InvalidCbwCheck, ASoundDevicePassesWithoutAWarning) {
  SoundStalls();
  Recovers();
  EXPECT_EQ(Run(InvalidCbwKind::Long), 0);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_EQ(log.Count(TEST_STATUS_ERROR), 0u);
  EXPECT_FALSE(device.Called("resetDevice"));
  // Every transfer of the check carries the flag option; the CBW goes out 32 bytes long.
  EXPECT_TRUE(device.Called("bulk out 32 option"));
  EXPECT_TRUE(device.Called("bulk in 13 option"));
  // The verifying TEST UNIT READY goes to LUN 0.
  const Bytes& verify = device.sent.back();
  // The invalid CBW of this run was 32 bytes long and addressed to LUN 1, so a length of 31 and
  // LUN 0 show that the last CBW sent is the verifying one.
  EXPECT_EQ(verify.size(), 31u);
  EXPECT_EQ(verify[13], 0);
  device.ExpectScriptUsed();
}

TEST_F(InvalidCbwCheck, ADeviceThatTakesAndDropsTheCbwSkipsToRecovery) {
  device.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(0, 1).Clear(0);
  // Phase 4 stalls as it should, then the CBW of phase 5 is accepted. No further stalls are
  // scripted, because the check goes directly to recovery.
  device.Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).Bulk(Pipe::Out, 0);
  Recovers();
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(log.rows.empty());
  device.ExpectScriptUsed();
}

TEST_F(InvalidCbwCheck, AFirstCswThatDoesNotStallIsOnlyNoted) {
  // One read is enough here: after the time-out the check does not ask for the second CSW but
  // moves on to phase 9.
  device.CbwOk().Bulk(Pipe::In, kTimeout);
  Recovers();
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(log.HasAt(TEST_STATUS_INFO, "Unexpected response, expected CSW to STALL"));
  EXPECT_TRUE(log.Has("Bulk CSW Request timed out!"));
  EXPECT_TRUE(log.rows.empty());
  device.ExpectScriptUsed();
}

struct Waived {
  const char* name;
  InvalidCbwKind kind;
  // The row follows from the kind: 503 for the wrong signature, 504 for a CBW of the wrong length,
  // short or long.
  uint32_t row;
  std::function<void(ScriptedDevice&)> script;  // up to the waived reaction
  const char* line;
  bool timedOut = false;  // a time-out line comes before it
};

class WaivedReactions : public InvalidCbwCheck, public ::testing::WithParamInterface<Waived> {};

TEST_P(WaivedReactions, AreWarningsAndRecoveryStillRuns) {
  // The script has to end exactly at the waived reaction, since the recovery steps are queued
  // right behind it and would otherwise answer the wrong request.
  GetParam().script(device);
  Recovers();
  // The result stays 0 even though the line is logged at error level; the row is recorded as
  // waived and not as failed.
  EXPECT_EQ(Run(GetParam().kind), 0);
  EXPECT_EQ(log.WaivedRows(), std::vector<uint32_t>{GetParam().row});
  EXPECT_TRUE(log.FailedRows().empty());
  EXPECT_TRUE(log.HasAt(TEST_STATUS_ERROR, GetParam().line));
  EXPECT_EQ(log.Has("timed out!"), GetParam().timedOut);
  device.ExpectScriptUsed();
}

// The cases run in phase order, each behaving soundly up to its last step. The names become test
// names, so they must be unique and contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Phases, WaivedReactions,
    ::testing::Values(
        Waived{"cbwTimesOut", InvalidCbwKind::WrongSignature, 503,
               [](ScriptedDevice& d) { d.Bulk(Pipe::Out, kTimeout); },
               "Invalid response, CBW should be success or STALL", true},
        Waived{"secondCswComes", InvalidCbwKind::Short, 504,
               [](ScriptedDevice& d) { d.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, 0, Csw(0)); },
               "Invalid response, CSW should STALL"},
        Waived{"cswPipeNotHalted", InvalidCbwKind::Long, 504,
               [](ScriptedDevice& d) { d.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(0, 0); },
               "CSW endpoint status not halted, expected status to be halted"},
        Waived{"cswAnsweredAfterClear", InvalidCbwKind::WrongSignature, 503,
               [](ScriptedDevice& d) {
                 d.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(0, 1).Clear(0);
                 // Phases 1 to 3 were sound, so this is the first read after the halt was cleared,
                 // where a time-out is no substitute for a stall.
                 d.Bulk(Pipe::In, kTimeout);
               },
               "Invalid response, CSW should STALL", true},
        Waived{"cswBabblesAfterClear", InvalidCbwKind::Long, 504,
               [](ScriptedDevice& d) {
                 d.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(0, 1).Clear(0);
                 // A babble is not taken for a stall here, unlike on the very first CBW, and it
                 // adds no time-out line.
                 d.Bulk(Pipe::In, kBabble);
               },
               "Invalid response, CSW should STALL"},
        Waived{"cbwTimesOutWhereItMayStall", InvalidCbwKind::Short, 504,
               [](ScriptedDevice& d) {
                 d.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(0, 1).Clear(0);
                 // Phase 5 accepts success or a stall, and a time-out is neither, hence the
                 // wording of the expected line.
                 d.Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).Bulk(Pipe::Out, kTimeout);
               },
               "Invalid response, CBW should be success or STALL", true},
        Waived{"cbwBabblesWhereItMayStall", InvalidCbwKind::Short, 504,
               [](ScriptedDevice& d) {
                 d.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(0, 1).Clear(0);
                 d.Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).Bulk(Pipe::Out, kBabble);
               },
               "Invalid response, CBW should be success or STALL"},
        Waived{"cbwTimesOutWhereItMustStall", InvalidCbwKind::WrongSignature, 503,
               [](ScriptedDevice& d) {
                 d.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(0, 1).Clear(0);
                 d.Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).Bulk(Pipe::Out, kStall).Bulk(Pipe::Out, kStall);
                 // The two stalls before this answer phase 5, so this transfer belongs to phase 6,
                 // where only a stall will do.
                 d.Bulk(Pipe::Out, kTimeout);
               },
               "Invalid response, CBW should STALL", true},
        Waived{"cbwTakenAfterStall", InvalidCbwKind::Short, 504,
               [](ScriptedDevice& d) {
                 d.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(0, 1).Clear(0);
                 d.Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).Bulk(Pipe::Out, kStall).Bulk(Pipe::Out, kStall);
                 // The same success one phase earlier would have passed; once the device has
                 // stalled the CBW, taking it again is a warning.
                 d.Bulk(Pipe::Out, 0);
               },
               "Invalid response, CBW should STALL"},
        Waived{"cbwPipeNotHalted", InvalidCbwKind::Long, 504,
               [](ScriptedDevice& d) {
                 d.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(0, 1).Clear(0);
                 d.Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).Bulk(Pipe::Out, kStall).Bulk(Pipe::Out, kStall);
                 // Six sound phases lead to the status request of phase 7, which reports the
                 // Bulk-OUT pipe as not halted.
                 d.Bulk(Pipe::Out, kStall).Bulk(Pipe::Out, kStall).EndpointStatus(0, 0);
               },
               "CBW endpoint status not halted, expected status to be halted"},
        Waived{"cbwTakenAfterClear", InvalidCbwKind::WrongSignature, 503,
               [](ScriptedDevice& d) {
                 d.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(0, 1).Clear(0);
                 d.Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).Bulk(Pipe::Out, kStall).Bulk(Pipe::Out, kStall);
                 d.Bulk(Pipe::Out, kStall).Bulk(Pipe::Out, kStall).EndpointStatus(0, 1).Clear(0);
                 // The halt of the Bulk-OUT pipe has been cleared in phase 7, and the CBW is then
                 // accepted without reset recovery.
                 d.Bulk(Pipe::Out, 0);
               },
               "Invalid response, CBW should STALL"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Failing {
  const char* name;
  // Appended to SoundStalls, so the failure under test is the first unsound thing the device does.
  std::function<void(ScriptedDevice&)> recovery;  // phase 9 onwards
  RETURN_CODE result;
  std::vector<uint32_t> rows;
  bool setsFlag;
  bool controlTimedOut = false;
};

class RecoveryFailures : public InvalidCbwCheck, public ::testing::WithParamInterface<Failing> {};

// Rows are compared as a list, so their order counts too. Each case must also end with the device
// re-enumerated.
TEST_P(RecoveryFailures, FailTheCheck) {
  SoundStalls();
  GetParam().recovery(device);
  EXPECT_EQ(Run(), GetParam().result);
  EXPECT_EQ(log.FailedRows(), GetParam().rows);
  EXPECT_EQ(ResetRecoveryFailed().load(), GetParam().setsFlag);
  EXPECT_EQ(log.Has("Control Request timed out!"), GetParam().controlTimedOut);
  EXPECT_TRUE(device.Called("resetDevice"));
  device.ExpectScriptUsed();
}

// A reset that fails and a pipe still halted after it both give 518, while a status request that
// itself fails gives 514. A failing verifying command gives 536, preceded by 508 when its CSW is
// malformed.
INSTANTIATE_TEST_SUITE_P(
    Phase9, RecoveryFailures,
    ::testing::Values(
        Failing{"resetStalls", [](ScriptedDevice& d) { d.Class(kStall); }, kFailed, {518}, true},
        Failing{"resetTimesOut", [](ScriptedDevice& d) { d.Class(kTimeout); }, kFailed, {518}, true, true},
        Failing{"outStillHalted",
                [](ScriptedDevice& d) { d.RecoveryOk().EndpointStatus(0, 1); }, kFailed, {518}, true},
        Failing{"inStillHalted",
                [](ScriptedDevice& d) { d.RecoveryOk().EndpointStatus(0, 0).EndpointStatus(0, 1); }, kFailed, {518},
                true},
        Failing{"statusRequestFails",
                [](ScriptedDevice& d) { d.RecoveryOk().EndpointStatus(kStall, 0); }, kFailed, {514}, true},
        Failing{"verifyPhaseError",
                [](ScriptedDevice& d) {
                  // CSW status 2 is a phase error, which calls for another reset recovery; the
                  // script therefore holds a second one after the command.
                  d.RecoveryOk().EndpointStatus(0, 0).EndpointStatus(0, 0).Command(2).RecoveryOk();
                },
                kFailed, {536}, true},
        Failing{"verifyFails",
                [](ScriptedDevice& d) {
                  d.RecoveryOk().EndpointStatus(0, 0).EndpointStatus(0, 0).CbwOk().Bulk(Pipe::In, 0, Cut12());
                  d.RecoveryOk();
                },
                kFailed, {508, 536}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InvalidCbwCheck, AVerifyingCommandWithStatusOnePasses) {
  SoundStalls();
  // Status 1 means the command failed but was answered in proper form, which is enough to show
  // that the transport has recovered.
  device.RecoveryOk().EndpointStatus(0, 0).EndpointStatus(0, 0).Command(1).SenseReply();
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(log.FailedRows().empty());
}

TEST_F(InvalidCbwCheck, AfterAFailedResetLaterChecksOnlyReEnumerate) {
  ResetRecoveryFailed() = true;
  // No phase 9 steps are queued, because with the flag set the check does not issue the reset.
  SoundStalls();
  EXPECT_EQ(Run(InvalidCbwKind::Short), 0);
  EXPECT_TRUE(log.Has("Previous BOT reset failures following error, skipping to re-enumeration"));
  EXPECT_FALSE(device.Called("class FF 30000"));
  EXPECT_TRUE(device.Called("resetDevice"));  // the last request (a stalled CBW) failed
}

TEST_F(InvalidCbwCheck, ABabblingFirstCbwCountsAsStalled) {
  // Phase 1 treats the babble as a stall and carries on with the CSW reads.
  device.Bulk(Pipe::Out, kBabble).Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(0, 1).Clear(0);
  device.Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).Bulk(Pipe::Out, 0);
  Recovers();
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_TRUE(log.Has("CBW stalled"));
}

TEST_F(InvalidCbwCheck, ATransferErrorOnTheFirstCbwAborts) {
  // A transfer error is no valid reaction to the CBW, so the check stops there and re-enumerates
  // without trying the class reset.
  device.Bulk(Pipe::Out, kTransferError);
  EXPECT_EQ(Run(), kAbort);
  EXPECT_TRUE(device.Called("resetDevice"));
  EXPECT_FALSE(device.Called("class FF 30000"));
}

// A pipe missing: the abort line, no CBW, and the device re-enumerated.
TEST_F(InvalidCbwCheck, AMissingPipeAbortsBeforeTheFirstCbw) {
  services = device.Services();
  // The hook is replaced after the services are built, and Run is avoided because it would build
  // them again.
  services.pipesPresent = [] { return false; };
  EXPECT_EQ(CheckInvalidCbw(log, services, InvalidCbwKind::WrongSignature,
                            InvalidCbw(InvalidCbwKind::WrongSignature, 0), 31),
            kAbort);
  EXPECT_TRUE(log.HasAt(TEST_STATUS_ABORT, "Bad bulk-out or bulk-in endpoint pointer!\n"));
  EXPECT_FALSE(log.Has("Issuing invalid CBW"));
  EXPECT_TRUE(device.sent.empty());
  EXPECT_TRUE(device.Called("resetDevice"));
}

// A GET_STATUS of the CSW endpoint that fails while the check watches the
// stall fails the check with row 514; recovery follows.
TEST_F(InvalidCbwCheck, AFailedEndpointStatusDuringTheStallFails514) {
  device.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(kTransferError, 0);
  Recovers();
  // The recovery succeeds, yet the earlier failure still decides the result.
  EXPECT_EQ(Run(), kFailed);
  EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{514});
  EXPECT_TRUE(log.HasAt(TEST_STATUS_ERROR, "Failed to get endpoint status\n"));
}

TEST_F(InvalidCbwCheck, AFailedHaltClearFailsWithoutALine) {
  // The request to clear the halt is itself stalled. Only the return value shows this failure, as
  // no row or error line is written.
  device.CbwOk().Bulk(Pipe::In, kStall).Bulk(Pipe::In, kStall).EndpointStatus(0, 1).Clear(kStall);
  Recovers();
  EXPECT_EQ(Run(), kFailed);
  EXPECT_TRUE(log.FailedRows().empty());
  EXPECT_EQ(log.Count(TEST_STATUS_ERROR), 0u);
}

TEST_F(InvalidCbwCheck, ABrokenContextAfterTheVerifyingCommandAbortsAtOnce) {
  SoundStalls();
  Recovers();
  services = device.Services();
  int calls = 0;
  // The first two validations succeed and the third and later ones fail. The threshold depends on
  // how often the check validates its context, so an added or removed validation means adjusting
  // it.
  services.validate = [&calls] { return ++calls > 2 ? TEST_STATUS_FAIL : TEST_STATUS_SUCCESS; };
  EXPECT_EQ(CheckInvalidCbw(log, services, InvalidCbwKind::Long, InvalidCbw(InvalidCbwKind::Long, 0), 32), kAbort);
  // With its context broken the check returns without the re-enumeration that other aborts
  // perform.
  EXPECT_FALSE(device.Called("resetDevice"));
}

}  // namespace
}  // namespace bot::testing
