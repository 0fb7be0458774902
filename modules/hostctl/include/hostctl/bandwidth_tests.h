// The bandwidth command tests: what Get Port Bandwidth reports on every
// root and hub port with no device, while a device holds an interrupt
// endpoint and after its slot is disabled (TD 4.11, a port walk), and the
// secondary bandwidth domain of a high-speed hub's transaction translator,
// which Configure Endpoint must defend with Secondary Bandwidth Error (TD
// 4.14). The value rules are in port_bandwidth.h.
#pragma once

#include <hostctl/connect_checks.h>
#include <hostctl/slot_command_tests.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CXHCIPortRegs;
class CXHCITestSuite;

namespace hostctl {

// Whether a controller that rejects Get Port Bandwidth fails for it: below
// xHCI 1.2 the command is required.
KX_EXPORT bool PortBandwidthRequired(uint16_t hciVersion);

// The first Slot Context field an Address Device did not copy, as its
// assertion (Route String 701, Speed 702, MTT 703, Root Hub Port Number 706,
// TT Hub Slot ID 707, TT Port Number 708, Interrupter Target 709); 0 when
// all were copied.
KX_EXPORT uint32_t FirstSlotFieldNotCopied(const ContextWords& input, const ContextWords& output);

// TD 4.11's check with the compliance device on `port`: an interrupt
// endpoint configured, every port's bandwidth read, the slot disabled and
// every port read again. 1 when all passes; a failure throws.
KX_EXPORT TEST_STATUS GetPortBandwidthDeviceCheck(CXHCIPortRegs& port);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_4_11_GetPortBandwidthCommandTest(CXHCITestSuite* suite, uint8_t* flags,
                                                             uint32_t* lastPort, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_4_14_SecondaryBandwidthDomainTest(CXHCITestSuite* suite);
