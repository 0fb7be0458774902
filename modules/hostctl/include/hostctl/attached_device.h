// A device found on a port of the controller under test by the connect
// checks: enumerated on the test's host state with the controller's own
// commands, told apart as a SuperMUTT, another speed-switchable test device
// or an ordinary device, switched between speeds with vendor requests (or,
// where that cannot be done, replaced by the operator with a device of the
// wanted speed), and given its slot back when the check is done. Failures
// throw CXHCITestException: fail for a failed command or request, abort when
// the operator aborts.
#pragma once

#include <platform/export.h>

#include <cstdint>

class CXHCIPortRegs;
class CXHCITransferRing;
struct XHCI_CONTEXT_BUFFER;

// Device kinds.
inline constexpr uint32_t kDeviceKindSuperMutt = 0;     // idVendor 0x045E, idProduct 0x078F
inline constexpr uint32_t kDeviceKindSwitchable = 1;    // idVendor 0x040E
inline constexpr uint32_t kDeviceKindOther = 2;         // any other device, and before enumeration

// Speed indexes (requests and messages): 0 low, 1 full, 2 high, 3
// SuperSpeed, 4 SuperSpeedPlus.
inline constexpr uint32_t kSpeedIndexLow = 0;
inline constexpr uint32_t kSpeedIndexFull = 1;
inline constexpr uint32_t kSpeedIndexHigh = 2;
inline constexpr uint32_t kSpeedIndexSuper = 3;
inline constexpr uint32_t kSpeedIndexSuperPlus = 4;

struct KX_EXPORT ATTACHED_DEVICE {
  uint8_t slotId = 0;                   // 0: no slot held
  CXHCITransferRing* ring = nullptr;    // default control endpoint's, null when not enumerated
  CXHCIPortRegs* port = nullptr;
  uint8_t speedId = 0;                  // PORTSC Port Speed
  uint32_t kind = kDeviceKindOther;
  uint8_t enumerated = 0;
};

// "Low", "Full", "High", "Super", "SSPlus"; "Invalid" above 4.
KX_EXPORT const char* SpeedIndexName(uint32_t index);
// 2 -> 0, 1 -> 1, 3 -> 2, 4 -> 3, 5 -> 4, anything else -> 0.
KX_EXPORT uint32_t SpeedIndexOfPortSpeed(uint32_t speedId);

// The input context's default endpoint pointed at the ring's enqueue TRB
// (and cycle state), written back: an Address Device with BSR 0 after one
// with BSR 1 takes the endpoint's dequeue pointer from the input context
// again, and without this would restart the ring at its first TRB, running
// the transfers made in between a second time.
KX_EXPORT void InputContextPointControlEndpointAtRing(XHCI_CONTEXT_BUFFER& input, CXHCITransferRing& ring);

// A new record for the port: no slot, kind 2, not enumerated, its speed now.
KX_EXPORT ATTACHED_DEVICE AttachedDeviceFor(CXHCIPortRegs& port);
KX_EXPORT void AttachedDeviceEnumerate(ATTACHED_DEVICE& device);
KX_EXPORT void AttachedDeviceDisableSlot(ATTACHED_DEVICE& device);
// What a caller runs when it leaves the record: a port still connected is
// reset, then the slot is given back.
KX_EXPORT void AttachedDeviceRelease(ATTACHED_DEVICE& device);
KX_EXPORT bool AttachedDeviceSupportsSpeed(const ATTACHED_DEVICE& device, uint32_t speedIndex);
// Up to three attempts at the wanted speed; returns the port the device ends
// up on (it may move to the other half of its connector).
KX_EXPORT CXHCIPortRegs* AttachedDeviceSetSpeed(ATTACHED_DEVICE& device, uint32_t speedIndex);
KX_EXPORT void AttachedDeviceWaitForReconnect(ATTACHED_DEVICE& device, uint32_t speedIndex);
KX_EXPORT void AttachedDeviceAskForSpeed(ATTACHED_DEVICE& device, uint32_t speedIndex);

// Runs AttachedDeviceRelease when it goes out of scope (an exception that
// is already leaving wins over one of the release).
class KX_EXPORT AttachedDeviceGuard {
 public:
  explicit AttachedDeviceGuard(ATTACHED_DEVICE& device) : device_(device) {}
  ~AttachedDeviceGuard();
  AttachedDeviceGuard(const AttachedDeviceGuard&) = delete;
  AttachedDeviceGuard& operator=(const AttachedDeviceGuard&) = delete;
  // The release now (its failures propagate); the guard then does nothing.
  void Release();

 private:
  ATTACHED_DEVICE& device_;
  bool released_ = false;
};
