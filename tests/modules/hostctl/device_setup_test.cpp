// Device set-up steps and controller facts: the interrupt vectors the PCI
// capabilities grant (the last MSI or MSI-X capability decides; no list, and
// a list that leads back), the bench's fastest USB 3.2 speed from the
// settings, the descriptor reads with their failures, and a slot's input
// context for root and hub ports.
#include "device_fixture.h"

#include <hostctl/logging.h>

#include <benchcore/Registry.h>

namespace hostctltest {
namespace {

// One row gives PCI capability settings and the vector count they must lead to. The xhci text goes
// into the bench's JSON as it stands.
struct VectorCase {
  const char* name;
  const char* xhci;
  uint16_t count;
  const char* line;  // the last capability line, or "" for none
};

const VectorCase kVectors[] = {
    {"MsiAlone", "\"msiMme\": 2", 4,
     "MSI Cap found:  MessageControl=0xa7  MSIEnabled=1 MultipleMessageCapable = 0x3 MultipleMessageEnable = 0x2 (4)\n"},
    {"MsiThenMsixOfEight", "\"msiMme\": 2, \"msixCapability\": 1, \"msixTableSize\": 7", 8,
     "MSI-X Cap found:  TableSize=0x7 (7)  MultipleInterrupters=8\n"},
    {"TheLastCapabilityDecides", "\"msiMme\": 3, \"msixCapability\": 1, \"msixTableSize\": 3", 4,
     "MSI-X Cap found:  TableSize=0x3 (3)  MultipleInterrupters=4\n"},
    {"NoCapabilityList", "\"faults\": [ \"noPciCapabilityList\" ]", 1, ""},
};

class Vectors : public DeviceFixture, public ::testing::WithParamInterface<VectorCase> {};

TEST_P(Vectors, CountFromTheLastMessageCapability) {
  const VectorCase& c = GetParam();
  StartWith({}, c.xhci);
  EXPECT_EQ(GetInterruptVectorCount(), c.count);
  EXPECT_TRUE(HasLine("Processing PCI Caps:\n", kLevelInfo));
  if (*c.line) {
    EXPECT_TRUE(HasLine(c.line, kLevelInfo)) << c.line;
  } else {
    // "Cap found" occurs in both the MSI and the MSI-X line, so one search rules out both.
    for (const auto& line : log->lines) EXPECT_EQ(line.text.find("Cap found"), std::string::npos) << line.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Vectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceFixture, AVectorWalkThatLeadsBackFailsWithItsReason) {
  StartWith({}, "\"faults\": [ \"pciCapabilityLoop\" ]");
  // A walk without an end check would hang here instead of failing, so the case passes only if the
  // module detects the loop and throws.
  EXPECT_EQ(Thrown([] { GetInterruptVectorCount(); }), kLevelFail);
  bool said = false;
  for (const auto& line : log->lines)
    said = said || line.text.find("The PCI capability list does not end") != std::string::npos;
  EXPECT_TRUE(said);
}

// ---- the fastest USB 3.2 speed ----

constexpr const char* kSettingsKey = "Software\\Korrin\\TestServices";

struct SpeedCase {
  const char* name;
  // Wider than the 32-bit setting, so that -1 cannot be mistaken for a value that could be stored.
  int64_t value;  // -1: not set
  uint32_t result;
  const char* line;
};

// The last row separates the value from its name: 5 is returned as 5, while the message names it
// Gen2x2. Without a setting the result is 3 and nothing is logged.
const SpeedCase kSpeeds[] = {
    {"NotSet", -1, 3, ""},
    {"Gen1x1", 0, 0, "Using Gen1x1 as maximum speed capability for USB 3.2 ports."},
    {"Gen1x2", 1, 1, "Using Gen1x2 as maximum speed capability for USB 3.2 ports."},
    {"Gen2x1", 2, 2, "Using Gen2x1 as maximum speed capability for USB 3.2 ports."},
    {"Gen2x2", 3, 3, "Using Gen2x2 as maximum speed capability for USB 3.2 ports."},
    {"AboveTheKnownNamedGen2x2", 5, 5, "Using Gen2x2 as maximum speed capability for USB 3.2 ports."},
};

class MaxSpeed : public DeviceFixture, public ::testing::WithParamInterface<SpeedCase> {
 protected:
  void TearDown() override {
    // The setting outlives the case, so it is removed here, where it also happens after a failed
    // ASSERT. Left behind, it would change the result of a later NotSet run.
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kSettingsKey, "MaxUSB32Speed");
    DeviceFixture::TearDown();
  }
};

TEST_P(MaxSpeed, IsTheSettingUnchangedNamedAtWarning) {
  const SpeedCase& c = GetParam();
  StartWith({});
  if (c.value >= 0) {
    // ASSERT, because without the stored value the function returns its default of 3, and the
    // Gen2x2 row would pass its value check for the wrong reason.
    ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kSettingsKey, "MaxUSB32Speed", static_cast<uint32_t>(c.value)));
  }
  EXPECT_EQ(GetMaxUsb32Speed(), c.result);
  if (*c.line) {
    EXPECT_TRUE(HasLine(c.line, kLevelWarning));
  } else {
    EXPECT_TRUE(log->lines.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MaxSpeed, ::testing::ValuesIn(kSpeeds),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- descriptor reads ----

struct ReadCase {
  const char* name;
  const char* device;
  // Runs inside Thrown with the enumerated slot's input context. Reads that succeed check their
  // bytes here themselves.
  std::function<void(XHCI_CONTEXT_BUFFER&)> read;
  const char* failure;
  // Looked at only in rows that name a failure; the others return before it.
  bool dumped;  // the event's multi-line dump before the failure
};

const ReadCase kReads[] = {
    {"DeviceDescriptor", "hs",
     [](XHCI_CONTEXT_BUFFER& c) {
       // The product ID is little-endian in the descriptor: the bytes 02 00 at offset 10 read as
       // 0x0002.
       const USB_DEVICE_DESCRIPTOR_BYTES d = GetSlotDeviceDescriptor(c, 18);
       EXPECT_EQ(d.idProduct(), 0x0002);
       EXPECT_EQ(d.bMaxPacketSize0(), 0x40);
     },
     nullptr, false},
    // Any length from 1 to the descriptor's 18 bytes; 0 and 19 are refused.
    {"DeviceDescriptorLengths", "hs",
     [](XHCI_CONTEXT_BUFFER& c) {
       const USB_DEVICE_DESCRIPTOR_BYTES d = GetSlotDeviceDescriptor(c, 1);
       EXPECT_EQ(d.bytes[0], 0x12);
       EXPECT_EQ(d.bytes[1], 0) << "one byte read";
       // The inner Thrown catches the refusal, so the outer one still sees this row as a success.
       EXPECT_EQ(Thrown([&] { GetSlotDeviceDescriptor(c, 0); }), kLevelFail);
       EXPECT_EQ(Thrown([&] { GetSlotDeviceDescriptor(c, 19); }), kLevelFail);
     },
     nullptr, false},
    {"Prefix", "hs",
     [](XHCI_CONTEXT_BUFFER& c) {
       // Eight bytes reach just as far as bMaxPacketSize0 at offset 7; the vendor ID starts at
       // offset 8.
       const USB_DEVICE_DESCRIPTOR_BYTES d = GetDeviceDescriptorPrefix(c);
       EXPECT_EQ(d.bMaxPacketSize0(), 0x40);
       EXPECT_EQ(d.idVendor(), 0) << "bytes past the 8 read stay zero";
     },
     nullptr, false},
    {"Configuration", "hs",
     [](XHCI_CONTEXT_BUFFER& c) {
       const auto block = GetSlotConfigDescriptor(c, 9);
       EXPECT_EQ(block[1], 0x02);
       EXPECT_EQ(block[8], 0x32);
     },
     nullptr, false},
    {"PrefixRefused", "hs-refusing", [](XHCI_CONTEXT_BUFFER& c) { GetDeviceDescriptorPrefix(c); },
     "GET_DESCRIPTOR(device) transfer failed for 8 byte read.", false},
    {"DeviceDescriptorRefused", "hs-refusing", [](XHCI_CONTEXT_BUFFER& c) { GetSlotDeviceDescriptor(c, 18); },
     "GET_DESCRIPTOR(device) transfer failed.", true},
    {"DeviceDescriptorUnanswered", "hs-silent", [](XHCI_CONTEXT_BUFFER& c) { GetSlotDeviceDescriptor(c, 18); },
     "GET_DESCRIPTOR(device) transfer failed.", true},
    {"ConfigurationRefused", "hs-refusing", [](XHCI_CONTEXT_BUFFER& c) { GetSlotConfigDescriptor(c, 9); },
     "GET_DESCRIPTOR(Configuration) transfer failed.", true},
};

class Reads : public DeviceFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Reads, ReturnTheBytesOrFailWithTheirMessage) {
  const ReadCase& c = GetParam();
  StartWith({{1, c.device}});
  Initialize();
  // The refusing devices get this far because their faults match only bRequest 6, GET_DESCRIPTOR,
  // and addressing a device does not send one.
  const Enumerated e = Enumerate(1);
  // Drops what the bring-up logged, so the search for a dump below sees lines of the read alone.
  log->lines.clear();
  const TEST_STATUS thrown = Thrown([&] { c.read(*e.input); });
  if (!c.failure) {
    EXPECT_EQ(thrown, 0u);
    return;
  }
  EXPECT_EQ(thrown, kLevelFail);
  EXPECT_TRUE(HasLine(std::string(c.failure) + "\n", kLevelFail));
  bool dumped = false;
  // The status is a set of bits, so the level is tested with a mask and not by equality.
  for (const auto& line : log->lines) dumped = dumped || (line.status & kLevelInfo) != 0;
  EXPECT_EQ(dumped, c.dumped);
}

INSTANTIATE_TEST_SUITE_P(Table, Reads, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceFixture, AReadOnAnEndpointWithoutARingFails) {
  StartWith({{1, "hs"}});
  Initialize();
  // Slot 5 was never enabled or set up, so its control endpoint has no transfer ring.
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(*state, 5, state->csz);
  EXPECT_EQ(Thrown([&] { GetSlotDeviceDescriptor(*input, 18); }), kLevelFail);
  // The log was not cleared after Initialize, so this also requires a silent initialisation.
  EXPECT_TRUE(log->lines.empty());
}

TEST_F(DeviceFixture, ControlPacketSizesBySpeed) {
  StartWith({});
  // Full speed allows 8 to 64 bytes; 8 is the size every such device accepts until its descriptor
  // has been read.
  EXPECT_EQ(GetControlMaxPacketSize(kSpeedFull), 8);
  EXPECT_EQ(GetControlMaxPacketSize(kSpeedLow), 8);
  EXPECT_EQ(GetControlMaxPacketSize(kSpeedHigh), 64);
  EXPECT_EQ(GetControlMaxPacketSize(kSpeedSuper), 512);
  EXPECT_EQ(GetControlMaxPacketSize(5), 512);
}

}  // namespace
}  // namespace hostctltest
