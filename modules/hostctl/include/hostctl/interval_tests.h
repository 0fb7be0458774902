// TD 5.16, the interrupt interval test: one interrupt endpoint of the test
// device programmed with each Interval the bus speed allows, four interrupt
// OUT transactions on it, and the spacing of those transactions judged by a
// MUTT's counters (the automated iteration) or by the operator from an
// analyzer trace (the regular, NRDY and time-out iterations). Every step that
// reaches the device, the stack or the operator is a seam, so the iterations
// and the loop run in unit tables without the rig.
#pragma once

#include <hostctl/interval_endpoint.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

class CXHCITestSuite;
class KXLogger;

// ---- Periods, ranges and sizes ----

// 2^Interval x 125 microseconds.
KX_EXPORT double IntervalPeriodUs(uint8_t interval);
// How a period is shown: whole milliseconds from 1000 us on, else whole
// microseconds (both truncated).
struct SHOWN_PERIOD {
  int32_t value = 0;
  bool milliseconds = false;
};
KX_EXPORT SHOWN_PERIOD ShownPeriod(double periodUs);
KX_EXPORT SHOWN_PERIOD ShownPeriodOf(uint8_t interval);

// The Intervals tested at a speed index: 3 to 10 at low and full speed,
// 0 to 15 above.
struct INTERVAL_RANGE {
  uint8_t first = 0;
  uint8_t last = 0;
};
KX_EXPORT INTERVAL_RANGE InterruptIntervalRange(uint8_t speed);
// Bytes of each transfer (and the endpoint's packet size): 8 at low speed,
// 64 at full, 512 at high, 1024 at SuperSpeed, 8 at SuperSpeedPlus.
KX_EXPORT uint32_t IntervalTransferLength(uint8_t speed);

// ---- The MUTT's counters ----

inline constexpr size_t kMuttIntervalCounterCount = 17;
inline constexpr size_t kMuttInvalidIntervalCounter = 16;
// The seventeen 16-bit counters a MUTT returns for interrupt-interval
// validation: counter k counts spacings of the k-th period, counter 16 those
// that fit none.
struct MUTT_INTERVAL_COUNTERS {
  std::array<uint16_t, kMuttIntervalCounterCount> counter{};
};
// The counter that judges an Interval: Interval - 3 at low and full speed,
// the Interval above; kMuttInvalidIntervalCounter when none does.
KX_EXPORT size_t MuttCounterIndex(uint8_t speed, uint8_t interval);
// The judgement of one automated iteration, logged: 0 when the counter of
// the Interval holds all three spacings, else 0x80000000 (the counters are
// then dumped).
KX_EXPORT RETURN_CODE JudgeMuttIntervalCounters(KXLogger* logger, const MUTT_INTERVAL_COUNTERS& counters, uint8_t speed,
                                                uint8_t interval);

// ---- The seams ----

struct INTERVAL_TEST_SERVICES {
  // The interrupt endpoint of a direction (0 OUT, 1 IN): 0 with the
  // endpoint's services filled in, or the failure code.
  std::function<RETURN_CODE(uint8_t direction, INTERVAL_ENDPOINT_SERVICES& endpoint)> getEndpoint;
  // The iteration's events made ready (again).
  std::function<void()> initEvents;
  // Transfer `index` (0 to 3) posted on the endpoint last obtained,
  // completing into event `index`.
  std::function<RETURN_CODE(uint32_t index, uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint32_t options)>
      post;
  std::function<void(uint32_t index, uint32_t milliseconds)> wait;
  // The endpoint last obtained answers normally again (request 0x51).
  std::function<RETURN_CODE()> clearRespondMode;
  // The first MUTT's interrupt-interval validation armed; false without a MUTT.
  std::function<bool()> armMutt;
  // The counters read from that MUTT (what a short reply leaves stays 0).
  std::function<void(MUTT_INTERVAL_COUNTERS& counters)> readMuttCounters;
  // A Yes/No question: true for Yes. `placed` asks for the 750 x 350 dialog.
  std::function<bool(const std::string& question, bool placed)> ask;
  // A start prompt with its OK button; it is closed once answered.
  std::function<void(const std::string& text)> prompt;
  // The operator's pick of one Interval: the question's code.
  std::function<RETURN_CODE(uint32_t& interval, uint32_t first, uint32_t last)> pickInterval;
  // The user interface refreshed: 0x90000000 once the operator aborted.
  std::function<RETURN_CODE()> update;
  // An xHCI assertion of the module's catalogue at fail.
  std::function<void(uint32_t assertion)> logAssertFail;
  std::function<const char*(RETURN_CODE)> errorText;
  KXLogger* logger = nullptr;
};

// The services over the suite's test services, device and operator.
KX_EXPORT INTERVAL_TEST_SERVICES IntervalTestServices(CXHCITestSuite* suite, uint8_t speed);

// ---- The iterations and the loop ----

KX_EXPORT RETURN_CODE RunMuttIntervalIteration(const INTERVAL_TEST_SERVICES& services, uint8_t speed,
                                               uint8_t interval);
KX_EXPORT RETURN_CODE RunAnalyzerIntervalIteration(const INTERVAL_TEST_SERVICES& services, uint8_t speed,
                                                   uint8_t interval, bool* stop);
KX_EXPORT RETURN_CODE RunNrdyIntervalIteration(const INTERVAL_TEST_SERVICES& services, uint8_t speed,
                                               uint8_t interval);
KX_EXPORT RETURN_CODE RunTimeoutIntervalIteration(const INTERVAL_TEST_SERVICES& services, uint8_t speed,
                                                  uint8_t interval);
// Every Interval of the speed (or the one picked): the folded TEST_STATUS.
KX_EXPORT TEST_STATUS RunInterruptIntervalTest(const INTERVAL_TEST_SERVICES& services, uint8_t speed, uint8_t pick,
                                               uint8_t automated);

KX_EXPORT RETURN_CODE RunMuttIntervalIteration(CXHCITestSuite* suite, uint8_t speed, uint8_t interval);
KX_EXPORT RETURN_CODE RunAnalyzerIntervalIteration(CXHCITestSuite* suite, uint8_t speed, uint8_t interval, bool* stop);
KX_EXPORT RETURN_CODE RunNrdyIntervalIteration(CXHCITestSuite* suite, uint8_t speed, uint8_t interval);
KX_EXPORT RETURN_CODE RunTimeoutIntervalIteration(CXHCITestSuite* suite, uint8_t speed, uint8_t interval);
KX_EXPORT TEST_STATUS RunInterruptIntervalTest(CXHCITestSuite* suite, uint8_t speed, uint8_t pick, uint8_t automated);

KX_EXTERN_C TEST_STATUS TD_5_16_InterruptIntervalTest(CXHCITestSuite* suite, uint8_t speed, uint8_t unused,
                                                      uint8_t pick, uint8_t automated);
