// The six descriptor tests over annotated configuration blocks: a sound
// interface passes each, and each corrupt variant gives the rows its rule
// names, in every test that judges it and in no other.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include <healthtests/descriptor_tests.h>

#include "phdc_fixtures.h"

namespace {

using namespace phdctest;

// Runs the PHDC checks over hand-built descriptor bytes and compares the rows each one logs with
// the rows expected. A check is picked by its enum value, which is also the index of its printed
// name and the key of its expected rows, and RunCheck turns that value into the call. Nearly every
// run starts with a fresh log, status and block, so that findings of one check cannot colour the
// next. The table of blocks puts each single fault before all the checks; the separate tests after
// it cover walks over several interfaces, cut or overlong blocks, exact messages and the device
// descriptor.
enum Check {
  Standard,
  ClassFunction_,
  Multiple,
  Formats,
  Extension,
  Specializations,
  InterruptLatency,
  BulkLatency,
  LatencyWithoutPreamble,
  // Must stay last: it sizes kTestNames and bounds the loops that count from 0 over all checks. A
  // value added after it would get no name and would not be run by those loops.
  kChecks
};
// Indexed by Check, so the order has to follow the enum. The compiler rejects too many names, but
// one too few leaves a null pointer in the last place, and two swapped names would make a failure
// point at the wrong check.
const char* const kTestNames[kChecks] = {"Standard",        "ClassFunction",    "Multiple",
                                        "Formats",         "Extension",        "Specializations",
                                        "InterruptLatency", "BulkLatency",     "LatencyWithoutPreamble"};

// Gives the nine checks one call shape, so that a loop can run them by number. Only the standard
// check receives deviceClass; for the others the argument has no effect. The block is taken as a
// mutable reference, which is why callers holding a const block make a copy first.
void RunCheck(Check test, RecordingLog& log, phdc::RunningStatus& status, Bytes& block, uint8_t deviceClass = 0) {
  switch (test) {
    case Standard: phdc::CheckStandardInterfaces(log, status, deviceClass, block); break;
    case ClassFunction_: phdc::CheckClassFunctionDescriptors(log, status, block); break;
    case Multiple: phdc::CheckMultipleFunctions(log, status, block); break;
    case Formats: phdc::CheckDataMessagingFormats(log, status, block); break;
    case Extension: phdc::CheckFunctionExtensions(log, status, block); break;
    case Specializations: phdc::CheckDeviceSpecializations(log, status, block); break;
    case InterruptLatency: phdc::CheckInterruptLatency(log, status, block); break;
    case BulkLatency: phdc::CheckBulkLatency(log, status, block); break;
    case LatencyWithoutPreamble: phdc::CheckLatencyWithoutPreamble(log, status, block); break;
    // Takes kChecks and whatever has no case above. Nothing is called and nothing logged, so a new
    // enum value without its own case would look like a check that found no rows.
    default: break;
  }
}

// One row of the block table. The rows are keyed by check, so a case lists just the checks that
// must complain, each with its PHDC rows in the order they are logged.
struct BlockCase {
  const char* name;
  Bytes block;
  // The PHDC rows each test logs (a test not named passes with none).
  std::map<Check, std::vector<uint32_t>> rows;
  // Comes last and has a default, so a case can leave it out in its braces, as the cases below do.
  // It reaches the standard check alone.
  uint8_t deviceClass = 0;
};

// Needs no state of its own. The plain tests further down can use the same suite name, because the
// instances of this one are registered with the prefix Blocks/ and so form a separate suite.
class PhdcDescriptorChecksTest : public testing::TestWithParam<BlockCase> {};

// Runs every check on one block, including those the case doesn't name, which proves that a fault
// stays with the checks it belongs to. With Capability02, for example, the class function check
// has to log exactly row 14, while the other eight have to log nothing and pass.
TEST_P(PhdcDescriptorChecksTest, EachTestGivesTheRowsItsRuleNames) {
  const BlockCase& c = GetParam();
  for (int t = 0; t < kChecks; ++t) {
    const Check test = static_cast<Check>(t);
    RecordingLog log;
    phdc::RunningStatus status;
    // The parameter is const and shared by all turns of the loop, so each check gets its own copy
    // and starts from the same bytes.
    Bytes block = c.block;
    RunCheck(test, log, status, block, c.deviceClass);
    const auto owned = c.rows.find(test);
    // A check without an entry gets an empty list, which makes silence an expectation too and not
    // a gap in the test.
    const std::vector<uint32_t> expected = owned == c.rows.end() ? std::vector<uint32_t>{} : owned->second;
    // Compares whole vectors, so order and repeats count: the case TwoZeroCodes wants row 79
    // twice, once for each zero code.
    EXPECT_EQ(log.phdc, expected) << kTestNames[t] << ": " << log.All();
    // Ties the status to the rows: a check passes exactly when no PHDC row is expected. A block
    // that fails a check without such a row can't be put in this table and needs a test of its
    // own, as the missing third endpoint has at the end of the file.
    EXPECT_EQ(status.Passes(), expected.empty()) << kTestNames[t] << ": " << log.All();
    // USB 2 rows are recorded apart from the PHDC ones, so a stray one would go unnoticed in the
    // comparison above. No block in the table may cause any.
    EXPECT_TRUE(log.usb2.empty()) << kTestNames[t];
  }
}

// The sound block. The case Good uses it as it is, and the test of a claimed length beyond the
// block cuts down a copy of it.
const Bytes kGood = Configuration(1, {GoodInterface()});

// Most cases change one thing in a sound block, so that the rows can be laid to that change.
// Neighbouring cases show where the checks part: Qos(0x01) on a bulk endpoint breaks the bulk rule
// alone and gives row 20, Qos(0x41) also sets a bit the class function check refuses and adds row
// 17 there, and Qos(0x00) gives no row at all unless the interface has the feature,
// ClassFunction(2, 1), when row 22 appears. The name of a case becomes part of the test name, so
// it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Blocks, PhdcDescriptorChecksTest,
    testing::Values(
        BlockCase{"Good", kGood, {}},
        // Preamble capable, an interrupt endpoint with its meta-data descriptor.
        BlockCase{"GoodWithInterruptAndMetaData",
                  Configuration(1, {Interface(0, 3), ClassFunction(2, 1), FunctionExtension({0x1004, 0x1007}),
                                    BulkOut(), Qos(0x3E), BulkIn(), Qos(0x06), InterruptIn(), Qos(0x01), MetaData(2)}),
                  {}},
        BlockCase{"Vendor",
                  Configuration(1, {Interface(0, 2), ClassFunction(1), BulkOut(), Qos(), BulkIn(), Qos()}),
                  // The class function test passes over one descriptor where the
                  // function extension belongs: here the Bulk-OUT endpoint.
                  {{ClassFunction_, {0, 4}}}},
        BlockCase{"InterfaceSubClass1",
                  Configuration(1, {Interface(0, 2, 0x0F, 1), ClassFunction(), FunctionExtension({0x1004}), BulkOut(),
                                    Qos(), BulkIn(), Qos()}),
                  {{Standard, {9}}}},
        BlockCase{"InterfaceProtocol1",
                  Configuration(1, {Interface(0, 2, 0x0F, 0, 1), ClassFunction(), FunctionExtension({0x1004}),
                                    BulkOut(), Qos(), BulkIn(), Qos()}),
                  {{Standard, {10}}}},
        BlockCase{"OneEndpoint",
                  Configuration(1, {Interface(0, 1), ClassFunction(), FunctionExtension({0x1004}), BulkIn(), Qos()}),
                  {{Standard, {0, 4}}}},
        BlockCase{"NoBulkOut",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), Endpoint(0x02, 3),
                                    Qos(1), BulkIn(), Qos()}),
                  {{Standard, {4}}}},
        BlockCase{"NoBulkIn",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), Qos(),
                                    Endpoint(0x81, 3), Qos(1)}),
                  {{Standard, {0}}}},
        // A bulk IN endpoint of the next interface does not count for this one.
        BlockCase{"BulkInOfTheNextInterface",
                  Configuration(2, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), Qos(),
                                    Endpoint(0x81, 3), Qos(1), Interface(1, 1, 0xFF), BulkIn(0x82)}),
                  {{Standard, {0}}}},
        BlockCase{"ClassFunctionLength5",
                  Configuration(1, {Interface(0, 2), Bytes{5, 0x20, 2, 0, 0}, FunctionExtension({0x1004}), BulkOut(),
                                    Qos(), BulkIn(), Qos()}),
                  {{ClassFunction_, {12}}}},
        BlockCase{"Capability02",
                  Configuration(1, {Interface(0, 2), ClassFunction(2, 2), FunctionExtension({0x1004}), BulkOut(),
                                    Qos(), BulkIn(), Qos()}),
                  {{ClassFunction_, {14}}}},
        BlockCase{"NoQosAfterBulkOut",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), BulkIn(),
                                    Qos()}),
                  {{ClassFunction_, {16}}, {BulkLatency, {16}}}},
        BlockCase{"QosBitmap40",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(),
                                    Qos(0x40), BulkIn(), Qos()}),
                  {{ClassFunction_, {17}}, {BulkLatency, {20}}}},
        BlockCase{"QosLength5",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(),
                                    Bytes{5, 0x21, 1, 8, 0}, BulkIn(), Qos()}),
                  {{ClassFunction_, {17}}}},
        BlockCase{"QosVersion2",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(),
                                    Qos(0x08, 2), BulkIn(), Qos()}),
                  {{ClassFunction_, {18}}, {BulkLatency, {20}}}},
        BlockCase{"MetaDataLength1",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), Qos(),
                                    BulkIn(), Qos(), Bytes{1, 0x22}}),
                  {{ClassFunction_, {24, 25}}}},
        // The second endpoint is not where the count says.
        BlockCase{"EndpointMissing",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), Qos(),
                                    MetaData(), MetaData()}),
                  {{Standard, {0}}, {ClassFunction_, {0, 4}}}},
        BlockCase{"ClassFunctionLate",
                  Configuration(1, {Interface(0, 2), FunctionExtension({0x1004}), ClassFunction(), BulkOut(), Qos(),
                                    BulkIn(), Qos()}),
                  {{ClassFunction_, {13}},
                   {Multiple, {13}},
                   {Formats, {13}},
                   {Extension, {13}},
                   {Specializations, {13}},
                   {LatencyWithoutPreamble, {13}}}},
        BlockCase{"DataCode3",
                  Configuration(1, {Interface(0, 2), ClassFunction(3), FunctionExtension({0x1004}), BulkOut(), Qos(),
                                    BulkIn(), Qos()}),
                  {{ClassFunction_, {12}}, {Multiple, {71, 72}}, {Formats, {71, 72, 74}}}},
        BlockCase{"DataCode0",
                  Configuration(1, {Interface(0, 2), ClassFunction(0), FunctionExtension({0x1004}), BulkOut(), Qos(),
                                    BulkIn(), Qos()}),
                  {{ClassFunction_, {12}}, {Multiple, {71, 72}}, {Formats, {71, 72, 74}}}},
        // 11073 without a function extension: the class function test passes
        // over the Bulk-OUT endpoint and misses it.
        BlockCase{"NoFunctionExtension",
                  Configuration(1, {Interface(0, 2), ClassFunction(), BulkOut(), Qos(), BulkIn(), Qos()}),
                  {{ClassFunction_, {0, 4}}, {Multiple, {15}}, {Extension, {15}}, {Specializations, {15}}}},
        BlockCase{"ExtensionLength5",
                  Configuration(1, {Interface(0, 2), ClassFunction(), Bytes{5, 0x30, 0, 0, 4}, BulkOut(), Qos(),
                                    BulkIn(), Qos()}),
                  {{Extension, {76}}}},
        BlockCase{"ExtensionLength6NoSpecializations",
                  Configuration(1, {Interface(0, 2), ClassFunction(), Bytes{6, 0x30, 0, 0, 4, 0x10}, BulkOut(), Qos(),
                                    BulkIn(), Qos()}),
                  {{Extension, {76, 80}}}},
        BlockCase{"ExtensionLength3",
                  Configuration(1, {Interface(0, 2), ClassFunction(), Bytes{3, 0x30, 0}, BulkOut(), Qos(), BulkIn(),
                                    Qos()}),
                  {{Extension, {76, 77}}}},
        BlockCase{"ExtensionLength2",
                  Configuration(1, {Interface(0, 2), ClassFunction(), Bytes{2, 0x30}, BulkOut(), Qos(),
                                    BulkIn(), Qos()}),
                  {{Extension, {76, 77, 80}}}},
        BlockCase{"ExtensionLength8ThreeCodes",
                  Configuration(1, {Interface(0, 2), ClassFunction(), Bytes{8, 0x30, 0, 3, 4, 0x10, 7, 0x10}, BulkOut(),
                                    Qos(), BulkIn(), Qos()}),
                  // The third code is announced but not held.
                  {{Extension, {76, 80}}, {Specializations, {76}}}},
        // The shortest function extension is no short one.
        BlockCase{"ExtensionLength4Reserved1",
                  Configuration(1, {Interface(0, 2), ClassFunction(), Bytes{4, 0x30, 1, 0}, BulkOut(), Qos(), BulkIn(),
                                    Qos()}),
                  {{Extension, {76}}}},
        BlockCase{"ExtensionReserved1",
                  Configuration(1, {Interface(0, 2), ClassFunction(), Bytes{6, 0x30, 1, 1, 4, 0x10}, BulkOut(), Qos(),
                                    BulkIn(), Qos()}),
                  {{Extension, {76}}}},
        BlockCase{"SpecializationZeroThenGood",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x0000, 0x1004}), BulkOut(),
                                    Qos(), BulkIn(), Qos()}),
                  {{Specializations, {79}}}},
        // bNumInterfaces 0 announces no interface for the specialization.
        BlockCase{"NoInterfacesCounted", Configuration(0, {GoodInterface()}), {{Multiple, {11}}}},
        BlockCase{"TwoZeroCodes",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004, 0, 0}), BulkOut(),
                                    Qos(), BulkIn(), Qos()}),
                  {{Specializations, {79, 79}}}},
        // The QoS bins of the endpoints: the interrupt endpoint uses the
        // interrupt bin alone, a bulk endpoint bulk bins only (none at all
        // passes the bulk test); with the feature every bulk endpoint names
        // at least one bulk bin.
        BlockCase{"InterruptQos03",
                  Configuration(1, {Interface(0, 3), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), Qos(),
                                    BulkIn(), Qos(), InterruptIn(), Qos(0x03)}),
                  {{InterruptLatency, {21}}}},
        BlockCase{"InterruptQos03WithFeature",
                  Configuration(1, {Interface(0, 3), ClassFunction(2, 1), FunctionExtension({0x1004}), BulkOut(),
                                    Qos(), BulkIn(), Qos(), InterruptIn(), Qos(0x03)}),
                  {{InterruptLatency, {21}}, {LatencyWithoutPreamble, {21}}}},
        BlockCase{"InterruptQosVersion2",
                  Configuration(1, {Interface(0, 3), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), Qos(),
                                    BulkIn(), Qos(), InterruptIn(), Qos(0x01, 2)}),
                  {{ClassFunction_, {18}}, {InterruptLatency, {21}}}},
        BlockCase{"InterruptWithoutQos",
                  Configuration(1, {Interface(0, 3), ClassFunction(2, 1), FunctionExtension({0x1004}), BulkOut(),
                                    Qos(), BulkIn(), Qos(), InterruptIn()}),
                  {{ClassFunction_, {16}}, {InterruptLatency, {16}}, {LatencyWithoutPreamble, {16}}}},
        // An interrupt endpoint followed by another endpoint descriptor.
        BlockCase{"InterruptThenEndpoint",
                  Configuration(1, {Interface(0, 3), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), Qos(),
                                    InterruptIn(), BulkIn(), Qos()}),
                  {{ClassFunction_, {16}}, {InterruptLatency, {16}}}},
        BlockCase{"BulkQos01",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(),
                                    Qos(0x01), BulkIn(), Qos()}),
                  {{BulkLatency, {20}}}},
        BlockCase{"BulkQos41",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(),
                                    Qos(0x41), BulkIn(), Qos()}),
                  {{ClassFunction_, {17}}, {BulkLatency, {20}}}},
        BlockCase{"BulkQos80OnTheInEndpoint",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), Qos(),
                                    BulkIn(), Qos(0x80)}),
                  {{ClassFunction_, {17}}, {BulkLatency, {20}}}},
        BlockCase{"BulkQos00",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(),
                                    Qos(0x00), BulkIn(), Qos()}),
                  {}},
        BlockCase{"BulkLastInTheBlock",
                  Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), Qos(),
                                    BulkIn()}),
                  {{ClassFunction_, {16}}, {BulkLatency, {16}}}},
        BlockCase{"FeatureBulkQos01",
                  Configuration(1, {Interface(0, 2), ClassFunction(2, 1), FunctionExtension({0x1004}), BulkOut(),
                                    Qos(0x01), BulkIn(), Qos()}),
                  {{BulkLatency, {20}}, {LatencyWithoutPreamble, {22}}}},
        BlockCase{"FeatureBulkQos00",
                  Configuration(1, {Interface(0, 2), ClassFunction(2, 1), FunctionExtension({0x1004}), BulkOut(),
                                    Qos(), BulkIn(), Qos(0x00)}),
                  {{LatencyWithoutPreamble, {22}}}},
        BlockCase{"FeatureBulkThenEndpoint",
                  Configuration(1, {Interface(0, 2), ClassFunction(2, 1), FunctionExtension({0x1004}), BulkOut(),
                                    BulkIn(), Qos(0x06)}),
                  {{ClassFunction_, {16}}, {BulkLatency, {16}}, {LatencyWithoutPreamble, {16}}}},
        // An isochronous endpoint's QoS is not judged by the latency tests.
        BlockCase{"FeatureIsochronousEndpoint",
                  Configuration(1, {Interface(0, 3), ClassFunction(2, 1), FunctionExtension({0x1004}), BulkOut(),
                                    Qos(0x06), BulkIn(), Qos(0x3E), Endpoint(0x83, 1), Qos(0xC1)}),
                  {{ClassFunction_, {17}}}}),
    [](const testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// The five tests that look for class-0Fh interfaces say so when there is
// none, with USB 2 row 35; the standard test counts the interface as not
// PHDC and fails with row 5.
TEST(PhdcDescriptorChecksTest, NoPhdcInterfaceAnywhere) {
  // Both bulk endpoints are there, so the interface class 0xFF is the thing that keeps this from
  // being a PHDC interface.
  const Bytes vendorOnly = Configuration(1, {Interface(0, 2, 0xFF), BulkOut(), BulkIn()});
  for (int t = 0; t < kChecks; ++t) {
    RecordingLog log;
    phdc::RunningStatus status;
    Bytes block = vendorOnly;
    RunCheck(static_cast<Check>(t), log, status, block);
    EXPECT_FALSE(status.Passes()) << kTestNames[t];
    // The other branch holds for all eight remaining checks, the three latency ones included.
    if (t == Standard) {
      EXPECT_EQ(log.phdc, std::vector<uint32_t>{5});
      // The classes are printed in decimal here, so 0xFF shows up as 255. The device class is 0
      // because RunCheck is called with its default.
      EXPECT_TRUE(log.Has("Interface 0 is not a PHDC interface (Device Class = 0, Interface Class = 255)."));
    } else {
      EXPECT_EQ(log.Usb2Rows(), std::vector<uint32_t>{35}) << kTestNames[t];
      EXPECT_TRUE(log.Has("No PHDC interface descriptor found\n")) << kTestNames[t];
    }
  }
}

// A configuration without any interface descriptor: the standard test says
// so with USB 2 row 35 (and no PHDC row).
TEST(PhdcDescriptorChecksTest, NoInterfaceDescriptorAtAll) {
  RecordingLog log;
  phdc::RunningStatus status;
  // Without any body the block holds just the configuration descriptor, so the walk has nothing to
  // judge.
  Bytes block = Configuration(0, {});
  RunCheck(Standard, log, status, block);
  EXPECT_FALSE(status.Passes());
  // The failure shows in the status and in the USB 2 row. A PHDC row here would mean that an
  // interface was judged which does not exist.
  EXPECT_TRUE(log.phdc.empty()) << log.All();
  EXPECT_EQ(log.Usb2Rows(), std::vector<uint32_t>{35});
  EXPECT_TRUE(log.Has("No Interface descriptor found\n"));
}

// Bytes past wTotalLength belong to no configuration: none of the tests
// reads the interface that lies there.
TEST(PhdcDescriptorChecksTest, BytesPastTheTotalLengthAreNotWalked) {
  // Two interfaces are announced but one is held, so the count itself invites a check to look for
  // a second one. The extra bytes are appended after the block is built, which leaves its total
  // length as it was.
  Bytes block = Configuration(2, {GoodInterface(0)});
  // Faulty on purpose, so that a check straying into it gives itself away: subclass 1 would bring
  // row 9, data code 3 rows such as 12, 71 and 72, and the bulk endpoints lack their QoS
  // descriptors.
  const Bytes beyond = Concat({Interface(1, 2, 0x0F, 1), ClassFunction(3), BulkOut(0x02), BulkIn(0x82)});
  block.insert(block.end(), beyond.begin(), beyond.end());
  for (int t = 0; t < kChecks; ++t) {
    RecordingLog log;
    phdc::RunningStatus status;
    Bytes copy = block;
    RunCheck(static_cast<Check>(t), log, status, copy);
    EXPECT_TRUE(log.phdc.empty()) << kTestNames[t] << ": " << log.All();
    // Catches a check that steps onto the second interface and announces it without finding fault,
    // which the empty row list alone would not show.
    EXPECT_EQ(log.Count("interface num(0x1)"), 0u) << kTestNames[t];
  }
}

// Two PHDC interfaces: the second is announced and examined while the first
// passed, and left alone after the first failed.
TEST(PhdcDescriptorChecksTest, ASecondInterfaceIsExaminedOnlyAfterAGoodFirst) {
  // The class function descriptor out of place fails all five.
  const Bytes bad = Concat({Interface(0, 2), FunctionExtension({0x1004}), ClassFunction(), BulkOut(), Qos(),
                            BulkIn(), Qos()});
  // Its one fault is the specialization code 0. Four of the five checks must accept this
  // interface, and the specialization check must report it.
  const Bytes second = Concat({Interface(1, 2), ClassFunction(), FunctionExtension({0}), BulkOut(0x02), Qos(),
                               BulkIn(0x82), Qos()});
  // These are the five checks that judge the place of the class function descriptor and so fail on
  // the bad first interface. The latency checks have their own tests of the same walk below.
  for (Check test : {ClassFunction_, Multiple, Formats, Extension, Specializations}) {
    RecordingLog goodFirst;
    phdc::RunningStatus status;
    Bytes block = Configuration(2, {GoodInterface(0), second});
    RunCheck(test, goodFirst, status, block);
    // Counted and not merely looked for, so an interface announced twice fails as well.
    EXPECT_EQ(goodFirst.Count("Device supports multiple PHDC interfaces. Now testing interface num(0x1)"), 1u)
        << kTestNames[test] << goodFirst.All();
    // Row 79 can come from the second interface alone, since the first holds a sound code. It
    // shows that the interface was read and not just announced.
    EXPECT_EQ(goodFirst.phdc, test == Specializations ? std::vector<uint32_t>{79} : std::vector<uint32_t>{})
        << kTestNames[test];
    // The class function check finds nothing wrong in the second interface, so its line with the
    // capability value of interface 1 serves as proof that it got there.
    if (test == ClassFunction_) {
      EXPECT_TRUE(goodFirst.Has("PHDC Interface(0x1) Class Function descriptor bmCapability value 0x0\n"))
          << goodFirst.All();
    }
    RecordingLog badFirst;
    phdc::RunningStatus failed;
    Bytes failing = Configuration(2, {bad, second});
    RunCheck(test, badFirst, failed, failing);
    // The same second interface now follows a faulty one. The text searched for leaves out the
    // interface number, so an announcement of any interface would be counted.
    EXPECT_EQ(badFirst.Count("Now testing interface"), 0u) << kTestNames[test] << badFirst.All();
  }
  // The standard test announces every interface descriptor after the first PHDC one.
  RecordingLog log;
  phdc::RunningStatus status;
  // The vendor interface in the middle and the last one both carry the number 1. The count below
  // therefore stops before the number and expects two announcements, one for each descriptor.
  Bytes block = Configuration(3, {GoodInterface(0), Interface(1, 0, 0xFF), second});
  RunCheck(Standard, log, status, block);
  // Once a PHDC interface has been found, an interface of another class gets a message but no
  // failure. The same class on its own gives row 5, as the test without a PHDC interface shows.
  // The zero specialization code in the last interface is not the standard check's concern.
  EXPECT_TRUE(status.Passes()) << log.All();
  EXPECT_EQ(log.Count("Device supports multiple PHDC interfaces. Now testing interface num"), 2u) << log.All();
  EXPECT_TRUE(log.Has("Interface 1 is not a PHDC interface (Device Class = 0, Interface Class = 255)."));
}

// An interface descriptor right after another is examined too.
TEST(PhdcDescriptorChecksTest, TheStandardTestExaminesAnInterfaceRightAfterAnother) {
  RecordingLog log;
  phdc::RunningStatus status;
  // Interface 0 has no endpoints, so the next interface descriptor follows at once. The fault,
  // subclass 1, sits in that second interface, and a walk that stepped over one descriptor too
  // many would miss it.
  Bytes block = Configuration(2, {Interface(0, 0, 0xFF), Interface(1, 2, 0x0F, 1), ClassFunction(),
                                  FunctionExtension({0x1004}), BulkOut(), Qos(), BulkIn(), Qos()});
  RunCheck(Standard, log, status, block);
  // Exactly one row: the vendor interface in front adds no row 5, because a PHDC interface does
  // follow.
  EXPECT_EQ(log.phdc, std::vector<uint32_t>{9}) << log.All();
}

// Six codes are held and the last two are zero. Reading them would log row 79 twice, as in
// TwoZeroCodes, so a pass shows that the walk stopped after the fourth.
TEST(PhdcDescriptorChecksTest, TheSpecializationTestReadsAtMostFourCodes) {
  RecordingLog log;
  phdc::RunningStatus status;
  Bytes block = Configuration(1, {Interface(0, 2), ClassFunction(),
                                  FunctionExtension({0x1001, 0x1002, 0x1003, 0x1004, 0, 0}), BulkOut(), Qos(), BulkIn(),
                                  Qos()});
  RunCheck(Specializations, log, status, block);
  EXPECT_TRUE(status.Passes()) << log.All();
  // The count line gives the number the descriptor announces, 6, and not the number of codes read.
  EXPECT_TRUE(log.Has("  Device specialization count for 11073 device on interface num 0x0: 6"));
  EXPECT_EQ(log.Count("    Device Specialization code #"), 4u);
  // Codes are numbered from 0, so the fourth and last one read, 0x1004, is #3.
  EXPECT_TRUE(log.Has("    Device Specialization code #3 - 0x1004\n"));
}

// What the two function extension tests say of an interface: no codes, a
// format that is not 11073, a class function descriptor out of place.
TEST(PhdcDescriptorChecksTest, TheExtensionTestsSayWhatTheyPassOver) {
  RecordingLog none;
  // Shared by the next three runs, so the single check of it further down covers all of them:
  // passing over an interface must not count as a failure.
  phdc::RunningStatus status;
  Bytes noCodes = Configuration(1, {Interface(0, 2), ClassFunction(), FunctionExtension({}), BulkOut(), Qos(), BulkIn(),
                                    Qos()});
  RunCheck(Specializations, none, status, noCodes);
  EXPECT_TRUE(none.Has("PHDC device not support any 11073 defined device specializations for interface num 0x0\n"));
  // With no codes the check takes another path and leaves out the count line, instead of printing
  // a count of 0.
  EXPECT_EQ(none.Count("Device specialization count"), 0u);
  RecordingLog vendor;
  // The interface carries the number 2 although it is the first in the block. The messages must
  // therefore take the number from the descriptor and not from a running count.
  Bytes vendorBlock = Configuration(1, {Interface(2, 2), ClassFunction(1), BulkOut(), Qos(), BulkIn(), Qos()});
  RunCheck(Extension, vendor, status, vendorBlock);
  EXPECT_TRUE(vendor.Has("PHDC Data and Messaging Format is not 11073, skipping the test for interface num 0x2\n"));
  RunCheck(Specializations, vendor, status, vendorBlock);
  // Both runs write to the same log. This text differs from the one above by two leading spaces,
  // so the line of the extension check can't stand in for it.
  EXPECT_TRUE(vendor.Has("  PHDC Data and Messaging Format is not 11073, skipping the test for interface num 0x2\n"));
  EXPECT_TRUE(status.Passes());
  // Data code 2 behind a misplaced class function descriptor is not the same as another format.
  // Both checks have to fail on the place, row 13 in ClassFunctionLate, and must not claim that
  // the format made them skip.
  for (Check test : {Extension, Specializations}) {
    RecordingLog late;
    phdc::RunningStatus failed;
    Bytes lateBlock = Configuration(1, {Interface(0, 2), FunctionExtension({0x1004}), ClassFunction(), BulkOut(), Qos(),
                                       BulkIn(), Qos()});
    RunCheck(test, late, failed, lateBlock);
    EXPECT_EQ(late.Count("skipping the test"), 0u) << late.All();
  }
}

TEST(PhdcDescriptorChecksTest, AFunctionExtensionCutOffByTheBlockIsMissingItsCodes) {
  RecordingLog log;
  phdc::RunningStatus status;
  // The descriptor states 8 bytes and two codes, but the block ends after 6. Codes start at byte 4
  // with two bytes each, low byte first: code #0 is 4, 0x10, that is 0x1004, and code #1 would lie
  // in bytes 6 and 7, past the end.
  Bytes block = Configuration(1, {Interface(0, 0), ClassFunction(), Bytes{8, 0x30, 0, 2, 4, 0x10}});
  RunCheck(Specializations, log, status, block);
  // A code that is not there is row 76 and not row 79, which stands for a code of zero. The sound
  // first code adds nothing.
  EXPECT_EQ(log.phdc, std::vector<uint32_t>{76});
  EXPECT_TRUE(log.Has("Device Specialization code #1 missing for 11073 device on interface num 0x0\n")) << log.All();
}

// A block shorter than its wTotalLength claims is walked only over its
// bytes: it ends after the class function descriptor.
TEST(PhdcDescriptorChecksTest, AClaimedLengthBeyondTheBlockIsNotWalked) {
  Bytes block = kGood;
  // Byte 2 is the low byte of wTotalLength, so the block now claims at least 255 bytes.
  block[2] = 0xFF;
  // Keeps 22 bytes: 9 of the configuration descriptor, 9 of the interface and 4 of the class
  // function descriptor. The function extension and both endpoints are gone.
  block.resize(9 + 9 + 4);
  std::vector<uint32_t> rows[kChecks];
  for (int t = 0; t < kChecks; ++t) {
    RecordingLog log;
    phdc::RunningStatus status;
    Bytes copy = block;
    RunCheck(static_cast<Check>(t), log, status, copy);
    rows[t] = log.phdc;
  }
  // The interface still announces its endpoints, but neither bulk endpoint is found. The order is
  // part of the expectation: 4 comes before 0 here, while the case OneEndpoint gives 0 before 4.
  EXPECT_EQ(rows[Standard], (std::vector<uint32_t>{4, 0}));
  // The cut looks to this check like an extension that was never there, so the row is the same as
  // in NoFunctionExtension.
  EXPECT_EQ(rows[Extension], std::vector<uint32_t>{15});
  EXPECT_EQ(rows[Specializations], std::vector<uint32_t>{15});
}

// The standard test counts an interface of class 00h on a device of class
// 0Fh as PHDC (the others look for class 0Fh alone); with two interfaces
// such an interface breaks the rule that PHDC is declared per interface.
TEST(PhdcDescriptorChecksTest, ClassZeroInterfacesOnAPhdcDevice) {
  // Sound in everything but its class 0, so the outcomes below depend on the device class, the
  // check chosen and the number of interfaces.
  const Bytes body = Concat({Interface(0, 2, 0x00), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), Qos(),
                             BulkIn(), Qos()});
  RecordingLog one;
  phdc::RunningStatus status;
  Bytes block = Configuration(1, {body});
  // Passing 0x0F as the device class is what makes the class 0 interface count. The last run of
  // this test gives the same body with device class 0 and gets row 5.
  RunCheck(Standard, one, status, block, 0x0F);
  EXPECT_TRUE(status.Passes()) << one.All();
  // The interface is accepted, but the log still has to mention that 0x0F is the preferred class.
  EXPECT_TRUE(one.Has("Interface class value found for interface (0x0) is 0x0, preferred value is 0x0F"));
  RecordingLog other;
  phdc::RunningStatus otherStatus;
  RunCheck(ClassFunction_, other, otherStatus, block);
  EXPECT_EQ(other.Usb2Rows(), std::vector<uint32_t>{35});
  RecordingLog two;
  phdc::RunningStatus twoStatus;
  // The second interface is of another class and has no endpoints. Its presence is enough to turn
  // the accepted class 0 into row 8.
  Bytes pair = Configuration(2, {body, Interface(1, 0, 0xFF)});
  RunCheck(Standard, two, twoStatus, pair, 0x0F);
  EXPECT_EQ(two.phdc, std::vector<uint32_t>{8}) << two.All();
  RecordingLog notPhdc;
  phdc::RunningStatus notPhdcStatus;
  Bytes plain = Configuration(1, {body});
  RunCheck(Standard, notPhdc, notPhdcStatus, plain, 0x00);
  EXPECT_EQ(notPhdc.phdc, std::vector<uint32_t>{5});
}

// One device descriptor with the rows it must give, PHDC and USB 2 apart. Both lists empty means
// that the descriptor is sound and the check must let the caller go on.
struct DeviceCase {
  const char* name;
  std::array<uint8_t, 18> device;
  std::vector<uint32_t> phdc;
  std::vector<uint32_t> usb2;
};

// Builds an 18-byte device descriptor whose first byte states that same length. The cases vary
// byte 1, the type, and bytes 4 to 6, the class, subclass and protocol. The rest stays fixed, so a
// row can be laid to one of those four.
constexpr std::array<uint8_t, 18> Device(uint8_t type, uint8_t cls, uint8_t sub, uint8_t proto) {
  return {18, type, 0, 2, cls, sub, proto, 64, 0x5C, 0x7A, 1, 0x4A, 0, 1, 0, 0, 0, 1};
}

class PhdcDeviceDescriptorTest : public testing::TestWithParam<DeviceCase> {};

TEST_P(PhdcDeviceDescriptorTest, ClassCodesAndType) {
  RecordingLog log;
  phdc::RunningStatus status;
  // The result tells the caller whether to go on. It has to agree with the status, and both are
  // compared with the same value below.
  const bool goOn = phdc::CheckPhdcDeviceDescriptor(log, status, GetParam().device);
  EXPECT_EQ(log.phdc, GetParam().phdc) << log.All();
  EXPECT_EQ(log.Usb2Rows(), GetParam().usb2);
  const bool clean = GetParam().phdc.empty() && GetParam().usb2.empty();
  EXPECT_EQ(goOn, clean);
  EXPECT_EQ(status.Passes(), clean);
  // Comes down to 1 line for Class03 and 2 for every other case: when the class itself is refused
  // with row 5, the second of these lines is not written.
  EXPECT_EQ(log.Count("Device class type:  0x"), clean ? 2u : (GetParam().phdc == std::vector<uint32_t>{5} ? 1u : 2u));
}

// A subclass or protocol of 1 is refused under class 00 with row 6 or 7, while class EF may carry
// subclass 2 and protocol 1. A wrong descriptor type is a USB 2 matter, so Type2 expects row 17
// there and no PHDC row.
INSTANTIATE_TEST_SUITE_P(
    Devices, PhdcDeviceDescriptorTest,
    testing::Values(DeviceCase{"Class00", Device(1, 0x00, 0, 0), {}, {}},
                    DeviceCase{"Class0F", Device(1, 0x0F, 0, 0), {}, {}},
                    // A composite device's subclass and protocol are its own.
                    DeviceCase{"ClassEF", Device(1, 0xEF, 2, 1), {}, {}},
                    DeviceCase{"Class03", Device(1, 0x03, 0, 0), {5}, {}},
                    DeviceCase{"SubClass1", Device(1, 0x00, 1, 0), {6}, {}},
                    DeviceCase{"Protocol1", Device(1, 0x00, 0, 1), {7}, {}},
                    DeviceCase{"Type2", Device(2, 0x00, 0, 0), {}, {17}}),
    [](const testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

// The interrupt latency test after every good interrupt endpoint looks for
// another and says when there is none; an interface without one is passed
// over with that line, and the next PHDC interface is still examined.
TEST(PhdcLatencyChecksTest, TheInterruptTestWalksEveryInterruptEndpoint) {
  RecordingLog two;
  phdc::RunningStatus status;
  // Four endpoints, two of them interrupt endpoints with the right bin. A check that stopped after
  // the first would still pass, so the number of value lines is what tells.
  Bytes block = Configuration(1, {Interface(0, 4), ClassFunction(), FunctionExtension({0x1004}), BulkOut(), Qos(),
                                  BulkIn(), Qos(), InterruptIn(0x82), Qos(0x01), InterruptIn(0x83), Qos(0x01)});
  RunCheck(InterruptLatency, two, status, block);
  EXPECT_TRUE(status.Passes()) << two.All();
  EXPECT_EQ(two.Count("  PHDC Interrupt Endpoint QoS descriptor values bQosVersion = 0x1, bmLatencyReliability = 0x1"),
            2u);
  // After the second good endpoint the search goes on once more and finds none. That line must be
  // the last one and must not spoil the pass.
  EXPECT_EQ(two.lines.back().text, "Interrupt endpoint not found for the interface 0x0, skipping the test.\n");
  RecordingLog second;
  phdc::RunningStatus failed;
  // Interface 0 has no interrupt endpoint. Interface 1 has one with 0x02, a bulk bin, so row 21
  // shows that the walk went on past the first.
  Bytes pair = Configuration(2, {GoodInterface(0), Interface(1, 3), ClassFunction(), FunctionExtension({0x1004}),
                                 BulkOut(0x02), Qos(), BulkIn(0x84), Qos(), InterruptIn(0x85), Qos(0x02)});
  RunCheck(InterruptLatency, second, failed, pair);
  EXPECT_EQ(second.phdc, std::vector<uint32_t>{21}) << second.All();
  EXPECT_TRUE(second.Has("Interrupt endpoint not found for the interface 0x0, skipping the test.\n"));
  EXPECT_TRUE(second.Has("Invalid PHDC Interrupt Endpoint QoS descriptor values bQosVersion = 0x1, "
                         "bmLatencyReliability = 0x2, interface num 0x1\n"));
}

// Two PHDC interfaces whose last QoS descriptor ends each: the bulk test
// examines both, once each, in order; an interface without bulk endpoints
// leads on to the next.
TEST(PhdcLatencyChecksTest, TheBulkTestWalksBothInterfacesOnce) {
  RecordingLog log;
  phdc::RunningStatus status;
  // Three kinds of interface in a row: a sound one, one without endpoints, and one whose OUT
  // endpoint names the interrupt bin 0x01 while its IN endpoint is fine.
  Bytes block = Configuration(3, {GoodInterface(0), Interface(1, 0), ClassFunction(),
                                  Interface(2, 2), ClassFunction(), FunctionExtension({0x1004}), BulkOut(0x03),
                                  Qos(0x01), BulkIn(0x83), Qos(0x04)});
  RunCheck(BulkLatency, log, status, block);
  // One line for each of the two bulk endpoints of interface 0. A walk that started over at the
  // same interface would give more.
  EXPECT_EQ(log.Count("PHDC QoS descriptor found for a bulk endpoint, interface num 0x0\n"), 2u) << log.All();
  // Interfaces 1 and 2 are both announced, so having no endpoints neither fails interface 1 nor
  // ends the walk.
  EXPECT_EQ(log.Count("Device supports multiple PHDC interfaces. Now testing interface num(0x"), 2u);
  EXPECT_EQ(log.phdc, std::vector<uint32_t>{20});
  EXPECT_TRUE(log.Has("Invalid PHDC Bulk Endpoint QoS descriptor values bQosVersion = 0x1 bmLatencyReliability = 0x1\n"));
  // The announcement writes the number in brackets, as num(0x2), and so doesn't match this text.
  // The one match belongs to the refused OUT endpoint.
  EXPECT_EQ(log.Count("interface num 0x2"), 1u) << "the second endpoint of the bad interface is not examined";
}

// A fault in the first of two PHDC interfaces ends both latency walks
// there: the second, as faulty, is neither announced nor examined.
TEST(PhdcLatencyChecksTest, AFaultInTheFirstInterfaceEndsTheWalk) {
  struct Row {
    Check test;
    uint32_t row;
    Bytes faulty;  // the endpoints of each interface
  };
  // Both interfaces get the same faulty endpoints. If the second were examined too, the row would
  // be logged twice and the comparison below would fail.
  const Row rows[] = {
      {BulkLatency, 20, Concat({BulkOut(), Qos(0x01), BulkIn(), Qos(0x04)})},
      {InterruptLatency, 21, Concat({BulkOut(), Qos(), BulkIn(), Qos(), InterruptIn(), Qos(0x02)})},
  };
  for (const Row& r : rows) {
    // Has to match the number of endpoint descriptors in the row's bytes, two bulk ones and for
    // the interrupt check one more, so that the QoS bin stays the sole fault.
    const uint8_t endpoints = r.test == BulkLatency ? 2 : 3;
    RecordingLog log;
    phdc::RunningStatus status;
    Bytes block = Configuration(2, {Interface(0, endpoints), ClassFunction(), FunctionExtension({0x1004}), r.faulty,
                                    Interface(1, endpoints), ClassFunction(), FunctionExtension({0x1004}), r.faulty});
    RunCheck(r.test, log, status, block);
    EXPECT_FALSE(status.Passes()) << kTestNames[r.test];
    EXPECT_EQ(log.phdc, std::vector<uint32_t>{r.row}) << kTestNames[r.test] << log.All();
    EXPECT_EQ(log.Count("Now testing interface"), 0u) << kTestNames[r.test] << log.All();
  }
}

// The latency test without the preamble examines interfaces with the
// feature only; the first without it ends the test with the status it had.
TEST(PhdcLatencyChecksTest, TheFeatureLatencyTestEndsAtAnInterfaceWithoutTheFeature) {
  // Has the feature, and each bulk endpoint names at least one bulk bin, so this interface passes
  // and the walk moves on to the next.
  const Bytes capable = Concat({Interface(0, 2), ClassFunction(2, 1), FunctionExtension({0x1004}), BulkOut(),
                                Qos(0x3E), BulkIn(), Qos(0x06)});
  // Without the feature a bulk bitmap of several bits is let through.
  const Bytes without = Concat({Interface(1, 2), ClassFunction(2, 0), FunctionExtension({0x1004}), BulkOut(0x02),
                                Qos(0x06), BulkIn(0x82), Qos(0x01), Interface(2, 2), ClassFunction(2, 1),
                                FunctionExtension({0x1004}), BulkOut(0x03), Qos(0x01)});
  RecordingLog log;
  phdc::RunningStatus status;
  Bytes block = Configuration(3, {capable, without});
  RunCheck(LatencyWithoutPreamble, log, status, block);
  // Interface 1 has 0x01 on its IN endpoint and interface 2, which does have the feature, has it
  // on its OUT endpoint. Either would bring row 22 if it were judged.
  EXPECT_TRUE(status.Passes()) << log.All();
  EXPECT_TRUE(log.phdc.empty());
  // Endpoints are numbered from 0, so Bulk Endpoint 1 is the IN endpoint with 0x06, and 0x3E
  // belongs to endpoint 0.
  EXPECT_TRUE(log.Has("PHDC Endpoint QoS descriptor bmLatencyReliability value for interface num 0x0 Bulk Endpoint 1:  "
                      "0x6\n"));
  EXPECT_TRUE(log.Has("Device supports multiple PHDC interfaces. Now testing interface num(0x1)"));
  // Being the last line, it shows that the walk ended at interface 1 and that interface 2 was not
  // even announced.
  EXPECT_EQ(log.lines.back().text,
            "  Meta-Data message preamble not implemented for interface num 0x1, skipping the test\n");
  // Fewer endpoint descriptors than bNumEndpoints: a failure without a row.
  RecordingLog missing;
  phdc::RunningStatus failed;
  // The third is only two bytes of an endpoint descriptor at the block's end.
  Bytes short3 = Configuration(1, {Interface(2, 3), ClassFunction(2, 1), FunctionExtension({0x1004}), BulkOut(),
                                   Qos(0x3E), BulkIn(), Qos(0x06), Bytes{2, 0x05}});
  RunCheck(LatencyWithoutPreamble, missing, failed, short3);
  // Two sound endpoints don't make up for the third, of which the block holds only the length and
  // the type byte. This is a failure with an empty row list, which the block table can't express.
  EXPECT_FALSE(failed.Passes());
  EXPECT_TRUE(missing.phdc.empty());
  EXPECT_TRUE(missing.Has("Specified number (0x3) of Endpoint descriptors not found for interface num 0x2\n"))
      << missing.All();
}

}  // namespace
