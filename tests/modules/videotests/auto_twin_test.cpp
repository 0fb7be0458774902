// The automatic twin tests (temperature auto, contrast auto) and the
// temperature test over the course, against a processing unit that holds a
// value control while its twin is 1: its GET_INFO flags, the status packets
// each accepted write sends (and in which order), and its faults.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <desckit/assertions.h>
#include <videotests/auto_twin_tests.h>

#include "request_fake.h"
#include "video_fixtures.h"

namespace {

namespace vt = uvctest;
using uvc::AutoTwinTest;
using uvctest::Bytes;

constexpr uint8_t kUnit = 2;
constexpr uint8_t kInfoAsync = 0x10;
constexpr uint8_t kInfoAutoUpdate = 0x08;

// One processing unit: a twin (one byte, 0 or 1) and the value control it
// holds while at 1 (two bytes, MIN..MAX by RES).
struct Twin {
  uint8_t twinSelector = 0x0B;
  uint8_t heldSelector = 0x0A;
  uint8_t mode = 0;            // the twin's value
  uint8_t def = 0;             // its GET_DEF
  uint8_t twinInfo = 0x03;     // D4 asynchronous, D3 AutoUpdate
  uint8_t heldInfo = 0x03;     // the same of the held control (D2|D3 added while held)
  bool ownPacketFirst = false;  // the twin's own value change before the held control's info change
  int16_t min = 2800, max = 6500, res = 50, heldDef = 4600;
  int16_t held = 4600;
  // Faults.
  bool acceptInvalid = false;   // the twin takes 2
  bool refuseSwitch = false;    // the twin refuses every write (code 4)
  bool takesWhileHeld = false;  // the held control takes writes in automatic mode
  bool refuseHeld = false;      // the held control refuses every write (code 4)
  uint8_t heldCode = 2;         // the code of a write refused in automatic mode
  bool wrongInfoValue = false;  // the held control's info change has bit 2 the other way
  bool noInfoChange = false;    // a switch sends no info change of the held control
  bool wrongEvent = false;      // ... sends it with bEvent 1
  uint8_t statusType = 1;       // the bStatusType byte of its packets (reserved high nibble set: 11h)
  bool twinCurStalls = false;   // the twin's GET_CUR stalls (code 7)
  RETURN_CODE twinCurFails = 0; // the twin's GET_CUR fails with this code (no STALL)
  bool autoUpdateWhileHeld = true;  // held, the control reports D3 beside D2
};

class TwinUnit {
 public:
  explicit TwinUnit(Twin t) : t_(t) {}
  uint8_t code = 0;
  std::deque<Bytes> packets;
  std::vector<uint8_t> switches;  // the twin's accepted SET_CUR values, in order
  int heldWrites = 0;
  int codeReadsAfterFailedRead = 0;  // Request Error Code reads right after a twinCurFails answer
  uint8_t Mode() const { return t_.mode; }

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    packets.clear();  // a packet no read took is gone at the next request
    const bool afterFailedRead = std::exchange(failedRead_, false);
    if ((r.wIndex >> 8) == 0) {
      codeReadsAfterFailedRead += afterFailedRead;
      return Answer(r, {code});
    }
    const uint8_t selector = static_cast<uint8_t>(r.wValue >> 8);
    code = 0;
    if (selector == t_.twinSelector) return TwinRequest(r);
    if (selector == t_.heldSelector) return HeldRequest(r);
    return Stalled(6);
  }
  std::unique_ptr<uvc::StatusRead> NewRead() { return std::make_unique<Read>(*this); }

 private:
  class Read : public uvc::StatusRead {
   public:
    explicit Read(TwinUnit& u) : u_(u) {}
    RETURN_CODE Start(uint8_t* buffer, uint32_t length) override {
      buffer_ = buffer;
      length_ = length;
      return 0;
    }
    RETURN_CODE Wait(uint32_t) override { return u_.packets.empty() ? uvc::kWaitTimedOut : 0; }
    RETURN_CODE Status() override {
      if (u_.packets.empty()) return uvc::kTransferTimedOut;
      const Bytes packet = u_.packets.front();
      u_.packets.pop_front();
      const size_t n = std::min<size_t>(packet.size(), length_);
      if (buffer_ != nullptr) std::copy_n(packet.begin(), n, buffer_);
      return static_cast<RETURN_CODE>(n);
    }

   private:
    TwinUnit& u_;
    uint8_t* buffer_ = nullptr;
    uint32_t length_ = 0;
  };

  bool HeldNow() const { return t_.mode == 1; }
  uint8_t HeldInfo() const {
    return static_cast<uint8_t>(t_.heldInfo | (HeldNow() ? (t_.autoUpdateWhileHeld ? 0x0C : 0x04) : 0));
  }
  RETURN_CODE Stalled(uint8_t c) {
    code = c;
    return uvc::kStalled;
  }
  static RETURN_CODE Answer(const tagTS_CONTROL_REQUEST& r, Bytes value) {
    if (r.pInBuffer == nullptr) return 0;
    const size_t n = std::min<size_t>(value.size(), r.inLength);
    std::copy_n(value.begin(), n, static_cast<uint8_t*>(r.pInBuffer));
    return static_cast<RETURN_CODE>(n);
  }
  static Bytes Word(int16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8)}; }

  RETURN_CODE TwinRequest(const tagTS_CONTROL_REQUEST& r) {
    switch (r.bRequest) {
      case uvc::kGetCur:
        if (t_.twinCurFails != 0) {
          failedRead_ = true;
          return t_.twinCurFails;
        }
        return t_.twinCurStalls ? Stalled(7) : Answer(r, {t_.mode});
      case uvc::kGetDef: return Answer(r, {t_.def});
      case uvc::kGetInfo: return Answer(r, {t_.twinInfo});
      case uvc::kGetLen: return Answer(r, {1, 0});
      case uvc::kSetCur: break;
      default: return Stalled(7);
    }
    const uint8_t value = *static_cast<const uint8_t*>(r.pOutBuffer);
    if (t_.refuseSwitch || (value > 1 && !t_.acceptInvalid)) return Stalled(4);
    const bool changed = value != t_.mode;
    t_.mode = value;
    switches.push_back(value);
    const bool own = (t_.twinInfo & (kInfoAsync | kInfoAutoUpdate)) != 0;
    if (own && t_.ownPacketFirst) packets.push_back({t_.statusType, kUnit, 0, t_.twinSelector, 0, value});
    if (changed && !t_.noInfoChange)
      packets.push_back({t_.statusType, kUnit, static_cast<uint8_t>(t_.wrongEvent ? 1 : 0), t_.heldSelector, 1,
                         static_cast<uint8_t>(HeldInfo() ^ (t_.wrongInfoValue ? 0x04 : 0))});
    if (own && !t_.ownPacketFirst) packets.push_back({t_.statusType, kUnit, 0, t_.twinSelector, 0, value});
    return 1;
  }

  RETURN_CODE HeldRequest(const tagTS_CONTROL_REQUEST& r) {
    switch (r.bRequest) {
      case uvc::kGetCur: return Answer(r, Word(t_.held));
      case uvc::kGetMin: return Answer(r, Word(t_.min));
      case uvc::kGetMax: return Answer(r, Word(t_.max));
      case uvc::kGetRes: return Answer(r, Word(t_.res));
      case uvc::kGetDef: return Answer(r, Word(t_.heldDef));
      case uvc::kGetInfo: return Answer(r, {HeldInfo()});
      case uvc::kGetLen: return Answer(r, {2, 0});
      case uvc::kSetCur: break;
      default: return Stalled(7);
    }
    ++heldWrites;
    if (HeldNow() && !t_.takesWhileHeld) return Stalled(t_.heldCode);
    const auto* out = static_cast<const uint8_t*>(r.pOutBuffer);
    const auto value = static_cast<int16_t>(out[0] | out[1] << 8);
    if (t_.refuseHeld || value < t_.min || value > t_.max) return Stalled(4);
    t_.held = value;
    if ((t_.heldInfo & kInfoAsync) != 0) packets.push_back({1, kUnit, 0, t_.heldSelector, 0, out[0], out[1]});
    return 2;
  }

  Twin t_;
  bool failedRead_ = false;
};

// A processing unit of bControlSize `bmControls.size()`.
Bytes ProcessingUnit(std::vector<uint8_t> bmControls) {
  Bytes u = {0, 0x24, 0x05, kUnit, 1, 0, 0, static_cast<uint8_t>(bmControls.size())};
  u.insert(u.end(), bmControls.begin(), bmControls.end());
  u.push_back(0);
  u[0] = static_cast<uint8_t>(u.size());
  return u;
}

// A video function with the unit, its status endpoint and (unless left
// out) the class-specific endpoint descriptor that gives the status buffer.
Bytes Function(const Bytes& unit, bool classEndpoint) {
  if (classEndpoint) return vt::SingleEntityFunction(unit);
  const Bytes header = vt::ControlHeader(static_cast<uint16_t>(unit.size()), {1});
  return vt::Configuration(2, {vt::Association(0, 2), vt::VideoControl(0), header, unit, vt::Endpoint(0x83, 0x03),
                               vt::VideoStreaming(1)});
}

struct CourseRun {
  vt::FakeFunction fake;
  uvc::RequestServices services;
  TEST_STATUS status = 0;

  CourseRun(TwinUnit& unit, const Bytes& configuration, const uvc::ControlTestRow& row, bool endpoint = true) {
    services = fake.Services();
    services.send = [&unit](const tagTS_CONTROL_REQUEST& r) { return unit.Send(r); };
    services.newRead = [&unit, endpoint]() -> std::unique_ptr<uvc::StatusRead> {
      if (!endpoint) return nullptr;
      return unit.NewRead();
    };
    uvc::CourseServices course;
    course.requests = [this]() -> const uvc::RequestServices& { return services; };
    course.openStatusEndpoint = [endpoint](uvc::Position, uint16_t) { return endpoint; };
    course.closeStatusEndpoint = [] {};
    const uvc::BlockView block(configuration.data(), configuration.size());
    status = uvc::RunControlCourse(row, course, block, static_cast<uint16_t>(configuration.size()), TEST_STATUS_SUCCESS);
  }
  std::vector<uint32_t> Tags() const {
    std::vector<uint32_t> tags;
    for (const auto& r : fake.rows) tags.push_back(r.second);
    return tags;
  }
  // The interrupts each asynchronous SET_CUR of `selector` awaited, in order.
  std::vector<unsigned> Awaited(uint8_t selector) const {
    std::vector<unsigned> counts;
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "Video Control 0x%02X (id = 0x%02X): SET_CUR", selector, kUnit);
    for (const std::string& line : fake.shown) {
      if (line.rfind(prefix, 0) != 0) continue;
      const size_t at = line.find("expected: ");
      if (at == std::string::npos) continue;  // a synchronous write's trace
      counts.push_back(static_cast<unsigned>(std::stoul(line.substr(at + 10))));
    }
    return counts;
  }
  bool Aborted() const {
    for (const auto& l : fake.lines)
      if (l.status == TEST_STATUS_ABORT) return true;
    return false;
  }
};

Twin ContrastTwin(Twin t) {
  t.twinSelector = 0x13;
  t.heldSelector = 0x03;
  t.min = 0;
  t.max = 95;
  t.res = 1;
  t.heldDef = 32;
  t.held = 32;
  return t;
}

Bytes UnitOf(AutoTwinTest test) {
  return test == AutoTwinTest::ContrastAuto ? ProcessingUnit({0x02, 0x00, 0x04}) : ProcessingUnit({0x40, 0x10});
}

// ---- the twin tests: orders, flags and packet forms

struct TwinCase {
  const char* name;
  AutoTwinTest test;
  Twin device;
  std::vector<uint32_t> tags;
  std::vector<uint8_t> switches;   // the twin's accepted writes, in order
  std::vector<unsigned> awaited;   // the interrupts each asynchronous write of the twin awaited
  uint8_t version = 0;             // 1: UVC 1.5
  bool classEndpoint = true;
};

class TwinCases : public testing::TestWithParam<TwinCase> {};

TEST_P(TwinCases, RowsSwitchesAndInterruptsAwaited) {
  const TwinCase& c = GetParam();
  const Twin device = c.test == AutoTwinTest::ContrastAuto ? ContrastTwin(c.device) : c.device;
  TwinUnit unit(device);
  CourseRun run(unit, Function(UnitOf(c.test), c.classEndpoint), uvc::AutoTwinTestRow(c.test, c.version));
  EXPECT_EQ(run.Tags(), c.tags);
  EXPECT_EQ(unit.switches, c.switches);
  EXPECT_EQ(run.Awaited(device.twinSelector), c.awaited);
  EXPECT_FALSE(run.Aborted());
}

Twin With(std::function<void(Twin&)> change) {
  Twin t;
  change(t);
  return t;
}
constexpr auto T = AutoTwinTest::WhiteBalanceTemperatureAuto;
constexpr auto C = AutoTwinTest::ContrastAuto;

// Writes of the twin: the support check's write-back (S0), the write-back of
// the mode (W0), then the switches. A synchronous twin in order A switches
// with a read-back and awaits nothing; order B always awaits.
INSTANTIATE_TEST_SUITE_P(
    Orders, TwinCases,
    testing::Values(
        // order A (mode 1): the held control is AutoUpdate while held (T), so n = A + T
        TwinCase{"a_sync", T, With([](Twin& t) { t.mode = 1; }), {}, {1, 1, 0, 1}, {1, 1}},
        // (the write-back of the mode it holds awaits the twin's one packet: a rewrite flips no held control)
        TwinCase{"a_async", T, With([](Twin& t) { t.mode = 1; t.twinInfo = 0x13; }), {}, {1, 1, 0, 1}, {1, 1, 1, 1, 2}},
        TwinCase{"a_async_own_first", T, With([](Twin& t) { t.mode = 1; t.twinInfo = 0x13; t.ownPacketFirst = true; }),
                 {}, {1, 1, 0, 1}, {1, 1, 1, 1, 2}},
        // order B (mode 0): m = 1, or 2 with an asynchronous twin, whose info change must come last
        TwinCase{"b_sync", T, Twin{}, {}, {0, 0, 1, 0}, {1, 1}},
        TwinCase{"b_async_own_first", T, With([](Twin& t) { t.twinInfo = 0x13; t.ownPacketFirst = true; }), {},
                 {0, 0, 1, 0}, {1, 1, 1, 2, 2}},
        // the held control always AutoUpdate: order B judges the last packet
        TwinCase{"b_async_info_first_judged", T, With([](Twin& t) { t.twinInfo = 0x13; t.heldInfo = 0x0B; }),
                 {992, 987, 992}, {0, 0, 1, 0}, {1, 1, 1, 2, 2}},
        TwinCase{"b_async_own_first_judged", T,
                 With([](Twin& t) { t.twinInfo = 0x13; t.heldInfo = 0x0B; t.ownPacketFirst = true; }), {},
                 {0, 0, 1, 0}, {1, 1, 1, 2, 2}},
        TwinCase{"b_unannounced_not_judged", T, With([](Twin& t) { t.twinInfo = 0x13; }), {}, {0, 0, 1, 0},
                 {1, 1, 1, 2, 2}},
        // an asynchronous AutoUpdate twin: the support check's rewrite of its value awaits its one packet
        TwinCase{"b_twin_autoupdate", T, With([](Twin& t) { t.twinInfo = 0x1B; t.ownPacketFirst = true; }), {},
                 {0, 0, 1, 0}, {1, 1, 1, 2, 2}},
        // the held control's packets judged
        TwinCase{"a_wrong_info_change", T, With([](Twin& t) { t.mode = 1; t.wrongInfoValue = true; }),
                 {992, 992, 987}, {1, 1, 0, 1}, {1, 1}},
        // its packet judged although the switch failed (the contrast test's order A)
        // neither flag: order A switches with read-backs and awaits nothing
        TwinCase{"a_no_flags", T, With([](Twin& t) { t.mode = 1; t.autoUpdateWhileHeld = false; }), {}, {1, 1, 0, 1},
                 {}},
        // an asynchronous twin beside a held control that is not AutoUpdate: order A
        // awaits one packet, which must be the twin's own value change, not the info change
        TwinCase{"a_async_not_autoupdate_own_first", T,
                 With([](Twin& t) {
                   t.mode = 1;
                   t.twinInfo = 0x13;
                   t.autoUpdateWhileHeld = false;
                   t.ownPacketFirst = true;
                 }),
                 {}, {1, 1, 0, 1}, {1, 1, 1, 1, 1}},
        TwinCase{"a_async_not_autoupdate_info_first", T,
                 With([](Twin& t) {
                   t.mode = 1;
                   t.twinInfo = 0x13;
                   t.autoUpdateWhileHeld = false;
                 }),
                 {992, 992, 987}, {1, 1, 0, 1}, {1, 1, 1, 1, 1}},
        TwinCase{"a_wrong_event", T, With([](Twin& t) { t.mode = 1; t.wrongEvent = true; }), {992, 992, 987},
                 {1, 1, 0, 1}, {1, 1}},
        TwinCase{"a_no_info_change", C, With([](Twin& t) { t.mode = 1; t.noInfoChange = true; }),
                 {1054, 1053, 1054, 1053}, {1, 1, 0, 1}, {1, 1}},
        TwinCase{"b_wrong_info_change_judged", C, With([](Twin& t) { t.heldInfo = 0x0B; t.wrongInfoValue = true; }),
                 {1054, 1054}, {0, 0, 1, 0}, {1, 1}},
        // bStatusType 11h: the contrast test compares the whole byte on its switch on, and only
        // the low nibble on its switch back (the temperature test the whole byte on both)
        TwinCase{"b_status_type_high_nibble_contrast", C,
                 With([](Twin& t) { t.heldInfo = 0x0B; t.statusType = 0x11; }), {1054}, {0, 0, 1, 0}, {1, 1}},
        TwinCase{"b_status_type_high_nibble_temperature", T,
                 With([](Twin& t) { t.heldInfo = 0x0B; t.statusType = 0x11; }), {992, 987, 992}, {0, 0, 1, 0}, {1, 1}},
        // the held control's writes
        TwinCase{"a_takes_in_auto", T, With([](Twin& t) { t.mode = 1; t.takesWhileHeld = true; }), {994},
                 {1, 1, 0, 1}, {1, 1}},
        TwinCase{"b_refuses_in_manual", C, With([](Twin& t) { t.refuseHeld = true; }), {1055}, {0, 0, 1, 0}, {1, 1}},
        TwinCase{"b_code_4_in_auto_uvc15", C, With([](Twin& t) { t.heldCode = 4; }), {1057}, {0, 0, 1, 0}, {1, 1}, 1},
        TwinCase{"b_code_4_in_auto_uvc11", C, With([](Twin& t) { t.heldCode = 4; }), {}, {0, 0, 1, 0}, {1, 1}, 0},
        TwinCase{"b_code_2_in_auto_uvc15", T, Twin{}, {}, {0, 0, 1, 0}, {1, 1}, 1},
        // the twin's own values
        // 2 read: the support check's and the mode's write-backs are refused, and order B follows
        TwinCase{"cur_2", T, With([](Twin& t) { t.mode = 2; }), {989, 798, 798}, {1, 0}, {1, 1}},
        TwinCase{"def_2", C, With([](Twin& t) { t.def = 2; }), {1052}, {0, 0, 1, 0}, {1, 1}},
        TwinCase{"takes_2", T, With([](Twin& t) { t.acceptInvalid = true; }), {988}, {0, 0, 2, 1, 0}, {1, 1}},
        TwinCase{"refuses_switch", C, With([](Twin& t) { t.refuseSwitch = true; }), {798, 798, 1053}, {}, {1, 1}},
        TwinCase{"refuses_switch_order_a", T, With([](Twin& t) { t.mode = 1; t.refuseSwitch = true; }),
                 {798, 798, 991, 991}, {}, {1, 1}},
        // without a status buffer: order A still writes both times, order B ends after its switches
        // (the course's own 799: asynchronous without the descriptor)
        TwinCase{"a_no_status_buffer", T, With([](Twin& t) { t.mode = 1; t.twinInfo = 0x13; }), {799}, {1, 1, 0, 1},
                 {1, 1, 1, 1, 2}, 0, false},
        TwinCase{"b_no_status_buffer", T, Twin{}, {}, {0, 0, 1, 0}, {1, 1}, 0, false}),
    [](const testing::TestParamInfo<TwinCase>& info) { return std::string(info.param.name); });

// An asynchronous or AutoUpdate control on a function without the status
// endpoint ends the whole test at once with its abort line.
struct AbortCase {
  const char* name;
  AutoTwinTest test;
  Twin device;
  const char* line;
};
class TwinAborts : public testing::TestWithParam<AbortCase> {};

TEST_P(TwinAborts, EndTheTestWithoutAWrite) {
  const AbortCase& c = GetParam();
  const Twin device = c.test == AutoTwinTest::ContrastAuto ? ContrastTwin(c.device) : c.device;
  TwinUnit unit(device);
  CourseRun run(unit, Function(UnitOf(c.test), true), uvc::AutoTwinTestRow(c.test, 0), false);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ABORT, c.line)) << c.line;
  EXPECT_NE(run.status & TEST_STATUS_ABORT, 0u);
  EXPECT_TRUE(unit.switches.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Flags, TwinAborts,
    testing::Values(AbortCase{"held_asynchronous", T, With([](Twin& t) { t.heldInfo = 0x13; }),
                              "Control is asynchronous, but there is no Interrupt Endpoint."},
                    AbortCase{"twin_autoupdate", C, With([](Twin& t) { t.twinInfo = 0x0B; }),
                              "Control is autoupdate, but there is no Interrupt Endpoint."},
                    AbortCase{"held_autoupdate", T, With([](Twin& t) { t.mode = 1; }),
                              "Control is autoupdate, but there is no Interrupt Endpoint."}),
    [](const testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

TEST(TwinTests, FlagsLinesTellWhichControlUsesTheEndpoint) {
  TwinUnit unit(With([](Twin& t) { t.twinInfo = 0x13; }));
  CourseRun run(unit, Function(UnitOf(T), true), uvc::AutoTwinTestRow(T, 0));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO,
                           "WHITE BALANCE TEMPERATURE, AUTO control uses the Status Interrupt Endpoint (autoupdate=false, "
                           "asynch=true)"));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO,
                           "WHITE BALANCE TEMPERATURE control does NOT use the Status Interrupt Endpoint "
                           "(autoupdate=false, asynch=false)"));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "White Balance Temperature Auto control : GET_CUR returns 0."));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "The Control supports all mandatory requests\n"));
}

TEST(TwinTests, AUnitOfTwoBytesOrLessHasNoContrastAuto) {
  TwinUnit unit(ContrastTwin(Twin{}));
  CourseRun run(unit, Function(ProcessingUnit({0x02, 0x04}), true), uvc::AutoTwinTestRow(C, 0));
  EXPECT_TRUE(unit.switches.empty());
  EXPECT_EQ(run.fake.Find("CONTRAST AUTO Control is supported, so beginning tests."), nullptr);
}

// ---- the temperature test

struct TemperatureCase {
  const char* name;
  Twin device;
  std::vector<uint32_t> tags;
  std::vector<TEST_STATUS> rowStatus;  // the status each row was logged with
  uint8_t modeLeft;
  bool walked;  // the range walk of step 23 ran
};

class TemperatureCases : public testing::TestWithParam<TemperatureCase> {};

TEST_P(TemperatureCases, RowsModeLeftAndWrites) {
  const TemperatureCase& c = GetParam();
  TwinUnit unit(c.device);
  CourseRun run(unit, Function(UnitOf(T), true), uvc::WhiteBalanceTemperatureRow());
  EXPECT_EQ(run.Tags(), c.tags);
  std::vector<TEST_STATUS> statuses;
  for (const auto& r : run.fake.rows) statuses.push_back(r.first);
  if (!c.rowStatus.empty()) { EXPECT_EQ(statuses, c.rowStatus); }
  EXPECT_EQ((run.status & TEST_STATUS_FAIL) != 0, !c.tags.empty());
  EXPECT_EQ(unit.Mode(), c.modeLeft);
  bool walked = false;
  for (const auto& line : run.fake.lines)
    walked = walked || line.text.rfind("Calling SET_CUR for valid values within range", 0) == 0;
  EXPECT_EQ(walked, c.walked);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, TemperatureCases,
    testing::Values(
        TemperatureCase{"at_2800_and_6500", Twin{}, {}, {}, 0, true},
        TemperatureCase{"min_2801", With([](Twin& t) { t.min = 2801; t.res = 1; }), {983}, {TEST_STATUS_WARNING}, 0, true},
        TemperatureCase{"max_6499", With([](Twin& t) { t.max = 6499; t.res = 1; }), {984}, {TEST_STATUS_WARNING}, 0, true},
        // (and the range walk cannot step: the course's failure of its own)
        TemperatureCase{"res_0_still_bounded", With([](Twin& t) { t.min = 3000; t.max = 6000; t.res = 0; }),
                        {983, 984, 985}, {TEST_STATUS_WARNING, TEST_STATUS_WARNING, TEST_STATUS_FAIL}, 0, false},
        TemperatureCase{"default_off_grid", With([](Twin& t) { t.heldDef = 4610; t.held = 4600; }), {802}, {}, 0, true},
        // the pre-step switches an automatic white balance off and leaves it so
        TemperatureCase{"auto_switched_off", With([](Twin& t) { t.mode = 1; }), {}, {}, 0, true},
        TemperatureCase{"auto_switched_off_async", With([](Twin& t) { t.mode = 1; t.twinInfo = 0x13; }), {}, {}, 0, true},
        // the temperature without SET support, or still held: no write after step 11's try
        TemperatureCase{"no_set_support", With([](Twin& t) { t.heldInfo = 0x01; }), {}, {}, 0, false},
        // (whose refusal in the support check comes with "wrong state", not "invalid request")
        TemperatureCase{"still_held", With([](Twin& t) { t.mode = 1; t.refuseSwitch = true; }), {798}, {}, 1, false}),
    [](const testing::TestParamInfo<TemperatureCase>& info) { return std::string(info.param.name); });

TEST(TemperatureTest, WithoutAutoControlItSaysSoAndTestsTheTemperature) {
  TwinUnit unit(Twin{});
  CourseRun run(unit, Function(ProcessingUnit({0x40}), true), uvc::WhiteBalanceTemperatureRow());
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO,
                           "White Balance Temperature Auto Control is not supported: testing the temperature in its "
                           "current mode."));
  EXPECT_TRUE(run.Tags().empty());
}

TEST(TemperatureTest, AutoSwitchWithoutStatusBufferThatBringsNoPacketFails) {
  // Its AutoUpdate twin's switch to manual brings two packets where three are awaited.
  Twin quiet;
  quiet.mode = 1;
  quiet.twinInfo = 0x1B;
  TwinUnit awaited(quiet);
  CourseRun run(awaited, Function(UnitOf(T), false), uvc::WhiteBalanceTemperatureRow());
  EXPECT_EQ(run.Awaited(0x0B), std::vector<unsigned>{3});
  ASSERT_FALSE(run.Tags().empty());
  EXPECT_EQ(run.Tags().front(), 992u);
}

TEST(TemperatureTest, AutoUpdateTemperatureWithoutEndpointAborts) {
  TwinUnit unit(With([](Twin& t) { t.heldInfo = 0x0B; }));
  CourseRun run(unit, Function(UnitOf(T), true), uvc::WhiteBalanceTemperatureRow(), false);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ABORT, "Control is autoupdate, but there is no Interrupt Endpoint."));
  EXPECT_NE(run.status & TEST_STATUS_ABORT, 0u);
  EXPECT_EQ(unit.heldWrites, 0);
}

// Order B without a status buffer skips the write check that follows each
// switch; an asynchronous held control is written awaiting its packet.
TEST(TwinTests, OrderBWithoutStatusBufferWritesNothingAfterItsSwitches) {
  TwinUnit unit(Twin{});
  CourseRun run(unit, Function(UnitOf(T), false), uvc::AutoTwinTestRow(T, 0));
  EXPECT_EQ(unit.switches, (std::vector<uint8_t>{0, 0, 1, 0}));
  EXPECT_EQ(unit.heldWrites, 0);
}

TEST(TwinTests, AsynchronousHeldControlIsWrittenAwaitingItsPacket) {
  TwinUnit unit(With([](Twin& t) { t.heldInfo = 0x13; }));
  CourseRun run(unit, Function(UnitOf(T), true), uvc::AutoTwinTestRow(T, 0));
  EXPECT_TRUE(run.Tags().empty());
  EXPECT_EQ(run.Awaited(0x0A), (std::vector<unsigned>{1, 1}));
}

TEST(TemperatureTest, OnlyBitD12DeclaresTheAutoControl) {
  // D8 (backlight compensation) in the second byte, D12 clear.
  TwinUnit unit(With([](Twin& t) { t.mode = 1; }));
  CourseRun run(unit, Function(ProcessingUnit({0x40, 0x01}), true), uvc::WhiteBalanceTemperatureRow());
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO,
                           "White Balance Temperature Auto Control is not supported: testing the temperature in its "
                           "current mode."));
  EXPECT_EQ(unit.Mode(), 1);
}

TEST(TemperatureTest, AUnitOfControlSizeOneHasNoAutoControl) {
  // The byte after its one bmControls byte (iProcessing) has the D12 mask.
  Bytes unit = ProcessingUnit({0x40});
  unit[9] = 0x10;
  TwinUnit twin(With([](Twin& t) { t.mode = 1; }));
  CourseRun run(twin, Function(unit, true), uvc::WhiteBalanceTemperatureRow());
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO,
                           "White Balance Temperature Auto Control is not supported: testing the temperature in its "
                           "current mode."));
  EXPECT_EQ(twin.Mode(), 1);
}

TEST(TemperatureTest, AnAutoControlThatCannotBeReadIsLeftAlone) {
  TwinUnit unit(With([](Twin& t) { t.mode = 1; t.twinCurStalls = true; }));
  CourseRun run(unit, Function(UnitOf(T), true), uvc::WhiteBalanceTemperatureRow());
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Video Control : the Request Error Code Control returned : 0x07."));
  EXPECT_EQ(run.fake.Find("White Balance Temperature Control is already in Manual Mode\n"), nullptr);
  EXPECT_TRUE(unit.switches.empty());
}

TEST(TwinTests, AnUnreadableTwinRunsOrderBAndSaysWhy) {
  TwinUnit unit(With([](Twin& t) { t.twinCurStalls = true; }));
  CourseRun run(unit, Function(UnitOf(T), true), uvc::AutoTwinTestRow(T, 0));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "White Balance Temperature Auto control : GET_CUR failed. Error=0x80004008."));
  EXPECT_EQ(unit.switches, (std::vector<uint8_t>{0, 0, 1, 0}));
}

// A twin read that fails without a STALL: each test logs the code in its
// own spelling (the temperature's in capitals, the contrast's not), reads no
// Request Error Code, and runs order B.
TEST(TwinTests, ATwinReadFailedWithoutStallIsLoggedAndReadsNoCode) {
  constexpr RETURN_CODE kShort = static_cast<RETURN_CODE>(0x8000400Bu);
  struct Case {
    AutoTwinTest test;
    const char* line;
  };
  for (const Case& c : {Case{T, "White Balance Temperature Auto control : GET_CUR failed. Error=0x8000400B."},
                        Case{C, "Contrast Auto control : GET_CUR failed. Error=0x8000400b."}}) {
    SCOPED_TRACE(c.line);
    Twin device = With([&](Twin& t) { t.twinCurFails = kShort; });
    if (c.test == C) device = ContrastTwin(device);
    TwinUnit unit(device);
    CourseRun run(unit, Function(UnitOf(c.test), true), uvc::AutoTwinTestRow(c.test, 0));
    EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, c.line)) << testing::PrintToString(run.fake.Texts());
    EXPECT_EQ(unit.codeReadsAfterFailedRead, 0);
    EXPECT_EQ(unit.switches, (std::vector<uint8_t>{0, 0, 1, 0}));
  }
}

// The temperature test's pre-step switches the automatic white balance off
// as the twin's GET_INFO flags say: with neither a plain write read back,
// asynchronous awaiting one packet.
TEST(TemperatureTest, PreStepAwaitsWhatTheTwinsFlagsAnnounce) {
  struct Case {
    uint8_t twinInfo;
    std::vector<unsigned> awaited;
  };
  for (const Case& c : {Case{0x03, {}}, Case{0x13, {1}}}) {
    SCOPED_TRACE(c.twinInfo);
    TwinUnit unit(With([&](Twin& t) {
      t.mode = 1;
      t.twinInfo = c.twinInfo;
    }));
    CourseRun run(unit, Function(UnitOf(T), true), uvc::WhiteBalanceTemperatureRow());
    EXPECT_EQ(run.Awaited(0x0B), c.awaited);
    EXPECT_EQ(unit.Mode(), 0);
    EXPECT_TRUE(run.Tags().empty());
  }
}

// ---- catalogue

struct RowCase {
  uint32_t row;
  const char* line;
};
class TwinCatalogueRows : public testing::TestWithParam<RowCase> {};

TEST_P(TwinCatalogueRows, ReadAsReferenceAndText) {
  EXPECT_EQ(FormatAssertion(GetParam().row, AssertionNumbers_A, AssertionDescriptionStrings, true), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TwinCatalogueRows,
    testing::Values(
        RowCase{983, "(UVC: 6.22.100) White Balance Temperature Control GET_MIN for wWhiteBalanceTemperature is "
                     "out-of-bounds."},
        RowCase{987, "(UVC: 6.22.110) White Balance Temperature Control GET_INFO did not have D3 set while White "
                     "Balance Temperature Auto control was set to 1."},
        RowCase{991, "(UVC: 6.22.114) SET_CUR did not Succeed with a valid value (GET_CUR Reported Bogus value)."},
        RowCase{995, "(UVC: 6.22.118) White Balance Temperature Control did not set Request Error Code to \"Wrong "
                     "State\" after sending SET request while in auto Mode."},
        RowCase{1049, "(UVC: 6.22.220) Contrast Control GET_INFO did not have D3 set while Contrast Auto control was "
                      "set to 1."},
        RowCase{1054, "(UVC: 6.22.225) Contrast Control did not send a Control Change Interrupt when Contrast Auto "
                      "value changed."},
        RowCase{1057, "(UVC: 6.22.228) Contrast Control did not set Request Error Code to \"Wrong State\" after "
                      "sending SET request while in auto Mode."}));

}  // namespace
