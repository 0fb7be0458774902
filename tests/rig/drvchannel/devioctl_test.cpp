// The channel's requests as the driver sees them: code, handle, input bytes
// and output size for every operation, then the rules for copying outputs
// back to the caller.
#include "byte_image.h"
#include "channel_fixture.h"
#include "recording_driver.h"

#include <drvchannel/devioctl.h>
#include <platform/clock.h>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <thread>

namespace drvtest {
namespace {

using kx::platform::Event;
using kx::platform::ResetMode;

// The nonzero bytes all differ, so a swapped or dropped byte changes the recorded input. The
// braces reject narrowing, so this needs pointers wide enough for the value.
void* const kEndpoint = reinterpret_cast<void*>(uintptr_t{0x0000112233445566});
// The same handle as the driver receives it, eight bytes with the lowest first. It is typed by
// hand, so change it together with kEndpoint.
const std::vector<uint8_t> kEndpointBytes = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0};

// Two controllers, so that selecting the second one can be seen.
class ChannelTest : public ChannelFixture {
 protected:
  // With two controllers the valid indexes are 0 and 1. SelectHostControllerSwitchesBothHandles
  // relies on 2 being the first index that does not exist.
  ChannelTest() : ChannelFixture(0.01, 2) {}
};

// One row of the request table: a call on the channel, and what the recording driver must have
// seen when it returns.
struct RequestCase {
  const char* name;
  // Must send exactly one request and return 1, since the loop that runs the rows checks both.
  std::function<int(CXHCIDevIOCTL&)> call;
  uint32_t code;
  // Picks which of the fixture's two handles the request must arrive on. The rows built below all
  // pass false; requests on the overlapped handle have a test of their own.
  bool onOverlappedHandle;
  // Compared as a whole vector, so a record of the wrong length fails even if its leading bytes
  // match.
  std::vector<uint8_t> input;
  // The output room offered with the request, not the number of bytes the driver returns.
  uint32_t outputSize;
};

// The enumeration record used by every slot step below, and its 24 bytes.
tagXHCI_ENUMERATE EnumRecord() {
  // Clearing the record first keeps slotId and deviceAddress at zero, which kEnumBytes expects at
  // offsets 3 and 4.
  tagXHCI_ENUMERATE r{};
  r.rootPort = 2;
  r.speed = 3;
  r.blockSetAddress = 1;
  // 512 is 0x0200, so the image holds 0x00, 0x02 from offset 5. The odd offset shows that the
  // record has no padding before this field.
  r.maxPacketSize0 = 512;
  r.routeString = 0x12;
  return r;
}
// Must follow EnumRecord: a value changed there has to be changed here by hand.
// SlotStepsReadTheDriversAnswerBack also starts its scripted answer from these bytes.
const std::vector<uint8_t> kEnumBytes = Bytes(24, {{0, {2, 3, 1}}, {5, {0x00, 0x02}}, {19, {0x12}}});

// Builds the table that the first test walks. The lambdas run after this function has returned, so
// the variables they use are static. Those variables are shared between rows, so a row whose input
// depends on one sets it inside its own lambda.
std::vector<RequestCase> AllRequests() {
  static uint32_t u32;
  static uint64_t u64;
  static uint8_t buffer[64];
  static tagHOST_CONTROLLER_INFO info;
  static tagHOST_CONTROLLER_INFO_EXT ext;
  static tagXHCI_ENUMERATE enumerate;
  static tagCHECK_OVERRUN_UNDERRUN counters;
  static void* handleOut;
  static void* addressOut;
  // Opening four streams returns 4 + 1 handles of 8 bytes, the 40 bytes of output in the "open
  // streams" row, so five elements are the least that will do.
  static void* streams[5];
  static uint8_t b1, b2;
  // Makes a row for one of the calls that take the enumeration record. They share a signature, an
  // input image and a size, and differ in name, code and member function, which the lambda
  // captures by value because it outlives this call.
  auto slotStep = [](const char* name, uint32_t code, auto member) {
    return RequestCase{name,
                       [member](CXHCIDevIOCTL& c) {
                         // Refilled before each call because an answer can be copied back into the
                         // record, and one step's answer would otherwise become the next step's
                         // input.
                         enumerate = EnumRecord();
                         return (c.*member)(&enumerate, 24);
                       },
                       code, false, kEnumBytes, 24};
  };
  // The codes are written as numbers, while the later tests use the kIoctl constants, so a
  // constant changed by mistake fails here. Register reads also send the caller's current value:
  // 0x1234 appears as 0x34, 0x12 at offset 8 in both directions.
  return {
      {"register read", [](auto& c) { u32 = 0x1234; return c.ReadWriteRegister({1, 0x20}, u32, 1); }, 0x22240C,
       false, Bytes(12, {{0, {1}}, {4, {0x20}}, {8, {0x34, 0x12}}}), 12},
      {"register write", [](auto& c) { u32 = 0x1234; return c.ReadWriteRegister({2, 0x24}, u32, 0); }, 0x222410,
       false, Bytes(12, {{0, {2}}, {4, {0x24}}, {8, {0x34, 0x12}}}), 0},
      {"register64 read", [](auto& c) { u64 = 0x0102030405060708; return c.ReadWriteRegister64({0, 0x10}, u64, 1); },
       0x222404, false, Bytes(16, {{4, {0x10}}, {8, {8, 7, 6, 5, 4, 3, 2, 1}}}), 16},
      {"register64 write", [](auto& c) { u64 = 0xAB; return c.ReadWriteRegister64({1, 0x30}, u64, 0); }, 0x222408,
       false, Bytes(16, {{0, {1}}, {4, {0x30}}, {8, {0xAB}}}), 0},
      {"config space write",
       [](auto& c) {
         // The fifth byte lies past the length of 4 and must not be sent: the image holds data at
         // offsets 9 to 12 and zeros after that. The record is 9 + 256 = 265 bytes whatever the
         // length.
         buffer[0] = 0xDE, buffer[1] = 0xAD, buffer[2] = 0xBE, buffer[3] = 0xEF, buffer[4] = 0x77;
         return c.ReadWriteConfigSpace(0x40, 4, buffer, 0);
       },
       0x222414, false, Bytes(265, {{0, {0}}, {1, {0x40}}, {5, {4}}, {9, {0xDE, 0xAD, 0xBE, 0xEF}}}), 265},
      {"config space read",
       [](auto& c) {
         // A read uses the same code as a write and differs in byte 0. It still sends the caller's
         // first two bytes, while 0x5C is past the length and stays out.
         buffer[0] = 0x5A, buffer[1] = 0x5B, buffer[2] = 0x5C;
         return c.ReadWriteConfigSpace(0x10, 2, buffer, 1);
       },
       0x222414, false, Bytes(265, {{0, {1}}, {1, {0x10}}, {5, {2}}, {9, {0x5A, 0x5B}}}), 265},
      {"reset attached device", [](auto& c) { return c.ResetAttachedDevice(5); }, 0x222474, false, {5}, 0},
      {"controller info", [](auto& c) { info = {}; return c.GetHostControllerInfo(&info); }, 0x222420, false,
       std::vector<uint8_t>(204, 0), 204},
      {"extended info", [](auto& c) { ext = {}; return c.GetHostInfoExt(&ext); }, 0x222524, false,
       std::vector<uint8_t>(7, 0), 7},
      {"default device state", [](auto& c) { return c.SetDefaultDeviceState(0x01020304); }, 0x222508, false,
       {4, 3, 2, 1}, 0},
      {"delete slot", [](auto& c) { return c.DeleteSlot(3); }, 0x22246C, false, {3}, 0},
      {"HC init", [](auto& c) { return c.HCInit(); }, 0x22245C, false, {}, 0},
      {"HC init with mode", [](auto& c) { return c.HCInitWithMode(HostModePrimitive); }, 0x222604, false, {1}, 0},
      {"write 80", [](auto& c) { return c.Write80(); }, 0x222540, false, {}, 0},
      slotStep("get slot id", 0x2224D8, &CXHCIDevIOCTL::EnumerateGetSlotID),
      slotStep("alloc input context", 0x2224DC, &CXHCIDevIOCTL::EnumerateAllocInputContext),
      slotStep("init EP context", 0x2224E0, &CXHCIDevIOCTL::EnumerateInitEPContext),
      slotStep("set address", 0x2224E4, &CXHCIDevIOCTL::EnumerateSetAddress),
      slotStep("evaluate context", 0x22250C, &CXHCIDevIOCTL::EvaluateContext),
      slotStep("set hub parameters", 0x222538, &CXHCIDevIOCTL::SetHubParameters),
      {"port function", [](auto& c) { return c.PerformPortFunction(2, 4, 0x0260, &u32); }, 0x2224D0, false,
       Bytes(13, {{0, {2}}, {1, {4}}, {5, {0x60, 0x02}}}), 13},
      {"reset root hub port", [](auto& c) { return c.ResetRootHubPort(3); }, 0x2224D0, false, Bytes(13, {{0, {3}}}),
       0},
      {"port status", [](auto& c) { return c.GetPortStatus(2, buffer, 4); }, 0x222464, false, {2, 0, 0, 0}, 4},
      {"port link info 1", [](auto& c) { return c.GetPortLI(1, buffer); }, 0x22240C, false,
       Bytes(12, {{0, {1}}, {4, {0x08, 0x04}}}), 12},
      {"port link info 2", [](auto& c) { return c.GetPortLI(2, buffer); }, 0x22240C, false,
       Bytes(12, {{0, {1}}, {4, {0x18, 0x04}}}), 12},
      {"open endpoint",
       [](auto& c) { return c.OpenEndpointXHCI(&handleOut, 4, 2, 0x81, 1, 2, 0x10400, 3, 0x0C00, 5, 1, 1, 7, 3); },
       0x222480, false,
       // Number masked to 7 bits with the direction in bit 7; packet size cut to 16 bits.
       Bytes(58, {{0, {4}}, {2, {1}}, {4, {7}}, {9, {2}}, {10, {0x81}}, {20, {0x00, 0x04}}, {22, {5}}, {23, {1}},
                  {24, {2}}, {32, {3}}, {33, {0x00, 0x0C}}, {57, {3}}}),
       8},
      {"open streams",
       [](auto& c) { return c.OpenStreams(streams, 4, 2, 1, 0, 2, 1024, 15, 0, 0, 0, 0, 0, 2, 4); }, 0x222500, false,
       Bytes(58, {{0, {4}}, {9, {2}}, {10, {0x01}}, {20, {0x00, 0x04}}, {24, {2}}, {32, {15}}, {43, {2}}, {45, {4}}}),
       40},
      {"close endpoint", [](auto& c) { return c.CloseEndpoint(kEndpoint); }, 0x2224D4, false, kEndpointBytes, 0},
      {"close streams", [](auto& c) { return c.CloseStreams(kEndpoint); }, 0x222504, false, kEndpointBytes, 0},
      {"reset endpoint", [](auto& c) { return c.ResetEndPoint(4, 0x82, 1, true); }, 0x222534, false,
       Bytes(59, {{0, {4}}, {10, {0x82}}, {58, {1}}}), 0},
      {"endpoint state", [](auto& c) { return c.GetEndpointState(kEndpoint, &b1); }, 0x222520, false, kEndpointBytes,
       1},
      {"clear isoch counters", [](auto& c) { return c.ClearIsochCounters(kEndpoint); }, 0x22251C, false,
       kEndpointBytes, 0},
      {"isoch underrun", [](auto& c) { return c.CheckIsochUnderrun(kEndpoint, &counters); }, 0x222514, false,
       kEndpointBytes, 16},
      {"isoch overrun", [](auto& c) { return c.CheckIsochOverrun(kEndpoint, &counters); }, 0x222518, false,
       kEndpointBytes, 16},
      {"driver version", [](auto& c) { return c.GetDriverVersion(u32); }, 0x22252C, false, {}, 4},
      {"max streams", [](auto& c) { return c.GetMaxStreamsDriver(u32); }, 0x22253C, false, {}, 4},
      {"controller flags", [](auto& c) { return c.GetControllerInfo(u32, b1, b2); }, 0x222628, false, {}, 6},
      {"allocate buffer", [](auto& c) { return c.AllocateBuffer(0x1000, 64, handleOut, addressOut, u64); }, 0x222608,
       false, Bytes(32, {{24, {0x00, 0x10}}, {28, {0x40}}}), 32},
      {"free buffer", [](auto& c) { return c.FreeBuffer(kEndpoint); }, 0x22260C, false, kEndpointBytes, 0},
      {"read buffer", [](auto& c) { return c.ReadBuffer(kEndpoint, 8, 4, buffer); }, 0x222610, false,
       Bytes(21, {{0, kEndpointBytes}, {8, {8}}, {12, {4}}}), 21},
      {"read buffer empty", [](auto& c) { return c.ReadBuffer(kEndpoint, 0, 0, buffer); }, 0x222610, false,
       Bytes(17, {{0, kEndpointBytes}}), 17},
      {"write buffer",
       [](auto& c) {
         // The record takes 17 bytes plus the data, here 17 + 3 = 20, but the data starts at
         // offset 16, so one zero byte follows it. The two read rows show the same sum: 21 bytes
         // for four, 17 for none.
         uint8_t data[3] = {0xA1, 0xA2, 0xA3};
         return c.WriteBuffer(kEndpoint, 0x10, 3, data);
       },
       0x222614, false, Bytes(20, {{0, kEndpointBytes}, {8, {0x10}}, {12, {3}}, {16, {0xA1, 0xA2, 0xA3}}}), 0},
  };
}

// Runs every row against one channel and one driver. No reply is scripted, so the expected result
// of 1 rests on the recording driver's default answer.
TEST_F(ChannelTest, EveryRequestReachesTheDriverWithItsCodeHandleAndBytes) {
  for (const RequestCase& c : AllRequests()) {
    // Adds the row's name to any failure message, since all rows share the same check lines.
    SCOPED_TRACE(c.name);
    const size_t before = driver->Count();
    EXPECT_EQ(c.call(*channel), 1);
    // Last() describes this row only if the row sent a request, so a wrong count ends the whole
    // test here instead of comparing an older record.
    ASSERT_EQ(driver->Count(), before + 1) << "exactly one request";
    const Recorded r = driver->Last();
    // The code is printed again in hex so that it can be looked up in the table.
    EXPECT_EQ(r.code, c.code) << std::hex << r.code;
    EXPECT_EQ(r.handle, c.onOverlappedHandle ? async : sync);
    EXPECT_FALSE(r.overlapped);
    EXPECT_EQ(r.input, c.input);
    EXPECT_EQ(r.outputCapacity, c.outputSize);
  }
}

// Covers the calls that take an Overlapped record, once for a notification and once for an
// interrupt wait, with replies that complete immediately.
TEST_F(ChannelTest, OverlappedRequestsUseTheOverlappedHandleAndTheCallersRecord) {
  // Declared before the record that points to it, so that it is destroyed after it.
  Event event(ResetMode::Manual);
  CDevIOCTL::Overlapped ov(&event);
  _DEV_NOTIFICATION_TYPE note;
  driver->Script(drvchannel::kIoctlGetDevNotification, Reply(Bytes(20, {{4, {0x16}}, {16, {1}}})));
  EXPECT_EQ(channel->GetDevNotification(&note, &ov), 1);  // completed at once
  Recorded r = driver->Last();
  EXPECT_EQ(r.code, 0x222470u);
  EXPECT_EQ(r.handle, async);
  EXPECT_TRUE(r.overlapped);
  EXPECT_TRUE(r.input.empty());
  EXPECT_EQ(r.outputCapacity, 20u);
  EXPECT_EQ(note.Decoded().packetWord, 0x16u);
  EXPECT_EQ(note.Decoded().kind, 1u);

  CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM result;
  // The value arrives with its lowest byte first, so 0x78, 0x56, 0x34, 0x12 reads as 0x12345678.
  driver->Script(drvchannel::kIoctlWaitForInterrupt, Reply(std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(channel->RequestWaitForInterrupt(result, ov), 1);
  r = driver->Last();
  EXPECT_EQ(r.code, 0x222618u);
  EXPECT_EQ(r.handle, async);
  EXPECT_EQ(r.outputCapacity, 4u);
  EXPECT_EQ(result.Value(), 0x12345678u);
  // The request has already completed, so a wait time of zero is enough to get 1.
  EXPECT_EQ(channel->WaitForInterruptResult(ov, 0), 1);
}

// These calls are answered by the channel itself. The first two return 0, but GetTransferLength
// returns 1, so a result of 1 does not prove that a request was sent.
TEST_F(ChannelTest, OperationsWithoutARequestSendNothing) {
  tagHC_INFO_EXT infoExt;
  _PORTSTATUS status;
  CDevIOCTL::Overlapped ov;
  uint32_t length = 0;
  // The argument type selects the overload. This one sends nothing, while the one taking
  // tagHOST_CONTROLLER_INFO_EXT sends the "extended info" request.
  EXPECT_EQ(channel->GetHostInfoExt(&infoExt), 0);
  EXPECT_EQ(channel->WaitForPortStatusChange(&status, &ov), 0);
  EXPECT_EQ(channel->GetTransferLength(&ov, &length), 1);
  EXPECT_EQ(driver->Count(), 0u);
}

TEST_F(ChannelTest, SelectHostControllerSwitchesBothHandles) {
  CDriverHandles::Handle sync1, async1;
  // Fetched separately to have something to compare with. Without these handles the checks below
  // would mean nothing, hence the assertion.
  ASSERT_TRUE(handles->GetHandles(1, sync1, async1));
  EXPECT_EQ(channel->SelectHostController(1), 1);
  // HCInit serves as a probe: it has no input, and its recorded handle shows which controller is
  // selected.
  channel->HCInit();
  EXPECT_EQ(driver->Last().handle, sync1);
  EXPECT_EQ(channel->SelectHostController(2), 0);  // no such controller: handles kept
  channel->HCInit();
  EXPECT_EQ(driver->Last().handle, sync1);
}

// --- Output copies -------------------------------------------------------------

TEST_F(ChannelTest, RegisterValueCopiedBackEvenOnFailure) {
  uint32_t value = 0;
  driver->Script(drvchannel::kIoctlReadRegister, Reply(Bytes(12, {{0, {1}}, {8, {0xEF, 0xBE, 0xAD, 0xDE}}})));
  EXPECT_EQ(channel->ReadWriteRegister({1, 0}, value, 1), 1);
  EXPECT_EQ(value, 0xDEADBEEFu);

  // The request fails but still carries data. The call must return 0 and yet store 0x55, replacing
  // the 0xDEADBEEF left by the read before.
  driver->Script(drvchannel::kIoctlReadRegister,
                 Fail(31, Bytes(12, {{8, {0x55}}})));
  EXPECT_EQ(channel->ReadWriteRegister({1, 0}, value, 1), 0);
  EXPECT_EQ(value, 0x55u);

  // A write leaves the caller's variable holding the value written.
  value = 0xCAFE;
  // A register write offers no output room, as the table shows, so nothing can come back over the
  // value.
  driver->Script(drvchannel::kIoctlWriteRegister, Fail(31));
  EXPECT_EQ(channel->ReadWriteRegister({1, 0}, value, 0), 0);
  EXPECT_EQ(value, 0xCAFEu);

  uint64_t wide = 0;
  driver->Script(drvchannel::kIoctlReadRegister64, Reply(Bytes(16, {{8, {1, 2, 3, 4, 5, 6, 7, 8}}})));
  EXPECT_EQ(channel->ReadWriteRegister64({0, 0}, wide, 1), 1);
  EXPECT_EQ(wide, 0x0807060504030201ull);
}

// The opposite rule to the register reads. The failing replies carry the value 1, so the 7 and 9
// would change if the channel copied output without checking the result.
TEST_F(ChannelTest, DriverVersionAndMaxStreamsOnlyOnSuccess) {
  uint32_t version = 7, streams = 9;
  driver->Script(drvchannel::kIoctlGetDriverVersion, Fail(31, std::vector<uint8_t>{1, 0, 0, 0}));
  driver->Script(drvchannel::kIoctlGetMaxStreams, Fail(31, std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(channel->GetDriverVersion(version), 0);
  EXPECT_EQ(channel->GetMaxStreamsDriver(streams), 0);
  EXPECT_EQ(version, 7u);
  EXPECT_EQ(streams, 9u);

  driver->Script(drvchannel::kIoctlGetDriverVersion, Reply(std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
  // The second byte counts 256s, so 0x00, 0x01 gives 256 streams.
  driver->Script(drvchannel::kIoctlGetMaxStreams, Reply(std::vector<uint8_t>{0x00, 0x01, 0, 0}));
  EXPECT_EQ(channel->GetDriverVersion(version), 1);
  EXPECT_EQ(channel->GetMaxStreamsDriver(streams), 1);
  EXPECT_EQ(version, 0x01020304u);
  EXPECT_EQ(streams, 256u);
}

TEST_F(ChannelTest, ConfigSpaceCopiesExactlyLengthBytesAndRefusesMoreThan256) {
  // The reply holds six data bytes from offset 9, two more than the call asks for, so copying too
  // much would show in data[4]. The script stays in force, which is why the 256-byte call at the
  // end fails as well.
  driver->Script(drvchannel::kIoctlConfigSpace, Fail(31, Bytes(265, {{9, {1, 2, 3, 4, 5, 6}}})));
  uint8_t data[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(channel->ReadWriteConfigSpace(0, 4, data, 1), 0);
  EXPECT_EQ(data[0], 1);  // copied back even though the request failed
  EXPECT_EQ(data[3], 4);
  EXPECT_EQ(data[4], 0xEE);  // nothing past `length`
  const Recorded r = driver->Last();
  // Data starts at 9 and four bytes are sent, so everything from 13 on must be zero, not the 0xEE
  // bytes that follow in the caller's buffer.
  EXPECT_TRUE(std::all_of(r.input.begin() + 13, r.input.end(), [](uint8_t b) { return b == 0; }));

  std::vector<uint8_t> big(300, 0xAB);
  const size_t before = driver->Count();
  EXPECT_EQ(channel->ReadWriteConfigSpace(0, 257, big.data(), 1), 0);
  // The limit must be tested on the length itself. Adding the 9 leading bytes first would wrap in
  // 32 bits, 0xFFFFFFFF + 9 = 8, and pass as a small record.
  EXPECT_EQ(channel->ReadWriteConfigSpace(0, 0xFFFFFFFF, big.data(), 0), 0);
  EXPECT_EQ(driver->Count(), before);  // refused before any request
  EXPECT_TRUE(std::all_of(big.begin(), big.end(), [](uint8_t b) { return b == 0xAB; }));
  EXPECT_EQ(channel->ReadWriteConfigSpace(0, 256, big.data(), 1), 0);  // 256 is allowed (and fails in the driver)
  EXPECT_EQ(driver->Count(), before + 1);
}

TEST_F(ChannelTest, BufferAndControllerRecordsCopiedToTheCaller) {
  // The three results sit at offsets 0, 8 and 16. The last has a 1 in its fifth byte, giving
  // 0x100003000, so cutting it to 32 bits would show. All three are delivered although the request
  // fails.
  driver->Script(drvchannel::kIoctlAllocateBuffer,
                 Fail(31, Bytes(32, {{0, {0x11}}, {8, {0x00, 0x20}}, {16, {0x00, 0x30, 0, 0, 1}}})));
  void* handle = nullptr;
  void* address = nullptr;
  uint64_t address64 = 0;
  EXPECT_EQ(channel->AllocateBuffer(0x100, 16, handle, address, address64), 0);
  EXPECT_EQ(handle, reinterpret_cast<void*>(uintptr_t{0x11}));
  EXPECT_EQ(address, reinterpret_cast<void*>(uintptr_t{0x2000}));
  EXPECT_EQ(address64, 0x0000000100003000ull);

  // For two bytes the record is 17 + 2 = 19 long with its data at offset 16. The 0x99 in out[2]
  // must survive, as it lies past the requested length.
  driver->Script(drvchannel::kIoctlReadBuffer, Fail(31, Bytes(19, {{16, {7, 8}}})));
  uint8_t out[3] = {0, 0, 0x99};
  EXPECT_EQ(channel->ReadBuffer(kEndpoint, 0, 2, out), 0);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 8);
  EXPECT_EQ(out[2], 0x99);

  driver->Script(drvchannel::kIoctlGetControllerInfo, Reply(Bytes(6, {{0, {0x44, 0x33}}, {4, {1}}, {5, {1}}})));
  uint32_t value = 0;
  uint8_t flag = 0, msi = 0;
  EXPECT_EQ(channel->GetControllerInfo(value, flag, msi), 1);
  EXPECT_EQ(value, 0x3344u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msi, 1);

  driver->Script(drvchannel::kIoctlGetHostControllerInfo, Reply(Vec(drvchannel::EncodeHostControllerInfo(u"Sim xHC"))));
  tagHOST_CONTROLLER_INFO info{};
  EXPECT_EQ(channel->GetHostControllerInfo(&info), 1);
  EXPECT_EQ(info.Identification(), u"Sim xHC");
}

// The result is read from offset 9 of the 13-byte record. A null result pointer is accepted, and
// the request keeps its full size in both directions.
TEST_F(ChannelTest, PortFunctionResultOnlyWhenAsked) {
  driver->Script(drvchannel::kIoctlPortFunction, Reply(Bytes(13, {{9, {0x00, 0x20}}})));
  uint32_t result = 0;
  EXPECT_EQ(channel->PerformPortFunction(1, 0, 0, &result), 1);
  EXPECT_EQ(result, 0x2000u);
  EXPECT_EQ(channel->PerformPortFunction(1, 9, 0, nullptr), 1);
  EXPECT_EQ(driver->Last().input.size(), 13u);
  EXPECT_EQ(driver->Last().outputCapacity, 13u);
}

// GetPortLI is a register read underneath, so the reply is scripted on the register code. The
// caller gets the four value bytes from offset 8 in the order they arrived.
TEST_F(ChannelTest, PortLinkInfoDeliversTheRegisterValue) {
  driver->Script(drvchannel::kIoctlReadRegister, Reply(Bytes(12, {{8, {0x01, 0x02, 0x03, 0x04}}})));
  uint8_t li[4] = {};
  EXPECT_EQ(channel->GetPortLI(2, li), 1);
  EXPECT_EQ(li[0], 0x01);
  EXPECT_EQ(li[3], 0x04);
}

// The answer is written back into the record that was passed in, and the size argument limits both
// directions.
TEST_F(ChannelTest, SlotStepsReadTheDriversAnswerBack) {
  auto answer = kEnumBytes;
  answer[3] = 9;  // slot
  answer[4] = 5;  // address
  driver->Script(drvchannel::kIoctlEnumerateGetSlotId, Reply(answer));
  tagXHCI_ENUMERATE record = EnumRecord();
  // A short size sends (and takes back) only that many bytes.
  EXPECT_EQ(channel->EnumerateGetSlotID(&record, 8), 1);
  // Eight bytes still cover the slot at offset 3 and the address at offset 4, so both come back
  // even from the short call.
  EXPECT_EQ(driver->Last().input.size(), 8u);
  EXPECT_EQ(record.slotId, 9);
  EXPECT_EQ(record.deviceAddress, 5);
  // A size beyond the record is never read past it.
  EXPECT_EQ(channel->EnumerateGetSlotID(&record, 1000), 1);
  // The size of 1000 is cut to the 24 bytes of the record.
  EXPECT_EQ(driver->Last().input.size(), 24u);
  EXPECT_EQ(channel->EnumerateGetSlotID(nullptr, 24), 0);
}

TEST_F(ChannelTest, EndpointHandlesAndIsochCounters) {
  driver->Script(drvchannel::kIoctlOpenEndpoint, Reply(std::vector<uint8_t>{0x10, 0x20, 0, 0, 0, 0, 0, 0}));
  void* handle = nullptr;
  EXPECT_EQ(channel->OpenEndpointXHCI(&handle, 1, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 3), 1);
  EXPECT_EQ(handle, reinterpret_cast<void*>(uintptr_t{0x2010}));
  // A refused endpoint gives a null handle whatever the driver wrote.
  driver->Script(drvchannel::kIoctlOpenEndpoint, Fail(31, std::vector<uint8_t>(8, 0x77)));
  // The handle still holds 0x2010 from the call before, so the null below proves that a failed
  // open clears it and does not merely leave it alone.
  EXPECT_EQ(channel->OpenEndpointXHCI(&handle, 1, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 3), 0);
  EXPECT_EQ(handle, nullptr);

  // Four streams: (4 + 1) x 8 bytes of handles into the caller's array, copied even on failure.
  const uint64_t ids[] = {1, 2, 3, 4, 5};
  // Unlike the single endpoint above, a failed stream open still delivers its handles.
  driver->Script(drvchannel::kIoctlOpenStreams, Fail(31, drvchannel::EncodeHandleList(ids)));
  // The sixth element is a guard: five handles are copied, and the 0xFEED placed after them must
  // remain.
  void* streams[6] = {};
  streams[5] = reinterpret_cast<void*>(uintptr_t{0xFEED});
  EXPECT_EQ(channel->OpenStreams(streams, 1, 1, 1, 0, 2, 1024, 0, 0, 0, 0, 0, 0, 2, 4), 0);
  EXPECT_EQ(driver->Last().outputCapacity, 40u);
  EXPECT_EQ(streams[4], reinterpret_cast<void*>(uintptr_t{5}));
  EXPECT_EQ(streams[5], reinterpret_cast<void*>(uintptr_t{0xFEED}));

  driver->Script(drvchannel::kIoctlCheckIsochOverrun,
                 Reply(Vec(drvchannel::EncodeIsochCounterRecord({1, 0x1234, 0, 0}))));
  tagCHECK_OVERRUN_UNDERRUN counters{};
  EXPECT_EQ(channel->CheckIsochOverrun(kEndpoint, &counters), 1);
  EXPECT_EQ(counters.detected, 1u);
  EXPECT_EQ(counters.microframeIndex, 0x1234u);

  driver->Script(drvchannel::kIoctlGetEndpointState, Reply(std::vector<uint8_t>{3}));
  uint8_t state = 0;
  EXPECT_EQ(channel->GetEndpointState(kEndpoint, &state), 1);
  EXPECT_EQ(state, 3);
}

// --- Notifications, interrupt waits and both cancel forms ------------------------

TEST_F(ChannelTest, PendingInterruptWaitReturnsOneAndCompletesLater) {
  // The driver holds the request instead of answering, so the test decides when it completes.
  driver->Script(drvchannel::kIoctlWaitForInterrupt, Keep());
  Event event(ResetMode::Auto);
  CDevIOCTL::Overlapped ov(&event);
  CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM result;
  // A pending request counts as success here, whereas GetDevNotification returns 0 for the same
  // state.
  EXPECT_EQ(channel->RequestWaitForInterrupt(result, ov), 1);
  EXPECT_EQ(channel->WaitForInterruptResult(ov, 0), 0);  // still outstanding

  auto request = driver->TakeKept();
  ASSERT_NE(request, nullptr);
  // Completes the request from a second thread, either before or during the wait below; both
  // orders must give the same result.
  std::thread completer([request] {
    const uint8_t value[4] = {0x05, 0, 0, 0};
    request->Complete(0, value);
  });
  EXPECT_EQ(channel->WaitForInterruptResult(ov, 1), 1);
  // Has to come before the end of the test, because destroying a thread that is still joinable
  // terminates the program.
  completer.join();
  EXPECT_EQ(result.Value(), 5u);

  // A failure other than "pending" is the call's own result.
  driver->Script(drvchannel::kIoctlWaitForInterrupt, Fail(31));
  EXPECT_EQ(channel->RequestWaitForInterrupt(result, ov), 0);
}

// Leaves three requests outstanding, cancels the first by its record and the rest with a null
// pointer. The null form also ends them before the local events, records and result buffers they
// use go out of scope.
TEST_F(ChannelTest, CancelOneNotificationOrAllOfThisThread) {
  driver->Script(drvchannel::kIoctlGetDevNotification, Keep());
  driver->Script(drvchannel::kIoctlWaitForInterrupt, Keep());
  Event e1(ResetMode::Manual), e2(ResetMode::Manual), e3(ResetMode::Manual);
  CDevIOCTL::Overlapped ov1(&e1), ov2(&e2), ov3(&e3);
  _DEV_NOTIFICATION_TYPE n1, n2;
  CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM w;
  EXPECT_EQ(channel->GetDevNotification(&n1, &ov1), 0);  // pending: the call's (false) result
  // The return value alone cannot tell pending from failed; the last error does, and it has to be
  // read before another call replaces it.
  EXPECT_EQ(kx::platform::devio::LastError(), kx::platform::devio::kErrorIoPending);
  EXPECT_EQ(channel->GetDevNotification(&n2, &ov2), 0);
  EXPECT_EQ(channel->RequestWaitForInterrupt(w, ov3), 1);

  EXPECT_EQ(channel->CancelIo(&ov1), 1);  // just that one
  EXPECT_TRUE(e1.IsSet());
  // Cancelling completes the request: its event is set and its record holds the aborted status.
  EXPECT_EQ(ov1.status.load(), kx::platform::devio::kErrorOperationAborted);
  EXPECT_FALSE(e2.IsSet());
  EXPECT_EQ(channel->CancelIo(&ov1), 0);  // nothing left to cancel for it

  EXPECT_EQ(channel->CancelIo(nullptr), 1);  // everything this thread has outstanding
  EXPECT_TRUE(e2.IsSet());
  EXPECT_TRUE(e3.IsSet());
  // The wait ends because the request is finished, but an aborted request gives 0, with the reason
  // left in the last error.
  EXPECT_EQ(channel->WaitForInterruptResult(ov3, 1), 0);
  EXPECT_EQ(kx::platform::devio::LastError(), kx::platform::devio::kErrorOperationAborted);
}

// Each call must return 0 before anything reaches the driver. The driver is new for each test, so
// a count of zero at the end covers all of them.
TEST_F(ChannelTest, BadPointersAreRefusedWithoutARequest) {
  EXPECT_EQ(channel->GetHostControllerInfo(nullptr), 0);
  // GetHostInfoExt is overloaded on the pointer type, so a bare nullptr would be ambiguous.
  EXPECT_EQ(channel->GetHostInfoExt(static_cast<tagHOST_CONTROLLER_INFO_EXT*>(nullptr)), 0);
  EXPECT_EQ(channel->DoControlTransfer(nullptr), 0);
  EXPECT_EQ(channel->DoBulkTransfer(nullptr), 0);
  EXPECT_EQ(channel->DoSingleStepTransfer(nullptr), 0);
  EXPECT_EQ(channel->OpenEndpointXHCI(nullptr, 1, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 3), 0);
  EXPECT_EQ(channel->GetDevNotification(nullptr, nullptr), 0);
  EXPECT_EQ(channel->ReadBuffer(kEndpoint, 0, 4, nullptr), 0);
  EXPECT_EQ(channel->WriteBuffer(kEndpoint, 0, 4, nullptr), 0);
  // The 17 extra bytes do not fit on top of this length in 32 bits: 0xFFFFFFFF + 17 wraps to 16.
  // The pointer is not null but cannot be used, so the refusal must come before any access through
  // it.
  EXPECT_EQ(channel->ReadBuffer(kEndpoint, 0, 0xFFFFFFFF, reinterpret_cast<void*>(1)), 0);  // record cannot be made
  EXPECT_EQ(channel->GetPortLI(1, nullptr), 0);
  EXPECT_EQ(driver->Count(), 0u);
}

}  // namespace
}  // namespace drvtest
