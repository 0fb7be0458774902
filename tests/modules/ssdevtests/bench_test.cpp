// The tests as the suite engine calls them, on the simulated bench: each
// profile is plugged in and enumerated, made the device under test of a test
// context, and every test runs against it. A good device passes them all; a
// faulty one fails exactly the test that owns the fault, with its row. The
// table runs over the module's own profiles (a corrupt set among them) and
// over the good and faulty profiles of the bench the product ships.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <desckit/assertions.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/test_services.h>
#include <ssdevtests/exports.h>

#include "../../rig/desckit/fakes.h"
#include <kxtest/capture_logger.h>
#include "../../rig/rigservices/bench_fixture.h"

namespace {

constexpr uint8_t kPort = 1;
// The shipped bench has ss-good on root port 5; it is unplugged, and the
// profile under test goes into that port.
constexpr uint8_t kShippedBenchPort = 5;

std::string BenchText() {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  std::ifstream file(std::string(source ? source : ".") + "/tests/modules/ssdevtests/bench/ssdev_bench.json");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The assertion rows a logger received, by their text's section and tag.
struct Verdict {
  TEST_STATUS status = 0;
  std::vector<std::string> lines;
  bool Passed() const { return TestStatusPassed(status); }
  bool Logged(const std::string& part) const {
    for (const std::string& line : lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }
};

using TestCall = std::function<TEST_STATUS(tagKX_IOPTRS*)>;

struct NamedTest {
  const char* name;
  TestCall call;
};

const std::vector<NamedTest>& Tests() {
  // Addressed state (1) for the tests that change the configuration, else
  // configured (2), as the Compliance suite calls them.
  static const std::vector<NamedTest> tests = {
      {"TD 9.1", [](tagKX_IOPTRS* c) { return DFW_9_01_DeviceDescriptorTest(c, 2, 0, 0); }},
      {"TD 9.2", [](tagKX_IOPTRS* c) { return DFW_9_02_ConfigurationDescriptorTest(c, 2, 0, 0); }},
      {"TD 9.3", [](tagKX_IOPTRS* c) { return DFW_9_03_InterfaceAssociationDescriptorTest(c, 2, 0); }},
      {"TD 9.4", [](tagKX_IOPTRS* c) { return DFW_9_04_InterfaceDescriptorTest(c, 2, 0, 0); }},
      {"TD 9.5", [](tagKX_IOPTRS* c) { return DFW_9_05_EndpointDescriptorTest(c, 2, 0); }},
      {"TD 9.6", [](tagKX_IOPTRS* c) { return DFW_9_06_EndpointCompanionDescriptorTest(c, 2, 0); }},
      {"TD 9.7", [](tagKX_IOPTRS* c) { return DFW_9_07_BOSDescriptorTest(c, 2, 0); }},
      {"TD 9.10", [](tagKX_IOPTRS* c) { return DFW_9_10_BadDescriptorTest(c, 2, 0); }},
      {"TD 9.11", [](tagKX_IOPTRS* c) { return DFW_9_11_BadFeatureTest(c, 2, 0); }},
      {"TD 9.13", [](tagKX_IOPTRS* c) { return DFW_9_13_SetConfigurationTest(c, 1, 0); }},
      {"TD 9.30", [](tagKX_IOPTRS* c) { return DFW_9_30_ConfigurationSummaryDescriptorTest(c, 2, 0); }},
  };
  return tests;
}

// On virtual time: the tests' settle and recovery waits cost no real time.
class SsDevBenchTest : public rstest::VirtualTimeBenchFixture {
 protected:
  void SetUp() override {
    VirtualTimeBenchFixture::SetUp();
    static const std::string text = BenchText();
    ASSERT_FALSE(text.empty()) << "ssdev_bench.json not found";
    StartBench(text.c_str());
  }
  // The bench the product ships, with its good and faulty profiles.
  void UseShippedBench() {
    StartBench(nullptr);
    port = kShippedBenchPort;
    ASSERT_EQ(bench->Detach(0, port), std::nullopt);
  }
  void TearDown() override {
    owned.reset();
    services.reset();
    VirtualTimeBenchFixture::TearDown();
  }

  // Opens the test services, then plugs the profile in and enumerates it
  // through the channel to the addressed state.
  void Plug(const char* profile) {
    services = std::make_unique<CXhciTestServices>();
    ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
    ASSERT_EQ(bench->Attach(0, port, profile), std::nullopt);
    const rstest::Enumerated e = Enumerate(port, 3);
    _USB_DEVICE_DESCRIPTOR descriptor{};
    owned = std::make_unique<CDevice>(iface.get(), e.address, &descriptor, UsbSuperSpeed, 0, port, 0, 0, e.slot,
                                      e.ep0);
    owned->SetDeviceState(1);
    device = owned.get();
  }

  // Runs every test in order on one context, each with a fresh logger.
  std::map<std::string, Verdict> RunAll() {
    std::map<std::string, Verdict> verdicts;
    for (const NamedTest& test : Tests()) {
      CaptureLogger logger;
      FakeUserInput input;
      tagKX_IOPTRS context{services.get(), device, &logger, &input, 0x0320};
      Verdict& v = verdicts[test.name];
      v.status = test.call(&context);
      for (const auto& line : logger.lines) v.lines.push_back(line.text);
    }
    return verdicts;
  }

  std::unique_ptr<CXhciTestServices> services;
  std::unique_ptr<CDevice> owned;
  CDevice* device = nullptr;
  uint8_t port = kPort;
};

TEST_F(SsDevBenchTest, AGoodDevicePassesEveryTest) {
  ASSERT_NO_FATAL_FAILURE(Plug("good"));
  for (const auto& [name, verdict] : RunAll()) EXPECT_TRUE(verdict.Passed()) << name << "\n" << verdict.All();
}

// A faulty profile fails exactly the test that owns its fault, with the
// assertion row that names it; every other test keeps its verdict.
struct FaultCase {
  const char* profile;
  const char* owner;
  const char* row;  // the assertion's section as the log prints it
};

class SsDevFaultTest : public SsDevBenchTest, public testing::WithParamInterface<FaultCase> {};

void ExpectOnlyTheOwnerFails(const FaultCase& c, const std::map<std::string, Verdict>& verdicts) {
  for (const auto& [name, verdict] : verdicts) {
    if (name == c.owner) {
      EXPECT_FALSE(verdict.Passed()) << name << "\n" << verdict.All();
      EXPECT_TRUE(verdict.Logged(c.row)) << name << " lacks " << c.row << "\n" << verdict.All();
    } else {
      EXPECT_TRUE(verdict.Passed()) << c.profile << ": " << name << "\n" << verdict.All();
    }
  }
}

TEST_P(SsDevFaultTest, OnlyTheOwningTestFails) {
  const FaultCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Plug(c.profile));
  for (const auto& [name, verdict] : RunAll()) {
    if (name == c.owner) {
      EXPECT_FALSE(verdict.Passed()) << name << "\n" << verdict.All();
      EXPECT_TRUE(verdict.Logged(c.row)) << name << " lacks " << c.row << "\n" << verdict.All();
    } else {
      EXPECT_TRUE(verdict.Passed()) << name << "\n" << verdict.All();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, SsDevFaultTest,
    testing::Values(FaultCase{"bcdusb-0310", "TD 9.1", "(USB3: 9.6.1.1)"},
                    FaultCase{"ep0-64", "TD 9.1", "(USB3: 9.6.1.2)"},
                    FaultCase{"attributes-bit7-clear", "TD 9.2", "(USB3: 9.6.3.19)"},
                    FaultCase{"broken-association", "TD 9.3", "(USB3: 9.6.4.3)"},
                    FaultCase{"interface-gap", "TD 9.4", "(USB3: 9.6.5.11)"},
                    FaultCase{"bulk-512", "TD 9.5", "(USB3: 9.6.6.25)"},
                    FaultCase{"companion-burst-16", "TD 9.6", "(USB3: 9.6.7.6)"},
                    FaultCase{"no-superspeed-capability", "TD 9.7", "(USB3: 9.6.2.2.1)"},
                    // The set read whole is not the one its header announced.
                    FaultCase{"config-changes-between-reads", "TD 9.2", "(USB3: 9.4.3.6)"},
                    FaultCase{"bos-changes-between-reads", "TD 9.7", "(USB3: 9.4.3.9)"},
                    FaultCase{"summary-of-no-function", "TD 9.30", "(USB3: 9.6.2.7.8)"}));

// A zero bLength inside the configuration set ends every walk there: the
// configuration test fails with the row of a valid configuration read, and
// nothing reads past the set (the sanitizer build watches).
TEST_F(SsDevBenchTest, ACorruptSetEndsTheWalks) {
  ASSERT_NO_FATAL_FAILURE(Plug("zero-length"));
  const auto verdicts = RunAll();
  const Verdict& configuration = verdicts.at("TD 9.2");
  EXPECT_FALSE(configuration.Passed());
  EXPECT_TRUE(configuration.Logged("(USB3: 9.4.3.6)")) << configuration.All();
}

// One test on the plugged-in profile, with a fresh logger: its verdict and lines.
Verdict RunOne(CXhciTestServices* services, CDevice* device, const TestCall& call) {
  CaptureLogger logger;
  FakeUserInput input;
  tagKX_IOPTRS context{services, device, &logger, &input, 0x0320};
  Verdict v;
  v.status = call(&context);
  for (const auto& line : logger.lines) v.lines.push_back(line.text);
  return v;
}

// TD 9.2 compares the power the configuration declares with GET_STATUS only
// on a configured device: an addressed one gets no power-state check.
TEST_F(SsDevBenchTest, AnAddressedDeviceGetsNoPowerStateCheck) {
  ASSERT_NO_FATAL_FAILURE(Plug("good"));
  const Verdict addressed = RunOne(services.get(), device, [](tagKX_IOPTRS* c) {
    return DFW_9_02_ConfigurationDescriptorTest(c, 1, 0, 0);
  });
  EXPECT_TRUE(addressed.Passed()) << addressed.All();
  EXPECT_FALSE(addressed.Logged("GetStatus reports Device as currently")) << addressed.All();
  const Verdict configured = RunOne(services.get(), device, [](tagKX_IOPTRS* c) {
    return DFW_9_02_ConfigurationDescriptorTest(c, 2, 0, 0);
  });
  EXPECT_TRUE(configured.Logged("GetStatus reports Device as currently BUS POWERED")) << configured.All();
}

// TD 9.30 reads the BOS set of a device of release 2.01 as well (only below
// 2.01 are summaries not supported): its summary fault fails the test.
TEST_F(SsDevBenchTest, ASummaryOfARelease201DeviceIsChecked) {
  ASSERT_NO_FATAL_FAILURE(Plug("summary-of-no-function-release-0201"));
  const Verdict v = RunOne(services.get(), device, [](tagKX_IOPTRS* c) {
    return DFW_9_30_ConfigurationSummaryDescriptorTest(c, 2, 0);
  });
  EXPECT_FALSE(v.Passed()) << v.All();
  EXPECT_TRUE(v.Logged("(USB3: 9.6.2.7.8)")) << v.All();
  EXPECT_FALSE(v.Logged("Configuration Summary Descriptors are not supported in this version.")) << v.All();
}

// TD 9.3 looks for an operator abort before each function it walks: with
// exception-on-abort on, an abort raised once the functions are counted ends
// the test at the first function with "Test Aborted by user.", before any
// function is judged.
TEST_F(SsDevBenchTest, AnOperatorAbortEndsTheAssociationWalkAtItsFirstFunction) {
  ASSERT_NO_FATAL_FAILURE(Plug("good"));
  // The operator presses Abort as the function count is written.
  class AbortAtTheCount : public CaptureLogger {
   protected:
    RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* format) override {
      if (text != nullptr && std::string(text).rfind("\nDevice has ", 0) == 0) {
        CUIUpdate::GetUIUpdate()->AbortFunction(true);
      }
      return CaptureLogger::InternalWrite(status, text, format);
    }
  } logger;
  FakeUserInput input;
  tagKX_IOPTRS context{services.get(), device, &logger, &input, 0x0320};
  struct AbortCleared {
    ~AbortCleared() { CUIUpdate::GetUIUpdate()->AbortFunction(false); }
  } cleared;
  std::string thrown;
  {
    CExceptionSwitch on;
    try {
      DFW_9_03_InterfaceAssociationDescriptorTest(&context, 2, 0);
    } catch (const KXRunTimeException& e) {
      thrown = e.what();
    }
  }
  EXPECT_EQ(thrown, "Test Aborted by user.") << logger.All();
  EXPECT_NE(logger.All().find("\nDevice has "), std::string::npos) << logger.All();
  EXPECT_EQ(logger.All().find("Function #1"), std::string::npos) << logger.All();
  EXPECT_EQ(logger.All().find("Interface Association Descriptor :"), std::string::npos) << logger.All();
  EXPECT_EQ(logger.All().find("does not contain an Interface Association Descriptor"), std::string::npos)
      << logger.All();
}

}  // namespace

namespace {

// The same table over the bench the product ships.
class ShippedBenchTest : public SsDevBenchTest, public testing::WithParamInterface<const char*> {};

TEST_P(ShippedBenchTest, AGoodProfilePassesEveryTest) {
  UseShippedBench();
  ASSERT_NO_FATAL_FAILURE(Plug(GetParam()));
  for (const auto& [name, verdict] : RunAll()) {
    EXPECT_TRUE(verdict.Passed()) << GetParam() << ": " << name << "\n" << verdict.All();
  }
}

INSTANTIATE_TEST_SUITE_P(GoodProfiles, ShippedBenchTest, testing::Values("ss-good", "ssp-good"));

// TD 9.4 names the class of each whole interface descriptor: the one cut a
// byte short at the end of the set is judged as short, never handed on as a
// whole one (which would read past the set).
TEST_F(SsDevBenchTest, AShortInterfaceDescriptorHasNoClassLine) {
  UseShippedBench();
  ASSERT_NO_FATAL_FAILURE(Plug("ss-interface-short"));
  const Verdict v = RunOne(services.get(), device, [](tagKX_IOPTRS* c) {
    return DFW_9_04_InterfaceDescriptorTest(c, 2, 0, 0);
  });
  EXPECT_FALSE(v.Passed()) << v.All();
  size_t classLines = 0;
  for (const std::string& line : v.lines) classLines += line.find("bInterfaceClass 0xFF is vendor-specific") != std::string::npos;
  EXPECT_EQ(classLines, 1u) << v.All();
}

class ShippedFaultTest : public SsDevBenchTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(ShippedFaultTest, OnlyTheOwningTestFails) {
  UseShippedBench();
  ASSERT_NO_FATAL_FAILURE(Plug(GetParam().profile));
  ExpectOnlyTheOwnerFails(GetParam(), RunAll());
}

INSTANTIATE_TEST_SUITE_P(
    FaultyProfiles, ShippedFaultTest,
    testing::Values(FaultCase{"ss-bcd-0310", "TD 9.1", "(USB3: 9.6.1.1)"},
                    FaultCase{"ss-ep0-256", "TD 9.1", "(USB3: 9.6.1.2)"},
                    FaultCase{"ss-config-bit7-clear", "TD 9.2", "(USB3: 9.6.3.19)"},
                    FaultCase{"ss-iad-short", "TD 9.3", "(USB3: 9.6.4.3)"},
                    FaultCase{"ss-interface-gap", "TD 9.4", "(USB3: 9.6.5.11)"},
                    FaultCase{"ss-bulk-512", "TD 9.5", "(USB3: 9.6.6.25)"},
                    FaultCase{"ss-companion-burst", "TD 9.6", "(USB3: 9.6.7.6)"},
                    FaultCase{"ss-bos-without-ss", "TD 9.7", "(USB3: 9.6.2.2.1)"},
                    FaultCase{"ss-accepts-bad-descriptor", "TD 9.10", "(USB3: 9.4.3.1)"},
                    FaultCase{"ss-accepts-bad-feature", "TD 9.11", "(USB3: 9.4.9.2)"},
                    FaultCase{"ss-accepts-bad-configuration", "TD 9.13", "(USB3: 9.4.7.3)"},
                    FaultCase{"ssp-summary-wrong-configuration", "TD 9.30", "(USB3: 9.6.2.7.3)"}));

}  // namespace

namespace {

// TD 9.29 catches the notifications of the addressing, so it runs from the
// Default state only: asked for another it aborts before its common start
// (no start lines) and before posting a request, and has nothing to clean up.
TEST_F(SsDevBenchTest, TheSublinkSpeedTestRunsOnlyFromTheDefaultState) {
  ASSERT_NO_FATAL_FAILURE(Plug("good"));
  CaptureLogger logger;
  FakeUserInput input;
  tagKX_IOPTRS context{services.get(), device, &logger, &input, 0x0320};
  const TEST_STATUS status = DFW_9_29_SublinkSpeedTest(&context, KX_DEVICE_STATE_ADDRESSED);
  EXPECT_FALSE(TestStatusPassed(status)) << std::hex << status;
  Verdict verdict;
  for (const auto& line : logger.lines) verdict.lines.push_back(line.text);
  EXPECT_TRUE(verdict.Logged("Internal error:  This test can only be run in default state\n")) << verdict.All();
  EXPECT_FALSE(verdict.Logged("Failure cleaning up Sublink speed check")) << verdict.All();
  EXPECT_FALSE(verdict.Logged("Start time: ")) << verdict.All();
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u) << "no notification request was posted";
}

// A stack that takes no device notification request once the bench is
// enumerated (the enumeration itself reads notifications).
class NotificationRefusingInterface : public CXHCITSInterface {
 public:
  using CXHCITSInterface::CXHCITSInterface;
  RETURN_CODE GetDevNotification(_DEV_NOTIFICATION_TYPE* notification, CTSEvent* event) override {
    if (refusing) return kRefused;
    return CXHCITSInterface::GetDevNotification(notification, event);
  }
  static constexpr RETURN_CODE kRefused = static_cast<RETURN_CODE>(0x80000001u);
  bool refusing = false;
};

class NotificationRefusingServices : public CXhciTestServices {
 public:
  explicit NotificationRefusingServices(CDriverHandles* handles) : iface_(new NotificationRefusingInterface(handles)) {
    AddHost(0, iface_);  // the services own it
  }
  NotificationRefusingInterface& Interface() { return *iface_; }

 private:
  NotificationRefusingInterface* iface_;
};

// TD 9.29 cannot hear the notifications without its requests: when the
// stack refuses them it aborts with its line before the device is
// addressed, rather than judging a link it could not listen to (a Gen 1
// device, which sends none, would pass).
TEST_F(SsDevBenchTest, ARefusedNotificationRequestAbortsTheSublinkSpeedTest) {
  ASSERT_EQ(bench->Attach(0, port, "good"), std::nullopt);
  NotificationRefusingServices refusing(handles.get());
  ASSERT_EQ(refusing.Enumerate(), 0);
  CDevice* found = refusing.FindDevice(port, 0);
  ASSERT_NE(found, nullptr);
  refusing.Interface().refusing = true;
  CaptureLogger logger;
  FakeUserInput input;
  tagKX_IOPTRS context{&refusing, found, &logger, &input, 0x0320};
  const TEST_STATUS status = DFW_9_29_SublinkSpeedTest(&context, KX_DEVICE_STATE_DEFAULT);
  EXPECT_FALSE(TestStatusPassed(status)) << std::hex << status;
  Verdict verdict;
  for (const auto& line : logger.lines) verdict.lines.push_back(line.text);
  EXPECT_TRUE(verdict.Logged("Failure checking for Sublink Speed device notification\n")) << verdict.All();
  EXPECT_FALSE(verdict.Logged("Putting device in addressed state")) << verdict.All();
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
}

}  // namespace
