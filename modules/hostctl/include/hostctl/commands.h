// Commands on the command ring and the waits for their events: an event over
// every interrupter or of one TRB type, a command's completion (CRCR.CA
// written when it does not come), the command family with its TRB fields,
// the Stop Endpoint and Negotiate Bandwidth waits, and the discarding of the
// port events of ports with integrated devices. A wait that ends without an
// event gives the empty event; failures throw CXHCITestException(0x80000000).
#pragma once

#include <hostctl/contexts.h>
#include <hostctl/event_ring.h>
#include <hostctl/trb.h>

#include <platform/export.h>

#include <cstdint>
#include <vector>

struct HOST_CONTROLLER_STATE;
struct XHCI_INTERRUPTER;

enum XhciCommandTrbType : uint32_t {
  kTrbDisableSlotCommand = 10,
  kTrbAddressDeviceCommand = 11,
  kTrbConfigureEndpointCommand = 12,
  kTrbEvaluateContextCommand = 13,
  kTrbResetEndpointCommand = 14,
  kTrbSetTrDequeuePointerCommand = 16,
  kTrbNegotiateBandwidthCommand = 19,
  kTrbGetPortBandwidthCommand = 21,
  kTrbPortStatusChangeEvent = 34,
  kTrbBandwidthRequestEvent = 35,
};

// Fields of events read here.
namespace event_fields {
inline constexpr TrbField kSlotId{3, 24, 8};
inline constexpr TrbField kEndpointId{3, 16, 5};
inline constexpr TrbField kPortId{0, 24, 8};
}  // namespace event_fields

KX_EXPORT uint32_t EventField(const CXHCITrb& event, TrbField field);

// The time every command but Stop Endpoint and Negotiate Bandwidth waits.
inline constexpr uint32_t kCommandTimeoutMs = 1000;

KX_EXPORT void HostWaitForEvent(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint32_t timeoutMs);
KX_EXPORT void HostWaitForEventType(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint32_t timeoutMs,
                                    uint32_t type);
KX_EXPORT void HostExecuteCommand(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, const CXHCICommandTrb& command,
                                  uint32_t timeoutMs);
// The first two other events that arrive are kept in `first` and `second`.
KX_EXPORT void HostExecuteCommandKeepEvents(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out,
                                            const CXHCICommandTrb& command, CXHCIEventTrb& first,
                                            CXHCIEventTrb& second);

KX_EXPORT void HostEnableSlot(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out);
KX_EXPORT void HostDisableSlot(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId);
KX_EXPORT void HostAddressDevice(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId,
                                 const XHCI_CONTEXT_BUFFER& input, uint32_t bsr);
KX_EXPORT void HostConfigureEndpoint(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId,
                                     const XHCI_CONTEXT_BUFFER& input, uint32_t dc);
KX_EXPORT void HostEvaluateContext(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId,
                                   const XHCI_CONTEXT_BUFFER& input);
KX_EXPORT void HostResetEndpoint(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId,
                                 uint32_t endpointId, uint32_t tsp);
KX_EXPORT void HostSetTRDequeuePointer(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId,
                                       uint32_t endpointId, uint64_t pointer, uint32_t dcs);
KX_EXPORT void HostGetPortBandwidth(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out,
                                    const XHCI_PORT_BANDWIDTH_CONTEXT& context, uint32_t speed, uint8_t hubSlotId);

KX_EXPORT void HostStopEndpoint(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId,
                                uint32_t endpointId);
// 0 when the completion found is the command's, 0x80000000 when it is another.
KX_EXPORT uint32_t HostStopEndpointCollectEvents(HOST_CONTROLLER_STATE& state, uint8_t slotId, uint32_t endpointId,
                                                 CXHCIEventTrb& completion, CXHCIEventTrb& transfer);
KX_EXPORT void ReadEventForStopEndpointCommand(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out);
KX_EXPORT uint32_t ReadStopEndpointAndStopCommandEvents(HOST_CONTROLLER_STATE& state, uint32_t endpointId,
                                                        CXHCIEventTrb& completion, CXHCIEventTrb& transfer);
// `requests` (may be null) receives the Bandwidth Request Events.
KX_EXPORT void HostNegotiateBandwidth(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId,
                                      std::vector<CXHCIEventTrb>* requests);

// Drop the Port Status Change Events at the head of the ring; `ports` names
// the ports with an integrated device. Return how many were dropped.
KX_EXPORT uint32_t DiscardIntegratedDevicePortEvents(CXHCIEventRing& ring, const XHCI_INTERRUPTER& interrupter,
                                                     std::vector<int32_t> ports);
KX_EXPORT uint32_t DiscardIntegratedDevicePortEventsFromRing(CXHCIEventRing& ring, std::vector<int32_t> ports);
