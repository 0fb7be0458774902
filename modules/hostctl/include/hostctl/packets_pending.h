// TD 5.24, the packets pending test: a SuperSpeed bulk OUT and IN transfer
// through the compliance device's loop-back pair, of one short packet and
// of two full ones, each watched by the operator on a bus analyzer, who
// says whether the controller set the Packets Pending flag where it must.
//
// The steps that touch the stack or the operator are a seam, so that the
// order of the questions and each verdict can be checked without the rig.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>

class CTestDeviceEndPoint;
class CXHCITestSuite;
class KXHelper;

inline constexpr uint32_t kPacketsPendingPacket = 1024;
inline constexpr uint32_t kPacketsPendingShort = 8;
inline constexpr uint32_t kPacketsPendingLong = 2048;

struct PACKETS_PENDING_SERVICES {
  std::function<bool()> requireDevice;  // a SuperSpeed test device is there
  // The bulk loop-back pair reserved: its code (a failure when none was found).
  std::function<RETURN_CODE()> findPair;
  // ConfigureBulkLoopbackPair, then the read endpoint added to the schedule.
  std::function<RETURN_CODE()> configurePair;
  // The opening steps of the read (false) or the write (true) endpoint.
  std::function<RETURN_CODE(bool write)> setBytesPerInterval;
  std::function<RETURN_CODE(bool write)> open;
  std::function<RETURN_CODE(bool write)> commit;
  // Synchronous transfers of `length` bytes.
  std::function<RETURN_CODE(uint8_t* buffer, uint32_t length)> write;
  std::function<RETURN_CODE(uint8_t* buffer, uint32_t length)> read;
  // An instruction with its "OK" button, the dialog closed after it.
  std::function<void(const char* text)> showInstruction;
  // A Yes/No question: true for "Yes".
  std::function<bool(const char* question)> ask;
  std::function<void()> closePair;
  std::function<const char*(RETURN_CODE)> errorText;
  const KXHelper* helper = nullptr;
};

// The whole run on the seam: the helper's TestStatus() with the run
// result's abort (bit 28), failure (bit 31 without bit 30) and warning
// (bit 30) folded in; 0x40000000 without a SuperSpeed test device.
KX_EXPORT TEST_STATUS RunPacketsPending(const PACKETS_PENDING_SERVICES& services);
// The fold of the run result into the helper's status (above).
KX_EXPORT TEST_STATUS PacketsPendingStatus(TEST_STATUS testStatus, RETURN_CODE runResult);

// Both endpoints of the pair set up for 1,024-byte bulk loop-back without
// bursts: the first result with bit 31 set, else the last step's result.
// Nothing is logged.
KX_EXPORT RETURN_CODE ConfigureBulkLoopbackPair(CTestDeviceEndPoint* writeEndpoint, CTestDeviceEndPoint* readEndpoint);
KX_EXPORT TEST_STATUS PacketsPendingBody(CXHCITestSuite* suite);

KX_EXTERN_C TEST_STATUS TD_5_24_PacketsPendingTest(CXHCITestSuite* suite);
