// Parsing of one DER element into a tree of sub-elements, its header
// measurements, comparison and byte-order helpers.
#include <certificates/asn1_type.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "trace.h"

namespace {

const char* const kNullBytes = "CASN1Type: Constructor failed - NULL byte string.";
const char* const kUnableToParse = "CASN1Type: Constructor failed - unable to parse.";
const char* const kLongTag = "Unexpected long tag: only short tags (< 31) are supported at this time.";
const char* const kLengthTooLarge = "Length field is too large.";
const char* const kIndexOutOfRange = "Index in component out of range";
const char* const kPrimitiveNoSubItems = "A primitive object has no sub data objects.";
const char* const kInvalidSubscript = "invalid vector subscript";

constexpr unsigned char kLongTagNumber = 0x1F;
constexpr unsigned char kIndefiniteLength = 0x80;
constexpr unsigned char kReservedLength = 0xFF;
// 84h announces four length octets, the most that fit the 32-bit contents length.
constexpr unsigned char kLongestLongForm = 0x84;

// Number of constructed elements being parsed (or validated) on this thread
// above the current one. Copies and nested objects each start their own walk.
thread_local int t_parseNesting = 0;
thread_local int t_validateNesting = 0;

// Raises a nesting counter for the life of a scope. The destructor also runs when a parse throws;
// otherwise the thread's counter would stay raised and later encodings would be refused too early.
// Copying is deleted because a second destructor would lower the level twice.
class NestingGuard {
 public:
  explicit NestingGuard(int& level) : m_level(level) { ++m_level; }
  ~NestingGuard() { --m_level; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  int& m_level;
};

// Callers pass at most 4 as count; with more, the leading bytes would be shifted out of the
// result.
uint32_t BigEndian(const unsigned char* bytes, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Orders by unsigned byte values first and by length only when one encoding is a prefix of the
// other, the shorter being smaller. The result is reduced to -1, 0 or 1.
int CompareEncodings(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength) {
  const uint32_t common = std::min(aLength, bLength);
  if (common != 0) {
    const int bytes = std::memcmp(a, b, common);
    if (bytes != 0) return bytes < 0 ? -1 : 1;
  }
  if (aLength == bLength) return 0;
  return aLength < bLength ? -1 : 1;
}

}  // namespace

unsigned char GetByte(const ASN1Component& component, size_t index) {
  const unsigned char* bytes = std::get<0>(component);
  if (bytes == nullptr) throw std::invalid_argument("Null component.");
  if (index >= std::get<1>(component)) throw std::out_of_range(kIndexOutOfRange);
  return bytes[index];
}

// Parsing happens inside the base constructor, where a virtual call would not yet reach the typed
// class. The value rules therefore wait for a separate Validate call, and a constructed object is
// well formed but not necessarily valid.
CASN1Type::CASN1Type(const unsigned char* bytes, uint32_t rawLength, int32_t depth)
    : m_raw(bytes), m_rawLength(rawLength), m_depth(depth) {
  if (m_raw == nullptr) throw std::invalid_argument(kNullBytes);
  Build();
}

// The header measurements can be copied because both objects refer to the same bytes. The
// sub-elements start empty and Build creates new ones, so neither tree owns parts of the other.
CASN1Type::CASN1Type(const CASN1Type& other)
    : m_raw(other.m_raw),
      m_rawLength(other.m_rawLength),
      m_tagFieldLength(other.m_tagFieldLength),
      m_lengthFieldLength(other.m_lengthFieldLength),
      m_contentsLength(other.m_contentsLength),
      m_tagFieldLengthKnown(other.m_tagFieldLengthKnown),
      m_lengthFieldLengthKnown(other.m_lengthFieldLengthKnown),
      m_depth(other.m_depth) {
  Build();
}

CASN1Type::~CASN1Type() = default;

// A failed parse releases the sub-elements built so far: they are members,
// destroyed as the exception leaves the constructor.
void CASN1Type::Build() {
  if (!Parse()) throw std::invalid_argument(kUnableToParse);
}

// The top two identifier bits choose the class before the tag is looked at: A3h is at least 80h
// but below C0h, so it becomes CASN1ContextSpecific. If a constructor throws, the new expression
// frees its memory and the caller receives nothing to delete.
CASN1Type* CASN1Type::TypeFactory(const unsigned char* bytes, uint32_t rawLength, int32_t depth) {
  // Without a byte to look at, the base constructor reports what is wrong.
  if (bytes == nullptr || rawLength == 0) return new CASN1Type(bytes, rawLength, depth);
  const unsigned char identifier = bytes[0];
  if (identifier >= 0xC0) return new CASN1Private(bytes, rawLength, depth);
  if (identifier >= 0x80) return new CASN1ContextSpecific(bytes, rawLength, depth);
  if (identifier >= 0x40) return new CASN1Application(bytes, rawLength, depth);
  // The constructed bit is masked off, so 10h and 30h both select CASN1Sequence. Universal tags
  // without a case become a plain CASN1Type, whose value rule accepts everything.
  switch (identifier & 0x1F) {
    case 1: return new CASN1Boolean(bytes, rawLength, depth);
    case 2: return new CASN1Integer(bytes, rawLength, depth);
    case 3: return new CASN1Bitstring(bytes, rawLength, depth);
    case 4: return new CASN1Octetstring(bytes, rawLength, depth);
    case 5: return new CASN1Null(bytes, rawLength, depth);
    case 6: return new CASN1ObjectId(bytes, rawLength, depth);
    case 10: return new CASN1Enum(bytes, rawLength, depth);
    case 12: return new CASN1UTF8String(bytes, rawLength, depth);
    case 16: return new CASN1Sequence(bytes, rawLength, depth);
    case 17: return new CASN1Set(bytes, rawLength, depth);
    case 19: return new CASN1PrintableString(bytes, rawLength, depth);
    case 22: return new CASN1IA5String(bytes, rawLength, depth);
    case 23: return new CASN1UTCTime(bytes, rawLength, depth);
    case 24: return new CASN1GeneralizedTime(bytes, rawLength, depth);
    default: return new CASN1Type(bytes, rawLength, depth);
  }
}

// IsLengthConsistent refuses long tags, so a finished element does not throw here. TraceHeader
// calls this before that check, and with tracing on a long tag fails with this text instead.
uint32_t CASN1Type::Tag() const {
  const uint32_t tag = m_raw[0] & 0x1Fu;
  if (tag == kLongTagNumber) throw std::invalid_argument(kLongTag);
  return tag;
}

CASN1Type::EASN1Class CASN1Type::Class() const { return static_cast<EASN1Class>(m_raw[0] >> 6); }
bool CASN1Type::IsPrimitive() const { return (m_raw[0] & 0x20) == 0; }
bool CASN1Type::IsConstructed() const { return !IsPrimitive(); }

ASN1Component CASN1Type::Contents() const {
  return ASN1Component(m_raw + m_tagFieldLength + m_lengthFieldLength, m_contentsLength);
}

unsigned char CASN1Type::GetByte(size_t index) const { return ::GetByte(Contents(), index); }

// The fields are filled by mask and shift because the compiler decides how bit-fields are laid out
// in memory. A3h gives tag number 3, constructed 1 and class 2.
CASN1Type::SInitialByte CASN1Type::GetInitialByte() const {
  SInitialByte initial{};
  initial.tagNumber = m_raw[0] & 0x1F;
  initial.constructed = (m_raw[0] >> 5) & 1;
  initial.tagClass = m_raw[0] >> 6;
  return initial;
}

// The returned element stays owned by this one and lives no longer than it does.
const CASN1Type* CASN1Type::SubItemValue(size_t index) const {
  if (IsPrimitive()) throw std::out_of_range(kPrimitiveNoSubItems);
  if (index >= m_subItems.size()) throw std::out_of_range(kInvalidSubscript);
  return m_subItems[index].get();
}

// Each index picks a child of the element reached so far: {0, 2} is the third child of the first
// child. An empty path returns this element, and a step into a primitive or past the last child
// throws std::out_of_range.
const CASN1Type* CASN1Type::GetASN1Object(const std::vector<size_t>& path) const {
  const CASN1Type* element = this;
  for (size_t index : path) element = element->SubItemValue(index);
  return element;
}

// Does not descend by itself: sub-elements are checked only when the type's DoTypeValidate asks
// for it, for example through SubItemsValid.
bool CASN1Type::Validate() const {
  if (IsPrimitive() && !m_subItems.empty()) return false;
  return DoTypeValidate();
}

bool CASN1Type::DoTypeValidate() const { return true; }

// Repeats the check of Validate on each child and then calls its virtual rule. The recursion runs
// through rules that call this method again, each call adding one nesting level. It stops at the
// first child that fails.
bool CASN1Type::SubItemsValid() const {
  // Parsing already refuses deeper trees; the bound keeps validation safe on its own.
  if (t_validateNesting >= MAX_NESTING_DEPTH) return false;
  NestingGuard guard(t_validateNesting);
  for (const auto& item : m_subItems) {
    if (item->IsPrimitive() && !item->m_subItems.empty()) return false;
    if (!item->DoTypeValidate()) return false;
  }
  return true;
}

// The tag is compared last, so an element of another form or class is answered without reaching
// CheckedTag, which can throw.
bool CASN1Type::IsUniversalPrimitiveWithTag(uint32_t tag) const {
  return IsPrimitive() && Class() == Universal && CheckedTag() == tag;
}

bool CASN1Type::IsUniversalWithTag(uint32_t tag) const { return Class() == Universal && CheckedTag() == tag; }

bool CASN1Type::IsUniversalConstructedWithTag(uint32_t tag) const {
  return IsConstructed() && Class() == Universal && CheckedTag() == tag;
}

// ---- header measurement --------------------------------------------------

ASN1Length CASN1Type::ExtractTagFieldLength(const unsigned char* identifier) {
  if ((identifier[0] & 0x1F) == kLongTagNumber) return ASN1Length(false, 0);
  return ASN1Length(true, 1);
}

// The result includes the first octet itself: 05h gives 1 and 82h gives 1 + 2 = 3. The indefinite
// marker 80h also gives 1, so callers must reject it themselves.
ASN1Length CASN1Type::ExtractLengthFieldLength(const unsigned char* lengthOctet) {
  const unsigned char first = lengthOctet[0];
  if (first == kReservedLength) return ASN1Length(false, 0);
  if (first <= kIndefiniteLength) return ASN1Length(true, 1);
  return ASN1Length(true, 1u + (first & 0x7Fu));
}

// Stores the measurement in mutable members, which lets the const length check fill them in. A
// failed measurement leaves them unchanged.
ASN1Length CASN1Type::ExtractTagFieldLength() const {
  const ASN1Length result = ExtractTagFieldLength(m_raw);
  if (std::get<0>(result)) {
    m_tagFieldLength = std::get<1>(result);
    m_tagFieldLengthKnown = true;
  }
  return result;
}

// The length field starts right after the tag field, so the tag has to be measured first.
ASN1Length CASN1Type::ExtractLengthFieldLength() const {
  if (!m_tagFieldLengthKnown && !std::get<0>(ExtractTagFieldLength())) return ASN1Length(false, 0);
  const ASN1Length result = ExtractLengthFieldLength(m_raw + m_tagFieldLength);
  if (std::get<0>(result)) {
    m_lengthFieldLength = std::get<1>(result);
    m_lengthFieldLengthKnown = true;
  }
  return result;
}

// For 82 01 00 the field length is 3, and the two octets after the first give 256. A field longer
// than 5 octets throws, since its value could exceed 32 bits.
ASN1Length CASN1Type::ExtractContentsLength(const unsigned char* lengthField, uint32_t lengthFieldLength) {
  if (lengthFieldLength == 1) {
    if (lengthField[0] < kIndefiniteLength) return ASN1Length(true, lengthField[0]);
    return ASN1Length(false, 0);
  }
  if (lengthFieldLength == 0 || lengthFieldLength > 5) throw std::invalid_argument(kLengthTooLarge);
  return ASN1Length(true, BigEndian(lengthField + 1, lengthFieldLength - 1));
}

// Works on bare bytes with no end to check against, so the caller must make sure that the whole
// header is readable. First length octets 85h to FEh end in the throw of the other overload.
ASN1Length CASN1Type::ExtractContentsLength(const unsigned char* identifier) {
  if (!std::get<0>(ExtractTagFieldLength(identifier))) return ASN1Length(false, 0);
  const unsigned char first = identifier[1];
  if (first == kIndefiniteLength || first == kReservedLength) return ASN1Length(false, 0);
  const uint32_t lengthFieldLength = std::get<1>(ExtractLengthFieldLength(identifier + 1));
  return ExtractContentsLength(identifier + 1, lengthFieldLength);
}

// Checks that header and contents fill the raw length exactly, and records the contents length on
// the way. 30 82 01 00 has a header of 4 and contents of 256, so only a raw length of 260 passes;
// trailing bytes fail just as missing ones do.
bool CASN1Type::IsLengthConsistent() const {
  if (m_rawLength < 2) return false;
  if (!m_tagFieldLengthKnown && !std::get<0>(ExtractTagFieldLength())) return false;
  if (!m_lengthFieldLengthKnown && !std::get<0>(ExtractLengthFieldLength())) return false;
  const unsigned char* lengthField = m_raw + m_tagFieldLength;
  const unsigned char first = lengthField[0];
  if (first == kIndefiniteLength) return false;
  if (first > kLongestLongForm) throw std::invalid_argument(kLengthTooLarge);
  // Summed in 64 bits, because contents near 2^32 plus the header would wrap and could match a
  // small raw length. The header must fit before the length octets are read.
  const uint64_t headerLength = uint64_t{m_tagFieldLength} + m_lengthFieldLength;
  if (headerLength > m_rawLength) return false;
  m_contentsLength = std::get<1>(ExtractContentsLength(lengthField, m_lengthFieldLength));
  return headerLength + m_contentsLength == m_rawLength;
}

// ---- parsing ---------------------------------------------------------------

bool CASN1Type::Parse() {
  const bool tracing = certificates::TraceEnabled();
  // TraceHeader reads the identifier octet, so an empty range must skip it.
  if (tracing && m_rawLength != 0) TraceHeader();
  if (!IsLengthConsistent()) return false;
  if (IsPrimitive()) return true;

  // Children are parsed, and write their own trace lines, before the header length of this element
  // is traced.
  const bool scanned = ScanSubItems();
  const uint32_t headerLength = m_tagFieldLength + m_lengthFieldLength;
  if (tracing) certificates::TraceLine(m_depth + 2, "Header length=" + std::to_string(headerLength) + ".\n");
  if (!scanned) {
    if (tracing) certificates::TraceLine(m_depth + 2, "INVALID DATA OBJECT!\n");
    return false;
  }
  if (tracing) certificates::TraceLine(m_depth, "Total length=" + std::to_string(headerLength) + " + " + "0" + ".\n");
  return true;
}

// Cuts the contents into sub-elements; false when one does not fit exactly.
bool CASN1Type::ScanSubItems() {
  const uint64_t end = m_rawLength;
  // For 30 07 02 01 05 04 02 AA BB, the position starts at 2, moves by 3 to 5 and by 4 to 9, which
  // is the end.
  uint64_t position = uint64_t{m_tagFieldLength} + m_lengthFieldLength;
  // A root sees level 0 and each child one more. At level 63 a constructed element may still be
  // empty but may not have children, so a tree has at most 64 levels.
  if (position < end && t_parseNesting >= MAX_NESTING_DEPTH - 1) return false;
  NestingGuard guard(t_parseNesting);
  while (position < end) {
    const unsigned char* item = m_raw + position;
    if ((item[0] & 0x1F) == kLongTagNumber) return false;
    // From here each check secures the bytes the next step reads: the length octet first, then the
    // whole length field, then the contents. Moving a read ahead of its check could run past the
    // parent's range.
    if (position + 1 >= end) return false;
    const unsigned char first = item[1];
    if (first == kReservedLength) return false;
    const uint32_t lengthFieldLength = std::get<1>(ExtractLengthFieldLength(item + 1));
    if (position + 1 + lengthFieldLength > end) return false;
    if (first == kIndefiniteLength) return false;
    // Reached only when the announced length field fits in the parent; one that does not fit
    // returns false above. Either way construction fails with std::invalid_argument, but the text
    // differs.
    if (first > kLongestLongForm) throw std::invalid_argument(kLengthTooLarge);
    const uint32_t contentsLength = std::get<1>(ExtractContentsLength(item + 1, lengthFieldLength));
    const uint64_t total = 1 + uint64_t{lengthFieldLength} + contentsLength;
    if (position + total > end) return false;
    // The child parses its own contents in its constructor, so this call recurses. The depth
    // passed on serves the trace output, while the nesting limit relies on the thread's counter.
    m_subItems.emplace_back(TypeFactory(item, static_cast<uint32_t>(total), m_depth + 2));
    position += total;
  }
  return position == end;
}

void CASN1Type::TraceHeader() const {
  static const char* const kClassNames[] = {"Universal (0)", "Application (1)", "Context Specific (2)",
                                            "Private (3)"};
  const std::string tag = Class() == Universal ? certificates::UniversalTagText(Tag()) : std::to_string(Tag());
  char address[16];
  std::snprintf(address, sizeof address, "%x", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_raw)));
  certificates::TraceLine(m_depth, std::string("Class=") + kClassNames[Class()] +
                                       ", Primitive=" + (IsPrimitive() ? "true" : "false") + ", Tag=" + tag +
                                       ", Raw=0x" + address + ", " + "Raw Length=" +
                                       std::to_string(m_rawLength) + ".\n");
}

// ---- byte order and comparison --------------------------------------------

uint32_t CASN1Type::SwitchEndian(uint32_t value, uint32_t count) {
  // Reverses the lowest count bytes and keeps those above them: 0x11223344 with count 2 becomes
  // 0x11224433.
  if (count > 4) throw std::invalid_argument("Length is larger than target size.");
  if (count <= 1) return value;
  // Count 4 is handled apart because 1u << 32 is undefined; no upper bytes remain to keep in that
  // case.
  uint32_t reversed = count == 4 ? 0 : value & ~((1u << (8 * count)) - 1);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t byte = (value >> (8 * i)) & 0xFF;
    reversed |= byte << (8 * (count - 1 - i));
  }
  return reversed;
}

void CASN1Type::SwitchEndian(unsigned char* buffer, uint32_t count) {
  if (buffer == nullptr) throw std::invalid_argument("SwitchEndian: NULL I/O buffer.");
  std::reverse(buffer, buffer + count);
}

bool CASN1Type::operator==(const CASN1Type& o) const {
  return CompareEncodings(m_raw, m_rawLength, o.m_raw, o.m_rawLength) == 0;
}
bool CASN1Type::operator!=(const CASN1Type& o) const { return !(*this == o); }
bool CASN1Type::operator<(const CASN1Type& o) const {
  return CompareEncodings(m_raw, m_rawLength, o.m_raw, o.m_rawLength) < 0;
}
// Derived from operator< with the operands exchanged, which is correct because the byte order is
// total: any two encodings are either equal or ordered.
bool CASN1Type::operator<=(const CASN1Type& o) const { return !(o < *this); }
bool CASN1Type::operator>(const CASN1Type& o) const { return o < *this; }
bool CASN1Type::operator>=(const CASN1Type& o) const { return !(*this < o); }
