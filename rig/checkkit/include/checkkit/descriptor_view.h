// Bounded views of descriptors in a block of bytes read from a device. A
// field is read only when it lies within both the descriptor's bLength and
// the bytes the block holds; a walk ends at a bLength below 2 (no room for a
// type) or one that runs past the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <platform/export.h>

namespace checkkit {

class DescriptorView {
 public:
  DescriptorView() = default;
  DescriptorView(const uint8_t* bytes, size_t readable, size_t offset)
      : m_bytes(bytes), m_readable(readable), m_offset(offset) {}

  // Bytes of the descriptor that may be read.
  size_t Readable() const { return m_readable; }
  // Offset of the descriptor in its block.
  size_t Offset() const { return m_offset; }
  const uint8_t* Bytes() const { return m_bytes; }
  // Written without offset + size, which wraps for an offset computed from
  // device fields (a difference gone below zero) and would let it pass.
  bool Has(size_t offset, size_t size) const { return offset <= m_readable && size <= m_readable - offset; }
  uint8_t U8(size_t offset) const { return offset < m_readable ? m_bytes[offset] : 0; }
  uint16_t U16(size_t offset) const {
    return Has(offset, 2) ? static_cast<uint16_t>(m_bytes[offset] | (m_bytes[offset + 1] << 8)) : 0;
  }
  uint8_t Length() const { return U8(0); }
  uint8_t Type() const { return U8(1); }
  bool Empty() const { return m_bytes == nullptr; }

 private:
  const uint8_t* m_bytes = nullptr;
  size_t m_readable = 0;
  size_t m_offset = 0;
};

// The descriptors of a block in order. `complete` is false when the walk
// ended early; `stopOffset` and `stopLength` then say where and why.
struct DescriptorList {
  std::vector<DescriptorView> items;
  bool complete = true;
  size_t stopOffset = 0;
  uint8_t stopLength = 0;
};

KX_EXPORT DescriptorList SplitDescriptors(std::span<const uint8_t> block);

// The descriptors of a block as a search by type walks it
// (`KXHelper_FindDescriptorType`): a descriptor of bLength 1 holds no type
// and is stepped over; the walk ends at a bLength of 0, at a descriptor that
// runs past the block, or where fewer than two bytes are left.
KX_EXPORT DescriptorList SplitDescriptorsSteppingShortOnes(std::span<const uint8_t> block);

// A view of the first `size` bytes of a block as one descriptor, whatever its
// bLength says (the header of a set, a device descriptor of a short read).
inline DescriptorView ViewOf(std::span<const uint8_t> block) { return {block.data(), block.size(), 0}; }

}  // namespace checkkit
