// The short high-speed bulk tests: ten 64 KiB blocks through the compliance
// device's bulk loop-back pair, and ten written to a bulk OUT endpoint
// opened with a burst of 15. Only the lengths are checked; the data read
// back is not compared. A step the run cannot do ends it with its text,
// logged at fail by the export, and every endpoint and buffer is released.
#include "hostctl/high_speed_bulk.h"

#include "hostctl/bulk_loopback.h"
#include "hostctl/exception.h"
#include "hostctl/logging.h"
#include "hostctl/loopback.h"
#include "hostctl/suite.h"

#include <benchcore/Helper.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <probeservices/loopback.h>
#include <rigservices/endpoint.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFailBit = 0x80000000u;
constexpr uint32_t kWarningBit = 0x40000000u;
constexpr uint32_t kLengthMask = 0x00FFFFFFu;
constexpr TEST_STATUS kAbortStatus = 0x40000000u;
constexpr RETURN_CODE kOperatorAbort = static_cast<RETURN_CODE>(0x90000000u);
constexpr RETURN_CODE kGeneralFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kEndpointSetupFailed = static_cast<RETURN_CODE>(0x80003009u);
constexpr RETURN_CODE kCommitFailed = static_cast<RETURN_CODE>(0x8000300Cu);
constexpr uint32_t kByteStep = 0x01010101u;
constexpr uint32_t kTransferTimeoutMs = 3000;
constexpr uint8_t kTransferOption = 255;
constexpr uint32_t kWriteWaitMs = 500;
constexpr uint8_t kHighSpeedIndex = 2;
constexpr uint8_t kRootPort = 0;
constexpr uint8_t kOutBurst = 15;
constexpr uint32_t kRequireHighBandwidth = 0x20;
constexpr const char* kPostingFailed = "Posting of Write Loopback Failed for size (0x%08x) (%s)[0x%08x]\n";

// Bit 31 without the warning bit 30.
bool HardFailure(RETURN_CODE code) {
  const auto bits = static_cast<uint32_t>(code);
  return (bits & kFailBit) != 0 && (bits & kWarningBit) == 0;
}
// A transfer moved all of `length`, or ended with a warning.
bool MovedAll(RETURN_CODE code, uint32_t length) {
  if (code < 0) return !HardFailure(code);
  return (static_cast<uint32_t>(code) & kLengthMask) == length;
}

KXLogger* LoggerOf(const KXHelper* helper) { return helper ? helper->GetLogger() : nullptr; }
const char* TextOf(const HIGH_SPEED_BULK_SERVICES& s, RETURN_CODE code) {
  const char* text = s.errorText ? s.errorText(code) : nullptr;
  return text ? text : "";
}

void ThrowIfAborted(const HIGH_SPEED_BULK_SERVICES& s) {
  if (s.abortRequested && s.abortRequested()) ThrowRunTimeText("Test aborted");
}

void LogRunHeader(KXLogger* logger, uint32_t bytesPerBurst) {
  LogFormatted(logger, kLevelInfo, "Device Speed[%s]   Endpoint Type[%s]   MaxPacketSize[%d]  \n", "High", "Bulk",
               static_cast<int>(kHighSpeedBulkPacket));
  LogFormatted(logger, kLevelInfo, "Bytes per burst for this test = %ld\n", static_cast<long>(bytesPerBurst));
}

// The endpoints, the event and the buffers of one run, all released however
// the run ends; a write still in flight ends before its buffer goes.
class HighSpeedBulkRun {
 public:
  explicit HighSpeedBulkRun(CXHCITestSuite* suite) : suite_(suite), services_(suite->XhciServices()) {}
  ~HighSpeedBulkRun() {
    if (event_ != nullptr) event_->EndPendingRequest();
    if (read_ != nullptr) read_->Close();
    if (write_ != nullptr) write_->Close();
  }
  HighSpeedBulkRun(const HighSpeedBulkRun&) = delete;
  HighSpeedBulkRun& operator=(const HighSpeedBulkRun&) = delete;

  // The compliance device on a root port at high speed, and the event.
  void RequireDevice() {
    if (RequireTestDeviceBehindHubs(suite_, kHighSpeedIndex, kRootPort) == nullptr) ThrowRunTimeText("Invalid topology");
    TEST_DEVICE_IDENTITY identity;
    if (!FindLoopbackDevice(services_, kHighSpeedIndex, identity).found)
      ThrowRunTimeText("Failed to find compliance device\n");
    event_ = std::make_unique<CTSEvent>(services_->GetTSInterface());
  }

  void OpenLoopbackPair() {
    const RETURN_CODE paired = CommonGetLoopbackPair(suite_, services_, &read_, TS_USB_ENDPOINT_BULK, 0, &write_,
                                                     TS_USB_ENDPOINT_BULK, 0, UsbHighSpeed, kHighSpeedBulkPacket);
    if (paired < 0) {
      read_ = write_ = nullptr;  // the pair's search closed what it had
      ThrowRunTimeText("Unable to get loopback pair.");
    }
  }

  void OpenOutEndpoint() {
    if (OpenOutBulkEndpoint(suite_, &write_, kOutBurst) < 0) ThrowRunTimeText("Cannot set up endpoint\n");
  }

  void Iterate(bool readBack) {
    HIGH_SPEED_BULK_SERVICES s;
    s.helper = suite_;
    s.postWrite = [this](uint8_t* buffer, uint32_t length) {
      return write_->DoTransfer(buffer, length, event_.get(), kTransferTimeoutMs, kTransferOption, LOOPBACK_CONTIGUOUS);
    };
    if (readBack) {
      s.read = [this](uint8_t* buffer, uint32_t length) {
        return read_->DoTransfer(buffer, length, nullptr, kTransferTimeoutMs, kTransferOption, LOOPBACK_CONTIGUOUS);
      };
    }
    s.writeStatus = [this](uint32_t milliseconds) { return WriteStatus(milliseconds); };
    s.update = [] { return CUIUpdate::DoUpdate(false, false); };
    s.abortRequested = [] { return CUIUpdate::GetUIUpdate()->AbortFunction(); };
    s.errorText = [this](RETURN_CODE code) { return GetErrorText(suite_, code); };
    RunHighSpeedBulkIterations(s);
  }

 private:
  RETURN_CODE WriteStatus(uint32_t milliseconds) {
    if (event_->WaitOnEvent(milliseconds) != 0) {
      // Not done in time: ended here, so that no write outlives the wait
      // that gave up on it, and reported as failed.
      event_->EndPendingRequest();
      return kGeneralFailure;
    }
    return event_->GetStatus(false);
  }

  CXHCITestSuite* suite_;
  CXhciTestServices* services_;
  std::unique_ptr<CTSEvent> event_;
  CEndPoint* read_ = nullptr;
  CEndPoint* write_ = nullptr;
};

// Validation, the titled test, the run, the stop. The run's early end is
// logged at fail and fails the test.
TEST_STATUS HighSpeedBulkExport(CXHCITestSuite* suite, const char* title, bool readBack) {
  if (suite == nullptr) return kAbortStatus;
  TEST_STATUS start = suite->ValidatePointers();
  if (!IsTestStatusSuccess(start)) return start;
  if (!NormalModeReady(suite)) return kAbortStatus;
  start |= suite->StartTest(title);
  try {
    HighSpeedBulkRun run(suite);
    run.RequireDevice();
    LogRunHeader(suite->GetLogger(), readBack ? kHighSpeedBulkPacket : (kOutBurst + 1u) * kHighSpeedBulkPacket);
    if (readBack)
      run.OpenLoopbackPair();
    else
      run.OpenOutEndpoint();
    run.Iterate(readBack);
  } catch (const CXHCITestException& e) {
    start |= StatusOfCaughtFailure(suite, e);
  } catch (const KXRunTimeException& e) {
    LogText(suite, kLevelFail, e.what());
    start |= kFailBit;
  } catch (const std::exception& e) {
    LogFormatted(suite->GetLogger(), kLevelFail, "std::exception - %s\n", e.what());
    start |= kFailBit;
  }
  return suite->StopTest(start);
}

}  // namespace

void ThrowRunTimeText(const char* text) {
  if (text == nullptr || *text == '\0') throw KXRunTimeException();
  throw KXRunTimeException(std::string(text));
}

void ThrowRunTimeFormatted(const char* format, uint32_t length, const char* text, RETURN_CODE code) {
  if (format == nullptr || *format == '\0') throw KXRunTimeException();
  const char* shown = text ? text : "";
  const int needed = std::snprintf(nullptr, 0, format, length, shown, static_cast<uint32_t>(code));
  if (needed <= 0) throw KXRunTimeException();
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, length, shown, static_cast<uint32_t>(code));
  out.resize(static_cast<size_t>(needed));
  throw KXRunTimeException(out);
}

void RunHighSpeedBulkIterations(const HIGH_SPEED_BULK_SERVICES& s) {
  KXLogger* logger = LoggerOf(s.helper);
  LogFormatted(logger, kLevelInfo, "%ld Iterations TransferLength = %ld\n", static_cast<long>(kHighSpeedBulkIterations),
               static_cast<long>(kHighSpeedBulkLength));
  if (s.update() == kOperatorAbort) ThrowRunTimeText("Test aborted");
  std::vector<uint8_t> written(kHighSpeedBulkLength);
  std::vector<uint8_t> readBack(kHighSpeedBulkLength);
  for (uint32_t i = 0; i < kHighSpeedBulkIterations; ++i) {
    ThrowIfAborted(s);
    std::fill(written.begin(), written.end(), 0);
    std::fill(readBack.begin(), readBack.end(), 0);
    LoopbackSetBuffer(written.data(), kHighSpeedBulkLength, kHighSpeedBulkPacket, i * kByteStep, kByteStep);
    const RETURN_CODE posted = s.postWrite(written.data(), kHighSpeedBulkLength);
    if (posted < 0) ThrowRunTimeFormatted(kPostingFailed, kHighSpeedBulkLength, TextOf(s, posted), posted);
    if (s.read) {
      const RETURN_CODE got = s.read(readBack.data(), kHighSpeedBulkLength);
      if (!MovedAll(got, kHighSpeedBulkLength)) {
        (void)s.writeStatus(kWriteWaitMs);
        LogFormatted(logger, kLevelFail, "Read Loopback Failed for size (0x%08x) (%s)[0x%08x]\n", kHighSpeedBulkLength,
                     TextOf(s, got), static_cast<uint32_t>(got));
        continue;
      }
    }
    const RETURN_CODE written_ = s.writeStatus(kWriteWaitMs);
    if (!MovedAll(written_, kHighSpeedBulkLength))
      LogWriteLoopbackFailed(logger, kHighSpeedBulkLength, TextOf(s, written_), written_);
  }
}

RETURN_CODE OpenOutBulkEndpoint(CXHCITestSuite* suite, CEndPoint** endpoint, uint8_t burst) {
  CXhciTestServices* services = suite != nullptr ? suite->XhciServices() : nullptr;
  if (services == nullptr || endpoint == nullptr) ThrowRunTimeText("Unable to get endpoint");
  const RETURN_CODE got =
      services->GetEndPoint(TS_USB_ENDPOINT_BULK, UsbHighSpeed, 0, kRequireHighBandwidth, endpoint, false, 0, 0);
  if (got < 0 || *endpoint == nullptr) {
    *endpoint = nullptr;
    ThrowRunTimeText("Unable to get endpoint");
  }
  CEndPoint* ep = *endpoint;
  KXLogger* logger = suite->GetLogger();
  // The endpoint is a sink: an earlier test may have left its object in
  // loop-back, and a loop-back OUT endpoint whose IN side nobody reads
  // stops taking data once the device's buffer is full.
  if (auto* testEndpoint = dynamic_cast<CTestDeviceEndPoint*>(ep)) testEndpoint->DisableLoopBack();
  RETURN_CODE set = ep->SetTransferType(TS_USB_ENDPOINT_BULK);
  if (!HardFailure(set)) set = ep->SetMaxPacketSize(kHighSpeedBulkPacket);
  if (HardFailure(set)) {
    LogFormatted(logger, kLevelFail, "Write Endpoint (%s)\n", GetErrorText(suite, set));
    ep->Close();
    *endpoint = nullptr;
    return set;
  }
  if (HardFailure(ep->SetMaxBurst(burst))) {
    LogFormatted(logger, kLevelFail, "Failed to set write burst\n");
    return kEndpointSetupFailed;
  }
  ep->SetBytesPerInterval();
  ep->SetInterval(1);
  ep->SetMult(0);
  if (HardFailure(ep->Open())) {
    LogFormatted(logger, kLevelAbort, "Could not open Write Endpoint\n");
    return kEndpointSetupFailed;
  }
  const RETURN_CODE committed = ep->CommitChanges(false, true);
  if (HardFailure(committed)) {
    LogFormatted(logger, kLevelFail, "Write Loopback Endpoint Commit Changes Failed (%s)[0x%08x]\n",
                 GetErrorText(suite, committed), static_cast<uint32_t>(committed));
    return kCommitFailed;
  }
  return committed;
}

TEST_STATUS TD_5_LoopbackBulkHS(CXHCITestSuite* suite) {
  return HighSpeedBulkExport(suite, "TD 5 Loopback Bulk HS\n", true);
}

TEST_STATUS TD_5_OutBulkHS(CXHCITestSuite* suite) { return HighSpeedBulkExport(suite, "TD 5 Out Bulk HS\n", false); }
