// The error recovery test's check of one invalid CBW (a wrong signature, one
// byte short, one byte long): the device must stall Bulk-IN, and stall or
// take and drop Bulk-OUT, until reset recovery, which must leave both pipes
// free and the device able to run TEST UNIT READY.
#pragma once

#include <atomic>
#include <cstdint>

#include <platform/export.h>

#include "bulkonlytests/transport.h"

namespace bot {

enum class InvalidCbwKind : uint8_t { WrongSignature = 0, Short = 1, Long = 2 };

// The invalid CBW of a kind for a LUN, and how many of its bytes go out.
KX_EXPORT CommandBlockWrapper InvalidCbw(InvalidCbwKind kind, uint8_t lun);
KX_EXPORT uint32_t InvalidCbwLength(InvalidCbwKind kind);

// Set once a reset recovery of this test failed; later checks of the suite
// then only re-enumerate. Cleared by the module's suite start.
KX_EXPORT std::atomic<bool>& ResetRecoveryFailed();

// 0 when nothing failed, 0x80000000 after a failure, 0x90000000 after an
// abort, or the failing code of the verifying command.
KX_EXPORT RETURN_CODE CheckInvalidCbw(BotLog& log, const TransportServices& services, InvalidCbwKind kind,
                                      const CommandBlockWrapper& cbw, uint32_t cbwLength);

}  // namespace bot
