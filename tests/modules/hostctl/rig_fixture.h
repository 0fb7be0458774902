// A current suite over the simulated bench in primitive mode, with a host
// state, under virtual time: the controller's register model and driver
// memory, and a record of every register write the module makes.
#pragma once

#include <hostctl/access.h>
#include <hostctl/exception.h>
#include <hostctl/host_state.h>
#include <hostctl/suite.h>

#include <rigservices/test_services.h>
#include <rigservices/xhci_ts_interface.h>

#include <rigsim/bench.h>

#include <drvchannel/driver_handles.h>
#include <kxtest/capture_logger.h>
#include <kxtest/child_test.h>
#include <platform/clock.h>

#include <gtest/gtest.h>

#include <functional>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace hostctltest {

struct RegisterWrite {
  uint32_t space;
  uint32_t offset;
  uint64_t value;
  bool wide;  // one 64-bit write
  bool operator==(const RegisterWrite&) const = default;
};

// The controller's interface, keeping the register writes that pass through it.
class RecordingInterface : public CXHCITSInterface {
 public:
  using CXHCITSInterface::CXHCITSInterface;
  RETURN_CODE WriteRegister(tagRegSelector selector, uint32_t value) override {
    writes.push_back({selector.space, selector.offset, value, false});
    return CXHCITSInterface::WriteRegister(selector, value);
  }
  RETURN_CODE WriteRegister64(tagRegSelector selector, uint64_t value) override {
    writes.push_back({selector.space, selector.offset, value, true});
    return CXHCITSInterface::WriteRegister64(selector, value);
  }
  // A case's hook run before each 32-bit register read reaches the
  // controller (to act on the bench between two reads of the module).
  RETURN_CODE ReadRegister(tagRegSelector selector, uint32_t& value) override {
    if (beforeRead) beforeRead(selector.space, selector.offset);
    return CXHCITSInterface::ReadRegister(selector, value);
  }
  std::vector<RegisterWrite> writes;
  std::function<void(uint32_t space, uint32_t offset)> beforeRead;
};

// Test services over the recording interface on the bench's first controller.
class RecordingServices : public CXhciTestServices {
 public:
  RecordingInterface* Build(CDriverHandles* handles) {
    auto* iface = new RecordingInterface(handles);
    AddHost(0, iface);
    return iface;
  }
};

inline constexpr const char* kOneControllerBench = R"({
  "controllers": [ { %c "xhci": { %s }, "ports": [ { "protocol": "usb2" }, { "protocol": "usb3" } ] } ],
  "devices": {} })";

class RigFixture : public ::testing::Test {
 protected:
  void SetUp() override { Start(""); }
  void TearDown() override {
    Stop();
    if (ownProcessChild_) kxtest::ExitChildTest();
  }

  // The module reads its capability values once per process, as long as it
  // is loaded: a case on a controller whose capability values differ from
  // the default bench's runs in a process of its own. In the child this
  // gives false and the case goes on; in the parent it gives true once the
  // child has run the case (its failures are the parent's).
  bool RanInOwnProcess() {
    static constexpr const char* kVariable = "KX_HOSTCTL_OWN_PROCESS";
    if (std::getenv(kVariable) != nullptr) {
      ownProcessChild_ = true;
      return false;
    }
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    EXPECT_EQ(kxtest::RunTestInChild(name, {{kVariable, "1"}}), kxtest::kChildPassed) << name << " in its own process";
    return true;
  }

  // The bench with the given xhci profile fields ("\"ac64\": 0", ...) and
  // controller fields ("\"driverVersion\": 16778241,", with its comma).
  void Start(const std::string& xhciFields, const std::string& controllerFields = "") {
    std::string text = kOneControllerBench;
    text.replace(text.find("%s"), 2, xhciFields);
    text.replace(text.find("%c"), 2, controllerFields);
    StartBench(text);
  }

  // A bench of one controller given whole.
  void StartBench(const std::string& text) {
    Stop();
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("hostctl rig test");
    bench = std::make_unique<rigsim::Bench>(rigsim::ParseBenchText(text, "hostctl bench", "."));
    ASSERT_TRUE(bench->Register());
    handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    suite = std::make_unique<CXHCITestSuite>();
    log = new CaptureLogger;
    suite->LoggerSlot() = log;
    suite->BindLoggerAndInput();
    auto* services = new RecordingServices;
    suite->AdoptTestServices(services);
    iface = services->Build(handles.get());
    iface->SetPrimitiveMode(true);
    ASSERT_GE(services->SelectHostController(services->FindFirstHC(), true, false), 0);
    SetCurrentSuite(suite.get());
    state = std::make_unique<HOST_CONTROLLER_STATE>();
    ReadHostStateFlags(*state);
    suite->hostState = state.get();
    iface->writes.clear();
  }

  void Stop() {
    if (suite) {
      state.reset();
      suite->hostState = nullptr;
      SetCurrentSuite(nullptr);
      suite.reset();
    }
    handles.reset();
    bench.reset();
    iface = nullptr;
    if (started_) {
      self_ = {};
      kx::platform::SetVirtualTimeForTesting(false);
    }
    started_ = true;
  }

  // Whether a line of exactly this text was logged with the level's bits.
  bool HasLine(const std::string& text, TEST_STATUS level = 0) const {
    for (const auto& line : log->lines)
      if (line.text == text && (line.status & level) == level) return true;
    return false;
  }
  size_t CountLines(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : log->lines) n += line.text == text;
    return n;
  }

  // The writes at one register space, in order.
  std::vector<RegisterWrite> WritesIn(uint32_t space) const {
    std::vector<RegisterWrite> out;
    for (const RegisterWrite& w : iface->writes)
      if (w.space == space) out.push_back(w);
    return out;
  }

  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CDriverHandles> handles;
  std::unique_ptr<CXHCITestSuite> suite;
  std::unique_ptr<HOST_CONTROLLER_STATE> state;
  RecordingInterface* iface = nullptr;
  CaptureLogger* log = nullptr;

 private:
  kx::platform::ThreadRegistration self_;
  bool started_ = false;
  bool ownProcessChild_ = false;
};

}  // namespace hostctltest

namespace hostctltest {

// The status of the CXHCITestException `body` threw, 0 without one.
template <typename Body>
TEST_STATUS Thrown(Body body) {
  try {
    body();
  } catch (const CXHCITestException& e) {
    return e.Status();
  }
  return 0;
}

// Runs the controller with interrupter 0 enabled and no moderation, so every
// event interrupts (once the previous one's busy flag was cleared).
inline void RunController() {
  CXHCITestSuite::WriteRegister32(kRuntimeSpace, 0x24, 0);    // IMOD 0
  CXHCITestSuite::WriteRegister32(kRuntimeSpace, 0x20, 0x2);  // IMAN.IE
  CXHCITestSuite::WriteRegister32(kOperationalSpace, 0x00, 0x5);  // R/S, INTE
  for (int i = 0; i < 100 && (CXHCITestSuite::ReadRegister32(kOperationalSpace, 0x04) & 1u) != 0; ++i)
    kx::platform::SleepMs(1);
}

// Places `count` No Op commands, rings the host controller doorbell and
// gives the controller the time to complete them all.
inline void IssueNoOps(CXHCICommandRing& ring, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t address = 0;
    ring.Enqueue(CXHCICommandTrb(kTrbNoOpCommand), address);
  }
  CXHCITestSuite::WriteRegister32(kDoorbellSpace, 0, 0);
  kx::platform::SleepMs(5);
}

// The TRB at (segment, index) of a ring, read back from driver memory.
inline CXHCITrb TrbAt(const CXHCIRing& ring, uint32_t segment, uint32_t index) {
  CXHCITrb trb;
  ring.Segment(segment).ReadTrb(index, trb);
  return trb;
}

}  // namespace hostctltest
