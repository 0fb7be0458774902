/*
 * Drives a device through series of negotiations and checks that the payload size it asks for does
 * not grow along the way. For each format or frame the limits of four fields are read and checked
 * by ProbeRangeCheck, which stores them in the session; the cycles then build their proposals from
 * those stored defaults, maxima and steps. A table row for each format kind and cycle holds the
 * log lines and says whether to start the stream and how strictly to compare. Each step leaves the
 * device's answer in the session's block, from which the payload size is read. Findings set the
 * fail flag and the cycles carry on.
 */
#include "videotests/probe_cycles.h"

#include <array>

namespace uvc {

namespace {

// The order is shared: the index is also the argument of FieldAt, the value of ProbeCycle, the
// column of the table and the bit tested in bmaControls.
constexpr const char* kFieldNames[] = {"wKeyFrameRate", "wPFrameRate", "wCompQuality", "wCompWindowSize"};
// One bit for each field, in the order of the names: index i has the value 2 << i, so wCompQuality
// at index 2 gets 8. The value 1 is left to the frame interval.
constexpr uint16_t kFieldHints[] = {2, 4, 8, 16};
constexpr uint16_t kFrameIntervalHint = 1;
// Rows of the catalogue: a field's four range rows start here, four apart.
constexpr uint32_t kTagRangeRows = 1068;
constexpr uint32_t kTagPayloadNotAchievable = 1058;
constexpr uint32_t kTagFrameIntervalLoop = 1059;
constexpr uint32_t kTagFieldLoops = 1060;  // wKeyFrameRate .. wCompWindowSize: 1060 .. 1063
constexpr uint32_t kTagStreamBasedFrameInterval = 1064;
constexpr uint32_t kTagStreamBasedKeyFrame = 1065;
// In the order of the reads in ProbeRangeCheck, which uses one index for both arrays.
constexpr uint32_t kTagGetFailed[] = {1085, 1086, 1087, 1088};  // MIN, MAX, DEF, RES

// ---- the cycle table

constexpr const char* kUnreachableW =
    "The Max Payload Transfer Size specified by the device is not achievable with the Endpoints specified in the "
    "Alternate Settings\n";
constexpr const char* kUnreachableO =
    "The Max Payload Transfer Size specified by the device is not achievable woth the Endpoints specified in the "
    "Alternate Settings\n";

// The first line takes the payload alone; the other two take the payload and then the previous
// one. Each conversion must fit an unsigned 32-bit value.
struct PayloadLines {
  const char* first;
  const char* lower;
  const char* notLower;
};
constexpr PayloadLines kLinesX{
    "The Max Payload Transfer Size specified is: %x.",
    "The Max Payload Transfer Size is lower than the previous negotiated one : wMaxPayloadTransferSize: %x and "
    "Previous wMaxPayloadTransferSize: %x\n",
    "The Max Payload Transfer Size is not lower than the previous negotiated one : wMaxPayloadTransferSize: %x and "
    "Previous wMaxPayloadTransferSize: %x\n"};
constexpr PayloadLines kLinesD{
    "The Max Payload Transfer Size specified is: %d.",
    "The Max Payload Transfer Size is lower than the previous negotiated one : wMaxPayloadTransferSize: %d and "
    "Previous wMaxPayloadTransferSize: %d\n",
    "The Max Payload Transfer Size is not lower than the previous negotiated one : wMaxPayloadTransferSize: %d and "
    "Previous wMaxPayloadTransferSize: %d\n"};
constexpr PayloadLines kLinesP{
    "The Max Payload Transfer Size specified is: %d.",
    "The Max Payload Transfer Size is lower than the previous negotiated one : wMaxPayloadTransferSize: %d and "
    "Previous wMaxPayloadTransferSize: %d.",
    "The Max Payload Transfer Size is not lower than the previous negotiated one : wMaxPayloadTransferSize: %d and "
    "Previous wMaxPayloadTransferSize: %d."};

constexpr const char* kS1 = "beginning of negotiation with priority for dwFrameInterval: %x.";
constexpr const char* kS2 = "Beginning of negotiation with priority for wKeyFrameRate: %x.";
constexpr const char* kS3 = "beginning of negotiation with priority for wKeyFrameRate: %x.";
constexpr const char* kS4 = "beginning of negotiation with priority for wPFrameRate: %x.";
constexpr const char* kS5 = "beginning of negotiation with priority for wCompquality: %x.";
constexpr const char* kS6 = "beginning of negotiation with priority for wCompWindowSize: %x.";
constexpr const char* kS7 = "Beginning of negotiation with priority for wcompquality: %x.";
constexpr const char* kS8 = "beginning of negotiation with priority for wcompquality: %x.";
constexpr const char* kS9 = "beginning of negotiation with priority for wcompwindowSize: %x.";

struct CycleRow {
  // Takes one value: that of the field, or the interval in the last column.
  const char* start;  // null: none
  const char* unreachable;
  // Whether each step also starts the stream with the negotiated payload and stops it again.
  bool stream;
  // When set, the payload must really fall from step to step; otherwise an equal one is accepted
  // as well.
  bool strict;
  const PayloadLines* lines;
};

// Has no lines to log, so such a row must not reach NegotiateAndCheckPayload. Stream based formats
// keep to this by running only the wCompQuality and wCompWindowSize cycles.
constexpr CycleRow kNone{nullptr, nullptr, false, false, nullptr};

// Rows by format kind, columns wKeyFrameRate, wPFrameRate, wCompQuality,
// wCompWindowSize, frame interval (the cycles a kind does not run are kNone).
constexpr std::array<std::array<CycleRow, 5>, 6> kCycles = {{
    // DV
    {{kNone, kNone, {kS7, kUnreachableW, false, false, &kLinesX}, {kS9, kUnreachableW, false, false, &kLinesX},
      kNone}},
    // MPEG-2 TS
    {{kNone, kNone, {kS8, kUnreachableW, false, false, &kLinesX}, {kS9, kUnreachableW, false, false, &kLinesX},
      kNone}},
    // MJPEG, continuous frame
    {{{kS2, kUnreachableW, false, false, &kLinesX},
      {kS4, kUnreachableO, true, false, &kLinesX},
      {kS5, kUnreachableO, false, false, &kLinesX},
      {kS6, kUnreachableO, false, false, &kLinesX},
      {kS1, kUnreachableW, true, true, &kLinesD}}},
    // MJPEG, discrete frame
    {{{kS3, kUnreachableO, false, false, &kLinesX},
      {kS4, kUnreachableO, false, false, &kLinesX},
      {kS5, kUnreachableO, false, false, &kLinesX},
      {kS6, kUnreachableO, false, false, &kLinesX},
      {nullptr, kUnreachableO, true, false, &kLinesP}}},
    // Uncompressed, continuous frame
    {{{kS3, kUnreachableW, false, false, &kLinesX},
      {kS4, kUnreachableO, false, false, &kLinesX},
      {kS5, kUnreachableO, false, false, &kLinesX},
      {kS6, kUnreachableO, false, false, &kLinesX},
      {kS1, kUnreachableO, false, false, &kLinesX}}},
    // Uncompressed, discrete frame
    {{{kS3, kUnreachableO, false, false, &kLinesX},
      {kS4, kUnreachableO, false, false, &kLinesX},
      {kS5, kUnreachableO, false, false, &kLinesX},
      {kS6, kUnreachableO, false, false, &kLinesX},
      {nullptr, kUnreachableO, false, false, &kLinesX}}},
}};

// Both enumerations serve directly as indexes, so their values must stay in the order of the
// table's rows and columns. Nothing is checked here.
const CycleRow& RowOf(ProbeFormatKind kind, ProbeCycle cycle) {
  return kCycles[static_cast<size_t>(kind)][static_cast<size_t>(cycle)];
}

uint32_t LoopTag(ProbeCycle cycle) {
  // The tag follows from the column: wCompQuality is cycle 2 and gives 1060 + 2 = 1062. The frame
  // interval has a tag outside that run.
  return cycle == ProbeCycle::kFrameInterval ? kTagFrameIntervalLoop : kTagFieldLoops + static_cast<uint32_t>(cycle);
}

void Fail(ProbeSession& session) { session.status |= TEST_STATUS_FAIL; }

// ---- the range check of one field

void CheckFieldRange(ProbeSession& session, int field) {
  // Tests the four values the device gave for one field against each other. It works on the
  // session's stored answers and sends nothing.
  const char* name = kFieldNames[field];
  const uint16_t min = FieldAt(session.min, field);
  const uint16_t max = FieldAt(session.max, field);
  const uint16_t def = FieldAt(session.def, field);
  const uint16_t res = FieldAt(session.res, field);
  // Four tags for each field: field 2 starts at 1068 + 4 * 2 = 1076 and uses up to 1079.
  const uint32_t tags = kTagRangeRows + 4u * static_cast<uint32_t>(field);
  VideoLog& log = session.log;
  log.Info(" Summary of values for %s.", name);
  log.Info(" %s MIN: %x , MAX: %x , RES: %x , DEF: %x ..", name, min, max, res, def);
  // The step checks below still run after this failure, so one field can report several findings.
  if (min > max) {
    log.AssertUsb2(tags);
    log.Error("MIN > MAX for %s\n", name);
    Fail(session);
  }
  if (res != 0) {
    // The difference is taken as signed 32 bits, so a default below the minimum does not wrap.
    // With min 1 and res 4, a default of 9 passes (8 % 4 = 0) and 10 fails (9 % 4 = 1).
    if ((static_cast<int32_t>(def) - static_cast<int32_t>(min)) % res != 0) {
      log.Error("The Probe Control has an invalid default value for %s.", name);
      log.AssertUsb2(tags + 1);
      Fail(session);
    }
    if ((static_cast<int32_t>(max) - static_cast<int32_t>(min)) % res != 0) {
      log.Error("The RES values of the Control is not valid for %s\n", name);
      log.AssertUsb2(tags + 2);
      Fail(session);
    }
    // The check below is only for a step of 0, where the remainder could not be taken.
    return;
  }
  log.Info(" RES value is 0 for %s, so we check now that MIN=MAX.", name);
  // Without a step only one value is possible, so the two ends have to be the same.
  if (min != max) {
    log.Error("The RES value is 0 for %s but MIN is not equal to MAX\n", name);
    log.AssertUsb2(tags + 3);
    Fail(session);
  }
}

// ---- one negotiation step and its payload

ProbeProposal DefaultsWith(const ProbeSession& session, uint16_t hint) { return {hint, session.def}; }

void SetField(VS_PROBE_FIELDS& fields, ProbeCycle field, uint16_t value) {
  switch (field) {
    case ProbeCycle::kKeyFrameRate: fields.wKeyFrameRate = value; break;
    case ProbeCycle::kPFrameRate: fields.wPFrameRate = value; break;
    case ProbeCycle::kCompQuality: fields.wCompQuality = value; break;
    case ProbeCycle::kCompWindowSize: fields.wCompWindowSize = value; break;
    // The interval is no member of these fields; it lies in the block, where SetProbeFormatFrame
    // puts it.
    case ProbeCycle::kFrameInterval: break;
  }
}

uint8_t InterfaceNumber(const ProbeSession& session) { return session.target.streamingInterface; }

void StartAndStopStream(ProbeSession& session, uint32_t payload) {
  if (SelectAlternateSettingForPayload(session.log, session.state, session.view, session.interface, payload,
                                       InterfaceNumber(session), session.remaining, session.fullSpeed) < 0)
    session.log.Error(" We could not start the stream.");
  // Setting 0 is selected even if the start failed, so the interface is left at that setting
  // either way. The function object may be empty and is tested first. Nothing here marks the test
  // as failed.
  if (session.state.setInterface && session.state.setInterface(InterfaceNumber(session), 0) >= 0)
    session.log.Info(
        " Stream Stopped: The selection of the Alternate Setting was successful, I/F number: %x and Alt. Number: %x.",
        InterfaceNumber(session), 0);
}

// `previous` is the cycle's last accepted payload (0 before its first step).
void NegotiateAndCheckPayload(ProbeSession& session, const ProbeProposal& proposal, const CycleRow& row,
                              ProbeCycle cycle, uint32_t& previous) {
  (void)NegotiateProbeCommit(session.services, session.block, session.target, kProbeControl,
                             VS_PROBE_COMMIT_DATA::kWireLength, proposal);
  // The negotiation's result is not used. If the device's answer could not be read, the block
  // still holds the payload size from before, since a proposal does not write that field.
  const uint32_t payload = session.block.Dword(VS_PROBE_COMMIT_DATA::kMaxPayloadTransferSize);
  session.log.Info("The Max Payload Transfer Size negotiated is wMaxPayloadTransferSize: %d\n", payload);
  // A payload that no alternate setting can carry fails the test, but the comparison with the step
  // before is still made.
  if (FindAlternateSettingForPayload(session.log, session.view, session.interface, payload, InterfaceNumber(session),
                                     session.remaining, session.fullSpeed) < 0) {
    session.log.AssertUsb2(kTagPayloadNotAchievable);
    session.log.Error("%s", row.unreachable);
    Fail(session);
  }
  if (row.stream) StartAndStopStream(session, payload);
  // 0 stands for no payload yet, so after a negotiated payload of 0 the next step counts as a
  // first one again.
  if (previous == 0) {
    session.log.Info(row.lines->first, payload);
    previous = payload;
    return;
  }
  // With 3072 after 3072 the plain comparison accepts and the strict one fails.
  const bool lower = row.strict ? previous > payload : previous >= payload;
  if (lower) {
    session.log.Info(row.lines->lower, payload, previous);
    previous = payload;
    return;
  }
  // The previous payload is kept on a failure, so later steps are held to the last accepted one:
  // after 1000, a step of 1200 fails, and so does 1100 after that.
  session.log.AssertUsb2(LoopTag(cycle));
  session.log.Error(row.lines->notLower, payload, previous);
  Fail(session);
}

// The shift binds tighter than the mask. A value of 0x0C selects fields 2 and 3.
bool FieldBitSet(uint8_t bmaControls, int field) { return (bmaControls >> field & 1) != 0; }

}  // namespace

void ProbeRangeCheck(ProbeSession& session, uint8_t formatIndex, uint8_t frameIndex, uint32_t interval) {
  // Has to be written again before each check, because a negotiation replaces the whole block with
  // the device's answer.
  SetProbeFormatFrame(session.block, formatIndex, frameIndex, interval);
  struct Read {
    uint8_t request;
    VS_PROBE_FIELDS* into;
    const char* line;
  };
  // GET_MIN must stay first: for that request GetProbeAttribute first sends the block to the
  // device, and the three other reads follow that proposal.
  const Read reads[] = {{kGetMin, &session.min, "Probe Control GET_MIN failed\n"},
                        {kGetMax, &session.max, "Probe Control GET_MAX failed\n"},
                        {kGetDef, &session.def, "Probe Control GET_DEF failed\n"},
                        {kGetRes, &session.res, "Probe Control GET_RES failed\n"}};
  // A failed read does not stop the others. Its fields are then 0, and the range check below runs
  // on those zeros.
  for (size_t i = 0; i < std::size(reads); ++i) {
    if (GetProbeAttribute(session.services, session.block, *reads[i].into, reads[i].request, session.target,
                          kProbeControl) >= 0)
      continue;
    session.log.AssertUsb2(kTagGetFailed[i]);
    session.log.Error("%s", reads[i].line);
    Fail(session);
  }
  for (int field = 0; field < 4; ++field) CheckFieldRange(session, field);
}

// The two bits are judged separately, and neither finding keeps the caller from running its
// cycles.
void CheckStreamBasedFlags(ProbeSession& session, ProbeFormatKind kind, uint8_t bmaControls) {
  if (FieldBitSet(bmaControls, 0)) {
    session.log.AssertUsb2(kTagStreamBasedFrameInterval);
    session.log.Error(
        "The Format is stream based. The VS Header shall not advertise that it supports Frame Interval as a "
        "parameter\n");
    Fail(session);
  }
  if (FieldBitSet(bmaControls, 1)) {
    session.log.AssertUsb2(kTagStreamBasedKeyFrame);
    session.log.Error("%s",
                      kind == ProbeFormatKind::kDv
                          ? "The Format is stream based. The VS Header shall not advertise that it supports Key "
                            "Frame Rate as a parameter\n"
                          : "The Format ios stream based. The VS Header shall not advertise that it supports Key "
                            "Frame Rate as a parameter\n");
    Fail(session);
  }
}

// Lowers one field from its maximum by RES while the others stay at their defaults.
// ProbeRangeCheck must have filled the session for the same format, frame and interval before. The
// interval is only logged here and is null for stream based formats.
void RunFieldCycle(ProbeSession& session, ProbeFormatKind kind, ProbeCycle field, const uint32_t* interval) {
  const int index = static_cast<int>(field);
  const CycleRow& row = RowOf(kind, field);
  const int32_t min = FieldAt(session.min, index);
  const uint16_t res = FieldAt(session.res, index);
  // With no step the value cannot be lowered; the range check has already
  // reported a RES of 0 beside a MAX above MIN.
  if (res == 0) return;
  int32_t value = static_cast<int16_t>(FieldAt(session.max, index));
  // Starts anew for each cycle, so payloads are compared only within one field's steps.
  uint32_t previous = 0;
  // The minimum itself is not proposed. With max 10, min 1 and res 4 the steps are 10, 6 and 2;
  // the next value, -2, ends the loop.
  while (value > min) {
    session.log.Info(row.start, static_cast<unsigned>(value));
    if (interval != nullptr) session.log.Info(" dwFrameInterval: %x.", *interval);
    ProbeProposal proposal = DefaultsWith(session, kFieldHints[index]);
    SetField(proposal.fields, field, static_cast<uint16_t>(value));
    NegotiateAndCheckPayload(session, proposal, row, field, previous);
    // The step is taken in 16 bits; a RES so large that the value wraps
    // upwards cannot lower it, and the cycle ends there.
    const int32_t next = static_cast<int16_t>(static_cast<uint16_t>(value - res));
    // With value 100 and RES 40000 the difference -39900 becomes 25636 in 16 bits, which is above
    // 100, so the loop stops here and does not run on.
    if (next >= value) break;
    value = next;
  }
}

void NegotiateStreamBasedFormat(ProbeSession& session, ProbeFormatKind kind, uint8_t formatIndex,
                                uint8_t bmaControls) {
  // These formats have no frames, so frame index and interval are 0. The check comes first because
  // the cycles below take their range from it.
  ProbeRangeCheck(session, formatIndex, 0, 0);
  CheckStreamBasedFlags(session, kind, bmaControls);
  for (ProbeCycle field : {ProbeCycle::kCompQuality, ProbeCycle::kCompWindowSize})
    if (FieldBitSet(bmaControls, static_cast<int>(field))) RunFieldCycle(session, kind, field, nullptr);
}

void NegotiateFrame(ProbeSession& session, ProbeFormatKind kind, uint8_t formatIndex, uint8_t frameIndex,
                    uint8_t bmaControls, std::span<const uint32_t> intervals) {
  const CycleRow& row = RowOf(kind, ProbeCycle::kFrameInterval);
  // Kept over the whole first loop, so the payload is compared from one interval to the next. The
  // intervals therefore have to come in an order in which the payload should not rise, that is
  // from short to long.
  uint32_t previous = 0;
  for (uint32_t interval : intervals) {
    if (row.start != nullptr) session.log.Info(row.start, interval);
    // Repeated for each interval, as the device's limits may depend on it. It also puts the
    // interval into the block and refreshes the defaults that the next line proposes.
    ProbeRangeCheck(session, formatIndex, frameIndex, interval);
    NegotiateAndCheckPayload(session, DefaultsWith(session, kFrameIntervalHint), row, ProbeCycle::kFrameInterval,
                             previous);
  }
  for (uint32_t interval : intervals) {
    // Needed again, because the session still holds the limits of the last interval from the first
    // loop or from the previous round.
    ProbeRangeCheck(session, formatIndex, frameIndex, interval);
    for (int field = 0; field < 4; ++field)
      if (FieldBitSet(bmaControls, field)) RunFieldCycle(session, kind, static_cast<ProbeCycle>(field), &interval);
  }
}

}  // namespace uvc
