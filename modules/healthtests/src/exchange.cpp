// The 11073 exchange over the bulk pipes.
#include <algorithm>
#include <bit>
#include <cstring>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <desckit/usb_helper.h>
#include <medexchange/MedExchange.h>
#include <probeservices/device_helpers.h>

#include "healthtests/endpoints.h"
#include "healthtests/exchange.h"

namespace phdc {

namespace {

constexpr const char* kReadText = "Waiting for data on Bulk-IN endpoint";
constexpr const char* kWriteText = "Sending data on Bulk-OUT endpoint";
// Limits how many data messages ReadDataMessages reads after one preamble, however many were
// announced.
constexpr uint32_t kMaxDataMessagesRead = 4;

// A failure that is not a warning: the caller does not go on with it.
bool HardFailure(RETURN_CODE rc) { return rc < 0 && (static_cast<uint32_t>(rc) & 0x40000000u) == 0; }
// Tests bit 30 alone. Among negative results it separates 0xC0000005, a warning, from 0x80000005,
// a hard failure.
bool WarningBit(RETURN_CODE rc) { return (static_cast<uint32_t>(rc) & 0x40000000u) != 0; }

// The length is compared first, so a short message is a plain mismatch and memcmp does not read
// past its end.
bool StartsWithSignature(const uint8_t* buffer, uint32_t length) {
  return length >= kSignatureSize && std::memcmp(buffer, kPreambleSignature, kSignatureSize) == 0;
}

// The kind of a received message; false (with its row) when MedExchange
// cannot tell.
bool KindOf(PhdcLog& log, const uint8_t* message, uint32_t length, uint32_t& kind) {
  if (IEEE20601_GetMessageType(message, length, &kind) == 0) return true;
  log.Error("Failed to get the 11073 message type\n");
  log.AssertPhdc(88);
  return false;
}

}  // namespace

// Rounds up to whole packets: with 64-byte packets, 64 bytes give 1 and 65 give 2. An unknown
// packet size of 0 counts a message as 1. The count travels in one byte, so a message must not
// need more than 255 packets.
uint8_t PreambleTransfers(uint32_t length, uint32_t maxPacket) {
  if (maxPacket == 0) return length == 0 ? 0 : 1;
  return static_cast<uint8_t>((length + maxPacket - 1) / maxPacket);
}

// The byte positions must agree with those ValidatePreamble reads: 16 for the number of transfers,
// 17 for the version, 18 for the latency and 19 for the size of the opaque data.
std::array<uint8_t, kPreambleSize> BuildPreamble(uint8_t transfers, uint8_t version, uint8_t latency) {
  std::array<uint8_t, kPreambleSize> preamble{};
  std::memcpy(preamble.data(), kPreambleSignature, kSignatureSize);
  preamble[16] = transfers;
  preamble[17] = version;
  preamble[18] = latency;
  preamble[19] = 0;  // no opaque data
  return preamble;
}

// A short message or a wrong signature ends the check at once, because the other fields then mean
// nothing. Faults in the fields are collected instead, so one bad preamble can raise several
// assertions before kFailed is returned.
RETURN_CODE ValidatePreamble(PhdcLog& log, const uint8_t* buffer, uint32_t length, uint32_t maxPacket) {
  if (buffer == nullptr || length == 0) return kInvalid;
  // A message shorter than a preamble is none: its fields are not there to judge.
  if (length < kPreambleSize) {
    log.Error("Meta-data message preamble of %u bytes is shorter than the %u bytes of a preamble\n", length,
              kPreambleSize);
    log.AssertPhdc(30);
    return kFailed;
  }
  if (!StartsWithSignature(buffer, length)) {
    log.Error("Invalid meta-data message preamble signature\n");
    log.AssertPhdc(31);
    return kFailed;
  }
  RETURN_CODE result = 0;
  if (buffer[16] == 0) {
    log.Warning("Meta-data message preamble bNumTransfers shall never be zero\n");
    log.AssertPhdc(32);
    result = kFailed;
  }
  // Byte 17 is the QoS encoding version, and 1 is the one value accepted.
  if (buffer[17] != 1) {
    log.Warning("Invalid meta-data message preamble signature. Expected(%d). Found(%d)\n", 1, buffer[17]);
    log.AssertPhdc(33);
    result = kFailed;
  }
  // Exactly one latency bit must be set: 0x08 passes, while 0x00 with no bit and 0x18 with two are
  // refused.
  const int bits = std::popcount(static_cast<unsigned>(buffer[18]));
  if (bits != 1) {
    log.Warning("Invalid number of bits(%d) set in bmLatencyReliability field for meta-data message\n", bits);
    log.AssertPhdc(34);
    result = kFailed;
  }
  // Unsigned: with a packet size below 21 no size is refused.
  if (buffer[19] > static_cast<uint32_t>(maxPacket - 21u)) {
    // With 64-byte packets the limit is 64 - 21 = 43, so 43 passes and 44 comes here. With 512 the
    // limit is 491, more than the byte can hold.
    log.Warning("Invalid bOpaqueDataSize value (0x%x) in meta-data message preamble message\n", buffer[19]);
    log.AssertPhdc(35);
    result = kFailed;
  }
  return result;
}

// Reads one message and accepts it when it is an association request. Neither retries nor answers;
// WaitForAssociationWithRetries and Associate build on it for that.
RETURN_CODE WaitForAssociationRequest(PhdcLog& log, const BulkExchange& pipes) {
  std::array<uint8_t, kMessageSize> message{};
  uint32_t length = kMessageSize;
  const RETURN_CODE rc = pipes.read(message.data(), length, "Waiting for Device Association");
  // Tested ahead of the general failure so that a silent device gets an error line but not
  // assertion 84.
  if (rc == kTimedOut) {
    log.Error("PHDC Bulk transfer read timed out; no message received\n");
    return kTimedOut;
  }
  if (!ResultOk(rc)) {
    log.Error("PHDC Bulk transfer read failed\n");
    log.AssertPhdc(84);
    return rc;
  }
  // An empty transfer is handed back with the result of the read; there is no message whose kind
  // could be checked.
  if (length == 0) return rc;
  uint32_t kind = 0;
  // The reported length is cut to the buffer size before the message is parsed.
  if (!KindOf(log, message.data(), std::min(length, kMessageSize), kind)) return kFailed;
  if (kind == kAssociationRequest) {
    log.Info("  Association request message received.");
    return rc;
  }
  log.Error("Invalid message received from the PHDC device. Expecting an Association request message\n");
  log.AssertPhdc(86);
  return kFailed;
}

// Runs in a fixed order: wait for the request, switch the preamble feature on if wanted, create
// the response, send it. Each step needs a result that is not negative from the one before. The
// same flag makes BulkWrite put a preamble ahead of the response, so the device must have accepted
// the feature by then.
RETURN_CODE Associate(PhdcLog& log, const BulkExchange& pipes, bool enablePreamble) {
  RETURN_CODE rc = WaitForAssociationRequest(log, pipes);
  if (rc >= 0) {
    log.Info("Received association request from device.");
    if (enablePreamble) rc = SetPreambleFeature(log, pipes.requests, pipes.interfaceNumber);
  }
  std::array<uint8_t, kMessageSize> response{};
  uint32_t length = kMessageSize;
  // length goes in as the room in the buffer and comes back as the size of the message, which is
  // what gets sent.
  if (rc >= 0 && IEEE20601_CreateMessage(static_cast<int32_t>(kAssociationResponse), response.data(), &length) != 0) {
    log.AssertPhdc(88);
    rc = kFailed;
  }
  // A device that stalls the Set Feature gets no association response.
  if (rc < 0) return rc;
  rc = BulkWrite(log, pipes, response.data(), length, enablePreamble);
  if (ResultOk(rc)) {
    log.Info("11073 association message sent to device.");
  } else {
    log.Error("Failed to send 11073 association message to the device on Bulk endpoint\n");
  }
  return rc;
}

// Waits once and then up to kAssociationRetries more times, sending an Abort without a preamble
// before each new wait. The last failed wait gives the result.
RETURN_CODE WaitForAssociationWithRetries(PhdcLog& log, const BulkExchange& pipes) {
  RETURN_CODE rc = WaitForAssociationRequest(log, pipes);
  uint32_t retries = 0;
  while (rc < 0) {
    // A result with the warning bit ends the waiting at once, without an Abort or another try.
    if (WarningBit(rc) || retries == kAssociationRetries) return rc;
    ++retries;
    // An Abort that cannot be sent is only noted; the next wait takes place all the same.
    if (!ResultOk(SendAbort(log, pipes, false))) log.Warning("PHDC Device association abort failed\n");
    pipes.refresh();
    if (pipes.aborted()) return KX_RC_USER_ABORT;
    rc = WaitForAssociationRequest(log, pipes);
  }
  log.Info("  PHDC Device association abort tried after %u retries.", retries);
  return rc;
}

// With preamble set, BulkWrite sends a preamble ahead of the Abort, so the flag has to match the
// feature state of the device.
RETURN_CODE SendAbort(PhdcLog& log, const BulkExchange& pipes, bool preamble) {
  std::array<uint8_t, kAbortMessageSize> message{};
  uint32_t length = kAbortMessageSize;
  if (IEEE20601_CreateMessage(static_cast<int32_t>(kAbortMessage), message.data(), &length) != 0) {
    log.Error("Failed to create a 11073 Abort message type\n");
    log.AssertPhdc(88);
    return kFailed;
  }
  const RETURN_CODE rc = BulkWrite(log, pipes, message.data(), length, preamble);
  if (ResultOk(rc)) {
    log.Info("11073 Abort message sent to device on Bulk endpoint.");
  } else {
    log.Error("Failed to send 11073 Abort message to the device on Bulk endpoint.");
  }
  return rc;
}

// Version and latency are those of the Bulk-OUT endpoint, as collected by EndpointExchange. The
// caller must follow up with the data it announces in transfers.
RETURN_CODE SendPreamble(PhdcLog& log, const BulkExchange& pipes, uint8_t transfers) {
  const std::array<uint8_t, kPreambleSize> preamble = BuildPreamble(transfers, pipes.qosVersion, pipes.latency);
  uint32_t length = kPreambleSize;
  const RETURN_CODE rc = pipes.write(preamble.data(), length, kWriteText);
  if (ResultOk(rc)) {
    log.Info("  Meta-data message Preamble data sent to PHDC device.");
  } else {
    log.Error("Bulk transfer write failed. Host failed to send Meta-Data message Preamble data to PHDC device\n");
    log.AssertPhdc(30);
  }
  return rc;
}

// Sends the optional preamble and then the message. With preamble set and 64-byte packets, a
// message of 100 bytes is announced as 2 transfers. If the preamble fails, the message is not
// sent, so the device does not get data it was not told about.
RETURN_CODE BulkWrite(PhdcLog& log, const BulkExchange& pipes, const uint8_t* buffer, uint32_t length, bool preamble) {
  if (buffer == nullptr || length == 0) return kInvalid;
  RETURN_CODE rc = 0;
  if (preamble) rc = SendPreamble(log, pipes, PreambleTransfers(length, pipes.outMaxPacket));
  if (rc < 0) return rc;
  // A copy, because the write replaces its length argument with the number of bytes transferred.
  uint32_t written = length;
  rc = pipes.write(buffer, written, kWriteText);
  if (!ResultOk(rc)) {
    log.Error("PHDC Bulk transfer write failed\n");
    log.AssertPhdc(85);
  } else {
    log.Info("  PHDC Bulk transfer write succeeded.");
  }
  return rc;
}

// Answers a data message with the response MedExchange creates for it. Another kind of message is
// logged under its own name and gives kFailed, with nothing sent back.
RETURN_CODE RespondToDataMessage(PhdcLog& log, const BulkExchange& pipes, const uint8_t* message, uint32_t length,
                                 bool preamble) {
  if (message == nullptr) return kInvalid;
  uint32_t kind = 0;
  if (!KindOf(log, message, length, kind)) return kFailed;
  switch (kind) {
    case kDataMessage: break;
    case kAssociationRequest:
      log.Error("Received an unexpected Association request from PHDC device\n");
      return kFailed;
    case kReleaseRequest:
      log.Error("Received an unexpected Release request from PHDC device\n");
      return kFailed;
    case kAbortMessage:
      log.Error("Received an unexpected Abort request from PHDC device\n");
      return kFailed;
    default:
      log.Error("Received an unknown message request from PHDC device\n");
      return kFailed;
  }
  std::array<uint8_t, kMessageSize> response{};
  uint32_t responseLength = kMessageSize;
  // Zero means failure for this call, the reverse of IEEE20601_CreateMessage and
  // IEEE20601_GetMessageType above.
  if (IEEE20601_CreateResponseForDataMessage(message, length, response.data(), &responseLength) == 0) {
    log.Error("Failed to create response message for the 11073 message data message\n");
    log.AssertPhdc(88);
    return kFailed;
  }
  if (responseLength == 0) return 0;  // the message needs no answer
  return BulkWrite(log, pipes, response.data(), std::min(responseLength, kMessageSize), preamble);
}

// Asks the device for its data status, reads and answers one message, and asks again until the bit
// of the Bulk-IN endpoint is clear. That is the one successful way out; every break leaves through
// assertion 89 with the reason held in failure, an operator's stop included.
RETURN_CODE HandlePendingData(PhdcLog& log, const BulkExchange& pipes, bool preamble) {
  uint32_t served = 0;
  uint32_t retries = 0;
  RETURN_CODE failure = kFailed;
  for (;;) {
    uint16_t bitmap = 0;
    RETURN_CODE rc = GetDataStatus(log, pipes.requests, pipes.interfaceNumber, bitmap);
    if (!ResultOk(rc)) {
      // Sent again a few times, unless the operator stops the run.
      pipes.refresh();
      if (pipes.aborted()) {
        failure = KX_RC_USER_ABORT;
        break;
      }
      // The retries are counted over the whole call and not reset by a good status. When they are
      // used up, the result of the last request is returned.
      if (retries == kDataStatusRetries) {
        failure = rc;
        break;
      }
      ++retries;
      continue;
    }
    // The bitmap has one bit for each endpoint number: number 1 is tested with 0x0002 and number 3
    // with 0x0008.
    if ((bitmap & (1u << (pipes.inNumber & 0x0F))) == 0) return rc;
    // A device that never stops reporting data is not served for ever.
    if (served == kMaxPendingMessages) {
      log.Error("PHDC device still reports data on its Bulk-IN endpoint after %u messages were served\n", served);
      failure = kFailed;
      break;
    }
    // Counted before the read, so reads that end in a warning also use up the limit and the loop
    // stays bounded.
    ++served;
    std::array<uint8_t, kMessageSize> message{};
    uint32_t length = kMessageSize;
    rc = pipes.read(message.data(), length, kReadText);
    if (rc < 0) {
      // A warning on the read leaves nothing to answer; the device is asked for its status again.
      if (WarningBit(rc)) continue;
      failure = rc;
      break;
    }
    if (preamble) {
      rc = ValidatePreamble(log, message.data(), std::min(length, kMessageSize), pipes.inMaxPacket);
      // One data message per preamble is handled here, whereas ReadDataMessages reads up to four.
      // The test must come before the next read, which overwrites the preamble in the same buffer.
      if (rc == 0 && message[16] > 1) {
        log.Error("Test suite cannot handle multiple data messages (bNumTransfers > 1)for a single meta-data message "
                  "preamble\n");
        rc = kFailed;
      }
      if (rc == 0) {
        // The first read left the size of the preamble in length, so the full room is restored for
        // the data message.
        length = kMessageSize;
        rc = pipes.read(message.data(), length, kReadText);
        if (!ResultOk(rc)) {
          log.Error("PHDC Bulk transfer read failed for data message following meta-data message preamble.\n");
          log.AssertPhdc(37);
        }
      }
    }
    if (rc >= 0) rc = RespondToDataMessage(log, pipes, message.data(), std::min(length, kMessageSize), preamble);
    // An answered message or a warning leads back to the status request; a hard failure ends the
    // call.
    if (rc >= 0 || WarningBit(rc)) continue;
    failure = rc;
    break;
  }
  log.AssertPhdc(89);
  return failure;
}

// Reads and checks data messages without answering them; answers are the work of
// RespondToDataMessage. With preamble set, the first read must bring a valid preamble, which tells
// how many messages follow. Otherwise the first read must be the data message itself.
RETURN_CODE ReadDataMessages(PhdcLog& log, const BulkExchange& pipes, bool preamble) {
  std::array<uint8_t, kMessageSize> message{};
  uint32_t length = kMessageSize;
  RETURN_CODE rc = pipes.read(message.data(), length, kReadText);
  length = std::min(length, kMessageSize);
  // A read that ended in a warning is still examined. With a preamble its result is then replaced
  // by that of ValidatePreamble; without one the warning stays the result if the message is good.
  if (!HardFailure(rc)) {
    if (preamble) {
      rc = ValidatePreamble(log, message.data(), length, pipes.inMaxPacket);
      if (rc == 0) {
        // At least 1 here, since ValidatePreamble refuses a count of 0.
        const uint8_t announced = message[16];
        uint32_t processed = 0;
        for (uint32_t i = 0; i < announced && i < kMaxDataMessagesRead; ++i) {
          std::array<uint8_t, kMessageSize> data{};
          uint32_t dataLength = kMessageSize;
          const RETURN_CODE read = pipes.read(data.data(), dataLength, kReadText);
          if (HardFailure(read)) {
            log.Error("PHDC Bulk transfer read failed for data message(%d) following meta-data message preamble. "
                      "bNumTransfers(0x%x) \n",
                      static_cast<int>(i), announced);
            log.AssertPhdc(37);
            rc = read;
            break;
          }
          uint32_t kind = 0;
          if (!KindOf(log, data.data(), std::min(dataLength, kMessageSize), kind)) {
            rc = kFailed;
            break;
          }
          if (kind != kDataMessage) {
            log.Error("Received a unknown message type while expecting a data message\n");
            rc = kFailed;
            break;
          }
          ++processed;
          // The message of a read with a warning is counted, but no further one is read. rc stays
          // 0, so this early end is not a failure.
          if (WarningBit(read)) break;
        }
        // With 6 announced, 4 are read and the other 2 stay unread in the device; this is logged
        // and does not change the result.
        if (processed == kMaxDataMessagesRead && announced > kMaxDataMessagesRead) {
          log.Info("PHDC device sent 0x%x (bNumTransfer value) messages. Processed 0x%x messages only\n", announced,
                   kMaxDataMessagesRead);
        }
      }
    } else if (StartsWithSignature(message.data(), length)) {
      // A preamble is recognised here by its signature before MedExchange sees it, so the device
      // is charged with sending one unasked rather than with an unknown message.
      log.Error("Received a Meta-data message preamble when feature is not set \n");
      log.AssertPhdc(29);
      log.AssertPhdc(54);
      rc = kFailed;
    } else {
      uint32_t kind = 0;
      if (!KindOf(log, message.data(), length, kind)) {
        rc = kFailed;
      } else if (kind != kDataMessage) {
        log.Error("Received a unknown message type while expecting a data message\n");
        rc = kFailed;
      }
    }
  }
  if (ResultOk(rc)) {
    log.Info("  Got a valid response for MDS object data request");
  } else {
    log.Error("Failure in getting a valid response for MDS object data request\n");
    // Comes on top of the assertion already raised for the particular fault.
    log.AssertPhdc(87);
  }
  return rc;
}

// Binds the exchange functions to real endpoints. The callbacks keep the bare pointers, so context
// and endpoints must outlive the result. Either endpoint may be null when its direction is not
// used; a transfer on it then gives kInvalid. Packet sizes and QoS values are copied now, so later
// changes to an endpoint need a new exchange.
BulkExchange EndpointExchange(tagKX_IOPTRS* context, CPHDCEndPoint* in, CPHDCEndPoint* out) {
  BulkExchange pipes;
  pipes.read = [context, in](uint8_t* buffer, uint32_t& length, const char* text) {
    return PhdcHelper_TransferWithTimeout(context, in, buffer, &length, text);
  };
  pipes.write = [context, out](const uint8_t* buffer, uint32_t& length, const char* text) {
    // The transfer function takes one buffer type for both directions, hence the cast.
    return PhdcHelper_TransferWithTimeout(context, out, const_cast<uint8_t*>(buffer), &length, text);
  };
  if (in != nullptr) {
    in->GetMaxPacketSize(&pipes.inMaxPacket);
    in->GetEndPointNumber(&pipes.inNumber);
    pipes.interfaceNumber = in->m_InterfaceNumber;
  }
  if (out != nullptr) {
    out->GetMaxPacketSize(&pipes.outMaxPacket);
    pipes.qosVersion = out->m_QoSEncodingVersion;
    pipes.latency = out->m_LatencyReliability;
    // The interface number of the IN endpoint has priority; that of OUT serves the calls that only
    // send.
    if (in == nullptr) pipes.interfaceNumber = out->m_InterfaceNumber;
  }
  pipes.requests = DeviceSender(context != nullptr ? context->pDevice : nullptr);
  pipes.refresh = [] { (void)CUIUpdate::DoUpdate(false, false); };
  pipes.aborted = [] { return CUIUpdate::GetUIUpdate()->AbortTestSuite(); };
  return pipes;
}

}  // namespace phdc

using namespace phdc;


// Waiting only reads, so no OUT endpoint is passed on.
RETURN_CODE PhdcHelper_WaitForAssociationRequest(tagKX_IOPTRS* context, CPHDCEndPoint* in) {
  KXLogger* logger = ValidContextLogger(context);
  if (logger == nullptr || in == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  return WaitForAssociationRequest(log, EndpointExchange(context, in, nullptr));
}

RETURN_CODE PhdcHelper_Associate(tagKX_IOPTRS* context, CPHDCEndPoint* in, CPHDCEndPoint* out,
                                 uint8_t enablePreamble) {
  KXLogger* logger = ValidContextLogger(context);
  if (logger == nullptr || in == nullptr || out == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  return Associate(log, EndpointExchange(context, in, out), enablePreamble != 0);
}

// Needs both pipes: requests are read from IN, and the Aborts between the tries go to OUT.
RETURN_CODE PhdcHelper_WaitForAssociationWithRetries(tagKX_IOPTRS* context, CPHDCEndPoint* in, CPHDCEndPoint* out) {
  KXLogger* logger = ValidContextLogger(context);
  if (logger == nullptr || in == nullptr || out == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  return WaitForAssociationWithRetries(log, EndpointExchange(context, in, out));
}

RETURN_CODE PhdcHelper_SendAbort(tagKX_IOPTRS* context, CPHDCEndPoint* out, uint8_t preamble) {
  KXLogger* logger = ValidContextLogger(context);
  if (logger == nullptr || out == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  return SendAbort(log, EndpointExchange(context, nullptr, out), preamble != 0);
}

// Sends the preamble alone. The caller gives the number of transfers and has to send the data
// itself, unlike PhdcHelper_BulkWrite, which works the number out from the length.
RETURN_CODE PhdcHelper_SendMetaDataPreamble(tagKX_IOPTRS* context, CPHDCEndPoint* out, uint8_t transfers) {
  KXLogger* logger = ValidContextLogger(context);
  if (logger == nullptr || out == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  return SendPreamble(log, EndpointExchange(context, nullptr, out), transfers);
}

RETURN_CODE PhdcHelper_BulkWrite(tagKX_IOPTRS* context, CPHDCEndPoint* out, const uint8_t* buffer, uint32_t length,
                                 uint8_t preamble) {
  KXLogger* logger = ValidContextLogger(context);
  if (logger == nullptr || out == nullptr || buffer == nullptr || length == 0) return kInvalid;
  LoggerPhdcLog log(logger);
  return BulkWrite(log, EndpointExchange(context, nullptr, out), buffer, length, preamble != 0);
}

// The message has already been read by the caller, so the OUT endpoint for the answer is enough.
RETURN_CODE PhdcHelper_RespondToDataMessage(tagKX_IOPTRS* context, CPHDCEndPoint* out, const uint8_t* message,
                                            uint32_t length, uint8_t preamble) {
  KXLogger* logger = ValidContextLogger(context, nullptr, false);
  if (logger == nullptr || out == nullptr || message == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  return RespondToDataMessage(log, EndpointExchange(context, nullptr, out), message, length, preamble != 0);
}

// preambleEnabled applies to both directions: a preamble is expected ahead of each message read
// and sent ahead of each answer.
RETURN_CODE PhdcHelper_HandlePendingData(tagKX_IOPTRS* context, CPHDCEndPoint* in, CPHDCEndPoint* out,
                                         uint8_t preambleEnabled) {
  KXLogger* logger = ValidContextLogger(context);
  if (logger == nullptr || in == nullptr || out == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  return HandlePendingData(log, EndpointExchange(context, in, out), preambleEnabled != 0);
}

RETURN_CODE PhdcHelper_ReadDataMessages(tagKX_IOPTRS* context, CPHDCEndPoint* in, uint8_t preambleEnabled) {
  KXLogger* logger = ValidContextLogger(context);
  if (logger == nullptr || in == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  return ReadDataMessages(log, EndpointExchange(context, in, nullptr), preambleEnabled != 0);
}

// Judges bytes the caller already holds, with no transfer. maxPacket should be that of the Bulk-IN
// endpoint they came from, as HandlePendingData and ReadDataMessages pass it, because it sets the
// limit for the opaque data.
RETURN_CODE PhdcHelper_ValidateMetaDataPreamble(tagKX_IOPTRS* context, const uint8_t* buffer, uint32_t length,
                                                uint32_t maxPacket) {
  KXLogger* logger = ValidContextLogger(context);
  if (logger == nullptr || buffer == nullptr || length == 0) return kInvalid;
  LoggerPhdcLog log(logger);
  return ValidatePreamble(log, buffer, length, maxPacket);
}
