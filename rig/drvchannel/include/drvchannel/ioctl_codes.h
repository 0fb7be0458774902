// The I/O-control codes of the xHCI test driver. The channel sends them and
// the simulated test stack dispatches on them, so both take them from here.
// Standalone on purpose: no platform header is needed to name a code.
#pragma once

#include <cstdint>

namespace drvchannel {

// The fields of an I/O-control code, as the driver model of the original
// platform packs them: (DeviceType << 16) | (Access << 14) | (Function << 2) | Method.
constexpr uint32_t kFileDeviceUnknown = 0x22;
constexpr uint32_t kMethodBuffered = 0;
constexpr uint32_t kMethodInDirect = 1;
constexpr uint32_t kMethodOutDirect = 2;
constexpr uint32_t kMethodNeither = 3;
constexpr uint32_t kFileAnyAccess = 0;

constexpr uint32_t CtlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr uint32_t MethodOfCode(uint32_t code) { return code & 3u; }
constexpr uint32_t FunctionOfCode(uint32_t code) { return (code >> 2) & 0xFFFu; }

// Every request of the test driver except the bulk pair is buffered.
constexpr uint32_t TestDriverCode(uint32_t function, uint32_t method = kMethodBuffered) {
  return CtlCode(kFileDeviceUnknown, function, method, kFileAnyAccess);
}

// Controller-level requests.
constexpr uint32_t kIoctlReadRegister64 = TestDriverCode(0x901);
constexpr uint32_t kIoctlWriteRegister64 = TestDriverCode(0x902);
constexpr uint32_t kIoctlReadRegister = TestDriverCode(0x903);
constexpr uint32_t kIoctlWriteRegister = TestDriverCode(0x904);
constexpr uint32_t kIoctlConfigSpace = TestDriverCode(0x905);
constexpr uint32_t kIoctlGetHostControllerInfo = TestDriverCode(0x908);
constexpr uint32_t kIoctlHCInit = TestDriverCode(0x917);
constexpr uint32_t kIoctlGetHostInfoExt = TestDriverCode(0x949);
constexpr uint32_t kIoctlGetDriverVersion = TestDriverCode(0x94B);
constexpr uint32_t kIoctlGetMaxStreams = TestDriverCode(0x94F);
constexpr uint32_t kIoctlWrite80 = TestDriverCode(0x950);
constexpr uint32_t kIoctlHCInitWithMode = TestDriverCode(0x981);
constexpr uint32_t kIoctlAllocateBuffer = TestDriverCode(0x982);
constexpr uint32_t kIoctlFreeBuffer = TestDriverCode(0x983);
constexpr uint32_t kIoctlReadBuffer = TestDriverCode(0x984);
constexpr uint32_t kIoctlWriteBuffer = TestDriverCode(0x985);
constexpr uint32_t kIoctlGetControllerInfo = TestDriverCode(0x98A);

// Transfers and endpoints.
constexpr uint32_t kIoctlOpenEndpoint = TestDriverCode(0x920);
constexpr uint32_t kIoctlControlTransfer = TestDriverCode(0x921);
constexpr uint32_t kIoctlBulkHostToDevice = TestDriverCode(0x928, kMethodInDirect);
constexpr uint32_t kIoctlBulkDeviceToHost = TestDriverCode(0x928, kMethodOutDirect);
constexpr uint32_t kIoctlCloseEndpoint = TestDriverCode(0x935);
constexpr uint32_t kIoctlOpenStreams = TestDriverCode(0x940);
constexpr uint32_t kIoctlCloseStreams = TestDriverCode(0x941);
constexpr uint32_t kIoctlCheckIsochUnderrun = TestDriverCode(0x945);
constexpr uint32_t kIoctlCheckIsochOverrun = TestDriverCode(0x946);
constexpr uint32_t kIoctlClearIsochCounters = TestDriverCode(0x947);
constexpr uint32_t kIoctlGetEndpointState = TestDriverCode(0x948);
constexpr uint32_t kIoctlSingleStepTransfer = TestDriverCode(0x94A);
constexpr uint32_t kIoctlResetEndpoint = TestDriverCode(0x94D);
// An endpoint's context changed before or after it is opened, in the
// endpoint record: its new interval (the controller's Evaluate Context of
// the endpoint), and the commit of all its changes (the controller's
// Configure Endpoint). Answered with the status alone.
constexpr uint32_t kIoctlEvaluateEndpoint = TestDriverCode(0x98B);
constexpr uint32_t kIoctlConfigureEndpoint = TestDriverCode(0x98C);

// Device slots, ports, notifications and interrupts.
constexpr uint32_t kIoctlGetPortStatus = TestDriverCode(0x919);
constexpr uint32_t kIoctlDeleteSlot = TestDriverCode(0x91B);
constexpr uint32_t kIoctlGetDevNotification = TestDriverCode(0x91C);
constexpr uint32_t kIoctlResetAttachedDevice = TestDriverCode(0x91D);
constexpr uint32_t kIoctlPortFunction = TestDriverCode(0x934);
constexpr uint32_t kIoctlEnumerateGetSlotId = TestDriverCode(0x936);
constexpr uint32_t kIoctlEnumerateAllocInputContext = TestDriverCode(0x937);
constexpr uint32_t kIoctlEnumerateInitEpContext = TestDriverCode(0x938);
constexpr uint32_t kIoctlEnumerateSetAddress = TestDriverCode(0x939);
constexpr uint32_t kIoctlSetDefaultDeviceState = TestDriverCode(0x942);
constexpr uint32_t kIoctlEvaluateContext = TestDriverCode(0x943);
constexpr uint32_t kIoctlSetHubParameters = TestDriverCode(0x94E);
constexpr uint32_t kIoctlWaitForInterrupt = TestDriverCode(0x986);

// Every code above, for tables and dispatch checks.
inline constexpr uint32_t kAllTestDriverCodes[] = {
    kIoctlReadRegister64, kIoctlWriteRegister64, kIoctlReadRegister, kIoctlWriteRegister,
    kIoctlConfigSpace, kIoctlGetHostControllerInfo, kIoctlHCInit, kIoctlGetHostInfoExt,
    kIoctlGetDriverVersion, kIoctlGetMaxStreams, kIoctlWrite80, kIoctlHCInitWithMode,
    kIoctlAllocateBuffer, kIoctlFreeBuffer, kIoctlReadBuffer, kIoctlWriteBuffer,
    kIoctlGetControllerInfo, kIoctlOpenEndpoint, kIoctlControlTransfer, kIoctlBulkHostToDevice,
    kIoctlBulkDeviceToHost, kIoctlCloseEndpoint, kIoctlOpenStreams, kIoctlCloseStreams,
    kIoctlCheckIsochUnderrun, kIoctlCheckIsochOverrun, kIoctlClearIsochCounters,
    kIoctlGetEndpointState, kIoctlSingleStepTransfer, kIoctlResetEndpoint, kIoctlGetPortStatus,
    kIoctlDeleteSlot, kIoctlGetDevNotification, kIoctlResetAttachedDevice, kIoctlPortFunction,
    kIoctlEnumerateGetSlotId, kIoctlEnumerateAllocInputContext, kIoctlEnumerateInitEpContext,
    kIoctlEnumerateSetAddress, kIoctlSetDefaultDeviceState, kIoctlEvaluateContext,
    kIoctlSetHubParameters, kIoctlWaitForInterrupt, kIoctlEvaluateEndpoint, kIoctlConfigureEndpoint,
};
static_assert(sizeof(kAllTestDriverCodes) / sizeof(kAllTestDriverCodes[0]) == 45);

// The values the driver is known by; a slip in the formula or a function
// number shows up here rather than as a request the driver ignores.
static_assert(kIoctlReadRegister == 0x22240C && kIoctlWriteRegister == 0x222410);
static_assert(kIoctlReadRegister64 == 0x222404 && kIoctlWriteRegister64 == 0x222408);
static_assert(kIoctlConfigSpace == 0x222414 && kIoctlGetHostControllerInfo == 0x222420);
static_assert(kIoctlGetHostInfoExt == 0x222524 && kIoctlGetControllerInfo == 0x222628);
static_assert(kIoctlGetDriverVersion == 0x22252C && kIoctlGetMaxStreams == 0x22253C);
static_assert(kIoctlHCInit == 0x22245C && kIoctlHCInitWithMode == 0x222604);
static_assert(kIoctlAllocateBuffer == 0x222608 && kIoctlFreeBuffer == 0x22260C);
static_assert(kIoctlReadBuffer == 0x222610 && kIoctlWriteBuffer == 0x222614);
static_assert(kIoctlWrite80 == 0x222540);
static_assert(kIoctlControlTransfer == 0x222484 && kIoctlSingleStepTransfer == 0x222528);
static_assert(kIoctlBulkHostToDevice == 0x2224A1 && kIoctlBulkDeviceToHost == 0x2224A2);
static_assert(kIoctlOpenEndpoint == 0x222480 && kIoctlOpenStreams == 0x222500);
static_assert(kIoctlCloseEndpoint == 0x2224D4 && kIoctlCloseStreams == 0x222504);
static_assert(kIoctlResetEndpoint == 0x222534 && kIoctlGetEndpointState == 0x222520);
static_assert(kIoctlClearIsochCounters == 0x22251C && kIoctlCheckIsochUnderrun == 0x222514);
static_assert(kIoctlCheckIsochOverrun == 0x222518);
static_assert(kIoctlEnumerateGetSlotId == 0x2224D8 && kIoctlEnumerateAllocInputContext == 0x2224DC);
static_assert(kIoctlEnumerateInitEpContext == 0x2224E0 && kIoctlEnumerateSetAddress == 0x2224E4);
static_assert(kIoctlEvaluateContext == 0x22250C && kIoctlSetHubParameters == 0x222538);
static_assert(kIoctlDeleteSlot == 0x22246C && kIoctlResetAttachedDevice == 0x222474);
static_assert(kIoctlSetDefaultDeviceState == 0x222508 && kIoctlGetPortStatus == 0x222464);
static_assert(kIoctlPortFunction == 0x2224D0 && kIoctlGetDevNotification == 0x222470);
static_assert(kIoctlWaitForInterrupt == 0x222618);
static_assert(kIoctlEvaluateEndpoint == 0x22262C && kIoctlConfigureEndpoint == 0x222630);

}  // namespace drvchannel
