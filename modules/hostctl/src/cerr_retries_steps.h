// The steps TD 5.23's checks share: the descriptor read whose SETUP the
// device leaves unanswered, the silent IN endpoint, the default endpoint's
// restart, the operator's question after a control transfer; and the two
// checks on devices of their own (a full-speed device below a high-speed
// hub, a SuperSpeed device).
#pragma once

#include "hostctl/primitive_transfer.h"
#include "transfer_trbs.h"

#include <cstdint>

struct HOST_CONTROLLER_STATE;
class CXHCITransferRing;

namespace hostctl::cerr_steps {

inline constexpr uint32_t kTransactionError = 4;
// A control transfer whose SETUP nobody took that drew no event, or ended
// otherwise than in USB Transaction Error at high speed.
inline constexpr uint32_t kAssertHighSpeedSetupNyet = 232;
inline constexpr uint32_t kControlEntry = 1;  // the default pipe's IN entry of the device's table
inline constexpr const char* kRetriedQuestionAfterControl =
    "Stop the analyzer.\nDoes the captured trace show that the last transaction has been retried CErr times?";
inline constexpr const char* kRetriedLine = "User Reported that the transaction retried CErr times\n";
inline constexpr const char* kNotRetriedLine = "User Reported that the transaction did not retry CErr times\n";

// A driver buffer of `length` bytes, freed by its holder on every way out.
void Allocate(transfer::ScopedDriverBuffer& holder, uint32_t length);

// GET_DESCRIPTOR of the device descriptor's first 8 bytes as three TRBs;
// only the Status Stage asks for an event.
void PlaceDescriptorRead(CXHCITransferRing& control, uint64_t buffer);

// The device's IN endpoint of the case's type, added with CErr 3 and a
// ring of 16 TRBs, and configured.
primitive::TestEndpoint ConfigureSilentIn(HOST_CONTROLLER_STATE& state, primitive::PrimitiveDevice& device,
                                          uint32_t transferType, uint16_t maxPacket);

// The default endpoint halted by a control transfer that failed: reset and
// its dequeue pointer set past the failed TD.
void RestartControlRing(HOST_CONTROLLER_STATE& state, primitive::PrimitiveDevice& device,
                        CXHCITransferRing& control);

// The check that follows the invalid-PID check: a full-speed device below
// a high-speed hub whose default pipe NAKs the complete split. Returns
// false when the operator said No (the line is logged).
bool FullSpeedBelowHubCheck(HOST_CONTROLLER_STATE& state, primitive::PrimitiveDevice& first,
                            transfer::ScopedDriverBuffer& controlBuffer, CXHCIPortRegs*& fullSpeedPort);

// The last check: a SuperSpeed device whose default pipe answers the SETUP
// DP with NRDY, then its IN endpoint that does not answer. On a Yes the
// device's slot is disabled and its port reset. Returns false on a No.
bool SuperSpeedCheck(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& fullSpeedPort, uint32_t transferType,
                     transfer::ScopedDriverBuffer& controlBuffer);

}  // namespace hostctl::cerr_steps
