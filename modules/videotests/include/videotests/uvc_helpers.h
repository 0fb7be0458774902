// The request helpers under the names and with the arguments the control
// tests call them by: a device, a logger, a test context, a helper or the
// status endpoint instead of the request seam. Each one assembles the seam
// over what it is given and calls the seam's own function (requests.h,
// set_cur.h), so the behaviour lives in one place and is tested there; these
// forms add only the checks of their own arguments.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <rigservices/ts_types.h>

#include "videotests/control_values.h"
#include "videotests/rig_requests.h"
#include "videotests/set_cur.h"

class CDevice;
class CEndPoint;
class CFormatInfo;
class CXhciHelper;
class KXLogger;
struct tagKX_IOPTRS;

// ---- names and codes

KX_EXPORT const char* UvcHelper_RequestName(uint8_t code);
KX_EXPORT const char* UvcHelper_RequestErrorCodeName(uint8_t code);
KX_EXPORT uint8_t UvcHelper_TransportModeCode(uint8_t byteIndex, uint8_t bit);

// ---- requests and the Request Error Code (0x80008008 without a device or an out byte)

KX_EXPORT RETURN_CODE UvcHelper_GetInfo(CDevice* device, uint8_t interface, uint8_t entity, uint8_t selector,
                                        uint8_t* info);
KX_EXPORT RETURN_CODE UvcHelper_GetRequestErrorCode(CDevice* device, KXLogger* logger, uint8_t interface,
                                                    uint8_t* code);
// The context's device and logger; 0x80008008 without a context.
KX_EXPORT RETURN_CODE UvcHelper_GetRequestErrorCodeFromContext(tagKX_IOPTRS* context, uint8_t interface,
                                                               uint8_t* code);
KX_EXPORT void UvcHelper_LogRequestErrorCode(TEST_STATUS status, KXLogger* logger, uint8_t code,
                                             const CFormatInfo* format, uint8_t verbosity);
KX_EXPORT void UvcHelper_LogRequestErrorCodeAt(TEST_STATUS status, KXLogger* logger, const uint8_t* code,
                                               const CFormatInfo* format, uint8_t verbosity);

// ---- GET_INFO checks (the ignored byte is the test's request mask)

KX_EXPORT RETURN_CODE UvcHelper_CheckInfoAsyncVsInterruptEndpoint(uint8_t entity, uint8_t interface, uint8_t ignored,
                                                                  uint8_t selector, const uint8_t* configuration,
                                                                  CDevice* device, KXLogger* logger,
                                                                  tagKX_IOPTRS* context, uint8_t haveInfo,
                                                                  uint8_t info);
KX_EXPORT RETURN_CODE UvcHelper_LogInfoAsyncOrAutoUpdate(uint8_t entity, uint8_t interface, uint8_t ignored,
                                                         uint8_t selector, CDevice* device, KXLogger* logger,
                                                         tagKX_IOPTRS* context, uint8_t haveInfo, uint8_t info);
KX_EXPORT RETURN_CODE UvcHelper_CheckInfoMatchesSupport(uint8_t entity, uint8_t interface, uint8_t requestMask,
                                                        uint8_t setCurOptional, uint8_t selector, CDevice* device,
                                                        KXLogger* logger, tagKX_IOPTRS* context, uint8_t haveInfo,
                                                        uint8_t info);
KX_EXPORT bool UvcHelper_GetInfoAsynchronous(uint8_t entity, uint8_t interface, uint8_t selector, CDevice* device,
                                             KXLogger* logger, uint8_t haveInfo, uint8_t info);
KX_EXPORT bool UvcHelper_GetInfoAutoUpdate(uint8_t entity, uint8_t interface, uint8_t selector, CDevice* device,
                                           KXLogger* logger, tagKX_IOPTRS* context, uint8_t haveInfo, uint8_t info);
KX_EXPORT bool UvcHelper_GetInfoDisabledByAutoMode(uint8_t entity, uint8_t interface, uint8_t selector,
                                                   CDevice* device, KXLogger* logger, tagKX_IOPTRS* context,
                                                   uint8_t haveInfo, uint8_t info);
KX_EXPORT bool UvcHelper_GetInfoSetSupported(uint8_t entity, uint8_t interface, uint8_t selector,
                                             tagKX_IOPTRS* context, uint8_t haveInfo, uint8_t info);

// ---- the SET_CUR templates over the rig

namespace uvc {

// The byte forms the templates below forward to: 0x80008008 without a
// context (nothing logged), else the seam template's result.
KX_EXPORT RETURN_CODE RigSetCurReadBack(tagTS_CONTROL_REQUEST* control, tagTS_CONTROL_REQUEST* errorCode,
                                        CDevice* device, KXLogger* logger, tagKX_IOPTRS* context,
                                        const ValueBytes& value, bool isSigned);
KX_EXPORT RETURN_CODE RigSetCurAsync(tagTS_CONTROL_REQUEST* control, CEndPoint* endpoint, tagKX_IOPTRS* context,
                                     std::span<const uint8_t> value, const std::string& valueText,
                                     const AsyncExpectation& expectation);

}  // namespace uvc

template <typename T>
RETURN_CODE UvcHelper_SetCurReadBack(tagTS_CONTROL_REQUEST* control, tagTS_CONTROL_REQUEST* errorCode, CDevice* device,
                                     KXLogger* logger, tagKX_IOPTRS* context, T value) {
  return uvc::RigSetCurReadBack(control, errorCode, device, logger, context, uvc::EncodeValue(value),
                                std::is_signed_v<T>);
}

template <typename T>
RETURN_CODE UvcHelper_SetCurAsync(tagTS_CONTROL_REQUEST* control, CEndPoint* endpoint, uint8_t* statusBuffer,
                                  uint16_t statusLength, tagKX_IOPTRS* context, const T* value, uint8_t* errorCode,
                                  bool successExpected, int32_t interrupts) {
  if (context == nullptr) return uvc::kNullPointer;
  if (value == nullptr) return uvc::kNullPointer;
  const uvc::ValueBytes bytes = uvc::EncodeValue(*value);
  const std::string text = uvc::ValueText(uvc::ValueTraits<T>::Shown(*value));
  return uvc::RigSetCurAsync(control, endpoint, context, bytes.View(), text,
                             {statusBuffer, statusLength, errorCode, successExpected, interrupts});
}

// The buffer form: `length` bytes of a value as the control gave it.
KX_EXPORT RETURN_CODE UvcHelper_SetCurAsyncBuffer(tagTS_CONTROL_REQUEST* control, CEndPoint* endpoint,
                                                  uint8_t* statusBuffer, uint16_t statusLength, tagKX_IOPTRS* context,
                                                  const uint8_t* value, uint16_t length, uint8_t* errorCode,
                                                  bool successExpected, int32_t interrupts);

// 0x80008008 without a helper.
template <typename T>
RETURN_CODE UvcHelper_SetCurRangeTest(CXhciHelper* helper, T min, T max, uint8_t entity, uint8_t interface,
                                      uint8_t selector, bool asynchronous, CEndPoint* endpoint, uint16_t statusLength,
                                      T res) {
  if (helper == nullptr) return uvc::kNullPointer;
  const uvc::RequestServices services = uvc::RigRequestServices(*helper, endpoint);
  return uvc::SetCurRangeTest<T>(services, min, max, {entity, interface, selector, asynchronous, statusLength}, res);
}
