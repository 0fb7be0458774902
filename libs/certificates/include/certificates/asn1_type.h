// One ASN.1 DER element (identifier octet, length octets, contents) over bytes
// the caller keeps alive, and the typed element classes the factory picks by
// identifier octet. Construction parses a whole encoding into a tree;
// validation applies the per-type DER value rules.
//
// Failures are the standard library's exceptions: std::invalid_argument for
// bytes that do not parse, std::out_of_range for indexes outside an element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include <platform/export.h>

// A contents range as Contents() hands it out: first byte and byte count.
using ASN1Component = std::tuple<const unsigned char* const, uint32_t>;
// A measured length: (valid, value); an invalid result is (false, 0).
using ASN1Length = std::tuple<bool, uint32_t>;

// The byte at index of a contents range.
KX_EXPORT unsigned char GetByte(const ASN1Component& component, size_t index);

class KX_EXPORT CASN1Type {
 public:
  enum EASN1Class : uint8_t { Universal = 0, Application = 1, ContextSpecific = 2, Private = 3 };

  // The identifier octet as its three fields.
  struct SInitialByte {
    uint8_t tagNumber : 5;
    uint8_t constructed : 1;
    uint8_t tagClass : 2;
  };

  // Deepest nesting of constructed elements accepted in one encoding: far
  // beyond any certificate, and small enough that parsing and validating a
  // hostile encoding cannot exhaust the stack.
  static constexpr int MAX_NESTING_DEPTH = 64;

  CASN1Type(const unsigned char* bytes, uint32_t rawLength, int32_t depth);
  // Refers to the same bytes and parses them again into a tree of its own.
  CASN1Type(const CASN1Type& other);
  CASN1Type& operator=(const CASN1Type&) = delete;
  virtual ~CASN1Type();

  // Creates the element of the class the identifier octet selects; the caller owns it.
  static CASN1Type* TypeFactory(const unsigned char* bytes, uint32_t rawLength, int32_t depth);

  uint32_t Tag() const;
  EASN1Class Class() const;
  bool IsPrimitive() const;
  bool IsConstructed() const;
  const unsigned char* RawData() const { return m_raw; }
  uint32_t RawDataLength() const { return m_rawLength; }
  ASN1Component Contents() const;
  uint32_t ContentsLength() const { return m_contentsLength; }
  unsigned char GetByte(size_t index) const;

  size_t SubItemCount() const { return m_subItems.size(); }
  const CASN1Type* SubItemValue(size_t index) const;
  const CASN1Type* GetASN1Object(const std::vector<size_t>& path) const;
  bool Validate() const;

  static ASN1Length ExtractTagFieldLength(const unsigned char* identifier);
  static ASN1Length ExtractLengthFieldLength(const unsigned char* lengthOctet);
  static ASN1Length ExtractContentsLength(const unsigned char* identifier);

  static uint32_t SwitchEndian(uint32_t value, uint32_t count);
  static void SwitchEndian(unsigned char* buffer, uint32_t count);

  bool operator==(const CASN1Type& other) const;
  bool operator!=(const CASN1Type& other) const;
  bool operator<(const CASN1Type& other) const;
  bool operator<=(const CASN1Type& other) const;
  bool operator>(const CASN1Type& other) const;
  bool operator>=(const CASN1Type& other) const;

 protected:
  virtual bool DoTypeValidate() const;

  SInitialByte GetInitialByte() const;
  ASN1Length ExtractTagFieldLength() const;
  ASN1Length ExtractLengthFieldLength() const;
  static ASN1Length ExtractContentsLength(const unsigned char* lengthField, uint32_t lengthFieldLength);
  bool IsLengthConsistent() const;
  bool Parse();

  // True when every sub-element is valid by its own rule (none is valid).
  bool SubItemsValid() const;
  // The tag number for the typed rules: a long tag throws.
  uint32_t CheckedTag() const { return Tag(); }
  bool IsUniversalPrimitiveWithTag(uint32_t tag) const;
  bool IsUniversalWithTag(uint32_t tag) const;
  bool IsUniversalConstructedWithTag(uint32_t tag) const;

 private:
  void Build();
  bool ScanSubItems();
  void TraceHeader() const;

  const unsigned char* m_raw;
  uint32_t m_rawLength;
  std::vector<std::unique_ptr<CASN1Type>> m_subItems;
  mutable uint32_t m_tagFieldLength = 0;
  mutable uint32_t m_lengthFieldLength = 0;
  mutable uint32_t m_contentsLength = 0;
  mutable bool m_tagFieldLengthKnown = false;
  mutable bool m_lengthFieldLengthKnown = false;
  int32_t m_depth;
};

// The typed elements: each builds exactly as CASN1Type does and adds the DER
// value rule of its type.
#define KX_ASN1_TYPED_CLASS(Name)                                         \
  class KX_EXPORT Name : public CASN1Type {                               \
   public:                                                                \
    Name(const unsigned char* bytes, uint32_t rawLength, int32_t depth);  \
    Name(const Name& other);                                              \
    ~Name() override;                                                     \
                                                                          \
   protected:                                                             \
    bool DoTypeValidate() const override;                                 \
  }

KX_ASN1_TYPED_CLASS(CASN1Null);
KX_ASN1_TYPED_CLASS(CASN1Boolean);
KX_ASN1_TYPED_CLASS(CASN1Integer);
KX_ASN1_TYPED_CLASS(CASN1Bitstring);
KX_ASN1_TYPED_CLASS(CASN1Octetstring);
KX_ASN1_TYPED_CLASS(CASN1Sequence);
KX_ASN1_TYPED_CLASS(CASN1Set);
KX_ASN1_TYPED_CLASS(CASN1Enum);
KX_ASN1_TYPED_CLASS(CASN1ContextSpecific);
KX_ASN1_TYPED_CLASS(CASN1Application);
KX_ASN1_TYPED_CLASS(CASN1Private);
KX_ASN1_TYPED_CLASS(CASN1IA5String);
KX_ASN1_TYPED_CLASS(CASN1PrintableString);
KX_ASN1_TYPED_CLASS(CASN1UTF8String);
KX_ASN1_TYPED_CLASS(CASN1UTCTime);
KX_ASN1_TYPED_CLASS(CASN1GeneralizedTime);

#undef KX_ASN1_TYPED_CLASS

class KX_EXPORT CASN1ObjectId : public CASN1Type {
 public:
  CASN1ObjectId(const unsigned char* bytes, uint32_t rawLength, int32_t depth);
  CASN1ObjectId(const CASN1ObjectId& other);
  ~CASN1ObjectId() override;

  // True when the contents are exactly the DER encoding of these arcs.
  bool MatchOID(const std::vector<uint64_t>& arcs) const;

 protected:
  bool DoTypeValidate() const override;
};
