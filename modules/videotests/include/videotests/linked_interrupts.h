// The sequences that set one control and expect another to report: a
// relative camera control (zoom, focus, roll) drives the position its
// absolute twin reports, and the Digital Multiplier Limit clamps the Digital
// Multiplier. Each pass sets the driving control, reads it back and, where
// the linked control is listed, awaits its control change interrupt.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include <platform/export.h>
#include <rigservices/ts_types.h>

#include "videotests/control_values.h"
#include "videotests/requests.h"

namespace uvc {

// The field a relative sequence walks.
enum class RelativeField : uint8_t {
  Direction,  // 0 (stop), 1 and 0xFF
  OnOff,      // 0 and 1
  Speed,      // MIN to MAX by RES
};

// Where the driving control is, how it answers and which twin it moves.
struct LinkedTarget {
  uint8_t entity = 0;
  uint8_t interface = 0;
  uint8_t selector = 0;  // the driving (relative) control
  uint16_t length = 0;   // of its value
  bool asynchronous = false;
  uint16_t statusLength = 0;  // the status buffers' size; 0: no buffers
  bool absoluteSupported = false;
  uint8_t absoluteSelector = 0;
};

// One field of the driving value: its byte, kind and, for a speed, its range.
struct RelativeWalk {
  size_t offset = 0;
  RelativeField field = RelativeField::Speed;
  uint8_t min = 0;
  uint8_t max = 0;
  uint8_t res = 0;
  const char* name = "bSpeed";  // for the line of a walk that cannot step
};

// The values a walk sets, one pass each. A speed walk with MIN above MAX
// sets none; the next value never wraps past 0xFF.
KX_EXPORT std::vector<uint8_t> RelativeWalkValues(const RelativeWalk& walk);

// Whether `packet` (at least five bytes) is a value change of `entity`
// naming one of the two selectors.
KX_EXPORT bool IsControlChangeOf(const uint8_t* packet, uint8_t entity, uint8_t selector, uint8_t otherSelector);

// Awaits the absolute twin's value change after a relative control's value
// was taken: a time-out (the read cancelled) or a packet of another control
// is an error line, the latter naming `relativeName` ("Focus Relative").
KX_EXPORT void AwaitAbsoluteChange(const RequestServices& services, StatusRead& read, const std::vector<uint8_t>& buffer,
                                   uint8_t entity, uint8_t absoluteSelector, uint8_t relativeSelector,
                                   const char* relativeName);

// The relative sequences: 0 when every pass was taken (and, for an
// asynchronous control, reported), else 0x80000000. A missing interrupt of
// the absolute twin is an error line only. A speed walk whose RES is 0 over
// a range with room in it cannot end: an error line names the field and
// the verdict is 0x80000000 without a pass.
KX_EXPORT RETURN_CODE SetCurExpectLinkedInterrupts(const RequestServices& services, const LinkedTarget& target,
                                                   const RelativeWalk& walk);

// Where the Digital Multiplier Limit is.
struct LimitTarget {
  uint8_t unit = 0;
  uint8_t interface = 0;
  uint8_t selector = 0;  // the limit control (0x0F)
  uint16_t statusLength = 0;
};

// The limit's downward walk from MAX - 1 while above MIN, by RES + 99: each
// limit set must come back and bring the Digital Multiplier's change with
// the limit as its value. 0 or 0x80000000.
KX_EXPORT RETURN_CODE SetCurExpectDigitalMultiplierLimit(const RequestServices& services, const LimitTarget& target,
                                                         uint16_t min, uint16_t max, uint16_t res);

}  // namespace uvc

// ---- the forms the control tests call, over the test context

class CDevice;
class CEndPoint;
class CXhciHelper;
class CXhciTestServices;
class KXLogger;
struct tagKX_IOPTRS;

namespace uvc {

// The seam over the context's helper (requests to `device` when given);
// 0x80008008 without a context.
KX_EXPORT RETURN_CODE RigSetCurExpectLinkedInterrupts(tagKX_IOPTRS* context, CEndPoint* endpoint, CDevice* device,
                                                      const LinkedTarget& target, const RelativeWalk& walk);
KX_EXPORT RETURN_CODE RigSetCurExpectDigitalMultiplierLimit(CXhciHelper* helper, CEndPoint* endpoint,
                                                            const LimitTarget& target, uint16_t min, uint16_t max,
                                                            uint16_t res);

}  // namespace uvc

// Zoom (Relative): the bZoom flag walks bZoom, else the bDigitalZoom flag
// bDigitalZoom, else bSpeed from its MIN to its MAX by its RES.
template <typename T>
  requires std::is_same_v<T, uvc::ZoomRelative>
RETURN_CODE UvcHelper_SetCurExpectLinkedInterrupts(uint8_t zoom, uint8_t digitalZoom, uint8_t speedMin,
                                                   uint8_t speedMax, uint8_t entity, uint8_t interface,
                                                   uint8_t selector, uint16_t length, CDevice* device,
                                                   CXhciTestServices*, KXLogger*, tagKX_IOPTRS* context,
                                                   uint8_t asynchronous, CEndPoint* endpoint, uint16_t statusLength,
                                                   uint8_t absoluteSupported, uint8_t absoluteSelector,
                                                   uint8_t speedRes) {
  const uvc::LinkedTarget target{entity,       interface,         selector,        length, asynchronous != 0,
                                 statusLength, absoluteSupported != 0, absoluteSelector};
  const uvc::RelativeWalk walk = zoom != 0          ? uvc::RelativeWalk{0, uvc::RelativeField::Direction, 0, 0, 0, "bZoom"}
                                 : digitalZoom != 0 ? uvc::RelativeWalk{1, uvc::RelativeField::OnOff, 0, 0, 0, "bDigitalZoom"}
                                                    : uvc::RelativeWalk{2, uvc::RelativeField::Speed, speedMin, speedMax,
                                                                        speedRes, "bSpeed"};
  return uvc::RigSetCurExpectLinkedInterrupts(context, endpoint, device, target, walk);
}
// Focus (Relative), and Roll (Relative) with the roll selectors: the first
// field flag walks the direction byte, else bSpeed.
template <typename T>
  requires std::is_same_v<T, uvc::FocusRelative>
RETURN_CODE UvcHelper_SetCurExpectLinkedInterrupts(uint8_t first, uint8_t speedMin, uint8_t speedMax, uint8_t entity,
                                                   uint8_t interface, uint8_t selector, uint16_t length,
                                                   CDevice* device, CXhciTestServices*, KXLogger*,
                                                   tagKX_IOPTRS* context, uint8_t asynchronous, CEndPoint* endpoint,
                                                   uint16_t statusLength, uint8_t absoluteSupported,
                                                   uint8_t absoluteSelector, uint8_t speedRes) {
  const uvc::LinkedTarget target{entity,       interface,         selector,        length, asynchronous != 0,
                                 statusLength, absoluteSupported != 0, absoluteSelector};
  const uvc::RelativeWalk walk = first != 0 ? uvc::RelativeWalk{0, uvc::RelativeField::Direction, 0, 0, 0, "bFocusRelative"}
                                            : uvc::RelativeWalk{1, uvc::RelativeField::Speed, speedMin, speedMax,
                                                                speedRes, "bSpeed"};
  return uvc::RigSetCurExpectLinkedInterrupts(context, endpoint, device, target, walk);
}
// The Digital Multiplier Limit (its byte flag is not used).
template <typename T>
  requires std::is_same_v<T, uint16_t>
RETURN_CODE UvcHelper_SetCurExpectLinkedInterrupts(CXhciHelper* helper, uint16_t min, uint16_t max, uint8_t unit,
                                                   uint8_t interface, uint8_t selector, uint8_t, CEndPoint* endpoint,
                                                   uint16_t statusLength, uint16_t res) {
  return uvc::RigSetCurExpectDigitalMultiplierLimit(helper, endpoint, {unit, interface, selector, statusLength}, min,
                                                    max, res);
}
