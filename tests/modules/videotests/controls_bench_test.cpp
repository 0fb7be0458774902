// The processing unit value control tests called as the engine calls them,
// over the simulated cameras: every line they log, the device's controls
// after them, and no read left posted on the test stack.
#include <probeservices/suite_kinds.h>
#include <probeservices/suite_start.h>
#include <rigsim/uvc_model.h>
#include <videotests/frame.h>
#include <videotests/auto_twin_tests.h>
#include <videotests/auto_exposure.h>
#include <videotests/pu_value_tests.h>
#include <videotests/roll_tests.h>
#include <videotests/zoom_tests.h>

#include <dlfcn.h>

#include <kxtest/shipped_bench.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "../../rig/probeservices/probe_fixture.h"
#include "../../rigsim/uvc_bench.h"

namespace probetest {
namespace {

class ValueControlBench : public ProbeFixture {
 protected:
  void Start(const char* profile, uint8_t port = 1) {
    bench = kxtest::LoadBench(kxtest::SourceDir() / "data/benches/uvc.json");
    ASSERT_TRUE(bench->Register());
    ASSERT_FALSE(bench->Attach(0, port, profile));
    ASSERT_EQ(KXCommon_InitializeTestSuite(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_UVC, 0,
                                           false, 0, 0, 0),
              1u);
    suiteLogger_ = context->pLogger;
    context->pLogger = &logger;
  }
  void TearDown() override {
    if (context != nullptr) context->pLogger = suiteLogger_;
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }
  TEST_STATUS Run(TEST_STATUS (*test)(tagKX_IOPTRS*, uint8_t, uint8_t, UVC_VERSION_LIST*, uint8_t, uint8_t),
                  uint8_t version) {
    UVC_VERSION_LIST versions{{version}};
    const TEST_STATUS status = test(context, 2, 0, &versions, 0, 0);
    return status;
  }
  size_t Posted() { return bench->Controller(0).PendingCount(); }

  tagKX_IOPTRS* context = nullptr;
  CapturingLogger logger;
  KXLogger* suiteLogger_ = nullptr;
};

// The contrast test on a UVC 1.5 camera whose Contrast, Auto is on: it
// switches the mode to manual, tests the contrast control and passes; the
// mode stays manual and no read is left posted.
TEST_F(ValueControlBench, ContrastTestSwitchesContrastAutoToManual) {
  Start("uvc15-ss", 3);
  const TEST_STATUS status = Run(UVC_ContrastControlTestVideo, 1);
  EXPECT_EQ(status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "CONTRAST AUTO control is set"));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "CONTRAST AUTO control switched to manual mode."));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "CONTRAST Control is effectively supported."));
  auto device = std::dynamic_pointer_cast<rigsim::UvcModel>(bench->Device("uvc15-ss"));
  ASSERT_NE(device, nullptr);
  const rigsim::UvcControl* mode = device->Controls().Find(0, 2, 0x13);
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(device->Controls().Current(*mode), std::vector<uint8_t>{0});
  EXPECT_EQ(Posted(), 0u);
}

// An asynchronous brightness control: each SET_CUR of the course awaits its
// control change interrupt, and the test passes with no read left posted.
TEST_F(ValueControlBench, AsynchronousBrightnessPasses) {
  Start("uvc11-hs-async");
  const TEST_STATUS status = Run(UVC_BrightnessControlTestVideo, 0);
  EXPECT_EQ(status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "GET_INFO reports that the control is asynchronous."));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Completed 128 SET Requests."));
  EXPECT_EQ(Posted(), 0u);
}

// The auto-exposure mode test checks the context with its helper, which
// also wants the operator input: without it the test returns the abort
// status and sends nothing; the value control tests go on without it.
TEST_F(ValueControlBench, ModeTestRefusesAContextWithoutUserInput) {
  Start("uvc11-hs");
  CUserInput* input = context->pUserInput;
  context->pUserInput = nullptr;
  const TEST_STATUS status = Run(UVC_AutoExposureModeControlTestVideo, 0);
  context->pUserInput = input;
  EXPECT_NE(status & TEST_STATUS_ABORT, 0u) << status;
  EXPECT_TRUE(logger.Has(TEST_STATUS_ABORT, "Internal Error: NULL User Input module."));
  EXPECT_FALSE(logger.HasText("Auto-Exposure Mode Control is supported, so beginning tests."));
  EXPECT_EQ(Posted(), 0u);
}

// A set-up that cannot take the configuration descriptor (its reader logs
// an error line only) fails every value control test, the contrast test
// too, whose verdict is otherwise what its logger collected.
TEST_F(ValueControlBench, FailedSetUpFailsEveryTest) {
  Start("uvc11-hs-config-type");
  for (auto* test : {UVC_ContrastControlTestVideo, UVC_BrightnessControlTestVideo}) {
    logger.lines.clear();
    const TEST_STATUS status = Run(test, 0);
    EXPECT_FALSE(TestStatusPassed(status)) << status;
    EXPECT_TRUE(logger.Has(TEST_STATUS_ERROR, "Invalid Configuration descriptor type : 0x07. (expected 0x02)"));
    EXPECT_FALSE(logger.HasText("CONTRAST Control is supported, so beginning tests."));
  }
  EXPECT_EQ(Posted(), 0u);
}

// The contrast auto test, which no suite can call, run through the module's
// header: it passes on the UVC 1.5 camera (Contrast, Auto on, order A) and
// on its copy whose Contrast, Auto is asynchronous and reports its own value
// change first (manual at first, order B); no read is left posted.
class ContrastAutoGood : public ValueControlBench, public testing::WithParamInterface<const char*> {};

TEST_P(ContrastAutoGood, Passes) {
  Start(GetParam(), 3);
  const TEST_STATUS status = Run(ContrastAutoControlTest, 1);
  EXPECT_TRUE(TestStatusPassed(status)) << status;
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "CONTRAST Control accepts SET Requests."));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "CONTRAST Control does not accept SET Requests."));
  EXPECT_EQ(Posted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cameras, ContrastAutoGood, testing::Values("uvc15-ss", "uvc15-ss-contrast-auto-async"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Each faulty copy fails the test with the line (or row) of its check.
struct ContrastAutoFault {
  const char* profile;
  const char* text;  // a line of the failed check, or its row
};
class ContrastAutoFaults : public ValueControlBench, public testing::WithParamInterface<ContrastAutoFault> {};

TEST_P(ContrastAutoFaults, FailWithTheirCheck) {
  Start(GetParam().profile, 3);
  const TEST_STATUS status = Run(ContrastAutoControlTest, 1);
  EXPECT_FALSE(TestStatusPassed(status)) << status;
  const std::string text = GetParam().text;
  EXPECT_TRUE(std::any_of(logger.lines.begin(), logger.lines.end(),
                          [&](const CapturingLogger::Line& l) { return l.text.find(text) != std::string::npos; }))
      << text;
  EXPECT_EQ(Posted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, ContrastAutoFaults,
    testing::Values(
        ContrastAutoFault{"uvc15-ss-contrast-auto-takes-2",
                          "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value)."},
        ContrastAutoFault{"uvc15-ss-contrast-auto-cur-2", "GET_CUR returned an invalid value."},
        ContrastAutoFault{"uvc15-ss-contrast-auto-def-2", "GET_DEF reported invalid value."},
        ContrastAutoFault{"uvc15-ss-contrast-auto-stuck",
                          "SET_CUR did not Succeed with a valid value 0 (GET_CUR Reported Bogus value)."},
        ContrastAutoFault{"uvc15-ss-contrast-wrong-info-change",
                          "Contrast Control did not send a Control Change Interrupt when Contrast Auto value changed."},
        ContrastAutoFault{"uvc15-ss-contrast-refuses-valid",
                          "CONTRAST Control did not accept SET request after have been set to manual Mode."},
        ContrastAutoFault{"uvc15-ss-contrast-takes-in-auto",
                          "CONTRAST Control accepted SET request after have been set to auto Mode."},
        ContrastAutoFault{"uvc15-ss-contrast-code-4-in-auto",
                          "Contrast Control did not set Request Error Code to \"Wrong State\" after sending SET "
                          "request while in auto Mode."}),
    [](const testing::TestParamInfo<ContrastAutoFault>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The module holds the test under its C++ name only: the suite engine,
// which resolves plain names on the module's handle, cannot find it, while
// the temperature tests are there.
TEST(ContrastAutoExport, NoPlainNameOnTheModulesHandle) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&ContrastAutoControlTest), &info), 0);
  void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << info.dli_fname;
  EXPECT_EQ(dlsym(handle, "ContrastAutoControlTest"), nullptr);
  EXPECT_NE(dlsym(handle, "UVC_WhiteBalanceTemperatureAutoControlTestVideo"), nullptr);
  EXPECT_NE(dlsym(handle, "UVC_WhiteBalanceTemperatureControlTestVideo"), nullptr);
  dlclose(handle);
}

// A camera whose bmControls lists Iris (Relative), D8, in the byte of Zoom
// (Relative) and Roll (Relative), D10 and D14, without them: the zoom and
// roll relative tests find their own bit alone clear and pass untested.
TEST_F(ValueControlBench, RelativeZoomAndRollNotListedBesideIrisRelative) {
  Start("uvc11-hs-iris-relative-alone");
  using VideoTest = TEST_STATUS (*)(tagKX_IOPTRS*, uint8_t, uint8_t, UVC_VERSION_LIST*, uint8_t, uint8_t);
  struct RelativeTest {
    VideoTest test;
    const char* supported;
  };
  for (const auto& [test, supported] :
       {RelativeTest{UVC_ZoomRelativeControlTestVideo, "Zoom (RELATIVE) Control is supported, so beginning tests."},
        RelativeTest{UVC_RollRelativeControlTestVideo, "Roll (RELATIVE) Control is supported, so beginning tests."}}) {
    logger.lines.clear();
    const TEST_STATUS status = Run(test, 0);
    EXPECT_EQ(status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u);
    EXPECT_FALSE(logger.HasText(supported)) << supported;
    EXPECT_EQ(Posted(), 0u);
  }
}

// The simulated camera's auto-exposure mode against the mode cycle's
// table, row for row: moving from the row's previous mode to its target
// sends, in the table's order, the info change of each listed dependent
// (bValue its new GET_INFO: D2 and D3 when the mode sets it, neither when
// set by hand), and nothing else of a synchronous mode.
TEST(AeModeBenchTest, EachMoveSendsTheInfoChangesOfItsRow) {
  const rigsim::DeviceSpec& d = kxtest::UvcDevice("uvc11-hs-relative");
  ASSERT_TRUE(d.uvcControls.has_value());
  rigsim::UvcControlModel model(*d.uvcControls, d.descriptors.configurations.front());
  const auto set = [&](uint8_t mode, uint64_t now) {
    std::vector<uint8_t> out = {mode};
    return model.Request({0x21, 0x01, 0x0200, 0x0100, 1}, out, now);
  };
  uint64_t now = 0;
  for (const uvc::AeModeChange& row : uvc::AeModeChanges()) {
    ASSERT_EQ(set(row.previous, now).kind, rigsim::DeviceReply::Kind::Ack);
    now += 1000;
    while (model.TakePacket(now)) {
    }
    ASSERT_EQ(set(row.target, now).kind, rigsim::DeviceReply::Kind::Ack);
    now += 1000;
    std::vector<std::vector<uint8_t>> packets;
    while (auto packet = model.TakePacket(now)) packets.push_back(*packet);
    std::vector<std::vector<uint8_t>> expected;
    for (size_t i = 0; i < uvc::AeDependents().size(); ++i) {
      if ((row.dependents & (1u << i)) == 0) continue;
      const uint8_t selector = uvc::AeDependents()[i].selector;
      // the absolute controls report AutoUpdate of their own
      const bool absolute = selector == 0x04 || selector == 0x09;
      const auto* held = model.Find(0, 1, selector);
      ASSERT_NE(held, nullptr);
      const bool disabled = row.state == uvc::AeInfoState::Disabled ||
                            (row.state == uvc::AeInfoState::Any &&
                             ((selector <= 0x05) == (row.target == 0x08)));
      const uint8_t info = static_cast<uint8_t>(0x03 | (absolute || disabled ? 0x08 : 0) | (disabled ? 0x04 : 0));
      expected.push_back({1, 1, 0, selector, 1, info});
    }
    EXPECT_EQ(packets, expected) << int(row.target) << " from " << int(row.previous);
  }
}

}  // namespace
}  // namespace probetest
