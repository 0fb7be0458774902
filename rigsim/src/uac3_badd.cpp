/*
 * Works out which audio controls a BADD 3.0 function has from its profile number alone, since that
 * profile fixes the entities and their IDs. FunctionAt walks a descriptor set for the function
 * that starts at a given interface and notes which directions its isochronous data endpoints run.
 * Control takes that Function with an entity, selector and channel, and yields the control's size,
 * value and range, or nothing where the profile has no such control. The code keeps no state; the
 * plug state of the headset adapter is passed in by the caller.
 */
#include "uac3_badd.h"
#include "uac3_blocks.h"

namespace rigsim::badd {

namespace {

constexpr uint8_t kIadType = 0x0B;
constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kAudioControl = 0x01;
constexpr uint8_t kUac3Protocol = 0x30;

constexpr uint8_t kGenericIo = 0x20;
constexpr uint8_t kHeadphone = 0x21;
constexpr uint8_t kSpeaker = 0x22;
constexpr uint8_t kMicrophone = 0x23;
constexpr uint8_t kHeadset = 0x24;
constexpr uint8_t kHeadsetAdapter = 0x25;
constexpr uint8_t kSpeakerphone = 0x26;

// The fixed IDs of BADD 3.0.
constexpr uint8_t kOutFeatureUnit = 2;
constexpr uint8_t kInFeatureUnit = 5;
constexpr uint8_t kSidetoneFeatureUnit = 7;
constexpr uint8_t kMixerUnit = 8;
constexpr uint8_t kClockSource = 9;
constexpr uint8_t kAdapterInTerminal = 3;
constexpr uint8_t kAdapterOutTerminal = 4;

constexpr uint8_t kMute = 1;
constexpr uint8_t kVolume = 2;
constexpr uint8_t kMixerControl = 1;
constexpr uint8_t kSamplingFrequency = 1;
constexpr uint8_t kClockValidity = 2;
constexpr uint8_t kInsertion = 1;

constexpr uint32_t kSampleRate = 48000;
constexpr uint8_t kTerminalLatency = 5;
constexpr uint8_t kFeatureLatency = 16;
constexpr uint8_t kMixerLatency = 4;
constexpr uint32_t kLatencyNs = 20833;  // one sample period at 48 kHz

using uac3blocks::LittleEndianBytes;
using uac3blocks::OneSubRange;

// For example 0x05 (asynchronous data) passes, while 0x11 (feedback) and 0x25 (implicit feedback
// data) fail on the usage bits.
bool IsIsochronousData(uint8_t attributes) {
  // Bits 1..0: transfer type (1 isochronous); bits 5..4: usage (0 data).
  return (attributes & 0x03) == 0x01 && (attributes & 0x30) == 0x00;
}

// Generic I/O is the one profile whose units depend on the endpoints FunctionAt found; for the
// others the profile alone decides.
bool HasFeatureUnit(const Function& f, uint8_t unit) {
  switch (f.profile) {
    case kGenericIo: return (unit == kOutFeatureUnit && f.hasOut) || (unit == kInFeatureUnit && f.hasIn);
    case kHeadphone:
    case kSpeaker: return unit == kOutFeatureUnit;
    case kMicrophone: return unit == kInFeatureUnit;
    case kHeadset:
    case kHeadsetAdapter: return unit == kOutFeatureUnit || unit == kInFeatureUnit || unit == kSidetoneFeatureUnit;
    case kSpeakerphone: return unit == kOutFeatureUnit || unit == kInFeatureUnit;
    default: return false;
  }
}

// The terminals of a profile's paths: 1 (USB streaming in) and 3 (to the
// user) when it plays, 4 (from the user) and 6 (USB streaming out) when it
// captures.
bool HasTerminal(const Function& f, uint8_t terminal) {
  const bool plays = terminal == 1 || terminal == 3;
  const bool captures = terminal == 4 || terminal == 6;
  switch (f.profile) {
    case kGenericIo: return (plays && f.hasOut) || (captures && f.hasIn);
    case kHeadphone:
    case kSpeaker: return plays;
    case kMicrophone: return captures;
    case kHeadset:
    case kHeadsetAdapter:
    case kSpeakerphone: return plays || captures;
    default: return false;
  }
}

// The Latency Control of an entity: read only, CUR only, in ns.
Uac3Control LatencyControl() {
  Uac3Control c;
  c.size = 4;
  // 20833 is 0x5161, so the bytes are 61 51 00 00.
  c.value = LittleEndianBytes(kLatencyNs, 4);
  return c;
}

// Mute, host programmable, 0 or 1; Volume in 1/256 dB from -60 dB to 0 dB,
// host programmable, and silence (0x8000) taken too.
std::optional<Uac3Control> FeatureControl(uint8_t selector, uint8_t channel) {
  Uac3Control c;
  c.writable = true;
  if (selector == kMute && channel == 0) {
    c.size = 1;
    c.value = {0};
    c.range = OneSubRange(0, 1, 1, 1);
    return c;
  }
  // Volume exists on channels 0 and 1, whereas Mute exists on channel 0 only.
  if (selector == kVolume && channel <= 1) {
    c.size = 2;
    c.isSigned = true;
    c.hasRange = true;
    // 0xF400 is -3072 as a signed 16-bit number, and -3072 / 256 gives a starting volume of -12
    // dB.
    c.value = LittleEndianBytes(0xF400, 2);
    c.range = OneSubRange(0xC400, 0x0000, 0x0100, 2);
    // As a signed number 0x8000 is -32768, below the minimum of -15360 (0xC400), so the range
    // alone would not cover it.
    c.alsoTaken = 0x8000;
    return c;
  }
  return std::nullopt;
}

// The mixer's two mixer controls (the main path and the sidetone), each
// host programmable like a Volume Control.
std::optional<Uac3Control> MixerControl(uint8_t selector, uint8_t number) {
  if (selector != kMixerControl || number > 1) return std::nullopt;
  Uac3Control c;
  c.writable = true;
  c.size = 2;
  c.isSigned = true;
  c.hasRange = true;
  c.value = LittleEndianBytes(0, 2);
  c.range = OneSubRange(0xC400, 0x0000, 0x0100, 2);
  c.alsoTaken = 0x8000;
  return c;
}

// The fixed 48 kHz clock: its frequency and validity are read only.
std::optional<Uac3Control> ClockControl(uint8_t selector, uint8_t channel) {
  if (channel != 0) return std::nullopt;
  Uac3Control c;
  if (selector == kSamplingFrequency) {
    c.size = 4;
    c.hasRange = true;
    c.value = LittleEndianBytes(kSampleRate, 4);
    // Minimum and maximum are equal and the step is 0, which leaves 48000 as the single rate.
    c.range = OneSubRange(kSampleRate, kSampleRate, 0, 4);
    return c;
  }
  if (selector == kClockValidity) {
    c.size = 1;
    c.value = {1};
    return c;
  }
  return std::nullopt;
}

// bSize 1, then bmConInserted with bit 0 for the one connector.
std::optional<Uac3Control> InsertionControl(uint8_t selector, uint8_t channel, bool plugged) {
  if (selector != kInsertion || channel != 0) return std::nullopt;
  Uac3Control c;
  c.size = 2;
  c.value = {1, static_cast<uint8_t>(plugged ? 1 : 0)};
  return c;
}

}  // namespace

// The interface must be the first one of its association; another interface of the same function
// finds nothing.
std::optional<Function> FunctionAt(std::span<const uint8_t> set, uint8_t interface) {
  std::optional<Function> found;
  uint8_t first = 0;
  uint8_t count = 0;
  size_t at = 0;
  while (at + 2 <= set.size()) {
    const uint8_t length = set[at];
    // A length below 2 could stall the walk, and one past the end would make subspan read outside
    // the set. Either ends the walk, keeping what was found so far.
    if (length < 2 || at + length > set.size()) break;
    const std::span<const uint8_t> d = set.subspan(at, length);
    at += length;
    if (d[1] == kIadType && d.size() >= 8) {
      if (found) break;  // the function ends at the next IAD
      const bool badd = d[4] == kAudioClass && d[5] >= kGenericIo && d[5] <= kSpeakerphone && d[6] == kUac3Protocol;
      if (badd && d[2] == interface) {
        found = Function{interface, d[5], false, false};
        first = d[2];
        count = d[3];
      }
      continue;
    }
    if (!found) continue;
    if (d[1] == kInterfaceType && d.size() >= 9) {
      // The first test keeps the subtraction from going negative. With first 2 and count 3,
      // interfaces 2 to 4 belong to the function and 5 ends it.
      if (d[2] < first || d[2] - first >= count) break;
      if (d[2] == interface && (d[5] != kAudioClass || d[6] != kAudioControl)) return std::nullopt;
      continue;
    }
    // Endpoints carry no interface number, so they count for the function by their position after
    // its association. Alternate settings that repeat an endpoint just set the same flag again.
    if (d[1] == kEndpointType && d.size() >= 7 && IsIsochronousData(d[3])) {
      if ((d[2] & 0x80) != 0)
        found->hasIn = true;
      else
        found->hasOut = true;
    }
  }
  return found;
}

std::optional<Uac3Control> Control(const Function& function, uint8_t entity, uint8_t selector, uint8_t channel,
                                   bool plugged) {
  const bool headsets = function.profile == kHeadset || function.profile == kHeadsetAdapter;
  const bool mixes = headsets || function.profile == kSpeakerphone;
  // Latency is tested before the entity's own controls, because FeatureControl and MixerControl
  // return nothing for the latency selectors.
  if (channel == 0 && ((selector == kTerminalLatency && HasTerminal(function, entity)) ||
                       (selector == kFeatureLatency && HasFeatureUnit(function, entity)) ||
                       (selector == kMixerLatency && entity == kMixerUnit && mixes)))
    return LatencyControl();
  if (HasFeatureUnit(function, entity)) return FeatureControl(selector, channel);
  // A speakerphone's mixer gets no further than the latency check above; mixer controls are for
  // the two headset profiles.
  if (entity == kMixerUnit && headsets) return MixerControl(selector, channel);
  if (entity == kClockSource) return ClockControl(selector, channel);
  // IDs 3 and 4 are terminals in other profiles too, but connector insertion is answered for the
  // headset adapter only.
  if ((entity == kAdapterInTerminal || entity == kAdapterOutTerminal) && function.profile == kHeadsetAdapter)
    return InsertionControl(selector, channel, plugged);
  return std::nullopt;
}

}  // namespace rigsim::badd
