// TD 10.01 and TD 10.16 as the suite engine calls them, and the small exports
// that go with them: each builds the services over the rig's objects (the hub
// under test as the helper holds it at each call, the ports above it, the
// operator's prompts) and runs the test with aborts thrown.
#include <array>
#include <cstring>
#include <new>

#include <benchcore/Helper.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <corekit/exceptions.h>
#include <desckit/usb_helper.h>
#include <probeservices/hub_topology.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>

#include "sshubtests/exports.h"
#include "sshubtests/hub_helpers.h"
#include "sshubtests/reset_tests.h"

using namespace sshub;

namespace {

// Supplies the two reset-related tests with their services and keeps the state that must survive
// while the hub disappears and returns. FillCommon sets the functions both tests need, and each
// test adds its own. Three things are shared by reference: the helper's current device, the
// reachable port above it, and the configuration value read at the start. The location has to be
// taken before the hub is searched for, because the search starts from the port that step stores.
constexpr TEST_STATUS kReEnumerationFailure = 0x20000000;
// Handed to the sized operator delete, so it must equal the size with which the block was
// allocated.
constexpr size_t kCapabilityBlockBytes = 24;

CHubDevice* HubOf(CXhciHelper& helper) { return dynamic_cast<CHubDevice*>(helper.GetDevice()); }

// Takes the hub as an argument because TD 10.01 also asks about a hub it has found but not yet
// given to the helper. The parts are written straight into `identity`.
bool IdentityOf(CXhciHelper& helper, CDevice* hub, HubIdentity& identity) {
  return SSHub_GetHubIdentity(helper, hub, &identity.idVendor, &identity.idProduct, identity.containerId.data());
}

// The ports above the hub under test, taken when asked for (and again after
// the hub was found anew).
struct PortsAbove {
  CPort* upstream = nullptr;  // the port the operator can reach
  // With no device in the helper the pointer becomes null, so a port from an earlier tree is not
  // kept by mistake.
  void Take(CXhciHelper& helper) {
    CDevice* hub = helper.GetDevice();
    upstream = hub != nullptr ? GetAccessibleUSPort(helper, *hub) : nullptr;
  }
};

// Start, end, exception lines, hub descriptor, the downstream device prompts
// and the location, shared by both tests. The start leaves the configuration
// value it found in `configValue`.
void FillCommon(HubTestServices& s, CXhciHelper& helper, uint8_t state, const char* title, PortsAbove& above,
                uint8_t& configValue) {
  s.initialize = [&helper, state, title, &configValue] {
    return helper.InitializeChapter10Tests(&configValue, static_cast<tagKX_DEVICE_STATE>(state), title);
  };
  s.stop = [&helper] { return helper.StopTest(); };
  s.exceptionLines = [&helper](const char* text) {
    // The exception is built only to be printed and is not thrown, so the test carries on after
    // the lines are written.
    helper.PrintStdExceptionMessage(KXRunTimeException(text), TEST_STATUS_ABORT, true);
  };
  s.isHub = [&helper] { return HubOf(helper) != nullptr; };
  s.hubDescriptor = [&helper](uint8_t& ports, uint16_t& characteristics) {
    _USB_30_HUB_DESCRIPTOR descriptor{};
    const RETURN_CODE read = helper.GetHubDescriptor(descriptor);
    ports = descriptor.bNumberOfPorts;
    characteristics = descriptor.wHubCharacteristics;
    return read;
  };
  s.deviceConfiguration = [&helper](uint16_t wanted, uint16_t inaccessible, bool anyPort) {
    // A local copy of the pointer is enough, since the hub is looked up again at the next call.
    CHubDevice* hub = HubOf(helper);
    return SetDSDeviceConfiguration(&helper, &hub, wanted, inaccessible, nullptr, anyPort, 0);
  };
  s.location = [&helper, &above] {
    HubLocation at;
    helper.GetDeviceLocation(at.rootPort, at.routeString);
    // A side effect the search relies on: findHub and findHubAt clear the helper's device, after
    // which the port above could no longer be worked out.
    above.Take(helper);
    return at;
  };
  s.prompts = PromptsOf(helper);
}

}  // namespace

KX_EXTERN_C TEST_STATUS TD_10_01_SSHub_PortStatusChangeBitsDefaultValueTest(tagKX_IOPTRS* context, uint8_t state,
                                                                             uint16_t inaccessible, uint8_t embedded) {
  CXhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  const CExceptionSwitch abortThrows;
  PortsAbove above;
  // Carries the new hub from findHub to foundIdentity and adoptFound, so those two make sense only
  // after a successful search.
  CHubDevice* found = nullptr;
  FreshAttachServices s;
  uint8_t configValue = 0;
  FillCommon(s, helper, state, "TD 10.01 Port Status Change Bits Default Value Test", above, configValue);
  s.reEnumerate = [&helper] { return helper.ReEnumerateAllAndFindDeviceAtRouteString(0, kReEnumerationFailure); };
  s.identity = [&helper](HubIdentity& identity) { return IdentityOf(helper, helper.GetDevice(), identity); };
  s.findHub = [&helper, &above, &found](const HubLocation& at) {
    // Drops the old hub before searching. Until adoptFound runs, isHub is false and the other
    // services that go through the helper find no device.
    helper.SetDevice(nullptr);
    RETURN_CODE status = 0;
    // Only the pointer decides success here; the status the search writes is not passed on.
    found = helper.FindNewHubBelowPort(status, above.upstream, at.rootPort, at.routeString, false);
    return found != nullptr;
  };
  s.foundIdentity = [&helper, &found](HubIdentity& identity) { return IdentityOf(helper, found, identity); };
  s.adoptFound = [&helper, &found] { helper.SetDevice(found); };
  // The hub found again is configured with the value the start found.
  s.setConfiguration = [&helper, &configValue] {
    // Runs on the helper's device, so the hub found must have been adopted first.
    CDevice* hub = helper.GetDevice();
    return hub != nullptr ? hub->SetConfiguration(configValue) : kFailure;
  };
  s.portStatus = [&helper](uint8_t port) {
    // A request that writes nothing leaves 0, which reads as no change bits set.
    uint32_t word = 0;
    SSHub_GetPortStatusRequest(&helper, HubOf(helper), 0, &word, port);
    return word;
  };
  return RunFreshAttachTest(log, s, inaccessible, embedded);
}

// Takes the address of the caller's pointer so that it can be set to null, which makes a second
// call do nothing. A null argument is accepted too. The delete is by size and runs no destructor.
KX_EXTERN_C void SSHub_FreeHubCapabilityStruct(void** object) {
  if (object == nullptr || *object == nullptr) return;
  ::operator delete(*object, kCapabilityBlockBytes);
  *object = nullptr;
}

namespace {

// The services of TD 10.16 over the helper; `above` and `configValue` keep
// the ports above the hub and the start's configuration value for as long as
// the services are used.
WakeMaskServices WakeMaskServicesOf(CXhciHelper& helper, uint8_t state, PortsAbove& above, uint8_t& configValue) {
  WakeMaskServices s;
  FillCommon(s, helper, state, "TD 10.16 Remote Wake Mask Reset Test", above, configValue);
  s.configurationAttributes = [&helper](uint8_t& attributes) {
    _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
    const RETURN_CODE read = helper.GetFullConfigDescriptor(0, &set);
    // The block belongs to this call and is released as soon as the one byte is copied. Without a
    // block `attributes` keeps the caller's value.
    if (set != nullptr) {
      attributes = set->bmAttributes;
      KXHelper::ReleaseMemory(set);
    }
    return read;
  };
  s.setWakeMask = [&helper](uint8_t port, uint8_t mask) {
    // The mask travels as the last argument, next to the port. The service returns nothing, so the
    // test has to see the effect by other means.
    SSHub_SetPortFeatureRequest(&helper, HubOf(helper), 27, port, mask);
  };
  s.reset = [&helper](bool warm) { return helper.ResetAndFindHubAtRouteString(warm); };
  // Searches and adopts in one step, unlike TD 10.01, which compares identities in between. After
  // a failed search the helper is left without a device.
  s.findHubAt = [&helper, &above](const HubLocation& at) {
    helper.SetDevice(nullptr);
    RETURN_CODE status = 0;
    CHubDevice* hub = helper.FindNewHubBelowPort(status, above.upstream, at.rootPort, at.routeString, false);
    // A search can end without a hub and without an error, so status 0 is turned into kFailure
    // here, while a negative status is passed on.
    if (hub == nullptr) return status < 0 ? status : kFailure;
    helper.SetDevice(hub);
    // The old port may belong to the tree before the reset, so it is worked out again from the new
    // hub.
    above.Take(helper);
    return status;
  };
  s.enableHubWake = [&helper] {
    CHubDevice* hub = HubOf(helper);
    return hub != nullptr ? hub->EnableFunctionRemoteWakeup(0, 1) : kFailure;
  };
  s.interfaceStatus = [&helper](uint16_t& status) {
    CDevice* hub = helper.GetDevice();
    if (hub == nullptr) return kFailure;
    std::array<uint8_t, 2> answer{};
    const RETURN_CODE read = hub->GetStatus(TS_RECIPIENT_INTERFACE, 0, 2, answer.data());
    // Low byte first: 03 00 gives 0x0003, which for a USB 3 function means that remote wake is
    // both supported and enabled. The value is set even if the read failed.
    status = static_cast<uint16_t>(answer[0] | answer[1] << 8);
    return read;
  };
  s.parent = [&helper] {
    CXhciTestServices* services = helper.GetTestServices();
    CDevice* hub = helper.GetDevice();
    // A null port is passed on when services or hub are missing, so ParentOf has to deal with that
    // case.
    return ParentOf(&helper, services != nullptr && hub != nullptr ? services->GetParentPortForDevice(hub) : nullptr);
  };
  // Gives a port only if the one the operator can reach is the root port itself. With another
  // hub's port in that place the result is empty.
  s.rootUpstream = [&helper, &above]() -> std::optional<ParentPort> {
    // Normally filled by `location`; taken here only if that has not happened or found nothing.
    if (above.upstream == nullptr) above.Take(helper);
    CXhciTestServices* services = helper.GetTestServices();
    CDevice* hub = helper.GetDevice();
    if (services == nullptr || hub == nullptr || above.upstream == nullptr ||
        services->GetRootPortForDevice(hub) != above.upstream)
      return std::nullopt;
    return ParentOf(&helper, above.upstream);
  };
  return s;
}

}  // namespace

KX_EXTERN_C TEST_STATUS TD_10_16_SSHub_RemoteWakeMaskResetTest(tagKX_IOPTRS* context, uint8_t state,
                                                               uint16_t inaccessible, uint8_t embedded) {
  CXhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  const CExceptionSwitch abortThrows;
  // Declared before the services so that it is destroyed after them, as is `configValue`, since
  // the lambdas refer to both.
  PortsAbove above;
  uint8_t configValue = 0;
  const WakeMaskServices s = WakeMaskServicesOf(helper, state, above, configValue);
  return RunWakeMaskResetTest(log, s, inaccessible, embedded);
}

// Fills only rootUpstream, so the procedure called at the end may use no other service. False is
// also the answer when a pointer is missing.
bool SSHub_CheckRootPortWake(CXhciHelper* helper, CHubDevice* hub, CPort* upstream) {
  if (helper == nullptr || hub == nullptr || upstream == nullptr) return false;
  checkkit::HelperCheckLog log(*helper);
  WakeMaskServices s;
  CXhciTestServices* services = helper->GetTestServices();
  // Worked out once, before the check, and copied into the lambda, so later changes to the tree
  // have no effect on it.
  const bool root = services != nullptr && services->GetRootPortForDevice(hub) == upstream;
  s.rootUpstream = [helper, upstream, root]() -> std::optional<ParentPort> {
    if (!root) return std::nullopt;
    return ParentOf(helper, upstream);
  };
  return CheckRootPortWake(log, s);
}

// Returns 0 once the pointers are there, whether or not the operator got to see the message. The
// port number is what the format is filled with.
RETURN_CODE SSHub_ShowPortMessage(CXhciHelper* helper, const char* format, uint8_t port) {
  if (helper == nullptr || format == nullptr) return KX_RC_INPUT_NULL_POINTER;
  ShowPortMessage(PromptsOf(*helper), format, port);
  return 0;
}
