// The PHDC class requests to an interface on endpoint 0: Set Feature and
// Clear Feature of the meta-data message preamble, Get Data Status, and the
// general class request the tests send their invalid variants with. A STALL
// (0x80004008) is told apart from a time-out (0x80004000) and from any other
// failure; each operation returns the rig's result unchanged.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <rigservices/ts_types.h>

#include "healthtests/frame.h"

class CDevice;

namespace phdc {

inline constexpr uint8_t kClearFeature = 0x01;  // bRequest
inline constexpr uint8_t kSetFeature = 0x03;
inline constexpr uint8_t kFeaturePhdcMetaData = 0x01;
inline constexpr uint8_t kQosEncodingVersion = 0x01;

// Sends one request synchronously on endpoint 0; the rig's result.
using RequestSender = std::function<RETURN_CODE(const tagTS_CONTROL_REQUEST& request)>;

// A class request to an interface: bmRequestType 21h, or A1h for IN.
KX_EXPORT tagTS_CONTROL_REQUEST ClassRequestRecord(uint8_t bRequest, uint8_t valueLow, uint8_t valueHigh,
                                                   uint8_t interface, bool in, void* buffer, uint16_t length);

KX_EXPORT RETURN_CODE SetPreambleFeature(PhdcLog& log, const RequestSender& send, uint8_t interface);
KX_EXPORT RETURN_CODE ClearPreambleFeature(PhdcLog& log, const RequestSender& send, uint8_t interface);
// The 2-byte bitmap of the endpoints holding data (bit n: endpoint number n).
KX_EXPORT RETURN_CODE GetDataStatus(PhdcLog& log, const RequestSender& send, uint8_t interface, uint16_t& bitmap);

// The sender of a device: a 50 ms pause, then the request with a 5 s time-out.
KX_EXPORT RequestSender DeviceSender(CDevice* device);

}  // namespace phdc

KX_EXPORT RETURN_CODE PhdcHelper_SetMetaDataPreambleFeature(tagKX_IOPTRS* context, uint8_t interface);
KX_EXPORT RETURN_CODE PhdcHelper_ClearMetaDataPreambleFeature(tagKX_IOPTRS* context, uint8_t interface);
KX_EXPORT RETURN_CODE PhdcHelper_GetDataStatus(tagKX_IOPTRS* context, uint8_t interface, uint16_t* bitmap);
// One class request to an interface, nothing logged; `unused` is not read.
KX_EXPORT RETURN_CODE PhdcHelper_ClassRequest(CDevice* device, uint8_t bRequest, uint8_t valueLow, uint8_t valueHigh,
                                              uint8_t indexLow, uint8_t unused, uint8_t direction, void* buffer,
                                              uint16_t length);
