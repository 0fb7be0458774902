// A personal healthcare device: a chapter-9 device (descriptors from the
// bench file) with one PHDC interface (class 0Fh) whose 11073 agent talks
// over the interface's first Bulk-IN and Bulk-OUT endpoints.
//
// Class requests to the PHDC interface:
//   SET_FEATURE / CLEAR_FEATURE(FEATURE_PHDC_METADATA) (bmRequestType 21h,
//   wLength 0) switch the meta-data message preamble feature when the class
//   function descriptor announces it (bmCapability bit 0): SET_FEATURE only
//   with wValue 0101h, CLEAR_FEATURE only with 0001h. Without the feature,
//   for any other wValue, and for any undefined class request, they stall
//   and change nothing.
//   Get Data Status (bmRequestType A1h, bRequest 0, wValue 0, wLength 2)
//   answers the 2-byte bitmap of the endpoints holding data (bit n: endpoint
//   number n): the Bulk-IN endpoint's bit while the agent has a message queued.
//   Any other wValue stalls and changes nothing.
// A class request to another interface stalls. The feature is off after
// power-up and after every bus reset.
//
// The agent, scripted from MDER messages of the bench (it builds none): it
// queues its association request on Bulk-IN when it is configured, after an
// abort and after a bus reset. It tells the manager's messages apart by their
// APDU choice (and, in a data APDU, the choice of the data message): an
// association response (E3h) associates it, and it then queues its event
// report; an abort (E6h) ends the association; an MDS Get (a data APDU with
// roiv-cmip-get, 0103h) is answered with the MDS answer, the Get's invoke id
// copied in. With the feature on, each message it sends on Bulk-IN is one
// transfer behind a preamble of its own announcing 1, and on Bulk-OUT a
// valid preamble is due first: 20 bytes or more with the signature,
// bNumTransfers not 0, version 01h and one bit of bits 0-5 alone in
// bmLatencyReliability. It covers bNumTransfers packets of wMaxPacketSize
// (a transfer of n bytes counts n / wMaxPacketSize rounded up); then the
// next preamble is due. A transfer that should be a valid preamble and is
// not is taken and halts Bulk-OUT: the transfers after it stall until
// CLEAR_FEATURE(ENDPOINT_HALT), after which a preamble is due again, the
// feature still on. With the feature off, a Bulk-OUT transfer beginning
// with the signature is taken and ignored. Once associated it
// sends its interrupt message (when the bench gives one) once on the
// interface's first Interrupt-IN endpoint, never behind a preamble.
//
// Bench file ("model": "phdc"):
//   "phdc": { "associationRequest": "file", "mdsAnswer": "file", "eventReport": "file",
//             "interruptMessage": "file", "endlessReports": false, "preambleWhenOff": false,
//             "preambleOnMdsAnswer": false, "featureToggles": false, "neverAsks": false,
//             "dataBeforeResponse": false, "dataStatusZero": false, "dataStatusAnyValue": false,
//             "dataStatusAnyInterface": false, "stalledClearSwitchesOff": false,
//             "takesMissingPreamble": false, "anyLatencyBits": false,
//             "zeroTransfersAsOne": false, "haltClearDropsFeature": false,
//             "plainAnswersAfterFirst": false, "answerPreambleAnnouncesZero": false }
// The files (relative to the bench file) hold the messages as hex bytes, any
// text from "#" to the end of a line being a comment. Knobs of a faulty agent:
// endlessReports (every answered event report is followed by another one),
// preambleWhenOff (a preamble before each data message with the feature off),
// preambleOnMdsAnswer (a preamble before its MDS answer whatever the feature),
// featureToggles (SET_FEATURE and CLEAR_FEATURE each flip the feature),
// neverAsks (it never sends its association request), dataBeforeResponse
// (Get Data Status shows the Bulk-IN endpoint while it awaits the association
// response), dataStatusZero (Get Data Status always answers 0),
// dataStatusAnyValue and dataStatusAnyInterface (Get Data Status answers
// whatever its wValue, or whatever interface its wIndex names),
// stalledClearSwitchesOff (a CLEAR_FEATURE with another wValue stalls but
// switches the feature off), takesMissingPreamble (a Bulk-OUT message where
// a preamble is due is taken as if one had come), anyLatencyBits (a
// preamble's bmLatencyReliability is not checked), zeroTransfersAsOne (a
// preamble announcing 0 is taken as announcing 1), haltClearDropsFeature
// (clearing the Bulk-OUT halt switches the feature off),
// plainAnswersAfterFirst (MDS answers after the first since the feature
// went on come without a preamble), answerPreambleAnnouncesZero (MDS answers
// come behind a preamble announcing 0).
#pragma once

#include <rigsim/descriptor_device.h>

#include <platform/export.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace rigsim {

struct PhdcAgentSpec {
  Bytes associationRequest;
  Bytes mdsAnswer;    // bytes 6 and 7 take the invoke id of the Get it answers
  Bytes eventReport;  // a confirmed event report, sent once associated
  Bytes interruptMessage;  // sent once on Interrupt-IN after each association
  bool endlessReports = false;
  bool preambleWhenOff = false;
  bool preambleOnMdsAnswer = false;
  bool featureToggles = false;
  bool neverAsks = false;
  bool dataBeforeResponse = false;
  bool dataStatusZero = false;
  bool dataStatusAnyValue = false;
  bool dataStatusAnyInterface = false;
  bool stalledClearSwitchesOff = false;
  bool takesMissingPreamble = false;
  bool anyLatencyBits = false;
  bool zeroTransfersAsOne = false;
  bool haltClearDropsFeature = false;
  bool plainAnswersAfterFirst = false;
  bool answerPreambleAnnouncesZero = false;
};

// The bytes of an annotated hex text ("E2 00  # aarq"); nothing on a bad digit.
KX_EXPORT std::optional<Bytes> ParseAnnotatedHex(std::string_view text);

class KX_EXPORT PhdcModel : public DescriptorDevice {
 public:
  PhdcModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, PhdcAgentSpec agent = {},
            std::vector<FaultRule> faults = {});

  bool PreambleEnabled() const { return preamble_; }
  bool Associated() const { return associated_; }
  uint16_t DataStatus() const;
  // The manager's messages the agent took, in order (preambles not counted).
  const std::vector<Bytes>& Received() const { return received_; }
  // What the host did to the function, in order: "request TT RR VVVV IIII"
  // for each class request (bmRequestType, bRequest, wValue, wIndex in hex),
  // "preamble" for each preamble taken on Bulk-OUT (with the feature off too), "message CC" for each
  // message handed to the agent (its first byte).
  const std::vector<std::string>& Record() const { return record_; }
  uint8_t BulkIn() const { return bulkIn_; }
  uint8_t BulkOut() const { return bulkOut_; }
  uint8_t InterruptIn() const { return interruptIn_; }
  // Whether the interrupt message is still to be sent.
  bool InterruptPending() const { return interruptPending_; }

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnBusReset() override;
  DeviceReply Control(const SetupPacket& setup, std::span<uint8_t> data) override;
  DeviceReply Transfer(uint8_t endpointAddress, std::span<uint8_t> data) override;
  bool TakeTransferReadyRequest() override;

 protected:
  DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data) override;

 private:
  struct Outgoing {
    Bytes message;
    bool preambleSent = false;
    bool forcePreamble = false;  // preceded by a preamble whatever the feature
    bool noPreamble = false;     // sent bare whatever the feature
    uint8_t announced = 1;       // the bNumTransfers of its preamble
  };

  void FindEndpoints();
  void RestartAgent();
  void Queue(Outgoing message);
  DeviceReply ClassRequest(const SetupPacket& setup, std::span<uint8_t> data);
  DeviceReply SendOnBulkIn(std::span<uint8_t> data);
  DeviceReply TakeOnBulkOut(std::span<const uint8_t> data);
  bool ValidPreamble(std::span<const uint8_t> data) const;
  void Handle(std::span<const uint8_t> message);

  PhdcAgentSpec agent_;
  uint8_t interface_ = 0;
  uint8_t capability_ = 0;
  uint8_t bulkIn_ = 0;
  uint8_t bulkOut_ = 0;
  uint8_t interruptIn_ = 0;
  uint16_t outMaxPacket_ = 64;
  uint8_t inLatency_ = 0x08;
  bool preamble_ = false;
  bool associated_ = false;
  bool ready_ = false;
  bool interruptPending_ = false;
  uint32_t packetsAnnounced_ = 0;  // of the message a received preamble announced
  uint32_t answersSinceFeatureOn_ = 0;
  std::deque<Outgoing> queue_;
  std::vector<Bytes> received_;
  std::vector<std::string> record_;
};

}  // namespace rigsim
