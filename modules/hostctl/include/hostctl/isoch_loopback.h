// The isochronous loop-back tests: the rules of a run (the high-bandwidth
// split of a packet size, the slot plan of a SuperSpeed run, the transfer
// sizes of a pass), the Ring Underrun and Ring Overrun checks that follow
// every isochronous transfer, the configuration of the compliance device's
// loop-back pair, and the state a run keeps with its closing report.
//
// The streaming isochronous tests build on the same configuration, checks
// and log helpers.
#pragma once

#include <hostctl/loopback.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <vector>

class CEndPoint;
class CTestDeviceEndPoint;
class CXHCITestSuite;
class KXHelper;

// ---- Rules of a run ----

inline constexpr uint32_t kIsochBufferSize = 0xC000;  // pattern and read buffers of a run
inline constexpr uint32_t kMfindexWrap = 0x3FFF;      // the distance over a wrap adds this, not 0x4000
inline constexpr uint32_t kMfindexWrapGuard = 0x3FFE; // from here an event index of 0 is a wrap
inline constexpr RETURN_CODE kMissedServiceInterval = static_cast<RETURN_CODE>(0x80004002u);
inline constexpr RETURN_CODE kIsochShortPacket = static_cast<RETURN_CODE>(0x4000400Eu);
inline constexpr RETURN_CODE kEndpointConfigurationFailed = static_cast<RETURN_CODE>(0x8000300Cu);
inline constexpr RETURN_CODE kLoopbackPairMissing = static_cast<RETURN_CODE>(0x80003005u);

// A high-speed packet size spread over one to three transactions per
// microframe.
struct HIGH_BANDWIDTH_SPLIT {
  uint32_t packetSize = 0;     // rounded up to a multiple of the transactions
  uint32_t maxPacketSize = 0;  // bytes of each transaction
  uint8_t highBandwidth = 0;   // transactions per microframe - 1
};
// 1..1024 as it is; 1025..2048 rounded to even, in halves; above in thirds.
KX_EXPORT HIGH_BANDWIDTH_SPLIT SplitHighBandwidthPacket(uint32_t packetSize);

// One slot of a SuperSpeed run's plan: a table slot walks the six fixed
// sizes, the running slot base + 1 .. 2 x base + m.
struct ISOCH_SLOT {
  bool running = false;
};
// (mult + 1) x (burst + 1) positions, index `burst` the running slot, the
// ones below it table slots when mult is 0, the rest skipped.
KX_EXPORT std::vector<ISOCH_SLOT> IsochSlotPlan(uint8_t burst, uint8_t mult);
// burst x 1024 x (mult + 1).
KX_EXPORT uint32_t IsochSlotBase(uint8_t burst, uint8_t mult);
// The sizes of one slot; `outRun` adds the base to the table sizes.
KX_EXPORT std::vector<uint32_t> IsochSlotSizes(const ISOCH_SLOT& slot, uint32_t base, uint32_t m, bool outRun);
// Bytes of the pattern and read buffers of a SuperSpeed IN run: 0xC000, or
// the largest slot size of the burst and mult (2 x base + 1024) when that is
// more, so no slot size is moved beyond a buffer.
KX_EXPORT uint32_t IsochInBufferSize(uint8_t burst, uint8_t mult);
// The compliance IN run's sizes of pass P at high-bandwidth value v: the
// first of 0, mps + 1 or 2 x mps + 1, then a skip of 6 (v 0) or 2 (v 1, 2)
// sizes, then every size up to P; P is never left out.
KX_EXPORT std::vector<uint32_t> IsochInHsTransferSizes(uint32_t packetSize, uint32_t maxPacketSize,
                                                       uint8_t highBandwidth);
// The full-speed run's two sizes of pass P: P / 2 + 1 and P.
KX_EXPORT uint32_t IsochFsTransferSize(uint32_t packetSize, uint32_t loopback);

// ---- The Ring Underrun and Ring Overrun windows ----

// 2^exponent microframes (exponents above 15 are read as 15).
KX_EXPORT uint32_t IsochServicePeriod(uint8_t intervalExponent);
// 2 x period - (transfer index mod period) + 8 at low and full speed, + 1 above.
KX_EXPORT uint32_t IsochEventWindow(uint32_t period, uint32_t transferIndex, int32_t speed);
// Microframes from the transfer to the event, over a wrap of MFINDEX.
KX_EXPORT uint32_t MicroframeDistance(uint32_t transferIndex, uint32_t eventIndex);
// The driver recorded no event microframe: a count, an event index of 0 and
// a transfer index that has not reached the wrap guard.
KX_EXPORT bool EventMicroframeMissing(uint32_t count, uint32_t eventIndex, uint32_t transferIndex);

// What the checks need of the stack, each a seam.
struct ISOCH_EVENT_SERVICES {
  std::function<void(uint32_t count)> ping;  // parent-device pings: bus time passes
  // The driver's record: count, transfer MFINDEX, reserved, event MFINDEX.
  std::function<RETURN_CODE(uint32_t& count, uint32_t& transferIndex, uint32_t& eventIndex)> readCounters;
  std::function<RETURN_CODE(uint32_t& mfindex)> readMfindex;
  CXHCITestSuite* suite = nullptr;  // logger and assertions
};
KX_EXPORT RETURN_CODE CheckUnderrunWith(const ISOCH_EVENT_SERVICES& services, uint8_t intervalExponent,
                                        uint32_t& missingEvents, uint32_t& lateEvents, int32_t speed);
KX_EXPORT RETURN_CODE CheckOverrunWith(const ISOCH_EVENT_SERVICES& services, uint8_t intervalExponent,
                                       uint32_t& missingEvents, uint32_t& lateEvents, int32_t speed);
KX_EXPORT RETURN_CODE CheckIsochUnderrunEvent(CTestDeviceEndPoint* endpoint, CXHCITestSuite* suite,
                                              uint8_t intervalExponent, uint32_t& missingEvents,
                                              uint32_t& lateEvents, int32_t speed);
KX_EXPORT RETURN_CODE CheckIsochOverrunEvent(CTestDeviceEndPoint* endpoint, CXHCITestSuite* suite,
                                             uint8_t intervalExponent, uint32_t& missingEvents,
                                             uint32_t& lateEvents, int32_t speed);
// "MFIndex came back as 0 (possible internal error)\n" at warning.
KX_EXPORT TEST_STATUS LogMfindexZero(CXHCITestSuite* suite);

// ---- The loop-back pair ----

KX_EXPORT RETURN_CODE ConfigureIsochInLoopback(CXHCITestSuite* suite, CTestDeviceEndPoint* writeEndpoint,
                                               CTestDeviceEndPoint* readEndpoint, int32_t speed, uint8_t burst,
                                               uint8_t mult, uint8_t highBandwidth, uint8_t interval);
KX_EXPORT RETURN_CODE ConfigureIsochOutLoopback(CXHCITestSuite* suite, CTestDeviceEndPoint* writeEndpoint,
                                                CTestDeviceEndPoint* readEndpoint, int32_t speed, uint8_t burst,
                                                uint8_t mult, uint8_t highBandwidth, uint8_t interval);
// Read endpoint first: recompute, open and commit each; 0x8000300C for a
// refused commit, 0x80000000 with neither endpoint.
KX_EXPORT RETURN_CODE OpenLoopbackEndpoints(CXHCITestSuite* suite, CEndPoint* readEndpoint, CEndPoint* writeEndpoint);
// 0 when the first `length` bytes agree, else the byte comparison (logged).
KX_EXPORT int CompareLoopbackData(CXHCITestSuite* suite, const void* readData, const void* writtenData,
                                  uint32_t length);

// ---- The state of a run ----

struct LOOPBACK_TEST_STATE {
  uint32_t size = 0;
  CXHCITestSuite* suite = nullptr;
  RETURN_CODE lastStatus = 0;
  CTestDeviceEndPoint* writeEndpoint = nullptr;
  CTestDeviceEndPoint* readEndpoint = nullptr;
  uint32_t packetSize = 0;
  uint8_t burst = 0;
  uint32_t maxPacketSize = 0;
  uint8_t* patternBuffer = nullptr;
  uint8_t* readBuffer = nullptr;
  uint16_t packetSizeStart = 0;
  uint16_t packetSizeEnd = 0;
  uint32_t patternSize = 0;
  uint8_t intervalExponent = 0;
  uint8_t endpointState = 0;
  uint32_t readDelayMs = 0;
  uint32_t readDelayPings = 0;
  uint32_t readDelayExtraMs = 0;
  RETURN_CODE checkStatus = 0;
  uint32_t missingEvents = 0;
  uint32_t lateEvents = 0;
  uint32_t transfers = 0;
  uint32_t readSize = 0;
  int32_t speed = 0;
  TEST_DEVICE_IDENTITY identity;
  uint32_t transferSizeStart = 0;
  uint8_t iterations = 0;
  uint32_t retries = 0;
  uint32_t retryLimit = 0;
  uint32_t errors = 0;
  uint32_t errorLimit = 0;
};

// Late events per hundred transfers, truncated (64-bit, so no count wraps).
KX_EXPORT uint32_t LateEventPercentage(uint32_t lateEvents, uint32_t transfers);
// The closing grade: 0x80000000 without transfers or at 1 % late or more
// (assertion `assertionId` then logged), else 0; writes the statistics.
KX_EXPORT RETURN_CODE GradeIsochEvents(CXHCITestSuite* suite, uint32_t lateEvents, uint32_t transfers,
                                       uint32_t missingEvents, uint32_t assertionId);

// Zeroed, the suite and speed kept, limits set, the device of `speed` (its
// identity for a restart) looked for.
KX_EXPORT void LoopbackStateInit(LOOPBACK_TEST_STATE& state, CXHCITestSuite* suite, int32_t speed);
KX_EXPORT bool LoopbackStateRestartDevice(LOOPBACK_TEST_STATE& state, uint32_t& retry, uint8_t direction);
KX_EXPORT void LoopbackStateReportErrors(LOOPBACK_TEST_STATE& state);
KX_EXPORT void LoopbackStateClose(LOOPBACK_TEST_STATE& state);

KX_EXPORT TEST_STATUS LogEndpointStateError(CXHCITestSuite* suite, TEST_STATUS level, uint8_t state, uint8_t running);
KX_EXPORT TEST_STATUS LogReopenEndpointsError(CXHCITestSuite* suite, TEST_STATUS level, const char* errorText,
                                              RETURN_CODE code);
KX_EXPORT TEST_STATUS LogErrorText(CXHCITestSuite* suite, const char* text);
KX_EXPORT TEST_STATUS LogMaxRetriesReached(CXHCITestSuite* suite);
KX_EXPORT TEST_STATUS LogTooManyErrors(CXHCITestSuite* suite);

// ---- The runs ----

// The high-speed runs of the compliance device and of a SuperMUTT, the
// SuperSpeed runs of one burst and mult, and the full-speed run: each the
// checkStatus | lastStatus of its state.
KX_EXPORT RETURN_CODE RunIsochOutLoopbackHS(CXHCITestSuite* suite, uint8_t promptOption1, uint8_t promptOption2,
                                            uint32_t method);
KX_EXPORT RETURN_CODE RunIsochInLoopbackHS(CXHCITestSuite* suite, uint8_t promptOption1, uint8_t promptOption2,
                                           uint32_t method);
KX_EXPORT RETURN_CODE RunIsochOutLoopbackHSMutt(CXHCITestSuite* suite, uint8_t promptOption1, uint8_t promptOption2,
                                                uint32_t method);
KX_EXPORT RETURN_CODE RunIsochInLoopbackHSMutt(CXHCITestSuite* suite, uint8_t promptOption1, uint8_t promptOption2,
                                               uint32_t method);
KX_EXPORT RETURN_CODE RunIsochOutLoopbackSS(CXHCITestSuite* suite, uint8_t burst, uint8_t mult, uint8_t promptOption1,
                                            uint8_t promptOption2, uint32_t method);
KX_EXPORT RETURN_CODE RunIsochInLoopbackSS(CXHCITestSuite* suite, uint8_t burst, uint8_t mult, uint8_t promptOption1,
                                           uint8_t promptOption2, uint32_t method);
KX_EXPORT RETURN_CODE RunIsochLoopbackFS(CXHCITestSuite* suite, uint32_t speedIndex, uint8_t promptOption1,
                                         uint8_t promptOption2, uint32_t method);

// ---- TD 5.04 and TD 5.08 ----

enum class IsochVariant : uint8_t { FullSpeed, OutHS, OutHSMutt, InHS, InHSMutt, OutSS, InSS };

// What a dispatcher needs, each a seam.
struct ISOCH_DISPATCH_SERVICES {
  // Whether a test device of the speed index is there, and whether it is a MUTT kind.
  std::function<bool(uint8_t speedIndex, bool& mutt)> findDevice;
  std::function<RETURN_CODE(IsochVariant variant, uint8_t burst, uint8_t mult, uint32_t method)> run;
  std::function<RETURN_CODE()> update;  // 0x90000000 once the operator aborted
  // A DWORD under the settings key; false when absent.
  std::function<bool(const char* name, uint32_t& value)> readSetting;
  std::function<void()> readSuiteSettings;
  std::function<bool()> stopOnError;
  CXHCITestSuite* suite = nullptr;
};
KX_EXPORT TEST_STATUS IsochLoopbackDispatch(const ISOCH_DISPATCH_SERVICES& services, uint8_t speedIndex,
                                            uint8_t direction);
KX_EXPORT TEST_STATUS IsochLoopbackDispatchHSHub(const ISOCH_DISPATCH_SERVICES& services, uint8_t speedIndex,
                                                 uint8_t direction);

KX_EXTERN_C TEST_STATUS TD_5_04_IsochLoopbackTest(CXHCITestSuite* suite, uint8_t speedIndex, uint8_t hubDepth,
                                                  uint8_t promptOption1, uint8_t direction, uint8_t promptOption2);
KX_EXTERN_C TEST_STATUS TD_5_08_IsochLoopbackTestHSHub(CXHCITestSuite* suite, uint8_t speedIndex, uint8_t hubDepth,
                                                       uint8_t promptOption1, uint8_t direction,
                                                       uint8_t promptOption2);
