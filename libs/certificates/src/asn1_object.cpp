/*
 * Ties a byte range that the caller keeps alive to an element tree the object owns. Construction
 * and assignment go through BuildTree, which hands the whole range to CASN1Type::TypeFactory and
 * throws when it does not parse, so the tree matches the stored pointer and length. Lookup and
 * validation are passed on to the root element, while the comparison operators rest on one
 * bytewise Compare. ExtractTotalLength needs no object and can measure an element before one is
 * built.
 */
#include <certificates/asn1_object.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

std::unique_ptr<CASN1Type> BuildTree(const unsigned char* bytes, uint32_t length) {
  if (bytes == nullptr) throw std::invalid_argument("CASN1Object: Constructor failed - NULL byte string.");
  return std::unique_ptr<CASN1Type>(CASN1Type::TypeFactory(bytes, length, 0));
}

}  // namespace

CASN1Object::CASN1Object(const unsigned char* bytes, uint32_t length)
    : m_bytes(bytes), m_length(length), m_root(BuildTree(bytes, length)) {}

CASN1Object::CASN1Object(const CASN1Object& other)
    : m_bytes(other.m_bytes), m_length(other.m_length), m_root(BuildTree(other.m_bytes, other.m_length)) {}

// If parsing throws, no member has changed yet. On success, element pointers obtained earlier from
// this object dangle, because the old tree is destroyed.
CASN1Object& CASN1Object::operator=(const CASN1Object& other) {
  if (this == &other) return *this;
  std::unique_ptr<CASN1Type> tree = BuildTree(other.m_bytes, other.m_length);
  m_root = std::move(tree);
  m_bytes = other.m_bytes;
  m_length = other.m_length;
  return *this;
}

CASN1Object::~CASN1Object() = default;

bool CASN1Object::Validate() const {
  if (!m_root) return false;
  return m_root->Validate();
}

const CASN1Type* CASN1Object::GetASN1Object(const std::vector<size_t>& path) const {
  if (!m_root) throw std::out_of_range("Null parse tree.");
  return m_root->GetASN1Object(path);
}

const unsigned char* CASN1Object::RawData() const { return m_root ? m_root->RawData() : m_bytes; }
uint32_t CASN1Object::RawDataLength() const { return m_root ? m_root->RawDataLength() : 0; }

// For 30 82 01 00, count is 2 and contents 256, so the total is 2 + 2 + 256 = 260. Long tags, 80h
// and FFh give an invalid result, but 85h to FEh throw.
ASN1Length CASN1Object::ExtractTotalLength(const unsigned char* element) {
  if ((element[0] & 0x1F) == 0x1F) return ASN1Length(false, 0);
  const unsigned char first = element[1];
  if (first <= 0x7F) return ASN1Length(true, first + 2u);
  if (first == 0x80 || first == 0xFF) return ASN1Length(false, 0);
  if (first > 0x84) throw std::invalid_argument("Length field is too large.");
  const uint32_t count = first & 0x7Fu;
  uint64_t contents = 0;
  for (uint32_t i = 0; i < count; ++i) contents = (contents << 8) | element[2 + i];
  const uint64_t total = 2 + uint64_t{count} + contents;
  // A total beyond 32 bits cannot be one element a caller can build an object over.
  if (total > UINT32_MAX) return ASN1Length(false, 0);
  return ASN1Length(true, static_cast<uint32_t>(total));
}

// The tree points into the bytes, so all three members must move together. Elements stay at their
// addresses and merely change owner.
void CASN1Object::SwapContents(CASN1Object& other) noexcept {
  std::swap(m_bytes, other.m_bytes);
  std::swap(m_length, other.m_length);
  std::swap(m_root, other.m_root);
}

int CASN1Object::Compare(const CASN1Object& other) const {
  const uint32_t a = RawDataLength(), b = other.RawDataLength();
  const uint32_t common = std::min(a, b);
  if (common != 0) {
    const int bytes = std::memcmp(RawData(), other.RawData(), common);
    if (bytes != 0) return bytes < 0 ? -1 : 1;
  }
  if (a == b) return 0;
  return a < b ? -1 : 1;
}

bool CASN1Object::operator==(const CASN1Object& o) const { return Compare(o) == 0; }
bool CASN1Object::operator!=(const CASN1Object& o) const { return Compare(o) != 0; }
bool CASN1Object::operator<(const CASN1Object& o) const { return Compare(o) < 0; }
bool CASN1Object::operator<=(const CASN1Object& o) const { return Compare(o) <= 0; }
bool CASN1Object::operator>(const CASN1Object& o) const { return Compare(o) > 0; }
bool CASN1Object::operator>=(const CASN1Object& o) const { return Compare(o) >= 0; }
