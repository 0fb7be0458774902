// The procedures around the downstream ports: a port's word against an
// expected one, snapshots and their comparison, the status change endpoint
// and the prompt around it, the downstream device prompts, and the hub
// set-up, each against a stand-in hub and operator.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include <corekit/exceptions.h>
#include <sshubtests/port_procedures.h>

#include "fake_hub.h"
#include "fake_operator.h"
#include "recording_log.h"

namespace {

using namespace sshub;
using sshubtest::FakeHub;
using sshubtest::FakeOperator;
using ssdevtest::RecordingLog;

// ---- port objects, status words and the status change endpoint ----

struct Notification {
  uint64_t at = 0;  // logical ms from which it is there
  // What the read returns: a byte count on success, so 1 goes with one bitmap byte. It is set
  // apart from the bytes so that a case can report a length the buffer does not hold.
  RETURN_CODE result = 0;
  std::vector<uint8_t> bytes;
};

// Backs a HubPorts with plain vectors and the logical clock of a FakeOperator. The callables from
// Ports() capture this object by pointer, so it must stay where it is for as long as they are
// used.
struct FakePorts {
  // One slot more than there are ports, so that a port number indexes words directly and slot 0
  // stays unused. The sum is unsigned int, so a count of 255 does not wrap.
  explicit FakePorts(FakeOperator& op, uint8_t count) : op(op), words(count + 1u, 0) {}
  FakeOperator& op;
  std::vector<uint32_t> words;  // by port number
  std::set<uint8_t> failing;    // ports whose read fails
  std::deque<Notification> notifications;
  // Copied into the HubPorts when Ports() is called, unlike words and failing, which are looked up
  // at read time. Change it before taking a new HubPorts.
  bool isHub = true;

  HubPorts Ports() {
    HubPorts p;
    p.isHub = isHub;
    // The port count is words.size() - 1, and port 0 is refused. A test that replaces words
    // therefore has to keep the unused first slot.
    p.hasPort = [this](uint8_t n) { return n >= 1 && n < words.size(); };
    p.status = [this](uint8_t n, uint32_t& word) {
      // The caller's word is left unwritten on a failed read, so whatever value it shows
      // afterwards was put there by the procedure under test.
      if (failing.count(n) != 0) return static_cast<RETURN_CODE>(0x80004008u);
      word = words.at(n);
      // A good read reports the four bytes of the status word, not 0. A 0 from a procedure built
      // on it is that procedure's own verdict.
      return RETURN_CODE{4};
    };
    // Each read waits up to its time-out for a notification.
    p.readStatusChange = [this](std::span<uint8_t> into, uint32_t timeoutMs) {
      // Looks at the front entry alone, so notifications have to be queued in order of their
      // times. An entry at 200 is handed out by the first read whose wait reaches 200 ms.
      if (!notifications.empty() && notifications.front().at <= op.now + timeoutMs) {
        // A copy, because pop_front would leave a reference to the entry dangling.
        const Notification n = notifications.front();
        notifications.pop_front();
        // Moves the clock just as far as the arrival, not through the whole time-out. An entry
        // already due costs no time, and the test on n.at keeps the unsigned difference from
        // wrapping.
        op.Advance(static_cast<uint32_t>(n.at > op.now ? n.at - op.now : 0));
        // Bounded by both sizes: a notification longer than the buffer is cut, and a shorter one
        // leaves the rest of the buffer as it was.
        std::copy_n(n.bytes.begin(), std::min(n.bytes.size(), into.size()), into.begin());
        return n.result;
      }
      // An empty read uses up its whole time-out. This is what carries logical time forward in a
      // wait loop until a scheduled press or time-out comes due.
      op.Advance(timeoutMs);
      return kWaitTimeout;
    };
    return p;
  }
};

// The last argument masks bits out of the comparison. The words 0x00010203 and 0x00000203 differ
// in bit 16 alone, which 0xFFFF0000 covers, so the result is 0 and nothing is logged.
TEST(CheckPortStatusBitsTest, DontCareBitsAreLeftOut) {
  FakeOperator op;
  FakePorts ports(op, 4);
  ports.words[2] = 0x00010203u;  // connected, enabled, powered, C_PORT_CONNECTION
  RecordingLog log;
  EXPECT_EQ(CheckPortStatusBits(log, ports.Ports(), 2, 0x00000203u, 0xFFFF0000u), 0);
  EXPECT_TRUE(log.lines.empty());
}

TEST(CheckPortStatusBitsTest, ADifferenceIsComparedFieldByField) {
  FakeOperator op;
  FakePorts ports(op, 4);
  ports.words[2] = 0x0203u;  // U0
  RecordingLog log;
  // The words differ by 0x0060, which is link state 3 shifted up by 5 bits. The fields that agree
  // are left out of the text, and the whole difference goes into one log line.
  EXPECT_EQ(CheckPortStatusBits(log, ports.Ports(), 2, 0x0263u, 0), kUnexpectedData);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text,
            "Port status field compare fail:\nExpected Port Status field: PORT_LINK_STATE = 3\nActual Port Status "
            "field: PORT_LINK_STATE = 0\n");
}

TEST(CheckPortStatusBitsTest, NoPortOrAFailedRead) {
  FakeOperator op;
  FakePorts ports(op, 4);
  ports.failing.insert(3);
  RecordingLog log;
  // Port 5 does not exist on a fake with 4 ports, so the check ends before any read. Port 3 below
  // exists but fails its read, and there the read's own code is handed back.
  EXPECT_EQ(CheckPortStatusBits(log, ports.Ports(), 5, 0, 0), kOutOfRange);
  EXPECT_TRUE(log.Has("KXHub_CheckPortStatusBits::Can't get Port object\n"));
  EXPECT_EQ(CheckPortStatusBits(log, ports.Ports(), 3, 0, 0), static_cast<RETURN_CODE>(0x80004008u));
  EXPECT_TRUE(log.Has("KXHub_CheckPortStatusBits::GetPortStatus failed\n"));
  ports.isHub = false;
  // Ports() is called anew here, which is what makes the changed isHub take effect. Port 1 exists,
  // yet a device that is no hub gives the same result as a missing port.
  EXPECT_EQ(CheckPortStatusBits(log, ports.Ports(), 1, 0, 0), kOutOfRange);
}

TEST(SnapshotTest, ReadsEveryPortAndStopsAtTheFirstFailure) {
  FakeOperator op;
  FakePorts ports(op, 4);
  ports.words = {0, 0x11, 0x22, 0x33, 0x44};
  // The fill pattern shows which entries were written. The vector is far longer than the port
  // count, so a write past the last port would show as well.
  std::vector<uint32_t> snapshot(256, 0xEEEEEEEEu);
  RecordingLog log;
  // Port n lands in entry n - 1: port 1's 0x11 in entry 0 and port 4's 0x44 in entry 3, while
  // entry 4 keeps the fill pattern.
  EXPECT_EQ(GetStatusOfAllPorts(log, ports.Ports(), snapshot, 4), 4);
  EXPECT_EQ(std::vector<uint32_t>(snapshot.begin(), snapshot.begin() + 5),
            (std::vector<uint32_t>{0x11, 0x22, 0x33, 0x44, 0xEEEEEEEEu}));
  EXPECT_EQ(GetStatusOfAllPorts(log, ports.Ports(), snapshot, 0), 0);

  std::fill(snapshot.begin(), snapshot.end(), 0xEEEEEEEEu);
  ports.failing.insert(2);
  // The read's 0x80004008 is not passed on: both the result and the logged code are the general
  // failure.
  EXPECT_EQ(GetStatusOfAllPorts(log, ports.Ports(), snapshot, 4), kFailure);
  EXPECT_TRUE(log.Has("Get port status for port number  : 2 failed RETURN_CODE : 0x80000000\n"));
  EXPECT_EQ(snapshot[0], 0x11u);
  // The failed port's entry becomes 0, and that 0 comes from the procedure, since the fake writes
  // nothing on failure. Entry 2 keeps its pattern because port 3 is not reached.
  EXPECT_EQ(snapshot[1], 0u);
  EXPECT_EQ(snapshot[2], 0xEEEEEEEEu);

  // A port object missing: the fail line names it.
  ports.failing.clear();
  // Six ports are asked of a hub with four, so ports 1 to 4 are read and the walk stops where port
  // 5 has no object.
  EXPECT_EQ(GetStatusOfAllPorts(log, ports.Ports(), snapshot, 6), kFailure);
  EXPECT_TRUE(log.Has("Get hub port for port number : 5 failed \n"));
  // One fail line from the failed read above and one from the missing port; the successful calls
  // add none.
  EXPECT_EQ(log.CountAt(TEST_STATUS_FAIL), 2u);
}

TEST(SnapshotTest, ComparesEveryPortButThePortUnderTestAndTheSkippedOnes) {
  RecordingLog log;
  // Seventeen entries reach past the 16 bits of the skip mask, so that port 16, which no bit can
  // name, can be compared too.
  std::vector<uint32_t> first(17, 0x0203u), second(17, 0x0203u);
  second[1] = 0x0263u;  // port 2, the port under test
  // The arguments after the snapshots are the port under test, the port count and the skip mask.
  // Port 2 differs here, but it is the port under test and is left out.
  EXPECT_EQ(CompareStatusOfAllPorts(log, first, second, 2, 17, 0), 0);
  second[2] = 0x0201u;  // port 3, skipped by bit 3
  // In this mask bit n stands for port n, so 0x0008 is port 3. The inaccessible masks of the
  // device prompts further down count from bit 0 for port 1 instead.
  EXPECT_EQ(CompareStatusOfAllPorts(log, first, second, 2, 17, 0x0008), 0);
  // Only the ports counted are compared, and never past a snapshot.
  second[4] = 0x0201u;  // port 5
  // A count of 4 stops before port 5, whose words differ at index 4.
  EXPECT_EQ(CompareStatusOfAllPorts(log, first, second, 2, 4, 0x0008), 0);
  // The count says 17 but the spans hold 4 entries, so the shorter length has to win or the
  // comparison would read beyond them.
  EXPECT_EQ(CompareStatusOfAllPorts(log, std::span(first).first(4), std::span(second).first(4), 2, 17, 0x0008), 0);
  // Put back so that the next call has port 16 as its one unmasked difference. The empty log then
  // shows that differences left out are not reported either.
  second[4] = 0x0203u;
  EXPECT_TRUE(log.lines.empty());
  // Port 16 has no bit in a 16-bit mask: never skipped.
  second[15] = 0x0201u;
  // 0xFFFF skips ports 1 to 15, and bit 0 names no port. Port 16 at index 15 is still compared,
  // while port 17 is equal in both snapshots.
  EXPECT_EQ(CompareStatusOfAllPorts(log, first, second, 2, 17, 0xFFFF), kFailure);
  EXPECT_TRUE(log.Has("Mismatch on port 16."));
  EXPECT_EQ(log.CountContaining("Mismatch"), 1u);
  log.lines.clear();
  // Every difference is logged.
  EXPECT_EQ(CompareStatusOfAllPorts(log, first, second, 1, 17, 0), kFailure);
  // With port 1 as the port under test and no mask, the differences on ports 2 and 3 count again,
  // and the comparison goes on after the first mismatch.
  EXPECT_TRUE(log.Has("Mismatch on port 2."));
  EXPECT_TRUE(log.Has("Mismatch on port 3."));
  // The words 0x0203 and 0x0201 differ in bit 1, the enabled bit. The first snapshot is reported
  // as the initial state and the second as the final one.
  EXPECT_TRUE(log.Has(
      "Port status field compare fail:\nInitial State Port Status field: PORT_ENABLED = 1\nFinal State Port Status "
      "field: PORT_ENABLED = 0\n"));
}

// One read of the status change endpoint and the verdict expected on it. The byte count and the
// bytes are given separately, and the line must be logged whether or not the bitmap matches.
struct NotificationCase {
  const char* name;
  RETURN_CODE result;
  std::vector<uint8_t> bytes;
  uint8_t port;
  // True if the read's result comes back unchanged, false if it comes back with its top bit set.
  bool matches;
  const char* line;  // a line it logs
};

class NotificationTest : public testing::TestWithParam<NotificationCase> {};

TEST_P(NotificationTest, TheBitmapMustNameExactlyThePort) {
  const NotificationCase& c = GetParam();
  FakeOperator op;
  // Fifteen ports, though one case waits for port 16. That case expects the line about the bitmap,
  // so the wait does not first ask whether the port exists.
  FakePorts ports(op, 15);
  // Due at time 0, so the first read returns it without any waiting.
  ports.notifications.push_back({0, c.result, c.bytes});
  RecordingLog log;
  const RETURN_CODE result = WaitForPortChangeNotification(log, ports.Ports(), c.port);
  if (c.matches) {
    EXPECT_EQ(result, c.result) << c.name;
  } else {
    // A mismatch keeps the byte count and sets bit 31, turning the result negative: one byte gives
    // 0x80000001 and no bytes 0x80000000. The casts keep the comparison unsigned.
    EXPECT_EQ(static_cast<uint32_t>(result), static_cast<uint32_t>(c.result) | 0x80000000u) << c.name;
  }
  EXPECT_TRUE(log.Has(c.line)) << c.name;
}

// The first two bytes form a little-endian word with bit n for port n: 0x04 is port 2, and the
// bytes 0x00, 0x01 make 0x0100, port 8. In the first case 0xFF lies beyond the reported length and
// must not count. Three bytes are logged as a wrong length, yet the first two still match port 2.
// 0x06 names ports 1 and 2, so it fails for port 2.
INSTANTIATE_TEST_SUITE_P(
    Bitmaps, NotificationTest,
    testing::Values(
        NotificationCase{"0x04 for port 2", 1, {0x04, 0xFF}, 2, true, "Status change bitmap returned 1 byte"},
        NotificationCase{"0x04 for port 3", 1, {0x04}, 3, false,
                         "Did not receive expected port change notification on port 3 [port notification: 0x0004]\n"},
        NotificationCase{"three bytes", 3, {0x04, 0x00, 0x01}, 2, true,
                         "Status change bitmap returned invalid number of bytes: (returned 3 [0x00000003] bytes)."},
        NotificationCase{"two bytes for port 8", 2, {0x00, 0x01}, 8, true, "Status change bitmap returned 2 bytes"},
        NotificationCase{"no bytes", 0, {}, 1, false,
                         "Status change bitmap returned invalid number of bytes: (returned 0 [0x00000000] bytes)."},
        NotificationCase{"two ports", 1, {0x06}, 2, false,
                         "Did not receive expected port change notification on port 2 [port notification: 0x0006]\n"},
        // No 16-bit bitmap names port 16 alone.
        NotificationCase{"port 16", 2, {0x00, 0x00}, 16, false,
                         "Did not receive expected port change notification on port 16 [port notification: 0x0000]\n"}),
    [](const testing::TestParamInfo<NotificationCase>& info) { return "Case" + std::to_string(info.index); });

// A plain TEST can share this suite name because the parameterized tests are registered under the
// prefix Bitmaps/.
TEST(NotificationTest, NothingReceivedOrNoHub) {
  FakeOperator op;
  FakePorts ports(op, 4);
  RecordingLog log;
  // Nothing is queued, so the read runs through its time-out and its kWaitTimeout is handed on as
  // it is, without the top-bit marking of a wrong bitmap.
  EXPECT_EQ(WaitForPortChangeNotification(log, ports.Ports(), 1), kWaitTimeout);
  EXPECT_TRUE(log.Has("Did not receive a port change notification."));
  ports.isHub = false;
  EXPECT_EQ(WaitForPortChangeNotification(log, ports.Ports(), 1), kFailure);
}

TEST(PromptAndWaitTest, ANotificationForThePortEndsThePrompt) {
  FakeOperator op;
  FakePorts ports(op, 4);
  // 0x08 is bit 3 and so port 3, the port the prompt waits for.
  ports.notifications.push_back({200, 1, {0x08}});  // port 3 wakes 200 ms in
  RecordingLog log;
  // The result is that of the matching notification, its one byte, and not 0.
  EXPECT_EQ(PromptAndWaitForPortChange(log, ports.Ports(), op.Prompts(), "Press the button", 3, 30000), 1);
  EXPECT_EQ(op.opened, std::vector<std::string>{"Press the button"});
  EXPECT_EQ(op.buttons, std::vector<std::string>{"ABORT"});
  EXPECT_EQ(op.closes, 1u);
  EXPECT_TRUE(log.Has("Prompt user:  Press the button"));
  // The prompt is served by a series of short reads. Three of them end empty before the one whose
  // window reaches 200 ms, and each empty read logs its line.
  EXPECT_EQ(log.CountContaining("Did not receive a port change notification."), 3u);
}

TEST(PromptAndWaitTest, APromptLeftAloneEndsAtItsTimeOut) {
  FakeOperator op;
  // The fake's time-out is set to the same 30000 ms that is passed to the call below, so both
  // sides agree on when the prompt ends.
  op.timeOutAt = 30000;
  FakePorts ports(op, 4);
  ports.notifications.push_back({40000, 1, {0x08}});  // too late
  RecordingLog log;
  EXPECT_EQ(PromptAndWaitForPortChange(log, ports.Ports(), op.Prompts(), "Wake it", 3, 30000), kFailure);
  EXPECT_TRUE(log.Has("Port Notification not detected [3]\n"));
  EXPECT_GE(op.now, 30000u);
  // The flags can be seen late, because a read that has begun runs to its end. The bound allows
  // for that overrun but not for going on to the notification at 40000.
  EXPECT_LT(op.now, 30200u);
  EXPECT_EQ(op.closes, 1u);
}

// The prompt's flags end the wait even when its event was not seen set.
TEST(PromptAndWaitTest, EitherFlagEndsItAlone) {
  for (const bool pressed : {true, false}) {
    FakeOperator op;
    // With the event kept silent, the pressed or timed-out flag alone has to stop the loop.
    op.eventSignals = false;
    // The other flag much later, so that a wait that needs both still ends.
    (pressed ? op.pressAt : op.timeOutAt) = 300;
    (pressed ? op.timeOutAt : op.pressAt) = 100000;
    FakePorts ports(op, 4);
    RecordingLog log;
    // No notification is queued, so a wait that missed the flag at 300 would run on towards the
    // other one at 100000 and break the bound of 400 below.
    EXPECT_EQ(PromptAndWaitForPortChange(log, ports.Ports(), op.Prompts(), "Wake it", 3, 300), kFailure);
    EXPECT_TRUE(log.Has("Port Notification not detected [3]\n"));
    EXPECT_LT(op.now, 400u);
  }
}

// An aborted run ends before the prompt is shown.
TEST(PromptAndWaitTest, AnAbortedRunShowsNoPrompt) {
  FakeOperator op;
  // With abortThrows set, the abort comes out as an exception. The device configuration test
  // further down sets runAborted alone and gets kAborted back.
  op.runAborted = op.abortThrows = true;
  op.pressAt = 1000;  // a prompt shown all the same would end here
  FakePorts ports(op, 4);
  RecordingLog log;
  EXPECT_THROW(PromptAndWaitForPortChange(log, ports.Ports(), op.Prompts(), "Wake it", 3, 0), KXRunTimeException);
  EXPECT_TRUE(op.opened.empty());
}

TEST(PromptAndWaitTest, APressEndsIt) {
  FakeOperator op;
  op.pressAt = 500;
  FakePorts ports(op, 4);
  // 0x02 is bit 1, port 1. The notification is used up as a mismatch, and the loop must carry on
  // until the press at 500 instead of taking it for port 3.
  ports.notifications.push_back({100, 1, {0x02}});  // port 1, not the port watched
  RecordingLog log;
  EXPECT_EQ(PromptAndWaitForPortChange(log, ports.Ports(), op.Prompts(), "Wake it", 3, 0), kFailure);
  EXPECT_TRUE(log.Has("Port Notification not detected [3]\n"));
  EXPECT_LT(op.now, 600u);
}

// ---- downstream device prompts ----

TEST(FormatTest, PortListsAndDevicePrompts) {
  // Text left over from earlier, to show that an empty list clears the string and does not just
  // leave it alone.
  std::string out = "old";
  FormatPortList(0, out);
  EXPECT_EQ(out, "");
  // 0x801A has bits 1, 3, 4 and 15 set, and bit n stands for port n. The numbers are joined by
  // single blanks with none at the end.
  FormatPortList(0x801A, out);
  EXPECT_EQ(out, "1 3 4 15");
  // The flag picks remove over add, and the number picks the device type: 0 for Enhanced
  // SuperSpeed, 1 for gen 1-only, 2 for gen 2-capable. A number such as 9 gives the unknown text.
  FormatDevicePrompt(0x000A, out, true, 0, nullptr);
  EXPECT_EQ(out, "Please remove Enhanced SuperSpeed devices from ports:  1 3");
  FormatDevicePrompt(0x0004, out, false, 1, "remote-wake capable");
  EXPECT_EQ(out, "Please add remote-wake capable gen 1-only devices to ports:  2");
  // An empty capability text counts as none, like a null pointer, so no double blank appears
  // before the type.
  FormatDevicePrompt(0x0004, out, false, 2, "");
  EXPECT_EQ(out, "Please add gen 2-capable devices to ports:  2");
  FormatDevicePrompt(0x0004, out, false, 9, nullptr);
  EXPECT_EQ(out, "Please add <unknown type> devices to ports:  2");
  // With no ports in the mask the function appends to the string, so the text already in it is
  // part of the result. With ports, as in the calls above, it replaces the string.
  out = "Ports: ";
  FormatDevicePrompt(0, out, false, 0, nullptr);
  EXPECT_EQ(out, "Ports: <none>");
}

// Sets or clears bit 0 of the port's status word, the connection bit, and keeps the other bits. No
// change notification is raised, so code that polls the port sees it at its next read.
void Plug(FakeHub& hub, uint8_t port, bool present) {
  hub.status[port] = present ? (hub.status[port] | 1u) : (hub.status[port] & ~1u);
}

TEST(GetDSDeviceConfigurationTest, ReadsTheAccessiblePorts) {
  FakeHub hub(4);
  Plug(hub, 1, true);
  Plug(hub, 3, true);
  Plug(hub, 4, true);
  RecordingLog log;
  // Starts with all bits set, so that ports left out have to be cleared by the call.
  uint16_t connected = 0xFFFF;
  std::vector<std::string> verbose;
  ScanHooks hooks;
  hooks.verbose = [&](const std::string& line) { verbose.push_back(line); };
  // Port 4 inaccessible (bit 3): never read.
  EXPECT_EQ(GetDSDeviceConfiguration(log, hub.Access(), 4, 0x0008, connected, hooks), 4);
  // The two masks count differently: the result has port n at bit n, so ports 1 and 3 give 0x000A,
  // while the inaccessible mask has port n at bit n - 1. Port 4 is connected but masked, and so is
  // missing here.
  EXPECT_EQ(connected, 0x000A);
  EXPECT_EQ(hub.sent.size(), 3u);
  EXPECT_EQ(verbose.front(), "GetDSDeviceConfiguration: GetPortStatus on port 1: 0x00000001.\n");
  EXPECT_EQ(GetDSDeviceConfiguration(log, hub.Access(), 0, 0, connected), 0);
  EXPECT_EQ(connected, 0);
  // A failed read: the ports read before it stay.
  EXPECT_EQ(GetDSDeviceConfiguration(log, hub.Access(), 6, 0, connected), kAborted);
  // No port is masked now, so port 4 joins ports 1 and 3: 0x0002 + 0x0008 + 0x0010 = 0x001A. Port
  // 5 is the first this hub does not have, and the scan ends there.
  EXPECT_EQ(connected, 0x001A);
  EXPECT_TRUE(log.Has("GetPortStatus request on port 5 unsuccessful.  Status=0x80004008"));
  // A HubAccess with nothing set in it ends in the same result as a failed request.
  EXPECT_EQ(GetDSDeviceConfiguration(log, HubAccess{}, 2, 0, connected), kAborted);
  // A status word cut short is a failed read, whatever the bytes that came say.
  hub.override = [](const sshub::Setup& s, std::span<uint8_t>) -> std::optional<RETURN_CODE> {
    // A result of 0 bytes for port 2 stands for a transfer without its data. The empty optional
    // leaves the other ports to the fake's own answer.
    return s.wIndex == 2 ? std::optional<RETURN_CODE>(0) : std::nullopt;
  };
  EXPECT_EQ(GetDSDeviceConfiguration(log, hub.Access(), 4, 0, connected), kAborted);
  EXPECT_TRUE(log.Has("GetPortStatus request on port 2 unsuccessful.  Status=0x8000400B"));
  // Port 1 was read before the short answer on port 2. Ports 3 and 4 are still plugged in, but the
  // scan did not get to them.
  EXPECT_EQ(connected, 0x0002);
}

// A four-port hub, an operator and a log for one run of SetDSDeviceConfiguration. The services
// point back into the scene, so it must outlive them and must not be moved.
struct ConfigurationScene {
  FakeHub hub{4};
  FakeOperator op;
  RecordingLog log;
  DeviceConfigurationServices Services() {
    DeviceConfigurationServices s;
    s.hub = [this] { return hub.Access(); };
    s.descriptorPorts = [](uint8_t& ports) {
      ports = 4;
      return RETURN_CODE{12};
    };
    s.prompts = op.Prompts();
    // The clock comes from the same operator as the prompts, so waits, scheduled plugs and prompt
    // time-outs share one logical time line.
    s.clock = op.Clock();
    return s;
  }
};

// Wanted is 0x000A, ports 1 and 3, but port 3 is inaccessible and empty, so the target becomes
// port 1 alone. From port 2 plugged, that means remove 2 and add 1, and the call succeeds with
// port 3 still empty.
TEST(SetDSDeviceConfigurationTest, TheTargetKeepsTheInaccessiblePortsAsTheyAre) {
  ConfigurationScene scene;
  Plug(scene.hub, 2, true);
  scene.op.At(45, [&] { Plug(scene.hub, 2, false); });
  scene.op.At(90, [&] { Plug(scene.hub, 1, true); });
  // Ports 1 and 3 wanted, port 3 inaccessible (bit 2) and empty.
  EXPECT_EQ(SetDSDeviceConfiguration(scene.log, scene.Services(), 0x000A, 0x0004, nullptr, false, 0), 4);
  // At least one and not exactly one: the unplug at 45 leaves part of the work open, so the prompt
  // may be replaced before the plug at 90.
  ASSERT_GE(scene.op.opened.size(), 1u);
  EXPECT_EQ(scene.op.opened[0],
            "Please remove Enhanced SuperSpeed devices from ports:  2\nPlease add Enhanced SuperSpeed devices to "
            "ports:  1");
  // The log states the request as it was made, with port 3, while the prompt above names just the
  // ports the operator can act on.
  EXPECT_TRUE(scene.log.Has("  + Prompt user to add Enhanced SuperSpeed devices to ports:  1 3"));
  EXPECT_FALSE(scene.op.open);
  // Every inaccessible port is wanted: no warning.
  EXPECT_EQ(scene.log.CountAt(TEST_STATUS_WARNING), 0u);
}

TEST(SetDSDeviceConfigurationTest, AChangeReplacesThePrompt) {
  ConfigurationScene scene;
  Plug(scene.hub, 2, true);
  Plug(scene.hub, 3, true);
  // The two devices leave at different times, so there is a moment when the prompt's port list is
  // out of date and has to be shown again without port 3.
  scene.op.At(45, [&] { Plug(scene.hub, 3, false); });
  scene.op.At(90, [&] { Plug(scene.hub, 2, false); });
  EXPECT_EQ(SetDSDeviceConfiguration(scene.log, scene.Services(), 0, 0, nullptr, false, 1), 4);
  EXPECT_EQ(scene.op.opened, (std::vector<std::string>{"Please remove gen 1-only devices from ports:  2 3",
                                                       "Please remove gen 1-only devices from ports:  2"}));
  // One close for each of the two prompts: the first is closed when it is replaced, the second
  // when the configuration is right.
  EXPECT_EQ(scene.op.closes, 2u);
  EXPECT_TRUE(scene.log.Has("  + Prompt user to remove all downstream devices."));
}

TEST(SetDSDeviceConfigurationTest, NoPromptWhenTheConfigurationMatches) {
  ConfigurationScene scene;
  Plug(scene.hub, 1, true);
  EXPECT_EQ(SetDSDeviceConfiguration(scene.log, scene.Services(), 0x0002, 0, nullptr, false, 0), 4);
  EXPECT_TRUE(scene.op.opened.empty());
  // Logical time has not moved, so a configuration that already matches returns without a single
  // wait.
  EXPECT_EQ(scene.op.now, 0u);
}

TEST(SetDSDeviceConfigurationTest, AnyPortWantsOneMoreDeviceBesideTheFirstOnes) {
  {
    ConfigurationScene scene;
    Plug(scene.hub, 1, true);
    scene.op.At(45, [&] { Plug(scene.hub, 2, true); });
    // With the any-port flag set, the wanted mask of 0 does not mean an empty hub. The devices
    // present at the start are the base, and one more beside them meets the request.
    EXPECT_EQ(SetDSDeviceConfiguration(scene.log, scene.Services(), 0, 0, nullptr, true, 2), 4);
    EXPECT_EQ(scene.op.opened, std::vector<std::string>{"Add a gen 2-capable device to any port."});
    EXPECT_TRUE(scene.log.Has("  + Prompt user to add a gen 2-capable device to any port."));
  }
  {
    // The first device moved: not one more device.
    ConfigurationScene scene;
    Plug(scene.hub, 1, true);
    // After the move there is again one device in all, on port 3 instead of port 1. Neither that
    // count nor a newly filled port is enough, because the device on port 1 is gone.
    scene.op.At(45, [&] { Plug(scene.hub, 1, false); });
    scene.op.At(90, [&] { Plug(scene.hub, 3, true); });
    // Ends a wait that cannot succeed any more, and gives the result and log line of an operator's
    // abort.
    scene.op.pressAt = 300;
    EXPECT_EQ(SetDSDeviceConfiguration(scene.log, scene.Services(), 0, 0, nullptr, true, 0), kAborted);
    EXPECT_TRUE(scene.log.Has("Unable to get desired hub/device configuration: aborted by user."));
    // The any-port prompt names no port, so the changes at 45 and 90 give no reason to show it
    // again.
    EXPECT_EQ(scene.op.opened.size(), 1u);
    EXPECT_FALSE(scene.op.open);
  }
}

TEST(SetDSDeviceConfigurationTest, TimeOutsAbortsAndFailedReads) {
  {
    ConfigurationScene scene;
    scene.op.timeOutAt = 100;
    EXPECT_EQ(SetDSDeviceConfiguration(scene.log, scene.Services(), 0x0002, 0, nullptr, false, 0), kAborted);
    // A time-out and a press both return kAborted; the log line is what tells them apart.
    EXPECT_TRUE(scene.log.Has("Unable to get desired hub/device configuration: timed out."));
  }
  {
    ConfigurationScene scene;
    scene.op.runAborted = true;
    EXPECT_EQ(SetDSDeviceConfiguration(scene.log, scene.Services(), 0x0002, 0, nullptr, false, 0), kAborted);
    EXPECT_FALSE(scene.op.open);
  }
  {
    ConfigurationScene scene;
    DeviceConfigurationServices s = scene.Services();
    s.descriptorPorts = [](uint8_t&) { return static_cast<RETURN_CODE>(0x80004008u); };
    // The descriptor supplies the port count, so its failure ends the call before the ports are
    // scanned or a prompt is shown, and its own code is returned.
    EXPECT_EQ(SetDSDeviceConfiguration(scene.log, s, 0x0002, 0, nullptr, false, 0), static_cast<RETURN_CODE>(0x80004008u));
    EXPECT_TRUE(scene.log.Has("Unable to read Hub Descriptor."));
    EXPECT_TRUE(scene.op.opened.empty());
  }
}

TEST(SetDSDeviceConfigurationTest, WarnsOfWantedPortsDeclaredInaccessible) {
  ConfigurationScene scene;
  Plug(scene.hub, 1, true);
  // Ports 1 and 2 wanted; ports 2 and 3 inaccessible (bits 1 and 2).
  scene.op.pressAt = 100;
  // The same value means different ports in the two masks: 0x0006 as wanted is ports 1 and 2, as
  // inaccessible ports 2 and 3. The warning names their overlap, port 2. The result is not looked
  // at here.
  SetDSDeviceConfiguration(scene.log, scene.Services(), 0x0006, 0x0006, nullptr, false, 0);
  EXPECT_TRUE(scene.log.Has("User declares that the following ports are inaccessible, and cannot be changed:  2\n"));

  // No wanted port among the inaccessible ones: nothing to warn of.
  ConfigurationScene other;
  Plug(other.hub, 1, true);
  EXPECT_EQ(SetDSDeviceConfiguration(other.log, other.Services(), 0x0002, 0x0004, nullptr, false, 0), 4);
  EXPECT_EQ(other.log.CountAt(TEST_STATUS_WARNING), 0u);
}

// A hub whose ports show up on two halves, hub and usb2. A port counts as occupied when either
// half reports a connection, so a removal has to clear both.
struct RemoveScene {
  FakeHub hub{4};
  FakeHub usb2{4};
  FakeOperator op;
  RecordingLog log;
  std::vector<bool> selected;  // the controllers made current (true: high speed)
  // Bit n marks port n as one whose device stays in, so RemoveAllDevices passes over the ports set
  // here and does not prompt for them.
  uint16_t removable = 0;
  RemoveServices Services(bool withCompanion) {
    RemoveServices s;
    s.ports = 4;
    s.connection = [this](uint8_t n) { return (hub.status[n] & 1u) != 0 ? kBitSet : kBitClear; };
    // Without a companion this callable stays empty, and RemoveAllDevices has to manage with the
    // one connection source.
    if (withCompanion) s.companionConnection = [this](uint8_t n) { return (usb2.status[n] & 1u) != 0 ? kBitSet : kBitClear; };
    s.removable = [this](uint16_t& bits) {
      bits = removable;
      return RETURN_CODE{12};
    };
    s.selectController = [this](bool highSpeed) { selected.push_back(highSpeed); };
    s.prompts = op.Prompts();
    return s;
  }
};

TEST(RemoveAllDevicesTest, PromptsPortByPortAndSkipsTheNonRemovablePorts) {
  RemoveScene scene;
  Plug(scene.hub, 1, true);
  Plug(scene.hub, 3, true);
  Plug(scene.usb2, 4, true);  // a USB 2 device seen on the other half only
  scene.removable = 0x0002;   // port 1 holds a device that cannot be removed
  scene.op.onOpen = [&](const std::string& text) {
    // The port digit stands at index 24, right after "Remove device from port ". This reads one
    // digit, which is enough for four ports, and it breaks if the prompt's wording changes.
    const uint8_t port = static_cast<uint8_t>(text[24] - '0');
    // The port is captured by value because it is a local of the outer lambda, which has returned
    // by the time this step runs 30 ms later.
    scene.op.At(scene.op.now + 30, [&scene, port] {
      Plug(scene.hub, port, false);
      Plug(scene.usb2, port, false);
    });
  };
  // With the flag true, the ports to pass over come from the descriptor, here port 1. The next
  // test passes false and gives them in the mask argument, where bit 0 is port 1.
  EXPECT_EQ(RemoveAllDevices(scene.log, scene.Services(true), true, 0, "Hub under Test", false), 0);
  EXPECT_EQ(scene.op.opened, (std::vector<std::string>{"Remove device from port 3 of Hub under Test.",
                                                       "Remove device from port 4 of Hub under Test."}));
  EXPECT_EQ(scene.op.buttons.front(), "Abort");
  EXPECT_TRUE(scene.log.Has("+ Prompt user to remove device from port 3 of Hub under Test."));
  EXPECT_EQ(scene.op.closes, 2u);
  EXPECT_TRUE(scene.selected.empty());  // one host
}

TEST(RemoveAllDevicesTest, TheInaccessibleMaskOrTheOperatorsAbort) {
  RemoveScene scene;
  Plug(scene.hub, 1, true);
  Plug(scene.hub, 2, true);
  scene.op.pressAt = 50;
  // Port 1 inaccessible (bit 0); nobody pulls port 2.
  EXPECT_EQ(RemoveAllDevices(scene.log, scene.Services(false), false, 0x0001, nullptr, true), kAborted);
  // A null hub name drops the "of ..." part from both the prompt and the log line.
  EXPECT_EQ(scene.op.opened, std::vector<std::string>{"Remove device from port 2."});
  EXPECT_TRUE(scene.log.Has("+ Prompt user to remove device from port 2."));
  EXPECT_FALSE(scene.op.open);
  // Two hosts: back to the SuperSpeed-only controller once the prompt is up.
  ASSERT_FALSE(scene.selected.empty());
  EXPECT_FALSE(scene.selected.back());
}

TEST(RemoveAllDevicesTest, ADescriptorThatCannotBeRead) {
  RemoveScene scene;
  RemoveServices s = scene.Services(false);
  // The descriptor is read because the flag is true. Its failure code is returned as it is,
  // without any port being prompted for.
  s.removable = [](uint16_t&) { return static_cast<RETURN_CODE>(0x80004008u); };
  EXPECT_EQ(RemoveAllDevices(scene.log, s, true, 0, nullptr, false), static_cast<RETURN_CODE>(0x80004008u));
  EXPECT_TRUE(scene.log.Has("SSHub_RemoveAllDevices: Couldn't get hub descriptor."));
}

TEST(QuestionsTest, DownstreamPortTypes) {
  FakeOperator op;
  RecordingLog log;
  // Only the Type-C question gets an answer of its own; the Type-A question has no entry and
  // counts as a yes.
  op.answers["Does the Hub Under Test have any USB Type-C Downstream Facing Ports?"] = false;
  EXPECT_TRUE(AskDownstreamPortTypes(log, op.Prompts(), 0));
  EXPECT_FALSE(AskDownstreamPortTypes(log, op.Prompts(), 1));
  EXPECT_EQ(op.asked.front(), "Does the Hub Under Test have any USB Type-A Downstream Facing Ports?");
  EXPECT_TRUE(log.Has("Ask user if Hub Under Test has any Type-A Downstream Facing ports"));
  EXPECT_TRUE(log.Has("User reports that Hub Under Test has downstream facing USB Type-A ports."));
  EXPECT_TRUE(log.Has("User reports that Hub Under Test does not have downstream facing USB Type-C ports."));
  // A try block in place of EXPECT_THROW, so that the message can be checked too. ADD_FAILURE
  // catches the case where nothing is thrown.
  try {
    AskDownstreamPortTypes(log, op.Prompts(), 2);
    ADD_FAILURE() << "kind 2 asked";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Unexpected DFP Configuration requested: 2.");
  }
  // The bad kind is refused before the operator is asked, so the count stays at the two questions
  // above.
  EXPECT_EQ(op.asked.size(), 2u);
}

TEST(QuestionsTest, MessagesAndQuestionsCloseTheOpenPromptFirst) {
  FakeOperator op;
  const OperatorPrompts prompts = op.Prompts();
  // Opened and left up on purpose: the next message has to close it first, so that two windows do
  // not stand at once.
  prompts.open("left open", 0xFFFFFFFFu, "Abort");
  ShowMessage(prompts, "Start recording.");
  EXPECT_EQ(op.closes, 1u);
  EXPECT_EQ(op.shown, std::vector<std::string>{"Start recording."});
  prompts.open("left open", 0xFFFFFFFFu, "Abort");
  // Starts as the opposite of the prepared answer, so the false below must have been written by
  // the call.
  bool answer = true;
  op.answers["Labels?"] = false;
  EXPECT_EQ(AskYesNo(prompts, answer, "Labels?"), 0);
  EXPECT_FALSE(answer);
  EXPECT_EQ(op.closes, 2u);
}

// ---- the hub set-up ----

struct SetUpPort {
  bool powered = false;
  bool connected = false;
  // The tests use 2 for high speed, 3 for SuperSpeed and 4 for SuperSpeedPlus.
  uint32_t speed = 3;
  bool wake = true;
  int state = -1;  // the last state the set-up asked for
};

// Four ports and an operator for InitializeHubPorts. The services read and write this scene
// through a captured pointer, so a plug scheduled on the operator's clock is seen at the next
// poll.
struct SetUpScene {
  FakeOperator op;
  RecordingLog log;
  // Five entries for ports 1 to 4, with slot 0 unused. hasPort takes its upper limit from this
  // size.
  std::vector<SetUpPort> ports = std::vector<SetUpPort>(5);
  bool hub = true;
  bool connectionNeedsPower = false;  // a port powered off shows no connection, as a hub's port does
  size_t reEnumerations = 0;
  RETURN_CODE enumeration = 0;

  // Sets connection, speed and wake together. An unplug therefore puts the defaults back, which
  // has no effect while the port is empty.
  void Plug(uint8_t n, bool present, uint32_t speed = 3, bool wake = true) {
    ports[n].connected = present;
    ports[n].speed = speed;
    ports[n].wake = wake;
  }

  SetUpServices Services() {
    SetUpServices s;
    s.isHub = [this] { return hub; };
    s.hasPort = [this](uint8_t n) { return n >= 1 && n < ports.size(); };
    s.powerOn = [this](uint8_t n) {
      ports[n].powered = true;
      return RETURN_CODE{0};
    };
    s.reEnumerate = [this] {
      ++reEnumerations;
      return enumeration;
    };
    s.clearAllChangeBits = [] {};
    s.connection = [this](uint8_t n) {
      // With connectionNeedsPower set, a plugged device stays hidden until powerOn has run for its
      // port. This is what makes the order of powering and reading visible to a test.
      const bool shown = ports[n].connected && (ports[n].powered || !connectionNeedsPower);
      return shown ? kBitSet : kBitClear;
    };
    s.deviceOnPort = [this](uint8_t n) { return ports[n].connected; };
    s.deviceSpeed = [this](uint8_t n, uint32_t& speed) {
      speed = ports[n].speed;
      return RETURN_CODE{0};
    };
    s.remoteWakeCapable = [this](uint8_t n) { return ports[n].wake; };
    s.setPortState = [this](uint8_t n, int state) {
      ports[n].state = state;
      return RETURN_CODE{0};
    };
    s.readStatusChange = [] {};
    s.prompts = op.Prompts();
    s.clock = op.Clock();
    return s;
  }
};

TEST(InitializeHubPortsTest, RefusedArgumentsTouchNothing) {
  // The ports beside the one under test accept just any device or none, so the type 3 is refused
  // there. The port under test accepts a device type but not a hub.
  for (const auto& [onPort, onRest, line] :
       std::vector<std::tuple<int, int, const char*>>{
           {devkind::kHighSpeed, 3,
            "Bad value for enDevicesOnRestOfThePorts parameter in SSHub_InitializeHubPorts: must be TS_ANY_DEVICE or "
            "TS_NO_DEVICE."},
           {devkind::kHighSpeedHub, devkind::kNone,
            "Bad value for enDeviceOnPortUnderTest parameter in SSHub_InitializeHubPorts: must not be "
            "TS_HOST_CONTROLLER or TS_HIGH_SPEED_HUB or TS_FULL_SPEED_HUB\n"}}) {
    SetUpScene scene;
    EXPECT_EQ(InitializeHubPorts(scene.log, scene.Services(), 1, 4, onPort, onRest, 0, 0, false), kAborted);
    // One line and no more: the call stops at the bad argument, before port 1 is powered.
    ASSERT_EQ(scene.log.lines.size(), 1u);
    EXPECT_EQ(scene.log.lines[0].status, TEST_STATUS_ABORT);
    EXPECT_EQ(scene.log.lines[0].text, line);
    EXPECT_FALSE(scene.ports[1].powered);
  }
  SetUpScene scene;
  scene.hub = false;
  // A device that is no hub is a failure of the test, unlike the abort given above for bad
  // arguments.
  EXPECT_EQ(InitializeHubPorts(scene.log, scene.Services(), 1, 4, devkind::kAny, devkind::kNone, 0, 0, false), kFailure);
  EXPECT_TRUE(scene.log.Has("Device Under Test is not a hub\n"));
}

TEST(InitializeHubPortsTest, EveryAccessiblePortMustHoldADevice) {
  SetUpScene scene;
  scene.Plug(4, true);  // inaccessible: never mentioned, never touched
  scene.op.onOpen = [&](const std::string&) {
    // The devices appear 25 ms after the prompt opens, so the set-up has to find them by polling
    // while the prompt is up.
    scene.op.At(scene.op.now + 25, [&] {
      for (uint8_t n : {1, 2, 3}) scene.Plug(n, true);
    });
  };
  EXPECT_EQ(InitializeHubPorts(scene.log, scene.Services(), 2, 4, devkind::kAny, devkind::kAny, 1, 0x0008, false), 0);
  // Port 2, the port under test, is in the same list as the others. Port 4 is masked by bit 3,
  // since in this mask port n is bit n - 1.
  EXPECT_EQ(scene.op.opened, std::vector<std::string>{"Please add devices to ports: 1 2 3"});
  EXPECT_FALSE(scene.op.open);
  EXPECT_TRUE(scene.ports[1].powered && scene.ports[2].powered && scene.ports[3].powered);
  EXPECT_FALSE(scene.ports[4].powered);
  // The other accessible ports disabled (state 1); the port under test and port 4 left alone.
  EXPECT_EQ(scene.ports[1].state, 1);
  EXPECT_EQ(scene.ports[3].state, 1);
  EXPECT_EQ(scene.ports[2].state, -1);
  EXPECT_EQ(scene.ports[4].state, -1);
}

// Every port was powered off (by a test before): each is powered on before
// its connection is read, the last one too, so the devices on them are found
// and nothing is asked of the operator.
TEST(InitializeHubPortsTest, PortsPoweredOffArePoweredOnBeforeTheyAreRead) {
  SetUpScene scene;
  scene.connectionNeedsPower = true;
  for (uint8_t n = 1; n <= 4; ++n) scene.Plug(n, true);
  scene.op.pressAt = 5000;  // a prompt for a device already there would end here
  EXPECT_EQ(InitializeHubPorts(scene.log, scene.Services(), 2, 4, devkind::kAny, devkind::kAny, 2, 0, false), 0);
  // The streamed front() is evaluated only if the check fails, when the list is not empty.
  EXPECT_TRUE(scene.op.opened.empty()) << scene.op.opened.front();
  // The cast makes the port print as a number; a uint8_t would be written as a character.
  for (uint8_t n = 1; n <= 4; ++n) EXPECT_TRUE(scene.ports[n].powered) << static_cast<int>(n);
}

TEST(InitializeHubPortsTest, OnlyThePortUnderTestHoldsADevice) {
  SetUpScene scene;
  scene.Plug(1, true, 2);
  scene.Plug(3, true, 2);
  scene.op.onOpen = [&](const std::string&) { scene.op.At(scene.op.now + 30, [&] { scene.Plug(3, false); }); };
  EXPECT_EQ(InitializeHubPorts(scene.log, scene.Services(), 1, 4, devkind::kHighSpeed, devkind::kNone, 0, 0, false), 0);
  // Port 1 already holds the right device, so the prompt has a remove part and no add part. A
  // single port takes the singular wording.
  EXPECT_EQ(scene.op.opened, std::vector<std::string>{"Please remove device from port: 3\n"});
  // The other ports are not put into a state with nothing wanted on them.
  EXPECT_EQ(scene.ports[2].state, -1);

  SetUpScene empty;
  empty.Plug(3, true, 2);
  empty.op.onOpen = [&](const std::string&) {
    empty.op.At(empty.op.now + 30, [&] {
      empty.Plug(3, false);
      empty.Plug(1, true, 2);
    });
  };
  EXPECT_EQ(InitializeHubPorts(empty.log, empty.Services(), 1, 4, devkind::kHighSpeed, devkind::kNone, 0, 0, false), 0);
  // Both steps go into one prompt, removal first. The speed is named because only the port under
  // test is to be filled.
  EXPECT_EQ(empty.op.opened,
            std::vector<std::string>{"Please remove device from port: 3\nPlease add High speed device to port: 1"});
}

TEST(InitializeHubPortsTest, NoDeviceAnywhere) {
  SetUpScene scene;
  scene.Plug(2, true);
  scene.Plug(4, true);
  scene.op.onOpen = [&](const std::string&) {
    scene.op.At(scene.op.now + 30, [&] {
      scene.Plug(2, false);
      scene.Plug(4, false);
    });
  };
  EXPECT_EQ(InitializeHubPorts(scene.log, scene.Services(), 2, 4, devkind::kNone, devkind::kNone, 0, 0, false), 0);
  EXPECT_EQ(scene.op.opened, std::vector<std::string>{"Please remove devices from ports: 2 4\n"});
}

TEST(InitializeHubPortsTest, AWrongSpeedIsReplaced) {
  SetUpScene scene;
  scene.Plug(2, true, 2);  // high speed where SuperSpeed is wanted
  // Acts on the wording: the first prompt leads to the wrong device being pulled, the second to
  // the right one being plugged in. The set-up must see the port empty before it asks for the new
  // device.
  scene.op.onOpen = [&](const std::string& text) {
    if (text.starts_with("Device in port")) scene.op.At(scene.op.now + 20, [&] { scene.Plug(2, false); });
    if (text.starts_with("Please plug")) scene.op.At(scene.op.now + 20, [&] { scene.Plug(2, true, 3); });
  };
  EXPECT_EQ(InitializeHubPorts(scene.log, scene.Services(), 2, 4, devkind::kSuperSpeed, devkind::kNone, 0, 0, false), 0);
  EXPECT_EQ(scene.op.opened,
            (std::vector<std::string>{"Device in port 2 must be Super speed.  Please replace with such a device\n",
                                      "Please plug Super speed device in port 2\n"}));
  EXPECT_EQ(scene.op.closes, 2u);
}

TEST(InitializeHubPortsTest, TheSpeedIsNamedOnlyWhenOnlyThePortUnderTestIsFilled) {
  SetUpScene scene;
  scene.Plug(1, true, 4);
  scene.Plug(2, true, 4);  // SuperSpeedPlus where SuperSpeedPlus is wanted: no replacement
  // Port 3 gets a high speed device although SuperSpeedPlus is wanted on port 2. The other ports
  // take any device, so this must not lead to a replacement prompt.
  scene.op.onOpen = [&](const std::string&) { scene.op.At(scene.op.now + 20, [&] { scene.Plug(3, true, 2); }); };
  scene.op.pressAt = 5000;  // a replacement asked for all the same ends here
  EXPECT_EQ(InitializeHubPorts(scene.log, scene.Services(), 2, 3, devkind::kSuperSpeedPlus, devkind::kAny, 2, 0, false), 0);
  EXPECT_EQ(scene.op.opened, std::vector<std::string>{"Please add device to port: 3"});
}

TEST(InitializeHubPortsTest, ARemoteWakeDeviceIsAskedFor) {
  SetUpScene scene;
  scene.Plug(3, true, 3, false);
  scene.op.onOpen = [&](const std::string& text) {
    if (text.starts_with("Device in port")) scene.op.At(scene.op.now + 20, [&] { scene.Plug(3, false); });
    if (text.starts_with("Please plug")) scene.op.At(scene.op.now + 20, [&] { scene.Plug(3, true, 3, true); });
  };
  // The last argument asks for remote wake. Any speed is accepted here, so the device on port 3 is
  // turned down for its wake flag alone.
  EXPECT_EQ(InitializeHubPorts(scene.log, scene.Services(), 3, 4, devkind::kAny, devkind::kNone, 0, 0, true), 0);
  EXPECT_EQ(scene.op.opened,
            (std::vector<std::string>{
                "Device in port 3 must be remote wakeup capable.Please replace with such a device\n",
                "Please plug in remote wake capable device in port 3\n"}));
}

TEST(InitializeHubPortsTest, TheOperatorGivesUp) {
  SetUpScene scene;
  // No device is ever plugged in, so the press is what ends the prompt. Giving up counts as a
  // failure here, not as kAborted.
  scene.op.pressAt = 40;
  EXPECT_EQ(InitializeHubPorts(scene.log, scene.Services(), 1, 4, devkind::kAny, devkind::kNone, 0, 0, false), kFailure);
  EXPECT_TRUE(scene.log.Has("User failed to populate ports correctly\n"));
  EXPECT_FALSE(scene.op.open);
}

TEST(InitializeHubPortsTest, AFailingReEnumerationIsTriedTwice) {
  SetUpScene scene;
  scene.Plug(1, true);
  scene.enumeration = static_cast<RETURN_CODE>(0x80000123u);
  // The second failure is final, and its code is returned as it is. The device on port 1 is
  // already right, so no prompt is involved.
  EXPECT_EQ(InitializeHubPorts(scene.log, scene.Services(), 1, 4, devkind::kAny, devkind::kNone, 0, 0, false),
            static_cast<RETURN_CODE>(0x80000123u));
  EXPECT_EQ(scene.reEnumerations, 2u);
}

struct OtherStateCase {
  int state;
  int expected;  // what port 1 was asked to be (-1: nothing)
};

class OtherPortStateTest : public testing::TestWithParam<OtherStateCase> {};

// All four ports are filled beforehand, so no prompt delays the run and the state argument is the
// one thing that varies. Port 1 stands for the ports not under test.
TEST_P(OtherPortStateTest, TheOtherPortsGetTheStateAskedFor) {
  SetUpScene scene;
  for (uint8_t n = 1; n <= 4; ++n) scene.Plug(n, true);
  EXPECT_EQ(InitializeHubPorts(scene.log, scene.Services(), 2, 4, devkind::kAny, devkind::kAny, GetParam().state, 0, false), 0);
  EXPECT_EQ(scene.ports[1].state, GetParam().expected);
  EXPECT_EQ(scene.ports[2].state, -1);
  EXPECT_TRUE(scene.op.opened.empty());
}

// States 0, 1 and 3 are passed on to the other ports unchanged, while 2 means leave them alone, so
// port 1 keeps its starting -1.
INSTANTIATE_TEST_SUITE_P(States, OtherPortStateTest,
                         testing::Values(OtherStateCase{0, 0}, OtherStateCase{1, 1}, OtherStateCase{2, -1},
                                         OtherStateCase{3, 3}));

}  // namespace
