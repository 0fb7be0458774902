// The controls of a simulated video function (UVC 1.1/1.5, 4.2): what each
// control holds, which class requests it answers and how, the Request Error
// Code Control of its VideoControl interface, and the status packets its
// asynchronous controls send on the status interrupt endpoint.
//
// Request rules (the Request Error Code left after each):
//   unknown entity                                STALL, 5 (invalid unit)
//   selector undefined, or its bmControls bit clear  STALL, 6 (invalid control)
//   a request the control does not answer, or
//   SET_CUR with a wLength other than its length  STALL, 7 (invalid request)
//   GET_CUR/MIN/MAX/RES/DEF                       min(wLength, length) bytes, 0
//   GET_LEN                                       the length (2 bytes), 0
//   GET_INFO                                      the capability bits, 0
//   SET_CUR while held by an automatic mode       STALL, 2 (wrong state)
//     (the `held` knob, or an automatic twin at 1: GET_INFO then has D2|D3;
//     the camera's Focus Auto holds both focus controls and starts on)
//   SET_CUR out of [MIN, MAX]                     STALL, 4 (out of range)
//   SET_CUR inside [MIN, MAX], off the grid       STALL, 8 (invalid value within range)
//   SET_CUR valid                                 stored, 0; an asynchronous or AutoUpdate
//                                                 control reports the change asyncDelayMs later
//   Digital Multiplier above its Limit's value    STALL, 4; a Limit set below the
//                                                 multiplier clamps it (AutoUpdate: reported first)
// The Request Error Code Control (entity 0, selector 2) answers the code of
// the last other request to its interface.
//
// Status packets (UVC 2.4.2.2): bStatusType 1, bOriginator, bEvent 0,
// bSelector, bAttribute (0 value, 1 info, 2 failure), bValue. They are
// served to the endpoint's reads in order; a change of an automatic twin
// sends each held control's info change (bValue its new GET_INFO) before the
// twin's own value change (after it: `ownPacketFirst`); one that finds no read waits for
// the next class request to the function and is then dropped (unless the
// device keeps them: `fifo`). A bus reset or a configuration change drops
// them all. Values outlive resets; a power cycle restores them.
#pragma once

#include <rigsim/usb.h>
#include <rigsim/uvc_probe.h>
#include <rigsim/uvc_stream.h>

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace rigsim {

// One field of a control's value.
struct UvcField {
  uint8_t offset = 0;
  uint8_t width = 1;  // 1, 2 or 4 bytes
  bool isSigned = false;
  int64_t min = 0;
  int64_t max = 0;
  int64_t res = 1;
  int64_t def = 0;
  int64_t cur = 0;
  // A relative control's direction byte: 0 stop, 1 one way, 0xFF the other.
  bool direction = false;
  // GET_MIN, GET_MAX and GET_RES answer 0 for the field, whatever it takes
  // (a direction, or the digital zoom switch); a direction's GET_DEF too.
  bool limitsZero = false;
};

// Which values SET_CUR takes: each field in MIN..MAX on the RES grid (a
// direction field 0, 1 or 0xFF), one of a list (the first field; any other
// on its grid), a single bit of the RES bitmap (the auto-exposure mode), or
// a time code (frames 0 to 29, seconds and minutes 0 to 59, hours 0 to 23,
// two BCD digits each under their flag bits: D7 of the first three bytes,
// D6 and D7 of the hours).
enum class UvcValidity : uint8_t { Grid, Enumeration, Bitmap, TimeCode };

// How an asynchronous control refuses a value: STALL; STALL and a failure
// packet with the code; or (faulty) acknowledged, then a failure packet.
enum class UvcRefusal : uint8_t { Stall, StallAndFailure, AcceptAndFailure };

// A status packet field a faulty control gets wrong.
// StatusType: bStatusType 2, as if a VideoStreaming interface had sent it.
enum class UvcWrongPacket : uint8_t { None, Originator, Selector, Attribute, Value, StatusType };

// The request mask bits of what a control answers.
namespace uvcanswer {
constexpr uint8_t kGetCur = 0x01;
constexpr uint8_t kSetCur = 0x02;
constexpr uint8_t kGetMin = 0x04;
constexpr uint8_t kGetMax = 0x08;
constexpr uint8_t kGetRes = 0x10;
constexpr uint8_t kGetLen = 0x20;
constexpr uint8_t kGetInfo = 0x40;
constexpr uint8_t kGetDef = 0x80;
constexpr uint8_t kAll = 0xFF;
}  // namespace uvcanswer

struct UvcControl {
  uint8_t interface = 0;  // its VideoControl interface
  uint8_t entity = 0;
  uint8_t selector = 0;
  uint16_t length = 1;
  std::vector<UvcField> fields;
  UvcValidity validity = UvcValidity::Grid;
  std::vector<int64_t> values;  // the enumeration
  uint8_t info = 0x03;          // D0 GET, D1 SET, D3 AutoUpdate, D4 Asynchronous (D2 from `held`)
  uint8_t answers = uvcanswer::kAll;
  bool held = false;  // disabled by an automatic mode
  // An automatic twin: the selectors of its entity it holds while its value
  // is 1 (GET_INFO D2|D3, SET_CUR refused with code 2).
  std::vector<uint8_t> holds;
  // An asynchronous twin that reports its own value change before the held
  // controls' info changes (the class leaves the order to the device).
  bool ownPacketFirst = false;
  // Faults, each failing one check of the control tests.
  bool acceptInvalid = false;  // an invalid SET_CUR is taken and stored
  bool refuseValid = false;    // a valid SET_CUR STALLs with code 4
  bool forget = false;         // a valid SET_CUR is acknowledged, the old value kept
  std::optional<uint8_t> rec;  // the Request Error Code answered after this control's failures
  bool noPacket = false;       // an asynchronous control that reports no change
  UvcWrongPacket wrongPacket = UvcWrongPacket::None;
  bool noLinkedPacket = false;  // a relative control whose absolute twin moves unreported
  bool noClamp = false;         // a Digital Multiplier Limit set below the multiplier leaves it there
  // An AutoUpdate control that reports only the changes the device makes
  // itself (the Digital Multiplier moved by its Limit), not a host's SET_CUR.
  bool reportsOwnChangesOnly = false;
  std::optional<uint16_t> reportedLength;  // GET_LEN answers this, not the length its other requests carry
  std::optional<uint8_t> getLenBytes;      // GET_LEN's data stage carries only this many of its two bytes
  // The auto-exposure mode (UVC 4.2.2.1.2): each control of its entity it
  // holds, with the bitmap of the modes in which that control is automatic.
  // A mode change tells each control whose held state flips of its new
  // GET_INFO, in this order, before the mode's own value change.
  std::vector<std::pair<uint8_t, uint8_t>> modeHolds;
  // Faults of the exposure controls.
  std::vector<uint8_t> unannounced;  // held controls whose info change a mode change leaves out
  std::optional<int64_t> takesModes;  // the modes SET_CUR takes, when not the RES bitmap
  // While an automatic mode or twin holds it: GET_INFO gains D2|D3 (0x0C)
  // and SET_CUR is refused with a STALL and code 2, unless a fault says otherwise.
  bool ignoreHold = false;            // SET_CUR taken as if not held
  std::optional<uint8_t> heldInfo;    // GET_INFO while held, in place of its bits with D2|D3
  std::optional<uint8_t> heldCode;    // the code of the refusal, in place of 2 (wrong state)
  bool heldNoAnswer = false;          // no answer: the host's request times out
  // A media transport position (track number, time code): an accepted change
  // is reported twice, around the Transport control's report of its mode.
  bool movesTransport = false;

  bool Asynchronous() const { return (info & 0x10) != 0; }
  // An AutoUpdate control reports each change of its value, the host's included.
  bool AutoUpdate() const { return (info & 0x08) != 0; }
};

struct UvcControlSetup {
  std::vector<UvcControl> controls;
  uint32_t asyncDelayMs = 10;
  UvcRefusal refusal = UvcRefusal::Stall;
  bool fifo = false;         // packets that found no read are kept
  bool longPackets = false;  // packets padded to the endpoint's wMaxPacketSize, past wMaxTransferSize
  UvcProbeSetup probe;       // the streaming interfaces' probe and commit (uvc_probe.h)
  UvcStreamSetup stream;     // their isochronous streams (uvc_stream.h)
};

// A relative camera control drives its absolute twin: each direction byte
// of its value moves one field of the twin one RES step (UVC 1.5 4.2.2.1).
struct UvcRelativeLink {
  uint8_t relative;
  uint8_t absolute;
  std::array<std::pair<uint8_t, uint8_t>, 2> moves;  // (direction byte, twin field index); ends at a 0xFF byte
};
KX_EXPORT std::span<const UvcRelativeLink> UvcRelativeLinks();

// The default controls of a function: one per bmControls bit of its camera
// terminals and processing units, each of the length and value form the
// class defines for it (UVC 1.1 4.2.2.1, 4.2.2.3; 1.5 adds its controls);
// each selector unit's Input Select (1 to bNrInPins); an extension unit's
// vendor controls, one per set bit up to bNumControls (lengths 1, 2, 4 in turn).
KX_EXPORT std::vector<UvcControl> DefaultUvcControls(std::span<const uint8_t> configuration);

struct UvcStatusPacket {
  std::vector<uint8_t> bytes;
  uint64_t dueMs = 0;
  uint8_t interface = 0;  // the VideoControl interface whose status endpoint carries it
};

class KX_EXPORT UvcControlModel {
 public:
  UvcControlModel() = default;
  // `configuration`: the set the device serves (its VideoControl interfaces,
  // entities and status endpoint are read from it).
  UvcControlModel(UvcControlSetup setup, std::span<const uint8_t> configuration);

  // Whether the request is a class request to one of its VideoControl interfaces.
  bool Owns(const SetupPacket& setup) const;
  DeviceReply Request(const SetupPacket& setup, std::span<uint8_t> data, uint64_t nowMs);

  // The status interrupt endpoint of the first function (IN address, 0 when there is none).
  uint8_t StatusEndpoint() const { return statusEndpoint_; }
  // Whether `address` is the status endpoint of one of its VideoControl interfaces.
  bool IsStatusEndpoint(uint8_t address) const { return address != 0 && statusEndpoints_.count(address) != 0; }
  // A read of a status endpoint: the packet due first, if one is due (of
  // the endpoint's own VideoControl interface when one is named).
  std::optional<std::vector<uint8_t>> TakePacket(uint64_t nowMs);
  std::optional<std::vector<uint8_t>> TakePacket(uint64_t nowMs, uint8_t endpoint);
  std::optional<uint64_t> NextPacketDueMs() const;
  size_t WaitingPackets() const { return packets_.size(); }
  // A bus reset or a configuration change: the packets go.
  void DropPackets() { packets_.clear(); }
  // A power cycle: values and codes as they were made, no packets.
  void Restore();

  const UvcControl* Find(uint8_t interface, uint8_t entity, uint8_t selector) const;
  uint8_t RequestErrorCode(uint8_t interface) const;
  // What a request to a streaming interface of the function left.
  void SetRequestErrorCode(uint8_t interface, uint8_t code) { codes_[interface] = code; }
  // The control's current value as the wire carries it.
  std::vector<uint8_t> Current(const UvcControl& control) const;

 private:
  struct Refusal {
    uint8_t code;
    bool stall;
  };
  DeviceReply Stalled(uint8_t interface, uint8_t code);
  DeviceReply Answer(uint8_t interface, std::span<uint8_t> data, std::span<const uint8_t> bytes);
  DeviceReply ControlRequest(UvcControl& control, uint8_t interface, const SetupPacket& setup,
                             std::span<uint8_t> data, uint64_t nowMs);
  DeviceReply SetCur(UvcControl& control, uint8_t interface, std::span<const uint8_t> data, uint64_t nowMs);
  // 0 when the value is valid, else the code that refuses it.
  uint8_t Validate(const UvcControl& control, std::span<const uint8_t> data) const;
  std::vector<uint8_t> Values(const UvcControl& control, int64_t UvcField::* which) const;
  void Schedule(const UvcControl& control, uint8_t attribute, std::vector<uint8_t> value, uint64_t dueMs);
  void DropUnread(uint64_t nowMs);
  UvcControl* FindMutable(uint8_t interface, uint8_t entity, uint8_t selector);
  bool OfProcessingUnit(const UvcControl& control) const;
  // Whether an automatic twin of its entity holds the control now.
  bool HeldByTwin(const UvcControl& control) const;
  // Whether the auto-exposure mode of its entity holds it now; the held
  // states of a mode's controls; the info changes of those that flipped.
  bool HeldByMode(const UvcControl& control) const;
  std::vector<bool> ModeHeldStates(const UvcControl& mode) const;
  void AnnounceModeFlips(const UvcControl& mode, const std::vector<bool>& heldBefore, uint64_t dueMs);
  uint8_t Info(const UvcControl& control) const;
  // An accepted change of a relative control: its twin moves and, when the
  // entity has the twin, reports its new value.
  void MoveTwin(const UvcControl& relative, uint64_t dueMs);
  // An accepted Digital Multiplier Limit below the multiplier's value brings
  // the multiplier down to it, reported before the limit's own packet.
  void ClampToLimit(const UvcControl& limit, uint64_t dueMs);
  // After a media transport position's own report: the Transport control's
  // report of its mode, then the position's again.
  void ReportAroundTransport(const UvcControl& position, uint64_t dueMs);

  UvcControlSetup setup_;
  UvcControlSetup made_;  // as it was made, for a power cycle
  std::set<std::pair<uint8_t, uint8_t>> entities_;  // (VideoControl interface, entity ID)
  std::set<std::pair<uint8_t, uint8_t>> processingUnits_;  // and processing units
  std::vector<uint8_t> interfaces_;             // the VideoControl interface numbers
  std::map<uint8_t, uint8_t> codes_;            // interface -> Request Error Code
  std::deque<UvcStatusPacket> packets_;
  uint8_t statusEndpoint_ = 0;
  uint16_t statusPacketSize_ = 0;
  std::map<uint8_t, uint8_t> statusEndpoints_;  // IN address -> its VideoControl interface
};

}  // namespace rigsim
