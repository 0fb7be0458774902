// The streaming isochronous runs and TD 5.04's streaming form: eight
// requests kept in flight on one endpoint of the compliance device, each
// completed one judged on its length and submitted again, until the run's
// number of transfers is made, for every transfer size of the speed.
#include "hostctl/isoch_streaming.h"
#include "isoch_loopback_common.h"

#include "hostctl/bulk_loopback.h"
#include "hostctl/isoch_loopback.h"
#include "hostctl/logging.h"
#include "hostctl/loopback.h"
#include "hostctl/suite.h"
#include "hostctl/suite_start.h"

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <platform/event.h>
#include <rigservices/test_device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>

#include <array>
#include <functional>
#include <span>
#include <vector>

namespace {

using namespace isoch_common;

// Streams isochronous transfers over one endpoint by keeping a ring of requests in flight, for one
// class per speed on a shared base. Each run finds and configures its endpoint, then for each
// transfer size prepares the ring, opens the endpoint and alternates between submitting idle
// requests and polling for completed ones until the ring is done. Conditions that end a run early
// are thrown as RunEnded and caught in Run, which cancels the ring before closing the endpoint.
// StreamingBody sits on top, repeating the runs over the speed's intervals and ORing their
// results. The requests point at the pattern buffer and the endpoint without owning them, so both
// must stay valid while transfers are out.
constexpr uint8_t kRequests = 8;
constexpr uint32_t kStreamTransfers = 96;
constexpr uint32_t kFullSpeedTransfers = 24;
constexpr uint32_t kFullSpeedLastSize = 1023;
constexpr uint32_t kHighSpeedLastSize = 3072;
constexpr uint32_t kLargestPacket = 1024;
constexpr uint32_t kDrainWaitMs = 5000;
constexpr uint32_t kFillByte = 0xCD;
// The budget of one WaitPass. It bounds how long a run polls before it goes back to submit
// requests and look for the operator's abort.
constexpr uint32_t kPassSteps = 4;
constexpr uint32_t kMissesBeforePause = 3;
constexpr uint32_t kMissPauseMs = 5;
constexpr uint32_t kFullSpeedMissPauseMs = 1;
constexpr uint32_t kSettleMs = 50;
// Failures in a row at which a size is given up on a device that is not mutt; for a mutt device
// the limit is set to 0, so the first failure is enough.
constexpr uint32_t kComplianceRecoveryLimit = 3;
constexpr uint32_t kHighSpeedCapability = 0x20;
// The interval and packet size used only while the full-speed endpoint is set up;
// FullSpeedStream::RunSize sets both again for each size.
constexpr uint8_t kFullSpeedSetupInterval = 3;
constexpr uint32_t kFullSpeedSetupPacket = 513;
constexpr int32_t kFullSpeedIndex = 1;
constexpr int32_t kHighSpeedIndex = 2;
constexpr int32_t kSuperSpeedIndex = 3;
constexpr uint8_t kRead = 1;
constexpr uint8_t kWrite = 0;
constexpr RETURN_CODE kBurstRefused = static_cast<RETURN_CODE>(0x8000300Cu);
constexpr RETURN_CODE kEndpointNotFound = static_cast<RETURN_CODE>(0x80003005u);

// 16-bit little-endian words counting from 0, `words` of them.
std::vector<uint8_t> CountingPattern(uint32_t bytes, uint32_t words) {
  std::vector<uint8_t> pattern(bytes, 0);
  for (uint32_t w = 0; w < words && 2 * w + 1 < bytes; ++w) {
    pattern[2 * w] = static_cast<uint8_t>(w & 0xFF);
    pattern[2 * w + 1] = static_cast<uint8_t>(w >> 8);
  }
  return pattern;
}

// The eight requests of a run and their queue.
class RequestRing {
 public:
  // The queue works through pointers into this object's own arrays. The number of requests and the
  // transfers to make are set by Prepare, which must come before the first SubmitIdle.
  explicit RequestRing(CTSInterface* iface) {
    for (uint8_t i = 0; i < kRequests; ++i) pointers_[i] = &requests_[i];
    queue_.requests = pointers_.data();
    queue_.iface = iface;
  }
  // Everything still in flight ends before the requests go.
  ~RequestRing() { IsochQueueCancel(&queue_); }
  // A copy's queue would still point at the requests of the object it was copied from.
  RequestRing(const RequestRing&) = delete;
  RequestRing& operator=(const RequestRing&) = delete;

  // The requests of one transfer size, each on a new manual-reset event.
  void Prepare(uint8_t* buffer, uint32_t length, uint32_t timeout, uint32_t options, CEndPoint* endpoint,
               uint32_t transfers) {
    // Starts a size afresh: every request becomes idle and toSubmit is the full number of
    // transfers. It must not be called while requests of the size before are still wanted, since
    // their states and events are replaced.
    queue_.count = kRequests;
    queue_.next = 0;
    queue_.toSubmit = transfers;
    for (uint8_t i = 0; i < kRequests; ++i) {
      ISOCH_REQUEST& r = requests_[i];
      r.event.InitializeManualReset(queue_.iface);
      // All eight requests share this one buffer.
      r.buffer = buffer;
      r.length = length;
      r.timeout = timeout;
      r.optionByte = kAnyPipe;
      r.transferOptions = options;
      r.endpoint = endpoint;
      r.state = kIsochRequestIdle;
      // With fill at 0 the queue does not overwrite the shared buffer with fillByte before a
      // submission, so the counting pattern stays in place.
      r.fill = 0;
      r.fillByte = kFillByte;
      // The event has the same index as its request, which lets TakeOff turn the index it gets
      // from the wait straight into a request.
      queue_.events[i] = r.event.GetEvent();
    }
  }
  // Needed after a recovery, when the endpoint object is a new one and the requests still point at
  // the old one. The transfers left to submit are not changed, so the size carries on from where
  // it was.
  void Retarget(CEndPoint* endpoint) {
    for (ISOCH_REQUEST& r : requests_) r.endpoint = endpoint;
  }

  bool AnySubmitted() const {
    for (const ISOCH_REQUEST& r : requests_)
      if (r.state == kIsochRequestSubmitted) return true;
    return false;
  }
  // Both parts are needed: toSubmit reaches 0 at the last submission, when up to eight requests
  // may still be in flight. After a Cancel toSubmit is 0 too, and only the requests marked
  // submitted hold the loop open.
  bool Done() const { return queue_.toSubmit == 0 && !AnySubmitted(); }
  RETURN_CODE SubmitIdle() { return IsochQueueSubmitIdle(&queue_); }
  void Cancel() { IsochQueueCancel(&queue_); }

  // One completed request taken off without waiting: its status, or false
  // when none has completed.
  bool TakeOff(bool in, RETURN_CODE& status) {
    const std::span<kx::platform::Event* const> events(queue_.events.data(), kRequests);
    const uint32_t which = kx::platform::WaitForMultiple(events, false, 0);
    // A zero wait returns at once. Anything that is not a request's index, such as a time-out,
    // counts as nothing completed.
    if (which >= kRequests) return false;
    ISOCH_REQUEST& r = requests_[which];
    // The start of the next submit pass moves on by one for each completion, whichever request it
    // was, and wraps from 7 to 0.
    queue_.next = static_cast<uint8_t>((queue_.next + 1) % kRequests);
    // The event is manual-reset and would stay signalled, so it is reset before the next poll
    // could find the same request again. Only when the status has been read does the request
    // become idle, which is what lets SubmitIdle use it again.
    r.state = kIsochRequestCompleted;
    (void)r.event.ResetEvent();
    status = r.event.GetStatus(in);
    r.state = kIsochRequestIdle;
    return true;
  }

  // Waits up to `ms` for every request still submitted to end.
  void WaitForSubmitted(uint32_t ms) {
    // Only requests marked submitted are waited for, and with none the wait is left out. Running
    // into the time limit is not reported, and the requests keep their submitted state.
    std::vector<kx::platform::Event*> pending;
    for (ISOCH_REQUEST& r : requests_)
      if (r.state == kIsochRequestSubmitted) pending.push_back(r.event.GetEvent());
    if (!pending.empty()) (void)kx::platform::WaitForMultiple(pending, true, ms);
  }

 private:
  std::array<ISOCH_REQUEST, kRequests> requests_;
  std::array<ISOCH_REQUEST*, kRequests> pointers_{};
  ISOCH_REQUEST_QUEUE queue_;
};

// What the three runs share: the suite, the endpoint, the operator's start.
class StreamRunBase {
 protected:
  // The suite is used here without a check, so it must not be null; the StreamIsoch functions see
  // to that. The ring takes its driver channel from services_, so services_ has to stay declared
  // before ring_. Without services the channel is null and a Cancel only clears toSubmit.
  explicit StreamRunBase(CXHCITestSuite* suite)
      : suite_(suite),
        logger_(LoggerOf(suite)),
        services_(suite->XhciServices()),
        ring_(services_ != nullptr ? services_->GetTSInterface() : nullptr) {}
  // The derived classes own the pattern buffer, which is destroyed before this destructor runs and
  // before the ring goes. That is why a run that has submitted anything cancels the ring itself
  // before Run returns.
  ~StreamRunBase() { CloseEndpoint(); }

  // The pointer is kept, so the next size can open the same endpoint again. Close may therefore be
  // called more than once: after a size, at the end of Run and in the destructor.
  void CloseEndpoint() {
    if (endpoint_ != nullptr) (void)endpoint_->Close();
  }

  // The operator's first size, kept to [lower, upper]; the default otherwise.
  uint32_t AskStart(const char* range, uint32_t upper, uint32_t fallback) {
    // Having no input object is treated like a refused question, which gives the fallback. An
    // answer of 0 or one above upper gives the fallback too.
    CUserInput* input = suite_->UserInput();
    uint32_t answer = fallback;
    const RETURN_CODE asked =
        input == nullptr ? kOperatorAbort
                         : input->GetInteger("Doing OUTs\nEnter Starting Max Packet Size", range, &answer, false,
                                             0xFFFFFFFFu, nullptr, upper, 1, nullptr);
    return asked >= 0 && answer >= 1 && answer <= upper ? answer : fallback;
  }

  bool FindEndpoint(int32_t speed, uint8_t direction, uint32_t flags) {
    CEndPoint* found = nullptr;
    // Cleared before the search, so a failed one never leaves an earlier endpoint behind. The code
    // in lookup_ is kept for the caller's log line.
    endpoint_ = nullptr;
    // The endpoint search takes any direction but 0 as IN: a direction that
    // is neither OUT nor IN has no endpoint.
    if (direction > kRead) {
      lookup_ = kEndpointNotFound;
      return false;
    }
    lookup_ = services_ != nullptr ? services_->GetEndPoint(kIsoch, static_cast<_USB_DEVICE_SPEED>(speed), direction,
                                                            flags, &found, false, 0, 0)
                                   : kFailure;
    endpoint_ = dynamic_cast<CTestDeviceEndPoint*>(found);
    // An endpoint of another class cannot be used here and nothing else holds it, so it is closed
    // at once.
    if (endpoint_ == nullptr && found != nullptr) (void)found->Close();
    return endpoint_ != nullptr;
  }

  // Called before each round of submissions. The throw leaves the nested loops in one step, and
  // the handler in Run cancels what is in flight.
  void ThrowOnAbort() {
    if (CUIUpdate::DoUpdate(false, false) != kOperatorAbort) return;
    LogSuiteText(kLevelAbort, "User aborted the test early.  Must run again.\n");
    throw RunEnded{kOperatorAbort};
  }

  void ClearCountersOrEnd() {
    const RETURN_CODE cleared = endpoint_->ClearIsochCounters();
    if (cleared >= 0) return;
    LogFormatted(logger_, kLevelFail, "Cannot clear Isoch counters\n");
    throw RunEnded{cleared};
  }

  // The order of these members is also their order of construction.
  CXHCITestSuite* suite_;
  KXLogger* logger_;
  CXhciTestServices* services_;
  RequestRing ring_;
  CTestDeviceEndPoint* endpoint_ = nullptr;
  RETURN_CODE lookup_ = 0;
};

class SuperSpeedStream : StreamRunBase {
 public:
  SuperSpeedStream(CXHCITestSuite* suite, uint8_t burst, uint8_t mult, uint32_t options, uint8_t interval,
                   uint8_t direction)
      : StreamRunBase(suite), burst_(burst), mult_(mult), options_(options), interval_(interval), direction_(direction) {}

  // The sweep starts at the largest size, so by default only that one is run. With both prompts
  // set, the operator can start lower: for burst 0 and mult 2 the largest is 3072, and an answer
  // of 3000 gives the 73 sizes from 3000 to 3072.
  RETURN_CODE Run(uint8_t promptOption1, uint8_t promptOption2) {
    pattern_ = CountingPattern(kIsochBufferSize, kIsochBufferSize / 2);
    const uint32_t largest = StreamingSuperSpeedSize(burst_, mult_);
    LogFormatted(logger_, kLevelInfo, "Streaming Isochronous %s \n", direction_ == kRead ? "Read" : "Write");
    uint32_t first = largest;
    if (promptOption1 != 0 && promptOption2 != 0) first = AskStart("[0 to 3072]", largest, largest);
    if (!FindEndpoint(kSuperSpeedIndex, direction_, 0)) {
      LogFormatted(logger_, kLevelAbort, "Failed to find SS Isoch device endpoints (%s)[0x%08x]\n",
                   GetErrorText(suite_, lookup_), static_cast<uint32_t>(lookup_));
      return kLoopbackPairMissing;
    }
    try {
      LogFormatted(logger_, kLevelInfo, "Mult [%d]  Burst[%d]  Method[%s]  Interval[%d]\n", mult_, burst_,
                   LoopbackMethodName(options_), interval_);
      const RETURN_CODE configured = Configure();
      // Nothing has been submitted yet, so there is nothing to cancel, and the base's destructor
      // closes the endpoint.
      if (configured < 0) return configured;
      for (uint32_t size = first; size <= largest; ++size) {
        RunSize(size);
        // last_ holds the latest completion's status. A negative one ends the sweep, while a short
        // byte count lets the next size run.
        if (last_ < 0) break;
      }
    } catch (const RunEnded& ended) {
      // Cancelled before the endpoint is closed below, while the endpoint and the buffer still
      // exist.
      ring_.Cancel();
      last_ = ended.code;
    }
    CloseEndpoint();
    return last_;
  }

 private:
  // The stream uses a single endpoint, so the other place in the pair is null: the OUT endpoint is
  // passed first and the IN endpoint second.
  RETURN_CODE Configure() {
    return direction_ == kRead
               ? ConfigureIsochInLoopback(suite_, nullptr, endpoint_, kSuperSpeedIndex, burst_, mult_, 0, interval_)
               : ConfigureIsochOutLoopback(suite_, endpoint_, nullptr, kSuperSpeedIndex, burst_, mult_, 0, interval_);
  }

  void RunSize(uint32_t size) {
    // The time-out is ten intervals of 2^interval x 125 microseconds, in whole milliseconds:
    // interval 0 gives 1 ms, interval 4 gives 20 ms and interval 15 gives 40960 ms.
    ring_.Prepare(pattern_.data(), size, IsochStreamTimeoutMs(interval_), options_, endpoint_, kStreamTransfers);
    // A transfer above 1024 bytes keeps the packet at 1024: size 3072 uses packets of 1024, while
    // size 700 uses a packet of 700.
    const uint32_t maxPacket = size <= kLargestPacket ? size : kLargestPacket;
    (void)endpoint_->SetMaxPacketSize(maxPacket);
    LogFormatted(logger_, kLevelInfo, "TransferSize = %d Device MaxPacket: %d", static_cast<int>(size),
                 static_cast<int>(maxPacket));
    const RETURN_CODE opened = OpenLoopbackEndpoints(suite_, direction_ == kRead ? endpoint_ : nullptr,
                                                     direction_ == kWrite ? endpoint_ : nullptr);
    if (TransferFailed(opened)) throw RunEnded{opened};
    // The queue makes its 96 transfers at every interval: the line says so.
    LogFormatted(logger_, kLevelInfo, "%d iterations at MaxPacketSize of %d  TransferSize of %d \n",
                 static_cast<int>(kStreamTransfers), static_cast<int>(maxPacket), static_cast<int>(size));
    (void)CUIUpdate::DoUpdate(false, false);
    completed_ = 0;
    // After a WaitPass that cancelled the ring, SubmitIdle has nothing more to submit and the loop
    // only takes off the requests still marked submitted.
    while (!ring_.Done()) {
      ThrowOnAbort();
      ClearCountersOrEnd();
      const RETURN_CODE submitted = ring_.SubmitIdle();
      if (submitted < 0)
        LogFormatted(logger_, kLevelError, "Error submitting transfer [0x%08x]\n", static_cast<uint32_t>(submitted));
      WaitPass(size);
    }
    ring_.Cancel();
    CloseEndpoint();
  }

  // Up to four steps: a full completion costs two, a miss one; a failed or
  // short completion ends the pass.
  void WaitPass(uint32_t size) {
    // Two full completions use up the pass, as do four misses. With one completion, two misses end
    // it.
    for (uint32_t steps = 0; steps < kPassSteps;) {
      RETURN_CODE status = 0;
      if (!ring_.TakeOff(direction_ == kRead, status)) {
        ++steps;
        // The count of misses runs on from pass to pass until something completes, so the pause
        // comes at misses 3, 6, 9 and so on. TakeOff never waits, and without the pause the loop
        // would spin.
        if (++missesInARow_ % kMissesBeforePause == 0) kx::platform::SleepMs(kMissPauseMs);
        continue;
      }
      missesInARow_ = 0;
      last_ = status;
      // A status that is not negative is the number of bytes moved. A negative code becomes at
      // least 0x80000000 when unsigned, so it cannot match a size.
      if (static_cast<uint32_t>(status) == size) {
        ++completed_;
        steps += 2;
        continue;
      }
      if (status < 0) {
        LogFormatted(logger_, kLevelFail,
                     "LoopBack %s (ISO) Failed (%s)[0x%08x]\n\tPacketSize[0x%08x] BufSize[0x%08x] "
                     "iteration[0x%08x]\n",
                     direction_ == kRead ? "Read" : "Write", GetErrorText(suite_, status),
                     static_cast<uint32_t>(status), size, kIsochBufferSize, completed_);
      } else {
        LogFormatted(logger_, kLevelFail, "Only %d of %d bytes Isoch write completed\n", static_cast<int>(status),
                     static_cast<int>(size));
      }
      // Sets toSubmit to 0, so no request is submitted again for this size and RunSize only drains
      // the ring.
      ring_.Cancel();
      return;
    }
  }

  uint8_t burst_;
  uint8_t mult_;
  uint32_t options_;
  uint8_t interval_;
  uint8_t direction_;
  std::vector<uint8_t> pattern_;
  // Kept from size to size and overwritten by each completion, or by the code of a RunEnded; it is
  // the result of the run.
  RETURN_CODE last_ = 0;
  uint32_t completed_ = 0;
  uint32_t missesInARow_ = 0;
};

class HighSpeedStream : StreamRunBase {
 public:
  HighSpeedStream(CXHCITestSuite* suite, int32_t speedIndex, uint32_t options, uint8_t interval, uint8_t direction)
      : StreamRunBase(suite), speedIndex_(speedIndex), options_(options), interval_(interval), direction_(direction) {}

  // Sweeps upwards from 1, or from the operator's size, to 3072. RunSize returns the size it
  // really ran and the sweep goes on from the one after it. Above interval 6 this leaves the sizes
  // 1, 1023, 1024, 2048 and 3072; at shorter intervals a request for 1025 runs 1026, and 1027 is
  // requested next.
  RETURN_CODE Run(uint8_t promptOption1, uint8_t promptOption2) {
    pattern_ = CountingPattern(kIsochBufferSize, kIsochBufferSize / 2);
    LogFormatted(logger_, kLevelInfo, "Streaming Isochronous %s \n", direction_ == kRead ? "read" : "write");
    uint32_t size = 1;
    if (promptOption1 != 0 && promptOption2 != 0) size = AskStart("[0 to 3072]", kHighSpeedLastSize, 1);
    try {
      if (!FindEndpointOrLog()) throw RunEnded{kLoopbackPairMissing};
      FindDevice();
      // Burst 0 is only the starting value; RunSize sets the burst that each size needs.
      const RETURN_CODE configured = Configure(0);
      if (configured < 0) throw RunEnded{configured};
      while (size <= kHighSpeedLastSize && !stopped_) size = RunSize(size) + 1;
    } catch (const RunEnded& ended) {
      ring_.Cancel();
      ended_ = ended.code;
    }
    CloseEndpoint();
    // The code that ended the run is ORed with the last transfer's status, so a failure in either
    // makes the result negative.
    return result_ | ended_;
  }

 private:
  bool FindEndpointOrLog() {
    // The capability flag is asked for at high speed only; any other speed index searches without
    // it.
    if (FindEndpoint(speedIndex_, direction_, speedIndex_ == kHighSpeedIndex ? kHighSpeedCapability : 0)) return true;
    LogFormatted(logger_, kLevelAbort, "Failed to find required device endpoints (%s)[0x%08x]\n",
                 GetErrorText(suite_, lookup_), static_cast<uint32_t>(lookup_));
    return false;
  }

  void FindDevice() {
    const LOOPBACK_DEVICE device = FindLoopbackDevice(services_, static_cast<int32_t>(speedIndex_), identity_);
    if (!device.found) {
      LogErrorText(suite_, "Failed to find compliance device\n");
      throw RunEnded{kOperatorAbort};
    }
    // Compared with the failures in a row. With 3, the first and second failure may be recovered
    // from and the third gives up; with 0, the first failure gives up. The identity found here is
    // kept for ReEnumerateAll.
    recoveryLimit_ = device.mutt ? 0 : kComplianceRecoveryLimit;
  }

  RETURN_CODE Configure(uint8_t burst) {
    return direction_ == kRead
               ? ConfigureIsochInLoopback(suite_, nullptr, endpoint_, speedIndex_, burst, 0, 1, interval_)
               : ConfigureIsochOutLoopback(suite_, endpoint_, nullptr, speedIndex_, burst, 0, 1, interval_);
  }

  RETURN_CODE Open() {
    return OpenLoopbackEndpoints(suite_, direction_ == kRead ? endpoint_ : nullptr,
                                 direction_ == kWrite ? endpoint_ : nullptr);
  }

  // One transfer size: the size actually run.
  uint32_t RunSize(uint32_t requested) {
    // Kept in a member because Recover has to give the new endpoint the same burst and packet
    // size. A request for 2050, for example, becomes 2052 bytes: three packets of 684, with burst
    // 2.
    split_ = StreamingHighSpeedSize(requested, interval_);
    const uint32_t size = split_.size;
    (void)endpoint_->SetMaxPacketSize(split_.maxPacketSize);
    const RETURN_CODE burst = endpoint_->SetMaxBurst(split_.burst);
    if (TransferFailed(burst)) {
      LogSetBurstFailed(suite_);
      throw RunEnded{kBurstRefused};
    }
    (void)endpoint_->EnableHighBandwidth(true);
    ring_.Prepare(pattern_.data(), size, IsochStreamTimeoutMs(interval_), options_, endpoint_, kStreamTransfers);
    (void)endpoint_->SetIsoPacketSize(size);
    const RETURN_CODE opened = Open();
    if (TransferFailed(opened)) throw RunEnded{opened};
    LogFormatted(logger_, kLevelInfo, "%d iterations at MaxPacketSize of %d  TransferSize of %d \n",
                 static_cast<int>(kStreamTransfers), static_cast<int>(split_.maxPacketSize), static_cast<int>(size));
    (void)CUIUpdate::DoUpdate(false, false);
    failsInARow_ = 0;
    completed_ = 0;
    while (!ring_.Done()) {
      // Looked at before each submission, so failures from the last pass are dealt with before
      // more transfers go out.
      if (!ReadyToSubmit()) break;
      ThrowOnAbort();
      ClearCountersOrEnd();
      const RETURN_CODE submitted = ring_.SubmitIdle();
      if (submitted < 0)
        LogFormatted(logger_, kLevelError, "Error submitting transfer [0x%08x]\n", static_cast<uint32_t>(submitted));
      WaitPass(size);
    }
    ring_.Cancel();
    // The loop can be left with requests still in flight, so up to 5 seconds are given for them to
    // end before the endpoint is closed.
    ring_.WaitForSubmitted(kDrainWaitMs);
    CloseEndpoint();
    // The last status decides: a failure followed by a good completion lets the sweep go on, while
    // a negative status at the end of the size stops it.
    if (result_ < 0) stopped_ = true;
    return size;
  }

  // Before a submission: false once the size is given up (the run then
  // stops); a failure otherwise recovers first, unless it was a missed
  // microframe.
  bool ReadyToSubmit() {
    // A recovery that fails counts as one more failure and the check starts again. With a limit of
    // 3, one failed transfer therefore allows two recoveries before the size is given up.
    while (failsInARow_ > 0) {
      if (failsInARow_ >= recoveryLimit_) {
        // If the last status does not itself count as failed, kFailure replaces it, so that giving
        // up is reported as a failure.
        if (!TransferFailed(result_)) {
          LogFormatted(logger_, kLevelFail, "Failed after maximum retry, aborting test.\n");
          result_ = kFailure;
        }
        stopped_ = true;
        return false;
      }
      // A missed service interval needs no device reset and the transfers simply go on. It still
      // counts towards the limit above.
      if (lastFailure_ == kMissedServiceInterval) return true;
      if (Recover()) return true;
      ++failsInARow_;
    }
    return true;
  }

  // The device reset and found again, its endpoint configured and opened.
  bool Recover() {
    LogFormatted(logger_, kLevelInfo, "Retry #%d\n", static_cast<int>(failsInARow_));
    CloseEndpoint();
    endpoint_ = nullptr;  // the enumeration ends every endpoint object from before
    if (ReEnumerateAll(suite_, static_cast<uint32_t>(speedIndex_), failsInARow_ == 1 ? 1 : 0, identity_) == nullptr)
      throw RunEnded{kFailure};
    if (!FindEndpointOrLog()) throw RunEnded{kLoopbackPairMissing};
    // The requests still hold the old endpoint's pointer, so this must come before the next
    // submission.
    ring_.Retarget(endpoint_);
    if (Configure(split_.burst) < 0) return false;
    (void)endpoint_->SetMaxPacketSize(split_.maxPacketSize);
    if (TransferFailed(Open())) return false;
    LogFormatted(logger_, kLevelInfo, "Continuing test\n");
    lastFailure_ = 0;
    return true;
  }

  // Up to four steps: a completion costs two, a failed one or a miss one.
  void WaitPass(uint32_t size) {
    // Unlike in the SuperSpeed run, a failure does not end the pass, so later completions are
    // still taken off.
    bool failedThisPass = false;
    for (uint32_t steps = 0; steps < kPassSteps;) {
      RETURN_CODE status = 0;
      if (!ring_.TakeOff(direction_ == kRead, status)) {
        ++steps;
        if (++missesInARow_ % kMissesBeforePause == 0) kx::platform::SleepMs(kMissPauseMs);
        continue;
      }
      missesInARow_ = 0;
      // Overwritten by each completion, so it tells only how the latest one ended.
      result_ = status;
      if (static_cast<uint32_t>(status) == size) {
        failsInARow_ = 0;
        ++completed_;
        if (!failedThisPass) (void)CompareLoopbackData(suite_, pattern_.data(), pattern_.data(), size);
        steps += 2;
        continue;
      }
      // Failed and short completions both count. One pass can take up to four failures, so the
      // count may go past the limit before ReadyToSubmit sees it; that is why the check there uses
      // >=.
      ++failsInARow_;
      if (status < 0) {
        lastFailure_ = status;
        LogFormatted(logger_, kLevelFail,
                     "LoopBack Write (ISO) Failed (%s)[0x%08x]\n\tPacketSize[0x%08x] BufSize[0x%08x] "
                     "iteration[0x%08x]\n",
                     GetErrorText(suite_, status), static_cast<uint32_t>(status), size, kIsochBufferSize,
                     completed_);
        steps += 1;
      } else {
        lastFailure_ = status;
        if (failedThisPass) {
          LogFormatted(logger_, kLevelFail, "Only %d of %d bytes Isoch write completed\n", static_cast<int>(status),
                       static_cast<int>(size));
        } else {
          LogFormatted(logger_, kLevelFail, "Read (Bulk) failed with wrong buffer size. Got [0x%x], expected [0x%x]\n",
                       static_cast<uint32_t>(status), size);
        }
        // A short completion costs two steps like a full one; only a failed one costs a single
        // step.
        steps += 2;
      }
      failedThisPass = true;
    }
  }

  int32_t speedIndex_;
  uint32_t options_;
  uint8_t interval_;
  uint8_t direction_;
  std::vector<uint8_t> pattern_;
  TEST_DEVICE_IDENTITY identity_;
  uint32_t recoveryLimit_ = kComplianceRecoveryLimit;
  STREAMING_HS_SIZE split_;
  RETURN_CODE result_ = 0;
  // The code of a RunEnded, kept apart from result_ so that Run can report both.
  RETURN_CODE ended_ = 0;
  RETURN_CODE lastFailure_ = 0;
  uint32_t failsInARow_ = 0;
  uint32_t completed_ = 0;
  uint32_t missesInARow_ = 0;
  // Ends the sweep of sizes without an exception, once a size was given up or ended on a failure.
  bool stopped_ = false;
};

// Streams OUT only, so it takes no direction. It never resets the device: an error at worst ends
// the current size, and the sweep goes on with the next one unless RunEnded is thrown.
class FullSpeedStream : StreamRunBase {
 public:
  FullSpeedStream(CXHCITestSuite* suite, int32_t speedIndex, uint32_t options, uint8_t interval)
      : StreamRunBase(suite), speedIndex_(speedIndex), options_(options), interval_(interval) {}

  RETURN_CODE Run(uint8_t promptOption1, uint8_t promptOption2) {
    if (!FindDevice()) return 0;
    pattern_ = CountingPattern(kFullSpeedLastSize, kFullSpeedLastSize / 2);
    uint32_t first = 1;
    if (promptOption1 != 0 && promptOption2 != 0) first = AskStart("[1 to 1023]", kFullSpeedLastSize, 1);
    try {
      if (!FindEndpoint(speedIndex_, kWrite, 0)) {
        LogFormatted(logger_, kLevelAbort, "Failed fo find Full Speed Isoch device endpoints (%s)[0x%08x]\n",
                     GetErrorText(suite_, lookup_), static_cast<uint32_t>(lookup_));
        // The abort line marks the test; the run's result stays its last one.
        throw RunEnded{last_};
      }
      LogFormatted(logger_, kLevelInfo, "Mult [%d]  Burst[%d]  Method[%s]  Interval[%d]\n", 0, 0,
                   LoopbackMethodName(options_), interval_);
      SetUpEndpoint();
      LogFormatted(logger_, kLevelInfo, "Transfer size %d to %d\n", static_cast<int>(first),
                   static_cast<int>(kFullSpeedLastSize));
      // Runs each size up to 1023 with 24 transfers. A size that fails does not stop the sweep.
      for (uint32_t size = first; size <= kFullSpeedLastSize; ++size) RunSize(size);
    } catch (const RunEnded& ended) {
      ring_.Cancel();
      last_ = ended.code;
    }
    CloseEndpoint();
    return last_;
  }

 private:
  bool FindDevice() {
    // A local is enough, since this run never enumerates the device again.
    TEST_DEVICE_IDENTITY identity;
    const LOOPBACK_DEVICE device = FindLoopbackDevice(services_, static_cast<int32_t>(speedIndex_), identity);
    if (!device.found) {
      LogErrorText(suite_, "Failed to find compliance device\n");
      return false;
    }
    failureLimit_ = device.mutt ? 0 : kComplianceRecoveryLimit;
    return true;
  }

  // The isochronous settings, stopping at the first refusal (logged).
  void SetUpEndpoint() {
    // A plain copy of the pointer, so that the steps capture it and not the whole object.
    CTestDeviceEndPoint* ep = endpoint_;
    const std::array<std::function<RETURN_CODE()>, 7> steps{
        [ep] { return ep->SetTransferType(kIsoch); },
        [ep] { return ep->DisableLoopBack(); },
        [ep] { return ep->SetMaxBurst(0); },
        [ep] { return ep->SetInterval(kFullSpeedSetupInterval); },
        [ep] { return ep->SetMult(0); },
        [ep] { return ep->SetMaxPacketSize(kFullSpeedSetupPacket); },
        [ep] { return ep->SetBytesPerInterval(); }};
    for (const auto& step : steps) {
      const RETURN_CODE r = step();
      if (r >= 0) continue;
      LogFormatted(logger_, kLevelInfo, "Failed to set up endpoint 0x%x(%s)\n", static_cast<uint32_t>(r),
                   GetErrorText(suite_, r));
      throw RunEnded{r};
    }
  }

  void RunSize(uint32_t size) {
    ring_.Prepare(pattern_.data(), size, IsochStreamTimeoutMs(interval_), options_, endpoint_, kFullSpeedTransfers);
    (void)CUIUpdate::DoUpdate(false, false);
    (void)endpoint_->SetMaxPacketSize(size);
    (void)endpoint_->SetIsoPacketSize(size);
    (void)endpoint_->SetInterval(interval_);
    const RETURN_CODE opened = OpenLoopbackEndpoints(suite_, nullptr, endpoint_);
    if (TransferFailed(opened)) throw RunEnded{opened};
    // Gives the newly opened endpoint 50 ms before the first transfer.
    kx::platform::SleepMs(kSettleMs);
    failsInARow_ = 0;
    lastFailure_ = 0;
    completed_ = 0;
    while (!ring_.Done()) {
      // The test for more than 0 matters when the limit is 0: without it, a mutt device would
      // leave the loop before its first transfer.
      if (failsInARow_ > 0 && failsInARow_ >= failureLimit_) break;
      ThrowOnAbort();
      // Only a missed service interval lets the size go on, up to the limit. Another failure, or a
      // short completion, ends it here.
      if (failsInARow_ > 0 && lastFailure_ != kMissedServiceInterval) {
        LogFormatted(logger_, kLevelError, "Aborting this iteration because of error\n");
        break;
      }
      const RETURN_CODE submitted = ring_.SubmitIdle();
      // A refused submission ends the whole run, where the other two runs log it and go on.
      if (submitted < 0) {
        LogFormatted(logger_, kLevelFail, "Error submitting transfer [0x%08x]\n", static_cast<uint32_t>(submitted));
        throw RunEnded{submitted};
      }
      WaitPass(size);
      // The counters are cleared after the pass here, not before the submission as in the other
      // two runs.
      ClearCountersOrEnd();
    }
    ring_.Cancel();
    CloseEndpoint();
  }

  // Up to four steps, each completion and each miss one.
  void WaitPass(uint32_t size) {
    for (uint32_t steps = 0; steps < kPassSteps; ++steps) {
      RETURN_CODE status = 0;
      if (!ring_.TakeOff(false, status)) {
        // Sleeps at every miss, since a miss costs a step and four polls in a row would otherwise
        // use up the pass at once.
        kx::platform::SleepMs(kFullSpeedMissPauseMs);
        continue;
      }
      last_ = status;
      if (static_cast<uint32_t>(status) == size) {
        failsInARow_ = 0;
        ++completed_;
        continue;
      }
      ++failsInARow_;
      lastFailure_ = status;
      if (status < 0) {
        LogFormatted(logger_, kLevelFail,
                     "LoopBack Write (ISO) Failed (%s)[0x%08x]\n\tPacketSize[0x%08x] TransferSize[0x%08x] "
                     "iteration[0x%08x]\n",
                     GetErrorText(suite_, status), static_cast<uint32_t>(status), size, size, completed_);
        if (status == kMissedServiceInterval)
          LogFormatted(logger_, kLevelFail, "Host reported missed service interval for this transfer. Will Retry.\n");
      } else {
        LogFormatted(logger_, kLevelFail, "Only %d of %d bytes Isoch write completed\n", static_cast<int>(status),
                     static_cast<int>(size));
      }
    }
  }

  int32_t speedIndex_;
  uint32_t options_;
  uint8_t interval_;
  std::vector<uint8_t> pattern_;
  uint32_t failureLimit_ = kComplianceRecoveryLimit;
  RETURN_CODE last_ = 0;
  RETURN_CODE lastFailure_ = 0;
  uint32_t failsInARow_ = 0;
  uint32_t completed_ = 0;
};

// The body's runs of one speed; its accumulated result.
class StreamingBody {
 public:
  StreamingBody(CXHCITestSuite* suite, uint8_t speedIndex, uint8_t prompt1, uint8_t direction, uint8_t prompt2)
      : suite_(suite), speedIndex_(speedIndex), prompt1_(prompt1), direction_(direction), prompt2_(prompt2) {}

  // Makes one round per interval. Full speed covers exponents 3 to 10, logged as 4 to 11, and high
  // speed 0 to 15. SpeedIndex 3 or 4 also covers 3 mults and 16 bursts per interval, which makes
  // 16 x 48 = 768 runs if nothing stops them.
  RETURN_CODE Run() {
    // Done first, because AfterRun depends on the suite's stopOnError.
    ReadSuiteRegistrySettings(*suite_);
    const STREAMING_RANGE range = StreamingRangeOf(speedIndex_);
    for (uint32_t interval = range.firstInterval; interval <= range.lastInterval && stop_ == 0; ++interval) {
      LogFormatted(LoggerOf(suite_), kLevelInfo, "Testing Interval [%d]   TransferMethod [%s]\n",
                   static_cast<int>(interval + 1), LoopbackMethodName(kMethod));
      RunInterval(static_cast<uint8_t>(interval), range);
      // The SuperSpeed rounds call AfterRun themselves, so a stop found there ends the loop
      // without looking at the operator's input again.
      if (stop_ != 0) break;
      AfterRun();
    }
    return accumulated_ | stop_;
  }

 private:
  static constexpr uint32_t kMethod = LOOPBACK_EVENT_DATA;

  void RunInterval(uint8_t interval, const STREAMING_RANGE& range) {
    if (speedIndex_ == kFullSpeedIndex) {
      accumulated_ |= StreamIsochFullSpeed(suite_, speedIndex_, prompt1_, prompt2_, kMethod, interval);
    } else if (speedIndex_ == kHighSpeedIndex) {
      accumulated_ |= StreamIsochHighSpeed(suite_, speedIndex_, prompt1_, prompt2_, kMethod, interval, direction_);
    } else if (speedIndex_ >= kSuperSpeedIndex) {
      // SpeedIndex 3 and above come here. Above 4 the range has a last mult and burst of 0, so
      // each interval makes a single run.
      for (uint32_t mult = 0; mult <= range.lastMult; ++mult) {
        for (uint32_t burst = 0; burst <= range.lastBurst; ++burst) {
          accumulated_ |= StreamIsochSuperSpeed(suite_, static_cast<uint8_t>(burst), static_cast<uint8_t>(mult),
                                                prompt1_, prompt2_, kMethod, interval, direction_);
          // Checked after each combination, so an abort does not have to wait for the other runs
          // of the interval.
          if (!AfterRun()) return;
        }
      }
    }
  }

  // The operator's abort and StopOnError looked at: false once stopped.
  bool AfterRun() {
    if (CUIUpdate::DoUpdate(false, false) == kOperatorAbort) {
      stop_ = kOperatorAbort;
    } else if (accumulated_ < 0 && suite_->stopOnError != 0) {
      // Accumulated is negative here and so never 0, which makes it usable as the stop code.
      stop_ = accumulated_;
    }
    return stop_ == 0;
  }

  CXHCITestSuite* suite_;
  uint8_t speedIndex_;
  uint8_t prompt1_;
  uint8_t direction_;
  uint8_t prompt2_;
  RETURN_CODE accumulated_ = 0;
  RETURN_CODE stop_ = 0;
};

}  // namespace

RETURN_CODE StreamIsochSuperSpeed(CXHCITestSuite* suite, uint8_t burst, uint8_t mult, uint8_t promptOption1,
                                  uint8_t promptOption2, uint32_t options, uint8_t interval, uint8_t direction) {
  // The stream's constructor uses the suite at once, so null has to be turned away here.
  if (suite == nullptr) return kFailure;
  // The stream lives for this one statement: its destructors close the endpoint and cancel the
  // ring before the caller gets the result.
  return SuperSpeedStream(suite, burst, mult, options, interval, direction).Run(promptOption1, promptOption2);
}

RETURN_CODE StreamIsochHighSpeed(CXHCITestSuite* suite, int32_t speedIndex, uint8_t promptOption1,
                                 uint8_t promptOption2, uint32_t options, uint8_t interval, uint8_t direction) {
  if (suite == nullptr) return kFailure;
  return HighSpeedStream(suite, speedIndex, options, interval, direction).Run(promptOption1, promptOption2);
}

RETURN_CODE StreamIsochFullSpeed(CXHCITestSuite* suite, int32_t speedIndex, uint8_t promptOption1,
                                 uint8_t promptOption2, uint32_t options, uint8_t interval) {
  if (suite == nullptr) return kFailure;
  return FullSpeedStream(suite, speedIndex, options, interval).Run(promptOption1, promptOption2);
}

TEST_STATUS StreamingIsochTestBody(CXHCITestSuite* suite, uint8_t speedIndex, uint8_t promptOption1,
                                   uint8_t direction, uint8_t promptOption2) {
  // The body uses the suite without a check, so null is answered here with the status of a
  // failure.
  if (suite == nullptr) return ReturnCodeToTestStatus(kFailure);
  return ReturnCodeToTestStatus(StreamingBody(suite, speedIndex, promptOption1, direction, promptOption2).Run());
}

TEST_STATUS TD_5_04_StreamingIsochLoopbackTest(CXHCITestSuite* suite, uint8_t speedIndex, uint8_t hubDepth,
                                               uint8_t promptOption1, uint8_t direction, uint8_t promptOption2) {
  // Runs the same body as StreamingIsochTestBody, but passes its code on unconverted, after the
  // check for a device at the given hub depth.
  return RunLoopbackExport(
      suite, "TD 5.04 Isochronous Streaming Test\n", false,
      [=] { return RequireTestDeviceBehindHubs(suite, speedIndex, hubDepth) != nullptr; },
      [=] { return StreamingBody(suite, speedIndex, promptOption1, direction, promptOption2).Run(); });
}
