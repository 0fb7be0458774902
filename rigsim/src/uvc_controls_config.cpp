// The control model of a uvc bench device: its default controls and the
// "controls" section over them.
#include <cmath>
#include <optional>

#include <rigsim/descriptor_set.h>
#include <string>

#include "uvc_config.h"

namespace rigsim::uvc {

namespace {

using json::Value;
using Type = Value::Type;

// Reads one member of the "controls" object into a UvcControl. Signed, Flag and Field turn single
// values into numbers, flags and fields, and Apply combines them. The code after a Fail call is
// written as if that call does not return.
class ControlReader {
 public:
  ControlReader(const FieldReader& r, std::string what) : r_(r), what_(std::move(what)) {}

  // Accepts three spellings. A number not marked unsigned is taken from v.d, a text with a leading
  // minus is read without it and negated, and anything else goes to Number with a 32-bit limit.
  // The text "-5" is read as "5" and comes back as -5.
  int64_t Signed(const Value& v, const std::string& what) const {
    if (v.type == Type::Number && !v.isUnsigned) {
      // Comparing with the floor refuses fractions such as 1.5, which the cast below would
      // silently cut to 1. The lowest value let through is that of a signed 32-bit integer.
      if (std::floor(v.d) != v.d || v.d < -2147483648.0) r_.Fail(v.offset, what + " must be a whole number");
      return static_cast<int64_t>(v.d);
    }
    if (v.type == Type::String && !v.text.empty() && v.text[0] == '-') {
      // The copy keeps the offset of the original value, so an error in the digits still points at
      // the right place in the input.
      Value rest = v;
      rest.text = v.text.substr(1);
      // The limit is 0x80000000 rather than 0x7FFFFFFF so that -2147483648 can be written as text.
      // The negation is done in 64 bits and cannot overflow.
      return -static_cast<int64_t>(r_.Number(rest, 0x80000000u, what));
    }
    return static_cast<int64_t>(r_.Number(v, 0xFFFFFFFFu, what));
  }
  bool Flag(const Value& v, const std::string& what) const {
    if (v.type != Type::Bool) r_.Fail(v.offset, what + " must be true or false");
    return v.boolean;
  }

  // Changes just the members present in the object, so a partial override keeps what the field
  // already had, apart from cur. The order matters, because later members build on or override
  // earlier ones.
  void FieldValues(const Value& object, UvcField& f, const std::string& what) const {
    if (const Value* v = object.Find("signed")) f.isSigned = Flag(*v, what + " signed");
    // A direction byte is signed (0xFF the other way) and has no range of its own.
    if (const Value* v = object.Find("direction"); v && Flag(*v, what + " direction"))
      f.direction = f.limitsZero = f.isSigned = true;
    // Read after "direction" so that an explicit "limitsZero": false wins over the true set there.
    // "signed" is read before it, so "direction": true makes the field signed even next to
    // "signed": false.
    if (const Value* v = object.Find("limitsZero")) f.limitsZero = Flag(*v, what + " limitsZero");
    if (const Value* v = object.Find("min")) f.min = Signed(*v, what + " min");
    if (const Value* v = object.Find("max")) f.max = Signed(*v, what + " max");
    if (const Value* v = object.Find("res")) f.res = Signed(*v, what + " res");
    if (const Value* v = object.Find("def")) f.def = Signed(*v, what + " def");
    // The current value follows the default unless "cur" is given. An override that sets nothing
    // but "min" therefore also puts cur back to def.
    f.cur = f.def;
    if (const Value* v = object.Find("cur")) f.cur = Signed(*v, what + " cur");
  }

  // Builds a field from scratch out of one entry of "fields". Placement is checked against the
  // control's length before the values are read.
  UvcField Field(const Value& v, uint16_t length, const std::string& what) const {
    static constexpr std::string_view kFields[] = {"offset", "width", "signed", "direction", "limitsZero", "min", "max", "res", "def", "cur"};
    r_.CheckFields(v, kFields, what);
    UvcField f;
    if (const Value* o = v.Find("offset")) f.offset = static_cast<uint8_t>(r_.Number(*o, 0xFF, what + " offset"));
    if (const Value* w = v.Find("width")) f.width = static_cast<uint8_t>(r_.Number(*w, 4, what + " width"));
    // In a control of 4 bytes, offset 2 with width 2 ends at 4 and fits, while offset 3 with width
    // 2 ends at 5 and fails. The sum is computed as int, so a large offset cannot wrap around and
    // pass.
    if (f.width == 0 || f.width == 3 || f.offset + f.width > length)
      r_.Fail(v.offset, what + ": a field of 1, 2 or 4 bytes within the control's length");
    FieldValues(v, f, what);
    return f;
  }

  // Edits the control in place, and members that are absent leave it as it was. The length is
  // settled first because fields are checked against it, and the single-field members come after
  // "fields" because they act on the first field of the resulting list.
  void Apply(const Value& v, UvcControl& c, bool added, const std::string& what) const {
    static constexpr std::string_view kFields[] = {
        "length", "fields", "min", "max", "res", "def", "cur", "signed", "values", "bitmap", "info", "answers",
        "held", "acceptInvalid", "refuseValid", "forget", "rec", "noPacket", "wrongPacket", "noLinkedPacket", "getLen", "getLenBytes",
        "ownPacketFirst", "noClamp", "unannounced", "takesModes", "ignoreHold", "heldInfo", "heldCode", "heldNoAnswer"};
    r_.CheckFields(v, kFields, what);
    if (const Value* l = v.Find("length")) c.length = static_cast<uint16_t>(r_.Number(*l, 64, what + " length"));
    else if (added) r_.Fail(v.offset, what + ": a control the entity does not declare needs its \"length\"");
    // Tested outside the branch above, so it covers a length of 0 in the input as well as one the
    // control already had.
    if (c.length == 0) r_.Fail(v.offset, what + ": a control's length is at least 1");
    // A control of one field that is given a new length keeps its one field, as wide as the length allows.
    if (v.Find("length") && !v.Find("fields") && c.fields.size() == 1 && c.fields[0].offset == 0)
      c.fields[0].width = static_cast<uint8_t>(c.length >= 4 ? 4 : c.length >= 2 ? 2 : 1);
    if (const Value* fields = v.Find("fields")) {
      if (fields->type != Type::Array) r_.Fail(fields->offset, what + " fields must be an array");
      // The list replaces the control's fields as a whole, so a field that should survive must be
      // listed again. An empty array leaves no fields.
      c.fields.clear();
      for (const Value& f : fields->items) c.fields.push_back(Field(f, c.length, what + " field"));
    }
    // These members are a shorthand for a control with one field. Given next to "fields", they
    // change the first field of that list.
    const bool single = v.Find("min") || v.Find("max") || v.Find("res") || v.Find("def") || v.Find("cur") ||
                        v.Find("signed");
    if (single) {
      if (c.fields.empty()) {
        UvcField f;
        // Width 3 is not allowed for a field, so a length of 3 gives a field of 2 bytes, and a
        // length of 8 gives one of 4.
        f.width = static_cast<uint8_t>(c.length >= 4 ? 4 : c.length >= 2 ? 2 : 1);
        c.fields.push_back(f);
      }
      FieldValues(v, c.fields[0], what);
    }
    if (const Value* values = v.Find("values")) {
      if (values->type != Type::Array) r_.Fail(values->offset, what + " values must be an array");
      // Giving "values" is enough to switch the control to enumeration. The values go through
      // Signed, so negative ones are allowed.
      c.validity = UvcValidity::Enumeration;
      c.values.clear();
      for (const Value& item : values->items) c.values.push_back(Signed(item, what + " value"));
    }
    // Comes after "values", so "bitmap": true wins when both are given. With false the validity
    // stays as it is and is not set back.
    if (const Value* b = v.Find("bitmap"); b && Flag(*b, what + " bitmap")) c.validity = UvcValidity::Bitmap;
    if (const Value* i = v.Find("info")) c.info = static_cast<uint8_t>(r_.Number(*i, 0xFF, what + " info"));
    if (const Value* a = v.Find("answers")) c.answers = static_cast<uint8_t>(r_.Number(*a, 0xFF, what + " answers"));
    if (const Value* h = v.Find("held")) c.held = Flag(*h, what + " held");
    if (const Value* k = v.Find("acceptInvalid")) c.acceptInvalid = Flag(*k, what + " acceptInvalid");
    if (const Value* k = v.Find("refuseValid")) c.refuseValid = Flag(*k, what + " refuseValid");
    if (const Value* k = v.Find("forget")) c.forget = Flag(*k, what + " forget");
    if (const Value* k = v.Find("noPacket")) c.noPacket = Flag(*k, what + " noPacket");
    if (const Value* k = v.Find("noLinkedPacket")) c.noLinkedPacket = Flag(*k, what + " noLinkedPacket");
    if (const Value* k = v.Find("ownPacketFirst")) c.ownPacketFirst = Flag(*k, what + " ownPacketFirst");
    if (const Value* k = v.Find("noClamp")) c.noClamp = Flag(*k, what + " noClamp");
    // Changes the reported length alone. The length that fields are checked against is still
    // c.length.
    if (const Value* k = v.Find("getLen")) c.reportedLength = static_cast<uint16_t>(r_.Number(*k, 0xFFFF, what + " getLen"));
    if (const Value* k = v.Find("getLenBytes")) c.getLenBytes = static_cast<uint8_t>(r_.Number(*k, 2, what + " getLenBytes"));
    if (const Value* k = v.Find("rec")) c.rec = static_cast<uint8_t>(r_.Number(*k, 0xFF, what + " rec"));
    if (const Value* k = v.Find("takesModes")) c.takesModes = r_.Number(*k, 0xFF, what + " takesModes");
    if (const Value* k = v.Find("ignoreHold")) c.ignoreHold = Flag(*k, what + " ignoreHold");
    if (const Value* k = v.Find("heldInfo")) c.heldInfo = static_cast<uint8_t>(r_.Number(*k, 0xFF, what + " heldInfo"));
    if (const Value* k = v.Find("heldCode")) c.heldCode = static_cast<uint8_t>(r_.Number(*k, 0xFF, what + " heldCode"));
    if (const Value* k = v.Find("heldNoAnswer")) c.heldNoAnswer = Flag(*k, what + " heldNoAnswer");
    if (const Value* k = v.Find("unannounced")) {
      if (k->type != Type::Array) r_.Fail(k->offset, what + " unannounced must be an array of selectors");
      // The new list replaces the old one, so an empty array removes the selectors that were
      // there.
      c.unannounced.clear();
      for (const Value& item : k->items) c.unannounced.push_back(static_cast<uint8_t>(r_.Number(item, 0xFF, what + " unannounced")));
    }
    if (const Value* k = v.Find("wrongPacket")) {
      // The set of texts is closed and an unknown one is refused. A new kind needs a branch below
      // and a place in the message that lists the known ones.
      if (k->type != Type::String) r_.Fail(k->offset, what + " wrongPacket must be a text");
      if (k->text == "originator") c.wrongPacket = UvcWrongPacket::Originator;
      else if (k->text == "selector") c.wrongPacket = UvcWrongPacket::Selector;
      else if (k->text == "attribute") c.wrongPacket = UvcWrongPacket::Attribute;
      else if (k->text == "value") c.wrongPacket = UvcWrongPacket::Value;
      else if (k->text == "statusType") c.wrongPacket = UvcWrongPacket::StatusType;
      else
        r_.Fail(k->offset,
                what + " wrongPacket: \"" + k->text + "\" (known: originator, selector, attribute, value, statusType)");
    }
  }

 private:
  // Held by reference, so the FieldReader must outlive this object. ControlSetup meets this by
  // keeping its ControlReader as a local.
  const FieldReader& r_;
  std::string what_;
};

// "entity:selector", both 1 to 255.
std::pair<uint8_t, uint8_t> Key(const Value::Member& m, const FieldReader& r, const std::string& what) {
  // The split is at the first colon. In "1:2:3" the second part is "2:3", which then fails the
  // digit test.
  const size_t colon = m.name.find(':');
  auto number = [&](std::string_view text) {
    // Digits only and at most three of them, so std::stoi below can neither throw nor overflow.
    // Leading zeros pass, and "007" is 7.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos)
      r.Fail(m.offset, what + ": \"" + m.name + "\" is not \"entity:selector\"");
    const int n = std::stoi(std::string(text));
    // Three digits reach 999, so the range is tested before the cast. Without it 256 would become
    // 0.
    if (n < 1 || n > 255) r.Fail(m.offset, what + ": \"" + m.name + "\" names no entity or selector (1 to 255)");
    return static_cast<uint8_t>(n);
  };
  // Must come before the split. With no colon, colon + 1 wraps to 0 and the whole name would be
  // taken as the selector.
  if (colon == std::string::npos) r.Fail(m.offset, what + ": \"" + m.name + "\" is not \"entity:selector\"");
  return {number(std::string_view(m.name).substr(0, colon)), number(std::string_view(m.name).substr(colon + 1))};
}

// Gives the number of the first interface descriptor with the video class (0x0E) and the
// VideoControl subclass (0x01), or 0 when the configuration has none. Later matches are ignored.
uint8_t FirstVideoControlInterface(std::span<const uint8_t> configuration) {
  std::optional<uint8_t> first;
  ForEachDescriptor(configuration, [&](std::span<const uint8_t> d) {
    if (!first && d[1] == 0x04 && d.size() >= 7 && d[5] == 0x0E && d[6] == 0x01) first = d[2];
  });
  return first.value_or(0);
}

}  // namespace

// Starts from the controls the descriptors imply and lays the section over them, so an empty
// section leaves the default controls. Errors carry the path of the member in what.
UvcControlSetup ControlSetup(const json::Value& section, std::span<const uint8_t> configuration,
                             const FieldReader& reader, const std::string& what) {
  UvcControlSetup setup;
  setup.controls = DefaultUvcControls(configuration);
  const ControlReader controls(reader, what);
  if (const Value* c = section.Find("controls")) {
    if (c->type != Type::Object) reader.Fail(c->offset, what + " controls must be an object");
    for (const Value::Member& m : c->members) {
      const auto [entity, selector] = Key(m, reader, what + " controls");
      // Every function's control of that entity and selector; a new one
      // belongs to the first VideoControl interface.
      bool any = false;
      // The loop does not stop at the first match, because several functions may use the same
      // entity and selector numbers.
      for (UvcControl& x : setup.controls) {
        if (x.entity != entity || x.selector != selector) continue;
        controls.Apply(m.value, x, false, what + " controls " + m.name);
        any = true;
      }
      if (!any) {
        UvcControl fresh;
        fresh.interface = FirstVideoControlInterface(configuration);
        fresh.entity = entity;
        fresh.selector = selector;
        // Applied with added set, which makes "length" mandatory, and stored afterwards. A later
        // member with the same numbers, such as "01:2" after "1:2", then finds this control and
        // edits it.
        controls.Apply(m.value, fresh, true, what + " controls " + m.name);
        setup.controls.push_back(fresh);
      }
    }
  }
  if (const Value* d = section.Find("asyncDelayMs"))
    setup.asyncDelayMs = static_cast<uint32_t>(reader.Number(*d, 60000, what + " asyncDelayMs"));
  if (const Value* r = section.Find("refusal")) {
    if (r->type != Type::String) reader.Fail(r->offset, what + " refusal must be a text");
    // Without "refusal" the setup keeps its default, and an unknown text is an error rather than a
    // fallback.
    if (r->text == "stall") setup.refusal = UvcRefusal::Stall;
    else if (r->text == "stall+failure") setup.refusal = UvcRefusal::StallAndFailure;
    else if (r->text == "accept+failure") setup.refusal = UvcRefusal::AcceptAndFailure;
    else reader.Fail(r->offset, what + " refusal: \"" + r->text + "\" (known: stall, stall+failure, accept+failure)");
  }
  if (const Value* f = section.Find("fifo")) setup.fifo = controls.Flag(*f, what + " fifo");
  if (const Value* l = section.Find("longPackets")) setup.longPackets = controls.Flag(*l, what + " longPackets");
  if (const Value* p = section.Find("probe")) setup.probe = ProbeSetup(*p, reader, what + " probe");
  if (const Value* s = section.Find("stream")) setup.stream = StreamSetup(*s, reader, what + " stream");
  return setup;
}

}  // namespace rigsim::uvc
