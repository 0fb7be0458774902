// The PPM command records, their builders, and the operations that send one
// command and read its response from the status endpoint.
#include <cstring>

#include "bridgetests/bridge_device.h"

namespace {

// A connector number takes seven bits. In GET_PDOS the eighth bit of the same byte says whether
// the partner is meant, so a larger number must not spill into it.
constexpr uint8_t kConnectorBits = 0x7F;

template <class Record>
void Zero(Record& record) {
  // Both senders copy exactly eight bytes out of whatever struct they are given. A record type of
  // another size fails to compile here instead of being cut short or read past its end.
  static_assert(sizeof(Record) == 8);
  std::memset(&record, 0, sizeof record);
}

}  // namespace

void CBridgeDevWrapper::InitPPMResetCommandStruct(_BRIDGE_PPM_COMMAND& command) {
  Zero(command);
  command.bCommand = kPpmReset;
}

void CBridgeDevWrapper::InitCancelCommandStruct(_BRIDGE_PPM_COMMAND& command) {
  Zero(command);
  command.bCommand = kPpmCancel;
}

// The two flags are independent, so one command can acknowledge a completed command, a connector
// change or both.
void CBridgeDevWrapper::InitAckPcrPanStruct(_BRIDGE_COMMAND_ACK_PCR_PAN& command, bool ackCommandCompleted,
                                            bool ackConnectorChange) {
  Zero(command);
  command.bCommand = kPpmAckPcrPan;
  uint16_t bits = 0;
  if (ackCommandCompleted) bits |= kAckCommandCompleted;
  if (ackConnectorChange) bits |= kAckConnectorChange;
  command.wAcknowledge = bits;
}

// The form COSPolicyManager sends after each ordinary command.
void CBridgeDevWrapper::InitAckPPMCommandResponseCommandStruct(_BRIDGE_COMMAND_ACK_PCR_PAN& command) {
  InitAckPcrPanStruct(command, true, false);
}

// Leaves the command-completed bit clear, so it acknowledges only the connector change.
void CBridgeDevWrapper::InitAckPPMAsynchNotificationCommandStruct(_BRIDGE_COMMAND_ACK_PCR_PAN& command) {
  InitAckPcrPanStruct(command, false, true);
}

void CBridgeDevWrapper::InitSetNotificationEnableCommandStruct(_BRIDGE_COMMAND_SET_NOTIFICATION_ENABLE& command,
                                                               uint16_t mask) {
  Zero(command);
  command.bCommand = kPpmSetNotificationEnable;
  command.wNotificationEnable = mask;
}

// Unwraps the mask and leaves the record to the overload above, so both forms send the same bytes.
void CBridgeDevWrapper::InitSetNotificationEnableCommandStruct(_BRIDGE_COMMAND_SET_NOTIFICATION_ENABLE& command,
                                                               const _PPM_NOTIFICATION_ENABLE& mask) {
  InitSetNotificationEnableCommandStruct(command, mask.wMask);
}

void CBridgeDevWrapper::InitGetCapabilityCommandStruct(_BRIDGE_PPM_COMMAND& command) {
  Zero(command);
  command.bCommand = kPpmGetCapability;
}

void CBridgeDevWrapper::InitGetConnectorCapabilityCommandStruct(_BRIDGE_PPM_COMMAND_WITH_CONNECTOR& command,
                                                                uint8_t connector) {
  Zero(command);
  command.bCommand = kPpmGetConnectorCapability;
  // The mask keeps the top bit clear: 0x81 would be sent as connector 1.
  command.bConnector = connector & kConnectorBits;
}

// The fields do not fall on byte borders, so the record is put together as one 64-bit number and
// then split into bytes. Connector 1, own source PDOs, type 2 and number field 6 give 0x01 in byte
// 2, 0x00 in byte 3 and 0xD4 in byte 4.
void CBridgeDevWrapper::InitGetPDOsCommandStruct(_BRIDGE_COMMAND_GET_PDOS& command, uint8_t connector,
                                                 bool partnerPdo, uint8_t pdoOffset, bool source,
                                                 uint8_t sourceCapabilitiesType, uint8_t numberOfPdosField) const {
  Zero(command);
  uint64_t bits = kPpmGetPdos;
  // Each field is widened to 64 bits before its shift, because from bit 32 upwards a shift of a
  // plain int would be undefined.
  bits |= uint64_t{static_cast<uint8_t>(connector & kConnectorBits)} << 16;
  // Bit 23 is the top bit of the connector's byte, so the partner of connector 1 gives 0x81.
  if (partnerPdo) bits |= uint64_t{1} << 23;
  bits |= uint64_t{pdoOffset} << 24;
  if (source) bits |= uint64_t{1} << 34;
  // Two bits, 35 and 36. The mask keeps a larger type from running into the number field.
  bits |= uint64_t{static_cast<uint8_t>(sourceCapabilitiesType & 0x03)} << 35;
  // The field starts at bit 37, with three bits left in byte 4. The value is not masked, so
  // callers must keep it between 0 and 7.
  bits |= uint64_t{numberOfPdosField} << 37;
  // The lowest byte goes first whatever the byte order of the host, which puts the command code in
  // byte 0.
  for (size_t i = 0; i < sizeof command.bytes; ++i) command.bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
}

void CBridgeDevWrapper::InitGetConnectorStatusCommandStruct(_BRIDGE_PPM_COMMAND_WITH_CONNECTOR& command,
                                                            uint8_t connector) {
  Zero(command);
  command.bCommand = kPpmGetConnectorStatus;
  command.bConnector = connector & kConnectorBits;
}

void CBridgeDevWrapper::InitGetErrorStatusCommandStruct(_BRIDGE_PPM_COMMAND& command) {
  Zero(command);
  command.bCommand = kPpmGetErrorStatus;
}

// ---- command operations ----

AsyncTransferResult CBridgeDevWrapper::SendCommandBytes(uint8_t interface, const void* command, void* response,
                                                        uint16_t responseLength) {
  // Unlike COSPolicyManager::SendCommand, this sends no acknowledgement afterwards and uses its
  // own time-out. A caller of the PPMCommand operations must acknowledge the response itself where
  // one is due.
  _BRIDGE_PPM_COMMAND record;
  std::memcpy(&record, command, sizeof record);
  return SendPPMCommandRequest(interface, record, sizeof record, response, responseLength, kRequestTimeoutMs);
}

// The result is only the codes of the transfer steps; what the PPM answered has to be read from
// the response.
AsyncTransferResult CBridgeDevWrapper::PPMCommandPPMReset(uint8_t interface, SPPMCommonResponse& response) {
  _BRIDGE_PPM_COMMAND command;
  InitPPMResetCommandStruct(command);
  // Cleared first, so that after a failed transfer the caller does not take old contents for an
  // answer.
  std::memset(&response, 0, sizeof response);
  return SendCommandBytes(interface, &command, &response, sizeof response);
}

// Cancel is offered only here, not by the policy manager, whose commands run one after another to
// their end.
AsyncTransferResult CBridgeDevWrapper::PPMCommandCancel(uint8_t interface, SPPMCommonResponse& response) {
  _BRIDGE_PPM_COMMAND command;
  InitCancelCommandStruct(command);
  std::memset(&response, 0, sizeof response);
  return SendCommandBytes(interface, &command, &response, sizeof response);
}

AsyncTransferResult CBridgeDevWrapper::PPMCommandSetNotificationEnable(uint8_t interface, SPPMCommonResponse& response,
                                                                       uint16_t mask) {
  _BRIDGE_COMMAND_SET_NOTIFICATION_ENABLE command;
  InitSetNotificationEnableCommandStruct(command, mask);
  std::memset(&response, 0, sizeof response);
  return SendCommandBytes(interface, &command, &response, sizeof response);
}

// Goes through the plain-mask overload, which also clears the response.
AsyncTransferResult CBridgeDevWrapper::PPMCommandSetNotificationEnable(uint8_t interface, SPPMCommonResponse& response,
                                                                       const _PPM_NOTIFICATION_ENABLE& mask) {
  return PPMCommandSetNotificationEnable(interface, response, mask.wMask);
}

// The response is not cleared here, so until the transfer writes to it the caller's own contents
// remain.
AsyncTransferResult CBridgeDevWrapper::PPMCommandACK_PCR_PAN(uint8_t interface, SPPMCommonResponse& response,
                                                             bool ackCommandCompleted, bool ackConnectorChange) {
  _BRIDGE_COMMAND_ACK_PCR_PAN command;
  InitAckPcrPanStruct(command, ackCommandCompleted, ackConnectorChange);
  return SendCommandBytes(interface, &command, &response, sizeof response);
}

// To be sent after a command's response has been read through one of the operations here.
AsyncTransferResult CBridgeDevWrapper::PPMCommandACKCommandResponse(uint8_t interface, SPPMCommonResponse& response) {
  return PPMCommandACK_PCR_PAN(interface, response, true, false);
}

// To be sent once a connector change notification has been dealt with; it does not acknowledge any
// command.
AsyncTransferResult CBridgeDevWrapper::PPMCommandACKAsyncNotification(uint8_t interface,
                                                                      SPPMCommonResponse& response) {
  return PPMCommandACK_PCR_PAN(interface, response, false, true);
}

AsyncTransferResult CBridgeDevWrapper::PPMCommandGetCapability(uint8_t interface,
                                                               SFullGetCapabilityResponse& response) {
  _BRIDGE_PPM_COMMAND command;
  InitGetCapabilityCommandStruct(command);
  return SendCommandBytes(interface, &command, &response, sizeof response);
}

// Connector numbers are cut to seven bits by the builder, not rejected, so a range check is up to
// the caller.
AsyncTransferResult CBridgeDevWrapper::PPMCommandGetConnectorCapability(uint8_t interface,
                                                                        SFullGetConnectorCapabilityResponse& response,
                                                                        uint8_t connector) {
  _BRIDGE_PPM_COMMAND_WITH_CONNECTOR command;
  InitGetConnectorCapabilityCommandStruct(command, connector);
  return SendCommandBytes(interface, &command, &response, sizeof response);
}

// Gives the caller every field of the command, including the offset and the raw number field,
// which COSPolicyManager::GetPDOs fixes at 0 and 6. The number field is again one less than the
// count wanted.
AsyncTransferResult CBridgeDevWrapper::PPMCommandGetPDOs(uint8_t interface, SFullGetPDOsResponse& response,
                                                         uint8_t connector, bool partnerPdo, uint8_t pdoOffset,
                                                         bool source, uint8_t sourceCapabilitiesType,
                                                         uint8_t numberOfPdosField) {
  _BRIDGE_COMMAND_GET_PDOS command;
  InitGetPDOsCommandStruct(command, connector, partnerPdo, pdoOffset, source, sourceCapabilitiesType,
                           numberOfPdosField);
  return SendCommandBytes(interface, &command, &response, sizeof response);
}

// Reads the status only. Any pending change notification stays unacknowledged until
// PPMCommandACKAsyncNotification is sent.
AsyncTransferResult CBridgeDevWrapper::PPMCommandGetConnectorStatus(uint8_t interface,
                                                                    SFullGetConnectorStatusResponse& response,
                                                                    uint8_t connector) {
  _BRIDGE_PPM_COMMAND_WITH_CONNECTOR command;
  InitGetConnectorStatusCommandStruct(command, connector);
  return SendCommandBytes(interface, &command, &response, sizeof response);
}

// Worth sending when an earlier response had its error indicator set; the details then arrive in
// this response.
AsyncTransferResult CBridgeDevWrapper::PPMCommandGetErrorStatus(uint8_t interface,
                                                                SFullGetErrorStatusResponse& response) {
  _BRIDGE_PPM_COMMAND command;
  InitGetErrorStatusCommandStruct(command);
  return SendCommandBytes(interface, &command, &response, sizeof response);
}
