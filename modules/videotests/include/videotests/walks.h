// The walks of the video tests over a configuration block: a position and
// the remaining length (an unsigned 16-bit count of the bytes from the
// position to the end of the area), passed by address and updated as the
// walk goes, so that after a call it counts from what was returned (0 when
// the area ended). A step over a descriptor is allowed only while its
// bLength is smaller than the remaining length; a bLength of 0 ends a walk
// (null, remaining 0). Every read goes through the block's view. They log
// nothing; the callers decide what a missing descriptor means.
#pragma once

#include <cstdint>

#include <platform/export.h>

#include "videotests/block_view.h"

namespace uvc {

inline constexpr uint8_t kInterfaceType = 0x04;
inline constexpr uint8_t kEndpointType = 0x05;
inline constexpr uint8_t kAssociationType = 0x0B;
inline constexpr uint8_t kClassInterfaceType = 0x24;
inline constexpr uint8_t kClassEndpointType = 0x25;
inline constexpr uint8_t kVideoClass = 0x0E;
inline constexpr uint8_t kVideoControlSubclass = 0x01;
inline constexpr uint8_t kVideoStreamingSubclass = 0x02;
inline constexpr uint8_t kVideoCollectionSubclass = 0x03;

// ---- steps (the probe services' rules, over the view)

// The descriptor after `at`; null (remaining 0) when it is the last of the area.
KX_EXPORT Position NextDescriptor(const BlockView& view, Position at, uint16_t& remaining);
// The next descriptor of `type`, passing over `at` itself when it has that type.
KX_EXPORT Position FindDescriptorType(const BlockView& view, uint8_t type, Position at, uint16_t& remaining);
// The next interface descriptor after `at`, counting the endpoint
// descriptors passed on the way.
KX_EXPORT Position NextInterfaceCountingEndpoints(const BlockView& view, Position at, uint16_t& remaining,
                                                  uint8_t& endpoints);

// ---- the video function walks

// The first descriptor of the next video function at or after `start` (a
// video interface association, or a lone interface of class 0Eh) and the
// length of its block; the remaining length then counts from the descriptor
// after the function.
KX_EXPORT Position FindVideoControlInterface(const BlockView& view, Position start, uint16_t* remaining,
                                             uint16_t* functionLength);
// The last descriptor of the function that begins at the first interface or
// association descriptor at or after `start`.
KX_EXPORT Position NextInterfaceDescriptor(const BlockView& view, Position start, uint16_t* remaining);
// The first VideoControl interface descriptor after `start`.
KX_EXPORT Position FindVideoControlInterfaceDescriptor(const BlockView& view, Position start, uint16_t* remaining);
// The first descriptor after `start` of that type and subtype (or either of
// two subtypes); the user interface is refreshed when there is none.
KX_EXPORT Position FindClassDescriptor(const BlockView& view, uint8_t type, uint8_t subtype, Position start,
                                       uint16_t* remaining);
KX_EXPORT Position FindClassDescriptorEitherSubtype(const BlockView& view, uint8_t type, uint8_t first,
                                                    uint8_t second, Position start, uint16_t* remaining);
// Whether a terminal or unit (subtypes 02h-07h) of the header's block has
// that ID; whether an output terminal of it has that bTerminalID.
KX_EXPORT bool EntityIdExists(const BlockView& view, uint8_t id, Position header);
KX_EXPORT bool OutputTerminalExists(const BlockView& view, uint8_t id, Position header);
KX_EXPORT bool HasInterruptEndpoint(const BlockView& view, Position start, uint16_t* remaining);

// ---- predicates

KX_EXPORT bool IsVideoControlInterface(const BlockView& view, Position descriptor);
KX_EXPORT bool IsVideoStreamingInterface(const BlockView& view, Position descriptor);
KX_EXPORT bool IsFormatDescriptor(const BlockView& view, Position descriptor);
KX_EXPORT bool IsOtherFormatDescriptor(const BlockView& view, Position descriptor, uint8_t subtype);
KX_EXPORT bool IsClassSpecificDescriptorType(const BlockView& view, Position descriptor);
// Every bit of `mask` set in the low 24 bits of the four bytes at
// `bmControls` (bytes past the block read as 0).
KX_EXPORT bool TestControlBits(const BlockView& view, Position bmControls, uint32_t mask);

// The video functions of a configuration block in order, as the tests visit
// them: each with its first descriptor, the length of its block and its last
// descriptor. The walk goes on after the function's block, so a function
// that ends at an interface descriptor directly after its first one cannot
// be visited twice.
struct VideoFunction {
  Position first = nullptr;
  uint16_t length = 0;
  Position last = nullptr;
};

class KX_EXPORT FunctionWalk {
 public:
  FunctionWalk(const BlockView& view, Position start, uint16_t totalLength);
  bool Next(VideoFunction& function);

 private:
  const BlockView& m_view;
  Position m_at;
  Position m_areaEnd;
  uint16_t m_remaining;
};

}  // namespace uvc
