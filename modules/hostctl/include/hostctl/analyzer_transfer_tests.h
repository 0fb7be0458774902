// The primitive-mode transfer tests the operator judges with a bus
// analyzer: transactions retried CErr times (TD 5.23), a SET_ADDRESS that
// software places on the default control ring (TD 5.25) and an isochronous
// TD run in the frame it names (TD 5.28).
#pragma once

#include <hostctl/connect_checks.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <array>
#include <cstdint>

class CXHCITestSuite;
class CXHCIPortRegs;
struct HOST_CONTROLLER_STATE;

namespace hostctl {

// How a controller dealt with a SET_ADDRESS Setup TD on the default control
// ring, judged from the event the test waited for (completion code 0: none)
// and USBSTS.
enum class SetAddressOutcome : uint8_t { TrbError, HostControllerError, Executed };
KX_EXPORT SetAddressOutcome JudgeSetAddressTd(uint32_t completionCode, uint32_t usbsts);

// The frame TD 5.28's Isoch TRB names.
inline constexpr uint32_t kAnalyzerIsochFrame = 1264;
// An Isoch TRB's Control flags: the Frame ID (11 bits), SIA 0.
KX_EXPORT uint32_t IsochFrameFlags(uint32_t frameId);

// TD 5.23's record for the default pipe of the devices plugged for its last
// checks (sent to the pipe's entry 1): enabled, control, 8-byte packets,
// NAK the next SETUP.
KX_EXPORT std::array<uint8_t, 16> DefaultPipeNakRecord();

KX_EXPORT TEST_STATUS SetAddressCallback(void* record);
KX_EXPORT TEST_STATUS IsochronousAnalyzerCallback(void* record);

// TD 5.23: the callback runs the test for the argument's speed type, then
// for high speed; a run does the bulk case and the interrupt case on the
// port it found.
KX_EXPORT TEST_STATUS CErrRetriesCallback(void* record);
KX_EXPORT TEST_STATUS RunCErrRetriesTest(SPEED_TYPE speedType);
KX_EXPORT TEST_STATUS RunCErrRetriesCase(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, uint32_t portSpeed,
                                         uint32_t transferType);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_5_23_CErrRetriesTest(CXHCITestSuite* suite, SPEED_TYPE speedType);
KX_EXTERN_C TEST_STATUS TD_5_25_SetAddressTest(CXHCITestSuite* suite, SPEED_TYPE speedType);
KX_EXTERN_C TEST_STATUS TD_5_28_IsochronousAnalyzerTest(CXHCITestSuite* suite, SPEED_TYPE speedType);
