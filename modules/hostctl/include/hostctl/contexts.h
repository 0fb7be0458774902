// Slot, endpoint, input and device contexts in driver buffers, the DCBAA with
// its scratchpad pages, and the Port Bandwidth Context. Tests change fields in
// a 32-byte cached copy of a context and write it back; the Get and Add
// operations read it fresh first. A context is 64 bytes with CSZ, else 32;
// only its first 32 bytes are ever moved. Failures throw
// CXHCITestException(0x80000000) without a message.
#pragma once

#include <hostctl/access.h>
#include <hostctl/ring.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

struct XHCI_CONTEXT_BUFFER;

inline constexpr uint32_t kContextCopyBytes = 32;
inline constexpr uint32_t kDeviceContextIndexCount = 32;

// Field layouts of the cached copies (word, shift, width), as TRB fields.
namespace context_fields {
namespace slot {
inline constexpr TrbField kRouteString{0, 0, 20};
inline constexpr TrbField kSpeed{0, 20, 4};
inline constexpr TrbField kMtt{0, 25, 1};
inline constexpr TrbField kHub{0, 26, 1};
inline constexpr TrbField kContextEntries{0, 27, 5};
inline constexpr TrbField kMaxExitLatency{1, 0, 16};
inline constexpr TrbField kRootHubPortNumber{1, 16, 8};
inline constexpr TrbField kNumberOfPorts{1, 24, 8};
inline constexpr TrbField kTtHubSlotId{2, 0, 8};
inline constexpr TrbField kTtPortNumber{2, 8, 8};
inline constexpr TrbField kInterrupterTarget{2, 22, 10};
inline constexpr TrbField kUsbDeviceAddress{3, 0, 8};
inline constexpr TrbField kSlotState{3, 27, 5};
}  // namespace slot
namespace endpoint {
inline constexpr TrbField kEpState{0, 0, 3};
inline constexpr TrbField kMult{0, 8, 2};
inline constexpr TrbField kMaxPStreams{0, 10, 5};
inline constexpr TrbField kLsa{0, 15, 1};
inline constexpr TrbField kInterval{0, 16, 8};
inline constexpr TrbField kFe{1, 0, 1};
inline constexpr TrbField kCErr{1, 1, 2};
inline constexpr TrbField kEpType{1, 3, 3};
inline constexpr TrbField kHid{1, 7, 1};
inline constexpr TrbField kMaxBurstSize{1, 8, 8};
inline constexpr TrbField kMaxPacketSize{1, 16, 16};
inline constexpr TrbField kAverageTrbLength{4, 0, 16};
inline constexpr TrbField kMaxEsitPayloadLo{4, 16, 16};
}  // namespace endpoint
}  // namespace context_fields

// A field of a 32-byte copy.
KX_EXPORT uint32_t ContextField(const uint32_t (&words)[8], TrbField field);
KX_EXPORT void SetContextField(uint32_t (&words)[8], TrbField field, uint32_t value);

struct KX_EXPORT XHCI_SLOT_CONTEXT {
  XHCI_SLOT_CONTEXT(XHCI_CONTEXT_BUFFER& buffer, uint32_t offset) : buffer(buffer), offset(offset) {}
  uint8_t SlotId() const;
  uint32_t Get(TrbField field) const { return ContextField(words, field); }
  void Set(TrbField field, uint32_t value) { SetContextField(words, field, value); }

  XHCI_CONTEXT_BUFFER& buffer;
  const uint32_t offset;
  uint32_t words[8] = {};
};

// Streams attached by a stream test: their array in a driver buffer and one
// object per stream.
struct KX_EXPORT XHCI_STREAM_CONTEXT_ARRAY {
  virtual ~XHCI_STREAM_CONTEXT_ARRAY();
  DRIVER_BUFFER buffer;
  std::vector<std::unique_ptr<CXHCITransferRingParent>> streams;
};

class KX_EXPORT CXHCIEndpointContext : public CXHCITransferRingParent {
 public:
  CXHCIEndpointContext(XHCI_CONTEXT_BUFFER& buffer, uint8_t dci, uint32_t offset)
      : buffer(buffer), offset(offset), dci(dci) {}
  ~CXHCIEndpointContext() override;
  // Attaches the ring and points the cached TR Dequeue Pointer at its
  // enqueue TRB with DCS = the ring's cycle state.
  void SetTransferRing(CXHCITransferRing* ring) override;
  void ReleaseTransferRing() override;
  uint8_t GetSlotId() override;
  uint8_t GetEndpointId() override { return dci; }
  uint16_t GetStreamId() override { return 0; }

  uint32_t Get(TrbField field) const { return ContextField(words, field); }
  void Set(TrbField field, uint32_t value) { SetContextField(words, field, value); }
  uint64_t TrDequeuePointer() const { return words[2] | (uint64_t{words[3]} << 32); }
  // The copy from the buffer / back into it.
  void Read();
  void Write() const;
  void Dump() const;

  XHCI_CONTEXT_BUFFER& buffer;
  const uint32_t offset;
  const uint8_t dci;
  std::unique_ptr<XHCI_STREAM_CONTEXT_ARRAY> streams;
  uint32_t words[8] = {};
};

// An Input Context (33 contexts, the Slot Context one context in) or an
// output Device Context (32 contexts, the Slot Context at 0) in one driver
// buffer; the slot and endpoint objects are made on first use.
struct KX_EXPORT XHCI_CONTEXT_BUFFER {
  XHCI_CONTEXT_BUFFER(uint8_t slotId, uint32_t slotContextOffset) : slotId(slotId), slotContextOffset(slotContextOffset) {}
  // Frees the objects and the driver buffer.
  ~XHCI_CONTEXT_BUFFER();
  XHCI_CONTEXT_BUFFER(const XHCI_CONTEXT_BUFFER&) = delete;
  XHCI_CONTEXT_BUFFER& operator=(const XHCI_CONTEXT_BUFFER&) = delete;

  DRIVER_BUFFER buffer;
  const uint8_t slotId;
  const uint32_t slotContextOffset;
  std::unique_ptr<XHCI_SLOT_CONTEXT> slot;
  std::array<std::unique_ptr<CXHCIEndpointContext>, kDeviceContextIndexCount> endpoints;
};

// Bytes of one context.
inline constexpr uint32_t ContextSize(bool csz) { return csz ? 64u : 32u; }

// A new Input Context buffer (2112 or 1056 bytes) / Device Context buffer
// (2048 or 1024 bytes), 64-byte aligned, allocated.
KX_EXPORT std::unique_ptr<XHCI_CONTEXT_BUFFER> CreateInputContext(uint8_t slotId, bool csz);
KX_EXPORT std::unique_ptr<XHCI_CONTEXT_BUFFER> CreateDeviceContext(uint8_t slotId, bool csz);

KX_EXPORT void ContextBufferFree(XHCI_CONTEXT_BUFFER* buffer);
// DCI 1 to 31, made with an all-zero copy on first use; reads nothing.
KX_EXPORT CXHCIEndpointContext* ContextBufferEndpoint(XHCI_CONTEXT_BUFFER& buffer, uint32_t dci, bool csz);
KX_EXPORT XHCI_SLOT_CONTEXT* ContextBufferGetSlotContext(XHCI_CONTEXT_BUFFER& buffer);
KX_EXPORT CXHCIEndpointContext* ContextBufferGetEndpointContext(XHCI_CONTEXT_BUFFER& buffer, uint32_t dci, bool csz);

// The Input Control Context's Drop (bytes 0-3) and Add (bytes 4-7) flags.
KX_EXPORT void InputContextClearControlFlags(XHCI_CONTEXT_BUFFER& buffer);
KX_EXPORT XHCI_SLOT_CONTEXT* InputContextAddSlot(XHCI_CONTEXT_BUFFER& buffer);
KX_EXPORT CXHCIEndpointContext* InputContextAddEndpoint(XHCI_CONTEXT_BUFFER& buffer, uint32_t dci, bool csz);
// DCI 2 to 31 (the default control endpoint cannot be dropped).
KX_EXPORT void InputContextDropEndpoint(XHCI_CONTEXT_BUFFER& buffer, uint32_t dci);
KX_EXPORT void InputContextClearAddFlags(XHCI_CONTEXT_BUFFER& buffer);
// The Drop and Add flags as they are in the buffer.
KX_EXPORT uint32_t InputContextDropFlags(const XHCI_CONTEXT_BUFFER& buffer);
KX_EXPORT uint32_t InputContextAddFlags(const XHCI_CONTEXT_BUFFER& buffer);

KX_EXPORT void SlotContextRead(XHCI_SLOT_CONTEXT& slot);
KX_EXPORT void SlotContextWrite(const XHCI_SLOT_CONTEXT& slot);
KX_EXPORT void SlotContextDump(const XHCI_SLOT_CONTEXT& slot);

// The scratchpad pages and their array.
struct KX_EXPORT XHCI_SCRATCHPAD_ARRAY {
  ~XHCI_SCRATCHPAD_ARRAY();
  uint16_t count = 0;
  DRIVER_BUFFER buffer;
  std::vector<DRIVER_BUFFER> pages;
};

// The DCBAA of MaxSlotsEn slots: entry i holds slot i's Device Context,
// entry 0 the scratchpad array.
struct KX_EXPORT XHCI_DCBAA {
  // Allocates the array and, with scratchpads, the pages and their array.
  XHCI_DCBAA(uint8_t slots, uint16_t scratchpads);
  ~XHCI_DCBAA();
  XHCI_DCBAA(const XHCI_DCBAA&) = delete;
  XHCI_DCBAA& operator=(const XHCI_DCBAA&) = delete;

  const uint8_t slots;
  DRIVER_BUFFER buffer;
  std::vector<std::unique_ptr<XHCI_CONTEXT_BUFFER>> deviceContexts;  // slots + 1 entries
  std::unique_ptr<XHCI_SCRATCHPAD_ARRAY> scratchpads;
};

KX_EXPORT XHCI_CONTEXT_BUFFER* DcbaaGetDeviceContext(XHCI_DCBAA& dcbaa, uint32_t slotId, bool csz);
KX_EXPORT XHCI_CONTEXT_BUFFER* DcbaaFindDeviceContext(XHCI_DCBAA& dcbaa, uint32_t slotId);
KX_EXPORT void DcbaaFreeDeviceContext(XHCI_DCBAA& dcbaa, uint32_t slotId);
// DCBAA entry i as it is in the buffer.
KX_EXPORT uint64_t DcbaaEntry(const XHCI_DCBAA& dcbaa, uint32_t index);

// Filled by Get Port Bandwidth: byte p is port p's bandwidth.
struct KX_EXPORT XHCI_PORT_BANDWIDTH_CONTEXT {
  XHCI_PORT_BANDWIDTH_CONTEXT() = default;
  ~XHCI_PORT_BANDWIDTH_CONTEXT();
  XHCI_PORT_BANDWIDTH_CONTEXT(const XHCI_PORT_BANDWIDTH_CONTEXT&) = delete;
  XHCI_PORT_BANDWIDTH_CONTEXT& operator=(const XHCI_PORT_BANDWIDTH_CONTEXT&) = delete;
  uint32_t ports = 0;
  DRIVER_BUFFER buffer;
};
// n + 1 bytes brought up to a multiple of 8, 16-byte aligned.
KX_EXPORT void PortBandwidthContextInit(XHCI_PORT_BANDWIDTH_CONTEXT& context, uint32_t ports);
KX_EXPORT uint8_t PortBandwidthContextGetPort(const XHCI_PORT_BANDWIDTH_CONTEXT& context, uint32_t port);
