// How the responder handles requests it must ignore parts of or refuse, and
// requests in any order:
//   TD 1.2  reserved fields of GET_DIGESTS (Param1 F0h, Param2 0Fh),
//           GET_CERTIFICATE and CHALLENGE (Param2 FFh) are ignored: the
//           normal answer is due to each;
//   TD 1.6  GET_CERTIFICATE reads beyond a chain's end or of more than 256
//           bytes get ERROR INVALID_REQUEST with Param2 00h, a valid read
//           afterwards its CERTIFICATE;
//   TD 1.7  a reserved message type (84h), and GET_CERTIFICATE and
//           CHALLENGE to every empty slot, get ERROR INVALID_REQUEST;
//   TD 1.8  GET_DIGESTS, GET_CERTIFICATE and CHALLENGE of protocol versions
//           00h and FFh get ERROR UNSUPPORTED_PROTOCOL naming version 01h;
//   TD 1.9  GET_DIGESTS, GET_CERTIFICATE and CHALLENGE in all six orders for
//           every populated slot each get their own answer.
#pragma once

#include <bridgetests/auth_records.h>
#include <platform/export.h>
#include <probeservices/async_control_transfer.h>
#include <rigservices/ts_types.h>

#include <cstdint>

#include "trusttests/frame.h"

class CAuthXhciHelper;
class CAuthTestInterface;

inline constexpr const char* kReservedFieldsTitle = "1.2: Reserved Fields Ignored Test";
inline constexpr const char* kChainReadErrorTitle = "1.6: Certificate Chain Read Error Handling Test";
inline constexpr const char* kInvalidRequestTitle = "1.7: Invalid Request Error Handling Test";
inline constexpr const char* kUnsupportedProtocolTitle = "1.8: Unsupported Protocol Error Handling Test";
inline constexpr const char* kStatelessTitle = "1.9: Stateless Test";

// The reserved message type TD 1.7 sends.
inline constexpr uint8_t kReservedRequestType = 0x84;
// The ERROR codes the error-handling tests expect.
inline constexpr uint8_t kErrorInvalidRequest = 0x01;
inline constexpr uint8_t kErrorUnsupportedProtocol = 0x02;

// Each test's own steps, from its purpose text on.
KX_EXPORT void RunReservedFieldsSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                      const AuthTestArguments& arguments);
KX_EXPORT void RunChainReadErrorSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                      const AuthTestArguments& arguments);
KX_EXPORT void RunInvalidRequestSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                      const AuthTestArguments& arguments);
KX_EXPORT void RunUnsupportedProtocolSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                           const AuthTestArguments& arguments);
KX_EXPORT void RunStatelessSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                 const AuthTestArguments& arguments);

// The offsets and lengths of TD 1.6's five reads outside a chain of `length`
// bytes, in 16 bits as the request carries them (a chain under 100 bytes
// wraps the first offset).
struct CertificateRead {
  uint16_t offset;
  uint16_t length;
};
KX_EXPORT void OutOfRangeReads(uint16_t length, CertificateRead (&reads)[5]);

// One GET_CERTIFICATE of `slot` at `offset` for `length` bytes, its timing
// folded into the test status and its delivery checked (Not_Supported ends
// the test), and its answer checked against `expected`: 7Fh, an ERROR with
// INVALID_REQUEST and Param2 00h (each field that differs fails row 44), or
// 02h, a CERTIFICATE. `status` receives the timing check's result, then the
// read's; `sent` the sending's three statuses.
KX_EXPORT void TryGetCertificate(CAuthTestInterface& transport, RETURN_CODE& status, AsyncTransferResult& sent,
                                 CAuthXhciHelper& helper, uint8_t target, uint8_t slot, uint16_t length,
                                 uint16_t offset, uint8_t expected, uint8_t unchunked);

// An 8-byte request of the GET_CERTIFICATE shape (offset 0, length 36) with
// the message type and Param1 given, sent without a delivery check; its
// answer must be ERROR with INVALID_REQUEST and Param2 00h (each field that
// differs fails row 49). `status` and `sent` as for TryGetCertificate.
KX_EXPORT void SendInvalidRequest(CAuthTestInterface& transport, RETURN_CODE& status, AsyncTransferResult& sent,
                                  CAuthXhciHelper& helper, uint8_t target, uint8_t param1, uint8_t type, uint8_t unused,
                                  uint8_t unchunked);

// The four checks of the answer to a request of an unsupported protocol
// version, all made: ERROR, ProtocolVersion 01h, UNSUPPORTED_PROTOCOL, Param2
// 01h. `name` names the response in the failure lines. When any failed, row
// 50 is logged once and false returned.
KX_EXPORT bool CheckUnsupportedProtocolError(CAuthXhciHelper& helper, const _AUTH_MESSAGE_HEADER& header,
                                             const char* name);
