// The focus control tests of the camera terminals: Focus (Absolute) and
// Focus (Relative), one row each over the control test course, wrapped in
// the Focus Auto procedure (Focus Auto switched to manual before the value
// checks, manual mode confirmed through GET_INFO and the focus controls'
// info changes, and Focus Auto switched on at the end, when the control
// must refuse SET_CUR with "wrong state"); and the Focus Auto test, whose
// four SET_CUR trials watch the two focus controls' control change interrupts.
#pragma once

#include <cstdint>

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

class CTSEvent;
class CXhciHelper;

namespace uvc {

enum class FocusTest : uint8_t { Absolute, Relative };

// The row of a test for the configuration's UVC version code (1: UVC 1.5,
// which makes a SET_CUR in auto mode that ends otherwise than by STALL a
// failure with its row; an older version logs it as info).
KX_EXPORT const ControlTestRow& FocusTestRow(FocusTest test, uint8_t version);
KX_EXPORT const ControlTestRow& FocusAutoTestRow();

inline constexpr uint8_t kFocusAbsoluteSelector = 0x06;
inline constexpr uint8_t kFocusRelativeSelector = 0x07;
inline constexpr uint8_t kFocusAutoSelector = 0x08;

// The packet checks of the focus tests (status type 1, the terminal, event
// 0, Focus (Absolute) or Focus (Relative)): an info change whose new
// GET_INFO has D2 set (`disabled`) or clear; a value change.
KX_EXPORT bool IsFocusInfoChange(const uint8_t* packet, uint8_t terminal, bool disabled);
KX_EXPORT bool IsFocusValueChange(const uint8_t* packet, uint8_t terminal);

// Cancels `read` alone and awaits its end for `milliseconds`: false (with
// "CancelIo() failed: event timed out." at abort) when it did not end in time.
KX_EXPORT bool CancelReadAndWait(const RequestServices& services, StatusRead& read, uint32_t milliseconds);
// Reads a Focus Auto trial could not end, kept with their buffers until they end.
KX_EXPORT size_t StrandedReadCount();

// Catalogue rows of the focus and Focus Auto tests.
inline constexpr uint32_t kTagFocusAutoNotOutOfRange = 814;
inline constexpr uint32_t kTagFocusAbsoluteValidValue = 843;
inline constexpr uint32_t kTagFocusAbsoluteOutOfBound = 844;
inline constexpr uint32_t kTagFocusAbsoluteAutoInfo = 845;
inline constexpr uint32_t kTagFocusAbsoluteNoInfoChange = 846;
inline constexpr uint32_t kTagFocusAbsoluteTakenInAuto = 847;
inline constexpr uint32_t kTagFocusAbsoluteNoStallInAuto = 848;
inline constexpr uint32_t kTagFocusAbsoluteNotWrongState = 849;
inline constexpr uint32_t kTagFocusDirectionOutOfBound = 850;
inline constexpr uint32_t kTagFocusDirectionLimits = 851;
inline constexpr uint32_t kTagFocusSpeedOutOfBound = 852;
inline constexpr uint32_t kTagFocusRelativeAutoInfo = 853;
inline constexpr uint32_t kTagFocusRelativeNoInfoChange = 854;
inline constexpr uint32_t kTagFocusAbsoluteNoLinkedChange = 855;
inline constexpr uint32_t kTagFocusSpeedMinAboveMax = 856;
inline constexpr uint32_t kTagFocusSpeedDefault = 857;
inline constexpr uint32_t kTagFocusSpeedValidValue = 858;
inline constexpr uint32_t kTagFocusDirectionValidValue = 859;
inline constexpr uint32_t kTagFocusRelativeTakenInAuto = 860;
inline constexpr uint32_t kTagFocusRelativeNoStallInAuto = 861;
inline constexpr uint32_t kTagFocusRelativeNotWrongState = 862;
inline constexpr uint32_t kTagFocusAutoTakesTwo = 863;
inline constexpr uint32_t kTagFocusAutoInvalidCurrent = 864;
inline constexpr uint32_t kTagFocusAutoValidRefused = 865;

}  // namespace uvc

// Cancels the read bound to `event` and awaits it (see CancelReadAndWait).
KX_EXPORT bool UvcHelper_CancelReadAndWait(CXhciHelper* helper, CTSEvent* event, uint32_t milliseconds);

KX_VIDEO_CONTROL_TEST(UVC_FocusAbsoluteControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_FocusRelativeControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_FocusAutoControlTestVideo);
