// Suite steps end to end on simulated benches: configuration counts, the hub
// port steps, the TT question of a USB 2 hub suite and the device lists of
// kinds that walk only hubs or offer host ports.
#include <probeservices/device_selection.h>
#include <probeservices/hub_steps.h>
#include <probeservices/suite_start.h>
#include <probeservices/suite_steps.h>
#include <probeservices/xhci_helper.h>

#include "probe_fixture.h"

#include <rigservices/device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>

#include <corekit/exceptions.h>

#include <gtest/gtest.h>

#include <string>

namespace probetest {
namespace {

// A SuperSpeed device whose configuration index 1 repeats the value of index 0.
constexpr const char* kRepeatedConfigurationBench = R"({
  "controllers": [ { "ports": [ { "protocol": "usb3", "device": "d" } ] } ],
  "devices": { "d": { "speed": "SS", "descriptors": {
    "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 02",
    "configurations": ["09 02 09 00 00 01 00 80 32", "09 02 09 00 00 01 00 80 32"] } } } })";

// A high-speed hub with four ports; `protocol` is its bDeviceProtocol (2: a
// TT per port) and ports 2 and 4 are declared non-removable.
std::string HubBench(const char* protocol) {
  // `protocol` is pasted as one descriptor byte, so it must be two hex digits: "02" turns the
  // sequence into "09 00 02 40". In deviceRemovable, bit n stands for port n and bit 0 for no
  // port, so 0x0014 (bits 2 and 4) marks ports 2 and 4.
  return std::string(R"({
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" } ] } ],
  "devices": { "hub": { "speed": "HS", "model": "hub", "hub": { "ports": 4, "deviceRemovable": "0x0014" },
    "descriptors": { "device": "12 01 00 02 09 00 )") +
         protocol + R"( 40 5C 7A 20 53 00 01 00 00 00 01",
                     "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } } } })";
}

// The steps under test need a started suite, so each test starts one on a bench whose device is
// named by its IDs. This keeps the device dialog away, and queued operator answers go to the step
// being tested.
class SuiteStepsBenchTest : public ProbeFixture {
 protected:
  // The suite is closed before the base teardown, also when an ASSERT ended the test early; a null
  // context is accepted.
  void TearDown() override {
    KXCommon_CloseTestSuite(&context);
    ProbeFixture::TearDown();
  }
  // alwaysAsk is false and the vendor is fixed, so the product ID alone picks the device: 0x5301
  // for the SuperSpeed device and 0x5320 for the hub.
  TEST_STATUS Start(tagKX_TEST_TYPE kind, uint16_t productId) {
    return KXCommon_InitializeTestSuite(&context, TS_STACK_XHCI, TS_LOG_TYPE_GUI, &display, kind, 0, false, 0x7A5C,
                                        productId, 0);
  }
  tagKX_IOPTRS* context = nullptr;
};

// The device declares two configurations (last descriptor byte 02), but both carry the value 01.
// Counting by reading them finds one distinct value and aborts, while the plain count trusts the
// declaration and returns 2.
TEST_F(SuiteStepsBenchTest, BruteForceCountsDistinctConfigurationValues) {
  StartBench(kRepeatedConfigurationBench);
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, 0x5301), 1u);
  // The counts start at 9, a value no case expects, so a step that forgot to write its result
  // would be noticed.
  uint8_t count = 9;
  EXPECT_EQ(KXCommon_GetNumberOfConfigurationsByBruteForce(context, &count, false), TEST_STATUS_ABORT);
  EXPECT_EQ(count, 1) << "index 1 repeats the value of index 0";
  EXPECT_TRUE(WasShown("Couldn't get count of configuration descriptors."));
  count = 9;
  EXPECT_EQ(KXCommon_GetNumberOfConfigurations(context, &count, false), 1u);
  EXPECT_EQ(count, 2) << "what the device descriptor declares";
  EXPECT_TRUE(WasShown("Number of configurations: 2."));
}

TEST_F(SuiteStepsBenchTest, AnEnhancedSuperSpeedDeviceHasNoOtherSpeed) {
  StartBench();
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, 0x5301), 1u);
  // Both counting functions share one signature and must agree: zero other-speed configurations is
  // a valid answer with status 1, not an error.
  for (auto count : {&KXCommon_GetNumberOfConfigurations, &KXCommon_GetNumberOfConfigurationsByBruteForce}) {
    uint8_t result = 9;
    EXPECT_EQ(count(context, &result, true), 1u);
    EXPECT_EQ(result, 0);
  }
  EXPECT_TRUE(WasShown("Number of Other Speed configurations: 0."));
}

TEST_F(SuiteStepsBenchTest, ConfigurationCountChecksItsArguments) {
  // The output pointer is checked before the context: with both null the call throws, while a null
  // context alone returns an abort status.
  EXPECT_THROW(KXCommon_GetNumberOfConfigurations(nullptr, nullptr, false), KXRunTimeException);
  uint8_t count = 0;
  EXPECT_EQ(KXCommon_GetNumberOfConfigurations(nullptr, &count, false), TEST_STATUS_ABORT);
  EXPECT_EQ(KXCommon_GetNumberOfConfigurationsByBruteForce(nullptr, &count, false), TEST_STATUS_ABORT);
}

TEST_F(SuiteStepsBenchTest, PortCountOfAUsb2Hub) {
  StartBench(HubBench("01").c_str());
  ASSERT_EQ(Start(KX_TEST_TYPE_USB2_HUB, 0x5320), 1u);
  uint8_t ports = 0;
  // The last argument selects the speeds the caller accepts. 0x07 admits this high-speed hub,
  // whereas 0x78 in the next test refuses it.
  const TEST_STATUS status = KXCommon_GetNumberOfPorts(context, &ports, 0x07);
  // Only the abort and fail bits are tested, so other status bits may be set without failing the
  // test.
  EXPECT_EQ(status & (TEST_STATUS_ABORT | TEST_STATUS_FAIL), 0u);
  EXPECT_EQ(ports, 4);
  EXPECT_TRUE(WasShown("Device is operating at a USB 2 speed."));
  EXPECT_TRUE(WasShown("Number Of Ports : 4"));
  std::tuple<RETURN_CODE, uint8_t> direct;
  CXhciHelper helper(context);
  // Asks the layer below directly. Both trailing pointers may be null, and a result of 0 or more
  // means success.
  direct = GetPortCount(helper, nullptr, nullptr);
  EXPECT_GE(std::get<0>(direct), 0);
  EXPECT_EQ(std::get<1>(direct), 4);
}

TEST_F(SuiteStepsBenchTest, PortCountRefusesTheWrongSpeedSelection) {
  StartBench(HubBench("01").c_str());
  ASSERT_EQ(Start(KX_TEST_TYPE_USB2_HUB, 0x5320), 1u);
  uint8_t ports = 9;
  const TEST_STATUS status = KXCommon_GetNumberOfPorts(context, &ports, 0x78);
  EXPECT_NE(status & TEST_STATUS_ABORT, 0u);
  // A refusal still writes the output: the 9 becomes 0, so a caller never keeps a stale port
  // count.
  EXPECT_EQ(ports, 0);
  EXPECT_TRUE(WasShown("Device is not operating as an Enhanced SuperSpeed device."));
}

// 0x7F combines 0x07 and 0x78, so speed cannot be the reason for a refusal. A device that is no
// hub yields status 1 with 0 ports, and callers have to look at the count.
TEST_F(SuiteStepsBenchTest, PortCountOfADeviceThatIsNoHub) {
  StartBench();
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, 0x5301), 1u);
  uint8_t ports = 9;
  EXPECT_EQ(KXCommon_GetNumberOfPorts(context, &ports, 0x7F), 1u);
  EXPECT_EQ(ports, 0);
  EXPECT_TRUE(WasShown("Device Under Test is not a Hub."));
}

// One operator selection with the results it must produce. The returned mask and the logged one
// use different bit positions, so both are listed.
struct MaskCase {
  std::vector<uint32_t> selected;  // the operator's entries (0-based)
  // Bit i stands for dialog entry i, that is port i + 1: entries 1 and 3 give 0x02 + 0x08 = 0x0A.
  uint32_t mask;
  // The same ports in the hub descriptor's layout, one bit higher and as four hex digits: 0x0A
  // becomes 0014.
  const char* logged;
  // True when the logged value differs from the 0014 that HubBench declares; the difference warns
  // but does not fail the step.
  bool warned;
};

class EmbeddedMaskTest : public SuiteStepsBenchTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(EmbeddedMaskTest, TheOperatorsPortsAgainstTheDescriptors) {
  const MaskCase& c = GetParam();
  StartBench(HubBench("01").c_str());
  ASSERT_EQ(Start(KX_TEST_TYPE_USB2_HUB, 0x5320), 1u);
  operator_->Push(promptkit::ScriptStep::Select(c.selected));
  // Starts with all bits set, so the empty selection proves that the step really writes 0.
  uint32_t mask = 0xFFFFFFFF;
  // The port count of 4 sets the number of dialog entries, and the last of them is "Port #4:".
  const TEST_STATUS status = KXCommon_GetEmbeddedMask(context, 4, &mask);
  EXPECT_EQ(status & (TEST_STATUS_ABORT | TEST_STATUS_FAIL), 0u);
  EXPECT_EQ(mask, c.mask);
  EXPECT_TRUE(WasShown("Hub reports inaccessible ports as 0014"));
  EXPECT_TRUE(WasShown(std::string("User declared inaccessible ports as ") + c.logged + "."));
  EXPECT_EQ(WasShown("User declared inaccessible ports don't match hub descriptor declared inaccessible ports."),
            c.warned);
  const auto transcript = operator_->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(kx::platform::Utf16ToUtf8(transcript[0].text),
            "Select user inaccessible host ports (ie. ports without connectors)");
  ASSERT_EQ(transcript[0].items.size(), 4u);
  EXPECT_EQ(kx::platform::Utf16ToUtf8(transcript[0].items[3]), "Port #4:");
}

// A full match, a selection that misses port 4 (0x02, logged as 0004), and an empty one. Only the
// first equals the hub's own declaration, so the other two warn.
INSTANTIATE_TEST_SUITE_P(Selections, EmbeddedMaskTest,
                         ::testing::Values(MaskCase{{1, 3}, 0x0A, "0014", false}, MaskCase{{1}, 0x02, "0004", true},
                                           MaskCase{{}, 0x00, "0000", true}));

class TTQuestionTest : public SuiteStepsBenchTest, public ::testing::WithParamInterface<int> {};

// 0: the operator answers Multi TT, 1: Single TT, 2: no answer in 20 s.
TEST_P(TTQuestionTest, TheOperatorsAnswerSetsTheEnumerationMode) {
  // Protocol 02 is what makes the start ask; the answer has to be queued first because the
  // question comes up inside Start.
  StartBench(HubBench("02").c_str());
  const int answer = GetParam();
  operator_->Push(answer == 0 ? promptkit::ScriptStep::Yes()
                  : answer == 1 ? promptkit::ScriptStep::No()
                                : promptkit::ScriptStep::LetTimeOut());
  ASSERT_EQ(Start(KX_TEST_TYPE_USB2_HUB, 0x5320), 1u);
  const auto transcript = operator_->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(kx::platform::Utf16ToUtf8(transcript[0].text), "Select the operating mode for the hub during test.\n");
  EXPECT_EQ(transcript[0].timeout, 20000u);
  auto* services = dynamic_cast<CXhciTestServices*>(context->pTestServices);
  ASSERT_NE(services, nullptr);
  // Only an explicit Yes turns Multi TT on. A timeout has the same effect as No, so an unattended
  // run continues in Single TT mode.
  EXPECT_EQ(services->GetTSInterface()->MultiTTEnumeration(), answer == 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, TTQuestionTest, ::testing::Values(0, 1, 2));

// Protocol 01 offers no mode to choose, so the start must not open a dialog; no answer is queued
// here.
TEST_F(SuiteStepsBenchTest, ASingleTTHubIsNotAsked) {
  StartBench(HubBench("01").c_str());
  ASSERT_EQ(Start(KX_TEST_TYPE_USB2_HUB, 0x5320), 1u);
  EXPECT_TRUE(operator_->Transcript().empty());
}

TEST_F(SuiteStepsBenchTest, TheHostPortEntryOfALinkSuite) {
  StartBench();
  // A link suite's own start enumerates without addressing and lists
  // Enhanced SuperSpeed hubs only: give the choice the bench's device.
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, 0x5301), 1u);
  CDevice* device = context->pDevice;
  ASSERT_NE(device, nullptr);
  const std::vector<CDevice*> devices{device};
  operator_->Push(promptkit::ScriptStep::Choose(0));
  operator_->Push(promptkit::ScriptStep::Choose(1));
  // For a link suite the host is entry 0 and the devices follow, so entry 1 is the first device.
  // The host choice returns a null device with `second` true, and a device choice returns the
  // device, also with `second` true.
  const auto host = KXHelper_PromptUserSelectDevice(context, KX_TEST_TYPE_LINK, devices, true, 0, 0);
  EXPECT_EQ(host.first, nullptr);
  EXPECT_TRUE(host.second);
  EXPECT_TRUE(WasShown("Link Tests will run on Host Ports."));
  const auto chosen = KXHelper_PromptUserSelectDevice(context, KX_TEST_TYPE_LINK, devices, true, 0, 0);
  EXPECT_EQ(chosen.first, device);
  EXPECT_TRUE(chosen.second);
  const auto transcript = operator_->Transcript();
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(kx::platform::Utf16ToUtf8(transcript[0].text), "Please select Enhanced SuperSpeed Device or Host  to test");
  ASSERT_EQ(transcript[0].items.size(), 2u);
  EXPECT_EQ(kx::platform::Utf16ToUtf8(transcript[0].items[0]), "Host:  KX simulated xHCI controller");
}

// In an electrical suite the host entry comes last instead of first: with one device it is entry
// 1. Choosing it again gives a null device with `second` true.
TEST_F(SuiteStepsBenchTest, HostOnlyOfAnElectricalSuite) {
  StartBench();
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, 0x5301), 1u);
  CDevice* device = context->pDevice;
  ASSERT_NE(device, nullptr);
  operator_->Push(promptkit::ScriptStep::Choose(1));
  const auto choice = KXHelper_PromptUserSelectDevice(context, KX_TEST_TYPE_ELECTRICAL, {device}, true, 0, 0);
  EXPECT_EQ(choice.first, nullptr);
  EXPECT_TRUE(choice.second);
  const auto transcript = operator_->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(kx::platform::Utf16ToUtf8(transcript[0].items.back()), "HOST ONLY");
}

// The suite itself is started properly, so the exception comes from the list alone: {nullptr} is a
// list with one null entry, not an empty one.
TEST_F(SuiteStepsBenchTest, ANullDeviceInTheListIsAnInternalError) {
  StartBench();
  ASSERT_EQ(Start(KX_TEST_TYPE_USB3_DEVICE, 0x5301), 1u);
  try {
    KXHelper_PromptUserSelectDevice(context, KX_TEST_TYPE_USB3_DEVICE, {nullptr}, true, 0, 0);
    ADD_FAILURE() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "KXHelper_PromptUserSelectDevice - Internal Error: NULL device.");
  }
}

}  // namespace
}  // namespace probetest
