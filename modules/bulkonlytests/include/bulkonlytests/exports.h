// The bulk-only tests as the suite engine calls them (plain names). The suite
// start, close, configuration count and the list of other tests to run are
// the probe services' own, found through this module's handle since it links
// them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

// Declares the entry points through which a suite engine runs the bulk-only tests, one
// configuration at a time for most of them. The context type stays incomplete here, so callers can
// only pass pointers to it. With C linkage the parameter list is not part of the exported name, so
// a caller built against a changed signature would still bind and pass wrong arguments.
struct tagKX_IOPTRS;

KX_EXTERN_C int BOT_InitializeTests();
// Two answers come back through the bool pointers, one about this configuration and one about the
// device, apart from the returned status.
KX_EXTERN_C TEST_STATUS BOTIsThisAnMSCConfiguration(tagKX_IOPTRS* context, uint8_t configurationIndex,
                                                    bool* thisConfiguration, bool* deviceHasMsc);
// The flag arrives by value, so the caller must have settled it beforehand and gets only a status
// back.
KX_EXTERN_C TEST_STATUS BOTDeviceHasMSCConfiguration(tagKX_IOPTRS* context, bool found);
// The thirteen case tests share one signature and the case number is not a parameter, so another
// case would need its own export.
KX_EXTERN_C TEST_STATUS BOT_CaseOneTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CaseTwoTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CaseThreeTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CaseFourTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CaseFiveTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CaseSixTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CaseSevenTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CaseEightTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CaseNineTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CaseTenTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CaseElevenTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CaseTwelveTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CaseThirteenTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CBLengthTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_ErrorRecoveryTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_CommandSetTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_ClassRequestTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
// Unlike the transport tests, this one is also told the device state and which index to use for
// the other speed.
KX_EXTERN_C TEST_STATUS BOT_InterfaceDescriptorTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                    uint8_t configurationIndex, uint8_t otherSpeedIndex,
                                                    uint8_t useOtherSpeed);
KX_EXTERN_C TEST_STATUS BOT_SerialNumberTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS BOT_PowerUpTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
// The bootability verdict of the run, then the suite's close.
KX_EXTERN_C TEST_STATUS BOT_CompleteTests(tagKX_IOPTRS** context);
