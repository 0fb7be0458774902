// TD 2.17's trace question on recorded sequences: an ACK TP asking the IN
// endpoint for data after its DP with EOB and before the device's ERDY.
#include <gtest/gtest.h>

#include "end_of_burst_trace.h"

#include <string>
#include <vector>

namespace {

using rigsim::TraceEvent;
using rigsim::TraceKind;

// One event of endpoint 1 IN of the device at address 3 on root port 2,
// unless told otherwise.
struct Step {
  TraceKind kind;
  uint8_t numP = 0;
  uint8_t flags = 0;
  uint8_t endpoint = 1;
  bool in = true;
  uint8_t address = 3;
};

rigsim::TraceWindow WindowOf(const std::vector<Step>& steps) {
  rigsim::TraceWindow w;
  for (const Step& s : steps) {
    TraceEvent e;
    e.kind = s.kind;
    e.numP = s.numP;
    e.flags = s.flags;
    e.endpoint = s.endpoint;
    e.in = s.in;
    e.address = s.address;
    e.rootPort = 2;
    w.events.push_back(e);
  }
  return w;
}

constexpr uint8_t kEob = rigsim::trace_flag::kEob;
const Step kAsk{TraceKind::AckTp, 1};
const Step kAckOnly{TraceKind::AckTp, 0};
const Step kShortEob{TraceKind::Data, 0, kEob};
const Step kErdy{TraceKind::Erdy};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
  bool asked;
};

class EobQuestion : public testing::TestWithParam<SequenceCase> {};

TEST_P(EobQuestion, AnAskBeforeErdyAfterEob) {
  EXPECT_EQ(end_of_burst_trace::AskedForDataBeforeErdy(WindowOf(GetParam().steps)), GetParam().asked);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, EobQuestion,
    testing::Values(
        // The good controller: the DP with EOB acknowledged, nothing asked until ERDY.
        SequenceCase{"AcknowledgedAndWaits", {kAsk, kShortEob, kAckOnly}, false},
        SequenceCase{"AsksAfterErdy", {kAsk, kShortEob, kAckOnly, kErdy, kAsk, {TraceKind::Data}}, false},
        // The faulty one asks for the next TD's data at once.
        SequenceCase{"AsksBeforeErdy", {kAsk, kShortEob, kAckOnly, kAsk, {TraceKind::Nrdy}}, true},
        SequenceCase{"AsksInTheAcknowledgement", {kAsk, kShortEob, {TraceKind::AckTp, 2}}, true},
        SequenceCase{"AsksAgainAfterASecondEob", {kAsk, kShortEob, kErdy, kAsk, kShortEob, kAsk}, true},
        // Asks before any EOB, a DP without EOB, or on other endpoints, are not it.
        SequenceCase{"NoEob", {kAsk, {TraceKind::Data}, kAsk, {TraceKind::Data}}, false},
        SequenceCase{"OtherEndpointAsks", {kAsk, kShortEob, kAckOnly, {TraceKind::AckTp, 1, 0, 2}}, false},
        SequenceCase{"OtherDeviceAsks", {kAsk, kShortEob, kAckOnly, {TraceKind::AckTp, 1, 0, 1, true, 4}}, false},
        SequenceCase{"OutEndpointAck", {kAsk, kShortEob, {TraceKind::AckTp, 1, 0, 1, false}}, false},
        SequenceCase{"ErdyOfAnotherEndpoint", {kAsk, kShortEob, {TraceKind::Erdy, 0, 0, 2}, kAsk}, true},
        SequenceCase{"Empty", {}, false}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

}  // namespace
