// The per-test helper: host identity from the current controller, the refusal
// of one host configuration, debug-aware queries and the name tables.
#include <probeservices/device_state.h>
#include <probeservices/names.h>
#include <probeservices/suite_start.h>
#include <probeservices/xhci_helper.h>

#include "probe_fixture.h"

#include <rigservices/test_services.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace probetest {
namespace {

// Runs CXhciHelper against simulated controllers, then against a null context and a foreign
// services object, and pins the text that the name lookups return. In the parameterized cases a
// JSON fragment becomes a bench, the selected services go into a context, and the helper built on
// that context must report the row's numbers. The name tests need neither bench nor context, since
// they call static or free functions with raw values. The last test starts a suite of its own and
// shows that value queries leave their variables alone there.
struct IdentityCase {
  const char* controller;  // the controller's identity fields in a bench file
  uint16_t vendorId;
  uint16_t deviceId;
  uint8_t revisionId;
  uint16_t xhciVersion;
  bool skipped;
};

// WithParamInterface adds only the parameter, because ProbeFixture already brings the test base
// and StartBench.
class HelperIdentityTest : public ProbeFixture, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(HelperIdentityTest, ReadsTheCurrentControllersIdentity) {
  const IdentityCase& c = GetParam();
  // The fragment is spliced in directly before "ports", so a row that sets fields must end with a
  // comma or the JSON breaks.
  const std::string bench = std::string(R"({ "controllers": [ { )") + c.controller +
                            R"( "ports": [ { "protocol": "usb3" } ] } ] })";
  // The bench has to be up before SelectStack, which needs a controller to open.
  StartBench(bench.c_str());
  CapturingLogger logger;
  auto services = std::make_unique<CXhciTestServices>();
  ASSERT_EQ(services->SelectStack(TS_STACK_XHCI, 1), 0);
  // The context holds plain pointers, so services and logger are declared before the helper and
  // outlive it.
  tagKX_IOPTRS context{services.get(), nullptr, &logger, nullptr, 0x0320};
  CXhciHelper helper(&context);
  EXPECT_EQ(helper.GetTestServices(), services.get());
  EXPECT_EQ(helper.GetHostVID(), c.vendorId);
  EXPECT_EQ(helper.GetHostDID(), c.deviceId);
  EXPECT_EQ(helper.GetHostRevisionID(), c.revisionId);
  EXPECT_EQ(helper.GetHostHCI(), c.xhciVersion);
  EXPECT_EQ(helper.BCDUSBofDevice(), 0x0320);
  EXPECT_EQ(helper.SkipTest(), c.skipped);
  // Checked in both directions: a skip without the abort message fails, and so does the message in
  // a run that goes on.
  EXPECT_EQ(logger.Has(TEST_STATUS_ABORT, "This test is not supported with this host configuration."), c.skipped);
  CXhciHelper copy(helper);
  EXPECT_EQ(copy.GetHostHCI(), c.xhciVersion) << "a copy keeps the identity";
}

// The vendor alone does not decide the skip: 0x1B73 with revision 0 and version 0x0095 is refused,
// while the rows with revision 1 or version 0x0096 run. Rows that leave out pciDeviceId expect the
// bench default, 0x0001.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HelperIdentityTest,
    ::testing::Values(IdentityCase{"", 0x7A5C, 0x0001, 0x01, 0x0120, false},
                      IdentityCase{R"("pciVendorId": "0x1B73", "pciDeviceId": "0x1000", "pciRevision": 0,
                                      "hostInfoVersion": "0x0095",)",
                                   0x1B73, 0x1000, 0x00, 0x0095, true},
                      IdentityCase{R"("pciVendorId": "0x1B73", "pciRevision": 1, "hostInfoVersion": "0x0095",)", 0x1B73,
                                   0x0001, 0x01, 0x0095, false},
                      IdentityCase{R"("pciVendorId": "0x1B73", "pciRevision": 0, "hostInfoVersion": "0x0096",)", 0x1B73,
                                   0x0001, 0x00, 0x0096, false}));

// Test services that are not the xHCI test services.
class OtherServices : public CTestServices {
 public:
  // The only override needed to make the class concrete; it ignores the request and reports 0.
  int CancelIo(kx::platform::devio::Overlapped*) override { return 0; }
};

TEST(HelperTest, WithoutContextEverythingIsNullOrZero) {
  CXhciHelper helper(nullptr);
  EXPECT_EQ(helper.GetTestServices(), nullptr);
  EXPECT_EQ(helper.GetHostVID(), 0);
  EXPECT_EQ(helper.GetHostHCI(), 0);
  EXPECT_EQ(helper.BCDUSBofDevice(), 0);
  // Starts at 9, not 0, so the zeros below prove that GetDeviceLocation writes both outputs even
  // without a context.
  uint8_t port = 9;
  uint32_t route = 9;
  helper.GetDeviceLocation(port, route);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(route, 0u);
  EXPECT_FALSE(helper.SkipTest());
}

TEST(HelperTest, ServicesOfAnotherKindAreNotTaken) {
  OtherServices other;
  // The services pointer is set but of the wrong kind, so the helper reports null and a zero
  // vendor, while 0x0210 still comes through because it is read from the context itself.
  tagKX_IOPTRS context{&other, nullptr, nullptr, nullptr, 0x0210};
  CXhciHelper helper(&context);
  EXPECT_EQ(helper.GetTestServices(), nullptr);
  EXPECT_EQ(helper.GetHostVID(), 0);
  EXPECT_EQ(helper.BCDUSBofDevice(), 0x0210);
}

TEST(HelperNamesTest, LinkStates) {
  EXPECT_STREQ(CXhciHelper::GetLinkStateString(static_cast<tagHUB_PORT_LINK_STATE>(0)), "U0");
  EXPECT_STREQ(CXhciHelper::GetLinkStateString(static_cast<tagHUB_PORT_LINK_STATE>(5)), "RX Detect");
  // A reserved state carries its number in the text; 16, one past the last four-bit value, falls
  // to the plain fallback.
  EXPECT_STREQ(CXhciHelper::GetLinkStateString(static_cast<tagHUB_PORT_LINK_STATE>(12)), "Reserved(12)");
  EXPECT_STREQ(CXhciHelper::GetLinkStateString(static_cast<tagHUB_PORT_LINK_STATE>(15)), "Resume");
  EXPECT_STREQ(CXhciHelper::GetLinkStateString(static_cast<tagHUB_PORT_LINK_STATE>(16)), "Unknown");
}

TEST(HelperNamesTest, NotificationsAndStates) {
  EXPECT_STREQ(CXhciHelper::GetDriverNotificationTypeString(static_cast<_NotificationType>(1)), "Port Status Change");
  EXPECT_STREQ(CXhciHelper::GetDriverNotificationTypeString(static_cast<_NotificationType>(2)), "Unknown notification");
  EXPECT_STREQ(CXhciHelper::GetDevNotificationSubTypeString(6), "DEV NOTIFICATION");
  EXPECT_STREQ(CXhciHelper::GetDevNotificationSubTypeString(5), "Unknown Type");
  EXPECT_STREQ(CXhciHelper::GetNotificationTypeString(5), "Subspeed Link");
  EXPECT_STREQ(CXhciHelper::GetNotificationTypeString(6), "Unknown type");
  EXPECT_STREQ(CXhciHelper::GetDeviceStateName(KX_DEVICE_STATE_CONFIGURED), "configured");
  // This lookup has a fallback text of its own, unlike DeviceStateTitle, which answers "None
  // (invalid)" for 3 and 200 alike.
  EXPECT_STREQ(CXhciHelper::GetDeviceStateName(static_cast<tagKX_DEVICE_STATE>(4)), "<unknown state>");
  EXPECT_STREQ(probeservices::DeviceStateTitle(1), "Addressed");
  EXPECT_STREQ(probeservices::DeviceStateTitle(3), "None (invalid)");
  EXPECT_STREQ(probeservices::DeviceStateTitle(200), "None (invalid)");
}

TEST(HelperNamesTest, SpeedsAndDeviceTypes) {
  EXPECT_STREQ(probeservices::SpeedName(2), "High Speed");
  EXPECT_STREQ(probeservices::SpeedName(6), "SuperSpeedPlus Gen2x2");
  EXPECT_STREQ(probeservices::SpeedName(7), "unknown speed");
  EXPECT_STREQ(probeservices::DeviceTypeName(20), "Any 2.0 Device");
  EXPECT_STREQ(probeservices::DeviceTypeName(26), "Gen 2x2 Hub");
  EXPECT_STREQ(probeservices::DeviceTypeName(14), "<internal failure>");
  // Device types and topology types are numbered separately: 14 is a failure in the table above
  // but the host controller here.
  EXPECT_STREQ(probeservices::TopologyTypeName(14), "XHCI HC");
  EXPECT_STREQ(probeservices::TopologyTypeName(25), "USB3 Gen1x2 Device");
  EXPECT_STREQ(probeservices::TopologyTypeName(27), "<internal failure>");
  // EXPECT_STREQ tells a null pointer from an empty string, so a null argument must yield real,
  // empty text.
  EXPECT_STREQ(GetDeviceClassString(nullptr), "");
}

// Outside a Debug run the integer question is not asked and the default stays.
TEST_F(ProbeFixture, IntegerValueKeepsTheDefaultOutsideADebugRun) {
  CapturingLogger logger;
  tagKX_IOPTRS* context = KXHelper_InitializeTestSuite(TS_LOG_TYPE_GUI, &display, KX_TEST_TYPE_NONE);
  ASSERT_NE(context, nullptr);
  unsigned int value = 7;
  EXPECT_EQ(KXDevice_GetIntegerValue(&logger, context->pUserInput, &value, "Configuration Index", 255, false), 0);
  EXPECT_EQ(value, 7u);
  unsigned char byte = 3;
  EXPECT_EQ(KXDevice_DebugModeGetValueBYTE(&logger, context->pUserInput, &byte, "Interface", true), 0);
  EXPECT_EQ(byte, 3);
  // Unchanged values alone could also mean that the operator accepted the default; the empty
  // transcript shows that no prompt appeared.
  EXPECT_TRUE(operator_->Transcript().empty());
  EXPECT_TRUE(logger.lines.empty());
  KXCommon_CloseTestSuite(&context);
}

}  // namespace
}  // namespace probetest
