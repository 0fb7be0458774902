// Suite starts and their building blocks.
#include "probeservices/suite_start.h"

#include "log_lines.h"

#include <benchcore/AppState.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <corekit/simple_buffer.h>
#include <desckit/debug_caps.h>
#include <driverflip/driver_flip.h>
#include <rigservices/test_device.h>
#include <rigservices/ts_interface.h>
#include <rigservices/xhci_ts_interface.h>

KX_DEFINE_MODULE_VERSION(ProbeServices)

using namespace probeservices;
using namespace rigservices;

namespace {

const char* const kSuiteTitle = "USB Tarkel (xHCI - USB 3)";

tagKX_IOPTRS* AllocateContext() {
  return static_cast<tagKX_IOPTRS*>(CMemWrapper::AllocateMemory(sizeof(tagKX_IOPTRS), true));
}

}  // namespace

tagKX_IOPTRS* KXHelper_InitializeTestSuite(tagTS_LOG_TYPE logType, COutputBuffer* outputBuffer,
                                           tagKX_TEST_TYPE kind) {
  tagKX_IOPTRS* context = AllocateContext();
  KXLogger* logger = nullptr;
  CUserInput* input = nullptr;
  if (Common_InitTestSuite(logger, logType, input, kSuiteTitle, outputBuffer, true, nullptr, true) < 0) {
    // The logger stays the application's: the suite close ends it.
    delete input;
    CMemWrapper::ReleaseMemory(context);
    return nullptr;
  }
  KXHelper_DisplayCommonXhciDllVersions(logger);
  if (kind != KX_TEST_TYPE_NONE) KXHelper_DisplayXhciTestTypeDllVersions(logger, kind);
  context->pLogger = logger;
  context->pUserInput = input;
  return context;
}

void KXHelper_DisplayCommonXhciDllVersions(KXLogger*& logger) {
  for (const char* file : {"DrvChannel.dll", "RigServices.dll", "DescKit.dll", "DriverFlip.dll", "ProbeServices.dll"})
    Common_DisplayFileVersion(file, logger);
}

void KXHelper_DisplayXhciTestTypeDllVersions(KXLogger*& logger, tagKX_TEST_TYPE kind) {
  setTestType(static_cast<char>(kind));
  if (kind == KX_TEST_TYPE_NONE) return;
  for (const char* file : KindModules(kind)) Common_DisplayFileVersion(file, logger);
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddItem(std::string_view("\n"), nullptr);
}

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

TEST_STATUS KXCommon_CloseTestSuite(tagKX_IOPTRS** contextVariable) {
  tagKX_IOPTRS* context = nullptr;
  if (contextVariable != nullptr) {
    context = *contextVariable;
    *contextVariable = nullptr;
  }
  if (context != nullptr) {
    if (auto* testDevice = dynamic_cast<CTestDevice*>(context->pDevice)) testDevice->CloseAllEndPoints();
    context->pDevice = nullptr;  // the rig services' device tree owns it
    delete context->pTestServices;
    context->pTestServices = nullptr;
    Common_EndTestSuite(context->pLogger, context->pUserInput);
    CMemWrapper::ReleaseMemory(context);
  } else {
    Common_EndTestSuite();
  }
  CUSBDebugCapabilities::CleanupUsbDebugCapabilities();
  return TEST_STATUS_SUCCESS;
}

TEST_STATUS KXCommon_CloseTestSuiteTunneled(tagKX_IOPTRS** contextVariable) {
  const TEST_STATUS status = KXCommon_CloseTestSuite(contextVariable);
  CleanupStackSwitchTunneled();
  return status;
}
