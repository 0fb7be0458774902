// The small pieces every loop-back test uses: verdict rules, speed names and
// kinds, the method name of an option word, the error text of a code and the
// dump of a loop-back read that came back changed.
#include "hostctl/loopback.h"

#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <benchcore/Helper.h>
#include <rigservices/test_services.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace {

constexpr uint32_t kFailBit = 0x80000000u;
constexpr uint32_t kWarningBit = 0x40000000u;
constexpr uint32_t kOperatorAbortBit = 0x10000000u;
constexpr uint32_t kMaxHubTiers = 5;
constexpr uint32_t kDumpBytes = 16;

struct SpeedRow {
  tagTS_DEVICE_TYPE kind;
  const char* name;
};
// Indexed directly by speed number, 0 for Low up to 4 for SSPlus, so the order of the rows
// matters.
constexpr std::array<SpeedRow, 5> kSpeeds{{
    {TS_LS_DEVICE, "Low"},
    {TS_FS_DEVICE, "Full"},
    {TS_HS_DEVICE, "High"},
    {TS_SS_DEVICE, "Super"},
    {TS_SSP_DEVICE, "SSPlus"},
}};

// Must hold before kSpeeds is indexed; it also turns away negative numbers.
bool KnownSpeed(int32_t speed) { return speed >= 0 && speed < static_cast<int32_t>(kSpeeds.size()); }

// " %02x" per byte.
std::string HexBytes(const uint8_t* bytes, uint32_t count) {
  std::string text;
  // A space, two hex digits and the terminator fill this exactly.
  char one[4];
  for (uint32_t i = 0; i < count; ++i) {
    std::snprintf(one, sizeof one, " %02x", bytes[i]);
    text += one;
  }
  return text;
}

// Both buffers must hold at least offset + count bytes.
void LogBufferPair(KXLogger* logger, const uint8_t* readBuffer, const uint8_t* writeBuffer, uint32_t offset,
                   uint32_t count) {
  LogFormatted(logger, kLevelError, "Write Buffer at Offset 0x%x:  %s\n", offset,
               HexBytes(writeBuffer + offset, count).c_str());
  LogFormatted(logger, kLevelError, "Read Buffer at Offset 0x%x:  %s\n", offset,
               HexBytes(readBuffer + offset, count).c_str());
}

}  // namespace

bool IsSuccessCode(RETURN_CODE code) { return (static_cast<uint32_t>(code) & kFailBit) == 0; }

// The success bit is set in every case, and a warning keeps the fail bit out: 0x80000000 gives
// fail and success, 0xC0000000 gives success and warning. IsSuccessCode looks at the fail bit
// alone and so rejects the second code.
TEST_STATUS ReturnCodeToTestStatus(RETURN_CODE code) {
  const auto bits = static_cast<uint32_t>(code);
  const bool warning = (bits & kWarningBit) != 0;
  TEST_STATUS status = ((bits & kFailBit) == 0 || warning) ? TEST_STATUS_SUCCESS : (kFailBit | TEST_STATUS_SUCCESS);
  if (bits & kOperatorAbortBit) status |= kLevelAbort;
  if (warning) status |= kLevelWarning;
  return status;
}

const char* GetDeviceSpeedName(int32_t speed) {
  return KnownSpeed(speed) ? kSpeeds[static_cast<size_t>(speed)].name : "Invalid";
}

tagTS_DEVICE_TYPE SpeedToDeviceType(int32_t speed) {
  return KnownSpeed(speed) ? kSpeeds[static_cast<size_t>(speed)].kind : TS_OTHER_SPEED_DEVICE;
}

// Counts four-bit hub ports from the low end up to the first zero: 0x321 gives 3, 0x301 gives 1
// and 0 gives 0. The limit of five keeps bits above the low 20 out of the count.
uint32_t HubDepthOfRouteString(uint32_t routeString) {
  uint32_t depth = 0;
  while (depth < kMaxHubTiers && ((routeString >> (4 * depth)) & 0xF) != 0) ++depth;
  return depth;
}

// Event Data wins when both bits are set; with neither the name is empty.
const char* LoopbackMethodName(uint32_t options) {
  if (options & LOOPBACK_EVENT_DATA) return "Event Data";
  if (options & LOOPBACK_IOC) return "IOC";
  return "";
}

const char* GetErrorText(CXHCITestSuite* /*suite*/, RETURN_CODE code) {
  // The module's test services are always the xHCI ones, whose texts do not
  // depend on the object.
  return CXhciTestServices::MapTSErrorCode2ErrorMessage(code);
}

// Both buffers must hold bufferLength bytes, as the dump can run past the compared part.
void DumpBufferDifference(const KXHelper* helper, const uint8_t* readBuffer, const uint8_t* writeBuffer,
                          uint32_t compareLength, uint32_t bufferLength) {
  if (readBuffer == nullptr || writeBuffer == nullptr) return;
  KXLogger* logger = helper ? helper->GetLogger() : nullptr;
  compareLength = std::min(compareLength, bufferLength);
  uint32_t first = 0;
  while (first < compareLength && readBuffer[first] == writeBuffer[first]) ++first;
  // No difference within the compared length, which includes a length of 0, so there is no offset
  // to dump from.
  if (first == compareLength) {
    LogFormatted(logger, kLevelInfo, "Internal Test error - no difference in data buffer detected\n");
    return;
  }
  LogFormatted(logger, kLevelError, "Buffer Difference at offset 0x%x:    \n", first);
  if (first > 0) {
    // Up to 16 matching bytes are shown as lead-in. With the first difference at 20 in a 24-byte
    // buffer, this pair covers offsets 4 to 19 and the next one the last 4 bytes.
    const uint32_t before = std::min(first, kDumpBytes);
    LogBufferPair(logger, readBuffer, writeBuffer, first - before, before);
  }
  // The subtraction can't wrap, because first is below compareLength, which was capped at
  // bufferLength.
  LogBufferPair(logger, readBuffer, writeBuffer, first, std::min(bufferLength - first, kDumpBytes));
}

void LogEmbeddedHsHubAllowance(KXLogger* logger) {
  LogFormatted(logger, kLevelInfo, "Allowing for embedded HS hub\n");
}
