// The tests of the meta-data message preamble's content: with the feature
// switched on, the device's preambles must be valid and followed by the
// messages they announce, and a host transfer that lacks its preamble or
// carries an invalid one (a latency/reliability bitmap outside the QoS bins,
// bNumTransfers 0) must halt Bulk-OUT; once the halt is cleared the
// exchange goes on with preambles.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "healthtests/communication_tests.h"

namespace phdc {

// The bitmap outside the QoS bins the latency test sends.
inline constexpr uint8_t kInvalidLatencyBits = 0xC0;
// The bytes of the request the no-preamble test sends again, to be STALLed.
inline constexpr uint32_t kStalledHeadBytes = 16;

KX_EXPORT RETURN_CODE ValidMetaDataPreamble(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                            uint8_t number);
KX_EXPORT RETURN_CODE ValidNumTransfers(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                        uint8_t number);
KX_EXPORT RETURN_CODE StallOnMissingPreamble(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                             uint8_t number);
KX_EXPORT RETURN_CODE StallOnInvalidLatency(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                            uint8_t number);
KX_EXPORT RETURN_CODE StallOnZeroTransfers(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                           uint8_t number);
KX_EXPORT RETURN_CODE MessagesAfterStall(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                         uint8_t number);

}  // namespace phdc
