// The walk the terminal and unit tests share. The header's wTotalLength
// bounds the walk over its block, but every read goes through the
// configuration's view, so a total that claims more than the configuration
// holds ends the walk at the configuration's end.
#include "videotests/vc_entities.h"
#include "videotests/walks.h"

namespace uvc {

namespace entity_walk {

constexpr uint8_t kHeaderSubtype = 0x01;
constexpr uint32_t kTagMisplacedHeader = 560;

void MarkFailed(TEST_STATUS* status) {
  if (status != nullptr) *status |= TEST_STATUS_FAIL;
}

// The header of the function, or null when the function has none to walk
// (reported here).
Position HeaderOf(VideoLog& log, TEST_STATUS* status, const BlockView& block, const VideoFunction& f) {
  uint16_t remaining = f.length;
  const Position control = FindVideoControlInterfaceDescriptor(block, f.first, &remaining);
  if (control == nullptr) {
    log.Error("Could not find a Video Control Interface.");
    return nullptr;
  }
  const Position next = NextDescriptor(block, control, remaining);
  if (next == nullptr) {
    // Nothing follows the interface in its function: no header to read.
    MarkFailed(status);
    log.Error("Could not find the next descriptor, which should be the header\n");
    return nullptr;
  }
  // Only the subtype tells a header here, whatever the descriptor's type.
  if (block.At(next, 2) != kHeaderSubtype) {
    log.Error("Video Control Interface Header is misplaced.");
    log.AssertUsb2(kTagMisplacedHeader);
    MarkFailed(status);
    return nullptr;
  }
  return next;
}

}  // namespace entity_walk

void WalkEntityBlocks(VideoLog& log, TEST_STATUS* status, const BlockView& block, uint16_t totalLength,
                      const EntityWalk& walk) {
  FunctionWalk functions(block, block.Begin(), totalLength);
  VideoFunction f;
  while (functions.Next(f)) {
    log.Info("%s", walk.separator);
    const Position header = entity_walk::HeaderOf(log, status, block, f);
    if (header == nullptr) continue;
    uint16_t length = block.Word(header, 5);
    bool found = false;
    for (Position d = NextDescriptor(block, header, length); d != nullptr; d = NextDescriptor(block, d, length))
      found = walk.body(header, d) || found;
    if (!found) walk.noneFound();
  }
}

bool AssociatedTerminalExists(const BlockView& block, Position header, uint8_t oppositeSubtype, uint8_t id) {
  uint16_t remaining = block.Word(header, 5);
  for (Position d = FindClassDescriptor(block, kClassInterfaceType, oppositeSubtype, header, &remaining); d != nullptr;
       d = FindClassDescriptor(block, kClassInterfaceType, oppositeSubtype, d, &remaining))
    if (block.At(d, 3) == id) return true;
  return false;
}

}  // namespace uvc
