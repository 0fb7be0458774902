// Suite-level steps that every device test module re-exports: the counts of
// configurations and the closing pop-ups naming the other suites that apply to
// the device; and the routines the device report uses.
#pragma once

#include <benchcore/TestStatus.h>
#include <desckit/usb_descriptors.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

#include <cstdint>

class CDevice;
class CXhciHelper;
class KXLogger;

// The environment switch that turns the pop-ups of
// KXCommon_DisplayOtherTestsToRun off.
inline constexpr const char* kNoPopupOtherTestsVariable = "KX_NO_POPUP_OTHER_TESTS_TO_RUN";

KX_EXTERN_C TEST_STATUS KXCommon_GetNumberOfConfigurations(tagKX_IOPTRS* context, uint8_t* count, bool otherSpeed);
KX_EXTERN_C TEST_STATUS KXCommon_GetNumberOfConfigurationsByBruteForce(tagKX_IOPTRS* context, uint8_t* count,
                                                                       bool otherSpeed);
KX_EXTERN_C TEST_STATUS KXCommon_DisplayOtherTestsToRun(tagKX_IOPTRS* context);

// Device descriptor, BOS set and every configuration set as titled dumps, when
// the log's verbosity reaches `verbosity`.
KX_EXPORT void KXHelper_LogFullDescriptors(CXhciHelper& helper, eKXLogVerbosity verbosity);
// The device's speed; false (after a warning) when it cannot be read.
KX_EXPORT bool KXHelper_CheckLegalDeviceSpeed(KXLogger& logger, CDevice& device, _USB_DEVICE_SPEED& speed);
