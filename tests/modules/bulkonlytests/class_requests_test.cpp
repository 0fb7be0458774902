// The class request checks against a scripted endpoint 0: the eleven
// requests as they go out, and what each answer of a good or faulty device
// makes of the check.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <bulkonlytests/class_requests.h>

#include "scripted_device.h"

namespace bot::testing {
namespace {

// One control request as the check issued it. The tests compare whole sequences of these, so
// order, time-out and payload count as much as the request code.
struct Sent {
  uint8_t request;
  uint16_t value;
  uint16_t index;
  bool in;
  uint16_t length;
  uint16_t timeoutMs;
  Bytes data;  // what went out
  // The defaulted comparison covers all members, so a field added here joins the checks by itself
  // and must then be given in the expected lists.
  bool operator==(const Sent&) const = default;
};

struct Reply {
  // Either a failure code or the number of bytes moved: 1 with one byte of data is a good Get Max
  // LUN answer, and 0 is a request that completed without data.
  RETURN_CODE rc;
  Bytes data = {};  // what an IN request brings
};

// Answers requests from a fixed list in order and records what was asked. The hooks that
// Services() hands out capture this object, so it must stay in place and outlive them.
class ScriptedEndpointZero {
 public:
  explicit ScriptedEndpointZero(std::vector<Reply> replies) : replies_(replies.begin(), replies.end()) {}

  ClassRequestServices Services() {
    ClassRequestServices s;
    s.request = [this](uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t* data, uint16_t length,
                       uint16_t timeoutMs) {
      Sent sent{request, value, index, in, length, timeoutMs, {}};
      // The outgoing bytes are copied at the time of the call, so the record does not depend on
      // the caller's buffer afterwards. An IN request leaves this field empty.
      if (!in && data != nullptr) sent.data.assign(data, data + length);
      // The local variable hides the member of the same name, hence the explicit this. Recording
      // comes before the look at the replies, so an unscripted request is counted as well.
      this->sent.push_back(sent);
      if (replies_.empty()) {
        // ADD_FAILURE marks the test as failed without returning, which a lambda with a return
        // value needs. The stall then gives the check an answer to go on with.
        ADD_FAILURE() << "unscripted request " << int(request);
        return kStall;
      }
      const Reply r = replies_.front();
      replies_.pop_front();
      // The copy is limited to the length requested, so a two-byte reply to a one-byte request
      // cannot overrun the buffer. The scripted return code is passed on unchanged.
      if (in && data != nullptr) std::copy_n(r.data.begin(), std::min<size_t>(r.data.size(), length), data);
      return r.rc;
    };
    s.reattach = [this] { ++reattached; };
    s.refresh = [] {};
    s.notice = [this](const char* text) { notices.emplace_back(text); };
    return s;
  }

  std::vector<Sent> sent;
  int reattached = 0;
  std::vector<std::string> notices;

 private:
  std::deque<Reply> replies_;
};

// A nonzero interface number makes a request that wrongly carries index 0 visible in the
// comparison.
constexpr uint8_t kInterface = 2;
const Reply kStalled{kStall};
Reply OneByte(uint8_t value) { return {1, {value}}; }

TEST(ClassRequestChecks, TheElevenRequestsOfAGoodDevice) {
  // The time-outs are module-wide state that another test may have changed. The 5000 and 30000
  // expected below hold only after this reset.
  ResetModuleTimeoutsForTesting();
  // The first six replies belong to Get Max LUN and the last five to the reset. Both checks take
  // from the same queue, so they must run in this order.
  ScriptedEndpointZero device({OneByte(0), kStalled, kStalled, kStalled, kStalled, OneByte(0), {0}, kStalled, kStalled,
                               kStalled, {0}});
  RecordingLog log;
  const ClassRequestServices services = device.Services();
  EXPECT_EQ(CheckGetMaxLun(log, services, kInterface), 0u);
  EXPECT_EQ(CheckMassStorageReset(log, services, kInterface), 0u);
  // In both checks valid requests enclose the malformed ones, which vary the index, then the
  // value, then the length. Only the two valid resets get 30000 ms; the malformed ones use 5000.
  // The reset with length 2 really sends two zero bytes.
  const std::vector<Sent> expected = {
      {0xFE, 0, kInterface, true, 1, 5000, {}},      {0xFE, 0, 0xFFFF, true, 1, 5000, {}},
      {0xFE, 1, kInterface, true, 1, 5000, {}},      {0xFE, 0, kInterface, true, 0, 5000, {}},
      {0xFE, 0, kInterface, true, 2, 5000, {}},      {0xFE, 0, kInterface, true, 1, 5000, {}},
      {0xFF, 0, kInterface, false, 0, 30000, {}},    {0xFF, 0, 0xFFFF, false, 0, 5000, {}},
      {0xFF, 1, 0, false, 0, 5000, {}},              {0xFF, 0, 0, false, 2, 5000, {0x00, 0x00}},
      {0xFF, 0, kInterface, false, 0, 30000, {}}};
  EXPECT_EQ(device.sent, expected);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_EQ(device.reattached, 0);
  EXPECT_TRUE(log.HasAt(TEST_STATUS_INFO, "Issuing Get Max LUN request with incorrect Length parameter (>1)\n"));
  EXPECT_TRUE(log.HasAt(TEST_STATUS_INFO, "Issuing BOT MSC Reset request with incorrect Length parameter (>0)\n"));
}

struct CheckCase {
  const char* name;
  bool maxLun;  // else the reset
  // The size of this list is also the number of requests expected, so a short list states at which
  // step the check has to stop.
  std::vector<Reply> replies;
  std::vector<uint32_t> failed;
  std::vector<uint32_t> waived;
  int reattached;
  const char* line;  // "" none
};

class ClassRequestCheck : public ::testing::TestWithParam<CheckCase> {};

// Runs one of the two checks against the scripted answers and compares the requests sent, the
// failed and waived rows, the re-attachments and the result.
TEST_P(ClassRequestCheck, JudgesEachAnswer) {
  const CheckCase& c = GetParam();
  ResetModuleTimeoutsForTesting();
  ScriptedEndpointZero device(c.replies);
  RecordingLog log;
  const ClassRequestServices services = device.Services();
  const TEST_STATUS result =
      c.maxLun ? CheckGetMaxLun(log, services, kInterface) : CheckMassStorageReset(log, services, kInterface);
  EXPECT_EQ(device.sent.size(), c.replies.size()) << "the remaining steps were skipped or sent";
  EXPECT_EQ(log.FailedRows(), c.failed);
  EXPECT_EQ(log.WaivedRows(), c.waived);
  // A waived row does not reach the result: a check with nothing but waived rows returns 0.
  EXPECT_EQ(result, c.failed.empty() ? 0u : TEST_STATUS_FAIL);
  EXPECT_EQ(device.reattached, c.reattached);
  // A waived row also raises one notice, while a failed row raises none.
  EXPECT_EQ(device.notices.size(), c.waived.size());
  if (std::string(c.line).empty()) return;
  EXPECT_TRUE(log.Has(c.line)) << c.line;
}

// Compare neighbouring cases to see the rules. An answer to a wrong index waives row 520 and ends
// the check without a re-attachment, while a time-out there adds one. An invalid Max LUN of 200
// fails row 517 but lets all six requests go out, so it is logged twice with a single
// re-attachment. A request of length 0 may stall or complete with 0 bytes, but moving 1 byte is
// waived.
INSTANTIATE_TEST_SUITE_P(
    Answers, ClassRequestCheck,
    ::testing::Values(
        // Get Max LUN.
        CheckCase{"oneLunStallsTheValidRequest", true, {kStalled, kStalled, kStalled, kStalled, kStalled, kStalled},
                  {}, {}, 0, "Max LUN value = 0"},
        CheckCase{"maxLun200GoesOn", true, {OneByte(200), kStalled, kStalled, kStalled, kStalled, OneByte(200)},
                  {517, 517}, {}, 1, "Invalid Max LUN value, must be 0 to 15"},
        CheckCase{"maxLun15", true, {OneByte(15), kStalled, kStalled, kStalled, kStalled, OneByte(15)}, {}, {}, 0,
                  "Max LUN value = 15"},
        CheckCase{"validTimesOut", true, {{kTimeout}}, {516}, {}, 1, "Control Request timed out!"},
        CheckCase{"validMovesTwoBytes", true, {{2, {0, 0}}}, {516}, {}, 1, "Invalid error issuing Get Max LUN request"},
        CheckCase{"wrongIndexAnswered", true, {OneByte(0), OneByte(0)}, {}, {520}, 0,
                  "Invalid response from Get Max LUN request, expected STALL"},
        CheckCase{"wrongIndexTimesOut", true, {OneByte(0), {kTimeout}}, {}, {520}, 1, "Control Request timed out!"},
        CheckCase{"wrongValueAnswered", true, {OneByte(0), kStalled, OneByte(0)}, {}, {520}, 0, ""},
        CheckCase{"lengthZeroCompletedWithoutData", true, {OneByte(0), kStalled, kStalled, {0}, kStalled, OneByte(0)},
                  {}, {}, 0, ""},
        CheckCase{"lengthZeroMovesData", true, {OneByte(0), kStalled, kStalled, {1}, kStalled, OneByte(0)}, {}, {520},
                  0, "Invalid response from Get Max LUN request, expected NO data to be returned"},
        CheckCase{"lengthZeroTimesOut", true, {OneByte(0), kStalled, kStalled, {kTimeout}}, {}, {520}, 1,
                  "Invalid response from Get Max LUN request, expected STALL or success"},
        CheckCase{"lengthTwoOneByte", true, {OneByte(0), kStalled, kStalled, kStalled, OneByte(3), OneByte(0)}, {}, {},
                  0, "Max LUN value = 3"},
        CheckCase{"lengthTwoShortPacket", true,
                  {OneByte(0), kStalled, kStalled, kStalled, {0x4000400E, {4}}, OneByte(0)}, {}, {}, 0,
                  "Max LUN value = 4"},
        CheckCase{"lengthTwoTwoBytes", true, {OneByte(0), kStalled, kStalled, kStalled, {2, {0, 0}}}, {516}, {}, 1,
                  "expected 1 byte of data to be returned but recived 2 bytes"},
        CheckCase{"lengthTwoValue200", true, {OneByte(0), kStalled, kStalled, kStalled, OneByte(200), OneByte(0)},
                  {517}, {}, 1, "Invalid Max LUN value, must be 0 to 15"},
        CheckCase{"lengthTwoBusError", true, {OneByte(0), kStalled, kStalled, kStalled, {kTransferError}}, {}, {520},
                  1, "expected STALL or success"},
        CheckCase{"lastValidFails", true, {OneByte(0), kStalled, kStalled, kStalled, kStalled, {kTransferError}},
                  {516}, {}, 1, "Invalid error issuing Get Max LUN request"},
        // The reset.
        CheckCase{"resetStalled", false, {kStalled}, {518}, {}, 1, "Invalid error issuing BOT MSC Reset request"},
        CheckCase{"resetWrongIndexTaken", false, {{0}, {0}}, {}, {521}, 0,
                  "Invalid response from BOT MSC Reset, expected STALL"},
        CheckCase{"resetWrongValueTimesOut", false, {{0}, kStalled, {kTimeout}}, {}, {521}, 1,
                  "Control Request timed out!"},
        CheckCase{"resetLengthTwoTakenSkipsTheLastReset", false, {{0}, kStalled, kStalled, {0}}, {}, {521}, 0, ""},
        CheckCase{"lastResetFails", false, {{0}, kStalled, kStalled, kStalled, {kTimeout}}, {518}, {}, 1,
                  "Re-enumerating device"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassRequestChecks, TheResetLeavesTheResetTimeOutAsItWas) {
  ResetModuleTimeoutsForTesting();
  ScriptedEndpointZero device({kStalled});
  RecordingLog log;
  (void)CheckMassStorageReset(log, device.Services(), kInterface);
  // The stall ends the check at its first request, so this covers the early way out: the module's
  // value must still be 30000 there too.
  EXPECT_EQ(ModuleTimeouts().resetMs.load(), 30000);
}

}  // namespace
}  // namespace bot::testing
