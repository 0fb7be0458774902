// The six descriptor tests once their frame holds what they examine: the
// device descriptor and the configuration block of one index. Each reports
// through the log and fails the running status for every fault it finds; the
// block is read only within its bytes.
#pragma once

#include <cstdint>
#include <span>

#include <platform/export.h>

#include "healthtests/frame.h"

namespace phdc {

// The device descriptor's type and class codes; false when the test is to
// end before the configuration is read (the status no longer passes).
KX_EXPORT bool CheckPhdcDeviceDescriptor(PhdcLog& log, RunningStatus& status, std::span<const uint8_t, 18> device);
// Every interface descriptor of the block: the PHDC ones (class 0Fh, or 00h
// on a device of class 0Fh) for their codes, endpoint count and bulk pair.
KX_EXPORT void CheckStandardInterfaces(PhdcLog& log, RunningStatus& status, uint8_t deviceClass,
                                       std::span<uint8_t> block);

// The walk of the other five over the PHDC interfaces (class 0Fh): each is
// examined while the status passes.
KX_EXPORT void CheckClassFunctionDescriptors(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block);
KX_EXPORT void CheckMultipleFunctions(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block);
KX_EXPORT void CheckDataMessagingFormats(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block);
KX_EXPORT void CheckFunctionExtensions(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block);
KX_EXPORT void CheckDeviceSpecializations(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block);
// The QoS descriptors of the interrupt endpoints and of the bulk endpoints
// of every PHDC interface.
KX_EXPORT void CheckInterruptLatency(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block);
KX_EXPORT void CheckBulkLatency(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block);
// The QoS bins of every endpoint of the PHDC interfaces that implement the
// preamble feature; the walk ends at the first interface without it.
KX_EXPORT void CheckLatencyWithoutPreamble(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block);

// The bytes of a block a walk may read: its wTotalLength, never more than it holds.
KX_EXPORT uint16_t WalkLength(std::span<const uint8_t> block);
// The first PHDC interface of the block, `remaining` counted from it; null
// once "No PHDC interface descriptor found" is logged and the test failed.
KX_EXPORT const uint8_t* FirstPhdcInterface(PhdcLog& log, RunningStatus& status, std::span<uint8_t> block,
                                            uint16_t& remaining);
// The PHDC interface after `from`, announced in the log; null after the last.
KX_EXPORT const uint8_t* NextPhdcInterface(PhdcLog& log, const uint8_t* from, uint16_t& remaining);

}  // namespace phdc
