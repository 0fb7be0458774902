// The bulk and interrupt loop-back tests: the size, burst and length rules of
// a run, the engine that runs one configuration of a loop-back pair (write
// posted, synchronous read, compare, recovery of the device), the four sweeps
// of TD 5.02, 5.03, 5.06 and 5.07, and both forms of the short packet test
// TD 5.09 (the short control read, and short bulk and interrupt IN reads of
// the compliance device).
//
// Every step that touches the stack is a seam, so that a run's order and its
// verdicts can be checked against a stand-in as well as on the rig.
#pragma once

#include <hostctl/loopback.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CTestDevice;
class CXHCITestSuite;
class KXHelper;

// ---- Rules of a run ----

inline constexpr uint8_t kTransferBulk = 2;
inline constexpr uint8_t kTransferInterrupt = 3;
inline constexpr uint32_t kPageOffsetEnd = 4096;

// "Control", "Isochronous", "Bulk", "Interrupt"; else "<Unknown EP Type>".
KX_EXPORT const char* EndpointTypeName(uint8_t type);
// (burst + 1) x maxPacket.
KX_EXPORT uint32_t BytesPerBurst(uint16_t maxPacket, uint8_t burst);
// The transfer length of a scatter-gather run: 6144 at full and high speed;
// at SuperSpeed and faster 16384 when that is a multiple of the bytes per
// burst, else the bytes per burst from 6144 on, else the smallest multiple
// of them that reaches 6144; 16384 at any other speed.
KX_EXPORT uint32_t ScatterGatherTransferLength(int32_t speed, uint32_t bytesPerBurst);
// The transfer length of a contiguous run: 65536, for a MUTT kind rounded
// down to a multiple of the bytes per burst.
KX_EXPORT uint32_t ContiguousTransferLength(bool mutt, uint32_t bytesPerBurst);
// 30000 ms at low and full speed and for interrupt, else 3000 ms.
KX_EXPORT uint32_t LoopbackTimeout(int32_t speed, uint8_t type);
// Whether the page-offset line of `offset` is written: every offset at low
// and full speed; high-speed bulk 0, 4096 and every 16th; SuperSpeed (and
// faster) bulk 0, 4096 and every 256th; interrupt at high speed and faster
// never.
KX_EXPORT bool PageOffsetLineShown(int32_t speed, uint8_t type, uint32_t offset);

class CXhciTestServices;

struct SIZE_RANGE {
  uint32_t first = 0;
  uint32_t last = 0;
  bool doubling = false;  // sizes double from first, else step by 1
};
// The bulk sizes of a speed: low 8, full 8 to 64 doubling, high 512,
// SuperSpeed and faster 1024, else 32.
KX_EXPORT SIZE_RANGE BulkSizeRange(int32_t speed);
// The interrupt sizes of a speed at burst b: low 8, full 8 to 64 doubling;
// high speed b x 1024 / (b + 1) + 1 to 1024; SuperSpeed and faster 1 to
// 1024 at burst 0, 1024 alone above.
KX_EXPORT SIZE_RANGE InterruptSizeRange(int32_t speed, uint8_t burst);
// A contiguous interrupt run at high speed and faster takes only the pairs
// (512, 0), (513, 1), (683, 2) and (1024, 2); below high speed every size.
KX_EXPORT bool ContiguousInterruptPairRuns(int32_t speed, uint16_t size, uint8_t burst);
// The short packet test's transfer sizes of request size R: 1 to
// min(R, 4095) without the multiples of the max packet size other than R.
KX_EXPORT std::vector<uint32_t> ShortPacketTransferSizes(uint32_t requestSize, uint32_t maxPacket);
// The short packet test's max packet size by speed: 8, 64, 512, 1024, 1024;
// 0 above SuperSpeedPlus.
KX_EXPORT uint32_t ShortPacketMaxPacket(int32_t speed);

// ---- The engine ----

struct LOOPBACK_CONFIG {
  int32_t speed = 0;
  uint8_t type = kTransferBulk;
  bool shortMode = false;
  bool askLength = false;
  uint32_t options = 0;
  uint16_t maxPacket = 0;
  uint8_t burst = 0;
  bool quiet = false;
};

// What a run finds when it looks for its device.
struct LOOPBACK_DEVICE {
  bool found = false;       // a test device of the speed's kind
  bool mutt = false;        // a MUTT kind: no retries
  bool complianceDevice = false;  // the compliance test device (its SuperSpeed bulk pairs open at burst 2)
};

// The stack's test device of the speed's kind, looked for after a settling
// pause at full speed; `identity` is what a recovery must find again.
KX_EXPORT LOOPBACK_DEVICE FindLoopbackDevice(CXhciTestServices* services, int32_t speed, TEST_DEVICE_IDENTITY& identity);

// The steps of a run that touch the device, the stack or the operator.
struct LOOPBACK_ENGINE_SERVICES {
  std::function<LOOPBACK_DEVICE()> findDevice;
  // Opens the pair at `burst` (read and write alike).
  std::function<RETURN_CODE(uint8_t burst)> openPair;
  std::function<void()> closePair;
  // The device back after a reset (true) or the operator's power cycle; false for none.
  std::function<bool(bool tryResetFirst)> reEnumerate;
  std::function<RETURN_CODE(uint8_t* buffer, uint32_t length, uint32_t timeout, uint32_t options)> postWrite;
  std::function<RETURN_CODE(uint8_t* buffer, uint32_t length, uint32_t timeout, uint32_t options)> read;
  // Waits up to `milliseconds` for the posted write, then its status.
  std::function<RETURN_CODE(uint32_t milliseconds)> writeStatus;
  std::function<RETURN_CODE()> update;     // 0x90000000 once the operator aborted
  std::function<bool()> abortRequested;    // the UI-update object's abort function
  // The operator's transfer length: negative when the prompt failed.
  std::function<RETURN_CODE(uint32_t& length)> askLength;
  const KXHelper* helper = nullptr;
  bool stopOnError = false;
};

// One configuration: the run's RETURN_CODE.
KX_EXPORT RETURN_CODE RunLoopbackEngine(const LOOPBACK_ENGINE_SERVICES& services, const LOOPBACK_CONFIG& config);
KX_EXPORT RETURN_CODE RunBulkInterruptLoopback(CXHCITestSuite* suite, int32_t speed, uint8_t type, uint8_t shortMode,
                                               uint8_t askLength, uint32_t options, uint16_t maxPacket, uint8_t burst,
                                               uint8_t quiet, CTestDevice* device = nullptr);
// "Write LB Failed sz (0x%08x) (%s)[0x%08x]\n" at fail level; 2 without a logger.
KX_EXPORT TEST_STATUS LogWriteLoopbackFailed(KXLogger* logger, uint32_t length, const char* text, RETURN_CODE code);

// ---- The sweeps ----

enum class LoopbackSweepKind : uint8_t { Bulk, BulkBehindHub, Interrupt, InterruptBehindHub };

// The registry values a sweep reads (absent values are 0, `present` says
// which were there).
struct SWEEP_SETTINGS {
  uint32_t bulkMaxBurstStart = 0;
  uint32_t intMaxPacketStart = 0;
  bool intMaxPacketStartPresent = false;
  uint32_t intMaxBurstStart = 0;
  bool intMaxBurstStartPresent = false;
  uint32_t skipIoc = 0;
  uint32_t skipEventData = 0;
  uint32_t skipContiguous = 0;
  uint32_t skipScatterGather = 0;
  bool stopOnError = false;
};
// The values under Software\Korrin\TestServices; StopOnError from the suite.
KX_EXPORT SWEEP_SETTINGS ReadSweepSettings(bool stopOnError);

struct SWEEP_SERVICES {
  // One engine run: options (buffer kind | method), max packet size, burst.
  std::function<RETURN_CODE(uint32_t options, uint16_t maxPacket, uint8_t burst)> run;
  std::function<RETURN_CODE()> update;
  const KXHelper* helper = nullptr;
};
// Every configuration of the sweep: the folded TEST_STATUS.
KX_EXPORT TEST_STATUS RunLoopbackSweep(const SWEEP_SERVICES& services, LoopbackSweepKind kind, int32_t speed,
                                       uint8_t bufferKind, const SWEEP_SETTINGS& settings);

KX_EXPORT TEST_STATUS BulkLoopbackSweep(CXHCITestSuite* suite, int32_t speed, uint8_t shortMode, uint8_t bufferKind,
                                        uint8_t askLength);
KX_EXPORT TEST_STATUS InterruptLoopbackSweep(CXHCITestSuite* suite, int32_t speed, uint8_t shortMode,
                                             uint8_t bufferKind, uint8_t askLength);
KX_EXPORT TEST_STATUS BulkLoopbackSweepBehindHub(CXHCITestSuite* suite, int32_t speed, uint8_t shortMode,
                                                 uint8_t bufferKind, uint8_t askLength);
KX_EXPORT TEST_STATUS InterruptLoopbackSweepBehindHub(CXHCITestSuite* suite, int32_t speed, uint8_t shortMode,
                                                      uint8_t bufferKind, uint8_t askLength);

KX_EXTERN_C TEST_STATUS TD_5_02_BulkLoopbackTest(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth,
                                                 uint8_t shortMode, uint8_t bufferKind, uint8_t askLength);
KX_EXTERN_C TEST_STATUS TD_5_03_InterruptLoopbackTest(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth,
                                                      uint8_t shortMode, uint8_t bufferKind, uint8_t askLength);
KX_EXTERN_C TEST_STATUS TD_5_06_BulkLoopbackTestHSHub(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth,
                                                      uint8_t shortMode, uint8_t bufferKind, uint8_t askLength);
KX_EXTERN_C TEST_STATUS TD_5_07_InterruptLoopbackTestHSHub(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth,
                                                           uint8_t shortMode, uint8_t bufferKind, uint8_t askLength);

// ---- TD 5.09, the short control read ----

// "Expected %d(0x%x) read %d(0x%x)\n" at error level.
KX_EXPORT TEST_STATUS LogDescriptorLengthMismatch(CXHCITestSuite* suite, const uint16_t& expected,
                                                  const uint16_t& expectedHex, const uint32_t& read,
                                                  const uint32_t& readHex);
// "Data corruption %d bytes after %d byte descriptor\n" at error level.
KX_EXPORT TEST_STATUS LogDescriptorDataCorruption(const uint32_t& offset, const uint16_t& length);
// "\n" at error level.
KX_EXPORT TEST_STATUS LogErrorLineEnd();
// One read of a configuration descriptor into a zeroed buffer twice its
// total length, judged: a failure code as it is, exactly the total length
// with nothing behind it as the result, bytes behind it 0x80000000 (with
// the dump), any other count the result (with the length line).
KX_EXPORT RETURN_CODE CheckShortDescriptorRead(CXHCITestSuite* suite, RETURN_CODE result, const uint8_t* buffer,
                                               uint16_t totalLength);
KX_EXPORT RETURN_CODE ShortPacketControlBody(CXHCITestSuite* suite, int32_t speed, uint32_t method);
KX_EXTERN_C TEST_STATUS TD_5_09_ShortPacketControlTest(CXHCITestSuite* suite, uint8_t speed);

// ---- TD 5.09 with the compliance device ----

struct SHORT_PACKET_SERVICES {
  std::function<LOOPBACK_DEVICE()> findDevice;
  std::function<RETURN_CODE(uint8_t readBurst)> openPair;
  std::function<void()> closePair;
  std::function<bool(bool tryResetFirst)> reEnumerate;
  // Queues read 1 or 2 (`which`) of `length` bytes into `buffer`.
  std::function<RETURN_CODE(int which, uint8_t* buffer, uint32_t length, uint32_t timeout, uint32_t options)> postRead;
  std::function<RETURN_CODE(uint8_t* buffer, uint32_t length, uint32_t timeout, uint32_t options)> write;
  // Waits up to `milliseconds` for read `which`: 0 when it completed, else
  // the wait's failure; `status` then holds the read's completion status.
  std::function<RETURN_CODE(int which, uint32_t milliseconds, RETURN_CODE& status)> waitRead;
  std::function<void()> cancelReads;
  std::function<RETURN_CODE()> update;
  std::function<bool()> abortRequested;
  const KXHelper* helper = nullptr;
  bool stopOnError = false;
};
// How long a read cancelled by the run may take to end before the run gives
// up on it.
inline constexpr uint32_t kCancelledReadWaitMs = 10000;
KX_EXPORT RETURN_CODE RunShortPacketLoopback(const SHORT_PACKET_SERVICES& services, int32_t speed, uint8_t type,
                                             uint32_t method);
KX_EXPORT RETURN_CODE ShortPacketLoopbackRun(CXHCITestSuite* suite, int32_t speed, uint8_t type, uint32_t method);
KX_EXPORT RETURN_CODE ShortPacketTestBody(CXHCITestSuite* suite, int32_t speed);
KX_EXTERN_C TEST_STATUS TD_5_09_ShortPacketTest(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth);
