// The interface descriptor and serial number checks over byte fixtures: the
// serial number string by length, case and characters; the LANGID lists;
// the serial rules by protocol; the interface fields and endpoints; the
// serial number test's four reads.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <bulkonlytests/device_checks.h>

#include "scripted_device.h"

namespace bot::testing {
namespace {

// A string descriptor of ASCII text.
Bytes StringOf(const std::string& text) {
  // The length byte counts the two header bytes and two bytes for each character, so twelve
  // characters give 2 + 24 = 26. It is held in one byte, so a text of more than 126 characters
  // would wrap it.
  Bytes b = {static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
  for (char c : text) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  }
  return b;
}

// The zero fill makes the buffer longer than any request in the cases below that use it. How far a
// check reads then depends on the requested count and bLength, not on where the fixture ends.
Bytes Padded(Bytes b) {
  b.resize(4096, 0);
  return b;
}

// ---- the serial number string ----

struct SerialCase {
  const char* name;
  Bytes descriptor;
  // How many bytes the read asked for, apart from the size of the buffer. It sets the depth of the
  // check: with 1 only the length is judged, with 2 the type as well, and with 255 the characters
  // too.
  uint32_t requested;
  RETURN_CODE result;
  // Row numbers in the order they were logged. A row that is logged twice is listed twice.
  std::vector<uint32_t> failed;
  // A waived row leaves the result at 0, so it has to be expected here and not through the result.
  std::vector<uint32_t> waived;
  uint32_t bits;  // bootability bits set
  // A line the log must hold. An empty text means that the case looks for none.
  const char* line;
};

class SerialString : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialString, IsCheckedByLengthTypeAndCharacters) {
  const SerialCase& c = GetParam();
  RecordingLog log;
  DeviceCheckServices services;
  uint32_t bits = 0;
  const Bytes buffer = Padded(c.descriptor);
  EXPECT_EQ(CheckSerialString(log, services, buffer, c.requested, bits), c.result);
  EXPECT_EQ(log.FailedRows(), c.failed);
  EXPECT_EQ(log.WaivedRows(), c.waived);
  EXPECT_EQ(bits, c.bits);
  // This has to stay the last check, since the return ends the test body for cases without a line.
  if (std::string(c.line).empty()) return;
  EXPECT_TRUE(log.Has(c.line)) << c.line;
}

// Eleven characters give a bLength of 2 + 22 = 24, below the 26 of twelve characters, which is
// waived as row 492. A character outside 0-9 and A-F is waived as row 493, but only when the
// request reaches it: "0123456789ab" passes with 2 bytes requested and is waived with 255. The
// characters bit is expected for each even length that is read, even when a row is waived or the
// type is wrong. An odd length leaves it clear.
INSTANTIATE_TEST_SUITE_P(
    Strings, SerialString,
    ::testing::Values(
        SerialCase{"nothingRequested", StringOf("0"), 0, 0, {}, {}, 0, ""},
        SerialCase{"twelveUpperCase", StringOf("0123456789AB"), 255, 0, {}, {}, kBootSerialCharacters,
                   "MSC Serial Number character [11] = 0x42"},
        SerialCase{"twelveFirstByteOnly", StringOf("0123456789AB"), 1, 0, {}, {}, kBootSerialCharacters,
                   "MSC Serial Number length = 26"},
        SerialCase{"elevenWaived", StringOf("0123456789A"), 1, 0, {}, {492}, kBootSerialCharacters,
                   "Invalid MSC Serial Number length : should be >= 26"},
        SerialCase{"elevenInFull", StringOf("0123456789A"), 255, 0, {}, {492}, kBootSerialCharacters,
                   "Serial number is not considered compliant with the Bootability specification."},
        SerialCase{"lowerCaseWaived", StringOf("0123456789ab"), 255, 0, {}, {493}, kBootSerialCharacters,
                   "MSC Serial Number character [10] = 0x61"},
        SerialCase{"lowerCaseUnseenInTwoBytes", StringOf("0123456789ab"), 2, 0, {}, {}, kBootSerialCharacters,
                   "MSC Serial Number string descriptor type = 0x3"},
        // The characters just outside 0-9 and A-F, and the last ones inside.
        SerialCase{"slashWaived", StringOf("0123/56789AB"), 255, 0, {}, {493}, kBootSerialCharacters,
                   "Invalid MSC Serial Number character"},
        SerialCase{"colonWaived", StringOf("0123:56789AB"), 255, 0, {}, {493}, kBootSerialCharacters,
                   "MSC Serial Number character [4] = 0x3a"},
        SerialCase{"atSignWaived", StringOf("0123@56789AB"), 255, 0, {}, {493}, kBootSerialCharacters,
                   "MSC Serial Number character [4] = 0x40"},
        SerialCase{"letterGWaived", StringOf("0123G56789AB"), 255, 0, {}, {493}, kBootSerialCharacters,
                   "MSC Serial Number character [4] = 0x47"},
        SerialCase{"edgesPass", StringOf("09AF09AF09AF"), 255, 0, {}, {}, kBootSerialCharacters,
                   "MSC Serial Number character [11] = 0x46"},
        SerialCase{"sixteenEndingInZeros", StringOf("ABCD000000000000"), 255, 0, {}, {}, kBootSerialCharacters,
                   "Last 12 serial number values are 0x0000"},
        SerialCase{"oddLength", {0x1B, 0x03, 0x30, 0x00}, 1, kFailed, {3}, {}, 0,
                   "Invalid MSC Serial Number length : Must be an even number"},
        SerialCase{"oddShortLength", {0x05, 0x03, 0x30, 0x00, 0x31}, 255, kFailed, {3}, {}, 0, ""},
        SerialCase{"wrongType", {26, 0x02, 0x30, 0x00}, 2, kFailed, {3}, {}, kBootSerialCharacters,
                   "Invalid string descriptor type : should be 0x3"}),
    [](const auto& info) { return std::string(info.param.name); });

// The string is exactly as long as the run of zeros that is looked for, so the run starts at the
// first character. The finding is a warning and the result stays 0.
TEST(SerialStringZeros, TwelveZerosAloneGiveTheWarning) {
  RecordingLog log;
  uint32_t bits = 0;
  const Bytes buffer = Padded(StringOf("000000000000"));
  EXPECT_EQ(CheckSerialString(log, DeviceCheckServices{}, buffer, 255, bits), 0);
  EXPECT_TRUE(log.HasAt(TEST_STATUS_WARNING, "Last 12 serial number values are 0x0000"));
}

// A buffer that holds the first byte only: its type is not read.
TEST(SerialStringBounds, ATypeIsReadOnlyWhenTheBufferHoldsIt) {
  RecordingLog log;
  uint32_t bits = 0;
  // The byte after the one-byte span is a valid type, 0x03. Reading past the span would therefore
  // not crash but log a type line, which is what the test looks for.
  const std::array<uint8_t, 2> bytes = {26, 0x03};
  EXPECT_EQ(CheckSerialString(log, DeviceCheckServices{}, std::span<const uint8_t>(bytes).first(1), 2, bits), 0);
  EXPECT_FALSE(log.Has("descriptor type"));
}

// A read of exactly bLength bytes: its last character is judged too.
TEST(SerialStringBounds, TheLastCharacterOfAnExactBufferIsJudged) {
  RecordingLog log;
  uint32_t bits = 0;
  // The buffer is not padded here. Twelve characters take 26 bytes, so the "G" at index 11 fills
  // offsets 24 and 25, the very end of the buffer.
  const Bytes exact = StringOf("0123456789AG");
  EXPECT_EQ(CheckSerialString(log, DeviceCheckServices{}, exact, 26, bits), 0);
  EXPECT_TRUE(log.Has("MSC Serial Number character [11] = 0x47"));
  EXPECT_EQ(log.WaivedRows(), std::vector<uint32_t>{493});
}

// A buffer that ends inside the last character: that character is not read.
TEST(SerialStringBounds, ACharacterCutByTheBufferIsNotRead) {
  RecordingLog log;
  uint32_t bits = 0;
  const Bytes whole = StringOf("0123456789AG");
  // With 25 bytes, the low byte of character 11 is present at offset 24 but its high byte is not.
  // Character 10, at offsets 22 and 23, is the last whole one, so the "G" is neither logged nor
  // waived.
  EXPECT_EQ(CheckSerialString(log, DeviceCheckServices{}, std::span<const uint8_t>(whole).first(25), 26, bits), 0);
  EXPECT_TRUE(log.Has("MSC Serial Number character [10] = 0x41"));
  EXPECT_FALSE(log.Has("MSC Serial Number character [11]"));
  EXPECT_EQ(log.WaivedRows(), std::vector<uint32_t>{});
}

TEST(SerialStringZeros, ElevenZerosAtTheEndAreNoFinding) {
  RecordingLog log;
  uint32_t bits = 0;
  // The last twelve of the sixteen characters begin at index 4 with the "E", so one character
  // breaks the run.
  const Bytes buffer = Padded(StringOf("ABCDE00000000000"));  // eleven "0" at the end
  EXPECT_EQ(CheckSerialString(log, DeviceCheckServices{}, buffer, 255, bits), 0);
  EXPECT_FALSE(log.Has("Last 12 serial number values"));
  EXPECT_EQ(log.Count(TEST_STATUS_WARNING), 0u);
}

// ---- LANGIDs ----

struct LanguageCase {
  const char* name;
  // What the string read returned: the number of bytes that came, or an error code. It is set
  // apart from the descriptor so that a short transfer can be played.
  RETURN_CODE rc;
  Bytes descriptor;
  uint32_t requested;
  RETURN_CODE result;
  // Compared only when the case succeeds; failing cases carry a 0 that is not looked at.
  uint16_t language;
  const char* line;
};

class Languages : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(Languages, AreCheckedAndOneChosen) {
  const LanguageCase& c = GetParam();
  RecordingLog log;
  Bytes buffer = c.descriptor;
  // The buffer is made exactly as long as the request. A shorter descriptor is filled with zeros
  // and a longer one is cut, so an entry past the request is really absent.
  buffer.resize(c.requested, 0);
  // A start value that no case expects, so a success that leaves the language unwritten is
  // noticed.
  uint16_t language = 0xEEEE;
  EXPECT_EQ(ChooseLanguage(log, c.rc, buffer, c.requested, language), c.result);
  if (c.result == 0) {
    EXPECT_EQ(language, c.language);
  }
  // Each failing case must log row 3 exactly once, whatever the cause.
  EXPECT_EQ(log.FailedRows(), c.result == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{3});
  EXPECT_TRUE(log.Has(c.line)) << c.line;
}

// A language ID is stored low byte first, so 0x09, 0x04 is 0x0409. That one is chosen wherever it
// stands among the bytes read; otherwise the first entry is taken. A bLength of 20 with 16 bytes
// returned is accepted because the request was filled, whereas a bLength of 6 with 4 bytes
// returned fails. In the case with English past the read, its entry lies at offsets 16 and 17,
// just beyond the 16 bytes.
INSTANTIATE_TEST_SUITE_P(
    Lists, Languages,
    ::testing::Values(
        LanguageCase{"englishOnly", 4, {4, 3, 0x09, 0x04}, 16, 0, 0x0409, "Using Language ID 0x409"},
        LanguageCase{"englishSecond", 6, {6, 3, 0x07, 0x04, 0x09, 0x04}, 16, 0, 0x0409, "Using Language ID 0x409"},
        LanguageCase{"withoutEnglish", 6, {6, 3, 0x07, 0x04, 0x0C, 0x04}, 16, 0, 0x0407, "Using Language ID 0x407"},
        // A list longer than the 16 bytes read: English past them is not seen.
        LanguageCase{"englishPastTheRead", 16, {20, 3, 0x07, 0x04, 1, 4, 2, 4, 3, 4, 4, 4, 5, 4, 6, 4, 0x09, 0x04}, 16,
                     0, 0x0407, "Using Language ID 0x407"},
        LanguageCase{"englishWithinTheRead", 16, {20, 3, 0x07, 0x04, 1, 4, 2, 4, 3, 4, 4, 4, 5, 4, 0x09, 0x04}, 16, 0,
                     0x0409, "Using Language ID 0x409"},
        LanguageCase{"failed", kStall, {}, 16, kFailed, 0, "Get string descriptor with LANGID : 0 failed"},
        LanguageCase{"shortOfItsLength", 4, {6, 3, 0x09, 0x04}, 16, kFailed, 0,
                     "Get string descriptor with LANGID : 0 failed"},
        LanguageCase{"oddLength", 5, {5, 3, 0x09, 0x04, 0}, 16, kFailed, 0, "Invalid string descriptor length : 5"},
        LanguageCase{"noLanguage", 2, {2, 3}, 16, kFailed, 0, "Device does not support any lang ID"},
        LanguageCase{"wrongType", 4, {4, 2, 0x09, 0x04}, 16, kFailed, 0, "Invalid string descriptor type : 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a scripted device for the protocol rules and the four reads ----

class ScriptedStrings {
 public:
  // The serial index goes to offset 16 of the 18-byte device descriptor, the place of
  // iSerialNumber. Index 0 means that the device has no serial number. A nonzero index with empty
  // serial bytes plays a string that cannot be read.
  ScriptedStrings(uint8_t serialIndex, Bytes serial) : serial_(std::move(serial)) {
    device_ = {18, 1, 0, 2, 0, 0, 0, 64, 0x5C, 0x7A, 1, 0x4B, 0, 1, 1, 2, serialIndex, 1};
  }
  // The callbacks hold a pointer to this object, so it must outlive the returned services and stay
  // in place. A test can replace a single callback in the returned copy and still use the counters
  // and records here.
  DeviceCheckServices Services() {
    DeviceCheckServices s;
    s.deviceDescriptor = [this](uint8_t* buffer, uint16_t length) {
      // Like a real transfer, the read gives the smaller of what was asked and what exists, and
      // returns that count.
      const size_t n = std::min<size_t>(length, device_.size());
      std::copy_n(device_.begin(), n, buffer);
      return static_cast<RETURN_CODE>(n);
    };
    s.stringDescriptor = [this](uint8_t index, uint16_t language, uint8_t* buffer, uint16_t length) {
      // Recorded before the stall check, so a read that fails appears in the list as well.
      reads.push_back({index, language, length});
      // The short-circuit order matters: the counter moves only for nonzero indexes and only when
      // a later serial is set. Reads one and two bring it to 1 and 2 and still get the first
      // serial; the third makes it 3, and the switch takes effect.
      const bool later = index != 0 && !laterSerial.empty() && ++serialReads > 2;
      const Bytes& d = index == 0 ? languages : later ? laterSerial : serial_;
      if (d.empty()) return kStall;
      const size_t n = std::min<size_t>(length, d.size());
      std::copy_n(d.begin(), n, buffer);
      return static_cast<RETURN_CODE>(n);
    };
    // Neither the index nor the call is recorded, so the string test adds nothing to the expected
    // read lists.
    s.testString = [this](uint8_t) { return testStringResult; };
    s.unconfigure = [this] { ++unconfigured; };
    return s;
  }
  struct Read {
    uint8_t index;
    uint16_t language;
    uint16_t length;
    // Lets a test compare whole read lists at once, so the order, language and length of each read
    // are all checked.
    bool operator==(const Read&) const = default;
  };
  Bytes languages = {4, 3, 0x09, 0x04};
  Bytes laterSerial;  // what the serial number reads as from its third read on
  int serialReads = 0;
  std::vector<Read> reads;
  RETURN_CODE testStringResult = 0;
  int unconfigured = 0;

 private:
  Bytes device_;
  Bytes serial_;
};

struct ProtocolCase {
  const char* name;
  uint8_t protocol;
  uint8_t serialIndex;
  // Empty with a nonzero index makes the read stall; with index 0 the string is not expected at
  // all.
  Bytes serial;
  RETURN_CODE result;
  std::vector<uint32_t> failed;
  std::vector<uint32_t> waived;
  uint32_t bits;
};

class SerialForProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(SerialForProtocol, FollowsTheInterfaceProtocol) {
  const ProtocolCase& c = GetParam();
  ScriptedStrings device(c.serialIndex, c.serial);
  RecordingLog log;
  uint32_t bits = 0;
  EXPECT_EQ(CheckSerialForProtocol(log, device.Services(), c.protocol, bits), c.result);
  EXPECT_EQ(log.FailedRows(), c.failed);
  EXPECT_EQ(log.WaivedRows(), c.waived);
  EXPECT_EQ(bits, c.bits);
  // The device must be unconfigured exactly once in each case, including those that fail.
  EXPECT_EQ(device.unconfigured, 1);
  EXPECT_TRUE(log.Has("Unconfiguring the device"));
}

// Without a serial number, protocol 0x50 fails with row 491, protocols 0x00 and 0x01 earn both
// bootability bits, and 0x02 passes with neither. With a serial number no bits are expected.
// Sixteen characters give a bLength of 2 + 32 = 34, which is waived as row 492 for 0x00 but
// accepted without a finding for 0x50.
INSTANTIATE_TEST_SUITE_P(
    Protocols, SerialForProtocol,
    ::testing::Values(
        ProtocolCase{"bulkOnlyWithoutSerial", 0x50, 0, {}, kFailed, {491}, {}, 0},
        ProtocolCase{"cbiWithoutSerialIsBootable", 0x00, 0, {}, 0, {}, {}, kBootSerialCharacters | kBootSerialNumber},
        ProtocolCase{"cbWithoutSerial", 0x01, 0, {}, 0, {}, {}, kBootSerialCharacters | kBootSerialNumber},
        ProtocolCase{"otherWithoutSerial", 0x02, 0, {}, 0, {}, {}, 0},
        ProtocolCase{"bulkOnlyAnyLength", 0x50, 3, StringOf("0123456789ABCDEF"), 0, {}, {}, 0},
        ProtocolCase{"cbiOfTwelve", 0x00, 3, StringOf("0123456789AB"), 0, {}, {}, 0},
        ProtocolCase{"cbiOfSixteenWaived", 0x00, 3, StringOf("0123456789ABCDEF"), 0, {}, {492}, 0},
        ProtocolCase{"serialUnreadable", 0x50, 3, {}, kFailed, {3}, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialForProtocolReads, OnlyTheFirstByteInTheChosenLanguage) {
  ScriptedStrings device(5, StringOf("0123456789AB"));
  device.languages = {6, 3, 0x07, 0x04, 0x09, 0x04};
  RecordingLog log;
  uint32_t bits = 0;
  (void)CheckSerialForProtocol(log, device.Services(), 0x00, bits);
  // The language list is asked for with 16 bytes under index 0 and language 0. English is second
  // in the list and still chosen, and then a single byte of string 5 is read, enough for its
  // length.
  const std::vector<ScriptedStrings::Read> reads = {{0, 0, 16}, {5, 0x0409, 1}};
  EXPECT_EQ(device.reads, reads);
}

TEST(SerialForProtocolReads, AShortDeviceDescriptorIsRow2) {
  ScriptedStrings device(3, StringOf("0123456789AB"));
  DeviceCheckServices services = device.Services();
  // One byte less than the 18 of a device descriptor, so the read counts as failed although its
  // return code is positive.
  services.deviceDescriptor = [](uint8_t*, uint16_t) { return RETURN_CODE{17}; };
  RecordingLog log;
  uint32_t bits = 0;
  EXPECT_EQ(CheckSerialForProtocol(log, services, 0x50, bits), kFailed);
  EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{2});
  // The early failure must not skip the unconfigure step.
  EXPECT_EQ(device.unconfigured, 1);
}

// ---- interface fields and endpoints ----

struct FieldCase {
  const char* name;
  // The standard interface descriptor: offset 4 holds the number of endpoints, 5 the class, 6 the
  // subclass and 7 the protocol. These are the bytes the cases vary.
  std::array<uint8_t, 9> interface;
  std::vector<uint32_t> failed;
  // Whether the fields bit is expected. A wrong class, subclass or protocol withholds it; a wrong
  // number of endpoints does not.
  bool fieldsBit;
};

class InterfaceFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(InterfaceFields, AreEachChecked) {
  const FieldCase& c = GetParam();
  // Index 0 gives a device without a serial number, so the serial rule adds at most its own row
  // and reads no string.
  ScriptedStrings device(0, {});
  RecordingLog log;
  uint32_t bits = 0;
  (void)CheckMscInterfaceFields(log, device.Services(), c.interface, bits);
  std::vector<uint32_t> rows = log.FailedRows();
  std::erase(rows, 491u);  // the serial rule of a bulk-only interface without serial number
  EXPECT_EQ(rows, c.failed);
  // Only this bit is compared, because the serial rule can set other bits for protocols 0x00 and
  // 0x01.
  EXPECT_EQ((bits & kBootInterfaceFields) != 0, c.fieldsBit);
}

// Fewer than two endpoints is row 498, and protocol 0x00 without its third endpoint is row 499, so
// one endpoint under 0x00 breaks both rules. Protocol 0x01 passes with two.
INSTANTIATE_TEST_SUITE_P(
    Fields, InterfaceFields,
    ::testing::Values(FieldCase{"bulkOnly", {9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0}, {}, true},
                      FieldCase{"cbiUfi", {9, 4, 0, 0, 3, 0x08, 0x04, 0x00, 0}, {}, true},
                      FieldCase{"cbRbc", {9, 4, 0, 0, 2, 0x08, 0x01, 0x01, 0}, {}, true},
                      FieldCase{"wrongClass", {9, 4, 0, 0, 2, 0x07, 0x06, 0x50, 0}, {495}, false},
                      FieldCase{"subclassZero", {9, 4, 0, 0, 2, 0x08, 0x00, 0x50, 0}, {496}, false},
                      FieldCase{"subclassSeven", {9, 4, 0, 0, 2, 0x08, 0x07, 0x50, 0}, {496}, false},
                      FieldCase{"protocol51", {9, 4, 0, 0, 2, 0x08, 0x06, 0x51, 0}, {497}, false},
                      FieldCase{"protocol2", {9, 4, 0, 0, 2, 0x08, 0x06, 0x02, 0}, {497}, false},
                      FieldCase{"oneEndpoint", {9, 4, 0, 0, 1, 0x08, 0x06, 0x50, 0}, {498}, true},
                      FieldCase{"cbiTwoEndpoints", {9, 4, 0, 0, 2, 0x08, 0x04, 0x00, 0}, {499}, true},
                      FieldCase{"cbiOneEndpoint", {9, 4, 0, 0, 1, 0x08, 0x04, 0x00, 0}, {498, 499}, true},
                      FieldCase{"cbTwoEndpoints", {9, 4, 0, 0, 2, 0x08, 0x04, 0x01, 0}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndpointCase {
  const char* name;
  Bytes block;
  RETURN_CODE result;
  std::vector<uint32_t> failed;
};

class InterfaceEndpoints : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(InterfaceEndpoints, AreFoundToTheEndOfTheConfiguration) {
  RecordingLog log;
  // In each block the interface descriptor starts at offset 9, right after the nine bytes of
  // kHeader.
  EXPECT_EQ(CheckMscEndpoints(log, GetParam().block, 9), GetParam().result);
  EXPECT_EQ(log.FailedRows(), GetParam().failed);
}

// The total length in bytes 2 and 3 is left at zero here; Block fills it in on its own copy.
const Bytes kHeader = {9, 2, 0, 0, 1, 1, 0, 0x80, 0x32};
Bytes Block(std::initializer_list<Bytes> parts) {
  Bytes b = kHeader;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  // Set after all parts are appended, so that it covers them: the bulk pair gives 9 + 9 + 7 + 7 =
  // 32. Only the low byte is written, so a block must stay below 256 bytes.
  b[2] = static_cast<uint8_t>(b.size());
  return b;
}
const Bytes kBulkOnly = {9, 4, 0, 0, 2, 8, 6, 0x50, 0};
const Bytes kCbi = {9, 4, 0, 0, 3, 8, 4, 0x00, 0};
// In an endpoint descriptor, bit 7 of the address marks the IN direction and the next byte gives
// the type, 2 for bulk and 3 for interrupt. So 0x81 with 2 is bulk IN and 0x02 with 2 is bulk OUT.
const Bytes kBulkIn = {7, 5, 0x81, 2, 0, 2, 0};
const Bytes kBulkOut = {7, 5, 0x02, 2, 0, 2, 0};
const Bytes kInterruptIn = {7, 5, 0x83, 3, 2, 0, 1};
// Has the right type but the wrong direction, to show that an interrupt endpoint counts for kCbi
// only when it is IN.
const Bytes kInterruptOut = {7, 5, 0x04, 3, 2, 0, 1};
const Bytes kLaterInterface = {9, 4, 1, 0, 2, 8, 6, 0x50, 0};

// Each missing bulk direction logs its own row 498, so a block without endpoints logs it twice.
// Endpoints that follow a later interface descriptor still count, since the search does not stop
// there. A missing interrupt IN under protocol 0x00 is row 499.
INSTANTIATE_TEST_SUITE_P(
    Blocks, InterfaceEndpoints,
    ::testing::Values(EndpointCase{"bulkPair", Block({kBulkOnly, kBulkIn, kBulkOut}), 0, {}},
                      EndpointCase{"noBulkIn", Block({kBulkOnly, kBulkOut}), kFailed, {498}},
                      EndpointCase{"noBulkOut", Block({kBulkOnly, kBulkIn}), kFailed, {498}},
                      EndpointCase{"none", Block({kBulkOnly}), kFailed, {498, 498}},
                      EndpointCase{"underALaterInterface", Block({kBulkOnly, kLaterInterface, kBulkIn, kBulkOut}), 0,
                                   {}},
                      EndpointCase{"cbiWithInterruptIn", Block({kCbi, kBulkIn, kBulkOut, kInterruptIn}), 0, {}},
                      EndpointCase{"cbiWithoutInterruptIn", Block({kCbi, kBulkIn, kBulkOut}), kFailed, {499}},
                      EndpointCase{"cbiInterruptOutOnly", Block({kCbi, kBulkIn, kBulkOut, kInterruptOut}), kFailed,
                                   {499}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the serial number test's reads ----

struct ReadsCase {
  const char* name;
  Bytes serial;
  bool passes;
  std::vector<uint32_t> failed;
  // A waived row is listed once for each read that meets it, so the count shows how many reads got
  // that far.
  std::vector<uint32_t> waived;
  uint32_t bits;
};

class SerialNumberReads : public ::testing::TestWithParam<ReadsCase> {};

TEST_P(SerialNumberReads, CheckTheStringFourTimes) {
  const ReadsCase& c = GetParam();
  ScriptedStrings device(3, c.serial);
  RecordingLog log;
  // Starts as a success, so a failed status after the call can only come from the checks.
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uint32_t bits = 0;
  RunSerialNumberChecks(log, device.Services(), status, bits);
  EXPECT_EQ(TestStatusPassed(status), c.passes);
  EXPECT_EQ(log.FailedRows(), c.failed);
  EXPECT_EQ(log.WaivedRows(), c.waived);
  EXPECT_EQ(bits, c.bits);
}

// The bits expected when the whole test passes with a serial number, waived rows included.
constexpr uint32_t kBothBits = kBootSerialCharacters | kBootSerialNumber;

// The length is judged in all four reads, so eleven characters are waived four times. Characters
// are reached only by the third and fourth reads, so lower case is waived twice. An odd length
// logs row 3 once and leaves both bits clear. With a bLength of 26 but only four bytes, the first
// two reads pass and set the characters bit; the third asks for 26, gets 4 and fails, so the
// second bit is withheld.
INSTANTIATE_TEST_SUITE_P(
    Serials, SerialNumberReads,
    ::testing::Values(ReadsCase{"twelve", StringOf("0123456789AB"), true, {}, {}, kBothBits},
                      ReadsCase{"sixteen", StringOf("0123456789ABCDEF"), true, {}, {}, kBothBits},
                      ReadsCase{"elevenWaivedFourTimes", StringOf("0123456789A"), true, {}, {492, 492, 492, 492},
                                kBothBits},
                      ReadsCase{"lowerCaseWaivedTwice", StringOf("0123456789ab"), true, {}, {493, 493}, kBothBits},
                      ReadsCase{"odd", {0x1B, 3, 0x30, 0, 0x31, 0, 0x32}, false, {3}, {}, 0},
                      // Fewer bytes than its bLength: the third read fails.
                      ReadsCase{"shorterThanItsLength", {26, 3, 0x30, 0}, false, {3}, {}, kBootSerialCharacters}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialNumberReadsOrder, OneByteTwoBytesItsLengthAndTheWholeBuffer) {
  ScriptedStrings device(3, StringOf("0123456789AB"));
  device.languages = {6, 3, 0x07, 0x04, 0x09, 0x04};
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uint32_t bits = 0;
  RunSerialNumberChecks(log, device.Services(), status, bits);
  // The language list is asked for with 4096 bytes here, not 16 as in the protocol check. The 26
  // is the bLength learned from the earlier reads of the serial number.
  const std::vector<ScriptedStrings::Read> reads = {
      {0, 0, 4096}, {3, 0x0409, 1}, {3, 0x0409, 2}, {3, 0x0409, 26}, {3, 0x0409, 4096}};
  EXPECT_EQ(device.reads, reads);
}

// A serial number whose bLength changes between the reads.
TEST(SerialNumberReadsOrder, ALengthThatChangesIsRow3OnEachLaterRead) {
  ScriptedStrings device(3, StringOf("0123456789AB"));
  // Fourteen characters give a bLength of 2 + 28 = 30, or 0x1E, against 26, or 0x1A, in the first
  // two reads. The third read still returns the 26 bytes it asked for, so only the comparison of
  // the length byte reveals the change. The fourth read follows all the same and logs the second
  // row 3.
  device.laterSerial = StringOf("0123456789ABCD");
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uint32_t bits = 0;
  RunSerialNumberChecks(log, device.Services(), status, bits);
  EXPECT_FALSE(TestStatusPassed(status));
  EXPECT_EQ(log.FailedRows(), (std::vector<uint32_t>{3, 3}));
  EXPECT_TRUE(log.Has("Invalid MSC Serial Number length  : was 0x1e, expected 0x1a"));
}

// The serial number test's device descriptor read comes back short: row 2,
// and no string is read from what did not come.
TEST(SerialNumberReadsOrder, AShortDeviceDescriptorIsRow2WithoutReads) {
  ScriptedStrings device(3, StringOf("0123456789AB"));
  DeviceCheckServices services = device.Services();
  // The buffer is left unwritten, so no serial index may be taken from it.
  services.deviceDescriptor = [](uint8_t*, uint16_t) { return RETURN_CODE{8}; };
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uint32_t bits = 0;
  RunSerialNumberChecks(log, services, status, bits);
  EXPECT_FALSE(TestStatusPassed(status));
  EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{2});
  EXPECT_TRUE(device.reads.empty());
  // A failed descriptor read must not look like a device without a serial number, which would earn
  // kBootSerialNumber.
  EXPECT_EQ(bits, 0u);
}

// Index 0 passes here whatever the protocol, since this test takes none; the row 491 rule belongs
// to the protocol check. Not even the language list is read, and the characters bit stays clear
// because no character was judged.
TEST(SerialNumberReadsOrder, NoSerialNumberPassesWithoutReads) {
  ScriptedStrings device(0, {});
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uint32_t bits = 0;
  RunSerialNumberChecks(log, device.Services(), status, bits);
  EXPECT_TRUE(TestStatusPassed(status));
  EXPECT_TRUE(device.reads.empty());
  EXPECT_EQ(bits, kBootSerialNumber);
}

TEST(SerialNumberReadsOrder, AFailedStringTestFailsButTheReadsGoOn) {
  ScriptedStrings device(3, StringOf("0123456789AB"));
  device.testStringResult = kFailed;
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uint32_t bits = 0;
  RunSerialNumberChecks(log, device.Services(), status, bits);
  EXPECT_FALSE(TestStatusPassed(status));
  EXPECT_EQ(log.FailedRows(), std::vector<uint32_t>{3});
  // One read of the language list and the four of the serial number: the failed string test stops
  // none of them.
  EXPECT_EQ(device.reads.size(), 5u);
  // The characters were judged and earn their bit, but the failed string test withholds
  // kBootSerialNumber.
  EXPECT_EQ(bits, kBootSerialCharacters);
  EXPECT_TRUE(log.Has("Serial number is not considered compliant with the Bootability specification."));
}

}  // namespace
}  // namespace bot::testing
