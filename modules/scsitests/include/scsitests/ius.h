// The information units of the USB attached SCSI protocol as this module
// builds and reads them (all multi-byte fields big-endian), their names in
// log lines, and the checks of the units a device sends back. Every check is
// a function over the bytes that arrived: it logs each failing field with its
// catalogue row and says pass (0) or fail (0x80000000), so it runs the same
// in a unit table and in a test.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

namespace uas {

inline constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr RETURN_CODE kUserAbort = static_cast<RETURN_CODE>(0x90000000u);

inline constexpr uint8_t kCommandIuId = 0x01;
inline constexpr uint8_t kSenseIuId = 0x03;
inline constexpr uint8_t kResponseIuId = 0x04;
inline constexpr uint8_t kTaskManagementIuId = 0x05;
inline constexpr uint8_t kReadReadyIuId = 0x06;
inline constexpr uint8_t kWriteReadyIuId = 0x07;

inline constexpr size_t kCommandIuLength = 32;
inline constexpr size_t kTaskManagementIuLength = 16;
inline constexpr size_t kResponseIuLength = 8;
inline constexpr size_t kReadyIuLength = 4;
// A status read takes any status IU: a 16-byte Sense IU header and 252 bytes of sense data.
inline constexpr uint32_t UAS_STATUS_BUFFER_SIZE = 268;

inline constexpr uint8_t kStatusGood = 0x00;
inline constexpr uint8_t kStatusCheckCondition = 0x02;

// _USB_DEVICE_SPEED: 2 is high speed; the checks take every other value as SuperSpeed.
inline constexpr uint32_t kHighSpeed = 2;

using CommandIu = std::array<uint8_t, kCommandIuLength>;
using TaskManagementIu = std::array<uint8_t, kTaskManagementIuLength>;

// The kind of command a Sense IU answers; it chooses the rows of a wrong IU ID.
enum class CommandKind : uint8_t { NonData = 0, DataOut = 1, DataIn = 2 };

// Fills all 32 bytes for TEST UNIT READY (00h), INQUIRY (12h), READ
// CAPACITY(10) (25h), WRITE(10) (2Ah), REPORT LUNS (A0h) or the invalid
// operation code FFh; 0x80000000 and nothing written for any other code.
KX_EXPORT RETURN_CODE BuildCommandIU(CommandIu& iu, uint8_t operationCode, uint16_t tag);
// The tag into bytes 2-3 of any IU, high byte first.
KX_EXPORT void SetIUTag(std::span<uint8_t> iu, uint16_t tag);
KX_EXPORT void SetIULun(CommandIu& iu, const std::array<uint8_t, 8>& lun);
// 0x80000000 and nothing written when the function or the tag is 0.
KX_EXPORT RETURN_CODE BuildTaskManagementIU(TaskManagementIu& iu, uint8_t function, uint16_t tag, uint16_t managedTag);

KX_EXPORT const char* StatusName(uint8_t status);
KX_EXPORT const char* IuIdName(uint16_t id);
KX_EXPORT const char* ResponseCodeName(uint8_t code);

// "SIU Status %s is %s (%d)\n" and "IU ID = %s (%d)\n" at info.
KX_EXPORT void LogSenseStatus(checkkit::CheckLog& log, uint8_t status, const char* label);
KX_EXPORT void LogIUId(checkkit::CheckLog& log, uint16_t id);

// True when one of the first `count` bytes is not 0.
KX_EXPORT bool AnyNonZero(std::span<const uint8_t> bytes, uint8_t count);

// The checks of a received unit; `speed` is the device's _USB_DEVICE_SPEED.
// `statusMustBeGood` false: a Sense IU whose CHECK CONDITION is the point
// (the caller judges its status and sense).
KX_EXPORT RETURN_CODE CheckSenseIU(checkkit::CheckLog& log, std::span<const uint8_t> commandIu,
                                   std::span<const uint8_t> senseIu, uint32_t speed, CommandKind kind,
                                   bool statusMustBeGood = true);
KX_EXPORT RETURN_CODE CheckResponseIU(checkkit::CheckLog& log, std::span<const uint8_t> taskManagementIu,
                                      std::span<const uint8_t> responseIu, uint32_t speed);
// High speed only; `transferred` is the length the status read moved.
KX_EXPORT RETURN_CODE CheckReadReadyIU(checkkit::CheckLog& log, std::span<const uint8_t> commandIu,
                                       std::span<const uint8_t> readyIu, uint32_t transferred);
KX_EXPORT RETURN_CODE CheckWriteReadyIU(checkkit::CheckLog& log, std::span<const uint8_t> commandIu,
                                        std::span<const uint8_t> readyIu, uint32_t transferred);

// The pipes a test needs, in the order command, data-in, data-out, status:
// 0 when all are there, else one error line for the first missing one and
// 0x80000000. The pipe words say "stream" above high speed.
struct PipePresence {
  bool command = false;
  bool dataIn = false;
  bool dataOut = false;
  bool status = false;
};
KX_EXPORT RETURN_CODE CheckPipes(checkkit::CheckLog& log, uint32_t speed, const PipePresence& pipes);
KX_EXPORT RETURN_CODE CheckReadPipes(checkkit::CheckLog& log, uint32_t speed, const PipePresence& pipes);
KX_EXPORT RETURN_CODE CheckWritePipes(checkkit::CheckLog& log, uint32_t speed, const PipePresence& pipes);
KX_EXPORT RETURN_CODE CheckCommandPipes(checkkit::CheckLog& log, uint32_t speed, const PipePresence& pipes);

// A wrapping sequence of tags over first..last.
class CTagCounter {
 public:
  CTagCounter(uint16_t first, uint16_t last) : first_(first), last_(last), current_(first) {}
  uint16_t GetTag() const { return current_; }
  // The current tag, then the next one (the first after the last).
  uint16_t NextTag() {
    const uint16_t tag = current_;
    current_ = (current_ + 1u > last_) ? first_ : static_cast<uint16_t>(current_ + 1u);
    return tag;
  }

 private:
  uint16_t first_;
  uint16_t last_;
  uint16_t current_;
};

}  // namespace uas
