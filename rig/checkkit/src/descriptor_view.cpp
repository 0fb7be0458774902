/*
 * Cuts a block into descriptors by stepping from length byte to length byte, recording where and
 * on what length a walk had to stop.
 */
#include "checkkit/descriptor_view.h"

namespace checkkit {

DescriptorList SplitDescriptors(std::span<const uint8_t> block) {
  DescriptorList list;
  size_t offset = 0;
  while (offset < block.size()) {
    const uint8_t length = block[offset];
    if (length < 2 || length > block.size() - offset) {
      list.complete = false;
      list.stopOffset = offset;
      list.stopLength = length;
      break;
    }
    list.items.emplace_back(block.data() + offset, length, offset);
    offset += length;
  }
  return list;
}

DescriptorList SplitDescriptorsSteppingShortOnes(std::span<const uint8_t> block) {
  DescriptorList list;
  size_t offset = 0;
  // One leftover byte ends this walk without clearing complete; the strict walk above reports it.
  while (block.size() - offset >= 2) {
    const uint8_t length = block[offset];
    if (length == 0 || length > block.size() - offset) {
      list.complete = false;
      list.stopOffset = offset;
      list.stopLength = length;
      break;
    }
    // A length of 1 is stepped over unlisted: 01 02 30 yields one item, at offset 1.
    if (length >= 2) list.items.emplace_back(block.data() + offset, length, offset);
    offset += length;
  }
  return list;
}

}  // namespace checkkit
