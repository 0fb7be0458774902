// The error-code exchanges over the pipe seam.
#include "scsitests/error_codes.h"

#include <array>
#include <vector>

#include "scsitests/frame.h"
#include "scsitests/ius.h"
#include "scsitests/task_management.h"

namespace uas {

namespace {

// An exchange puts this code into the command unit it builds. The invalid-ID and power-loss
// exchanges share it; the unsupported-opcode exchange uses the next one.
constexpr uint8_t kErrorTur = 0x00;
constexpr uint8_t kErrorInvalidOpcode = 0xFF;
// This and the next constant have the same value but belong to different fields: this one goes
// into the outgoing task management unit, the next is compared with byte 7 of the response.
constexpr uint8_t kErrorAbortTaskSet = 0x02;
constexpr uint8_t kInvalidInformationUnit = 0x02;
constexpr uint8_t kIncorrectLun = 0x09;
constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kUnitAttention = 0x06;
// Sense data begins at this offset in the status buffer, so sense byte n sits at index 16 + n: the
// key (byte 2) at 18, the additional code and its qualifier (bytes 12 and 13) at 28 and 29.
constexpr uint32_t kErrorSenseHeader = 16;
constexpr int kErrorFixedSense = 18;
constexpr uint32_t kLongPauseMs = 100;
constexpr uint32_t kShortPauseMs = 1;
// Eight bytes is the least that still covers index 7, where the response code is read. A smaller
// read would put that check out of bounds.
constexpr uint32_t kResponseRead = 8;
constexpr uint32_t kSuperSpeed = 3;  // _USB_DEVICE_SPEED
constexpr uint32_t kLunResponseRead = 16;

using StatusIu = std::array<uint8_t, UAS_STATUS_BUFFER_SIZE>;

// One unit out and one status unit in, in either order, awaited.
struct Exchange {
  PipeRef commandPipe;
  // Both buffers are borrowed. The caller's arrays must outlive the transfers, so they may go out
  // of scope only after completion or cancellation.
  uint8_t* unit;
  uint32_t unitLength;
  PipeRef statusPipe;
  uint8_t* status;
  uint32_t statusLength;
};

// The lines of a test's exchange.
struct Lines {
  const char* send;
  const char* receive;
  // The next two lines are logged as they are when a post is refused. The completion lines further
  // down are format strings instead, and each must hold exactly one %s for the code's text.
  const char* sendFailed;
  const char* receiveFailed;
  const char* wait;
  const char* sentFailed;  // completion lines, with the code's text
  const char* readFailed;
};

// The starts in the order's sequence: false after a start that failed
// (logged). `started` lists what is outstanding.
bool StartBoth(checkkit::CheckLog& log, const PipeServices& pipes, const Exchange& x, const Lines& lines,
               bool unitFirst, uint32_t pauseMs, std::vector<uint32_t>& started) {
  // Takes true for the command side and false for the status side, so one body serves both orders.
  // The slot given to post is the key by which the status, reset and cancel steps later find the
  // transfer.
  const auto start = [&](bool unit) {
    log.Info("%s", unit ? lines.send : lines.receive);
    const RETURN_CODE rc = unit ? pipes.post(x.commandPipe, x.unit, x.unitLength, kCommandSlot)
                                : pipes.post(x.statusPipe, x.status, x.statusLength, kStatusSlot);
    if (Failed(rc)) {
      log.Error("%s", unit ? lines.sendFailed : lines.receiveFailed);
      return false;
    }
    // Recorded only after the post succeeded, so the list never names a transfer that was not
    // started.
    started.push_back(unit ? kCommandSlot : kStatusSlot);
    return true;
  };
  // With unitFirst false the status read is posted before the command. If the second start fails,
  // the first is still in `started`, and the caller has to cancel it.
  if (!start(unitFirst)) return false;
  pipes.sleep(pauseMs);
  return start(!unitFirst);
}

// The wait for both and their completions: false on a time-out or a failed
// completion (logged); after a time-out `started` stays outstanding.
bool AwaitBoth(checkkit::CheckLog& log, const PipeServices& pipes, const Lines& lines, std::vector<uint32_t>& started) {
  log.Info("%s", lines.wait);
  if (pipes.waitAll(started, kTransferTimeoutMs) == kWaitTimeout) {
    log.Error("Timed out waiting for all transfers to complete\n");
    return false;
  }
  // Emptied before the completions are judged, so after a false return a non-empty list means a
  // time-out and an empty one a failed completion. InvalidIUIdOrder relies on this difference.
  started.clear();
  bool good = true;
  // Negative codes are failures. Both slots are looked at even when the first has failed, so one
  // run logs both. The text lookup may be unset, in which case an empty text is printed.
  if (const RETURN_CODE sent = pipes.status(kCommandSlot); sent < 0) {
    log.Error(lines.sentFailed, pipes.codeText ? pipes.codeText(sent) : "");
    good = false;
  }
  if (const RETURN_CODE read = pipes.status(kStatusSlot); read < 0) {
    log.Error(lines.readFailed, pipes.codeText ? pipes.codeText(read) : "");
    good = false;
  }
  return good;
}

// Bytes 2 and 3 hold the tag in either unit. Comparing them as raw bytes avoids any dependence on
// byte order.
bool SameTag(const uint8_t* sent, const uint8_t* answer) { return sent[2] == answer[2] && sent[3] == answer[3]; }

void ResetBoth(const PipeServices& pipes) {
  pipes.reset(kCommandSlot);
  pipes.reset(kStatusSlot);
}

const Lines kInvalidIuLines{"Sending CIU\n", "Receiving RIU\n", "CIU transfer failed\n", "RIU transfer failed\n",
                            "Waiting for CIU and RIU completion...\n", "CIU %s", "RIU %s"};
const Lines kIllegalLunLines{"Sending TMIU\n", "Receiving RIU\n", "TMIU transfer failed\n", "RIU transfer failed\n",
                             "Waiting for transfer completions\n", "TMIU %s", "RIU %s"};
const Lines kInvalidOpcodeLines{"Sending CIU\n", "Receiving SIU\n", "CIU transfer failed\n", "SIU transfer failed\n",
                                "Waiting for CIU and SIU completion...\n", "CIU %s", "SIU %s"};

// One order of the invalid IU ID.
RETURN_CODE InvalidIUIdOrder(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe, PipeRef riuPipe,
                             bool superSpeed, uint32_t order) {
  RETURN_CODE result = CommandPipesReady(log, pipes, superSpeed ? kSuperSpeed : kHighSpeed, commandPipe, riuPipe);
  if (result < 0) return result;
  ResetBoth(pipes);
  CommandIu ciu{};
  std::array<uint8_t, kResponseRead> riu{};
  (void)BuildCommandIU(ciu, kErrorTur, static_cast<uint16_t>(order));
  // Overwrites the ID after the build, so the rest of the unit, tag included, stays as the builder
  // left it and only the ID is wrong.
  ciu[0] = 0xFF;
  log.Info("\nSetting CIU IUID to 0x%x for this test", ciu[0]);
  log.Info("%s", order == 1 ? "1) CIU -> RIU\n" : "2) RIU -> CIU\n");
  const Exchange x{commandPipe, ciu.data(), kCommandIuLength, riuPipe, riu.data(), kResponseRead};
  std::vector<uint32_t> started;
  // A failed start skips the wait altogether; whatever did start is left in `started` for the
  // cancel at the end.
  if (!StartBoth(log, pipes, x, kInvalidIuLines, order == 1, kLongPauseMs, started)) {
    result = kFailed;
  } else if (!AwaitBoth(log, pipes, kInvalidIuLines, started)) {
    // A SuperSpeed device that never answers gave no ERDY with the tag.
    if (superSpeed && !started.empty()) log.AssertUsb2(1236);
    result = kFailed;
  } else {
    // The three checks are independent, so an answer with several faults has each of them reported
    // in the same run.
    if (riu[0] != kResponseIuId) {
      log.Info("6.3.2: IUID is not RESPONSE_IU_ID\n");
      log.AssertUsb2(superSpeed ? 1208 : 1207);
      result = kFailed;
    }
    if (!SameTag(ciu.data(), riu.data())) {
      log.Info("6.3.2: Tags of RIU and CIU do not match\n");
      log.AssertUsb2(superSpeed ? 1227 : 1228);
      result = kFailed;
    }
    if (riu[7] == kInvalidInformationUnit) {
      log.Info("Response Code is set to INVALID INFORMATION UNIT\n");
    } else {
      log.Error("Response Code is no set to INVALID INFORMATION UNIT\n");
      log.AssertUsb2(1245);
      result = kFailed;
    }
  }
  // Does its work after a time-out or a half-finished start, when `started` still has entries. It
  // must come before the return, because the posted buffers are locals of this function.
  CancelOutstanding(pipes, started);
  return result;
}

// The sense data of an unsupported operation code: 18 bytes, ILLEGAL
// REQUEST, INVALID COMMAND OPERATION CODE.
RETURN_CODE JudgeInvalidOpcodeSense(checkkit::CheckLog& log, const StatusIu& siu, uint32_t transferred) {
  const int field = siu[14] << 8 | siu[15];
  // Signed arithmetic keeps a short transfer from wrapping: 10 bytes received gives -6, which
  // fails the length check. A full answer of 34 bytes gives 18.
  const int read = static_cast<int>(transferred) - static_cast<int>(kErrorSenseHeader);
  log.Info("Checking SIU.  Sense Data length = %d, read %d bytes of data, %d required\n", field, read,
           kErrorFixedSense);
  // Both the length field and the bytes received must be 18. For example, field bytes 0x00 and
  // 0x12 give 18. Returning here keeps the key and code checks from judging bytes that never
  // arrived.
  if (read != field || read != kErrorFixedSense) {
    log.Error("Sense Data length incorrect\n");
    return kFailed;
  }
  RETURN_CODE result = 0;
  // The key is only the low four bits; the upper bits carry other flags. A byte of 0x25 still
  // yields key 5.
  const uint8_t key = siu[18] & 0x0F;
  log.Info("Sense Key = %d \n", key);
  if (key == kIllegalRequest) {
    log.Info("4.2: Sense key is set to ILLEGAL REQUEST\n");
  } else {
    log.AssertUsb2(1251);
    result = kFailed;
  }
  if (siu[28] == 0x20 && siu[29] == 0x00) {
    log.Info("4.2: Additional sense code is INVALID COMMAND OPERATION CODE\n");
  } else {
    log.AssertUsb2(1251);
    result = kFailed;
  }
  return result;
}

}  // namespace

// Runs order 1 (command first), then order 2 (response read first), and stops after a negative
// result. The response pipe is looked up anew for each order, with the order number that also
// serves as the tag.
RETURN_CODE InvalidIUIdExchange(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                const std::function<PipeRef(uint16_t)>& riuPipeOf, bool superSpeed) {
  RETURN_CODE result = 0;
  for (uint32_t order = 1; order <= 2 && result >= 0; ++order)
    result |= InvalidIUIdOrder(log, pipes, commandPipe, riuPipeOf(static_cast<uint16_t>(order)), superSpeed, order);
  return result;
}

RETURN_CODE IllegalLunExchange(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                               PipeRef riuPipe, bool superSpeed, uint32_t order) {
  RETURN_CODE result = CommandPipesReady(log, pipes, superSpeed ? kSuperSpeed : kHighSpeed, commandPipe, riuPipe);
  if (result < 0) return result;
  ResetBoth(pipes);
  log.Info("tag = %d\n", order);
  log.Info("\nCreating Abort Task Set TMIU with illegal LUN\n");
  TaskManagementIu tmiu{};
  std::array<uint8_t, kLunResponseRead> riu{};
  // Nothing has been posted yet, so this return needs no cancel.
  if (Failed(BuildTaskManagementIU(tmiu, kErrorAbortTaskSet, static_cast<uint16_t>(order), 0))) {
    log.Error("Failed to create TMIU\n");
    return kFailed;
  }
  // Fills the unit from byte 8 to its end, which makes the LUN illegal, while the ID and tag in
  // the earlier bytes stay valid for the tag comparison.
  std::fill(tmiu.begin() + 8, tmiu.end(), 0xFF);
  log.Info("%s", order == 1 ? "1) TMIU -> RIU\n" : "2) RIU -> TMIU\n");
  const Exchange x{commandPipe, tmiu.data(), kTaskManagementIuLength, riuPipe, riu.data(), kLunResponseRead};
  std::vector<uint32_t> started;
  if (!StartBoth(log, pipes, x, kIllegalLunLines, order == 1, kLongPauseMs, started) ||
      !AwaitBoth(log, pipes, kIllegalLunLines, started)) {
    result = kFailed;
  } else {
    if (riu[0] == kResponseIuId) {
      log.Info("6.2.7: RIU is received\n");
    } else {
      LogIUId(log, riu[0]);
      log.Error("Device did not respond with RIU\n");
      log.AssertUsb2(superSpeed ? 1214 : 1213);
      result = kFailed;
    }
    if (SameTag(tmiu.data(), riu.data())) {
      log.Info("6.3.2: Tags of RIU and TMIU match.");
    } else {
      log.AssertUsb2(superSpeed ? 1227 : 1228);
      // Replaces a kFailed set by the ID check, so the last mismatch found decides the returned
      // code.
      result = kBadResponse;
    }
    if (riu[7] == kIncorrectLun) {
      log.Info("6.2.7: Response code is INCORRECT LOGICAL UNIT NUMBER.");
    } else {
      log.AssertUsb2(1247);
      result = kBadResponse;
    }
  }
  CancelOutstanding(pipes, started);
  return result;
}

RETURN_CODE InvalidOperationCodeExchange(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                         PipeRef siuPipe, bool superSpeed, uint32_t order) {
  StatusIu siu{};
  ResetBoth(pipes);
  RETURN_CODE result = CommandPipesReady(log, pipes, superSpeed ? kSuperSpeed : kHighSpeed, commandPipe, siuPipe);
  if (result < 0) return result;
  log.Info("Creating an unsupported CIU  tag = %d\n", order);
  CommandIu ciu{};
  (void)BuildCommandIU(ciu, kErrorInvalidOpcode, static_cast<uint16_t>(order));
  const Exchange x{commandPipe, ciu.data(), kCommandIuLength, siuPipe, siu.data(), UAS_STATUS_BUFFER_SIZE};
  std::vector<uint32_t> started;
  // The pause depends on the order: 100 ms when the command goes first, 1 ms when the status read
  // is already waiting.
  if (!StartBoth(log, pipes, x, kInvalidOpcodeLines, order == 1, order == 1 ? kLongPauseMs : kShortPauseMs,
                 started) ||
      !AwaitBoth(log, pipes, kInvalidOpcodeLines, started)) {
    result |= kFailed;
  } else {
    if (siu[0] != kSenseIuId) {
      log.Info("6.3.2: IUID is not SENSE_IU_ID\n");
      log.AssertUsb2(1236);
      result = kFailed;
    }
    if (!SameTag(ciu.data(), siu.data())) {
      log.Info("6.3.2: Tags of SIU and CIU do not match\n");
      log.AssertUsb2(superSpeed ? 1227 : 1228);
      result |= kFailed;
    }
    if (siu[6] != kStatusCheckCondition) {
      log.Info("4.7.7: Status is not CHECK CONDITION\n");
      log.AssertUsb2(1251);
      result = kFailed;
    }
    // Runs even after an earlier mismatch. OR-ing cannot clear the sign bit, so a negative result
    // stays negative when the sense data is good.
    result |= JudgeInvalidOpcodeSense(log, siu, pipes.transferred(kStatusSlot));
  }
  CancelOutstanding(pipes, started);
  return result;
}

RETURN_CODE PowerLossExchange(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                              PipeRef siuPipe, uint32_t speed, uint32_t index,
                              const std::function<RETURN_CODE()>& promptPowerLoss) {
  StatusIu siu{};
  ResetBoth(pipes);
  RETURN_CODE result = CommandPipesReady(log, pipes, speed, commandPipe, siuPipe);
  if (result < 0) return result;
  // The index counts from zero, unlike the order number of the other exchanges: index 0 gives tag
  // 1 and sends the command first, while any other index posts the status read first.
  const auto tag = static_cast<uint16_t>(index + 1);
  log.Info("Creating CIU\n");
  CommandIu ciu{};
  (void)BuildCommandIU(ciu, kErrorTur, tag);
  ResetBoth(pipes);
  std::vector<uint32_t> started;
  const auto send = [&] {
    log.Info("Sending CIU\n");
    if (Failed(pipes.post(commandPipe, ciu.data(), kCommandIuLength, kCommandSlot))) {
      log.Error("CIU transfer failed\n");
      return false;
    }
    started.push_back(kCommandSlot);
    return true;
  };
  const auto receive = [&] {
    log.Info("Receiving SIU\n");
    if (Failed(pipes.post(siuPipe, siu.data(), UAS_STATUS_BUFFER_SIZE, kStatusSlot))) {
      log.Error("SIU transfer failed\n");
      return false;
    }
    started.push_back(kStatusSlot);
    return true;
  };
  const auto powerLoss = [&] {
    if (!Failed(promptPowerLoss())) return true;
    log.Error("Failed to initiate low power state\n");
    return false;
  };
  // The power loss comes between the two starts; a step that fails ends the starts.
  const bool first = index == 0 ? send() : receive();
  // Short-circuiting fixes the sequence: for index 0 it is send, prompt, receive. If the prompt
  // fails, the second transfer is never posted.
  const bool all = first && powerLoss() && (index == 0 ? receive() : send());
  if (!all) result = kFailed;
  log.Info("Waiting for transfer completions\n");
  // A transfer that did start is still awaited after a later step failed. With nothing started the
  // wait is skipped and the loop below has nothing to visit.
  if (!started.empty() && pipes.waitAll(started, kTransferTimeoutMs) == kWaitTimeout) {
    log.Error("Timed out waiting for all transfers to complete\n");
    result = kFailed;
  } else {
    // Walks the started slots rather than both, since a slot that was never posted has no
    // completion to judge.
    for (const uint32_t slot : started) {
      const RETURN_CODE rc = pipes.status(slot);
      if (rc >= 0) continue;
      log.Error(slot == kCommandSlot ? "CIU%d %s" : "SIU%d %s", tag, pipes.codeText ? pipes.codeText(rc) : "");
      result = kFailed;
    }
    started.clear();
  }
  // The status unit is judged only when every step and transfer succeeded; otherwise its buffer
  // may not hold an answer.
  if (result >= 0) {
    // The CHECK CONDITION is the point: the Sense IU's status is judged below.
    result |= CheckSenseIU(log, ciu, siu, speed, CommandKind::NonData, false);
    if (siu[6] != kStatusCheckCondition) {
      log.Info("Status is not CHECK CONDITION\n");
      log.AssertUsb2(1250);
      result = kFailed;
    }
    if ((siu[18] & 0x0F) != kUnitAttention) {
      log.Info("Sense Key is not UNIT ATTENTION\n");
      log.AssertUsb2(1250);
      result = kFailed;
    }
    if (siu[28] != 0x0B || siu[29] != 0x08) {
      log.Info("Sense Code is 0bh and Sense Code Qualifier is 08h ( = WARNING POWER LOSS EXPECTED )\n");
      log.AssertUsb2(1250);
      result = kFailed;
    }
  }
  // The list is non-empty here only after a time-out. Those transfers still point at the local
  // buffers, so they are cancelled before the function returns.
  CancelOutstanding(pipes, started);
  return result;
}

// A failure of the prompt itself is passed on unchanged; a prompt that worked but was declined
// becomes kFailed.
RETURN_CODE JudgePowerLossPrompt(RETURN_CODE asked, bool proceed) {
  if (Failed(asked)) return asked;
  return proceed ? asked : kFailed;
}

// The caller's predicate decides from the first result whether order 2 runs at all. If it lets a
// failure through, the OR keeps it: -1 followed by 0 still returns -1.
RETURN_CODE SecondOrderWhile(const std::function<RETURN_CODE(uint32_t)>& exchange,
                             const std::function<bool(RETURN_CODE)>& goOn) {
  const RETURN_CODE first = exchange(1);
  if (!goOn(first)) return first;
  return first | exchange(2);
}

}  // namespace uas
