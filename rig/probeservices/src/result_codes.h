// Result codes the probe services return beside the rig services' own (which
// they re-use: kGeneralFailure, kStallError, kNullPointer, kAborted, ...).
#pragma once

#include <benchcore/TestStatus.h>
#include <rigservices/port.h>

namespace probeservices {

inline constexpr RETURN_CODE kUnexpectedData = static_cast<RETURN_CODE>(0x8000400Cu);      // returned unexpected data
inline constexpr RETURN_CODE kNoExpectedResponse = static_cast<RETURN_CODE>(0x8000400Fu);  // did not respond as expected
inline constexpr RETURN_CODE kNoDeviceAttached = static_cast<RETURN_CODE>(0x80007009u);
using rigservices::kNullPointer;  // 0x80008008

// Bit 31 set on top of a code.
inline RETURN_CODE WithFailBit(RETURN_CODE code) {
  return static_cast<RETURN_CODE>(static_cast<uint32_t>(code) | 0x80000000u);
}

}  // namespace probeservices
