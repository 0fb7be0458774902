// TD 1.5: the signed message and the byte order of r and s, the product kind
// from the leaf's ACD or the operator, and the slots challenged and judged
// over a scripted transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <authcrypto/p256_sign.h>
#include <authcrypto/sha256.h>
#include <bridgetests/bridge_device.h>
#include <corekit/exceptions.h>
#include <trusttests/challenge_test.h>

#include "auth_fixture.h"
#include "der_test_util.h"
#include "kind_operator.h"
#include "scripted_transport.h"

namespace authtest {
namespace {

using dertest::Bytes;
using dertest::Hex;

// A CHALLENGE for slot 1 and its CHALLENGE_AUTH signed with the good leaf's
// key over the request and the answer up to the signature, r and s each
// least significant byte first.
struct SignedChallenge {
  _AUTH_CHALLENGE_MESSAGE_HEADER request{};
  _AUTH_CHALLENGE_AUTH_RESPONSE response{};

  SignedChallenge() {
    CBridgeDevWrapper::InitAuthRequestChallenge(request, 1);
    response.Header = {0x01, 0x03, 0x01, 0x03};
    response.MinProtocolVersion = response.MaxProtocolVersion = 0x01;
    std::fill(std::begin(response.Salt), std::end(response.Salt), 0x5A);
    Bytes message(reinterpret_cast<const uint8_t*>(&request), reinterpret_cast<const uint8_t*>(&request) + 36);
    const auto* answer = reinterpret_cast<const uint8_t*>(&response);
    message.insert(message.end(), answer, answer + 104);
    const auto digest = ComputeSha256(message.size(), message.data());
    const Bytes key = dertest::ReadPkiFile("leaf_key.bin");
    uint8_t signature[64];
    EXPECT_TRUE(SignP256Digest(key.data(), digest.get(), signature));
    std::reverse_copy(signature, signature + 32, response.Signature);
    std::reverse_copy(signature + 32, signature + 64, response.Signature + 32);
  }
};

std::unique_ptr<CSignedCertificate> PkiCertificate(const std::string& name) {
  const Bytes der = dertest::ReadPkiFile(name + ".cer");
  return std::make_unique<CSignedCertificate>(der.data(), static_cast<uint32_t>(der.size()), true);
}

struct ChallengeSignatureCase {
  const char* name;
  void (*spoil)(SignedChallenge&);
  bool verifies;
};

class ChallengeSignature : public AuthFixture, public testing::WithParamInterface<ChallengeSignatureCase> {};

TEST_P(ChallengeSignature, CoversTheRequestAndTheAnswerBeforeTheSignature) {
  SignedChallenge exchange;
  GetParam().spoil(exchange);
  uint8_t message[kChallengeSignedBytes];
  const bool verified =
      VerifyChallengeSignature(*helper, exchange.request, exchange.response, message, *PkiCertificate("leaf"));
  EXPECT_EQ(verified, GetParam().verifies);
  EXPECT_EQ(Logged(TEST_STATUS_FAIL, "CHALLENGE RESPONSE is not signed with ECDSA, the leaf public key, or using NIST "
                                     "p256 sepc256r1 curve."),
            !GetParam().verifies);
  EXPECT_TRUE(rows.empty());
  // The message: the 36 request bytes, then the answer's first 104.
  EXPECT_EQ(0, std::memcmp(message, &exchange.request, 36));
  EXPECT_EQ(0, std::memcmp(message + 36, &exchange.response, 104));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChallengeSignature,
    testing::Values(ChallengeSignatureCase{"AsSigned", [](SignedChallenge&) {}, true},
                    ChallengeSignatureCase{"SignatureBitFlipped", [](SignedChallenge& e) { e.response.Signature[40] ^= 0x10; },
                                  false},
                    // r and s most significant byte first.
                    ChallengeSignatureCase{"HalvesNotReversed",
                                  [](SignedChallenge& e) {
                                    std::reverse(e.response.Signature, e.response.Signature + 32);
                                    std::reverse(e.response.Signature + 32, e.response.Signature + 64);
                                  },
                                  false},
                    // The whole 64 bytes reversed: s before r.
                    ChallengeSignatureCase{"ReversedAsOne",
                                  [](SignedChallenge& e) {
                                    std::reverse(e.response.Signature, e.response.Signature + 64);
                                  },
                                  false},
                    // The last signed byte of the answer and the nonce's last byte are covered.
                    ChallengeSignatureCase{"ContextHashChanged", [](SignedChallenge& e) { e.response.ContextHash[31] = 1; }, false},
                    ChallengeSignatureCase{"NonceChanged", [](SignedChallenge& e) { e.request.Nonce[31] ^= 1; }, false}),
    [](const testing::TestParamInfo<ChallengeSignatureCase>& info) { return std::string(info.param.name); });

TEST_F(AuthFixture, TheSignatureInputsAreLoggedAsTheVerifierTakesThem) {
  SignedChallenge exchange;
  uint8_t message[kChallengeSignedBytes];
  ASSERT_TRUE(VerifyChallengeSignature(*helper, exchange.request, exchange.response, message, *PkiCertificate("leaf")));
  Bytes signature(exchange.response.Signature, exchange.response.Signature + 64);
  std::reverse(signature.begin(), signature.begin() + 32);
  std::reverse(signature.begin() + 32, signature.end());
  EXPECT_TRUE(Logged(TEST_STATUS_INFO,
                     "\nThe CHALLENGE Signature is:\n" + HexBytes(signature.data(), signature.size())));
  EXPECT_TRUE(Logged(TEST_STATUS_INFO,
                     "The CHALLENGE content that is signed is:\n" + HexBytes(message, kChallengeSignedBytes)));
  // Another leaf's key does not verify the answer.
  EXPECT_FALSE(
      VerifyChallengeSignature(*helper, exchange.request, exchange.response, message, *PkiCertificate("leaf_slot1")));
}

// ---- the product kind ----

struct ProductKindCase {
  const char* name;
  std::optional<Bytes> acd;                // none: the leaf has no ACD
  std::optional<PromptSelections> answer;  // the operator's, when asked
  bool asked;
  ChallengeProductKinds kinds;
  const char* line;  // a line the case logs, or empty
  bool noKindLine = false;  // the VERSION TLV fits and names no kind
};

class ProductKind : public AuthFixture, public testing::WithParamInterface<ProductKindCase> {};

TEST_P(ProductKind, ComesFromTheVersionTlvOrTheOperator) {
  const ProductKindCase& c = GetParam();
  KindOperator person;
  person.answer = c.answer;
  context.pUserInput = &person;
  helper = std::make_unique<CAuthXhciHelper>(&context);
  const ChallengeProductKinds kinds =
      c.acd ? ProductKindsFromAcd(*helper, c.acd->data(), c.acd->size()) : ProductKindsFromAcd(*helper, nullptr, 0);
  EXPECT_EQ(kinds.usb, c.kinds.usb);
  EXPECT_EQ(kinds.pd, c.kinds.pd);
  EXPECT_EQ(kinds.cable, c.kinds.cable);
  EXPECT_EQ(person.asked != 0, c.asked);
  if (*c.line != '\0') { EXPECT_TRUE(logger.HasText(c.line)) << c.line; }
  EXPECT_EQ(Logged(TEST_STATUS_ERROR, "ACD Version does not identify UUT product type."), c.noKindLine);
  EXPECT_TRUE(rows.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProductKind,
    testing::Values(
        ProductKindCase{"NoAcd", std::nullopt, PromptSelections{3}, false, {},
                 "Could not identify Product type (USB,PD,cable); could not extract ACD from leaf certificate"},
        ProductKindCase{"PdProduct", Hex("00 01 40  01 02 00 00"), {}, false, {false, true, false}, " UUT is a PD product."},
        // Both a USB and a PD product: the Context Hash is still checked.
        ProductKindCase{"UsbAndPd", Hex("00 01 c0"), {}, false, {true, true, false},
                 "UUT is a USB Product. To test context hash; run TD 3.4"},
        ProductKindCase{"Cable", Hex("00 02 20 00"), {}, false, {false, false, true}, "UUT is a USB Cable."},
        ProductKindCase{"VersionNamesNoKind", Hex("00 01 1f"), PromptSelections{3}, true, {true, false, false},
                 "ACD Version does not identify UUT product type.", true},
        ProductKindCase{"NoVersionSinkChosen", Hex("01 02 00 00"), PromptSelections{1}, true, {false, true, false},
                 " Did not find TLV Version in ACD."},
        ProductKindCase{"NoVersionCableChosen", Hex("05 01 00"), PromptSelections{2}, true, {false, false, true}, ""},
        // No list handed back: the kind stays open.
        ProductKindCase{"NoList", Hex("01 01 00"), std::nullopt, true, {}, ""},
        // A first TLV that does not fit, or has no value byte, is no VERSION.
        ProductKindCase{"VersionRunsPast", Hex("00 05 40"), PromptSelections{0}, true, {false, true, false}, ""},
        ProductKindCase{"VersionWithoutValue", Hex("00 00 01 00"), PromptSelections{}, true, {}, ""},
        ProductKindCase{"OneByte", Hex("00"), PromptSelections{}, true, {}, ""}),
    [](const testing::TestParamInfo<ProductKindCase>& info) { return std::string(info.param.name); });

// ---- the test over a scripted transport ----

Bytes ChallengeChain() {
  const Bytes intermediate = dertest::ReadPkiFile("intermediate_ca.cer");
  const Bytes leaf = dertest::ReadPkiFile("leaf.cer");
  return Chain(static_cast<uint16_t>(36 + intermediate.size() + leaf.size()), {intermediate, leaf});
}

struct ChallengedSlotCase {
  const char* name;
  uint8_t mask;            // DIGESTS
  uint8_t answerSlots;     // answered with CHALLENGE_AUTH, the others with ERROR
  uint8_t answerMask;      // the CHALLENGE_AUTH slot mask
  std::vector<uint8_t> challenged;
  std::vector<unsigned> rows;
  size_t maskFailLines;    // "Slotmasks are not identical."
  bool ended;              // a run-time exception ends the test
};

class ChallengedSlots : public AuthFixture, public testing::WithParamInterface<ChallengedSlotCase> {};

TEST_P(ChallengedSlots, AreThoseOfZeroToThreeInTheMask) {
  const ChallengedSlotCase& c = GetParam();
  ScriptedTransport transport;
  transport.digests = DigestsFor(c.mask);
  transport.digestsSize = static_cast<RETURN_CODE>(transport.digests.size());
  transport.chain = ChallengeChain();
  transport.challengeAuthSlots = c.answerSlots;
  transport.challengeAuthMask = c.answerMask;
  bool ended = false;
  try {
    RunChallengeSteps(*helper, transport, AuthTestArguments{});
  } catch (const KXRunTimeException& e) {
    ended = true;
    EXPECT_STREQ(e.what(), "Unexpected message type 0x7F: expected 0x03.");
  }
  EXPECT_EQ(ended, c.ended);
  EXPECT_EQ(transport.challenged, c.challenged);
  EXPECT_EQ(SortedRows(), c.rows);
  size_t failLines = 0;
  for (const auto& line : logger.lines)
    failLines += line.status == TEST_STATUS_FAIL && line.text.find("Slotmasks are not identical.") != std::string::npos;
  EXPECT_EQ(failLines, c.maskFailLines);
  // The scripted answer is not signed: every slot that got that far fails its signature.
  EXPECT_EQ(Count("CHALLENGE RESPONSE is not signed with ECDSA, the leaf public key, or using NIST p256 sepc256r1 "
                  "curve."),
            c.ended ? 0u : c.challenged.size());
  EXPECT_EQ(transport.timingOn, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChallengedSlots,
    testing::Values(
        // Slot 7 is above 3.
        ChallengedSlotCase{"Mask81", 0x81, 0x81, 0x81, {0}, {}, 0, false},
        ChallengedSlotCase{"Slots0To3", 0x0F, 0x0F, 0x0F, {0, 1, 2, 3}, {}, 0, false},
        // Bit 0 clear in both masks: slot 2 alone, row 41 with the value 0.
        ChallengedSlotCase{"Slot2Only", 0x04, 0x04, 0x04, {2}, {AUTH_SLOT0_POPULATED}, 0, false},
        // Two bits differ: two fail lines, no row.
        ChallengedSlotCase{"MasksDifferInTwoBits", 0x01, 0x01, 0x31, {0}, {}, 2, false},
        // ERROR to slot 0: row 48 from the common check and from the type
        // check, and slot 1 is not challenged.
        ChallengedSlotCase{"ErrorEndsTheTest", 0x03, 0x02, 0x03, {0}, {AUTH_CHALLENGE_RESPONSE, AUTH_CHALLENGE_RESPONSE}, 0,
                 true}),
    [](const testing::TestParamInfo<ChallengedSlotCase>& info) { return std::string(info.param.name); });

// An answer read with no byte goes through the common header check (row 48
// among others) before its type ends the test (row 48 again).
TEST_F(AuthFixture, AnEmptyChallengeAuthAnswerIsJudgedTwice) {
  ScriptedTransport transport;
  transport.digests = DigestsFor(0x01);
  transport.digestsSize = static_cast<RETURN_CODE>(transport.digests.size());
  transport.challengeAuthEmpty = true;
  EXPECT_THROW(RunChallengeSteps(*helper, transport, AuthTestArguments{}), KXRunTimeException);
  // The zero header also breaks the common version and type rules.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), AUTH_CHALLENGE_RESPONSE), 2);
}

// An answer that could not be read has no header to judge: only its type
// (none) ends the test, with row 48 once.
TEST_F(AuthFixture, AChallengeAuthReadThatFailsIsNotJudgedAsAHeader) {
  ScriptedTransport transport;
  transport.digests = DigestsFor(0x01);
  transport.digestsSize = static_cast<RETURN_CODE>(transport.digests.size());
  transport.challengeAuthFails = true;
  EXPECT_THROW(RunChallengeSteps(*helper, transport, AuthTestArguments{}), KXRunTimeException);
  EXPECT_EQ(SortedRows(), (std::vector<unsigned>{AUTH_CHALLENGE_RESPONSE}));
}

// A chain that does not split to its end has no leaf: its last certificate's
// key is not used for the signature.
TEST_F(AuthFixture, AChainWithoutALeafIsNotUsedForTheSignature) {
  ScriptedTransport transport;
  transport.digests = DigestsFor(0x01);
  transport.digestsSize = static_cast<RETURN_CODE>(transport.digests.size());
  const Bytes intermediate = dertest::ReadPkiFile("intermediate_ca.cer");
  const Bytes leaf = dertest::ReadPkiFile("leaf.cer");
  transport.chain = Chain(static_cast<uint16_t>(36 + intermediate.size() + leaf.size() + 2), {intermediate, leaf, {0x05, 0x00}});
  transport.challengeAuthSlots = 0x01;
  transport.challengeAuthMask = 0x01;
  RunChallengeSteps(*helper, transport, AuthTestArguments{});
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR,
                     "Last Certificate in certificate chain indicates that it is not a leaf certificate. Cannot continue."));
  EXPECT_EQ(Count("CHALLENGE RESPONSE is not signed with ECDSA, the leaf public key, or using NIST p256 sepc256r1 curve."),
            0u);
  // The error line is all the slot logs; the certificate format test owns
  // what is wrong with the chain.
  EXPECT_TRUE(std::none_of(logger.lines.begin(), logger.lines.end(),
                           [](const auto& line) { return line.status == TEST_STATUS_FAIL; }));
  EXPECT_TRUE(rows.empty()) << testing::PrintToString(rows);
}

TEST_F(AuthFixture, TheChallengeTestChecksTheContextHashOfAPdProduct) {
  ScriptedTransport transport;
  transport.digests = DigestsFor(0x01);
  transport.digestsSize = static_cast<RETURN_CODE>(transport.digests.size());
  transport.chain = ChallengeChain();
  transport.challengeAuthSlots = 0x01;
  transport.challengeAuthMask = 0x01;
  transport.contextHash = 0x01;
  RunChallengeSteps(*helper, transport, AuthTestArguments{});
  EXPECT_EQ(SortedRows(), (std::vector<unsigned>{AUTH_CONTEXT_HASH_PD, AUTH_CONTEXT_HASH_ALT_MODE}));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "ContextHash is not set to zero."));
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "    Slot 5: both bits are not set."));
  size_t compared = 0;  // one line for each of the mask's eight bits
  for (const auto& line : logger.lines) compared += line.text.find(": both bits are ") != std::string::npos;
  EXPECT_EQ(compared, 8u);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "    Param1 in CHALLENGE_AUTH Response is equal to Param1 in CHALLENGE Request."));
}

TEST_F(AuthFixture, TheChallengeTestTellsAParam1ThatIsNotTheSlot) {
  ScriptedTransport transport;
  transport.digests = DigestsFor(0x01);
  transport.digestsSize = static_cast<RETURN_CODE>(transport.digests.size());
  transport.chain = ChallengeChain();
  transport.challengeAuthSlots = 0x01;
  transport.challengeAuthMask = 0x01;
  transport.challengeAuthParam1 = 0x02;
  RunChallengeSteps(*helper, transport, AuthTestArguments{});
  EXPECT_EQ(SortedRows(), (std::vector<unsigned>{AUTH_CHALLENGE_SLOT}));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Param1 in CHALLENGE_AUTH Response is not equal to Param1 in CHALLENGE Request: "
                                        "CHALLENGE.Param1=0x00, CHALLENGE_AUTH.Param1=0x02."));
}

}  // namespace
}  // namespace authtest
