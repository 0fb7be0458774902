// The walk TD 9.4 and TD 9.5 share over a configuration set: its descriptors
// within wTotalLength, and where its interface descriptors stand among them.
// A descriptor of bLength below 2, or one that runs past the set, ends the
// walk; no field is read outside a descriptor or the set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <checkkit/descriptor_view.h>

namespace hsdev {

inline constexpr uint8_t kInterfaceDescriptorType = 4;
inline constexpr uint8_t kEndpointDescriptorType = 5;

struct SetWalk {
  std::vector<checkkit::DescriptorView> items;
  std::vector<size_t> interfaces;  // positions of the interface descriptors in items

  explicit SetWalk(std::span<const uint8_t> set) {
    const size_t total = std::min<size_t>(set.size(), checkkit::ViewOf(set).U16(2));
    items = checkkit::SplitDescriptors(set.first(total)).items;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].Type() == kInterfaceDescriptorType) interfaces.push_back(i);
    }
  }
  // The interface descriptor after the k-th one, or null.
  const checkkit::DescriptorView* NextInterface(size_t k) const {
    return k + 1 < interfaces.size() ? &items[interfaces[k + 1]] : nullptr;
  }
  // The endpoint descriptors after the item at `from`, up to the next interface descriptor.
  std::vector<const checkkit::DescriptorView*> EndpointsAfter(size_t from) const {
    std::vector<const checkkit::DescriptorView*> endpoints;
    for (size_t i = from + 1; i < items.size() && items[i].Type() != kInterfaceDescriptorType; ++i) {
      if (items[i].Type() == kEndpointDescriptorType) endpoints.push_back(&items[i]);
    }
    return endpoints;
  }
};

// Whether an interface descriptor holds its number and alternate setting.
inline bool HoldsSetting(const checkkit::DescriptorView& interface) { return interface.Has(2, 2); }

}  // namespace hsdev
