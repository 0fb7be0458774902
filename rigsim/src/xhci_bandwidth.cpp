// The xHCI model's periodic bandwidth: what a Configure Endpoint may
// reserve, and what Get Port Bandwidth reports (xHCI 1.2, 4.6.6, 4.6.15 and
// 4.16). Each root port is a primary domain per bus class (the frame of
// full and low speed, the high-speed microframe, the SuperSpeed bus
// interval); the single transaction translator of a high-speed hub is a
// secondary domain that its full- and low-speed devices draw from as well.
// Every periodic endpoint is scheduled from the first bus interval on, so
// that interval carries them all and is the one judged and reported.
#include <rigsim/xhci_core.h>

#include "xhci_bandwidth.h"
#include "xhci_trb.h"

#include <vector>

namespace rigsim {

namespace {

using namespace xhci_trb;
using xhci_bandwidth::PeriodicReservation;

constexpr uint32_t kCodeSecondaryBandwidthError = 35;

// Bus classes of a root port.
constexpr uint32_t kFrame = 0;       // full and low speed: 1,500 bytes a frame
constexpr uint32_t kMicroframe = 1;  // high speed: 7,500 bytes a microframe
constexpr uint32_t kSuperSpeed = 2;  // the profile's budget, 90 % of the bus interval

// Periodic bytes per bus interval: 90 % of a frame, 80 % of a microframe.
constexpr uint64_t kFrameBytes = 1500;
constexpr uint64_t kFrameBudget = 1350;
constexpr uint64_t kMicroframeBytes = 7500;
constexpr uint64_t kMicroframeBudget = 6000;
// A SuperSpeed bus interval at 5 Gb/s; the profile says how much of it
// periodic endpoints may take (90 %: 56,250 bytes).
constexpr uint64_t kSuperSpeedIntervalBytes = 62500;

// Dev Speed values of Get Port Bandwidth (Port Speed IDs).
constexpr uint32_t kDevFull = 1, kDevLow = 2, kDevHigh = 3, kDevSuper = 4, kDevSuperPlus = 5;

// The percentages a faulty profile reports where 0 is due.
constexpr uint8_t kWrongShare = 90;
constexpr uint8_t kHighSpeedShortfall = 10;

uint32_t SpeedOf(const std::array<uint32_t, 8>& c) { return (c[0] >> 20) & 0xF; }
bool IsHub(const std::array<uint32_t, 8>& c) { return (c[0] >> 26) & 1; }
uint32_t RootPortOf(const std::array<uint32_t, 8>& c) { return (c[1] >> 16) & 0xFF; }
uint32_t PortsOf(const std::array<uint32_t, 8>& c) { return c[1] >> 24; }
uint32_t TtSlotOf(const std::array<uint32_t, 8>& c) { return c[2] & 0xFF; }
uint64_t Pointer(uint32_t low, uint32_t high) { return uint64_t{high} << 32 | low; }

// Keys of the kept reservations: a root port's class, or a hub's TT.
uint32_t PrimaryKey(uint32_t rootPort, uint32_t busClass) { return rootPort << 8 | busClass; }
uint32_t TtKey(uint32_t hub) { return 1u << 16 | hub; }
uint32_t TtLowSpeedKey(uint32_t hub) { return 2u << 16 | hub; }  // kept for the translator's low speed alone

// The whole percent of `interval` still free under `budget`, rounded down.
uint8_t Percent(uint64_t budget, uint64_t interval, uint64_t load) {
  if (load >= budget) return 0;
  return static_cast<uint8_t>((budget - load) * 100 / interval);
}

}  // namespace

// A full- or low-speed device below a high-speed hub of this controller
// draws from that hub's transaction translator: 0 for any other slot.
uint32_t XhciCore::TtHubOf(const std::array<uint32_t, 8>& c) const {
  const uint32_t speed = SpeedOf(c);
  if (speed != kDevFull && speed != kDevLow) return 0;
  const uint32_t hub = TtSlotOf(c);
  if (hub == 0 || hub >= slots_.size() || !slots_[hub].enabled) return 0;
  const std::array<uint32_t, 8>& h = slots_[hub].context;
  return IsHub(h) && SpeedOf(h) == kDevHigh ? hub : 0;
}

// The class of its root port's bus that a slot's transactions take: a
// translated device's split transactions run at high speed.
uint32_t XhciCore::BusClassOf(const std::array<uint32_t, 8>& c) const {
  const uint32_t speed = SpeedOf(c);
  if (speed >= kDevSuper) return kSuperSpeed;
  if (speed == kDevHigh || TtHubOf(c) != 0) return kMicroframe;
  return kFrame;
}

namespace {

// What a slot's enabled endpoints reserve (EP State 0 is Disabled).
uint64_t LoadOf(const auto& endpoints) {
  uint64_t load = 0;
  for (uint32_t dci = 2; dci < 32; ++dci)
    if (static_cast<uint32_t>(endpoints[dci].state) != 0) load += PeriodicReservation(endpoints[dci].context);
  return load;
}

}  // namespace

uint64_t XhciCore::PrimaryLoad(uint32_t rootPort, uint32_t busClass, uint32_t slotId,
                               const std::array<Endpoint, 32>* candidate) const {
  uint64_t load = 0;
  for (uint32_t id = 1; id < slots_.size(); ++id) {
    const DeviceSlot& s = slots_[id];
    if (!s.enabled || RootPortOf(s.context) != rootPort || BusClassOf(s.context) != busClass) continue;
    load += LoadOf(id == slotId && candidate ? *candidate : s.endpoints);
  }
  const auto kept = keptLoad_.find(PrimaryKey(rootPort, busClass));
  return load + (kept != keptLoad_.end() ? kept->second : 0);
}

uint64_t XhciCore::TtLoad(uint32_t hub, uint32_t slotId, const std::array<Endpoint, 32>* candidate) const {
  uint64_t load = 0;
  for (uint32_t id = 1; id < slots_.size(); ++id) {
    const DeviceSlot& s = slots_[id];
    if (!s.enabled || TtHubOf(s.context) != hub) continue;
    load += LoadOf(id == slotId && candidate ? *candidate : s.endpoints);
  }
  if (profile_.faults.ttHubEndpointReserved) load += LoadOf(slots_[hub].endpoints);
  const auto kept = keptLoad_.find(TtKey(hub));
  return load + (kept != keptLoad_.end() ? kept->second : 0);
}

// The translator is judged with the root port: a command that overflows
// only the translator is a Secondary Bandwidth Error, one that overflows
// the root port a Bandwidth Error.
uint32_t XhciCore::BandwidthRefusal(uint32_t slotId, const std::array<Endpoint, 32>& endpoints) {
  if (profile_.faults.bandwidthUnlimited) return 0;
  const std::array<uint32_t, 8>& own = slots_[slotId].context;
  const uint32_t busClass = BusClassOf(own);
  const uint64_t budget = busClass == kSuperSpeed   ? profile_.superSpeedIntervalBudget
                          : busClass == kMicroframe ? kMicroframeBudget
                                                    : kFrameBudget;
  const bool primaryFits = PrimaryLoad(RootPortOf(own), busClass, slotId, &endpoints) <= budget;
  const uint32_t hub = TtHubOf(own);
  const auto ttLoad = [&] {
    return profile_.faults.ttBudgetPerDevice ? LoadOf(endpoints) : TtLoad(hub, slotId, &endpoints);
  };
  if (hub == 0 || ttLoad() <= kFrameBudget) return primaryFits ? 0 : PrimaryRefusal(hub);
  const uint64_t asked = LoadOf(endpoints), held = LoadOf(slots_[slotId].endpoints);
  if (asked > held && profile_.faults.refusedConfigureTakesBandwidth) keptLoad_[TtKey(hub)] += asked - held;
  if (asked > held && profile_.faults.refusedConfigureTakesLowSpeed) keptLoad_[TtLowSpeedKey(hub)] += asked - held;
  return primaryFits && !profile_.faults.noSecondaryBandwidthError ? kCodeSecondaryBandwidthError
                                                                    : kCodeBandwidthError;
}

// A root port's own domain refuses with Bandwidth Error; a faulty controller
// names the secondary domain even where no translator stands in the way.
uint32_t XhciCore::PrimaryRefusal(uint32_t ttHub) const {
  return ttHub == 0 && profile_.faults.bandwidthErrorAsSecondary ? kCodeSecondaryBandwidthError : kCodeBandwidthError;
}

void XhciCore::KeepReservation(uint32_t slotId) {
  const DeviceSlot& slot = slots_[slotId];
  const uint64_t load = LoadOf(slot.endpoints);
  keptLoad_[PrimaryKey(RootPortOf(slot.context), BusClassOf(slot.context))] += load;
  if (const uint32_t hub = TtHubOf(slot.context); hub != 0) keptLoad_[TtKey(hub)] += load;
}

// A USB 2 root port carries full, low and high speed; a USB 3 one
// SuperSpeed, and SuperSpeed Plus when its protocol reaches Gen 2.
uint8_t XhciCore::RootPortPercent(uint32_t port, uint32_t devSpeed) const {
  const uint8_t share = RootPortShare(port, devSpeed);
  const auto released = releasedShare_.find(port);
  if (share == 0 || released == releasedShare_.end()) return share;
  return static_cast<uint8_t>(std::clamp<int32_t>(share + released->second, 0, 100));
}

uint8_t XhciCore::RootPortShare(uint32_t port, uint32_t devSpeed) const {
  uint8_t major = 0, minor = 0;
  for (const XhciProtocolRange& range : shape_.protocols)
    if (port >= range.first && port < range.first + range.count) major = range.major, minor = range.minor;
  const XhciFaults& f = profile_.faults;
  const auto load = [&](uint32_t busClass) { return f.bandwidthNotLowered ? 0 : PrimaryLoad(port, busClass, 0, nullptr); };
  const bool usb2Speed = devSpeed == kDevFull || devSpeed == kDevLow || devSpeed == kDevHigh;
  if (major == 2) {
    if (devSpeed == kDevHigh) {
      const uint8_t free = Percent(kMicroframeBudget, kMicroframeBytes, load(kMicroframe));
      return f.highSpeedShare70 && free >= kHighSpeedShortfall ? free - kHighSpeedShortfall : free;
    }
    if (usb2Speed) return Percent(kFrameBudget, kFrameBytes, load(kFrame));
    const bool reserved = PrimaryLoad(port, kFrame, 0, nullptr) + PrimaryLoad(port, kMicroframe, 0, nullptr) != 0;
    const bool wrong = f.usb2PortReportsSsBandwidth || (f.usb2SsWhileReserved && reserved);
    return wrong && devSpeed == kDevSuper ? kWrongShare : 0;
  }
  if (major == 3) {
    if (usb2Speed) return f.usb3PortReportsUsb2Bandwidth ? kWrongShare : 0;
    const uint64_t budget = profile_.superSpeedIntervalBudget;
    const uint64_t interval = kSuperSpeedIntervalBytes;
    if (devSpeed == kDevSuper) return Percent(budget, interval, load(kSuperSpeed));
    // A Gen 2 port moves twice the bytes in the same interval.
    if (devSpeed == kDevSuperPlus && minor >= 0x10) return Percent(2 * budget, 2 * interval, load(kSuperSpeed));
  }
  return 0;
}

// A high-speed hub's translator serves full and low speed alike, on every
// port of the hub.
uint8_t XhciCore::TtPercent(uint32_t hub, uint32_t devSpeed) const {
  if (devSpeed != kDevFull && devSpeed != kDevLow) return 0;
  if (SpeedOf(slots_[hub].context) != kDevHigh) return 0;
  const bool unchanged =
      profile_.faults.bandwidthNotLowered || (devSpeed == kDevLow && profile_.faults.ttLowSpeedNotLowered);
  uint64_t load = unchanged ? 0 : TtLoad(hub, 0, nullptr);
  if (const auto lowOnly = keptLoad_.find(TtLowSpeedKey(hub)); devSpeed == kDevLow && lowOnly != keptLoad_.end())
    load += lowOnly->second;
  return Percent(kFrameBudget, kFrameBytes, load);
}

uint32_t XhciCore::DmaRoom(uint64_t bus) const {
  auto it = byBus_.upper_bound(bus);
  if (it == byBus_.begin()) return 0;
  --it;
  const Buffer& b = buffers_.at(it->second);
  const uint64_t at = bus - b.bus;
  return at < b.length ? static_cast<uint32_t>(b.length - at) : 0;
}

// One byte per port of the root hub (Hub Slot ID 0) or of a hub in a slot:
// the share of the port's periodic bandwidth still free for a device of the
// speed, in whole percent. Byte 0 is reserved.
uint32_t XhciCore::GetPortBandwidth(const Trb& trb) {
  if (!profile_.getPortBandwidth) return kCodeTrbError;
  const uint32_t speed = (trb[3] >> 16) & 0xF;
  const uint32_t hub = trb[3] >> 24;
  if (speed == 0 || speed > 7) return kCodeParameterError;
  uint32_t ports = shape_.maxPorts;
  if (hub != 0) {
    DeviceSlot* slot = SlotOf(hub);
    if (!slot) return kCodeSlotNotEnabled;
    if (!IsHub(slot->context)) return kCodeParameterError;
    ports = PortsOf(slot->context);
  }
  std::vector<uint8_t> bytes(ports + 1, 0);
  for (uint32_t p = 1; p <= ports; ++p)
    bytes[p] = hub == 0 ? RootPortPercent(p, speed) : TtPercent(hub, speed);
  const uint64_t at = Pointer(trb[0], trb[1]) & ~0xFull;
  if (hub != 0 && profile_.faults.hubBandwidthPastPorts) {
    // The rest of the buffer, up to 255 ports, repeats the hub's value.
    const uint32_t room = std::min<uint32_t>(DmaRoom(at), 256);
    if (room > bytes.size()) bytes.resize(room, TtPercent(hub, speed));
  }
  DmaWrite(at, bytes.data(), static_cast<uint32_t>(bytes.size()), "port bandwidth context");
  return kCodeSuccess;
}

}  // namespace rigsim
