// The port status word field by field: which differences the comparison
// logs, in which order and with which values, the range check of the slots,
// and the dump of each kind of port.
#include <gtest/gtest.h>

#include <corekit/exceptions.h>
#include <sshubtests/port_status.h>

#include "recording_log.h"

namespace {

using namespace sshub;
using ssdevtest::RecordingLog;

// One pair of port status words and the full text of each record their comparison must log. An
// empty list means the words may differ, but not in a field the comparison reads.
struct CompareCase {
  const char* name;
  uint32_t first;
  uint32_t second;
  std::vector<std::string> records;  // the info records, in order
};

class ComparePortStatusTest : public testing::TestWithParam<CompareCase> {};

// Severity is checked line by line, while the texts are gathered and compared as one list, so a
// missing, extra or reordered record fails the case.
TEST_P(ComparePortStatusTest, LogsOneRecordPerDifferingField) {
  const CompareCase& c = GetParam();
  RecordingLog log;
  ComparePortStatus(log, c.first, "Expected", c.second, "Actual");
  std::vector<std::string> texts;
  for (const auto& line : log.lines) {
    EXPECT_EQ(line.status, TEST_STATUS_INFO);
    texts.push_back(line.text);
  }
  EXPECT_EQ(texts, c.records) << c.name;
}

// The labels "Expected" and "Actual" are fixed here and must match those the test passes to
// ComparePortStatus. Argument a is the field's value in the first word, b its value in the second,
// both in decimal.
std::string Record(const char* field, unsigned a, unsigned b) {
  return std::string("Port status field compare fail:\nExpected Port Status field: ") + field + " = " +
         std::to_string(a) + "\nActual Port Status field: " + field + " = " + std::to_string(b) + "\n";
}

// The low half of a word is wPortStatus, the high half wPortChange. In 0x0263 bits 5 and 6 give
// link state 3; in 0x1C00 bits 10-12 give speed 7. The last word, 0x00F9167B, sets something in
// all thirteen fields: 0x167B holds link state 3 and speed 5, and 0x00F9 sets change bits 0 and
// 3-7. Tests are named by index because the case names contain spaces, which gtest does not
// accept, so reordering the cases renames the tests.
INSTANTIATE_TEST_SUITE_P(
    Words, ComparePortStatusTest,
    testing::Values(
        CompareCase{"equal words", 0x00410203u, 0x00410203u, {}},
        // wPortStatus bits 2, 13-15 and wPortChange bits 1, 2, 8-15 belong to no field.
        CompareCase{"bits outside the fields", 0x0000u, 0xFF06E004u, {}},
        CompareCase{"U3 against U0", 0x0263u, 0x0203u, {Record("PORT_LINK_STATE", 3, 0)}},
        CompareCase{"connection and its change, in slot order",
                    0x00010001u,
                    0x0u,
                    {Record("PORT_CONNECTION", 1, 0), Record("C_PORT_CONNECTION", 1, 0)}},
        CompareCase{"speed is three bits", 0x1C00u, 0x0400u, {Record("PORT_SPEED", 7, 1)}},
        CompareCase{"every field once",
                    0x00F9167Bu,
                    0x0u,
                    {Record("PORT_CONNECTION", 1, 0), Record("PORT_ENABLED", 1, 0), Record("PORT_OVERCURRENT", 1, 0),
                     Record("PORT_RESET", 1, 0), Record("PORT_LINK_STATE", 3, 0), Record("PORT_POWER", 1, 0),
                     Record("PORT_SPEED", 5, 0), Record("C_PORT_CONNECTION", 1, 0),
                     Record("C_PORT_OVERCURRENT", 1, 0), Record("C_PORT_RESET", 1, 0),
                     Record("C_BH_PORT_RESET", 1, 0), Record("C_PORT_LINK_STATE", 1, 0),
                     Record("C_PORT_CONFIG_ERROR", 1, 0)}}),
    [](const testing::TestParamInfo<CompareCase>& info) { return "Case" + std::to_string(info.index); });

TEST(PortStatusFieldTest, ASlotOutsideTheThirteenThrows) {
  CPortStatusField field(0x1u, "Initial State");
  // Slots run from 0 to 12, so 13 is the first index that must be refused.
  EXPECT_THROW(field.AddBitfield<CPortStatusField::PortConnection>(13), KXRunTimeException);
  try {
    field.AddBitfield<CPortStatusField::PortConnection>(200);
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(),
                 "Code mistake: port status bitfield out of range in CPortStatusField::AddBitfield()... This should "
                 "never happen!");
  }
  // A slot refilled holds the new field over the same word.
  field.AddBitfield<CPortStatusField::PortPower>(0);
  EXPECT_EQ(field.Field(0)->GetName(), "PORT_POWER");
  // The word 0x1 has only bit 0 set. PORT_POWER reads bit 9 and gives 0, where a connection field
  // would give 1.
  EXPECT_EQ(field.Field(0)->GetValue(), 0u);
  // Reading past the last slot yields null, whereas adding there throws.
  EXPECT_EQ(field.Field(13), nullptr);
}

struct DumpCase {
  PortKind kind;
  uint32_t word;
  const char* text;
};

class PortStatusTextTest : public testing::TestWithParam<DumpCase> {};

TEST_P(PortStatusTextTest, NamesTheBitsOfItsKind) { EXPECT_EQ(PortStatusText(GetParam().kind, GetParam().word), GetParam().text); }

// The kind decides which bits are read: connect change is bit 16 for both hub kinds but bit 17
// (CSC) for the xHCI port. In 0x00050106 bit 8 is set too, yet the USB 2 text does not show it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PortStatusTextTest,
    testing::Values(
        // Bits 0, 1 and 9 of wPortStatus, bits 0 and 6 of wPortChange.
        DumpCase{PortKind::SuperSpeedHub, 0x00410203u,
                 "Enhanced SS HUB PORT: 0x00410203\n - Status:  Connect=1, Enable=1, LinkState=0\n - Change:  "
                 "Connect=1, LinkState=1"},
        DumpCase{PortKind::Usb2Hub, 0x00050106u,
                 "USB 2 HUB PORT: 0x00050106\n - Status:  Connect=0, Enable=1, Suspend=1\n - Change:  Connect=1, "
                 "Enable=0, Suspend=1"},
        // PORTSC: CCS, PLS 3, CSC, PLC.
        DumpCase{PortKind::XhciRoot, 0x00420061u,
                 "XHCI HOST PORT: 0x00420061\n - Status:  CCS=1, PED=0, PLS=3\n - Change:  CSC=1, PEC=0, PLC=1"}));

}  // namespace
