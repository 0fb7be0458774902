// The bulk-only command transport: a SCSI command block wrapped in a CBW, the
// optional data stage, the CSW read (a second time after a STALL) and checked,
// REQUEST SENSE after a failed command, and the recovery of a device whose
// exchange broke (reset recovery, re-enumeration). Every check it makes is an
// assertion of the mass-storage rows of the USB 2 catalogue, so every command
// a test issues also tests the transport.
//
// The device is reached through `TransportServices` only, so the exchange runs
// in unit tables against a scripted device.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "bulkonlytests/log.h"

namespace bot {

inline constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr RETURN_CODE kAbort = static_cast<RETURN_CODE>(0x90000000u);
inline constexpr RETURN_CODE kTimeout = static_cast<RETURN_CODE>(0x80004000u);
inline constexpr RETURN_CODE kTransferError = static_cast<RETURN_CODE>(0x80004001u);
inline constexpr RETURN_CODE kBabble = static_cast<RETURN_CODE>(0x80004005u);
inline constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);

inline constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
inline constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
inline constexpr uint32_t kCbwTag = 0x4c455943;        // every CBW the module builds
inline constexpr uint32_t kCswLength = 13;
inline constexpr uint32_t kCbwLength = 31;
inline constexpr uint8_t kDataIn = 0x80;

// A failure is a negative code without the warning bit (bit 30).
constexpr bool Failed(RETURN_CODE rc) { return rc < 0 && (static_cast<uint32_t>(rc) & 0x40000000u) == 0; }
// A context check passes when it is a warning alone, or has bit 0 or bit 26
// with neither fail nor abort.
constexpr bool StatusUsable(TEST_STATUS s) {
  return s == TEST_STATUS_WARNING || ((s & 0x04000001u) != 0 && (s & 0xC0000000u) == 0);
}
// The check the transport and the helpers make: bit 30 or 31 ends them.
constexpr bool StatusBroken(TEST_STATUS s) { return (s & 0xC0000000u) != 0; }

// The Command Block Wrapper, with one byte more for the long CBW of the
// error recovery test. Encoded little-endian.
struct KX_EXPORT CommandBlockWrapper {
  uint32_t dCBWSignature = kCbwSignature;
  uint32_t dCBWTag = kCbwTag;
  uint32_t dCBWDataTransferLength = 0;
  uint8_t bmCBWFlags = 0;
  uint8_t bCBWLUN = 0;
  uint8_t bCBWCBLength = 0;
  std::array<uint8_t, 16> CBWCB{};
  uint8_t extra = 0;  // the 32nd byte of a long CBW

  std::array<uint8_t, 32> Encode() const;
};

// A CBW for the module's tag, a LUN, a direction and length, and a command block.
KX_EXPORT CommandBlockWrapper MakeCbw(uint8_t lun, uint8_t flags, uint32_t length,
                                      std::initializer_list<uint8_t> block);

// The Command Status Wrapper as it came (13 bytes at most read).
struct KX_EXPORT CommandStatusWrapper {
  uint32_t dCSWSignature = 0;
  uint32_t dCSWTag = 0;
  uint32_t dCSWDataResidue = 0;
  uint8_t bCSWStatus = 0;
  static CommandStatusWrapper Decode(std::span<const uint8_t, 13> bytes);
};

// Filled by the automatic REQUEST SENSE.
struct BOTSenseResult {
  uint8_t valid = 0;
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
};

enum class Pipe : uint8_t { Out, In };

// What the transport needs of the device, its interface and its two pipes.
struct TransportServices {
  uint8_t interfaceNumber = 0;
  uint8_t outNumber = 0;  // Bulk-OUT endpoint number
  uint8_t inNumber = 0;   // Bulk-IN endpoint number (the address adds bit 7)
  // Whether both bulk pipes exist (a pipe made again on a device that came
  // back may be missing); empty: both do.
  std::function<bool()> pipesPresent;
  // The helper's pointer check, and its report when the check fails.
  std::function<TEST_STATUS()> validate;
  std::function<void(TEST_STATUS, const char*)> validateFail;
  // One bulk transfer with the module's time-out (length in: wanted; out:
  // moved); `option` goes to the endpoint's transfer unchanged.
  std::function<RETURN_CODE(Pipe, uint8_t* buffer, uint32_t& length, uint32_t option)> bulk;
  // GET_STATUS to an endpoint (2 bytes), CLEAR_FEATURE(ENDPOINT_HALT) with
  // the stack's endpoint reset, and the endpoint object re-applied and reopened.
  std::function<RETURN_CODE(uint8_t address, uint16_t& status)> endpointStatus;
  std::function<RETURN_CODE(uint8_t address)> clearHalt;
  std::function<void(Pipe)> reopen;
  // A class request to the interface on endpoint 0.
  std::function<RETURN_CODE(uint8_t request, bool in, uint8_t* data, uint16_t length, uint16_t timeoutMs)> classRequest;
  // Re-enumerates the device at its port (the operator asked when needed)
  // and re-initialises the helper; true when a device came back.
  std::function<bool()> resetDevice;
  std::function<void()> reinitialize;
  // Lets the output refresh.
  std::function<void()> refresh;
  // The warning notice of a Debug run (shown, not logged); may be empty.
  std::function<void(const char* text)> notice;

  uint8_t InAddress() const { return static_cast<uint8_t>(inNumber | 0x80); }
  uint8_t OutAddress() const { return outNumber; }
  bool PipesPresent() const { return !pipesPresent || pipesPresent(); }
};

// The module's time-outs: they live as long as the module.
struct Timeouts {
  std::atomic<uint32_t> bulkMs{10000};
  std::atomic<uint16_t> classRequestMs{5000};
  std::atomic<uint16_t> resetMs{30000};
};
KX_EXPORT Timeouts& ModuleTimeouts();
// Unit tests start from the values the module loads with.
KX_EXPORT void ResetModuleTimeoutsForTesting();

// The banners of the log (between lines of 25 stars).
KX_EXPORT void LogBanner(BotLog& log, TEST_STATUS status, const char* text);
// A notice (Debug run) and the text in a banner at warning.
KX_EXPORT void WarningBanner(BotLog& log, const TransportServices& services, const char* text);
// A finding the rules waive: the row logged at warning between the stars.
KX_EXPORT void AutoWaiver(BotLog& log, const TransportServices& services, const char* name, uint32_t row);

// One CBW, data and CSW exchange (`cbwLength` bytes of the CBW sent; data
// and its length may be null: no data stage).
KX_EXPORT RETURN_CODE TransportCommand(BotLog& log, const TransportServices& services, const CommandBlockWrapper& cbw,
                                       uint32_t cbwLength, uint8_t* data, uint32_t* dataLength, uint32_t* residue,
                                       uint8_t* cswStatus, bool expectError, uint8_t attempt);
// The command entry: up to `attempts` exchanges while the CSW status is not
// 0, REQUEST SENSE after each status 1.
KX_EXPORT RETURN_CODE IssueCommand(BotLog& log, const TransportServices& services, const CommandBlockWrapper& cbw,
                                   uint32_t cbwLength, uint8_t* data, uint32_t* dataLength, uint32_t* residue,
                                   uint8_t* cswStatus, BOTSenseResult* sense, bool expectError, uint8_t attempts);

// Class requests.
KX_EXPORT RETURN_CODE GetMaxLun(const TransportServices& services, uint8_t& maxLun);
KX_EXPORT RETURN_CODE MassStorageReset(const TransportServices& services);
KX_EXPORT RETURN_CODE ResetRecovery(const TransportServices& services);

// The wait on one started bulk transfer in one-second steps, at most
// `timeoutMs` / 1000 of them, with the progress prompt from the third step.
struct TransferWait {
  std::function<RETURN_CODE()> start;
  std::function<bool(uint32_t ms)> completed;
  std::function<RETURN_CODE()> status;
  std::function<uint32_t()> transferred;
  std::function<void()> cancel;  // cancels and waits for the completion
  std::function<void(uint32_t secondsLeft, bool replace)> showProgress;
  std::function<void()> closeProgress;
};
KX_EXPORT RETURN_CODE WaitForBulkTransfer(const TransferWait& wait, uint32_t timeoutMs, uint32_t& length);

}  // namespace bot
