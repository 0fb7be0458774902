// The test-stack interface base: the completion status decoder, the transfer
// record, the descriptor search, the firmware table and the defaults of the
// base's operations.
#include <rigservices/ts_interface.h>

#include <benchcore/Registry.h>
#include <drvchannel/records.h>

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace {

using namespace rigservices;

// The smallest concrete interface: the base's pure operations answer a
// marker, everything else is the base's.
class BareInterface : public CTSInterface {
 public:
  using CTSInterface::CTSInterface;
  using CTSInterface::PrepTransferRequest;
  // Sets the default that PrepTransferRequest falls back on when the flags carry neither 0x10 nor
  // 0x20, so OptionByte can cover both defaults.
  void SetDefaultTransferFlag(uint8_t flag) { m_DefaultTransferFlag = flag; }

  RETURN_CODE IsValid() override { return 0; }
  RETURN_CODE Read(void*, void*, uint32_t, CTSEvent*, uint32_t, tagTS_USB_ENDPOINT_TYPE, uint8_t, uint32_t, uint32_t,
                   uint32_t, uint32_t) override {
    return 0;
  }
  RETURN_CODE Write(void*, void*, uint32_t, CTSEvent*, uint32_t, tagTS_USB_ENDPOINT_TYPE, uint8_t, uint32_t, uint32_t,
                    uint32_t, uint32_t) override {
    return 0;
  }
  // Hands over the value even when registerResult is a failure, so a test can set the two
  // independently and see what ReadRegisterUL passes on.
  RETURN_CODE ReadRegister(tagRegSelector, uint32_t& value) override {
    value = registerValue;
    return registerResult;
  }
  RETURN_CODE WriteRegister(tagRegSelector, uint32_t) override { return 0; }
  char* GetHostControllerID() override { return nullptr; }
  RETURN_CODE GetNumberOfHCPorts(uint32_t&) override { return 0; }
  RETURN_CODE HcSetPortFeature(uint8_t, tagFW_HUB_PORT_FEATURE_SELECTOR, uint8_t, uint8_t) override { return 0; }
  RETURN_CODE HcSetPortFeature(uint8_t, tagFW_HUB_PORT_FEATURE_SELECTOR, tagTS_TEST_MODE_SELECTOR,
                               tagTS_PORT_INDICATOR_MODE) override {
    return 0;
  }
  RETURN_CODE HcClearPortFeature(uint8_t, tagFW_HUB_PORT_FEATURE_SELECTOR) override { return 0; }
  RETURN_CODE Enumerate(uint32_t, CDeviceNode**, uint8_t*, bool) override { return 0; }
  RETURN_CODE EnumerateNoEnum(uint32_t, CDeviceNode**, uint8_t*) override { return 0; }
  RETURN_CODE ReEnumerateHostPort(CDeviceNode*, uint8_t, bool, CDeviceNode**, bool, bool) override { return 0; }
  RETURN_CODE ReEnumerateHubPort(CDeviceNode*, uint8_t, bool, CDeviceNode**, bool, bool) override { return 0; }
  RETURN_CODE HCReset() override { return 0; }
  RETURN_CODE GetDevNotification(_DEV_NOTIFICATION_TYPE*, CTSEvent*) override { return 0; }
  RETURN_CODE DoRequest(tagTS_CONTROL_REQUEST&, void*, CTSEvent*, uint32_t) override { return 0; }

  uint32_t registerValue = 0;
  RETURN_CODE registerResult = 0;
};

// ---------------------------------------------------------------------------
// The completion status word decoder.

struct DecodeCase {
  const char* name;
  // The top byte holds the outcome and the low 24 bits the byte count: 0x02000005 is outcome bit 1
  // with 5 bytes moved.
  uint32_t status;
  // The decoder's direction argument. It matters for bit 1: the same word 0x02000005 gives the
  // count 5 for IN and the warning 0x4000400E for OUT.
  bool in;
  // Either a byte count or a result code. Both come back through one return value and stay
  // distinct because a count never needs more than 24 bits.
  uint32_t expected;
};

class DecodeStatus : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeStatus, TurnsTheStatusWordIntoItsCode) {
  BareInterface iface;
  const DecodeCase& c = GetParam();
  EXPECT_EQ(static_cast<uint32_t>(iface.DecodeAsyncReadWriteStatus(c.status, c.in)), c.expected) << c.name;
}

// Some top bytes are matched whole before their bits are looked at: 0xFE has bits 1 to 7 set, yet
// gives insufficient resources and not "active". Otherwise the higher bit wins, as 0x0C (bits 2
// and 3) gives the hard error of bit 3. Babble is the exception: 0x50 (bits 4 and 6) stays babble,
// while 0x60 (bits 5 and 6) becomes a stall. Bit 7 still overrides babble, as 0xD0 shows. A change
// to the order of the decoder's tests has to keep these pairs.
INSTANTIATE_TEST_SUITE_P(
    StatusByte, DecodeStatus,
    ::testing::Values(
        DecodeCase{"success gives the byte count", 0x00000040, true, 64},
        DecodeCase{"success with no bytes", 0x00000000, false, 0},
        DecodeCase{"success with 24 bits of count", 0x00FFFFFF, true, 0x00FFFFFF},
        DecodeCase{"0xFF: time-out", 0xFF000000, true, 0x80004000},
        DecodeCase{"0xFF with a count is still a time-out", 0xFF000012, false, 0x80004000},
        DecodeCase{"0xFE: insufficient resources", 0xFE000000, true, 0x8000400A},
        DecodeCase{"0xFB", 0xFB000000, true, 0x8000400D},
        DecodeCase{"0xFD: aborted", 0xFD000000, true, 0x90000000},
        DecodeCase{"bit 0 alone changes nothing", 0x01000007, true, 7},
        DecodeCase{"bit 1, IN: short packet reads as the count", 0x02000005, true, 5},
        DecodeCase{"bit 1, OUT: the short-packet warning", 0x02000005, false, 0x4000400E},
        DecodeCase{"bit 2: missed microframe", 0x04000000, true, 0x80004002},
        DecodeCase{"bit 3: hard error", 0x08000000, true, 0x80004004},
        DecodeCase{"bit 4: babble", 0x10000000, true, 0x80004005},
        DecodeCase{"bit 5: data buffer error", 0x20000000, true, 0x80004007},
        DecodeCase{"bit 6: stall", 0x40000010, true, 0x80004008},
        DecodeCase{"bit 7: transfer active", 0x80000000, true, 0x80004009},
        DecodeCase{"bits 4 and 6: babble stays", 0x50000000, true, 0x80004005},
        DecodeCase{"bits 5 and 6: the stall overrides", 0x60000000, true, 0x80004008},
        DecodeCase{"bits 1 and 2, OUT: the higher bit wins", 0x06000003, false, 0x80004002},
        DecodeCase{"bits 2 and 3: the higher bit wins", 0x0C000000, true, 0x80004004},
        DecodeCase{"bits 6 and 7: active wins", 0xC0000000, true, 0x80004009},
        DecodeCase{"bits 4, 6 and 7: active wins over babble", 0xD0000000, true, 0x80004009}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return "case" + std::to_string(info.index); });

// The two answers are separate fields because one word can raise both, which a single decoded code
// could not express.
struct CheckCase {
  uint32_t status;
  bool missedMicroframe;
  bool transactionError;
};

class StatusChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(StatusChecks, ReadBitsTwoAndThreeOfTheStatusByteUnlessItIsATimeOut) {
  BareInterface iface;
  // These checks look at single bits where the decoder picks one winner: bits 2 and 3 together
  // make both checks true, but decode to the hard error alone.
  EXPECT_EQ(iface.CheckForMissedMicroFrame(GetParam().status), GetParam().missedMicroframe);
  EXPECT_EQ(iface.CheckForTransactionError(GetParam().status), GetParam().transactionError);
}

// The time-out exception does not extend to 0xFE. That byte also has bits 2 and 3 set, and both
// checks report them, although the decoder reads it as insufficient resources. The count bits play
// no part, as 0x0C000100 shows.
INSTANTIATE_TEST_SUITE_P(Bits, StatusChecks,
                         ::testing::Values(CheckCase{0x00000000, false, false}, CheckCase{0x04000000, true, false},
                                           CheckCase{0x08000000, false, true}, CheckCase{0x0C000100, true, true},
                                           CheckCase{0xFF000000, false, false},  // bit 27 set, but a time-out
                                           CheckCase{0xFE000000, true, true}));

// ---------------------------------------------------------------------------
// The transfer record.

std::array<uint8_t, drvchannel::kTransferRecordSize> Wire(const _XHCI_TRANSFER_REQUEST& record) {
  // The tests look at the encoded bytes rather than the struct's fields, so they pin the layout
  // the record has once encoded, whatever the compiler does with the struct.
  return drvchannel::EncodeTransferRecord(record);
}

TEST(PrepTransferRequest, ControlRecordCarriesTheSetupPacketAtItsOffsets) {
  BareInterface iface;
  uint8_t buffer[18] = {};
  // Every byte of the handle differs, so a swapped byte order or a lost upper half would show at
  // offset 0.
  void* handle = reinterpret_cast<void*>(uintptr_t{0x1122334455667788});
  // The setup word carries bmRequestType in its low byte and bRequest in its high byte, so 0x0680
  // becomes 0x80 at 20 and 0x06 at 21. The length is deliberately wider than 16 bits: wLength
  // keeps 0x2345, while the transfer length at 36 keeps the full 0x12345.
  const auto record = iface.PrepTransferRequest(handle, 1, 0x0680, 0x0100, 0x0409, 0x12345, buffer, 0);
  ASSERT_NE(record, nullptr);
  const auto wire = Wire(*record);
  EXPECT_EQ(drvchannel::le::Get64(wire, 0), 0x1122334455667788u) << "endpoint handle at 0";
  EXPECT_EQ(wire[20], 0x80) << "bmRequestType at 20";
  EXPECT_EQ(wire[21], 0x06) << "bRequest at 21";
  EXPECT_EQ(drvchannel::le::Get16(wire, 22), 0x0100) << "wValue at 22";
  EXPECT_EQ(drvchannel::le::Get16(wire, 24), 0x0409) << "wIndex at 24";
  EXPECT_EQ(drvchannel::le::Get16(wire, 26), 0x2345) << "wLength: the length's low 16 bits";
  EXPECT_EQ(drvchannel::le::Get32(wire, 36), 0x12345u) << "transfer length at 36";
  EXPECT_EQ(drvchannel::le::Get64(wire, 40), drvchannel::AddressOf(buffer)) << "data buffer at 40";
  EXPECT_EQ(drvchannel::le::Get32(wire, 56), 1u) << "direction at 56";
  // Flags of 0 hold neither 0x10 nor 0x20, so the byte comes from the default, which is 1 on a new
  // interface.
  EXPECT_EQ(wire[191], 1) << "option byte: the interface default";
  // Catches a stray write into the reserved bytes, which the checks of single fields above would
  // not notice.
  EXPECT_TRUE(drvchannel::TransferRecordReservedBytesClear(wire));
}

TEST(PrepTransferRequest, WithoutSetupWordOnlyHandleBufferLengthAndDirectionAreSet) {
  BareInterface iface;
  uint8_t buffer[4] = {};
  // The setup word of 0 makes the difference here. It causes wValue 0x1234, wIndex 0x5678 and the
  // flag 0x10 to be dropped, although 0x10 would set the option byte to 1 if there were a setup
  // word.
  const auto record = iface.PrepTransferRequest(buffer, 0, 0, 0x1234, 0x5678, 4, buffer, 0x10);
  const auto wire = Wire(*record);
  // Bytes 20 to 27 are the whole 8-byte setup packet, wLength included, so the length 4 must
  // appear at offset 36 only.
  for (size_t at = 20; at < 28; ++at) EXPECT_EQ(wire[at], 0) << "setup byte " << at;
  EXPECT_EQ(wire[191], 0) << "no option byte without a setup word";
  EXPECT_EQ(drvchannel::le::Get32(wire, 36), 4u);
  EXPECT_EQ(drvchannel::le::Get32(wire, 56), 0u);
}

struct OptionCase {
  uint32_t flags;
  uint8_t defaultFlag;
  uint8_t expected;
};

class OptionByte : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionByte, FollowsTheFlagsThenTheDefault) {
  BareInterface iface;
  iface.SetDefaultTransferFlag(GetParam().defaultFlag);
  // The setup word must be nonzero, because without one the option byte stays 0 whatever the flags
  // and the default say. The handle and buffer may be null, since the record is built but not
  // sent.
  const auto record = iface.PrepTransferRequest(nullptr, 0, 0x0900, 1, 0, 0, nullptr, GetParam().flags);
  EXPECT_EQ(record->optionByte, GetParam().expected);
}

// Flag 0x10 forces 1 and 0x20 forces 0, each tried against the opposite default. With both set
// (0x30) the 0x10 wins. Flag 0x80 is neither of them, so the default of 0 stands.
INSTANTIATE_TEST_SUITE_P(Flags, OptionByte,
                         ::testing::Values(OptionCase{0x00, 1, 1}, OptionCase{0x00, 0, 0}, OptionCase{0x10, 0, 1},
                                           OptionCase{0x20, 1, 0}, OptionCase{0x30, 0, 1},
                                           OptionCase{0x80, 0, 0}));

// ---------------------------------------------------------------------------
// The descriptor search.

// A configuration set: configuration (9), interface (9), two endpoints (7 each).
const std::vector<uint8_t> kConfigurationSet = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // 0: configuration
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  // 9: interface
    0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00,              // 18: endpoint OUT 1
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00};             // 25: endpoint IN 1

struct FindCase {
  const char* name;
  std::vector<uint8_t> bytes;
  uint8_t type;
  // Where the search begins. It has to be the first byte of a descriptor, because the walk takes
  // the byte there as a bLength.
  size_t start;
  // Counted from the beginning of bytes, not from start: a search from 18 that finds the second
  // endpoint expects 25, not 7.
  int expectedOffset;  // -1: none
};

class FindDescriptor : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindDescriptor, FindsTheNextOfItsTypeWithinTheBytes) {
  const FindCase& c = GetParam();
  // An in-out count: it goes in as the bytes from the search position to the end, and a find
  // changes it to the bytes from the found descriptor on.
  uint16_t remaining = static_cast<uint16_t>(c.bytes.size() - c.start);
  const uint8_t* found = CTSInterface::FindDescriptorType(c.type, c.bytes.data() + c.start, remaining);
  if (c.expectedOffset < 0) {
    EXPECT_EQ(found, nullptr) << c.name;
    return;
  }
  ASSERT_NE(found, nullptr) << c.name;
  EXPECT_EQ(found - c.bytes.data(), c.expectedOffset) << c.name;
  // Searching for an endpoint from 0 goes in with 32 bytes and finds offset 18, so 14 must remain.
  // The pointer and the count then fit together as input for the next call.
  EXPECT_EQ(remaining, c.bytes.size() - static_cast<size_t>(c.expectedOffset)) << c.name << ": counts from the find";
}

// Takes its bytes by value, so each corrupt variant is a copy and the shared kConfigurationSet
// stays intact for the other cases.
std::vector<uint8_t> With(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

std::vector<uint8_t> Plus(std::vector<uint8_t> bytes, uint8_t trailing) {
  bytes.push_back(trailing);
  return bytes;
}

// A descriptor at the start is stepped over even if it has the wanted type, which lets a caller
// continue from its last find. The corrupt cases keep the walk inside the buffer: bLength 0 would
// never advance, 0xF0 at offset 9 exceeds the 23 bytes left there, and 0x08 at offset 25 claims
// one byte more than the 7 left. A bLength of 1 does not even cover the length and type bytes. A
// single trailing byte is likewise too short to be a descriptor, but it does not spoil a find
// before it.
INSTANTIATE_TEST_SUITE_P(
    Buffers, FindDescriptor,
    ::testing::Values(
        FindCase{"the interface after the configuration", kConfigurationSet, 0x04, 0, 9},
        FindCase{"the first endpoint", kConfigurationSet, 0x05, 0, 18},
        FindCase{"a find at the start is skipped: the second endpoint", kConfigurationSet, 0x05, 18, 25},
        FindCase{"the last endpoint has no successor", kConfigurationSet, 0x05, 25, -1},
        FindCase{"a type that is not there", kConfigurationSet, 0x0B, 0, -1},
        FindCase{"the configuration at the start is skipped", kConfigurationSet, 0x02, 0, -1},
        FindCase{"nothing to search", {}, 0x05, 0, -1},
        FindCase{"one byte is no descriptor", {0x07}, 0x05, 0, -1},
        // Corrupt variants.
        FindCase{"bLength 0 stops the walk", With(kConfigurationSet, 9, 0x00), 0x05, 0, -1},
        FindCase{"bLength 0 on a skipped find stops the walk", With(kConfigurationSet, 18, 0x00), 0x05, 18, -1},
        FindCase{"an overlong descriptor before the find ends the walk", With(kConfigurationSet, 9, 0xF0), 0x05, 0,
                 -1},
        FindCase{"an overlong first find is not skipped past the end", With(kConfigurationSet, 0, 0xFF), 0x02, 0,
                 -1},
        FindCase{"an overlong find is not handed out", With(kConfigurationSet, 25, 0x08), 0x05, 18, -1},
        FindCase{"a find shorter than its header is not handed out", With(kConfigurationSet, 18, 0x01), 0x05, 0,
                 -1},
        FindCase{"a trailing byte is not read as a descriptor", Plus(kConfigurationSet, 0x05), 0x05, 25, -1},
        FindCase{"a trailing byte after the find keeps it", Plus(kConfigurationSet, 0x00), 0x05, 18, 25}),
    [](const ::testing::TestParamInfo<FindCase>& info) { return "case" + std::to_string(info.index); });

// Each find is fed back as the next starting point together with the updated count: from 0 with 32
// bytes to 18 with 14, then to 25 with 7, then null. The loop ends because a match at the start is
// skipped; otherwise it would find the same endpoint forever.
TEST(FindDescriptor, RepeatedCallsWalkEveryDescriptorOfTheType) {
  uint16_t remaining = static_cast<uint16_t>(kConfigurationSet.size());
  const uint8_t* at = kConfigurationSet.data();
  std::vector<uint8_t> addresses;
  while ((at = CTSInterface::FindDescriptorType(0x05, at, remaining)) != nullptr) addresses.push_back(at[2]);
  EXPECT_EQ(addresses, (std::vector<uint8_t>{0x01, 0x81}));
  // A null start gives null, so a caller that passes on the result of a failed search gets another
  // failed search and no read through null.
  EXPECT_EQ(CTSInterface::FindDescriptorType(0x05, nullptr, remaining), nullptr);
}

// ---------------------------------------------------------------------------
// Tables and the base's defaults.

TEST(FirmwareTable, MatchesSpeedVendorAndProductTogether) {
  // The first argument is the speed, 1 for the full-speed image and 2 for the high-speed one.
  EXPECT_EQ(CTSInterface::SearchFWTable(1, 0x0547, 0x2235), FW_IMAGE_FULL_SPEED);
  EXPECT_EQ(CTSInterface::SearchFWTable(1, 0x0547, 0x2226), FW_IMAGE_FULL_SPEED);
  EXPECT_EQ(CTSInterface::SearchFWTable(2, 0x04B4, 0x8613), FW_IMAGE_HIGH_SPEED);
  EXPECT_EQ(CTSInterface::SearchFWTable(2, 0x04B4, 0x1002), FW_IMAGE_HIGH_SPEED);
  EXPECT_EQ(CTSInterface::SearchFWTable(2, 0x0547, 0x2235), FW_IMAGE_NONE) << "speed does not match";
  // The reverse of the line above: a pair listed for high speed is asked for at full speed.
  EXPECT_EQ(CTSInterface::SearchFWTable(1, 0x04B4, 0x8613), FW_IMAGE_NONE);
  // A known vendor is not enough; the product has to match as well.
  EXPECT_EQ(CTSInterface::SearchFWTable(1, 0x0547, 0x0000), FW_IMAGE_NONE);
}

TEST(DefaultMaxPacketSize0, FollowsTheSpeed) {
  EXPECT_EQ(CTSInterface::GetDefaultMaxPacketSize0(UsbLowSpeed), 8u);
  // A full-speed device may have an endpoint 0 of 8, 16, 32 or 64 bytes, so the default is the
  // smallest size, which suits any of them until the descriptor has been read.
  EXPECT_EQ(CTSInterface::GetDefaultMaxPacketSize0(UsbFullSpeed), 8u);
  EXPECT_EQ(CTSInterface::GetDefaultMaxPacketSize0(UsbHighSpeed), 64u);
  // Runs on to the value 9 to show that the speeds from UsbSuperSpeed upwards share one answer
  // instead of needing a case each.
  for (int32_t speed = UsbSuperSpeed; speed <= 9; ++speed)
    EXPECT_EQ(CTSInterface::GetDefaultMaxPacketSize0(static_cast<_USB_DEVICE_SPEED>(speed)), 512u) << speed;
}

// The codes differ by operation, and a caller may tell them apart: the 64-bit register calls
// answer 0x80001000, several others the general 0x80000000, and EvaluateContext succeeds. An
// override that is removed falls back to these answers.
TEST(BaseInterface, DefaultsAnswerTheirSlotsCodes) {
  BareInterface iface;
  uint64_t wide = 0;
  uint32_t value = 0;
  std::vector<_PortListStruct> ports;
  EXPECT_EQ(static_cast<uint32_t>(iface.ReadRegister64({0, 0}, wide)), 0x80001000u);
  EXPECT_EQ(static_cast<uint32_t>(iface.WriteRegister64({0, 0}, 0)), 0x80001000u);
  EXPECT_EQ(static_cast<uint32_t>(iface.ReadConfigSpace(0, 4, nullptr)), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(iface.Get20And30PortAssignments(ports)), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(iface.GetMaxStreamsDriver(value)), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(iface.ResetAttachedDevice(1)), 0x80000000u);
  EXPECT_EQ(iface.EvaluateContext(nullptr, 64), 0) << "slot 57 succeeds";
  EXPECT_EQ(iface.OpenEndPointHandleXHCI(1, 1, 1, 1, 2, 512, 0, 0, 0, 0, 0, 0, 3), nullptr);
  // For CancelIo 0 is not success: a cancel that reached a request answers nonzero, so 0 here says
  // that nothing was cancelled.
  EXPECT_EQ(iface.CancelIo(nullptr), 0) << "no channel";
  EXPECT_EQ(static_cast<uint32_t>(iface.SelectHostController(0)), 0x80002000u) << "driver not ready";
}

TEST(BaseInterface, ReadRegisterULPassesValueAndResult) {
  BareInterface iface;
  iface.registerValue = 0xCAFEF00D;
  uint32_t value = 0;
  EXPECT_EQ(iface.ReadRegisterUL({0, 4}, value), 0);
  EXPECT_EQ(value, 0xCAFEF00Du);
  // Only the result changes and registerValue stays, so the failure code must come through even
  // though a value was delivered with it.
  iface.registerResult = kGeneralFailure;
  EXPECT_EQ(iface.ReadRegisterUL({0, 4}, value), kGeneralFailure);
}

TEST(BaseInterface, PromptsDuringConnectOnlyWithTheSwitchAndAUserInput) {
  // An int serves as the user input because the test needs just a non-null pointer to hand over.
  int userInput = 0;
  // Relies on the switch not having been turned on earlier in the process. A new interface is
  // built after each change of the switch below, so the test holds even if an interface reads it
  // just once, when constructed.
  BareInterface off;
  off.SetUserInput(&userInput);
  EXPECT_FALSE(off.PromptUserDuringConnect()) << "switch missing";
  ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "PromptDuringConnect", 1));
  BareInterface on;
  EXPECT_FALSE(on.PromptUserDuringConnect()) << "no user input";
  on.SetUserInput(&userInput);
  EXPECT_TRUE(on.PromptUserDuringConnect());
  // Writes 0 instead of removing the value, which checks that a switch that is present but 0
  // counts as off. It also leaves the switch off for tests that run later.
  ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "PromptDuringConnect", 0));
  BareInterface zero;
  zero.SetUserInput(&userInput);
  EXPECT_FALSE(zero.PromptUserDuringConnect());
}

TEST(BaseInterface, StartsWithItsDocumentedState) {
  // The constructor's argument decides about full device access. It is passed as false here
  // because the default is true, as the temporary two lines below shows.
  BareInterface iface(false);
  EXPECT_FALSE(iface.SupportsFullDeviceAccess());
  EXPECT_TRUE(BareInterface().SupportsFullDeviceAccess());
  EXPECT_EQ(iface.EnumerationDebugDisplayLevel(), 5u);
  EXPECT_FALSE(iface.MultiTTEnumeration());
  iface.EnableMultiTTEnumeration();
  EXPECT_TRUE(iface.MultiTTEnumeration());
  // There is no current host controller until one has been selected, so callers have to expect
  // null.
  EXPECT_EQ(iface.GetCurrentHostController(), nullptr);
}

}  // namespace
