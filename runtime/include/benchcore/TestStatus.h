// Result words shared by every test, service and logger of the suite.
//
// TEST_STATUS is a set of bits: the severity of one log line, or the
// accumulated result of one test. RETURN_CODE is the result of a service call
// or a wait: bit 31 marks a failure, bit 30 success with a warning, bit 28 an
// abort (0x90000000 after the operator aborted).
#pragma once

#include <promptkit/types.h>  // RETURN_CODE: a signed 32-bit word shared with the prompts

#include <cstdint>

using TEST_STATUS = uint32_t;

constexpr TEST_STATUS TEST_STATUS_FAIL = 0x80000000u;
constexpr TEST_STATUS TEST_STATUS_ABORT = 0x40000000u;
constexpr TEST_STATUS TEST_STATUS_ERROR = 0x20000000u;
constexpr TEST_STATUS TEST_STATUS_WARNING = 0x08000000u;
constexpr TEST_STATUS TEST_STATUS_INFO = 0x04000000u;
constexpr TEST_STATUS TEST_STATUS_NOT_LOGGED = 0x00000002u;
constexpr TEST_STATUS TEST_STATUS_SUCCESS = 0x00000001u;

// Bits that may appear in a status, and the severities a line can carry.
constexpr TEST_STATUS TEST_STATUS_VALID_MASK = 0xEC000003u;
constexpr TEST_STATUS TEST_STATUS_INVALID_MASK = 0x13FFFFFCu;
constexpr TEST_STATUS TEST_STATUS_SEVERITY_MASK = 0xEC000000u;

// RETURN_CODE values of the run-time services.
constexpr RETURN_CODE KX_RC_SUCCESS = 0;
constexpr RETURN_CODE KX_RC_FAILURE = static_cast<RETURN_CODE>(0x80000000u);  // generic failure
constexpr RETURN_CODE KX_RC_WARNING_BIT = static_cast<RETURN_CODE>(0x40000000u);  // success with a warning
constexpr RETURN_CODE KX_RC_ABORT_BIT = static_cast<RETURN_CODE>(0x10000000u);  // the run was aborted
constexpr RETURN_CODE KX_RC_USER_ABORT = static_cast<RETURN_CODE>(0x90000000u);  // operator abort seen by a test
constexpr RETURN_CODE KX_RC_CANNOT_OPEN_LOG = static_cast<RETURN_CODE>(0x80001003u);
constexpr RETURN_CODE KX_RC_LOG_NOT_OPEN = static_cast<RETURN_CODE>(0x80001004u);
constexpr RETURN_CODE KX_RC_LOG_WRITE_ERROR = static_cast<RETURN_CODE>(0x80001005u);

// A negative return code is a failure; callers also accept success with a
// warning.
constexpr bool ReturnCodeFailed(RETURN_CODE rc) { return rc < 0; }
constexpr bool ReturnCodeAcceptable(RETURN_CODE rc) { return rc >= 0 || (rc & KX_RC_WARNING_BIT) != 0; }

// The one pass rule of the whole suite: a warning alone passes, and so does
// anything carrying success or info without fail or abort.
constexpr bool TestStatusPassed(TEST_STATUS s) {
  if (s == TEST_STATUS_WARNING) return true;
  return (s & (TEST_STATUS_SUCCESS | TEST_STATUS_INFO)) != 0 &&
         (s & (TEST_STATUS_ABORT | TEST_STATUS_FAIL)) == 0;
}

// Log verbosity; a line is written when its verbosity is at most the
// application state's level (3 by default).
enum eKXLogVerbosity : uint8_t {
  KX_VERBOSITY_QUIET = 0,
  KX_VERBOSITY_MINIMAL = 1,
  KX_VERBOSITY_LOW = 2,
  KX_VERBOSITY_NORMAL = 3,
  KX_VERBOSITY_VERBOSE = 4,
  KX_VERBOSITY_DIAGNOSTIC = 5,
  KX_VERBOSITY_INTERNAL = 255,
};
