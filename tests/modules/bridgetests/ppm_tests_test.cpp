// The PPM command tests and TD 3.2 on simulated bridges, each run alone: what
// every test leaves behind (the PPM reset last, no read pending on the
// status endpoint, whatever the PPM did), and the lines and rows of the
// waits a misbehaving PPM can stretch.
#include <bridgetests/exports.h>
#include <bridgetests/policy_manager.h>
#include <bridgetests/response_checks.h>

#include <rigsim/bench.h>
#include <rigsim/controller.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

using TestFunction = TEST_STATUS (*)(tagKX_IOPTRS*, uint8_t, uint8_t);

TEST_STATUS CapabilityTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex) {
  return Bridge_TD_3_02_BridgeCapabilityDescriptorTest(context, state, configIndex, 0, 0);
}

struct TestEntry {
  const char* name;
  TestFunction run;
};
const TestEntry kTests[] = {{"td_3_2", CapabilityTest},
                       {"td_4_1", Bridge_TD_4_01_PPMResetCommandTest},
                       {"td_4_2", Bridge_TD_4_02_CancelCommandTest},
                       {"td_4_3", Bridge_TD_4_03_ACK_PCR_PANCommandTest}};
const char* const kProfiles[] = {"bridge-hs", "bridge-hs-silent", "bridge-answer-after-reset",
                                 "bridge-cancel-not-reported", "bridge-hs-silent-acknowledge"};

class PpmTestEndTest : public BridgeBenchFixture,
                       public ::testing::WithParamInterface<std::tuple<TestEntry, const char*>> {};

TEST_P(PpmTestEndTest, EndsWithAResetAndNoReadPending) {
  const auto& [test, profile] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Plug(profile));
  test.run(&context, 2, 0);
  std::string lines;
  for (const auto& line : logger.lines) lines += line.text + "\n";
  ASSERT_FALSE(Codes().empty()) << lines;
  EXPECT_EQ(Codes().back(), kPpmReset) << "the closing reset";
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u) << "a read left pending";
}

INSTANTIATE_TEST_SUITE_P(Runs, PpmTestEndTest, ::testing::Combine(::testing::ValuesIn(kTests), ::testing::ValuesIn(kProfiles)),
                         [](const auto& info) {
                           std::string name = std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(BridgeBenchFixture, ABridgeWithoutAPpmIsSkippedWithoutACommand) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-cap-neither-ppm-nor-billboard"));
  for (const TestEntry& test : kTests) test.run(&context, 2, 0);
  EXPECT_TRUE(Codes().empty());
  EXPECT_TRUE(logger.Has(kInfo, "Bridge Interface does not support PPM.  Skipping."));
}

}  // namespace
}  // namespace bridgetest
