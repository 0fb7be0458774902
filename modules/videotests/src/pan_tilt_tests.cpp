// The pan-tilt control tests: their rows over the control test course and
// the exports over the rig (see pan_tilt_tests.h).
#include "videotests/pan_tilt_tests.h"

#include <array>
#include <cstdio>
#include <limits>

#include <desckit/status_text.h>

#include "videotests/field_walks.h"
#include "videotests/pan_tilt_fields.h"
#include "videotests/relative_controls.h"
#include "videotests/zoom_tests.h"

namespace uvc {

namespace {

// bmControls D11 (PanTilt (Absolute)) and D12 (PanTilt (Relative)): byte 1 of the map.
constexpr uint8_t kPtAbsoluteMask = 0x08;
// Bit number less 8 gives the place within byte 1: D12 is bit 4, so 0x10, as D11 is bit 3, so
// 0x08.
constexpr uint8_t kPtRelativeMask = 0x10;
// All but GET_LEN; the relative control drops GET_RES too.
constexpr uint8_t kPtAbsoluteRequests = 0xDF;
// One bit per request. 0xDF has only bit 5 clear, 0xCF has bits 4 and 5 clear, so bit 4 stands for
// GET_RES and bit 5 for GET_LEN.
constexpr uint8_t kPtRelativeRequests = 0xCF;
constexpr uint16_t kPtAbsoluteLength = 8;
constexpr uint16_t kPtRelativeLength = 4;
// Shared by the error code read after a stalled limit request and by the row's stalled writes, so
// both are logged at the same verbosity.
constexpr uint32_t kPtCodeVerbosity = 3;

// ---- PanTilt (Absolute): two signed 32-bit fields

struct PtAbsoluteField {
  // Picks the half of the eight bytes that PtLimit reads: true for bytes 0 to 3, false for bytes 4
  // to 7.
  bool pan;
  const char* name;
  uint32_t minAboveMaxTag;
  const char* minAboveMaxText;
  uint32_t minOutTag;
  const char* minOutText;
  uint32_t maxOutTag;
  const char* maxOutText;
  uint32_t defaultTag;
  const char* defaultText;
  // Has no tag of its own: PtAbsoluteLimits reports it under kTagDefaultInvalid for both fields,
  // so only the text tells pan from tilt. The same goes for invalidResText under kTagResInvalid
  // and validText under kTagPanTiltValidValue.
  const char* invalidDefaultText;
  const char* invalidResText;
  uint32_t outOfBoundTag;
  const char* outOfBoundText;
  const char* validText;
};

// The initializers are positional and many neighbours share a type, so a swapped pair of texts
// would still compile. Keep the order of PtAbsoluteField here and in kPtTilt.
constexpr PtAbsoluteField kPtPan{true,
                             "dwPanAbsolute",
                             kTagPanMinAboveMax,
                             "Video Control has a MIN>MAX for dwPanAbsolute.",
                             kTagPanMinOutOfBounds,
                             "Pan Tilt (Absolute) Control GET_MIN for dwPanAbsolute is out-of-bound.",
                             kTagPanMaxOutOfBounds,
                             "Pan Tilt (Absolute) Control GET_AX for dwPanAbsolute is out-of-bound.",
                             kTagPanDefaultNotZero,
                             "Pan Tilt (Absolute) Control GET_DEF for dwPanAbsolute is not 0.",
                             "The Control has an invalid default value for dwPanAbsolute.",
                             "The RES values of the Control is not valid for dwPanAbsolute\n",
                             kTagPanOutOfBound,
                             "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for dwPanAbsolute.",
                             "SET_CUR Failed with a valid value for dwPanAbsolute."};
constexpr PtAbsoluteField kPtTilt{false,
                              "dwTiltAbsolute",
                              kTagTiltMinAboveMax,
                              "Video Control has a MIN>MAX for dwTiltAbsolute.",
                              kTagTiltMinOutOfBounds,
                              "Pan Tilt (Absolute) Control GET_MIN for dwTiltAbsolute is out-of-bound.",
                              kTagTiltMaxOutOfBounds,
                              "Pan Tilt (Absolute) Control GET_AX for dwTiltAbsolute is out-of-bound.",
                              kTagTiltDefaultNotZero,
                              "Pan Tilt (Absolute) Control GET_DEF for dwTiltAbsolute is not 0.",
                              "The Control has an invalid default value for dwTiltAbsolute.",
                              "The RES values of the Control is not valid for dwTiltAsolute\n",
                              kTagTiltOutOfBound,
                              "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for dwTiltAbsolute.",
                              "SET_CUR Failed with a valid value for dwTiltAbsolute."};

// Takes one signed field out of a stored limit. The limit must have been read before, as this only
// looks at the bytes kept in the entity.
int32_t PtLimit(const CourseEntity& e, CourseLimit limit, const PtAbsoluteField& field) {
  const auto& bytes = e.limitBytes[static_cast<size_t>(limit)];
  // Narrowing to 32 unsigned bits first lets the top bit become the sign: 0xFFF61CC0 comes out as
  // -648000.
  return static_cast<int32_t>(static_cast<uint32_t>(codec::Get(bytes.data() + (field.pan ? 0 : 4), 4)));
}

// After GET_MAX: MIN > MAX per field, then the bounds (MINs first, then MAXs).
void PtAbsoluteMinMax(CourseEntity& e) {
  // Each check has its own loop over both fields, so failures come out grouped by check, pan
  // before tilt. Merging the loops would change the order of the report.
  for (const PtAbsoluteField* f : {&kPtPan, &kPtTilt})
    if (PtLimit(e, CourseLimit::Min, *f) > PtLimit(e, CourseLimit::Max, *f))
      FailCheck(e.services, e.status, f->minAboveMaxTag, f->minAboveMaxText);
  // The limit itself is allowed: a MIN of exactly -kPanTiltLimit passes and one less fails. MAX is
  // held to the positive limit in the same way.
  for (const PtAbsoluteField* f : {&kPtPan, &kPtTilt})
    if (PtLimit(e, CourseLimit::Min, *f) < -kPanTiltLimit) FailCheck(e.services, e.status, f->minOutTag, f->minOutText);
  for (const PtAbsoluteField* f : {&kPtPan, &kPtTilt})
    if (PtLimit(e, CourseLimit::Max, *f) > kPanTiltLimit) FailCheck(e.services, e.status, f->maxOutTag, f->maxOutText);
}

// DEF must be 0; each field's remainders when its RES is not 0.
void PtAbsoluteLimits(CourseEntity& e) {
  for (const PtAbsoluteField* f : {&kPtPan, &kPtTilt})
    if (PtLimit(e, CourseLimit::Def, *f) != 0) FailCheck(e.services, e.status, f->defaultTag, f->defaultText);
  // Valid positions are MIN plus whole steps of RES, so DEF and MAX must both lie a multiple of
  // RES from MIN. With MIN -648000, DEF 0 and RES 3600 the distance is 648000, or 180 steps, and
  // passes; a RES of 7000 leaves 4000 and fails.
  for (const PtAbsoluteField* f : {&kPtPan, &kPtTilt}) {
    const int32_t min = PtLimit(e, CourseLimit::Min, *f);
    const int32_t res = PtLimit(e, CourseLimit::Res, *f);
    // PanTiltRemainder divides by RES, so a 0 must not reach it. Only this field is skipped; the
    // other one is still checked.
    if (res == 0) continue;
    if (PanTiltRemainder(PtLimit(e, CourseLimit::Def, *f), min, res) != 0)
      FailCheck(e.services, e.status, kTagDefaultInvalid, f->invalidDefaultText);
    // A MAX off the grid is reported as a fault of RES, not of MAX: the step does not divide the
    // range.
    if (PanTiltRemainder(PtLimit(e, CourseLimit::Max, *f), min, res) != 0)
      FailCheck(e.services, e.status, kTagResInvalid, f->invalidResText);
  }
}

// Out-of-range values of pan, of tilt; then the range walk of pan, of tilt.
void PtAbsoluteValues(CourseEntity& e) {
  const InvalidTarget invalid{e.id, e.interface, kPanTiltAbsoluteSelector, e.asynchronous, e.statusLength};
  // A failed result here means that the device took a value outside MIN to MAX, hence a failure
  // text that speaks of a SET_CUR that succeeded.
  for (const PtAbsoluteField* f : {&kPtPan, &kPtTilt})
    if (Failed(SetCurInvalidPanTiltAbsolute(e.services, f->pan, PtLimit(e, CourseLimit::Min, *f),
                                            PtLimit(e, CourseLimit::Max, *f), invalid)))
      FailCheck(e.services, e.status, f->outOfBoundTag, f->outOfBoundText);
  const FieldWalkTarget walk{e.id, e.interface, kPanTiltAbsoluteSelector, e.asynchronous, e.statusLength};
  // RES is handed on as read, even when it is 0; the skip in PtAbsoluteLimits does not apply to
  // the walk.
  for (const PtAbsoluteField* f : {&kPtPan, &kPtTilt})
    if (Failed(PanTiltAbsoluteFieldRangeTest(e.services, f->pan, PtLimit(e, CourseLimit::Min, *f),
                                             PtLimit(e, CourseLimit::Max, *f), walk, PtLimit(e, CourseLimit::Res, *f))))
      FailCheck(e.services, e.status, kTagPanTiltValidValue, f->validText);
}

// Step 15 of an asynchronous control: the eight bytes with one status read posted first.
RETURN_CODE PtAbsoluteWrite(CourseEntity& e, tagTS_CONTROL_REQUEST& control, std::span<const uint8_t> value) {
  uint8_t code = 0;
  // The request keeps a pointer to the local code byte, so both have to stay alive until the write
  // below has returned.
  tagTS_CONTROL_REQUEST errorCode = RequestErrorCodeRequest(e.interface, &code);
  // Zero-filled, and the copy below is bounded by the shorter of the two sizes. A value of four
  // bytes would give its pan and a tilt of 0, and a longer one is cut at eight bytes.
  std::array<uint8_t, kPtAbsoluteLength> bytes{};
  std::copy_n(value.begin(), std::min(value.size(), bytes.size()), bytes.begin());
  return SetCurValidValueExpectInterrupt(e.services, control, errorCode, e.statusBuffer, e.statusLength,
                                         ValueTraits<PanTiltAbsolute>::Decode(bytes.data()));
}

// ---- PanTilt (Relative): four one-byte fields

constexpr size_t kPtPanDirection = 0;
constexpr size_t kPtPanSpeed = 1;
constexpr size_t kPtTiltDirection = 2;
constexpr size_t kPtTiltSpeed = 3;

// One speed byte's offset, tags and printf formats, so that pan and tilt run through the same
// checks. The formats reach snprintf and LogAt at run time, so their placeholders must match the
// arguments of those calls in number, type and order.
struct PtSpeedField {
  size_t offset;
  uint32_t minAboveMaxTag;
  // Takes MIN, then MAX.
  const char* minAboveMaxFormat;
  uint32_t defaultTag;
  // Takes DEF first, then MIN and MAX.
  const char* defaultFormat;
  // Takes MIN, MAX and their difference. It is logged whenever RES is not 0, whether or not the
  // checks pass.
  const char* rangeFormat;
  const char* invalidResFormat;
  const char* invalidDefaultFormat;
};

constexpr PtSpeedField kPanSpeedField{
    kPtPanSpeed,
    kTagPanSpeedMinAboveMax,
    "The minimum Pan speed is greater than the maximum: min: %u, max: %u.",
    kTagPanSpeedDefault,
    "bPanSpeed default value is out of range: default: %u, range: [%u, %u]",
    "Pan speed range: [min=%u, max=%u], range magnitude (max - min): %u.\n  Valid values must conform to the "
    "resolution (res must divide (value - min) evenly).",
    "Invalid bPanSpeed resolution (GET_RES): %u.",
    "Invalid bPanSpeed default (GET_RES): %u."};
constexpr PtSpeedField kTiltSpeedField{
    kPtTiltSpeed,
    kTagTiltSpeedMinAboveMax,
    "The minimum Tilt speed is greater than the maximum: min: %u, max: %u.",
    kTagTiltSpeedDefault,
    "bTiltSpeed default value is out of range: default: %u, range: [%u, %u]",
    "Tilt speed range: [min=%u, max=%u], range magnitude (max - min): %u.\n  Valid values must conform to the "
    "resolution (res must divide (value - min) evenly).",
    "Invalid bTiltSpeed resolution (GET_RES): %u.",
    "Invalid bTiltSpeed default (GET_RES): %u."};

// A direction byte has no range to check, so it needs just an offset, a name for the log lines and
// a single tag for all four limits.
struct PtDirectionField {
  size_t offset;
  const char* name;
  uint32_t tag;
};
constexpr PtDirectionField kPtDirections[] = {{kPtPanDirection, "bPanRelative", kTagPanRelativeLimitsNotZero},
                                          {kPtTiltDirection, "bTiltRelative", kTagTiltRelativeLimitsNotZero}};

// Tags for the value checks of one byte. The valid tag is used twice: it goes into the in-range
// checker, and it marks the failure reported here when that checker fails.
struct PtFieldTags {
  uint32_t outOfBound;
  uint32_t valid;
  const char* validText;
};
// Indexed by byte offset in PtRelativeValues, so the entries must stay in payload order: pan
// direction, pan speed, tilt direction, tilt speed.
constexpr PtFieldTags kPtFieldTags[] = {
    {kTagPanRelativeOutOfBound, kTagPanRelativeValidValue, "SET_CUR Failed with a valid value for bPanRelative."},
    {kTagPanSpeedOutOfBound, kTagPanSpeedValidValue, "SET_CUR Failed with a valid value for bPanSpeed\n"},
    {kTagTiltRelativeOutOfBound, kTagTiltRelativeValidValue, "SET_CUR Failed with a valid value for bTiltRelative."},
    {kTagTiltSpeedOutOfBound, kTagTiltSpeedValidValue, "SET_CUR Failed with a valid value for bTiltSpeed\n"}};

// The field is a byte offset into the four-byte relative payload, 0 to 3, and is not
// range-checked. The value is unsigned, 0 to 255.
uint8_t PtByte(const CourseEntity& e, CourseLimit limit, size_t field) {
  return e.limitBytes[static_cast<size_t>(limit)][field];
}

// The text may be nullptr: the callers that pass it rely on the tag, with any detail in log lines
// of their own.
void PtError(CourseEntity& e, uint32_t tag, const char* text) { FailCheck(e.services, e.status, tag, text); }

void PtSpeedMinAboveMax(CourseEntity& e, const PtSpeedField& f) {
  const unsigned min = PtByte(e, CourseLimit::Min, f.offset);
  const unsigned max = PtByte(e, CourseLimit::Max, f.offset);
  // Equal limits pass, as a device with a single speed has MIN equal to MAX.
  if (min <= max) return;
  char text[128];
  std::snprintf(text, sizeof text, f.minAboveMaxFormat, min, max);
  PtError(e, f.minAboveMaxTag, text);
}

// One of GET_MIN, GET_MAX, GET_DEF, GET_RES, which the test cannot go on without.
bool PtReadLimit(CourseEntity& e, uint8_t bRequest, const char* name, CourseLimit limit) {
  const RequestServices& services = e.services;
  LogAt(services, TEST_STATUS_INFO, 0, "Sending %s request...", name);
  std::array<uint8_t, kPtRelativeLength> in{};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST request = ClassRequest(bRequest, kPanTiltRelativeSelector, e.id, e.interface);
  // The buffer is a local, so the request is of use only within this call; what must last is
  // copied into the entity after a successful send.
  request.pInBuffer = in.data();
  request.inLength = kPtRelativeLength;
  const RETURN_CODE got = services.send(request);
  // The stored limit is written only on success, and only its first four bytes. The later checks
  // read it from there through PtByte.
  if (!Failed(got)) {
    auto& bytes = e.limitBytes[static_cast<size_t>(limit)];
    std::copy(in.begin(), in.end(), bytes.begin());
    LogAt(services, TEST_STATUS_INFO, 0,
          "%s succeeded:\n    bPanRelative: 0x%02X\n    bPanSpeed: 0x%02X\n    bTiltRelative: 0x%02X\n    bTiltSpeed: "
          "0x%02X",
          name, unsigned{in[0]}, unsigned{in[1]}, unsigned{in[2]}, unsigned{in[3]});
    return true;
  }
  // A stall is the device refusing the request, so it also counts as a missing mandatory request.
  // The Request Error Code tells why the latest request was refused, so it is read here, before
  // the next limit is asked for. Control then falls through to the abort below, as for other
  // failures.
  if (got == kStalled) {
    PtError(e, kTagMandatoryRequests, nullptr);
    tagTS_CONTROL_REQUEST errorCode = RequestErrorCodeRequest(e.interface, &code);
    (void)services.send(errorCode);
    // The result of the read above is ignored; code starts at 0, which is what gets logged if the
    // read brings nothing.
    LogRequestErrorCodeAt(services, TEST_STATUS_INFO, &code, kPtCodeVerbosity);
  }
  const char* text = TsStatusText(got, nullptr);
  // The status text can be null, and a null pointer for %s is undefined behaviour, so an empty
  // string takes its place.
  LogAt(services, TEST_STATUS_ABORT, 0, "%s request failed. (status = 0x%08X (%s))\nTest requires a valid value for %s: Exiting.",
        name, static_cast<uint32_t>(got), text != nullptr ? text : "", name);
  // Or-ed in, so failures recorded earlier in the status are kept. The false return makes
  // PtReadLimits stop without sending the remaining requests.
  e.status |= TEST_STATUS_ABORT;
  return false;
}

// Replaces the course's own limit reading for the relative control. The speed ranges are compared
// as soon as MIN and MAX are known, so a MIN above MAX is reported even if GET_DEF or GET_RES then
// ends the test.
bool PtReadLimits(CourseEntity& e) {
  if (!PtReadLimit(e, kGetMin, "GET_MIN", CourseLimit::Min)) return false;
  if (!PtReadLimit(e, kGetMax, "GET_MAX", CourseLimit::Max)) return false;
  PtSpeedMinAboveMax(e, kPanSpeedField);
  PtSpeedMinAboveMax(e, kTiltSpeedField);
  return PtReadLimit(e, kGetDef, "GET_DEF", CourseLimit::Def) &&
         PtReadLimit(e, kGetRes, "GET_RES", CourseLimit::Res);
}

void PtSpeedDefault(CourseEntity& e, const PtSpeedField& f) {
  const unsigned min = PtByte(e, CourseLimit::Min, f.offset);
  const unsigned max = PtByte(e, CourseLimit::Max, f.offset);
  const unsigned def = PtByte(e, CourseLimit::Def, f.offset);
  // Both ends are allowed. With MIN above MAX no default can pass: for 10 and 5, a DEF of 7 is
  // below MIN, so this failure follows the one from PtSpeedMinAboveMax.
  if (def >= min && def <= max) return;
  char text[128];
  std::snprintf(text, sizeof text, f.defaultFormat, def, min, max);
  PtError(e, f.defaultTag, text);
}

// RES must divide MAX - MIN and DEF - MIN; no check without a RES.
void PtSpeedResolution(CourseEntity& e, const PtSpeedField& f) {
  // Signed on purpose, since DEF or MAX may be below MIN. For DEF 2, MIN 5 and RES 3 the distance
  // is -3 and the remainder 0; in unsigned arithmetic it would wrap to 4294967293 and leave 1.
  const int32_t min = PtByte(e, CourseLimit::Min, f.offset);
  const int32_t max = PtByte(e, CourseLimit::Max, f.offset);
  const int32_t def = PtByte(e, CourseLimit::Def, f.offset);
  const int32_t res = PtByte(e, CourseLimit::Res, f.offset);
  if (res == 0) return;
  const int32_t magnitude = max - min;
  // With MIN 1, MAX 10 and RES 3 the span of 9 is on the grid, but a DEF of 5 lies 4 above MIN and
  // leaves 1, so only the default is reported.
  const bool spanOnGrid = magnitude % res == 0;
  const bool defaultOnGrid = (def - min) % res == 0;
  // Logged ahead of the failures to give them their context, and raised to an error if either
  // check is off the grid.
  LogAt(e.services, spanOnGrid && defaultOnGrid ? TEST_STATUS_INFO : TEST_STATUS_ERROR, 0, f.rangeFormat,
        static_cast<unsigned>(min), static_cast<unsigned>(max), static_cast<unsigned>(magnitude));
  char text[96];
  if (!spanOnGrid) {
    std::snprintf(text, sizeof text, f.invalidResFormat, static_cast<unsigned>(res));
    PtError(e, kTagResInvalid, text);
  }
  if (!defaultOnGrid) {
    std::snprintf(text, sizeof text, f.invalidDefaultFormat, static_cast<unsigned>(def));
    PtError(e, kTagDefaultInvalid, text);
  }
}

// A direction has no range: 0 in all four limits.
void PtDirectionLimits(CourseEntity& e, const PtDirectionField& f) {
  static constexpr std::pair<CourseLimit, const char*> kLimits[] = {{CourseLimit::Min, "GET_MIN"},
                                                                     {CourseLimit::Max, "GET_MAX"},
                                                                     {CourseLimit::Def, "GET_DEF"},
                                                                     {CourseLimit::Res, "GET_RES"}};
  // Each limit that is not 0 gets its own log line, but the field fails once. A MIN and a MAX of 1
  // make two lines and one failure.
  bool any = false;
  for (const auto& [limit, name] : kLimits) {
    const unsigned actual = PtByte(e, limit, f.offset);
    if (actual == 0) continue;
    LogAt(e.services, TEST_STATUS_ERROR, 0, "%s returned invalid %s: expected: %u, actual: %u", name, f.name, 0u,
          actual);
    any = true;
  }
  if (any) PtError(e, f.tag, nullptr);
}

// Needs all four limits stored, so it depends on PtReadLimits having returned true. Speeds are
// checked for range first, then for resolution; the directions come last.
void PtRelativeLimits(CourseEntity& e) {
  PtSpeedDefault(e, kPanSpeedField);
  PtSpeedDefault(e, kTiltSpeedField);
  PtSpeedResolution(e, kPanSpeedField);
  PtSpeedResolution(e, kTiltSpeedField);
  for (const PtDirectionField& f : kPtDirections) PtDirectionLimits(e, f);
}

bool PtAbsoluteListed(const CourseEntity& e) {
  // The control map starts right after its size byte, so byte 1 is at the size offset plus 2. With
  // a size below 2 that position lies beyond the map, and the absolute control counts as not
  // listed.
  if (e.block.Field(e.entity, kCameraControlSizeOffset) < 2) return false;
  return (e.block.Field(e.entity, kCameraControlSizeOffset + 2) & kPtAbsoluteMask) != 0;
}

// Every field to the checker: first its out-of-bounds passes, then its in-range passes.
void PtRelativeValues(CourseEntity& e) {
  // Besides the relative control's own address, the target tells the checkers whether the terminal
  // lists the absolute control, and under which selector.
  const PanTiltFieldTarget target{e.id,         e.interface,         kPanTiltRelativeSelector, e.asynchronous,
                                  e.statusLength, PtAbsoluteListed(e), kPanTiltAbsoluteSelector};
  // The loop counter is at once the byte offset, the field number given to the checker and the
  // index into kPtFieldTags. A second loop keeps all the out-of-bounds passes ahead of the first
  // in-range pass.
  for (size_t field = 0; field < kPtRelativeLength; ++field)
    PanTiltRelative_CheckOutOfBoundsValues(e.services, target, field, PtByte(e, CourseLimit::Min, field),
                                           PtByte(e, CourseLimit::Max, field), kPtFieldTags[field].outOfBound);
  for (size_t field = 0; field < kPtRelativeLength; ++field)
    if (Failed(PanTiltRelative_CheckInRangeValues(e.services, target, field, PtByte(e, CourseLimit::Min, field),
                                                  PtByte(e, CourseLimit::Max, field), PtByte(e, CourseLimit::Res, field),
                                                  kPtFieldTags[field].valid)))
      PtError(e, kPtFieldTags[field].valid, kPtFieldTags[field].validText);
}

// The twin's interrupt around step 15 (the relative hooks' own); the rest is this test's.
const RelativeControlSpec kPanTiltRelativeSpec{
    kPanTiltRelativeSelector,
    kPanTiltAbsoluteSelector,
    kPtAbsoluteMask,
    kPtPanDirection,
    kPtPanSpeed,
    std::nullopt,
    kTagPanSpeedMinAboveMax,
    kTagPanSpeedDefault,
    nullptr,
    kTagPanRelativeLimitsNotZero,
    nullptr,
    0,
    kTagPanTiltAbsoluteNoInterrupt,
    nullptr,
    {},
    nullptr,
};

// The position in the array is the numeric value of PanTiltTest, which PanTiltTestRow uses as its
// index: absolute first, then relative.
std::array<ControlTestRow, 2> MakePanTiltRows() {
  ControlTestRow absolute = CameraTerminalRow("PanTilt(Absolute) Control Test Video", kPanTiltAbsoluteSelector,
                                              kPtAbsoluteMask, kPtAbsoluteLength, true);
  absolute.supportedText = "Pan Tilt (Absolute) Control is supported, so beginning tests.";
  absolute.effectivelySupportedText = "Pan Tilt (Absolute) Control is effectively supported.";
  absolute.missingText = "The expected control Pan Tilt (Absolute) is missing.";
  absolute.shouldNotBeSupportedText =
      "The PanTilt (Absolute) Control should not be supported, not listed in bmControls\n";
  absolute.notSupportedText = "Pan Tilt (Absolute) Control is not supported.";
  absolute.wrongLengthText = "The requests do not return the correct parameter size.";
  absolute.requestMask = kPtAbsoluteRequests;
  absolute.setCurOptional = true;
  absolute.setCurWhenInfoSays = true;
  // The hooks tie this file's functions into the course: the write of an asynchronous control, the
  // comparison after GET_MAX, the checks on the full set of limits, then the written values.
  absolute.asynchronousWrite = PtAbsoluteWrite;
  absolute.minAboveMax = PtAbsoluteMinMax;
  absolute.limitChecks = PtAbsoluteLimits;
  absolute.valueChecks = PtAbsoluteValues;

  // Its step 9 and step 24 have no lines of their own: the rows alone.
  ControlTestRow relative = CameraTerminalRow("PanTilt (Relative) Control Test Video", kPanTiltRelativeSelector,
                                              kPtRelativeMask, kPtRelativeLength, false);
  relative.supportedText = "PanTilt (RELATIVE) Control is supported, so beginning tests.";
  relative.effectivelySupportedText = "PanTilt (Relative) Control is effectively supported.";
  relative.requestMask = kPtRelativeRequests;
  relative.abortsOnFailedStart = true;
  relative.setUpFailedText = "UVC Test Initialization failed.";
  relative.requestSupportRowOnly = true;
  relative.stalledWriteCodeVerbosity = kPtCodeVerbosity;
  SetRelativeHooks(relative, kPanTiltRelativeSpec);
  // Assigned after SetRelativeHooks so that these three win over whatever it may have put in the
  // same members. Moving them above that call could let the shared versions take their place.
  relative.readLimits = PtReadLimits;
  relative.limitChecks = PtRelativeLimits;
  relative.valueChecks = PtRelativeValues;
  return {absolute, relative};
}

}  // namespace

// Remainder of a - b by res. The subtraction is done unsigned because it may exceed 32 bits, and
// signed overflow is undefined: INT32_MAX less -1 wraps to INT32_MIN. The result may be negative,
// so callers should only compare it with 0, and res must not be 0.
int32_t PanTiltRemainder(int32_t a, int32_t b, int32_t res) {
  const auto difference = static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
  if (res == -1) return 0;  // every number divides by -1; INT32_MIN % -1 itself is undefined
  return difference % res;
}

const ControlTestRow& PanTiltTestRow(PanTiltTest test) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the language makes this initialization thread-safe.
  static const std::array<ControlTestRow, 2> rows = MakePanTiltRows();
  return rows[static_cast<size_t>(test)];
}

}  // namespace uvc

// The two exports differ only in the row they choose; the arguments after it are passed through
// unchanged to the shared runner.
KX_VIDEO_CONTROL_TEST(UVC_PanTiltAbsoluteControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::PanTiltTestRow(uvc::PanTiltTest::Absolute), context, deviceState,
                               configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
KX_VIDEO_CONTROL_TEST(UVC_PanTiltRelativeControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::PanTiltTestRow(uvc::PanTiltTest::Relative), context, deviceState,
                               configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
