// CSimpleBuffer: scratch storage into which messages are formatted. It never
// shrinks and grows to max(request, 1024) + 1024 bytes, so a per-thread buffer
// stops allocating once it has seen the longest message. Growing discards the
// old contents. It holds no length: users write a NUL-terminated text.
//
// CMemWrapper: raw blocks that must be allocated and freed by the same module.
#pragma once

#include <cstddef>

#include <platform/export.h>

class KX_EXPORT CSimpleBuffer {
 public:
  static const std::size_t DEF_BUF_SIZE;  // 1024

  CSimpleBuffer() noexcept = default;
  CSimpleBuffer(const CSimpleBuffer& other);
  CSimpleBuffer& operator=(const CSimpleBuffer& other);
  ~CSimpleBuffer();

  // Storage of at least `size` bytes; the same storage (contents kept) when it
  // is large enough, otherwise new uninitialised storage.
  char* Get(std::size_t size);
  char* Contents() const noexcept { return m_storage; }  // null before the first growth
  std::size_t Capacity() const noexcept { return m_capacity; }

  bool operator==(const CSimpleBuffer& other) const noexcept;
  bool operator!=(const CSimpleBuffer& other) const noexcept;

 private:
  char* Resize(std::size_t size);
  void Release() noexcept;

  char* m_storage = nullptr;
  std::size_t m_capacity = 0;
};

class KX_EXPORT CMemWrapper {
 public:
  // Size 0 gives null; throws std::bad_alloc when no memory can be had.
  static void* AllocateMemory(std::size_t size, bool zero);
  // Frees a block from AllocateMemory; null is ignored.
  static void ReleaseMemory(void* block) noexcept;
};
