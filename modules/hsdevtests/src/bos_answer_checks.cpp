// TD 9.7: the answer to GET_DESCRIPTOR(BOS) under the USB 2.0 rule.
#include <desckit/status_text.h>

#include "hsdevtests/checks.h"

namespace hsdev {
namespace {

// Judges how a device answered a GET_DESCRIPTOR(BOS) request by the release number it reports. Up
// to 0x0200 only a stall passes; above that the set must have been read, and the caller's checkSet
// then gives the result.
constexpr uint16_t kLastReleaseWithoutBos = 0x0200;

RETURN_CODE CheckRequestError(checkkit::CheckLog& log, RETURN_CODE status) {
  const bool stalled = status == checkkit::kStallError;
  log.Line(stalled ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
           "Devices with bcdUSB <= 0x200 must respond to a GET_DESCRIPTOR(BOS) request with a Request Error.");
  if (stalled) {
    log.Info("Device Under Test responded with a Request Error to a GET_DESCRIPTOR(BOS) request. (as expected)");
    return 0;
  }
  const char* expected = TsStatusText(checkkit::kStallError, nullptr);
  // A result of zero or more is taken as success. The low 24 bits choose the plural, so 1 prints
  // "1 byte" and 5 prints "5 bytes".
  if (status >= 0) {
    const uint32_t bytes = static_cast<uint32_t>(status);
    log.Error("GET_DESCRIPTOR(BOS) request succeeded returning %u byte%s. (expected response: %s)", bytes,
              (bytes & 0x00FFFFFF) == 1 ? "" : "s", expected);
  } else {
    log.Error("Unexpected response to GET_DESCRIPTOR(BOS) request: %s. (expected response: %s)",
              TsStatusText(status, nullptr), expected);
  }
  log.AssertUsb2(9);
  return kUnexpectedResponse;
}

}  // namespace

// A release of 0x0200 is judged by status alone and 0x0201 goes on to readResult. When the read
// failed, readResult is returned and status only supplies the text of the error line.
RETURN_CODE CheckBosAnswer(checkkit::CheckLog& log, uint16_t bcdUSB, RETURN_CODE readResult, RETURN_CODE status,
                           const std::function<RETURN_CODE()>& checkSet) {
  if (bcdUSB <= kLastReleaseWithoutBos) return CheckRequestError(log, status);
  if (readResult < 0) {
    log.Error("Could not read the Full BOS Descriptor. (status: %s)", TsStatusText(status, nullptr));
    log.AssertUsb2(152);
    log.AssertUsb2(239);
    return readResult;
  }
  return checkSet();
}

}  // namespace hsdev
