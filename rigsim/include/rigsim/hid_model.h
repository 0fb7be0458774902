// A HID device: a chapter-9 device (descriptors from the bench file) that
// serves its HID descriptor (0x21, the copy inside the configuration) and
// its report descriptor (0x22, from the bench file) through GET_DESCRIPTOR
// to the interface, and answers the HID class requests (HID 1.11, 7.2):
// GET/SET_REPORT, GET/SET_IDLE, GET/SET_PROTOCOL. A report the host set is
// what GET_REPORT of the same type and ID returns; an unknown one reads as
// zeros.
//
// Bench file ("model": "hid"):
//   "hid": { "interface": 0, "report": "05 01 09 02 A1 01 ... C0" }
#pragma once

#include <rigsim/descriptor_device.h>

#include <platform/export.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace rigsim {

struct HidSpec {
  uint8_t interface = 0;  // the HID interface's number
  Bytes report;           // the report descriptor
};

class KX_EXPORT HidModel : public DescriptorDevice {
 public:
  HidModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, HidSpec hid,
           std::vector<FaultRule> faults = {});

  const HidSpec& Spec() const { return spec_; }
  uint8_t Protocol() const { return protocol_; }  // 0 boot, 1 report

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnBusReset() override;

 protected:
  DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data) override;

 private:
  DeviceReply ClassRequest(const SetupPacket& setup, std::span<uint8_t> data);
  DeviceReply InterfaceDescriptor(const SetupPacket& setup, std::span<uint8_t> data) const;
  void ResetHidState();

  HidSpec spec_;
  Bytes hidDescriptor_;  // from the configuration; empty when it has none
  uint8_t protocol_ = 1;
  std::map<uint8_t, uint8_t> idle_;                           // report ID -> duration (4 ms units)
  std::map<std::pair<uint8_t, uint8_t>, Bytes> reports_;      // (type, ID) -> last report set
};

}  // namespace rigsim
