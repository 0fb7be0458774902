// The module's own catalogue of USB Type-C Authentication requirements, in
// the row shape of the descriptor kit: 113 rows (tags 0 to 112), prefix
// "AUTH", one row per section. A tag is a row's index.
#pragma once

#include <desckit/assertions.h>
#include <platform/export.h>

#include <cstdint>

inline constexpr uint32_t kAuthAssertionRows = 113;

// The tags the checks of this module log, by the rule they name.
enum Auth_Assertion_Tags : uint32_t {
  AUTH_RESERVED_ZERO = 1,              // reserved fields zero, ignored
  AUTH_RESERVED_VALUES = 2,            // reserved values not sent
  AUTH_DIGEST_IS_CHAIN_HASH = 6,       // a slot's digest is its chain's SHA-256
  AUTH_SLOT0_POPULATED = 41,           // slot 0 holds a chain
  AUTH_DIGESTS_ERROR = 42,             // ERROR where one is due (GET_DIGESTS)
  AUTH_DIGESTS_RESPONSE = 43,          // DIGESTS where no error
  AUTH_CERTIFICATE_ERROR = 45,         // ERROR where one is due (GET_CERTIFICATE)
  AUTH_CERTIFICATE_RESPONSE = 46,      // CERTIFICATE where no error
  AUTH_CHALLENGE_RESPONSE = 48,        // CHALLENGE_AUTH where no error
  AUTH_ERROR_BUSY = 51,                // BUSY with Param2 00h
  AUTH_ERROR_UNSPECIFIED = 52,         // UNSPECIFIED with Param2 00h
  AUTH_PROTOCOL_VERSION = 54,          // a supported protocol version
  AUTH_MESSAGE_TYPE = 55,              // a defined message type
  AUTH_REQUEST_TYPES = 58,             // 80h-FFh only in requests
  AUTH_DIGESTS_CAPABILITIES = 59,      // DIGESTS capabilities 01h
  AUTH_DIGEST_COUNT = 61,              // one digest per slot mask bit
  AUTH_DIGEST_ORDER = 62,              // digests in slot order
  AUTH_DIGESTS_TIME = 66,              // tDigestSent
  AUTH_CERTIFICATE_TIME = 67,          // tCertSent
  AUTH_CHALLENGE_TIME = 68,            // tChallengeAuthSent
  AUTH_IN_STALL_CONFIGURED = 78,       // AUTH_IN refused in the configured state
  AUTH_USB_DIGESTS_TIME = 93,          // tDigestSentUSB
  AUTH_USB_CERTIFICATE_TIME = 94,      // tCertACK
  AUTH_USB_CHALLENGE_TIME = 96,        // tChallengeACK
};

extern KX_EXPORT const _USB_assertTypes AuthAssertionNumbers_A[kAuthAssertionRows];
extern KX_EXPORT const char* const AuthAssertionDescriptionStrings[kAuthAssertionRows];
