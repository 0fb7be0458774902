// Class-code lists: the record limit (63 load, 64 do not), the low 8 bits of a
// code, the first of two records with one code, long names, malformed files,
// the two lists the suite ships, and the interface-class check built on them.
#include <probeservices/class_codes.h>
#include <probeservices/xhci_helper.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <kxtest/capture_logger.h>

namespace {

namespace fs = std::filesystem;

// Writes small class-code lists into a temporary folder, loads them through CClassCodeLookupTable,
// and then checks the shipped lists and the helper's verdict on interface descriptors. ListCase
// and InterfaceCase rows pair an input with its expected outcome, and one parameterised test runs
// the rows of each kind. The shipped lists are found through the working directory, which the
// interface check changes for a row that must not find its list. The working directory belongs to
// the whole process, so these tests must not run in parallel threads.
fs::path TempFolder() {
  static const fs::path folder = [] {
    // The process id keeps two test programs running at once from writing into each other's lists.
    fs::path p = fs::temp_directory_path() / ("probeservices-codes-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return folder;
}

std::string WriteList(const std::string& name, const std::string& text) {
  const fs::path path = TempFolder() / name;
  // Binary mode lets the \r\n and NUL bytes of the cases reach the file unchanged. The stream is a
  // temporary, closed at the end of this statement, so the list is complete before its path is
  // returned.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// At namespace scope because a table row keeps just the c_str() pointer, which has to stay valid
// while the tests run.
const std::string kName131(131, 'n');

// Codes run from 0, so Records(63) ends with the line "62 Class_62".
std::string Records(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::to_string(i) + " Class_" + std::to_string(i) + "\n";
  return text;
}

struct ListCase {
  const char* name;
  std::string text;
  bool loaded;
  // Counts records, not distinct codes: two records for code 3 give 2.
  uint64_t count;
  int code;           // a code to look up (-1: none)
  // Null when the lookup must find nothing.
  const char* found;  // its name, or null
};

class ClassCodeFiles : public ::testing::TestWithParam<ListCase> {};

TEST_P(ClassCodeFiles, LoadsOrRefusesTheWholeFile) {
  const ListCase& c = GetParam();
  const CClassCodeLookupTable table(WriteList(std::string(c.name) + ".cod", c.text).c_str());
  EXPECT_EQ(table.IsLoaded(), c.loaded);
  EXPECT_EQ(table.Count(), c.count);
  if (c.code >= 0) {
    const char* name = table.CheckClassCode(static_cast<unsigned char>(c.code));
    if (c.found) {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.found);
    } else {
      EXPECT_EQ(name, nullptr);
    }
  }
  if (!c.loaded) {
    // A refused file leaves nothing behind, not even the records ahead of the bad one: "1 Audio"
    // followed by "three HID" must not leave code 1 known.
    for (int code = 0; code < 256; ++code) EXPECT_EQ(table.CheckClassCode(static_cast<unsigned char>(code)), nullptr);
  }
}

// A code keeps its low 8 bits: 259 is 0x103 and becomes 3, and -1 becomes 255. NulInside gives its
// length of 9 explicitly, because a string built from the bare literal would end at the NUL as "1
// Au", which is a well-formed record.
INSTANTIATE_TEST_SUITE_P(
    Lists, ClassCodeFiles,
    ::testing::Values(
        ListCase{"Records63", Records(63), true, 63, 62, "Class_62"},
        ListCase{"Records64", Records(64), false, 0, 0, nullptr},
        ListCase{"Code259IsStoredAs3", "259 Three\n", true, 1, 3, "Three"},
        ListCase{"NegativeCodeKeepsItsLowBits", "-1 Last\n", true, 1, 255, "Last"},
        ListCase{"FirstRecordOfACodeWins", "3 HID\n3 Other\n", true, 2, 3, "HID"},
        ListCase{"LongNameKeeps131Characters", "7 " + std::string(200, 'n') + "\n", true, 1, 7,
                 kName131.c_str()},
        ListCase{"AnyWhiteSpaceBetween", "  1\tAudio\r\n\n3   HID   ", true, 2, 3, "HID"},
        ListCase{"UnknownCode", "1 Audio\n", true, 1, 2, nullptr},
        ListCase{"EmptyFile", "", true, 0, 1, nullptr},
        ListCase{"WordWhereACodeBelongs", "1 Audio\nthree HID\n", false, 0, 1, nullptr},
        ListCase{"CodeWithoutName", "1 Audio\n3", false, 0, 1, nullptr},
        ListCase{"NulInside", std::string("1 Au\0dio\n", 9), false, 0, 1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Three ways to have no list: a path that does not exist, a folder in place of a file, and a null
// path.
TEST(ClassCodeFiles, MissingFileOrFolderIsNotLoaded) {
  EXPECT_FALSE(CClassCodeLookupTable((TempFolder() / "none.cod").c_str()).IsLoaded());
  EXPECT_FALSE(CClassCodeLookupTable(TempFolder().c_str()).IsLoaded());
  EXPECT_FALSE(CClassCodeLookupTable(nullptr).IsLoaded());
}

// The shipped lists sit beside the programs, where the tests run.
TEST(ShippedClassCodeLists, HoldTheClassesOfTheirUse) {
  const CClassCodeLookupTable device(kDeviceClassCodeFile);
  ASSERT_TRUE(device.IsLoaded());
  // A list that reaches the record limit is refused as a whole, so a shipped list has to stay
  // below it.
  EXPECT_LT(device.Count(), CClassCodeLookupTable::KXDEVICE_NUMCLASSCODE_ELEMENTS);
  for (unsigned char code : {0x00, 0x02, 0x09, 0x11, 0xDC, 0xEF, 0xFF})
    EXPECT_NE(device.CheckClassCode(code), nullptr) << "device class " << int(code);
  EXPECT_STREQ(device.CheckClassCode(0xEF), "Miscellaneous");
  const CClassCodeLookupTable interface(kInterfaceClassCodeFile);
  ASSERT_TRUE(interface.IsLoaded());
  EXPECT_LT(interface.Count(), CClassCodeLookupTable::KXDEVICE_NUMCLASSCODE_ELEMENTS);
  for (unsigned char code : {0x01, 0x03, 0x08, 0x0A, 0x0E, 0x12, 0xFE})
    EXPECT_NE(interface.CheckClassCode(code), nullptr) << "interface class " << int(code);
  // The class-code table marks the hub class for device use, but a hub's
  // interface descriptor carries it too (bInterfaceClass 9): a good hub must
  // not fail the interface check.
  EXPECT_STREQ(interface.CheckClassCode(0x09), "Hub");
}

// ---- the interface-class check

struct InterfaceCase {
  const char* name;
  uint8_t cls, subClass, protocol;
  bool listPresent;
  uint32_t result;
  std::vector<std::string> lines;  // parts of the lines, in order
  // Null also demands that no line was logged with the failure status.
  const char* assertion;           // the catalogue section named, or null
};

class InterfaceClassTable : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(InterfaceClassTable, LogsClassSubclassAndProtocol) {
  const InterfaceCase& c = GetParam();
  const fs::path programFolder = fs::current_path();
  // The temporary folder holds no shipped list, so the relative path leads nowhere from there.
  if (!c.listPresent) fs::current_path(TempFolder());
  CaptureLogger logger;
  tagKX_IOPTRS context{};
  context.pLogger = &logger;
  CXhciHelper helper(&context);
  // A 9-byte descriptor of type 4 for interface 0, setting 0, without endpoints; the row supplies
  // the three class bytes.
  _USB_INTERFACE_DESCRIPTOR interface{9, 4, 0, 0, 0, c.cls, c.subClass, c.protocol, 0};
  const RETURN_CODE result = helper.HandleInterfaceClassType(&interface);
  // Restored straight after the call, since later tests look for the shipped lists in the
  // program's folder.
  fs::current_path(programFolder);
  EXPECT_EQ(static_cast<uint32_t>(result), c.result);
  const std::string all = logger.All();
  size_t at = 0;
  for (const std::string& part : c.lines) {
    // Each search starts where the previous part was found, which enforces the order. After a miss
    // the position is npos, so the parts that follow are reported as missing too.
    at = all.find(part, at);
    EXPECT_NE(at, std::string::npos) << part << "\n" << all;
  }
  if (c.assertion) {
    EXPECT_NE(all.find(c.assertion), std::string::npos) << all;
  } else {
    for (const auto& line : logger.lines) EXPECT_NE(line.status, TEST_STATUS_FAIL) << line.text;
  }
}

// Class 0 is accepted with subclass 0 and fails with subclass 1. Class 0x77 fails because the
// loaded list lacks it, whereas without a list even a valid class such as 0x03 gets no name and no
// failure, and the result stays 0.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, InterfaceClassTable,
    ::testing::Values(
        InterfaceCase{"Class0Subclass1", 0, 1, 0, true, 0x80000000,
                      {"bInterfaceClass 0x00 reserved for future standardization.",
                       "Invalid interface subclass. Interface class : 0x00, bInterfaceSubClass : 0x01."},
                      "1.2.49"},
        InterfaceCase{"Class0Subclass0", 0, 0, 0, true, 0,
                      {"reserved for future standardization.", "bInterfaceSubClass : 0x00.",
                       "Device does not use a class-specific protocol on this interface."},
                      nullptr},
        InterfaceCase{"VendorClassVendorProtocol", 0xFF, 0, 0xFF, true, 0,
                      {"bInterfaceClass 0xFF is vendor-specific.", "vendor-specific protocol 0xFF"}, nullptr},
        InterfaceCase{"KnownClass", 0x03, 1, 2, true, 0,
                      {"reserved for assignment by the Orvane : 0x03.", "Interface class code indicates [HID_",
                       "bInterfaceProtocol assigned by the Orvane : 0x02."},
                      nullptr},
        InterfaceCase{"UnknownClass", 0x77, 0, 0, true, 0x80000000, {"reserved for assignment by the Orvane : 0x77."},
                      "1.1.101"},
        InterfaceCase{"NoListNoVerdict", 0x03, 0, 0, false, 0,
                      {"reserved for assignment by the Orvane : 0x03.", "bInterfaceSubClass : 0x00."}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
