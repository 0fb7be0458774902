/*
 * Turns the JSON text of a bench into a BenchSpec and stops at the first problem with a
 * BenchFileError that names file, line and column. ReadBenchFile loads the text and settles the
 * folder for files named in it, ParseBenchText hands both to a Reader, and Reader::Read walks the
 * parsed tree. Devices are read before controllers, since a port or a copy refers to a device by
 * name; checks that span several entries, such as the hub tree, the companions and the port pairs,
 * run once the lists they need are filled. The methods share the text, the base folder, an index
 * of the devices read so far and the kept uvc sections. A section reader typically checks type and
 * field names first, then writes what is given over defaults or over a base's values.
 */
#include <rigsim/bench_file.h>

#include <algorithm>
#include <map>

#include "json_tree.h"
#include "uvc_config.h"

#include <platform/regular_file.h>

#include <array>
#include <charconv>
#include <initializer_list>
#include <iterator>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

namespace rigsim {

namespace {

using json::Value;
using Type = json::Value::Type;

// The limit applies to whatever File() reads, so it also bounds certificates, key files and the
// annotated hex text of phdc messages, where comments and spaces count towards it.
constexpr size_t kMaxDescriptorFile = 0xFFFF;  // a descriptor set's wTotalLength is 16 bits
// 16u << 20 is 16 MiB. ReadBenchFile passes it as the read limit, and its error text spells the
// figure out, so the two have to change together.
constexpr size_t kMaxBenchFile = 16u << 20;
// CheckHubTree compares the number of hubs above a device with this: a device below five nested
// hubs loads, one below six is refused.
constexpr size_t kMaxHubTiers = 5;
constexpr uint64_t kMaxTraceEvents = 4u << 20;  // a bus trace of at most 4 M events (some 200 MB)

// One row of the lookup table below. The name is a view of a string literal, so it stays valid for
// the whole run.
struct NamedRequest {
  std::string_view name;
  uint8_t code;
};
// RequestCode searches this table by exact, case-sensitive name. The array size is written out:
// one entry too many does not compile, but one too few would leave a row with an empty name and
// code 0, so the count has to follow the rows.
constexpr std::array<NamedRequest, 13> kRequests = {{
    {"GET_STATUS", request::kGetStatus},
    {"CLEAR_FEATURE", request::kClearFeature},
    {"SET_FEATURE", request::kSetFeature},
    {"SET_ADDRESS", request::kSetAddress},
    {"GET_DESCRIPTOR", request::kGetDescriptor},
    {"SET_DESCRIPTOR", request::kSetDescriptor},
    {"GET_CONFIGURATION", request::kGetConfiguration},
    {"SET_CONFIGURATION", request::kSetConfiguration},
    {"GET_INTERFACE", request::kGetInterface},
    {"SET_INTERFACE", request::kSetInterface},
    {"SYNCH_FRAME", request::kSynchFrame},
    {"SET_SEL", request::kSetSel},
    {"SET_ISOCH_DELAY", request::kSetIsochDelay},
}};

// Used for message text. Nothing is escaped, so a name that holds a quote or a line break appears
// in the message as it stands.
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The separator goes in front of a name once there is text already, so "a" and "b" give "a, b"
// with no trailing comma, and an empty span gives an empty string.
std::string Join(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, so callers test the sign before they
// use the value. For example 'C' gives 67 - 65 + 10 = 12.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one bench. It derives from uvc::FieldReader so that the functions of uvc_config.h can
// parse numbers and hex and report problems through the same code as the sections read here. An
// object is for a single Read: deviceIndex_ keeps the names of the first pass and would take them
// for duplicates in a second.
class Reader final : public uvc::FieldReader {
 public:
  // The text is kept as a view and not copied, so the caller's buffer has to outlive the Reader;
  // the file name and the folder are owned.
  Reader(std::string_view text, std::string file, std::filesystem::path baseDir)
      : text_(text), file_(std::move(file)), baseDir_(std::move(baseDir)) {}

  // Reads in dependency order, not in file order: a bench may list its controllers before its
  // devices and still load. The parsed tree in root has to live until the end of this function,
  // because deviceIndex_ holds views of the names in it.
  BenchSpec Read() {
    json::ParseProblem problem;
    std::optional<Value> root = json::Parse(text_, problem);
    // Fail does not return, so the code below runs with a tree in hand. The same holds wherever a
    // value is used right after a Fail that guards it.
    if (!root) Fail(problem.offset, problem.message);
    Expect(*root, Type::Object, "the bench");
    CheckFields(*root, {"version", "controllers", "devices"}, "the bench");
    BenchSpec spec;
    if (const Value* version = root->Find("version")) {
      spec.version = Text(*version, "\"version\"");
      if (spec.version.size() > 256) Fail(version->offset, "\"version\" is longer than 256 characters");
    }
    if (const Value* devices = root->Find("devices")) {
      ReadDevices(*devices, spec);
      // Runs after ReadDevices because it looks the devices up in the finished spec, and it needs
      // the tree as well for the position of each name.
      WarnOfHubsWithoutTheHubModel(*devices, spec);
    }
    const Value& controllers = Require(*root, "controllers", "the bench");
    Expect(controllers, Type::Array, "\"controllers\"");
    if (controllers.items.empty()) Fail(controllers.offset, "\"controllers\" is empty: a bench needs a controller");
    if (controllers.items.size() > 32) Fail(controllers.offset, "more than 32 controllers");
    std::set<std::string> used;  // devices plugged in somewhere: hub ports first
    // Filling the set before the controllers are read makes ReadPort refuse a port that names a
    // device already hanging below a hub or serving as a companion: its insert into the same set
    // then reports a duplicate.
    for (const DeviceSpec& d : spec.devices) {
      for (const auto& [port, name] : d.hub.downstream) used.insert(name);
      if (!d.companion.empty()) used.insert(d.companion);  // it goes where its hub goes
    }
    // The one set is passed through the whole loop, so a device named by two ports is refused at
    // the second of them, even when the ports belong to different controllers.
    for (size_t i = 0; i < controllers.items.size(); ++i)
      spec.controllers.push_back(ReadController(controllers.items[i], i, spec, used));
    // A port may name a partner on a controller that comes later in the list, so the pairs can be
    // judged only now that the list is complete.
    CheckPortPairs(controllers, spec);
    return spec;
  }

 private:
  // A device of class 09 on the plain descriptor model answers no hub
  // request: the bench loads, but every suite stops at its start with a hub
  // descriptor error far from the cause. The reader names the cause.
  void WarnOfHubsWithoutTheHubModel(const Value& devices, BenchSpec& spec) const {
    // In a USB device descriptor the byte at offset 4 is bDeviceClass.
    constexpr size_t kDeviceClassOffset = 4;
    constexpr uint8_t kHubClass = 0x09;
    for (const Value::Member& m : devices.members) {
      const DeviceSpec* d = FindDevice(spec, m.name);
      // Devices on a model of their own are skipped, the hub model among them, since the warning
      // is about class 09 on the plain descriptor model.
      if (d == nullptr || d->model != DeviceSpec::Model::Descriptors) continue;
      // The size is tested first because a device descriptor marked malformed may be shorter than
      // five bytes.
      if (d->descriptors.device.size() <= kDeviceClassOffset || d->descriptors.device[kDeviceClassOffset] != kHubClass)
        continue;
      const auto [line, column] = json::LineColumn(text_, m.offset);
      // The text has the same file:line:column form as an error but is collected in the spec
      // instead of thrown, so the bench still loads.
      spec.warnings.push_back(file_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": device " +
                              Quoted(m.name) + " has device class 09 (hub) on the plain descriptor model: a hub needs "
                              "\"model\": \"hub\"");
    }
  }

  // Offsets are positions in text_, and line and column are worked out from them only here. Being
  // noreturn, it lets callers go on without an else branch, and lets functions that return a
  // reference or a value end their error paths with it.
  [[noreturn]] void Fail(size_t offset, const std::string& problem) const override {
    const auto [line, column] = json::LineColumn(text_, offset);
    throw BenchFileError(file_, line, column, problem);
  }

  // Callers run this before they use the items, members, text or boolean of a value whose type is
  // not yet known. The message names both the wanted and the found type.
  void Expect(const Value& v, Type type, const std::string& what) const {
    if (v.type != type)
      Fail(v.offset, what + " must be " + json::TypeName(type) + ", not " + json::TypeName(v.type));
  }

  void CheckFields(const Value& object, std::initializer_list<std::string_view> allowed, const std::string& what) const {
    // The span views the storage of the brace list, which lives until the caller's full expression
    // ends, so nothing has to be copied.
    CheckFields(object, std::span<const std::string_view>(allowed.begin(), allowed.size()), what);
  }

  // Refusing unknown names turns a misspelt knob into an error; ignored, it would leave a device
  // behaving well where the bench meant it to fail. The function does not look at the type of the
  // value, so callers make sure first that it is an object.
  void CheckFields(const Value& object, std::span<const std::string_view> allowed, const std::string& what) const override {
    std::set<std::string_view> seen;
    for (const Value::Member& m : object.members) {
      if (std::find(allowed.begin(), allowed.end(), m.name) == allowed.end())
        Fail(m.offset, "unknown field " + Quoted(m.name) + " in " + what + " (known: " + Join(allowed) + ")");
      // insert reports false in its second member when the name is there already. Refusing the
      // repeat means that no reader has to care which of two equal fields Find returns.
      if (!seen.insert(m.name).second) Fail(m.offset, "field " + Quoted(m.name) + " given twice in " + what);
    }
  }

  const Value& Require(const Value& object, std::string_view name, const std::string& what) const {
    const Value* v = object.Find(name);
    // There is no field to point at, so the error points at the object that should hold it.
    if (!v) Fail(object.offset, what + " lacks the field " + Quoted(name));
    return *v;
  }

  // Accepts a JSON number or a string, because JSON itself has no hexadecimal notation. The string
  // "0x1F" loses its prefix, then gives 1 and 1 * 16 + 15 = 31. Callers pass the largest value of
  // the field they fill, which is what makes their narrowing casts lossless.
  uint64_t Number(const Value& v, uint64_t max, const std::string& what) const override {
    uint64_t n = 0;
    if (v.type == Type::Number) {
      // A JSON number passes only when its unsigned form equals its floating form, so a negative
      // or fractional value is refused and not rounded.
      if (!v.isUnsigned || static_cast<double>(v.u) != v.d)
        Fail(v.offset, what + " must be a whole number from 0 to " + std::to_string(max));
      n = v.u;
    } else if (v.type == Type::String) {
      std::string_view s = v.text;
      // The size has to be above 2, so a bare "0x" does not count as hex and fails below at the x,
      // which is no decimal digit.
      const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
      if (hex) s.remove_prefix(2);
      // Sixteen hex digits fill 64 bits exactly. The length is taken after the prefix is gone and
      // applies to decimal strings too, leading zeros included.
      if (s.empty() || s.size() > 16) Fail(v.offset, what + ": " + Quoted(v.text) + " is not a number");
      for (char c : s) {
        // For a decimal string the letters a to f yield -1, so "1F" without its prefix is an error
        // and not read as hex.
        const int d = hex ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) Fail(v.offset, what + ": " + Quoted(v.text) + " is not a number (decimal or 0x-hex)");
        const uint64_t base = hex ? 16 : 10;
        // Tested before the multiplication, so that n * base + d cannot wrap around and pass as a
        // small number.
        if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / base) Fail(v.offset, what + ": " + Quoted(v.text) + " is too large");
        n = n * base + static_cast<uint64_t>(d);
      }
    } else {
      Fail(v.offset, what + " must be a number, not " + json::TypeName(v.type));
    }
    // The range check comes after both forms have been read, so 300 and "300" get the same message
    // for a field of one byte.
    if (n > max) Fail(v.offset, what + " is " + std::to_string(n) + ", more than " + std::to_string(max));
    return n;
  }

  // The reference points into the value passed in. It stays usable while that value lives, which
  // for parts of the bench is until Read returns.
  const std::string& Text(const Value& v, const std::string& what) const {
    Expect(v, Type::String, what);
    return v.text;
  }

  bool Boolean(const Value& v, const std::string& what) const {
    // Only a JSON true or false passes; 0, 1 and "true" are refused for their type.
    Expect(v, Type::Bool, what);
    return v.boolean;
  }

  UsbSpeed Speed(const Value& v, const std::string& what) const {
    const auto speed = SpeedFromName(Text(v, what));
    // The list of names in the message is written by hand, so it has to follow whatever
    // SpeedFromName accepts.
    if (!speed) Fail(v.offset, what + ": unknown speed " + Quoted(v.text) + " (known: LS, FS, HS, SS, SSP, 1x2S, 2x2S)");
    return *speed;
  }

  // ---- descriptors

  Bytes Hex(const Value& v, const std::string& what) const override {
    // Converts v.text without looking at the type, so callers test for a string first. An empty
    // string gives no bytes and no error; a caller that needs content checks for that itself.
    Bytes out;
    // Holds the first digit of a byte until the second one arrives, and is -1 while no digit
    // waits. For "05" it becomes 0, then 0 << 4 | 5 is stored and it goes back to -1.
    int high = -1;
    for (size_t i = 0; i < v.text.size(); ++i) {
      const char c = v.text[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        // Blanks may stand between bytes but not inside one, so "05 01" is two bytes and "0 5" is
        // an error. The + 1 steps over the opening quote, which puts the reported column on the
        // character itself as long as the string holds no escapes.
        if (high >= 0) Fail(v.offset + 1 + i, what + ": a hex byte needs two digits");
        continue;
      }
      const int d = HexDigit(c);
      if (d < 0) Fail(v.offset + 1 + i, what + ": " + Quoted(std::string(1, c)) + " is not a hex digit");
      if (high < 0) {
        high = d;
      } else {
        out.push_back(static_cast<uint8_t>(high << 4 | d));
        high = -1;
      }
    }
    // A digit still waiting at the end has no partner; the error points at the last character of
    // the string.
    if (high >= 0) Fail(v.offset + 1 + v.text.size() - 1, what + ": odd number of hex digits");
    return out;
  }

  // A relative path is taken from the bench file's folder.
  Bytes File(const Value& v, const std::string& what) const {
    // operator/ gives the right-hand path alone when that is absolute, so an absolute name is used
    // as it stands and the bench folder plays no part.
    const std::filesystem::path path = baseDir_ / Text(v, what);
    std::string content;
    std::string why;
    switch (kx::platform::ReadRegularFile(path.string(), kMaxDescriptorFile, content, why)) {
      case kx::platform::FileRead::kRead:
        break;
      case kx::platform::FileRead::kTooLarge:
        // The figure in the text is kMaxDescriptorFile written out, so it has to change along with
        // the constant.
        Fail(v.offset, what + ": descriptor file " + Quoted(path.string()) + " is larger than 65535 bytes");
      default:
        Fail(v.offset, what + ": cannot read descriptor file " + Quoted(path.string()) + ": " + why);
    }
    return Bytes(content.begin(), content.end());
  }

  // A descriptor in any of its forms, checked unless marked malformed. A
  // set may also be given as an array of hex strings, one per descriptor,
  // joined in order.
  Bytes Descriptor(const Value& v, DescriptorKind kind, const std::string& what, bool* malformedOut = nullptr) const {
    // Three forms lead to the same bytes: a hex string, an array of hex strings for the kinds that
    // IsSet names, and an object with "hex" or "file". Only the object form can carry the
    // malformed mark, so a faulty descriptor has to be written that way.
    Bytes bytes;
    bool malformed = false;
    if (v.type == Type::String) {
      bytes = Hex(v, what);
    } else if (v.type == Type::Array && IsSet(kind)) {
      // Without this an empty array would go on as a set of no bytes, and the problem would be
      // worded by CheckDescriptor instead of naming the empty list.
      if (v.items.empty()) Fail(v.offset, what + " holds no descriptor");
      for (size_t i = 0; i < v.items.size(); ++i) {
        Expect(v.items[i], Type::String, what + "[" + std::to_string(i) + "]");
        const Bytes part = Hex(v.items[i], what + "[" + std::to_string(i) + "]");
        // The parts are joined as they are, without a check of their own; CheckDescriptor judges
        // the joined bytes below.
        bytes.insert(bytes.end(), part.begin(), part.end());
      }
    } else if (v.type == Type::Object) {
      CheckFields(v, {"hex", "file", "malformed"}, what);
      const Value* hex = v.Find("hex");
      const Value* file = v.Find("file");
      // Both fields given or both missing makes the two sides equal, so one comparison covers both
      // mistakes.
      if ((hex != nullptr) == (file != nullptr)) Fail(v.offset, what + " needs exactly one of \"hex\" and \"file\"");
      if (hex) {
        Expect(*hex, Type::String, what + " \"hex\"");
        bytes = Hex(*hex, what);
      } else {
        bytes = File(*file, what);
      }
      if (const Value* m = v.Find("malformed")) malformed = Boolean(*m, what + " \"malformed\"");
    } else {
      Fail(v.offset, what + " must be a hex string or an object with \"hex\" or \"file\", not " + json::TypeName(v.type));
    }
    if (!malformed) {
      // CheckDescriptor returns a text when it finds a problem and nothing otherwise. With the
      // mark set the check is skipped, and the bytes go into the spec as given.
      if (auto problem = CheckDescriptor(kind, bytes))
        Fail(v.offset, what + ": " + *problem + " (mark it \"malformed\": true if that is intended)");
    }
    // The caller that reads a device descriptor needs the mark, to know whether the configuration
    // count in it can be relied on.
    if (malformedOut) *malformedOut = malformed;
    return bytes;
  }

  // These kinds hold several descriptors back to back, so giving them as a list of parts makes
  // sense. For the other kinds an array falls through to the type error in Descriptor.
  static bool IsSet(DescriptorKind kind) {
    return kind == DescriptorKind::Configuration || kind == DescriptorKind::OtherSpeedConfiguration ||
           kind == DescriptorKind::Bos;
  }

  // A copy's "edits": bytes written in place into one descriptor of its
  // device, configuration or BOS descriptors. The descriptor is the n-th
  // (from 0) of a type, and of a subtype (its third byte) when one is given;
  // the bytes must lie within its bLength. An edit that would add or drop a
  // descriptor is no edit: such a fault restates its descriptors.
  void Edits(const Value& v, DescriptorSet& set, const std::string& what) const {
    // The edits run in file order on the same set, so a later one sees what an earlier one wrote.
    // An edit that changes a bLength or a type therefore changes how the next edit finds its
    // descriptor.
    Expect(v, Type::Array, what);
    for (size_t i = 0; i < v.items.size(); ++i) {
      const Value& e = v.items[i];
      const std::string one = what + "[" + std::to_string(i) + "]";
      Expect(e, Type::Object, one);
      CheckFields(e, {"in", "configuration", "type", "subtype", "nth", "offset", "hex"}, one);
      const std::string& in = Text(Require(e, "in", one), one + " in");
      // Points into the set that is being edited, so writing through it changes the device. It is
      // not null after the chain, because the last branch fails.
      Bytes* block = nullptr;
      if (in == "device") {
        block = &set.device;
      } else if (in == "bos") {
        block = &set.bos;
      } else if (in == "configuration") {
        // This is the position in the list of configurations, counted from 0, and not a
        // bConfigurationValue. The first configuration is 0 whatever value it carries.
        const auto index = static_cast<size_t>(Number(Require(e, "configuration", one), 0xFF, one + " configuration"));
        if (index >= set.configurations.size())
          Fail(e.offset, one + ": there is no configuration " + std::to_string(index));
        block = &set.configurations[index];
      } else {
        // Require has found "in" above, so Find cannot return null here.
        Fail(e.Find("in")->offset, one + ": \"in\" must be \"device\", \"configuration\" or \"bos\"");
      }
      // A configuration index beside "device" or "bos" would have no effect; refusing it shows the
      // writer that the edit goes elsewhere than intended.
      if (in != "configuration" && e.Find("configuration"))
        Fail(e.Find("configuration")->offset, one + ": \"configuration\" belongs to an edit in a configuration");
      const auto type = static_cast<int>(Number(Require(e, "type", one), 0xFF, one + " type"));
      // An int, so that -1 can mean that no subtype was asked for while 0 to 255 stay available as
      // real values.
      const int subtype = e.Find("subtype") ? static_cast<int>(Number(*e.Find("subtype"), 0xFF, one + " subtype")) : -1;
      const auto nth = static_cast<size_t>(e.Find("nth") ? Number(*e.Find("nth"), 0xFF, one + " nth") : 0);
      // Counted from the first byte of the descriptor, so 0 is its bLength and 1 its type.
      const auto offset = static_cast<size_t>(Number(Require(e, "offset", one), 0xFF, one + " offset"));
      const Value& hex = Require(e, "hex", one);
      Expect(hex, Type::String, one + " hex");
      const Bytes bytes = Hex(hex, one + " hex");
      if (bytes.empty()) Fail(hex.offset, one + ": no bytes to write");
      size_t seen = 0;
      bool written = false;
      // Steps from descriptor to descriptor by bLength. It stops when fewer than two bytes remain,
      // or at a bLength below 2: such a descriptor has no room for its own type, and a length of 0
      // would keep the loop in place for ever.
      for (size_t at = 0; at + 2 <= block->size() && (*block)[at] >= 2;) {
        // A bLength that reaches past the end of the block, possible in a malformed set, is cut to
        // what is there, so the copy below stays inside the vector.
        const size_t length = std::min<size_t>((*block)[at], block->size() - at);
        // A descriptor of two bytes has no third byte to compare, so it cannot match when a
        // subtype is given.
        const bool match = (*block)[at + 1] == type &&
                           (subtype < 0 || (length > 2 && (*block)[at + 2] == subtype));
        // seen rises only on a match, because && skips the right side otherwise. With nth 1 the
        // first match compares 0 with 1 and moves on, and the second compares 1 with 1 and is the
        // one edited.
        if (match && seen++ == nth) {
          // In a descriptor of 7 bytes, two bytes at offset 5 end at 7 and fit; at offset 6 they
          // would end at 8 and run into the next descriptor.
          if (offset + bytes.size() > length)
            Fail(e.offset, one + ": the bytes run past the descriptor's " + std::to_string(length) + " bytes");
          // The bytes are overwritten and the length of the block stays the same. The result does
          // not go through CheckDescriptor again, so an edit may leave a descriptor that would
          // need the malformed mark if it were given directly.
          std::copy(bytes.begin(), bytes.end(), block->begin() + static_cast<std::ptrdiff_t>(at + offset));
          written = true;
          break;
        }
        at += length;
      }
      // Covers an empty block as well, such as an edit in "bos" of a device without a BOS.
      if (!written) Fail(e.offset, one + ": no descriptor " + std::to_string(nth) + " of that type in the " + in);
    }
  }

  std::vector<Bytes> DescriptorList(const Value& v, DescriptorKind kind, const std::string& what) const {
    Expect(v, Type::Array, what);
    // The number of configurations is a single byte in the device descriptor, so a longer list
    // could not be announced.
    if (v.items.size() > 255) Fail(v.offset, what + " holds more than 255 descriptors");
    std::vector<Bytes> out;
    for (size_t i = 0; i < v.items.size(); ++i)
      out.push_back(Descriptor(v.items[i], kind, what + "[" + std::to_string(i) + "]"));
    return out;
  }

  // The descriptors of a device; with a base (a copy of another device),
  // each one given replaces the base's and the others stay the base's.
  DescriptorSet Descriptors(const Value& v, const std::string& device, const DescriptorSet* base = nullptr) const {
    // Reads the descriptors of a new device, of a copy, and the later set of "answersChange". The
    // last two pass a base, which makes each field optional; without a base "device" is required.
    const std::string what = "descriptors of device " + Quoted(device);
    Expect(v, Type::Object, what);
    CheckFields(v, {"device", "configurations", "otherSpeedConfigurations", "qualifier", "bos", "languages", "strings",
                    "selfPowered", "reports"},
                what);
    // Starting from a full copy of the base makes "not given" mean "unchanged" for the fields
    // below.
    DescriptorSet set = base ? *base : DescriptorSet{};
    bool deviceMalformed = false;
    if (!base || v.Find("device")) {
      set.device = Descriptor(Require(v, "device", what), DescriptorKind::Device,
                              "device descriptor of " + Quoted(device), &deviceMalformed);
    } else {
      // The spec does not record whether the base's device descriptor was marked malformed, so the
      // check is run again to find out. The answer decides whether the count comparison below
      // applies.
      deviceMalformed = CheckDescriptor(DescriptorKind::Device, set.device).has_value();
    }
    if (const Value* c = v.Find("configurations"))
      set.configurations = DescriptorList(*c, DescriptorKind::Configuration, "configurations of " + Quoted(device));
    // The count in the device descriptor has to match the list, unless the descriptor is
    // malformed, when its count may be wrong or absent. For a copy this compares the merged
    // result: a new device descriptor that announces 2 fails against a base with one
    // configuration.
    if (!deviceMalformed && set.NumConfigurations() != set.configurations.size())
      Fail(v.Find("configurations") ? v.Find("configurations")->offset : v.offset,
           "device " + Quoted(device) + " announces " + std::to_string(set.NumConfigurations()) +
               " configuration(s) but " + std::to_string(set.configurations.size()) + " are given");
    if (const Value* c = v.Find("otherSpeedConfigurations"))
      set.otherSpeedConfigurations =
          DescriptorList(*c, DescriptorKind::OtherSpeedConfiguration, "other-speed configurations of " + Quoted(device));
    if (const Value* q = v.Find("qualifier"))
      set.qualifier = Descriptor(*q, DescriptorKind::Qualifier, "device qualifier of " + Quoted(device));
    if (const Value* b = v.Find("bos")) set.bos = Descriptor(*b, DescriptorKind::Bos, "BOS of " + Quoted(device));
    if (const Value* l = v.Find("languages")) {
      Expect(*l, Type::Array, "languages of " + Quoted(device));
      // A string descriptor is at most 255 bytes long and the language IDs take two each after a
      // header of two: 126 * 2 + 2 = 254 still fits, 127 would not.
      if (l->items.size() > 126) Fail(l->offset, "more than 126 language IDs");
      set.languages.clear();
      for (const Value& id : l->items)
        set.languages.push_back(static_cast<uint16_t>(Number(id, 0xFFFF, "language ID of " + Quoted(device))));
    } else if (!base) {
      // 0x0409 is the language ID for US English. It applies only to a device without a base; an
      // empty list given in the file means no languages.
      set.languages = {0x0409};
    }
    if (const Value* s = v.Find("strings")) {
      // The strings given replace the base's as a whole. A copy that wants to change one string
      // has to repeat the others.
      set.strings.clear();
      ReadStrings(*s, device, set);
    }
    if (const Value* p = v.Find("selfPowered")) set.selfPowered = Boolean(*p, "selfPowered of " + Quoted(device));
    if (const Value* r = v.Find("reports")) {
      // As with the strings, a copy's "reports" drop the base's before the new ones are read.
      set.reports.clear();
      ReadReports(*r, device, set);
    }
    return set;
  }

  void ReadStrings(const Value& v, const std::string& device, DescriptorSet& set) const {
    const std::string what = "strings of " + Quoted(device);
    Expect(v, Type::Object, what);
    for (const Value::Member& m : v.members) {
      // The key of a JSON member is plain text. Wrapped in a Value it can go through Number, which
      // accepts decimal and 0x forms and reports a problem at the position of the key.
      Value key;
      key.type = Type::String;
      key.text = m.name;
      key.offset = m.offset;
      const auto index = static_cast<uint8_t>(Number(key, 255, "string index in " + what));
      // The names are not run through CheckFields here, and comparing the numbers finds more: "1"
      // and "0x1" are different names for the same string.
      if (set.strings.count(index)) Fail(m.offset, "string " + std::to_string(index) + " given twice in " + what);
      const std::string one = "string " + std::to_string(index) + " of " + Quoted(device);
      // A JSON string is the text of the string, not hex. Raw bytes, for instance a malformed
      // string descriptor, take the object form with "hex" or "file".
      set.strings[index] = m.value.type == Type::String ? MakeStringDescriptor(m.value.text)
                                                        : Descriptor(m.value, DescriptorKind::String, one);
    }
  }

  // Report descriptors by interface number: { "0": "05 01 09 02 ..." }.
  void ReadReports(const Value& v, const std::string& device, DescriptorSet& set) const {
    // Reports hang on the interface number, so a device with several HID interfaces gives one
    // entry for each. The bytes are stored as parsed, with no check of their items.
    const std::string what = "reports of " + Quoted(device);
    Expect(v, Type::Object, what);
    for (const Value::Member& m : v.members) {
      // The same wrapping of a key as in ReadStrings, so interface numbers may also be written in
      // hex.
      Value key;
      key.type = Type::String;
      key.text = m.name;
      key.offset = m.offset;
      const auto interface = static_cast<uint8_t>(Number(key, 255, "interface number in " + what));
      // Tested on the number, so "0" and "0x0" count as the same interface.
      if (set.reports.count(interface))
        Fail(m.offset, "interface " + std::to_string(interface) + " given twice in " + what);
      const std::string one = "report of interface " + std::to_string(interface) + " of " + Quoted(device);
      Expect(m.value, Type::String, one);
      Bytes report = Hex(m.value, one);
      // A HID descriptor states the length of the report descriptor in 16 bits.
      if (report.size() > 0xFFFF) Fail(m.value.offset, one + " is longer than 65535 bytes");
      set.reports[interface] = std::move(report);
    }
  }

  // ---- faults

  uint8_t RequestCode(const Value& v, const std::string& what) const {
    // A name from kRequests is tried first, then a number. GET_DESCRIPTOR, 6, "6" and "0x06" all
    // give the same code.
    if (v.type == Type::String) {
      for (const NamedRequest& r : kRequests)
        if (r.name == v.text) return r.code;
      // Text that does not start with a digit was meant as a name, so it gets a message about
      // requests instead of the one about numbers. An empty string goes on to Number and is
      // refused there.
      if (!v.text.empty() && (v.text[0] < '0' || v.text[0] > '9'))
        Fail(v.offset, what + ": unknown request " + Quoted(v.text));
    }
    return static_cast<uint8_t>(Number(v, 0xFF, what));
  }

  // Reads one rule: the request fields that narrow down which requests it meets, what the device
  // does then, and how often. A field that is not given stays as a new FaultRule has it, so a rule
  // can name as few of the request fields as it likes.
  FaultRule Fault(const Value& v, const std::string& what) const {
    Expect(v, Type::Object, what);
    CheckFields(v, {"bmRequestType", "bRequest", "wValue", "wIndex", "wLength", "action", "length", "statusByte", "times",
                    "skip"},
                what);
    FaultRule rule;
    if (const Value* f = v.Find("bmRequestType")) rule.bmRequestType = static_cast<uint8_t>(Number(*f, 0xFF, what + " bmRequestType"));
    if (const Value* f = v.Find("bRequest")) rule.bRequest = RequestCode(*f, what + " bRequest");
    if (const Value* f = v.Find("wValue")) rule.wValue = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " wValue"));
    if (const Value* f = v.Find("wIndex")) rule.wIndex = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " wIndex"));
    if (const Value* f = v.Find("wLength")) rule.wLength = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " wLength"));
    const Value& action = Require(v, "action", what);
    const std::string& name = Text(action, what + " action");
    if (name == "stall") {
      rule.action = FaultRule::Action::Stall;
    } else if (name == "accept") {
      rule.action = FaultRule::Action::Accept;
    } else if (name == "noAnswer") {
      rule.action = FaultRule::Action::NoAnswer;
    } else if (name == "noHandshake") {
      rule.action = FaultRule::Action::NoHandshake;
    } else if (name == "shortData") {
      rule.action = FaultRule::Action::ShortData;
      // The shortData action is meaningless without the number of bytes, so "length" is required
      // here and refused for the other actions below.
      rule.length = static_cast<uint32_t>(Number(Require(v, "length", what + " (shortData)"), 0xFFFF, what + " length"));
    } else if (name == "error") {
      rule.action = FaultRule::Action::Error;
      // An error without its status byte could not be carried out, so the field is required with
      // this action.
      rule.statusByte = static_cast<uint8_t>(Number(Require(v, "statusByte", what + " (error)"), 0xFF, what + " statusByte"));
      if (rule.statusByte == 0) Fail(v.Find("statusByte")->offset, what + " statusByte 0 is success, not an error");
    } else {
      Fail(action.offset, what + ": unknown action " + Quoted(name) + " (known: stall, accept, noAnswer, noHandshake, shortData, error)");
    }
    // A field that the chosen action does not use would be ignored, so it is refused at its own
    // position.
    if (rule.action != FaultRule::Action::ShortData && v.Find("length"))
      Fail(v.Find("length")->offset, what + ": \"length\" belongs to the shortData action");
    if (rule.action != FaultRule::Action::Error && v.Find("statusByte"))
      Fail(v.Find("statusByte")->offset, what + ": \"statusByte\" belongs to the error action");
    if (const Value* t = v.Find("times")) {
      rule.times = static_cast<uint32_t>(Number(*t, 0xFFFFFFFF, what + " times"));
      // The field is an optional, set just above. A rule without "times" leaves it empty and does
      // not come here.
      if (*rule.times == 0) Fail(t->offset, what + ": \"times\" must be at least 1");
    }
    if (const Value* s = v.Find("skip")) rule.skip = static_cast<uint32_t>(Number(*s, 0xFFFFFFFF, what + " skip"));
    return rule;
  }

  // ---- echo devices: one knob per endpoint, keyed by the endpoint address

  std::map<uint8_t, EchoFault> EndpointFaults(const Value& v, const std::string& device) const {
    // The keys are endpoint addresses with the direction bit, so the IN and OUT endpoints of one
    // number are separate entries, such as "0x81" and "0x01".
    const std::string what = "endpoints of " + device;
    Expect(v, Type::Object, what);
    std::map<uint8_t, EchoFault> faults;
    for (const Value::Member& m : v.members) {
      Value key;
      key.type = Type::String;
      key.text = m.name;
      key.offset = m.offset;
      const std::string one = "endpoint " + Quoted(m.name) + " of " + device;
      const uint8_t address = static_cast<uint8_t>(Number(key, 0xFF, one));
      // Bit 7 is the direction, bits 0 to 3 are the number and bits 4 to 6 are reserved. 0x81
      // passes; 0x80 is endpoint 0 and fails the first test, 0x11 has a reserved bit and fails the
      // second.
      if ((address & 0x7F) == 0 || (address & 0x70) != 0) Fail(m.offset, one + " is not an endpoint address");
      // emplace leaves an existing entry alone and reports false, which catches "1" beside "0x01".
      // The value is read before that, so a problem inside the second entry is reported ahead of
      // the repeat.
      if (!faults.emplace(address, EndpointFault(m.value, one)).second) Fail(m.offset, one + " given twice");
    }
    return faults;
  }

  // Reads the one fault of an endpoint. "length" and "statusByte" each belong to one kind:
  // required with it, and refused with the others so that a stray field does not pass unnoticed.
  EchoFault EndpointFault(const Value& v, const std::string& what) const {
    Expect(v, Type::Object, what);
    CheckFields(v, {"fault", "length", "statusByte"}, what);
    const Value& name = Require(v, "fault", what);
    const auto kind = EchoFaultKindFromName(Text(name, what + " fault"));
    if (!kind)
      Fail(name.offset, what + ": unknown fault " + Quoted(name.text) +
                            " (known: shortPacket, stall, babble, missedMicroframe, transactionError, noAnswer, "
                            "statusByte)");
    EchoFault fault;
    fault.kind = *kind;
    // The kind decides whether "length" has to be there, so the name of the fault is resolved
    // before the two numbers are looked at.
    if (fault.kind == EchoFault::Kind::ShortPacket)
      fault.length = static_cast<uint32_t>(Number(Require(v, "length", what + " (shortPacket)"), 0xFFFFFF, what + " length"));
    else if (v.Find("length"))
      Fail(v.Find("length")->offset, what + ": \"length\" belongs to the shortPacket fault");
    if (fault.kind == EchoFault::Kind::StatusByte) {
      fault.statusByte = static_cast<uint8_t>(Number(Require(v, "statusByte", what + " (statusByte)"), 0xFF, what + " statusByte"));
      if (fault.statusByte == 0) Fail(v.Find("statusByte")->offset, what + " statusByte 0 is success, not a fault");
    } else if (v.Find("statusByte")) {
      Fail(v.Find("statusByte")->offset, what + ": \"statusByte\" belongs to the statusByte fault");
    }
    return fault;
  }

  // ---- devices and controllers

  void ReadDevices(const Value& v, BenchSpec& spec) {
    Expect(v, Type::Object, "\"devices\"");
    for (const Value::Member& m : v.members) {
      // The index of earlier devices doubles as the test for a repeated name, since the members of
      // "devices" do not go through CheckFields.
      if (deviceIndex_.count(m.name) != 0) Fail(m.offset, "device " + Quoted(m.name) + " defined twice");
      if (m.name.empty()) Fail(m.offset, "a device needs a name");
      // Whether "base" is present selects the reader. ReadCopy looks its base up in deviceIndex_,
      // which holds the devices before this one at that point, so a copy cannot refer to itself or
      // to a later device.
      spec.devices.push_back(m.value.Find("base") ? ReadCopy(m.value, m.name, spec) : ReadDevice(m.value, m.name));
      // Stores a position and not a pointer, because push_back may move the vector's elements. The
      // key is a view of the name in the parsed tree.
      deviceIndex_.emplace(m.name, spec.devices.size() - 1);
    }
    // A hub may name a device that stands further down in the file, so the links between devices
    // are checked after the loop and not while reading.
    CheckHubTree(v, spec);
    CheckCompanions(v, spec);
  }

  // Each USB 3 port's USB 2 partner exists, is a USB 2 port with nothing
  // plugged in of its own, and is the partner of that port only.
  void CheckPortPairs(const Value& controllers, const BenchSpec& spec) const {
    // The USB 2 ports already spoken for, as controller and port, so that a second USB 3 port with
    // the same partner is found.
    std::set<std::pair<uint32_t, uint8_t>> taken;
    for (size_t c = 0; c < spec.controllers.size(); ++c) {
      for (const auto& [port, pair] : spec.controllers[c].config.usb2Pairs) {
        // An entry in usb2Pairs exists only where the port in the file gave "usb2Pair", so the
        // chain of Find calls has something to return. Ports count from 1 and the items from 0,
        // hence the - 1.
        const size_t at = controllers.items[c].Find("ports")->items[port - 1].Find("usb2Pair")->offset;
        const std::string what = "controller " + std::to_string(c) + " port " + std::to_string(port) + " usb2Pair";
        if (pair.controller >= spec.controllers.size())
          Fail(at, what + ": no controller " + std::to_string(pair.controller) + " on the bench");
        const ControllerSpec& other = spec.controllers[pair.controller];
        // Tested before the port is used as an index below; 0 would otherwise become the largest
        // size_t after the subtraction.
        if (pair.port == 0 || pair.port > other.config.ports.size())
          Fail(at, what + ": controller " + std::to_string(pair.controller) + " has no port " + std::to_string(pair.port));
        if (other.config.ports[pair.port - 1].protocol != PortProtocol::Usb2)
          Fail(at, what + ": the partner must be a USB 2 port");
        // attached runs parallel to the ports of the controller, and an empty name means that
        // nothing is plugged in.
        if (!other.attached[pair.port - 1].empty())
          Fail(at, what + ": the partner has a device of its own plugged in");
        if (!taken.insert({pair.controller, pair.port}).second)
          Fail(at, what + ": the partner is paired with another USB 3 port already");
      }
    }
  }

  // Each downstream device exists, hangs on one port only, and no hub ends
  // up below itself.
  void CheckHubTree(const Value& devices, const BenchSpec& spec) const {
    // Each device has one entry at most, which is what makes the climb towards the root below
    // possible. The links are taken from the tree and not from the spec, so that an error can
    // point at the port.
    std::map<std::string, std::string> parent;  // device -> the hub it is plugged into
    for (const Value::Member& m : devices.members) {
      const Value* hub = m.value.Find("hub");
      // Devices without a "hub" section or without "downstream" add no links. A copy adds none
      // either, since ReadCopy insists that its hub ports are empty.
      const Value* downstream = hub ? hub->Find("downstream") : nullptr;
      if (!downstream) continue;
      for (const Value::Member& port : downstream->members) {
        // ReadHub has already made sure that the value is a string, so the text can be used
        // directly.
        const std::string& name = port.value.text;
        if (FindDevice(spec, name) == nullptr) Fail(port.value.offset, "hub " + Quoted(m.name) + ": no device named " + Quoted(name));
        // emplace does not replace an entry, so a device that a second port names is reported at
        // that port.
        if (!parent.emplace(name, m.name).second)
          Fail(port.value.offset, "hub " + Quoted(m.name) + ": device " + Quoted(name) + " is plugged in elsewhere already");
      }
    }
    // Climbs from each plugged-in device to the top and counts the hubs on the way. With A in B
    // and B in C, the climb for A starts at B with 1, moves to C with 2 and ends there, because C
    // has no parent.
    for (const auto& [device, hub] : parent) {
      std::string above = hub;
      size_t hubsAbove = 1;
      // The limit on the steps ends a climb that enters a ring the device is not part of. If A
      // hangs below B while B and C hold each other, A never meets itself; the ring is reported
      // when B or C is the starting point, unless the tier limit speaks up first.
      for (size_t steps = 0; steps <= parent.size(); ++steps) {
        if (above == device) Fail(devices.offset, "hub " + Quoted(device) + " is plugged in below itself");
        const auto up = parent.find(above);
        if (up == parent.end()) break;
        above = up->second;
        ++hubsAbove;
      }
      // A route string holds one hub port per tier, five tiers.
      if (hubsAbove > kMaxHubTiers)
        Fail(devices.offset, "device " + Quoted(device) + " hangs below " + std::to_string(hubsAbove) +
                                 " hubs; a route string reaches " + std::to_string(kMaxHubTiers) + " hub tiers");
    }
  }

  // One HID interface ({"interface", "report", "hidDescriptor"}); at the
  // top of "hid" without "interfaces" for a device of one HID interface.
  HidInterfaceSpec ReadHidInterface(const Value& v, const std::string& what) const {
    // Serves both shapes of "hid", and ReadHid has checked type and field names before the call.
    // What is not given keeps the value of a new HidInterfaceSpec.
    HidInterfaceSpec hid;
    if (const Value* f = v.Find("interface")) hid.interface = static_cast<uint8_t>(Number(*f, 0xFF, what + " interface"));
    if (const Value* f = v.Find("report")) {
      Expect(*f, Type::String, what + " report");
      hid.report = Hex(*f, what + " report");
      if (hid.report.size() > 0xFFFF) Fail(f->offset, what + " report is longer than 65535 bytes");
    }
    // Once given, this field is present in the spec even when its hex is empty, which is different
    // from leaving it out. The bytes are not checked against the report.
    if (const Value* f = v.Find("hidDescriptor")) {
      Expect(*f, Type::String, what + " hidDescriptor");
      hid.hidDescriptor = Hex(*f, what + " hidDescriptor");
      // The first byte of a descriptor is its length, so 255 is the most it can state.
      if (hid.hidDescriptor->size() > 0xFF) Fail(f->offset, what + " hidDescriptor is longer than 255 bytes");
    }
    return hid;
  }

  // Tells two shapes apart by the presence of "interfaces". The short shape puts the fields of a
  // single interface directly into "hid"; in the long shape those fields are allowed only inside
  // the list, so the two cannot be mixed.
  HidSpec ReadHid(const Value& v, const std::string& what) const {
    Expect(v, Type::Object, what);
    const Value* list = v.Find("interfaces");
    if (list == nullptr) {
      CheckFields(v, {"interface", "report", "hidDescriptor"}, what);
      return HidSpec{{ReadHidInterface(v, what)}};
    }
    CheckFields(v, {"interfaces"}, what);
    Expect(*list, Type::Array, what + " interfaces");
    if (list->items.empty()) Fail(list->offset, what + " interfaces needs at least one interface");
    HidSpec hid;
    // Drops whatever a new HidSpec starts with, so the result holds exactly the interfaces in the
    // file.
    hid.interfaces.clear();
    for (const Value& item : list->items) {
      const std::string one = what + " interface";
      Expect(item, Type::Object, one);
      CheckFields(item, {"interface", "report", "hidDescriptor"}, one);
      HidInterfaceSpec spec = ReadHidInterface(item, one);
      // Two items that both leave out "interface" get the same default number and fail here as
      // well, so in a list of several the numbers have to be written out.
      if (hid.Find(spec.interface) != nullptr)
        Fail(item.offset, what + " interface " + std::to_string(spec.interface) + " given twice");
      hid.interfaces.push_back(std::move(spec));
    }
    return hid;
  }

  // The batteries and knobs of a pd device; a copy starts from its base's.
  PdDeviceSpec ReadPd(const Value& v, const std::string& what, PdDeviceSpec pd) const {
    // pd comes in by value: it is a new device's default or the base's spec for a copy, and fields
    // that are not given pass through to the result unchanged.
    Expect(v, Type::Object, what);
    CheckFields(v, {"batteries", "statusLength", "extraWakeStatus", "mirrorsWakeMask", "wakesOnInsertion"}, what);
    if (const Value* list = v.Find("batteries")) {
      Expect(*list, Type::Array, what + " batteries");
      // A list given replaces the base's batteries as a whole, and each battery starts from the
      // defaults. An empty list therefore gives a device without batteries.
      pd.batteries.clear();
      for (const Value& b : list->items) {
        const std::string item = what + " battery";
        Expect(b, Type::Object, item);
        CheckFields(b, {"id", "detachable", "reachableWithout", "attributes", "soc", "status", "operatingMinutes",
                        "chargeMinutes"},
                    item);
        PdBattery battery;
        if (const Value* f = b.Find("id")) battery.id = static_cast<uint8_t>(Number(*f, 0xFF, item + " id"));
        if (const Value* f = b.Find("detachable")) battery.detachable = Boolean(*f, item + " detachable");
        if (const Value* f = b.Find("reachableWithout")) battery.reachableWithout = Boolean(*f, item + " reachableWithout");
        if (const Value* f = b.Find("attributes")) battery.attributes = static_cast<uint8_t>(Number(*f, 0xFF, item + " attributes"));
        if (const Value* f = b.Find("soc")) battery.soc = static_cast<uint8_t>(Number(*f, 0xFF, item + " soc"));
        if (const Value* f = b.Find("status")) battery.status = static_cast<uint8_t>(Number(*f, 0xFF, item + " status"));
        if (const Value* f = b.Find("operatingMinutes"))
          battery.operatingMinutes = static_cast<uint16_t>(Number(*f, 0xFFFF, item + " operatingMinutes"));
        if (const Value* f = b.Find("chargeMinutes"))
          battery.chargeMinutes = static_cast<uint16_t>(Number(*f, 0xFFFF, item + " chargeMinutes"));
        pd.batteries.push_back(battery);
      }
    }
    // The largest value is 8; Number refuses more, and 0 is accepted.
    if (const Value* f = v.Find("statusLength")) pd.statusLength = static_cast<uint32_t>(Number(*f, 8, what + " statusLength"));
    if (const Value* f = v.Find("extraWakeStatus"))
      pd.extraWakeStatus = static_cast<uint8_t>(Number(*f, 0xFF, what + " extraWakeStatus"));
    if (const Value* f = v.Find("mirrorsWakeMask")) pd.mirrorsWakeMask = Boolean(*f, what + " mirrorsWakeMask");
    if (const Value* f = v.Find("wakesOnInsertion")) pd.wakesOnInsertion = Boolean(*f, what + " wakesOnInsertion");
    return pd;
  }

  // The LUNs and transport knobs of an msc device; a copy starts from its
  // base's, a "luns" given replacing the base's list whole.
  // "uac3": { "highCapability": [ { "configuration", "id", "hex" } ],
  //          "controls": [ { "configuration", "entity", "selector", "channel", "cur", "range", "setCur",
  //                          "raised" } ],
  //          "endpointControls": [ { "configuration", "endpoint", "selector", "cur", "range" } ],
  //          "inten": { "refused", "powerUp", "takesAnyValue", "getRefused", "raisesInterrupt" },
  //          "memoryAnswered": bool,
  //          "strings": [ { "configuration", "id", "text", "descriptorType" } ],
  //          "stream": { "sipFlags", "subHeaderOffset", "outStalls" },
  //          "noFallback": bool, "validBitsKept": bool, "unplugged": [ terminal IDs ],
  //          "answerLengths": [ { "request", "entity", "selector", "shortBy", "longBy" } ],
  //          "misaddressed": [ { "request", "anyInterface", "anyEntity", "endpoint" } ] }
  Uac3Spec ReadUac3(const Value& v, const std::string& what) const {
    // Builds on a new Uac3Spec and takes no base, so the "uac3" section of a copy replaces its
    // base's entirely and has to repeat what should stay.
    Expect(v, Type::Object, what);
    CheckFields(v, {"highCapability", "controls", "endpointControls", "strings", "stream", "noFallback",
                    "validBitsKept", "unplugged", "inten", "memoryAnswered", "power", "answerLengths", "misaddressed"},
                what);
    Uac3Spec spec;
    if (const Value* f = v.Find("inten")) spec.inten = ReadUac3Inten(*f, what + " inten");
    // Read ahead of "misaddressed", because the check of those rules depends on whether the memory
    // request is answered.
    if (const Value* f = v.Find("memoryAnswered")) spec.memoryAnswered = Boolean(*f, what + " memoryAnswered");
    if (const Value* f = v.Find("noFallback")) spec.noFallback = Boolean(*f, what + " noFallback");
    if (const Value* f = v.Find("validBitsKept")) spec.validBitsKept = Boolean(*f, what + " validBitsKept");
    if (const Value* list = v.Find("highCapability")) {
      Expect(*list, Type::Array, what + " highCapability");
      // An index loop rather than a range loop, so that messages can name the entry, as in
      // highCapability[2]. The other lists of this section do the same.
      for (size_t i = 0; i < list->items.size(); ++i) {
        const Value& item = list->items[i];
        const std::string one = what + " highCapability[" + std::to_string(i) + "]";
        Expect(item, Type::Object, one);
        CheckFields(item, {"configuration", "id", "hex"}, one);
        Uac3HighCapability hc;
        hc.configuration = static_cast<uint8_t>(Number(Require(item, "configuration", one), 0xFF, one + " configuration"));
        hc.id = static_cast<uint16_t>(Number(Require(item, "id", one), 0xFFFF, one + " id"));
        const Value& hex = Require(item, "hex", one);
        Expect(hex, Type::String, one + " hex");
        hc.bytes = Hex(hex, one + " hex");
        if (hc.bytes.size() > 0xFFFF) Fail(hex.offset, one + " hex is longer than 65535 bytes");
        spec.highCapability.push_back(std::move(hc));
      }
    }
    if (const Value* list = v.Find("controls")) {
      Expect(*list, Type::Array, what + " controls");
      for (size_t i = 0; i < list->items.size(); ++i) {
        const Value& item = list->items[i];
        const std::string one = what + " controls[" + std::to_string(i) + "]";
        Expect(item, Type::Object, one);
        CheckFields(item, {"configuration", "entity", "selector", "channel", "cur", "range", "setCur", "raised"}, one);
        Uac3ControlOverride o;
        o.configuration = static_cast<uint8_t>(Number(Require(item, "configuration", one), 0xFF, one + " configuration"));
        o.entity = static_cast<uint8_t>(Number(Require(item, "entity", one), 0xFF, one + " entity"));
        o.selector = static_cast<uint8_t>(Number(Require(item, "selector", one), 0xFF, one + " selector"));
        if (const Value* f = item.Find("channel")) o.channel = static_cast<uint8_t>(Number(*f, 0xFF, one + " channel"));
        if (const Value* f = item.Find("cur")) {
          Expect(*f, Type::String, one + " cur");
          // A value given makes the optional present, and an empty one is refused, so an override
          // holds at least one byte to answer with.
          o.cur = Hex(*f, one + " cur");
          // Up to the 8 bytes of an Audio Data Format.
          if (o.cur->empty() || o.cur->size() > 8) Fail(f->offset, one + " cur holds 1 to 8 bytes");
        }
        if (const Value* f = item.Find("range")) {
          Expect(*f, Type::String, one + " range");
          o.range = Hex(*f, one + " range");
          // The field may be empty here, unlike "cur"; only the upper end is limited, at what a
          // 16-bit length can state.
          if (o.range->size() > 0xFFFF) Fail(f->offset, one + " range is longer than 65535 bytes");
        }
        // Two words are known. Leaving the field out is the way to get the ordinary treatment, as
        // there is no word for it.
        if (const Value* f = item.Find("setCur")) {
          const std::string mode = Text(*f, one + " setCur");
          if (mode == "refused")
            o.setCur = Uac3SetCur::Refused;
          else if (mode == "anything")
            o.setCur = Uac3SetCur::Anything;
          else
            Fail(f->offset, one + " setCur is \"refused\" or \"anything\"");
        }
        if (const Value* f = item.Find("raised")) o.raised = Boolean(*f, one + " raised");
        spec.controls.push_back(std::move(o));
      }
    }
    if (const Value* list = v.Find("endpointControls")) {
      Expect(*list, Type::Array, what + " endpointControls");
      for (size_t i = 0; i < list->items.size(); ++i) {
        const Value& item = list->items[i];
        const std::string one = what + " endpointControls[" + std::to_string(i) + "]";
        Expect(item, Type::Object, one);
        CheckFields(item, {"configuration", "endpoint", "selector", "cur", "range"}, one);
        Uac3EndpointOverride o;
        o.configuration = static_cast<uint8_t>(Number(Require(item, "configuration", one), 0xFF, one + " configuration"));
        // An endpoint number from 0 to 15 without the direction bit, unlike the addresses in
        // "endpoints" of an echo device.
        o.endpoint = static_cast<uint8_t>(Number(Require(item, "endpoint", one), 0x0F, one + " endpoint"));
        o.selector = static_cast<uint8_t>(Number(Require(item, "selector", one), 0xFF, one + " selector"));
        if (const Value* f = item.Find("cur")) {
          Expect(*f, Type::String, one + " cur");
          o.cur = Hex(*f, one + " cur");
          // The limit is 4 bytes here, half of what a control of an entity may hold.
          if (o.cur->empty() || o.cur->size() > 4) Fail(f->offset, one + " cur holds 1 to 4 bytes");
        }
        if (const Value* f = item.Find("range")) {
          Expect(*f, Type::String, one + " range");
          o.range = Hex(*f, one + " range");
          if (o.range->size() > 0xFFFF) Fail(f->offset, one + " range is longer than 65535 bytes");
        }
        spec.endpointControls.push_back(std::move(o));
      }
    }
    if (const Value* list = v.Find("strings")) {
      Expect(*list, Type::Array, what + " strings");
      for (size_t i = 0; i < list->items.size(); ++i) {
        const Value& item = list->items[i];
        const std::string one = what + " strings[" + std::to_string(i) + "]";
        Expect(item, Type::Object, one);
        CheckFields(item, {"configuration", "id", "text", "descriptorType"}, one);
        Uac3String s;
        s.configuration = static_cast<uint8_t>(Number(Require(item, "configuration", one), 0xFF, one + " configuration"));
        s.id = static_cast<uint16_t>(Number(Require(item, "id", one), 0xFFFF, one + " id"));
        s.text = Text(Require(item, "text", one), one + " text");
        if (s.text.size() > 0xFFFF - 4) Fail(item.offset, one + " text is longer than 65531 bytes");
        if (const Value* f = item.Find("descriptorType"))
          s.descriptorType = static_cast<uint8_t>(Number(*f, 0xFF, one + " descriptorType"));
        spec.strings.push_back(std::move(s));
      }
    }
    if (const Value* stream = v.Find("stream")) spec.stream = ReadUac3Stream(*stream, what + " stream");
    if (const Value* power = v.Find("power")) spec.power = ReadUac3Power(*power, what + " power");
    if (const Value* list = v.Find("unplugged")) {
      Expect(*list, Type::Array, what + " unplugged");
      // Appends to an empty list, since the spec is new, so the order in the file is the order in
      // the spec.
      for (size_t i = 0; i < list->items.size(); ++i)
        spec.unplugged.push_back(
            static_cast<uint8_t>(Number(list->items[i], 0xFF, what + " unplugged[" + std::to_string(i) + "]")));
    }
    if (const Value* list = v.Find("answerLengths")) spec.answerLengths = ReadUac3AnswerLengths(*list, what + " answerLengths");
    if (const Value* list = v.Find("misaddressed")) {
      spec.misaddressed = ReadUac3Misaddressed(*list, what + " misaddressed");
      // The form of the rules is checked while they are read; whether a rule can have an effect is
      // judged here, once the rest of the section is known.
      CheckMisaddressedActs(*list, spec, what + " misaddressed");
    }
    return spec;
  }

  // Each misaddressing rule must change how the model takes its request: a
  // flag that the model applies to that request (anyEntity: CUR, RANGE and
  // the High Capability request; anyInterface: those, INTEN and the class
  // string; endpoint: CUR, RANGE, the High Capability request, the class
  // string, and MEM where MEM is answered). The model takes the first rule
  // of a request, so a second one would never act.
  void CheckMisaddressedActs(const Value& list, const Uac3Spec& spec, const std::string& what) const {
    // Codes of the requests that the rules below distinguish, named so that the conditions can be
    // read without a table.
    constexpr uint8_t kCur = 0x01, kRange = 0x02, kMemory = 0x03, kInten = 0x04, kClassString = 0x05,
                      kHighCapability = 0x06;
    // The i-th rule belongs to the i-th item of the list, since ReadUac3Misaddressed adds one rule
    // for each item. That is why list.items[i] gives the right position for an error.
    for (size_t i = 0; i < spec.misaddressed.size(); ++i) {
      const Uac3Misaddressed& rule = spec.misaddressed[i];
      const std::string one = what + "[" + std::to_string(i) + "]";
      const uint8_t r = rule.request;
      // Each of the three flags counts only for the requests it applies to. A rule for request
      // 0x04 with "anyInterface" acts, while the same rule with "anyEntity" alone does not.
      const bool entityActs = rule.anyEntity && (r == kCur || r == kRange || r == kHighCapability);
      const bool interfaceActs =
          rule.anyInterface && (r == kCur || r == kRange || r == kHighCapability || r == kInten || r == kClassString);
      // The memory request depends on another knob: with "memoryAnswered" off, an endpoint rule
      // for request 0x03 would change nothing and is refused.
      const bool endpointActs = rule.endpoint && (r == kCur || r == kRange || r == kHighCapability ||
                                                  r == kClassString || (r == kMemory && spec.memoryAnswered));
      // Kept apart from the test below so that a rule without flags gets a message about the flags
      // and not about the request.
      if (!rule.anyEntity && !rule.anyInterface && !rule.endpoint)
        Fail(list.items[i].offset, one + " changes nothing: it sets none of anyInterface, anyEntity and endpoint");
      // One flag that acts is enough. A further flag that does not apply to the request is
      // accepted beside it.
      if (!entityActs && !interfaceActs && !endpointActs)
        Fail(list.items[i].offset, one + " changes nothing: the model never applies its flags to request " +
                                       std::to_string(r));
      // Looks back over the earlier rules, so the message can name both the first and the repeated
      // entry.
      for (size_t j = 0; j < i; ++j)
        if (spec.misaddressed[j].request == r)
          Fail(list.items[i].offset, one + " names request " + std::to_string(r) + " again, after " + what + "[" +
                                         std::to_string(j) + "]; only the first rule of a request acts");
    }
  }

  // Each entry names its request and cuts the answer or runs past wLength,
  // never both.
  std::vector<Uac3AnswerLength> ReadUac3AnswerLengths(const Value& list, const std::string& what) const {
    // Reads the entries and judges them one by one, so a repeat is reported at the later entry
    // while the earlier one stands.
    Expect(list, Type::Array, what);
    std::vector<Uac3AnswerLength> rules;
    for (size_t i = 0; i < list.items.size(); ++i) {
      const Value& item = list.items[i];
      const std::string one = what + "[" + std::to_string(i) + "]";
      Expect(item, Type::Object, one);
      CheckFields(item, {"request", "entity", "selector", "shortBy", "longBy"}, one);
      Uac3AnswerLength rule;
      rule.request = static_cast<uint8_t>(Number(Require(item, "request", one), 0xFF, one + " request"));
      if (const Value* f = item.Find("entity")) rule.entity = static_cast<uint8_t>(Number(*f, 0xFF, one + " entity"));
      if (const Value* f = item.Find("selector"))
        rule.selector = static_cast<uint8_t>(Number(*f, 0xFF, one + " selector"));
      if (const Value* f = item.Find("shortBy")) rule.shortBy = static_cast<uint16_t>(Number(*f, 0xFFFF, one + " shortBy"));
      if (const Value* f = item.Find("longBy")) rule.longBy = static_cast<uint16_t>(Number(*f, 0xFFFF, one + " longBy"));
      // Both zero or both nonzero makes the two sides equal, so this refuses an entry that changes
      // nothing as well as one that asks for opposite things. A 0 written out counts the same as a
      // field left out.
      if ((rule.shortBy == 0) == (rule.longBy == 0)) Fail(item.offset, one + " holds one of shortBy and longBy, not 0");
      // Entries clash when request, entity and selector agree, and fields that both leave out
      // agree too. An entry for one entity and an entry without an entity are different and may
      // stand side by side.
      for (size_t j = 0; j < rules.size(); ++j)
        if (rules[j].request == rule.request && rules[j].entity == rule.entity && rules[j].selector == rule.selector)
          Fail(item.offset, one + " names the request of " + what + "[" + std::to_string(j) +
                                "] again; give one entry for each request");
      rules.push_back(rule);
    }
    return rules;
  }

  // Collects the rules and checks types and names only. Whether a rule has an effect, or names a
  // request again, is left to CheckMisaddressedActs, which needs the whole section.
  std::vector<Uac3Misaddressed> ReadUac3Misaddressed(const Value& list, const std::string& what) const {
    Expect(list, Type::Array, what);
    std::vector<Uac3Misaddressed> rules;
    for (size_t i = 0; i < list.items.size(); ++i) {
      const Value& item = list.items[i];
      const std::string one = what + "[" + std::to_string(i) + "]";
      Expect(item, Type::Object, one);
      CheckFields(item, {"request", "anyInterface", "anyEntity", "endpoint"}, one);
      Uac3Misaddressed rule;
      rule.request = static_cast<uint8_t>(Number(Require(item, "request", one), 0xFF, one + " request"));
      if (const Value* f = item.Find("anyInterface")) rule.anyInterface = Boolean(*f, one + " anyInterface");
      if (const Value* f = item.Find("anyEntity")) rule.anyEntity = Boolean(*f, one + " anyEntity");
      if (const Value* f = item.Find("endpoint")) rule.endpoint = Boolean(*f, one + " endpoint");
      rules.push_back(rule);
    }
    return rules;
  }

  // Values keep their order and repeats are not removed. An empty array is valid and gives an
  // empty list.
  std::vector<uint8_t> ByteList(const Value& list, const std::string& what) const {
    Expect(list, Type::Array, what);
    std::vector<uint8_t> ids;
    for (size_t i = 0; i < list.items.size(); ++i)
      ids.push_back(static_cast<uint8_t>(Number(list.items[i], 0xFF, what + "[" + std::to_string(i) + "]")));
    return ids;
  }

  // Reads the knobs of the interrupt enable section over a new Uac3Inten, so a field left out has
  // a new device's value.
  Uac3Inten ReadUac3Inten(const Value& v, const std::string& what) const {
    Expect(v, Type::Object, what);
    CheckFields(v, {"refused", "powerUp", "takesAnyValue", "getRefused", "raisesInterrupt"}, what);
    Uac3Inten inten;
    if (const Value* f = v.Find("refused")) inten.refused = ByteList(*f, what + " refused");
    if (const Value* f = v.Find("powerUp")) inten.powerUp = static_cast<uint8_t>(Number(*f, 0xFF, what + " powerUp"));
    if (const Value* f = v.Find("takesAnyValue")) inten.takesAnyValue = Boolean(*f, what + " takesAnyValue");
    if (const Value* f = v.Find("getRefused")) inten.getRefused = ByteList(*f, what + " getRefused");
    if (const Value* f = v.Find("raisesInterrupt")) inten.raisesInterrupt = Boolean(*f, what + " raisesInterrupt");
    return inten;
  }

  // "power": { "baseCurrentMa", "interruptAfterSet", "statesLostOnSuspend",
  //            "domains": [ { "configuration", "id", "recoveryUs": [D1, D2],
  //                           "currentMa": [D0, D1, D2], "initialState", "answersRange" } ] }
  Uac3Power ReadUac3Power(const Value& v, const std::string& what) const {
    Expect(v, Type::Object, what);
    CheckFields(v, {"baseCurrentMa", "interruptAfterSet", "statesLostOnSuspend", "domains"}, what);
    Uac3Power power;
    if (const Value* f = v.Find("baseCurrentMa"))
      power.baseCurrentMa = static_cast<uint32_t>(Number(*f, 100000, what + " baseCurrentMa"));
    if (const Value* f = v.Find("interruptAfterSet")) power.interruptAfterSet = Boolean(*f, what + " interruptAfterSet");
    if (const Value* f = v.Find("statesLostOnSuspend"))
      power.statesLostOnSuspend = Boolean(*f, what + " statesLostOnSuspend");
    // Leaving out "domains" keeps the list that a new Uac3Power holds; the entries given are added
    // in file order.
    if (const Value* list = v.Find("domains")) {
      Expect(*list, Type::Array, what + " domains");
      for (size_t i = 0; i < list->items.size(); ++i) {
        const Value& item = list->items[i];
        const std::string one = what + " domains[" + std::to_string(i) + "]";
        Expect(item, Type::Object, one);
        CheckFields(item, {"configuration", "id", "recoveryUs", "currentMa", "initialState", "answersRange"}, one);
        Uac3PowerDomain d;
        d.configuration = static_cast<uint8_t>(Number(Require(item, "configuration", one), 0xFF, one + " configuration"));
        d.id = static_cast<uint8_t>(Number(Require(item, "id", one), 0xFF, one + " id"));
        // Number of values and upper bound are both enforced by ReadNumbers, which takes the
        // expected count from the array it fills.
        if (const Value* f = item.Find("recoveryUs")) ReadNumbers(*f, d.recoveryUs, 60000000, one + " recoveryUs");
        if (const Value* f = item.Find("currentMa")) ReadNumbers(*f, d.currentMa, 100000, one + " currentMa");
        if (const Value* f = item.Find("initialState"))
          d.initialState = static_cast<uint8_t>(Number(*f, 0xFF, one + " initialState"));
        if (const Value* f = item.Find("answersRange")) d.answersRange = Boolean(*f, one + " answersRange");
        power.domains.push_back(d);
      }
    }
    return power;
  }

  // An array of exactly as many numbers as `into` holds, each at most `most`.
  template <size_t N>
  void ReadNumbers(const Value& v, std::array<uint32_t, N>& into, uint32_t most, const std::string& what) const {
    // N is deduced from the array passed in, so the length check follows the size of the field
    // without being written at the call. A field left out does not get here and keeps its
    // defaults; a shorter list is refused rather than filled up.
    Expect(v, Type::Array, what);
    if (v.items.size() != N) Fail(v.offset, what + " holds " + std::to_string(N) + " numbers");
    for (size_t i = 0; i < N; ++i)
      into[i] = static_cast<uint32_t>(Number(v.items[i], most, what + "[" + std::to_string(i) + "]"));
  }

  // Starts from a new Uac3Stream, so only the deviations of a faulty stream have to be written.
  Uac3Stream ReadUac3Stream(const Value& v, const std::string& what) const {
    Expect(v, Type::Object, what);
    CheckFields(v, {"sipFlags", "subHeaderOffset", "outStalls"}, what);
    Uac3Stream stream;
    if (const Value* f = v.Find("sipFlags")) stream.sipFlags = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " sipFlags"));
    if (const Value* f = v.Find("subHeaderOffset"))
      stream.subHeaderOffset = static_cast<uint8_t>(Number(*f, 0xFF, what + " subHeaderOffset"));
    if (const Value* f = v.Find("outStalls")) stream.outStalls = Boolean(*f, what + " outStalls");
    return stream;
  }

  // msc arrives with a new device's defaults or with the base's values and leaves with the given
  // fields written over them. Several checks below therefore look at the merged msc and not only
  // at what this section says.
  MscSpec ReadMsc(const Value& v, const std::string& what, MscSpec msc) const {
    Expect(v, Type::Object, what);
    CheckFields(v, {"luns", "unitAttentionAtPowerUp", "invalidOut", "answerDelayMs", "cswTag", "cswSignatureSwapped",
                    "cswLength", "cswStatus", "cswResidue", "shortInWithoutStall", "requestSenseLength", "caseAnswer",
                    "padBytesChecked", "maxLunReported", "invalidCbwClearLifts", "invalidCbw", "phaseErrorOn", "maxTransferBlocks", "bulkOnlyProtocol", "uas",
                    "relativeTargetPort", "targetName", "reportLunsLength", "designatorsLostAfterPowerCycle"},
                what);
    if (const Value* luns = v.Find("luns")) {
      Expect(*luns, Type::Array, what + " luns");
      // Bulk-Only Transport numbers its LUNs in four bits, so 16 is the most a device can have.
      if (luns->items.empty() || luns->items.size() > 16) Fail(luns->offset, what + " luns: 1 to 16 LUNs");
      // A list given replaces the base's LUNs. Each entry is read from defaults, so a copy cannot
      // change a single field of a LUN without restating the list.
      msc.target.luns.clear();
      for (size_t i = 0; i < luns->items.size(); ++i)
        msc.target.luns.push_back(ReadLun(luns->items[i], what + " luns[" + std::to_string(i) + "]"));
    }
    // Writes only when the field is present, which is what lets a copy keep its base's setting.
    // Giving false switches a base's knob off again.
    const auto flag = [&](const char* name, bool& into) {
      if (const Value* f = v.Find(name)) into = Boolean(*f, what + " " + name);
    };
    flag("unitAttentionAtPowerUp", msc.target.unitAttentionAtPowerUp);
    flag("designatorsLostAfterPowerCycle", msc.target.designatorsLostAfterPowerCycle);
    if (const Value* f = v.Find("relativeTargetPort"))
      msc.target.relativeTargetPort = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " relativeTargetPort"));
    if (const Value* f = v.Find("targetName")) {
      msc.target.targetName = Text(*f, what + " targetName");
      // An empty name is refused: leaving the field out is the way to keep the default or the
      // base's name.
      if (msc.target.targetName.empty() || msc.target.targetName.size() > 250)
        Fail(f->offset, what + " targetName: 1 to 250 characters");
    }
    if (const Value* f = v.Find("reportLunsLength"))
      msc.target.reportLunsLength = static_cast<uint32_t>(Number(*f, 0xFFFFFFFF, what + " reportLunsLength"));
    if (const Value* f = v.Find("cswSignatureSwapped")) {
      const std::string field = what + " cswSignatureSwapped";
      // Two forms: a boolean for the knob as a whole, or an object that narrows it to certain
      // CSWs. The object form switches the knob on without a separate true.
      if (f->type == Type::Object) {
        CheckFields(*f, {"opcode", "status"}, field);
        msc.cswSignatureSwapped = true;
        msc.cswSignatureOn = ReadCswScope(*f, field);
      } else {
        msc.cswSignatureSwapped = Boolean(*f, field);
      }
    }
    flag("shortInWithoutStall", msc.shortInWithoutStall);
    flag("padBytesChecked", msc.padBytesChecked);
    // A true value is shorthand for "invalidCbw": "clearEndsState", while false leaves the mode
    // alone. It is applied first, so that the longer field below has the last word when both are
    // given and agree.
    if (const Value* f = v.Find("invalidCbwClearLifts"); f != nullptr && Boolean(*f, what + " invalidCbwClearLifts"))
      msc.invalidCbw = MscSpec::InvalidCbw::ClearEndsState;
    if (const Value* f = v.Find("invalidCbw")) {
      const std::string& mode = Text(*f, what + " invalidCbw");
      // The type is tested again before boolean is used, although the line above has already read
      // the field. A false value is no contradiction and may stand beside whatever mode is given.
      if (const Value* lifts = v.Find("invalidCbwClearLifts");
          lifts != nullptr && lifts->type == Type::Bool && lifts->boolean && mode != "clearEndsState")
        Fail(f->offset, what + ": \"invalidCbwClearLifts\": true means \"invalidCbw\": \"clearEndsState\" and contradicts "
                               "\"invalidCbw\": \"" + mode + "\"; give one of them");
      if (mode == "stall") msc.invalidCbw = MscSpec::InvalidCbw::Stall;
      else if (mode == "phaseError") msc.invalidCbw = MscSpec::InvalidCbw::PhaseError;
      else if (mode == "resetKeepsState") msc.invalidCbw = MscSpec::InvalidCbw::ResetKeepsState;
      else if (mode == "clearEndsState") msc.invalidCbw = MscSpec::InvalidCbw::ClearEndsState;
      else if (mode == "clearKeepsHalt") msc.invalidCbw = MscSpec::InvalidCbw::ClearKeepsHalt;
      else
        Fail(f->offset, what + ": \"invalidCbw\" is \"stall\", \"phaseError\", \"resetKeepsState\", "
                               "\"clearEndsState\" or \"clearKeepsHalt\"");
    }
    if (const Value* f = v.Find("invalidOut")) {
      const std::string& mode = Text(*f, what + " invalidOut");
      if (mode == "stall") msc.invalidOut = MscSpec::InvalidOut::Stall;
      else if (mode == "discard") msc.invalidOut = MscSpec::InvalidOut::Discard;
      else Fail(f->offset, what + ": \"invalidOut\" is \"stall\" or \"discard\"");
    }
    if (const Value* f = v.Find("answerDelayMs"))
      msc.answerDelayMs = static_cast<uint32_t>(Number(*f, 600000, what + " answerDelayMs"));
    if (const Value* f = v.Find("cswTag")) {
      const std::string field = what + " cswTag";
      // The object form names the wrong tag in "value" and may limit it to certain CSWs; a bare
      // number means the tag without such a limit being given here.
      if (f->type == Type::Object) {
        CheckFields(*f, {"value", "opcode", "status"}, field);
        msc.cswTag = static_cast<uint32_t>(Number(Require(*f, "value", field), 0xFFFFFFFF, field + " value"));
        msc.cswTagOn = ReadCswScope(*f, field);
      } else {
        msc.cswTag = static_cast<uint32_t>(Number(*f, 0xFFFFFFFF, field));
      }
    }
    if (const Value* f = v.Find("cswLength")) msc.cswLength = static_cast<uint32_t>(Number(*f, 64, what + " cswLength"));
    if (const Value* f = v.Find("cswStatus")) msc.cswStatus = static_cast<uint8_t>(Number(*f, 0xFF, what + " cswStatus"));
    if (const Value* f = v.Find("cswResidue")) {
      const std::string field = what + " cswResidue";
      // Points at the string that names the kind: the field itself in the short form, its "kind"
      // member in the object form. One chain of comparisons then serves both, and an error lands
      // on the right value.
      const Value* kind = f;
      if (f->type == Type::Object) {
        CheckFields(*f, {"kind", "opcode", "status"}, field);
        kind = &Require(*f, "kind", field);
        msc.cswResidueOn = ReadCswScope(*f, field);
      }
      const std::string& mode = Text(*kind, field);
      if (mode == "overLength") msc.cswResidue = MscSpec::Residue::OverLength;
      else if (mode == "zero") msc.cswResidue = MscSpec::Residue::Zero;
      else if (mode == "moved") msc.cswResidue = MscSpec::Residue::Moved;
      else if (mode == "wholeLength") msc.cswResidue = MscSpec::Residue::WholeLength;
      else Fail(kind->offset, what + ": \"cswResidue\" is \"overLength\", \"zero\", \"moved\" or \"wholeLength\"");
    }
    // 18 is the length of the usual fixed-format sense data, so the knob can shorten it but not
    // ask for more.
    if (const Value* f = v.Find("requestSenseLength"))
      msc.target.requestSenseLength = static_cast<uint32_t>(Number(*f, 18, what + " requestSenseLength"));
    if (const Value* f = v.Find("maxLunReported"))
      msc.maxLunReported = static_cast<uint8_t>(Number(*f, 0xFF, what + " maxLunReported"));
    if (const Value* f = v.Find("phaseErrorOn")) msc.phaseErrorOn = Opcodes(*f, what + " phaseErrorOn");
    if (const Value* f = v.Find("bulkOnlyProtocol"))
      msc.bulkOnlyProtocol = static_cast<uint8_t>(Number(*f, 0xFF, what + " bulkOnlyProtocol"));
    if (const Value* f = v.Find("maxTransferBlocks"))
      msc.maxTransferBlocks = static_cast<uint32_t>(Number(*f, 0xFFFFFFFF, what + " maxTransferBlocks"));
    if (const Value* f = v.Find("caseAnswer")) {
      const std::string field = what + " caseAnswer";
      Expect(*f, Type::Object, field);
      CheckFields(*f, {"case", "status", "residue", "skip", "times"}, field);
      MscCaseAnswer answer;
      // Number limits the top to 13 and the line below refuses 0, which together leave the
      // thirteen cases of Bulk-Only Transport.
      answer.caseNumber = static_cast<uint8_t>(Number(Require(*f, "case", field), 13, field + " case"));
      if (answer.caseNumber == 0) Fail(f->offset, field + ": \"case\" is 1 to 13");
      if (const Value* g = f->Find("status")) answer.status = static_cast<uint8_t>(Number(*g, 0xFF, field + " status"));
      if (const Value* g = f->Find("residue"))
        answer.residue = static_cast<uint32_t>(Number(*g, 0xFFFFFFFF, field + " residue"));
      if (const Value* g = f->Find("skip")) answer.skip = static_cast<uint32_t>(Number(*g, 100000, field + " skip"));
      if (const Value* g = f->Find("times")) answer.times = static_cast<uint32_t>(Number(*g, 100000, field + " times"));
      // Both are optional, and an answer that sets neither would have no visible effect, so it is
      // refused instead of being carried along.
      if (!answer.status && !answer.residue)
        Fail(f->offset, field + " changes nothing: it gives neither \"status\" nor \"residue\"");
      if (answer.times == 0u) Fail(f->offset, field + " \"times\" is 0: it answers no command");
      msc.caseAnswer = answer;
    }
    // cswStatus gives the status of every CSW, the case answer's included.
    if (msc.cswStatus && msc.caseAnswer && msc.caseAnswer->status) {
      // msc is the merged result, so one half of the clash may come from a base. The error points
      // at the field this section gives, and at the whole section should it give neither.
      const Value* f = v.Find("cswStatus") != nullptr ? v.Find("cswStatus") : v.Find("caseAnswer");
      Fail(f != nullptr ? f->offset : v.offset,
           what + ": \"cswStatus\" gives every CSW's status, so \"caseAnswer\" \"status\" never shows; give one of them");
    }
    // The current uas settings go in as the starting point, so a copy's "uas" changes the fields
    // it names and keeps the others.
    if (const Value* f = v.Find("uas")) msc.uas = ReadUas(*f, what + " uas", msc.uas);
    return msc;
  }

  // A list of SCSI operation codes.
  // Which CSWs a CSW knob given as an object changes: one operation code,
  // one status (0 or 1), or both.
  MscCswScope ReadCswScope(const Value& v, const std::string& what) const {
    // The field names are checked by the callers, because each knob has further fields of its own
    // beside these two. A part not given is left as a new scope has it.
    MscCswScope scope;
    if (const Value* f = v.Find("opcode")) scope.opcode = static_cast<uint8_t>(Number(*f, 0xFF, what + " opcode"));
    if (const Value* f = v.Find("status")) scope.status = static_cast<uint8_t>(Number(*f, 1, what + " status"));
    return scope;
  }

  // Used for several knobs that list commands. Order and repeats are kept, and an empty array
  // gives an empty list, which is how a copy can cancel its base's list.
  std::vector<uint8_t> Opcodes(const Value& v, const std::string& what) const {
    Expect(v, Type::Array, what);
    std::vector<uint8_t> codes;
    for (const Value& item : v.items) codes.push_back(static_cast<uint8_t>(Number(item, 0xFF, what)));
    return codes;
  }

  // The UAS transport's queue depth and the knobs of a faulty one.
  UasSpec ReadUas(const Value& v, const std::string& what, UasSpec uas) const {
    // Works on a copy of the settings passed in: defaults for a new device, the base's for a copy.
    Expect(v, Type::Object, what);
    CheckFields(v, {"queueDepth", "senseTag", "senseReserved", "checksReservedFields", "readyIUsAtSuperSpeed",
                    "writeReadyLength", "readReadySplit", "vpdReadReadyWithheld", "writeReadyForRead", "invalidIuResponse",
                    "invalidIuAnsweredBySense", "abortTaskSetAnswer", "clearAcaAnswer", "unknownFunctionAnswer",
                    "badLunAnswer", "riuTag", "riuReserved", "riuSplit", "tmAnsweredBySense", "tmNeverAnswered",
                    "overlapUndetected", "invalidOpcodeSense", "senseLength", "ignoresPowerLoss",
                    "commandsClearedAsc", "taskSetFullStatus", "commandPipeNakAfter", "commandPipeNakWhenFull",
                    "statusNewestFirst", "extraStreamsIgnored"},
                what);
    // The same rule as in ReadMsc: absent means unchanged, so a copy repeats only the knobs it
    // alters.
    const auto flag = [&](const char* name, bool& into) {
      if (const Value* f = v.Find(name)) into = Boolean(*f, what + " " + name);
    };
    if (const Value* f = v.Find("queueDepth")) {
      uas.queueDepth = static_cast<uint32_t>(Number(*f, 65535, what + " queueDepth"));
      // Number has no lower bound, so values that must not be 0 are tested separately once they
      // have been read.
      if (uas.queueDepth == 0) Fail(f->offset, what + ": \"queueDepth\" must not be 0");
    }
    if (const Value* f = v.Find("senseTag")) {
      // The field is a word and not a boolean, and one word is known. It can switch the knob on
      // only; there is no way to write the correct behaviour here.
      if (Text(*f, what + " senseTag") != "swapped") Fail(f->offset, what + ": \"senseTag\" is \"swapped\"");
      uas.senseTagSwapped = true;
    }
    flag("senseReserved", uas.senseReserved);
    flag("checksReservedFields", uas.checksReservedFields);
    flag("readyIUsAtSuperSpeed", uas.readyIUsAtSuperSpeed);
    flag("readReadySplit", uas.readReadySplit);
    flag("vpdReadReadyWithheld", uas.vpdReadReadyWithheld);
    flag("writeReadyForRead", uas.writeReadyForRead);
    flag("invalidIuAnsweredBySense", uas.invalidIuAnsweredBySense);
    flag("riuReserved", uas.riuReserved);
    flag("riuSplit", uas.riuSplit);
    flag("tmAnsweredBySense", uas.tmAnsweredBySense);
    flag("tmNeverAnswered", uas.tmNeverAnswered);
    flag("overlapUndetected", uas.overlapUndetected);
    flag("ignoresPowerLoss", uas.ignoresPowerLoss);
    flag("commandPipeNakWhenFull", uas.commandPipeNakWhenFull);
    flag("statusNewestFirst", uas.statusNewestFirst);
    flag("extraStreamsIgnored", uas.extraStreamsIgnored);
    if (const Value* f = v.Find("commandPipeNakAfter"))
      uas.commandPipeNakAfter = static_cast<uint32_t>(Number(*f, 65535, what + " commandPipeNakAfter"));
    if (const Value* f = v.Find("senseLength")) {
      uas.senseLength = static_cast<uint32_t>(Number(*f, 252, what + " senseLength"));
      if (uas.senseLength == 0) Fail(f->offset, what + ": \"senseLength\" is 1 to 252");
    }
    // Three values that belong together are given in one string, so they are either all given or
    // all left at their setting.
    if (const Value* f = v.Find("invalidOpcodeSense")) uas.invalidOpcodeSense = SenseTriple(*f, what);
    if (const Value* f = v.Find("commandsClearedAsc"))
      uas.commandsClearedAsc = static_cast<uint8_t>(Number(*f, 0xFF, what + " commandsClearedAsc"));
    if (const Value* f = v.Find("riuTag")) {
      if (Text(*f, what + " riuTag") != "wrong") Fail(f->offset, what + ": \"riuTag\" is \"wrong\"");
      uas.riuTagWrong = true;
    }
    // The counterpart of flag for fields of one byte; again a field that is absent leaves the
    // setting alone.
    const auto code = [&](const char* name, uint8_t& into) {
      if (const Value* f = v.Find(name)) into = static_cast<uint8_t>(Number(*f, 0xFF, what + " " + name));
    };
    code("abortTaskSetAnswer", uas.abortTaskSetAnswer);
    code("clearAcaAnswer", uas.clearAcaAnswer);
    code("unknownFunctionAnswer", uas.unknownFunctionAnswer);
    code("badLunAnswer", uas.badLunAnswer);
    code("taskSetFullStatus", uas.taskSetFullStatus);
    if (const Value* f = v.Find("writeReadyLength")) {
      uas.writeReadyLength = static_cast<uint32_t>(Number(*f, 64, what + " writeReadyLength"));
      // A Write Ready IU is 4 bytes long, so a smaller value is refused.
      if (uas.writeReadyLength < 4) Fail(f->offset, what + ": \"writeReadyLength\" is 4 to 64");
    }
    if (const Value* f = v.Find("invalidIuResponse"))
      uas.invalidIuResponse = static_cast<uint8_t>(Number(*f, 0xFF, what + " invalidIuResponse"));
    return uas;
  }

  // "key/code/qualifier" in hexadecimal, such as "5/24/00".
  std::array<uint8_t, 3> SenseTriple(const Value& v, const std::string& what) const {
    // Splits the text at its slashes. For "5/24/00" the parts are "5" at 0, "24" at 2 and "00" at
    // 5, and they give 0x05, 0x24 and 0x00.
    const std::string text = Text(v, what + " invalidOpcodeSense");
    std::array<uint8_t, 3> triple{};
    size_t at = 0;
    for (size_t i = 0; i < triple.size(); ++i) {
      // The last part takes the rest of the text. A fourth part such as in "5/24/00/1" thus makes
      // the last one "00/1", which is too long and fails.
      const size_t end = i + 1 < triple.size() ? text.find('/', at) : text.size();
      // With a slash missing find returns npos; the empty part stands for that and fails in the
      // test below, before at is computed from end.
      const std::string part = end == std::string::npos ? std::string() : text.substr(at, end - at);
      unsigned value = 0;
      const auto [stop, error] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
      // from_chars stops at the first character that is no hex digit, so the comparison with the
      // end refuses "2g" and also a 0x prefix. The first value is a sense key, which has four
      // bits.
      if (part.empty() || part.size() > 2 || error != std::errc() || stop != part.data() + part.size() ||
          (i == 0 && value > 0x0F))
        Fail(v.offset, what + ": \"invalidOpcodeSense\" is key/code/qualifier in hexadecimal, such as \"5/24/00\"");
      triple[i] = static_cast<uint8_t>(value);
      at = end + 1;
    }
    return triple;
  }

  // Each LUN begins with the defaults of ScsiLunSpec. There is no base here, since a list of LUNs
  // replaces a base's list entirely.
  ScsiLunSpec ReadLun(const Value& v, const std::string& what) const {
    Expect(v, Type::Object, what);
    CheckFields(v, {"type", "vendor", "product", "revision", "removable", "blockLength", "blockCount", "medium",
                    "readOnly", "notReadyAfterPowerUp", "notReadyForever", "inquiryLength", "refuses",
                    "readCapacity10LastLba", "inquiryFailsAfterPowerUp", "versionDescriptors",
                    "cmdQue", "reportedBlockLength", "naa", "deviceIdPage", "readCapacity16LastLba",
                    "readCapacity16BlockLength", "ignoresAllocationLength", "shortOfAllocationLength",
                    "notReadyAfterPowerUpOn"},
                what);
    ScsiLunSpec lun;
    // The peripheral device type of SCSI has five bits, so 0x1F is the largest.
    if (const Value* f = v.Find("type")) lun.peripheralType = static_cast<uint8_t>(Number(*f, 0x1F, what + " type"));
    // The width is that of the field in the INQUIRY data. Shorter text is accepted and stored at
    // its own length; padding is not done here.
    const auto text = [&](const char* name, size_t width, std::string& into) {
      const Value* f = v.Find(name);
      if (f == nullptr) return;
      into = Text(*f, what + " " + name);
      if (into.size() > width) Fail(f->offset, what + " " + name + ": at most " + std::to_string(width) + " characters");
      // Limits the text to 0x20 to 0x7E. A byte above 0x7F is refused whether char is signed or
      // not: it is then below 0x20 or above 0x7E.
      for (char c : into)
        if (c < 0x20 || c > 0x7E) Fail(f->offset, what + " " + name + ": printable ASCII only");
    };
    text("vendor", 8, lun.vendor);
    text("product", 16, lun.product);
    text("revision", 4, lun.revision);
    if (const Value* f = v.Find("removable")) lun.removable = Boolean(*f, what + " removable");
    if (const Value* f = v.Find("medium")) lun.medium = Boolean(*f, what + " medium");
    if (const Value* f = v.Find("readOnly")) lun.readOnly = Boolean(*f, what + " readOnly");
    if (const Value* f = v.Find("notReadyForever")) lun.notReadyForever = Boolean(*f, what + " notReadyForever");
    if (const Value* f = v.Find("blockLength")) {
      lun.blockLength = static_cast<uint32_t>(Number(*f, 0x100000, what + " blockLength"));
      // A block length of 0 passes Number, so it is refused by hand.
      if (lun.blockLength == 0) Fail(f->offset, what + ": \"blockLength\" must not be 0");
    }
    if (const Value* f = v.Find("blockCount"))
      lun.blockCount = static_cast<uint32_t>(Number(*f, 0xFFFFFFFF, what + " blockCount"));
    if (const Value* f = v.Find("notReadyAfterPowerUp"))
      lun.notReadyAfterPowerUp = static_cast<uint32_t>(Number(*f, 100000, what + " notReadyAfterPowerUp"));
    // Standard INQUIRY data is 36 bytes in its basic form, and the knob goes no further than that.
    if (const Value* f = v.Find("inquiryLength"))
      lun.inquiryLength = static_cast<uint32_t>(Number(*f, 36, what + " inquiryLength"));
    if (const Value* f = v.Find("refuses")) lun.refuses = Opcodes(*f, what + " refuses");
    if (const Value* f = v.Find("readCapacity10LastLba")) {
      const std::string& mode = Text(*f, what + " readCapacity10LastLba");
      // "count" switches the knob on, while "last" names the correct behaviour and changes
      // nothing, because lun starts from its defaults.
      if (mode == "count") lun.readCapacity10ReportsCount = true;
      else if (mode != "last") Fail(f->offset, what + ": \"readCapacity10LastLba\" is \"last\" or \"count\"");
    }
    if (const Value* f = v.Find("readCapacity16LastLba")) {
      const std::string& mode = Text(*f, what + " readCapacity16LastLba");
      if (mode == "count") lun.readCapacity16ReportsCount = true;
      else if (mode != "last") Fail(f->offset, what + ": \"readCapacity16LastLba\" is \"last\" or \"count\"");
    }
    if (const Value* f = v.Find("readCapacity16BlockLength"))
      lun.readCapacity16BlockLength = static_cast<uint32_t>(Number(*f, 0x100000, what + " readCapacity16BlockLength"));
    if (const Value* f = v.Find("ignoresAllocationLength"))
      lun.ignoresAllocationLength = Opcodes(*f, what + " ignoresAllocationLength");
    if (const Value* f = v.Find("shortOfAllocationLength"))
      lun.shortOfAllocationLength = Opcodes(*f, what + " shortOfAllocationLength");
    // Both members are required, since a code without a count, or a count without a code, would
    // not describe when the command is refused.
    if (const Value* f = v.Find("notReadyAfterPowerUpOn")) {
      const std::string field = what + " notReadyAfterPowerUpOn";
      Expect(*f, Type::Object, field);
      CheckFields(*f, {"opcode", "times"}, field);
      lun.notReadyOpcode = static_cast<uint8_t>(Number(Require(*f, "opcode", field), 0xFF, field + " opcode"));
      lun.notReadyOpcodeTimes = static_cast<uint32_t>(Number(Require(*f, "times", field), 100000, field + " times"));
      if (lun.notReadyOpcodeTimes == 0) Fail(f->offset, field + " \"times\" is 0: no command is refused");
    }
    if (const Value* f = v.Find("inquiryFailsAfterPowerUp"))
      lun.inquiryFailsAfterPowerUp = static_cast<uint32_t>(Number(*f, 100000, what + " inquiryFailsAfterPowerUp"));
    if (const Value* f = v.Find("versionDescriptors")) {
      Expect(*f, Type::Array, what + " versionDescriptors");
      // Standard INQUIRY data has room for eight version descriptors.
      if (f->items.size() > 8) Fail(f->offset, what + " versionDescriptors: at most 8");
      for (size_t i = 0; i < f->items.size(); ++i)
        lun.versionDescriptors.push_back(static_cast<uint16_t>(
            Number(f->items[i], 0xFFFF, what + " versionDescriptors[" + std::to_string(i) + "]")));
    }
    if (const Value* f = v.Find("cmdQue")) lun.cmdQue = Boolean(*f, what + " cmdQue");
    if (const Value* f = v.Find("reportedBlockLength"))
      lun.reportedBlockLength = static_cast<uint32_t>(Number(*f, 0xFFFFFFFF, what + " reportedBlockLength"));
    if (const Value* f = v.Find("naa")) {
      Expect(*f, Type::String, what + " naa");
      lun.naa = Hex(*f, what + " naa");
      // The designator's length is stated in one byte, and an empty one is refused: leaving the
      // field out keeps the default.
      if (lun.naa.empty() || lun.naa.size() > 255) Fail(f->offset, what + " naa: 1 to 255 bytes");
    }
    if (const Value* f = v.Find("deviceIdPage")) {
      Expect(*f, Type::String, what + " deviceIdPage");
      lun.deviceIdPage = Hex(*f, what + " deviceIdPage");
      // The page is taken as raw bytes and may be empty. Its length field has 16 bits, which sets
      // the limit.
      if (lun.deviceIdPage->size() > 0xFFFF) Fail(f->offset, what + " deviceIdPage: at most 65535 bytes");
    }
    return lun;
  }

  // The agent of a phdc device: its messages from annotated hex files
  // (relative to the bench file) and its knobs; a copy starts from its base's.
  PhdcAgentSpec ReadPhdc(const Value& v, const std::string& what, PhdcAgentSpec agent) const {
    // agent holds the defaults or the base's values, and the fields given are written over it, so
    // a copy may swap one message and keep the rest.
    Expect(v, Type::Object, what);
    CheckFields(v, {"associationRequest", "mdsAnswer", "eventReport", "interruptMessage", "endlessReports",
                    "preambleWhenOff", "preambleOnMdsAnswer", "featureToggles", "neverAsks", "dataBeforeResponse",
                    "dataStatusZero", "dataStatusAnyValue", "dataStatusAnyInterface", "stalledClearSwitchesOff",
                    "takesMissingPreamble", "anyLatencyBits", "zeroTransfersAsOne", "haltClearDropsFeature",
                    "plainAnswersAfterFirst", "answerPreambleAnnouncesZero"},
                what);
    // A message is named by file, not written in the bench. File() loads the text,
    // ParseAnnotatedHex turns it into bytes, and into changes only when both have succeeded.
    const auto message = [&](const char* name, Bytes& into) {
      const Value* f = v.Find(name);
      if (f == nullptr) return;
      const std::string field = what + " " + name;
      const Bytes text = File(*f, field);
      // File() returns bytes while the parser wants characters, so the same memory is viewed as
      // text. The view is used within this statement, while text is still alive.
      const std::optional<Bytes> bytes = ParseAnnotatedHex(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
      if (!bytes) Fail(f->offset, field + ": the file does not hold hex bytes (two digits each, \"#\" starting a comment)");
      into = *bytes;
    };
    message("associationRequest", agent.associationRequest);
    message("mdsAnswer", agent.mdsAnswer);
    message("eventReport", agent.eventReport);
    message("interruptMessage", agent.interruptMessage);
    // Tested on the merged agent after the messages are read. A length of 0 passes, as it stands
    // for an agent without an MDS answer.
    if (agent.mdsAnswer.size() > 0 && agent.mdsAnswer.size() < 8)
      Fail(v.offset, what + ": an MDS answer holds at least the 8 bytes up to its invoke id");
    if (const Value* f = v.Find("endlessReports")) agent.endlessReports = Boolean(*f, what + " endlessReports");
    // Knobs that are absent leave the base's or the default setting as it is.
    const auto knob = [&](const char* name, bool& into) {
      if (const Value* f = v.Find(name)) into = Boolean(*f, what + " " + name);
    };
    knob("preambleWhenOff", agent.preambleWhenOff);
    knob("preambleOnMdsAnswer", agent.preambleOnMdsAnswer);
    knob("featureToggles", agent.featureToggles);
    knob("neverAsks", agent.neverAsks);
    knob("dataBeforeResponse", agent.dataBeforeResponse);
    knob("dataStatusZero", agent.dataStatusZero);
    knob("dataStatusAnyValue", agent.dataStatusAnyValue);
    knob("dataStatusAnyInterface", agent.dataStatusAnyInterface);
    knob("stalledClearSwitchesOff", agent.stalledClearSwitchesOff);
    knob("takesMissingPreamble", agent.takesMissingPreamble);
    knob("anyLatencyBits", agent.anyLatencyBits);
    knob("zeroTransfersAsOne", agent.zeroTransfersAsOne);
    knob("haltClearDropsFeature", agent.haltClearDropsFeature);
    knob("plainAnswersAfterFirst", agent.plainAnswersAfterFirst);
    knob("answerPreambleAnnouncesZero", agent.answerPreambleAnnouncesZero);
    return agent;
  }

  // Builds on a new BridgeSpec, so a copy's "bridge" section has to be complete in itself.
  BridgeSpec ReadBridge(const Value& v, const std::string& what) const {
    Expect(v, Type::Object, what);
    CheckFields(v, {"interface", "silent", "noWakeNotification", "noConnectorWake", "pdRelay", "ppm", "connectors"}, what);
    BridgeSpec bridge;
    if (const Value* f = v.Find("interface"))
      bridge.interface = static_cast<uint8_t>(Number(*f, 0xFF, what + " interface"));
    if (const Value* f = v.Find("silent")) bridge.silent = Boolean(*f, what + " silent");
    if (const Value* f = v.Find("noWakeNotification"))
      bridge.noWakeNotification = Boolean(*f, what + " noWakeNotification");
    if (const Value* f = v.Find("noConnectorWake")) bridge.noConnectorWake = Boolean(*f, what + " noConnectorWake");
    if (const Value* f = v.Find("pdRelay")) {
      Expect(*f, Type::Object, what + " pdRelay");
      CheckFields(*f, {"responder", "errorWhenAnswered", "successWithoutAuthentication"}, what + " pdRelay");
      // The responder starts from the built-in one and not from an empty AuthResponderSpec, so the
      // section needs to state only the differences.
      if (const Value* r = f->Find("responder"))
        bridge.pdRelay.responder = ReadResponder(*r, what + " pdRelay responder", PdRelay::BuiltInResponder());
      if (const Value* b = f->Find("errorWhenAnswered"))
        bridge.pdRelay.errorWhenAnswered = Boolean(*b, what + " pdRelay errorWhenAnswered");
      if (const Value* b = f->Find("successWithoutAuthentication"))
        bridge.pdRelay.successWithoutAuthentication = Boolean(*b, what + " pdRelay successWithoutAuthentication");
    }
    // Has to come before "connectors", whose number is checked against the PPM's. Without a "ppm"
    // section the default number of connectors is the limit.
    if (const Value* f = v.Find("ppm")) bridge.ppm = ReadPpm(*f, what + " ppm");
    if (const Value* f = v.Find("connectors")) {
      Expect(*f, Type::Array, what + " connectors");
      // Fewer entries than connectors are accepted; more would describe connectors that the PPM
      // does not report.
      if (f->items.size() > bridge.ppm.connectors)
        Fail(f->offset, what + " connectors: " + std::to_string(f->items.size()) + " connectors, but the PPM has " +
                            std::to_string(bridge.ppm.connectors));
      for (const Value& item : f->items) {
        // Connectors count from 1: the vector is still empty at the first item, so 0 + 1 is its
        // number in messages.
        const std::string field = what + " connector " + std::to_string(bridge.connectors.size() + 1);
        Expect(item, Type::Object, field);
        CheckFields(item, {"attached", "accessible", "capability", "sourcePdos", "sinkPdos"}, field);
        ConnectorSpec connector;
        if (const Value* a = item.Find("accessible")) connector.accessible = Boolean(*a, field + " accessible");
        if (const Value* a = item.Find("attached")) {
          connector.attached = Text(*a, field + " attached");
          // The word is stored as text, so this test is what keeps an unknown kind out of the
          // spec.
          if (connector.attached != "device" && connector.attached != "pd-source" && connector.attached != "pd-sink" &&
              connector.attached != "auth-responder" && connector.attached != "pd-device")
            Fail(a->offset, field + ": unknown partner kind " + Quoted(connector.attached) +
                                " (known: device, pd-source, pd-sink, auth-responder, pd-device)");
        }
        if (const Value* a = item.Find("capability")) {
          Expect(*a, Type::String, field + " capability");
          const Bytes bytes = Hex(*a, field + " capability");
          if (bytes.size() != 2) Fail(a->offset, field + " capability needs 2 bytes");
          connector.capability = std::array<uint8_t, 2>{bytes[0], bytes[1]};
        }
        // PDOs: 4 bytes each, least significant first, one to seven of them.
        const auto pdos = [&](const char* name, std::vector<uint32_t>& out) {
          const Value* a = item.Find(name);
          if (a == nullptr) return;
          Expect(*a, Type::String, field + " " + name);
          const Bytes bytes = Hex(*a, field + " " + name);
          // Whole PDOs only: 28 bytes are the seven that fit, and 30 bytes or 6 bytes fail on the
          // remainder.
          if (bytes.empty() || bytes.size() % 4 != 0 || bytes.size() > 28)
            Fail(a->offset, field + " " + name + " needs 1 to 7 PDOs of 4 bytes");
          // The bytes "2C 91 01 08" give 0x0801912C. Each byte is widened to 32 unsigned bits
          // before the shift, because a byte shifted by 24 as an int could reach the sign bit.
          for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
            out.push_back(static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
                          static_cast<uint32_t>(bytes[i + 2]) << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24);
        };
        pdos("sourcePdos", connector.sourcePdos);
        pdos("sinkPdos", connector.sinkPdos);
        bridge.connectors.push_back(std::move(connector));
      }
    }
    return bridge;
  }

  // What is given replaces the base's (a copy's "acb" changes its base's).
  AcbSpec ReadAcb(const Value& v, const std::string& what, AcbSpec acb = {}) const {
    // The default argument serves a new device, while a copy passes its base's spec. The order of
    // the fields below matters: "samples" builds on "uut" and "partners", whatever their order in
    // the file.
    Expect(v, Type::Object, what);
    CheckFields(v,
                {"uut", "rdOnlyPartner", "timingFirst", "stallsVersion", "stallsPdDataRead", "version", "partners",
                 "kinds", "samples", "usbAuth"},
                what);
    // The position in this table is the target's number, and it serves as index into the partners
    // and as uutTarget, so the order of the names must not change.
    static constexpr std::string_view kTargets[] = {"SOP", "SOP'", "SOP''"};
    // Takes text and position separately because the name is a value in "uut" but a member's key
    // in "partners".
    const auto target = [&](const std::string& name, size_t offset, const std::string& field) {
      for (uint8_t t = 0; t < 3; ++t)
        if (name == kTargets[t]) return t;
      Fail(offset, field + ": unknown target " + Quoted(name) + " (known: SOP, SOP', SOP'')");
    };
    if (const Value* f = v.Find("uut")) acb.uutTarget = target(Text(*f, what + " uut"), f->offset, what + " uut");
    if (const Value* f = v.Find("rdOnlyPartner")) acb.rdOnlyPartner = Boolean(*f, what + " rdOnlyPartner");
    if (const Value* f = v.Find("timingFirst")) acb.timingFirst = Boolean(*f, what + " timingFirst");
    if (const Value* f = v.Find("stallsVersion")) acb.stallsVersion = Boolean(*f, what + " stallsVersion");
    if (const Value* f = v.Find("stallsPdDataRead")) acb.stallsPdDataRead = Boolean(*f, what + " stallsPdDataRead");
    if (const Value* f = v.Find("version")) acb.version = static_cast<uint32_t>(Number(*f, UINT32_MAX, what + " version"));
    if (const Value* f = v.Find("partners")) {
      Expect(*f, Type::Object, what + " partners");
      for (const Value::Member& m : f->members) {
        // A reference to the slot in acb, so the assignments below change the result directly. For
        // a copy it may already hold the base's partner.
        std::optional<AuthResponderSpec>& partner = acb.partners[target(m.name, m.offset, what + " partners")];
        if (m.value.type == Type::Null) {
          partner.reset();  // nothing attached there
          continue;
        }
        // A partner that is there already is changed field by field; an empty slot starts from a
        // default responder. Targets that the file does not name stay as they were.
        partner = ReadResponder(m.value, what + " partner " + Quoted(m.name), partner.value_or(AuthResponderSpec{}));
      }
    }
    if (const Value* f = v.Find("kinds")) {
      static constexpr std::string_view kKinds[] = {"source", "sink", "cable", "usb"};
      Expect(*f, Type::Array, what + " kinds");
      // Cleared first, so the list gives the complete set of kinds and is not added to the base's.
      acb.kinds = {};
      for (const Value& item : f->items) {
        const std::string kind = Text(item, what + " kinds");
        // The position of the word in kKinds is the index of its flag, so table and array have to
        // keep the same order.
        const auto at = std::find(std::begin(kKinds), std::end(kKinds), kind);
        if (at == std::end(kKinds))
          Fail(item.offset, what + " kinds: unknown kind " + Quoted(kind) + " (known: source, sink, cable, usb)");
        acb.kinds[static_cast<size_t>(at - std::begin(kKinds))] = true;
      }
    }
    if (const Value* f = v.Find("samples")) {
      Expect(*f, Type::Array, what + " samples");
      // Samples are variations of the product under test, so they start from the partner at
      // uutTarget as it stands after the fields above have been applied.
      const std::optional<AuthResponderSpec>& product = acb.partners[acb.uutTarget];
      if (!product) Fail(f->offset, what + " samples: no product at the target under test to take samples of");
      // The product itself counts as the first sample, so the ones listed are numbered from 2 in
      // messages: size 0 + 2.
      acb.samples.clear();
      for (const Value& item : f->items)
        acb.samples.push_back(ReadResponder(item, what + " sample " + std::to_string(acb.samples.size() + 2), *product));
    }
    // Starts from the settings already in acb, so single fields can be changed in a copy.
    if (const Value* f = v.Find("usbAuth")) acb.usbAuth = ReadUsbAuth(*f, what + " usbAuth", acb.usbAuth);
    return acb;
  }

  // "usbAuth": { "stallMs": ms, "takesAuthInWhenConfigured": bool, "takesAuthOutOfLength": wLength }
  UsbAuthSpec ReadUsbAuth(const Value& v, const std::string& what, UsbAuthSpec usb) const {
    // usb is a copy of the caller's settings and is returned with the given fields replaced.
    Expect(v, Type::Object, what);
    CheckFields(v, {"stallMs", "takesAuthInWhenConfigured", "takesAuthOutOfLength"}, what);
    if (const Value* f = v.Find("stallMs")) usb.stallMs = static_cast<uint32_t>(Number(*f, 60000, what + " stallMs"));
    if (const Value* f = v.Find("takesAuthInWhenConfigured"))
      usb.takesAuthInWhenConfigured = Boolean(*f, what + " takesAuthInWhenConfigured");
    if (const Value* f = v.Find("takesAuthOutOfLength"))
      usb.takesAuthOutOfLength = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " takesAuthOutOfLength"));
    return usb;
  }

  // r is the responder to vary: a default, the built-in one, a base's partner or the product under
  // test, depending on the caller. Fields that are absent keep its values.
  AuthResponderSpec ReadResponder(const Value& v, const std::string& what, AuthResponderSpec r) const {
    Expect(v, Type::Object, what);
    CheckFields(v, {"slots", "capabilities", "responseMs", "digestsMs", "chunked", "authenticates", "wrongDigests",
                    "digestsReversed", "digestsChange", "digestsMissing", "lengthFields", "chainsSwapOnReconnect",
                    "challengeMaskFlip", "challengeSlotFlip", "contextHash", "signatureBitFlip", "signatureMsbFirst",
                    "refusesReserved", "servesOutOfRange", "digestsForReservedType", "certificateForEmptySlot",
                    "challengesEmptySlots", "acceptsVersion", "unsupportedParam2", "certificateErrorAfterChallenge",
                    "certificateMs", "certificateUnchunked", "contextHashConfigurations", "usbContextHashZero"},
                what);
    // A slot is named by one digit from 0 to 7. Number is not used here, so "0x1" and "01" are
    // refused.
    const auto slotOf = [&](const std::string& name, size_t offset, const std::string& field) {
      if (name.size() != 1 || name[0] < '0' || name[0] > '7') Fail(offset, field + ": a slot is 0 to 7, not " + Quoted(name));
      return static_cast<uint8_t>(name[0] - '0');
    };
    if (const Value* f = v.Find("slots")) {
      Expect(*f, Type::Object, what + " slots");
      for (const Value::Member& m : f->members) {
        const std::string field = what + " slot " + m.name;
        AuthSlotSpec& slot = r.slotSpecs[slotOf(m.name, m.offset, what + " slots")];
        // A slot named in the file is emptied before it is filled, so nothing of an earlier chain
        // remains. Slots that are not named keep what r had.
        slot = AuthSlotSpec{};
        // null leaves the slot empty, which is how a chain of the starting responder is taken
        // away.
        if (m.value.type == Type::Null) continue;  // an empty slot
        Expect(m.value, Type::Object, field);
        CheckFields(m.value, {"root", "certificates", "key"}, field);
        slot.root = File(Require(m.value, "root", field), field + " root");
        const Value& certificates = Require(m.value, "certificates", field);
        Expect(certificates, Type::Array, field + " certificates");
        // The certificates are read from files and joined to the chain in the order of the list.
        // Their content is not examined here.
        for (const Value& c : certificates.items) slot.certificates.push_back(File(c, field + " certificate"));
        if (slot.certificates.empty()) Fail(certificates.offset, field + ": a chain holds at least one certificate");
        if (const Value* k = m.value.Find("key")) {
          slot.key = File(*k, field + " key");
          // The key is optional, but when given its file has to hold the raw 32 bytes and no text
          // form of them.
          if (slot.key.size() != 32) Fail(k->offset, field + ": a key file holds the 32 bytes of a P-256 scalar");
        }
      }
    }
    if (const Value* f = v.Find("capabilities")) r.capabilities = static_cast<uint8_t>(Number(*f, 0xFF, what + " capabilities"));
    if (const Value* f = v.Find("responseMs")) r.responseMs = static_cast<uint32_t>(Number(*f, 0xFFFF, what + " responseMs"));
    if (const Value* f = v.Find("digestsMs")) r.digestsMs = static_cast<uint32_t>(Number(*f, 0xFFFF, what + " digestsMs"));
    if (const Value* f = v.Find("chunked")) r.chunked = Boolean(*f, what + " chunked");
    if (const Value* f = v.Find("authenticates")) r.authenticates = Boolean(*f, what + " authenticates");
    if (const Value* f = v.Find("wrongDigests")) {
      Expect(*f, Type::Array, what + " wrongDigests");
      // Starts again from 0, so the list is complete and not added to the mask in r. The slots 0
      // and 2 give 1 | 4 = 5.
      r.wrongDigestMask = 0;
      for (const Value& slot : f->items)
        r.wrongDigestMask = static_cast<uint8_t>(r.wrongDigestMask | 1u << Number(slot, 7, what + " wrongDigests slot"));
    }
    if (const Value* f = v.Find("digestsReversed")) r.digestsReversed = Boolean(*f, what + " digestsReversed");
    if (const Value* f = v.Find("digestsChange")) r.digestsChange = Boolean(*f, what + " digestsChange");
    if (const Value* f = v.Find("digestsMissing")) r.digestsMissing = static_cast<uint8_t>(Number(*f, 8, what + " digestsMissing"));
    if (const Value* f = v.Find("challengeMaskFlip"))
      r.challengeMaskFlip = static_cast<uint8_t>(Number(*f, 0xFF, what + " challengeMaskFlip"));
    if (const Value* f = v.Find("challengeSlotFlip"))
      r.challengeSlotFlip = static_cast<uint8_t>(Number(*f, 0xFF, what + " challengeSlotFlip"));
    if (const Value* f = v.Find("contextHash")) r.contextHash = Boolean(*f, what + " contextHash");
    if (const Value* f = v.Find("signatureBitFlip")) r.signatureBitFlip = Boolean(*f, what + " signatureBitFlip");
    if (const Value* f = v.Find("signatureMsbFirst")) r.signatureMsbFirst = Boolean(*f, what + " signatureMsbFirst");
    if (const Value* f = v.Find("lengthFields")) {
      // Unlike "wrongDigests", this does not clear first: the slots named here are set and others
      // keep the values of the responder it started from.
      Expect(*f, Type::Object, what + " lengthFields");
      for (const Value::Member& m : f->members)
        r.lengthFields[slotOf(m.name, m.offset, what + " lengthFields")] =
            static_cast<uint16_t>(Number(m.value, 0xFFFF, what + " lengthFields " + m.name));
    }
    if (const Value* f = v.Find("chainsSwapOnReconnect")) r.chainsSwapOnReconnect = Boolean(*f, what + " chainsSwapOnReconnect");
    if (const Value* f = v.Find("refusesReserved")) {
      Expect(*f, Type::Array, what + " refusesReserved");
      // An empty list is meaningful, as it clears the mask and the responder refuses none of the
      // three.
      r.refusesReserved = 0;
      for (const Value& item : f->items) {
        Expect(item, Type::String, what + " refusesReserved");
        if (item.text == "GET_DIGESTS") r.refusesReserved |= AuthResponder::kReservedDigests;
        else if (item.text == "GET_CERTIFICATE") r.refusesReserved |= AuthResponder::kReservedCertificate;
        else if (item.text == "CHALLENGE") r.refusesReserved |= AuthResponder::kReservedChallenge;
        else Fail(item.offset, what + " refusesReserved: GET_DIGESTS, GET_CERTIFICATE or CHALLENGE, not " + Quoted(item.text));
      }
    }
    if (const Value* f = v.Find("servesOutOfRange")) r.servesOutOfRange = Boolean(*f, what + " servesOutOfRange");
    if (const Value* f = v.Find("digestsForReservedType"))
      r.digestsForReservedType = Boolean(*f, what + " digestsForReservedType");
    if (const Value* f = v.Find("certificateForEmptySlot"))
      r.certificateForEmptySlot = Boolean(*f, what + " certificateForEmptySlot");
    if (const Value* f = v.Find("challengesEmptySlots")) r.challengesEmptySlots = Boolean(*f, what + " challengesEmptySlots");
    if (const Value* f = v.Find("acceptsVersion"))
      r.acceptsVersion = static_cast<uint8_t>(Number(*f, 0xFF, what + " acceptsVersion"));
    if (const Value* f = v.Find("unsupportedParam2"))
      r.unsupportedParam2 = static_cast<uint8_t>(Number(*f, 0xFF, what + " unsupportedParam2"));
    if (const Value* f = v.Find("certificateErrorAfterChallenge"))
      r.certificateErrorAfterChallenge = Boolean(*f, what + " certificateErrorAfterChallenge");
    if (const Value* f = v.Find("certificateMs"))
      r.certificateMs = static_cast<uint32_t>(Number(*f, 0xFFFF, what + " certificateMs"));
    if (const Value* f = v.Find("certificateUnchunked"))
      r.certificateUnchunked = Boolean(*f, what + " certificateUnchunked");
    if (const Value* f = v.Find("contextHashConfigurations"))
      r.contextHashConfigurations = static_cast<int32_t>(Number(*f, 255, what + " contextHashConfigurations"));
    if (const Value* f = v.Find("usbContextHashZero")) r.usbContextHashZero = Boolean(*f, what + " usbContextHashZero");
    return r;
  }

  // Describes the policy manager of a bridge from defaults. Nothing is taken from a base, because
  // ReadBridge itself starts anew.
  PpmSpec ReadPpm(const Value& v, const std::string& what) const {
    Expect(v, Type::Object, what);
    CheckFields(v, {"connectors", "capability", "connectorCapability", "processingMs", "commandErrors", "silentAcknowledge",
                    "trailingBytes", "answerBits", "faults", "failCommands"},
                what);
    PpmSpec ppm;
    if (const Value* f = v.Find("connectors"))
      ppm.connectors = static_cast<uint8_t>(Number(*f, 0x7F, what + " connectors"));
    if (const Value* f = v.Find("capability")) {
      Expect(*f, Type::String, what + " capability");
      ppm.capability = Hex(*f, what + " capability");
      // The capability replaces the built-in data as a whole, so its exact size is required.
      if (ppm.capability.size() != 16) Fail(f->offset, what + " capability needs 16 bytes");
    }
    if (const Value* f = v.Find("connectorCapability")) {
      Expect(*f, Type::String, what + " connectorCapability");
      const Bytes bytes = Hex(*f, what + " connectorCapability");
      if (bytes.size() != 2) Fail(f->offset, what + " connectorCapability needs 2 bytes");
      ppm.connectorCapability = {bytes[0], bytes[1]};
    }
    if (const Value* f = v.Find("processingMs"))
      ppm.processingMs = static_cast<uint32_t>(Number(*f, 60000, what + " processingMs"));
    if (const Value* f = v.Find("silentAcknowledge")) ppm.silentAcknowledge = Boolean(*f, what + " silentAcknowledge");
    if (const Value* f = v.Find("trailingBytes"))
      ppm.trailingBytes = static_cast<uint8_t>(Number(*f, 8, what + " trailingBytes"));
    if (const Value* f = v.Find("commandErrors")) {
      Expect(*f, Type::Object, what + " commandErrors");
      for (const Value::Member& m : f->members) {
        // The key is a command number in decimal or hex and goes through Number, as the string
        // indexes do.
        Value key;
        key.type = Type::String;
        key.offset = m.offset;
        key.text = m.name;
        const auto code = static_cast<uint8_t>(Number(key, 0xFF, what + " commandErrors command"));
        // Assigned by index, so two spellings of the same command, such as "6" and "0x06", end in
        // one entry that holds the later value.
        ppm.commandErrors[code] = static_cast<uint16_t>(Number(m.value, 0xFFFF, what + " commandErrors information"));
      }
    }
    if (const Value* f = v.Find("answerBits")) {
      Expect(*f, Type::Object, what + " answerBits");
      for (const Value::Member& m : f->members) {
        Value key;
        key.type = Type::String;
        key.offset = m.offset;
        key.text = m.name;
        const auto code = static_cast<uint8_t>(Number(key, 0xFF, what + " answerBits command"));
        ppm.answerBits[code] = static_cast<uint32_t>(Number(m.value, 0xFFFFFFFFu, what + " answerBits bits"));
      }
    }
    if (const Value* f = v.Find("faults")) {
      Expect(*f, Type::Array, what + " faults");
      for (const Value& item : f->items) {
        Expect(item, Type::String, what + " faults");
        // The table stands further down in the class; a member function's body may use it because
        // bodies are compiled once the class is complete.
        const auto known = std::find_if(kPpmRuleFaults.begin(), kPpmRuleFaults.end(),
                                        [&](const auto& entry) { return entry.first == item.text; });
        if (known == kPpmRuleFaults.end()) Fail(item.offset, what + ": unknown fault \"" + item.text + "\"");
        // The table pairs a name with a pointer to a member, so a new fault needs a flag in the
        // struct and a row in the table but no code here. A listed name sets its flag to true, and
        // the others keep their default.
        ppm.faults.*(known->second) = true;
      }
    }
    if (const Value* f = v.Find("failCommands")) {
      Expect(*f, Type::Array, what + " failCommands");
      for (const Value& item : f->items) {
        const std::string entry = what + " failCommands";
        Expect(item, Type::Object, entry);
        CheckFields(item, {"command", "at", "as"}, entry);
        CommandFailure failure;
        const Value* command = item.Find("command");
        // Written out where Require would serve as well; the effect is the same, an error at the
        // entry.
        if (command == nullptr) Fail(item.offset, entry + " needs \"command\"");
        failure.command = static_cast<uint8_t>(Number(*command, 0xFF, entry + " command"));
        if (const Value* at = item.Find("at")) failure.at = static_cast<uint32_t>(Number(*at, 0xFFFF, entry + " at"));
        // The count starts at 1 for the first matching command. The test is outside the if and so
        // covers the resulting value, given or not.
        if (failure.at == 0) Fail(item.offset, entry + " at counts from 1");
        if (const Value* how = item.Find("as")) {
          Expect(*how, Type::String, entry + " as");
          if (how->text == "stall") failure.how = CommandFailure::How::Stall;
          else if (how->text == "error") failure.how = CommandFailure::How::Error;
          else if (how->text == "unanswered") failure.how = CommandFailure::How::Unanswered;
          else Fail(how->offset, entry + ": unknown \"as\" \"" + how->text + "\" (stall, error, unanswered)");
        }
        ppm.failCommands.push_back(failure);
      }
    }
    return ppm;
  }

  // The faults of a PPM's command rules (bridge_model.h), by name.
  static constexpr std::array<std::pair<std::string_view, bool PpmRuleFaults::*>, 31> kPpmRuleFaults{{
      {"resetWithoutResetCompleted", &PpmRuleFaults::resetWithoutResetCompleted},
      {"resetWithBusy", &PpmRuleFaults::resetWithBusy},
      {"resetCompletedKept", &PpmRuleFaults::resetCompletedKept},
      {"answerAfterReset", &PpmRuleFaults::answerAfterReset},
      {"cancelWithoutCancelCompleted", &PpmRuleFaults::cancelWithoutCancelCompleted},
      {"answerAfterCancel", &PpmRuleFaults::answerAfterCancel},
      {"cancelWhenIdle", &PpmRuleFaults::cancelWhenIdle},
      {"cancelDuringReset", &PpmRuleFaults::cancelDuringReset},
      {"ackAfterAck", &PpmRuleFaults::ackAfterAck},
      {"ackAfterReset", &PpmRuleFaults::ackAfterReset},
      {"acknowledgeCommandKept", &PpmRuleFaults::acknowledgeCommandKept},
      {"ackWithoutAcknowledgeCommand", &PpmRuleFaults::ackWithoutAcknowledgeCommand},
      {"echoesDroppedAnswer", &PpmRuleFaults::echoesDroppedAnswer},
      {"cancelDuringCancel", &PpmRuleFaults::cancelDuringCancel},
      {"cancelDuringAcknowledge", &PpmRuleFaults::cancelDuringAcknowledge},
      {"answersWithCompletionOff", &PpmRuleFaults::answersWithCompletionOff},
      {"noConnectChangeNotification", &PpmRuleFaults::noConnectChangeNotification},
      {"acceptsSecondCommand", &PpmRuleFaults::acceptsSecondCommand},
      {"secondCommandChangesAnswer", &PpmRuleFaults::secondCommandChangesAnswer},
      {"capabilityIgnoresDataLength", &PpmRuleFaults::capabilityIgnoresDataLength},
      {"connectorCapabilityIgnoresDataLength", &PpmRuleFaults::connectorCapabilityIgnoresDataLength},
      {"operationModeWhenEmpty", &PpmRuleFaults::operationModeWhenEmpty},
      {"partnerFlagsWhenEmpty", &PpmRuleFaults::partnerFlagsWhenEmpty},
      {"pdosForConnectorZero", &PpmRuleFaults::pdosForConnectorZero},
      {"partnerPdosLengthOff", &PpmRuleFaults::partnerPdosLengthOff},
      {"badParameterAsConnector", &PpmRuleFaults::badParameterAsConnector},
      {"errorsNotKept", &PpmRuleFaults::errorsNotKept},
      {"reservedErrorBit", &PpmRuleFaults::reservedErrorBit},
      {"notifiesAfterBusReset", &PpmRuleFaults::notifiesAfterBusReset},
      {"connectChangeAlwaysNotified", &PpmRuleFaults::connectChangeAlwaysNotified},
      {"hardResetWithoutResetComplete", &PpmRuleFaults::hardResetWithoutResetComplete},
  }};

  // The port faults of a hub (hub_model.h), by name.
  static constexpr std::array<std::pair<std::string_view, bool HubPortFaults::*>, 61> kHubPortFaults{{
      {"resetKeepsSuspend", &HubPortFaults::resetKeepsSuspend},
      {"resumeSetsEnableChange", &HubPortFaults::resumeSetsEnableChange},
      {"powerOffKeepsSuspend", &HubPortFaults::powerOffKeepsSuspend},
      {"disableSetsEnableChange", &HubPortFaults::disableSetsEnableChange},
      {"powerOnWithoutConnectChange", &HubPortFaults::powerOnWithoutConnectChange},
      {"resetSetsEnableChange", &HubPortFaults::resetSetsEnableChange},
      {"suspendNotShown", &HubPortFaults::suspendNotShown},
      {"wakeReportsChange", &HubPortFaults::wakeReportsChange},
      {"wakeNotResumed", &HubPortFaults::wakeNotResumed},
      {"wakeNotCarried", &HubPortFaults::wakeNotCarried},
      {"wakeDisturbsOtherPorts", &HubPortFaults::wakeDisturbsOtherPorts},
      {"detachKeepsLinkState", &HubPortFaults::detachKeepsLinkState},
      {"powerOffShowsDisabled", &HubPortFaults::powerOffShowsDisabled},
      {"hotPlugSetsLinkStateChange", &HubPortFaults::hotPlugSetsLinkStateChange},
      {"ignoresPendingChange", &HubPortFaults::ignoresPendingChange},
      {"wakeSetsEnableChange", &HubPortFaults::wakeSetsEnableChange},
      {"detachKeepsSuspend", &HubPortFaults::detachKeepsSuspend},
      {"detachKeepsEnable", &HubPortFaults::detachKeepsEnable},
      {"connectSetsEnableChange", &HubPortFaults::connectSetsEnableChange},
      {"wakesWithoutRemoteWakeup", &HubPortFaults::wakesWithoutRemoteWakeup},
      {"noWakeOnConnectChange", &HubPortFaults::noWakeOnConnectChange},
      {"wakeNamesHub", &HubPortFaults::wakeNamesHub},
      {"warmResetKeepsWakeMask", &HubPortFaults::warmResetKeepsWakeMask},
      {"powerOnSetsLinkStateChange", &HubPortFaults::powerOnSetsLinkStateChange},
      {"noU1Entry", &HubPortFaults::noU1Entry},
      {"noExitForDownstream", &HubPortFaults::noExitForDownstream},
      {"ignoresLinkRejection", &HubPortFaults::ignoresLinkRejection},
      {"statusDataWhenIdle", &HubPortFaults::statusDataWhenIdle},
      {"powerOffSwitchesNeighbour", &HubPortFaults::powerOffSwitchesNeighbour},
      {"connectedWithoutPower", &HubPortFaults::connectedWithoutPower},
      {"noLocalPowerChange", &HubPortFaults::noLocalPowerChange},
      {"leavesBusWithoutLocalPower", &HubPortFaults::leavesBusWithoutLocalPower},
      {"powersPortsWithoutLocalPower", &HubPortFaults::powersPortsWithoutLocalPower},
      {"configErrorNotReported", &HubPortFaults::configErrorNotReported},
      {"warmResetKeepsConfigError", &HubPortFaults::warmResetKeepsConfigError},
      {"noWarmResetOnInactive", &HubPortFaults::noWarmResetOnInactive},
      {"resetsWhenPoweredOff", &HubPortFaults::resetsWhenPoweredOff},
      {"overCurrentNoPortChange", &HubPortFaults::overCurrentNoPortChange},
      {"overCurrentKeepsPower", &HubPortFaults::overCurrentKeepsPower},
      {"overCurrentNoHubChange", &HubPortFaults::overCurrentNoHubChange},
      {"overCurrentPortBits", &HubPortFaults::overCurrentPortBits},
      {"overCurrentStuck", &HubPortFaults::overCurrentStuck},
      {"ignoresUpstreamSpeed", &HubPortFaults::ignoresUpstreamSpeed},
      {"extForeignIds", &HubPortFaults::extForeignIds},
      {"gen2PortsTrainAtGen1", &HubPortFaults::gen2PortsTrainAtGen1},
      {"extTwoLanes", &HubPortFaults::extTwoLanes},
      {"extReservedBits", &HubPortFaults::extReservedBits},
      {"portStatusEightBytes", &HubPortFaults::portStatusEightBytes},
      {"extStatusStalls", &HubPortFaults::extStatusStalls},
      {"staysInU0", &HubPortFaults::staysInU0},
      {"emptyStatusAfterU3", &HubPortFaults::emptyStatusAfterU3},
      {"noLocalPowerChangeOnReturn", &HubPortFaults::noLocalPowerChangeOnReturn},
      {"localPowerChangeNotCleared", &HubPortFaults::localPowerChangeNotCleared},
      {"warmResetKeepsLocalPowerChange", &HubPortFaults::warmResetKeepsLocalPowerChange},
      {"configErrorNotCleared", &HubPortFaults::configErrorNotCleared},
      {"powerOffKeepsConfigError", &HubPortFaults::powerOffKeepsConfigError},
      {"configErrorShowsConnection", &HubPortFaults::configErrorShowsConnection},
      {"portResetNeverEnds", &HubPortFaults::portResetNeverEnds},
      {"localPowerChangeAtAttach", &HubPortFaults::localPowerChangeAtAttach},
      {"localPowerGoodOnClear", &HubPortFaults::localPowerGoodOnClear},
      {"portResetClearsConfigError", &HubPortFaults::portResetClearsConfigError},
  }};

  // Looks for each name of the table as a field directly in the "hub" object. ReadHub adds the
  // same names to its list of known fields, so a new row in kHubPortFaults is both accepted and
  // read without further code.
  void ReadHubPortFaults(const Value& v, HubPortFaults& faults, const std::string& what) const {
    for (const auto& [name, knob] : kHubPortFaults)
      if (const Value* f = v.Find(std::string(name))) faults.*knob = Boolean(*f, what + " " + std::string(name));
  }

  // A member's key read as a hub port number, 1 to `ports`.
  uint8_t HubPortKey(const Value::Member& m, uint8_t ports, const std::string& what) const {
    // The key goes through Number with the hub's port count as the upper limit, so a port the hub
    // does not have is refused at the key.
    Value key;
    key.type = Type::String;
    key.offset = m.offset;
    key.text = m.name;
    const auto number = static_cast<uint8_t>(Number(key, ports, what + " port"));
    if (number == 0) Fail(m.offset, what + " ports count from 1");
    return number;
  }

  // A hub's "hub" object; a copy's starts from its base's (ports empty).
  HubSpec ReadHub(const Value& v, const std::string& what, HubSpec hub = {}) const {
    // hub holds defaults for a new device, and for a copy the base's settings with the downstream
    // ports already emptied by ReadCopy.
    Expect(v, Type::Object, what);
    std::vector<std::string_view> fields{"ports",     "characteristics", "powerOnToGood", "current",
                                         "l1Answer",  "deviceRemovable", "downstream",    "hdrDecLat",
                                         "hubDelay",  "descriptor",      "companionPorts", "physical",
                                         "u1TimeoutStallPort", "integrated",    "resetMs"};
    // The views refer to names in a static table, so they outlive the vector. The list has to be
    // complete before CheckFields runs, or a fault knob would count as unknown.
    for (const auto& [name, knob] : kHubPortFaults) fields.push_back(name);
    CheckFields(v, fields, what);
    ReadHubPortFaults(v, hub.faults, what);
    if (const Value* f = v.Find("ports")) {
      // Comes before the fields that depend on the number of ports: the bits of "deviceRemovable"
      // and the port numbers in "downstream", "u1TimeoutStallPort" and "companionPorts".
      hub.ports = static_cast<uint8_t>(Number(*f, HubSpec::kMaxPorts, what + " ports"));
      if (hub.ports == 0) Fail(f->offset, what + " needs at least one port");
    }
    if (const Value* f = v.Find("integrated")) hub.integrated = Boolean(*f, what + " integrated");
    if (const Value* f = v.Find("resetMs")) hub.resetMs = static_cast<uint32_t>(Number(*f, 60000, what + " resetMs"));
    if (const Value* f = v.Find("characteristics"))
      hub.characteristics = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " characteristics"));
    if (const Value* f = v.Find("powerOnToGood")) hub.powerOnToGood = static_cast<uint8_t>(Number(*f, 0xFF, what + " powerOnToGood"));
    if (const Value* f = v.Find("current")) hub.current = static_cast<uint8_t>(Number(*f, 0xFF, what + " current"));
    if (const Value* f = v.Find("l1Answer")) hub.l1Answer = static_cast<uint8_t>(Number(*f, 0xFF, what + " l1Answer"));
    if (const Value* f = v.Find("deviceRemovable")) {
      hub.deviceRemovable = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " deviceRemovable"));
      // Bit n stands for port n and bit 0 is not used. With 4 ports, 0x1E has bits 1 to 4 and
      // passes, since 0x1E >> 5 is 0; 0x20 would be port 5, and 0x20 >> 5 is 1.
      if ((hub.deviceRemovable & 1) != 0 || (hub.deviceRemovable >> (hub.ports + 1)) != 0)
        Fail(f->offset, what + " deviceRemovable has bits only for ports 1 to " + std::to_string(hub.ports));
    }
    if (const Value* f = v.Find("downstream")) {
      Expect(*f, Type::Object, what + " downstream");
      for (const Value::Member& m : f->members) {
        const uint8_t number = HubPortKey(m, hub.ports, what + " downstream");
        // Stores the name as it is. Whether such a device exists and hangs in one place only is
        // settled by CheckHubTree, when the rest of the devices are known.
        if (!hub.downstream.emplace(number, Text(m.value, what + " downstream device")).second)
          Fail(m.offset, what + " downstream port " + std::to_string(number) + " given twice");
      }
    }
    if (const Value* f = v.Find("hdrDecLat")) hub.hdrDecLat = static_cast<uint8_t>(Number(*f, 0xFF, what + " hdrDecLat"));
    // A port number, so it is limited by the hub's own count; 0 is accepted as well.
    if (const Value* f = v.Find("u1TimeoutStallPort"))
      hub.u1TimeoutStallPort = static_cast<uint8_t>(Number(*f, hub.ports, what + " u1TimeoutStallPort"));
    if (const Value* f = v.Find("hubDelay")) hub.hubDelay = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " hubDelay"));
    // Accepts the object form with the malformed mark too, so a hub with a faulty descriptor can
    // be described.
    if (const Value* f = v.Find("descriptor"))
      hub.descriptor = Descriptor(*f, DescriptorKind::SuperSpeedHub, what + " descriptor");
    if (const Value* f = v.Find("companionPorts")) {
      Expect(*f, Type::Object, what + " companionPorts");
      for (const Value::Member& m : f->members) {
        const uint8_t from = HubPortKey(m, hub.ports, what + " companionPorts");
        // The key is a port of this hub and is checked against its count. The value is a port of
        // the companion, which may not have been read yet, so only the general maximum can be
        // applied.
        hub.companionPorts[from] = static_cast<uint8_t>(Number(m.value, HubSpec::kMaxPorts, what + " companionPorts port"));
      }
    }
    if (const Value* f = v.Find("physical")) {
      Expect(*f, Type::Object, what + " physical");
      CheckFields(*f, {"compound", "powerSwitching", "typeA", "typeC", "labelled"}, what + " physical");
      // Writes a property only when it is given, and others keep their default or the base's
      // value.
      const auto flag = [&](const char* name, bool& into) {
        if (const Value* b = f->Find(name)) into = Boolean(*b, what + " physical " + name);
      };
      flag("compound", hub.physical.compound);
      flag("powerSwitching", hub.physical.powerSwitching);
      flag("typeA", hub.physical.typeA);
      flag("typeC", hub.physical.typeC);
      flag("labelled", hub.physical.labelled);
    }
    return hub;
  }

  // Reads a device that has no base. The model is settled before the model's own sections are
  // read, so that a section on the wrong model is refused. For most of them the section is
  // optional, and its absence means a well-behaved device.
  DeviceSpec ReadDevice(const Value& v, const std::string& name) const {
    const std::string what = "device " + Quoted(name);
    Expect(v, Type::Object, what);
    CheckFields(v, {"speed", "model", "descriptors", "faults", "endpoints", "hub", "hid", "bridge", "acb", "phdc", "pd", "uvc", "msc", "uac3", "identity", "firmware", "knobs",
                    "connectDelayMs", "linkInactive", "wake", "sublinkSpeedDisagrees", "sublinkNoticeFault", "neverEntersU2",
                    "staysInLowPowerOnTraffic", "refusesU3", "lateU0Ms", "lateU3ExitMs", "ignoresDeferredPackets", "features", "usb2BcdUsb",
                    "silentAfterReset", "staysOnUsb2AfterReset", "staysOnUsb2AtReturn", "fullSpeedFromReset", "answersChange",
                    "companion", "lpm"},
                what);
    DeviceSpec d;
    d.name = name;
    // Read first, because several fields below are allowed only at certain speeds and the uvc
    // descriptors are built for the speed.
    d.speed = Speed(Require(v, "speed", what), what + " speed");
    if (const Value* f = v.Find("lpm")) {
      const std::string& answer = Text(*f, what + " lpm");
      // Pairs the word in the file with the number stored in lpmAnswer. The field stays empty when
      // "lpm" is absent, which the test after the loop uses to notice an unknown word.
      constexpr std::pair<const char*, uint8_t> kAnswers[] = {{"ack", 1}, {"nyet", 2}, {"stall", 3}, {"none", 4}};
      for (const auto& [word, status] : kAnswers)
        if (answer == word) d.lpmAnswer = status;
      if (!d.lpmAnswer) Fail(f->offset, what + ": \"lpm\" is \"ack\", \"nyet\", \"stall\" or \"none\"");
    }
    if (const Value* f = v.Find("connectDelayMs"))
      d.connectDelayMs = static_cast<uint32_t>(Number(*f, 600000, what + " connectDelayMs"));
    if (const Value* f = v.Find("linkInactive")) {
      d.linkInactive = Boolean(*f, what + " linkInactive");
      // A false value is accepted at each speed, since it asks for nothing that the link lacks.
      if (d.linkInactive && !IsSuperSpeedFamily(d.speed))
        Fail(f->offset, what + ": \"linkInactive\" needs a SuperSpeed device (a USB 2 link has no SS.Inactive)");
    }
    d.sublinkSpeedDisagrees = SublinkSpeedDisagrees(v, d.speed, what);
    ReadSublinkNoticeFault(v, d, what);
    ReadLinkPowerFaults(v, d, what);
    // Without the field, and with "descriptors", the model stays as a new DeviceSpec has it.
    if (const Value* model = v.Find("model")) {
      const std::string& kind = Text(*model, what + " model");
      if (kind == "echo")
        d.model = DeviceSpec::Model::Echo;
      else if (kind == "hub")
        d.model = DeviceSpec::Model::Hub;
      else if (kind == "compliance")
        d.model = DeviceSpec::Model::Compliance;
      else if (kind == "hid")
        d.model = DeviceSpec::Model::Hid;
      else if (kind == "bridge")
        d.model = DeviceSpec::Model::Bridge;
      else if (kind == "phdc")
        d.model = DeviceSpec::Model::Phdc;
      else if (kind == "acb")
        d.model = DeviceSpec::Model::Acb;
      else if (kind == "pd")
        d.model = DeviceSpec::Model::Pd;
      else if (kind == "uvc")
        d.model = DeviceSpec::Model::Uvc;
      else if (kind == "msc")
        d.model = DeviceSpec::Model::Msc;
      else if (kind == "uac3")
        d.model = DeviceSpec::Model::Uac3;
      else if (kind != "descriptors")
        Fail(model->offset, what + ": unknown model " + Quoted(model->text) +
                                " (known: descriptors, echo, hub, compliance, hid, bridge, acb, phdc, pd, uvc, msc, uac3)");
    }
    if (const Value* bridge = v.Find("bridge")) {
      // The one section that two models share: an acb device may describe its bridge as well.
      if (d.model != DeviceSpec::Model::Bridge && d.model != DeviceSpec::Model::Acb)
        Fail(bridge->offset, what + ": \"bridge\" belongs to the bridge and acb models");
      d.bridge = ReadBridge(*bridge, what + " bridge");
    }
    if (const Value* acb = v.Find("acb")) {
      if (d.model != DeviceSpec::Model::Acb) Fail(acb->offset, what + ": \"acb\" belongs to the acb model");
      d.acb = ReadAcb(*acb, what + " acb");
    }
    if (const Value* hid = v.Find("hid")) {
      if (d.model != DeviceSpec::Model::Hid) Fail(hid->offset, what + ": \"hid\" belongs to the hid model");
      d.hid = ReadHid(*hid, what + " hid");
    }
    if (const Value* hub = v.Find("hub")) {
      if (d.model != DeviceSpec::Model::Hub) Fail(hub->offset, what + ": \"hub\" belongs to the hub model");
      d.hub = ReadHub(*hub, what + " hub");
    }
    if (const Value* phdc = v.Find("phdc")) {
      if (d.model != DeviceSpec::Model::Phdc) Fail(phdc->offset, what + ": \"phdc\" belongs to the phdc model");
      // The defaults in d.phdc are passed as the starting point, the same way a copy passes its
      // base's values; the pd and msc sections work alike.
      d.phdc = ReadPhdc(*phdc, what + " phdc", d.phdc);
    }
    if (const Value* pd = v.Find("pd")) {
      if (d.model != DeviceSpec::Model::Pd) Fail(pd->offset, what + ": \"pd\" belongs to the pd model");
      d.pd = ReadPd(*pd, what + " pd", d.pd);
    }
    if (const Value* msc = v.Find("msc")) {
      if (d.model != DeviceSpec::Model::Msc) Fail(msc->offset, what + ": \"msc\" belongs to the msc model");
      d.msc = ReadMsc(*msc, what + " msc", d.msc);
    }
    if (const Value* uac3 = v.Find("uac3")) {
      if (d.model != DeviceSpec::Model::Uac3) Fail(uac3->offset, what + ": \"uac3\" belongs to the uac3 model");
      d.uac3 = ReadUac3(*uac3, what + " uac3");
    }
    ReadCompanion(v, d, what);
    ReadResetKnobs(v, d, what);
    // A compliance device makes its own descriptors, so it leaves here before "descriptors" would
    // be required.
    if (d.model == DeviceSpec::Model::Compliance) {
      if (const Value* f = v.Find("features")) Fail(f->offset, what + ": the compliance model takes no \"features\"");
      return ReadCompliance(v, std::move(d), what);
    }
    if (const Value* f = v.Find("features")) d.featureKnobs = Features(*f, what);
    // The fields are known to CheckFields for the sake of the compliance model, so for the other
    // models they have to be refused by name.
    for (const char* field : {"identity", "firmware", "knobs"})
      if (const Value* f = v.Find(field)) Fail(f->offset, what + ": \"" + field + "\" belongs to the compliance model");
    // For a uvc device the descriptors follow from its "uvc" section; for the remaining models the
    // file has to give them.
    if (d.model == DeviceSpec::Model::Uvc)
      d.descriptors = UvcDescriptors(v, v.Find("uvc"), d, what);
    else
      d.descriptors = Descriptors(Require(v, "descriptors", what), name);
    if (const Value* uvc = v.Find("uvc"); uvc != nullptr && d.model != DeviceSpec::Model::Uvc)
      Fail(uvc->offset, what + ": \"uvc\" belongs to the uvc model");
    if (const Value* endpoints = v.Find("endpoints")) {
      if (d.model != DeviceSpec::Model::Echo)
        Fail(endpoints->offset, what + ": \"endpoints\" belongs to the echo model");
      d.endpointFaults = EndpointFaults(*endpoints, what);
    }
    if (const Value* faults = v.Find("faults")) d.faults = Faults(*faults, what);
    if (const Value* wake = v.Find("wake")) d.wake = Wake(*wake, what);
    // Placed after the descriptors have been settled, because the later answers are written as
    // changes to them.
    ReadChangingAnswers(v, d, what);
    return d;
  }

  // A uvc device's descriptors, generated from its "uvc" section; the
  // section is kept so that a copy can change one field of it.
  DescriptorSet UvcDescriptors(const Value& device, const Value* section, DeviceSpec& d,
                               const std::string& what) const {
    // Called with the device's own section or, for a copy, with the merged one. The position of
    // the device serves the error when there is no section.
    if (section == nullptr) Fail(device.offset, what + " lacks the field \"uvc\"");
    // Kept under the device's name for later copies. The map is mutable since the readers are
    // const methods.
    uvcSections_[d.name] = *section;
    // Hands this reader over as the FieldReader, so problems found while building are reported
    // with the bench's file, line and column.
    DescriptorSet set = uvc::Build(*section, d.speed, *this, what + " uvc");
    // The controls are set up from the first configuration. The span refers to set, which is alive
    // until the return, and is empty if building gave no configuration.
    const std::span<const uint8_t> first =
        set.configurations.empty() ? std::span<const uint8_t>{} : std::span<const uint8_t>(set.configurations.front());
    d.uvcControls = uvc::ControlSetup(*section, first, *this, what + " uvc");
    return set;
  }

  // "answersChange": { "afterReads": count (1 when not given), "descriptors":
  // the descriptors answered after that, each given replacing the device's own }.
  void ReadChangingAnswers(const Value& device, DeviceSpec& d, const std::string& what) const {
    const Value* v = device.Find("answersChange");
    if (v == nullptr) return;
    Expect(*v, Type::Object, what + " answersChange");
    CheckFields(*v, {"afterReads", "descriptors"}, what + " answersChange");
    ChangingAnswers changing;
    if (const Value* f = v->Find("afterReads"))
      changing.afterReads = static_cast<uint32_t>(Number(*f, 1000, what + " answersChange afterReads"));
    // Uses the device's final descriptors as the base, so the section lists only what changes. The
    // result is a complete set of its own, and d.descriptors is left as it was.
    changing.later = Descriptors(Require(*v, "descriptors", what + " answersChange"), d.name, &d.descriptors);
    d.changingAnswers = std::move(changing);
  }

  // "wake": { "noFunctionWake": bool, "wakeWhenDisabled": bool, "resumeWhenDisabled": bool,
  //          "silentAfterResume": count, "neverSignals": bool, "l1Answer": 0-7, "l1AcceptsFrom": 0-15 }
  WakeKnobs Wake(const Value& v, const std::string& what) const {
    // Starts from new knobs, so a copy's "wake" replaces its base's as a whole, including fields
    // it does not mention.
    Expect(v, Type::Object, what + " wake");
    CheckFields(v, {"noFunctionWake", "wakeWhenDisabled", "resumeWhenDisabled", "silentAfterResume", "neverSignals",
                    "l1Answer", "l1AcceptsFrom"},
                what + " wake");
    WakeKnobs k;
    if (const Value* f = v.Find("resumeWhenDisabled")) k.resumeWhenDisabled = Boolean(*f, what + " resumeWhenDisabled");
    if (const Value* f = v.Find("noFunctionWake")) k.noFunctionWake = Boolean(*f, what + " noFunctionWake");
    if (const Value* f = v.Find("wakeWhenDisabled")) k.wakeWhenDisabled = Boolean(*f, what + " wakeWhenDisabled");
    if (const Value* f = v.Find("silentAfterResume"))
      k.silentAfterResume = static_cast<uint32_t>(Number(*f, 1000, what + " silentAfterResume"));
    if (const Value* f = v.Find("neverSignals")) k.neverSignals = Boolean(*f, what + " neverSignals");
    if (const Value* f = v.Find("l1Answer")) k.l1Answer = static_cast<uint8_t>(Number(*f, 7, what + " l1Answer"));
    if (const Value* f = v.Find("l1AcceptsFrom"))
      k.l1AcceptsFrom = static_cast<uint8_t>(Number(*f, 15, what + " l1AcceptsFrom"));
    return k;
  }

  // A copy of a descriptor-set device given before it ("base"), with what
  // differs: its speed, the descriptors given (each replaces the base's) and
  // its faults (which replace the base's). A faulty profile is written this
  // way as the good profile plus its knob.
  DeviceSpec ReadCopy(const Value& v, const std::string& name, const BenchSpec& spec) const {
    // Reads a device as the difference to an earlier one. Fields that the base's model does not
    // have are refused, and the steps run in an order in which later ones see the result of
    // earlier ones: speed, descriptors, edits, then the changing answers.
    const std::string what = "device " + Quoted(name);
    Expect(v, Type::Object, what);
    CheckFields(v, {"base", "speed", "descriptors", "faults", "hid", "phdc", "pd", "uvc", "msc", "uac3", "wake", "sublinkSpeedDisagrees", "sublinkNoticeFault", "neverEntersU2",
                    "staysInLowPowerOnTraffic", "refusesU3", "lateU0Ms", "lateU3ExitMs", "ignoresDeferredPackets", "features", "usb2BcdUsb",
                    "silentAfterReset", "staysOnUsb2AfterReset", "staysOnUsb2AtReturn", "fullSpeedFromReset", "answersChange",
                    "companion", "hub", "acb", "bridge", "edits"},
                what);
    // ReadDevices calls this only when "base" is present, so Find returns a value here.
    const Value& baseName = *v.Find("base");
    const std::string& wanted = Text(baseName, what + " base");
    const DeviceSpec* base = FindDevice(spec, wanted);
    if (base == nullptr)
      Fail(baseName.offset, what + ": its base " + Quoted(wanted) + " must be a device given before it");
    // The echo and compliance models are the ones left out, so a device of those kinds has to be
    // written out in full.
    if (base->model != DeviceSpec::Model::Descriptors && base->model != DeviceSpec::Model::Hub &&
        base->model != DeviceSpec::Model::Hid && base->model != DeviceSpec::Model::Phdc &&
        base->model != DeviceSpec::Model::Acb && base->model != DeviceSpec::Model::Pd &&
        base->model != DeviceSpec::Model::Bridge && base->model != DeviceSpec::Model::Uvc &&
        base->model != DeviceSpec::Model::Msc && base->model != DeviceSpec::Model::Uac3)
      Fail(baseName.offset,
           what + ": its base " + Quoted(wanted) + " is not a descriptor-set, hub, hid, phdc, acb, pd, bridge, uvc, msc or uac3 device");
    // Copies the entire spec, so whatever is not named below carries over, the base's faults and
    // companion included. The pointer to the base stays valid, as no device is added until this
    // function has returned.
    DeviceSpec d = *base;
    d.name = name;
    // A device hangs in one place: the copy of a hub starts with its ports empty.
    d.hub.downstream.clear();
    if (const Value* hub = v.Find("hub")) {
      if (d.model != DeviceSpec::Model::Hub) Fail(hub->offset, what + ": \"hub\" belongs to the hub model");
      d.hub = ReadHub(*hub, what + " hub", d.hub);
      // Tested after ReadHub so that "downstream" given as an empty object passes, while a port
      // with a device in it does not.
      if (!d.hub.downstream.empty()) Fail(hub->offset, what + ": a copy's hub ports start empty");
    }
    ReadCompanion(v, d, what);
    if (const Value* speed = v.Find("speed")) d.speed = Speed(*speed, what + " speed");
    if (d.model == DeviceSpec::Model::Uvc) {
      if (const Value* descriptors = v.Find("descriptors"))
        Fail(descriptors->offset, what + ": a uvc device's descriptors come from its \"uvc\" section");
      const Value* uvc = v.Find("uvc");
      // The descriptors of a uvc device depend on its section and on its speed, so a change to
      // either means building them again. With neither changed, those copied from the base still
      // hold.
      if (uvc != nullptr || v.Find("speed") != nullptr) {
        // Merges the fields given over the section of the base, which is why the sections are
        // kept. With a new speed alone, the base's section is built again as it is.
        const Value merged = uvc != nullptr ? uvc::Merge(uvcSections_.at(wanted), *uvc) : uvcSections_.at(wanted);
        d.descriptors = UvcDescriptors(v, &merged, d, what);
      } else {
        // The copy needs an entry under its own name too, or a further copy made from it would
        // find no section to build on.
        uvcSections_[name] = uvcSections_.at(wanted);
      }
    } else if (const Value* uvc = v.Find("uvc")) {
      Fail(uvc->offset, what + ": \"uvc\" belongs to the uvc model");
    }
    // Passes the base's descriptors, so those not given stay. A uvc device does not reach this
    // with a "descriptors" field, since that was refused above.
    if (const Value* descriptors = v.Find("descriptors")) d.descriptors = Descriptors(*descriptors, name, &base->descriptors);
    // After the descriptors, so that an edit lands in the copy's final set and not in one that is
    // then replaced.
    if (const Value* edits = v.Find("edits")) Edits(*edits, d.descriptors, what + " edits");
    // The list replaces the base's rules; an empty one gives a copy without faults.
    if (const Value* faults = v.Find("faults")) d.faults = Faults(*faults, what);
    if (const Value* hid = v.Find("hid")) {
      if (d.model != DeviceSpec::Model::Hid) Fail(hid->offset, what + ": \"hid\" belongs to the hid model");
      // Read without a base, so a copy's "hid" is complete in itself, while the phdc, acb, pd and
      // msc sections below change their base's field by field.
      d.hid = ReadHid(*hid, what + " hid");
    }
    if (const Value* phdc = v.Find("phdc")) {
      if (d.model != DeviceSpec::Model::Phdc) Fail(phdc->offset, what + ": \"phdc\" belongs to the phdc model");
      d.phdc = ReadPhdc(*phdc, what + " phdc", d.phdc);
    }
    if (const Value* acb = v.Find("acb")) {
      if (d.model != DeviceSpec::Model::Acb) Fail(acb->offset, what + ": \"acb\" belongs to the acb model");
      d.acb = ReadAcb(*acb, what + " acb", d.acb);
    }
    if (const Value* pd = v.Find("pd")) {
      if (d.model != DeviceSpec::Model::Pd) Fail(pd->offset, what + ": \"pd\" belongs to the pd model");
      d.pd = ReadPd(*pd, what + " pd", d.pd);
    }
    if (const Value* msc = v.Find("msc")) {
      if (d.model != DeviceSpec::Model::Msc) Fail(msc->offset, what + ": \"msc\" belongs to the msc model");
      d.msc = ReadMsc(*msc, what + " msc", d.msc);
    }
    if (const Value* uac3 = v.Find("uac3")) {
      if (d.model != DeviceSpec::Model::Uac3) Fail(uac3->offset, what + ": \"uac3\" belongs to the uac3 model");
      d.uac3 = ReadUac3(*uac3, what + " uac3");
    }
    // A bridge copy's "bridge" replaces its base's whole.
    if (const Value* bridge = v.Find("bridge")) {
      if (d.model != DeviceSpec::Model::Bridge) Fail(bridge->offset, what + ": \"bridge\" belongs to the bridge model");
      d.bridge = ReadBridge(*bridge, what + " bridge");
    }
    if (const Value* wake = v.Find("wake")) d.wake = Wake(*wake, what);
    // Asked for only when the field is given, because the function returns false for a missing one
    // and would wipe out what the base had.
    if (v.Find("sublinkSpeedDisagrees")) d.sublinkSpeedDisagrees = SublinkSpeedDisagrees(v, d.speed, what);
    ReadSublinkNoticeFault(v, d, what);
    ReadLinkPowerFaults(v, d, what);
    if (const Value* f = v.Find("features")) d.featureKnobs = Features(*f, what);
    ReadResetKnobs(v, d, what);
    // Comes last so that the later answers build on the descriptors after replacement and edits.
    ReadChangingAnswers(v, d, what);
    return d;
  }

  // "companion": the USB 2 half of a SuperSpeed hub; checked once every
  // device is known (CheckCompanions).
  void ReadCompanion(const Value& v, DeviceSpec& d, const std::string& what) const {
    const Value* f = v.Find("companion");
    if (f == nullptr) return;
    // The field is tied to the model and the speed here; whether the named hub exists has to wait
    // for CheckCompanions.
    if (d.model != DeviceSpec::Model::Hub || !IsSuperSpeedFamily(d.speed))
      Fail(f->offset, what + ": \"companion\" belongs to a SuperSpeed hub");
    d.companion = Text(*f, what + " companion");
  }

  // Each companion is a USB 2 hub of the bench that hangs nowhere of its own.
  void CheckCompanions(const Value& devices, const BenchSpec& spec) const {
    // Goes through the finished devices and not the file's fields, so a companion that a copy took
    // over from its base is checked too.
    for (const DeviceSpec& d : spec.devices) {
      if (d.companion.empty()) continue;
      // The devices in the spec were made from the members of this object, so the name is found.
      const Value& entry = *devices.Find(d.name);
      // An inherited companion has no field in the copy's entry, so the error then points at the
      // entry itself.
      const size_t at = entry.Find("companion") ? entry.Find("companion")->offset : entry.offset;
      const auto companion = std::find_if(spec.devices.begin(), spec.devices.end(),
                                          [&](const DeviceSpec& c) { return c.name == d.companion; });
      if (companion == spec.devices.end())
        Fail(at, "hub " + Quoted(d.name) + ": no device named " + Quoted(d.companion) + " for its companion");
      // The companion is the USB 2 side of the hub, so it has to use the hub model and run below
      // SuperSpeed.
      if (companion->model != DeviceSpec::Model::Hub || IsSuperSpeedFamily(companion->speed))
        Fail(at, "hub " + Quoted(d.name) + ": its companion " + Quoted(d.companion) + " must be a USB 2 hub");
      // The companion goes where its SuperSpeed hub goes, so a port of another hub that names it
      // would put it in two places.
      for (const DeviceSpec& hub : spec.devices)
        for (const auto& [port, name] : hub.hub.downstream)
          if (name == d.companion)
            Fail(at, "hub " + Quoted(d.name) + ": its companion " + Quoted(d.companion) + " hangs below hub " +
                         Quoted(hub.name) + " of its own");
    }
  }

  // Only a SuperSpeedPlus link sends sublink speed notifications.
  bool SublinkSpeedDisagrees(const Value& device, UsbSpeed speed, const std::string& what) const {
    const Value* f = device.Find("sublinkSpeedDisagrees");
    // False for a missing field, which is right for a new device. ReadCopy tests for the field
    // before it calls this.
    if (f == nullptr) return false;
    const bool disagrees = Boolean(*f, what + " sublinkSpeedDisagrees");
    // SuperSpeedPlus is the SuperSpeed family without plain SuperSpeed, so two tests are needed.
    // Giving false passes at each speed.
    if (disagrees && (!IsSuperSpeedFamily(speed) || speed == UsbSpeed::Super))
      Fail(f->offset, what + ": \"sublinkSpeedDisagrees\" needs a SuperSpeedPlus device");
    return disagrees;
  }

  // "sublinkNoticeFault": the field a SuperSpeedPlus device misstates in
  // its sublink speed notifications.
  void ReadSublinkNoticeFault(const Value& device, DeviceSpec& d, const std::string& what) const {
    const Value* f = device.Find("sublinkNoticeFault");
    if (f == nullptr) return;
    const std::string& name = Text(*f, what + " sublinkNoticeFault");
    // Names and values stand side by side in a local table, so a further fault takes one row here
    // and its name in the message below.
    constexpr std::pair<const char*, SublinkNoticeFault> kFaults[] = {{"lseMbps", SublinkNoticeFault::LseMbps},
                                                                     {"lpSuperSpeed", SublinkNoticeFault::LpSuperSpeed},
                                                                     {"twoLanes", SublinkNoticeFault::TwoLanes}};
    const auto known = std::find_if(std::begin(kFaults), std::end(kFaults),
                                    [&](const auto& entry) { return name == entry.first; });
    if (known == std::end(kFaults))
      Fail(f->offset, what + ": \"sublinkNoticeFault\" is \"lseMbps\", \"lpSuperSpeed\" or \"twoLanes\"");
    // The name is checked first, so a misspelt fault on a slow device is reported as misspelt.
    if (!IsSuperSpeedFamily(d.speed) || d.speed == UsbSpeed::Super)
      Fail(f->offset, what + ": \"sublinkNoticeFault\" needs a SuperSpeedPlus device");
    d.sublinkNoticeFault = known->second;
  }

  void ReadLinkPowerFaults(const Value& v, DeviceSpec& d, const std::string& what) const {
    // The four knobs differ only in name and member, so each row pairs the field with a pointer to
    // the member it sets, and one loop body reads and checks them.
    for (auto [field, knob] : {std::pair{"neverEntersU2", &DeviceSpec::neverEntersU2},
                               std::pair{"staysInLowPowerOnTraffic", &DeviceSpec::staysInLowPowerOnTraffic},
                               std::pair{"refusesU3", &DeviceSpec::refusesU3},
                               std::pair{"ignoresDeferredPackets", &DeviceSpec::ignoresDeferredPackets}}) {
      const Value* f = v.Find(field);
      if (!f) continue;
      d.*knob = Boolean(*f, what + " " + field);
      // The link states exist at SuperSpeed only, but a knob given as false is harmless and
      // passes, which allows a copy to switch off what its base had.
      if (d.*knob) NeedsSuperSpeed(*f, d, field, what);
    }
    if (const Value* f = v.Find("lateU0Ms")) {
      d.lateU0Ms = static_cast<uint32_t>(Number(*f, 600000, what + " lateU0Ms"));
      // As with the knobs above, 0 asks for no delay and is allowed at each speed.
      if (d.lateU0Ms != 0) NeedsSuperSpeed(*f, d, "lateU0Ms", what);
    }
    if (const Value* f = v.Find("lateU3ExitMs")) {
      d.lateU3ExitMs = static_cast<uint32_t>(Number(*f, 600000, what + " lateU3ExitMs"));
      if (d.lateU3ExitMs != 0) NeedsSuperSpeed(*f, d, "lateU3ExitMs", what);
    }
  }

  // The shared speed test. Callers run it after they have read a knob and only when the knob is
  // on, so it does not need to look at the value.
  void NeedsSuperSpeed(const Value& f, const DeviceSpec& d, const char* field, const std::string& what) const {
    if (!IsSuperSpeedFamily(d.speed))
      Fail(f.offset, what + ": \"" + field + "\" needs a SuperSpeed device (a USB 2 link has no U1/U2/U3)");
  }

  // The device-level feature knobs; those not given keep a good device's value.
  FeatureKnobs Features(const Value& v, const std::string& what) const {
    Expect(v, Type::Object, what + " features");
    CheckFields(v, {"silentLtm", "linkPowerFeaturesWhenAddressed", "ltmDelayMs", "ltmAfterDisable", "refusesSelOutOfRange"},
                what + " features");
    // Begins with the defaults, so a copy's "features" replaces its base's set as a whole.
    FeatureKnobs k;
    if (const Value* f = v.Find("silentLtm")) k.silentLtm = Boolean(*f, what + " silentLtm");
    if (const Value* f = v.Find("linkPowerFeaturesWhenAddressed"))
      k.linkPowerFeaturesWhenAddressed = Boolean(*f, what + " linkPowerFeaturesWhenAddressed");
    if (const Value* f = v.Find("ltmDelayMs")) k.ltmDelayMs = static_cast<uint32_t>(Number(*f, 60000, what + " ltmDelayMs"));
    if (const Value* f = v.Find("ltmAfterDisable")) k.ltmAfterDisable = Boolean(*f, what + " ltmAfterDisable");
    if (const Value* f = v.Find("refusesSelOutOfRange"))
      k.refusesSelOutOfRange = Boolean(*f, what + " refusesSelOutOfRange");
    return k;
  }

  // How the device behaves across resets and on its USB 2 side.
  void ReadResetKnobs(const Value& v, DeviceSpec& d, const std::string& what) const {
    // Used for new devices and copies alike, each time after speed and model are known, since each
    // knob here is tied to one or the other.
    if (const Value* f = v.Find("usb2BcdUsb")) {
      if (!IsSuperSpeedFamily(d.speed) || d.model == DeviceSpec::Model::Compliance)
        Fail(f->offset, what + ": \"usb2BcdUsb\" needs a SuperSpeed descriptor-set device");
      d.usb2BcdUsb = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " usb2BcdUsb"));
    }
    if (const Value* f = v.Find("silentAfterReset")) {
      // The compliance device runs its own firmware, which answers after every reset.
      if (d.model == DeviceSpec::Model::Compliance)
        Fail(f->offset, what + ": \"silentAfterReset\" needs a descriptor-set device; a compliance device never "
                               "falls silent, so it would change nothing");
      d.silentAfterReset = static_cast<uint32_t>(Number(*f, 0xFFFFFFFF, what + " silentAfterReset"));
    }
    if (const Value* f = v.Find("staysOnUsb2AfterReset")) {
      // The knob is about falling back from SuperSpeed to the USB 2 side, so a device without a
      // SuperSpeed side cannot have it. The test covers the value 0 as well.
      if (!IsSuperSpeedFamily(d.speed)) Fail(f->offset, what + ": \"staysOnUsb2AfterReset\" needs a SuperSpeed device");
      d.staysOnUsb2AfterReset = static_cast<uint32_t>(Number(*f, 1000, what + " staysOnUsb2AfterReset"));
    }
    if (const Value* f = v.Find("staysOnUsb2AtReturn")) {
      if (!IsSuperSpeedFamily(d.speed)) Fail(f->offset, what + ": \"staysOnUsb2AtReturn\" needs a SuperSpeed device");
      d.staysOnUsb2AtReturn = static_cast<uint32_t>(Number(*f, 1000, what + " staysOnUsb2AtReturn"));
    }
    if (const Value* f = v.Find("fullSpeedFromReset")) {
      // The step from high speed to full speed needs a device that starts at high speed, so
      // neither a full-speed nor a SuperSpeed device qualifies.
      if (d.speed != UsbSpeed::High) Fail(f->offset, what + ": \"fullSpeedFromReset\" needs a high-speed device");
      d.fullSpeedFromReset = static_cast<uint32_t>(Number(*f, 0xFFFFFFFF, what + " fullSpeedFromReset"));
    }
  }

  // The rules keep the order of the file, and messages count them from 0. The result is assigned
  // whole by both callers, so a copy's list does not add to its base's.
  std::vector<FaultRule> Faults(const Value& v, const std::string& what) const {
    Expect(v, Type::Array, what + " faults");
    std::vector<FaultRule> faults;
    for (size_t i = 0; i < v.items.size(); ++i)
      faults.push_back(Fault(v.items[i], "fault " + std::to_string(i) + " of " + what));
    return faults;
  }

  // A compliance device builds its descriptors from what runs on it.
  DeviceSpec ReadCompliance(const Value& v, DeviceSpec d, const std::string& what) const {
    // These fields are valid for other models and passed CheckFields in ReadDevice, so they are
    // refused here with a message that names the model.
    for (const char* field : {"descriptors", "faults", "endpoints", "wake", "answersChange"})
      if (const Value* f = v.Find(field)) Fail(f->offset, what + ": the compliance model takes no \"" + field + "\"");
    if (const Value* f = v.Find("identity")) {
      const auto identity = ComplianceDevice::IdentityFromName(Text(*f, what + " identity"));
      if (!identity) Fail(f->offset, what + ": unknown identity " + Quoted(f->text) + " (known: bootLoader, mutt, superMutt, superSpeedCompliance)");
      d.identity = *identity;
      // The position is that of "identity", as the speed may be right for another identity.
      if (d.identity == ComplianceDevice::Identity::SuperSpeedCompliance && !IsSuperSpeedFamily(d.speed))
        Fail(f->offset, what + ": a SuperSpeed compliance device runs at SuperSpeed or faster");
    }
    // At low speed the device has no boot loader: its test firmware runs from
    // the start; so it does at any speed when it is in ROM.
    const Value* knobsValue = v.Find("knobs");
    // Looks into "knobs" ahead of its proper reading below, because the speed rule depends on this
    // one knob. The types are tested quietly here; a wrong one is reported further down.
    const Value* inRom = knobsValue && knobsValue->type == Type::Object ? knobsValue->Find("testFirmwareInRom") : nullptr;
    // Without the test firmware in ROM, a boot loader passes at low, full or high speed and is
    // refused at the SuperSpeed ones.
    if (d.identity == ComplianceDevice::Identity::BootLoader && d.speed != UsbSpeed::Full &&
        d.speed != UsbSpeed::High && d.speed != UsbSpeed::Low && !(inRom && inRom->type == Type::Bool && inRom->boolean))
      Fail(Require(v, "speed", what).offset, what + ": a boot loader runs at FS or HS");
    // Relative to the bench file's folder, like the descriptor files. The folder is only noted
    // here and not opened.
    if (const Value* f = v.Find("firmware")) d.firmwareFolder = baseDir_ / Text(*f, what + " firmware");
    if (const Value* knobs = v.Find("knobs")) {
      Expect(*knobs, Type::Object, what + " knobs");
      CheckFields(*knobs,
                  {"tableCount", "refuseImage", "neverReattach", "reattachAsBootLoader", "alterLoopBackData",
                   "writesNeverComplete", "maxPacketSize0", "staysAwayAfterReconnect", "reconnectsAtOtherSpeed",
                   "loopBackBufferBytes", "neverWakes", "firstStallIgnored", "stallFromSecondRequest", "corruptOffset", "corruptLoopBack",
                   "corruptAlways", "tableAddresses", "controlLoopBackCorruptOffset", "productIdAfterReset", "tableCountAfterReset",
                   "tableLossOutlivesPower", "isochPacketLimit", "isochPacketLimitAfterReset", "changeRecordsStallAfterReset",
                   "maxBurst", "losesSecondQueuedRead", "testFirmwareInRom", "timeoutOnEndpoint5",
                   "interruptBufferBytes", "stallFromSecondAttempt",
                   "requestsU1", "shortIsochRead", "refusesFunctionSuspend", "controlPipeUnlisted",
                   "shortIsochLoopBack", "highBandwidthLimit", "shortIsochWrite", "shortIsochWriteAlways",
                   "isochCountersOffByOne",
                   "endpoint5AnswersInterrupt", "firstPairWithoutLoopBack"},
                  what + " knobs");
      // A reference into d, which is this function's own copy of the device, so the knobs set
      // below are part of what it returns.
      ComplianceKnobs& k = d.complianceKnobs;
      if (const Value* f = knobs->Find("tableCount")) k.tableCount = static_cast<uint8_t>(Number(*f, 255, what + " tableCount"));
      if (const Value* f = knobs->Find("refuseImage")) k.refuseImage = Boolean(*f, what + " refuseImage");
      if (const Value* f = knobs->Find("neverReattach")) k.neverReattach = Boolean(*f, what + " neverReattach");
      if (const Value* f = knobs->Find("reattachAsBootLoader"))
        k.reattachAsBootLoader = Boolean(*f, what + " reattachAsBootLoader");
      if (const Value* f = knobs->Find("alterLoopBackData"))
        k.alterLoopBackData = Boolean(*f, what + " alterLoopBackData");
      if (const Value* f = knobs->Find("writesNeverComplete"))
        k.writesNeverComplete = Boolean(*f, what + " writesNeverComplete");
      if (const Value* f = knobs->Find("maxPacketSize0")) {
        const auto size = static_cast<uint8_t>(Number(*f, 64, what + " maxPacketSize0"));
        // The four packet sizes a USB 2 control endpoint may have; Number alone would let 63
        // through.
        if (size != 8 && size != 16 && size != 32 && size != 64)
          Fail(f->offset, what + ": maxPacketSize0 is 8, 16, 32 or 64");
        k.maxPacketSize0 = size;
      }
      if (const Value* f = knobs->Find("staysAwayAfterReconnect"))
        k.staysAwayAfterReconnect = Boolean(*f, what + " staysAwayAfterReconnect");
      if (const Value* f = knobs->Find("reconnectsAtOtherSpeed"))
        k.reconnectsAtOtherSpeed = Boolean(*f, what + " reconnectsAtOtherSpeed");
      if (const Value* f = knobs->Find("loopBackBufferBytes")) {
        k.loopBackBufferBytes = static_cast<uint32_t>(Number(*f, 1u << 20, what + " loopBackBufferBytes"));
        if (k.loopBackBufferBytes == 0) Fail(f->offset, what + ": loopBackBufferBytes is at least 1");
      }
      if (const Value* f = knobs->Find("interruptBufferBytes")) {
        k.interruptBufferBytes = static_cast<uint32_t>(Number(*f, 1u << 20, what + " interruptBufferBytes"));
        // The knob is an optional that was set on the line above, so reading it is valid here.
        if (*k.interruptBufferBytes == 0) Fail(f->offset, what + ": interruptBufferBytes is at least 1");
      }
      if (const Value* f = knobs->Find("neverWakes")) k.neverWakes = Boolean(*f, what + " neverWakes");
      if (const Value* f = knobs->Find("requestsU1")) {
        k.requestsU1 = Boolean(*f, what + " requestsU1");
        // The link has to have a U1 state for the request to mean something, so a true value needs
        // a SuperSpeed device.
        if (k.requestsU1) NeedsSuperSpeed(*f, d, "requestsU1", what);
      }
      if (const Value* f = knobs->Find("firstStallIgnored")) k.firstStallIgnored = Boolean(*f, what + " firstStallIgnored");
      if (const Value* f = knobs->Find("stallFromSecondRequest"))
        k.stallFromSecondRequest = Boolean(*f, what + " stallFromSecondRequest");
      if (const Value* f = knobs->Find("stallFromSecondAttempt"))
        k.stallFromSecondAttempt = Boolean(*f, what + " stallFromSecondAttempt");
      if (const Value* f = knobs->Find("refusesFunctionSuspend"))
        k.refusesFunctionSuspend = Boolean(*f, what + " refusesFunctionSuspend");
      if (const Value* f = knobs->Find("corruptOffset"))
        k.corruptOffset = static_cast<uint32_t>(Number(*f, 0xFFFFFF, what + " corruptOffset"));
      if (const Value* f = knobs->Find("corruptLoopBack")) {
        k.corruptLoopBack = static_cast<uint32_t>(Number(*f, 0xFFFFFF, what + " corruptLoopBack"));
        // A count that starts at 1 for the first loop-back, so 0 would select none.
        if (k.corruptLoopBack == 0) Fail(f->offset, what + ": corruptLoopBack counts from 1");
      }
      if (const Value* f = knobs->Find("corruptAlways")) k.corruptAlways = Boolean(*f, what + " corruptAlways");
      if (const Value* f = knobs->Find("tableAddresses")) {
        Expect(*f, Type::Array, what + " tableAddresses");
        if (f->items.size() > 6) Fail(f->offset, what + ": tableAddresses names at most 6 endpoints");
        // Appends to the device's list, which is still at its default, so the addresses keep the
        // order of the file.
        for (const Value& a : f->items) k.tableAddresses.push_back(static_cast<uint8_t>(Number(a, 255, what + " tableAddresses")));
      }
      if (const Value* f = knobs->Find("controlLoopBackCorruptOffset"))
        k.controlLoopBackCorruptOffset =
            static_cast<uint16_t>(Number(*f, 0xFFFF, what + " controlLoopBackCorruptOffset"));
      if (const Value* f = knobs->Find("productIdAfterReset"))
        k.productIdAfterReset = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " productIdAfterReset"));
      if (const Value* f = knobs->Find("tableCountAfterReset"))
        k.tableCountAfterReset = static_cast<uint8_t>(Number(*f, 255, what + " tableCountAfterReset"));
      if (const Value* f = knobs->Find("tableLossOutlivesPower"))
        k.tableLossOutlivesPower = Boolean(*f, what + " tableLossOutlivesPower");
      if (const Value* f = knobs->Find("isochPacketLimit"))
        k.isochPacketLimit = static_cast<uint16_t>(Number(*f, 1024, what + " isochPacketLimit"));
      if (const Value* f = knobs->Find("isochPacketLimitAfterReset"))
        k.isochPacketLimitAfterReset = static_cast<uint16_t>(Number(*f, 1024, what + " isochPacketLimitAfterReset"));
      if (const Value* f = knobs->Find("changeRecordsStallAfterReset"))
        k.changeRecordsStallAfterReset = Boolean(*f, what + " changeRecordsStallAfterReset");
      if (const Value* f = knobs->Find("maxBurst")) k.maxBurst = static_cast<uint8_t>(Number(*f, 15, what + " maxBurst"));
      if (const Value* f = knobs->Find("losesSecondQueuedRead"))
        k.losesSecondQueuedRead = Boolean(*f, what + " losesSecondQueuedRead");
      if (const Value* f = knobs->Find("testFirmwareInRom")) k.testFirmwareInRom = Boolean(*f, what + " testFirmwareInRom");
      if (const Value* f = knobs->Find("timeoutOnEndpoint5")) k.timeoutOnEndpoint5 = Boolean(*f, what + " timeoutOnEndpoint5");
      if (const Value* f = knobs->Find("shortIsochRead"))
        k.shortIsochRead = Boolean(*f, what + " shortIsochRead");
      if (const Value* f = knobs->Find("controlPipeUnlisted"))
        k.controlPipeUnlisted = Boolean(*f, what + " controlPipeUnlisted");
      if (const Value* f = knobs->Find("shortIsochLoopBack"))
        k.shortIsochLoopBack = Boolean(*f, what + " shortIsochLoopBack");
      if (const Value* f = knobs->Find("highBandwidthLimit"))
        k.highBandwidthLimit = static_cast<uint8_t>(Number(*f, 3, what + " highBandwidthLimit"));
      if (const Value* f = knobs->Find("shortIsochWrite")) {
        k.shortIsochWrite = static_cast<uint32_t>(Number(*f, 0xFFFFFF, what + " shortIsochWrite"));
        if (*k.shortIsochWrite == 0) Fail(f->offset, what + ": shortIsochWrite counts from 1");
      }
      if (const Value* f = knobs->Find("shortIsochWriteAlways"))
        k.shortIsochWriteAlways = Boolean(*f, what + " shortIsochWriteAlways");
      if (const Value* f = knobs->Find("isochCountersOffByOne"))
        k.isochCountersOffByOne = static_cast<uint8_t>(Number(*f, 3, what + " isochCountersOffByOne"));
      if (const Value* f = knobs->Find("endpoint5AnswersInterrupt"))
        k.endpoint5AnswersInterrupt = Boolean(*f, what + " endpoint5AnswersInterrupt");
      if (const Value* f = knobs->Find("firstPairWithoutLoopBack"))
        k.firstPairWithoutLoopBack = Boolean(*f, what + " firstPairWithoutLoopBack");
      // Two checks on pairs of knobs: one that only refines another is refused when the other is
      // missing. They come after the whole section has been read, so the order in the file does
      // not matter.
      if (knobs->Find("shortIsochWriteAlways") && !k.shortIsochWrite)
        Fail(knobs->offset, what + ": \"shortIsochWriteAlways\" needs \"shortIsochWrite\"");
      // Tests for the fields and not their values, so "corruptAlways": false without
      // "corruptOffset" is an error too.
      if ((knobs->Find("corruptLoopBack") || knobs->Find("corruptAlways")) && !k.corruptOffset)
        Fail(knobs->offset, what + ": \"corruptLoopBack\" and \"corruptAlways\" need \"corruptOffset\"");
      // Tested by value: a device cannot both stay away and come back as a boot loader, but either
      // knob given as false does not count.
      if (k.neverReattach && k.reattachAsBootLoader)
        Fail(knobs->offset, what + ": \"neverReattach\" and \"reattachAsBootLoader\" exclude each other");
    }
    return d;
  }

  // Reads one controller and its ports. used is shared with the other controllers and grows as
  // ports name their devices, so the order of the calls decides which of two ports gets the error.
  ControllerSpec ReadController(const Value& v, size_t index, const BenchSpec& spec, std::set<std::string>& used) const {
    const std::string what = "controller " + std::to_string(index);
    Expect(v, Type::Object, what);
    CheckFields(v, {"name", "hostId", "pciVendorId", "pciDeviceId", "pciRevision", "slots", "driverVersion",
                    "portResetMs", "maxStreams", "hostInfoVersion", "loopProtocolCapabilities", "ports", "xhci",
                    "traceEvents"},
                what);
    ControllerSpec c;
    ControllerConfig& cfg = c.config;
    // The default name carries the index, so controllers without a name of their own can still be
    // told apart.
    cfg.name = "Simulated xHCI test stack #" + std::to_string(index);
    if (const Value* f = v.Find("name")) cfg.name = Text(*f, what + " name");
    if (const Value* f = v.Find("hostId")) cfg.hostId = Text(*f, what + " hostId");
    if (cfg.hostId.size() > 100) Fail(v.Find("hostId")->offset, what + " hostId is longer than 100 characters");
    if (const Value* f = v.Find("pciVendorId")) cfg.pciVendorId = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " pciVendorId"));
    if (const Value* f = v.Find("pciDeviceId")) cfg.pciDeviceId = static_cast<uint16_t>(Number(*f, 0xFFFF, what + " pciDeviceId"));
    if (const Value* f = v.Find("pciRevision")) cfg.pciRevision = static_cast<uint8_t>(Number(*f, 0xFF, what + " pciRevision"));
    if (const Value* f = v.Find("slots")) {
      // 0 is a controller without device slots: its Enable Slot always
      // reports No Slots Available.
      cfg.maxSlots = static_cast<uint8_t>(Number(*f, 255, what + " slots"));
    }
    if (const Value* f = v.Find("driverVersion")) cfg.driverVersion = static_cast<uint32_t>(Number(*f, 0xFFFFFFFF, what + " driverVersion"));
    if (const Value* f = v.Find("portResetMs")) cfg.portResetMs = static_cast<uint32_t>(Number(*f, 60000, what + " portResetMs"));
    if (const Value* f = v.Find("maxStreams")) cfg.maxStreams = static_cast<uint16_t>(Number(*f, 1024, what + " maxStreams"));
    if (const Value* f = v.Find("traceEvents"))
      cfg.traceEvents = static_cast<size_t>(Number(*f, kMaxTraceEvents, what + " traceEvents"));
    if (const Value* f = v.Find("loopProtocolCapabilities"))
      cfg.loopProtocolCapabilities = Boolean(*f, what + " loopProtocolCapabilities");
    // Replaces the whole register profile, so it has to come before the next line: the other way
    // round, a version from "hostInfoVersion" would be lost.
    if (const Value* f = v.Find("xhci")) cfg.xhci = ReadXhciProfile(*f, what + " xhci");
    if (const Value* f = v.Find("hostInfoVersion")) cfg.xhci.hciVersion = HostInfoVersion(*f, v.Find("xhci"), cfg, what);
    const Value& ports = Require(v, "ports", what);
    Expect(ports, Type::Array, what + " ports");
    // Port numbers are a single byte counted from 1, which leaves 255.
    if (ports.items.empty() || ports.items.size() > 255) Fail(ports.offset, what + " needs 1 to 255 ports");
    for (size_t i = 0; i < ports.items.size(); ++i) {
      std::string device;
      // Filled by ReadPort when the port names a partner. It starts empty for each port, so a
      // partner does not carry over to the next.
      std::optional<PortLocation> pair;
      cfg.ports.push_back(
          ReadPort(ports.items[i], what + " port " + std::to_string(i + 1), index, spec, used, device, pair));
      // Kept by port number, counted from 1. The partner is stored as given, and CheckPortPairs
      // judges it when the other controllers have been read.
      if (pair) cfg.usb2Pairs[static_cast<uint8_t>(i + 1)] = *pair;
      // Added for a port without a device too, as an empty name, so that attached stays in step
      // with the ports.
      c.attached.push_back(device);
    }
    return c;
  }

  // "hostInfoVersion", the older name of the controller's HCIVERSION, kept as
  // a synonym of "xhci": {"hciVersion"}: a controller has one version, so
  // the two given apart must agree.
  uint16_t HostInfoVersion(const Value& v, const Value* xhci, const ControllerConfig& cfg,
                           const std::string& what) const {
    const auto version = static_cast<uint16_t>(Number(v, 0xFFFF, what + " hostInfoVersion"));
    // Equal values given twice are accepted. cfg holds the profile read just before, so its
    // hciVersion is the one from the file when the field is present.
    if (xhci != nullptr && xhci->Find("hciVersion") != nullptr && cfg.xhci.hciVersion != version) {
      Fail(v.offset, what + " hostInfoVersion disagrees with its xhci hciVersion: a controller has one HCIVERSION, "
                            "give it once as \"xhci\": {\"hciVersion\": ...}");
    }
    return version;
  }

  // The register model's profile: numeric fields by name, "interrupts"
  // ("msi", "msix", "line") and "faults" (knob names).
  XhciProfile ReadXhciProfile(const Value& v, const std::string& what) const {
    Expect(v, Type::Object, what);
    XhciProfile profile;
    // The valid names come from the table of profile fields and not from a fixed list, so
    // CheckFields is not used and repeats are tracked here.
    std::set<std::string_view> seen;
    for (const Value::Member& m : v.members) {
      const std::string field = what + " " + m.name;
      if (!seen.insert(m.name).second) Fail(m.offset, "field " + Quoted(m.name) + " given twice in " + what);
      if (m.name == "interrupts") {
        const std::string mode = Text(m.value, field);
        if (mode == "msi") profile.delivery = InterruptDelivery::Msi;
        else if (mode == "msix") profile.delivery = InterruptDelivery::MsiX;
        else if (mode == "line") profile.delivery = InterruptDelivery::Line;
        else Fail(m.value.offset, field + " must be \"msi\", \"msix\" or \"line\"");
      } else if (m.name == "faults") {
        Expect(m.value, Type::Array, field);
        for (const Value& knob : m.value.items) {
          const std::string name = Text(knob, field);
          const auto& knobs = XhciFaultKnobs();
          // Name and flag come from a shared table, so a new fault knob needs no change in this
          // function.
          const auto found = std::find_if(knobs.begin(), knobs.end(), [&](const XhciFaultKnob& k) { return name == k.name; });
          if (found == knobs.end()) Fail(knob.offset, "unknown fault " + Quoted(name) + " in " + field);
          profile.faults.*(found->member) = true;
        }
      } else {
        const auto& fields = XhciProfileFields();
        const auto found = std::find_if(fields.begin(), fields.end(), [&](const XhciProfileField& f) { return m.name == f.name; });
        if (found == fields.end()) Fail(m.offset, "unknown field " + Quoted(m.name) + " in " + what);
        // The table entry supplies both the largest value and the function that stores it, so the
        // range is checked before the field is set.
        found->set(profile, Number(m.value, found->max, field));
      }
    }
    // Checked on the finished profile, so these two rules hold for a value in the file and for a
    // default alike.
    if (profile.maxIntrs == 0) Fail(v.offset, what + " needs at least one interrupter");
    if (profile.microframeNs < 1000) Fail(v.offset, what + " microframeNs must be at least 1000");
    return profile;
  }

  // Returns the port's configuration and hands two more results back through device and pair,
  // which stay empty when the port names neither.
  PortConfig ReadPort(const Value& v, const std::string& what, size_t controller, const BenchSpec& spec,
                      std::set<std::string>& used, std::string& device, std::optional<PortLocation>& pair) const {
    Expect(v, Type::Object, what);
    CheckFields(v, {"protocol", "maxSpeed", "nonRemovable", "device", "usb2Pair", "detectMs"}, what);
    PortConfig p;
    const Value& protocol = Require(v, "protocol", what);
    const std::string& name = Text(protocol, what + " protocol");
    if (name == "usb2") {
      p.protocol = PortProtocol::Usb2;
      // Each protocol sets the usual top speed, and "maxSpeed" below may change it within the same
      // family.
      p.maxSpeed = UsbSpeed::High;
    } else if (name == "usb3") {
      p.protocol = PortProtocol::Usb3;
      p.maxSpeed = UsbSpeed::Super;
    } else {
      Fail(protocol.offset, what + ": unknown protocol " + Quoted(name) + " (known: usb2, usb3)");
    }
    if (const Value* f = v.Find("maxSpeed")) {
      p.maxSpeed = Speed(*f, what + " maxSpeed");
      // Compares two yes-or-no answers: a SuperSpeed speed on a usb2 port and a USB 2 speed on a
      // usb3 port both make them differ.
      if (IsSuperSpeedFamily(p.maxSpeed) != (p.protocol == PortProtocol::Usb3))
        Fail(f->offset, what + ": speed " + Quoted(f->text) + " does not belong to protocol " + name);
    }
    if (const Value* f = v.Find("nonRemovable")) p.nonRemovable = Boolean(*f, what + " nonRemovable");
    if (const Value* f = v.Find("detectMs")) p.detectMs = static_cast<uint32_t>(Number(*f, 1000, what + " detectMs"));
    if (const Value* f = v.Find("usb2Pair")) {
      if (p.protocol != PortProtocol::Usb3) Fail(f->offset, what + ": only a USB 3 port has a USB 2 partner");
      pair = PortPair(*f, controller, what + " usb2Pair");
    }
    if (const Value* f = v.Find("device")) {
      device = Text(*f, what + " device");
      const DeviceSpec* known = FindDevice(spec, device);
      if (known == nullptr) Fail(f->offset, what + ": no device named " + Quoted(device) + " in \"devices\"");
      // The set already holds the devices below hubs and the companions, so this refuses those as
      // well as a device that another port took.
      if (!used.insert(device).second) Fail(f->offset, what + ": device " + Quoted(device) + " is plugged in elsewhere already");
      // Only this direction is refused. A SuperSpeed device may be plugged into a USB 2 port,
      // where it runs on its USB 2 side.
      if (p.protocol == PortProtocol::Usb3 && !IsSuperSpeedFamily(known->speed))
        Fail(f->offset, what + ": device " + Quoted(device) + " (" + std::string(SpeedName(known->speed)) +
                            ") cannot connect to a USB 3 port");
      // A hub integrated with the controller sits on a USB 2 port with no connector.
      p.integratedHub = known->hub.integrated && p.nonRemovable && p.protocol == PortProtocol::Usb2;
    }
    return p;
  }

  // "<controller>:<port>", or a port number on the same controller.
  PortLocation PortPair(const Value& v, size_t controller, const std::string& what) const {
    // Checks the form and the outer limits. Whether the controller and port exist, port 0
    // included, is left to CheckPortPairs.
    PortLocation pair;
    pair.controller = static_cast<uint32_t>(controller);
    // A JSON number or a string without a colon means a port of the same controller, so both 3 and
    // "3" work.
    if (v.type != Type::String || v.text.find(':') == std::string::npos) {
      pair.port = static_cast<uint8_t>(Number(v, 255, what));
      return pair;
    }
    const size_t colon = v.text.find(':');
    // Reads one side of the colon. Three digits at most keep n at 999 or below, so it cannot
    // overflow before the range test, and a blank or a sign is refused.
    const auto number = [&](std::string_view text, uint64_t max) {
      uint64_t n = 0;
      if (text.empty() || text.size() > 3) Fail(v.offset, what + ": " + Quoted(v.text) + " is not <controller>:<port>");
      for (char c : text) {
        if (c < '0' || c > '9') Fail(v.offset, what + ": " + Quoted(v.text) + " is not <controller>:<port>");
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (n > max) Fail(v.offset, what + ": " + Quoted(v.text) + " is out of range");
      return n;
    };
    // Controllers count from 0 and a bench has at most 32, hence 31. In "1:4" the colon is at 1,
    // so the parts are "1" and "4": port 4 of the second controller.
    pair.controller = static_cast<uint32_t>(number(std::string_view(v.text).substr(0, colon), 31));
    pair.port = static_cast<uint8_t>(number(std::string_view(v.text).substr(colon + 1), 255));
    return pair;
  }

  // The devices read so far by name (the names live in the parsed tree), so
  // that every lookup by name costs the same however many devices the bench has.
  const DeviceSpec* FindDevice(const BenchSpec& spec, std::string_view name) const {
    // spec has to be the bench that deviceIndex_ was filled for. The pointer returned is good
    // until another device is added to it; null means that no device of that name has been read
    // yet.
    const auto found = deviceIndex_.find(name);
    return found == deviceIndex_.end() ? nullptr : &spec.devices[found->second];
  }

  // A view of the caller's text, used to turn offsets into lines and columns whenever something is
  // reported.
  std::string_view text_;
  std::string file_;
  // Descriptor files, certificates, messages and firmware folders with relative names are looked
  // for from here.
  std::filesystem::path baseDir_;
  // Maps a name to its position in BenchSpec::devices. The keys are views of names in the tree
  // that Read holds, so the index must not be used once Read has returned.
  std::unordered_map<std::string_view, size_t> deviceIndex_;
  // The "uvc" section of each uvc device as it was built (a copy's merged).
  mutable std::map<std::string, Value> uvcSections_;
};

}  // namespace

// The base class is built before the members, so the message is put together from file and problem
// while both are intact; only then are they moved into the members.
BenchFileError::BenchFileError(std::string file, size_t line, size_t column, std::string problem)
    : std::runtime_error(file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + problem),
      file_(std::move(file)),
      line_(line),
      column_(column),
      problem_(std::move(problem)) {}

// The reader lives for this one statement, so the text need not outlast the call. The file name is
// used in messages only and is not opened.
BenchSpec ParseBenchText(std::string_view text, const std::string& fileName, const std::filesystem::path& baseDir) {
  return Reader(text, fileName, baseDir).Read();
}

BenchSpec ReadBenchFile(const std::filesystem::path& path) {
  std::string text;
  std::string why;
  switch (kx::platform::ReadRegularFile(path.string(), kMaxBenchFile, text, why)) {
    case kx::platform::FileRead::kRead:
      break;
    case kx::platform::FileRead::kTooLarge:
      // Line and column 0 stand for a problem with the file as a whole, since there is no text to
      // point into.
      throw BenchFileError(path.string(), 0, 0, "bench file larger than 16 MiB");
    default:
      throw BenchFileError(path.string(), 0, 0, "cannot open the bench file: " + why);
  }
  // Descriptor files named in it are found beside it, wherever the process
  // runs; beside the file itself when the path is a link to it (a driver
  // folder of its own holding a link to a shipped bench).
  std::error_code error;
  // Resolves links in the path, so the folder taken below is that of the real file. The overload
  // with an error code is used so that a failure does not throw.
  std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
  // Falls back to the absolute form of the path. error is set anew by this call, so the test below
  // asks whether the last attempt worked.
  if (error) real = std::filesystem::absolute(path, error);
  // Messages show the path as the caller gave it, while the folder comes from the resolved one. If
  // neither attempt worked, the folder of the given path is used.
  return ParseBenchText(text, path.string(), (error ? path : real).parent_path());
}

}  // namespace rigsim
