// The scanning mode and privacy rows over the course, against a one-byte
// switch behind the request seam: a camera terminal that answers GET_CUR,
// GET_INFO, GET_LEN and SET_CUR, whose accepted writes can send a value
// change packet that only a read posted before the write receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>

#include <videotests/camera_switch_tests.h>

#include "one_byte_device.h"
#include "request_fake.h"
#include "video_fixtures.h"

namespace {

namespace vt = uvctest;
using uvctest::Bytes;
using uvc::CameraSwitchTest;

constexpr uint8_t kSwitchTerminal = 1;

struct Switch {
  uint8_t cur = 0;
  uint8_t info = 0x03;
  bool packets = false;       // each accepted SET_CUR sends its value change
  bool acceptInvalid = false; // a write above 1 is taken
  bool ackInvalidKeep = false;  // a write above 1 is acknowledged, the value kept
  bool refuseValid = false;
  bool absent = false;         // every request stalls with code 6
  bool setTimesOut = false;    // SET_CUR gets no answer in time
  bool readsFailAfterTwo = false;  // once a write of 2 came, GET_CUR gets no answer in time
  std::optional<size_t> wrongByte;  // a packet byte the device gets wrong
};

class SwitchDevice : public vt::OneByteDevice {
 public:
  SwitchDevice(Switch s, uint8_t selector) : s_(s), selector_(selector) {}
  uint8_t Current() const { return s_.cur; }

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    if (const std::optional<RETURN_CODE> answered = Begin(r)) return *answered;
    if (s_.absent || (r.wValue >> 8) != selector_) return Stalled(6);
    code = 0;
    switch (r.bRequest) {
      case uvc::kGetCur: return s_.readsFailAfterTwo && sawTwo_ ? uvc::kTransferTimedOut : Answer(r, s_.cur);
      case uvc::kGetInfo: return Answer(r, s_.info);
      case uvc::kGetLen: return Answer(r, 1);
      case uvc::kSetCur: return Set(*static_cast<const uint8_t*>(r.pOutBuffer));
      default: return Stalled(7);
    }
  }
 private:
  RETURN_CODE Set(uint8_t value) {
    writes.push_back(value);
    if (value == 2) sawTwo_ = true;
    if (s_.setTimesOut) return uvc::kTransferTimedOut;
    if ((s_.info & 0x02) == 0) return Stalled(7);
    const bool valid = value <= 1;
    if (valid && s_.refuseValid) return Stalled(4);
    if (!valid && !s_.acceptInvalid && !s_.ackInvalidKeep) return Stalled(4);
    if (valid || s_.acceptInvalid) s_.cur = value;
    if (s_.packets) {
      Bytes packet = {1, kSwitchTerminal, 0, selector_, 0, s_.cur};
      if (s_.wrongByte) packet[*s_.wrongByte] ^= 0xFF;
      packets.push_back(packet);
    }
    return 1;
  }
  Switch s_;
  uint8_t selector_;
  bool sawTwo_ = false;
};

// A camera terminal of bControlSize `bmControls.size()`, or another input terminal.
Bytes Terminal(std::vector<uint8_t> bmControls, uint16_t type = 0x0201) {
  Bytes t = {0, 0x24, 0x02, kSwitchTerminal, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, 0, 0, 0, 0, 0,
             0, 0, static_cast<uint8_t>(bmControls.size())};
  t.insert(t.end(), bmControls.begin(), bmControls.end());
  t[0] = static_cast<uint8_t>(t.size());
  return t;
}


struct SwitchRun {
  vt::FakeFunction fake;
  uvc::RequestServices services;
  TEST_STATUS status = 0;

  SwitchRun(SwitchDevice& device, const Bytes& configuration, CameraSwitchTest test) {
    services = fake.Services();
    services.send = [&device](const tagTS_CONTROL_REQUEST& r) { return device.Send(r); };
    services.newRead = [&device] { return device.NewRead(); };
    uvc::CourseServices course;
    course.requests = [this]() -> const uvc::RequestServices& { return services; };
    course.openStatusEndpoint = [](uvc::Position, uint16_t) { return true; };
    course.closeStatusEndpoint = [] {};
    const uvc::BlockView block(configuration.data(), configuration.size());
    status = uvc::RunControlCourse(uvc::CameraSwitchTestRow(test), course, block,
                                   static_cast<uint16_t>(configuration.size()), TEST_STATUS_SUCCESS);
  }
  std::vector<uint32_t> Tags() const {
    std::vector<uint32_t> tags;
    for (const auto& r : fake.rows) tags.push_back(r.second);
    return tags;
  }
};

uint8_t SelectorOf(CameraSwitchTest test) { return test == CameraSwitchTest::ScanningMode ? 0x01 : 0x11; }
std::vector<uint8_t> Declared(CameraSwitchTest test) {
  return test == CameraSwitchTest::ScanningMode ? std::vector<uint8_t>{0x01, 0, 0} : std::vector<uint8_t>{0, 0, 0x04};
}

struct SwitchCase {
  const char* name;
  CameraSwitchTest test;
  Switch device;
  std::vector<uint32_t> tags;
  std::optional<uint8_t> toggle;  // the last value written (none: no write at all)
  uint8_t left;                   // the value the control holds at the end
  const char* line = "";          // a line the run must hold
};

class SwitchCases : public testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchCases, RowsLastWriteAndValueLeft) {
  const SwitchCase& c = GetParam();
  SwitchDevice device(c.device, SelectorOf(c.test));
  SwitchRun run(device, vt::SingleEntityFunction(Terminal(Declared(c.test))), c.test);
  EXPECT_EQ(run.Tags(), c.tags);
  EXPECT_EQ((run.status & TEST_STATUS_FAIL) != 0, !c.tags.empty());
  if (c.toggle) {
    ASSERT_FALSE(device.writes.empty());
    EXPECT_EQ(device.writes.back(), *c.toggle);
  } else {
    EXPECT_TRUE(device.writes.empty() || std::find(device.writes.begin(), device.writes.end(), 2) == device.writes.end())
        << "no write of 2 without SET support";
  }
  EXPECT_EQ(device.Current(), c.left);
  if (c.line[0] != '\0') { EXPECT_NE(run.fake.Find(c.line), nullptr) << c.line; }
}

Switch WithSwitch(std::function<void(Switch&)> change) {
  Switch s;
  change(s);
  return s;
}
Switch AutoUpdate(std::function<void(Switch&)> change = [](Switch&) {}) {
  Switch s;
  s.info = 0x0B;
  s.packets = true;
  change(s);
  return s;
}
Switch Asynchronous(std::function<void(Switch&)> change = [](Switch&) {}) {
  Switch s;
  s.info = 0x13;
  s.packets = true;
  change(s);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    ScanningMode, SwitchCases,
    testing::Values(
        SwitchCase{"FoundAt0WritesOne", CameraSwitchTest::ScanningMode, Switch{}, {}, 1, 1,
                   "Scanning Mode Control accepts SET Requests."},
        SwitchCase{"FoundAt1WritesZero", CameraSwitchTest::ScanningMode, WithSwitch([](Switch& s) { s.cur = 1; }), {}, 0, 0},
        // the write-back of the 2 read is refused, in the support check and
        // after it; the toggle from 2 writes 1
        SwitchCase{"Reads2", CameraSwitchTest::ScanningMode, WithSwitch([](Switch& s) { s.cur = 2; }), {817, 798, 798}, 1, 1,
                   "GET_CUR returned an invalid value."},
        SwitchCase{"Takes2", CameraSwitchTest::ScanningMode, WithSwitch([](Switch& s) { s.acceptInvalid = true; }), {816}, 1, 1,
                   "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value)."},
        // the read-back of the verify shows the 2 was not kept: its own line, no row
        SwitchCase{"AcknowledgesTwoKeepsOld", CameraSwitchTest::ScanningMode,
                   WithSwitch([](Switch& s) { s.ackInvalidKeep = true; }), {}, 1, 1},
        SwitchCase{"RefusesValid", CameraSwitchTest::ScanningMode, WithSwitch([](Switch& s) { s.refuseValid = true; }),
                   {798, 798, 818}, 1, 0, "Scanning Mode Control SET_CUR failed with a valid value."},
        // a synchronous write-back without an answer in time is a missing interrupt
        SwitchCase{"WritesTimeOut", CameraSwitchTest::ScanningMode, WithSwitch([](Switch& s) { s.setTimesOut = true; }),
                   {798, 799, 818}, 1, 0,
                   "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not "
                   "generated on SET_CUR\n"},
        // the read after the write of 2 fails: the variable keeps 2, so the
        // toggle writes 1; its own read-back fails too, an error line without a row
        SwitchCase{"ReadsFailAfterTheWriteOfTwo", CameraSwitchTest::ScanningMode,
                   WithSwitch([](Switch& s) {
                     s.cur = 1;
                     s.readsFailAfterTwo = true;
                   }),
                   {}, 1, 1, "Scanning Mode Control SET_CUR failed with a valid value."},
        SwitchCase{"AsynchronousGood", CameraSwitchTest::ScanningMode, Asynchronous(), {}, 1, 1},
        SwitchCase{"AsynchronousOtherSelector", CameraSwitchTest::ScanningMode,
                   Asynchronous([](Switch& s) { s.wrongByte = 3; }), {799}, 1, 1,
                   "Scanning Mode Control did not send any Control Change Interrupt when asynchonous."},
        // a watched write without its packet ends by Transfer timeout: the
        // support check misses it, the toggle counts as refused
        SwitchCase{"AsynchronousWithoutPackets", CameraSwitchTest::ScanningMode,
                   Asynchronous([](Switch& s) { s.packets = false; }), {798, 818}, 1, 1},
        // an asynchronous write-back is watched, not written plainly: its
        // STALL is no missing mandatory request (the support check's 798
        // alone), the refused toggle fails its own row
        SwitchCase{"AsynchronousRefusesValid", CameraSwitchTest::ScanningMode,
                   Asynchronous([](Switch& s) { s.refuseValid = true; }), {798, 818}, 1, 0,
                   "Scanning Mode Control SET_CUR failed with a valid value."}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Privacy, SwitchCases,
    testing::Values(
        SwitchCase{"OpenWritesOnePlainly", CameraSwitchTest::Privacy, AutoUpdate(), {}, 1, 1,
                   "The control sends Interrupts when we set the CUR value."},
        SwitchCase{"ClosedWritesZeroWatched", CameraSwitchTest::Privacy, AutoUpdate([](Switch& s) { s.cur = 1; }), {},
                   0, 0, "Privacy Control accepts SET Requests."},
        SwitchCase{"ToggleWithWrongValue", CameraSwitchTest::Privacy,
                   AutoUpdate([](Switch& s) {
                     s.cur = 1;
                     s.wrongByte = 5;
                   }),
                   {932}, 0, 0, "Privacy Control did not send any Control Change Interrupt when asynchonous."},
        SwitchCase{"ClosedToggleWithoutPacket", CameraSwitchTest::Privacy, WithSwitch([](Switch& s) {
                     s.info = 0x0B;
                     s.cur = 1;
                   }),
                   {931}, 0, 0, "The control does not send Interrupts when we set the CUR value\n"},
        SwitchCase{"Reads2", CameraSwitchTest::Privacy, AutoUpdate([](Switch& s) { s.cur = 2; }), {928}, 1, 1},
        SwitchCase{"Takes2", CameraSwitchTest::Privacy, AutoUpdate([](Switch& s) { s.acceptInvalid = true; }), {930},
                   1, 1, "The control sent Interrupt when we set an invalid value."},
        SwitchCase{"RefusesValid", CameraSwitchTest::Privacy, AutoUpdate([](Switch& s) { s.refuseValid = true; }),
                   {931}, 1, 0},
        SwitchCase{"NotAutoUpdate", CameraSwitchTest::Privacy, WithSwitch([](Switch& s) { s.cur = 1; }), {929}, 0, 0,
                   "The expected control Privacy is not reported as Auto Update."},
        SwitchCase{"WithoutSetSupport", CameraSwitchTest::Privacy, WithSwitch([](Switch& s) { s.info = 0x09; }), {},
                   std::nullopt, 0}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

// A refused toggle reads and logs the Request Error Code right after its
// failure line; a toggle that timed out has no code to read.
TEST(ScanningModeSwitch, TheToggleReadsTheCodeOnlyAfterAStall) {
  const std::string codeLine = "Video Control : the Request Error Code Control returned : ";
  struct Case {
    const char* name;
    Switch device;
    const char* next;  // the line after the toggle's failure (none: no code line)
  };
  for (const Case& c : {Case{"Stalled", WithSwitch([](Switch& s) { s.refuseValid = true; }),
                             "Video Control : the Request Error Code Control returned : 0x04."},
                        Case{"TimedOut", Asynchronous([](Switch& s) { s.packets = false; }), nullptr}}) {
    SwitchDevice device(c.device, 0x01);
    SwitchRun run(device, vt::SingleEntityFunction(Terminal({0x01, 0, 0})), CameraSwitchTest::ScanningMode);
    const std::vector<std::string> texts = run.fake.Texts();
    const auto failed = std::find(texts.rbegin(), texts.rend(), "Scanning Mode Control SET_CUR failed with a valid value.");
    ASSERT_NE(failed, texts.rend()) << c.name;
    const std::string next = failed == texts.rbegin() ? std::string() : *(failed - 1);
    if (c.next != nullptr) {
      EXPECT_EQ(next, c.next) << c.name;
    } else {
      EXPECT_NE(next.rfind(codeLine, 0), 0u) << c.name << ": " << next;
    }
  }
}

// A toggle taken whose read-back fails (no answer in time): its line, then
// the Request Error Code read without a line of its own.
TEST(ScanningModeSwitch, AFailedReadBackOfTheToggleReadsTheCodeUnlogged) {
  SwitchDevice device(WithSwitch([](Switch& s) {
    s.cur = 1;
    s.readsFailAfterTwo = true;
  }), 0x01);
  int codeReads = 0;
  bool afterFailure = false;
  int codeReadsAfterFailure = 0;
  vt::FakeFunction fake;
  uvc::RequestServices services = fake.Services();
  services.send = [&](const tagTS_CONTROL_REQUEST& r) {
    if ((r.wIndex >> 8) == 0) {
      ++codeReads;
      if (afterFailure) ++codeReadsAfterFailure;
    }
    return device.Send(r);
  };
  services.write = [&](TEST_STATUS status, uint32_t verbosity, const char* text) {
    fake.lines.push_back({status, verbosity, text});
    if (std::string(text) == "Scanning Mode Control SET_CUR failed with a valid value.") afterFailure = true;
  };
  services.newRead = [&device] { return device.NewRead(); };
  uvc::CourseServices course;
  course.requests = [&]() -> const uvc::RequestServices& { return services; };
  course.openStatusEndpoint = [](uvc::Position, uint16_t) { return true; };
  course.closeStatusEndpoint = [] {};
  const Bytes configuration = vt::SingleEntityFunction(Terminal({0x01, 0, 0}));
  const uvc::BlockView block(configuration.data(), configuration.size());
  (void)uvc::RunControlCourse(uvc::CameraSwitchTestRow(CameraSwitchTest::ScanningMode), course, block,
                              static_cast<uint16_t>(configuration.size()), TEST_STATUS_SUCCESS);
  ASSERT_TRUE(afterFailure);
  EXPECT_EQ(codeReadsAfterFailure, 1);
  for (const auto& l : fake.lines) EXPECT_EQ(l.text.rfind("Video Control : the Request Error Code Control", 0), std::string::npos);
}

// Privacy not AutoUpdate is written without a read of the status endpoint.
TEST(PrivacySwitch, NotAutoUpdateWritesPlainly) {
  SwitchDevice device(Switch{}, 0x11);
  SwitchRun run(device, vt::SingleEntityFunction(Terminal({0, 0, 0x04})), CameraSwitchTest::Privacy);
  EXPECT_EQ(device.readsStarted, 0);
  EXPECT_EQ(device.writes, (std::vector<uint8_t>{0, 0, 2, 1}));  // the support check's, the write-back, 2, the toggle
}

// D18 lies in the third bmControls byte: with bControlSize 2 privacy is not
// declared, and the terminal's absence check runs.
struct AbsentCase {
  const char* name;
  CameraSwitchTest test;
  std::vector<uint8_t> bmControls;
  bool answers;
  std::vector<uint32_t> tags;
  const char* line;
};
class SwitchAbsent : public testing::TestWithParam<AbsentCase> {};
TEST_P(SwitchAbsent, AbsenceChecked) {
  const AbsentCase& c = GetParam();
  SwitchDevice device(WithSwitch([&](Switch& s) { s.absent = !c.answers; }), SelectorOf(c.test));
  SwitchRun run(device, vt::SingleEntityFunction(Terminal(c.bmControls)), c.test);
  EXPECT_EQ(run.Tags(), c.tags);
  EXPECT_NE(run.fake.Find(c.line), nullptr) << c.line;
  EXPECT_TRUE(device.writes.empty());
}
INSTANTIATE_TEST_SUITE_P(
    Rows, SwitchAbsent,
    testing::Values(AbsentCase{"PrivacyControlSize2", CameraSwitchTest::Privacy, {0xFF, 0xFF}, false, {},
                               "Privacy Control is not supported."},
                    AbsentCase{"PrivacyControlSize2Answers", CameraSwitchTest::Privacy, {0xFF, 0xFF}, true, {794},
                               "The Privacy Control should not be supported, not listed in bmControls\n"},
                    AbsentCase{"ScanningBitClear", CameraSwitchTest::ScanningMode, {0xFE, 0xFF, 0xFF}, false, {},
                               "Scanning Mode Control is not supported."},
                    // no bmControls byte at all: nothing declared
                    AbsentCase{"ScanningControlSize0", CameraSwitchTest::ScanningMode, {}, false, {},
                               "Scanning Mode Control is not supported."}),
    [](const testing::TestParamInfo<AbsentCase>& info) { return std::string(info.param.name); });

// Only camera terminals are the tests' entities: a function whose input
// terminal is of another type says it has none and sends nothing.
TEST(CameraSwitch, FunctionWithoutCameraTerminal) {
  for (const auto& [test, line] : {std::pair{CameraSwitchTest::ScanningMode, "We do not have a Camera Terminal Descriptor."},
                                   std::pair{CameraSwitchTest::Privacy, "We do not Have any Camera Terminal Descriptor."}}) {
    SwitchDevice device(Switch{}, SelectorOf(test));
    SwitchRun run(device, vt::SingleEntityFunction(Terminal({0xFF, 0xFF, 0xFF}, 0x0202)), test);
    EXPECT_NE(run.fake.Find(line), nullptr) << line;
    EXPECT_TRUE(run.Tags().empty());
    EXPECT_TRUE(device.writes.empty());
    EXPECT_EQ(run.fake.Find("Scanning Mode Control is not supported."), nullptr);
  }
}

}  // namespace
