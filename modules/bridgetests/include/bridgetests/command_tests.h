// The pieces of the PPM command tests (capability, connector capability,
// connector status, PDOs, error status) that judge an answer or a step,
// each usable without the rest of its test.
#pragma once

#include <bridgetests/bridge_records.h>
#include <bridgetests/policy_manager.h>
#include <bridgetests/ppm_tests.h>
#include <bridgetests/response_checks.h>

#include <platform/export.h>

#include <cstdint>

// A command sent through the policy manager: one that did not complete
// throws "<name> Command did not succeed. Skipping."; one whose
// acknowledgement failed is a warning.
KX_EXPORT void SendAndAcknowledge(PpmTest& t, const SPPMCommandResult& result, const char* name);
// A command with a Data Length must complete with the Error bit and no data;
// what else happened is logged, never thrown.
KX_EXPORT void CheckMalformedCommand(PpmTest& t, const _BRIDGE_PPM_COMMAND& command, uint16_t responseLength,
                                     const char* name, const ResponseCheckTags& tags);
// The lowest connector a connector bitmap names (0 for none).
KX_EXPORT uint8_t FirstConnector(uint16_t mask);

// GET_CAPABILITY's data: reserved bits, the supported protocols, a power
// source, the connector count, no optional features and no alternate modes.
KX_EXPORT void CheckCapabilityFields(CXhciHelper& helper, const SFullGetCapabilityResponse& response);
// One line per Operation Mode bit.
KX_EXPORT void LogOperationMode(CXhciHelper& helper, uint8_t mode);
// GET_CONNECTOR_CAPABILITY's data: the reserved bits, the modes, and the
// power and swap lines the modes make meaningful.
KX_EXPORT void CheckConnectorCapabilityFields(CXhciHelper& helper, const SFullGetConnectorCapabilityResponse& response);
// GET_CONNECTOR_STATUS of a connector with nothing attached: reserved bits,
// and every field that describes a partner 0.
KX_EXPORT void CheckEmptyConnectorStatus(CXhciHelper& helper, const SFullGetConnectorStatusResponse& response);

// GET_PDOS.
KX_EXPORT void LogGetPDOsCall(CXhciHelper& helper, bool source, bool partner, bool expectSuccess);
// Whole PDOs, at most seven.
KX_EXPORT bool AcceptsPdoLength(uint8_t length);
KX_EXPORT void CheckGetPDOsCommand(COSPolicyManager& manager, uint8_t connector, bool source, bool partner,
                                   bool expectSuccess, bool logCall);
// The partner's PDOs; with `prompt`, after the operator detached what was
// attached and attached a PD source (`source`) or a PD sink.
KX_EXPORT void CheckPartnerPDOs(COSPolicyManager& manager, uint8_t connector, bool source, bool prompt);

// GET_ERROR_STATUS.
KX_EXPORT void LogPPMTransferOutcome(CXhciHelper& helper, const SPPMCommandResult& result, const char* name);
KX_EXPORT void CheckErrorBit(CXhciHelper& helper, bool expected, bool actual, unsigned bit, const char* description,
                             uint32_t tag);
// Bits 0 to 15 one by one (13 to 15 reserved).
KX_EXPORT void CheckErrorInformationBits(CXhciHelper& helper, uint16_t expected, uint16_t actual);
