// Appending attributes built from temporary asn1c values, as the object constructors do.
#pragma once

#include <medexchange/ObjectModel.h>

#include "AsnValues.h"

#include <cstdint>
#include <string>

namespace kx::medex {

// Makes the attribute from a temporary value, appends it, and releases the value.
inline void AddValue(C11073Object* object, uint32_t id, asn_TYPE_descriptor_t* type, void* value, uint32_t present,
                     uint32_t isStatic) {
  // The helpers below pass null when their allocation failed; the attribute is then left out.
  if (!value) return;
  object->Append(MakeAttribute(id, type, value, present, isStatic));
  // The value ends here, so callers must not use it afterwards.
  FreeValue(type, value);
}

// Suits only types whose C structure is a single long, since that is all that is allocated.
inline void AddNumber(C11073Object* object, uint32_t id, asn_TYPE_descriptor_t* type, long number, uint32_t present,
                      uint32_t isStatic) {
  auto* value = NewZeroed<long>();
  if (value) *value = number;
  AddValue(object, id, type, value, present, isStatic);
}

// The bits go in most significant byte first: 0x4001 with two bytes becomes 40 01.
inline void AddBits(C11073Object* object, uint32_t id, asn_TYPE_descriptor_t* type, uint32_t bits, size_t bytes,
                    uint32_t present, uint32_t isStatic) {
  auto* value = NewZeroed<BIT_STRING_t>();
  if (value) SetBits(value, bits, bytes);
  AddValue(object, id, type, value, present, isStatic);
}

inline void AddOctets(C11073Object* object, uint32_t id, asn_TYPE_descriptor_t* type, const std::string& bytes,
                      uint32_t present, uint32_t isStatic) {
  auto* value = NewZeroed<OCTET_STRING_t>();
  // An empty string leaves the value zero-filled, with a null buffer and size 0.
  if (value && !bytes.empty()) SetOctets(value, bytes);
  AddValue(object, id, type, value, present, isStatic);
}

}  // namespace kx::medex
