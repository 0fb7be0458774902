// TD 4.1: the leaf keys compared within a sample and between samples (a key
// twice in the second sample, keys shared by two samples, empty samples), and
// the test over a scripted transport whose operator swaps the sample.
#include <gtest/gtest.h>

#include <corekit/exceptions.h>
#include <trusttests/private_key_test.h>

#include "auth_fixture.h"
#include "der_test_util.h"
#include "kind_operator.h"
#include "scripted_transport.h"

namespace authtest {
namespace {

using dertest::Bytes;

// The chain of the intermediate and the named leaf of the test PKI.
Bytes LeafChainBytes(const std::string& leafName) {
  const Bytes intermediate = dertest::ReadPkiFile("intermediate_ca.cer");
  const Bytes leaf = dertest::ReadPkiFile(leafName + ".cer");
  return Chain(static_cast<uint16_t>(36 + intermediate.size() + leaf.size()), {intermediate, leaf});
}

std::unique_ptr<CCertificateChain> LeafChain(const std::string& leafName) {
  auto chain = std::make_unique<CCertificateChain>();
  chain->Bytes = LeafChainBytes(leafName);
  chain->TakeHeader(chain->Bytes.data());
  chain->SplitCertificates();
  return chain;
}

// Items by the leaves of their chains.
std::vector<PrivateKeyItem> KeyItems(const std::vector<std::vector<std::string>>& leaves) {
  std::vector<PrivateKeyItem> items;
  for (const auto& names : leaves) {
    PrivateKeyItem item;
    for (const std::string& name : names) item.chains.push_back(LeafChain(name));
    items.push_back(std::move(item));
  }
  return items;
}

TEST(LeafKeyTest, IsTheSubjectPublicKeyBitStringOfTheLastCertificate) {
  const Bytes key = LeafKeyOf(*LeafChain("leaf"));
  ASSERT_EQ(key.size(), 68u);  // 03 42 00 04 X Y
  EXPECT_EQ(key[0], 0x03);
  EXPECT_EQ(key[3], 0x04);
  // The same key in another certificate is the same key; another key is not.
  EXPECT_EQ(LeafKeyOf(*LeafChain("variant_leaf_same_key")), key);
  EXPECT_NE(LeafKeyOf(*LeafChain("leaf_slot1")), key);
  CCertificateChain empty;
  EXPECT_THROW(LeafKeyOf(empty), KXRunTimeException);
}

struct KeyComparisonCase {
  const char* name;
  std::vector<std::vector<std::string>> items;  // three samples' leaves
  std::vector<unsigned> rows;                   // sorted
};

class KeyComparison : public AuthFixture, public testing::WithParamInterface<KeyComparisonCase> {};

TEST_P(KeyComparison, FindsKeysUsedTwice) {
  const std::vector<PrivateKeyItem> items = KeyItems(GetParam().items);
  for (const PrivateKeyItem& item : items) CheckKeysWithinItem(*helper, item);
  CheckKeysBetweenItems(*helper, items, 0, 1);
  CheckKeysBetweenItems(*helper, items, 0, 2);
  CheckKeysBetweenItems(*helper, items, 1, 2);
  EXPECT_EQ(SortedRows(), GetParam().rows);
  EXPECT_EQ(Count("Duplicate key found in Product."),
            static_cast<size_t>(std::count(rows.begin(), rows.end(), AUTH_KEYS_DIFFER)));
  EXPECT_EQ(Count("Duplicate key found in different Product."),
            static_cast<size_t>(std::count(rows.begin(), rows.end(), AUTH_KEY_NOT_SHARED)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyComparison,
    testing::Values(
        KeyComparisonCase{"AllDifferent",
                {{"leaf", "leaf_slot1"}, {"sample2_leaf_slot0", "sample2_leaf_slot1"}, {"sample3_leaf_slot0"}},
                {}},
        // Twice in item 1: row 38 for it, and the pair (0, 1) counts the
        // repeat once for every chain of item 0; the pair (1, 2) nothing.
        KeyComparisonCase{"TwiceInTheSecondSample",
                {{"sample3_leaf_slot0", "sample3_leaf_slot1"}, {"leaf", "variant_leaf_same_key"}, {"leaf_slot4"}},
                {AUTH_KEYS_DIFFER, AUTH_KEY_NOT_SHARED, AUTH_KEY_NOT_SHARED}},
        // Twice in item 0: the pairs see one key of it at a time.
        KeyComparisonCase{"TwiceInTheFirstSample", {{"leaf", "variant_leaf_same_key"}, {"leaf_slot1"}, {"leaf_slot4"}},
                {AUTH_KEYS_DIFFER}},
        // Items 0 and 2 share a key: only their pair tells it.
        KeyComparisonCase{"SharedBySamplesOneAndThree", {{"leaf", "leaf_slot1"}, {"sample2_leaf_slot0"}, {"variant_leaf_same_key"}},
                {AUTH_KEY_NOT_SHARED}},
        KeyComparisonCase{"EmptySamples", {{}, {}, {}}, {}}),
    [](const testing::TestParamInfo<KeyComparisonCase>& info) { return std::string(info.param.name); });

TEST_F(AuthFixture, AnItemIndexOutOfRangeEndsTheComparison) {
  const std::vector<PrivateKeyItem> items = KeyItems({{"leaf"}, {"leaf"}});
  try {
    CheckKeysBetweenItems(*helper, items, 0, 2);
    FAIL() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Interal error: indexes must be less than 2. (first=0, second=2)");
  }
  EXPECT_TRUE(rows.empty());
}

// The operator swaps samples: each swap serves the next sample's chains and
// slot mask.
class PrivateKeyRun : public AuthFixture {
 protected:
  void Serve(uint8_t mask, const std::map<uint8_t, std::string>& leaves) {
    transport.digests = DigestsFor(mask);
    transport.digestsSize = static_cast<RETURN_CODE>(transport.digests.size());
    transport.slotChains.clear();
    for (const auto& [slot, leaf] : leaves) transport.slotChains[slot] = LeafChainBytes(leaf);
  }
  void Run(std::vector<std::pair<uint8_t, std::map<uint8_t, std::string>>> samples) {
    transport.onlySlotChains = true;
    Serve(samples[0].first, samples[0].second);
    size_t next = 1;
    person.onMessage = [&] {
      askedAtSwap.push_back(transport.asked.size());
      if (next < samples.size()) {
        Serve(samples[next].first, samples[next].second);
        ++next;
      }
    };
    context.pUserInput = &person;
    helper = std::make_unique<CAuthXhciHelper>(&context);
    try {
      RunPrivateKeySteps(*helper, transport, AuthTestArguments{});
    } catch (const KXRunTimeException& e) {
      ended = e.what();
    }
  }
  ScriptedTransport transport;
  KindOperator person;
  std::string ended;
  std::vector<size_t> askedAtSwap;  // GET_CERTIFICATE requests made by each swap
};

TEST_F(PrivateKeyRun, ReadsThreeSamplesAndComparesTheirKeys) {
  // Slots 0 and 7; the third sample's slot-7 key is the first's.
  Run({{0x81, {{0, "leaf"}, {7, "leaf_slot1"}}},
       {0x81, {{0, "sample2_leaf_slot0"}, {7, "sample2_leaf_slot1"}}},
       {0x81, {{0, "sample3_leaf_slot0"}, {7, "leaf_slot1"}}}});
  EXPECT_EQ(ended, "");
  EXPECT_EQ(SortedRows(), (std::vector<unsigned>{AUTH_KEY_NOT_SHARED}));
  ASSERT_EQ(person.messages.size(), 2u);
  EXPECT_EQ(person.messages[0], u"Detach UUT and connect a different sample of the same product to the same port.  "
                                u"Press \"OK\" when finished.");
  EXPECT_EQ(transport.timingOn, 1);
}

TEST_F(PrivateKeyRun, ASlotMaskOtherThanTheFirstSamplesEndsTheTest) {
  Run({{0x01, {{0, "leaf"}}}, {0x03, {{0, "sample2_leaf_slot0"}, {1, "sample2_leaf_slot1"}}}});
  EXPECT_EQ(ended, "Slot mask mismatch.  All test items must be from the same product line.  Exiting test.");
  // The second sample's chains are not read.
  ASSERT_EQ(askedAtSwap.size(), 1u);
  EXPECT_GT(askedAtSwap[0], 0u);
  EXPECT_EQ(transport.asked.size(), askedAtSwap[0]);
  EXPECT_TRUE(rows.empty());
}

TEST_F(PrivateKeyRun, AnEmptySlotMaskReadsNoChain) {
  Run({{0x00, {}}, {0x00, {}}, {0x00, {}}});
  EXPECT_EQ(ended, "");
  EXPECT_TRUE(transport.asked.empty());
  EXPECT_EQ(Count("Checking item 2..."), 1u);
  EXPECT_EQ(Count("=============================="), 0u);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace authtest
