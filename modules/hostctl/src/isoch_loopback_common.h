// What the isochronous loop-back runs (full speed, high speed, SuperSpeed)
// share: their status codes, the transfer options they pass to the rig
// services, and how a run ends early.
#pragma once

#include "hostctl/suite.h"
#include "settings_key.h"

#include <benchcore/Registry.h>
#include <benchcore/TestStatus.h>
#include <rigservices/test_device_endpoint.h>

#include <cstdint>

namespace isoch_common {

inline constexpr RETURN_CODE kFailure = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr RETURN_CODE kOperatorAbort = static_cast<RETURN_CODE>(0x90000000u);
inline constexpr uint32_t kWarningBit = 0x40000000u;
inline constexpr uint8_t kAnyPipe = 0xFF;
inline constexpr uint32_t kIsochTimeoutMs = 3000;
inline constexpr uint8_t kRunning = 1;
inline constexpr uint32_t kReadOption = 0x80;
inline constexpr uint32_t kBulkWriteTimeoutMs = 16384;
inline constexpr auto kIsoch = static_cast<tagTS_USB_ENDPOINT_TYPE>(1);

inline KXLogger* LoggerOf(CXHCITestSuite* suite) { return suite ? suite->GetLogger() : nullptr; }

// A transfer result that failed: negative without the warning bit.
inline bool TransferFailed(RETURN_CODE code) {
  return code < 0 && (static_cast<uint32_t>(code) & kWarningBit) == 0;
}

// Leaves the run with `code` as its last status.
struct RunEnded {
  RETURN_CODE code;
};
// Leaves a packet size sweep.
struct SweepEnded {};

// The data every isochronous loop-back run writes: the 16-bit index of each
// byte pair, low byte first, so a dropped or repeated packet shows in the
// read-back wherever it happens.
inline void FillPattern(uint8_t* buffer, uint32_t size) {
  for (uint32_t k = 0; k < size; ++k) buffer[k] = static_cast<uint8_t>(k % 2 == 0 ? (k / 2) & 0xFF : (k / 2) >> 8);
}

// A DWORD under the test services' settings key; false when absent.
inline bool ReadSetting(const char* name, uint32_t& value) {
  uint32_t v = 0;
  if (!TS_GetRegistryDword(HKEY_LOCAL_MACHINE, hostctl::kSettingsKey, name, &v)) return false;
  value = v;
  return true;
}

}  // namespace isoch_common
