// TD 9.5 over annotated endpoint descriptors and configuration sets: the
// packet-size, mult and interval limits by speed class and transfer type,
// the fields of an endpoint descriptor and their corrupt variants, and the
// walk that judges a device at its own speed or at the other.
#include <gtest/gtest.h>

#include <kxtest/param_names.h>

#include <optional>
#include <string>
#include <vector>

#include <hsdevtests/checks.h>

#include "ordered_log.h"

namespace endpoint_descriptor_cases {

using ssdevtest::Bytes;
using ssdevtest::ConfigurationSet;
using ssdevtest::Endpoint;
using ssdevtest::Interface;

// The values are the low two bits of bmAttributes, so a bare type can serve as the whole
// attributes byte. Extra bits do not change the type: 0x05 in kIsochronousIn still reads as
// isochronous, because 0x05 & 3 is 1.
enum : uint8_t { kControl = 0, kIsochronous = 1, kBulk = 2, kInterrupt = 3 };
// These are the speed classes CheckEndpointDescriptor takes, not the device speeds held by
// FakeDevice and WalkCase. There 2 means high speed; here 2 is a full-speed class and high speed
// is 3, so the two must not be mixed. Full speed has two classes, and the tables use
// kFullUsb1Class for the 0x0110 cases and one control case.
enum : uint32_t { kLowClass = 0, kFullUsb1Class = 1, kFullClass = 2, kHighClass = 3, kSuperClass = 4, kUnknownClass = 8 };

// Packs wMaxPacketSize with mult in bits 11 and 12 above an 11-bit size: Mult(1, 513) is 0x800 |
// 0x201 = 0xA01. A size of 0x800 or more would spill into the mult bits, and a mult above 3 would
// set bits 13 to 15, which a different rule judges.
uint16_t Mult(uint8_t mult, uint16_t size) { return static_cast<uint16_t>((mult << 11) | size); }

// ---- the limits by speed class and transfer type

struct LimitCase {
  const char* name;
  uint32_t speedClass;
  uint8_t type;
  uint16_t maxPacket;
  uint8_t interval;
  // Kept apart from rows because a failure need not log a row: the unknown-speed cases return
  // false with an empty list.
  bool passes;
  // Compared as a whole list, so order and repeats count. The mult 3 cases need 64 twice, not
  // once.
  std::vector<uint32_t> rows;
  std::string line = {};  // an error line that must appear
  // Comes last with a default so that a case spells it out just when its verdict depends on the
  // release. Such a case must also fill the line before it, hence the bare {} ahead of 0x0110.
  uint16_t bcdUSB = 0x0200;
};

class EndpointLimitsTest : public testing::TestWithParam<LimitCase> {};

// Builds one endpoint from the case and checks three results separately: the return value, the
// logged rows and the error lines. The address 0x81 (number 1, IN) is legal, so a failure comes
// from the size, mult or interval under test.
TEST_P(EndpointLimitsTest, PacketSizeMultAndIntervalBySpeedAndType) {
  const LimitCase& c = GetParam();
  const Bytes endpoint = Endpoint(0x81, c.type, c.maxPacket, c.interval);
  hsdevtest::OrderedLog log;
  // Class 0xFF is neither audio nor video, so the allowances those classes get, which
  // EndpointFieldsTest covers, play no part here.
  const bool passed = hsdev::CheckEndpointDescriptor(log, checkkit::ViewOf(endpoint), 0xFF, c.speedClass, c.bcdUSB);
  EXPECT_EQ(passed, c.passes);
  EXPECT_EQ(log.usb2, c.rows);
  if (!c.line.empty()) {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
  // Pins the number of error lines, not just their presence. An empty line means that none may
  // appear even when the case fails: low-speed bulk logs row 76 and no error line. A case with a
  // line allows exactly one, so mult 3 logs two rows but a single error.
  EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), c.line.empty() ? 0u : 1u);
}

// Low speed takes 8 and high speed takes 64, while full speed takes a fixed set of sizes, not a
// range: 48 lies between the legal 32 and 64 and still fails with row 23. The mult case shows that
// the size is judged without bits 11 and 12. Mult(1, 64) is 0x840; its low bits are a legal 64, so
// row 21 stays away and row 65 alone appears, with the message showing just the offending bits,
// 0x800.
INSTANTIATE_TEST_SUITE_P(
    Control, EndpointLimitsTest,
    testing::Values(LimitCase{"low speed 8", kLowClass, kControl, 8, 0, true, {}},
                    LimitCase{"low speed 16", kLowClass, kControl, 16, 0, false, {22},
                              "Illegal low speed control endpoint MaxPacketSize : 0x10\n"},
                    LimitCase{"full speed 8", kFullClass, kControl, 8, 0, true, {}},
                    LimitCase{"full speed 32", kFullUsb1Class, kControl, 32, 0, true, {}},
                    LimitCase{"full speed 64", kFullClass, kControl, 64, 0, true, {}},
                    LimitCase{"full speed 48", kFullClass, kControl, 48, 0, false, {23},
                              "Illegal full speed control endpoint MaxPacketSize : 0x30\n"},
                    LimitCase{"full speed 128", kFullClass, kControl, 128, 0, false, {23},
                              "Illegal full speed control endpoint MaxPacketSize : 0x80\n"},
                    LimitCase{"full speed 4", kFullClass, kControl, 4, 0, false, {23},
                              "Illegal full speed control endpoint MaxPacketSize : 0x4\n"},
                    LimitCase{"high speed 64", kHighClass, kControl, 64, 0, true, {}},
                    LimitCase{"high speed 8", kHighClass, kControl, 8, 0, false, {21},
                              "Illegal high speed control endpoint MaxPacketSize : 0x8\n"},
                    LimitCase{"high speed with a mult bit", kHighClass, kControl, Mult(1, 64), 0, false, {65},
                              "Bits 11 and 12 must be set to zero in the MaxPacketSize field : 0x800\n"}),
    kxtest::CaseName{});

// At high speed the legal size depends on mult: up to 1024 for 0, 513 to 1024 for 1, and 683 to
// 1024 for 2. The cases sit on both sides of these edges. A mult above 0 also needs interval 1:
// Mult(1, 513) with interval 2 fails with the size row 74, and its message names 0x201 although
// 513 is a legal size. Mult 0 has no such tie and passes with interval 4. Intervals run from 1 to
// 16, but at release 0x0110 an interval of 2 already fails, with row 67 instead of 68.
INSTANTIATE_TEST_SUITE_P(
    Isochronous, EndpointLimitsTest,
    testing::Values(
        LimitCase{"low speed", kLowClass, kIsochronous, 8, 1, false, {71}},
        LimitCase{"full speed 1023", kFullClass, kIsochronous, 1023, 1, true, {}},
        LimitCase{"full speed 1024", kFullClass, kIsochronous, 1024, 1, false, {72},
                  "Illegal full speed isochronous endpoint MaxPacketSize : 0x400\n"},
        LimitCase{"full speed with a mult bit", kFullClass, kIsochronous, Mult(2, 64), 1, false, {66},
                  "Bits 11 and 12 must be set to zero in the MaxPacketSize field : 0x1000\n"},
        LimitCase{"high speed mult 0 size 1024", kHighClass, kIsochronous, 1024, 4, true, {}},
        LimitCase{"high speed mult 0 size 1025", kHighClass, kIsochronous, 1025, 1, false, {73},
                  "(Mult = 0)Illegal high speed isochronous endpoint MaxPacketSize : 0x401\n"},
        LimitCase{"high speed mult 1 size 512", kHighClass, kIsochronous, Mult(1, 512), 1, false, {74},
                  "(Mult = 1)Illegal high speed isochronous endpoint MaxPacketSize : 0x200\n"},
        LimitCase{"high speed mult 1 size 513", kHighClass, kIsochronous, Mult(1, 513), 1, true, {}},
        LimitCase{"high speed mult 1 size 1024", kHighClass, kIsochronous, Mult(1, 1024), 1, true, {}},
        LimitCase{"high speed mult 1 size 513 interval 2", kHighClass, kIsochronous, Mult(1, 513), 2, false, {74},
                  "(Mult = 1)Illegal high speed isochronous endpoint MaxPacketSize : 0x201\n"},
        LimitCase{"high speed mult 2 size 682", kHighClass, kIsochronous, Mult(2, 682), 1, false, {75},
                  "(Mult = 2)Illegal high speed isochronous endpoint MaxPacketSize : 0x2AA\n"},
        LimitCase{"high speed mult 2 size 683", kHighClass, kIsochronous, Mult(2, 683), 1, true, {}},
        LimitCase{"high speed mult 2 size 1025", kHighClass, kIsochronous, Mult(2, 1025), 1, false, {75},
                  "(Mult = 2)Illegal high speed isochronous endpoint MaxPacketSize : 0x401\n"},
        LimitCase{"high speed mult 3", kHighClass, kIsochronous, Mult(3, 1024), 1, false, {64, 64},
                  "Bits 11 AND 12 are set. Illegal Mult value\n"},
        LimitCase{"interval 16", kHighClass, kIsochronous, 1024, 16, true, {}},
        LimitCase{"interval 17", kHighClass, kIsochronous, 1024, 17, false, {68}},
        LimitCase{"interval 0", kFullClass, kIsochronous, 64, 0, false, {68}},
        LimitCase{"interval 2 before release 2.00", kFullUsb1Class, kIsochronous, 64, 2, false, {67}, {}, 0x0110},
        LimitCase{"interval 1 before release 2.00", kFullUsb1Class, kIsochronous, 64, 1, true, {}, {}, 0x0110},
        LimitCase{"SuperSpeed size is not judged here", kSuperClass, kIsochronous, 1500, 1, true, {}},
        LimitCase{"SuperSpeed with a mult bit", kSuperClass, kIsochronous, Mult(1, 1024), 1, false, {66},
                  "Bits 11 and 12 must be set to zero in the MaxPacketSize field : 0x800\n"}),
    kxtest::CaseName{});

// Mult bits on a bulk endpoint give row 65 at high speed, and neither case adds the size row 78,
// since 512 remains once the bits are masked off. The same fault below high speed or at SuperSpeed
// gives row 66, as the isochronous and interrupt tables show. Low speed has no bulk transfers, so
// 8 bytes fail there with row 76 whatever the size. The literal 7 is a speed class that has no
// name in the enum above.
INSTANTIATE_TEST_SUITE_P(
    Bulk, EndpointLimitsTest,
    testing::Values(LimitCase{"low speed", kLowClass, kBulk, 8, 0, false, {76}},
                    LimitCase{"full speed 64", kFullClass, kBulk, 64, 0, true, {}},
                    LimitCase{"full speed 16", kFullClass, kBulk, 16, 0, true, {}},
                    LimitCase{"full speed 512", kFullClass, kBulk, 512, 0, false, {77},
                              "Illegal full speed bulk endpoint MaxPacketSize : 0x200\n"},
                    LimitCase{"full speed 24", kFullClass, kBulk, 24, 0, false, {77},
                              "Illegal full speed bulk endpoint MaxPacketSize : 0x18\n"},
                    LimitCase{"high speed 512", kHighClass, kBulk, 512, 0, true, {}},
                    LimitCase{"high speed 64", kHighClass, kBulk, 64, 0, false, {78},
                              "Illegal high speed bulk endpoint MaxPacketSize : 0x40\n"},
                    LimitCase{"high speed with both mult bits", kHighClass, kBulk, Mult(3, 512), 0, false, {65},
                              "Bits 11 and 12 must be set to zero in the MaxPacketSize field : 0x1800\n"},
                    LimitCase{"high speed with mult 1", kHighClass, kBulk, Mult(1, 512), 0, false, {65},
                              "Bits 11 and 12 must be set to zero in the MaxPacketSize field : 0x800\n"},
                    LimitCase{"SuperSpeedPlus on two lanes", 7, kBulk, 1024, 0, true, {}},
                    LimitCase{"SuperSpeed 1024", kSuperClass, kBulk, 1024, 0, true, {}}),
    kxtest::CaseName{});

// The interval rule changes with the speed. Low speed needs at least 10, so 9 gives row 81; full
// speed takes 1 to 255 and gives row 70 for 0; high speed takes 1 to 16 and gives row 69 outside
// that. The high-speed size and mult rules share rows 64 and 73 to 75 with isochronous endpoints,
// so just the type in the message tells them apart. Here too mult 2 with interval 2 fails with the
// size row, 75, though 683 is legal. An unknown speed fails through its error line alone.
INSTANTIATE_TEST_SUITE_P(
    Interrupt, EndpointLimitsTest,
    testing::Values(
        LimitCase{"low speed 8 interval 10", kLowClass, kInterrupt, 8, 10, true, {}},
        LimitCase{"low speed interval 9", kLowClass, kInterrupt, 8, 9, false, {81}},
        LimitCase{"low speed 9 bytes", kLowClass, kInterrupt, 9, 10, false, {79},
                  "Illegal low speed interrupt endpoint MaxPacketSize : 0x9\n"},
        LimitCase{"full speed 64 interval 1", kFullClass, kInterrupt, 64, 1, true, {}},
        LimitCase{"full speed 65", kFullClass, kInterrupt, 65, 1, false, {80},
                  "Illegal full speed interrupt endpoint MaxPacketSize : 0x41\n"},
        LimitCase{"full speed interval 0", kFullClass, kInterrupt, 8, 0, false, {70}},
        LimitCase{"full speed with mult 1", kFullClass, kInterrupt, Mult(1, 8), 1, false, {66},
                  "Bits 11 and 12 must be set to zero in the MaxPacketSize field : 0x800\n"},
        LimitCase{"low speed with mult 1", kLowClass, kInterrupt, Mult(1, 8), 10, false, {66},
                  "Bits 11 and 12 must be set to zero in the MaxPacketSize field : 0x800\n"},
        LimitCase{"full speed interval 255", kFullClass, kInterrupt, 8, 255, true, {}},
        LimitCase{"high speed mult 0 size 1024 interval 16", kHighClass, kInterrupt, 1024, 16, true, {}},
        LimitCase{"high speed interval 17", kHighClass, kInterrupt, 64, 17, false, {69}},
        LimitCase{"high speed interval 0", kHighClass, kInterrupt, 64, 0, false, {69}},
        LimitCase{"high speed mult 0 size 1025", kHighClass, kInterrupt, 1025, 1, false, {73},
                  "(Mult = 0)Illegal high speed interrupt endpoint MaxPacketSize : 0x401\n"},
        LimitCase{"high speed mult 1 size 513", kHighClass, kInterrupt, Mult(1, 513), 1, true, {}},
        LimitCase{"high speed mult 1 size 512", kHighClass, kInterrupt, Mult(1, 512), 1, false, {74},
                  "(Mult = 1)Illegal high speed interrupt endpoint MaxPacketSize : 0x200\n"},
        LimitCase{"high speed mult 2 size 683 interval 2", kHighClass, kInterrupt, Mult(2, 683), 2, false, {75},
                  "(Mult = 2)Illegal high speed interrupt endpoint MaxPacketSize : 0x2AB\n"},
        LimitCase{"high speed mult 3", kHighClass, kInterrupt, Mult(3, 64), 1, false, {64, 64},
                  "Bits 11 AND 12 are set. Illegal Mult value\n"},
        LimitCase{"SuperSpeed interval 0", kSuperClass, kInterrupt, 1024, 0, false, {70}},
        LimitCase{"an unknown speed fails without a row", kUnknownClass, kInterrupt, 8, 10, false, {},
                  "Could not determine the Endpoint speed\n"},
        LimitCase{"an unknown speed, bulk", kUnknownClass, kBulk, 64, 0, false, {},
                  "Could not determine the Endpoint speed\n"}),
    kxtest::CaseName{});

// ---- the fields of an endpoint descriptor

struct FieldCase {
  const char* name;
  Bytes endpoint;
  uint8_t interfaceClass;
  // Decides whether bits 2 through 5 of an isochronous endpoint are judged by interface class:
  // 0x0D in class 0xFF fails at 0x0110 and passes at 0x0200.
  uint16_t bcdUSB;
  std::vector<uint32_t> rows;
  std::vector<std::string> lines = {};
  // Fragments that no logged line may contain. They prove that a field beyond the end of a short
  // descriptor was left alone, which the row list by itself would not show.
  std::vector<std::string> absent = {};
};

class EndpointFieldsTest : public testing::TestWithParam<FieldCase> {};

TEST_P(EndpointFieldsTest, EachFieldTheDescriptorHolds) {
  const FieldCase& c = GetParam();
  hsdevtest::OrderedLog log;
  // The speed class is fixed at high, so the base endpoint of 1024 bytes and interval 1 is legal
  // and a changed byte is the one cause of a failure.
  const bool passed = hsdev::CheckEndpointDescriptor(log, checkkit::ViewOf(c.endpoint), c.interfaceClass, kHighClass,
                                                     c.bcdUSB);
  // Holds because no case in this table uses an unknown speed, the one failure that leaves no row.
  // Such a case would need its own expected result, as LimitCase has.
  EXPECT_EQ(passed, c.rows.empty());
  EXPECT_EQ(log.usb2, c.rows);
  for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line;
  for (const std::string& line : c.absent) EXPECT_EQ(log.CountContaining(line), 0u) << line;
}

// A high-speed isochronous IN endpoint, 1024 bytes every microframe.
const Bytes kIsochronousIn = {
    0x07,        // bLength
    0x05,        // bDescriptorType ENDPOINT
    0x81,        // bEndpointAddress: 1 IN
    0x05,        // bmAttributes: isochronous, asynchronous
    0x00, 0x04,  // wMaxPacketSize 1024
    0x01,        // bInterval
};
// Takes the base by value, so the shared kIsochronousIn stays unchanged between cases. The offset
// is not checked and must lie inside the base, 0 to 6 for the default one.
Bytes WithByte(size_t offset, uint8_t value, Bytes base = kIsochronousIn) {
  base[offset] = value;
  return base;
}
// The same as a 9-byte (audio) endpoint: bRefresh and bSynchAddress follow.
Bytes Audio(Bytes base = kIsochronousIn) {
  // bLength and the real size must grow together. With 9 in the first byte but seven bytes
  // present, the descriptor would claim more than it holds and the case would test something else.
  base[0] = 9;
  base.push_back(0);
  base.push_back(0);
  return base;
}

// Each single-byte change leaves the other fields legal, so one row is expected. Setting byte 5 to
// 0x24 makes wMaxPacketSize 0x2400: the reserved part is 0x2000 and the size is still 1024. The
// short descriptors show how far judging goes. At 4 bytes, address 0x80 and attributes 0xC1 add
// rows 59 and 60 to the length row 57. At 3 bytes, number 0 brings no row 59, as the attributes
// are missing. At 6 bytes, 0x0800 is mult 1 with size 0, yet without an interval no mult row
// follows.
INSTANTIATE_TEST_SUITE_P(
    Fields, EndpointFieldsTest,
    testing::Values(
        FieldCase{"a good endpoint shows every field",
                  kIsochronousIn,
                  0xFF,
                  0x0200,
                  {},
                  {"Endpoint descriptor length : 0x7\n", "Endpoint descriptor type : 0x5\n",
                   "Endpoint Type : Isochronous, Number : 0x1, Direction : IN\n",
                   "Endpoint descriptor bmAttributes : 0x5\n", "Endpoint descriptor raw MaxPacketSize : 0x400\n",
                   "Endpoint descriptor interval : 0x1\n"}},
        FieldCase{"9 bytes inside an audio interface", Audio(), 1, 0x0200, {}},
        FieldCase{"9 bytes outside an audio interface", Audio(), 0xFF, 0x0200, {57},
                  {"Incorrect endpoint descriptor length : 0x9\n"}},
        FieldCase{"type 0x25", WithByte(1, 0x25), 0xFF, 0x0200, {58}, {"Invalid endpoint descriptor type : 0x25\n"}},
        FieldCase{"endpoint number 0", WithByte(2, 0x80), 0xFF, 0x0200, {59}, {"Illegal endpoint address 0x0\n"}},
        FieldCase{"OUT direction", WithByte(2, 0x02), 0xFF, 0x0200, {}, {"Endpoint Type : Isochronous, Number : 0x2, Direction : OUT\n"}},
        FieldCase{"bits 6 and 7", WithByte(3, 0xC5), 0xFF, 0x0200, {60},
                  {"Bits 6 and 7 must be set to zero in the attributes field : 0xC0\n"}},
        FieldCase{"bits 4 and 5 both set", WithByte(3, 0x31), 0xFF, 0x0200, {61},
                  {"Bits 4 and 5 cannot BOTH be set in the attributes field : 0x30\n"}},
        FieldCase{"synchronization bits at 0x0110 in audio", WithByte(3, 0x0D), 1, 0x0110, {}},
        FieldCase{"synchronization bits at 0x0110 in video", WithByte(3, 0x0D), 14, 0x0110, {}},
        FieldCase{"synchronization bits at 0x0110 in another class", WithByte(3, 0x0D), 0xFF, 0x0110, {62},
                  {"Bits 2 through 5 must be set to zero in the attributes field : 0xC\n"}},
        FieldCase{"synchronization bits at 0x0200 in another class", WithByte(3, 0x0D), 0xFF, 0x0200, {}},
        FieldCase{"synchronization bits on a bulk endpoint",
                  Endpoint(0x81, 0x0E, 512, 0), 1, 0x0200, {62},
                  {"Bits 2 through 5 must be set to zero in the attributes field : 0xC\n"}},
        FieldCase{"bits 13 to 15", WithByte(5, 0x24), 0xFF, 0x0200, {63},
                  {"Bits 13 through 15 must be set to zero in the MaxPacketSize field : 0x2000\n"}},
        // Corrupt variants: fields the descriptor does not hold are not judged.
        FieldCase{"a 4-byte endpoint", {0x04, 0x05, 0x80, 0xC1}, 0xFF, 0x0200, {57, 59, 60},
                  {"Endpoint Type : Isochronous, Number : 0x0, Direction : IN\n"}, {"raw MaxPacketSize"}},
        FieldCase{"a 5-byte endpoint", {0x05, 0x05, 0x80, 0xC1, 0x00}, 0xFF, 0x0200, {57, 59, 60},
                  {"Incorrect endpoint descriptor length : 0x5\n"}, {"raw MaxPacketSize", "interval"}},
        FieldCase{"a 6-byte endpoint", {0x06, 0x05, 0x81, 0x01, 0x00, 0x08}, 0xFF, 0x0200, {57},
                  {"Endpoint descriptor raw MaxPacketSize : 0x800\n"}, {"interval", "Mult"}},
        FieldCase{"a 3-byte endpoint", {0x03, 0x05, 0x00}, 0xFF, 0x0200, {57}, {}, {"Endpoint Type", "address"}}),
    kxtest::CaseName{});

// ---- the walk of TD 9.5

struct FakeDevice {
  // The code the successful walks return; the release test at the end replaces it to make the read
  // fail.
  RETURN_CODE releaseCode = 2;
  uint16_t bcdUSB = 0x0200;
  // A device speed, not a speed class. WalkCase holds a plain number, so the walks put a value
  // here even for a speed that cannot be read, which is given as 0xFFFFFFFF.
  std::optional<uint32_t> speed = 2;  // high speed
  bool otherSpeed = false;

  // Both callbacks capture this, so the device must outlive the returned services. They read
  // releaseCode, bcdUSB and speed when called, but otherSpeed is copied here, so it must be set
  // before Services() runs.
  hsdev::EndpointTestServices Services() {
    hsdev::EndpointTestServices s;
    s.release = [this](uint16_t& out) {
      // Filled in even when releaseCode reports a failure, so a walk that stops must do so because
      // of the code and not because of a missing value.
      out = bcdUSB;
      return releaseCode;
    };
    s.speed = [this] { return speed; };
    s.otherSpeed = otherSpeed;
    return s;
  }
};

struct WalkCase {
  const char* name;
  Bytes set;
  // In device terms, 1 is full speed and 2 is high speed. Together with otherSpeed it selects the
  // limits: 2 with otherSpeed set means full-speed limits.
  uint32_t speed;
  bool otherSpeed;
  std::vector<uint32_t> rows;
  std::vector<std::string> lines = {};
  std::vector<std::string> absent = {};
};

class EndpointWalkTest : public testing::TestWithParam<WalkCase> {};

// Runs the whole walk over a configuration set, where the verdict arrives through status instead
// of a return value. The device is filled in before Services() is called, because otherSpeed is
// copied at that point.
TEST_P(EndpointWalkTest, EveryEndpointOfEveryInterface) {
  const WalkCase& c = GetParam();
  FakeDevice device;
  device.speed = c.speed;
  device.otherSpeed = c.otherSpeed;
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::CheckEndpointDescriptors(log, status, c.set, device.Services());
  EXPECT_EQ(log.usb2, c.rows);
  // A walk may fail without a row: the unreadable speed logs just an error line, and status must
  // still report the failure. Checking equality also catches a walk that fails although nothing
  // was logged.
  EXPECT_EQ(status.Failed(), !c.rows.empty() || log.CountAt(TEST_STATUS_ERROR) != 0);
  for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line;
  for (const std::string& line : c.absent) EXPECT_EQ(log.CountContaining(line), 0u) << line;
}

// Full-speed limits: bulk 64, control 64.
const Bytes kFullSpeedSet =
    ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x81, kBulk, 64, 0), Endpoint(0x02, kControl, 64, 0)});
// High-speed limits: bulk 512, control 64.
const Bytes kHighSpeedSet =
    ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x81, kBulk, 512, 0), Endpoint(0x02, kControl, 64, 0)});

// The first four sets differ in the bulk size alone, since control 64 is legal at both speeds;
// judging bulk 512 at full speed therefore gives the single row 77. Row 56 compares the endpoints
// found with bNumEndpoints. A 5-byte endpoint still counts, so it gives 57 without 56, whereas one
// with bLength 0, or one claiming 0x40 bytes with seven present, is not counted and its bad fields
// raise no rows. A 4-byte interface ends before bNumEndpoints, so no count is compared, but its
// endpoints are still checked.
INSTANTIATE_TEST_SUITE_P(
    Sets, EndpointWalkTest,
    testing::Values(
        WalkCase{"a high-speed device at its own speed", kHighSpeedSet, 2, false, {},
                 {"\nTesting Interface number : 0x0 Alternate setting : 0x0\n"}},
        WalkCase{"a high-speed device at the other speed is judged at full speed", kHighSpeedSet, 2, true, {77}},
        WalkCase{"a full-speed device at its own speed", kFullSpeedSet, 1, false, {}},
        WalkCase{"a full-speed device at the other speed is judged at high speed", kFullSpeedSet, 1, true, {78}},
        WalkCase{"a speed that cannot be read", kHighSpeedSet, 0xFFFFFFFF, false, {},
                 {"Could not determine the Endpoint speed\n"}},
        WalkCase{"an audio interface's 9-byte endpoint",
                 ConfigurationSet(1, {Interface(0, 0, 1, 1), {9, 5, 0x81, 0x05, 0x00, 0x04, 1, 0, 0}}), 2, false, {}},
        WalkCase{"two endpoints declared, one present", ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x81, kBulk, 512, 0)}),
                 2, false, {56}, {"No. of endpoints found 0x1, Interface->bNumEndpoints 0x2\n"}},
        WalkCase{"no interface", ConfigurationSet(1, {Endpoint(0x81, kBulk, 512, 0)}), 2, false, {35},
                 {"Could not find an interface descriptor\n"}},
        // Corrupt variants.
        WalkCase{"a short endpoint last in the set",
                 ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x81, kBulk, 512, 0), {5, 5, 0x02, 0x02, 0x00}}),
                 2, false, {57}},
        WalkCase{"a 4-byte interface holds no count to judge its endpoints by",
                 ConfigurationSet(1, {{4, 4, 0, 0}, Endpoint(0x81, kBulk, 512, 0)}), 2, false, {},
                 {"\nTesting Interface number : 0x0 Alternate setting : 0x0\n", "Endpoint descriptor length : 0x7\n"},
                 {"No. of endpoints"}},
        WalkCase{"a 3-byte interface is not named", ConfigurationSet(1, {{3, 4, 0}, Endpoint(0x81, kBulk, 512, 0)}), 2,
                 false, {}, {"Endpoint descriptor length : 0x7\n"}, {"Testing Interface"}},
        WalkCase{"bLength 0 ends the walk",
                 ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x81, kBulk, 512, 0), {0, 5, 0x02, 0x02, 0x00, 0x02, 0}}),
                 2, false, {56}},
        WalkCase{"an overlong endpoint last in the set is not read",
                 ConfigurationSet(1, {Interface(0, 0, 1), {0x40, 5, 0x80, 0xFF, 0xFF, 0xFF, 0}}), 2, false, {56}}),
    kxtest::CaseName{});

// A plain TEST can share the suite name because the parameterized tests are registered under the
// prefix Sets/. The set passes at this device's own speed, so row 2 can come from the release
// failure alone.
TEST(EndpointWalkTest, AReleaseNumberThatCannotBeReadEndsTheTestWithRow2) {
  FakeDevice device;
  device.releaseCode = static_cast<RETURN_CODE>(0x80004008u);
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::CheckEndpointDescriptors(log, status, kHighSpeedSet, device.Services());
  EXPECT_EQ(log.usb2, std::vector<uint32_t>{2});
  EXPECT_TRUE(log.Has("Not able to get BCD USB version of device\n"));
  EXPECT_TRUE(status.Failed());
  // Shows that the walk stopped before it reached an endpoint; a walk that went on would have
  // logged the descriptor fields of this set.
  EXPECT_EQ(log.CountContaining("Endpoint descriptor"), 0u);
}

}  // namespace endpoint_descriptor_cases
