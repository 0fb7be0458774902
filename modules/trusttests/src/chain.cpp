// Certificate chains read through the bridge, and the root certificate.
#include "trusttests/chain.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ios>
#include <stdexcept>

#include <benchcore/Logger.h>
#include <corekit/exceptions.h>

#include "trusttests/auth_helper.h"
#include "trusttests/messages.h"
#include "trusttests/timing.h"
#include "trusttests/transport.h"

namespace {

// The most an element header can take: identifier and five length octets.
constexpr size_t kLargestElementHeader = 6;

// Being noreturn, it lets the cases in ReadPart end without a break and the function end without a
// final return.
[[noreturn]] void ThrowChainText(const char* text) { throw KXRunTimeException(text); }

}  // namespace

// Needs kChainHeaderBytes readable bytes. Both numbers are stored low byte first, so 0x34 0x12
// gives 0x1234; everything after the first four bytes is the root hash.
void CCertificateChain::TakeHeader(const uint8_t* header) {
  Length = static_cast<uint16_t>(header[0] | header[1] << 8);
  Reserved = static_cast<uint16_t>(header[2] | header[3] << 8);
  std::copy(header + 4, header + kChainHeaderBytes, RootHash.begin());
}

// Performs one request and response for a slice of the chain. It returns true or throws, never
// false, and destination must have room for length bytes.
bool CCertificateChain::ReadPart(CAuthXhciHelper& helper, CAuthTestInterface& transport, uint8_t connector,
                                 uint8_t requestTarget, uint8_t slot, uint8_t responseTarget, bool expectCertificate,
                                 uint8_t* destination, uint16_t offset, uint16_t length, uint8_t unchunked) {
  helper.Bold("\nSending GET_CERTIFICATE for slot = %d  offset = %d  length = %d\n", slot, offset, length);
  _BRIDGE_NOTIFICATION notification{}, timing{};
  RETURN_CODE timingStatus = 0;
  const AsyncTransferResult triple = transport.SendGetCertificate(notification, connector, requestTarget,
                                                                  kAuthInterface, slot, offset, length, timing,
                                                                  timingStatus);
  char text[160];
  if (!AsyncTransferCompleted(triple)) {
    std::snprintf(text, sizeof text, "USB SET_PD_DATA request failed. (status = { 0x%08X, 0x%08X, 0x%08X })",
                  static_cast<uint32_t>(std::get<0>(triple)), static_cast<uint32_t>(std::get<1>(triple)),
                  static_cast<uint32_t>(std::get<2>(triple)));
    ThrowChainText(text);
  }
  // The transfer itself can complete while the request is still refused, so the status in the
  // notification is checked separately.
  if (notification.bParam3 != kPdStatusSuccess) ThrowChainText("GET_CERTIFICATE request failed.");
  // The timing check logs what it finds; it does not end the read.
  CheckCertificateTiming(helper, timingStatus, timing, unchunked, responseTarget);
  auto response = std::make_unique<_AUTH_CERTIFICATE_RESPONSE>();
  helper.Bold("\nGetting CERTIFICATE response.\n");
  const RETURN_CODE rc = ReadAndCheckCertificate(helper, transport, *response, connector, responseTarget, length,
                                                 expectCertificate ? kAuthCertificate : kAuthError);
  if (rc < 0) {
    std::snprintf(text, sizeof text, "USB GET_PD_DATA request failed. (status = 0x%08X)", static_cast<uint32_t>(rc));
    ThrowChainText(text);
  }
  // The message type decides the outcome whatever expectCertificate says: an ERROR response throws
  // even when it was the expected one, and ReadCertificateChain then logs it as information.
  switch (response->Header.MessageType) {
    case kAuthCertificate:
      // Capped at the response's own array so that a large length cannot read past it.
      std::memcpy(destination, response->CertChain, std::min<size_t>(length, sizeof response->CertChain));
      return true;
    case kAuthError:
      ThrowChainText("CERTIFICATE response returned ERROR.");
    default:
      std::snprintf(text, sizeof text, "CERTIFICATE response returned unexpected message type: 0x%02X.",
                    response->Header.MessageType);
      ThrowChainText(text);
  }
}

// Fetches the header first because the size of the chain is known only from it, then the rest in
// parts.
bool CCertificateChain::Read(CAuthXhciHelper& helper, CAuthTestInterface& transport, uint8_t connector,
                             uint8_t requestTarget, uint8_t slot, uint8_t responseTarget, bool expectCertificate,
                             uint8_t unchunked) {
  uint8_t header[kChainHeaderBytes] = {};
  ReadPart(helper, transport, connector, requestTarget, slot, responseTarget, expectCertificate, header, 0,
           kChainHeaderBytes, unchunked);
  TakeHeader(header);
  // Length counts the header too, so a value equal to the header size would mean a chain with no
  // certificate bytes.
  if (Length <= kChainHeaderBytes) {
    char text[128];
    std::snprintf(text, sizeof text, "Invalid Certificate Chain length: must be at least %u.  (Length returned: %u)",
                  kChainHeaderBytes + 1u, static_cast<unsigned>(Length));
    ThrowChainText(text);
  }
  Bytes.assign(Length, 0);
  // Keeps the header at the front, so an index into Bytes equals the offset used in the requests.
  std::memcpy(Bytes.data(), header, kChainHeaderBytes);
  for (uint32_t offset = kChainHeaderBytes; offset < Length;) {
    // A part is never larger than what remains, so offset lands exactly on Length and the 16-bit
    // casts lose nothing. With kChainPartBytes + 1 bytes left, two requests follow: a full part
    // and a single byte.
    const auto part = static_cast<uint16_t>(std::min<uint32_t>(Length - offset, kChainPartBytes));
    ReadPart(helper, transport, connector, requestTarget, slot, responseTarget, expectCertificate,
             Bytes.data() + offset, static_cast<uint16_t>(offset), part, unchunked);
    offset += part;
  }
  return true;
}

// Cuts the bytes after the header into certificates by the total length each element declares. Any
// early return leaves Complete unset but keeps the certificates already found, so callers must
// test Complete. Call it once per chain, as it appends to the list.
void CCertificateChain::SplitCertificates() {
  const size_t end = std::min<size_t>(Length, Bytes.size());
  size_t position = kChainHeaderBytes;
  while (position < end) {
    // The header is read from a padded copy: one that runs past the end
    // reads zeros there and then cannot fit, so the split stops.
    uint8_t head[kLargestElementHeader] = {};
    std::memcpy(head, Bytes.data() + position, std::min(kLargestElementHeader, end - position));
    uint32_t total = 0;
    try {
      bool ok = false;
      std::tie(ok, total) = CASN1Object::ExtractTotalLength(head);
      if (!ok) return;
    } catch (const std::exception&) {
      return;  // a length field the library cannot hold
    }
    // A zero total would never advance the loop, and a larger one would read past the end. With
    // end 1000 and position 600, a total of 400 fits and 401 stops the split.
    if (total == 0 || position + total > end) return;
    try {
      CertificateList.push_back(std::make_unique<CSignedCertificate>(Bytes.data() + position, total, false));
    } catch (const std::exception&) {
      return;
    }
    position += total;
  }
  if (position < end) return;
  Complete = true;
  // The leaf is marked only once the whole chain has split, since until then the last certificate
  // found need not be the last in the chain.
  if (!CertificateList.empty()) CertificateList.back()->LeafCertificate(true);
}

// Returns null when the read throws. A chain that was read but did not split to its end is still
// returned, so a result that is not null does not imply Complete.
std::unique_ptr<CCertificateChain> ReadCertificateChain(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                                        uint8_t target, uint8_t slot, uint8_t unchunked,
                                                        bool expectCertificate) {
  auto chain = std::make_unique<CCertificateChain>();
  chain->Unchunked = unchunked;
  // Severities swap with the expectation: when no certificate is expected, receiving a chain is
  // the error and failing to read one is mere information.
  const TEST_STATUS severity = expectCertificate ? TEST_STATUS_INFO : TEST_STATUS_ERROR;
  try {
    chain->Read(helper, transport, kAuthConnector, target, slot, target, expectCertificate, unchunked);
    chain->SplitCertificates();
  } catch (const KXRunTimeException& e) {
    const TEST_STATUS failure = expectCertificate ? TEST_STATUS_ERROR : TEST_STATUS_INFO;
    helper.Line(failure, "%s", e.what());
    helper.Line(failure, "Did not successfully read Certificate Chain %u.", slot);
    return nullptr;
  }
  helper.Line(severity, "Got full Certificate Chain.  Total length = %u.", chain->Length);
  return chain;
}

// Takes the last certificate in the list without looking at Complete or the leaf flag, and throws
// if the list is empty. The reference is owned by the chain and must not outlive it.
const CSignedCertificate& LeafCertificateOf(const CCertificateChain& chain) {
  if (chain.CertificateList.empty()) {
    char text[96];
    std::snprintf(text, sizeof text, "Invalid index into Certificate list: %u. (Largest allowed: %u)", 0u, 0u);
    ThrowChainText(text);
  }
  return *chain.CertificateList.back();
}

// Returns null after logging a file or runtime error, so callers must test the result; other
// exceptions pass through.
std::unique_ptr<CSignedCertificate> LoadRootCertificate(CAuthXhciHelper& helper) {
  try {
    auto root = std::make_unique<CSignedCertificate>(CSignedCertificate::Import(kRootCertificateFile));
    const std::string text = HexBytes(root->RawData(), root->RawDataLength());
    // The contents go to the log only if the helper has a logger; without one the certificate is
    // still returned.
    if (KXLogger* logger = helper.GetLogger()) {
      std::string line = "Root Certificate contents:\n" + text;
      logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr, line.c_str());
    }
    return root;
  } catch (const std::ios_base::failure& e) {
    helper.Line(TEST_STATUS_ABORT, "Couldn't open Orvane Signed Certificate file: %s.", e.what());
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  return nullptr;
}
