// One DER-encoded X.509 version 3 certificate: the top-level structure and
// the TBSCertificate parsed into references to typed elements, extensions and
// name attributes found by object identifier, the ECDSA P-256 signature value
// and public key, and the static shape checks of the certificate's parts.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <certificates/asn1_object.h>

namespace certificates_detail {
// The private copy of a certificate's bytes. A base of CSignedCertificate
// placed before CASN1Object, so that the copy exists before the tree is
// built over it and is released if building fails.
struct KX_EXPORT CertificateBytes {
  CertificateBytes(const unsigned char* bytes, uint32_t length, bool copy);
  const unsigned char* Data() const { return copy ? ownedBytes.get() : callerBytes; }

  std::unique_ptr<unsigned char[]> ownedBytes;
  const unsigned char* callerBytes;
  bool copy;
};
}  // namespace certificates_detail

class KX_EXPORT CSignedCertificate : private certificates_detail::CertificateBytes, public CASN1Object {
 public:
  enum EContextSpecificTBSTag : uint32_t { IssuerUniqueId = 1, SubjectUniqueId = 2 };

  static const uint64_t TBS_INDEX;
  static const uint64_t ALGORITHM_ID_INDEX;
  static const uint64_t SIGNATURE_INDEX;
  static const uint64_t TBS_VERSION_INDEX;
  static const uint64_t TBS_SERIAL_NUM_INDEX;
  static const uint64_t TBS_ALGORITHM_ID_INDEX;
  static const uint64_t TBS_ISSUER_INDEX;
  static const uint64_t TBS_VALIDITY_INDEX;
  static const uint64_t TBS_SUBJECT_INDEX;
  static const uint64_t TBS_SUBJECT_PK_INFO_INDEX;

  static const std::vector<uint64_t>& OIDCommonName();
  static const std::vector<uint64_t>& OIDOrganizationName();
  static const std::vector<uint64_t>& OIDSerialNumber();
  static const std::vector<uint64_t>& OIDBasicConstraints();
  static const std::vector<uint64_t>& OIDKeyUsage();
  static const std::vector<uint64_t>& OIDExtendedKeyUsage();
  static const std::vector<uint64_t>& OIDUsbAuthExtendedKey();
  static const std::vector<uint64_t>& OIDOrvaneACD();

  // With copy false the certificate refers to the caller's bytes, which must outlive it.
  CSignedCertificate(const unsigned char* bytes, uint32_t length, bool copy);
  // Parses the source's bytes again (a private copy when the source owns its
  // bytes); the leaf flag starts false.
  CSignedCertificate(const CSignedCertificate& other);
  // Replaces the tree by one over the source's bytes. On failure this
  // certificate is left as it was.
  CSignedCertificate& operator=(const CASN1Object& source);
  CSignedCertificate& operator=(const CSignedCertificate& source);
  ~CSignedCertificate() override;

  // Reads a file holding exactly one DER certificate.
  static CSignedCertificate Import(const char* fileName);

  bool LeafCertificate() const { return m_leaf; }
  void LeafCertificate(bool leaf) { m_leaf = leaf; }

  const CASN1Sequence* ToBeSigned() const { return m_parts.toBeSigned; }
  const CASN1Sequence* Algorithm() const { return m_parts.algorithm; }
  const CASN1Bitstring* Signature() const { return m_parts.signature; }
  const CASN1ContextSpecific* TBSVersion() const { return m_parts.version; }
  const CASN1Integer* TBSSerialNumber() const { return m_parts.serialNumber; }
  const CASN1Sequence* TBSAlgorithm() const { return m_parts.tbsAlgorithm; }
  const CASN1Sequence* TBSIssuer() const { return m_parts.issuer; }
  const CASN1Sequence* TBSValidity() const { return m_parts.validity; }
  const CASN1Sequence* TBSSubject() const { return m_parts.subject; }
  const CASN1Sequence* TBSSubjectPublicKeyInfo() const { return m_parts.subjectPublicKeyInfo; }
  const CASN1ContextSpecific* TBSIssuerUniqueId() const { return m_parts.issuerUniqueId; }
  const CASN1ContextSpecific* TBSSubjectUniqueId() const { return m_parts.subjectUniqueId; }
  const CASN1ContextSpecific* TBSExtensions() const { return m_parts.extensions; }

  bool GetExtensionCriticalFromOID(const std::vector<uint64_t>& arcs) const;
  const CASN1Octetstring* GetExtensionValueFromOID(const std::vector<uint64_t>& arcs) const;
  const CASN1Type* GetRDNAttribValueFromOID(const CASN1Sequence* const name, const std::vector<uint64_t>& arcs) const;

  // Writes r then s, each a 32-byte big-endian number, from the SEQUENCE of
  // two INTEGERs in the signature BIT STRING: read field by field when DER
  // writes it, otherwise at the places integers of 32 or 33 contents bytes
  // take, counted from the end of the element. An element shorter than 67
  // bytes that DER does not write writes 64 zero bytes, which no
  // verification accepts.
  void GetSignaturePoint(unsigned char* out) const;
  // Writes X then Y (64 bytes), the last 64 bytes of the subject public key
  // info, when the byte before them is the uncompressed point marker 04h;
  // otherwise false, out untouched.
  bool GetPublicKey(unsigned char* out) const;

  static bool ValidateTBSCertificate(const CASN1Type* element);
  static bool ValidateTBSVersion(const CASN1Type* element);
  static bool ValidateAlgorithmIdentifier(const CASN1Type* element);
  static bool ValidateX509v3Name(const CASN1Type* element);
  static bool ValidateTBSValidity(const CASN1Type* element);
  static bool ValidateTBSSubjectPublicKeyInfo(const CASN1Type* element);
  static bool ValidateTBSUniqueId(const CASN1Type* element, EContextSpecificTBSTag tag);
  static bool ValidateTBSExtensions(const CASN1Type* element);

 protected:
  bool Parse();
  bool TopLevelTBSParse();
  const CASN1Sequence* GetExtensionFromOID(const std::vector<uint64_t>& arcs) const;
  const CASN1Sequence* GetRDNAttribValuePairFromOID(const CASN1Sequence* const name,
                                                    const std::vector<uint64_t>& arcs) const;

  static bool ValidateSingleRDN(const CASN1Type* element);
  static bool ValidateSingleAVA(const CASN1Type* element);
  static bool ValidateSingleTBSExtension(const CASN1Type* element);

 private:
  struct Parts {
    const CASN1Sequence* toBeSigned = nullptr;
    const CASN1Sequence* algorithm = nullptr;
    const CASN1Bitstring* signature = nullptr;
    const CASN1ContextSpecific* version = nullptr;
    const CASN1Integer* serialNumber = nullptr;
    const CASN1Sequence* tbsAlgorithm = nullptr;
    const CASN1Sequence* issuer = nullptr;
    const CASN1Sequence* validity = nullptr;
    const CASN1Sequence* subject = nullptr;
    const CASN1Sequence* subjectPublicKeyInfo = nullptr;
    const CASN1ContextSpecific* issuerUniqueId = nullptr;
    const CASN1ContextSpecific* subjectUniqueId = nullptr;
    const CASN1ContextSpecific* extensions = nullptr;
  };
  struct AssignmentTag {};

  // Builds and parses as the constructor does, failing with the assignment's text.
  CSignedCertificate(const unsigned char* bytes, uint32_t length, bool copy, AssignmentTag);
  void ParseOrThrow(const char* failure);

  bool m_leaf = false;
  Parts m_parts;
};
