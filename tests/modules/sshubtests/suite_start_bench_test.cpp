// The exports on the hub bench, started as a suite starts them, with an
// operator who cannot be asked: the U3 utility whose port list cannot be
// shown (the prompt library refuses it, as when another prompt is up)
// aborts with its line and suspends no port.
#include <probeservices/suite_start.h>
#include <sshubtests/exports.h>

#include <gtest/gtest.h>

#include <string>

#include "../../rig/desckit/fakes.h"
#include "../../rig/probeservices/probe_fixture.h"

namespace probetest {
namespace {

// The good Gen 1 hub of ss-hubs.json (root port 5, product 4831h).
constexpr uint16_t kHubProduct = 0x4831;
constexpr uint8_t kHubPorts = 4;
constexpr uint8_t kConfigured = 2;

class HubExportTest : public ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartShippedBench("ss-hubs.json"));
    ASSERT_EQ(KXCommon_InitializeTestSuite(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_USB3_HUB,
                                           0, false, 0x7A5C, kHubProduct, 0),
              1u);
    ASSERT_NE(context->pDevice, nullptr);
    suiteLogger_ = context->pLogger;
    suiteInput_ = context->pUserInput;
    context->pLogger = &logger;
  }
  void TearDown() override {
    if (context != nullptr) {
      context->pLogger = suiteLogger_;
      context->pUserInput = suiteInput_;
    }
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }

  tagKX_IOPTRS* context = nullptr;
  CapturingLogger logger;

 private:
  KXLogger* suiteLogger_ = nullptr;
  CUserInput* suiteInput_ = nullptr;
};

TEST_F(HubExportTest, AU3PortListThatCannotBeShownAbortsAndSuspendsNoPort) {
  FakeUserInput refusing;  // shows information, refuses every question and list
  context->pUserInput = &refusing;
  const TEST_STATUS status = TD_U3_downstream_ports(context, kConfigured, kHubPorts, 0);
  EXPECT_FALSE(TestStatusPassed(status)) << std::hex << status;
  EXPECT_TRUE(logger.Has(TEST_STATUS_ABORT, "No port selected - aborting test.")) << logger.lines.size();
  for (const auto& line : logger.lines) EXPECT_EQ(line.text.find("Putting port"), std::string::npos) << line.text;
}

}  // namespace
}  // namespace probetest
