// The preamble content and stall tests, one PHDC interface at a time.
#include "healthtests/preamble_tests.h"

namespace phdc {

namespace {

constexpr const char* kPreambleNotSent = "Failed to send an Meta-Data preamble message on Bulk-OUT endpoint, interface 0x%x\n";
constexpr const char* kBulkOutNotCleared = "Failed to clear the STALL on the Bulk OUT endpoint, interface 0x%x\n";
constexpr const char* kNoStallOnZeroTransfers =
    "Invalid response from PHDC Device. Failed to issue a STALL when an invalid NumTransfers value is used, interface "
    "0x%x\n";
constexpr const char* kWriteText = "Sending data on Bulk-OUT endpoint";
constexpr uint32_t kHaltCleared = 42;

// What a halt check reports when the transfer is not STALLed, and when the
// halt it caused cannot be cleared.
struct HaltLines {
  const char* noStall;
  uint32_t row;
  const char* notCleared;
};

// The first `n` bytes of the request on Bulk-OUT must end with a STALL
// (only that result counts; a time-out or an abort does not), and the halt
// is then cleared. A missing STALL fails the status, as does a halt that is
// not cleared. `r` is the transfer's, then the clear's result.
void HaltCheck(PhdcLog& log, RunningStatus& status, const InterfaceServices& services, const BulkExchange& pipes,
               uint8_t number, const MdsRequest& request, uint32_t n, const HaltLines& lines, RETURN_CODE& r) {
  uint32_t length = n;
  r = pipes.write(request.bytes.data(), length, kWriteText);
  if (r != kStalled) {
    log.Error(lines.noStall, number);
    status.Fail();
    log.AssertPhdc(lines.row);
    return;
  }
  r = services.clearOutHalt();
  if (!ResultOk(r)) {
    log.Error(lines.notCleared, number);
    log.AssertPhdc(kHaltCleared);
    status.Fail();
  }
}

// The head and the association with the feature switched on; false when the
// interface is done (the tail already run after a failed association).
bool StartWithFeature(PhdcLog& log, const InterfaceServices& services, uint8_t number, RETURN_CODE& r,
                      BulkExchange& pipes) {
  if (!PreambleHead(log, services, number, r, kNot11073, false)) return false;
  pipes = services.pipes();
  if (AssociateOrReport(log, pipes, number, true, r)) return true;
  PreambleTail(log, services, pipes, number, true, false, false, r);
  return false;
}

// The request built and what is pending served, with preambles.
RETURN_CODE PrepareRequest(PhdcLog& log, const BulkExchange& pipes, uint8_t number, MdsRequest& request) {
  RETURN_CODE r = 0;
  if (BuildMdsRequest(log, number, request, r)) ServePendingData(log, pipes, number, true, r);
  return r;
}

}  // namespace

RETURN_CODE ValidMetaDataPreamble(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                  uint8_t number) {
  RETURN_CODE r = 0;
  BulkExchange pipes;
  if (!StartWithFeature(log, services, number, r, pipes)) return r;
  if (!ResultOk(MdsRequestChain(log, pipes, number, true))) status.Fail();
  PreambleTail(log, services, pipes, number, true, false, true, r);
  return r;
}

RETURN_CODE ValidNumTransfers(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                              uint8_t number) {
  RETURN_CODE r = 0;
  BulkExchange pipes;
  if (!StartWithFeature(log, services, number, r, pipes)) return r;
  RETURN_CODE m = MdsRequestChain(log, pipes, number, true);
  // A second exchange: each answer starts with a preamble of its own.
  if (m >= 0) {
    MdsRequest request;
    BuildMdsRequest(log, number, request, m);
    SendMdsRequest(log, pipes, number, request, true, m);
    if (m >= 0) m = ReadDataMessages(log, pipes, true);
  }
  if (!ResultOk(m)) status.Fail();
  PreambleTail(log, services, pipes, number, true, false, true, r);
  return r;
}

RETURN_CODE StallOnMissingPreamble(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                   uint8_t number) {
  RETURN_CODE r = 0;
  BulkExchange pipes;
  if (!StartWithFeature(log, services, number, r, pipes)) return r;
  MdsRequest request;
  RETURN_CODE m = PrepareRequest(log, pipes, number, request);
  // The request without its preamble although the feature is on; the
  // device takes it as a bad preamble, and must STALL what follows.
  SendMdsRequest(log, pipes, number, request, false, m);
  if (m >= 0) {
    HaltCheck(log, status, services, pipes, number, request, kStalledHeadBytes,
              {"Invalid response from PHDC Device. Failed to issue a STALL when a meta-data preamble is not sent with a "
               "message, interface 0x%x\n",
               39,
               "Failed to clear the STALL on the endpoint. STALL is a result of invalid data request, interface "
               "0x%x\n"},
              m);
  }
  if (!ResultOk(m)) status.Fail();
  PreambleTail(log, services, pipes, number, true, false, true, r);
  return r;
}

RETURN_CODE StallOnInvalidLatency(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                  uint8_t number) {
  RETURN_CODE r = 0;
  BulkExchange pipes;
  if (!StartWithFeature(log, services, number, r, pipes)) return r;
  MdsRequest request;
  RETURN_CODE m = PrepareRequest(log, pipes, number, request);
  if (m >= 0) {
    // The endpoint carries the invalid bitmap for this one preamble only.
    const uint8_t kept = services.swapOutLatency(kInvalidLatencyBits);
    m = SendPreamble(log, services.pipes(), 1);
    (void)services.swapOutLatency(kept);
    if (!ResultOk(m)) log.Error(kPreambleNotSent, number);
  }
  // A failure to build, serve or send is logged by its step; this test
  // fails only on what the device does with the bad preamble.
  if (m >= 0)
    HaltCheck(log, status, services, pipes, number, request, request.length,
              {"Invalid response from PHDC Device. Failed to issue a STALL when an invalid latency reliability value "
               "is used, interface 0x%x\n",
               40, kBulkOutNotCleared},
              m);
  PreambleTail(log, services, pipes, number, true, false, true, r);
  return r;
}

RETURN_CODE StallOnZeroTransfers(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                 uint8_t number) {
  RETURN_CODE r = 0;
  BulkExchange pipes;
  if (!StartWithFeature(log, services, number, r, pipes)) return r;
  MdsRequest request;
  RETURN_CODE m = PrepareRequest(log, pipes, number, request);
  if (m >= 0) {
    m = SendPreamble(log, pipes, 0);
    if (!ResultOk(m)) log.Error(kPreambleNotSent, number);
  }
  if (m >= 0)
    HaltCheck(log, status, services, pipes, number, request, request.length, {kNoStallOnZeroTransfers, 41, kBulkOutNotCleared},
              m);
  if (!ResultOk(m)) status.Fail();
  PreambleTail(log, services, pipes, number, true, false, true, r);
  return r;
}

RETURN_CODE MessagesAfterStall(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                               uint8_t number) {
  RETURN_CODE r = 0;
  if (!PreambleHead(log, services, number, r, kNot11073, false)) return r;
  const BulkExchange pipes = services.pipes();
  r = Associate(log, pipes, true);
  if (!ResultOk(r)) {
    log.Error(kAssociationFailed, number);
    log.AssertPhdc(82);
    status.Fail();
    PreambleTail(log, services, pipes, number, true, false, false, r);
    return r;
  }
  // Each step runs while the status passes; each failure fails it.
  if (!ResultOk(HandlePendingData(log, pipes, true))) {
    log.Error("Error occured while handling the data messages on Bulk-IN endpoint, interface 0x%x\n", number);
    status.Fail();
  }
  if (status.Passes() && !ResultOk(SendPreamble(log, pipes, 0))) {
    log.Error("Failed to send an Meta-Data preamble message on Bulk-OUT endpoint\n");
    status.Fail();
  }
  MdsRequest request;
  RETURN_CODE m = 0;
  if (status.Passes() && !BuildMdsRequest(log, number, request, m)) status.Fail();
  if (status.Passes()) {
    HaltCheck(log, status, services, pipes, number, request, request.length,
              {kNoStallOnZeroTransfers, 41, kBulkOutNotCleared}, m);
  }
  // After the clear the host's first transfer is a preamble again, and so
  // must be the device's answer.
  if (status.Passes() && !BuildMdsRequest(log, number, request, m)) status.Fail();
  if (status.Passes() && !ResultOk(BulkWrite(log, pipes, request.bytes.data(), request.length, true))) {
    log.Error("Host failed to send a Get MDS object message after clearing STALL on endpoint, interface 0x%x\n",
              number);
    log.AssertPhdc(48);
    status.Fail();
  }
  if (status.Passes() && !ResultOk(ReadDataMessages(log, pipes, true))) {
    log.Error("Failed to get a valid response for MDS object message request after clearing STALL on endpoint, "
              "interface 0x%x\n",
              number);
    log.AssertPhdc(47);
    status.Fail();
  }
  PreambleTail(log, services, pipes, number, true, false, true, r);
  return r;
}

}  // namespace phdc
