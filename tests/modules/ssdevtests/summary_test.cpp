/*
 * Feeds hand-built Configuration Summary Descriptors to the checker and compares the tags and
 * messages it records with the expected ones. Each descriptor test fills a SummaryRun with the
 * functions of each configuration, runs the check and then reads the log. Expected tag lists are
 * compared whole, so an extra tag fails a test just as a missing one does. The last test covers
 * how a function's signature is derived and printed.
 */
#include <gtest/gtest.h>

#include <corekit/exceptions.h>
#include <ssdevtests/checks.h>

#include "recording_log.h"

namespace {

using namespace ssdevtest;
using ssdev::FunctionSignature;

// Builds a consistent descriptor unless told otherwise: Summary(kVideo, {1}) gives 0A 10 10 00 01
// 0E 03 00 01 01, where byte 0 is 9 + 1 index and byte 8 the index count.
Bytes Summary(FunctionSignature f, std::vector<uint8_t> indexes, int lengthOverride = -1) {
  Bytes d{static_cast<uint8_t>(9 + indexes.size()), 0x10, 0x10, 0x00, 0x01, f.cls, f.subClass, f.protocol,
          static_cast<uint8_t>(indexes.size())};
  for (uint8_t index : indexes) d.push_back(index);
  // Only the length byte changes; the vector keeps its true size, so the stated and real lengths
  // can disagree. Any negative value keeps the computed length.
  if (lengthOverride >= 0) d[0] = static_cast<uint8_t>(lengthOverride);
  return d;
}

const FunctionSignature kStorage{8, 6, 0x50};
const FunctionSignature kVideo{0x0E, 3, 0};

// Fill configurations before calling Check, which takes their number at that moment. The position
// in the outer vector is the configuration index.
struct SummaryRun {
  RecordingLog log;
  std::vector<std::vector<FunctionSignature>> configurations;
  void Check(const std::vector<Bytes>& summaries) {
    // The spans only view the caller's bytes, so summaries has to outlive the check.
    std::vector<std::span<const uint8_t>> spans(summaries.begin(), summaries.end());
    ssdev::SummaryCheckServices services;
    services.numConfigurations = static_cast<uint8_t>(configurations.size());
    // at() throws for an index past the end, so a checker that asked for a configuration that
    // isn't there would fail the test instead of reading stray memory.
    services.functionSignatures = [this](uint8_t index) { return configurations.at(index); };
    ssdev::CheckConfigurationSummaries(log, spans, services);
  }
};

// Storage is in both configurations and needs no summary; video is only in configuration 1, which
// its summary names.
TEST(ConfigurationSummaryTest, AFunctionOfOneConfigurationWithItsSummaryPasses) {
  SummaryRun run;
  run.configurations = {{kStorage}, {kStorage, kVideo}};
  run.Check({Summary(kVideo, {1})});
  EXPECT_TRUE(run.log.usb3.empty());
  EXPECT_EQ(run.log.CountAt(TEST_STATUS_ERROR), 0u);
  EXPECT_TRUE(run.log.Has("Found Configuration Summary Descriptor for Function [Class: 14, SubClass: 3, Protocol: 0]."));
  EXPECT_TRUE(run.log.Has("Configurations: 01."));
}

TEST(ConfigurationSummaryTest, NoSummaryPasses) {
  SummaryRun run;
  run.configurations = {{kStorage}, {kVideo}};
  run.Check({});
  EXPECT_TRUE(run.log.OnlyInfo());
  EXPECT_TRUE(run.log.Has("No Configuration Summary Descriptors found."));
}

// The absence of any bLength line shows that the abort comes before the descriptor's fields are
// examined.
TEST(ConfigurationSummaryTest, ASingleConfigurationWithASummaryStopsAtTag223) {
  SummaryRun run;
  run.configurations = {{kStorage}};
  run.Check({Summary(kStorage, {0})});
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{223}));
  const RecordedLine* line = run.log.Find("Found 1 Configuration Summary Descriptor, ");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  EXPECT_EQ(run.log.CountContaining("bLength"), 0u);
}

struct SummaryCase {
  const char* name;
  std::vector<Bytes> summaries;
  std::vector<uint32_t> tags;
};

class ConfigurationSummaryFaultTest : public testing::TestWithParam<SummaryCase> {};

TEST_P(ConfigurationSummaryFaultTest, FailsWithItsTags) {
  const SummaryCase& c = GetParam();
  SummaryRun run;
  run.configurations = {{kStorage}, {kStorage, kVideo}};
  run.Check(c.summaries);
  EXPECT_EQ(run.log.usb3, c.tags) << c.name;
}

Bytes WrongField(size_t offset, uint8_t value) {
  Bytes d = Summary(kVideo, {1});
  d[offset] = value;
  return d;
}

// In the first case the vector holds 11 bytes while bLength says 10, one short of 9 + 2. In the
// 224 case the storage summary itself is accepted, since both configurations hold storage; only
// the missing video summary is reported.
INSTANTIATE_TEST_SUITE_P(
    Faults, ConfigurationSummaryFaultTest,
    testing::Values(SummaryCase{"bLength 10 for two indexes", {Summary(kVideo, {1, 1}, 10)}, {226, 231}},
                    SummaryCase{"descriptor type", {WrongField(1, 0x0F)}, {227}},
                    SummaryCase{"capability type", {WrongField(2, 0x11)}, {228}},
                    SummaryCase{"version", {WrongField(3, 0x10)}, {229}},
                    // An invalid index is not looked for in any configuration.
                    SummaryCase{"index 2 of two configurations", {Summary(kVideo, {2})}, {232}},
                    SummaryCase{"no summary for the video function", {Summary(kStorage, {0, 1})}, {224}},
                    // It names a configuration without its function as well.
                    SummaryCase{"summary of no function", {Summary(kVideo, {1}), Summary({3, 0, 0}, {1})}, {225, 230}}));

// Index 0 names the configuration that has storage alone, while index 1 is right, so one tag is
// expected and the message points at entry 0.
TEST(ConfigurationSummaryTest, ASummaryNamingAConfigurationWithoutTheFunctionFails) {
  SummaryRun run;
  run.configurations = {{kStorage}, {kStorage, kVideo}};
  run.Check({Summary(kVideo, {0, 1})});
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{225}));
  const RecordedLine* line =
      run.log.Find("bConfigurationIndex[0] does not have a USB Function with signature [Class: 14, SubClass: 3, Protocol: 0].");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
}

TEST(ConfigurationSummaryTest, IndexBytesBeyondTheDescriptorAreNotRead) {
  // bConfigurationCount says 200, the descriptor holds one index byte.
  Bytes d = Summary(kVideo, {1});
  // A count of 200 would need a length of 209, but bLength stays 10.
  d[8] = 200;
  SummaryRun run;
  run.configurations = {{kStorage}, {kStorage, kVideo}};
  run.Check({d});
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{226, 231}));
}

// The interface descriptor gives bytes 5 to 7 as the signature, and the protocol is printed in
// decimal, so 0x50 appears as 80. An endpoint descriptor (type 5) or empty input can't supply a
// signature and throws.
TEST(FunctionSignatureTest, ComesFromTheFirstDescriptorOfTheFunction) {
  EXPECT_EQ(ssdev::SignatureOfFunction(Association(0, 2, 0x0E)), (FunctionSignature{0x0E, 1, 0}));
  EXPECT_EQ(ssdev::SignatureOfFunction(Bytes{9, 4, 0, 0, 2, 8, 6, 0x50, 0}), kStorage);
  EXPECT_EQ(ssdev::FormatFunctionSignature(kStorage), "[Class: 8, SubClass: 6, Protocol: 80]");
  try {
    ssdev::SignatureOfFunction(Bytes{7, 5, 0x81, 2, 0, 4, 0});
    FAIL() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Unexpected USB Function descriptor type: 5.");
  }
  EXPECT_THROW(ssdev::SignatureOfFunction(Bytes{}), KXRunTimeException);
}

}  // namespace
