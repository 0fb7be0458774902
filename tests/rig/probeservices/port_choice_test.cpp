// The debug-mode port choice: asked of the scripted operator in a Debug run
// until the answer is a port of the hub; never asked, and never looping,
// in any other run.
#include <probeservices/xhci_helper.h>

#include <benchcore/UserInputGUI.h>

#include "probe_fixture.h"

namespace {

class PortChoiceTest : public probetest::ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    input = std::make_unique<CUserInputGUI>(&logger, u"Port choice");
    context.pLogger = &logger;
    context.pUserInput = input.get();
  }
  void TearDown() override {
    CAppState::SetRunType(RUN_TYPE_COMPLIANCE);
    input.reset();
    ProbeFixture::TearDown();
  }
  probetest::CapturingLogger logger;
  std::unique_ptr<CUserInputGUI> input;
  tagKX_IOPTRS context{};
};

TEST_F(PortChoiceTest, OutsideADebugRunThePortIsKeptOrRefused) {
  CAppState::SetRunType(RUN_TYPE_COMPLIANCE);
  const CXhciHelper helper(&context);
  EXPECT_EQ(helper.SelectPortNumber(2, 4), 2);
  EXPECT_EQ(helper.SelectPortNumber(5, 4), 0);
  EXPECT_TRUE(logger.Has(TEST_STATUS_ERROR, "Port number 5 is not a valid port: the valid range is [1,4]."));
  EXPECT_EQ(helper.SelectPortNumber(0, 4), 0);
  EXPECT_EQ(helper.SelectPortNumber(1, 0), 0) << "no port to choose from";
}

TEST_F(PortChoiceTest, InADebugRunTheOperatorIsAskedUntilThePortIsValid) {
  CAppState::SetRunType(RUN_TYPE_DEBUG);
  operator_->Push(promptkit::ScriptStep::Type(u"0"));
  operator_->Push(promptkit::ScriptStep::Type(u"7"));
  operator_->Push(promptkit::ScriptStep::LetTimeOut());
  operator_->Push(promptkit::ScriptStep::Type(u"3"));
  const CXhciHelper helper(&context);
  EXPECT_EQ(helper.SelectPortNumber(2, 4), 3);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "User dialog timed out when asking for port number in Debug Mode"));
}

}  // namespace
