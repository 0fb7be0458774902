// The exports of the entity control tests (TD 4.38 to 4.40, 4.42 to 4.44)
// and of the BADD latency test (TD 4.63): set-up, the device descriptor and
// the function the test needs, then its walk with the helper's requests.
#include <array>

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <probeservices/device_state.h>

#include "audiotests/entity_control_tests.h"
#include "audiotests/exports.h"
#include "function_test_frame.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace entity_control_exports {

using Body = void (*)(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set,
                      uint8_t configurationIndex);

// Adapts the helper to the services the tests take. The lambdas hold the helper by reference, so
// the returned object must not be used after the helper is gone.
EntityControlServices ServicesOf(CUAC3XhciHelper& helper) {
  EntityControlServices s;
  s.requests = helper.Requests();
  // Binds the severity, so that the tests pass only the return code of a request that should have
  // stalled.
  s.stallExpected = [&helper](RETURN_CODE rc) { helper.StallExpectedDiagnostic(rc, TEST_STATUS_ERROR); };
  // Asked only in a Debug run; the value stays 0 otherwise.
  s.debugByte = [&helper](const char* prompt) {
    // Starts at 0 and the call's status is dropped, so an entry that was not made reads as 0. The
    // mixer check in FlowControlTest takes 0 as an out-of-range channel and ends the test.
    unsigned char value = 0;
    (void)KXDevice_DebugModeGetValueBYTE(helper.GetLogger(), helper.UserInput(), &value, prompt, true);
    return static_cast<uint8_t>(value);
  };
  return s;
}

// Common path of the exports below: RunFunctionTest does the set-up and calls back with the
// helper, the log and the descriptor set. The exports differ in title, wanted function kind and
// body alone.
TEST_STATUS RunEntityControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title,
                                 IadKind wanted, Body body) {
  return RunFunctionTest(context, state, index, title, wanted,
                         [body](CUAC3XhciHelper& helper, Uac3Log& log, std::span<const uint8_t> set, uint8_t index) {
                           // The services are a temporary that lasts until the body returns. The
                           // tests keep references to it in their walk objects, which is sound
                           // because those objects end inside the body.
                           body(log, ServicesOf(helper), set, index);
                         });
}

// Body has four parameters and FlowControlTest five. This adapter and the next fix the fifth, so
// that one walk serves both tests through a plain function pointer.
void Underflow(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set, uint8_t index) {
  FlowControlTest(log, device, set, index, FlowControl::Underflow);
}
void Overflow(Uac3Log& log, const EntityControlServices& device, std::span<const uint8_t> set, uint8_t index) {
  FlowControlTest(log, device, set, index, FlowControl::Overflow);
}

}  // namespace entity_control_exports
}  // namespace uac3

using uac3::entity_control_exports::RunEntityControlTest;

// Exported with C linkage, so the name is the entry point's contract with its callers. The other
// exports follow the same pattern.
KX_EXTERN_C TEST_STATUS UAC30_4_38_EnableControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                   uint8_t index) {
  return RunEntityControlTest(context, state, index, "TD 4.38 : Enable Control Request Response Test",
                              uac3::IadKind::Full, uac3::EnableControlTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_39_UnderFlowControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                      uint8_t index) {
  return RunEntityControlTest(context, state, index, "TD 4.39 : Under Flow Control Request Response Test",
                              uac3::IadKind::Full, uac3::entity_control_exports::Underflow);
}
KX_EXTERN_C TEST_STATUS UAC30_4_40_OverflowControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                     uint8_t index) {
  return RunEntityControlTest(context, state, index, "TD 4.40 : Overflow Control Request Response Test",
                              uac3::IadKind::Full, uac3::entity_control_exports::Overflow);
}
KX_EXTERN_C TEST_STATUS UAC30_4_42_LatencyControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                    uint8_t index) {
  return RunEntityControlTest(context, state, index, "TD 4.42 : Latency Control Request Response Test",
                              uac3::IadKind::Full, uac3::LatencyControlTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_43_InsertionControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                      uint8_t index) {
  return RunEntityControlTest(context, state, index, "TD 4.43 : Insertion Control Request Response Test",
                              uac3::IadKind::Full, uac3::InsertionControlTest);
}
KX_EXTERN_C TEST_STATUS UAC30_4_44_OverloadControlRequestResponseTest(tagKX_IOPTRS* context, uint8_t state,
                                                                     uint8_t index) {
  return RunEntityControlTest(context, state, index, "TD 4.44 : Overload Control Request Response Test",
                              uac3::IadKind::Full, uac3::OverloadControlTest);
}
// The one export here that asks for a BADD function instead of a full one. Its body again picks
// the BADD functions out of the configuration, as there may be others beside them.
KX_EXTERN_C TEST_STATUS UAC30_4_63_BADD_LatencyControlTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return RunEntityControlTest(context, state, index, "TD 4.63 : BADD Latency Control Test", uac3::IadKind::Badd,
                              uac3::BaddLatencyControlTest);
}
