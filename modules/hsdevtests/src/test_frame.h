// What every test of the module shares: the context check with the passing
// rule, the debug-mode configuration index and the titled start.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include <benchcore/Logger.h>
#include <benchcore/TestStatus.h>
#include <probeservices/device_helpers.h>
#include <probeservices/device_state.h>

namespace hsdev {

// A test's start pauses this long after its title.
inline constexpr unsigned int kStartPauseMs = 1000;

// The parts of the test context a test works with.
struct ContextParts {
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  TEST_STATUS status = 0;  // the starting status S

  // Validates the context; false when the test must return `status` at once
  // (without a title or a line of its own).
  bool Validate(tagKX_IOPTRS* context) {
    status = KXDevice_ValidatePointers(context, &services, &device, &logger);
    return TestStatusPassed(status);
  }
};

// In a Debug run the operator may replace the configuration index.
inline void AskConfigurationIndex(tagKX_IOPTRS* context, KXLogger* logger, uint8_t& index) {
  KXDevice_DebugModeGetValueBYTE(logger, context->pUserInput, &index, "Configuration Index", true);
}

// The title, formatted into 256 bytes, starts the test and its pause.
[[gnu::format(printf, 2, 3)]] inline void StartTitled(KXLogger& logger, const char* format, ...) {
  std::array<char, 256> title{};
  va_list args;
  va_start(args, format);
  std::vsnprintf(title.data(), title.size(), format, args);
  va_end(args);
  logger.StartTest(title.data(), kStartPauseMs);
}

}  // namespace hsdev
