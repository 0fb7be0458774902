// The re-enumeration of the device under test on the default bench, the rig
// services' enumeration behind it: the same device found again silently, and
// a device that stays away until the operator presses ABORT.
#include <probeservices/port_helpers.h>

#include <benchcore/UserInput.h>
#include <platform/utf.h>
#include <promptkit/gui_event.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>

#include <memory>
#include <string>
#include <vector>

#include "probe_fixture.h"

namespace probetest {
namespace {

// Runs the port re-enumeration against a simulated bench, with a scripted operator in place of a
// person. SetUp starts the bench, selects a stack and host controller, finds the device and puts
// it into the context passed to each call. The tests then leave the device plugged in or detach
// it, and vary the number of silent attempts and whether there is an operator. Afterwards the
// returned device, the caller's pointer and the context must agree.
constexpr uint8_t kDevicePort = 5;  // ss-good on the default bench

// Presses the prompt's button as soon as it is shown.
class AbortingOperator : public CUserInput {
 public:
  std::vector<std::string> shown;
  std::vector<std::string> buttons;
  int closed = 0;
  RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t, bool, CTUGuiEvent* event, const char16_t* button,
                                WINDOW_ARGS*) override {
    shown.push_back(kx::platform::Utf16ToUtf8(text));
    // A prompt without a button is recorded as an empty string, which keeps this list in step with
    // the texts.
    buttons.push_back(button ? kx::platform::Utf16ToUtf8(button) : "");
    if (event) {
      // The input is recorded before the event is signalled, so whoever wakes on the event already
      // finds the answer.
      event->UserInputReceived();
      event->SignalEvent();
    }
    return 0;
  }
  RETURN_CODE TerminateDialog() override {
    ++closed;
    return 0;
  }
};

class ReEnumerateTest : public ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    StartBench();
    services = std::make_unique<CXhciTestServices>();
    ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
    ASSERT_EQ(services->SelectHostController(services->FindFirstHC(), false, false), 0);
    dut = services->FindFirstDevice(CXhciTestServices::kAnyDevice);
    ASSERT_NE(dut, nullptr);
    // The context is filled last because it takes raw pointers to the services and to the device
    // they found.
    context = tagKX_IOPTRS{services.get(), dut, &logger, nullptr, 0x0320};
  }
  void TearDown() override {
    // The services go first, while the bench they work on is still registered; the base class then
    // destroys it.
    services.reset();
    ProbeFixture::TearDown();
  }

  CapturingLogger logger;
  std::unique_ptr<CXhciTestServices> services;
  CDevice* dut = nullptr;
  tagKX_IOPTRS context{};
};

TEST_F(ReEnumerateTest, TheSameDeviceComesBackWithoutAPrompt) {
  AbortingOperator person;
  context.pUserInput = &person;
  unsigned short vid = 0, pid = 0, serial = 0;
  // The ids are read before the call because re-enumeration may delete this device object.
  dut->GetVidPidSerialNumber(&vid, &pid, &serial);
  // The call rewrites the pointer it is given, so each test passes a local copy and later looks at
  // that, not at dut.
  CDevice* device = dut;
  CDevice* found = KXHelper_ReEnumeratePort(&context, services.get(), device, &logger, 3);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(device, found);
  EXPECT_EQ(context.pDevice, found);
  unsigned short vid2 = 0, pid2 = 0, serial2 = 0;
  found->GetVidPidSerialNumber(&vid2, &pid2, &serial2);
  EXPECT_EQ(vid2, vid);
  EXPECT_EQ(pid2, pid);
  EXPECT_TRUE(person.shown.empty());
}

TEST_F(ReEnumerateTest, AnAbsentDeviceWaitsForTheOperatorsAbort) {
  AbortingOperator person;
  context.pUserInput = &person;
  ASSERT_EQ(bench->Detach(0, kDevicePort), std::nullopt);
  CDevice* device = dut;
  // With 0 silent attempts the prompt comes at once, and the operator's immediate answer ends the
  // wait.
  EXPECT_EQ(KXHelper_ReEnumeratePort(&context, services.get(), device, &logger, 0), nullptr);
  EXPECT_EQ(device, nullptr);
  ASSERT_EQ(person.shown.size(), 1u);
  EXPECT_EQ(person.shown[0], "Please plug device into the original port and turn on power to device.\n");
  EXPECT_EQ(person.buttons[0], "ABORT");
  // The prompt must be closed exactly once, even though the button press has already ended it.
  EXPECT_EQ(person.closed, 1);
  EXPECT_TRUE(logger.Has(TEST_STATUS_ERROR, "User aborted while device not ready."));
  EXPECT_EQ(context.pDevice, nullptr);
}

TEST_F(ReEnumerateTest, AnAbortAfterSilentAttemptsLeavesTheContextWithoutTheDeletedDevice) {
  AbortingOperator person;
  context.pUserInput = &person;
  ASSERT_EQ(bench->Detach(0, kDevicePort), std::nullopt);
  CDevice* device = dut;
  // One silent attempt replaces (deletes) the device object, then the
  // operator aborts at the prompt.
  EXPECT_EQ(KXHelper_ReEnumeratePort(&context, services.get(), device, &logger, 1), nullptr);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(person.shown.size(), 1u);
  EXPECT_EQ(context.pDevice, nullptr) << "the context kept the deleted device";
}

TEST_F(ReEnumerateTest, WithoutAnOperatorTheSilentAttemptsAreTheLimit) {
  ASSERT_EQ(bench->Detach(0, kDevicePort), std::nullopt);
  CDevice* device = dut;
  // The context has no operator from SetUp, so after two silent attempts the call gives up with an
  // error line instead of waiting.
  EXPECT_EQ(KXHelper_ReEnumeratePort(&context, services.get(), device, &logger, 2), nullptr);
  EXPECT_EQ(device, nullptr);
  EXPECT_TRUE(logger.Has(TEST_STATUS_ERROR, "No operator to ask: the device did not come back."));
  EXPECT_EQ(context.pDevice, nullptr) << "the context kept the deleted device";
}

}  // namespace
}  // namespace probetest
