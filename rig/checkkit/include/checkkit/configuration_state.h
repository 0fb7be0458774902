// The set-up step that the USB 2 device framework tests and the class tests
// built on them share: a configuration index brought to its configured state.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "checkkit/check_log.h"
#include "checkkit/frame.h"

namespace checkkit {

// The first steps of TD 9.2, 9.4, 9.5, 9.17 and 9.18 (and of the HID class
// descriptor test): the configuration value of `index` (`valueLine`, given
// the index, when it cannot be read; row 0) and the device brought to the
// test's state with it (row 1). False, with the test failed, when either
// step fails.
KX_EXPORT bool ReachConfigurationState(CheckLog& log, TestStatusWord& status, uint8_t index,
                                       const std::function<RETURN_CODE(uint8_t index, uint8_t& value)>& configurationValue,
                                       const std::function<RETURN_CODE(uint8_t value)>& initializeState,
                                       const char* valueLine);

}  // namespace checkkit
