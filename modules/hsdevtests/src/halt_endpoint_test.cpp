// TD 9.9: every interface descriptor of a configuration set is selected in
// turn and the bulk and interrupt endpoints of the setting are halted and
// cleared again.
#include <probeservices/descriptor_walks.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "hsdevtests/checks.h"
#include "set_walk.h"

using checkkit::CheckLog;
using checkkit::DescriptorView;
using checkkit::TestStatusWord;

namespace hsdev {
namespace {

constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kIsochronous = 1;
constexpr uint8_t kBulk = 2;
constexpr uint8_t kInterrupt = 3;

// The set with its two remaining-length counters. A search starts at a
// descriptor and steps over it when it has the type looked for (the shared
// raw walk), so the counter it moves is always measured from what it found.
class CountedSet {
 public:
  explicit CountedSet(std::span<const uint8_t> set) : m_bytes(set.begin(), set.end()) {
    m_total = static_cast<uint16_t>(std::min<size_t>(m_bytes.size(), checkkit::ViewOf(set).U16(2)));
  }
  uint16_t Total() const { return m_total; }
  // The next descriptor of `type` from `from` (an offset), with `remaining`
  // counted from `from` and moved to what was found; nothing when none is left.
  std::optional<size_t> Find(uint8_t type, size_t from, uint16_t& remaining) {
    if (m_bytes.empty()) return std::nullopt;
    uint8_t* found = KXHelper_FindDescriptorType(type, m_bytes.data() + from, &remaining);
    if (found == nullptr) return std::nullopt;
    return static_cast<size_t>(found - m_bytes.data());
  }
  // The descriptor at `offset`, readable within its bLength and `remaining`.
  DescriptorView At(size_t offset, uint16_t remaining) const {
    const size_t readable = std::min<size_t>(m_bytes[offset], remaining);
    return {m_bytes.data() + offset, readable, offset};
  }

 private:
  std::vector<uint8_t> m_bytes;
  uint16_t m_total = 0;
};

// Each endpoint of D from the first one after it: the halt procedure for bulk
// and interrupt endpoints, the skip line for the others. False when the
// first endpoint descriptor is missing (the test ends there).
bool TestEndpointsOf(CheckLog& log, TestStatusWord& status, CountedSet& set, size_t interface, uint16_t remaining,
                     uint8_t declared, const HaltTestServices& services) {
  std::optional<size_t> endpoint = set.Find(kEndpointDescriptorType, interface, remaining);
  if (!endpoint) {
    status.Fail();
    log.Error("Could not find an endpoint descriptor\n");
    log.AssertUsb2(82);
    return false;
  }
  for (uint32_t count = 1;; ++count) {
    const DescriptorView e = set.At(*endpoint, remaining);
    const uint8_t address = e.U8(2);
    const uint8_t type = e.U8(3) & kTransferTypeMask;
    log.Info("Testing EndPoint type : %s, Address : 0x%X\n", EndpointTypeName(e.U8(3)), address);
    if (type == kBulk || type == kInterrupt) {
      if (checkkit::RequestFailed(services.haltEndpoint(address))) {
        status.Fail();
        log.AssertUsb2(83);
      }
    } else {
      log.Info("Control/Isochronous endpoint. HaltEndpoint Test skipped\n");
    }
    if (count >= declared) return true;
    endpoint = set.Find(kEndpointDescriptorType, *endpoint, remaining);
    if (!endpoint) {
      status.Fail();
      log.Error("Number of endpoint descriptors found less than specified in interface descriptor\n");
      log.AssertUsb2(82);
      return true;
    }
  }
}

}  // namespace

const char* EndpointTypeName(uint8_t attributes) {
  static constexpr const char* kNames[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
  return kNames[attributes & kTransferTypeMask];
}

void HaltEndpointsOfSet(CheckLog& log, TestStatusWord& status, std::span<const uint8_t> set,
                        const HaltTestServices& services) {
  CountedSet counted(set);
  const uint8_t numInterfaces = checkkit::ViewOf(set).U8(4);
  uint16_t interfaceRemaining = counted.Total();
  std::optional<size_t> d = counted.Find(kInterfaceDescriptorType, 0, interfaceRemaining);
  if (!d) {
    log.Error("Could not find an interface descriptor\n");
    log.AssertUsb2(35);
    status.Fail();
    return;
  }
  while (d) {
    // The endpoint search starts where the interface search stands at D.
    const uint16_t endpointRemaining = interfaceRemaining;
    const DescriptorView view = counted.At(*d, interfaceRemaining);
    const uint8_t number = view.U8(2);
    const uint8_t alternate = view.U8(3);
    const uint8_t declared = view.U8(4);
    log.Info("Testing Interface number : 0x%X Alternate setting : 0x%X\n", number, alternate);
    if (number >= numInterfaces) {
      status.Fail();
      log.Error("Interface number 0x%X is greater than maximum allowed 0x%X \n", number, numInterfaces);
      log.AssertUsb2(45);
    }
    const std::optional<size_t> next = counted.Find(kInterfaceDescriptorType, *d, interfaceRemaining);
    bool selected = false;
    if (!services.hub) {
      const bool hasAlternates =
          alternate != 0 || (next && counted.At(*next, interfaceRemaining).U8(2) == number);
      selected = SelectInterfaceSetting(log, status, number, alternate, hasAlternates, services.settings);
    }
    if (declared != 0 && (alternate == 0 || selected) &&
        !TestEndpointsOf(log, status, counted, *d, endpointRemaining, declared, services)) {
      return;
    }
    d = next;
  }
}

}  // namespace hsdev
