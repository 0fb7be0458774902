// The primitive-mode transfer tests that judge data carried in the TRB
// itself (TD 5.14), device notifications gated by DNCTRL (TD 5.15) and the
// Transfer Event of a stopped transfer (TD 5.18).
#pragma once

#include <hostctl/connect_checks.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <array>
#include <cstdint>

class CXHCITestSuite;

namespace hostctl {

// The bytes an Immediate Data TRB of TD 5.14 carries, in transfer order
// (08 07 06 05 04 03 02 01); a transfer of n bytes sends the first n.
inline constexpr uint64_t kImmediateDataPattern = 0x0102030405060708ull;
KX_EXPORT std::array<uint8_t, 8> ImmediateDataBytes();
// Whether `read` (of `length` bytes) holds the first `expected` pattern bytes.
KX_EXPORT bool ImmediateDataMatches(const uint8_t* read, uint32_t length, uint32_t expected);

// How TD 5.14 readies the compliance device before its endpoints: a
// SuperMUTT and a high-speed device as they are, a full-speed one with its
// test firmware (then configured when it had it already), any other
// configured.
enum class ImmediateDataConfiguration : uint8_t { None, FirmwareFirst, SetConfiguration };
KX_EXPORT ImmediateDataConfiguration ImmediateDataConfigurationOf(bool superMutt, uint32_t portSpeed);

// TD 5.14: the callback runs the bulk case (twice at full speed when the
// first one loaded firmware) and the interrupt case.
KX_EXPORT TEST_STATUS ImmediateDataCallback(void* record);
KX_EXPORT TEST_STATUS RunImmediateDataCase(SPEED_TYPE speedType, uint32_t transferType, bool* firmwareLoaded);

// TD 5.15: passes at once when the controller has no free slot.
KX_EXPORT TEST_STATUS DeviceNotificationCallback(void* record);
KX_EXPORT TEST_STATUS RunDeviceNotificationTest(SPEED_TYPE speedType);

KX_EXPORT TEST_STATUS StoppedTransferCallback(void* record);
KX_EXPORT TEST_STATUS RunStoppedTransferTest(SPEED_TYPE speedType);

// "\n" at information level.
KX_EXPORT void LogBlankLine();

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_5_14_ImmediateDataTransferTest(CXHCITestSuite* suite, SPEED_TYPE speedType);
KX_EXTERN_C TEST_STATUS TD_5_15_DeviceNotificationTest(CXHCITestSuite* suite, SPEED_TYPE speedType);
KX_EXTERN_C TEST_STATUS TD_5_18_StoppedTransferEventTest(CXHCITestSuite* suite, SPEED_TYPE speedType);
