// TD 1.1, the digest query and certificate chain read test.
#include "trusttests/digest_query_test.h"

#include <array>
#include <cstring>
#include <memory>

#include <authcrypto/sha256.h>
#include <benchcore/UIUpdate.h>

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"
#include "trusttests/chain.h"
#include "trusttests/messages.h"
#include "trusttests/timing.h"
#include "trusttests/transport.h"

namespace {

using Hash = std::unique_ptr<unsigned char[]>;

constexpr const char* kPurpose =
    "Purpose of Digest Query And Certificate Chain Read test:\n    -Verify that the UUT Responds to a GET_DIGEST "
    "Request.\n    -Verify that a DIGEST Response has the correct fields and values.\n    -Verify that the contents of "
    "a DIGEST Response Do not vary.\n    -Verify that the UUT responds to a GET_CERTIFICATE Request.\n    -Verify that "
    "Certificate Chains do not vary.";

void Refresh() { CUIUpdate::DoUpdate(true, false); }

// Compares two raw SHA-256 values in full. Both pointers must be valid, which is why the second
// series tests its stored hash for null first.
bool SameDigest(const unsigned char* a, const unsigned char* b) { return std::memcmp(a, b, kAuthDigestBytes) == 0; }

// The slot's chain hashed; a chain that cannot be read ends the test as failed.
Hash HashOfChain(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                 uint8_t slot) {
  // Reads the whole chain and hashes exactly Length bytes of it. The chain is dropped on return
  // and only the hash passes to the caller, which then owns it.
  const std::unique_ptr<CCertificateChain> chain =
      ReadCertificateChain(helper, transport, arguments.target, slot, arguments.unchunked);
  if (!chain) throw kStepFailed;
  return ComputeSha256(chain->Length, chain->Bytes.data());
}

}  // namespace

// Compares a later DIGESTS answer with the first one. Equality of the whole record settles it at
// once; otherwise the header and each digest are compared separately, to show where they differ.
// The size only feeds the printing of the headers, and number only names the later answer in the
// texts.
void CompareDigestsResponses(RETURN_CODE size, CAuthXhciHelper& helper, const _AUTH_DIGESTS_RESPONSE& first,
                             const _AUTH_DIGESTS_RESPONSE& other, unsigned number) {
  // Covers the full record with all eight digest entries, so a difference in an entry past the
  // populated ones also counts.
  if (std::memcmp(&first, &other, sizeof first) == 0) {
    helper.Info("   Digests Responses match.");
    return;
  }
  helper.Line(TEST_STATUS_FAIL, "DIGESTS MESSAGES DO NOT MATCH.");
  helper.Info("Comparing message headers.");
  if (std::memcmp(&first.Header, &other.Header, sizeof first.Header) == 0) {
    helper.Info("    Message Headers match.");
  } else {
    helper.Line(TEST_STATUS_ERROR,
                "DIGEST %u Response message header is not identical to the first digest response message header.",
                number);
    PrintDigestsResponse(helper, size, first);
    PrintDigestsResponse(helper, size, other);
  }
  // Walks the array entries whatever the mask says, since an entry that should be unused may be
  // the one that differs.
  for (unsigned k = 0; k < 8; ++k) {
    helper.Info("Comparing slot %d.", static_cast<int>(k));
    if (SameDigest(first.Digests[k], other.Digests[k])) {
      helper.Info("    Slot %d match.", static_cast<int>(k));
      continue;
    }
    helper.Line(TEST_STATUS_FAIL, "slot %d in DIGEST %u is not identical to slot %d in the first DIGEST.",
                static_cast<int>(k), number, static_cast<int>(k));
    helper.Line(TEST_STATUS_ERROR, "digest1, Slot%u:    slotdigest%u, Slot%u", k, number, k);
    // Lists the two digests side by side in decimal, one byte per line.
    for (size_t i = 0; i < kAuthDigestBytes; ++i)
      helper.Line(TEST_STATUS_ERROR, "        %u                          %u", first.Digests[k][i], other.Digests[k][i]);
  }
}

// Collects three DIGESTS answers and two series of chain hashes. The first answer is checked field
// by field and against the first series; the second answer must equal the first. After the
// operator has reconnected the UUT, the third answer and the second series are compared with the
// first ones. The first record and the first hashes therefore have to live until the end of the
// function.
void RunDigestQuerySteps(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments) {
  helper.Bold("%s", kPurpose);
  EnableACBTiming(transport);

  // The first GET_DIGESTS and the slot mask.
  helper.Bold("\nRetrieving Slotmask; sending GET_DIGESTS Request.");
  // Declared outside the block below because the second and third requests pass it on again.
  _BRIDGE_NOTIFICATION notification{};
  {
    _AUTH_MESSAGE_HEADER header;
    CBridgeDevWrapper::InitAuthRequestGetDigests(header);
    _BRIDGE_NOTIFICATION timing{};
    RETURN_CODE timingStatus = 0;
    const AsyncTransferResult triple = transport.AuthRequestGetDigests(notification, kAuthConnector, arguments.target,
                                                                       kAuthInterface, header, timing, timingStatus);
    helper.TranslateTestStatus(CheckDigestsTiming(helper, timingStatus, timing, arguments.unchunked, arguments.target));
    CheckPDDataSent(helper, triple, notification, "GET_DIGESTS", AUTH_DIGESTS_RESPONSE);
    EndTestIfNotSupported(helper, notification);
  }
  Refresh();
  auto first = std::make_unique<_AUTH_DIGESTS_RESPONSE>();
  helper.Info("    Getting DIGEST RESPONSE.");
  // On success the return value is the number of bytes received; the size check further down
  // depends on it.
  const RETURN_CODE returned = ReadAndCheckDigests(helper, transport, *first, arguments.target, kAuthDigests);
  helper.Info("    Retrieving Slotmask.");
  // Not const, because the third answer's mask replaces it for the second series.
  uint8_t mask = first->Header.Param2;
  // The number of populated slots, which is also the number of digests expected: 2 for a mask of
  // 05h.
  const unsigned count = SlotCount(mask);

  helper.Bold("Verifying that bit on slot 0 is set.");
  // A missing slot 0 is logged as an assertion, but the other slots are still tested.
  if ((mask & 0x01) == 0) {
    helper.Line(TEST_STATUS_ERROR, "Bit 0 in slotmask is not set.");
    helper.LogAuthAssert(AUTH_SLOT0_POPULATED);
  } else {
    helper.Info("    Bit in slot 0 is set.");
  }

  helper.Bold("Verifying that the CAPABILITIES field is set to 01h.");
  if (first->Header.Param1 == 0x01)
    helper.Info("    CAPABILITIES field is set to 01h.");
  else
    helper.LogAuthAssert(AUTH_DIGESTS_CAPABILITIES);

  helper.Bold("Verifying that the number of bits set in the slotmask match the number of hashes returned in the "
              "DIGESTS Response.");
  // Four header bytes plus one 32-byte digest per populated slot: a mask of 05h gives 4 + 64 = 68.
  // An empty mask expects the bare header.
  const uint32_t expected = static_cast<uint32_t>(4 + kAuthDigestBytes * count);
  const auto size = static_cast<uint32_t>(returned);
  // A failed read has a negative status, which becomes a huge unsigned number and is turned away
  // by the first condition: -1 turns into FFFFFFFFh.
  if (size < 0x1000000u && size == expected) {
    helper.Info("    The number of bits set in the Slotmask match the number of hashes returned in the DIGESTS "
                "Response.");
  } else {
    helper.Line(TEST_STATUS_ERROR,
                "Slot mask does not match number of digests returned; expected DIGEST response size of %d bytes - "
                "returned %d bytes.\n",
                static_cast<int>(expected), static_cast<int>(returned));
    helper.LogAuthAssert(AUTH_DIGEST_COUNT);
    // Only an answer that is too long is examined further, to tell zero padding from other surplus
    // data. With 68 bytes expected and 100 returned, the scan starts at byte 68 and runs to the
    // end of the record, beyond what was received. The record was zeroed when it was created.
    if ((size & 0x00FFFFFFu) > expected) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(first.get());
      bool zeros = true;
      for (size_t i = expected; i < sizeof *first; ++i) zeros = zeros && bytes[i] == 0;
      if (zeros)
        helper.Line(TEST_STATUS_ERROR,
                    "The bytes past the expected DIGEST response size are all zeros. Zero padding is not allowed in a "
                    "DIGEST response.");
      else
        helper.Line(TEST_STATUS_ERROR, "The bytes past the expected DIGEST response size are NOT all zeros.");
    }
  }
  Refresh();

  // The first series of chain hashes.
  helper.Bold("Making first series of certificate chain hashes.");
  // Indexed by slot number, not by position in the answer. A slot skipped below keeps a null
  // pointer, and the second series relies on that to know there is nothing to compare with.
  std::array<Hash, 8> firstRound;
  // The digests are packed in the answer without gaps, so this counts only populated slots. For a
  // mask of 05h, slot 0 is at position 0 and slot 2 at position 1.
  unsigned index = 0;
  for (uint8_t slot = 0; slot < 8; ++slot) {
    if ((mask >> slot & 1u) == 0) {
      helper.Info("Slot mask indicates no certificate in slot %u.  Not testing.", slot);
      continue;
    }
    helper.BoldBlue("Making Certificate Chain hash of slot %d", slot);
    firstRound[slot] = HashOfChain(helper, transport, arguments, slot);
    const unsigned char* hash = firstRound[slot].get();
    helper.Bold("\n Verifying that the SHA-256 hash in slot %d of the DIGESTS Response match the associated SHA-256 "
                "hash of complete certificate chain in slot %u.\n",
                static_cast<int>(index), slot);
    if (SameDigest(hash, first->Digests[index])) {
      helper.Info("    The hash in slot %d of the DIGESTS Response match the associated hash of certificate chain in "
                  "slot %u.\n",
                  static_cast<int>(index), slot);
    } else {
      helper.Line(TEST_STATUS_ERROR, "DIGEST SHA-256 hash and the hash of the associated complete Certificate Chain do "
                                     "not match!");
      PrintSlotDigest(helper, *first, slot, index);
      helper.Info("  Complete certificate chain SHA-256 hash of slot %u: %s", slot,
                  HexBytes(hash, kAuthDigestBytes).c_str());
      helper.LogAuthAssert(AUTH_DIGEST_IS_CHAIN_HASH);
      helper.Info("Verifying the hash is not in a different slot.");
      // Looks for the hash among the digests actually announced. Finding it at another position
      // means the digest is right but out of order, which gets an assertion of its own. The loop
      // does not stop at a hit, so duplicates are reported too.
      for (unsigned i = 0; i < count; ++i) {
        if (!SameDigest(hash, first->Digests[i])) continue;
        helper.Line(TEST_STATUS_ERROR,
                    "The DIGESTS hash of the certificate chain in slot %u is located in the DIGESTS hash slot %u.",
                    slot, i);
        helper.LogAuthAssert(AUTH_DIGEST_ORDER);
      }
      helper.Info("completed hash comparisons each slot in the certificate counts.");
    }
    // Advances after a match and after a mismatch alike; otherwise one bad digest would shift the
    // comparison for the slots behind it.
    ++index;
    Refresh();
  }

  // The second GET_DIGESTS, back to back with the first.
  helper.Bold("\nSending second GET_DIGESTS request to the UUT.\n");
  SendCheckedGetDigests(helper, transport, arguments, notification, "GET_DIGESTS");
  auto second = std::make_unique<_AUTH_DIGESTS_RESPONSE>();
  helper.Bold("\nGetting DIGESTS response\n");
  const RETURN_CODE secondSize = ReadAndCheckDigests(helper, transport, *second, arguments.target, kAuthDigests);
  helper.Bold("\nVerifying that first DIGESTS response is identical to second DIGESTS response.\n");
  // Compared before the reconnect prompt, so a difference here arose while the UUT stayed
  // connected.
  CompareDigestsResponses(secondSize, helper, *first, *second, 2);
  Refresh();

  // Everything from here on tests that the digests and chains survive a reconnect. Moving the
  // third request above this line would only repeat the second comparison.
  PromptReconnectUUT(helper);

  // The third GET_DIGESTS and the second series of chain hashes.
  helper.Bold("\nSending third GET_DIGESTS request.\n");
  SendCheckedGetDigests(helper, transport, arguments, notification, "GET_DIGESTS");
  helper.Bold("Getting DIGESTS Response\n");
  auto third = std::make_unique<_AUTH_DIGESTS_RESPONSE>();
  const RETURN_CODE thirdSize = ReadAndCheckDigests(helper, transport, *third, arguments.target, kAuthDigests);
  // The second series follows the new mask, so a slot populated only now is read even though the
  // first round has no hash for it.
  mask = third->Header.Param2;

  helper.Bold("Making a second Series of Certificate Chain hashes.");
  for (uint8_t slot = 0; slot < 8; ++slot) {
    if ((mask >> slot & 1u) == 0) {
      helper.Info("Slot mask indicates no certificate in slot %u.  Not testing.", slot);
      continue;
    }
    helper.Bold("Making certificate chain hash of Slot %u", slot);
    // Compared with the first-round chain hash and not with the third answer's digests. It is
    // released at the end of each pass.
    const Hash secondRound = HashOfChain(helper, transport, arguments, slot);
    helper.Bold("\nVerifying first-round certificate chain hash of slot %u match the second-round certificate chain "
                "hash of slot %u.",
                slot, slot);
    const unsigned char* before = firstRound[slot].get();
    if (before == nullptr) {
      // The first slot mask had no chain here: there is nothing to compare with.
      helper.Line(TEST_STATUS_ERROR, "No first-round hash for slot %u.", slot);
    } else if (SameDigest(before, secondRound.get())) {
      helper.Info("    SHA-256 Hashes in slot %u match.", slot);
    } else {
      helper.Info(" First-round Complete certificate chain SHA-256 hash of slot %u: %s", slot,
                  HexBytes(before, kAuthDigestBytes).c_str());
      helper.Info(" Second-round Complete certificate chain SHA-256 hash of slot %u: %s", slot,
                  HexBytes(secondRound.get(), kAuthDigestBytes).c_str());
    }
    Refresh();
  }
  helper.Bold("\nVerifying that first DIGESTS response is identical to third DIGESTS response.\n");
  // The whole third answer is compared last, once the chains have been read, so a difference in it
  // does not keep the second series from running.
  CompareDigestsResponses(thirdSize, helper, *first, *third, 3);
}
