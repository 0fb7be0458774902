// The SuperSpeed isochronous loop-back runs of one burst and mult: the OUT
// run (isochronous write, bulk read) and the IN run (bulk write,
// isochronous read), each walking the slot plan of its burst and mult at
// every packet size and judging each loop-back as the high-speed runs do.
#include "hostctl/isoch_loopback.h"
#include "isoch_loopback_common.h"

#include "hostctl/bulk_loopback.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"
#include "settings_key.h"

#include <benchcore/Helper.h>
#include <benchcore/Registry.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <rigservices/test_device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using namespace isoch_common;

constexpr uint32_t kSuperSpeedPacketEnd = 1024;
// Delay for a burst_ of 0 or 1; a larger burst_ takes kLongBurstDelayMs. The
// IsochDelayBeforeHSRead setting replaces either one.
constexpr uint32_t kShortBurstDelayMs = 50;
constexpr uint32_t kLongBurstDelayMs = 750;
// Attempts per transfer size when the device is not marked mutt: LoopbackSize tries with r at 0, 1
// and 2, and stops once r reaches 3.
constexpr uint32_t kComplianceRetryLimit = 3;
constexpr uint32_t kOverrunAssertion = 250;
constexpr int32_t kSuperSpeed = 3;

// The abort leaves as an exception, so it gets out of any depth of retry loops, and Run turns its
// code into the status of the run.
void CheckUserAbort() {
  if (CUIUpdate::DoUpdate(false, false) != kOperatorAbort) return;
  LogSuiteText(kLevelAbort, "User aborted the test early.  Must run again.\n");
  throw RunEnded{kOperatorAbort};
}

// The start a prompt may move: only an answer within its bounds counts.
RETURN_CODE AskStart(CXHCITestSuite* suite, const char* caption, uint32_t& value, uint32_t maximum, uint32_t minimum) {
  // A suite without user input yields kOperatorAbort and leaves value as it was.
  CUserInput* input = suite->UserInput();
  uint32_t answer = value;
  const RETURN_CODE asked =
      input == nullptr ? kOperatorAbort
                       : input->GetInteger("Doing OUTs\nEnter Starting Max Packet Size", caption, &answer, false,
                                           0xFFFFFFFFu, nullptr, maximum, minimum, nullptr);
  // With bounds 64 to 1024, an answer of 32 is dropped and value stays, but the code of the prompt
  // is still returned as it came.
  if (!TransferFailed(asked) && answer >= minimum && answer <= maximum) value = answer;
  return asked;
}

// ---- the OUT run ----

class SuperSpeedOutRun {
 public:
  // The object holds one run. It has no destructor of its own, so the buffers and endpoints are
  // given back in Run through LoopbackStateClose.
  SuperSpeedOutRun(CXHCITestSuite* suite, uint8_t burst, uint8_t mult, uint32_t method)
      : suite_(suite), logger_(LoggerOf(suite)), burst_(burst), mult_(mult), method_(method) {}

  RETURN_CODE Run(uint8_t promptOption1, uint8_t promptOption2) {
    // Comes before the try block because the handlers and the clean-up work on the state that this
    // call fills in.
    LoopbackStateInit(st_, suite_, kSuperSpeed);
    try {
      SetUp(promptOption1, promptOption2);
      Sweep();
    } catch (const RunEnded& ended) {
      // The code of a RunEnded replaces whatever the last step left, while a thrown RETURN_CODE is
      // merged into it. SweepEnded leaves the status untouched.
      st_.lastStatus = ended.code;
    } catch (const SweepEnded&) {
    } catch (RETURN_CODE thrown) {
      st_.lastStatus |= thrown;
    } catch (...) {
      // Other exceptions are not turned into a code, but the buffers and endpoints must still be
      // given back before the exception goes on to the caller.
      LoopbackStateClose(st_);
      throw;
    }
    // Grading comes before the close because it writes to checkStatus, which the close then merges
    // into lastStatus. A run that ended before its first transfer gets kFailure here.
    LoopbackStateReportErrors(st_);
    LoopbackStateClose(st_);
    // A run without failures can return a positive value, since lastStatus then holds the byte
    // count of the last write: after p = 1024 that is 1024.
    return st_.checkStatus | st_.lastStatus;
  }

 private:
  bool StopOnError() const { return suite_->stopOnError != 0; }

  void SetUp(uint8_t promptOption1, uint8_t promptOption2) {
    plan_ = IsochSlotPlan(burst_, mult_);
    // The transfers use the first p bytes of each buffer, and p stops at kSuperSpeedPacketEnd.
    st_.patternBuffer = static_cast<uint8_t*>(KXHelper::AllocateMemory(kIsochBufferSize));
    st_.readBuffer = static_cast<uint8_t*>(KXHelper::AllocateMemory(kIsochBufferSize));
    FillPattern(st_.patternBuffer, kIsochBufferSize);
    std::memset(st_.readBuffer, 0xCD, kIsochBufferSize);
    st_.patternSize = st_.readSize = kIsochBufferSize;
    st_.packetSizeStart = 1;
    st_.packetSizeEnd = kSuperSpeedPacketEnd;
    st_.iterations = 1;
    uint32_t value = 0;
    if (ReadSetting("IsochMaxPacketStart", value) && value != 0) {
      // The cast keeps the low 16 bits: a setting of 0x10200 starts the run at 0x200, which is
      // 512.
      st_.packetSizeStart = static_cast<uint16_t>(value);
      LogFormatted(logger_, kLevelInfo, "Starting at MaxPacketSize: %ld\n", static_cast<long>(st_.packetSizeStart));
    }
    // Read and logged; this run moves P bytes in every loop-back whatever they say.
    if (ReadSetting("IsochTransferSizeStart", value) && value != 0) {
      st_.transferSizeStart = value & 0xFFFF;
      LogFormatted(logger_, kLevelInfo, "Starting at transfer size: %ld\n", static_cast<long>(st_.transferSizeStart));
    }
    if (ReadSetting("IsochIterations", value) && value != 0) st_.iterations = static_cast<uint8_t>(value);
    st_.packetSize = st_.packetSizeStart;
    LogFormatted(logger_, kLevelInfo, "Loopback Isochronous write with Bulk read\n");
    // Both options must be set for the prompt to appear. The configured start is also the lower
    // bound, so the operator can raise the start but not lower it.
    if (promptOption1 != 0 && promptOption2 != 0)
      st_.lastStatus = AskStart(suite_, "[0 to 1024]", st_.packetSize, st_.packetSizeEnd, st_.packetSizeStart);
    CXhciTestServices* services = suite_->XhciServices();
    CEndPoint* write = nullptr;
    CEndPoint* read = nullptr;
    st_.lastStatus = services ? services->GetLoopBackPair(kIsoch, UsbSuperSpeed, 0, &write, &read, 0, 0) : kFailure;
    // The cast gives null both for an endpoint that was not found and for one of another type, so
    // the null test below covers both cases.
    st_.writeEndpoint = dynamic_cast<CTestDeviceEndPoint*>(write);
    st_.readEndpoint = dynamic_cast<CTestDeviceEndPoint*>(read);
    if (st_.writeEndpoint == nullptr || st_.readEndpoint == nullptr) {
      LogFormatted(logger_, kLevelAbort, "Failed to find Loopback device endpoints (%s)[0x%08x]\n",
                   GetErrorText(suite_, st_.lastStatus), static_cast<uint32_t>(st_.lastStatus));
      throw RunEnded{kLoopbackPairMissing};
    }
    LogFormatted(logger_, kLevelInfo, "Mult [%d]  Burst[%d]  Method[%s]\n", mult_, burst_, LoopbackMethodName(method_));
    // The pair is configured once here, before Sweep opens it for the first packet size.
    st_.lastStatus =
        ConfigureIsochOutLoopback(suite_, st_.writeEndpoint, st_.readEndpoint, kSuperSpeed, burst_, mult_, 0, 1);
    if (st_.lastStatus < 0) {
      LogFormatted(logger_, kLevelError, "Failed to configure endpoints\n");
      throw RunEnded{st_.lastStatus};
    }
    st_.maxPacketSize = st_.packetSizeStart;
  }

  void Sweep() {
    const uint32_t base = IsochSlotBase(burst_, mult_);
    for (uint32_t p = st_.packetSize; p <= kSuperSpeedPacketEnd; ++p) {
      st_.packetSize = p;
      (void)st_.writeEndpoint->SetMaxPacketSize(st_.maxPacketSize);
      st_.lastStatus = OpenLoopbackEndpoints(suite_, st_.readEndpoint, st_.writeEndpoint);
      // A plain return is enough: lastStatus keeps the negative code, and Run merges it into the
      // result.
      if (st_.lastStatus < 0) return;
      for (const ISOCH_SLOT& slot : plan_) {
        // Each slot size asks for one successful loop-back of p bytes; slotSize itself goes to the
        // log line.
        for (uint32_t slotSize : IsochSlotSizes(slot, base, st_.maxPacketSize, true)) {
          LogFormatted(logger_, kLevelInfo, "%d iterations at MaxPacketSize of %ld  TransferSize of %ld \n", 1,
                       static_cast<long>(st_.maxPacketSize), static_cast<long>(slotSize));
          // Repeats the loop-back until it succeeds. The loop is bounded because each false return
          // has passed through CountFailure, which throws when the budget is used up.
          while (!LoopbackOnce(p)) {
          }
        }
      }
      (void)st_.readEndpoint->Close();
      (void)st_.writeEndpoint->Close();
      if (st_.lastStatus < 0) {
        LogFormatted(logger_, kLevelFail, "Failure trying to close endpoints\n");
        throw RunEnded{kFailure};
      }
    }
  }

  // Every failed loop-back counts against the run's error budget, so a
  // device that keeps failing ends the run instead of waiting for an
  // operator who may not be there.
  void CountFailure() {
    // The count runs over the whole sweep and is not reset for a new size. With an errorLimit of
    // 50, the first 49 failures return and the 50th throws.
    ++st_.retries;
    ++st_.errors;
    if (st_.errors < st_.errorLimit) return;
    LogTooManyErrors(suite_);
    throw RunEnded{kFailure};
  }
  void EndOnStop() const {
    if (StopOnError()) throw RunEnded{kFailure};
  }

  // Writes size bytes over the isochronous endpoint, reads them back over bulk and checks events,
  // endpoint state and data. True means the data matched, false asks Sweep for another attempt,
  // and RunEnded stops the run.
  bool LoopbackOnce(uint32_t size) {
    // Sits inside the retried part, so the user can also stop a loop-back that keeps failing.
    CheckUserAbort();
    // Cleared for each attempt, so that counts from an earlier one do not carry over into the
    // event check below.
    st_.lastStatus = st_.writeEndpoint->ClearIsochCounters();
    if (st_.lastStatus < 0) {
      LogFormatted(logger_, kLevelFail, "Cannot clear Isoch counters\n");
      throw RunEnded{kFailure};
    }
    // Each loop-back sends the same pattern, so without this fill a read that stored nothing could
    // still match the data left from the one before.
    std::memset(st_.readBuffer, 0xCD, kIsochBufferSize);
    // Counted before the write, so a failed attempt also enters the total against which late
    // events are graded.
    ++st_.transfers;
    st_.lastStatus =
        st_.writeEndpoint->DoTransfer(st_.patternBuffer, size, nullptr, kIsochTimeoutMs, kAnyPipe, method_);
    if (st_.lastStatus < 0) {
      LogFormatted(logger_, kLevelFail,
                   "LoopBack Write of %ld(0x%08x) bytes (ISO) Failed (%s)[0x%08x]\n\tPacketSize[0x%08x] "
                   "BufSize[0x%08x] iteration[0x%08x]\n",
                   static_cast<long>(size), size, GetErrorText(suite_, st_.lastStatus),
                   static_cast<uint32_t>(st_.lastStatus), st_.packetSize, kIsochBufferSize, 1u);
      if (st_.lastStatus == kMissedServiceInterval)
        LogFormatted(logger_, kLevelFail, "Host reported missed service interval for this transfer. Will Retry.\n");
      CountFailure();
      EndOnStop();
      return false;
    }
    // A status that is not negative is the number of bytes moved. A short write is repeated
    // without reading back.
    if (static_cast<uint32_t>(st_.lastStatus) != size) {
      LogFormatted(logger_, kLevelFail, "Only %ld of %ld bytes Isoch write completed\n",
                   static_cast<long>(st_.lastStatus), static_cast<long>(size));
      CountFailure();
      return false;
    }
    // The result goes into a local, so lastStatus still holds the write count if the read
    // succeeds.
    const RETURN_CODE n = st_.readEndpoint->DoTransfer(st_.readBuffer, size, nullptr, kIsochTimeoutMs, kAnyPipe,
                                                       method_ | kReadOption);
    if (TransferFailed(n)) {
      LogFormatted(logger_, kLevelError,
                   "LoopBack Read (Bulk) Failed (%s)[0x%08x]\n\tPacketSize[0x%08x] BufSize[0x%08x] "
                   "iteration[0x%08x]\n",
                   GetErrorText(suite_, n), static_cast<uint32_t>(n), st_.packetSize, size, 1u);
      st_.lastStatus |= n;
      CountFailure();
      return false;
    }
    if (static_cast<uint32_t>(n) != size) {
      LogFormatted(logger_, kLevelFail, "Read (Bulk) failed with wrong buffer size. Got [0x%x], expected [0x%x]\n",
                   static_cast<uint32_t>(n), size);
      st_.lastStatus |= kFailure;
      EndOnStop();
      CountFailure();
      return false;
    }
    // The underrun check looks at the write endpoint, the isochronous side of this run. Its codes
    // gather in checkStatus, so one failure still shows in the final result after later loop-backs
    // succeed.
    st_.checkStatus |= CheckIsochUnderrunEvent(st_.writeEndpoint, suite_, st_.intervalExponent, st_.missingEvents,
                                               st_.lateEvents, st_.speed);
    if (st_.checkStatus < 0) EndOnStop();
    const RETURN_CODE read = st_.writeEndpoint->GetEndpointState(&st_.endpointState);
    if (read < 0) {
      LogFormatted(logger_, kLevelFail, "Unable to get endpoint status\n");
      throw RunEnded{read};
    }
    // A wrong state marks lastStatus, but without stopOnError the data compare still runs and
    // decides whether the loop-back is repeated.
    if (st_.endpointState != kRunning) {
      LogEndpointStateError(suite_, kLevelFail, st_.endpointState, kRunning);
      st_.lastStatus |= kFailure;
      EndOnStop();
    }
    // Compares just the size bytes that were sent; the rest of the read buffer still holds the
    // fill value.
    if (CompareLoopbackData(suite_, st_.readBuffer, st_.patternBuffer, size) != 0) {
      st_.lastStatus = kFailure;
      EndOnStop();
      CountFailure();
      return false;
    }
    return true;
  }

  CXHCITestSuite* suite_;
  KXLogger* logger_;
  uint8_t burst_;
  uint8_t mult_;
  uint32_t method_;
  LOOPBACK_TEST_STATE st_;
  std::vector<ISOCH_SLOT> plan_;
};

// ---- the IN run ----

class SuperSpeedInRun {
 public:
  SuperSpeedInRun(CXHCITestSuite* suite, uint8_t burst, uint8_t mult, uint32_t method)
      : suite_(suite), logger_(LoggerOf(suite)), burst_(burst), mult_(mult), method_(method) {}
  // Closes the pair when an exception that Run does not catch passes through. Copying is deleted
  // because two objects would then close the same endpoints.
  ~SuperSpeedInRun() { ClosePair(); }
  SuperSpeedInRun(const SuperSpeedInRun&) = delete;
  SuperSpeedInRun& operator=(const SuperSpeedInRun&) = delete;

  RETURN_CODE Run(uint8_t promptOption1, uint8_t promptOption2) {
    plan_ = IsochSlotPlan(burst_, mult_);
    // Runs before any endpoint is fetched, so the early return has nothing to close. Restart later
    // hands the same identity_ to ReEnumerateAll.
    const LOOPBACK_DEVICE device = FindLoopbackDevice(suite_->XhciServices(), kSuperSpeed, identity_);
    if (!device.found) {
      LogFormatted(logger_, kLevelError, "Failed to find compliance device\n");
      return kOperatorAbort;
    }
    // With a limit of 0 the first failure already meets the limit, so a mutt device gets one
    // attempt per size and no restart.
    retryLimit_ = device.mutt ? 0 : kComplianceRetryLimit;
    try {
      SetUp(promptOption1, promptOption2);
      Sweep();
    } catch (const RunEnded& ended) {
      status_ = ended.code;
    } catch (const SweepEnded&) {
    } catch (RETURN_CODE thrown) {
      status_ |= thrown;
    }
    ClosePair();
    // Without a transfer there is nothing to grade, so the run fails whatever status_ says, and
    // the bits of status_ are kept for the caller.
    if (transfers_ == 0) return kFailure | status_;
    return checkStatus_ | GradeIsochEvents(suite_, lateEvents_, transfers_, missingEvents_, kOverrunAssertion) |
           status_;
  }

 private:
  void SetUp(uint8_t promptOption1, uint8_t promptOption2) {
    // Buffers for the largest slot size of this burst and mult, so no
    // transfer goes beyond them.
    const uint32_t bytes = IsochInBufferSize(burst_, mult_);
    pattern_.resize(bytes);
    read_.assign(bytes, uint8_t{0xCD});
    FillPattern(pattern_.data(), bytes);
    readDelayMs_ = burst_ <= 1 ? kShortBurstDelayMs : kLongBurstDelayMs;
    // Upper bound for the prompt. Both numbers count from zero: burst 3 and mult 1 give 4 * 2 *
    // 1024 = 8192. Widening to 32 bits comes before the arithmetic.
    const uint32_t maxBytes = (uint32_t{burst_} + 1) * (uint32_t{mult_} + 1) * 1024;
    uint32_t value = 0;
    uint32_t start = 1;
    if (ReadSetting("IsochMaxPacketStart", value) && value != 0) {
      start = value & 0xFFFF;
      LogFormatted(logger_, kLevelInfo, "Starting at this size: %ld\n", static_cast<long>(start));
    }
    // Unlike the start size, a value of 0 is accepted here, so the setting can take the delay
    // away.
    if (ReadSetting("IsochDelayBeforeHSRead", value)) {
      readDelayMs_ = value;
      LogFormatted(logger_, kLevelInfo, "Using delay set in IsochDelayBeforeHSRead registry key: %ldms\n",
                   static_cast<long>(value));
    }
    // Set before the prompt, which offers this value and leaves it in place when the answer is not
    // usable.
    packetSize_ = start;
    LogFormatted(logger_, kLevelInfo, "Using %ldms delay between loopback write and loopback read\n",
                 static_cast<long>(readDelayMs_));
    LogFormatted(logger_, kLevelInfo, "Starting Loopback of Isochronous Read with Bulk Write\n");
    if (promptOption1 != 0 && promptOption2 != 0) status_ = AskStart(suite_, "[1 to 1024]", packetSize_, maxBytes, start);
    if (!GetPair()) {
      status_ = kLoopbackPairMissing;
      throw RunEnded{kLoopbackPairMissing};
    }
    LogFormatted(logger_, kLevelInfo, "Mult [%d]  Burst[%d]  Method[%s]\n", mult_, burst_, LoopbackMethodName(method_));
    status_ = ConfigureIsochInLoopback(suite_, write_, readEp_, kSuperSpeed, burst_, mult_, 0, 1);
    if (status_ < 0) throw RunEnded{status_ | kFailure};
  }

  // Fetches both endpoints for SetUp and again for Restart. On failure either pointer may be null,
  // and status_ keeps the code of the service call.
  bool GetPair() {
    CXhciTestServices* services = suite_->XhciServices();
    CEndPoint* write = nullptr;
    CEndPoint* read = nullptr;
    status_ = services ? services->GetLoopBackPair(kIsoch, UsbSuperSpeed, 0, &write, &read, 0, 0) : kFailure;
    write_ = dynamic_cast<CTestDeviceEndPoint*>(write);
    readEp_ = dynamic_cast<CTestDeviceEndPoint*>(read);
    if (write_ != nullptr && readEp_ != nullptr) return true;
    LogFormatted(logger_, kLevelAbort, "Failed to find Loopback device endpoints (%s)[0x%08x]\n",
                 GetErrorText(suite_, status_), static_cast<uint32_t>(status_));
    return false;
  }

  // The pointers stay set, because Sweep opens the same objects again for the next packet size.
  // Null is skipped, as a failed GetPair or a restart can leave it.
  void ClosePair() {
    if (readEp_ != nullptr) (void)readEp_->Close();
    if (write_ != nullptr) (void)write_->Close();
  }

  void Sweep() {
    const uint32_t base = IsochSlotBase(burst_, mult_);
    for (uint32_t p = packetSize_; p <= kSuperSpeedPacketEnd; ++p) {
      // Kept in the member so that Restart can give a freshly fetched endpoint the packet size the
      // sweep had reached.
      packetSize_ = p;
      (void)readEp_->SetMaxPacketSize(p);
      (void)CUIUpdate::DoUpdate(false, false);
      status_ = OpenLoopbackEndpoints(suite_, readEp_, write_);
      if (status_ < 0) return;
      for (const ISOCH_SLOT& slot : plan_) {
        for (uint32_t size : IsochSlotSizes(slot, base, p, false)) {
          LogFormatted(logger_, kLevelInfo, "%d iterations at MaxPacketSize of %ld  TransferSize of %ld \n", 1,
                       static_cast<long>(p), static_cast<long>(size));
          LoopbackSize(size);
        }
      }
      // Closed after each packet size, so the next size is set before the pair is opened again.
      ClosePair();
      if (status_ < 0) return;
    }
  }

  // A restart before a new attempt; false: start the attempt again.
  bool Restart(uint32_t& r) {
    LogFormatted(logger_, kLevelInfo, "Retry #%d\n", static_cast<int>(r));
    // The old endpoints are closed while their objects still exist, which is no longer so after
    // the enumeration.
    ClosePair();
    readEp_ = write_ = nullptr;  // the enumeration ends every endpoint object from before
    if (ReEnumerateAll(suite_, kSuperSpeed, r == 1 ? 1 : 0, identity_) == nullptr) throw RunEnded{kFailure};
    if (!GetPair()) {
      // A missing pair is tolerated on the first retry: r moves to 2 and the caller enumerates
      // once more. At r = 2 it ends the run.
      if (r == 1) {
        r = 2;
        return false;
      }
      status_ = kLoopbackPairMissing;
      throw RunEnded{kFailure};
    }
    // The pair is new after the enumeration, so the steps of SetUp and Sweep are repeated in
    // order: configure, set the packet size, open. A failure in configuring or opening uses up one
    // retry.
    status_ = ConfigureIsochInLoopback(suite_, write_, readEp_, kSuperSpeed, burst_, mult_, 0, 1);
    if (status_ < 0) {
      ++r;
      return false;
    }
    (void)readEp_->SetMaxPacketSize(packetSize_);
    status_ = OpenLoopbackEndpoints(suite_, readEp_, write_);
    if (TransferFailed(status_)) {
      ++r;
      return false;
    }
    LogFormatted(logger_, kLevelInfo, "Continuing test\n");
    return true;
  }

  // Loops one size back until the data matches or the retries run out. r counts failures,
  // including those inside Restart, so a restart that fails leaves fewer attempts for transfers.
  void LoopbackSize(uint32_t size) {
    uint32_t r = 0;
    for (;;) {
      CheckUserAbort();
      if (r != 0) {
        if (r >= retryLimit_) {
          // A failed transfer has left a negative status_, and the sweep moves on to the next
          // size. A short count or a data mismatch can leave a byte count instead, such as 512 of
          // 1024, and that ends the run.
          if (status_ < 0) return;  // the size is given up
          LogFormatted(logger_, kLevelFail, "Failed after maximum retry, aborting test.\n");
          throw RunEnded{kFailure};
        }
        // After a missed service interval the same open endpoints are tried again; other failures
        // go through a restart first. When Restart returns false, r has grown and is checked
        // against the limit again.
        if (status_ != kMissedServiceInterval && !Restart(r)) continue;
      }
      status_ = readEp_->ClearIsochCounters();
      if (status_ < 0) {
        LogFormatted(logger_, kLevelFail, "Cannot clear Isoch counters\n");
        throw RunEnded{kFailure};
      }
      CheckUserAbort();
      // Only the bytes this read can land in are compared; a byte-typed fill
      // value lets the fill be one memset rather than a loop over the buffer.
      std::fill_n(read_.begin(), std::min<size_t>(size, read_.size()), uint8_t{0xCD});
      // Raised before the write, so failed attempts count in the total that GradeIsochEvents
      // receives.
      ++transfers_;
      status_ = write_->DoTransfer(pattern_.data(), size, nullptr, kBulkWriteTimeoutMs, kAnyPipe, method_);
      if (TransferFailed(status_)) {
        LogFormatted(logger_, kLevelFail, "Write (bulk) failed\n");
        ++r;
        continue;
      }
      // The isochronous read starts after this wait, which applies to each attempt and so adds to
      // the length of the whole sweep.
      kx::platform::SleepMs(readDelayMs_);
      const RETURN_CODE n = readEp_->DoTransfer(read_.data(), size, nullptr, kIsochTimeoutMs, kAnyPipe, method_);
      status_ = n;
      if (TransferFailed(n)) {
        LogFormatted(logger_, kLevelError, "Loopback Isoch Read of %ld(0x%08x) bytes Failed (%s)[0x%08x]\n",
                     static_cast<long>(size), size, GetErrorText(suite_, n), static_cast<uint32_t>(n));
        if (n == kMissedServiceInterval)
          LogFormatted(logger_, kLevelFail, "Host reported missed service interval for this transfer. Will Retry.\n");
        ++r;
        continue;
      }
      // A short packet code carries no byte count to compare, so the data decides: bytes that did
      // not arrive still hold 0xCD and differ from the pattern unless it has that value there.
      if (n == kIsochShortPacket) {
        LogFormatted(logger_, kLevelInfo, "Short Packet generated for Isoch Read (0x%x)  TransferSize = 0x%x\n",
                     static_cast<uint32_t>(n), size);
      } else if (static_cast<uint32_t>(n) != size) {
        LogFormatted(logger_, kLevelFail, "Only 0x%x of 0x%x(%ld) bytes Isoch read completed\n",
                     static_cast<uint32_t>(n), size, static_cast<long>(size));
        ++r;
        continue;
      }
      uint8_t state = 0;
      const RETURN_CODE read = readEp_->GetEndpointState(&state);
      if (read < 0) {
        LogFormatted(logger_, kLevelFail, "Unable to get endpoint status\n");
        throw RunEnded{kFailure};
      }
      if (state != kRunning) LogEndpointStateError(suite_, kLevelFail, state, kRunning);
      // Gathers over the whole run. Once it is negative it stays so, and with stopOnError set the
      // next line ends the run.
      checkStatus_ |= CheckIsochOverrunEvent(readEp_, suite_, 1, missingEvents_, lateEvents_, kSuperSpeed);
      if (checkStatus_ < 0 && suite_->stopOnError != 0) throw RunEnded{kFailure};
      // A mismatch raises r and leaves status_ alone, so with a retry limit of 0 and a full byte
      // count the first mismatch ends the run.
      if (CompareLoopbackData(suite_, read_.data(), pattern_.data(), size) != 0) {
        ++r;
        continue;
      }
      return;
    }
  }

  CXHCITestSuite* suite_;
  KXLogger* logger_;
  uint8_t burst_;
  uint8_t mult_;
  uint32_t method_;
  std::vector<ISOCH_SLOT> plan_;
  TEST_DEVICE_IDENTITY identity_;
  uint32_t retryLimit_ = kComplianceRetryLimit;
  std::vector<uint8_t> pattern_;
  // The data buffer of the isochronous read; the endpoint it comes from is readEp_.
  std::vector<uint8_t> read_;
  CTestDeviceEndPoint* write_ = nullptr;
  CTestDeviceEndPoint* readEp_ = nullptr;
  uint32_t readDelayMs_ = kShortBurstDelayMs;
  uint32_t packetSize_ = 1;
  // Overwritten by nearly each step, so it tells how the latest one went, while checkStatus_
  // collects event failures until the end.
  RETURN_CODE status_ = 0;
  RETURN_CODE checkStatus_ = 0;
  uint32_t transfers_ = 0;
  uint32_t lateEvents_ = 0;
  uint32_t missingEvents_ = 0;
};

}  // namespace

// The null test comes first because the run uses the suite without checking it again. The run
// object is a temporary that lives until Run has returned.
RETURN_CODE RunIsochOutLoopbackSS(CXHCITestSuite* suite, uint8_t burst, uint8_t mult, uint8_t promptOption1,
                                  uint8_t promptOption2, uint32_t method) {
  if (suite == nullptr) return kFailure;
  return SuperSpeedOutRun(suite, burst, mult, method).Run(promptOption1, promptOption2);
}

// Same guard as for the OUT run. The temporary is destroyed after the result is formed, and its
// destructor then closes the pair once more.
RETURN_CODE RunIsochInLoopbackSS(CXHCITestSuite* suite, uint8_t burst, uint8_t mult, uint8_t promptOption1,
                                 uint8_t promptOption2, uint32_t method) {
  if (suite == nullptr) return kFailure;
  return SuperSpeedInRun(suite, burst, mult, method).Run(promptOption1, promptOption2);
}
