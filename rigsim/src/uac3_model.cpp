#include <rigsim/uac3_model.h>

#include "uac3_badd.h"
#include "uac3_blocks.h"
#include "uac3_power.h"

#include <platform/clock.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace rigsim {

namespace {

constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;
constexpr uint8_t kClassType = 1;
constexpr uint8_t kCur = 0x01;
constexpr uint8_t kRange = 0x02;
constexpr uint8_t kHighCapability = 0x06;
constexpr uint8_t kMemory = 0x03;
constexpr uint8_t kInterruptEnable = 0x04;
constexpr uint8_t kFirstEntity = 0x02;
constexpr uint8_t kLastEntity = 0x10;
constexpr uint8_t kClassString = 0x05;
constexpr uint8_t kCsString = 0x23;

constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kAudioControl = 0x01;
constexpr uint8_t kAudioStreaming = 0x02;
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kHeader = 0x01;
constexpr uint8_t kMixerUnit = 0x05;
constexpr uint8_t kSelectorUnit = 0x06;
constexpr uint8_t kFeatureUnit = 0x07;
constexpr uint8_t kEffectUnit = 0x08;
constexpr uint8_t kProcessingUnit = 0x09;
constexpr uint8_t kInputTerminal = 0x02;
constexpr uint8_t kOutputTerminal = 0x03;
constexpr uint8_t kAsGeneral = 0x01;
constexpr uint8_t kClockSource = 0x0B;
constexpr uint8_t kClockSelector = 0x0C;
constexpr uint8_t kClockMultiplier = 0x0D;
constexpr uint16_t kUpDownMix = 1;
constexpr uint16_t kStereoExtender = 2;
constexpr uint16_t kParametricEqualizer = 1;
constexpr uint16_t kDynamicRangeCompressor = 4;
constexpr uint8_t kClusterType = 0x26;
constexpr uint8_t kSelectorControl = 0x01;
constexpr uint8_t kModeSelectControl = 0x01;
constexpr uint8_t kIsochronous = 0x01;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kUsageBits = 0x30;
constexpr uint8_t kFeedbackUsage = 0x10;
constexpr uint16_t kSipHeaderLength = 4;
constexpr uint8_t kSubHeaderLength = 4;
constexpr uint8_t kSamplingFrequencyControl = 0x01;
constexpr uint8_t kActiveAltSettingControl = 0x01;
constexpr uint8_t kValidAltSettingsControl = 0x02;
constexpr uint8_t kAudioDataFormatControl = 0x03;
constexpr uint8_t kCsEndpoint = 0x25;
constexpr uint8_t kSspIsochronousCompanion = 0x31;
constexpr uint8_t kEndpointNumber = 0x0F;
constexpr uint8_t kSsEndpointCompanion = 0x30;
constexpr uint32_t kPowerUpFrequency = 48000;
constexpr uint8_t kExtensionUnit = 0x0A;
constexpr uint8_t kConnectorsType = 0x0F;
constexpr uint16_t kReverberation = 2;
constexpr uint16_t kModulationDelay = 3;
constexpr uint8_t kEnableControl = 1;
constexpr uint8_t kInsertionControl = 1;
constexpr uint32_t kLatencyNs = 20833;  // one sample period at 48 kHz

uint16_t U16(std::span<const uint8_t> d, size_t at) {
  return at + 2 <= d.size() ? static_cast<uint16_t>(d[at] | d[at + 1] << 8) : 0;
}
uint32_t U32(std::span<const uint8_t> d, size_t at) {
  if (at + 4 > d.size()) return 0;
  return static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 | static_cast<uint32_t>(d[at + 2]) << 16 |
         static_cast<uint32_t>(d[at + 3]) << 24;
}

// The descriptors of a set, each bounded by its bLength and the set.
std::vector<std::span<const uint8_t>> Split(std::span<const uint8_t> set) {
  std::vector<std::span<const uint8_t>> all;
  size_t at = 0;
  while (at + 2 <= set.size()) {
    const uint8_t length = set[at];
    if (length < 2 || at + length > set.size()) break;
    all.push_back(set.subspan(at, length));
    at += length;
  }
  return all;
}

bool IsInterface(std::span<const uint8_t> d, uint8_t subclass) {
  return d[1] == descriptor_type::kInterface && d.size() >= 9 && d[5] == kAudioClass && d[6] == subclass;
}

// The AudioControl block of each AudioControl interface: the header and the
// descriptors inside its wTotalLength, bounded by the set.
struct ControlBlock {
  uint8_t interface = 0;
  uint32_t headerControls = 0;  // the header's bmControls (D1..0: Latency)
  std::vector<std::span<const uint8_t>> entities;  // after the header
};

std::vector<ControlBlock> ControlBlocks(std::span<const uint8_t> set) {
  std::vector<ControlBlock> blocks;
  const auto all = Split(set);
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    const auto header = all[i + 1];
    if (!IsInterface(all[i], kAudioControl) || header[1] != kCsInterface || header.size() < 6 || header[2] != kHeader)
      continue;
    ControlBlock block{all[i][2], U32(header, 6), {}};
    size_t used = header.size();
    const size_t total = U16(header, 4);
    for (size_t j = i + 2; j < all.size() && used + all[j].size() <= total; ++j) {
      if (all[j][1] != kCsInterface) break;
      block.entities.push_back(all[j]);
      used += all[j].size();
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::optional<std::span<const uint8_t>> Entity(const std::vector<ControlBlock>& blocks, uint8_t interface,
                                               uint8_t id) {
  for (const ControlBlock& block : blocks) {
    if (block.interface != interface) continue;
    for (const auto& d : block.entities)
      if (d.size() >= 4 && d[3] == id) return d;
  }
  return std::nullopt;
}

// A one-byte control whose values run from 1 to `top`, CUR only: the range
// is what SET CUR takes.
Uac3Control OneToTop(uint32_t pair, uint8_t top) {
  Uac3Control c;
  c.size = 1;
  c.writable = pair == 0b11;
  c.value = {1};
  c.range = {1, 0, 1, top, 1};
  return c;
}

using uac3blocks::LittleEndianBytes;
using uac3blocks::OneSubRange;

// A control with one sub-range, programmable when its pair is 0b11.
Uac3Control Ranged(uint32_t pair, uint8_t size, bool isSigned, uint32_t value, uint32_t min, uint32_t max,
                   uint32_t res) {
  Uac3Control c;
  c.writable = pair == 0b11;
  c.size = size;
  c.isSigned = isSigned;
  c.hasRange = true;
  c.value = LittleEndianBytes(value, size);
  c.range = OneSubRange(min, max, res, size);
  return c;
}

// A Feature Unit Control (UAC 3.0, 5.2.1.9) of control selector `cs` with
// its default value and sub-range, as a device of this model serves it.
std::optional<Uac3Control> FeatureControl(uint8_t cs, uint32_t pair) {
  Uac3Control c;
  c.writable = pair == 0b11;
  switch (cs) {
    case 1:   // Mute
    case 7:   // Automatic Gain
    case 9:   // Bass Boost
    case 10:  // Loudness
    case 13:  // Phase Inverter: booleans, CUR only
      c.size = 1;
      c.value = {0};
      c.range = OneSubRange(0, 1, 1, 1);  // the values SET CUR takes
      return c;
    case 2:  // Volume, 1/256 dB: -60 dB to 0 dB, and silence
      c = Ranged(pair, 2, true, 0xF400, 0xC400, 0x0000, 0x0100);
      c.alsoTaken = 0x8000;
      return c;
    case 3:
    case 4:
    case 5:  // Bass, Mid, Treble, 1/4 dB: -12 dB to +12 dB
      return Ranged(pair, 1, true, 0, 0xD0, 0x30, 1);
    case 6:  // Graphic Equalizer: two bands, gains over the whole signed byte
      c = Ranged(pair, 1, true, 0, 0x80, 0x7F, 1);
      c.bandBlock = true;
      c.value = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
      return c;
    case 8:  // Delay, 1/64 ms
      return Ranged(pair, 4, false, 0, 0, 0x00010000, 1);
    case 11:
    case 12:  // Input Gain and Input Gain Pad, 1/256 dB: -12 dB to +12 dB
      return Ranged(pair, 2, true, 0, 0xF400, 0x0C00, 0x0100);
    default:
      return std::nullopt;
  }
}

// The control selector `cs` of channel `channel` of a Feature Unit: its bit
// pair in bmaControls(channel).
std::optional<Uac3Control> DeclaredFeature(std::span<const uint8_t> d, uint8_t cs, uint8_t channel) {
  if (d.size() < 11 || cs == 0 || cs > 13) return std::nullopt;
  const size_t channels = (d.size() - 7) / 4;
  if (channel >= channels) return std::nullopt;
  const uint32_t pair = (U32(d, 5 + 4 * static_cast<size_t>(channel)) >> (2 * (cs - 1))) & 0b11;
  if (pair == 0) return std::nullopt;
  return FeatureControl(cs, pair);
}

// The effect unit controls (UAC 3.0, 5.2.1.10) of channel `channel`, declared
// in bmaControls(channel) at 7 + 4 * channel: a parametric equalizer
// section's Center Frequency (Hz), Q Factor and Gain (1/256 dB), a dynamic
// range compressor's Compression Ratio, MaxAmpl, Threshold (1/256 dB),
// Attack and Release Time (1/256 ms).
std::optional<Uac3Control> DeclaredEffect(std::span<const uint8_t> d, uint8_t cs, uint8_t channel) {
  if (d.size() < 13 || channel >= (d.size() - 9) / 4) return std::nullopt;
  const uint32_t controls = U32(d, 7 + 4 * static_cast<size_t>(channel));
  const uint16_t type = U16(d, 4);
  // A parametric equalizer's first pair is its Center Frequency (selector
  // 2); a compressor's first pair is its Enable Control (selector 1).
  const int first = type == kParametricEqualizer ? 2 : 1;
  if (cs < first || cs - first > 15) return std::nullopt;
  const uint32_t pair = (controls >> (2 * (cs - first))) & 0b11;
  if (pair == 0) return std::nullopt;
  if (type == kParametricEqualizer) {
    if (cs == 2) return Ranged(pair, 4, false, 1000, 20, 20000, 1);
    if (cs == 3) return Ranged(pair, 4, false, 0x0100, 0x0010, 0x1000, 1);
    if (cs == 4) return Ranged(pair, 2, true, 0, 0xF400, 0x0C00, 0x0100);
  }
  if (type == kDynamicRangeCompressor) {
    if (cs == 2) return Ranged(pair, 2, false, 0x0100, 0x0100, 0x1400, 0x0080);
    if (cs == 3) return Ranged(pair, 2, true, 0, 0xE000, 0x0000, 0x0100);
    if (cs == 4) return Ranged(pair, 2, true, 0xF400, 0xC400, 0x0000, 0x0100);
    if (cs == 5 || cs == 6) return Ranged(pair, 2, false, 0x0400, 0x0001, 0x0FA0, 1);
  }
  return std::nullopt;
}

// The Mixer Control of mixer control number `mcn`: one per bit of
// bmMixerControls (bLength - bNrInPins - 13 bytes at 7 + bNrInPins), host
// programmable when the bit is set; 1/256 dB, -60 dB to 0 dB, and silence.
std::optional<Uac3Control> DeclaredMixer(std::span<const uint8_t> d, uint8_t selector, uint8_t mcn) {
  const size_t pins = d[4];
  if (selector != 1 || d.size() < 13 + pins) return std::nullopt;
  const size_t bytes = d.size() - 13 - pins;
  if (mcn / 8u >= bytes) return std::nullopt;
  const bool programmable = ((d[7 + pins + mcn / 8u] >> (mcn % 8u)) & 1) != 0;
  Uac3Control c = Ranged(programmable ? 0b11 : 0b01, 2, true, 0, 0xC400, 0x0000, 0x0100);
  c.alsoTaken = 0x8000;
  return c;
}

// A processing unit's control: the Up/Down-mix Mode Select (CUR only, 1 to
// bNrModes) and the Stereo Extender Width (0 to 255), each the pair D1..0 of
// bmControls at offset 10.
std::optional<Uac3Control> DeclaredProcessing(std::span<const uint8_t> d, uint8_t selector) {
  if (selector != kModeSelectControl || d.size() < 14) return std::nullopt;
  const uint32_t pair = U32(d, 10) & 0b11;
  if (pair == 0) return std::nullopt;
  if (U16(d, 4) == kUpDownMix && d.size() >= 15 && d[14] != 0) return OneToTop(pair, d[14]);
  if (U16(d, 4) == kStereoExtender) return Ranged(pair, 1, false, 0x40, 0x00, 0xFF, 1);
  return std::nullopt;
}

// A clock multiplier's Numerator (D1..0) and Denominator (D3..2), 1 to
// 65535.
std::optional<Uac3Control> DeclaredMultiplier(std::span<const uint8_t> d, uint8_t selector) {
  if (d.size() < 6 || selector == 0 || selector > 2) return std::nullopt;
  const uint32_t pair = (d[5] >> (2 * (selector - 1))) & 0b11;
  if (pair == 0) return std::nullopt;
  return Ranged(pair, 2, false, 1, 1, 0xFFFF, 1);
}

// A clock source's Sampling Frequency (D1..0 of bmControls at offset 5; Hz,
// one continuous sub-range) and Clock Validity (D3..2; read-only whatever
// its pair says, CUR only, and the clock is valid).
std::optional<Uac3Control> DeclaredClockSource(std::span<const uint8_t> d, uint8_t selector) {
  if (d.size() < 9 || selector == 0 || selector > 2) return std::nullopt;
  const uint32_t pair = (U32(d, 5) >> (2 * (selector - 1))) & 0b11;
  if (pair == 0) return std::nullopt;
  if (selector == kSamplingFrequencyControl) return Ranged(pair, 4, false, kPowerUpFrequency, 8000, 768000, 1);
  Uac3Control validity;
  validity.value = {1};
  return validity;
}

// An Underflow or Overflow Control (UAC 3.0, 5.2.1.4.2 and 5.2.1.4.3): a
// read-only boolean, CUR only, that reports a calculation fault since it was
// last read; the read clears it.
Uac3Control FlowFlag() {
  Uac3Control c;
  c.value = {0};
  c.clearedByRead = true;
  return c;
}

// The Latency Control (UAC 3.0, 5.2.1.5): read only, CUR only, in ns.
Uac3Control LatencyControl() {
  Uac3Control c;
  c.size = 4;
  c.value = LittleEndianBytes(kLatencyNs, 4);
  return c;
}

// An effect unit's Enable Control (UAC 3.0, 5.2.1.4.1): the master channel
// only, host programmable, CUR only, the effect enabled at power-up.
Uac3Control EnableControl() {
  Uac3Control c;
  c.writable = true;
  c.value = {1};
  c.range = OneSubRange(0, 1, 1, 1);  // the values SET CUR takes
  return c;
}

bool PairDeclared(uint32_t controls, unsigned pair) { return ((controls >> (2 * pair)) & 0b11) != 0; }

// The Underflow and Overflow Controls of an entity whose bmControls hold
// them as the pairs `underflowPair` and the next, at `underflowSelector`
// and the next.
std::optional<Uac3Control> DeclaredFlow(uint32_t controls, unsigned underflowPair, uint8_t underflowSelector,
                                        uint8_t selector) {
  if (selector != underflowSelector && selector != underflowSelector + 1) return std::nullopt;
  if (!PairDeclared(controls, underflowPair + (selector - underflowSelector))) return std::nullopt;
  return FlowFlag();
}

// The Latency Control's selector per entity kind (UAC 3.0, A.23), 0 where
// the kind has none.
uint8_t LatencySelector(std::span<const uint8_t> d) {
  switch (d[2]) {
    case kInputTerminal:
    case kOutputTerminal: return 5;
    case kMixerUnit: return 4;
    case kSelectorUnit: return 2;
    case kFeatureUnit: return 16;
    case kExtensionUnit: return 3;
    case kEffectUnit:
      switch (U16(d, 4)) {
        case kParametricEqualizer: return 7;
        case kReverberation: return 11;
        case kModulationDelay:
        case kDynamicRangeCompressor: return 9;
        default: return 0;
      }
    case kProcessingUnit: return U16(d, 4) == kUpDownMix || U16(d, 4) == kStereoExtender ? 4 : 0;
    default: return 0;
  }
}

// The controls that terminals and units other than the ones above carry:
// a terminal's Overload, Underflow and Overflow (its Insertion Control is
// the model's, from its connectors), the flow controls of mixers (per
// mixer control number), processing and extension units, and an effect
// unit's Enable and flow controls.
std::optional<Uac3Control> DeclaredEntityControl(std::span<const uint8_t> d, uint8_t selector, uint8_t channel) {
  switch (d[2]) {
    case kInputTerminal:
    case kOutputTerminal: {
      const uint32_t controls = U32(d, d[2] == kInputTerminal ? 8 : 9);
      if (channel != 0) return std::nullopt;
      if (selector == 2) return PairDeclared(controls, 1) ? std::optional<Uac3Control>(FlowFlag()) : std::nullopt;
      return DeclaredFlow(controls, 2, 3, selector);
    }
    case kMixerUnit: {
      const size_t pins = d[4];
      if (d.size() < 13 + pins || channel / 8u >= d.size() - 13 - pins) return std::nullopt;
      return DeclaredFlow(U32(d, d.size() - 6), 0, 2, selector);
    }
    case kProcessingUnit:
      if (channel != 0 || d.size() < 14 || (U16(d, 4) != kUpDownMix && U16(d, 4) != kStereoExtender))
        return std::nullopt;
      return DeclaredFlow(U32(d, 10), 1, 2, selector);
    case kExtensionUnit:
      if (channel != 0 || d.size() < 7) return std::nullopt;
      return DeclaredFlow(U32(d, 9 + static_cast<size_t>(d[6])), 0, 1, selector);
    case kEffectUnit: {
      if (selector == kEnableControl) {
        const uint16_t type = U16(d, 4);
        if (channel != 0 || type < kParametricEqualizer || type > kDynamicRangeCompressor) return std::nullopt;
        return EnableControl();
      }
      if (d.size() < 13 || channel >= (d.size() - 9) / 4) return std::nullopt;
      const uint32_t controls = U32(d, 7 + 4 * static_cast<size_t>(channel));
      switch (U16(d, 4)) {
        case kParametricEqualizer: return DeclaredFlow(controls, 3, 5, selector);
        case kReverberation: return DeclaredFlow(controls, 7, 9, selector);
        case kModulationDelay:
        case kDynamicRangeCompressor: return DeclaredFlow(controls, 6, 7, selector);
        default: return std::nullopt;
      }
    }
    default: return std::nullopt;
  }
}

// The control that the entity descriptor declares, if it declares it.
std::optional<Uac3Control> Declared(std::span<const uint8_t> d, uint8_t selector, uint8_t channel) {
  if (d.size() < 5) return std::nullopt;
  if (std::optional<Uac3Control> c = DeclaredEntityControl(d, selector, channel)) return c;
  if (d[2] == kFeatureUnit) return DeclaredFeature(d, selector, channel);
  if (d[2] == kEffectUnit) return DeclaredEffect(d, selector, channel);
  if (d[2] == kMixerUnit) return DeclaredMixer(d, selector, channel);
  if (channel != 0) return std::nullopt;
  if ((d[2] == kSelectorUnit || d[2] == kClockSelector) && selector == kSelectorControl && d.size() >= 6) {
    // bmControls sits 6 bytes before the end in both; the value names an
    // input pin.
    const uint32_t pair = U32(d, d.size() - 6) & 0b11;
    if (pair == 0 || d[4] == 0) return std::nullopt;
    return OneToTop(pair, d[4]);
  }
  if (d[2] == kProcessingUnit) return DeclaredProcessing(d, selector);
  if (d[2] == kClockMultiplier) return DeclaredMultiplier(d, selector);
  if (d[2] == kClockSource) return DeclaredClockSource(d, selector);
  return std::nullopt;
}

uint32_t LittleEndian(std::span<const uint8_t> bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 4; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return value;
}

// A value of `size` bytes widened with the control's signedness, so that
// signed sub-ranges compare in order.
int64_t Widen(std::span<const uint8_t> bytes, uint8_t size, bool isSigned) {
  const uint32_t raw = LittleEndian(bytes.first(std::min<size_t>(size, bytes.size())));
  if (!isSigned || size >= 4) return isSigned ? static_cast<int32_t>(raw) : static_cast<int64_t>(raw);
  const uint32_t sign = 1u << (8 * size - 1);
  return static_cast<int64_t>(raw & (sign - 1)) - static_cast<int64_t>(raw & sign);
}

// Whether a value lies inside one of the block's sub-ranges.
bool InsideRange(const Uac3Control& c, std::span<const uint8_t> value) {
  const std::span<const uint8_t> block(c.range);
  if (block.size() < 2 || value.size() < c.size) return false;
  const size_t triplet = 3 * static_cast<size_t>(c.size);
  const size_t count = std::min<size_t>(U16(block, 0), (block.size() - 2) / triplet);
  const int64_t v = Widen(value, c.size, c.isSigned);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 2 + i * triplet;
    const int64_t min = Widen(block.subspan(at, c.size), c.size, c.isSigned);
    const int64_t max = Widen(block.subspan(at + c.size, c.size), c.size, c.isSigned);
    if (v >= min && v <= max) return true;
  }
  return false;
}

// A Graphic Equalizer block: its bitmap announces exactly the bands that
// follow it, each inside the band range.
bool ValidBandBlock(const Uac3Control& c, std::span<const uint8_t> data) {
  if (data.size() < 4) return false;
  const auto bands = static_cast<size_t>(std::popcount(LittleEndian(data.first(4))));
  if (data.size() != 4 + bands) return false;
  for (size_t i = 4; i < data.size(); ++i)
    if (!InsideRange(c, data.subspan(i, 1))) return false;
  return true;
}

// Whether SET CUR takes `data` for the control.
bool TakesValue(const Uac3Control& c, std::span<const uint8_t> data) {
  if (c.bandBlock) return ValidBandBlock(c, data);
  if (data.size() != c.size) return false;
  if (c.alsoTaken && LittleEndian(data) == *c.alsoTaken) return true;
  return InsideRange(c, data);
}

// The bytes one service interval of an alternate setting can move: its
// isochronous data endpoint's wMaxPacketSize (with the extra transactions of
// a high-bandwidth one at high speed, the companion's wBytesPerInterval at
// SuperSpeed), never above what a full- or high-speed interval allows.
uint64_t IntervalCapacity(std::span<const uint8_t> endpoint, std::span<const uint8_t> companion, UsbSpeed speed) {
  const uint16_t w = U16(endpoint, 4);
  if (IsSuperSpeedFamily(speed)) return companion.empty() ? (w & 0x7FFu) : U16(companion, 4);
  if (speed != UsbSpeed::High) return std::min<uint64_t>(w & 0x3FFu, 1023);
  return std::min<uint64_t>(static_cast<uint64_t>(w & 0x7FFu) * (1 + ((w >> 11) & 0x3u)), 1024);
}

// The bytes of samples one service interval needs, rounded up: the interval
// is 2^(bInterval - 1) frames (1 ms) at full speed, microframes (125 us)
// above it.
uint64_t IntervalBytes(uint64_t frequency, uint8_t subslot, uint8_t channels, uint8_t interval, UsbSpeed speed) {
  const unsigned exponent = std::clamp<unsigned>(interval, 1, 16) - 1;
  const unsigned __int128 microseconds =
      static_cast<unsigned __int128>(speed == UsbSpeed::High || IsSuperSpeedFamily(speed) ? 125 : 1000) << exponent;
  const unsigned __int128 total = static_cast<unsigned __int128>(frequency) * subslot * channels * microseconds;
  return static_cast<uint64_t>((total + 999999) / 1000000);
}

DeviceReply CopyOut(std::span<const uint8_t> source, std::span<uint8_t> data) {
  const size_t n = std::min(source.size(), data.size());
  if (n != 0) std::memcpy(data.data(), source.data(), n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

// An isochronous data endpoint of an AudioStreaming setting.
struct StreamingEndpoint {
  uint16_t wMaxPacketSize = 0;
  bool auxiliaryProtocols = false;  // its setting's AS interface declares some
};

// The endpoint `address` among the settings selected now (`selected` gives
// an interface's setting).
template <class Selected>
std::optional<StreamingEndpoint> SelectedStreamingEndpoint(std::span<const uint8_t> set, uint8_t address,
                                                          Selected selected) {
  const auto all = Split(set);
  bool inSelected = false;
  bool aux = false;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto d = all[i];
    if (d[1] == descriptor_type::kInterface) {
      inSelected = IsInterface(d, kAudioStreaming) && d[3] != 0 && selected(d[2]) == d[3];
      const bool general = i + 1 < all.size() && all[i + 1][1] == kCsInterface && all[i + 1].size() >= 22 &&
                           all[i + 1][2] == kHeader;
      aux = general && U16(all[i + 1], 20) != 0;
      continue;
    }
    if (!inSelected || d[1] != descriptor_type::kEndpoint || d.size() < 7 || d[2] != address) continue;
    // A feedback endpoint carries the rate, not audio: its value is not
    // modelled, so it is left to the base (which stalls it).
    if ((d[3] & 0x03) != kIsochronous || (d[3] & kUsageBits) == kFeedbackUsage) return std::nullopt;
    return StreamingEndpoint{U16(d, 4), aux};
  }
  return std::nullopt;
}

// What one service interval carries: wMaxPacketSize times the transactions
// per microframe that its bits 12..11 add.
size_t PacketCapacity(uint16_t wMaxPacketSize) {
  return static_cast<size_t>(wMaxPacketSize & 0x7FF) * (((wMaxPacketSize >> 11) & 0x3) + 1u);
}

// A packet of silence, framed when its setting uses auxiliary protocols.
uint32_t FillPacket(std::span<uint8_t> data, const StreamingEndpoint& endpoint, const Uac3Stream& stream) {
  const size_t n = std::min(data.size(), PacketCapacity(endpoint.wMaxPacketSize));
  std::fill_n(data.begin(), n, uint8_t{0});
  if (endpoint.auxiliaryProtocols) {
    const uint8_t sip[] = {static_cast<uint8_t>(stream.sipFlags & 0xFF), static_cast<uint8_t>(stream.sipFlags >> 8),
                           kSipHeaderLength & 0xFF, kSipHeaderLength >> 8, kSubHeaderLength, 0x00,
                           stream.subHeaderOffset, 0x00};
    std::copy_n(sip, std::min(n, sizeof sip), data.begin());
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

Uac3Model::Uac3Model(std::string name, UsbSpeed speed, DescriptorSet descriptors, Uac3Spec spec,
                     std::vector<FaultRule> faults)
    : DescriptorDevice(std::move(name), speed, std::move(descriptors), std::move(faults)),
      spec_(std::move(spec)),
      power_(std::make_unique<uac3power::PowerDomains>(spec_.power)) {}

Uac3Model::~Uac3Model() = default;

void Uac3Model::OnAttach(UsbSpeed linkSpeed) {
  DescriptorDevice::OnAttach(linkSpeed);
  values_.clear();
  inten_.clear();
  statusMessage_.reset();
  power_->Reset();
}

void Uac3Model::OnBusReset() {
  DescriptorDevice::OnBusReset();
  values_.clear();
  inten_.clear();
  statusMessage_.reset();
  power_->Reset();
}

void Uac3Model::OnLinkStateChanged(uint8_t linkState) {
  DescriptorDevice::OnLinkStateChanged(linkState);
  constexpr uint8_t kSuspended = 3;  // U3 (L2 on a USB 2 link)
  if (linkState == kSuspended && spec_.power.statesLostOnSuspend) power_->Reset();
}

uint32_t Uac3Model::CurrentMa() const {
  const Bytes* set = CurrentSet();
  return power_->CurrentMa(CurrentIndex(), set != nullptr ? std::span<const uint8_t>(*set) : std::span<const uint8_t>(),
                           kx::platform::MonotonicUs());
}

DeviceReply Uac3Model::Transfer(uint8_t endpointAddress, std::span<uint8_t> data) {
  const Bytes* set = CurrentSet();
  const std::optional<StreamingEndpoint> endpoint =
      set == nullptr ? std::nullopt
                     : SelectedStreamingEndpoint(*set, endpointAddress,
                                                 [this](uint8_t interface) { return AlternateSetting(interface); });
  if (!endpoint && IsStatusEndpoint(endpointAddress)) {
    // The status interrupt endpoint NAKs until the function has something to report.
    if (statusMessage_) {
      const DeviceReply reply = CopyOut(*statusMessage_, data);
      statusMessage_.reset();
      return reply;
    }
    const std::optional<Bytes> message = power_->TakeInterrupt();
    if (!message) return DeviceReply::NoAnswer();
    return CopyOut(*message, data);
  }
  if (!endpoint) return DescriptorDevice::Transfer(endpointAddress, data);
  if ((endpointAddress & kDirectionIn) != 0) return DeviceReply::Ack(FillPacket(data, *endpoint, spec_.stream));
  if (spec_.stream.outStalls) return DeviceReply::Stall();
  return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
}

std::optional<uint8_t> Uac3Model::CurrentIndex() const {
  if (State() != DeviceState::Configured) return std::nullopt;
  const auto& configurations = Descriptors().configurations;
  for (size_t i = 0; i < configurations.size(); ++i)
    if (configurations[i].size() >= 6 && configurations[i][5] == Configuration()) return static_cast<uint8_t>(i);
  return std::nullopt;
}

const Bytes* Uac3Model::CurrentSet() const {
  const std::optional<uint8_t> index = CurrentIndex();
  return index ? &Descriptors().configurations[*index] : nullptr;
}

DeviceReply Uac3Model::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  if (setup.Type() != kClassType) return DescriptorDevice::Standard(setup, data);
  return Sized(setup, ClassRequest(AsTaken(setup), data), data);
}

SetupPacket Uac3Model::AsTaken(const SetupPacket& setup) const {
  const auto rule = std::find_if(spec_.misaddressed.begin(), spec_.misaddressed.end(),
                                 [&](const Uac3Misaddressed& m) { return m.request == setup.bRequest; });
  const Bytes* set = CurrentSet();
  if (rule == spec_.misaddressed.end() || set == nullptr) return setup;
  const std::vector<ControlBlock> blocks = ControlBlocks(*set);
  if (blocks.empty()) return setup;
  SetupPacket taken = setup;
  const auto entity = static_cast<uint8_t>(setup.wIndex >> 8);
  const auto withInterface = [&](uint8_t interface) {
    taken.wIndex = static_cast<uint16_t>(entity << 8 | interface);
  };
  if (rule->endpoint && setup.Recipient() == kRecipientEndpoint) {
    taken.bmRequestType = static_cast<uint8_t>((setup.bmRequestType & ~0x1Fu) | kRecipientInterface);
    withInterface(blocks.front().interface);
  }
  const auto interface = static_cast<uint8_t>(taken.wIndex & 0xFF);
  const auto all = Split(*set);
  const bool known = std::any_of(all.begin(), all.end(), [&](std::span<const uint8_t> d) {
    return d[1] == descriptor_type::kInterface && d.size() >= 9 && d[2] == interface;
  });
  if (rule->anyInterface && taken.Recipient() == kRecipientInterface && !known) withInterface(blocks.front().interface);
  if (!rule->anyEntity || taken.Recipient() != kRecipientInterface) return taken;
  const auto takenInterface = static_cast<uint8_t>(taken.wIndex & 0xFF);
  if (setup.bRequest == kHighCapability) {
    taken.wIndex = takenInterface;
  } else if ((setup.bRequest == kCur || setup.bRequest == kRange) && entity != 0 &&
             !Entity(blocks, takenInterface, entity)) {
    const std::optional<uint8_t> standIn = StandInEntity(takenInterface, static_cast<uint8_t>(setup.wValue >> 8),
                                                         static_cast<uint8_t>(setup.wValue & 0xFF));
    if (standIn) taken.wIndex = static_cast<uint16_t>(*standIn << 8 | takenInterface);
  }
  return taken;
}

std::optional<uint8_t> Uac3Model::StandInEntity(uint8_t interface, uint8_t selector, uint8_t channel) const {
  for (const ControlBlock& block : ControlBlocks(*CurrentSet())) {
    if (block.interface != interface) continue;
    for (const auto& d : block.entities)
      if (d.size() >= 4 && d[3] != 0 && ControlOf(interface, d[3], selector, channel)) return d[3];
  }
  return std::nullopt;
}

DeviceReply Uac3Model::Sized(const SetupPacket& setup, DeviceReply reply, std::span<uint8_t> data) const {
  if (reply.kind != DeviceReply::Kind::Ack || !setup.DeviceToHost()) return reply;
  for (const Uac3AnswerLength& rule : spec_.answerLengths) {
    if (rule.request != setup.bRequest || (rule.entity && *rule.entity != setup.wIndex >> 8) ||
        (rule.selector && *rule.selector != setup.wValue >> 8))
      continue;
    if (rule.longBy != 0) return DeviceReply::Error(status_byte::kBabble, static_cast<uint32_t>(data.size()));
    reply.length = reply.length > rule.shortBy ? reply.length - rule.shortBy : 0;
  }
  return reply;
}

DeviceReply Uac3Model::ClassRequest(const SetupPacket& setup, std::span<uint8_t> data) {
  if (setup.Recipient() == kRecipientEndpoint && (setup.bRequest == kCur || setup.bRequest == kRange))
    return EndpointControlRequest(setup, data);
  if (setup.Recipient() != kRecipientInterface) return DeviceReply::Stall();
  if (setup.bRequest == kHighCapability) return HighCapability(setup, data);
  if (setup.bRequest == kClassString) return ClassString(setup, data);
  if (setup.bRequest == kCur || setup.bRequest == kRange) return ControlRequest(setup, data);
  if (setup.bRequest == kInterruptEnable) return InterruptEnable(setup, data);
  if (setup.bRequest == kMemory && spec_.memoryAnswered && setup.DeviceToHost()) {
    std::fill(data.begin(), data.end(), uint8_t{0});
    return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
  }
  return DeviceReply::Stall();
}

DeviceReply Uac3Model::InterruptEnable(const SetupPacket& setup, std::span<uint8_t> data) {
  const std::optional<uint8_t> index = CurrentIndex();
  const auto interface = static_cast<uint8_t>(setup.wIndex & 0xFF);
  const auto id = static_cast<uint8_t>(setup.wIndex >> 8);
  if (!index || setup.wValue != 0 || data.size() != 1) return DeviceReply::Stall();
  const auto entity = Entity(ControlBlocks(*CurrentSet()), interface, id);
  if (!entity || (*entity)[2] < kFirstEntity || (*entity)[2] > kLastEntity) return DeviceReply::Stall();
  const auto listed = [id](const std::vector<uint8_t>& ids) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  if (listed(spec_.inten.refused)) return DeviceReply::Stall();
  const std::tuple<uint8_t, uint8_t, uint8_t> key{*index, interface, id};
  if (setup.DeviceToHost()) {
    if (listed(spec_.inten.getRefused)) return DeviceReply::Stall();
    const auto set = inten_.find(key);
    data[0] = set != inten_.end() ? set->second : spec_.inten.powerUp;
    return DeviceReply::Ack(1);
  }
  if (data[0] > 1 && !spec_.inten.takesAnyValue) return DeviceReply::Stall();
  inten_[key] = data[0];
  // A status message: the entity's interrupt, CUR attribute, on its interface.
  if (spec_.inten.raisesInterrupt) statusMessage_ = Bytes{0x00, 0x01, 0x00, 0x00, interface, id};
  return DeviceReply::Ack(1);
}

bool Uac3Model::IsStatusEndpoint(uint8_t address) const {
  const Bytes* set = CurrentSet();
  if (set == nullptr || (address & kDirectionIn) == 0) return false;
  bool inControl = false;
  for (const auto& d : Split(*set)) {
    if (d[1] == descriptor_type::kInterface) inControl = IsInterface(d, kAudioControl);
    else if (inControl && d[1] == descriptor_type::kEndpoint && d.size() >= 7 && d[2] == address && (d[3] & 0x03) == 0x03)
      return true;
  }
  return false;
}

DeviceReply Uac3Model::HighCapability(const SetupPacket& setup, std::span<uint8_t> data) const {
  const std::optional<uint8_t> index = CurrentIndex();
  if (!index || !setup.DeviceToHost() || (setup.wIndex >> 8) != 0) return DeviceReply::Stall();
  const Bytes* descriptor = nullptr;
  for (const Uac3HighCapability& hc : spec_.highCapability)
    if (hc.configuration == *index && hc.id == setup.wValue) descriptor = &hc.bytes;
  if (descriptor == nullptr) return DeviceReply::Stall();
  const uint8_t interface = static_cast<uint8_t>(setup.wIndex);
  const bool cluster = descriptor->size() >= 3 && (*descriptor)[2] == kClusterType;
  const auto all = Split(*CurrentSet());
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i][1] != descriptor_type::kInterface || all[i].size() < 9 || all[i][2] != interface) continue;
    if (IsInterface(all[i], kAudioControl)) return CopyOut(*descriptor, data);
    // An AudioStreaming interface serves the cluster its AS interface descriptor names.
    const bool names = i + 1 < all.size() && all[i + 1][1] == kCsInterface && all[i + 1][2] == kHeader &&
                       U16(all[i + 1], 8) == setup.wValue;
    if (cluster && IsInterface(all[i], kAudioStreaming) && names) return CopyOut(*descriptor, data);
  }
  return DeviceReply::Stall();
}

bool Uac3Model::OwnString(uint8_t index, std::string& text) const {
  const auto found = Descriptors().strings.find(index);
  if (found == Descriptors().strings.end() || found->second.size() < 2) return false;
  // The UTF-16LE text of the standard string descriptor, kept to its ASCII.
  text.clear();
  for (size_t i = 2; i + 1 < found->second.size() && i < found->second[0]; i += 2)
    text.push_back(static_cast<char>(found->second[i]));
  return true;
}

DeviceReply Uac3Model::ClassString(const SetupPacket& setup, std::span<uint8_t> data) const {
  const std::optional<uint8_t> index = CurrentIndex();
  if (!index || !setup.DeviceToHost() || (setup.wIndex >> 8) != 0) return DeviceReply::Stall();
  const Uac3String* string = nullptr;
  for (const Uac3String& s : spec_.strings)
    if (s.configuration == *index && s.id == setup.wValue) string = &s;
  if (string != nullptr && string->text.size() > 0xFFFF - 4) return DeviceReply::Stall();
  const uint8_t interface = static_cast<uint8_t>(setup.wIndex);
  for (const auto& d : Split(*CurrentSet())) {
    if (d[1] != descriptor_type::kInterface || d.size() < 9 || d[2] != interface) continue;
    if (!IsInterface(d, kAudioControl)) break;
    std::string text;
    uint8_t type = kCsString;
    if (string != nullptr) {
      text = string->text;
      type = string->descriptorType;
    } else if (d[8] == 0 || setup.wValue != d[8] || !OwnString(d[8], text)) {
      return DeviceReply::Stall();
    }
    const size_t length = 4 + text.size();
    Bytes descriptor = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8), type, 0x00};
    descriptor.insert(descriptor.end(), text.begin(), text.end());
    return CopyOut(descriptor, data);
  }
  return DeviceReply::Stall();
}

std::optional<Uac3Control> Uac3Model::Learned(uint8_t index, uint8_t interface, uint8_t entity, uint8_t selector,
                                              uint8_t channel) const {
  if (entity == 0 || index >= Descriptors().configurations.size()) return std::nullopt;
  const auto blocks = ControlBlocks(Descriptors().configurations[index]);
  const auto descriptor = Entity(blocks, interface, entity);
  std::optional<Uac3Control> control;
  if (descriptor) {
    const auto d = *descriptor;
    control = Declared(d, selector, channel);
    const bool terminal = d[2] == kInputTerminal || d[2] == kOutputTerminal;
    if (!control && channel == 0 && selector != 0 && selector == LatencySelector(d)) {
      // The header's bmControls declare Latency for the whole block.
      for (const ControlBlock& block : blocks)
        if (block.interface == interface && (block.headerControls & 0b11) != 0) control = LatencyControl();
    } else if (!control && channel == 0 && selector == kInsertionControl && terminal && d.size() >= 17 &&
               PairDeclared(U32(d, d[2] == kInputTerminal ? 8 : 9), 0)) {
      control = Insertion(index, U16(d, d[2] == kInputTerminal ? 16 : 15), d[3]);
    }
  } else if (const auto function = badd::FunctionAt(Descriptors().configurations[index], interface)) {
    // A BADD function's entities are those of its profile.
    const bool plugged = std::find(spec_.unplugged.begin(), spec_.unplugged.end(), entity) == spec_.unplugged.end();
    control = badd::Control(*function, entity, selector, channel, plugged);
  }
  if (control) ApplyOverrides(index, entity, selector, channel, *control);
  return control;
}

Uac3Control Uac3Model::Insertion(uint8_t index, uint16_t connectorsId, uint8_t terminal) const {
  size_t connectors = 0;
  for (const Uac3HighCapability& hc : spec_.highCapability)
    if (hc.configuration == index && hc.id == connectorsId && hc.bytes.size() > 6 && hc.bytes[3] == kConnectorsType)
      connectors = hc.bytes[6];
  const bool plugged = std::find(spec_.unplugged.begin(), spec_.unplugged.end(), terminal) == spec_.unplugged.end();
  const size_t bytes = std::max<size_t>(1, (connectors + 7) / 8);
  Uac3Control c;
  c.value.assign(1 + bytes, 0);
  c.value[0] = static_cast<uint8_t>(bytes);
  for (size_t i = 0; plugged && i < connectors; ++i) c.value[1 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  c.size = static_cast<uint8_t>(c.value.size());
  return c;
}

void Uac3Model::ApplyOverrides(uint8_t index, uint8_t entity, uint8_t selector, uint8_t channel,
                               Uac3Control& control) const {
  for (const Uac3ControlOverride& o : spec_.controls) {
    if (o.configuration != index || o.entity != entity || o.selector != selector || o.channel != channel) continue;
    if (o.raised && !control.value.empty()) control.value[0] = 1;
    if (o.cur) {
      control.value = *o.cur;
      control.size = static_cast<uint8_t>(o.cur->size());
      control.clearedByRead = false;
    }
    if (o.range) {
      // A device given a RANGE block answers GET RANGE with it.
      control.range = *o.range;
      control.hasRange = true;
    }
    if (o.setCur) control.setCur = *o.setCur;
  }
}

// One alternate setting of an AudioStreaming interface: the class-specific
// AS interface descriptor right after its interface descriptor, and its
// isochronous data endpoint (the first that is not a feedback endpoint) with
// the SuperSpeed companion after it; each empty when absent.
struct Uac3Model::StreamingSetting {
  uint8_t interface = 0;
  uint8_t alternate = 0;
  std::span<const uint8_t> general;
  std::span<const uint8_t> endpoint;
  std::span<const uint8_t> companion;
  std::span<const uint8_t> classSpecific;  // the class-specific endpoint descriptor after them
};

std::vector<Uac3Model::StreamingSetting> Uac3Model::StreamingSettings(std::span<const uint8_t> set) {
  std::vector<StreamingSetting> settings;
  const auto all = Split(set);
  bool inStreaming = false;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto d = all[i];
    const bool follows = i + 1 < all.size();
    if (d[1] == descriptor_type::kInterface) {
      inStreaming = IsInterface(d, kAudioStreaming);
      if (!inStreaming) continue;
      settings.push_back({d[2], d[3], {}, {}, {}, {}});
      if (follows && all[i + 1][1] == kCsInterface && all[i + 1].size() >= 19 && all[i + 1][2] == kAsGeneral)
        settings.back().general = all[i + 1];
    } else if (inStreaming && d[1] == descriptor_type::kEndpoint && d.size() >= 7 &&
               settings.back().endpoint.empty() && ((d[3] >> 4) & 0x3) != 0x1) {
      settings.back().endpoint = d;
      size_t next = i + 1;
      if (next < all.size() && all[next][1] == kSsEndpointCompanion && all[next].size() >= 6)
        settings.back().companion = all[next];
      while (next < all.size() && (all[next][1] == kSsEndpointCompanion || all[next][1] == kSspIsochronousCompanion))
        ++next;
      if (next < all.size() && all[next][1] == kCsEndpoint) settings.back().classSpecific = all[next];
    }
  }
  return settings;
}

std::optional<uint64_t> Uac3Model::ClockFrequency(uint8_t interface, uint8_t clock, int depth) const {
  const Bytes* set = CurrentSet();
  if (set == nullptr || depth > 8) return std::nullopt;
  const auto entity = Entity(ControlBlocks(*set), interface, clock);
  if (!entity || entity->size() < 6) return std::nullopt;
  const auto d = *entity;
  const auto cur = [&](uint8_t selector, uint32_t otherwise) {
    const std::optional<Uac3Control> c = ControlOf(interface, clock, selector, 0);
    return c && !c->value.empty() ? LittleEndian(c->value) : otherwise;
  };
  if (d[2] == kClockSource) return cur(kSamplingFrequencyControl, kPowerUpFrequency);
  if (d[2] == kClockSelector) {
    const uint32_t pin = cur(kSelectorControl, 1);
    if (pin == 0 || pin > d[4] || 4 + pin >= d.size()) return std::nullopt;
    return ClockFrequency(interface, d[4 + pin], depth + 1);
  }
  if (d[2] == kClockMultiplier) {
    const uint32_t denominator = cur(2, 1);
    const std::optional<uint64_t> input = ClockFrequency(interface, d[4], depth + 1);
    if (!input || denominator == 0) return std::nullopt;
    return *input * cur(1, 1) / denominator;
  }
  return std::nullopt;
}

bool Uac3Model::Carries(const StreamingSetting& s) const {
  const std::optional<uint8_t> index = CurrentIndex();
  if (!index || s.alternate == 0 || s.general.empty() || s.endpoint.empty()) return true;
  const std::vector<ControlBlock> blocks = ControlBlocks(*CurrentSet());
  for (const ControlBlock& block : blocks) {
    const auto terminal = Entity(blocks, block.interface, s.general[3]);
    if (!terminal || terminal->size() < 14) continue;
    const auto t = *terminal;
    if (t[2] != kInputTerminal && t[2] != kOutputTerminal) return true;
    const std::optional<uint64_t> frequency = ClockFrequency(block.interface, t[2] == kInputTerminal ? t[7] : t[8]);
    if (!frequency) return true;
    // The channels the interface streams: its own cluster, else the linked
    // input terminal's, else one.
    const auto channelsOf = [&](uint16_t id) -> uint8_t {
      for (const Uac3HighCapability& hc : spec_.highCapability)
        if (hc.configuration == *index && hc.id == id && hc.bytes.size() > 6 && hc.bytes[2] == kClusterType)
          return hc.bytes[6];
      return 0;
    };
    uint8_t channels = channelsOf(U16(s.general, 8));
    if (channels == 0 && t[2] == kInputTerminal) channels = channelsOf(U16(t, 12));
    const UsbSpeed speed = LinkSpeed();
    const uint64_t needed =
        IntervalBytes(*frequency, s.general[18], std::max<uint8_t>(channels, 1), s.endpoint[6], speed);
    return needed <= IntervalCapacity(s.endpoint, s.companion, speed);
  }
  return true;
}

void Uac3Model::FallBack() {
  const Bytes* set = CurrentSet();
  if (set == nullptr || spec_.noFallback) return;
  for (const StreamingSetting& s : StreamingSettings(*set))
    if (s.alternate != 0 && AlternateSetting(s.interface) == s.alternate && !Carries(s))
      SelectAlternate(s.interface, 0);
}

std::optional<Uac3Control> Uac3Model::StreamingControl(uint8_t index, uint8_t interface, uint8_t selector,
                                                       uint8_t channel) const {
  if (channel != 0 || selector == 0 || selector > kAudioDataFormatControl) return std::nullopt;
  const auto settings = StreamingSettings(Descriptors().configurations[index]);
  uint32_t declared = 0;
  std::optional<uint8_t> highest;
  for (const StreamingSetting& s : settings) {
    if (s.interface != interface) continue;
    highest = std::max(highest.value_or(0), s.alternate);
    if (!s.general.empty()) declared |= U32(s.general, 4);
  }
  if (!highest || ((declared >> (2 * (selector - 1))) & 0b11) == 0) return std::nullopt;
  Uac3Control c;  // read-only, CUR only
  if (selector == kActiveAltSettingControl) {
    c.value = {AlternateSetting(interface)};
  } else if (selector == kAudioDataFormatControl) {
    c.value = FormatsOf(settings, interface, AlternateSetting(interface));
    c.size = static_cast<uint8_t>(c.value.size());
  } else {
    const uint8_t bytes = static_cast<uint8_t>(*highest / 8 + 1);
    c.value.assign(1 + bytes, 0);
    c.value[0] = bytes;
    for (const StreamingSetting& s : settings)
      if (s.interface == interface && (spec_.validBitsKept || Carries(s)))
        c.value[1 + s.alternate / 8] |= static_cast<uint8_t>(1u << (s.alternate % 8));
    c.size = static_cast<uint8_t>(c.value.size());
  }
  ApplyOverrides(index, 0, selector, channel, c);
  return c;
}

Bytes Uac3Model::FormatsOf(const std::vector<StreamingSetting>& settings, uint8_t interface, uint8_t selected) {
  const StreamingSetting* chosen = nullptr;
  for (const StreamingSetting& s : settings) {
    if (s.interface != interface || s.general.size() < 18) continue;
    if (s.alternate == selected) chosen = &s;
    if (chosen == nullptr && selected == 0) chosen = &s;
  }
  if (chosen == nullptr) return Bytes(8, 0);
  return Bytes(chosen->general.begin() + 10, chosen->general.begin() + 18);
}

DeviceReply Uac3Model::EndpointControlRequest(const SetupPacket& setup, std::span<uint8_t> data) const {
  const std::optional<uint8_t> index = CurrentIndex();
  const auto selector = static_cast<uint8_t>(setup.wValue >> 8);
  const auto number = static_cast<uint8_t>(setup.wIndex & kEndpointNumber);
  if (!index || !setup.DeviceToHost() || (setup.wValue & 0xFF) != 0 || (setup.wIndex & 0xFF70) != 0 || selector == 0 ||
      selector > 3)
    return DeviceReply::Stall();
  // The controls every setting's class-specific endpoint descriptor of that
  // endpoint declares.
  uint32_t declared = 0;
  for (const StreamingSetting& s : StreamingSettings(*CurrentSet()))
    if (!s.endpoint.empty() && (s.endpoint[2] & kEndpointNumber) == number && s.classSpecific.size() >= 7)
      declared |= U32(s.classSpecific, 3);
  if (((declared >> (2 * (selector - 1))) & 0b11) == 0) return DeviceReply::Stall();
  Bytes value = {0};
  std::optional<Bytes> range;
  for (const Uac3EndpointOverride& o : spec_.endpointControls) {
    if (o.configuration != *index || o.endpoint != number || o.selector != selector) continue;
    if (o.cur) value = *o.cur;
    if (o.range) range = *o.range;
  }
  if (setup.bRequest == kCur) return CopyOut(value, data);
  return range ? CopyOut(*range, data) : DeviceReply::Stall();
}

std::optional<Uac3Control> Uac3Model::ControlOf(uint8_t interface, uint8_t entity, uint8_t selector,
                                                uint8_t channel) const {
  const std::optional<uint8_t> index = CurrentIndex();
  if (!index) return std::nullopt;
  std::optional<Uac3Control> control = entity == 0 ? StreamingControl(*index, interface, selector, channel)
                                                   : Learned(*index, interface, entity, selector, channel);
  if (!control) return std::nullopt;
  const auto set = values_.find({*index, interface, entity, selector, channel});
  if (set != values_.end()) control->value = set->second;
  return control;
}

DeviceReply Uac3Model::ControlRequest(const SetupPacket& setup, std::span<uint8_t> data) {
  const auto interface = static_cast<uint8_t>(setup.wIndex & 0xFF);
  const auto entity = static_cast<uint8_t>(setup.wIndex >> 8);
  const auto selector = static_cast<uint8_t>(setup.wValue >> 8);
  const auto channel = static_cast<uint8_t>(setup.wValue & 0xFF);
  if (const std::optional<uint8_t> index = CurrentIndex())
    if (std::optional<DeviceReply> reply = power_->Request(*index, *CurrentSet(), setup, data, kx::platform::MonotonicUs()))
      return *reply;
  const std::optional<Uac3Control> control = ControlOf(interface, entity, selector, channel);
  if (!control) return DeviceReply::Stall();
  if (setup.DeviceToHost()) {
    if (setup.bRequest == kCur && control->clearedByRead) {
      const DeviceReply reply = CopyOut(control->value, data);
      values_[{*CurrentIndex(), interface, entity, selector, channel}] = Bytes(control->value.size(), 0);
      return reply;
    }
    if (setup.bRequest == kCur) return CopyOut(control->value, data);
    return control->hasRange ? CopyOut(control->range, data) : DeviceReply::Stall();
  }
  // SET RANGE is never taken; SET CUR only by a programmable control, with
  // a value of its size inside a sub-range.
  const bool takes = control->setCur == Uac3SetCur::Anything ||
                     (control->setCur != Uac3SetCur::Refused && control->writable && TakesValue(*control, data));
  if (setup.bRequest != kCur || !takes) return DeviceReply::Stall();
  // The AudioStreaming controls follow the selection alone: a faulty device
  // that takes a SET CUR of one still reports what it did before.
  if (entity == 0) return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
  values_[{*CurrentIndex(), interface, entity, selector, channel}] = Bytes(data.begin(), data.end());
  // A clock that now runs faster than a selected setting carries moves
  // that interface back to setting 0.
  FallBack();
  return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
}

}  // namespace rigsim
