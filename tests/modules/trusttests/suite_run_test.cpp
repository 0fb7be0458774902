// The authentication suites run end to end as Workbench runs them: suite
// file, engine, suite start with the operator's choice of bridge, target and
// partner, TD 1.1, 1.3, 1.4, 1.5 and 4.1 (the operator swapping samples),
// suite close; headless on the authentication bench in virtual time. On a
// good profile every test passes; on each faulty profile the test that owns
// the fault logs exactly the rows that name it and does not pass, and the
// others pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <kxtest/suite_ran.h>

namespace {

using kxtest::Verdict;

const char* const kDigestQuery = "TD 1.1 Digest Query and Certificate Chain Read Test";
const char* const kChainTest = "TD 1.4 Certificate Chain Test";
constexpr std::string_view kAuthCatalogue = "AUTH";

kxtest::SuiteRunResult RunSuite(const char* suite, const std::string& profile, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / suite;
  request.bench = kxtest::BinDir() / "benches/auth.json";
  request.benchActions = {"attach 0:1 " + profile};
  request.runType = runType;
  return kxtest::RunSuiteFile(request);
}

std::vector<uint32_t> AuthRows(const kxtest::CallOutcome& call) {
  std::vector<uint32_t> tags;
  for (const kxtest::AssertionRow& row : call.rows)
    if (row.catalogue == kAuthCatalogue) tags.push_back(row.tag);
  std::sort(tags.begin(), tags.end());
  return tags;
}

std::string NameOf(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

struct GoodCase {
  const char* profile;
  const char* target;  // the target line of the test's title
  size_t emptySlots;   // slots without a chain
};

class AuthGoodProfileSuiteTest : public testing::TestWithParam<GoodCase> {};

TEST_P(AuthGoodProfileSuiteTest, TheDigestQueryTestPasses) {
  const kxtest::SuiteRunResult run = RunSuite("TrustTestsCompliance.kxtests", GetParam().profile, RUN_TYPE_COMPLIANCE);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDigestQuery));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  const std::string title = "1.1: Digest Query And Certificate Chain Read Test for ";
  const size_t at = run.output.find(title);
  ASSERT_NE(at, std::string::npos) << run.output;
  const size_t end = run.output.find_first_of("\r\n", at);
  EXPECT_EQ(run.output.substr(at + title.size(), end - at - title.size()), GetParam().target);
  // Both series of chains were read and both comparisons of the responses made.
  EXPECT_NE(run.output.find("   Digests Responses match."), std::string::npos);
  EXPECT_NE(run.output.find("    SHA-256 Hashes in slot 0 match."), std::string::npos);
  // Each series goes through the eight slots, those without a chain told.
  size_t empty = 0;
  for (size_t at = run.output.find("Slot mask indicates no certificate in slot"); at != std::string::npos;
       at = run.output.find("Slot mask indicates no certificate in slot", at + 1))
    ++empty;
  EXPECT_EQ(empty, GetParam().emptySlots * 2);
}

INSTANTIATE_TEST_SUITE_P(Profiles, AuthGoodProfileSuiteTest,
                         testing::Values(GoodCase{"acb-good", "SOP", 5}, GoodCase{"acb-good-timing-first", "SOP", 5},
                                         GoodCase{"acb-cable", "SOP'", 7}),
                         [](const testing::TestParamInfo<GoodCase>& info) { return NameOf(info.param.profile); });

TEST(AuthDebugSuiteTest, RunsThroughWithTheBenchOperator) {
  const kxtest::SuiteRunResult run = RunSuite("TrustTestsDebug.kxtests", "acb-good", RUN_TYPE_DEBUG);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDigestQuery));
  EXPECT_TRUE(run.promptMismatches.empty());
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
}

struct FaultCase {
  const char* profile;
  std::vector<uint32_t> rows;  // the AUTH rows TD 1.1 logs, sorted
  Verdict verdict;
  const char* shown;  // a line the fault shows, or empty
};

class AuthFaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(AuthFaultyProfileSuiteTest, TheDigestQueryTestShowsTheFault) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunSuite("TrustTestsCompliance.kxtests", c.profile, RUN_TYPE_COMPLIANCE);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDigestQuery));
  const kxtest::CallOutcome* call = run.Find(kDigestQuery);
  EXPECT_EQ(AuthRows(*call), c.rows) << call->RowsText();
  EXPECT_EQ(call->verdict, c.verdict) << kxtest::VerdictName(call->verdict) << "\n" << run.output;
  if (*c.shown != '\0') { EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output; }
  EXPECT_TRUE(run.unattributed.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, AuthFaultyProfileSuiteTest,
    testing::Values(
        FaultCase{"acb-wrong-digest", {6}, Verdict::Failed,
                  "DIGEST SHA-256 hash and the hash of the associated complete Certificate Chain do not match!"},
        FaultCase{"acb-digests-reversed", {6, 6, 62, 62}, Verdict::Failed,
                  "The DIGESTS hash of the certificate chain in slot 0 is located in the DIGESTS hash slot 2."},
        FaultCase{"acb-capabilities-03", {59}, Verdict::Failed, ""},
        FaultCase{"acb-slot0-empty", {41}, Verdict::Failed, "Bit 0 in slotmask is not set."},
        FaultCase{"acb-digests-change", {}, Verdict::Failed, "DIGESTS MESSAGES DO NOT MATCH."},
        FaultCase{"acb-chains-change", {}, Verdict::Failed,
                  " Second-round Complete certificate chain SHA-256 hash of slot 0: "},
        FaultCase{"acb-length-36", {}, Verdict::Failed, "Did not successfully read Certificate Chain 0."},
        FaultCase{"acb-digest-missing", {61}, Verdict::Failed, "Slot mask does not match number of digests returned\n"},
        // Each of the three GET_DIGESTS is late.
        FaultCase{"acb-slow-digests", {66, 66, 66}, Verdict::Failed, "GET_DIGESTS timing reported: 136 ms Chunked"},
        FaultCase{"acb-cable-unchunked", {}, Verdict::Failed, "Responder incorrectly sent an unchunked message."},
        FaultCase{"acb-nothing-attached", {43}, Verdict::Failed, "UUT failed to respond to GET_DIGESTS request.\n"},
        // Not_Supported ends the test without a status of its own; the
        // timing report that never came is a warning.
        FaultCase{"acb-no-authentication", {}, Verdict::Warning, "Ending test."},
        FaultCase{"acb-stalls-version", {}, Verdict::Aborted, "Couldn't get version number of ACB.  Aborting test."},
        FaultCase{"acb-pd-data-stalls", {41, 59, 61}, Verdict::Failed,
                  "The bytes past the expected DIGEST response size are all zeros. Zero padding is not allowed in a "
                  "DIGEST response."}),
    [](const testing::TestParamInfo<FaultCase>& info) { return NameOf(info.param.profile); });

const char* const kReservedFields = "TD 1.2 Reserved Fields Ignored Test";
const char* const kFormatTest = "TD 1.3 Certificate Format Test";
const char* const kChallengeTest = "TD 1.5 Authentication Challenge Test";
const char* const kChainReadError = "TD 1.6 Certificate Chain Read Error Handling Test";
const char* const kInvalidRequest = "TD 1.7 Invalid Request Error Handling Test";
const char* const kUnsupportedProtocol = "TD 1.8 Unsupported Protocol Error Handling Test";
const char* const kStateless = "TD 1.9 Stateless Test";
const char* const kPrivateKeyTest = "TD 4.1 Private Key Test";
const char* const kEveryTest[] = {kDigestQuery,    kReservedFields, kFormatTest,          kChainTest, kChallengeTest,
                                  kChainReadError, kInvalidRequest, kUnsupportedProtocol, kStateless, kPrivateKeyTest};

// What one test shows of a fault.
struct Shown {
  const char* test;
  std::vector<uint32_t> rows;  // the AUTH rows, sorted
  Verdict verdict;
};

// A faulty profile and the tests it fails; every other test passes.
struct VerdictCase {
  const char* profile;
  std::vector<Shown> failing;
};

class AuthVerdictTable : public testing::TestWithParam<VerdictCase> {};

TEST_P(AuthVerdictTable, OnlyTheOwningTestsFail) {
  const VerdictCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunSuite("TrustTestsCompliance.kxtests", c.profile, RUN_TYPE_COMPLIANCE);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDigestQuery));
  EXPECT_TRUE(run.promptMismatches.empty());
  for (const char* test : kEveryTest) {
    const kxtest::CallOutcome* call = run.Find(test);
    ASSERT_NE(call, nullptr) << test << "\n" << run.output;
    const auto owned = std::find_if(c.failing.begin(), c.failing.end(),
                                    [&](const Shown& shown) { return std::string(shown.test) == test; });
    const std::vector<uint32_t> rows = owned != c.failing.end() ? owned->rows : std::vector<uint32_t>{};
    const Verdict verdict = owned != c.failing.end() ? owned->verdict : Verdict::Passed;
    EXPECT_EQ(AuthRows(*call), rows) << test << ": " << call->RowsText();
    EXPECT_EQ(call->verdict, verdict) << test << ": " << kxtest::VerdictName(call->verdict);
  }
  if (HasFailure()) ADD_FAILURE() << run.output;
}

Shown Format(std::vector<uint32_t> rows) { return {kFormatTest, std::move(rows), Verdict::Failed}; }

// A failed test with rows given as (row, how often), sorted.
Shown Failed(const char* test, std::initializer_list<std::pair<uint32_t, size_t>> counted) {
  std::vector<uint32_t> rows;
  for (const auto& [row, times] : counted) rows.insert(rows.end(), times, row);
  std::sort(rows.begin(), rows.end());
  return {test, std::move(rows), Verdict::Failed};
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, AuthVerdictTable,
    testing::Values(
        // The certificate profile, one variant certificate each.
        VerdictCase{"acb-leaf-641", {Format({7})}}, VerdictCase{"acb-intermediate-513", {Format({8})}},
        VerdictCase{"acb-bmpstring", {Format({9})}}, VerdictCase{"acb-name-upper-case", {Format({13, 15})}},
        VerdictCase{"acb-leaf-no-vid", {Format({16})}}, VerdictCase{"acb-leaf-other-vid", {Format({17})}},
        // Not critical: told by the extension's flag and by its value.
        VerdictCase{"acb-constraints-not-critical", {Format({21, 21})}},
        VerdictCase{"acb-intermediate-pathlen", {Format({24})}}, VerdictCase{"acb-key-usage-84", {Format({26})}},
        // At the size limit: within it.
        VerdictCase{"acb-intermediate-512", {}},
        // Extensions and names missing or malformed in the leaf.
        VerdictCase{"acb-key-usage-not-bitstring", {Format({25, 26, 27})}},
        // Basic Constraints missing: told by its value and by its critical flag.
        VerdictCase{"acb-no-basic-constraints", {Format({21, 21})}},
        // No common name, so no VID for the leaf: the ACD's vendor VID matches none.
        VerdictCase{"acb-no-common-name", {Format({12, 105})}},
        // A leaf serial number that is no DER INTEGER fails the format rows;
        // TD 1.5 does not verify the signature of a leaf that does not
        // validate and says so in an error line only.
        VerdictCase{"acb-leaf-serial-not-der", {Format({3, 4})}},
        // A leaf of X.509 version 2: no v3 structure for TD 1.3; TD 1.5 does
        // not verify the signature of a leaf that is no v3 certificate.
        VerdictCase{"acb-leaf-version-2", {Format({3, 4})}},
        // cA encoded 01h: no TRUE for the intermediate.
        VerdictCase{"acb-intermediate-ca-01", {Format({23})}},
        VerdictCase{"acb-extended-key-usage-not-critical", {Format({28})}},
        VerdictCase{"acb-no-usb-auth", {Format({29})}}, VerdictCase{"acb-utc-51", {Format({31})}},
        // Without an ACD TD 1.5 cannot tell the product's kind: an error line only.
        VerdictCase{"acb-leaf-no-acd", {Format({32})}},
        VerdictCase{"acb-acd-out-of-order", {Format({100, 101})}},
        VerdictCase{"acb-acd-cable-capabilities", {Format({108})}},
        VerdictCase{"acb-acd-vendor-other", {Format({105})}},
        VerdictCase{"acb-acd-ic-vendor-other", {Format({103})}},
        // The operator names a PD source: its walk misses VERSION; TD 1.5
        // checks the Context Hash on the operator's word.
        VerdictCase{"acb-acd-no-version", {Format({107, 108})}}, VerdictCase{"acb-wrong-signer", {Format({5})}},
        // The chains and slots.
        // A slot-0 chain that does not split into DER certificates: its
        // format rows fail; TD 1.5 finds no leaf and says so in an error line.
        VerdictCase{"acb-leaf-garbage", {Format({3, 4})}},
        VerdictCase{"acb-leaf-cut-in-half", {Format({3, 4})}},
        VerdictCase{"acb-leaf-one-byte", {Format({3, 4})}},
        VerdictCase{"acb-leaf-then-zeros", {Format({3, 4})}},
        VerdictCase{"acb-long-chain", {{kChainTest, {34}, Verdict::Failed}}},
        VerdictCase{"acb-wrong-root-hash", {{kChainTest, {37}, Verdict::Failed}}},
        // The challenge answers of slots 0 and 1.
        VerdictCase{"acb-challenge-param1", {{kChallengeTest, {63, 63}, Verdict::Failed}}},
        VerdictCase{"acb-context-hash", {{kChallengeTest, {69, 69, 70, 70}, Verdict::Failed}}},
        VerdictCase{"acb-signature-bit-flip", {{kChallengeTest, {}, Verdict::Failed}}},
        VerdictCase{"acb-signature-msb-first", {{kChallengeTest, {}, Verdict::Failed}}},
        // The keys.
        VerdictCase{"acb-same-key-slots", {{kPrivateKeyTest, {38}, Verdict::Failed}}},
        VerdictCase{"acb-shared-sample-key", {{kPrivateKeyTest, {40}, Verdict::Failed}}},
        // Overlaps. Slot 0 empty: the DIGESTS mask and the CHALLENGE_AUTH one.
        // TD 1.6 and TD 1.9 cannot go on without slot 0.
        VerdictCase{"acb-slot0-empty",
                    {{kDigestQuery, {41}, Verdict::Failed},
                     {kChainTest, {41}, Verdict::Failed},
                     {kChallengeTest, {41}, Verdict::Failed},
                     {kChainReadError, {}, Verdict::Aborted},
                     {kStateless, {}, Verdict::Aborted}}},
        // CHALLENGE_AUTH names slot 2 as well: TD 1.4 tells it twice for each
        // of the three answers, TD 1.5 by its fail lines.
        VerdictCase{"acb-challenge-mask",
                    {{kChainTest, {64, 64, 64, 64, 64, 64}, Verdict::Failed}, {kChallengeTest, {}, Verdict::Failed}}},
        // Reserved fields refused: an unexpected ERROR for each of slots 0, 1
        // and 4 (twice for a CERTIFICATE: its type and its header).
        VerdictCase{"acb-refuses-reserved-digests", {Failed(kReservedFields, {{43, 1}})}},
        VerdictCase{"acb-refuses-reserved-certificate", {Failed(kReservedFields, {{46, 6}})}},
        VerdictCase{"acb-refuses-reserved-challenge", {Failed(kReservedFields, {{48, 3}})}},
        // Five reads of each of three slots served: 44 for the type, and for
        // Param1 but in slot 1 (01h); 45 twice for the unexpected CERTIFICATE.
        VerdictCase{"acb-serves-out-of-range", {Failed(kChainReadError, {{44, 25}, {45, 30}})}},
        // The DIGESTS' Param2 (the slot mask) is wrong, its Param1 (01h) is not.
        VerdictCase{"acb-digests-for-reserved-type", {Failed(kInvalidRequest, {{45, 2}, {49, 2}})}},
        // Five empty slots: TD 1.7 and the chain reads of TD 1.4 expect ERROR.
        VerdictCase{"acb-certificate-for-empty-slot",
                    {Failed(kChainTest, {{45, 10}}), Failed(kInvalidRequest, {{45, 10}, {49, 10}})}},
        // Version FFh answered as 01h: once for GET_DIGESTS, twice for each
        // slot; the version 00h requests are refused as they should be.
        VerdictCase{"acb-accepts-version-ff",
                    {Failed(kUnsupportedProtocol, {{42, 1}, {45, 6}, {47, 3}, {50, 7}})}},
        VerdictCase{"acb-unsupported-param2-00", {Failed(kUnsupportedProtocol, {{50, 14}})}},
        // Overlaps. A GET_CERTIFICATE right after an answered CHALLENGE is
        // refused: TD 1.2 for slots 1 and 4, TD 1.9 three times a slot, TD
        // 1.5 for the chain read after its first challenge, which ends it.
        VerdictCase{"acb-stateful",
                    {Failed(kReservedFields, {{46, 4}}), {kChallengeTest, {46, 46}, Verdict::Aborted},
                     Failed(kStateless, {{46, 27}})}},
        // The five empty slots challenged: their CHALLENGE_AUTH is wrong in
        // type, Param1 (the slot) and Param2 (the slot mask).
        VerdictCase{"acb-challenges-empty-slots",
                    {Failed(kChainTest, {{47, 5}}), Failed(kInvalidRequest, {{47, 5}, {49, 15}})}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return NameOf(info.param.profile); });

// GET_CERTIFICATE answered in 31 ms unchunked: every test that times a
// GET_CERTIFICATE fails row 67 for each one, and nothing else. The new tests
// send a known number (per slot of 0, 1 and 4: TD 1.2 one, TD 1.6 seven, TD
// 1.8 two, TD 1.9 six; TD 1.7 one to each of the five empty slots, its type
// 84h request not being a GET_CERTIFICATE); the chain reads of the others
// follow the chains' lengths.
TEST(AuthSlowCertificate, FailsEveryTestThatTimesAGetCertificate) {
  const kxtest::SuiteRunResult run =
      RunSuite("TrustTestsCompliance.kxtests", "acb-slow-certificate", RUN_TYPE_COMPLIANCE);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDigestQuery));
  const std::map<std::string, size_t> known = {{kReservedFields, 3}, {kChainReadError, 21}, {kInvalidRequest, 5},
                                               {kUnsupportedProtocol, 6}, {kStateless, 18}};
  size_t rows = 0;
  for (const char* test : kEveryTest) {
    const kxtest::CallOutcome* call = run.Find(test);
    ASSERT_NE(call, nullptr) << test;
    const std::vector<uint32_t> found = AuthRows(*call);
    EXPECT_FALSE(found.empty()) << test;
    EXPECT_EQ(std::count(found.begin(), found.end(), 67u), static_cast<long>(found.size())) << test;
    if (const auto it = known.find(test); it != known.end()) { EXPECT_EQ(found.size(), it->second) << test; }
    EXPECT_EQ(call->verdict, Verdict::Failed) << test;
    rows += found.size();
  }
  size_t reports = 0;
  const std::string report = "GET_CERTIFICATE timing reported: 31 ms  Unchunked";
  for (size_t at = run.output.find(report); at != std::string::npos; at = run.output.find(report, at + 1)) ++reports;
  EXPECT_EQ(rows, reports);
}

// TD 1.5 verifies the simulated product's signatures with its own verifier,
// and TD 4.1 compares the keys of three samples.
TEST(AuthGoodRun, TheChallengeAndKeyTestsSeeEverySlotAndSample) {
  const kxtest::SuiteRunResult run = RunSuite("TrustTestsCompliance.kxtests", "acb-good", RUN_TYPE_COMPLIANCE);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDigestQuery));
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = run.output.find(text); at != std::string::npos; at = run.output.find(text, at + 1)) ++n;
    return n;
  };
  // Slots 0 and 1 challenged; slot 4 is not.
  EXPECT_EQ(count("CHALLENGE RESPONSE is signed with ECDSA, the leaf public key, and using NIST p256 sepc256r1 curve."),
            2u);
  EXPECT_EQ(count("Comparing public keys in item "), 3u);
  EXPECT_EQ(count("Checking item "), 3u);
  // The slot-4 chain begins with its own root, whose signature is not checked.
  EXPECT_EQ(count("Getting Certificate Chain for slot 4"), 1u);
}

// ---- the USB authentication suite: TD 3.1 to TD 3.4 on the ACB itself ----

const char* const kCapabilityTest = "TD 3.1 Authentication Capability Descriptor Test";
const char* const kDeviceStateTest = "TD 3.2 USB Device State Error Test";
const char* const kContextHashTest = "TD 3.3 USB Context Hash Test";
const char* const kWLengthTest = "TD 3.4 USB wLength Error Test";
const char* const kEveryUsbTest[] = {kCapabilityTest, kDeviceStateTest, kContextHashTest, kWLengthTest};

void ExpectUsbRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty());
  for (const char* test : kEveryUsbTest) ASSERT_NE(run.Find(test), nullptr) << test << "\n" << run.output;
}

TEST(AuthUsbSuite, EveryTestPassesOnTheGoodDeviceInBothForms) {
  for (const auto& [suite, runType] : {std::pair{"TrustTestsUsbCompliance.kxtests", RUN_TYPE_COMPLIANCE},
                                       std::pair{"TrustTestsUsbDebug.kxtests", RUN_TYPE_DEBUG}}) {
    const kxtest::SuiteRunResult run = RunSuite(suite, "acb-usb", runType);
    ASSERT_NO_FATAL_FAILURE(ExpectUsbRan(run));
    EXPECT_TRUE(run.promptMismatches.empty());
    EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << suite << "\n" << run.output;
    for (const char* test : kEveryUsbTest) EXPECT_EQ(AuthRows(*run.Find(test)), std::vector<uint32_t>{}) << test;
  }
}

class AuthUsbVerdictTable : public testing::TestWithParam<VerdictCase> {};

TEST_P(AuthUsbVerdictTable, OnlyTheOwningTestsFail) {
  const VerdictCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunSuite("TrustTestsUsbCompliance.kxtests", c.profile, RUN_TYPE_COMPLIANCE);
  ASSERT_NO_FATAL_FAILURE(ExpectUsbRan(run));
  for (const char* test : kEveryUsbTest) {
    const kxtest::CallOutcome* call = run.Find(test);
    const auto owned = std::find_if(c.failing.begin(), c.failing.end(),
                                    [&](const Shown& shown) { return std::string(shown.test) == test; });
    const std::vector<uint32_t> rows = owned != c.failing.end() ? owned->rows : std::vector<uint32_t>{};
    const Verdict verdict = owned != c.failing.end() ? owned->verdict : Verdict::Passed;
    EXPECT_EQ(AuthRows(*call), rows) << test << ": " << call->RowsText();
    EXPECT_EQ(call->verdict, verdict) << test << ": " << kxtest::VerdictName(call->verdict);
  }
  if (HasFailure()) ADD_FAILURE() << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, AuthUsbVerdictTable,
    testing::Values(
        // The Authentication Capability: two of them end TD 3.1 with the count.
        VerdictCase{"acb-usb-two-capabilities", {{kCapabilityTest, {72}, Verdict::Aborted}}},
        VerdictCase{"acb-usb-protocol-02", {Failed(kCapabilityTest, {{75, 1}})}},
        VerdictCase{"acb-usb-capability-00", {Failed(kCapabilityTest, {{76, 1}})}},
        // A GET_DIGESTS AUTH_IN answered: once in each request set.
        VerdictCase{"acb-usb-auth-in-configured", {Failed(kDeviceStateTest, {{78, 2}})}},
        // An AUTH_OUT of wLength 5 taken: once for each slot.
        VerdictCase{"acb-usb-auth-out-5", {Failed(kWLengthTest, {{78, 8}})}},
        // The Context Hash of slots 0 and 1 wrong.
        VerdictCase{"acb-usb-first-configuration-hash", {Failed(kContextHashTest, {{98, 2}, {99, 2}})}},
        VerdictCase{"acb-usb-zero-context-hash", {Failed(kContextHashTest, {{98, 2}, {99, 2}})}},
        // Overlap: every STALL after 100 ms, in both tests that expect one.
        VerdictCase{"acb-usb-slow-stall",
                    {Failed(kDeviceStateTest, {{93, 2}, {94, 16}, {96, 16}}),
                     Failed(kWLengthTest, {{93, 2}, {94, 16}, {96, 16}})}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return NameOf(info.param.profile); });

}  // namespace
