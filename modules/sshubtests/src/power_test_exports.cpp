// TD 10.11 to TD 10.14 as the suite engine calls them: the services over the
// rig's objects (the hub under test as the helper holds it at each call, its
// ports, the port above it, the operator).
#include <array>

#include <benchcore/Helper.h>
#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <checkkit/helper_check_log.h>
#include <corekit/exceptions.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include "wire.h"
#include "sshubtests/exports.h"
#include "sshubtests/hub_helpers.h"
#include "sshubtests/power_tests.h"

using namespace sshub;

namespace {

// Binds the rig to four hub power tests: an entry point builds a helper on the context, fills a
// services struct with lambdas and hands it to the matching Run function, which does the testing.
// The lambdas hold references to locals of the entry point, so they are good only until it
// returns. Most look the hub up again at each call, because a reset or re-enumeration can replace
// the object. TD 10.11, 10.13 and 10.14 go through RunInFrame; TD 10.12 passes its frame to the
// procedure itself, because it must still release a descriptor block afterwards.
constexpr uint16_t kStatusChangeBytes = 2;
constexpr uint32_t kStatusChangeWaitMs = 100;
constexpr uint8_t kClassToHub = 0x20;  // class, device, host to device

// The cast checks nothing, so a number that is no selector goes on to the port as it is.
auto Selector(uint8_t value) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(value); }

// Null means either that the helper holds no device or that the device is not a hub. Use the
// result at once and don't keep it across a reset.
CHubDevice* HubOf(CXhciHelper& helper) { return dynamic_cast<CHubDevice*>(helper.GetDevice()); }

// No hub and no such port both come back as null, so callers need one check for the two.
CHubPort* PortOf(CXhciHelper& helper, uint8_t n) {
  CHubDevice* hub = HubOf(helper);
  return hub != nullptr ? hub->GetHubPort(n) : nullptr;
}

// Without a port no request is sent and the answer is kFailure. The selector comes first in the
// port's own calls, but second here, after the port number.
RETURN_CODE SwitchFeature(CXhciHelper& helper, uint8_t n, uint8_t selector, bool set) {
  CHubPort* port = PortOf(helper, n);
  if (port == nullptr) return kFailure;
  return set ? port->SetPortFeature(Selector(selector), 0, 0, nullptr)
             : port->ClearPortFeature(Selector(selector), static_cast<unsigned char>(0));
}

// Packs both halves into one word, status low and change high: wHubStatus 0x0001 with wHubChange
// 0x0002 gives 0x00020001. With a null hub the word is left as the caller had it.
RETURN_CODE HubStatusOf(CHubDevice* hub, uint32_t& word) {
  if (hub == nullptr) return kNoHub;
  _FW_USB_HUB_STATUS_AND_CHANGE status{};
  // Two 16-bit fields make the 4 bytes asked for here. The word below is filled in whatever the
  // outcome, so the return code must be looked at before the word is used.
  const RETURN_CODE read = checkkit::RequireBytes(hub->GetHubStatus(&status), 4);
  word = static_cast<uint32_t>(status.wHubStatus) | static_cast<uint32_t>(status.wHubChange) << 16;
  return read;
}

// The title is kept as a bare pointer and the helper as a reference, so both must live as long as
// the frame. The callers here pass string literals.
FrameServices FrameOf(CXhciHelper& helper, uint8_t state, const char* title) {
  FrameServices frame;
  frame.initialize = [&helper, state, title] {
    // The start needs a place to write its value. Nothing in these tests reads it later, so it
    // ends with the call.
    uint8_t value = 0;
    return helper.InitializeChapter10Tests(&value, static_cast<tagKX_DEVICE_STATE>(state), title);
  };
  // A null status picks the StopTest overload without an argument, so the pointer is never
  // dereferenced when there is nothing to hand over.
  frame.stop = [&helper](const TEST_STATUS* status) { return status ? helper.StopTest(*status) : helper.StopTest(); };
  return frame;
}

// The hub is looked up once and the address of this local goes down, so the whole prompting
// procedure works on that one object, even if the helper is given another meanwhile. No label is
// passed, anyPort is false and the kind is 0.
RETURN_CODE DeviceConfiguration(CXhciHelper& helper, uint16_t wanted, uint16_t inaccessible) {
  CHubDevice* hub = HubOf(helper);
  return SetDSDeviceConfiguration(&helper, &hub, wanted, inaccessible, nullptr, false, 0);
}

// The test body in the hub test frame with aborts thrown.
using Body = std::function<void(checkkit::CheckLog& log, checkkit::TestStatusWord& status)>;
TEST_STATUS RunInFrame(CXhciHelper& helper, uint8_t state, const char* title, const Body& body) {
  checkkit::HelperCheckLog log(helper);
  // It needs a name: an unnamed temporary would be destroyed at the end of its own statement,
  // before the body has run.
  const CExceptionSwitch abortThrows;
  return RunHubFrame(log, FrameOf(helper, state, title), [&](checkkit::TestStatusWord& status) {
    body(log, status);
    // The body returns nothing itself; it leaves its outcome in the status word, and this value is
    // the same for each test run this way.
    return FrameEnd::Status;
  });
}

}  // namespace

// Builds the word from raw bytes, lowest first: 03 02 01 00 becomes 0x00010203, so the status is
// in the low half and the change bits in the high half. Shifting the bytes keeps the result
// independent of the host's byte order. The word may be set even when the code reports a failure.
RETURN_CODE sshub::ReadPortStatusWord(CPort* port, uint32_t& word) {
  // Cleared before the null check, so a missing port can't leave the word of an earlier read
  // behind.
  word = 0;
  if (port == nullptr) return kFailure;
  std::array<uint8_t, wire::kPortStatusBytes> bytes{};
  const RETURN_CODE read = port->GetPortStatus(bytes.data());
  word = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 | static_cast<uint32_t>(bytes[2]) << 16 |
         static_cast<uint32_t>(bytes[3]) << 24;
  // A root port's word is its status register, read whole or not at all; a
  // hub port's comes in the data stage of GetPortStatus, and a word that did
  // not arrive whole is no status word.
  if (dynamic_cast<CHubPort*>(port) == nullptr) return read;
  return checkkit::RequireBytes(read, wire::kPortStatusBytes);
}

// The hub's power facts and port count are read once, before the test frame starts, while ports
// and status words are read live. If there is no hub, isHub is false and the other facts keep the
// defaults of PortPowerServices.
KX_EXTERN_C TEST_STATUS TD_10_11_SSHub_PortPowerTest(tagKX_IOPTRS* context, uint8_t state, uint8_t port, uint8_t ports,
                                                     uint16_t inaccessible) {
  CXhciHelper helper(context);
  // The port is chosen through a second helper on the same context, so whatever SelectPortNumber
  // changes in its helper stays apart from the one the test runs on.
  CXhciHelper chooser(context);
  PortPowerServices s;
  CHubDevice* hub = HubOf(helper);
  s.isHub = hub != nullptr;
  if (hub != nullptr) {
    s.gangPowered = hub->IsHubSingleGangPowered();
    s.selfPowered = hub->IsSelfPowered();
    s.maxPower = hub->GetMaxPower();
    s.portCount = hub->GetNoOfPorts();
  }
  s.selectPort = [&chooser](uint8_t p, uint8_t count) { return chooser.SelectPortNumber(p, count); };
  s.hasPort = [&helper](uint8_t n) { return PortOf(helper, n) != nullptr; };
  s.deviceConfiguration = [&helper](uint16_t wanted, uint16_t masked) { return DeviceConfiguration(helper, wanted, masked); };
  s.hubDescriptor = [&helper](uint8_t& powerOnToGood, uint16_t& characteristics) {
    _USB_30_HUB_DESCRIPTOR descriptor{};
    // The descriptor starts zeroed and its two fields are copied out even when the read fails, so
    // they mean something only with a good return code.
    const RETURN_CODE read = KXCommon_GetUsb3HubDescriptor(descriptor, HubOf(helper), 0);
    powerOnToGood = descriptor.bPowerOnToPowerGood;
    characteristics = descriptor.wHubCharacteristics;
    return read;
  };
  s.hubStatus = [&helper](uint32_t& word) { return HubStatusOf(HubOf(helper), word); };
  s.portStatus = [&helper](uint8_t n, uint32_t& word) { return ReadPortStatusWord(PortOf(helper, n), word); };
  s.portPower = [&helper](uint8_t n, bool on) { return SwitchFeature(helper, n, kPortPowerFeature, on); };
  s.prompts = PromptsOf(helper);
  return RunInFrame(helper, state, "TD 10.11 Enhanced SS Hub Port Power Test",
                    [&](checkkit::CheckLog& log, checkkit::TestStatusWord& status) {
                      RunPortPowerTest(log, status, s, port, ports, inaccessible);
                    });
}

// Unlike its neighbours it looks the hub up inside isHub as well, so the answer can change while
// the test runs.
KX_EXTERN_C TEST_STATUS TD_10_12_SSHub_HubPowerOperatingModeTest(tagKX_IOPTRS* context, uint8_t state,
                                                                  uint8_t skipRemoval) {
  CXhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  const CExceptionSwitch abortThrows;
  // Holds at most one configuration block, shared by `configuration` and `releaseConfiguration`.
  // Non-null means that the block is still owed a ReleaseMemory.
  _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
  PowerModeServices s;
  s.isHub = [&helper] { return HubOf(helper) != nullptr; };
  s.deviceStatus = [&helper](uint16_t& status) {
    CDevice* device = helper.GetDevice();
    if (device == nullptr) return kNoHub;
    std::array<uint8_t, 2> answer{};
    // Any device will do here, not just a hub. The two bytes arrive low byte first, so 01 00 reads
    // as 0x0001.
    const RETURN_CODE read = checkkit::RequireBytes(device->GetStatus(TS_RECIPIENT_DEVICE, 0, 2, answer.data()), 2);
    status = static_cast<uint16_t>(answer[0] | answer[1] << 8);
    return read;
  };
  s.hubStatus = [&helper](uint32_t& word) { return HubStatusOf(HubOf(helper), word); };
  s.clearLocalPowerChange = [&helper] {
    const HubAccess access = AccessTo(HubOf(helper));
    // AccessTo can give an access without a control function; calling an empty std::function would
    // throw, so this is answered as no hub.
    if (!access.control) return kNoHub;
    // A class request to the hub itself: feature selector 0 in wValue is the hub's local power
    // change, and index and length are 0 because no port and no data are involved.
    return access.control(Setup{kClassToHub, wire::kClearFeature, 0, 0, 0}, {}, 0);
  };
  s.configuration = [&helper, &set](uint8_t& maxPower, uint8_t& attributes) {
    // The block of the previous call goes first, so repeated reads don't leak. Setting the pointer
    // to null keeps a read that delivers nothing from leaving a freed block to be released again.
    if (set != nullptr) KXHelper::ReleaseMemory(set);
    set = nullptr;
    const RETURN_CODE read = helper.GetFullConfigDescriptor(0, &set);
    // Without a block both outputs keep the caller's values.
    if (set != nullptr) {
      maxPower = set->MaxPower;
      attributes = set->bmAttributes;
    }
    return read;
  };
  s.releaseConfiguration = [&set] {
    if (set != nullptr) KXHelper::ReleaseMemory(set);
    set = nullptr;
  };
  // Walks to the port above through the test services at each call, so it follows the helper to a
  // new device tree. Null covers missing services, a missing device and a device without a parent
  // port.
  const auto parent = [&helper]() -> CPort* {
    CXhciTestServices* services = helper.GetTestServices();
    CDevice* device = helper.GetDevice();
    return services != nullptr && device != nullptr ? services->GetParentPortForDevice(device) : nullptr;
  };
  s.hasParent = [parent] { return parent() != nullptr; };
  s.parentBit = [parent](uint8_t selector) {
    CPort* port = parent();
    // A missing port answers kFailure and not 0, so it can't pass for a bit that is clear.
    return port != nullptr ? port->GetPortStatusBitState(Selector(selector)) : kFailure;
  };
  s.getConfiguration = [&helper](uint8_t& value) {
    CDevice* device = helper.GetDevice();
    value = 0;
    return device != nullptr ? device->GetConfiguration(&value) : kNoHub;
  };
  s.readStatusChange = [&helper](uint16_t& bitmap) {
    CHubDevice* hub = HubOf(helper);
    if (hub == nullptr) return kNoHub;
    std::array<uint8_t, kStatusChangeBytes> bytes{};
    const RETURN_CODE read = hub->ReadStatusChangeEndpoint(bytes.data(), kStatusChangeBytes, kStatusChangeWaitMs);
    // Bit 0 stands for the hub and bit n for port n, so two bytes reach up to port 15. Bytes 04 00
    // give 0x0004, a change on port 2.
    bitmap = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return read;
  };
  s.portCount = [&helper] {
    CHubDevice* hub = HubOf(helper);
    return hub != nullptr ? hub->GetNoOfPorts() : uint8_t{0};
  };
  s.hasPort = [&helper](uint8_t n) { return PortOf(helper, n) != nullptr; };
  s.powerOnPort = [&helper](uint8_t n) { return SwitchFeature(helper, n, kPortPowerFeature, true); };
  s.portStatus = [&helper](uint8_t n, uint32_t& word) { return ReadPortStatusWord(PortOf(helper, n), word); };
  s.warmReset = [&helper] { return helper.ResetAndFindHubAtRouteString(true); };
  s.reEnumerateAll = [&helper] { return helper.ReEnumerateAllAndFindHubAtRouteString(0x80000000u); };
  s.logTsStatus = [&helper](RETURN_CODE result) { SSHub_LogTsStatus(&helper, result); };
  s.prompts = PromptsOf(helper);
  // The result is kept in a variable so that the descriptor block can be released before
  // returning.
  const TEST_STATUS result = RunPowerModeTest(log, FrameOf(helper, state, "TD 10.12 Hub Power Operating Mode Test"), s,
                                              skipRemoval);
  // Does nothing if the test has already released the block, because `set` is then null.
  s.releaseConfiguration();
  return result;
}

// Port requests go through the SSHub request functions here and not through the port objects. The
// port status service has no return code to pass on, only the word.
KX_EXTERN_C TEST_STATUS TD_10_13_SSHub_PortConfigErrorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t port,
                                                           uint8_t ports, uint16_t inaccessible) {
  CXhciHelper helper(context);
  CXhciHelper chooser(context);
  ConfigErrorServices s;
  s.isHub = HubOf(helper) != nullptr;
  s.selectPort = [&chooser](uint8_t p, uint8_t count) { return chooser.SelectPortNumber(p, count); };
  s.portStatus = [&helper](uint8_t n) {
    // Starts at 0, so a request that writes nothing reads as a port with no bits set.
    uint32_t word = 0;
    SSHub_GetPortStatusRequest(&helper, HubOf(helper), 0, &word, n);
    return word;
  };
  s.setPortFeature = [&helper](uint8_t selector, uint8_t n) {
    SSHub_SetPortFeatureRequest(&helper, HubOf(helper), selector, n, 0);
  };
  s.clearPortFeature = [&helper](uint8_t selector, uint8_t n) {
    SSHub_ClearPortFeatureRequest(&helper, HubOf(helper), selector, n);
  };
  s.clearConfigError = [&helper](uint8_t n) {
    const HubAccess access = AccessTo(HubOf(helper));
    if (!access.control) return kNoHub;
    // Sends the clear request directly so that its return code reaches the test, which
    // `clearPortFeature` above does not offer. The port number travels in wIndex: port 3 gives
    // index 3.
    return access.control(Setup{wire::kPortRequestOut, wire::kClearFeature, kCPortConfigErrorFeature, n, 0}, {}, 0);
  };
  s.resetHub = [&helper](bool warm) { return helper.ResetAndFindHubAtRouteString(warm); };
  // Asked again after resets, whereas isHub above keeps the answer from before the test.
  s.isHubNow = [&helper] { return HubOf(helper) != nullptr; };
  s.prompts = PromptsOf(helper);
  return RunInFrame(helper, state, "TD 10.13 Port Config Error Test",
                    [&](checkkit::CheckLog& log, checkkit::TestStatusWord& status) {
                      RunConfigErrorTest(log, status, s, port, ports, inaccessible);
                    });
}

// The test switches port features both ways through one service, and SwitchFeature turns its flag
// into a set or a clear request.
KX_EXTERN_C TEST_STATUS TD_10_14_SSHub_ResetPoweredOffPortsTest(tagKX_IOPTRS* context, uint8_t state, uint8_t port,
                                                                uint8_t ports, uint16_t inaccessible) {
  CXhciHelper helper(context);
  CXhciHelper chooser(context);
  PoweredOffResetServices s;
  s.isHub = HubOf(helper) != nullptr;
  s.hubDescriptor = [&helper](uint8_t& count) {
    _USB_30_HUB_DESCRIPTOR descriptor{};
    const RETURN_CODE read = KXCommon_GetUsb3HubDescriptor(descriptor, HubOf(helper), 0);
    // The port count comes from the descriptor the hub returns, not from the hub object as in TD
    // 10.11.
    count = descriptor.bNumberOfPorts;
    return read;
  };
  s.selectPort = [&chooser](uint8_t p, uint8_t count) { return chooser.SelectPortNumber(p, count); };
  s.deviceConfiguration = [&helper](uint16_t wanted, uint16_t masked) { return DeviceConfiguration(helper, wanted, masked); };
  s.hasPort = [&helper](uint8_t n) { return PortOf(helper, n) != nullptr; };
  s.portFeature = [&helper](uint8_t n, uint8_t selector, bool set) { return SwitchFeature(helper, n, selector, set); };
  s.portStatus = [&helper](uint8_t n, uint32_t& word) { return ReadPortStatusWord(PortOf(helper, n), word); };
  s.prompts = PromptsOf(helper);
  return RunInFrame(helper, state, "TD 10.14 Reset Powered-Off Ports Test",
                    [&](checkkit::CheckLog& log, checkkit::TestStatusWord& status) {
                      RunPoweredOffResetTest(log, status, s, port, ports, inaccessible);
                    });
}
