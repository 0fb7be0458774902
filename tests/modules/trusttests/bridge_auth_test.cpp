// Authentication messages through the simulated compliance bridge: the bytes
// of the requests, the two-step DIGESTS read, the nonces, the transport's
// timing read in both notification orders and without timing, the frame's
// start and set-up, and the operator's choices of target and partner.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <authcrypto/p256.h>
#include <authcrypto/sha256.h>
#include <benchcore/UserInput.h>
#include <certificates/signed_certificate.h>
#include <corekit/exceptions.h>
#include <trusttests/exports.h>
#include <trusttests/frame.h>
#include <trusttests/transport.h>

#include "auth_fixture.h"

namespace authtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Adds the bridge wrapper to the fixture. Tests that talk to the bridge directly call Start; those
// that run a whole TD test or expect the wrapper to fail call Plug alone.
class AcbTest : public AuthFixture {
 protected:
  void Start(const char* profile = "acb-good") {
    // An ASSERT inside Plug leaves only Plug. This wrapper stops Start as well, before it uses a
    // device that was not set up.
    ASSERT_NO_FATAL_FAILURE(Plug(profile));
    ASSERT_TRUE(acb);
    // Built last, since Plug replaces the context with one that holds the services and the device
    // under test.
    wrapper = std::make_unique<CACBDevWrapper>(&context);
  }
  void TearDown() override {
    // Goes before the base TearDown, which frees the services that the wrapper's context points
    // to.
    wrapper.reset();
    AuthFixture::TearDown();
  }
  // An abort line holds the text.
  bool AbortedWith(const std::string& text) const {
    return std::any_of(logger.lines.begin(), logger.lines.end(), [&](const auto& line) {
      // Tests the abort bit rather than equality, so a line with further status bits set still
      // counts. The text may stand anywhere in the line.
      return (line.status & TEST_STATUS_ABORT) != 0 && line.text.find(text) != std::string::npos;
    });
  }
  // Each relayed entry pairs the target with the message bytes. With nothing relayed this gives an
  // empty message, so a comparison fails instead of reading back() of an empty list.
  Bytes LastRelayed() const { return acb->Relayed().empty() ? Bytes{} : acb->Relayed().back().second; }

  std::unique_ptr<CACBDevWrapper> wrapper;
};

TEST_F(AcbTest, RequestsCarryTheirBytesToTheTarget) {
  Start();
  _BRIDGE_NOTIFICATION n{};
  // The qualified name calls the base class's version directly, past anything CACBDevWrapper
  // declares under the same name.
  ASSERT_TRUE(AsyncTransferCompleted(wrapper->CBridgeDevWrapper::AuthRequestGetCertificate(n, 1, 0, 0, 0, 0, 512)));
  // The length 512 is 0200h and travels least significant byte first, hence 00 02 at the end; the
  // two bytes before it are the offset 0.
  EXPECT_EQ(LastRelayed(), (Bytes{0x01, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(acb->Relayed().back().first, 0);
  ASSERT_TRUE(AsyncTransferCompleted(wrapper->CBridgeDevWrapper::AuthRequestGetDigests(n, 1, 1, 0)));
  EXPECT_EQ(LastRelayed(), (Bytes{0x01, 0x81, 0x00, 0x00}));
  // The target goes beside the message, not in it: the same four bytes would be sent for target 0.
  EXPECT_EQ(acb->Relayed().back().first, 1);
  EXPECT_EQ(n.bNotificationType, 0x02);
  EXPECT_EQ(n.bParam3, 0x00);
  ASSERT_TRUE(AsyncTransferCompleted(wrapper->CBridgeDevWrapper::AuthRequestChallenge(n, 1, 0, 0, 1)));
  const Bytes challenge = LastRelayed();
  // Four header bytes and a 32-byte nonce. The nonce is new each time, so only the header is
  // compared with fixed bytes.
  ASSERT_EQ(challenge.size(), 36u);
  EXPECT_EQ(Bytes(challenge.begin(), challenge.begin() + 4), (Bytes{0x01, 0x83, 0x01, 0x00}));
}

TEST_F(AcbTest, DigestsAreReadInTwoSteps) {
  Start();
  _BRIDGE_NOTIFICATION n{};
  ASSERT_TRUE(AsyncTransferCompleted(wrapper->CBridgeDevWrapper::AuthRequestGetDigests(n, 1, 0, 0)));
  _AUTH_DIGESTS_RESPONSE response;
  // Param2 is 13h, with bits 0, 1 and 4 set, so three digests follow the header: 4 + 3 x 32 = 100.
  // The length depends on that mask, which is why the header has to be read first.
  EXPECT_EQ(wrapper->CBridgeDevWrapper::AuthResponseDigests(response, 1, 0, 0), 100);
  EXPECT_EQ(response.Header.Param2, 0x13);
  const Bytes& chain = acb->Partner(0)->Chain(1);
  const auto digest = ComputeSha256(chain.size(), chain.data());
  // The digest is taken over the whole chain of slot 1 and compared with what the bridge
  // delivered, so it does not rest on a stored constant.
  EXPECT_EQ(0, std::memcmp(response.Digests[1], digest.get(), 32));
  // Index 3 is the first place after the three digests. The record is not initialised in this
  // test, so the zero must come from its type or from the read.
  EXPECT_EQ(response.Digests[3][0], 0);  // the rest of the record stays clear
}

TEST_F(AcbTest, AnErrorAnswerIsReturnedAfterItsHeader) {
  Start();
  _BRIDGE_NOTIFICATION n{};
  // Version 02h in place of 01h makes the responder refuse. The request itself still completes;
  // the refusal shows only in the answer.
  const _AUTH_MESSAGE_HEADER wrongVersion{0x02, 0x81, 0x00, 0x00};
  ASSERT_TRUE(AsyncTransferCompleted(wrapper->CBridgeDevWrapper::AuthRequestGetDigests(n, 1, 0, 0, wrongVersion)));
  _AUTH_DIGESTS_RESPONSE response;
  // The return value counts bytes read, so an error answer is a short success of 4 rather than a
  // negative status. Callers must look at MessageType to tell the two apart.
  EXPECT_EQ(wrapper->CBridgeDevWrapper::AuthResponseDigests(response, 1, 0, 0), 4);
  EXPECT_EQ(response.Header.MessageType, 0x7F);
  EXPECT_EQ(response.Header.Param1, 0x02);
}

TEST_F(AcbTest, ACertificateReadOfLengthZeroAsksForTheHeader) {
  Start();
  _BRIDGE_NOTIFICATION n{};
  // One request serves the three reads below: its answer stays readable, and each read chooses how
  // much of it to take.
  ASSERT_TRUE(AsyncTransferCompleted(wrapper->CBridgeDevWrapper::AuthRequestGetCertificate(n, 1, 0, 0, 0, 0, 40)));
  _AUTH_CERTIFICATE_RESPONSE response;
  EXPECT_EQ(wrapper->CBridgeDevWrapper::AuthResponseCertificate(response, 1, 0, 0, 0), 4);
  // The length counts certificate bytes only; the header comes on top, so 40 gives 44.
  EXPECT_EQ(wrapper->CBridgeDevWrapper::AuthResponseCertificate(response, 1, 0, 0, 40), 44);
  // A length beyond the record is read only as far as the record holds.
  EXPECT_EQ(wrapper->CBridgeDevWrapper::AuthResponseCertificate(response, 1, 0, 0, 0xFFFF), 44);
}

// The simulated responder's challenge answer is signed by its slot's leaf
// key over the request and the answer up to the signature, r and s each
// least significant byte first.
TEST_F(AcbTest, TheChallengeAnswerVerifiesWithTheLeafKey) {
  Start();
  _BRIDGE_NOTIFICATION n{};
  _AUTH_CHALLENGE_MESSAGE_HEADER request;
  // The request is built here and kept, because the signature covers its nonce and the check below
  // needs the very bytes that were sent.
  CBridgeDevWrapper::InitAuthRequestChallenge(request, 1);
  ASSERT_TRUE(AsyncTransferCompleted(wrapper->CBridgeDevWrapper::AuthRequestChallenge(n, 1, 0, 0, request)));
  _AUTH_CHALLENGE_AUTH_RESPONSE response;
  // 104 bytes that are signed and a 64-byte signature make 168.
  ASSERT_EQ(wrapper->CBridgeDevWrapper::AuthResponseChallengeAuth(response, 1, 0, 0), 168);
  EXPECT_EQ(response.Header.MessageType, 0x03);
  EXPECT_EQ(response.Header.Param2, 0x13);
  const CSignedCertificate leaf =
      CSignedCertificate::Import((kxtest::SourceDir() / "tests/tools/testpki/pki/testonly_leaf_slot1.cer").c_str());
  uint8_t key[64];
  ASSERT_TRUE(leaf.GetPublicKey(key));
  // Starts with the 36 request bytes, to which the first 104 of the answer are added: 140 bytes in
  // this order. Swapping the two parts would change the digest.
  Bytes message(reinterpret_cast<const uint8_t*>(&request), reinterpret_cast<const uint8_t*>(&request) + 36);
  const auto* answer = reinterpret_cast<const uint8_t*>(&response);
  message.insert(message.end(), answer, answer + 104);
  const auto digest = ComputeSha256(message.size(), message.data());
  uint8_t signature[64];
  // r and s are reversed each in its own half. Reversing all 64 bytes at once would also swap r
  // with s.
  std::reverse_copy(response.Signature, response.Signature + 32, signature);
  std::reverse_copy(response.Signature + 32, response.Signature + 64, signature + 32);
  EXPECT_EQ(VerifyP256Signature(key, digest.get(), signature), 1);
  // As the message carries them, r and s do not verify.
  EXPECT_EQ(VerifyP256Signature(key, digest.get(), response.Signature), 0);
}

TEST(NonceTest, TwoNoncesDifferAndANullBufferThrows) {
  _AUTH_CHALLENGE_MESSAGE_HEADER a, b;
  CBridgeDevWrapper::InitAuthRequestChallenge(a, 2);
  CBridgeDevWrapper::InitAuthRequestChallenge(b, 2);
  // The header depends on the slot alone, so the two are equal; the difference has to be in the
  // nonce.
  EXPECT_EQ(0, std::memcmp(&a.Header, &b.Header, 4));
  EXPECT_NE(0, std::memcmp(a.Nonce, b.Nonce, 32));
  // Caught by hand so that the message can be compared; ADD_FAILURE covers the path where nothing
  // is thrown.
  try {
    CBridgeDevWrapper::GenerateNonce(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "NULL buffer: Cannot generate Nonce.");
  }
}

// ---- the transport's timing read ----

struct OrderCase {
  // The name of a bench device. The two used differ in which notification comes first, and the
  // test expects the same result from both.
  const char* profile;
};

class TimingReadTest : public AcbTest, public testing::WithParamInterface<OrderCase> {};

TEST_P(TimingReadTest, EachNotificationEndsWhereItsTypeSays) {
  Start(GetParam().profile);
  // Without this switch SendGetDigests makes no timing read, as WithTimingOffNoTimingReadIsMade
  // shows.
  ASSERT_GE(wrapper->EnableTiming(1), 0);
  EXPECT_TRUE(acb->TimingEnabled());
  _BRIDGE_NOTIFICATION n{}, timing{};
  RETURN_CODE timingStatus = 0;
  // The two notifications may arrive in either order and are sorted by type: 02h has to end in n
  // and F0h in timing, whichever was read first.
  const AsyncTransferResult triple = wrapper->SendGetDigests(n, 1, 0, 0, timing, timingStatus);
  EXPECT_TRUE(AsyncTransferCompleted(triple));
  EXPECT_GE(timingStatus, 0);
  EXPECT_EQ(n.bNotificationType, 0x02);
  EXPECT_EQ(n.bParam3, 0x00);
  EXPECT_EQ(timing.bNotificationType, 0xF0);
  EXPECT_EQ(timing.bParam1, 10);  // the partner's response time
  // Looks at the lowest bit alone, so other bits of bParam3 may be set without failing the test.
  EXPECT_EQ(timing.bParam3 & 1, 1);
  ASSERT_GE(wrapper->EnableTiming(0), 0);
  EXPECT_FALSE(wrapper->TimingEnabled());
}

INSTANTIATE_TEST_SUITE_P(Orders, TimingReadTest,
                         testing::Values(OrderCase{"acb-good"}, OrderCase{"acb-good-timing-first"}),
                         [](const testing::TestParamInfo<OrderCase>& info) {
                           return std::string(info.param.profile) == "acb-good" ? "PdFirst" : "TimingFirst";
                         });

TEST_F(AcbTest, WithTimingOffNoTimingReadIsMade) {
  Start("acb-good-timing-first");
  // Timing starts with marker bytes. If 11h is still there afterwards, nothing was written over
  // it, even on the profile that sends timing first.
  _BRIDGE_NOTIFICATION n{}, timing{0x11, 0x22, 0x33, 0x44};
  RETURN_CODE timingStatus = 0;
  EXPECT_TRUE(AsyncTransferCompleted(wrapper->SendGetDigests(n, 1, 0, 0, timing, timingStatus)));
  // Preset to 0, so this value shows that the call stored a status of its own for the read it left
  // out.
  EXPECT_EQ(U(timingStatus), 0x90000000u);
  EXPECT_EQ(n.bNotificationType, 0x02);
  EXPECT_EQ(timing.bNotificationType, 0x11);
}

TEST_F(AcbTest, APlainBridgeIsNoAcb) {
  ASSERT_NO_FATAL_FAILURE(Plug("plain-bridge"));
  try {
    CACBDevWrapper plain(&context);
    ADD_FAILURE() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "USB Type-C\u2122 Bridge is not an ACB Compliance Device.");
  }
  // The same failure seen from a whole TD test: the exception does not leave it but becomes an
  // abort line with the same text.
  Auth_TD_1_01_DigestQueryAndCertificateChainReadTest(&context, 0, 0, 0);
  EXPECT_TRUE(AbortedWith("USB Type-C\u2122 Bridge is not an ACB Compliance Device."));
}

// Without the root certificate in the working folder TD 1.3 ends before it
// sets the bridge up.
TEST_F(AcbTest, TheFormatTestEndsWithoutARootCertificate) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-good"));
  const std::filesystem::path here = std::filesystem::current_path();
  const std::filesystem::path empty =
      std::filesystem::temp_directory_path() / ("auth-format-no-root-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  // The working folder belongs to the whole process, so it is put back right after the call,
  // before the empty folder is removed and before other tests look for their files.
  std::filesystem::current_path(empty);
  Auth_TD_1_03_CertificateFormatTest(&context, 0, 0, 0);
  std::filesystem::current_path(here);
  std::filesystem::remove_all(empty);
  EXPECT_TRUE(AbortedWith("Couldn't load Orvane root certificate."));
  // Neither the version line nor the purpose text was logged, which shows that the test ended
  // before those steps and not merely before a request.
  EXPECT_FALSE(std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& line) {
    return line.text.find("ACB Version number") != std::string::npos ||
           line.text.find("Purpose of Certificate Format Test") != std::string::npos;
  }));
  EXPECT_TRUE(acb->Relayed().empty());
}

// ---- the frame ----

TEST_F(AcbTest, AnInvalidTargetEndsTheStartBeforeAnyRequest) {
  Start();
  try {
    // Targets run from 0 to 2, so 3 is the first invalid one. The last two arguments are 1 so that
    // a set-up, had it run, would show in the bridge state checked below.
    Auth_TD_1_01_DigestQueryAndCertificateChainReadTest(&context, 3, 1, 1);
    ADD_FAILURE() << "the start's status did not leave the test";
  } catch (RETURN_CODE code) {
    EXPECT_EQ(U(code), 0x90000000u);
  }
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Internal error - invalid SOP target (3).\n"));
  EXPECT_TRUE(acb->Relayed().empty());
  EXPECT_FALSE(acb->Unchunked());
  EXPECT_EQ(acb->CableTestMode(), 0);
}

TEST_F(AcbTest, AnAcbThatDoesNotTellItsVersionAbortsTheTest) {
  ASSERT_NO_FATAL_FAILURE(Plug("acb-stalls-version"));
  Auth_TD_1_01_DigestQueryAndCertificateChainReadTest(&context, 0, 0, 0);
  // The expected text stops before the status digits, so the test does not depend on which error
  // the stall produces.
  EXPECT_TRUE(AbortedWith("Couldn't get version number of ACB.  Aborting test. (status = 0x"));
  EXPECT_TRUE(acb->Relayed().empty());
}

struct SetupCase {
  const char* name;
  // Target 0 is SOP, 1 is SOP' and 2 is SOP''; the other two are flags handed to SetupACB in this
  // order.
  uint8_t target, unchunked, rdOnly;
  const char* capabilities;
  const char* cable;
};

class SetupTest : public AcbTest, public testing::WithParamInterface<SetupCase> {};

TEST_P(SetupTest, SetsTheAcbUpForTheProduct) {
  const SetupCase& c = GetParam();
  Start();
  SetupACB(*helper, *wrapper, c.target, c.unchunked, c.rdOnly);
  EXPECT_EQ(acb->Unchunked(), c.unchunked != 0);
  // Even at SOP, where no cable is tested, the mode follows rdOnly: SopRdOnly expects 1 here
  // although its log names no port partner.
  EXPECT_EQ(acb->CableTestMode(), c.rdOnly);  // sent for every target
  EXPECT_TRUE(logger.HasText(c.capabilities));
  EXPECT_TRUE(logger.HasText(c.cable));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupTest,
    testing::Values(SetupCase{"SopRdOnly", 0, 1, 1, "ACB capabilites set to:\n    Unchunked extended messages supported\n",
                              "\n"},
                    SetupCase{"CableRdOnly", 1, 0, 1,
                              "ACB capabilites set to:\n    Unchunked extended messages NOT supported\n",
                              "    Cable testing with Rd only port partner\n\n"},
                    SetupCase{"CablePd", 2, 0, 0,
                              "ACB capabilites set to:\n    Unchunked extended messages NOT supported\n",
                              "    Cable testing with PD 3.0 port partner\n\n"}),
    [](const testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

// ---- the operator's choices ----

// Answers a list with a fixed index and notes what it was asked.
class ChoosingOperator : public CUserInput {
 public:
  explicit ChoosingOperator(uint32_t choice) : choice_(choice) {}
  // Notes the question before it answers, and reports success whatever the index, so a choice
  // outside the list reaches the caller unchecked. The items pointer may be null; the last list
  // shown is then kept.
  RETURN_CODE GetSelectionFromList(const char* prompt, const PromptNarrowItems* items, uint32_t* index, uint32_t,
                                   CTUGuiEvent*, WINDOW_ARGS*) override {
    asked.push_back(prompt);
    if (items != nullptr) shown = *items;
    *index = choice_;
    return 0;
  }
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent*, const char16_t*, WINDOW_ARGS*) override {
    return 0;
  }
  RETURN_CODE TerminateDialog() override { return 0; }

  std::vector<std::string> asked;
  PromptNarrowItems shown;

 private:
  uint32_t choice_;
};

struct ChoiceCase {
  const char* name;
  bool partner;     // the partner question, else the target's
  uint8_t target;   // for the partner question
  uint32_t choice;
  uint8_t stored;   // the byte afterwards (it starts at 9)
  // Also selects the branch of the test: empty means that no question may be asked at all.
  const char* title;  // empty: no question
};

class OperatorChoiceTest : public AuthFixture, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(OperatorChoiceTest, StoresTheChoice) {
  const ChoiceCase& c = GetParam();
  ChoosingOperator choosing(c.choice);
  context.pUserInput = &choosing;
  // Neither 0, 1 nor 2, so a byte that was left alone can be told from a stored choice.
  unsigned char value = 9;
  const TEST_STATUS status =
      c.partner ? AuthGetPortPartnerType(&context, c.target, &value) : AuthGetSOPTargetType(&context, &value);
  // The operator is a local of this test while the context lives on until the fixture goes, so the
  // pointer is cleared before it can dangle.
  context.pUserInput = nullptr;
  EXPECT_EQ(status, TEST_STATUS_SUCCESS);
  EXPECT_EQ(value, c.stored);
  if (*c.title == '\0') {
    EXPECT_TRUE(choosing.asked.empty());
  } else {
    // A vector of exactly one title, so asking twice fails as well.
    EXPECT_EQ(choosing.asked, std::vector<std::string>{c.title});
    const PromptNarrowItems items = c.partner ? PromptNarrowItems{"PD 3.0", "Rd-only (adapter)"}
                                              : PromptNarrowItems{"SOP", "SOP'", "SOP''"};
    EXPECT_EQ(choosing.shown, items);
  }
}

// Choice 3 lies past the three targets, so the byte keeps its 9 although the status is still
// success. At target 0 the choice 1 is never used and 0 is stored without a question. Target 5
// gets the SOP'' title, so in the partner question a number other than 0 and 1 is not refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, OperatorChoiceTest,
    testing::Values(ChoiceCase{"SopDoublePrime", false, 0, 2, 2, "Select UUT Type"},
                    ChoiceCase{"NoValidChoice", false, 0, 3, 9, "Select UUT Type"},
                    ChoiceCase{"PartnerAtSopNotAsked", true, 0, 1, 0, ""},
                    ChoiceCase{"RdOnlyAtSopPrime", true, 1, 1, 1, "Select Port Partner Type for cable (SOP')"},
                    ChoiceCase{"PdAtSopDoublePrime", true, 2, 0, 0, "Select Port Partner Type for cable (SOP'')"},
                    ChoiceCase{"TargetFiveAsksAsSopDoublePrime", true, 5, 1, 1,
                               "Select Port Partner Type for cable (SOP'')"}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace authtest
