// A HID device: a chapter-9 device (descriptors from the bench file) with
// one or more HID interfaces. Each serves its HID descriptor (0x21: the copy
// that follows the interface in the configuration, or the answer its
// profile gives instead) and its report descriptor (0x22, from the bench
// file) through GET_DESCRIPTOR to the interface, and answers the HID class
// requests (HID 1.11, 7.2): GET/SET_REPORT, GET/SET_IDLE, GET/SET_PROTOCOL.
// Each interface keeps its own protocol and an idle rate per report ID
// (report ID 0 sets every report of the interface). A report the host set
// is what GET_REPORT of the same type and ID returns; an unknown one reads
// as zeros. Class requests to an interface that is not a HID interface stall.
//
// Bench file ("model": "hid"), one interface:
//   "hid": { "interface": 0, "report": "05 01 09 02 A1 01 ... C0" }
// or several:
//   "hid": { "interfaces": [ { "interface": 0, "report": "...",
//                              "hidDescriptor": "09 21 ..." } ] }   // optional: a faulty answer
#pragma once

#include <rigsim/descriptor_device.h>

#include <platform/export.h>

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace rigsim {

struct HidInterfaceSpec {
  uint8_t interface = 0;  // the HID interface's number
  Bytes report;           // the report descriptor
  // What GET_DESCRIPTOR(HID) answers instead of the configuration's copy.
  std::optional<Bytes> hidDescriptor;
};

struct HidSpec {
  std::vector<HidInterfaceSpec> interfaces{HidInterfaceSpec{}};

  // The interface of that number, or null.
  const HidInterfaceSpec* Find(uint8_t interface) const {
    for (const HidInterfaceSpec& hid : interfaces)
      if (hid.interface == interface) return &hid;
    return nullptr;
  }
};

class KX_EXPORT HidModel : public DescriptorDevice {
 public:
  HidModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, HidSpec hid,
           std::vector<FaultRule> faults = {});

  const HidSpec& Spec() const { return spec_; }
  // 0 boot, 1 report (the protocol after a reset).
  uint8_t Protocol(uint8_t interface = 0) const;
  // The idle rate GET_IDLE answers for a report of an interface (4 ms units).
  uint8_t IdleRate(uint8_t interface, uint8_t reportId) const;

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnBusReset() override;

 protected:
  DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data) override;

 private:
  DeviceReply ClassRequest(const HidInterfaceSpec& hid, const SetupPacket& setup, std::span<uint8_t> data);
  DeviceReply InterfaceDescriptor(const HidInterfaceSpec& hid, const SetupPacket& setup,
                                  std::span<uint8_t> data) const;
  // The HID descriptor that follows the interface in the current (else the
  // first) configuration; empty when there is none.
  Bytes ConfigurationCopy(uint8_t interface) const;
  void ResetHidState();

  HidSpec spec_;
  std::map<uint8_t, uint8_t> protocol_;                               // interface -> protocol set
  std::map<std::pair<uint8_t, uint8_t>, uint8_t> idle_;               // (interface, report ID) -> duration
  std::map<std::tuple<uint8_t, uint8_t, uint8_t>, Bytes> reports_;    // (interface, type, ID) -> last report set
};

}  // namespace rigsim
