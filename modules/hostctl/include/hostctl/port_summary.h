// The port summary export: one block per port of the controller under test
// in the log (protocol, speeds, how it is reached, whether the tests use it).
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

class CXHCITestSuite;

// The body: brings the controller up and logs the blocks; returns 1.
KX_EXPORT TEST_STATUS HostPortSummaryBody(void* argument);
KX_EXTERN_C TEST_STATUS HostPortSummary(CXHCITestSuite* suite);
