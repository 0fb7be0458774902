// The communicating tests, one PHDC interface at a time.
#include <algorithm>
#include <array>
#include <cstring>

#include <medexchange/MedExchange.h>

#include "healthtests/communication_tests.h"
#include "healthtests/descriptor_tests.h"

namespace phdc {

namespace {

// Runs the tests that talk to the device, one PHDC interface per call, and walks them over a
// configuration block. The tests that use the bulk pipes check the descriptors first, make the
// endpoints, associate, exchange messages, then abort and release; once made, the endpoints are
// released on each way out. A verdict travels by two channels: the RunningStatus, which carries
// over from interface to interface, and the returned RETURN_CODE. WalkInterfaceResults stops at a
// failure in either one.
constexpr const char* kNoInterrupt = "Interrupt endpoint is not found for the interface num(0x%x), skipping the test\n";
constexpr uint32_t kExchangeBufferSize = 1024;

// Some negative results carry the warning bit, 0xC0000000 for example: they stop a chain of steps
// but do not count as failures.
bool CarriesWarning(RETURN_CODE rc) { return (static_cast<uint32_t>(rc) & 0x40000000u) != 0; }

}  // namespace

// The data format check: false when the interface is done (a missing class
// function descriptor, or a format other than 11073 with its skip line).
bool Is11073(PhdcLog& log, const InterfaceServices& services, uint8_t number, RETURN_CODE& r, const char* skipLine) {
  uint8_t is11073 = 0;
  r = services.dataFormat(is11073);
  // A negative `r` goes back through the test and ends the walk, while a format other than 11073
  // leaves `r` non-negative, so the walk moves on to the next interface.
  if (r < 0) return false;
  if (is11073 == 0) {
    // `skipLine` is itself the format string, so it must hold exactly one conversion, for the
    // interface number.
    log.Info(skipLine, number);
    return false;
  }
  return true;
}

// The bulk endpoints made; false (with whatever was made released) when
// they are not.
bool OpenBulk(const InterfaceServices& services, RETURN_CODE& r) {
  r = services.openBulk();
  if (ResultOk(r)) return true;
  // Released here, so a caller that gets false just returns `r`.
  services.release();
  return false;
}

// The head of the preamble tests: the interface implements the feature, its
// format is 11073 and its bulk endpoints are made.
bool PreambleHead(PhdcLog& log, const InterfaceServices& services, uint8_t number, RETURN_CODE& r,
                  const char* skipLine, bool announce, bool openBulk) {
  uint8_t capable = 0;
  r = services.classFunction(capable);
  if (r < 0) return false;
  if (capable == 0) {
    log.Info("  Meta-Data message preamble not implemented for interface num 0x%x, skipping the test\n", number);
    return false;
  }
  if (announce) log.Info("  Meta-Data message preamble detected for interface num 0x%x", number);
  // The descriptor checks come before any endpoint is made, so these early returns have nothing to
  // release.
  if (!Is11073(log, services, number, r, skipLine)) return false;
  // With `openBulk` false the caller makes the endpoints itself; NoMetaDataWhenCleared needs to
  // send a request before that.
  return !openBulk || OpenBulk(services, r);
}

// The tail of the preamble tests: the abort (unless the association
// failed), the feature cleared when the test switched it on, the endpoints
// released. `r` becomes the abort's result.
void PreambleTail(PhdcLog& log, const InterfaceServices& services, const BulkExchange& pipes, uint8_t number,
                  bool switchedOn, bool abortFailureAtInfo, bool associated, RETURN_CODE& r) {
  // Without an association `r` is left alone, so the association's own failure is what the test
  // returns.
  if (associated) {
    // The abort needs a preamble as long as the feature is on, so it must go out before the
    // feature is cleared below.
    r = SendAbort(log, pipes, switchedOn);
    if (!ResultOk(r)) {
      if (abortFailureAtInfo) {
        log.Info(kAbortFailed, number);
      } else {
        log.Warning(kAbortFailed, number);
      }
      log.AssertPhdc(83);
    }
  }
  // The result is dropped to keep the abort's in `r`; ClearPreambleFeature logs its own failure.
  if (switchedOn) (void)ClearPreambleFeature(log, services.requests, number);
  services.release();
}

// The association of the preamble tests; false after its failure lines.
bool AssociateOrReport(PhdcLog& log, const BulkExchange& pipes, uint8_t number, bool switchOn, RETURN_CODE& r) {
  r = Associate(log, pipes, switchOn);
  // Stricter than ResultOk: a negative result with the warning bit also counts as a failed
  // association here.
  if (r >= 0) return true;
  log.Error(kAssociationFailed, number);
  log.AssertPhdc(82);
  return false;
}

// `request.length` goes in as the room in the buffer and is afterwards the message size that
// SendMdsRequest writes. It must be set again before each creation.
bool BuildMdsRequest(PhdcLog& log, uint8_t number, MdsRequest& request, RETURN_CODE& r) {
  request.length = kRequestBufferSize;
  if (IEEE20601_CreateMessage(static_cast<int32_t>(kDataMessage), request.bytes.data(), &request.length) == 0)
    return true;
  log.Error("11073 Data message creation failed for interface num 0x%x\n", number);
  log.AssertPhdc(88);
  // Sets the sign bit, so an `r` of 0 becomes 0x80000000 and the steps that follow skip
  // themselves.
  r = static_cast<RETURN_CODE>(static_cast<uint32_t>(r) | 0x80000000u);
  return false;
}

void ServePendingData(PhdcLog& log, const BulkExchange& pipes, uint8_t number, bool preamble, RETURN_CODE& r) {
  // A negative `r` from an earlier step passes through untouched, which lets the chains call their
  // steps one after another and return the first failure.
  if (r < 0) return;
  r = HandlePendingData(log, pipes, preamble);
  if (!ResultOk(r)) log.Error("Error occured while handling the data messages on Bulk-IN endpoint, interface 0x%x\n", number);
}

void SendMdsRequest(PhdcLog& log, const BulkExchange& pipes, uint8_t number, const MdsRequest& request, bool preamble,
                    RETURN_CODE& r) {
  if (r < 0) return;
  r = BulkWrite(log, pipes, request.bytes.data(), request.length, preamble);
  if (!ResultOk(r)) log.Error("Failed to send MDS request message to the device on Bulk endpoint, interface 0x%x\n", number);
}

// Builds the request, serves what the device has pending, sends the request and reads the answer.
// If the creation fails, `r` is 0x80000000: nothing is served, SendMdsRequest returns at once, the
// read is skipped and that value is returned.
RETURN_CODE MdsRequestChain(PhdcLog& log, const BulkExchange& pipes, uint8_t number, bool preamble) {
  MdsRequest request;
  RETURN_CODE r = 0;
  if (BuildMdsRequest(log, number, request, r)) ServePendingData(log, pipes, number, preamble, r);
  SendMdsRequest(log, pipes, number, request, preamble, r);
  if (r >= 0) r = ReadDataMessages(log, pipes, preamble);
  return r;
}

// Differs from MdsRequestChain in its order: pending data is served before the request is built,
// so a failure there ends the chain without a creation attempt or its log row.
RETURN_CODE PendingDataThenMdsRequestChain(PhdcLog& log, const BulkExchange& pipes, uint8_t number, bool preamble) {
  MdsRequest request;
  RETURN_CODE r = 0;
  ServePendingData(log, pipes, number, preamble, r);
  if (r >= 0) BuildMdsRequest(log, number, request, r);
  SendMdsRequest(log, pipes, number, request, preamble, r);
  if (r >= 0) r = ReadDataMessages(log, pipes, preamble);
  return r;
}

RETURN_CODE BulkCommunication(PhdcLog& log, RunningStatus& status, const InterfaceServices& services, uint8_t number) {
  RETURN_CODE r = 0;
  if (!Is11073(log, services, number, r, kNot11073) || !OpenBulk(services, r)) return r;
  const BulkExchange pipes = services.pipes();
  // Kept apart from `r`, which becomes the abort's result; a failed association reaches the walk
  // through the status instead.
  const RETURN_CODE association = Associate(log, pipes, false);
  if (association >= 0) {
    log.Info("Agent association successful.");
  } else {
    log.Error(kAssociationFailed, number);
    log.AssertPhdc(82);
    // An association result of 0xC0000000 is negative but carries the warning bit: it logs the
    // lines above and leaves the status as it was.
    if (!ResultOk(association)) status.Fail();
  }
  // The abort goes also after a failed association.
  r = SendAbort(log, pipes, false);
  // Logged as a warning, but the negative `r` is still returned, and WalkInterfaceResults fails
  // the status on it.
  if (!ResultOk(r)) {
    log.Warning(kAbortFailed, number);
    log.AssertPhdc(83);
  } else {
    log.Info("PHDC Device association abort succeeded.");
  }
  services.release();
  return r;
}

RETURN_CODE InterruptCommunication(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                   uint8_t number) {
  RETURN_CODE r = 0;
  if (!Is11073(log, services, number, r, kNot11073) || !OpenBulk(services, r)) return r;
  bool found = false;
  // Opened before the association, so an interface without an interrupt endpoint is skipped before
  // any message is exchanged and needs no abort.
  r = services.openInterrupt(found);
  if (r < 0) {
    status.Fail();
    services.release();
    return r;
  }
  if (!found) {
    log.Info(kNoInterrupt, number);
    services.release();
    // `r` is not negative here, so the walk goes on to the next interface.
    return r;
  }
  const BulkExchange pipes = services.pipes();
  r = Associate(log, pipes, false);
  if (r < 0) {
    log.Error(kAssociationFailed, number);
    log.AssertPhdc(82);
    services.release();
    return r;
  }
  std::array<uint8_t, kInterruptBufferSize> data{};
  // Goes in as the room in `data` and is read back as the number of bytes received.
  uint32_t count = kInterruptBufferSize;
  const RETURN_CODE read = services.readInterrupt(data.data(), count);
  // A read that succeeds with no bytes counts as a failure too. The content is not examined here;
  // NoPreambleOnInterrupt does that.
  if ((static_cast<uint32_t>(read) & 0x80000000u) == 0 && count != 0) {
    log.Info("Received data on an interrupt endpoint, interface 0x%x\n", number);
  } else {
    log.Error("Failure reading data on an Interrupt IN endpoint, interface 0x%x\n", number);
    log.AssertPhdc(1);
    // Recorded without returning, so the abort and the release below still run.
    status.Fail();
  }
  r = SendAbort(log, pipes, false);
  if (r < 0 && !CarriesWarning(r)) {
    log.Warning(kAbortFailed, number);
    log.AssertPhdc(83);
  }
  services.release();
  return r;
}

// Asks for the data status twice: before the association response, when no bit may be set, and
// after the MDS object request, when the Bulk-IN endpoint's bit must be. `s` holds the last
// request or transfer result and, with the status, gates each step; a failed step therefore falls
// through to the abort. `r` ends as the abort's result.
RETURN_CODE DataStatusExchange(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                               uint8_t number) {
  RETURN_CODE r = 0;
  if (!Is11073(log, services, number, r, kNot11073) || !OpenBulk(services, r)) return r;
  const BulkExchange pipes = services.pipes();
  // Waits for the association request without answering it, which Associate would do. That leaves
  // the device in the state the first status request needs.
  r = WaitForAssociationWithRetries(log, pipes);
  if (r < 0) {
    log.Error("PHDC Device failed to issue an association request on interface num 0x%x\n", number);
    log.AssertPhdc(82);
    services.release();
    return r;
  }
  std::array<uint8_t, kExchangeBufferSize> buffer{};
  uint32_t length = kExchangeBufferSize;
  uint16_t bitmap = 0;
  // Nothing is pending while the device waits for the association response.
  RETURN_CODE s = GetDataStatus(log, pipes.requests, number, bitmap);
  if (s >= 0) {
    // The status check keeps this verdict from being added to a status that has already failed.
    if (status.Passes() && bitmap != 0) {
      log.Error("Invalid bitmap received(0x%x) for a Get Data Status request on interface num 0x%x. Expected value "
                "0x0\n",
                bitmap, number);
      status.Fail();
      log.AssertPhdc(67);
    }
    if (status.Passes()) {
      // `length` is both room and result, so it is set back to the full buffer before each
      // creation and read; a value left from a shorter message would shrink the room.
      length = kExchangeBufferSize;
      if (IEEE20601_CreateMessage(static_cast<int32_t>(kAssociationResponse), buffer.data(), &length) != 0) {
        log.Error("Association response message creation failed for interface num 0x%x\n", number);
        log.AssertPhdc(88);
        status.Fail();
      }
    }
    if (status.Passes()) {
      s = BulkWrite(log, pipes, buffer.data(), length, false);
      if (!ResultOk(s)) {
        log.Error("Host failed to send the Association response message on interface num 0x%x\n", number);
        status.Fail();
      }
    }
    // Tells a message that could not be built from one handed to BulkWrite: after a failed
    // creation `s` is still non-negative and would let the next steps run.
    bool requestSent = false;
    if (s >= 0 && status.Passes()) {
      length = kExchangeBufferSize;
      if (IEEE20601_CreateMessage(static_cast<int32_t>(kDataMessage), buffer.data(), &length) != 0) {
        log.Error("11073 Data message creation failed for interface num 0x%x\n", number);
        log.AssertPhdc(88);
      } else {
        s = BulkWrite(log, pipes, buffer.data(), length, false);
        if (!ResultOk(s)) log.Error("Host failed to send the Get MDS object request message on interface num 0x%x\n", number);
        requestSent = true;
      }
    }
    // The answer to the request is pending until the host reads it.
    if (requestSent && s >= 0 && status.Passes()) {
      // Gives the device time to have its answer pending before it is asked about it.
      services.pause(kDataStatusPauseMs);
      const uint8_t n = pipes.inNumber;
      s = GetDataStatus(log, pipes.requests, number, bitmap);
      // With Bulk-IN endpoint 2 the mask is 1 << 2, so 0x0004 or 0x0006 passes and 0x0002 does
      // not; other bits are not judged. The bitmap has 16 bits, hence the limit on `n`.
      const bool shown = n < 16 && (bitmap & (1u << n)) != 0;
      if (s >= 0 && !shown) {
        log.Error("Invalid endpoint(0x%x) bitmap(0x%x) received for a Get Data Status request on interface num 0x%x.\n",
                  n, bitmap, number);
        status.Fail();
        log.AssertPhdc(67);
      }
    }
    if (requestSent && s >= 0 && status.Passes()) {
      length = kExchangeBufferSize;
      // Has to follow the second status request, since reading the answer would take away the
      // pending data that request looks for.
      s = pipes.read(buffer.data(), length, "Waiting for data on Bulk-IN endpoint");
      if (s >= 0) {
        uint32_t kind = 0;
        // The length reported by the read is capped at the buffer's size, so the message is not
        // parsed past its end.
        if (IEEE20601_GetMessageType(buffer.data(), std::min(length, kExchangeBufferSize), &kind) != 0) {
          log.Error("Failed to get the 11073 message type, interface num 0x%x\n", number);
          log.AssertPhdc(88);
          status.Fail();
        } else if (kind != kDataMessage) {
          status.Fail();
          log.Error("Received a unknown message type while expecting a data message on interface num 0x%x\n", number);
          log.AssertPhdc(88);
        }
      }
    }
  }
  // Sent after failures above as well, so the device is not left waiting in a half-finished
  // association.
  r = SendAbort(log, pipes, false);
  if (!ResultOk(r)) {
    log.Warning(kAbortFailed, number);
    log.AssertPhdc(83);
  }
  services.release();
  return r;
}

// Uses endpoint 0 alone, so it takes a sender and has no endpoints to make or release. Both
// returns are 0: the verdict goes through the status, which also stops the walk.
RETURN_CODE DataStatusErrors(PhdcLog& log, RunningStatus& status, const RequestSender& send, uint8_t number,
                             uint8_t interfaces) {
  // A compliant device stalls both; anything else (an answer included) fails it.
  std::array<uint8_t, 2> answer{};
  // The same request as GetDataStatus sends, but with wValue 0x0001 in place of 0.
  if (send(ClassRequestRecord(0x00, 0x01, 0x00, number, true, answer.data(), 2)) != kStalled) {
    log.Error("Invalid Get Data Status Control Request(invalid wValue) did not result in a STALL, interface 0x%x\n",
              number);
    log.AssertPhdc(69);
    status.Fail();
    return 0;
  }
  // Names an interface the configuration lacks: with 2 interfaces, numbered 0 and 1, wIndex is 3.
  const uint8_t noInterface = static_cast<uint8_t>(interfaces + 1);
  if (send(ClassRequestRecord(0x00, 0x00, 0x00, noInterface, true, answer.data(), 2)) != kStalled) {
    log.Error("Invalid Get Data Status Control Request(invalid wIndex) did not result in a STALL, interface 0x%x\n",
              number);
    log.AssertPhdc(69);
    status.Fail();
  }
  return 0;
}

RETURN_CODE MetaDataOffByDefault(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                 uint8_t number) {
  RETURN_CODE r = 0;
  // An interface that does not implement the feature is skipped, as it has no default setting to
  // examine.
  if (!PreambleHead(log, services, number, r, kNot11073, false)) return r;
  const BulkExchange pipes = services.pipes();
  const bool associated = AssociateOrReport(log, pipes, number, false, r);
  // The MDS object request, its pending data served first; the feature was
  // never switched on, so no preamble may come with the answer.
  if (associated && !ResultOk(MdsRequestChain(log, pipes, number, false))) status.Fail();
  // `r` is overwritten with the abort's result here, which is why a failed chain was put into the
  // status above.
  PreambleTail(log, services, pipes, number, false, false, associated, r);
  return r;
}

RETURN_CODE NoMetaDataWhenCleared(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                  uint8_t number) {
  (void)status;
  RETURN_CODE r = 0;
  if (!PreambleHead(log, services, number, r, kNot11073, false, false)) return r;
  // Sent before the bulk endpoints are made, so a failure can return without releasing anything. A
  // STALL is returned as a negative result too and ends the test.
  r = ClearPreambleFeature(log, services.requests, number);
  if (!ResultOk(r)) return r;
  if (!OpenBulk(services, r)) return r;
  const BulkExchange pipes = services.pipes();
  // A preamble ahead of the association request fails the association.
  const bool associated = AssociateOrReport(log, pipes, number, false, r);
  // The feature is already off, so the abort goes without a preamble and no second clear is sent.
  PreambleTail(log, services, pipes, number, false, false, associated, r);
  return r;
}

RETURN_CODE NoPreambleOnInterrupt(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                  uint8_t number) {
  RETURN_CODE r = 0;
  if (!PreambleHead(log, services, number, r,
                    "  PHDC Data and Messaging Format is not 11073 for interface num 0x%x, skipping the test\n", true))
    return r;
  const BulkExchange pipes = services.pipes();
  // Passing true makes the association switch the preamble feature on, so the interrupt data is
  // read while preambles are in force on the bulk pipes.
  const bool associated = AssociateOrReport(log, pipes, number, true, r);
  if (associated) {
    bool found = false;
    // Kept apart from `r`, which PreambleTail replaces with the abort's result.
    RETURN_CODE step = services.openInterrupt(found);
    if (step < 0) {
      status.Fail();
    } else if (!found) {
      log.Info(kNoInterrupt, number);
      log.AssertPhdc(1);
    } else {
      // Zero-filled: a short read is never judged on what the buffer held.
      std::array<uint8_t, kInterruptBufferSize> data{};
      uint32_t length = kInterruptBufferSize;
      step = services.readInterrupt(data.data(), length);
      // No data proves nothing about preambles, so an empty read is a failure and not a pass.
      if (step < 0 || length == 0) {
        log.Error("Failure reading data on an Interrupt IN endpoint, interface num 0x%x\n", number);
        log.AssertPhdc(1);
        status.Fail();
      } else {
        log.Info("Received data on an interrupt endpoint, interface num 0x%x\n", number);
        // Compares the 16 signature bytes and leaves out the string's terminator, which is not
        // sent. The buffer must hold at least that many bytes.
        if (std::memcmp(data.data(), kPreambleSignature, kSignatureSize) == 0) {
          log.Error("Meta-Data preamble message received on an interrupt endpoint, interface num 0x%x\n", number);
          log.AssertPhdc(28);
        }
      }
    }
  }
  // The feature was switched on by the association's request, also when the
  // association then failed: it is cleared again.
  PreambleTail(log, services, pipes, number, true, true, associated, r);
  return r;
}

// Calls `body` for one PHDC interface after another until the status no longer passes, a result is
// negative or no interface is left. A test that skips an interface must return a non-negative
// result, or the interfaces behind it are not examined.
void WalkInterfaceResults(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block, const InterfaceBody& body,
                          const std::function<void()>& beforeFirst) {
  uint16_t remaining = 0;
  const uint8_t* interface = FirstPhdcInterface(log, status, block, remaining);
  if (interface == nullptr) return;
  // Runs once, and not at all for a block without a PHDC interface.
  if (beforeFirst) beforeFirst();
  RETURN_CODE last = 0;
  for (;;) {
    last = body(interface, remaining);
    if (!status.Passes() || last < 0) break;
    // `remaining` belongs to the current position and is lowered by the step, so the two must be
    // carried forward together.
    interface = NextPhdcInterface(log, interface, remaining);
    if (interface == nullptr) break;
  }
  // The last result is enough, because any negative one ends the loop at once. 0x80004008 fails
  // the status; 0xC0000000 ends the walk but carries the warning bit and does not.
  if (last < 0 && !CarriesWarning(last)) status.Fail();
}

}  // namespace phdc
