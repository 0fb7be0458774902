// A processing unit modelled behind the request seam for the tests of its
// linked controls: each control keeps its fields and answers GET_CUR, MIN,
// MAX, RES, DEF, INFO, LEN and SET_CUR as UVC says (an automatic twin at 1
// holds its controls: GET_INFO D2|D3, SET_CUR refused with "wrong state";
// a Digital Multiplier Limit clamps the multiplier). Status packets go to a
// queue the reads take from: a twin's switch sends the held control's info
// change, then (asynchronous twin) its own value change; an asynchronous
// control's accepted SET_CUR its value change. A packet no read took is
// dropped with the next request. Faults are per control.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <videotests/control_course.h>
#include <videotests/requests.h>

#include "request_fake.h"
#include "video_fixtures.h"

namespace uvctest {

struct ModelField {
  uint8_t offset = 0;
  uint8_t width = 2;
  bool isSigned = true;
  int64_t min = 0, max = 0, res = 1, def = 0, cur = 0;
};

struct ModelControl {
  uint16_t length = 2;
  std::vector<ModelField> fields;
  uint8_t info = 0x03;
  uint8_t answers = 0xFF;
  std::vector<uint8_t> holds;  // a twin: the selectors it holds at 1
  // Faults.
  bool acceptInvalid = false;
  bool refuseValid = false;
  bool ignoresTwin = false;           // held: takes SET_CUR in automatic mode
  std::optional<uint8_t> heldCode;    // held: the code of a refusal in automatic mode (else 2)
  bool noInfoChange = false;          // twin: switches send no info change
  bool infoChangeWithoutD2 = false;   // twin: the info change's D2 never set
  bool infoChangeWithoutD3 = false;   // twin: the info change's D3 never set
  bool ownPacketFirst = false;        // twin: its own value change before the info change
  bool noClamp = false;               // limit: leaves the multiplier above it
  bool noPacket = false;              // asynchronous: an accepted SET_CUR sends no value change

  bool Asynchronous() const { return (info & 0x10) != 0; }
};

class ModelUnit {
 public:
  uint8_t unit = 2;
  std::map<uint8_t, ModelControl> controls;
  std::deque<std::vector<uint8_t>> packets;
  uint8_t code = 0;
  std::vector<std::pair<uint8_t, uint8_t>> requests;  // (bRequest, selector)
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes;  // (selector, SET_CUR data)

  static ModelField Field(uint8_t offset, uint8_t width, bool isSigned, int64_t min, int64_t max, int64_t def) {
    ModelField f;
    f.offset = offset;
    f.width = width;
    f.isSigned = isSigned;
    f.min = min;
    f.max = max;
    f.def = def;
    f.cur = def;
    return f;
  }
  static ModelControl Switch(uint8_t mode, std::vector<uint8_t> holds) {
    ModelControl c;
    c.length = 1;
    c.fields = {Field(0, 1, false, 0, 1, 0)};
    c.fields[0].cur = mode;
    c.holds = std::move(holds);
    return c;
  }

  bool Held(uint8_t selector) const {
    for (const auto& [s, c] : controls)
      for (uint8_t h : c.holds)
        if (h == selector && c.fields[0].cur == 1) return true;
    return false;
  }
  uint8_t Info(uint8_t selector) const {
    uint8_t info = controls.at(selector).info;
    if (Held(selector)) info |= 0x0C;
    return info;
  }
  int64_t Cur(uint8_t selector, size_t field = 0) const { return controls.at(selector).fields[field].cur; }

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    if ((r.wIndex >> 8) == 0) {
      if (r.pInBuffer != nullptr && r.inLength >= 1) *static_cast<uint8_t*>(r.pInBuffer) = code;
      return 1;
    }
    const auto selector = static_cast<uint8_t>(r.wValue >> 8);
    requests.emplace_back(r.bRequest, selector);
    // A packet no read took goes with the next request.
    packets.clear();
    if (r.bRequest == uvc::kSetCur && r.pOutBuffer != nullptr) {
      const auto* out = static_cast<const uint8_t*>(r.pOutBuffer);
      writes.emplace_back(selector, std::vector<uint8_t>(out, out + r.outLength));
    }
    const auto found = controls.find(selector);
    if (found == controls.end()) return Stalled(6);
    ModelControl& c = found->second;
    if ((c.answers & Bit(r.bRequest)) == 0) return Stalled(7);
    code = 0;
    switch (r.bRequest) {
      case uvc::kGetCur: return Answer(r, c, &ModelField::cur);
      case uvc::kGetMin: return Answer(r, c, &ModelField::min);
      case uvc::kGetMax: return Answer(r, c, &ModelField::max);
      case uvc::kGetRes: return Answer(r, c, &ModelField::res);
      case uvc::kGetDef: return Answer(r, c, &ModelField::def);
      case uvc::kGetInfo: {
        const uint8_t info = Info(selector);
        return Bytes1(r, info);
      }
      case uvc::kGetLen: {
        if (r.inLength < 2) return Stalled(7);
        static_cast<uint8_t*>(r.pInBuffer)[0] = static_cast<uint8_t>(c.length);
        static_cast<uint8_t*>(r.pInBuffer)[1] = static_cast<uint8_t>(c.length >> 8);
        return 2;
      }
      case uvc::kSetCur: return Set(selector, c, r);
      default: return Stalled(7);
    }
  }

  // The seam over the unit, its lines and rows kept by `fake`.
  uvc::RequestServices Services(FakeFunction& fake, bool endpoint = true) {
    uvc::RequestServices s = fake.Services();
    s.send = [this](const tagTS_CONTROL_REQUEST& r) { return Send(r); };
    s.newRead = [this, endpoint]() -> std::unique_ptr<uvc::StatusRead> {
      if (!endpoint) return nullptr;
      return std::make_unique<Read>(*this);
    };
    s.cancelIo = [&fake] { ++fake.cancels; };
    return s;
  }

 private:
  class Read : public uvc::StatusRead {
   public:
    explicit Read(ModelUnit& u) : u_(u) {}
    RETURN_CODE Start(uint8_t* buffer, uint32_t length) override {
      buffer_ = buffer;
      length_ = length;
      started_ = true;
      return 0;
    }
    RETURN_CODE Wait(uint32_t) override {
      // A read never started has nothing posted: it cannot complete.
      if (!started_ || u_.packets.empty()) return uvc::kWaitTimedOut;
      const std::vector<uint8_t> p = u_.packets.front();
      u_.packets.pop_front();
      moved_ = static_cast<uint32_t>(std::min<size_t>(p.size(), length_));
      if (buffer_ != nullptr && moved_ != 0) std::memcpy(buffer_, p.data(), moved_);
      return 0;
    }
    RETURN_CODE Status() override { return static_cast<RETURN_CODE>(moved_); }

   private:
    ModelUnit& u_;
    uint8_t* buffer_ = nullptr;
    uint32_t length_ = 0;
    uint32_t moved_ = 0;
    bool started_ = false;
  };

  static uint8_t Bit(uint8_t bRequest) {
    switch (bRequest) {
      case uvc::kSetCur: return 0x02;
      case uvc::kGetCur: return 0x01;
      case uvc::kGetMin: return 0x04;
      case uvc::kGetMax: return 0x08;
      case uvc::kGetRes: return 0x10;
      case uvc::kGetLen: return 0x20;
      case uvc::kGetInfo: return 0x40;
      case uvc::kGetDef: return 0x80;
      default: return 0;
    }
  }
  RETURN_CODE Stalled(uint8_t c) {
    code = c;
    return uvc::kStalled;
  }
  static RETURN_CODE Bytes1(const tagTS_CONTROL_REQUEST& r, uint8_t value) {
    if (r.inLength < 1) return 0;
    *static_cast<uint8_t*>(r.pInBuffer) = value;
    return 1;
  }
  static void Put(std::vector<uint8_t>& bytes, const ModelField& f, int64_t value) {
    for (uint8_t i = 0; i < f.width && f.offset + i < bytes.size(); ++i)
      bytes[f.offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
  static int64_t Get(const uint8_t* bytes, const ModelField& f) {
    uint64_t raw = 0;
    for (uint8_t i = 0; i < f.width; ++i) raw |= static_cast<uint64_t>(bytes[f.offset + i]) << (8 * i);
    const unsigned bits = 8u * f.width;
    if (f.isSigned && (raw >> (bits - 1)) != 0) return static_cast<int64_t>(raw) - (int64_t{1} << bits);
    return static_cast<int64_t>(raw);
  }
  static std::vector<uint8_t> Value(const ModelControl& c, int64_t ModelField::* which) {
    std::vector<uint8_t> bytes(c.length, 0);
    for (const ModelField& f : c.fields) Put(bytes, f, f.*which);
    return bytes;
  }
  static RETURN_CODE Answer(const tagTS_CONTROL_REQUEST& r, const ModelControl& c, int64_t ModelField::* which) {
    const std::vector<uint8_t> bytes = Value(c, which);
    const size_t n = std::min<size_t>(bytes.size(), r.inLength);
    std::memcpy(r.pInBuffer, bytes.data(), n);
    return static_cast<RETURN_CODE>(n);
  }
  void Packet(uint8_t selector, uint8_t attribute, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> p = {1, unit, 0, selector, attribute};
    p.insert(p.end(), value.begin(), value.end());
    p.resize(std::max<size_t>(p.size(), 8), 0);
    packets.push_back(p);
  }
  bool Valid(uint8_t selector, const ModelControl& c, const uint8_t* data) const {
    for (const ModelField& f : c.fields) {
      const int64_t v = Get(data, f);
      if (v < f.min || v > f.max || (f.res > 0 && (v - f.min) % f.res != 0)) return false;
    }
    // The multiplier takes values up to its limit.
    if (selector == 0x0E && controls.count(0x0F) != 0 && Get(data, c.fields[0]) > controls.at(0x0F).fields[0].cur)
      return false;
    return true;
  }
  RETURN_CODE Set(uint8_t selector, ModelControl& c, const tagTS_CONTROL_REQUEST& r) {
    if (r.outLength != c.length) return Stalled(7);
    const auto* data = static_cast<const uint8_t*>(r.pOutBuffer);
    if (Held(selector) && !c.ignoresTwin) return Stalled(c.heldCode.value_or(2));
    const bool valid = Valid(selector, c, data);
    if ((valid && c.refuseValid) || (!valid && !c.acceptInvalid)) return Stalled(4);
    const std::vector<uint8_t> before = Value(c, &ModelField::cur);
    for (ModelField& f : c.fields) f.cur = Get(data, f);
    const bool changed = Value(c, &ModelField::cur) != before;
    if (c.ownPacketFirst && c.Asynchronous()) Packet(selector, 0, Value(c, &ModelField::cur));
    if (changed && !c.noInfoChange)
      for (uint8_t held : c.holds) {
        uint8_t info = Info(held);
        if (c.infoChangeWithoutD2) info = static_cast<uint8_t>(info & ~0x04);
        if (c.infoChangeWithoutD3) info = static_cast<uint8_t>(info & ~0x08);
        Packet(held, 1, {info});
      }
    if (selector == 0x0F && !c.noClamp && controls.count(0x0E) != 0) {
      ModelControl& multiplier = controls.at(0x0E);
      if (multiplier.fields[0].cur > c.fields[0].cur) {
        multiplier.fields[0].cur = c.fields[0].cur;
        Packet(0x0E, 0, Value(multiplier, &ModelField::cur));
      }
    }
    if (!c.ownPacketFirst && c.Asynchronous() && !c.noPacket) Packet(selector, 0, Value(c, &ModelField::cur));
    return c.length;
  }
};

// A function of one unit, with or without the class-specific interrupt
// endpoint descriptor (the status buffer's size).
inline Bytes UnitFunction(const Bytes& entity, bool classEndpoint) {
  if (classEndpoint) return SingleEntityFunction(entity);
  const Bytes header = ControlHeader(static_cast<uint16_t>(entity.size()), {1});
  return Configuration(2, {Association(0, 2), VideoControl(0), header, entity, Endpoint(0x83, 0x03), VideoStreaming(1)});
}

// A processing unit of bControlSize 2 with these bmControls.
inline Bytes ProcessingUnitWith(uint8_t id, uint16_t bmControls) {
  return {12, 0x24, 0x05, id, 1, 0, 0, 2, static_cast<uint8_t>(bmControls), static_cast<uint8_t>(bmControls >> 8), 0, 0};
}

// One control course over a function whose processing unit `unitId` is
// modelled by `unit`, with the given bmControls and bControlSize: the
// course's status and the tags of the rows it logged.
struct UnitCourseRun {
  FakeFunction fake;
  TEST_STATUS status = 0;

  UnitCourseRun(ModelUnit& unit, const uvc::ControlTestRow& row, uint8_t unitId, uint16_t bmControls,
                bool classEndpoint, uint8_t controlSize = 2) {
    uvc::RequestServices services = unit.Services(fake);
    uvc::CourseServices course;
    course.requests = [&services]() -> const uvc::RequestServices& { return services; };
    course.openStatusEndpoint = [](uvc::Position, uint16_t) { return true; };
    course.closeStatusEndpoint = [] {};
    Bytes entity = ProcessingUnitWith(unitId, bmControls);
    entity[7] = controlSize;
    const Bytes configuration = UnitFunction(entity, classEndpoint);
    const uvc::BlockView block(configuration.data(), configuration.size());
    status = uvc::RunControlCourse(row, course, block, static_cast<uint16_t>(configuration.size()),
                                   TEST_STATUS_SUCCESS);
  }
  std::vector<uint32_t> Tags() const {
    std::vector<uint32_t> tags;
    for (const auto& r : fake.rows) tags.push_back(r.second);
    return tags;
  }
};

}  // namespace uvctest
