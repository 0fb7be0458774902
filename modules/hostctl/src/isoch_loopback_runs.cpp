// The high-speed isochronous loop-back runs of the compliance test device
// and of a SuperMUTT: the packet size swept from its start to 3072 bytes, spread over one to
// three transactions per microframe; at every packet size each transfer
// size is looped through the device and judged on its lengths, its data,
// the endpoint state and the Ring Underrun (OUT) or Ring Overrun (IN) event
// that the empty ring must raise. The compliance runs give a transfer size
// three attempts; the SuperMUTT runs retry until it passes, within the
// run's error budget.
#include "hostctl/isoch_loopback.h"
#include "isoch_loopback_common.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"
#include "settings_key.h"

#include <benchcore/Helper.h>
#include <benchcore/Registry.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>

#include <cstdio>
#include <cstring>

namespace {

using namespace isoch_common;

constexpr uint32_t kHighSpeedPacketEnd = 3072;
constexpr uint32_t kPerSizeAttempts = 3;
constexpr uint32_t kHighBandwidthReadDelayMs = 50;
constexpr uint32_t kBulkPacketSize = 512;
constexpr uint32_t kBytesPerPing = 256;
constexpr uint32_t kLoopbackRequirement = 32;  // the rig services' high-bandwidth pair
constexpr uint8_t kOut = 0;
constexpr uint8_t kIn = 1;
constexpr int32_t kHighSpeed = 2;


// One high-speed run in one direction, of the compliance device or of a
// SuperMUTT.
class HighSpeedIsochRun {
 public:
  HighSpeedIsochRun(CXHCITestSuite* suite, uint8_t direction, bool mutt, uint32_t method)
      : suite_(suite), logger_(LoggerOf(suite)), direction_(direction), mutt_(mutt), method_(method) {}

  RETURN_CODE Run(uint8_t promptOption1, uint8_t promptOption2) {
    LoopbackStateInit(st_, suite_, kHighSpeed);
    st_.iterations = 1;
    promptOption1_ = promptOption1;
    try {
      SetUp(promptOption1, promptOption2);
      Sweep();
    } catch (const RunEnded& ended) {
      st_.lastStatus = ended.code;
    } catch (RETURN_CODE thrown) {
      st_.lastStatus |= thrown;
    } catch (...) {
      LoopbackStateClose(st_);
      throw;
    }
    LoopbackStateReportErrors(st_);
    LoopbackStateClose(st_);
    return st_.checkStatus | st_.lastStatus;
  }

 private:
  bool Out() const { return direction_ == kOut; }
  CTestDeviceEndPoint* Isoch() const { return Out() ? st_.writeEndpoint : st_.readEndpoint; }
  bool StopOnError() const { return suite_->stopOnError != 0; }
  [[noreturn]] static void End(RETURN_CODE code) { throw RunEnded{code}; }
  void EndOnStop() const {
    if (StopOnError()) End(kFailure);
  }

  void CheckUserAbort() {
    if (CUIUpdate::DoUpdate(false, false) != kOperatorAbort) return;
    LogSuiteText(kLevelAbort, "User aborted the test early.  Must run again.\n");
    End(kOperatorAbort);
  }

  void CountFailure() {
    ++st_.retries;
    ++st_.errors;
    ++sizeRetries_;
  }

  void SetUp(uint8_t promptOption1, uint8_t promptOption2) {
    st_.patternSize = kIsochBufferSize;
    st_.readSize = kIsochBufferSize;
    st_.patternBuffer = static_cast<uint8_t*>(KXHelper::AllocateMemory(kIsochBufferSize));
    st_.readBuffer = static_cast<uint8_t*>(KXHelper::AllocateMemory(kIsochBufferSize));
    FillPattern(st_.patternBuffer, kIsochBufferSize);
    std::memset(st_.readBuffer, 0xCD, kIsochBufferSize);
    st_.packetSizeStart = 1;
    st_.packetSizeEnd = kHighSpeedPacketEnd;
    uint32_t value = 0;
    if (ReadSetting("IsochMaxPacketStart", value) && value != 0) {
      st_.packetSizeStart = static_cast<uint16_t>(value);
      LogFormatted(logger_, kLevelInfo, "Starting at MaxPacketSize: %ld\n", static_cast<long>(st_.packetSizeStart));
    }
    if (mutt_) {
      ReadMuttSettings();
    } else if (!Out() && ReadSetting("IsochDelayBeforeHSRead", value)) {
      st_.readDelayMs = value;
      LogFormatted(logger_, kLevelInfo, "Delay before Isoch Read: %ld\n", static_cast<long>(value));
    }
    st_.packetSize = st_.packetSizeStart;
    LogFormatted(logger_, kLevelInfo,
                 Out() ? "Loopback Isochronous write with Bulk read\n"
                       : "Starting Loopback of Isochronous Read with Bulk Write\n");
    if (promptOption1 != 0 && promptOption2 != 0) AskStart();
    OpenPair();
    LogFormatted(logger_, kLevelInfo, "Method[%s]\n", LoopbackMethodName(method_));
    st_.lastStatus = Out() ? ConfigureIsochOutLoopback(suite_, st_.writeEndpoint, st_.readEndpoint, kHighSpeed, 0, 0, 1, 0)
                           : ConfigureIsochInLoopback(suite_, st_.writeEndpoint, st_.readEndpoint, kHighSpeed, 0, 0, 1, 1);
    if (st_.lastStatus < 0) End(st_.lastStatus);
  }

  void ReadMuttSettings() {
    uint32_t value = 0;
    if (ReadSetting("IsochTransferSizeStart", value) && value != 0) {
      st_.transferSizeStart = value & 0xFFFFu;
      LogFormatted(logger_, kLevelInfo, "Starting at transfer size: %ld\n", static_cast<long>(st_.transferSizeStart));
    }
    if (ReadSetting("IsochIterations", value) && value != 0) st_.iterations = static_cast<uint8_t>(value);
    if (Out()) return;
    if (ReadSetting("IsochDelayBeforeHSReadSuperMUTT", value)) {
      st_.readDelayPings = value;
      LogFormatted(logger_, kLevelInfo, "Registry key IsochDelayBeforeHSReadSuperMUTT = %ld\n",
                   static_cast<long>(value));
    }
    if (ReadSetting("msIsochDelayBeforeHSReadSuperMUTT", value)) {
      st_.readDelayExtraMs = value;
      if (value != 0)
        LogFormatted(logger_, kLevelInfo, "Registry key msIsochDelayBeforeHSReadSuperMUTT = %ld\n",
                     static_cast<long>(value));
    }
    if (st_.readDelayPings != 0 || st_.readDelayExtraMs != 0)
      LogFormatted(logger_, kLevelInfo,
                   "Delay before Isoch Read will be (((TransferSize/256) + %ld) * 500us) + %dms\n",
                   static_cast<long>(st_.readDelayPings), static_cast<int>(st_.readDelayExtraMs));
  }

  void AskStart() {
    CUserInput* input = suite_->UserInput();
    uint32_t answer = st_.packetSize;
    st_.lastStatus = input == nullptr ? kOperatorAbort
                                      : input->GetInteger("Doing OUTs\nEnter Starting Max Packet Size",
                                                          Out() ? "[0 to 3072]" : "[1 to 3072]", &answer, false,
                                                          0xFFFFFFFFu, nullptr, st_.packetSizeEnd, st_.packetSizeStart,
                                                          nullptr);
    // Only an answer within the bounds moves the start.
    if (!TransferFailed(st_.lastStatus) && answer >= st_.packetSizeStart && answer <= st_.packetSizeEnd)
      st_.packetSize = answer;
  }

  void OpenPair() {
    CXhciTestServices* services = suite_->XhciServices();
    CEndPoint* write = nullptr;
    CEndPoint* read = nullptr;
    st_.lastStatus = services ? services->GetLoopBackPair(kIsoch, UsbHighSpeed, kLoopbackRequirement, &write, &read, 0, 0)
                              : kFailure;
    st_.writeEndpoint = dynamic_cast<CTestDeviceEndPoint*>(write);
    st_.readEndpoint = dynamic_cast<CTestDeviceEndPoint*>(read);
    if (st_.writeEndpoint != nullptr && st_.readEndpoint != nullptr) return;
    LogFormatted(logger_, kLevelAbort, "Failed to find Loopback device endpoints (%s)[0x%08x]\n",
                 GetErrorText(suite_, st_.lastStatus), static_cast<uint32_t>(st_.lastStatus));
    End(kLoopbackPairMissing);
  }

  void Sweep() {
    for (uint32_t p = st_.packetSize; p <= kHighSpeedPacketEnd; ++p) {
      if (MuttIn()) {
        st_.retries = 0;
        st_.lastStatus |= CUIUpdate::DoUpdate(false, false);
        if (st_.lastStatus == kOperatorAbort) End(kOperatorAbort);
      } else if (!Out()) {
        CheckUserAbort();
      }
      const HIGH_BANDWIDTH_SPLIT split = SplitHighBandwidthPacket(p);
      p = split.packetSize;
      st_.packetSize = p;
      st_.maxPacketSize = split.maxPacketSize;
      RETURN_CODE r = Isoch()->SetMaxPacketSize(split.maxPacketSize);
      if (r < 0) {
        LogErrorText(suite_, "Failure setting MaxPacketSize for compliance device\n");
        End(r);
      }
      r = Isoch()->SetMaxBurst(split.highBandwidth);
      if (r < 0) {
        LogFormatted(logger_, kLevelError, "Failure setting Burst for compliance device endpoint\n");
        End(r);
      }
      st_.burst = split.highBandwidth;
      uint32_t readDelay = st_.readDelayMs;
      if (!Out()) {
        (void)Isoch()->EnableHighBandwidth(true);
        if (split.highBandwidth != 0) readDelay = kHighBandwidthReadDelayMs;
      } else {
        std::fprintf(stderr, "\rMaxP: %4d Device MaxPacket: %4d", static_cast<int>(p),
                     static_cast<int>(split.maxPacketSize));
      }
      (void)st_.readEndpoint->AddToSchedule(false);
      (void)Isoch()->SetIsoPacketSize(p);
      if (!MuttIn()) {
        st_.lastStatus = OpenLoopbackEndpoints(suite_, st_.readEndpoint, st_.writeEndpoint);
        if (st_.lastStatus < 0) return;
      }
      if (!Out() && !mutt_) kx::platform::SleepMs(kHighBandwidthReadDelayMs);
      const uint32_t first = FirstTransferSize(split);
      LogFormatted(logger_, kLevelInfo,
                   "%d iterations at MaxPacketSize[%ld]  HighBandwidthValue[%d] TransferSize [%ld to %ld] \n",
                   static_cast<int>(LoopbacksPerSize()), static_cast<long>(split.maxPacketSize),
                   split.highBandwidth + 1, static_cast<long>(first), static_cast<long>(p));
      if (Out() && !mutt_) CheckRetryBudget();
      const std::vector<uint32_t> sizes =
          !Out() && !mutt_ ? IsochInHsTransferSizes(p, split.maxPacketSize, split.highBandwidth) : SizesFrom(first, p);
      for (uint32_t size : sizes) {
        if (mutt_) {
          if (!MuttSize(size)) return;
          continue;
        }
        CheckUserAbort();
        if (!Out()) CheckRetryBudget();
        LoopbackOneSize(size, readDelay);
      }
      if (!MuttIn()) {
        (void)st_.readEndpoint->Close();
        (void)st_.writeEndpoint->Close();
      }
      if (st_.lastStatus < 0) return;
    }
  }

  bool MuttIn() const { return mutt_ && !Out(); }
  uint32_t LoopbacksPerSize() const {
    if (!mutt_) return 1;
    return Out() && promptOption1_ != 0 ? 1 : st_.iterations;
  }

  // The first transfer size of a pass: the configured start of the
  // SuperMUTT OUT run, 0 in the compliance OUT run, else the first size
  // that needs every transaction of the microframe.
  uint32_t FirstTransferSize(const HIGH_BANDWIDTH_SPLIT& split) const {
    if (Out()) return mutt_ ? st_.transferSizeStart : 0;
    return split.highBandwidth == 0 ? 0 : split.highBandwidth * split.maxPacketSize + 1;
  }

  static std::vector<uint32_t> SizesFrom(uint32_t first, uint32_t p) {
    std::vector<uint32_t> sizes;
    for (uint32_t size = first; size <= p; ++size) sizes.push_back(size);
    return sizes;
  }

  // The "Retrying TransferSize" warning of a SuperMUTT run, through the
  // module's open suite object.
  void LogRetryingSize(uint32_t size) {
    const uint32_t burst = st_.readEndpoint->GetMaxBurst();
    char text[160];
    std::snprintf(text, sizeof text, "Retrying TransferSize = %ld (%x) burst = %d MaxPacketSize = %d(%x)",
                  static_cast<long>(size), size, static_cast<int>(burst), static_cast<int>(st_.maxPacketSize),
                  st_.maxPacketSize);
    LogSuiteText(kLevelWarning, text);
  }

  // One transfer size of a SuperMUTT run with its loop-backs: false when
  // the sweep ends (the pair could not be opened).
  bool MuttSize(uint32_t size) {
    if (st_.retries != 0) LogRetryingSize(size);
    if (Out()) {
      CheckUserAbort();
      st_.retries = 0;
    } else {
      RecommitBurst(size);
      st_.lastStatus = OpenLoopbackEndpoints(suite_, st_.readEndpoint, st_.writeEndpoint);
      if (st_.lastStatus < 0) return false;
      CheckRetryBudget();
    }
    for (uint32_t loopback = 1; loopback <= LoopbacksPerSize(); ++loopback) {
      iteration_ = loopback;
      while (!(Out() ? MuttLoopbackOut(size) : MuttLoopbackIn(size))) {
      }
      if (st_.retries != 0) LogSuiteText(kLevelWarning, "Succesfully retried transfer\n");
    }
    if (!Out()) {
      (void)st_.readEndpoint->Close();
      (void)st_.writeEndpoint->Close();
    }
    return true;
  }

  // At the first size that needs one, two or three transactions the
  // SuperMUTT's endpoints are committed again with that burst.
  void RecommitBurst(uint32_t size) {
    const uint8_t hb = st_.burst;
    const uint32_t mps = st_.maxPacketSize;
    uint8_t recommit = 0;
    if (size == 0 && hb > 0) {
      recommit = 0;
    } else if (size == mps + 1 && hb >= 1) {
      recommit = 1;
    } else if (size == 2 * mps + 1 && hb == 2) {
      recommit = 2;
    } else {
      return;
    }
    SetIsochBurst(recommit);
    if (st_.readEndpoint->CommitChanges(false, true) < 0) {
      LogFormatted(logger_, kLevelAbort, "Failure configuring MUTT Isoch Endpoint burst size\n");
      End(kFailure);
    }
    if (st_.writeEndpoint->CommitChanges(false, true) < 0) {
      LogFormatted(logger_, kLevelAbort, "Failure configuring MUTT Bulk Endpoint burst size\n");
      End(kFailure);
    }
    SetIsochBurst(hb);
  }

  void SetIsochBurst(uint8_t burst) {
    const RETURN_CODE r = st_.readEndpoint->SetMaxBurst(burst);
    if (r >= 0) return;
    LogErrorText(suite_, "Failure setting MaxPacketSize for compliance device\n");
    End(r);
  }

  void CheckErrorBudget() {
    if (st_.errors < st_.errorLimit) return;
    LogTooManyErrors(suite_);
    End(kFailure);
  }

  // A wrong read length: the device is enumerated again, the run ends when
  // it does not come back.
  void RestartOnce() {
    uint32_t retry = 1;
    if (!LoopbackStateRestartDevice(st_, retry, direction_)) End(kFailure);
  }

  void CheckRetryBudget() {
    if (st_.retries < st_.retryLimit) return;
    LogMaxRetriesReached(suite_);
    End(kFailure);
  }

  // Before an attempt after a failure: give up after three, retry at once
  // after a missed service interval, else restart the device.
  void ApplyRetryPolicy() {
    while (sizeRetries_ != 0) {
      if (sizeRetries_ >= kPerSizeAttempts) {
        if (IsSuccessCode(st_.lastStatus)) {
          LogFormatted(logger_, kLevelFail, "Failed after maximum retry, aborting test.\n");
          st_.lastStatus = kFailure;
        }
        End(kOperatorAbort);
      }
      if (st_.lastStatus == kMissedServiceInterval) return;
      if (LoopbackStateRestartDevice(st_, sizeRetries_, direction_)) return;
    }
  }

  void LogMissedInterval(RETURN_CODE code) {
    if (code == kMissedServiceInterval)
      LogFormatted(logger_, kLevelFail, "Host reported missed service interval for this transfer. Will Retry.\n");
  }

  void LogIsochWriteFailed(uint32_t length, RETURN_CODE code, uint32_t iteration) {
    LogFormatted(logger_, kLevelFail,
                 "LoopBack Write of %ld(0x%08x) bytes (ISO) Failed (%s)[0x%08x]\n\tPacketSize[0x%08x] "
                 "BufSize[0x%08x] iteration[0x%08x]\n",
                 static_cast<long>(length), length, GetErrorText(suite_, code), static_cast<uint32_t>(code),
                 st_.packetSize, kIsochBufferSize, iteration);
  }

  // A failed isochronous write: true when it failed (logged and counted).
  bool IsochWriteFailed(uint32_t size, uint32_t iteration) {
    if (st_.lastStatus >= 0) return false;
    LogIsochWriteFailed(size, st_.lastStatus, iteration);
    LogMissedInterval(st_.lastStatus);
    CountFailure();
    return true;
  }

  bool ShortIsochWrite(uint32_t size) {
    if (static_cast<uint32_t>(st_.lastStatus) == size) return false;
    LogFormatted(logger_, kLevelFail, "Only %ld of %ld bytes Isoch write completed\n",
                 static_cast<long>(st_.lastStatus), static_cast<long>(size));
    CountFailure();
    EndOnStop();
    return true;
  }

  // The bulk read-back of an OUT loop-back: false when it failed (logged
  // and counted); a wrong length restarts a SuperMUTT.
  bool ReadBackBulk(uint32_t size, uint32_t iteration) {
    const RETURN_CODE n =
        st_.readEndpoint->DoTransfer(st_.readBuffer, size, nullptr, kIsochTimeoutMs, kAnyPipe, method_ | kReadOption);
    if (TransferFailed(n)) {
      LogFormatted(logger_, kLevelError,
                   "LoopBack Read (Bulk) Failed (%s)[0x%08x]\n\tPacketSize[0x%08x] BufSize[0x%08x] "
                   "iteration[0x%08x]\n",
                   GetErrorText(suite_, n), static_cast<uint32_t>(n), st_.packetSize, size, iteration);
      st_.lastStatus |= n;
      CountFailure();
      if (mutt_) EndOnStop();
      return false;
    }
    if (static_cast<uint32_t>(n) == size) return true;
    LogFormatted(logger_, kLevelFail, "Read (Bulk) failed with wrong buffer size. Got [0x%x], expected [0x%x]\n",
                 static_cast<uint32_t>(n), size);
    CountFailure();
    st_.lastStatus |= kFailure;
    EndOnStop();
    if (mutt_) RestartOnce();
    return false;
  }

  // The Ring Underrun check, the endpoint state and the data of an OUT
  // loop-back: false when the data differ (counted).
  bool JudgeOut(uint32_t size) {
    st_.checkStatus |= CheckIsochUnderrunEvent(st_.writeEndpoint, suite_, st_.intervalExponent, st_.missingEvents,
                                               st_.lateEvents, st_.speed);
    if (st_.checkStatus < 0) EndOnStop();
    CheckEndpointState(st_.writeEndpoint);
    if (CompareLoopbackData(suite_, st_.readBuffer, st_.patternBuffer, size) == 0) return true;
    st_.lastStatus = kFailure;
    CountFailure();
    EndOnStop();
    return false;
  }

  // One attempt of a SuperMUTT's isochronous OUT loop-back: true when done.
  bool MuttLoopbackOut(uint32_t size) {
    CheckErrorBudget();
    ClearCounters(st_.writeEndpoint);
    CheckUserAbort();
    std::memset(st_.readBuffer, 0xCD, kIsochBufferSize);
    ++st_.transfers;
    st_.lastStatus =
        st_.writeEndpoint->DoTransfer(st_.patternBuffer, size, nullptr, kIsochTimeoutMs, kAnyPipe, method_);
    if (IsochWriteFailed(size, iteration_) || ShortIsochWrite(size)) return false;
    // A transfer that ends on a packet boundary, or spans packets, is closed
    // by a zero-length packet.
    if (size != 0 && (size % st_.maxPacketSize == 0 || size > st_.maxPacketSize)) {
      const RETURN_CODE zero =
          st_.writeEndpoint->DoTransfer(st_.patternBuffer, 0, nullptr, kIsochTimeoutMs, kAnyPipe, method_);
      if (zero < 0) {
        LogFormatted(logger_, kLevelError, "0-length transfer failed\n");
        LogIsochWriteFailed(0, zero, iteration_);
      }
    }
    std::memset(st_.readBuffer, 0xCD, kIsochBufferSize);
    return ReadBackBulk(size, iteration_) && JudgeOut(size);
  }

  // The bulk write of a SuperMUTT IN loop-back; a failure ends the run.
  void MuttBulkWrite(uint32_t length) {
    st_.lastStatus =
        st_.writeEndpoint->DoTransfer(st_.patternBuffer, length, nullptr, kBulkWriteTimeoutMs, kAnyPipe, method_);
    if (!TransferFailed(st_.lastStatus)) return;
    LogFormatted(logger_, kLevelFail, "Write (bulk) failed\n");
    End(kFailure);
  }

  // The isochronous read of an IN loop-back: false when it failed or came
  // short (logged and counted).
  bool IsochReadWhole(uint32_t size) {
    if (TransferFailed(st_.lastStatus)) {
      if (mutt_) {
        LogFormatted(logger_, kLevelError, "Loopback Isoch Read Failed (%s)[0x%08x] TranferLength = %ld\n",
                     GetErrorText(suite_, st_.lastStatus), static_cast<uint32_t>(st_.lastStatus),
                     static_cast<long>(size));
        if (st_.lastStatus != kMissedServiceInterval) End(kFailure);
      } else {
        LogFormatted(logger_, kLevelError, "Loopback Isoch Read Failed (%s)[0x%08x]\n",
                     GetErrorText(suite_, st_.lastStatus), static_cast<uint32_t>(st_.lastStatus));
      }
      LogMissedInterval(st_.lastStatus);
      CountFailure();
      return false;
    }
    if (static_cast<uint32_t>(st_.lastStatus) == size) return true;
    LogFormatted(logger_, kLevelFail, "Only 0x%x of 0x%x(%ld) bytes Isoch read completed\n",
                 static_cast<uint32_t>(st_.lastStatus), size, static_cast<long>(size));
    CountFailure();
    EndOnStop();
    if (mutt_) RestartOnce();
    return false;
  }

  // The endpoint state, the Ring Overrun check and the data of an IN
  // loop-back: false when the data differ (counted).
  bool JudgeIn(uint32_t size) {
    CheckEndpointState(st_.readEndpoint);
    st_.checkStatus |= CheckIsochOverrunEvent(st_.readEndpoint, suite_, st_.intervalExponent, st_.missingEvents,
                                              st_.lateEvents, st_.speed);
    if (st_.checkStatus < 0) EndOnStop();
    if (CompareLoopbackData(suite_, st_.readBuffer, st_.patternBuffer, size) == 0) return true;
    EndOnStop();
    CountFailure();
    return false;
  }

  // One attempt of a SuperMUTT's isochronous IN loop-back: true when done.
  bool MuttLoopbackIn(uint32_t size) {
    CheckUserAbort();
    CheckErrorBudget();
    ClearCounters(st_.readEndpoint);
    std::memset(st_.readBuffer, 0xCD, kIsochBufferSize);
    ++st_.transfers;
    MuttBulkWrite(size);
    if ((size != 0 && size % kBulkPacketSize == 0) || (st_.burst > 0 && size > st_.maxPacketSize)) MuttBulkWrite(0);
    // The read is paced by control transfers to the device, about 500 us each.
    PingParentTestDevice(suite_, st_.readEndpoint, size / kBytesPerPing + st_.readDelayPings);
    if (st_.readDelayExtraMs != 0) kx::platform::SleepMs(st_.readDelayExtraMs);
    st_.lastStatus =
        st_.readEndpoint->DoTransfer(st_.readBuffer, size, nullptr, kIsochTimeoutMs, kAnyPipe, method_ | kReadOption);
    return IsochReadWhole(size) && JudgeIn(size);
  }

  void LoopbackOneSize(uint32_t size, uint32_t readDelay) {
    sizeRetries_ = 0;
    for (;;) {
      ApplyRetryPolicy();
      if (Out() ? LoopbackOut(size) : LoopbackIn(size, readDelay)) return;
    }
  }

  void ClearCounters(CTestDeviceEndPoint* endpoint) {
    st_.lastStatus = endpoint->ClearIsochCounters();
    if (st_.lastStatus >= 0) return;
    LogFormatted(logger_, kLevelFail, "Cannot clear Isoch counters\n");
    End(kFailure);
  }

  // False when the endpoint state could not be read (the run ends) or the
  // endpoint is not Running (logged, counted in the status).
  void CheckEndpointState(CTestDeviceEndPoint* endpoint) {
    const RETURN_CODE r = endpoint->GetEndpointState(&st_.endpointState);
    if (r < 0) {
      LogFormatted(logger_, kLevelFail, "Unable to get endpoint status\n");
      End(r);
    }
    if (st_.endpointState == kRunning) return;
    LogEndpointStateError(suite_, kLevelFail, st_.endpointState, kRunning);
    st_.lastStatus |= kFailure;
    EndOnStop();
  }

  // One attempt of the isochronous OUT loop-back: true when it is done.
  bool LoopbackOut(uint32_t size) {
    ClearCounters(st_.writeEndpoint);
    CheckUserAbort();
    std::memset(st_.readBuffer, 0xCD, kIsochBufferSize);
    ++st_.transfers;
    st_.lastStatus =
        st_.writeEndpoint->DoTransfer(st_.patternBuffer, size, nullptr, kIsochTimeoutMs, kAnyPipe, method_);
    if (IsochWriteFailed(size, sizeRetries_ + 1) || ShortIsochWrite(size)) return false;
    // Nothing to read back after a zero-length write.
    if (size != 0 && !ReadBackBulk(size, sizeRetries_ + 1)) return false;
    if (!JudgeOut(size)) return false;
    sizeRetries_ = 0;
    return true;
  }

  // One attempt of the isochronous IN loop-back: true when it is done.
  bool LoopbackIn(uint32_t size, uint32_t readDelay) {
    ClearCounters(st_.readEndpoint);
    CheckUserAbort();
    std::memset(st_.readBuffer, 0xCD, kIsochBufferSize);
    ++st_.transfers;
    st_.lastStatus =
        st_.writeEndpoint->DoTransfer(st_.patternBuffer, size, nullptr, kBulkWriteTimeoutMs, kAnyPipe, method_);
    if (TransferFailed(st_.lastStatus)) {
      LogFormatted(logger_, kLevelFail, "Write (bulk) failed\n");
      CountFailure();
      return false;
    }
    kx::platform::SleepMs(readDelay);
    st_.lastStatus =
        st_.readEndpoint->DoTransfer(st_.readBuffer, size, nullptr, kIsochTimeoutMs, kAnyPipe, method_ | kReadOption);
    if (!IsochReadWhole(size) || !JudgeIn(size)) return false;
    // An endpoint-state failure of this attempt keeps its count.
    if (st_.lastStatus >= 0) sizeRetries_ = 0;
    return true;
  }

  CXHCITestSuite* suite_;
  KXLogger* logger_;
  uint8_t direction_;
  bool mutt_;
  uint32_t method_;
  uint8_t promptOption1_ = 0;
  uint32_t iteration_ = 1;
  LOOPBACK_TEST_STATE st_;
  uint32_t sizeRetries_ = 0;
};

}  // namespace

RETURN_CODE RunIsochOutLoopbackHS(CXHCITestSuite* suite, uint8_t promptOption1, uint8_t promptOption2,
                                  uint32_t method) {
  if (suite == nullptr) return kFailure;
  return HighSpeedIsochRun(suite, kOut, false, method).Run(promptOption1, promptOption2);
}

RETURN_CODE RunIsochInLoopbackHS(CXHCITestSuite* suite, uint8_t promptOption1, uint8_t promptOption2,
                                 uint32_t method) {
  if (suite == nullptr) return kFailure;
  return HighSpeedIsochRun(suite, kIn, false, method).Run(promptOption1, promptOption2);
}

RETURN_CODE RunIsochOutLoopbackHSMutt(CXHCITestSuite* suite, uint8_t promptOption1, uint8_t promptOption2,
                                      uint32_t method) {
  if (suite == nullptr) return kFailure;
  return HighSpeedIsochRun(suite, kOut, true, method).Run(promptOption1, promptOption2);
}

RETURN_CODE RunIsochInLoopbackHSMutt(CXHCITestSuite* suite, uint8_t promptOption1, uint8_t promptOption2,
                                     uint32_t method) {
  if (suite == nullptr) return kFailure;
  return HighSpeedIsochRun(suite, kIn, true, method).Run(promptOption1, promptOption2);
}
