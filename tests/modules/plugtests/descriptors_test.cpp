// The PD descriptor printers from annotated descriptors: the lines of each
// field, the bits named in their order, the scaled units and the unknown peak
// time, the provider's objects (only those inside the descriptor), the
// Battery Info's string checks, and the two small tables.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include <corekit/exceptions.h>

#include "pd_fixtures.h"
#include "plugtests/assertions.h"
#include "plugtests/descriptors.h"

namespace {

using namespace pdfix;
using plug::PrintPDCapabilityDescriptor;

// Copies wire bytes into a descriptor struct, so Record has to be trivially copyable. The copy
// avoids reading the byte vector through a cast pointer, which would raise alignment and aliasing
// questions.
template <class Record>
Record RecordOf(const Bytes& bytes) {
  // Zeroed first because a byte vector shorter than the struct fills just its front; the fields
  // beyond it then read as 0. A longer vector is cut at the struct's size.
  Record record{};
  std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(record)));
  return record;
}

TEST(PortBitmapTest, SixteenBitsMostSignificantFirstInNibbles) {
  // This value pins the bit order: reversed it would print 1010 0000 0000 0000. The two values
  // below read the same from either end, so they check the nibble grouping and the outermost bits,
  // not the direction.
  EXPECT_EQ(plug::FormatPortBitmap(0x0005), "(msb) 0000 0000 0000 0101 (lsb)");
  EXPECT_EQ(plug::FormatPortBitmap(0x8001), "(msb) 1000 0000 0000 0001 (lsb)");
  EXPECT_EQ(plug::FormatPortBitmap(0x1248), "(msb) 0001 0010 0100 1000 (lsb)");
}

struct PdCapCase {
  // Becomes the suffix of the generated test name, so it must be unique within the suite and made
  // of characters that GoogleTest accepts in names.
  const char* name;
  uint32_t attributes;
  std::vector<std::string> named;  // the bit lines, in order
  const char* batteries;
};

class PdCapabilityPrinterTest : public testing::TestWithParam<PdCapCase> {};

// Builds the complete output for one attribute value and compares the whole list, so an extra,
// missing or reordered line fails as surely as a wrong one.
TEST_P(PdCapabilityPrinterTest, PrintsEveryFieldAndTheBitsSet) {
  const PdCapCase& c = GetParam();
  const auto cap = RecordOf<_USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2>(PdCapabilityWith(c.attributes));
  RecordingLog log;
  PrintPDCapabilityDescriptor(log, &cap);
  char attributes[32];
  // The text takes 25 characters and a terminator, which fits the 32-byte buffer. The value keeps
  // its leading zeros: 0x00004100 prints as 00004100h.
  std::snprintf(attributes, sizeof attributes, "\tbmAttributes = %08Xh", c.attributes);
  std::vector<std::string> expected = {"USB Power Delivery Capability Descriptor:", "\tbLength = 18",
                                       "\tbDescriptorType = 16", "\tbDevCapabilityType = 6", "\tbReserved = 0",
                                       attributes};
  // The bit lines come directly after bmAttributes and before the port bitmaps, so the expected
  // list has to be assembled in this order.
  expected.insert(expected.end(), c.named.begin(), c.named.end());
  // A heading and its bitmap are one log entry with a newline inside, so the two bitmaps add two
  // entries, not four.
  for (const char* line : {"\tConsumer Bitmap:\n\t\t(msb) 0000 0000 0000 0001 (lsb)",
                           "\tProvider Bitmap:\n\t\t(msb) 0000 0000 0000 0001 (lsb)"})
    expected.push_back(line);
  expected.push_back(c.batteries);
  for (const char* line : {"\tbcdBCVersion = 0000h", "\tbcdPDVersion = 0300h", "\tbcdUSBTypeCVersion = 0130h\n\n"})
    expected.push_back(line);
  EXPECT_EQ(log.Texts(), expected);
  // As many INFO entries as entries in total means that nothing was logged at another level.
  EXPECT_EQ(log.At(TEST_STATUS_INFO).size(), expected.size());
  EXPECT_TRUE(log.rows.empty());
}

// The battery count is the three bits from bit 11 up, apart from the battery power bit, which is
// bit 9. 0x0A00 sets bits 9 and 11, giving a count of 1 and the singular "battery". For 0x7F7E,
// shifting right by 11 gives 15, and its low three bits give 7. 0xFFFF0081 leaves the count at 0
// and sets bits that have no line of their own.
INSTANTIATE_TEST_SUITE_P(
    Attributes, PdCapabilityPrinterTest,
    testing::Values(
        // AC before VBus although bit 14 is higher; no battery count bits.
        PdCapCase{"AcAndVbus", 0x00004100, {"\t\tUses AC as power source", "\t\tUses VBus as power source"},
                  "\tDevice has 0 batteries"},
        PdCapCase{"OneBattery", 0x00000A00, {"\t\tUses Battery as power source"}, "\tDevice has 1 battery"},
        // VBus is named before Other although bit 10 is lower.
        PdCapCase{"EveryNamedBit",
                  0x00007F7E,
                  {"\t\tSupports Battery Charging", "\t\tSupports Power Delivery", "\t\tIs a Provider",
                   "\t\tIs a Consumer", "\t\tSupports CHARGING_POLICY feature",
                   "\t\tSupports USB Type-C\u2122 capabilities", "\t\tUses AC as power source",
                   "\t\tUses Battery as power source", "\t\tUses VBus as power source", "\t\tUses Other power source"},
                  "\tDevice has 7 batteries"},
        PdCapCase{"ReservedBitsAloneNameNothing", 0xFFFF0081, {}, "\tDevice has 0 batteries"}),
    [](const testing::TestParamInfo<PdCapCase>& info) { return info.param.name; });

// This plain test can share its suite name with the parameterized one because the instances of
// that one run under the "Attributes/" prefix.
TEST(PdCapabilityPrinterTest, NullDescriptorsAreInternalErrors) {
  RecordingLog log;
  EXPECT_THROW(
      {
        try {
          PrintPDCapabilityDescriptor(log, nullptr);
        } catch (const KXRunTimeException& e) {
          // The message is checked in an inner handler, then the exception is rethrown so that the
          // surrounding EXPECT_THROW still sees it.
          EXPECT_STREQ(e.what(), "Internal Error : NULL PD Capability pointer.");
          throw;
        }
      },
      KXRunTimeException);
  // The null descriptor is passed with an empty string check, so the throw has to come from the
  // pointer test and not from calling the check.
  EXPECT_THROW(plug::PrintBatteryInfoCapabilityDescriptor(log, nullptr, {}), KXRunTimeException);
  EXPECT_THROW(plug::PrintConsumerPortCapabilityDescriptor(log, nullptr), KXRunTimeException);
  // The provider printer takes a byte range instead of a struct pointer, so an empty range stands
  // for the missing descriptor here.
  EXPECT_THROW(plug::PrintProviderPortCapabilityDescriptor(log, {}), KXRunTimeException);
  EXPECT_THROW(plug::UsesACSupply(nullptr), KXRunTimeException);
  EXPECT_THROW(plug::UsesVBus(nullptr), KXRunTimeException);
  // The printers must reject the null before logging even their heading line.
  EXPECT_TRUE(log.lines.empty());
}

TEST(PdCapabilityAccessorTest, AcSupplyIsBit8AndVbusBit14) {
  // Each record sets one of the two bits, so an accessor that tested the other bit, or merely any
  // nonzero value, would fail one of the four checks.
  const auto ac = RecordOf<_USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2>(PdCapabilityWith(0x100));
  const auto vbus = RecordOf<_USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2>(PdCapabilityWith(0x4000));
  EXPECT_TRUE(plug::UsesACSupply(&ac));
  EXPECT_FALSE(plug::UsesVBus(&ac));
  EXPECT_FALSE(plug::UsesACSupply(&vbus));
  EXPECT_TRUE(plug::UsesVBus(&vbus));
}

// ---- Battery Info ----

struct BatteryCase {
  const char* name;
  Bytes descriptor;
  // Matched by index, not by field name, so a listed index fails for whichever field carries it.
  std::vector<uint8_t> failingIndexes;  // the string reads the device fails
  // The assertion rows expected in the log, in the order in which they are recorded.
  std::vector<uint32_t> rows;
};

class BatteryInfoPrinterTest : public testing::TestWithParam<BatteryCase> {};

// Passes the printer a callback in place of a device. The callback notes what it was asked and
// then answers from the case's list, so the test sees both the calls made and the rows that the
// failures produce.
TEST_P(BatteryInfoPrinterTest, ChecksTheThreeStringsAndPrintsEveryField) {
  const BatteryCase& c = GetParam();
  const auto battery = RecordOf<_USB_BATTERY_INFO_CAPABILITY_DESCRIPTOR>(c.descriptor);
  RecordingLog log;
  std::vector<std::pair<uint8_t, std::string>> asked;
  plug::PrintBatteryInfoCapabilityDescriptor(log, &battery, [&](uint8_t index, const char* name) -> RETURN_CODE {
    // Noted before the result is chosen, so failed reads are counted as well.
    asked.emplace_back(index, name);
    // A required string: index 0 fails, as does an index the device cannot read.
    if (index == 0) return static_cast<RETURN_CODE>(0x80008009u);
    // A nonzero code means failure and 0 means success. This code differs from the one for index
    // 0, yet both lead to the same row for a given field.
    for (uint8_t bad : c.failingIndexes)
      if (bad == index) return static_cast<RETURN_CODE>(0x80004008u);
    return 0;
  });
  // All three strings must be asked for, in this order, even after an earlier one has failed; the
  // AllZero case would catch a printer that stopped at the first failure.
  EXPECT_EQ(asked, (std::vector<std::pair<uint8_t, std::string>>{
                       {battery.iBattery, "iBattery"}, {battery.iSerial, "iSerial"}, {battery.iManufacturer, "iManufacturer"}}));
  EXPECT_EQ(log.rows, c.rows);
  // The remaining fields are printed whatever the strings did.
  const std::vector<std::string> texts = log.Texts();
  // Compared from the end because the lines before these six are not pinned here, apart from the
  // heading.
  const std::vector<std::string> tail(texts.end() - 6, texts.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"\tbBatteryId = 01h\n", "\tbReserved = 00h\n",
                                            "\tdwChargedThreshold = 10000 mWh", "\tdwWeakThreshold = 1000 mWh",
                                            "\tdwBatteryDesignCapacity = 50000 mWh",
                                            "\tdwBatteryLastFullCharge = 40000 mWh\n\n"}));
  EXPECT_EQ(texts.front(), "Battery Info Capability Descriptor:");
}

// The string indexes sit at offsets 3, 4 and 5. SerialIndexZero clears offset 4 alone, while
// AllZero replaces the first six bytes and keeps the rest, so its last six lines stay the same and
// all three rows appear.
INSTANTIATE_TEST_SUITE_P(
    Strings, BatteryInfoPrinterTest,
    testing::Values(BatteryCase{"AllPresent", kBatteryInfo, {}, {}},
                    BatteryCase{"SerialIndexZero", BatteryWith(4, 0x00), {}, {plug::kRowSerialString}},
                    BatteryCase{"BatteryNameUnreadable", kBatteryInfo, {0x04}, {plug::kRowBatteryString}},
                    BatteryCase{"ManufacturerUnreadable", kBatteryInfo, {0x06}, {plug::kRowManufacturerString}},
                    BatteryCase{"AllZero", Join({Bytes{0x18, 0x10, 0x07, 0, 0, 0}, Bytes(kBatteryInfo.begin() + 6, kBatteryInfo.end())}),
                                {},
                                {plug::kRowBatteryString, plug::kRowSerialString, plug::kRowManufacturerString}}),
    [](const testing::TestParamInfo<BatteryCase>& info) { return info.param.name; });

// ---- consumer port ----

struct PeakTimeCase {
  const char* name;
  uint32_t peakTime;
  // The last line expected, with its line endings: the scaled form ends in a blank line and the
  // unknown form does not.
  const char* line;
};

class ConsumerPortPrinterTest : public testing::TestWithParam<PeakTimeCase> {};

// Changes the peak time in a copy of the shared fixture, so the other lines are the same for all
// cases.
TEST_P(ConsumerPortPrinterTest, ScalesTheUnitsAndNamesAnUnknownPeakTime) {
  Bytes bytes = kConsumerPort;
  // Offset 20 is the last four-byte field of the 24-byte descriptor.
  Put32(bytes, 20, GetParam().peakTime);
  const auto consumer = RecordOf<_USB_PD_CONSUMER_PORT_DESCRIPTOR>(bytes);
  RecordingLog log;
  plug::PrintConsumerPortCapabilityDescriptor(log, &consumer);
  // Raw values are printed beside scaled ones: voltages count 50 mV steps, so 100 gives 5000 mV,
  // and powers count 10 mW steps, so 1000 gives 10000 mW. bmCapabilities 0002h sets bit 1 alone,
  // hence the single YES.
  EXPECT_EQ(log.Texts(),
            (std::vector<std::string>{
                "PD Consumer Port Capability Descriptor:\n", "\tbLength: 24", "\tbDescriptorType: 16",
                "\tbDevCapabilityType: 8", "\tbReserved: 00h", "\tbmCapabilities: 0002h",
                "\t  Battery Charging: NO, USB Power Delivery: YES, USB Type-C\u2122 Current Support: NO, Reserved: 0",
                "\twMinVoltage: 100 (5000 mV)", "\twMaxVoltage: 400 (20000 mV)", "\twReserved: 0000h",
                "\tdwMaxOperatingPower: 1000 (10000 mW)", "\tdwMaxPeakPower: 2000 (20000 mW)", GetParam().line}));
}

// The time counts 100 ms steps, so 20 gives 2000 ms. The unknown marker is 0x0000FFFF although the
// field has 32 bits. For 0xFFFFFFFF the product is taken modulo 2^32, which leaves 2^32 - 100 =
// 4294967196.
INSTANTIATE_TEST_SUITE_P(
    PeakTimes, ConsumerPortPrinterTest,
    testing::Values(PeakTimeCase{"Unknown", 0x0000FFFF, "\tdwMaxPeakPowerTime: 65535 <UNKNOWN>"},
                    // All ones is a number; its scaled value wraps in 32 bits.
                    PeakTimeCase{"AllOnes", 0xFFFFFFFF, "\tdwMaxPeakPowerTime: 4294967295 (4294967196 ms)\n\n"},
                    PeakTimeCase{"TwoSeconds", 20, "\tdwMaxPeakPowerTime: 20 (2000 ms)\n\n"}),
    [](const testing::TestParamInfo<PeakTimeCase>& info) { return info.param.name; });

// ---- provider port ----

struct ProviderCase {
  const char* name;
  // The bytes handed to the printer, which may be fewer than the descriptor's own bLength says.
  Bytes held;
  std::vector<std::string> tail;  // the lines from bNumOfPDObjects on
  // Whether exactly one error entry is expected; its text is also the last entry of the tail.
  bool truncated;
};

class ProviderPortPrinterTest : public testing::TestWithParam<ProviderCase> {};

// Passes raw bytes, since the number of trailing objects varies and a fixed struct could not show
// where the data ends.
TEST_P(ProviderPortPrinterTest, PrintsTheObjectsThatLieInsideTheDescriptor) {
  const ProviderCase& c = GetParam();
  RecordingLog log;
  plug::PrintProviderPortCapabilityDescriptor(log, c.held);
  const std::vector<std::string> texts = log.Texts();
  // Stops the test here if the output is too short, because the lines below index up to 6 and
  // slice from 7.
  ASSERT_GE(texts.size(), 7u);
  EXPECT_EQ(texts[5], "\tbmCapabilities: 0002h");
  EXPECT_EQ(texts[6], "\t  Battery Charging: NO, USB Power Delivery: YES, USB Type-C\u2122 Current: NO, Reserved: 0000h");
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 7, texts.end()), c.tail);
  EXPECT_EQ(log.At(TEST_STATUS_ERROR).size(), c.truncated ? 1u : 0u);
}

// Sets the three sizes independently: bLength in byte 0, the object count in byte 6, and the
// number of bytes really present. This lets them contradict one another.
Bytes ProviderClaiming(uint8_t objects, uint8_t length, size_t held) {
  Bytes bytes = kProviderPort;
  bytes[0] = length;
  bytes[6] = objects;
  bytes.resize(held);
  return bytes;
}

// Objects are 4 bytes each after an 8-byte header, and the smaller of bLength and the bytes held
// sets the room. With 12 and 16 there are 4 bytes left, so one object; with 16 and 14 there are 6,
// still one whole object; with 8 and 8 there are none. The closing blank line follows the last
// object, or bReserved when the count is 0, and is absent when the error ends the output.
INSTANTIATE_TEST_SUITE_P(
    Objects, ProviderPortPrinterTest,
    testing::Values(
        ProviderCase{"NoObjects", ProviderClaiming(0, 8, 8), {"\tbNumOfPDObjects: 0", "\tbReserved: 00h\n\n"}, false},
        ProviderCase{"TwoObjects",
                     kProviderPort,
                     {"\tbNumOfPDObjects: 2", "\tbReserved: 00h", "\t  dwPowerDataObject[0]: 0801912Ch",
                      "\t  dwPowerDataObject[1]: 0002D12Ch\n\n"},
                     false},
        // bLength covers one object: the second is not the descriptor's.
        ProviderCase{"ClaimsMoreThanItsLength",
                     ProviderClaiming(2, 12, 16),
                     {"\tbNumOfPDObjects: 2", "\tbReserved: 00h", "\t  dwPowerDataObject[0]: 0801912Ch",
                      "bNumOfPDObjects claims 2 PDOs; 1 lie inside the descriptor."},
                     true},
        // The set ends inside the second object.
        ProviderCase{"ClaimsMoreThanTheSetHolds",
                     ProviderClaiming(2, 16, 14),
                     {"\tbNumOfPDObjects: 2", "\tbReserved: 00h", "\t  dwPowerDataObject[0]: 0801912Ch",
                      "bNumOfPDObjects claims 2 PDOs; 1 lie inside the descriptor."},
                     true},
        ProviderCase{"ClaimsObjectsItHasNoRoomFor",
                     ProviderClaiming(255, 8, 8),
                     {"\tbNumOfPDObjects: 255", "\tbReserved: 00h",
                      "bNumOfPDObjects claims 255 PDOs; 0 lie inside the descriptor."},
                     true}),
    [](const testing::TestParamInfo<ProviderCase>& info) { return info.param.name; });

TEST(ProviderPortPrinterTest, ReservedCapabilityBitsAreShownShiftedDown) {
  Bytes bytes = kProviderPort;
  // 0xFFFD clears bit 1 alone, so the middle answer turns to NO and the outer two to YES. The
  // reserved part starts at bit 3: 0xFFFD shifted right by 3 is 1FFFh.
  Put16(bytes, 4, 0xFFFD);
  RecordingLog log;
  plug::PrintProviderPortCapabilityDescriptor(log, bytes);
  EXPECT_TRUE(log.Has("\t  Battery Charging: YES, USB Power Delivery: NO, USB Type-C\u2122 Current: YES, Reserved: 1FFFh"))
      << testing::PrintToString(log.Texts());
}

// ---- tables ----

TEST(PdTablesTest, PeakCurrentCodesAndChargingPolicyNames) {
  const std::vector<std::pair<uint32_t, uint32_t>> percent = {{0, 100}, {1, 130}, {2, 150}, {3, 200}};
  // The code is streamed into the message so that a failure tells which entry was wrong.
  for (const auto& [code, value] : percent) EXPECT_EQ(plug::GetPeakCurrentPercent(code), value) << code;
  // 4 is the first value past the table, and it must throw instead of yielding a default
  // percentage.
  EXPECT_THROW(plug::GetPeakCurrentPercent(4), std::out_of_range);
  // With the size fixed at four, the lookups of 0 to 3 below cover the whole table.
  EXPECT_EQ(plug::ChargingPolicyNames.size(), 4u);
  EXPECT_EQ(plug::ChargingPolicyNames.at(0), "USB Charging Only");
  EXPECT_EQ(plug::ChargingPolicyNames.at(1), "CPICCHighPF Charging");
  EXPECT_EQ(plug::ChargingPolicyNames.at(2), "eCPICCLowPF Charging");
  EXPECT_EQ(plug::ChargingPolicyNames.at(3), "No Device Charging");
}

}  // namespace
