// The Billboard Capability and Alternate Mode Capability descriptors, field
// by field, over annotated byte fixtures: which rows each fault logs, the
// lines that explain it, and that nothing beyond the descriptor is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kxtest/param_names.h>

#include "bb_fixtures.h"

namespace capability_test {

using namespace bbtest;

struct Line {
  TEST_STATUS status;
  std::string text;
};

struct CapabilityCase {
  const char* name;
  Capability capability;
  std::vector<uint32_t> failed;  // rows at fail, in order
  std::vector<Line> lines;       // lines that must be there at that status
  std::vector<std::string> absent = {};
};

Capability With(void (*change)(Capability&)) {
  Capability c;
  change(c);
  return c;
}

std::array<uint8_t, 32> Pairs(std::initializer_list<std::pair<uint32_t, uint8_t>> modes) {
  std::array<uint8_t, 32> pairs{};
  for (const auto& [mode, state] : modes) pairs[mode / 4] |= static_cast<uint8_t>(state << (2 * (mode % 4)));
  return pairs;
}

const CapabilityCase kCases[] = {
    {"Sound",
     Capability{},
     {},
     {{TEST_STATUS_INFO, "Billboard Descriptor Length = 48"},
      {TEST_STATUS_INFO, "bcdVersion: 1.21 (0121h)"},
      {TEST_STATUS_INFO, "Alternate Mode state [0]: 3 (SUCCESSFUL)."},
      {TEST_STATUS_INFO, "  (Not valid, since the preferred alternate mode state is SUCCESSFUL.)"},
      {TEST_STATUS_INFO, "sAlternateModes[0].wSVID = FF01h"},
      {TEST_STATUS_INFO, "sAlternateModes[0].iAlternateModeString = 07h"}}},
    // Two modes held in 48 bytes: the length, both explaining lines (plural),
    // and the second mode's entry reported as missing instead of read.
    {"LengthShortForTwoModes",
     With([](Capability& c) { c.modes = 2, c.length = 48; }),
     {BB_3_1_6_2_2},
     {{TEST_STATUS_ERROR, "Billboard Descriptor Length = 48"},
      {TEST_STATUS_ERROR,
       "Descriptor length does not match up with number of alternate modes: bLength=48, bNumberOfAlternateModes=2."},
      {TEST_STATUS_ERROR, "For 2 alternate modes, the length should be 52."},
      {TEST_STATUS_ERROR, "sAlternateModes[1]: not present in the descriptor."}},
     {"sAlternateModes[1].wSVID = FF02h"}},
    {"LengthWrongForOneMode",
     With([](Capability& c) { c.length = 52; }),
     {BB_3_1_6_2_2},
     {{TEST_STATUS_ERROR, "For 1 alternate mode, the length should be 48."}}},
    // No modes: every bit pair is an invalid mode, and no preferred mode can be right.
    {"NoModes",
     With([](Capability& c) { c.modes = 0, c.configured = Pairs({{0, 1}, {5, 2}}); }),
     {BB_3_1_6_2_6, BB_3_1_6_2_9, BB_3_1_6_2_9},
     {{TEST_STATUS_ERROR, "bPreferredAlternateMode: 0"},
      {TEST_STATUS_ERROR, "Mode state for an invalid Alternate Mode: Mode = 0 (Number of Alt modes: 0), state = 1."},
      {TEST_STATUS_ERROR, "Mode state for an invalid Alternate Mode: Mode = 5 (Number of Alt modes: 0), state = 2."}},
     {"Alternate Mode state [", "sAlternateModes["}},
    {"PreferredEqualToModes", With([](Capability& c) { c.preferred = 1; }), {BB_3_1_6_2_6}, {}},
    {"FiftyThreeModes",
     With([](Capability& c) { c.modes = 53, c.length = 255; }),
     {BB_3_1_6_2_2, BB_3_1_6_2_5},
     {{TEST_STATUS_ERROR, "bNumberOfAlternateModes: 53"},
      {TEST_STATUS_INFO, "sAlternateModes[51].wSVID = FF34h"},
      {TEST_STATUS_ERROR, "sAlternateModes[52]: not present in the descriptor."}}},
    // Modes beyond the 128 pairs of bmConfigured and beyond the bytes held.
    {"MoreModesThanPairs",
     With([](Capability& c) { c.modes = 200, c.length = 255, c.preferred = 150; }),
     {BB_3_1_6_2_2, BB_3_1_6_2_5},
     {{TEST_STATUS_INFO, "Alternate Mode state [127]: 3 (SUCCESSFUL)."},
      {TEST_STATUS_ERROR, "Alternate Mode state [128]: not present in the descriptor."},
      {TEST_STATUS_ERROR, "sAlternateModes[52]: not present in the descriptor."},
      {TEST_STATUS_ERROR, "sAlternateModes[199]: not present in the descriptor."}},
     {"  (Not valid", "sAlternateModes[52].wSVID"}},
    {"Version10",
     With([](Capability& c) { c.version = 0x0000; }),
     {BB_3_1_6_2_10},
     {{TEST_STATUS_ERROR, "bcdVersion: 0.00 (0000h)"},
      {TEST_STATUS_ERROR,
       "This device supports billboard class specification 1.0. The billboard specification 1.0 has been replaced by "
       "version 1.21."}}},
    {"Version11",
     With([](Capability& c) { c.version = 0x0110; }),
     {BB_3_1_6_2_10},
     {{TEST_STATUS_ERROR, "bcdVersion: 1.10 (0110h)"},
      {TEST_STATUS_ERROR,
       "This device supports billboard class specification 1.1. The billboard specification 1.1 has been replaced by "
       "version 1.21."}}},
    {"Version12", With([](Capability& c) { c.version = 0x0120; }), {BB_3_1_6_2_10},
     {{TEST_STATUS_ERROR, "bcdVersion: 1.20 (0120h)"}}, {"This device supports"}},
    {"VconnClass7Required",
     With([](Capability& c) { c.vconn = 0x0007; }),
     {BB_3_1_6_2_7},
     {{TEST_STATUS_ERROR, "VCONN Power: 7"}, {TEST_STATUS_INFO, "VCONN Power Not Required: FALSE"}}},
    {"VconnClass7NotRequired",
     With([](Capability& c) { c.vconn = 0x8007; }),
     {},
     {{TEST_STATUS_INFO, "VCONN Power: 7 (ignored since VCONN Power not required)"},
      {TEST_STATUS_INFO, "VCONN Power Not Required: TRUE"}}},
    {"VconnClass6Required", With([](Capability& c) { c.vconn = 0x0006; }), {}, {{TEST_STATUS_INFO, "VCONN Power: 6"}}},
    {"VconnReservedBits",
     With([](Capability& c) { c.vconn = 0x4008; }),
     {BB_3_1_6_2_8},
     {{TEST_STATUS_ERROR, "VCONN Power Reserved: 2049"}}},
    {"PairOfModeFiveOfThree",
     With([](Capability& c) { c.modes = 3, c.configured = Pairs({{0, 3}, {1, 1}, {2, 0}, {5, 2}}); }),
     {BB_3_1_6_2_9},
     {{TEST_STATUS_INFO, "Alternate Mode state [1]: 1 (ERROR: NOT ATTEMPTED)."},
      {TEST_STATUS_INFO, "Alternate Mode state [2]: 0 (ERROR: UNSPECIFIED)."},
      {TEST_STATUS_ERROR, "Mode state for an invalid Alternate Mode: Mode = 5 (Number of Alt modes: 3), state = 2."}}},
    {"LastPairSet",
     With([](Capability& c) { c.configured = Pairs({{0, 2}, {127, 1}}); }),
     {BB_3_1_6_2_9},
     {{TEST_STATUS_INFO, "Alternate Mode state [0]: 2 (ERROR: ATTEMPTED)."},
      {TEST_STATUS_ERROR, "Mode state for an invalid Alternate Mode: Mode = 127 (Number of Alt modes: 1), state = 1."}},
     {"  (Not valid"}},
    {"FailureInfoReserved",
     With([](Capability& c) { c.failureInfo = 0x05; }),
     {BB_3_1_6_2_11},
     {{TEST_STATUS_INFO, "bAdditionalFailureInfo - Failed Due To Lack of Power: TRUE"},
      {TEST_STATUS_ERROR, "bAdditionalFailureInfo - Reserved: 1"}}},
    {"FailureInfoBitOne", With([](Capability& c) { c.failureInfo = 0x02; }), {},
     {{TEST_STATUS_INFO, "bAdditionalFailureInfo - Failed Due To Lack of Power: FALSE"}}},
    {"ReservedByte", With([](Capability& c) { c.reserved = 0x80; }), {BB_3_1_6_2_12},
     {{TEST_STATUS_ERROR, "Reserved = 80h"}}},
    // Shorter than its fixed part: the missing fields read as 0, never past it.
    {"CutBeforeVersion",
     With([](Capability& c) { c.length = 20; }),
     {BB_3_1_6_2_2, BB_3_1_6_2_10},
     {{TEST_STATUS_ERROR, "bcdVersion: 0.00 (0000h)"},
      {TEST_STATUS_ERROR, "sAlternateModes[0]: not present in the descriptor."}}},
};

class BillboardCapabilityTest : public testing::TestWithParam<CapabilityCase> {};

TEST_P(BillboardCapabilityTest, LogsItsRowsAndLines) {
  const CapabilityCase& c = GetParam();
  RecordingLog log;
  FakeDevice device;
  const Bytes bytes = c.capability.Build();
  // An exact-size copy: a read past it is a sanitizer finding.
  const std::vector<uint8_t> exact(bytes);
  bb::Billboard_CheckBillboardCapabilityDescriptor(log, device.Services(), exact);
  EXPECT_EQ(log.Failed(), c.failed);
  for (const Line& line : c.lines) EXPECT_TRUE(log.Has(line.status, line.text)) << line.text;
  for (const std::string& part : c.absent) EXPECT_EQ(log.Count(part), 0u) << part;
  // A failed rule's row follows the line that shows it.
  if (!c.failed.empty() && c.failed.front() == BB_3_1_6_2_2) {
    EXPECT_EQ(log.After(std::string("For ") + std::to_string(c.capability.modes) + " alternate mode" +
                        (c.capability.modes == 1 ? "" : "s") + ", the length should be " +
                        std::to_string(44 + 4 * c.capability.modes) + "."),
              "row 54 fail");
  }
  EXPECT_EQ(log.lines.front().style, bb::Style::Heading);
  EXPECT_EQ(log.lines.front().text, "Checking Billboard Capability descriptor.");
}

INSTANTIATE_TEST_SUITE_P(Cases, BillboardCapabilityTest, testing::ValuesIn(kCases), kxtest::CaseName());

// The string fields are recommendations: a zero or unreadable index is a
// warning row of its own, and the check goes on with the next field.
TEST(BillboardCapabilityStringsTest, ZeroAndUnreadableIndexesWarn) {
  RecordingLog log;
  FakeDevice device;
  device.strings = {6};
  Capability c;
  c.urlString = 0;
  bb::Billboard_CheckBillboardCapabilityDescriptor(log, device.Services(), c.Build());
  EXPECT_EQ(log.Failed(), std::vector<uint32_t>{});
  EXPECT_EQ(log.Warned(), (std::vector<uint32_t>{BB_3_1_6_2_4, BB_3_1_6_2_13}));
  EXPECT_TRUE(log.Has(TEST_STATUS_INFO, "iAdditionalInfoURL = 00h"));
  EXPECT_TRUE(log.Has(TEST_STATUS_INFO, "  String index is zero for a recommended string descriptor."));
  const LoggedLine* red = log.Find("Unable to retrieve string descriptor. Index: 7. (Status = 0x80004008)");
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->style, bb::Style::Red);
  EXPECT_EQ(red->status, TEST_STATUS_INFO);
  EXPECT_EQ(device.asked, std::vector<std::string>{"string 7"}) << "index 0 is never read";
  EXPECT_TRUE(log.Has(TEST_STATUS_INFO, "bAdditionalFailureInfo - Failed Due To Lack of Power: FALSE"));
}

TEST(BillboardCapabilityStringsTest, NullNameThrows) {
  RecordingLog log;
  FakeDevice device;
  try {
    bb::ValidateStringDescriptor(log, device.Services(), 1, nullptr, BB_3_1_1_5);
    FAIL() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "ValidateStringDescriptor: String Descriptor Name is NULL");
  }
}

struct AlternateCase {
  const char* name;
  Bytes descriptor;
  uint8_t modes;
  std::vector<uint32_t> failed;
  std::vector<Line> lines;
};

const AlternateCase kAlternateCases[] = {
    {"Sound", AlternateMode(1), 2, {},
     {{TEST_STATUS_INFO, "Alternate Mode Descriptor bIndex = 1\n"}, {TEST_STATUS_INFO, "dwAlternateModeVdo = 0x00000445"}}},
    {"IndexEqualToModes", AlternateMode(2), 2, {BB_3_1_6_3_4}, {{TEST_STATUS_ERROR, "Alternate Mode Descriptor bIndex = 2\n"}}},
    {"NoModes", AlternateMode(0), 0, {BB_3_1_6_3_4}, {}},
    {"Length9", AlternateMode(0, 9), 1, {BB_3_1_6_3_2}, {{TEST_STATUS_ERROR, "Alternate Mode Capability Descriptor Length = 9"}}},
    // Too short for its VDO: shown as 0, nothing past it read.
    {"Length6", AlternateMode(0, 6), 1, {BB_3_1_6_3_2}, {{TEST_STATUS_INFO, "dwAlternateModeVdo = 0x00000000"}}},
    {"CapabilityType", Bytes{8, 0x10, 0x0E, 0, 0, 0, 0, 0}, 1, {BB_3_1_6_3_3},
     {{TEST_STATUS_ERROR, "Device Capability Descriptor Type = 0Eh"}}},
    {"DescriptorType", Bytes{8, 0x11, 0x0F, 0, 0, 0, 0, 0}, 1, {}, {{TEST_STATUS_ERROR, "Alternate Mode Descriptor Type = 11h"}}},
};

class BillboardAlternateModeTest : public testing::TestWithParam<AlternateCase> {};

TEST_P(BillboardAlternateModeTest, LogsItsRowsAndLines) {
  const AlternateCase& c = GetParam();
  RecordingLog log;
  bb::Billboard_CheckAlternateModeCapabilityDescriptor(log, c.descriptor, c.modes);
  EXPECT_EQ(log.Failed(), c.failed);
  for (const Line& line : c.lines) EXPECT_TRUE(log.Has(line.status, line.text)) << line.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, BillboardAlternateModeTest, testing::ValuesIn(kAlternateCases), kxtest::CaseName());

TEST(BillboardCapabilityNullTest, NoDescriptorThrowsItsMessage) {
  RecordingLog log;
  FakeDevice device;
  EXPECT_THROW(bb::Billboard_CheckBillboardCapabilityDescriptor(log, device.Services(), {}), KXRunTimeException);
  EXPECT_THROW(bb::Billboard_CheckAlternateModeCapabilityDescriptor(log, {}, 1), KXRunTimeException);
  // Bytes with no length are no descriptor either.
  const Bytes some = Capability{}.Build();
  const std::span<const uint8_t> none(some.data(), 0);
  EXPECT_THROW(bb::Billboard_CheckBillboardCapabilityDescriptor(log, device.Services(), none), KXRunTimeException);
  EXPECT_THROW(bb::Billboard_CheckAlternateModeCapabilityDescriptor(log, none, 1), KXRunTimeException);
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace capability_test
