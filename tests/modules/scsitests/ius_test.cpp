// The information units: builders byte for byte, the names, the tag
// counter, and every field of every received-unit check failing on its own,
// at high speed and at SuperSpeed, with the row it names.
#include <gtest/gtest.h>

#include <scsitests/ius.h>

#include "recording_log.h"

namespace {

using namespace uas;
using uastest::Bytes;
using uastest::RecordingLog;

// One row of the table test: the opcode handed to BuildCommandIU and the leading CDB bytes it must
// produce. The test pads the list with zeros to 16 bytes, so a row stops at the end of its
// command.
struct CdbCase {
  uint8_t opcode;
  Bytes cdb;  // CDB bytes 0.. as built (the rest of the 16 are zero)
};

class BuildCommandIuTest : public testing::TestWithParam<CdbCase> {};

TEST_P(BuildCommandIuTest, HeaderAndCdbAsTheTableSays) {
  CommandIu iu;
  // The 0xEE fill makes a zero count as written: a byte the builder skipped would still read 0xEE
  // and break the comparison.
  iu.fill(0xEE);
  ASSERT_EQ(BuildCommandIU(iu, GetParam().opcode, 0x0102), 0);
  // Tag 0x0102 lands high byte first in bytes 2 and 3. Bytes 8 to 15 are the LUN, which stays zero
  // until SetIULun fills it.
  const Bytes header{0x01, 0x00, 0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(iu.begin(), iu.begin() + 16), header);
  Bytes cdb(16, 0);
  // Laying the short list over 16 zeros lets the bytes after the command be compared too: for
  // opcode 0xFF the expected CDB is 0xFF followed by fifteen zeros.
  std::copy(GetParam().cdb.begin(), GetParam().cdb.end(), cdb.begin());
  EXPECT_EQ(Bytes(iu.begin() + 16, iu.end()), cdb);
}

// The non-zero parameters are big-endian fields. INQUIRY (0x12) asks for 0xE0 = 224 bytes,
// WRITE(10) (0x2A) has LBA 1 in bytes 2 to 5 and one block in bytes 7 and 8, and REPORT LUNS
// (0xA0) allows 0xFF = 255 bytes in bytes 6 to 9.
INSTANTIATE_TEST_SUITE_P(
    Opcodes, BuildCommandIuTest,
    testing::Values(CdbCase{0x00, {0, 0, 0, 0, 0, 0}}, CdbCase{0x12, {0x12, 0, 0, 0, 0xE0, 0}},
                    CdbCase{0x25, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                    CdbCase{0x2A, {0x2A, 0, 0, 0, 0, 0x01, 0, 0, 0x01, 0}},
                    CdbCase{0xA0, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0}}, CdbCase{0xFF, {0xFF}}));

TEST(BuildCommandIuRefusal, AnOpcodeOutsideTheTableWritesNothing) {
  CommandIu iu;
  iu.fill(0xEE);
  EXPECT_EQ(BuildCommandIU(iu, 0x28, 1), kFailed);
  // Byte 0 starts the header and byte 16 starts the CDB. Both must keep the fill, so the opcode
  // has to be looked up before either part is written.
  EXPECT_EQ(iu[0], 0xEE);
  EXPECT_EQ(iu[16], 0xEE);
}

TEST(IuFields, TagAndLunGoWhereTheLayoutSays) {
  CommandIu iu{};
  // Two different byte values are used so that a swapped byte order would show.
  SetIUTag(iu, 0xA1B2);
  EXPECT_EQ(iu[2], 0xA1);
  EXPECT_EQ(iu[3], 0xB2);
  SetIULun(iu, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(Bytes(iu.begin() + 8, iu.begin() + 16), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  Bytes tiny{0xEE, 0xEE};
  SetIUTag(tiny, 0x0102);  // too short for a tag: left alone
  EXPECT_EQ(tiny, (Bytes{0xEE, 0xEE}));
}

TEST(TaskManagementIu, BuiltByteForByte) {
  TaskManagementIu iu;
  iu.fill(0xEE);
  // The arguments after the buffer are the function (byte 4), the unit's own tag (bytes 2 and 3)
  // and the tag of the task it acts on (bytes 6 and 7), both tags high byte first.
  ASSERT_EQ(BuildTaskManagementIU(iu, 0x02, 0x0304, 0x0123), 0);
  EXPECT_EQ(Bytes(iu.begin(), iu.end()), (Bytes{0x05, 0, 0x03, 0x04, 0x02, 0, 0x01, 0x23, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(TaskManagementIu, FunctionOrTagZeroIsRefusedAndNothingWritten) {
  // Each pair has exactly one bad argument, function 0 with a usable tag and then a usable
  // function with tag 0, so each refusal is proved by itself.
  for (const auto& [function, tag] : {std::pair<uint8_t, uint16_t>{0, 5}, {0x01, 0}}) {
    TaskManagementIu iu;
    iu.fill(0xEE);
    EXPECT_EQ(BuildTaskManagementIU(iu, function, tag, 7), kFailed);
    EXPECT_EQ(iu[0], 0xEE);
    EXPECT_EQ(iu[4], 0xEE);
  }
}

TEST(TagCounter, WrapsToTheFirstAfterTheLast) {
  // Both bounds belong to the range, so 1 to 3 gives three tags before the counter starts again.
  CTagCounter counter(1, 3);
  std::vector<uint16_t> tags;
  for (int i = 0; i < 5; ++i) tags.push_back(counter.NextTag());
  EXPECT_EQ(tags, (std::vector<uint16_t>{1, 2, 3, 1, 2}));
  // GetTag looks ahead without using up a tag: the last one handed out was 2, and 3 is the one
  // NextTag would give now.
  EXPECT_EQ(counter.GetTag(), 3);
  // 0xFFFF is the largest uint16_t, so adding one first and comparing afterwards would roll over
  // to 0 and miss the wrap. Tag 0 must not appear, as BuildTaskManagementIU refuses it.
  CTagCounter top(0xFFFE, 0xFFFF);  // the last tag of all still wraps
  EXPECT_EQ(top.NextTag(), 0xFFFE);
  EXPECT_EQ(top.NextTag(), 0xFFFF);
  EXPECT_EQ(top.NextTag(), 0xFFFE);
}

TEST(Names, StatusesIuIdsAndResponseCodes) {
  EXPECT_STREQ(StatusName(0x00), "STATUS_GOOD");
  EXPECT_STREQ(StatusName(0x02), "STATUS_CHECK_CONDITION");
  EXPECT_STREQ(StatusName(0x04), "STATUS_CONDITION_MET");
  EXPECT_STREQ(StatusName(0x08), "STATUS_BUSY");
  EXPECT_STREQ(StatusName(0x18), "STATUS_RESERVATION_CONFLICT");
  EXPECT_STREQ(StatusName(0x28), "STATUS_TASK_SET_FULL");
  EXPECT_STREQ(StatusName(0x30), "STATUS_TASK_SET_FULL");
  EXPECT_STREQ(StatusName(0x40), "STATUS_TASK_SET_ABORTED");
  EXPECT_STREQ(StatusName(0x01), "*invalid status code*");
  // The index is the IU id. Ids 0 and 2 lie inside the range without a name, and 8 is the first
  // past the last known one; these get the fallback text rather than a null pointer.
  const char* const ids[] = {"Unknown IU ID",      "Command IU",    "Unknown IU ID",  "Sense IU",
                             "Response IU",        "Task Management IU", "Read Ready IU", "Write Ready IU",
                             "Unknown IU ID"};
  for (uint16_t id = 0; id < 9; ++id) EXPECT_STREQ(IuIdName(id), ids[id]) << id;
  EXPECT_STREQ(ResponseCodeName(0x00), "COMPLETE");
  EXPECT_STREQ(ResponseCodeName(0x02), "INVALID INFORMATION UNIT");
  EXPECT_STREQ(ResponseCodeName(0x04), "FUNCTION NOT SUPPORTED");
  EXPECT_STREQ(ResponseCodeName(0x05), "FAILED");
  EXPECT_STREQ(ResponseCodeName(0x08), "SUCCEEDED");
  EXPECT_STREQ(ResponseCodeName(0x09), "INCORRECT LOGICAL UNIT NUMBER");
  EXPECT_STREQ(ResponseCodeName(0x0A), "OVERLAPPED TAG ATTEMPTED");
  // A code in a gap of the table gets a fallback text, so the result can be put into a log line
  // without a check.
  EXPECT_STREQ(ResponseCodeName(0x03), "Unknown code");
}

TEST(Names, LoggedLines) {
  RecordingLog log;
  LogSenseStatus(log, 0x30, "Read Capacity");
  LogIUId(log, 4);
  // Both lines end with the raw number in decimal, so 0x30 reads as 48.
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"SIU Status Read Capacity is STATUS_TASK_SET_FULL (48)\n",
                                                   "IU ID = Response IU (4)\n"}));
  // Naming a status is only reporting: a status other than GOOD is still logged at info level, and
  // judging it is left to the CheckSenseIU family.
  EXPECT_EQ(log.TextsAt(TEST_STATUS_INFO).size(), 2u);
}

TEST(AnyNonZeroTest, LooksAtTheFirstCountBytesOnly) {
  // The only non-zero byte is the last, so a count of 3 stops just short of it and a count of 4
  // just reaches it.
  const Bytes bytes{0, 0, 0, 1};
  EXPECT_FALSE(AnyNonZero(bytes, 3));
  EXPECT_TRUE(AnyNonZero(bytes, 4));
  EXPECT_TRUE(AnyNonZero(bytes, 200));  // never past the bytes there are
  EXPECT_FALSE(AnyNonZero(Bytes{}, 4));
}

// ---- Sense IU ----

CommandIu Command(uint8_t opcode = 0x00, uint16_t tag = 0x0105) {
  // The default tag 0x0105 is shared with GoodSense and with the ready units below. The checks
  // compare the tags of the two units, so these defaults must change together.
  CommandIu iu{};
  (void)BuildCommandIU(iu, opcode, tag);
  return iu;
}

// A Sense IU that passes every check against Command() with its default tag. The fault tests spoil
// one byte of it, so whatever is logged comes from that byte alone.
Bytes GoodSense(uint16_t tag = 0x0105) {
  Bytes iu(16, 0);
  iu[0] = kSenseIuId;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
  // Bytes 5 and 15 are non-zero on purpose: a reserved-field check that reached too far would fail
  // even the good unit.
  iu[5] = 0x11;   // status qualifier: not checked
  iu[15] = 0x12;  // sense data length: not checked
  return iu;
}

TEST(SenseIu, AGoodOneLogsNothing) {
  // The speed chooses between high-speed and SuperSpeed rows: 2 stands for high speed, 3 and above
  // for SuperSpeed.
  for (uint32_t speed : {2u, 3u}) {
    RecordingLog log;
    EXPECT_EQ(CheckSenseIU(log, Command(), GoodSense(), speed, CommandKind::NonData), 0);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(log.rows.empty());
  }
}

// One spoiled byte: `value` replaces the byte at `offset` of a good Sense IU. The command kind and
// the speed matter because the row named can depend on them.
struct SenseFault {
  const char* name;
  size_t offset;
  uint8_t value;
  CommandKind kind;
  uint32_t speed;
  std::string line;
  std::vector<uint32_t> rows;
};

class SenseIuFieldTest : public testing::TestWithParam<SenseFault> {};

TEST_P(SenseIuFieldTest, OneFieldFailsWithItsLineAndRow) {
  const SenseFault& f = GetParam();
  Bytes sense = GoodSense();
  sense[f.offset] = f.value;
  RecordingLog log;
  EXPECT_EQ(CheckSenseIU(log, Command(), sense, f.speed, f.kind), kFailed);
  // The whole log is compared, not searched, so a second check firing on the same byte would fail
  // the test.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{f.line});
  EXPECT_EQ(log.StatusOf(f.line), TEST_STATUS_ERROR);
  EXPECT_EQ(log.rows, f.rows);
}

const char* const kNotSense = "VA_01 & VA_05: IUID is not Sense IU ID\n";
const char* const kNotGood = "VA_01 & VA_05: Status is not GOOD\n";
const char* const kSenseReserved = "VA_02: Reserved fields in the SIU are non-zero\n";

// A wrong id names a row by command kind and speed: 1207 and 1208 for no data, 1209 and 1210 for
// data out, 1211 and 1212 for data in, high speed first. A wrong tag names 1228 at high speed and
// 1227 at SuperSpeed. Status (1260) and reserved bytes (1243) have one row for both. Speed 4 takes
// the SuperSpeed row like 3. Offsets 1, 7 and 13 include the first and last reserved bytes
// checked.
INSTANTIATE_TEST_SUITE_P(
    Fields, SenseIuFieldTest,
    testing::Values(
        SenseFault{"IdNonDataHs", 0, 0x04, CommandKind::NonData, 2, kNotSense, {1207}},
        SenseFault{"IdNonDataSs", 0, 0x04, CommandKind::NonData, 3, kNotSense, {1208}},
        SenseFault{"IdDataOutHs", 0, 0x07, CommandKind::DataOut, 2, kNotSense, {1209}},
        SenseFault{"IdDataOutSs", 0, 0x07, CommandKind::DataOut, 4, kNotSense, {1210}},
        SenseFault{"IdDataInHs", 0, 0x06, CommandKind::DataIn, 2, kNotSense, {1211}},
        SenseFault{"IdDataInSs", 0, 0x06, CommandKind::DataIn, 3, kNotSense, {1212}},
        SenseFault{"TagHighByteHs", 2, 0x02, CommandKind::NonData, 2, "VH_05: Tags of SIU and CIU do not match\n", {1228}},
        SenseFault{"TagLowByteSs", 3, 0x06, CommandKind::NonData, 3, "VS_09: Tags of SIU and CIU did not match\n", {1227}},
        SenseFault{"StatusHs", 6, 0x02, CommandKind::DataOut, 2, kNotGood, {1260}},
        SenseFault{"StatusSs", 6, 0x28, CommandKind::DataIn, 3, kNotGood, {1260}},
        SenseFault{"Byte1", 1, 0x80, CommandKind::NonData, 2, kSenseReserved, {1243}},
        SenseFault{"Byte7", 7, 0x01, CommandKind::NonData, 3, kSenseReserved, {1243}},
        SenseFault{"Byte13", 13, 0x01, CommandKind::DataIn, 2, kSenseReserved, {1243}}),
    [](const testing::TestParamInfo<SenseFault>& info) { return std::string(info.param.name); });

// A Sense IU cut to 8 bytes still has its byte 7 checked.
TEST(SenseIu, TheReservedByteSevenOfAnEightByteIuIsChecked) {
  Bytes sense = GoodSense();
  // Bytes 8 to 13 are now gone, so the reserved check has to cover the bytes that arrived instead
  // of demanding all of them.
  sense.resize(8);
  sense[7] = 0x01;
  RecordingLog log;
  EXPECT_EQ(CheckSenseIU(log, Command(), sense, 3, CommandKind::NonData), kFailed);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{1243});
}

TEST(SenseIu, ReservedBytesPastThirteenAreNotChecked) {
  Bytes sense = GoodSense();
  // Byte 14 is the high byte of the sense data length, so a unit announcing sense data must not
  // fail as having reserved bits set.
  sense[14] = 0xFF;
  RecordingLog log;
  EXPECT_EQ(CheckSenseIU(log, Command(), sense, 3, CommandKind::NonData), 0);
}

TEST(SenseIu, CheckConditionForReportLunsNamesBothRows) {
  // Tag 7 is given to both units, which keeps the tag check quiet and leaves only the status to
  // fail.
  Bytes sense = GoodSense(7);
  sense[6] = kStatusCheckCondition;
  RecordingLog log;
  EXPECT_EQ(CheckSenseIU(log, Command(0xA0, 7), sense, 3, CommandKind::DataIn), kFailed);
  // Row 1260 comes first, as for any status but GOOD; 1259 is added because the command is REPORT
  // LUNS. The same status for TEST UNIT READY names 1260 alone.
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{1260, 1259}));
}

TEST(SenseIu, EveryFieldIsCheckedInOrder) {
  // Wrong id, reserved byte 1 set, tag 0x0909 instead of 0x0105, status 2. No failure stops the
  // later checks, and the reserved bytes are judged last although byte 1 precedes the tag.
  const Bytes sense{0x01, 0x01, 0x09, 0x09, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  RecordingLog log;
  EXPECT_EQ(CheckSenseIU(log, Command(), sense, 2, CommandKind::NonData), kFailed);
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{1207, 1228, 1260, 1243}));
}

TEST(SenseIu, ANothingReadFailsWithoutReadingPastIt) {
  RecordingLog log;
  // The command's tag is zero here. With no bytes at all, only the id row is named; the absent
  // status and reserved bytes add no row.
  EXPECT_EQ(CheckSenseIU(log, Command(0x00, 0), Bytes{}, 3, CommandKind::NonData), kFailed);
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{1208}));
}

// ---- Response IU ----

TaskManagementIu Tmiu(uint16_t tag = 0x0203) {
  // Tag 0x0203 is the one GoodResponse carries in bytes 2 and 3, so the two pass together by
  // default.
  TaskManagementIu iu{};
  (void)BuildTaskManagementIU(iu, 0x02, tag, 0);
  return iu;
}

// Bytes 4 to 6 hold non-zero filler to show that they are not treated as reserved. The response
// code is byte 7.
Bytes GoodResponse(uint8_t code = 0x00) { return {kResponseIuId, 0, 0x02, 0x03, 0xAA, 0xBB, 0xCC, code}; }

TEST(ResponseIu, CompleteAndSucceededPass) {
  for (uint8_t code : {0x00, 0x08}) {
    RecordingLog log;
    EXPECT_EQ(CheckResponseIU(log, Tmiu(), GoodResponse(code), 3), 0) << int(code);
    EXPECT_TRUE(log.lines.empty());
  }
}

TEST(ResponseIu, AnotherCodeNamesItThenFails) {
  RecordingLog log;
  EXPECT_EQ(CheckResponseIU(log, Tmiu(), GoodResponse(0x09), 2), kFailed);
  // The line naming the code comes before the verdict, so a reader of the log sees what the device
  // answered. Only the verdict brings a row.
  EXPECT_EQ(log.Texts(),
            (std::vector<std::string>{"Response Code = 0x9 INCORRECT LOGICAL UNIT NUMBER\n",
                                      "VA_04: The Response code isn't set to FUNCTION COMPLETE or FUNCTION SUCCEEDED\n"}));
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{1260}));
}

// Like SenseFault, but each fault names exactly one row and no command kind is involved.
struct ResponseFault {
  const char* name;
  size_t offset;
  uint8_t value;
  uint32_t speed;
  std::string line;
  uint32_t row;
};

class ResponseIuFieldTest : public testing::TestWithParam<ResponseFault> {};

TEST_P(ResponseIuFieldTest, OneFieldFails) {
  const ResponseFault& f = GetParam();
  Bytes response = GoodResponse();
  response[f.offset] = f.value;
  RecordingLog log;
  EXPECT_EQ(CheckResponseIU(log, Tmiu(), response, f.speed), kFailed);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{f.line});
  EXPECT_EQ(log.rows, std::vector<uint32_t>{f.row});
}

// The id and tag rows again depend on the speed. TagHs turns the tag into 0x0204 and TagSs into
// 0x0003, so each of the two tag bytes is shown to be compared.
INSTANTIATE_TEST_SUITE_P(
    Fields, ResponseIuFieldTest,
    testing::Values(ResponseFault{"IdHs", 0, 0x03, 2, "VA_03: IUID is not Response IU ID\n", 1213},
                    ResponseFault{"IdSs", 0, 0x03, 3, "VA_03: IUID is not Response IU ID\n", 1214},
                    ResponseFault{"TagHs", 3, 0x04, 2, "VH_06: TMIU and RIU tags do not match\n", 1228},
                    ResponseFault{"TagSs", 2, 0x00, 3, "VS_10: TMIU and RIU tags do not match\n", 1227},
                    ResponseFault{"Reserved", 1, 0x01, 3, "VA_03: The RIU reserved fields are non-zero\n", 1243}),
    [](const testing::TestParamInfo<ResponseFault>& info) { return std::string(info.param.name); });

// ---- Read Ready and Write Ready IUs (high speed) ----

struct ReadyFault {
  const char* name;
  bool write;
  // An offset of 4 lies past the four-byte unit and is used as a marker: `value` is then the
  // transferred length.
  size_t offset;  // 4: the length, not a byte
  uint8_t value;
  std::vector<std::string> lines;
  uint32_t row;
};

class ReadyIuFieldTest : public testing::TestWithParam<ReadyFault> {};

TEST_P(ReadyIuFieldTest, OneFieldFails) {
  const ReadyFault& f = GetParam();
  Bytes ready{static_cast<uint8_t>(f.write ? kWriteReadyIuId : kReadReadyIuId), 0, 0x01, 0x05};
  // The received length is passed separately from the bytes, so a length of 5 can be reported
  // while the buffer still holds a correct four-byte unit.
  uint32_t length = 4;
  if (f.offset < 4)
    ready[f.offset] = f.value;
  else
    length = f.value;
  RecordingLog log;
  // These two checks take no speed, since ready units are a high-speed matter; at SuperSpeed
  // streams do their work.
  const RETURN_CODE rc =
      f.write ? CheckWriteReadyIU(log, Command(), ready, length) : CheckReadReadyIU(log, Command(), ready, length);
  EXPECT_EQ(rc, kFailed);
  EXPECT_EQ(log.Texts(), f.lines);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{f.row});
}

// Id and length have rows of their own for each direction (1241 and 1231 for read, 1242 and 1232
// for write), while tag and reserved byte share 1228 and 1243. Lengths 3 and 5 both fail, so
// exactly 4 is required. Only the read check logs the wrong id before its verdict.
INSTANTIATE_TEST_SUITE_P(
    Fields, ReadyIuFieldTest,
    testing::Values(
        ReadyFault{"ReadId", false, 0, 0x03, {"IU ID = 0x3\n", "VH_08: IUID is not Read Ready IU ID\n"}, 1241},
        ReadyFault{"ReadTag", false, 2, 0x00, {"VH_05: Tags of RRIU and CIU do not match\n"}, 1228},
        ReadyFault{"ReadLength", false, 4, 5,
                   {"RRIU length received = 5, RIU length = 4\n", "VH_03: RRIU is not contained in a single USB packet\n"},
                   1231},
        ReadyFault{"ReadShort", false, 4, 3,
                   {"RRIU length received = 3, RIU length = 4\n", "VH_03: RRIU is not contained in a single USB packet\n"},
                   1231},
        ReadyFault{"ReadReserved", false, 1, 0x10, {"VH_01: Reserved field in RRIU is non-zero\n"}, 1243},
        ReadyFault{"WriteId", true, 0, 0x06, {"VH_07: IUID is not Write Ready IU ID\n"}, 1242},
        ReadyFault{"WriteTag", true, 3, 0x06, {"VH_05: Tags of WRIU and CIU do not match\n"}, 1228},
        ReadyFault{"WriteLength", true, 4, 5,
                   {"WRIU length received = 5, WIU length = 4\n", "VH_04: WRIU is not contained in a single USB packet\n"},
                   1232},
        ReadyFault{"WriteReserved", true, 1, 0x01, {"VH_02: Reserved field in WRIU is non-zero\n"}, 1243}),
    [](const testing::TestParamInfo<ReadyFault>& info) { return std::string(info.param.name); });

TEST(ReadyIu, GoodOnesPass) {
  RecordingLog log;
  EXPECT_EQ(CheckReadReadyIU(log, Command(), Bytes{0x06, 0, 0x01, 0x05}, 4), 0);
  EXPECT_EQ(CheckWriteReadyIU(log, Command(), Bytes{0x07, 0, 0x01, 0x05}, 4), 0);
  EXPECT_TRUE(log.lines.empty());
}

// ---- pipes ----

struct PipeCase {
  const char* name;
  // The flags stand in the order command, data in, data out, status.
  PipePresence pipes;
  uint32_t speed;
  std::string all, read, write, command;  // the line of each check ("" when it passes)
};

class PipeCheckTest : public testing::TestWithParam<PipeCase> {};

TEST_P(PipeCheckTest, TheFirstMissingPipeIsNamed) {
  const PipeCase& c = GetParam();
  // Every check gets a log of its own, so one check's line cannot be taken for another's. An empty
  // expected line means both a return of 0 and silence.
  const auto run = [&](auto check, const std::string& line) {
    RecordingLog log;
    const RETURN_CODE rc = check(log);
    EXPECT_EQ(rc, line.empty() ? 0 : kFailed) << line;
    EXPECT_EQ(log.Texts(), line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line});
  };
  run([&](RecordingLog& l) { return CheckPipes(l, c.speed, c.pipes); }, c.all);
  run([&](RecordingLog& l) { return CheckReadPipes(l, c.speed, c.pipes); }, c.read);
  run([&](RecordingLog& l) { return CheckWritePipes(l, c.speed, c.pipes); }, c.write);
  run([&](RecordingLog& l) { return CheckCommandPipes(l, c.speed, c.pipes); }, c.command);
}

// A missing data pipe fails only the full check and the check of its own direction, while a
// missing command or status pipe fails all four. Speeds 3 and 4 say "stream" and speeds 1 and 2
// say "endpoint", except for the command pipe, which is an endpoint at every speed. Texts are
// compared exactly, including "Data out" in one check and "Data Out" in another.
INSTANTIATE_TEST_SUITE_P(
    Pipes, PipeCheckTest,
    testing::Values(PipeCase{"All", {true, true, true, true}, 3, "", "", "", ""},
                    PipeCase{"NoCommand",
                             {false, true, true, true},
                             3,
                             "Failed to get Command endpoint\n",
                             "Failed to get Command endpoint\n",
                             "Failed to get Command endpoint\n",
                             "Failed to get Command endpoint\n"},
                    PipeCase{"NoDataInSs", {true, false, true, true}, 3, "Failed to get Data In stream\n",
                             "Failed to get Data In stream\n", "", ""},
                    PipeCase{"NoDataOutHs", {true, true, false, true}, 2, "Failed to get Data out endpoint\n", "",
                             "Failed to get Data Out endpoint\n", ""},
                    PipeCase{"NoStatusSs", {true, true, true, false}, 4, "Failed to get Status stream\n",
                             "Failed to get Status stream\n", "Failed to get Status stream\n",
                             "Failed to get Status stream\n"},
                    PipeCase{"NoStatusFullSpeed", {true, true, true, false}, 1, "Failed to get Status endpoint\n",
                             "Failed to get Status endpoint\n", "Failed to get Status endpoint\n",
                             "Failed to get Status endpoint\n"}),
    [](const testing::TestParamInfo<PipeCase>& info) { return std::string(info.param.name); });

}  // namespace
