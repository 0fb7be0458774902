// The task management exchanges over the pipe seam.
#include "scsitests/task_management.h"

#include <array>
#include <vector>

#include "scsitests/frame.h"
#include "scsitests/ius.h"

namespace uas {

namespace {

// Passed as the speed to CommandPipesReady and CheckResponseIU when the caller's superSpeed flag
// is true; kHighSpeed takes its place otherwise.
constexpr uint32_t kSuperSpeed = 3;
constexpr uint32_t kRiuLength = 8;
constexpr uint8_t kAbortTaskSet = 0x02;
constexpr uint8_t kUndefinedFunction = 0xFF;
// Written over bytes 1 and 5 of the TMIU after it is built, so the device sees ones where the
// built IU need not have them. UnsupportedFunctionExchange leaves those bytes as built.
constexpr uint8_t kFilledReserved = 0xFF;
// This and the next three are values of byte 7 of the RIU. The same 0x04 is a failure for the
// functions in the table but the one passing answer to the undefined function code.
constexpr uint8_t kNotSupported = 0x04;
constexpr uint8_t kComplete = 0x00;
constexpr uint8_t kFailedCode = 0x05;
constexpr uint8_t kSucceeded = 0x08;

// Callers address this table by position, and EachFunctionBothOrders walks it from 0 up, so the
// row order is the test order. It does not follow the codes: 0x40 is tested before 0x04.
const std::array<TaskManagementFunction, kTaskManagementFunctionCount> kFunctions = {{
    {0x01, "\nTesting Abort Task\n"},
    {0x02, "\nTesting Abort Task Set\n"},
    {0x40, "\nTesting Clear ACA\n"},
    {0x04, "\nTesting Clear Task Set\n"},
    {0x10, "\nTesting I_T Nexus Reset\n"},
    {0x08, "\nTesting Logical Unit Reset\n"},
    {0x80, "\nTesting Query Task\n"},
    {0x81, "\nTesting Query Task Set\n"},
    {0x82, "\nTesting Query Asynchronous Event\n"},
}};

// How one test shapes the common exchange: its lines, pauses and codes.
struct Shape {
  // Slept between the two starts when order is 1 (TMIU first); the next field serves every other
  // order value.
  uint32_t firstOrderPauseMs;
  uint32_t secondOrderPauseMs;
  const char* sendLine;     // before the TMIU starts, or null
  const char* receiveLine;  // before the RIU read starts, or null
  const char* tmiuFailLine;  // may take the start code (%08X)
  const char* riuFailLine;
  // When true, the code from the failed post becomes the exchange's result, so the caller sees the
  // exact cause.
  bool startCodeIsResult;  // else a start failure is 80000000h
  const char* waitLine;
  // Result after a time-out, unless a failed completion then replaces it with kFailed. RunExchange
  // returns false after a time-out whatever this value is, so its sign does not decide whether the
  // RIU is judged.
  RETURN_CODE timeoutResult;
};

// Null start lines keep this variant silent before each transfer. With the RIU read started first,
// the TMIU follows after 100 ms instead of 1 ms.
const Shape kAbortTaskSetSS{1, 100, nullptr, nullptr, "TMIU transfer failed\n", "RIU transfer failed\n", true,
                            "Waiting for transfer completions\n", kFailed};
const Shape kAbortTaskSetHS{1, 1, "Sending TMIU\n", "Receiving RIU\n", "TMIU transfer failed\n",
                            "RIU transfer failed\n", false, "Waiting for TMIU and RIU completion...\n", kFailed};
// These failure lines hold a %08X that takes the start code StartOne passes; the lines of the
// other shapes have no place for it.
const Shape kFunctionShape{1, 1, "Sending TMIU\n", "Receiving RIU\n", "TMIU transfer failed. (Status = 0x%08X)",
                           "RIU transfer failed. (Status = 0x%08X)", true,
                           "Waiting for TMIU and RIU completion...\n", kWaitTimeout};
const Shape kUnsupportedShape{1, 100, "Sending TMIU\n", "Receiving RIU\n", "TMIU transfer failed\n",
                              "RIU transfer failed\n", false, "Waiting for transfer completions\n", kFailed};

// Pipes and buffers of one exchange.
struct Units {
  PipeRef commandPipe;
  PipeRef riuPipe;
  // The IU and the RIU buffer are locals of the calling exchange, held by reference. No transfer
  // may outlive that call, which is why RunExchange cancels and waits before it gives up.
  TaskManagementIu& tmiu;
  std::array<uint8_t, kRiuLength>& riu;
};

// Starts one transfer; on failure logs its line and sets the result.
bool StartOne(checkkit::CheckLog& log, const PipeServices& pipes, const Shape& shape, bool tmiu, const Units& u,
              std::vector<uint32_t>& started, RETURN_CODE& result) {
  // The tmiu flag picks line, pipe, buffer and slot together, so one function serves both
  // directions and RunExchange gets the second start by negating the flag.
  const char* line = tmiu ? shape.sendLine : shape.receiveLine;
  if (line != nullptr) log.Info("%s", line);
  const RETURN_CODE rc = tmiu ? pipes.post(u.commandPipe, u.tmiu.data(), kTaskManagementIuLength, kCommandSlot)
                              : pipes.post(u.riuPipe, u.riu.data(), kRiuLength, kStatusSlot);
  if (Failed(rc)) {
    log.Error(tmiu ? shape.tmiuFailLine : shape.riuFailLine, static_cast<uint32_t>(rc));
    result = shape.startCodeIsResult ? rc : kFailed;
    return false;
  }
  // Only a transfer that did start is listed, so later waits do not cover a slot with nothing
  // posted on it.
  started.push_back(tmiu ? kCommandSlot : kStatusSlot);
  return true;
}

// Steps 4 to 7 of the common shape: the two starts in the order's sequence,
// the wait, the completions. True when the RIU is there to be judged.
bool RunExchange(checkkit::CheckLog& log, const PipeServices& pipes, const Shape& shape, const Units& u,
                 uint32_t order, RETURN_CODE& result) {
  std::vector<uint32_t> started;
  // Order 1 sends the TMIU first; any other value starts the RIU read first, so that it is already
  // waiting when the TMIU goes out.
  const bool tmiuFirst = order == 1;
  bool bothStarted = StartOne(log, pipes, shape, tmiuFirst, u, started, result);
  if (bothStarted) {
    // The pause lies between the two starts and is skipped when the first one failed.
    pipes.sleep(tmiuFirst ? shape.firstOrderPauseMs : shape.secondOrderPauseMs);
    bothStarted = StartOne(log, pipes, shape, !tmiuFirst, u, started, result);
  }
  if (!bothStarted) {
    // If the first start failed the list is empty and there is nothing to cancel. If the second
    // failed, the first transfer still uses the caller's buffer, so it is cancelled and awaited
    // without a time limit before returning.
    if (!started.empty()) {
      pipes.cancelAll();
      (void)pipes.waitAll(started, kForever);
    }
    return false;
  }
  log.Info("%s", shape.waitLine);
  // A time-out fails the exchange and leaves both transfers outstanding:
  // their completions are read, then they are cancelled and awaited.
  const bool inTime = pipes.waitAll(started, kTransferTimeoutMs) != kWaitTimeout;
  if (!inTime) {
    log.Error("Timed out waiting for all transfers to complete\n");
    result = shape.timeoutResult;
  }
  // Both codes are read before any cancel, so after a time-out they are not the outcome of the
  // cancel below. Each failure is logged on its own line, so one exchange can report both
  // directions.
  const RETURN_CODE sent = pipes.status(kCommandSlot);
  const RETURN_CODE read = pipes.status(kStatusSlot);
  const char* text = "";
  if (Failed(sent)) {
    text = pipes.codeText ? pipes.codeText(sent) : "";
    log.Error("TMIU %s", text);
    // This also replaces a time-out result set above, so kFunctionShape gives kFailed rather than
    // kWaitTimeout when a completion failed as well.
    result = kFailed;
  }
  if (Failed(read)) {
    text = pipes.codeText ? pipes.codeText(read) : "";
    log.Error("RIU %s", text);
    result = kFailed;
  }
  if (!inTime) {
    pipes.cancelAll();
    (void)pipes.waitAll(started, kForever);
    return false;
  }
  // The result may have come in positive from CommandPipesReady; that still counts as success, and
  // only a negative value keeps the caller from judging the RIU.
  return result >= 0;
}

// Both IUs carry the tag in bytes 2 and 3, so comparing byte by byte needs no byte order
// conversion.
bool TagsMatch(const TaskManagementIu& tmiu, const std::array<uint8_t, kRiuLength>& riu) {
  return tmiu[2] == riu[2] && tmiu[3] == riu[3];
}

// Common body of the two abort task set entry points: check the pipes, build the TMIU, run the
// exchange, then judge the RIU. The superSpeed flag selects the speed, the log lines and the
// Shape.
RETURN_CODE AbortTaskSetExchange(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                 PipeRef riuPipe, uint16_t tag, uint32_t order, bool superSpeed) {
  const uint32_t speed = superSpeed ? kSuperSpeed : kHighSpeed;
  RETURN_CODE result = CommandPipesReady(log, pipes, speed, commandPipe, riuPipe);
  // A result that is zero or positive is carried on, and the later codes are combined with it.
  if (result < 0) return result;
  log.Info("%s", superSpeed ? "Creating Abort Task Set TMIU\n" : "\nCreating Abort Task Set TMIU\n");
  TaskManagementIu tmiu{};
  std::array<uint8_t, kRiuLength> riu{};
  if (Failed(BuildTaskManagementIU(tmiu, kAbortTaskSet, tag, 0))) {
    log.Error("Failed to create TMIU\n");
    return kFailed;
  }
  // Filled after the build, so the build cannot overwrite these two bytes.
  tmiu[1] = kFilledReserved;
  tmiu[5] = kFilledReserved;
  if (superSpeed) {
    // The operator may abort between building and sending: nothing is sent.
    if (pipes.refresh && pipes.refresh() == kUserAbort) return result | kUserAbort;
  } else {
    log.Info("tag = %d\n", tag);
  }
  log.Info("%s", order == 1 ? "1) TMIU -> RIU\n" : "2) RIU -> TMIU\n");
  const Units units{commandPipe, riuPipe, tmiu, riu};
  // CheckResponseIU runs only when both transfers completed without failure; otherwise the RIU
  // buffer may still hold its initial zeros.
  if (RunExchange(log, pipes, superSpeed ? kAbortTaskSetSS : kAbortTaskSetHS, units, order, result))
    result |= CheckResponseIU(log, tmiu, riu, speed);
  return result;
}

}  // namespace

// An index at or past kTaskManagementFunctionCount throws std::out_of_range instead of reading
// past the table.
const TaskManagementFunction& TaskManagementFunctionAt(size_t index) { return kFunctions.at(index); }

// Takes the tag before the order, while the HS variant takes the order before the tag. Both are
// integers, so swapped arguments compile without an error and would send the order as the tag.
RETURN_CODE AbortTaskSetExchangeSS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                   PipeRef riuPipe, uint16_t tag, uint32_t order) {
  return AbortTaskSetExchange(log, pipes, commandPipe, riuPipe, tag, order, true);
}

RETURN_CODE AbortTaskSetExchangeHS(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                   PipeRef statusPipe, uint32_t order, uint16_t tag) {
  return AbortTaskSetExchange(log, pipes, commandPipe, statusPipe, tag, order, false);
}

// Unlike the abort task set exchange, this one judges the RIU itself. It returns the build's own
// code when the build fails, and kBadResponse when any point of the RIU is wrong.
RETURN_CODE TaskManagementFunctionExchange(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                           PipeRef riuPipe, bool superSpeed, size_t index, uint16_t tag,
                                           uint32_t order) {
  RETURN_CODE result = CommandPipesReady(log, pipes, superSpeed ? kSuperSpeed : kHighSpeed, commandPipe, riuPipe);
  if (result < 0) return result;
  const TaskManagementFunction& function = kFunctions.at(index);
  log.Info("%s", function.line);
  TaskManagementIu tmiu{};
  std::array<uint8_t, kRiuLength> riu{};
  if (const RETURN_CODE built = BuildTaskManagementIU(tmiu, function.code, tag, 0); Failed(built)) {
    log.Error("Failed to create TMIU. (Status = 0x%08X)", static_cast<uint32_t>(built));
    return built;
  }
  log.Info("Using tag %d.", tag);
  tmiu[1] = kFilledReserved;
  tmiu[5] = kFilledReserved;
  const Units units{commandPipe, riuPipe, tmiu, riu};
  // On false, result already holds the start, time-out or completion failure, and the RIU is not
  // looked at.
  if (!RunExchange(log, pipes, kFunctionShape, units, order, result)) return result;
  // Every point is judged; each failing one logs its row.
  const auto fail = [&](uint32_t row) {
    // The result is overwritten, not combined, so several failing points still give plain
    // kBadResponse; the logged rows tell them apart.
    log.AssertUsb2(row);
    result = kBadResponse;
  };
  if (riu[0] == kResponseIuId)
    log.Info("VA_03: RIU is received\n");
  else
    fail(superSpeed ? 1214 : 1213);
  if (TagsMatch(tmiu, riu))
    log.Info(superSpeed ? "VS_10: Tags of RIU and TMIU match." : "VH_06: Tags of RIU and TMIU match.");
  else
    fail(superSpeed ? 1227 : 1228);
  if (riu[1] == 0)
    log.Info("VA_03: The device set the reserved fields in the RIU to zero\n");
  else
    fail(1243);
  // The code has three outcomes. For example 0x04 logs row 1215, 0x05 passes although it names a
  // failed function, and 0x02 falls through to row 1260.
  const uint8_t code = riu[7];
  if (code == kNotSupported) {
    log.Error("6.3.6: Response Code is TASK MANAGEMENT FUNCTION NOT SUPPORTED\n");
    fail(1215);
  } else if (code == kComplete || code == kFailedCode || code == kSucceeded) {
    log.Info("VA_04: Response Code is TASK MANAGEMENT FUNCTION %s\n", ResponseCodeName(code));
  } else {
    log.Error("The Response code isn't set to FUNCTION COMPLETE or FUNCTION FAILED or FUNCTION SUCCEEDED\n");
    fail(1260);
  }
  return result;
}

// Sends a function code that the device is expected to refuse. The pass condition is therefore the
// reverse of TaskManagementFunctionExchange: 0x04 in byte 7 passes, and a completed function
// (0x00) fails with row 1246.
RETURN_CODE UnsupportedFunctionExchange(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                        PipeRef riuPipe, bool superSpeed, uint32_t order) {
  RETURN_CODE result = CommandPipesReady(log, pipes, superSpeed ? kSuperSpeed : kHighSpeed, commandPipe, riuPipe);
  if (result < 0) return result;
  log.Info("Creating TMIU with an invalid Task Management Function command\n");
  TaskManagementIu tmiu{};
  std::array<uint8_t, kRiuLength> riu{};
  // The order doubles as the tag: order 1 uses tag 1 with 2 as the last build argument, order 2
  // uses tag 2 with 3. The other exchanges pass 0 there.
  const auto tag = static_cast<uint16_t>(order);
  if (Failed(BuildTaskManagementIU(tmiu, kUndefinedFunction, tag, static_cast<uint16_t>(tag + 1)))) {
    log.Error("Failed to create TMIU\n");
    return kFailed;
  }
  const Units units{commandPipe, riuPipe, tmiu, riu};
  if (!RunExchange(log, pipes, kUnsupportedShape, units, order, result)) return result;
  const auto fail = [&](uint32_t row) {
    log.AssertUsb2(row);
    result = kFailed;
  };
  if (riu[0] == kResponseIuId)
    log.Info("6.2.7: RIU is received\n");
  else
    fail(superSpeed ? 1214 : 1213);
  if (TagsMatch(tmiu, riu))
    log.Info("6.3.2: Tags of RIU and TMIU match.");
  else
    fail(superSpeed ? 1227 : 1228);
  if (riu[7] == kNotSupported) {
    log.Info("6.2.7: Response code is TASK MANAGEMENT FUNCTION NOT SUPPORTED\n");
  } else {
    log.Error("Response code is %d\n", riu[7]);
    fail(1246);
  }
  return result;
}

// Gives the last tag to walk, or 0 for none. Three streams give 1 and sixteen give 14; fewer than
// three, or a failed open, give 0, and EachTagBothOrders from 1 to 0 then runs nothing and returns
// 0.
uint16_t AbortTaskSetLastTag(RETURN_CODE opened, uint32_t streams) {
  if (opened < 0 || streams < 3) return 0;
  return static_cast<uint16_t>(streams - 2);
}

RETURN_CODE EachTagBothOrders(uint16_t first, uint16_t last,
                              const std::function<RETURN_CODE(uint16_t, uint32_t)>& exchange) {
  RETURN_CODE all = 0;
  // The counter is wider than the tags so that a last tag of 65535 ends the loop; a 16-bit counter
  // would wrap to 0 and go on forever.
  for (uint32_t tag = first; tag <= last; ++tag) {
    for (uint32_t order = 1; order <= 2; ++order) {
      const RETURN_CODE rc = exchange(static_cast<uint16_t>(tag), order);
      all |= rc;
      // The first negative code ends the whole walk, remaining tags included. Combining with OR
      // keeps the sign bit, so the returned value is negative too.
      if (rc < 0) return all;
    }
  }
  return all;
}

RETURN_CODE EachFunctionBothOrders(uint16_t lastTag,
                                   const std::function<RETURN_CODE(size_t, uint16_t, uint32_t)>& exchange) {
  // One counter serves the whole walk, so each exchange asks for a new tag instead of restarting
  // at 1 for each function. A function whose first order fails takes one tag, not two.
  CTagCounter tags(1, lastTag);
  RETURN_CODE all = 0;
  for (size_t function = 0; function < kTaskManagementFunctionCount; ++function) {
    for (uint32_t order = 1; order <= 2; ++order) {
      const RETURN_CODE rc = exchange(function, tags.NextTag(), order);
      all |= rc;
      if (rc < 0) break;  // the next function is tested in any case
    }
  }
  return all;
}

// A failure in order 1 skips order 2, and its bits stay in the returned value.
RETURN_CODE BothOrders(const std::function<RETURN_CODE(uint32_t)>& exchange) {
  RETURN_CODE all = 0;
  for (uint32_t order = 1; order <= 2; ++order) {
    const RETURN_CODE rc = exchange(order);
    all |= rc;
    if (rc < 0) break;
  }
  return all;
}

}  // namespace uas
