// MDER, the Medical Device Encoding Rules of IEEE 11073-20601, over the descriptors that
// asn1c generates from our ASN.1 module. The coders sit in each descriptor's unaligned-PER
// slots, so asn1c's tables drive MDER wherever they would drive unaligned PER.
#pragma once

#include <platform/export.h>

#include "asn_application.h"

#include <cstddef>
#include <cstdint>

namespace kx::medex {

constexpr size_t kMderStackBudget = 30000;   // bytes of stack a decode may use
constexpr size_t kMderMaxEncodedSize = 65536;  // every APDU fits in 64 KiB

// Installs the MDER coders into every descriptor of the module, derived types included.
// Runs once per process (the library calls it when it loads); later calls do nothing.
KX_EXPORT void InstallMderCoders();

// Encodes `value` of type `td`. On success *bytes is a new malloc'ed array of *length bytes
// (free it with free) and the result's `encoded` is the bit count; on failure *bytes is null,
// *length 0 and `encoded` -1, with the type and value at which encoding failed.
KX_EXPORT asn_enc_rval_t MderEncodeToBuffer(asn_TYPE_descriptor_t* td, const void* value, uint8_t** bytes,
                                            size_t* length);

// Decodes `length` bytes as `td` into *structure (allocated when null), with the stack
// budget above. Bytes after the value are ignored; RC_WMORE means the input was short.
KX_EXPORT asn_dec_rval_t MderDecodeBuffer(asn_TYPE_descriptor_t* td, void** structure, const uint8_t* bytes,
                                          size_t length);

// A deep copy made by encoding and decoding again; null when either fails. Free it with the
// type's free routine.
KX_EXPORT void* MderCloneValue(asn_TYPE_descriptor_t* td, const void* value);

// Prints the open-type member `member` of the SEQUENCE `sequence` as the value it carries,
// decoded with the type that the SEQUENCE's defining field names (" (ANY DEFINED BY
// field=NAME) " and the value). -1 when it cannot be resolved: the caller then prints the
// member's bytes as usual. The SEQUENCE printers of the module call it for every open type.
KX_EXPORT int PrintAnyDefinedBy(asn_TYPE_descriptor_t* td, const void* sequence, const void* member, int level,
                                asn_app_consume_bytes_f* cb, void* key);

// The per-step lines of the coders go to the standard error stream and the trace sink only
// while the trace sink is on.
KX_EXPORT bool MderTraceEnabled();

}  // namespace kx::medex
