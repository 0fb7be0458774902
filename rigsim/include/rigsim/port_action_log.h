// What the bench saw done to its ports, in order: every root-port register
// write, every port function of the test stack (reset, warm reset, power,
// PORTSC write), and every SET_FEATURE, CLEAR_FEATURE and GET_DESCRIPTOR
// that reached a hub's port or a device. It stands in for the link exerciser
// or analyzer a person would put on the port: a test reads which port got
// which command, in which order, and relative to the operator's answers,
// which the operator (or the test) can mark in the same log.
//
//   const auto actions = bench.PortActions().Entries();
//   for (const PortAction& a : actions) std::cout << Describe(a) << '\n';
//
// Thread-safe; the controllers record under their own locks (the log's lock
// is taken last and never held while calling out).
#pragma once

#include <platform/export.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace rigsim {

// A port on the bench: a root port of a controller, or a port below it
// through hubs (hubPorts, from the root port down; the last one is the port
// itself). A request to a device names the port the device hangs on.
struct KX_EXPORT PortAddress {
  uint32_t controller = 0;
  uint8_t rootPort = 0;
  std::vector<uint8_t> hubPorts;
  bool operator==(const PortAddress&) const = default;
  // "0:2", "0:2/3/1".
  std::string Text() const;
};

enum class PortActionKind : uint8_t {
  RegisterWrite,  // a root port's register set: request = offset in the set (0 PORTSC, 4 PORTPMSC, 8 PORTLI, 12 PORTHLPMC)
  PortFunction,   // the test stack's port function: request = function (0 reset, 1 power on, 4 PORTSC write, 9 warm reset), value = its parameter
  Request,        // a control request: requestType, request, value = wValue, index = wIndex
  Mark,           // a note put in by whoever watches the bench (an operator's answer)
};

struct PortAction {
  uint64_t sequence = 0;  // from 1, in the order recorded
  uint64_t order = 0;     // bench order, shared with the bus traces (NextBenchOrder)
  uint64_t timeUs = 0;    // logical time (platform clock)
  PortActionKind kind = PortActionKind::Request;
  PortAddress port;       // Mark: none
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint32_t value = 0;
  uint16_t index = 0;
  std::string note;  // Mark: the text
};

// "#12 @1500us 0:2 PORTSC=0x80400000", "#13 @1600us 0:2/1 SET_FEATURE(23) class=0x23 wValue=23 wIndex=0x7f01", ...
KX_EXPORT std::string Describe(const PortAction& action);

// The next number of the bench's one order: port actions and bus events
// take theirs as they are recorded, so a reader can merge them.
KX_EXPORT uint64_t NextBenchOrder();
// The first of `count` consecutive numbers of that order.
KX_EXPORT uint64_t NextBenchOrders(uint64_t count);

// Control requests of this kind are logged (SET_FEATURE, CLEAR_FEATURE,
// GET_DESCRIPTOR, standard or class).
KX_EXPORT bool IsLoggedRequest(uint8_t request);

class KX_EXPORT PortActionLog {
 public:
  // Entries kept at most; more are counted (Dropped) and not kept, so a run
  // that goes on and on cannot take every byte of memory.
  static constexpr size_t kCapacity = 1u << 20;

  explicit PortActionLog(size_t capacity = kCapacity) : capacity_(capacity) {}

  void RecordRegisterWrite(uint32_t controller, uint8_t rootPort, uint8_t offset, uint32_t value);
  void RecordPortFunction(uint32_t controller, uint8_t rootPort, uint32_t function, uint32_t parameter);
  // A control request reaching the device at rootPort/routeString (a route
  // string, one 4-bit port per hub tier, tier 1 lowest). A hub-class request
  // to one of a hub's ports (recipient "other") names that port: the hub's
  // place and the port from wIndex's low byte. Requests of other kinds are
  // not logged.
  void RecordRequest(uint32_t controller, uint8_t rootPort, uint32_t routeString, uint8_t requestType,
                     uint8_t request, uint16_t value, uint16_t index);
  // A note (an operator's answer, a test's step) in the same order.
  void Mark(std::string note);

  std::vector<PortAction> Entries() const;
  size_t Size() const;
  size_t Dropped() const;
  void Clear();

 private:
  void Add(PortAction action);

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<PortAction> entries_;
  uint64_t nextSequence_ = 1;
  size_t dropped_ = 0;
};

}  // namespace rigsim
