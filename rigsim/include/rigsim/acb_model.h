// An authentication compliance bridge (ACB): a USB Type-C bridge (device
// class DCh, subclass 02h, with its class-12h bridge interface) that carries
// authentication messages to the product on its connector 1 and measures how
// long the product takes to answer.
//
// Requests of its own (to the device, wIndex 0): class F0h timing reports on
// (wValue 1) or off, F1h unchunked extended messages supported (wValue 1) or
// not, F3h the cable's port partner (0 PD 3.0, 1 Rd only); vendor 59h reads
// 4 bytes, its version (low 16 bits) and specification number (high 16).
// SEND_PD_DATA (21h, 02h, wValue 01h + target << 8, wIndex interface +
// connector << 8) relays the message to the partner at that target;
// GET_PD_DATA (A1h, 03h) returns the partner's last answer there. Each relayed
// message is followed on the status endpoint by the PD notification (02h,
// connector, 01h AUTH, status: 00h answered, 01h the partner does not
// support authentication, 80h nothing attached there or no answer) and,
// while timing reports are on, by the timing notification (F0h, the reported
// milliseconds little-endian, bit 0 of the last byte Chunked). Both come once
// the partner's response time has passed; a knob says which comes first.
//
// Bench file ("model": "acb", with "bridge" as for a bridge):
//   "acb": { "uut": "SOP", "rdOnlyPartner": false, "timingFirst": false,
//            "stallsVersion": false, "stallsPdDataRead": false, "version": "0x01000100",
//            "partners": { "SOP": { responder }, "SOP'": { responder } },
//            "kinds": ["source", "sink", "cable", "usb"],
//            "samples": [ { responder }, ... ],
//            "usbAuth": { "stallMs": 1, "takesAuthInWhenConfigured": false, "takesAuthOutOfLength": 0 } }
// "uut" and "rdOnlyPartner" are what the operator at the bench sees: which
// target the product under test is and what partner a cable has; "kinds" is
// what the operator knows the product to be (a PD source or sink, a cable, a
// USB product); "samples" are further samples of the product, each a
// responder given as changes to the product's, which the operator plugs in
// one after the other in place of the product at "uut". A responder
// (auth_responder.h):
//   { "slots": { "0": { "root": "<DER file>", "certificates": ["<DER file>", ...],
//                       "key": "<32-byte raw scalar file>" } },
//     "capabilities": 1, "responseMs": 10, "digestsMs": 0, "chunked": true,
//     "authenticates": true, "wrongDigests": [0], "digestsReversed": false,
//     "digestsChange": false, "digestsMissing": 0, "lengthFields": { "0": 36 },
//     "chainsSwapOnReconnect": false, "challengeMaskFlip": 0, "challengeSlotFlip": 0,
//     "contextHash": false, "signatureBitFlip": false, "signatureMsbFirst": false,
//     "refusesReserved": ["GET_DIGESTS", "GET_CERTIFICATE", "CHALLENGE"], "servesOutOfRange": false,
//     "digestsForReservedType": false, "certificateForEmptySlot": false, "challengesEmptySlots": false,
//     "acceptsVersion": 0, "unsupportedParam2": 1, "certificateErrorAfterChallenge": false,
//     "certificateMs": 0, "certificateUnchunked": false, "usbContextHashZero": false }
// ("contextHashConfigurations": 0 to 255 hashes only that many configurations;
// not given: all)
#pragma once

#include <rigsim/auth_responder.h>
#include <rigsim/bridge_model.h>

#include <array>
#include <memory>
#include <optional>

namespace rigsim {

// The ACB as a USB device with authentication of its own (the standard
// requests AUTH_IN, 80h 18h, and AUTH_OUT, 00h 19h, wValue 0001h, wIndex
// 0100h): in the Default and Configured states, and whenever wLength does
// not fit the message (AUTH_OUT: 4, 8 or 36 bytes as its type 81h, 82h or 83h
// says; AUTH_IN: 4 to 260 bytes), it refuses one with a STALL after
// `stallMs`. In the Addressed state a fitting AUTH_OUT goes to the product
// at "uut" and the next AUTH_IN reads its answer (a DIGESTS when none waits).
struct UsbAuthSpec {
  uint32_t stallMs = 1;
  // Faults.
  bool takesAuthInWhenConfigured = false;  // a fitting AUTH_IN answered in the Configured state
  uint16_t takesAuthOutOfLength = 0;       // an AUTH_OUT of this wLength taken whatever it carries (0: none)
};

struct AcbSpec {
  std::array<std::optional<AuthResponderSpec>, 3> partners;  // SOP, SOP', SOP''
  uint8_t uutTarget = 0;
  bool rdOnlyPartner = false;
  bool timingFirst = false;    // the timing notification before the PD notification
  bool stallsVersion = false;  // fault: the version request stalls
  bool stallsPdDataRead = false;  // fault: GET_PD_DATA stalls
  uint32_t version = 0x01000100;
  // What the operator knows of the product: a PD source, a PD sink, a cable,
  // a USB product (the order of the product-kind list).
  std::array<bool, 4> kinds{};
  std::vector<AuthResponderSpec> samples;  // further samples of the product, in order
  UsbAuthSpec usbAuth;
};

class KX_EXPORT AcbModel : public BridgeModel {
 public:
  static constexpr uint8_t kConnector = 1;

  AcbModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, BridgeSpec bridge, AcbSpec acb,
           std::vector<FaultRule> faults = {});

  const AcbSpec& Acb() const { return acb_; }
  bool TimingEnabled() const { return timing_; }
  bool Unchunked() const { return unchunked_; }
  uint8_t CableTestMode() const { return cableMode_; }
  AuthResponder* Partner(uint8_t target) const { return target < 3 ? partners_[target].get() : nullptr; }
  // The operator pulls the product from the connector and plugs it in again.
  void ReconnectPartner();
  // The operator pulls the product from the connector and plugs in its next
  // sample there (the same product again when there is none left).
  void NextSample();
  // Every AUTH_IN and AUTH_OUT it was sent, in order (an AUTH_OUT with its data).
  struct UsbAuthRecord {
    SetupPacket setup;
    std::vector<uint8_t> data;
  };
  const std::vector<UsbAuthRecord>& UsbAuthRequests() const { return usbAuthRequests_; }
  // Every message relayed, (target, bytes), in order.
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& Relayed() const { return relayed_; }

 protected:
  DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data) override;

 private:
  DeviceReply SendPdData(const SetupPacket& setup, std::span<const uint8_t> data);
  // The standard authentication requests to the ACB itself (acb_usb_auth.cpp).
  static bool IsUsbAuthRequest(const SetupPacket& setup);
  DeviceReply UsbAuth(const SetupPacket& setup, std::span<uint8_t> data);
  // The descriptors it presents now, read through its own answers.
  PresentedDescriptors Presented();
  void GiveDescriptorSource(AuthResponder& partner);
  DeviceReply GetPdData(const SetupPacket& setup, std::span<uint8_t> data);

  AcbSpec acb_;
  std::array<std::unique_ptr<AuthResponder>, 3> partners_;
  std::array<std::vector<uint8_t>, 3> answers_;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> relayed_;
  bool timing_ = false;
  bool unchunked_ = false;
  uint8_t cableMode_ = 0;
  size_t nextSample_ = 0;
  std::vector<uint8_t> usbAnswer_;
  std::vector<UsbAuthRecord> usbAuthRequests_;  // the product's answer to the last AUTH_OUT taken
};

}  // namespace rigsim
