// The controls of the simulated video function: the request rules with the
// Request Error Code each leaves, the default controls of a function's
// entities, the status packets of asynchronous controls (order, timing,
// unread ones), refusal styles and the knobs of the faulty profiles.
#include <rigsim/bench_file.h>
#include <rigsim/uvc_controls.h>
#include <rigsim/uvc_model.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <kxtest/dirs.h>

#include "uvc_bench.h"

namespace rigsim {
namespace {

using Bytes = std::vector<uint8_t>;

using kxtest::UvcDevice;

UvcControlModel ModelOf(const std::string& name) {
  const DeviceSpec& d = UvcDevice(name);
  EXPECT_TRUE(d.uvcControls.has_value());
  return UvcControlModel(*d.uvcControls, d.descriptors.configurations.front());
}

SetupPacket Get(uint8_t request, uint8_t entity, uint8_t selector, uint16_t length) {
  return {0xA1, request, static_cast<uint16_t>(selector << 8), static_cast<uint16_t>(entity << 8), length};
}
SetupPacket Set(uint8_t entity, uint8_t selector, uint16_t length) {
  return {0x21, 0x01, static_cast<uint16_t>(selector << 8), static_cast<uint16_t>(entity << 8), length};
}

uint8_t Code(UvcControlModel& m, uint64_t now = 0) {
  Bytes code(1, 0xEE);
  const DeviceReply r = m.Request({0xA1, 0x81, 0x0200, 0x0000, 1}, code, now);
  EXPECT_EQ(r.kind, DeviceReply::Kind::Ack);
  return code[0];
}

// ---------------------------------------------------------------- request rules

struct RuleCase {
  const char* name;
  SetupPacket setup;
  Bytes out;  // the data stage of a SET request
  DeviceReply::Kind kind;
  uint8_t code;
  Bytes answer;  // an IN request's bytes
};
class UvcRequestRules : public ::testing::TestWithParam<RuleCase> {};
TEST_P(UvcRequestRules, AnswerAndCodeLeft) {
  const RuleCase& c = GetParam();
  UvcControlModel m = ModelOf("uvc-templates");
  // Leave a code behind first, so that each row shows what it sets.
  Bytes junk(1);
  ASSERT_EQ(m.Request(Get(0x81, 9, 1, 1), junk, 0).kind, DeviceReply::Kind::Stall);
  Bytes data = c.setup.DeviceToHost() ? Bytes(c.setup.wLength, 0xEE) : c.out;
  const DeviceReply r = m.Request(c.setup, data, 0);
  EXPECT_EQ(r.kind, c.kind);
  if (c.kind == DeviceReply::Kind::Ack && c.setup.DeviceToHost()) {
    EXPECT_EQ(Bytes(data.begin(), data.begin() + r.length), c.answer);
  }
  EXPECT_EQ(Code(m), c.code);
  // Reading the code leaves it.
  EXPECT_EQ(Code(m), c.code);
}
INSTANTIATE_TEST_SUITE_P(
    Table, UvcRequestRules,
    ::testing::Values(
        RuleCase{"unknownEntity", Get(0x81, 9, 1, 1), {}, DeviceReply::Kind::Stall, 5, {}},
        RuleCase{"undefinedSelector", Get(0x81, 4, 25, 1), {}, DeviceReply::Kind::Stall, 6, {}},
        // Gamma: bit 5 of the processing unit's bmControls is clear.
        RuleCase{"bitClear", Get(0x81, 2, 0x09, 2), {}, DeviceReply::Kind::Stall, 6, {}},
        RuleCase{"interfaceControl", Get(0x81, 0, 0x01, 1), {}, DeviceReply::Kind::Stall, 6, {}},
        // Power line frequency answers no GET_MIN.
        RuleCase{"notAnswered", Get(0x82, 2, 0x05, 1), {}, DeviceReply::Kind::Stall, 7, {}},
        RuleCase{"unknownRequest", Get(0x88, 4, 3, 2), {}, DeviceReply::Kind::Stall, 7, {}},
        RuleCase{"setWrongLength", Set(4, 1, 2), {1, 0}, DeviceReply::Kind::Stall, 7, {}},
        RuleCase{"getCur", Get(0x81, 4, 3, 2), {}, DeviceReply::Kind::Ack, 0, {0x00, 0x00}},
        RuleCase{"getCurShort", Get(0x81, 4, 9, 2), {}, DeviceReply::Kind::Ack, 0, {0x01, 0x00}},
        RuleCase{"getCurLong", Get(0x81, 4, 3, 8), {}, DeviceReply::Kind::Ack, 0, {0x00, 0x00}},
        RuleCase{"getMin", Get(0x82, 4, 3, 2), {}, DeviceReply::Kind::Ack, 0, {0xF6, 0xFF}},
        RuleCase{"getMax", Get(0x83, 4, 3, 2), {}, DeviceReply::Kind::Ack, 0, {0x0A, 0x00}},
        RuleCase{"getRes", Get(0x84, 4, 3, 2), {}, DeviceReply::Kind::Ack, 0, {0x02, 0x00}},
        RuleCase{"getDef", Get(0x87, 4, 1, 1), {}, DeviceReply::Kind::Ack, 0, {0x05}},
        RuleCase{"getLen", Get(0x85, 4, 17, 2), {}, DeviceReply::Kind::Ack, 0, {0x08, 0x00}},
        RuleCase{"getInfoAsync", Get(0x86, 4, 4, 1), {}, DeviceReply::Kind::Ack, 0, {0x13}},
        RuleCase{"getInfoSync", Get(0x86, 4, 3, 1), {}, DeviceReply::Kind::Ack, 0, {0x03}},
        RuleCase{"multiField", Get(0x82, 4, 17, 8), {}, DeviceReply::Kind::Ack, 0,
                 {0x60, 0x73, 0xFF, 0xFF, 0x60, 0x73, 0xFF, 0xFF}},
        RuleCase{"setOutOfRange", Set(4, 3, 2), {12, 0}, DeviceReply::Kind::Stall, 4, {}},
        RuleCase{"setBelowRange", Set(4, 3, 2), {0xF4, 0xFF}, DeviceReply::Kind::Stall, 4, {}},
        RuleCase{"setOffGrid", Set(4, 3, 2), {3, 0}, DeviceReply::Kind::Stall, 8, {}},
        RuleCase{"setValid", Set(4, 3, 2), {4, 0}, DeviceReply::Kind::Ack, 0, {}},
        RuleCase{"setDirectionBad", Set(4, 23, 2), {2, 1}, DeviceReply::Kind::Stall, 4, {}},
        RuleCase{"setDirectionBack", Set(4, 23, 2), {0xFF, 8}, DeviceReply::Kind::Ack, 0, {}},
        RuleCase{"setSecondFieldOut", Set(4, 17, 8), {0, 0, 0, 0, 0x11, 0x0E, 0, 0}, DeviceReply::Kind::Stall, 8, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UvcControls, ValueTakenIsReadBackAndOutlivesAReset) {
  UvcControlModel m = ModelOf("uvc-templates");
  Bytes value = {6, 0};
  ASSERT_EQ(m.Request(Set(4, 3, 2), value, 0).kind, DeviceReply::Kind::Ack);
  m.DropPackets();  // a bus reset
  Bytes read(2);
  ASSERT_EQ(m.Request(Get(0x81, 4, 3, 2), read, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(read, (Bytes{6, 0}));
  m.Restore();  // a power cycle
  ASSERT_EQ(m.Request(Get(0x81, 4, 3, 2), read, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(read, (Bytes{0, 0}));
}

// ---------------------------------------------------------------- relative controls

// Zoom (Relative) of uvc11-hs (camera 1): bZoom, bDigitalZoom, bSpeed 1..8.
TEST(UvcRelativeControls, DirectionAndSwitchReportNoRange) {
  UvcControlModel m = ModelOf("uvc11-hs");
  const std::pair<uint8_t, Bytes> expected[] = {
      {0x82, {0, 0, 1}}, {0x83, {0, 0, 8}}, {0x84, {0, 0, 1}}, {0x87, {0, 0, 1}}};
  for (const auto& [request, bytes] : expected) {
    Bytes read(3);
    ASSERT_EQ(m.Request(Get(request, 1, 0x0C, 3), read, 0).kind, DeviceReply::Kind::Ack);
    EXPECT_EQ(read, bytes) << int(request);
  }
  // It still takes each direction and the digital zoom on.
  for (const Bytes& value : {Bytes{1, 1, 8}, Bytes{0xFF, 0, 1}, Bytes{0, 1, 4}}) {
    Bytes out = value;
    EXPECT_EQ(m.Request(Set(1, 0x0C, 3), out, 0).kind, DeviceReply::Kind::Ack);
  }
  for (const Bytes& value : {Bytes{2, 0, 1}, Bytes{0, 2, 1}, Bytes{0, 0, 9}, Bytes{0, 0, 0}}) {
    Bytes out = value;
    EXPECT_EQ(m.Request(Set(1, 0x0C, 3), out, 0).kind, DeviceReply::Kind::Stall);
  }
}

int16_t ZoomAbsolute(UvcControlModel& m) {
  Bytes read(2);
  EXPECT_EQ(m.Request(Get(0x81, 1, 0x0B, 2), read, 0).kind, DeviceReply::Kind::Ack);
  return static_cast<int16_t>(read[0] | read[1] << 8);
}

// Each accepted relative change moves the absolute twin one RES step
// (clamped; a stop moves nothing) and reports the twin's value before the
// relative control's own change.
TEST(UvcRelativeControls, RelativeChangeMovesAndReportsItsTwin) {
  UvcControlModel m = ModelOf("uvc11-hs-async");
  Bytes start = {0xCE, 0xFF};  // -50, the twin's MIN
  ASSERT_EQ(m.Request(Set(1, 0x0B, 2), start, 0).kind, DeviceReply::Kind::Ack);
  m.DropPackets();
  struct Step {
    Bytes relative;
    int16_t absolute;
  };
  for (const Step& step : {Step{{1, 0, 1}, -49}, Step{{1, 0, 2}, -48}, Step{{0, 0, 2}, -48}, Step{{0xFF, 0, 2}, -49},
                           Step{{0xFF, 0, 2}, -50}, Step{{0xFF, 0, 2}, -50}}) {
    Bytes out = step.relative;
    ASSERT_EQ(m.Request(Set(1, 0x0C, 3), out, 100).kind, DeviceReply::Kind::Ack);
    EXPECT_EQ(ZoomAbsolute(m), step.absolute);
    const auto a = static_cast<uint16_t>(step.absolute);
    EXPECT_EQ(m.TakePacket(1000),
              (Bytes{1, 1, 0, 0x0B, 0, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8)}));
    Bytes own = {1, 1, 0, 0x0C, 0};
    own.insert(own.end(), step.relative.begin(), step.relative.end());
    EXPECT_EQ(m.TakePacket(1000), own);
    EXPECT_FALSE(m.TakePacket(1000));
  }
  // A refused change moves nothing and reports no twin.
  Bytes bad = {2, 0, 2};
  EXPECT_EQ(m.Request(Set(1, 0x0C, 3), bad, 100).kind, DeviceReply::Kind::Stall);
  EXPECT_EQ(ZoomAbsolute(m), -50);
  const auto failure = m.TakePacket(1000);
  ASSERT_TRUE(failure);
  EXPECT_EQ((*failure)[3], 0x0C);
  EXPECT_EQ((*failure)[4], 2);
}

TEST(UvcRelativeControls, KnobsOfTheFaultyZoomCameras) {
  UvcControlModel silent = ModelOf("uvc-zoom-rel-no-linked-packet");
  Bytes out = {1, 0, 1};
  ASSERT_EQ(silent.Request(Set(1, 0x0C, 3), out, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(ZoomAbsolute(silent), 1);  // it moves, unreported
  EXPECT_EQ(silent.WaitingPackets(), 0u);

  UvcControlModel zoomMin = ModelOf("uvc-zoom-rel-zoom-min-1");
  Bytes min(3);
  ASSERT_EQ(zoomMin.Request(Get(0x82, 1, 0x0C, 3), min, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(min, (Bytes{1, 0, 1}));
  Bytes wide = {0xFF, 0, 1};
  EXPECT_EQ(zoomMin.Request(Set(1, 0x0C, 3), wide, 0).kind, DeviceReply::Kind::Ack);

  UvcControlModel digital = ModelOf("uvc-zoom-rel-digital-res-1");
  Bytes res(3);
  ASSERT_EQ(digital.Request(Get(0x84, 1, 0x0C, 3), res, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(res, (Bytes{0, 1, 1}));
}

TEST(UvcControls, DefaultsFollowTheEntitiesControls) {
  const DeviceSpec& d = UvcDevice("uvc11-hs");
  const std::vector<UvcControl> controls = DefaultUvcControls(d.descriptors.configurations.front());
  auto selectors = [&](uint8_t interface, uint8_t entity) {
    std::vector<int> out;
    for (const UvcControl& c : controls)
      if (c.interface == interface && c.entity == entity) out.push_back(c.selector);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Camera 067EEFh: scanning mode, auto-exposure mode and priority, exposure time absolute, focus
  // absolute and relative, iris absolute, zoom, pan-tilt and roll absolute and relative, Focus Auto, privacy.
  EXPECT_EQ(selectors(0, 1),
            (std::vector<int>{0x01, 0x02, 0x03, 0x04, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11}));
  // Processing unit DF5Fh: hue and its Auto, the digital multiplier and its limit among them.
  EXPECT_EQ(selectors(0, 2),
            (std::vector<int>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0E, 0x0F, 0x10}));
  const auto ae = std::find_if(controls.begin(), controls.end(), [](const UvcControl& c) {
    return c.entity == 1 && c.selector == 2 && c.interface == 0;
  });
  ASSERT_NE(ae, controls.end());
  EXPECT_EQ(ae->validity, UvcValidity::Bitmap);
  EXPECT_EQ(ae->answers & uvcanswer::kGetMin, 0);
}

// Focus Auto starts on and holds Focus (Absolute) and (Relative): GET_INFO
// D2|D3, SET_CUR refused with code 2. It takes 0 and 1 (2 is refused with
// code 4); switching it off sends the info change of 0x06, then of 0x07.
TEST(UvcControls, FocusAutoHoldsBothFocusControls) {
  UvcControlModel m = ModelOf("uvc11-hs");
  Bytes value(1);
  ASSERT_EQ(m.Request(Get(0x81, 1, 0x08, 1), value, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(value[0], 1);
  for (uint8_t selector : {0x06, 0x07}) {
    Bytes info(1);
    ASSERT_EQ(m.Request(Get(0x86, 1, selector, 1), info, 0).kind, DeviceReply::Kind::Ack);
    EXPECT_EQ(info[0], 0x0F) << int(selector);
    Bytes focus = {1, 1};
    EXPECT_EQ(m.Request(Set(1, selector, 2), focus, 0).kind, DeviceReply::Kind::Stall);
    EXPECT_EQ(Code(m), 2);
  }
  Bytes two = {2};
  EXPECT_EQ(m.Request(Set(1, 0x08, 1), two, 0).kind, DeviceReply::Kind::Stall);
  EXPECT_EQ(Code(m), 4);
  Bytes manual = {0};
  ASSERT_EQ(m.Request(Set(1, 0x08, 1), manual, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(m.TakePacket(1000), (Bytes{0x01, 0x01, 0x00, 0x06, 0x01, 0x03}));
  EXPECT_EQ(m.TakePacket(1000), (Bytes{0x01, 0x01, 0x00, 0x07, 0x01, 0x03}));
  EXPECT_FALSE(m.TakePacket(1000)) << "a synchronous Focus Auto sends no value change of its own";
  // Focus (Relative) now moves Focus (Absolute) one step and reports it.
  Bytes near = {1, 1};
  ASSERT_EQ(m.Request(Set(1, 0x07, 2), near, 1000).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(m.TakePacket(2000), (Bytes{0x01, 0x01, 0x00, 0x06, 0x00, 51, 0}));
}

// The held-control knobs of the faulty focus cameras, one answer each.
TEST(UvcControls, HeldControlKnobs) {
  Bytes info(1);
  UvcControlModel noD2 = ModelOf("uvc-focus-no-d2-in-auto");
  ASSERT_EQ(noD2.Request(Get(0x86, 1, 0x06, 1), info, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(info[0], 0x0B);
  Bytes focus = {10, 0};
  UvcControlModel takes = ModelOf("uvc-focus-takes-set-in-auto");
  EXPECT_EQ(takes.Request(Set(1, 0x06, 2), focus, 0).kind, DeviceReply::Kind::Ack);
  UvcControlModel code4 = ModelOf("uvc-focus-code-4-in-auto");
  EXPECT_EQ(code4.Request(Set(1, 0x06, 2), focus, 0).kind, DeviceReply::Kind::Stall);
  EXPECT_EQ(Code(code4), 4);
  UvcControlModel silent = ModelOf("uvc15-ss-focus-no-answer-in-auto");
  EXPECT_EQ(silent.Request(Set(1, 0x06, 2), focus, 0).kind, DeviceReply::Kind::NoAnswer);
}

// An asynchronous control held by Focus Auto refuses as it refuses a value:
// on uvc11-hs-async a STALL and a failure packet with code 2.
TEST(UvcControls, AsynchronousHeldControlSendsItsFailure) {
  UvcControlModel m = ModelOf("uvc11-hs-async");
  Bytes focus = {10, 0};
  EXPECT_EQ(m.Request(Set(1, 0x06, 2), focus, 0).kind, DeviceReply::Kind::Stall);
  EXPECT_EQ(Code(m), 2);
  EXPECT_EQ(m.TakePacket(1000), (Bytes{0x01, 0x01, 0x00, 0x06, 0x02, 0x02}));
}

TEST(UvcControls, AutoExposureModeTakesOneSupportedBit) {
  UvcControlModel m = ModelOf("uvc11-hs");
  for (const auto& [value, kind] : std::vector<std::pair<uint8_t, DeviceReply::Kind>>{
           {0x01, DeviceReply::Kind::Ack}, {0x08, DeviceReply::Kind::Ack}, {0x02, DeviceReply::Kind::Ack},
           {0x04, DeviceReply::Kind::Ack}, {0x09, DeviceReply::Kind::Stall}, {0x00, DeviceReply::Kind::Stall},
           {0x10, DeviceReply::Kind::Stall}}) {
    Bytes data = {value};
    EXPECT_EQ(m.Request(Set(1, 2, 1), data, 0).kind, kind) << int(value);
  }
}

// Scanning mode and privacy answer GET_CUR, GET_INFO and SET_CUR (and
// GET_LEN), take 0 and 1 only; privacy is AutoUpdate and reports each
// accepted write, the host's included, with its new value.
TEST(UvcControls, ScanningModeAndPrivacySwitches) {
  UvcControlModel m = ModelOf("uvc11-hs");
  for (const uint8_t selector : {0x01, 0x11}) {
    Bytes read(1);
    for (const uint8_t request : {0x82, 0x83, 0x84, 0x87}) {
      EXPECT_EQ(m.Request(Get(request, 1, selector, 1), read, 0).kind, DeviceReply::Kind::Stall) << int(request);
      EXPECT_EQ(Code(m), 7);
    }
    Bytes two = {2};
    EXPECT_EQ(m.Request(Set(1, selector, 1), two, 0).kind, DeviceReply::Kind::Stall);
    EXPECT_EQ(Code(m), 4);
    EXPECT_FALSE(m.NextPacketDueMs());
  }
  Bytes info(1);
  ASSERT_EQ(m.Request(Get(0x86, 1, 0x01, 1), info, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(info, Bytes{0x03});
  ASSERT_EQ(m.Request(Get(0x86, 1, 0x11, 1), info, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(info, Bytes{0x0B});
  Bytes one = {1};
  ASSERT_EQ(m.Request(Set(1, 0x01, 1), one, 100).kind, DeviceReply::Kind::Ack);
  EXPECT_FALSE(m.NextPacketDueMs());
  ASSERT_EQ(m.Request(Set(1, 0x11, 1), one, 200).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(m.TakePacket(210), (Bytes{0x01, 0x01, 0x00, 0x11, 0x00, 0x01}));
}

// The selector unit's Input Select names a pin, 1 to bNrInPins (2 here),
// and has no default; the extension unit (bNumControls 3, bmControls 05h)
// has controls 1 (one byte) and 3 (four bytes), and control 2 is none.
TEST(UvcControls, SelectorAndExtensionUnitControls) {
  UvcControlModel m = ModelOf("uvc11-hs");
  Bytes read(1);
  for (const auto& [request, value] : std::vector<std::pair<uint8_t, uint8_t>>{{0x81, 1}, {0x82, 1}, {0x83, 2}, {0x84, 1}}) {
    ASSERT_EQ(m.Request(Get(request, 3, 0x01, 1), read, 0).kind, DeviceReply::Kind::Ack) << int(request);
    EXPECT_EQ(read[0], value) << int(request);
  }
  EXPECT_EQ(m.Request(Get(0x87, 3, 0x01, 1), read, 0).kind, DeviceReply::Kind::Stall);
  EXPECT_EQ(Code(m), 7);
  for (const uint8_t pin : {0, 3}) {
    Bytes data = {pin};
    EXPECT_EQ(m.Request(Set(3, 0x01, 1), data, 0).kind, DeviceReply::Kind::Stall) << int(pin);
    EXPECT_EQ(Code(m), 4);
  }
  Bytes two = {2};
  EXPECT_EQ(m.Request(Set(3, 0x01, 1), two, 0).kind, DeviceReply::Kind::Ack);

  Bytes length(2);
  for (const auto& [selector, bytes] : std::vector<std::pair<uint8_t, uint8_t>>{{1, 1}, {3, 4}}) {
    ASSERT_EQ(m.Request(Get(0x85, 4, selector, 2), length, 0).kind, DeviceReply::Kind::Ack) << int(selector);
    EXPECT_EQ(length, (Bytes{bytes, 0})) << int(selector);
  }
  for (const uint8_t selector : {2, 4}) {
    EXPECT_EQ(m.Request(Get(0x85, 4, selector, 2), length, 0).kind, DeviceReply::Kind::Stall) << int(selector);
    EXPECT_EQ(Code(m), 6);
  }
  // A faulty copy's GET_LEN names a length the control's other requests do not carry.
  UvcControlModel lies = ModelOf("uvc-extension-len-4-cur-1");
  ASSERT_EQ(lies.Request(Get(0x85, 4, 1, 2), length, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(length, (Bytes{4, 0}));
  Bytes four(4);
  const DeviceReply cur = lies.Request(Get(0x81, 4, 1, 4), four, 0);
  EXPECT_EQ(cur.kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(cur.length, 1u);
}

// The media transport output terminal (5) of uvc11-hs's second function
// (VideoControl interface 3) lists Play forward (18h) and Stop (40h): its
// Transport takes those only and reports each change on that function's own
// status endpoint (86h), never the first function's (83h).
TEST(UvcControls, TransportTakesItsListedModesAndReportsOnItsFunctionsEndpoint) {
  UvcControlModel m = ModelOf("uvc11-hs");
  const auto to = [](uint8_t request, uint8_t selector, uint16_t length) {
    return SetupPacket{0xA1, request, static_cast<uint16_t>(selector << 8), static_cast<uint16_t>(5 << 8 | 3), length};
  };
  Bytes read(2);
  ASSERT_EQ(m.Request(to(0x81, 1, 1), read, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(read[0], 0x40) << "Stop to start";
  ASSERT_EQ(m.Request(to(0x86, 1, 1), read, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(read[0], 0x1B);
  Bytes rewind = {0x41};
  SetupPacket set = {0x21, 0x01, 0x0100, static_cast<uint16_t>(5 << 8 | 3), 1};
  EXPECT_EQ(m.Request(set, rewind, 0).kind, DeviceReply::Kind::Stall);
  Bytes play = {0x18};
  ASSERT_EQ(m.Request(set, play, 100).kind, DeviceReply::Kind::Ack);
  EXPECT_TRUE(m.IsStatusEndpoint(0x86));
  EXPECT_FALSE(m.TakePacket(1000, 0x83));
  EXPECT_EQ(m.TakePacket(1000, 0x86), (Bytes{0x01, 0x05, 0x00, 0x01, 0x00, 0x18}));
  // Media Information: read only, a DV tape not write protected.
  ASSERT_EQ(m.Request(to(0x81, 3, 2), read, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(read, (Bytes{0x01, 0x00}));
  Bytes media = {0x01, 0x00};
  SetupPacket setMedia = {0x21, 0x01, 0x0300, static_cast<uint16_t>(5 << 8 | 3), 2};
  EXPECT_EQ(m.Request(setMedia, media, 0).kind, DeviceReply::Kind::Stall);
}

// The same terminal's positions: Absolute Track Number (2) takes a listed
// bmMediumType with byte 4 (dwATNData bits 24 to 31) zero; Time Code
// Information (4) takes BCD digits within each unit's range under the flag
// bits. An accepted change is reported by the control, then by Transport
// (its mode), then by the control again; a refused one reports nothing.
TEST(UvcControls, MediaTransportPositionsTakeValidValuesAndReportAroundTransport) {
  UvcControlModel m = ModelOf("uvc11-hs");
  const auto set = [](uint8_t selector, uint16_t length) {
    return SetupPacket{0x21, 0x01, static_cast<uint16_t>(selector << 8), static_cast<uint16_t>(5 << 8 | 3), length};
  };
  struct Case {
    uint8_t selector;
    Bytes value;
    bool taken;
  };
  for (const Case& c : {Case{2, {0x0C, 0x06, 0x01, 0x00, 0x00}, true}, Case{2, {0x03, 0x06, 0x01, 0x00, 0x00}, false},
                        Case{2, {0x40, 0x06, 0x01, 0x00, 0x00}, false}, Case{2, {0x01, 0x06, 0x01, 0x00, 0x0F}, false},
                        Case{4, {0x29, 0x59, 0xD9, 0xE3}, true}, Case{4, {0x30, 0x00, 0x00, 0x00}, false},
                        Case{4, {0x00, 0x60, 0x00, 0x00}, false}, Case{4, {0x00, 0x00, 0x0A, 0x00}, false},
                        Case{4, {0x00, 0x00, 0x00, 0x24}, false}}) {
    Bytes value = c.value;
    const uint64_t now = 1000;
    const DeviceReply reply = m.Request(set(c.selector, static_cast<uint16_t>(value.size())), value, now);
    EXPECT_EQ(reply.kind, c.taken ? DeviceReply::Kind::Ack : DeviceReply::Kind::Stall) << int(c.selector);
    if (!c.taken) {
      EXPECT_FALSE(m.TakePacket(now + 1000, 0x86));
      continue;
    }
    Bytes own = {0x01, 0x05, 0x00, c.selector, 0x00};
    own.insert(own.end(), c.value.begin(), c.value.end());
    EXPECT_EQ(m.TakePacket(now + 1000, 0x86), own);
    EXPECT_EQ(m.TakePacket(now + 1000, 0x86), (Bytes{0x01, 0x05, 0x00, 0x01, 0x00, 0x40}));
    EXPECT_EQ(m.TakePacket(now + 1000, 0x86), own);
    EXPECT_FALSE(m.TakePacket(now + 1000, 0x86));
  }
  const auto get = [](uint8_t request, uint8_t selector, uint16_t length) {
    return SetupPacket{0xA1, request, static_cast<uint16_t>(selector << 8), static_cast<uint16_t>(5 << 8 | 3), length};
  };
  Bytes info(1);
  ASSERT_EQ(m.Request(get(0x86, 2, 1), info, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(info[0], 0x13) << "asynchronous";
  ASSERT_EQ(m.Request(get(0x86, 4, 1), info, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(info[0], 0x1B) << "asynchronous and AutoUpdate";
  Bytes min(5);
  EXPECT_EQ(m.Request(get(0x82, 2, 5), min, 0).kind, DeviceReply::Kind::Stall) << "no range";
}

// ---------------------------------------------------------------- status packets

TEST(UvcStatusPackets, AsynchronousChangeComesAfterItsDelayInOrder) {
  UvcControlModel m = ModelOf("uvc-templates");
  Bytes a = {3};
  Bytes b = {4, 0};
  ASSERT_EQ(m.Request(Set(4, 2, 1), a, 100).kind, DeviceReply::Kind::Ack);
  ASSERT_EQ(m.Request(Set(4, 4, 2), b, 105).kind, DeviceReply::Kind::Ack);
  EXPECT_FALSE(m.TakePacket(109));
  EXPECT_EQ(m.NextPacketDueMs(), 110u);
  EXPECT_EQ(m.TakePacket(110), (Bytes{0x01, 0x04, 0x00, 0x02, 0x00, 0x03}));
  EXPECT_FALSE(m.TakePacket(114));
  EXPECT_EQ(m.TakePacket(115), (Bytes{0x01, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00}));
  // A synchronous control sends none.
  Bytes c = {2};
  ASSERT_EQ(m.Request(Set(4, 1, 1), c, 200).kind, DeviceReply::Kind::Ack);
  EXPECT_FALSE(m.NextPacketDueMs());
}

struct UnreadCase {
  const char* profile;
  bool kept;
};
class UvcUnreadPackets : public ::testing::TestWithParam<UnreadCase> {};
TEST_P(UvcUnreadPackets, DroppedAtTheNextClassRequestUnlessKept) {
  UvcControlModel m = ModelOf(GetParam().profile);
  Bytes a = {3};
  ASSERT_EQ(m.Request(Set(4, 2, 1), a, 0).kind, DeviceReply::Kind::Ack);
  // A request before it is due leaves it.
  Bytes read(1);
  m.Request(Get(0x81, 4, 2, 1), read, 5);
  EXPECT_EQ(m.WaitingPackets(), 1u);
  // Due with no read: the next request drops it.
  m.Request(Get(0x81, 4, 2, 1), read, 20);
  EXPECT_EQ(m.WaitingPackets(), GetParam().kept ? 1u : 0u);
  m.DropPackets();
  EXPECT_EQ(m.WaitingPackets(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Table, UvcUnreadPackets,
                         ::testing::Values(UnreadCase{"uvc-templates", false}, UnreadCase{"uvc-templates-fifo", true}));

struct RefusalCase {
  const char* profile;
  DeviceReply::Kind kind;
  uint8_t code;
  bool failurePacket;
};
class UvcRefusals : public ::testing::TestWithParam<RefusalCase> {};
TEST_P(UvcRefusals, InvalidValueOfAnAsynchronousControl) {
  const RefusalCase& c = GetParam();
  UvcControlModel m = ModelOf(c.profile);
  Bytes bad = {11};
  EXPECT_EQ(m.Request(Set(4, 2, 1), bad, 0).kind, c.kind);
  EXPECT_EQ(Code(m), c.code);
  const auto packet = m.TakePacket(10);
  if (c.failurePacket) {
    EXPECT_EQ(packet, (Bytes{0x01, 0x04, 0x00, 0x02, 0x02, 0x04}));
  } else {
    EXPECT_FALSE(packet);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, UvcRefusals,
                         ::testing::Values(RefusalCase{"uvc-templates", DeviceReply::Kind::Stall, 4, false},
                                           RefusalCase{"uvc-templates-stall-failure", DeviceReply::Kind::Stall, 4, true},
                                           RefusalCase{"uvc-templates-accept-failure", DeviceReply::Kind::Ack, 0, true}));

struct KnobCase {
  const char* profile;
  uint8_t selector;
  uint8_t value;
  DeviceReply::Kind kind;
  uint8_t code;
  uint8_t readBack;
  Bytes packet;  // empty: none
};
class UvcKnobs : public ::testing::TestWithParam<KnobCase> {};
TEST_P(UvcKnobs, EachChangesOneAnswer) {
  const KnobCase& c = GetParam();
  UvcControlModel m = ModelOf(c.profile);
  Bytes value = {c.value};
  EXPECT_EQ(m.Request(Set(4, c.selector, 1), value, 0).kind, c.kind);
  EXPECT_EQ(Code(m), c.code);
  Bytes read(1);
  ASSERT_EQ(m.Request(Get(0x81, 4, c.selector, 1), read, 1).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(read[0], c.readBack);
  const auto packet = m.TakePacket(10);
  if (c.packet.empty()) {
    EXPECT_FALSE(packet);
  } else {
    EXPECT_EQ(packet, c.packet);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Table, UvcKnobs,
    ::testing::Values(KnobCase{"uvc-templates", 2, 7, DeviceReply::Kind::Ack, 0, 7, {1, 4, 0, 2, 0, 7}},
                      KnobCase{"uvc-templates-accept-invalid", 1, 11, DeviceReply::Kind::Ack, 0, 11, {}},
                      KnobCase{"uvc-templates-refuse-valid", 1, 7, DeviceReply::Kind::Stall, 4, 5, {}},
                      KnobCase{"uvc-templates-forget", 1, 7, DeviceReply::Kind::Ack, 0, 5, {}},
                      KnobCase{"uvc-templates-forget", 2, 7, DeviceReply::Kind::Ack, 0, 5, {1, 4, 0, 2, 0, 5}},
                      KnobCase{"uvc-templates-rec-3", 1, 11, DeviceReply::Kind::Stall, 3, 5, {}},
                      KnobCase{"uvc-templates-no-packet", 2, 7, DeviceReply::Kind::Ack, 0, 7, {}},
                      KnobCase{"uvc-templates-wrong-selector", 2, 7, DeviceReply::Kind::Ack, 0, 7, {1, 4, 0, 3, 0, 7}}));

TEST(UvcStatusPackets, LongPacketsFillTheMaxPacketSize) {
  UvcControlModel m = ModelOf("uvc-templates-long-packets");
  Bytes a = {3};
  ASSERT_EQ(m.Request(Set(4, 2, 1), a, 0).kind, DeviceReply::Kind::Ack);
  const auto packet = m.TakePacket(10);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->size(), 16u);
}

TEST(UvcControls, HeldControlReportsD2AndRefusesWithWrongState) {
  UvcControlSetup setup = *UvcDevice("uvc-templates").uvcControls;
  for (UvcControl& c : setup.controls)
    if (c.entity == 4 && c.selector == 1) c.held = true;
  UvcControlModel m(setup, UvcDevice("uvc-templates").descriptors.configurations.front());
  Bytes info(1);
  ASSERT_EQ(m.Request(Get(0x86, 4, 1, 1), info, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(info[0], 0x07);
  Bytes value = {6};
  EXPECT_EQ(m.Request(Set(4, 1, 1), value, 0).kind, DeviceReply::Kind::Stall);
  EXPECT_EQ(Code(m), 2);
}

TEST(UvcControls, AsyncProfileMakesCameraAndSomeUnitControlsAsynchronous) {
  UvcControlModel m = ModelOf("uvc11-hs-async");
  for (const auto& [entity, selector, info] : std::vector<std::tuple<uint8_t, uint8_t, uint8_t>>{
           // exposure time: AutoUpdate, and held by the auto mode it starts in (D2)
           {1, 2, 0x13}, {1, 4, 0x1F}, {2, 2, 0x13}, {2, 4, 0x13}, {2, 3, 0x03}}) {
    Bytes data(1);
    ASSERT_EQ(m.Request(Get(0x86, entity, selector, 1), data, 0).kind, DeviceReply::Kind::Ack);
    EXPECT_EQ(data[0], info) << int(entity) << ":" << int(selector);
  }
}

// Contrast, Auto at 1 holds Contrast (GET_INFO D2|D3, SET_CUR refused with
// code 2); switching it off sends Contrast's info change first and frees it.
TEST(UvcControls, ContrastAutoHoldsContrastUntilSwitchedOff) {
  UvcControlModel m = ModelOf("uvc15-ss");
  Bytes info(1);
  ASSERT_EQ(m.Request(Get(0x86, 2, 0x03, 1), info, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(info[0], 0x0F);
  Bytes value = {32, 0};
  EXPECT_EQ(m.Request(Set(2, 0x03, 2), value, 0).kind, DeviceReply::Kind::Stall);
  EXPECT_EQ(Code(m), 2);
  Bytes same = {1};
  ASSERT_EQ(m.Request(Set(2, 0x13, 1), same, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(m.WaitingPackets(), 0u) << "no change, no packet";
  Bytes manual = {0};
  ASSERT_EQ(m.Request(Set(2, 0x13, 1), manual, 0).kind, DeviceReply::Kind::Ack);
  const auto packet = m.TakePacket(1000);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, (Bytes{0x01, 0x02, 0x00, 0x03, 0x01, 0x03}));
  ASSERT_EQ(m.Request(Get(0x86, 2, 0x03, 1), info, 1000).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(info[0], 0x03);
  EXPECT_EQ(m.Request(Set(2, 0x03, 2), value, 1000).kind, DeviceReply::Kind::Ack);
}

// White Balance Temperature, Auto holds the temperature (2800..6500 K by 50)
// the same way; the asynchronous profile's twin reports its own value change
// before the temperature's info change, a synchronous one sends the info change alone.
TEST(UvcControls, TemperatureAutoHoldsTheTemperatureAndMaySendItsOwnPacketFirst) {
  for (const auto& [profile, expected] : std::vector<std::pair<const char*, std::vector<Bytes>>>{
           {"uvc11-hs", {{0x01, 0x02, 0x00, 0x0A, 0x01, 0x0F}}},
           {"uvc11-hs-async", {{0x01, 0x02, 0x00, 0x0B, 0x00, 0x01}, {0x01, 0x02, 0x00, 0x0A, 0x01, 0x0F}}}}) {
    UvcControlModel m = ModelOf(profile);
    for (const auto& [request, value] : std::vector<std::pair<uint8_t, int>>{{0x82, 2800}, {0x83, 6500}, {0x84, 50}}) {
      Bytes data(2);
      ASSERT_EQ(m.Request(Get(request, 2, 0x0A, 2), data, 0).kind, DeviceReply::Kind::Ack);
      EXPECT_EQ(data[0] | data[1] << 8, value) << profile;
    }
    Bytes on = {1};
    ASSERT_EQ(m.Request(Set(2, 0x0B, 1), on, 0).kind, DeviceReply::Kind::Ack);
    std::vector<Bytes> packets;
    while (auto packet = m.TakePacket(1000)) packets.push_back(*packet);
    EXPECT_EQ(packets, expected) << profile;
    Bytes kelvin = {0xF0, 0x0A};
    EXPECT_EQ(m.Request(Set(2, 0x0A, 2), kelvin, 1000).kind, DeviceReply::Kind::Stall);
    EXPECT_EQ(Code(m, 1000), 2);
  }
}

TEST(UvcControls, AHeldControlThatTakesWritesAnyway) {
  UvcControlModel m = ModelOf("uvc-temperature-takes-in-auto");
  Bytes on = {1};
  ASSERT_EQ(m.Request(Set(2, 0x0B, 1), on, 0).kind, DeviceReply::Kind::Ack);
  Bytes kelvin = {0xF0, 0x0A};
  EXPECT_EQ(m.Request(Set(2, 0x0A, 2), kelvin, 0).kind, DeviceReply::Kind::Ack);
}

// Hue, Auto and White Balance Component, Auto come on and hold their
// controls; a switch sends the held control's info change, and an
// asynchronous twin's own value change follows it.
TEST(UvcControls, HueAndComponentAutoStartOnAndReportTheHeldControlFirst) {
  UvcControlModel m = ModelOf("uvc11-hs-async");
  Bytes mode(1);
  for (const auto& [twin, held] : {std::pair<uint8_t, uint8_t>{0x10, 0x06}, {0x0D, 0x0C}}) {
    const uint8_t interface = twin == 0x10 ? 0 : 3;  // function 2 follows its VideoControl and two streaming interfaces
    auto get = [&](uint8_t request, uint8_t selector, uint16_t length) {
      SetupPacket setup = Get(request, 2, selector, length);
      setup.wIndex = static_cast<uint16_t>(2 << 8 | interface);
      return setup;
    };
    ASSERT_EQ(m.Request(get(0x81, twin, 1), mode, 0).kind, DeviceReply::Kind::Ack) << int(twin);
    EXPECT_EQ(mode[0], 1);
    ASSERT_EQ(m.Request(get(0x87, twin, 1), mode, 0).kind, DeviceReply::Kind::Ack);
    EXPECT_EQ(mode[0], 1);
    Bytes info(1);
    ASSERT_EQ(m.Request(get(0x86, held, 1), info, 0).kind, DeviceReply::Kind::Ack);
    EXPECT_EQ(info[0], 0x0F);
    SetupPacket off = Set(2, twin, 1);
    off.wIndex = static_cast<uint16_t>(2 << 8 | interface);
    Bytes manual = {0};
    ASSERT_EQ(m.Request(off, manual, 0).kind, DeviceReply::Kind::Ack);
    const auto first = m.TakePacket(1000);
    const auto second = m.TakePacket(1000);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, (Bytes{0x01, 0x02, 0x00, held, 0x01, 0x03}));
    EXPECT_EQ(*second, (Bytes{0x01, 0x02, 0x00, twin, 0x00, 0x00}));
  }
}

// The Digital Multiplier takes values up to its Limit; a Limit set below it
// brings it down, reported (AutoUpdate) before the Limit's own packet,
// while a host's SET_CUR of the multiplier is not reported.
TEST(UvcControls, DigitalMultiplierLimitClampsTheMultiplier) {
  UvcControlModel m = ModelOf("uvc11-hs");
  Bytes info(1);
  ASSERT_EQ(m.Request(Get(0x86, 2, 0x0E, 1), info, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(info[0], 0x0B);
  for (const uint8_t selector : {0x0E, 0x0F}) {
    Bytes max(2);
    ASSERT_EQ(m.Request(Get(0x83, 2, selector, 2), max, 0).kind, DeviceReply::Kind::Ack);
    EXPECT_EQ(max, (Bytes{0x90, 0x01})) << "one MAX for both";
  }
  Bytes value = {0x2C, 0x01};  // 300
  ASSERT_EQ(m.Request(Set(2, 0x0E, 2), value, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(m.WaitingPackets(), 0u);
  Bytes limit = {0xC8, 0x00};  // 200
  ASSERT_EQ(m.Request(Set(2, 0x0F, 2), limit, 0).kind, DeviceReply::Kind::Ack);
  const auto packet = m.TakePacket(1000);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, (Bytes{0x01, 0x02, 0x00, 0x0E, 0x00, 0xC8, 0x00}));
  Bytes above = {0xC9, 0x00};  // 201
  EXPECT_EQ(m.Request(Set(2, 0x0E, 2), above, 1000).kind, DeviceReply::Kind::Stall);
  EXPECT_EQ(Code(m), 4);

  UvcControlModel unclamped = ModelOf("uvc-multiplier-limit-no-clamp");
  ASSERT_EQ(unclamped.Request(Set(2, 0x0E, 2), value, 0).kind, DeviceReply::Kind::Ack);
  ASSERT_EQ(unclamped.Request(Set(2, 0x0F, 2), limit, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(unclamped.WaitingPackets(), 0u);
  Bytes cur(2);
  ASSERT_EQ(unclamped.Request(Get(0x81, 2, 0x0E, 2), cur, 1000).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(cur, value);
}

// The relative links are the camera terminal's: Hue, Auto (selector 0x10,
// as Roll (Relative)) switched moves nothing of its unit (the limit, 0x0F).
TEST(UvcControls, UnitControlOfARelativeSelectorMovesNothing) {
  UvcControlModel m = ModelOf("uvc11-hs");
  Bytes manual = {0};
  ASSERT_EQ(m.Request(Set(2, 0x10, 1), manual, 0).kind, DeviceReply::Kind::Ack);
  Bytes limit(2);
  ASSERT_EQ(m.Request(Get(0x81, 2, 0x0F, 2), limit, 0).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(limit, (Bytes{0x90, 0x01}));
  const auto packet = m.TakePacket(1000);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ((*packet)[3], 0x06) << "Hue's info change only";
  EXPECT_FALSE(m.TakePacket(1000).has_value());
}

// A faulty held control takes SET_CUR while its twin is on.
TEST(UvcControls, TakesWhenHeldKnob) {
  UvcControlModel m = ModelOf("uvc-hue-takes-when-held");
  Bytes hue = {5, 0};
  EXPECT_EQ(m.Request(Set(2, 0x06, 2), hue, 0).kind, DeviceReply::Kind::Ack);
  UvcControlModel good = ModelOf("uvc11-hs");
  EXPECT_EQ(good.Request(Set(2, 0x06, 2), hue, 0).kind, DeviceReply::Kind::Stall);
  EXPECT_EQ(Code(good), 2);
}

// The processing unit's value controls report the ranges a camera has.
TEST(UvcControls, ProcessingUnitValueControlsHaveTheirOwnRanges) {
  UvcControlModel m = ModelOf("uvc15-ss");
  struct Range {
    uint8_t selector;
    int16_t min, max, res, def;
  };
  for (const Range& r : {Range{0x01, 0, 2, 1, 1}, Range{0x02, -64, 64, 1, 0}, Range{0x03, 0, 95, 1, 32},
                         Range{0x04, 0, 100, 1, 0}, Range{0x07, 0, 100, 1, 64}, Range{0x08, 0, 7, 1, 3},
                         Range{0x09, 100, 300, 1, 100}}) {
    const std::pair<uint8_t, int16_t> answers[] = {{0x82, r.min}, {0x83, r.max}, {0x84, r.res}, {0x87, r.def}};
    for (const auto& [request, expected] : answers) {
      Bytes data(2);
      ASSERT_EQ(m.Request(Get(request, 2, r.selector, 2), data, 0).kind, DeviceReply::Kind::Ack);
      EXPECT_EQ(static_cast<int16_t>(data[0] | data[1] << 8), expected) << int(r.selector) << " " << int(request);
    }
  }
}

// A bad "controls" section, or a bad knob, is a bench error naming it.
TEST(UvcControlSection, BadInputIsAClearError) {
  const std::string cam =
      R"("cam": { "speed": "HS", "model": "uvc", "uvc": { "functions": [ { "entities": [
           { "type": "processing", "id": 2, "controlSize": 2, "bmControls": "0x0001" },
           { "type": "output", "id": 3, "source": 2 } ],
           "streaming": [ { "terminalLink": 3, "endpoint": "0x81", "alternates": [ 512 ],
             "formats": [ { "type": "mjpeg", "frames": [ {} ] } ] } ] } ], )";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("controls": { "2": {} })", "is not \"entity:selector\""},
      {R"("controls": { "2:x": {} })", "is not \"entity:selector\""},
      {R"("controls": { "0:2": {} })", "names no entity or selector"},
      {R"("controls": { "2:9": { "min": 1 } })", "needs its \"length\""},
      {R"("controls": { "2:2": { "colour": 1 } })", "unknown field \"colour\""},
      {R"("controls": { "2:2": { "fields": [ { "offset": 1, "width": 2 } ] } })", "within the control's length"},
      {R"("controls": { "2:2": { "fields": [ { "width": 3 } ] } })", "1, 2 or 4 bytes"},
      {R"("controls": { "2:2": { "wrongPacket": "bValue" } })", "(known: originator, selector, attribute, value, statusType)"},
      {R"("controls": { "2:2": { "held": 1 } })", "must be true or false"},
      {R"("refusal": "ignore")", "(known: stall, stall+failure, accept+failure)"},
      {R"("controls": [])", "controls must be an object"},
  };
  for (const auto& [section, expected] : cases) {
    const std::string text = R"({ "controllers": [ { "name": "c", "slots": 4, "ports": [ { "protocol": "usb2" } ] } ], )"
                             R"("devices": { )" + cam + section + " } } } }";
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("rigsim-uvc-controls-" + std::to_string(getpid()) + ".json");
    std::ofstream(path) << text;
    std::string error;
    try {
      ReadBenchFile(path);
    } catch (const BenchFileError& e) {
      error = e.what();
    }
    std::filesystem::remove(path);
    EXPECT_NE(error.find(expected), std::string::npos) << section << "\n -> " << error;
  }
}

// Brightness from the section: the field as given, the rest of the default kept.
TEST(UvcControlSection, ChangesOneControlAndAddsAnother) {
  const DeviceSpec& d = UvcDevice("uvc-templates");
  ASSERT_TRUE(d.uvcControls);
  const auto find = [&](uint8_t entity, uint8_t selector) -> const UvcControl* {
    for (const UvcControl& c : d.uvcControls->controls)
      if (c.interface == 0 && c.entity == entity && c.selector == selector) return &c;
    return nullptr;
  };
  const UvcControl* added = find(4, 17);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->length, 8);
  ASSERT_EQ(added->fields.size(), 2u);
  EXPECT_EQ(added->fields[1].offset, 4);
  EXPECT_EQ(added->fields[1].min, -36000);
  EXPECT_TRUE(added->fields[1].isSigned);
  const UvcControl* brightness = find(2, 2);
  ASSERT_NE(brightness, nullptr);
  EXPECT_EQ(brightness->length, 2);
  EXPECT_EQ(brightness->info, 0x03);
  const UvcControl* async = nullptr;
  for (const UvcControl& c : UvcDevice("uvc11-hs-async").uvcControls->controls)
    if (c.entity == 2 && c.selector == 2) async = &c;
  ASSERT_NE(async, nullptr);
  EXPECT_EQ(async->info, 0x13);
  EXPECT_EQ(async->fields.at(0).min, brightness->fields.at(0).min);
  EXPECT_EQ(UvcDevice("uvc11-hs-async").uvcControls->refusal, UvcRefusal::StallAndFailure);
}

}  // namespace
}  // namespace rigsim
