/*
 * Runs USB control transfers on a transfer ring and, on top of them, the vendor requests and
 * endpoint tables of a test device. ControlTransfer places the TRBs of all stages, rings the
 * doorbell once and collects one event for the data stage and one for the status stage; it leaves
 * the completion codes to its callers. Most vendor requests go through PacedRequest, which adds
 * delays and fails on a bad code, while the table reads accept short packets and may repeat. The
 * finders then search the tables read from the device for an endpoint of a given transfer type.
 */
#include "hostctl/control_transfer.h"

#include "hostctl/commands.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <corekit/time_strings.h>
#include <platform/clock.h>

#include "transfer_trbs.h"

#include <algorithm>
#include <cstring>

namespace {

// Both limits apply to a single wait for an event, not to the stage as a whole.
constexpr uint32_t kDataStageWaitMs = 3000;
constexpr uint32_t kStatusStageWaitMs = 1000;
constexpr uint32_t kEventDataFlag = 1u << 2;  // Transfer Event: ED

// Control words of the stages.
constexpr uint32_t kSetupControl = 0x00000840;       // Setup Stage, IDT
constexpr uint32_t kDataControlOut = 0x00000C12;     // Data Stage, CH, ENT
constexpr uint32_t kDirIn = 0x00010000;
constexpr uint32_t kStatusControlIn = 0x00011012;    // Status Stage, CH, ENT, DIR IN
constexpr uint32_t kStatusControlOut = 0x00001012;   // after an IN data stage
constexpr uint32_t kEventDataControl = 0x00001C20;   // Event Data, IOC
constexpr uint32_t kSetupLength = 8;
constexpr uint32_t kMaxTdSize = 31;

constexpr uint16_t kSuperMuttVendor = 0x045E;
constexpr uint16_t kSuperMuttProduct = 0x078F;
constexpr uint32_t kTablePause = 500;
constexpr uint16_t kFirstTableLength = 512;

// A TRB from its whole Control word (type and flags).
uint64_t Place(CXHCITransferRing& ring, uint64_t parameter, uint32_t status, uint32_t control) {
  // The TRB type sits in bits 15:10 of the Control word: 0x840 >> 10 gives 2, the Setup Stage. The
  // returned value identifies the TRB, and AwaitStage later matches events against it.
  return hostctl::transfer::PlaceTrb(ring, (control >> 10) & 0x3F, parameter, status, control);
}

// Waits, `waitMs` at a time, for the Transfer Event with ED whose Parameter
// is the stage TRB `stage`; others are passed over (a stage the device
// refuses ends in an error event that names the stage TRB itself, and its
// Event Data never runs: the wait runs out). No event in a wait: the
// message and fail.
CXHCIEventTrb AwaitStage(uint64_t stage, uint32_t waitMs, const char* timeoutMessage) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  // Each event passed over starts a new full wait, so the total can be longer than waitMs.
  for (;;) {
    CXHCIEventTrb event;
    HostWaitForEventType(state, event, waitMs, kTrbTransferEvent);
    FailUnless(!event.IsEmpty(), timeoutMessage);
    const uint64_t parameter = event.words[0] | (uint64_t{event.words[1]} << 32);
    if (parameter == stage && (event.words[3] & kEventDataFlag) != 0) return event;
  }
}

bool Succeeded(const CXHCIEventTrb& event) { return event.CompletionCode() == kCompletionSuccess; }

// A vendor request with the pauses every one but the table reads takes.
CONTROL_TRANSFER_RESULT PacedRequest(CXHCITransferRing& ring, uint8_t type, uint8_t request, uint16_t value,
                                     uint16_t index, std::span<uint8_t> data, bool statusOnly, const char* failure,
                                     uint32_t pauseBeforeMs = 0, uint32_t pauseAfterMs = 0) {
  // The extra pauses lie outside the two standard delays. After a failed request neither the
  // second delay nor the later pause runs, because FailUnless comes first.
  if (pauseBeforeMs) kx::platform::SleepMs(pauseBeforeMs);
  SuperMUTTControlTransferDelay();
  const CONTROL_TRANSFER_RESULT result =
      ControlTransfer(ring, type, request, value, index, static_cast<uint16_t>(data.size()), data);
  // A request without a data stage leaves result.data at its default, so statusOnly keeps that
  // empty event from being judged.
  const bool ok = Succeeded(result.status) && (statusOnly || Succeeded(result.data));
  FailUnless(ok, failure);
  SuperMUTTControlTransferDelay();
  if (pauseAfterMs) kx::platform::SleepMs(pauseAfterMs);
  return result;
}

// The table read: 512 bytes, then the exact length while the count asks for more.
template <typename Entry>
std::vector<Entry> ReadEpTable(CXHCITransferRing& ring, uint32_t entryBytes) {
  // The first byte of the answer is the number of entries, so the full length is known only after
  // one read. With 20-byte entries, 10 of them need 201 bytes and the first read is enough; 30
  // need 601, so the loop reads again with exactly 601.
  uint32_t length = kFirstTableLength;
  std::vector<uint8_t> bytes;
  for (;;) {
    bytes.assign(length, 0);
    const CONTROL_TRANSFER_RESULT result =
        ControlTransfer(ring, 0xC0, 0x53, 0, 0, static_cast<uint16_t>(length), bytes);
    // A table shorter than the length asked for ends the data stage with Short Packet, which is as
    // good as Success here. The status stage still has to succeed.
    const uint32_t code = result.data.CompletionCode();
    FailUnless((code == kCompletionSuccess || code == kCompletionShortPacket) && Succeeded(result.status),
               "VEN_Get_EP_Table request failed.");
    const uint32_t needed = bytes[0] * entryBytes + 1;
    if (length >= needed) break;
    length = needed;
  }
  const uint32_t count = std::min<uint32_t>(bytes[0], (length - 1) / entryBytes);
  std::vector<Entry> table(count);
  // Entries start at byte 1, behind the count, and follow one another without gaps.
  for (uint32_t i = 0; i < count; ++i) std::memcpy(table[i].bytes, bytes.data() + 1 + i * entryBytes, entryBytes);
  return table;
}

// Logs what was looked for and then aborts the test. Being noreturn, it lets the finders end
// without a value to return.
[[noreturn]] void EndpointNotFound(uint32_t transferType, uint32_t direction) {
  LogSuiteFormatted(kLevelError, "Endpoint not found. (TransferType=%d, Direction=%d)\n",
                    static_cast<int>(transferType), static_cast<int>(direction));
  ThrowTestFailure(kLevelAbort);
}

// Bit 7 of an endpoint address is set for IN: 0x81 gives 1, 0x02 gives 0.
uint32_t DirectionOf(uint8_t address) { return (address & 0x80) ? 1u : 0u; }

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// Data must hold at least wLength bytes; this is checked before anything is put on the ring. For
// an OUT request it is the source, for an IN request it is filled after both stages have reported.
// Without a data stage result.data keeps its default value. A stage that reports nothing in time
// fails the test, but an event with a bad completion code is returned for the caller to judge.
CONTROL_TRANSFER_RESULT ControlTransfer(CXHCITransferRing& ring, uint8_t bmRequestType, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                                        std::span<uint8_t> data) {
  const bool in = (bmRequestType & 0x80) != 0;
  ThrowUnless(data.size() >= wLength);
  const uint64_t setup = hostctl::transfer::SetupPacket(bmRequestType, bRequest, wValue, wIndex, wLength);
  Place(ring, setup, kSetupLength, kSetupControl);
  // Declared outside the data stage block because the controller uses the memory until the
  // transfer ends; it has to outlive both waits and the copy back.
  hostctl::transfer::ScopedDriverBuffer buffer;
  uint64_t dataStage = 0;
  if (wLength != 0) {
    CXHCITestSuite::AllocateBuffer(buffer.buffer, wLength, 1);
    if (!in) CXHCITestSuite::WriteBuffer(buffer.buffer, 0, wLength, data.data());
    // The length goes in the low bits and the TD Size in bits 21:17, counted in units of 1024
    // bytes and capped at 31, the largest value of its five bits. 2048 bytes give 2048 | 2 << 17 =
    // 0x40800.
    const uint32_t status = wLength | (std::min<uint32_t>(wLength / 1024u, kMaxTdSize) << 17);
    dataStage = Place(ring, buffer.buffer.physicalAddress, status, kDataControlOut | (in ? kDirIn : 0));
    // The Event Data TRB carries the value returned for its stage TRB as its parameter, and the
    // controller copies it into the event. This is how AwaitStage tells the stages apart.
    Place(ring, dataStage, 0, kEventDataControl);
  }
  const bool dataIn = wLength != 0 && in;
  // The status stage runs opposite to the data stage: OUT after IN data, otherwise IN, also when
  // there is no data at all.
  const uint64_t statusStage = Place(ring, 0, 0, dataIn ? kStatusControlOut : kStatusControlIn);
  Place(ring, statusStage, 0, kEventDataControl);
  // Rung only when the whole transfer is on the ring, so the controller finds every stage in
  // place.
  ring.RingDoorbell();

  CONTROL_TRANSFER_RESULT result;
  // The waits must follow the order of the stages. AwaitStage throws away events that do not
  // match, so waiting for the status first would consume the data event.
  if (wLength != 0) result.data = AwaitStage(dataStage, kDataStageWaitMs, "Control Transfer (Data Stage) timeout.");
  result.status = AwaitStage(statusStage, kStatusStageWaitMs, "Control Transfer (Status Stage) timeout.");
  if (dataIn) CXHCITestSuite::ReadBuffer(buffer.buffer, 0, wLength, data.data());
  return result;
}

// Request 9 is the standard SET_CONFIGURATION. It has no data stage, so only the status event
// counts.
void SetConfiguration(CXHCITransferRing& ring, uint8_t configurationValue) {
  const CONTROL_TRANSFER_RESULT result = ControlTransfer(ring, 0x00, 9, configurationValue, 0, 0, {});
  FailUnless(Succeeded(result.status), "SET_CONFIGURATION request failed.");
}

bool IsSuperMuttDevice(CXHCITransferRing& ring) {
  uint8_t descriptor[18] = {};
  // Reads the 18-byte device descriptor, where the vendor ID is at byte 8 and the product ID at
  // byte 10, both little-endian. The completion codes are not judged, but a timeout still fails
  // the test.
  ControlTransfer(ring, 0x80, 6, 0x0100, 0, sizeof descriptor, descriptor);
  return Le16(descriptor + 8) == kSuperMuttVendor && Le16(descriptor + 10) == kSuperMuttProduct;
}

void VenChangeEp(CXHCITransferRing& ring, std::span<const uint8_t, 16> descriptor, uint16_t endpoint) {
  uint8_t bytes[16];
  // ControlTransfer takes a span of writable bytes, so the constant descriptor is copied first.
  std::memcpy(bytes, descriptor.data(), sizeof bytes);
  PacedRequest(ring, 0x40, 0x51, 0, endpoint, bytes, false, "VEN_Change_EP request failed.");
}

void VenSetRemoteWakeTimeout(CXHCITransferRing& ring) {
  PacedRequest(ring, 0x40, 0x55, 3, 0, {}, true, "VEN_Set_RMTWK_TO request failed.");
}

std::vector<EP_TABLE_ENTRY> VenGetEpTable(CXHCITransferRing& ring) {
  // The entry size decides both the length asked for and how the answer is cut up, so it has to
  // belong to the entry type.
  return ReadEpTable<EP_TABLE_ENTRY>(ring, kEpTableEntryBytes);
}

std::vector<USB3_EP_TABLE_ENTRY> VenGetUsb3EpTable(CXHCITransferRing& ring) {
  return ReadEpTable<USB3_EP_TABLE_ENTRY>(ring, kUsb3EpTableEntryBytes);
}

void VenSetNrdyRate(CXHCITransferRing& ring, uint16_t endpoint, uint16_t rate) {
  PacedRequest(ring, 0x42, 0x61, rate, endpoint, {}, true, "VEN_Set_NRDY_Rate request failed.");
}

void VenSetTimeoutRate(CXHCITransferRing& ring, uint16_t endpoint) {
  // This request pauses 500 ms before it is sent; VenSetStallRate pauses for the same time after
  // its own.
  PacedRequest(ring, 0x42, 0x62, 1, endpoint, {}, true, "VEN_Set_TO_Rate request failed.", kTablePause, 0);
}

void VenSetStallRate(CXHCITransferRing& ring, uint16_t endpoint, uint16_t rate) {
  PacedRequest(ring, 0x42, 0x63, rate, endpoint, {}, true, "VEN_Set_STALL_Rate request failed.", 0, kTablePause);
}

void VenReconnect(CXHCITransferRing& ring) {
  PacedRequest(ring, 0x40, 0x72, 4, 0, {}, true, "VENReconnect request failed.");
}

uint32_t VenGetVersion(CXHCITransferRing& ring) {
  uint8_t bytes[4] = {};
  PacedRequest(ring, 0xC0, 0x59, 0, 0, bytes, false, "VEN_GET_VERSION request failed.");
  // The device sends the low byte first: 01 02 00 00 gives 0x0201.
  return bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

// Reads the version twice and drops the values. What matters is that both requests succeed, as a
// failure throws inside VenGetVersion. Does nothing when ask is false.
void PingComplianceDevice(CXHCITransferRing& ring, bool ask) {
  if (!ask) return;
  VenGetVersion(ring);
  VenGetVersion(ring);
}

std::span<const uint8_t, 4> EpTableEntryModes(const EP_TABLE_ENTRY& entry, uint32_t transferType) {
  // The type is used as an index into the offsets below, so a larger one would read past them.
  ThrowUnless(transferType <= kTransferInterrupt);
  // Records by type: control at 16, isochronous 12, bulk 4, interrupt 8.
  static constexpr uint32_t kOffsets[] = {16, 12, 4, 8};
  return std::span<const uint8_t, 4>(entry.bytes + kOffsets[transferType], 4);
}

USB3_EP_MODES Usb3EpTableEntryModes(const USB3_EP_TABLE_ENTRY& entry, uint32_t transferType) {
  ThrowUnless(transferType <= kTransferInterrupt);
  static constexpr uint32_t kOffsets[] = {28, 20, 4, 12};
  const uint8_t* r = entry.bytes + kOffsets[transferType];
  // A record is eight bytes with 16-bit values at bytes 2 and 6. For bulk it starts at byte 4 of
  // the entry, so those values lie at bytes 6 and 10.
  return USB3_EP_MODES{r[0], r[1], Le16(r + 2), r[4], r[5], Le16(r + 6)};
}

// Returns the first entry with the direction and a nonzero first mode byte for the type. With a
// used list, entries marked there are skipped and the chosen one is marked, so repeated calls hand
// out different endpoints: if entries 1 and 3 match, the calls give 1, then 3, then fail. The list
// needs one element per table entry, since an entry beyond its end is never chosen.
uint32_t FindLoopbackEndpoint(const std::vector<EP_TABLE_ENTRY>& table, uint32_t transferType, uint32_t direction,
                              std::vector<uint8_t>* used) {
  for (const EP_TABLE_ENTRY& e : table) {
    if (DirectionOf(e.EpAddress()) != direction || EpTableEntryModes(e, transferType)[0] == 0) continue;
    const auto i = static_cast<uint32_t>(&e - table.data());
    if (used == nullptr) return i;
    if (i < used->size() && (*used)[i] == 0) {
      (*used)[i] = 1;
      return i;
    }
  }
  EndpointNotFound(transferType, direction);
}

// Keeps no record of earlier choices, so the same table and arguments give the same first match
// each time.
uint32_t FindUsb3EndpointIndex(const std::vector<USB3_EP_TABLE_ENTRY>& table, uint32_t transferType,
                               uint32_t direction) {
  for (const USB3_EP_TABLE_ENTRY& e : table)
    if (DirectionOf(e.EpAddress()) == direction && Usb3EpTableEntryModes(e, transferType).supported)
      return static_cast<uint32_t>(&e - table.data());
  EndpointNotFound(transferType, direction);
}

// Looks for an OUT endpoint with mode bit 0x2 set and the type supported. If there is none, it
// only logs and returns, leaving index and loopbackIndex untouched; the caller has to preset them
// to notice.
void FindUsb3LoopbackEndpoint(const std::vector<USB3_EP_TABLE_ENTRY>& table, uint32_t transferType, uint32_t& index,
                              uint32_t& loopbackIndex) {
  for (const USB3_EP_TABLE_ENTRY& e : table) {
    if (DirectionOf(e.EpAddress()) != 0 || (e.SupportedModes() & 0x2) == 0 ||
        !Usb3EpTableEntryModes(e, transferType).supported)
      continue;
    index = static_cast<uint32_t>(&e - table.data());
    loopbackIndex = e.LoopbackIndex();
    return;
  }
  LogLoopbackEndpointNotFound(transferType);
}

void LogLoopbackEndpointNotFound(uint32_t transferType) {
  LogSuiteFormatted(kLevelError, "Loop back endpoint not found. (TransferType=%d)\n", static_cast<int>(transferType));
}

void LogUsb3EpTableEntry(const USB3_EP_TABLE_ENTRY& entry) {
  LogSuiteFormatted(kLevelInfo, "ucEpAddress=0x%X\n", entry.EpAddress());
  LogSuiteFormatted(kLevelInfo, "ucLoopbackIndex=%u\n", entry.LoopbackIndex());
  LogSuiteFormatted(kLevelInfo, "ucSupportedModes=0x%X\n", entry.SupportedModes());
  // Prints the full record of one type, or nothing if the type is not supported. Isochronous and
  // control get only their heading below.
  const auto records = [&](uint32_t type, const char* name) {
    const USB3_EP_MODES m = Usb3EpTableEntryModes(entry, type);
    if (!m.supported) return;
    LogSuiteText(kLevelInfo, name);
    LogSuiteFormatted(kLevelInfo, "  ucMaxExtraBuffer=%u\n", m.maxExtraBuffer);
    LogSuiteFormatted(kLevelInfo, "  usMaxPacketSize=%u\n", m.maxPacketSize);
    LogSuiteFormatted(kLevelInfo, "  bMaxBurst=%u\n", m.maxBurst);
    LogSuiteFormatted(kLevelInfo, "  bMult=%u\n", m.mult);
    LogSuiteFormatted(kLevelInfo, "  wMaxNumOfStreams=%u\n", m.maxNumOfStreams);
  };
  records(kTransferBulk, " BULK\n");
  records(kTransferInterrupt, " INTERRUPT\n");
  if (Usb3EpTableEntryModes(entry, kTransferIsochronous).supported) LogSuiteText(kLevelInfo, " ISOCH\n");
  if (Usb3EpTableEntryModes(entry, kTransferControl).supported) LogSuiteText(kLevelInfo, " CONTROL\n");
}
