// The step of the default-notification test that is usable on its own.
#pragma once

#include <bridgetests/policy_manager.h>

#include <platform/export.h>

// With every notification off: GET_CAPABILITY must go unanswered (a
// response: row 422) and a change of any connector's connection status
// must not be notified (rows 422 and 424). An operator abort, or a command
// that fails other than by timing out, is logged at abort; nothing throws.
KX_EXPORT void CheckNotificationsDisabled(COSPolicyManager& manager);
