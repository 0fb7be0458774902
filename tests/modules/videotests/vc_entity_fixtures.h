// Annotated fixtures of the class-specific VideoControl block: terminals and
// units byte by byte, and a one-collection configuration around them.
#pragma once

#include <initializer_list>

#include "video_fixtures.h"

namespace uvctest {

inline Bytes VcSized(Bytes d) {
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}
inline Bytes VcWith(Bytes bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}
inline Bytes VcAppended(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// bLength, CS_INTERFACE, VC_INPUT_TERMINAL, bTerminalID, wTerminalType,
// bAssocTerminal, iTerminal
inline Bytes VcInput(uint8_t id, uint16_t type = 0x0101, uint8_t associated = 0) {
  return {8, 0x24, 0x02, id, static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8), associated, 0};
}
// bLength, CS_INTERFACE, VC_OUTPUT_TERMINAL, bTerminalID, wTerminalType,
// bAssocTerminal, bSourceID, iTerminal
inline Bytes VcOutput(uint8_t id, uint8_t source, uint16_t type = 0x0101, uint8_t associated = 0) {
  return {9, 0x24, 0x03, id, static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8), associated, source, 0};
}
// The input terminal fields, three focal lengths, bControlSize, bmControls.
inline Bytes VcCamera(uint8_t id, Bytes controls = {0x0A, 0x00, 0x00}, uint8_t associated = 0) {
  Bytes d = {0, 0x24, 0x02, id, 0x01, 0x02, associated, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(controls.size())};
  return VcSized(VcAppended(d, controls));
}
// The input terminal fields, bControlSize, bmControls, bTransportModeSize,
// bmTransportModes.
inline Bytes VcMediaInput(uint8_t id, Bytes controls = {0x01}, Bytes modes = {0x03}, uint8_t associated = 0) {
  Bytes d = {0, 0x24, 0x02, id, 0x02, 0x02, associated, 0, static_cast<uint8_t>(controls.size())};
  d = VcAppended(d, controls);
  d.push_back(static_cast<uint8_t>(modes.size()));
  return VcSized(VcAppended(d, modes));
}
// The output terminal fields, then as the media transport input terminal.
inline Bytes VcMediaOutput(uint8_t id, uint8_t source, Bytes controls = {0x01}, Bytes modes = {0x01},
                           uint8_t associated = 0) {
  Bytes d = {0, 0x24, 0x03, id, 0x02, 0x03, associated, source, 0, static_cast<uint8_t>(controls.size())};
  d = VcAppended(d, controls);
  d.push_back(static_cast<uint8_t>(modes.size()));
  return VcSized(VcAppended(d, modes));
}
// bUnitID, bNrInPins, baSourceID(1..p), iSelector
inline Bytes VcSelector(uint8_t id, std::initializer_list<uint8_t> sources) {
  Bytes d = {0, 0x24, 0x04, id, static_cast<uint8_t>(sources.size())};
  d.insert(d.end(), sources.begin(), sources.end());
  d.push_back(0);
  return VcSized(d);
}
// bUnitID, bSourceID, wMaxMultiplier, bControlSize, bmControls, iProcessing,
// bmVideoStandards
inline Bytes VcProcessing(uint8_t id, uint8_t source, Bytes controls = {0x5B, 0x17}, uint8_t standards = 0) {
  Bytes d = {0, 0x24, 0x05, id, source, 0, 0, static_cast<uint8_t>(controls.size())};
  d = VcAppended(d, controls);
  d.push_back(0);
  d.push_back(standards);
  return VcSized(d);
}
// bUnitID, guidExtensionCode, bNumControls, bNrInPins, baSourceID(1..p),
// bControlSize, bmControls, iExtension
inline Bytes VcExtension(uint8_t id, std::initializer_list<uint8_t> sources, Bytes controls = {0x03}) {
  Bytes d = {0, 0x24, 0x06, id, 1,  2,  3,  4,  5,  6, 7,
             8, 9,    10,   11, 12, 13, 14, 15, 16, 2, static_cast<uint8_t>(sources.size())};
  d.insert(d.end(), sources.begin(), sources.end());
  d.push_back(static_cast<uint8_t>(controls.size()));
  d = VcAppended(d, controls);
  d.push_back(0);
  return VcSized(d);
}
// bUnitID, bSourceID, iEncoding, bControlSize (3), bmControls and
// bmControlsRuntime (24 bits each)
inline Bytes VcEncoding(uint8_t id, uint8_t source, uint32_t controls = 0x00FFFF, uint32_t runtime = 0x00000F) {
  return {13,
          0x24,
          0x07,
          id,
          source,
          0,
          3,
          static_cast<uint8_t>(controls),
          static_cast<uint8_t>(controls >> 8),
          static_cast<uint8_t>(controls >> 16),
          static_cast<uint8_t>(runtime),
          static_cast<uint8_t>(runtime >> 8),
          static_cast<uint8_t>(runtime >> 16)};
}

// One collection: IAD, VC interface 0, its header over `entities`
// (wTotalLength counted, bcdUVC as given, streaming interface 1 listed), the
// status endpoint and its class-specific endpoint, then streaming interface 1.
inline Bytes VcCollection(const Bytes& entities, uint16_t bcd = 0x0110) {
  Bytes header = ControlHeader(static_cast<uint16_t>(entities.size()), {1});
  header[3] = static_cast<uint8_t>(bcd & 0xFF);
  header[4] = static_cast<uint8_t>(bcd >> 8);
  return Configuration(2, {Association(0, 2), VideoControl(0), header, entities, Endpoint(0x83, 0x03),
                           Bytes{5, 0x25, 0x03, 16, 0}, VideoStreaming(1)});
}
// Two collections of their own entities.
inline Bytes VcTwoCollections(const Bytes& first, const Bytes& second) {
  Bytes one = ControlHeader(static_cast<uint16_t>(first.size()), {1});
  Bytes two = ControlHeader(static_cast<uint16_t>(second.size()), {3});
  return Configuration(4, {Association(0, 2), VideoControl(0), one, first, VideoStreaming(1), Association(2, 2),
                           VideoControl(2), two, second, VideoStreaming(3)});
}
// The header directly follows nothing: a terminal stands between.
inline Bytes VcHeaderMisplaced(const Bytes& entities) {
  return Configuration(2, {Association(0, 2), VideoControl(0), entities,
                           ControlHeader(static_cast<uint16_t>(entities.size()), {1}), VideoStreaming(1)});
}
// The VC interface is the last descriptor of the configuration.
inline Bytes VcInterfaceAlone() { return Configuration(1, {Association(0, 1), VideoControl(0, 0)}); }
// No association: the VC interface is a bare-interface function.
inline Bytes VcBareCollection(const Bytes& entities) {
  return Configuration(
      2, {VideoControl(0), ControlHeader(static_cast<uint16_t>(entities.size()), {1}), entities, VideoStreaming(1)});
}

}  // namespace uvctest
