// The control test course over a small simulated control behind the request
// seam: one configuration of one or two video functions, the brightness row
// (and the gamma and contrast departures), each fault the course must catch.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <videotests/component_tests.h>
#include <videotests/control_course.h>
#include <videotests/exposure_time_tests.h>
#include <videotests/focus_tests.h>
#include <videotests/hue_tests.h>
#include <videotests/iris_tests.h>
#include <videotests/pan_tilt_tests.h>
#include <videotests/pu_value_tests.h>
#include <videotests/zoom_tests.h>

#include "request_fake.h"
#include "video_fixtures.h"

namespace {

using uvctest::FakeFunction;
namespace vt = uvctest;
using uvctest::Bytes;

// A 2-byte control as a device answers it: every class request of the
// control, SET_CUR on the RES grid in [MIN, MAX], the Request Error Code.
struct Control {
  // The defaults describe a sound control: signed, -64 to 64 in steps of 1, with DEF and CUR at 0.
  // A test changes the fields it is about and can rely on the rest not adding faults of its own.
  int64_t min = -64, max = 64, res = 1, def = 0, cur = 0;
  // Width in bytes of the value answers and of what Set decodes. It is also the value GET_LEN
  // reports, so a test that changes it must give the row the same length.
  uint16_t length = 2;
  bool isSigned = true;
  uint8_t info = 0x03;
  std::set<uint8_t> stalls;  // requests that stall (code 7), by bRequest
  std::set<uint8_t> timeouts;  // requests that end in Transfer timeout, by bRequest
  uint8_t stallCode = 7;
  // An entry can only shorten an answer. The bytes are still built at full width and Answer then
  // takes the smallest length, so a number above the width has no effect.
  std::map<uint8_t, uint16_t> lengths;  // answers of another length, by bRequest
  bool absent = false;                  // every request stalls with `absentCode`
  uint8_t absentCode = 6;
  // Set then stores values outside the range or off the grid as well, and GET_CUR reads them back.
  bool acceptAll = false;
  uint8_t autoMode = 0;  // Contrast, Auto (selector 0x13)
};

// Answers requests from one Control and remembers its current value, its auto mode and the last
// error code between requests. Apart from selector 0x13 it looks at neither the selector nor the
// entity id, so one Device can stand for brightness, gamma or backlight, and for the units of two
// functions at once.
class Device {
 public:
  explicit Device(Control c) : c_(std::move(c)) {}
  Control& control() { return c_; }
  // What the Request Error Code Control answers next. A stall sets it, a request that passes the
  // stall and time-out checks clears it, and a time-out leaves it as it was.
  uint8_t code = 0;
  std::vector<uint16_t> setValues;

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    // Selector 2 on entity 0 is the Request Error Code Control. It is handled before the fault
    // checks because the course must still be able to read the code after a stall, even when the
    // control is absent. Reading it does not clear it.
    if (r.wValue == 0x0200 && (r.wIndex >> 8) == 0) {
      if (r.pInBuffer != nullptr && r.inLength >= 1) *static_cast<uint8_t*>(r.pInBuffer) = code;
      return 1;
    }
    // Contrast, Auto is split off before the fault checks, so stalls, time-outs and absence set
    // for the main control do not touch it.
    if ((r.wValue >> 8) == 0x13) return AutoMode(r);
    // Absence is tested first, so a control marked absent answers with absentCode even for a
    // request that is also listed in stalls.
    if (c_.absent) return Stalled(c_.absentCode);
    if (c_.stalls.count(r.bRequest) != 0) return Stalled(c_.stallCode);
    // The time-out returns without setting a code, since a request that got no answer has no
    // protocol error to explain.
    if (c_.timeouts.count(r.bRequest) != 0) return uvc::kTransferTimedOut;
    // Cleared before Set runs, because Set may stall and put its own code here. Clearing
    // afterwards would wipe it out.
    code = 0;
    if (r.bRequest == uvc::kSetCur) return Set(r);
    int64_t value = 0;
    switch (r.bRequest) {
      case uvc::kGetCur: value = c_.cur; break;
      case uvc::kGetMin: value = c_.min; break;
      case uvc::kGetMax: value = c_.max; break;
      case uvc::kGetRes: value = c_.res; break;
      case uvc::kGetDef: value = c_.def; break;
      case uvc::kGetLen: value = c_.length; break;
      case uvc::kGetInfo: return Answer(r, {c_.info}, 1);
      default: return Stalled(7);
    }
    const auto found = c_.lengths.find(r.bRequest);
    // GET_LEN's own two bytes, or as many as a shorter value's wLength has room for.
    const uint16_t width = r.bRequest == uvc::kGetLen ? std::min<uint16_t>(c_.length, 2) : c_.length;
    // The override replaces only the length reported for the answer. With lengths[GET_CUR] = 1 on
    // a 2-byte control, two bytes are built, one is copied and 1 is returned.
    const uint16_t length = found != c_.lengths.end() ? found->second : width;
    std::vector<uint8_t> bytes(width);
    // Values go out low byte first. The cast to unsigned keeps the two's complement pattern of
    // negative values, so -64 in two bytes becomes C0 FF.
    for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    return Answer(r, bytes, length);
  }

 private:
  // Records the reason and reports the stall. The course learns the reason only through a second
  // request, which Send answers from the recorded code.
  RETURN_CODE Stalled(uint8_t c) {
    code = c;
    return uvc::kStalled;
  }
  RETURN_CODE Answer(const tagTS_CONTROL_REQUEST& r, std::vector<uint8_t> bytes, uint16_t length) {
    // The copy is limited by the built bytes, the pretended length and the caller's buffer, so
    // neither side is overrun. The count returned is what the course sees as the transferred
    // length.
    const size_t n = std::min<size_t>({bytes.size(), length, r.inLength});
    if (r.pInBuffer != nullptr && n != 0) std::memcpy(r.pInBuffer, bytes.data(), n);
    return static_cast<RETURN_CODE>(n);
  }
  RETURN_CODE Set(const tagTS_CONTROL_REQUEST& r) {
    const auto* out = static_cast<const uint8_t*>(r.pOutBuffer);
    uint64_t raw = 0;
    // Gathers the value low byte first, as many bytes as the control is wide. The request's own
    // length is not consulted, so the caller's buffer must hold at least that many.
    for (size_t i = 0; i < c_.length; ++i) raw |= static_cast<uint64_t>(out[i]) << (8 * i);
    const unsigned bits = 8u * c_.length;
    int64_t v = static_cast<int64_t>(raw);
    // Sign extension by hand: if the top bit of the width is set, 2^bits is subtracted. For two
    // bytes, 0xFFC0 is 65472, and 65472 - 65536 gives -64.
    if (c_.isSigned && (raw >> (bits - 1)) != 0) v -= int64_t{1} << bits;
    setValues.push_back(static_cast<uint16_t>(raw));
    // The grid is counted from MIN, not from 0: with MIN 0 and RES 2, the value 127 leaves a
    // remainder of 1 and is refused. A RES of 0 skips the grid test, which would otherwise divide
    // by zero, and leaves just the range.
    const bool valid = v >= c_.min && v <= c_.max && (c_.res == 0 || (v - c_.min) % c_.res == 0);
    // Code 4 is "out of range" in the UVC error codes. The refused value is not stored, so the
    // next GET_CUR still gives the old one.
    if (!valid && !c_.acceptAll) return Stalled(4);
    c_.cur = v;
    return c_.length;
  }
  // A one-byte control with its own small set of requests: GET_INFO reports GET and SET, GET_CUR
  // and SET_CUR work on autoMode, and the rest stall with code 7. Successful requests here leave
  // the error code untouched.
  RETURN_CODE AutoMode(const tagTS_CONTROL_REQUEST& r) {
    if (r.bRequest == uvc::kGetInfo) return Answer(r, {0x03}, 1);
    if (r.bRequest == uvc::kGetCur) return Answer(r, {c_.autoMode}, 1);
    if (r.bRequest == uvc::kSetCur) {
      c_.autoMode = *static_cast<const uint8_t*>(r.pOutBuffer);
      return 1;
    }
    return Stalled(7);
  }
  Control c_;
};

// A processing unit of bControlSize `size` with its bmControls bytes.
Bytes Unit(uint8_t id, std::vector<uint8_t> bmControls, uint8_t iProcessing = 0) {
  // The first byte is a placeholder until the descriptor is complete. 0x24 marks a class-specific
  // interface descriptor and 0x05 a processing unit; then come the id, source 1, a two-byte
  // multiplier of 0 and bControlSize.
  Bytes u = {0, 0x24, 0x05, id, 1, 0, 0, static_cast<uint8_t>(bmControls.size())};
  u.insert(u.end(), bmControls.begin(), bmControls.end());
  // iProcessing directly follows bmControls. With two control bytes it therefore sits where a
  // third one would be, which the TwoControlBytes case of ContrastAuto makes use of.
  u.push_back(iProcessing);
  // Filled in last, since the length depends on bmControls: two control bytes give 8 + 2 + 1 = 11.
  u[0] = static_cast<uint8_t>(u.size());
  return u;
}

// The class-specific interrupt endpoint descriptor. Its last two bytes are wMaxTransferSize, here
// 16, the length that StatusReadsAskForWMaxTransferSize expects of the posted reads.
const Bytes kClassInterruptEndpoint = {5, 0x25, 0x03, 16, 0};

// Lays out one video function: association, control interface, header and units, interrupt
// endpoint, then the streaming interface. It takes two interface numbers, vc and vc + 1, so a
// second function must start at vc + 2.
Bytes Function(uint8_t vc, std::vector<Bytes> units, bool classEndpoint = true, bool misplaced = false) {
  Bytes entities;
  for (const Bytes& u : units) entities.insert(entities.end(), u.begin(), u.end());
  // The header states the total size of the units, so they have to be joined before it can be
  // built.
  const Bytes header = vt::ControlHeader(static_cast<uint16_t>(entities.size()), {static_cast<uint8_t>(vc + 1)});
  Bytes f = vt::Concat({vt::Association(vc, 2), vt::VideoControl(vc)});
  // The same bytes in the wrong order: the units come before the header that should introduce
  // them.
  if (misplaced) f = vt::Concat({f, entities, header});
  else f = vt::Concat({f, header, entities});
  f = vt::Concat({f, vt::Endpoint(0x83, 0x03)});
  // The class-specific descriptor must directly follow the standard endpoint it belongs to.
  // Without it the endpoint still exists but states no transfer size.
  if (classEndpoint) f = vt::Concat({f, kClassInterruptEndpoint});
  return vt::Concat({f, vt::VideoStreaming(static_cast<uint8_t>(vc + 1))});
}

// Runs the whole course in its constructor, so a test only reads the results afterwards. The
// services keep a reference to the device, which must outlive their use. The configuration is
// viewed, not copied, by the constructor, and a temporary passed as argument lives long enough for
// that.
struct CourseRun {
  FakeFunction fake;
  uvc::RequestServices services;
  bool endpointOpen = false;
  int opened = 0;
  int closed = 0;
  TEST_STATUS status = 0;

  CourseRun(Device& device, const Bytes& configuration, const uvc::ControlTestRow& row, bool hasEndpoint = true) {
    fake.hasEndpoint = hasEndpoint;
    services = fake.Services();
    // Only sending is redirected to the device. The remaining services stay those of the fake,
    // which collects the lines, the tagged rows and the posted reads that the tests look at.
    services.send = [&device](const tagTS_CONTROL_REQUEST& r) { return device.Send(r); };
    uvc::CourseServices course;
    course.requests = [this]() -> const uvc::RequestServices& { return services; };
    // Counts attempts, not successes: without an endpoint the counter still rises and the answer
    // is false. That is why a run can end with opened at 1 and closed at 0.
    course.openStatusEndpoint = [this, hasEndpoint](uvc::Position, uint16_t) {
      ++opened;
      return hasEndpoint;
    };
    course.closeStatusEndpoint = [this] { ++closed; };
    const uvc::BlockView block(configuration.data(), configuration.size());
    status = uvc::RunControlCourse(row, course, block, static_cast<uint16_t>(configuration.size()), TEST_STATUS_SUCCESS);
  }
  // The tags in the order they were logged, repeats kept, so a comparison checks order and number
  // as well as presence.
  std::vector<uint32_t> Tags() const {
    std::vector<uint32_t> tags;
    for (const auto& r : fake.rows) tags.push_back(r.second);
    return tags;
  }
};

const uvc::ControlTestRow& Brightness() { return uvc::PuValueTestRow(uvc::PuValueTest::Brightness); }

// Two interfaces: the control interface 0 and the streaming interface 1 that Function adds.
Bytes OneFunction(std::vector<Bytes> units, bool classEndpoint = true) {
  return vt::Configuration(2, {Function(0, std::move(units), classEndpoint)});
}

// ---------------------------------------------------------------- faults of the course

struct CourseCase {
  const char* name;
  Control control;
  std::vector<uint8_t> bmControls;
  // The complete list expected. An empty one means the run must pass, since the test derives the
  // expected FAIL bit from it.
  std::vector<uint32_t> tags;
  const char* line;  // one line the run must hold (at error unless empty)
};
class CourseFaults : public ::testing::TestWithParam<CourseCase> {};
TEST_P(CourseFaults, TagsInOrderAndTheStatus) {
  const CourseCase& c = GetParam();
  Device device(c.control);
  CourseRun run(device, OneFunction({Unit(2, c.bmControls)}), Brightness());
  EXPECT_EQ(run.Tags(), c.tags);
  EXPECT_EQ((run.status & TEST_STATUS_FAIL) != 0, !c.tags.empty());
  if (c.line[0] != '\0') { EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, c.line)) << c.line; }
  // Holds for faulty controls too: the status endpoint is opened once and closed once, and no read
  // is left pending, however the course fares.
  EXPECT_EQ(run.opened, 1);
  EXPECT_EQ(run.closed, 1);
  EXPECT_EQ(run.fake.inFlight, 0);
}
// Starts from the sound default control, so each case states only its departure from it.
Control With(std::function<void(Control&)> change) {
  Control c;
  change(c);
  return c;
}
// Bit 0 of the first bmControls byte lists brightness; the cases with 0x00 leave it out and expect
// the device to refuse it with code 6. The numbers sit close to the limits: DEF 65 is one above
// MAX 64, and DEF 127 is inside 0 to 255 but off a grid of 2 from 0. With RES 0 a range of -64 to
// 64 fails, while MIN = MAX = 0 passes because no other value is left to try.
INSTANTIATE_TEST_SUITE_P(
    Rows, CourseFaults,
    ::testing::Values(
        CourseCase{"Good", Control{}, {0x5B, 0x17}, {}, ""},
        CourseCase{"GetCurStalls", With([](Control& c) { c.stalls = {uvc::kGetCur}; }), {0x01, 0}, {795, 798, 942},
                   "The expected Brightness Control is missing."},
        CourseCase{"GetDefStallsCode7", With([](Control& c) { c.stalls = {uvc::kGetDef}; }), {0x01, 0}, {798, 798},
                   "Video Control does not support the mandatory Request : GET_DEF."},
        CourseCase{"SetCurStalls", With([](Control& c) { c.stalls = {uvc::kSetCur}; }), {0x01, 0},
                   {798, 798, 942}, "Video Control does not support the mandatory Request : SET_CUR."},
        CourseCase{"OneByteGetCur", With([](Control& c) { c.lengths[uvc::kGetCur] = 1; }), {0x01, 0}, {806, 942},
                   "The requests does not return the correct size of parameter."},
        CourseCase{"InfoWithoutSet", With([](Control& c) { c.info = 0x01; }), {0x01, 0}, {797},
                   "GET_INFO does not match supported Requests\n"},
        CourseCase{"InfoStalls", With([](Control& c) { c.stalls = {uvc::kGetInfo}; }), {0x01, 0}, {798, 797}, ""},
        // Its own value 5 is refused (below MIN): the write-backs fail too.
        CourseCase{"MinAboveMaxSigned", With([](Control& c) { c.min = 10; c.max = 5; c.def = 5; c.cur = 5; }),
                   {0x01, 0}, {798, 798, 805, 802}, "Video Control has a MIN>MAX."},
        CourseCase{"MinBelowMaxSigned", With([](Control& c) { c.min = -5; c.max = 5; }), {0x01, 0}, {}, ""},
        CourseCase{"DefaultOutside", With([](Control& c) { c.def = 65; }), {0x01, 0}, {802},
                   "The Control has an invalid default valuev."},
        CourseCase{"Res2Def127", With([](Control& c) { c.min = 0; c.max = 255; c.res = 2; c.def = 127; }), {0x01, 0},
                   {802, 804, 944}, "The Control has an invalid default value."},
        CourseCase{"OutOfRangeTaken", With([](Control& c) { c.acceptAll = true; }), {0x01, 0}, {943},
                   "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value)."},
        CourseCase{"Res0Walks", With([](Control& c) { c.res = 0; }), {0x01, 0}, {942},
                   "SET_CUR Failed with a valid value."},
        CourseCase{"Res0NoRoom", With([](Control& c) { c.res = 0; c.min = 0; c.max = 0; }), {0x01, 0}, {}, ""},
        CourseCase{"AbsentCode6", With([](Control& c) { c.absent = true; }), {0x00, 0}, {}, ""},
        CourseCase{"AbsentCode7", With([](Control& c) { c.absent = true; c.absentCode = 7; }), {0x00, 0}, {812},
                   "The Control is not supported but the Request Error Code Control does not answer invalid control "
                   "(reply was : 0x07)."},
        CourseCase{"UnlistedAnswers", Control{}, {0x00, 0}, {794},
                   "The BRIGHTNESS Control should not be supported, not listed in bmControls\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlCourse, UnsignedRowComparesUnsigned) {
  // Raw MIN 0x8000 and MAX 0x7FFF: brightness (signed) has MIN < MAX, gamma (unsigned) MIN > MAX.
  Control c;
  // In two bytes -32768 is sent as 0x8000 and 32767 as 0x7FFF, the same patterns the gamma device
  // sends below.
  c.min = -32768;
  c.max = 32767;
  c.def = 0;
  // Without a resolution gamma's own bounds of 1 and 500 are not judged, so they do not mix with
  // the MIN and MAX comparison.
  c.res = 0;
  Device brightness(c);
  // 0x21 sets bits 0 and 5, brightness and gamma, so the same descriptor serves both rows.
  CourseRun b(brightness, OneFunction({Unit(2, {0x21, 0})}), Brightness());
  // Only the absence of 805 is asked for. Other rows may be logged, as RES 0 over a wide range is
  // itself a fault.
  for (uint32_t tag : b.Tags()) EXPECT_NE(tag, 805u);
  Device gamma(c);
  // The device must decode SET_CUR the way the row does, so signedness and limits change together:
  // 0x8000 is now 32768.
  gamma.control().isSigned = false;
  gamma.control().min = 0x8000;
  gamma.control().max = 0x7FFF;
  CourseRun g(gamma, OneFunction({Unit(2, {0x21, 0})}), uvc::PuValueTestRow(uvc::PuValueTest::Gamma));
  EXPECT_NE(std::find(g.Tags().begin(), g.Tags().end(), 805u), g.Tags().end());
}

// Rows of other value lengths: the range test and the limits in the row's
// own width (one byte unsigned, four bytes unsigned past 24 bits).
TEST(ControlCourse, OneAndFourByteRowsWorkInTheirWidth) {
  struct WidthCase {
    uint16_t length;
    int64_t min, max, def;
    const char* walk;
  };
  // The call count is the range divided by the step, rounded down. The first case gives 10 / 1 =
  // 10. In the second the device reports RES 1, but the expected step is 0x2710 = 10000, so
  // 16777215 / 10000 gives 1677. MAX 0x01000000 has only bit 24 set, so a course that dropped the
  // fourth byte would see 0.
  for (const WidthCase& w : {WidthCase{1, 0, 10, 5,
                                       "Calling SET_CUR for valid values within range: min=0x00, max=0x0A, "
                                       "resolution=0x01.\n....(10 calls total)"},
                             WidthCase{4, 1, 0x01000000, 156,
                                       "Calling SET_CUR for valid values within range: min=0x00000001, "
                                       "max=0x01000000, resolution=0x00002710.\n....(1677 calls total)"}}) {
    Control c;
    c.length = w.length;
    c.isSigned = false;
    c.min = w.min;
    c.max = w.max;
    c.def = w.def;
    c.cur = w.def;
    Device device(c);
    // A copy, because the row returned by Brightness is shared and constant. Length and signedness
    // are then matched to the device, which decodes SET_CUR by its own settings.
    uvc::ControlTestRow row = Brightness();
    row.length = w.length;
    row.isSigned = false;
    row.resolutionTag = 0;
    CourseRun run(device, OneFunction({Unit(2, {0x01, 0})}), row);
    EXPECT_EQ(run.Tags(), (std::vector<uint32_t>{})) << w.length;
    EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, w.walk)) << w.length;
  }
}

TEST(ControlCourse, GammaBoundsOnlyWithAResolution) {
  Control c;
  c.isSigned = false;
  c.min = 0;
  c.max = 600;
  c.def = 100;
  c.cur = 100;
  Device device(c);
  CourseRun run(device, OneFunction({Unit(2, {0x20, 0})}), uvc::PuValueTestRow(uvc::PuValueTest::Gamma));
  // MIN 0 is below 1 and MAX 600 is above 500, one row each. RES keeps its default of 1, which is
  // what lets these checks run.
  EXPECT_EQ(run.Tags(), (std::vector<uint32_t>{979, 980}));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, "MIN is less than 1."));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, "MAX is more than 500."));
  Control none = c;
  none.res = 0;
  Device without(none);
  CourseRun quiet(without, OneFunction({Unit(2, {0x20, 0})}), uvc::PuValueTestRow(uvc::PuValueTest::Gamma));
  // Neither bound without a resolution; the range cannot be walked by 0, so the range test's row fails.
  EXPECT_EQ(quiet.Tags(), (std::vector<uint32_t>{981}));
  Control good = c;
  // Exactly on both bounds, which shows that they are inclusive. DEF and CUR sit on MIN as well.
  good.min = 1;
  good.max = 500;
  good.def = 1;
  good.cur = 1;
  Device fine(good);
  CourseRun passes(fine, OneFunction({Unit(2, {0x20, 0})}), uvc::PuValueTestRow(uvc::PuValueTest::Gamma));
  EXPECT_EQ(passes.Tags(), (std::vector<uint32_t>{}));
}

TEST(ControlCourse, BacklightHasNoResolutionTagAndNeedsTwoControlBytes) {
  Control c;
  c.min = 0;
  c.max = 4;
  c.res = 2;
  c.def = 2;
  c.cur = 2;
  Device device(c);
  // Backlight compensation is bit 8 of bmControls, that is bit 0 of the second byte. The range 0
  // to 4 in steps of 2 allows 0, 2 and 4, so DEF 2 is on the grid.
  CourseRun run(device, OneFunction({Unit(2, {0x00, 0x01})}), uvc::PuValueTestRow(uvc::PuValueTest::BacklightCompensation));
  EXPECT_EQ(run.Tags(), (std::vector<uint32_t>{}));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Backlight Compensation Control is supported, so beginning tests."));
  // bControlSize 1: handled as absent, whatever follows bmControls.
  Control gone = c;
  gone.absent = true;
  Device absent(gone);
  // Gain is bit 9 and would need a second control byte. The device refuses with code 6, as a
  // control that is not listed should, so the run ends at "not supported".
  CourseRun small(absent, OneFunction({Unit(2, {0x00})}), uvc::PuValueTestRow(uvc::PuValueTest::Gain));
  EXPECT_TRUE(small.fake.Has(TEST_STATUS_INFO, "Gain Control is not supported."));
}

TEST(ControlCourse, LimitsCarryOverToTheNextUnit) {
  // The second unit's MIN, MAX, DEF and RES requests stall: the first unit's stay in force.
  Control c;
  Device device(c);
  FakeFunction unused;
  const Bytes configuration = OneFunction({Unit(2, {0x01, 0}), Unit(3, {0x01, 0})});
  // Counts the limit requests refused for the second unit, not units.
  int units = 0;
  uvc::RequestServices services = unused.Services();
  services.send = [&](const tagTS_CONTROL_REQUEST& r) {
    // The high byte of wIndex is the entity id, and the second unit was built with id 3.
    // Everything not refused here goes to the one shared Device.
    const bool second = (r.wIndex >> 8) == 3;
    if (second && (r.bRequest == uvc::kGetMin || r.bRequest == uvc::kGetMax || r.bRequest == uvc::kGetRes ||
                   r.bRequest == uvc::kGetDef)) {
      ++units;
      return static_cast<RETURN_CODE>(0x80004003u);  // no answer, not a STALL
    }
    return device.Send(r);
  };
  uvc::CourseServices course;
  course.requests = [&]() -> const uvc::RequestServices& { return services; };
  course.openStatusEndpoint = [](uvc::Position, uint16_t) { return true; };
  course.closeStatusEndpoint = [] {};
  const uvc::BlockView block(configuration.data(), configuration.size());
  const TEST_STATUS status =
      uvc::RunControlCourse(Brightness(), course, block, static_cast<uint16_t>(configuration.size()), TEST_STATUS_SUCCESS);
  // Shows that the course did ask the second unit for its limits. Without this check, a course
  // that skipped the requests would pass for one that carries the values over.
  EXPECT_GE(units, 4);
  // The range test of the second unit ran over -64..64 again (128 values).
  size_t walks = 0;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and ignores the numbers that follow. One walk is expected per unit.
  for (const auto& l : unused.lines)
    if (l.text.rfind("Calling SET_CUR for valid values within range", 0) == 0) ++walks;
  EXPECT_EQ(walks, 2u);
  // Only the second unit's refused mandatory requests fail; its limits are the first unit's, which are sound.
  EXPECT_NE(status & TEST_STATUS_FAIL, 0u);
  for (const auto& row : unused.rows) EXPECT_EQ(row.second, 798u);
}

TEST(ControlCourse, MisplacedHeaderFailsAndTheNextFunctionIsTested) {
  Device device(Control{});
  // Four interfaces for two functions. Only the first has its units ahead of the header.
  const Bytes configuration =
      vt::Configuration(4, {Function(0, {Unit(2, {0x01, 0})}, true, true), Function(2, {Unit(2, {0x01, 0})})});
  CourseRun run(device, configuration, Brightness());
  EXPECT_EQ(run.Tags(), (std::vector<uint32_t>{560}));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, "Video Control Interface Header is misplaced."));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "BRIGHTNESS Control is effectively supported."));
  // The first function is given up before its endpoint is opened, so the single opening belongs to
  // the second.
  EXPECT_EQ(run.opened, 1);
  size_t separators = 0;
  for (const auto& l : run.fake.lines) separators += l.text == "----------------------------------------\n";
  EXPECT_EQ(separators, 2u);
}

TEST(ControlCourse, AsynchronousWithoutEndpointAbortsTheTest) {
  Control c;
  // 0x13 is GET and SET (0x03) plus bit 4, the asynchronous flag of GET_INFO.
  c.info = 0x13;
  Device device(c);
  const Bytes configuration =
      vt::Configuration(4, {Function(0, {Unit(2, {0x01, 0})}), Function(2, {Unit(2, {0x01, 0})})});
  // The last argument removes the endpoint on both sides: the fake reports none, and opening it
  // fails.
  CourseRun run(device, configuration, Brightness(), false);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ABORT, "Control is asynchronous, but there is no Interrupt Endpoint."));
  EXPECT_NE(run.status & TEST_STATUS_ABORT, 0u);
  EXPECT_EQ(run.opened, 1);  // the second function is never reached
  EXPECT_EQ(run.closed, 0);  // nothing was open
}

TEST(ControlCourse, AsynchronousWithoutStatusBufferFailsOnAMissingInterrupt) {
  Control c;
  c.info = 0x13;
  Device device(c);
  // Reads are posted but no packet ever comes.
  CourseRun run(device, OneFunction({Unit(2, {0x01, 0})}, false), Brightness());
  // 799 twice: GET_INFO against the missing class-specific endpoint, then the
  // write-back of the current value that no interrupt confirms.
  EXPECT_EQ(run.Tags(), (std::vector<uint32_t>{798, 799, 799, 942}));
  // Reads that never complete must be taken back before the course returns.
  EXPECT_EQ(run.fake.inFlight, 0);
}

// A GET_CUR that fails otherwise than by a STALL is no missing control (its
// time-outs are judged where the other checks read the value).
TEST(ControlCourse, GetCurFailingOtherwiseIsNoMissingControl) {
  Device device(With([](Control& c) { c.timeouts = {uvc::kGetCur}; }));
  CourseRun run(device, OneFunction({Unit(2, {0x01, 0})}), Brightness());
  // Tags builds a new vector at each call, so one result is kept and both iterators below come
  // from it.
  const std::vector<uint32_t> tags = run.Tags();
  EXPECT_EQ(std::find(tags.begin(), tags.end(), 795u), tags.end());
  EXPECT_EQ(run.fake.Find("The expected Brightness Control is missing."), nullptr);
}

// A limit read that fails otherwise than by a STALL is not reported; its
// variable keeps the value it had.
TEST(ControlCourse, LimitReadTimingOutIsNotReported) {
  Device device(With([](Control& c) { c.timeouts = {uvc::kGetMin}; }));
  CourseRun run(device, OneFunction({Unit(2, {0x01, 0})}), Brightness());
  EXPECT_EQ(run.fake.Find("Video Control does not support the mandatory Request : GET_MIN."), nullptr);
  // The device's code stays 0 after a time-out, so a course that asked for it anyway would log
  // this line.
  EXPECT_EQ(run.fake.Find("Video Control : the Request Error Code Control returned : 0x00."), nullptr);
}

TEST(ControlCourse, StatusReadsAskForWMaxTransferSize) {
  Control c;
  // The asynchronous flag makes the course listen on the status endpoint, which is where the read
  // lengths come from.
  c.info = 0x13;
  Device device(c);
  CourseRun run(device, OneFunction({Unit(2, {0x01, 0})}), Brightness());
  // An assertion that stops the test, because front() on an empty vector is undefined.
  ASSERT_FALSE(run.fake.readLengths.empty());
  EXPECT_EQ(run.fake.readLengths.front(), 16u);
}

TEST(ControlCourse, NoVideoControlInterfaceEndsTheTest) {
  Device device(Control{});
  // Class 0x0E with subclass 0x02 is a video streaming interface, so the configuration has video
  // in it but no control interface.
  const Bytes configuration = vt::Configuration(1, {vt::Interface(0, 0, 0, 0x0E, 0x02)});
  CourseRun run(device, configuration, Brightness());
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, "Could not find a Video Control Interface."));
  // The line is logged at error, yet the returned status stays at success. The pan-tilt row below
  // differs in just this.
  EXPECT_EQ(run.status, TEST_STATUS_SUCCESS);
  EXPECT_EQ(run.opened, 0);
}

// A test that keeps no status of its own ends there with an abort.
TEST(ControlCourse, NoVideoControlInterfaceAbortsARowThatSaysSo) {
  Device device(Control{});
  const Bytes configuration = vt::Configuration(1, {vt::Interface(0, 0, 0, 0x0E, 0x02)});
  CourseRun run(device, configuration, uvc::PanTiltTestRow(uvc::PanTiltTest::Relative));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ABORT, "Could not find a Video Control Interface."));
  EXPECT_FALSE(run.fake.Has(TEST_STATUS_ERROR, "Could not find a Video Control Interface."));
  // The abort bit is added to the status handed in, not put in its place.
  EXPECT_EQ(run.status, TEST_STATUS_SUCCESS | TEST_STATUS_ABORT);
  EXPECT_EQ(run.opened, 0);
}

// ---------------------------------------------------------------- Contrast, Auto

struct AutoCase {
  const char* name;
  std::vector<uint8_t> bmControls;
  // The value Contrast, Auto holds before the run; modeAfter is what it must hold afterwards. Only
  // 1 counts as automatic and is set to 0, while 2 must be left as it is.
  uint8_t mode;
  bool switched;
  uint8_t modeAfter;
  uint8_t iProcessing = 0;
};
class ContrastAuto : public ::testing::TestWithParam<AutoCase> {};
TEST_P(ContrastAuto, SwitchedToManualOnlyWhenAutomatic) {
  const AutoCase& c = GetParam();
  Control control;
  // A sound contrast control, so that the empty tag list below fails only if handling the auto
  // control itself causes a row.
  control.min = 0;
  control.max = 95;
  control.def = 32;
  control.autoMode = c.mode;
  Device device(control);
  CourseRun run(device, OneFunction({Unit(2, c.bmControls, c.iProcessing)}), uvc::PuValueTestRow(uvc::PuValueTest::Contrast));
  EXPECT_EQ(run.fake.Has(TEST_STATUS_INFO, "CONTRAST AUTO control switched to manual mode."), c.switched);
  EXPECT_EQ(device.control().autoMode, c.modeAfter);
  EXPECT_EQ(run.Tags(), (std::vector<uint32_t>{}));
}
// In the first byte 0x02 is bit 1, contrast. Contrast, Auto is bit 18, which is 0x04 in the third
// byte, while 0x03 there gives bits 16 and 17. In the last case bControlSize is 2, so a course
// reading a third byte would pick up iProcessing and wrongly find the bit set.
INSTANTIATE_TEST_SUITE_P(Rows, ContrastAuto,
                         ::testing::Values(AutoCase{"Automatic", {0x02, 0, 0x04}, 1, true, 0},
                                           AutoCase{"Manual", {0x02, 0, 0x04}, 0, false, 0},
                                           AutoCase{"OtherMode", {0x02, 0, 0x04}, 2, false, 2},
                                           // D16 and D17 (the analog video controls) are not D18
                                           AutoCase{"AnalogVideoOnly", {0x02, 0, 0x03}, 1, false, 1},
                                           // bit 2 of iProcessing is not bmControls D18
                                           AutoCase{"TwoControlBytes", {0x02, 0x04}, 1, false, 1, 0x04}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ContrastAutoLines, NotSetLineAndReadFailureEndsTheTest) {
  Control control;
  control.min = 0;
  control.max = 95;
  Device device(control);
  CourseRun run(device, OneFunction({Unit(2, {0x02, 0, 0x04})}), uvc::PuValueTestRow(uvc::PuValueTest::Contrast));
  // autoMode is 0 by default, so the control is present and already manual.
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "CONTRAST AUTO control is not set"));

  FakeFunction unused;
  uvc::RequestServices services = unused.Services();
  Device stalls(control);
  services.send = [&](const tagTS_CONTROL_REQUEST& r) {
    if ((r.wValue >> 8) == 0x13) {
      // Written into the device's own code, because the request for the error code that follows is
      // passed on to Send and answered from there.
      stalls.code = 6;  // invalid control
      return uvc::kStalled;
    }
    return stalls.Send(r);
  };
  uvc::CourseServices course;
  course.requests = [&]() -> const uvc::RequestServices& { return services; };
  course.openStatusEndpoint = [](uvc::Position, uint16_t) { return true; };
  int closed = 0;
  course.closeStatusEndpoint = [&] { ++closed; };
  const Bytes configuration = OneFunction({Unit(2, {0x02, 0, 0x04})});
  const uvc::BlockView block(configuration.data(), configuration.size());
  const TEST_STATUS status = uvc::RunControlCourse(uvc::PuValueTestRow(uvc::PuValueTest::Contrast), course, block,
                                                   static_cast<uint16_t>(configuration.size()), TEST_STATUS_SUCCESS);
  EXPECT_TRUE(unused.Has(TEST_STATUS_ABORT, "CONTRAST AUTO control read failed."));
  const vt::LoggedLine* code = unused.Find(" * Request Error Code Control returned : 0x06. (invalid control)");
  // Must be found before its status and verbosity are read through the pointer.
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->status, TEST_STATUS_ABORT);
  EXPECT_EQ(code->verbosity, 3u);
  EXPECT_NE(status & TEST_STATUS_ABORT, 0u);
  // The abort comes before the contrast control itself is examined.
  EXPECT_EQ(unused.Find("CONTRAST Control is effectively supported."), nullptr);
  // Here the endpoint was open when the test was aborted, so it must still be closed.
  EXPECT_EQ(closed, 1);
}

// ---------------------------------------------------------------- step 11's optional SET_CUR

// A control whose GET_INFO reports GET alone (no SET) and whose SET_CUR
// stalls with "invalid control": a row whose step 11 tries SET_CUR as an
// optional request says so at info and passes; the rows that hand step 11
// GET_INFO's SET bit try it as a request the control need not answer, and
// a STALL without "invalid request" then fails step 11 (798).
struct OptionalSetCase {
  const char* name;
  const uvc::ControlTestRow& (*row)();
  bool fails798;
};

// The control's entity as the row finds it: its kind, its bit in a
// bmControls of three bytes, a camera terminal's wTerminalType.
Bytes EntityOf(const uvc::ControlTestRow& row, uint8_t id) {
  // bControlSize, three bytes of bmControls and two bytes after them. With bControlSize at offset
  // 7, as in a processing unit, that makes 7 + 1 + 3 + 2 = 13 bytes, the rest zero.
  Bytes d(row.controlSizeOffset + 1u + 3u + 2u, 0);
  d[0] = static_cast<uint8_t>(d.size());
  d[1] = 0x24;
  d[2] = row.entityKind;
  d[3] = id;
  // A terminal type of 0 marks a row whose control is not on a terminal. Otherwise the type goes
  // in low byte first.
  if (row.terminalType != 0) {
    d[4] = static_cast<uint8_t>(row.terminalType & 0xFF);
    d[5] = static_cast<uint8_t>(row.terminalType >> 8);
  } else {
    d[4] = 1;  // a processing unit's bSourceID
  }
  d[row.controlSizeOffset] = 3;
  // The single bit set is the row's own, so other controls of the entity count as not listed.
  // controlByte must be 0 to 2 to stay inside bmControls.
  d[row.controlSizeOffset + 1u + row.controlByte] = row.controlMask;
  return d;
}

// The course of `row` over that control; the lines and rows it logged.
void RunOverGetOnlyControl(const uvc::ControlTestRow& row, FakeFunction& fake) {
  uvc::RequestServices services = fake.Services();
  uint8_t code = 0;
  services.send = [&](const tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    // Entity 0 is the interface, and requests to it are answered as reads of the error code. The
    // tested entity therefore needs an id other than 0; it gets 3.
    if ((r.wIndex >> 8) == 0) {
      if (r.pInBuffer != nullptr) *static_cast<uint8_t*>(r.pInBuffer) = code;
      return 1;
    }
    // Requests to other selectors stall like SET_CUR does, so a related auto control appears to be
    // absent.
    if ((r.wValue >> 8) != row.selector || r.bRequest == uvc::kSetCur) {
      code = 6;  // invalid control
      return uvc::kStalled;
    }
    auto* in = static_cast<uint8_t*>(r.pInBuffer);
    if (in == nullptr) return 0;
    // Zeros serve as MIN, MAX, DEF and CUR, which leaves a range of one value. The lines below
    // then fill in the answers that must not be 0.
    std::fill_n(in, r.inLength, uint8_t{0});
    if (r.bRequest == uvc::kGetInfo) in[0] = uvc::kInfoGet;
    // Only the low byte is written, the high one being zero already. The length comes from the
    // row, so it matches what the course expects.
    if (r.bRequest == uvc::kGetLen && r.inLength >= 2) in[0] = static_cast<uint8_t>(row.length);
    if (r.bRequest == uvc::kGetRes) in[0] = 1;
    // GET_INFO is one byte long whatever the buffer; the other answers fill the length asked for,
    // so no size fault is logged.
    return static_cast<RETURN_CODE>(r.bRequest == uvc::kGetInfo ? 1 : r.inLength);
  };
  uvc::CourseServices course;
  course.requests = [&]() -> const uvc::RequestServices& { return services; };
  course.openStatusEndpoint = [](uvc::Position, uint16_t) { return true; };
  course.closeStatusEndpoint = [] {};
  const Bytes configuration = uvctest::SingleEntityFunction(EntityOf(row, 3));
  const uvc::BlockView block(configuration.data(), configuration.size());
  (void)uvc::RunControlCourse(row, course, block, static_cast<uint16_t>(configuration.size()), TEST_STATUS_SUCCESS);
}

class OptionalSetCurTest : public testing::TestWithParam<OptionalSetCase> {};

TEST_P(OptionalSetCurTest, IsTriedAsTheRowSays) {
  const OptionalSetCase& c = GetParam();
  FakeFunction fake;
  RunOverGetOnlyControl(c.row(), fake);
  std::vector<uint32_t> tags;
  for (const auto& r : fake.rows) tags.push_back(r.second);
  const bool logged798 = std::find(tags.begin(), tags.end(), 798u) != tags.end();
  EXPECT_EQ(logged798, c.fails798) << testing::PrintToString(fake.Texts());
  // The two outcomes exclude each other: either the info line about the optional request appears,
  // or row 798 does.
  EXPECT_EQ(fake.Has(TEST_STATUS_INFO, "Video Control does not support the optional request : SET_CUR."), !c.fails798)
      << testing::PrintToString(fake.Texts());
}

// These four bind the arguments of their row lookups so that they fit the plain function pointer
// in OptionalSetCase. HueRow and WhiteBalanceComponentRow are passed as they are.
const uvc::ControlTestRow& ExposureAbsolute() { return uvc::ExposureTimeTestRow(uvc::ExposureTimeTest::Absolute, 0); }
const uvc::ControlTestRow& FocusAbsolute() { return uvc::FocusTestRow(uvc::FocusTest::Absolute, 0); }
const uvc::ControlTestRow& ZoomAbsolute() { return uvc::ZoomTestRow(uvc::ZoomTest::Absolute); }
const uvc::ControlTestRow& IrisAbsolute() { return uvc::IrisTestRow(uvc::IrisTest::Absolute, 0); }

INSTANTIATE_TEST_SUITE_P(
    Rows, OptionalSetCurTest,
    testing::Values(OptionalSetCase{"ExposureTimeAbsolute", ExposureAbsolute, false},
                    OptionalSetCase{"FocusAbsolute", FocusAbsolute, false},
                    OptionalSetCase{"Hue", uvc::HueRow, false},
                    OptionalSetCase{"WhiteBalanceComponent", uvc::WhiteBalanceComponentRow, false},
                    OptionalSetCase{"ZoomAbsoluteTakesTheBit", ZoomAbsolute, true},
                    OptionalSetCase{"IrisAbsoluteTakesTheBit", IrisAbsolute, true}),
    [](const testing::TestParamInfo<OptionalSetCase>& info) { return std::string(info.param.name); });

// The exposure time (absolute) test takes step 10 right after step 7: the
// course asks GET_INFO for the asynchronous flag once, not again after step 9.
TEST(ExposureAbsoluteCourse, AsksTheAsynchronousFlagOnce) {
  FakeFunction fake;
  // This device reports GET alone, so the asynchronous bit is clear and the course logs the "not
  // asynchronous" line counted below.
  RunOverGetOnlyControl(ExposureAbsolute(), fake);
  const std::vector<std::string> texts = fake.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "GET_INFO reports that the control is not asynchronous."), 1)
      << testing::PrintToString(texts);
  const auto asked = std::find(texts.begin(), texts.end(), "GET_INFO reports that the control is not asynchronous.");
  const auto read = std::find(texts.begin(), texts.end(), "Exposure Time (Absolute) Control is effectively supported.");
  // Both iterators point into the same vector, so the comparison is one of log order: the flag is
  // asked for before the control is reported as supported.
  EXPECT_LT(asked, read);
}

}  // namespace
