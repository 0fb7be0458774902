// TD 4.47: the Feature Unit control requests. Each of the thirteen controls
// is a short list of steps (a request, what its failure logs, whether the
// device is recovered, what a successful answer is checked for), run by
// one loop, so the order of rows and recoveries is the table's own.
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "audiotests/ac_helpers.h"
#include "audiotests/control_tests.h"
#include "control_steps.h"

namespace uac3 {
namespace {

enum class Op : uint8_t {
  GetCur,            // read into a buffer preset to `value`
  SetCur,            // write `value`
  SetCurRead,        // write back what the last GET CUR read
  SetRangeRefused,   // SET RANGE, which must STALL; Recover after it whatever happened
  GetRangeRefused,   // GET RANGE of a CUR-only control, which must STALL; Recover on the STALL
  GetRange,          // the two-stage GET RANGE; its failure skips the range check after it
  RangeCheckS8,      // the range checks on the last RANGE block
  RangeCheckS16,
  RangeCheckU32,
  BandBitmap,        // Graphic Equalizer: bmBandsPresent
  BandValues,        // Graphic Equalizer: bitmap and band values
  BandMismatch,      // Graphic Equalizer: a block whose band count does not match, which must STALL
};

// What a successful answer is checked for.
enum class Check : uint8_t { None, AboveOne, Silence, SubRangeRes, SubRangeSilenceAndRes };

using Rows = std::array<uint16_t, 4>;  // rows in order, 0 ends the list

struct Step {
  Op op;
  uint8_t length = 0;
  uint64_t value = 0;  // start value, data, or a range check's limits
  Rows failRows{};
  bool recover = true;
  Check check = Check::None;
  Rows checkRows{};  // rows of the check: [0] the value or RES row, [1] the MIN silence row
  uint8_t skipOnFailure = 0;  // further steps skipped after a failure
};

struct Control {
  uint8_t selector;
  const char* name;
  std::vector<Step> steps;
};

constexpr uint32_t kSilence = 0x8000;

const std::vector<Control>& FeatureControls() {
  static const std::vector<Control> controls = {
      {1, "Mute",
       {{Op::GetCur, 1, 0, {383, 43, 39}, true, Check::AboveOne, {384}},
        {Op::SetRangeRefused, 1, 0x01, {383, 43, 39}}}},
      {2, "Volume",
       {{Op::SetCur, 2, kSilence, {389, 43, 39}},
        {Op::GetRange, 6, 0, {386, 43, 39}, true, Check::None, {}, 1},
        {Op::RangeCheckS16, 0, 0x80017FFF, {387}, true, Check::SubRangeSilenceAndRes, {388, 390}},
        {Op::GetCur, 2, 0, {386}, true, Check::Silence, {387}},
        {Op::SetCurRead, 2, 0, {391, 43, 39}}}},
      {3, "Bass",
       {{Op::GetCur, 1, 0, {393, 43, 39}},
        {Op::GetRange, 3, 0, {43, 39, 393}, true, Check::None, {}, 1},
        {Op::RangeCheckS8, 0, 0x807F, {394}, true, Check::SubRangeRes, {395}}}},
      {4, "Mid",
       {{Op::GetCur, 1, 0, {398, 43, 39}},
        {Op::GetRange, 3, 0, {398, 43, 39}, true, Check::None, {}, 1},
        {Op::RangeCheckS8, 0, 0x807F, {399}, true, Check::SubRangeRes, {400}}}},
      {5, "Treble",
       {{Op::GetCur, 1, 0, {43, 39, 403}},
        {Op::GetRange, 3, 0, {403, 43, 39}, true, Check::None, {}, 1},
        {Op::RangeCheckS8, 0, 0x807F, {404}, true, Check::SubRangeRes, {404}}}},
      {6, "Graphic Equalizer",
       {{Op::BandBitmap, 4, 0, {407, 410}, true, Check::None, {412, 413}, 2},
        {Op::BandValues, 0, 0, {408, 410, 43, 39}},
        {Op::BandMismatch, 6, 0, {409}},
        {Op::GetRange, 3, 0, {410}, false, Check::None, {}, 1},
        {Op::RangeCheckS8, 0, 0x807F, {411}, true, Check::SubRangeRes, {411}}}},
      {7, "Automatic Gain",
       {{Op::GetCur, 1, 1, {43, 39, 414}, true, Check::AboveOne, {415}},
        {Op::GetRangeRefused, 1, 0, {414}}}},
      {8, "Delay",
       {{Op::GetCur, 4, 1, {417, 43, 39}},
        {Op::SetCur, 4, 0x000001FF, {43, 39}},
        {Op::GetRange, 12, 0, {417, 43, 39}, true, Check::None, {}, 1},
        {Op::RangeCheckU32, 0, 0x00000000FFFFFFFFull, {418}}}},
      {9, "Bass Boost",
       {{Op::GetCur, 1, 1, {420, 43, 39}, true, Check::AboveOne, {421}},
        {Op::GetRangeRefused, 1, 0, {420}}}},
      {10, "Loudness",
       {{Op::GetCur, 1, 1, {423, 43, 39}, true, Check::AboveOne, {424}},
        {Op::GetRangeRefused, 1, 0, {423}}}},
      {11, "Input Gain",
       {{Op::GetCur, 2, 0, {426, 43, 39}, true, Check::Silence, {427}},
        {Op::SetCurRead, 2, 0, {426, 43, 39}},
        {Op::GetRange, 6, 0, {426, 43, 39}, true, Check::None, {}, 1},
        {Op::RangeCheckS16, 0, 0x80017FFF, {427}, true, Check::SubRangeRes, {428}}}},
      {12, "Input Gain Pad",
       {{Op::GetCur, 2, 0, {430, 43, 39}, true, Check::Silence, {431}},
        {Op::GetRange, 6, 0, {430, 43, 39}, true, Check::None, {}, 1},
        {Op::RangeCheckS16, 0, 0x80017FFF, {431}, true, Check::SubRangeRes, {432}}}},
      {13, "Phase Inverter",
       {{Op::GetCur, 1, 1, {434, 43, 39}, true, Check::AboveOne, {435}},
        {Op::GetRangeRefused, 1, 0, {434, 43, 39}}}},
  };
  return controls;
}

constexpr uint8_t kPhaseInverter = 13;

void LogRows(Uac3Log& log, const Rows& rows) {
  for (uint16_t row : rows)
    if (row != 0) log.AssertUac3(row);
}

// One control of one channel of one Feature Unit, with what its steps keep
// between them.
class ControlRun {
 public:
  ControlRun(Uac3Log& log, const RequestServices& device, const RangeTarget& target, const Control& control)
      : m_log(log), m_device(device), m_target(target), m_control(control) {}

  // False when a recovery failed: the test ends.
  bool Run() {
    const std::vector<Step>& steps = m_control.steps;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      const Result result = Perform(step);
      if (result == Result::Stop) return false;
      if (result == Result::Failed) i += step.skipOnFailure;
    }
    return true;
  }

 private:
  enum class Result { Done, Failed, Stop };

  RETURN_CODE GetCurOf(uint16_t length, void* into) {
    UAC3_CLASS_REQUEST request;
    request.bRequest = kRequestCur;
    request.controlSelector = m_target.selector;
    request.channel = m_target.channel;
    request.interfaceNumber = m_target.interfaceNumber;
    request.entityId = m_target.entity;
    request.wLength = length;
    return DoGetCurRequest(m_device, request, into);
  }

  // The device-alive check; `shortLine`: the failure line of the Phase
  // Inverter's refused GET RANGE, which has a form of its own.
  bool Recover(bool shortLine = false) {
    const RETURN_CODE rc = m_device.checkAlive(m_target.configurationIndex);
    if (rc >= 0) return true;
    if (shortLine)
      m_log.AbortLine("Could not recover the device 0x%08X.", static_cast<uint32_t>(rc));
    else
      m_log.AbortLine("Could not recover the device. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return false;
  }

  Result FailWith(const Step& step) {
    LogRows(m_log, step.failRows);
    if (step.recover && !Recover()) return Result::Stop;
    return Result::Failed;
  }

  Result Perform(const Step& step) {
    switch (step.op) {
      case Op::GetCur: return ReadCur(step);
      case Op::SetCur: return Write(step, Bytes(static_cast<uint32_t>(step.value), step.length));
      case Op::SetCurRead: return Write(step, m_read);
      case Op::SetRangeRefused: return RefusedSetRange(step);
      case Op::GetRangeRefused: return RefusedGetRange(step);
      case Op::GetRange: return ReadRange(step);
      case Op::RangeCheckS8: return RangeCheck<int8_t>(step);
      case Op::RangeCheckS16: return RangeCheck<int16_t>(step);
      case Op::RangeCheckU32: return RangeCheck<uint32_t>(step);
      case Op::BandBitmap: return ReadBandBitmap(step);
      case Op::BandValues: return ReadBandValues(step);
      case Op::BandMismatch: return SendMismatch(step);
    }
    return Result::Done;
  }

  static std::vector<uint8_t> Bytes(uint32_t value, uint8_t length) {
    std::vector<uint8_t> out(length);
    for (uint8_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
  }

  Result ReadCur(const Step& step) {
    m_read = Bytes(static_cast<uint32_t>(step.value), step.length);
    if (GetCurOf(step.length, m_read.data()) < 0) return FailWith(step);
    const uint32_t value = LittleEndian(m_read);
    if (step.check == Check::AboveOne && value > 1) LogRows(m_log, {step.checkRows[0]});
    if (step.check == Check::Silence && value == kSilence) LogRows(m_log, {step.checkRows[0]});
    return Result::Done;
  }

  Result Write(const Step& step, const std::vector<uint8_t>& data) {
    const RETURN_CODE rc = SetCur(m_device, m_target.entity, m_target.selector, m_target.interfaceNumber,
                                  m_target.channel, step.length, data.data());
    return rc < 0 ? FailWith(step) : Result::Done;
  }

  Result RefusedSetRange(const Step& step) {
    const std::vector<uint8_t> data = Bytes(static_cast<uint32_t>(step.value), step.length);
    const RETURN_CODE rc = SetRange(m_device, m_target.entity, m_target.selector, m_target.interfaceNumber,
                                    m_target.channel, step.length, data.data());
    if (rc != kStall) LogRows(m_log, step.failRows);
    return Recover() ? Result::Done : Result::Stop;
  }

  Result RefusedGetRange(const Step& step) {
    const RETURN_CODE rc = GetRange(m_device, m_target.entity, m_target.selector, m_target.interfaceNumber,
                                    m_target.channel, step.length, m_range);
    if (rc != kStall) {
      LogRows(m_log, step.failRows);
      return Result::Done;
    }
    return Recover(m_target.selector == kPhaseInverter) ? Result::Done : Result::Stop;
  }

  Result ReadRange(const Step& step) {
    const RETURN_CODE rc = GetRange(m_device, m_target.entity, m_target.selector, m_target.interfaceNumber,
                                    m_target.channel, step.length, m_range);
    return rc >= 0 ? Result::Done : FailWith(step);
  }

  template <class T>
  Result RangeCheck(const Step& step) {
    const RETURN_CODE rc = CheckRangeAndSetCur<T>(m_log, m_device, m_target, step.value, m_range);
    if (rc < 0) return FailWith(step);
    CheckSubRanges<T>(step);
    return Result::Done;
  }

  template <class T>
  void CheckSubRanges(const Step& step) {
    if (step.check != Check::SubRangeRes && step.check != Check::SubRangeSilenceAndRes) return;
    if (m_range.size() < 2) return;
    const size_t triplet = 3 * sizeof(T);
    const size_t count = std::min<size_t>(m_range[0] | m_range[1] << 8, (m_range.size() - 2) / triplet);
    for (size_t i = 0; i < count; ++i) {
      const std::span<const uint8_t> sub(m_range.data() + 2 + i * triplet, triplet);
      const auto min = static_cast<T>(LittleEndian(sub.first(sizeof(T))));
      const auto res = static_cast<T>(LittleEndian(sub.last(sizeof(T))));
      if (step.check == Check::SubRangeSilenceAndRes && static_cast<uint32_t>(static_cast<uint16_t>(min)) == kSilence)
        LogRows(m_log, {step.checkRows[1]});
      if (res < 1) LogRows(m_log, {step.checkRows[0]});
    }
  }

  Result ReadBandBitmap(const Step& step) {
    uint8_t bitmap[4] = {};
    if (GetCurOf(sizeof bitmap, bitmap) < 0) return FailWith(step);
    const uint32_t present = LittleEndian(bitmap);
    if ((present & (1u << 30)) != 0) LogRows(m_log, {step.checkRows[0]});
    if ((present & (1u << 31)) != 0) LogRows(m_log, {step.checkRows[1]});
    m_bands = static_cast<uint32_t>(std::popcount(present));
    return Result::Done;
  }

  Result ReadBandValues(const Step& step) {
    std::vector<uint8_t> block(m_bands + 4, 0);
    if (GetCurOf(static_cast<uint16_t>(block.size()), block.data()) < 0) return FailWith(step);
    return Result::Done;  // every signed byte is a gain the band may hold
  }

  Result SendMismatch(const Step& step) {
    if (m_bands <= 1) return Result::Done;
    // Three bands announced, two values sent.
    const uint8_t block[6] = {0x07, 0x00, 0x00, 0x00, 0x00, 0x00};
    const RETURN_CODE rc = SetCur(m_device, m_target.entity, m_target.selector, m_target.interfaceNumber,
                                  m_target.channel, sizeof block, block);
    if (rc != kStall) {
      LogRows(m_log, step.failRows);
      return Result::Done;
    }
    return Recover() ? Result::Done : Result::Stop;
  }

  Uac3Log& m_log;
  const RequestServices& m_device;
  RangeTarget m_target;
  const Control& m_control;
  std::vector<uint8_t> m_read;
  std::vector<uint8_t> m_range;
  uint32_t m_bands = 0;
};

// The thirteen controls of channel `channel`, each announced by its lines;
// false when a recovery failed.
bool VisitChannel(Uac3Log& log, const RequestServices& device, RangeTarget target, uint32_t declared) {
  const uint8_t unit = target.entity;
  for (const Control& control : FeatureControls()) {
    const uint32_t pair = (declared >> (2 * (control.selector - 1))) & 0b11;
    if (pair == 0) {
      log.Line(TEST_STATUS_WARNING,
               "<== %s Control is not present for channel no : 0x%X in Feature Unit Descriptor with Unit ID : 0x%X ==>",
               control.name, target.channel, unit);
      continue;
    }
    log.Line(TEST_STATUS_INFO, "<== %s Control for Feature Unit Descriptor with Unit ID : 0x%X ==>", control.name, unit);
    log.Line(TEST_STATUS_INFO, "<== %s Control for channel no : 0x%X ==>", control.name, target.channel);
    target.selector = control.selector;
    if (!ControlRun(log, device, target, control).Run()) return false;
  }
  return true;
}

// Every channel of one Feature Unit: bmaControls(c) at 5 + 4c, for c below
// (bLength - 7) / 4.
bool VisitFeatureUnit(Uac3Log& log, const RequestServices& device, const checkkit::DescriptorView& unit,
                      uint8_t interfaceNumber, uint8_t configurationIndex) {
  const size_t channels = unit.Length() >= 7 ? (unit.Length() - 7) / 4 : 0;
  for (size_t c = 0; c < channels && c <= 0xFF; ++c) {
    const size_t at = 5 + 4 * c;
    if (!unit.Has(at, 4)) break;
    const uint32_t declared = static_cast<uint32_t>(unit.U16(at)) | static_cast<uint32_t>(unit.U16(at + 2)) << 16;
    const RangeTarget target{unit.U8(3), 0, interfaceNumber, static_cast<uint8_t>(c), configurationIndex};
    if (!VisitChannel(log, device, target, declared)) return false;
  }
  return true;
}

}  // namespace

void FeatureUnitControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                            uint8_t configurationIndex) {
  bool seen = false;
  const bool walked = WalkControlEntities(
      log, set, [](const checkkit::DescriptorView& entity) { return entity.U8(2) == kFeatureUnit; },
      [&](const checkkit::DescriptorView& entity, uint8_t interfaceNumber) {
        return VisitFeatureUnit(log, device, entity, interfaceNumber, configurationIndex);
      },
      seen);
  if (!walked) return;
  if (!seen)
    log.Styled(TEST_STATUS_INFO, Style::NotFound, "Feature Unit Descriptor is not present, so skipping this Test case.");
}

}  // namespace uac3
