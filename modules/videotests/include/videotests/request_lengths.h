// The request-length checks every control test runs after the
// request-support check: each GET request must return exactly as many bytes
// as the control's value has, and GET_LEN must report that length. Three
// variants differ only in how GET_LEN is sent and judged. They log lines,
// never numbered assertions.
#pragma once

#include <cstdint>

#include <platform/export.h>

#include "videotests/requests.h"

namespace uvc {

// Camera terminal, media transport terminal, processing unit and selector
// unit controls. The asynchronous flag and status length are taken as the
// request-support check takes them and not used.
KX_EXPORT RETURN_CODE CheckRequestLengths(uint8_t entity, uint8_t interface, uint8_t mandatory, uint8_t selector,
                                          uint16_t valueLength, const RequestServices& services,
                                          uint8_t asynchronous, uint16_t statusLength);
// Extension unit controls, whose value length is what GET_LEN reported.
KX_EXPORT RETURN_CODE CheckExtensionUnitRequestLengths(uint8_t entity, uint8_t interface, uint8_t mandatory,
                                                       uint8_t selector, uint16_t valueLength,
                                                       const RequestServices& services, uint8_t asynchronous,
                                                       uint16_t statusLength);
// The probe control: GET_LEN is read as one byte that names a probe/commit
// block length of some class version (26, 34 or 48).
KX_EXPORT RETURN_CODE CheckProbeCommitRequestLengths(uint8_t entity, uint8_t interface, uint8_t mandatory,
                                                     uint8_t selector, uint16_t valueLength,
                                                     const RequestServices& services);

}  // namespace uvc
