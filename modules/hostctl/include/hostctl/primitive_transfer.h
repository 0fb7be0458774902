// The frame the primitive-mode transfer tests share: the test owns the
// controller (reset, its own event and command rings of the test's sizes),
// enumerates the operator's device by hand, sets up the compliance test
// device's endpoints, queues transfer TRBs and reads their events, and asks
// the operator about an analyzer trace. Every failure logs its message (or
// none, for a missing object) and throws CXHCITestException; the body's
// runner turns that into the test's status.
#pragma once

#include <hostctl/connect_checks.h>
#include <hostctl/contexts.h>
#include <hostctl/ring.h>
#include <hostctl/trb.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <array>
#include <cstdint>

struct HOST_CONTROLLER_STATE;
class CXHCIPortRegs;

namespace hostctl::primitive {

// The one-byte argument record every primitive-mode export hands its callback.
struct SpeedRecord {
  SPEED_TYPE speedType;
};
// The speed type a callback's record carries; a call without one fails.
KX_EXPORT SPEED_TYPE SpeedTypeOf(const void* record);
// A Transfer Event's TRB Transfer Length (bits 0-23 of its third word).
inline uint32_t TransferLengthOf(const CXHCIEventTrb& event) { return event.words[2] & 0xFFFFFFu; }

// Transfer types as the compliance device's endpoint records name them.
inline constexpr uint32_t kBulk = 2;
inline constexpr uint32_t kInterrupt = 3;

// Endpoint Context EP Type values the tests give their endpoints.
inline constexpr uint32_t kEpTypeBulkOut = 2;
inline constexpr uint32_t kEpTypeInterruptOut = 3;
inline constexpr uint32_t kEpTypeBulkIn = 6;
inline constexpr uint32_t kEpStateHalted = 2;

// _TEST_EP_CHANGE_INFO byte 13: how the endpoint answers.
inline constexpr uint8_t kAnswerNormally = 0;
inline constexpr uint8_t kAlwaysStall = 1;
inline constexpr uint8_t kAlwaysNak = 2;
inline constexpr uint8_t kNeverAnswer = 4;

inline constexpr uint32_t kTransferWaitMs = 1000;

// Reset, interrupter 0 with an event ring of `eventTrbs` (IMAN.IE and
// USBCMD.INTE set), a command ring of `commandTrbs`, MaxSlots slots, run
// ("StartHC timeout.\n" and fail when it does not start).
KX_EXPORT void BringUpController(HOST_CONTROLLER_STATE& state, uint32_t eventTrbs, uint32_t commandTrbs);

// True (after "No exposed root hub ports ...", the controller halted and
// the host state emptied) when no exposed port serves the speed type.
KX_EXPORT bool NoExposedPortFor(HOST_CONTROLLER_STATE& state, SPEED_TYPE speedType);

// A device being brought up by hand: its slot, port and default endpoint.
struct KX_EXPORT PrimitiveDevice {
  uint8_t slotId = 0;
  CXHCIPortRegs* port = nullptr;
  uint32_t portSpeed = 0;
  XHCI_CONTEXT_BUFFER* input = nullptr;
  CXHCITransferRing* control = nullptr;  // set once the device is addressed
  TEST_STATUS connectStatus = TEST_STATUS_SUCCESS;  // the port choice's, with bit 0 set
};

// Which Slot Context fields a test fills besides Speed, Context Entries,
// Root Hub Port Number and Route String.
enum class TtFields : uint8_t { None, LowAndFullSpeed };

// The port choice (the operator's device of the speed type, "GetPort:
// Invalid port number %d\n" when the map lost it), Enable Slot ("Enable Slot
// Command failed."), the slot's contexts, its Slot Context and the default
// control endpoint with a ring of 256 TRBs.
KX_EXPORT PrimitiveDevice BringUpDevice(HOST_CONTROLLER_STATE& state, SPEED_TYPE speedType, TtFields tt);
// The same from Enable Slot on, for a device on a port already chosen.
KX_EXPORT PrimitiveDevice BringUpDeviceOn(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, uint32_t portSpeed,
                                          TtFields tt);

// Address Device with `bsr`, failing with `failure` on anything but Success.
KX_EXPORT void AddressDevice(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device, uint32_t bsr,
                             const char* failure);
// The default endpoint's ring, taken from the refreshed input context (no
// ring fails); kept in `device.control`.
KX_EXPORT CXHCITransferRing& TakeControlRing(PrimitiveDevice& device);

// The default endpoint's packet size a device descriptor's bMaxPacketSize0
// asks for (9 at SuperSpeed is an exponent: 512).
KX_EXPORT uint16_t ControlPacketSizeOf(uint8_t bMaxPacketSize0);
// When the device asks for another packet size than the context holds: the
// context written with it and Evaluate Context, which only fails ("Evalute
// Context failed") when it never completes.
KX_EXPORT void MatchControlPacketSize(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device, uint8_t bMaxPacketSize0);

// An endpoint of the compliance device's table: its index there, its
// address and its Device Context Index.
struct KX_EXPORT TestEndpoint {
  uint16_t index = 0;
  uint8_t address = 0;
  uint32_t dci = 0;
};
KX_EXPORT TestEndpoint TestEndpointAt(uint16_t index, uint8_t address);
// The OUT endpoint of the transfer type (revision 2: the loop-back table
// search, revision 3: the USB 3 table); another revision fails.
KX_EXPORT TestEndpoint FindOutEndpoint(CXHCITransferRing& control, CXHCIPortRegs& port, uint32_t transferType);
// The table index of that endpoint alone, whatever address its entry names.
KX_EXPORT uint16_t FindOutEndpointIndex(CXHCITransferRing& control, CXHCIPortRegs& port, uint32_t transferType);
// The first endpoint of the transfer type and direction (0 OUT, 1 IN) the
// port's revision's table lists; none: "Endpoint not found. ..." and abort.
KX_EXPORT TestEndpoint FindEndpoint(CXHCITransferRing& control, CXHCIPortRegs& port, uint32_t transferType,
                                    uint32_t direction);
// The OUT endpoint of a loop-back pair of the transfer type and its IN
// partner; without one "Loop back endpoint not found. (TransferType=%d)\n"
// and the test aborts.
struct KX_EXPORT LoopbackPair {
  TestEndpoint out;
  TestEndpoint in;
};
KX_EXPORT LoopbackPair FindLoopbackPair(CXHCITransferRing& control, CXHCIPortRegs& port, uint32_t transferType);

// The 16-byte _TEST_EP_CHANGE_INFO record: enabled, loop-back, the type,
// the packet size and how the endpoint answers.
KX_EXPORT std::array<uint8_t, 16> EndpointChangeInfo(uint32_t transferType, bool loopback, uint16_t maxPacket,
                                                     uint8_t answer);

// The input context readied for an endpoint to be added: Drop and Add flags
// cleared, Context Entries `entries`, A0 set again; written back.
KX_EXPORT void PrepareEndpointAdd(XHCI_CONTEXT_BUFFER& input, uint32_t entries);

// An endpoint added to the input context with a ring of 256 TRBs.
struct KX_EXPORT EndpointSetup {
  uint32_t dci = 0;
  uint32_t epType = 0;
  uint16_t maxPacket = 0;
  uint32_t cerr = 0;
  uint32_t interval = 0;
  uint16_t averageTrbLength = 0;
  uint16_t maxEsitPayload = 0;
  uint32_t ringTrbs = 256;
};
KX_EXPORT void AddEndpoint(XHCI_CONTEXT_BUFFER& input, const EndpointSetup& setup);
// Configure Endpoint ("Configure Endpoint Command failed.").
KX_EXPORT void ConfigureEndpoints(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device);
// The ring of an endpoint of the input context (no ring fails).
KX_EXPORT CXHCITransferRing& EndpointRing(PrimitiveDevice& device, uint32_t dci);

// A device of the speed type addressed (BSR 0, "PortSpeed=%u\n" logged), its
// bulk loop-back pair set to answer with `answer` (a _TEST_EP_CHANGE_INFO
// byte 13) at the port speed's bulk packet size, and both endpoints
// configured: the start of the bulk error and stop tests.
struct KX_EXPORT BulkPairDevice {
  PrimitiveDevice device;
  LoopbackPair pair;
  uint16_t maxPacket = 0;
};
KX_EXPORT BulkPairDevice BringUpBulkPair(HOST_CONTROLLER_STATE& state, SPEED_TYPE speedType, uint8_t answer);

// A TRB of `type` placed and the endpoint's doorbell rung.
KX_EXPORT void QueueTrb(CXHCITransferRing& ring, uint32_t type, uint64_t parameter, uint32_t status, uint32_t flags);
// The first Transfer Event within `timeoutMs` (an empty event when none).
KX_EXPORT CXHCIEventTrb WaitTransferEvent(HOST_CONTROLLER_STATE& state, uint32_t timeoutMs = kTransferWaitMs);
// EP State of an endpoint in the slot's output Device Context, read afresh.
KX_EXPORT uint32_t OutputEpState(HOST_CONTROLLER_STATE& state, uint8_t slotId, uint32_t dci);

// An instruction with an OK button, closed once answered.
KX_EXPORT void ShowInstruction(const char* text);
// A Yes/No question without a time-out; true for "Yes". A question that
// cannot be shown fails the test.
KX_EXPORT bool AskYesNo(const char* question);

// Clean-up: the controller halted and the host state emptied.
KX_EXPORT void StopAndForget(HOST_CONTROLLER_STATE& state);
// Clean-up: Disable Slot ("Disable Slot Command failed."), the slot's
// contexts freed and the port reset.
KX_EXPORT void DisableSlotAndResetPort(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device);

}  // namespace hostctl::primitive
