// The hub test frame and the bounded field checks every descriptor test uses.
#include <algorithm>

#include <corekit/exceptions.h>

#include "sshubtests/checks.h"

namespace sshub {

// Whatever happens in initialize or body, the run ends in a single call of stop, whose result is
// returned. Only KXRunTimeException is caught, so body must report its failures with that type for
// stop to run.
TEST_STATUS RunHubFrame(checkkit::CheckLog& log, const FrameServices& services,
                        const std::function<FrameEnd(checkkit::TestStatusWord& status)>& body) {
  checkkit::TestStatusWord status;
  FrameEnd end = FrameEnd::Status;
  try {
    const RETURN_CODE started = services.initialize();
    if (started < 0) {
      // The throw lands in the catch below, so a failed start skips body and still reaches stop.
      status.Abort();
      ThrowRunTime("Test initialization failed.  Exiting test:  Error = 0x%08x", static_cast<uint32_t>(started));
    }
    end = body(status);
  } catch (const KXRunTimeException& e) {
    status.Abort();
    if (services.exceptionLines) {
      services.exceptionLines(e);
    } else {
      log.AbortLine("%s", e.what());
    }
    end = FrameEnd::Status;
  }
  // A null pointer tells stop that no status word comes from here; otherwise it gets the address
  // of a local, valid only during the call.
  if (end == FrameEnd::Collected) return services.stop(nullptr);
  const TEST_STATUS word = status.Value();
  return services.stop(&word);
}

// Reads the field little-endian: bytes 0x34 0x12 give 0x1234. A field the view lacks reads as 0,
// and size must not exceed 4.
uint32_t FieldValue(const checkkit::DescriptorView& view, uint8_t offset, uint8_t size) {
  if (!view.Has(offset, size)) return 0;
  uint32_t value = 0;
  for (uint8_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(view.Bytes()[offset + i]) << (8 * i);
  return value;
}

void CheckFieldRows(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const checkkit::DescriptorView& view,
                    std::span<const FieldRow> rows) {
  for (const FieldRow& row : rows) {
    const uint32_t value = FieldValue(view, row.offset, row.size);
    const uint32_t checked = value & row.mask;
    if (checked == row.expected) {
      log.Info(row.pass, value);
      continue;
    }
    status.Fail();
    log.Error(row.fail, value);
    if (row.highTag == 0) {
      log.AssertUsb3(row.tag);
      continue;
    }
    // With a high tag, each part is judged alone: expected 0x0310 against 0x0210 raises only
    // highTag.
    if ((checked & 0xFF) != (row.expected & 0xFF)) log.AssertUsb3(row.tag);
    if ((checked >> 8) != (row.expected >> 8)) log.AssertUsb3(row.highTag);
  }
}

std::vector<checkkit::DescriptorView> WalkDescriptors(std::span<const uint8_t> block) {
  std::vector<checkkit::DescriptorView> found;
  for (size_t at = 0; at + 2 <= block.size();) {
    const uint8_t length = block[at];
    // A length below 2 cannot cover its own header, and 0 would loop forever.
    if (length < 2) break;
    const size_t readable = std::min<size_t>(length, block.size() - at);
    found.emplace_back(block.data() + at, readable, at);
    at += length;  // past the block when the descriptor ran past it
  }
  return found;
}

std::span<const uint8_t> WithinTotalLength(std::span<const uint8_t> set) {
  if (set.size() < 4) return set;
  return set.first(std::min<size_t>(set.size(), static_cast<size_t>(set[2] | set[3] << 8)));
}

}  // namespace sshub
