// TD 3.2, the Bridge Capability descriptor: where it stands (right after its
// bridge interface), its fields, its attributes against the BOS set's
// Billboard capability, and, with a PPM, the connectors it names against
// what the PPM reports. The descriptor checks run over descriptor bytes with
// the BOS read as a service, so they run in a unit table.
#pragma once

#include <bridgetests/policy_manager.h>

#include <desckit/descriptor_range.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>

// The set bits among the 16 of a connector mask.
KX_EXPORT unsigned CountConnectorBits(uint16_t mask);

struct CapabilityServices {
  // Reads the BOS set: its Billboard capabilities, or a negative status.
  std::function<RETURN_CODE(unsigned& billboards)> billboardCapabilities;
};

// The descriptor checks over the whole configuration; throws
// KXRunTimeException "No Bridge Capability Descriptors found." when there is
// none.
KX_EXPORT void RunBridgeCapabilityChecks(CXhciHelper& helper, const CDescriptorRange& configuration,
                                         const CapabilityServices& services);
// The PPM's side: its connector count against the descriptor's mask, and
// GET_CONNECTOR_CAPABILITY for each connector the mask names.
KX_EXPORT void RunBridgeCapabilityPpmChecks(CXhciHelper& helper, CBridgeDevWrapper& device, COSPolicyManager& manager);
