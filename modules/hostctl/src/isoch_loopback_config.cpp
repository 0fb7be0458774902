// The compliance device's loop-back pair set up for isochronous traffic: an
// isochronous endpoint looped to a bulk partner, configured step by step on
// the endpoint objects, then opened and committed to the device; and the
// compare of what came back with what was written.
#include "hostctl/isoch_loopback.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <rigservices/test_device_endpoint.h>

#include <cstring>

namespace {

constexpr RETURN_CODE kFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr uint32_t kFailBit = 0x80000000u;
constexpr uint32_t kWarningBit = 0x40000000u;
constexpr int32_t kHighSpeed = 2;
constexpr int32_t kSuperSpeed = 3;

KXLogger* LoggerOf(CXHCITestSuite* suite) { return suite ? suite->GetLogger() : nullptr; }

bool StepFailed(RETURN_CODE code) { return (static_cast<uint32_t>(code) & kFailBit) != 0; }
// A result that fails without the warning bit: bits 31 and 30 together pass.
bool FailedWithoutWarning(RETURN_CODE code) {
  return StepFailed(code) && (static_cast<uint32_t>(code) & kWarningBit) == 0;
}

// Runs one configuration step after another until one fails; the failing
// step's message (with the value it tried) is written at error level, and a
// step without a message fails silently.
class StepList {
 public:
  explicit StepList(CXHCITestSuite* suite) : logger_(LoggerOf(suite)) {}

  // False once a step has failed: later steps are not made.
  bool Step(RETURN_CODE result, const char* message, int value = 0) {
    if (failed_) return false;
    result_ = result;
    if (!StepFailed(result)) return true;
    failed_ = true;
    if (message != nullptr) LogFormatted(logger_, kLevelError, message, value);
    return false;
  }
  bool failed() const { return failed_; }
  RETURN_CODE result() const { return result_; }

 private:
  KXLogger* logger_;
  bool failed_ = false;
  RETURN_CODE result_ = 0;
};

constexpr auto kIsoch = static_cast<tagTS_USB_ENDPOINT_TYPE>(1);
constexpr auto kBulk = static_cast<tagTS_USB_ENDPOINT_TYPE>(2);

// The bulk partner's steps; `burst` and `maxPacket` depend on the arrangement.
void ConfigureBulkPartner(StepList& steps, CTestDeviceEndPoint* ep, bool loopBack, uint8_t burst, uint32_t maxPacket,
                          const char* side) {
  const bool read = std::strcmp(side, "Read") == 0;
  if (!steps.Step(ep->SetTransferType(kBulk),
                  read ? "Cannot set transfer type to BULK for Compliance Read EP\n"
                       : "Cannot set transfer type to BULK for Compliance Write EP\n"))
    return;
  if (!steps.Step(ep->SetMaxBurst(burst),
                  read ? "Cannot set burst to %d for Compliance Read EP\n"
                       : "Cannot set burst to %d for Compliance Write EP\n",
                  burst))
    return;
  if (loopBack && !steps.Step(ep->EnableLoopBack(), read ? "Cannot enable loopback for Compliance Read EP\n"
                                                         : "Cannot enable loopback for Compliance Write EP\n"))
    return;
  if (!steps.Step(ep->SetCError(0), read ? "Cannot set CError to 0 for Compliance Read EP\n"
                                         : "Cannot set CError to %d for Compliance Write EP\n"))
    return;
  if (!steps.Step(ep->SetMaxPacketSize(maxPacket),
                  read ? "Cannot set MaxPacketSize to %d for Compliance Read EP\n"
                       : "Cannot set MaxPacketSize to %d for Compliance Write EP\n",
                  static_cast<int>(maxPacket)))
    return;
  if (!steps.Step(ep->SetInterval(0), read ? "Cannot set Interval to %d for Compliance Read EP\n"
                                           : "Cannot set Interval to %d for Compliance Write EP\n"))
    return;
  if (!steps.Step(ep->SetMult(0), read ? "Cannot set Mult to %d for Compliance Read EP\n"
                                       : "Cannot set Mult to %d for Compliance Write EP\n"))
    return;
  if (!steps.Step(ep->EnableHighBandwidth(false), read ? "Cannot disable Mult HighBandwidth for Compliance Read EP\n"
                                                       : "Cannot disable Mult HighBandwidth for Compliance Write EP\n"))
    return;
  steps.Step(ep->SetBytesPerInterval(), nullptr);  // its result is the operation's; it has no message
}

struct IsochSettings {
  uint8_t burst;
  uint8_t mult;
  uint8_t highBandwidth;
  uint8_t interval;
  uint32_t maxPacket;
};

// The isochronous side's first five steps and its max packet size.
bool ConfigureIsochSide(StepList& steps, CTestDeviceEndPoint* ep, bool loopBack, const IsochSettings& s, bool read) {
  return steps.Step(ep->SetTransferType(kIsoch),
                    read ? "Cannot set transfer type to ISOCHRONOUS for Compliance Read EP\n"
                         : "Cannot set transfer type to ISOCHRONOUS for Compliance Write EP\n") &&
         (!loopBack || steps.Step(ep->EnableLoopBack(), read ? "Cannot enable loopback for Compliance Read EP\n"
                                                             : "Cannot enable loopback for Compliance Write EP\n")) &&
         steps.Step(ep->SetMaxBurst(s.burst),
                    read ? "Cannot set burst to %d for Compliance Read EP\n"
                         : "Cannot set burst to %d for Compliance Write EP\n",
                    s.burst) &&
         steps.Step(ep->SetInterval(s.interval),
                    read ? "Cannot set Interval to %d for Compliance Read EP\n"
                         : "Cannot set Interval to %d for Compliance Write EP\n",
                    s.interval) &&
         steps.Step(ep->SetMult(s.mult),
                    read ? "Cannot set Mult to %d for Compliance Read EP\n"
                         : "Cannot set Mult to %d for Compliance Write EP\n",
                    s.mult) &&
         steps.Step(ep->SetMaxPacketSize(s.maxPacket),
                    read ? "Cannot set MaxPacketSize to %d for Compliance Read EP\n"
                         : "Cannot set MaxPacketSize to %d for Compliance Write EP\n",
                    static_cast<int>(s.maxPacket));
}

}  // namespace

RETURN_CODE ConfigureIsochInLoopback(CXHCITestSuite* suite, CTestDeviceEndPoint* writeEndpoint,
                                     CTestDeviceEndPoint* readEndpoint, int32_t speed, uint8_t burst, uint8_t mult,
                                     uint8_t highBandwidth, uint8_t interval) {
  StepList steps(suite);
  const bool loopBack = writeEndpoint != nullptr && readEndpoint != nullptr;
  if (readEndpoint != nullptr) {
    const IsochSettings settings{burst, mult, highBandwidth, interval, 1024};
    if (!ConfigureIsochSide(steps, readEndpoint, loopBack, settings, true)) return steps.result();
    const RETURN_CODE bytes = readEndpoint->SetBytesPerInterval();
    if (!steps.Step(bytes, "Cannot set BytesPerInterval for Compliance Read EP\n")) return steps.result();
    // Judged together: a refused bytes-per-interval shows here too.
    const RETURN_CODE highBand = readEndpoint->EnableHighBandwidth(highBandwidth != 0);
    if (!steps.Step(bytes | highBand, "Cannot set EnableHighBandwidth for Compliance Read EP\n"))
      return steps.result();
  }
  if (writeEndpoint != nullptr)
    ConfigureBulkPartner(steps, writeEndpoint, loopBack, 0, speed == kHighSpeed ? 512 : 1024, "Write");
  return steps.result();
}

RETURN_CODE ConfigureIsochOutLoopback(CXHCITestSuite* suite, CTestDeviceEndPoint* writeEndpoint,
                                      CTestDeviceEndPoint* readEndpoint, int32_t speed, uint8_t burst, uint8_t mult,
                                      uint8_t highBandwidth, uint8_t interval) {
  StepList steps(suite);
  const bool loopBack = writeEndpoint != nullptr && readEndpoint != nullptr;
  if (writeEndpoint != nullptr) {
    // 513 below high speed, so a full-speed packet size never fits one
    // 512-byte buffer by chance.
    const IsochSettings settings{burst, mult, highBandwidth, interval, speed >= kHighSpeed ? 1024u : 513u};
    if (!ConfigureIsochSide(steps, writeEndpoint, loopBack, settings, false)) return steps.result();
    if (!steps.Step(writeEndpoint->SetBytesPerInterval(), "Cannot set BytesPerInterval for Compliance Write EP\n"))
      return steps.result();
    if (!steps.Step(writeEndpoint->EnableHighBandwidth(highBandwidth != 0),
                    "Cannot set EnableHighBandwidth for Compliance Write EP\n"))
      return steps.result();
  }
  if (readEndpoint != nullptr)
    ConfigureBulkPartner(steps, readEndpoint, loopBack, speed >= kSuperSpeed ? burst : 0,
                         speed >= kHighSpeed ? 512 : 1024, "Read");
  return steps.result();
}

namespace {

// One endpoint recomputed, opened and committed: false when a step failed,
// `result` then the code to return; true with the commit's own result.
bool OpenOne(CXHCITestSuite* suite, CEndPoint* ep, bool read, RETURN_CODE& result) {
  KXLogger* logger = LoggerOf(suite);
  result = ep->SetBytesPerInterval();
  if (result < 0) return false;
  result = ep->Open();
  if (FailedWithoutWarning(result)) {
    LogFormatted(logger, kLevelFail, read ? "Cannot open Read endpoint (%s)\n" : "Cannot open Write endpoint (%s)\n",
                 GetErrorText(suite, result));
    return false;
  }
  result = ep->CommitChanges(false, false);
  if (FailedWithoutWarning(result)) {
    LogFormatted(logger, kLevelFail,
                 read ? "Failure configuring read endpoint on compliance device. (%s)[0x%08x]\n"
                      : "Failure configuring write endpoint on compliance device.  (%s)[0x%08x]\n",
                 GetErrorText(suite, result), static_cast<uint32_t>(result));
    result = kEndpointConfigurationFailed;
    return false;
  }
  (void)ep->ClearIsochCounters();
  return true;
}

}  // namespace

RETURN_CODE OpenLoopbackEndpoints(CXHCITestSuite* suite, CEndPoint* readEndpoint, CEndPoint* writeEndpoint) {
  RETURN_CODE result = kFailure;
  if (readEndpoint != nullptr && !OpenOne(suite, readEndpoint, true, result)) return result;
  if (writeEndpoint != nullptr) (void)OpenOne(suite, writeEndpoint, false, result);
  return result;
}

int CompareLoopbackData(CXHCITestSuite* suite, const void* readData, const void* writtenData, uint32_t length) {
  if (length == 0) return 0;
  // A missing buffer never compares equal: nothing came back to judge.
  const int compared = readData == nullptr || writtenData == nullptr ? -1 : std::memcmp(readData, writtenData, length);
  if (compared == 0) return 0;
  KXLogger* logger = LoggerOf(suite);
  LogFormatted(logger, kLevelError, "Read failed with buffer mismatch.\n");
  LogFormatted(logger, kLevelError, "\tTransferSize: %d\n", static_cast<int>(length));
  return compared;
}
