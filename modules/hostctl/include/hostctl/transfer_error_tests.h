// The primitive-mode transfer tests that judge how the controller ends a
// transfer: the short control read on the test's own rings (TD 5.09), a
// STALL (TD 5.10, judged with the operator's analyzer trace), an endpoint
// that never answers (TD 5.11) and a device that sends more than the
// transfer asked for (TD 5.12).
#pragma once

#include <hostctl/connect_checks.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CXHCITestSuite;

namespace hostctl {

// TD 5.10's callback and one of its cases (bulk 2 or interrupt 3): 0 when
// the case passed or only loaded firmware (`firmwareLoaded` then set),
// 0x80000000 when the operator saw traffic, 0x90000000 after an operator
// abort; other failures throw.
KX_EXPORT TEST_STATUS StallErrorCallback(void* record);
KX_EXPORT TEST_STATUS RunStallErrorCase(CXHCITestSuite* suite, SPEED_TYPE speedType, int32_t speedIndex,
                                        uint32_t transferType, uint16_t maxPacket, bool* firmwareLoaded);

// TD 5.10's per-speed values: the test endpoint's packet size and the speed
// index its log names (255 for a speed type it does not know).
struct KX_EXPORT StallSpeed {
  uint16_t maxPacket;
  int32_t speedIndex;
};
KX_EXPORT StallSpeed StallSpeedOf(SPEED_TYPE speedType);

KX_EXPORT TEST_STATUS ShortPacketControlPrimitiveCallback(void* record);
KX_EXPORT TEST_STATUS TransactionErrorCallback(void* record);
KX_EXPORT TEST_STATUS BabbleErrorCallback(void* record);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_5_09_ShortPacketControlTestPrimitive(CXHCITestSuite* suite, SPEED_TYPE speedType);
KX_EXTERN_C TEST_STATUS TD_5_10_StallErrorTest(CXHCITestSuite* suite, SPEED_TYPE speedType);
KX_EXTERN_C TEST_STATUS TD_5_11_UsbTransactionErrorTest(CXHCITestSuite* suite, SPEED_TYPE speedType);
KX_EXTERN_C TEST_STATUS TD_5_12_BabbleDetectedErrorTest(CXHCITestSuite* suite, SPEED_TYPE speedType);
