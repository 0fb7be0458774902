/*
 * Manages a raw byte block that grows on request and is reused while it is large enough, plus a
 * pair of malloc-based helpers. Get() and Resize() do the same work, and m_storage and m_capacity
 * change together, so a null block goes with capacity 0. The buffer tracks capacity only, so
 * copies and comparisons cover the whole block.
 */
#include <corekit/simple_buffer.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

const std::size_t CSimpleBuffer::DEF_BUF_SIZE = 1024;

namespace {

// Capacity granted for a request: max(request, 1024) + 1024.
std::size_t GrownCapacity(std::size_t request) {
  const std::size_t base = request > CSimpleBuffer::DEF_BUF_SIZE ? request : CSimpleBuffer::DEF_BUF_SIZE;
  // Rejects a request whose added headroom would wrap round to a tiny capacity. Otherwise 10 gives
  // 2048 and 3000 gives 4024.
  if (base > std::numeric_limits<std::size_t>::max() - CSimpleBuffer::DEF_BUF_SIZE) throw std::bad_alloc();
  return base + CSimpleBuffer::DEF_BUF_SIZE;
}

}  // namespace

CSimpleBuffer::CSimpleBuffer(const CSimpleBuffer& other) {
  if (other.m_storage == nullptr) return;
  const std::size_t base = other.m_capacity >= DEF_BUF_SIZE ? other.m_capacity : DEF_BUF_SIZE;
  m_storage = static_cast<char*>(::operator new(base + DEF_BUF_SIZE));
  m_capacity = base + DEF_BUF_SIZE;
  // Only the source's bytes are filled in; the extra headroom stays uninitialised.
  std::memcpy(m_storage, other.m_storage, other.m_capacity);
}

CSimpleBuffer& CSimpleBuffer::operator=(const CSimpleBuffer& other) {
  if (this == &other) return *this;
  if (other.m_storage == nullptr) {
    Release();
    return *this;
  }
  // Get() may free the old block, which is harmless since self-assignment has already returned.
  std::memcpy(Get(other.m_capacity), other.m_storage, other.m_capacity);
  return *this;
}

CSimpleBuffer::~CSimpleBuffer() { Release(); }

char* CSimpleBuffer::Get(std::size_t size) { return Resize(size); }

char* CSimpleBuffer::Resize(std::size_t size) {
  if (m_storage != nullptr && m_capacity >= size) return m_storage;
  // Computed before Release(), so an oversized request throws with the old block still in place.
  const std::size_t capacity = GrownCapacity(size);
  // The old contents are not kept: whoever asks for more writes it afresh.
  Release();
  m_storage = static_cast<char*>(::operator new(capacity));
  m_capacity = capacity;
  return m_storage;
}

void CSimpleBuffer::Release() noexcept {
  ::operator delete(m_storage);
  // Resetting both fields lets Release() run again, as the destructor does, without a double
  // delete.
  m_storage = nullptr;
  m_capacity = 0;
}

bool CSimpleBuffer::operator==(const CSimpleBuffer& other) const noexcept {
  return m_capacity != 0 && m_capacity == other.m_capacity &&
         std::memcmp(m_storage, other.m_storage, m_capacity) == 0;
}

bool CSimpleBuffer::operator!=(const CSimpleBuffer& other) const noexcept { return !(*this == other); }

// Null means only that size was 0, since a failed allocation throws. Blocks go back through
// ReleaseMemory(), as free() must match malloc() and calloc().
void* CMemWrapper::AllocateMemory(std::size_t size, bool zero) {
  if (size == 0) return nullptr;
  void* block = zero ? std::calloc(1, size) : std::malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void CMemWrapper::ReleaseMemory(void* block) noexcept { std::free(block); }
