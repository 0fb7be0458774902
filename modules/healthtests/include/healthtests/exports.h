// The personal healthcare device tests as the suite engine calls them (plain
// names): the context of the suite, the state to bring the device into and
// the configuration index to examine. The suite start, close, configuration
// count and the list of other tests to run are the probe services' own,
// found through this module's handle since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

// Declares the entry points through which the suite engine runs one personal healthcare device
// test per call. The context carries the suite's state into each test, and the forward declaration
// is enough because it is passed by pointer alone. The entry points share one parameter list and
// one result type, so a caller can drive them from a table. The device state and the configuration
// index are both uint8_t and stand in that order, so a call with the two swapped still compiles.
struct tagKX_IOPTRS;

// The result is a set of bits, not a plain number: judge it with StatusPasses from frame.h.
// 0x80000001, for example, carries the success bit and still does not pass, because the fail bit
// is set beside it.
KX_EXTERN_C TEST_STATUS PHDC_StandardDescriptorsTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                     uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_ClassFunctionDescriptorTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                         uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_MultipleFunctionsTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                   uint8_t configurationIndex);
// These names are what the engine calls by, and a plain C name says nothing of the parameters. A
// caller built against another parameter list would still find the function, so change a name or a
// signature together with the engine's side.
KX_EXTERN_C TEST_STATUS PHDC_ValidDataMessagingFormats(tagKX_IOPTRS* context, uint8_t deviceState,
                                                       uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_Valid11073FuncExtDescTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                       uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_Valid11073DevSpecsTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                    uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_IntEPLatencyRelTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_BulkEPLatencyRelTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_LatencyRelWithoutMetaDataPreambleTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_BulkEPCommTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_IntEPCommTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_GetDataStatusRequestTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_GetDataStatusErrorsTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_MetaDataDisabledByDefaultTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_NoMetaDataWhenDisabledTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_NoMetaDataPreambleIntEPTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_SetClearFeatureRequestTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_SetClearFeatureNotSupportedTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
// The error tests turn the usual reading of a request around: a STALL is the answer that passes,
// and a request the device accepts is the failure.
KX_EXTERN_C TEST_STATUS PHDC_SetFeatureErrorsTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_ClearFeatureErrorsTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_InvalidClassRequestTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_ValidMetaDataPreambleTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_ValidNumTransfersTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_StallOnMetaDataPreambleTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_StallOnInvalidLatencyRelValueTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_StallOnInvalidNumTransfersTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS PHDC_MetaDataMsgAfterStallTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
