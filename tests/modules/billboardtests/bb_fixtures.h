// A billboard device as the checks see it, and a log that keeps every line
// and row, for the unit tables: the device answers from the descriptors it
// holds, and its strings are those it has.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <billboardtests/checks.h>

namespace bbtest {

using Bytes = std::vector<uint8_t>;

struct LoggedLine {
  TEST_STATUS status;
  bb::Style style;
  std::string text;
};

struct LoggedRow {
  TEST_STATUS status;
  uint32_t row;
};

// Takes the place of the real log and keeps what it is given in two ways: lines and rows hold the
// typed values for lookups, while events merges both into one sequence so that a case can check
// which row followed which line.
class RecordingLog : public bb::BillboardLog {
 public:
  std::vector<LoggedLine> lines;
  std::vector<LoggedRow> rows;
  // Lines and rows in the order they came ("I text", "E text", "row 54 fail").
  std::vector<std::string> events;

  void AssertBB(TEST_STATUS status, BB_Assertion_Tags row) override {
    rows.push_back({status, row});
    // Any status other than FAIL reads " warning" in the event text; the entry in rows keeps the
    // exact status.
    events.push_back("row " + std::to_string(row) + (status == TEST_STATUS_FAIL ? " fail" : " warning"));
  }

  // Order and repeats are kept, so a row asserted twice at one status appears twice in the result.
  std::vector<uint32_t> RowsAt(TEST_STATUS status) const {
    std::vector<uint32_t> out;
    for (const LoggedRow& r : rows)
      if (r.status == status) out.push_back(r.row);
    return out;
  }
  std::vector<uint32_t> Failed() const { return RowsAt(TEST_STATUS_FAIL); }
  std::vector<uint32_t> Warned() const { return RowsAt(TEST_STATUS_WARNING); }
  // Matches the whole text and returns the first hit. The pointer goes into lines, so a line
  // logged later may leave it dangling.
  const LoggedLine* Find(const std::string& text) const {
    for (const LoggedLine& line : lines)
      if (line.text == text) return &line;
    return nullptr;
  }
  // Judges only the first line with this text; a later line with the same text but another status
  // is not seen.
  bool Has(TEST_STATUS status, const std::string& text) const {
    const LoggedLine* line = Find(text);
    return line != nullptr && line->status == status;
  }
  // Counts lines that contain the part anywhere, unlike Find, which needs the full text. An empty
  // part matches every line.
  size_t Count(const std::string& part) const {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const LoggedLine& l) {
      return l.text.find(part) != std::string::npos;
    }));
  }
  size_t CountAt(TEST_STATUS status) const {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const LoggedLine& l) { return l.status == status; }));
  }
  // The event that follows the first line of this text, or "" at the end.
  std::string After(const std::string& text) const {
    static const char kMarks[] = "IWEA";
    // Writing the bound as i + 1 keeps events[i + 1] valid and avoids unsigned wraparound on an
    // empty log. The last event is never tested, so a text that comes last and one that was never
    // logged both give "".
    for (size_t i = 0; i + 1 < events.size(); ++i)
      for (char mark : kMarks)
        if (events[i] == std::string(1, mark) + " " + text) return events[i + 1];
    return "";
  }

 protected:
  void WriteStyled(TEST_STATUS status, bb::Style style, const char* text) override {
    lines.push_back({status, style, text});
    // These letters must stay in step with kMarks in After, which rebuilds "E text" to find an
    // event. 'A' stands for every status other than the three named.
    const char mark = status == TEST_STATUS_INFO      ? 'I'
                      : status == TEST_STATUS_WARNING ? 'W'
                      : status == TEST_STATUS_ERROR   ? 'E'
                                                      : 'A';
    events.push_back(std::string(1, mark) + " " + text);
  }
};

// Low byte first, as USB descriptors store 16-bit fields: 0x0201 becomes 01 02.
inline Bytes Le16(uint16_t v) { return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)}; }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A device descriptor: bcdUSB, class, and string indexes 1, 2, 3.
inline Bytes DeviceDescriptor(uint16_t bcd = 0x0201, uint8_t cls = 0x11, uint8_t configurations = 1,
                              uint8_t subClass = 0, uint8_t protocol = 0) {
  // The parts add up to the 18 bytes that the first byte states: 2 + 2 + 14. The arguments change
  // values only, never the size.
  return Concat({{18, 1}, Le16(bcd), {cls, subClass, protocol, 64, 0x5C, 0x7A, 0x10, 0x48, 0, 1, 1, 2, 3, configurations}});
}
inline Bytes Qualifier(uint16_t bcd = 0x0201, uint8_t cls = 0x11, uint8_t configurations = 1) {
  return Concat({{10, 6}, Le16(bcd), {cls, 0, 0, 64, configurations, 0}});
}
inline Bytes Interface(uint8_t number = 0, uint8_t alternate = 0, uint8_t endpoints = 0, uint8_t cls = 0x11) {
  return {9, 4, number, alternate, endpoints, cls, 0, 0, 5};
}
// A configuration set: the header (bNumInterfaces, iConfiguration 4, the
// total filled in unless given) and the rest.
inline Bytes ConfigurationSet(std::initializer_list<Bytes> body, uint8_t interfaces = 1, uint8_t type = 2,
                              std::optional<uint16_t> total = std::nullopt) {
  // Bytes 2 and 3 are placeholders until the body has been added. The interface count is taken
  // from the argument, not counted from the body, so a case can make the two disagree.
  Bytes set{9, type, 0, 0, interfaces, 1, 4, 0x80, 50};
  for (const Bytes& part : body) set.insert(set.end(), part.begin(), part.end());
  // With one 9-byte interface the total is 9 + 9 = 18, stored as 12 00. A given total replaces
  // only this field and leaves the bytes as they are, which makes a set whose stated length is
  // untrue.
  const uint16_t t = total.value_or(static_cast<uint16_t>(set.size()));
  set[2] = static_cast<uint8_t>(t & 0xFF);
  set[3] = static_cast<uint8_t>(t >> 8);
  return set;
}

inline const Bytes kContainerId = {0x14, 0x10, 0x04, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                   0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// The fields of a Billboard Capability descriptor that a case changes.
struct Capability {
  uint8_t modes = 1;
  std::optional<uint8_t> length;  // 44 + 4n when not given; the bytes are cut or padded to it
  uint16_t version = 0x0121;
  uint16_t vconn = 0x0000;
  uint8_t preferred = 0;
  uint8_t failureInfo = 0;
  uint8_t reserved = 0;
  uint8_t urlString = 6;
  std::optional<std::array<uint8_t, 32>> configured;  // every announced mode SUCCESSFUL when not given
  Bytes Build() const {
    std::array<uint8_t, 32> pairs{};
    if (configured) {
      pairs = *configured;
    } else {
      // Each mode takes two bits, four modes to a byte, so 32 bytes cover 128 modes and the bound
      // keeps the index inside the array. With 5 modes the first byte is 0xFF and the second 0x03.
      for (uint32_t i = 0; i < modes && i < 128; ++i) pairs[i / 4] |= static_cast<uint8_t>(3u << (2 * (i % 4)));
    }
    // The fixed part is 44 bytes: 6 here, 2 for vconn, 32 of pairs, 2 for version and the last 2
    // single bytes. The length byte stays 0 until the final size is known.
    Bytes d{0, 0x10, 0x0D, urlString, modes, preferred};
    for (uint8_t b : Le16(vconn)) d.push_back(b);
    d.insert(d.end(), pairs.begin(), pairs.end());
    for (uint8_t b : Le16(version)) d.push_back(b);
    d.push_back(failureInfo);
    d.push_back(reserved);
    // Four bytes per mode: a 16-bit id counting up from 0xFF01, a mode byte of 1, and a string
    // index counting up from 7.
    for (uint32_t i = 0; i < modes; ++i) {
      for (uint8_t b : Le16(static_cast<uint16_t>(0xFF01 + i))) d.push_back(b);
      d.push_back(1);
      d.push_back(static_cast<uint8_t>(7 + i));
    }
    // One mode gives 44 + 4 = 48. The length is a single byte, so the computed value fits up to 52
    // modes (252).
    const size_t wanted = length.value_or(static_cast<uint8_t>(44 + 4 * modes));
    d.resize(wanted, 0);
    // Set after the resize so that the stated length matches the bytes present even when a case
    // cuts or pads them. A length of 0 leaves nothing to write to.
    if (!d.empty()) d[0] = static_cast<uint8_t>(wanted);
    return d;
  }
};

inline Capability CapabilityOf(uint8_t modes, uint16_t version = 0x0121, uint16_t vconn = 0,
                               std::optional<uint8_t> length = std::nullopt) {
  Capability c;
  c.modes = modes;
  c.version = version;
  c.vconn = vconn;
  c.length = length;
  return c;
}

// A length under 8 cuts the descriptor and one above 8 pads it with zeros; the first byte states
// the same length either way.
inline Bytes AlternateMode(uint8_t index, uint8_t length = 8) {
  Bytes d{length, 0x10, 0x0F, index, 0x45, 0x04, 0x00, 0x00};
  d.resize(length, 0);
  return d;
}

// A BOS set of the capabilities given.
inline Bytes Bos(std::initializer_list<Bytes> capabilities) {
  // The count is the number of parts passed in, so an empty part is still counted. For the default
  // device the total is 5 + 20 + 48 + 8 = 81, stored as 51 00.
  Bytes set{5, 0x0F, 0, 0, static_cast<uint8_t>(capabilities.size())};
  for (const Bytes& c : capabilities) set.insert(set.end(), c.begin(), c.end());
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);

// The device under test of a case: a good full-speed standalone device
// unless the case changes it.
struct FakeDevice {
  Bytes device = DeviceDescriptor();
  std::optional<Bytes> qualifier;
  // Keyed by configuration index and whether the other-speed set is meant. A key that is absent
  // makes both the header and the full set request stall.
  std::map<std::pair<uint8_t, bool>, Bytes> sets = {{{0, false}, ConfigurationSet({Interface()})}};
  Bytes bos = Bos({kContainerId, Capability{}.Build(), AlternateMode(0)});
  // Covers the indexes the default descriptors use: 1 to 3 device, 4 configuration, 5 interface, 6
  // URL, 7 for the first mode. Index 8 serves a second mode; a third would use 9 and stall unless
  // the case adds it.
  std::set<uint8_t> strings = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t speed = 1;
  std::optional<RETURN_CODE> deviceFails, bosFails;
  std::optional<RETURN_CODE> setFails;  // the full set read fails, though it hands its bytes over
  std::vector<std::string> asked;  // what the checks asked, in order
  int refreshes = 0;

  // Copies no more than the shorter side holds and returns that count as the result, so an 18-byte
  // set read into a 9-byte header gives 9. Bytes past a short descriptor are left untouched.
  static RETURN_CODE CopyOut(const Bytes& from, std::span<uint8_t> into) {
    const size_t n = std::min(from.size(), into.size());
    std::copy_n(from.begin(), n, into.begin());
    return static_cast<RETURN_CODE>(n);
  }

  // The callbacks hold a pointer to this object, so it must outlive them and stay where it is; a
  // copy of the device is not what they read. Fields are looked up at each call, so changes made
  // after Services() still take effect.
  bb::BillboardServices Services() {
    bb::BillboardServices s;
    // The request is recorded before the outcome is chosen, here and in the other descriptor and
    // string callbacks, so failed requests show up in asked too. Speed reads are not recorded, and
    // refreshes are only counted.
    s.deviceDescriptor = [this](std::span<uint8_t, 18> into) {
      asked.push_back("device");
      return deviceFails ? *deviceFails : CopyOut(device, into);
    };
    s.deviceQualifier = [this](std::span<uint8_t, 10> into) {
      asked.push_back("qualifier");
      return qualifier ? CopyOut(*qualifier, into) : kStall;
    };
    s.configurationHeader = [this](uint8_t index, bool otherSpeed, std::span<uint8_t, 9> into) {
      asked.push_back(std::string(otherSpeed ? "other-speed " : "") + "header " + std::to_string(index));
      const auto found = sets.find({index, otherSpeed});
      return found == sets.end() ? kStall : CopyOut(found->second, into);
    };
    s.fullSet = [this](uint8_t index, bool otherSpeed, Bytes& set) {
      asked.push_back(std::string(otherSpeed ? "other-speed " : "") + "set " + std::to_string(index));
      const auto found = sets.find({index, otherSpeed});
      if (found == sets.end()) return kStall;
      // Filled before setFails is consulted, so the caller gets the bytes along with the error.
      // When the set is missing, or when bosFails applies to the BOS read, the caller's buffer is
      // not touched.
      set = found->second;
      return setFails ? *setFails : static_cast<RETURN_CODE>(set.size());
    };
    s.speed = [this] { return speed; };
    s.bos = [this](Bytes& set) {
      asked.push_back("bos");
      if (bosFails) return *bosFails;
      set = bos;
      return static_cast<RETURN_CODE>(set.size());
    };
    s.testString = [this](uint8_t index, const char*) {
      asked.push_back("string " + std::to_string(index));
      // A string that is present gives 0 rather than a byte count, and the text passed along with
      // the index is ignored.
      return strings.count(index) ? 0 : kStall;
    };
    s.refresh = [this] { ++refreshes; };
    return s;
  }
};

}  // namespace bbtest
