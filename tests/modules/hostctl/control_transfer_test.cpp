// Control transfers on a device's default control endpoint of the simulated
// controller: the TRBs each request shape places, the stage events matched by
// their Event Data (an older one passed over), the short data each request
// takes or refuses, the endpoint table read once or twice by its count, and
// the table lookups.
#include "device_fixture.h"

#include <hostctl/firmware_download.h>
#include <hostctl/logging.h>

#include <rigsim/compliance_device.h>

#include <functional>

namespace hostctltest {
namespace {

// Bit 0 of a TRB's control word. It depends on the ring's producer state, so it is masked out
// before control words are compared with fixed values.
constexpr uint32_t kCycleBit = 1;

// The TRBs placed on a ring so far (segment 0), Cycle bit cleared.
std::vector<CXHCITrb> Placed(const CXHCITransferRing& ring, uint32_t from = 0) {
  // Reads up to the enqueue cursor's index in segment 0, so it is valid only while the ring has
  // not moved on to another segment. The mask is applied to the copy; the ring is left as it is.
  std::vector<CXHCITrb> trbs;
  for (uint32_t i = from; i < ring.cursor->trbIndex; ++i) {
    CXHCITrb trb = TrbAt(ring, 0, i);
    trb.words[3] &= ~kCycleBit;
    trbs.push_back(trb);
  }
  return trbs;
}

// Joins the low word 0 and high word 1. It serves Event Data TRBs and the events they raise,
// because the controller copies the parameter from one to the other.
uint64_t Parameter(const CXHCITrb& trb) { return trb.words[0] | (uint64_t{trb.words[1]} << 32); }

class ControlTransferTest : public DeviceFixture {};

// ---- the TRBs of each request shape ----

struct ShapeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  const char* device;
  std::function<CONTROL_TRANSFER_RESULT(CXHCITransferRing&)> request;
  // Control words in order; Status words of the Setup and Data Stage.
  std::vector<uint32_t> controls;
  // Compared only when there is a data stage; the row without one leaves it 0.
  uint32_t dataStatus;
};

// Shared by the rows that move data and larger than the longest request, 2100 bytes. The content
// is not checked.
std::vector<uint8_t> g_scratch(4096);

// Bits 15:10 of a control word hold the TRB type: 0x0840 is Setup (2), 0x0C12 Data (3), 0x1012
// Status (4), 0x1C20 Event Data (7) with its interrupt bit set. Bit 16 is the direction, set for
// IN. The status stage runs against the data, so an IN request has 0x00010C12 then 0x00001012, and
// an OUT request 0x00000C12 then 0x00011012. In the last row the TD size in bits 21:17 is 2100 /
// 1024 = 2; the shorter requests give 0.
const ShapeCase kShapes[] = {
    {"NoDataThreeTrbs", "hs",
     [](CXHCITransferRing& r) { return ControlTransfer(r, 0x00, 9, 1, 0, 0, {}); },
     {0x00000840, 0x00011012, 0x00001C20}, 0},
    {"InDataFiveTrbs", "hs",
     [](CXHCITransferRing& r) { return ControlTransfer(r, 0x80, 6, 0x0100, 0, 18, g_scratch); },
     {0x00000840, 0x00010C12, 0x00001C20, 0x00001012, 0x00001C20}, 18},
    {"OutDataFiveTrbs", "mutt",
     [](CXHCITransferRing& r) { return ControlTransfer(r, 0x40, 0x51, 0, 0, 16, g_scratch); },
     {0x00000840, 0x00000C12, 0x00001C20, 0x00011012, 0x00001C20}, 16},
    {"TdSizeCountsKilobytes", "mutt",
     [](CXHCITransferRing& r) { return ControlTransfer(r, 0xC0, 0x53, 0, 0, 2100, g_scratch); },
     {0x00000840, 0x00010C12, 0x00001C20, 0x00001012, 0x00001C20}, 2100 | (2u << 17)},
};

class Shapes : public ControlTransferTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(Shapes, PlaceTheStagesWithAnEventDataBehindEachAndMatchTheirEvents) {
  const ShapeCase& c = GetParam();
  StartWith({{1, c.device}});
  Initialize();
  const Enumerated e = Enumerate(1);
  const CONTROL_TRANSFER_RESULT result = c.request(*e.ring);
  // Reads from TRB 0, so the counts below also rely on Enumerate leaving the ring empty.
  const std::vector<CXHCITrb> trbs = Placed(*e.ring);
  ASSERT_EQ(trbs.size(), c.controls.size());
  for (size_t i = 0; i < trbs.size(); ++i) EXPECT_EQ(trbs[i].words[3], c.controls[i]) << "TRB " << i;
  EXPECT_EQ(trbs[0].words[2], 8u) << "the setup stage moves 8 bytes";
  const CXHCIRingSegment& segment = e.ring->Segment(0);
  // Five TRBs mean setup, data, event data, status, event data; three mean there was no data
  // stage.
  if (trbs.size() == 5) {
    EXPECT_EQ(trbs[1].words[2], c.dataStatus);
    // An Event Data TRB carries the address of the TRB in front of it. That address is how a stage
    // recognizes its own event.
    EXPECT_EQ(Parameter(trbs[2]), segment.GetTrbAddress(1)) << "event data of the data stage";
    EXPECT_EQ(Parameter(result.data), segment.GetTrbAddress(1));
    // Bit 2 of the event's control word says that the parameter is event data and not a TRB
    // pointer.
    EXPECT_EQ(result.data.words[3] & 4u, 4u) << "the data event is the Event Data's";
  } else {
    EXPECT_TRUE(result.data.IsEmpty()) << "no data-stage event without a data stage";
  }
  // The status stage is next to last: TRB 3 of five, or TRB 1 of three.
  EXPECT_EQ(Parameter(trbs.back()), segment.GetTrbAddress(static_cast<uint32_t>(trbs.size() - 2)));
  EXPECT_EQ(Parameter(result.status), segment.GetTrbAddress(static_cast<uint32_t>(trbs.size() - 2)));
  EXPECT_EQ(result.status.CompletionCode(), kCompletionSuccess);
}

INSTANTIATE_TEST_SUITE_P(Table, Shapes, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlTransferTest, InDataReachesTheCallerAndOutDataTheDevice) {
  StartWith({{1, "hs"}});
  Initialize();
  const Enumerated e = Enumerate(1);
  uint8_t descriptor[18] = {};
  ControlTransfer(*e.ring, 0x80, 6, 0x0100, 0, sizeof descriptor, descriptor);
  const uint8_t expected[18] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x5C,
                                0x7A, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(descriptor, descriptor + 18), std::vector<uint8_t>(expected, expected + 18));
  // A set configuration the device takes shows in its configuration read back.
  SetConfiguration(*e.ring, 1);
  uint8_t configuration = 0;
  // Request 8 returns the current configuration as one byte, so a span over the single variable is
  // enough to receive it.
  ControlTransfer(*e.ring, 0x80, 8, 0, 0, 1, std::span<uint8_t>(&configuration, 1));
  EXPECT_EQ(configuration, 1);
}

TEST_F(ControlTransferTest, AnEventDataEventOfAnEarlierTransferIsPassedOver) {
  StartWith({{1, "hs"}});
  Initialize();
  const Enumerated e = Enumerate(1);
  // A stray Event Data TRB whose event waits on the ring when the request starts.
  CXHCITransferTrb stray(kTrbEventData);
  // A parameter that is not the address of either stage, so the request has to skip the event by
  // its value.
  stray.words[0] = 0xABCD0;
  stray.words[3] |= 1u << 5;  // IOC
  uint64_t address = 0;
  // The stray TRB takes index 0 and shifts the request by one: setup 1, data 2, event data 3,
  // status 4, event data 5. Hence the addresses of TRBs 2 and 4 below.
  e.ring->Enqueue(stray, address);
  e.ring->RingDoorbell();
  // Gives the controller time to post the stray event, so that it is ahead of the request's own
  // events.
  kx::platform::SleepMs(5);
  uint8_t descriptor[18] = {};
  const CONTROL_TRANSFER_RESULT result = ControlTransfer(*e.ring, 0x80, 6, 0x0100, 0, 18, descriptor);
  EXPECT_EQ(Parameter(result.data), e.ring->Segment(0).GetTrbAddress(2));
  EXPECT_EQ(Parameter(result.status), e.ring->Segment(0).GetTrbAddress(4));
  EXPECT_EQ(descriptor[0], 0x12);
}

// ---- what each request accepts ----

struct RequestCase {
  const char* name;
  const char* device;
  std::function<void(CXHCITransferRing&)> request;
  // Given without the line end, which the test adds before it searches the log.
  const char* failure;  // nullptr: the request succeeds
};

constexpr const char* kDataTimeout = "Control Transfer (Data Stage) timeout.";
constexpr const char* kStatusTimeout = "Control Transfer (Status Stage) timeout.";

// The message tells which stage was waited for first. Requests that carry data run out in the data
// stage, those without data, such as SetConfiguration or VenReconnect, in the status stage. Short
// data is judged by the caller: the same short descriptor fails the firmware download but only
// makes the identity check answer false.
const RequestCase kRequests[] = {
    {"TableShortOfItsRequestIsTaken", "mutt", [](CXHCITransferRing& r) { VenGetEpTable(r); }, nullptr},
    {"VersionOfFourBytes", "mutt", [](CXHCITransferRing& r) { EXPECT_EQ(VenGetVersion(r), rigsim::ComplianceDevice::kVersion); },
     nullptr},
    // A refused stage halts the endpoint before its Event Data TRB runs: no
    // stage event comes, and the wait for it runs out.
    {"VersionRefused", "hs", [](CXHCITransferRing& r) { VenGetVersion(r); }, kDataTimeout},
    {"ChangeEpRefused", "hs",
     [](CXHCITransferRing& r) {
       const uint8_t d[16] = {};
       VenChangeEp(r, d, 0);
     },
     kDataTimeout},
    {"ChangeEpTaken", "mutt",
     [](CXHCITransferRing& r) {
       const uint8_t d[16] = {0x09};  // enabled, bulk
       VenChangeEp(r, d, 0);
     },
     nullptr},
    {"TableRefused", "hs", [](CXHCITransferRing& r) { VenGetEpTable(r); }, kDataTimeout},
    {"RemoteWakeTimeoutRefused", "hs", [](CXHCITransferRing& r) { VenSetRemoteWakeTimeout(r); },
     kStatusTimeout},
    {"NrdyRateRefused", "hs", [](CXHCITransferRing& r) { VenSetNrdyRate(r, 1, 2); }, kStatusTimeout},
    {"TimeoutRateRefused", "hs", [](CXHCITransferRing& r) { VenSetTimeoutRate(r, 1); }, kStatusTimeout},
    {"StallRateRefused", "hs", [](CXHCITransferRing& r) { VenSetStallRate(r, 1, 2); }, kStatusTimeout},
    {"ReconnectRefused", "hs", [](CXHCITransferRing& r) { VenReconnect(r); }, kStatusTimeout},
    {"SetConfigurationRefused", "hs", [](CXHCITransferRing& r) { SetConfiguration(r, 7); }, kStatusTimeout},
    // A request whose result is not looked at ends the test all the same.
    {"CpucsRefused", "hs", [](CXHCITransferRing& r) { WriteCpucs(r, 1, 0x7F92); }, kDataTimeout},
    {"ShortDescriptorRefusedByTheDownload", "hs-short", [](CXHCITransferRing& r) { DownloadComplianceDeviceFirmware(r); },
     "GET_DESCRIPTOR request failed"},
    {"ShortDescriptorNotJudgedByTheIdentityCheck", "hs-short",
     [](CXHCITransferRing& r) { EXPECT_FALSE(IsSuperMuttDevice(r)); }, nullptr},
    {"DataStageWithoutAnEvent", "hs-silent", [](CXHCITransferRing& r) { IsSuperMuttDevice(r); },
     "Control Transfer (Data Stage) timeout."},
    {"StatusStageWithoutAnEvent", "hs-silent", [](CXHCITransferRing& r) { SetConfiguration(r, 1); },
     "Control Transfer (Status Stage) timeout."},
    {"IdentityOfTheMutt", "mutt", [](CXHCITransferRing& r) { EXPECT_TRUE(IsSuperMuttDevice(r)); }, nullptr},
    {"IdentityOfAnotherDevice", "supermutt", [](CXHCITransferRing& r) { EXPECT_FALSE(IsSuperMuttDevice(r)); },
     nullptr},
};

class Requests : public ControlTransferTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, SucceedOrFailWithTheirMessage) {
  const RequestCase& c = GetParam();
  StartWith({{1, c.device}});
  Initialize();
  const Enumerated e = Enumerate(1);
  // Thrown gives 0 when the request returns normally. The EXPECT calls inside some rows run here
  // too and report to this test.
  const TEST_STATUS thrown = Thrown([&] { c.request(*e.ring); });
  if (c.failure == nullptr) {
    EXPECT_EQ(thrown, 0u);
  } else {
    EXPECT_EQ(thrown, kLevelFail);
    // A failure has to be both thrown and logged at the fail level; the text tells a data stage
    // timeout from a status stage timeout.
    EXPECT_TRUE(HasLine(std::string(c.failure) + "\n", kLevelFail)) << c.failure;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Requests, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the version pings ----

// Asked, the ping sends VEN_GET_VERSION twice; not asked, nothing.
class Pings : public ControlTransferTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Pings, SendTheVersionRequestTwiceWhenAsked) {
  StartWith({{1, "mutt"}});
  Initialize();
  const Enumerated e = Enumerate(1);
  // Remembers the cursor, so only TRBs placed by the ping are counted.
  const uint32_t from = e.ring->cursor->trbIndex;
  PingComplianceDevice(*e.ring, GetParam());
  size_t versions = 0;
  // A Setup Stage TRB holds the setup packet itself, with the request number in bits 15:8 of word
  // 0; 0x59 is the version request. The other stages are skipped by type, as their words mean
  // something else.
  for (const CXHCITrb& trb : Placed(*e.ring, from))
    versions += trb.Type() == kTrbSetupStage && ((trb.words[0] >> 8) & 0xFF) == 0x59;
  EXPECT_EQ(versions, GetParam() ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Pings, ::testing::Bool());

// ---- the endpoint table ----

struct TableCase {
  const char* device;
  uint32_t entries;
  std::vector<uint16_t> lengths;  // wLength of each read
};

class Tables : public ControlTransferTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(Tables, AreReadAgainWithTheExactLengthWhenTheCountNeedsMore) {
  const TableCase& c = GetParam();
  StartWith({{1, c.device}});
  Initialize();
  const Enumerated e = Enumerate(1);
  const std::vector<EP_TABLE_ENTRY> table = VenGetEpTable(*e.ring);
  EXPECT_EQ(table.size(), c.entries);
  // The length field is the upper half of word 1 in a Setup Stage TRB, so there is one value per
  // request, in the order sent.
  std::vector<uint16_t> lengths;
  for (const CXHCITrb& trb : Placed(*e.ring))
    if (trb.Type() == kTrbSetupStage) lengths.push_back(static_cast<uint16_t>(trb.words[1] >> 16));
  EXPECT_EQ(lengths, c.lengths);
  // The default pipe first (00h and 80h, each the other's pair), then the
  // device's first data entry: endpoint 01h, looped back with entry 3.
  ASSERT_GE(table.size(), 3u);
  EXPECT_EQ(table[0].EpAddress(), 0x00);
  EXPECT_EQ(table[0].LoopbackIndex(), 1);
  EXPECT_EQ(table[1].EpAddress(), 0x80);
  EXPECT_EQ(table[2].EpAddress(), 0x01);
  EXPECT_EQ(table[2].LoopbackIndex(), 3);
}

// The lengths fit one byte plus 20 per entry. 25 entries need 501 and are complete after the first
// read of 512; 26 need 521, which forces a second read. The two larger tables sit on either side
// of that limit.
INSTANTIATE_TEST_SUITE_P(Table, Tables,
                         ::testing::Values(TableCase{"mutt", 6, {512}}, TableCase{"mutt25", 25, {512}},
                                           TableCase{"mutt26", 26, {512, 521}}));

// ---- lookups ----

EP_TABLE_ENTRY Entry(uint8_t address, uint8_t typeRecordOffset) {
  // Sets the address and the first byte of one type record, where 1 marks the type as supported.
  // Bit 7 of the address gives the direction, so 0x81 is IN and 0x01 OUT.
  EP_TABLE_ENTRY e;
  e.bytes[0] = address;
  e.bytes[typeRecordOffset] = 1;
  return e;
}

TEST_F(ControlTransferTest, LoopbackSearchWithMarksGivesEachMatchOnceThenAborts) {
  StartWith({});
  // Bulk records at 4, interrupt at 8: IN bulk entries are 1 and 3.
  const std::vector<EP_TABLE_ENTRY> table = {Entry(0x01, 4), Entry(0x81, 4), Entry(0x82, 8), Entry(0x83, 4)};
  // One mark per table entry, indexed like the table. The search sets the mark of the entry it
  // returns and skips marked ones, so the caller must keep the same vector between calls.
  std::vector<uint8_t> used(table.size(), 0);
  EXPECT_EQ(FindLoopbackEndpoint(table, kTransferBulk, 1, &used), 1u);
  EXPECT_EQ(FindLoopbackEndpoint(table, kTransferBulk, 1, &used), 3u);
  EXPECT_EQ(used, (std::vector<uint8_t>{0, 1, 0, 1}));
  // Both IN bulk entries are marked by now. Running out of endpoints aborts the test rather than
  // failing it.
  EXPECT_EQ(Thrown([&] { FindLoopbackEndpoint(table, kTransferBulk, 1, &used); }), kLevelAbort);
  EXPECT_TRUE(HasLine("Endpoint not found. (TransferType=2, Direction=1)\n", kLevelError));
  // Without marks the first match, every time; the direction counts.
  EXPECT_EQ(FindLoopbackEndpoint(table, kTransferBulk, 1, nullptr), 1u);
  EXPECT_EQ(FindLoopbackEndpoint(table, kTransferBulk, 0, nullptr), 0u);
  EXPECT_EQ(FindLoopbackEndpoint(table, kTransferInterrupt, 1, nullptr), 2u);
  EXPECT_EQ(Thrown([&] { FindLoopbackEndpoint(table, kTransferIsochronous, 1, nullptr); }), kLevelAbort);
  // Transfer types run from 0 to 3. A type outside them is a failure, unlike a valid type with no
  // endpoint, which aborts.
  EXPECT_EQ(Thrown([&] { EpTableEntryModes(table[0], 4); }), kLevelFail);
}

// Fills the three leading bytes and marks one type record as supported. In the tables below, mode
// 0x2 makes an entry eligible for loopback and 0x0 does not.
USB3_EP_TABLE_ENTRY Usb3Entry(uint8_t address, uint8_t partner, uint8_t modes, uint32_t typeOffset) {
  USB3_EP_TABLE_ENTRY e;
  e.bytes[0] = address;
  e.bytes[1] = partner;
  e.bytes[2] = modes;
  e.bytes[typeOffset] = 1;
  return e;
}

TEST_F(ControlTransferTest, Usb3LookupsFollowDirectionTypeAndLoopbackMode) {
  StartWith({});
  // Bulk at 4, interrupt at 12, isochronous at 20, control at 28.
  const std::vector<USB3_EP_TABLE_ENTRY> table = {
      Usb3Entry(0x81, 0, 0x2, 4), Usb3Entry(0x01, 3, 0x0, 4), Usb3Entry(0x02, 0, 0x2, 12), Usb3Entry(0x03, 0, 0x2, 4)};
  // This lookup does not consider the modes: entry 1 is found although it does not loop back.
  EXPECT_EQ(FindUsb3EndpointIndex(table, kTransferBulk, 0), 1u);
  EXPECT_EQ(FindUsb3EndpointIndex(table, kTransferBulk, 1), 0u);
  EXPECT_EQ(FindUsb3EndpointIndex(table, kTransferInterrupt, 0), 2u);
  EXPECT_EQ(Thrown([&] { FindUsb3EndpointIndex(table, kTransferIsochronous, 0); }), kLevelAbort);
  // 99 lies outside the table, so an output that was not written can be told from a real index.
  uint32_t index = 99, partner = 99;
  FindUsb3LoopbackEndpoint(table, kTransferBulk, index, partner);  // entry 1 does not loop back
  // Entry 0 is bulk and loops back but is IN, entry 1 is OUT without loopback, entry 2 is
  // interrupt. Entry 3 is the first OUT bulk entry with loopback, and its second byte names
  // partner 0.
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(partner, 0u);
  index = partner = 99;
  // With no match this search logs an error and returns without throwing, leaving both outputs as
  // they were. Callers have to check for that, whereas FindUsb3EndpointIndex aborts.
  FindUsb3LoopbackEndpoint(table, kTransferIsochronous, index, partner);
  EXPECT_EQ(index, 99u);
  EXPECT_EQ(partner, 99u);
  EXPECT_TRUE(HasLine("Loop back endpoint not found. (TransferType=1)\n", kLevelError));
}

TEST_F(ControlTransferTest, Usb3EntryLogsItsSupportedRecords) {
  StartWith({});
  USB3_EP_TABLE_ENTRY e = Usb3Entry(0x82, 3, 0x2, 4);
  // Bulk record: extra buffer 2, packet 1024, burst 15, mult 1, streams 300.
  const uint8_t bulk[8] = {1, 2, 0x00, 0x04, 15, 1, 0x2C, 0x01};
  std::memcpy(e.bytes + 4, bulk, 8);
  e.bytes[20] = 1;  // isochronous
  LogUsb3EpTableEntry(e);
  // The log is not cleared before, so the exact match also needs StartWith to log nothing when
  // there is no device.
  std::vector<std::string> lines;
  for (const auto& line : log->lines) lines.push_back(line.text);
  // Records not marked as supported, here interrupt and control, print nothing. The isochronous
  // one prints its heading alone, while the bulk heading is followed by its fields.
  EXPECT_EQ(lines, (std::vector<std::string>{"ucEpAddress=0x82\n", "ucLoopbackIndex=3\n", "ucSupportedModes=0x2\n",
                                             " BULK\n", "  ucMaxExtraBuffer=2\n", "  usMaxPacketSize=1024\n",
                                             "  bMaxBurst=15\n", "  bMult=1\n", "  wMaxNumOfStreams=300\n",
                                             " ISOCH\n"}));
}

}  // namespace
}  // namespace hostctltest
