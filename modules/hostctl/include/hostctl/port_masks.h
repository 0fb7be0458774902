// The ports without a connector: the operator declares the inaccessible
// root ports once per suite, and the answer is compared with the Device
// Removable bits the controller reports.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

// Body for RunTestBodyGuarded; `argument` is the address of the suite
// start's 32-bit mask (bit n-1: root port n), which receives the answer.
// Returns the suite's test status.
KX_EXPORT TEST_STATUS AskUserInaccessibleRootPorts(void* argument);
