// The tests the suite engine calls by name. Each builds its helper from the
// test context, runs in the hub test frame and hands its checks what they ask
// of the hub and of its USB 2 half; a two-host test leaves the SuperSpeed-only
// controller current on every way out.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <benchcore/Logger.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>
#include <checkkit/helper_check_log.h>
#include <corekit/exceptions.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/hub_topology.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include "sshubtests/checks.h"
#include "sshubtests/exports.h"
#include "sshubtests/hub_helpers.h"

using namespace sshub;

namespace {

// The length of a standard USB device descriptor.
constexpr uint16_t kDeviceBytes = 18;
// What WriteLine returns when there is no helper or no logger to write to.
constexpr TEST_STATUS kNotLogged = 2;
// The top bit makes this code negative, so it reads as a failure. It stands in where no call
// supplied an error of its own, such as a successful read that produced no bytes or a port object
// that is not there.
constexpr RETURN_CODE kGeneralFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr auto kLinkStateSelector = static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(36);

TEST_STATUS WriteLine(CXhciHelper* helper, TEST_STATUS status, const char* text) {
  KXLogger* logger = helper != nullptr ? helper->GetLogger() : nullptr;
  if (logger == nullptr) return kNotLogged;
  return logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), nullptr, text);
}

// The bytes are copied out even when the read fails, and whatever the read did not fill is zero.
// Callers must therefore judge by the returned code and not by the content. At most the size of
// the span is written.
RETURN_CODE ReadDevice(CDevice* device, std::span<uint8_t> into) {
  _USB_DEVICE_DESCRIPTOR record{};
  const RETURN_CODE read = KXCommon_GetDeviceDescriptor(record, device, kDeviceBytes);
  std::memcpy(into.data(), &record, std::min(into.size(), sizeof record));
  return read;
}

// A whole set in a block of the probe services, copied out; no set read
// (a release that has none, a failure) is a failure.
template <typename Block>
RETURN_CODE TakeSet(RETURN_CODE read, Block* block, std::vector<uint8_t>& set) {
  // Cleared first, so a failed read cannot leave the bytes of an earlier set in the caller's
  // vector.
  set.clear();
  if (block != nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    // wTotalLength covers the header and everything that follows it, so this takes the whole set.
    // The copy has to come before the release below, after which the block is gone.
    set.assign(bytes, bytes + block->wTotalLength);
    KXHelper::ReleaseMemory(block);
  }
  // A failed read keeps its own code, though a block that came with it has already been released
  // above. A successful read without bytes becomes kGeneralFailure, so callers need not test for
  // an empty set.
  if (checkkit::RequestFailed(read)) return read;
  return set.empty() ? kGeneralFailure : read;
}

// The caller supplies the USB release it has already read. ReadBosOfDevice below is the variant
// for callers that hold just a device, as it reads the device descriptor itself.
RETURN_CODE ReadBos(CXhciHelper& helper, CDevice* device, uint16_t bcdUSB, std::vector<uint8_t>& set) {
  _USB_BOS_DESCRIPTOR* block = nullptr;
  const RETURN_CODE read = helper.GetFullBOSDescriptor(&block, bcdUSB, device, nullptr);
  return TakeSet(read, block, set);
}

// The whole BOS set as a BOS descriptor set object reads it: the device
// descriptor first (a release of 2.00 or below has no set), then the set; its
// failures say so in the log (a missing device too).
RETURN_CODE ReadBosOfDevice(CXhciHelper& helper, CDevice* device, std::vector<uint8_t>& set) {
  set.clear();
  CBOSDescriptor bos(helper);
  bos.SetDevice(device);
  const RETURN_CODE read = bos.ReadDescriptors();
  if (checkkit::RequestFailed(read)) return read;
  // The set is copied because the descriptor object is local and ends with this function.
  if (const auto* bytes = reinterpret_cast<const uint8_t*>(bos.GetBOS())) set.assign(bytes, bytes + bos.Length());
  return set.empty() ? kGeneralFailure : read;
}

// The frame around a test's body, with the helper on the stack.
TEST_STATUS RunTest(tagKX_IOPTRS* context, uint8_t state, const char* title, bool twoHosts,
                    const std::function<FrameEnd(CXhciHelper&, checkkit::CheckLog&, checkkit::TestStatusWord&)>& body) {
  // Declared first and so destroyed last: the controller switch in restore and the log both use
  // this helper, and on the way out they run down while it still exists.
  CXhciHelper helper(context);
  // A single-host test passes an empty function, so there is no controller to put back.
  const SuperSpeedOnlyOnExit restore(twoHosts ? std::function<void()>([&helper] { ControllerSwitch(helper)(false); })
                                              : std::function<void()>());
  checkkit::HelperCheckLog log(helper);
  // Lives through RunHubFrame and ends before restore switches the controller, since locals are
  // destroyed in reverse order.
  const CExceptionSwitch abortThrows;
  FrameServices frame;
  frame.initialize = [&] {
    // InitializeChapter10Tests wants somewhere to store a byte; nothing here uses it.
    uint8_t value = 0;
    return helper.InitializeChapter10Tests(&value, static_cast<tagKX_DEVICE_STATE>(state), title);
  };
  // The pointer carries an optional status: null selects the StopTest form without an argument.
  frame.stop = [&](const TEST_STATUS* status) { return status ? helper.StopTest(*status) : helper.StopTest(); };
  return RunHubFrame(log, frame, [&](checkkit::TestStatusWord& status) { return body(helper, log, status); });
}

// Null both when there is no device and when the device is not a hub, because dynamic_cast gives
// null for either. The tests use this as their isHub check.
CHubDevice* HubUnderTest(CXhciHelper& helper) { return dynamic_cast<CHubDevice*>(helper.GetDevice()); }

// The USB 2 half of the hub under test, found once per test.
struct Usb2Half {
  // Both pointers stay null until the function made by FindUsb2Half has run. They refer to the
  // rig's objects, and nothing here releases them.
  CHubDevice* hub = nullptr;
  CHubDevice* usb2 = nullptr;
};

// Returns the search instead of doing it, so the check decides when it runs. The helper and half
// are captured by reference and must outlive the returned function; the tests keep half as a local
// of the body that runs the check.
std::function<bool()> FindUsb2Half(CXhciHelper& helper, Usb2Half& half, bool twoHosts) {
  return [&helper, &half, twoHosts] {
    half.hub = HubUnderTest(helper);
    half.usb2 = FindMatchingHSHub(helper, half.hub, twoHosts ? 1 : 0);
    // Called before the result is formed, so the outcome is reported when a half is missing as
    // well as when both are found.
    Print30HubsOrError(&helper, half.hub, half.usb2);
    return half.hub != nullptr && half.usb2 != nullptr;
  };
}

// Bundles the reads that the four configuration tests share. The hub access is copied into the
// status readers, so they do not depend on the local variable here.
ConfigurationReads ConfigurationOf(CXhciHelper& helper) {
  ConfigurationReads reads;
  reads.configuration = [&helper](std::vector<uint8_t>& set) {
    _USB_CONFIGURATION_DESCRIPTOR* block = nullptr;
    const RETURN_CODE read = helper.GetFullConfigDescriptor(0, &block);
    return TakeSet(read, block, set);
  };
  CDevice* device = helper.GetDevice();
  reads.isHub = HubUnderTest(helper) != nullptr;
  const HubAccess hub = AccessTo(device);
  reads.hubStatus = [hub](std::span<uint8_t> into) {
    // With no device AccessTo leaves control empty, and calling an empty std::function would
    // throw; kNoHub is returned instead.
    if (!hub.control) return kNoHub;
    // 0xA0 is an IN class request to the device, which is the hub's own status; 0x80 below is the
    // standard device status. The size of the caller's span becomes wLength, so the caller chooses
    // how many bytes to ask for.
    return hub.control({0xA0, 0, 0, 0, static_cast<uint16_t>(into.size())}, into, 0);
  };
  reads.deviceStatus = [hub](std::span<uint8_t> into) {
    if (!hub.control) return kNoHub;
    return hub.control({0x80, 0, 0, 0, static_cast<uint16_t>(into.size())}, into, 0);
  };
  return reads;
}

using ConfigurationTest = void (*)(checkkit::CheckLog&, checkkit::TestStatusWord&, const ConfigurationReads&);

// The common path of TD 10.03 to 10.06, which differ in title and check function. All of them run
// on a single host and end with the status the check left in the status word.
TEST_STATUS RunConfigurationTest(tagKX_IOPTRS* context, uint8_t state, const char* title, ConfigurationTest test) {
  return RunTest(context, state, title, false,
                 [test](CXhciHelper& helper, checkkit::CheckLog& log, checkkit::TestStatusWord& status) {
                   test(log, status, ConfigurationOf(helper));
                   return FrameEnd::Status;
                 });
}

}  // namespace

namespace sshub {

// Wraps a device as the access structure the procedures work with. A null device gives an empty
// control function, which callers must test for. A device that is not a hub still gets control
// requests, but its port count keeps the default. The raw pointer is captured, so the device must
// outlive the access.
HubAccess AccessTo(CDevice* device) {
  HubAccess access;
  if (device == nullptr) return access;
  if (auto* hub = dynamic_cast<CHubDevice*>(device)) access.ports = hub->GetNoOfPorts();
  access.control = [device](const Setup& setup, std::span<uint8_t> data, uint32_t timeoutMs) {
    // The data stage always has its wLength bytes, whatever the caller holds;
    // a short one (every status and descriptor read) without an allocation.
    std::array<uint8_t, 64> small{};
    std::vector<uint8_t> large;
    // Example: wLength 4 uses four bytes of the stack buffer, while wLength 200 moves the stage to
    // a zeroed vector of 200 bytes.
    std::span<uint8_t> stage(small.data(), std::min<size_t>(setup.wLength, small.size()));
    if (setup.wLength > small.size()) {
      large.assign(setup.wLength, 0);
      stage = large;
    }
    const bool in = (setup.bmRequestType & 0x80) != 0;
    // If the caller holds fewer bytes than wLength, the rest go out as zeros: two bytes with
    // wLength 4 are sent as those two and two zeros.
    if (!in) std::copy_n(data.begin(), std::min(data.size(), stage.size()), stage.begin());
    tagTS_CONTROL_REQUEST request{};
    // bmRequestType is split into its three fields, with the type bits left in place. 0xA3 becomes
    // recipient 3, type 0x20 and direction 1.
    request.recipient = setup.bmRequestType & 0x1F;
    request.requestType = setup.bmRequestType & 0x60;
    request.direction = in ? 1 : 0;
    request.bRequest = setup.bRequest;
    request.wValue = setup.wValue;
    request.wIndex = setup.wIndex;
    // Just one direction is filled in. A request without a data stage passes a null buffer and
    // zero length, the latter from wLength or from the zeroed structure.
    if (in) {
      request.pInBuffer = stage.empty() ? nullptr : stage.data();
      request.inLength = setup.wLength;
    } else if (!stage.empty()) {
      request.pOutBuffer = stage.data();
      request.outLength = setup.wLength;
    }
    const RETURN_CODE result = device->DoDeviceRequest(request, nullptr, nullptr, timeoutMs);
    // Limited to the smaller size, so a span shorter than wLength is not overrun. The copy is made
    // after a failure too, so the caller has to look at the result before using the data.
    if (in) std::copy_n(stage.begin(), std::min(data.size(), stage.size()), data.begin());
    return result;
  };
  return access;
}

// Describes the port through callbacks, so the link-state procedures need not know the rig's
// classes. A null port gives an empty description. A null helper leaves out just printLinkState,
// which suits the callers that do no waiting.
ParentPort ParentOf(CXhciHelper* helper, CPort* port) {
  ParentPort parent;
  if (port == nullptr) return parent;
  parent.number = port->GetPortNumber();
  parent.setFeature = [port](uint8_t selector, uint8_t value) {
    return port->SetPortFeature(static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(selector), value, 0, nullptr);
  };
  parent.readLinkState = [port] { return port->GetPortStatusBitState(kLinkStateSelector); };
  if (helper != nullptr) {
    parent.printLinkState = [helper](uint32_t state) {
      helper->PrintLinkState(static_cast<tagHUB_PORT_LINK_STATE>(state));
    };
  }
  return parent;
}

}  // namespace sshub

// ---- the procedures over the rig's objects ----

RETURN_CODE SSHub_SetPortFeatureRequest(CXhciHelper* helper, CHubDevice* hub, uint8_t selector, uint8_t port,
                                        uint8_t value) {
  // A null helper is accepted throughout these wrappers: the log is then built on a null logger. A
  // null hub turns into an access without a control function.
  checkkit::LoggerCheckLog log(helper ? helper->GetLogger() : nullptr);
  return SetPortFeature(log, AccessTo(hub), selector, port, value);
}

RETURN_CODE SSHub_ClearPortFeatureRequest(CXhciHelper* helper, CHubDevice* hub, uint8_t selector, uint8_t port) {
  checkkit::LoggerCheckLog log(helper ? helper->GetLogger() : nullptr);
  return ClearPortFeature(log, AccessTo(hub), selector, port);
}

RETURN_CODE SSHub_GetPortStatusRequest(CXhciHelper* helper, CHubDevice* hub, uint32_t timeoutMs, uint32_t* status,
                                       uint8_t port) {
  checkkit::LoggerCheckLog log(helper ? helper->GetLogger() : nullptr);
  // The procedure fills a local word, so callers may pass a null status pointer. A non-null one is
  // written after a failure as well, with zero if nothing was stored in the word.
  uint32_t word = 0;
  const RETURN_CODE result = GetPortStatus(log, AccessTo(hub), timeoutMs, word, port);
  if (status != nullptr) *status = word;
  return result;
}

RETURN_CODE SSHub_SendPortRequest(CDevice* hub, uint32_t timeoutMs, void* buffer, uint8_t port, uint8_t wValue,
                                  uint16_t wLength) {
  // A null buffer becomes an empty span, while wLength is still handed on as given, so the
  // requested length does not depend on having somewhere to put the data.
  std::span<uint8_t> data;
  if (buffer != nullptr) data = {static_cast<uint8_t*>(buffer), wLength};
  return SendPortRequest(AccessTo(hub), timeoutMs, data, port, wValue, wLength);
}

void SSHub_ClearAllPortChangeBits(CXhciHelper* helper, CHubDevice* hub) {
  checkkit::LoggerCheckLog log(helper ? helper->GetLogger() : nullptr);
  ClearAllPortChangeBits(log, AccessTo(hub));
}

RETURN_CODE SSHub_SetPortLinkState(CXhciHelper* helper, CHubDevice* hub, uint8_t port, uint8_t state) {
  checkkit::LoggerCheckLog log(helper ? helper->GetLogger() : nullptr);
  return SetPortLinkState(log, AccessTo(hub), port, state);
}

RETURN_CODE SSHub_SetParentPortFeature(CPort* port, uint8_t selector, uint8_t value) {
  // No helper is passed, so the description has no printLinkState; the waiting functions below
  // hand theirs over.
  return SetParentPortFeature(ParentOf(nullptr, port), selector, value);
}

uint32_t SSHub_GetParentPortLinkState(CPort* port) { return GetParentPortLinkState(ParentOf(nullptr, port)); }

RETURN_CODE SSHub_WaitForLinkStateChange(CXhciHelper* helper, CPort* port) {
  checkkit::LoggerCheckLog log(helper ? helper->GetLogger() : nullptr);
  return WaitForLinkStateChange(log, ParentOf(helper, port));
}

RETURN_CODE SSHub_WaitForParentLinkState(CXhciHelper* helper, CPort* port, uint8_t state, uint32_t timeoutMs,
                                         uint32_t pollMs) {
  checkkit::LoggerCheckLog log(helper ? helper->GetLogger() : nullptr);
  return WaitForParentLinkState(log, ParentOf(helper, port), state, timeoutMs, pollMs);
}

// The last parameter has no name because its value is not used; it just keeps its place in the
// signature.
RETURN_CODE SSHub_EnableFunctionRemoteWakeOnDevice(CXhciHelper* helper, CDevice* device, uint8_t) {
  checkkit::LoggerCheckLog log(helper ? helper->GetLogger() : nullptr);
  return EnableFunctionRemoteWakeOnDevice(log, WakeOf(device));
}

// Collects the three device operations that enabling function remote wake needs. Building it with
// a null device is allowed: the two interface operations then answer kNoHub when called.
DeviceWake sshub::WakeOf(CDevice* device) {
  DeviceWake wake;
  wake.readConfigurationHeader = [device](std::span<uint8_t> into) {
    _USB_CONFIGURATION_DESCRIPTOR header{};
    // Nine bytes are the configuration descriptor itself, without the interfaces and endpoints
    // that follow it in the full set. The copy below keeps to the same limit even if the span is
    // larger.
    const RETURN_CODE read = KXCommon_GetConfigDescriptor(header, 9, 0, device, false);
    std::memcpy(into.data(), &header, std::min<size_t>(into.size(), 9));
    return read;
  };
  wake.interfaceStatus = [device](uint8_t interface, uint16_t& status) {
    // Zeroed first, so a null device or a read that stores nothing does not leave an old status
    // with the caller.
    status = 0;
    return device != nullptr ? device->GetStatus(TS_RECIPIENT_INTERFACE, interface, 2, &status) : kNoHub;
  };
  wake.enableFunctionRemoteWake = [device](uint8_t interface) {
    return device != nullptr ? device->EnableFunctionRemoteWakeup(interface, 1) : kNoHub;
  };
  return wake;
}

// Reads vendor, product and container ID through the checks' GetHubIdentity. Any of the three
// output pointers may be null.
bool SSHub_GetHubIdentity(CXhciHelper& helper, CDevice* hub, uint16_t* idVendor, uint16_t* idProduct,
                          uint8_t containerId[16]) {
  checkkit::HelperCheckLog log(helper);
  IdentityReads reads;
  reads.deviceDescriptor = [hub](std::span<uint8_t> into) { return ReadDevice(hub, into); };
  // This variant reads the device descriptor itself to learn the release, so it needs nothing from
  // the deviceDescriptor read above.
  reads.bos = [&helper, hub](std::vector<uint8_t>& set) { return ReadBosOfDevice(helper, hub, set); };
  reads.refresh = [] { CUIUpdate::DoUpdate(false, false); };
  uint16_t vid = 0, pid = 0;
  ContainerId id{};
  const bool found = GetHubIdentity(log, reads, vid, pid, id);
  // The outputs are written whether or not the identity was found, so the returned flag, not a
  // nonzero ID, tells the caller if they count.
  if (idVendor) *idVendor = vid;
  if (idProduct) *idProduct = pid;
  if (containerId) std::memcpy(containerId, id.data(), id.size());
  return found;
}

TEST_STATUS SSHub_LogException(CXhciHelper* helper, const char* text) {
  // Null text is logged as an empty line, so the logger is not handed a null pointer.
  return WriteLine(helper, TEST_STATUS_ABORT, text != nullptr ? text : "");
}

TEST_STATUS SSHub_LogError(CXhciHelper* helper, const char* text) {
  return WriteLine(helper, TEST_STATUS_ERROR, text != nullptr ? text : "");
}

TEST_STATUS SSHub_LogTsStatus(CXhciHelper* helper, RETURN_CODE status) {
  // The longest text, such as "tsStatus=0x80000000", takes 19 characters and a terminator, so 32
  // bytes hold it with room to spare.
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "tsStatus=0x%X", static_cast<uint32_t>(status));
  return WriteLine(helper, TEST_STATUS_INFO, text.data());
}

// ---- the tests ----

KX_EXTERN_C TEST_STATUS TD_10_02_SSHub_DeviceDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t hostCount) {
  // Any nonzero count means two hosts. The flag picks the title, how the USB 2 half is searched
  // for, and whether RunTest restores the controller at the end.
  const bool twoHosts = hostCount != 0;
  const char* title = twoHosts ? "TD 10.02 Enhanced SS Hub Device Descriptor Test on two hosts"
                               : "TD 10.02 Enhanced SS Hub Device Descriptor Test on single host";
  return RunTest(context, state, title, twoHosts,
                 [twoHosts](CXhciHelper& helper, checkkit::CheckLog& log, checkkit::TestStatusWord& status) {
                   // The readers below capture this by reference and look at its pointers when
                   // they are called. They see the two hubs once findUsb2Half has run; before that
                   // they would be reading a null device.
                   Usb2Half half;
                   HubHalves halves;
                   halves.twoHosts = twoHosts;
                   halves.findUsb2Half = FindUsb2Half(helper, half, twoHosts);
                   halves.selectController = ControllerSwitch(helper);
                   halves.usb2.device = [&half](std::span<uint8_t> into) { return ReadDevice(half.usb2, into); };
                   // The release comes from the check, which has the device descriptor of the same
                   // half to take it from.
                   halves.usb2.bos = [&helper, &half](uint16_t bcd, std::vector<uint8_t>& set) {
                     return ReadBos(helper, half.usb2, bcd, set);
                   };
                   halves.hub.device = [&half](std::span<uint8_t> into) { return ReadDevice(half.hub, into); };
                   halves.hub.bos = [&helper, &half](uint16_t bcd, std::vector<uint8_t>& set) {
                     return ReadBos(helper, half.hub, bcd, set);
                   };
                   RunDeviceDescriptorTest(log, status, halves);
                   return FrameEnd::Status;
                 });
}

KX_EXTERN_C TEST_STATUS TD_10_03_SSHub_ConfigurationDescriptorTest(tagKX_IOPTRS* context, uint8_t state) {
  return RunConfigurationTest(context, state, "TD 10.03 Enhanced SS Hub Configuration Descriptor Test",
                              RunConfigurationDescriptorTest);
}

KX_EXTERN_C TEST_STATUS TD_10_04_SSHub_InterfaceDescriptorTest(tagKX_IOPTRS* context, uint8_t state) {
  return RunConfigurationTest(context, state, "TD 10.04 Enhanced SS Hub Interface Descriptor Test",
                              RunInterfaceDescriptorTest);
}

KX_EXTERN_C TEST_STATUS TD_10_05_SSHub_EndpointDescriptorTest(tagKX_IOPTRS* context, uint8_t state) {
  return RunConfigurationTest(context, state, "TD 10.05 Enhanced SS Hub Endpoint Descriptor Test",
                              RunEndpointDescriptorTest);
}

KX_EXTERN_C TEST_STATUS TD_10_06_SSHub_EndpointCompanionDescriptorTest(tagKX_IOPTRS* context, uint8_t state) {
  return RunConfigurationTest(context, state, "TD 10.06 Enhanced SS Hub Endpoint Companion Descriptor Test",
                              RunEndpointCompanionDescriptorTest);
}

KX_EXTERN_C TEST_STATUS TD_10_07_SSHub_BOSDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t hostCount) {
  const bool twoHosts = hostCount != 0;
  const char* title = twoHosts ? "TD 10.07 Enhanced SS Hub BOS Descriptor Test on two hosts"
                               : "TD 10.07 Enhanced SS Hub BOS Descriptor Test on single host";
  return RunTest(context, state, title, twoHosts,
                 [twoHosts](CXhciHelper& helper, checkkit::CheckLog& log, checkkit::TestStatusWord& status) {
                   Usb2Half half;
                   BosReads reads;
                   reads.twoHosts = twoHosts;
                   // Goes to the helper's device and not to half.hub, so this read works before
                   // findUsb2Half has filled in the halves.
                   reads.hubDevice = [&helper](std::span<uint8_t> into) { return ReadDevice(helper.GetDevice(), into); };
                   reads.findUsb2Half = FindUsb2Half(helper, half, twoHosts);
                   reads.selectController = ControllerSwitch(helper);
                   // The flag chooses the half at the moment of the call, so one reader serves
                   // both and follows what the search found.
                   reads.bos = [&helper, &half](bool usb2Half, uint16_t bcd, std::vector<uint8_t>& set) {
                     return ReadBos(helper, usb2Half ? half.usb2 : half.hub, bcd, set);
                   };
                   // Writes straight to the logger because the line carries its own format.
                   // Without a logger the line is dropped and the test goes on.
                   reads.boldLine = [&helper](const char* text) {
                     if (KXLogger* logger = helper.GetLogger()) {
                       CFormatInfo bold;
                       bold.setBold(KX_TEXT_BOLD, true);
                       logger->DoWrite(TEST_STATUS_INFO, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_INFO), &bold,
                                       text);
                     }
                   };
                   // Here the check itself decides how the frame ends, where the other tests in
                   // these exports return FrameEnd::Status regardless.
                   return RunBosDescriptorTest(log, status, reads);
                 });
}

KX_EXTERN_C TEST_STATUS TD_10_09_SSHub_InvalidStandardRequestParametersTest(tagKX_IOPTRS* context, uint8_t state) {
  return RunTest(context, state, "TD 10.09 Invalid Standard Request Parameters Test", false,
                 [](CXhciHelper& helper, checkkit::CheckLog& log, checkkit::TestStatusWord& status) {
                   InvalidRequestServices services;
                   CHubDevice* hub = HubUnderTest(helper);
                   services.isHub = hub != nullptr;
                   // With no hub this access has no control function, which matches isHub being
                   // false; the check needs isHub to tell that case apart.
                   services.hub = AccessTo(hub);
                   services.hubDescriptorPorts = [&helper](uint8_t& ports) {
                     // Starts zeroed, so a failed read that fills nothing reports 0 ports along
                     // with its error code.
                     _USB_30_HUB_DESCRIPTOR descriptor{};
                     const RETURN_CODE read = helper.GetHubDescriptor(descriptor);
                     ports = descriptor.bNumberOfPorts;
                     return read;
                   };
                   services.setIsochDelay = [&helper](uint16_t delay) { return helper.SetUserIsochDelay(delay); };
                   services.refresh = [] { CUIUpdate::DoUpdate(false, false); };
                   RunInvalidRequestTest(log, status, services);
                   return FrameEnd::Status;
                 });
}

KX_EXTERN_C TEST_STATUS TD_10_08_SSHub_HubDescriptorTest(tagKX_IOPTRS* context, uint8_t state) {
  return RunTest(context, state, "TD 10.08 Enhanced SS Hub Descriptor Test", false,
                 [](CXhciHelper& helper, checkkit::CheckLog& log, checkkit::TestStatusWord& status) {
                   CHubDevice* hub = HubUnderTest(helper);
                   HubDescriptorServices services;
                   services.isHub = hub != nullptr;
                   services.readDescriptor = [&helper](std::span<uint8_t> into) {
                     _USB_30_HUB_DESCRIPTOR descriptor{};
                     const RETURN_CODE read = helper.GetHubDescriptor(descriptor);
                     // Copied even when the read failed, and zero where nothing arrived, so the
                     // returned code decides. The smaller of the two sizes limits the copy.
                     std::memcpy(into.data(), &descriptor, std::min(into.size(), sizeof descriptor));
                     return read;
                   };
                   services.hub = AccessTo(hub);
                   // The contents of this descriptor are discarded: the check receives just the
                   // result of the request. It goes to the hub object directly, not through the
                   // helper as the first read does.
                   services.readSecondDescriptor = [hub] {
                     _USB_30_HUB_DESCRIPTOR descriptor{};
                     return KXCommon_GetUsb3HubDescriptor(descriptor, hub, 1);
                   };
                   services.prompts = PromptsOf(helper);
                   RunHubDescriptorTest(log, status, services);
                   return FrameEnd::Status;
                 });
}

KX_EXTERN_C TEST_STATUS TD_10_15_SSHub_PortNumberingTest(tagKX_IOPTRS* context, uint8_t state, uint16_t inaccessible,
                                                         uint8_t hostCount) {
  const bool twoHosts = hostCount != 0;
  const char* title =
      twoHosts ? "TD 10.15 Hub Port Numbering Test on two hosts" : "TD 10.15 Hub Port Numbering Test on single host";
  return RunTest(context, state, title, twoHosts,
                 [twoHosts, inaccessible](CXhciHelper& helper, checkkit::CheckLog& log, checkkit::TestStatusWord& status) {
                   Usb2Half half;
                   // What each half's port held when it was enumerated last.
                   CDevice* found[2] = {nullptr, nullptr};
                   // Evaluated on each call, because the two pointers are filled in later by
                   // findUsb2Half.
                   const auto halfOf = [&half](bool usb2Half) { return usb2Half ? half.usb2 : half.hub; };
                   PortNumberingServices services;
                   services.twoHosts = twoHosts;
                   services.isHub = HubUnderTest(helper) != nullptr;
                   services.findUsb2Half = FindUsb2Half(helper, half, twoHosts);
                   services.selectController = ControllerSwitch(helper);
                   services.descriptorPorts = [&](bool usb2Half, uint8_t& ports) {
                     // The two halves use different descriptor structures and read functions; for
                     // both, the port count is stored before the result is returned.
                     if (usb2Half) {
                       _USB_HUB_DESCRIPTOR descriptor{};
                       const RETURN_CODE read = KXCommon_GetUsb2HubDescriptor(descriptor, half.usb2);
                       ports = descriptor.bNumberOfPorts;
                       return read;
                     }
                     _USB_30_HUB_DESCRIPTOR descriptor{};
                     const RETURN_CODE read = helper.GetHubDescriptor(descriptor);
                     ports = descriptor.bNumberOfPorts;
                     return read;
                   };
                   services.connection = [&](bool usb2Half, uint8_t n) {
                     CHubDevice* hub = halfOf(usb2Half);
                     CHubPort* port = hub != nullptr ? hub->GetHubPort(n) : nullptr;
                     // A missing hub or port is reported as a failure code, which cannot be
                     // mistaken for a connection bit that was read as clear.
                     if (port == nullptr) return kGeneralFailure;
                     _FW_USB_PORT_STATUS_AND_CHANGE word{};
                     const auto connection = static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(portfeature::kConnection);
                     // The two halves need different calls, since the SuperSpeed and USB 2 port
                     // status words are laid out differently.
                     return usb2Half ? port->GetPortNonSSStatusBitState(word, connection)
                                     : port->GetPortSSStatusBitState(word, connection);
                   };
                   services.enumerate = [&](bool usb2Half, uint8_t n) {
                     CHubDevice* hub = halfOf(usb2Half);
                     CHubPort* port = hub != nullptr ? hub->GetHubPort(n) : nullptr;
                     RETURN_CODE result = 0;
                     // The bool is the index: 0 for the hub under test and 1 for its USB 2 half.
                     // Each call replaces the earlier entry, with null if there is no port or
                     // nothing was found, so containerId cannot pick up a device from a previous
                     // port.
                     found[usb2Half] = port != nullptr ? port->ReEnumerate(true, &result, false, false) : nullptr;
                     if (found[usb2Half] == nullptr) return FoundOnPort::Nothing;
                     return dynamic_cast<CHubDevice*>(found[usb2Half]) != nullptr ? FoundOnPort::Hub
                                                                                 : FoundOnPort::OtherDevice;
                   };
                   // Relies on enumerate having run for the same half, since it reads the device
                   // remembered there. A failed read gives no value.
                   services.containerId = [&](bool usb2Half) -> std::optional<ContainerId> {
                     // Nothing found on the port is read too: the read says so.
                     std::vector<uint8_t> set;
                     if (checkkit::RequestFailed(ReadBosOfDevice(helper, found[usb2Half], set))) return std::nullopt;
                     return ContainerIdOf(set);
                   };
                   services.prompts = PromptsOf(helper);
                   // Built on request, not here, because both hub pointers are still null until
                   // the search has run.
                   services.removal = [&] { return RemovalOf(helper, half.hub, half.usb2); };
                   RunPortNumberingTest(log, status, services, inaccessible);
                   return FrameEnd::Status;
                 });
}

// Works from the context's device alone, without building a helper or running the test frame. Zero
// covers a null context, a missing device and a device that is not a hub, so a caller cannot tell
// these apart.
KX_EXTERN_C uint8_t HUB30_GetNumberOfHubPortsForHubUnderTest(tagKX_IOPTRS* context) {
  if (context == nullptr) return 0;
  auto* hub = dynamic_cast<CHubDevice*>(context->pDevice);
  return hub != nullptr ? hub->GetNoOfPorts() : 0;
}
