// The full-speed isochronous run: isochronous writes to one endpoint of the
// compliance device with loop-back off, each judged on its length, the Ring
// Underrun the empty ring must raise and the endpoint state; a failed write
// is retried after a restart of the device, up to the retry limit.
#include "hostctl/isoch_loopback.h"
#include "isoch_loopback_common.h"

#include "hostctl/bulk_loopback.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <benchcore/Helper.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <rigservices/test_device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>

#include <functional>
#include <vector>

namespace {

using namespace isoch_common;

// RunIsochLoopbackFS creates one FullSpeedIsochRun, whose Run finds the device, sets up the
// endpoint, sweeps the packet sizes up to 1023 bytes and grades the events counted on the way.
// status_ holds the latest step's result and is overwritten often, while checkStatus_ gathers the
// underrun checks by OR; Report merges the two. Nested steps leave by exception: RunEnded brings
// the code to store in status_, whereas SweepEnded keeps what is already there, so status_ must be
// set before it is thrown. Counters are cleared before each write so that the check after it sees
// that write's event.
constexpr uint32_t kFullSpeedPacketEnd = 1023;
// Counts failed attempts, not extra ones: with 3, the first write and two retries may fail, and
// the third failure ends the run.
constexpr uint32_t kComplianceRetryLimit = 3;
constexpr uint32_t kSettleMs = 50;
// The exponent form of the interval: 2^3 = 8 microframes of 125 microseconds make 1 ms.
constexpr uint8_t kFullSpeedInterval = 3;  // one frame
// A placeholder during set-up; Sweep or a restart puts the pass's own packet size in its place
// before the endpoint is opened.
constexpr uint32_t kSetupPacketSize = 513;
constexpr uint32_t kUnderrunAssertion = 251;

class FullSpeedIsochRun {
 public:
  FullSpeedIsochRun(CXHCITestSuite* suite, uint32_t speedIndex, uint32_t method)
      : suite_(suite), logger_(LoggerOf(suite)), speedIndex_(speedIndex), method_(method) {}
  // Covers an exception that Run does not catch. Run closes the endpoint itself too, so Close may
  // be called again on the same object.
  ~FullSpeedIsochRun() { CloseEndpoint(); }
  FullSpeedIsochRun(const FullSpeedIsochRun&) = delete;
  FullSpeedIsochRun& operator=(const FullSpeedIsochRun&) = delete;

  RETURN_CODE Run(uint8_t promptOption1, uint8_t promptOption2) {
    try {
      if (FindDevice()) {
        SetUp(promptOption1, promptOption2);
        Sweep(promptOption1);
      }
    } catch (const RunEnded& ended) {
      status_ = ended.code;
    } catch (const SweepEnded&) {
    } catch (RETURN_CODE) {
      // A thrown code ends the run; what the run stored before it stays.
    }
    // Placed after the handlers so that a run ended by a caught exception closes its endpoint as
    // well.
    CloseEndpoint();
    return Report();
  }

 private:
  bool FindDevice() {
    const LOOPBACK_DEVICE device =
        FindLoopbackDevice(suite_->XhciServices(), static_cast<int32_t>(speedIndex_), identity_);
    if (!device.found) {
      LogErrorText(suite_, "Failed to find compliance device\n");
      return false;
    }
    // A limit of 0 makes the first failed write end the run, since PrepareRetry is entered with r
    // = 1.
    retryLimit_ = device.mutt ? 0 : kComplianceRetryLimit;
    return true;
  }

  void SetUp(uint8_t promptOption1, uint8_t promptOption2) {
    // 16-bit counter words in the first 1022 bytes; the last byte stays 0.
    pattern_.assign(kFullSpeedPacketEnd, 0);
    // 1023 / 2 gives 511 words, 0 to 510, stored low byte first: word 300 (0x012C) puts 0x2C at
    // byte 600 and 0x01 at byte 601.
    for (uint32_t word = 0; word < kFullSpeedPacketEnd / 2; ++word) {
      pattern_[2 * word] = static_cast<uint8_t>(word & 0xFF);
      pattern_[2 * word + 1] = static_cast<uint8_t>(word >> 8);
    }
    packetSize_ = 1;
    if (promptOption1 != 0 && promptOption2 != 0) AskStart();
    if (!GetEndpoint()) {
      LogFormatted(logger_, kLevelAbort, "Failed to find Full Speed Isoch device endpoint (%s)[0x%08x]\n",
                   GetErrorText(suite_, status_), static_cast<uint32_t>(status_));
      throw RunEnded{kLoopbackPairMissing};
    }
    LogFormatted(logger_, kLevelInfo, "Mult [%d]  Burst[%d]  Method[%s]\n", 0, 0, LoopbackMethodName(method_));
    if (SetUpEndpoint() < 0) throw RunEnded{kFailure};
  }

  void AskStart() {
    CUserInput* input = suite_->UserInput();
    uint32_t answer = packetSize_;
    status_ = input == nullptr ? kOperatorAbort
                               : input->GetInteger("Doing OUTs\nEnter Starting Max Packet Size", "[1 to 1023]", &answer,
                                                   false, 0xFFFFFFFFu, nullptr, kFullSpeedPacketEnd, 1, nullptr);
    // A failed prompt or an answer outside 1 to 1023 leaves the start at 1. GetEndpoint then
    // overwrites status_, so the prompt's code does not end the run.
    if (status_ >= 0 && answer >= 1 && answer <= kFullSpeedPacketEnd) packetSize_ = answer;
  }

  bool GetEndpoint() {
    CXhciTestServices* services = suite_->XhciServices();
    CEndPoint* found = nullptr;
    status_ = services ? services->GetEndPoint(kIsoch, static_cast<_USB_DEVICE_SPEED>(speedIndex_), 0, 0, &found,
                                               false, 0, 0)
                       : kFailure;
    // The cast gives null for a null result and for an endpoint of another class, so callers test
    // the pointer and not status_.
    endpoint_ = dynamic_cast<CTestDeviceEndPoint*>(found);
    return endpoint_ != nullptr;
  }

  // The isochronous settings, stopping at the first refusal (logged, and
  // its code returned); a restart sets the pass's packet size after them.
  RETURN_CODE SetUpEndpoint(uint32_t packetSizeAfter = 0) {
    CTestDeviceEndPoint* ep = endpoint_;
    // Held as callables so that a setting is made when the loop reaches it; plain calls in the
    // list would all run before the first result was judged. The last step does nothing when
    // packetSizeAfter is 0.
    const std::function<RETURN_CODE()> steps[] = {
        [ep] { return ep->SetTransferType(kIsoch); },         [ep] { return ep->DisableLoopBack(); },
        [ep] { return ep->SetMaxBurst(0); },                 [ep] { return ep->SetInterval(kFullSpeedInterval); },
        [ep] { return ep->SetMult(0); },                     [ep] { return ep->SetMaxPacketSize(kSetupPacketSize); },
        [ep] { return ep->SetBytesPerInterval(); },
        [ep, packetSizeAfter] { return packetSizeAfter != 0 ? ep->SetMaxPacketSize(packetSizeAfter) : 0; }};
    for (const auto& step : steps) {
      const RETURN_CODE r = step();
      if (r >= 0) continue;
      LogFormatted(logger_, kLevelInfo, "Failed to set up endpoint 0x%x(%s)\n", static_cast<uint32_t>(r),
                   GetErrorText(suite_, r));
      return r;
    }
    return 0;
  }

  // The pointer is kept, so the next packet size can reopen the same object.
  void CloseEndpoint() {
    if (endpoint_ != nullptr) (void)endpoint_->Close();
  }

  void CheckUserAbort() {
    if (CUIUpdate::DoUpdate(false, false) != kOperatorAbort) return;
    LogSuiteText(kLevelAbort, "User aborted the test early.  Must run again.\n");
    throw RunEnded{kOperatorAbort};
  }

  void Sweep(uint8_t promptOption1) {
    for (uint32_t p = packetSize_; p <= kFullSpeedPacketEnd; ++p) {
      // Kept in the member because PrepareRetry needs the current size to configure a restarted
      // device.
      packetSize_ = p;
      (void)CUIUpdate::DoUpdate(false, false);
      (void)endpoint_->SetMaxPacketSize(p);
      (void)endpoint_->SetIsoPacketSize(p);
      // No read endpoint is passed, as loop-back is off and the run only writes.
      status_ = OpenLoopbackEndpoints(suite_, nullptr, endpoint_);
      if (status_ < 0) return;
      kx::platform::SleepMs(kSettleMs);
      // The iteration number also feeds IsochFsTransferSize, so the count decides which transfer
      // sizes are tried at a packet size.
      const uint32_t loopbacks = promptOption1 != 0 ? 1 : 2;
      for (uint32_t k = 1; k <= loopbacks; ++k) LoopbackOne(p, k);
      // The close's own result is not the pass's status.
      CloseEndpoint();
      if (status_ < 0) return;
    }
  }

  // Before a new attempt: give up at the limit, retry at once after a missed
  // interval, else restart the device. False: start the attempt again.
  bool PrepareRetry(uint32_t& r) {
    // r is the number of failed attempts so far. With a limit of 3, r = 1 and r = 2 go on to a
    // retry and r = 3 ends the run.
    if (r >= retryLimit_) {
      if (IsSuccessCode(status_)) {
        LogFormatted(logger_, kLevelFail, "Failed after maximum retry, aborting test.\n");
        status_ = kFailure;
      }
      throw RunEnded{kFailure};
    }
    // The endpoint stays open and configured in this case, so the write can be repeated without a
    // restart.
    if (status_ == kMissedServiceInterval) return true;
    LogFormatted(logger_, kLevelInfo, "Retry #%d\n", static_cast<int>(r));
    CloseEndpoint();
    endpoint_ = nullptr;  // the enumeration ends every endpoint object from before
    if (ReEnumerateAll(suite_, speedIndex_, r == 1 ? 1 : 0, identity_) == nullptr) {
      status_ = kFailure;
      throw SweepEnded{};
    }
    if (!GetEndpoint()) {
      LogFormatted(logger_, kLevelAbort, "Error re-opening endpoint(%s)[0x%08x]\n", GetErrorText(suite_, status_),
                   static_cast<uint32_t>(status_));
      // A failed reopening uses up an attempt, which keeps a device that does not come back from
      // being retried without end.
      ++r;
      return false;
    }
    const RETURN_CODE setUp = SetUpEndpoint(packetSize_);
    if (setUp < 0) {
      status_ = setUp;
      throw SweepEnded{};
    }
    status_ = OpenLoopbackEndpoints(suite_, nullptr, endpoint_);
    // A code with the warning bit passes: 0xC0000000 goes on, 0x80000000 uses up an attempt.
    if (status_ < 0 && (static_cast<uint32_t>(status_) & kWarningBit) == 0) {
      ++r;
      return false;
    }
    LogFormatted(logger_, kLevelInfo, "Continuing test\n");
    return true;
  }

  void LoopbackOne(uint32_t p, uint32_t k) {
    // Fixed before the loop, so a retry repeats the same transfer size.
    const uint32_t size = IsochFsTransferSize(p, k);
    uint32_t r = 0;
    for (;;) {
      (void)CUIUpdate::DoUpdate(false, false);
      if (r == 0)
        LogFormatted(logger_, kLevelInfo, "%d iterations at MaxPacketSize of %ld  TransferSize of %ld \n", 1,
                     static_cast<long>(p), static_cast<long>(size));
      CheckUserAbort();
      // False means r has been raised and the device is not ready; the loop comes round to
      // PrepareRetry again, which restarts it or gives up.
      if (r != 0 && !PrepareRetry(r)) continue;
      status_ = endpoint_->ClearIsochCounters();
      if (status_ < 0) {
        LogFormatted(logger_, kLevelFail, "Cannot clear Isoch counters\n");
        throw SweepEnded{};
      }
      CheckUserAbort();
      // Counted before the write, so failed attempts and retries are part of the total that the
      // grade is based on.
      ++transfers_;
      kx::platform::SleepMs(kSettleMs);
      // The result is a byte count when positive and an error code when negative, which is why
      // status_ is tested twice below.
      status_ = endpoint_->DoTransfer(pattern_.data(), size, nullptr, kIsochTimeoutMs, kAnyPipe, method_);
      if (status_ < 0) {
        LogFormatted(logger_, kLevelFail,
                     "LoopBack Write (ISO) Failed (%s)[0x%08x]\n\tPacketSize[0x%08x] TransferSize[0x%08x] "
                     "iteration[0x%08x]\n",
                     GetErrorText(suite_, status_), static_cast<uint32_t>(status_), p, size, k);
        if (status_ == kMissedServiceInterval)
          LogFormatted(logger_, kLevelFail, "Host reported missed service interval for this transfer. Will Retry.\n");
        ++r;
        continue;
      }
      // A short write also goes through the retry path: 64 of 100 bytes leaves 64 in status_,
      // which leads to a device restart.
      if (static_cast<uint32_t>(status_) != size) {
        LogFormatted(logger_, kLevelFail, "Only %ld of %ld bytes Isoch write completed\n", static_cast<long>(status_),
                     static_cast<long>(size));
        ++r;
        continue;
      }
      // The OR keeps the sign bit of an earlier failure, so one bad check marks the whole run. A
      // missing event is not retried; the sweep goes on unless stopOnError is set.
      checkStatus_ |= CheckIsochUnderrunEvent(endpoint_, suite_, kFullSpeedInterval, missingEvents_, lateEvents_,
                                              static_cast<int32_t>(speedIndex_));
      if (checkStatus_ < 0 && suite_->stopOnError != 0) throw RunEnded{kFailure};
      uint8_t state = 0;
      const RETURN_CODE read = endpoint_->GetEndpointState(&state);
      if (read < 0) {
        LogFormatted(logger_, kLevelFail, "Unable to get endpoint status\n");
        throw SweepEnded{};
      }
      if (state != kRunning) {
        LogEndpointStateError(suite_, kLevelFail, state, kRunning);
        // status_ still holds the byte count of the write, and SweepEnded carries no code, so the
        // failure has to be stored here.
        status_ = kFailure;
        throw SweepEnded{};
      }
      return;
    }
  }

  RETURN_CODE Report() {
    // Without a transfer there is nothing to grade; the OR makes the result negative even if
    // status_ is 0.
    if (transfers_ == 0) return kFailure | status_;
    const RETURN_CODE grade = GradeIsochEvents(suite_, lateEvents_, transfers_, missingEvents_, kUnderrunAssertion);
    // Judge the result by its sign: a good run can return the last byte count rather than 0, and a
    // failure may have those bits mixed in, as in 0x80000000 | 64 = 0x80000040.
    return checkStatus_ | grade | status_;
  }

  CXHCITestSuite* suite_;
  KXLogger* logger_;
  uint32_t speedIndex_;
  uint32_t method_;
  TEST_DEVICE_IDENTITY identity_;
  uint32_t retryLimit_ = kComplianceRetryLimit;
  std::vector<uint8_t> pattern_;
  CTestDeviceEndPoint* endpoint_ = nullptr;
  uint32_t packetSize_ = 1;
  RETURN_CODE status_ = 0;
  // Kept apart from status_, which the next transfer overwrites.
  RETURN_CODE checkStatus_ = 0;
  uint32_t transfers_ = 0;
  uint32_t lateEvents_ = 0;
  uint32_t missingEvents_ = 0;
};

}  // namespace

RETURN_CODE RunIsochLoopbackFS(CXHCITestSuite* suite, uint32_t speedIndex, uint8_t promptOption1,
                               uint8_t promptOption2, uint32_t method) {
  // The class dereferences the suite without a test of its own, so null has to be stopped here.
  if (suite == nullptr) return kFailure;
  return FullSpeedIsochRun(suite, speedIndex, method).Run(promptOption1, promptOption2);
}
