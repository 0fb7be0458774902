// The checks that look at one certificate of a chain at a time: the
// character strings anywhere in it, the form of its public key, its common
// name (VID and PID, and their agreement with the certificate before it),
// the basic constraints, key usage and extended key usage values and the
// validity period. Each logs its lines and, for every rule broken, a row of
// the authentication catalogue; each returns true when it found nothing.
// Exceptions of the certificate library (a long tag, an index out of range)
// leave the checks for the test to handle.
#pragma once

#include <certificates/signed_certificate.h>

#include <platform/export.h>

#include <cstdint>
#include <string>

class CAuthXhciHelper;

inline constexpr uint32_t kMaxCertificateStringBytes = 64;

// True for the universal tags that hold character strings.
KX_EXPORT bool IsCharacterStringTag(uint32_t tag);
// The node's contents as text for a UTF8String, PrintableString or
// IA5String; empty for every other node.
KX_EXPORT std::string AsnTextValue(const CASN1Type& node);
// The hexadecimal number that starts at the fifth character of a common name
// (after "USB:"), up to the first character that is no hexadecimal digit; 0
// when there is none. Only the low 16 bits are kept.
KX_EXPORT uint16_t CommonNameVid(const std::string& name);

// A sound DER tree alone is not the X.509 v3 structure: a version field
// other than v3 (a v2 certificate parses and has a sound tree) fails too.
KX_EXPORT bool FollowsX509v3(const CSignedCertificate& certificate);

KX_EXPORT bool ValidateStringTypes(CAuthXhciHelper& helper, const CASN1Type& node);
// The 64-byte key (X then Y) into `key`; a key that is no uncompressed point
// is reported and leaves `key` as it was.
KX_EXPORT void ValidatePublicKeyFormat(CAuthXhciHelper& helper, const CSignedCertificate& certificate, uint8_t* key);
KX_EXPORT bool ValidateCommonName(CAuthXhciHelper& helper, const std::string& name, const std::string& previous,
                                  bool leaf);
KX_EXPORT bool ValidateBasicConstraints(CAuthXhciHelper& helper, const CASN1Type& sequence, bool leaf);
KX_EXPORT bool ValidateKeyUsage(CAuthXhciHelper& helper, const CASN1Type& bits, bool leaf);
KX_EXPORT bool ValidateExtendedKeyUsage(CAuthXhciHelper& helper, const CASN1Type& sequence);
KX_EXPORT bool ValidateValidity(CAuthXhciHelper& helper, const CASN1Type* validity);
