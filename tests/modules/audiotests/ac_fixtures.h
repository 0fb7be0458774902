// A full UAC 3.0 function with a small topology, as annotated bytes, and the
// way the checks' requests reach a simulated device in a unit table.
//
//   IT 1 (USB streaming, cluster 1: 2 ch) ─┐
//                                           SU 3 ── FU 4 ── PU 5 (up/down-mix, modes: clusters 1, 2) ── OT 6
//   IT 2 (microphone, cluster 2: 1 ch) ────┘
//   CS 9 (internal clock)
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <audiotests/requests.h>
#include <rigsim/uac3_model.h>

#include "audio_fixtures.h"

namespace uac3test {

inline Bytes Le16(uint16_t v) { return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)}; }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The AC header with wTotalLength over the header and `entities`, bCategory
// and bmControls as given.
inline Bytes AcHeader(const std::vector<Bytes>& entities, uint8_t category = 0x01, uint32_t controls = 0) {
  size_t total = 10;
  for (const Bytes& e : entities) total += e.size();
  return {0x0A, 0x24, 0x01, category, static_cast<uint8_t>(total & 0xFF), static_cast<uint8_t>(total >> 8),
          static_cast<uint8_t>(controls), static_cast<uint8_t>(controls >> 8), static_cast<uint8_t>(controls >> 16),
          static_cast<uint8_t>(controls >> 24)};
}

//       bLength type sub  ID  wTerminalType  assoc CSource bmControls   cluster     exTerminal  connectors  string
inline Bytes InputTerminal(uint8_t id, uint16_t type, uint16_t cluster, uint16_t extended = 0, uint16_t connectors = 0,
                           uint8_t assoc = 0) {
  return Concat({{0x14, 0x24, 0x02, id}, Le16(type), {assoc, 0x09, 0, 0, 0, 0}, Le16(cluster), Le16(extended),
               Le16(connectors), {0, 0}});
}

//       bLength type sub  ID  wTerminalType  assoc source CSource bmControls exTerminal connectors string
inline Bytes OutputTerminal(uint8_t id, uint16_t type, uint8_t source, uint16_t extended = 0,
                            uint16_t connectors = 0, uint8_t assoc = 0) {
  return Concat({{0x13, 0x24, 0x03, id}, Le16(type), {assoc, source, 0x09, 0, 0, 0, 0}, Le16(extended),
               Le16(connectors), {0, 0}});
}

// A selector unit: bLength 11 + p, bmControls at bLength - 6.
inline Bytes SelectorUnit(uint8_t id, std::initializer_list<uint8_t> sources, uint32_t controls = 0x3) {
  Bytes d = {0x00, 0x24, 0x06, id, static_cast<uint8_t>(sources.size())};
  d.insert(d.end(), sources.begin(), sources.end());
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(controls >> (8 * i)));
  d.insert(d.end(), {0x00, 0x00});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// A feature unit of `channels` logical channels: bLength 11 + 4 * channels.
inline Bytes FeatureUnit(uint8_t id, uint8_t source, uint8_t channels, uint32_t controls = 0x3) {
  Bytes d = {0x00, 0x24, 0x07, id, source};
  for (int ch = 0; ch <= channels; ++ch)
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(controls >> (8 * i)));
  d.insert(d.end(), {0x00, 0x00});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// An up/down-mix processing unit of one source: string ID at 8, bmControls
// at 10, bNrModes at 14, waClusterDescrID from 15.
inline Bytes UpDownMixUnit(uint8_t id, uint8_t source, std::initializer_list<uint16_t> modes, uint32_t controls = 0x3) {
  Bytes d = {0x00, 0x24, 0x09, id, 0x01, 0x00, 0x01, source, 0x00, 0x00};
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(controls >> (8 * i)));
  d.push_back(static_cast<uint8_t>(modes.size()));
  for (uint16_t m : modes) d.insert(d.end(), {static_cast<uint8_t>(m), static_cast<uint8_t>(m >> 8)});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

//                         bLength type sub ID attributes bmControls     reference string
inline Bytes ClockSource(uint8_t id) { return {0x0C, 0x24, 0x0B, id, 0x01, 0x03, 0, 0, 0, 0x00, 0x00, 0x00}; }

// The entities of the topology above, in descriptor order.
inline std::vector<Bytes> TopologyEntities() {
  return {InputTerminal(1, 0x0101, 1), InputTerminal(2, 0x0201, 2), SelectorUnit(3, {1, 2}), FeatureUnit(4, 3, 2),
          UpDownMixUnit(5, 4, {1, 2}), OutputTerminal(6, 0x0301, 5), ClockSource(9)};
}

// The AudioStreaming interface (alternate 0 and 1) whose AS interface
// descriptor names cluster 1 and terminal 1.
inline std::vector<Bytes> StreamingInterface() {
  return {Interface(1, 0x02, 0x30),
          {0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x30, 0x00},
          //  bLength type sub link bmControls  cluster  bmFormats (8)            subslot bits aux    ctlSize
          {0x17, 0x24, 0x01, 0x01, 0, 0, 0, 0, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x10, 0, 0, 0x00},
          {0x07, 0x05, 0x01, 0x0D, 0xC0, 0x00, 0x04}};
}

// The configuration set: IAD, AudioControl interface with its header and
// `entities`, the AudioStreaming interface.
inline Bytes FullTopology(const std::vector<Bytes>& entities = TopologyEntities(), uint8_t category = 0x01,
                          uint32_t controls = 0) {
  Bytes set = {0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32};
  const auto add = [&set](const Bytes& d) { set.insert(set.end(), d.begin(), d.end()); };
  add(Iad(0x01, 0x01, 0x30));
  add(Interface(0, 0x01, 0x30));
  add(AcHeader(entities, category, controls));
  for (const Bytes& e : entities) add(e);
  for (const Bytes& d : StreamingInterface()) add(d);
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// Clusters 1 (two channels) and 2 (one channel): header, then one end
// segment per channel.
inline Bytes Cluster(uint16_t id, uint8_t channels) {
  Bytes d = Concat({{0x00, 0x00, 0x26, 0x00}, Le16(id), {channels}});
  for (int ch = 0; ch < channels; ++ch) d.insert(d.end(), {0x03, 0x00, 0xFF});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

inline rigsim::Uac3Spec TopologySpec() {
  rigsim::Uac3Spec spec;
  spec.highCapability = {{0, 1, Cluster(1, 2)}, {0, 2, Cluster(2, 1)}};
  return spec;
}

// A configured simulated device serving `set` as its configuration 1.
inline std::unique_ptr<rigsim::Uac3Model> ConfiguredModel(const Bytes& set, rigsim::Uac3Spec spec = TopologySpec(),
                                                          std::vector<rigsim::FaultRule> faults = {},
                                                          rigsim::UsbSpeed speed = rigsim::UsbSpeed::High) {
  rigsim::DescriptorSet descriptors;
  descriptors.device = DeviceDescriptor(1);
  descriptors.configurations = {set};
  auto model = std::make_unique<rigsim::Uac3Model>("uac3", speed, descriptors, std::move(spec), std::move(faults));
  model->OnAttach(speed);
  model->OnBusReset();
  model->OnAddress(3);
  std::span<uint8_t> none;
  model->Control({0x00, 9, 1, 0, 0}, none);
  return model;
}

// The request services answered by a simulated device: the bytes moved, a
// STALL as 0x80004008, anything else as a time-out.
inline uac3::RequestServices ServedBy(rigsim::DeviceModel& device, std::vector<tagTS_CONTROL_REQUEST>* sent = nullptr,
                                      std::vector<uint8_t>* aliveChecks = nullptr) {
  uac3::RequestServices s;
  s.perform = [&device, sent](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    if (sent != nullptr) sent->push_back(r);
    const bool in = r.direction != 0;
    rigsim::SetupPacket setup;
    setup.bmRequestType = static_cast<uint8_t>((in ? 0x80 : 0x00) | r.requestType | r.recipient);
    setup.bRequest = r.bRequest;
    setup.wValue = r.wValue;
    setup.wIndex = r.wIndex;
    setup.wLength = in ? r.inLength : r.outLength;
    std::span<uint8_t> data(static_cast<uint8_t*>(in ? r.pInBuffer : r.pOutBuffer), setup.wLength);
    const rigsim::DeviceReply reply = device.Control(setup, data);
    if (reply.kind == rigsim::DeviceReply::Kind::Ack) return static_cast<RETURN_CODE>(reply.length);
    if (reply.kind == rigsim::DeviceReply::Kind::Stall) return uac3::kStall;
    return static_cast<RETURN_CODE>(0x80004000u);
  };
  s.checkAlive = [aliveChecks](uint8_t index) {
    if (aliveChecks != nullptr) aliveChecks->push_back(index);
    return RETURN_CODE{0};
  };
  return s;
}

// One request answered otherwise than the device would: matched by its
// control selector, bRequest and direction, and by whichever of the
// narrower keys below are set.
struct Twist {
  uint8_t selector = 0;
  uint8_t bRequest = 0;
  bool in = true;
  bool stall = false;     // STALL it, else ACK it
  Bytes answer;           // the bytes an ACKed IN moves (cut to wLength)
  uint8_t channel = 0xFF;  // 0xFF: any
  uint8_t entity = 0;      // 0: any
  Bytes outData;           // an OUT of these bytes only; empty: any data
  uint16_t inLength = 0;   // an IN of this wLength only; 0: any
};

// `inner` with the data of each OUT request copied into `written` as it is
// sent: the request's buffer is the caller's and gone once the call returns.
inline uac3::RequestServices RecordingWrites(const uac3::RequestServices& inner, std::vector<Bytes>& written) {
  uac3::RequestServices s = inner;
  s.perform = [perform = inner.perform, &written](tagTS_CONTROL_REQUEST& r) {
    if (r.direction == 0) {
      const auto* data = static_cast<const uint8_t*>(r.pOutBuffer);
      written.emplace_back(data, data + (data != nullptr ? r.outLength : 0));
    }
    return perform(r);
  };
  return s;
}

// `inner` with each request a twist matches answered by the first such
// twist, every request recorded in `sent`, and every liveness check
// answered `aliveResult` after it reaches `inner`.
inline uac3::RequestServices Twisted(const uac3::RequestServices& inner, std::vector<Twist> twists,
                                     std::vector<tagTS_CONTROL_REQUEST>* sent, RETURN_CODE aliveResult = 0) {
  uac3::RequestServices s = inner;
  s.perform = [inner, twists, sent](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    sent->push_back(r);
    const bool in = r.direction != 0;
    for (const Twist& t : twists) {
      if ((r.wValue >> 8) != t.selector || r.bRequest != t.bRequest || in != t.in) continue;
      if (t.channel != 0xFF && (r.wValue & 0xFF) != t.channel) continue;
      if (t.entity != 0 && (r.wIndex >> 8) != t.entity) continue;
      if (in && t.inLength != 0 && r.inLength != t.inLength) continue;
      if (!in && !t.outData.empty() &&
          (r.outLength != t.outData.size() || std::memcmp(r.pOutBuffer, t.outData.data(), t.outData.size()) != 0))
        continue;
      if (t.stall) return uac3::kStall;
      if (!in) return r.outLength;
      const size_t n = std::min<size_t>(t.answer.size(), r.inLength);
      if (n != 0) std::memcpy(r.pInBuffer, t.answer.data(), n);
      return static_cast<RETURN_CODE>(n);
    }
    return inner.perform(r);
  };
  s.checkAlive = [inner, aliveResult](uint8_t index) {
    inner.checkAlive(index);
    return aliveResult;
  };
  return s;
}

}  // namespace uac3test
