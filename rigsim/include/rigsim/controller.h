// One simulated xHCI host controller as the test driver presents it: the
// register spaces (capability, operational with the port register sets,
// runtime with MFINDEX), PCI configuration space, root ports with whatever is
// plugged into them, device slots, endpoints, transfers, device
// notifications, interrupt waits and driver-owned buffers.
//
// The controller knows nothing of the I/O-control records; the driver object
// (sim_driver.h) decodes those and calls the operations below.
//
// Threading: every operation takes the controller's lock. Requests that cannot
// finish at once are kept as PendingIo objects and finished later (by a
// device, a time-out, a cancel, a reset), always after the lock is released.
// A service thread finishes timed work (request time-outs, port resets) using
// the platform clock, so KX_TIME_SCALE speeds it up.
#pragma once

#include <rigsim/bus_trace.h>
#include <rigsim/device_model.h>
#include <rigsim/port_action_log.h>
#include <rigsim/root_port.h>
#include <rigsim/usb.h>
#include <rigsim/xhci_core.h>

#include <platform/event.h>
#include <platform/export.h>
#include <platform/thread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rigsim {

struct ControllerConfig {
  std::string name = "Simulated xHCI test stack";      // display name of the driver instance
  std::string hostId = "KX simulated xHCI controller";  // identification text of the host information record
  uint16_t pciVendorId = 0x7A5C;
  uint16_t pciDeviceId = 0x0001;
  uint8_t pciRevision = 0x01;
  uint8_t maxSlots = 32;
  uint32_t driverVersion = 0x01000400;  // the version the suites expect; another one is refused
  uint32_t portResetMs = 10;  // how long PR / WPR stay set (logical ms)
  uint16_t maxStreams = 16;        // streams per endpoint the driver offers (0: none)
  // A faulty controller: the supported-protocol capability list never ends
  // (the last next-pointer leads on into a mirror of the list).
  bool loopProtocolCapabilities = false;
  std::vector<PortConfig> ports;
  // USB 3 ports (1-based) and their USB 2 partners, the other half of the
  // same connector (on this controller or another): a SuperSpeed device whose
  // link is disabled connects there, at its best USB 2 speed.
  std::map<uint8_t, PortLocation> usb2Pairs;
  // Events the bus trace keeps (the oldest go first); 0 switches it off.
  size_t traceEvents = BusTrace::kDefaultCapacity;
  // The register model's profile (capabilities, timing, faults). Its
  // hciVersion is the controller's one HCIVERSION: the capability register
  // reads it and the host identity reports it beside the PCI IDs.
  XhciProfile xhci;
};

// How an operation went, in the driver's terms; the driver object maps it to
// the I/O-control status.
enum class IoStatus : uint8_t { Ok, InvalidParameter, Failed, NotSupported };

// The fields of the enumeration record that the stack reads and writes.
struct EnumerationParams {
  uint8_t rootPort = 0;
  uint8_t speed = 0;
  uint8_t blockSetAddress = 0;
  uint8_t slotId = 0;
  uint8_t address = 0;
  uint16_t maxPacketSize = 0;
  uint64_t endpoint0 = 0;
  uint8_t ttPort = 0;
  uint8_t ttSlot = 0;
  uint8_t isHub = 0;
  uint32_t routeString = 0;
  uint8_t hubPorts = 0;
};

// The fields of the endpoint record.
struct EndpointParams {
  uint8_t slotId = 0;
  uint8_t port = 0;
  uint8_t address = 0;  // number in bits 0-6, bit 7 for IN
  uint32_t type = 0;    // 0 control, 1 isochronous, 2 bulk, 3 interrupt
  uint16_t maxPacketSize = 0;
  uint8_t interval = 0;
  uint8_t mult = 0;
  uint8_t maxBurst = 0;
  uint16_t bytesPerInterval = 0;
  uint8_t hubFlag = 0;
  uint8_t hubPorts = 0;
  uint8_t errorCount = 0;
};

// A device notification or port status change, as the notification record carries it.
struct Notification {
  uint32_t source = 0;        // slot of the device, or root port number
  uint32_t packetWord0 = 0;   // device notification packet, first word (subtype, type)
  uint32_t packetWord1 = 0;
  uint32_t portStatus = 0;    // port status changes: PORTSC at the time
  uint32_t kind = 0;          // 0 device notification, 1 port status change
};

struct IoOutcome {
  bool aborted = false;      // cancelled, or cut short by a reset, slot deletion or endpoint close
  uint32_t statusWord = 0;   // transfers: the completion status word
  Notification notification; // notification waits
  uint32_t interruptValue = 0;
  // A kept IN transfer the device answered later: the bytes it delivered.
  std::vector<uint8_t> data;
};

// A request kept until it can finish. The controller calls Finish exactly
// once, never while it holds its lock.
class KX_EXPORT PendingIo {
 public:
  virtual ~PendingIo();
  virtual void Finish(const IoOutcome& outcome) = 0;
  // What the owner knows the request by, for CancelTagged.
  virtual const void* Tag() const { return nullptr; }
};

struct Submission {
  IoStatus status = IoStatus::Ok;  // not Ok: refused, nothing kept
  bool pending = false;            // kept; `id` names it for Cancel
  uint64_t id = 0;
  uint32_t statusWord = 0;         // finished at once: the status word (IN data is in the buffer)
  Notification notification;       // finished at once: the notification
  uint32_t interruptValue = 0;     // finished at once: the interrupt
};

// Missed service intervals of an isochronous endpoint: underruns of an OUT
// endpoint, overruns of an IN one.
struct IsochCounters {
  uint32_t count = 0;
  uint32_t transferMfindex = 0;  // MFINDEX of the last service interval of the transfer before the event
  uint32_t eventMfindex = 0;     // MFINDEX of the service interval that found the ring empty
};

// Endpoint context states (xHCI 1.2, 6.2.3).
namespace endpoint_state {
constexpr uint8_t kDisabled = 0;
constexpr uint8_t kRunning = 1;
constexpr uint8_t kHalted = 2;
}  // namespace endpoint_state

// Register layout: the parts a caller may need to compute offsets.
namespace xhci {
constexpr uint32_t kSpaceCapability = 0;
constexpr uint32_t kSpaceOperational = 1;
constexpr uint32_t kSpaceRuntime = 2;
constexpr uint32_t kSpaceDoorbell = 3;
constexpr uint32_t kExtendedCapabilityOffset = 0x500;
constexpr uint32_t PortscOffset(uint8_t port) { return 0x3F0 + 16u * port; }
constexpr uint32_t PortpmscOffset(uint8_t port) { return 0x3F4 + 16u * port; }
constexpr uint32_t PortliOffset(uint8_t port) { return 0x3F8 + 16u * port; }
constexpr uint32_t PorthlpmcOffset(uint8_t port) { return 0x3FC + 16u * port; }
}  // namespace xhci

class KX_EXPORT SimController {
 public:
  // `actions` is the log this controller records its port actions in (a
  // bench shares one among its controllers); without one it keeps its own.
  explicit SimController(ControllerConfig config, uint32_t index = 0, std::shared_ptr<PortActionLog> actions = nullptr);
  ~SimController();  // finishes whatever is pending as aborted
  SimController(const SimController&) = delete;
  SimController& operator=(const SimController&) = delete;

  const ControllerConfig& Config() const { return config_; }
  // What was done to the ports: register writes, port functions, and the
  // logged control requests (PortActionLog).
  PortActionLog& PortActions() const { return *actions_; }
  // What an analyzer on this controller's ports would have captured.
  BusTrace& Trace() const { return *trace_; }
  uint8_t PortCount() const { return static_cast<uint8_t>(ports_.size()); }

  // --- Controller ---
  IoStatus ReadRegister(uint32_t space, uint32_t offset, uint32_t& value);
  IoStatus WriteRegister(uint32_t space, uint32_t offset, uint32_t value);
  IoStatus ReadRegister64(uint32_t space, uint32_t offset, uint64_t& value);
  IoStatus WriteRegister64(uint32_t space, uint32_t offset, uint64_t value);
  IoStatus ReadConfigSpace(uint32_t offset, std::span<uint8_t> out);
  IoStatus WriteConfigSpace(uint32_t offset, std::span<const uint8_t> in);
  // Resets the controller: every pending request ends aborted, every slot
  // and endpoint is gone, ports detect their devices afresh.
  void HcInit(bool primitiveMode = false);
  bool PrimitiveMode() const { return primitive_.load(); }
  uint32_t Mfindex() const;

  // --- Root ports (1-based) ---
  IoStatus PortFunction(uint8_t port, uint32_t function, uint32_t parameter, uint32_t& result);
  IoStatus PortStatus(uint8_t port, uint32_t& portsc);

  // --- Slots, in the rig's enumeration order ---
  IoStatus EnableSlot(EnumerationParams& p);
  IoStatus AllocInputContext(EnumerationParams& p);
  IoStatus InitEndpointContext(EnumerationParams& p);
  IoStatus AddressDevice(EnumerationParams& p);  // block-set-address flag: to the default state only
  IoStatus EvaluateContext(EnumerationParams& p);
  IoStatus SetHubParameters(EnumerationParams& p);
  IoStatus DeleteSlot(uint8_t slotId);           // 0 deletes every slot
  IoStatus SetDefaultDeviceState(uint32_t slotId);
  // Resets the device in the slot (its root port, or its hub port) and takes
  // the slot back to the default state.
  IoStatus ResetAttachedDevice(uint8_t slotId);

  // --- Endpoints ---
  IoStatus OpenEndpoint(const EndpointParams& p, uint64_t& handle);
  IoStatus CloseEndpoint(uint64_t handle);
  IoStatus GetEndpointState(uint64_t handle, uint8_t& state);
  IoStatus ResetEndpoint(uint8_t slotId, uint8_t endpointAddress);
  // An endpoint's context changed by the rig, open or not yet opened. Its
  // new interval is the controller's Evaluate Context of the endpoint: an
  // open endpoint of that address serves at the new interval from then on.
  // The commit of the endpoint's changes is the controller's Configure
  // Endpoint check of the context (parameters and bandwidth); an open
  // endpoint keeps its ring and the context it was opened with until it is
  // opened again (a running endpoint is reconfigured only by dropping it).
  // InvalidParameter for a slot not addressed and for an interval of an
  // endpoint that is not periodic.
  IoStatus EvaluateEndpoint(const EndpointParams& p);
  IoStatus ConfigureEndpoint(const EndpointParams& p);
  // A bulk endpoint with `streams` streams: handles[0] is the endpoint's
  // own handle, handles[i] the handle of stream i.
  IoStatus OpenStreams(const EndpointParams& p, uint16_t streams, std::vector<uint64_t>& handles);
  IoStatus CloseStreams(uint64_t handle);
  IoStatus ClearIsochCounters(uint64_t handle);
  IoStatus CheckIsochCounters(uint64_t handle, bool underrun, IsochCounters& counters);

  // --- Transfers and waits. `io` is taken only when the request is kept. ---
  // A control transfer on an endpoint-0 handle; `data` is the data stage
  // buffer (IN: filled on completion at once; OUT: what the host sends).
  Submission SubmitControl(uint64_t handle, const SetupPacket& setup, std::span<uint8_t> data,
                           uint32_t timeoutMs, std::unique_ptr<PendingIo>& io);
  // A bulk, interrupt or isochronous transfer.
  Submission SubmitTransfer(uint64_t handle, std::span<uint8_t> data, uint32_t timeoutMs,
                            std::unique_ptr<PendingIo>& io);
  Submission WaitNotification(std::unique_ptr<PendingIo>& io);
  Submission WaitInterrupt(std::unique_ptr<PendingIo>& io);
  // One stage of a control transfer run stage by stage (0 setup, 1 data,
  // 2 status). The setup stage carries the setup packet; the transfer's
  // outcome shows in the data stage, or in the status stage when it has none.
  Submission SubmitControlStage(uint64_t handle, uint32_t stage, const SetupPacket& setup, std::span<uint8_t> data,
                                uint32_t timeoutMs, std::unique_ptr<PendingIo>& io);
  // Finishes a kept request as aborted; false when it has finished already.
  // A transfer whose deadline (or interrupt service interval) came before the
  // cancel has ended as it would have then, however late the service thread is.
  bool Cancel(uint64_t id);
  bool CancelTagged(const void* tag);
  size_t PendingCount() const;
  // A loaded machine on demand: while held, the service thread does none of its
  // timed work (time-outs, interval tries, port settling), as if never scheduled.
  void HoldServiceThread(bool hold);
  // The memory of a host-to-device transfer belongs to the controller until the
  // transfer ends: it fetches the data again on every retry of a packet the
  // device did not take. The number of such transfers whose memory the host
  // changed while they were in flight.
  uint32_t HostBufferChangesInFlight() const { return bufferChangesInFlight_.load(); }
  void NoteHostBufferChangedInFlight() { bufferChangesInFlight_.fetch_add(1); }
  // What the rig holds now: enabled slots and open endpoint handles.
  size_t EnabledSlotCount() const;
  size_t OpenEndpointCount() const;
  // An open endpoint of a slot as the rig's open request set it.
  struct EndpointView {
    uint32_t type = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
    uint16_t bytesPerInterval = 0;
  };
  std::optional<EndpointView> ViewEndpoint(uint8_t slotId, uint8_t address) const;
  // The context of an enabled slot as the rig filled it.
  struct SlotView {
    uint8_t rootPort = 0;
    uint32_t routeString = 0;
    uint8_t ttSlot = 0;
    uint8_t ttPort = 0;
    uint8_t address = 0;
    uint16_t maxPacketSize0 = 0;  // endpoint 0's, as the last Address Device or Evaluate Context set it
  };
  std::optional<SlotView> ViewSlot(uint8_t slotId) const;

  // --- Driver-owned buffers ---
  IoStatus AllocateBuffer(uint32_t length, uint32_t alignment, uint64_t& handle, uint64_t& address,
                          uint64_t& address64);
  IoStatus FreeBuffer(uint64_t handle);
  IoStatus ReadBuffer(uint64_t handle, uint32_t offset, std::span<uint8_t> out);
  IoStatus WriteBuffer(uint64_t handle, uint32_t offset, std::span<const uint8_t> in);
  // Driver buffers allocated and not yet freed.
  size_t DriverBufferCount() const;

  // --- Physical actions on the bench ---
  std::optional<std::string> Attach(uint8_t port, std::shared_ptr<DeviceModel> device);
  std::shared_ptr<DeviceModel> Detach(uint8_t port);
  // The port reports over-current (OCA, OCC) with a port status change event.
  // Raised `delayMs` later (logical time) when not 0.
  void OverCurrent(uint8_t port, uint32_t delayMs = 0);
  void ConfigError(uint8_t port, uint32_t delayMs = 0);
  std::shared_ptr<DeviceModel> PluggedDevice(uint8_t port) const;
  // Something changed below a root port without the controller's doing (a
  // device plugged into or pulled from a hub port): the hub's change reaches
  // the host as it happens, not at the controller's next step.
  void NoticeChangesBelow();
  // Brings every SuperSpeed link's U-state up to now (entries due, LGOs, a
  // hub's own exits), as a bench action sees the bus before it acts.
  void SettleLinks();
  // Port pairing across the bench (ControllerConfig::usb2Pairs). The handler hears
  // what a paired port needs of its partner, never while this controller's
  // lock is held, so it may act on any controller.
  using PairHandler = std::function<void(uint8_t port, PairEvent event)>;
  void SetPairHandler(PairHandler handler);
  // The partner's side of a pairing (RootPort's functions of the same names).
  bool ReturnFromUsb2(uint8_t port);
  bool ReceiveVisitor(uint8_t port, std::shared_ptr<DeviceModel> device);
  void ReleaseVisitor(uint8_t port);
  bool HasVisitor(uint8_t port) const;

  // Something happens to a device on the bench itself (a partner plugged
  // into a connector of a bridge): `act` runs under the controller's lock,
  // between two requests; what the device then has to send goes out.
  void ActOnDevice(const std::function<void()>& act);
  // The wake button of the device on a root port, or below it through the
  // hub ports given (in order from the root); true when it resumed its link.
  // A device notification it has to send goes out once the link is in U0.
  bool RemoteWake(uint8_t port, std::span<const uint8_t> hubPorts = {});
  // A device sends a device notification packet (USB 3.2, 8.5.6).
  void PostDeviceNotification(uint8_t slotId, uint32_t word0, uint32_t word1);
  // What an analyzer on the bus saw of latency tolerance messaging: when a
  // device last took SET_FEATURE(LTM_ENABLE) (its status stage) and when the
  // first Latency Tolerance Message after that went out, in logical ms.
  struct LtmRecord {
    std::optional<uint64_t> enabledAtMs;
    std::optional<uint64_t> firstMessageAtMs;
    // The time from the enable to the first message; nothing when none came.
    std::optional<uint64_t> DelayMs() const {
      if (!enabledAtMs || !firstMessageAtMs) return std::nullopt;
      return *firstMessageAtMs - *enabledAtMs;
    }
  };
  LtmRecord LatencyToleranceRecord() const;
  // The controller raises an interrupt (primitive mode only): the oldest
  // interrupt wait ends with the value, or the value waits for the next one.
  // False outside primitive mode or when too many are waiting already.
  bool RaiseInterrupt(uint32_t value);

  // --- The register model ---
  // Controller accesses that found no live buffer (good runs: none).
  std::vector<DmaFault> DmaFaults() const { return core_->DmaFaults(); }
  std::vector<DoorbellRing> Doorbells() const { return core_->Doorbells(); }
  std::vector<uint64_t> InterruptsSignalled() const { return core_->InterruptsSignalled(); }
  std::vector<RingSegmentUse> RingSegmentsUsed() const { return core_->RingSegmentsUsed(); }
  bool MessageSignalled() const { return core_->MessageSignalled(); }
  std::vector<uint16_t> BeltsTaken() const { return core_->BeltsTaken(); }

 private:
  struct Slot {
    bool enabled = false;
    enum class State : uint8_t { Enabled, Default, Addressed, Configured } state = State::Enabled;
    uint8_t rootPort = 0;
    uint8_t speed = 0;
    uint32_t routeString = 0;
    uint8_t ttPort = 0;
    uint8_t ttSlot = 0;
    bool inputContext = false;
    bool endpointContext = false;
    uint16_t maxPacketSize0 = 0;
    bool isHub = false;
    uint8_t hubPorts = 0;
    uint8_t address = 0;
    uint32_t portGeneration = 0;
  };
  struct Endpoint {
    uint8_t slotId = 0;
    uint8_t address = 0;
    uint32_t type = 0;
    uint16_t maxPacketSize = 0;
    uint8_t state = endpoint_state::kRunning;
    // Stage-by-stage control transfers: the setup packet sent, and whether
    // the device has answered it yet.
    std::optional<SetupPacket> stagedSetup;
    std::optional<uint32_t> stagedStatus;
    uint8_t errorCount = 0;   // CErr: tries of a transaction nobody answers (0: until the time-out)
    uint8_t interval = 0;     // service interval exponent (isochronous)
    uint16_t streams = 0;     // an endpoint with streams: how many
    uint16_t stream = 0;      // a stream's handle: its stream ID
    uint64_t primary = 0;     // a stream's handle: the endpoint's own
    uint16_t bytesPerInterval = 0;  // isochronous: payload of one service interval
    uint32_t isochTransfers = 0;    // isochronous transfers since the endpoint opened
    uint32_t lateCountdown = 0;     // the late-underrun fault's count of OUT transfers
    bool isochRan = false;          // an isochronous transfer has run
    // The service interval after the last transfer, due to find the ring
    // empty: when, and the record it then leaves.
    std::optional<uint64_t> emptyDueUs;
    IsochCounters emptyRecord;
    IsochCounters missed;
    // Periodic endpoints (interrupt, isochronous): the burst and Mult of the
    // endpoint context, and the start (platform clock, us) of the service
    // interval after the last TD scheduled, which a TD queued behind it takes.
    uint8_t maxBurst = 0;
    uint8_t mult = 0;
    std::optional<uint64_t> nextServiceUs;
    std::optional<uint64_t> lastFirstUs;  // where the last TD scheduled started
    bool sharesNextInterval = false;      // stackTwoTdsPerInterval: the next TD joins the last one's interval
  };
  // Where a slot's endpoint leads on the wire, for the bus trace.
  WireTarget WireOf(const Slot& slot, uint8_t slotId, const Endpoint& ep, const DeviceModel& device) const;
  // How the controller sets PP in its SuperSpeed bulk DPs and ACK TPs (its faults).
  PacketsPending BulkPacketsPending() const;
  enum class WaitKind : uint8_t { Transfer, Notification, Interrupt };
  struct Kept {
    uint64_t id = 0;
    WaitKind kind = WaitKind::Transfer;
    uint64_t endpoint = 0;
    uint8_t slotId = 0;
    uint64_t deadlineMs = UINT64_MAX;
    uint32_t wanted = 0;  // transfers: the length asked for
    // Transfers NAKed part-way: the bytes moved so far, and the OUT bytes
    // still to go or the IN bytes taken so far.
    uint32_t moved = 0;
    std::vector<uint8_t> data;
    // OUT: the bytes at the front of `data` the device has taken already. A
    // long transfer moves a packet an offer; dropping them from the front
    // each time would copy the rest again and again.
    uint32_t outTaken = 0;
    std::span<uint8_t> OutLeft() { return std::span<uint8_t>(data).subspan(outTaken); }
    bool silent = false;   // the device gave no handshake: only the time-out ends it
    bool offered = true;   // false while it waits behind an older transfer of its endpoint
    bool stallsAtDeadline = false;  // a STALL the device sends late: it ends the wait, not a time-out
    WireRetry traceRetry;  // the transaction the last NAK left open (its next offer is the next try)
    // An interrupt transfer the device NAKed: when its endpoint's next
    // service interval tries it again (logical us).
    std::optional<uint64_t> nextTryUs;
    // An interrupt TD posted ahead of its service interval, not tried yet.
    bool awaitsFirstService = false;
    std::unique_ptr<PendingIo> io;
  };
  struct Finishing {
    std::unique_ptr<PendingIo> io;
    IoOutcome outcome;
  };
  using Batch = std::vector<Finishing>;

  static void Run(Batch& batch);
  uint64_t Now() const;

  // All below: lock held.
  RootPort* Port(uint8_t port);
  // A device on the root port re-attaches on its own: on the same port, on
  // the other half of its connector (this controller's pair) when its speed
  // now belongs there, or not at all when it does not come back.
  void ReattachOnRootPort(RootPort& port);
  Slot* FindSlot(uint8_t slotId);
  // Ok when the record's slot has endpoint contexts (it is addressed).
  IoStatus CheckEndpointContext(const EndpointParams& p);
  // The open endpoint (not one of its streams) of that address, or null.
  Endpoint* OpenEndpointAt(uint8_t slotId, uint8_t address);
  DeviceModel* Reach(const Slot& slot);
  // The same device found without any traffic on the links to it.
  DeviceModel* Locate(const Slot& slot);
  uint32_t ReadCapability(uint32_t offset) const;
  IoStatus ReadOperational(uint32_t offset, uint32_t& value);
  IoStatus WriteOperational(uint32_t offset, uint32_t value, Batch& batch);
  std::vector<XhciProtocolRange> ProtocolRanges() const;
  void BuildConfigSpace();
  void ResetLocked(bool primitiveMode, bool light, Batch& batch);
  std::optional<size_t> FindPciCapability(uint8_t id) const;
  void EnableMessageSignalling();
  void ApplyInterruptDelivery();
  void DeleteSlotLocked(uint8_t slotId, Batch& batch);
  void AbortWhere(Batch& batch, const std::function<bool(const Kept&)>& match, uint32_t statusWord, bool aborted);
  bool CancelWhere(const std::function<bool(const Kept&)>& match);
  Submission Keep(WaitKind kind, uint64_t endpoint, uint8_t slotId, uint32_t timeoutMs, std::unique_ptr<PendingIo>& io);
  // Checks a control endpoint and its device; null with `s` filled when the request ends here.
  DeviceModel* ControlTarget(uint64_t handle, Submission& s, Endpoint*& ep);
  Submission RunControl(uint64_t handle, Endpoint& ep, DeviceModel& device, const SetupPacket& setup,
                        std::span<uint8_t> data, uint32_t timeoutMs, std::unique_ptr<PendingIo>& io);
  Submission FinishTransfer(Endpoint& ep, const DeviceReply& reply, uint32_t wanted, uint32_t bufferSize,
                            uint32_t timeoutMs, std::unique_ptr<PendingIo>& io);
  // The completion status word of a reply that ends the transfer.
  uint32_t StatusWordOf(Endpoint& ep, const DeviceReply& reply, uint32_t wanted, uint32_t bufferSize);
  Finishing FinishKept(Kept& kept, Endpoint& ep, const DeviceReply& reply, std::span<uint8_t> data, bool in);
  // What a kept transfer offers the device: its OUT bytes still to go, or
  // room for the IN bytes still wanted (zeroed, in a buffer kept between offers).
  std::span<uint8_t> OfferOf(Kept& kept, bool in);
  // Offers the kept data transfers of every device that is ready for them
  // now (DeviceModel::TakeTransferReadyRequest) once more.
  void OfferKeptTransfers(Batch& batch);
  // A kept transfer the device NAKed on a data endpoint (not control, no
  // streams, not halted), either direction.
  bool WaitsForDevice(const Kept& k) const;
  void OfferKeptTransfersOf(uint8_t slotId, DeviceModel& device, Batch& batch);
  // Whether a transfer on `handle` is kept already: a new one waits behind it.
  bool HasKeptTransferOn(uint64_t handle) const;
  void EraseEndpointLocked(uint64_t handle, Batch& batch);
  // A periodic transfer's place on the schedule: how long until its first
  // service interval starts, and how long from then until its last one ends.
  struct PeriodicSlot {
    uint64_t waitUs = 0;
    uint64_t busUs = 0;
    uint64_t scheduledUs = 0;  // the instant the TD was scheduled at, which waitUs counts from
  };
  // Starts a kept interrupt TD's clock at the instant it was scheduled: its
  // first try `when.waitUs` later and its time-out `timeoutMs` later, both
  // from one reading of the clock, as a controller runs the TD at its
  // interval and the time-out from its doorbell.
  void StartKeptInterrupt(Kept& kept, const PeriodicSlot& when, uint32_t timeoutMs);
  // An interrupt or isochronous TD: one per service interval, each interval
  // moving the endpoint's payload per interval; a TD queued behind the last
  // one scheduled takes the interval after it. Isochronous: nothing when it
  // missed its interval (`missed` set).
  PeriodicSlot SchedulePeriodicTransfer(Endpoint& ep, uint32_t size, bool& missed);
  // The bytes one service interval of the endpoint moves (Max ESIT Payload).
  static uint32_t PayloadPerInterval(const Endpoint& ep);
  uint32_t IsochBytesSent(const Endpoint& ep, uint32_t size) const;
  // The empty ring's event counted once its service interval has come.
  void SettleIsochEmpty(Endpoint& ep);
  // The endpoint state a caller reads.
  uint8_t EndpointStateSeen(const Endpoint& ep) const;
  void NoticePortChanges(Batch& batch);
  // Device notifications the addressed devices send now (a Function Wake
  // once a woken link is back in U0).
  void CollectDeviceNotifications(Batch& batch);
  // What a device request leaves behind: the LTM record, and the device
  // notifications it made due, kept until their time comes.
  void NoteControlRequest(uint8_t slotId, DeviceModel& device, const SetupPacket& setup, const DeviceReply& reply);
  void SendDueNotifications(uint64_t now, Batch& batch);
  // Hands a notification to the oldest wait; a device notification nobody
  // waits for is kept for the next wait when `keep` says so.
  void Deliver(const Notification& n, Batch& batch, bool keep = true);
  IoStatus AddressDeviceLocked(EnumerationParams& p, Batch& batch);
  // A device at SuperSpeedPlus sends its sublink speed once addressed.
  void NotifySublinkSpeed(uint8_t slotId, const DeviceModel& device, Batch& batch);
  // A low- or full-speed device behind a high-speed hub is reached through
  // that hub's transaction translator: the slot must name the hub's slot and
  // the hub port the device hangs below.
  bool TranslatorMatches(const Slot& slot);
  // The hub a slot's device hangs on, and the hub port; null on a root port.
  DeviceModel* ParentHub(const Slot& slot, uint8_t& hubPort);
  void ExpireDue(uint64_t now, Batch& batch);
  // The kept transfers' timed work that has come due: the interrupt service
  // intervals first, then the deadlines. The earliest next try (logical us), if any.
  std::optional<uint64_t> EndDueTransfers(uint64_t now, Batch& batch);
  // Hands the ports' pair events to the handler; called without the lock.
  void DispatchPairEvents();
  // Runs `act` on a root port under the lock, then reports the changes.
  bool ActOnPort(uint8_t port, const std::function<bool(RootPort&)>& act);
  void ServiceLoop();
  void WakeService();
  // Interrupt endpoints: the time between service intervals, 2^Interval
  // microframes (the knob's controller halves it).
  uint64_t InterruptPeriodUs(const Endpoint& ep) const;
  // An interrupt transaction nobody answered, tried again until the
  // endpoint's CErr tries are spent: the last try's reply, a USB
  // Transaction Error once none was answered.
  DeviceReply TryWhileUnanswered(Endpoint& ep, DeviceModel& device, const WireTarget& wire, std::span<uint8_t> data,
                                 DeviceReply reply, WireRetry& left);
  // Each NAKed interrupt transfer whose service interval has come is tried
  // again; the earliest next try (logical us), if any.
  std::optional<uint64_t> RetryDueInterruptTransfers(uint64_t nowUs, Batch& batch);

  // The register model's way onto the bus: what a root port and a route
  // string lead to (its scheduler holds our lock while it asks).
  class CoreBus final : public XhciBus {
   public:
    explicit CoreBus(SimController& owner) : owner_(owner) {}
    Path Find(uint8_t rootPort, uint32_t routeString) override;
    void Reconnect(uint8_t rootPort, uint32_t routeString) override;
    void NoteControl(uint8_t rootPort, uint32_t routeString, const SetupPacket& setup) override;

   private:
    SimController& owner_;
  };

  const ControllerConfig config_;
  const uint32_t index_;
  const std::shared_ptr<PortActionLog> actions_;
  mutable std::mutex mutex_;
  std::vector<RootPort> ports_;
  std::vector<uint32_t> reportedChanges_;  // per port: change bits already notified
  uint8_t plugging_ = 0;     // the port a device is being plugged into, while its change is noticed
  uint8_t forcedEvent_ = 0;  // a port whose unpowered plug or unplug a faulty controller reports
  std::vector<Slot> slots_;                // index = slot ID - 1
  std::map<uint64_t, Endpoint> endpoints_;
  uint64_t nextEndpointHandle_;
  std::deque<Kept> kept_;
  uint64_t nextKeptId_ = 1;
  std::deque<Notification> queuedNotifications_;
  struct TimedNotification {
    uint64_t dueMs = 0;
    Notification notification;
  };
  std::vector<TimedNotification> timedNotifications_;
  LtmRecord ltmRecord_;
  std::deque<uint32_t> queuedInterrupts_;
  std::array<uint8_t, 256> pciConfig_{};
  std::array<uint8_t, 256> pciWritable_{};
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> inOffer_;  // OfferOf's IN room
  std::atomic<bool> primitive_{false};
  std::vector<std::pair<uint8_t, PairEvent>> pairEvents_;  // taken from the ports, not yet handed on
  PairHandler pairHandler_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> serviceHeld_{false};
  std::atomic<uint32_t> bufferChangesInFlight_{0};
  kx::platform::Event wake_{kx::platform::ResetMode::Auto};
  // The logical time (ms) by which the service thread looks again at the
  // latest, as its last pass under the lock worked out: a transfer kept with
  // a later deadline needs no wake-up (0 until that first pass).
  uint64_t serviceLooksAtMs_ = 0;
  kx::platform::Thread service_;
  CoreBus bus_{*this};
  std::unique_ptr<BusTrace> trace_;  // before the core, which records into it
  std::unique_ptr<XhciCore> core_;  // last: its thread stops first
};

}  // namespace rigsim
