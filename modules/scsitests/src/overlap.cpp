// The overlapped-tag orderings over the pipe seam.
#include "scsitests/overlap.h"

#include <algorithm>
#include <array>
#include <vector>

#include "scsitests/frame.h"
#include "scsitests/ius.h"

namespace uas {

namespace {

// Sends units that share one tag in a chosen order and judges whether the device refuses the
// overlap. Tables of steps describe the orderings; a Run object builds the units, posts the steps,
// waits for the transfers and holds the answer, and a judge function then inspects the answer's
// bytes. Transfers and their completions are tied together by slot numbers derived from Unit. The
// SuperSpeed path picks its judge from the table, while the high-speed path decides by the
// ordering's number. Posted buffers live inside Run, so whatever is still outstanding has to be
// cancelled before that object goes.
constexpr uint8_t kOverlapWriteOpcode = 0x2A;
constexpr uint8_t kOverlapTurOpcode = 0x00;
constexpr uint8_t kOverlapAbortTaskSet = 0x02;
constexpr uint8_t kOverlappedTag = 0x0A;
constexpr uint8_t kOverlapComplete = 0x00;
constexpr uint8_t kOverlapAbortedCommand = 0x0B;
constexpr uint8_t kOverlappedCommands = 0x4E;
// Bytes ahead of the sense data in a Sense IU. With the 18 sense bytes required below, a passing
// transfer is 16 + 18 = 34 bytes long.
constexpr uint32_t kOverlapSenseHeader = 16;
constexpr int kOverlapSenseLength = 18;

// The units of an ordering. Each has its own completion event (its slot);
// slot 0 stays free for the extra status read.
enum class Unit : uint8_t { WriteCiu, WriteCiu2, NonDataCiu, Tmiu, Tmiu2, Answer, Wriu };
// Maps WriteCiu to slot 1 and Wriu, the last unit, to slot 7. ResetEvents loops between these two,
// so a unit added before the first or after the last would miss its reset.
constexpr uint32_t SlotOf(Unit unit) { return 1 + static_cast<uint32_t>(unit); }

// Start posts the step's unit, Pause calls sleep(1), and Pair runs the Write Ready stage, which
// needs both WriteCiu and Wriu posted by earlier steps.
enum class Op : uint8_t { Start, Pause, Pair };

// Pause and Pair steps set just the op; their unit stays at its default and is not read. A Start
// step needs a failLine, because StartOne prints it without a null check, whereas a null line is
// skipped.
struct Step {
  Op op;
  Unit unit = Unit::Answer;
  const char* line = nullptr;      // info, before the start
  const char* failLine = nullptr;  // error, when the start fails
};

// The format must hold exactly one %s, which CompletedWell fills with the text of the failing
// code.
struct Completion {
  Unit unit;
  const char* format;  // with the code's text
};

constexpr Step kPause{Op::Pause};
constexpr Step kPair{Op::Pair};

// How the answer is judged.
enum class Judge : uint8_t { CiuTmiu, TwoTmius, TwoCius, TmiuThenCiu, HighSpeed };

// An ordering's number is its position in the table plus one. The title is printed through %s on
// the SuperSpeed path, but on the high-speed path it is itself the format and receives the tag, so
// a stray percent sign there would be misread.
struct Ordering {
  const char* title;
  std::vector<Step> steps;
  // Length of the answer read. It must reach byte 7, where the response code sits, and must not
  // exceed the UAS_STATUS_BUFFER_SIZE bytes of Run's answer buffer.
  uint32_t answerLength;
  std::vector<Completion> completions;
  Judge judge;
  bool answerFirst = false;  // the read is posted before any unit: COMPLETE (and GOOD) also pass
};

Step Start(Unit unit, const char* line, const char* failLine) { return {Op::Start, unit, line, failLine}; }

// These lists set the order in which failed completions are logged, which need not be the order in
// which the units were sent.
const std::vector<Completion> kCiuTmiuCompletions = {
    {Unit::Tmiu, "TMIU %s"}, {Unit::WriteCiu, "CIU %s"}, {Unit::Answer, "RIU %s"}};
const std::vector<Completion> kTwoTmiuCompletions = {
    {Unit::Tmiu, "TMIU %s"}, {Unit::Tmiu2, "TMIU2 %s"}, {Unit::Answer, "RIU %s"}};
const std::vector<Completion> kTwoCiuCompletions = {
    {Unit::WriteCiu, "CIU %s"}, {Unit::WriteCiu2, "CIU2 %s"}, {Unit::Answer, "RIU %s"}};

const char* const kCiuFailed = "CIU transfer failed\n";
const char* const kTmiuFailed = "TMIU transfer failed\n";
const char* const kRiuFailed = "RIU transfer failed\n";
const char* const kWriuFailed = "WRIU transfer failed\n";
const char* const kTmiu1Failed = "1st TMIU transfer failed\n";
const char* const kTmiu2Failed = "2nd TMIU transfer failed\n";
const char* const kCiu1Failed = "1st CIU transfer failed\n";
const char* const kCiu2Failed = "2nd CIU transfer failed\n";

// The table is built on the first call and shared afterwards. Orderings of two commands read a
// full status buffer, because their refusal may be a Sense IU followed by sense data; the others
// expect a Response IU and read 16 bytes, or 8 in the last one, which just reaches the response
// code in byte 7.
const std::vector<Ordering>& SuperSpeedOrderings() {
  static const std::vector<Ordering> orderings = {
      {"1) CIU -> TMIU -> RIU\n",
       {Start(Unit::WriteCiu, nullptr, kCiuFailed), kPause, Start(Unit::Tmiu, nullptr, kTmiuFailed), kPause,
        Start(Unit::Answer, nullptr, kRiuFailed)},
       16, kCiuTmiuCompletions, Judge::CiuTmiu},
      {"\n2) RIU -> CIU -> TMIU\n",
       {Start(Unit::Answer, nullptr, kRiuFailed), kPause, Start(Unit::WriteCiu, "Sending CIU\n", kCiuFailed), kPause,
        Start(Unit::Tmiu, "Sending TMIU\n", kTmiuFailed)},
       16, kCiuTmiuCompletions, Judge::CiuTmiu, true},
      {"3) CIU -> RIU -> TMIU\n",
       {Start(Unit::WriteCiu, nullptr, kCiuFailed), kPause, Start(Unit::Answer, nullptr, kRiuFailed), kPause,
        Start(Unit::Tmiu, "Sending TMIU\n", kTmiuFailed)},
       16, kCiuTmiuCompletions, Judge::CiuTmiu},
      {"4) TMIU -> TMIU -> RIU\n",
       {Start(Unit::Tmiu, "Sending 1st TMIU\n", kTmiu1Failed), kPause,
        Start(Unit::Tmiu2, "Sending 2nd TMIU\n", kTmiu2Failed), kPause,
        Start(Unit::Answer, "Receiving RIU\n", kRiuFailed)},
       16, kTwoTmiuCompletions, Judge::TwoTmius},
      {"5) RIU -> TMIU -> TMIU\n",
       {Start(Unit::Answer, "Receiving RIU\n", kRiuFailed), kPause,
        Start(Unit::Tmiu, "Sending 1st TMIU\n", kTmiu1Failed), kPause,
        Start(Unit::Tmiu2, "Sending 2nd TMIU\n", kTmiu2Failed)},
       16, kTwoTmiuCompletions, Judge::TwoTmius, true},
      {"6) CIU -> RIU -> CIU\n",
       {Start(Unit::WriteCiu, "Sending 1st CIU\n", kCiu1Failed), kPause,
        Start(Unit::Answer, "Receiving RIU\n", kRiuFailed), kPause,
        Start(Unit::WriteCiu2, "Sending 2nd CIU\n", kCiu2Failed)},
       UAS_STATUS_BUFFER_SIZE, kTwoCiuCompletions, Judge::TwoCius},
      {"7) RIU -> CIU -> CIU\n",
       {Start(Unit::Answer, "Receiving RIU\n", kRiuFailed), kPause,
        Start(Unit::WriteCiu, "Sending 1st CIU\n", kCiu1Failed), kPause,
        Start(Unit::WriteCiu2, "Sending 2nd CIU\n", kCiu2Failed)},
       UAS_STATUS_BUFFER_SIZE, kTwoCiuCompletions, Judge::TwoCius, true},
      {"8) TMIU -> CIU -> RIU\n",
       {Start(Unit::Tmiu, "Sending TMIU\n", kTmiuFailed), kPause,
        Start(Unit::NonDataCiu, "Sending NonData Transfer CIU\n", kCiuFailed), kPause,
        Start(Unit::Answer, "Receiving RIUs\n", kRiuFailed)},
       8, {{Unit::Tmiu, "TMIU %s"}, {Unit::NonDataCiu, "CIU %s"}, {Unit::Answer, "RIU %s"}}, Judge::TmiuThenCiu},
  };
  return orderings;
}

// JudgeHighSpeed selects its checks by an entry's number, so entries cannot be moved or inserted
// without changing its ranges: 1 to 4 mix a write command with a task management unit, 5 and 6
// send two task management units, 7 to 10 two write commands, and 11 a task management unit
// followed by a non-data command.
const std::vector<Ordering>& HighSpeedOrderings() {
  const Step writeCiu = Start(Unit::WriteCiu, "Sending CIU\n", kCiuFailed);
  const Step writeCiu1 = Start(Unit::WriteCiu, "Sending 1st CIU\n", kCiu1Failed);
  const Step writeCiu2 = Start(Unit::WriteCiu2, "Sending 2nd CIU\n", kCiu2Failed);
  const Step wriu = Start(Unit::Wriu, "Receiving WRIU\n", kWriuFailed);
  const Step tmiu = Start(Unit::Tmiu, "Sending TMIU\n", kTmiuFailed);
  const Step tmiu1 = Start(Unit::Tmiu, "Sending 1st TMIU\n", kTmiu1Failed);
  const Step tmiu2 = Start(Unit::Tmiu2, "Sending 2nd TMIU\n", kTmiu2Failed);
  const Step answer = Start(Unit::Answer, "Receiving RIU\n", kRiuFailed);
  const std::vector<Completion> tmiuThenAnswer = {{Unit::Tmiu, "TMIU %s"}, {Unit::Answer, "RIU %s"}};
  const std::vector<Completion> twoTmius = kTwoTmiuCompletions;
  // The first command and the Write Ready read are absent because the Pair step has already
  // awaited and checked them; what is still open is the second command and the answer.
  const std::vector<Completion> secondCiu = {{Unit::WriteCiu2, "CIU %s"}, {Unit::Answer, "RIU %s"}};
  constexpr uint32_t kSmall = 16;
  constexpr uint32_t kLarge = UAS_STATUS_BUFFER_SIZE;
  // The static table copies the steps above on the first call, so it does not depend on those
  // locals once the function returns.
  static const std::vector<Ordering> orderings = {
      {"\n1) CIU -> WRIU -> TMIU -> RIU\ntag = %d", {writeCiu, kPause, wriu, kPair, tmiu, kPause, answer}, kSmall,
       tmiuThenAnswer, Judge::HighSpeed},
      {"\n2) WRIU -> CIU -> TMIU -> RIU\ntag = %d", {kPause, wriu, kPause, writeCiu, kPair, tmiu, kPause, answer},
       kSmall, tmiuThenAnswer, Judge::HighSpeed},
      {"\n3) WRIU -> CIU -> RIU -> TMIU\ntag = %d", {kPause, wriu, kPause, writeCiu, kPair, kPause, answer, tmiu},
       kSmall, tmiuThenAnswer, Judge::HighSpeed},
      {"\n4) CIU -> WRIU -> RIU -> TMIU\ntag = %d", {kPause, writeCiu, kPause, wriu, kPair, kPause, answer, tmiu},
       kSmall, tmiuThenAnswer, Judge::HighSpeed},
      {"\n5) TMIU -> TMIU -> RIU\ntag = %d", {tmiu1, kPause, tmiu2, kPause, answer}, kSmall, twoTmius,
       Judge::HighSpeed},
      {"\n6) RIU -> TMIU -> TMIU\ntag = %d", {answer, kPause, tmiu1, kPause, tmiu2}, kSmall, twoTmius,
       Judge::HighSpeed},
      {"\n7) CIU -> WRIU -> CIU -> RIU\ntag = %d", {writeCiu1, kPause, wriu, kPair, writeCiu2, kPause, answer}, kLarge,
       secondCiu, Judge::HighSpeed},
      {"\n8) WRIU -> CIU -> CIU -> RIU\ntag = %d", {wriu, kPause, writeCiu1, kPair, writeCiu2, kPause, answer}, kLarge,
       secondCiu, Judge::HighSpeed},
      {"\n9) WRIU -> CIU -> RIU -> CIU\n", {wriu, kPause, writeCiu1, kPair, answer, kPause, writeCiu2}, kLarge,
       secondCiu, Judge::HighSpeed},
      {"\n10) CIU -> WRIU -> RIU ->CIU\ntag = %d", {writeCiu1, kPause, wriu, kPair, answer, kPause, writeCiu2}, kLarge,
       secondCiu, Judge::HighSpeed},
      {"\n11) TMIU -> CIU -> RIU\ntag = %d",
       {tmiu1, kPause, Start(Unit::NonDataCiu, "Sending CIU\n", kCiuFailed), kPause, answer}, kSmall,
       {{Unit::Tmiu, "TMIU %s"}, {Unit::NonDataCiu, "CIU %s"}, {Unit::Answer, "RIU %s"}}, Judge::HighSpeed},
  };
  return orderings;
}

// The buffers and transfers of one ordering.
class Run {
 public:
  Run(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef command, PipeRef status, uint16_t tag)
      : log_(log), pipes_(pipes), command_(command), status_(status), tag_(tag) {}

  // Builds every unit an ordering may send, all with the run's tag.
  RETURN_CODE Build() {
    // Giving all five units the same tag is what creates the overlap. The codes are or-ed, which
    // keeps the sign bit: one negative code leaves the total negative whatever the later builds
    // return.
    RETURN_CODE rc = BuildCommandIU(writeCiu_, kOverlapWriteOpcode, tag_);
    rc |= BuildCommandIU(writeCiu2_, kOverlapWriteOpcode, tag_);
    rc |= BuildCommandIU(nonDataCiu_, kOverlapTurOpcode, tag_);
    rc |= BuildTaskManagementIU(tmiu_, kOverlapAbortTaskSet, tag_, 0);
    rc |= BuildTaskManagementIU(tmiu2_, kOverlapAbortTaskSet, tag_, 0);
    return rc;
  }

  void ResetEvents() {
    for (uint32_t slot = SlotOf(Unit::WriteCiu); slot <= SlotOf(Unit::Wriu); ++slot) pipes_.reset(slot);
  }

  // Starts the steps; false after a start or write-ready failure (logged,
  // the result failed).
  bool StartAll(const Ordering& o, RETURN_CODE& result) {
    // A failed step ends the walk at once. Transfers posted by earlier steps then remain in
    // outstanding_, and the caller has to cancel them.
    for (const Step& step : o.steps) {
      if (step.op == Op::Pause) {
        pipes_.sleep(1);
      } else if (step.op == Op::Pair) {
        if (!WriteReadyStage(result)) return false;
      } else if (!StartOne(step, o.answerLength)) {
        result = kFailed;
        return false;
      }
    }
    return true;
  }

  // The final wait and the completions, read also after a time-out (the
  // list then stays outstanding); false when one failed.
  bool AwaitAll(const Ordering& o, RETURN_CODE& result) {
    log_.Info("Waiting for transfer completions\n");
    bool good = true;
    if (pipes_.waitAll(outstanding_, kTransferTimeoutMs) == kWaitTimeout) {
      log_.Error("Timed out waiting for all transfers to complete\n");
      good = false;
    } else {
      // Finished transfers leave the list, so a later CancelOutstanding does not touch them.
      outstanding_.clear();
    }
    // The &= operator does not short-circuit, so every listed unit is looked at and each failure
    // gets its own line, even after the first one.
    for (const Completion& c : o.completions) good &= CompletedWell(c.unit, c.format);
    if (!good) result = kFailed;
    return good;
  }

  // The qualified name is needed: inside the class, the plain name would find this member instead
  // of the free function that takes the slot list.
  void CancelOutstanding() { uas::CancelOutstanding(pipes_, outstanding_); }

  const std::array<uint8_t, UAS_STATUS_BUFFER_SIZE>& Answer() const { return answer_; }
  uint32_t AnswerLength() const { return pipes_.transferred(SlotOf(Unit::Answer)); }
  // Bytes 2 and 3 of an IU hold its tag. They are compared as raw bytes, so no byte order
  // conversion is needed, but the span passed in must have at least four bytes.
  bool AnswerTagIs(std::span<const uint8_t> sent) const { return answer_[2] == sent[2] && answer_[3] == sent[3]; }
  const TaskManagementIu& Tmiu() const { return tmiu_; }
  const CommandIu& Ciu() const { return writeCiu_; }
  const CommandIu& NonDataCiu() const { return nonDataCiu_; }
  PipeRef StatusPipe() const { return status_; }

 private:
  // Every unit has a buffer of its own, so two commands or two task management units can be in
  // flight together without sharing memory. Just the answer's length varies with the ordering; the
  // rest are fixed by the IU type.
  std::pair<uint8_t*, uint32_t> BufferOf(Unit unit, uint32_t answerLength) {
    switch (unit) {
      case Unit::WriteCiu: return {writeCiu_.data(), kCommandIuLength};
      case Unit::WriteCiu2: return {writeCiu2_.data(), kCommandIuLength};
      case Unit::NonDataCiu: return {nonDataCiu_.data(), kCommandIuLength};
      case Unit::Tmiu: return {tmiu_.data(), kTaskManagementIuLength};
      case Unit::Tmiu2: return {tmiu2_.data(), kTaskManagementIuLength};
      case Unit::Answer: return {answer_.data(), answerLength};
      case Unit::Wriu: return {wriu_.data(), kReadyIuLength};
    }
    return {nullptr, 0};
  }

  bool StartOne(const Step& step, uint32_t answerLength) {
    if (step.line != nullptr) log_.Info("%s", step.line);
    // The answer and the Write Ready IU come from the device on the status pipe; the other units
    // go out on the command pipe.
    const bool read = step.unit == Unit::Answer || step.unit == Unit::Wriu;
    const auto [buffer, length] = BufferOf(step.unit, answerLength);
    if (Failed(pipes_.post(read ? status_ : command_, buffer, length, SlotOf(step.unit)))) {
      log_.Error("%s", step.failLine);
      return false;
    }
    // A slot is listed after its post succeeded, so the waits and the cancel deal only with
    // transfers that really started.
    outstanding_.push_back(SlotOf(step.unit));
    return true;
  }

  bool CompletedWell(Unit unit, const char* format) {
    const RETURN_CODE rc = pipes_.status(SlotOf(unit));
    if (rc >= 0) return true;
    // The text service is optional; without it the line is still logged, with an empty text.
    log_.Error(format, pipes_.codeText ? pipes_.codeText(rc) : "");
    return false;
  }

  // The write command and its Write Ready IU read, awaited and checked
  // before anything else is started.
  bool WriteReadyStage(RETURN_CODE& result) {
    log_.Info("Waiting for CIU and WRIU transfer completion...\n");
    const std::array<uint32_t, 2> pair = {SlotOf(Unit::WriteCiu), SlotOf(Unit::Wriu)};
    // A time-out fails the stage and leaves both outstanding; their
    // completions are read all the same.
    const bool inTime = pipes_.waitAll(pair, kTransferTimeoutMs) != kWaitTimeout;
    if (inTime) {
      // Taking the pair off the list keeps the final wait from waiting for them a second time.
      // Anything else already posted stays listed.
      std::erase_if(outstanding_, [&](uint32_t slot) { return slot == pair[0] || slot == pair[1]; });
    } else {
      log_.Error("Timed out waiting for all transfers to complete\n");
    }
    // Both completions are read before the test, so a failure of the command does not hide one of
    // the Write Ready read.
    const bool ciu = CompletedWell(Unit::WriteCiu, "CIU %s");
    const bool wriu = CompletedWell(Unit::Wriu, "WRIU %s");
    if (!inTime || !ciu || !wriu) {
      result = kFailed;
      return false;
    }
    // The check's code is merged into the caller's result, and the sign of the merged value
    // decides whether the remaining steps, including the overlapping unit, are started.
    result |= CheckWriteReadyIU(log_, writeCiu_, wriu_, pipes_.transferred(SlotOf(Unit::Wriu)));
    return result >= 0;
  }

  checkkit::CheckLog& log_;
  const PipeServices& pipes_;
  PipeRef command_;
  PipeRef status_;
  uint16_t tag_;
  // Posted transfers point straight into these members, so a Run must stay in place and alive
  // until its outstanding slots are finished or cancelled.
  CommandIu writeCiu_{};
  CommandIu writeCiu2_{};
  CommandIu nonDataCiu_{};
  TaskManagementIu tmiu_{};
  TaskManagementIu tmiu2_{};
  std::array<uint8_t, UAS_STATUS_BUFFER_SIZE> answer_{};
  std::array<uint8_t, kReadyIuLength> wriu_{};
  std::vector<uint32_t> outstanding_;
};

// Byte 7 of a Response IU: OVERLAPPED TAG ATTEMPTED, or COMPLETE where the
// read was posted first.
RETURN_CODE JudgeResponseCode(checkkit::CheckLog& log, uint8_t code, bool answerFirst) {
  // For example, code 0x00 passes in SuperSpeed ordering 2, where the read was posted first, but
  // fails in ordering 1; 0x0A passes in both.
  if (code == kOverlappedTag || (answerFirst && code == kOverlapComplete)) return 0;
  log.Error(answerFirst ? "Response code must be either OVERLAPPED COMMANDS ATTEMPTED or COMPLETE"
                        : "4.2 Response Code is not OVERLAPPED COMMANDS ATTEMPTED\n");
  log.AssertUsb2(1248);
  return kFailed;
}

// The answer is a Response IU with the task management unit's tag.
RETURN_CODE JudgeResponseIdAndTag(checkkit::CheckLog& log, const Run& run) {
  // The two checks are independent: an answer with both a wrong ID and a wrong tag is reported
  // twice and yields one failed result.
  RETURN_CODE result = 0;
  if (run.Answer()[0] != kResponseIuId) {
    log.Info("6.3.2: RIU is not received\n");
    log.AssertUsb2(1236);
    result = kFailed;
  }
  if (!run.AnswerTagIs(run.Tmiu())) {
    log.Info("6.3.2: Tags of RIU and TMIU do not match\n");
    log.AssertUsb2(1227);
    result = kFailed;
  }
  return result;
}

// The ID, tag and code checks all run whatever the earlier ones found, so the log holds the
// response code even when the answer is of the wrong kind.
RETURN_CODE JudgeCiuTmiu(checkkit::CheckLog& log, const Run& run, bool answerFirst) {
  const uint8_t code = run.Answer()[7];
  RETURN_CODE result = JudgeResponseIdAndTag(log, run);
  log.Info("Response Code = 0x%x %s\n", code, ResponseCodeName(code));
  return result | JudgeResponseCode(log, code, answerFirst);
}

// A second unit that was not refused has an answer of its own to read.
RETURN_CODE ReadOtherAnswer(checkkit::CheckLog& log, const PipeServices& pipes, const Run& run) {
  return ReadExtraStatusIU(log, pipes, run.StatusPipe());
}

RETURN_CODE JudgeTwoTmius(checkkit::CheckLog& log, const PipeServices& pipes, const Run& run, bool answerFirst) {
  RETURN_CODE result = JudgeCiuTmiu(log, run, answerFirst);
  // This looks at the code and not at the result: in ordering 5 a COMPLETE answer passes, yet the
  // second unit's answer is still waiting and has to be read off the stream.
  if (run.Answer()[7] != kOverlappedTag) result |= ReadOtherAnswer(log, pipes, run);
  return result;
}

RETURN_CODE JudgeTmiuThenCiu(checkkit::CheckLog& log, const PipeServices& pipes, const Run& run) {
  RETURN_CODE result = JudgeResponseIdAndTag(log, run);
  const uint8_t code = run.Answer()[7];
  // COMPLETE is not accepted here, since the read is posted last in this ordering. The failed
  // result is kept while the remaining answer is fetched, so that it is not left on the stream.
  if (code != kOverlappedTag) {
    log.Info("4.2 Response Code is not OVERLAPPED COMMANDS ATTEMPTED\n");
    log.Info("Response Code = 0x%x\n", code);
    log.AssertUsb2(1248);
    result = kFailed;
    result |= ReadOtherAnswer(log, pipes, run);
  }
  return result;
}

// Comparing with the first command is enough for either one, as both were built with the same tag.
RETURN_CODE JudgeCiuTag(checkkit::CheckLog& log, const Run& run) {
  if (run.AnswerTagIs(run.Ciu())) return 0;
  log.Info("6.3.2: Tags of RIU and CIU do not match\n");
  log.AssertUsb2(1227);
  return kFailed;
}

RETURN_CODE JudgeTwoCius(checkkit::CheckLog& log, const Run& run, bool answerFirst) {
  const auto& a = run.Answer();
  RETURN_CODE result = 0;
  // Either kind of IU may carry the refusal: a Sense IU by its status in byte 6, a Response IU by
  // its code in byte 7. With any other ID both blocks below are skipped and only this failure is
  // reported.
  if (a[0] != kSenseIuId && a[0] != kResponseIuId) {
    log.Info("6.3.2: RIU or SIU is not received\n");
    log.AssertUsb2(1236);
    result = kFailed;
  }
  if (a[0] == kSenseIuId) {
    result |= JudgeCiuTag(log, run);
    LogSenseStatus(log, a[6], "");
    if (a[6] == kStatusCheckCondition) {
      result |= CheckOverlapSenseData(log, a, run.AnswerLength());
    } else if (!(answerFirst && a[6] == kStatusGood)) {
      log.Error("4.2 SIU code is not STATUS CHECK CONDITION\n");
      log.AssertUsb2(1248);
      result = kFailed;
    }
  }
  if (a[0] == kResponseIuId) {
    result |= JudgeCiuTag(log, run);
    log.Info("Response Code = 0x%x %s\n", a[7], ResponseCodeName(a[7]));
    result |= JudgeResponseCode(log, a[7], answerFirst);
  }
  return result;
}

// The high-speed checks; `answered` says whether the device refused the
// second unit (else one more status IU waits to be read).
RETURN_CODE JudgeHighSpeed(checkkit::CheckLog& log, const Run& run, uint32_t ordering, bool& answered) {
  const auto& a = run.Answer();
  // The numbers refer to positions in HighSpeedOrderings: 7 to 10 send two write commands and may
  // be refused by a Sense IU, while 5, 6 and 11 have no write stage and may also see COMPLETE.
  const bool twoCommands = ordering >= 7 && ordering <= 10;
  const bool mayComplete = ordering == 5 || ordering == 6 || ordering == 11;
  RETURN_CODE result = 0;
  if (a[0] != kResponseIuId && !(twoCommands && a[0] == kSenseIuId)) {
    log.Error(twoCommands ? "Did not receive RIU or SIU\n" : "6.3.2: Received response is not RIU\n");
    result = kFailed;
  }
  // Orderings 7 to 11 compare with the write command. In 11 a different command was sent, but it
  // was built with the same tag, so its bytes 2 and 3 are equal.
  const bool againstTmiu = ordering <= 6;
  if (!run.AnswerTagIs(againstTmiu ? std::span<const uint8_t>(run.Tmiu()) : std::span<const uint8_t>(run.Ciu()))) {
    log.Error(againstTmiu ? "6.3.2: Tags of RIU and TMIU do not match\n" : "6.3.2: Tags of RIU and CIU do not match\n");
    log.AssertUsb2(1228);
    result = kFailed;
  }
  // This is set whatever the verdict, because the caller uses it to decide on the extra read. A
  // Sense IU with CHECK CONDITION counts as a refusal even if its sense data fails below.
  answered = a[7] == kOverlappedTag || a[6] == kStatusCheckCondition;
  if (a[0] == kResponseIuId && a[7] != kOverlappedTag && !(mayComplete && a[7] == kOverlapComplete)) {
    log.Error("4.2 Response Code is not set to OVERLAPPED COMMANDS ATTEMPTED\n");
    log.Error("Response Code = 0x%x\n", a[7]);
    log.AssertUsb2(1248);
    result = kFailed;
  }
  // A Sense IU in orderings 5, 6 or 11 has already failed the ID check above; this adds the detail
  // when its status is neither of the two expected values.
  if (a[0] == kSenseIuId && mayComplete && a[6] != kStatusGood && a[6] != kStatusCheckCondition) {
    log.Error("4.2 Sense Code is not set to CHECK CONDITION or GOOD\n");
    log.Error("Sense Code = 0x%x\n", a[6]);
    result = kFailed;
  }
  // The sense data is examined even when the status is wrong, so both problems show up in one run.
  if (a[0] == kSenseIuId && !mayComplete) {
    if (a[6] != kStatusCheckCondition) {
      log.Error("4.2 SIU code is not STATUS CHECK CONDITION\n");
      log.AssertUsb2(1248);
      result = kFailed;
    }
    result |= CheckOverlapSenseData(log, a, run.AnswerLength());
  }
  return result;
}

// The returned text is a format, so its placeholders must match the arguments at the call: two
// numbers for TwoCius and one for the other judges.
const char* TagLine(Judge judge) {
  switch (judge) {
    case Judge::TmiuThenCiu: return "\ntag = %d  \n";
    case Judge::TwoCius: return "\nCIU 1 tag = %d  CIU 2 tag = %d\n";
    default: return "\ntag = %d\n";
  }
}

}  // namespace

RETURN_CODE CheckOverlapSenseData(checkkit::CheckLog& log, std::span<const uint8_t> senseIu, uint32_t transferred) {
  // The reads below go up to byte 28. Demanding a full status buffer first keeps them in range;
  // the span's size is the buffer's, while the bytes really received are passed as transferred.
  if (senseIu.size() < UAS_STATUS_BUFFER_SIZE) return kFailed;
  // The length field is big-endian: bytes 0x00 and 0x12 give 18. A transfer of 34 bytes gives 34 -
  // 16 = 18 as well, and both must equal 18 to pass. The subtraction is signed, so a transfer
  // shorter than the header gives a negative count and fails instead of wrapping.
  const int field = senseIu[14] << 8 | senseIu[15];
  const int read = static_cast<int>(transferred) - static_cast<int>(kOverlapSenseHeader);
  log.Info("Checking SIU.  Sense Data length = %d, read %d bytes of data, %d required\n", field, read,
           kOverlapSenseLength);
  if (read != field || read != kOverlapSenseLength) {
    log.Error("Sense Data length incorrect\n");
    return kFailed;
  }
  RETURN_CODE result = 0;
  // Byte 18 is byte 2 of the sense data, after the 16-byte header; the sense key is in its low
  // four bits. Likewise, byte 28 below is byte 12 of the sense data, the additional sense code.
  const uint8_t key = senseIu[18] & 0x0F;
  log.Info("Sense Key = %d \n", key);
  if (key == kOverlapAbortedCommand) {
    log.Info("4.2: Sense key is set to ABORTED COMMAND\n");
  } else {
    log.AssertUsb2(1251);
    result = kFailed;
  }
  if (senseIu[28] == kOverlappedCommands) {
    log.Info("4.2: Additional sense code is OVERLAPPED COMMANDS ATTEMPTED\n");
  } else {
    log.Line(TEST_STATUS_FAIL, "Additional Sense Code is not OVERLAPPED COMMANDS ATTEMPTED\n");
    result = kFailed;
  }
  return result;
}

RETURN_CODE RunOverlapOrderingSS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                 PipeRef statusStream, uint32_t ordering, uint16_t tag) {
  // Orderings count from 1, and at() throws for a number outside the table.
  const Ordering& o = SuperSpeedOrderings().at(ordering - 1);
  Run run(log, pipes, commandPipe, statusStream, tag);
  if (Failed(run.Build())) return kFailed;
  // The two-command line has two placeholders and shows the low byte of the tag, so tag 0x0102
  // appears as 2 twice; the other lines take the whole tag.
  if (o.judge == Judge::TwoCius)
    log.Info(TagLine(o.judge), tag & 0xFF, tag & 0xFF);
  else
    log.Info(TagLine(o.judge), tag);
  run.ResetEvents();
  if (commandPipe == nullptr || statusStream == nullptr) {
    log.Error(o.judge == Judge::TwoCius ? "Command endpoint or status streams did not initialize correctly\n"
                                        : "Command endpoint or status stream did not initialize correctly\n");
    return kFailed;
  }
  if (const RETURN_CODE refreshed = Refreshed(pipes); Failed(refreshed)) return refreshed;
  log.Info("%s", o.title);
  RETURN_CODE result = 0;
  // The answer is judged only when all steps started and all listed completions were good;
  // otherwise its bytes may be stale or partial. A failed start also skips the final wait.
  if (run.StartAll(o, result) && run.AwaitAll(o, result)) {
    switch (o.judge) {
      case Judge::CiuTmiu:
        log.Info("RIU bytes transferred = %d\n", static_cast<int>(run.AnswerLength()));
        result |= JudgeCiuTmiu(log, run, o.answerFirst);
        break;
      case Judge::TwoTmius: result |= JudgeTwoTmius(log, pipes, run, o.answerFirst); break;
      case Judge::TwoCius: result |= JudgeTwoCius(log, run, o.answerFirst); break;
      default: result |= JudgeTmiuThenCiu(log, pipes, run); break;
    }
  }
  // This must come before the return on every path that posted something, as the buffers end with
  // run. The earlier returns happen before the first post.
  run.CancelOutstanding();
  return result;
}

RETURN_CODE RunOverlapOrderingHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                 PipeRef statusPipe, uint32_t ordering) {
  const Ordering& o = HighSpeedOrderings().at(ordering - 1);
  // The ordering's number doubles as the tag, so neighbouring orderings use different tags and a
  // late answer can be told apart.
  const auto tag = static_cast<uint16_t>(ordering);
  RETURN_CODE result = CommandPipesReady(log, pipes, kHighSpeed, commandPipe, statusPipe);
  if (Failed(result)) return result;
  Run run(log, pipes, commandPipe, statusPipe, tag);
  if (Failed(run.Build())) return kFailed;
  run.ResetEvents();
  log.Info(o.title, tag);
  // A transfer stage that failed, or an ordering the device did not refuse,
  // leaves a status IU behind: it is read before the next ordering.
  bool answered = false;
  // When a stage fails the judge is not called and answered stays false, which leads to the extra
  // status read below.
  if (run.StartAll(o, result) && run.AwaitAll(o, result)) result |= JudgeHighSpeed(log, run, ordering, answered);
  if (!answered) result |= ReadExtraStatusIU(log, pipes, statusPipe);
  run.CancelOutstanding();
  return result;
}

RETURN_CODE RunOverlapOrderingsSS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                  const std::function<PipeRef(uint16_t)>& statusStreamOf, uint16_t maxTag) {
  CTagCounter tags(1, maxTag);
  RETURN_CODE all = 0;
  // Each ordering asks the counter for a tag and uses the status stream of that same tag, where
  // its answer is expected. The loop ends after the first ordering that makes the combined code
  // negative.
  for (uint32_t ordering = 1; ordering <= kOverlapOrderingsSS && all >= 0; ++ordering) {
    const uint16_t tag = tags.NextTag();
    all |= RunOverlapOrderingSS(log, pipes, commandPipe, statusStreamOf(tag), ordering, tag);
  }
  return all;
}

void RunOverlapOrderingsHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                           PipeRef statusPipe, TEST_STATUS& status) {
  for (uint32_t ordering = 1; ordering <= kOverlapOrderingsHS; ++ordering) {
    const RETURN_CODE rc = RunOverlapOrderingHS(log, pipes, commandPipe, statusPipe, ordering);
    // The code is added to the status before the test, so the ordering that stops the loop is
    // counted too.
    AccumulateStatus(status, rc);
    if (rc < 0) break;
  }
}

}  // namespace uas
