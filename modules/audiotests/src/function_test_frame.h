// The frame of every test that works on one UAC 3.0 function of a
// configuration: set-up, the device descriptor, the function the test needs
// (full or BADD), then the test's body with the helper; a run-time exception
// ends the test at abort.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "audiotests/exports.h"

namespace uac3 {

// A set-up or start step whose status carries the fail bit ends the test.
inline bool Negative(TEST_STATUS status) { return (status & TEST_STATUS_FAIL) != 0; }

using FunctionTestBody =
    std::function<void(CUAC3XhciHelper& helper, Uac3Log& log, std::span<const uint8_t> set, uint8_t index)>;

TEST_STATUS RunFunctionTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title, IadKind wanted,
                            const FunctionTestBody& body);

}  // namespace uac3
