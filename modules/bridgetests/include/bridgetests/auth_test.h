// The checks of TD 5.1 (authentication messages relayed through the bridge)
// that are usable on their own.
#pragma once

#include <bridgetests/assertions.h>
#include <bridgetests/bridge_records.h>

#include <platform/export.h>

#include <cstdint>

class CXhciHelper;

// One PD notification of a relayed authentication message: type 02h, the
// connector, bParam2 01h (AUTH) and the status `expectedStatus`; each check
// logs its value (info) or the mismatch (error, with its row: 59, 60, 61 and
// `statusTag` for the status).
KX_EXPORT void CheckAuthenticationNotification(CXhciHelper& helper, const _BRIDGE_NOTIFICATION& notification,
                                               uint8_t connector, uint8_t expectedStatus,
                                               Bridge_Assertion_Tags statusTag);

// The bytes a DIGESTS answer must carry for its slot mask: the header and
// one digest per slot.
KX_EXPORT uint32_t ExpectedDigestsSize(uint8_t slotMask);
