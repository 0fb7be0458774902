// The steps every descriptor test of VideoTests shares: validate the
// context, prepare (the test started, the device in its state, the
// configuration descriptor in hand), hand the bytes to the checks, free the
// descriptor and end with what the helper's StopTest says.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>

#include <probeservices/device_helpers.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>

#include "videotests/block_view.h"
#include "videotests/exports.h"
#include "videotests/frame.h"
#include "videotests/logging.h"

namespace uvc {

// The configuration's entry of the version list; an index outside it (or no
// list) raises the list's out-of-range error, which leaves the test.
inline uint8_t ConfigurationVersion(const UVC_VERSION_LIST* versions, uint8_t index) {
  if (versions == nullptr) throw std::out_of_range("invalid vector subscript");
  return versions->At(index);
}

// How a test ends when it cannot start: what it returns for a rejected
// validation (none: the validation's own status), and the abort line it
// logs when set-up fails (none: no line of its own).
struct FailedStart {
  std::function<TEST_STATUS(TEST_STATUS)> rejectedValidation{};
  const char* setUpFailedText = nullptr;
  // The context check also asks for the operator input (the helper's own
  // check of test services, device, logger and user input).
  bool checksUserInput = false;
};

// The context check of a test: the device services', or the helper's, which
// also rejects a context without user input.
inline TEST_STATUS ValidateContext(tagKX_IOPTRS* context, CXhciHelper& helper, bool checksUserInput,
                                   KXLogger*& logger) {
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  if (!checksUserInput) return KXDevice_ValidatePointers(context, &services, &device, &logger);
  CUserInput* input = nullptr;
  return helper.ValidatePointersXhci(services, device, logger, input);
}

// A test that ends with what its logger collected ends a failed set-up with
// what the set-up logged; when that holds no failure (a descriptor reader
// that gave up with an error line only), the fail bit is added, so a test
// that had no descriptor to check never passes.
inline TEST_STATUS StopAfterFailedSetUp(CXhciHelper& helper) {
  if ((helper.TestStatus() & (TEST_STATUS_FAIL | TEST_STATUS_ABORT)) != 0) return helper.StopTest();
  return helper.StopTest(helper.TestStatus() | TEST_STATUS_FAIL);
}

// `checks` gets the log, the helper, the status word, the block with its
// wTotalLength and the configuration index the preparation settled on, and
// ORs its failures into the status. A test whose verdict is what its logger
// collected (`collected`) ends with that; the others with their status word.
// A failed preparation ends a status-word test with the fail bit added.
template <typename Checks>
TEST_STATUS RunDescriptorTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
                              const UVC_VERSION_LIST* versions, uint8_t otherSpeedIndex, uint8_t otherSpeed,
                              const char* title, bool collected, Checks checks, const FailedStart& failedStart = {}) {
  CXhciHelper helper(context);
  KXLogger* logger = nullptr;
  const TEST_STATUS validation = ValidateContext(context, helper, failedStart.checksUserInput, logger);
  if (!ValidationPasses(validation))
    return failedStart.rejectedValidation ? failedStart.rejectedValidation(validation) : validation;
  TEST_STATUS status = validation;
  uint8_t* block = nullptr;
  UvcTestCleaner cleaner(&helper, &block);
  const int32_t total = UvcHelper_PrepareTest(context, deviceState, &configurationIndex, &otherSpeedIndex, &block,
                                              title, otherSpeed, versions);
  LoggerVideoLog log(logger);
  if (total < 0) {
    if (failedStart.setUpFailedText != nullptr) log.AbortLine("%s", failedStart.setUpFailedText);
    return collected ? StopAfterFailedSetUp(helper) : helper.StopTest(status | TEST_STATUS_FAIL);
  }
  checks(log, helper, status, BlockView(block, static_cast<size_t>(total)), static_cast<uint16_t>(total),
         configurationIndex);
  KXHelper::ReleaseMemory(block);
  block = nullptr;
  return collected ? helper.StopTest() : helper.StopTest(status);
}

}  // namespace uvc
