// One complete DER encoding that a caller supplies and keeps alive, with the
// element tree parsed from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <certificates/asn1_type.h>

class KX_EXPORT CASN1Object {
 public:
  // The bytes must be exactly one element and must outlive the object.
  CASN1Object(const unsigned char* bytes, uint32_t length);
  // Refers to the same bytes and builds a tree of its own over them.
  CASN1Object(const CASN1Object& other);
  // Builds the new tree before the old one is released.
  CASN1Object& operator=(const CASN1Object& other);
  virtual bool Validate() const;
  // Virtual, so that a certificate deleted through this class frees its bytes too.
  virtual ~CASN1Object();

  const CASN1Type* GetASN1Object(const std::vector<size_t>& path) const;
  const unsigned char* RawData() const;
  uint32_t RawDataLength() const;

  // Total length of the element whose header starts at the pointer. Reads at
  // most the identifier and five length octets; the caller makes sure they are there.
  static ASN1Length ExtractTotalLength(const unsigned char* element);

  bool operator==(const CASN1Object& other) const;
  bool operator!=(const CASN1Object& other) const;
  bool operator<(const CASN1Object& other) const;
  bool operator<=(const CASN1Object& other) const;
  bool operator>(const CASN1Object& other) const;
  bool operator>=(const CASN1Object& other) const;

 protected:
  const CASN1Type* Root() const { return m_root.get(); }
  // Exchanges bytes, length and tree with another object.
  void SwapContents(CASN1Object& other) noexcept;

 private:
  int Compare(const CASN1Object& other) const;

  const unsigned char* m_bytes;
  uint32_t m_length;
  std::unique_ptr<CASN1Type> m_root;
};
