// Control transfers on a slot's default control endpoint, placed by the
// module itself: a Setup Stage TRB, a Data Stage TRB when there is data and a
// Status Stage TRB, the Data and Status Stages each followed by an Event Data
// TRB, so each stage's completion is matched by the TRB address it carries.
// On top: the standard requests the module needs and the vendor requests of
// the compliance device and of devices that speak its dialect, with the
// lookups in the device's endpoint capability table. A stage ends only with
// its Event Data event: a stage the device refuses halts the endpoint before
// that runs, and the wait for it ends in the stage's time-out message. A
// request whose stages end otherwise than it wants logs its message at fail;
// both throw CXHCITestException(0x80000000). The table lookups that find
// nothing abort the test (0x40000000).
#pragma once

#include <hostctl/ring.h>
#include <hostctl/trb.h>

#include <platform/export.h>

#include <cstdint>
#include <span>
#include <vector>

// The two events of one transfer: the data stage's (empty without a data
// stage) and the status stage's.
struct KX_EXPORT CONTROL_TRANSFER_RESULT {
  CXHCIEventTrb data;
  CXHCIEventTrb status;
};

inline constexpr uint32_t kCompletionSuccess = 1;
inline constexpr uint32_t kCompletionShortPacket = 13;

// The request; an IN request fills `data` (which must hold wLength bytes)
// with the whole driver buffer, an OUT request sends its first wLength bytes.
KX_EXPORT CONTROL_TRANSFER_RESULT ControlTransfer(CXHCITransferRing& ring, uint8_t bmRequestType, uint8_t bRequest,
                                                  uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                                                  std::span<uint8_t> data);

KX_EXPORT void SetConfiguration(CXHCITransferRing& ring, uint8_t configurationValue);
// The device descriptor read (completion codes not judged) names the
// SuperMUTT's vendor and product.
KX_EXPORT bool IsSuperMuttDevice(CXHCITransferRing& ring);

// One entry of the compliance device's endpoint table, 20 bytes (USB 2) or
// 36 bytes (USB 3); a record is 4 or 8 bytes, its first byte "supported".
inline constexpr uint32_t kEpTableEntryBytes = 20;
inline constexpr uint32_t kUsb3EpTableEntryBytes = 36;
struct KX_EXPORT EP_TABLE_ENTRY {
  uint8_t bytes[kEpTableEntryBytes] = {};
  uint8_t EpAddress() const { return bytes[0]; }
  uint8_t LoopbackIndex() const { return bytes[1]; }
  uint8_t SupportedModes() const { return bytes[2]; }
};
struct KX_EXPORT USB3_EP_TABLE_ENTRY {
  uint8_t bytes[kUsb3EpTableEntryBytes] = {};
  uint8_t EpAddress() const { return bytes[0]; }
  uint8_t LoopbackIndex() const { return bytes[1]; }
  uint8_t SupportedModes() const { return bytes[2]; }
};
// A USB 3 entry's record of one transfer type.
struct KX_EXPORT USB3_EP_MODES {
  uint8_t supported = 0;
  uint8_t maxExtraBuffer = 0;
  uint16_t maxPacketSize = 0;
  uint8_t maxBurst = 0;
  uint8_t mult = 0;
  uint16_t maxNumOfStreams = 0;
};

// Transfer types as the endpoint descriptor numbers them; directions 0 OUT, 1 IN.
inline constexpr uint32_t kTransferControl = 0;
inline constexpr uint32_t kTransferIsochronous = 1;
inline constexpr uint32_t kTransferBulk = 2;
inline constexpr uint32_t kTransferInterrupt = 3;

// --- Vendor requests (all on the device's default control endpoint) ---
KX_EXPORT void VenChangeEp(CXHCITransferRing& ring, std::span<const uint8_t, 16> descriptor, uint16_t endpoint);
KX_EXPORT void VenSetRemoteWakeTimeout(CXHCITransferRing& ring);
// The table read with 512 bytes, then again with the exact length when the
// count byte says the entries need more.
KX_EXPORT std::vector<EP_TABLE_ENTRY> VenGetEpTable(CXHCITransferRing& ring);
KX_EXPORT std::vector<USB3_EP_TABLE_ENTRY> VenGetUsb3EpTable(CXHCITransferRing& ring);
KX_EXPORT void VenSetNrdyRate(CXHCITransferRing& ring, uint16_t endpoint, uint16_t rate);
KX_EXPORT void VenSetTimeoutRate(CXHCITransferRing& ring, uint16_t endpoint);
KX_EXPORT void VenSetStallRate(CXHCITransferRing& ring, uint16_t endpoint, uint16_t rate);
KX_EXPORT void VenReconnect(CXHCITransferRing& ring);
KX_EXPORT uint32_t VenGetVersion(CXHCITransferRing& ring);
// The version read twice when `ask`, else nothing.
KX_EXPORT void PingComplianceDevice(CXHCITransferRing& ring, bool ask);

// --- Endpoint table lookups ---
// The 4-byte record of a transfer type (a type above 3 fails the test).
KX_EXPORT std::span<const uint8_t, 4> EpTableEntryModes(const EP_TABLE_ENTRY& entry, uint32_t transferType);
KX_EXPORT USB3_EP_MODES Usb3EpTableEntryModes(const USB3_EP_TABLE_ENTRY& entry, uint32_t transferType);
// The first entry of the direction that supports the type; with `used`
// (one mark per entry) the first one not marked yet, which is marked. None:
// "Endpoint not found. ..." at error and abort.
KX_EXPORT uint32_t FindLoopbackEndpoint(const std::vector<EP_TABLE_ENTRY>& table, uint32_t transferType,
                                        uint32_t direction, std::vector<uint8_t>* used);
KX_EXPORT uint32_t FindUsb3EndpointIndex(const std::vector<USB3_EP_TABLE_ENTRY>& table, uint32_t transferType,
                                         uint32_t direction);
// The first OUT entry that loops back and supports the type: its index and
// its partner's. None: the line at error, the outputs left as they were.
KX_EXPORT void FindUsb3LoopbackEndpoint(const std::vector<USB3_EP_TABLE_ENTRY>& table, uint32_t transferType,
                                        uint32_t& index, uint32_t& loopbackIndex);
KX_EXPORT void LogLoopbackEndpointNotFound(uint32_t transferType);
KX_EXPORT void LogUsb3EpTableEntry(const USB3_EP_TABLE_ENTRY& entry);
