// TD 1.1: three digest queries (two back to back, one after the UUT was
// reconnected), every chain of the slot mask read and hashed twice, and the
// digests compared with the chains' hashes and with each other.
#pragma once

#include <bridgetests/auth_records.h>
#include <rigservices/ts_types.h>

#include <platform/export.h>

#include <cstdint>

#include "trusttests/frame.h"

class CAuthXhciHelper;
class CAuthTestInterface;

inline constexpr const char* kDigestQueryTitle = "1.1: Digest Query And Certificate Chain Read Test";

// The test's own steps, from its purpose text to the third comparison.
KX_EXPORT void RunDigestQuerySteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                   const AuthTestArguments& arguments);

// Compares another DIGESTS response with the first; `size` is what the read
// of the other one returned, `number` 2 or 3.
KX_EXPORT void CompareDigestsResponses(RETURN_CODE size, CAuthXhciHelper& helper, const _AUTH_DIGESTS_RESPONSE& first,
                                       const _AUTH_DIGESTS_RESPONSE& other, unsigned number);
