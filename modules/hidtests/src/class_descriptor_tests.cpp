// TD 1.01 (each HID interface of every configuration carries one HID
// descriptor and an endpoint; which draft its order follows) and TD 1.02
// (the HID interfaces of one configuration and their HID descriptors).
#include <array>

#include <checkkit/configuration_state.h>

#include "hidtests/checks.h"

namespace hid {

namespace {

constexpr uint8_t kHighestSubClass = 1;  // 1: boot interface
constexpr uint8_t kHighestProtocol = 2;  // 1 keyboard, 2 mouse

// Byte 5 holds the class only in an interface descriptor, so the type is tested first; in a HID
// descriptor the same offset holds the number of entries.
bool IsHidInterface(const checkkit::DescriptorView& d) {
  return d.Type() == kInterfaceType && d.U8(5) == kHidInterfaceClass;
}

// TD 1.01 over one HID interface of a set.
void JudgeInterfaceLayout(checkkit::CheckLog& log, checkkit::TestStatusWord& status,
                          std::span<const checkkit::DescriptorView> descriptors, size_t at) {
  const InterfaceLayout layout = MeasureInterface(descriptors, at);
  // With this interface at 0, its HID descriptor at 9, an endpoint at 18 and the next interface at
  // 25, the first HID descriptor counts as 9 < 25. A second one at 34 belongs to the next
  // interface and does not break the rule of exactly one.
  const bool oneHid = layout.firstHid < layout.nextInterface && layout.secondHid >= layout.nextInterface;
  const bool endpoint = layout.firstEndpoint < layout.nextInterface;
  if (!oneHid) {
    log.AssertUsb2(460);
    status.Fail();
  }
  if (!endpoint) {
    log.AssertUsb2(461);
    status.Fail();
  }
  // Both faults are reported before this return; the order can be judged only when both
  // descriptors are there.
  if (!oneHid || !endpoint) return;
  const uint8_t number = descriptors[at].U8(2);
  const uint8_t alternate = descriptors[at].U8(3);
  // HID at 9 and endpoint at 18 is the draft 4 order; endpoint at 9 and HID at 16 is the draft 3
  // order. Neither changes the status.
  if (layout.firstHid < layout.firstEndpoint) {
    log.Info("Interface 0x%X Alternate Setting 0x%X is draft 4 Compliant\n", number, alternate);
  } else {
    log.Info("Interface 0x%X Alternate Setting 0x%X is draft 3 Compliant\n", number, alternate);
  }
}

// TD 1.02 over one HID interface of the set read from `setIndex`.
void CheckHidInterface(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const checkkit::DescriptorView& interface,
                       uint8_t setIndex, bool otherSpeed, const ConfigurationServices& config,
                       const HidServices& hid) {
  const uint8_t number = interface.U8(2);
  const uint8_t alternate = interface.U8(3);
  const uint8_t subClass = interface.U8(6);
  const uint8_t protocol = interface.U8(7);
  if (subClass > kHighestSubClass) {
    log.Error("Invalid interface sub class : 0x%X\n", subClass);
    log.AssertUsb2(462);
    status.Fail();
  }
  if (protocol > kHighestProtocol) {
    log.Error("Invalid interface protcol : 0x%X\n", protocol);
    log.AssertUsb2(463);
    status.Fail();
  } else if (subClass != 0 && protocol == 0) {
    // Subclass 1 with protocol 0 only warns, while subclass 0 with protocol 0 raises nothing.
    log.Warning("Defined as BOOT class and protocol is not keyboard or mouse\n");
    status.Warn();
  }
  std::vector<uint8_t> copy;
  // The set is read again here, and success may still leave the copy empty when that read holds no
  // such interface, hence the empty tests further down.
  if (checkkit::RequestFailed(
          GetHidDescriptorFromConfiguration(log, config, setIndex, number, alternate, otherSpeed, copy))) {
    log.Error("Could not get HID descriptor for interface number : 0x%X\n", number);
    log.AssertUsb2(464);
    status.Fail();
    return;
  }
  // The request names an interface but neither an alternate setting nor a speed, so its answer is
  // compared only with the copy for setting 0 of the current speed.
  if (alternate == 0 && !otherSpeed) {
    std::vector<uint8_t> answer;
    if (checkkit::RequestFailed(GetHidDescriptorForInterface(log, hid, number, answer))) {
      log.Error("Could not get HID descriptor using GetDescriptor request\n");
      log.AssertUsb2(453);
      status.Fail();
      return;
    }
    // Descriptors of different lengths are not compared.
    if (!copy.empty() && !answer.empty() && copy[0] == answer[0] && copy != answer) {
      log.AssertUsb2(465);
      status.Fail();
      return;
    }
  }
  if (!copy.empty()) {
    log.Info("Testing HID descriptor for Interface 0x%X\n", number);
    status.FailIf(checkkit::RequestFailed(CheckHidDescriptor(log, copy)));
  }
}

}  // namespace

void RunWhichSpecCompliant(checkkit::CheckLog& log, checkkit::TestStatusWord& status, bool otherSpeed,
                           const ConfigurationServices& config) {
  uint8_t count = 0;
  if (checkkit::RequestFailed(config.configurationCount(otherSpeed, count))) {
    log.Error("Not able to get possible configurations of device\n");
    log.AssertUsb2(otherSpeed ? 7 : 2);
    status.Fail();
    return;
  }
  for (uint32_t index = 0; index < count; ++index) {
    std::vector<uint8_t> set;
    // One unreadable set fails the test but does not keep the later configurations from being
    // judged.
    if (checkkit::RequestFailed(config.readSet(static_cast<uint8_t>(index), otherSpeed, set))) {
      log.AssertUsb2(otherSpeed ? 5 : 4);
      status.Fail();
      continue;
    }
    const std::vector<checkkit::DescriptorView> descriptors = SetDescriptors(set);
    // Set by an interface of any class: a configuration with only non-HID interfaces is no error
    // here, one with no interface at all is.
    bool anyInterface = false;
    for (size_t at = 0; at < descriptors.size(); ++at) {
      if (descriptors[at].Type() != kInterfaceType) continue;
      anyInterface = true;
      if (IsHidInterface(descriptors[at])) JudgeInterfaceLayout(log, status, descriptors, at);
    }
    if (!anyInterface) {
      log.Error("Could not find an interface descriptor\n");
      log.AssertUsb2(35);
      status.Fail();
    }
  }
}

void RunClassDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                            uint8_t otherSpeedIndex, bool otherSpeed, const ConfigurationServices& config,
                            const HidServices& hid) {
  std::array<uint8_t, 18> device{};
  const RETURN_CODE read = config.deviceDescriptor(device);
  // Non-zero class fields only raise warnings in this call; the test ends here when the read
  // itself failed or fell short.
  if (checkkit::RequestFailed(CheckDeviceDescriptorClassFields(log, read, device))) {
    log.Error("Failed validation of the device descriptor\n");
    log.AssertUsb2(2);
    status.Fail();
    return;
  }
  if (!checkkit::ReachConfigurationState(log, status, index, config.configurationValue, config.initializeState,
                                      "Could not get configuration value for configuration index 0x%X\n")) {
    return;
  }
  // The device is set up by index in either case and only the set to read changes. With index 0,
  // otherSpeedIndex 1 and otherSpeed true, configuration 0 is set up and other-speed set 1 is
  // read.
  const uint8_t setIndex = otherSpeed ? otherSpeedIndex : index;
  std::vector<uint8_t> set;
  if (checkkit::RequestFailed(config.readSet(setIndex, otherSpeed, set))) {
    log.AssertUsb2(otherSpeed ? 5 : 4);
    status.Fail();
    return;
  }
  bool anyHid = false;
  for (const checkkit::DescriptorView& d : SetDescriptors(set)) {
    if (!IsHidInterface(d)) continue;
    anyHid = true;
    CheckHidInterface(log, status, d, setIndex, otherSpeed, config, hid);
  }
  // A configuration without a HID interface is reported as information and leaves the status
  // alone.
  if (anyHid) return;
  if (otherSpeed) {
    log.Info("Current Configuration (index=%u,other speed index=%u) does not support HID.", index, otherSpeedIndex);
  } else {
    log.Info("Current Configuration (index=%u) does not support HID.", index);
  }
}

}  // namespace hid
