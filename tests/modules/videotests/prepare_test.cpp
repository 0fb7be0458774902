// The preparation of a video test over stand-in services: what it asks,
// starts, reads and hands over, in a Debug run and with custom descriptor
// files, and how each failure ends it (the USB 2 rows 0 and 1 at abort, the
// custom-file aborts), never leaving a block allocated or handed over when
// it fails.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchcore/Helper.h>
#include <corekit/simple_buffer.h>
#include <videotests/prepare.h>

#include "video_fixtures.h"

namespace uvctest {
namespace {

// Holds both the script and the record of one preparation. The members up to refreshesBeforeAbort
// say how the services behave, and by default describe a run that succeeds on the device's own
// descriptor; calls, title, filter and dialogTitle collect what PrepareTest did.
struct PrepareWorld {
  // One of the statuses that let the test start, as ValidationDecidesWhetherItStarts shows.
  TEST_STATUS validation = 1;
  std::map<std::string, uint8_t> debugAnswers;  // what the operator enters in a Debug run
  // This and the three results below are 0 for success; the failure cases put a negative code in
  // one of them.
  RETURN_CODE configValueResult = 0;
  RETURN_CODE resetResult = 0;
  RETURN_CODE stateResult = 0;
  RETURN_CODE readResult = 0;
  bool custom = false;
  bool binary = true;
  // Nothing here means the operator closed the file dialog without a choice.
  std::optional<std::string> picked = "/tmp/custom.bin";
  std::optional<std::string> file;  // the file's content; nothing: it cannot be read
  // Seventeen bytes: the 9-byte configuration header and one 8-byte interface association. The
  // tests that expect "dump 17" depend on this.
  Bytes configuration = Configuration(0, {Bytes{8, 0x0B, 0, 2, 0x0E, 3, 0, 0}});
  int refreshesBeforeAbort = -1;  // the refresh that raises the operator's abort

  std::vector<std::string> calls;
  std::string title;
  const char16_t* filter = nullptr;
  const char16_t* dialogTitle = nullptr;

  // The callbacks capture this world by pointer, so it must stay in place while PrepareTest runs.
  // The validation status is copied at this point, so a test has to set it before the call.
  uvc::PrepareServices Services() {
    uvc::PrepareServices s;
    s.validation = validation;
    s.offerValue = [this](const char* name, uint8_t& value) {
      calls.push_back(std::string("offer ") + name);
      // Looks for the name before indexing, because operator[] would insert a 0 for an unknown
      // name and overwrite the offered value. Without an answer the value stays as it was offered.
      if (debugAnswers.count(name)) value = debugAnswers[name];
    };
    s.startTest = [this](const char* t) {
      calls.push_back("start");
      title = t;
    };
    // Returns index + 1, so a configuration value can't be mistaken for its index in the recorded
    // calls: index 1 gives value 2.
    s.configValue = [this](uint8_t index, uint8_t& value) {
      calls.push_back("config value " + std::to_string(index));
      value = static_cast<uint8_t>(index + 1);
      return configValueResult;
    };
    s.resetToAddressed = [this] {
      calls.push_back("reset");
      return resetResult;
    };
    s.initializeState = [this](uint8_t state, uint8_t value) {
      calls.push_back("state " + std::to_string(state) + " value " + std::to_string(value));
      return stateResult;
    };
    s.useCustomDescriptor = [this] { return custom; };
    s.binaryCustomDescriptor = [this] { return binary; };
    // Notes the filter and title before it looks at the choice, so they can be checked even after
    // a cancelled dialog. Just the pointers are kept, and the tests read them after PrepareTest
    // has returned.
    s.selectFile = [this](std::string& path, const char16_t* f, const char16_t* t) {
      filter = f;
      dialogTitle = t;
      if (!picked) return false;
      path = *picked;
      return true;
    };
    // Fails with a fixed reason when no content is scripted; that reason then has to appear in the
    // log line of the file_unreadable case.
    s.readFile = [this](const std::string& path, std::string& content, std::string& why) {
      calls.push_back("read file " + path);
      if (!file) {
        why = "No such file or directory";
        return false;
      }
      content = *file;
      return true;
    };
    // A scripted failure returns before anything is allocated and leaves the caller's pointer
    // alone. On success the block belongs to the caller, and the result is the size of the buffer,
    // whatever total the descriptor states.
    s.readFull = [this](uint8_t index, bool otherSpeed, uint8_t*& block) {
      calls.push_back(std::string(otherSpeed ? "read other speed " : "read ") + std::to_string(index));
      if (readResult < 0) return readResult;
      block = static_cast<uint8_t*>(CMemWrapper::AllocateMemory(configuration.size(), false));
      std::memcpy(block, configuration.data(), configuration.size());
      return static_cast<RETURN_CODE>(configuration.size());
    };
    s.dumpWhenVerbose = [this](const uint8_t*, uint16_t total) { calls.push_back("dump " + std::to_string(total)); };
    // A count of n lets n refreshes pass and throws at the next one. At -1 neither condition
    // holds, so the operator doesn't abort.
    s.refresh = [this](bool) {
      if (refreshesBeforeAbort == 0) throw std::runtime_error("Test Aborted by user.");
      if (refreshesBeforeAbort > 0) --refreshesBeforeAbort;
    };
    return s;
  }
};

// What one preparation left behind. A block that isn't null belongs to the test, which frees it
// through BlockFree.
struct Outcome {
  int32_t result;
  uint8_t* block;
  RecordingLog log;
};

// The indexes are passed by value, so an index changed by PrepareTest is lost here. Tests that
// look at the changed index call PrepareTest themselves.
Outcome Prepare(PrepareWorld& world, uint8_t index = 0, uint8_t otherIndex = 0, const char* title = "Some Test",
                bool otherSpeed = false, const UVC_VERSION_LIST* versions = nullptr) {
  // The block starts as a non-null address that is never read. A failing PrepareTest therefore has
  // to set it to null itself for the failure tests to pass.
  Outcome out{0, reinterpret_cast<uint8_t*>(1), {}};
  out.result = uvc::PrepareTest(out.log, world.Services(), 2, &index, &otherIndex, &out.block, title, otherSpeed,
                                versions);
  return out;
}

// Frees the block at the end of the scope, also when an ASSERT leaves the test early. It is
// created after PrepareTest has returned, because before that the pointer may still hold the
// placeholder address from Prepare.
struct BlockFree {
  uint8_t*& block;
  ~BlockFree() { KXHelper::ReleaseMemory(block); }
};

TEST(PrepareTest, ReadsTheConfigurationAndHandsItOver) {
  PrepareWorld world;
  // The list is looked up by configuration index. Index 1 finds a 1 here, which is reported as UVC
  // 1.5.
  const UVC_VERSION_LIST versions{{0, 1}};
  uint8_t index = 1;
  uint8_t other = 1;
  uint8_t* block = nullptr;
  RecordingLog log;
  const int32_t result = uvc::PrepareTest(log, world.Services(), 2, &index, &other, &block, "Some Test", false, &versions);
  BlockFree free{block};
  EXPECT_EQ(result, static_cast<int32_t>(world.configuration.size()));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Bytes(block, block + world.configuration.size()), world.configuration);
  EXPECT_EQ(world.title, " Some Test (Configuration Index 1)");
  // The whole order is fixed: the index is offered before the start because the title names it,
  // and the configuration value is fetched before the device state is set up with it.
  EXPECT_EQ(world.calls, (std::vector<std::string>{"offer Configuration Index", "start", "config value 1", "reset",
                                                   "state 2 value 2", "read 1", "dump 17"}));
  for (const char* line : {"Configuring device, Set Configuration to 2\n", "Getting Full Configuration Descriptor.",
                           "Full configuration descriptor total length: 17.", "Configuration 1 supports UVC 1.5."})
    EXPECT_TRUE(log.Has(line)) << line;
  EXPECT_TRUE(log.rows.empty());
}

TEST(PrepareTest, ADebugRunsIndexIsUsedThroughout) {
  PrepareWorld world;
  world.debugAnswers["Configuration Index"] = 1;
  // The two entries differ, so the version line shows that entry 1 was looked up, not entry 0 of
  // the index passed in.
  const UVC_VERSION_LIST versions{{0xFF, 0}};
  uint8_t index = 0;
  uint8_t other = 0;
  uint8_t* block = nullptr;
  RecordingLog log;
  EXPECT_GT(uvc::PrepareTest(log, world.Services(), 2, &index, &other, &block, "T", false, &versions), 0);
  BlockFree free{block};
  EXPECT_EQ(index, 1) << "the test goes on with the entered index";
  EXPECT_EQ(world.title, " T (Configuration Index 1)");
  // The positions follow the order of a plain run: the offer is 0, the start 1, the configuration
  // value 2 and the read 5.
  EXPECT_EQ(world.calls[2], "config value 1");
  EXPECT_EQ(world.calls[5], "read 1");
  EXPECT_TRUE(log.Has("Configuration 1 supports UVC 1.0 or 1.1."));
}

TEST(PrepareTest, OtherSpeedReadsTheOtherIndexAndNamesBoth) {
  PrepareWorld world;
  world.debugAnswers["Other Speed Configuration Index"] = 1;
  // With a single entry, a lookup by the other-speed index 1 would run past the list and give an
  // unknown version. The version line below therefore proves that index 0 was used.
  const UVC_VERSION_LIST versions{{1}};
  uint8_t index = 0;
  uint8_t other = 0;
  uint8_t* block = nullptr;
  RecordingLog log;
  EXPECT_GT(uvc::PrepareTest(log, world.Services(), 2, &index, &other, &block, "T", true, &versions), 0);
  BlockFree free{block};
  EXPECT_EQ(world.title, " T (Configuration Index 0, Other speed Configuration Index 1)");
  EXPECT_EQ(world.calls[1], "offer Other Speed Configuration Index");
  // The second offer moves the later calls back by one, so the read sits at position 6.
  EXPECT_EQ(world.calls[6], "read other speed 1");
  EXPECT_TRUE(log.Has("Getting Full Other Speed Configuration Descriptor."));
  EXPECT_TRUE(log.Has("Configuration 0 supports UVC 1.5."));
}

TEST(PrepareTest, TitlesAndVersionNamesForMissingArguments) {
  PrepareWorld world;
  // Passes neither a title nor a version list; both get a placeholder text and the preparation
  // still goes through.
  Outcome out = Prepare(world, 3, 0, nullptr);
  BlockFree free{out.block};
  EXPECT_EQ(world.title, " <unknown video test> (Configuration Index 3)");
  EXPECT_TRUE(out.log.Has("Configuration 3 supports <unknown>.")) << "no version list";
  PrepareWorld shortList;
  const UVC_VERSION_LIST one{{0}};
  Outcome out2 = Prepare(shortList, 1, 0, "T", false, &one);
  BlockFree free2{out2.block};
  EXPECT_TRUE(out2.log.Has("Configuration 1 supports <unknown>.")) << "an index past the list";
}

TEST(PrepareTest, ATotalOfZeroIsStillASuccess) {
  PrepareWorld world;
  // Bytes 2 and 3, wTotalLength, are zero. The read returned 9 bytes, yet the result is the stated
  // total of 0, so a caller must take only a negative result for a failure.
  world.configuration = {9, 2, 0, 0, 0, 1, 0, 0x80, 0x32};
  Outcome out = Prepare(world);
  BlockFree free{out.block};
  EXPECT_EQ(out.result, 0);
  EXPECT_NE(out.block, nullptr);
}

TEST(PrepareTest, ValidationDecidesWhetherItStarts) {
  // These consist of bits 0, 26 and 27, alone or combined, and each lets the preparation run.
  for (TEST_STATUS validation : {0x08000000u, 0x04000000u, 0x00000001u, 0x0C000000u}) {
    PrepareWorld world;
    world.validation = validation;
    Outcome out = Prepare(world);
    BlockFree free{out.block};
    EXPECT_GE(out.result, 0) << std::hex << validation;
  }
  // Zero has none of the accepted bits. 0x44000000 contains the accepted bit 26 and is refused all
  // the same, because bit 30 is set too.
  for (TEST_STATUS validation : {0x40000000u, 0x80000001u, 0x44000000u, 0u, 0x20000000u, 0x08000001u | 0x40000000u}) {
    PrepareWorld world;
    world.validation = validation;
    Outcome out = Prepare(world);
    EXPECT_EQ(out.result, static_cast<int32_t>(0x80008008u)) << std::hex << validation;
    EXPECT_EQ(out.block, nullptr);
    // The refusal comes before the operator is offered an index and before the test is started.
    EXPECT_TRUE(world.calls.empty());
  }
  PrepareWorld world;
  uint8_t index = 0;
  RecordingLog log;
  // Without a place to put the block the call ends with the same status as a refused validation,
  // and logs nothing.
  EXPECT_EQ(uvc::PrepareTest(log, world.Services(), 2, &index, &index, nullptr, "T", false, nullptr),
            static_cast<int32_t>(0x80008008u));
  EXPECT_TRUE(world.calls.empty());
  EXPECT_TRUE(log.lines.empty());
}

// One way for the preparation to fail: arrange changes the successful world, and the other members
// say what must come of it.
struct FailureCase {
  std::string name;
  std::function<void(PrepareWorld&)> arrange;
  int32_t result;
  std::vector<uint32_t> rows;  // at abort
  std::string line;            // the line that says why ("" for none of its own)
  TEST_STATUS lineStatus;
};

// Lets GoogleTest print the case by name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class PrepareFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(PrepareFailureTest, EndsWithItsStatusAndNothingHandedOver) {
  const FailureCase& c = GetParam();
  PrepareWorld world;
  c.arrange(world);
  Outcome out = Prepare(world);
  EXPECT_EQ(out.result, c.result);
  // Prepare passed in a non-null pointer, so null here means PrepareTest cleared it.
  EXPECT_EQ(out.block, nullptr);
  EXPECT_EQ(out.log.rows, c.rows);
  for (TEST_STATUS s : out.log.rowStatuses) EXPECT_EQ(s, TEST_STATUS_ABORT);
  if (!c.line.empty()) {
    // Must be an ASSERT, since the next line dereferences the result of Find.
    ASSERT_TRUE(out.log.Has(c.line)) << c.line;
    EXPECT_EQ(out.log.Find(c.line)->status, c.lineStatus);
  }
}

// The result shared by the failures of a custom descriptor file. A failing device call instead
// returns its own code unchanged.
constexpr int32_t kAborted = static_cast<int32_t>(0x90000000u);

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareFailureTest,
    testing::Values(
        FailureCase{"no_configuration_value",
                    [](PrepareWorld& w) { w.configValueResult = static_cast<RETURN_CODE>(0x80004008u); },
                    static_cast<int32_t>(0x80004008u), {0}, "Could not get configuration value for config index 0.",
                    TEST_STATUS_ERROR},
        FailureCase{"no_device_state", [](PrepareWorld& w) { w.stateResult = static_cast<RETURN_CODE>(0x80000001u); },
                    static_cast<int32_t>(0x80000001u), {1}, "", 0},
        FailureCase{"read_fails", [](PrepareWorld& w) { w.readResult = static_cast<RETURN_CODE>(0x80004000u); },
                    static_cast<int32_t>(0x80004000u), {}, "", 0},
        FailureCase{"no_file_picked",
                    [](PrepareWorld& w) {
                      w.custom = true;
                      w.picked.reset();
                    },
                    kAborted, {}, "Descriptor file not selected.", TEST_STATUS_ABORT},
        FailureCase{"text_file",
                    [](PrepareWorld& w) {
                      w.custom = true;
                      // The file has content, so what ends this case is the text format itself.
                      w.binary = false;
                      w.file = "09 02 09 00";
                    },
                    kAborted, {}, "Text Descriptor files are not currently supported.  You must use a binary file.",
                    TEST_STATUS_ABORT},
        FailureCase{"file_unreadable", [](PrepareWorld& w) { w.custom = true; }, kAborted, {},
                    "Descriptor file /tmp/custom.bin could not be read: No such file or directory.", TEST_STATUS_ABORT},
        FailureCase{"file_of_3_bytes",
                    [](PrepareWorld& w) {
                      w.custom = true;
                      // wTotalLength occupies bytes 2 and 3, so a 3-byte file ends in the middle
                      // of it and no total can be read.
                      w.file = std::string("\x09\x02\x09", 3);
                    },
                    kAborted, {}, "Descriptor file /tmp/custom.bin holds 3 bytes, fewer than the 4 bytes up to wTotalLength.",
                    TEST_STATUS_ABORT},
        FailureCase{"file_shorter_than_its_total",
                    [](PrepareWorld& w) {
                      w.custom = true;
                      // The explicit length is needed because the bytes include zeros, where the
                      // string would otherwise end. The total is 0x0020, or 32, against 9 bytes
                      // present.
                      w.file = std::string("\x09\x02\x20\x00\x00\x01\x00\x80\x32", 9);
                    },
                    kAborted, {}, "Descriptor file /tmp/custom.bin holds 9 bytes, fewer than its wTotalLength of 32.",
                    TEST_STATUS_ABORT}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The operator aborts at any refresh, the last one after the read among
// them: nothing is handed over, and the block read is freed on the way out
// (the sanitizer run's leak check sees it otherwise).
TEST(PrepareTest, AnAbortAtARefreshLeavesNothingBehind) {
  // Each count from 0 to 5 has to end in the exception, so a complete preparation must refresh at
  // least six times.
  for (int at = 0; at < 6; ++at) {
    PrepareWorld world;
    world.refreshesBeforeAbort = at;
    uint8_t index = 0;
    uint8_t* block = nullptr;
    RecordingLog log;
    EXPECT_THROW(uvc::PrepareTest(log, world.Services(), 2, &index, &index, &block, "T", false, nullptr),
                 std::runtime_error)
        << at;
    EXPECT_EQ(block, nullptr) << at;
  }
}

TEST(PrepareTest, ACustomBinaryFileIsHandedOverWhole) {
  PrepareWorld world;
  world.custom = true;
  const Bytes set = Configuration(0, {Bytes{8, 0x0B, 0, 2, 0x0E, 3, 0, 0}});
  // Makes 20 bytes out of a 17-byte descriptor set. The result stays 17, so the extra bytes don't
  // enter the walk.
  world.file = std::string(set.begin(), set.end()) + std::string("\x01\x02\x03", 3);  // longer than its total
  Outcome out = Prepare(world);
  BlockFree free{out.block};
  EXPECT_EQ(out.result, static_cast<int32_t>(set.size())) << "walked over wTotalLength";
  ASSERT_NE(out.block, nullptr);
  EXPECT_EQ(Bytes(out.block, out.block + set.size()), set);
  EXPECT_EQ(std::u16string(world.filter), u"Binary Descriptor Files (*.bin)|*.bin|All Files (*.*)|*.*||");
  EXPECT_EQ(std::u16string(world.dialogTitle), u"Select a binary format descriptor file");
  EXPECT_TRUE(out.log.Has("Opened descriptor file: /tmp/custom.bin."));
  // This is the text readFull records for index 0; reading the file is recorded as "read file" and
  // isn't counted here.
  EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "read 0"), 0) << "the device is not read";
  // the text format offers the text filter
  PrepareWorld text;
  text.custom = true;
  // This run ends in an abort, but the dialog comes before the format is refused, so the filter
  // and title are there to check.
  text.binary = false;
  text.file = "x";
  (void)Prepare(text);
  EXPECT_EQ(std::u16string(text.filter), u"Text Descriptor Files (*.txt)|*.txt|All Files (*.*)|*.*||");
  EXPECT_EQ(std::u16string(text.dialogTitle), u"Select a text format descriptor file");
}

TEST(PrepareTest, AFailedResetIsReportedAndPassedOver) {
  PrepareWorld world;
  // Unlike a failed configuration value or device state, a failed reset gives an error line and
  // the preparation goes on to a positive result.
  world.resetResult = static_cast<RETURN_CODE>(0x80000000u);
  Outcome out = Prepare(world);
  BlockFree free{out.block};
  EXPECT_GT(out.result, 0);
  EXPECT_EQ(out.log.Find("Could not Reset the Device.")->status, TEST_STATUS_ERROR);
}

}  // namespace
}  // namespace uvctest
