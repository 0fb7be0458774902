// A USB Type-C bridge: a chapter-9 device (descriptors from the bench file)
// whose bridge interface (class 0x12) carries a policy manager (PPM) that the
// host drives with 8-byte commands in a class request (bmRequestType 0x21,
// bRequest 0x01 SEND_PPM_COMMAND, wValue 0, wIndex the interface, wLength 8;
// another wLength or wValue stalls). The PPM does not answer in the data
// stage: each command's answer comes, after the PPM's processing time, as a
// notification on the interface's interrupt IN endpoint (the first one that
// follows the interface in the configuration).
//
// An answer is the PPM notification head (01h and three zero bytes), the
// 32-bit CCI (bits 1-7 connector change, 8-15 data length, 27 reset
// completed, 29 acknowledge command, 30 error, 31 command completed), then
// the command's data. Commands: 01h PPM_RESET (notifications off, answered
// with Reset Completed, always notified), 04h ACK_PCR_PAN (Acknowledge
// Command), 05h SET_NOTIFICATION_ENABLE (the mask in bytes 2-3), 06h
// GET_CAPABILITY (16 bytes), 07h GET_CONNECTOR_CAPABILITY (2 bytes, the
// connector's own), 10h GET_PDOS (the PDOs asked for: byte 2 the connector
// and in bit 7 its partner's, byte 3 the first, byte 4 bit 2 source or sink,
// bits 37-44 the count less one, at most seven), 12h GET_CONNECTOR_STATUS (9
// bytes) and 13h GET_ERROR_STATUS (16 bytes, the Error Information of the
// failed commands). A command with a non-zero data length byte (Error
// Information bit 2), an unknown code (bit 0) or a connector of 0 or above
// the PPM's connectors (bit 1) completes with the Error bit and no data; so
// does GET_PDOS for PDOs nobody has (no partner, or not of that kind: bit 2). Answers other than PPM_RESET's are sent only while
// Command Completed (bit 0 of the mask) is enabled. Once any notification is
// enabled the bridge also notifies when its link wakes from U3 (a connector
// change on connector 1, no data).
//
// Bench file ("model": "bridge"):
//   "bridge": { "interface": 0, "silent": false, "noWakeNotification": false,
//               "connectors": [ { "attached": "device", "accessible": true, "capability": "64 03",
//                                 "sourcePdos": "2C 91 01 26", "sinkPdos": "2C 91 01 00" }, {} ],
//               "ppm": { "connectors": 2, "capability": "<16 hex bytes>",
//                        "connectorCapability": "<2 hex bytes>", "processingMs": 1,
//                        "commandErrors": { "0x05": "0x0018" }, "silentAcknowledge": false } }
// A silent bridge accepts every command and never notifies;
// "commandErrors" makes the listed commands, once carried out, report the
// Error bit with that Error Information;
// "silentAcknowledge" leaves every ACK_PCR_PAN unanswered;
// "answerBits" ({ "0x02": "0x00000100" }) adds CCI bits to a command's answers;
// "faults" names faults of the command rules below (PpmRuleFaults).
// "failCommands" ([ { "command": "0x01", "at": 3, "as": "stall" } ]) fails a
// single command: the at-th block of that code the bridge gets (from 1, since
// it was plugged in) STALLs ("stall", not taken), ends in a transaction error
// ("error", not taken) or is taken and its answer lost ("unanswered").
// "connectors" lists the PPM's connectors from 1 on (at most the PPM's
// count; the rest have nothing attached) with the kind of partner plugged
// into each ("device": a plain USB device; "pd-source" and "pd-sink": the
// bench's PD partners, with PDOs of their own kind; "auth-responder": the
// bench's authentication responder, a PD product; "pd-device": a PD product
// without authentication; a test can also attach a "hard-reset-generator",
// a fixture that sends a PD Hard Reset when told, shown as a plain device), the connector's
// capability (else the PPM's "connectorCapability") and its PDOs (else one
// 5 V PDO for each role its capability names).
//
// PD data (bridge_pd_relay.h): when the Bridge Capability descriptor has
// the PAM bit, SEND_PD_DATA (21h, 02h, wValue 01h AUTH + target << 8, wIndex
// the interface + connector << 8) relays an authentication message to any
// connector's partner, and the PD notification (02h, the connector, 01h, the
// status) follows once the partner has answered; GET_PD_DATA (A1h, 03h)
// returns that answer. Other data kinds, connector 0 or one beyond the PPM's,
// and a bridge without PAM STALL. PD notifications are sent whatever the
// notification mask.
//
// Partner kinds beyond those above: "auth-responder" (the bench's
// authentication responder, a PD product) and "pd-device" (a PD product
// without authentication); both show as PD operation.
//
// Remote wake: a connector event (attach, detach, hard reset, power
// direction change) while the bridge's link is suspended is a wake request:
// the bench presses the bridge's wake button, so the device's remote wake
// setting decides (bench.h). A suspended bridge sends nothing on its status
// endpoint; what it has to say waits for its link to come back.
// "noConnectorWake" (fault): connector events never wake the link.
//
// GET_CONNECTOR_STATUS shows a plain device as USB Default operation, a PD
// partner as PD operation with a Request Data Object (the connector the
// provider when a sink is attached), and zero in every partner field with
// nothing attached.
//
// Connectors: a partner attached or detached on the bench sets Connect
// Change (bit 14 of the Connector Status Change) and the Connect Status of
// GET_CONNECTOR_STATUS; a Hard Reset sets PD Reset Complete (bit 7), a power
// role swap of a partner Power Direction Change (bit 12, the power direction
// of GET_CONNECTOR_STATUS turns round). A change
// whose bit is enabled in the notification mask is notified on the status
// endpoint (Connector Change Indicator = the connector, Data Length 0), one
// connector at a time: the next waits until ACK_PCR_PAN with Connector Change
// Acknowledge has cleared the changes of the notified one. PPM_RESET clears
// every connector's changes; what is attached stays.
//
// The PPM's command rules (one command at a time):
//   command        taken when                                   answer (CCI)                 outstanding until
//   PPM_RESET      always; drops the outstanding command, all   Reset Completed only         its answer is sent
//                  queued answers, the notification enable
//                  and the error information
//   CANCEL         an ordinary command is outstanding (also     Cancel Completed and         its answer is
//                  when answered but not yet acknowledged);     Command Completed; the       acknowledged
//                  else STALL                                   cancelled command sends none
//   ACK_PCR_PAN    acknowledging a command completion: an       Acknowledge Command          its answer is sent
//                  answer awaits one; connector change only:
//                  no command is being processed; else STALL
//   any other      nothing is outstanding; else STALL (the      Command Completed, its data  its answer is
//                  outstanding answer stays as it was)                                       acknowledged
// An answer not notified (Command Completed disabled) counts as sent at once.
// Reset Completed and Acknowledge Command belong to one answer only. The
// error information accumulates over failed commands until a GET_ERROR_STATUS
// has completed and been acknowledged.
#pragma once

#include <rigsim/bridge_pd_relay.h>
#include <rigsim/descriptor_device.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rigsim {

// Faults of the command rules, each named in the bench file's "faults" list.
struct PpmRuleFaults {
  bool resetWithoutResetCompleted = false;  // the reset answer lacks Reset Completed
  bool resetWithBusy = false;               // the reset answer also carries Busy
  bool resetCompletedKept = false;          // the answer after a reset keeps Reset Completed
  bool answerAfterReset = false;            // a reset does not drop the outstanding command's answer: it follows
  bool cancelWithoutCancelCompleted = false;  // the cancel answer lacks Cancel Completed
  bool answerAfterCancel = false;           // the cancelled command's answer follows the cancel answer
  bool cancelWhenIdle = false;              // CANCEL with nothing outstanding is answered
  bool cancelDuringReset = false;           // CANCEL while a reset is outstanding is answered
  bool ackAfterAck = false;                 // an acknowledgement right after an acknowledgement is answered
  bool ackAfterReset = false;               // an acknowledgement right after a reset is answered
  bool acknowledgeCommandKept = false;      // the answer after an acknowledgement keeps Acknowledge Command
  bool ackWithoutAcknowledgeCommand = false;  // the acknowledgement's answer lacks Acknowledge Command
  bool echoesDroppedAnswer = false;  // the answer a reset or cancel dropped comes after it, again after every read,
                                     // until the next command
  bool cancelDuringCancel = false;          // CANCEL while a CANCEL is outstanding is answered
  bool cancelDuringAcknowledge = false;     // CANCEL while an ACK_PCR_PAN is outstanding is answered
  bool answersWithCompletionOff = false;    // the answer to a SET_NOTIFICATION_ENABLE that turns Command
                                            // Completed off is sent all the same
  bool noConnectChangeNotification = false;  // a Connect Change is never notified, enabled or not
  bool acceptsSecondCommand = false;   // an ordinary command sent while another is outstanding is taken and
                                       // answered after it
  bool secondCommandChangesAnswer = false;  // such a command STALLs, but the outstanding answer becomes its own
  bool capabilityIgnoresDataLength = false;  // GET_CAPABILITY with a Data Length is answered as a good one
  bool connectorCapabilityIgnoresDataLength = false;  // so is GET_CONNECTOR_CAPABILITY
  bool operationModeWhenEmpty = false;  // a connector with nothing attached shows USB Default operation
  bool partnerFlagsWhenEmpty = false;   // ... or the USB partner flag
  bool pdosForConnectorZero = false;    // GET_PDOS for connector 0 answers with connector 1's PDOs
  bool partnerPdosLengthOff = false;    // a partner's PDOs come with one byte more than whole PDOs
  bool badParameterAsConnector = false;  // an invalid parameter is reported as a non-existent connector
  bool errorsNotKept = false;           // each command but GET_ERROR_STATUS starts with no error information
  bool reservedErrorBit = false;        // each failure also sets reserved Error Information bit 13
  bool notifiesAfterBusReset = false;   // a bus reset leaves Command Completed notifications enabled
  bool connectChangeAlwaysNotified = false;  // a Connect Change is notified whatever the mask
  bool hardResetWithoutResetComplete = false;  // a Hard Reset is notified, but PD Reset Complete is never set
};

// One command the PPM fails (a fault knob): the `at`-th block of `command`.
struct CommandFailure {
  enum class How : uint8_t { Stall, Error, Unanswered };
  uint8_t command = 0;
  uint32_t at = 1;
  How how = How::Stall;
};

struct PpmSpec {
  uint8_t connectors = 2;
  // GET_CAPABILITY's data; empty: a PD-capable PPM with `connectors`.
  std::vector<uint8_t> capability;
  std::array<uint8_t, 2> connectorCapability = {0x64, 0x03};  // USB 2.0, USB 3.2, Rp/Rd; provider and consumer
  uint32_t processingMs = 1;
  // Fault knob: these commands are carried out, then complete with the Error
  // bit and this Error Information.
  std::map<uint8_t, uint16_t> commandErrors;
  // Fault knob: ACK_PCR_PAN is taken but never answered.
  bool silentAcknowledge = false;
  // Knob: every answer ends with this many bytes beyond its Data Length.
  uint8_t trailingBytes = 0;
  // Fault knob: these commands' answers carry these CCI bits as well.
  std::map<uint8_t, uint32_t> answerBits;
  PpmRuleFaults faults;
  std::vector<CommandFailure> failCommands;
};

// A connector of the bridge and what is plugged into it.
struct ConnectorSpec {
  std::string attached;     // the partner's kind ("device", "pd-source", "pd-sink"); empty: nothing
  bool accessible = false;  // the operator at the bench can reach it
  // GET_CONNECTOR_CAPABILITY of this connector; none: the PPM's.
  std::optional<std::array<uint8_t, 2>> capability;
  // The connector's own PDOs; none given: one 5 V PDO for each role its
  // capability names (provider: source, consumer: sink).
  std::vector<uint32_t> sourcePdos;
  std::vector<uint32_t> sinkPdos;
};

struct BridgeSpec {
  uint8_t interface = 0;  // the bridge interface's number
  bool silent = false;    // fault: no notification at all
  bool noWakeNotification = false;  // fault: answers its commands but never tells of a wake
  bool noConnectorWake = false;     // fault: a connector event never wakes the suspended link
  PdRelaySpec pdRelay;
  PpmSpec ppm;
  std::vector<ConnectorSpec> connectors;
};

class KX_EXPORT BridgeModel : public DescriptorDevice {
 public:
  static constexpr uint8_t kPpmReset = 0x01;
  static constexpr uint8_t kCancel = 0x02;
  static constexpr uint8_t kAckPcrPan = 0x04;
  static constexpr uint8_t kSetNotificationEnable = 0x05;
  static constexpr uint8_t kGetCapability = 0x06;
  static constexpr uint8_t kGetConnectorCapability = 0x07;
  static constexpr uint8_t kGetPdos = 0x10;
  static constexpr uint8_t kGetConnectorStatus = 0x12;
  static constexpr uint8_t kGetErrorStatus = 0x13;
  static constexpr uint32_t kCommandCompleted = 1u << 31;
  static constexpr uint32_t kError = 1u << 30;
  static constexpr uint32_t kAcknowledgeCommand = 1u << 29;
  static constexpr uint32_t kResetCompleted = 1u << 27;
  static constexpr uint32_t kCancelCompleted = 1u << 26;
  static constexpr uint32_t kBusy = 1u << 28;
  static constexpr uint16_t kUnrecognizedCommand = 1u << 0;
  static constexpr uint16_t kNonExistentConnector = 1u << 1;
  static constexpr uint16_t kInvalidParameters = 1u << 2;
  static constexpr uint16_t kReservedErrorBit = 1u << 13;
  static constexpr uint8_t kWakeConnector = 1;
  static constexpr uint16_t kPdResetComplete = 1u << 7;
  static constexpr uint16_t kConnectChange = 1u << 14;
  static constexpr uint16_t kPowerDirectionChange = 1u << 12;
  static constexpr uint16_t kConnectStatus = 1u << 3;

  BridgeModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, BridgeSpec bridge,
              std::vector<FaultRule> faults = {});

  const BridgeSpec& Spec() const { return spec_; }
  // The notification endpoint's address (0 when the configuration has none).
  uint8_t NotificationEndpoint() const { return notificationEndpoint_; }
  uint16_t NotificationEnable() const { return notificationEnable_; }
  size_t QueuedNotifications() const { return queue_.size(); }
  // Every well-formed command block the host sent, in order, whether the
  // command rules took it or stalled it.
  const std::vector<std::array<uint8_t, 8>>& Commands() const { return commands_; }

  // Bench events on connector `connector` (from 1): what went wrong, if
  // anything. Partner kinds: "device", "pd-source", "pd-sink",
  // "hard-reset-generator", "auth-responder", "pd-device".
  std::optional<std::string> AttachPartner(uint8_t connector, std::string_view kind);
  std::optional<std::string> DetachPartner(uint8_t connector);
  std::optional<std::string> HardReset(uint8_t connector);
  // The partner on the connector swaps power roles with it.
  std::optional<std::string> PowerDirectionChange(uint8_t connector);
  // Whether the connector event just made gives the bridge reason to wake
  // its suspended link: a PPM notification it has to deliver, which it has
  // only for an event whose notification the host enabled. A bridge with the
  // `wakeWhenDisabled` wake knob wakes without one; one with
  // `noConnectorWake` never does.
  bool ConnectorEventsWake() const {
    return !spec_.noConnectorWake && (notifiedConnector_ != 0 || WakeKnobsOf().wakeWhenDisabled);
  }
  // The PD data relay (its record of the messages relayed).
  const PdRelay& Relay() const { return relay_; }
  // Whether the Bridge Capability descriptor has the PAM bit.
  bool PamSupported() const { return pamSupported_; }
  // The kind of partner on a connector ("" for none, nullopt for no such connector).
  std::optional<std::string> PartnerOf(uint8_t connector) const;
  // Whether the operator can reach a connector (the bench's word).
  bool Accessible(uint8_t connector) const {
    return connector >= 1 && connector <= spec_.connectors.size() && spec_.connectors[connector - 1].accessible;
  }
  // A connector's Connector Status Change bits not yet acknowledged.
  uint16_t ConnectorChanges(uint8_t connector) const;
  // A connector's own PDOs (none for no such connector).
  const std::vector<uint32_t>& ConnectorPdos(uint8_t connector, bool source) const;
  // The PDOs of a partner kind ("pd-source": source PDOs, "pd-sink": sink
  // PDOs; none for the other kind or a plain device).
  static const std::vector<uint32_t>& PartnerPdos(std::string_view kind, bool source);

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnBusReset() override;
  void OnLinkStateChanged(uint8_t linkState) override;
  DeviceReply Transfer(uint8_t endpointAddress, std::span<uint8_t> data) override;
  bool TakeTransferReadyRequest() override;
  std::optional<uint64_t> TransferReadyAtMs() const override;

 protected:
  DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data) override;
  // Queues a notification of a derived bridge's own (its bytes as sent) on
  // the status endpoint, due after `delayMs`.
  void QueueNotification(std::vector<uint8_t> bytes, uint32_t delayMs);

 private:
  struct Answer {
    uint64_t dueMs = 0;
    std::vector<uint8_t> bytes;
    uint64_t id = 0;  // the command it answers (0: an event)
  };
  // Where the command last taken stands.
  enum class Stage : uint8_t { Idle, Processing, AwaitingAck };

  // Whether the command rules take this command now (else it STALLs).
  bool Admits(std::span<const uint8_t> block) const;
  // Carries out a command the rules took and queues its answer.
  void Take(std::span<const uint8_t> block);
  // Queues the current command's answer (when notified) and sets its stage.
  void Reply(uint32_t cci, std::span<const uint8_t> data, bool always, bool awaitsAck);
  // A faulty PPM's: the outstanding answer becomes that of `block`.
  void ReplaceOutstandingAnswer(std::span<const uint8_t> block);
  // Drops the answer of the command just taken (a knob): it never comes.
  void LoseAnswer();
  // Queues a copy of an earlier answer (a faulty PPM's).
  void Requeue(const std::vector<uint8_t>& bytes);

  DeviceReply PpmCommand(const SetupPacket& setup, std::span<const uint8_t> block);
  // SEND_PD_DATA and GET_PD_DATA (bridge_pd_relay.cpp); none for another request.
  std::optional<DeviceReply> PdData(const SetupPacket& setup, std::span<uint8_t> data);
  // The CCI and data of one command's answer; records a failure's Error Information.
  std::pair<uint32_t, std::vector<uint8_t>> Execute(std::span<const uint8_t> block);
  // A command that passed the checks, carried out.
  std::pair<uint32_t, std::vector<uint8_t>> Carry(std::span<const uint8_t> block);
  // Queues a notification; false when none is sent (silent, full, no endpoint).
  bool Notify(uint32_t cci, std::span<const uint8_t> data, uint32_t delayMs, uint64_t id = 0);
  void ResetPpm();
  // The connector state of a bench event, or why there is none.
  std::optional<std::string> CheckConnector(uint8_t connector) const;
  // Notifies the first connector with an enabled change, unless a connector
  // change awaits its acknowledgement.
  void NotifyConnectorChange();
  std::vector<uint8_t> ConnectorStatus(uint8_t connector) const;
  // GET_PDOS: the PDOs asked for, or the Error Information of a refusal.
  std::pair<uint16_t, std::vector<uint8_t>> Pdos(std::span<const uint8_t> block) const;

  struct ConnectorState {
    std::string partner;
    uint16_t changes = 0;
    bool swapped = false;  // the power roles turned round since the partner came
  };

  BridgeSpec spec_;
  uint8_t notificationEndpoint_ = 0;
  uint16_t notificationEnable_ = 0;
  uint16_t errorInformation_ = 0;
  uint8_t linkState_ = 0;
  std::deque<Answer> queue_;
  uint8_t current_ = 0;  // the command last taken
  Stage stage_ = Stage::Idle;
  bool currentAwaitsAck_ = false;
  uint64_t currentId_ = 0;
  uint64_t nextId_ = 1;
  std::vector<uint8_t> currentBytes_;  // the current command's answer
  std::vector<uint8_t> echo_;          // what a faulty PPM keeps sending
  uint32_t carried_ = 0;  // CCI bits a faulty PPM keeps into the next answer
  std::vector<std::array<uint8_t, 8>> commands_;
  std::map<uint8_t, uint32_t> received_;  // blocks of each code received so far
  std::vector<ConnectorState> connectors_;  // connector n at n - 1
  uint8_t notifiedConnector_ = 0;           // its change awaits the acknowledgement
  bool pamSupported_ = false;
  PdRelay relay_;
};

}  // namespace rigsim
