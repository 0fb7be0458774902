/*
 * Prepares, closes and releases a test device endpoint for the interval iterations, and formats
 * some of their log lines. The steps are written against a table of callables, which
 * IntervalEndpointServices fills from a suite and an endpoint; the overloads taking raw pointers
 * check the endpoint for null, build that table and pass it on. Settings go in before the open and
 * the commit follows it, and a failed open or commit closes the endpoint again. The close reads
 * the respond mode back from the endpoint to decide whether the time-out workaround has to be
 * undone.
 */
#include "hostctl/interval_endpoint.h"

#include "hostctl/logging.h"
#include "hostctl/loopback.h"
#include "hostctl/suite.h"

#include <benchcore/Logger.h>
#include <corekit/safe_string.h>
#include <corekit/simple_buffer.h>
#include <platform/clock.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>

#include <cstdio>

namespace {

constexpr RETURN_CODE kCannotOpen = static_cast<RETURN_CODE>(0x80003009u);
constexpr RETURN_CODE kCommitRefused = static_cast<RETURN_CODE>(0x8000300Cu);
constexpr uint32_t kSettleMs = 100;
constexpr uint32_t kCancelPauseMs = 2;

// A negative code without the warning bit.
bool HardFailure(RETURN_CODE code) {
  // Bit 31 must be set and bit 30 clear: 0x80003009 counts as a failure, while 0xC0003009 passes
  // as a warning.
  const uint32_t bits = static_cast<uint32_t>(code);
  return (bits & 0x80000000u) != 0 && (bits & 0x40000000u) == 0;
}

// Set-up and close share this test, so both choose the workaround by the same rule.
bool UsesTimeoutWorkaround(const INTERVAL_ENDPOINT_SERVICES& s, uint8_t respondMode) {
  return respondMode == kRespondTimeout && s.isMutt();
}

TEST_STATUS LogConfiguringEndpoint(KXLogger* logger, const char* speedName, const char* typeName,
                                   const char* direction, uint32_t interval) {
  // The line's format lives once per thread, whichever direction it names.
  thread_local CSafeString format;
  format.set("Configuring endpoint [%s  %s  %s interval %d]\n");
  return LogFormatted(logger, kLevelInfo, format.c_str(), speedName ? speedName : "", typeName ? typeName : "",
                      direction, static_cast<int>(interval));
}

}  // namespace

// On success the code of the last step comes back, and it may carry a warning instead of being 0.
// A refused burst is returned as it came and without a close, because nothing has been opened yet.
RETURN_CODE ConfigureIntervalEndpoint(const INTERVAL_ENDPOINT_SERVICES& s, uint8_t respondMode, uint8_t interval,
                                      uint32_t maxPacketSize, bool setCErr, uint8_t cErr) {
  s.setResponse(respondMode);
  s.setInterruptType();
  if (const RETURN_CODE burst = s.setMaxBurst(0); HardFailure(burst)) return burst;
  s.setPeriodAndSize(interval, maxPacketSize);
  const bool workaround = UsesTimeoutWorkaround(s, respondMode);
  if (workaround) s.applyTimeoutWorkaround();
  if (setCErr) s.setCError(cErr);

  RETURN_CODE result = s.open();
  if (HardFailure(result)) {
    // The same line for either direction: operators know it by its words.
    LogFormatted(s.logger, kLevelAbort, "Could not open OUT Endpoint\n");
    CloseIntervalEndpoint(s);
    return kCannotOpen;
  }
  // With the workaround in place there is no commit, and the caller gets the code of the open.
  if (!workaround) {
    result = s.commit();
    if (HardFailure(result)) {
      LogFormatted(s.logger, kLevelFail, "Error trying to update compliance device EP characteristics %s [0x%08x]\n",
                   s.errorText(result), static_cast<uint32_t>(result));
      CloseIntervalEndpoint(s);
      return kCommitRefused;
    }
  }
  // The firmware takes its new settings a while after the request's status.
  s.sleepMs(kSettleMs);
  return result;
}

RETURN_CODE CloseIntervalEndpoint(const INTERVAL_ENDPOINT_SERVICES& s) {
  // No flag records that the workaround was applied; the choice follows the mode the endpoint
  // reports at this moment.
  if (UsesTimeoutWorkaround(s, s.getResponse())) s.undoTimeoutWorkaround();
  return s.close();
}

// The cancel has to come before the close, with 2 ms between them. A failed close is logged and
// goes no further, since the caller gets no code back.
void ReleaseIntervalEndpoint(const INTERVAL_ENDPOINT_SERVICES& s) {
  s.cancelIo();
  s.sleepMs(kCancelPauseMs);
  if (CloseIntervalEndpoint(s) < 0) LogFormatted(s.logger, kLevelError, "Failure closing endpoint\n");
}

// The callables hold the raw pointers, so the suite and the endpoint must outlive the returned
// table. The endpoint must not be null; a null suite is allowed, and then the cancel does nothing
// and the logger is null.
INTERVAL_ENDPOINT_SERVICES IntervalEndpointServices(CXHCITestSuite* suite, CTestDeviceEndPoint* endpoint) {
  INTERVAL_ENDPOINT_SERVICES s;
  s.setResponse = [endpoint](uint8_t mode) { (void)endpoint->SetResponse(mode); };
  s.getResponse = [endpoint] {
    // The read's return code is dropped, so 0 is the answer if the call leaves mode untouched.
    unsigned char mode = 0;
    (void)endpoint->GetResponse(mode);
    return static_cast<uint8_t>(mode);
  };
  s.setInterruptType = [endpoint] { (void)endpoint->SetTransferType(TS_USB_ENDPOINT_INTERRUPT); };
  s.setMaxBurst = [endpoint](uint8_t burst) { return endpoint->SetMaxBurst(burst); };
  // These return codes are dropped, unlike that of SetMaxBurst, which can stop the set-up before
  // the open.
  s.setPeriodAndSize = [endpoint](uint8_t interval, uint32_t maxPacketSize) {
    (void)endpoint->SetInterval(interval);
    (void)endpoint->SetMult(0);
    (void)endpoint->SetMaxPacketSize(maxPacketSize);
    (void)endpoint->SetBytesPerInterval();
  };
  s.isMutt = [endpoint] { return endpoint->IsMUTT(); };
  s.applyTimeoutWorkaround = [endpoint] { endpoint->SuperMUTTWorkaroundForTimeout(); };
  s.undoTimeoutWorkaround = [endpoint] { endpoint->SuperMUTTWorkaroundForTimeoutRestore(); };
  s.setCError = [endpoint](uint8_t count) { (void)endpoint->SetCError(count); };
  s.open = [endpoint] { return endpoint->Open(); };
  s.commit = [endpoint] { return endpoint->CommitChanges(false, true); };
  s.close = [endpoint] { return endpoint->Close(); };
  CXhciTestServices* services = suite != nullptr ? suite->XhciServices() : nullptr;
  // The services pointer is fetched once, when the table is built, but the interface is looked up
  // at each cancel and may be absent.
  s.cancelIo = [services] {
    if (services == nullptr) return;
    if (CTSInterface* iface = services->GetTSInterface()) (void)iface->CancelIo(nullptr);
  };
  s.sleepMs = [](uint32_t milliseconds) { kx::platform::SleepMs(milliseconds); };
  s.errorText = [suite](RETURN_CODE code) { return GetErrorText(suite, code); };
  s.logger = suite != nullptr ? suite->GetLogger() : nullptr;
  return s;
}

// A null endpoint gives the same code as a failed open, though without a log line.
RETURN_CODE ConfigureIntervalEndpoint(CXHCITestSuite* suite, CTestDeviceEndPoint* endpoint, uint8_t respondMode,
                                      uint8_t interval, uint32_t maxPacketSize, uint8_t setCErr, uint8_t cErr) {
  if (endpoint == nullptr) return kCannotOpen;
  return ConfigureIntervalEndpoint(IntervalEndpointServices(suite, endpoint), respondMode, interval, maxPacketSize,
                                   setCErr != 0, cErr);
}

RETURN_CODE CloseIntervalEndpoint(CTestDeviceEndPoint* endpoint) {
  if (endpoint == nullptr) return 0;
  // Closing uses neither the logger nor the cancel, so the table can be built without a suite.
  return CloseIntervalEndpoint(IntervalEndpointServices(nullptr, endpoint));
}

void ReleaseIntervalEndpoint(CXHCITestSuite* suite, CTestDeviceEndPoint* endpoint) {
  if (endpoint == nullptr) return;
  ReleaseIntervalEndpoint(IntervalEndpointServices(suite, endpoint));
}

TEST_STATUS LogConfiguringEndpointOut(KXLogger* logger, const char* speedName, const char* typeName,
                                      uint32_t interval) {
  return LogConfiguringEndpoint(logger, speedName, typeName, "OUT", interval);
}

TEST_STATUS LogConfiguringEndpointIn(KXLogger* logger, const char* speedName, const char* typeName,
                                     uint32_t interval) {
  return LogConfiguringEndpoint(logger, speedName, typeName, "IN", interval);
}

TEST_STATUS LogClearEndpointSettingsFailed(KXLogger* logger) {
  return LogFormatted(logger, kLevelFail, "Failed to clear compliance device endpoint settings\n");
}

const char* FormatLogText(CSimpleBuffer& buffer, const char* format, const uint32_t& first, const char* const& text,
                          const uint32_t& second) {
  // The format of this argument list is kept per thread, whatever message it
  // formats, as every other list of the log template does.
  thread_local CSafeString ownFormat;
  ownFormat.set(format != nullptr ? format : "");
  const char* shownText = text != nullptr ? text : "";
  // This pass writes nothing and returns the length without the terminator: "%u %s %u" with 1,
  // "ab" and 2 gives 6, so 7 bytes are requested below. The format must take an unsigned, a string
  // and an unsigned, in that order.
  const int length = std::snprintf(nullptr, 0, ownFormat.c_str(), first, shownText, second);
  // snprintf reports an encoding error as a negative length; the caller then gets an empty string,
  // not null.
  if (length < 0) {
    char* empty = buffer.Get(1);
    empty[0] = '\0';
    return empty;
  }
  const std::size_t size = static_cast<std::size_t>(length) + 1;
  char* out = buffer.Get(size);
  std::snprintf(out, size, ownFormat.c_str(), first, shownText, second);
  return out;
}

const char* FormatLogText(const char* format, const uint32_t& first, const char* const& text,
                          const uint32_t& second) {
  // The returned text lives in this per-thread buffer, so it must be used before the same thread
  // calls again.
  thread_local CSimpleBuffer buffer;
  return FormatLogText(buffer, format, first, text, second);
}
