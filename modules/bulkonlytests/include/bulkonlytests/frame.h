// What the bulk-only tests share around the transport: the module-wide state,
// the walks over a configuration block for mass-storage interfaces and their
// bulk endpoints, and the verdicts of the interface set-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "bulkonlytests/log.h"

namespace bot {

// The module-wide state of a suite run.
struct ModuleState {
  std::atomic<bool> warningSwitch{true};     // the data-destroying warning is asked
  std::atomic<bool> warningAccepted{false};  // the operator said OK this run
  std::atomic<uint32_t> bootability{0};
};
KX_EXPORT ModuleState& State();
// What the module's suite start clears.
KX_EXPORT void ClearSuiteState();

inline constexpr uint8_t kMassStorageClass = 0x08;
inline constexpr uint8_t kUasProtocol = 0x62;

// The next interface descriptor after `from` (an offset into the block;
// nothing for the start of the walk) with class 08h and a protocol other
// than 62h. Descriptors are read within the block only.
KX_EXPORT std::optional<size_t> FindMscInterface(std::span<const uint8_t> block, std::optional<size_t> from);
// The first bulk endpoint descriptor after `from` in the direction (0 out,
// 1 in), to the end of the block (past later interfaces too).
KX_EXPORT std::optional<size_t> FindBulkEndpoint(std::span<const uint8_t> block, size_t from, uint8_t direction);
// The same for an interrupt endpoint.
KX_EXPORT std::optional<size_t> FindInterruptEndpoint(std::span<const uint8_t> block, size_t from, uint8_t direction);
// Whether the interface descriptor after the one at `at` has its interface
// number (the interface has alternate settings).
KX_EXPORT bool NextInterfaceSameNumber(std::span<const uint8_t> block, size_t at);

// Get Max LUN's answer judged: the number of LUNs, or the failure (rows
// 516, 517 logged).
KX_EXPORT RETURN_CODE JudgeMaxLun(BotLog& log, RETURN_CODE rc, uint8_t maxLun, uint8_t& luns);

}  // namespace bot
