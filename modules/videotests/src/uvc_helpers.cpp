// The request helpers under the control tests' names: each assembles the
// request seam over the device, logger, context or helper it is given and
// calls the seam's function.
#include "videotests/uvc_helpers.h"

#include <string_view>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <desckit/descriptor_log.h>
#include <desckit/usb_helper.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>

#include "videotests/requests.h"
#include "videotests/rig_requests.h"

namespace uvc {
namespace {

// Requests to `device` and lines to `logger` (with `format`), and the
// display refresh: what the request and GET_INFO functions use of the seam.
RequestServices DeviceServices(CDevice* device, KXLogger* logger, const CFormatInfo* format = nullptr) {
  RequestServices services;
  // The closure keeps the bare device pointer, so the services must not outlive the device. A null
  // device is allowed when they are built: the log helpers pass one, and a request then returns
  // kNullPointer instead of dereferencing it.
  services.send = [device](const tagTS_CONTROL_REQUEST& request) -> RETURN_CODE {
    if (device == nullptr) return kNullPointer;
    return device->DoDeviceRequest(request, nullptr, nullptr, kRequestTimeoutMs);
  };
  // Passes the caller's force flag through and fixes DoUpdate's second argument at false.
  services.refresh = [](bool force) { return CUIUpdate::DoUpdate(force, false); };
  services.write = LoggerWriter(logger, format);
  return services;
}

// With a null context this gives a null device, which the send function of DeviceServices turns
// into kNullPointer.
CDevice* DeviceOf(tagKX_IOPTRS* context) { return context != nullptr ? context->pDevice : nullptr; }
KXLogger* LoggerOf(tagKX_IOPTRS* context) { return context != nullptr ? GetLogger(context) : nullptr; }

// The caller's answer stands in for GET_INFO when its have-info flag is 1
// (any non-zero flag for the disabled-by-automatic-mode query).
InfoQuery Query(uint8_t entity, uint8_t interface, uint8_t selector, uint8_t haveInfo, uint8_t info) {
  // The comparison is with exactly 1. A haveInfo of 2 counts as no answer given, while
  // QueryAnyFlag would accept it.
  return InfoQuery{entity, interface, selector, haveInfo == 1, info};
}
InfoQuery QueryAnyFlag(uint8_t entity, uint8_t interface, uint8_t selector, uint8_t haveInfo, uint8_t info) {
  return InfoQuery{entity, interface, selector, haveInfo != 0, info};
}

}  // namespace

// Combines two sets of services: the rig's, built on the context, and the device's, built on the
// device and logger given. Two members of the first are replaced by those of the second before the
// request is made.
RETURN_CODE RigSetCurReadBack(tagTS_CONTROL_REQUEST* control, tagTS_CONTROL_REQUEST* errorCode, CDevice* device,
                              KXLogger* logger, tagKX_IOPTRS* context, const ValueBytes& value, bool isSigned) {
  // The device and logger are not tested here; a null device shows up as kNullPointer from the
  // send function.
  if (context == nullptr || control == nullptr || errorCode == nullptr) return kNullPointer;
  // Declared before the services that are built on it, so that it is still alive while they are
  // used and is destroyed after them.
  CXhciHelper helper(context);
  // This call has no interrupt endpoint to offer, hence the null; RigSetCurAsync passes a real
  // one.
  RequestServices services = RigRequestServices(helper, nullptr);
  // The requests go to the device given; the Request Error Code line to the logger given.
  const RequestServices given = DeviceServices(device, logger);
  services.send = given.send;
  // Only writeCode is taken from the given logger. The write member stays as the rig set it up, so
  // other lines keep their destination.
  services.writeCode = given.write;
  return SetCurReadBackBytes(services, *control, *errorCode, value, isSigned);
}

// Unlike RigSetCurReadBack, it leaves the rig's services unchanged, so requests and lines go where
// the context leads. Only the context is tested here; control is passed on as a pointer, even when
// null.
RETURN_CODE RigSetCurAsync(tagTS_CONTROL_REQUEST* control, CEndPoint* endpoint, tagKX_IOPTRS* context,
                           std::span<const uint8_t> value, const std::string& valueText,
                           const AsyncExpectation& expectation) {
  if (context == nullptr) return kNullPointer;
  CXhciHelper helper(context);
  const RequestServices services = RigRequestServices(helper, endpoint);
  return SetCurAsyncBytes(services, control, value, valueText, expectation);
}

}  // namespace uvc

const char* UvcHelper_RequestName(uint8_t code) { return uvc::RequestName(code); }
const char* UvcHelper_RequestErrorCodeName(uint8_t code) { return uvc::RequestErrorCodeName(code); }
uint8_t UvcHelper_TransportModeCode(uint8_t byteIndex, uint8_t bit) {
  // The code is worked out before the display refresh and returned after it. The refresh is
  // unforced and its result is dropped, so it can't alter the answer.
  const uint8_t code = uvc::TransportModeCode(byteIndex, bit);
  (void)CUIUpdate::DoUpdate(false, false);
  return code;
}

// Both pointers are tested first because info is dereferenced to form the reference passed on. The
// services get a null logger, as this function has none to offer.
RETURN_CODE UvcHelper_GetInfo(CDevice* device, uint8_t interface, uint8_t entity, uint8_t selector, uint8_t* info) {
  if (device == nullptr || info == nullptr) return uvc::kNullPointer;
  return uvc::GetInfo(uvc::DeviceServices(device, nullptr), interface, entity, selector, *info);
}

// Same guard as UvcHelper_GetInfo, for the device and the output byte. The logger is passed on
// untested.
RETURN_CODE UvcHelper_GetRequestErrorCode(CDevice* device, KXLogger* logger, uint8_t interface, uint8_t* code) {
  if (device == nullptr || code == nullptr) return uvc::kNullPointer;
  return uvc::GetRequestErrorCode(uvc::DeviceServices(device, logger), interface, *code);
}

// Takes the device and logger from the context and then relies on UvcHelper_GetRequestErrorCode to
// refuse a null device or code. The context is tested first so that the error comes back before
// anything is read from it.
RETURN_CODE UvcHelper_GetRequestErrorCodeFromContext(tagKX_IOPTRS* context, uint8_t interface, uint8_t* code) {
  if (context == nullptr) return uvc::kNullPointer;
  return UvcHelper_GetRequestErrorCode(uvc::DeviceOf(context), uvc::LoggerOf(context), interface, code);
}

// Logging sends nothing to a device, so the services are built with a null one; the format is
// passed along for the logger's writer.
void UvcHelper_LogRequestErrorCode(TEST_STATUS status, KXLogger* logger, uint8_t code, const CFormatInfo* format,
                                   uint8_t verbosity) {
  uvc::LogRequestErrorCode(uvc::DeviceServices(nullptr, logger, format), status, code, verbosity);
}

// Takes the code by pointer and hands it on without a test, so a null pointer reaches
// LogRequestErrorCodeAt as it is.
void UvcHelper_LogRequestErrorCodeAt(TEST_STATUS status, KXLogger* logger, const uint8_t* code,
                                     const CFormatInfo* format, uint8_t verbosity) {
  uvc::LogRequestErrorCodeAt(uvc::DeviceServices(nullptr, logger, format), status, code, verbosity);
}

// The total length comes from bytes 2 and 3, low byte first: 0x2A and 0x01 give 0x012A, or 298
// bytes. The caller's buffer must hold that many, since the view is built from this number alone.
// The unnamed parameters are ignored.
RETURN_CODE UvcHelper_CheckInfoAsyncVsInterruptEndpoint(uint8_t entity, uint8_t interface, uint8_t, uint8_t selector,
                                                        const uint8_t* configuration, CDevice* device,
                                                        KXLogger* logger, tagKX_IOPTRS*, uint8_t haveInfo,
                                                        uint8_t info) {
  // The block is the configuration as read: wTotalLength bytes from its start.
  const uint16_t total = configuration != nullptr ? static_cast<uint16_t>(configuration[2] | configuration[3] << 8) : 0;
  // A null configuration gives a view of length 0 instead of an early return, so the check still
  // runs.
  return uvc::CheckInfoAsyncVsInterruptEndpoint(uvc::DeviceServices(device, logger),
                                                uvc::Query(entity, interface, selector, haveInfo, info),
                                                uvc::BlockView(configuration, configuration != nullptr ? total : 0));
}

// The unnamed byte and context have no effect: requests and lines use the device and logger passed
// in.
RETURN_CODE UvcHelper_LogInfoAsyncOrAutoUpdate(uint8_t entity, uint8_t interface, uint8_t, uint8_t selector,
                                               CDevice* device, KXLogger* logger, tagKX_IOPTRS*, uint8_t haveInfo,
                                               uint8_t info) {
  return uvc::LogInfoAsyncOrAutoUpdate(uvc::DeviceServices(device, logger),
                                       uvc::Query(entity, interface, selector, haveInfo, info));
}

// setCurOptional arrives as a byte, and any non-zero value becomes true, unlike haveInfo, which
// has to be 1. The mask and this flag come after the query in the call, not in the order of the
// parameters here.
RETURN_CODE UvcHelper_CheckInfoMatchesSupport(uint8_t entity, uint8_t interface, uint8_t requestMask,
                                              uint8_t setCurOptional, uint8_t selector, CDevice* device,
                                              KXLogger* logger, tagKX_IOPTRS*, uint8_t haveInfo, uint8_t info) {
  return uvc::CheckInfoMatchesSupport(uvc::DeviceServices(device, logger),
                                      uvc::Query(entity, interface, selector, haveInfo, info), requestMask,
                                      setCurOptional != 0);
}

// Returns a plain bool, so a caller can't tell a failed request from a negative answer by the
// return type; the same holds for the three queries below.
bool UvcHelper_GetInfoAsynchronous(uint8_t entity, uint8_t interface, uint8_t selector, CDevice* device,
                                   KXLogger* logger, uint8_t haveInfo, uint8_t info) {
  return uvc::GetInfoAsynchronous(uvc::DeviceServices(device, logger),
                                  uvc::Query(entity, interface, selector, haveInfo, info));
}

bool UvcHelper_GetInfoAutoUpdate(uint8_t entity, uint8_t interface, uint8_t selector, CDevice* device,
                                 KXLogger* logger, tagKX_IOPTRS*, uint8_t haveInfo, uint8_t info) {
  return uvc::GetInfoAutoUpdate(uvc::DeviceServices(device, logger),
                                uvc::Query(entity, interface, selector, haveInfo, info));
}

// The one wrapper that uses QueryAnyFlag. A haveInfo of 2 makes info the answer here, whereas the
// neighbouring queries would treat it as absent.
bool UvcHelper_GetInfoDisabledByAutoMode(uint8_t entity, uint8_t interface, uint8_t selector, CDevice* device,
                                         KXLogger* logger, tagKX_IOPTRS*, uint8_t haveInfo, uint8_t info) {
  return uvc::GetInfoDisabledByAutoMode(uvc::DeviceServices(device, logger),
                                        uvc::QueryAnyFlag(entity, interface, selector, haveInfo, info));
}

// Gets its device and logger from the context instead of as parameters. A null context is not
// refused: both become null, and a request would fail with kNullPointer.
bool UvcHelper_GetInfoSetSupported(uint8_t entity, uint8_t interface, uint8_t selector, tagKX_IOPTRS* context,
                                   uint8_t haveInfo, uint8_t info) {
  return uvc::GetInfoSetSupported(uvc::DeviceServices(uvc::DeviceOf(context), uvc::LoggerOf(context)),
                                  uvc::Query(entity, interface, selector, haveInfo, info));
}

// A null value is refused even when length is 0. The control, the status buffer and the error code
// pointer are not tested here and go on as given.
RETURN_CODE UvcHelper_SetCurAsyncBuffer(tagTS_CONTROL_REQUEST* control, CEndPoint* endpoint, uint8_t* statusBuffer,
                                        uint16_t statusLength, tagKX_IOPTRS* context, const uint8_t* value,
                                        uint16_t length, uint8_t* errorCode, bool successExpected,
                                        int32_t interrupts) {
  if (context == nullptr || value == nullptr) return uvc::kNullPointer;
  CXhciHelper helper(context);
  const uvc::RequestServices services = uvc::RigRequestServices(helper, endpoint);
  // The span only refers to the caller's bytes, so value must stay valid for length bytes during
  // the call. The braced list is filled by position, so its order has to follow the fields of the
  // receiving type.
  return uvc::SetCurAsyncBuffer(services, control, std::span<const uint8_t>(value, length),
                                {statusBuffer, statusLength, errorCode, successExpected, interrupts});
}
