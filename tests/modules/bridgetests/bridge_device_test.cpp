// The bridge device interface on simulated bridges: what construction finds
// and what it says when it cannot bind, the status triple of each kind of
// exchange, the PPM command operations, and re-initialisation after a
// re-enumeration (including the two ways it can fail).
#include <bridgetests/bridge_device.h>
#include <bridgetests/policy_manager.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>
#include <corekit/exceptions.h>
#include <desckit/debug_caps.h>
#include <probeservices/config_descriptor.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/ts_event.h>

#include <array>
#include <cstring>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

// A slot of the status triple holds this value when its step was never reached. The ReInit test
// with the swapped device expects it as a plain return code too. The top bit is set, so it is
// negative as a signed status.
constexpr uint32_t kNotRun = 0x80000000u;
constexpr uint32_t kStall = 0x80004008u;
constexpr uint32_t kWaitTimedOut = 0x80005001u;
constexpr uint32_t kTransferTimedOut = 0x80004000u;


// The wrapper is built over the fixture's context, so TearDown destroys it before the base fixture
// takes the bench down. Left to the member's own destructor, it would go after the base TearDown
// had already run.
class BridgeDeviceTest : public BridgeBenchFixture {
 protected:
  void TearDown() override {
    bridge.reset();
    BridgeBenchFixture::TearDown();
  }
  // Callers have to wrap this in ASSERT_NO_FATAL_FAILURE as well: a fatal assertion returns from
  // Bind alone, and the test would carry on with a null bridge. A refused device makes the
  // constructor throw, so this suits profiles that are expected to bind.
  void Bind(const char* name, uint8_t port = kUsb2Port) {
    ASSERT_NO_FATAL_FAILURE(Plug(name, port));
    bridge = std::make_unique<CBridgeDevWrapper>(&context, 0);
  }
  // Null until Bind succeeds.
  std::unique_ptr<CBridgeDevWrapper> bridge;
};

TEST_F(BridgeDeviceTest, BindsTheStandaloneBridge) {
  ASSERT_NO_FATAL_FAILURE(Bind("bridge-hs"));
  EXPECT_EQ(bridge->GetDUT(), dut);
  EXPECT_EQ(bridge->GetBridgeInterfaceNumber(), 0);
  ASSERT_NE(bridge->StatusEndpoint(), nullptr);
  EXPECT_TRUE(bridge->HasTransferMgr());
  const _USB_BRIDGE_CAPABILITY_DESCRIPTOR& capability = bridge->GetCapabilityDescriptor();
  // Packed fields are copied out: gtest binds a reference, which a packed field cannot hold.
  EXPECT_EQ(static_cast<uint16_t>(capability.bcdVersion), 0x0100);
  // Bits 1 and 2 are set and bit 0 is clear, which agrees with the two connectors that Get
  // Capability reports for this same profile.
  EXPECT_EQ(static_cast<uint16_t>(capability.bmConnectorMask), 0x0006);
  EXPECT_EQ(capability.bmAttributes, 0x03);  // PPM and PAM
  EXPECT_EQ(bridge->GetInterfaceDescriptor().bInterfaceClass, 0x12);
  // Bit 7 marks an IN endpoint, so this is IN endpoint 1.
  EXPECT_EQ(bridge->GetBridgeEndpointDescriptor().bEndpointAddress, 0x81);
  EXPECT_EQ(bridge->GetBridgeEndpointDescriptor().wMaxPacketSize, 0x40);
}

TEST_F(BridgeDeviceTest, FindsTheBridgeAmongTheInterfacesOfAComposite) {
  ASSERT_NO_FATAL_FAILURE(Bind("bridge-composite", kUsb3Port));
  // Interface 1 shows that the number comes from the search: a wrapper that assumed interface 0
  // would pass on bridge-hs and fail here.
  EXPECT_EQ(bridge->GetBridgeInterfaceNumber(), 1);
  SPPMCommonResponse response{};
  EXPECT_TRUE(AsyncTransferCompleted(bridge->PPMCommandPPMReset(1, response)));
}

// A refusal can show at two levels: the exception that leaves the constructor, and the more exact
// reason that the endpoint's search logged before it.
struct RefusalCase {
  const char* profile;
  const char* thrown;
  const char* logged;  // the line the endpoint's search logged, or null
};
// Lets gtest print the profile name for a failing case instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.profile; }

// Derives from the bench fixture directly because construction itself is under test. The wrapper
// is a local in the test body and not the member that Bind fills.
class BridgeRefusalTest : public BridgeBenchFixture, public testing::WithParamInterface<RefusalCase> {};

TEST_P(BridgeRefusalTest, ConstructionSaysWhyItCannotBind) {
  const RefusalCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Plug(c.profile));
  try {
    CBridgeDevWrapper bridge(&context, 0);
    // Without this line a constructor that wrongly succeeded would pass unnoticed, since the
    // message check sits in the catch block.
    ADD_FAILURE() << "bound " << c.profile;
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), c.thrown);
  }
  // A device that is no bridge at all is refused with no search message to look for, so its case
  // carries null here.
  if (c.logged != nullptr) { EXPECT_TRUE(logger.Has(kError, c.logged)) << c.logged; }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, BridgeRefusalTest,
    testing::Values(RefusalCase{"plain-hs", "Device Under Test is not a USB Type-C\u2122 Bridge.", nullptr},
                    RefusalCase{"bridge-two-interfaces", "Couldn't create Status Interrupt endpoint.",
                                "Couldn't find Bridge Interface: Multiple USB Type-C Bridge\u2122 Interfaces found.  A "
                                "bridge may only have one."},
                    RefusalCase{"bridge-no-capability", "Couldn't create Status Interrupt endpoint.",
                                "Couldn't find Bridge Interface: Unexpected Descriptor type: 0x05. (Expected 0x21: "
                                "Bridge Capability)"}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores in a parameter name, so
      // bridge-no-capability becomes bridge_no_capability.
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(BridgeDeviceTest, AContextWithoutADeviceHasNoBridge) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs"));
  // The device is cleared after a normal Plug, so the null pointer is the one thing wrong with the
  // context. The refusal has the same text as for a device that is not a bridge.
  context.pDevice = nullptr;
  try {
    CBridgeDevWrapper none(&context, 0);
    ADD_FAILURE() << "bound without a device";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Device Under Test is not a USB Type-C\u2122 Bridge.");
  }
}

// ---- the search over configuration bytes ----

struct SearchCase {
  const char* name;
  // A whole configuration set, header included, as built by Set.
  std::vector<uint8_t> set;
  const char* thrown;  // null: found
  // Compared only when the search succeeds; the cases that throw put 0 here.
  uint8_t number;
};
std::ostream& operator<<(std::ostream& os, const SearchCase& c) { return os << c.name; }

// Puts a 9-byte configuration header in front of the body and then patches in the total length,
// low byte first. With the 16 bytes of kVendor the total is 25, so byte 2 becomes 0x19 and byte 3
// stays 0. The interface count is not worked out from the body: the caller must pass one that
// matches it.
std::vector<uint8_t> Set(std::vector<uint8_t> body, uint8_t interfaces) {
  std::vector<uint8_t> set = {0x09, 0x02, 0, 0, interfaces, 0x01, 0x00, 0xA0, 0x32};
  set.insert(set.end(), body.begin(), body.end());
  // The length is written after the insert because it covers the header and the body together.
  set[2] = static_cast<uint8_t>(set.size());
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// Interface 0, vendor class FFh, with one bulk IN endpoint and no capability descriptor. The
// search has to step over it.
const std::vector<uint8_t> kVendor = {0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0, 0, 0, 0x07, 0x05, 0x82, 0x02, 0x40, 0, 0};
// The search wants these three descriptors in this order: interface, then capability, then
// endpoint. Several of the failing cases below drop or shorten one of them. The lengths 9, 7 and 7
// make 23 bytes.
const std::vector<uint8_t> kBridge1 = {0x09, 0x04, 0x01, 0x00, 0x01, 0x12, 0, 0, 0,  // interface 1, class 12h
                                       0x07, 0x21, 0x00, 0x01, 0x02, 0x00, 0x01,     // capability
                                       0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x04};    // endpoint
// The first argument is taken by value, so appending to it leaves the shared constants unchanged.
std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Needs no bench and no plugged device: the search runs over bytes given in the case.
class BridgeSearchTest : public testing::TestWithParam<SearchCase> {};

TEST_P(BridgeSearchTest, FindsTheOneBridgeInterfaceOrSaysWhatIsWrong) {
  const SearchCase& c = GetParam();
  // A null context will do here because the descriptors are supplied from memory in the next step
  // and are not read from a device.
  CXhciHelper helper(nullptr);
  CConfigDescriptor configuration(helper, 0, false);
  // No byte count is passed along with the pointer, which is why Set has to write the true total
  // length into the header.
  ASSERT_GE(configuration.SetDescriptors(c.set.data(), nullptr), 0);
  try {
    const BridgeInterfaceFound found = FindBridgeInterface(configuration);
    // Reaching this line in a case that names a message means the search accepted a bad set. The
    // number is cast to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(c.thrown, nullptr) << "found interface " << int(found.number);
    EXPECT_EQ(found.number, c.number);
    EXPECT_EQ(found.capability.bLength, 7);
    EXPECT_EQ(found.endpoint.bEndpointAddress, 0x81);
  } catch (const KXRunTimeException& e) {
    // For a case that should be found, any exception is a failure, and its text is printed before
    // the test stops.
    ASSERT_NE(c.thrown, nullptr) << e.what();
    EXPECT_STREQ(e.what(), c.thrown);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, BridgeSearchTest,
    testing::Values(
        SearchCase{"after_a_vendor_interface", Set(Join(kVendor, kBridge1), 2), nullptr, 1},
        SearchCase{"none", Set(kVendor, 1), "No USB Type-C\u2122 Bridge Interface found.", 0},
        // The second is refused even though the first is well formed.
        SearchCase{"two", Set(Join(kBridge1, {0x09, 0x04, 0x02, 0x00, 0x01, 0x12, 0, 0, 0, 0x07, 0x21, 0x00, 0x01, 0x02,
                                              0x00, 0x01, 0x07, 0x05, 0x82, 0x03, 0x40, 0x00, 0x04}),
                                2),
                   "Multiple USB Type-C Bridge\u2122 Interfaces found.  A bridge may only have one.", 0},
        SearchCase{"endpoint_first",
                   Set({0x09, 0x04, 0x00, 0x00, 0x01, 0x12, 0, 0, 0, 0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x04}, 1),
                   "Unexpected Descriptor type: 0x05. (Expected 0x21: Bridge Capability)", 0},
        // A capability too short for its fields is not the capability.
        SearchCase{"short_capability",
                   Set({0x09, 0x04, 0x00, 0x00, 0x01, 0x12, 0, 0, 0, 0x06, 0x21, 0x00, 0x01, 0x02, 0x00, 0x07, 0x05,
                        0x81, 0x03, 0x40, 0x00, 0x04},
                       1),
                   "Unexpected Descriptor type: 0x21. (Expected 0x21: Bridge Capability)", 0},
        SearchCase{"no_endpoint",
                   Set({0x09, 0x04, 0x00, 0x00, 0x00, 0x12, 0, 0, 0, 0x07, 0x21, 0x00, 0x01, 0x02, 0x00, 0x01}, 1),
                   "Unexpected Descriptor type: 0x00. (Expected 0x05: Endpoint)", 0},
        SearchCase{"short_endpoint",
                   Set({0x09, 0x04, 0x00, 0x00, 0x01, 0x12, 0, 0, 0, 0x07, 0x21, 0x00, 0x01, 0x02, 0x00, 0x01, 0x06,
                        0x05, 0x81, 0x03, 0x40, 0x00},
                       1),
                   "Unexpected Descriptor type: 0x05. (Expected 0x05: Endpoint)", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- exchanges ----

TEST_F(BridgeDeviceTest, ACompletedExchangeCarriesTheByteCounts) {
  ASSERT_NO_FATAL_FAILURE(Bind("bridge-hs"));
  SPPMCommonResponse response;
  // The fill pattern differs from the expected answer, so the checks on the response below can
  // pass only if the exchange really wrote those fields.
  std::memset(&response, 0xEE, sizeof response);
  const AsyncTransferResult result = bridge->PPMCommandPPMReset(0, response);
  // The triple follows the order of the exchange: starting the status read, sending the control
  // request, then completing the read. On success the third value is not a bare zero but the
  // number of bytes received, here the 8 of a common response.
  EXPECT_EQ(U(std::get<0>(result)), 0u);
  EXPECT_GE(std::get<1>(result), 0);
  EXPECT_EQ(U(std::get<2>(result)), 8u);
  EXPECT_EQ(response.bNotificationType, 0x01);
  EXPECT_EQ(response.CCI, kCciResetCompleted);
  EXPECT_EQ(Codes(), std::vector<uint8_t>{kPpmReset});
}

// With USB interaction switched off the status endpoint's read cannot start.
TEST_F(BridgeDeviceTest, AReadThatCannotStartSendsNoRequest) {
  ASSERT_NO_FATAL_FAILURE(Bind("bridge-hs"));
  CIniArgs args;
  args.AddArg("Debug", "NoUsbInteraction", "1");
  // The setting has to be in the application state before the debug capabilities are set up, and
  // the bridge is already bound by then because binding needs a working device.
  CAppState::SetIniArgs(args);
  CUSBDebugCapabilities::SetupUsbDebugCapabilities();
  SPPMCommonResponse response{};
  const AsyncTransferResult result = bridge->PPMCommandPPMReset(0, response);
  // The switch and the arguments are undone before the checks. Both live outside the fixture, so a
  // later test in the same process would otherwise run with USB interaction still off.
  CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
  args = CIniArgs();
  CAppState::SetIniArgs(args);
  // The first step fails, so the two after it keep the not-run value. The read is started before
  // the request so that a command never goes out with nobody listening for its answer.
  EXPECT_LT(std::get<0>(result), 0);
  EXPECT_EQ(U(std::get<1>(result)), kNotRun);
  EXPECT_EQ(U(std::get<2>(result)), kNotRun);
  EXPECT_TRUE(Codes().empty()) << "no control request went out";
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
}

// Command Completed not enabled: the PPM takes the command and sends no
// answer. The read's own time-out (10 ms short of the wait) ends the one-call
// exchange; a wait shorter than the read gives the wait's time-out.
TEST_F(BridgeDeviceTest, AMissingNotificationTimesOut) {
  ASSERT_NO_FATAL_FAILURE(Bind("bridge-hs"));
  SPPMCommonResponse response{};
  ASSERT_TRUE(AsyncTransferCompleted(bridge->PPMCommandPPMReset(0, response)));
  // The mask 0x4000 leaves bit 0 clear. Bit 0 is the one that BridgeDeviceCommandTest sets to have
  // its commands answered.
  const AsyncTransferResult result = bridge->PPMCommandSetNotificationEnable(0, response, uint16_t{0x4000});
  EXPECT_EQ(U(std::get<0>(result)), 0u);
  EXPECT_GE(std::get<1>(result), 0);
  // The request was accepted, so the time-out shows in the third slot, where a byte count would
  // otherwise stand.
  EXPECT_EQ(U(std::get<2>(result)), kTransferTimedOut);
  EXPECT_TRUE(AsyncTransferTimeout(result));
  EXPECT_FALSE(AsyncTransferCompleted(result));
  EXPECT_EQ(model->NotificationEnable(), 0x4000) << "the command itself was taken";

  // A reset leaves Command Completed notifications off: no answer comes.
  ASSERT_TRUE(AsyncTransferCompleted(bridge->PPMCommandPPMReset(0, response)));
  CTSEvent event;
  event.InitializeManualReset(services->GetTSInterface(), static_cast<tagEVENT_TYPE>(2));
  _BRIDGE_PPM_COMMAND capability;
  CBridgeDevWrapper::InitGetCapabilityCommandStruct(capability);
  SFullGetCapabilityResponse full{};
  // The read gets 5000 ms here while the completion below waits only 1000 ms. The wait therefore
  // ends first, and its own time-out code comes back instead of the transfer's.
  ASSERT_TRUE(AsyncTransferStarted(
      bridge->SendPPMCommandRequestStart(0, capability, 8, &full, sizeof full, event, true, 5000)));
  EXPECT_EQ(U(bridge->SendPPMCommandRequestComplete(event, true, 1000)), kWaitTimedOut);
  // The response buffer and the event are locals of this test, so a read still pending after the
  // time-out could write to them once they are gone.
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u) << "the read was cancelled";
}

// A bridge without PAM refuses PD data.
TEST_F(BridgeDeviceTest, AStalledRequestIsTheSecondStatus) {
  ASSERT_NO_FATAL_FAILURE(Bind("bridge-no-pam"));
  _BRIDGE_NOTIFICATION notification{};
  const std::array<uint8_t, 4> request{0x01, 0x81, 0x00, 0x00};
  // The read is already running when the request stalls, hence 0 in the first slot and not-run in
  // the third. The pending count at the end of the test shows that this read was taken back.
  const AsyncTransferResult result =
      bridge->SendPDDataRequest(notification, request.data(), 4, 1, 0, 1, 0, 5000);
  EXPECT_EQ(U(std::get<0>(result)), 0u);
  EXPECT_EQ(U(std::get<1>(result)), kStall);
  EXPECT_EQ(U(std::get<2>(result)), kNotRun);
  EXPECT_TRUE(AsyncTransferSTALL(result));
  std::array<uint8_t, 4> answer{};
  // This call returns a single status and not a triple, so the stall is the return value itself.
  EXPECT_EQ(U(bridge->GetPDDataRequest(answer.data(), 4, 1, 0, 1, 0)), kStall);
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
}

TEST_F(BridgeDeviceTest, StartAndCompleteSplitTheExchange) {
  ASSERT_NO_FATAL_FAILURE(Bind("bridge-hs"));
  CTSEvent event;
  event.InitializeManualReset(services->GetTSInterface(), static_cast<tagEVENT_TYPE>(2));
  _BRIDGE_PPM_COMMAND reset;
  CBridgeDevWrapper::InitPPMResetCommandStruct(reset);
  SPPMCommonResponse response{};
  // Start fills the first two slots and leaves the third as not run; Complete later returns that
  // third value by itself. The response and the event must stay alive between the two calls,
  // because the answer arrives in between.
  const AsyncTransferResult started =
      bridge->SendPPMCommandRequestStart(0, reset, 8, &response, sizeof response, event, true, 5000);
  EXPECT_TRUE(AsyncTransferStarted(started));
  EXPECT_EQ(U(std::get<2>(started)), kNotRun);
  EXPECT_EQ(U(bridge->SendPPMCommandRequestComplete(event, true, 5000)), 8u);
  EXPECT_EQ(response.CCI, kCciResetCompleted);
}

// Brings the PPM to a state where commands are answered and none is waiting for an
// acknowledgement. This takes three commands, which tests that look at the model's command list
// have to allow for.
class BridgeDeviceCommandTest : public BridgeDeviceTest {
 protected:
  void SetUp() override {
    BridgeDeviceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Bind("bridge-hs"));
    SPPMCommonResponse response{};
    ASSERT_TRUE(AsyncTransferCompleted(bridge->PPMCommandPPMReset(0, response)));
    // Comes after the reset because a reset turns Command Completed notifications off. The command
    // that enables them is already answered with one.
    ASSERT_TRUE(AsyncTransferCompleted(bridge->PPMCommandSetNotificationEnable(0, response, uint16_t{0x0001})));
    EXPECT_EQ(response.CCI, kCciCommandCompleted);
    // The completion just received must be acknowledged before a test can send its first command.
    ASSERT_TRUE(AsyncTransferCompleted(bridge->PPMCommandACKCommandResponse(0, response)));
  }
};

TEST_F(BridgeDeviceCommandTest, GetCapabilityReadsTheWholeRecord) {
  SFullGetCapabilityResponse response{};
  const AsyncTransferResult result = bridge->PPMCommandGetCapability(0, response);
  // 8 bytes of common header and 16 of data. The CCI carries the data length from bit 8 up, so the
  // next check expects 16 shifted left by 8, which is 0x1000.
  EXPECT_EQ(U(std::get<2>(result)), 24u);
  EXPECT_EQ(response.common.CCI, kCciCommandCompleted | 16u << 8);
  EXPECT_EQ(response.bNumConnectors & 0x7F, 2);
  EXPECT_EQ(response.bmAttributes & 0x04, 0x04u) << "USB Power Delivery";
}

TEST_F(BridgeDeviceCommandTest, AHeaderOnlyAnswerLeavesTheDataAsItWas) {
  SFullGetConnectorStatusResponse response;
  // The pattern shows which bytes the short answer touched: the 8 header bytes are written and the
  // 9 data bytes after them must still read 0xAA.
  std::memset(&response, 0xAA, sizeof response);
  // Connector 3 does not exist: the PPM answers with the Error bit and no data.
  const AsyncTransferResult result = bridge->PPMCommandGetConnectorStatus(0, response, 3);
  EXPECT_EQ(U(std::get<2>(result)), 8u);
  EXPECT_EQ(response.common.CCI, kCciCommandCompleted | kCciError);
  const auto* data = reinterpret_cast<const uint8_t*>(&response) + 8;
  EXPECT_EQ(std::count(data, data + 9, 0xAA), 9);
  SPPMCommonResponse ack{};
  ASSERT_TRUE(AsyncTransferCompleted(bridge->PPMCommandACKCommandResponse(0, ack)));
  // A connector that exists: 17 bytes.
  const AsyncTransferResult good = bridge->PPMCommandGetConnectorStatus(0, response, 0x82);
  EXPECT_EQ(U(std::get<2>(good)), 17u) << "bit 7 of the connector is not sent";
  // Byte 2 of the command holds the connector: 0x82 loses bit 7 and goes out as 0x02.
  EXPECT_EQ(model->Commands().back()[2], 0x02);
}

TEST_F(BridgeDeviceCommandTest, EachOperationSendsItsCommand) {
  SPPMCommonResponse common{};
  SFullGetConnectorCapabilityResponse capability{};
  SFullGetPDOsResponse pdos{};
  SFullGetErrorStatusResponse error{};
  // Each answer acknowledged before the next command, as the PPM requires.
  bridge->PPMCommandACKAsyncNotification(0, common);
  bridge->PPMCommandGetConnectorCapability(0, capability, 1);
  // With both flags set, one command acknowledges the connector capability answer and an
  // asynchronous notification together. Its byte 2 is 0x01 | 0x02 = 0x03, where the separate
  // acknowledgements send 0x01 and 0x02.
  bridge->PPMCommandACK_PCR_PAN(0, common, true, true);
  bridge->PPMCommandGetPDOs(0, pdos, 1, false, 0, true, 2, 6);
  bridge->PPMCommandACKCommandResponse(0, common);
  bridge->PPMCommandGetErrorStatus(0, error);
  bridge->PPMCommandACKCommandResponse(0, common);
  bridge->PPMCommandCancel(0, common);  // nothing to cancel: stalled, yet sent
  const auto& sent = model->Commands();
  // Three commands from SetUp and eight from this test.
  ASSERT_EQ(sent.size(), 11u);
  // In the Get PDOs entry, byte 4 packs three arguments: source is bit 2 (0x04), type 2 starts at
  // bit 3 (0x10) and number 6 starts at bit 5 (0xC0), which together give 0xD4.
  const std::array<std::array<uint8_t, 8>, 8> expected = {{
      {0x04, 0, 0x01, 0, 0, 0, 0, 0},
      {0x07, 0, 0x01, 0, 0, 0, 0, 0},
      {0x04, 0, 0x03, 0, 0, 0, 0, 0},
      {0x10, 0, 0x01, 0x00, 0xD4, 0, 0, 0},
      {0x04, 0, 0x02, 0, 0, 0, 0, 0},
      {0x13, 0, 0, 0, 0, 0, 0, 0},
      {0x04, 0, 0x02, 0, 0, 0, 0, 0},
      {0x02, 0, 0, 0, 0, 0, 0, 0},
  }};
  // The offset of 3 skips the reset, enable and acknowledge commands that SetUp sent.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sent[3 + i], expected[i]) << i;
  EXPECT_EQ(capability.bOperationMode, 0x64);
  // Connector 1's two source PDOs, and no error to report.
  EXPECT_EQ(CciDataLength(pdos.common.CCI), 8);
  EXPECT_EQ(pdos.PDOs[0], 0x2601912Cu);
  EXPECT_EQ(error.wErrorInformation, 0);
}

// The fields from connector to number stand in the order of the builder's arguments, and bytes is
// the whole command expected from them.
struct PdosCase {
  const char* name;
  uint8_t connector;
  bool partner;
  uint8_t offset;
  bool source;
  uint8_t type;
  uint8_t number;
  std::array<uint8_t, 8> bytes;
};
std::ostream& operator<<(std::ostream& os, const PdosCase& c) { return os << c.name; }

class PdosBuilderTest : public BridgeDeviceTest, public testing::WithParamInterface<PdosCase> {};

TEST_P(PdosBuilderTest, PlacesEachFieldAtItsBits) {
  const PdosCase& c = GetParam();
  // Nothing is sent in this test; the bridge is bound because the builder is called through it.
  ASSERT_NO_FATAL_FAILURE(Bind("bridge-hs"));
  _BRIDGE_COMMAND_GET_PDOS command;
  // The builder must clear what it does not set. Any byte it skipped would still be 0xEE and fail
  // the comparison of all eight.
  std::memset(&command, 0xEE, sizeof command);
  bridge->InitGetPDOsCommandStruct(command, c.connector, c.partner, c.offset, c.source, c.type, c.number);
  std::array<uint8_t, 8> bytes;
  std::memcpy(bytes.data(), command.bytes, 8);
  EXPECT_EQ(bytes, c.bytes);
}

// Traced by hand, connector 0x83 is masked to 0x03 and the partner bit 0x80 is added, so byte 2
// reads 0x83 again although its top bit came from another argument. In the wide case type 7
// becomes 3, giving 0x18, and 0xFF shifted left by 5 is 0x1FE0, so byte 4 is 0x18 | 0xE0 = 0xF8
// and byte 5 is 0x1F.
INSTANTIATE_TEST_SUITE_P(
    Fields, PdosBuilderTest,
    testing::Values(PdosCase{"source_maximum_seven", 1, false, 0, true, 2, 6, {0x10, 0, 0x01, 0x00, 0xD4, 0, 0, 0}},
                    // Partner bit 23, offset in byte 3, the connector masked to 7 bits.
                    PdosCase{"partner_sink_offset", 0x83, true, 0x05, false, 0, 0, {0x10, 0, 0x83, 0x05, 0, 0, 0, 0}},
                    // The type masked to 2 bits; the number field runs into byte 5.
                    PdosCase{"type_masked_number_wide", 2, false, 0, false, 0x07, 0xFF,
                             {0x10, 0, 0x02, 0, 0xF8, 0x1F, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- re-initialisation ----

TEST_F(BridgeDeviceTest, ReInitRebindsAfterARe_enumeration) {
  ASSERT_NO_FATAL_FAILURE(Bind("bridge-hs"));
  CBridgeXhciHelper helper(&context);
  EXPECT_EQ(bridge->ReInit(helper), 0);
  ASSERT_NE(bridge->StatusEndpoint(), nullptr);
  // Checked apart from the comparison below, because two null pointers would also be equal.
  EXPECT_NE(bridge->GetDUT(), nullptr);
  EXPECT_EQ(bridge->GetDUT(), context.pDevice);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Device Under Test re-enumerated.  Obtaining Interrupt Status endpoint."));
  SPPMCommonResponse response{};
  // A full exchange proves that the rebuilt endpoint and transfer manager work, not merely that
  // they exist.
  EXPECT_TRUE(AsyncTransferCompleted(bridge->PPMCommandPPMReset(0, response)));
}

TEST_F(BridgeDeviceTest, ReInitAfterBothRe_enumerationsFailKeepsNothing) {
  ASSERT_NO_FATAL_FAILURE(Bind("bridge-hs"));
  // The port is emptied after binding, so both enumeration attempts inside ReInit find no device.
  ASSERT_FALSE(bench->Detach(0, kUsb2Port));
  CBridgeXhciHelper helper(&context);
  const RETURN_CODE result = bridge->ReInit(helper);
  EXPECT_LT(result, 0);
  EXPECT_EQ(bridge->StatusEndpoint(), nullptr);
  EXPECT_FALSE(bridge->HasTransferMgr());
  EXPECT_EQ(bridge->GetDUT(), nullptr);
  char second[64];
  // The expected line is built from the returned code, which ties the return value to the second
  // failure and not the first.
  std::snprintf(second, sizeof second, "Second re-enumeration failed. (status = 0x%08X)", U(result));
  // The first attempt's status is not returned, so its warning is matched by prefix; the leading 8
  // still shows that it was a failure code.
  const bool first = std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& line) {
    return line.status == TEST_STATUS_WARNING && line.text.rfind("Re-enumeration failed. (status = 0x8", 0) == 0;
  });
  EXPECT_TRUE(first);
  EXPECT_TRUE(logger.Has(TEST_STATUS_INFO, "Trying one more time..."));
  EXPECT_TRUE(logger.Has(kError, second));
  // Every exchange now reports that nothing ran.
  SPPMCommonResponse response{};
  const AsyncTransferResult after = bridge->PPMCommandPPMReset(0, response);
  // With the endpoint and the manager gone, a command must come back with the not-run value in all
  // three slots instead of using a null pointer.
  EXPECT_EQ(U(std::get<0>(after)), kNotRun);
  EXPECT_EQ(U(std::get<1>(after)), kNotRun);
  EXPECT_EQ(U(std::get<2>(after)), kNotRun);
}

TEST_F(BridgeDeviceTest, ReInitThatCannotRebuildTheEndpointKeepsNoManager) {
  ASSERT_NO_FATAL_FAILURE(Bind("bridge-hs"));
  ASSERT_FALSE(bench->Detach(0, kUsb2Port));
  // A device without a bridge interface now sits on the same port, so re-enumeration has something
  // to find and the failure moves on to rebuilding the status endpoint.
  ASSERT_FALSE(bench->Attach(0, kUsb2Port, "plain-hs"));
  CBridgeXhciHelper helper(&context);
  EXPECT_EQ(U(bridge->ReInit(helper)), kNotRun);
  EXPECT_EQ(bridge->StatusEndpoint(), nullptr);
  // The manager is dropped together with the endpoint, so the wrapper is not left half bound.
  EXPECT_FALSE(bridge->HasTransferMgr());
  // The search's message is logged here, and the caller of ReInit gets a status code instead of an
  // exception.
  EXPECT_TRUE(logger.Has(kError, "Couldn't find Bridge Interface: No USB Type-C\u2122 Bridge Interface found."));
}

}  // namespace
}  // namespace bridgetest
