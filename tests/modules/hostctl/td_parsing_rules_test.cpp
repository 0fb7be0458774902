// The TD parsing tests' rules on tables of values: each case is the good
// value with one thing wrong, and the line or assertion it must give.
#include <gtest/gtest.h>

#include <hostctl/td_parsing_tests.h>
#include <hostctl/suite.h>

#include <string>

namespace {

using hostctl::RingFinding;

CXHCIEventTrb TransferEvent(uint32_t code) {
  CXHCIEventTrb e;
  e.words[2] = code << 24;
  e.words[3] = 32u << 10 | 1u;
  return e;
}

const CXHCIEventTrb kNone;  // what a wait that ran out hands back

std::string Said(const RingFinding& f) {
  if (!f.Failed()) return "";
  if (f.assertion != 0) return "assertion " + std::to_string(f.assertion);
  if (f.text != nullptr) return std::string("text: ") + f.text;
  return "silent";
}

// ---- TD 2.16 ----

// The event of the IOC inside the partial TD and the TD's completion: any
// code is taken, only a wait that ran out fails.
TEST(PartialTdEvents, OnlyAMissingEventFails) {
  EXPECT_EQ(Said(hostctl::JudgePartialTdEvent(kNone)), "text: Transfer event not received");
  EXPECT_EQ(Said(hostctl::JudgePartialTdCompletion(kNone)), "text: Transfer event not received (2)");
  for (uint32_t code : {1u, 4u, 13u, 26u}) {
    EXPECT_EQ(Said(hostctl::JudgePartialTdEvent(TransferEvent(code))), "") << code;
    EXPECT_EQ(Said(hostctl::JudgePartialTdCompletion(TransferEvent(code))), "") << code;
  }
}

struct DequeueCase {
  const char* name;
  uint64_t stored;
  const char* said;
};

class PartialTdDequeue : public testing::TestWithParam<DequeueCase> {};

constexpr uint64_t kEnqueue = 0x1'2345'6780ull;  // TRB 3's slot

TEST_P(PartialTdDequeue, TheEnqueuePositionBitsFourUp) {
  EXPECT_EQ(Said(hostctl::JudgePartialTdDequeue(GetParam().stored, kEnqueue)), GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PartialTdDequeue,
    testing::Values(DequeueCase{"Equal", kEnqueue, ""},
                    // DCS and bits 1 to 3 take no part.
                    DequeueCase{"DcsSet", kEnqueue | 1, ""}, DequeueCase{"LowBitsSet", kEnqueue | 0xF, ""},
                    DequeueCase{"OnTrb2", kEnqueue - 16, "assertion 190"},
                    DequeueCase{"OnTrb1", kEnqueue - 32, "assertion 190"},
                    DequeueCase{"PastTheEnqueue", kEnqueue + 16, "assertion 190"},
                    DequeueCase{"HighDwordDiffers", kEnqueue ^ (uint64_t{1} << 32), "assertion 190"}),
    [](const testing::TestParamInfo<DequeueCase>& info) { return std::string(info.param.name); });

}  // namespace
