// TD 3.1's checks over annotated configuration sets, each a good standalone
// bridge or a composite with one fault: the bridge rows each logs (in order),
// the set-up failures that end the test, and the judgement of one interface
// as a bridge interface.
#include <bridgetests/descriptor_test.h>

#include <corekit/exceptions.h>
#include <probeservices/config_descriptor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "judge_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A configuration of `interfaces` interfaces around `body`, bmAttributes as given.
Bytes Configuration(const Bytes& body, uint8_t interfaces, uint8_t attributes = 0xA0) {
  // Bytes 2 and 3 are the total length, low byte first, and start as zero because the size is
  // known only once the body has been appended. kBridge is 9 + 7 + 7 = 23 bytes, so its set is 32
  // bytes long and the two bytes become 0x20 and 0x00. The interface count is written as given and
  // not checked against the body. In the default attributes 0xA0, bit 5 declares Remote Wake; 0x80
  // clears it.
  Bytes set = {0x09, 0x02, 0, 0, interfaces, 0x01, 0x00, attributes, 0x32};
  set.insert(set.end(), body.begin(), body.end());
  // This must follow the insert: the length covers the nine header bytes and the body.
  // SetDescriptors is handed only a pointer to the set, so no argument of that call tells it the
  // size.
  set[2] = static_cast<uint8_t>(set.size());
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// The endpoint count is only what the interface claims. The cases set it apart from the number of
// Endpoint() parts that follow, for example 0 claimed with 1 present.
Bytes Interface(uint8_t number, uint8_t endpoints, uint8_t cls = 0x12, uint8_t subclass = 0, uint8_t protocol = 0) {
  return {0x09, 0x04, number, 0x00, endpoints, cls, subclass, protocol, 0x00};
}
const Bytes kCapability = {0x07, 0x21, 0x00, 0x01, 0x06, 0x00, 0x01};  // connectors 1 and 2, PPM
// The low two bits of the attributes are the transfer type: 1 isochronous, 2 bulk, 3 interrupt.
// 0x07 therefore still reads as interrupt, since 0x07 & 3 = 3. The packet size is stored low byte
// first, so 0x200 becomes 0x00, 0x02.
Bytes Endpoint(uint8_t address = 0x81, uint8_t attributes = 0x03, uint16_t packet = 0x40, uint8_t interval = 4) {
  return {0x07, 0x05, address, attributes, static_cast<uint8_t>(packet), static_cast<uint8_t>(packet >> 8), interval};
}
Bytes Association(uint8_t first, uint8_t count) { return {0x08, 0x0B, first, count, 0x12, 0x00, 0x00, 0x00}; }
// These vectors are built at run time, in the order they are defined in this file, so kCapability
// has to stay above the constants that join it.
const Bytes kBridge = Join({Interface(0, 1), kCapability, Endpoint()});
const Bytes kVendor = Join({Interface(0, 1, 0xFF), Endpoint(0x82, 0x02, 0x200, 0)});
// BridgeAt(0) gives the same bytes as kBridge. A second bridge interface in a set takes another
// number and, where both are present, another endpoint address.
Bytes BridgeAt(uint8_t number, uint8_t address = 0x81) {
  return Join({Interface(number, 1), kCapability, Endpoint(address)});
}

// One configuration set with the device class and speed reported beside it, and what the checks
// must log for it. An empty tag list is a stronger claim than "no rows": the test then also
// refuses any error line.
struct ChecksCase {
  const char* name;
  Bytes set;
  uint8_t deviceClass;
  _USB_DEVICE_SPEED speed;
  std::vector<unsigned> tags;  // the bridge rows logged, in order
  const char* line;            // a line the case must log (may be null)
};
// googletest prints a parameter through this operator, so a failure shows the case name instead of
// a dump of the descriptor bytes.
std::ostream& operator<<(std::ostream& os, const ChecksCase& c) { return os << c.name; }

// One fault can log several rows. No bridge interface gives 6, 402 and 403, while two of them give
// only 6 and 402. A bulk endpoint stops the interface from counting as a bridge interface and so
// gives the same three rows as none, whereas odd attributes, packet size or interval leave it one
// and log just 20, 21 or 22. Row 415 is expected only for a standalone bridge: the composite set
// at SuperSpeed logs nothing.
const ChecksCase kChecks[] = {
    {"standalone_high_speed", Configuration(kBridge, 1), 0x00, UsbHighSpeed, {}, "There is 1 bridge interface."},
    {"composite_superspeed", Configuration(Join({kVendor, BridgeAt(1)}), 2), 0x00, UsbSuperSpeed, {},
     "Device is not a Standalone USB Type-C\u2122 Bridge"},
    {"hub", Configuration(kBridge, 1), 0x09, UsbHighSpeed, {416}, "Device is a hub."},
    {"no_remote_wake", Configuration(kBridge, 1, 0x80), 0x00, UsbHighSpeed, {505},
     "Device reports that it does not support Remote Wake."},
    {"standalone_superspeed", Configuration(kBridge, 1), 0x00, UsbSuperSpeed, {415},
     "Standalone USB Type-C\u2122 Bridge cannot operate at SuperSpeed."},
    {"standalone_gen2x2", Configuration(kBridge, 1), 0x00, static_cast<_USB_DEVICE_SPEED>(6), {415},
     "Standalone USB Type-C\u2122 Bridge cannot operate at SuperSpeedPlus Gen2x2."},
    {"two_bridge_interfaces", Configuration(Join({kBridge, BridgeAt(1, 0x82)}), 2), 0x00, UsbHighSpeed, {6, 402},
     "There are 2 bridge interfaces."},
    {"no_bridge_interface", Configuration(kVendor, 1), 0x00, UsbHighSpeed, {6, 402, 403},
     "There are 0 bridge interfaces."},
    // One interface that is no bridge interface: not a standalone bridge, whatever its speed.
    {"one_vendor_interface_superspeed", Configuration(kVendor, 1), 0x00, UsbSuperSpeed, {6, 402, 403},
     "Device is not a Standalone USB Type-C\u2122 Bridge"},
    {"no_capability", Configuration(Join({Interface(0, 1), Endpoint()}), 1), 0x00, UsbHighSpeed, {6, 402, 403},
     "2 descriptors found in Bridge interface: there must be at least 3."},
    {"bulk_notification_endpoint", Configuration(Join({Interface(0, 1), kCapability, Endpoint(0x81, 0x02)}), 1), 0x00,
     UsbHighSpeed, {6, 402, 403}, "Bad endpoint type: 2. Interrupt endpoint expected."},
    // The association is the first function: both passes report it.
    {"first_function_association", Configuration(Join({Association(0, 1), kBridge}), 1), 0xEF, UsbHighSpeed,
     {6, 419, 419}, "  Interface 0 is not the sole interface within its function."},
    // A plain interface first: the second pass stops before the association.
    {"second_function_association", Configuration(Join({kVendor, Association(1, 1), BridgeAt(1)}), 2), 0xEF,
     UsbHighSpeed, {6, 419}, "USB Type-C\u2122 Bridge interface is contained in another USB Function."},
    {"subclass_01", Configuration(Join({Interface(0, 1, 0x12, 0x01), kCapability, Endpoint()}), 1), 0x00,
     UsbHighSpeed, {4}, "  Interface subclass: 0x01."},
    {"protocol_01", Configuration(Join({Interface(0, 1, 0x12, 0x00, 0x01), kCapability, Endpoint()}), 1), 0x00,
     UsbHighSpeed, {5}, "  Interface protocol : 0x01."},
    {"no_endpoints_reported", Configuration(Join({Interface(0, 0), kCapability, Endpoint()}), 1), 0x00,
     UsbHighSpeed, {7, 405}, "  Found 1 endpoint descriptor in interface."},
    {"two_endpoints_reported_two_present",
     Configuration(Join({Interface(0, 2), kCapability, Endpoint(), Endpoint(0x82)}), 1), 0x00, UsbHighSpeed, {7},
     "  Testing endpoint 0x82."},
    {"one_endpoint_reported_two_present",
     Configuration(Join({Interface(0, 1), kCapability, Endpoint(), Endpoint(0x82)}), 1), 0x00, UsbHighSpeed, {7},
     "  Found 2 endpoint descriptors in interface."},
    {"endpoint_attributes_07", Configuration(Join({Interface(0, 1), kCapability, Endpoint(0x81, 0x07)}), 1), 0x00,
     UsbHighSpeed, {20}, "    bmAttributes: 0x07"},
    {"packet_size_20", Configuration(Join({Interface(0, 1), kCapability, Endpoint(0x81, 0x03, 0x20)}), 1), 0x00,
     UsbHighSpeed, {21}, "    wMaxPacketSize: 0x0020"},
    {"interval_8", Configuration(Join({Interface(0, 1), kCapability, Endpoint(0x81, 0x03, 0x40, 8)}), 1), 0x00,
     UsbHighSpeed, {22}, "    bInterval: 0x0008"},
    // An endpoint descriptor too short for its fields is still one: it is
    // counted, and its missing bInterval reads as 0.
    {"short_second_endpoint",
     Configuration(Join({Interface(0, 1), kCapability, Endpoint(), {0x06, 0x05, 0x82, 0x03, 0x40, 0x00}}), 1), 0x00,
     UsbHighSpeed, {7, 22}, "  Found 2 endpoint descriptors in interface."},
};

// Serves both the parameterized test and a plain TEST_F below. The plain one has no parameter, so
// nothing in the fixture itself may call GetParam().
class StandardDescriptorsTest : public testing::TestWithParam<ChecksCase> {
 protected:
  void SetUp() override { SetAssertionObserver(&StandardDescriptorsTest::Observe, this); }
  // The observer was registered with a pointer to this fixture, which googletest destroys after
  // each test; left in place, the pointer would dangle.
  void TearDown() override { SetAssertionObserver(nullptr, nullptr); }
  static void Observe(void* user, TEST_STATUS status, unsigned tag, const _USB_assertTypes* rows) {
    auto* self = static_cast<StandardDescriptorsTest*>(user);
    // Compares addresses, not contents: a row has to come from the bridge catalogue itself. The
    // status check that follows masks, so further bits beside the fail bits are accepted.
    EXPECT_EQ(rows, BridgeAssertionNumbers_A);
    EXPECT_EQ(status & TEST_STATUS_FAIL, TEST_STATUS_FAIL);
    self->tags.push_back(tag);
  }

  // Runs the checks over a set with the device descriptor's class and speed given.
  void Run(const Bytes& set, uint8_t deviceClass, _USB_DEVICE_SPEED speed, RETURN_CODE initialize = 0,
           RETURN_CODE deviceRead = 18, RETURN_CODE setRead = 0, bool otherSpeed = false) {
    // Helper and configuration are new for each call, so repeated runs within one test share just
    // the logger, the tags and the ended text, which keep what earlier runs left.
    CBridgeXhciHelper helper(&context);
    CConfigDescriptor configuration(helper, 1, otherSpeed);
    StandardDescriptorsServices services;
    // The lambdas capture the parameters and locals by reference, so the services must not be used
    // after Run returns.
    services.initialize = [&] { return initialize; };
    // The default result of 18 equals bLength, a complete read. Only the three fields set here are
    // filled in; the rest of the structure stays as the caller passed it.
    services.deviceDescriptor = [&](_USB_DEVICE_DESCRIPTOR& device) {
      device.bLength = 18;
      device.bDescriptorType = 1;
      device.bDeviceClass = deviceClass;
      return deviceRead;
    };
    services.readConfiguration = [&](CConfigDescriptor& target) {
      // A negative setRead returns before SetDescriptors, leaving the configuration unfilled. Any
      // other value is not passed on: the result is then the one SetDescriptors gives.
      if (setRead < 0) return setRead;
      return target.SetDescriptors(set.data(), nullptr);
    };
    services.speed = [&] { return speed; };
    try {
      RunStandardDescriptorsChecks(helper, configuration, services);
    } catch (const KXRunTimeException& e) {
      // The text is not cleared at the start of a run, so after a run that does not throw it still
      // holds the earlier message. Other exception types are not caught here and fail the test.
      ended = e.what();
    }
  }

  bool Logged(TEST_STATUS status, const std::string& text) const { return logger.Has(status, text); }

  probetest::CapturingLogger logger;
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0x0201};
  std::vector<unsigned> tags;
  std::string ended;
};

TEST_P(StandardDescriptorsTest, LogsTheRowsOfItsFault) {
  const ChecksCase& c = GetParam();
  Run(c.set, c.deviceClass, c.speed);
  // An empty text shows that the checks ran to their end without a set-up failure, so the rows
  // compared next are the complete list.
  EXPECT_EQ(ended, "");
  // The whole vector is compared, so order and repeats count: the first-function association must
  // give 419 twice, the second-function one only once.
  EXPECT_EQ(tags, c.tags);
  if (c.line != nullptr) {
    EXPECT_TRUE(logger.HasText(c.line)) << c.line;
  }
  // A test with no row logs no error line either.
  const bool errorLine = std::any_of(logger.lines.begin(), logger.lines.end(),
                                     [](const auto& l) { return l.status == TEST_STATUS_ERROR; });
  if (c.tags.empty()) {
    EXPECT_FALSE(errorLine);
  }
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sets, StandardDescriptorsTest, testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandardDescriptorsTest, EachSetUpFailureEndsTheTestWithItsLine) {
  const Bytes set = Configuration(kBridge, 1);
  // The set is a good one, so only the injected codes can end a run. Each run lets the steps
  // before its failure succeed: first initialization fails, then the device descriptor, then the
  // configuration, once as other-speed and once as normal. The casts give negative values, which
  // is how a failure is told from a byte count such as 18.
  Run(set, 0, UsbHighSpeed, static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_EQ(ended, "Initialization failed.  Aborting test.");
  Run(set, 0, UsbHighSpeed, 0, static_cast<RETURN_CODE>(0x80004008u));
  EXPECT_EQ(ended, "Couldn't get Device Descriptor (status = 0x80004008).");
  Run(set, 0, UsbHighSpeed, 0, 18, static_cast<RETURN_CODE>(0x8000400Bu), true);
  EXPECT_EQ(ended, "Couldn't get Full Other Speed Configuration Descriptor (index = 1, status = 0x8000400B).");
  Run(set, 0, UsbHighSpeed, 0, 18, static_cast<RETURN_CODE>(0x80000000u), false);
  EXPECT_EQ(ended, "Couldn't get Full Configuration Descriptor (index = 1, status = 0x80000000).");
  // Tags gather over all four runs, so this one check shows that no set-up failure logs a
  // catalogue row.
  EXPECT_TRUE(tags.empty());
}

TEST(BridgeSpeedNameTest, NamesEachSpeed) {
  // The values 7 and -1 lie just outside the named range 0 to 6 on either side and must get the
  // fallback text.
  const std::pair<int32_t, const char*> names[] = {
      {0, "Low Speed"}, {1, "Full Speed"}, {2, "High Speed"}, {3, "SuperSpeed"}, {4, "SuperSpeedPlus Gen2x1"},
      {5, "SuperSpeedPlus Gen1x2"}, {6, "SuperSpeedPlus Gen2x2"}, {7, "unknown speed"}, {-1, "unknown speed"}};
  for (const auto& [speed, name] : names) EXPECT_STREQ(GetSpeedName(static_cast<_USB_DEVICE_SPEED>(speed)), name);
}

// The descriptors of a single interface, without a configuration header, and the verdict on them.
// A null line means that no abort or fail line may appear, and the status is then ignored. That is
// not the same as a bridge: a vendor interface is turned down without complaint.
struct RunCase {
  const char* name;
  Bytes run;
  bool bridge;
  TEST_STATUS status;  // of the line it logs (0: none seen at the default verbosity)
  const char* line;
};
std::ostream& operator<<(std::ostream& os, const RunCase& c) { return os << c.name; }

class BridgeInterfaceJudgeTest : public testing::TestWithParam<RunCase> {};

TEST_P(BridgeInterfaceJudgeTest, JudgesOneInterface) {
  const RunCase& c = GetParam();
  probetest::CapturingLogger logger;
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0};
  CBridgeXhciHelper helper(&context);
  Bytes bytes = c.run;
  // An empty run is passed as a null pointer with size 0. The size is narrowed to 16 bits, so a
  // run has to stay below 65536 bytes.
  const CDescriptorRange range(bytes.empty() ? nullptr : bytes.data(), static_cast<unsigned short>(bytes.size()));
  EXPECT_EQ(IsBridgeInterface(helper, range), c.bridge);
  if (c.line != nullptr) {
    EXPECT_TRUE(logger.Has(c.status, c.line)) << c.line;
  }
  if (c.line == nullptr) {
    const bool complained = std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& l) {
      // A bit test, so a status that combines abort or fail with other bits also counts as a
      // complaint.
      return (l.status & (TEST_STATUS_ABORT | TEST_STATUS_FAIL)) != 0;
    });
    EXPECT_FALSE(complained) << "no complaint about this run";
  }
  // The verdict is the same without a logger.
  tagKX_IOPTRS quiet{nullptr, nullptr, nullptr, nullptr, 0};
  CBridgeXhciHelper silent(&quiet);
  EXPECT_EQ(IsBridgeInterface(silent, range), c.bridge);
}

// Each rejected run is well formed up to the point it tests. With two capabilities, the first
// three descriptors are right and only the capability count is wrong; with the capability third,
// there are three descriptors and one capability, and only the order is wrong. The six-byte
// endpoint passes because its attributes, at byte 3, are still present.
INSTANTIATE_TEST_SUITE_P(
    Runs, BridgeInterfaceJudgeTest,
    testing::Values(
        RunCase{"well_formed", kBridge, true, 0, nullptr},
        RunCase{"empty", {}, false, TEST_STATUS_ABORT, "Interface has no descriptors."},
        RunCase{"not_class_12", kVendor, false, 0, nullptr},
        // An interface descriptor too short for all its fields is still one of class 12h.
        RunCase{"short_interface", {0x08, 0x04, 0x00, 0x00, 0x01, 0x12, 0x00, 0x00}, false, TEST_STATUS_ABORT,
                "1 descriptor found in Bridge interface: there must be at least 3."},
        RunCase{"one_descriptor", Interface(0, 0), false, TEST_STATUS_ABORT,
                "1 descriptor found in Bridge interface: there must be at least 3."},
        RunCase{"two_capabilities", Join({Interface(0, 1), kCapability, Endpoint(), kCapability}), false,
                TEST_STATUS_FAIL, "2 Bridge Capability descriptors found in Bridge interface: there must be precisely 1."},
        RunCase{"capability_third", Join({Interface(0, 1), Endpoint(), kCapability}), false, TEST_STATUS_FAIL,
                "Bad descriptor type: 5. The second descriptor should be a Bridge Capability descriptor."},
        RunCase{"string_third", Join({Interface(0, 1), kCapability, {0x04, 0x03, 0x41, 0x00}}), false,
                TEST_STATUS_FAIL, "Bad descriptor type: 3. The third descriptor should be an endpoint descriptor."},
        RunCase{"short_endpoint_third", Join({Interface(0, 1), kCapability, {0x06, 0x05, 0x81, 0x03, 0x40, 0x00}}), true,
                0, nullptr},
        RunCase{"isochronous_endpoint", Join({Interface(0, 1), kCapability, Endpoint(0x81, 0x01)}), false,
                TEST_STATUS_FAIL, "Bad endpoint type: 1. Interrupt endpoint expected."},
        // Interrupt with usage bits is still an interrupt endpoint here.
        RunCase{"interrupt_with_usage_bits", Join({Interface(0, 1), kCapability, Endpoint(0x81, 0x07)}), true, 0,
                nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeInterfaceListTest, KeepsTheBridgeInterfacesInOrder) {
  probetest::CapturingLogger logger;
  tagKX_IOPTRS context{nullptr, nullptr, &logger, nullptr, 0};
  CBridgeXhciHelper helper(&context);
  CConfigDescriptor configuration(helper, 0, false);
  const Bytes set = Configuration(Join({BridgeAt(0), kVendor, BridgeAt(2, 0x83)}), 3);
  // Stops the test here if the set is not accepted, as the list below would then say nothing about
  // the filter.
  ASSERT_GE(configuration.SetDescriptors(set.data(), nullptr), 0);
  const std::vector<CDescriptorRange> bridges = GetBridgeInterfaces(helper, configuration);
  // The size has to be asserted, not just expected, because the lines after it index both
  // elements.
  ASSERT_EQ(bridges.size(), 2u);
  // Byte 2 of an interface descriptor is its number, and each range starts with that descriptor.
  // The numbers 0 and 2 show that the first and last interfaces were kept, in set order.
  EXPECT_EQ(bridges[0].Bytes()[2], 0);
  EXPECT_EQ(bridges[1].Bytes()[2], 2);
}

}  // namespace
