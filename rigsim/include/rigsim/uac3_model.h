// A USB Audio Device Class 3.0 device: a chapter-9 device whose
// configurations hold audio functions. What it knows of its entities and of
// the controls they declare it reads from the AudioControl block of the
// configuration it runs in (at the offsets the class defines), never from
// the bench file, so a faulty descriptor is a faulty device throughout.
//
// It answers, on its AudioControl interface (UAC 3.0, 5.2):
// - Get High Capability Descriptor (0x06): the first wLength bytes of the
//   descriptor of that wDescriptorID; a cluster also on the AudioStreaming
//   interface whose AS interface descriptor names it. An unknown ID or
//   interface, an entity byte in wIndex, a SET and the endpoint recipient
//   STALL.
// - CUR (0x01) and RANGE (0x02) of the controls it models, one table entry
//   per entity, selector and channel: its size, what its bit pair in
//   bmControls declares (0b00 absent, 0b11 host programmable, otherwise read
//   only), its value and its sub-ranges. SET CUR takes a value of the
//   control's size inside a sub-range and STALLs for a read-only control;
//   SET RANGE, RANGE of a CUR-only control and unknown entities, selectors
//   or channels STALL. Modelled: the Selector Unit's Selector Control (CUR
//   only, 1 to bNrInPins), the Up/Down-mix Processing Unit's Mode Select
//   Control (CUR only, 1 to bNrModes), the Stereo Extender's Width (0 to
//   255), one Mixer Control per mixer control number (programmable where
//   bmMixerControls sets its bit; silence, 0x8000, also taken), the
//   parametric equalizer section's and dynamic range compressor's
//   controls of every channel, the Clock Selector Control (CUR only, 1 to
//   bNrInPins), the clock multiplier's Numerator and Denominator (1 to
//   65535), the clock source's Sampling Frequency (8 kHz to 768 kHz, 48 kHz
//   at power-up) and Clock Validity (read-only, CUR only: valid), and the
//   thirteen Feature Unit
//   Controls of every channel its bmaControls declare (UAC 3.0, 5.2.1.9:
//   Mute, Automatic Gain, Bass Boost, Loudness and Phase Inverter CUR only;
//   Volume, Bass, Mid, Treble, Graphic Equalizer, Delay, Input Gain and
//   Input Gain Pad with a RANGE; Volume also takes silence, 0x8000).
//   Beside those: an effect unit's Enable Control (master channel only,
//   CUR only, enabled at power-up); the Underflow and Overflow Controls
//   (read-only booleans, CUR only, cleared by their read; a knob raises
//   them) that the bmControls of terminals, mixers (per mixer control
//   number), up/down-mix and stereo extender units, effect units (per
//   channel) and extension units declare; a terminal's Overload Control
//   (read only, FALSE) and Insertion Control (bSize, then one bit per
//   connector of the Connectors descriptor it names, set while plugged);
//   and the Latency Control of every terminal and unit (4 bytes in ns,
//   read only, CUR only) when the header's bmControls declare it.
//   A BADD function has the fixed entities of its profile instead (BADD
//   3.0): Mute and Volume of feature units 2, 5 and 7 as the profile has
//   them, mixer unit 8 of the headsets, clock source 9 (48 kHz, read only),
//   the headset adapter's Insertion Control on terminals 3 and 4, and the
//   Latency Control of the profile's terminals, feature units and mixer.
//   Every other class request STALLs.
// And, on each AudioStreaming interface (entity 0), the controls its class-
// specific AS interface descriptors declare (UAC 3.0, 5.2.2.1), all
// read-only and CUR only: Active Alternate Setting (the setting selected),
// Valid Alternate Settings (bSize, then a bitmap of the settings that can
// carry their clock's current frequency; setting 0 always can) and Audio
// Data Format (8 bytes: the bmFormats of the selected setting, of the first
// setting with an AS interface descriptor while setting 0 is selected). A
// SET CUR that a faulty profile lets through is acknowledged and changes
// nothing.
// On each isochronous data endpoint (recipient endpoint, wIndex its number
// with or without the direction bit), the controls its class-specific
// endpoint descriptor declares (UAC 3.0, 5.2.2.2; after the SuperSpeed
// companion at SuperSpeed): Pitch, Data Overrun and Data Underrun, one byte
// each, CUR only and 0; they are read-only here (a programmable Pitch is
// not modelled, its SET CUR STALLs).
// Bandwidth: a setting carries its clock when one service interval of
// samples (frequency x bSubslotSize x the channels of its cluster, rounded
// up) fits its isochronous data endpoint (wMaxPacketSize with its extra
// transactions; the SuperSpeed companion's wBytesPerInterval), and never
// more than 1023 bytes at full speed or 1024 at high speed. The frequency is
// its terminal's clock followed through selectors (the selected pin) and
// multipliers (Numerator over Denominator); the cluster is the one its AS
// interface descriptor names, else its linked input terminal's, else one
// channel; the data endpoint is its first isochronous endpoint that is not
// an explicit feedback endpoint, wherever that one is listed. When a SET CUR
// leaves an interface's selected setting unable to carry its clock, the
// interface falls back to setting 0 (UAC 3.0, 5.2.2.1.1).
// INTEN (0x04, wValue 0) of every entity of an AudioControl interface: one
// byte, 1 at power-up, SET takes 0 and 1; an unknown entity or interface,
// or a descriptor of no entity subtype, STALLs. MEM (0x03) STALLs: no
// entity has a memory space here. The AudioControl interface's interrupt
// endpoint stays silent (NAK) unless a faulty profile sends a message after
// INTEN writes.
// Values return to their defaults at power-up and bus reset.
//
// Streaming: once SET_INTERFACE selects an AudioStreaming setting with an
// isochronous data endpoint, its IN endpoint sends one packet per service
// interval (silence, as much as the endpoint carries) and its OUT endpoint
// takes what the host sends (a feedback endpoint's rate value is not
// modelled: it stalls). A setting whose AS interface descriptor
// declares auxiliary protocols (bmAuxProtocols not 0) starts each packet
// with its SIP framing (UAC 3.0 audio data formats, 2.4): flags 0x0001 (a
// Header follows), wHeaderLength 4 and one SubHeader {4, 0, bOffset 0, 0}.
//
// Bench file ("model": "uac3"):
//   "uac3": {
//     "highCapability": [ { "configuration": 2, "id": 1, "hex": "0D 00 26 00 01 00 02 ..." } ],
//     "endpointControls": [ { "configuration": 2, "endpoint": 1, "selector": 1, "cur": "02", "range": "..." } ],
//     "controls": [ { "configuration": 2, "entity": 5, "selector": 1, "channel": 0,
//                     "cur": "02", "range": "01 00 01 02 01",
//                     "setCur": "refused" } ],   // overrides of the learned table
//   ("raised": true: an Underflow or Overflow Control reports a fault until read)
//   ("setCur": "refused" or "anything", see Uac3SetCur)
//     "stream": { "sipFlags": 0, "subHeaderOffset": 16, "outStalls": true },  // faults; defaults a good device's
//     "inten": { "refused": [ 9 ], "powerUp": 0, "takesAnyValue": true, "getRefused": [ 12 ],
//                "raisesInterrupt": true },   // refused: no fault; the others faults
//     "memoryAnswered": true,  // faulty: answers MEM to any entity
//     "noFallback": true,      // faulty: keeps a setting that cannot carry its clock
//     "validBitsKept": true,   // faulty: marks every setting valid whatever the clock
//     "unplugged": [ 4 ],   // adapter terminals whose connector is out
//     "power": { "baseCurrentMa": 30, "interruptAfterSet": true, "statesLostOnSuspend": true,
//                "domains": [ { "configuration": 2, "id": 50, "recoveryUs": [2000, 5000],
//                               "currentMa": [120, 40, 10], "initialState": 3, "answersRange": true } ] },
//     "answerLengths": [ { "request": 1, "entity": 2, "selector": 5, "shortBy": 4 } ],  // or "longBy": 1
//     "misaddressed": [ { "request": 6, "anyInterface": true, "anyEntity": true, "endpoint": true } ]
//   }
// The knobs, each with what a real device does that it plays (a good device
// leaves every one at its default):
// - highCapability, strings: the firmware's tables; a wrong byte in them is a
//   device that ships a faulty descriptor (strings[].descriptorType: a string
//   served with another descriptor type).
// - controls[].cur: a control that reports another value than the class
//   allows (a wrong power-up default, a value outside its range).
// - controls[].range: a RANGE block served as given: sub-ranges out of
//   order or overlapping, or a CUR-only control that answers RANGE.
// - controls[].setCur: "refused", a programmable control whose write was
//   never implemented (every SET CUR STALLs); "anything", firmware that does
//   not validate what it is sent (also on a read-only control).
// - controls[].raised: an Underflow or Overflow Control raised since power-up
//   (a processing stage that clipped); no fault by itself.
// - endpointControls: a data endpoint's Pitch, Data Overrun or Data
//   Underrun reading another value, or answering RANGE.
// - inten.refused: entities without interrupt support (no fault);
//   inten.powerUp: an Interrupt Enable default other than 1; takesAnyValue:
//   firmware that takes SET INTEN of 2; getRefused: a GET INTEN the firmware
//   forgot; raisesInterrupt: firmware that reports the host's own write.
// - memoryAnswered: firmware that answers a Memory request for any entity ID.
// - stream.sipFlags, stream.subHeaderOffset: an encoder that frames its SIP
//   packets wrongly; stream.outStalls: an OUT endpoint that refuses its data.
// - noFallback: a function that keeps a setting its bandwidth can no longer
//   carry; validBitsKept: one that marks every setting valid whatever its
//   clock.
// - unplugged: connectors pulled out (no fault: the real state of a jack).
// - power (below): slow power domains, a meter that does not drop, a domain
//   that reports an undefined state or answers RANGE, a status interrupt
//   after the host's own change, states lost over a suspend.
// - answerLengths: firmware that ends a class GET request's data stage
//   early (a GET CUR acknowledged with no data, or a 2-byte answer to a
//   4-byte control), or that sends past wLength (a RANGE block or High
//   Capability descriptor written whole whatever the host asked, which the
//   host controller sees as babble).
// - misaddressed: firmware that does not look at wIndex's interface byte
//   (answers on interface numbers it does not have), at its entity byte
//   (a High Capability request with an entity, a control of an entity it
//   does not have), or at the recipient bits (a request to an endpoint
//   served as one to its AudioControl interface), where the class asks for a
//   STALL.
// - The base's "faults" (FaultRule) make a chosen request STALL, be
//   acknowledged with zeros, run into its time-out, answer short or end in
//   another error: a request the function must STALL that times out or ends
//   in a transaction error instead.
// Power domains: a full function's from its power domain descriptors, a
// BADD function's by profile (10 for what plays to the user, 11 for what
// captures; Generic I/O by its data endpoints). Their Power Domain Control
// (selector 2, channel 0, CUR only): GET CUR reads the state 0 to 2, SET CUR
// 0 to 2 moves it (3 and above STALL), RANGE STALLs. A return to D0 from D1
// or D2 takes the domain's recovery time, during which GET CUR still reads
// the old state. States survive a suspend and go back to D0 on a bus reset.
// The AudioControl interrupt endpoint NAKs: the function never reports a
// change the host made itself.
// "configuration" is the index of the configuration in the device's list.
#pragma once

#include <rigsim/descriptor_device.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace rigsim {

namespace uac3power {
class PowerDomains;
}

struct Uac3HighCapability {
  uint8_t configuration = 0;  // index in the device's list
  uint16_t id = 0;
  Bytes bytes;
};

// How a control answers SET CUR: as the class says, never (a programmable
// control that refuses every value), or always, whatever the value and the
// control's attributes (a faulty device that does not look).
enum class Uac3SetCur : uint8_t { AsDeclared, Refused, Anything };

struct Uac3ControlOverride {
  uint8_t configuration = 0;
  uint8_t entity = 0;
  uint8_t selector = 0;
  uint8_t channel = 0;
  std::optional<Bytes> cur;    // the value answered (and its size)
  std::optional<Bytes> range;  // the RANGE block answered, as the device sends it (a CUR-only control too)
  std::optional<Uac3SetCur> setCur;
  // An Underflow or Overflow Control raised since power-up (its read
  // clears it); a `cur` instead is a value the device keeps.
  bool raised = false;
};

// A class-specific string of the AudioControl interface (and, for the ID of
// its iInterface, the text of that standard string): served as wLength,
// bDescriptorType (CS_STRING, 0x23, unless a faulty profile says other),
// bDescriptorSubtype 0, then the text.
struct Uac3String {
  uint8_t configuration = 0;
  uint16_t id = 0;
  std::string text;
  uint8_t descriptorType = 0x23;
};

// The streaming knobs: the defaults are a good device's; a faulty profile
// changes one.
struct Uac3Stream {
  uint16_t sipFlags = 0x0001;    // the SIP descriptor flags of every packet
  uint8_t subHeaderOffset = 0;   // its SubHeader's bOffset (0 to 15)
  bool outStalls = false;        // the OUT data endpoints refuse every packet
};

// An override of a data endpoint's control (entity: the endpoint number).
struct Uac3EndpointOverride {
  uint8_t configuration = 0;
  uint8_t endpoint = 0;  // the endpoint number, without its direction bit
  uint8_t selector = 0;
  std::optional<Bytes> cur;
  std::optional<Bytes> range;  // a RANGE block answered (the controls have none)
};

// The Interrupt Enable attribute (INTEN, UAC 3.0 5.2.1): supported by every
// entity (1 at power-up, takes 0 and 1, refuses other values) unless a knob
// says otherwise; the faults of a profile.
struct Uac3Inten {
  std::vector<uint8_t> refused;     // entities that STALL every INTEN request (no fault: not supported)
  uint8_t powerUp = 1;              // the value at power-up and bus reset
  bool takesAnyValue = false;       // SET INTEN of 2 taken
  std::vector<uint8_t> getRefused;  // entities that STALL GET INTEN and still take SET INTEN
  bool raisesInterrupt = false;     // each INTEN write sends a message on the interrupt endpoint
};

// A power domain's bench values: the time it takes back to D0 from D1 and
// from D2, and the current it adds to the meter's reading in D0, D1 and D2.
// The defaults are a good domain's: back well within any limit a descriptor
// or BADD gives (12.8 ms from D1, 25.6 ms from D2 at the smallest the bench
// declares), and each lower state drawing less.
struct Uac3PowerDomain {
  uint8_t configuration = 0;  // index in the device's list
  uint8_t id = 0;
  std::array<uint32_t, 2> recoveryUs = {2000, 5000};
  std::array<uint32_t, 3> currentMa = {120, 40, 10};
  std::optional<uint8_t> initialState;  // faulty: reads this until the host first sets a state
  bool answersRange = false;            // faulty: answers GET RANGE (a CUR-only control)
};

// The power domains (UAC 3.0, 5.2.1.4.4) and the meter on the device's
// supply: a base current plus each power domain's current in its state.
struct Uac3Power {
  uint32_t baseCurrentMa = 30;
  std::vector<Uac3PowerDomain> domains;  // bench values; a domain not listed has the defaults
  bool interruptAfterSet = false;        // faulty: a status interrupt after the host's own SET CUR
  bool statesLostOnSuspend = false;      // faulty: every domain back in D0 after a suspend
};

// A class GET request answered with another data stage than the request
// asks for (a faulty device's): its answer cut short by `shortBy` bytes
// (nothing left once it holds fewer), or `longBy` bytes sent past wLength,
// which the host controller sees as babble. `entity` and `selector`, when
// given, narrow it to the requests to that entity (wIndex high byte) and
// control selector (wValue high byte).
struct Uac3AnswerLength {
  uint8_t request = 0;  // bRequest: 0x01 CUR, 0x02 RANGE, 0x06 High Capability, ...
  std::optional<uint8_t> entity;
  std::optional<uint8_t> selector;
  uint16_t shortBy = 0;
  uint16_t longBy = 0;
};

// A class request answered where the function must STALL it (a faulty
// device's). `anyInterface`: an interface number the configuration does not
// have is taken for its first AudioControl interface (firmware that does not
// look at wIndex's low byte). `anyEntity`: the High Capability request's
// entity byte is not looked at, and a CUR or RANGE to an entity the
// interface does not have is answered by its first entity that has the
// control. `endpoint`: a request to an endpoint is taken for one to the first
// AudioControl interface (firmware that does not look at the recipient bits).
struct Uac3Misaddressed {
  uint8_t request = 0;  // bRequest
  bool anyInterface = false;
  bool anyEntity = false;
  bool endpoint = false;
};

struct Uac3Spec {
  std::vector<Uac3HighCapability> highCapability;
  std::vector<Uac3ControlOverride> controls;
  std::vector<Uac3EndpointOverride> endpointControls;
  Uac3Inten inten;
  // A Memory request (MEM, 0x03) is answered with zeros instead of a STALL
  // whatever entity it names (a fault: entity 0x63 does not exist).
  bool memoryAnswered = false;
  std::vector<Uac3String> strings;
  Uac3Stream stream;
  // Faults of the AudioStreaming interfaces: no fall-back to setting 0, and
  // a Valid Alternate Settings bitmap that marks every setting valid.
  bool noFallback = false;
  bool validBitsKept = false;
  // Terminals of a BADD headset adapter, or of a full function, whose
  // connectors are unplugged (their Insertion Control reports it).
  std::vector<uint8_t> unplugged;
  Uac3Power power;
  std::vector<Uac3AnswerLength> answerLengths;
  std::vector<Uac3Misaddressed> misaddressed;
};

// One control as the device serves it.
struct Uac3Control {
  uint8_t size = 1;
  bool writable = false;
  bool hasRange = false;
  Bytes value;
  Bytes range;  // wNumSubRanges, then the triplets of `size` bytes each
  bool isSigned = false;  // MIN, MAX and values compared as two's complement
  // SET CUR also takes this value outside the sub-ranges (a Volume
  // Control's silence, 0x8000).
  std::optional<uint32_t> alsoTaken;
  // A Graphic Equalizer Control: bmBandsPresent, then one signed byte per
  // band; a SET CUR whose band count does not match its bitmap STALLs.
  bool bandBlock = false;
  Uac3SetCur setCur = Uac3SetCur::AsDeclared;
  // An Underflow or Overflow Control: a read returns the value and clears it.
  bool clearedByRead = false;
};

class KX_EXPORT Uac3Model : public DescriptorDevice {
 public:
  Uac3Model(std::string name, UsbSpeed speed, DescriptorSet descriptors, Uac3Spec spec,
            std::vector<FaultRule> faults = {});
  ~Uac3Model() override;

  const Uac3Spec& Spec() const { return spec_; }
  // The control as the device serves it now in its current configuration
  // (nothing when it has none of that entity, selector and channel).
  std::optional<Uac3Control> ControlOf(uint8_t interface, uint8_t entity, uint8_t selector, uint8_t channel) const;

  // What a meter on the device's supply reads now (mA): the base current
  // plus each power domain's current in the state it reports.
  uint32_t CurrentMa() const;

  void OnAttach(UsbSpeed linkSpeed) override;
  void OnBusReset() override;
  void OnLinkStateChanged(uint8_t linkState) override;
  // The isochronous data endpoints of the selected AudioStreaming settings;
  // any other endpoint as the base serves it.
  DeviceReply Transfer(uint8_t endpointAddress, std::span<uint8_t> data) override;

 protected:
  DeviceReply Standard(const SetupPacket& setup, std::span<uint8_t> data) override;

 private:
  using Key = std::tuple<uint8_t, uint8_t, uint8_t, uint8_t, uint8_t>;  // configuration index, interface, entity, selector, channel

  // A class request as the function serves it, once Standard has applied
  // the misaddressed and answer-length knobs.
  DeviceReply ClassRequest(const SetupPacket& setup, std::span<uint8_t> data);
  // The request as a function with a misaddressed knob takes it.
  SetupPacket AsTaken(const SetupPacket& setup) const;
  // The entity a CUR or RANGE to an unknown entity lands on under
  // `anyEntity`: the interface's first entity with that control.
  std::optional<uint8_t> StandInEntity(uint8_t interface, uint8_t selector, uint8_t channel) const;
  // The reply's data stage as an answer-length knob sizes it.
  DeviceReply Sized(const SetupPacket& setup, DeviceReply reply, std::span<uint8_t> data) const;
  std::optional<uint8_t> CurrentIndex() const;
  const Bytes* CurrentSet() const;
  DeviceReply HighCapability(const SetupPacket& setup, std::span<uint8_t> data) const;
  // Get Class-specific String to an AudioControl interface: STALL for an
  // unknown ID or interface.
  DeviceReply ClassString(const SetupPacket& setup, std::span<uint8_t> data) const;
  // The text of standard string `index` (the AudioControl interface's
  // iInterface, which its class-specific string request also serves).
  bool OwnString(uint8_t index, std::string& text) const;
  DeviceReply ControlRequest(const SetupPacket& setup, std::span<uint8_t> data);
  // CUR and RANGE of an isochronous data endpoint's controls (wIndex: its
  // number); every SET STALLs, as does RANGE.
  DeviceReply EndpointControlRequest(const SetupPacket& setup, std::span<uint8_t> data) const;
  // GET and SET INTEN of an entity of an AudioControl interface.
  DeviceReply InterruptEnable(const SetupPacket& setup, std::span<uint8_t> data);
  // Whether `address` is the interrupt IN endpoint of an AudioControl
  // interface of the configuration.
  bool IsStatusEndpoint(uint8_t address) const;
  // The control learned from the descriptors (with the bench's overrides),
  // before any SET CUR.
  std::optional<Uac3Control> Learned(uint8_t index, uint8_t interface, uint8_t entity, uint8_t selector,
                                     uint8_t channel) const;
  void ApplyOverrides(uint8_t index, uint8_t entity, uint8_t selector, uint8_t channel, Uac3Control& control) const;
  // A terminal's Insertion Control: bSize, then one bit per connector of
  // the Connectors descriptor it names, set while the connector is plugged.
  Uac3Control Insertion(uint8_t index, uint16_t connectorsId, uint8_t terminal) const;
  // An AudioStreaming interface's control (entity 0), as it stands now.
  std::optional<Uac3Control> StreamingControl(uint8_t index, uint8_t interface, uint8_t selector,
                                              uint8_t channel) const;
  // The frequency (Hz) a clock entity of an AudioControl interface runs at
  // now: a clock source's Sampling Frequency, a selector's selected input, a
  // multiplier's input times its ratio. Nothing for an unknown clock.
  std::optional<uint64_t> ClockFrequency(uint8_t interface, uint8_t clock, int depth = 0) const;
  struct StreamingSetting;
  static std::vector<StreamingSetting> StreamingSettings(std::span<const uint8_t> set);
  // The bmFormats bytes of an interface's selected setting.
  static Bytes FormatsOf(const std::vector<StreamingSetting>& settings, uint8_t interface, uint8_t selected);
  // Whether an alternate setting can carry its clock's frequency now.
  bool Carries(const StreamingSetting& setting) const;
  // Falls every interface whose selected setting cannot carry its clock
  // back to setting 0.
  void FallBack();

  Uac3Spec spec_;
  std::map<Key, Bytes> values_;  // values set by the host since power-up
  std::map<std::tuple<uint8_t, uint8_t, uint8_t>, uint8_t> inten_;  // configuration index, interface, entity
  std::optional<Bytes> statusMessage_;  // waiting on the interrupt endpoint
  std::unique_ptr<uac3power::PowerDomains> power_;
};

}  // namespace rigsim
