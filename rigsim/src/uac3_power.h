// The power domains of a UAC 3.0 device (UAC 3.0, 3.14.4 and 5.2.1.4.4) as
// the model serves them: where they are in a configuration, their Power
// Domain Control with the recovery back to D0 on the platform clock, the
// current they draw, and the status interrupt a faulty device sends after
// the host's own change.
#pragma once

#include <rigsim/uac3_model.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace rigsim::uac3power {

// A power domain of a configuration: the AudioControl interface it belongs
// to and its ID.
struct DomainPlace {
  uint8_t interface = 0;
  uint8_t id = 0;
  bool operator==(const DomainPlace&) const = default;
};

// The power domains of a set: a full function's power domain descriptors,
// a BADD function's domains by profile.
std::vector<DomainPlace> DomainsOf(std::span<const uint8_t> set);

// Whether the address is an interrupt IN endpoint of an AudioControl
// interface of the set.
bool IsStatusEndpoint(std::span<const uint8_t> set, uint8_t endpointAddress);

class PowerDomains {
 public:
  explicit PowerDomains(const Uac3Power& spec) : spec_(spec) {}

  // Every domain back in its power-up state, no interrupt pending.
  void Reset();
  // A class request to a power domain of configuration `index` (its set):
  // the answer, or nothing when the request is not for one.
  std::optional<DeviceReply> Request(uint8_t index, std::span<const uint8_t> set, const SetupPacket& setup,
                                     std::span<uint8_t> data, uint64_t nowUs);
  // The meter's reading with configuration `index` (its set) running.
  uint32_t CurrentMa(std::optional<uint8_t> index, std::span<const uint8_t> set, uint64_t nowUs) const;
  // The next status interrupt message, if one is pending.
  std::optional<Bytes> TakeInterrupt();

 private:
  struct State {
    uint8_t state = 0;
    uint8_t target = 0;
    uint64_t dueUs = 0;
    bool recovering = false;
  };
  using Key = std::tuple<uint8_t, uint8_t, uint8_t>;  // configuration index, interface, domain

  const Uac3PowerDomain& BenchOf(uint8_t index, uint8_t id) const;
  State Initial(uint8_t index, uint8_t id) const;
  // The state as the domain reports it at `nowUs`.
  State Settled(const Key& key, uint64_t nowUs) const;

  const Uac3Power& spec_;
  Uac3PowerDomain defaults_;
  std::map<Key, State> states_;
  std::deque<Bytes> interrupts_;
};

}  // namespace rigsim::uac3power
