// The suite functions of the module: suite start (services, stack, primitive
// mode, the controller under test, the driver version) and suite close, and
// the registry setting the suite keeps for the tests.
#pragma once

#include <benchcore/SuiteSetup.h>
#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <rigservices/ts_types.h>

#include <cstdint>

class COutputBuffer;
class CXHCITSInterface;
class CXHCITestSuite;

// The test driver version the module is written for (1.0.4.0).
inline constexpr uint32_t kXhciDriverVersion = 0x01000400;

// Returns 1 and writes the new suite behind `suite`, or a failing status with
// null written there. `unused` is passed by the suite definitions but not
// read; with `askPorts` the operator declares the inaccessible root ports
// into `inaccessibleMask`. What leaves that step's guard goes on to the
// caller, with the suite destroyed and no current suite.
KX_EXTERN_C TEST_STATUS XHCI_InitializeTestSuite(CXHCITestSuite** suite, tagTS_STACK_NAME stack, tagTS_LOG_TYPE logType,
                                                 COutputBuffer* outputBuffer, uint8_t unused, bool askPorts,
                                                 uint32_t* inaccessibleMask);
// Clears the current suite and destroys the suite object; always 1.
KX_EXTERN_C TEST_STATUS XHCI_CloseTestSuite(CXHCITestSuite* suite);

KX_EXPORT RETURN_CODE InitializeSuiteServices(CXHCITestSuite& suite, tagTS_STACK_NAME stack, tagTS_LOG_TYPE logType,
                                              COutputBuffer* outputBuffer, bool primitiveMode);
KX_EXPORT RETURN_CODE SelectHostControllerForTesting(CXHCITestSuite& suite);
// 0 when the test driver is the version the module is written for; else
// logs `format` (the driver's four version bytes, highest first, then the
// expected four) at abort and gives the query's failure, or 0x80000000 when
// the query itself succeeded.
KX_EXPORT RETURN_CODE CheckDriverVersion(CXHCITestSuite& suite, CXHCITSInterface& iface, const char* format);
// StopOnError under Software\Korrin\TestServices; a missing value leaves the field.
KX_EXPORT void ReadSuiteRegistrySettings(CXHCITestSuite& suite);
