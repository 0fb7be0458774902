// The test stack and the host-controller choice over the simulated bench:
// controller entries, the operator's choice, the report entries and the
// driver-version check on each chosen controller.
#include <probeservices/suite_start.h>

#include "probe_fixture.h"

#include <benchcore/UserInput.h>
#include <rigservices/test_services.h>

#include <gtest/gtest.h>

#include <string>

namespace probetest {
namespace {

// Two controllers: an SS/SSP-only one and a USB 2 one, each with a device.
constexpr const char* kDualBench = R"({
  "controllers": [
    { "hostId": "SS only controller", "pciDeviceId": "0x0002", "hostInfoVersion": "0x0110",
      "ports": [ { "protocol": "usb3", "device": "ss" } ] },
    { "hostId": "USB 2 controller", "pciDeviceId": "0x0003", "hostInfoVersion": "0x0100",
      "ports": [ { "protocol": "usb2", "device": "hs" } ] } ],
  "devices": {
    "ss": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
                                            "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "hs": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 53 00 01 00 00 00 01",
                                            "configurations": ["09 02 09 00 00 01 00 80 32"] } } } })";

class HostChoiceTest : public ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    context = KXHelper_InitializeTestSuite(TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_USB3_DEVICE);
    ASSERT_NE(context, nullptr);
  }
  void TearDown() override {
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }

  // The entries of the n-th list the operator saw.
  std::vector<std::string> ListEntries(size_t n) {
    std::vector<std::string> entries;
    size_t seen = 0;
    for (const auto& prompt : operator_->Transcript()) {
      if (prompt.items.empty()) continue;
      if (seen++ != n) continue;
      for (const auto& item : prompt.items) entries.push_back(kx::platform::Utf16ToUtf8(item));
    }
    return entries;
  }

  tagKX_IOPTRS* context = nullptr;
};

TEST_F(HostChoiceTest, ClosingTheListWithoutChoiceAbortsTheStart) {
  StartBench(kDualBench);
  operator_->Push(promptkit::ScriptStep::Escape());
  EXPECT_EQ(static_cast<uint32_t>(KXHelper_InitializeXhciStack(context, 0, true, TS_STACK_XHCI)), 0x90000000u);
  EXPECT_EQ(context->pTestServices, nullptr);
  EXPECT_TRUE(WasShown("No host controller selected.  Aborting test suite..."));
  EXPECT_EQ(ListEntries(0), (std::vector<std::string>{"xHCI Host:  VID=0x7A5C, PID=0x0002 (SS only controller)",
                                                      "xHCI Host:  VID=0x7A5C, PID=0x0003 (USB 2 controller)"}));
  const auto transcript = operator_->Transcript();
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(kx::platform::Utf16ToUtf8(transcript[0].text), "Select host controller for use in testing");
}

TEST_F(HostChoiceTest, NoSecondControllerAbortsADualStart) {
  StartBench(kDualBench);
  operator_->Push(promptkit::ScriptStep::Choose(0));
  operator_->Push(promptkit::ScriptStep::Escape());
  EXPECT_EQ(static_cast<uint32_t>(KXHelper_InitializeXhciStack(context, 1, true, TS_STACK_XHCI)), 0x90000000u);
  EXPECT_EQ(context->pTestServices, nullptr);
  EXPECT_TRUE(WasShown("Second host controller not selected.  Aborting test suite..."));
  const auto transcript = operator_->Transcript();
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(kx::platform::Utf16ToUtf8(transcript[0].text), "Select host controller that has only SS/SSP ports");
  EXPECT_EQ(kx::platform::Utf16ToUtf8(transcript[1].text),
            "Select host controller that 2.0 ports paired with previous controller's SS/SSP ports");
}

// A controller whose bus holds no device, for a suite that needs one: its
// selection reports "No device", yet the choice ends with the driver check's
// code and the services go to the context (the device list tells the rest).
TEST_F(HostChoiceTest, AnEmptyBusDoesNotEndTheChoice) {
  StartBench(R"({ "controllers": [ { "hostId": "Empty controller", "ports": [ { "protocol": "usb3" } ] } ],
                  "devices": {} })");
  EXPECT_EQ(KXHelper_InitializeXhciStack(context, 0, true, TS_STACK_XHCI), 0);
  EXPECT_NE(context->pTestServices, nullptr);
  EXPECT_FALSE(WasShown("Could not select a Host Controller."));
  EXPECT_TRUE(WasShown("Host selected: "));
}

TEST_F(HostChoiceTest, NoTestDriverGivesTheStacksCode) {
  // No bench registered: no driver instance to open.
  EXPECT_EQ(static_cast<uint32_t>(KXHelper_InitializeXhciStack(context, 0, true, TS_STACK_XHCI)), 0x80002000u) << "fewer controllers than asked";
  EXPECT_EQ(context->pTestServices, nullptr);
  EXPECT_TRUE(WasShown("Could not select Test Stack. (Status = 0x80002000)"));
}

TEST_F(HostChoiceTest, NullContextIsANullPointerError) {
  EXPECT_EQ(static_cast<uint32_t>(KXHelper_InitializeXhciStack(nullptr, 0, true, TS_STACK_XHCI)), 0x80008008u);
}

}  // namespace
}  // namespace probetest
