// Reading and splitting certificate chains through a scripted transport
// that serves one chain, and loading the root certificate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <rigservices/ts_types.h>
#include <trusttests/chain.h>
#include <trusttests/messages.h>
#include <trusttests/transport.h>

#include "auth_fixture.h"

namespace authtest {
namespace {

std::vector<uint8_t> ReadFile(const char* name) {
  std::ifstream in(kxtest::SourceDir() / "tests/tools/testpki/pki" / name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A chain header with `length`, then the bytes given.
std::vector<uint8_t> Chain(uint16_t length, const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> chain(36, 0);
  chain[0] = static_cast<uint8_t>(length);
  chain[1] = static_cast<uint8_t>(length >> 8);
  for (const auto& part : parts) chain.insert(chain.end(), part.begin(), part.end());
  return chain;
}

// Serves `chain` to GET_CERTIFICATE, as CERTIFICATE (or always as ERROR),
// and records each (offset, length) asked for.
class ScriptedTransport : public CAuthTestInterface {
 public:
  std::vector<uint8_t> chain;
  uint8_t answerType = 0x02;  // what GET_CERTIFICATE is answered with
  uint8_t answerParam2 = 0x00;
  RETURN_CODE readFailure = 0;  // a GET_PD_DATA that fails with this, when not 0
  // What GET_DIGESTS is answered with: the record's first bytes and the size the read returns.
  std::vector<uint8_t> digests;
  RETURN_CODE digestsSize = 0;
  std::vector<std::pair<uint16_t, uint16_t>> asked;

  AsyncTransferResult SendPDDataRequest(_BRIDGE_NOTIFICATION&, const void*, uint16_t, uint8_t, uint8_t, uint8_t,
                                        uint8_t, uint32_t) override {
    return {0, 0, 0};
  }
  RETURN_CODE GetPDDataRequest(void*, uint16_t, uint8_t, uint8_t, uint8_t, uint8_t) override { return 0; }
  AsyncTransferResult AuthRequestGetDigests(_BRIDGE_NOTIFICATION&, uint8_t, uint8_t, uint8_t,
                                            const _AUTH_MESSAGE_HEADER&, _BRIDGE_NOTIFICATION&, RETURN_CODE&) override {
    return {0, 0, 0};
  }
  AsyncTransferResult SendGetDigests(_BRIDGE_NOTIFICATION&, uint8_t, uint8_t, uint8_t, _BRIDGE_NOTIFICATION&,
                                     RETURN_CODE&) override {
    return {0, 0, 0};
  }
  RETURN_CODE AuthResponseDigests(_AUTH_DIGESTS_RESPONSE& response, uint8_t, uint8_t, uint8_t) override {
    std::memset(&response, 0, sizeof response);
    if (!digests.empty()) std::memcpy(&response, digests.data(), std::min(digests.size(), sizeof response));
    return digestsSize;
  }
  AsyncTransferResult AuthRequestGetCertificate(_BRIDGE_NOTIFICATION& n, uint8_t, uint8_t, uint8_t,
                                                const _AUTH_GET_CERTIFICATE_MESSAGE_HEADER& header,
                                                _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override {
    asked.emplace_back(header.Offset, header.Length);
    pending_ = header;
    n = {0x02, 0x01, 0x01, 0x00};
    timing = {0xF0, 10, 0, 1};
    timingStatus = 4;
    return {0, 8, 4};
  }
  AsyncTransferResult SendGetCertificate(_BRIDGE_NOTIFICATION& n, uint8_t connector, uint8_t target,
                                         uint8_t interface, uint8_t slot, uint16_t offset, uint16_t length,
                                         _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override {
    _AUTH_GET_CERTIFICATE_MESSAGE_HEADER header;
    CBridgeDevWrapper::InitAuthRequestGetCertificate(header, slot, offset, length);
    return AuthRequestGetCertificate(n, connector, target, interface, header, timing, timingStatus);
  }
  RETURN_CODE AuthResponseCertificate(_AUTH_CERTIFICATE_RESPONSE& response, uint8_t, uint8_t, uint8_t,
                                      uint16_t length) override {
    std::memset(&response, 0, sizeof response);
    if (readFailure != 0) return readFailure;
    if (answerType != 0x02) {
      response.Header = {0x01, answerType, 0x01, answerParam2};
      return 4;
    }
    response.Header = {0x01, 0x02, pending_.Header.Param1, answerParam2};
    const size_t from = std::min<size_t>(pending_.Offset, chain.size());
    const size_t n = std::min<size_t>({length, chain.size() - from, sizeof response.CertChain});
    std::copy_n(chain.begin() + static_cast<std::ptrdiff_t>(from), n, response.CertChain);
    return static_cast<RETURN_CODE>(4 + n);
  }
  AsyncTransferResult AuthRequestChallenge(_BRIDGE_NOTIFICATION&, uint8_t, uint8_t, uint8_t,
                                           const _AUTH_CHALLENGE_MESSAGE_HEADER&, _BRIDGE_NOTIFICATION&,
                                           RETURN_CODE&) override {
    return {0, 0, 0};
  }
  AsyncTransferResult SendChallenge(_BRIDGE_NOTIFICATION&, uint8_t, uint8_t, uint8_t, uint8_t, _BRIDGE_NOTIFICATION&,
                                    RETURN_CODE&) override {
    return {0, 0, 0};
  }
  RETURN_CODE AuthResponseChallengeAuth(_AUTH_CHALLENGE_AUTH_RESPONSE&, uint8_t, uint8_t, uint8_t) override {
    return 0;
  }
  RETURN_CODE EnableTiming(uint8_t) override { return 0; }
  RETURN_CODE SetUnchunkedCapabilities(uint8_t) override { return 0; }
  RETURN_CODE SetCableTestMode(uint8_t) override { return 0; }

 private:
  _AUTH_GET_CERTIFICATE_MESSAGE_HEADER pending_{};
};

using Parts = std::vector<std::pair<uint16_t, uint16_t>>;

struct ReadCase {
  const char* name;
  uint16_t length;  // the header's Length; the chain holds that many bytes
  Parts asked;
};

class ChainReadTest : public AuthFixture, public testing::WithParamInterface<ReadCase> {};

TEST_P(ChainReadTest, ReadsTheHeaderThenPartsOfAtMost256Bytes) {
  ScriptedTransport transport;
  transport.chain = Chain(GetParam().length, {std::vector<uint8_t>(GetParam().length - 36u, 0x5A)});
  const auto chain = ReadCertificateChain(*helper, transport, 0, 0, 0);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(transport.asked, GetParam().asked);
  EXPECT_EQ(chain->Bytes, transport.chain);
  EXPECT_EQ(chain->Length, GetParam().length);
  EXPECT_FALSE(chain->Complete);  // 5Ah bytes are no certificate
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "Got full Certificate Chain.  Total length = " +
                                           std::to_string(GetParam().length) + "."));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainReadTest,
                         testing::Values(ReadCase{"Length37", 37, {{0, 36}, {36, 1}}},
                                         ReadCase{"Length292", 292, {{0, 36}, {36, 256}}},
                                         ReadCase{"Length548", 548, {{0, 36}, {36, 256}, {292, 256}}}),
                         [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(AuthFixture, AChainOf36BytesIsNotRead) {
  ScriptedTransport transport;
  transport.chain = Chain(36, {});
  EXPECT_EQ(ReadCertificateChain(*helper, transport, 0, 3, 0), nullptr);
  EXPECT_EQ(transport.asked, (Parts{{0, 36}}));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Invalid Certificate Chain length: must be at least 37.  (Length returned: 36)"));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Did not successfully read Certificate Chain 3."));
}

struct ErrorCase {
  const char* name;
  bool expectCertificate;
  TEST_STATUS lastLine;
  std::vector<unsigned> rows;
};

class ChainErrorAnswerTest : public AuthFixture, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ChainErrorAnswerTest, AnErrorAnswerEndsTheRead) {
  ScriptedTransport transport;
  transport.chain = Chain(100, {std::vector<uint8_t>(64, 1)});
  transport.answerType = 0x7F;
  EXPECT_EQ(ReadCertificateChain(*helper, transport, 0, 1, 0, GetParam().expectCertificate), nullptr);
  EXPECT_TRUE(logger.HasText("CERTIFICATE response returned ERROR."));
  EXPECT_TRUE(Logged(GetParam().lastLine, "Did not successfully read Certificate Chain 1."));
  EXPECT_EQ(SortedRows(), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainErrorAnswerTest,
                         testing::Values(ErrorCase{"CertificateExpected", true, TEST_STATUS_ERROR, {46, 46}},
                                         ErrorCase{"ErrorExpected", false, TEST_STATUS_INFO, {}}),
                         [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// ---- one CERTIFICATE answer ----

struct AnswerCase {
  const char* name;
  uint8_t type, param2, expected;
  std::vector<unsigned> rows;
  const char* line;
};

class CertificateAnswerTest : public AuthFixture, public testing::WithParamInterface<AnswerCase> {};

TEST_P(CertificateAnswerTest, ChecksTheTypeAndParam2) {
  const AnswerCase& c = GetParam();
  ScriptedTransport transport;
  transport.chain = Chain(100, {std::vector<uint8_t>(64, 1)});
  transport.answerType = c.type;
  transport.answerParam2 = c.param2;
  _BRIDGE_NOTIFICATION n{}, timing{};
  RETURN_CODE timingStatus = 0;
  transport.SendGetCertificate(n, 1, 0, 0, 0, 0, 36, timing, timingStatus);
  _AUTH_CERTIFICATE_RESPONSE response;
  EXPECT_GE(ReadAndCheckCertificate(*helper, transport, response, 1, 0, 36, c.expected), 0);
  EXPECT_EQ(SortedRows(), c.rows);
  if (*c.line != '\0') EXPECT_TRUE(Logged(TEST_STATUS_ERROR, c.line)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateAnswerTest,
    testing::Values(AnswerCase{"Certificate", 0x02, 0x00, 0x02, {}, ""},
                    AnswerCase{"CertificateWithParam2", 0x02, 0x01, 0x02, {51},
                               "ERROR CommonCheck: valid Certificate Response param2 is not set to 0x00; returned 0x01"},
                    AnswerCase{"CertificateWhereAnErrorIsDue", 0x02, 0x00, 0x7F, {45, 45},
                               "UUT response message type is 0x02 (expected 0x7F (ERROR)).\n"},
                    AnswerCase{"ErrorWhereAnErrorIsDue", 0x7F, 0x00, 0x7F, {}, ""},
                    AnswerCase{"ChallengeAuthWhereACertificateIsDue", 0x03, 0x00, 0x02, {46, 46},
                               "UUT response message type is 0x03 (expected 0x02 (CERTIFICATE)).\n"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(AuthFixture, AFailedCertificateReadEndsTheChainRead) {
  ScriptedTransport transport;
  transport.chain = Chain(100, {std::vector<uint8_t>(64, 1)});
  transport.readFailure = static_cast<RETURN_CODE>(0x80004008u);
  EXPECT_EQ(ReadCertificateChain(*helper, transport, 0, 0, 0), nullptr);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "USB GET_PD_DATA request failed. (status = 0x80004008)"));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Did not successfully read Certificate Chain 0."));
}

// ---- one DIGESTS answer ----

struct DigestsCase {
  const char* name;
  std::vector<uint8_t> answer;
  RETURN_CODE size;
  uint8_t expected;
  bool failed;  // the step ends as failed
  std::vector<unsigned> rows;
  bool sizeLine;  // the ERROR size line
};

class DigestsAnswerTest : public AuthFixture, public testing::WithParamInterface<DigestsCase> {};

TEST_P(DigestsAnswerTest, ChecksTheSizeOfWhatWasExpected) {
  const DigestsCase& c = GetParam();
  ScriptedTransport transport;
  transport.digests = c.answer;
  transport.digestsSize = c.size;
  _AUTH_DIGESTS_RESPONSE response;
  bool failed = false;
  try {
    EXPECT_EQ(ReadAndCheckDigests(*helper, transport, response, 0, c.expected), c.size);
  } catch (RETURN_CODE code) {
    failed = code == static_cast<RETURN_CODE>(0x80000000u);
  }
  EXPECT_EQ(failed, c.failed);
  EXPECT_EQ(SortedRows(), c.rows);
  const bool sizeLine = std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& line) {
    return line.text.starts_with("Unexpected message size for ERROR response:");
  });
  EXPECT_EQ(sizeLine, c.sizeLine);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DigestsAnswerTest,
    testing::Values(DigestsCase{"Digests", {0x01, 0x01, 0x01, 0x03}, 68, 0x01, false, {}, false},
                    DigestsCase{"DigestsShort", {0x01, 0x01, 0x01, 0x07}, 68, 0x01, true, {61}, false},
                    DigestsCase{"ReadFailed", {}, static_cast<RETURN_CODE>(0x80004008u), 0x01, false, {}, false},
                    // Param2 of an ERROR is no slot mask: no digests are counted.
                    DigestsCase{"ErrorAsExpected", {0x01, 0x7F, 0x02, 0x01}, 4, 0x7F, false, {}, false},
                    DigestsCase{"ErrorTooLong", {0x01, 0x7F, 0x01, 0x00}, 36, 0x7F, false, {}, true}),
    [](const testing::TestParamInfo<DigestsCase>& info) { return std::string(info.param.name); });

// ---- splitting ----

struct SplitCase {
  const char* name;
  int cut;  // bytes taken off the end of (intermediate, leaf), or added (negative: 5Ah bytes)
  size_t certificates;
  bool complete;
};

class ChainSplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(ChainSplitTest, SplitsWhatFitsItsLength) {
  const std::vector<uint8_t> intermediate = ReadFile("testonly_intermediate_ca.cer");
  const std::vector<uint8_t> leaf = ReadFile("testonly_leaf.cer");
  ASSERT_FALSE(intermediate.empty());
  ASSERT_FALSE(leaf.empty());
  std::vector<uint8_t> bytes = Chain(0, {intermediate, leaf});
  if (GetParam().cut >= 0)
    bytes.resize(bytes.size() - static_cast<size_t>(GetParam().cut));
  else
    bytes.insert(bytes.end(), static_cast<size_t>(-GetParam().cut), 0x30);
  CCertificateChain chain;
  chain.Length = static_cast<uint16_t>(bytes.size());
  chain.Bytes = bytes;  // exactly Length bytes: a read past them is caught by the sanitizer
  chain.SplitCertificates();
  EXPECT_EQ(chain.CertificateList.size(), GetParam().certificates);
  EXPECT_EQ(chain.Complete, GetParam().complete);
  const bool leafMarked = !chain.CertificateList.empty() && chain.CertificateList.back()->LeafCertificate();
  EXPECT_EQ(leafMarked, GetParam().complete);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChainSplitTest,
                         testing::Values(SplitCase{"Whole", 0, 2, true},
                                         SplitCase{"LastElementPastLength", 10, 1, false},
                                         SplitCase{"OneByteOfAHeaderAtTheEnd", -1, 2, false},
                                         SplitCase{"TwoBytesOfAHeaderAtTheEnd", -2, 2, false}),
                         [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// ---- the root certificate ----

TEST_F(AuthFixture, TheRootCertificateIsReadFromTheWorkingFolder) {
  const auto root = LoadRootCertificate(*helper);
  ASSERT_NE(root, nullptr);
  const std::vector<uint8_t> expected = ReadFile("testonly_root_ca.cer");
  EXPECT_EQ(std::vector<uint8_t>(root->RawData(), root->RawData() + root->RawDataLength()), expected);
}

TEST_F(AuthFixture, AMissingRootCertificateIsAnAbort) {
  const std::filesystem::path here = std::filesystem::current_path();
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / ("auth-no-root-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  std::filesystem::current_path(empty);
  const auto root = LoadRootCertificate(*helper);
  std::filesystem::current_path(here);
  std::filesystem::remove_all(empty);
  EXPECT_EQ(root, nullptr);
  const bool abortLine = std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& line) {
    return line.status == TEST_STATUS_ABORT && line.text.starts_with("Couldn't open Orvane Signed Certificate file: ");
  });
  EXPECT_TRUE(abortLine);
}

}  // namespace
}  // namespace authtest
