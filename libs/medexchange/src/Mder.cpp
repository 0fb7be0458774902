// The MDER coders. Every write is whole bytes handed straight to the sink; every read takes
// whole bytes from the cursor after checking that they are there.
#include <medexchange/Mder.h>

#include "MderInternal.h"

#include <platform/trace.h>

#include "ANY.h"
#include "BIT_STRING.h"
#include "INTEGER.h"
#include "NativeInteger.h"
#include "OCTET_STRING.h"
#include "asn_SEQUENCE_OF.h"
#include "asn_SET_OF.h"
#include "constr_CHOICE.h"
#include "constr_SEQUENCE.h"
#include "constr_SEQUENCE_OF.h"
#include "constr_SET_OF.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

extern "C" {
// The generated list of top-level types ends with a null pointer, which is what stops the loop in
// InstallAll.
extern struct asn_TYPE_descriptor_s* asn_pdu_collection[];
}

namespace kx::medex {
namespace {

// The provider is built on first use. MderTrace checks the enable flags before it gets here, so
// with tracing off it is never created.
const platform::TraceProvider& Tracer() {
  static const platform::TraceProvider provider("{6F1D2A4C-5B8E-4C7A-9E31-0A2B3C4D5E60}");
  return provider;
}

// A negative encoded count is the failure sign that callers test. The descriptor may be null, as
// MderEncodeToBuffer reports a null type through here as well.
asn_enc_rval_t EncodeFailed(asn_TYPE_descriptor_t* td, const void* sptr) {
  MderTrace("Failed to encode element %s", td ? td->name : "");
  asn_enc_rval_t rv{};
  rv.encoded = -1;
  rv.failed_type = td;
  rv.structure_ptr = const_cast<void*>(sptr);
  return rv;
}

// Sizes in results are in bits, although every write is whole bytes. Callers divide by 8 before
// writing a length.
asn_enc_rval_t Encoded(size_t bits) {
  asn_enc_rval_t rv{};
  rv.encoded = static_cast<ssize_t>(bits);
  return rv;
}

asn_dec_rval_t DecodeResult(asn_dec_rval_code_e code) {
  asn_dec_rval_t rv{};
  rv.code = code;
  return rv;
}

asn_dec_rval_t DecodeFailed(asn_TYPE_descriptor_t* td) {
  MderTrace("Failed to decode element %s", td ? td->name : "");
  return DecodeResult(RC_FAIL);
}

// --- the byte cursor and the byte sink ------------------------------------------------

size_t RemainingBits(const asn_per_data_t* pd) { return pd->nbits > pd->nboff ? pd->nbits - pd->nboff : 0; }

// Makes no check of its own: the caller must have compared RemainingBits with 8 * count. Since
// every step is a multiple of 8 bits, nboff / 8 is exactly the next unread byte.
const uint8_t* TakeBytes(asn_per_data_t* pd, size_t count) {
  const uint8_t* at = pd->buffer + pd->nboff / 8;
  pd->nboff += 8 * count;
  pd->moved += 8 * count;
  return at;
}

// The high byte comes first: 01 02 reads as 258. The caller must have made sure that 16 bits
// remain.
uint16_t TakeU16(asn_per_data_t* pd) {
  const uint8_t* at = TakeBytes(pd, 2);
  return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

bool Emit(asn_per_outp_t* po, const void* data, size_t count) {
  // An empty write succeeds without touching the sink, which lets an empty string pass its null
  // buffer.
  if (count == 0) return true;
  if (po->outper(data, count, po->op_key) < 0) return false;
  po->flushed_bytes += count;
  return true;
}

// Only the low 16 bits are written, so the encoders check counts and lengths against 0xFFFF before
// they call this.
bool EmitU16(asn_per_outp_t* po, uint32_t value) {
  uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return Emit(po, bytes, 2);
}

// The decoders of constructed types refuse to go deeper than the stack budget allows,
// measured from the codec context that the entry point keeps on its own stack.
bool StackExhausted(const asn_codec_ctx_t* ctx) {
  // A null context or a limit of 0 means that depth is not limited.
  if (!ctx || !ctx->max_stack_size) return false;
  char here = 0;
  ptrdiff_t used = reinterpret_cast<const char*>(ctx) - &here;
  // The sign of the distance depends on the direction in which the stack grows, so only its size
  // is compared.
  if (used < 0) used = -used;
  if (static_cast<size_t>(used) <= ctx->max_stack_size) return false;
  MderTrace("Stack limit %ld reached", static_cast<long>(ctx->max_stack_size));
  return true;
}

// Null can come back only for a member held by pointer, where it means the value is absent. An
// inlined member always has an address.
void* MemberPointer(void* st, const asn_TYPE_member_t& member) {
  char* at = static_cast<char*>(st) + member.memb_offset;
  return (member.flags & ATF_POINTER) ? *reinterpret_cast<void**>(at) : at;
}

asn_dec_rval_t DecodeMember(asn_codec_ctx_t* ctx, void* st, asn_TYPE_member_t& member, asn_per_data_t* pd) {
  char* at = static_cast<char*>(st) + member.memb_offset;
  asn_TYPE_descriptor_t* type = member.type;
  if (!type->uper_decoder) return DecodeFailed(type);
  if (member.flags & ATF_POINTER) {
    // A member held by pointer hands over the address of its own slot, so the decoder can allocate
    // the value and store it there.
    return type->uper_decoder(ctx, type, member.per_constraints, reinterpret_cast<void**>(at), pd);
  }
  // An inlined member has its storage already. Passing the address of a non-null local makes the
  // decoder fill that storage in place instead of allocating.
  void* inlined = at;
  return type->uper_decoder(ctx, type, member.per_constraints, &inlined, pd);
}

// The value has already been dereferenced by MemberPointer. With a null po the encoders write
// nothing and return only the size, which lists and choices need for their length field.
asn_enc_rval_t EncodeMember(asn_TYPE_member_t& member, void* memberValue, asn_per_outp_t* po) {
  asn_TYPE_descriptor_t* type = member.type;
  if (!type->uper_encoder) return EncodeFailed(type, memberValue);
  return type->uper_encoder(type, member.per_constraints, memberValue, po);
}

// --- integers -------------------------------------------------------------------------

const asn_per_constraint_t* ValueConstraint(asn_TYPE_descriptor_t* td, asn_per_constraints_t* constraints) {
  // Constraints given with the member replace those of the type as a whole; the two are not
  // merged.
  if (constraints) return &constraints->value;
  return td->per_constraints ? &td->per_constraints->value : nullptr;
}

const asn_per_constraint_t* SizeConstraint(asn_TYPE_descriptor_t* td, asn_per_constraints_t* constraints) {
  if (constraints) return &constraints->size;
  return td->per_constraints ? &td->per_constraints->size : nullptr;
}

// 1, 2 or 4 bytes from a fully constrained range of 8, 16 or 32 bits; 0 for anything else.
size_t IntegerWidth(const asn_per_constraint_t* ct) {
  // A range such as 0 to 100 needs 7 bits and so gives 0, which the integer coders treat as a
  // failure. They do not round up to a whole byte.
  if (!ct || !(ct->flags & asn_per_constraint_s::APC_CONSTRAINED)) return 0;
  switch (ct->range_bits) {
    case 8: return 1;
    case 16: return 2;
    case 32: return 4;
    default: return 0;
  }
}

bool IsUnsignedNative(asn_TYPE_descriptor_t* td) {
  auto* specs = static_cast<const asn_INTEGER_specifics_t*>(td->specifics);
  return specs && specs->field_unsigned;
}

// The shortest big-endian two's-complement form of a native value.
size_t NativeBytes(asn_TYPE_descriptor_t* td, long value, uint8_t out[9]) {
  // A ninth byte in front holds the sign, so that an unsigned value with its top bit set still
  // reads as positive. 300 gives 01 2C, 200 gives 00 C8 and -1 gives the single byte FF.
  uint8_t full[9];
  uint64_t bits = static_cast<uint64_t>(value);
  bool unsignedTop = IsUnsignedNative(td) && (bits >> 63);
  full[0] = unsignedTop ? 0x00 : (value < 0 ? 0xFF : 0x00);
  for (int i = 0; i < 8; ++i) full[1 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  size_t start = 0;
  // Stopping at index 8 leaves at least one byte, so zero becomes a single 00. A leading byte goes
  // only if the next one still shows the same sign.
  while (start < 8) {
    bool redundantZero = full[start] == 0x00 && !(full[start + 1] & 0x80);
    bool redundantOnes = full[start] == 0xFF && (full[start + 1] & 0x80);
    if (!redundantZero && !redundantOnes) break;
    ++start;
  }
  std::memcpy(out, full + start, 9 - start);
  return 9 - start;
}

asn_enc_rval_t EncodeIntegerBytes(asn_TYPE_descriptor_t* td, const void* sptr, const uint8_t* bytes, size_t count,
                                  size_t width, asn_per_outp_t* po) {
  // Without a sink this is a size query, answered from the width alone.
  if (!po) return Encoded(8 * width);
  MderTrace("numBytes = %d\n", static_cast<int>(width));
  // Sign extension up to the fixed width: 5 in four bytes goes out as 00 00 00 and then 05. The
  // first value byte decides the pad, and it stays the same through the loop.
  while (width > count) {
    uint8_t pad = (bytes[0] & 0x80) ? 0xFF : 0x00;
    if (!Emit(po, &pad, 1)) return EncodeFailed(td, sptr);
    --width;
  }
  // When the value has more bytes than the field, the leading ones are left out. That is how 200,
  // held as 00 C8, fits an unsigned one-byte field as C8.
  if (!Emit(po, bytes + (count - width), width)) return EncodeFailed(td, sptr);
  return Encoded(8 * width + 0);
}

asn_enc_rval_t NativeIntegerEncode(asn_TYPE_descriptor_t* td, asn_per_constraints_t* constraints, void* sptr,
                                   asn_per_outp_t* po) {
  if (!sptr) return EncodeFailed(td, sptr);
  size_t width = IntegerWidth(ValueConstraint(td, constraints));
  if (!width) return EncodeFailed(td, sptr);
  long value = *static_cast<const long*>(sptr);
  MderTrace("Encoding NativeInteger %s %ld (UPER)", td->name, value);
  uint8_t bytes[9];
  size_t count = NativeBytes(td, value, bytes);
  asn_enc_rval_t rv = EncodeIntegerBytes(td, sptr, bytes, count, width, po);
  // EncodeIntegerBytes counts its width down while padding, so its result leaves out the pad
  // bytes. The full width is put back here because enclosing types add these sizes up.
  if (rv.encoded >= 0) rv.encoded = static_cast<ssize_t>(8 * width);
  return rv;
}

asn_enc_rval_t IntegerEncode(asn_TYPE_descriptor_t* td, asn_per_constraints_t* constraints, void* sptr,
                             asn_per_outp_t* po) {
  auto* st = static_cast<const INTEGER_t*>(sptr);
  // An INTEGER_t keeps its value as big-endian bytes. One without bytes has no value to extend, so
  // it is refused and not written as zero.
  if (!st || !st->buf || st->size <= 0) return EncodeFailed(td, sptr);
  size_t width = IntegerWidth(ValueConstraint(td, constraints));
  if (!width) return EncodeFailed(td, sptr);
  asn_enc_rval_t rv = EncodeIntegerBytes(td, sptr, st->buf, static_cast<size_t>(st->size), width, po);
  if (rv.encoded >= 0) rv.encoded = static_cast<ssize_t>(8 * width);
  return rv;
}

// Reads the integer's bytes: none when the width is unknown or the input short.
const uint8_t* ReadIntegerBytes(asn_TYPE_descriptor_t* td, asn_per_constraints_t* constraints, asn_per_data_t* pd,
                                size_t* width, bool* nonNegative) {
  const asn_per_constraint_t* ct = ValueConstraint(td, constraints);
  *width = IntegerWidth(ct);
  // Nothing is taken when this fails, so the cursor stays in front of the integer.
  if (!*width || RemainingBits(pd) < 8 * *width) return nullptr;
  *nonNegative = ct->lower_bound >= 0;
  return TakeBytes(pd, *width);
}

asn_dec_rval_t NativeIntegerDecode(asn_codec_ctx_t*, asn_TYPE_descriptor_t* td, asn_per_constraints_t* constraints,
                                   void** sptr, asn_per_data_t* pd) {
  MderTrace("Decoding NativeInteger %s (UPER)", td->name);
  size_t width = 0;
  bool nonNegative = true;
  const uint8_t* bytes = ReadIntegerBytes(td, constraints, pd, &width, &nonNegative);
  if (!bytes) return DecodeFailed(td);
  // A non-null target is an inlined member or a structure the caller supplied, and it is filled in
  // place. Otherwise a new long is allocated and belongs to whoever receives *sptr.
  if (!*sptr) {
    *sptr = std::calloc(1, sizeof(long));
    if (!*sptr) return DecodeFailed(td);
  }
  uint64_t raw = 0;
  for (size_t i = 0; i < width; ++i) raw = (raw << 8) | bytes[i];
  long value;
  if (nonNegative) {
    value = static_cast<long>(raw);
  } else {
    // Flipping the sign bit and then subtracting it extends the sign without a branch. The byte FE
    // becomes 7E, which is 126, and 126 - 128 gives -2.
    uint64_t signBit = uint64_t{1} << (8 * width - 1);
    value = static_cast<long>(static_cast<int64_t>(raw ^ signBit) - static_cast<int64_t>(signBit));
  }
  *static_cast<long*>(*sptr) = value;
  MderTrace("NativeInteger %s got value %ld", td->name, value);
  return DecodeResult(RC_OK);
}

asn_dec_rval_t IntegerDecode(asn_codec_ctx_t*, asn_TYPE_descriptor_t* td, asn_per_constraints_t* constraints,
                             void** sptr, asn_per_data_t* pd) {
  size_t width = 0;
  bool nonNegative = true;
  const uint8_t* bytes = ReadIntegerBytes(td, constraints, pd, &width, &nonNegative);
  if (!bytes) return DecodeFailed(td);
  if (!*sptr) {
    *sptr = std::calloc(1, sizeof(INTEGER_t));
    if (!*sptr) return DecodeFailed(td);
  }
  auto* st = static_cast<INTEGER_t*>(*sptr);
  // Four bytes are the widest field, and one more leaves room for the leading zero.
  uint8_t value[5];
  size_t count = 0;
  // INTEGER_t contents are read as signed, so an unsigned C8 needs a 00 in front or it would turn
  // into -56.
  if (nonNegative && (bytes[0] & 0x80)) value[count++] = 0x00;
  size_t start = 0;
  // Signed values are cut to their shortest form, so FF FE becomes FE. At least one byte is kept.
  if (!nonNegative) {
    while (start + 1 < width && ((bytes[start] == 0x00 && !(bytes[start + 1] & 0x80)) ||
                                 (bytes[start] == 0xFF && (bytes[start + 1] & 0x80)))) {
      ++start;
    }
  }
  for (size_t i = start; i < width; ++i) value[count++] = bytes[i];
  auto* buffer = static_cast<uint8_t*>(std::malloc(count + 1));
  if (!buffer) return DecodeFailed(td);
  std::memcpy(buffer, value, count);
  buffer[count] = 0;
  // The old buffer is freed only after the new one is ready, so a failed allocation leaves the
  // previous value whole.
  std::free(st->buf);
  st->buf = buffer;
  st->size = static_cast<int>(count);
  return DecodeResult(RC_OK);
}

// --- octet strings, bit strings and open types ------------------------------------------

enum class OctetKind { Octets, Bits, Open };

// Octet strings, bit strings and open types share one pair of coders, and the subvariant is what
// tells them apart. A type without specifics counts as plain octets.
OctetKind OctetKindOf(asn_TYPE_descriptor_t* td) {
  auto* specs = static_cast<const asn_OCTET_STRING_specifics_t*>(td->specifics);
  if (!specs) return OctetKind::Octets;
  if (specs->subvariant == asn_OCTET_STRING_specifics_s::ASN_OSUBV_ANY) return OctetKind::Open;
  if (specs->subvariant == asn_OCTET_STRING_specifics_s::ASN_OSUBV_BIT) return OctetKind::Bits;
  return OctetKind::Octets;
}

size_t OctetStructSize(asn_TYPE_descriptor_t* td) {
  auto* specs = static_cast<const asn_OCTET_STRING_specifics_t*>(td->specifics);
  if (specs && specs->struct_size > 0) return static_cast<size_t>(specs->struct_size);
  return OctetKindOf(td) == OctetKind::Bits ? sizeof(BIT_STRING_t) : sizeof(OCTET_STRING_t);
}

asn_enc_rval_t OctetStringEncode(asn_TYPE_descriptor_t* td, asn_per_constraints_t* constraints, void* sptr,
                                 asn_per_outp_t* po) {
  auto* st = static_cast<const OCTET_STRING_t*>(sptr);
  // The length field has 16 bits, so 65535 bytes is the most that fits. A null buffer is accepted
  // only with size 0.
  if (!st || st->size < 0 || st->size >= 65536 || (st->size > 0 && !st->buf)) {
    MderTrace("OS per encode st = %d\n", st ? 1 : 0);
    if (st) MderTrace("OS per encode buf = %ld size = %d\n", st->buf ? 1L : 0L, static_cast<int>(st->size));
    return EncodeFailed(td, sptr);
  }
  size_t size = static_cast<size_t>(st->size);
  OctetKind kind = OctetKindOf(td);
  const asn_per_constraint_t* ct = SizeConstraint(td, constraints);
  if (ct && (ct->flags & asn_per_constraint_s::APC_CONSTRAINED)) {
    if (kind == OctetKind::Open) {
      MderTrace("Unexpected constraint on ANY DEFINED BY\n");
      return EncodeFailed(td, sptr);
    }
    // The limits of a bit string count bits while size counts bytes: a 16-bit string must have a
    // size of 2.
    long lower = kind == OctetKind::Bits ? ct->lower_bound / 8 : ct->lower_bound;
    long upper = kind == OctetKind::Bits ? ct->upper_bound / 8 : ct->upper_bound;
    if (static_cast<long>(size) < lower || static_cast<long>(size) > upper) {
      MderTrace("OS per encode size = %d lb = %d ub = %d\n", static_cast<int>(size), static_cast<int>(lower),
                static_cast<int>(upper));
      return EncodeFailed(td, sptr);
    }
    if (po && !Emit(po, st->buf, size)) {
      MderTrace("OS unable to output bytes\n");
      return EncodeFailed(td, sptr);
    }
    // A constrained string goes out without a length field, so its size is the payload alone.
    return Encoded(8 * size);
  }
  // Without a constraint a 16-bit byte count comes first: "abc" becomes 00 03 61 62 63, which is
  // 40 bits.
  if (po) {
    if (!EmitU16(po, static_cast<uint32_t>(size))) {
      MderTrace("OS unable to length bytes\n");
      return EncodeFailed(td, sptr);
    }
    if (!Emit(po, st->buf, size)) {
      MderTrace("OS unable to output bytes\n");
      return EncodeFailed(td, sptr);
    }
  }
  return Encoded(8 * size + 16);
}

asn_dec_rval_t OctetStringDecode(asn_codec_ctx_t*, asn_TYPE_descriptor_t* td, asn_per_constraints_t* constraints,
                                 void** sptr, asn_per_data_t* pd) {
  OctetKind kind = OctetKindOf(td);
  const asn_per_constraint_t* ct = SizeConstraint(td, constraints);
  size_t count = 0;
  if (ct && (ct->flags & asn_per_constraint_s::APC_CONSTRAINED)) {
    if (kind == OctetKind::Open) {
      MderTrace("Unexpected constraint on ANY DEFINED BY\n");
      return DecodeFailed(td);
    }
    // No length was sent for a constrained string, so only equal bounds tell how many bytes to
    // take.
    if (ct->lower_bound != ct->upper_bound || ct->upper_bound < 0) {
      MderTrace("OS decode, constraints are not equal\n");
      return DecodeFailed(td);
    }
    count = static_cast<size_t>(kind == OctetKind::Bits ? ct->upper_bound / 8 : ct->upper_bound);
  } else {
    if (RemainingBits(pd) < 16) {
      MderTrace("OS decode, not enough bits for the length\n");
      return DecodeFailed(td);
    }
    count = TakeU16(pd);
  }
  // The body is checked before anything is allocated, so a length larger than the input costs no
  // memory.
  if (RemainingBits(pd) < 8 * count) {
    MderTrace("OS decode, not enough bits to retrieve value.  size = %d nbits = %d\n", static_cast<int>(count),
              static_cast<int>(RemainingBits(pd)));
    return DecodeFailed(td);
  }
  if (!*sptr) {
    *sptr = std::calloc(1, OctetStructSize(td));
    if (!*sptr) return DecodeFailed(td);
  }
  // Bit strings go through the same view because both structures begin with the buffer and the
  // size.
  auto* st = static_cast<OCTET_STRING_t*>(*sptr);
  // The old buffer is dropped and the fields cleared first, so a failed allocation below leaves an
  // empty string and not a pointer to freed memory.
  std::free(st->buf);
  st->buf = nullptr;
  st->size = 0;
  const uint8_t* bytes = TakeBytes(pd, count);
  if (count) {
    // The extra byte holds a terminating zero that size does not count. An empty string keeps a
    // null buffer.
    st->buf = static_cast<uint8_t*>(std::malloc(count + 1));
    if (!st->buf) {
      MderTrace("OS decode, malloc failed\n");
      return DecodeFailed(td);
    }
    std::memcpy(st->buf, bytes, count);
    st->buf[count] = 0;
  }
  st->size = static_cast<int>(count);
  return DecodeResult(RC_OK);
}

// --- SEQUENCE ---------------------------------------------------------------------------

asn_enc_rval_t SequenceEncode(asn_TYPE_descriptor_t* td, asn_per_constraints_t*, void* sptr, asn_per_outp_t* po) {
  if (!sptr) return EncodeFailed(td, sptr);
  auto* specs = static_cast<const asn_SEQUENCE_specifics_t*>(td->specifics);
  if (!specs || specs->roms_count > 0 || specs->ext_after >= 0 || specs->ext_before >= 0) {
    return EncodeFailed(td, sptr);  // MDER has no presence bits and no extensions
  }
  MderTrace("Encoding %s as SEQUENCE (UPER)", td->name);
  size_t bits = 0;
  for (int i = 0; i < td->elements_count; ++i) {
    asn_TYPE_member_t& member = td->elements[i];
    void* value = MemberPointer(sptr, member);
    // With no presence bits a reader could not tell that a member was left out, so an absent
    // optional member fails the whole sequence.
    if (!value) {
      MderTrace("Element %s %d not present", member.name, i);
      return EncodeFailed(td, sptr);
    }
    if (member.default_value && member.default_value(0, &value) == 1) continue;
    asn_enc_rval_t rv = EncodeMember(member, value, po);
    // The member's own result is passed up, so failed_type names the inner type that failed and
    // not the sequence around it.
    if (rv.encoded < 0) return rv;
    bits += static_cast<size_t>(rv.encoded);
  }
  return Encoded(bits);
}

asn_dec_rval_t SequenceDecode(asn_codec_ctx_t* ctx, asn_TYPE_descriptor_t* td, asn_per_constraints_t*, void** sptr,
                              asn_per_data_t* pd) {
  // Sequences, lists and choices each test this on entry, which bounds the recursion for nested
  // input.
  if (StackExhausted(ctx)) return DecodeFailed(td);
  auto* specs = static_cast<const asn_SEQUENCE_specifics_t*>(td->specifics);
  if (!specs) return DecodeFailed(td);
  MderTrace("Decoding %s as SEQUENCE (UPER)", td->name);
  if (!*sptr) {
    *sptr = std::calloc(1, static_cast<size_t>(specs->struct_size));
    if (!*sptr) return DecodeFailed(td);
  }
  for (int i = 0; i < td->elements_count; ++i) {
    asn_TYPE_member_t& member = td->elements[i];
    MderTrace("Decoding member %s in %s", member.name, td->name);
    asn_dec_rval_t rv = DecodeMember(ctx, *sptr, member, pd);
    // The code is passed on unchanged, so RC_WMORE from a member survives here. Members decoded so
    // far stay in *sptr, and the caller has to free them.
    if (rv.code != RC_OK) {
      MderTrace("Failed decode %s in %s", member.name, td->name);
      return rv;
    }
  }
  return DecodeResult(RC_OK);
}

// --- SEQUENCE OF and SET OF ---------------------------------------------------------------

asn_enc_rval_t ListEncode(asn_TYPE_descriptor_t* td, asn_per_constraints_t*, void* sptr, asn_per_outp_t* po) {
  if (!sptr || td->elements_count < 1) return EncodeFailed(td, sptr);
  auto* list = _A_CSEQUENCE_FROM_VOID(sptr);
  asn_TYPE_member_t& member = td->elements[0];
  MderTrace("Encoding %s as SEQUENCE OF (%d)", td->name, list->count);
  if (list->count < 0 || list->count > 0xFFFF) return EncodeFailed(td, sptr);
  size_t bits = 0;
  // The byte length stands in front of the elements, so a first pass without a sink measures them.
  // Three 16-bit elements give 00 03 00 06 and then six bytes, 80 bits in all.
  for (int i = 0; i < list->count; ++i) {
    if (!list->array[i]) return EncodeFailed(td, sptr);
    asn_enc_rval_t rv = EncodeMember(member, list->array[i], nullptr);
    if (rv.encoded < 0) return rv;
    bits += static_cast<size_t>(rv.encoded);
  }
  // Checked before the first write, so an oversized list puts nothing into the sink.
  if (bits / 8 > 0xFFFF) return EncodeFailed(td, sptr);
  if (po) {
    if (!EmitU16(po, static_cast<uint32_t>(list->count))) {
      MderTrace("SEQUENCE OF unable to send count information\n");
      return EncodeFailed(td, sptr);
    }
    if (!EmitU16(po, static_cast<uint32_t>(bits / 8))) {
      MderTrace("SEQUENCE OF unable to send length bytes\n");
      return EncodeFailed(td, sptr);
    }
    for (int i = 0; i < list->count; ++i) {
      asn_enc_rval_t rv = EncodeMember(member, list->array[i], po);
      if (rv.encoded < 0) return rv;
    }
  }
  return Encoded(bits + 32);
}

asn_dec_rval_t ListDecode(asn_codec_ctx_t* ctx, asn_TYPE_descriptor_t* td, asn_per_constraints_t*, void** sptr,
                          asn_per_data_t* pd) {
  if (StackExhausted(ctx)) return DecodeFailed(td);
  auto* specs = static_cast<const asn_SET_OF_specifics_t*>(td->specifics);
  if (!specs || td->elements_count < 1) return DecodeFailed(td);
  MderTrace("MDER SET OF %s decoding", td->name);
  // Input that ends early is reported as RC_WMORE, which keeps it apart from content that cannot
  // be decoded.
  if (RemainingBits(pd) < 32) {
    MderTrace("SEQUENCE OF not enough information to decode\n");
    return DecodeResult(RC_WMORE);
  }
  uint16_t count = TakeU16(pd);
  uint16_t length = TakeU16(pd);
  MderTrace("MDER nelems = %d nSize = %d\n", count, length);
  // The length serves for this check that the body has arrived; the loop below runs by count.
  if (RemainingBits(pd) < 8u * length) {
    MderTrace("MDER SEQUENCE OF not enough information to decode body\n");
    return DecodeResult(RC_WMORE);
  }
  if (!*sptr) {
    *sptr = std::calloc(1, static_cast<size_t>(specs->struct_size));
    if (!*sptr) return DecodeFailed(td);
  }
  asn_TYPE_member_t& member = td->elements[0];
  asn_TYPE_descriptor_t* elementType = member.type;
  if (!elementType->uper_decoder) return DecodeFailed(elementType);
  auto* list = _A_SET_FROM_VOID(*sptr);
  for (uint16_t i = 0; i < count; ++i) {
    // Starting from null makes the decoder allocate a fresh element each time round.
    void* element = nullptr;
    asn_dec_rval_t rv = elementType->uper_decoder(ctx, elementType, member.per_constraints, &element, pd);
    if (rv.code != RC_OK) {
      MderTrace("MDER Failed decoding %s of %s (SET OF)", elementType->name, td->name);
      // A half-decoded element is not in the list yet, so it must be freed here. Elements added
      // earlier belong to the list and go when the whole structure is freed.
      if (element) elementType->free_struct(elementType, element, 0);
      return DecodeFailed(td);
    }
    if (asn_set_add(list, element) != 0) {
      MderTrace("MDER Failed to add element into %s", td->name);
      elementType->free_struct(elementType, element, 0);
      return DecodeFailed(td);
    }
    MderTrace("MDER %s SET OF %s decoded %d, %p", td->name, elementType->name, static_cast<int>(rv.code), element);
  }
  return DecodeResult(RC_OK);
}

// --- CHOICE -------------------------------------------------------------------------------

int ReadPresent(const void* st, const asn_CHOICE_specifics_t* specs) {
  // The selector's offset and width come from the specifics. An unknown width gives -1, which
  // ChoiceEncode refuses in the same way as 0, nothing chosen.
  const char* at = static_cast<const char*>(st) + specs->pres_offset;
  switch (specs->pres_size) {
    case 1: return *reinterpret_cast<const uint8_t*>(at);
    case 2: return *reinterpret_cast<const uint16_t*>(at);
    case 4: return *reinterpret_cast<const int32_t*>(at);
    default: return -1;
  }
}

void WritePresent(void* st, const asn_CHOICE_specifics_t* specs, int present) {
  char* at = static_cast<char*>(st) + specs->pres_offset;
  switch (specs->pres_size) {
    case 1: *reinterpret_cast<uint8_t*>(at) = static_cast<uint8_t>(present); break;
    case 2: *reinterpret_cast<uint16_t*>(at) = static_cast<uint16_t>(present); break;
    case 4: *reinterpret_cast<int32_t*>(at) = present; break;
    default: break;
  }
}

// The two lowest bits of a tag hold its class and the number sits above them: a stored 22 is
// number 5 with class 2.
uint32_t TagNumber(const asn_TYPE_member_t& member) { return static_cast<uint32_t>(member.tag >> 2); }

asn_enc_rval_t ChoiceEncode(asn_TYPE_descriptor_t* td, asn_per_constraints_t*, void* sptr, asn_per_outp_t* po) {
  auto* specs = static_cast<const asn_CHOICE_specifics_t*>(td->specifics);
  if (!sptr || !specs) return EncodeFailed(td, sptr);
  int present = ReadPresent(sptr, specs);
  if (present < 1 || present > td->elements_count) return EncodeFailed(td, sptr);
  // The selector counts from 1 and the element table from 0; ChoiceDecode adds the 1 back when it
  // stores the selector.
  asn_TYPE_member_t& member = td->elements[present - 1];
  MderTrace("Encoding %s as CHOICE", td->name);
  void* value = MemberPointer(sptr, member);
  if (!value) return EncodeFailed(td, sptr);
  // Measured first because the length precedes the value. On the wire a choice is the tag, the
  // byte length and the value, hence the extra 32 bits in the result.
  asn_enc_rval_t sized = EncodeMember(member, value, nullptr);
  if (sized.encoded < 0) return sized;
  size_t bits = static_cast<size_t>(sized.encoded);
  if (bits / 8 > 0xFFFF) return EncodeFailed(td, sptr);
  if (po) {
    if (!EmitU16(po, TagNumber(member)) || !EmitU16(po, static_cast<uint32_t>(bits / 8))) {
      MderTrace("CHOICE unable to send length bytes\n");
      return EncodeFailed(td, sptr);
    }
    asn_enc_rval_t rv = EncodeMember(member, value, po);
    if (rv.encoded < 0) return rv;
  }
  MderTrace("Discovered CHOICE %s encodes %s", td->name, member.name);
  return Encoded(bits + 32);
}

asn_dec_rval_t ChoiceDecode(asn_codec_ctx_t* ctx, asn_TYPE_descriptor_t* td, asn_per_constraints_t*, void** sptr,
                            asn_per_data_t* pd) {
  if (StackExhausted(ctx)) return DecodeFailed(td);
  auto* specs = static_cast<const asn_CHOICE_specifics_t*>(td->specifics);
  if (!specs) return DecodeFailed(td);
  if (RemainingBits(pd) < 32) {
    MderTrace("CHOICE not enough information to decode\n");
    return DecodeResult(RC_WMORE);
  }
  uint16_t tag = TakeU16(pd);
  uint16_t length = TakeU16(pd);
  MderTrace("CHOICE MDER tag = %d nSize = %d\n", tag, length);
  if (RemainingBits(pd) < 8u * length) {
    MderTrace("MDER CHOICE not enough information to decode body\n");
    return DecodeResult(RC_WMORE);
  }
  int index = -1;
  for (int i = 0; i < td->elements_count; ++i) {
    if (TagNumber(td->elements[i]) == tag) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    MderTrace("MDER CHOICE could not find the tag\n");
    return DecodeFailed(td);
  }
  if (!*sptr) {
    *sptr = std::calloc(1, static_cast<size_t>(specs->struct_size));
    if (!*sptr) return DecodeFailed(td);
  }
  // The selector is set before the member is decoded, so that freeing the structure after a
  // failure knows which member to release.
  WritePresent(*sptr, specs, index + 1);
  asn_TYPE_member_t& member = td->elements[index];
  asn_dec_rval_t rv = DecodeMember(ctx, *sptr, member, pd);
  // Unlike a sequence, a choice turns any failure of its member into RC_FAIL, even one that
  // reported RC_WMORE.
  if (rv.code != RC_OK) {
    MderTrace("Failed to decode %s in %s (CHOICE)", member.name, td->name);
    return DecodeFailed(td);
  }
  return DecodeResult(RC_OK);
}

// --- installation ---------------------------------------------------------------------------

int IgnoreBytes(const void*, size_t, void*) { return 0; }

// A derived type copies its base's routines the first time one of its own is called.
// Printing nothing makes that happen now, once, on the loading thread.
void SettleInheritance(asn_TYPE_descriptor_t* td) {
  // A base may itself be derived, so the call is repeated until the print routine stops changing.
  // The limit of 16 rounds makes sure the loop ends.
  for (int round = 0; round < 16 && td->print_struct; ++round) {
    asn_struct_print_f* before = td->print_struct;
    td->print_struct(td, nullptr, 0, IgnoreBytes, nullptr);
    if (td->print_struct == before) break;
  }
}

void InstallByKind(asn_TYPE_descriptor_t* td) {
  // Types of one kind share a free routine, so that pointer identifies the kind. It is reliable
  // only after SettleInheritance has replaced a derived type's own routines.
  if (td->free_struct == NativeInteger_free) {
    td->uper_decoder = NativeIntegerDecode;
    td->uper_encoder = NativeIntegerEncode;
  } else if (td->free_struct == asn_DEF_INTEGER.free_struct) {
    td->uper_decoder = IntegerDecode;
    td->uper_encoder = IntegerEncode;
  } else if (td->free_struct == OCTET_STRING_free) {
    td->uper_decoder = OctetStringDecode;
    td->uper_encoder = OctetStringEncode;
  } else if (td->free_struct == SEQUENCE_free) {
    td->uper_decoder = SequenceDecode;
    td->uper_encoder = SequenceEncode;
    InstallAnyResolvingPrinter(td);
  } else if (td->free_struct == SEQUENCE_OF_free || td->free_struct == SET_OF_free) {
    td->uper_decoder = ListDecode;
    td->uper_encoder = ListEncode;
  } else if (td->free_struct == CHOICE_free) {
    td->uper_decoder = ChoiceDecode;
    td->uper_encoder = ChoiceEncode;
  } else {
    td->uper_decoder = nullptr;  // a kind MDER does not code
    td->uper_encoder = nullptr;
  }
}

void InstallTree(asn_TYPE_descriptor_t* td, std::set<asn_TYPE_descriptor_t*>& done) {
  // Types are shared and can refer to themselves. Recording each one before descending handles it
  // once and ends such cycles.
  if (!td || !done.insert(td).second) return;
  SettleInheritance(td);
  InstallByKind(td);
  for (int i = 0; i < td->elements_count; ++i) InstallTree(td->elements[i].type, done);
}

void InstallAll() {
  std::set<asn_TYPE_descriptor_t*> done;
  // The primitives first, so that a derived type that copies from them later gets MDER too.
  for (asn_TYPE_descriptor_t* base : {&asn_DEF_NativeInteger, &asn_DEF_INTEGER, &asn_DEF_OCTET_STRING,
                                      &asn_DEF_BIT_STRING, &asn_DEF_ANY}) {
    InstallTree(base, done);
  }
  for (asn_TYPE_descriptor_t** td = asn_pdu_collection; *td; ++td) InstallTree(*td, done);
}

}  // namespace

size_t MderStructSize(asn_TYPE_descriptor_t* td) {
  // The kind is recognised by the installed decoder, so installation has to come first. A type
  // without an MDER decoder gives 0.
  InstallMderCoders();
  if (td->uper_decoder == NativeIntegerDecode) return sizeof(long);
  if (td->uper_decoder == IntegerDecode) return sizeof(INTEGER_t);
  if (td->uper_decoder == OctetStringDecode) return OctetStructSize(td);
  if (td->uper_decoder == SequenceDecode) {
    return static_cast<size_t>(static_cast<const asn_SEQUENCE_specifics_t*>(td->specifics)->struct_size);
  }
  if (td->uper_decoder == ListDecode) {
    return static_cast<size_t>(static_cast<const asn_SET_OF_specifics_t*>(td->specifics)->struct_size);
  }
  if (td->uper_decoder == ChoiceDecode) {
    return static_cast<size_t>(static_cast<const asn_CHOICE_specifics_t*>(td->specifics)->struct_size);
  }
  return 0;
}

bool MderTraceEnabled() { return platform::TraceEnableFlags() != 0; }

void MderTrace(const char* format, ...) {
  // Leaving early skips the formatting, which matters because the coders trace almost every step.
  if (!MderTraceEnabled()) return;
  // Longer messages are cut at 511 characters.
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "%s\n", line);
  Tracer().Message({}, 0, line);
}

void InstallMderCoders() {
  static std::once_flag once;
  // The type descriptors are global and are changed in place. Concurrent callers wait here until
  // the first has finished, so none of them sees a half-installed table.
  std::call_once(once, InstallAll);
}

asn_enc_rval_t MderEncodeToBuffer(asn_TYPE_descriptor_t* td, const void* value, uint8_t** bytes, size_t* length) {
  asn_enc_rval_t rv{};
  rv.encoded = -1;
  if (!bytes || !length) return rv;
  *bytes = nullptr;
  *length = 0;
  InstallMderCoders();
  // The outputs are already cleared at this point, so a failure leaves the caller with a null
  // pointer and length 0.
  if (!td || !td->uper_encoder) return EncodeFailed(td, value);
  MderTrace("Encoding \"%s\" using UNALIGNED PER", td->name);
  struct Scratch {
    uint8_t data[kMderMaxEncodedSize];
    size_t used;
  };
  // One scratch area per thread: no encoder calls back into this entry point.
  thread_local Scratch area;
  Scratch* scratch = &area;
  scratch->used = 0;
  asn_per_outp_t po{};
  po.op_key = scratch;
  po.outper = [](const void* data, size_t size, void* key) -> int {
    auto* area = static_cast<Scratch*>(key);
    // Comparing with the space that is left avoids a sum that could overflow. The -1 makes Emit
    // fail, and the whole encoding with it.
    if (size > sizeof(area->data) - area->used) return -1;
    std::memcpy(area->data + area->used, data, size);
    area->used += size;
    return 0;
  };
  // No outer constraints exist at the top level, so the type falls back on its own.
  rv = td->uper_encoder(td, nullptr, const_cast<void*>(value), &po);
  if (rv.encoded < 0) return rv;
  size_t count = scratch->used;
  // At least one byte is requested, so an empty encoding still yields a pointer that is not null.
  // The caller owns the buffer and releases it with free.
  auto* out = static_cast<uint8_t*>(std::malloc(count ? count : 1));
  if (!out) return EncodeFailed(td, value);
  std::memcpy(out, scratch->data, count);
  *bytes = out;
  *length = count;
  // The result is taken from the bytes that reached the scratch area, so it agrees with *length.
  rv.encoded = static_cast<ssize_t>(8 * count);
  return rv;
}

asn_dec_rval_t MderDecodeBuffer(asn_TYPE_descriptor_t* td, void** structure, const uint8_t* bytes, size_t length) {
  InstallMderCoders();
  if (!td || !td->uper_decoder) return DecodeFailed(td);
  // The context must live in this frame, because StackExhausted measures depth from its address.
  asn_codec_ctx_t ctx{kMderStackBudget};
  asn_per_data_t pd{};
  pd.buffer = bytes;
  // A null buffer counts as empty input, whatever length says.
  pd.nbits = bytes ? 8 * length : 0;
  asn_dec_rval_t rv = td->uper_decoder(&ctx, td, nullptr, structure, &pd);
  // consumed is in bytes and is set on failure too. Bytes left over are not an error here, so a
  // caller that expects an exact fit must compare it with length.
  rv.consumed = pd.moved / 8;
  return rv;
}

// Copies by encoding and decoding again, so the type must have MDER coders and its encoding must
// fit the scratch area. Null is returned for any failure.
void* MderCloneValue(asn_TYPE_descriptor_t* td, const void* value) {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  if (MderEncodeToBuffer(td, value, &bytes, &length).encoded < 0) return nullptr;
  void* copy = nullptr;
  asn_dec_rval_t rv = MderDecodeBuffer(td, &copy, bytes, length);
  // The decoders copy what they read, so nothing in the new structure points into this buffer.
  std::free(bytes);
  if (rv.code != RC_OK) {
    // A failed decode can leave a partly filled structure behind. The last argument of 0 frees its
    // contents and the structure itself.
    if (copy) td->free_struct(td, copy, 0);
    return nullptr;
  }
  return copy;
}

}  // namespace kx::medex
