// The first and the last step of every device test suite: the suite starts,
// which make the test context (logger, operator input, test stack, device
// under test), and the suite close, which releases it. Every device test module
// re-exports the plain ones under the same names.
#pragma once

#include <probeservices/suite_kinds.h>

#include <benchcore/SuiteSetup.h>
#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>
#include <rigservices/ts_types.h>

#include <cstdint>

class COutputBuffer;
class CTSInterface;
class KXLogger;

// The test driver version the suites are written for.
inline constexpr uint32_t kExpectedDriverVersion = 0x01000400;

// Suite starts (plain). Each returns 1 when the suite may go on and 0x40000000
// when it may not; a null context-variable address throws KXRunTimeException.
// `unused` is passed by the suite definitions but not read.
KX_EXTERN_C TEST_STATUS KXCommon_InitializeTestSuite(tagKX_IOPTRS** context, tagTS_STACK_NAME stackName,
                                                     tagTS_LOG_TYPE logType, COutputBuffer* outputBuffer,
                                                     tagKX_TEST_TYPE kind, uint8_t unused, bool alwaysAsk,
                                                     uint16_t vendorId, uint16_t productId, TS_HOST_COUNT hostCount);
KX_EXTERN_C TEST_STATUS KXCommon_InitializeTestSuite_NoDevice(tagKX_IOPTRS** context, tagTS_STACK_NAME stackName,
                                                              tagTS_LOG_TYPE logType, COutputBuffer* outputBuffer,
                                                              tagKX_TEST_TYPE kind);
KX_EXTERN_C TEST_STATUS KXCommon_InitializeTestSuite_NoUSBHardware(tagKX_IOPTRS** context, tagTS_LOG_TYPE logType,
                                                                   COutputBuffer* outputBuffer, tagKX_TEST_TYPE kind);
KX_EXTERN_C TEST_STATUS KXCommon_InitializeTestSuiteTunneled(tagKX_IOPTRS** context, tagTS_STACK_NAME stackName,
                                                             tagTS_LOG_TYPE logType, COutputBuffer* outputBuffer,
                                                             tagKX_TEST_TYPE kind, uint8_t unused,
                                                             uint8_t tunnelKind);

// Suite close (plain): releases the context, its test services, logger and
// operator input, and the debug capabilities; always 1.
KX_EXTERN_C TEST_STATUS KXCommon_CloseTestSuite(tagKX_IOPTRS** context);
KX_EXTERN_C TEST_STATUS KXCommon_CloseTestSuiteTunneled(tagKX_IOPTRS** context);

// Building blocks (decorated).
// A new zero-filled context with logger and operator input and the version
// lines; null on failure.
KX_EXPORT tagKX_IOPTRS* KXHelper_InitializeTestSuite(tagTS_LOG_TYPE logType, COutputBuffer* outputBuffer,
                                                     tagKX_TEST_TYPE kind);
KX_EXPORT void KXHelper_DisplayXhciTestTypeDllVersions(KXLogger*& logger, tagKX_TEST_TYPE kind);
KX_EXPORT void KXHelper_DisplayCommonXhciDllVersions(KXLogger*& logger);
// 0 for the expected driver version; 0x80000000 (after the mismatch line) for
// another; 0 (after the line) when the version cannot be read.
KX_EXPORT RETURN_CODE KXHelper_CheckDriverVersion(KXLogger* logger, CTSInterface* iface);
// Creates the test services, opens the stack and lets the operator choose the
// host controller(s); 0 when the context holds ready test services, else the
// failure code with the context's services null.
KX_EXPORT RETURN_CODE KXHelper_InitializeXhciStack(tagKX_IOPTRS* context, TS_HOST_COUNT hostCount, bool deviceNeeded,
                                                   tagTS_STACK_NAME stackName);
// Closes a test device's endpoints, drops the device under test and deletes
// the test services; logger and operator input stay.
KX_EXPORT void KXHelper_CleanupXhciStack(tagKX_IOPTRS* context);
