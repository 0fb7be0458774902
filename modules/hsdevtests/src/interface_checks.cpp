// TD 9.4: the interface descriptors of a configuration set, their numbering
// and alternate-setting order, the periodic bandwidth of alternate setting 0
// and, on a configured device at its own speed, SET_INTERFACE/GET_INTERFACE.
#include <probeservices/names.h>

#include "hsdevtests/checks.h"
#include "set_walk.h"

using checkkit::CheckLog;
using checkkit::DescriptorView;
using checkkit::TestStatusWord;

namespace hsdev {
namespace {

// Checks the interface descriptors of one configuration set and records what breaks a rule in both
// the log and the status. CheckInterfaceDescriptors drives the pass: without a device speed or an
// interface descriptor it ends early, otherwise a broken rule is noted and the walk goes on, so
// one run can report several faults. Where the services allow it, each setting is also selected on
// the device and read back through SelectInterfaceSetting, which the endpoint halt test shares.
constexpr uint8_t kInterfaceDescriptorLength = 9;

// The order rule of two consecutive interface descriptors; false when broken.
bool CheckInterfaceOrder(CheckLog& log, const DescriptorView& current, const DescriptorView& next) {
  // The expected successor is computed in eight bits, so it wraps from 0xFF to 0x00. After
  // interface 1 setting 0, the accepted followers are 1/1 and 2/0; 2/1 logs assertion 46, 1/2 logs
  // 48 and 3/0 logs 49.
  const uint8_t number = current.U8(2);
  if (next.U8(2) == static_cast<uint8_t>(number + 1)) {
    if (next.U8(3) == 0) return true;
    log.Error("Interface number 0x%X found with no default setting\n", next.U8(2));
    log.AssertUsb2(46);
    return false;
  }
  if (next.U8(2) == number) {
    if (next.U8(3) == static_cast<uint8_t>(current.U8(3) + 1)) return true;
    log.Error("Alternate setting 0x%X not in sequential order for Interface number 0x%X\n", next.U8(3), number);
    log.AssertUsb2(48);
    return false;
  }
  log.Error("Interface number 0x%X not in sequential order\n", next.U8(2));
  log.AssertUsb2(49);
  return false;
}

// The fields of one interface descriptor that it holds; false when a rule is broken.
bool CheckInterfaceFields(CheckLog& log, const DescriptorView& d, const InterfaceCheckServices& services) {
  bool ok = true;
  if (d.Length() == kInterfaceDescriptorLength) {
    log.Info("Interface descriptor length : 0x%X\n", d.Length());
  } else {
    log.Error("Incorrect interface descriptor length : 0x%X\n", d.Length());
    log.AssertUsb2(50);
    ok = false;
  }
  if (d.Type() == kInterfaceDescriptorType) {
    log.Info("Interface descriptor bDescriptorType : 0x%X\n", d.Type());
  } else {
    log.Error("Invalid interface descriptor type : 0x%X\n", d.Type());
    log.AssertUsb2(51);
    ok = false;
  }
  // The later fields are guarded one by one, so a descriptor that is cut short still has the
  // fields it holds reported. Has(5, 3) covers the class, subclass and protocol bytes together.
  if (d.Has(3, 1)) log.Info("Interface descriptor bAlternateSetting : 0x%X\n", d.U8(3));
  if (d.Has(4, 1)) log.Info("Interface descriptor bNumEndPoints: 0x%X\n", d.U8(4));
  if (d.Has(5, 3) && services.showInterfaceClass) services.showInterfaceClass(d);
  if (!d.Has(8, 1)) return ok;
  const uint8_t string = d.U8(8);
  // String index 0 means that the interface has no string descriptor, so there is nothing to
  // fetch.
  if (string == 0) {
    log.Info("Interface descriptor iInterface : 0x0\n");
  } else if (services.checkString && checkkit::RequestFailed(services.checkString(string, "iInterface"))) {
    log.Error("Failed to get interface string for iInterface : 0x%X\n", string);
    log.AssertUsb2(3);
    ok = false;
  }
  return ok;
}

}  // namespace

// Returns whether the device accepted SET_INTERFACE, not whether the setting was confirmed: a
// failed or differing GET_INTERFACE fails the status but still returns true, so the halt test goes
// on to that setting's endpoints. Both requests are called without a check, so the caller must
// have set them.
bool SelectInterfaceSetting(CheckLog& log, TestStatusWord& status, uint8_t number, uint8_t alternate,
                            bool hasAlternates, const SettingRequests& requests) {
  if (checkkit::RequestFailed(requests.setInterface(number, alternate))) {
    if (hasAlternates) {
      log.Error("SetInterface failed for interface number : 0x%X alternate setting : 0x%X\n", number, alternate);
      log.AssertUsb2(47);
      status.Fail();
    } else {
      // An interface with one setting may stall the request.
      log.Warning("SetInterface with interface number : 0x%X failed.\n", number);
      status.Warn();
    }
    return false;
  }
  uint8_t current = 0;
  // The comparison runs only after a successful read; otherwise the initial 0 would pass for an
  // answer of setting 0.
  if (checkkit::RequestFailed(requests.getInterface(number, current))) {
    log.AssertUsb2(53);
    status.Fail();
  } else if (current != alternate) {
    log.AssertUsb2(54);
    status.Fail();
  }
  return true;
}

// USB accepts SET_INTERFACE only in the configured state, and an other-speed set describes
// settings the device is not running with.
bool SelectsInterfaceSettings(uint8_t state, bool otherSpeed, bool hub) {
  return state == KX_DEVICE_STATE_CONFIGURED && !otherSpeed && !hub;
}

void CheckInterfaceDescriptors(CheckLog& log, TestStatusWord& status, std::span<const uint8_t> set,
                               const InterfaceCheckServices& services) {
  // An unset speed callback and one without an answer end the same way, as an abort before any
  // descriptor is judged.
  const std::optional<uint32_t> speed = services.speed ? services.speed() : std::nullopt;
  if (!speed) {
    log.AbortLine("Unable to get device speed\n");
    status.Abort();
    return;
  }
  // Starting at 1 makes a failed check that leaves the kind alone log assertion 43; a kind of 0
  // logs 55.
  uint8_t kind = 1;
  if (services.checkBandwidth && checkkit::RequestFailed(services.checkBandwidth(*speed, kind))) {
    log.Error("Bandwidth check failed\n");
    log.AssertUsb2(kind != 0 ? 43 : 55);
    status.Fail();
  } else {
    log.Info("Bandwidth check passed\n");
  }
  const SetWalk walk(set);
  if (walk.interfaces.empty()) {
    log.Error("Could not find an interface descriptor\n");
    log.AssertUsb2(35);
    status.Fail();
    return;
  }
  const DescriptorView& first = walk.items[walk.interfaces.front()];
  // The order check compares neighbours only, so a set that starts at interface 1 would pass it.
  // This test pins the start to interface 0, setting 0.
  if (HoldsSetting(first) && (first.U8(2) != 0 || first.U8(3) != 0)) {
    log.AssertUsb2(44);
    status.Fail();
  }
  const uint8_t numInterfaces = checkkit::ViewOf(set).U8(4);
  for (size_t k = 0; k < walk.interfaces.size(); ++k) {
    const size_t position = walk.interfaces[k];
    const DescriptorView& d = walk.items[position];
    const DescriptorView* next = walk.NextInterface(k);
    // A descriptor too short for its number and setting has only its fields checked.
    const bool holdsSetting = HoldsSetting(d);
    if (holdsSetting) {
      log.Info("Testing Interface number : 0x%X Alternate setting : 0x%X\n", d.U8(2), d.U8(3));
      // Numbers count from zero: with two interfaces declared, 0 and 1 are in range and 2 is
      // reported.
      if (d.U8(2) >= numInterfaces) {
        log.Error("Interface number 0x%X is greater than maximum allowed 0x%X \n", d.U8(2), numInterfaces);
        log.AssertUsb2(45);
        status.Fail();
      }
    }
    if (d.Has(4, 1)) {
      // The count is kept in 32 bits, so 256 endpoints found cannot wrap to 0 and match a declared
      // 0.
      const auto found = static_cast<uint32_t>(walk.EndpointsAfter(position).size());
      if (found != d.U8(4)) {
        log.Error("No. of endpoints found 0x%X, Interface->bNumEndpoints 0x%X\n", found, d.U8(4));
        log.AssertUsb2(56);
        status.Fail();
      }
    }
    const bool nextHoldsSetting = next != nullptr && HoldsSetting(*next);
    if (holdsSetting && nextHoldsSetting) status.FailIf(!CheckInterfaceOrder(log, d, *next));
    status.FailIf(!CheckInterfaceFields(log, d, services));
    if (holdsSetting && services.selectsSettings && services.setInterface && services.getInterface) {
      // One neighbour is enough because the settings of an interface follow each other: setting 0
      // sees setting 1 behind it, and setting 1 is known by its own number.
      const bool hasAlternates = d.U8(3) != 0 || (nextHoldsSetting && next->U8(2) == d.U8(2));
      SelectInterfaceSetting(log, status, d.U8(2), d.U8(3), hasAlternates, {services.setInterface, services.getInterface});
    }
  }
}

}  // namespace hsdev
