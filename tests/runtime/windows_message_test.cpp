// Window messages: construction by code, descriptions, details, and reads of
// the device-broadcast record that never go past its bytes.
#include <benchcore/WindowsMessage.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A device-broadcast record: header (size, type, reserved) and the body.
std::vector<uint8_t> Record(uint32_t type, const std::vector<uint8_t>& body, int32_t sizeAdjust = 0) {
  // The size goes to offset 0, the type to offset 4, the reserved field at offset 8 stays zero,
  // and the body starts at offset 12.
  std::vector<uint8_t> bytes(12 + body.size(), 0);
  // A non-zero sizeAdjust makes the size field disagree with the bytes really present. An empty
  // body with -8 gives 4: the unsigned sum wraps, and the cast to 32 bits brings it back.
  const uint32_t size = static_cast<uint32_t>(12 + body.size() + sizeAdjust);
  std::memcpy(bytes.data(), &size, 4);
  std::memcpy(bytes.data() + 4, &type, 4);
  for (size_t i = 0; i < body.size(); ++i) bytes[12 + i] = body[i];
  return bytes;
}

// The offset counts from the start of the given vector, which must already have four bytes there.
// The bytes go in the machine's own order, and memcpy needs no alignment.
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

std::string Details(uint64_t event, const std::vector<uint8_t>& record) {
  // The value 0x1234 merely fills the lParam; the record's bytes are handed over separately. An
  // empty record counts as no record even though this value is not null.
  auto message = ConstructWindowsMessageOnHeap(nullptr, KX_WM_DEVICECHANGE, event, 0x1234, record);
  return message->GetDetailsStr().c_str();
}

TEST(WindowsMessageTest, PlainMessageIsNamedByItsCode) {
  // The code 256 is 0x0100. The handle prints in decimal, and the lParam of -1 shows as 32 set
  // bits, not extended to the 16 digits printed.
  auto message = ConstructWindowsMessageOnHeap(reinterpret_cast<void*>(uintptr_t{77}), 256, 0x1F, -1);
  EXPECT_EQ(message->Name(), CSafeString("0x0100"));
  EXPECT_EQ(std::string(message->GetDescriptionStr().c_str()),
            "\n0x0100 (0x0100) message received: hWnd=77,WPARAM=000000000000001F, LPARAM=00000000FFFFFFFF.");
  EXPECT_EQ(message->GetDetailsStr(), CSafeString(""));
  // Without a name the description shows the bare code, with no brackets around a second copy.
  CWindowsMessage unnamed(nullptr, 5, 0, 0, nullptr);
  EXPECT_EQ(std::string(unnamed.GetDescriptionStr().c_str()),
            "\n0x0005 message received: hWnd=0,WPARAM=0000000000000000, LPARAM=0000000000000000.");
}

TEST(WindowsMessageTest, LeftButtonListsKeysAndPosition) {
  // The wParam 9 is 1 + 8, the left button and the control key. The lParam 1310736 is 20 * 65536 +
  // 16, so the low word gives x=16 and the high word y=20.
  auto message = ConstructWindowsMessageOnHeap(nullptr, KX_WM_LBUTTONDOWN, 9, 1310736);
  ASSERT_NE(dynamic_cast<CWMLButtonDown*>(message.get()), nullptr);
  EXPECT_EQ(std::string(message->GetDetailsStr().c_str()), "  [MK_LBUTTON,MK_CONTROL]\n  x=16, y=20");
}

TEST(WindowsMessageTest, DeviceChangeWithoutRecord) {
  // Event 7 carries no record, so its details are the event line alone. The arrival event at the
  // end of this test expects one and reports that it is absent.
  auto message = ConstructWindowsMessageOnHeap(nullptr, KX_WM_DEVICECHANGE, 7, 0);
  auto* change = dynamic_cast<CWMDeviceChange*>(message.get());
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(std::string(change->GetDetailsStr().c_str()), "  Event: DBT_DEVNODES_CHANGED\n");
  uint32_t type = 99;
  EXPECT_FALSE(change->DevType(type));
  EXPECT_EQ(change->DevInterfaceGuid(), nullptr);
  EXPECT_EQ(change->DBTBuffer(), nullptr);
  EXPECT_EQ(Details(32768, {}), "  Event: DBT_DEVICEARRIVAL\n<NULL pointer: no device broadcast info.>\n");
}

TEST(WindowsMessageTest, UsbDeviceInterfaceArrival) {
  // The first three parts of a GUID are stored with the low byte first: 10 BF DC A5 prints as
  // A5DCBF10, and 30 65 as 6530. The last eight bytes print in the order they are stored.
  std::vector<uint8_t> body = {0x10, 0xBF, 0xDC, 0xA5, 0x30, 0x65, 0xD2, 0x11,
                               0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED};
  const char name[] = "\\\\?\\USB#VID_1234";
  // The size of the array includes the terminating zero, so the name ends inside the record.
  body.insert(body.end(), name, name + sizeof name);
  const auto record = Record(5, body);
  auto message = ConstructWindowsMessageOnHeap(nullptr, KX_WM_DEVICECHANGE, 32768, 1, record);
  auto* change = dynamic_cast<CWMDeviceChange*>(message.get());
  ASSERT_NE(change, nullptr);
  EXPECT_STREQ(change->DevInterfaceDevName(), name);
  ASSERT_NE(change->DevInterfaceGuid(), nullptr);
  EXPECT_EQ(std::string(change->GetDetailsStr().c_str()),
            "  Event: DBT_DEVICEARRIVAL\n"
            "    Device event struct length=" + std::to_string(record.size()) +
                ", type=DBT_DEVTYP_DEVICEINTERFACE\n"
                "      Device Interface class GUID: {A5DCBF10-6530-11D2-901F-00C04FB951ED} (USB Device)\n"
                "      Device name: \\\\?\\USB#VID_1234");
}

TEST(WindowsMessageTest, VolumeListsDriveLetters) {
  std::vector<uint8_t> body(8, 0);
  // Bit 0 stands for drive A, so 0x0C, bits 2 and 3, lists C and D.
  Put32(body, 0, 0x0C);
  body[4] = 0x02;  // network drive
  // The length is 12 header bytes plus 8 of body. With the network flag alone, the line about the
  // physical device is printed as well.
  EXPECT_EQ(Details(32772, Record(2, body)),
            "  Event: DBT_DEVICEREMOVECOMPLETE\n"
            "    Device event struct length=20, type=DBT_DEVTYP_VOLUME\n"
            "    Unit mask=0x0000000C, flags=0x0002\n"
            "      Drive letters:  C, D\n"
            "      Change affects physical device\n"
            "      Volume is a network drive\n");
}

TEST(WindowsMessageTest, OemPortAndUnknownTypes) {
  std::vector<uint8_t> oem(8, 0);
  // The id is printed in decimal and the function in hex, so 42 and 0xBEEF tell the two fields
  // apart if they are swapped.
  Put32(oem, 0, 42);
  Put32(oem, 4, 0xBEEF);
  EXPECT_NE(Details(32768, Record(0, oem)).find("    id=42, function=0xBEEF\n"), std::string::npos);
  const std::vector<uint8_t> port = {'C', 'O', 'M', '3', 0};
  EXPECT_NE(Details(32768, Record(3, port)).find("    Name=COM3\n"), std::string::npos);
  // An unknown type is named in the header line and again with its number; its body is not
  // interpreted.
  EXPECT_NE(Details(32768, Record(9, {})).find("type=<unknown device type>\n    <Unknown device type: 9>\n"),
            std::string::npos);
}

TEST(WindowsMessageTest, UnknownEventNamesItsValue) {
  // The value appears in decimal and in hex. An unknown event gets no note about the absent
  // record.
  EXPECT_EQ(Details(12345, {}), "  Event: <unknown event>\n    <Unknown event: 12345 (3039h)>\n");
}

TEST(WindowsMessageTest, ByteDumpsShowAtMostAHundredBytes) {
  // The counts sit on the edges: 1 needs the singular "byte", 100 is still dumped whole, and 150
  // is cut and labelled with "first 100 bytes".
  const struct {
    size_t count;
    const char* countLine;
    const char* note;
  } cases[] = {
      {1, "      user defined data: 1 byte\n", "      user defined data: "},
      {100, "      user defined data: 100 bytes\n", "      user defined data: "},
      {150, "      user defined data: 150 bytes\n", "      user defined data (first 100 bytes): "},
  };
  for (const auto& c : cases) {
    const std::string details = Details(65535, Record(1, std::vector<uint8_t>(c.count, 0xAB)));
    const size_t countAt = details.find(c.countLine);
    ASSERT_NE(countAt, std::string::npos) << details;
    // The search starts behind the count line, because that line opens with the same words as the
    // dump and would be found first.
    const size_t dumpAt = details.find(c.note, countAt + std::strlen(c.countLine));
    ASSERT_NE(dumpAt, std::string::npos) << details;
    const std::string dump = details.substr(dumpAt + std::strlen(c.note));
    EXPECT_EQ(dump.size(), std::min<size_t>(c.count, 100) * 3);  // "ab" and a blank, the last with the line end
  }
}

TEST(WindowsMessageTest, CustomEventOfAHandleDumpsItsData) {
  // Offsets in the body are 12 less than in the record. The handles are at body offsets 4 and 12,
  // the GUID at 20, the name offset at 36 and the data at 40. Each handle is 8 bytes wide, and
  // writing the low four is enough because the rest is zero.
  std::vector<uint8_t> body(40 + 3, 0);  // handles, event GUID, name offset, 3 data bytes
  Put32(body, 4, 0x1111);                  // handle at 16
  Put32(body, 12, 0x2222);                 // notification handle at 24
  Put32(body, 36, static_cast<uint32_t>(-1));  // name offset at 48
  body[40] = 0x01;
  body[41] = 0x02;
  body[42] = 0x03;
  const std::string details = Details(32774, Record(6, body));
  // The device handle prints in decimal, 0x1111 being 4369, while the notification handle below
  // prints in hex.
  EXPECT_NE(details.find("      Device Handle=4369\n"), std::string::npos) << details;
  EXPECT_NE(details.find("      Device Notification Handle=0x0000000000002222\n"), std::string::npos);
  EXPECT_NE(details.find("      Event GUID: {00000000-0000-0000-0000-000000000000}\n"), std::string::npos);
  // The four bytes must be read as a signed number; unsigned they would print as 4294967295.
  EXPECT_NE(details.find("      Name offset=-1\n"), std::string::npos);
  EXPECT_NE(details.find("      data field: 3 bytes\n      data field: 01 02 03\n"), std::string::npos);
}

// Records whose size field or length do not fit: each is reported, none is
// read past its end (the sanitizer build checks the "never").
TEST(WindowsMessageTest, ShortAndLyingRecordsAreReportedNotRead) {
  // Each row breaks one length rule. The third claims 12 + 4 + 200 = 216 bytes with 16 present,
  // the fourth ends after 32 bytes, right where the event GUID would start, and the last is a
  // correct record with an empty body.
  const struct {
    const char* name;
    uint64_t event;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"two bytes", 32768, {0x10, 0x00}},
      {"size below header", 65535, Record(1, {}, -8)},
      {"size claims more than present", 32768, Record(5, std::vector<uint8_t>(4, 0), 200)},
      {"handle record cut before its data", 32774, Record(6, std::vector<uint8_t>(20, 0))},
      {"interface record without GUID", 32768, Record(5, std::vector<uint8_t>(6, 0))},
      {"volume without flags", 32768, Record(2, std::vector<uint8_t>(2, 0))},
      {"user data of a header only", 65535, Record(1, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = ConstructWindowsMessageOnHeap(nullptr, KX_WM_DEVICECHANGE, c.event, 0, c.bytes);
    auto* change = dynamic_cast<CWMDeviceChange*>(message.get());
    ASSERT_NE(change, nullptr);
    const std::string details = change->GetDetailsStr().c_str();
    EXPECT_FALSE(details.empty());
    // The size the message works with may not exceed the bytes that were passed in, whatever the
    // record's own size field claims.
    EXPECT_LE(change->DBTBufferSize(), c.bytes.size());
    // No row can yield a GUID: a record is either of another type or too short to hold all 16
    // bytes of one.
    EXPECT_EQ(change->DevInterfaceGuid(), nullptr);
  }
  EXPECT_NE(Details(32768, Record(5, std::vector<uint8_t>(4, 0), 200)).find("<Malformed device broadcast info"),
            std::string::npos);
  EXPECT_NE(Details(65535, Record(1, {})).find("user defined data: 0 bytes"), std::string::npos);
}

TEST(WindowsMessageTest, CopyOwnsItsOwnRecord) {
  const auto record = Record(3, {'X', 0});
  CWMDeviceChange original(nullptr, KX_WM_DEVICECHANGE, 32768, 0, record);
  CWMDeviceChange copy(original);
  // Each object needs its own buffer, so that destroying one leaves the other's record intact. A
  // shared plain pointer would be freed twice.
  EXPECT_NE(copy.DBTBuffer(), original.DBTBuffer());
  EXPECT_EQ(std::memcmp(copy.DBTBuffer(), original.DBTBuffer(), record.size()), 0);
  EXPECT_EQ(copy.GetDetailsStr(), original.GetDetailsStr());
}

// Every kind of message is freed by the library that made it (a module that
// pops one never frees it with its own heap), and the deleter takes an
// empty pointer.
TEST(WindowsMessageTest, EveryKindIsFreedThroughTheLibrarysDeleter) {
  const std::vector<uint8_t> record = Record(3, {'X', 0});
  const uint32_t codes[] = {256, KX_WM_LBUTTONDOWN, KX_WM_DEVICECHANGE};
  for (const uint32_t code : codes) {
    SCOPED_TRACE(code);
    // The same event and record go to each code, so the code alone decides which kind of message
    // is made.
    KXWindowsMessagePtr message = ConstructWindowsMessageOnHeap(nullptr, code, 32768, 0, record);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->MessageCode(), code);
    // Memory has to be released by the module that allocated it. The pointer therefore carries the
    // library's function, and the caller's own delete is not used.
    EXPECT_EQ(message.get_deleter(), &DeleteWindowsMessageFromHeap);
  }
  // The deleter is passed even for an empty pointer, because a function pointer as deleter has no
  // usable default.
  KXWindowsMessagePtr empty(nullptr, &DeleteWindowsMessageFromHeap);
  empty.reset();  // no call for an empty pointer; a direct call with null is harmless too
  DeleteWindowsMessageFromHeap(nullptr);
}

}  // namespace
