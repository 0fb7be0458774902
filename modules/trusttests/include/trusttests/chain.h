// Reading a slot's certificate chain through the bridge: the 36-byte header
// first (Length, Reserved, RootHash), then the rest in parts of at most 256
// bytes, each a GET_CERTIFICATE exchange with its delivery and timing
// checks; the bytes are then split into certificates. And the root
// certificate of the certification program, read from the working folder.
#pragma once

#include <certificates/signed_certificate.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class CAuthXhciHelper;
class CAuthTestInterface;

inline constexpr uint16_t kChainHeaderBytes = 36;
inline constexpr uint16_t kChainPartBytes = 256;
inline constexpr const char* kRootCertificateFile = "Orvane_Root_CA.cer";

class KX_EXPORT CCertificateChain {
 public:
  CCertificateChain() = default;
  CCertificateChain(const CCertificateChain&) = delete;
  CCertificateChain& operator=(const CCertificateChain&) = delete;

  std::vector<uint8_t> Bytes;  // the chain as the UUT holds it, header included; Length bytes
  std::vector<std::unique_ptr<CSignedCertificate>> CertificateList;  // refer into Bytes
  uint16_t Length = 0;
  uint16_t Reserved = 0;
  std::array<uint8_t, 32> RootHash{};
  bool Complete = false;  // the split reached the end of the chain
  uint8_t Unchunked = 0;

  // Reads the whole chain; throws KXRunTimeException when a part cannot be
  // read or the Length is 36 or less.
  bool Read(CAuthXhciHelper& helper, CAuthTestInterface& transport, uint8_t connector, uint8_t requestTarget,
            uint8_t slot, uint8_t responseTarget, bool expectCertificate, uint8_t unchunked);
  // One GET_CERTIFICATE exchange into `destination` (length bytes).
  bool ReadPart(CAuthXhciHelper& helper, CAuthTestInterface& transport, uint8_t connector, uint8_t requestTarget,
                uint8_t slot, uint8_t responseTarget, bool expectCertificate, uint8_t* destination, uint16_t offset,
                uint16_t length, uint8_t unchunked);
  // Splits Bytes from offset 36 into certificates; stops at an element whose
  // header or body runs past Length or that is no certificate. Complete, and
  // the last certificate marked as the leaf, only when the end was reached.
  void SplitCertificates();
  // The header fields from the first 36 bytes of `header`.
  void TakeHeader(const uint8_t* header);
};

// The chain of a slot at connector 1, or null (logged) when it could not be read.
KX_EXPORT std::unique_ptr<CCertificateChain> ReadCertificateChain(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                                                  uint8_t target, uint8_t slot, uint8_t unchunked,
                                                                  bool expectCertificate = true);

// The leaf of a chain, its last certificate (whether or not the split was
// complete); a chain without certificates throws KXRunTimeException.
KX_EXPORT const CSignedCertificate& LeafCertificateOf(const CCertificateChain& chain);

// The root certificate from "Orvane_Root_CA.cer" in the working folder, or
// null (logged as abort) when the file cannot be read. Bytes that are no
// certificate throw from the certificate library.
KX_EXPORT std::unique_ptr<CSignedCertificate> LoadRootCertificate(CAuthXhciHelper& helper);
