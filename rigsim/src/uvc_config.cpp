// Builds a video class device's descriptors from its "uvc" bench section:
// the device, qualifier and BOS descriptors, and each configuration as a
// list of descriptors with role names, so that patches can name what they
// change. Lengths, counts and totals are computed from what is built.
#include "uvc_config.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

namespace rigsim::uvc {

namespace {

using json::Value;
using Type = Value::Type;

constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kAssociationType = 0x0B;
constexpr uint8_t kClassInterface = 0x24;
constexpr uint8_t kClassEndpoint = 0x25;
constexpr uint8_t kCompanionType = 0x30;
constexpr uint8_t kVideoClass = 0x0E;

// One descriptor and the name patches find it by. The order of the list is the order of the bytes
// in the finished configuration.
struct Piece {
  std::string role;
  Bytes bytes;
};
using Pieces = std::vector<Piece>;

void Put8(Bytes& b, uint64_t v) { b.push_back(static_cast<uint8_t>(v)); }
// Appends the low n bytes of v, lowest first: 0x0110 in two bytes becomes 10 01. Higher bits are
// dropped without an error, so callers limit the value beforehand where that matters; n must not
// exceed 8, the width of v.
void PutLe(Bytes& b, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(Bytes& b, uint64_t v) { PutLe(b, v, 2); }
void Put32(Bytes& b, uint64_t v) { PutLe(b, v, 4); }
// Overwrites bytes already in place. Positions past the end are skipped, so a shortened descriptor
// does not grow.
void SetLe(Bytes& b, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// A descriptor whose bLength is its size.
Bytes Finish(Bytes b) {
  // Builders put a 0 in the first byte as a placeholder, which is filled in here once the whole
  // descriptor is known.
  if (!b.empty()) b[0] = static_cast<uint8_t>(b.size());
  return b;
}

// The GUID of a four-character code, as the video formats name their
// uncompressed and frame-based kinds (XXXXXXXX-0000-0010-8000-00AA00389B71).
Bytes FourCcGuid(std::string_view code) {
  // YUY2 gives 59 55 59 32 followed by the fixed tail. A code shorter than four characters is
  // padded with zeros, and characters after the fourth are ignored.
  Bytes g(16, 0);
  for (size_t i = 0; i < 4 && i < code.size(); ++i) g[i] = static_cast<uint8_t>(code[i]);
  const uint8_t tail[] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::memcpy(g.data() + 4, tail, sizeof tail);
  return g;
}

// Turns one section into descriptors for one speed. It keeps references to the section and the
// reader, so both must outlive it. Build sets the fields the other methods depend on, above all
// bcdUvc_ and protocol_, and checks "functions" before Configuration dereferences it.
class Generator {
 public:
  Generator(const Value& section, UsbSpeed speed, const FieldReader& reader, std::string what)
      : s_(section), speed_(speed), r_(reader), what_(std::move(what)) {}

  DescriptorSet Build() {
    // Some of these names, such as "fifo", "probe" and "stream", are accepted but not read by this
    // class.
    Check(s_, {"bcdUVC", "bcdUSB", "idProduct", "deviceClass", "qualifierClass", "qualifier",
                               "otherSpeed", "strings", "functions", "patches", "rawConfiguration", "controls",
                               "asyncDelayMs", "refusal", "fifo", "longPackets", "probe", "stream"},
                   what_);
    bcdUvc_ = static_cast<uint16_t>(Num(s_, "bcdUVC", 0x0110, 0xFFFF, what_));
    // UVC 1.5 interfaces carry protocol 1 and earlier ones 0, so 0x0150 gives 1 and 0x0110 gives
    // 0.
    protocol_ = bcdUvc_ >= 0x0150 ? 1 : 0;
    const Value* functions = s_.Find("functions");
    if (functions == nullptr) Fail(s_.offset, what_ + " lacks the field \"functions\"");
    Expect(*functions, Type::Array, what_ + " functions");
    bool anyIad = false;
    for (const Value& f : functions->items) {
      const Value* iad = f.type == Type::Object ? f.Find("iad") : nullptr;
      // An association descriptor is there by default. Only "iad": false takes it away; true, an
      // object or no field at all keeps it, which matches the test in Function.
      anyIad = anyIad || iad == nullptr || iad->type != Type::Bool || iad->boolean;
    }
    DescriptorSet set;
    // EF/02/01 tells the host that the device uses interface association descriptors. Without any,
    // the class is left to the interfaces with 00/00/00.
    const Bytes deviceTriple = Triple("deviceClass", anyIad ? Bytes{0xEF, 0x02, 0x01} : Bytes{0, 0, 0});
    set.device = Device(deviceTriple);
    const bool high = speed_ == UsbSpeed::High;
    // By default only a high-speed device has a qualifier. Its class triple follows the device
    // descriptor's, including an overridden one, unless "qualifierClass" is given.
    if (Flag(s_, "qualifier", high, what_)) set.qualifier = Qualifier(Triple("qualifierClass", deviceTriple));
    if (IsSuperSpeedFamily(speed_)) set.bos = Bos();
    set.configurations.push_back(Configuration(speed_, 2));
    // The bytes given replace the built configuration, but only after it has been built, so
    // mistakes in the functions and patches are still reported.
    if (const Value* raw = s_.Find("rawConfiguration")) {
      Expect(*raw, Type::String, what_ + " rawConfiguration");
      set.configurations.front() = r_.Hex(*raw, what_ + " rawConfiguration");
    }
    // Type 7 is the other-speed configuration, built from the same functions with full-speed
    // endpoint sizes. It runs after the main one, since each call overwrites setSpeed_ and
    // nextInterface_.
    if (high && Flag(s_, "otherSpeed", false, what_)) set.otherSpeedConfigurations.push_back(Configuration(UsbSpeed::Full, 7));
    set.languages = {0x0409};
    set.strings = Strings();
    return set;
  }

 private:
  // ---- field access

  // The reader throws; the abort only tells the compiler so.
  [[noreturn]] void Fail(size_t offset, const std::string& problem) const {
    r_.Fail(offset, problem);
    std::abort();
  }
  void Check(const Value& object, std::initializer_list<std::string_view> names, const std::string& what) const {
    r_.CheckFields(object, std::span<const std::string_view>(names.begin(), names.size()), what);
  }
  void Expect(const Value& v, Type type, const std::string& what) const {
    if (v.type != type) Fail(v.offset, what + " must be " + json::TypeName(type) + ", not " + json::TypeName(v.type));
  }
  // An absent field yields the fallback, which is not held against max. Only a value from the
  // section is range-checked, by the reader.
  uint64_t Num(const Value& object, const char* name, uint64_t fallback, uint64_t max, const std::string& what) const {
    const Value* f = object.Find(name);
    return f == nullptr ? fallback : r_.Number(*f, max, what + " " + name);
  }
  bool Flag(const Value& object, const char* name, bool fallback, const std::string& what) const {
    const Value* f = object.Find(name);
    if (f == nullptr) return fallback;
    Expect(*f, Type::Bool, what + " " + name);
    return f->boolean;
  }
  std::string Text(const Value& object, const char* name, std::string fallback, const std::string& what) const {
    const Value* f = object.Find(name);
    if (f == nullptr) return fallback;
    Expect(*f, Type::String, what + " " + name);
    return f->text;
  }
  // A size of 0 accepts any number of bytes. The fallback is returned unchecked, so callers must
  // pass one of the right length.
  Bytes HexField(const Value& object, const char* name, Bytes fallback, size_t size, const std::string& what) const {
    const Value* f = object.Find(name);
    if (f == nullptr) return fallback;
    Expect(*f, Type::String, what + " " + name);
    Bytes b = r_.Hex(*f, what + " " + name);
    if (size != 0 && b.size() != size) Fail(f->offset, what + " " + name + " must hold " + std::to_string(size) + " bytes");
    return b;
  }
  Bytes Triple(const char* name, Bytes fallback) const { return HexField(s_, name, std::move(fallback), 3, what_); }
  // A descriptor made `bLength` bytes long when the section says so (cut or
  // padded with zeros): the one way to give a descriptor a wrong length.
  Bytes Sized(Bytes b, const Value& object, const std::string& what) const {
    // The real length is set first and then overridden. A 9-byte interface descriptor with bLength
    // 7 loses its last two bytes and starts with 7. Because the bytes themselves change, the
    // totals computed later count the new size.
    b = Finish(std::move(b));
    if (const Value* f = object.Find("bLength")) {
      const auto length = static_cast<size_t>(r_.Number(*f, 255, what + " bLength"));
      // Anything shorter would cut off the descriptor type in the second byte.
      if (length < 2) Fail(f->offset, what + " bLength must be at least 2");
      b.resize(length, 0);
      b[0] = static_cast<uint8_t>(length);
    }
    return b;
  }
  // An absent field and an empty array give the same empty list, so callers cannot tell them
  // apart.
  std::vector<uint64_t> Numbers(const Value& object, const char* name, const std::string& what, uint64_t max) const {
    std::vector<uint64_t> out;
    const Value* f = object.Find(name);
    if (f == nullptr) return out;
    Expect(*f, Type::Array, what + " " + name);
    for (const Value& item : f->items) out.push_back(r_.Number(item, max, what + " " + name));
    return out;
  }

  // ---- device level

  Bytes Device(const Bytes& triple) const {
    Bytes d = {0x12, 0x01};
    const uint16_t usb = IsSuperSpeedFamily(speed_) ? 0x0320 : 0x0200;
    Put16(d, Num(s_, "bcdUSB", usb, 0xFFFF, what_));
    d.insert(d.end(), triple.begin(), triple.end());
    // At SuperSpeed the field is an exponent, and 9 means 512 bytes; at lower speeds it is the
    // size itself.
    Put8(d, IsSuperSpeedFamily(speed_) ? 9 : 64);
    Put16(d, 0x7A5C);
    Put16(d, Num(s_, "idProduct", 0x0E01, 0xFFFF, what_));
    Put16(d, 0x0100);
    // Manufacturer string 1 and product string 2, which Strings always supplies, no serial number,
    // and one configuration.
    d.insert(d.end(), {1, 2, 0, 1});
    return d;
  }
  Bytes Qualifier(const Bytes& triple) const {
    Bytes q = {0x0A, 0x06, 0x00, 0x02};
    q.insert(q.end(), triple.begin(), triple.end());
    q.insert(q.end(), {0x40, 0x01, 0x00});
    return q;
  }
  // The lengths here are written by hand, unlike elsewhere: 5 + 7 + 10 bytes make the total of 22
  // (0x16), and the count of capabilities is 2. Adding a capability means changing both.
  static Bytes Bos() {
    // The USB 2.0 extension (LPM) and the SuperSpeed USB device capability.
    return {0x05, 0x0F, 0x16, 0x00, 0x02, 0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00,
            0x0A, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x01, 0x0A, 0xFF, 0x07};
  }
  std::map<uint8_t, Bytes> Strings() const {
    // The section's strings are laid over these two defaults, so index 1 or 2 replaces a default
    // and another index adds a string.
    std::map<uint8_t, Bytes> strings = {{1, MakeStringDescriptor("KX Bench")}, {2, MakeStringDescriptor("Video camera")}};
    const Value* f = s_.Find("strings");
    if (f == nullptr) return strings;
    Expect(*f, Type::Object, what_ + " strings");
    for (const Value::Member& m : f->members) {
      // The member's name is wrapped as a string value so that the reader can parse it as a number
      // and report an error at its place in the section.
      Value key;
      key.type = Type::String;
      key.text = m.name;
      key.offset = m.offset;
      const auto index = static_cast<uint8_t>(r_.Number(key, 255, what_ + " string index"));
      if (index == 0) Fail(m.offset, what_ + ": string 0 is the language list");
      Expect(m.value, Type::String, what_ + " string " + m.name);
      strings[index] = MakeStringDescriptor(m.value.text);
    }
    return strings;
  }

  // ---- a configuration

  Bytes Configuration(UsbSpeed setSpeed, uint8_t type) {
    // This may differ from speed_: the other-speed configuration of a high-speed device is built
    // for full speed. MaxPacket, Interval and Endpoint go by this field.
    setSpeed_ = setSpeed;
    Pieces pieces;
    // The total length and interface count stay 0 until ComputeTotals. The 0xFA asks for 250
    // units, which is 500 mA at USB 2.0 speeds.
    pieces.push_back({"config", {0x09, type, 0, 0, 0, 0x01, 0x00, 0x80, 0xFA}});
    // Interface numbers run on across functions but begin again at 0 for each configuration.
    nextInterface_ = 0;
    const Value& functions = *s_.Find("functions");
    for (size_t i = 0; i < functions.items.size(); ++i) Function(functions.items[i], i + 1, pieces);
    // Patches run in two passes. Drops, inserts and moves come before the totals, so the totals
    // fit the new list. "set" patches come after them and so can overwrite even a computed length
    // or count, and they can name inserted pieces wherever they stand in the patch list.
    const Value* patches = s_.Find("patches");
    if (patches != nullptr) {
      Expect(*patches, Type::Array, what_ + " patches");
      for (const Value& p : patches->items)
        if (p.Find("set") == nullptr) Restructure(p, pieces);
    }
    ComputeTotals(pieces);
    if (patches != nullptr)
      for (const Value& p : patches->items)
        if (p.Find("set") != nullptr) SetBytes(p, pieces);
    Bytes out;
    for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    // The total length field holds 16 bits.
    if (out.size() > 0xFFFF) Fail(s_.offset, what_ + ": the configuration is longer than 65535 bytes");
    return out;
  }

  // Emits one video function in order: association, control interface, class header, entities,
  // status endpoint, then each streaming interface. ComputeTotals relies on the entities following
  // the header directly.
  void Function(const Value& f, size_t n, Pieces& out) {
    const std::string name = "f" + std::to_string(n);
    const std::string what = what_ + " function " + std::to_string(n);
    Expect(f, Type::Object, what);
    Check(f, {"iad", "vc", "clockFrequency", "statusEndpoint", "entities", "streaming"}, what);
    // Takes the place of an absent object, so that the field reads below fall back to their
    // defaults.
    const Value empty;
    const Value* vcField = f.Find("vc");
    const Value& vc = vcField != nullptr ? *vcField : empty;
    if (vcField != nullptr) {
      Expect(vc, Type::Object, what + " vc");
      Check(vc, {"iInterface", "bInterfaceProtocol", "bNumEndpoints", "bLength"}, what + " vc");
    }
    const Value* streamingField = f.Find("streaming");
    std::vector<const Value*> streams;
    if (streamingField != nullptr) {
      Expect(*streamingField, Type::Array, what + " streaming");
      for (const Value& item : streamingField->items) streams.push_back(&item);
    }
    // All numbers are handed out before anything is emitted, because the association and the class
    // header come first and refer to the streaming interfaces. With two streams in the first
    // function, control is 0, streaming is 1 and 2, and the next function begins at 3.
    const uint8_t vcNumber = nextInterface_++;
    std::vector<uint8_t> vsNumbers;
    for (size_t i = 0; i < streams.size(); ++i) vsNumbers.push_back(nextInterface_++);
    const auto iInterface = static_cast<uint8_t>(Num(vc, "iInterface", 2, 255, what + " vc"));

    const Value* statusField = f.Find("statusEndpoint");
    // Only the value false leaves the status endpoint out; an absent field means one with default
    // values.
    const bool hasStatus = statusField == nullptr || statusField->type != Type::Bool || statusField->boolean;
    if (const Value* iad = f.Find("iad"); iad == nullptr || iad->type != Type::Bool || iad->boolean) {
      const Value& fields = iad != nullptr && iad->type == Type::Object ? *iad : empty;
      // A value that is neither an object nor true or false is rejected here, after the object
      // case has been taken.
      if (iad != nullptr && iad->type != Type::Object) Expect(*iad, Type::Bool, what + " iad");
      Check(fields, {"iFunction", "bFirstInterface", "bInterfaceCount", "bFunctionProtocol", "bLength"},
                     what + " iad");
      Bytes d = {0x08, kAssociationType};
      Put8(d, Num(fields, "bFirstInterface", vcNumber, 255, what + " iad"));
      // The control interface plus its streaming interfaces: two streams give 3. Like the other
      // defaults here, the section can override it without changing what is built.
      Put8(d, Num(fields, "bInterfaceCount", 1 + streams.size(), 255, what + " iad"));
      d.insert(d.end(), {kVideoClass, 0x03});
      Put8(d, Num(fields, "bFunctionProtocol", protocol_, 255, what + " iad"));
      Put8(d, Num(fields, "iFunction", iInterface, 255, what + " iad"));
      out.push_back({name + ".iad", Sized(d, fields, what + " iad")});
    }
    Bytes vcInterface = {0x09, kInterfaceType, vcNumber, 0x00};
    // The count is only declared. An override neither adds nor removes the endpoint, which depends
    // on hasStatus alone.
    Put8(vcInterface, Num(vc, "bNumEndpoints", hasStatus ? 1 : 0, 255, what + " vc"));
    vcInterface.insert(vcInterface.end(), {kVideoClass, 0x01});
    Put8(vcInterface, Num(vc, "bInterfaceProtocol", protocol_, 255, what + " vc"));
    Put8(vcInterface, iInterface);
    out.push_back({name + ".vc", Sized(vcInterface, vc, what + " vc")});

    Bytes header = {0, kClassInterface, 0x01};
    Put16(header, bcdUvc_);
    Put16(header, 0);  // wTotalLength, computed
    Put32(header, Num(f, "clockFrequency", 48000000, 0xFFFFFFFF, what));
    // The count comes before the interface numbers it covers, so the header is 12 bytes plus one
    // per stream, or 14 for two streams.
    Put8(header, vsNumbers.size());
    header.insert(header.end(), vsNumbers.begin(), vsNumbers.end());
    // ComputeTotals knows this header by the end of its role, ".vc.header". Renaming it would
    // leave the total in the wrong place.
    out.push_back({name + ".vc.header", Finish(header)});
    Entities(f, name, what, out);
    if (hasStatus) StatusEndpoint(statusField, name, what, out);
    for (size_t i = 0; i < streams.size(); ++i)
      Streaming(*streams[i], name + ".vs" + std::to_string(i + 1), what + " streaming " + std::to_string(i + 1),
                vsNumbers[i], out);
  }

  void Entities(const Value& f, const std::string& name, const std::string& what, Pieces& out) const {
    const Value* list = f.Find("entities");
    if (list == nullptr) return;
    Expect(*list, Type::Array, what + " entities");
    // Counts entities by abbreviation within one function. In the first function two processing
    // units get the roles "f1.pu" and "f1.pu2". An entity with a "role" of its own still counts,
    // so naming the first one does not change the second one's default.
    std::map<std::string, int> seen;
    for (const Value& e : list->items) {
      const std::string one = what + " entity";
      Expect(e, Type::Object, one);
      const std::string type = Text(e, "type", "", one);
      std::string abbreviation;
      Bytes d = Entity(e, type, one, abbreviation);
      const int count = ++seen[abbreviation];
      const std::string role =
          Text(e, "role", name + "." + abbreviation + (count > 1 ? std::to_string(count) : std::string()), one);
      out.push_back({role, Sized(d, e, one)});
    }
  }

  // Builds one terminal or unit with its length byte still 0, which Sized fills in for the caller.
  // It also reports the abbreviation used for default roles. Each branch first checks the field
  // names its type allows.
  Bytes Entity(const Value& e, const std::string& type, const std::string& what, std::string& abbreviation) const {
    static constexpr std::string_view kCommon[] = {"type", "id", "role", "bLength"};
    const auto fields = [&](std::initializer_list<std::string_view> more) {
      std::vector<std::string_view> all(std::begin(kCommon), std::end(kCommon));
      all.insert(all.end(), more.begin(), more.end());
      r_.CheckFields(e, std::span<const std::string_view>(all), what);
    };
    const auto id = Num(e, "id", 0, 255, what);
    // The fallback of 0 makes an absent id fail here in the same way as an explicit 0.
    if (id == 0) Fail(e.offset, what + " needs an \"id\" from 1 to 255");
    // Writes a size byte and then that many bytes of the bitmap, lowest first: size 3 with bits
    // 0x1234 gives 03 34 12 00. Bits above the size are cut off. The limit of 8 bytes is the width
    // of the number read.
    const auto controls = [&](Bytes& d, const char* sizeName, const char* bitsName, uint64_t defaultSize) {
      const auto size = Num(e, sizeName, defaultSize, 8, what);
      Put8(d, size);
      PutLe(d, Num(e, bitsName, 0, UINT64_MAX, what), size);
    };
    // A field the entity's descriptor has no place for would load and change nothing.
    const auto notFor = [&](std::initializer_list<const char*> names, const char* entity) {
      for (const char* name : names)
        if (const Value* f = e.Find(name))
          Fail(f->offset, what + ": \"" + name + "\" has no place in " + entity + " descriptor; it would change nothing");
    };
    Bytes d = {0, kClassInterface};
    if (type == "camera" || type == "input" || type == "mediaInput") {
      // The three input kinds share one list of names, and the notFor calls then turn away those
      // that do not fit the kind, with a message saying why.
      fields({"terminalType", "assocTerminal", "iTerminal", "controlSize", "bmControls", "transportModeSize",
              "bmTransportModes", "focalLength"});
      if (type == "camera") notFor({"transportModeSize", "bmTransportModes"}, "a camera terminal's");
      if (type == "input") notFor({"controlSize", "bmControls", "transportModeSize", "bmTransportModes", "focalLength"},
                                  "an input terminal's");
      if (type == "mediaInput") notFor({"focalLength"}, "a media transport input terminal's");
      abbreviation = type == "camera" ? "ct" : type == "input" ? "it" : "mit";
      // Defaults from the UVC terminal types: 0x0201 camera, 0x0200 vendor-specific input, 0x0202
      // media transport input.
      const uint16_t terminal = type == "camera" ? 0x0201 : type == "input" ? 0x0200 : 0x0202;
      d.insert(d.end(), {0x02, static_cast<uint8_t>(id)});
      Put16(d, Num(e, "terminalType", terminal, 0xFFFF, what));
      Put8(d, Num(e, "assocTerminal", 0, 255, what));
      Put8(d, Num(e, "iTerminal", 0, 255, what));
      if (type == "camera") {
        const std::vector<uint64_t> focal = Numbers(e, "focalLength", what, 0xFFFF);
        // The descriptor has three fixed slots: objective minimum, objective maximum and ocular
        // focal length. Absent values become 0, and values after the third are not used.
        for (size_t i = 0; i < 3; ++i) Put16(d, i < focal.size() ? focal[i] : 0);
        controls(d, "controlSize", "bmControls", 3);
      } else if (type == "mediaInput") {
        controls(d, "controlSize", "bmControls", 1);
        controls(d, "transportModeSize", "bmTransportModes", 1);
      }
      return d;
    }
    if (type == "output" || type == "mediaOutput") {
      fields({"terminalType", "assocTerminal", "source", "iTerminal", "controlSize", "bmControls", "transportModeSize",
              "bmTransportModes"});
      if (type == "output")
        notFor({"controlSize", "bmControls", "transportModeSize", "bmTransportModes"}, "an output terminal's");
      abbreviation = type == "output" ? "ot" : "mot";
      d.insert(d.end(), {0x03, static_cast<uint8_t>(id)});
      // The default for a plain output is 0x0101, USB streaming, and for a media transport output
      // 0x0302.
      Put16(d, Num(e, "terminalType", type == "output" ? 0x0101 : 0x0302, 0xFFFF, what));
      Put8(d, Num(e, "assocTerminal", 0, 255, what));
      Put8(d, Num(e, "source", 0, 255, what));
      Put8(d, Num(e, "iTerminal", 0, 255, what));
      if (type == "mediaOutput") {
        controls(d, "controlSize", "bmControls", 1);
        controls(d, "transportModeSize", "bmTransportModes", 1);
      }
      return d;
    }
    if (type == "selector") {
      fields({"sources", "iSelector"});
      abbreviation = "su";
      const std::vector<uint64_t> sources = Numbers(e, "sources", what, 255);
      d.insert(d.end(), {0x04, static_cast<uint8_t>(id)});
      // The sources sit between their count and iSelector, so the place of iSelector moves with
      // them: with two sources the descriptor has 8 bytes.
      Put8(d, sources.size());
      for (uint64_t s : sources) Put8(d, s);
      Put8(d, Num(e, "iSelector", 0, 255, what));
      return d;
    }
    if (type == "processing") {
      fields({"source", "maxMultiplier", "controlSize", "bmControls", "iProcessing", "videoStandards"});
      abbreviation = "pu";
      d.insert(d.end(), {0x05, static_cast<uint8_t>(id)});
      Put8(d, Num(e, "source", 0, 255, what));
      Put16(d, Num(e, "maxMultiplier", 0, 0xFFFF, what));
      // UVC 1.5 widened this bitmap to 3 bytes; earlier versions use 2.
      controls(d, "controlSize", "bmControls", bcdUvc_ >= 0x0150 ? 3 : 2);
      Put8(d, Num(e, "iProcessing", 0, 255, what));
      // The video standards byte exists from UVC 1.1 on. With default control sizes the unit has
      // 11 bytes in 1.0, 12 in 1.1 and 13 in 1.5.
      if (bcdUvc_ >= 0x0110) {
        Put8(d, Num(e, "videoStandards", 0, 255, what));
      } else {
        notFor({"videoStandards"}, "a UVC 1.0 processing unit's");
      }
      return d;
    }
    if (type == "extension") {
      fields({"guid", "numControls", "sources", "controlSize", "bmControls", "iExtension"});
      abbreviation = "xu";
      d.insert(d.end(), {0x06, static_cast<uint8_t>(id)});
      const Bytes guid = HexField(e, "guid", Bytes{0x4B, 0x58, 0x42, 0x65, 0x6E, 0x63, 0x68, 0x20, 0x58, 0x55, 0x20,
                                                   0x30, 0x30, 0x30, 0x30, 0x31},
                                  16, what);
      d.insert(d.end(), guid.begin(), guid.end());
      // The number of controls is declared on its own and is not compared with the bits in
      // bmControls.
      Put8(d, Num(e, "numControls", 0, 255, what));
      const std::vector<uint64_t> sources = Numbers(e, "sources", what, 255);
      Put8(d, sources.size());
      for (uint64_t s : sources) Put8(d, s);
      controls(d, "controlSize", "bmControls", 1);
      Put8(d, Num(e, "iExtension", 0, 255, what));
      return d;
    }
    if (type == "encoding") {
      fields({"source", "iEncoding", "bmControls", "bmControlsRuntime"});
      abbreviation = "eu";
      d.insert(d.end(), {0x07, static_cast<uint8_t>(id)});
      Put8(d, Num(e, "source", 0, 255, what));
      Put8(d, Num(e, "iEncoding", 0, 255, what));
      // One size byte serves both bitmaps, so each has to be exactly 3 bytes long, and the limit
      // of 0xFFFFFF keeps the values within that.
      Put8(d, 3);
      PutLe(d, Num(e, "bmControls", 0, 0xFFFFFF, what), 3);
      PutLe(d, Num(e, "bmControlsRuntime", 0, 0xFFFFFF, what), 3);
      return d;
    }
    Fail(e.offset, what + ": unknown entity type \"" + type +
                          "\" (known: camera, input, mediaInput, output, mediaOutput, selector, processing, extension, "
                          "encoding)");
  }

  // ---- endpoints

  uint16_t MaxPacket(uint64_t highSpeedSize, uint8_t transfer) const {
    // At full speed the bits above the packet size, which ask for extra high-speed transactions,
    // are dropped, and the size is capped at 1023 for isochronous and 64 for other transfers. So
    // 0x1400, three packets of 1024, becomes 1023 for isochronous. At high speed the value passes
    // through with those bits.
    if (setSpeed_ == UsbSpeed::Full) {
      const uint64_t size = highSpeedSize & 0x7FF;
      return static_cast<uint16_t>(std::min<uint64_t>(size, transfer == 1 ? 1023 : 64));
    }
    if (IsSuperSpeedFamily(setSpeed_)) return static_cast<uint16_t>(std::min<uint64_t>(highSpeedSize, 1024));
    return static_cast<uint16_t>(highSpeedSize);
  }
  // bInterval as a high-speed exponent; at full speed the frames it spans.
  uint8_t Interval(uint64_t exponent) const {
    if (setSpeed_ != UsbSpeed::Full || exponent == 0) return static_cast<uint8_t>(exponent);
    // Exponent n spans 2^(n-1) microframes, and 8 of these make a frame. Exponent 6 gives 32
    // microframes, so 4 frames. Exponent 1 would give 0 and is raised to 1; large exponents stop
    // at 255.
    const uint64_t microframes = uint64_t{1} << std::min<uint64_t>(exponent - 1, 15);
    return static_cast<uint8_t>(std::clamp<uint64_t>(microframes / 8, 1, 255));
  }
  // Adds the endpoint and, for the SuperSpeed family, the companion that must follow it directly.
  // bytesPerInterval matters only there, and only for isochronous and interrupt endpoints.
  void Endpoint(const std::string& role, uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval,
                uint32_t bytesPerInterval, Pieces& out) const {
    Bytes d = {0x07, kEndpointType, address, attributes};
    Put16(d, maxPacket);
    Put8(d, interval);
    out.push_back({role, d});
    if (!IsSuperSpeedFamily(setSpeed_)) return;
    const uint8_t type = attributes & 3;
    Bytes c = {0x06, kCompanionType, 0, 0};
    if (type == 1 || type == 3) {
      // Rounds up to whole packets of 1024 bytes, with at least one. 3000 bytes need 3 packets,
      // which the zero-based burst field holds as 2.
      const uint32_t packets = std::max<uint32_t>(1, (bytesPerInterval + 1023) / 1024);
      c[2] = static_cast<uint8_t>(std::min<uint32_t>(packets, 16) - 1);
      // Past 16 packets, an isochronous endpoint needs several bursts per interval. 40960 bytes
      // are 40 packets: the burst field stays at 15 and the multiplier, also zero-based, becomes
      // 2, its highest value.
      if (type == 1 && packets > 16) c[3] = static_cast<uint8_t>(std::min<uint32_t>((packets + 15) / 16, 3) - 1);
      Put16(c, std::min<uint32_t>(bytesPerInterval, 0xFFFF));
    } else {
      Put16(c, 0);
    }
    out.push_back({role + ".companion", c});
  }
  uint8_t TransferType(const Value& object, const char* fallback, const std::string& what) const {
    const std::string t = Text(object, "transfer", fallback, what);
    if (t == "control") return 0;
    // The low two bits are the transfer type, 1 for isochronous, and 0x04 marks the endpoint as
    // asynchronous. Callers that need the type alone mask with 3.
    if (t == "isochronous") return 0x05;
    if (t == "bulk") return 0x02;
    if (t == "interrupt") return 0x03;
    Fail(object.offset, what + ": unknown transfer \"" + t + "\" (known: control, isochronous, bulk, interrupt)");
  }

  void StatusEndpoint(const Value* field, const std::string& name, const std::string& what, Pieces& out) const {
    const Value empty;
    const Value& e = field != nullptr ? *field : empty;
    const std::string one = what + " statusEndpoint";
    if (field != nullptr) {
      Expect(e, Type::Object, one);
      Check(e, {"address", "wMaxPacketSize", "bInterval", "wMaxTransferSize", "transfer"}, one);
    }
    const uint8_t attributes = TransferType(e, "interrupt", one);
    // The raw size serves twice: MaxPacket adapts it to the speed, while the low 11 bits become
    // the bytes per interval of a SuperSpeed companion.
    const auto size = Num(e, "wMaxPacketSize", 16, 0xFFFF, one);
    Endpoint(name + ".vc.ep", static_cast<uint8_t>(Num(e, "address", 0x87, 255, one)), attributes,
             MaxPacket(size, attributes & 3), Interval(Num(e, "bInterval", 6, 255, one)),
             static_cast<uint32_t>(size & 0x7FF), out);
    // This descriptor has type 0x25 and follows an endpoint, so ComputeTotals leaves it out of the
    // control header's total.
    Bytes cs = {0x05, kClassEndpoint, 0x03};
    Put16(cs, Num(e, "wMaxTransferSize", 16, 0xFFFF, one));
    out.push_back({name + ".vc.csep", cs});
  }

  // ---- streaming interfaces

  void Streaming(const Value& v, const std::string& name, const std::string& what, uint8_t number, Pieces& out) const {
    Expect(v, Type::Object, what);
    Check(v, {"direction", "terminalLink", "endpoint", "transfer", "alternates", "stillMethod",
                              "stillEndpoint", "triggerSupport", "triggerUsage", "bmInfo", "formats", "iInterface"},
                   what);
    const std::string direction = Text(v, "direction", "in", what);
    if (direction != "in" && direction != "out") Fail(v.offset, what + ": direction is \"in\" or \"out\"");
    const bool in = direction == "in";
    const Value* endpointField = v.Find("endpoint");
    if (endpointField == nullptr) Fail(v.offset, what + " lacks the field \"endpoint\"");
    const auto endpoint = static_cast<uint8_t>(r_.Number(*endpointField, 255, what + " endpoint"));
    // Bit 7 of an endpoint address is its direction, set for IN. 0x81 therefore needs direction
    // "in" and 0x01 needs "out".
    if (((endpoint & 0x80) != 0) != in) Fail(endpointField->offset, what + ": the endpoint's direction is not the interface's");
    const uint8_t transfer = TransferType(v, "isochronous", what);
    if (transfer != 0x02 && transfer != 0x05)
      Fail(v.Find("transfer")->offset, what + ": a video streaming interface moves its data by \"isochronous\" or "
                                              "\"bulk\" transfers");
    const bool bulk = transfer == 0x02;
    // Fields of the other direction's header, or of alternate settings a bulk interface does not have.
    for (const char* name : {"bmInfo", "stillMethod", "triggerSupport", "triggerUsage"})
      if (const Value* f = v.Find(name); f != nullptr && !in)
        Fail(f->offset, what + ": \"" + name + "\" has no place in an output header; it would change nothing");
    if (const Value* f = v.Find("alternates"); f != nullptr && bulk)
      Fail(f->offset, what + ": a bulk streaming interface has no alternate settings, so \"alternates\" would change "
                             "nothing");
    const Value* stillEndpoint = v.Find("stillEndpoint");
    Bytes alt0 = {0x09, kInterfaceType, number, 0x00};
    // Setting 0 of an isochronous interface has no data endpoint and so reserves no bandwidth. A
    // still image endpoint counts here for both transfer types.
    Put8(alt0, (bulk ? 1 : 0) + (stillEndpoint != nullptr ? 1 : 0));
    alt0.insert(alt0.end(), {kVideoClass, 0x02, protocol_});
    Put8(alt0, Num(v, "iInterface", 0, 255, what));
    out.push_back({name, alt0});

    const Value* formatsField = v.Find("formats");
    std::vector<const Value*> formats;
    if (formatsField != nullptr) {
      Expect(*formatsField, Type::Array, what + " formats");
      for (const Value& f : formatsField->items) formats.push_back(&f);
    }
    const auto controlSize = 1;
    // Subtype 1 is the input header and 2 the output header. The format count in the fourth byte
    // puts the total length at offset 4, where ComputeTotals writes it.
    Bytes header = {0, kClassInterface, static_cast<uint8_t>(in ? 0x01 : 0x02), static_cast<uint8_t>(formats.size())};
    Put16(header, 0);  // wTotalLength, computed
    Put8(header, endpoint);
    if (in) {
      Put8(header, Num(v, "bmInfo", 0, 255, what));
      Put8(header, Num(v, "terminalLink", 0, 255, what));
      Put8(header, Num(v, "stillMethod", 0, 255, what));
      Put8(header, Num(v, "triggerSupport", 0, 255, what));
      Put8(header, Num(v, "triggerUsage", 0, 255, what));
      Put8(header, controlSize);
      header.resize(header.size() + formats.size() * controlSize, 0);
    } else {
      Put8(header, Num(v, "terminalLink", 0, 255, what));
      // UVC 1.0 output headers end after the terminal link, at 8 bytes. From 1.1 on they have the
      // control size and one byte per format.
      if (bcdUvc_ >= 0x0110) {
        Put8(header, controlSize);
        header.resize(header.size() + formats.size() * controlSize, 0);
      }
    }
    // Each format's bmaControls byte (the entries follow the header's fixed fields).
    const size_t entries = header.size() - formats.size() * controlSize;
    if (in || bcdUvc_ >= 0x0110) {
      for (size_t k = 0; k < formats.size(); ++k)
        header[entries + k] = static_cast<uint8_t>(Num(*formats[k], "controls", 0, 255, what + " format controls"));
    } else {
      for (const Value* format : formats)
        if (const Value* f = format->Find("controls"))
          Fail(f->offset, what + ": a UVC 1.0 output header has no bmaControls, so a format's \"controls\" would "
                                 "change nothing");
    }
    out.push_back({name + ".header", Finish(header)});
    // The same address goes into the still image descriptors and the endpoint itself, so the two
    // agree. It is 0 when there is no still endpoint.
    const uint8_t stillAddress =
        stillEndpoint != nullptr ? static_cast<uint8_t>(r_.Number(*stillEndpoint, 255, what + " stillEndpoint")) : 0;
    for (size_t k = 0; k < formats.size(); ++k)
      Format(*formats[k], name + ".fmt" + std::to_string(k + 1), what + " format " + std::to_string(k + 1),
             static_cast<uint8_t>(k + 1), stillAddress, out);

    // Bulk endpoints have one packet size for each speed: 64 at full, 512 at high and 1024 at
    // SuperSpeed.
    const uint16_t bulkSize = setSpeed_ == UsbSpeed::Full ? 64 : IsSuperSpeedFamily(setSpeed_) ? 1024 : 512;
    if (bulk) Endpoint(name + ".ep", endpoint, 0x02, bulkSize, 0, 0, out);
    if (stillEndpoint != nullptr) Endpoint(name + ".still.ep", stillAddress, 0x02, bulkSize, 0, 0, out);
    if (bulk) return;
    const Value* alternates = v.Find("alternates");
    // An isochronous interface without alternates is accepted, though it then has no data endpoint
    // at all.
    if (alternates == nullptr) return;
    Expect(*alternates, Type::Array, what + " alternates");
    for (size_t a = 0; a < alternates->items.size(); ++a) {
      // The meaning depends on the speed. At high speed the number is the raw packet size field
      // with its transaction bits; at SuperSpeed it is the bytes per interval. There 3072 gives a
      // packet size of 1024 and a companion burst of 2.
      const uint64_t size = r_.Number(alternates->items[a], 0xFFFFFF, what + " alternates");
      const std::string alt = name + ".alt" + std::to_string(a + 1);
      // Alternate settings are numbered from 1 because setting 0 was emitted above.
      Bytes d = {0x09, kInterfaceType, number, static_cast<uint8_t>(a + 1), 0x01, kVideoClass, 0x02, protocol_, 0x00};
      out.push_back({alt, d});
      const uint16_t packet = IsSuperSpeedFamily(setSpeed_) ? static_cast<uint16_t>(std::min<uint64_t>(size, 1024))
                                                            : MaxPacket(size, 1);
      Endpoint(alt + ".ep", endpoint, 0x05, packet, 1, static_cast<uint32_t>(size), out);
    }
  }

  // Emits one format and then its frames, still image sizes and color matching, the order in which
  // hosts expect them. The index is the position in the list, starting at 1.
  void Format(const Value& f, const std::string& role, const std::string& what, uint8_t index, uint8_t stillAddress,
              Pieces& out) const {
    Expect(f, Type::Object, what);
    Check(f, {"type", "fourcc", "guid", "bitsPerPixel", "frames", "stills", "colorMatching", "bLength",
                              "bPackDataType", "wPackLength", "bFormatType", "bPayloadClass", "bCopyProtect",
                              "controls"},
                   what);
    const std::string type = Text(f, "type", "", what);
    const Value* framesField = f.Find("frames");
    std::vector<const Value*> frames;
    if (framesField != nullptr) {
      Expect(*framesField, Type::Array, what + " frames");
      for (const Value& fr : framesField->items) frames.push_back(&fr);
    }
    const auto numFrames = static_cast<uint8_t>(frames.size());
    // Stays 0 for formats that take no frame descriptors, which the check after the branches uses
    // to reject "frames" for them.
    uint8_t frameSubtype = 0;
    Bytes d = {0, kClassInterface};
    if (type == "uncompressed" || type == "frameBased") {
      const bool frameBased = type == "frameBased";
      frameSubtype = frameBased ? 0x11 : 0x05;
      d.insert(d.end(), {static_cast<uint8_t>(frameBased ? 0x10 : 0x04), index, numFrames});
      const std::string fourcc = Text(f, "fourcc", frameBased ? "H264" : "YUY2", what);
      const Bytes guid = HexField(f, "guid", FourCcGuid(fourcc), 16, what);
      d.insert(d.end(), guid.begin(), guid.end());
      // The default depth follows the four-character code and not the GUID, so a section that
      // gives only "guid" gets 16 bits unless it sets "bitsPerPixel".
      const bool twelveBits = fourcc == "NV12" || fourcc == "I420" || fourcc == "M420";
      Put8(d, Num(f, "bitsPerPixel", twelveBits ? 12 : 16, 255, what));
      d.insert(d.end(), {1, 0, 0, 0});
      Put8(d, Num(f, "bCopyProtect", 0, 255, what));
      if (frameBased) Put8(d, 1);  // bVariableSize
    } else if (type == "mjpeg") {
      frameSubtype = 0x07;
      d.insert(d.end(), {0x06, index, numFrames, 0x01, 1, 0, 0, 0});
      Put8(d, Num(f, "bCopyProtect", 0, 255, what));
    } else if (type == "h264") {
      frameSubtype = 0x14;
      d.insert(d.end(), {0x13, index, numFrames, 1, 0x0A, 0x03, 0x01, 0x00, 0x00, 0x03});
      Put16(d, 0x0F00);  // wMaxMBperSec..., the rest of the fields plain
      // The descriptor has a fixed size of 52 bytes, whatever was filled in before.
      d.resize(52, 0);
    } else if (type == "vendor") {
      frameSubtype = 0x0F;
      d.insert(d.end(), {0x0E, index, numFrames});
      for (const char* guid : {"VEND", "VSUB", "VSPC"}) {
        const Bytes g = FourCcGuid(guid);
        d.insert(d.end(), g.begin(), g.end());
      }
      Put8(d, Num(f, "bPayloadClass", 0, 255, what));
      // The default frame index is 1, or 0 when there are no frames to point at.
      d.push_back(numFrames != 0 ? 1 : 0);
      Put8(d, Num(f, "bCopyProtect", 0, 255, what));
    } else if (type == "mpeg2ts") {
      // transport packets alone (bDataOffset 0): the stride is one packet
      d.insert(d.end(), {0x0A, index, 0, 188, 188});
      // The stride GUID exists from UVC 1.1 on, making the descriptor 23 bytes long instead of 7.
      if (bcdUvc_ >= 0x0110) d.resize(d.size() + 16, 0);  // guidStrideFormat
    } else if (type == "dv") {
      d.insert(d.end(), {0x0C, index});
      Put32(d, 120000);
      Put8(d, Num(f, "bFormatType", 0, 255, what));
    } else if (type == "mpeg1" || type == "mpeg2ps") {
      d.insert(d.end(), {static_cast<uint8_t>(type == "mpeg1" ? 0x08 : 0x09), index, 0, 0});
      Put16(d, Num(f, "wPackLength", 0, 0xFFFF, what));
      Put8(d, Num(f, "bPackDataType", 1, 255, what));
    } else if (type == "streamBased") {
      d.insert(d.end(), {0x12, index});
      const Bytes guid = HexField(f, "guid", FourCcGuid(Text(f, "fourcc", "STRM", what)), 16, what);
      d.insert(d.end(), guid.begin(), guid.end());
      Put32(d, 0);
    } else {
      Fail(f.offset, what + ": unknown format type \"" + type +
                            "\" (known: uncompressed, mjpeg, frameBased, h264, vendor, mpeg2ts, dv, mpeg1, mpeg2ps, "
                            "streamBased)");
    }
    // framesField cannot be null here, since a non-empty list was read from it.
    if (frameSubtype == 0 && !frames.empty()) Fail(framesField->offset, what + ": a " + type + " format has no frames");
    out.push_back({role, Sized(d, f, what)});
    for (size_t m = 0; m < frames.size(); ++m)
      out.push_back({role + ".frame" + std::to_string(m + 1),
                     Frame(*frames[m], frameSubtype, static_cast<uint8_t>(m + 1), what + " frame " + std::to_string(m + 1))});
    if (const Value* stills = f.Find("stills")) out.push_back({role + ".still", Still(*stills, stillAddress, what)});
    if (Flag(f, "colorMatching", false, what)) out.push_back({role + ".color", {0x06, kClassInterface, 0x0D, 1, 1, 4}});
  }

  // Builds a frame descriptor for the given subtype. H.264 (0x14) has a layout of its own, and
  // frame-based (0x11) differs from the others in two fields. The index starts at 1 within its
  // format.
  Bytes Frame(const Value& v, uint8_t subtype, uint8_t index, const std::string& what) const {
    Expect(v, Type::Object, what);
    Check(v, {"width", "height", "intervals", "continuous", "bmCapabilities", "bLength"}, what);
    const auto width = Num(v, "width", 640, 0xFFFF, what);
    const auto height = Num(v, "height", 480, 0xFFFF, what);
    std::vector<uint64_t> intervals = Numbers(v, "intervals", what, 0xFFFFFFFF);
    // [min, max, step]: bFrameIntervalType 0 and the three values.
    const std::vector<uint64_t> continuous = Numbers(v, "continuous", what, 0xFFFFFFFF);
    if (!continuous.empty() && continuous.size() != 3)
      Fail(v.offset, what + ": \"continuous\" is [min, max, step]");
    if (!continuous.empty() && subtype == 0x14) Fail(v.offset, what + ": an H.264 frame has no continuous intervals");
    // A continuous range takes precedence when both lists are given.
    if (!continuous.empty()) intervals = continuous;
    // Intervals count units of 100 ns, so 333333 is about 30 frames per second.
    if (intervals.empty()) intervals = {333333};
    // The rates assume 16 bits per pixel whatever the format says. For 640 by 480 this is 4915200
    // bits per frame, declared as 24576000 bit/s at 5 frames per second and 147456000 at 30.
    const uint64_t bits = width * height * 16;
    Bytes d = {0, kClassInterface, subtype, index};
    if (subtype == 0x14) {  // H.264: its own field order
      Put16(d, width);
      Put16(d, height);
      Put16(d, 1);
      Put16(d, 1);
      Put16(d, 0x4240);  // constrained baseline
      Put8(d, 0x1F);
      Put16(d, 0);
      Put32(d, 0x00000001);  // real-time usage
      Put16(d, 0x0001);
      Put32(d, 0);
      Put32(d, 0);
      Put32(d, bits);
      Put32(d, bits * 30);
      // The first interval listed becomes the default, as it does for the other frame kinds.
      Put32(d, intervals.front());
      Put8(d, intervals.size());
      for (uint64_t i : intervals) Put32(d, i);
      return Sized(d, v, what);
    }
    Put8(d, Num(v, "bmCapabilities", 0, 255, what));
    Put16(d, width);
    Put16(d, height);
    Put32(d, bits * 5);
    Put32(d, bits * 30);
    // Frame-based frames lack this field and carry the bytes per line after the interval type
    // instead. Both layouts therefore have 26 bytes before the intervals.
    if (subtype != 0x11) Put32(d, width * height * 2);  // dwMaxVideoFrameBufferSize
    Put32(d, intervals.front());
    // A count of 0 marks a continuous range, and the three values below are then minimum, maximum
    // and step, with the minimum as the default. That frame has 38 bytes; one with a single
    // discrete interval has 30.
    Put8(d, continuous.empty() ? intervals.size() : 0);
    if (subtype == 0x11) Put32(d, 0);  // dwBytesPerLine
    for (uint64_t i : intervals) Put32(d, i);
    return Sized(d, v, what);
  }

  // Lists the still sizes as pairs of width and height, 4 bytes each, so two sizes give 14 bytes.
  // The count precedes the pairs and has to match them.
  Bytes Still(const Value& v, uint8_t stillAddress, const std::string& what) const {
    Expect(v, Type::Array, what + " stills");
    Bytes d = {0, kClassInterface, 0x03, stillAddress, static_cast<uint8_t>(v.items.size())};
    for (const Value& size : v.items) {
      Expect(size, Type::Array, what + " still size");
      if (size.items.size() != 2) Fail(size.offset, what + ": a still size is [width, height]");
      Put16(d, r_.Number(size.items[0], 0xFFFF, what + " still width"));
      Put16(d, r_.Number(size.items[1], 0xFFFF, what + " still height"));
    }
    Put8(d, 0);  // bNumCompressionPattern
    return Finish(d);
  }

  // ---- patches and totals

  size_t FindRole(const Pieces& pieces, const Value& name, const std::string& what) const {
    Expect(name, Type::String, what);
    for (size_t i = 0; i < pieces.size(); ++i)
      if (pieces[i].role == name.text) return i;
    Fail(name.offset, what + ": no descriptor has the role \"" + name.text + "\"");
  }
  // Where an insert or move lands: before or after a role.
  size_t Landing(const Value& p, const Pieces& pieces, const std::string& what) const {
    const Value* after = p.Find("after");
    const Value* before = p.Find("before");
    // Having both or neither is an error, as the place would be ambiguous or unknown.
    if ((after != nullptr) == (before != nullptr)) Fail(p.offset, what + " needs exactly one of \"after\" and \"before\"");
    // Landing after the last piece gives the size of the list, which insert takes as the end.
    return after != nullptr ? FindRole(pieces, *after, what) + 1 : FindRole(pieces, *before, what);
  }
  // Applies one change to the list. Patches run in the order given, so each sees the result of
  // those before it and can name a piece they inserted.
  void Restructure(const Value& p, Pieces& pieces) const {
    const std::string what = what_ + " patch";
    Expect(p, Type::Object, what);
    Check(p, {"drop", "insert", "move", "after", "before", "as", "set", "at", "bytes"}, what);
    if (const Value* drop = p.Find("drop")) {
      // Only the named piece goes. Dropping an endpoint leaves its ".companion" in place, which
      // needs a patch of its own.
      pieces.erase(pieces.begin() + static_cast<ptrdiff_t>(FindRole(pieces, *drop, what)));
    } else if (const Value* insert = p.Find("insert")) {
      Expect(*insert, Type::String, what + " insert");
      // Several inserts without "as" share the role "inserted", and a later patch then reaches
      // only the first in the list.
      Piece piece{Text(p, "as", "inserted", what), r_.Hex(*insert, what + " insert")};
      const size_t at = Landing(p, pieces, what);
      pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(at), std::move(piece));
    } else if (const Value* move = p.Find("move")) {
      const size_t from = FindRole(pieces, *move, what);
      Piece piece = pieces[from];
      // Removed before the landing place is looked up, so that the index fits the shortened list.
      // Moving a after c in config, a, b, c leaves three pieces and lands at 3, the end; looked up
      // beforehand it would be 4, past the end.
      pieces.erase(pieces.begin() + static_cast<ptrdiff_t>(from));
      const size_t at = Landing(p, pieces, what);
      pieces.insert(pieces.begin() + static_cast<ptrdiff_t>(at), std::move(piece));
    } else {
      Fail(p.offset, what + " is one of \"set\", \"drop\", \"insert\" and \"move\"");
    }
  }
  void SetBytes(const Value& p, Pieces& pieces) const {
    const std::string what = what_ + " patch";
    Expect(p, Type::Object, what);
    Check(p, {"set", "at", "bytes"}, what);
    Piece& piece = pieces[FindRole(pieces, *p.Find("set"), what)];
    const auto at = static_cast<size_t>(Num(p, "at", 0, 0xFFFF, what));
    const Value* bytesField = p.Find("bytes");
    if (bytesField == nullptr) Fail(p.offset, what + " lacks the field \"bytes\"");
    Expect(*bytesField, Type::String, what + " bytes");
    const Bytes bytes = r_.Hex(*bytesField, what + " bytes");
    // A "set" patch overwrites bytes but cannot lengthen a descriptor. The totals are already
    // computed, so a change in size would make them wrong.
    if (at + bytes.size() > piece.bytes.size())
      Fail(bytesField->offset, what + ": the bytes run past the " + std::to_string(piece.bytes.size()) +
                                      " bytes of \"" + piece.role + "\"");
    std::copy(bytes.begin(), bytes.end(), piece.bytes.begin() + static_cast<ptrdiff_t>(at));
  }
  static bool EndsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
  // Each class-specific header counts itself and the class-specific
  // interface descriptors that follow it; the configuration counts every
  // byte and each interface once.
  static void ComputeTotals(Pieces& pieces) {
    size_t total = 0;
    std::vector<uint8_t> interfaces;
    for (size_t i = 0; i < pieces.size(); ++i) {
      Bytes& b = pieces[i].bytes;
      total += b.size();
      // Alternate settings repeat their interface's number, so a number already in the list is not
      // counted again.
      if (b.size() > 3 && b[1] == kInterfaceType && std::find(interfaces.begin(), interfaces.end(), b[2]) == interfaces.end())
        interfaces.push_back(b[2]);
      // Both kinds of header keep their total within the first 7 bytes; a shorter one has no room
      // for it and is left alone.
      if (!EndsWith(pieces[i].role, ".header") || b.size() < 7) continue;
      size_t block = b.size();
      // The run ends at the first piece that is not a class-specific interface descriptor, such as
      // an endpoint or the next interface. A 13-byte control header with an 18-byte camera and a
      // 9-byte output gives 40.
      for (size_t j = i + 1; j < pieces.size() && pieces[j].bytes.size() > 1 && pieces[j].bytes[1] == kClassInterface; ++j)
        block += pieces[j].bytes.size();
      // A control header has its total at offset 5, after the version, and a streaming header at
      // offset 4.
      const bool videoControl = b[2] == 0x01 && EndsWith(pieces[i].role, ".vc.header");
      SetLe(b, videoControl ? 5 : 4, block, 2);
    }
    // The configuration descriptor has to be the first piece, because its total and interface
    // count are written here without looking up its role.
    Bytes& config = pieces.front().bytes;
    SetLe(config, 2, total, 2);
    config[4] = static_cast<uint8_t>(interfaces.size());
  }

  const Value& s_;
  UsbSpeed speed_;
  // The speed of the configuration being built; Configuration sets it before any endpoint is made.
  UsbSpeed setSpeed_ = UsbSpeed::High;
  const FieldReader& r_;
  std::string what_;
  uint16_t bcdUvc_ = 0x0110;
  uint8_t protocol_ = 0;
  uint8_t nextInterface_ = 0;
};

}  // namespace

// Checks that the section is an object before the generator looks up fields in it. The generator
// lives only for this call, so the references it holds stay valid.
DescriptorSet Build(const json::Value& section, UsbSpeed speed, const FieldReader& reader, const std::string& what) {
  if (section.type != Type::Object)
    reader.Fail(section.offset, what + " must be " + json::TypeName(Type::Object) + ", not " + json::TypeName(section.type));
  return Generator(section, speed, reader, what).Build();
}

// Lays one value over another without changing either. Objects merge member by member and arrays
// item by item, to any depth; in other cases, including values of different types, the overriding
// one replaces the base whole.
json::Value Merge(const json::Value& base, const json::Value& over) {
  if (base.type == Type::Object && over.type == Type::Object) {
    json::Value merged = base;
    for (const Value::Member& m : over.members) {
      const auto found = std::find_if(merged.members.begin(), merged.members.end(),
                                      [&](const Value::Member& b) { return b.name == m.name; });
      if (found == merged.members.end())
        merged.members.push_back(m);
      else
        found->value = Merge(found->value, m.value);
    }
    return merged;
  }
  if (base.type == Type::Array && over.type == Type::Array) {
    json::Value merged = base;
    // Items are matched by position: [9] over [1, 2, 3] gives [9, 2, 3], and a longer list adds
    // its extra items. An override therefore cannot shorten an array.
    for (size_t i = 0; i < over.items.size(); ++i) {
      if (i < merged.items.size())
        merged.items[i] = Merge(merged.items[i], over.items[i]);
      else
        merged.items.push_back(over.items[i]);
    }
    // A merged array takes the override's offset, while a merged object keeps the base's. An error
    // about the array as a whole is thus reported at the override.
    merged.offset = over.offset;
    return merged;
  }
  return over;
}

}  // namespace rigsim::uvc
