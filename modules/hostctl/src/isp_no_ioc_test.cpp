// TD 5.29: a bulk IN TD that ends short must be reported when its TRB has
// ISP set, whether IOC is set or not. The loop-back pair gets one byte less
// than the IN TD asks for, three times: IOC set, clear, set.
#include "hostctl/bus_analyzer_tests.h"

#include "transfer_trbs.h"

#include "hostctl/access.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/primitive_transfer.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

namespace hostctl {

namespace {

using namespace primitive;

constexpr uint32_t kIsp = 1u << 2;
constexpr uint32_t kAssertIspEvent = 285;
constexpr uint32_t kShortPacketWaitMs = 100;

// One iteration: the OUT TD one byte short of the IN TD, both queued, and
// the IN TD's Short Packet event awaited.
void RunIspIteration(HOST_CONTROLLER_STATE& state, CXHCITransferRing& outRing, CXHCITransferRing& inRing,
                     uint64_t outAddress, uint64_t inAddress, uint16_t maxPacket, bool ioc) {
  const uint32_t inFlags = kIsp | (ioc ? transfer::kIoc : 0u);
  QueueTrb(outRing, kTrbNormal, outAddress, maxPacket - 1u, 0);
  QueueTrb(inRing, kTrbNormal, inAddress, maxPacket, inFlags);
  LogSuiteFormatted(kLevelInfo, "ISP=%d IOC=%d\n", (inFlags & kIsp) != 0 ? 1 : 0, ioc ? 1 : 0);
  const CXHCIEventTrb event = WaitTransferEvent(state, kShortPacketWaitMs);
  FailUnlessAssert(!event.IsEmpty() && event.CompletionCode() == completion_code::kShortPacket, kAssertIspEvent);
}

}  // namespace

TEST_STATUS RunIspNoIocTest(SPEED_TYPE speedType) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpController(state, 8, 4);
  if (NoExposedPortFor(state, speedType)) return TEST_STATUS_SUCCESS;
  BulkPairDevice bulk = BringUpBulkPair(state, speedType, kAnswerNormally);
  PrimitiveDevice& device = bulk.device;
  const TEST_STATUS result = device.connectStatus | TEST_STATUS_SUCCESS;

  // Freed on every way out, a failed iteration's included.
  transfer::ScopedDriverBuffer inBuffer;
  transfer::ScopedDriverBuffer outBuffer;
  CXHCITestSuite::AllocateBuffer(inBuffer.buffer, bulk.maxPacket, 1);
  CXHCITestSuite::AllocateBuffer(outBuffer.buffer, bulk.maxPacket, 1);
  ThrowUnless(inBuffer.buffer.handle != nullptr && outBuffer.buffer.handle != nullptr);
  CXHCITransferRing& outRing = EndpointRing(device, bulk.pair.out.dci);
  CXHCITransferRing& inRing = EndpointRing(device, bulk.pair.in.dci);
  const uint64_t inAddress = GetBufferPhysicalAddress(inBuffer.buffer);
  const uint64_t outAddress = GetBufferPhysicalAddress(outBuffer.buffer);
  for (const bool ioc : kIspNoIocIterationIoc)
    RunIspIteration(state, outRing, inRing, outAddress, inAddress, bulk.maxPacket, ioc);
  return result;
}

TEST_STATUS IspNoIocCallback(void* record) { return RunIspNoIocTest(primitive::SpeedTypeOf(record)) | 1; }

}  // namespace hostctl

TEST_STATUS TD_5_29_ISP_No_IOC_Test(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  hostctl::primitive::SpeedRecord record{speedType};
  return RunXhciTest(suite, "TD.5.29 Interrupt on Short Packet with no IOC Test", hostctl::IspNoIocCallback, &record);
}
