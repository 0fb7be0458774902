// The checks of the Device Identification VPD pages (page 83h) that every
// reported LUN returned after one IU ordering: each page's length against
// the bytes received, the rules of each designation descriptor, exactly one
// NAA designator of the logical unit, and the same target port and target
// device designators on every LUN. The checks only read the pages and log.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

namespace uas {

// One LUN's page as its INQUIRY brought it in.
struct LunVpdRecord {
  static constexpr size_t kPageSize = 512;
  std::array<uint8_t, 8> lun{};  // as the REPORT LUNS list gave it
  std::array<uint8_t, kPageSize> page{};
  uint32_t received = 0;  // the data-in length; 0 until the data phase succeeded
};

// Every check on the pages of one ordering, in LUN order; the first failing
// step ends them. `records` is taken over and left empty; `refresh` lets the
// user interface update first.
KX_EXPORT RETURN_CODE CheckDeviceIdPages(checkkit::CheckLog& log, std::vector<LunVpdRecord>& records,
                                         const std::function<void()>& refresh);

// The designator list of one page (PAGE LENGTH bytes from byte 4): 0, the
// fail bit for a rule broken, 0x8000400B for 1 to 3 stray bytes at its end,
// 0x8000400C for a broken NAA or logical-unit rule or a descriptor that runs
// past the list. Nothing beyond `page` is read.
KX_EXPORT RETURN_CODE CheckDesignatorList(checkkit::CheckLog& log, std::span<const uint8_t> page);

}  // namespace uas
