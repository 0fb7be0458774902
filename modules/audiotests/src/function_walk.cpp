// The functions and interfaces of a configuration set, over bounded views.
#include "audiotests/standard_checks.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace function_split {

constexpr size_t kTotalLengthOffset = 2;

// An association that holds bFirstInterface and bInterfaceCount, whatever
// its bLength says: a short one still starts its function, so that a test
// can judge it.
bool IsAssociation(const checkkit::DescriptorView& d) { return d.Type() == kIadType && d.Has(2, 2); }

// An interface descriptor that holds its alternate setting, which is 0. One
// shorter than 9 bytes still opens its interface, so its length is judged.
bool IsFirstSetting(const checkkit::DescriptorView& d) {
  return d.Type() == kInterfaceType && d.Has(2, 2) && d.U8(3) == 0;
}

// The interface number that follows the function opened by `start`.
unsigned NextFunctionInterface(const checkkit::DescriptorView& start) {
  if (start.Type() == kIadType) return (start.U8(2) + start.U8(3)) & 0xFF;
  return (start.U8(2) + 1) & 0xFF;
}

}  // namespace function_split

std::span<const uint8_t> WithinTotalLength(std::span<const uint8_t> set) {
  using namespace function_split;
  const checkkit::DescriptorView header = checkkit::ViewOf(set);
  if (!header.Has(kTotalLengthOffset, 2)) return set;
  const size_t total = header.U16(kTotalLengthOffset);
  return set.first(std::min(total, set.size()));
}

std::vector<Descriptors> SplitFunctions(Descriptors set) {
  using namespace function_split;
  std::vector<Descriptors> functions;
  size_t at = 0;
  while (at < set.size()) {
    if (!IsAssociation(set[at]) && !IsFirstSetting(set[at])) {
      ++at;
      continue;
    }
    const unsigned next = NextFunctionInterface(set[at]);
    size_t end = at + 1;
    while (end < set.size() && !IsAssociation(set[end]) && !(IsFirstSetting(set[end]) && set[end].U8(2) == next)) {
      ++end;
    }
    functions.push_back(set.subspan(at, end - at));
    at = end;
  }
  return functions;
}

std::vector<Descriptors> SplitInterfaces(Descriptors range) {
  using namespace function_split;
  std::vector<Descriptors> interfaces;
  size_t at = 0;
  while (at < range.size()) {
    if (!IsFirstSetting(range[at])) {
      ++at;
      continue;
    }
    size_t end = at + 1;
    while (end < range.size() && !IsAssociation(range[end]) && !IsFirstSetting(range[end])) ++end;
    interfaces.push_back(range.subspan(at, end - at));
    at = end;
  }
  return interfaces;
}

}  // namespace uac3
