/*
 * Runs one test from set-up to final status, each step feeding the next and a failed one returning
 * before the body runs. The helper is created outside the try block, so after an exception is
 * reported StopTest can still close the test.
 */
#include "function_test_frame.h"

#include <array>
#include <vector>

#include <benchcore/UIUpdate.h>

namespace uac3 {

TEST_STATUS RunFunctionTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title, IadKind wanted,
                            const FunctionTestBody& body) {
  CUAC3XhciHelper helper(context);
  HelperUac3Log log(helper);
  CExceptionSwitch exceptionSwitch;
  try {
    std::vector<uint8_t> set;
    // Without a log, StopTest is not called and the abort status is returned directly.
    if (Negative(PrepareTest(log, helper.SetUp(), state, index, set, title)))
      return helper.Log() != nullptr ? helper.StopTest(TEST_STATUS_ABORT) : TEST_STATUS_ABORT;
    std::array<uint8_t, 18> device{};
    const RETURN_CODE rc = GetDeviceDescriptor(log, helper.Device(), device);
    if (rc < 0) {
      log.AbortLine("Couldn't read device descriptor. (status = 0x%08X)", static_cast<uint32_t>(rc));
      return helper.StopTest();
    }
    if (!ConfigurationHasUac3Function(log, set, index, wanted)) return helper.StopTest();
    body(helper, log, set, index);
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  return helper.StopTest();
}

}  // namespace uac3
