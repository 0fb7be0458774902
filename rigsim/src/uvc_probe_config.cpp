// The "probe" knobs of a uvc section (rigsim/uvc_probe.h).
#include <stdexcept>
#include <string>

#include "uvc_config.h"

namespace rigsim::uvc {

namespace {

using json::Value;
using Type = Value::Type;

// A name's position is the index FieldIndex returns, and ProbeSetup uses it as the subscript of
// setup.ranges, so reordering the list would move ranges to other fields. The loop bound of 4 goes
// with its length.
const char* const kFieldNames[] = {"wKeyFrameRate", "wPFrameRate", "wCompQuality", "wCompWindowSize"};

// Matching is exact: "wCompQuality" gives 2. frameInterval is not in kFieldNames and passes only
// when the caller sets that argument, as payloadRisesWith does and ranges does not.
int FieldIndex(const Value& v, const FieldReader& reader, const std::string& what, bool frameInterval) {
  if (v.type != Type::String) reader.Fail(v.offset, what + " must be a text");
  for (int i = 0; i < 4; ++i)
    if (v.text == kFieldNames[i]) return i;
  if (frameInterval && v.text == "frameInterval") return kUvcFrameIntervalParameter;
  reader.Fail(v.offset, what + ": \"" + v.text +
                            "\" (known: frameInterval, wKeyFrameRate, wPFrameRate, wCompQuality, wCompWindowSize)");
  throw std::logic_error("FieldReader::Fail returned");  // it throws; the compiler cannot see through the override
}

// Turns "GET_MIN" into 0x82, for example; a name outside the table, SET_CUR included, fails. The
// offset is a separate argument because a stall name is a member key, not a Value with its own
// offset.
uint8_t RequestCode(const std::string& name, size_t offset, const FieldReader& reader, const std::string& what) {
  static const std::pair<const char*, uint8_t> kCodes[] = {
      {"GET_CUR", 0x81}, {"GET_MIN", 0x82}, {"GET_MAX", 0x83}, {"GET_RES", 0x84},
      {"GET_LEN", 0x85}, {"GET_INFO", 0x86}, {"GET_DEF", 0x87}};
  for (const auto& [text, code] : kCodes)
    if (name == text) return code;
  reader.Fail(offset, what + ": \"" + name + "\" is no GET request of the probe control");
  throw std::logic_error("FieldReader::Fail returned");
}

// Nothing is converted: the number 1 or the text "true" is refused.
bool Flag(const Value& v, const FieldReader& reader, const std::string& what) {
  if (v.type != Type::Bool) reader.Fail(v.offset, what + " must be true or false");
  return v.boolean;
}

}  // namespace

// An absent field keeps its default from UvcProbeSetup. The first bad value leaves through Fail,
// which throws, so the caller never receives a partly filled setup.
UvcProbeSetup ProbeSetup(const Value& v, const FieldReader& reader, const std::string& what) {
  if (v.type != Type::Object) reader.Fail(v.offset, what + " must be an object");
  static const std::string_view kAllowed[] = {"strictLength", "payloadAboveAlternates", "payloadRisesWith",
                                              "timeout",      "stall",                  "getLen",
                                              "ranges"};
  reader.CheckFields(v, kAllowed, what);
  UvcProbeSetup setup;
  if (const Value* f = v.Find("strictLength")) setup.strictLength = Flag(*f, reader, what + " strictLength");
  if (const Value* f = v.Find("payloadAboveAlternates"))
    setup.payloadAboveAlternates = Flag(*f, reader, what + " payloadAboveAlternates");
  if (const Value* f = v.Find("payloadRisesWith"))
    setup.payloadRisesWith = FieldIndex(*f, reader, what + " payloadRisesWith", true);
  if (const Value* f = v.Find("timeout")) {
    if (f->type != Type::String) reader.Fail(f->offset, what + " timeout must be a text");
    // The value is a single name, so a section marks at most one request here, whereas stall takes
    // several.
    setup.timeouts[RequestCode(f->text, f->offset, reader, what + " timeout")] = true;
  }
  if (const Value* f = v.Find("stall")) {
    if (f->type != Type::Object) reader.Fail(f->offset, what + " stall must be an object");
    // {"GET_DEF": 4} stores 4 at index 0x87. The limit of 255 matches the cast to uint8_t.
    for (const Value::Member& m : f->members)
      setup.stalls[RequestCode(m.name, m.value.offset, reader, what + " stall")] =
          static_cast<uint8_t>(reader.Number(m.value, 255, what + " stall " + m.name));
  }
  if (const Value* f = v.Find("getLen"))
    setup.getLen = static_cast<uint16_t>(reader.Number(*f, 0xFFFF, what + " getLen"));
  if (const Value* f = v.Find("ranges")) {
    if (f->type != Type::Object) reader.Fail(f->offset, what + " ranges must be an object");
    for (const Value::Member& m : f->members) {
      // The member's key is wrapped in a Value so that FieldIndex can check it; a bad name is
      // reported at the offset of the member's value.
      Value name;
      name.type = Type::String;
      name.text = m.name;
      name.offset = m.value.offset;
      const int field = FieldIndex(name, reader, what + " ranges", false);
      // This must precede the loop below, which reads items 0 to 3 unconditionally.
      if (m.value.type != Type::Array || m.value.items.size() != 4)
        reader.Fail(m.value.offset, what + " ranges " + m.name + " is [min, max, res, def]");
      uint16_t values[4];
      for (size_t i = 0; i < 4; ++i)
        values[i] = static_cast<uint16_t>(reader.Number(m.value.items[i], 0xFFFF, what + " ranges " + m.name));
      setup.ranges[field] = {values[0], values[1], values[2], values[3]};
    }
  }
  return setup;
}

UvcStreamSetup StreamSetup(const Value& v, const FieldReader& reader, const std::string& what) {
  if (v.type != Type::Object) reader.Fail(v.offset, what + " must be an object");
  static const std::string_view kAllowed[] = {"failRead"};
  reader.CheckFields(v, kAllowed, what);
  UvcStreamSetup setup;
  if (const Value* f = v.Find("failRead")) {
    setup.failRead = static_cast<uint32_t>(reader.Number(*f, 0xFFFFFFFF, what + " failRead"));
    // UvcStreamModel::Read takes 0 as no failure at all, so a written 0 is refused here instead of
    // silently switching the fault off.
    if (setup.failRead == 0) reader.Fail(f->offset, what + " failRead counts from 1");
  }
  return setup;
}

}  // namespace rigsim::uvc
