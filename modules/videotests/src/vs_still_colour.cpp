// The colour matching and still image frame descriptor tests. Both look in
// the block a streaming interface's header declares (its wTotalLength,
// counted from the header): a colour matching descriptor closes a format
// group, so only a format, the end of the block, or an interface or
// endpoint descriptor may follow it; a still image frame descriptor is
// followed by a format, a colour matching or an endpoint descriptor, never
// by nothing. A descriptor too short for a field fails its bLength check and
// no later field of it is read.
#include "videotests/vs_still_colour.h"

#include "videotests/vs_walk.h"
#include "videotests/walks.h"

namespace uvc {

namespace {
namespace still_colour {

// One tag for each rule: placement, length and the field or endpoint rules. kTagStillAddressUnused
// is raised through AssertUsb2, the others through Fail.
constexpr uint32_t kTagStillPlacement = 660;
constexpr uint32_t kTagStillLength = 661;
constexpr uint32_t kTagStillDirection = 662;
constexpr uint32_t kTagStillReservedBits = 663;
constexpr uint32_t kTagStillAddressUnused = 664;
constexpr uint32_t kTagStillEndpointMissing = 665;
constexpr uint32_t kTagColourPlacement = 666;
constexpr uint32_t kTagColourLength = 667;
constexpr uint32_t kTagColourPrimaries = 668;
constexpr uint32_t kTagColourTransfer = 669;
constexpr uint32_t kTagColourMatrix = 670;

constexpr uint8_t kInputHeader = 0x01;
constexpr uint8_t kStillFrame = 0x03;
constexpr uint8_t kColourMatching = 0x0D;
constexpr uint8_t kColourLength = 6;
// Must stay different from 2 and 3, the methods CheckStillEndpoint treats specially, so that a
// still frame behind an output header only has its address logged.
constexpr uint8_t kOutputHeaderMethod = 4;  // an output header has no still capture method

using Judge = StreamingJudge;

// ---- colour matching

// A field at most `limit`; the descriptor is long enough for it.
void CheckColourField(Judge& j, Position d, size_t offset, uint8_t limit, uint32_t tag, const char* bad,
                      const char* good) {
  // The limit is inclusive: with a limit of 5, the value 5 passes and 6 fails. `bad` is printed as
  // plain text, but `good` is itself the format string, so it must hold exactly one integer
  // conversion for `value`.
  const uint8_t value = j.block.Field(d, offset);
  if (value > limit) {
    j.log.Error("%s", bad);
    j.Fail(tag);
  } else {
    j.log.Info(good, value);
  }
}

void CheckColourFields(Judge& j, Position d) {
  const uint8_t length = j.block.At(d, 0);
  if (length != kColourLength) {
    j.log.Error("Color Matching Descriptor bLength is invalid.");
    j.Fail(kTagColourLength);
  } else {
    j.log.Info("Color Matching Descriptor bLength : %d.", length);
  }
  // A wrong bLength alone does not stop the field checks: 7 fails above and its fields are still
  // judged, while 5 fails and stops here. Offset 5 is the last field, so this one test covers
  // offsets 3 to 5.
  if (!j.block.HasField(d, kColourLength - 1)) return;
  CheckColourField(j, d, 3, 5, kTagColourPrimaries,
                   "Color Matching Descriptor bColorPrimaries some reserved bits are set\n",
                   "Color Matching Descriptor bColorPrimaries: %d.");
  CheckColourField(j, d, 4, 7, kTagColourTransfer,
                   "Color Matching Descriptor bTransferCharacteristics, some reserved bits are set.",
                   "Color Matching Descriptor bTransferCharacteristics: %d.");
  CheckColourField(j, d, 5, 5, kTagColourMatrix,
                   "Color Matching Descriptor bMatrixCoefficients, some reserved bits are set.",
                   "Color Matching Descriptor bMatrixCoefficients: %d.");
}

// `next` must not be null; the caller takes the end of the block as good placement before it gets
// here.
void CheckColourPlacement(Judge& j, Position next) {
  const uint8_t type = j.Type(next);
  // Among class-specific descriptors only a format passes, so a frame, a still frame or a second
  // colour matching descriptor (0x0D, not in the format set) directly behind this one is
  // misplaced.
  const bool wellPlaced = type == kClassInterfaceType ? IsFormatDescriptor(j.block, next)
                                                      : type == kInterfaceType || type == kEndpointType;
  if (wellPlaced) {
    j.log.Info("Color Matching Descriptor is well placed\n");
  } else {
    j.log.Error("Color Matching Descriptor is misplaced.");
    j.Fail(kTagColourPlacement);
  }
}

// The result steers the walk: true goes on to the next interface, false ends it for all later
// interfaces and functions. An interface not directly followed by a class-specific descriptor is
// passed over without a message; a block without a colour matching descriptor ends the test.
bool CheckColourInterface(Judge& j, Position interface, uint16_t remaining) {
  const Position header = ClassDescriptorAfter(j.block, interface, remaining);
  if (header == nullptr) return true;
  // Counts the bytes from the current descriptor to the end of the declared block. The searches
  // and steps below all lower this same variable, so it stays in line with the position only while
  // both move together.
  uint16_t budget = j.block.Word(header, 4);
  Position d = FindClassDescriptor(j.block, kClassInterfaceType, kColourMatching, header, &budget);
  if (d == nullptr) {
    j.log.Info("There is no Color Matching Descriptor.");
    return false;
  }
  while (d != nullptr) {
    CheckColourFields(j, d);
    // A bLength that uses up the budget means the end of the block: with 6 bytes left, a 6-byte
    // descriptor has no next one.
    const Position next = NextDescriptor(j.block, d, budget);
    if (next == nullptr) {
      j.log.Info("Color Matching Descriptor is well placed.");
      return true;
    }
    CheckColourPlacement(j, next);
    d = FindClassDescriptor(j.block, kClassInterfaceType, kColourMatching, next, &budget);
  }
  return true;
}

// ---- still image frames

// bLength 6 + 4 n + m: n size patterns, then the compression count m.
void CheckStillLength(Judge& j, Position d) {
  const uint8_t length = j.block.At(d, 0);
  const size_t patterns = j.block.Field(d, 4);
  const size_t countAt = 5 + 4 * patterns;
  // Two patterns put the count at offset 13, and a count of 1 then needs a bLength of 6 + 8 + 1 =
  // 15. HasField comes first so that the count is read only if the descriptor reaches it; 255
  // patterns would put it at 1025, beyond what a one-byte bLength can cover.
  const bool expected = j.block.HasField(d, countAt) && length == 6 + 4 * patterns + j.block.Field(d, countAt);
  if (expected) {
    j.log.Info("Still Image Frame Descriptor bLength : %d.", length);
  } else {
    j.log.Error("Still Image Frame Descriptor bLength is invalid.");
    j.Fail(kTagStillLength);
  }
}

// The first endpoint descriptor after the still frame, up to the end of the
// function, with its address.
bool EndpointFollows(const BlockView& block, Position still, uint16_t remaining, uint8_t address) {
  // Interface descriptors do not stop this search, so an endpoint of a later alternate setting or
  // interface of the function also counts.
  for (Position e = FindDescriptorType(block, kEndpointType, still, remaining); e != nullptr;
       e = FindDescriptorType(block, kEndpointType, e, remaining))
    if (block.Field(e, 2) == address) return true;
  return false;
}

void CheckStillEndpoint(Judge& j, Position d, uint16_t toFunctionEnd, uint8_t method) {
  const uint8_t address = j.block.Field(d, 3);
  // Only method 3 has its address judged in full. Method 2 merely asserts that the address is 0,
  // and other methods just log it.
  if (method != 3) {
    j.log.Info("Still Image Frame Descriptor bEndpointAddress : 0x%02X.", address);
    if (method == 2 && address != 0) j.log.AssertUsb2(kTagStillAddressUnused);
    return;
  }
  if (address < 0x80) {
    j.log.Error("Still Image Frame Descriptor bEndpointAddress direction is not IN.");
    j.Fail(kTagStillDirection);
  } else {
    j.log.Info("Still Image Frame Descriptor bEndpointAddress : 0x%02X.", address);
  }
  // For an IN address, anything above 0x8F has one of bits 6..4 set: 0x81 passes, 0x91 fails.
  if (address > 0x8F) {
    j.log.Error("Still Image Frame Descriptor bEndpointAddress, some bits D6..4 are set.");
    j.Fail(kTagStillReservedBits);
  } else {
    j.log.Info("Still Image Frame Descriptor bEndpointAddress : 0x%02X.", address);
  }
  // Looked up even when a check above has failed, so one address can raise several tags.
  if (EndpointFollows(j.block, d, toFunctionEnd, address)) {
    j.log.Info("We found the corresponding endpoint with bEndpointAddress : 0x%02X.", address);
  } else {
    j.log.Error("Could not find the Endpoint referred to in the Still Image Frame Descriptor.");
    j.Fail(kTagStillEndpointMissing);
  }
}

void CheckStillPlacement(Judge& j, Position next) {
  if (next == nullptr) {
    j.log.Error("Still Image Frame Descriptor is final descriptor in interface.");
    j.Fail(kTagStillPlacement);
  } else if (j.Type(next) == kClassInterfaceType) {
    // The format set does not include colour matching, hence the separate test.
    if (IsFormatDescriptor(j.block, next) || j.IsClassSubtype(next, kColourMatching)) {
      j.log.Info("Still Image Frame Descriptor is well placed\n");
    } else {
      j.log.Error("Following descriptor is a CS_INTERFACE descriptor, but it is not a Format descriptor and is not a "
                  "VS_COLORFORMAT descriptor.");
      j.Fail(kTagStillPlacement);
    }
  } else if (j.Type(next) == kEndpointType) {
    j.log.Info("Still Image Frame Descriptor is well placed\n");
  } else {
    // The next interface descriptor lands here too: unlike a colour matching descriptor, a still
    // frame may not be the last before it.
    j.log.Error("Following descriptor is not a CS_INTERFACE descriptor and is not an Endpoint descriptor.");
    j.Fail(kTagStillPlacement);
  }
}

bool CheckStillInterface(Judge& j, Position interface, uint16_t remaining) {
  const Position header = ClassDescriptorAfter(j.block, interface, remaining);
  if (header == nullptr) return true;
  // Offset 9 is read as the capture method only in an input header.
  const uint8_t method = j.IsClassSubtype(header, kInputHeader) ? j.block.Field(header, 9) : kOutputHeaderMethod;
  uint16_t budget = j.block.Word(header, 4);
  Position d = FindClassDescriptor(j.block, kClassInterfaceType, kStillFrame, header, &budget);
  if (d == nullptr) {
    j.log.Info("There is no Still Image Frame Descriptor.");
    return false;
  }
  while (d != nullptr) {
    CheckStillLength(j, d);
    // the bytes from the still frame to the end of the function
    const auto offset = static_cast<size_t>(d - interface);
    // `remaining` counts from the interface, so 200 bytes with the still frame at offset 41 leave
    // 159. The header's own length bounds the search for still frames, so one may lie beyond
    // `remaining`; the 0 then keeps the subtraction from wrapping, and no endpoint is found.
    const auto toFunctionEnd = static_cast<uint16_t>(offset < remaining ? remaining - offset : 0);
    CheckStillEndpoint(j, d, toFunctionEnd, method);
    // Bounded by the declared block, not by the function: a still frame that ends the block gets
    // null here even if more descriptors follow it.
    const Position next = NextDescriptor(j.block, d, budget);
    CheckStillPlacement(j, next);
    if (next == nullptr) return true;
    d = FindClassDescriptor(j.block, kClassInterfaceType, kStillFrame, next, &budget);
  }
  return true;
}

StreamingWalkRules Rules() {
  StreamingWalkRules rules;
  // A function without a streaming interface is skipped and the walk goes on; with this off, the
  // walk would report it and stop there.
  rules.passOverFunctionsWithoutStreaming = true;
  return rules;
}

}  // namespace still_colour
}  // namespace

void CheckColourMatchingDescriptors(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                    uint16_t totalLength) {
  using namespace still_colour;
  Judge judge{log, status, block};
  WalkStreamingInterfaces(log, status, block, totalLength, Rules(), [&](Position interface, uint16_t remaining) {
    // The judge is captured by reference, which holds because the visits run before
    // WalkStreamingInterfaces returns.
    return CheckColourInterface(judge, interface, remaining);
  });
}

void CheckStillImageFrameDescriptors(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                     uint16_t totalLength) {
  using namespace still_colour;
  Judge judge{log, status, block};
  // A walk of its own, so an early end of the colour matching test does not shorten this one.
  WalkStreamingInterfaces(log, status, block, totalLength, Rules(), [&](Position interface, uint16_t remaining) {
    return CheckStillInterface(judge, interface, remaining);
  });
}

}  // namespace uvc
