/*
 * Splits a raw descriptor block into entries by their length bytes, and separately looks up
 * feature selectors in a small constant table for their status bit and name.
 */
#include "ssdevtests/frame.h"

#include <algorithm>
#include <array>

namespace ssdev {
namespace {

struct FeatureRow {
  uint8_t selector;
  uint8_t statusMask;
  const char* name;
};

// Ordered by selector; constant data, so nothing is built or freed at load.
constexpr std::array<FeatureRow, 4> kFeatures{{
    {kFeatureU1Enable, 0x04, "U1_Enable"},
    {kFeatureU2Enable, 0x08, "U2_Enable"},
    {kFeatureLtmEnable, 0x10, "LTM_Enable"},
    {kFeatureLdmEnable, 0x01, "LDM_Enable"},
}};

// The row lives in static storage, so the returned pointer stays valid; null means the selector is
// not in the table.
const FeatureRow* FindFeature(uint8_t selector) {
  for (const FeatureRow& row : kFeatures) {
    if (row.selector == selector) return &row;
  }
  return nullptr;
}

}  // namespace

DescriptorList WalkByLength(std::span<const uint8_t> block) {
  DescriptorList list;
  size_t offset = 0;
  while (offset < block.size()) {
    const size_t left = block.size() - offset;
    const uint8_t length = block[offset];
    if (length == 0) {
      list.complete = false;
      list.stopOffset = offset;
      list.stopLength = length;
      break;
    }
    // At least two bytes are viewed so that the type byte is included, but never more than are
    // left. A length of 1 with 5 bytes left gives a 2-byte view, and the walk still moves on by 1.
    list.items.emplace_back(block.data() + offset, std::min<size_t>(left, std::max<uint8_t>(length, 2)), offset);
    if (length >= left) break;
    offset += length;
  }
  return list;
}

std::optional<uint8_t> FeatureStatusMask(uint8_t selector) {
  if (const FeatureRow* row = FindFeature(selector)) return row->statusMask;
  return std::nullopt;
}

const char* FeatureSelectorName(uint8_t selector) {
  const FeatureRow* row = FindFeature(selector);
  return row ? row->name : nullptr;
}

}  // namespace ssdev
