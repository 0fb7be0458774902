// The endpoint under test of the interrupt interval test: one interrupt
// endpoint of the compliance test device (or SuperMUTT) set to an Interval,
// a packet size and a respond mode, its configuration line, and how it is
// given back. Each step that touches the endpoint is a seam, so that the
// order of set-up, commit, workaround and close can be checked alone.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>

class CSimpleBuffer;
class CTestDeviceEndPoint;
class CXHCITestSuite;
class KXLogger;

// Respond modes of a compliance-device endpoint that the interval test uses.
inline constexpr uint8_t kRespondNormal = 0;
inline constexpr uint8_t kRespondNak = 2;
inline constexpr uint8_t kRespondTimeout = 4;

// What the interval test does to one endpoint.
struct INTERVAL_ENDPOINT_SERVICES {
  std::function<void(uint8_t mode)> setResponse;
  std::function<uint8_t()> getResponse;
  std::function<void()> setInterruptType;
  std::function<RETURN_CODE(uint8_t burst)> setMaxBurst;
  // Interval, mult 0, the packet size and the bytes per interval recomputed.
  std::function<void(uint8_t interval, uint32_t maxPacketSize)> setPeriodAndSize;
  std::function<bool()> isMutt;
  // The SuperMUTT's time-out endpoint taken in place of the endpoint's own
  // (and given back).
  std::function<void()> applyTimeoutWorkaround;
  std::function<void()> undoTimeoutWorkaround;
  std::function<void(uint8_t count)> setCError;
  std::function<RETURN_CODE()> open;
  // The characteristics sent to the device (request 0x51).
  std::function<RETURN_CODE()> commit;
  std::function<RETURN_CODE()> close;
  // The calling thread's outstanding requests of the current interface.
  std::function<void()> cancelIo;
  std::function<void(uint32_t milliseconds)> sleepMs;
  std::function<const char*(RETURN_CODE)> errorText;
  KXLogger* logger = nullptr;
};

// The services over a real endpoint of the suite's test services.
KX_EXPORT INTERVAL_ENDPOINT_SERVICES IntervalEndpointServices(CXHCITestSuite* suite, CTestDeviceEndPoint* endpoint);

// Sets the endpoint up as an interrupt endpoint of `interval` and opens it:
// 0 (or a warning code) after a 100 ms pause; the burst's failure code as it
// is; 0x80003009 when it cannot be opened, 0x8000300C when the device refused
// the characteristics (both after closing it).
KX_EXPORT RETURN_CODE ConfigureIntervalEndpoint(const INTERVAL_ENDPOINT_SERVICES& services, uint8_t respondMode,
                                                uint8_t interval, uint32_t maxPacketSize, bool setCErr,
                                                uint8_t cErr);
// The SuperMUTT workaround undone when it was applied, then the close's code.
KX_EXPORT RETURN_CODE CloseIntervalEndpoint(const INTERVAL_ENDPOINT_SERVICES& services);
// Outstanding requests cancelled, 2 ms, the close ("Failure closing
// endpoint\n" at error when it fails).
KX_EXPORT void ReleaseIntervalEndpoint(const INTERVAL_ENDPOINT_SERVICES& services);

KX_EXPORT RETURN_CODE ConfigureIntervalEndpoint(CXHCITestSuite* suite, CTestDeviceEndPoint* endpoint,
                                                uint8_t respondMode, uint8_t interval, uint32_t maxPacketSize,
                                                uint8_t setCErr, uint8_t cErr);
KX_EXPORT RETURN_CODE CloseIntervalEndpoint(CTestDeviceEndPoint* endpoint);
KX_EXPORT void ReleaseIntervalEndpoint(CXHCITestSuite* suite, CTestDeviceEndPoint* endpoint);

// "Configuring endpoint [%s  %s  %s interval %d]\n" at information, with
// "OUT" or "IN"; 2 without a logger.
KX_EXPORT TEST_STATUS LogConfiguringEndpointOut(KXLogger* logger, const char* speedName, const char* typeName,
                                                uint32_t interval);
KX_EXPORT TEST_STATUS LogConfiguringEndpointIn(KXLogger* logger, const char* speedName, const char* typeName,
                                               uint32_t interval);
// "Failed to clear compliance device endpoint settings\n" at fail; 2 without
// a logger.
KX_EXPORT TEST_STATUS LogClearEndpointSettingsFailed(KXLogger* logger);

// The three values (32-bit unsigned, text, 32-bit unsigned) formatted by
// `format` into `buffer`: the text, which lives in the buffer until its next
// use. A null format gives "" and a null text is written as "".
KX_EXPORT const char* FormatLogText(CSimpleBuffer& buffer, const char* format, const uint32_t& first,
                                    const char* const& text, const uint32_t& second);
// The same into the calling thread's own buffer.
KX_EXPORT const char* FormatLogText(const char* format, const uint32_t& first, const char* const& text,
                                    const uint32_t& second);
