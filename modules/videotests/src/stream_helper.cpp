// The isochronous stream helper.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include <benchcore/Logger.h>
#include <corekit/exceptions.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>

#include "videotests/stream_helper.h"

namespace {

constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kSuperSpeedCompanionType = 0x30;
constexpr uint8_t kSuperSpeedPlusIsochCompanionType = 0x31;
constexpr uint8_t kIsochronous = 0x01;
// DeviceSpeed's numbers are compared by order, so a larger value has to mean a faster bus.
constexpr uint32_t kHighSpeed = 2;
constexpr uint32_t kSuperSpeed = 3;
// Also bounds how long Stop can block: the stop flag is looked at only between transfers, so the
// join may have to wait for one that is still running.
constexpr uint32_t kReadTimeoutMs = 16384;
constexpr unsigned char kReadOption = 255;
constexpr uint32_t kReadFlags = 128;
constexpr eKXLogVerbosity kCountVerbosity = static_cast<eKXLogVerbosity>(4);

// The one transfer buffer every stream reads into; its bytes are never
// looked at, so the readers share it.
struct TransferBuffer {
  // Guards the pointer and size below. A reader does not take it, because it works on its own
  // shared reference to the bytes.
  std::mutex lock;
  // Shared ownership lets a stream keep the array it was set up with after a larger one has
  // replaced it here.
  std::shared_ptr<uint8_t[]> bytes;
  size_t size = 0;
};

// Created on first use, and the language makes that first creation safe across threads.
TransferBuffer& ModuleBuffer() {
  static TransferBuffer buffer;
  return buffer;
}

// Setup catches what OpenEndpoint raises and throws it again with more text; what Start raises
// goes straight to its caller.
[[noreturn]] void Raise(const char* message) { throw KXRunTimeException(message); }

void Write(KXLogger* logger, TEST_STATUS status, const char* text) {
  if (logger != nullptr) logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), nullptr, text);
}

}  // namespace

// An interface position outside the configuration is stored as null, which OpenEndpoint later
// turns into a named error, so construction itself does not report it. The order in the body
// matters: the companion search needs the device and the endpoint descriptor, and the plus
// companion needs the first companion.
UvcStreamHelper::UvcStreamHelper(CXhciHelper* helper, const uvc::BlockView& configuration,
                                 uvc::Position controlInterface, uvc::Position streamingInterface)
    : m_helper(helper),
      m_view(configuration),
      m_controlInterface(configuration.Holds(controlInterface, 0) ? controlInterface : nullptr),
      m_streamingInterface(configuration.Holds(streamingInterface, 0) ? streamingInterface : nullptr) {
  if (helper != nullptr) {
    m_device = helper->GetDevice();
    if (CXhciTestServices* services = helper->GetTestServices()) m_interface = services->GetTSInterface();
  }
  // This is simply whatever follows the interface descriptor. OpenEndpoint checks that it really
  // is an endpoint.
  m_endpointDescriptor = NextDescriptor(m_view, m_streamingInterface);
  m_companion = FindSuperSpeedCompanion();
  m_plusCompanion = FindSuperSpeedPlusIsochCompanion();
}

// Stop joins the reader first, because that thread uses both the buffer and the endpoint released
// here.
UvcStreamHelper::~UvcStreamHelper() {
  Stop();
  m_buffer.reset();
  m_endpoint.reset();
}

// Steps over one descriptor by its bLength. From a 9-byte interface descriptor it reads the next
// length at offset 9; if that is 7, bytes 9 to 15 must lie in the block. A length of 0 gives null,
// as it would otherwise lead back to the same place.
uvc::Position UvcStreamHelper::NextDescriptor(const uvc::BlockView& view, uvc::Position at) {
  const uint8_t length = view.At(at, 0);
  if (length == 0) return nullptr;
  const uvc::Position next = at + length;
  // The next descriptor counts only when its whole bLength lies in the block.
  const uint8_t nextLength = view.At(at, length);
  // Fewer than 2 bytes cannot hold both the length and the type.
  if (nextLength < 2 || !view.Holds(next, nextLength - 1u)) return nullptr;
  return next;
}

// An unknown speed is taken as 1, full speed, so neither companion is searched for.
uint32_t UvcStreamHelper::DeviceSpeed() const {
  _USB_DEVICE_SPEED speed = UsbFullSpeed;
  if (m_device == nullptr || m_device->GetDeviceSpeed(&speed) < 0) return 1;
  return static_cast<uint32_t>(speed);
}

// Looked for only above high speed, and only directly after the endpoint descriptor. Anything else
// in that place gives null.
uvc::Position UvcStreamHelper::FindSuperSpeedCompanion() const {
  if (m_endpointDescriptor == nullptr || DeviceSpeed() <= kHighSpeed) return nullptr;
  const uvc::Position next = NextDescriptor(m_view, m_endpointDescriptor);
  return m_view.At(next, 1) == kSuperSpeedCompanionType ? next : nullptr;
}

uvc::Position UvcStreamHelper::FindSuperSpeedPlusIsochCompanion() const {
  if (m_companion == nullptr || DeviceSpeed() <= kSuperSpeed) return nullptr;
  // Bit 7 of the companion's bmAttributes announces that a SuperSpeedPlus isochronous companion
  // follows.
  if ((m_view.Field(m_companion, 3) & 0x80) == 0) return nullptr;
  const uvc::Position next = NextDescriptor(m_view, m_companion);
  return m_view.At(next, 1) == kSuperSpeedPlusIsochCompanionType ? next : nullptr;
}

// Bits 10 to 0 are the packet size and bits 12 to 11 the extra transactions. 0x1400 without a
// companion gives 1024 * 3 = 3072 bytes; 0x0400 with a bMaxBurst of 15 gives 16 * 1024 = 16384. A
// null pointer counts as a single burst.
uint32_t UvcStreamHelper::BytesPerIntervalOf(uint16_t wMaxPacketSize, const uint8_t* companionMaxBurst) {
  const uint32_t packetSize = wMaxPacketSize & 0x7FFu;
  const uint32_t mult = ((wMaxPacketSize >> 11) & 3u) + 1;
  const uint32_t bursts = companionMaxBurst != nullptr ? *companionMaxBurst + 1u : 1u;
  return bursts * packetSize * mult;
}

// The size only grows, so this is the largest interval any stream in the module has been set up
// with.
size_t UvcStreamHelper::TransferBufferSize() {
  TransferBuffer& buffer = ModuleBuffer();
  std::lock_guard<std::mutex> hold(buffer.lock);
  return buffer.size;
}

KXLogger* UvcStreamHelper::Logger() const { return m_helper != nullptr ? m_helper->GetLogger() : nullptr; }

// Failure reaches the caller as an exception, not a status: the message is wrapped and, if the
// endpoint was already open, a failed close is added to it.
RETURN_CODE UvcStreamHelper::Setup() {
  try {
    return OpenEndpoint();
  } catch (const KXRunTimeException& failure) {
    std::string text = std::string("Exception caught: unable to initialize Stream Helper.\n  Message: ") + failure.what();
    if (m_endpointOpen && m_endpoint) {
      // Cleared before the close, so a later Stop does not close the endpoint a second time.
      m_endpointOpen = false;
      const RETURN_CODE closed = m_endpoint->Close();
      if (closed < 0) {
        char line[80];
        std::snprintf(line, sizeof line, "\n  Unable to close endpoint. (status = 0x%08X)", static_cast<uint32_t>(closed));
        text += line;
      }
    }
    throw KXRunTimeException(text);
  }
}

// Checks the descriptors and device, configures and opens the endpoint, then secures a large
// enough buffer. The null checks come first because the later ones read fields through those
// positions.
RETURN_CODE UvcStreamHelper::OpenEndpoint() {
  if (m_controlInterface == nullptr) Raise("NULL Control Interface Descriptor.");
  if (m_streamingInterface == nullptr) Raise("NULL Streaming Interface Descriptor.");
  if (m_endpointDescriptor == nullptr) Raise("NULL Streaming Endpoint Descriptor.");
  if (m_device == nullptr) Raise("NULL Device Under Test.");
  // For an isochronous video interface, alternate setting 0 is the idle one with no bandwidth.
  if (m_view.Field(m_streamingInterface, 3) == 0) Raise("Alt Setting is zero - not streaming.");
  // An alternate setting whose next descriptor is no endpoint has none to stream from.
  if (m_view.At(m_endpointDescriptor, 1) != kEndpointType) Raise("NULL Streaming Endpoint Descriptor.");
  if ((m_view.Field(m_endpointDescriptor, 3) & 0x03) != kIsochronous) Raise("Endpoint Type is not Isochronous .");

  const uint8_t address = m_view.Field(m_endpointDescriptor, 2);
  const uint16_t wMaxPacketSize = m_view.Word(m_endpointDescriptor, 4);
  const uint8_t bInterval = m_view.Field(m_endpointDescriptor, 6);
  const uint32_t packetSize = wMaxPacketSize & 0x7FFu;
  const uint32_t mult = ((wMaxPacketSize >> 11) & 3u) + 1;

  // A failed step before the open leaves nothing open: the new endpoint is
  // deleted on the way out.
  auto endpoint = std::make_unique<CTestDeviceEndPoint>(m_interface, m_device, _TEST_USB2_EP_GEN_CAPABILITIES{}, 0xFF,
                                                        false);
  endpoint->SetTransferType(TS_USB_ENDPOINT_ISOCHRONOUS);
  if (endpoint->SetEndPointAddress(address) != 0) Raise("Couldn't set endpoint address on endpoint.");
  if (endpoint->SetMaxPacketSize(wMaxPacketSize) != 0) Raise("Couldn't set max packet size on endpoint.");
  if (endpoint->SetBInterval(bInterval) != 0) Raise("Couldn't set interval on endpoint.");
  // More than one transaction per microframe is what makes an endpoint high bandwidth.
  if (mult > 1) endpoint->EnableHighBandwidth(true);

  uint8_t maxBurst = 0;
  if (m_companion != nullptr) maxBurst = m_view.Field(m_companion, 2);
  // A null burst pointer says there is no companion, which gives the same count as a bMaxBurst of
  // 0.
  const uint32_t bytesPerInterval = BytesPerIntervalOf(wMaxPacketSize, m_companion != nullptr ? &maxBurst : nullptr);
  endpoint->SetBytesPerInterval(static_cast<unsigned short>(bytesPerInterval));
  endpoint->DisableLoopBack();
  const RETURN_CODE opened = endpoint->Open();
  if (opened < 0) Raise("Failed to open endpoint - aborting...\n");
  // From here a failure closes the endpoint the helper holds.
  m_endpoint = std::move(endpoint);
  m_endpointOpen = true;

  char line[160];
  std::snprintf(line, sizeof line,
                "Stream Settings: Interface %d AltSetting %d, Endpoint %d, packetSize %d, Interval %d, Mult %d\n",
                m_view.Field(m_streamingInterface, 2), m_view.Field(m_streamingInterface, 3), address & 0x0F, static_cast<int>(packetSize),
                bInterval, static_cast<int>(mult));
  Write(Logger(), TEST_STATUS_INFO, line);

  TransferBuffer& buffer = ModuleBuffer();
  {
    std::lock_guard<std::mutex> hold(buffer.lock);
    // Replaced only when too small. If one stream uses 1024 bytes and another then needs 3072, the
    // second gets a new array and the first keeps its old one through m_buffer.
    if (buffer.size < bytesPerInterval) {
      buffer.bytes = std::make_shared<uint8_t[]>(bytesPerInterval);
      buffer.size = bytesPerInterval;
    }
    // With an interval of 0 bytes the array may never have been allocated, so the clear is
    // skipped.
    if (bytesPerInterval != 0) std::memset(buffer.bytes.get(), 0, bytesPerInterval);
    m_buffer = buffer.bytes;
  }
  m_bytesPerInterval = bytesPerInterval;
  return opened;
}

// Selects the streaming alternate setting, then starts the reader. Setup has to come first, since
// without an endpoint and buffer the reader fails at once. Stop drops the endpoint, so a restart
// needs Setup again.
RETURN_CODE UvcStreamHelper::Start() {
  // One reader per stream: a second start would lose the running one.
  if (m_reader.Joinable()) return static_cast<RETURN_CODE>(0x80000000u);
  Write(Logger(), TEST_STATUS_INFO, "Starting Video Stream...");
  const uint8_t interfaceNumber = m_view.Field(m_streamingInterface, 2);
  const uint8_t alternate = m_view.Field(m_streamingInterface, 3);
  if (m_device == nullptr) Raise("NULL Device Under Test.");
  const RETURN_CODE status = m_device->SetInterface(interfaceNumber, alternate);
  if (status < 0) {
    char line[128];
    std::snprintf(line, sizeof line, "Stream SET_INTERFACE: Interface %d, Alternate Setting %d failed. (status = 0x%08X)",
                  interfaceNumber, alternate, static_cast<uint32_t>(status));
    Write(Logger(), TEST_STATUS_ABORT, line);
    return status;
  }
  // Set before the thread is created, so that if creation raises, Stop still returns the interface
  // to alternate setting 0. The flags and count below are reset here too, before the reader can
  // use them.
  m_streaming = true;
  m_stop.store(false);
  m_readCount = 0;
  m_readFailed = false;
  try {
    // The thread works on this object through this, so the helper must outlive it; the
    // destructor's Stop sees to that.
    m_reader = kx::platform::Thread("UVC isochronous reader", [this] { ReaderThread(); });
  } catch (const std::system_error&) {
    Raise("Unable to start the Isoch read thread.");
  }
  return status;
}

// Reads one interval after another until Stop sets the flag or a transfer fails. The first failure
// ends the loop for good; there is no retry.
void UvcStreamHelper::ReaderThread() {
  RETURN_CODE failure = 0;
  while (!m_stop.load()) {
    const RETURN_CODE status = m_endpoint != nullptr && m_buffer != nullptr
                                   ? m_endpoint->DoTransfer(m_buffer.get(), m_bytesPerInterval, nullptr, kReadTimeoutMs,
                                                            kReadOption, kReadFlags)
                                   : static_cast<RETURN_CODE>(0x80000000u);
    if (status < 0) {
      failure = status;
      m_readFailed = true;
      m_stop.store(true);
      break;
    }
    ++m_readCount;
  }
  char line[96];
  std::snprintf(line, sizeof line, "Isoch Thread performed %u successful transfer%s.", m_readCount,
                m_readCount == 1 ? "" : "s");
  if (KXLogger* logger = Logger()) logger->DoWrite(TEST_STATUS_INFO, kCountVerbosity, nullptr, line);
  if (m_readFailed) {
    // The failed transfer is not in the count, so after 5 successes it is reported as #6.
    std::snprintf(line, sizeof line, "Final Isoch Thread transfer #%u failed. (status = 0x%08X)", m_readCount + 1,
                  static_cast<uint32_t>(failure));
    Write(Logger(), TEST_STATUS_ABORT, line);
  }
}

// Undoes Start and Setup in reverse: reader, alternate setting, endpoint. Each step has its own
// guard, so a repeated call does nothing and returns 0. The result is the status of the last step
// that ran, and earlier failures appear in the log.
RETURN_CODE UvcStreamHelper::Stop() {
  RETURN_CODE last = 0;
  if (m_reader.Joinable()) {
    m_stop.store(true);
    m_reader.Join();
    // An empty thread object lets the Joinable test in Start pass again.
    m_reader = kx::platform::Thread();
  }
  if (m_streaming) {
    m_streaming = false;
    Write(Logger(), TEST_STATUS_INFO, "Stopping Video Stream...");
    const uint8_t interfaceNumber = m_view.Field(m_streamingInterface, 2);
    // m_device cannot be null here, since m_streaming is set only after Start has checked it.
    last = m_device->SetInterface(interfaceNumber, 0);
    if (last < 0) {
      char line[128];
      std::snprintf(line, sizeof line,
                    "Stream SET_INTERFACE: Interface %d, Alternate Setting %d failed. (status = 0x%08X)",
                    interfaceNumber, 0, static_cast<uint32_t>(last));
      Write(Logger(), TEST_STATUS_ABORT, line);
    }
  }
  if (m_endpoint && m_endpointOpen) {
    m_endpointOpen = false;
    // The reader is already joined; this ends whatever I/O is still pending before the endpoint
    // closes.
    if (m_interface != nullptr) m_interface->CancelIo(nullptr);
    last = m_endpoint->Close();
    if (last < 0) {
      char line[64];
      std::snprintf(line, sizeof line, "EndPoint Close failed. (status = 0x%08X)", static_cast<uint32_t>(last));
      Write(Logger(), TEST_STATUS_ABORT, line);
    }
    // Released even when the close failed, since the next Setup builds a new endpoint.
    m_endpoint.reset();
  }
  return last;
}
