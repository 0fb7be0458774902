// The checks of the terminal and unit descriptors of each video function's
// class-specific VideoControl block, over the bytes a test read, and the
// walk they share: the VideoControl interface of the function, the header
// right after it, then every descriptor of the header's block (its
// wTotalLength) offered to the test's own body.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>

#include "videotests/block_view.h"
#include "videotests/frame.h"

namespace uvc {

inline constexpr uint32_t kTagEntityIdZero = 570;
inline constexpr uint32_t kTagNoInputTerminal = 571;
inline constexpr uint32_t kTagInputLength = 572;
inline constexpr uint32_t kTagInputType = 573;
inline constexpr uint32_t kTagInputAssociation = 574;
inline constexpr uint32_t kTagNoOutputTerminal = 575;
inline constexpr uint32_t kTagOutputLength = 576;
inline constexpr uint32_t kTagOutputType = 577;
inline constexpr uint32_t kTagOutputSourceZero = 578;
inline constexpr uint32_t kTagOutputAssociation = 579;
inline constexpr uint32_t kTagOutputSourceUnknown = 580;
inline constexpr uint32_t kTagCameraLength = 581;
inline constexpr uint32_t kTagCameraReservedBits = 582;
inline constexpr uint32_t kTagCameraAssociation = 583;
inline constexpr uint32_t kTagCameraLengthNot18 = 584;
inline constexpr uint32_t kTagCameraControlSizeNot3 = 585;
inline constexpr uint32_t kTagMediaInputLength = 586;
inline constexpr uint32_t kTagMediaInputControls = 587;
inline constexpr uint32_t kTagMediaInputModes = 588;
inline constexpr uint32_t kTagMediaInputAssociation = 589;
inline constexpr uint32_t kTagMediaOutputLength = 590;
inline constexpr uint32_t kTagMediaOutputSourceZero = 591;
inline constexpr uint32_t kTagMediaOutputControls = 592;
inline constexpr uint32_t kTagMediaOutputModes = 593;
inline constexpr uint32_t kTagMediaOutputAssociation = 594;

inline constexpr uint32_t kTagSelectorLength = 595;
inline constexpr uint32_t kTagSelectorSourceZero = 596;
inline constexpr uint32_t kTagSelectorSourceUnknown = 597;
inline constexpr uint32_t kTagProcessingLength = 598;
inline constexpr uint32_t kTagProcessingSourceZero = 599;
inline constexpr uint32_t kTagProcessingWhiteBalance = 600;
inline constexpr uint32_t kTagProcessingSourceUnknown = 601;
inline constexpr uint32_t kTagProcessingReservedControls = 602;
inline constexpr uint32_t kTagProcessingReservedStandards = 603;

inline constexpr uint32_t kTagExtensionLength = 604;
inline constexpr uint32_t kTagExtensionSourceZero = 605;
inline constexpr uint32_t kTagExtensionSourceUnknown = 606;
inline constexpr uint32_t kTagEncodingLength = 607;
inline constexpr uint32_t kTagEncodingSourceZero = 608;
inline constexpr uint32_t kTagEncodingSourceUnknown = 609;
inline constexpr uint32_t kTagEncodingReservedControls = 611;

inline constexpr uint8_t kInputTerminalSubtype = 0x02;
inline constexpr uint8_t kOutputTerminalSubtype = 0x03;
inline constexpr uint8_t kSelectorUnitSubtype = 0x04;
inline constexpr uint8_t kProcessingUnitSubtype = 0x05;
inline constexpr uint8_t kExtensionUnitSubtype = 0x06;
inline constexpr uint8_t kEncodingUnitSubtype = 0x07;

// ---- the walk every terminal and unit test shares

// A descriptor of the header's block offered to a test's body, with the
// header it belongs to. True when it is of the kind under test (the
// function's found mark).
using EntityBody = std::function<bool(Position header, Position descriptor)>;

struct EntityWalk {
  const char* separator = "----------------------------------------\n";
  EntityBody body;
  // Reports a function whose block held nothing of the kind under test.
  std::function<void()> noneFound;
};

// Every video function of the block (wTotalLength bytes). `status` is the
// test's status word, or null for a test that ends with what its logger
// collected; a misplaced or missing header ORs the fail bit into it.
KX_EXPORT void WalkEntityBlocks(VideoLog& log, TEST_STATUS* status, const BlockView& block, uint16_t totalLength,
                                const EntityWalk& walk);

// Whether a terminal of `oppositeSubtype` (02h input, 03h output) in the
// header's block has bTerminalID `id`.
KX_EXPORT bool AssociatedTerminalExists(const BlockView& block, Position header, uint8_t oppositeSubtype, uint8_t id);

// ---- the terminal tests: failures OR the fail bit into `status`

KX_EXPORT void CheckInputTerminals(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength);
KX_EXPORT void CheckOutputTerminals(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength);
KX_EXPORT void CheckMediaTransportInputTerminals(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                                 uint16_t totalLength);
KX_EXPORT void CheckMediaTransportOutputTerminals(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                                  uint16_t totalLength);

// ---- the unit tests that keep a status word

KX_EXPORT void CheckSelectorUnits(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength);
KX_EXPORT void CheckExtensionUnits(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength);

// ---- the tests that end with what their logger collected; `version` is the
// configuration's entry of the version list (1: the UVC 1.5 rules)

KX_EXPORT void CheckCameraTerminals(VideoLog& log, const BlockView& block, uint16_t totalLength, uint8_t version);
// Weighs the version entry against each header's bcdUVC.
KX_EXPORT void CheckProcessingUnits(VideoLog& log, const BlockView& block, uint16_t totalLength, uint8_t version);
// Reads each header's bcdUVC; the version list is not asked.
KX_EXPORT void CheckEncodingUnits(VideoLog& log, const BlockView& block, uint16_t totalLength);

}  // namespace uvc
