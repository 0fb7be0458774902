// The primitive-mode tests that close the transfer tests: a short IN TD
// with ISP set and IOC clear (TD 5.29), and the tests the operator judges
// from an analyzer trace of the bus.
#pragma once

#include <hostctl/connect_checks.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CXHCITestSuite;

namespace hostctl {

// The IN TRB's IOC flag of TD 5.29's three iterations, in their order.
inline constexpr bool kIspNoIocIterationIoc[3] = {true, false, true};

KX_EXPORT TEST_STATUS IspNoIocCallback(void* record);
KX_EXPORT TEST_STATUS RunIspNoIocTest(SPEED_TYPE speedType);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_5_29_ISP_No_IOC_Test(CXHCITestSuite* suite, SPEED_TYPE speedType);
