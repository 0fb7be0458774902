// TD 5.09 through the normal test stack, in two forms: the short control
// read (a configuration descriptor read into a buffer twice its total
// length must end at the total length and leave the rest untouched), and
// short bulk and interrupt IN reads of the compliance device's loop-back
// pair (two reads queued before each write, each ended by a short packet).
#include "hostctl/bulk_loopback.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"
#include "hostctl/suite_start.h"

#include <benchcore/UIUpdate.h>
#include <platform/clock.h>
#include <probeservices/loopback.h>
#include <rigservices/device.h>
#include <rigservices/endpoint.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/xhci_ts_interface.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <vector>

namespace {

constexpr RETURN_CODE kGeneralFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kOperatorAbort = static_cast<RETURN_CODE>(0x90000000u);
// Bit 30 is set and bit 31 is clear, so neither Failed() nor HardFailure() objects to this code.
// CompletedShort() compares against the exact value.
constexpr RETURN_CODE kShortPacket = static_cast<RETURN_CODE>(0x4000400Eu);
constexpr uint32_t kFailBit = 0x80000000u;
constexpr uint32_t kWarningBit = 0x40000000u;
constexpr uint32_t kLengthMask = 0x00FFFFFFu;
constexpr uint32_t kDescriptorReads = 1000;
constexpr uint8_t kConfigurationDescriptor = 2;
constexpr uint32_t kConfigurationHeader = 9;
constexpr uint32_t kFullSpeedSettleMs = 1000;
constexpr std::array<uint32_t, 2> kMethods{LOOPBACK_EVENT_DATA, LOOPBACK_IOC};
constexpr std::array<uint32_t, 2> kRequestSizes{1024, 6144};
constexpr uint32_t kShortTransferOption = 0x08;
// Counted over the whole run, unlike kComplianceRetries, which bounds the retries of one transfer
// size.
constexpr uint32_t kRetryLimitTotal = 1000;
constexpr uint32_t kComplianceRetries = 3;
constexpr uint32_t kRead1TimeoutMs = 1000;
constexpr uint32_t kRead2TimeoutMs = 2000;
constexpr uint32_t kWriteTimeoutMs = 1000;
// Each wait is 1000 ms longer than the timeout handed to the same read when it is posted (2000
// against 1000, 3000 against 2000), so a stuck read can run into its own timeout before Settle()
// resorts to cancelling.
constexpr uint32_t kRead1WaitMs = 2000;
constexpr uint32_t kRead2WaitMs = 3000;
// Caps the upper end of the logged size range: 1 to 1024 for a 1024 byte request, 1 to 4095 for a
// 6144 byte one.
constexpr uint32_t kMaxShortTransfer = 4095;
constexpr int32_t kFullSpeed = 1;
constexpr int32_t kSuperSpeed = 3;

// Tests bit 31 alone, so a code with the warning bit as well still counts. 0xC0000000 is Failed()
// but not HardFailure(), 0x80000000 is both; which of the two a step uses decides whether it
// tolerates warnings.
bool Failed(RETURN_CODE code) { return (static_cast<uint32_t>(code) & kFailBit) != 0; }
// A failure that is not only a warning.
bool HardFailure(RETURN_CODE code) { return Failed(code) && (static_cast<uint32_t>(code) & kWarningBit) == 0; }

// For the log helpers that are not handed a suite. The result is null while no suite is current.
KXLogger* ModuleLogger() {
  CXHCITestSuite* suite = CurrentSuite();
  return suite ? suite->GetLogger() : nullptr;
}

}  // namespace

// ---- the short control read ----

TEST_STATUS LogDescriptorLengthMismatch(CXHCITestSuite* suite, const uint16_t& expected, const uint16_t& expectedHex,
                                        const uint32_t& read, const uint32_t& readHex) {
  // Each value is passed twice because the format prints it in decimal and in hex, as in "Expected
  // 32(0x20) read 64(0x40)".
  return LogFormatted(suite ? suite->GetLogger() : nullptr, kLevelError, "Expected %d(0x%x) read %d(0x%x)\n",
                      static_cast<int>(expected), static_cast<unsigned>(expectedHex), static_cast<int>(read),
                      static_cast<unsigned>(readHex));
}

TEST_STATUS LogDescriptorDataCorruption(const uint32_t& offset, const uint16_t& length) {
  return LogFormatted(ModuleLogger(), kLevelError, "Data corruption %d bytes after %d byte descriptor\n",
                      static_cast<int>(offset), static_cast<int>(length));
}

TEST_STATUS LogErrorLineEnd() { return LogFormatted(ModuleLogger(), kLevelError, "\n"); }

// Judges one read of the descriptor. The buffer must hold twice totalLength bytes and must have
// been zeroed before the read, because a nonzero byte in the second half is taken as data written
// past the descriptor's end. A failed read is returned unchanged, and its buffer is not looked at.
RETURN_CODE CheckShortDescriptorRead(CXHCITestSuite* suite, RETURN_CODE result, const uint8_t* buffer,
                                     uint16_t totalLength) {
  if (Failed(result)) return result;
  // A code without the fail bit is taken as the number of bytes read.
  const auto count = static_cast<uint32_t>(result);
  if (count != totalLength) {
    LogDescriptorLengthMismatch(suite, totalLength, totalLength, count, count);
    return result;
  }
  const uint8_t* behind = buffer + totalLength;
  const uint8_t* first = std::find_if(behind, behind + totalLength, [](uint8_t b) { return b != 0; });
  if (first == behind + totalLength) return result;
  // Counted from the end of the descriptor, not from the start of the buffer: with a 32 byte
  // descriptor, a nonzero byte at index 35 gives offset 3.
  const auto offset = static_cast<uint32_t>(first - behind);
  LogDescriptorDataCorruption(offset, totalLength);
  KXLogger* logger = suite ? suite->GetLogger() : nullptr;
  // Dumps the whole second half on one log line, which is why the newline is logged separately
  // after the loop.
  for (uint32_t i = 0; i < totalLength; ++i) LogFormatted(logger, kLevelError, "%02x ", behind[i]);
  LogErrorLineEnd();
  return kGeneralFailure;
}

// Reads the nine byte configuration header to learn the total length, then repeats the oversized
// read kDescriptorReads times and has CheckShortDescriptorRead() judge each one. A missing suite
// or device gives kOperatorAbort, which carries the fail bit and so fails the calling test.
RETURN_CODE ShortPacketControlBody(CXHCITestSuite* suite, int32_t speed, uint32_t method) {
  if (suite == nullptr) return kOperatorAbort;
  KXLogger* logger = suite->GetLogger();
  // The pause has to come before the device lookup below, so that a full speed device has had its
  // time when it is searched for.
  if (speed == kFullSpeed) kx::platform::SleepMs(kFullSpeedSettleMs);
  CXhciTestServices* services = suite->XhciServices();
  CDevice* device = services ? services->FindFirstDevice(SpeedToDeviceType(speed)) : nullptr;
  if (device == nullptr) {
    LogFormatted(logger, kLevelError, "Failed to find device\n");
    return kOperatorAbort;
  }
  LogFormatted(logger, kLevelInfo, "Device Speed[%s]  Method[%s]\n", GetDeviceSpeedName(speed),
               LoopbackMethodName(method));
  std::array<uint8_t, kConfigurationHeader> header{};
  const RETURN_CODE first =
      device->GetDescriptor(kConfigurationDescriptor, 0, 0, header.data(), kConfigurationHeader);
  // Warnings pass here, but the low 24 bits must still report the complete header; with fewer than
  // nine bytes the length field read next could not be relied on.
  if (HardFailure(first) || (static_cast<uint32_t>(first) & kLengthMask) < kConfigurationHeader) {
    LogFormatted(logger, kLevelError, "Error getting configuration descriptor 0x%x", static_cast<uint32_t>(first));
    return first;
  }
  // The total length is stored low byte first in bytes 2 and 3: 0x2C and 0x01 give 0x012C, or 300,
  // and the buffer then takes 600 bytes.
  const auto totalLength = static_cast<uint16_t>(header[2] | (header[3] << 8));
  std::vector<uint8_t> buffer(2u * totalLength);
  RETURN_CODE result = 0;
  RETURN_CODE failure = 0;
  for (uint32_t i = 0; i < kDescriptorReads; ++i) {
    LogFormatted(logger, kLevelInfo, "Iteration %d\n", static_cast<int>(i));
    // Zeroed again for each read, since a byte left from an earlier iteration would otherwise be
    // reported as an overrun of this one.
    std::fill(buffer.begin(), buffer.end(), 0);
    const RETURN_CODE read = device->GetDescriptor(kConfigurationDescriptor, 0, 0, buffer.data(),
                                                   static_cast<uint32_t>(buffer.size()));
    result = CheckShortDescriptorRead(suite, read, buffer.data(), totalLength);
    // A failure does not stop the loop. The latest failing code is kept apart from result, so that
    // a later good read cannot hide it.
    if (Failed(result)) failure = result;
  }
  return Failed(failure) ? failure : result;
}

TEST_STATUS TD_5_09_ShortPacketControlTest(CXHCITestSuite* suite, uint8_t speed) {
  if (suite == nullptr) return kLevelAbort;
  const TEST_STATUS start = suite->ValidatePointers();
  if (!IsTestStatusSuccess(start)) return start;
  if (!NormalModeReady(suite)) return kLevelAbort;
  suite->StartTest("TD 5.09 Short Packet Control Test \n");
  // Codes are ORed together. Byte counts and warnings mix in the lower bits, which does no harm
  // because only bit 31 is tested, and once a failure has set that bit it stays set.
  RETURN_CODE acc = 0;
  for (uint32_t method : kMethods) {
    CUIUpdate::DoUpdate(false, false);
    acc |= ShortPacketControlBody(suite, speed, method);
    // From StartTest() on, each way out goes through StopTest(), which gets the status of
    // ValidatePointers() combined with the outcome.
    if (Failed(acc)) return suite->StopTest(start | kFailBit);
    // The operator's abort ends the loop; the logger has marked the test
    // aborted by the operator already.
    if (CUIUpdate::DoUpdate(false, false) == kOperatorAbort) break;
  }
  return suite->StopTest(start | TEST_STATUS_SUCCESS);
}

// ---- short IN reads of the loop-back pair ----

namespace {

// Runs the bulk or interrupt sequence purely through the callables in SHORT_PACKET_SERVICES. Run()
// opens the pair, RunRequestSizes() walks the sizes, RunSize() repeats an Attempt() after
// Recover(), and result_ carries the end code back up. The governing rule is that a read must have
// ended before its buffer is reused or released.
class ShortPacketRun {
 public:
  ShortPacketRun(const SHORT_PACKET_SERVICES& s, int32_t speed, uint8_t type, uint32_t method)
      : s_(s), speed_(speed), type_(type), options_(kShortTransferOption | method),
        logger_(s.helper ? s.helper->GetLogger() : nullptr) {}

  RETURN_CODE Run() {
    const LOOPBACK_DEVICE device = s_.findDevice();
    if (!device.found) {
      LogFormatted(logger_, kLevelError, "Failed to find compliance device\n");
      return kOperatorAbort;
    }
    // The retry allowance per transfer size: a device flagged mutt gets a single attempt, another
    // gets up to four, the first one plus three retries.
    allowed_ = device.mutt ? 0 : kComplianceRetries;
    LogFormatted(logger_, kLevelInfo, "Device Speed[%s]  Transfer Type[%s]  Method[%s]\n", GetDeviceSpeedName(speed_),
                 type_ == kTransferBulk ? "Bulk" : "Interrupt", LoopbackMethodName(options_));
    maxPacket_ = ShortPacketMaxPacket(speed_);
    if (maxPacket_ == 0) {
      LogFormatted(logger_, kLevelAbort, "Bad Device Speed Indicator [0x08x]\n");
      return 0;
    }
    // A read burst of 2 is requested just for bulk at SuperSpeed on a device not flagged mutt; the
    // other combinations get 0.
    const uint8_t readBurst = (type_ == kTransferBulk && speed_ == kSuperSpeed && !device.mutt) ? 2 : 0;
    const RETURN_CODE opened = s_.openPair(readBurst);
    // Returns without closePair(), so openPair must clean up after itself when it fails, as
    // StackShortPacket::Open() does.
    if (Failed(opened)) return opened;
    const RETURN_CODE result = RunRequestSizes();
    // Also reached after a Recover() that has already closed the pair and failed, so closePair
    // must tolerate having nothing open.
    s_.closePair();
    return result;
  }

 private:
  // Passed moves on to the next transfer size, Retry repeats this one while the allowance lasts,
  // and End stops the whole run with the code in result_.
  enum class Next : uint8_t { Passed, Retry, End };

  RETURN_CODE RunRequestSizes() {
    for (uint32_t request : kRequestSizes) {
      LogFormatted(logger_, kLevelInfo, "RequestSize %ld, TransferSize %ld to %ld\n", static_cast<long>(request), 1L,
                   static_cast<long>(std::min(request, kMaxShortTransfer)));
      if (s_.update() == kOperatorAbort) return kOperatorAbort;
      request_ = request;
      // The three buffers get the full request size, whatever the transfer size, so that they can
      // be compared whole. Resizing may move their storage, which is allowed here because no read
      // is queued between sizes.
      read1_.assign(request, 0);
      read2_.assign(request, 0);
      write_.assign(request, 0);
      for (uint32_t w : ShortPacketTransferSizes(request, maxPacket_)) {
        if (!RunSize(w)) return result_;
      }
      // Checked once a request size is through, not after each retry. The run then ends with the
      // code of the last passed attempt, not with a failure.
      if (totalRetries_ >= kRetryLimitTotal) {
        LogFormatted(logger_, kLevelInfo, "Aborting test after %d device retries\n",
                     static_cast<int>(kRetryLimitTotal));
        return result_;
      }
    }
    return result_;
  }

  // False when the run ends (result_ holds its code).
  bool RunSize(uint32_t w) {
    uint32_t retry = 0;
    for (;;) {
      // Recovery comes ahead of the abort check and the new attempt, so a retry starts on a
      // freshly opened pair. A failed recovery ends the run even if retries remain.
      if (retry != 0 && !Recover(retry)) return false;
      // abortRequested is optional: an empty callable is skipped rather than called.
      if (s_.abortRequested && s_.abortRequested()) {
        LogFormatted(logger_, kLevelAbort, "User aborted the test early.  Must run again.\n");
        result_ = kOperatorAbort;
        return false;
      }
      const Next next = Attempt(w);
      if (next == Next::Passed) return true;
      // retry counts the retries already made. With an allowance of 3, the attempts run at retry
      // 0, 1, 2 and 3, and a failure at 3 ends the run with the code that Fail() stored.
      if (next == Next::End || retry >= allowed_) return false;
      ++retry;
      ++totalRetries_;
    }
  }

  // Brings the device back between attempts: close the pair, re-enumerate, open again. The
  // argument is true for the first retry of a size, asking for a reset to be tried first, and
  // false for later ones.
  bool Recover(uint32_t retry) {
    LogFormatted(logger_, kLevelInfo, "Retry #%d\n", static_cast<int>(retry + 1));
    s_.closePair();
    if (!s_.reEnumerate(retry == 1)) {
      result_ = kGeneralFailure;
      return false;
    }
    const RETURN_CODE opened = s_.openPair(0);
    if (HardFailure(opened)) {
      result_ = opened;
      return false;
    }
    LogFormatted(logger_, kLevelInfo, "Continuing test\n");
    return true;
  }

  // Waits for a read; one that does not end in time is cancelled and given a
  // bounded time to end. False when it never ends: the run cannot go on
  // while the stack may still write into its buffer.
  bool Settle(int which, uint32_t milliseconds, RETURN_CODE& status) {
    if (s_.waitRead(which, milliseconds, status) == 0) return true;
    s_.cancelReads();
    return SettleCancelled(which, status);
  }

  // For reads that have already been cancelled. On a timeout it stores the end code itself, so
  // callers can return Next::End directly.
  bool SettleCancelled(int which, RETURN_CODE& status) {
    if (s_.waitRead(which, kCancelledReadWaitMs, status) == 0) return true;
    LogFormatted(logger_, kLevelError, "Cancelled loopback read %d did not complete within %d ms\n", which,
                 static_cast<int>(kCancelledReadWaitMs));
    result_ = kGeneralFailure;
    return false;
  }

  // A failure of an attempt: retried unless StopOnError says otherwise (or
  // the check is always retried); `code` is the run's end code.
  Next Fail(RETURN_CODE code, bool alwaysRetried) {
    result_ = code;
    return (alwaysRetried || !s_.stopOnError) ? Next::Retry : Next::End;
  }

  // A write as long as the request fills the read exactly, so no short packet status is demanded:
  // 1024 of 1024 bytes passes without it, while 1000 of 1024 must end with kShortPacket.
  bool CompletedShort(RETURN_CODE status, uint32_t w) const { return status == kShortPacket || w == request_; }

  // One round for transfer size w: queue both reads, write once and check read 1, then write again
  // and check read 2. Each exit after a read was queued first waits for what is still outstanding,
  // because a retry zeroes these buffers and the end of the run frees them.
  Next Attempt(uint32_t w) {
    std::fill(write_.begin(), write_.end(), 0);
    // The first w bytes carry w modulo 256 and the rest stay zero; for w = 300 that is 300 bytes
    // of 44. The zero tail is the expected content of the read buffer behind the short packet.
    std::fill_n(write_.begin(), w, static_cast<uint8_t>(w % 256));
    std::fill(read1_.begin(), read1_.end(), 0);
    RETURN_CODE code = s_.postRead(1, read1_.data(), request_, kRead1TimeoutMs, options_);
    if (HardFailure(code)) {
      LogFormatted(logger_, kLevelFail, "Post of first loopback Read failed (%s)[0x%08x]\n",
                   GetErrorText(CurrentSuite(), code), static_cast<uint32_t>(code));
      result_ = kGeneralFailure;
      // Nothing is in flight yet, so there is nothing to cancel. A read that cannot be posted ends
      // the run without a retry.
      return Next::End;
    }
    RETURN_CODE status1 = 0;
    RETURN_CODE status2 = 0;
    std::fill(read2_.begin(), read2_.end(), 0);
    code = s_.postRead(2, read2_.data(), request_, kRead2TimeoutMs, options_);
    if (HardFailure(code)) {
      LogFormatted(logger_, kLevelFail, "2nd loopback read of %d(0x%08x) bytes failed.  (%s)[0x%08x]\n",
                   static_cast<int>(request_), request_, GetErrorText(CurrentSuite(), code),
                   static_cast<uint32_t>(code));
      // Read 1 is already queued into read1_ and no write will follow to complete it, so it has to
      // be cancelled and waited for before the run ends.
      s_.cancelReads();
      (void)SettleCancelled(1, status1);
      result_ = kGeneralFailure;
      return Next::End;
    }
    code = s_.write(write_.data(), w, kWriteTimeoutMs, options_);
    if (HardFailure(code)) {
      LogFormatted(logger_, kLevelError, "Loopback write of %d(0x%08x) bytes failed.   (%s)[0x%08x]\n",
                   static_cast<int>(w), w, GetErrorText(CurrentSuite(), code), static_cast<uint32_t>(code));
      s_.update();
      // Both reads are still queued at this point and must end before Fail() can allow a retry.
      if (!Settle(1, kRead1WaitMs, status1) || !Settle(2, kRead2WaitMs, status2)) return Next::End;
      return Fail(code, false);
    }
    if (!Settle(1, kRead1WaitMs, status1)) return Next::End;
    if (HardFailure(status1)) {
      LogFormatted(logger_, kLevelFail, "Loopback read of %d(0x%08x) bytes failed. (%s)[0x%08x]\n",
                   static_cast<int>(request_), request_, GetErrorText(CurrentSuite(), status1),
                   static_cast<uint32_t>(status1));
      s_.update();
      // The second write will not be sent after this failure, so read 2 is cancelled at once
      // instead of being given its full waiting time.
      s_.cancelReads();
      if (!SettleCancelled(2, status2)) return Next::End;
      return Fail(status1, false);
    }
    if (!CompletedShort(status1, w)) return MissingShortPacket(w);
    // Compares all request_ bytes, not just the first w, so it also catches data written behind
    // the short packet.
    if (read1_ != write_) {
      LogFormatted(logger_, kLevelFail, "First Read Buffer Fails buffer compare RequestSize = %ld\n",
                   static_cast<long>(request_));
      s_.update();
      DumpBufferDifference(s_.helper, read1_.data(), write_.data(), request_, request_);
      s_.cancelReads();
      if (!SettleCancelled(2, status2)) return Next::End;
      return Fail(kGeneralFailure, false);
    }
    // A different pattern from the first write, 45 instead of 44 for w = 300, so read 2 cannot
    // pass with the data of the first transfer. The tail beyond w is still zero.
    std::fill_n(write_.begin(), w, static_cast<uint8_t>((w + 1) % 256));
    code = s_.write(write_.data(), w, kWriteTimeoutMs, options_);
    if (HardFailure(code)) {
      LogFormatted(logger_, kLevelFail, "2nd loopback write of %d(x%08x) bytes failed.  (%s)[0x%08x]\n",
                   static_cast<int>(w), w, GetErrorText(CurrentSuite(), code), static_cast<uint32_t>(code));
      s_.update();
      // Read 1 was settled and checked before the second write, leaving read 2 as the one to wait
      // for.
      if (!Settle(2, kRead2WaitMs, status2)) return Next::End;
      return Fail(code, false);
    }
    if (!Settle(2, kRead2WaitMs, status2)) return Next::End;
    if (HardFailure(status2)) {
      LogFormatted(logger_, kLevelFail, "2nd loopback read of %d(0x%08x) bytes failed to complete.  (%s)[0x%08x]\n",
                   static_cast<int>(request_), request_, GetErrorText(CurrentSuite(), status2),
                   static_cast<uint32_t>(status2));
      return Fail(status2, false);
    }
    if (!CompletedShort(status2, w)) {
      LogMissingShortPacket(w);
      // Both reads have ended, so nothing needs cancelling. Passing true makes this failure
      // retryable even with stopOnError set, as in MissingShortPacket().
      return Fail(kGeneralFailure, true);
    }
    if (read2_ != write_) {
      LogFormatted(logger_, kLevelFail, "Second Read Buffer Fails buffer compare\n");
      DumpBufferDifference(s_.helper, read2_.data(), write_.data(), request_, request_);
      return Fail(kGeneralFailure, false);
    }
    // Replaces the code of an earlier failed attempt, so a size that passes on a retry leaves no
    // failure behind. The value may be kShortPacket, which has no fail bit.
    result_ = status2;
    return Next::Passed;
  }

  void LogMissingShortPacket(uint32_t w) {
    LogFormatted(logger_, kLevelFail, "Short Packet completion not detected\nMaxPacketSize = %d  TransferSize = %ld\n",
                 static_cast<int>(maxPacket_), static_cast<long>(w));
  }

  // The case where read 1 ended without the short packet status. Read 2 is still queued and is
  // settled before the failure is stored; if it cannot be settled, the run ends instead of
  // retrying.
  Next MissingShortPacket(uint32_t w) {
    LogMissingShortPacket(w);
    s_.update();
    RETURN_CODE status2 = 0;
    if (!Settle(2, kRead2WaitMs, status2)) return Next::End;
    return Fail(kGeneralFailure, true);
  }

  // Held by reference, so the services object must outlive the run.
  const SHORT_PACKET_SERVICES& s_;
  int32_t speed_;
  uint8_t type_;
  uint32_t options_;
  KXLogger* logger_;
  uint32_t maxPacket_ = 0;
  uint32_t allowed_ = 0;
  uint32_t request_ = 0;
  uint32_t totalRetries_ = 0;
  std::vector<uint8_t> read1_;
  std::vector<uint8_t> read2_;
  std::vector<uint8_t> write_;
  RETURN_CODE result_ = 0;
};

// The run's steps on the rig's test services.
class StackShortPacket {
 public:
  // Dereferences suite, so the caller must have ruled out null; the services pointer may be null
  // and is checked in Open().
  StackShortPacket(CXHCITestSuite* suite, int32_t speed, uint8_t type)
      : suite_(suite), services_(suite->XhciServices()), speed_(speed), type_(type) {}
  ~StackShortPacket() { Close(); }
  StackShortPacket(const StackShortPacket&) = delete;
  StackShortPacket& operator=(const StackShortPacket&) = delete;

  LOOPBACK_DEVICE Find() { return FindLoopbackDevice(services_, speed_, identity_); }

  // Closes whatever was open before, which lets it serve both the first opening and each retry.
  // The events are created after the pair has opened, so PostRead() and WaitRead() fail on their
  // null checks when it has not.
  RETURN_CODE Open(uint8_t readBurst) {
    Close();
    if (services_ == nullptr) return kGeneralFailure;
    const auto type = static_cast<tagTS_USB_ENDPOINT_TYPE>(type_);
    const RETURN_CODE result =
        CommonGetLoopbackPair(suite_, services_, &read_, type, readBurst, &write_, type, 0,
                              static_cast<_USB_DEVICE_SPEED>(speed_), static_cast<uint16_t>(ShortPacketMaxPacket(speed_)));
    if (Failed(result)) {
      // One endpoint pointer may be set even though the pair failed; Close() handles each of them
      // separately.
      Close();
      return result;
    }
    for (auto& event : events_) event = std::make_unique<CTSEvent>(services_->GetTSInterface());
    return result;
  }

  // May be called repeatedly: the events and both pointers are null afterwards, so the
  // destructor's call after a normal closePair finds nothing left to do.
  void Close() {
    for (auto& event : events_) event.reset();  // ends a read still in flight first
    if (read_ != nullptr) read_->Close();
    if (write_ != nullptr) write_->Close();
    read_ = write_ = nullptr;
  }

  bool ReEnumerate(bool tryResetFirst) {
    // The endpoints are given up before the device is enumerated anew; the caller has to open a
    // new pair afterwards.
    Close();
    return ReEnumerateAll(suite_, static_cast<uint32_t>(speed_), tryResetFirst ? 1 : 0, identity_) != nullptr;
  }

  // Both reads go to the same endpoint and are told apart by their events. A number other than 1
  // or 2 finds no event and gives kGeneralFailure.
  RETURN_CODE PostRead(int which, uint8_t* buffer, uint32_t length, uint32_t timeout, uint32_t options) {
    CTSEvent* event = EventOf(which);
    if (read_ == nullptr || event == nullptr) return kGeneralFailure;
    return read_->DoTransfer(buffer, length, event, timeout, 255, options);
  }

  RETURN_CODE Write(uint8_t* buffer, uint32_t length, uint32_t timeout, uint32_t options) {
    if (write_ == nullptr) return kGeneralFailure;
    return write_->DoTransfer(buffer, length, nullptr, timeout, 255, options);
  }

  // Reports two things: the return value says whether the read ended in time (0 if so), and status
  // says how it ended. If the wait itself fails, status receives the wait's code.
  RETURN_CODE WaitRead(int which, uint32_t milliseconds, RETURN_CODE& status) {
    CTSEvent* event = EventOf(which);
    if (event == nullptr) return kGeneralFailure;
    const RETURN_CODE waited = event->WaitOnEvent(milliseconds);
    status = waited == 0 ? event->GetStatus(false) : waited;
    return waited;
  }

  void Cancel() {
    if (services_ != nullptr) services_->CancelIo(nullptr);
  }

 private:
  // Read numbers start at 1, so read 1 uses events_[0] and read 2 uses events_[1].
  CTSEvent* EventOf(int which) { return which == 1 || which == 2 ? events_[which - 1].get() : nullptr; }

  CXHCITestSuite* suite_;
  CXhciTestServices* services_;
  int32_t speed_;
  uint8_t type_;
  TEST_DEVICE_IDENTITY identity_;
  CEndPoint* read_ = nullptr;
  CEndPoint* write_ = nullptr;
  std::array<std::unique_ptr<CTSEvent>, 2> events_;
};

}  // namespace

// Takes its steps from the caller, so the sequence does not depend on StackShortPacket.
RETURN_CODE RunShortPacketLoopback(const SHORT_PACKET_SERVICES& services, int32_t speed, uint8_t type,
                                   uint32_t method) {
  ShortPacketRun run(services, speed, type, method);
  return run.Run();
}

RETURN_CODE ShortPacketLoopbackRun(CXHCITestSuite* suite, int32_t speed, uint8_t type, uint32_t method) {
  if (suite == nullptr) return kOperatorAbort;
  // The lambdas below capture stack by reference. That holds because the run finishes inside this
  // function, and stack's destructor closes the pair on the way out.
  StackShortPacket stack(suite, speed, type);
  SHORT_PACKET_SERVICES s;
  s.helper = suite;
  s.stopOnError = suite->stopOnError != 0;
  s.findDevice = [&] { return stack.Find(); };
  s.openPair = [&](uint8_t burst) { return stack.Open(burst); };
  s.closePair = [&] { stack.Close(); };
  s.reEnumerate = [&](bool reset) { return stack.ReEnumerate(reset); };
  s.postRead = [&](int which, uint8_t* b, uint32_t l, uint32_t t, uint32_t o) {
    return stack.PostRead(which, b, l, t, o);
  };
  s.write = [&](uint8_t* b, uint32_t l, uint32_t t, uint32_t o) { return stack.Write(b, l, t, o); };
  s.waitRead = [&](int which, uint32_t ms, RETURN_CODE& status) { return stack.WaitRead(which, ms, status); };
  s.cancelReads = [&] { stack.Cancel(); };
  s.update = [] { return CUIUpdate::DoUpdate(false, false); };
  s.abortRequested = [] { return CUIUpdate::GetUIUpdate()->AbortFunction(); };
  return RunShortPacketLoopback(s, speed, type, method);
}

RETURN_CODE ShortPacketTestBody(CXHCITestSuite* suite, int32_t speed) {
  RETURN_CODE acc = 0;
  for (uint32_t method : kMethods) {
    CUIUpdate::DoUpdate(false, false);
    // Speed 0 lies below full speed (1), and USB has no bulk endpoints on low speed devices, so
    // just the interrupt run is made there.
    if (speed != 0) {
      acc |= ShortPacketLoopbackRun(suite, speed, kTransferBulk, method);
      // The particular code is dropped: the 0x90000000 of a device that was not found, for
      // example, is returned as 0x80000000.
      if (Failed(acc)) return kGeneralFailure;
    }
    // The operator's abort ends the body; the logger has marked the test
    // aborted by the operator already.
    if (CUIUpdate::DoUpdate(false, false) == kOperatorAbort) return TEST_STATUS_SUCCESS;
    acc |= ShortPacketLoopbackRun(suite, speed, kTransferInterrupt, method);
    if (Failed(acc)) return kGeneralFailure;
    if (CUIUpdate::DoUpdate(false, false) == kOperatorAbort) return TEST_STATUS_SUCCESS;
  }
  return TEST_STATUS_SUCCESS;
}

// Supplies the device check and the test body as two callables. Both copy their arguments, and the
// check holds when a test device is found for the given speed and hub depth.
TEST_STATUS TD_5_09_ShortPacketTest(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth) {
  return RunLoopbackExport(
      suite, "TD 5.09 Short Packet Test \n", true,
      [=] { return RequireTestDeviceBehindHubs(suite, speed, hubDepth) != nullptr; },
      [=] { return ShortPacketTestBody(suite, speed); });
}
