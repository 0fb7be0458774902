// The xHCI model's device slots: the DCBAA and the contexts in driver memory,
// the slot and endpoint commands, device resolution through root ports and
// hubs, and the transfer rings the doorbells start (xHCI 1.2, 4.5-4.6,
// 4.9-4.11 and 6.2).
#include <rigsim/xhci_core.h>

#include <rigsim/descriptor_device.h>
#include <rigsim/device_model.h>

#include "xhci_bandwidth.h"
#include "xhci_trb.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace rigsim {

namespace {

using namespace xhci_trb;
using xhci_bandwidth::Periodic;
using xhci_bandwidth::PeriodicReservation;

constexpr uint32_t kCodeMaxExitLatencyTooLarge = 29;  // Evaluate Context's own completion code

// TRB control bits.
constexpr uint32_t kCycle = 1u << 0;
constexpr uint32_t kToggle = 1u << 1;  // Link TRB: Toggle Cycle
constexpr uint32_t kEnt = 1u << 1;
constexpr uint32_t kIsp = 1u << 2;
constexpr uint32_t kChain = 1u << 4;
constexpr uint32_t kIoc = 1u << 5;
constexpr uint32_t kIdt = 1u << 6;
constexpr uint32_t kBei = 1u << 9;  // Block Event Interrupt
constexpr uint32_t kDirIn = 1u << 16;
constexpr uint32_t kEventDataFlag = 1u << 2;  // Transfer Event: ED
constexpr uint32_t kReadAheadTrbs = 4;
constexpr uint64_t kStoppedEventRepeatUs = 2'500'000;  // the stoppedEventRepeated fault's late copy
constexpr uint64_t kLateStopEventUs = 1'000;  // the stopCompletionBeforeEvent fault's event, after the completion

// Endpoint Context EP Type values.
constexpr uint8_t kEpControl = 4;

bool IsIsoch(uint8_t epType) { return epType == 1 || epType == 5; }
bool IsInterrupt(uint8_t epType) { return epType == 3 || epType == 7; }

constexpr uint32_t kMaxControlData = 0xFFFF;  // wLength bounds what a device may send

uint64_t Pointer(uint32_t low, uint32_t high) { return uint64_t{high} << 32 | low; }

// Slot Context fields.
uint32_t RouteOf(const std::array<uint32_t, 8>& c) { return c[0] & 0xFFFFF; }
uint32_t SpeedOf(const std::array<uint32_t, 8>& c) { return (c[0] >> 20) & 0xF; }
bool IsHub(const std::array<uint32_t, 8>& c) { return (c[0] >> 26) & 1; }
uint32_t RootPortOf(const std::array<uint32_t, 8>& c) { return (c[1] >> 16) & 0xFF; }
uint32_t TtSlotOf(const std::array<uint32_t, 8>& c) { return c[2] & 0xFF; }
uint32_t TtPortOf(const std::array<uint32_t, 8>& c) { return (c[2] >> 8) & 0xFF; }
uint32_t InterrupterOf(const std::array<uint32_t, 8>& c) { return c[2] >> 22; }
uint32_t AddressOf(const std::array<uint32_t, 8>& c) { return c[3] & 0xFF; }

// Where a slot's transactions go on the wire (a full- or low-speed device
// with a TT hub goes through its translator).
WireTarget WireOfSlot(const std::array<uint32_t, 8>& c, uint32_t slotId) {
  WireTarget wire;
  wire.rootPort = static_cast<uint8_t>(RootPortOf(c));
  wire.routeString = RouteOf(c);
  wire.slot = static_cast<uint8_t>(slotId);
  wire.address = static_cast<uint8_t>(AddressOf(c));
  const uint32_t speed = SpeedOf(c);  // 1 full, 2 low, 3 high, 4 and up SuperSpeed
  wire.superSpeed = speed >= 4;
  wire.split = (speed == 1 || speed == 2) && TtSlotOf(c) != 0;
  wire.hubPort = wire.split ? static_cast<uint8_t>(TtPortOf(c)) : 0;
  return wire;
}

// The one request software may not place on the default control ring: the
// controller assigns addresses itself (Address Device).
bool IsSetAddress(const std::array<uint8_t, 8>& setup) {
  return setup[0] == 0x00 && setup[1] == request::kSetAddress;
}

}  // namespace

// ---------------------------------------------------------------- slots and contexts

XhciCore::DeviceSlot* XhciCore::SlotOf(uint32_t id) {
  if (id == 0 || id >= slots_.size() || !slots_[id].enabled) return nullptr;
  return &slots_[id];
}

bool XhciCore::SlotAddressedOnRootPort(uint32_t slotId, uint8_t rootPort) const {
  std::lock_guard lock(mutex_);
  if (slotId == 0 || slotId >= slots_.size() || !slots_[slotId].enabled) return false;
  const DeviceSlot& slot = slots_[slotId];
  return slot.state >= SlotState::Addressed && RootPortOf(slot.context) == rootPort && RouteOf(slot.context) == 0;
}

// The controller's private memory: every page of the scratchpad buffer array
// must be a live 4 KB buffer before it takes a device slot into use.
bool XhciCore::ScratchpadsLive() {
  if (scratchpadsChecked_ || profile_.maxScratchpads == 0) return true;
  uint64_t array = 0;
  if (!DmaRead(dcbaap_, &array, 8, "device context base address array")) return false;
  array &= ~0x3Full;
  for (uint32_t i = 0; i < profile_.maxScratchpads; ++i) {
    uint64_t page = 0;
    if (!DmaRead(array + 8ull * i, &page, 8, "scratchpad buffer array")) return false;
    if (!Resolve(page, 4096, true, "scratchpad buffer")) return false;
  }
  scratchpadsChecked_ = true;
  return true;
}

// The lowest free Slot ID of 1 to MaxSlotsEn.
uint32_t XhciCore::EnableSlot(uint32_t& slotId) {
  const uint32_t maxSlots = static_cast<uint32_t>(slots_.size()) - 1;
  const uint32_t enabled =
      profile_.faults.ignoresMaxSlotsEn ? maxSlots : std::min<uint32_t>(configReg_ & 0xFF, maxSlots);
  const uint32_t shift = profile_.faults.slotIdPastMaxSlotsEn && enabled < maxSlots ? 1 : 0;
  const uint32_t previous = previousEnable_;
  previousEnable_ = 0;
  if (profile_.faults.enableSlotNoSlotsLeft) return kCodeNoSlots;
  if (profile_.faults.enableSlotRefused) return kCodeContextStateError;
  for (uint32_t id = 1 + shift; id <= enabled + shift; ++id) {
    if (slots_[id].enabled) continue;
    if (!ScratchpadsLive()) return kCodeTrbError;  // halted with HCE: no completion is written
    slots_[id] = DeviceSlot{};
    slots_[id].enabled = true;
    previousEnable_ = id;
    slotId = profile_.faults.slotIdRepeated && previous != 0 ? previous : id;
    return kCodeSuccess;
  }
  if (profile_.faults.noSlotsWithSlotId) slotId = enabled;
  return kCodeNoSlots;
}

// The slot goes back to Disabled with every endpoint; where software gave it
// an output Device Context, the states are written there.
uint32_t XhciCore::DisableSlot(uint32_t id) {
  const uint32_t previous = previousDisable_;
  previousDisable_ = 0;
  DeviceSlot* slot = SlotOf(id);
  if (!slot) return profile_.faults.repeatDisableSucceeds && id == previous ? kCodeSuccess : kCodeSlotNotEnabled;
  if (profile_.faults.disableSlotRefused) return kCodeContextStateError;
  if (profile_.faults.disableAddressedSlotRefused && slot->state == SlotState::Addressed) return kCodeContextStateError;
  if (profile_.faults.nakedOutTriedAfterDisableSlot) KeepStrayTransactions(id);
  std::erase_if(transferQueue_, [&](uint32_t key) { return key >> 8 == id; });
  if (profile_.faults.disableSlotKeepsBandwidth) KeepReservation(id);
  slot->state = SlotState::Enabled;  // reads as 0, Disabled, in the context
  std::vector<uint32_t> written;
  for (uint32_t dci = 1; dci < 32; ++dci) {
    Endpoint& ep = slot->endpoints[dci];
    if (ep.state == EpState::Disabled && dci != 1) continue;
    ep.state = dci == 1 && profile_.faults.disableSlotLeavesEp0Running ? EpState::Running : EpState::Disabled;
    written.push_back(dci);
  }
  if (OutputContextOf(id) != 0) {
    WriteOutput(id, 0);
    for (uint32_t dci : written) WriteOutput(id, dci);
  }
  slots_[id] = DeviceSlot{};
  previousDisable_ = id;
  return kCodeSuccess;
}

uint32_t XhciCore::FreeAddress(uint32_t slotId) const {
  for (uint32_t address = 1; address <= profile_.addressPool; ++address) {
    if (profile_.faults.addressReused) return address;
    bool held = false;
    for (uint32_t id = 1; id < slots_.size() && !held; ++id)
      held = id != slotId && slots_[id].enabled && slots_[id].state >= SlotState::Addressed &&
             AddressOf(slots_[id].context) == address;
    if (!held) return address;
  }
  return 0;
}

uint64_t XhciCore::OutputContextOf(uint32_t slotId) {
  uint64_t out = 0;
  if (!DmaRead(dcbaap_ + 8ull * slotId, &out, 8, "device context base address array")) return 0;
  return out & ~0x3Full;
}

// Fault: the input Endpoint Contexts whose Add flag is clear land in the
// output Device Context too.
void XhciCore::CopyInputEndpoints(uint32_t slotId, uint64_t input) {
  const uint64_t out = OutputContextOf(slotId);
  if (out == 0) return;
  std::array<uint32_t, 8> c{};
  for (uint32_t dci = 2; dci < 32; ++dci) {
    if (!ReadContext(input + uint64_t{ContextSize()} * (dci + 1), c, "input context")) return;
    DmaWrite(out + uint64_t{ContextSize()} * dci, c.data(), 32, "device context");
  }
}

bool XhciCore::ReadContext(uint64_t at, std::array<uint32_t, 8>& out, const char* what) {
  return DmaRead(at, out.data(), 32, what);
}

// Writes the slot's Slot Context (dci 0) or one Endpoint Context into the
// output Device Context that DCBAA entry `slotId` names.
bool XhciCore::WriteOutput(uint32_t slotId, uint32_t dci) {
  uint64_t out = 0;
  if (!DmaRead(dcbaap_ + 8ull * slotId, &out, 8, "device context base address array")) return false;
  out &= ~0x3Full;
  DeviceSlot& slot = slots_[slotId];
  std::array<uint32_t, 8> c{};
  if (dci == 0) {
    c = slot.context;
    c[3] = (c[3] & 0x07FFFF00u) | AddressOf(slot.context) | (static_cast<uint32_t>(slot.state) << 27);
  } else {
    const Endpoint& ep = slot.endpoints[dci];
    c = ep.context;
    c[0] = (c[0] & ~7u) | static_cast<uint32_t>(ep.state);
    c[2] = static_cast<uint32_t>(ep.dequeue) | (ep.cycle ? 1u : 0u);
    c[3] = static_cast<uint32_t>(ep.dequeue >> 32);
  }
  return DmaWrite(out + uint64_t{ContextSize()} * dci, c.data(), 32, "device context");
}

void XhciCore::LoadEndpoint(Endpoint& ep, const std::array<uint32_t, 8>& context) {
  ep = Endpoint{};
  ep.context = context;
  ep.type = (context[1] >> 3) & 7;
  ep.maxPacket = static_cast<uint16_t>(context[1] >> 16);
  ep.dequeue = Pointer(context[2], context[3]) & ~0xFull;
  ep.cycle = context[2] & 1;
  ep.state = EpState::Running;
}

// Device resolution: the root port, then the route string through the hubs
// that slots of this controller hold (Hub 1), the speed the device runs at,
// and for a full- or low-speed device below a high-speed hub the
// transaction translator the slot names.
DeviceModel* XhciCore::Reach(const std::array<uint32_t, 8>& c) {
  if (!shape_.bus) return nullptr;
  const uint32_t rootPort = RootPortOf(c);
  const uint32_t route = RouteOf(c);
  // The addressed slot of the device at a route string of this root port.
  const auto slotAt = [&](uint32_t at) -> const DeviceSlot* {
    for (uint32_t id = 1; id < slots_.size(); ++id) {
      const DeviceSlot& s = slots_[id];
      if (s.enabled && s.state >= SlotState::Addressed && RootPortOf(s.context) == rootPort && RouteOf(s.context) == at)
        return &s;
    }
    return nullptr;
  };
  for (uint32_t tier = 0; tier < 5 && (route >> (4 * tier)) != 0; ++tier) {
    const DeviceSlot* hub = slotAt(route & ((1u << (4 * tier)) - 1));
    if (!hub || !IsHub(hub->context)) return nullptr;  // no hub of ours on the way
  }
  const XhciBus::Path path = shape_.bus->Find(static_cast<uint8_t>(rootPort), route);
  if (!path.device || path.speed != SpeedOf(c)) return nullptr;
  if (path.translated) {
    const DeviceSlot* tt = SlotOf(TtSlotOf(c));
    if (!tt || tt != slotAt(path.hubRoute) || TtPortOf(c) != path.hubPort) return nullptr;
  }
  return path.device;
}

uint32_t XhciCore::AddressDevice(const Trb& trb) {
  const uint32_t id = trb[3] >> 24;
  DeviceSlot* slot = SlotOf(id);
  if (!slot) return profile_.faults.addressDisabledSlot ? kCodeSuccess : kCodeSlotNotEnabled;
  const bool bsr = trb[3] & (1u << 9);
  if (bsr && profile_.faults.addressDeviceBsrRefused) return kCodeTrbError;
  const uint64_t input = Pointer(trb[0], trb[1]) & ~0xFull;
  // BSR 1 takes an Enabled slot to Default; BSR 0 addresses from Enabled or
  // Default. A refused command leaves the output context as it was.
  const bool bsrAllowed = slot->state == SlotState::Enabled ||
                          (profile_.faults.addressBsr1OnAddressed && slot->state == SlotState::Addressed);
  if (bsr ? !bsrAllowed : slot->state > SlotState::Default) {
    if (profile_.faults.refusedAddressClearsAddress) {
      const uint32_t address = slot->context[3];
      slot->context[3] = 0;
      WriteOutput(id, 0);
      slot->context[3] = address;
    }
    return kCodeContextStateError;
  }
  // A device the controller has no room for.
  if (slot->state == SlotState::Enabled && profile_.deviceResources != 0 && DevicesHeld(id) >= profile_.deviceResources)
    return kCodeResourceError;
  std::array<uint32_t, 8> control{}, slotContext{}, ep0{};
  if (!ReadContext(input, control, "input context")) return kCodeTrbError;
  if ((control[1] & 3u) != 3u) return kCodeParameterError;  // A0 and A1 both
  if (!ReadContext(input + ContextSize(), slotContext, "input context") ||
      !ReadContext(input + 2ull * ContextSize(), ep0, "input context"))
    return kCodeTrbError;
  // SET_ADDRESS to the default address, as the bus sees it.
  const auto sendSetAddress = [&](DeviceModel& device, uint32_t newAddress) {
    const SetupPacket setAddress{0x00, request::kSetAddress, static_cast<uint16_t>(newAddress), 0, 0};
    const DeviceReply reply = device.Control(setAddress, {});
    if (shape_.trace) {
      WireTarget wire = WireOfSlot(slotContext, id);
      wire.address = 0;
      wire.bRequest = request::kSetAddress;
      RecordControl(*shape_.trace, wire, 0, false, 0, reply.kind == DeviceReply::Kind::Ack ? WireEnd::Ack : WireEnd::NoHandshake);
    }
    return reply;
  };
  uint32_t address = 0;
  if (!bsr) {
    if (profile_.faults.addressDeviceTransactionError) return kCodeTransactionError;
    // An address of the bus's pool that no other slot holds.
    address = FreeAddress(id);
    if (address == 0) return kCodeResourceError;
    DeviceModel* device = Reach(slotContext);
    // SET_ADDRESS goes to the default address: only a device in the Default
    // state answers it.
    if (!device || device->Address() != 0) return kCodeTransactionError;
    const DeviceReply reply = sendSetAddress(*device, address);
    if (reply.kind != DeviceReply::Kind::Ack) return kCodeTransactionError;
    slot->context = slotContext;  // the notifications go to the Interrupter Target given
    PostSublinkSpeedNotifications(id, *device);
  } else if (profile_.faults.setAddressSentWithBsr) {
    // The faulty controller addresses the device although BSR asked it not
    // to; the slot itself stays in Default with address 0.
    DeviceModel* device = Reach(slotContext);
    if (const uint32_t taken = FreeAddress(id); device && device->Address() == 0 && taken != 0)
      (void)sendSetAddress(*device, taken);
  }
  slot->state = bsr ? SlotState::Default : SlotState::Addressed;
  slot->context = slotContext;
  slot->context[3] = address;
  if (bsr && profile_.faults.addressChangesInterrupterTarget)
    slot->context[2] = (slot->context[2] & 0x003FFFFFu) | ((InterrupterOf(slotContext) + 1) & 0x3FF) << 22;
  for (Endpoint& ep : slot->endpoints) ep = Endpoint{};
  LoadEndpoint(slot->endpoints[1], ep0);
  if (bsr && profile_.faults.defaultSlotWithAddress) {
    slot->context[3] = id;  // written back so; the device keeps address 0
    WriteOutput(id, 0);
    slot->context[3] = 0;
  } else if (profile_.faults.addressDropsTtHubSlot) {
    const uint32_t kept = slot->context[2];
    slot->context[2] &= ~0xFFu;  // written back so; the slot keeps its TT
    WriteOutput(id, 0);
    slot->context[2] = kept;
  } else {
    WriteOutput(id, 0);
  }
  WriteOutput(id, 1);
  if (bsr && (profile_.faults.addressDropsEp0Dcs || profile_.faults.addressEp0NotRunning)) {
    // Faults of the copy written back; the endpoint itself runs as loaded.
    Endpoint& ep0 = slot->endpoints[1];
    const Endpoint kept = ep0;
    if (profile_.faults.addressDropsEp0Dcs) ep0.cycle = false;
    if (profile_.faults.addressEp0NotRunning) ep0.state = EpState::Stopped;
    WriteOutput(id, 1);
    ep0 = kept;
  }
  if (profile_.faults.addressCopiesAllContexts) CopyInputEndpoints(id, input);
  return kCodeSuccess;
}

namespace {

// An endpoint's direction is fixed by its Device Context Index: OUT
// endpoints (EP Type 1-3) sit at even indexes, IN endpoints (5-7) at odd
// ones. A context at the other parity names an endpoint the device cannot
// have, and the controller would schedule it the wrong way round.
bool DirectionFitsIndex(const std::array<uint32_t, 8>& c, uint32_t dci) {
  const uint32_t type = (c[1] >> 3) & 7;
  if (type >= 1 && type <= 3) return dci % 2 == 0;
  if (type >= 5) return dci % 2 == 1;
  return true;
}

// Whether a bulk or interrupt endpoint of EP Type `epType` names another of
// the two transfer types than the device runs endpoint `address` as.
bool ServedAsAnotherType(DeviceModel& device, uint8_t address, uint8_t epType) {
  constexpr uint8_t kBulkType = 2, kInterruptType = 3;
  const uint8_t served = epType & 3;  // EP Types 2/6 bulk, 3/7 interrupt (control and isochronous: neither)
  if (served != kBulkType && served != kInterruptType) return false;
  const std::optional<uint8_t> runs = device.EndpointTransferType(address);
  return runs && (*runs == kBulkType || *runs == kInterruptType) && *runs != served;
}

}  // namespace

// Configure Endpoint: with DC every endpoint but the default one is
// disabled and the Input Context Pointer is not read; else the Drop flags
// go first, then the Add flags, each added context taken field for field.
// The whole command is worked out on a copy and committed only when it
// succeeds: a refused one leaves the slot and the output contexts alone.
uint32_t XhciCore::ConfigureEndpoint(const Trb& trb) {
  const uint32_t id = trb[3] >> 24;
  DeviceSlot* slot = SlotOf(id);
  if (!slot) return kCodeSlotNotEnabled;
  if (slot->state < SlotState::Addressed) return kCodeContextStateError;
  std::array<Endpoint, 32> endpoints = slot->endpoints;
  std::array<uint32_t, 8> slotContext = slot->context;
  std::vector<uint32_t> touched;
  uint64_t input = 0;
  uint32_t add = 0;
  if (trb[3] & (1u << 9)) {
    for (uint32_t dci = 2; dci < 32; ++dci) {
      if (endpoints[dci].state == EpState::Disabled) continue;
      endpoints[dci] = Endpoint{};
      if (!profile_.faults.deconfigureKeepsOutputContexts) touched.push_back(dci);
    }
    slotContext[0] = (slotContext[0] & 0x07FFFFFFu) | (1u << 27);  // Context Entries 1
  } else {
    input = Pointer(trb[0], trb[1]) & ~0xFull;
    std::array<uint32_t, 8> control{};
    if (!ReadContext(input, control, "input context")) return kCodeTrbError;
    const uint32_t drop = control[0];
    add = control[1];
    if ((drop & 3u) || (add & 2u)) return kCodeParameterError;
    if (drop != 0 && add <= 1u && profile_.faults.dropOnlyConfigureRefused) return kCodeResourceError;
    std::array<uint32_t, 8> c{};
    if (add & 1u) {
      if (!ReadContext(input + ContextSize(), c, "input context")) return kCodeTrbError;
      // The fields this command takes: MTT, Hub, Context Entries; Number of
      // Ports; TT Think Time.
      slotContext[0] = (slotContext[0] & 0x01FFFFFFu) | (c[0] & 0xFE000000u);
      slotContext[1] = (slotContext[1] & 0x00FFFFFFu) | (c[1] & 0xFF000000u);
      slotContext[2] = (slotContext[2] & ~0x30000u) | (c[2] & 0x30000u);
    }
    for (uint32_t dci = 2; dci < 32; ++dci) {
      if (!(drop & (1u << dci))) continue;
      endpoints[dci] = Endpoint{};
      if (!profile_.faults.dropKeepsOutputContexts) touched.push_back(dci);
    }
    // FE (dword 1 bit 0) is a field of 0.96 controllers only; from 1.0 on
    // the bit is reserved and written 0.
    const bool feField = profile_.hciVersion < 0x100;
    for (uint32_t dci = 2; dci < 32; ++dci) {
      if (!(add & (1u << dci))) continue;
      if (!ReadContext(input + uint64_t{ContextSize()} * (dci + 1), c, "input context")) return kCodeTrbError;
      if (!StreamsAllowed(c)) return kCodeParameterError;
      if (!DirectionFitsIndex(c, dci)) return kCodeParameterError;
      // EP Type 0 is "Not Valid": no endpoint to schedule.
      if (((c[1] >> 3) & 7) == 0) return kCodeParameterError;
      LoadEndpoint(endpoints[dci], c);
      if (profile_.faults.addedEndpointsStopped) endpoints[dci].state = EpState::Stopped;
      const bool fe = feField ? (c[1] & 1u) && !profile_.faults.feDroppedOn096 : profile_.faults.feSetFromVersion1;
      endpoints[dci].context[1] = (c[1] & ~1u) | (fe ? 1u : 0u);
      if (profile_.faults.periodicIntervalRewritten && Periodic(c))
        endpoints[dci].context[0] = (c[0] & ~0x00FF0000u) | ((c[0] + 0x10000u) & 0x00FF0000u);
      if (std::find(touched.begin(), touched.end(), dci) == touched.end()) touched.push_back(dci);
    }
  }
  if (const uint32_t refusal = BandwidthRefusal(id, endpoints); refusal != 0) {
    if (profile_.faults.refusedConfigureWritesOutput) {
      const std::array<Endpoint, 32> kept = slot->endpoints;
      slot->endpoints = endpoints;
      for (uint32_t dci : touched) WriteOutput(id, dci);
      slot->endpoints = kept;
    }
    return refusal;
  }
  if (!IsochEndpointsBuffered(endpoints)) return kCodeResourceError;
  if (add > 1u && profile_.faults.configureAddRefused) return kCodeResourceError;
  if (add > 1u && profile_.faults.configureRaisesShare) ++releasedShare_[RootPortOf(slot->context)];
  if (profile_.faults.configureDropsDcs)
    for (uint32_t dci = 2; dci < 32; ++dci)
      if (add & (1u << dci)) endpoints[dci].cycle = false;
  if (!EndpointResourcesFit(id, endpoints)) return kCodeResourceError;
  slot->endpoints = endpoints;
  slot->context = slotContext;
  const bool any = std::any_of(slot->endpoints.begin() + 2, slot->endpoints.end(),
                               [](const Endpoint& ep) { return ep.state != EpState::Disabled; });
  slot->state = any && !profile_.faults.configureLeavesSlotAddressed ? SlotState::Configured : SlotState::Addressed;
  if (profile_.faults.configureCopiesUnaddedContexts && input != 0) CopyInputEndpoints(id, input);
  WriteOutput(id, 0);
  for (uint32_t dci : touched) WriteOutput(id, dci);
  return kCodeSuccess;
}

// The controller's isochronous buffers: no enabled isochronous endpoint may
// move more than the profile's limit per service interval (bandwidth is
// judged first).
bool XhciCore::IsochEndpointsBuffered(const std::array<Endpoint, 32>& endpoints) const {
  if (profile_.isochEndpointBytes == 0) return true;
  return std::none_of(endpoints.begin() + 2, endpoints.end(), [&](const Endpoint& ep) {
    const bool isoch = ep.type == 1 || ep.type == 5;
    return ep.state != EpState::Disabled && isoch && PeriodicReservation(ep.context) > profile_.isochEndpointBytes;
  });
}

bool XhciCore::EndpointResourcesFit(uint32_t id, const std::array<Endpoint, 32>& endpoints) const {
  if (profile_.endpointResources == 0) return true;
  const auto enabled = [](const std::array<Endpoint, 32>& eps) {
    return static_cast<uint32_t>(std::count_if(eps.begin() + 1, eps.end(),
                                               [](const Endpoint& ep) { return ep.state != EpState::Disabled; }));
  };
  uint32_t held = enabled(endpoints);
  for (uint32_t other = 1; other < slots_.size(); ++other)
    if (other != id && slots_[other].enabled) held += enabled(slots_[other].endpoints);
  return held <= profile_.endpointResources;
}

// MaxPStreams (dword 0 bits 10-14) is for bulk endpoints only, and no larger
// than the Primary Stream Array the controller offers (HCCPARAMS1 MaxPSASize).
bool XhciCore::StreamsAllowed(const std::array<uint32_t, 8>& c) const {
  const uint32_t maxPStreams = (c[0] >> 10) & 0x1F;
  if (maxPStreams == 0) return true;
  const uint32_t type = (c[1] >> 3) & 7;
  return (type == 2 || type == 6) && maxPStreams <= shape_.maxPsa;
}

// Evaluate Context: A0 takes Max Exit Latency and Interrupter Target, A1
// the default endpoint's Max Packet Size; nothing else changes, states
// included.
uint32_t XhciCore::EvaluateContext(const Trb& trb) {
  const uint32_t id = trb[3] >> 24;
  DeviceSlot* slot = SlotOf(id);
  if (!slot) return kCodeSlotNotEnabled;
  if (slot->state == SlotState::Enabled) return kCodeContextStateError;
  const uint64_t input = Pointer(trb[0], trb[1]) & ~0xFull;
  std::array<uint32_t, 8> control{}, c{};
  if (!ReadContext(input, control, "input context")) return kCodeTrbError;
  if (control[1] & 1u) {
    if (!ReadContext(input + ContextSize(), c, "input context")) return kCodeTrbError;
    if (profile_.faults.evaluateRefusesExitLatency && (c[1] & 0xFFFFu) != 0) return kCodeMaxExitLatencyTooLarge;
    // An Interrupter Target the controller does not have cannot take the
    // slot's events.
    if (InterrupterOf(c) >= interrupters_.size()) return kCodeParameterError;
    if (!profile_.faults.evaluateDropsExitLatency)
      slot->context[1] = (slot->context[1] & ~0xFFFFu) | (c[1] & 0xFFFFu);  // Max Exit Latency
    if (!profile_.faults.evaluateKeepsInterrupterTarget)
      slot->context[2] = (slot->context[2] & 0x003FFFFFu) | (c[2] & 0xFFC00000u);  // Interrupter Target
    if (profile_.faults.evaluateChangesSlotState) slot->state = SlotState::Default;
    WriteOutput(id, 0);
  }
  if ((control[1] & 2u) && !profile_.faults.evaluateKeepsEp0MaxPacket) {
    if (!ReadContext(input + 2ull * ContextSize(), c, "input context")) return kCodeTrbError;
    Endpoint& ep0 = slot->endpoints[1];
    ep0.maxPacket = static_cast<uint16_t>(c[1] >> 16);
    ep0.context[1] = (ep0.context[1] & 0xFFFFu) | (c[1] & 0xFFFF0000u);
    if (profile_.faults.evaluateStopsEp0) ep0.state = EpState::Stopped;
    WriteOutput(id, 1);
  }
  if (profile_.faults.evaluateCopiesUnaddedContexts) CopyInputEndpoints(id, input);
  return kCodeSuccess;
}

// The device's Sublink Speed notifications as Device Notification Events
// (type 38) on the slot's Interrupter Target, while DNCTRL N5 is set.
void XhciCore::PostSublinkSpeedNotifications(uint32_t slotId, const DeviceModel& device) {
  constexpr uint32_t kSublinkSpeedEnable = 1u << 5;
  constexpr uint32_t kDeviceNotificationEvent = 38;
  if (!(dnctrl_ & kSublinkSpeedEnable)) return;
  std::vector<SublinkSpeedNotice> notices = SublinkSpeedNotices(device);
  if (notices.empty() && profile_.faults.gen1SublinkNotification && device.LinkSpeed() == UsbSpeed::Super)
    notices.push_back({0x56u, 0x00050030u});  // receive, LSE Gb/s, Gen 1, 5 Gb/s
  if (profile_.faults.sublinkNotificationsReversed) std::reverse(notices.begin(), notices.end());
  if (profile_.faults.oneSublinkNotification && notices.size() > 1) notices.resize(1);
  const uint32_t target = InterrupterOf(slots_[slotId].context);
  const uint32_t n = target < interrupters_.size() ? target : 0;
  for (const SublinkSpeedNotice& notice : notices) {
    const uint32_t namedSlot = profile_.faults.sublinkNotificationSlotIdZero ? 0 : slotId;
    const Trb event = {notice.word0 & ~0xFu, notice.word1, kCodeSuccess << 24,
                       (kDeviceNotificationEvent << 10) | (namedSlot << 24)};
    if (profile_.notificationsAfterCompletion)
      lateNotifications_.emplace_back(n, event);
    else
      PostEvent(n, event);
  }
}

void XhciCore::NoteDeviceNotification(uint8_t rootPort, uint32_t word0) {
  constexpr uint32_t kDeviceNotificationEvent = 38;
  std::lock_guard lock(mutex_);
  if (!primitive_ || halted_ || profile_.faults.notificationsDropped) return;
  // DNCTRL bit N enables notification type N (xHCI 5.4.4): N1 Function
  // Wake, N2 Latency Tolerance Message, ... N5 Sublink Speed.
  const uint32_t type = (word0 >> 4) & 0xF;
  const uint32_t gate = profile_.faults.notificationGatedByNextBit ? type + 1 : type;
  if (!(dnctrl_ & (1u << gate)) && !profile_.faults.notificationIgnoresDnctrl) return;
  for (uint32_t id = 1; id < slots_.size(); ++id) {
    const DeviceSlot& slot = slots_[id];
    if (!slot.enabled || slot.state < SlotState::Addressed || RootPortOf(slot.context) != rootPort ||
        RouteOf(slot.context) != 0)
      continue;
    const uint32_t target = InterrupterOf(slot.context);
    const Trb event = {word0 & ~0xFu, 0, kCodeSuccess << 24, (kDeviceNotificationEvent << 10) | (id << 24)};
    // Written by the scheduler, as every event is.
    lateTransferEvents_.emplace_back(target < interrupters_.size() ? target : 0, event);
    Schedule(Work::LateTransferEvent, 0);
    return;
  }
}

// Reset Endpoint, Stop Endpoint and Set TR Dequeue Pointer: each valid in
// some endpoint states only.
uint32_t XhciCore::EndpointCommand(const Trb& trb) {
  const uint32_t type = TrbType(trb[3]);
  const uint32_t id = trb[3] >> 24;
  DeviceSlot* slot = SlotOf(id);
  if (!slot) return kCodeSlotNotEnabled;
  const uint32_t dci = (trb[3] >> 16) & 0x1F;
  if (dci == 0) return kCodeTrbError;
  Endpoint& ep = slot->endpoints[dci];
  switch (type) {
    case 14:  // Reset Endpoint: Halted to Stopped; the slot and its reservations stay
      if (ep.state != EpState::Halted || profile_.faults.resetEndpointRefused ||
          (dci == 1 && profile_.faults.resetDefaultEndpointRefused))
        return kCodeContextStateError;
      ep.state = EpState::Stopped;
      if (profile_.faults.resetEndpointSlotAddressed) {
        slot->state = SlotState::Addressed;
        WriteOutput(id, 0);
      }
      ep.inTd = ep.setupValid = false;
      ep.trbMoved = 0;
      if (profile_.faults.resetEndpointReleasesBandwidth) ++releasedShare_[RootPortOf(slot->context)];
      if (profile_.faults.resetEndpointOutputStale) return kCodeSuccess;
      break;
    case 15:  // Stop Endpoint: Running to Stopped
      if (ep.state == EpState::Stopped && profile_.faults.stopStoppedSucceeds) break;
      if (ep.state == EpState::Halted && profile_.faults.stopHaltedSucceeds) {
        StopEndpoint(id, dci);
        break;
      }
      if (ep.state == EpState::Halted && profile_.faults.stopHaltedShownRunning) {
        ep.state = EpState::Running;  // only in what the output context shows
        WriteOutput(id, dci);
        ep.state = EpState::Halted;
        return kCodeContextStateError;
      }
      if (ep.state != EpState::Running || profile_.faults.stopRefused) return kCodeContextStateError;
      StopEndpoint(id, dci);
      if (profile_.faults.stopLeavesRunning) ep.state = EpState::Running;
      if (profile_.faults.stopCompletesWithError) {
        WriteOutput(id, dci);
        return kCodeContextStateError;
      }
      break;
    default:  // Set TR Dequeue Pointer: Stopped or Error only
      if ((ep.state != EpState::Stopped && ep.state != EpState::Error) || profile_.faults.setDequeueRefused)
        return kCodeContextStateError;
      if (profile_.faults.restartIgnoresNewDequeue) ep.staleDequeue = ep.dequeue;
      if (!profile_.faults.setDequeueKeepsPointer) {
        ep.dequeue = Pointer(trb[0], trb[1]) & ~0xFull;
        ep.cycle = (trb[0] & 1u) && !profile_.faults.setDequeueDropsDcs;
      }
      ep.inTd = ep.setupValid = false;
      ep.trbMoved = 0;
      ep.readAhead.clear();
      ep.readAheadServed = false;
      ep.isochTdDue.reset();
      ep.state = EpState::Stopped;
      if (dci == 1 ? profile_.faults.setDequeueRestartsEp0 : profile_.faults.setDequeueRestartsDataEndpoint)
        ep.state = EpState::Running;
      break;
  }
  WriteOutput(id, dci);
  return kCodeSuccess;
}

// A stop in the middle of a TD says so (Stopped, with the bytes of the
// interrupted TRB not yet moved, on that TRB's Interrupter Target); with
// Force Stopped Event (every controller from 1.0 on) a stop between TDs is
// reported too (Stopped - Length Invalid, Length 0, at the dequeue
// position, on the slot's Interrupter Target). The event is written before
// the command's completion. What was read ahead of the ring is dropped.
void XhciCore::StopEndpoint(uint32_t slotId, uint32_t dci) {
  DeviceSlot& slot = slots_[slotId];
  Endpoint& ep = slot.endpoints[dci];
  ep.state = EpState::Stopped;
  ep.isochTdDue.reset();  // a restart judges the TD's frame afresh
  const XhciFaults& f = profile_.faults;
  if (!f.readAheadKeptAfterStop) ep.readAhead.clear();
  ep.readAheadServed = !ep.readAhead.empty();
  const bool fse = profile_.fse || profile_.hciVersion >= 0x100 || f.forcedEventWithoutFse;
  if (ep.inTd && !ep.tdShort && f.partialTdStopDequeueBack && ep.dequeue >= 16) ep.dequeue -= 16;
  if (!ep.inTd && (!fse || f.noForcedStopEvent)) return;
  uint64_t at = ep.dequeue;
  uint32_t code = kCodeStoppedLengthInvalid;
  uint32_t residue = 0;
  uint32_t target = InterrupterOf(slot.context);
  if (ep.inTd) {
    if (f.stoppedEventMissing) return;
    code = f.stoppedEventLengthInvalid ? kCodeStoppedLengthInvalid : kCodeStopped;
    residue = StoppedResidue(ep) + (f.stoppedResidueOneMore ? 1 : 0);
    if (f.stoppedResidueZero) residue = 0;
    Trb trb{};
    const bool read = DmaRead(ep.dequeue, trb.data(), 16, "transfer ring");
    if (read && !f.stoppedEventOnPrimary) target = trb[2] >> 22;
    // A stop after a short packet reports the TD's bytes (the EDTLA); with
    // SPC it also says where the TD stood: on a TRB software has not handed
    // over yet, or inside the TD.
    if (ep.tdShort) residue = f.stoppedShortPacketResidue ? StoppedResidue(ep) : ep.tdBytes;
    if (ep.tdShort && profile_.spc) {
      const bool owned = read && (trb[3] & 1u) == (ep.cycle ? 1u : 0u);
      if (!owned) {
        code = f.stoppedLengthInvalidAsStopped ? kCodeStopped : kCodeStoppedLengthInvalid;
        residue = 0;
        target = InterrupterOf(slot.context);  // no TRB names one
      } else {
        code = kCodeStoppedShortPacket;
      }
    }
    if (f.stoppedEventOnPrimary) target = 0;
  } else {
    if (f.forcedStopPointerAhead) at += 16;
    if (f.forcedStopEventStopped) code = kCodeStopped;
    if (f.forcedStopEventSuccess) code = kCodeSuccess;
    Trb last{};
    if (f.forcedStopLengthNotZero && at >= 16 && PeekBus(at - 16, last.data(), 16)) residue = last[2] & 0x1FFFF;
  }
  const Trb event = {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), (code << 24) | (residue & 0xFFFFFF),
                     (kTrbTransferEvent << 10) | (dci << 16) | (slotId << 24)};
  const uint32_t n = TransferInterrupter(target);
  ep.stoppedEvent = std::pair{n, event};
  if (f.stopCompletionBeforeEvent) {
    // Written once the command's completion is on the ring.
    lateTransferEvents_.emplace_back(n, event);
    Schedule(Work::LateTransferEvent, kLateStopEventUs);
    return;
  }
  PostEvent(n, event);
  if (f.stoppedEventRepeated) {
    lateTransferEvents_.emplace_back(n, event);
    Schedule(Work::LateTransferEvent, kStoppedEventRepeatUs);
  }
}

bool XhciCore::PeekBus(uint64_t bus, void* out, uint32_t length) const {
  auto it = byBus_.upper_bound(bus);
  if (length == 0 || it == byBus_.begin()) return false;
  const Buffer& b = buffers_.at(std::prev(it)->second);
  const uint64_t at = bus - b.bus;
  if (at > b.length || length > b.length - at) return false;
  std::memcpy(out, b.data + at, length);
  return true;
}

// The bytes of the TRB at the dequeue pointer the device has not taken.
uint32_t XhciCore::StoppedResidue(const Endpoint& ep) {
  Trb trb{};
  if (!DmaRead(ep.dequeue, trb.data(), 16, "transfer ring")) return 0;
  const uint32_t length = trb[2] & 0x1FFFF;
  return length - std::min(ep.trbMoved, length);
}

// Up to four TRBs the controller owns, from the dequeue pointer on (a Link
// TRB ends the read).
void XhciCore::ReadAhead(Endpoint& ep) {
  if (ep.readAheadServed) return;  // a kept read-ahead stays until it is run
  ep.readAhead.clear();
  uint64_t at = ep.dequeue;
  for (uint32_t n = 0; n < kReadAheadTrbs; ++n, at += 16) {
    Trb trb{};
    if (!DmaRead(at, trb.data(), 16, "transfer ring")) return;
    if ((trb[3] & 1u) != (ep.cycle ? 1u : 0u) || ((trb[3] >> 10) & 0x3F) == kTrbLink) return;
    ep.readAhead.emplace_back(at, trb);
  }
}

// The TRB at `at`: as read ahead when a stop kept the read-ahead (fault),
// else from memory. A kept TRB stays until the dequeue pointer has left it
// (a NAKed one is tried again as it was read).
bool XhciCore::ReadTransferTrb(Endpoint& ep, uint64_t at, Trb& trb) {
  if (ep.readAheadServed) {
    for (auto it = ep.readAhead.begin(); it != ep.readAhead.end(); ++it) {
      if (it->first != at) continue;
      trb = it->second;
      ep.readAhead.erase(ep.readAhead.begin(), it);
      return true;
    }
    ep.readAhead.clear();
    ep.readAheadServed = false;
  }
  return DmaRead(at, trb.data(), 16, "transfer ring");
}

uint32_t XhciCore::ResetDevice(const Trb& trb) {
  const uint32_t id = trb[3] >> 24;
  DeviceSlot* slot = SlotOf(id);
  if (!slot) return kCodeSlotNotEnabled;
  const XhciFaults& f = profile_.faults;
  if (slot->state < SlotState::Addressed || f.resetDeviceRefused) return kCodeContextStateError;
  if (f.nakedOutTriedAfterResetDevice) KeepStrayTransactions(id);
  // Every endpoint but the default one is disabled, which frees what it
  // reserved; the output contexts of those that were enabled say so.
  uint32_t wasEnabled = 1u << 1;
  for (uint32_t dci = 2; dci < 32; ++dci)
    if (slot->endpoints[dci].state != EpState::Disabled) wasEnabled |= 1u << dci;
  for (uint32_t dci = 2; dci < 32; ++dci) {
    const bool periodic = Periodic(slot->endpoints[dci].context);
    const bool kept = periodic ? f.resetDeviceKeepsPeriodicEndpoints : f.resetDeviceKeepsEndpoints;
    if (f.resetDeviceLeavesEndpointsRunning && slot->endpoints[dci].state != EpState::Disabled) {
      slot->endpoints[dci].state = EpState::Running;
      slot->endpoints[dci].stallPolls = 0;
      continue;
    }
    if (!kept) slot->endpoints[dci] = Endpoint{};
  }
  if (f.resetDeviceLowersShare) --releasedShare_[RootPortOf(slot->context)];
  if (f.resetDeviceDisablesEp0) slot->endpoints[1].state = EpState::Disabled;
  if (!f.resetDeviceLeavesEndpointsRunning) slot->state = f.resetDeviceSlotAddressed ? SlotState::Addressed : SlotState::Default;
  if (!f.resetDeviceKeepsAddress && !f.resetDeviceLeavesEndpointsRunning) slot->context[3] = 0;  // USB Device Address 0
  if (!f.resetDeviceKeepsContextEntries) slot->context[0] = (slot->context[0] & 0x07FFFFFFu) | (1u << 27);  // Context Entries 1
  if (profile_.hciVersion >= 0x110) ClearDefaultEndpointFields(slot->endpoints[1].context);
  WriteOutput(id, 0);
  for (uint32_t dci = 1; dci < 32; ++dci)
    if (wasEnabled & (1u << dci)) WriteDisabledContext(id, dci);
  return kCodeSuccess;
}

// From 1.1 on, Reset Device clears Mult, MaxPStreams, LSA, Interval, Max
// ESIT Payload (both parts), Max Burst Size and HID of the default
// endpoint; Max Packet Size, EP Type, CErr, the dequeue pointer and Average
// TRB Length stay.
void XhciCore::ClearDefaultEndpointFields(std::array<uint32_t, 8>& c) const {
  c[0] &= 0x7u;  // EP State stays (the model writes it from the endpoint)
  if (profile_.faults.resetDeviceSetsEp0Interval) c[0] |= 1u << 16;
  c[1] &= ~(0xFFu << 8 | 1u << 7);  // Max Burst Size, HID
  c[4] &= 0xFFFFu;                   // Max ESIT Payload Lo
}

// The output Endpoint Context after Reset Device: the default endpoint as
// it runs, a disabled one zeroed but its State (Disabled).
void XhciCore::WriteDisabledContext(uint32_t slotId, uint32_t dci) {
  if (dci == 1 || slots_[slotId].endpoints[dci].state != EpState::Disabled) {
    WriteOutput(slotId, dci);
    return;
  }
  uint64_t out = 0;
  if (!DmaRead(dcbaap_ + 8ull * slotId, &out, 8, "device context base address array")) return;
  const std::array<uint32_t, 8> zero{};
  DmaWrite((out & ~0x3Full) + uint64_t{ContextSize()} * dci, zero.data(), 32, "device context");
}

// ---------------------------------------------------------------- event routing

namespace {

template <typename Interrupters>
uint32_t FirstSecondaryWithRing(const Interrupters& interrupters) {
  for (uint32_t n = 1; n < interrupters.size(); ++n)
    if (interrupters[n].erstsz != 0) return n;
  return 0;
}
}  // namespace

uint32_t XhciCore::CommandInterrupter() {
  return profile_.faults.commandCompletionsOnSecondary ? FirstSecondaryWithRing(interrupters_) : 0;
}

uint32_t XhciCore::TransferInterrupter(uint32_t target) {
  if (profile_.faults.transferEventsOnPrimary) return 0;
  if (target == 0 && profile_.faults.primaryTransferEventsOnSecondary) return FirstSecondaryWithRing(interrupters_);
  return target;
}

// ---------------------------------------------------------------- transfer rings

void XhciCore::ResumeTransfers() {
  if (!transferHeld_) return;
  transferHeld_ = false;
  if (!transferStepQueued_ && !transferQueue_.empty()) {
    transferStepQueued_ = true;
    Schedule(Work::TransferStep, profile_.commandLatencyUs);
  }
}

void XhciCore::PostTransferEvent(uint32_t target, Trb event, bool& posted, bool interrupt) {
  if (profile_.faults.transferEventsOutOfOrder && !posted && !heldTransferEvent_) {
    heldTransferEvent_ = std::pair{target, event};  // written after the next one
    posted = true;
    return;
  }
  PostEvent(target, event, interrupt);
  posted = true;
  if (heldTransferEvent_) {
    const auto held = *heldTransferEvent_;
    heldTransferEvent_.reset();
    PostEvent(held.first, held.second);
  }
}

// Runs the rings whose doorbells were rung, in the order rung, each until it
// is empty, stops or halts.
void XhciCore::TransferStep() {
  transferStepQueued_ = false;
  while (!transferQueue_.empty() && !halted_) {
    const uint32_t key = transferQueue_.front();
    const uint32_t slotId = key >> 8, dci = key & 0xFF;
    bool posted = false;
    if (DeviceSlot* slot = SlotOf(slotId); slot && slot->endpoints[dci].restarted) {
      slot->endpoints[dci].restarted = false;
      WriteOutput(slotId, dci);  // a doorbell has taken it from Stopped to Running
    }
    if (DeviceSlot* slot = SlotOf(slotId); slot && IsIsoch(slot->endpoints[dci].type)) {
      // An isochronous ring runs at its endpoint's service opportunities.
      BookIsochService(slotId, dci, NextServiceMicroframe(slot->endpoints[dci]));
      transferQueue_.pop_front();
      continue;
    }
    for (uint32_t count = 1;; ++count) {
      if (!SlotOf(slotId)) break;
      const Ran ran = RunTransferTrb(slotId, dci, posted);
      if (ran == Ran::Hold) {
        transferHeld_ = !halted_;
        return;  // the endpoint stays first in the queue
      }
      if (ran != Ran::Next || halted_) break;
      if (profile_.faults.transferBatchStopsAfterFirst && count == 1) break;
    }
    if (heldTransferEvent_) {
      PostEvent(heldTransferEvent_->first, heldTransferEvent_->second);
      heldTransferEvent_.reset();
    }
    transferQueue_.pop_front();
    RequeueWaiting(slotId);
  }
  PollNakedTransfersLater();
  // The stalled endpoints the faulty controller tries again a ms later.
  if (stallPollsDue_.empty() || halted_) return;
  for (const uint32_t key : stallPollsDue_)
    if (std::find(transferQueue_.begin(), transferQueue_.end(), key) == transferQueue_.end()) transferQueue_.push_back(key);
  stallPollsDue_.clear();
  if (!transferStepQueued_) {
    transferStepQueued_ = true;
    Schedule(Work::TransferStep, 1000);
  }
}

// What one endpoint moved may let another go on (a loop-back pair): the
// controller polls a NAKed endpoint again (or takes the device's ERDY).
void XhciCore::RequeueWaiting(uint32_t slotId) {
  DeviceSlot* slot = SlotOf(slotId);
  DeviceModel* device = slot ? Reach(slot->context) : nullptr;
  if (!device || !device->TakeTransferReadyRequest()) return;
  for (uint32_t dci = 2; dci < 32; ++dci) {
    const Endpoint& ep = slot->endpoints[dci];
    const uint32_t key = slotId << 8 | dci;
    if (ep.state == EpState::Running && (ep.inTd || ep.awaitingErdy) &&
        std::find(transferQueue_.begin(), transferQueue_.end(), key) == transferQueue_.end())
      transferQueue_.push_back(key);
  }
}

// ---------------------------------------------------------------- NAKed bulk OUT

namespace {
constexpr uint8_t kEpTypeBulkOut = 2;
constexpr uint32_t kNakRetryUs = 1000;       // a NAKed bulk OUT is tried again once a frame
constexpr uint32_t kStrayTriesAtMost = 10000;  // a faulty controller's strays end after 10 s at the latest
}  // namespace

// After a transfer step: the strays tried once more, and the next step a
// frame later while any is left. (A NAKed TD of a running endpoint itself
// waits for the next doorbell or for the device to be ready, as before.)
void XhciCore::PollNakedTransfersLater() {
  if (halted_) return;
  std::erase_if(strayTransactions_, [this](StrayTransaction& stray) { return !TryStray(stray); });
  if (!strayTransactions_.empty() && !transferStepQueued_) {
    transferStepQueued_ = true;
    Schedule(Work::TransferStep, kNakRetryUs);
  }
}

// The faulty controller's view of a slot whose traffic Reset Device or
// Disable Slot ends: the bulk OUT transactions the device NAKed stay in its
// schedule.
void XhciCore::KeepStrayTransactions(uint32_t slotId) {
  const DeviceSlot& slot = slots_[slotId];
  for (uint32_t dci = 2; dci < 32; dci += 2) {
    const Endpoint& ep = slot.endpoints[dci];
    if (ep.type != kEpTypeBulkOut || ep.state != EpState::Running || !ep.inTd || ep.traceRetry.transaction == 0) continue;
    Trb trb{};
    if (!PeekBus(ep.dequeue, trb.data(), 16)) continue;
    StrayTransaction stray;
    stray.wire = WireOfSlot(slot.context, slotId);
    stray.wire.endpoint = static_cast<uint8_t>(dci / 2);
    stray.wire.maxPacket = std::max<uint32_t>(ep.maxPacket, 1);
    const uint32_t length = trb[2] & 0x1FFFF;
    stray.length = length - std::min(ep.trbMoved, length);
    stray.retry = ep.traceRetry;
    strayTransactions_.push_back(stray);
  }
  if (!strayTransactions_.empty() && !transferStepQueued_) {
    transferStepQueued_ = true;
    Schedule(Work::TransferStep, kNakRetryUs);
  }
}

// One more try of a stray (zeros: the controller no longer reads the
// buffer); it is over once the device takes it, answers otherwise or is gone.
bool XhciCore::TryStray(StrayTransaction& stray) {
  if (++stray.tries > kStrayTriesAtMost) return false;
  DeviceModel* device = shape_.bus->Find(stray.wire.rootPort, stray.wire.routeString).device;
  if (!device || device->Address() != stray.wire.address) return false;
  std::vector<uint8_t> data(stray.length, 0);
  const DeviceReply reply = device->Transfer(stray.wire.endpoint, data);
  const bool naked = reply.kind == DeviceReply::Kind::NoAnswer;
  const uint32_t took = naked ? std::min(reply.length, stray.length) : reply.kind == DeviceReply::Kind::Ack ? stray.length : 0;
  const WireEnd end = naked                                      ? WireEnd::Nak
                      : reply.kind == DeviceReply::Kind::Ack   ? WireEnd::Ack
                      : reply.kind == DeviceReply::Kind::Stall ? WireEnd::Stall
                                                               : WireEnd::NoHandshake;
  if (shape_.trace) stray.retry = RecordTransfer(*shape_.trace, stray.wire, stray.length, took, end, stray.retry);
  stray.length -= took;
  return naked;
}

// An IN endpoint waiting after a burst the device ended with EOB: the device
// sends ERDY once it has data again (the trace shows it), and the next TD may
// start. A faulty controller does not wait for it.
bool XhciCore::TakeErdy(DeviceSlot& slot, uint32_t slotId, uint32_t dci) {
  Endpoint& ep = slot.endpoints[dci];
  if (profile_.faults.eobNextTdWithoutErdy) {
    ep.awaitingErdy = false;
    return true;
  }
  DeviceModel* device = Reach(slot.context);
  const auto address = static_cast<uint8_t>(0x80 | (dci / 2));
  if (device == nullptr || !device->HasInData(address)) return false;
  ep.awaitingErdy = false;
  if (shape_.trace) {
    WireTarget wire = WireOfSlot(slot.context, slotId);
    wire.endpoint = static_cast<uint8_t>(dci / 2);
    wire.in = true;
    RecordErdy(*shape_.trace, wire);
  }
  return true;
}

// Runs the TRB at the endpoint's dequeue pointer.
XhciCore::Ran XhciCore::RunTransferTrb(uint32_t slotId, uint32_t dci, bool& posted) {
  DeviceSlot& slot = slots_[slotId];
  Endpoint& ep = slot.endpoints[dci];
  // A fault: a halted endpoint whose STALL the controller keeps trying.
  const bool poll = ep.state == EpState::Halted && ep.stallPolls != 0;
  if (ep.state != EpState::Running && !poll) return Ran::Idle;
  Trb trb{};
  uint64_t at = ep.dequeue;
  bool cycle = ep.cycle;
  for (uint32_t links = 0;; ++links) {
    if (!ReadTransferTrb(ep, at, trb)) return Ran::Halt;
    if ((trb[3] & kCycle) != (cycle ? 1u : 0u)) {
      ep.dequeue = at;
      ep.cycle = cycle;
      return Ran::Idle;
    }
    if (TrbType(trb[3]) != kTrbLink) break;
    if (links == kMaxLinksInARow) return Ran::Idle;
    if (!TransferLinkEvent(slotId, dci, at, trb, posted)) {
      ep.dequeue = at;  // the Link TRB again once the ring has room
      ep.cycle = cycle;
      return Ran::Hold;
    }
    at = Pointer(trb[0], trb[1]) & ~0xFull;
    if (trb[3] & kToggle) cycle = !cycle;
    ep.dequeue = at;
    ep.cycle = cycle;
    // A fault: the TRB an ENT flag has the controller evaluate is a Link
    // TRB, and the TD is taken to end there.
    if (ep.lastEnt && profile_.faults.entLinkEndsTd) ep.inTd = false;
  }
  ep.dequeue = at;
  ep.cycle = cycle;
  const uint32_t type = TrbType(trb[3]);
  const uint32_t target = TransferInterrupter(trb[2] >> 22);
  // A full primary event ring stops every transfer ring; a full ring of the
  // target interrupter stops this one.
  if (MakeRoom(0) == Room::Full && !profile_.faults.processWhileFull) return Ran::Hold;
  if (target != 0 && MakeRoom(target) == Room::Full && !profile_.faults.processWhileFull) return Ran::Hold;
  if (halted_) return Ran::Halt;

  // After a short packet the TD's end is looked for one lap at most: a TD
  // that loops back on itself is left waiting, looking for the end.
  if (ep.inTd && ep.tdShort && at == ep.shortAt) return Ran::Idle;
  const bool tdGoesOn = ep.inTd;  // a TRB chained to the one before it
  const bool isoch = IsIsoch(ep.type);
  if (!ep.inTd) {
    if (ep.awaitingErdy && !TakeErdy(slot, slotId, dci)) return Ran::Idle;
    ep.inTd = true;
    ep.tdBytes = 0;
    ep.tdShort = false;
  }
  uint32_t code = kCodeSuccess;
  uint32_t residue = 0;
  bool event = (trb[3] & kIoc) || profile_.faults.transferEventWithoutIoc;
  if (profile_.faults.chainedIocEventMissing && (trb[3] & kChain)) event = false;
  Trb report = {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), 0,
                (kTrbTransferEvent << 10) | (dci << 16) | (slotId << 24)};
  const bool control = ep.type == kEpControl;
  const uint32_t length = trb[2] & 0x1FFFF;
  const uint64_t buffer = Pointer(trb[0], trb[1]);

  // The device's part of a data-moving TRB: a control request (at its Data
  // Stage, or at the Status Stage when there is none) or a bulk/interrupt
  // transaction. A NAK (NoAnswer) leaves the TRB to a later doorbell, with
  // the packets moved before it kept; no handshake is tried again up to the
  // endpoint's error count (CErr) and then fails the TRB, or with CErr 0
  // stays for a later doorbell.
  const auto moveData = [&](bool in, uint32_t bytes, bool isControl) -> std::optional<uint32_t> {
    residue = bytes;  // until the device has moved them
    DeviceModel* device = Reach(slot.context);
    const bool setupAsStall = isControl && profile_.faults.setupNoHandshakeAsStall;
    const uint32_t noHandshake =
        profile_.faults.transactionErrorAsStall || setupAsStall ? kCodeStall : kCodeTransactionError;
    if (!device || device->Address() != AddressOf(slot.context)) return noHandshake;
    std::vector<uint8_t> data;
    DeviceReply reply;
    const uint32_t before = isControl ? 0 : std::min(ep.trbMoved, bytes);
    const uint32_t cerr = (ep.context[1] >> 1) & 3;
    const uint32_t tries = profile_.faults.transactionsNotRetried   ? std::min<uint32_t>(cerr, 1)
                           : profile_.faults.transactionsTriedTwice ? std::min<uint32_t>(cerr, 2)
                                                                    : cerr;
    // What an analyzer sees of each try: the packets the device moved and how it answered.
    WireTarget wire = WireOfSlot(slot.context, slotId);
    wire.endpoint = static_cast<uint8_t>(dci / 2);
    wire.in = in;
    wire.isochronous = isoch;
    wire.maxPacket = std::max<uint32_t>(ep.maxPacket, 1);
    if (isControl) {
      wire.bmRequestType = ep.setup[0];
      wire.bRequest = ep.setup[1];
    }
    // A try without a good handshake is tried again until CErr runs out (a
    // faulty controller gives up at the first invalid PID).
    const auto triedAgain = [&](const DeviceReply& r) {
      return r.kind == DeviceReply::Kind::NoHandshake &&
             !(r.garble == DeviceReply::Garble::InvalidPid && profile_.faults.invalidPidNotRetried);
    };
    const auto traceTry = [&](const DeviceReply& r) {
      if (!shape_.trace) return;
      const uint32_t offered = static_cast<uint32_t>(data.size());
      const uint32_t took = r.kind == DeviceReply::Kind::Ack       ? (in ? std::min(r.length, offered) : offered)
                            : r.kind == DeviceReply::Kind::NoAnswer ? std::min(r.length, offered)
                                                                    : 0;
      const WireEnd end = r.kind == DeviceReply::Kind::Ack        ? WireEnd::Ack
                          : r.kind == DeviceReply::Kind::Stall    ? WireEnd::Stall
                          : r.kind == DeviceReply::Kind::NoAnswer ? WireEnd::Nak
                          : r.garble == DeviceReply::Garble::Nyet ? WireEnd::Nyet
                          : r.garble == DeviceReply::Garble::InvalidPid ? WireEnd::InvalidPid
                          : r.garble == DeviceReply::Garble::Nak        ? WireEnd::SetupNak
                                                                  : WireEnd::NoHandshake;
      if (isControl) {
        const uint16_t wLength = static_cast<uint16_t>(ep.setup[6] | ep.setup[7] << 8);
        ep.traceRetry = RecordControl(*shape_.trace, wire, wLength, (ep.setup[0] & 0x80) != 0, took, end, ep.traceRetry);
      } else {
        ep.traceRetry = RecordTransfer(*shape_.trace, wire, offered, took, end, ep.traceRetry);
      }
    };
    if (isControl) {
      SetupPacket setup;
      setup.bmRequestType = ep.setup[0];
      setup.bRequest = ep.setup[1];
      setup.wValue = static_cast<uint16_t>(ep.setup[2] | ep.setup[3] << 8);
      setup.wIndex = static_cast<uint16_t>(ep.setup[4] | ep.setup[5] << 8);
      setup.wLength = static_cast<uint16_t>(ep.setup[6] | ep.setup[7] << 8);
      data.assign(in ? std::min<uint32_t>(setup.wLength, kMaxControlData) : std::min<uint32_t>(setup.wLength, bytes), 0);
      if (!in && !data.empty() && !DmaRead(buffer, data.data(), static_cast<uint32_t>(data.size()), "transfer buffer"))
        return std::nullopt;
      shape_.bus->NoteControl(static_cast<uint8_t>(RootPortOf(slot.context)), RouteOf(slot.context), setup);
      reply = device->Control(setup, data);
      traceTry(reply);
      for (uint32_t tried = 1; tried < tries && triedAgain(reply); ++tried) {
        reply = device->Control(setup, data);
        traceTry(reply);
      }
      if (device->TakeReattachRequest())
        reconnects_.emplace_back(static_cast<uint8_t>(RootPortOf(slot.context)), RouteOf(slot.context));
    } else {
      // The direction the TRB moves data in: the DCI's own, except on the
      // default pipe (one endpoint number both ways).
      const uint8_t address = static_cast<uint8_t>((dci / 2) | (in ? 0x80 : 0));
      data.assign(bytes - before, 0);
      // Immediate Data: an OUT TRB carries its (at most 8) bytes in its Parameter.
      const bool immediate = !in && (trb[3] & kIdt) != 0;
      if (immediate && profile_.faults.idtParameterAsPointer) {
        // The faulty controller follows the Parameter as a buffer pointer;
        // where no memory answers, the bus reads zeros.
        const uint64_t pointer = (uint64_t{trb[1]} << 32 | trb[0]) + before;
        if (!PeekBus(pointer, data.data(), static_cast<uint32_t>(data.size())))
          std::fill(data.begin(), data.end(), uint8_t{0});
      } else if (immediate) {
        std::memcpy(data.data(), reinterpret_cast<const uint8_t*>(&trb[0]) + before,
                    std::min<size_t>(data.size(), before < 8 ? 8 - before : 0));
      } else if (!in && !data.empty() &&
                 !DmaRead(buffer + before, data.data(), static_cast<uint32_t>(data.size()), "transfer buffer")) {
        return std::nullopt;
      }
      // An endpoint the Endpoint Context gives another transfer type than
      // the one the device runs it as is served the wrong way (periodic for
      // asynchronous, or the reverse): the device stalls what it gets.
      if (ServedAsAnotherType(*device, address, ep.type)) {
        reply = DeviceReply::Stall();
        traceTry(reply);
      } else {
        reply = device->Transfer(address, data);
        traceTry(reply);
        for (uint32_t tried = 1; tried < tries && triedAgain(reply); ++tried) {
          reply = device->Transfer(address, data);
          traceTry(reply);
        }
      }
    }
    switch (reply.kind) {
      case DeviceReply::Kind::Ack: break;
      case DeviceReply::Kind::Stall: return profile_.faults.stallAsTransactionError ? kCodeTransactionError : kCodeStall;
      case DeviceReply::Kind::Error:
        if (reply.statusByte != status_byte::kBabble) return kCodeTransactionError;
        if (!profile_.faults.babbleAsShortPacket) return kCodeBabble;
        // The faulty controller keeps what fitted and calls the rest short.
        if (in && reply.length && !DmaWrite(buffer + before, data.data(), reply.length, "transfer buffer"))
          return std::nullopt;
        residue = bytes - before - reply.length;
        return kCodeShortPacket;
      case DeviceReply::Kind::NoHandshake:
        if (tries == 0) return 0;
        ep.traceRetry = {};  // the TRB fails: a new one is a new transaction
        if (reply.garble == DeviceReply::Garble::InvalidPid && profile_.faults.invalidPidAsStall) return kCodeStall;
        if (reply.garble == DeviceReply::Garble::Nak &&
            (wire.split ? profile_.faults.splitSetupNakAsStall : wire.superSpeed && profile_.faults.setupNrdyAsStall))
          return kCodeStall;
        return noHandshake;
      case DeviceReply::Kind::NoAnswer: {
        // Not done: tried again on the next doorbell, after what it moved.
        const uint32_t n = isControl ? 0 : std::min<uint32_t>(reply.length, static_cast<uint32_t>(data.size()));
        if (in && n && !DmaWrite(buffer + before, data.data(), n, "transfer buffer")) return std::nullopt;
        ep.trbMoved = before + n;
        ep.tdBytes += n;
        return 0;
      }
    }
    uint32_t moved = bytes - before;
    if (in) {
      const uint32_t sent = std::min<uint32_t>(reply.length, static_cast<uint32_t>(data.size()));
      if (sent > bytes - before) return kCodeBabble;
      moved = sent;
      if (moved && !DmaWrite(buffer + before, data.data(), moved, "transfer buffer")) return std::nullopt;
      if (isControl && profile_.faults.shortDataStageOverrun && moved < bytes) {
        const std::vector<uint8_t> stray(bytes - moved, 0xA5);
        if (!DmaWrite(buffer + moved, stray.data(), bytes - moved, "transfer buffer")) return std::nullopt;
      }
    }
    ep.trbMoved = 0;
    residue = bytes - before - moved;
    ep.tdBytes += profile_.faults.eventDataRequestedLength ? bytes - before : moved;
    return residue != 0 ? kCodeShortPacket : kCodeSuccess;
  };

  std::optional<uint32_t> outcome = kCodeSuccess;
  // After a short packet the rest of the TD moves nothing and reports
  // nothing but its Event Data.
  // PAE 0: the controller goes to the TD's last TRB and only that one
  // reports; PAE 1: every Event Data TRB of the rest reports.
  const bool parseAll = profile_.pae ? !profile_.faults.shortPacketParsingStops : profile_.faults.shortPacketParsingGoesOn;
  const bool skipped = ep.tdShort && (type == kTrbDataStage || type == kTrbNormal ||
                                      (type == kTrbEventData && !parseAll && (trb[3] & kChain)));
  if (skipped) {
    residue = length;
    event = false;
  }
  switch (skipped ? kTrbNoOpTransfer : type) {
    case kTrbSetupStage:
      if (!control || !(trb[3] & kIdt) || length != 8) {
        outcome = kCodeTrbError;
        break;
      }
      std::memcpy(ep.setup.data(), &trb[0], 4);
      std::memcpy(ep.setup.data() + 4, &trb[1], 4);
      ep.setupValid = true;
      ep.requestDone = false;
      if (dci == 1 && IsSetAddress(ep.setup) && !profile_.faults.setAddressTdExecuted) {
        // Refused before anything goes on the bus (a faulty controller sends it anyway).
        if (profile_.setAddressTdHalts) {
          HostControllerError();
          return Ran::Halt;
        }
        if (profile_.faults.setAddressSentWithTrbError) (void)moveData(false, 0, true);
        ep.setupValid = false;
        residue = 0;
        outcome = kCodeTrbError;
      }
      break;
    case kTrbDataStage:
      if (!control || !ep.setupValid || ep.requestDone) {
        outcome = kCodeTrbError;
        break;
      }
      outcome = moveData(trb[3] & kDirIn, length, true);
      if (outcome && *outcome != 0) ep.requestDone = true;
      break;
    case kTrbStatusStage:
      if (!control || !ep.setupValid) {
        outcome = kCodeTrbError;
        break;
      }
      if (!ep.requestDone) outcome = moveData(false, 0, true);
      if (outcome && *outcome != 0) ep.setupValid = false;
      break;
    case kTrbNormal:
      // A Normal TRB that begins a TD on the default pipe goes out as a lone
      // OUT data packet to endpoint 0 (the controller does not look for a
      // SETUP before it; a device waiting for one stalls it).
      if (control && !tdGoesOn) {
        outcome = moveData(false, length, false);
        break;
      }
      // On an isochronous ring a Normal TRB only goes on a TD an Isoch TRB began.
      if (control || (isoch && !tdGoesOn)) {
        outcome = kCodeTrbError;
        break;
      }
      outcome = moveData((dci & 1) != 0, length, false);  // odd DCIs are IN endpoints
      break;
    case kTrbIsoch:
      if (!isoch || tdGoesOn) {
        outcome = kCodeTrbError;
        break;
      }
      outcome = moveData((dci & 1) != 0, length, false);
      break;
    case kTrbEventData:
      report[0] = trb[0];
      report[1] = trb[1];
      if (!profile_.faults.eventDataUnalignedWithoutEd || (trb[0] & 0xF) == 0) report[3] |= kEventDataFlag;
      residue = ep.tdBytes & 0xFFFFFF;  // here: the bytes moved since the TD began or the last Event Data event
      // The code of the TRB run before it: after a short packet the rest of
      // the TD runs nothing but its Event Data TRBs.
      outcome = ep.tdShort && !profile_.faults.eventDataCodeAlwaysSuccess ? kCodeShortPacket : kCodeSuccess;
      break;
    case kTrbNoOpTransfer:
      if (!skipped && profile_.faults.noOpTransferEventMissing) event = false;
      break;
    default: outcome = kCodeTrbError; break;
  }
  if (!outcome) return Ran::Halt;  // a DMA fault: the controller halted with HCE
  if (*outcome == 0) {
    ep.inTd = true;  // the device has not answered yet: the TD stays where it is
    return Ran::Idle;
  }
  code = *outcome;
  // A SuperSpeed device ends a short IN burst with EOB; the host then waits
  // for its ERDY before it asks for the next TD's data.
  const bool shortIn = code == kCodeShortPacket && type == kTrbNormal && (dci & 1) != 0 && !isoch;
  if (shortIn && SpeedOf(slot.context) >= 4) ep.awaitingErdy = true;
  if (shortIn && !tdGoesOn && !(trb[3] & kChain) && profile_.faults.shortInAsSuccess) code = kCodeSuccess;
  if (code == kCodeShortPacket && type != kTrbEventData) {
    if (!ep.tdShort) ep.shortAt = at;
    ep.tdShort = true;
    const bool silentWithoutIoc = profile_.faults.ispWithoutIocSilent && !(trb[3] & kIoc);
    event = event || ((trb[3] & kIsp) && !silentWithoutIoc);
  }
  // A fault: damaged isochronous data completes as if it had come through.
  if (isoch && code == kCodeTransactionError && profile_.faults.isochErrorAsSuccess) code = kCodeSuccess;
  const bool failed = code != kCodeSuccess && code != kCodeShortPacket;
  if (failed) event = !profile_.faults.errorEventMissing && !(control && profile_.faults.controlErrorEventMissing) && !poll;
  if (failed && !control && SpeedOf(slot.context) >= 4 && profile_.faults.superSpeedErrorEventMissing) event = false;
  if (failed && WireOfSlot(slot.context, slotId).split && profile_.faults.splitErrorEventMissing) event = false;
  if (failed && IsInterrupt(ep.type) && profile_.faults.interruptErrorEventMissing) event = false;
  report[2] = (code << 24) | (residue & 0xFFFFFF);
  // BEI 1 blocks the interrupt of the TRB's own event; an error is reported
  // as a non-blocking event whatever BEI says.
  const XhciFaults& f = profile_.faults;
  bool interrupt = !(trb[3] & kBei) || f.beiIgnored || (failed && !f.errorEventsBlocked);
  if (isoch && !failed && f.isochEventsSilent) interrupt = false;
  if (event) PostTransferEvent(target, report, posted, interrupt);
  if (event && type == kTrbEventData && !profile_.faults.eventDataLengthNotReset) ep.tdBytes = 0;
  if (halted_) return Ran::Halt;
  // An isochronous TRB that fails is reported and passed: the endpoint
  // goes on with the next one.
  if (failed && isoch && code == kCodeTransactionError && !profile_.faults.isochErrorHalts) {
    ep.dequeue = at + 16;
    if (!(trb[3] & kChain)) ep.inTd = false;
    return Ran::Next;
  }
  if (failed) {
    // The endpoint halts on the TRB that failed; software resets it and
    // moves the dequeue pointer on.
    ep.state = EpState::Halted;
    ep.inTd = ep.setupValid = false;
    if (code == kCodeStall && profile_.faults.haltedEndpointPolled) {
      constexpr uint32_t kStallPolls = 300;
      ep.stallPolls = poll ? ep.stallPolls - 1 : kStallPolls;
      ep.dequeue = at;  // the same TRB again
      if (ep.stallPolls != 0) stallPollsDue_.push_back(slotId << 8 | dci);
      if (poll) return Ran::Halt;
    }
    if (profile_.faults.haltAdvancesDequeue) ep.dequeue = at + 16;
    if (!profile_.faults.haltNotWritten) WriteOutput(slotId, dci);
    return Ran::Halt;
  }
  ep.dequeue = at + 16;
  ep.lastEnt = (trb[3] & kEnt) != 0;
  if (!(trb[3] & kChain)) ep.inTd = false;
  return Ran::Next;
}

// ---------------------------------------------------------------- port events

void XhciCore::PostPortEvents() {
  // Connections whose detect time is up, unless software has cleared their
  // change bits meanwhile.
  const uint64_t now = NowUs();
  std::erase_if(detecting_, [&](const std::pair<uint64_t, uint8_t>& d) {
    if (d.first > now) return false;
    if (portChanged_[d.second - 1]) portEvents_.emplace_back(d.second, false);
    return true;
  });
  while (!portEvents_.empty()) {
    const auto [port, codeError] = portEvents_.front();
    portEvents_.pop_front();
    const bool halted = halted_;
    if (halted && !profile_.faults.portEventsWhileHalted) continue;
    writeWhileHalted_ = halted;
    const uint32_t code = codeError ? kCodeTrbError : kCodeSuccess;
    PostEvent(0, {uint32_t{port} << 24, 0, code << 24, kTrbPortStatusChange << 10});
    writeWhileHalted_ = false;
  }
}

}  // namespace rigsim
