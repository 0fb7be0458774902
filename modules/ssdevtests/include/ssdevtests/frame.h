// The frame every device framework test of this module shares: the link
// power feature tables, and the check kit's names the module's code uses
// unqualified (the check log, descriptor views, the status word, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <checkkit/check_services.h>
#include <checkkit/descriptor_view.h>
#include <checkkit/frame.h>
#include <platform/export.h>

namespace ssdev {

using checkkit::CheckLog;
using checkkit::DescriptorList;
using checkkit::DescriptorView;
using checkkit::EnumerationLoopServices;
using checkkit::kStallError;
using checkkit::kTransferInsufficientData;
using checkkit::LoggerCheckLog;
using checkkit::PluralSuffix;
using checkkit::RequestFailed;
using checkkit::RequireBytes;
using checkkit::SpeedName;
using checkkit::SplitDescriptors;
using checkkit::StatusUsable;
using checkkit::StringCheck;
using checkkit::TestStatusWord;
using checkkit::ViewOf;

// The descriptors a walk by bLength visits in a block, stepping as the probe
// services' descriptor walks do: on to the next descriptor while a bLength is
// below what is left of the block, so the last one visited may claim more
// bytes than are left (it is read within those that are). A bLength of 0
// would visit the same descriptor for ever: the walk ends before it
// (`complete` false, with its offset). A bLength of 1 leaves no room for a
// type: its type is the byte after it, as such a walk reads it.
KX_EXPORT DescriptorList WalkByLength(std::span<const uint8_t> block);

// Feature selectors of the link power features a device reports in GET_STATUS.
inline constexpr uint8_t kFeatureU1Enable = 48;
inline constexpr uint8_t kFeatureU2Enable = 49;
inline constexpr uint8_t kFeatureLtmEnable = 50;
inline constexpr uint8_t kFeatureLdmEnable = 53;

// The bit that shows a feature in the GET_STATUS answer (LDM_ENABLE's bit
// lives in the PTM status, status type 1), or nothing for another selector.
KX_EXPORT std::optional<uint8_t> FeatureStatusMask(uint8_t selector);
// "U1_Enable", "U2_Enable", "LTM_Enable", "LDM_Enable"; null for another selector.
KX_EXPORT const char* FeatureSelectorName(uint8_t selector);

}  // namespace ssdev
