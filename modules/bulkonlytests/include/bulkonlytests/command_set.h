// The command set test: the commands each peripheral device type must or may
// support, sent from a table of command templates in several variations,
// each judged by whether the command is required, optional or needed for
// bootability; then READ CAPACITY(10) and (16) compared. The device is
// reached through the transport's services, so every step runs in unit tables.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "bulkonlytests/scsi.h"
#include "bulkonlytests/transport.h"

namespace bot {

// A template: a whole CBW (31 bytes, LUN 0) and four control bytes.
inline constexpr size_t kTemplateLength = 35;
inline constexpr size_t kTemplateCount = 17;
using CommandTemplate = std::array<uint8_t, kTemplateLength>;
inline constexpr size_t kFlagsDirectAccess = 31;  // types 00h, 07h, 0Eh
inline constexpr size_t kFlagsCdDvd = 32;         // type 05h
inline constexpr size_t kFlagsOther = 33;
inline constexpr size_t kVariations = 34;

// Flag bits of a template for a device type.
inline constexpr uint8_t kNotApplicable = 0x01;
inline constexpr uint8_t kRequired = 0x02;
inline constexpr uint8_t kOptional = 0x04;
inline constexpr uint8_t kBootRequired = 0x80;

// The bootability bit this test owns.
inline constexpr uint32_t kBootCommandSet = 0x08;

// The templates, in the module's writable data: each variation rewrites its
// row in place before it is sent.
KX_EXPORT std::array<CommandTemplate, kTemplateCount>& CommandTemplates();

// The flags of a row for a peripheral device type; `otherType` tells whether
// the type is none the table names (then the device is not bootable).
KX_EXPORT uint8_t TemplateFlags(const CommandTemplate& row, uint8_t deviceType, bool& otherType);

// Rewrites a row for variation `i` on a LUN: the allocation or transfer
// length, the direction and the block count (size / blockSize, low 16 bits).
KX_EXPORT void PrepareVariation(CommandTemplate& row, uint8_t lun, uint32_t i, uint32_t blockSize);
KX_EXPORT CommandBlockWrapper TemplateCbw(const CommandTemplate& row);

// The READ CAPACITY answers seen in the test (cleared once, at its start).
struct CapacitySeen {
  bool seen10 = false;
  uint32_t lastLba10 = 0;
  uint32_t blockLength10 = 0;
  bool seen16 = false;
  uint64_t lastLba16 = 0;
  uint32_t blockLength16 = 0;
};

// After the rows of a LUN: the two answers compared (row 538 on a mismatch).
KX_EXPORT void CompareReadCapacity(BotLog& log, const CapacitySeen& seen, TEST_STATUS& status);

// The block size the counts of the READ, WRITE and VERIFY variations divide
// by: a block length of 0 is taken as 512, with a line at error.
KX_EXPORT uint32_t BlockSizeForCounts(BotLog& log, uint32_t blockSize);

// What the test asks of its helper while the rows run.
struct CommandSetHooks {
  std::function<bool()> testFailed;   // the logger shows a failure
  std::function<bool()> testAborted;  // or an abort
  std::function<void()> separator;    // the line between rows (output only)
  std::function<bool()> contextUsable;
};

// How a LUN's rows ended.
enum class LunEnd : uint8_t { Done, EndTest, Broken };

// The working state of one test.
struct CommandSetState {
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  bool bootable = true;
  CapacitySeen capacity;
  uint8_t* buffer = nullptr;  // kCommandSetBuffer bytes
};
inline constexpr uint32_t kCommandSetBuffer = 64 * 1024;

// One variation's answer judged (the command already sent): Next, or the
// row skipped, or the test ended (an abort).
enum class VariationEnd : uint8_t { Next, SkipRow, EndTest };
KX_EXPORT VariationEnd JudgeVariation(BotLog& log, const CommandSetHooks& hooks, uint8_t flags,
                                      const CommandBlockWrapper& cbw, RETURN_CODE rc, uint8_t cswStatus,
                                      const BOTSenseResult& sense, CommandSetState& state);

// The seventeen rows on one LUN, each after a preliminary procedure, then
// the READ CAPACITY comparison.
KX_EXPORT LunEnd RunCommandSetOnLun(BotLog& log, const TransportServices& services, const ReadyPrompt& prompt,
                                    const CommandSetHooks& hooks, uint8_t lun, CommandSetState& state);

// The lines that end a test whose status is not a pass; the device is then
// not bootable.
KX_EXPORT void EndCommandSet(BotLog& log, const CommandSetHooks& hooks, CommandSetState& state);

}  // namespace bot
