// TD 1.4 over a scripted transport: the slot mask against the chains read,
// the 4096-byte limit, the root hash of slots 0 to 3 and the slot masks of
// the CHALLENGE_AUTH answers.
#include <gtest/gtest.h>

#include <algorithm>

#include <trusttests/certificate_chain_test.h>

#include "auth_fixture.h"
#include "scripted_transport.h"

namespace authtest {
namespace {

const AuthDigest kRoot = [] {
  AuthDigest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0xA0 + i);
  return d;
}();

// A chain of `length` bytes whose RootHash is `root`.
std::vector<uint8_t> RootedChain(uint16_t length, const AuthDigest& root = kRoot) {
  std::vector<uint8_t> chain = Chain(length, {std::vector<uint8_t>(length - 36u, 0x5A)});
  std::copy(root.begin(), root.end(), chain.begin() + 4);
  return chain;
}

struct SlotCase {
  const char* name;
  uint8_t mask;                                // DIGESTS
  std::map<uint8_t, std::vector<uint8_t>> chains;
  uint8_t challengeAuthSlots;                  // answered with CHALLENGE_AUTH
  uint8_t challengeAuthMask;
  std::vector<unsigned> rows;                  // sorted
  size_t rootChecks;
};

class CertificateChain : public AuthFixture, public testing::WithParamInterface<SlotCase> {};

TEST_P(CertificateChain, JudgesEverySlotByTheMask) {
  const SlotCase& c = GetParam();
  ScriptedTransport transport;
  transport.digests = DigestsFor(c.mask);
  transport.digestsSize = static_cast<RETURN_CODE>(transport.digests.size());
  transport.slotChains = c.chains;
  transport.onlySlotChains = true;
  transport.challengeAuthSlots = c.challengeAuthSlots;
  transport.challengeAuthMask = c.challengeAuthMask;
  RunCertificateChainSteps(*helper, transport, AuthTestArguments{}, kRoot);
  EXPECT_EQ(SortedRows(), c.rows);
  EXPECT_EQ(transport.challenged, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  size_t rootChecks = 0;
  for (const auto& line : logger.lines) rootChecks += line.text.find("is a Orvane Slot") != std::string::npos;
  EXPECT_EQ(rootChecks, c.rootChecks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateChain,
    testing::Values(
        // Slots 0 and 5: only slot 0's root is checked; six slots expect ERROR.
        SlotCase{"Slots0And5", 0x21, {{0, RootedChain(100)}, {5, RootedChain(100)}}, 0x21, 0x21, {}, 1},
        SlotCase{"Chain4096", 0x01, {{0, RootedChain(4096)}}, 0x01, 0x01, {}, 1},
        SlotCase{"Chain4097", 0x01, {{0, RootedChain(4097)}}, 0x01, 0x01, {AUTH_CHAIN_SIZE}, 1},
        SlotCase{"WrongRootHash", 0x01, {{0, RootedChain(100, AuthDigest{})}}, 0x01, 0x01, {AUTH_ROOTED_SLOTS}, 1},
        // A chain the mask does not name: still root-checked, and it counts
        // as a chain for the CHALLENGE_AUTH masks. The chain read's own
        // checks add row 45 twice for each of its two CERTIFICATE answers.
        SlotCase{"ChainOutsideTheMask", 0x01, {{0, RootedChain(100)}, {2, RootedChain(100)}}, 0x01, 0x05,
                 {AUTH_SLOT_EMPTY_OR_CHAIN, AUTH_CERTIFICATE_ERROR, AUTH_CERTIFICATE_ERROR, AUTH_CERTIFICATE_ERROR,
                  AUTH_CERTIFICATE_ERROR, AUTH_CERTIFICATE_ERROR, AUTH_DIGESTS_SLOT_MASK, AUTH_CHALLENGE_SLOT_MASK},
                 2},
        // The read's own checks add row 46 twice for the ERROR answer.
        SlotCase{"NamedSlotWithoutChain", 0x03, {{0, RootedChain(100)}}, 0x03, 0x03,
                 {AUTH_SLOT_EMPTY_OR_CHAIN, AUTH_CERTIFICATE_RESPONSE, AUTH_CERTIFICATE_RESPONSE,
                  AUTH_CERTIFICATE_RESPONSE, AUTH_DIGESTS_SLOT_MASK, AUTH_CHALLENGE_SLOT_MASK, AUTH_CHALLENGE_SLOT_MASK},
                 1},
        // Slot 0 empty: row 41 once, and every slot is still read.
        SlotCase{"Slot0Empty", 0x02, {{1, RootedChain(100)}}, 0x02, 0x02, {AUTH_SLOT0_POPULATED}, 1},
        SlotCase{"ChallengeMaskDiffers", 0x01, {{0, RootedChain(100)}}, 0x01, 0x00, {AUTH_CHALLENGE_SLOT_MASK}, 1},
        // CHALLENGE_AUTH from an empty slot: the common check's row, and its
        // mask is still compared.
        SlotCase{"ChallengeAuthFromEmptySlot", 0x01, {{0, RootedChain(100)}}, 0x81, 0x01, {AUTH_CHALLENGE_ERROR}, 1}),
    [](const testing::TestParamInfo<SlotCase>& info) { return std::string(info.param.name); });

TEST_F(AuthFixture, TheChainTestSaysWhichSlotsHoldChains) {
  ScriptedTransport transport;
  transport.digests = DigestsFor(0x01);
  transport.digestsSize = static_cast<RETURN_CODE>(transport.digests.size());
  transport.slotChains = {{0, RootedChain(100)}};
  transport.onlySlotChains = true;
  transport.challengeAuthSlots = 0x01;
  transport.challengeAuthMask = 0x01;
  RunCertificateChainSteps(*helper, transport, AuthTestArguments{}, kRoot);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "Slot 0 contains certificate as indicated in SlotMask. "));
  EXPECT_TRUE(Logged(TEST_STATUS_INFO,
                     "UUT did not return certificate chain for slot 3.  This is expected behavior as indicated by "
                     "SlotMask. "));
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "   The root certificate hash matches the Orvane root Certificate hash."));
  EXPECT_EQ(Count("   Expected message type ERROR(0x7F)."), 7u);
  EXPECT_EQ(transport.timingOn, 1);
}

// An answer read with no byte is still judged: its header is no CHALLENGE_AUTH.
TEST_F(AuthFixture, AnEmptyChallengeAuthAnswerIsJudged) {
  ScriptedTransport transport;
  transport.digests = DigestsFor(0x01);
  transport.digestsSize = static_cast<RETURN_CODE>(transport.digests.size());
  transport.slotChains = {{0, RootedChain(100)}};
  transport.onlySlotChains = true;
  transport.challengeAuthEmpty = true;
  RunCertificateChainSteps(*helper, transport, AuthTestArguments{}, kRoot);
  EXPECT_NE(std::count(rows.begin(), rows.end(), AUTH_CHALLENGE_RESPONSE), 0);
}

}  // namespace
}  // namespace authtest
