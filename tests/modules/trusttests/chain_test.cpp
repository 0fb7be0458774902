// Reading and splitting certificate chains through a scripted transport
// that serves one chain, and loading the root certificate.
#include <gtest/gtest.h>

#include <sys/stat.h>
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
#include "scripted_transport.h"

namespace authtest {
namespace {

// Reads the file whole and untranslated. A file that cannot be opened gives an empty vector and no
// error, so a caller that needs the bytes has to check for that, as the split test does.
std::vector<uint8_t> ReadFile(const char* name) {
  std::ifstream in(kxtest::SourceDir() / "tests/tools/testpki/pki" / name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}


using Parts = std::vector<std::pair<uint16_t, uint16_t>>;

struct ReadCase {
  const char* name;
  uint16_t length;  // the header's Length; the chain holds that many bytes
  // Offset and length of each request in the order sent. A chain of 548 bytes gives {0, 36} for
  // the header, then {36, 256} and {292, 256} for the remaining 512.
  Parts asked;
};

// AuthFixture is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second testing::Test base.
class ChainReadTest : public AuthFixture, public testing::WithParamInterface<ReadCase> {};

TEST_P(ChainReadTest, ReadsTheHeaderThenPartsOfAtMost256Bytes) {
  ScriptedTransport transport;
  // Header and filler together make exactly the announced length: 37 leaves one filler byte, so
  // the second request is {36, 1}. The subtraction is unsigned, so a case below 36 would wrap to a
  // huge size.
  transport.chain = Chain(GetParam().length, {std::vector<uint8_t>(GetParam().length - 36u, 0x5A)});
  const auto chain = ReadCertificateChain(*helper, transport, 0, 0, 0);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(transport.asked, GetParam().asked);
  EXPECT_EQ(chain->Bytes, transport.chain);
  EXPECT_EQ(chain->Length, GetParam().length);
  // The chain is still returned: null stands for a read that failed, while contents that do not
  // parse only leave Complete false.
  EXPECT_FALSE(chain->Complete);  // 5Ah bytes are no certificate
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "Got full Certificate Chain.  Total length = " +
                                           std::to_string(GetParam().length) + "."));
}

// 37 is the shortest length accepted, 292 is the header plus one full part, and 548 needs a second
// full part, which must start at 36 + 256 = 292.
INSTANTIATE_TEST_SUITE_P(Cases, ChainReadTest,
                         testing::Values(ReadCase{"Length37", 37, {{0, 36}, {36, 1}}},
                                         ReadCase{"Length292", 292, {{0, 36}, {36, 256}}},
                                         ReadCase{"Length548", 548, {{0, 36}, {36, 256}, {292, 256}}}),
                         [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(AuthFixture, AChainOf36BytesIsNotRead) {
  ScriptedTransport transport;
  // A bare header with no certificate after it, one byte short of the minimum. The length is
  // judged right after the header read, so no second request may follow.
  transport.chain = Chain(36, {});
  EXPECT_EQ(ReadCertificateChain(*helper, transport, 0, 3, 0), nullptr);
  EXPECT_EQ(transport.asked, (Parts{{0, 36}}));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Invalid Certificate Chain length: must be at least 37.  (Length returned: 36)"));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Did not successfully read Certificate Chain 3."));
}

struct ErrorCase {
  const char* name;
  // Tells the reader whether a CERTIFICATE or an ERROR is due. The read gives null either way;
  // only the status of the closing line and the recorded rows change.
  bool expectCertificate;
  TEST_STATUS lastLine;
  // Sorted, with repeats kept: {46, 46} means that row 46 is recorded twice.
  std::vector<unsigned> rows;
};

class ChainErrorAnswerTest : public AuthFixture, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ChainErrorAnswerTest, AnErrorAnswerEndsTheRead) {
  ScriptedTransport transport;
  // The length is right, 36 + 64 = 100, so only the answer's type can end the read.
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
  // Empty when the case expects no particular line; the rows are still compared.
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
  // The request goes out before its answer is read, with the same 1 and 36 that the check below is
  // given.
  transport.SendGetCertificate(n, 1, 0, 0, 0, 0, 36, timing, timingStatus);
  _AUTH_CERTIFICATE_RESPONSE response;
  // The result tells only whether the read worked. A wrong type or Param2 still returns zero or
  // more and shows up in the rows and the log.
  EXPECT_GE(ReadAndCheckCertificate(*helper, transport, response, 1, 0, 36, c.expected), 0);
  EXPECT_EQ(SortedRows(), c.rows);
  if (*c.line != '\0') { EXPECT_TRUE(Logged(TEST_STATUS_ERROR, c.line)) << c.line; }
}

// A wrong type records its row twice, 45 where an ERROR was due and 46 where a CERTIFICATE was
// due, while a nonzero Param2 on an otherwise right answer records row 51 once.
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
  // The code has to come back in the log in hexadecimal, and the chain read has to give up with
  // null instead of using a partial answer.
  transport.readFailure = static_cast<RETURN_CODE>(0x80004008u);
  EXPECT_EQ(ReadCertificateChain(*helper, transport, 0, 0, 0), nullptr);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "USB GET_PD_DATA request failed. (status = 0x80004008)"));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Did not successfully read Certificate Chain 0."));
}

// A GET_CERTIFICATE the bridge notifies as not delivered ends the read.
TEST_F(AuthFixture, AGetCertificateNotDeliveredEndsTheChainRead) {
  ScriptedTransport transport;
  transport.chain = Chain(100, {std::vector<uint8_t>(64, 1)});
  transport.certificateRequestStatus = 0x01;
  EXPECT_EQ(ReadCertificateChain(*helper, transport, 0, 0, 0), nullptr);
  // The undelivered request is itself recorded in asked, hence one entry and not zero.
  EXPECT_EQ(transport.asked.size(), 1u) << "no CERTIFICATE read after the failed request";
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Did not successfully read Certificate Chain 0."));
}

// ---- one DIGESTS answer ----

struct DigestsCase {
  const char* name;
  std::vector<uint8_t> answer;
  // What the scripted read returns: a byte count, or a failure code in its place. It is set apart
  // from answer, which lists only the four header bytes.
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
    // A failed read hands its code back unchanged, without a throw or a row. Only a DIGESTS answer
    // too short for its mask is expected to throw.
    EXPECT_EQ(ReadAndCheckDigests(*helper, transport, response, 0, c.expected), c.size);
  } catch (RETURN_CODE code) {
    // Only this code counts as the failed step; with another one the DigestsShort case would not
    // pass.
    failed = code == static_cast<RETURN_CODE>(0x80000000u);
  }
  EXPECT_EQ(failed, c.failed);
  EXPECT_EQ(SortedRows(), c.rows);
  const bool sizeLine = std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& line) {
    return line.text.starts_with("Unexpected message size for ERROR response:");
  });
  EXPECT_EQ(sizeLine, c.sizeLine);
}

// Each bit set in the fourth byte calls for a 32-byte digest after the 4-byte header. Mask 0x03
// needs 4 + 2 * 32 = 68 bytes, which fits; 0x07 needs 100, so 68 is short and records row 61. An
// ERROR of 36 bytes is only logged, with no throw and no row.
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
  // Certificates found before the split stops; those that fit stay in the list even when the chain
  // is not complete.
  size_t certificates;
  bool complete;
};

// Splitting needs neither the helper nor the logger, so the plain gtest base is enough.
class ChainSplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(ChainSplitTest, SplitsWhatFitsItsLength) {
  const std::vector<uint8_t> intermediate = ReadFile("testonly_intermediate_ca.cer");
  const std::vector<uint8_t> leaf = ReadFile("testonly_leaf.cer");
  ASSERT_FALSE(intermediate.empty());
  ASSERT_FALSE(leaf.empty());
  // The header's own Length is left at 0 here; the size is given through chain.Length below, and
  // the uncut chain must still split in two.
  std::vector<uint8_t> bytes = Chain(0, {intermediate, leaf});
  // A cut of 10 leaves the leaf's DER length pointing past the end, so only the intermediate is
  // kept. Added bytes are 0x30, the DER SEQUENCE tag: one is a tag without a length, two read as
  // an element of 0x30 = 48 bytes with none of them there.
  if (GetParam().cut >= 0)
    bytes.resize(bytes.size() - static_cast<size_t>(GetParam().cut));
  else
    bytes.insert(bytes.end(), static_cast<size_t>(-GetParam().cut), 0x30);
  CCertificateChain chain;
  // Taken after the bytes were cut or extended, and set before SplitCertificates, so that Length
  // and Bytes agree.
  chain.Length = static_cast<uint16_t>(bytes.size());
  chain.Bytes = bytes;  // exactly Length bytes: a read past them is caught by the sanitizer
  chain.SplitCertificates();
  EXPECT_EQ(chain.CertificateList.size(), GetParam().certificates);
  EXPECT_EQ(chain.Complete, GetParam().complete);
  // The last certificate may be marked as leaf only if the split ended exactly at the end. With
  // one stray byte both certificates are listed, yet the second must not be marked. The empty
  // check guards back().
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
  // No path is passed, so the result depends on the process's current folder when the test runs.
  const auto root = LoadRootCertificate(*helper);
  ASSERT_NE(root, nullptr);
  const std::vector<uint8_t> expected = ReadFile("testonly_root_ca.cer");
  EXPECT_EQ(std::vector<uint8_t>(root->RawData(), root->RawData() + root->RawDataLength()), expected);
}

// How the working folder lacks a readable root: no file, a named pipe with
// no writer (its open() would never return), a folder.
enum class NoRoot { Missing, NamedPipe, Folder };

class RootCertificateAbsent : public AuthFixture, public testing::WithParamInterface<NoRoot> {};

TEST_P(RootCertificateAbsent, IsAnAbortThatSaysWhy) {
  // The working folder belongs to the whole process, so it is remembered here and put back for the
  // tests that follow.
  const std::filesystem::path here = std::filesystem::current_path();
  // The process id keeps test processes that run at the same time out of each other's folder.
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / ("auth-no-root-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  const std::filesystem::path root = empty / kRootCertificateFile;
  if (GetParam() == NoRoot::NamedPipe) {
    // The pipe is made before the working folder changes, so a failed assertion returns with the
    // old folder still in force.
    ASSERT_EQ(::mkfifo(root.c_str(), 0600), 0);
  }
  if (GetParam() == NoRoot::Folder) std::filesystem::create_directory(root);
  std::filesystem::current_path(empty);
  const auto loaded = LoadRootCertificate(*helper);
  // Put back before the temporary folder is removed, since the process would otherwise stand in a
  // deleted folder, and before the checks.
  std::filesystem::current_path(here);
  std::filesystem::remove_all(empty);
  EXPECT_EQ(loaded, nullptr);
  // Status and start of the line are compared; the text after the colon is left open, as the three
  // cases fail for different reasons.
  const bool abortLine = std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& line) {
    return line.status == TEST_STATUS_ABORT && line.text.starts_with("Couldn't open Orvane Signed Certificate file: ");
  });
  EXPECT_TRUE(abortLine);
}

INSTANTIATE_TEST_SUITE_P(Cases, RootCertificateAbsent, testing::Values(NoRoot::Missing, NoRoot::NamedPipe, NoRoot::Folder),
                         [](const testing::TestParamInfo<NoRoot>& info) {
                           // gtest needs a distinct name for each case, and the enum values carry
                           // no text of their own.
                           return std::string(info.param == NoRoot::Missing     ? "Missing"
                                              : info.param == NoRoot::NamedPipe ? "NamedPipe"
                                                                                : "Folder");
                         });

}  // namespace
}  // namespace authtest
