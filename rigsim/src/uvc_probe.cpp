/*
 * Plays the device side of the UVC probe and commit negotiation. The constructor reads the
 * streaming interfaces from the configuration, with their formats, frames and packet sizes, and
 * gives each a probe and a commit block. Negotiate turns a proposal into the block the device
 * settles on, Ranges derives limits from the probe block, and Request serves the host from these.
 * Request needs an interface that Owns has accepted. A commit is stored as sent, and
 * CommittedFrameSize reads it back for the stream.
 */
#include <rigsim/uvc_probe.h>

#include <rigsim/descriptor_set.h>
#include <rigsim/uvc_stream.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace rigsim {

namespace {

constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kClassInterface = 0x24;
constexpr uint8_t kVideoClass = 0x0E;
constexpr uint8_t kVideoControl = 0x01;
constexpr uint8_t kVideoStreaming = 0x02;

constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kGetMin = 0x82;
constexpr uint8_t kGetMax = 0x83;
constexpr uint8_t kGetRes = 0x84;
constexpr uint8_t kGetLen = 0x85;
constexpr uint8_t kGetInfo = 0x86;
constexpr uint8_t kGetDef = 0x87;

constexpr uint8_t kProbe = 1;
constexpr uint8_t kCommit = 2;
constexpr uint8_t kInvalidControl = 0x06;
constexpr uint8_t kInvalidRequest = 0x07;

// Outside strictLength, Request takes any SET_CUR length between these two bounds, whatever the
// version of the device.
constexpr uint16_t kShortestBlock = 26;
constexpr uint16_t kLongestBlock = 48;
// Service periods in 100 ns units: a frame at full speed, a microframe above.
constexpr uint32_t kFullSpeedPeriod = 10000;
// 1250 units of 100 ns are 125 microseconds.
constexpr uint32_t kMicroframePeriod = 1250;
// What a stream-based format asks for per service period.
constexpr uint32_t kStreamBasedPayload = 512;
constexpr uint32_t kClockFrequency = 48000000;
// Compressed frames: wCompQuality tenths of the raw 16-bit frame.
constexpr uint32_t kQualityScale = 10;
// payloadRisesWith: bytes added per step a field is below its maximum (more
// than a quality step saves), and per 500 units of a continuous frame's interval.
constexpr uint32_t kRisePerStep = 1024;
constexpr uint32_t kRiseIntervalUnits = 500;

// Compares from the newest version down, so one in between gets the block of the version below it:
// 0x0120 gives 34 bytes.
uint16_t BlockLength(uint16_t bcdUvc) {
  if (bcdUvc >= 0x0150) return 48;
  if (bcdUvc >= 0x0110) return 34;
  return 26;
}

// Little-endian, with bytes past the end read as 0, so short descriptors and blocks need no check
// by the caller. The bytes 40 42 0F 00 give 1000000.
uint32_t Dword(std::span<const uint8_t> d, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(at + i < d.size() ? d[at + i] : 0) << (8 * i);
  return v;
}
uint16_t Word(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>((at < d.size() ? d[at] : 0) | (at + 1 < d.size() ? d[at + 1] : 0) << 8);
}
// A field past the end of a shorter block (a UVC 1.0 block has no dwClockFrequency) is not written.
void PutWord(std::vector<uint8_t>& d, size_t at, uint16_t v) {
  if (at < d.size()) d[at] = static_cast<uint8_t>(v);
  if (at + 1 < d.size()) d[at + 1] = static_cast<uint8_t>(v >> 8);
}
// The halves are checked separately by PutWord. In a block of 26 bytes, a value at offset 26 is
// dropped entirely.
void PutDword(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  PutWord(d, at, static_cast<uint16_t>(v));
  PutWord(d, at + 2, static_cast<uint16_t>(v >> 16));
}

// 0x06 is MJPEG and 0x10 is frame-based.
bool IsCompressed(uint8_t formatSubtype) { return formatSubtype == 0x06 || formatSubtype == 0x10; }
// The frame descriptor subtype of a format subtype (0 for a format without frames it negotiates).
uint8_t FrameSubtypeOf(uint8_t formatSubtype) {
  switch (formatSubtype) {
    case 0x04: return 0x05;
    case 0x06: return 0x07;
    case 0x10: return 0x11;
    default: return 0;
  }
}
// Formats without negotiated frames count as well. They can then be chosen by index, and frames
// after them are not added to the format before.
bool IsFormatDescriptor(uint8_t subtype) {
  switch (subtype) {
    case 0x04: case 0x06: case 0x08: case 0x09: case 0x0A: case 0x0C: case 0x0E: case 0x10: case 0x12: case 0x13:
    case 0x15: return true;
    default: return false;
  }
}

// The discrete intervals, or the continuous minimum, maximum and step, start at offset 26 in both
// layouts. Just the place of the interval type differs.
UvcProbeModel::Frame ReadFrame(std::span<const uint8_t> d) {
  UvcProbeModel::Frame f;
  f.index = d.size() > 3 ? d[3] : 0;
  f.width = Word(d, 5);
  f.height = Word(d, 7);
  // Frame-based frames keep dwBytesPerLine before their intervals.
  const size_t typeAt = d[2] == 0x11 ? 21 : 25;
  const uint8_t type = typeAt < d.size() ? d[typeAt] : 0;
  // A descriptor too short to hold the type also lands here, and its missing values read as 0.
  if (type == 0) {
    f.continuous = std::array<uint32_t, 3>{Dword(d, 26), Dword(d, 30), Dword(d, 34)};
    return f;
  }
  // Bounded by the descriptor as well as by the declared count. With 38 bytes and a count of 5,
  // three intervals are read.
  for (size_t j = 0; j < type && 26 + 4 * j + 4 <= d.size(); ++j) f.intervals.push_back(Dword(d, 26 + 4 * j));
  return f;
}

// The supported interval nearest to the one asked.
uint32_t NearestInterval(const UvcProbeModel::Frame& frame, uint32_t asked) {
  if (frame.continuous) {
    const auto [min, max, step] = *frame.continuous;
    // Keeps the division below from a zero step and std::clamp from a minimum above its maximum.
    if (max <= min || step == 0) return min;
    const uint32_t clamped = std::clamp(asked, min, max);
    // Rounds down to a step counted from the minimum. With minimum 333333, step 100000 and maximum
    // 1000000, asking for 480000 gives 433333 below and 533333 above, and the nearer 433333 is
    // returned. A tie goes to the lower one.
    const uint32_t below = min + (clamped - min) / step * step;
    const uint32_t above = below + step <= max ? below + step : below;
    return clamped - below <= above - clamped ? below : above;
  }
  uint32_t best = frame.intervals.empty() ? 0 : frame.intervals.front();
  for (uint32_t i : frame.intervals) {
    // The larger value comes first in each subtraction, because unsigned differences would wrap.
    // Asked for 400000 with 333333 and 666666 on offer, the distances are 66667 and 266666, so
    // 333333 stays.
    const uint64_t d = i > asked ? i - asked : asked - i;
    const uint64_t bestD = best > asked ? best - asked : asked - best;
    if (d < bestD) best = i;
  }
  return best;
}

// The format or frame of that index; one the configuration does not have
// is clamped to the nearest existing index (the first of equal ones).
template <typename T>
const T& ByIndex(const std::vector<T>& items, uint8_t index) {
  // The list must not be empty. Negotiate and Ranges return early when there are no formats, and
  // Negotiate tests the frames before it asks for one.
  const T* best = &items.front();
  for (const T& item : items) {
    const int distance = std::abs(int{item.index} - int{index});
    if (distance < std::abs(int{best->index} - int{index})) best = &item;
  }
  return *best;
}

// What an alternate setting carries per service period: at full speed one
// packet, above it the packets of a microframe.
uint32_t Capacity(uint16_t wMaxPacketSize, bool fullSpeed) {
  // The low 11 bits are the packet size. The bits above them count additional packets per
  // microframe and have no meaning at full speed.
  return fullSpeed ? wMaxPacketSize & 0x7FFu : UvcIsochCapacity(wMaxPacketSize, std::nullopt);
}

}  // namespace

// Reads the configuration in one pass, so order matters: the control interface number and block
// length in force when a streaming interface appears are the ones it keeps. The length is 34 until
// a VideoControl header gives a version.
UvcProbeModel::UvcProbeModel(UvcProbeSetup setup, std::span<const uint8_t> configuration)
    : setup_(std::move(setup)) {
  uint8_t control = 0;
  uint16_t length = 34;
  bool inControl = false;
  // Both are taken afresh at every interface descriptor, after the one
  // push that may move the interfaces read so far.
  Streaming* current = nullptr;    // alternate setting 0 being read
  Streaming* alternate = nullptr;  // an alternate setting waiting for its endpoint
  ForEachDescriptor(configuration, [&](std::span<const uint8_t> d) {
    if (d.size() < 3) return;
    if (d[1] == kInterfaceType && d.size() >= 7) {
      current = alternate = nullptr;
      inControl = d[5] == kVideoClass && d[6] == kVideoControl;
      if (inControl) control = d[2];
      if (d[5] != kVideoClass || d[6] != kVideoStreaming) return;
      if (d[3] == 0) {
        streaming_.push_back({d[2], control, length, {}, {}, {}, {}});
        current = &streaming_.back();
      } else {
        // Null when alternate setting 0 of this interface has not been seen, and then its endpoint
        // is skipped.
        alternate = FindMutable(d[2]);
      }
      return;
    }
    if (d[1] == kEndpointType && alternate != nullptr && d.size() >= 6) {
      // Takes wMaxPacketSize from the first endpoint after the alternate setting. Clearing the
      // pointer keeps further endpoints of that setting out.
      alternate->alternates.push_back(Word(d, 4));
      alternate = nullptr;
      return;
    }
    if (d[1] != kClassInterface) return;
    if (inControl && d[2] == 0x01 && d.size() >= 5) length = BlockLength(Word(d, 3));
    if (current == nullptr) return;
    if (IsFormatDescriptor(d[2]) && d.size() > 3) {
      Format f;
      f.index = d[3];
      f.subtype = d[2];
      if ((d[2] == 0x04 || d[2] == 0x10) && d.size() > 21) f.bitsPerPixel = d[21];
      current->formats.push_back(f);
    } else if (!current->formats.empty() && d[2] == FrameSubtypeOf(current->formats.back().subtype)) {
      // A frame belongs to the format read last, so it is accepted only if its subtype fits that
      // format.
      current->formats.back().frames.push_back(ReadFrame(d));
    }
  });
  // Has to wait until parsing is done, because Negotiate uses the complete formats and alternate
  // settings.
  Restore();
}

void UvcProbeModel::Restore() {
  for (Streaming& s : streaming_) {
    // A proposal of zeros selects the lowest format and frame index and the shortest interval. The
    // commit block starts as a copy, so a frame size is available before the host commits.
    std::vector<uint8_t> none(s.length, 0);
    s.probe = Negotiate(s, none, false);
    s.commit = s.probe;
  }
}

const UvcProbeModel::Streaming* UvcProbeModel::Find(uint8_t interface) const {
  for (const Streaming& s : streaming_)
    if (s.interface == interface) return &s;
  return nullptr;
}
uint32_t UvcProbeModel::CommittedFrameSize(uint8_t interface) const {
  const Streaming* s = Find(interface);
  // The frame size occupies bytes 18 to 21, hence the 22 bytes. An unknown interface gives 0.
  return s != nullptr && s->commit.size() >= 22 ? Dword(s->commit, 18) : 0;
}
UvcProbeModel::Streaming* UvcProbeModel::FindMutable(uint8_t interface) {
  for (Streaming& s : streaming_)
    if (s.interface == interface) return &s;
  return nullptr;
}

// Takes class requests to an interface whose entity byte, the high half of wIndex, is 0, provided
// the interface is one of the streaming ones.
bool UvcProbeModel::Owns(const SetupPacket& setup) const {
  return setup.Type() == 1 && setup.Recipient() == 1 && (setup.wIndex >> 8) == 0 &&
         Find(static_cast<uint8_t>(setup.wIndex & 0xFF)) != nullptr;
}

// A range from the setup comes before the built-in ones. The field numbers 0 to 3 stand for the
// words at offsets 8, 10, 12 and 14 of the block, the third being the compression quality.
UvcFieldRange UvcProbeModel::RangeOf(const Format& format, int field) const {
  const auto fixed = setup_.ranges.find(field);
  if (fixed != setup_.ranges.end()) return fixed->second;
  if (!IsCompressed(format.subtype)) return {};
  static constexpr UvcFieldRange kCompressed[] = {{0, 2, 1, 0}, {0, 2, 1, 0}, {0, 4, 1, 2}, {0, 2, 1, 0}};
  return kCompressed[field];
}

// Works on a copy of the proposal, cut or padded with zeros to the block length, and replaces what
// the device cannot do with the nearest it can. It stores nothing, so the caller decides where the
// result goes.
std::vector<uint8_t> UvcProbeModel::Negotiate(const Streaming& s, std::span<const uint8_t> proposal,
                                              bool fullSpeed) const {
  std::vector<uint8_t> block(s.length, 0);
  std::copy_n(proposal.begin(), std::min<size_t>(proposal.size(), block.size()), block.begin());
  // With no format to choose from, the proposal comes back as it was.
  if (s.formats.empty()) return block;
  const Format& format = ByIndex(s.formats, block[2]);
  block[2] = format.index;
  uint32_t frameSize = 0;
  uint32_t interval = 0;
  const Frame* frame = nullptr;
  if (!format.frames.empty()) {
    frame = &ByIndex(format.frames, block[3]);
    block[3] = frame->index;
    interval = NearestInterval(*frame, Dword(block, 4));
  } else {
    block[3] = 0;
  }
  PutDword(block, 4, interval);
  std::array<uint16_t, 4> fields{};
  for (int i = 0; i < 4; ++i) {
    const UvcFieldRange r = RangeOf(format, i);
    const uint16_t asked = Word(block, 8 + 2 * static_cast<size_t>(i));
    // A range with its minimum above its maximum does not limit the field. The check also keeps
    // std::clamp within its precondition.
    fields[static_cast<size_t>(i)] = r.min <= r.max ? std::clamp(asked, r.min, r.max) : asked;
    PutWord(block, 8 + 2 * static_cast<size_t>(i), fields[static_cast<size_t>(i)]);
  }
  uint64_t payload = kStreamBasedPayload;
  if (frame != nullptr) {
    // Computed in 64 bits, since width times height times bits can exceed 32. A compressed
    // 1920x1080 frame is 4147200 bytes raw, and quality 2 makes it 829440.
    const uint64_t raw = uint64_t{frame->width} * frame->height * (IsCompressed(format.subtype) ? 16 : format.bitsPerPixel) / 8;
    frameSize = static_cast<uint32_t>(IsCompressed(format.subtype) ? raw * fields[2] / kQualityScale : raw);
    const uint32_t period = fullSpeed ? kFullSpeedPeriod : kMicroframePeriod;
    // Bytes per service period, rounded up so that a frame fits into its interval. For 614400
    // bytes, an interval of 333333 and a period of 1250, the quotient is just over 2304, which
    // gives 2305. An interval of 0 would divide by zero, so the whole frame is used instead.
    payload = interval == 0 ? frameSize : (uint64_t{frameSize} * period + interval - 1) / interval;
    // An interval 5000 units above the minimum adds 10 bytes.
    if (setup_.payloadRisesWith == kUvcFrameIntervalParameter && frame->continuous)
      payload += (interval - (*frame->continuous)[0]) / kRiseIntervalUnits;
  }
  if (setup_.payloadRisesWith && *setup_.payloadRisesWith < 4) {
    const int i = *setup_.payloadRisesWith;
    // Nothing is added at the maximum. Quality 2 with a maximum of 4 adds 2048 bytes.
    payload += uint64_t{kRisePerStep} * static_cast<uint16_t>(RangeOf(format, i).max - fields[static_cast<size_t>(i)]);
  }
  uint32_t capacity = 0;
  for (uint16_t a : s.alternates) capacity = std::max(capacity, Capacity(a, fullSpeed));
  // Caps the payload at the largest alternate setting. A capacity of 0 means there is none to
  // compare with, and the payload stays uncapped.
  if (capacity != 0) payload = std::min<uint64_t>(payload, capacity);
  // Comes after the cap on purpose: with a capacity of 3072, a payload of 2305 becomes 5377, more
  // than any alternate setting carries.
  if (setup_.payloadAboveAlternates) payload += capacity;
  PutDword(block, 18, frameSize);
  PutDword(block, 22, static_cast<uint32_t>(std::min<uint64_t>(payload, 0xFFFFFFFFu)));
  PutDword(block, 26, kClockFrequency);
  return block;
}

// Answers GET_MIN, GET_MAX, GET_RES and GET_DEF with the probe block in which the four range words
// are replaced. Format, frame, interval and sizes stay as last negotiated.
std::vector<uint8_t> UvcProbeModel::Ranges(const Streaming& s, uint8_t bRequest) const {
  std::vector<uint8_t> block = s.probe;
  if (s.formats.empty()) return block;
  const Format& format = ByIndex(s.formats, block[2]);
  for (int i = 0; i < 4; ++i) {
    const UvcFieldRange r = RangeOf(format, i);
    const uint16_t v = bRequest == kGetMin ? r.min : bRequest == kGetMax ? r.max : bRequest == kGetRes ? r.res : r.def;
    PutWord(block, 8 + 2 * static_cast<size_t>(i), v);
  }
  return block;
}

DeviceReply UvcProbeModel::Request(const SetupPacket& setup, std::span<uint8_t> data, bool fullSpeed,
                                   uint8_t& controlInterface, uint8_t& code) {
  // Dereferenced without a test, so Owns must have accepted the request before.
  Streaming& s = *FindMutable(static_cast<uint8_t>(setup.wIndex & 0xFF));
  const uint8_t selector = static_cast<uint8_t>(setup.wValue >> 8);
  // Recorded before any check, so refused and unanswered requests appear in the record too.
  record_.push_back({setup.bRequest, selector, s.interface, setup.wLength});
  controlInterface = s.controlInterface;
  code = 0;
  const auto stall = [&code](uint8_t why) {
    code = why;
    return DeviceReply::Stall();
  };
  const auto answer = [&data](std::span<const uint8_t> bytes) {
    const size_t n = std::min(bytes.size(), data.size());
    if (n != 0) std::memcpy(data.data(), bytes.data(), n);
    return DeviceReply::Ack(static_cast<uint32_t>(n));
  };
  if ((selector != kProbe && selector != kCommit) || (setup.wValue & 0xFF) != 0) return stall(kInvalidControl);
  if (selector == kProbe && setup.bRequest != kSetCur) {
    // Configured faults apply to probe requests other than SET_CUR. A request listed under both
    // timeouts and stalls gets no answer, as this test comes first.
    if (setup_.timeouts.count(setup.bRequest) != 0) return DeviceReply::NoAnswer();
    const auto stalled = setup_.stalls.find(setup.bRequest);
    if (stalled != setup_.stalls.end()) return stall(stalled->second);
  }
  // A reference, so that SET_CUR below writes straight into the stored block.
  std::vector<uint8_t>& block = selector == kProbe ? s.probe : s.commit;
  switch (setup.bRequest) {
    case kSetCur: {
      if (setup.DeviceToHost()) return stall(kInvalidRequest);
      const bool fits = setup_.strictLength ? setup.wLength == s.length
                                            : setup.wLength >= kShortestBlock && setup.wLength <= kLongestBlock;
      if (!fits) return stall(kInvalidRequest);
      // The buffer may hold fewer bytes than wLength announces, so the smaller count is used.
      const std::span<const uint8_t> taken = data.first(std::min<size_t>(data.size(), setup.wLength));
      if (selector == kProbe) {
        block = Negotiate(s, taken, fullSpeed);
      } else {
        // A commit is not negotiated. The bytes are kept as sent, padded with zeros or cut to the
        // block length, so the frame size read later is the host's own.
        block.assign(s.length, 0);
        std::copy_n(taken.begin(), std::min(taken.size(), block.size()), block.begin());
      }
      // Acknowledges the bytes received rather than those stored: 48 bytes sent to a block of 34
      // are acknowledged as 48.
      return DeviceReply::Ack(static_cast<uint32_t>(taken.size()));
    }
    case kGetCur: return answer(std::span<const uint8_t>(block).first(std::min<size_t>(block.size(), setup.wLength)));
    case kGetMin:
    case kGetMax:
    case kGetRes:
    case kGetDef: {
      // The commit control has no ranges, so these four requests are stalled for it.
      if (selector != kProbe) return stall(kInvalidRequest);
      const std::vector<uint8_t> ranges = Ranges(s, setup.bRequest);
      return answer(std::span<const uint8_t>(ranges).first(std::min<size_t>(ranges.size(), setup.wLength)));
    }
    case kGetLen: {
      // An override changes what is reported, while the blocks keep their real length.
      const uint16_t length = setup_.getLen.value_or(s.length);
      const uint8_t bytes[2] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
      return answer(std::span<const uint8_t>(bytes, std::min<size_t>(2, setup.wLength)));
    }
    case kGetInfo: {
      // Bits 0 and 1 say that GET and SET requests are supported.
      const uint8_t info = 0x03;
      return answer(std::span<const uint8_t>(&info, std::min<size_t>(1, setup.wLength)));
    }
    default: return stall(kInvalidRequest);
  }
}

}  // namespace rigsim
