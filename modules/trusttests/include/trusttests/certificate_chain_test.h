// TD 1.4: how the UUT uses its eight chain slots. Slot 0 named in the slot
// mask, exactly the named slots yield a complete chain, none longer than
// 4096 bytes, the chains of slots 0 to 3 rooted in the program's root, and
// every CHALLENGE_AUTH carrying the DIGESTS slot mask and naming no slot
// without a chain. Every slot is read and challenged.
#pragma once

#include <platform/export.h>

#include <array>
#include <cstdint>

#include "trusttests/frame.h"

class CAuthXhciHelper;
class CAuthTestInterface;

inline constexpr const char* kCertificateChainTitle = "1.4: Certificate Chain Test";
inline constexpr uint32_t kMaxCertChainSize = 4096;

using AuthDigest = std::array<uint8_t, 32>;

// The test's own steps from its purpose text on, with the root's digest.
KX_EXPORT void RunCertificateChainSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                        const AuthTestArguments& arguments, const AuthDigest& rootDigest);
