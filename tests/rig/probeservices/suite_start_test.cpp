// Suite start building blocks and the suite close: the context's life cycle
// (made zero-filled, released with its services, logger and operator input),
// the version lines, and the driver-version check over the simulated bench.
#include <probeservices/suite_start.h>

#include "probe_fixture.h"

#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <desckit/debug_caps.h>
#include <drvchannel/driver_handles.h>
#include <rigservices/xhci_ts_interface.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace probetest {
namespace {

// Test services that count their destructions.
class CountedServices : public CTestServices {
 public:
  // Runs when the close deletes the services through the base pointer in the context, so the
  // counter sees exactly the release under test.
  ~CountedServices() override { ++destroyed; }
  int CancelIo(kx::platform::devio::Overlapped*) override { return 0; }
  // Shared by all instances and not reset between tests, so a test must set it to 0 before it
  // counts.
  static inline int destroyed = 0;
};

using SuiteCloseTest = ProbeFixture;

// Builds the context with the helper instead of a full start. That leaves the services slot empty,
// so the test can put a counting object there and see what the close does with it.
TEST_F(SuiteCloseTest, ReleasesContextServicesLoggerAndInput) {
  tagKX_IOPTRS* context = KXHelper_InitializeTestSuite(TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_USB3_DEVICE);
  ASSERT_NE(context, nullptr);
  EXPECT_NE(context->pLogger, nullptr);
  EXPECT_NE(context->pUserInput, nullptr);
  EXPECT_EQ(context->pTestServices, nullptr);
  EXPECT_EQ(context->pDevice, nullptr);
  EXPECT_EQ(context->bcdUSB, 0);
  // The context and the application state name the same logger. The close therefore has to clear
  // the application's pointer too, or it would be left dangling.
  EXPECT_EQ(CAppState::Log(), context->pLogger);
  CountedServices::destroyed = 0;
  // Ownership passes to the context: the close deletes the object, and the test must not.
  context->pTestServices = new CountedServices;
  // Creates the shared capabilities object, so that the null Current() after the close shows a
  // release and not an object that never existed.
  CUSBDebugCapabilities::SetupUsbDebugCapabilities();

  // The close nulls only the variable whose address it receives. `context` keeps its old value and
  // must not be dereferenced afterwards.
  tagKX_IOPTRS* variable = context;
  EXPECT_EQ(KXCommon_CloseTestSuite(&variable), 1u);
  EXPECT_EQ(variable, nullptr);
  EXPECT_EQ(CountedServices::destroyed, 1);
  EXPECT_EQ(CAppState::Log(), nullptr) << "the logger is released";
  EXPECT_EQ(CUSBDebugCapabilities::Current(), nullptr);
  // A second close of the same variable only ends the application's logging.
  EXPECT_EQ(KXCommon_CloseTestSuite(&variable), 1u);
  // Still 1: the variable was null, so the second close found no services to delete.
  EXPECT_EQ(CountedServices::destroyed, 1);
}

// Covers a close that is given no address at all, as opposed to the address of a null variable. It
// can reach the logger and the operator input only through the application state.
TEST_F(SuiteCloseTest, WithoutAddressEndsTheApplicationsLogging) {
  tagKX_IOPTRS* context = KXHelper_InitializeTestSuite(TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_NONE);
  ASSERT_NE(context, nullptr);
  ASSERT_NE(CAppState::Log(), nullptr);
  // The context is dropped by hand: the application state still names its
  // logger and operator input, and a close without address ends them.
  context->pLogger = nullptr;
  // Clearing both fields leaves the application state as the one holder of these objects. The
  // later close of the context then finds null pointers and does not release them a second time.
  context->pUserInput = nullptr;
  tagKX_IOPTRS* variable = context;
  EXPECT_EQ(KXCommon_CloseTestSuite(nullptr), 1u);
  EXPECT_EQ(CAppState::Log(), nullptr);
  // The close without address could not know about the context, so it is still allocated and is
  // released here through its variable.
  EXPECT_EQ(KXCommon_CloseTestSuite(&variable), 1u);
  EXPECT_EQ(variable, nullptr);
}

// Uses the tunneled close on a context straight from the helper, where pTestServices and pDevice
// are still null. Both must be tolerated, since a start can end before either is set.
TEST_F(SuiteCloseTest, ReleasesAContextWithoutServicesOrDevice) {
  tagKX_IOPTRS* variable = KXHelper_InitializeTestSuite(TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_USB2_DEVICE);
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(KXCommon_CloseTestSuiteTunneled(&variable), 1u);
  EXPECT_EQ(variable, nullptr);
  EXPECT_EQ(CAppState::Log(), nullptr);
}

using VersionLinesTest = ProbeFixture;

// Creating the context already writes the version lines, so the test only reads back what was
// shown and compares positions.
TEST_F(VersionLinesTest, CommonModulesThenTheKindsModulesThenAnEmptyLine) {
  tagKX_IOPTRS* variable = KXHelper_InitializeTestSuite(TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_USB2_DEVICE);
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(getTestType(), 0);
  const auto shown = Shown();
  // Gives the index of the first shown line containing the text, or shown.size() when no line
  // does. A missing module thus sorts after all others instead of failing at once.
  auto at = [&](const std::string& text) {
    return std::find_if(shown.begin(), shown.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; }) -
           shown.begin();
  };
  EXPECT_TRUE(WasShown("ProbeServices.dll ver 1.")) << "the library's own version";
  EXPECT_LT(at("DrvChannel.dll"), at("RigServices.dll"));
  EXPECT_LT(at("RigServices.dll"), at("DescKit.dll"));
  EXPECT_LT(at("DescKit.dll"), at("DriverFlip.dll"));
  EXPECT_LT(at("DriverFlip.dll"), at("ProbeServices.dll"));
  EXPECT_LT(at("ProbeServices.dll"), at("ProbeServices2.dll"));
  EXPECT_LT(at("ProbeServices2.dll"), at("HsDevTests.dll"));
  // Completes the ordering chain. A missing last module would have index shown.size() and still
  // satisfy every "less than" above; this check rules that out and so proves that all the modules
  // are present.
  EXPECT_LT(static_cast<size_t>(at("HsDevTests.dll")), shown.size());
  KXCommon_CloseTestSuite(&variable);
}

TEST_F(VersionLinesTest, KindWithoutModulesWritesOnlyTheEmptyLineAndNoKindNothing) {
  CapturingLogger logger;
  KXLogger* pointer = &logger;
  Shown();
  // Kind 7 is used as a kind that has no modules of its own.
  KXHelper_DisplayXhciTestTypeDllVersions(pointer, static_cast<tagKX_TEST_TYPE>(7));
  // The passed logger stays empty even though a separating line is written. That line goes to the
  // display, which is why it is looked up through Shown() below.
  EXPECT_TRUE(logger.lines.empty());
  EXPECT_EQ(getTestType(), 7);
  auto after = Shown();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "\n");
  const size_t count = after.size();
  KXHelper_DisplayXhciTestTypeDllVersions(pointer, KX_TEST_TYPE_NONE);
  EXPECT_EQ(Shown().size(), count) << "no separating line for kind 255";
  // The cast makes the comparison with 255 hold whether the returned type is signed or not.
  EXPECT_EQ(static_cast<uint8_t>(getTestType()), 255) << "the kind is recorded all the same";
}

// The driver-version check against the bench's test driver.
class DriverVersionTest : public ProbeFixture {
 protected:
  // Runs one check against a driver opened on the given bench; nullptr selects the default bench.
  // The bench has to be started first, because the handles are opened against its simulated
  // driver.
  RETURN_CODE CheckWith(const char* benchText) {
    StartBench(benchText);
    CDriverHandles handles(CXHCIDevIOCTL::Guid, true);
    // The interface uses the handles by pointer, so they are declared first: locals are destroyed
    // in reverse order, and the handles outlive the interface.
    CXHCITSInterface iface(&handles);
    EXPECT_EQ(iface.IsValid(), 0);
    return KXHelper_CheckDriverVersion(&logger, &iface);
  }
  CapturingLogger logger;
};

// The expected version passes silently: the result is 0 and nothing is logged.
TEST_F(DriverVersionTest, TheDefaultBenchCarriesTheExpectedVersion) {
  EXPECT_EQ(CheckWith(nullptr), 0);
  EXPECT_TRUE(logger.lines.empty());
}

// The result is compared as unsigned because RETURN_CODE is signed and the refusal code 0x80000000
// has its top bit set.
TEST_F(DriverVersionTest, AnotherVersionIsRefusedWithTheMismatchLine) {
  EXPECT_EQ(static_cast<uint32_t>(CheckWith(
                R"({ "controllers": [ { "driverVersion": "0x01000401", "ports": [ { "protocol": "usb3" } ] } ] })")),
            0x80000000u);
  EXPECT_TRUE(logger.Has(TEST_STATUS_ABORT,
                         "Incorrect driver version 01.00.04.01.  Expecting 01.00.04.00.  Please update compliance "
                         "driver."));
}

// Without an interface the version stays 0 and prints as 00.00.00.00. The same mismatch line is
// logged, but the result is 0, so callers must go by the return code and not by the logged abort
// line.
TEST_F(DriverVersionTest, AnUnreadableVersionIsLoggedButNotRefused) {
  EXPECT_EQ(KXHelper_CheckDriverVersion(&logger, nullptr), 0);
  EXPECT_TRUE(logger.Has(TEST_STATUS_ABORT,
                         "Incorrect driver version 00.00.00.00.  Expecting 01.00.04.00.  Please update compliance "
                         "driver."));
}

}  // namespace
}  // namespace probetest

namespace probetest {
namespace {

using SuiteStartTest = ProbeFixture;

TEST_F(SuiteStartTest, EveryStartThrowsWithoutContextAddressBeforeMakingAnything) {
  // Runs one start and requires the exception text to begin with that function's own name, so each
  // entry point must report itself and not a shared helper.
  const auto expectThrow = [&](const std::function<void()>& start, const std::string& name) {
    try {
      start();
      ADD_FAILURE() << name << " did not throw";
    } catch (const KXRunTimeException& e) {
      EXPECT_EQ(std::string(e.what()), name + ": Internal error:  null pIO container.");
    }
    // Checked after every start: the address has to be tested before the logger is made, because a
    // caller without a context variable would have nothing to close.
    EXPECT_EQ(CAppState::Log(), nullptr) << name << " made a logger";
  };
  expectThrow([&] {
    KXCommon_InitializeTestSuite(nullptr, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_USB3_DEVICE, 0, true,
                                 0, 0, 0);
  }, "KXCommon_InitializeTestSuite");
  expectThrow([&] {
    KXCommon_InitializeTestSuite_NoDevice(nullptr, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_LINK);
  }, "KXCommon_InitializeTestSuite_NoDevice");
  expectThrow([&] {
    KXCommon_InitializeTestSuite_NoUSBHardware(nullptr, TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_NONE);
  }, "KXCommon_InitializeTestSuite_NoUSBHardware");
  expectThrow([&] {
    KXCommon_InitializeTestSuiteTunneled(nullptr, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_USB3_DEVICE,
                                         0, 0);
  }, "KXCommon_InitializeTestSuiteTunneled");
}

// A stack that cannot be opened: the lines of every layer, a null suite
// variable, the operator input released at once; the logger stays the
// application's until the exit group's suite close ends it.
TEST_F(SuiteStartTest, AFailedStackStartReleasesWhatItMade) {
  StartBench();
  tagKX_IOPTRS* variable = reinterpret_cast<tagKX_IOPTRS*>(&display);  // anything but null
  // The bench is in order and 3 is a stack name the start cannot select, so the failure comes from
  // that alone. The same code, 0x8000800A, has to appear in the lines of both layers.
  EXPECT_EQ(KXCommon_InitializeTestSuite(&variable, static_cast<tagTS_STACK_NAME>(3), TS_LOG_TYPE_GUI, &display,
                                         KX_TEST_TYPE_USB3_DEVICE, 0, true, 0, 0, 0),
            TEST_STATUS_ABORT);
  EXPECT_EQ(variable, nullptr);
  EXPECT_TRUE(WasShown("Could not select Test Stack. (Status = 0x8000800A)"));
  EXPECT_TRUE(WasShown("Unable to initialize xHCI Stack (Status = 0x8000800A ("));
  EXPECT_TRUE(WasShown("): aborting test suite."));
  EXPECT_TRUE(WasShown("Test Stack Initialization failed."));
  EXPECT_NE(CAppState::Log(), nullptr) << "the logger is not released at the failed start";
  EXPECT_EQ(CAppState::UserInput(), nullptr);
  EXPECT_EQ(KXCommon_CloseTestSuite(&variable), 1u);
  EXPECT_EQ(CAppState::Log(), nullptr) << "the exit group's close ends it";
}

// No bench is started here, since this start must not need a driver. It still makes the logger and
// the operator input, so the context needs the ordinary close.
TEST_F(SuiteStartTest, NoUsbHardwareStartsLoggingOnly) {
  tagKX_IOPTRS* variable = nullptr;
  EXPECT_EQ(KXCommon_InitializeTestSuite_NoUSBHardware(&variable, TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_NONE), 1u);
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(variable->pTestServices, nullptr);
  EXPECT_EQ(variable->pDevice, nullptr);
  EXPECT_NE(variable->pLogger, nullptr);
  EXPECT_NE(variable->pUserInput, nullptr);
  // Either no metadata at all or metadata without the speed entry is accepted; what must not
  // appear is the device part of the report.
  EXPECT_TRUE(Metas().empty() || !HasMeta("Device-Speed", "SuperSpeed")) << "no device report without a device";
  EXPECT_EQ(KXCommon_CloseTestSuite(&variable), 1u);
  EXPECT_EQ(variable, nullptr);
}

}  // namespace
}  // namespace probetest
