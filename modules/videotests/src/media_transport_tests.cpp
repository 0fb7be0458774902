// The Transport and Media Information control tests of the media transport
// terminals. Transport: the current mode must be one bmTransportModes
// lists; each listed mode is written (and Stop after it), each other
// position, reserved and status value must be refused; it ends with Stop.
// An asynchronous or AutoUpdate Transport is written awaiting its
// interrupt. Media Information is read only: its two bytes are judged.
#include "videotests/media_transport_tests.h"

#include <algorithm>
#include <array>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/pu_value_tests.h"
#include "videotests/set_cur.h"

namespace uvc {

namespace media_transport {

// Supplies the rows, hooks and value steps that RunCourseOverRig works through for two controls of
// the media transport terminals. The Transport hooks share state through the entity's rowFlags:
// TransportFlags records what GET_INFO allows, and TransportValueSteps reads it to decide whether
// to write and whether to await interrupts. The writes pass through a TransportWriter, which picks
// the synchronous or the watched path and keeps two status buffers apart. Listed modes come from
// the terminal's descriptor, refused ranges from a fixed table. Media Information has checks but
// no writes.
constexpr uint8_t kInputTerminalKind = 0x02;
constexpr uint8_t kOutputTerminalKind = 0x03;
constexpr uint16_t kMediaInputType = 0x0202;
constexpr uint16_t kMediaOutputType = 0x0302;
constexpr uint8_t kTransportSelector = 0x01;
constexpr uint8_t kMediaInformationSelector = 0x03;
constexpr uint8_t kGetCurGetInfo = 0x41;
constexpr uint8_t kStop = 0x40;
// The code WalkModes treats as "no mode at this position"; it is still written to the device, as a
// value to be refused.
constexpr uint8_t kNoMode = 0xFF;
// Flags the Transport test keeps from its GET_INFO for the terminal's writes.
constexpr uint32_t kSetSupported = 0x01;
// Makes TransportValueSteps watch its writes even when the control is not asynchronous.
constexpr uint32_t kAutoUpdate = 0x02;

constexpr const char* kStopIssued = "We issued a STOP to be sure the device is in a right mode before next Tests.";
constexpr const char* kNoInterrupts =
    "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated on "
    "SET_CUR\n";

// Both ends of a range are included, and the ranges are written in table order. FFh is in none of
// them; it is written by WalkModes alone, for positions without a code. The tag also has a second
// use: the playback tag selects the wording CheckRefused gives to an unexpected interrupt.
constexpr TransportRefusal kRefusals[] = {
    {0x1B, 0x35, "Video Control the value was reserved.",
     "SET_CUR Succeeded with a reserved Playback Mode (GET_CUR Reported Bogus value).", kTagTransportReservedPlayback},
    {0x44, 0x4F, "Video Control the value was reserved.",
     "SET_CUR Succeeded with a reserved Rewind Mode (GET_CUR Reported Bogus value).", kTagTransportReservedRewind},
    {0x52, 0x5F, "Video Control the value was reserved.",
     "SET_CUR Succeeded with an reserved Record Mode (GET_CUR Reported Bogus value).", kTagTransportReservedRecord},
    {0x61, 0x6F, "Video Control the value was reserved.",
     "SET_CUR Succeeded with a reserved Eject Mode (GET_CUR Reported Bogus value).", kTagTransportReservedEject},
    {0x78, 0x7E, "Video Control the value was reserved.",
     "SET_CUR Succeeded with a reserved Status Mode (GET_CUR Reported Bogus value).", kTagTransportReservedStatus},
    {0x80, 0xFE, "Video Control the value was reserved.",
     "SET_CUR Succeeded with a reserved Mode (GET_CUR Reported Bogus value).", kTagTransportReservedStatus},
    {0x70, 0x77, "Video Control the value was invalid for SET_request.",
     "SET_CUR did not stall when we set the Transport Control to a status Mode Value(GET_CUR Reported Bogus value).",
     kTagTransportStatusMode},
    {0x7F, 0x7F, "Video Control the value was invalid for SET request.",
     "SET_CUR did not stall when we set the Transport Control to a status Mode Value(GET_CUR Reported Bogus value).",
     kTagTransportStatusMode},
};

void Info(const RequestServices& services, const char* text) { LogAt(services, TEST_STATUS_INFO, 0, "%s", text); }

// bTransportModeSize and the bmTransportModes bytes that lie within the
// descriptor and the block (the descriptor test judges one that overruns).
struct TransportModes {
  // The descriptor gives the size in one byte, so 255 entries hold the largest possible list and
  // held can never run past the array.
  std::array<uint8_t, 255> bytes{};
  uint8_t size = 0;  // as the descriptor says
  uint8_t held = 0;  // how many of them are there to read

  // Searches the bytes that were really read, not the declared size, so a mode in a truncated part
  // of the descriptor counts as unlisted.
  bool Listed(uint8_t mode) const {
    for (uint8_t i = 0; i < held; ++i)
      for (uint8_t bit = 0; bit < 8; ++bit)
        if (((bytes[i] >> bit) & 1u) != 0 && TransportModeCode(i, bit) == mode) return true;
    return false;
  }
};

TransportModes ModesOf(const ControlTestRow& row, const CourseEntity& e) {
  TransportModes modes;
  const size_t sizeAt = ControlSizeOffset(row, e.block, e.entity);
  // The mode size byte follows the control bytes, whose number is itself a field. With the control
  // size at offset 8 and one control byte, the mode size is at 8 + 1 + 1 = 10 and the first mode
  // byte at 11.
  const size_t modeSizeAt = sizeAt + 1 + e.block.Field(e.entity, sizeAt);
  modes.size = e.block.Field(e.entity, modeSizeAt);
  // Stops at the declared size or at the first byte that is not there, whichever comes first: a
  // size of 5 with three bytes present leaves size 5 and held 3.
  while (modes.held < modes.size && e.block.HasField(e.entity, modeSizeAt + 1 + modes.held)) {
    modes.bytes[modes.held] = e.block.Field(e.entity, modeSizeAt + 1 + modes.held);
    ++modes.held;
  }
  return modes;
}

// A value-change packet of the terminal for selector 1 (and `value`, when given).
bool IsTransportChange(const CourseEntity& e, const uint8_t* buffer, const uint8_t* value) {
  // The leading 1 is what tells a packet from a cleared buffer: a zeroed buffer never matches.
  // Without a value the first five bytes are compared, so a change to any mode counts; with one,
  // the sixth byte must equal it.
  const std::array<uint8_t, 6> expected = {1, e.id, 0, kTransportSelector, 0, value != nullptr ? *value : uint8_t{0}};
  return std::equal(expected.begin(), expected.begin() + (value != nullptr ? 6 : 5), buffer);
}

// The Transport control's record and the two status buffers of the function.
struct TransportWriter {
  CourseEntity& e;
  CourseControl& c;
  bool watched;  // asynchronous or AutoUpdate: each write awaits its interrupt
  // Takes the packets of refused values and of Stop, so that these writes leave the entity's own
  // buffer alone. It stays empty when the entity has no status buffer, and Second then gives null.
  std::vector<uint8_t> second;

  TransportWriter(CourseEntity& entity, CourseControl& control, bool watchedWrites)
      : e(entity), c(control), watched(watchedWrites) {
    if (e.statusBuffer != nullptr) second.assign(StatusBufferBytes(e.statusLength), 0);
  }
  uint8_t* First() const { return e.statusBuffer; }
  uint8_t* Second() { return second.empty() ? nullptr : second.data(); }

  // A write of `mode`: read back when synchronous, awaiting its interrupt
  // into `buffer` (cleared first, so an earlier packet is never taken for it)
  // otherwise; its errors logged as errors, whatever the mode.
  RETURN_CODE Write(uint8_t mode, uint8_t* buffer) {
    // The synchronous path leaves both status buffers untouched, which is why callers look at them
    // only when watched is set.
    if (!watched) return SetCurAndVerify<uint8_t>(e.services, c.control, c.errorCode, mode);
    if (buffer != nullptr) std::fill_n(buffer, StatusBufferBytes(e.statusLength), 0);
    AsyncExpectation expectation;
    expectation.statusBuffer = buffer;
    expectation.statusLength = e.statusLength;
    expectation.successExpected = true;
    const RETURN_CODE set = SetCurAsync<uint8_t>(e.services, &c.control, &mode, expectation);
    // The record outlives this call but mode is a parameter of it, so the record must not be left
    // pointing at it.
    c.control.pOutBuffer = nullptr;
    return set;
  }
  void Stop() {
    // A Stop that fails is not reported here and does not end the walk; the line is logged for a
    // write that succeeded.
    if (!Failed(Write(kStop, Second()))) Info(e.services, kStopIssued);
  }
};

// The write-back of the mode read, watched when the control is asynchronous or AutoUpdate.
void WriteBack(TransportWriter& w) {
  const RequestServices& services = w.e.services;
  if (w.First() != nullptr) std::fill_n(w.First(), StatusBufferBytes(w.e.statusLength), 0);
  // Works on a copy, so that forcing the asynchronous flag for an AutoUpdate control does not
  // alter the caller's record of it.
  CourseControl control = w.c;
  control.asynchronous = w.watched;
  (void)WriteBackCurrent(w.e, control);
  // Without a buffer there is nothing to judge. The buffer was cleared above, so a match can come
  // only from a packet of this write.
  if (!w.watched || w.First() == nullptr) return;
  Info(services, IsTransportChange(w.e, w.First(), nullptr)
                     ? "The control sends Interrupts when we set the CUR value."
                     : "The control does not send Interrupts when we set the CUR value\n");
}

// A value the control must refuse, written as any mode is (errors logged
// as errors): a packet that shows it taken is reported, the acceptance fails
// its row.
void CheckRefused(TransportWriter& w, uint8_t value, const char* infoLine, const char* acceptedLine, uint32_t tag,
                  bool playbackRange) {
  const RequestServices& services = w.e.services;
  // Goes through the same Write as a good mode, into the second buffer. The return code alone
  // decides the row's result; the packet affects the log line.
  const RETURN_CODE set = w.Write(value, w.Second());
  if (w.watched && !Failed(set) && w.Second() != nullptr) {
    // A packet that does not carry the refused value means an interrupt without an update; a match
    // means the value was taken. The last two texts differ in their ending alone, a newline for
    // the playback range and a full stop for the others.
    const char* line = !IsTransportChange(w.e, w.Second(), &value)
                           ? "The control sent Interrupt when we set an invalid value."
                           : playbackRange
                                 ? "The control sent Interrupt when we set an invalid value and the value has been updated\n"
                                 : "The control sent Interrupt when we set an invalid value and the value has been updated.";
    LogAt(services, TEST_STATUS_ERROR, 0, "%s", line);
  }
  Info(services, infoLine);
  // Any failing code counts as the refusal, not just a stall.
  if (!Failed(set)) FailCheck(services, w.e.status, tag, acceptedLine);
}

void WriteListedMode(TransportWriter& w, uint8_t mode) {
  const RequestServices& services = w.e.services;
  // Uses the entity's buffer, and the packet is judged before Stop is issued. A missing match is
  // logged as information; the row fails when the write itself fails. Stop follows in either case,
  // so the next write does not start from this mode.
  const RETURN_CODE set = w.Write(mode, w.First());
  if (w.watched && !Failed(set) && w.First() != nullptr)
    Info(services, IsTransportChange(w.e, w.First(), &mode)
                       ? "The request Succeeded with a valid Transport Mode."
                       : "The Transport Control sent a Control Change Interrupt but the value has not been updated\n");
  Info(services, "Video Control the value was valid.");
  if (Failed(set)) FailCheck(services, w.e.status, kTagTransportValidRefused, "SET_CUR failed with a valid value.");
  w.Stop();
}

// Every position of every bmTransportModes byte: a listed mode is taken,
// any other position (its code, or FFh where it has none) refused.
void WalkModes(TransportWriter& w, const TransportModes& modes) {
  for (uint8_t i = 0; i < modes.held; ++i) {
    for (uint8_t bit = 0; bit < 8; ++bit) {
      // A position is written as a valid mode only when its bit is set and it has a code. A set
      // bit without a code still goes to CheckRefused, with FFh. Three held bytes make 24
      // positions, and so 24 writes besides the Stops.
      const uint8_t code = TransportModeCode(i, bit);
      if (((modes.bytes[i] >> bit) & 1u) != 0 && code != kNoMode)
        WriteListedMode(w, code);
      else
        CheckRefused(w, code, "Video Control the value was invalid.",
                     "SET_CUR Succeeded with an unsupported Mode (GET_CUR Reported Bogus value).",
                     kTagTransportUnlistedTaken, false);
    }
  }
}

// Declared early because the dependency is circular: the row holds pointers to the hooks below,
// and two of those hooks ask for the row to find the mode list.
const ControlTestRow& TransportRow();

// Must run before TransportValueSteps, which does nothing unless kSetSupported has been set here.
// A missing AutoUpdate always fails the row; a missing asynchronous flag fails it only when the
// control can be set, since a control without SET_CUR is not written.
void TransportFlags(CourseEntity& e) {
  const InfoQuery query{e.id, e.interface, kTransportSelector, false, 0};
  const bool settable = GetInfoSetSupported(e.services, query);
  if (settable) e.rowFlags |= kSetSupported;
  if (GetInfoAutoUpdate(e.services, query))
    e.rowFlags |= kAutoUpdate;
  else
    FailCheck(e.services, e.status, kTagTransportNotAutoUpdate,
              "The expected control Transport is not reported as Auto Update.");
  if (!e.asynchronous && settable)
    FailCheck(e.services, e.status, kTagTransportNotAsynchronous,
              "The expected control  Transport is not reported as Asynchronous.");
}

// Needs at least one byte in value. The list is read again from the descriptor, so no earlier step
// has to have prepared it.
void CheckCurrentMode(CourseEntity& e, std::span<const uint8_t> value) {
  if (!ModesOf(TransportRow(), e).Listed(value[0]))
    FailCheck(e.services, e.status, kTagTransportCurrentUnlisted,
              "GET_CUR returned an invalid value (the CUR mode is not listed in bmTransportMode).");
}

void TransportValueSteps(CourseEntity& e, CourseControl& c) {
  if ((e.rowFlags & kSetSupported) == 0) return;
  // Either property is enough to make the writes watched. The writer is shared by the steps that
  // follow, so they use the same two buffers.
  TransportWriter w(e, c, c.asynchronous || (e.rowFlags & kAutoUpdate) != 0);
  // The write-back comes first, while the device still has the mode it reported; the walk then
  // changes it.
  WriteBack(w);
  WalkModes(w, ModesOf(TransportRow(), e));
  // The counter is wider than a byte, so the loop would still end for a range that reached FFh.
  // The first range, 1Bh to 35h, gives 27 writes.
  for (const TransportRefusal& r : kRefusals)
    for (unsigned value = r.first; value <= r.last; ++value)
      CheckRefused(w, static_cast<uint8_t>(value), r.infoLine, r.acceptedLine, r.tag,
                   r.tag == kTagTransportReservedPlayback);
  w.Stop();
}

// ---- media information

void MediaInformationFlags(CourseEntity& e) {
  // Sets no row flag and does not fail the row: a missing AutoUpdate is just logged, unlike for
  // Transport.
  const InfoQuery query{e.id, e.interface, kMediaInformationSelector, false, 0};
  if (!GetInfoAutoUpdate(e.services, query))
    Info(e.services, "The expected control Media Information is not reported as Auto Update.");
}

void CheckMediaInformation(CourseEntity& e, std::span<const uint8_t> value) {
  // The media type must be exactly one of these values, so a combination such as 03h fails.
  static constexpr std::array<uint8_t, 5> kMediaTypes = {0x01, 0x02, 0x04, 0x08, 0x10};
  if (std::find(kMediaTypes.begin(), kMediaTypes.end(), value[0]) == kMediaTypes.end())
    FailCheck(e.services, e.status, kTagMediaTypeInvalid, "GET_CUR returned an invalid value for bMediaType\n");
  // Just the lowest bit may be set: 0 and 1 pass, 2 fails. Both checks run, so one reply can fail
  // on both bytes, and value must hold two.
  if (value[1] > 1)
    FailCheck(e.services, e.status, kTagWriteProtectInvalid,
              "GET_CUR returned an invalid value for bmWriteProtect, bits reserved are set\n");
}

// ---- the rows

ControlTestRow MediaTerminalRow(const char* title, uint8_t selector, uint8_t mask, uint16_t length) {
  // Holds what both controls have in common, so that a row maker adds just texts and hooks. The
  // two terminal kinds are described side by side because their control size fields lie at
  // different offsets, 8 for the input and 9 for the output terminal. Fields not set here keep
  // their initial values.
  ControlTestRow row{};
  row.title = title;
  row.entityKind = kInputTerminalKind;
  row.terminalType = kMediaInputType;
  row.controlSizeOffset = 8;
  row.otherEntityKind = kOutputTerminalKind;
  row.otherTerminalType = kMediaOutputType;
  row.otherControlSizeOffset = 9;
  row.selector = selector;
  row.controlByte = 0;
  row.controlMask = mask;
  row.smallestControlSize = 1;
  row.length = length;
  row.noEntityText = "We do not have a Media Transport Terminal Descriptor.";
  row.requestMask = kGetCurGetInfo;
  return row;
}

ControlTestRow MakeTransportRow() {
  ControlTestRow row =
      MediaTerminalRow("Media Transport Terminal: Transport Control Test Video", kTransportSelector, 0x01, 1);
  row.supportedText = "Transport Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Transport Control is effectively supported.";
  row.missingText = "The expected control Media Terminal Transport is missing.";
  row.shouldNotBeSupportedText = "The Transport Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Transport Control is not supported.";
  row.notInvalidControlFormat =
      "The Transport control is not supported but the Request Error Code Control does not answer invalid control "
      "(reply was : 0x%02X).";
  row.setCurOptional = true;
  // These three hooks depend on each other through the entity: TransportFlags fills rowFlags, and
  // TransportValueSteps reads them.
  row.currentChecks = CheckCurrentMode;
  row.afterAsynchronous = TransportFlags;
  row.valueSteps = TransportValueSteps;
  return row;
}

const ControlTestRow& TransportRow() {
  // Built at the first call and kept to the end of the program, so the reference stays valid.
  // Building it stores the hooks without calling them, so it does not come back into this
  // function.
  static const ControlTestRow row = MakeTransportRow();
  return row;
}

ControlTestRow MakeMediaInformationRow() {
  ControlTestRow row = MediaTerminalRow("Media Transport Terminal: Media Information Control Test Video",
                                        kMediaInformationSelector, 0x04, 2);
  row.supportedText = "Media Information Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Media Information Control is effectively supported.";
  row.missingText = "The expected control Media Information is missing.";
  row.shouldNotBeSupportedText = "The Medua Information Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Media Information Control is not supported.";
  row.notInvalidControlFormat =
      "The Media Information control is not supported but the Request Error Code Control does not answer invalid "
      "control (reply was : 0x%02X).";
  row.currentChecks = CheckMediaInformation;
  row.afterAsynchronous = MediaInformationFlags;
  // Read only: the terminal is done after the GET_INFO checks.
  row.valueSteps = [](CourseEntity&, CourseControl&) {};
  return row;
}

}  // namespace media_transport

// The span refers to a constant with static storage, so it may be kept.
std::span<const TransportRefusal> TransportRefusals() { return media_transport::kRefusals; }

ControlTestRow MediaTransportTerminalRow(const char* title, uint8_t selector, uint8_t mask, uint16_t length) {
  return media_transport::MediaTerminalRow(title, selector, mask, length);
}

const ControlTestRow& MediaTransportRow(MediaTransportTest test) {
  // This row is built at the first call whichever test is asked for; the Transport row is built
  // when it is first needed.
  static const ControlTestRow mediaInformation = media_transport::MakeMediaInformationRow();
  return test == MediaTransportTest::Transport ? media_transport::TransportRow() : mediaInformation;
}

}  // namespace uvc

// The names passed on, such as context and versions, come from the parameter list that the macro
// declares.
KX_VIDEO_CONTROL_TEST(UVC_MediaTransportTerminalTransportControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::MediaTransportRow(uvc::MediaTransportTest::Transport), false, context,
                               deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}

KX_VIDEO_CONTROL_TEST(UVC_MediaTransportTerminalMediaInformationControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::MediaTransportRow(uvc::MediaTransportTest::MediaInformation), false, context,
                               deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
