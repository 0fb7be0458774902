// The preparation every video test but two begins with: the context
// validated, the configuration indexes offered to the operator in a Debug
// run, the test started under its title, the device brought into the state
// asked for, and the full configuration descriptor handed over, read from
// the device or from a custom descriptor file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/frame.h"

namespace uvc {

struct PrepareServices {
  TEST_STATUS validation = 0;  // what KXDevice_ValidatePointers said of the context
  // Lets the operator change a byte in a Debug run ("Configuration Index").
  std::function<void(const char* name, uint8_t& value)> offerValue;
  std::function<void(const char* title)> startTest;
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configValue;
  std::function<RETURN_CODE()> resetToAddressed;
  std::function<RETURN_CODE(uint8_t state, uint8_t configurationValue)> initializeState;
  std::function<bool()> useCustomDescriptor;
  std::function<bool()> binaryCustomDescriptor;
  // The operator's pick of one file; false when none was picked.
  std::function<bool(std::string& path, const char16_t* filter, const char16_t* title)> selectFile;
  // A whole file; false (with why) when it cannot be read.
  std::function<bool(const std::string& path, std::string& content, std::string& why)> readFile;
  // The full (other-speed) configuration descriptor of an index in a block
  // of CMemWrapper's; the reader logs why it failed.
  std::function<RETURN_CODE(uint8_t index, bool otherSpeed, uint8_t*& block)> readFull;
  // Dumps the block's descriptors when the log is verbose.
  std::function<void(const uint8_t* block, uint16_t totalLength)> dumpWhenVerbose;
  // Refreshes the user interface (where an operator's abort takes effect).
  std::function<void(bool busy)> refresh;
};

inline constexpr uint8_t kMinimumCustomFile = 4;  // the bytes up to wTotalLength

// On success the wTotalLength of the block now in `*descriptor` (0 to
// 65535); on failure a negative status and `*descriptor` null. The block is
// the caller's to free (KXHelper::ReleaseMemory).
KX_EXPORT int32_t PrepareTest(VideoLog& log, const PrepareServices& services, uint8_t deviceState,
                              uint8_t* configurationIndex, uint8_t* otherSpeedConfigurationIndex, uint8_t** descriptor,
                              const char* title, bool otherSpeed, const UVC_VERSION_LIST* versions);

}  // namespace uvc
