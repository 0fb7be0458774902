// The descriptor tests the suite engine calls by name. Each validates its
// context, starts under its title, prepares the configuration, reads what it
// examines and hands it to its checks; the result is the logger's verdict on
// the running status.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <benchcore/Logger.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <probeservices/xhci_helper.h>

#include "healthtests/descriptor_tests.h"
#include "healthtests/exports.h"

using namespace phdc;

namespace {

constexpr unsigned int kStartPauseMs = 1000;

// The configuration block of an index, copied out of the block the read
// hands out (which is released here); false when it could not be read.
bool ReadConfiguration(CXhciHelper& helper, uint8_t index, std::vector<uint8_t>& bytes) {
  _USB_CONFIGURATION_DESCRIPTOR* block = nullptr;
  CMallocMemCleanup release(&block);
  const RETURN_CODE rc = helper.GetFullConfigDescriptor(index, &block);
  bytes.clear();
  if (!ResultOk(rc) || block == nullptr) return false;
  const auto* first = reinterpret_cast<const uint8_t*>(block);
  bytes.assign(first, first + block->wTotalLength);
  return true;
}

[[gnu::format(printf, 2, 3)]] void StartUnderTitle(KXLogger* logger, const char* format, ...) {
  std::array<char, 256> title{};
  va_list args;
  va_start(args, format);
  std::vsnprintf(title.data(), title.size(), format, args);
  va_end(args);
  logger->StartTest(title.data(), kStartPauseMs);
}

using BlockChecks = void (*)(PhdcLog&, RunningStatus&, std::span<uint8_t>);

// The frame of the tests that examine the configuration block alone.
TEST_STATUS RunBlockTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t index, const char* title,
                         BlockChecks checks) {
  CXhciHelper helper(context);
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  RunningStatus status(KXDevice_ValidatePointers(context, &services, &device, &logger));
  LoggerPhdcLog log(logger);
  if (status.Passes()) {
    StartUnderTitle(logger, title, index);
    status.Set(PhdcHelper_PrepareConfiguration(context, deviceState, index));
  }
  if ((status.Value() & 0xC0000000u) == 0) {
    std::vector<uint8_t> block;
    if (!ReadConfiguration(helper, index, block)) {
      log.Error("Error getting Configuration Descriptor\n");
      log.AssertUsb2(4);
      status.Fail();
    } else {
      checks(log, status, block);
    }
  }
  return logger != nullptr ? logger->StopTest(status.Value()) : TEST_STATUS_ABORT;
}

}  // namespace

KX_EXTERN_C TEST_STATUS PHDC_StandardDescriptorsTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                     uint8_t configurationIndex) {
  CXhciHelper helper(context);
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  const TEST_STATUS validation = KXDevice_ValidatePointers(context, &services, &device, &logger);
  if ((validation & 0xC0000000u) != 0) {
    if (logger != nullptr) LoggerPhdcLog(logger).AbortLine("KX_PTRS validation failed.");
    return validation;
  }
  LoggerPhdcLog log(logger);
  StartUnderTitle(logger, "PHDC Standard USB Descriptors Test (Configuration Index %d)",
                  configurationIndex);
  RunningStatus status(PhdcHelper_PrepareConfiguration(context, deviceState, configurationIndex));
  _USB_DEVICE_DESCRIPTOR record{};
  const RETURN_CODE read = KXCommon_GetDeviceDescriptor(record, device, 18);
  const bool readWhole = (static_cast<uint32_t>(read) & 0x40000000u) != 0 || read >= 18;
  if (!readWhole) {
    log.AssertUsb2At(TEST_STATUS_ABORT, 2);
    return logger->StopTest();
  }
  std::array<uint8_t, 18> bytes{};
  std::memcpy(bytes.data(), &record, std::min(bytes.size(), sizeof record));
  if (CheckPhdcDeviceDescriptor(log, status, bytes)) {
    std::vector<uint8_t> block;
    if (!ReadConfiguration(helper, configurationIndex, block)) {
      log.AbortLine("Error getting Configuration Descriptor\n");
      log.AssertUsb2(4);
    } else {
      CheckStandardInterfaces(log, status, bytes[4], block);
    }
  }
  return logger->StopTest(status.Value());
}

KX_EXTERN_C TEST_STATUS PHDC_ClassFunctionDescriptorTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                         uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      "Class-defined function descriptors Test (Configuration Index %d)", CheckClassFunctionDescriptors);
}

KX_EXTERN_C TEST_STATUS PHDC_MultipleFunctionsTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                   uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      "Multiple Healthcare functions Test (Configuration Index %d)", CheckMultipleFunctions);
}

KX_EXTERN_C TEST_STATUS PHDC_ValidDataMessagingFormats(tagKX_IOPTRS* context, uint8_t deviceState,
                                                       uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      " Verify valid PHDC Data and Messaging Formats (Configuration Index %d)",
                      CheckDataMessagingFormats);
}

KX_EXTERN_C TEST_STATUS PHDC_Valid11073FuncExtDescTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                       uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      " Verify valid PHDC 11073 Function Extension descriptor(Configuration Index %d)",
                      CheckFunctionExtensions);
}

KX_EXTERN_C TEST_STATUS PHDC_Valid11073DevSpecsTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                    uint8_t configurationIndex) {
  return RunBlockTest(context, deviceState, configurationIndex,
                      " Verify valid PHDC 11073 Device Specializations(Configuration Index %d)",
                      CheckDeviceSpecializations);
}
