// The walks over a configuration block. Each follows the remaining-length
// rule of the probe services' walks, but reads through the block's view, so
// a remaining length that claims more than the block holds can never lead a
// read past it: what lies outside reads as 0, a bLength of 0, which ends the
// walk.
#include <benchcore/UIUpdate.h>

#include "videotests/walks.h"

namespace uvc {

namespace {

constexpr uint32_t kFormatSubtypes = 0x016D5F50;  // bit n: subtype n is a format descriptor
constexpr uint8_t kLastFormatSubtype = 0x18;

// Where an operator's abort takes effect.
void RefreshUserInterface() { (void)CUIUpdate::DoUpdate(false, false); }

uint8_t TypeOf(const BlockView& view, Position at) { return view.At(at, 1); }
bool StartsAFunction(const BlockView& view, Position at) {
  const uint8_t type = TypeOf(view, at);
  return type == kInterfaceType || type == kAssociationType;
}

// Steps from `at` to the first interface or association descriptor after
// it; null when the area ends first (remaining 0).
Position NextFunctionStart(const BlockView& view, Position at, uint16_t& remaining) {
  Position d = NextDescriptor(view, at, remaining);
  while (d != nullptr && !StartsAFunction(view, d)) d = NextDescriptor(view, d, remaining);
  return d;
}

// The last interface descriptor of an association and its alternate
// settings: interfaces bFirstInterface .. + bInterfaceCount - 1 with
// alternate setting 0 in turn (others passed over), then the alternate
// settings of the last. Null when the area runs out of interfaces first.
Position LastInterfaceOfAssociation(const BlockView& view, Position association, uint16_t& remaining) {
  const uint8_t first = view.At(association, 2);
  const uint8_t count = view.At(association, 3);
  uint8_t found = 0;
  Position e = FindDescriptorType(view, kInterfaceType, association, remaining);
  while (e != nullptr && found < count) {
    if (view.At(e, 3) == 0 && view.At(e, 2) == static_cast<uint8_t>(first + found)) {
      ++found;
      if (found == count) break;
    }
    e = FindDescriptorType(view, kInterfaceType, e, remaining);
  }
  if (e == nullptr) return nullptr;
  const auto lastNumber = static_cast<uint8_t>(first + count - 1);
  for (;;) {
    uint16_t ahead = remaining;
    const Position next = FindDescriptorType(view, kInterfaceType, e, ahead);
    if (next == nullptr || view.At(next, 2) != lastNumber) return e;
    e = next;
    remaining = ahead;
  }
}

// The descriptor just before the next interface or association descriptor
// after `at` (`at` itself when one follows it directly); the last
// descriptor of the area when none comes; null when nothing follows `at`.
Position LastBeforeNextFunction(const BlockView& view, Position at, uint16_t& remaining) {
  Position previous = at;
  uint16_t atPrevious = remaining;
  Position d = NextDescriptor(view, at, remaining);
  if (d == nullptr) return nullptr;
  while (d != nullptr) {
    if (StartsAFunction(view, d)) {
      remaining = atPrevious;
      return previous;
    }
    previous = d;
    atPrevious = remaining;
    d = NextDescriptor(view, d, remaining);
  }
  return previous;
}

bool MatchesClass(const BlockView& view, Position d, uint8_t type, uint8_t first, uint8_t second) {
  return TypeOf(view, d) == type && (view.At(d, 2) == first || view.At(d, 2) == second);
}

Position FindClass(const BlockView& view, uint8_t type, uint8_t first, uint8_t second, Position start,
                   uint16_t* remaining) {
  if (start == nullptr || remaining == nullptr || *remaining == 0) return nullptr;
  Position d = start;
  if (MatchesClass(view, d, type, first, second)) d = NextDescriptor(view, d, *remaining);
  while (d != nullptr) {
    if (MatchesClass(view, d, type, first, second)) return d;
    d = NextDescriptor(view, d, *remaining);
  }
  RefreshUserInterface();
  *remaining = 0;
  return nullptr;
}

// The walk over the block a class-specific VideoControl header declares
// (its wTotalLength; a descriptor that is not a header declares none),
// through the class-specific descriptors after it.
template <typename Match>
bool AnyInHeaderBlock(const BlockView& view, Position header, Match match) {
  const uint8_t subtype = view.At(header, 2);
  uint16_t length = subtype == 1 || subtype == 2 ? view.Word(header, 5) : 0;
  bool found = false;
  Position d = header != nullptr && length != 0 ? NextDescriptor(view, header, length) : nullptr;
  while (d != nullptr && !found && TypeOf(view, d) == kClassInterfaceType) {
    found = match(d);
    if (!found) d = NextDescriptor(view, d, length);
  }
  RefreshUserInterface();
  return found;
}

}  // namespace

Position NextDescriptor(const BlockView& view, Position at, uint16_t& remaining) {
  if (at == nullptr || remaining == 0) return nullptr;
  const uint8_t length = view.At(at, 0);
  // A descriptor whose first byte lies past the block is not there, whatever
  // the remaining length says.
  if (length == 0 || length >= remaining || !view.Holds(at, length)) {
    remaining = 0;
    return nullptr;
  }
  remaining = static_cast<uint16_t>(remaining - length);
  return at + length;
}

Position FindDescriptorType(const BlockView& view, uint8_t type, Position at, uint16_t& remaining) {
  if (at == nullptr || remaining == 0) return nullptr;
  Position d = at;
  if (remaining >= 2 && TypeOf(view, d) == type) d = NextDescriptor(view, d, remaining);
  while (d != nullptr && remaining > 1) {
    if (TypeOf(view, d) == type) return d;
    d = NextDescriptor(view, d, remaining);
  }
  remaining = 0;
  return nullptr;
}

Position NextInterfaceCountingEndpoints(const BlockView& view, Position at, uint16_t& remaining, uint8_t& endpoints) {
  endpoints = 0;
  Position d = NextDescriptor(view, at, remaining);
  while (d != nullptr) {
    if (TypeOf(view, d) == kEndpointType) ++endpoints;
    if (TypeOf(view, d) == kInterfaceType) return d;
    d = NextDescriptor(view, d, remaining);
  }
  return nullptr;
}

Position FindVideoControlInterface(const BlockView& view, Position start, uint16_t* remaining,
                                   uint16_t* functionLength) {
  if (start == nullptr || remaining == nullptr || functionLength == nullptr || *remaining == 0) return nullptr;
  Position d = start;
  while (d != nullptr) {
    const uint16_t atStart = *remaining;
    const uint8_t type = TypeOf(view, d);
    if (type != kAssociationType && type != kInterfaceType) {
      d = NextDescriptor(view, d, *remaining);
      continue;
    }
    const Position last = type == kAssociationType ? LastInterfaceOfAssociation(view, d, *remaining) : d;
    const Position next = last != nullptr ? NextFunctionStart(view, last, *remaining) : nullptr;
    if (last == nullptr) *remaining = 0;
    *functionLength = next != nullptr ? static_cast<uint16_t>(atStart - *remaining) : atStart;
    const bool video = type == kAssociationType
                           ? view.At(d, 4) == kVideoClass && view.At(d, 5) == kVideoCollectionSubclass
                           : view.At(d, 5) == kVideoClass;
    if (video) return d;
    d = next;
  }
  return nullptr;
}

Position NextInterfaceDescriptor(const BlockView& view, Position start, uint16_t* remaining) {
  if (start == nullptr || remaining == nullptr || *remaining == 0) return nullptr;
  Position d = start;
  while (d != nullptr && !StartsAFunction(view, d)) d = NextDescriptor(view, d, *remaining);
  if (d == nullptr) return nullptr;
  if (TypeOf(view, d) == kAssociationType) {
    d = LastInterfaceOfAssociation(view, d, *remaining);
    if (d == nullptr) {
      *remaining = 0;
      return nullptr;
    }
  }
  return LastBeforeNextFunction(view, d, *remaining);
}

Position FindVideoControlInterfaceDescriptor(const BlockView& view, Position start, uint16_t* remaining) {
  if (start == nullptr || remaining == nullptr) return nullptr;
  Position e = FindDescriptorType(view, kInterfaceType, start, *remaining);
  while (e != nullptr) {
    if (IsVideoControlInterface(view, e)) return e;
    uint8_t endpoints = 0;
    e = NextInterfaceCountingEndpoints(view, e, *remaining, endpoints);
  }
  return nullptr;
}

Position FindClassDescriptor(const BlockView& view, uint8_t type, uint8_t subtype, Position start,
                             uint16_t* remaining) {
  return FindClass(view, type, subtype, subtype, start, remaining);
}

Position FindClassDescriptorEitherSubtype(const BlockView& view, uint8_t type, uint8_t first, uint8_t second,
                                          Position start, uint16_t* remaining) {
  return FindClass(view, type, first, second, start, remaining);
}

bool EntityIdExists(const BlockView& view, uint8_t id, Position header) {
  return AnyInHeaderBlock(view, header, [&](Position d) {
    const uint8_t subtype = view.At(d, 2);
    return subtype >= 0x02 && subtype <= 0x07 && view.At(d, 3) == id;
  });
}

bool OutputTerminalExists(const BlockView& view, uint8_t id, Position header) {
  return AnyInHeaderBlock(view, header, [&](Position d) { return view.At(d, 2) == 0x03 && view.At(d, 3) == id; });
}

bool HasInterruptEndpoint(const BlockView& view, Position start, uint16_t* remaining) {
  bool found = false;
  if (start != nullptr && remaining != nullptr) {
    Position e = FindDescriptorType(view, kEndpointType, start, *remaining);
    while (e != nullptr && !found) {
      found = (view.At(e, 3) & 3) == 3;
      if (!found) e = FindDescriptorType(view, kEndpointType, e, *remaining);
    }
  }
  RefreshUserInterface();
  return found;
}

bool IsVideoControlInterface(const BlockView& view, Position descriptor) {
  return descriptor != nullptr && view.At(descriptor, 5) == kVideoClass &&
         view.At(descriptor, 6) == kVideoControlSubclass;
}

bool IsVideoStreamingInterface(const BlockView& view, Position descriptor) {
  return descriptor != nullptr && view.At(descriptor, 5) == kVideoClass &&
         view.At(descriptor, 6) == kVideoStreamingSubclass;
}

bool IsFormatDescriptor(const BlockView& view, Position descriptor) {
  if (descriptor == nullptr || TypeOf(view, descriptor) != kClassInterfaceType) return false;
  const uint8_t subtype = view.At(descriptor, 2);
  return subtype <= kLastFormatSubtype && ((kFormatSubtypes >> subtype) & 1) != 0;
}

bool IsOtherFormatDescriptor(const BlockView& view, Position descriptor, uint8_t subtype) {
  return IsFormatDescriptor(view, descriptor) && view.At(descriptor, 2) != subtype;
}

bool IsClassSpecificDescriptorType(const BlockView& view, Position descriptor) {
  const uint8_t type = TypeOf(view, descriptor);
  return type >= 0x20 && type <= 0x25;
}

bool TestControlBits(const BlockView& view, Position bmControls, uint32_t mask) {
  if (bmControls == nullptr) return false;
  const uint32_t value = view.Dword(bmControls, 0) & 0x00FFFFFFu;
  return (value & mask) == mask;
}

FunctionWalk::FunctionWalk(const BlockView& view, Position start, uint16_t totalLength)
    : m_view(view), m_at(start), m_areaEnd(start != nullptr ? start + totalLength : nullptr), m_remaining(totalLength) {}

bool FunctionWalk::Next(VideoFunction& function) {
  if (m_at == nullptr) return false;
  uint16_t length = 0;
  const Position first = FindVideoControlInterface(m_view, m_at, &m_remaining, &length);
  if (first == nullptr) {
    m_at = nullptr;
    return false;
  }
  uint16_t copy = length;
  function = {first, length, NextInterfaceDescriptor(m_view, first, &copy)};
  m_at = m_remaining != 0 ? m_areaEnd - m_remaining : nullptr;
  return true;
}

}  // namespace uvc
