// The checks of the port, battery and wake tests over annotated BOS sets and
// small VIF files: the battery status rule, one capability bit of a port
// descriptor, the battery count, the sink PDO voltage range of the consumer
// port, the source PDOs of the provider port, and the bodies of TD 9.4 and
// TD 9.5.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <corekit/exceptions.h>

#include "pd_fixtures.h"
#include "plugtests/assertions.h"
#include "plugtests/port_checks.h"

namespace {

using namespace pdfix;
using namespace plug;

using Fields = std::vector<std::pair<std::string, std::string>>;

// A VIF of one component with its top-level fields and its source and sink
// PDO lists, each PDO a list of fields.
std::string PdoVif(const std::string& name, const Fields& component, const std::vector<Fields>& sources,
                   const std::vector<Fields>& sinks) {
  // Fields are written in the order given and without XML escaping, so names and values must not
  // contain characters such as < or a quote.
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VIF xmlns=\"urn:orvane:tarkel:VendorInfoFile\">\n"
                     "  <VIF_Product_Type value=\"0\"/>\n  <Component>\n";
  for (const auto& [field, value] : component) text += "    <" + field + " value=\"" + value + "\"/>\n";
  auto list = [&text](const char* listName, const char* item, const std::vector<Fields>& pdos) {
    // An empty vector writes no list element at all, so a case without sinks yields a file that
    // has no SnkPdoList.
    if (pdos.empty()) return;
    text += std::string("    <") + listName + ">\n";
    // A PDO without fields still writes its empty element. That keeps later PDOs at their position
    // in the list, which the test of a PDO missing from the VIF depends on.
    for (const Fields& pdo : pdos) {
      text += std::string("      <") + item + ">\n";
      for (const auto& [field, value] : pdo) text += "        <" + field + " value=\"" + value + "\"/>\n";
      text += std::string("      </") + item + ">\n";
    }
    text += std::string("    </") + listName + ">\n";
  };
  list("SrcPdoList", "SrcPDO", sources);
  list("SnkPdoList", "SnkPDO", sinks);
  text += "  </Component>\n</VIF>\n";
  // The case name becomes the file name, and opening with "w" replaces a file already there, so
  // two cases with the same name would share one path.
  const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / (name + ".xml");
  FILE* file = std::fopen(path.c_str(), "w");
  if (file != nullptr) {
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }
  CVendorInfoFile vif;
  vif.Append(path.string().c_str());
  return path.string();
}

CVendorInfoFile Load(const std::string& path) {
  CVendorInfoFile vif;
  vif.Append(path.c_str());
  return vif;
}

// The values are raw PDO steps, 50 mV for voltage and 10 mA for current: "100" and "300" mean 5 V
// and 3 A. Peak code 0 is the 100% IOC setting.
Fields FixedSource(const char* voltage, const char* current, const char* peak = "0") {
  return {{"Src_PDO_Supply_Type", "0"}, {"Src_PDO_Voltage", voltage}, {"Src_PDO_Max_Current", current},
          {"Src_PDO_Peak_Current", peak}};
}

// The first PDO's flags of a VIF that agree with a PDO without flags.
Fields NoFlags(const char* revision = "2") {
  // The order of these entries matters, because cases change them by position: 1 is the unchunked
  // field, 2 and 3 the swaps to DFP and UFP, 4 USB communications, and back() the port type. A new
  // field put in between would make those cases alter the wrong one.
  return {{"PD_Specification_Revision", revision}, {"Unchunked_Extended_Messages_Supported", "0"},
          {"DR_Swap_To_DFP_Supported", "0"},       {"DR_Swap_To_UFP_Supported", "0"},
          {"USB_Comms_Capable", "0"},              {"Unconstrained_Power", "0"},
          {"PD_Port_Type", "0"}};
}

// A provider port descriptor holding the PDOs given (bNumOfPDObjects as
// given, bLength from the count unless `length`).
Bytes Provider(std::vector<uint32_t> pdos, std::optional<uint8_t> objects = {}, std::optional<uint8_t> length = {}) {
  // The header is eight bytes, with bLength at 0 and bNumOfPDObjects at 6 filled in last. Byte 4
  // is 0x06, the Power Delivery and Type-C capability bits. Each PDO then adds four bytes, lowest
  // first.
  Bytes d = {0x00, 0x10, 0x09, 0x00, 0x06, 0x00, 0x00, 0x00};
  for (uint32_t pdo : pdos) {
    d.resize(d.size() + 4);
    Put32(d, d.size() - 4, pdo);
  }
  // The overrides let the header disagree with its contents. Provider({a, b}, 3) has bLength 8 + 2
  // * 4 = 16 but claims three objects, which would need 20 bytes.
  d[0] = length.value_or(static_cast<uint8_t>(d.size()));
  d[6] = objects.value_or(static_cast<uint8_t>(pdos.size()));
  return d;
}

class PortChecksTest : public testing::Test {
 protected:
  // The set is copied into a member first, so the pointer given to SetDescriptors refers to
  // storage that outlives this call. A temporary such as Bos({...}) can therefore be passed
  // directly.
  CBOSDescriptor& Set(const Bytes& set) {
    bytes = set;
    const _USB_DEVICE_DESCRIPTOR device = DeviceOf(0x0320);
    bos.SetDescriptors(bytes.data(), &device);
    return bos;
  }
  // No readBos is provided here. Tests that call a check directly fill bos through Set, and tests
  // that run a whole body add a readBos of their own.
  DescriptorServices Services() {
    DescriptorServices services;
    // The value arrives holding the default offered to the operator, so it is recorded before an
    // answer overwrites it. Answers are used up from the front, and with none left the default
    // stays, like an operator who just confirms.
    services.integerIn = [this](const char* prompt, const char*, uint32_t& value, uint32_t, uint32_t) {
      prompts.emplace_back(prompt);
      offered.push_back(value);
      if (!typed.empty()) {
        value = typed.front();
        typed.erase(typed.begin());
      }
    };
    // Only the return code is simulated; the status structure is left as the caller passed it.
    services.batteryStatus = [this](uint8_t id, _FW_USB_PD_BATTERY_STATUS_STRUCTURE&) {
      ids.push_back(id);
      return statusRc;
    };
    return services;
  }

  // The declaration order is the construction order: helper needs the address of context, and bos
  // needs helper.
  tagKX_IOPTRS context{};
  CXhciHelper helper{&context};
  CBOSDescriptor bos{helper};
  Bytes bytes;
  RecordingLog log;
  std::vector<uint32_t> typed;
  std::vector<std::string> prompts;
  std::vector<uint32_t> offered;
  std::vector<uint8_t> ids;
  // Eight is the byte count of a complete battery status, so by default the read succeeds.
  RETURN_CODE statusRc = 8;
};

// ---- the battery status rule ----

struct StatusCase {
  // The code is kept unsigned so that values with the top bit set can be written as plain hex; the
  // test casts it to RETURN_CODE.
  const char* name;
  uint32_t rc;
  const char* line;  // null: none
};

class BatteryStatusTest : public PortChecksTest, public testing::WithParamInterface<StatusCase> {};

// The code must come back unchanged, good or bad, and the device is asked just once, with the ID
// given. A bad answer yields one error line and all four rows 80 to 83, whichever way it went
// wrong.
TEST_P(BatteryStatusTest, OnlyEightBytesWithoutAFlagAreGood) {
  statusRc = static_cast<RETURN_CODE>(GetParam().rc);
  _FW_USB_PD_BATTERY_STATUS_STRUCTURE status{};
  EXPECT_EQ(static_cast<uint32_t>(GetBatteryStatusChecked(log, Services(), 3, status)), GetParam().rc);
  EXPECT_EQ(ids, std::vector<uint8_t>{3});
  if (GetParam().line == nullptr) {
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(log.rows.empty());
    return;
  }
  EXPECT_EQ(log.At(TEST_STATUS_ERROR), std::vector<std::string>{GetParam().line});
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{80, 81, 82, 83}));
}

// The top bit decides the wording. 0x80004008 has it and is reported as a failed status in hex;
// the other bad values are reported as decimal byte counts, so 0x40000008 shows up as 1073741824 +
// 8 = 1073741832.
INSTANTIATE_TEST_SUITE_P(
    Results, BatteryStatusTest,
    testing::Values(
        StatusCase{"EightBytes", 8, nullptr},
        StatusCase{"SixBytes", 6, "GetBatteryStatus() returned unexpected amount of data:  Battery ID=3, byte count = 6"},
        StatusCase{"NineBytes", 9, "GetBatteryStatus() returned unexpected amount of data:  Battery ID=3, byte count = 9"},
        // A warning bit on a full answer is no good answer: the whole value is the count.
        StatusCase{"WarningBit", 0x40000008u,
                   "GetBatteryStatus() returned unexpected amount of data:  Battery ID=3, byte count = 1073741832"},
        StatusCase{"Stalled", 0x80004008u, "GetBatteryStatus() failed: Battery ID=3, status = 80004008h"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// These services have no batteryStatus function. The result 0x90000000 has the top bit set like a
// failure, yet no row is reported, because nothing was asked of a device.
TEST_F(PortChecksTest, NoDeviceSendsNothingAndSaysNothing) {
  DescriptorServices services;
  _FW_USB_PD_BATTERY_STATUS_STRUCTURE status{};
  EXPECT_EQ(static_cast<uint32_t>(GetBatteryStatusChecked(log, services, 1, status)), 0x90000000u);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(log.rows.empty());
}

// ---- one capability bit ----

struct BitCase {
  // The index selects a bit of the port's capabilities: 0 Battery Charging, 1 Power Delivery, 2
  // Type-C. With compare off the VIF value is not held against the descriptor, as for an embedded
  // hub or device.
  const char* name;
  uint32_t attributes;  // of the PD capability
  uint16_t capabilities;
  bool vifSupports;
  uint8_t index;
  bool compare;
  std::vector<std::string> lines;
  std::vector<TEST_STATUS> statuses;
  std::vector<uint32_t> rows;
};

class CapabilityBitTest : public PortChecksTest, public testing::WithParamInterface<BitCase> {};

// The set holds nothing but the PD capability, since the port's own bits are passed as an
// argument. Row 50 is the caller's choice and must come back only for a mismatch with the VIF.
TEST_P(CapabilityBitTest, AgainstTheDeviceAndTheVif) {
  const BitCase& c = GetParam();
  Set(Bos({PdCapabilityWith(c.attributes)}));
  const char* names[] = {"Battery Charging", "Power Delivery", "USB Type-C"};
  CheckPortCapabilityBit(log, bos, c.capabilities, c.vifSupports, c.index, "Consumer", names[c.index], 50, c.compare);
  EXPECT_EQ(log.Texts(), c.lines);
  std::vector<TEST_STATUS> statuses;
  for (const auto& line : log.lines) statuses.push_back(line.status);
  EXPECT_EQ(statuses, c.statuses);
  EXPECT_EQ(log.rows, c.rows);
}

// The same three capabilities sit at other places in the device's bmAttributes: index 0 is 0x2,
// index 1 is 0x4 and index 2 is 0x40. The device is consulted first, so in NeitherHasIt the VIF's
// claim raises no mismatch. In MismatchWithoutTheCheck the info line follows the VIF value,
// although the port bit 0x2 is set.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilityBitTest,
    testing::Values(
        BitCase{"MismatchWithTheCheck", 0x4, 0x2, false, 1, true,
                {"Mismatch: Consumer Descriptor claims that Power Delivery is supported, but VIF disagrees."},
                {TEST_STATUS_ERROR}, {50}},
        BitCase{"ClearBitAgainstTheVif", 0x4, 0x0, true, 1, true,
                {"Mismatch: Consumer Descriptor claims that Power Delivery is not supported, but VIF disagrees."},
                {TEST_STATUS_ERROR}, {50}},
        BitCase{"MismatchWithoutTheCheck", 0x4, 0x2, false, 1, false,
                {"When acting as a Consumer, Upstream Facing Port does not support Power Delivery"}, {TEST_STATUS_INFO},
                {}},
        BitCase{"Agreement", 0x40, 0x4, true, 2, true,
                {"When acting as a Consumer, Upstream Facing Port supports USB Type-C"}, {TEST_STATUS_INFO}, {}},
        // Battery Charging is bit 1 of bmAttributes; bit 2 does not announce it.
        BitCase{"PortClaimsWhatTheDeviceLacks", 0x4, 0x1, true, 0, true,
                {"Battery Charging bit is set in Consumer Capabilities Descriptor but not set in PD Capabilities "
                 "Descriptor.",
                 "A port acting as a Consumer shall not have Battery Charging capability when device does not have it."},
                {TEST_STATUS_ERROR, TEST_STATUS_FAIL}, {}},
        BitCase{"NeitherHasIt", 0x2, 0x0, true, 2, true, {"When acting as a Consumer, Port does not support USB Type-C"},
                {TEST_STATUS_INFO}, {}}),
    [](const testing::TestParamInfo<BitCase>& info) { return info.param.name; });

// Attributes 0x46 give the device all three capabilities, so only the index 3 can cause the first
// exception. The second call uses a valid index, which leaves the absent PD capability as its
// cause.
TEST_F(PortChecksTest, AnUnknownCapabilityOrNoPdCapabilityThrows) {
  Set(Bos({PdCapabilityWith(0x46)}));
  EXPECT_THROW(CheckPortCapabilityBit(log, bos, 0, false, 3, "Provider", "x", 65, true), KXRunTimeException);
  Set(Bos({kUsb20Extension}));
  EXPECT_THROW(CheckPortCapabilityBit(log, bos, 0, false, 0, "Provider", "x", 65, true), KXRunTimeException);
}

// ---- the battery count ----

struct CountCase {
  // The field typed does double duty: it is the answer given to the prompt and also the statement
  // that a prompt is expected. An empty count means that the function throws.
  const char* name;
  uint32_t attributes;
  int descriptors;                 // Battery Info descriptors in the set
  Fields vif;                      // the VIF's fields (revision and batteries)
  bool askOperator;
  std::optional<uint32_t> typed;   // the operator's answer, when asked
  std::optional<uint8_t> count;    // the result, or none: it throws
  std::vector<uint32_t> rows;
  const char* lastError;           // the last error line, or null
};

class BatteryCountTest : public PortChecksTest, public testing::WithParamInterface<CountCase> {};

// Three numbers have to agree: the claim of the VIF or operator, NumBatteries in the PD
// capability, and how many Battery Info descriptors the set holds. The descriptors get battery IDs
// 1, 2 and so on through byte 6.
TEST_P(BatteryCountTest, EverySourceMustAgree) {
  const CountCase& c = GetParam();
  std::vector<Bytes> caps = {PdCapabilityWith(c.attributes)};
  for (int i = 0; i < c.descriptors; ++i) caps.push_back(BatteryWith(6, static_cast<uint8_t>(i + 1)));
  // Bos takes an initializer list, which cannot be made from a vector at run time, so each size is
  // spelled out. A case with three or more descriptors would match none of these lines and run
  // without a set; it needs a line of its own.
  if (caps.size() == 1) Set(Bos({caps[0]}));
  if (caps.size() == 2) Set(Bos({caps[0], caps[1]}));
  if (caps.size() == 3) Set(Bos({caps[0], caps[1], caps[2]}));
  if (c.typed) typed = {*c.typed};
  const CVendorInfoFile vif = Load(PdoVif(c.name, c.vif, {}, {}));
  std::optional<uint8_t> count;
  // An exception leaves count empty, which is how the table expresses a throw. Only
  // KXRunTimeException is accepted; another type would escape and fail the test.
  try {
    count = DetermineBatteryCount(log, bos, vif, c.askOperator, Services());
  } catch (const KXRunTimeException&) {
  }
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(log.rows, c.rows);
  // A prompt must appear exactly when the case supplies an answer, so a needless question fails
  // the test as much as a forgotten one.
  EXPECT_EQ(!prompts.empty(), c.typed.has_value());
  const auto errors = log.At(TEST_STATUS_ERROR);
  if (c.lastError == nullptr) {
    EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
  } else {
    // Just the last error line is compared. When both comparisons fail that is the one about the
    // descriptors, since the device's own count is compared first.
    EXPECT_EQ(errors.empty() ? "" : errors.back(), c.lastError);
  }
}

// The count starts at bit 11 and the battery source is bit 9 (0x200). On the base 0x427C, which
// has that bit and a count of zero, one battery adds 0x800 and gives 0x4A7C.
constexpr uint32_t kOneBattery = 0x4A7C;    // battery bit, NumBatteries 1
// Two batteries add 2 << 11 = 0x1000 to the same base: 0x427C + 0x1000 = 0x527C.
constexpr uint32_t kTwoBatteries = 0x527C;  // battery bit, NumBatteries 2

// Row 34 comes once for each comparison that fails. In VifAgainstTheDevice the claim of 2 meets
// NumBatteries 1 and one descriptor, hence twice. In InfoWithoutTheBatteryBit the claim and
// NumBatteries are both 0, so only the descriptor count adds a 34, after row 33. The last case has
// three zeros that agree, and still throws because the battery bit is set.
INSTANTIATE_TEST_SUITE_P(
    Sources, BatteryCountTest,
    testing::Values(
        // A PD 3 file answers without a question: one fixed and one swappable.
        CountCase{"VifFixedAndSwappable", kTwoBatteries, 2,
                  {{"PD_Specification_Revision", "2"}, {"Num_Fixed_Batteries", "1"}, {"Num_Swappable_Battery_Slots", "1"}},
                  false, std::nullopt, 2, {}, nullptr},
        // A PD 2 file leaves it to the operator, offered the descriptor count.
        CountCase{"OperatorForPd2", kOneBattery, 1, {{"PD_Specification_Revision", "1"}}, false, 1u, 1, {}, nullptr},
        CountCase{"OperatorWhenAsked", kOneBattery, 1, {{"PD_Specification_Revision", "2"}, {"Num_Fixed_Batteries", "1"}},
                  true, 1u, 1, {}, nullptr},
        CountCase{"NoBatteries", 0x407C, 0, {{"PD_Specification_Revision", "2"}}, false, std::nullopt, 0, {}, nullptr},
        // Both mismatches: the operator says 1, the device 2, with two descriptors.
        CountCase{"OperatorAgainstBoth", kTwoBatteries, 2, {{"PD_Specification_Revision", "1"}}, false, 1u, std::nullopt,
                  {34, 34}, "Battery count mismatch. User claims: 1, Number of Battery Capability descriptors: 2."},
        CountCase{"VifAgainstTheDevice", kOneBattery, 1,
                  {{"PD_Specification_Revision", "2"}, {"Num_Fixed_Batteries", "2"}}, false, std::nullopt, std::nullopt,
                  {34, 34}, "Battery count mismatch. VIF claims: 2, Number of Battery Capability descriptors: 1."},
        // No battery source, yet a Battery Info descriptor.
        CountCase{"InfoWithoutTheBatteryBit", 0x407C, 1,
                  {{"PD_Specification_Revision", "2"}, {"Num_Fixed_Batteries", "0"}}, false, std::nullopt, std::nullopt,
                  {33, 34}, "Battery count mismatch. VIF claims: 0, Number of Battery Capability descriptors: 1."},
        // The battery bit with no battery anywhere ends the battery part.
        CountCase{"BatteryBitWithoutBatteries", 0x427C /* battery bit, NumBatteries 0 */, 0, {{"PD_Specification_Revision", "2"}}, false,
                  std::nullopt, std::nullopt, {}, nullptr}),
    [](const testing::TestParamInfo<CountCase>& info) { return info.param.name; });

// No battery count of the VIF has a bound of its own: five fixed batteries
// that the PD capability and five Battery Info descriptors agree with pass.
TEST_F(PortChecksTest, FiveBatteriesOfTheVifAreFive) {
  // 5 << 11 is 0x2800, and 0x427C + 0x2800 = 0x6A7C.
  constexpr uint32_t kFiveBatteries = 0x6A7C;  // battery bit, NumBatteries 5
  // The set is written out here because the table test above builds at most two Battery Info
  // descriptors.
  Set(Bos({PdCapabilityWith(kFiveBatteries), BatteryWith(6, 1), BatteryWith(6, 2), BatteryWith(6, 3),
           BatteryWith(6, 4), BatteryWith(6, 5)}));
  const CVendorInfoFile vif =
      Load(PdoVif("five", {{"PD_Specification_Revision", "2"}, {"Num_Fixed_Batteries", "5"}}, {}, {}));
  EXPECT_EQ(DetermineBatteryCount(log, bos, vif, false, Services()), 5u);
  EXPECT_TRUE(log.rows.empty()) << testing::PrintToString(log.rows);
  EXPECT_TRUE(log.Has("VIF claims that Device Under Test has 5 batteries (fixed: 5, swappable: 0)."));
}

// A file of the revision field alone is still read: it claims no battery.
TEST_F(PortChecksTest, AFileOfTheRevisionAloneClaimsNoBattery) {
  Set(Bos({PdCapabilityWith(0x407C)}));
  const CVendorInfoFile vif = Load(WriteVif("revision-only.xml", {}, {{{"PD_Specification_Revision", "2"}}}));
  // This is asserted first, so that a file that was not taken in cannot pass for one that claims
  // zero batteries.
  ASSERT_EQ(vif.Count(), 1u);
  EXPECT_EQ(DetermineBatteryCount(log, bos, vif, false, Services()), 0u);
  EXPECT_TRUE(log.Has("VIF claims that Device Under Test has 0 batteries (fixed: 0, swappable: 0)."))
      << testing::PrintToString(log.Texts());
  EXPECT_TRUE(prompts.empty());
}

// The table only records that the function throws; this test pins the text of both exceptions. The
// first is for a battery bit without batteries, the second for counts that differ.
TEST_F(PortChecksTest, TheCountLinesAndTheExceptionsSayWhy) {
  Set(Bos({PdCapabilityWith(0x427C)}));
  const CVendorInfoFile vif = Load(PdoVif("bit-only", {{"PD_Specification_Revision", "2"}}, {}, {}));
  try {
    DetermineBatteryCount(log, bos, vif, false, Services());
    // Reaching this line means the call returned normally. Without it the test would pass when
    // nothing is thrown, because the text is compared only in the handler.
    FAIL() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Batteries are supported as a power source, but Device Under Test has no battery descriptors.");
  }
  EXPECT_TRUE(log.Has("Power Delivery Capability descriptor claims that Device Under Test has 0 batteries."));
  EXPECT_TRUE(log.Has("There are 0 Battery Capability Descriptors."));

  // A new log keeps the lines of the first run out of the checks on the second.
  RecordingLog second;
  Set(Bos({PdCapabilityWith(kTwoBatteries), BatteryWith(6, 1), BatteryWith(6, 2)}));
  typed = {1};
  try {
    DetermineBatteryCount(second, bos, Load(PdoVif("pd2", {{"PD_Specification_Revision", "1"}}, {}, {})), false,
                          Services());
    FAIL() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Inconsistent numbers of batteries reported.  Cannot continue.");
  }
  // The list holds a single entry although there were two runs, because the first one took its
  // count from the PD 3 file and never asked. The 2 is the default shown to the operator, who then
  // answers 1.
  EXPECT_EQ(offered, std::vector<uint32_t>{2});
  EXPECT_EQ(prompts, std::vector<std::string>{"How many batteries does the Device Under Test have?"});
  // The first error line is the comparison with the device's count; the one with the descriptor
  // count follows it.
  EXPECT_EQ(second.At(TEST_STATUS_ERROR).front(), "Battery count mismatch. User claims: 1, Device Under Test claims: 2.");
  EXPECT_TRUE(second.Has("User claims that Device Under Test has 1 battery."));
}

// ---- the consumer port: sink PDO voltages ----

struct RangeCase {
  // The expected limits are in millivolts, while the sinks hold raw steps whose size depends on
  // the supply type.
  const char* name;
  std::vector<Fields> sinks;
  uint32_t highest;
  uint32_t lowest;
};

class SinkRangeTest : public PortChecksTest, public testing::WithParamInterface<RangeCase> {};

// The number of sinks is passed in and not read from the file, which here has no Num_Snk_PDOs. The
// pair comes back with the highest voltage first.
TEST_P(SinkRangeTest, EachSupplyTypeInItsUnit) {
  const CVendorInfoFile vif = Load(PdoVif(GetParam().name, {}, {}, GetParam().sinks));
  const auto [highest, lowest] = GetSinkPdoVoltageRange(vif, static_cast<uint32_t>(GetParam().sinks.size()));
  EXPECT_EQ(highest, GetParam().highest);
  EXPECT_EQ(lowest, GetParam().lowest);
}

// A fixed sink has one voltage that counts as both limits: 100 steps of 50 mV are 5000 mV.
const Fields kFixedSink = {{"Snk_PDO_Supply_Type", "0"}, {"Snk_PDO_Voltage", "100"}};

// The range spans all sinks. VariableThenFixed gives 90 * 50 = 4500 and 100 * 50 = 5000. The
// augmented type counts 100 mV steps, so 33 and 110 become 3300 and 11000. In WiderFields the
// lowest comes from the first sink, 300 * 100 = 30000, and the highest from the second, 2000 * 50
// = 100000.
INSTANTIATE_TEST_SUITE_P(
    Sinks, SinkRangeTest,
    testing::Values(
        RangeCase{"FixedOnly", {kFixedSink}, 5000, 5000},
        RangeCase{"VariableThenFixed",
                  {{{"Snk_PDO_Supply_Type", "2"}, {"Snk_PDO_Min_Voltage", "90"}, {"Snk_PDO_Max_Voltage", "100"}},
                   kFixedSink},
                  5000, 4500},
        RangeCase{"Augmented",
                  {{{"Snk_PDO_Supply_Type", "3"}, {"Snk_PDO_Min_Voltage", "33"}, {"Snk_PDO_Max_Voltage", "110"}}},
                  11000, 3300},
        // No VIF voltage or supply type has a bound of its own: wider fields are taken as they stand, and
        // a supply type other than 0 and 3 counts 50 mV steps.
        RangeCase{"WiderFields",
                  {{{"Snk_PDO_Supply_Type", "3"}, {"Snk_PDO_Min_Voltage", "300"}, {"Snk_PDO_Max_Voltage", "300"}},
                   {{"Snk_PDO_Supply_Type", "5"}, {"Snk_PDO_Min_Voltage", "1024"}, {"Snk_PDO_Max_Voltage", "2000"}}},
                  100000, 30000}),
    [](const testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

// A consumer port descriptor with these voltages (50 mV steps).
Bytes Consumer(uint16_t minStep, uint16_t maxStep) {
  // Bytes 6 and 8 are the minimum and maximum voltage; the rest stays as in the valid descriptor,
  // so a finding can only come from the range.
  Bytes d = kConsumerPort;
  Put16(d, 6, minStep);
  Put16(d, 8, maxStep);
  return d;
}

// The field snkCount is the Num_Snk_PDOs written to the file, which may differ from the one sink
// PDO the file really lists.
struct ConsumerCase {
  const char* name;
  uint16_t minStep;
  uint16_t maxStep;
  const char* snkCount;
  bool result;
  std::vector<std::string> fails;
};

class ConsumerConsistencyTest : public PortChecksTest, public testing::WithParamInterface<ConsumerCase> {};

// Each file lists the same 5 V sink, and USB_PD_Support 1 makes the check take the range from the
// file without asking the operator.
TEST_P(ConsumerConsistencyTest, TheRangeCoversEverySinkPdo) {
  const ConsumerCase& c = GetParam();
  Set(Bos({kPdCapability, Consumer(c.minStep, c.maxStep)}));
  const CVendorInfoFile vif =
      Load(PdoVif(c.name, {{"USB_PD_Support", "1"}, {"Num_Snk_PDOs", c.snkCount}}, {}, {kFixedSink}));
  EXPECT_EQ(CheckConsumerDescriptorConsistency(log, vif, bos, Services()), c.result);
  EXPECT_EQ(log.At(TEST_STATUS_FAIL), c.fails);
}

// The sink needs exactly 5000 mV. A minimum of 101 steps is 5050 mV and would leave it out, as
// would a maximum of 99 steps, 4950 mV. NoSinkPdo shows that the count decides: the file lists a
// sink, but a count of 0 still fails.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ConsumerConsistencyTest,
    testing::Values(
        ConsumerCase{"Exact", 100, 100, "1", true, {}},
        ConsumerCase{"MinimumAbove", 101, 100, "1", false,
                     {"wMinVoltage must be less than or equal to the minimum voltage supported in any Sink PDO."}},
        ConsumerCase{"MaximumBelow", 100, 99, "1", false,
                     {"wMaxVoltage must be greater than or equal to the maximum voltage supported in any Sink PDO."}},
        ConsumerCase{"NoSinkPdo", 100, 100, "0", false,
                     {"The VIF does not match the PD Consumer Capabilities Descriptor for the Device Under Test."}},
        // A count past seven PDOs is taken as it stands: the second PDO is not in the file.
        ConsumerCase{"EightSinkPdos", 100, 100, "8", false,
                     {"The VIF does not match the PD Consumer Capabilities Descriptor for the Device Under Test."}}),
    [](const testing::TestParamInfo<ConsumerCase>& info) { return info.param.name; });

// The exception does not leave the function. It is passed to the log, and the caller sees only the
// result false.
TEST_F(PortChecksTest, NoSinkPdoIsReportedAsTheReason) {
  Set(Bos({kPdCapability, kConsumerPort}));
  const CVendorInfoFile vif = Load(PdoVif("no-sink", {{"USB_PD_Support", "1"}}, {}, {}));
  EXPECT_FALSE(CheckConsumerDescriptorConsistency(log, vif, bos, Services()));
  EXPECT_EQ(log.caught, std::vector<std::string>{"A PD Consumer must have at least one Snk PDO."});
}

// The descriptor says 100 and 400 steps, 5000 and 20000 mV. An entry less than one 50 mV step
// above is accepted, so 5049 passes, while 20050 is a whole step too high. The second run turns
// this round: 5050 is a step too high and 20000 fits.
TEST_F(PortChecksTest, WithoutPdTheOperatorGivesTheRangeInMillivolts) {
  Set(Bos({kPdCapability, Consumer(100, 400)}));
  const CVendorInfoFile vif = Load(PdoVif("no-pd", {{"USB_PD_Support", "0"}}, {}, {}));
  // The answers are used in the order of the prompts, minimum first.
  typed = {5049, 20050};
  EXPECT_FALSE(CheckConsumerDescriptorConsistency(log, vif, bos, Services()));
  EXPECT_EQ(prompts, (std::vector<std::string>{"Enter the minimum voltage the Device Under Test is capable of operating at.",
                                               "Enter the maximum voltage the Device Under Test is capable of operating at."}));
  EXPECT_EQ(log.At(TEST_STATUS_ERROR),
            std::vector<std::string>{"Field mismatch: wMaxVoltage= 400 (20000mV), but the user entered 20050mV."});
  RecordingLog second;
  typed = {5050, 20000};
  CheckConsumerDescriptorConsistency(second, vif, bos, Services());
  EXPECT_EQ(second.At(TEST_STATUS_ERROR),
            std::vector<std::string>{"Field mismatch: wMinVoltage= 100 (5000mV), but the user entered 5050mV."});
}

// ---- the provider port: source PDOs ----

constexpr uint32_t kFixed5V3A = 0x0001912C;   // 5 V (100), 3 A (300)
// The voltage starts at bit 10 and the current at bit 0: 180 << 10 is 0x2D000, and 300 is 0x12C.
constexpr uint32_t kFixed9V3A = 0x0002D12C;   // 9 V (180), 3 A (300)
// PPS: 3.3 V (33) to 11 V (110), 3 A (60).
constexpr uint32_t kPps = 0xC0000000u | (110u << 17) | (33u << 8) | 60u;

// The result and the errors are separate things. A PDO that differs from its VIF entry gives an
// error line and row 75 but leaves the result true; in this table only a wrong PDO count makes it
// false.
struct SourceCase {
  const char* name;
  std::vector<uint32_t> pdos;
  const char* vifCount;
  Fields flags;
  std::vector<Fields> sources;
  bool result;
  std::vector<std::string> errors;
  std::vector<uint32_t> rows;
  std::vector<std::string> matching;  // "PDO %u matches" lines
};

class ProviderConsistencyTest : public PortChecksTest, public testing::WithParamInterface<SourceCase> {};

// The PDO count is added to a copy of the flags, so a case can state a count that differs from
// both the descriptor and its list of sources.
TEST_P(ProviderConsistencyTest, EveryPdoAgainstItsVifEntry) {
  const SourceCase& c = GetParam();
  Set(Bos({kPdCapability, Provider(c.pdos)}));
  Fields component = c.flags;
  component.emplace_back("Num_Src_PDOs", c.vifCount);
  const CVendorInfoFile vif = Load(PdoVif(c.name, component, c.sources, {}));
  EXPECT_EQ(CheckProducerDescriptorConsistency(log, vif, bos), c.result);
  EXPECT_EQ(log.At(TEST_STATUS_ERROR), c.errors);
  EXPECT_EQ(log.rows, c.rows);
  // The log also holds info lines about each PDO, so only the "matches" lines are picked out. They
  // show which PDOs were compared to the end without a difference.
  std::vector<std::string> matching;
  for (const std::string& text : log.At(TEST_STATUS_INFO))
    if (text.find("matches the Vendor Information File") != std::string::npos) matching.push_back(text);
  EXPECT_EQ(matching, c.matching);
  // The text after << is evaluated only if the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(log.caught.empty()) << log.caught.front();
}

// Revision "1" makes this a PD 2 file, for which the unchunked field is not compared.
Fields DualRoleData() {
  Fields f = NoFlags("1");
  f[2].second = "1";  // DR_Swap_To_DFP_Supported
  return f;
}
// This relies on PD_Port_Type being the last entry of NoFlags.
Fields WithPortType(const char* type) {
  Fields f = NoFlags();
  f.back().second = type;
  return f;
}
// Current 60 and minimum 33 are those of kPps, so a case varies only the maximum, where 110
// agrees.
Fields Pps(const char* max) {
  return {{"Src_PDO_Supply_Type", "3"}, {"Src_PDO_Max_Current", "60"}, {"Src_PDO_Min_Voltage", "33"},
          {"Src_PDO_Max_Voltage", max}};
}

// Row 75 is given once for the values of a PDO, however many differ, and once more for the flags
// of the first. FirstCurrentAndFlagBothOff therefore has it twice, while the two wrong values of
// PDO 3 in VariableAndBattery share one. The flags are bit 25 dual-role data, 26 USB
// communications, 27 unconstrained power and 29 dual-role power. A count mismatch gives row 69 and
// ends the check before any PDO is compared.
INSTANTIATE_TEST_SUITE_P(
    Pdos, ProviderConsistencyTest,
    testing::Values(
        SourceCase{"CountMismatch", {kFixed5V3A, kFixed9V3A, kFixed9V3A}, "2", NoFlags(), {}, false,
                   {"Src PDO Count mismatch: VIF reports 2 PDOs, but bNumOfPDObjects=3"}, {69}, {}},
        SourceCase{"OneAgainstTwo", {kFixed5V3A, kFixed9V3A}, "1", NoFlags(), {}, false,
                   {"Src PDO Count mismatch: VIF reports 1 PDO, but bNumOfPDObjects=2"}, {69}, {}},
        // 5 V 3 A with only the dual-role-data flag, against a PD 2.0 file
        // whose unchunked field would differ if it were read.
        SourceCase{"FirstWithDualRoleData", {kFixed5V3A | (1u << 25)}, "1",
                   [] { Fields f = DualRoleData(); f[1].second = "1"; return f; }(),
                   {FixedSource("100", "300")}, true, {}, {}, {"PDO 1 matches the Vendor Information File."}},
        // Either swap direction makes the port dual-role for data.
        SourceCase{"DualRoleDataByTheUfpSwap", {kFixed5V3A | (1u << 25)}, "1",
                   [] { Fields f = NoFlags(); f[3].second = "1"; return f; }(), {FixedSource("100", "300")}, true, {},
                   {}, {"PDO 1 matches the Vendor Information File."}},
        // The communications bit beside it is no dual-role-data bit.
        SourceCase{"UsbCommsBesideDualRoleData", {kFixed5V3A | (1u << 26)}, "1",
                   [] { Fields f = NoFlags(); f[4].second = "1"; return f; }(), {FixedSource("100", "300")}, true, {},
                   {}, {"PDO 1 matches the Vendor Information File."}},
        SourceCase{"UnchunkedReadForPd3", {kFixed5V3A}, "1",
                   [] { Fields f = NoFlags(); f[1].second = "1"; return f; }(), {FixedSource("100", "300")}, true,
                   {"Mismatch in PDO 1: VIF reports Unchunked Extended Messages Suported bit = YES"}, {75}, {}},
        SourceCase{"BatteryFirst", {0x40000000u, kFixed9V3A}, "2", NoFlags(),
                   {FixedSource("100", "300"), FixedSource("180", "300")}, true,
                   {"Invalid Supply Type 1: PDO 1 must have Fixed Supply Type."}, {75},
                   {"PDO 2 matches the Vendor Information File."}},
        SourceCase{"SecondVoltageOneStepOff", {kFixed5V3A, kFixed9V3A}, "2", NoFlags(),
                   {FixedSource("100", "300"), FixedSource("181", "300")}, true,
                   {"Mismatch in PDO 2: VIF reports Voltage=181 (9050 mA)."}, {75},
                   {"PDO 1 matches the Vendor Information File."}},
        SourceCase{"FirstVoltageWithAgreeingFlags", {kFixed5V3A}, "1", NoFlags(), {FixedSource("101", "300")}, true,
                   {"Mismatch in PDO 1: VIF reports Voltage=101 (5050 mA)."}, {75}, {}},
        SourceCase{"FirstCurrentAndFlagBothOff", {kFixed5V3A | (1u << 27)}, "1", NoFlags(), {FixedSource("100", "299")},
                   true,
                   {"Mismatch in PDO 1: VIF reports Max Current=299 (2990 mA).",
                    "Mismatch in PDO 1: VIF reports Unconstrained Power bit = NO"},
                   {75, 75}, {}},
        SourceCase{"DualRolePowerByPortType", {kFixed5V3A}, "1", WithPortType("4"), {FixedSource("100", "300")}, true,
                   {"Mismatch in PDO 1: VIF reports PD Port Type=4 (DRP), but Dual Role Power bit = NO"}, {75}, {}},
        SourceCase{"UnknownPortType", {kFixed5V3A | (1u << 29)}, "1", WithPortType("5"), {FixedSource("100", "300")},
                   true, {"Mismatch in PDO 1: VIF reports PD Port Type=5 (unknown), but Dual Role Power bit = YES"}, {75},
                   {}},
        SourceCase{"UnknownPeakCode", {kFixed5V3A, kFixed9V3A}, "2", NoFlags(),
                   {FixedSource("100", "300"), FixedSource("180", "300", "4")}, true,
                   {"Mismatch in PDO 2: VIF reports Peak Current=4 (unknown% IOC)."}, {75},
                   {"PDO 1 matches the Vendor Information File."}},
        SourceCase{"PpsMatches", {kFixed5V3A, kPps}, "2", NoFlags(), {FixedSource("100", "300"), Pps("110")}, true, {},
                   {}, {"PDO 1 matches the Vendor Information File.", "PDO 2 matches the Vendor Information File."}},
        SourceCase{"PpsMaximumOff", {kFixed5V3A, kPps}, "2", NoFlags(), {FixedSource("100", "300"), Pps("111")}, true,
                   {"Mismatch in PDO 2: VIF reports Maximum Voltage=111 (11100 mA)."}, {75},
                   {"PDO 1 matches the Vendor Information File."}},
        SourceCase{"VariableAndBattery",
                   {kFixed5V3A, 0x80000000u | (400u << 20) | (100u << 10) | 150u,
                    0x40000000u | (400u << 20) | (100u << 10) | 60u},
                   "3", NoFlags(),
                   {FixedSource("100", "300"),
                    {{"Src_PDO_Supply_Type", "2"}, {"Src_PDO_Max_Current", "150"}, {"Src_PDO_Min_Voltage", "100"},
                     {"Src_PDO_Max_Voltage", "400"}},
                    {{"Src_PDO_Supply_Type", "1"}, {"Src_PDO_Max_Power", "61"}, {"Src_PDO_Min_Voltage", "99"},
                     {"Src_PDO_Max_Voltage", "400"}}},
                   true,
                   {"Mismatch in PDO 3: VIF reports Max Allowable Power=61 (15250 mW).",
                    "Mismatch in PDO 3: VIF reports Minimum Voltage=99 (4950 mA)."},
                   {75},
                   {"PDO 1 matches the Vendor Information File.", "PDO 2 matches the Vendor Information File."}}),
    [](const testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

// The empty field list in the middle becomes an empty SrcPDO element. Reading it raises one
// exception, which is logged for that PDO alone, and the loop goes on to the third with a result
// of true.
TEST_F(PortChecksTest, APdoMissingFromTheVifIsReportedAndTheNextIsChecked) {
  Set(Bos({kPdCapability, Provider({kFixed5V3A, kFixed9V3A, kFixed9V3A})}));
  Fields component = NoFlags();
  component.emplace_back("Num_Src_PDOs", "3");
  const CVendorInfoFile vif =
      Load(PdoVif("missing", component, {FixedSource("100", "300"), {}, FixedSource("180", "300")}, {}));
  EXPECT_TRUE(CheckProducerDescriptorConsistency(log, vif, bos));
  EXPECT_EQ(log.At(TEST_STATUS_ERROR), std::vector<std::string>{"PDO #2 was improperly filled out in the VIF."});
  EXPECT_EQ(log.caught.size(), 1u);
  EXPECT_TRUE(log.Has("PDO 3 matches the Vendor Information File."));
}

TEST_F(PortChecksTest, OnlyThePdosInsideTheDescriptorAreChecked) {
  // bNumOfPDObjects 3, bLength 16: room for two.
  Set(Bos({kPdCapability, Provider({kFixed5V3A, kFixed9V3A}, 3)}));
  // The file also says three, so the count itself agrees. The third VIF entry, 1 and 1, matches no
  // PDO and would give row 75 if the check read past the descriptor's end.
  Fields component = NoFlags();
  component.emplace_back("Num_Src_PDOs", "3");
  const CVendorInfoFile vif =
      Load(PdoVif("inside", component, {FixedSource("100", "300"), FixedSource("180", "300"), FixedSource("1", "1")}, {}));
  EXPECT_TRUE(CheckProducerDescriptorConsistency(log, vif, bos));
  EXPECT_TRUE(log.rows.empty());
  EXPECT_FALSE(log.Has("PDO 3 matches the Vendor Information File."));
  EXPECT_TRUE(log.Has("PDO 2 matches the Vendor Information File."));
}

// The value is 0x0001912C with bit 25 added, 0x0201912C, and the heading prints it in groups of
// four bits from the highest down: 0000 0010 for 0x02, then 0000 0001 for 0x01.
TEST_F(PortChecksTest, EachPdoIsShownBitByBitInBold) {
  Set(Bos({kPdCapability, Provider({kFixed5V3A | (1u << 25)})}));
  Fields component = DualRoleData();
  component.emplace_back("Num_Src_PDOs", "1");
  CheckProducerDescriptorConsistency(log, Load(PdoVif("bits", component, {FixedSource("100", "300")}, {})), bos);
  const auto* heading = log.Find("\nChecking PDO 1:\n (msb) 0000 0010 0000 0001 1001 0001 0010 1100 (lsb)");
  // This has to be an ASSERT, because the next lines use the pointer, which is null when the
  // heading is not found.
  ASSERT_NE(heading, nullptr) << testing::PrintToString(log.Texts());
  EXPECT_TRUE(heading->styled);
  // 700 is the Windows font weight for bold.
  EXPECT_EQ(heading->format.wWeight, 700);
}

// The set has a PD capability but no provider port. The cause goes to the log as an exception, and
// the general FAIL line and the result false follow from it.
TEST_F(PortChecksTest, NoProviderDescriptorIsAnInternalError) {
  Set(Bos({kPdCapability}));
  EXPECT_FALSE(CheckProducerDescriptorConsistency(log, Load(PdoVif("none", NoFlags(), {}, {})), bos));
  EXPECT_EQ(log.caught, std::vector<std::string>{
                            "CPDXhciHelper::CheckProducerDescriptorConsistency: Internal Error: NULL Provider Cap Descriptor"});
  EXPECT_EQ(log.At(TEST_STATUS_FAIL),
            std::vector<std::string>{"The VIF does not match the PD Provider Capabilities Descriptor for the Device Under Test."});
}

// ---- the PDO lines of TD 9.5 ----

struct PdoLineCase {
  // The position matters as well as the value, because object 1 is decoded with its flags and
  // later fixed objects are not.
  const char* name;
  uint32_t pdo;
  uint32_t number;
  std::vector<std::string> lines;  // the info lines after the heading, in order (empty: not checked)
  std::vector<std::string> errors;
  std::vector<uint32_t> rows;
};

class PdoLinesTest : public PortChecksTest, public testing::WithParamInterface<PdoLineCase> {};

// Error lines and rows are compared in each case, while an empty list of info lines means that
// they are not looked at. Cases about reserved bits use this to leave out the decoded values.
TEST_P(PdoLinesTest, DecodedByKindWithTheReservedBits) {
  const PdoLineCase& c = GetParam();
  LogPowerDataObject(log, c.pdo, c.number);
  if (!c.lines.empty()) { EXPECT_EQ(log.At(TEST_STATUS_INFO), c.lines); }
  EXPECT_EQ(log.At(TEST_STATUS_ERROR), c.errors);
  EXPECT_EQ(log.rows, c.rows);
}

// In 0x0A019096 the low ten bits are 150, the next ten are 100, and 0x0A at the top sets bits 25
// and 27, dual-role data and unconstrained power. Reserved fields are printed shifted down to
// their lowest bit: bit 29 in the field 22-29 is 1 << 7 = 128. Several faults in one object still
// give a single row 75. Power counts 250 mW steps, so 60 is 15000 mW, and PPS current 50 mA steps,
// so 60 is 3000 mA.
INSTANTIATE_TEST_SUITE_P(
    Objects, PdoLinesTest,
    testing::Values(
        PdoLineCase{"SafeFiveVolts", 0x0A019096, 1,
                    {"\nPDO 1 : Fixed (Safe 5V) Supply:", "  Maximum Current: 150 (1500 mA)", "  Voltage: 100 (5000 mV)",
                     "  Peak Current: 0 (100% IOC)", "  Unchunked Extended Msgs Supported: NO.", "  Dual Role Data: YES.",
                     "  USB Communications Capable: NO.", "  Unconstrained Power: YES.", "  USB Suspend Supported: NO.",
                     "  Dual Role Power: NO."},
                    {}, {}},
        PdoLineCase{"SafeFiveVoltsReserved", 0x0A019096 | (3u << 22), 1, {},
                    {"Invalid Fixed PDO (Safe 5V):  Reserved bits 22-23 are set to 3.  (should be 0)"}, {75}},
        PdoLineCase{"SecondFixedBit22", kFixed9V3A | (1u << 22), 2,
                    {"\nPDO 2 : Fixed Supply:", "  Maximum Current: 300 (3000 mA)", "  Voltage: 180 (9000 mV)",
                     "  Peak Current: 0 (100% IOC)"},
                    {"Invalid Fixed PDO:  Reserved bits 22-29 are set to 1.  (should be 0)"}, {75}},
        // A flag of the first object is reserved in any other.
        PdoLineCase{"SecondFixedBit29", kFixed9V3A | (1u << 29), 2, {},
                    {"Invalid Fixed PDO:  Reserved bits 22-29 are set to 128.  (should be 0)"}, {75}},
        PdoLineCase{"Pps", kPps, 2,
                    {"\nPDO 2 : PPS Supply:", "  Maximum Current: 60 (3000 mA)", "  Minimum Voltage: 33 (3300 mV)",
                     "  Maximum Voltage: 110 (11000 mV)"},
                    {}, {}},
        PdoLineCase{"PpsBits7And16", kPps | (1u << 7) | (1u << 16), 2, {},
                    {"Invalid PPS APDO:  Reserved bit 7 is not set to 0.", "Invalid PPS APDO:  Reserved bit 16 is not set to 0."},
                    {75}},
        PdoLineCase{"PpsTypeAndBits25To27", kPps | (1u << 28) | (5u << 25), 2, {},
                    {"Invalid PPS APDO:  unexpected APDO Type value: 1.  (should be 0)",
                     "Invalid PPS APDO:  Reserved bits 25-27 are set to 5.  (should be 0)"},
                    {75}},
        // Each reserved field of a PPS object alone.
        PdoLineCase{"PpsApdoType1", kPps | (1u << 28), 2, {},
                    {"Invalid PPS APDO:  unexpected APDO Type value: 1.  (should be 0)"}, {75}},
        PdoLineCase{"PpsApdoType2", kPps | (1u << 29), 2, {},
                    {"Invalid PPS APDO:  unexpected APDO Type value: 2.  (should be 0)"}, {75}},
        PdoLineCase{"PpsBit25", kPps | (1u << 25), 2, {},
                    {"Invalid PPS APDO:  Reserved bits 25-27 are set to 1.  (should be 0)"}, {75}},
        PdoLineCase{"Battery", 0x40000000u | (400u << 20) | (100u << 10) | 60u, 3,
                    {"\nPDO 3 : Battery Supply:", "  Maximum Allowable Power: 60 (15000 mW)",
                     "  Minimum Voltage: 100 (5000 mV)", "  Maximum Voltage: 400 (20000 mV)"},
                    {}, {}},
        PdoLineCase{"Variable", 0x80000000u | (400u << 20) | (100u << 10) | 150u, 2,
                    {"\nPDO 2 : Variable Supply:", "  Maximum Current: 150 (1500 mA)", "  Minimum Voltage: 100 (5000 mV)",
                     "  Maximum Voltage: 400 (20000 mV)"},
                    {}, {}},
        // A battery object first is named by its kind.
        PdoLineCase{"BatteryFirst", 0x40000000u, 1, {}, {}, {}}),
    [](const testing::TestParamInfo<PdoLineCase>& info) { return info.param.name; });


// ---- the bodies of TD 9.4 and TD 9.5 ----

struct PortBodyCase {
  // An expected line is optional; a case that leaves it out gets a null pointer and skips that
  // check.
  const char* name;
  bool consumer;
  Bytes pdCapability;
  std::vector<Bytes> ports;
  std::vector<uint32_t> rows;
  std::vector<std::string> fails;
  const char* line = nullptr;  // the output holds it
};

class PortBodyTest : public PortChecksTest, public testing::WithParamInterface<PortBodyCase> {};

TEST_P(PortBodyTest, CountsHeadersAndReservedFieldsEmbedded) {
  const PortBodyCase& c = GetParam();
  // This set without a PD capability remains only if a case lists neither one nor two ports. A
  // case with more ports needs another line here, for the reason given at the battery count: Bos
  // takes an initializer list.
  Bytes set = Bos({kUsb20Extension});
  if (c.ports.size() == 1) set = Bos({c.pdCapability, c.ports[0]});
  if (c.ports.size() == 2) set = Bos({c.pdCapability, c.ports[0], c.ports[1]});
  DescriptorServices services = Services();
  // The lambda holds its own copy of the set, so the bytes given to SetDescriptors live as long as
  // services does, past the whole run of the body.
  services.readBos = [set](CBOSDescriptor& b) -> RETURN_CODE {
    const _USB_DEVICE_DESCRIPTOR device = DeviceOf(0x0320);
    b.SetDescriptors(set.data(), &device);
    return 0;
  };
  // Embedded: no VIF is compared, so only the descriptors' own rules count.
  if (c.consumer)
    RunConsumerPortDescriptorTest(log, nullptr, true, bos, services);
  else
    RunProviderPortDescriptorTest(log, nullptr, true, bos, services);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  EXPECT_EQ(log.At(TEST_STATUS_FAIL), c.fails);
  if (c.line != nullptr) { EXPECT_TRUE(log.Has(c.line)) << testing::PrintToString(log.Texts()); }
  // A consumer port has no power data objects.
  if (c.consumer) {
    // The PDO heading starts with a line break, so the search looks for that too and does not trip
    // over other lines that mention a PDO.
    for (const std::string& text : log.Texts()) EXPECT_EQ(text.find("\nPDO "), std::string::npos) << text;
  }
}

// The port bitmaps are at byte 8 for providers and byte 10 for consumers; 0x0003 announces two
// ports against one descriptor and gives row 63 or 47. ProviderCountAndLength also claims three
// PDOs, 8 + 3 * 4 = 20 bytes, in a descriptor of 16, hence rows 70 and 71. ConsumerHeader really
// grows to the 26 bytes it states, so that the set stays readable. Reserved bytes 3 and 7 of a
// provider are reported separately, so row 64 comes twice.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PortBodyTest,
    testing::Values(
        // Embedded, the VIF says nothing the port supports.
        PortBodyCase{"GoodConsumer", true, kPdCapability, {kConsumerPort}, {}, {},
                     "When acting as a Consumer, Upstream Facing Port does not support Power Delivery"},
        PortBodyCase{"TwoConsumerPortsOneDescriptor", true,
                     [] { Bytes cap = kPdCapability; Put16(cap, 10, 0x0003); return cap; }(), {kConsumerPort}, {47},
                     {"Number of Consumer Port Capability descriptors does not match capability reported in PD "
                      "Capability descriptor."}},
        // Every defined capability bit set: none of them is reserved (Battery
        // Charging without the device's own is a fail line of its own).
        PortBodyCase{"ConsumerEveryKnownCapability", true, kPdCapability,
                     {[] { Bytes d = kConsumerPort; d[4] = 0x07; return d; }()}, {},
                     {"A port acting as a Consumer shall not have Battery Charging capability when device does not have "
                      "it."}},
        PortBodyCase{"ConsumerHeader", true, kPdCapability,
                     {[] { Bytes d = kConsumerPort; d[0] = 26; d.resize(26); d[3] = 1; d[4] = 8; d[10] = 1; return d; }()},
                     {60, 52, 48, 55}, {}},
        PortBodyCase{"ProviderCountAndLength", false,
                     [] { Bytes cap = kPdCapability; Put16(cap, 8, 0x0003); return cap; }(),
                     {Provider({0x0001912C, 0x0002D12C}, 3)}, {63, 70, 71}, {},
                     "There should be 2 Provider Port Capability descriptors."},
        PortBodyCase{"ProviderReservedBytes", false, kPdCapability,
                     {[] { Bytes d = Provider({0x0001912C}); d[3] = 1; d[7] = 1; return d; }()}, {64, 64}, {}},
        // A capability bit past the three defined ones is reserved.
        PortBodyCase{"ProviderReservedCapability", false, kPdCapability,
                     {[] { Bytes d = Provider({0x0001912C}); d[4] |= 0x08; return d; }()}, {68}, {}},
        PortBodyCase{"GoodProvider", false, kPdCapability, {Provider({0x0001912C})}, {}, {}},
        PortBodyCase{"ProviderTwoPdosWithReservedBits", false, kPdCapability,
                     {Provider({0x0001912C | (1u << 22), 0x0002D12C | (1u << 23)})}, {75, 75}, {}}),
    [](const testing::TestParamInfo<PortBodyCase>& info) { return info.param.name; });

// Not embedded: the port's Power Delivery bit is compared with the UFP's
// own file, here one that denies PD support.
TEST_F(PortChecksTest, APortBitTheVifDeniesIsAMismatch) {
  // The file is a changed copy of the regular fixture, so it differs from a valid UFP file in the
  // one claim under test.
  std::ifstream in(VifPath("pd-device-ufp.xml"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string claim = "<USB_PD_Support value=\"true\">YES</USB_PD_Support>";
  // If the fixture's wording changes, the test stops here with a clear failure; otherwise replace
  // would be called with npos and throw.
  ASSERT_NE(text.find(claim), std::string::npos);
  text.replace(text.find(claim), claim.size(), "<USB_PD_Support value=\"false\">NO</USB_PD_Support>");
  const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / "pd-denied-ufp.xml";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before Load reads it.
  std::ofstream(path) << text;
  const CVendorInfoFile vif = Load(path.string());
  // The consumer port's capabilities are 0x0002, the Power Delivery bit, and the device has PD as
  // well, so the altered VIF is the only one to disagree.
  const Bytes set = Bos({kPdCapability, kConsumerPort});
  DescriptorServices services = Services();
  services.readBos = [set](CBOSDescriptor& b) -> RETURN_CODE {
    const _USB_DEVICE_DESCRIPTOR device = DeviceOf(0x0320);
    b.SetDescriptors(set.data(), &device);
    return 0;
  };
  // The false is the embedded flag. With true, as in the table above, the VIF would not be
  // compared and no mismatch could appear.
  RunConsumerPortDescriptorTest(log, &vif, false, bos, services);
  EXPECT_TRUE(log.Has("Mismatch: Consumer Descriptor claims that Power Delivery is supported, but VIF disagrees."))
      << testing::PrintToString(log.Texts());
}

// With a count of 0 the range function itself does not throw. The rule that a consumer needs at
// least one sink PDO belongs to CheckConsumerDescriptorConsistency.
TEST_F(PortChecksTest, NoSinkPdoGivesAnEmptyRange) {
  const auto [highest, lowest] = GetSinkPdoVoltageRange(Load(PdoVif("empty-sinks", {}, {}, {})), 0);
  EXPECT_EQ(highest, 0u);
  EXPECT_EQ(lowest, 0u);
}

}  // namespace
