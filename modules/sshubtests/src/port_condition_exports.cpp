// TD 10.23, TD 10.24, TD 10.26 to TD 10.28 and the U3 utility as the suite
// engine calls them: the services over the rig's objects (the hub under test
// as the helper holds it at each call, its ports, its USB 2 half, the
// operator, the output window).
#include <array>

#include <benchcore/Helper.h>
#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <corekit/exceptions.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_capabilities.h>
#include <probeservices/hub_topology.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include "sshubtests/exports.h"
#include "sshubtests/hub_helpers.h"
#include "sshubtests/port_condition_tests.h"

using namespace sshub;

namespace {

constexpr COLORREF kDiagnosticColour = 0x7F007F;
constexpr uint32_t kDiagnosticLevel = 5;
constexpr uint32_t kU3TitleLevel = 1;
constexpr uint8_t kSuspendSelector = 2;
constexpr auto kLinkStateBits = static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(36);

// The result is null both when the helper holds no device and when the device is not a hub.
// Callbacks call this each time they run instead of keeping the pointer, so they follow the helper
// if its device object changes.
CHubDevice* HubOf(CXhciHelper& helper) { return dynamic_cast<CHubDevice*>(helper.GetDevice()); }

// Null covers both a missing hub and a missing port, so callers need a single check.
CHubPort* PortOf(CXhciHelper& helper, uint8_t n) {
  CHubDevice* hub = HubOf(helper);
  return hub != nullptr ? hub->GetHubPort(n) : nullptr;
}

HubAccess HubAccessOf(CXhciHelper& helper) { return AccessTo(HubOf(helper)); }

// A line for the output window alone, never the log.
std::function<void(const std::string&)> Diagnostic(uint32_t level) {
  // The level is captured by value, so the returned function stays valid after this call ends. The
  // buffer is fetched for each line, and a line is dropped when there is none at that moment.
  return [level](const std::string& line) {
    if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddVerbose(std::string_view(line), level, kDiagnosticColour);
  };
}

// Copies the whole descriptor set into the caller's vector, which is emptied first so that no
// earlier content survives a failure. The result is kNoHub without a device, the read's own code
// when that is negative, and kFailure when the read succeeded but delivered no bytes.
RETURN_CODE ReadBosOf(CXhciHelper& helper, CDevice* device, std::vector<uint8_t>& set) {
  set.clear();
  if (device == nullptr) return kNoHub;
  _USB_BOS_DESCRIPTOR* block = nullptr;
  const RETURN_CODE read = helper.GetFullBOSDescriptor(&block, 0x0320, device, nullptr);
  // The block is copied and released before the read code is looked at, so a failed read that
  // still handed out a block does not leak it. The copy has to come first, because the bytes are
  // gone after the release.
  if (block != nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    set.assign(bytes, bytes + block->wTotalLength);
    KXHelper::ReleaseMemory(block);
  }
  if (read < 0) return read;
  return set.empty() ? kFailure : read;
}

// The callbacks hold the helper by reference and the title as a bare pointer, so both must outlive
// the frame. A null status in stop means there is no verdict to pass on, and the helper is then
// stopped without one.
FrameServices FrameOf(CXhciHelper& helper, uint8_t state, const char* title) {
  FrameServices frame;
  frame.initialize = [&helper, state, title] {
    // Whatever the helper writes here is dropped; only its return code reaches the frame.
    uint8_t value = 0;
    return helper.InitializeChapter10Tests(&value, static_cast<tagKX_DEVICE_STATE>(state), title);
  };
  frame.stop = [&helper](const TEST_STATUS* status) { return status ? helper.StopTest(*status) : helper.StopTest(); };
  return frame;
}

// The callee gets the address of a local pointer, so a different hub written there does not travel
// further. Later calls ask the helper again through HubOf.
RETURN_CODE DeviceConfiguration(CXhciHelper& helper, uint16_t wanted, uint16_t inaccessible, int kind) {
  CHubDevice* hub = HubOf(helper);
  return SetDSDeviceConfiguration(&helper, &hub, wanted, inaccessible, nullptr, false, kind);
}

using Body = std::function<void(checkkit::CheckLog& log, checkkit::TestStatusWord& status)>;
// Shared path of the tests that end with the status word: the body fills the word, and
// FrameEnd::Status tells the frame to end with it. The exception switch is created before the
// frame and lives until RunHubFrame has returned, so it spans everything the frame runs.
TEST_STATUS RunInFrame(CXhciHelper& helper, checkkit::CheckLog& log, uint8_t state, const char* title, const Body& body) {
  const CExceptionSwitch abortThrows;
  return RunHubFrame(log, FrameOf(helper, state, title), [&](checkkit::TestStatusWord& status) {
    body(log, status);
    return FrameEnd::Status;
  });
}

// Builds the services shared by TD 10.26 and TD 10.27. Both helpers are captured by reference, so
// they must be declared before the returned object and outlive it. The isHub flag is settled here,
// before the frame starts, while the callbacks look the hub up when they are called.
Gen2Services Gen2Of(CXhciHelper& helper, CXhciHelper& chooser) {
  Gen2Services s;
  s.isHub = HubOf(helper) != nullptr;
  s.hub = HubAccessOf(helper);
  s.selectPort = [&chooser](uint8_t p, uint8_t count) { return chooser.SelectPortNumber(p, count); };
  s.hubBos = [&helper](std::vector<uint8_t>& set) { return ReadBosOf(helper, HubOf(helper), set); };
  s.onRootPort = [&helper] {
    // A device on a root port has the route string 0.
    CHubDevice* hub = HubOf(helper);
    CDeviceNode* node = hub != nullptr ? hub->GetDeviceNode() : nullptr;
    return node != nullptr && node->GetRouteString() == 0;
  };
  s.hubSpeed = [&helper]() -> uint32_t {
    CHubDevice* hub = HubOf(helper);
    // A speed of 0 is returned for a missing hub or a failed query. The cast makes the call
    // resolve against the const interface of CDevice rather than that of CHubDevice.
    _USB_DEVICE_SPEED speed{};
    if (hub == nullptr || static_cast<const CDevice*>(hub)->GetDeviceSpeed(&speed) < 0) return 0;
    return static_cast<uint32_t>(speed);
  };
  s.deviceConfiguration = [&helper](uint16_t wanted, uint16_t masked, int kind) {
    return DeviceConfiguration(helper, wanted, masked, kind);
  };
  s.hasPort = [&helper](uint8_t n) { return PortOf(helper, n) != nullptr; };
  // There are three outcomes: no value when the port is missing or no device came back, otherwise
  // true or false for whether the device that came back is Gen2 capable. Callers must test for a
  // value before reading the answer.
  s.reEnumerate = [&helper](uint8_t n) -> std::optional<bool> {
    CHubPort* port = PortOf(helper, n);
    CDevice* device = port != nullptr ? port->ReEnumerate(false, nullptr, false, false) : nullptr;
    if (device == nullptr) return std::nullopt;
    return IsGen2Capable(helper, device);
  };
  return s;
}

}  // namespace

// The order of the local objects matters. They are destroyed in reverse, so the restore record
// goes before the services, log and helper it was built on, yet after RunInFrame has produced the
// verdict. Any non-zero hostCount selects the two-host variant.
KX_EXTERN_C TEST_STATUS TD_10_23_SSHub_OverCurrentTest(tagKX_IOPTRS* context, uint8_t state, uint8_t port,
                                                       uint8_t ports, uint16_t inaccessible, uint8_t hostCount) {
  CXhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  const bool twoHosts = hostCount != 0;
  RestoreServices restore;
  restore.isHub = HubOf(helper) != nullptr;
  restore.twoHosts = twoHosts;
  // The search runs when the callback is invoked, not here. It passes index 1 with two hosts and 0
  // with one, and gives an empty HubAccess when no matching hub is found.
  restore.findUsb2Half = [&helper, twoHosts] {
    CHubDevice* hub = HubOf(helper);
    CHubDevice* usb2 = FindMatchingHSHub(helper, hub, twoHosts ? 1 : 0);
    Print30HubsOrError(&helper, hub, usb2);
    return usb2 != nullptr ? AccessTo(usb2) : HubAccess{};
  };
  restore.selectController = ControllerSwitch(helper);
  restore.hub = HubAccessOf(helper);
  restore.diagnostic = Diagnostic(kDiagnosticLevel);
  restore.exceptionLines = [&helper](const std::exception& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  };
  restore.prompts = PromptsOf(helper);
  // Goes after the test has ended: port power back on both halves.
  PortPowerRestore record(log, restore);

  CXhciHelper chooser(context);
  OverCurrentServices s;
  s.isHub = HubOf(helper) != nullptr;
  s.hub = HubAccessOf(helper);
  s.selectPort = [&chooser](uint8_t p, uint8_t count) { return chooser.SelectPortNumber(p, count); };
  s.deviceConfiguration = [&helper](uint16_t wanted, uint16_t masked) {
    return DeviceConfiguration(helper, wanted, masked, 0);
  };
  // The outputs are copied from the descriptor even when the read fails, so the caller must check
  // the returned code before using them. The descriptor starts zeroed, which keeps the values
  // defined in that case.
  s.hubDescriptor = [&helper](uint8_t& powerOnToGood, uint16_t& characteristics) {
    _USB_30_HUB_DESCRIPTOR descriptor{};
    const RETURN_CODE read = KXCommon_GetUsb3HubDescriptor(descriptor, HubOf(helper), 0);
    powerOnToGood = descriptor.bPowerOnToPowerGood;
    characteristics = descriptor.wHubCharacteristics;
    return read;
  };
  // The length passed is that of the configuration descriptor alone, which is enough because only
  // its bmAttributes field is used.
  s.configuration = [&helper](uint8_t& attributes) {
    _USB_CONFIGURATION_DESCRIPTOR descriptor{};
    const RETURN_CODE read = KXCommon_GetConfigDescriptor(descriptor, sizeof(descriptor), 0, helper.GetDevice(), false);
    attributes = descriptor.bmAttributes;
    return read;
  };
  // Without a hub the bitmap is left as the caller had it. Otherwise it is built low byte first
  // from a zeroed buffer: bytes 0x08 0x01 give 0x0108, and a read that fills one byte leaves the
  // upper half 0. It is written on a failed read too, so the code decides whether it counts.
  s.readStatusChange = [&helper](uint16_t& bitmap, uint32_t timeoutMs) {
    CHubDevice* hub = HubOf(helper);
    if (hub == nullptr) return kNoHub;
    std::array<uint8_t, 64> bytes{};
    const RETURN_CODE read = hub->ReadStatusChangeEndpoint(bytes.data(), bytes.size(), timeoutMs);
    bitmap = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return read;
  };
  s.diagnostic = Diagnostic(kDiagnosticLevel);
  s.prompts = PromptsOf(helper);
  const char* title = twoHosts ? "TD 10.23 Over-Current Test on two hosts" : "TD 10.23 Over-Current Test on single host";
  // The test is handed the powerOnToGood field of the restore record. That record is declared
  // outside the frame, so the field stays valid for the whole test.
  return RunInFrame(helper, log, state, title, [&](checkkit::CheckLog& body, checkkit::TestStatusWord& status) {
    RunOverCurrentTest(body, status, s, record.powerOnToGood, port, ports, inaccessible);
  });
}

KX_EXTERN_C TEST_STATUS TD_10_24_SSHub_InaccessiblePortConsistencyTest(tagKX_IOPTRS* context, uint8_t state,
                                                                       uint16_t inaccessible) {
  CXhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  InaccessibleServices s;
  s.isHub = HubOf(helper) != nullptr;
  // One descriptor read supplies the port count, the characteristics and the removable bits
  // together, so the three values belong to the same reply. They are meaningful only if the
  // returned code is a success.
  s.hubDescriptor = [&helper](uint8_t& ports, uint16_t& characteristics, uint16_t& removable) {
    _USB_30_HUB_DESCRIPTOR descriptor{};
    const RETURN_CODE read = helper.GetHubDescriptor(descriptor);
    ports = descriptor.bNumberOfPorts;
    characteristics = descriptor.wHubCharacteristics;
    removable = descriptor.DeviceRemovable;
    return read;
  };
  s.hasPort = [&helper](uint8_t n) { return PortOf(helper, n) != nullptr; };
  // True needs both an existing port and a device returned from the enumeration; a missing port
  // and a missing device look the same to the test.
  s.reEnumerate = [&helper](uint8_t n) {
    CHubPort* port = PortOf(helper, n);
    return port != nullptr && port->ReEnumerate(true, nullptr, false, false) != nullptr;
  };
  return RunInFrame(helper, log, state, "TD 10.24 Inaccessible Port Consistency Check Test",
                    [&](checkkit::CheckLog& body, checkkit::TestStatusWord& status) {
                      RunInaccessiblePortTest(body, status, s, inaccessible);
                    });
}

KX_EXTERN_C TEST_STATUS TD_10_26_SSHub_Gen2HubUpstreamPortOperatingAtGen1Test(tagKX_IOPTRS* context, uint8_t state,
                                                                              uint8_t port, uint8_t ports,
                                                                              uint16_t inaccessible) {
  CXhciHelper helper(context);
  CXhciHelper chooser(context);
  checkkit::HelperCheckLog log(helper);
  const Gen2Services s = Gen2Of(helper, chooser);
  // The body captures the services and arguments by reference. That holds because RunInFrame
  // returns only after the body has finished.
  return RunInFrame(helper, log, state, "TD 10.26 Enhanced SS Hub Gen2 Hub Upstream Port Operating at Gen1 Test",
                    [&](checkkit::CheckLog& body, checkkit::TestStatusWord& status) {
                      RunGen1UpstreamTest(body, status, s, port, ports, inaccessible);
                    });
}

KX_EXTERN_C TEST_STATUS TD_10_27_SSHub_Gen2DownstreamFacingPortsTest(tagKX_IOPTRS* context, uint8_t state,
                                                                     uint8_t port, uint8_t ports,
                                                                     uint16_t inaccessible) {
  CXhciHelper helper(context);
  CXhciHelper chooser(context);
  checkkit::HelperCheckLog log(helper);
  // These are the same services as for TD 10.26, so a change in Gen2Of affects both tests.
  const Gen2Services s = Gen2Of(helper, chooser);
  return RunInFrame(helper, log, state, "TD 10.27 Enhanced SS Hub Gen2 Downstream Facing Ports Test",
                    [&](checkkit::CheckLog& body, checkkit::TestStatusWord& status) {
                      RunGen2DownstreamTest(body, status, s, port, ports, inaccessible);
                    });
}

KX_EXTERN_C TEST_STATUS TD_10_28_SSHub_ExtendedPortStatusBitsTest(tagKX_IOPTRS* context, uint8_t state, uint8_t port,
                                                                  uint8_t ports, uint16_t inaccessible) {
  CXhciHelper helper(context);
  CXhciHelper chooser(context);
  checkkit::HelperCheckLog log(helper);
  ExtendedStatusServices s;
  s.isHub = HubOf(helper) != nullptr;
  s.hub = HubAccessOf(helper);
  s.selectPort = [&chooser](uint8_t p, uint8_t count) { return chooser.SelectPortNumber(p, count); };
  // The set is read from the hub itself, not from a device behind one of its ports. With no hub,
  // ReadBosOf answers kNoHub and leaves the vector empty.
  s.hubBos = [&helper](std::vector<uint8_t>& set) { return ReadBosOf(helper, HubOf(helper), set); };
  s.hasPort = [&helper](uint8_t n) { return PortOf(helper, n) != nullptr; };
  s.deviceConfiguration = [&helper](uint16_t wanted, uint16_t masked) {
    return DeviceConfiguration(helper, wanted, masked, 0);
  };
  return RunInFrame(helper, log, state, "TD 10.28 Enhanced SS Hub ExtendedPort Status Bits Test",
                    [&](checkkit::CheckLog& body, checkkit::TestStatusWord& status) {
                      RunExtendedPortStatusTest(body, status, s, port, ports, inaccessible);
                    });
}

KX_EXTERN_C TEST_STATUS TD_U3_downstream_ports(tagKX_IOPTRS* context, uint8_t state, uint8_t ports,
                                               uint16_t inaccessible) {
  CXhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  U3Services s;
  s.isHub = HubOf(helper) != nullptr;
  // Only the outcome of the read is passed on; the descriptor's content is discarded.
  s.hubDescriptor = [&helper] {
    _USB_30_HUB_DESCRIPTOR descriptor{};
    return helper.GetHubDescriptor(descriptor);
  };
  // No value means that the question could not be asked or gave no list, which is different from
  // an empty vector, where a list came back with nothing chosen. The numbers are copied into a
  // vector of our own because the prompt library keeps ownership of its list.
  s.select = [&helper](const std::vector<std::string>& items) -> std::optional<std::vector<uint32_t>> {
    CUserInput* input = helper.UserInput();
    if (input == nullptr) return std::nullopt;
    const PromptNarrowItems list(items.begin(), items.end());
    PromptSelections* chosen = nullptr;  // owned by the prompt library
    const RETURN_CODE asked = input->GetMultipleSelectionsFromList("Select one or more downstream ports to put into U3",
                                                                   &list, &chosen, 0, nullptr, nullptr);
    if (asked < 0 || chosen == nullptr) return std::nullopt;
    return std::vector<uint32_t>(chosen->begin(), chosen->end());
  };
  s.hasPort = [&helper](uint8_t n) { return PortOf(helper, n) != nullptr; };
  // A missing port gives kFailure, so the caller sees it just like a refused request.
  s.suspend = [&helper](uint8_t n) {
    CHubPort* port = PortOf(helper, n);
    return port != nullptr
               ? port->SetPortFeature(static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(kSuspendSelector), 0, 0, nullptr)
               : kFailure;
  };
  // The link state and the error code share one return value, so the caller must rule out a
  // failure before reading it as a state.
  s.linkState = [&helper](uint8_t n) {
    CHubPort* port = PortOf(helper, n);
    return port != nullptr ? port->GetPortStatusBitState(kLinkStateBits) : kFailure;
  };
  s.diagnostic = Diagnostic(kU3TitleLevel);
  s.prompts = PromptsOf(helper);
  // No verdict of its own: it ends with what the logger collected, also
  // after an abort.
  const CExceptionSwitch abortThrows;
  // The usual frame is taken and its stop replaced, so a status the frame passes is ignored. Both
  // assignments must come before RunHubFrame, which works with the frame as it is given.
  FrameServices frame = FrameOf(helper, state, kU3Title);
  frame.stop = [&helper](const TEST_STATUS*) { return helper.StopTest(); };
  frame.exceptionLines = [&helper](const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  };
  // Unlike the bodies run through RunInFrame, this one leaves the status word alone and lets
  // RunU3DownstreamPorts choose how the frame ends.
  return RunHubFrame(log, frame, [&](checkkit::TestStatusWord&) { return RunU3DownstreamPorts(log, s, ports, inaccessible); });
}
