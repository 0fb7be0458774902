// The streaming isochronous tests: isochronous transfers kept flowing on one
// endpoint of the compliance device, in one direction, with eight requests in
// flight; and the mixed-traffic test, three loop-back streams of different
// speeds on threads of their own.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/event.h>
#include <platform/export.h>
#include <rigservices/ts_event.h>

#include <array>
#include <cstdint>

class CEndPoint;
class CTSInterface;
class CTestDevice;
class CXHCITestSuite;
class KXHelper;

// ---- The request queue ----

inline constexpr uint32_t kIsochRequestIdle = 0;
inline constexpr uint32_t kIsochRequestSubmitted = 1;
inline constexpr uint32_t kIsochRequestCompleted = 2;  // being taken off
inline constexpr uint8_t kIsochQueueRoom = 64;         // event handles a queue can hold

// One posted isochronous transfer and its completion event.
struct ISOCH_REQUEST {
  CTSEvent event;
  void* buffer = nullptr;
  uint32_t length = 0;
  uint32_t timeout = 0;
  uint8_t optionByte = 255;
  uint32_t transferOptions = 0;
  CEndPoint* endpoint = nullptr;
  uint32_t state = kIsochRequestIdle;
  uint8_t fill = 0;  // when set the buffer is filled with fillByte before each submission
  uint32_t fillByte = 0;
};

// The ring of requests of one streaming run.
struct ISOCH_REQUEST_QUEUE {
  uint8_t count = 0;
  uint8_t next = 0;  // where the next submission pass starts
  std::array<kx::platform::Event*, kIsochQueueRoom> events{};
  ISOCH_REQUEST** requests = nullptr;
  uint32_t toSubmit = 0;  // transfers still to submit
  CTSInterface* iface = nullptr;
};

// Submits every idle request, from `next` round to it, while transfers
// remain: the OR of the submission results, negative (and at once) when one
// failed. A queue without requests, or with more than it has room for,
// submits nothing and gives 0x80000000.
KX_EXPORT RETURN_CODE IsochQueueSubmitIdle(ISOCH_REQUEST_QUEUE* queue);
// No further submissions; the calling thread's requests still outstanding on
// the test driver are cancelled (another thread's stay).
KX_EXPORT void IsochQueueCancel(ISOCH_REQUEST_QUEUE* queue);
// "Failed to set burst\n" at fail level; 2 without a logger.
KX_EXPORT TEST_STATUS LogSetBurstFailed(KXHelper* helper);

// ---- Rules of the streaming runs ----

// 2^i x 125 x 10 / 1000 ms, truncated (i above 15 read as 15).
KX_EXPORT uint32_t IsochStreamTimeoutMs(uint8_t intervalExponent);
// (burst + 1) x (mult + 1) x 1024.
KX_EXPORT uint32_t StreamingSuperSpeedSize(uint8_t burst, uint8_t mult);

// A high-speed transfer size spread over the transactions of a microframe.
struct STREAMING_HS_SIZE {
  uint32_t size = 0;           // the size run (rounded up, or moved to the next one a long interval runs)
  uint32_t maxPacketSize = 0;  // bytes of each transaction
  uint8_t burst = 0;           // transactions per microframe - 1
};
// Up to 1024 as it is (2 becomes 1023 above exponent 6), up to 2048 even in
// halves (1025 becomes 2047 first above exponent 6), above in thirds (2049
// becomes 3072 first above exponent 6).
KX_EXPORT STREAMING_HS_SIZE StreamingHighSpeedSize(uint32_t size, uint8_t intervalExponent);

// The interval exponents, mults and bursts the body runs at a speed index.
struct STREAMING_RANGE {
  uint8_t firstInterval = 0;
  uint8_t lastInterval = 15;
  uint8_t lastMult = 0;
  uint8_t lastBurst = 0;
};
KX_EXPORT STREAMING_RANGE StreamingRangeOf(uint8_t speedIndex);

// ---- The runs ----

KX_EXPORT RETURN_CODE StreamIsochSuperSpeed(CXHCITestSuite* suite, uint8_t burst, uint8_t mult, uint8_t promptOption1,
                                            uint8_t promptOption2, uint32_t options, uint8_t interval,
                                            uint8_t direction);
KX_EXPORT RETURN_CODE StreamIsochHighSpeed(CXHCITestSuite* suite, int32_t speedIndex, uint8_t promptOption1,
                                           uint8_t promptOption2, uint32_t options, uint8_t interval,
                                           uint8_t direction);
KX_EXPORT RETURN_CODE StreamIsochFullSpeed(CXHCITestSuite* suite, int32_t speedIndex, uint8_t promptOption1,
                                           uint8_t promptOption2, uint32_t options, uint8_t interval);

// The runs of every interval (and at SuperSpeed every mult and burst).
KX_EXPORT TEST_STATUS StreamingIsochTestBody(CXHCITestSuite* suite, uint8_t speedIndex, uint8_t promptOption1,
                                             uint8_t direction, uint8_t promptOption2);

KX_EXTERN_C TEST_STATUS TD_5_04_StreamingIsochLoopbackTest(CXHCITestSuite* suite, uint8_t speedIndex,
                                                           uint8_t hubDepth, uint8_t promptOption1,
                                                           uint8_t direction, uint8_t promptOption2);

// ---- TD 5.19 ----

inline constexpr uint8_t kMixedBulkLoopback = 2;
inline constexpr uint8_t kMixedInterruptLoopback = 3;
inline constexpr uint8_t kMixedIsochStreaming = 4;

// One worker of the mixed-traffic test. The rig services find devices only
// on the thread that created them, so the test finds each worker's device
// first and hands it in here; a worker without one runs nothing.
struct MIXED_TRAFFIC_WORKER_ARGS {
  CXHCITestSuite* suite = nullptr;
  uint32_t speedIndex = 0;
  uint8_t kind = 0;  // 2 bulk loop-back, 3 interrupt loop-back, 4 isochronous streaming
  CTestDevice* device = nullptr;
};

// The maximum packet size of a worker's loop-back run: 8, 64, then 1024.
KX_EXPORT uint16_t MixedTrafficMaxPacket(uint32_t speedIndex);
// The worker's stream; always 255.
KX_EXPORT uint32_t MixedTrafficWorker(MIXED_TRAFFIC_WORKER_ARGS* args);
// What a worker thread runs: the worker, with anything it throws turned into
// a fail-level line naming the worker (1 to 3), so an escaped exception fails
// the test instead of ending the program.
KX_EXPORT uint32_t GuardedMixedTrafficWorker(MIXED_TRAFFIC_WORKER_ARGS* args, int workerNumber);

KX_EXTERN_C TEST_STATUS TD_5_19_MixedTrafficTest(CXHCITestSuite* suite);
