// The exports: each builds its helper from the context, assembles the rig
// view and the entry's hooks, and runs its body in its entry.
#include "ltssm/exports.h"

#include <exception>

#include <benchcore/Logger.h>
#include <probeservices/xhci_helper.h>

#include "ltssm/bodies.h"
#include "ltssm/frame.h"
#include "rig_adapter.h"

using namespace ltssm;

namespace {

// Routes each export into one of two shared entries. The functional helpers drop their body's
// return code, so only a thrown KXRunTimeException adds to their local status, while the port
// tests hand the code back to be folded in by BodyStatus. Helper, rig and hooks are locals of the
// entry template or function, and the lambdas hold references to them, so no hook may be kept
// beyond the call. Initialization is only stored as a hook here; the shared entry decides whether
// to run it, and does so before the body.
EntryHooks HooksOf(CXhciHelper& helper, tagKX_IOPTRS* context) {
  EntryHooks hooks;
  hooks.hasServices = helper.GetTestServices() != nullptr;
  hooks.hasLogger = helper.GetLogger() != nullptr;
  hooks.hasDevice = context != nullptr && context->pDevice != nullptr;
  // A null pointer selects StopTest without arguments, which RunHelperEntry uses when loggedStatus
  // is set; otherwise the collected status word is passed by value.
  hooks.stop = [&helper](const TEST_STATUS* status) { return status ? helper.StopTest(*status) : helper.StopTest(); };
  // The logger is fetched again when the hook runs, and a null one is skipped, so the hook can be
  // set even when hasLogger is false.
  hooks.clearLog = [&helper] {
    if (KXLogger* logger = helper.GetLogger()) logger->Clear();
  };
  hooks.validatePointerFail = [&helper](TEST_STATUS status) { return helper.ValidatePointerFail(status); };
  return hooks;
}

// Entry of the functional helpers (TD 4.9.x, TD 7.06 and the GetDescriptor
// helpers). What the entries do not catch leaves the export to the engine.
template <typename Body>
TEST_STATUS HelperEntry(tagKX_IOPTRS* context, const char* title, Body body, bool loggedStatus = false) {
  // The helper must be built first, since the rig and the hooks refer to it; locals are destroyed
  // in reverse order, so it also outlives them.
  CXhciHelper helper(context);
  HelperRig rig(helper);
  EntryHooks hooks = HooksOf(helper, context);
  // A negative code from this hook makes Initialize throw, so the body is skipped and the status
  // becomes 1 | 0x40000000 = 0x40000001.
  hooks.initialize = [&helper, title] { return helper.InitializeLinkOrTypeCFunctionalTests(title); };
  return RunHelperEntry(rig, hooks, [&] { body(rig); }, loggedStatus);
}

// Entry of the downstream-port tests.
TEST_STATUS PortTestEntry(tagKX_IOPTRS* context, uint8_t state, const char* title, const char* body) {
  CXhciHelper helper(context);
  HelperRig rig(helper);
  EntryHooks hooks = HooksOf(helper, context);
  hooks.initialize = [&helper, state, title] {
    // The call needs somewhere to write a configuration value; nothing here reads it afterwards.
    uint8_t configValue = 0;
    return helper.InitializeChapter10Tests(&configValue, static_cast<tagKX_DEVICE_STATE>(state), title);
  };
  // The lookup comes before the entry runs, so a misspelt body name throws std::invalid_argument
  // before any initialization. The reference stays valid because the table it points into is
  // static.
  const CommandMember& member = MemberOf(body);
  return RunPortTestEntry(rig, hooks, [&] { return RunCommandBody(rig, member); });
}

RETURN_CODE GetDescriptorBody(LinkRig& rig) { return Link_GetDescriptorPasses(rig); }

}  // namespace

KX_EXTERN_C TEST_STATUS TD_4_9_1_USB_Type_C_SourceSuspend(tagKX_IOPTRS* context) {
  return HelperEntry(context, "TD 4.9.1 USB Type-C Source Suspend Test",
                     [](LinkRig& rig) { (void)TypeC_SourceSuspendCycles(rig); });
}

// The filter is captured by value and handed to the body unchanged; TD 4.9.5 runs the same body
// with a fixed 0.
KX_EXTERN_C TEST_STATUS TD_4_9_3_USB_Type_C_SourcePRSwapModes(tagKX_IOPTRS* context, uint8_t filter) {
  return HelperEntry(context, "TD 4.9.3 USB Type-C Source PR Swap Modes Test",
                     [filter](LinkRig& rig) { (void)TypeC_ContinuousGetDescriptor(rig, filter); });
}

KX_EXTERN_C TEST_STATUS TD_4_9_5_USB_Type_C_SourceAltModes(tagKX_IOPTRS* context) {
  return HelperEntry(context, "TD 4.9.5 USB Type-C Source Alternate Modes Test",
                     [](LinkRig& rig) { (void)TypeC_ContinuousGetDescriptor(rig, 0); });
}

// The final true sets loggedStatus, so the stop hook gets null instead of the local status; an
// exception still writes its line at abort severity.
KX_EXTERN_C TEST_STATUS TD_7_06_Link_DataPacketFramingTest(tagKX_IOPTRS* context) {
  return HelperEntry(context, "TD 7.06 Data Packet Framing Robustness Test",
                     [](LinkRig& rig) { Link_DataPacketFramingPasses(rig); }, true);
}

KX_EXTERN_C TEST_STATUS TD_7_7_Link_RXHeaderPacketRetransmission(tagKX_IOPTRS* context) {
  return HelperEntry(context, "TD 7.07 Link RX Header Packet Retransmission Helper", GetDescriptorBody);
}

KX_EXTERN_C TEST_STATUS TD_7_10_Link_CreditHpTimerDeadline(tagKX_IOPTRS* context) {
  return HelperEntry(context, "TD 7.10 CREDIT_HP_TIMER Deadline Helper", GetDescriptorBody);
}

KX_EXTERN_C TEST_STATUS TD_7_12_Link_CreditHpTimerDeadline(tagKX_IOPTRS* context) {
  return HelperEntry(context, "TD 7.12 CREDIT_HP_TIMER Timeout Helper", GetDescriptorBody);
}

KX_EXTERN_C TEST_STATUS TD_7_15_Link_WrongLCRDSeq(tagKX_IOPTRS* context) {
  return HelperEntry(context, "TD 7.15 Wrong LCRD_X Sequence Helper", GetDescriptorBody);
}

KX_EXTERN_C TEST_STATUS TD_7_42_Link_SymboltoBlockAssignmentHelper(tagKX_IOPTRS* context) {
  return HelperEntry(context, "TD 7.42 Symbol to Block Alignment Helper", GetDescriptorBody);
}

KX_EXTERN_C TEST_STATUS TD_7_18_Link_DownstreamPortU1Test(tagKX_IOPTRS* context, uint8_t state) {
  return PortTestEntry(context, state, "TD 7.18 Low Power Initiation for U1 Test (Downstream Port Only)",
                       "Link_U1InitiationBody");
}

KX_EXTERN_C TEST_STATUS TD_7_19_Link_DownstreamPortU2Test(tagKX_IOPTRS* context, uint8_t state) {
  return PortTestEntry(context, state, "TD 7.19 Low Power Initiation for U2 Test (Downstream Port Only)",
                       "Link_U2InitiationBody");
}

// Unlike TD 7.18, which also programs U1, this body stops at the first port that refuses the
// time-out, and the clearing step is then not reached.
KX_EXTERN_C TEST_STATUS TD_7_20_Link_PM_LC_TIMERDeadlineTest(tagKX_IOPTRS* context, uint8_t state) {
  return PortTestEntry(context, state, "TD 7.20 PM_LC_TIMER Deadline Test", "Link_PmLcTimerBody");
}

KX_EXTERN_C TEST_STATUS TD_7_21_Link_PM_LC_TIMERTimeoutTest(tagKX_IOPTRS* context, uint8_t state) {
  return PortTestEntry(context, state, "TD 7.21 PM_LC_TIMER Timeout Test", "Link_PmLcTimerBody");
}

KX_EXTERN_C TEST_STATUS TD_7_29_Link_HotResetInitiationTest(tagKX_IOPTRS* context, uint8_t state) {
  return PortTestEntry(context, state, "TD 7.29 Hot Reset Initiation in U0 Test", "Link_HotResetBody");
}

KX_EXTERN_C TEST_STATUS TD_7_31_Link_HotResetFailureTest(tagKX_IOPTRS* context, uint8_t state) {
  return PortTestEntry(context, state, "TD 7.31 Hot Reset Failure Test", "Link_HotResetBody");
}

KX_EXTERN_C TEST_STATUS TD_7_34_Link_ExitComplianceModeTest(tagKX_IOPTRS* context, uint8_t state) {
  return PortTestEntry(context, state, "TD 7.34 Exit Compliance Mode Test", "Link_ExitComplianceModeBody");
}

// The reset only makes sense once the link is in U3, so a failed suspend ends the body before the
// reset prompt.
KX_EXTERN_C TEST_STATUS TD_7_35_Link_ExitU3byResetTest(tagKX_IOPTRS* context, uint8_t state) {
  return PortTestEntry(context, state, "TD 7.35 Exit U3 by Reset Test", "Link_ExitU3ByResetBody");
}

KX_EXTERN_C TEST_STATUS TD_7_40_Link_WarmResetInitiationTest(tagKX_IOPTRS* context, uint8_t state) {
  return PortTestEntry(context, state, "TD 7.40 Warm Reset Initiation in U0 Test", "Link_WarmResetBody");
}
