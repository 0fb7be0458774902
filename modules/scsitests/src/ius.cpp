// Information units: builders, names and the checks of what came back.
#include "scsitests/ius.h"

#include <algorithm>

namespace uas {

namespace {

// A byte of a received unit; a byte the read did not hold counts as 0.
uint8_t At(std::span<const uint8_t> bytes, size_t offset) { return offset < bytes.size() ? bytes[offset] : 0; }

// Tags are compared as the two raw bytes: no byte order involved.
bool SameTag(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Bytes 2 and 3 hold the tag. Bytes that were not received read as 0, so a two-byte unit
  // compares as tag 0.
  return At(a, 2) == At(b, 2) && At(a, 3) == At(b, 3);
}

// One failing field: its line at error, its row at fail.
void FieldFailed(checkkit::CheckLog& log, const char* line, uint32_t row) {
  log.Error("%s", line);
  log.AssertUsb2(row);
}

// The assertion row to report for one defect at each speed.
struct IdRows {
  uint32_t highSpeed;
  uint32_t superSpeed;
};

// The rows of a Sense IU with a wrong IU ID, by the kind of command it answers.
IdRows SenseIdRows(CommandKind kind) {
  // A DataIn command at SuperSpeed, for example, reports row 1212. Kinds without a case of their
  // own share the non-data rows.
  switch (kind) {
    case CommandKind::DataOut: return {1209, 1210};
    case CommandKind::DataIn: return {1211, 1212};
    case CommandKind::NonData:
    default: return {1207, 1208};
  }
}

// Compared with byte 16 of a command unit, where the CDB starts.
constexpr uint8_t kReportLuns = 0xA0;

}  // namespace

RETURN_CODE BuildCommandIU(CommandIu& iu, uint8_t operationCode, uint16_t tag) {
  // Built in a local and copied at the end, so an unsupported operation code leaves iu as it was.
  // The copy also clears a LUN set earlier, so SetIULun must come after this call.
  CommandIu built{};
  built[0] = kCommandIuId;
  built[4] = 0x01;  // priority 0, task attribute 001b
  // The CDB starts at byte 16; bytes 8 to 15 before it are the LUN, left at 0 here.
  uint8_t* cdb = built.data() + 16;
  switch (operationCode) {
    case 0x00: break;  // TEST UNIT READY
    case 0x12:         // INQUIRY, standard data, allocation length 224
      cdb[0] = 0x12;
      cdb[4] = 0xE0;
      break;
    case 0x25: cdb[0] = 0x25; break;  // READ CAPACITY(10)
    case 0x2A:                        // WRITE(10), LBA 1, one block
      cdb[0] = 0x2A;
      cdb[5] = 0x01;
      cdb[8] = 0x01;
      break;
    case 0xA0:  // REPORT LUNS, select report 0, allocation length 255
      cdb[0] = 0xA0;
      cdb[9] = 0xFF;
      break;
    case 0xFF: cdb[0] = 0xFF; break;  // an invalid operation code
    default: return kFailed;
  }
  SetIUTag(built, tag);
  iu = built;
  return 0;
}

// Stores the tag high byte first: 0x0102 becomes 01 02. A span too short for bytes 2 and 3 is left
// unchanged.
void SetIUTag(std::span<uint8_t> iu, uint16_t tag) {
  if (iu.size() < 4) return;
  iu[2] = static_cast<uint8_t>(tag >> 8);
  iu[3] = static_cast<uint8_t>(tag);
}

// Writes bytes 8 to 15, between the header and the CDB, and leaves the tag alone.
void SetIULun(CommandIu& iu, const std::array<uint8_t, 8>& lun) { std::copy(lun.begin(), lun.end(), iu.begin() + 8); }

RETURN_CODE BuildTaskManagementIU(TaskManagementIu& iu, uint8_t function, uint16_t tag, uint16_t managedTag) {
  // Refused before iu is touched, so a failed call keeps the old unit. managedTag is not checked
  // and may be 0.
  if (function == 0 || tag == 0) return kFailed;
  iu.fill(0);
  iu[0] = kTaskManagementIuId;
  SetIUTag(iu, tag);
  iu[4] = function;
  // Stored high byte first, like the unit's own tag in bytes 2 and 3.
  iu[6] = static_cast<uint8_t>(managedTag >> 8);
  iu[7] = static_cast<uint8_t>(managedTag);
  return 0;
}

// Unknown values get a text and not null, so the result can go straight into a %s. The strings are
// literals and need no release.
const char* StatusName(uint8_t status) {
  switch (status) {
    case 0x00: return "STATUS_GOOD";
    case 0x02: return "STATUS_CHECK_CONDITION";
    case 0x04: return "STATUS_CONDITION_MET";
    case 0x08: return "STATUS_BUSY";
    case 0x18: return "STATUS_RESERVATION_CONFLICT";
    case 0x28:
    case 0x30: return "STATUS_TASK_SET_FULL";
    case 0x40: return "STATUS_TASK_SET_ABORTED";
    default: return "*invalid status code*";
  }
}

const char* IuIdName(uint16_t id) {
  switch (id) {
    case 1: return "Command IU";
    case 3: return "Sense IU";
    case 4: return "Response IU";
    case 5: return "Task Management IU";
    case 6: return "Read Ready IU";
    case 7: return "Write Ready IU";
    default: return "Unknown IU ID";
  }
}

// Of these codes CheckResponseIU accepts 0x00 and 0x08; for the others the name goes into its
// error line.
const char* ResponseCodeName(uint8_t code) {
  switch (code) {
    case 0x00: return "COMPLETE";
    case 0x02: return "INVALID INFORMATION UNIT";
    case 0x04: return "FUNCTION NOT SUPPORTED";
    case 0x05: return "FAILED";
    case 0x08: return "SUCCEEDED";
    case 0x09: return "INCORRECT LOGICAL UNIT NUMBER";
    case 0x0A: return "OVERLAPPED TAG ATTEMPTED";
    default: return "Unknown code";
  }
}

void LogSenseStatus(checkkit::CheckLog& log, uint8_t status, const char* label) {
  log.Info("SIU Status %s is %s (%d)\n", label, StatusName(status), status);
}

void LogIUId(checkkit::CheckLog& log, uint16_t id) { log.Info("IU ID = %s (%d)\n", IuIdName(id), id); }

bool AnyNonZero(std::span<const uint8_t> bytes, uint8_t count) {
  // Limits the range to what was received: a count of 7 over 3 bytes looks at 3, and an empty span
  // gives false.
  const size_t n = std::min<size_t>(bytes.size(), count);
  return std::any_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t b) { return b != 0; });
}

// Goes on after a failed check, so a single call logs the defects together. The result tells that
// something failed; the rows that were hit are in the log.
RETURN_CODE CheckSenseIU(checkkit::CheckLog& log, std::span<const uint8_t> commandIu, std::span<const uint8_t> senseIu,
                         uint32_t speed, CommandKind kind, bool statusMustBeGood) {
  // Any speed other than kHighSpeed takes the SuperSpeed texts and rows.
  const bool high = speed == kHighSpeed;
  bool failed = false;
  if (At(senseIu, 0) != kSenseIuId) {
    const IdRows rows = SenseIdRows(kind);
    FieldFailed(log, "VA_01 & VA_05: IUID is not Sense IU ID\n", high ? rows.highSpeed : rows.superSpeed);
    failed = true;
  }
  if (!SameTag(senseIu, commandIu)) {
    FieldFailed(log, high ? "VH_05: Tags of SIU and CIU do not match\n" : "VS_09: Tags of SIU and CIU did not match\n",
                high ? 1228 : 1227);
    failed = true;
  }
  if (statusMustBeGood && At(senseIu, 6) != kStatusGood) {
    FieldFailed(log, "VA_01 & VA_05: Status is not GOOD\n", 1260);
    // REPORT LUNS without status GOOD reports a row of its own on top of the general one.
    if (At(commandIu, 16) == kReportLuns) log.AssertUsb2(1259);
    failed = true;
  }
  // subspan must not start past the end, hence the length test. The check below covers bytes 7 to
  // 13; a ten-byte unit has bytes 7 to 9 checked.
  const std::span<const uint8_t> reserved = senseIu.size() > 7 ? senseIu.subspan(7) : std::span<const uint8_t>{};
  if (At(senseIu, 1) != 0 || AnyNonZero(reserved, 7)) {
    FieldFailed(log, "VA_02: Reserved fields in the SIU are non-zero\n", 1243);
    failed = true;
  }
  return failed ? kFailed : 0;
}

// Collects failures as CheckSenseIU does, but compares the tag with the task management unit that
// asked for the response.
RETURN_CODE CheckResponseIU(checkkit::CheckLog& log, std::span<const uint8_t> taskManagementIu,
                            std::span<const uint8_t> responseIu, uint32_t speed) {
  const bool high = speed == kHighSpeed;
  bool failed = false;
  if (At(responseIu, 0) != kResponseIuId) {
    FieldFailed(log, "VA_03: IUID is not Response IU ID\n", high ? 1213 : 1214);
    failed = true;
  }
  if (!SameTag(responseIu, taskManagementIu)) {
    FieldFailed(log, high ? "VH_06: TMIU and RIU tags do not match\n" : "VS_10: TMIU and RIU tags do not match\n",
                high ? 1228 : 1227);
    failed = true;
  }
  if (At(responseIu, 1) != 0) {
    FieldFailed(log, "VA_03: The RIU reserved fields are non-zero\n", 1243);
    failed = true;
  }
  const uint8_t code = At(responseIu, 7);
  // Masking out bit 3 leaves 0 for 0x00 and 0x08 alone, the two codes that count as success. 0x05
  // stays 0x05 and fails.
  if ((code & ~0x08) != 0) {
    log.Error("Response Code = 0x%x %s\n", code, ResponseCodeName(code));
    FieldFailed(log, "VA_04: The Response code isn't set to FUNCTION COMPLETE or FUNCTION SUCCEEDED\n", 1260);
    failed = true;
  }
  return failed ? kFailed : 0;
}

RETURN_CODE CheckReadReadyIU(checkkit::CheckLog& log, std::span<const uint8_t> commandIu,
                             std::span<const uint8_t> readyIu, uint32_t transferred) {
  bool failed = false;
  if (At(readyIu, 0) != kReadReadyIuId) {
    log.Error("IU ID = 0x%d\n", At(readyIu, 0));
    FieldFailed(log, "VH_08: IUID is not Read Ready IU ID\n", 1241);
    failed = true;
  }
  if (!SameTag(readyIu, commandIu)) {
    FieldFailed(log, "VH_05: Tags of RRIU and CIU do not match\n", 1228);
    failed = true;
  }
  // The length must match exactly: a longer or shorter transfer fails even if the fields above
  // were right.
  if (transferred != kReadyIuLength) {
    log.Error("RRIU length received = %d, RIU length = %d\n", static_cast<int>(transferred),
              static_cast<int>(kReadyIuLength));
    FieldFailed(log, "VH_03: RRIU is not contained in a single USB packet\n", 1231);
    failed = true;
  }
  if (At(readyIu, 1) != 0) {
    FieldFailed(log, "VH_01: Reserved field in RRIU is non-zero\n", 1243);
    failed = true;
  }
  return failed ? kFailed : 0;
}

// Mirrors CheckReadReadyIU for the write direction: the rows for unit id and length differ, while
// those for tag and reserved field are shared.
RETURN_CODE CheckWriteReadyIU(checkkit::CheckLog& log, std::span<const uint8_t> commandIu,
                              std::span<const uint8_t> readyIu, uint32_t transferred) {
  bool failed = false;
  if (At(readyIu, 0) != kWriteReadyIuId) {
    FieldFailed(log, "VH_07: IUID is not Write Ready IU ID\n", 1242);
    failed = true;
  }
  if (!SameTag(readyIu, commandIu)) {
    FieldFailed(log, "VH_05: Tags of WRIU and CIU do not match\n", 1228);
    failed = true;
  }
  if (transferred != kReadyIuLength) {
    log.Error("WRIU length received = %d, WIU length = %d\n", static_cast<int>(transferred),
              static_cast<int>(kReadyIuLength));
    FieldFailed(log, "VH_04: WRIU is not contained in a single USB packet\n", 1232);
    failed = true;
  }
  if (At(readyIu, 1) != 0) {
    FieldFailed(log, "VH_02: Reserved field in WRIU is non-zero\n", 1243);
    failed = true;
  }
  return failed ? kFailed : 0;
}

namespace {

const char* PipeWord(uint32_t speed) { return speed > kHighSpeed ? "stream" : "endpoint"; }

// format needs one %s, which takes the word for the speed.
RETURN_CODE Missing(checkkit::CheckLog& log, const char* format, uint32_t speed) {
  log.Error(format, PipeWord(speed));
  return kFailed;
}

// The command pipe is a plain endpoint at SuperSpeed too, so this text needs no PipeWord.
RETURN_CODE NoCommandPipe(checkkit::CheckLog& log) {
  log.Error("Failed to get Command endpoint\n");
  return kFailed;
}

}  // namespace

// Stops at the first missing pipe, in the order command, data in, data out, status, so one call
// logs at most one line.
RETURN_CODE CheckPipes(checkkit::CheckLog& log, uint32_t speed, const PipePresence& pipes) {
  if (!pipes.command) return NoCommandPipe(log);
  if (!pipes.dataIn) return Missing(log, "Failed to get Data In %s\n", speed);
  if (!pipes.dataOut) return Missing(log, "Failed to get Data out %s\n", speed);
  if (!pipes.status) return Missing(log, "Failed to get Status %s\n", speed);
  return 0;
}

// For commands that read: a missing data-out pipe is no obstacle and is not reported.
RETURN_CODE CheckReadPipes(checkkit::CheckLog& log, uint32_t speed, const PipePresence& pipes) {
  if (!pipes.command) return NoCommandPipe(log);
  if (!pipes.dataIn) return Missing(log, "Failed to get Data In %s\n", speed);
  if (!pipes.status) return Missing(log, "Failed to get Status %s\n", speed);
  return 0;
}

// For commands that write; here the data-in pipe may be missing.
RETURN_CODE CheckWritePipes(checkkit::CheckLog& log, uint32_t speed, const PipePresence& pipes) {
  if (!pipes.command) return NoCommandPipe(log);
  if (!pipes.dataOut) return Missing(log, "Failed to get Data Out %s\n", speed);
  if (!pipes.status) return Missing(log, "Failed to get Status %s\n", speed);
  return 0;
}

// For commands without a data phase, which need neither data pipe.
RETURN_CODE CheckCommandPipes(checkkit::CheckLog& log, uint32_t speed, const PipePresence& pipes) {
  if (!pipes.command) return NoCommandPipe(log);
  if (!pipes.status) return Missing(log, "Failed to get Status %s\n", speed);
  return 0;
}

}  // namespace uas
