// A USB Power Delivery device: a chapter-9 device (descriptors from the bench
// file) with batteries that the bench can remove and insert.
//
// Requests it takes besides the chapter-9 ones:
//   GET_BATTERY_STATUS (class request 15h to the device, wIndex the battery
//   ID): 8 bytes: bBatteryAttributes (0 while the battery is removed),
//   bBatterySOC, bBatteryStatus, bRemoteWakeCapStatus (the wake events
//   enabled by the battery wake mask), wRemainingOperatingTime and
//   wRemainingChargeTime. An unknown battery ID stalls.
//   SET_FEATURE(BATTERY_WAKE_MASK) (selector 40, wIndex the mask, bits 2:0):
//   sets the mask.
//   SET_FEATURE(CHARGING_POLICY) (selector 54, wIndex 0 to 3): taken when the
//   PD capability of its BOS set announces the feature (bmAttributes bit 5);
//   stalls otherwise and for any other policy.
// The mask and the policy are cleared at power-up and at a bus reset.
//
// Inserting a battery while its link is suspended, with the mask's
// battery-present event (bit 0) enabled and remote wake enabled (on a USB 2
// link the device feature; on a SuperSpeed link function remote wake of
// interface 0), wakes the link as the wake button does. A device whose
// battery it cannot run without is removed answers nothing until the
// battery is back.
//
// Bench file ("model": "pd"):
//   "pd": { "batteries": [ { "id": 1, "detachable": true, "reachableWithout": true,
//                            "attributes": 1, "soc": 80, "status": 0,
//                            "operatingMinutes": 600, "chargeMinutes": 30 } ],
//           "statusLength": 8, "extraWakeStatus": 0, "mirrorsWakeMask": true,
//           "wakesOnInsertion": true }
// Knobs of a faulty device: statusLength (how many bytes the status answers,
// at most 8), extraWakeStatus (bits always set in bRemoteWakeCapStatus),
// mirrorsWakeMask false (the mask is taken but never reported), and
// wakesOnInsertion false (an inserted battery never wakes the link).
#pragma once

#include <rigsim/descriptor_device.h>

#include <platform/export.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace rigsim {

struct PdBattery {
  uint8_t id = 1;
  bool detachable = false;
  bool reachableWithout = true;  // the device stays on the bus without it
  uint8_t attributes = 1;        // bBatteryAttributes while attached
  uint8_t soc = 80;
  uint8_t status = 0;
  uint16_t operatingMinutes = 600;
  uint16_t chargeMinutes = 30;
  bool attached = true;
};

struct PdDeviceSpec {
  std::vector<PdBattery> batteries;
  uint32_t statusLength = 8;
  uint8_t extraWakeStatus = 0;
  bool mirrorsWakeMask = true;
  bool wakesOnInsertion = true;
};

class KX_EXPORT PdModel : public DescriptorDevice {
 public:
  PdModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, PdDeviceSpec pd = {},
          std::vector<FaultRule> faults = {});

  uint8_t WakeMask() const { return wakeMask_; }
  std::optional<uint8_t> ChargingPolicy() const { return policy_; }
  const std::vector<PdBattery>& Batteries() const { return pd_.batteries; }
  // Removes or inserts a battery; false when the device has no battery of
  // that ID. An insertion that should wake the link sets `wake`.
  bool SetBatteryAttached(uint8_t id, bool attached, bool& wake);
  // A battery the device cannot run without is removed.
  bool Unpowered() const;

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnBusReset() override;
  DeviceReply Control(const SetupPacket& setup, std::span<uint8_t> data) override;

 protected:
  DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data) override;

 private:
  PdBattery* Find(uint8_t id);
  bool AnnouncesChargingPolicy() const;

  PdDeviceSpec pd_;
  uint8_t wakeMask_ = 0;
  std::optional<uint8_t> policy_;
};

}  // namespace rigsim
