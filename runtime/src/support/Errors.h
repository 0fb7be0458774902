// Errors raised by the run-time services, each in one place so that its text
// stays the same wherever it is thrown.
#pragma once

namespace kx::benchcore {

// "CFormatInfo::GetDefaultFormat: INTERNAL ERROR: Default format has not been set."
[[noreturn]] void ThrowDefaultFormatMissing();

// "Test Aborted by user." (KXRunTimeException)
[[noreturn]] void ThrowUserAbort();

}  // namespace kx::benchcore
