// The request record for one control request, for the device object and for
// a test module that hands its class requests to the device services itself.
#pragma once

#include <rigservices/ts_types.h>

#include <cstdint>

namespace rigservices {

// The data goes to the IN or the OUT buffer by the request's direction; the
// device's address, route and slot are added when the request is sent.
inline tagTS_CONTROL_REQUEST ControlRequestRecord(uint8_t recipient, uint8_t type, bool in, uint8_t bRequest,
                                                  uint16_t wValue, uint16_t wIndex, void* data, uint16_t length) {
  tagTS_CONTROL_REQUEST request{};
  request.recipient = recipient;
  request.requestType = type;
  request.direction = in ? 1 : 0;
  request.bRequest = bRequest;
  request.wValue = wValue;
  request.wIndex = wIndex;
  if (in) {
    request.pInBuffer = data;
    request.inLength = length;
  } else {
    request.pOutBuffer = data;
    request.outLength = length;
  }
  return request;
}

}  // namespace rigservices
