// The Absolute Track Number and Time Code Information control tests of the
// media transport terminals. Both judge the value read, write it back and
// then write a changed position, watched by two status reads posted before
// the write: a position change must be reported by the control itself and
// by the Transport control. The track number test then writes a reserved
// medium type and reserved dwATNData bits, which must be refused.
#include "videotests/track_time_code_tests.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/linked_interrupts.h"
#include "videotests/media_transport_tests.h"
#include "videotests/pu_value_tests.h"
#include "videotests/set_cur.h"

namespace uvc {

namespace position_controls {

// Supplies two table rows whose hooks judge a value read from a control and then write to it. The
// hooks share state through the entity: the flags hook sets bits in rowFlags, and the value steps
// read them to decide whether to write at all and whether a write waits for an interrupt. The
// flags hook therefore has to run before the value steps. Each write goes through a Writer, and
// interrupts are seen in two places, the entity's first status buffer for the write itself and a
// Watch's own buffers for the reads posted beforehand.
constexpr uint8_t kTransportSelector = 0x01;
constexpr uint8_t kTrackNumberSelector = 0x02;
constexpr uint8_t kTimeCodeSelector = 0x04;
constexpr uint8_t kTrackNumberLength = 5;
constexpr uint8_t kTimeCodeLength = 4;
// Bytes of the track number: bmMediumType, then dwATNData (bits 24 to 31 reserved).
constexpr size_t kMediumTypeByte = 0;
constexpr size_t kTrackLowByte = 1;
// The low byte of dwATNData is byte 1, so byte 4 carries bits 24 to 31, all of them reserved.
constexpr size_t kTrackReservedByte = 4;
// Absent from kMediumTypes, so CheckTrackNumber would also reject this value if it were read from
// the control.
constexpr uint8_t kReservedMediumType = 0x40;
// Written into byte 4, this sets bits 24 to 27 of dwATNData.
constexpr uint8_t kReservedTrackBits = 0x0F;
// Compared as whole values and not bit by bit: 0x06 is accepted because it is listed, while 0x03
// is not, although 0x01 and 0x02 both are.
constexpr std::array<uint8_t, 7> kMediumTypes = {0x01, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C};
// Bytes of the time code: frames, seconds, minutes, hours, two BCD digits each.
constexpr size_t kMinutesByte = 2;
// Drops the top bit and leaves a tens digit of 0 to 7: 0xD9 becomes 0x59. The hour mask drops two
// bits, so 0xA3 becomes 0x23.
constexpr uint8_t kTimeDigitsMask = 0x7F;
constexpr uint8_t kHourDigitsMask = 0x3F;
// One step of the tens digit in BCD, which is ten minutes and not sixteen.
constexpr uint8_t kTenMinutes = 0x10;
constexpr uint8_t kLastEarlierTens = 5;
// Flags a test keeps from its GET_INFO for the terminal's writes.
constexpr uint32_t kSetSupported = 0x01;
constexpr uint32_t kAutoUpdate = 0x02;

constexpr const char* kValueNotUpdated =
    "The Transport Control sent a Control Change Interrupt but the value has not been updated\n";

const ControlFieldTable kTimeCodeFields = {{{"bFirstItem", 0},
                                            {"bSecondItem", 0},
                                            {"bThirdItem", 0},
                                            {"bFourthItem", 0},
                                            {"Media Transport Terminal Time Code Information", 0}}};

// Passes the text as an argument to "%s", so a percent sign in it is printed and not read as a
// format.
void Info(const RequestServices& services, const char* text) { LogAt(services, TEST_STATUS_INFO, 0, "%s", text); }

// Without this, a packet left by an earlier write could be taken for the answer to the next one.
// An entity without a status buffer is left alone.
void ClearFirstBuffer(const CourseEntity& e) {
  if (e.statusBuffer != nullptr) std::fill_n(e.statusBuffer, StatusBufferBytes(e.statusLength), 0);
}

// The selectors a packet of the control may name.
struct Selectors {
  // Both fields are always compared, so a caller that accepts just one selector gives it twice.
  uint8_t one, other;
  bool Change(const CourseEntity& e, const uint8_t* packet) const { return IsControlChangeOf(packet, e.id, one, other); }
};

// Two reads of the status endpoint posted before a write, each into its
// own buffer; whatever is still pending when the watch ends is cancelled.
class Watch {
 public:
  // Each buffer gets its full size before its read starts, because the read keeps the raw data
  // pointer; the vectors must not be resized while a read is pending. A read that cannot be
  // created or started is left null, and Await passes over it without a message.
  explicit Watch(const CourseEntity& e) : e_(e) {
    for (size_t i = 0; i < reads_.size(); ++i) {
      buffers_[i].assign(StatusBufferBytes(e.statusLength), 0);
      reads_[i] = e.services.newRead ? e.services.newRead() : nullptr;
      if (reads_[i] != nullptr && Failed(StartOwnRead(*reads_[i], buffers_[i].data(), e.statusLength))) reads_[i].reset();
    }
  }

  // Each read in turn: one that does not end in time is reported and every
  // read of the interface cancelled; an ended one's packet goes to `judge`
  // when the function has status buffers at all.
  template <typename Judge>
  void Await(Judge judge) {
    const RequestServices& services = e_.services;
    for (size_t i = 0; i < reads_.size(); ++i) {
      if (reads_[i] == nullptr) continue;
      // A timeout does not end the loop: the other read is still waited for, even though the
      // cancel call has already gone out. The timed-out read's packet is never judged.
      if (reads_[i]->Wait(kRequestTimeoutMs) == kWaitTimedOut) {
        LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous transfer (char) timed out.");
        if (services.cancelIo) services.cancelIo();
        continue;
      }
      (void)reads_[i]->Status();
      // The entity's buffer only decides whether to judge at all; the packet handed over comes
      // from the watch's own buffer. That buffer was zeroed at the start, so it holds nothing from
      // an earlier watch.
      if (e_.statusBuffer != nullptr) judge(buffers_[i].data());
    }
  }

 private:
  // A reference, so the entity has to outlive the watch.
  const CourseEntity& e_;
  // Declared before the reads, which go first.
  std::array<std::vector<uint8_t>, 2> buffers_;
  std::array<std::unique_ptr<StatusRead>, 2> reads_;
};

// A write of a position value: read back when synchronous, awaiting its
// own interrupt into the first status buffer otherwise.
using PositionWrite = RETURN_CODE (*)(CourseEntity& e, CourseControl& c, bool watched, std::span<const uint8_t> value);

// Points an asynchronous write at the entity's buffer, which keeps its packet apart from those
// that a Watch collects in its own buffers.
AsyncExpectation FirstBufferExpectation(const CourseEntity& e) {
  AsyncExpectation expectation;
  expectation.statusBuffer = e.statusBuffer;
  expectation.statusLength = e.statusLength;
  return expectation;
}

// Decoding reads from the bare data pointer without a length check, so the span must hold a full
// track number of kTrackNumberLength bytes. The control belongs to the caller and is used again
// for the next write, which is why its output pointer must not be left on the local value.
RETURN_CODE WriteTrackNumber(CourseEntity& e, CourseControl& c, bool watched, std::span<const uint8_t> value) {
  const AbsoluteTrackNumber track = ValueTraits<AbsoluteTrackNumber>::Decode(value.data());
  const RETURN_CODE set = watched ? SetCurAsync(e.services, &c.control, &track, FirstBufferExpectation(e))
                                  : SetCurAndVerify(e.services, c.control, c.errorCode, track);
  c.control.pOutBuffer = nullptr;  // the value lives no longer than this write
  return set;
}

RETURN_CODE WriteTimeCode(CourseEntity& e, CourseControl& c, bool watched, std::span<const uint8_t> value) {
  const TimeCodeInformation time = ValueTraits<TimeCodeInformation>::Decode(value.data());
  // The watched path sends the decoded structure, while the other path hands the raw bytes to the
  // field check. The fixed-size span built for it is valid only if the value really has four
  // bytes.
  const RETURN_CODE set =
      watched ? SetCurAsync(e.services, &c.control, &time, FirstBufferExpectation(e))
              : CheckControlFields(e.services, false, true, c.control, c.errorCode,
                                   std::span<const uint8_t, kTimeCodeLength>(value.data(), kTimeCodeLength),
                                   kTimeCodeFields, true);
  // The control outlives this function and the decoded time does not, so the pointer to it is
  // cleared.
  c.control.pOutBuffer = nullptr;
  return set;
}

// What the terminal knows of its control between the hooks.
struct Writer {
  // The writer borrows the entity and the control by reference and is meant to live only within
  // one hook call.
  CourseEntity& e;
  CourseControl& c;
  bool watched;  // asynchronous or AutoUpdate: each write awaits its interrupt
  PositionWrite write;

  // Clearing first is what gives FirstShows its meaning: a change found in the buffer afterwards
  // belongs to this write.
  RETURN_CODE Write(std::span<const uint8_t> value) const {
    ClearFirstBuffer(e);
    return write(e, c, watched, value);
  }
  // Whether the first status buffer, after a watched write, shows the change.
  bool FirstShows(const Selectors& selectors) const {
    return watched && e.statusBuffer != nullptr && selectors.Change(e, e.statusBuffer);
  }
};

// A control that is not asynchronous but has the AutoUpdate flag (0x02) in rowFlags is still
// watched. The flag is set by the flags hook, so a writer made before that hook ran would miss it.
Writer MakeWriter(CourseEntity& e, CourseControl& c, PositionWrite write) {
  return Writer{e, c, c.asynchronous || (e.rowFlags & kAutoUpdate) != 0, write};
}

// The write-back of the value read, its packet named by `selectors`.
void WriteBack(const Writer& w, const Selectors& selectors) {
  ClearFirstBuffer(w.e);
  // Works on a copy, so that marking an AutoUpdate control as asynchronous for this one write does
  // not change the caller's control. The return code is dropped here, and the later steps run
  // whatever came of the write-back.
  CourseControl control = w.c;
  control.asynchronous = w.watched;
  (void)WriteBackCurrent(w.e, control);
  if (!w.watched || w.e.statusBuffer == nullptr) return;
  Info(w.e.services, selectors.Change(w.e, w.e.statusBuffer) ? "The control sends Interrupts when we set the CUR value."
                                                             : "The control does not send Interrupts when we set the CUR value\n");
}

// A changed position the control must take and report.
struct ValidWrite {
  const char* reported;  // the write's own packet came
  const char* verifying;
  const char* notReported;
  uint32_t refusedTag;
  uint32_t notReportedTag;
  Selectors selectors;
};

// Three things can be recorded: a refused write fails under refusedTag and ends the step, an
// arrived packet that does not name the change fails under notReportedTag, and a missing packet is
// only logged as a timeout by the watch. Both reads are judged separately, so one write can fail
// the second check twice.
void WriteValidPosition(const Writer& w, std::span<const uint8_t> value, const ValidWrite& texts) {
  const RequestServices& services = w.e.services;
  // Posted before the write because the interrupt may come as soon as the control takes the value.
  // Posted afterwards, the reads could miss it.
  Watch watch(w.e);
  const RETURN_CODE set = w.Write(value);
  // Looks at the write's own packet before its return code, so this line appears even when the
  // write turns out to have been refused.
  if (w.watched && w.e.statusBuffer != nullptr)
    Info(services, texts.selectors.Change(w.e, w.e.statusBuffer) ? texts.reported : kValueNotUpdated);
  if (Failed(set)) {
    FailCheck(services, w.e.status, texts.refusedTag, "SET_CUR failed with a valid value.");
    return;
  }
  Info(services, texts.verifying);
  watch.Await([&](const uint8_t* packet) {
    if (!texts.selectors.Change(w.e, packet)) FailCheck(services, w.e.status, texts.notReportedTag, texts.notReported);
  });
}

// ---- absolute track number

constexpr Selectors kTrackNumberChange{kTransportSelector, kTrackNumberSelector};

// A track number with reserved bits the control must refuse.
void WriteReservedTrackNumber(const Writer& w, std::span<const uint8_t> value, const char* refusedLine,
                              const char* acceptedLine, uint32_t tag) {
  const RequestServices& services = w.e.services;
  Watch watch(w.e);
  const RETURN_CODE set = w.Write(value);
  if (!Failed(set) && w.FirstShows(kTrackNumberChange))
    LogAt(services, TEST_STATUS_ERROR, 0, "%s", "The request Succeeded with a invalid ATN number.");
  if (Failed(set)) {
    Info(services, refusedLine);
    return;
  }
  FailCheck(services, w.e.status, tag, acceptedLine);
  watch.Await([&](const uint8_t* packet) {
    if (kTrackNumberChange.Change(w.e, packet))
      LogAt(services, TEST_STATUS_ERROR, 0, "%s",
            "Transport Control send a Control Change Interrupt when ATN Information value changed to an invalid value.");
  });
}

// Reads bytes 0 and 4, so the value must have five bytes. The two checks are independent, and one
// value can fail both.
void CheckTrackNumber(CourseEntity& e, std::span<const uint8_t> value) {
  if (std::find(kMediumTypes.begin(), kMediumTypes.end(), value[kMediumTypeByte]) == kMediumTypes.end())
    FailCheck(e.services, e.status, kTagMediumTypeInvalid, "GET_CUR returned an invalid value for bMediumType\n");
  if (value[kTrackReservedByte] != 0)
    FailCheck(e.services, e.status, kTagTrackNumberReservedSet,
              "GET_CUR returned an invalid value for dwATNData, bits reserved are set\n");
}

// Reports a missing asynchronous capability only for a settable control. Flags are added with OR,
// so bits already in rowFlags survive.
void TrackNumberFlags(CourseEntity& e) {
  const InfoQuery query{e.id, e.interface, kTrackNumberSelector, false, 0};
  const bool settable = GetInfoSetSupported(e.services, query);
  if (settable) e.rowFlags |= kSetSupported;
  if (!e.asynchronous && settable)
    FailCheck(e.services, e.status, kTagTrackNumberNotAsynchronous,
              "The expected control  Absolute Track Number is not reported as Asynchronous.");
  // Read for the writes' path only: the control need not be AutoUpdate.
  if (GetInfoAutoUpdate(e.services, query)) e.rowFlags |= kAutoUpdate;
}

void TrackNumberValueSteps(CourseEntity& e, CourseControl& c) {
  // A control without SET_CUR support ends here, before anything is written.
  if ((e.rowFlags & kSetSupported) == 0) return;
  const Writer w = MakeWriter(e, c, WriteTrackNumber);
  // The same selector twice means that only a packet naming the track number itself counts for the
  // write-back. The later writes use kTrackNumberChange, which names the Transport control as
  // well.
  WriteBack(w, Selectors{kTrackNumberSelector, kTrackNumberSelector});
  std::array<uint8_t, kTrackNumberLength> saved{};
  // Copies no more than was read: if only three bytes came back, the last two of the saved value
  // stay 0.
  std::copy_n(c.current.begin(), std::min<size_t>(c.current.size(), saved.size()), saved.begin());

  const std::array<uint8_t, kTrackNumberLength> valid = ChangedTrackNumber(saved);
  WriteValidPosition(w, valid,
                     {"The request Succeeded with a valid ATN number.",
                      "The Request to the ATN Information Control succeeded, we verify now the control change "
                      "Interrupts\n",
                      "Transport Control did not send any Control Change Interrupt when ATN Information value changed.",
                      kTagTrackNumberRefused, kTagTrackNumberNoInterrupt, kTrackNumberChange});

  // Only bmMediumType differs from the valid value.
  std::array<uint8_t, kTrackNumberLength> mediumType = valid;
  mediumType[kMediumTypeByte] = kReservedMediumType;
  WriteReservedTrackNumber(w, mediumType, "Setting bmMediumType to an invalid value (reserved Bits Set)failed.",
                           "SET_CUR succeded with an invalid value for bmMediumType (reserved bits Set)\n",
                           kTagMediumTypeReservedTaken);

  // Puts the medium type back so that the reserved bits are the only difference from the valid
  // value. With 01 05 00 00 00 saved, the three writes are 01 06 00 00 00, then 40 06 00 00 00,
  // then 01 06 00 00 0F.
  std::array<uint8_t, kTrackNumberLength> trackBits = mediumType;
  trackBits[kMediumTypeByte] = saved[kMediumTypeByte];
  trackBits[kTrackReservedByte] = kReservedTrackBits;
  WriteReservedTrackNumber(w, trackBits, "Setting dwATNData to an invalid value (reserved Bits Set)failed.",
                           "SET_CUR succeded with an invalid value for dwATNData (reserved bits Set)\n",
                           kTagTrackNumberReservedTaken);
}

// ---- time code information

void ShowPosition(CourseEntity& e, std::span<const uint8_t> value) {
  // Only shows the position and calls no FailCheck. The line prints hours before minutes and
  // seconds, which is neither the byte order of the value nor that of a clock.
  const TimeCodePosition at = DecodeTimeCode(std::span<const uint8_t, kTimeCodeLength>(value.data(), kTimeCodeLength));
  LogAt(e.services, TEST_STATUS_ERROR, 0, "The Media is at the position %d Frames, %d Hours, %d Minutes, %d Seconds.",
        at.frames, at.hours, at.minutes, at.seconds);
}

// Stricter than the track number's hook: a settable time code control must be both asynchronous
// and AutoUpdate, and lacking both records two failures. A control that cannot be set is held to
// neither.
void TimeCodeFlags(CourseEntity& e) {
  const InfoQuery query{e.id, e.interface, kTimeCodeSelector, false, 0};
  const bool settable = GetInfoSetSupported(e.services, query);
  const bool autoUpdate = GetInfoAutoUpdate(e.services, query);
  if (settable) e.rowFlags |= kSetSupported;
  if (autoUpdate) e.rowFlags |= kAutoUpdate;
  if (!e.asynchronous && settable) {
    Info(e.services, "The expected control  Time Code Information is not reported as Asynchronous.");
    FailCheck(e.services, e.status, kTagTimeCodeNotAsynchronous, nullptr);
  }
  if (!autoUpdate && settable)
    FailCheck(e.services, e.status, kTagTimeCodeNotAutoUpdate,
              "The expected control Time Code Information is not reported as Auto Update.");
}

void TimeCodeValueSteps(CourseEntity& e, CourseControl& c) {
  if ((e.rowFlags & kSetSupported) == 0) return;
  constexpr Selectors kTimeCodeChange{kTransportSelector, kTimeCodeSelector};
  const Writer w = MakeWriter(e, c, WriteTimeCode);
  // Here a packet may name either the Transport control or the time code itself, the same pair
  // that the changed value is checked against.
  WriteBack(w, kTimeCodeChange);
  std::array<uint8_t, kTimeCodeLength> saved{};
  std::copy_n(c.current.begin(), std::min<size_t>(c.current.size(), saved.size()), saved.begin());
  // The changed value is a temporary array seen through a span. It lives until the whole call has
  // ended, which covers the write and both waits.
  WriteValidPosition(w, ChangedTimeCode(saved),
                     {"The request Succeeded with a valid Time Code number.",
                      "The Request to the Time Code Information Control succeeded, we verify now the control change "
                      "Interrupts\n",
                      "Transport Control did not send any Control Change Interrupt when Time Code Information value "
                      "changed.",
                      kTagTimeCodeRefused, kTagTimeCodeNoInterrupt, kTimeCodeChange});
}

// ---- the rows

ControlTestRow MakeTrackNumberRow() {
  ControlTestRow row = MediaTransportTerminalRow("Media Transport Terminal: Absolute Track Number Control Test Video",
                                                 kTrackNumberSelector, 0x02, kTrackNumberLength);
  row.supportedText = "Absolute Track Number Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Absolute Track Number Control is effectively supported.";
  row.missingText = "The expected control Media Terminal Absolute Track Number is missing.";
  row.shouldNotBeSupportedText = "The Absolute Track Number Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Absolute Track Number Control is not supported.";
  row.notInvalidControlFormat =
      "The Absolute Track Number control is not supported but the Request Error Code Control does not answer "
      "invalid control (reply was : 0x%02X).";
  row.setCurOptional = true;
  // The three hooks depend on one another through the entity, so they should be replaced as a set:
  // the value steps do nothing unless the flags hook has set kSetSupported.
  row.currentChecks = CheckTrackNumber;
  row.afterAsynchronous = TrackNumberFlags;
  row.valueSteps = TrackNumberValueSteps;
  return row;
}

ControlTestRow MakeTimeCodeRow() {
  ControlTestRow row = MediaTransportTerminalRow("Media Transport Terminal: Time Code Information Control Test Video",
                                                 kTimeCodeSelector, 0x08, kTimeCodeLength);
  // No supported lines of its own: the position line says the control answered.
  row.supportedText = nullptr;
  row.effectivelySupportedText = nullptr;
  row.missingText = "The expected control Media Terminal Time Code Information is missing.";
  row.shouldNotBeSupportedText = "The Time Code Information Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Time Code Information Control is not supported.";
  row.notInvalidControlFormat =
      "The Time Code Information control is not supported but the Request Error Code Control does not answer "
      "invalid control (reply was : 0x%02X).";
  row.setCurOptional = true;
  row.currentChecks = ShowPosition;
  row.afterAsynchronous = TimeCodeFlags;
  row.valueSteps = TimeCodeValueSteps;
  return row;
}

// Turns two BCD digits into a number: 0x59 gives 5 * 10 + 9 = 59. Digits above 9 are not rejected,
// so 0x1F gives 25, and callers mask flag bits away first.
uint8_t Bcd(uint8_t digits) { return static_cast<uint8_t>((digits >> 4) * 10 + (digits & 0x0F)); }

}  // namespace position_controls

// Touches only the low byte of the number and never carries into the next: 0x05 becomes 0x06, 0xFF
// steps down to 0xFE, and 0 stays 0. The medium type and the upper bytes are copied as they are.
std::array<uint8_t, 5> ChangedTrackNumber(std::span<const uint8_t, 5> saved) {
  std::array<uint8_t, 5> value{};
  std::copy(saved.begin(), saved.end(), value.begin());
  uint8_t& low = value[position_controls::kTrackLowByte];
  if (low == 0xFF)
    low = 0xFE;
  else if (low != 0)
    ++low;
  return value;
}

// Moves the minutes by ten, forwards when the tens digit is below 5 and backwards otherwise: 0x45
// becomes 0x55 and 0x59 becomes 0x49. Minutes below 60 stay below 60, so hours need no carry. The
// top bit of the minutes byte is dropped, and the other three bytes are unchanged.
std::array<uint8_t, 4> ChangedTimeCode(std::span<const uint8_t, 4> saved) {
  using namespace position_controls;
  std::array<uint8_t, 4> value{};
  std::copy(saved.begin(), saved.end(), value.begin());
  const uint8_t minutes = saved[kMinutesByte] & kTimeDigitsMask;
  value[kMinutesByte] =
      static_cast<uint8_t>((minutes >> 4) < kLastEarlierTens ? minutes + kTenMinutes : minutes - kTenMinutes);
  return value;
}

TimeCodePosition DecodeTimeCode(std::span<const uint8_t, 4> value) {
  using namespace position_controls;
  // The result lists frames, hours, minutes, seconds, while the bytes run frames, seconds,
  // minutes, hours, hence the indexes 0, 3, 2, 1. The bytes 12 30 45 02 in hex give 12 frames, 2
  // hours, 45 minutes and 30 seconds.
  return {Bcd(value[0] & kTimeDigitsMask), Bcd(value[3] & kHourDigitsMask), Bcd(value[2] & kTimeDigitsMask),
          Bcd(value[1] & kTimeDigitsMask)};
}

// Both rows are built on the first call, whichever is asked for, and live until the program ends,
// so the returned reference stays valid. Any value other than AbsoluteTrackNumber yields the time
// code row.
const ControlTestRow& PositionRow(PositionTest test) {
  static const ControlTestRow trackNumber = position_controls::MakeTrackNumberRow();
  static const ControlTestRow timeCode = position_controls::MakeTimeCodeRow();
  return test == PositionTest::AbsoluteTrackNumber ? trackNumber : timeCode;
}

}  // namespace uvc

// The macro declares the parameters that the body uses by name, such as context and versions, so
// renaming one there breaks both exports.
KX_VIDEO_CONTROL_TEST(UVC_MediaTransportTerminalAbsoluteTrackNumberControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::PositionRow(uvc::PositionTest::AbsoluteTrackNumber), false, context, deviceState,
                               configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}

KX_VIDEO_CONTROL_TEST(UVC_MediaTransportTerminalTimeCodeInformationControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::PositionRow(uvc::PositionTest::TimeCodeInformation), false, context, deviceState,
                               configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
