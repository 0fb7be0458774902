// What every UAS test shares around its checks: the module-wide state, the
// folding of request results into a test's status, the host's stream
// support, the common set-up of a configuration (with the data-destroying
// warning), and the walks over device identification designator lists.
// The set-up reaches the device through `SetUpServices`, so its orderings run
// in unit tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

namespace uas {

// The operator accepted the data-destroying warning in this suite run.
KX_EXPORT std::atomic<bool>& WarningAccepted();

// A failure is a negative code without the warning bit (bit 30).
constexpr bool Failed(RETURN_CODE rc) { return rc < 0 && (static_cast<uint32_t>(rc) & 0x40000000u) == 0; }
// A pointer check lets a test go on: the warning bit alone, or bit 0 or bit
// 26 with neither fail nor abort (the warning bit ignored).
constexpr bool StatusUsable(TEST_STATUS s) {
  return s == TEST_STATUS_WARNING || ((s & 0x04000001u) != 0 && (s & 0xC0000000u) == 0);
}

// Folds a request's result into a test's status: a failure sets fail, bit 28
// abort, bit 30 warning; nothing is cleared.
KX_EXPORT void AccumulateStatus(TEST_STATUS& status, RETURN_CODE code);

// The host's stream support for a test that can run at SuperSpeed: the
// result of reading MaxPSASize (`read`, `maxPsa`), refused (0x90000000) when
// the device runs at SuperSpeed or faster and the host has no streams.
KX_EXPORT RETURN_CODE CheckHostStreamSupport(checkkit::CheckLog& log, RETURN_CODE read, uint32_t maxPsa,
                                             uint32_t speed);

// Whether a set-up result ends a test before any interface is tested: a
// failure does; with `anyNegativeEnds` (a test whose interface loop runs only
// while the last result is not negative) a negative result with the warning
// bit does too.
constexpr bool SetUpEndsTest(RETURN_CODE setUp, bool anyNegativeEnds) {
  return anyNegativeEnds ? setUp < 0 : Failed(setUp);
}

// The SuperSpeed transfer tests run one tag per stream, tags 1 to
// `streams` - 2: with fewer than three streams there is no tag, and the test
// would end having sent nothing. Such an interface is told (a warning) and
// gives the abort bit (0x10000000); 0 when there is a tag to run.
KX_EXPORT RETURN_CODE CheckStreamTags(checkkit::CheckLog& log, uint32_t streams);

// What the common set-up needs of the helper, the device and the operator.
struct SetUpServices {
  std::function<TEST_STATUS()> validate;
  // A Debug run lets the operator change the index.
  std::function<void(uint8_t& index)> askIndex;
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configValue;
  std::function<RETURN_CODE(uint8_t value)> configure;
  // The warning asked: true for OK; false for ABORT or a prompt that failed.
  std::function<bool(const char* question)> askWarning;
  std::function<RETURN_CODE(uint8_t index)> readConfiguration;
  // The re-attach after a failure (the operator asked to power-cycle).
  std::function<void(uint8_t index)> reattach;
};

// The set-up of a test: the configuration of `index` set, the warning asked
// when `warn` and not accepted yet, the configuration set read. A failure is
// followed by a re-attach and returned.
KX_EXPORT RETURN_CODE SetUpTest(checkkit::CheckLog& log, const SetUpServices& services, uint8_t& index, bool warn);

// Designation descriptors of a device identification page (after its header).
// The first of the designator type and association; nothing when none, or
// when the walk meets a descriptor longer than what remains.
KX_EXPORT std::optional<size_t> FindDesignator(std::span<const uint8_t> list, uint8_t type, uint8_t association);
// A second NAA designator of the logical unit fails (its line); a malformed
// list is 0x80000000 without a line.
KX_EXPORT RETURN_CODE CheckDuplicateDesignators(checkkit::CheckLog& log, std::span<const uint8_t> list);
// The designators of an association; 0x80000000 on a malformed list.
KX_EXPORT RETURN_CODE CountDesignators(std::span<const uint8_t> list, uint8_t association, uint8_t& count);
// Every association 1 and 2 designator of list `a` must have one of the same
// type and association in list `b` (one way); a malformed `a` is 0x80000000
// without a line.
KX_EXPORT RETURN_CODE CompareDesignatorSets(checkkit::CheckLog& log, std::span<const uint8_t> a,
                                            std::span<const uint8_t> b);

}  // namespace uas
