// TD 5.17, the isochronous interval test: every combination of Mult, Max
// Burst and Interval the speed allows, each an isochronous OUT endpoint
// given four transfers of one service interval's payload. A SuperMUTT
// measures the spacing of the four transfers (the automated iteration), or
// the operator reads it off a bus analyzer trace (the analyzer iteration).
//
// The walk and both iterations reach the rig through ISOCH_INTERVAL_SERVICES,
// so that each verdict can be checked alone; the export assembles the rig's.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

class CXHCITestSuite;

// The Mult, Max Burst and Interval values walked at a speed (0 low, 1 full,
// 2 high, 3 and above SuperSpeed); `runs` false at low speed.
struct ISOCH_INTERVAL_RANGE {
  bool runs = false;
  uint8_t lastMult = 0;
  uint8_t lastBurst = 0;
  uint8_t firstInterval = 0;
  uint8_t lastInterval = 0;
};
KX_EXPORT ISOCH_INTERVAL_RANGE IsochIntervalRangeOf(uint8_t speed);
// 512 at low and full speed, 1024 above.
KX_EXPORT uint32_t IsochIntervalMaxPacket(uint8_t speed);
// The length of every transfer: max packet x (Max Burst + 1) x (Mult + 1).
KX_EXPORT uint32_t IsochIntervalPayload(uint8_t speed, uint8_t mult, uint8_t maxBurst);

// A period of 2^Interval x 125 us as it is shown: whole milliseconds from
// 1000 us on, else whole microseconds.
struct ISOCH_INTERVAL_PERIOD {
  uint32_t shown = 0;
  bool milliseconds = false;
};
KX_EXPORT ISOCH_INTERVAL_PERIOD IsochIntervalPeriod(int32_t interval);

struct ISOCH_INTERVAL_COMBINATION {
  uint8_t interval = 0;
  uint8_t mult = 0;
  uint8_t maxBurst = 0;
};

// The four transfers of an iteration.
inline constexpr uint8_t kIsochIntervalTransfers = 4;
inline constexpr uint32_t kIsochIntervalBufferBytes = 0xC000;  // the largest payload of any combination
// The attempts of the automated iteration, whatever makes it try again.
inline constexpr int32_t kIsochIntervalAttempts = 3;

struct ISOCH_INTERVAL_SERVICES {
  CXHCITestSuite* suite = nullptr;  // its logger takes the lines
  // An xHCI assertion of the catalogue logged at fail level.
  std::function<void(uint32_t tag)> logAssertion;
  // The operator picks one Interval: `value` holds the preset on entry and
  // the answer on return (upper bound first).
  std::function<RETURN_CODE(uint32_t& value, uint32_t upper, uint32_t lower)> pickInterval;
  // The user interface refreshed: 0x90000000 once the operator aborted.
  std::function<RETURN_CODE()> update;
  // "Start the USB trace and then press OK." shown and closed again.
  std::function<void()> startTrace;
  // A Yes/No question: true for Yes; a question that failed counts as No.
  std::function<bool(const std::string& question)> ask;
  // The iteration's events, buffers (before the endpoint when
  // `buffersFirst`) and isochronous OUT endpoint, set up with its lines: 0,
  // or the failure that ends the iteration.
  std::function<RETURN_CODE(uint8_t speed, const ISOCH_INTERVAL_COMBINATION& c, bool buffersFirst)> setUp;
  // Transfer k (0-3) of `length` bytes posted with the option word.
  std::function<RETURN_CODE(uint8_t k, uint32_t length, uint32_t options)> post;
  // Waits up to 30 s for transfer k: 0, or what the wait gave.
  std::function<RETURN_CODE(uint8_t k)> wait;
  // Buffers given back, endpoint closed, events gone: every way out.
  std::function<void()> release;
  // The first MUTT's validation armed with `mode` (4 isochronous): false
  // when there is no MUTT.
  std::function<bool(uint16_t mode)> armMutt;
  // The first MUTT's four counters (what its reply leaves unfilled stays
  // 0): false when there is no MUTT.
  std::function<bool(std::array<uint16_t, 4>& counters)> readMuttCounters;
};

// The walk: every combination (or the one Interval the operator picks),
// folded into a TEST_STATUS.
KX_EXPORT TEST_STATUS RunIsochIntervalTest(const ISOCH_INTERVAL_SERVICES& s, uint8_t speed, uint8_t pick,
                                           uint8_t automated);
KX_EXPORT RETURN_CODE RunMuttIsochIntervalIteration(const ISOCH_INTERVAL_SERVICES& s, uint8_t speed, uint8_t interval,
                                                    uint8_t mult, uint8_t maxBurst);
KX_EXPORT RETURN_CODE RunAnalyzerIsochIntervalIteration(const ISOCH_INTERVAL_SERVICES& s, uint8_t speed,
                                                        uint8_t interval, uint8_t mult, uint8_t maxBurst, bool* stop);
// "Test Parameters:\n   bInterval : %d\n   MaxPacketSize : %d\n   BurstSize : %d" at information; 2 without a logger.
KX_EXPORT TEST_STATUS LogIsochTestParameters(CXHCITestSuite* suite, const uint8_t& interval, const uint32_t& maxPacket,
                                             const uint8_t& maxBurst);
// "\n" at information; 2 without a logger.
KX_EXPORT TEST_STATUS LogInfoLineEnd(CXHCITestSuite* suite);

// The rig's services for one walk of `suite`.
KX_EXPORT ISOCH_INTERVAL_SERVICES RigIsochIntervalServices(CXHCITestSuite* suite);

KX_EXTERN_C TEST_STATUS TD_5_17_IsochIntervalTest(CXHCITestSuite* suite, uint8_t speed, uint8_t unused, uint8_t pick,
                                                  uint8_t automated);
