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
  AUTH_X509V3 = 3,                     // X.509 v3 structure
  AUTH_DER = 4,                        // DER encoding
  AUTH_P256_ECDSA = 5,                 // P-256 ECDSA, uncompressed keys
  AUTH_DIGEST_IS_CHAIN_HASH = 6,       // a slot's digest is its chain's SHA-256
  AUTH_LEAF_SIZE = 7,                  // leaf within its size limit
  AUTH_INTERMEDIATE_SIZE = 8,          // intermediate within its size limit
  AUTH_STRING_TYPES = 9,               // text only as UTF8, Printable or IA5 strings
  AUTH_STRING_LENGTH = 10,             // text at most 64 bytes
  AUTH_COMMON_NAME_PRESENT = 12,       // every certificate has a common name
  AUTH_COMMON_NAME_PATTERN = 13,       // the common name follows the USB patterns
  AUTH_VID_PID_PADDED = 14,            // VID and PID four digits
  AUTH_VID_PID_LOWER_CASE = 15,        // no upper-case hex digits
  AUTH_LEAF_VID_PID = 16,              // the leaf names a VID and a PID
  AUTH_SAME_VID = 17,                  // a VID holds for the rest of the chain
  AUTH_SAME_PID = 18,                  // a PID holds for the rest of the chain
  AUTH_BASIC_CONSTRAINTS = 21,         // basic constraints present and critical
  AUTH_LEAF_NOT_CA = 22,               // leaf: cA false
  AUTH_CA_IS_CA = 23,                  // non-leaf: cA true
  AUTH_BASIC_CONSTRAINTS_ONLY_CA = 24, // no other basic constraints component
  AUTH_KEY_USAGE = 25,                 // key usage present
  AUTH_LEAF_KEY_USAGE = 26,            // leaf: digitalSignature only
  AUTH_CA_KEY_USAGE = 27,              // non-leaf: keyCertSign, optional cRLSign
  AUTH_EXTENDED_KEY_USAGE = 28,        // extended key usage present and critical
  AUTH_USB_AUTH_PURPOSE = 29,          // extended key usage names USB-Auth
  AUTH_VALIDITY_TIMES = 31,            // validity time types
  AUTH_LEAF_ACD = 32,                  // the leaf carries the ACD
  AUTH_NO_CA_ACD = 33,                 // no other certificate does
  AUTH_CHAIN_SIZE = 34,                // a chain within 4096 bytes
  AUTH_SLOT_EMPTY_OR_CHAIN = 35,       // a slot empty or one complete chain
  AUTH_ROOTED_SLOTS = 37,              // slots 0 to 3 rooted in the program's root
  AUTH_KEYS_DIFFER = 38,               // a product's private keys all differ
  AUTH_KEY_NOT_SHARED = 40,            // no private key shared between products
  AUTH_SLOT0_POPULATED = 41,           // slot 0 holds a chain
  AUTH_DIGESTS_ERROR = 42,             // ERROR where one is due (GET_DIGESTS)
  AUTH_DIGESTS_RESPONSE = 43,          // DIGESTS where no error
  AUTH_CERTIFICATE_OUT_OF_RANGE = 44,  // ERROR INVALID_REQUEST for a read outside the chain
  AUTH_CERTIFICATE_ERROR = 45,         // ERROR where one is due (GET_CERTIFICATE)
  AUTH_CERTIFICATE_RESPONSE = 46,      // CERTIFICATE where no error
  AUTH_CHALLENGE_ERROR = 47,           // ERROR where one is due (CHALLENGE)
  AUTH_CHALLENGE_RESPONSE = 48,        // CHALLENGE_AUTH where no error
  AUTH_INVALID_REQUEST = 49,           // ERROR INVALID_REQUEST for invalid fields
  AUTH_UNSUPPORTED_PROTOCOL = 50,      // ERROR UNSUPPORTED_PROTOCOL for another version
  AUTH_ERROR_BUSY = 51,                // BUSY with Param2 00h
  AUTH_ERROR_UNSPECIFIED = 52,         // UNSPECIFIED with Param2 00h
  AUTH_PROTOCOL_VERSION = 54,          // a supported protocol version
  AUTH_MESSAGE_TYPE = 55,              // a defined message type
  AUTH_REQUEST_TYPES = 58,             // 80h-FFh only in requests
  AUTH_DIGESTS_CAPABILITIES = 59,      // DIGESTS capabilities 01h
  AUTH_DIGESTS_SLOT_MASK = 60,         // DIGESTS slot mask bit K iff slot K holds a chain
  AUTH_DIGEST_COUNT = 61,              // one digest per slot mask bit
  AUTH_DIGEST_ORDER = 62,              // digests in slot order
  AUTH_CHALLENGE_SLOT = 63,            // CHALLENGE_AUTH Param1 the slot challenged
  AUTH_CHALLENGE_SLOT_MASK = 64,       // CHALLENGE_AUTH slot mask as DIGESTS'
  AUTH_DIGESTS_TIME = 66,              // tDigestSent
  AUTH_CERTIFICATE_TIME = 67,          // tCertSent
  AUTH_CHALLENGE_TIME = 68,            // tChallengeAuthSent
  AUTH_CONTEXT_HASH_PD = 69,           // zero Context Hash from PD products and cables
  AUTH_CONTEXT_HASH_ALT_MODE = 70,     // zero Context Hash from PD alternate mode devices
  AUTH_CAPABILITY_DESCRIPTOR = 72,     // one Authentication Capability in the BOS set
  AUTH_CAPABILITY_PROTOCOL_VERSION = 75,  // its bcdProtocolVersion 01h
  AUTH_CAPABILITY_VERSION = 76,        // its bcdCapability 01h
  AUTH_IN_STALL_CONFIGURED = 78,       // AUTH_IN refused in the configured state
  AUTH_USB_DIGESTS_TIME = 93,          // tDigestSentUSB
  AUTH_USB_CERTIFICATE_TIME = 94,      // tCertACK
  AUTH_USB_CHALLENGE_TIME = 96,        // tChallengeACK
  AUTH_USB_CONTEXT_HASH = 98,          // the Context Hash is the descriptors' SHA-256
  AUTH_USB_CONTEXT_HASH_CURRENT = 99,  // over the descriptors as presented now
  AUTH_ACD_TYPE_ONCE = 100,            // no ACD TLV type twice
  AUTH_ACD_TYPE_ORDER = 101,           // ACD TLVs in increasing type order
  AUTH_ACD_IC_VENDOR = 103,            // IC vendor ID zero or the VID
  AUTH_ACD_NO_PLAYPEN = 104,           // no PLAYPEN TLV
  AUTH_ACD_VENDOR_EXTENSION_VID = 105, // vendor extension starts with the VID
  AUTH_ACD_NO_EXTENSION = 106,         // no EXTENSION TLV
  AUTH_ACD_PD_REQUIRED = 107,          // the PD product's required TLVs
  AUTH_ACD_PD_NO_CABLE = 108,          // no CABLE_CAPABILITIES for a PD product
  AUTH_ACD_CABLE_REQUIRED = 109,       // the cable's required TLVs
  AUTH_ACD_CABLE_NO_POWER = 110,       // no power source TLVs for a cable
  AUTH_ACD_USB_REQUIRED = 111,         // the USB product's required TLVs
  AUTH_ACD_USB_NO_CABLE = 112,         // no CABLE_CAPABILITIES for a USB product
};

extern KX_EXPORT const _USB_assertTypes AuthAssertionNumbers_A[kAuthAssertionRows];
extern KX_EXPORT const char* const AuthAssertionDescriptionStrings[kAuthAssertionRows];
