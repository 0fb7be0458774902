// The walk the endpoint tests share: a configuration set grouped by
// interface, each endpoint with the descriptors that belong right behind it.
// The walk goes descriptor by descriptor within the set, so an endpoint
// followed at once by another, one of a length other than 7 and one that
// ends the set are each seen once, and nothing past the set is read.
#pragma once

#include <cstdint>
#include <vector>

#include "ssdevtests/frame.h"

namespace ssdev {

struct EndpointEntry {
  DescriptorView endpoint;
  DescriptorView companion;      // the SuperSpeed companion right behind it, if any
  DescriptorView plusCompanion;  // the SuperSpeedPlus isochronous companion right behind that, if any
};

// The endpoints of one interface: those between its descriptor and the next
// interface descriptor.
struct InterfaceEntry {
  DescriptorView interface;
  std::vector<EndpointEntry> endpoints;
};

std::vector<InterfaceEntry> GroupInterfaces(const DescriptorList& list);

inline const char* DirectionName(uint8_t address) { return (address & 0x80) ? "IN" : "OUT"; }

}  // namespace ssdev
