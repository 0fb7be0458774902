// The feature request tests, one PHDC interface at a time.
#include <array>

#include <medexchange/MedExchange.h>

#include "healthtests/feature_tests.h"

namespace phdc {

namespace {

// Sends valid and invalid SET_FEATURE and CLEAR_FEATURE requests for the meta-data preamble and
// judges the device by whether it answers with a STALL and whether data can still be exchanged
// afterwards. The tests that exchange data share one order: PreambleHead, the pipes, the
// association, the requests, then PreambleTail, which must be told whether the feature is still on
// and whether an association exists. The code a test returns steers the walk over the interfaces,
// while the verdict gathers in the status. GetMdsObjectData is the exchange used after each
// refused request, and it is also exported for callers that hold a context.
constexpr uint8_t kUndefinedRequest = 0x05;
// Stops the walk after the interface without failing the status.
constexpr RETURN_CODE kFirstInterfaceOnly = static_cast<RETURN_CODE>(0xC0000000u);

// The invalid variants of each error test, in the order they are sent.
constexpr std::array<InvalidFeatureRequest, 3> kSetVariants{{{0x01, 0x02, false}, {0x02, 0x01, false}, {0x01, 0x01, true}}};
// Same pattern for CLEAR_FEATURE, whose valid value has a zero high byte: 0x0201, 0x0002, then
// 0x0001 with a wrong interface. ClearVariantLine depends on this order.
constexpr std::array<InvalidFeatureRequest, 3> kClearVariants{{{0x01, 0x02, false}, {0x02, 0x00, false}, {0x01, 0x00, true}}};

// The lines of a variant that was not STALLed, or after which the exchange
// failed; `number` is the interface, `past` the bNumInterfaces + 1 it names.
void SetVariantLine(PhdcLog& log, size_t variant, bool exchange, uint8_t number, uint32_t past) {
  switch (variant) {
    case 0:
      if (exchange) {
        log.Error("Failed to Get MDS object data on interface (0x%x) after issuing a invalid Set Feature request  (QoS "
                  "encoding version = 0x02)\n",
                  number);
      } else {
        log.Error("Invalid Set Feature Control Request (QoS encoding version = 0x02) did not result in a STALL for "
                  "interface 0x%x\n",
                  number);
      }
      break;
    case 1:
      if (exchange) {
        log.Error("Failed to Get MDS object data on interface (0x%x) after issuing a invalid Set Feature request "
                  "(FEATURE_PHDC_METADATA = 0x02)\n",
                  number);
      } else {
        log.Error("Invalid Set Feature Control Request (FEATURE_PHDC_METADATA = 0x02) did not result in a STALL for "
                  "interface 0x%x\n",
                  number);
      }
      break;
    default:
      if (exchange) {
        log.Error("Failed to Get MDS object data on interface (0x%x) after issuing a invalid Set Feature request "
                  "(wIndex = 0x%x)\n",
                  number, past);
      } else {
        // The arguments follow the order of the text, so past comes first here and second in the
        // line above.
        log.Error("Invalid Set Feature Control Request(wIndex = 0x%x) did not result in a STALL for interface 0x%x\n",
                  past, number);
      }
      break;
  }
}

void ClearVariantLine(PhdcLog& log, size_t variant, bool exchange, uint32_t past) {
  switch (variant) {
    case 0:
      if (exchange) {
        log.Error("Failed to Get MDS object data after issuing a invalid Clear Feature request (wValue = 0x0201)\n");
      } else {
        log.Error("Invalid Clear Feature Control Request (wValue = 0x0201) did not result in a STALL\n");
      }
      break;
    case 1:
      if (exchange) {
        log.Error("Failed to Get MDS object data after issuing a invalid Clear Feature request "
                  "(FEATURE_PHDC_METADATA = 0x02)\n");
      } else {
        log.Error("Invalid Clear Feature Control Request (FEATURE_PHDC_METADATA = 0x02) did not result in a STALL\n");
      }
      break;
    default:
      if (exchange) {
        log.Error("Failed to Get MDS object data after issuing a invalid Clear Feature request (wIndex = 0x%x)\n", past);
      } else {
        log.Error("Invalid Clear Feature Control Request(wIndex = 0x%x) did not result in a STALL\n", past);
      }
      break;
  }
}

// The invalid variants of one request, each followed by an MDS object
// exchange that must still work; the first failure ends them.
void SendInvalidVariants(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                         const BulkExchange& pipes, uint8_t number, bool set, bool preamble) {
  // With two interfaces this is 3, a number beyond both of them. The wider type is the one the log
  // lines print; the request itself carries a single byte.
  const uint32_t past = static_cast<uint32_t>(services.interfaces) + 1;
  const auto& variants = set ? kSetVariants : kClearVariants;
  for (size_t i = 0; i < variants.size(); ++i) {
    // The Set test sends its first variant whatever the status.
    if ((i > 0 || !set) && !status.Passes()) break;
    const InvalidFeatureRequest& v = variants[i];
    const uint8_t index = v.noInterface ? static_cast<uint8_t>(past) : number;
    const RETURN_CODE s = services.requests(
        ClassRequestRecord(set ? kSetFeature : kClearFeature, v.valueLow, v.valueHigh, index, false, nullptr, 0));
    // Anything but a STALL counts against the device, an acceptance as well as a time-out or
    // another error.
    if (s != kStalled) {
      if (set) {
        SetVariantLine(log, i, false, number, past);
      } else {
        ClearVariantLine(log, i, false, past);
      }
      log.AssertPhdc(62);
      status.Fail();
    }
    // Skips the exchange once the status has failed; the check at the top of the next round then
    // ends the loop. A Set run that begins with a failed status thus sends its first variant,
    // skips the exchange and stops at the second.
    if (!status.Passes()) continue;
    if (!ResultOk(GetMdsObjectData(log, pipes, preamble))) {
      if (set) {
        SetVariantLine(log, i, true, number, past);
      } else {
        ClearVariantLine(log, i, true, past);
      }
      status.Fail();
    }
  }
}

}  // namespace

// Creates the request, deals with data the device already has pending, writes the request and
// reads the answer. The preamble flag goes to all three pipe steps, so it has to match the state
// of the feature on the device. The first negative code is returned at once.
RETURN_CODE GetMdsObjectData(PhdcLog& log, const BulkExchange& pipes, bool preamble) {
  std::array<uint8_t, kRequestBufferSize> request{};
  // Goes in as the capacity of the buffer and comes back as the length of the message, which is
  // what BulkWrite sends.
  uint32_t length = kRequestBufferSize;
  if (IEEE20601_CreateMessage(static_cast<int32_t>(kDataMessage), request.data(), &length) != 0) {
    log.AssertPhdc(88);
    return kFailed;
  }
  RETURN_CODE r = HandlePendingData(log, pipes, preamble);
  if (r < 0) return r;
  r = BulkWrite(log, pipes, request.data(), length, preamble);
  if (r < 0) return r;
  return ReadDataMessages(log, pipes, preamble);
}

// A false PreambleHead means there is nothing to test on this interface or it could not be set up,
// and r already holds the code to return.
RETURN_CODE SetClearFeatureRequest(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                   uint8_t number) {
  RETURN_CODE r = 0;
  if (!PreambleHead(log, services, number, r, kNot11073, false)) return r;
  const BulkExchange pipes = services.pipes();
  // The association response goes behind a preamble once SET_FEATURE has
  // switched the feature on.
  bool preamble = true;
  if (!AssociateOrReport(log, pipes, number, true, r)) {
    // No association was made, so the tail is told so, but the feature is on by now and is passed
    // as true to have it cleared.
    PreambleTail(log, services, pipes, number, true, false, false, r);
    return r;
  }
  // The exchange with preambles, then CLEAR_FEATURE and the same exchange without.
  r = MdsRequestChain(log, pipes, number, true);
  if (r >= 0) r = ClearPreambleFeature(log, services.requests, number);
  if (r >= 0) {
    // Changed only after CLEAR_FEATURE succeeded. If the first exchange or the clearing fails, the
    // flag stays true and the tail still treats the feature as on.
    preamble = false;
    r = PendingDataThenMdsRequestChain(log, pipes, number, false);
  }
  if (!ResultOk(r)) status.Fail();
  // The abort with the feature as it is now; a feature still on is cleared after it.
  PreambleTail(log, services, pipes, number, preamble, false, true, r);
  return r;
}

// Every way out returns the code of the descriptor lookup; a missing STALL shows up in the status
// alone. An interface that does support the feature is skipped without touching the status.
RETURN_CODE SetClearFeatureNotSupported(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                        uint8_t number) {
  uint8_t capable = 0;
  const RETURN_CODE r = services.classFunction(capable);
  if (r < 0) {
    status.Fail();
    return r;
  }
  if (capable != 0) {
    log.Info("Meta-Data message preamble implemented for interface num 0x%x, skipping the test\n", number);
    return r;
  }
  // Only a STALL is a refusal: an acceptance, a time-out or another failure is not.
  if (status.Passes() && SetPreambleFeature(log, services.requests, number) != kStalled) {
    log.Info("Set Feature request for Meta-Data Preamble failed to return a STALL, when the feature is not supported "
             "for interface num 0x%x\n",
             number);
    log.AssertPhdc(53);
    status.Fail();
    return r;
  }
  // Not reached if SET_FEATURE was sent and not refused. With a status that had already failed,
  // SET_FEATURE is left out but this request is still sent.
  if (ClearPreambleFeature(log, services.requests, number) != kStalled) {
    log.Info("Clear Feature request for Meta-Data Preamble failed to return a STALL, when the feature is not supported "
             "for interface num 0x%x\n",
             number);
    log.AssertPhdc(53);
    status.Fail();
  }
  return r;
}

RETURN_CODE SetFeatureErrors(PhdcLog& log, RunningStatus& status, const InterfaceServices& services, uint8_t number) {
  RETURN_CODE r = 0;
  if (!PreambleHead(log, services, number, r, kNot11073, false)) return r;
  const BulkExchange pipes = services.pipes();
  const bool associated = AssociateOrReport(log, pipes, number, false, r);
  if (associated) SendInvalidVariants(log, status, services, pipes, number, true, false);
  // Runs whether or not the association succeeded, and associated tells it which. The feature is
  // passed as off because this test never sends a valid SET_FEATURE.
  PreambleTail(log, services, pipes, number, false, false, associated, r);
  return r;
}

// Associates without preambles first and switches the feature on afterwards. The exchange after
// each invalid request then uses preambles, so a device that wrongly cleared the feature no longer
// matches what the test sends and expects.
RETURN_CODE ClearFeatureErrors(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                               uint8_t number) {
  RETURN_CODE r = 0;
  if (!PreambleHead(log, services, number, r, kNot11073, false)) return r;
  const BulkExchange pipes = services.pipes();
  const bool associated = AssociateOrReport(log, pipes, number, false, r);
  bool preamble = false;
  if (associated) {
    // The invalid CLEAR_FEATUREs must leave the feature on.
    preamble = ResultOk(SetPreambleFeature(log, services.requests, number));
    if (!preamble) status.Fail();
    // If SET_FEATURE failed, the status has failed too, and the clear variants check it before the
    // first one, so none is sent.
    SendInvalidVariants(log, status, services, pipes, number, false, preamble);
  }
  PreambleTail(log, services, pipes, number, preamble, false, associated, r);
  return r;
}

// Uses endpoint 0 alone, with no association and no pipes. The returned code is the same whether
// or not the device refused, so the verdict rests on the status.
RETURN_CODE InvalidClassRequest(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                uint8_t number) {
  if (services.requests(ClassRequestRecord(kUndefinedRequest, 0x01, 0x01, number, false, nullptr, 0)) != kStalled) {
    log.Error("Invalid class request did not result in a STALL, interface num 0x%x\n", number);
    log.AssertPhdc(66);
    status.Fail();
  }
  return kFirstInterfaceOnly;
}

}  // namespace phdc

// Returns kInvalid before anything is sent if the context yields no logger or an endpoint is null.
// Any non-zero preamble value means that preambles are in use.
RETURN_CODE PhdcHelper_GetMdsObjectData(tagKX_IOPTRS* context, CPHDCEndPoint* in, CPHDCEndPoint* out,
                                        uint8_t preamble) {
  KXLogger* logger = phdc::ValidContextLogger(context);
  if (logger == nullptr || in == nullptr || out == nullptr) return phdc::kInvalid;
  phdc::LoggerPhdcLog log(logger);
  return phdc::GetMdsObjectData(log, phdc::EndpointExchange(context, in, out), preamble != 0);
}
