// How a test of the module runs: RunXhciTest brackets a body as one logged
// test; RunTestBodyGuarded puts the controller into primitive mode, selects
// it, checks the driver, gives the body a fresh host state and turns what
// leaves the body into a TEST_STATUS. Suite steps that are not logged tests
// call RunTestBodyGuarded themselves.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CXHCITestSuite;

// A test body: its export's argument record (or null) in, its status out.
// It reaches the suite and the host state through the current suite.
using XhciTestBody = TEST_STATUS (*)(void* argument);

// Ends the logged test with what the body gave. The two exceptions that may
// leave the guarded body (a stack that is not the xHCI test stack, a
// controller that does not halt afterwards) go on to the caller, which ends
// the test; any prompt is closed on the way.
KX_EXPORT TEST_STATUS RunXhciTest(CXHCITestSuite* suite, const char* title, XhciTestBody body, void* argument);
// Throws CXHCITestException when the stack is refused or the controller does
// not halt after the body ("StopHC timeout.\n").
KX_EXPORT TEST_STATUS RunTestBodyGuarded(CXHCITestSuite* suite, XhciTestBody body, void* argument);
