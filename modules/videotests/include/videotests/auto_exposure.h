// The camera terminal's auto-exposure controls: the Auto-Exposure Mode test
// (its supported-modes bitmap, invalid modes, and a cycle through the four
// modes whose every change the exposure time and iris controls it moves
// between automatic and manual setting must announce), the searches of a
// status transfer set for a control's change packet, and what the exposure
// time and iris tests share of the mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <platform/export.h>
#include <rigservices/ts_types.h>

#include "videotests/control_course.h"
#include "videotests/status_set.h"
#include "videotests/vc_exports.h"

namespace uvc {

inline constexpr uint8_t kAeModeSelector = 0x02;
inline constexpr uint8_t kExposureTimeAbsoluteSelector = 0x04;
inline constexpr uint8_t kExposureTimeRelativeSelector = 0x05;
inline constexpr uint8_t kIrisAbsoluteSelector = 0x09;
inline constexpr uint8_t kIrisRelativeSelector = 0x0A;

// The four modes (one bit each).
inline constexpr uint8_t kAeManual = 0x01;
inline constexpr uint8_t kAeAuto = 0x02;
inline constexpr uint8_t kAeShutterPriority = 0x04;
inline constexpr uint8_t kAeAperturePriority = 0x08;

// Catalogue rows of the auto-exposure tests and of the controls a mode change moves.
inline constexpr uint32_t kTagAeModeInvalidBitmap = 819;
inline constexpr uint32_t kTagAeModeInvalidTaken = 820;
inline constexpr uint32_t kTagAeModeInvalidCurrent = 821;
inline constexpr uint32_t kTagAeModeValidRefused = 822;
inline constexpr uint32_t kTagExposureAbsoluteNoModeInterrupt = 823;
inline constexpr uint32_t kTagExposureRelativeNoModeInterrupt = 824;
inline constexpr uint32_t kTagIrisAbsoluteNoModeInterrupt = 825;
inline constexpr uint32_t kTagIrisRelativeNoModeInterrupt = 826;
inline constexpr uint32_t kTagAutoAdjustedNotWrongState = 827;

// A control that depends on the mode: its selector, its bmControls bit
// (byte of the map and mask) and the line and row of its missing change.
struct AeDependent {
  uint8_t selector;
  uint8_t controlByte;
  uint8_t controlMask;
  uint32_t tag;
  const char* missingText;
};
// Exposure Time (Absolute), Exposure Time (Relative), Iris (Absolute), Iris (Relative).
KX_EXPORT std::span<const AeDependent, 4> AeDependents();

// The info change a dependent must send when the mode changes.
enum class AeInfoState : uint8_t { Enabled, Disabled, Any };

// One row of the mode cycle's table: the dependents (bit i: AeDependents()[i])
// whose change a move from `previous` to `target` announces, the state their
// info change reports, and whether the mode's own value change (else its
// failure change) stands in for a missing one.
struct AeModeChange {
  uint8_t target;
  uint8_t previous;
  uint8_t dependents;
  AeInfoState state;
  bool valueChangeAlternative;
};
KX_EXPORT std::span<const AeModeChange, 12> AeModeChanges();
// The row of a move; null for a previous mode the table does not list (the same mode, or 0).
KX_EXPORT const AeModeChange* FindAeModeChange(uint8_t target, uint8_t previous);

// Whether the camera terminal at `terminal` lists a dependent in bmControls.
KX_EXPORT bool TerminalLists(const BlockView& block, Position terminal, const AeDependent& dependent);

// The Auto-Exposure Mode test's row.
KX_EXPORT const ControlTestRow& AeModeTestRow();

}  // namespace uvc

// A valid mode: 1, 2, 4 or 8, and present in the supported-modes bitmap.
KX_EXPORT bool AeMode_IsValidMode(uint8_t value, uint8_t bitmap);

// The bytes as digits, the last byte first, bits 7 to 0 with a blank after
// bit 4, and one more blank after each byte but the first one written
// ("0000 1010" for 0Ah). `text` is emptied first; a null array or a length
// of 0 leaves it empty.
KX_EXPORT void FormatBitmapBinary(std::string& text, const uint8_t* bytes, size_t length);

// One try of an invalid mode through the control's records (its OUT buffer
// one byte): 0 when the device refused it, 0x80000000 (after the line and
// row 820) when it took it.
KX_EXPORT RETURN_CODE AeMode_TryInvalidMode(const uvc::RequestServices& services, bool usesStatusEndpoint,
                                            tagTS_CONTROL_REQUEST& control, tagTS_CONTROL_REQUEST& errorCode,
                                            uint8_t value, uint16_t maxPacketSize);

// Whether a transfer of the set holds a change packet of the entity and
// selector: a value change for `success`, else a failure change.
KX_EXPORT bool StatusSet_FindValueChange(const uvc::RequestServices& services, UVC_STATUS_TRANSFER_SET& set,
                                         uint8_t entity, uint8_t selector, bool success);
// Whether a transfer of the set holds an info change of the entity and
// selector; with `checkState` its bValue bit 2 must say disabled exactly when
// `expectDisabled` does.
KX_EXPORT bool StatusSet_FindInfoChange(const uvc::RequestServices& services, UVC_STATUS_TRANSFER_SET& set,
                                        uint8_t entity, uint8_t selector, bool expectDisabled, bool checkState);

KX_VIDEO_CONTROL_TEST(UVC_AutoExposureModeControlTestVideo);
