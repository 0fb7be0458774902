// The bulk and interrupt loop-back engine: one configuration of the
// compliance device's loop-back pair, written (posted) and read back
// (synchronously) at every page offset of a 4 KiB page or as one large
// contiguous block, compared, and retried after the device was reset or
// power-cycled.
#include "hostctl/bulk_loopback.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <benchcore/Helper.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <probeservices/loopback.h>
#include <rigservices/endpoint.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Both codes have bit 31 set, so Failed() is true for an operator abort too. Neither has bit 30,
// so Warning() is false for both.
constexpr RETURN_CODE kGeneralFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kOperatorAbort = static_cast<RETURN_CODE>(0x90000000u);
// A return code carries the failure bit on top, the warning bit below it and, for a transfer, the
// number of bytes moved in the low 24 bits.
constexpr uint32_t kFailBit = 0x80000000u;
constexpr uint32_t kWarningBit = 0x40000000u;
constexpr uint32_t kLengthMask = 0x00FFFFFFu;
constexpr uint32_t kByteStep = 0x01010101u;
// Five 4 KiB pages: a transfer of 16384 bytes that starts anywhere in the first page still ends
// inside the buffer (4095 + 16384 = 20479).
constexpr uint32_t kScatterGatherBufferBytes = 20480;
constexpr uint32_t kDeviceRetryLimit = 1000;
constexpr uint32_t kComplianceRetries = 3;
constexpr uint32_t kOpenAttempts = 4;
constexpr uint32_t kWriteWaitMs = 500;
constexpr uint32_t kContiguousIterations = 10;
constexpr uint32_t kMaxAskedLength = 16384;
// The speeds are compared with <= and >= below, so their order matters and not just their values.
constexpr int32_t kFullSpeed = 1;
constexpr int32_t kHighSpeed = 2;
constexpr int32_t kSuperSpeed = 3;

bool Failed(RETURN_CODE code) { return (static_cast<uint32_t>(code) & kFailBit) != 0; }
// Negative only as a warning: counts as done.
bool Warning(RETURN_CODE code) { return (static_cast<uint32_t>(code) & kWarningBit) != 0; }

// A transfer moved all of `length`, or ended with a warning.
bool MovedAll(RETURN_CODE code, uint32_t length) {
  // For a length of 1024, code 0x00000400 passes, 0x00000200 is a short transfer and fails,
  // 0xC0000000 passes as a warning and 0x80000000 fails.
  if (Failed(code)) return Warning(code);
  return (static_cast<uint32_t>(code) & kLengthMask) == length;
}

KXLogger* LoggerOf(const KXHelper* helper) { return helper ? helper->GetLogger() : nullptr; }

// What one run derives from its configuration.
struct RunShape {
  uint32_t length = 0;
  uint32_t iterations = 0;
  uint32_t bufferBytes = 0;
  bool pageOffsets = false;
  uint32_t timeout = 0;
  // The failed try that reaches this count ends the run; with 0 the first one does.
  uint32_t retryLimit = 0;
};

RunShape ShapeOf(const LOOPBACK_CONFIG& c, const LOOPBACK_DEVICE& device) {
  RunShape s;
  const uint32_t perBurst = BytesPerBurst(c.maxPacket, c.burst);
  const bool contiguous = (c.options & LOOPBACK_CONTIGUOUS) != 0;
  if (contiguous) {
    // A contiguous run is one long block that fills its buffer exactly. There is no room to shift
    // it, so pageOffsets stays false.
    s.length = ContiguousTransferLength(device.mutt, perBurst);
    s.iterations = c.shortMode ? 1 : kContiguousIterations;
    s.bufferBytes = s.length;
  } else {
    s.length = ScatterGatherTransferLength(c.speed, perBurst);
    // The burst counts from zero: 0 still gives one iteration and 15 gives 16.
    s.iterations = c.burst + 1u;
    s.bufferBytes = kScatterGatherBufferBytes;
    s.pageOffsets = !c.shortMode;
  }
  s.timeout = LoopbackTimeout(c.speed, c.type);
  // A MUTT gets no retry, so its first failed iteration is final; the compliance device may fail
  // twice in a row and still go on.
  s.retryLimit = device.mutt ? 0 : kComplianceRetries;
  return s;
}

void LogRunHeader(KXLogger* logger, const LOOPBACK_CONFIG& c) {
  LogFormatted(logger, kLevelInfo, "Device Speed[%s]   Endpoint Type[%s]   MaxPacketSize[%d]  MaxBurst[%d]\n",
               GetDeviceSpeedName(c.speed), EndpointTypeName(c.type), static_cast<int>(c.maxPacket),
               static_cast<int>(c.burst));
  if (c.type == kTransferInterrupt) {
    LogFormatted(logger, kLevelInfo, "bInterval[%d]\n", c.speed <= kFullSpeed ? 4 : 2);
  }
  LogFormatted(logger, kLevelInfo, "Test Type[ %s  %s ]\n",
               (c.options & LOOPBACK_CONTIGUOUS) ? "Contiguous Buffer" : "Scatter/Gather Buffer",
               LoopbackMethodName(c.options));
  LogFormatted(logger, kLevelInfo, "Bytes per burst for this test = %ld\n",
               static_cast<long>(BytesPerBurst(c.maxPacket, c.burst)));
}

class EngineRun {
 public:
  // Services and configuration are held by reference and must outlive the run.
  EngineRun(const LOOPBACK_ENGINE_SERVICES& s, const LOOPBACK_CONFIG& c) : s_(s), c_(c), logger_(LoggerOf(s.helper)) {}

  RETURN_CODE Run() {
    device_ = s_.findDevice();
    // A missing device is returned as an operator abort, before any buffer or endpoint exists.
    if (!device_.found) {
      LogFormatted(logger_, kLevelError, "Failed to find compliance device\n");
      return kOperatorAbort;
    }
    LogRunHeader(logger_, c_);
    shape_ = ShapeOf(c_, device_);
    if (c_.shortMode) {
      if (!c_.quiet) {
        LogFormatted(logger_, kLevelInfo,
                     "**** Debug Short Test.  Please run in compliance mode for Complete test.\n");
      }
      // The length is asked for in short mode alone. The prompt has to come before the buffers are
      // made, as the answer may enlarge them.
      if (c_.askLength && !AskLength()) return kOperatorAbort;
    }
    write_.assign(shape_.bufferBytes, 0);
    read_.assign(shape_.bufferBytes, 0);
    const RETURN_CODE opened = OpenEndpoints();
    // Returned without ClosePair, since the last attempt left no pair open.
    if (Failed(opened)) return opened;
    const RETURN_CODE result = RunOffsets();
    // Reached on every outcome of RunOffsets, also after a failed recovery has closed the pair
    // already, so closePair must accept being called twice.
    ClosePair();
    return result;
  }

 private:
  bool AskLength() {
    uint32_t length = shape_.length;
    // With no prompt to ask, or a prompt that failed, the run ends as aborted instead of going on
    // with the default length.
    if (!s_.askLength || Failed(s_.askLength(length))) return false;
    // Held to the range here as well, whatever the prompt returns: 0 becomes 1 and 20000 becomes
    // 16384.
    shape_.length = std::clamp<uint32_t>(length, 1, kMaxAskedLength);
    // The asked length lies at page offset 0 of buffers at least that long.
    shape_.bufferBytes = std::max(shape_.bufferBytes, shape_.length);
    return true;
  }

  // Changes the burst the endpoints are opened with and nothing else; transfer length and
  // iteration count still follow the configured burst.
  uint8_t OpenBurst() const {
    // The compliance device takes its SuperSpeed bulk pairs at burst 2 at least.
    if (device_.complianceDevice && c_.speed >= kSuperSpeed && c_.type == kTransferBulk && c_.burst <= 1) return 2;
    return c_.burst;
  }

  RETURN_CODE OpenEndpoints() {
    RETURN_CODE result = 0;
    // At most four opens with three re-enumerations between them. The first recovery may try a
    // reset, the later ones do not, and after the fourth failure the code of that open is
    // returned.
    for (uint32_t attempt = 1; attempt <= kOpenAttempts; ++attempt) {
      result = s_.openPair(OpenBurst());
      if (!Failed(result)) {
        pairOpen_ = true;
        return result;
      }
      // Failed opens count toward the same total that RunOffsets holds against the device retry
      // limit.
      ++deviceRetries_;
      if (attempt == kOpenAttempts) return result;
      // The device is brought back first, a MUTT too: a bus that lost it
      // ends the run as lost, a MUTT that came back ends with its own code.
      if (!s_.reEnumerate(attempt == 1)) return kGeneralFailure;
      if (device_.mutt) return result;
    }
    return result;
  }

  void ClosePair() {
    if (s_.closePair) s_.closePair();
    pairOpen_ = false;
  }

  bool Aborted() {
    // The abort request is looked at first and, when set, ends the check without calling update().
    // Of the codes update() can return, the operator abort alone counts here.
    if ((s_.abortRequested && s_.abortRequested()) || s_.update() == kOperatorAbort) {
      LogSuiteText(kLevelAbort, "User aborted the test early.  Must run again.\n");
      return true;
    }
    return false;
  }

  RETURN_CODE RunOffsets() {
    if (!c_.quiet && (c_.type == kTransferBulk || c_.speed >= kHighSpeed)) {
      LogFormatted(logger_, kLevelInfo, "%ld Iterations for PageOffset %ld to %ld  TransferLength = %ld\n",
                   static_cast<long>(shape_.iterations), 0L, static_cast<long>(kPageOffsetEnd),
                   static_cast<long>(shape_.length));
    }
    // The end is inclusive. Without page offsets the loop runs once, at offset 0.
    const uint32_t lastOffset = shape_.pageOffsets ? kPageOffsetEnd : 0;
    for (uint32_t offset = 0; offset <= lastOffset; ++offset) {
      if (!c_.quiet && PageOffsetLineShown(c_.speed, c_.type, offset)) {
        LogFormatted(logger_, kLevelInfo, "%ld Iterations PageOffset =  %ld/%ld  TransferLength = %ld\n",
                     static_cast<long>(shape_.iterations), static_cast<long>(offset),
                     static_cast<long>(kPageOffsetEnd), static_cast<long>(shape_.length));
      }
      if (s_.update() == kOperatorAbort) {
        LogSuiteText(kLevelAbort, "User aborted the test early.  Must run again.\n");
        return kOperatorAbort;
      }
      if (RunIterations(offset)) return result_;
      // The total covers the whole run, while the retry count starts again after each good
      // iteration. A device that keeps failing now and then, but recovers, is stopped here. It is
      // checked between offsets, so the total may have passed the limit, hence >=.
      if (shape_.pageOffsets && deviceRetries_ >= kDeviceRetryLimit) {
        LogFormatted(logger_, kLevelInfo, "Aborting test after %d device retries\n",
                     static_cast<int>(kDeviceRetryLimit));
        return result_;
      }
    }
    return result_;
  }

  void LogFailureAt(uint32_t offset, uint32_t k, uint32_t r) {
    LogFormatted(logger_, kLevelFail, "Failure at: PageOffset(%ld)  Iteration(%d)  Retry(%d)\n",
                 static_cast<long>(offset), static_cast<int>(k), static_cast<int>(r));
  }

  // A failed attempt: counted, and the same iteration runs again (after the
  // recovery of the retry step).
  void CountFailure(uint32_t& r) {
    // Two counts with different lives: deviceRetries_ grows over the whole run, while r belongs to
    // the current iteration and goes back to 0 when it succeeds.
    ++deviceRetries_;
    ++r;
  }

  // True when the run ends (result_ holds its code).
  // r counts the failed tries of this iteration: with a limit of 3 the
  // third failure ends the run, after "Retry #1" and "Retry #2".
  bool Recover(uint32_t r) {
    if (r >= shape_.retryLimit || s_.stopOnError) {
      // A short read leaves a plain byte count in result_, such as 0x200 of 0x400, which Failed()
      // would let pass. It is replaced by a failure here, while a real error code is kept.
      if (!Failed(result_)) {
        LogFormatted(logger_, kLevelFail, "Failed after maximum retry, aborting test.\n");
        result_ = kGeneralFailure;
      }
      return true;
    }
    LogFormatted(logger_, kLevelInfo, "Retry #%d\n", static_cast<int>(r));
    ClosePair();
    // The first retry lets the device be reset, later ones skip that step. The pair was closed
    // just before, because its endpoints belong to the device as it was.
    if (!s_.reEnumerate(r == 1)) {
      result_ = kGeneralFailure;
      return true;
    }
    return false;
  }

  // True when the run ends (result_ holds its code).
  bool RunIterations(uint32_t offset) {
    uint32_t r = 0;
    // k advances at the bottom of the loop alone, after a good comparison. Every continue
    // therefore repeats the same iteration with r one higher.
    for (uint32_t k = 0; k < shape_.iterations;) {
      if (Aborted()) {
        result_ = kOperatorAbort;
        return true;
      }
      // Both buffers are cleared in full, not just the part in use, because the comparison below
      // covers them whole. A read that lands outside its window is found that way.
      std::fill(write_.begin(), write_.end(), 0);
      std::fill(read_.begin(), read_.end(), 0);
      uint8_t* w = write_.data() + offset;
      uint8_t* rd = read_.data() + offset;
      // The low byte of k is repeated in all four bytes of the start value: k = 3 gives
      // 0x03030303, and 255 gives 0xFFFFFFFF without overflow. Data left over from the previous
      // iteration would therefore not match.
      LoopbackSetBuffer(w, shape_.length, c_.maxPacket, (k % 256u) * kByteStep, kByteStep);
      if (r > 0) {
        // Recovery stands at the start of the next try, after the abort check, so the operator can
        // stop the run before the device is enumerated again.
        if (Recover(r)) return true;
        const RETURN_CODE reopened = s_.openPair(OpenBurst());
        // A reopen that ends with a warning is good enough to go on. A real failure uses up one of
        // this iteration's tries and leads to another recovery.
        if (Failed(reopened) && !Warning(reopened)) {
          result_ = reopened;
          CountFailure(r);
          continue;
        }
        pairOpen_ = true;
        LogFormatted(logger_, kLevelInfo, "Continuing test\n");
      }
      // The write is posted before the read, since the device can return no more than it was sent
      // and the read does not come back until it is done. The buffer must stay untouched until
      // writeStatus has ended the write.
      const RETURN_CODE posted = s_.postWrite(w, shape_.length, shape_.timeout, c_.options);
      if (Failed(posted)) {
        result_ = posted;
        LogFormatted(logger_, kLevelFail, "Posting of Write Loopback Failed for size (0x%08x) (%s)[0x%08x]\n",
                     shape_.length, GetErrorText(CurrentSuite(), posted), static_cast<uint32_t>(posted));
        LogFailureAt(offset, k, r);
        CountFailure(r);
        if (s_.stopOnError) return true;
        continue;
      }
      const RETURN_CODE got = s_.read(rd, shape_.length, shape_.timeout, c_.options);
      if (!MovedAll(got, shape_.length)) {
        (void)s_.writeStatus(kWriteWaitMs);
        // The write was waited for just above and its status dropped, so that it is not left
        // running on a buffer the next try clears.
        result_ = got;
        LogFormatted(logger_, kLevelFail, "Read Loopback Failed for size (0x%08x) (%s)[0x%08x]\n", shape_.length,
                     GetErrorText(CurrentSuite(), got), static_cast<uint32_t>(got));
        LogFailureAt(offset, k, r);
        CountFailure(r);
        if (s_.stopOnError) return true;
        continue;
      }
      const RETURN_CODE written = s_.writeStatus(kWriteWaitMs);
      // The data did come back, yet the write did not report all its bytes. This is final: it is
      // neither counted nor retried.
      if (!MovedAll(written, shape_.length)) {
        LogWriteLoopbackFailed(logger_, shape_.length, GetErrorText(CurrentSuite(), written), written);
        LogFailureAt(offset, k, r);
        result_ = kGeneralFailure;
        return true;
      }
      // Also replaces the code of an earlier failed try, so an iteration that succeeds on a retry
      // leaves no failure behind.
      result_ = written;
      if (write_ != read_) {
        LogFormatted(logger_, kLevelFail, "Loopback write/read buffer compare failure\n");
        DumpBufferDifference(s_.helper, rd, w, shape_.length, shape_.length);
        result_ = kGeneralFailure;
        LogFailureAt(offset, k, r);
        CountFailure(r);
        // stopOnError is not tested here as it is after a failed transfer; Recover does that at
        // the start of the next pass.
        continue;
      }
      ++k;
      r = 0;
    }
    return false;
  }

  const LOOPBACK_ENGINE_SERVICES& s_;
  const LOOPBACK_CONFIG& c_;
  KXLogger* logger_;
  LOOPBACK_DEVICE device_;
  RunShape shape_;
  // Sized once in Run and not resized afterwards, so the pointers given to a posted write stay
  // valid for the whole run.
  std::vector<uint8_t> write_;
  std::vector<uint8_t> read_;
  RETURN_CODE result_ = 0;
  uint32_t deviceRetries_ = 0;
  bool pairOpen_ = false;
};

// The engine's steps on the rig's test services.
class StackLoopback {
 public:
  StackLoopback(CXHCITestSuite* suite, int32_t speed, uint8_t type, uint16_t maxPacket, CTestDevice* device)
      : suite_(suite), services_(suite->XhciServices()), speed_(speed), type_(type), maxPacket_(maxPacket),
        device_(device) {}
  // Ends a write still in flight and closes the endpoints on every way out, before the members go.
  ~StackLoopback() { Close(); }
  StackLoopback(const StackLoopback&) = delete;
  StackLoopback& operator=(const StackLoopback&) = delete;

  // A device handed in is used as it is: the rig services search only on
  // the thread that created them, and the caller found it there.
  LOOPBACK_DEVICE Find() {
    // The identity is kept on both paths, because ReEnumerate needs it to find the same device
    // again.
    if (device_ == nullptr) return FindLoopbackDevice(services_, speed_, identity_);
    identity_ = TestDeviceIdentityOf(device_);
    LOOPBACK_DEVICE found;
    found.found = true;
    found.mutt = device_->IsMuttType();
    found.complianceDevice = !found.mutt;
    return found;
  }

  RETURN_CODE Open(uint8_t burst) {
    // An open pair is closed first, so opening again cannot leave the old endpoints behind.
    Close();
    if (services_ == nullptr) return kGeneralFailure;
    const auto type = static_cast<tagTS_USB_ENDPOINT_TYPE>(type_);
    const RETURN_CODE result = CommonGetLoopbackPair(suite_, services_, &read_, type, burst, &write_, type, burst,
                                                     static_cast<_USB_DEVICE_SPEED>(speed_), maxPacket_);
    // A failed call may have filled one of the two pointers; closing here leaves both null. The
    // event is made once, at the first good open, and kept for later ones until ReEnumerate drops
    // it.
    if (Failed(result)) Close();
    if (!Failed(result) && event_ == nullptr) event_ = std::make_unique<CTSEvent>(services_->GetTSInterface());
    return result;
  }

  void Close() {
    // A write still in flight ends before its buffer or endpoint goes.
    if (event_ != nullptr) event_->EndPendingRequest();
    if (read_ != nullptr) read_->Close();
    if (write_ != nullptr) write_->Close();
    // With the pointers cleared a second Close does nothing to them, and PostWrite and Read answer
    // with a general failure until Open has succeeded again.
    read_ = write_ = nullptr;
  }

  bool ReEnumerate(bool tryResetFirst) {
    Close();
    // Dropped after Close, which needs the event to end a pending write. The next successful Open
    // makes a new one.
    event_.reset();
    // Off the services' own thread nothing can be enumerated again: the
    // failed iteration ends the run.
    if (device_ != nullptr) return false;
    return ReEnumerateAll(suite_, static_cast<uint32_t>(speed_), tryResetFirst ? 1 : 0, identity_) != nullptr;
  }

  RETURN_CODE PostWrite(uint8_t* buffer, uint32_t length, uint32_t timeout, uint32_t options) {
    if (write_ == nullptr || event_ == nullptr) return kGeneralFailure;
    // Passing the event lets the call return once the write is posted, and WriteStatus collects
    // the result later. Read passes none and waits for its data.
    return write_->DoTransfer(buffer, length, event_.get(), timeout, 255, options);
  }

  RETURN_CODE Read(uint8_t* buffer, uint32_t length, uint32_t timeout, uint32_t options) {
    if (read_ == nullptr) return kGeneralFailure;
    return read_->DoTransfer(buffer, length, nullptr, timeout, 255, options);
  }

  RETURN_CODE WriteStatus(uint32_t milliseconds) {
    if (event_ == nullptr) return kGeneralFailure;
    if (event_->WaitOnEvent(milliseconds) != 0) {
      // Not done in time: it is ended here, so that no write outlives the
      // wait that gave up on it, and reported as failed.
      event_->EndPendingRequest();
      return kGeneralFailure;
    }
    return event_->GetStatus(false);
  }

 private:
  CXHCITestSuite* suite_;
  CXhciTestServices* services_;
  int32_t speed_;
  uint8_t type_;
  uint16_t maxPacket_;
  CTestDevice* device_;
  TEST_DEVICE_IDENTITY identity_;
  CEndPoint* read_ = nullptr;
  CEndPoint* write_ = nullptr;
  std::unique_ptr<CTSEvent> event_;
};

RETURN_CODE AskTransferLength(CXHCITestSuite* suite, uint32_t& length) {
  CUserInput* input = suite->UserInput();
  // No input object counts as an abort, which AskLength turns into the end of the run.
  if (input == nullptr) return kOperatorAbort;
  // Asked modally: the operator's input keeps to its bounds only in a prompt
  // the call waits for (an asynchronous one takes any number).
  return input->GetInteger("Pick Transfer length", "[1 to 16384]", &length, false, 0xFFFFFFFFu, nullptr,
                           kMaxAskedLength, 1, nullptr);
}

}  // namespace

LOOPBACK_DEVICE FindLoopbackDevice(CXhciTestServices* services, int32_t speed, TEST_DEVICE_IDENTITY& identity) {
  constexpr uint32_t kFullSpeedSettleMs = 1000;
  LOOPBACK_DEVICE found;
  // Returns with found false and leaves identity as it was. A search that finds nothing, by
  // contrast, overwrites it below.
  if (services == nullptr) return found;
  // Full-speed devices get a second to settle before the search, since one that is not yet
  // enumerated would be missed.
  if (speed == kFullSpeed) kx::platform::SleepMs(kFullSpeedSettleMs);
  // Another device of the speed (a hub, a keyboard) may come first: the
  // device under test is the first test device.
  CDevice* device = services->FindFirstDevice(SpeedToDeviceType(speed));
  while (device != nullptr && dynamic_cast<CTestDevice*>(device) == nullptr) device = services->FindNextDevice();
  identity = TestDeviceIdentityOf(device);
  auto* testDevice = dynamic_cast<CTestDevice*>(device);
  if (testDevice == nullptr) return found;
  found.found = true;
  found.mutt = testDevice->IsMuttType();
  // For a device that was found exactly one of the two flags is true; when none was found both
  // keep their defaults.
  found.complianceDevice = !found.mutt;
  return found;
}

TEST_STATUS LogWriteLoopbackFailed(KXLogger* logger, uint32_t length, const char* text, RETURN_CODE code) {
  // A null text is printed as an empty string, because passing null for %s is undefined.
  return LogFormatted(logger, kLevelFail, "Write LB Failed sz (0x%08x) (%s)[0x%08x]\n", length, text ? text : "",
                      static_cast<uint32_t>(code));
}

RETURN_CODE RunLoopbackEngine(const LOOPBACK_ENGINE_SERVICES& services, const LOOPBACK_CONFIG& config) {
  // The run object lives for this one call, so retry counts and the last result do not carry over
  // into the next configuration.
  EngineRun run(services, config);
  return run.Run();
}

RETURN_CODE RunBulkInterruptLoopback(CXHCITestSuite* suite, int32_t speed, uint8_t type, uint8_t shortMode,
                                     uint8_t askLength, uint32_t options, uint16_t maxPacket, uint8_t burst,
                                     uint8_t quiet, CTestDevice* device) {
  if (suite == nullptr) return kOperatorAbort;
  // Declared before the services, whose lambdas capture it by reference. That holds because the
  // engine returns before either goes out of scope, and the destructor closes whatever is still
  // open.
  StackLoopback stack(suite, speed, type, maxPacket, device);
  LOOPBACK_ENGINE_SERVICES s;
  s.helper = suite;
  // Read once, at the start; a change to the suite's setting during the run has no effect on it.
  s.stopOnError = suite->stopOnError != 0;
  s.findDevice = [&] { return stack.Find(); };
  s.openPair = [&](uint8_t b) { return stack.Open(b); };
  s.closePair = [&] { stack.Close(); };
  s.reEnumerate = [&](bool reset) { return stack.ReEnumerate(reset); };
  s.postWrite = [&](uint8_t* b, uint32_t l, uint32_t t, uint32_t o) { return stack.PostWrite(b, l, t, o); };
  s.read = [&](uint8_t* b, uint32_t l, uint32_t t, uint32_t o) { return stack.Read(b, l, t, o); };
  s.writeStatus = [&](uint32_t ms) { return stack.WriteStatus(ms); };
  s.update = [] { return CUIUpdate::DoUpdate(false, false); };
  s.abortRequested = [] { return CUIUpdate::GetUIUpdate()->AbortFunction(); };
  s.askLength = [suite](uint32_t& length) { return AskTransferLength(suite, length); };
  LOOPBACK_CONFIG c;
  c.speed = speed;
  c.type = type;
  c.shortMode = shortMode != 0;
  c.askLength = askLength != 0;
  c.options = options;
  c.maxPacket = maxPacket;
  c.burst = burst;
  c.quiet = quiet != 0;
  return RunLoopbackEngine(s, c);
}
