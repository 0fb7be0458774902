// TD 4.54: the Sampling Frequency and Clock Validity Controls of every clock
// source, and, for every AudioStreaming alternate setting with an Active
// Alternate Setting Control, the fall-back to alternate setting 0 when its
// clock is set to a frequency the setting cannot carry. One walk over the
// interfaces of the configuration does both, in descriptor order.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "audiotests/ac_helpers.h"
#include "audiotests/control_tests.h"
#include "control_steps.h"

namespace uac3 {
namespace {

// Exercises the clock controls of a configuration and judges the answers through the log.
// ClockSourceRun visits the interfaces in order: an AudioControl interface leads to the step
// tables for each of its clock sources, a streaming alternate setting to the fall-back checks. The
// AudioControl number stored on the way addresses the clock in the streaming checks, so those rely
// on that interface having been visited first. A false result from any visit ends the whole walk.
// BandwidthOf and FrequencyExceeds hold the arithmetic that decides which frequencies a setting
// cannot carry.
constexpr uint8_t kSamplingFrequencyControl = 0x01;
constexpr uint8_t kClockValidityControl = 0x02;
constexpr uint8_t kActiveAltSettingControl = 0x01;
constexpr uint8_t kValidAltSettingsControl = 0x02;
constexpr uint8_t kAsGeneralSubtype = 0x01;
constexpr uint8_t kFrequencySubRange = 12;  // MIN, MAX and RES of 32 bits
constexpr uint64_t kWholeU32 = 0xFFFFFFFF;  // limits 0 (upper half) and 0xFFFFFFFF

// An internal clock may take 0 Hz; a failed SET CUR is only recovered from.
constexpr ControlStep kInternalFrequencySteps[] = {
    {StepOp::GetCur, 4, 0, {43, 39, 514}, AfterFailure::RecoverGoOn, StepCheck::None, {}, true},
    {StepOp::SetCur, 4, 0, {}, AfterFailure::RecoverGoOn},
    {StepOp::GetRange, kFrequencySubRange, 0, {515, 43, 39}, AfterFailure::RecoverEnd},
    {StepOp::RangeCheckU32, 0, kWholeU32, {519}, AfterFailure::RecoverGoOn},
};

// An external clock runs at the frequency it is given and must refuse 0 Hz.
constexpr ControlStep kExternalFrequencySteps[] = {
    {StepOp::GetCur, 4, 0, {43, 39, 514}, AfterFailure::RecoverGoOn, StepCheck::None, {}, true},
    {StepOp::SetCurMustStall, 4, 0, {517, 518}, AfterFailure::RecoverGoOn},
    {StepOp::GetRange, kFrequencySubRange, 0, {515, 43, 39}, AfterFailure::RecoverEnd},
    {StepOp::RangeCheckU32, 0, kWholeU32, {519}, AfterFailure::RecoverGoOn},
};

// Clock Validity is read-only and has no RANGE; a GET RANGE that is answered
// is not followed by a device-alive check.
constexpr ControlStep kValiditySteps[] = {
    {StepOp::GetCur, 1, 0, {43, 39, 520}, AfterFailure::RecoverGoOn, StepCheck::None, {}, true},
    {StepOp::SetCurMustStall, 1, 0x01, {520}, AfterFailure::RecoverGoOn},
    {StepOp::GetRangeMustStall, 2, 0, {521}, AfterFailure::GoOn},
};

// FailAndRecover reports every row of a list when its read fails: the first list belongs to the
// active setting, the second to the one-byte size read, the third to the full bitmap read.
constexpr uint16_t kActiveReadRows[] = {534, 539, 541, 542};
constexpr uint16_t kValidSizeRows[] = {544, 545, 546, 548};
constexpr uint16_t kValidBitmapRows[] = {544, 545, 546, 548, 549, 550, 551, 552, 553, 554};

// Reads little-endian and leaves bytes past the end as zero, so a cut value comes out smaller
// instead of reading beyond the span. The bytes 80 BB 00 00 give 0x0000BB80, which is 48000.
uint32_t U32At(std::span<const uint8_t> bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

// What the fall-back checks of one alternate setting need to know.
struct AltSetting {
  uint8_t interfaceNumber = 0;
  uint8_t alternateSetting = 0;
  uint8_t controls = 0;  // bmControls of the class-specific AS interface descriptor
  // Entity ID of the clock; stays 0 when the linked entity is neither an input nor an output
  // terminal.
  uint8_t clock = 0;
};

// Keeps references to the log and the services and a span over the descriptors, so all of them
// must outlive the run.
class ClockSourceRun {
 public:
  ClockSourceRun(Uac3Log& log, const RequestServices& device, const StreamingServices& streaming,
                 std::span<const uint8_t> set, uint8_t configurationIndex)
      : m_log(log), m_device(device), m_streaming(streaming), m_set(set), m_index(configurationIndex),
        m_steps{log, device, m_buffer, {}} {}

  void Run() {
    const checkkit::DescriptorList all = checkkit::SplitDescriptors(m_set);
    const auto& items = all.items;
    // Shorter interface descriptors are passed over here and in the loop below, because the visits
    // read fields up to byte 6 and expect the standard nine bytes. A set with nothing but short
    // ones therefore ends in the abort.
    const auto first = std::find_if(items.begin(), items.end(), [](const checkkit::DescriptorView& d) {
      return d.Type() == kInterfaceType && d.Length() >= 9;
    });
    if (first == items.end()) {
      m_log.AbortLine("Interface descriptor is not present.");
      return;
    }
    for (auto it = first; it != items.end(); ++it) {
      if (it->Type() != kInterfaceType || it->Length() < 9) continue;
      // The index is handed on, not just the descriptor, because the streaming checks read the
      // descriptors that follow the interface.
      if (!VisitInterface(items, static_cast<size_t>(it - items.begin()))) return;
    }
    // Reached when no visit ended the test, so an aborted run does not also claim that clock
    // sources are absent.
    if (!m_clockSeen)
      m_log.Styled(TEST_STATUS_INFO, Style::NotFound, "%s",
                   "Clock Source Descriptor is not present, so skipping this Test case.");
  }

 private:
  using Items = std::vector<checkkit::DescriptorView>;

  // False when the test ended.
  bool VisitInterface(const Items& items, size_t at) {
    const checkkit::DescriptorView& d = items[at];
    if (d.U8(6) == kAudioControlSubclass) return VisitAudioControl(d);
    // Alternate setting 0 is left out because it is the setting the fall-back is expected to land
    // on.
    if (d.U8(6) == kAudioStreamingSubclass && d.U8(3) != 0) return VisitStreaming(items, at);
    return true;
  }

  bool VisitAudioControl(const checkkit::DescriptorView& d) {
    // Kept beyond this visit: the streaming checks send their clock requests to this interface
    // number.
    m_acInterface = d.U8(2);
    const std::optional<size_t> header = FindNextCsInterfaceDescriptor(m_set, d.Offset(), kAcHeader);
    if (!header) {
      m_log.AbortLine("Class specific header descriptor is not present.");
      return false;
    }
    for (const checkkit::DescriptorView& entity : BlockOf(m_set, *header).entities) {
      if (entity.U8(2) != kClockSource) continue;
      m_clockSeen = true;
      if (!CheckClockSource(entity)) return false;
    }
    return true;
  }

  // Runs the frequency steps and then the validity steps. A missing control is logged and passed
  // over; false comes back just when a step run ended the test.
  bool CheckClockSource(const checkkit::DescriptorView& clock) {
    const uint8_t id = clock.U8(3);
    const uint8_t controls = clock.U8(5);
    // Each control owns two bits of bmControls: bits 0 and 1 the frequency, bits 2 and 3 the
    // validity. A value of 0x01 thus runs the frequency steps and gets the validity warning.
    if ((controls & 0x03) == 0) {
      m_log.Info("<== Clock Frequency Control is not present in Clock Source Descriptor with Clock ID : 0x%X ==>", id);
    } else {
      m_log.Info("<== Clock Frequency Control for Clock Source Descriptor with Clock ID : 0x%X ==>", id);
      // Bit 0 of bmAttributes marks an internal clock. The choice matters for the second step
      // alone: setting 0 Hz is a plain request for an internal clock but must stall on an external
      // one.
      const bool internal = (clock.U8(4) & 0x01) != 0;
      const RangeTarget target{id, kSamplingFrequencyControl, m_acInterface, 0, m_index};
      if (!RunControlSteps(m_steps, target, internal ? std::span<const ControlStep>(kInternalFrequencySteps)
                                                     : std::span<const ControlStep>(kExternalFrequencySteps)))
        return false;
    }
    if ((controls & 0x0C) == 0) {
      m_log.Warning("<== Clock Validity Control is not present in Clock Source Descriptor with Clock ID : 0x%X ==>",
                    id);
      return true;
    }
    m_log.Info("<== Clock Validity Control for Clock Source Descriptor with Clock ID : 0x%X ==>", id);
    const RangeTarget target{id, kClockValidityControl, m_acInterface, 0, m_index};
    return RunControlSteps(m_steps, target, kValiditySteps);
  }

  // The AudioStreaming steps of one alternate setting other than 0.
  bool VisitStreaming(const Items& items, size_t at) {
    const checkkit::DescriptorView& d = items[at];
    if (at + 1 >= items.size()) return true;
    const checkkit::DescriptorView& general = items[at + 1];
    // The general descriptor has to stand directly after the interface; with anything else there
    // the setting is passed over without a log line.
    if (general.Type() != kCsInterfaceType || general.U8(2) != kAsGeneralSubtype) return true;
    // The clock is still unknown here and is filled in by LinkedClock once the terminal has been
    // found.
    AltSetting alt{d.U8(2), d.U8(3), general.U8(4), 0};
    if ((alt.controls & 0x03) == 0) {
      m_log.Warning(
          "<== Active Alternate Setting Control is not present in Class-Specific AS Interface Descriptor with "
          "interface no : 0x%X ==>",
          alt.interfaceNumber);
      return true;
    }
    const uint8_t link = general.U8(3);
    // A link of 0 names no terminal, so there is no clock to set.
    if (link == 0) return true;
    const std::optional<checkkit::DescriptorView> terminal = LookUpEntity(m_set, link);
    if (!terminal) return true;
    // If the count stays 0, the bandwidth unit becomes 0 and no frequency exceeds the limit. The
    // range of the clock is still read, but no fall-back is tried.
    uint8_t channels = 0;
    LinkedClock(*terminal, alt.clock, channels);
    const auto endpoint = std::find_if(items.begin() + static_cast<std::ptrdiff_t>(at) + 1, items.end(),
                                       [](const checkkit::DescriptorView& e) { return e.Type() == kEndpointType; });
    if (endpoint == items.end()) return true;
    // Without a speed service the low-speed value is used, for which BandwidthOf computes no
    // figures.
    const _USB_DEVICE_SPEED speed = m_streaming.speed ? m_streaming.speed() : UsbLowSpeed;
    // Byte 18 of the general descriptor is bSubslotSize and byte 6 of the endpoint is bInterval.
    const StreamBandwidth bandwidth = BandwidthOf(speed, general.U8(18), endpoint->U8(6), channels);
    return CheckFallbacks(alt, bandwidth);
  }

  // The clock and channel count of the entity an AS interface links to.
  void LinkedClock(const checkkit::DescriptorView& terminal, uint8_t& clock, uint8_t& channels) {
    if (terminal.U8(2) == kInputTerminal) {
      // An input terminal holds its clock ID in byte 7 and names its own cluster descriptor in
      // bytes 12 and 13.
      clock = terminal.U8(7);
      std::vector<uint8_t> cluster;
      const RETURN_CODE rc = ReadHighCapabilityDescriptor(m_log, m_device, terminal.U16(12), 0, cluster);
      // Byte 6 of the cluster is its channel count. A failed or too short read counts as no
      // channels and adds no assertion here.
      channels = rc >= 0 && cluster.size() > 6 ? cluster[6] : 0;
    } else if (terminal.U8(2) == kOutputTerminal) {
      clock = terminal.U8(8);
      // An output terminal names no cluster of its own, so the count is looked up from the entity
      // that feeds it, named in byte 7.
      channels = GetEntityChannelCount(m_log, m_device, m_set, terminal.U8(7));
    }
  }

  // Reads the range of the clock once and tries the MIN and MAX of each subrange that the setting
  // cannot carry; frequencies between the two ends are not tried.
  bool CheckFallbacks(const AltSetting& alt, const StreamBandwidth& bandwidth) {
    std::vector<uint8_t> range;
    if (GetRange(m_device, alt.clock, kSamplingFrequencyControl, m_acInterface, 0, kFrequencySubRange, range) < 0) {
      for (uint16_t row : {515, 43, 39}) m_log.AssertUac3(row);
      return Recover();
    }
    // The answer starts with a 16-bit little-endian count, followed by subranges of 12 bytes.
    const size_t announced = range.size() >= 2 ? static_cast<size_t>(range[0] | range[1] << 8) : 0;
    // Takes the smaller of the announced count and the whole subranges received: 3 announced in 26
    // bytes gives (26 - 2) / 12 = 2. The size test also keeps the subtraction from wrapping when
    // fewer than two bytes came.
    const size_t count = std::min(announced, range.size() >= 2 ? (range.size() - 2) / kFrequencySubRange : 0);
    for (size_t j = 0; j < count; ++j) {
      // For j = 1 the MIN stands at byte 14 and the MAX at byte 18; RES plays no part here.
      const uint32_t min = U32At(range, 2 + kFrequencySubRange * j);
      const uint32_t max = U32At(range, 6 + kFrequencySubRange * j);
      if (FrequencyExceeds(min, bandwidth) && !Fallback(alt, min, false)) return false;
      if (FrequencyExceeds(max, bandwidth) && !Fallback(alt, max, true)) return false;
    }
    return true;
  }

  // One fall-back check; false when the test ended.
  bool Fallback(const AltSetting& alt, uint32_t frequency, bool isMax) {
    // The setting is selected again for every frequency, since an earlier fall-back may have left
    // the interface on setting 0.
    const RETURN_CODE selected =
        m_streaming.setInterface ? m_streaming.setInterface(alt.interfaceNumber, alt.alternateSetting) : kNoService;
    if (selected < 0) {
      m_log.Line(TEST_STATUS_ERROR,
                 isMax ? "Set Interface failed for Interface number : %d. Alternate setting : %d."
                       : "Set Interface failed for Interface number:%d. Alternate setting : %d.",
                 alt.interfaceNumber, alt.alternateSetting);
      m_log.AssertUac3(555);
      // A failed selection is reported, but the walk goes on without an alive check.
      return true;
    }
    // The control takes the frequency in little-endian order, so 48000 is sent as 80 BB 00 00.
    std::array<uint8_t, 4> value{};
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(frequency >> (8 * i));
    // A stall means the device refused the frequency, so no fall-back is due and nothing is
    // asserted. With any other result the active setting read next decides.
    if (SetCur(m_device, alt.clock, kSamplingFrequencyControl, m_acInterface, 0, 4, value.data()) == kStall) return true;
    m_log.Info(
        "<== Active Alternate Setting Control for Class-Specific AS Interface Descriptor with interface no : 0x%X "
        "alternate setting 0x%X with sampling frequency 0x%X ==>",
        alt.interfaceNumber, alt.alternateSetting, frequency);
    if (ReadStreaming(alt, kActiveAltSettingControl, 1) < 0) return FailAndRecover(kActiveReadRows);
    // A value other than 0 shows that the interface did not fall back. The bitmap is then not
    // looked at.
    if (m_buffer[0] != 0) {
      m_log.AssertUac3(535);
      m_log.AssertUac3(537);
      return true;
    }
    if ((alt.controls & 0x0C) == 0) {
      m_log.Warning(
          "<== Valid Alternate Setting Control is not present in Class-Specific AS Interface Descriptor with "
          "interface no : 0x%X ==>",
          alt.interfaceNumber);
      return true;
    }
    m_log.Info("<== Valid Alternate Setting Control for Class-Specific AS Interface Descriptor with interface no : "
               "0x%X ==>",
               alt.interfaceNumber);
    // The bitmap is read in two requests: one byte to learn bSize, then bSize together with as
    // many bitmap bytes as it announces.
    if (ReadStreaming(alt, kValidAltSettingsControl, 1) < 0) return FailAndRecover(kValidSizeRows);
    const uint8_t size = m_buffer[0];
    // bSize and its bitmap, cut to the buffer: only the bytes received are scanned.
    const size_t length = std::min<size_t>(size + 1u, m_buffer.size());
    // ReadStreaming clears m_buffer, which is why the size was copied out first. The cast loses
    // nothing, as the length is at most the 100 bytes of the buffer.
    const RETURN_CODE received = ReadStreaming(alt, kValidAltSettingsControl, static_cast<uint8_t>(length));
    if (received < 0) return FailAndRecover(kValidBitmapRows);
    // The byte for bSize is taken off what was received. With a size of 4 but 3 bytes received, 2
    // bitmap bytes are left, covering settings 0 to 15.
    const size_t bitmapBytes = std::min<size_t>(size, std::min<size_t>(static_cast<size_t>(received), length) - 1);
    // Setting 10 falls in bitmap byte 1, bit 2, hence m_buffer[2]. A set bit means the device
    // still calls the setting valid at a frequency it cannot carry.
    const size_t byte = alt.alternateSetting / 8u;
    if (byte < bitmapBytes && (m_buffer[1 + byte] >> (alt.alternateSetting % 8u) & 1u) != 0) m_log.AssertUac3(551);
    return true;
  }

  // Entity 0 addresses the interface itself. The buffer is zeroed first so that a short answer
  // leaves no bytes of an earlier read; the length must not exceed the buffer.
  RETURN_CODE ReadStreaming(const AltSetting& alt, uint8_t selector, uint8_t length) {
    m_buffer.fill(0);
    return GetCur(m_device, 0, selector, alt.interfaceNumber, 0, length, m_buffer.data());
  }

  bool FailAndRecover(std::span<const uint16_t> rows) {
    for (uint16_t row : rows) m_log.AssertUac3(row);
    return Recover();
  }

  // Decides whether the walk may go on after a failed request: a device that no longer answers
  // ends the test with an abort line.
  bool Recover() {
    const RETURN_CODE rc = m_device.checkAlive(m_index);
    if (rc >= 0) return true;
    m_log.AbortLine("Could not recover the device. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return false;
  }

  // Result used when no setInterface service is supplied, so that it takes the path of a failed
  // selection.
  static constexpr RETURN_CODE kNoService = static_cast<RETURN_CODE>(0x80000000u);

  Uac3Log& m_log;
  const RequestServices& m_device;
  const StreamingServices& m_streaming;
  std::span<const uint8_t> m_set;
  uint8_t m_index;
  std::array<uint8_t, 100> m_buffer{};
  // Must stay declared after m_buffer, which its initialiser uses: members are initialised in the
  // order of declaration.
  ControlRunContext m_steps;
  uint8_t m_acInterface = 0;
  bool m_clockSeen = false;
};

}  // namespace

// Gives the bytes per service interval for each hertz, scaled by a million to keep whole numbers.
// High speed, subslots of 3 bytes, interval 4 and 8 channels give 3 * 8 * 125 * 8 = 24000.
StreamBandwidth BandwidthOf(_USB_DEVICE_SPEED speed, uint8_t subslotSize, uint8_t interval, uint8_t channels) {
  double microseconds = 0;
  uint64_t limit = 0;
  if (speed == UsbHighSpeed) {
    // Length of a microframe, against 1000 microseconds for a full-speed frame; each limit is the
    // largest isochronous packet at that speed.
    microseconds = 125.0;
    limit = 1024;
  } else if (speed == UsbFullSpeed) {
    microseconds = 1000.0;
    limit = 1023;
  } else {
    return {};
  }
  // The interval is an exponent, so large values grow far beyond 64 bits; a double still holds
  // them.
  const double unit = subslotSize * std::ldexp(1.0, interval - 1) * microseconds * channels;
  // 2^64 is exact in a double; a unit at or above it saturates.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the test must come
  // before the cast.
  const uint64_t whole = unit < kTwoTo64 ? static_cast<uint64_t>(unit) : std::numeric_limits<uint64_t>::max();
  return {whole, limit};
}

// A frequency that needs exactly the limit still fits. With a unit of 24000, 48000 Hz needs 1152
// bytes and exceeds 1024.
bool FrequencyExceeds(uint32_t frequency, const StreamBandwidth& bandwidth) {
  // A 32-bit frequency times a 64-bit unit can need 96 bits. The division drops the fraction:
  // 255900 Hz at a unit of 4000 is 1023.6 bytes, counts as 1023 and passes a limit of 1023.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(frequency) * bandwidth.unit / 1000000u;
  return bytes > bandwidth.limit;
}

void ClockSourceControlTest(Uac3Log& log, const RequestServices& device, const StreamingServices& streaming,
                            std::span<const uint8_t> set, uint8_t configurationIndex) {
  ClockSourceRun(log, device, streaming, set, configurationIndex).Run();
}

}  // namespace uac3
