// The SET_CUR checks under the control tests' names: each assembles the
// request seam over the context it is given and calls the seam's function.
#include "videotests/control_check_helpers.h"

#include <algorithm>

#include <corekit/formatting.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>

#include "videotests/rig_requests.h"

namespace uvc {

namespace {

// The pointer carries no length: it must lead to at least as many entries as ControlFieldTable
// holds, or the copy reads past them. Callers have ruled out null before coming here.
ControlFieldTable TableOf(const UVC_CONTROL_FIELD* fields) {
  // Left uninitialised on purpose of the copy below, which fills every entry.
  ControlFieldTable table;
  std::copy_n(fields, table.size(), table.begin());
  return table;
}

// The seam over the context's helper, its requests to `device` when one is given.
template <typename Call>
RETURN_CODE OverContext(tagKX_IOPTRS* context, CEndPoint* endpoint, CDevice* device, Call&& call) {
  // Checked before the helper is built over the context. The exported functions that come through
  // here therefore leave the check of their context to this line.
  if (context == nullptr) return kNullPointer;
  // The helper is local and lives until the call below has returned. The services built on it must
  // not be stored by the callable for later use.
  CXhciHelper helper(context);
  RequestServices services = RigRequestServices(helper, endpoint);
  if (device != nullptr) {
    // Only the sending of requests is redirected; the other services remain those made over the
    // helper. The device pointer is captured by value and must stay valid during the call.
    services.send = [device](const tagTS_CONTROL_REQUEST& request) {
      return device->DoDeviceRequest(request, nullptr, nullptr, kRequestTimeoutMs);
    };
  }
  // Run at once and inside this scope, which is why the callers' lambdas may capture their
  // parameters by reference.
  return call(services);
}

// Turns the loose byte parameters into the target of the invalid tries. Any non-zero asynchronous
// counts as true, so 2 is the same as 1.
InvalidTarget Target(uint8_t entity, uint8_t interface, uint8_t selector, uint8_t asynchronous,
                     uint16_t statusLength) {
  return {entity, interface, selector, asynchronous != 0, statusLength};
}

}  // namespace

RETURN_CODE RigSetCurAndVerify(tagTS_CONTROL_REQUEST* control, tagTS_CONTROL_REQUEST* errorCode, CDevice* device,
                               KXLogger* logger, tagKX_IOPTRS* context, const ValueBytes& value, ComparedPart compared,
                               bool announce) {
  // Both records are dereferenced in the lambda below, so null must be caught here. A null device
  // is allowed and leaves the requests with the helper.
  if (control == nullptr || errorCode == nullptr) return kNullPointer;
  return OverContext(context, nullptr, device, [&](const RequestServices& services) {
    // The Request Error Code line of a stalled SET_CUR goes to the logger given (none: not written).
    RequestServices withCode = services;
    // The services arrive as const, so the writer is put into a copy, and the replacement lasts
    // for this one check.
    withCode.writeCode = LoggerWriter(logger);
    return SetCurAndVerifyBytes(withCode, *control, *errorCode, value, compared, announce);
  });
}

RETURN_CODE RigSetCurInvalidValues(tagKX_IOPTRS* context, CEndPoint* endpoint, InvalidRange range, int64_t min,
                                   int64_t max, const InvalidTarget& target) {
  // No device is passed, so the tries are sent by the helper. The endpoint goes along for the seam
  // to use with an asynchronous control.
  return OverContext(context, endpoint, nullptr, [&](const RequestServices& services) {
    return SetCurInvalidValues(services, range, min, max, target);
  });
}

}  // namespace uvc

RETURN_CODE UvcHelper_CheckControlFields(uint8_t firstHalf, uint8_t evenByte, tagTS_CONTROL_REQUEST* control,
                                         tagTS_CONTROL_REQUEST* errorCode, tagKX_IOPTRS* context,
                                         const uint8_t* value, const uvc::UVC_CONTROL_FIELD* fields,
                                         uint8_t successExpected) {
  // The four pointers are all used below without a further look, and the context is checked in
  // OverContext, so any null among the five gives the same result and no request is sent.
  if (control == nullptr || errorCode == nullptr || value == nullptr || fields == nullptr) return uvc::kNullPointer;
  return uvc::OverContext(context, nullptr, nullptr, [&](const uvc::RequestServices& services) {
    // The span looks straight into the caller's memory, which must hold four bytes. Nothing is
    // copied here, and the flags count as set for any non-zero byte.
    return uvc::CheckControlFields(services, firstHalf != 0, evenByte != 0, *control, *errorCode,
                                   std::span<const uint8_t, 4>(value, 4), uvc::TableOf(fields),
                                   successExpected != 0);
  });
}

void UvcHelper_FormatControlFields(const char* label, const uint8_t* value, const uvc::UVC_CONTROL_FIELD* fields,
                                   CFormattedString* out) {
  // There is no result to return, so on a null the output string is left as it was. The label is
  // not checked here.
  if (value == nullptr || fields == nullptr || out == nullptr) return;
  const std::string line =
      uvc::FormatControlFields(label, std::span<const uint8_t, 4>(value, 4), uvc::TableOf(fields));
  // The line goes in as an argument and not as the format, so a percent sign in the label or in a
  // field's name is printed as it stands.
  out->Format("%s", line.c_str());
}

RETURN_CODE UvcHelper_SetCurExpectInterrupt(tagTS_CONTROL_REQUEST* control, tagTS_CONTROL_REQUEST*,
                                            CXhciTestServices*, CEndPoint* endpoint, uint8_t* statusBuffer,
                                            uint16_t statusLength, CDevice* device, KXLogger*,
                                            tagKX_IOPTRS* context, uint8_t value, uint8_t* errorCode) {
  // Only the control record is needed. The unnamed parameters are accepted from the caller and
  // ignored, so a null in them has no effect.
  if (control == nullptr) return uvc::kNullPointer;
  // This entry point writes a control of one byte: the value goes into byte 0, and the size of 1
  // tells the seam how many bytes count.
  uvc::ValueBytes bytes;
  bytes.bytes[0] = value;
  bytes.size = 1;
  return uvc::OverContext(context, endpoint, device, [&](const uvc::RequestServices& services) {
    // The status buffer and the errorCode pointer are passed on without a check here. The buffer
    // must have room for what statusLength announces.
    return uvc::SetCurExpectInterrupt(services, *control, statusBuffer, statusLength, bytes, errorCode);
  });
}

RETURN_CODE UvcHelper_SetCurValidValueExpectInterrupt(tagTS_CONTROL_REQUEST* control, tagTS_CONTROL_REQUEST* errorCode,
                                                      CXhciTestServices*, CEndPoint* endpoint, uint8_t* statusBuffer,
                                                      uint16_t statusLength, CDevice* device, KXLogger*,
                                                      tagKX_IOPTRS* context, uvc::PanTiltAbsolute value) {
  // Unlike the one-byte variant above, this one takes the Request Error Code record too, so both
  // are required.
  if (control == nullptr || errorCode == nullptr) return uvc::kNullPointer;
  return uvc::OverContext(context, endpoint, device, [&](const uvc::RequestServices& services) {
    // The pair of pan and tilt travels as one value, and the seam lays it out in the request.
    return uvc::SetCurValidValueExpectInterrupt(services, *control, *errorCode, statusBuffer, statusLength, value);
  });
}

RETURN_CODE UvcHelper_SetCurInvalidValuesDword(CXhciHelper* helper, uint32_t min, uint32_t max, uint8_t entity,
                                               uint8_t interface, uint8_t selector, uint8_t asynchronous,
                                               CEndPoint* endpoint, uint16_t statusLength) {
  // The caller brings its own helper here and keeps it, so there is no context to check and
  // OverContext is not used.
  if (helper == nullptr) return uvc::kNullPointer;
  const uvc::RequestServices services = uvc::RigRequestServices(*helper, endpoint);
  // The unsigned limits widen to 64 bits without a sign: 0xFFFFFFFF arrives as 4294967295 and not
  // as -1, which keeps the tries for a double word in the unsigned range.
  return uvc::SetCurInvalidValues(services, uvc::InvalidRange::Dword, min, max,
                                  uvc::Target(entity, interface, selector, asynchronous, statusLength));
}

RETURN_CODE UvcHelper_SetCurInvalidZoomRelative(uint8_t tryZoom, uint8_t tryDigitalZoom, uint8_t speedMin,
                                                uint8_t speedMax, uint8_t entity, uint8_t interface, uint8_t selector,
                                                tagKX_IOPTRS* context, uint8_t asynchronous, CEndPoint* endpoint,
                                                uint16_t statusLength) {
  // The two flags choose which parts of the value get invalid tries, and each counts as set for
  // any non-zero byte. The speed limits are passed on unchanged, without a check that the minimum
  // is below the maximum.
  return uvc::OverContext(context, endpoint, nullptr, [&](const uvc::RequestServices& services) {
    return uvc::SetCurInvalidZoomRelative(services, tryZoom != 0, tryDigitalZoom != 0, speedMin, speedMax,
                                          uvc::Target(entity, interface, selector, asynchronous, statusLength));
  });
}

RETURN_CODE UvcHelper_SetCurInvalidFocusRelative(uint8_t tryDirection, uint8_t speedMin, uint8_t speedMax,
                                                 uint8_t entity, uint8_t interface, uint8_t selector,
                                                 tagKX_IOPTRS* context, uint8_t asynchronous, CEndPoint* endpoint,
                                                 uint16_t statusLength) {
  // Same path as the zoom variant, with a single flag for the direction. A null context ends in
  // OverContext before any request.
  return uvc::OverContext(context, endpoint, nullptr, [&](const uvc::RequestServices& services) {
    return uvc::SetCurInvalidFocusRelative(services, tryDirection != 0, speedMin, speedMax,
                                           uvc::Target(entity, interface, selector, asynchronous, statusLength));
  });
}

RETURN_CODE UvcHelper_SetCurInvalidPanTiltAbsolute(uint8_t pan, int32_t min, int32_t max, uint8_t entity,
                                                   uint8_t interface, uint8_t selector, tagKX_IOPTRS* context,
                                                   uint8_t asynchronous, CEndPoint* endpoint, uint16_t statusLength) {
  // One call tries one field: pan for a non-zero flag, tilt for zero. A caller that wants both has
  // to call twice, each time with that field's own limits.
  return uvc::OverContext(context, endpoint, nullptr, [&](const uvc::RequestServices& services) {
    return uvc::SetCurInvalidPanTiltAbsolute(services, pan != 0, min, max,
                                             uvc::Target(entity, interface, selector, asynchronous, statusLength));
  });
}

RETURN_CODE UvcHelper_SetCurInvalidWhiteBalanceComponent(uint8_t blue, int16_t min, int16_t max, uint8_t entity,
                                                         uint8_t interface, uint8_t selector, tagKX_IOPTRS* context,
                                                         uint8_t asynchronous, CEndPoint* endpoint,
                                                         uint16_t statusLength) {
  // The limits are those of the chosen field as signed 16-bit numbers, not of the four-byte value.
  // Blue is chosen by any non-zero flag, red by zero.
  return uvc::OverContext(context, endpoint, nullptr, [&](const uvc::RequestServices& services) {
    return uvc::SetCurInvalidWhiteBalanceComponent(services, blue != 0, min, max,
                                                   uvc::Target(entity, interface, selector, asynchronous,
                                                               statusLength));
  });
}

RETURN_CODE UvcHelper_PanTiltAbsoluteFieldRangeTest(uint8_t pan, int32_t min, int32_t max, uint8_t entity,
                                                    uint8_t interface, uint8_t selector, uint16_t, CDevice* device,
                                                    KXLogger*, tagKX_IOPTRS* context, uint8_t asynchronous,
                                                    CEndPoint* endpoint, uint16_t statusLength, int32_t res) {
  // In contrast to the invalid tries, the walk is given the device, so its requests go through
  // DoDeviceRequest when the pointer is not null and through the helper otherwise.
  return uvc::OverContext(context, endpoint, device, [&](const uvc::RequestServices& services) {
    // The braces build the walk's own target type in place. It takes the same five values in the
    // same order as Target, but is a different type, so Target cannot be used for it.
    return uvc::PanTiltAbsoluteFieldRangeTest(services, pan != 0, min, max,
                                              {entity, interface, selector, asynchronous != 0, statusLength}, res);
  });
}

RETURN_CODE UvcHelper_WhiteBalanceComponentFieldRangeTest(uint8_t blue, int16_t min, int16_t max, uint8_t entity,
                                                          uint8_t interface, uint8_t selector, uint16_t,
                                                          CDevice* device, KXLogger*, tagKX_IOPTRS* context,
                                                          uint8_t asynchronous, CEndPoint* endpoint,
                                                          uint16_t statusLength, int16_t res) {
  // The unnamed 16-bit parameter and the logger are ignored. As above, a null device only changes
  // who sends the requests.
  return uvc::OverContext(context, endpoint, device, [&](const uvc::RequestServices& services) {
    // The resolution comes last, after the target, as in the pan and tilt walk. It is passed as
    // received, zero included.
    return uvc::WhiteBalanceComponentFieldRangeTest(services, blue != 0, min, max,
                                                    {entity, interface, selector, asynchronous != 0, statusLength},
                                                    res);
  });
}
