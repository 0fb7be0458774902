/*
 * Finds the power domains in a configuration's descriptor bytes, answers the host's control
 * requests to them and adds up their current. DomainsOf walks the pieces cut by Split, and both
 * Request and CurrentMa start from its list. A domain's state is stored only once the host has set
 * it; until then it comes from the bench settings. No timer runs: Settled works out from the
 * caller's nowUs whether a recovery has ended, so calls need times from one clock. Accepted
 * changes may also queue a message for TakeInterrupt.
 */
#include "uac3_power.h"

#include "uac3_badd.h"
#include "uac3_blocks.h"

#include <algorithm>

namespace rigsim::uac3power {

namespace {

constexpr uint8_t kIadType = 0x0B;
constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kPowerDomainSubtype = 0x10;
constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kAudioControl = 0x01;
constexpr uint8_t kUac3Protocol = 0x30;
constexpr uint8_t kFullSubclass = 0x01;
constexpr uint8_t kFirstBadd = 0x20;
constexpr uint8_t kLastBadd = 0x26;
constexpr uint8_t kPowerDomainControl = 0x02;
constexpr uint8_t kCur = 0x01;
constexpr uint8_t kRange = 0x02;
constexpr uint8_t kHighestState = 2;
constexpr uint8_t kOutputDomain = 10;  // BADD 3.0: the path to the user
constexpr uint8_t kInputDomain = 11;   // BADD 3.0: the path from the user

// Cuts the set at each descriptor's own length byte. A length below 2 or one past the end stops
// the walk, which keeps what was found so far and avoids looping forever on a zero length. Every
// span returned has at least two bytes, so callers may read d[1] without a size check.
std::vector<std::span<const uint8_t>> Split(std::span<const uint8_t> set) {
  std::vector<std::span<const uint8_t>> all;
  size_t at = 0;
  while (at + 2 <= set.size()) {
    const uint8_t length = set[at];
    if (length < 2 || at + length > set.size()) break;
    all.push_back(set.subspan(at, length));
    at += length;
  }
  return all;
}

bool IsAudioControl(std::span<const uint8_t> d) {
  return d[1] == kInterfaceType && d.size() >= 9 && d[5] == kAudioClass && d[6] == kAudioControl;
}

// The domains a BADD profile defines, for a function whose data endpoints
// go out (to the user) and in (from the user).
std::vector<uint8_t> ProfileDomains(const badd::Function& f) {
  switch (f.profile) {
    case 0x20: {
      std::vector<uint8_t> domains;
      if (f.hasOut) domains.push_back(kOutputDomain);
      if (f.hasIn) domains.push_back(kInputDomain);
      return domains;
    }
    case 0x21:
    case 0x22: return {kOutputDomain};
    case 0x23: return {kInputDomain};
    // Any other profile gets both domains, whatever endpoints the function has.
    default: return {kOutputDomain, kInputDomain};
  }
}

bool IsUac3Iad(std::span<const uint8_t> d, uint8_t low, uint8_t high) {
  return d[1] == kIadType && d.size() >= 8 && d[4] == kAudioClass && d[5] >= low && d[5] <= high &&
         d[6] == kUac3Protocol;
}

}  // namespace

std::vector<DomainPlace> DomainsOf(std::span<const uint8_t> set) {
  std::vector<DomainPlace> domains;
  const auto all = Split(set);
  int control = -1;  // the full function's AudioControl interface being walked (-1: none)
  for (size_t i = 0; i < all.size(); ++i) {
    const auto d = all[i];
    if (IsUac3Iad(d, kFirstBadd, kLastBadd)) {
      if (const auto function = badd::FunctionAt(set, d[2]))
        for (uint8_t id : ProfileDomains(*function)) domains.push_back({d[2], id});
      continue;
    }
    if (d[1] == kInterfaceType) {
      // The interface counts only if an earlier association descriptor of the full subclass names
      // it as its first interface, so descriptor order matters.
      const bool fullControl = IsAudioControl(d) && d[7] == kUac3Protocol && i > 0 &&
                               std::any_of(all.begin(), all.begin() + static_cast<ptrdiff_t>(i), [&](auto a) {
                                 return IsUac3Iad(a, kFullSubclass, kFullSubclass) && a[2] == d[2];
                               });
      // Every interface descriptor sets this again, so power domain descriptors that follow a
      // different kind of interface are not credited to the earlier one.
      control = fullControl ? d[2] : -1;
      continue;
    }
    if (control >= 0 && d[1] == kCsInterface && d.size() >= 4 && d[2] == kPowerDomainSubtype)
      domains.push_back({static_cast<uint8_t>(control), d[3]});
  }
  return domains;
}

bool IsStatusEndpoint(std::span<const uint8_t> set, uint8_t endpointAddress) {
  bool inControl = false;
  for (const auto d : Split(set)) {
    // Holds until the next interface descriptor, so an endpoint is judged by the interface it
    // follows.
    if (d[1] == kInterfaceType) inControl = IsAudioControl(d);
    // Both low attribute bits set means interrupt transfer, and address bit 0x80 means IN.
    if (inControl && d[1] == kEndpointType && d.size() >= 4 && d[2] == endpointAddress && (d[3] & 0x03) == 0x03 &&
        (endpointAddress & 0x80) != 0)
      return true;
  }
  return false;
}

void PowerDomains::Reset() {
  states_.clear();
  interrupts_.clear();
}

const Uac3PowerDomain& PowerDomains::BenchOf(uint8_t index, uint8_t id) const {
  // The first match wins. The interface is not compared, so domains with the same ID in one
  // configuration share these settings while keeping separate states.
  for (const Uac3PowerDomain& d : spec_.domains)
    if (d.configuration == index && d.id == id) return d;
  return defaults_;
}

PowerDomains::State PowerDomains::Initial(uint8_t index, uint8_t id) const {
  State s;
  s.state = BenchOf(index, id).initialState.value_or(0);
  s.target = s.state;
  return s;
}

// Returns a copy and leaves the map as it is, so a finished recovery is recomputed on each read
// until the next change is stored. With a change at 1000 and a recovery of 300, the old state is
// reported at 1299 and state 0 at 1300.
PowerDomains::State PowerDomains::Settled(const Key& key, uint64_t nowUs) const {
  const auto found = states_.find(key);
  State s = found != states_.end() ? found->second : Initial(std::get<0>(key), std::get<2>(key));
  if (s.recovering && nowUs >= s.dueUs) {
    s.state = s.target;
    s.recovering = false;
  }
  return s;
}

std::optional<DeviceReply> PowerDomains::Request(uint8_t index, std::span<const uint8_t> set, const SetupPacket& setup,
                                                 std::span<uint8_t> data, uint64_t nowUs) {
  // The low byte is the interface and the high byte the domain: 0x0A01 is domain 10 on interface
  // 1.
  const auto interface = static_cast<uint8_t>(setup.wIndex & 0xFF);
  const auto id = static_cast<uint8_t>(setup.wIndex >> 8);
  if (static_cast<uint8_t>(setup.wValue >> 8) != kPowerDomainControl) return std::nullopt;
  const std::vector<DomainPlace> domains = DomainsOf(set);
  // An empty result leaves the request to the caller; from here on, a bad request to a known
  // domain is stalled instead.
  if (std::find(domains.begin(), domains.end(), DomainPlace{interface, id}) == domains.end()) return std::nullopt;
  if ((setup.wValue & 0xFF) != 0) return DeviceReply::Stall();  // the control has channel 0 only
  const Key key{index, interface, id};
  const Uac3PowerDomain& bench = BenchOf(index, id);
  // Settling first makes a change that arrives after a recovery has ended start from state 0, not
  // from the old low-power state.
  State s = Settled(key, nowUs);
  if (setup.DeviceToHost()) {
    if (setup.bRequest == kRange && bench.answersRange) {
      const Bytes block = uac3blocks::OneSubRange(0, kHighestState, 1, 1);
      // A shorter host buffer gets only the start of the block, and the reply carries the count
      // really copied.
      const size_t n = std::min(block.size(), data.size());
      std::copy_n(block.begin(), n, data.begin());
      return DeviceReply::Ack(static_cast<uint32_t>(n));
    }
    if (setup.bRequest != kCur || data.empty()) return DeviceReply::Stall();
    data[0] = s.state;
    return DeviceReply::Ack(1);
  }
  if (setup.bRequest != kCur || data.size() != 1 || data[0] > kHighestState) return DeviceReply::Stall();
  const uint8_t wanted = data[0];
  if (wanted == 0 && (s.state == 1 || s.state == 2)) {
    // Back to full power takes the domain's recovery time; until then the
    // domain still reports where it was.
    s.target = 0;
    // The recovery times are indexed from state 1, so state 2 uses entry 1. The check above keeps
    // state 0 from indexing below the array.
    s.dueUs = nowUs + bench.recoveryUs[s.state - 1];
    s.recovering = true;
  } else {
    // Every other change takes effect at once and cancels a recovery still running.
    s.state = wanted;
    s.target = wanted;
    s.recovering = false;
  }
  states_[key] = s;
  if (spec_.interruptAfterSet) {
    // bInfo 0 (class-specific, interface), bAttribute CUR, wValue, wIndex.
    interrupts_.push_back({0x00, kCur, static_cast<uint8_t>(setup.wValue), static_cast<uint8_t>(setup.wValue >> 8),
                           interface, id});
  }
  return DeviceReply::Ack(1);
}

uint32_t PowerDomains::CurrentMa(std::optional<uint8_t> index, std::span<const uint8_t> set, uint64_t nowUs) const {
  uint32_t total = spec_.baseCurrentMa;
  if (!index) return total;
  for (const DomainPlace& d : DomainsOf(set)) {
    // A recovering domain still counts with the current of the state it is leaving, matching what
    // Request reports.
    const uint8_t state = Settled({*index, d.interface, d.id}, nowUs).state;
    // A reserved state draws what D0 does.
    total += BenchOf(*index, d.id).currentMa[state <= kHighestState ? state : 0];
  }
  return total;
}

std::optional<Bytes> PowerDomains::TakeInterrupt() {
  if (interrupts_.empty()) return std::nullopt;
  // The message is moved out before the pop, which destroys the queue's front element.
  Bytes message = std::move(interrupts_.front());
  interrupts_.pop_front();
  return message;
}

}  // namespace rigsim::uac3power
