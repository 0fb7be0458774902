// The exports of the BADD control tests (TD 4.30 to 4.33): set-up, the
// device descriptor and a BADD function in the configuration, then the
// test's requests with the helper's class requests.
#include <array>

#include <benchcore/UIUpdate.h>

#include "audiotests/badd_control_tests.h"
#include "audiotests/exports.h"
#include "function_test_frame.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace badd_control_exports {

TEST_STATUS RunBaddTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title,
                        BaddControlTest test) {
  return RunFunctionTest(context, state, index, title, IadKind::Badd,
                         [test](CUAC3XhciHelper& helper, Uac3Log& log, std::span<const uint8_t> set, uint8_t index) {
                           RunBaddControlTest(log, helper.Requests(), set, index, test);
                         });
}

}  // namespace badd_control_exports
}  // namespace uac3

KX_EXTERN_C TEST_STATUS UAC30_4_30_BADD_TerminalUnitControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return uac3::badd_control_exports::RunBaddTest(context, state, index, "TD 4.30 : BADD Terminal Control Test", uac3::BaddControlTest::Terminal);
}
KX_EXTERN_C TEST_STATUS UAC30_4_31_BADD_MixerUnitControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return uac3::badd_control_exports::RunBaddTest(context, state, index, "TD 4.31 : BADD Mixer Unit Control Request Response Test",
                     uac3::BaddControlTest::Mixer);
}
KX_EXTERN_C TEST_STATUS UAC30_4_32_BADD_FeatureUnitControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return uac3::badd_control_exports::RunBaddTest(context, state, index, "TD 4.32 : BADD Feature Unit Control Test", uac3::BaddControlTest::FeatureUnit);
}
KX_EXTERN_C TEST_STATUS UAC30_4_33_BADD_ClockSourceControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return uac3::badd_control_exports::RunBaddTest(context, state, index, "TD 4.33 : BADD Clock Source Control Test", uac3::BaddControlTest::ClockSource);
}
