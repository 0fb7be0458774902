// The PHDC class requests and what each logs.
#include <benchcore/Logger.h>
#include <probeservices/device_helpers.h>
#include <probeservices/port_helpers.h>
#include <rigservices/control_request.h>
#include <rigservices/device.h>

#include "healthtests/class_requests.h"

namespace phdc {

namespace {

// Builds the PHDC class requests for endpoint 0, sends them and turns each outcome into log lines
// and catalogue rows. The functions that judge a result take a RequestSender, so they do not
// depend on a real device; DeviceSender supplies one bound to a CDevice. The exported helpers
// check their context, make the log and the sender from it and pass on to these functions. The
// result of the request is handed back unchanged, so callers can still tell a stall from a
// timeout.
constexpr uint8_t kRecipientInterface = 0x01;
constexpr uint8_t kClassType = 0x20;
constexpr uint8_t kGetStatus = 0x00;
constexpr uint32_t kRequestPauseMs = 50;
constexpr uint32_t kRequestTimeoutMs = 5000;

// What differs between switching the feature on and off: the stall text goes out at info, the
// other two as errors, and `row` follows the shared row 53.
struct FeatureTexts {
  const char* stalled;
  const char* timedOut;
  const char* failed;
  uint32_t row;
};

RETURN_CODE SendFeature(PhdcLog& log, const RequestSender& send, uint8_t bRequest, uint8_t valueHigh,
                        uint8_t interface, const FeatureTexts& texts) {
  const RETURN_CODE rc = send(ClassRequestRecord(bRequest, kFeaturePhdcMetaData, valueHigh, interface, false,
                                                 nullptr, 0));
  // Tested ahead of ResultOk: 0x80004008 is negative without the warning bit, so it would
  // otherwise be logged as a failed request.
  if (rc == kStalled) {
    // Whether a stall is right depends on the device's bmCapability, which
    // the caller judges.
    log.Info("%s", texts.stalled);
    return rc;
  }
  if (ResultOk(rc)) return rc;
  log.Error("%s", rc == kTimedOut ? texts.timedOut : texts.failed);
  log.AssertPhdc(53);
  log.AssertPhdc(texts.row);
  return rc;
}

}  // namespace

// The two value bytes make up wValue, low byte first: valueLow 0x01 and valueHigh 0x02 give
// 0x0201. The interface number goes into wIndex.
tagTS_CONTROL_REQUEST ClassRequestRecord(uint8_t bRequest, uint8_t valueLow, uint8_t valueHigh, uint8_t interface,
                                         bool in, void* buffer, uint16_t length) {
  return rigservices::ControlRequestRecord(kRecipientInterface, kClassType, in, bRequest,
                                           static_cast<uint16_t>(valueLow | (valueHigh << 8)), interface, buffer,
                                           length);
}

// Switching on puts the QoS encoding version into the high byte of wValue; ClearPreambleFeature
// sends 0 there.
RETURN_CODE SetPreambleFeature(PhdcLog& log, const RequestSender& send, uint8_t interface) {
  return SendFeature(log, send, kSetFeature, kQosEncodingVersion, interface,
                     {"Set Feature for Meta-Data Preamble not supported by device (resulted in a STALL)\n",
                      "Set Feature Control Request for Meta-Data Preamble timed out!\n",
                      "Set Feature Control Request for Meta-Data Preamble failed\n", 63});
}

RETURN_CODE ClearPreambleFeature(PhdcLog& log, const RequestSender& send, uint8_t interface) {
  return SendFeature(log, send, kClearFeature, 0, interface,
                     {"Clear Feature for Meta-Data Preamble not supported by device (resulted in a STALL)\n",
                      "Clear Feature Control Request timed out!\n", "Clear Feature Control Request failed\n", 64});
}

RETURN_CODE GetDataStatus(PhdcLog& log, const RequestSender& send, uint8_t interface, uint16_t& bitmap) {
  // Zeroed so that a byte the device does not deliver reads as no endpoint pending.
  uint8_t answer[2] = {0, 0};
  const RETURN_CODE rc = send(ClassRequestRecord(kGetStatus, 0, 0, interface, true, answer, sizeof answer));
  if (ResultOk(rc)) {
    // The answer comes low byte first: 0x04, 0x00 gives 0x0004, the bit of endpoint 2. On a
    // failure `bitmap` keeps the caller's value.
    bitmap = static_cast<uint16_t>(answer[0] | (answer[1] << 8));
    return rc;
  }
  // Every PHDC device answers Get Data Status: a stall is a failure here.
  if (rc == kStalled) {
    log.Error("Get Data Status request not supported by device (resulted in a STALL)\n");
  } else if (rc == kTimedOut) {
    log.Error("Get Data Status Control Request timed out!\n");
  } else {
    log.Error("Get Data Status  Control Request failed\n");
  }
  log.AssertPhdc(66);
  return rc;
}

// The sender holds the bare pointer, so the device must not be null and must outlive every copy of
// the sender.
RequestSender DeviceSender(CDevice* device) {
  return [device](const tagTS_CONTROL_REQUEST& request) {
    delayms(kRequestPauseMs);
    return device->DoDeviceRequest(request, nullptr, nullptr, kRequestTimeoutMs);
  };
}

}  // namespace phdc

using namespace phdc;


RETURN_CODE PhdcHelper_SetMetaDataPreambleFeature(tagKX_IOPTRS* context, uint8_t interface) {
  CDevice* device = nullptr;
  KXLogger* logger = ValidContextLogger(context, &device);
  if (logger == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  return SetPreambleFeature(log, DeviceSender(device), interface);
}

RETURN_CODE PhdcHelper_ClearMetaDataPreambleFeature(tagKX_IOPTRS* context, uint8_t interface) {
  CDevice* device = nullptr;
  KXLogger* logger = ValidContextLogger(context, &device);
  if (logger == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  return ClearPreambleFeature(log, DeviceSender(device), interface);
}

RETURN_CODE PhdcHelper_GetDataStatus(tagKX_IOPTRS* context, uint8_t interface, uint16_t* bitmap) {
  CDevice* device = nullptr;
  // A null `bitmap` gives kInvalid just as a context that does not validate does, with no request
  // sent.
  KXLogger* logger = bitmap != nullptr ? ValidContextLogger(context, &device) : nullptr;
  if (logger == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  return GetDataStatus(log, DeviceSender(device), interface, *bitmap);
}

// Sends any class request and logs nothing, so the caller judges the result. Any nonzero
// `direction` means IN.
RETURN_CODE PhdcHelper_ClassRequest(CDevice* device, uint8_t bRequest, uint8_t valueLow, uint8_t valueHigh,
                                    uint8_t indexLow, uint8_t /*unused*/, uint8_t direction, void* buffer,
                                    uint16_t length) {
  if (device == nullptr) return kInvalid;
  return DeviceSender(device)(
      ClassRequestRecord(bRequest, valueLow, valueHigh, indexLow, direction != 0, buffer, length));
}
