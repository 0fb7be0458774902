// The global suspend scenarios: the whole hub under test is suspended
// through the port above it while the operator connects, disconnects or
// wakes the device on the port under test. Without remote wakeup the hub must
// sleep on; with it, it must wake the parent port, name exactly the port
// under test in its change bitmap and show the port's new state. One
// skeleton runs all five rows; the table below holds what differs.
#include "frame.h"

namespace hshub {

namespace {

using namespace frame;

// AwaitWake lets the parent port stay this long in its resume state before it clears that state.
constexpr uint32_t kResumeSettleMs = 50;
// Pause after a wake, before JudgeNotification reads the change endpoint of the hub that has just
// woken.
constexpr uint32_t kAfterWakeMs = 5000;
constexpr uint32_t kWakePollMs = 1;  // a loop that never waits would hold virtual time still
// Longest wait for the change bitmap. Run takes the charging value below only in row 12, and only
// if the operator says the port supports battery charging.
constexpr uint32_t kNotificationMs = 100;
constexpr uint32_t kChargingNotificationMs = 400;
// Four bytes hold bits 0 to 31, and port n is bit n, so port 31 is the highest one that can be
// named.
constexpr size_t kBitmapBytes = 4;

// The first index of the table, which RowOf also subtracts to find a row. The constants exist for
// the rows that some step treats differently.
constexpr uint32_t kDisconnectRow = 11;
constexpr uint32_t kIgnoreConnectRow = 12;
constexpr uint32_t kRemoteWakeupRow = 14;
constexpr uint32_t kConnectRow = 15;

// The entries must stay in index order without gaps, from 11 to 15, because RowOf finds a row by
// position. Where the hub's remote wakeup is on, the hub must wake; where it is off, it must sleep
// on. Row 14 alone adds the status read before the suspend to its expected word and compares every
// bit; the others leave out the speed bits, since a device comes or goes.
const std::array<GlobalSuspendRow, 5> kRows{{
    {kDisconnectRow, kAborted, Preparation::SuspendPort, true, "Unplug the device in port %d", true, 440, false,
     kDisconnected, bit::kSpeed, 433},
    {kIgnoreConnectRow, kAbortBit, Preparation::None, false,
     "Please plug in device to port %d. Hit 'OK' when done.", false, 439, false, kConnected, bit::kSpeed, 435},
    {13, kAbortBit, Preparation::SuspendPort, false, "Please unplug the device in port %d. Hit 'OK' when done.",
     false, 439, false, kDisconnected, bit::kSpeed, 434},
    {kRemoteWakeupRow, kAborted, Preparation::WakeableDeviceSuspended, true,
     "Initiate Remote Wake from the device connected to port %d", true, 441, true,
     kEnabledPowered | bit::kCSuspend, 0, 436},
    {kConnectRow, kAborted, Preparation::None, true, "Plug in a device to port %d", true, 440, false, kConnected,
     bit::kSpeed, 435},
}};

// Joins the bytes with the lowest first, as the hub sends them: 08 00 00 00 gives 8, which is bit
// 3 and so port 3.
uint32_t Bitmap32(const std::array<uint8_t, kBitmapBytes>& bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The steps of one row; `c` is its status.
class GlobalSuspendRun {
 public:
  // Stores references only, so the log, the services and the row must outlive the run. An object
  // serves a single Run, because the status and the snapshots are never reset.
  GlobalSuspendRun(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt, uint8_t port,
                   uint32_t promptTimeoutMs, const GlobalSuspendRow& row)
      : log_(log), hub_(hub), prompt_(prompt), port_(port), timeoutMs_(promptTimeoutMs), row_(row) {}

  // Each step returns an empty optional to go on, or the status that ends the scenario. Failures
  // that need not end it are gathered in `c_` and returned with the final result.
  TEST_STATUS Run() {
    if (!hub_.contextComplete()) return row_.missingContext;
    uint32_t notificationMs = kNotificationMs;
    // The question comes before any port is touched. A failed prompt counts as a no and leaves the
    // wait at 100 ms.
    if (row_.index == kIgnoreConnectRow) {
      bool charging = false;
      const RETURN_CODE asked = prompt_.ask(WithPort("Does port %u support battery charging?", port_), timeoutMs_,
                                            charging);
      if (!Failed(asked) && charging) notificationMs = kChargingNotificationMs;
    }
    if (Missing(log_, hub_, port_, kMissingPlain)) return kAborted;
    // Built only now, because the constructor already asks the hub for its port count, which has
    // to wait until the context and the port object are known to exist.
    snapshots_.emplace(hub_);
    if (const std::optional<TEST_STATUS> ended = Prepare()) return *ended;
    if (const std::optional<TEST_STATUS> ended = SetHubRemoteWakeup()) return *ended;
    // Comes after the hub's own remote wakeup is set and before the parent is suspended: a
    // sleeping hub could not take the port's suspend request.
    if (row_.preparation == Preparation::WakeableDeviceSuspended) {
      if (const std::optional<TEST_STATUS> ended = PrepareDeviceBelow()) return *ended;
    }
    const std::optional<ParentPort> parent = hub_.parentPort();
    if (const std::optional<TEST_STATUS> ended = SuspendParent(parent)) return *ended;
    // `parent` holds a value here, since SuspendParent ends the run when it is empty.
    if (const std::optional<TEST_STATUS> ended = row_.mustWake ? AwaitWake(*parent) : StayAsleep(*parent))
      return *ended;
    if (const std::optional<TEST_STATUS> ended = JudgeNotification(notificationMs)) return *ended;
    if (row_.mustWake) log_.Info("Received a remote wake event\n");
    // In row 14 an initial 0x503 already contains 0x103, so the port must show 0x503 plus the
    // suspend change. The whole initial word is carried over, not just its speed bits.
    const uint32_t expected = row_.expectInitial ? initial_ | row_.expected : row_.expected;
    // A wrong status word is recorded but does not end the run, so the other ports are still
    // compared below.
    if (Failed(CheckPortStatusBits(log_, hub_, port_, expected, row_.dontCare))) {
      if (row_.index == kIgnoreConnectRow) log_.Info("Port status bits were incorrect, PP, CCS and CSC should be set\n");
      log_.AssertUsb2(row_.statusRow);
      c_ |= kFailBit;
    }
    if (!snapshots_->TakeFinal(log_)) {
      if (row_.index == kRemoteWakeupRow) log_.Line(TEST_STATUS_FAIL, "Get status of non test ports failed\n");
      log_.AssertUsb2(415);
      return c_ | kFailBit;
    }
    if (!snapshots_->Unchanged(log_, port_)) {
      if (row_.index == kRemoteWakeupRow) log_.Line(TEST_STATUS_FAIL, "Compare status non test ports failed\n");
      log_.AssertUsb2(426);
      return c_ | kFailBit;
    }
    return c_;
  }

 private:
  // A failed snapshot marks the run as failed and lets it continue. Plain assignment loses
  // nothing, because no earlier step has written `c_`.
  void InitialSnapshot() {
    if (snapshots_->TakeInitial(log_)) return;
    log_.AssertUsb2(415);
    c_ = kCheckFailed;
  }

  // Where the row wants the port suspended, that happens first, so the snapshot shows the state
  // the hub is in just before it goes to sleep. A refused suspend ends the run.
  std::optional<TEST_STATUS> Prepare() {
    if (row_.preparation == Preparation::SuspendPort) {
      if (Failed(hub_.request(port_, PortRequest::Suspend))) return Assert(log_, 418);
      hub_.waitSuspended(port_);
    }
    InitialSnapshot();
    return std::nullopt;
  }

  // Sent in every row, also to switch the feature off: rows 12 and 13 would prove nothing if the
  // hub were still armed from earlier. The assertion is 420 for a failed enable and 421 for a
  // failed disable.
  std::optional<TEST_STATUS> SetHubRemoteWakeup() {
    if (!Failed(hub_.hubRemoteWakeup(row_.hubRemoteWakeup))) return std::nullopt;
    if (row_.index == kConnectRow) log_.Line(TEST_STATUS_FAIL, "Could not enable remote wakeup on the Hub device\n");
    log_.AssertUsb2(row_.hubRemoteWakeup ? 420 : 421);
    return c_ | kFailBit;
  }

  // The device below the port under test, armed to wake, and the port suspended.
  std::optional<TEST_STATUS> PrepareDeviceBelow() {
    // The device has to be present and capable before it is armed; otherwise the scenario aborts,
    // as the setup and not the hub would be at fault.
    const std::optional<DeviceFacts> device = hub_.deviceOnPort(port_);
    if (!device) {
      log_.AbortLine("Could not get device object of device connected to port under test [%d]\n", port_);
      return kAbortBit;
    }
    if (!device->remoteWakeCapable) {
      log_.AbortLine("Device on port under test is not remote-wake capable [%d]\n", port_);
      return kAbortBit;
    }
    if (Failed(hub_.enableWakeOnDevice(port_))) {
      log_.AbortLine("Failed to Enable Remote Wake on device below port under test [%d]\n", port_);
      return c_ | kAbortBit;
    }
    // Must be read before the suspend below. Taken afterwards, the word would carry the suspend
    // bit into the expected status, which a resumed port no longer shows.
    if (Failed(hub_.readStatus(port_, initial_))) {
      log_.AssertUsb2(415);
      c_ |= kFailBit;
    }
    if (Failed(hub_.request(port_, PortRequest::Suspend))) {
      log_.AssertUsb2(418);
      return c_ | kFailBit;
    }
    hub_.waitSuspended(port_);
    return std::nullopt;
  }

  // Checks the suspend as well as requesting it: after the wait, a suspend bit that reads clear
  // aborts the run. Failures here are aborts, not failed assertions, since the hub under test has
  // not been judged yet.
  std::optional<TEST_STATUS> SuspendParent(const std::optional<ParentPort>& parent) {
    const bool connectRow = row_.index == kConnectRow;
    if (!parent) {
      log_.AbortLine("Could not get parent port\n");
      return c_ | kAbortBit;
    }
    if (const RETURN_CODE suspended = parent->suspend(); Failed(suspended)) {
      if (row_.index == kDisconnectRow || connectRow)
        log_.AbortLine("Suspend parent port failed\n");
      else
        log_.AbortLine("Suspend parent port failed RETURN_CODE : 0x%X\n", static_cast<uint32_t>(suspended));
      return c_ | kAbortBit;
    }
    parent->waitSuspended();
    if (parent->bitState(selector::kSuspend) == kBitClear) {
      log_.AbortLine(connectRow ? "Could not suspend the parent port for testing."
                                : "Could not suspend the parent port for testing\n");
      return c_ | kAbortBit;
    }
    return std::nullopt;
  }

  // Rows 12 and 13: the operator acts and presses OK; the hub must not have
  // woken. The host then resumes it.
  std::optional<TEST_STATUS> StayAsleep(const ParentPort& parent) {
    prompt_.inform(WithPort(row_.operatorText, port_), timeoutMs_);
    // A clear suspend bit means the hub woke its parent although remote wakeup was off. This has
    // to be read before the resume below, which clears the bit itself.
    if (parent.bitState(selector::kSuspend) == kBitClear) return Assert(log_, row_.wakeRow);
    // The hub must be awake again before its change endpoint and port status can be read.
    if (const RETURN_CODE resumed = parent.resume(); Failed(resumed)) {
      log_.AbortLine("Resume parent port failed RETURN_CODE : 0x%X\n", static_cast<uint32_t>(resumed));
      return c_ | kAbortBit;
    }
    return std::nullopt;
  }

  // Rows 11, 14 and 15: the hub must wake its parent port while the prompt is open.
  std::optional<TEST_STATUS> AwaitWake(const ParentPort& parent) {
    log_.Info(row_.index == kConnectRow ? "Suspended the parent port." : "Suspended the parent port \n");
    prompt_.show(WithPort(row_.operatorText, port_), timeoutMs_, "ABORT");
    // The bit is read before the prompt is checked, so a wake that arrives together with the end
    // of the prompt still counts. Only a clear bit ends the wait; with any other answer the loop
    // runs until the prompt ends, which fails the row.
    while (parent.bitState(selector::kSuspend) != kBitClear) {
      if (prompt_.ended()) {
        prompt_.close();
        log_.AssertUsb2(row_.wakeRow);
        return c_ | kFailBit;
      }
      hub_.sleep(kWakePollMs);
    }
    // If the parent is caught in its resume state, the resume is given 50 ms and then ended by
    // clearing the state. A parent that has already left it skips this step.
    if (parent.bitState(selector::kResumeState) == kBitSet) {
      hub_.sleep(kResumeSettleMs);
      parent.clearFeature(selector::kResumeState);
      log_.Info("Parent port saw remote wakeup \n");
    }
    // Read afresh after the clear. It only adds a log line and does not affect the result.
    if (parent.bitState(selector::kResumeState) == kBitClear) log_.Info("Parent port is in U0 \n");
    prompt_.close();
    hub_.sleep(kAfterWakeMs);
    return std::nullopt;
  }

  // Passes only if the bitmap names the port under test and nothing else. For port 3 the word must
  // be 0x8; 0xA, which adds port 1, fails, and so does an empty bitmap.
  std::optional<TEST_STATUS> JudgeNotification(uint32_t timeoutMs) {
    std::array<uint8_t, kBitmapBytes> bitmap{};
    // A failed read ends rows 12 and 13 at once. In the waking rows it is recorded and the bitmap
    // is still judged; it starts as zero, so if nothing was written, assertion 438 follows 437.
    if (Failed(hub_.readChange(bitmap, timeoutMs))) {
      if (row_.index == kIgnoreConnectRow) {
        log_.Info("Read of Interrupt IN failed after %d ms\n", static_cast<int>(timeoutMs));
        return Assert(log_, 437);
      }
      if (!row_.mustWake) return Assert(log_, 437);
      log_.AssertUsb2(437);
      c_ |= kFailBit;
    }
    const uint32_t bits = Bitmap32(bitmap);
    // The wrapper refuses hubs of 32 ports or more: the shift stays below 32.
    if (port_ < 32 && bits == 1u << port_) return std::nullopt;
    if (row_.mustWake) log_.Line(TEST_STATUS_FAIL, "HubAndPortStatusChangeBitmap has wrong value: 0x%x\n", bits);
    return Assert(log_, 438);
  }

  checkkit::CheckLog& log_;
  const HubServices& hub_;
  const PromptServices& prompt_;
  uint8_t port_;
  uint32_t timeoutMs_;
  const GlobalSuspendRow& row_;
  // Gathers abort and fail bits across the steps; steps that end the run early mostly add their
  // own bit to it.
  TEST_STATUS c_ = kPassed;
  uint32_t initial_ = 0;
  // Empty until Run has passed its first checks, and in use from Prepare onwards.
  std::optional<Snapshots> snapshots_;
};

// Does no range check, so callers must pass 11 to 15. Row 14 is kRows[3].
const GlobalSuspendRow& RowOf(uint32_t index) { return kRows[index - kDisconnectRow]; }

}  // namespace

const std::array<GlobalSuspendRow, 5>& GlobalSuspendRows() { return kRows; }

// The run object lives just for this call, so the references it stores stay valid throughout.
TEST_STATUS GlobalSuspend(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt, uint8_t port,
                          uint32_t promptTimeoutMs, const GlobalSuspendRow& row) {
  return GlobalSuspendRun(log, hub, prompt, port, promptTimeoutMs, row).Run();
}

// Row 11: the device is pulled from a suspended port, and the hub must wake its parent.
TEST_STATUS GlobalSuspendAndDisconnectDevice(checkkit::CheckLog& log, const HubServices& hub,
                                             const PromptServices& prompt, uint8_t port, uint32_t promptTimeoutMs) {
  return GlobalSuspend(log, hub, prompt, port, promptTimeoutMs, RowOf(11));
}

TEST_STATUS GlobalSuspendAndIgnoreConnect(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                          uint8_t port, uint32_t promptTimeoutMs) {
  return GlobalSuspend(log, hub, prompt, port, promptTimeoutMs, RowOf(12));
}

// Row 13: the same unplugging as row 11 but with the hub's remote wakeup off, so the change may be
// reported only after the host resumes the hub.
TEST_STATUS GlobalSuspendAndIgnoreDisconnect(checkkit::CheckLog& log, const HubServices& hub,
                                             const PromptServices& prompt, uint8_t port, uint32_t promptTimeoutMs) {
  return GlobalSuspend(log, hub, prompt, port, promptTimeoutMs, RowOf(13));
}

TEST_STATUS GlobalSuspendAndRemoteWakeup(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                         uint8_t port, uint32_t promptTimeoutMs) {
  return GlobalSuspend(log, hub, prompt, port, promptTimeoutMs, RowOf(14));
}

TEST_STATUS GlobalSuspendAndConnectDevice(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                          uint8_t port, uint32_t promptTimeoutMs) {
  return GlobalSuspend(log, hub, prompt, port, promptTimeoutMs, RowOf(15));
}

}  // namespace hshub
