// The Ring Underrun and Ring Overrun checks after an isochronous loop-back
// transfer: let a service interval pass with the ring empty, read the
// driver's record of the event, and judge whether it came and whether it
// came within its window. A missing event fails the transfer; a late one is
// only counted, for the run's closing grade.
#include "hostctl/isoch_loopback.h"

#include "hostctl/access.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <drvchannel/devioctl.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/xhci_ts_interface.h>

namespace {

// CheckUnderrunWith and CheckOverrunWith hold the judgement and reach the device through the
// callbacks in ISOCH_EVENT_SERVICES, which the two functions at the end bind to an endpoint and a
// suite. Each check pings to let bus time pass, reads the driver's counters into an EventRecord,
// replaces an absent event index with MFINDEX, then reports a missing event or measures its
// distance from the transfer. Both event totals belong to the caller and are incremented here, not
// reset, so they add up over a run.
constexpr RETURN_CODE kFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr uint32_t kUnderrunAssertion = 251;
constexpr uint32_t kOverrunAssertion = 250;
constexpr uint32_t kOverrunReads = 3;

KXLogger* LoggerOf(CXHCITestSuite* suite) { return suite ? suite->GetLogger() : nullptr; }

// Which event a check waits for, with its words.
struct EventKind {
  const char* unreadable;
  const char* missing;
  // Takes one %ld, the window. JudgeTiming casts its arguments to long to match, so a format
  // changed here needs the call changed too.
  const char* late;
  // Takes two %ld values, the transfer's index first and the event's second.
  const char* indices;
  uint32_t assertion;
};
constexpr EventKind kUnderrun{"Unable to get Underrun status from driver\n", "No Underrun generated. \n",
                              "MFIndex of Underrun was too late.  Expected within %ld microframes\n",
                              "MFIndex of transfer = %ld  MFIndex of underrun = %ld\n", kUnderrunAssertion};
constexpr EventKind kOverrun{"Unable to get Overrun status from driver\n", "No Overrun generated. \n",
                             "MFIndex of Overrun was too late.  Expected within %ld microframes\n",
                             "MFIndex of transfer = %ld  MFIndex of overrun = %ld\n", kOverrunAssertion};

// The zero count is also what lets the overrun loop make its first read.
struct EventRecord {
  uint32_t count = 0;
  uint32_t transferIndex = 0;
  uint32_t eventIndex = 0;
};

// The checks carry the interval as an exponent counted from 0, while bInterval counts from 1:
// exponent 3 is logged as 4.
void LogInterval(CXHCITestSuite* suite, uint8_t intervalExponent) {
  LogFormatted(LoggerOf(suite), kLevelInfo, "bInterval = %d\n", intervalExponent + 1);
}

// Turns a readable record with a zero count into kFailure, so the caller sees a failed check
// although the driver calls themselves may have succeeded.
RETURN_CODE ReportMissing(const ISOCH_EVENT_SERVICES& services, const EventKind& kind, uint8_t intervalExponent,
                          uint32_t& missingEvents) {
  LogFormatted(LoggerOf(services.suite), kLevelError, "%s", kind.missing);
  LogInterval(services.suite, intervalExponent);
  if (services.suite != nullptr) services.suite->LogAssertXHCI(kLevelFail, kind.assertion);
  ++missingEvents;
  return kFailure;
}

// An event whose microframe the driver left at 0 takes the MFINDEX read now;
// false when that read failed (`status` then holds its code).
bool SubstituteEventIndex(const ISOCH_EVENT_SERVICES& services, EventRecord& record, RETURN_CODE& status) {
  if (!EventMicroframeMissing(record.count, record.eventIndex, record.transferIndex)) return true;
  uint32_t mfindex = 0;
  // An unset callback counts as a failed read.
  const RETURN_CODE read = services.readMfindex ? services.readMfindex(mfindex) : kFailure;
  // Written on success as well, so from here on the check returns the code of the MFINDEX read
  // instead of that of the counter read.
  status = read;
  if (read < 0) return false;
  LogMfindexZero(services.suite);
  LogFormatted(LoggerOf(services.suite), kLevelInfo, "Reading MFIndex = %ld\n", static_cast<long>(mfindex));
  // The register is read after the event, so the delay judged from it also includes the time up to
  // this read.
  record.eventIndex = mfindex;
  return true;
}

// The window of `period` judged; a late event is counted and logged.
void JudgeTiming(const ISOCH_EVENT_SERVICES& services, const EventKind& kind, const EventRecord& record,
                 uint32_t period, uint8_t intervalExponent, uint32_t& lateEvents, int32_t speed) {
  const uint32_t window = IsochEventWindow(period, record.transferIndex, speed);
  // The bound is inclusive: with a window of 16, a distance of 16 is on time and 17 is late.
  // Lateness changes the counter and the log, not the check's status.
  if (MicroframeDistance(record.transferIndex, record.eventIndex) <= window) return;
  KXLogger* logger = LoggerOf(services.suite);
  LogFormatted(logger, kLevelWarning, kind.late, static_cast<long>(window));
  LogFormatted(logger, kLevelInfo, kind.indices, static_cast<long>(record.transferIndex),
               static_cast<long>(record.eventIndex));
  LogInterval(services.suite, intervalExponent);
  ++lateEvents;
}

// Each read overwrites the record and does not add to it. Without a callback the record keeps its
// old values and the read fails.
RETURN_CODE ReadRecord(const ISOCH_EVENT_SERVICES& services, EventRecord& record) {
  if (!services.readCounters) return kFailure;
  return services.readCounters(record.count, record.transferIndex, record.eventIndex);
}

void Ping(const ISOCH_EVENT_SERVICES& services, uint32_t count) {
  if (services.ping) services.ping(count);
}

}  // namespace

TEST_STATUS LogMfindexZero(CXHCITestSuite* suite) {
  return LogFormatted(LoggerOf(suite), kLevelWarning, "MFIndex came back as 0 (possible internal error)\n");
}

RETURN_CODE CheckUnderrunWith(const ISOCH_EVENT_SERVICES& services, uint8_t intervalExponent,
                              uint32_t& missingEvents, uint32_t& lateEvents, int32_t speed) {
  const uint32_t period = IsochServicePeriod(intervalExponent);
  // The same period sets the number of pings here and the window in JudgeTiming.
  Ping(services, period);
  EventRecord record;
  RETURN_CODE status = ReadRecord(services, record);
  // An unreadable record returns the driver's code and counts as neither missing nor late.
  if (status < 0) {
    LogFormatted(LoggerOf(services.suite), kLevelFail, "%s", kUnderrun.unreadable);
    return status;
  }
  if (record.count == 0) {
    // One more interval's worth of pings; this read's own status is not kept.
    Ping(services, period);
    (void)ReadRecord(services, record);
  }
  // Comes before the count test, so a failed MFINDEX read returns its own code and leaves both
  // event totals unchanged.
  if (!SubstituteEventIndex(services, record, status)) return status;
  if (record.count == 0) return ReportMissing(services, kUnderrun, intervalExponent, missingEvents);
  JudgeTiming(services, kUnderrun, record, period, intervalExponent, lateEvents, speed);
  return status;
}

RETURN_CODE CheckOverrunWith(const ISOCH_EVENT_SERVICES& services, uint8_t intervalExponent,
                             uint32_t& missingEvents, uint32_t& lateEvents, int32_t speed) {
  EventRecord record;
  RETURN_CODE status = 0;
  // Stops at the first non-zero count: counts of 0, 0 and 1 take three pings, and the third record
  // is judged. Unlike the second underrun read, a failure in any round ends the check.
  for (uint32_t read = 0; read < kOverrunReads && record.count == 0; ++read) {
    Ping(services, 1);
    status = ReadRecord(services, record);
    if (status < 0) {
      LogFormatted(LoggerOf(services.suite), kLevelFail, "%s", kOverrun.unreadable);
      return status;
    }
  }
  if (!SubstituteEventIndex(services, record, status)) return status;
  if (record.count == 0) return ReportMissing(services, kOverrun, intervalExponent, missingEvents);
  // Extra overruns are only warned about; the record still goes on to the timing judgement.
  if (record.count > 1)
    LogFormatted(LoggerOf(services.suite), kLevelWarning, "Warning - got %ld overruns, expected 1\n",
                 static_cast<long>(record.count));
  // The overrun window is computed from twice the service period: a period of 8 is passed on as
  // 16.
  JudgeTiming(services, kOverrun, record, 2 * IsochServicePeriod(intervalExponent), intervalExponent, lateEvents,
              speed);
  return status;
}

namespace {

using CounterRead = RETURN_CODE (CEndPoint::*)(tagCHECK_OVERRUN_UNDERRUN*);

// The callbacks capture raw pointers, so the endpoint and suite must outlive the returned
// services. `read` selects which of the endpoint's two counter queries is made.
ISOCH_EVENT_SERVICES EndpointEventServices(CTestDeviceEndPoint* endpoint, CXHCITestSuite* suite, CounterRead read) {
  ISOCH_EVENT_SERVICES services;
  services.suite = suite;
  services.ping = [suite, endpoint](uint32_t count) { PingParentTestDevice(suite, endpoint, count); };
  services.readCounters = [endpoint, read](uint32_t& count, uint32_t& transferIndex, uint32_t& eventIndex) {
    if (endpoint == nullptr) return kFailure;
    // Zeroed first because the fields are copied out whatever the status: a query that fails
    // without writing yields a count of 0, not stale data.
    tagCHECK_OVERRUN_UNDERRUN record{};
    const RETURN_CODE status = (endpoint->*read)(&record);
    count = record.detected;
    transferIndex = record.microframeIndex;
    eventIndex = record.value3;
    return status;
  };
  services.readMfindex = [suite](uint32_t& mfindex) -> RETURN_CODE {
    CXhciTestServices* xhci = suite ? suite->XhciServices() : nullptr;
    CTSInterface* iface = nullptr;
    // An exception while fetching the interface is turned into a null one, so the caller gets
    // kFailure and no exception leaves the callback.
    try {
      iface = xhci ? xhci->GetTSInterface() : nullptr;
    } catch (...) {
      iface = nullptr;
    }
    if (iface == nullptr) return kFailure;
    // MFINDEX is the first register of the xHCI runtime register space, hence offset 0.
    return iface->ReadRegister({kRuntimeSpace, 0}, mfindex);
  };
  return services;
}

}  // namespace

RETURN_CODE CheckIsochUnderrunEvent(CTestDeviceEndPoint* endpoint, CXHCITestSuite* suite, uint8_t intervalExponent,
                                    uint32_t& missingEvents, uint32_t& lateEvents, int32_t speed) {
  return CheckUnderrunWith(EndpointEventServices(endpoint, suite, &CEndPoint::CheckIsochUnderrun), intervalExponent,
                           missingEvents, lateEvents, speed);
}

RETURN_CODE CheckIsochOverrunEvent(CTestDeviceEndPoint* endpoint, CXHCITestSuite* suite, uint8_t intervalExponent,
                                   uint32_t& missingEvents, uint32_t& lateEvents, int32_t speed) {
  return CheckOverrunWith(EndpointEventServices(endpoint, suite, &CEndPoint::CheckIsochOverrun), intervalExponent,
                          missingEvents, lateEvents, speed);
}
