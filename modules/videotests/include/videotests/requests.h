// The one seam through which the video control checks talk to a video
// function: class requests on the default pipe, reads of the VideoControl
// status interrupt endpoint (start, wait, cancel), the Request Error Code
// Control and the output window. Every template and check of the control
// tests goes through RequestServices, so each runs in a unit table against a
// scripted device and, assembled over the rig (RigRequestServices), against
// the simulated bench.
//
// Also here: the class request record, the request and Request Error Code
// names, the transport mode codes and the GET_INFO checks every control test
// runs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <rigservices/ts_types.h>

#include "videotests/block_view.h"
#include "videotests/frame.h"

namespace uvc {

// ---- codes

inline constexpr RETURN_CODE kStalled = static_cast<RETURN_CODE>(0x80004008u);
inline constexpr RETURN_CODE kTransferTimedOut = static_cast<RETURN_CODE>(0x80004000u);
inline constexpr RETURN_CODE kWaitTimedOut = static_cast<RETURN_CODE>(0x80005001u);
inline constexpr RETURN_CODE kValueOutOfRange = static_cast<RETURN_CODE>(0x80008009u);

inline constexpr uint8_t kSetCur = 0x01;
inline constexpr uint8_t kGetCur = 0x81;
inline constexpr uint8_t kGetMin = 0x82;
inline constexpr uint8_t kGetMax = 0x83;
inline constexpr uint8_t kGetRes = 0x84;
inline constexpr uint8_t kGetLen = 0x85;
inline constexpr uint8_t kGetInfo = 0x86;
inline constexpr uint8_t kGetDef = 0x87;

// GET_INFO capability bits.
inline constexpr uint8_t kInfoGet = 0x01;
inline constexpr uint8_t kInfoSet = 0x02;
inline constexpr uint8_t kInfoDisabledByAuto = 0x04;
inline constexpr uint8_t kInfoAutoUpdate = 0x08;
inline constexpr uint8_t kInfoAsynchronous = 0x10;

// The Request Error Code Control of a VideoControl interface (entity 0).
inline constexpr uint16_t kRequestErrorCodeSelector = 0x0200;

// The USB 2 catalogue row of an asynchronous control whose SET_CUR brings
// no control change interrupt.
inline constexpr uint32_t kTagNoControlChangeInterrupt = 799;

// Every request and status wait of the video controls.
inline constexpr uint32_t kRequestTimeoutMs = 5000;
// What the output window's request traces are shown in.
inline constexpr uint32_t kTraceColour = 0x7F007F;

KX_EXPORT const char* RequestName(uint8_t code);
KX_EXPORT const char* RequestErrorCodeName(uint8_t code);
// The bTransportMode that bit `bit` of byte `byteIndex` of a media transport
// terminal's bmTransportModes stands for; 0xFF for none.
KX_EXPORT uint8_t TransportModeCode(uint8_t byteIndex, uint8_t bit);

// A video class request as the rig takes it: to the interface, class type,
// wValue = selector << 8, wIndex = entity << 8 | interface; no data yet.
KX_EXPORT tagTS_CONTROL_REQUEST ClassRequest(uint8_t bRequest, uint8_t selector, uint8_t entity, uint8_t interface);
// GET_CUR of the Request Error Code Control of `interface`, one byte into `code`.
KX_EXPORT tagTS_CONTROL_REQUEST RequestErrorCodeRequest(uint8_t interface, uint8_t* code);

// ---- the seam

// One read of the status interrupt endpoint at a time, with its completion
// event. Destroying a read still in flight cancels it and waits for its end,
// so the buffer it was given must outlive it (declare buffers first).
class KX_EXPORT StatusRead {
 public:
  virtual ~StatusRead();
  // Posts a read of `length` bytes (5000 ms, the rig's options 255 and 128).
  virtual RETURN_CODE Start(uint8_t* buffer, uint32_t length) = 0;
  // The same with the rig's last option word: 128 for the reads of the
  // templates (Start), 0 for the reads a test posts itself. A read that has
  // no such word posts as Start does.
  virtual RETURN_CODE StartWithFlags(uint8_t* buffer, uint32_t length, uint32_t flags);
  // 0 when it completed, 0x80005001 when `milliseconds` passed first.
  virtual RETURN_CODE Wait(uint32_t milliseconds) = 0;
  // The completed transfer's code (bytes moved when not negative).
  virtual RETURN_CODE Status() = 0;
  // The completed transfer's status decoded as that of an OUT transfer (a
  // short packet gives its warning code, not its byte count); a read whose
  // stack has no such decoding gives Status().
  virtual RETURN_CODE StatusAsOut();
  // Cancels this read alone (its OVERLAPPED); its end is then awaited with
  // Wait. A read that cannot be cancelled by itself does nothing here.
  virtual void Cancel();
};

// The last option word of the reads a test posts itself (the templates' is 128).
inline constexpr uint32_t kOwnReadFlags = 0;
// Posts one of those reads.
inline RETURN_CODE StartOwnRead(StatusRead& read, uint8_t* buffer, uint32_t length) {
  return read.StartWithFlags(buffer, length, kOwnReadFlags);
}

// A status buffer for reads of `statusLength` bytes: that long, and at
// least one whole packet, so a packet check never reads past it.
KX_EXPORT size_t StatusBufferBytes(size_t statusLength);

struct RequestServices {
  // A request on the default pipe, synchronous, 5000 ms: the bytes moved or
  // a negative code (0x80004008 STALL, 0x80004000 no answer in time).
  std::function<RETURN_CODE(const tagTS_CONTROL_REQUEST& request)> send;
  // A new read on the status endpoint; null when there is no endpoint.
  std::function<std::unique_ptr<StatusRead>()> newRead;
  // The status endpoint's wMaxPacketSize (0 without one).
  std::function<uint32_t()> maxPacketSize;
  // Cancels every read the calling thread has pending on the test stack.
  std::function<void()> cancelIo;
  // The same, saying whether the stack took it (false with the device-I/O
  // layer's last error in `lastError`); empty: cancelIo, taken.
  std::function<bool(uint32_t& lastError)> cancelIoChecked;
  // The user-interface refresh: 0x90000000 after an operator abort (or the
  // abort exception, as the refresh is set up to do).
  std::function<RETURN_CODE(bool force)> refresh;
  // A verbose trace in the output window (request colour).
  std::function<void(uint32_t verbosity, const char* text)> show;
  // A progress dot per request and a count line every 50.
  std::function<void(unsigned count)> progress;
  // A log line; verbosity 0 is the status's default. Empty: nothing logged.
  std::function<void(TEST_STATUS status, uint32_t verbosity, const char* text)> write;
  // The same in bold (text strength 700); empty: written through `write`.
  std::function<void(TEST_STATUS status, uint32_t verbosity, const char* text)> writeBold;
  // A failed row of the USB 2 catalogue.
  std::function<void(TEST_STATUS status, uint32_t tag)> assertUsb2;
  // Where the Request Error Code line of a stalled SET_CUR goes in the forms
  // that take a logger of their own; empty: through `write`.
  std::function<void(TEST_STATUS status, uint32_t verbosity, const char* text)> writeCode;
};

// printf-style lines through the seam (nothing when it has no writer).
[[gnu::format(printf, 4, 5)]] KX_EXPORT void LogAt(const RequestServices& services, TEST_STATUS status,
                                                   uint32_t verbosity, const char* format, ...);
[[gnu::format(printf, 2, 3)]] KX_EXPORT void Show(const RequestServices& services, const char* format, ...);
KX_EXPORT RETURN_CODE Refresh(const RequestServices& services, bool force = false);

// ---- requests and the Request Error Code

// GET_INFO of a control into `info` (written only on success); nothing logged.
KX_EXPORT RETURN_CODE GetInfo(const RequestServices& services, uint8_t interface, uint8_t entity, uint8_t selector,
                              uint8_t& info);
// The Request Error Code of `interface` into `code` (written only on
// success); a failure logs "GET_CUR Request Error Code failed. (status=0x%08X)" at abort.
KX_EXPORT RETURN_CODE GetRequestErrorCode(const RequestServices& services, uint8_t interface, uint8_t& code);
// " * Request Error Code Control returned : 0x%02X. (%s)" at the status and verbosity given.
KX_EXPORT void LogRequestErrorCode(const RequestServices& services, TEST_STATUS status, uint8_t code,
                                   uint32_t verbosity);
// The same for a code behind a pointer; nothing for null.
KX_EXPORT void LogRequestErrorCodeAt(const RequestServices& services, TEST_STATUS status, const uint8_t* code,
                                     uint32_t verbosity);
// The code line of a stalled SET_CUR (info): through `writeCode` when the seam has one.
KX_EXPORT void LogStalledSetCurCode(const RequestServices& services, const uint8_t* code, uint32_t verbosity);

// ---- GET_INFO checks

// Where a control is and what the test already knows of its GET_INFO:
// with `haveInfo` no request is sent and `info` is the answer.
struct InfoQuery {
  uint8_t entity = 0;
  uint8_t interface = 0;
  uint8_t selector = 0;
  bool haveInfo = false;
  uint8_t info = 0;
};

// 0, or 0x80000000 when the control is asynchronous or AutoUpdate and the
// whole configuration has no class-specific interrupt endpoint descriptor.
KX_EXPORT RETURN_CODE CheckInfoAsyncVsInterruptEndpoint(const RequestServices& services, const InfoQuery& query,
                                                        const BlockView& configuration);
KX_EXPORT RETURN_CODE LogInfoAsyncOrAutoUpdate(const RequestServices& services, const InfoQuery& query);
// GET and SET of GET_INFO against bits 0 and 1 of the control's request mask.
KX_EXPORT RETURN_CODE CheckInfoMatchesSupport(const RequestServices& services, const InfoQuery& query,
                                              uint8_t requestMask, bool setCurOptional);
KX_EXPORT bool GetInfoAsynchronous(const RequestServices& services, const InfoQuery& query);
KX_EXPORT bool GetInfoAutoUpdate(const RequestServices& services, const InfoQuery& query);
KX_EXPORT bool GetInfoDisabledByAutoMode(const RequestServices& services, const InfoQuery& query);
KX_EXPORT bool GetInfoSetSupported(const RequestServices& services, const InfoQuery& query);

}  // namespace uvc
