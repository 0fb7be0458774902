// The UAS tests as the suite engine calls them (plain names). The suite
// start, close and configuration count are the probe services' own, found
// through this module's handle since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

// Gives the suite engine its entry points into the UAS tests, under plain names. The context stays
// an incomplete type here because it is passed only by pointer. Each test takes that context and a
// configuration index and answers with a TEST_STATUS, while the setup call and the configuration
// query also carry byte pointers for further results. A changed name or parameter list must be
// matched on the engine's side.
struct tagKX_IOPTRS;

// Clears the warning-accepted flag; writes the device's speed when the context has one.
KX_EXTERN_C TEST_STATUS UASP_InitializeTests(tagKX_IOPTRS* context, uint8_t* speed);
KX_EXTERN_C TEST_STATUS UASP_DoesThisConfigurationHaveUASP(tagKX_IOPTRS* context, uint8_t configurationIndex,
                                                           uint8_t* thisConfiguration, uint8_t* someConfiguration);
KX_EXTERN_C TEST_STATUS UASPGetAllDescriptors(tagKX_IOPTRS* context, uint8_t configurationIndex);
// CheckDeviceDescriptor holds the TD 4.1 rules; it takes the read's result beside the bytes, so a
// failed read can be judged there too.
KX_EXTERN_C TEST_STATUS TD_4_01_SI_DeviceDescriptorTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_4_02_SI_ConfigDescriptorTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
// The descriptor walk behind TD 4.3 steps only while bytes remain after the current descriptor:
// with 9 bytes left, a bLength of 9 ends it.
KX_EXTERN_C TEST_STATUS TD_4_03_SI_InterfaceDescriptorTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_4_04_SI_PipeDescriptorTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_4_05_SI_EndpointCompanionDescriptorTest(tagKX_IOPTRS* context,
                                                                  uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_6_03_SS_DataTransferNon(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_6_04_SS_DataTransferWrite(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_6_05_SS_DataTransferRead(tagKX_IOPTRS* context, uint8_t configurationIndex);
// A high-speed write exchange covers one ordering of one tag, so covering more takes a call for
// each pair; WriteExchangeSS runs all orderings of a tag in one call.
KX_EXTERN_C TEST_STATUS TD_6_20_HS_DataTransferWrite(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_6_21_HS_DataTransferRead(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_6_07_SS_TaskManagementCommand(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_6_23_HS_TaskManagementCommandHS(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_6_10_SS_TaskManagementFunctions(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_6_12_SI_TaskManagementFunctionNotSupported(tagKX_IOPTRS* context,
                                                                       uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS VA_10_RIUinSinglePacket(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_4_12_SS_OverlappedCommandsAttempted(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_4_19_HS_OverlappedCommandsAttempted(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_6_11_SI_InvalidFieldInCIU(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_6_13_SI_IncorrectLUN(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_4_13_SI_InvalidCommandOperationCode(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TE_02_PowerLossTest(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_4_11_SS_CommandsClearedByDeviceServer(tagKX_IOPTRS* context, uint8_t configurationIndex);
// CommandsClearedHS numbers its orders from 0 and its tags from 1, so order 3 goes out with tag 4.
KX_EXTERN_C TEST_STATUS TD_4_18_HS_CommandsClearedByDeviceServer(tagKX_IOPTRS* context, uint8_t configurationIndex);
// Tags start again in each HS_05 ordering: with three LUNs, REPORT LUNS takes tag 1 and the
// INQUIRY commands tags 2 to 4.
KX_EXTERN_C TEST_STATUS HS_05_VerificationOfDesignatorTypeOfVPDPage(tagKX_IOPTRS* context, uint8_t configurationIndex);
// SS_06 keeps one tag counter across its six orderings. With three LUNs each ordering uses four
// tags, so with a maxTag of 16 the fifth ordering begins at tag 1 again.
KX_EXTERN_C TEST_STATUS SS_06_VerificationOfDesignatorTypeOfVPDPage(tagKX_IOPTRS* context, uint8_t configurationIndex);
// The power cycle comes between the two VA_13 readings, so the interface has to be reopened before
// the second one; the value compared is the single byte naaType.
KX_EXTERN_C TEST_STATUS VA_13_VerificationOfIEEECompanyID(tagKX_IOPTRS* context, uint8_t configurationIndex);
// InquiryCmdQueHS counts its orderings from 1 to 4, unlike the HS_05 exchanges, which count from 0
// to 3.
KX_EXTERN_C TEST_STATUS HS_06_VerificationOfInquiryDataBitCMDQUE(tagKX_IOPTRS* context, uint8_t configurationIndex);
// SS_07 has a single order and always uses tag 1; its streams travel in a HighSpeedPipes structure
// despite that type's name.
KX_EXTERN_C TEST_STATUS SS_07_TestInquiryBit(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS HS_07_SparseTagAssignmentVerification(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS SS_08_SparseTagAssignmentVerification(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_4_07_SS_MultipleCmdExecution(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS VH_10_HSMultipleCommandExecution(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TD_4_08_SS_QueueFull(tagKX_IOPTRS* context, uint8_t configurationIndex);
KX_EXTERN_C TEST_STATUS TE_08_TaskSetFull(tagKX_IOPTRS* context, uint8_t configurationIndex);
