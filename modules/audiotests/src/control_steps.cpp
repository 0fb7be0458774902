// One loop over a control's request steps, and the walk over the entities
// of the AudioControl interfaces that every control request test shares.
#include "control_steps.h"

#include <algorithm>

#include "audiotests/ac_helpers.h"

namespace uac3 {
namespace {

// Bytes 00 80 as LittleEndian returns them, without sign extension. Values must be compared with
// it before any cast to int16_t, which would turn them into -32768 and never match.
constexpr uint32_t kSilence = 0x8000;

// A row of 0 ends the list early; a table that fills all its entries needs no 0, since the span
// ends the loop.
void LogRows(Uac3Log& log, std::span<const uint16_t> rows) {
  for (uint16_t row : rows) {
    if (row == 0) break;
    log.AssertUac3(row);
  }
}

// One runner serves one RunControlSteps call. The RANGE block a GetRange step reads stays in
// m_range for the range-check steps after it, so a table must place the read before its checks.
// The GET CUR buffer belongs to the run context and outlives the runner.
class StepRunner {
 public:
  StepRunner(ControlRunContext& run, const RangeTarget& target, uint32_t limit)
      : m_run(run), m_target(target), m_limit(limit) {}

  bool Run(std::span<const ControlStep> steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      switch (Perform(steps[i])) {
        case Outcome::Done: break;
        // This increment adds to the loop's own, so a skip at step 2 continues at step 4. A skip
        // at the last step simply ends the loop.
        case Outcome::Skip: ++i; break;
        // End finishes this control only and returns true, so the caller may go on to other
        // controls. Stop returns false and ends the test.
        case Outcome::End: return true;
        case Outcome::Stop: return false;
      }
    }
    return true;
  }

 private:
  enum class Outcome { Done, Skip, End, Stop };

  Outcome Perform(const ControlStep& step) {
    switch (step.op) {
      case StepOp::GetCur: return ReadCur(step);
      case StepOp::SetCur: return WriteCur(step);
      // The request is sent while the argument is evaluated; MustStall only judges the resulting
      // code.
      case StepOp::SetCurMustStall: return MustStall(step, Write(step));
      case StepOp::GetRange: return ReadRange(step);
      case StepOp::GetRangeMustStall: return MustStall(step, RangeRead(step));
      case StepOp::RangeCheckU8: return RangeCheck<uint8_t>(step);
      case StepOp::RangeCheckS16: return RangeCheck<int16_t>(step);
      case StepOp::RangeCheckU16: return RangeCheck<uint16_t>(step);
      case StepOp::RangeCheckU32: return RangeCheck<uint32_t>(step);
      case StepOp::Notice:
        // The callback is optional: an empty std::function would throw when called, so it is
        // tested first.
        if (m_run.notice) m_run.notice("Notice the silence.");
        return Outcome::Done;
    }
    return Outcome::Done;
  }

  // Asks whether the device is still alive in the target's configuration. False means the abort
  // line is already logged and the caller must return Stop.
  bool Recover(const ControlStep& step) {
    const RETURN_CODE rc = m_run.device.checkAlive(m_target.configurationIndex);
    if (rc >= 0) return true;
    if (step.shortRecoveryLine)
      m_run.log.AbortLine("Could not recover the device 0x%X.", static_cast<uint32_t>(rc));
    else
      m_run.log.AbortLine("Could not recover the device. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return false;
  }

  // The rows go out before the recovery, so they are logged even when the device does not come
  // back. A failed recovery overrides whatever the step's table entry says should follow.
  Outcome Failed(const ControlStep& step) {
    LogRows(m_run.log, step.rows);
    if (step.after == AfterFailure::GoOn) return Outcome::Done;
    if (!Recover(step)) return Outcome::Stop;
    if (step.after == AfterFailure::RecoverSkip) return Outcome::Skip;
    return step.after == AfterFailure::RecoverEnd ? Outcome::End : Outcome::Done;
  }

  RETURN_CODE Write(const ControlStep& step) {
    std::array<uint8_t, 4> data{};
    // Spreads the value least significant byte first: data 0x8000 with length 2 sends 00 80. The
    // array holds four bytes, hence the cap on the length and the unused upper half of the 64-bit
    // data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(step.data >> (8 * i));
    return SetCur(m_run.device, m_target.entity, m_target.selector, m_target.interfaceNumber, m_target.channel,
                  std::min<uint8_t>(step.length, 4), data.data());
  }

  RETURN_CODE RangeRead(const ControlStep& step) {
    return GetRange(m_run.device, m_target.entity, m_target.selector, m_target.interfaceNumber, m_target.channel,
                    step.length, m_range);
  }

  Outcome ReadCur(const ControlStep& step) {
    // The buffer is shared by the steps of the run, so bytes that a GET CUR leaves untouched would
    // otherwise keep values of an earlier answer.
    if (step.clearBefore) m_run.buffer.fill(0);
    // Capped at the buffer's 100 bytes. Only the first four can count in the checks, because
    // LittleEndian folds no more than that.
    const uint8_t length = std::min<uint8_t>(step.length, m_run.buffer.size());
    if (GetCur(m_run.device, m_target.entity, m_target.selector, m_target.interfaceNumber, m_target.channel, length,
               m_run.buffer.data()) < 0)
      return Failed(step);
    CheckCur(step, LittleEndian(std::span<const uint8_t>(m_run.buffer).first(length)));
    return Outcome::Done;
  }

  void CheckCur(const ControlStep& step, uint32_t value) {
    switch (step.check) {
      case StepCheck::CurAboveLimit:
        // With a limit of 4, a value of 5 fails and 0 passes; the next case rejects 0 too. The
        // limit defaults to 0, so a table using these checks needs its caller to pass one.
        if (value > m_limit) m_run.log.AssertUac3(step.checkRows[0]);
        break;
      case StepCheck::CurZeroOrAboveLimit:
        if (value == 0 || value > m_limit) m_run.log.AssertUac3(step.checkRows[0]);
        break;
      case StepCheck::CurSilence:
        if (value == kSilence) m_run.log.AssertUac3(step.checkRows[0]);
        break;
      case StepCheck::CurSilenceLine:
        if (value != kSilence) break;
        m_run.log.Line(TEST_STATUS_ERROR, "Unexpected wCUR value: 0x%04X (%u).", value, value);
        m_run.log.AssertUac3(step.checkRows[0]);
        break;
      default: break;
    }
  }

  Outcome WriteCur(const ControlStep& step) { return Write(step) < 0 ? Failed(step) : Outcome::Done; }

  Outcome MustStall(const ControlStep& step, RETURN_CODE rc) {
    // Drops whatever the range read stored, and any earlier block, so a later step cannot check
    // sub-ranges left over from before.
    m_range.clear();
    // Success counts as a failure here too, as does any error other than a STALL.
    if (rc != kStall) return Failed(step);
    if (step.stallLine) m_run.log.Line(TEST_STATUS_INFO, "The device responded correctly with a STALL.");
    // Even the expected STALL is followed by an alive check. The step's `after` plays no part on
    // this path; only a lost device stops the run.
    return Recover(step) ? Outcome::Done : Outcome::Stop;
  }

  Outcome ReadRange(const ControlStep& step) {
    if (RangeRead(step) < 0) return Failed(step);
    CheckSubRanges<int16_t>(step);
    return Outcome::Done;
  }

  template <class T>
  Outcome RangeCheck(const ControlStep& step) {
    if (CheckRangeAndSetCur<T>(m_run.log, m_run.device, m_target, step.data, m_range) < 0) {
      const Outcome after = Failed(step);
      // Skip, End and Stop leave at once. When the table lets the run go on, the sub-ranges are
      // still checked despite the failed range check.
      if (after != Outcome::Done) return after;
    }
    CheckSubRanges<T>(step);
    return Outcome::Done;
  }

  // The per-sub-range checks, over the triplets the block holds.
  template <class T>
  void CheckSubRanges(const ControlStep& step) {
    // The block opens with a two-byte sub-range count; a shorter block, such as one cleared by
    // MustStall, has nothing to check.
    if (m_range.size() < 2) return;
    const size_t triplet = 3 * sizeof(T);
    // The claimed count is limited to the whole triplets held. For 16-bit values a triplet is 6
    // bytes, so a 14-byte block holds (14 - 2) / 6 = 2 and a claim of 5 still reads two.
    const size_t count = std::min<size_t>(m_range[0] | m_range[1] << 8, (m_range.size() - 2) / triplet);
    for (size_t j = 0; j < count; ++j) {
      const std::span<const uint8_t> sub(m_range.data() + 2 + j * triplet, triplet);
      const uint32_t min = LittleEndian(sub.first(sizeof(T)));
      const uint32_t max = LittleEndian(sub.subspan(sizeof(T), sizeof(T)));
      const uint32_t res = LittleEndian(sub.last(sizeof(T)));
      if (SubRangeFails(step.check, min, max, res)) m_run.log.AssertUac3(step.checkRows[0]);
      // Tested apart from the RES check, so one sub-range can log both rows, RES first.
      if (step.check == StepCheck::ResAndMinSilenceS16 && min == kSilence) m_run.log.AssertUac3(step.checkRows[1]);
    }
  }

  static bool SubRangeFails(StepCheck check, uint32_t min, uint32_t max, uint32_t res) {
    switch (check) {
      case StepCheck::ResBelowOneS16:
      // The cast restores the sign that LittleEndian dropped: 0xFFFF becomes -1 and fails, where
      // an unsigned comparison would let it pass.
      case StepCheck::ResAndMinSilenceS16: return static_cast<int16_t>(res) < 1;
      case StepCheck::ResZeroU16: return res == 0;
      case StepCheck::ResFfU8: return res == 0xFF;
      case StepCheck::ZeroRangeWithRes: return min == 0 && max == 0 && res != 0;
      default: return false;
    }
  }

  ControlRunContext& m_run;
  RangeTarget m_target;
  uint32_t m_limit;
  std::vector<uint8_t> m_range;
};

}  // namespace

uint32_t LittleEndian(std::span<const uint8_t> bytes) {
  uint32_t value = 0;
  // Bytes 01 02 give 0x0201, and an empty span gives 0. The cast comes before the shift because a
  // fourth byte of 0x80 or more would otherwise move into the sign bit of an int.
  for (size_t i = 0; i < bytes.size() && i < 4; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return value;
}

bool RunControlSteps(ControlRunContext& run, const RangeTarget& target, std::span<const ControlStep> steps,
                     uint32_t limit) {
  return StepRunner(run, target, limit).Run(steps);
}

bool WalkControlEntities(Uac3Log& log, std::span<const uint8_t> set,
                         const std::function<bool(const checkkit::DescriptorView&)>& wanted, const EntityVisit& visit,
                         bool& seen) {
  seen = false;
  const checkkit::DescriptorList all = checkkit::SplitDescriptors(set);
  bool anyInterface = false;
  for (const checkkit::DescriptorView& d : all.items) {
    if (d.Type() != kInterfaceType || d.Length() < 9) continue;
    // Set for any interface of at least 9 bytes, whatever its class. A set with interfaces but no
    // AudioControl one therefore returns true with `seen` false, and the caller has to handle that
    // case.
    anyInterface = true;
    if (d.U8(6) != kAudioControlSubclass) continue;
    const std::optional<size_t> header = FindNextCsInterfaceDescriptor(set, d.Offset(), kAcHeader);
    if (!header) {
      log.AbortLine("Class specific header descriptor is not present.");
      return false;
    }
    for (const checkkit::DescriptorView& entity : BlockOf(set, *header).entities) {
      if (!wanted(entity)) continue;
      // Set before the visit, so it is true even when that first visit ends the test.
      seen = true;
      if (!visit(entity, d.U8(2))) return false;
    }
  }
  if (!anyInterface) {
    log.AbortLine("Interface descriptor is not present.");
    return false;
  }
  return true;
}

}  // namespace uac3
