// Small helpers for filling asn1c structures.
#pragma once

#include "BIT_STRING.h"
#include "OCTET_STRING.h"
#include "asn_application.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kx::medex {

// A zero-filled structure, as asn1c's decoders and free routines expect.
template <typename T>
T* NewZeroed() {
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

inline bool SetOctets(OCTET_STRING_t* target, const void* data, size_t count) {
  return OCTET_STRING_fromBuf(target, static_cast<const char*>(data), static_cast<int>(count)) == 0;
}

inline bool SetOctets(OCTET_STRING_t* target, const std::string& text) {
  return SetOctets(target, text.data(), text.size());
}

// A bit string of `bytes` whole bytes holding `value`, most significant byte first.
inline bool SetBits(BIT_STRING_t* target, uint32_t value, size_t bytes) {
  auto* buffer = static_cast<uint8_t*>(std::malloc(bytes + 1));
  if (!buffer) return false;
  for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  buffer[bytes] = 0;
  std::free(target->buf);
  target->buf = buffer;
  target->size = static_cast<int>(bytes);
  target->bits_unused = 0;
  return true;
}

// Frees a value of `type` and everything it holds (null is fine).
inline void FreeValue(asn_TYPE_descriptor_t* type, void* value) {
  if (value) type->free_struct(type, value, 0);
}

// Frees what a value held in place holds, leaving it zero-filled.
inline void ClearValue(asn_TYPE_descriptor_t* type, void* value, size_t size) {
  type->free_struct(type, value, 1);
  std::memset(value, 0, size);
}

}  // namespace kx::medex
