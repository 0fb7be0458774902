// The two short high-speed bulk tests with the compliance device on a root
// port: ten 64 KiB blocks through its bulk loop-back pair and read back
// (only the lengths are checked), and ten 64 KiB blocks written to one bulk
// OUT endpoint opened with a burst of 15. A step the run cannot do ends it
// with a run-time exception whose text the export logs at fail.
//
// The iterations run on a seam, so that their lines and where a run ends
// can be checked without the rig.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>

class CEndPoint;
class CXHCITestSuite;
class KXHelper;

inline constexpr uint32_t kHighSpeedBulkLength = 65536;
inline constexpr uint32_t kHighSpeedBulkIterations = 10;
inline constexpr uint16_t kHighSpeedBulkPacket = 512;

struct HIGH_SPEED_BULK_SERVICES {
  // Posts the write of `length` bytes.
  std::function<RETURN_CODE(uint8_t* buffer, uint32_t length)> postWrite;
  // Reads `length` bytes synchronously; empty for the OUT-only run.
  std::function<RETURN_CODE(uint8_t* buffer, uint32_t length)> read;
  // Waits up to `milliseconds` for the posted write, then its status.
  std::function<RETURN_CODE(uint32_t milliseconds)> writeStatus;
  std::function<RETURN_CODE()> update;   // 0x90000000 once the operator aborted
  std::function<bool()> abortRequested;  // the UI-update object's abort function
  std::function<const char*(RETURN_CODE)> errorText;
  const KXHelper* helper = nullptr;
};

// The iterations: failed reads and writes are logged at fail and the run
// goes on; an abort or a write that cannot be posted ends it by throwing.
KX_EXPORT void RunHighSpeedBulkIterations(const HIGH_SPEED_BULK_SERVICES& services);

// End the current step with a KXRunTimeException of `text` (formatted
// without arguments, or with a length, a text and a code); an empty text
// gives "Run time exception thrown".
[[noreturn]] KX_EXPORT void ThrowRunTimeText(const char* text);
[[noreturn]] KX_EXPORT void ThrowRunTimeFormatted(const char* format, uint32_t length, const char* text,
                                                  RETURN_CODE code);

// One bulk OUT endpoint of the high-speed test device opened with `burst`
// and committed: the commit's result, else the step's failure code (the
// endpoint is then closed and left null only when its settings failed).
// Throws when no endpoint can be had.
KX_EXPORT RETURN_CODE OpenOutBulkEndpoint(CXHCITestSuite* suite, CEndPoint** endpoint, uint8_t burst);

KX_EXTERN_C TEST_STATUS TD_5_LoopbackBulkHS(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_5_OutBulkHS(CXHCITestSuite* suite);
