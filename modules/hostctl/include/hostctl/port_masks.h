// The ports without a connector: the operator declares the inaccessible
// root ports once per suite, and the ports of each hub built into the system
// once per suite; the answers are compared with (root ports) or added to
// (hub ports) the Device Removable bits the hardware reports. The port map
// marks the ports named here non-removable, so no test asks for a device on
// them.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CXHCITestSuite;
struct EXTERNAL_HUB;
struct HUB_MASK_RECORD;

// The mask bit of port n (from 1): ports above 32 wrap into the low bits,
// so no shift reaches 32.
inline constexpr uint32_t PortMaskBit(uint32_t portNumber) { return 1u << ((portNumber - 1u) % 32u); }

// Body for RunTestBodyGuarded; `argument` is the address of the suite
// start's 32-bit mask (bit n-1: root port n), which receives the answer.
// Returns the suite's test status.
KX_EXPORT TEST_STATUS AskUserInaccessibleRootPorts(void* argument);

// Body for RunTestBodyGuarded (no argument): brings the controller up far
// enough to enumerate the hubs behind its non-removable root ports, asks for
// each hub's inaccessible ports and keeps one mask record per hub in the
// suite (a hub the suite knows already is not added again); leaves the
// controller halted with the host state's structures reset. Returns 1.
KX_EXPORT TEST_STATUS CollectHubNonRemovableMasks(void* argument);

// Sets the hub's mask: its own Device Removable bits (from the hub
// descriptor it keeps) and the ports the operator selects.
KX_EXPORT void AskUserInaccessibleHubPorts(EXTERNAL_HUB& hub);

// The record that recognises the hub in later tests, and the rule: port
// count, speed, bcdUSB, root port number, hub depth, idVendor and idProduct
// all equal (the slot id is not compared).
KX_EXPORT HUB_MASK_RECORD HubMaskRecordOf(const EXTERNAL_HUB& hub);
KX_EXPORT bool IsSameHub(const HUB_MASK_RECORD& record, const EXTERNAL_HUB& hub);

// The suite's hub step: 0x80000000 without a suite; otherwise the guarded
// body's status with bit 0 set. What leaves the guard (the controller does
// not halt afterwards) goes on to the caller.
KX_EXTERN_C TEST_STATUS XHCI_InitializeHubMasks(CXHCITestSuite* suite);
