// The 11073 exchange over the bulk pipes, the tests playing the manager:
// waiting for the agent's association request and answering it, aborting,
// writing messages with or without a meta-data message preamble, checking
// the preambles the device sends, serving the data the device reports
// through Get Data Status and reading its answer to the MDS object request.
// The APDUs are built and classified by MedExchange; here they are moved and
// judged by their kind.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "healthtests/class_requests.h"
#include "healthtests/frame.h"

class CPHDCEndPoint;

namespace phdc {

inline constexpr uint32_t kMessageSize = 512;
inline constexpr uint32_t kAbortMessageSize = 256;
inline constexpr uint32_t kPreambleSize = 20;
inline constexpr char kPreambleSignature[] = "PhdcQoSSignature";  // the 16 bytes, no terminator sent
inline constexpr uint32_t kSignatureSize = 16;
// Messages HandlePendingData serves in one call before it gives up on a
// device that keeps reporting data.
inline constexpr uint32_t kMaxPendingMessages = 32;
// Failed Get Data Status requests HandlePendingData sends again, in one call.
inline constexpr uint32_t kDataStatusRetries = 5;
inline constexpr uint32_t kAssociationRetries = 10;

// The message kinds MedExchange tells apart.
inline constexpr uint32_t kAssociationRequest = 1;
inline constexpr uint32_t kAssociationResponse = 2;
inline constexpr uint32_t kReleaseRequest = 3;
inline constexpr uint32_t kAbortMessage = 5;
inline constexpr uint32_t kDataMessage = 6;

// What the exchange uses of the interface under test.
struct BulkExchange {
  // One message in from Bulk-IN (`length` in: room, out: bytes read) and
  // out on Bulk-OUT, each waited on with its count-down text.
  std::function<RETURN_CODE(uint8_t* buffer, uint32_t& length, const char* text)> read;
  std::function<RETURN_CODE(const uint8_t* buffer, uint32_t& length, const char* text)> write;
  uint32_t inMaxPacket = 64;
  uint32_t outMaxPacket = 64;
  uint8_t inNumber = 1;         // the Bulk-IN endpoint's number
  uint8_t interfaceNumber = 0;  // of the PHDC interface (class requests)
  // What a preamble the host sends carries: the Bulk-OUT endpoint's QoS
  // encoding version and latency/reliability bit.
  uint8_t qosVersion = 1;
  uint8_t latency = 0x08;
  RequestSender requests;  // class requests on endpoint 0
  std::function<void()> refresh;
  std::function<bool()> aborted;
};

// The number of packets of `maxPacket` bytes a message of `length` bytes
// fills (rounded up), as the byte a preamble carries.
KX_EXPORT uint8_t PreambleTransfers(uint32_t length, uint32_t maxPacket);
KX_EXPORT std::array<uint8_t, kPreambleSize> BuildPreamble(uint8_t transfers, uint8_t version, uint8_t latency);

// 0 for a valid preamble, else 0x80000000 (0x90000000 for an empty one).
KX_EXPORT RETURN_CODE ValidatePreamble(PhdcLog& log, const uint8_t* buffer, uint32_t length, uint32_t maxPacket);
KX_EXPORT RETURN_CODE WaitForAssociationRequest(PhdcLog& log, const BulkExchange& pipes);
KX_EXPORT RETURN_CODE Associate(PhdcLog& log, const BulkExchange& pipes, bool enablePreamble);
KX_EXPORT RETURN_CODE WaitForAssociationWithRetries(PhdcLog& log, const BulkExchange& pipes);
KX_EXPORT RETURN_CODE SendAbort(PhdcLog& log, const BulkExchange& pipes, bool preamble);
KX_EXPORT RETURN_CODE SendPreamble(PhdcLog& log, const BulkExchange& pipes, uint8_t transfers);
KX_EXPORT RETURN_CODE BulkWrite(PhdcLog& log, const BulkExchange& pipes, const uint8_t* buffer, uint32_t length,
                                bool preamble);
KX_EXPORT RETURN_CODE RespondToDataMessage(PhdcLog& log, const BulkExchange& pipes, const uint8_t* message,
                                           uint32_t length, bool preamble);
KX_EXPORT RETURN_CODE HandlePendingData(PhdcLog& log, const BulkExchange& pipes, bool preamble);
KX_EXPORT RETURN_CODE ReadDataMessages(PhdcLog& log, const BulkExchange& pipes, bool preamble);

// The exchange over the endpoints of a test (either may be null when the
// operation does not use it), through the context's test stack.
KX_EXPORT BulkExchange EndpointExchange(tagKX_IOPTRS* context, CPHDCEndPoint* in, CPHDCEndPoint* out);

}  // namespace phdc

KX_EXPORT RETURN_CODE PhdcHelper_WaitForAssociationRequest(tagKX_IOPTRS* context, CPHDCEndPoint* in);
KX_EXPORT RETURN_CODE PhdcHelper_Associate(tagKX_IOPTRS* context, CPHDCEndPoint* in, CPHDCEndPoint* out,
                                           uint8_t enablePreamble);
KX_EXPORT RETURN_CODE PhdcHelper_WaitForAssociationWithRetries(tagKX_IOPTRS* context, CPHDCEndPoint* in,
                                                               CPHDCEndPoint* out);
KX_EXPORT RETURN_CODE PhdcHelper_SendAbort(tagKX_IOPTRS* context, CPHDCEndPoint* out, uint8_t preamble);
KX_EXPORT RETURN_CODE PhdcHelper_SendMetaDataPreamble(tagKX_IOPTRS* context, CPHDCEndPoint* out,
                                                      uint8_t transfers);
KX_EXPORT RETURN_CODE PhdcHelper_BulkWrite(tagKX_IOPTRS* context, CPHDCEndPoint* out, const uint8_t* buffer,
                                           uint32_t length, uint8_t preamble);
KX_EXPORT RETURN_CODE PhdcHelper_RespondToDataMessage(tagKX_IOPTRS* context, CPHDCEndPoint* out,
                                                      const uint8_t* message, uint32_t length, uint8_t preamble);
KX_EXPORT RETURN_CODE PhdcHelper_HandlePendingData(tagKX_IOPTRS* context, CPHDCEndPoint* in, CPHDCEndPoint* out,
                                                   uint8_t preambleEnabled);
KX_EXPORT RETURN_CODE PhdcHelper_ReadDataMessages(tagKX_IOPTRS* context, CPHDCEndPoint* in, uint8_t preambleEnabled);
KX_EXPORT RETURN_CODE PhdcHelper_ValidateMetaDataPreamble(tagKX_IOPTRS* context, const uint8_t* buffer,
                                                          uint32_t length, uint32_t maxPacket);
