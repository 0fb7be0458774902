// Suite starts and their building blocks.
#include "probeservices/suite_start.h"

#include "probeservices/device_selection.h"
#include "probeservices/descriptor_reads.h"
#include "probeservices/names.h"
#include "probeservices/xhci_helper.h"

#include "log_lines.h"

#include <benchcore/AppState.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <corekit/simple_buffer.h>
#include <desckit/debug_caps.h>
#include <driverflip/driver_flip.h>
#include <desckit/status_text.h>
#include <rigservices/hub_device.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>
#include <rigservices/xhci_ts_interface.h>

using namespace probeservices;
using namespace rigservices;

namespace {

const char* const kSuiteTitle = "USB Tarkel (xHCI - USB 3)";

// Takes the name of the calling entry point, so the message tells which start was given no address
// for its context.
void ThrowWithoutContextAddress(const char* function) {
  throw KXRunTimeException(Format("%s: Internal error:  null pIO container.", function));
}

// For failures where there is no context to take a logger from, or where the context is about to
// be released.
void LogThroughApplication(const char* text) { LogLine(CAppState::Log(), TEST_STATUS_ABORT, nullptr, "%s", text); }

// Memory from CMemWrapper, so it must go back through CMemWrapper::ReleaseMemory and not through
// delete.
tagKX_IOPTRS* AllocateContext() {
  return static_cast<tagKX_IOPTRS*>(CMemWrapper::AllocateMemory(sizeof(tagKX_IOPTRS), true));
}

// A context whose stack start failed never reaches the suite variable: its
// record goes here. Its logger is the application's, which the exit group's
// suite close ends (with the suite's summary).
void ReleaseUnstoredContext(tagKX_IOPTRS* context) { CMemWrapper::ReleaseMemory(context); }

// Logging, operator input and the test stack. Null when any of it failed,
// after the failure lines ("Test Stack Initialization failed." included).
tagKX_IOPTRS* StartLoggingAndStack(tagTS_STACK_NAME stackName, tagTS_LOG_TYPE logType, COutputBuffer* outputBuffer,
                                   tagKX_TEST_TYPE kind, TS_HOST_COUNT hostCount) {
  // A null context has already been cleaned up by the callee, so just the two abort lines remain
  // to be written.
  tagKX_IOPTRS* context = KXHelper_InitializeTestSuite(logType, outputBuffer, kind);
  if (context == nullptr) {
    LogThroughApplication("Couldn't initialize common sub-systems: aborting test suite.");
    LogThroughApplication("Test Stack Initialization failed.");
    return nullptr;
  }
  const RETURN_CODE stack = KXHelper_InitializeXhciStack(context, hostCount, KindNeedsDevice(kind), stackName);
  // Only 0 counts as started; a positive code is treated as a failure too.
  if (stack == 0) return context;
  LogLine(context->pLogger, TEST_STATUS_ABORT, nullptr,
          "Unable to initialize xHCI Stack (Status = 0x%08X (%s)): aborting test suite.", stack,
          GetStatusDetail(stack, "<unknown status>"));
  // The user input is read from the context, so it has to be cleaned up before the context is
  // released.
  Common_CleanupUserInput(context->pUserInput);
  LogThroughApplication("Test Stack Initialization failed.");
  ReleaseUnstoredContext(context);
  return nullptr;
}

// The empty device list: whether the suite goes on without a device (true),
// or the abort line that ends it (false).
bool MayGoOnWithoutDevices(KXLogger* logger, tagKX_TEST_TYPE kind, bool usb2Seen, bool enhancedSeen) {
  // The kinds fall into three groups: those that run on host ports and need no device, those for
  // USB 2 devices and those for Enhanced SuperSpeed devices. The last two get a special abort line
  // when just the other sort of device was seen.
  switch (kind) {
    case KX_TEST_TYPE_LINK:
    case KX_TEST_TYPE_TYPEC_FUNCTIONAL:
      LogHostPortLine(logger, kind);
      return true;
    case KX_TEST_TYPE_USB2_DEVICE:
    case KX_TEST_TYPE_USB2_HUB:
      // With neither sort seen, the switch is left and the general "was not found" line below
      // applies.
      if (enhancedSeen && !usb2Seen) {
        LogLine(logger, TEST_STATUS_ABORT, nullptr,
                "This test suite is designed for low, full, and high speed devices only, but no low, full, or high "
                "speed devices have been detected.");
        return false;
      }
      break;
    case KX_TEST_TYPE_USB3_DEVICE:
    case KX_TEST_TYPE_USB3_HUB:
    case KX_TEST_TYPE_ELECTRICAL:
    case KX_TEST_TYPE_TUNNELED_USB3:
    case KX_TEST_TYPE_TEST_DEVICE:
      if (usb2Seen && !enhancedSeen) {
        LogLine(logger, TEST_STATUS_ABORT, nullptr,
                "This test suite is designed for Enhanced SuperSpeed devices only, but no Enhanced SuperSpeed devices "
                "have been detected.");
        return false;
      }
      break;
    default:
      break;
  }
  // An electrical suite gets here when no device at all was seen, or when an Enhanced SuperSpeed
  // one was, and goes on. With only USB 2 devices seen it has already been refused above.
  if (kind == KX_TEST_TYPE_NONE || kind == KX_TEST_TYPE_ELECTRICAL) return true;
  // The kind text brings its own article and trailing space: kind 4 gives "An MSC/BOT Device was
  // not found."
  LogLine(logger, TEST_STATUS_ABORT, nullptr,
          "%swas not found.  Please make sure that you have one plugged in to the Compliance Host.",
          KindTextWithArticle(kind).c_str());
  return false;
}

// A multi-TT hub under a USB 2 hub suite: the operator chooses the TT mode.
void AskForTTMode(CXhciTestServices& services, CUserInput* input, CDevice* device) {
  auto* hub = dynamic_cast<CHubDevice*>(device);
  // Not a hub, or a hub with a single TT: there is nothing to choose, and the services' TT setting
  // is left alone.
  if (hub == nullptr || !hub->IsMultiTT()) return;
  bool multiTT = false;
  const RETURN_CODE r = input == nullptr ? kGeneralFailure
                                         : input->GetBooleanDecision("Select the operating mode for the hub during test.\n",
                                                                     "Multi TT", "Single TT", &multiTT, 20000,
                                                                     nullptr, nullptr);
  // Multi TT needs a successful answer that chose it. No user input, a failed question or the
  // choice of single TT all end in the disabling call, so the mode is set explicitly either way.
  if (r >= 0 && multiTT)
    services.EnableMultiTTEnumeration();
  else
    services.DisableMultiTTEnumeration();
}

// Steps after the device choice; 1 or 0x40000000. The device reaches the
// context only when every step passed.
TEST_STATUS AdoptDevice(tagKX_IOPTRS* context, CXhciTestServices& services, tagKX_TEST_TYPE kind, CDevice* device) {
  KXLogger* logger = context->pLogger;
  // The two host port kinds skip the identification, so the report gets no device entry for them.
  if (kind != KX_TEST_TYPE_LINK && kind != KX_TEST_TYPE_TYPEC_FUNCTIONAL) {
    unsigned short vendorId = 0, productId = 0, serialIndex = 0;
    device->GetVidPidSerialNumber(&vendorId, &productId, &serialIndex);
    // Without a suite log the entry is left out. The numbers are padded to four hex digits, so a
    // product id of 2 shows as PID=0002.
    if (CTestSuiteLog* report = CAppState::TestSuiteLog())
      report->AddMeta("Device-Under-Test", Format("VID=%04X, PID=%04X", vendorId, productId));
  }
  // Writes bcdUSB into the context directly, so that field can be filled although a later step
  // fails and pDevice stays null.
  if (const RETURN_CODE r = KXHelper_BCDUSBofDevice(device, logger, &context->bcdUSB); !ReturnCodeAcceptable(r)) {
    LogLine(logger, TEST_STATUS_ABORT, nullptr, "Unable to retrieve USB version from device under test.");
    return TEST_STATUS_ABORT;
  }
  // Only USB 2 hub suites ask, and they do so before the speed is read and logged.
  if (kind == KX_TEST_TYPE_USB2_HUB) AskForTTMode(services, context->pUserInput, device);
  _USB_DEVICE_SPEED speed{};
  if (device->GetDeviceSpeed(&speed) < 0) {
    LogLine(logger, TEST_STATUS_ABORT, nullptr, "Unable to get device speed.");
    return TEST_STATUS_ABORT;
  }
  LogLine(logger, TEST_STATUS_INFO, nullptr, "%sUnder Test is operating at %s.", KindText(kind).c_str(),
          SpeedName(speed));
  return TEST_STATUS_SUCCESS;
}

// Ends each successful start through KXCommon_InitializeTestSuite, with a device or with null.
// pDevice must be set first because the logging call gets nothing but the context.
TEST_STATUS FinishWithDevice(tagKX_IOPTRS* context, CDevice* device) {
  context->pDevice = device;
  KXHelper_LogDeviceInfo(context);
  return TEST_STATUS_SUCCESS;
}

}  // namespace

// Starts logging and the stack, lists the devices, lets one be chosen and adopts it. When it
// aborts after the context was stored, the caller still has to call KXCommon_CloseTestSuite, which
// releases everything that was started.
TEST_STATUS KXCommon_InitializeTestSuite(tagKX_IOPTRS** contextVariable, tagTS_STACK_NAME stackName,
                                         tagTS_LOG_TYPE logType, COutputBuffer* outputBuffer, tagKX_TEST_TYPE kind,
                                         uint8_t, bool alwaysAsk, uint16_t vendorId, uint16_t productId,
                                         TS_HOST_COUNT hostCount) {
  // Checked before anything is started, since the next step writes through the pointer.
  if (contextVariable == nullptr) ThrowWithoutContextAddress("KXCommon_InitializeTestSuite");
  *contextVariable = nullptr;
  CUSBDebugCapabilities::SetupUsbDebugCapabilities();
  tagKX_IOPTRS* context = StartLoggingAndStack(stackName, logType, outputBuffer, kind, hostCount);
  // The caller's variable stays null here; KXCommon_CloseTestSuite accepts that and ends the suite
  // without a context.
  if (context == nullptr) return TEST_STATUS_ABORT;
  // From here on the suite close releases the context, whatever happens below.
  *contextVariable = context;
  auto* services = dynamic_cast<CXhciTestServices*>(context->pTestServices);
  if (services == nullptr) {
    LogLine(context->pLogger, TEST_STATUS_ABORT, nullptr, "Internal error: NULL xHCI Test Services subsystem.");
    delete context->pTestServices;
    // Set to null after the delete, because the suite close deletes pTestServices again and
    // deleting null does nothing.
    context->pTestServices = nullptr;
    return TEST_STATUS_ABORT;
  }
  CXhciHelper helper(context);
  // Widens only the device list. The later steps get the original kind, so the messages and the
  // checks still see KX_TEST_TYPE_NONE.
  const tagKX_TEST_TYPE listKind = kind == KX_TEST_TYPE_NONE ? KX_TEST_TYPE_ANY_DEVICE : kind;
  auto [devices, usb2Seen, enhancedSeen] = KXHelper_GetDeviceSelectionList(helper, listKind);
  if (devices->empty()) {
    if (!MayGoOnWithoutDevices(context->pLogger, kind, usb2Seen, enhancedSeen)) return TEST_STATUS_ABORT;
    // Success without a device: callers must expect pDevice to be null after a successful start.
    return FinishWithDevice(context, nullptr);
  }
  CXhciHelper chooser(context);
  const auto [device, chosen] =
      KXHelper_PromptUserSelectDevice(chooser, kind, *devices, alwaysAsk, vendorId, productId);
  // No device chosen is not an error; the suite starts without one and AdoptDevice is not reached.
  if (device == nullptr) return FinishWithDevice(context, nullptr);
  if (AdoptDevice(context, *services, kind, device) != TEST_STATUS_SUCCESS) return TEST_STATUS_ABORT;
  return FinishWithDevice(context, device);
}

// Starts logging and the stack but does not list, choose or log a device. A failed start leaves
// the caller's variable null.
TEST_STATUS KXCommon_InitializeTestSuite_NoDevice(tagKX_IOPTRS** contextVariable, tagTS_STACK_NAME stackName,
                                                  tagTS_LOG_TYPE logType, COutputBuffer* outputBuffer,
                                                  tagKX_TEST_TYPE kind) {
  if (contextVariable == nullptr) ThrowWithoutContextAddress("KXCommon_InitializeTestSuite_NoDevice");
  *contextVariable = nullptr;
  CUSBDebugCapabilities::SetupUsbDebugCapabilities();
  tagKX_IOPTRS* context = StartLoggingAndStack(stackName, logType, outputBuffer, kind, 0);
  if (context == nullptr) return TEST_STATUS_ABORT;
  *contextVariable = context;
  return TEST_STATUS_SUCCESS;
}

// Starts logging and operator input without the xHCI stack, so this function puts no test services
// into the context. The device information is logged with no device chosen.
TEST_STATUS KXCommon_InitializeTestSuite_NoUSBHardware(tagKX_IOPTRS** contextVariable, tagTS_LOG_TYPE logType,
                                                       COutputBuffer* outputBuffer, tagKX_TEST_TYPE kind) {
  if (contextVariable == nullptr) ThrowWithoutContextAddress("KXCommon_InitializeTestSuite_NoUSBHardware");
  *contextVariable = nullptr;
  CUSBDebugCapabilities::SetupUsbDebugCapabilities();
  tagKX_IOPTRS* context = KXHelper_InitializeTestSuite(logType, outputBuffer, kind);
  if (context == nullptr) {
    LogThroughApplication("Test Stack Initialization failed.");
    return TEST_STATUS_ABORT;
  }
  *contextVariable = context;
  KXHelper_LogDeviceInfo(context);
  return TEST_STATUS_SUCCESS;
}

// Like the start without a device, but a tunnelKind other than 0 first switches the stack, which
// has to happen before the stack is started. Close it with KXCommon_CloseTestSuiteTunneled, which
// also cleans up the switch.
TEST_STATUS KXCommon_InitializeTestSuiteTunneled(tagKX_IOPTRS** contextVariable, tagTS_STACK_NAME stackName,
                                                 tagTS_LOG_TYPE logType, COutputBuffer* outputBuffer,
                                                 tagKX_TEST_TYPE kind, uint8_t, uint8_t tunnelKind) {
  if (tunnelKind != 0) InitStackSwitchTunneled(tunnelKind);
  if (contextVariable == nullptr) ThrowWithoutContextAddress("KXCommon_InitializeTestSuiteTunneled");
  *contextVariable = nullptr;
  CUSBDebugCapabilities::SetupUsbDebugCapabilities();
  tagKX_IOPTRS* context = StartLoggingAndStack(stackName, logType, outputBuffer, kind, 0);
  if (context == nullptr) return TEST_STATUS_ABORT;
  *contextVariable = context;
  return TEST_STATUS_SUCCESS;
}

// Creates the context with its logger and user input. These are stored only after the common start
// succeeded, so a caller gets either a filled context or null with the record released.
tagKX_IOPTRS* KXHelper_InitializeTestSuite(tagTS_LOG_TYPE logType, COutputBuffer* outputBuffer,
                                           tagKX_TEST_TYPE kind) {
  tagKX_IOPTRS* context = AllocateContext();
  KXLogger* logger = nullptr;
  CUserInput* input = nullptr;
  // Negative means failed. The call receives logger and input as variables to fill, and input may
  // have been created before the failure, hence the delete; on a null pointer it does nothing.
  if (Common_InitTestSuite(logger, logType, input, kSuiteTitle, outputBuffer, true, nullptr, true) < 0) {
    // The logger stays the application's: the suite close ends it.
    delete input;
    CMemWrapper::ReleaseMemory(context);
    return nullptr;
  }
  KXHelper_DisplayCommonXhciDllVersions(logger);
  // Without a kind there are no kind-specific libraries to show.
  if (kind != KX_TEST_TYPE_NONE) KXHelper_DisplayXhciTestTypeDllVersions(logger, kind);
  context->pLogger = logger;
  context->pUserInput = input;
  return context;
}

void KXHelper_DisplayCommonXhciDllVersions(KXLogger*& logger) {
  for (const char* file : {"DrvChannel.dll", "RigServices.dll", "DescKit.dll", "DriverFlip.dll", "ProbeServices.dll"})
    Common_DisplayFileVersion(file, logger);
}

// The kind is passed to setTestType before the check, so a direct call with KX_TEST_TYPE_NONE
// still sets it and just shows no versions.
void KXHelper_DisplayXhciTestTypeDllVersions(KXLogger*& logger, tagKX_TEST_TYPE kind) {
  setTestType(static_cast<char>(kind));
  if (kind == KX_TEST_TYPE_NONE) return;
  for (const char* file : KindModules(kind)) Common_DisplayFileVersion(file, logger);
  // A blank line sets the version list off from what follows, if there is an output buffer.
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddItem(std::string_view("\n"), nullptr);
}

// Compares the whole 32-bit driver version for equality, so a newer driver is reported just like
// an older one. The message shows one byte per field, highest first: 0x01020A00 prints as
// 01.02.0A.00. A null interface counts as a failed read.
RETURN_CODE KXHelper_CheckDriverVersion(KXLogger* logger, CTSInterface* iface) {
  uint32_t version = 0;
  const RETURN_CODE read = iface == nullptr ? kGeneralFailure : iface->GetDriverVersion(version);
  const bool readOk = ReturnCodeAcceptable(read);
  if (readOk && version == kExpectedDriverVersion) return 0;
  // An unreadable version shows as 00.00.00.00.
  LogLine(logger, TEST_STATUS_ABORT, nullptr,
          "Incorrect driver version %02X.%02X.%02X.%02X.  Expecting %02X.%02X.%02X.%02X.  Please update "
          "compliance driver.",
          version >> 24 & 0xFF, version >> 16 & 0xFF, version >> 8 & 0xFF, version & 0xFF,
          kExpectedDriverVersion >> 24 & 0xFF, kExpectedDriverVersion >> 16 & 0xFF, kExpectedDriverVersion >> 8 & 0xFF,
          kExpectedDriverVersion & 0xFF);
  return readOk ? kGeneralFailure : 0;
}

// Takes the suite down in dependency order: endpoints, test services, logger and user input, then
// the context record. It accepts a null address or a null context, which is how a failed start is
// closed.
TEST_STATUS KXCommon_CloseTestSuite(tagKX_IOPTRS** contextVariable) {
  tagKX_IOPTRS* context = nullptr;
  if (contextVariable != nullptr) {
    // Taking the pointer and clearing the caller's variable first means a second close finds null
    // and cannot release the same context again.
    context = *contextVariable;
    *contextVariable = nullptr;
  }
  if (context != nullptr) {
    // Endpoints are closed while the test services still exist. A null device, or one that is not
    // a CTestDevice, makes the cast null and skips this.
    if (auto* testDevice = dynamic_cast<CTestDevice*>(context->pDevice)) testDevice->CloseAllEndPoints();
    context->pDevice = nullptr;  // the rig services' device tree owns it
    delete context->pTestServices;
    context->pTestServices = nullptr;
    // Reads the logger and the user input from the context, so it must come before the release.
    Common_EndTestSuite(context->pLogger, context->pUserInput);
    CMemWrapper::ReleaseMemory(context);
  } else {
    // Ends the application's logging when a start failed before storing a context.
    Common_EndTestSuite();
  }
  // Runs on both paths, as the counterpart of the setup each start makes before it creates a
  // context.
  CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
  return TEST_STATUS_SUCCESS;
}

// The stack switch is undone after the suite is closed, when the test services that ran on the
// switched stack are gone. The cleanup is called even if the start made no switch, and the status
// returned is that of the close.
TEST_STATUS KXCommon_CloseTestSuiteTunneled(tagKX_IOPTRS** contextVariable) {
  const TEST_STATUS status = KXCommon_CloseTestSuite(contextVariable);
  CleanupStackSwitchTunneled();
  return status;
}
