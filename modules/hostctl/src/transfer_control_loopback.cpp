// The pattern of every loop-back-mode test export, and the control
// loop-back tests TD 5.01 and TD 5.05: every length from 1 byte to the
// default endpoint's maximum packet size written to the compliance test
// device with a vendor OUT request and read back with a vendor IN request,
// once with completion through Event Data and once by IOC.
#include "hostctl/loopback.h"

#include "hostctl/access.h"
#include "hostctl/exception.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"
#include "hostctl/suite_start.h"

#include <benchcore/UIUpdate.h>
#include <probeservices/loopback.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>
#include <rigservices/xhci_ts_interface.h>

#include <array>
#include <cstring>
#include <exception>

namespace {

constexpr TEST_STATUS kAbortStatus = 0x40000000u;
constexpr RETURN_CODE kGeneralFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kOperatorAbort = static_cast<RETURN_CODE>(0x90000000u);
constexpr uint32_t kFailBit = 0x80000000u;
constexpr uint32_t kBufferBytes = 1024;
constexpr uint32_t kIterationsShown = 10;
constexpr uint8_t kOut = 0;
constexpr uint8_t kIn = 1;
// Adds one to every byte of a 32-bit word.
constexpr uint32_t kByteStep = 0x01010101u;
constexpr std::array<uint32_t, 2> kMethods{LOOPBACK_EVENT_DATA, LOOPBACK_IOC};

struct SizeRange {
  uint16_t first;
  uint16_t last;
};
// The default endpoint's maximum packet sizes a speed runs, doubling.
constexpr std::array<SizeRange, 5> kControlSizes{{{8, 8}, {8, 64}, {64, 64}, {512, 512}, {512, 512}}};

KXLogger* LoggerOf(const KXHelper* helper) { return helper ? helper->GetLogger() : nullptr; }

// One written and read-back length; 0 when the data came back as written.
RETURN_CODE LoopOneLength(const CONTROL_LOOPBACK_SERVICES& s, uint32_t method, uint16_t size, uint16_t length,
                          RETURN_CODE& result) {
  std::array<uint8_t, kBufferBytes> writeBuffer{};
  std::array<uint8_t, kBufferBytes> readBuffer{};
  // The start value repeats the length modulo 256 in its four bytes: 5 gives 0x05050505 and 256
  // gives 0. Neighbouring lengths therefore start differently, and data left over from the length
  // before does not pass for the new one.
  LoopbackSetBuffer(writeBuffer.data(), size, size, (length % 256u) * kByteStep, kByteStep);
  KXLogger* logger = LoggerOf(s.helper);
  // Asked before every length, so the operator can stop between two write and read pairs instead
  // of waiting for the sweep to end.
  if (s.update() == kOperatorAbort) {
    LogSuiteText(kLevelAbort, "User aborted the test early.  Must run again.\n");
    return kOperatorAbort;
  }
  // The result is shared by the whole sweep and only gains bits. The fail test below therefore
  // sees earlier failures as well as this transfer's own.
  result |= s.transfer(length, writeBuffer.data(), kOut, method);
  if (static_cast<uint32_t>(result) & kFailBit) {
    LogFormatted(logger, kLevelError, "Loopback write of %d(0x%08x) bytes failed.  (%s)[0x%08x]\n", length, length,
                 GetErrorText(CurrentSuite(), result), static_cast<uint32_t>(result));
    return result;
  }
  result |= s.transfer(length, readBuffer.data(), kIn, method);
  if (static_cast<uint32_t>(result) & kFailBit) {
    LogFormatted(logger, kLevelError, "Loopback read of %d(0x%08x) bytes failed.  (%s)[0x%08x]\n", length, length,
                 GetErrorText(CurrentSuite(), result), static_cast<uint32_t>(result));
    return result;
  }
  // Only the bytes sent are compared, while the dump shows the full packet size for context.
  if (std::memcmp(readBuffer.data(), writeBuffer.data(), length) != 0) {
    LogFormatted(logger, kLevelError, "Loopback write/read buffer compare failure\n");
    DumpBufferDifference(s.helper, readBuffer.data(), writeBuffer.data(), size, size);
    return kGeneralFailure;
  }
  // Bits other than the fail bit do not stop the sweep; they reach the caller through the result
  // reference.
  return 0;
}

// The body of a loop-back export ran; what left it becomes its status and a line.
TEST_STATUS GuardedBody(CXHCITestSuite* suite, const std::function<RETURN_CODE()>& body) {
  // Both handlers turn an exception into a status, so the caller still gets to StopTest. The
  // suite's own exception carries the status to use; a standard one is logged and counts as a
  // failure. Other kinds pass through.
  try {
    return ReturnCodeToTestStatus(body());
  } catch (const CXHCITestException& e) {
    return StatusOfCaughtFailure(suite, e) | TEST_STATUS_SUCCESS;
  } catch (const std::exception& e) {
    LogFormatted(suite->GetLogger(), kLevelFail, "std::exception - %s\n", e.what());
    return kFailBit | TEST_STATUS_SUCCESS;
  }
}

}  // namespace

RETURN_CODE ControlLoopbackSweep(const CONTROL_LOOPBACK_SERVICES& s, int32_t speed) {
  KXLogger* logger = LoggerOf(s.helper);
  // Has to come before the speed is used as an index into kControlSizes; a negative value would
  // turn into a huge index.
  if (speed < 0 || speed >= static_cast<int32_t>(kControlSizes.size())) {
    LogFormatted(logger, kLevelAbort, "Internal test error:  Invalid device speed(%d) in control loopback\n", speed);
    return kOperatorAbort;
  }
  const SizeRange sizes = kControlSizes[static_cast<size_t>(speed)];
  RETURN_CODE result = 0;
  for (uint32_t method : kMethods) {
    // Speed 1 runs 8, 16, 32 and 64 bytes; the other entries have equal ends and run one size.
    for (uint32_t size = sizes.first; size <= sizes.last; size *= 2) {
      LogFormatted(logger, kLevelInfo,
                   "Control Loopback  DeviceSpeed[%s]  TransfersSize[1 to %d]  iterations[%d]  Method[%s]\n",
                   GetDeviceSpeedName(speed), static_cast<int>(size), static_cast<int>(kIterationsShown),
                   LoopbackMethodName(method));
      // The first size of the range is not set by a call; for speed 1 the calls are for 16, 32 and
      // 64.
      if (size != sizes.first) {
        const RETURN_CODE set = s.setMaxPacketSize(static_cast<uint16_t>(size));
        if (set < 0) {
          // Kept in the result: the next method's first write reports it.
          result |= set;
          LogFormatted(logger, kLevelFail, "Cannot set MaxPacketSize to %d for EP0\n", static_cast<int>(size));
          break;
        }
      }
      // Every length gets its own write and read, so a 512-byte endpoint means 512 pairs for each
      // method and 1024 in all.
      for (uint32_t length = 1; length <= size; ++length) {
        const RETURN_CODE one =
            LoopOneLength(s, method, static_cast<uint16_t>(size), static_cast<uint16_t>(length), result);
        if (one != 0) return one;
      }
    }
  }
  // Also carries a size that could not be set during the last method, for which no later write is
  // left to report it.
  return result;
}

RETURN_CODE ControlLoopbackRun(CXHCITestSuite* suite, int32_t speed) {
  if (suite == nullptr) return kGeneralFailure;
  ReadSuiteRegistrySettings(*suite);
  KXLogger* logger = suite->GetLogger();
  // Checked here as well, before the speed is used to look for a device; 4 is the last index of
  // kControlSizes.
  if (speed < 0 || speed > 4) {
    LogFormatted(logger, kLevelAbort, "Internal test error:  Invalid device speed(%d) in control loopback\n", speed);
    return kOperatorAbort;
  }
  CXhciTestServices* services = suite->XhciServices();
  CDevice* device = services ? services->FindFirstDevice(SpeedToDeviceType(speed)) : nullptr;
  // The vendor loop-back requests are the test device's own.
  auto* testDevice = dynamic_cast<CTestDevice*>(device);
  // The cast of a null pointer gives null, so this one test covers missing services, no device at
  // this speed and a device of another class.
  if (testDevice == nullptr || !testDevice->IsTestDevice()) {
    LogFormatted(logger, kLevelFail, "Can't find device for control loopback\n");
    return kGeneralFailure;
  }
  void* ep0 = testDevice->GetEP0Handle();
  if (ep0 == nullptr) {
    LogFormatted(logger, kLevelAbort, "Can't get handle to EP0\n");
    return kGeneralFailure;
  }
  CTSInterface* iface = services->GetTSInterface();
  CONTROL_LOOPBACK_SERVICES s;
  s.helper = suite;
  // The callbacks hold plain pointers to the device and the interface. They must not outlive this
  // call, which runs the sweep to its end before returning.
  s.transfer = [testDevice](uint16_t length, uint8_t* buffer, uint8_t direction, uint32_t options) {
    return testDevice->ControlVendorReadWrite(length, buffer, direction, options);
  };
  s.setMaxPacketSize = [iface, ep0](uint16_t size) { return iface->EvaluateContext(ep0, size); };
  s.update = [] { return CUIUpdate::DoUpdate(false, false); };
  return ControlLoopbackSweep(s, speed);
}

// Checks come first and return without StopTest, because no test has been started yet. The
// requirement is not asked when NormalModeReady fails, and it must be callable without a started
// test.
TEST_STATUS RunLoopbackExport(CXHCITestSuite* suite, const char* title, bool readSettings,
                              const std::function<bool()>& requirement, const std::function<RETURN_CODE()>& body) {
  if (suite == nullptr) return kAbortStatus;
  TEST_STATUS start = suite->ValidatePointers();
  if (!IsTestStatusSuccess(start)) return start;
  if (!NormalModeReady(suite) || !requirement()) return kAbortStatus;
  start |= suite->StartTest(title);
  if (readSettings) ReadSuiteRegistrySettings(*suite);
  // A failed StartTest skips the body but still goes to StopTest, which receives the combined
  // status of start and body.
  if (IsTestStatusSuccess(start)) start |= GuardedBody(suite, body);
  return suite->StopTest(start);
}

namespace {

TEST_STATUS ControlLoopbackExport(CXHCITestSuite* suite, const char* title, bool readSettings, uint8_t speed,
                                  uint8_t hubDepth) {
  // The hub depth is used only in the requirement; the run then finds the device again by its
  // speed alone. Both lambdas copy their values.
  return RunLoopbackExport(
      suite, title, readSettings, [=] { return RequireTestDeviceBehindHubs(suite, speed, hubDepth) != nullptr; },
      [=] { return ControlLoopbackRun(suite, speed); });
}

}  // namespace

TEST_STATUS TD_5_01_ControlLoopbackTest(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth) {
  // Passing false leaves out only the read in RunLoopbackExport; ControlLoopbackRun still reads
  // the registry settings itself before the sweep.
  return ControlLoopbackExport(suite, "TD 5.01 Control Loopback Test\n", false, speed, hubDepth);
}

TEST_STATUS TD_5_05_ControlLoopbackTestHSHub(CXHCITestSuite* suite, uint8_t speed, uint8_t hubDepth) {
  return ControlLoopbackExport(suite, "TD 5.05 Control Loopback Test behind HS Hub\n", true, speed, hubDepth);
}
