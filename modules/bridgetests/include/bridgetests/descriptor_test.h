// TD 3.1, the standard descriptors of a USB Type-C bridge: not a hub, remote
// wake, a standalone bridge at USB 2.0 speeds only, exactly one bridge
// interface that is part of no other function, and the values of its
// interface and notification endpoint descriptors. The test reaches the
// device through a few services, so the checks run in a unit table over
// descriptor bytes.
#pragma once

#include <bridgetests/policy_manager.h>

#include <benchcore/TestStatus.h>
#include <desckit/descriptor_range.h>
#include <desckit/usb_descriptors.h>
#include <platform/export.h>

#include <functional>
#include <vector>

class CConfigDescriptor;

// "Low Speed" ... "SuperSpeedPlus Gen2x2"; "unknown speed" otherwise.
KX_EXPORT const char* GetSpeedName(_USB_DEVICE_SPEED speed);

// The run is the interface descriptor of class 12h, then the Bridge
// Capability descriptor, then an interrupt endpoint, with exactly one
// capability in the run. The first check that fails logs why.
KX_EXPORT bool IsBridgeInterface(CBridgeXhciHelper& helper, const CDescriptorRange& run);
// The configuration's interface runs that are bridge interfaces, in order.
KX_EXPORT std::vector<CDescriptorRange> GetBridgeInterfaces(CBridgeXhciHelper& helper,
                                                            const CConfigDescriptor& configuration);

// What TD 3.1 asks of the device.
struct StandardDescriptorsServices {
  // The set-up of a device test in its state; negative on failure.
  std::function<RETURN_CODE()> initialize;
  // GET_DESCRIPTOR(Device); negative on failure.
  std::function<RETURN_CODE(_USB_DEVICE_DESCRIPTOR& descriptor)> deviceDescriptor;
  // Binds the configuration to the device under test and reads it whole.
  std::function<RETURN_CODE(CConfigDescriptor& configuration)> readConfiguration;
  // The speed the device runs at.
  std::function<_USB_DEVICE_SPEED()> speed;
};

// The checks of TD 3.1 after its start; a set-up failure throws
// KXRunTimeException with the line that ends the test.
KX_EXPORT void RunStandardDescriptorsChecks(CBridgeXhciHelper& helper, CConfigDescriptor& configuration,
                                            const StandardDescriptorsServices& services);
