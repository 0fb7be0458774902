// The focus and Focus Auto control tests called as the engine calls them,
// over the simulated cameras: what they log, the Focus Auto setting they
// leave, and no read left posted on the test stack.
#include <probeservices/suite_kinds.h>
#include <probeservices/suite_start.h>
#include <rigsim/uvc_model.h>
#include <videotests/focus_tests.h>
#include <videotests/frame.h>

#include <kxtest/shipped_bench.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../rig/probeservices/probe_fixture.h"

namespace probetest {
namespace {

using VideoTest = TEST_STATUS (*)(tagKX_IOPTRS*, uint8_t, uint8_t, UVC_VERSION_LIST*, uint8_t, uint8_t);

class FocusBench : public ProbeFixture {
 protected:
  void Start(const std::string& profile) {
    profile_ = profile;
    bench = kxtest::LoadBench(kxtest::SourceDir() / "data/benches/uvc.json");
    ASSERT_TRUE(bench->Register());
    ASSERT_FALSE(bench->Attach(0, profile.rfind("uvc15-ss", 0) == 0 ? 3 : 1, profile));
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
  TEST_STATUS Run(VideoTest test) {
    UVC_VERSION_LIST versions{{static_cast<uint8_t>(profile_.rfind("uvc15-ss", 0) == 0 ? 1 : 0)}};
    return test(context, 2, 0, &versions, 0, 0);
  }
  size_t Posted() { return bench->Controller(0).PendingCount(); }
  // Focus Auto of the first function's camera terminal.
  std::vector<uint8_t> FocusAuto() {
    auto device = std::dynamic_pointer_cast<rigsim::UvcModel>(bench->Device(profile_));
    if (!device) return {};
    const rigsim::UvcControl* control = device->Controls().Find(0, 1, uvc::kFocusAutoSelector);
    return control != nullptr ? device->Controls().Current(*control) : std::vector<uint8_t>{};
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> errors;
    for (const auto& l : logger.lines)
      if ((l.status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT | TEST_STATUS_ERROR)) != 0) errors.push_back(l.text);
    return errors;
  }

  std::string profile_;
  tagKX_IOPTRS* context = nullptr;
  CapturingLogger logger;
  KXLogger* suiteLogger_ = nullptr;
};

class FocusGoodCameras : public FocusBench, public testing::WithParamInterface<const char*> {};

// On each good camera the three tests pass with no read left posted: the
// focus tests leave Focus Auto on (1); the Focus Auto test then writes 0,
// 2 (refused), 1 and 0, and leaves the value it read before its third trial.
TEST_P(FocusGoodCameras, EveryFocusTestPasses) {
  Start(GetParam());
  EXPECT_EQ(FocusAuto(), std::vector<uint8_t>{1});
  for (VideoTest test : {UVC_FocusAbsoluteControlTestVideo, UVC_FocusRelativeControlTestVideo}) {
    logger.lines.clear();
    const TEST_STATUS status = Run(test);
    EXPECT_EQ(status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u) << testing::PrintToString(Errors());
    EXPECT_EQ(FocusAuto(), std::vector<uint8_t>{1});
    EXPECT_EQ(Posted(), 0u);
  }
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "SET_CUR returned a STALL (as expected)."));
  logger.lines.clear();
  const TEST_STATUS status = Run(UVC_FocusAutoControlTestVideo);
  EXPECT_EQ(status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u) << testing::PrintToString(Errors());
  EXPECT_TRUE(logger.HasText("Call SET_CUR(0) in order to confirm that a Control Change Interrupt is sent."));
  EXPECT_TRUE(logger.HasText("Call SET_CUR(2). (Invalid value)"));
  EXPECT_TRUE(logger.HasText("Call SET_CUR(1). (valid value)"));
  EXPECT_TRUE(logger.HasText("Call SET_CUR(0). (other valid value)"));
  EXPECT_EQ(FocusAuto(), std::vector<uint8_t>{0});
  EXPECT_EQ(Posted(), 0u);
  EXPECT_EQ(uvc::StrandedReadCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, FocusGoodCameras,
                         testing::Values("uvc11-hs", "uvc15-ss", "uvc10-fs", "uvc11-hs-async"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Focus Auto already off when the absolute test starts: no switch, and the
// manual-mode check starts no read; the test still switches it on at its end.
TEST_F(FocusBench, FocusAutoAlreadyOffIsLeftAloneUntilTheEnd) {
  Start("uvc11-hs");
  ASSERT_EQ(Run(UVC_FocusAutoControlTestVideo) & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u);
  ASSERT_EQ(FocusAuto(), std::vector<uint8_t>{0});
  logger.lines.clear();
  EXPECT_EQ(Run(UVC_FocusAbsoluteControlTestVideo) & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u)
      << testing::PrintToString(Errors());
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Focus (Absolute) Control is already in Manual Mode\n"));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Focus (Absolute) Control is in Manual Mode\n"));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO,
                         "In Auto Mode: send SET_CUR Request to Focus (Absolute) Control (expecting protocol STALL)."));
  EXPECT_EQ(FocusAuto(), std::vector<uint8_t>{1});
  EXPECT_EQ(Posted(), 0u);
}

// A camera terminal of bControlSize 2 lists no Focus Auto: the focus tests
// say Focus Auto cannot be used and make none of its checks; the Focus Auto
// test finds the control unlisted and passes on its "invalid control".
TEST_F(FocusBench, ControlSizeTwoHasNoFocusAuto) {
  Start("uvc-focus-control-size-2");
  for (VideoTest test : {UVC_FocusAbsoluteControlTestVideo, UVC_FocusRelativeControlTestVideo}) {
    logger.lines.clear();
    EXPECT_EQ(Run(test) & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u) << testing::PrintToString(Errors());
    EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Focus (Absolute) Control is not able to be set in Manual Mode or Auto "
                                             "Mode, Focus Auto is not supported\n"));
    EXPECT_FALSE(logger.HasText("SET_CUR returned a STALL (as expected)."));
    // ... and goes on with its value checks
    EXPECT_TRUE(logger.HasText(test == UVC_FocusAbsoluteControlTestVideo
                                   ? "Focus (Absolute) Control is effectively supported."
                                   : "Focus (Relative) Control is effectively supported."));
  }
  logger.lines.clear();
  EXPECT_EQ(Run(UVC_FocusAutoControlTestVideo) & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u)
      << testing::PrintToString(Errors());
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Focus Auto Control is not supported."));
  EXPECT_FALSE(logger.HasText("Call SET_CUR(2). (Invalid value)"));
}

// An asynchronous Focus Auto on a camera without focus controls: its own
// read takes every packet of a trial, the value changes of the three
// writes it takes and the failure change that refuses 2 with its code
// (beside both focus controls too, whichever read the endpoint gave each
// packet to, its own value change sent first or last).
// A copy whose packets carry another status type (2, a VideoStreaming
// interface's) has none of them taken: three writes without their change,
// and a refusal whose code comes from the Request Error Code Control. A
// camera that refuses 2 with the STALL alone, as a synchronous control
// does, is judged on that control's code: 4 passes, 7 does not.
struct AsyncFocusAutoCase {
  const char* profile;
  size_t missing;   // writes logged without their change
  bool notice;      // the refusal came with its failure change
  bool wrongCode;   // the refusal of 2 judged without code 4
};

class FocusAutoAsynchronous : public FocusBench, public testing::WithParamInterface<AsyncFocusAutoCase> {};

TEST_P(FocusAutoAsynchronous, OwnPacketsOfTheTerminal) {
  const AsyncFocusAutoCase& c = GetParam();
  Start(c.profile);
  const TEST_STATUS status = Run(UVC_FocusAutoControlTestVideo);
  EXPECT_EQ((status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT)) != 0, c.missing != 0 || c.wrongCode)
      << testing::PrintToString(Errors());
  EXPECT_TRUE(logger.HasText("GET_INFO reports that the control is asynchronous."));
  size_t missing = 0;
  for (const auto& l : logger.lines)
    if (l.text == "The control is asynchronous but no Control Change Interrupts are generated on SET_CUR\n") ++missing;
  EXPECT_EQ(missing, c.missing) << testing::PrintToString(Errors());
  EXPECT_EQ(logger.HasText("An interrupt was received with an Out-of-Bound request\n"), c.notice);
  EXPECT_TRUE(logger.HasText(c.wrongCode ? "Attempt to SET_CUR with bad value returned a STALL (as expected)\n"
                                           "  Error code = invalid request (0x07)."
                                         : "Attempt to SET_CUR with bad value returned a STALL (as expected)\n"
                                           "  Error code = out of range (0x04)."))
      << testing::PrintToString(logger.lines);
  EXPECT_EQ(logger.HasText("Unexpected error code for invalid value (expected 0x04)."), c.wrongCode);
  EXPECT_TRUE(logger.HasText("Call SET_CUR(0). (other valid value)"));
  EXPECT_EQ(Posted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, FocusAutoAsynchronous,
                         testing::Values(AsyncFocusAutoCase{"uvc-focus-auto-async", 0, true, false},
                                         AsyncFocusAutoCase{"uvc-focus-auto-async-status-type", 3, false, false},
                                         AsyncFocusAutoCase{"uvc-focus-auto-async-stall-only", 0, false, false},
                                         AsyncFocusAutoCase{"uvc-focus-auto-async-stall-code-7", 0, false, true},
                                         // beside both focus controls, whose reads are posted first: each
                                         // packet reaches its control's read, the failure change the own one
                                         AsyncFocusAutoCase{"uvc-focus-auto-async-with-focus", 0, true, false},
                                         AsyncFocusAutoCase{"uvc-focus-auto-async-own-first", 0, true, false}),
                         [](const testing::TestParamInfo<AsyncFocusAutoCase>& info) {
                           std::string name = info.param.profile;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Focus Auto that refuses every valid value stays on: the relative test
// finds it on at its auto-mode check and still checks GET_INFO and the STALL.
TEST_F(FocusBench, FocusAutoStuckOnIsFoundInAutoMode) {
  Start("uvc-focus-auto-refuse-valid");
  (void)Run(UVC_FocusRelativeControlTestVideo);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "The Control is disabled due to Automatic Mode."));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Focus (Relative) Control is in Auto Mode\n"));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "SET_CUR returned a STALL (as expected)."));
  EXPECT_EQ(FocusAuto(), std::vector<uint8_t>{1});
  EXPECT_EQ(Posted(), 0u);
}

// Focus Auto that acknowledges every value and keeps the one it had (on):
// the valid trial that writes 0 reads 1 back, which is a valid value
// refused; the trial that writes 1 reads back what it wrote.
TEST_F(FocusBench, FocusAutoThatKeepsItsValueFailsTheReadBack) {
  Start("uvc-focus-auto-forget");
  const TEST_STATUS status = Run(UVC_FocusAutoControlTestVideo);
  EXPECT_NE(status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u);
  EXPECT_TRUE(logger.HasText("Call SET_CUR(0). (valid value)")) << testing::PrintToString(Errors());
  size_t refused = 0;
  for (const auto& l : logger.lines)
    if (l.text == "Focus Auto Control SET_CUR failed with a valid value.") ++refused;
  EXPECT_EQ(refused, 1u) << testing::PrintToString(Errors());
  EXPECT_TRUE(logger.HasText("(UVC: 6.20.127) Focus Auto Control SET_CUR failed with a valid value."))
      << testing::PrintToString(Errors());
  EXPECT_FALSE(logger.HasText("SET_CUR returned a STALL (as expected).")) << testing::PrintToString(Errors());
  EXPECT_EQ(FocusAuto(), std::vector<uint8_t>{1});
  EXPECT_EQ(Posted(), 0u);
}

// A camera without Focus (Absolute): the Focus Auto trials and the relative
// test's watched switch wait for the relative control's info change alone
// (a read for the absolute one would take it and leave the other waiting).
TEST_F(FocusBench, RelativeControlWithoutItsAbsoluteTwin) {
  Start("uvc-focus-relative-only");
  for (VideoTest test : {UVC_FocusAutoControlTestVideo, UVC_FocusAbsoluteControlTestVideo, UVC_FocusRelativeControlTestVideo}) {
    logger.lines.clear();
    EXPECT_EQ(Run(test) & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u) << testing::PrintToString(Errors());
    EXPECT_EQ(Posted(), 0u);
  }
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "SET_CUR returned a STALL (as expected)."));
  EXPECT_EQ(FocusAuto(), std::vector<uint8_t>{1});
}

}  // namespace
}  // namespace probetest
