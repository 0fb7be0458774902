// TD 5.19, the mixed traffic test: interrupt loop-back with the low-speed and
// the full-speed compliance device and bulk loop-back with the SuperSpeed
// one, each on a thread of its own, all three at the same time. A failing
// stream does not stop the others; its fail-level lines fail the test.
#include "hostctl/isoch_streaming.h"

#include "hostctl/bulk_loopback.h"
#include "hostctl/exception.h"
#include "hostctl/logging.h"
#include "hostctl/loopback.h"
#include "hostctl/suite.h"
#include "hostctl/suite_start.h"

#include <platform/thread.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>

#include <array>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr TEST_STATUS kAbortStatus = 0x40000000u;
constexpr uint32_t kWorkerExit = 255;
constexpr uint32_t kIsochInterval = 3;
constexpr uint8_t kHighSpeedIsochInterval = 1;
constexpr int32_t kFullSpeedIndex = 1;

KXLogger* LoggerOf(CXHCITestSuite* suite) { return suite != nullptr ? suite->GetLogger() : nullptr; }

struct WorkerPlan {
  uint32_t speedIndex;
  uint8_t kind;
};
// Low-speed and full-speed interrupt loop-back, SuperSpeed bulk loop-back;
// the high-speed device the test requires carries no stream.
constexpr std::array<WorkerPlan, 3> kWorkers{{{0, kMixedInterruptLoopback},
                                              {1, kMixedInterruptLoopback},
                                              {3, kMixedBulkLoopback}}};

// The worker's device, found on the test's thread (the only one the rig
// services search on).
CTestDevice* DeviceOfSpeed(CXHCITestSuite* suite, uint32_t speedIndex) {
  CXhciTestServices* services = suite->XhciServices();
  if (services == nullptr) return nullptr;
  return dynamic_cast<CTestDevice*>(services->FindFirstDevice(SpeedToDeviceType(static_cast<int32_t>(speedIndex))));
}

// The workers started one after the other; none further once one cannot be
// (the test then fails). Every started one is joined before this returns.
void RunWorkers(CXHCITestSuite* suite, std::array<MIXED_TRAFFIC_WORKER_ARGS, 3>& args) {
  std::vector<kx::platform::Thread> threads;
  threads.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MIXED_TRAFFIC_WORKER_ARGS* record = &args[i];
    try {
      const int number = static_cast<int>(i + 1);
      threads.emplace_back("TD 5.19 worker " + std::to_string(number),
                           [record, number] { (void)GuardedMixedTrafficWorker(record, number); });
    } catch (const std::exception& e) {
      LogFormatted(LoggerOf(suite), kLevelFail, "Cannot start mixed traffic worker %d (%s)\n", static_cast<int>(i + 1),
                   e.what());
      break;
    }
  }
  // No time-out: every wait inside a worker's run is bounded by a transfer
  // time-out, and the records live on this thread's stack.
  for (kx::platform::Thread& thread : threads) thread.Join();
}

}  // namespace

uint16_t MixedTrafficMaxPacket(uint32_t speedIndex) {
  if (speedIndex == 0) return 8;
  if (speedIndex == 1) return 64;
  return 1024;
}

uint32_t MixedTrafficWorker(MIXED_TRAFFIC_WORKER_ARGS* args) {
  if (args == nullptr || args->suite == nullptr) return kWorkerExit;
  CXHCITestSuite* suite = args->suite;
  KXLogger* logger = LoggerOf(suite);
  const auto speed = static_cast<int32_t>(args->speedIndex);
  const char* name = GetDeviceSpeedName(speed);
  const uint16_t maxPacket = MixedTrafficMaxPacket(args->speedIndex);
  switch (args->kind) {
    case kMixedBulkLoopback:
      LogFormatted(logger, kLevelInfo, "Begin Bulk Loopback %s speed\n", name);
      (void)RunBulkInterruptLoopback(suite, speed, kTransferBulk, 0, 0, LOOPBACK_EVENT_DATA, maxPacket, 0, 1,
                                     args->device);
      LogFormatted(logger, kLevelInfo, "End Bulk Loopback %s speed\n", name);
      break;
    case kMixedInterruptLoopback:
      LogFormatted(logger, kLevelInfo, "Begin Interrupt Loopback %s speed\n", name);
      (void)RunBulkInterruptLoopback(suite, speed, kTransferInterrupt, 1, 0, 0, maxPacket, 0, 1, args->device);
      LogFormatted(logger, kLevelInfo, "End Interrupt Loopback %s speed\n", name);
      break;
    case kMixedIsochStreaming:
      LogFormatted(logger, kLevelInfo, "Begin Isoch Streaming %s speed\n", name);
      if (speed == kFullSpeedIndex) {
        (void)StreamIsochFullSpeed(suite, speed, 0, 0, LOOPBACK_EVENT_DATA, kIsochInterval);
      } else {
        (void)StreamIsochHighSpeed(suite, speed, 0, 0, LOOPBACK_EVENT_DATA, kHighSpeedIsochInterval, 0);
      }
      LogFormatted(logger, kLevelInfo, "End Isoch Streaming %s speed\n", name);
      break;
    default: break;
  }
  return kWorkerExit;
}

uint32_t GuardedMixedTrafficWorker(MIXED_TRAFFIC_WORKER_ARGS* args, int workerNumber) {
  KXLogger* logger = args != nullptr ? LoggerOf(args->suite) : nullptr;
  try {
    return MixedTrafficWorker(args);
  } catch (const CXHCITestException& e) {
    LogFormatted(logger, kLevelFail, "Mixed traffic worker %d stopped with status 0x%08X\n", workerNumber, e.Status());
    if (!e.Message().empty()) LogFormatted(logger, kLevelFail, "%s\n", e.Message().c_str());
  } catch (const std::exception& e) {
    LogFormatted(logger, kLevelFail, "Mixed traffic worker %d stopped: %s\n", workerNumber, e.what());
  } catch (...) {
    LogFormatted(logger, kLevelFail, "Mixed traffic worker %d stopped by an unknown exception\n", workerNumber);
  }
  return kWorkerExit;
}

TEST_STATUS TD_5_19_MixedTrafficTest(CXHCITestSuite* suite) {
  if (suite == nullptr) return kAbortStatus;
  const TEST_STATUS start = suite->ValidatePointers();
  if (!IsTestStatusSuccess(start)) return start;
  if (!NormalModeReady(suite)) return kAbortStatus;
  const TEST_STATUS devices = RequireMixedTrafficDevices(suite);
  if (!IsTestStatusSuccess(devices)) return devices;
  (void)suite->StartTest("TD 5.19 Mixed Traffic Test\n");
  ReadSuiteRegistrySettings(*suite);
  std::array<MIXED_TRAFFIC_WORKER_ARGS, 3> args{};
  for (size_t i = 0; i < kWorkers.size(); ++i) {
    args[i].suite = suite;
    args[i].speedIndex = kWorkers[i].speedIndex;
    args[i].kind = kWorkers[i].kind;
    args[i].device = DeviceOfSpeed(suite, kWorkers[i].speedIndex);
  }
  RunWorkers(suite, args);
  // The workers' failures reach the verdict through the lines they logged.
  return suite->StopTest(devices | TEST_STATUS_SUCCESS);
}
