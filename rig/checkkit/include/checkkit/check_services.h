// Services shapes that the checks of more than one module take: what a check
// needs from the device comes through function objects, so a unit test can
// stand in for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <benchcore/TestStatus.h>

namespace checkkit {

// Runs the string descriptor test for an index (an optional string); a
// negative result is a failure.
using StringCheck = std::function<RETURN_CODE(uint8_t index, const char* name)>;

// What the re-enumeration loop of an enumeration test (TD 9.16) needs.
struct EnumerationLoopServices {
  // The operator asked to abort the running function.
  std::function<bool()> abortRequested;
  // The progress dot of iteration i (and a count line every 25).
  std::function<void(uint32_t iteration)> progress;
  // Re-enumerates the device under test through its parent port: true when
  // a device came back (it is then the device under test); `code` is the
  // re-enumeration's result.
  std::function<bool(RETURN_CODE& code)> reEnumerate;
  // The speed of the device under test; nothing when it cannot be read.
  std::function<std::optional<uint32_t>()> speed;
  // The short text of a test-stack result code.
  std::function<const char*(RETURN_CODE code)> codeText;
  // Ends the progress line after the last iteration.
  std::function<void()> endProgressLine;
  std::function<void(uint32_t ms)> wait;
};

}  // namespace checkkit
