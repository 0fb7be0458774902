// TD 10.09 against a stand-in hub: one that stalls every row passes with 26
// "(as expected)" lines; per row, a hub that accepts that request fails with
// the row's assertion and one that lets it time out fails with row 53; the
// hub descriptor lengths and SET_ISOCH_DELAY.
#include <gtest/gtest.h>

#include <corekit/exceptions.h>
#include <sshubtests/checks.h>

#include "recording_log.h"

namespace {

using namespace sshub;
using ssdevtest::RecordingLog;

// A failure that is not a stall. The device did not refuse the request, so it must not pass as a
// refusal.
constexpr RETURN_CODE kTimeout = static_cast<RETURN_CODE>(0x80004004u);

struct HubAnswers {
  uint8_t ports = 4;
  // The answer to one row's request, by its index (nothing: a STALL).
  std::function<std::optional<RETURN_CODE>(size_t row)> row;
  // Returns the length asked for, capped at the 12 bytes of this hub's descriptor: 0 gives 0, 1
  // gives 1 and 24 gives 12.
  std::function<RETURN_CODE(uint16_t length)> descriptor = [](uint16_t length) {
    return static_cast<RETURN_CODE>(std::min<uint16_t>(length, 12));
  };
  // The result of the separate read that supplies the port count.
  RETURN_CODE portsRead = 12;
  RETURN_CODE isoch = 0;
};

// One run of the whole test with everything it did. The records are appended and not reset, so
// each run needs its own object.
struct InvalidRun {
  HubAnswers answers;
  std::vector<sshub::Setup> sent;
  std::vector<size_t> outSizes;  // the data stage of every host-to-device request
  std::vector<uint16_t> portRequests;
  std::vector<size_t> refreshes;  // the requests sent before each refresh
  RecordingLog log;
  checkkit::TestStatusWord status;
  std::string thrown;

  // The row a setup packet belongs to (the row 25 packet names port 5).
  std::optional<size_t> RowOf(const sshub::Setup& s) const {
    const auto rows = InvalidRequestRows();
    for (size_t i = 0; i < rows.size(); ++i) {
      const InvalidRequestRow& r = rows[i];
      // The table cannot know the port count, so it holds a marker that becomes the last port plus
      // one, for example 5 on a hub with four ports.
      const uint16_t index = r.wIndex == kPortAfterLast ? static_cast<uint16_t>(answers.ports + 1) : r.wIndex;
      // Compares all five setup fields, since several rows differ in just one of them.
      if (r.bmRequestType == s.bmRequestType && r.bRequest == s.bRequest && r.wValue == s.wValue && index == s.wIndex &&
          r.wLength == s.wLength)
        return i;
    }
    return std::nullopt;
  }

  // Wires the callbacks to the scripted answers and runs the test. A runtime exception is kept as
  // text, so the log and the requests made before it can still be checked.
  void Run() {
    InvalidRequestServices services;
    services.hub.ports = answers.ports;
    services.hub.control = [this](const sshub::Setup& s, std::span<uint8_t> data, uint32_t) -> RETURN_CODE {
      sent.push_back(s);
      // A clear top bit in bmRequestType means host to device.
      if ((s.bmRequestType & 0x80) == 0) outSizes.push_back(data.size());
      // The plain hub descriptor read is a valid request and not one of the rows, so it gets its
      // own answer before the row lookup. Falling through, it would be stalled.
      if (s.bmRequestType == 0xA0 && s.bRequest == 6 && s.wValue == 0x2A00 && s.wIndex == 0) {
        return answers.descriptor(s.wLength);
      }
      const std::optional<size_t> row = RowOf(s);
      // A row without a scripted answer, and a packet that matches no row, both end in the stall
      // below.
      if (row && answers.row) {
        if (std::optional<RETURN_CODE> answer = answers.row(*row)) return *answer;
      }
      return kStall;
    };
    services.hubDescriptorPorts = [this](uint8_t& ports) {
      // Filled in even when the read is scripted to fail, so the return code and not the number
      // has to stop the test.
      ports = answers.ports;
      return answers.portsRead;
    };
    services.setIsochDelay = [this](uint16_t delay) {
      EXPECT_EQ(delay, 255);
      return answers.isoch;
    };
    // Stores how many requests had gone out, which places the refresh between two of them: 3 means
    // after the third and before the fourth.
    services.refresh = [this] { refreshes.push_back(sent.size()); };
    try {
      RunInvalidRequestTest(log, status, services);
    } catch (const KXRunTimeException& e) {
      thrown = e.what();
    }
  }
};

// The reference run: 26 rows and 3 descriptor lengths make 29 requests. SET_ISOCH_DELAY has its
// own callback and is not among them.
TEST(InvalidRequestTest, AHubThatStallsEveryRowPasses) {
  InvalidRun run;
  run.Run();
  EXPECT_EQ(run.status.Value(), TEST_STATUS_SUCCESS);
  EXPECT_TRUE(run.log.usb3.empty());
  EXPECT_EQ(run.log.CountContaining("request failed (as expected)."), 26u);
  EXPECT_EQ(run.log.CountAt(TEST_STATUS_ERROR), 0u);
  // After rows 3, 6, 9, 12, 16, the three descriptor lengths, and row 21.
  EXPECT_EQ(run.refreshes, (std::vector<size_t>{3, 6, 9, 12, 16, 21, 24}));
  EXPECT_TRUE(run.log.Has("GetHubDescriptor request returned zero bytes."));
  EXPECT_TRUE(run.log.Has("GetHubDescriptor request returned one byte."));
  EXPECT_TRUE(run.log.Has("GetHubDescriptor request returned 12 bytes."));
  EXPECT_TRUE(run.log.Has("SetIsochDelay request succeeded with valid parameter.\n"));
  // Every row went out as the table gives it, the descriptor lengths after row 18.
  ASSERT_EQ(run.sent.size(), 29u);
  for (size_t i = 0; i < 18; ++i) EXPECT_EQ(run.RowOf(run.sent[i]), i);
  for (size_t i = 18; i < 21; ++i) EXPECT_EQ(run.sent[i].wValue, 0x2A00);
  // The three descriptor reads at 18 to 20 shift the remaining rows, so request 21 is the row with
  // index 18.
  for (size_t i = 21; i < 29; ++i) EXPECT_EQ(run.RowOf(run.sent[i]), i - 3);
  // Host-to-device requests with a data stage carry wLength bytes.
  EXPECT_EQ(run.outSizes, (std::vector<size_t>{0, 0, 1, 0, 0, 2, 0, 0, 2, 0, 0, 1}));
}

// The setup packets on the wire: class requests to the hub (0x20 out, 0xA0
// in) and to a port (0x23 out, 0xA3 in).
TEST(InvalidRequestTest, TheRowsGoOutWithTheirRecipients) {
  InvalidRun run;
  run.Run();
  ASSERT_EQ(run.sent.size(), 29u);
  struct Wire {
    size_t sent;
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
  };
  // These values are written out here and not taken from the table. RowOf matches against the
  // table itself and would accept a wrong entry; this list does not.
  for (const Wire& w : {Wire{0, 0x20, 12, 5, 0, 0}, Wire{3, 0xA0, 0, 1, 0, 4}, Wire{6, 0x23, 1, 0xFF, 1, 0},
                        Wire{10, 0x23, 3, 5, 0x0411, 0}, Wire{12, 0xA3, 13, 1, 1, 2}, Wire{16, 0xA0, 6, 0x2A01, 0, 12},
                        Wire{18, 0xA0, 6, 0x2A00, 0, 0}, Wire{20, 0xA0, 6, 0x2A00, 0, 24}, Wire{23, 0x20, 1, 0, 0, 1},
                        Wire{28, 0xA3, 0, 0, 1, 5}}) {
    const sshub::Setup& s = run.sent[w.sent];
    EXPECT_EQ(s.bmRequestType, w.bmRequestType) << w.sent;
    EXPECT_EQ(s.bRequest, w.bRequest) << w.sent;
    EXPECT_EQ(s.wValue, w.wValue) << w.sent;
    EXPECT_EQ(s.wIndex, w.wIndex) << w.sent;
    EXPECT_EQ(s.wLength, w.wLength) << w.sent;
  }
}

TEST(InvalidRequestTest, RowTwentyFiveGoesToThePortAfterTheLast) {
  InvalidRun run;
  run.answers.ports = 7;
  run.Run();
  // Index 27 is row 25: zero-based 24 plus the three descriptor reads. With 7 ports it must name
  // port 8.
  EXPECT_EQ(run.sent.at(27).wIndex, 8);
  EXPECT_EQ(run.sent.at(27).bmRequestType, 0xA3);
  InvalidRun noDescriptor;
  noDescriptor.answers.portsRead = static_cast<RETURN_CODE>(0x80004008u);
  noDescriptor.Run();
  EXPECT_EQ(noDescriptor.thrown, "Couldn't get Hub descriptor.");
  // Without the port count the run ends before row 25, so the 24 rows ahead of it are the ones
  // that logged.
  EXPECT_EQ(noDescriptor.log.CountContaining("request failed (as expected)."), 24u);
}

// The callbacks are left unset, so the check has to come before the first request and before any
// log line.
TEST(InvalidRequestTest, ADeviceThatIsNotAHubEndsTheTest) {
  InvalidRequestServices services;
  services.isHub = false;
  RecordingLog log;
  checkkit::TestStatusWord status;
  EXPECT_THROW(RunInvalidRequestTest(log, status, services), KXRunTimeException);
  EXPECT_TRUE(log.lines.empty());
}

struct RowAnswer {
  // Zero-based, while the test names print it plus one.
  size_t row;
  bool accepts;  // else: times out
};

class InvalidRowTest : public testing::TestWithParam<RowAnswer> {};

// Spoils one row per run and leaves the others stalled. A single recorded assertion then shows
// both that the right row was blamed and that the other rows stayed quiet.
TEST_P(InvalidRowTest, EachRowFailsWithItsOwnAssertion) {
  const RowAnswer& c = GetParam();
  const InvalidRequestRow& row = InvalidRequestRows()[c.row];
  InvalidRun run;
  run.answers.row = [&](size_t r) -> std::optional<RETURN_CODE> {
    if (r != c.row) return std::nullopt;
    // An accepted request returns its full wLength, as a completed transfer would; for a row
    // without a data stage that is 0, still a success.
    return c.accepts ? static_cast<RETURN_CODE>(row.wLength) : kTimeout;
  };
  run.Run();
  EXPECT_EQ(run.status.Value(), kCheckFailed) << row.line;
  EXPECT_EQ(run.log.usb3, std::vector<uint32_t>{c.accepts ? row.tag : 53u}) << row.line;
  // A timed-out request still logs the "(as expected)" line, so the count stays 26; an accepted
  // one loses its line. Either way the run goes on through the remaining rows.
  EXPECT_EQ(run.log.CountContaining("request failed (as expected)."), c.accepts ? 25u : 26u);
  if (c.accepts) {
    EXPECT_TRUE(run.log.Has(std::string(row.name) + " request succeeded with invalid feature."));
  } else {
    EXPECT_TRUE(run.log.Has("Unexpected return status 0x80004004:  Expected 0x80004008 (STALL)"));
  }
}

// Two cases per row, accepted and timed out, built from the table so that a new row is covered
// without a change here.
std::vector<RowAnswer> AllRows() {
  std::vector<RowAnswer> all;
  for (size_t i = 0; i < InvalidRequestRows().size(); ++i) {
    all.push_back({i, true});
    all.push_back({i, false});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Rows, InvalidRowTest, testing::ValuesIn(AllRows()),
                         [](const testing::TestParamInfo<RowAnswer>& info) {
                           return "Row" + std::to_string(info.param.row + 1) +
                                  (info.param.accepts ? "Accepted" : "TimedOut");
                         });

struct LengthCase {
  uint16_t length;
  RETURN_CODE answer;
  uint32_t tag;
  // Set when the request itself fails. A wrong byte count records its assertion without setting
  // it.
  bool failBit;
  const char* line;
};

class DescriptorLengthTest : public testing::TestWithParam<LengthCase> {};

// Changes the answer for one of the three lengths and keeps the good answer for the other two, so
// exactly one assertion is expected.
TEST_P(DescriptorLengthTest, JudgesTheBytesReturned) {
  const LengthCase& c = GetParam();
  InvalidRun run;
  run.answers.descriptor = [&](uint16_t length) {
    return length == c.length ? c.answer : static_cast<RETURN_CODE>(std::min<uint16_t>(length, 12));
  };
  run.Run();
  EXPECT_EQ(run.log.usb3, std::vector<uint32_t>{c.tag});
  EXPECT_EQ(run.status.Failed(), c.failBit);
  EXPECT_TRUE(run.log.Has(c.line)) << c.line;
}

// Each length has its own assertion: 905 for zero, 904 for one and 903 for 24. Around each
// expected count there are answers that miss it, such as 11 and 24 where 12 is right. A stall,
// which passes for the rows, is a failure here because these requests are valid.
INSTANTIATE_TEST_SUITE_P(
    Lengths, DescriptorLengthTest,
    testing::Values(
        LengthCase{0, 1, 905, false,
                   "GetHubDescriptor request with wLength field of zero returned 1 byte.  Zero bytes expected."},
        LengthCase{0, 2, 905, false,
                   "GetHubDescriptor request with wLength field of zero returned 2 bytes.  Zero bytes expected."},
        LengthCase{0, kStall, 905, true, "GetHubDescriptor request with wLength field of zero failed:  error = 0x80004008"},
        LengthCase{1, 0, 904, false, "GetHubDescriptor request with wLength field of one returned less than one byte."},
        LengthCase{1, 2, 904, false, "GetHubDescriptor request with wLength field of one returned more than one byte."},
        LengthCase{1, kTimeout, 904, true, "GetHubDescriptor request with wLength field of one failed:  error = 0x80004004"},
        LengthCase{24, 24, 903, false, "GetHubDescriptor request with wLength field of 24 returned more than 12 bytes."},
        LengthCase{24, 11, 903, false, "GetHubDescriptor request with wLength field of 24 returned less than 12 bytes."},
        LengthCase{24, kStall, 903, true, "GetHubDescriptor request with wLength field of 24 failed:  error = 0x80004008"}));

// The delay of 255 is a valid parameter, so a stall counts against the hub and sets the fail bit
// along with row 889.
TEST(InvalidRequestTest, ARefusedIsochDelayFails) {
  InvalidRun run;
  run.answers.isoch = kStall;
  run.Run();
  EXPECT_EQ(run.log.usb3, std::vector<uint32_t>{889});
  EXPECT_TRUE(run.status.Failed());
  EXPECT_TRUE(run.log.Has("SetIsochDelay request failed with valid parameter.\n"));
}

}  // namespace
