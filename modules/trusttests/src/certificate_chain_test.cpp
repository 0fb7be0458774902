// TD 1.4, the certificate chain test.
#include "trusttests/certificate_chain_test.h"

#include <cstring>
#include <memory>

#include <benchcore/UIUpdate.h>

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"
#include "trusttests/chain.h"
#include "trusttests/messages.h"
#include "trusttests/timing.h"
#include "trusttests/transport.h"

namespace {

constexpr const char* kChainPurpose =
    "Purpose of Certificate Chain Test:\n    -Verify that Certificate Chains do not exceed the maximum length.\n    "
    "-Verify that Certificate Chain slots are properly used.\n    -Verify that Certificate Chain slot 0 is populated.";

constexpr uint8_t kRootedSlots = 4;            // slots 0 to 3
constexpr uint16_t kRootHashOffset = 4;        // the RootHash field of a chain
constexpr uint16_t kRootHashBytes = 32;

void RefreshChainTest() { CUIUpdate::DoUpdate(true, false); }

// The chain's RootHash read on its own and compared with the root's digest.
void CheckRootHash(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                   uint8_t slot, const AuthDigest& rootDigest) {
  helper.Bold("Slot %u is a Orvane Slot, verifying SHA256 root hash in certificate chain matches Orvane root certificate "
              "hash",
              slot);
  auto response = std::make_unique<_AUTH_CERTIFICATE_RESPONSE>();
  // The notification and timing outputs start zeroed; the answer is judged by the response that is
  // read next.
  _BRIDGE_NOTIFICATION notification{};
  _BRIDGE_NOTIFICATION timing{};
  RETURN_CODE timingStatus = 0;
  // Asks for bytes 4 to 35 of the chain alone, so the hash sits at the very start of CertChain in
  // the response and the comparison below needs no offset.
  transport.SendGetCertificate(notification, kAuthConnector, arguments.target, kAuthInterface, slot, kRootHashOffset,
                               kRootHashBytes, timing, timingStatus);
  ReadAndCheckCertificate(helper, transport, *response, kAuthConnector, arguments.target, kRootHashBytes,
                          kAuthCertificate);
  if (std::memcmp(response->CertChain, rootDigest.data(), kRootHashBytes) == 0) {
    helper.Info("   The root certificate hash matches the Orvane root Certificate hash.");
    return;
  }
  // Both hashes are logged next to the assertion, so the log shows which root the slot was built
  // on.
  helper.Line(TEST_STATUS_ERROR,
              "Orvane Root Certificate hash and root certificate hash in certificate chain of slot %u do not match!",
              slot);
  helper.Info("\tHash of root certificate in certificate chain returned from slot %u: %s.", slot,
              HexBytes(response->CertChain, kRootHashBytes).c_str());
  helper.Info("\tHash of Orvane root certificate: %s. \n", HexBytes(rootDigest.data(), rootDigest.size()).c_str());
  helper.LogAuthAssert(AUTH_ROOTED_SLOTS);
}

// Reads the slot's chain and judges it by the slot mask; whether a chain came.
bool CheckSlotUse(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                  uint8_t slot, uint8_t mask, const AuthDigest& rootDigest) {
  helper.BoldBlue("\nTesting slot %u.", slot);
  // The mask sets the expectation and the read supplies the fact. Their four combinations are the
  // branches below: two agree and pass, two disagree and log rows.
  const bool expected = SlotInMask(mask, slot);
  const std::unique_ptr<CCertificateChain> chain =
      ReadCertificateChain(helper, transport, arguments.target, slot, arguments.unchunked, expected);
  if (chain && expected) {
    helper.Info("Slot %u contains certificate as indicated in SlotMask. ", slot);
    // Length is the chain's own field. An oversized chain is a fault, yet it still counts as
    // present for the result and for the later CHALLENGE check.
    if (chain->Length > kMaxCertChainSize) {
      helper.Line(TEST_STATUS_ERROR, "Certificate chain in slot %u exceeds max certificate chain size. Size of "
                                     "certificate is %u.",
                  slot, chain->Length);
      helper.LogAuthAssert(AUTH_CHAIN_SIZE);
    }
  } else if (chain) {
    // A chain in a slot the mask calls empty breaks three rules at once: the slot should be empty,
    // the request should have drawn an error, and the mask should have named the slot.
    helper.Line(TEST_STATUS_ERROR,
                "UUT returned a complete certificate for slot %u.  SlotMask indicates there is no certificate in this "
                "slot.",
                slot);
    helper.LogAuthAssert(AUTH_SLOT_EMPTY_OR_CHAIN);
    helper.LogAuthAssert(AUTH_CERTIFICATE_ERROR);
    helper.LogAuthAssert(AUTH_DIGESTS_SLOT_MASK);
  } else if (expected) {
    helper.Line(TEST_STATUS_ERROR,
                "There is a complete certificate in slot %u as indicated in slotMask. Did not succcessfully read full "
                "Certificate.",
                slot);
    helper.LogAuthAssert(AUTH_SLOT_EMPTY_OR_CHAIN);
    helper.LogAuthAssert(AUTH_CERTIFICATE_RESPONSE);
    helper.LogAuthAssert(AUTH_DIGESTS_SLOT_MASK);
  } else {
    helper.Info("UUT did not return certificate chain for slot %u.  This is expected behavior as indicated by SlotMask. ",
                slot);
  }
  // Depends on the chain alone and not on the mask, so a chain found in slot 2 has its root
  // checked even when the mask denies it. Slots 4 to 7 are exempt.
  if (chain && slot < kRootedSlots) CheckRootHash(helper, transport, arguments, slot, rootDigest);
  RefreshChainTest();
  return chain != nullptr;
}

// Challenges one slot and compares three views of the slots: the mask from DIGESTS, the mask in
// the CHALLENGE_AUTH answer and the chains really read. It needs the finished chains array, so it
// cannot run while slots are still being read.
void ChallengeSlot(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                   uint8_t slot, uint8_t mask, const std::array<bool, 8>& chains) {
  helper.BoldBlue("Sending CHALLENGE Request to slot %d\n", static_cast<int>(slot));
  _BRIDGE_NOTIFICATION notification{};
  _BRIDGE_NOTIFICATION timing{};
  RETURN_CODE timingStatus = 0;
  const AsyncTransferResult triple =
      transport.SendChallenge(notification, kAuthConnector, arguments.target, kAuthInterface, slot, timing, timingStatus);
  // The timing is judged before the response is fetched, from the values SendChallenge has just
  // filled in.
  helper.TranslateTestStatus(CheckChallengeTiming(helper, timingStatus, timing, arguments.unchunked, arguments.target));
  CheckPDDataSent(helper, triple, notification, "CHALLENGE", AUTH_CHALLENGE_RESPONSE);
  helper.Bold("Getting CHALLENGE_AUTH Response.");
  auto response = std::make_unique<_AUTH_CHALLENGE_AUTH_RESPONSE>();
  uint8_t expected = kAuthChallengeAuth;
  // An empty slot must answer with an error, and the assertion row for the header check changes
  // along with the expected type.
  if (!SlotInMask(mask, slot)) {
    helper.Bold("   Expected message type ERROR(0x7F).");
    expected = kAuthError;
  }
  const RETURN_CODE status = transport.AuthResponseChallengeAuth(*response, kAuthConnector, arguments.target,
                                                                 kAuthInterface);
  // The header is compared only after a successful read. The printout below runs either way and is
  // given the status as well.
  if (status >= 0)
    CheckResponseHeader(helper, response->Header, status, "CHALLENGE_AUTH", expected,
                        expected == kAuthChallengeAuth ? AUTH_CHALLENGE_RESPONSE : AUTH_CHALLENGE_ERROR);
  PrintChallengeAuthResponse(helper, status, *response);
  RefreshChainTest();
  // Param2 is taken as a slot mask only in a CHALLENGE_AUTH message, so an error answer, expected
  // or not, ends the work on this slot.
  if (response->Header.MessageType != kAuthChallengeAuth) return;
  helper.Bold("\nVerifying that CHALLENGE_AUTH SlotMasks match DIGESTS SlotMask.");
  const uint8_t answered = response->Header.Param2;
  if (answered == mask) {
    helper.Info("    CHALLENGE_AUTH response slot mask does match DIGESTS response slot mask");
  } else {
    helper.Line(TEST_STATUS_ERROR, "CHALLENGE_AUTH response slot mask does not match DIGESTS response slot mask.");
    helper.LogAuthAssert(AUTH_CHALLENGE_SLOT_MASK);
  }
  // Looks for slots the answer claims but whose chain was not read. With a mask naming slots 0 and
  // 1 and a chain in slot 0 alone, slot 1 is reported. This runs even if the two masks agreed,
  // since both could be wrong about the slot.
  for (unsigned j = 0; j < 8; ++j) {
    if (!SlotInMask(answered, j) || chains[j]) continue;
    helper.Line(TEST_STATUS_ERROR,
                "CHALLENGE_AUTH response slot mask specifies that slot %d should contain a certificate chain.  No "
                "certificate found in this slot.\n",
                static_cast<int>(j));
    helper.LogAuthAssert(AUTH_CHALLENGE_SLOT_MASK);
  }
}

}  // namespace

// Order matters: timing is enabled before the first request, the digests supply the mask, the mask
// judges the chain reads, and their outcome feeds the challenges.
void RunCertificateChainSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                              const AuthTestArguments& arguments, const AuthDigest& rootDigest) {
  helper.Bold("%s", kChainPurpose);
  EnableACBTiming(transport);

  helper.Bold("\nRetrieving Slotmask; sending GET_DIGESTS request.");
  _BRIDGE_NOTIFICATION notification{};
  SendCheckedGetDigests(helper, transport, arguments, notification, "GET_DIGEST");
  // Stands before the response is read, so that a product without authentication is dealt with
  // ahead of the digest checks.
  EndTestIfNotSupported(helper, notification);
  RefreshChainTest();

  auto digests = std::make_unique<_AUTH_DIGESTS_RESPONSE>();
  helper.Info("    Getting DIGEST RESPONSE.");
  ReadAndCheckDigests(helper, transport, *digests, arguments.target, kAuthDigests);
  helper.Info("    Retrieving Slotmask.");
  const uint8_t mask = digests->Header.Param2;
  // A missing slot 0 is logged without ending the test; the slots are still read and challenged.
  if (!SlotInMask(mask, 0)) {
    helper.Line(TEST_STATUS_ERROR, "Slot Mask indicates that there is no certificate in slot 0.");
    helper.LogAuthAssert(AUTH_SLOT0_POPULATED);
  }
  RefreshChainTest();

  helper.Bold("\nAttempting to read certificate chains 0 through 7. Error response expected for slots that are "
              "empty.\n");
  // Records what was actually read, whatever the mask said, and so serves as independent evidence
  // against the CHALLENGE_AUTH masks.
  std::array<bool, 8> chains{};
  for (uint8_t slot = 0; slot < 8; ++slot)
    chains[slot] = CheckSlotUse(helper, transport, arguments, slot, mask, rootDigest);
  // A second loop, because every challenge looks at the chains of all eight slots; merged with the
  // first, slot 0 would be judged before slots 1 to 7 had been read.
  for (uint8_t slot = 0; slot < 8; ++slot) ChallengeSlot(helper, transport, arguments, slot, mask, chains);
}
