// The power line frequency rows over the course, against a one-byte
// enumeration behind the request seam (GET_CUR, GET_DEF, GET_INFO, GET_LEN,
// SET_CUR), on each version's row.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include <videotests/power_line_test.h>

#include "one_byte_device.h"
#include "request_fake.h"
#include "video_fixtures.h"

namespace {

namespace vt = uvctest;
using uvctest::Bytes;

// The unit ID both descriptors in this file carry, the one PowerLineUnit builds and the one
// written out by hand in the last test.
constexpr uint8_t kPowerLineUnit = 2;

// The defaults describe a well-behaved UVC 1.1 control, and a case changes one aspect of it. The
// set of values limits writes alone: cur and def are reported as they stand, so a case can make a
// read return a value the set lacks.
struct Enumeration {
  std::set<uint8_t> values = {0, 1, 2};
  uint8_t cur = 1;
  uint8_t def = 1;
  bool acceptAll = false;
  std::optional<uint8_t> keeps;  // a write of this value is acknowledged, the old value kept
  bool defStalls = false;
};

// Answers the requests from its own copy of the enumeration, so the writes of a run change neither
// the test parameter nor another case.
class EnumerationDevice : public vt::OneByteDevice {
 public:
  explicit EnumerationDevice(Enumeration e) : e_(std::move(e)) {}
  uint8_t Current() const { return e_.cur; }

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    if (const std::optional<RETURN_CODE> answered = Begin(r)) return *answered;
    // The high byte of wValue selects the control, so a request for another control stalls before
    // the enumeration is read or written.
    if ((r.wValue >> 8) != 0x05) return Stalled(6);
    code = 0;
    switch (r.bRequest) {
      case uvc::kGetCur: return Answer(r, e_.cur);
      case uvc::kGetDef: return e_.defStalls ? Stalled(7) : Answer(r, e_.def);
      case uvc::kGetInfo: return Answer(r, 0x03);
      case uvc::kGetLen: return Answer(r, 1);
      case uvc::kSetCur: return Set(*static_cast<const uint8_t*>(r.pOutBuffer));
      default: return Stalled(7);
    }
  }

 private:
  // Records the value before judging it, so refused writes show up in writes as well. With the
  // default set, a write of 3 is recorded and stalled and cur stays 1; with acceptAll the same
  // write is stored.
  RETURN_CODE Set(uint8_t value) {
    writes.push_back(value);
    if (!e_.acceptAll && e_.values.count(value) == 0) return Stalled(4);
    // An empty keeps compares unequal to every value, so without it each accepted write is stored.
    // With keeps at 0, a write of 0 is acknowledged and only the read-back gives it away.
    if (e_.keeps != value) e_.cur = value;
    return 1;
  }
  Enumeration e_;
};

// Builds a processing unit whose bControlSize follows from the bytes passed in. For {0x00, 0x04}
// that is 8 + 2 + 1 = 11 bytes, with bit 10 (D10) set.
Bytes PowerLineUnit(std::vector<uint8_t> bmControls) {
  Bytes u = {0, 0x24, 0x05, kPowerLineUnit, 1, 0, 0, static_cast<uint8_t>(bmControls.size())};
  u.insert(u.end(), bmControls.begin(), bmControls.end());
  u.push_back(0);
  // The length is filled in last, once the control bytes and the closing string index are in
  // place.
  u[0] = static_cast<uint8_t>(u.size());
  return u;
}


// Runs the whole course in its constructor; the tests then read the rows and lines left in fake
// and the writes left in the device.
struct PowerLineRun {
  vt::FakeFunction fake;
  uvc::RequestServices services;
  TEST_STATUS status = 0;

  PowerLineRun(EnumerationDevice& device, const Bytes& configuration, uint8_t version) {
    services = fake.Services();
    // Replaces the sender after the fake's services are copied, so requests reach the device while
    // logging and rows still land in fake. The device is held by reference and must outlive the
    // run.
    services.send = [&device](const tagTS_CONTROL_REQUEST& r) { return device.Send(r); };
    uvc::CourseServices course;
    course.requests = [this]() -> const uvc::RequestServices& { return services; };
    course.openStatusEndpoint = [](uvc::Position, uint16_t) { return true; };
    course.closeStatusEndpoint = [] {};
    const uvc::BlockView block(configuration.data(), configuration.size());
    status = uvc::RunControlCourse(uvc::PowerLineFrequencyRow(version), course, block,
                                   static_cast<uint16_t>(configuration.size()), TEST_STATUS_SUCCESS);
  }
  // Keeps order and repeats, so a case can demand the same tag twice, as in 952, 798, 798.
  std::vector<uint32_t> Tags() const {
    std::vector<uint32_t> tags;
    for (const auto& r : fake.rows) tags.push_back(r.second);
    return tags;
  }
};

constexpr uint8_t kVersionUvc11 = 0;
constexpr uint8_t kVersionUvc15 = 1;

struct PowerLineCase {
  const char* name;
  uint8_t version;
  Enumeration device;
  std::vector<uint32_t> tags;
  std::vector<uint8_t> lastWrites;  // the out-of-range write and the three valid ones
  const char* line = "";
};

class PowerLineCases : public testing::TestWithParam<PowerLineCase> {};

TEST_P(PowerLineCases, RowsOfTheVersionAndTheWrites) {
  const PowerLineCase& c = GetParam();
  EnumerationDevice device(c.device);
  PowerLineRun run(device, vt::SingleEntityFunction(PowerLineUnit({0x00, 0x04})), c.version);
  EXPECT_EQ(run.Tags(), c.tags);
  // Has to stop the test here: with fewer writes than expected, the subtraction below would step
  // in front of the vector's start. Only the tail is compared, because the support check may write
  // earlier.
  ASSERT_GE(device.writes.size(), c.lastWrites.size());
  EXPECT_EQ(std::vector<uint8_t>(device.writes.end() - static_cast<std::ptrdiff_t>(c.lastWrites.size()),
                                 device.writes.end()),
            c.lastWrites);
  if (c.line[0] != '\0') { EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, c.line)) << c.line; }
}

Enumeration WithEnumeration(std::function<void(Enumeration&)> change) {
  Enumeration e;
  change(e);
  return e;
}
// Widens the set by 3 before the case's change runs, so the change can still replace it.
Enumeration Uvc15Enumeration(std::function<void(Enumeration&)> change = [](Enumeration&) {}) {
  Enumeration e;
  e.values = {0, 1, 2, 3};
  change(e);
  return e;
}

// The out-of-range write is one above the version's highest value, 3 or 4. The same fault has a
// tag four higher under UVC 1.5, such as 953 and 957 for a bad default.
INSTANTIATE_TEST_SUITE_P(
    Versions, PowerLineCases,
    testing::Values(
        PowerLineCase{"Uvc11Good", kVersionUvc11, Enumeration{}, {}, {3, 0, 1, 2}},
        // 3, automatic, is valid under UVC 1.5 and never written; 4 is tried
        PowerLineCase{"Uvc15AutomaticGood", kVersionUvc15, Uvc15Enumeration([](Enumeration& e) { e.cur = e.def = 3; }), {}, {4, 0, 1, 2}},
        // the write-back of the 3 read is refused, in the support check and after it
        PowerLineCase{"Uvc11Reads3", kVersionUvc11, WithEnumeration([](Enumeration& e) { e.cur = 3; }), {952, 798, 798}, {3, 0, 1, 2},
                      "GET_CUR returned invalid value: 3."},
        PowerLineCase{"Uvc15Reads4", kVersionUvc15, Uvc15Enumeration([](Enumeration& e) { e.cur = 4; }), {956, 798, 798},
                      {4, 0, 1, 2}, "GET_CUR returned invalid value: 4."},
        PowerLineCase{"Uvc11Default3", kVersionUvc11, WithEnumeration([](Enumeration& e) { e.def = 3; }), {953}, {3, 0, 1, 2},
                      "GET_DEF reported invalid value: 3."},
        PowerLineCase{"Uvc15Default4", kVersionUvc15, Uvc15Enumeration([](Enumeration& e) { e.def = 4; }), {957}, {4, 0, 1, 2}},
        PowerLineCase{"Uvc11Takes3", kVersionUvc11, WithEnumeration([](Enumeration& e) { e.acceptAll = true; }), {951}, {3, 0, 1, 2},
                      "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value)."},
        PowerLineCase{"Uvc15Takes4", kVersionUvc15, Uvc15Enumeration([](Enumeration& e) { e.acceptAll = true; }), {955}, {4, 0, 1, 2}},
        PowerLineCase{"Uvc11Refuses1", kVersionUvc11, WithEnumeration([](Enumeration& e) { e.values = {0, 2}; e.cur = 0; }), {954},
                      {3, 0, 1, 2}, "SET_CUR did not succeed with valid value: 1."},
        // the read-back shows 0 was not kept; the next values are still tried
        PowerLineCase{"Uvc15KeepsOldFor0", kVersionUvc15, Uvc15Enumeration([](Enumeration& e) { e.keeps = 0; }), {958}, {4, 0, 1, 2},
                      "SET_CUR did not succeed with valid value: 0."},
        // GET_DEF is mandatory in the support check too
        PowerLineCase{"DefaultStalls", kVersionUvc11, WithEnumeration([](Enumeration& e) { e.defStalls = true; }), {798, 798}, {3, 0, 1, 2},
                      "Video Control does not support the mandatory Request : GET_DEF."}),
    [](const testing::TestParamInfo<PowerLineCase>& info) { return std::string(info.param.name); });

// D10 lies in the second bmControls byte: a unit of bControlSize 1 never
// declares it, whatever follows.
TEST(PowerLine, ControlSize1IsNeverAPowerLineUnit) {
  EnumerationDevice device(WithEnumeration([](Enumeration& e) { e.values = {}; }));
  // The length of 10 is 8 bytes, one control byte and the string index, so the 04h is the string
  // index. Code that read two control bytes regardless of bControlSize would see D10 set here.
  const Bytes unit = {10, 0x24, 0x05, kPowerLineUnit, 1, 0, 0, 1, 0xFF, 0x04};  // a stray 04h where byte 2 would be
  PowerLineRun run(device, vt::SingleEntityFunction(unit), kVersionUvc11);
  // It answers GET_CUR: not declared, yet there.
  EXPECT_NE(run.fake.Find("The Power Line Frequency Control should not be supported, not listed in bmControls\n"),
            nullptr);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{794});
  // A control that is not declared is probed by reading and must not be written.
  EXPECT_TRUE(device.writes.empty());
}

}  // namespace
