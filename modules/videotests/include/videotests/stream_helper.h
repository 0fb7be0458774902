// The isochronous stream of one VideoStreaming alternate setting: the
// stream's isochronous IN endpoint opened on the test stack, the alternate
// setting selected, and one service interval read after another on a reader
// thread until the stream is stopped. Part of the module's infrastructure;
// none of its tests starts a stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <platform/thread.h>

#include "videotests/block_view.h"

class CDevice;
class CTSInterface;
class CTestDeviceEndPoint;
class CXhciHelper;
class KXLogger;

class KX_EXPORT UvcStreamHelper {
 public:
  // The two interface descriptors lie in `configuration`, which bounds every
  // descriptor the helper reads and must outlive it.
  UvcStreamHelper(CXhciHelper* helper, const uvc::BlockView& configuration, uvc::Position controlInterface,
                  uvc::Position streamingInterface);
  UvcStreamHelper(const UvcStreamHelper&) = delete;
  UvcStreamHelper& operator=(const UvcStreamHelper&) = delete;
  ~UvcStreamHelper();

  // Opens the endpoint and sizes the module-wide transfer buffer; the open's
  // code. A set-up that cannot be made raises KXRunTimeException
  // "Exception caught: unable to initialize Stream Helper." with the reason.
  RETURN_CODE Setup();
  // Selects the alternate setting and starts the reader: SET_INTERFACE's
  // code; 0x80000000 (nothing sent) while a reader runs. A reader without an
  // endpoint (none set up since the last stop) fails its first read with
  // 0x80000000.
  RETURN_CODE Start();
  // Stops the reader, selects alternate setting 0 and closes the endpoint:
  // the code of the last request made (0 when none was).
  RETURN_CODE Stop();

  uint32_t BytesPerInterval() const { return m_bytesPerInterval; }
  // Read by the thread that stopped the stream, after the reader ended.
  uint32_t ReadCount() const { return m_readCount; }
  bool ReadFailed() const { return m_readFailed; }
  bool Streaming() const { return m_streaming; }
  bool EndpointOpen() const { return m_endpointOpen; }
  uvc::Position EndpointDescriptor() const { return m_endpointDescriptor; }
  uvc::Position SuperSpeedCompanion() const { return m_companion; }
  uvc::Position SuperSpeedPlusCompanion() const { return m_plusCompanion; }
  // The endpoint as the set-up configured it (null before a set-up and
  // after a stop): its parameters are what the stack was asked for.
  const CTestDeviceEndPoint* Endpoint() const { return m_endpoint.get(); }
  // The module-wide transfer buffer this stream reads into (null before a
  // set-up); its bytes are never judged.
  const uint8_t* TransferBytes() const { return m_buffer.get(); }

  // The descriptor that directly follows the one at `at`; null when `at` is
  // none, has a bLength of 0, or the next one does not lie wholly in the block.
  static uvc::Position NextDescriptor(const uvc::BlockView& view, uvc::Position at);
  // Above high speed: the SuperSpeed endpoint companion (30h) right after the
  // endpoint descriptor; else null.
  uvc::Position FindSuperSpeedCompanion() const;
  // Above SuperSpeed, with bit 7 of the companion's bmAttributes: the
  // SuperSpeedPlus isochronous companion (31h) right after it; else null.
  uvc::Position FindSuperSpeedPlusIsochCompanion() const;

  // The bytes of one service interval: (bMaxBurst + 1 with a companion)
  // × packet size (wMaxPacketSize bits 0-10) × mult (bits 11-12, plus one).
  static uint32_t BytesPerIntervalOf(uint16_t wMaxPacketSize, const uint8_t* companionMaxBurst);
  // The module-wide transfer buffer's size now.
  static size_t TransferBufferSize();

 private:
  uint32_t DeviceSpeed() const;
  RETURN_CODE OpenEndpoint();
  void ReaderThread();
  KXLogger* Logger() const;

  CXhciHelper* m_helper;
  uvc::BlockView m_view;
  uvc::Position m_controlInterface;
  uvc::Position m_streamingInterface;
  uvc::Position m_endpointDescriptor = nullptr;
  uvc::Position m_companion = nullptr;
  uvc::Position m_plusCompanion = nullptr;
  CTSInterface* m_interface = nullptr;
  CDevice* m_device = nullptr;
  std::unique_ptr<CTestDeviceEndPoint> m_endpoint;
  std::shared_ptr<uint8_t[]> m_buffer;
  uint32_t m_bytesPerInterval = 0;
  kx::platform::Thread m_reader;
  std::atomic<bool> m_stop{false};
  uint32_t m_readCount = 0;
  bool m_readFailed = false;
  bool m_streaming = false;
  bool m_endpointOpen = false;
};
