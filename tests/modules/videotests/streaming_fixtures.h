// Annotated byte fixtures of the class-specific streaming block: headers
// over a body, formats and frames of each kind, and a collection holding
// one streaming interface (alternate setting 0 with the block, alternate
// setting 1 with its isochronous endpoint).
#pragma once

#include "video_fixtures.h"

namespace uvctest {

inline void PutWord(Bytes& d, size_t at, uint16_t v) {
  d[at] = static_cast<uint8_t>(v & 0xFF);
  d[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutDword(Bytes& d, size_t at, uint32_t v) {
  PutWord(d, at, static_cast<uint16_t>(v & 0xFFFF));
  PutWord(d, at + 2, static_cast<uint16_t>(v >> 16));
}
inline void AppendDword(Bytes& d, uint32_t v) {
  d.resize(d.size() + 4);
  PutDword(d, d.size() - 4, v);
}

// An input header (bNumFormats, endpoint, terminal link, still method,
// bControlSize 1 with zero bmaControls) over `body`, wTotalLength counting
// both.
inline Bytes InputHeaderOver(uint8_t formats, const Bytes& body, uint8_t method = 0, uint8_t endpoint = 0x81,
                             uint8_t link = 2) {
  Bytes h = {0, 0x24, 0x01, formats, 0, 0, endpoint, 0, link, method, 0, 0, 1};
  h.resize(h.size() + formats, 0);
  h[0] = static_cast<uint8_t>(h.size());
  Bytes all = Concat({h, body});
  PutWord(all, 4, static_cast<uint16_t>(all.size()));
  return all;
}
// An output header (bControlSize 0) over `body`.
inline Bytes OutputHeaderOver(uint8_t formats, const Bytes& body, uint8_t endpoint = 0x01, uint8_t link = 1) {
  Bytes all = Concat({Bytes{9, 0x24, 0x02, formats, 0, 0, endpoint, link, 0}, body});
  PutWord(all, 4, static_cast<uint16_t>(all.size()));
  return all;
}

constexpr uint32_t kYuy2 = 0x32595559;
constexpr uint32_t kI420 = 0x30323449;

inline Bytes UncompressedFormat(uint8_t index, uint8_t frames, uint32_t data1 = kYuy2, uint16_t data2 = 0) {
  Bytes d = {27, 0x24, 0x04, index, frames};
  AppendDword(d, data1);
  d.insert(d.end(), {static_cast<uint8_t>(data2 & 0xFF), static_cast<uint8_t>(data2 >> 8), 0x10, 0x00, 0x80, 0x00,
                     0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
  d.insert(d.end(), {16, 1, 0, 0, 0, 0});  // bBitsPerPixel, bDefaultFrameIndex, aspect ratio, interlace, copy
  return d;
}

// A frame of the uncompressed/MJPEG/vendor layout: discrete intervals, or
// min, max, step when `continuous`.
inline Bytes Frame(uint8_t subtype, uint8_t index, uint8_t caps, uint32_t def, std::vector<uint32_t> intervals,
                   bool continuous = false) {
  Bytes d = {0, 0x24, subtype, index, caps, 0x80, 0x02, 0xE0, 0x01};
  for (int i = 0; i < 3; ++i) AppendDword(d, 0x100000);  // bit rates, buffer size
  AppendDword(d, def);
  d.push_back(continuous ? 0 : static_cast<uint8_t>(intervals.size()));
  for (uint32_t v : intervals) AppendDword(d, v);
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}
inline Bytes UncompressedFrame(uint8_t index, uint8_t caps = 0) { return Frame(0x05, index, caps, 333333, {333333}); }
inline Bytes StillImage(uint8_t address = 0) { return {10, 0x24, 0x03, address, 1, 0x80, 0x02, 0xE0, 0x01, 0}; }
inline Bytes ColourMatchingOf() { return {6, 0x24, 0x0D, 1, 1, 4}; }
inline Bytes Mpeg2Ts(uint8_t index, uint8_t offset = 0, uint8_t packet = 188, uint8_t stride = 188) {
  return {7, 0x24, 0x0A, index, offset, packet, stride};
}
inline Bytes H264Format(uint8_t index, uint8_t frames) {
  Bytes d(52, 0);
  d[0] = 52;
  d[1] = 0x24;
  d[2] = 0x13;
  d[3] = index;
  d[4] = frames;
  d[5] = 1;
  return d;
}

// One collection: VC interface 0 (header, input terminal 1, output terminal
// 2, status endpoint), streaming interface 1 with `block` in alternate
// setting 0 and endpoint `endpoint` in alternate setting 1.
inline Bytes StreamingCollection(const Bytes& block, uint8_t endpoint = 0x81) {
  return Configuration(2, {Association(0, 2), VideoControl(0), ControlHeader(17, {1}), InputTerminal(1),
                           OutputTerminal(2, 1), Endpoint(0x83, 0x03), VideoStreaming(1, 0, 0), block,
                           VideoStreaming(1, 1, 1), Endpoint(endpoint, 0x05, 512, 1)});
}

}  // namespace uvctest
