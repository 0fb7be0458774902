// Loop-back pairs of the compliance test device, the loop-back data pattern
// and the two transfer runs for a tunnelled USB 3.2 link.
//
// A write of the runs is asynchronous: its buffer belongs to the controller
// until the write's completion has come. When the write has not completed
// within the run's wait, it is cancelled and its completion waited for before
// the buffer is cleared, refilled or released.
#include <probeservices/loopback.h>

#include <benchcore/Helper.h>
#include <benchcore/UIUpdate.h>
#include <desckit/usb_helper.h>
#include <rigservices/endpoint.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "probe_internal.h"

using namespace probe;

namespace {

constexpr RETURN_CODE kEndpointOpenError = static_cast<RETURN_CODE>(0x80003009u);
constexpr RETURN_CODE kBurstNotSupported = static_cast<RETURN_CODE>(0x8000300Au);
constexpr RETURN_CODE kEndpointConfigurationFailed = static_cast<RETURN_CODE>(0x8000300Cu);
// The rig's codes, under the names these runs meet them by.
constexpr RETURN_CODE kOperatorAbort = rigservices::kAborted;  // CUIUpdate::DoUpdate after an abort
constexpr RETURN_CODE kCancelled = rigservices::kAborted;      // a cancelled transfer
using rigservices::kTransferTimeout;
constexpr uint32_t kRequireHighBandwidth = 0x20;

// The runs' fixed parameters.
constexpr uint16_t kRunPacketSize = 1024;
constexpr uint32_t kRunBlockSize = 1024;
constexpr uint32_t kRunBufferSize = 2048;
constexpr uint32_t kPatternStep = 0x01010101u;
constexpr uint32_t kTransferTimeoutMs = 3000;
constexpr uint32_t kCompletionWaitMs = 500;
constexpr unsigned char kTransferOption = 255;
constexpr auto kRunEventType = static_cast<tagEVENT_TYPE>(2);

// Success of a RETURN_CODE: not negative, or carrying the warning bit.
bool Succeeded(RETURN_CODE code) { return !Failed(code); }

const char* TextOf(RETURN_CODE code) { return CXhciTestServices::MapTSErrorCode2ErrorMessage(code); }

// A failed transfer, or one that moved another number of bytes than asked.
bool FailedOrShort(RETURN_CODE code, uint32_t size) {
  return Failed(code) || (static_cast<uint32_t>(code) & 0x00FFFFFFu) != size;
}

void CloseEndpoint(CEndPoint* endpoint) {
  if (endpoint != nullptr) endpoint->Close();
}

// The single-endpoint search reserves the endpoint's loop-back partner with
// it; a run that made that search gives both back, or the next run on the
// device would find the pair taken.
void CloseWithPartner(CEndPoint* endpoint) {
  if (endpoint == nullptr) return;
  CEndPoint* partner = nullptr;
  endpoint->GetLoopBackPartner(&partner);
  endpoint->Close();
  if (partner != nullptr && partner != endpoint) partner->Close();
}

// Interval 1 above full speed, else 3.
void SetInterval(CEndPoint* endpoint, _USB_DEVICE_SPEED speed) {
  endpoint->SetInterval(speed > UsbFullSpeed ? 1 : 3);
}

// 1, then 4 to 2048 in steps of 4.
std::vector<uint32_t> RunSizes() {
  std::vector<uint32_t> sizes{1};
  for (uint32_t size = 4; size <= kRunBufferSize; size += 4) sizes.push_back(size);
  return sizes;
}

uint32_t PatternOfTransfer(uint32_t number) { return (number % 256) * kPatternStep; }

// A run buffer from the run-time allocator, released with it.
struct RunBuffer {
  RunBuffer() : bytes(static_cast<uint8_t*>(KXHelper::AllocateMemory(kRunBufferSize))) {}
  ~RunBuffer() { KXHelper::ReleaseMemory(bytes); }
  RunBuffer(const RunBuffer&) = delete;
  RunBuffer& operator=(const RunBuffer&) = delete;
  uint8_t* bytes;
};

// Waits up to the run's wait for the write's completion. A write still in
// flight then is cancelled and its completion waited for, so that its buffer
// is the run's again whatever happened. The completion of the cancel signals
// the event, which is cleared so that the next write's wait sees its own. A
// write the run gave up on counts as timed out (the cancel's own "aborted"
// would read as a run stopped early); one that ended another way in between
// keeps its status.
RETURN_CODE WriteOutcome(CTSEvent& event) {
  if (event.WaitOnEvent(kCompletionWaitMs) == 0) return event.GetStatus(false);
  event.EndPendingRequest();
  event.ResetEvent();
  const RETURN_CODE ended = event.GetStatus(false);
  return ended == kCancelled ? kTransferTimeout : ended;
}

// What the runs share: the logger, the compliance device check and the
// completion event of the writes.
class TunnelingRun {
 public:
  TunnelingRun(CUsbHelper* helper, CXhciTestServices* services)
      : helper_(helper), services_(services), logger_(helper != nullptr ? helper->GetLogger() : nullptr) {}

  KXLogger* Logger() const { return logger_; }

  // The device under test is the compliance test device and the event is made.
  bool Prepare() {
    LogLine(logger_, kInfo, "Starting USB 3.2 %s data transfers.", "Bulk");
    CDevice* device = helper_ != nullptr ? helper_->GetDevice() : nullptr;
    if (services_ == nullptr || dynamic_cast<CTestDevice*>(device) == nullptr) {
      LogLine(logger_, kAbort, "Failed to find compliance device\n");
      return false;
    }
    CTSInterface* iface = nullptr;
    try {
      iface = services_->GetTSInterface();
    } catch (const std::exception&) {
      iface = nullptr;
    }
    if (iface == nullptr) {
      LogLine(logger_, kAbort, "Failed to find compliance device\n");
      return false;
    }
    event_ = std::make_unique<CTSEvent>(iface, kRunEventType);
    LogLine(logger_, kInfo, "Bytes per burst for this test = %d\n", static_cast<int>(kRunBlockSize));
    return true;
  }

  CTSEvent& Event() { return *event_; }

  // The operator's abort through the refresh ends the run.
  bool OperatorAborted() {
    if (CUIUpdate::DoUpdate(false, false) != kOperatorAbort) return false;
    LogLine(logger_, kAbort, "User aborted the test early.\n");
    return true;
  }

 private:
  CUsbHelper* helper_;
  CXhciTestServices* services_;
  KXLogger* logger_;
  std::unique_ptr<CTSEvent> event_;
};

// Clears the buffer and fills its first `size` bytes with the transfer's pattern.
void FillForTransfer(uint8_t* buffer, uint32_t size, uint32_t number) {
  std::memset(buffer, 0, kRunBufferSize);
  LoopbackSetBuffer(buffer, size, kRunBlockSize, PatternOfTransfer(number), kPatternStep);
}

}  // namespace

void LoopbackSetPattern(void* buffer, uint32_t pattern, uint32_t length) {
  if (buffer == nullptr) return;
  auto* bytes = static_cast<uint8_t*>(buffer);
  const uint8_t word[4] = {static_cast<uint8_t>(pattern), static_cast<uint8_t>(pattern >> 8),
                           static_cast<uint8_t>(pattern >> 16), static_cast<uint8_t>(pattern >> 24)};
  for (uint32_t at = 0; at < length; ++at) bytes[at] = word[at % 4];
}

void LoopbackSetBuffer(void* buffer, uint32_t totalLength, uint32_t blockSize, uint32_t pattern,
                       uint32_t increment) {
  // A block size of 0 has no blocks to fill (and must not divide).
  if (buffer == nullptr || blockSize == 0) return;
  auto* bytes = static_cast<uint8_t*>(buffer);
  const uint32_t blocks = totalLength / blockSize;
  for (uint32_t block = 0; block < blocks; ++block) {
    LoopbackSetPattern(bytes + static_cast<size_t>(block) * blockSize, pattern, blockSize);
    pattern += increment;
  }
  LoopbackSetPattern(bytes + static_cast<size_t>(blocks) * blockSize, pattern, totalLength % blockSize);
}

RETURN_CODE CommonGetLoopbackPair(CUsbHelper* helper, CXhciTestServices* services, CEndPoint** readEndpoint,
                                  tagTS_USB_ENDPOINT_TYPE readType, unsigned char readBurst,
                                  CEndPoint** writeEndpoint, tagTS_USB_ENDPOINT_TYPE writeType,
                                  unsigned char writeBurst, _USB_DEVICE_SPEED speed, uint16_t maxPacketSize) {
  KXLogger* logger = helper != nullptr ? helper->GetLogger() : nullptr;
  if (services == nullptr || readEndpoint == nullptr || writeEndpoint == nullptr) return kNullPointer;
  const unsigned char largerBurst = std::max(readBurst, writeBurst);
  const RETURN_CODE found =
      services->GetLoopBackPair(readType, speed, speed == UsbHighSpeed ? kRequireHighBandwidth : 0, writeEndpoint,
                                readEndpoint, speed == UsbSuperSpeed ? largerBurst : 0, 0);
  if (!Succeeded(found) || *writeEndpoint == nullptr || *readEndpoint == nullptr) {
    if (found == kBurstNotSupported)
      LogLine(logger, kAbort, "This Device doesn't support Max Burst size (%d)\n", largerBurst);
    else
      LogLine(logger, kAbort, "Could not Find Loopback Pair EndPoints (%s)\n", TextOf(found));
    return Succeeded(found) ? static_cast<RETURN_CODE>(0x80003005u) : found;
  }
  CEndPoint* write = *writeEndpoint;
  CEndPoint* read = *readEndpoint;
  write->SetTransferType(writeType);
  read->SetTransferType(readType);

  if (const RETURN_CODE r = write->SetMaxPacketSize(maxPacketSize); !Succeeded(r)) {
    LogLine(logger, kFail, "Write Endpoint (%s)\n", TextOf(r));
    read->Close();
    write->Close();
    return r;
  }
  if (const RETURN_CODE r = read->SetMaxPacketSize(maxPacketSize); !Succeeded(r)) {
    LogLine(logger, kFail, "Read Endpoint (%s)\n", TextOf(r));
    read->Close();
    write->Close();
    return r;
  }
  if (!Succeeded(read->SetMaxBurst(readBurst))) {
    LogLine(logger, kFail, "Failed to set read burst\n");
    return kEndpointOpenError;
  }
  if (!Succeeded(write->SetMaxBurst(writeBurst))) {
    LogLine(logger, kFail, "Failed to set write burst\n");
    return kEndpointOpenError;
  }

  write->SetBytesPerInterval();
  read->SetBytesPerInterval();
  SetInterval(read, speed);
  SetInterval(write, speed);
  read->SetMult(0);
  write->SetMult(0);

  if (!Succeeded(write->Open())) {
    LogLine(logger, kAbort, "Could not open Write Endpoint\n");
    return kEndpointOpenError;
  }
  if (!Succeeded(read->Open())) {
    LogLine(logger, kAbort, "Could not open Read Endpoint\n");
    write->Close();
    return kEndpointOpenError;
  }

  write->EnableLoopBack();
  if (const RETURN_CODE r = write->CommitChanges(false, true); !Succeeded(r)) {
    LogLine(logger, kFail, "Write Loopback Endpoint Commit Changes Failed (%s)[0x%08x]\n", TextOf(r),
            static_cast<uint32_t>(r));
    return kEndpointConfigurationFailed;
  }
  read->EnableLoopBack();
  const RETURN_CODE committed = read->CommitChanges(false, true);
  if (!Succeeded(committed)) {
    LogLine(logger, kFail, "Read Loopback Endpoint Commit Changes Failed (%s)[0x%08x]\n", TextOf(committed),
            static_cast<uint32_t>(committed));
    return kEndpointConfigurationFailed;
  }
  return committed;
}

RETURN_CODE CommonGetEndpoint(CUsbHelper* helper, CXhciTestServices* services, CEndPoint** endpoint,
                              tagTS_USB_ENDPOINT_TYPE type, unsigned char burst, _USB_DEVICE_SPEED speed,
                              uint16_t maxPacketSize, unsigned char direction) {
  KXLogger* logger = helper != nullptr ? helper->GetLogger() : nullptr;
  if (services == nullptr || endpoint == nullptr) return kNullPointer;
  const RETURN_CODE found = services->GetEndPoint(type, speed, direction, 0, endpoint, true, burst, 0);
  if (!Succeeded(found) || *endpoint == nullptr) {
    if (found == kBurstNotSupported)
      LogLine(logger, kAbort, "This Device doesn't support Max Burst size (%d)\n", burst);
    else
      LogLine(logger, kAbort, "Could not Find EndPoint (%s)\n", TextOf(found));
    return Succeeded(found) ? static_cast<RETURN_CODE>(0x80003005u) : found;
  }
  CEndPoint* e = *endpoint;
  e->SetTransferType(type);
  if (const RETURN_CODE r = e->SetMaxPacketSize(maxPacketSize); !Succeeded(r)) {
    LogLine(logger, kFail, "Write Endpoint (%s)\n", TextOf(r));
    e->Close();
    return r;
  }
  if (!Succeeded(e->SetMaxBurst(burst))) {
    LogLine(logger, kFail, "Failed to set read burst\n");
    return kEndpointOpenError;
  }
  e->SetBytesPerInterval();
  SetInterval(e, speed);
  e->SetMult(0);
  if (!Succeeded(e->Open())) {
    LogLine(logger, kAbort, "Could not open Write Endpoint\n");
    return kEndpointOpenError;
  }
  const RETURN_CODE committed = e->CommitChanges(false, true);
  if (!Succeeded(committed)) {
    LogLine(logger, kFail, "Write Loopback Endpoint Commit Changes Failed (%s)[0x%08x]\n", TextOf(committed),
            static_cast<uint32_t>(committed));
    return kEndpointConfigurationFailed;
  }
  return committed;
}

RETURN_CODE BulkOutForUSB3Tunneling(CUsbHelper* helper, CXhciTestServices* services) {
  TunnelingRun run(helper, services);
  if (!run.Prepare()) return kNotStarted;
  KXLogger* logger = run.Logger();
  const std::vector<uint32_t> sizes = RunSizes();
  RunBuffer buffer;
  if (buffer.bytes == nullptr) {
    LogLine(logger, kAbort, "Memory allocation failed.");
    return kNotStarted;
  }
  CEndPoint* endpoint = nullptr;
  RETURN_CODE result =
      CommonGetEndpoint(helper, services, &endpoint, TS_USB_ENDPOINT_BULK, 0, UsbSuperSpeedPlus, kRunPacketSize, 0);
  if (!Succeeded(result)) {
    LogLine(logger, kAbort, "Unable to open write endpoint on compliance device");
    CloseWithPartner(endpoint);
    return kNotStarted;
  }
  CTSEvent& event = run.Event();
  uint32_t number = 0;
  for (const uint32_t size : sizes) {
    ++number;
    if (run.OperatorAborted()) {
      CloseWithPartner(endpoint);
      return kNotStarted;
    }
    FillForTransfer(buffer.bytes, size, number);
    LogLine(logger, kInfo, "Sending %04d byte write", static_cast<int>(size));
    const RETURN_CODE posted =
        endpoint->DoTransfer(buffer.bytes, size, &event, kTransferTimeoutMs, kTransferOption, 0);
    if (posted < 0)
      LogLine(logger, kFail, "Posting of compliance device write failed for size (0x%04d) (%s)[0x%08x]\n",
              static_cast<int>(size), TextOf(posted), static_cast<uint32_t>(posted));
    result = WriteOutcome(event);
    if (FailedOrShort(result, size))
      LogLine(logger, kFail, "Write to compliance device failed for size (0x%04d) (%s)[0x%08x]\n",
              static_cast<int>(size), TextOf(result), static_cast<uint32_t>(result));
  }
  CloseWithPartner(endpoint);
  return result;
}

RETURN_CODE BulkLoopbackForUSB3Tunneling(CUsbHelper* helper, CXhciTestServices* services) {
  TunnelingRun run(helper, services);
  if (!run.Prepare()) return kNotStarted;
  KXLogger* logger = run.Logger();
  const std::vector<uint32_t> sizes = RunSizes();
  RunBuffer written;
  RunBuffer readBack;
  if (written.bytes == nullptr || readBack.bytes == nullptr) {
    LogLine(logger, kAbort, "Memory allocation failed.");
    return kNotStarted;
  }
  CEndPoint* read = nullptr;
  CEndPoint* write = nullptr;
  RETURN_CODE result = CommonGetLoopbackPair(helper, services, &read, TS_USB_ENDPOINT_BULK, 0, &write,
                                             TS_USB_ENDPOINT_BULK, 0, UsbSuperSpeedPlus, kRunPacketSize);
  auto closeBoth = [&] {
    CloseEndpoint(read);
    CloseEndpoint(write);
  };
  if (!Succeeded(result)) {
    LogLine(logger, kAbort, "Unable to open endpoints");
    closeBoth();
    return kNotStarted;
  }
  CTSEvent& event = run.Event();
  uint32_t number = 0;
  for (const uint32_t size : sizes) {
    ++number;
    if (run.OperatorAborted()) {
      closeBoth();
      return kNotStarted;
    }
    std::memset(readBack.bytes, 0, kRunBufferSize);
    FillForTransfer(written.bytes, size, number);
    LogLine(logger, kInfo, "Sending %04d byte write", static_cast<int>(size));
    const RETURN_CODE posted = write->DoTransfer(written.bytes, size, &event, kTransferTimeoutMs, kTransferOption, 0);
    if (posted < 0)
      LogLine(logger, kFail, "Posting of Write Loopback Failed for size (0x%04d) (%s)[0x%08x]\n",
              static_cast<int>(size), TextOf(posted), static_cast<uint32_t>(posted));
    result = read->DoTransfer(readBack.bytes, size, nullptr, kTransferTimeoutMs, kTransferOption, 0);
    if (FailedOrShort(result, size)) {
      WriteOutcome(event);
      LogLine(logger, kFail, "Read Loopback Failed for size (0x%04d) (%s)[0x%08x]\n", static_cast<int>(size),
              TextOf(result), static_cast<uint32_t>(result));
      continue;
    }
    result = WriteOutcome(event);
    if (FailedOrShort(result, size))
      LogLine(logger, kFail, "Write loopback failed  for size (0x%04d) (%s)[0x%08x]\n", static_cast<int>(size),
              TextOf(result), static_cast<uint32_t>(result));
    if (std::memcmp(written.bytes, readBack.bytes, kRunBufferSize) != 0) {
      LogLine(logger, kFail, "Loopback write/read buffer compare failure\n");
      result = kGeneralFailure;
    }
  }
  closeBoth();
  return result;
}
