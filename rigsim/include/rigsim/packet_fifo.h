// The packets a device holds between a write and the read that returns them
// (a loop-back pair's buffer), first in, first out.
//
// A loop-back run moves every packet through such a buffer: a vector of its
// own per packet was an allocation and a free per packet, which the
// sanitizer build pays for with fresh memory each time. Here all the bytes
// share one buffer that is reused, so a steady run allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rigsim {

class PacketFifo {
 public:
  bool Empty() const { return head_ == sizes_.size(); }
  size_t Packets() const { return sizes_.size() - head_; }

  // Adds a packet at the back (a zero-length packet is a packet too).
  void Push(std::span<const uint8_t> packet) {
    if (Empty())
      Clear();
    else
      Compact();
    bytes_.insert(bytes_.end(), packet.begin(), packet.end());
    sizes_.push_back(static_cast<uint32_t>(packet.size()));
  }

  // The packet at the front; empty when the FIFO is.
  std::span<const uint8_t> Front() const {
    if (Empty()) return {};
    return std::span<const uint8_t>(bytes_).subspan(byteHead_, sizes_[head_]);
  }

  // Takes the first `n` bytes of the front packet (all of it when `n` is as
  // large); the packet goes once none of it is left, a zero-length one at once.
  void DropFront(size_t n) {
    if (Empty()) return;
    uint32_t& front = sizes_[head_];
    const auto taken = static_cast<uint32_t>(std::min<size_t>(n, front));
    byteHead_ += taken;
    front -= taken;
    if (front == 0) ++head_;
  }
  void PopFront() { DropFront(SIZE_MAX); }

  void Clear() {
    bytes_.clear();
    sizes_.clear();
    byteHead_ = 0;
    head_ = 0;
  }

 private:
  // Drops what the front has passed once that is half the buffer or more, so
  // that the buffer stays about as large as what is held and a byte moves at
  // most once per byte taken.
  void Compact() {
    const bool bytesMostlyPassed = byteHead_ != 0 && byteHead_ * 2 >= bytes_.size();
    const bool sizesMostlyPassed = head_ != 0 && head_ * 2 >= sizes_.size();
    if (!bytesMostlyPassed && !sizesMostlyPassed) return;
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(byteHead_));
    sizes_.erase(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(head_));
    byteHead_ = 0;
    head_ = 0;
  }

  std::vector<uint8_t> bytes_;
  size_t byteHead_ = 0;          // where the front packet's bytes start
  std::vector<uint32_t> sizes_;  // each packet's length, from `head_` on
  size_t head_ = 0;
};

}  // namespace rigsim
