// The walks over a configuration block (mass-storage interfaces other than
// UAS, their bulk endpoints to the end of the block, alternate settings) on
// annotated fixtures and their corrupt variants, Get Max LUN's verdict, and
// the tests' context checks (no context; no test services).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>
#include <benchcore/UserInput.h>
#include <bulkonlytests/error_recovery.h>
#include <bulkonlytests/exports.h>
#include <bulkonlytests/frame.h>
#include <corekit/exceptions.h>
#include <bulkonlytests/transport.h>
#include <desckit/debug_caps.h>
#include <desckit/usb_helper.h>
#include <kxtest/capture_logger.h>
#include <platform/clock.h>
#include <platform/utf.h>

#include "scripted_device.h"

namespace bot::testing {
namespace {

// Configuration: a UAS interface (protocol 62h), a bulk-only interface with
// an interrupt endpoint and a Bulk-OUT endpoint, a vendor interface holding
// the Bulk-IN endpoint, and alternate setting 1 of the bulk-only interface.
const Bytes kConfiguration = {
    0x09, 0x02, 0x4D, 0x00, 0x03, 0x01, 0x00, 0x80, 0x32,  //  0 configuration, 77 bytes
    0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x62, 0x00,  //  9 interface 0: UAS
    0x07, 0x05, 0x83, 0x02, 0x00, 0x02, 0x00,              // 18   Bulk-IN 83h (UAS)
    0x09, 0x04, 0x01, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,  // 25 interface 1: bulk-only
    0x07, 0x05, 0x84, 0x03, 0x08, 0x00, 0x0A,              // 34   Interrupt-IN 84h
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              // 41   Bulk-OUT 02h
    0x09, 0x04, 0x02, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,  // 48 interface 2: vendor
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,              // 57   Bulk-IN 81h
    0x09, 0x04, 0x01, 0x01, 0x00, 0x08, 0x06, 0x50, 0x00,  // 64 interface 1, alternate 1
    0x04, 0x24, 0x00, 0x00};                               // 73 a class descriptor

// A copy of a block that ends where the page it lies in ends, the next page
// unreadable: a read of one byte past the block faults.
class GuardedBlock {
 public:
  explicit GuardedBlock(const Bytes& bytes) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* pages = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(pages);
    if (bytes.size() > page_ || mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      throw std::runtime_error("no guard page");
    }
    start_ = base_ + page_ - bytes.size();
    if (!bytes.empty()) std::memcpy(start_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  ~GuardedBlock() { munmap(base_, 2 * page_); }
  GuardedBlock(const GuardedBlock&) = delete;
  GuardedBlock& operator=(const GuardedBlock&) = delete;

  std::span<const uint8_t> Span() const { return {start_, size_}; }

 private:
  size_t page_;
  uint8_t* base_ = nullptr;
  uint8_t* start_ = nullptr;
  size_t size_ = 0;
};

TEST(MscWalk, SkipsUasAndFindsEachBulkOnlySetting) {
  const auto first = FindMscInterface(kConfiguration, std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 25u);
  const auto second = FindMscInterface(kConfiguration, first);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 64u);
  EXPECT_FALSE(FindMscInterface(kConfiguration, second).has_value());
}

TEST(MscWalk, BulkEndpointsAreFoundPastLaterInterfaces) {
  EXPECT_EQ(FindBulkEndpoint(kConfiguration, 25, 0), std::optional<size_t>(41));
  EXPECT_EQ(FindBulkEndpoint(kConfiguration, 25, 1), std::optional<size_t>(57));
  EXPECT_FALSE(FindBulkEndpoint(kConfiguration, 64, 1).has_value());
}

TEST(MscWalk, AlternateSettingsAreSeenInTheNextInterface) {
  EXPECT_FALSE(NextInterfaceSameNumber(kConfiguration, 25));  // interface 2 follows
  EXPECT_FALSE(NextInterfaceSameNumber(kConfiguration, 64));
  Bytes adjacent = {0x09, 0x02, 0x1B, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                    0x09, 0x04, 0x00, 0x00, 0x00, 0x08, 0x06, 0x50, 0x00,
                    0x09, 0x04, 0x00, 0x01, 0x00, 0x08, 0x06, 0x50, 0x00};
  EXPECT_TRUE(NextInterfaceSameNumber(adjacent, 9));
}

struct Corrupt {
  const char* name;
  size_t at;      // a byte changed (or the block cut there when value < 0)
  int value;
  bool findsInterface;
};

class MscWalkCorrupt : public ::testing::TestWithParam<Corrupt> {};

TEST_P(MscWalkCorrupt, StaysWithinTheBlock) {
  Bytes bytes = kConfiguration;
  if (GetParam().value < 0)
    bytes.resize(GetParam().at);
  else
    bytes[GetParam().at] = static_cast<uint8_t>(GetParam().value);
  // The block ends where readable memory ends, so a read past it faults in
  // any build, not only under the address sanitizer.
  const GuardedBlock guarded(bytes);
  const std::span<const uint8_t> block = guarded.Span();
  EXPECT_EQ(FindMscInterface(block, std::nullopt).has_value(), GetParam().findsInterface);
  // Walks from every offset, the block's end included, end without reading past the block.
  for (size_t from = 0; from <= block.size(); ++from) {
    (void)FindBulkEndpoint(block, from, 0);
    (void)FindBulkEndpoint(block, from, 1);
    (void)NextInterfaceSameNumber(block, from);
    (void)FindMscInterface(block, from);
  }
}

// A walk that starts at the block's end finds nothing and reads no byte
// there: the end is where the block's readable memory stops.
TEST(MscWalk, AWalkFromTheBlocksEndFindsNothing) {
  const GuardedBlock guarded(kConfiguration);
  const std::span<const uint8_t> block = guarded.Span();
  EXPECT_FALSE(FindBulkEndpoint(block, block.size(), 0).has_value());
  EXPECT_FALSE(FindBulkEndpoint(block, block.size(), 1).has_value());
  EXPECT_FALSE(FindInterruptEndpoint(block, block.size(), 1).has_value());
  EXPECT_FALSE(FindMscInterface(block, block.size()).has_value());
  EXPECT_FALSE(NextInterfaceSameNumber(block, block.size()));
  // The last descriptor, a class descriptor of 4 bytes, is followed by nothing.
  EXPECT_FALSE(FindBulkEndpoint(block, block.size() - 4, 1).has_value());
}

INSTANTIATE_TEST_SUITE_P(Variants, MscWalkCorrupt,
                         ::testing::Values(Corrupt{"zeroLength", 9, 0, false}, Corrupt{"oneLength", 18, 1, false},
                                           Corrupt{"pastTheEnd", 25, 0xF0, false},
                                           Corrupt{"cutInInterface", 30, -1, false},
                                           Corrupt{"cutInEndpoint", 45, -1, true},
                                           Corrupt{"shortInterface", 25, 5, true},
                                           Corrupt{"configurationTooLong", 0, 0xFF, false},
                                           Corrupt{"empty", 0, -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MscWalk, ADescriptorOfOneByteEndsTheWalk) {
  // An interface hides one byte behind a descriptor that claims a length of 1.
  const Bytes block = {0x09, 0x02, 0x13, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x01,
                       0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00};
  EXPECT_FALSE(FindMscInterface(block, std::nullopt).has_value());
  EXPECT_FALSE(NextInterfaceSameNumber(block, 0));
}

TEST(MaxLun, FifteenGivesSixteenLunsSixteenFails517) {
  RecordingLog log;
  uint8_t luns = 0;
  EXPECT_EQ(JudgeMaxLun(log, 1, 15, luns), 1);
  EXPECT_EQ(luns, 16);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_EQ(JudgeMaxLun(log, 1, 16, luns), kFailed);
  EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{517});
  EXPECT_TRUE(log.Has("Invalid Max LUN value, must be 0 to 15"));
}

TEST(MaxLun, AFailedRequestFails516) {
  RecordingLog log;
  uint8_t luns = 7;
  EXPECT_EQ(JudgeMaxLun(log, kTimeout, 0, luns), kTimeout);
  EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{516});
  EXPECT_TRUE(log.Has("Control Request timed out!"));
  EXPECT_EQ(luns, 7);
  RecordingLog other;
  EXPECT_EQ(JudgeMaxLun(other, kFailed, 0, luns), kFailed);
  EXPECT_FALSE(other.Has("Control Request timed out!"));
}

TEST(ModuleState, TheSuiteStartClearsWhatARunKeeps) {
  State().warningAccepted = true;
  State().bootability = 5;
  ClearSuiteState();
  EXPECT_FALSE(State().warningAccepted.load());
  EXPECT_EQ(State().bootability.load(), 0u);
  EXPECT_TRUE(State().warningSwitch.load());
}

}  // namespace
}  // namespace bot::testing

namespace bot::testing {
namespace {

TEST(MscConfigurationQuery, ThrowsOnAMissingFlagAndNamesIt) {
  bool flag = false;
  const auto message = [](auto call) -> std::string {
    try {
      call();
    } catch (const KXRunTimeException& e) {
      return e.what();
    }
    return "no exception";
  };
  const std::string both = message([] { (void)BOTIsThisAnMSCConfiguration(nullptr, 0, nullptr, nullptr); });
  EXPECT_NE(both.find("BOTIsThisAnMSCConfiguration"), std::string::npos) << both;
  EXPECT_NE(both.find("Is Configuration Flag, Device has Configuration Flag"), std::string::npos) << both;
  const std::string device = message([&] { (void)BOTIsThisAnMSCConfiguration(nullptr, 0, &flag, nullptr); });
  EXPECT_NE(device.find("Device has Configuration Flag"), std::string::npos) << device;
  EXPECT_EQ(device.find("Is Configuration Flag"), std::string::npos) << device;
  const std::string configuration = message([&] { (void)BOTIsThisAnMSCConfiguration(nullptr, 0, nullptr, &flag); });
  EXPECT_NE(configuration.find("Is Configuration Flag"), std::string::npos) << configuration;
  EXPECT_EQ(configuration.find("Device has"), std::string::npos) << configuration;
}

TEST(MscConfigurationQuery, TheSuiteStartClearsTheRunsState) {
  ResetRecoveryFailed() = true;
  State().warningAccepted = true;
  EXPECT_EQ(BOT_InitializeTests(), 1);
  EXPECT_FALSE(ResetRecoveryFailed().load());
  EXPECT_FALSE(State().warningAccepted.load());
}


// A test handed no context ends at its first check, each as the others do,
// before it asks, configures or powers anything.
TEST(ExportsWithoutAContext, EndAtTheirFirstCheck) {
  const TEST_STATUS refused = BOT_CaseOneTest(nullptr, 0);
  EXPECT_NE(refused & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u);
  EXPECT_EQ(BOT_CommandSetTest(nullptr, 0), refused);
  EXPECT_EQ(BOT_ClassRequestTest(nullptr, 0), refused);
  EXPECT_EQ(BOT_InterfaceDescriptorTest(nullptr, 2, 0, 0, 0), refused);
  EXPECT_EQ(BOT_SerialNumberTest(nullptr, 2, 0), refused);
  EXPECT_EQ(BOT_PowerUpTest(nullptr, 0), refused);
  EXPECT_EQ(BOTDeviceHasMSCConfiguration(nullptr, true), refused);
}

// An operator who presses OK at every question and keeps each information
// text shown to it.
class AnsweringOperator : public CUserInput {
 public:
  std::vector<std::string> shown;

  using CUserInput::DisplayInfoToUser;
  using CUserInput::GetBooleanDecision;
  RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t, bool, CTUGuiEvent*, const char16_t*,
                                WINDOW_ARGS*) override {
    shown.push_back(text != nullptr ? kx::platform::Utf16ToUtf8(text) : std::string());
    return 0;
  }
  RETURN_CODE GetBooleanDecision(const char16_t*, const char16_t*, const char16_t*, bool* answer, uint32_t,
                                 CTUGuiEvent*, WINDOW_ARGS*) override {
    if (answer != nullptr) *answer = true;
    return 0;
  }
  RETURN_CODE TerminateDialog() override { return 0; }
};

// A context of the no-USB debug mode: a logger and an operator, no test
// services and no device (the suite start without USB hardware gives one).
class NoUsbContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);  // a wait that goes on costs no real time
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    args_.AddArg("Debug", "NoUsbInteraction", "1");
    CAppState::SetIniArgs(args_);
    CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
    CUSBDebugCapabilities::SetupUsbDebugCapabilities();
    ASSERT_TRUE(DebugCapNoUsb());
    context.pLogger = &logger;
    context.pUserInput = &op;
  }
  void TearDown() override {
    CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
    args_ = CIniArgs();
    CAppState::CleanupAppState();
    kx::platform::SetVirtualTimeForTesting(false);
  }

  bool Logged(const std::string& text) const {
    return std::any_of(logger.lines.begin(), logger.lines.end(),
                       [&](const CaptureLogger::Line& line) { return line.text.find(text) != std::string::npos; });
  }

  CaptureLogger logger;
  AnsweringOperator op;
  tagKX_IOPTRS context{};

 private:
  static inline CIniArgs args_;  // the application state keeps a reference
};

using ReattachTest = TEST_STATUS (*)(tagKX_IOPTRS*, uint8_t);

class ReattachWithoutTestServices : public NoUsbContextTest, public ::testing::WithParamInterface<ReattachTest> {};

// The test passes its first check (no bus is needed) and its set-up fails
// without a device; the power-up test waits for its device after the
// power-off as well. Without test services no port can be looked at, so
// the re-attach wait ends at its own context check: the validation line,
// no prompt to plug the device back, no re-enumeration tried, and the test
// not passed.
TEST_P(ReattachWithoutTestServices, EndsAtTheWaitsContextCheck) {
  const TEST_STATUS status = GetParam()(&context, 0);
  EXPECT_NE(status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u);
  EXPECT_TRUE(Logged("Critical Test Failure, Cannot continue:\n  No Test Services")) << logger.All();
  EXPECT_TRUE(Logged("Internal error -- NULL TestServices.")) << logger.All();
  for (const std::string& text : op.shown) EXPECT_FALSE(text.starts_with("Please")) << text;
  EXPECT_FALSE(Logged("The device did not come back to its port")) << logger.All();
  EXPECT_FALSE(Logged("ReEnumerateAllAndFindDeviceAtRouteString")) << logger.All();
}

INSTANTIATE_TEST_SUITE_P(Tests, ReattachWithoutTestServices,
                         ::testing::Values(&BOT_ClassRequestTest, &BOT_PowerUpTest, &BOT_CommandSetTest));

}  // namespace
}  // namespace bot::testing
