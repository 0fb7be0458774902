// The unit control tests beyond the processing unit's values: the selector
// unit's input select, the processing unit's analog video standard and lock
// status, and the extension unit's vendor controls; one row each over the
// control test course, and the exports.
#pragma once

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

enum class AnalogVideoTest : uint8_t { Standard, LockStatus };

// The rows of the tests (their texts, selectors, bits and tags, and their hooks).
KX_EXPORT const ControlTestRow& SelectorUnitRow();
KX_EXPORT const ControlTestRow& AnalogVideoRow(AnalogVideoTest test);
KX_EXPORT const ControlTestRow& ExtensionUnitRow();

inline constexpr uint8_t kSelectorUnitKind = 0x04;
inline constexpr uint8_t kExtensionUnitKind = 0x06;

// Catalogue rows of the selector unit.
inline constexpr uint32_t kTagSelectorMinNot1 = 933;
inline constexpr uint32_t kTagSelectorResNot1 = 934;
inline constexpr uint32_t kTagSelectorMaxAbovePins = 935;
inline constexpr uint32_t kTagSelectorOutOfBound = 936;
inline constexpr uint32_t kTagSelectorInvalidCurrent = 937;
inline constexpr uint32_t kTagSelectorValidRefused = 938;
inline constexpr uint32_t kTagSelectorMissing = 939;
// Of the analog video controls.
inline constexpr uint32_t kTagAnalogStandardInvalid = 1020;
inline constexpr uint32_t kTagAnalogLockStatusInvalid = 1021;
// Of the extension unit.
inline constexpr uint32_t kTagExtensionMissing = 1022;
inline constexpr uint32_t kTagExtensionUnlisted = 1023;
inline constexpr uint32_t kTagExtensionAboveCount = 1024;

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_SelectorUnitControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_AnalogVideoStandardControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_AnalogVideoLockStatusControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_ExtensionUnitControlTestVideo);
