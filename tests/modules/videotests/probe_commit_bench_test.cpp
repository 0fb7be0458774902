// The probe and commit test against the simulated cameras: the requests the
// camera took, in the order the test sent them.
#include <probeservices/device_state.h>
#include <probeservices/suite_kinds.h>
#include <probeservices/suite_start.h>
#include <rigsim/uvc_model.h>
#include <videotests/probe_commit_walk.h>

#include <kxtest/shipped_bench.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../rig/probeservices/probe_fixture.h"

namespace probetest {
namespace probecommit {
namespace {

class ProbeCommitBench : public ProbeFixture {
 protected:
  void Start(const char* profile) {
    bench = kxtest::LoadBench(kxtest::SourceDir() / "data/benches/uvc.json");
    ASSERT_TRUE(bench->Register());
    ASSERT_FALSE(bench->Attach(0, 1, profile));
    ASSERT_EQ(KXCommon_InitializeTestSuite(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_UVC, 0,
                                           false, 0x7A5C, 0x0E11, 0),
              1u);
    suiteLogger_ = context->pLogger;
    context->pLogger = &logger;
    camera = std::dynamic_pointer_cast<rigsim::UvcModel>(bench->Device(profile));
    ASSERT_NE(camera, nullptr);
  }
  void TearDown() override {
    if (context != nullptr) context->pLogger = suiteLogger_;
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }
  TEST_STATUS Run() {
    UVC_VERSION_LIST versions{{0}};
    return UVC_ProbeAndCommitControlsTestVideo(context, KX_DEVICE_STATE_CONFIGURED, 0, &versions, 0, 0);
  }

  tagKX_IOPTRS* context = nullptr;
  CapturingLogger logger;
  std::shared_ptr<rigsim::UvcModel> camera;

 private:
  KXLogger* suiteLogger_ = nullptr;
};

std::string Name(const rigsim::UvcProbeModel::Record& r) {
  std::string name;
  switch (r.bRequest) {
    case 0x01: name = "SET_CUR"; break;
    case 0x81: name = "GET_CUR"; break;
    case 0x82: name = "GET_MIN"; break;
    case 0x83: name = "GET_MAX"; break;
    case 0x84: name = "GET_RES"; break;
    case 0x85: name = "GET_LEN"; break;
    case 0x86: name = "GET_INFO"; break;
    case 0x87: name = "GET_DEF"; break;
    default: name = "?"; break;
  }
  return name + (r.selector == 1 ? " probe" : " commit");
}

// One MJPEG format with no bmaControls bit and one frame of two discrete
// intervals: after the request-support and length checks, a frame-interval
// cycle of two steps and a field pass that negotiates nothing.
TEST_F(ProbeCommitBench, WorkedRequestOrder) {
  Start("uvc-probe-order");
  const TEST_STATUS status = Run();
  EXPECT_EQ(status & TEST_STATUS_FAIL, 0u);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "The Control supports all mandatory requests."));
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "The data returned by the request have the correct size."));
  const std::vector<std::string> range = {"SET_CUR probe", "GET_MIN probe", "GET_MAX probe", "GET_DEF probe",
                                          "GET_RES probe"};
  const std::vector<std::string> step = {"SET_CUR probe", "GET_CUR probe", "SET_CUR commit"};
  std::vector<std::string> expected;
  for (int interval = 0; interval < 2; ++interval) {
    expected.insert(expected.end(), range.begin(), range.end());
    expected.insert(expected.end(), step.begin(), step.end());
  }
  for (int interval = 0; interval < 2; ++interval) expected.insert(expected.end(), range.begin(), range.end());
  std::vector<std::string> taken;
  for (const auto& r : camera->Probe().Requests()) taken.push_back(Name(r));
  ASSERT_GT(taken.size(), expected.size());
  // what the request-support and length checks sent ends with GET_DEF and GET_LEN reads
  const std::vector<std::string> negotiation(taken.end() - static_cast<std::ptrdiff_t>(expected.size()), taken.end());
  EXPECT_EQ(negotiation, expected);
  const auto& before = taken[taken.size() - expected.size() - 1];
  EXPECT_NE(before, "SET_CUR probe");
  for (const auto& r : camera->Probe().Requests())
    if (r.bRequest != 0x85 && r.bRequest != 0x86) { EXPECT_EQ(r.wLength, 34) << Name(r); }
}

// The camera whose controls answer asynchronously streams as uvc11-hs does.
TEST_F(ProbeCommitBench, AsynchronousCameraPasses) {
  Start("uvc11-hs-async");
  EXPECT_EQ(Run() & TEST_STATUS_FAIL, 0u);
  EXPECT_FALSE(camera->Probe().Requests().empty());
}

}  // namespace
}  // namespace probecommit
}  // namespace probetest
