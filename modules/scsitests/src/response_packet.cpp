// The single-packet check of Response IUs over the pipe seam.
#include "scsitests/response_packet.h"

#include <algorithm>
#include <array>
#include <vector>

#include "scsitests/frame.h"
#include "scsitests/ius.h"

namespace uas {

namespace {

// Sends a burst of task management units, one tag each, posts a read for each Response IU expected
// back, and checks that the answers carry the right ID and arrive as exactly one whole IU.
// ResponseIUPacketExchange drives the steps in order: build, send, read, wait, check. They share
// one Burst, which owns the buffers and lists the slots still in flight. That list decides at the
// end whether transfers must be cancelled before the buffers go.
constexpr uint8_t kBurstAbortTaskSet = 0x02;
// A unit's slot is its index; its Response IU's slot follows the units'.
constexpr uint32_t kRiuSlotBase = kResponseBurstMax;

using ResponseIu = std::array<uint8_t, kResponseIuLength>;

// Unit k uses index k in each array, and the slots k and kRiuSlotBase + k. The transfers work
// directly on units and answers, so a Burst must stay in place until its outstanding slots have
// been waited for.
struct Burst {
  uint16_t count = 0;
  std::array<TaskManagementIu, kResponseBurstMax> units{};
  std::array<uint16_t, kResponseBurstMax> tags{};
  std::array<ResponseIu, kResponseBurstMax> answers{};
  // Slots whose post succeeded and whose completion is not yet known; emptied only by a wait that
  // did not time out.
  std::vector<uint32_t> outstanding;
};

RETURN_CODE BuildUnits(checkkit::CheckLog& log, const PipeServices& pipes, Burst& burst, uint16_t lastTag) {
  CTagCounter tags(1, lastTag);
  for (uint16_t k = 0; k < burst.count; ++k) {
    const uint16_t tag = tags.GetTag();
    log.Info("Creating Abort Task TMIU%d\n", tag);
    (void)Refreshed(pipes);
    if (Failed(BuildTaskManagementIU(burst.units[k], kBurstAbortTaskSet, tag, 0))) {
      log.Error("Failed to create TMIU%d\n", tag);
      return kFailed;
    }
    // Kept for ReadAnswers, which picks the pipe of each answer by its tag.
    burst.tags[k] = tag;
    (void)tags.NextTag();
  }
  return 0;
}

RETURN_CODE SendUnits(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe, Burst& burst) {
  for (uint32_t k = 0; k < burst.count; ++k) {
    log.Info("Sending TMIU%d\n", k + 1);
    (void)Refreshed(pipes);
    // The slot is k itself. On a failure the units already sent stay listed as outstanding, so the
    // caller can still cancel them.
    if (Failed(pipes.post(commandPipe, burst.units[k].data(), kTaskManagementIuLength, k))) {
      log.Error("TMIU%d transfer failed\n", k + 1);
      return kFailed;
    }
    burst.outstanding.push_back(k);
  }
  return 0;
}

RETURN_CODE ReadAnswers(checkkit::CheckLog& log, const PipeServices& pipes,
                        const std::function<PipeRef(uint16_t)>& riuPipeOf, Burst& burst) {
  for (uint32_t k = 0; k < burst.count; ++k) {
    const uint16_t tag = burst.tags[k];
    log.Info("Receiving RIU%d\n", tag);
    (void)Refreshed(pipes);
    // k stays below kResponseBurstMax, so an answer's slot can never meet a unit's slot.
    const uint32_t slot = kRiuSlotBase + k;
    if (Failed(pipes.post(riuPipeOf(tag), burst.answers[k].data(), kResponseIuLength, slot))) {
      log.Error("RIU%d transfer failed\n", tag);
      return kFailed;
    }
    burst.outstanding.push_back(slot);
  }
  return 0;
}

RETURN_CODE AwaitBurst(checkkit::CheckLog& log, const PipeServices& pipes, Burst& burst) {
  log.Info("Waiting for %d TMIUs and RIUs completion...\n", static_cast<int>(burst.outstanding.size()));
  RETURN_CODE result = 0;
  // On a time-out the list is kept, which makes ResponseIUPacketExchange cancel the transfers
  // before it returns.
  if (pipes.waitAll(burst.outstanding, kTransferTimeoutMs) == kWaitTimeout) {
    log.Error("Timed out waiting for all transfers to complete\n");
    result = kFailed;
  } else {
    burst.outstanding.clear();
  }
  // A failed completion is only told: the checks of the answers decide.
  for (uint32_t k = 0; k < burst.count; ++k) {
    if (const RETURN_CODE sent = pipes.status(k); sent < 0)
      log.Error("TMIU%d %s", k + 1, pipes.codeText ? pipes.codeText(sent) : "");
    if (const RETURN_CODE read = pipes.status(kRiuSlotBase + k); read < 0)
      log.Error("RIU%d %s", k + 1, pipes.codeText ? pipes.codeText(read) : "");
  }
  return result;
}

RETURN_CODE CheckAnswerIds(checkkit::CheckLog& log, const Burst& burst) {
  RETURN_CODE result = 0;
  for (uint16_t k = 0; k < burst.count; ++k) {
    if (burst.answers[k][0] == kResponseIuId) continue;
    // Asserted once per wrong answer: the loop goes on, so one bad ID does not hide the next.
    log.AssertUsb2(1214);
    result = kFailed;
  }
  if (result >= 0) log.Info("6.3.6: RIUs are received\n");
  return result;
}

// Every length is told, then every one that is not a whole Response IU fails.
RETURN_CODE CheckAnswerLengths(checkkit::CheckLog& log, const PipeServices& pipes, const Burst& burst) {
  std::array<uint32_t, kResponseBurstMax> lengths{};
  for (uint32_t k = 0; k < burst.count; ++k) {
    lengths[k] = pipes.transferred(kRiuSlotBase + k);
    log.Info("RIU%d length received = %d\n", k + 1, static_cast<int>(lengths[k]));
  }
  RETURN_CODE result = 0;
  for (uint32_t k = 0; k < burst.count; ++k) {
    // Only an exact match passes; a short read fails just as one with nothing received does.
    if (lengths[k] == kResponseIuLength) continue;
    log.AssertUsb2(1234);
    result = kFailed;
  }
  return result;
}

}  // namespace

uint16_t ResponseBurstLastTag(bool superSpeed, uint16_t interfaceMaxTag) {
  return superSpeed ? interfaceMaxTag : kResponseBurstMax;
}

RETURN_CODE ResponseIUPacketExchange(checkkit::CheckLog& log, const PipeServices& pipes, PipeRef commandPipe,
                                     const std::function<PipeRef(uint16_t)>& riuPipeOf, uint16_t lastTag) {
  Burst burst;
  // The smaller bound wins, so no unit lacks a tag and none falls past the end of the arrays.
  burst.count = std::min(kResponseBurstMax, lastTag);
  // Without a tag nothing would be sent, and nothing shown.
  if (burst.count == 0) {
    log.Error("No tag to send a TMIU with on this interface\n");
    return kFailed;
  }
  // Both slots of each unit are reset before any post, so that the wait cannot be satisfied by a
  // completion left over from earlier use.
  for (uint32_t k = 0; k < burst.count; ++k) {
    pipes.reset(k);
    pipes.reset(kRiuSlotBase + k);
  }
  RETURN_CODE result = BuildUnits(log, pipes, burst, lastTag);
  // Nothing has been posted yet, so leaving here needs no cancel.
  if (result < 0) return result;
  result = SendUnits(log, pipes, commandPipe, burst);
  if (result >= 0) result = ReadAnswers(log, pipes, riuPipeOf, burst);
  (void)Refreshed(pipes);
  if (result >= 0) result = AwaitBurst(log, pipes, burst);
  (void)Refreshed(pipes);
  if (result >= 0) result = CheckAnswerIds(log, burst);
  // The lengths are judged whatever happened: a read that never completed
  // is no single packet either.
  result |= CheckAnswerLengths(log, pipes, burst);
  if (result >= 0) log.Info("VA_10: Each RIU is contained in a single USB packet\n");
  // The buffers live in the local Burst. After a failed post or a time-out, the cancel and the
  // unlimited wait keep transfers from writing into it once this method has returned.
  if (!burst.outstanding.empty()) {
    pipes.cancelAll();
    (void)pipes.waitAll(burst.outstanding, kForever);
  } else {
    (void)Refreshed(pipes);
  }
  return result;
}

}  // namespace uas
