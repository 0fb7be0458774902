/*
 * Checks where trace records go: nowhere without a sink, to a callback once one is installed, and
 * to a file when KX_TRACE names one. The sink is shared by the whole process, so the fixture
 * clears it after each of its tests. The file case needs two processes: a child writes the record,
 * and the parent reads the log once the child has ended.
 */
#include <platform/trace.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace kx::platform {
namespace {

using testing::ExitChildTest;
using testing::kChildPassed;
using testing::RunTestInChild;
using testing::ScratchFolder;

constexpr const char* kProviderGuid = "{0F0E0D0C-1111-4222-8333-444455556666}";
constexpr const char* kMessageGuid = "{99999999-8888-4777-8666-555544443333}";

struct Captured {
  std::string provider;
  std::string messageGuid;
  uint32_t number;
  std::string text;
};

class TraceTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves a test early, with the sink still referring to the destroyed `seen`;
  // clearing it here drops that reference.
  void TearDown() override { SetTraceSink({}); }
};

TEST_F(TraceTest, SilentUntilASinkIsInstalled) {
  // With the variable set, a file sink may be active and the zero flags expected below would not
  // hold.
  if (std::getenv("KX_TRACE") != nullptr) GTEST_SKIP() << "KX_TRACE is set in this environment";
  const TraceProvider provider(kProviderGuid);
  EXPECT_EQ(provider.EnableFlags(), 0u);
  EXPECT_FALSE(provider.IsEnabled(2));
  provider.Message(kMessageGuid, 10, "nobody listens");  // must simply do nothing
}

TEST_F(TraceTest, SinkReceivesEveryRecordWithItsFlags) {
  std::vector<Captured> seen;
  SetTraceSink(
      [&](const TraceRecord& r) {
        seen.push_back({std::string(r.providerGuid), std::string(r.messageGuid), r.messageNumber, std::string(r.text)});
      },
      0x1, 4);
  const TraceProvider provider(kProviderGuid);
  EXPECT_TRUE(provider.IsEnabled(1));
  EXPECT_FALSE(provider.IsEnabled(2));
  EXPECT_EQ(provider.EnableLevel(), 4);
  provider.Message(kMessageGuid, 11, "line one\n");
  // An empty GUID and an empty text still make a record, hence two entries below.
  provider.Message("", 12, "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].provider, kProviderGuid);
  EXPECT_EQ(seen[0].messageGuid, kMessageGuid);
  EXPECT_EQ(seen[0].number, 11u);
  EXPECT_EQ(seen[0].text, "line one\n");
  EXPECT_EQ(seen[1].number, 12u);

  SetTraceSink({});
  // The provider made while the sink was active must notice its removal.
  EXPECT_EQ(provider.EnableFlags(), 0u);
  provider.Message(kMessageGuid, 13, "after removal");
  EXPECT_EQ(seen.size(), 2u);
}

// The DISABLED_ prefix keeps this out of ordinary runs; the parent test below starts it by name.
TEST(TraceChild, DISABLED_WritesToTheFileNamedByKxTrace) {
  const TraceProvider provider(kProviderGuid);
  EXPECT_TRUE(provider.IsEnabled(2));
  provider.Message(kMessageGuid, 10, "first\r\nsecond");
  ExitChildTest();
}

TEST(Trace, KxTraceNamesAFileSink) {
  ScratchFolder folder;
  const std::string file = folder.Path() + "/trace.log";
  ASSERT_EQ(RunTestInChild("TraceChild.DISABLED_WritesToTheFileNamedByKxTrace", {{"KX_TRACE", file}}), kChildPassed);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  // One line per record, the record's own line breaks escaped.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(std::string(kProviderGuid) + " " + kMessageGuid + " #10 first\\r\\nsecond\n"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace kx::platform
