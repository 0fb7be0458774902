/*
 * Walks a block of USB descriptors to find mass-storage interfaces and their endpoints, and holds
 * the state the module shares. The searches step by bLength through one bounds-checked helper and
 * return offsets into the caller's block, so an offset found by one call is the starting point for
 * the next. A length that cannot be walked ends a search just as the end of the block does. The
 * last function turns the outcome of Get Max LUN into log rows and a LUN count.
 */
#include "bulkonlytests/frame.h"

#include "bulkonlytests/transport.h"

namespace bot {

namespace {

constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;

// The offset of the descriptor after the one at `at`; nothing at the end of
// the block or at a descriptor whose bLength cannot be walked.
std::optional<size_t> NextDescriptor(std::span<const uint8_t> block, size_t at) {
  if (at >= block.size() || block[at] < 2) return std::nullopt;
  const size_t next = at + block[at];
  // The next descriptor must fit whole, so callers may read up to its bLength. A 9-byte descriptor
  // at 0 leads to 9; if byte 9 holds 7, the block needs at least 16 bytes.
  if (next + 2 > block.size() || block[next] < 2 || next + block[next] > block.size()) return std::nullopt;
  return next;
}

}  // namespace

ModuleState& State() {
  static ModuleState state;
  return state;
}

void ClearSuiteState() {
  State().warningAccepted = false;
  State().bootability = 0;
}

std::optional<size_t> FindMscInterface(std::span<const uint8_t> block, std::optional<size_t> from) {
  std::optional<size_t> at = from ? NextDescriptor(block, *from) : std::optional<size_t>(0);
  // Without `from`, offset 0 is itself a candidate and has not been through NextDescriptor, so its
  // length is checked here.
  if (!from && (block.size() < 2 || block[0] < 2 || block[0] > block.size())) return std::nullopt;
  for (; at; at = NextDescriptor(block, *at)) {
    const size_t length = block[*at];
    // Bytes 5 and 7 are read below, so a shorter interface descriptor is skipped, not judged.
    if (block[*at + 1] != kInterfaceType || length < 9) continue;
    if (block[*at + 5] == kMassStorageClass && block[*at + 7] != kUasProtocol) return at;
  }
  return std::nullopt;
}

namespace {

std::optional<size_t> FindEndpoint(std::span<const uint8_t> block, size_t from, uint8_t direction, uint8_t type) {
  for (std::optional<size_t> at = NextDescriptor(block, from); at; at = NextDescriptor(block, *at)) {
    if (block[*at + 1] != kEndpointType || block[*at] < 7) continue;
    const bool in = (block[*at + 2] & 0x80) != 0;
    // Direction 1 means IN and any other value means OUT: address 0x81 matches direction 1, 0x02
    // matches 0.
    if ((block[*at + 3] & 3) == type && in == (direction == 1)) return at;
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> FindBulkEndpoint(std::span<const uint8_t> block, size_t from, uint8_t direction) {
  return FindEndpoint(block, from, direction, 2);
}

std::optional<size_t> FindInterruptEndpoint(std::span<const uint8_t> block, size_t from, uint8_t direction) {
  return FindEndpoint(block, from, direction, 3);
}

bool NextInterfaceSameNumber(std::span<const uint8_t> block, size_t at) {
  if (at + 2 >= block.size()) return false;
  for (std::optional<size_t> next = NextDescriptor(block, at); next; next = NextDescriptor(block, *next)) {
    if (block[*next + 1] != kInterfaceType || block[*next] < 3) continue;
    // The first interface descriptor after `at` decides; later ones are not looked at.
    return block[*next + 2] == block[at + 2];
  }
  return false;
}

RETURN_CODE JudgeMaxLun(BotLog& log, RETURN_CODE rc, uint8_t maxLun, uint8_t& luns) {
  if (Failed(rc)) {
    if (rc == kTimeout) log.Info("Control Request timed out!\n");
    log.Error("Invalid error issuing Get Max LUN request\n");
    log.AssertUsb2(516);
    return rc;
  }
  log.Info("Max LUN value = %d\n", maxLun);
  if (maxLun > 15) {
    log.Error("Invalid Max LUN value, must be 0 to 15\n");
    log.AssertUsb2(517);
    return kFailed;
  }
  // The device reports the highest LUN, not a count: 0 gives 1 and 15 gives 16. `luns` is left as
  // it was on both failure paths.
  luns = static_cast<uint8_t>(maxLun + 1);
  return rc;
}

}  // namespace bot
