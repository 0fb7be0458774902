// The exports of TD 9.21 and its debug form: the L1 procedures' services
// over the helper, the device under test, its parent port and the operator.
#include <cstring>
#include <optional>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <platform/clock.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices2/usb2_helper.h>
#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include "export_services.h"
#include "hsdevtests/checks.h"
#include "hsdevtests/exports.h"
#include "test_frame.h"

using namespace hsdev;

namespace {

// Runs the L1 suspend and resume procedures on the device under test by giving them callbacks over
// the helper, the parent port and the operator's dialogs. RunL1Test fixes the order: L1Run
// validates the context and opens the test, Services builds the callbacks, the procedure runs, and
// Stop turns its return code into the test status. The callbacks share the state of one L1Run,
// above all port_, which findParentPort must set before the suspend, resume, L1C and port status
// callbacks use it.
constexpr size_t kExtensionAttributesAt = 3;

// The procedure and the services it runs over, for the device under test
// of one export call.
class L1Run {
 public:
  explicit L1Run(tagKX_IOPTRS* context) : helper_(context), bos_(helper_) {}

  // The frame's start; false when the test returns the starting status at once.
  bool Start(tagKX_IOPTRS* context, uint8_t& index) {
    // Nothing has been titled yet when validation fails, so RunL1Test then returns Status() and
    // does not call Stop.
    if (!parts_.Validate(context)) return false;
    // The question comes before the title because the title prints the index.
    AskConfigurationIndex(context, parts_.logger, index);
    StartTitled(*parts_.logger, "L1Suspend/Resume Test (Configuration Index %d)", index);
    // The place the device had at the start, for the recovery.
    if (CDevice* device = helper_.GetDevice()) {
      rootPort_ = device->GetRhubPortNumber();
      routeString_ = device->GetRouteString();
    }
    return true;
  }

  // The procedure's code is merged into the status the frame started with, so flags already set
  // there are kept.
  TEST_STATUS Stop(RETURN_CODE procedure) {
    return parts_.logger->StopTest(L1TestStatus(parts_.status, procedure));
  }
  TEST_STATUS Status() const { return parts_.status; }
  checkkit::CheckLog& Log() { return log_; }
  L1TestServices Services();

 private:
  // Must stay declared ahead of log_ and bos_: members are built in declaration order, and both of
  // those take helper_ when they are built.
  CUsb2XhciHelper helper_;
  ContextParts parts_;
  checkkit::HelperCheckLog log_{helper_};
  CBOSDescriptor bos_;
  // Null until findParentPort succeeds; this class uses the port but does not delete it.
  CPort* port_ = nullptr;
  uint8_t rootPort_ = 0;
  uint32_t routeString_ = 0;
};

// Looks at the immediate parent only. A missing device, node or parent, a root node as parent, or
// a failed speed query all count as not being behind a full-speed hub.
bool BehindFullSpeedHub(CDevice* device) {
  CDeviceNode* node = device != nullptr ? device->GetDeviceNode() : nullptr;
  CDeviceNode* parent = node != nullptr ? node->m_pParent : nullptr;
  if (parent == nullptr || parent->m_NodeType == TS_ROOT_NODE) return false;
  CDevice* hub = parent->GetDevice();
  _USB_DEVICE_SPEED speed = UsbHighSpeed;
  return hub != nullptr && hub->GetDeviceSpeed(&speed) >= 0 && speed == UsbFullSpeed;
}

// Callbacks that need the device ask the helper for it on each call instead of keeping a pointer,
// since forgetDevice can clear it. Many of them capture this, so the result must not outlive the
// L1Run.
L1TestServices L1Run::Services() {
  L1TestServices s;
  s.lpmNeeds = [this](bool& compatible, bool& required) {
    return helper_.IsDeviceLPMCompatable(helper_.GetDevice(), compatible, required);
  };
  s.readBos = [this] {
    // The BOS reader is pointed at the current device before each read. extensionAttributes works
    // on what this read leaves in bos_, so it has to be called afterwards.
    bos_.SetDevice(helper_.GetDevice());
    return bos_.ReadDescriptors();
  };
  s.extensionAttributes = [this]() -> std::optional<uint32_t> {
    // The record is kept only when the capability holds all of its bytes.
    const auto* extension = reinterpret_cast<const uint8_t*>(bos_.Get20ExtensionDesc());
    if (extension == nullptr) return std::nullopt;
    uint32_t attributes = 0;
    // The attributes start at byte 3, which need not be aligned for a 32-bit load, so they are
    // copied bytewise.
    std::memcpy(&attributes, extension + kExtensionAttributesAt, sizeof attributes);
    return attributes;
  };
  s.behindFullSpeedHub = [this] { return BehindFullSpeedHub(helper_.GetDevice()); };
  s.findParentPort = [this] {
    CXhciTestServices* services = helper_.GetTestServices();
    CDevice* device = helper_.GetDevice();
    port_ = services != nullptr && device != nullptr ? services->GetParentPortForDevice(device) : nullptr;
    return port_ != nullptr;
  };
  // port_ is not tested here: the procedure ends in its preparation when findParentPort returns
  // false.
  s.supportsL1C = [this](bool& l1c) { return port_->SupportsL1C(l1c); };
  s.readAddress = [this](uint8_t& address) {
    // Without a device the caller's address stays as it was, which is 0 in the procedures.
    if (CDevice* device = helper_.GetDevice()) device->GetAddress(&address);
  };
  s.l1Suspend = [this](uint8_t value, uint8_t address, uint8_t& status, uint8_t remoteWake) {
    CDevice* device = helper_.GetDevice();
    const uint8_t slot = device != nullptr ? device->GetSlotID() : 0;
    return port_->L1Suspend(slot, value, address, &status, remoteWake);
  };
  s.l1Resume = [this](uint8_t value) { return port_->L1Resume(value); };
  s.sleepUs = [](uint32_t us) { kx::platform::SleepUs(us); };
  s.sleepMs = [](uint32_t ms) { kx::platform::SleepMs(ms); };
  s.abortRequested = [] {
    CUIUpdate::DoUpdate(false, false);
    const CUIUpdate* update = CUIUpdate::GetUIUpdate();
    return update != nullptr && update->AbortTestSuite();
  };
  s.readDeviceDescriptor = [this] {
    // The descriptor itself is dropped; the procedure judges the return code, including the length
    // it carries.
    _USB_DEVICE_DESCRIPTOR descriptor{};
    return KXCommon_GetDeviceDescriptor(descriptor, helper_.GetDevice(), kWholeDeviceDescriptor);
  };
  s.reEnumerate = [this] { return helper_.ReEnumerateAll20(rootPort_, routeString_, false); };
  s.forgetDevice = [this] { helper_.SetDevice(nullptr); };
  s.chooseValue = [this](const char* prompt, const std::vector<std::string>& choices, uint32_t& selection,
                         bool& proceed) {
    // Without a dialog the selection keeps the caller's out-of-range start value, and the debug
    // procedure then ends as if aborted.
    if (CUserInput* input = helper_.UserInput())
      input->GetSelectionFromListAllowAbort(prompt, "Continue", "Exit", &choices, &selection, &proceed,
                                            kx::platform::kInfinite, nullptr, nullptr);
  };
  s.chooseResumer = [this](bool& software) {
    // Without a dialog the caller's preset stands, so software does the resume.
    if (CUserInput* input = helper_.UserInput())
      input->GetBooleanDecision(
          "Do you want software to resume the port, or do you want to have the device initiate resume?", "Software",
          "Device", &software, kx::platform::kInfinite, nullptr, nullptr);
  };
  s.promptOk = [this](const char* text) {
    if (CUserInput* input = helper_.UserInput())
      input->DisplayInfoToUser(text, kx::platform::kInfinite, true, nullptr, "OK", nullptr);
  };
  s.portStatus = [this](uint32_t& word) { return port_->GetPortStatus(&word); };
  s.warnUsb2 = [this](uint32_t tag) { helper_.LogAssert(TEST_STATUS_WARNING, static_cast<USBKX_Assertion_Tags>(tag)); };
  return s;
}

template <RETURN_CODE (*Procedure)(checkkit::CheckLog&, const L1TestServices&)>
TEST_STATUS RunL1Test(tagKX_IOPTRS* context, uint8_t index) {
  L1Run run(context);
  if (!run.Start(context, index)) return run.Status();
  // Kept in a local because the procedure holds only a reference to it while it runs.
  const L1TestServices services = run.Services();
  return run.Stop(Procedure(run.Log(), services));
}

}  // namespace

// Runs the fixed sequence of values; the debug export below instead lets the operator pick one
// value and who resumes the port.
KX_EXTERN_C TEST_STATUS DFW_9_21_L1SuspendResumeTest_USB2(tagKX_IOPTRS* context, uint8_t index) {
  return RunL1Test<RunL1ComplianceProcedure>(context, index);
}

KX_EXTERN_C TEST_STATUS DFW_9_21_L1_Debug_USB2(tagKX_IOPTRS* context, uint8_t index) {
  return RunL1Test<RunL1DebugProcedure>(context, index);
}
