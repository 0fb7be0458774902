// The one view through which the video tests read a configuration block:
// positions are pointers into the block handed over, and a read at a fixed
// offset from a position that falls outside the block reads as absent (0),
// whatever a descriptor's bLength or a walk's remaining length claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace uvc {

using Position = const uint8_t*;

class BlockView {
 public:
  BlockView() = default;
  BlockView(const uint8_t* data, size_t size) : m_begin(data), m_size(data != nullptr ? size : 0) {}
  explicit BlockView(std::span<const uint8_t> bytes) : BlockView(bytes.data(), bytes.size()) {}

  Position Begin() const { return m_begin; }
  size_t Size() const { return m_size; }
  // Whether the byte at `offset` from `at` lies in the block.
  bool Holds(Position at, size_t offset) const {
    if (at == nullptr || m_begin == nullptr || at < m_begin) return false;
    const auto from = static_cast<size_t>(at - m_begin);
    return from < m_size && offset < m_size - from;
  }
  uint8_t At(Position at, size_t offset) const { return Holds(at, offset) ? at[offset] : 0; }
  uint16_t Word(Position at, size_t offset) const {
    return static_cast<uint16_t>(At(at, offset) | At(at, offset + 1) << 8);
  }
  uint32_t Dword(Position at, size_t offset) const {
    return static_cast<uint32_t>(Word(at, offset)) | static_cast<uint32_t>(Word(at, offset + 2)) << 16;
  }
  // A field of the descriptor at `at`: present only within its bLength as
  // well as within the block (bLength and bDescriptorType themselves are
  // read within the block).
  uint8_t Field(Position at, size_t offset) const {
    if (offset >= 2 && offset >= At(at, 0)) return 0;
    return At(at, offset);
  }
  bool HasField(Position at, size_t offset) const { return Holds(at, offset) && (offset < 2 || offset < At(at, 0)); }

 private:
  Position m_begin = nullptr;
  size_t m_size = 0;
};

}  // namespace uvc
