// The operator's choice of what the authentication tests address: the unit
// under test itself (SOP) or one of a cable's plugs (SOP', SOP''), and for a
// cable the port partner on its other end. Exported with C++ linkage; the
// authentication test module offers them to suites under plain names.
#pragma once

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

// Asks "Select UUT Type" (SOP, SOP', SOP''); stores the index chosen (0 to 2)
// in *target, and leaves it as it was for anything else. Returns 1.
KX_EXPORT TEST_STATUS AuthGetSOPTargetType(tagKX_IOPTRS* context, unsigned char* target);

// For target 0 stores 0 without asking; otherwise asks for the cable's port
// partner ("PD 3.0" 0, "Rd-only (adapter)" 1) and stores the index chosen.
// Returns 1.
KX_EXPORT TEST_STATUS AuthGetPortPartnerType(tagKX_IOPTRS* context, unsigned char target, unsigned char* partner);
