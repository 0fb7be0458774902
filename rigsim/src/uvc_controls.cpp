#include <rigsim/uvc_controls.h>

#include <rigsim/descriptor_set.h>
#include <rigsim/uvc_model.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace rigsim {

namespace {

constexpr uint8_t kInterface = 0x04;
constexpr uint8_t kEndpoint = 0x05;
constexpr uint8_t kClassInterface = 0x24;
constexpr uint8_t kVideoClass = 0x0E;
constexpr uint8_t kVideoControl = 0x01;
constexpr uint8_t kInputTerminal = 0x02;
constexpr uint8_t kSelectorUnit = 0x04;
constexpr uint8_t kProcessingUnit = 0x05;
constexpr uint8_t kExtensionUnit = 0x06;
constexpr uint16_t kCameraTerminalType = 0x0201;
constexpr uint8_t kOutputTerminal = 0x03;
constexpr uint16_t kMediaInputType = 0x0202;
constexpr uint16_t kMediaOutputType = 0x0302;

constexpr uint8_t kSetCurRequest = 0x01;
constexpr uint8_t kRequestErrorCodeSelector = 0x02;

// Request Error Codes (UVC 4.2.1.2).
constexpr uint8_t kNoError = 0;
constexpr uint8_t kWrongState = 2;
constexpr uint8_t kOutOfRange = 4;
constexpr uint8_t kInvalidUnit = 5;
constexpr uint8_t kInvalidControl = 6;
constexpr uint8_t kInvalidRequest = 7;
constexpr uint8_t kInvalidValueWithinRange = 8;

constexpr uint8_t kAttributeValue = 0;
constexpr uint8_t kAttributeInfo = 1;
constexpr uint8_t kAttributeFailure = 2;

// ---- the class's controls, by the bmControls bit that declares them

enum class Form : uint8_t {
  Unsigned16,   // one unsigned 16-bit field
  Signed16,     // one signed 16-bit field
  Unsigned32,   // one unsigned 32-bit field
  OnOff,        // one byte, 0 or 1
  Switch,       // one byte, 0 or 1, without a default (scanning mode)
  AutoSwitch,   // a switch the device may also move (privacy): AutoUpdate
  Enumerated3,  // one byte, 0 to 2
  AeMode,       // one byte, a single bit of its RES bitmap
  Direction,    // one byte, 0, 1 or 0xFF
  DirectionSpeed,       // a direction byte and a speed byte
  ZoomRelative,         // direction, digital zoom on/off, speed
  PanTiltRelative,      // two direction and speed pairs
  PanTiltAbsolute,      // two signed 32-bit fields
  WhiteBalanceComponent,  // two unsigned 16-bit fields
  ReadOnlyByte,           // one byte the host only reads
  Words,                  // unsigned 16-bit fields filling the length
};

struct Declared {
  uint8_t bit;
  uint8_t selector;
  uint16_t length;
  Form form;
};

// UVC 1.5, 3.7.2.3 and 4.2.2.1 (camera terminal).
constexpr Declared kCameraControls[] = {
    {0, 0x01, 1, Form::Switch},           {1, 0x02, 1, Form::AeMode},
    {2, 0x03, 1, Form::Switch},          {3, 0x04, 4, Form::Unsigned32},
    {4, 0x05, 1, Form::Direction},       {5, 0x06, 2, Form::Unsigned16},
    {6, 0x07, 2, Form::DirectionSpeed},  {7, 0x09, 2, Form::Unsigned16},
    {8, 0x0A, 1, Form::Direction},       {9, 0x0B, 2, Form::Signed16},
    {10, 0x0C, 3, Form::ZoomRelative},   {11, 0x0D, 8, Form::PanTiltAbsolute},
    {12, 0x0E, 4, Form::PanTiltRelative}, {13, 0x0F, 2, Form::Signed16},
    {14, 0x10, 2, Form::DirectionSpeed}, {17, 0x08, 1, Form::OnOff},
    {18, 0x11, 1, Form::AutoSwitch},          {19, 0x12, 1, Form::Enumerated3},
    {20, 0x13, 12, Form::Words},         {21, 0x14, 10, Form::Words},
};

// UVC 1.5, 3.7.2.5 and 4.2.2.3 (processing unit).
constexpr Declared kProcessingControls[] = {
    {0, 0x02, 2, Form::Signed16},    {1, 0x03, 2, Form::Unsigned16},  {2, 0x06, 2, Form::Signed16},
    {3, 0x07, 2, Form::Unsigned16},  {4, 0x08, 2, Form::Unsigned16},  {5, 0x09, 2, Form::Unsigned16},
    {6, 0x0A, 2, Form::Unsigned16},  {7, 0x0C, 4, Form::WhiteBalanceComponent},
    {8, 0x01, 2, Form::Unsigned16},  {9, 0x04, 2, Form::Unsigned16},  {10, 0x05, 1, Form::Enumerated3},
    {11, 0x10, 1, Form::OnOff},      {12, 0x0B, 1, Form::OnOff},      {13, 0x0D, 1, Form::OnOff},
    {14, 0x0E, 2, Form::Unsigned16}, {15, 0x0F, 2, Form::Unsigned16}, {16, 0x11, 1, Form::ReadOnlyByte},
    {17, 0x12, 1, Form::ReadOnlyByte}, {18, 0x13, 1, Form::OnOff},
};

// The 2-byte value controls of the processing unit, each in a range of its
// own (MIN, MAX, RES, DEF), as a camera reports them.
struct ValueRange {
  uint8_t selector;
  bool isSigned;
  int64_t min, max, res, def;
};
constexpr ValueRange kProcessingValueRanges[] = {
    {0x01, false, 0, 2, 1, 1},      // backlight compensation
    {0x02, true, -64, 64, 1, 0},    // brightness
    {0x03, false, 0, 95, 1, 32},    // contrast
    {0x04, false, 0, 100, 1, 0},    // gain
    {0x07, false, 0, 100, 1, 64},   // saturation
    {0x08, false, 0, 7, 1, 3},      // sharpness
    {0x09, false, 100, 300, 1, 100},  // gamma
    {0x0A, false, 2800, 6500, 50, 4600},  // white balance temperature, in kelvin
    {0x0E, false, 100, 400, 1, 100},  // digital multiplier (x1.00 to x4.00)
    {0x0F, false, 100, 400, 1, 400},  // its limit, of the same MAX, starting there
};

// The processing unit's Digital Multiplier (UVC 4.2.2.3.14, 4.2.2.3.15):
// its GET_INFO reports AutoUpdate, since its Limit moves it.
constexpr uint8_t kDigitalMultiplier = 0x0E;
constexpr uint8_t kDigitalMultiplierLimit = 0x0F;
constexpr uint8_t kAutoUpdateInfo = 0x0B;

// The automatic twins of the processing unit, the controls each holds, and
// whether it starts (and defaults to) automatic, as cameras come.
struct TwinRule {
  uint8_t twin;
  std::array<uint8_t, 4> held;  // ends at the first 0 (no control has selector 0)
  bool startsOn;
};
constexpr TwinRule kProcessingTwins[] = {
    {0x13, {0x03}, false},  // Contrast, Auto holds Contrast
    {0x0B, {0x0A}, false},  // White Balance Temperature, Auto holds the temperature
    {0x10, {0x06}, true},   // Hue, Auto holds Hue
    {0x0D, {0x0C}, true},   // White Balance Component, Auto holds White Balance Component
};
// The camera terminal's: Focus, Auto holds Focus (Absolute) and (Relative); it starts on.
constexpr TwinRule kCameraTwins[] = {
    {0x08, {0x06, 0x07}, true},
};

UvcField Field(uint8_t offset, uint8_t width, bool isSigned, int64_t min, int64_t max, int64_t res, int64_t def) {
  UvcField f;
  f.offset = offset;
  f.width = width;
  f.isSigned = isSigned;
  f.min = min;
  f.max = max;
  f.res = res;
  f.def = def;
  f.cur = def;
  return f;
}

UvcField DirectionField(uint8_t offset) {
  UvcField f = Field(offset, 1, true, -1, 1, 1, 0);
  f.direction = true;
  f.limitsZero = true;
  return f;
}

// An on/off byte of a relative control whose GET_MIN, GET_MAX and GET_RES are 0.
UvcField SwitchField(uint8_t offset) {
  UvcField f = Field(offset, 1, false, 0, 1, 1, 0);
  f.limitsZero = true;
  return f;
}

constexpr uint8_t kNoMove = 0xFF;
constexpr UvcRelativeLink kRelativeLinks[] = {
    {0x05, 0x04, {{{0, 0}, {kNoMove, 0}}}},  // Exposure Time (Relative) -> dwExposureTimeAbsolute
    {0x0A, 0x09, {{{0, 0}, {kNoMove, 0}}}},  // Iris (Relative) -> wIrisAbsolute
    {0x0C, 0x0B, {{{0, 0}, {kNoMove, 0}}}},  // Zoom (Relative) bZoom -> wObjectiveFocalLength
    {0x0E, 0x0D, {{{0, 0}, {2, 1}}}},        // Pan-Tilt (Relative) bPanRelative, bTiltRelative
    {0x10, 0x0F, {{{0, 0}, {kNoMove, 0}}}},  // Roll (Relative) bRollRelative -> wAbsoluteRoll
    {0x07, 0x06, {{{0, 0}, {kNoMove, 0}}}},  // Focus (Relative) bFocusRelative -> wFocusAbsolute
};

// What GET_MIN/MAX/RES/DEF answer for a field.
int64_t Reported(const UvcField& f, int64_t UvcField::* which) {
  if (which == &UvcField::cur || !f.limitsZero) return f.*which;
  if (which == &UvcField::def) return f.direction ? 0 : f.def;
  return 0;
}

using namespace rigsim::uvcanswer;
constexpr uint8_t kNoRange = kGetCur | kSetCur | kGetLen | kGetInfo | kGetDef;

UvcControl Make(uint8_t interface, uint8_t entity, const Declared& d) {
  UvcControl c;
  c.interface = interface;
  c.entity = entity;
  c.selector = d.selector;
  c.length = d.length;
  switch (d.form) {
    case Form::Unsigned16: c.fields = {Field(0, 2, false, 0, 100, 1, 50)}; break;
    case Form::Signed16: c.fields = {Field(0, 2, true, -50, 50, 1, 0)}; break;
    case Form::Unsigned32: c.fields = {Field(0, 4, false, 1, 2500, 1, 156)}; break;
    case Form::OnOff:
      c.fields = {Field(0, 1, false, 0, 1, 1, 0)};
      c.validity = UvcValidity::Enumeration;
      c.values = {0, 1};
      c.answers = kNoRange;
      break;
    case Form::Switch:
    case Form::AutoSwitch:
      // UVC 4.2.2.1.1 and 4.2.2.1.21: GET_CUR, GET_INFO and SET_CUR only.
      c.fields = {Field(0, 1, false, 0, 1, 1, 0)};
      c.validity = UvcValidity::Enumeration;
      c.values = {0, 1};
      c.answers = kGetCur | kSetCur | kGetLen | kGetInfo;
      if (d.form == Form::AutoSwitch) c.info = 0x0B;
      break;
    case Form::Enumerated3:
      c.fields = {Field(0, 1, false, 0, 2, 1, 1)};
      c.validity = UvcValidity::Enumeration;
      c.values = {0, 1, 2};
      c.answers = kNoRange;
      break;
    case Form::AeMode:
      // All four modes supported; auto, the default, at power-up.
      c.fields = {Field(0, 1, false, 0, 0, 0x0F, 0x02)};
      c.validity = UvcValidity::Bitmap;
      c.answers = kNoRange | kGetRes;
      break;
    case Form::Direction:
      // UVC 4.2.2.1.5 and 4.2.2.1.10: GET_CUR, GET_INFO and SET_CUR only.
      c.fields = {DirectionField(0)};
      c.answers = kGetCur | kSetCur | kGetLen | kGetInfo;
      break;
    case Form::DirectionSpeed: c.fields = {DirectionField(0), Field(1, 1, false, 1, 8, 1, 1)}; break;
    case Form::ZoomRelative:
      c.fields = {DirectionField(0), SwitchField(1), Field(2, 1, false, 1, 8, 1, 1)};
      break;
    case Form::PanTiltRelative:
      c.fields = {DirectionField(0), Field(1, 1, false, 1, 8, 1, 1), DirectionField(2), Field(3, 1, false, 1, 8, 1, 1)};
      break;
    case Form::PanTiltAbsolute:
      // Arc-seconds, +-180 degrees by one degree (UVC 1.5 4.2.2.1.14).
      c.fields = {Field(0, 4, true, -648000, 648000, 3600, 0), Field(4, 4, true, -648000, 648000, 3600, 0)};
      break;
    case Form::WhiteBalanceComponent:
      c.fields = {Field(0, 2, false, 0, 255, 1, 128), Field(2, 2, false, 0, 255, 1, 128)};
      break;
    case Form::ReadOnlyByte:
      c.fields = {Field(0, 1, false, 0, 0, 1, 0)};
      c.info = 0x01;
      c.answers = kGetCur | kGetLen | kGetInfo;
      break;
    case Form::Words:
      for (uint8_t at = 0; at + 2 <= d.length; at = static_cast<uint8_t>(at + 2))
        c.fields.push_back(Field(at, 2, false, 0, 1000, 1, 0));
      break;
  }
  return c;
}

// ---- the auto-exposure mode and the controls it sets automatically

constexpr uint8_t kAeModeSelector = 0x02;
// UVC 4.2.2.1.2: exposure time is automatic in auto (2) and aperture
// priority (8), the iris in auto (2) and shutter priority (4). The absolute
// controls the device moves itself report AutoUpdate.
struct ModeHeld {
  uint8_t selector;
  uint8_t automaticModes;
  bool autoUpdate;
};
constexpr ModeHeld kAeModeHeld[] = {
    {0x04, 0x0A, true},   // Exposure Time (Absolute)
    {0x05, 0x0A, false},  // Exposure Time (Relative)
    {0x09, 0x06, true},   // Iris (Absolute)
    {0x0A, 0x06, false},  // Iris (Relative)
};

// Each camera terminal's mode holds the exposure controls its terminal has.
void ApplyAeModeHolds(std::vector<UvcControl>& controls) {
  for (UvcControl& mode : controls) {
    if (mode.selector != kAeModeSelector || mode.validity != UvcValidity::Bitmap) continue;
    for (const ModeHeld& h : kAeModeHeld) {
      for (UvcControl& held : controls) {
        if (held.interface != mode.interface || held.entity != mode.entity || held.selector != h.selector) continue;
        mode.modeHolds.emplace_back(h.selector, h.automaticModes);
        if (h.autoUpdate) held.info |= 0x08;
      }
    }
  }
}

constexpr uint8_t kHeader = 0x01;
constexpr uint16_t kUvc15 = 0x0150;
constexpr uint8_t kPowerLineFrequency = 0x05;

// Makes the control an automatic twin when its unit's rules name it: it
// holds the listed controls and, if cameras ship it on, starts automatic.
void ApplyTwinRule(UvcControl& c, std::span<const TwinRule> rules) {
  for (const TwinRule& t : rules) {
    if (t.twin != c.selector) continue;
    for (const uint8_t held : t.held)
      if (held != 0) c.holds.push_back(held);
    if (t.startsOn) c.fields[0].def = c.fields[0].cur = 1;
  }
}

UvcControl ProcessingControl(uint8_t interface, uint8_t entity, const Declared& d, uint16_t bcdUVC) {
  UvcControl c = Make(interface, entity, d);
  // UVC 1.5 adds 3, automatic (4.2.2.3.6).
  if (d.selector == kPowerLineFrequency && bcdUVC >= kUvc15) {
    c.fields[0].max = 3;
    c.values = {0, 1, 2, 3};
  }
  for (const ValueRange& r : kProcessingValueRanges)
    if (r.selector == d.selector) c.fields = {Field(0, 2, r.isSigned, r.min, r.max, r.res, r.def)};
  if (d.selector == kDigitalMultiplier) {
    c.info = kAutoUpdateInfo;
    c.reportsOwnChangesOnly = true;
  }
  ApplyTwinRule(c, kProcessingTwins);
  return c;
}

UvcControl CameraControl(uint8_t interface, uint8_t entity, const Declared& d) {
  UvcControl c = Make(interface, entity, d);
  ApplyTwinRule(c, kCameraTwins);
  return c;
}

// The selector unit's Input Select (UVC 4.2.2.2): the pin in use, 1 to
// bNrInPins; no default.
UvcControl SelectorControl(uint8_t interface, uint8_t entity, uint8_t inputPins) {
  UvcControl c;
  c.interface = interface;
  c.entity = entity;
  c.selector = 0x01;
  c.length = 1;
  c.fields = {Field(0, 1, false, 1, inputPins, 1, 1)};
  c.answers = kGetCur | kSetCur | kGetMin | kGetMax | kGetRes | kGetLen | kGetInfo;
  return c;
}

// The vendor controls of an extension unit (UVC 3.7.2.7): one per set
// bmControls bit up to bNumControls, numbered from 1 over the bytes; the
// control's number is its selector. Their lengths are the vendor's: 1, 2
// and 4 bytes in turn by number. Every GET and SET_CUR is answered.
void AddExtensionControls(uint8_t interface, std::span<const uint8_t> d, std::vector<UvcControl>& controls) {
  constexpr size_t kNumControls = 20;
  constexpr size_t kNrInPins = 21;
  if (d.size() <= kNrInPins) return;
  const size_t sizeAt = 22 + size_t{d[kNrInPins]};
  if (d.size() <= sizeAt) return;
  const unsigned numControls = d[kNumControls];
  static constexpr uint8_t kLengths[] = {1, 2, 4};
  for (size_t byte = 0; byte < d[sizeAt] && sizeAt + 1 + byte < d.size(); ++byte) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      const unsigned number = 8u * static_cast<unsigned>(byte) + bit + 1;
      if (((d[sizeAt + 1 + byte] >> bit) & 1u) == 0 || number > numControls || number > 255) continue;
      UvcControl c;
      c.interface = interface;
      c.entity = d[3];
      c.selector = static_cast<uint8_t>(number);
      c.length = kLengths[(number - 1) % 3];
      const auto width = static_cast<uint8_t>(c.length);
      c.fields = {Field(0, width, false, 0, (int64_t{1} << (8 * width)) - 1, 1, 0)};
      controls.push_back(c);
    }
  }
}

// The bTransportMode of each bmTransportModes bit (UVC 3.7.2.2, 4.2.2.2.1): bytes 0 to 4; 0 where none.
constexpr uint8_t kTransportModes[5][8] = {
    {0x18, 0x19, 0x42, 0x41, 0x43, 0x40, 0x60, 0x00}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
    {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x50},
    {0x51, 0x1A, 0, 0, 0, 0, 0, 0}};
constexpr uint8_t kStopMode = 0x40;
constexpr uint8_t kTransportSelector = 0x01;

// The track number's valid bmMediumType values.
constexpr int64_t kMediumTypes[] = {0x01, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C};

// A position control of a media transport terminal: asynchronous, its
// changes reported around the Transport control's.
UvcControl PositionControl(uint8_t interface, uint8_t terminal, uint8_t selector, uint16_t length) {
  UvcControl c;
  c.interface = interface;
  c.entity = terminal;
  c.selector = selector;
  c.length = length;
  c.answers = kGetCur | kSetCur | kGetLen | kGetInfo;
  c.movesTransport = true;
  return c;
}

// Absolute Track Number (D1): bmMediumType (one of the valid types), then
// dwATNData whose bits 24 to 31 are reserved; a DV tape at track 105h.
UvcControl TrackNumberControl(uint8_t interface, uint8_t terminal) {
  UvcControl c = PositionControl(interface, terminal, 0x02, 5);
  c.fields = {Field(0, 1, false, 0, 0xFF, 1, 0x01), Field(1, 2, false, 0, 0xFFFF, 1, 0x0105),
              Field(3, 1, false, 0, 0xFF, 1, 0), Field(4, 1, false, 0, 0, 1, 0)};
  c.validity = UvcValidity::Enumeration;
  c.values.assign(std::begin(kMediumTypes), std::end(kMediumTypes));
  c.info = 0x13;
  return c;
}

// Time Code Information (D3): frames, seconds, minutes, hours in BCD, at
// 01:23:45, frame 12; AutoUpdate as well.
UvcControl TimeCodeControl(uint8_t interface, uint8_t terminal) {
  UvcControl c = PositionControl(interface, terminal, 0x04, 4);
  c.fields = {Field(0, 1, false, 0, 0xFF, 1, 0x12), Field(1, 1, false, 0, 0xFF, 1, 0x45),
              Field(2, 1, false, 0, 0xFF, 1, 0x23), Field(3, 1, false, 0, 0xFF, 1, 0x01)};
  c.validity = UvcValidity::TimeCode;
  c.info = 0x1B;
  return c;
}

// The controls of a media transport terminal (UVC 4.2.2.2) whose bControlSize
// is at `sizeAt`: Transport (D0) takes the modes its bmTransportModes lists,
// is asynchronous and AutoUpdate, and starts at Stop when it lists Stop;
// Media Information (D2) is read only and AutoUpdate: a DV tape (01h), not
// write protected; Absolute Track Number (D1) and Time Code Information (D3)
// as above.
void AddMediaTransportControls(uint8_t interface, std::span<const uint8_t> d, size_t sizeAt,
                               std::vector<UvcControl>& controls) {
  if (d.size() <= sizeAt + 1 || d[sizeAt] == 0) return;
  const uint8_t bits = d[sizeAt + 1];
  if ((bits & 0x01) != 0) {
    UvcControl c;
    c.interface = interface;
    c.entity = d[3];
    c.selector = 0x01;
    c.length = 1;
    c.validity = UvcValidity::Enumeration;
    const size_t modeSizeAt = sizeAt + 1 + d[sizeAt];
    for (size_t i = 0; i < 5 && modeSizeAt < d.size() && i < d[modeSizeAt] && modeSizeAt + 1 + i < d.size(); ++i)
      for (unsigned bit = 0; bit < 8; ++bit)
        if (((d[modeSizeAt + 1 + i] >> bit) & 1u) != 0 && (kTransportModes[i][bit] != 0 || (i == 0 && bit == 7)))
          c.values.push_back(kTransportModes[i][bit]);
    const bool listsStop = std::find(c.values.begin(), c.values.end(), kStopMode) != c.values.end();
    const int64_t start = listsStop || c.values.empty() ? kStopMode : c.values.front();
    c.fields = {Field(0, 1, false, 0, 0xFF, 1, start)};
    c.info = 0x1B;
    c.answers = kGetCur | kSetCur | kGetLen | kGetInfo;
    controls.push_back(c);
  }
  if ((bits & 0x04) != 0) {
    UvcControl c;
    c.interface = interface;
    c.entity = d[3];
    c.selector = 0x03;
    c.length = 2;
    c.fields = {Field(0, 1, false, 0, 0xFF, 1, 0x01), Field(1, 1, false, 0, 1, 1, 0)};
    c.info = 0x09;
    c.answers = kGetCur | kGetLen | kGetInfo;
    controls.push_back(c);
  }
  if ((bits & 0x02) != 0) controls.push_back(TrackNumberControl(interface, d[3]));
  if ((bits & 0x08) != 0) controls.push_back(TimeCodeControl(interface, d[3]));
}

uint32_t ControlBits(std::span<const uint8_t> d, size_t sizeAt) {
  if (d.size() <= sizeAt) return 0;
  uint32_t bits = 0;
  const size_t size = std::min<size_t>(d[sizeAt], 4);
  for (size_t i = 0; i < size && sizeAt + 1 + i < d.size(); ++i) bits |= static_cast<uint32_t>(d[sizeAt + 1 + i]) << (8 * i);
  return bits;
}

int64_t ReadField(const UvcField& f, std::span<const uint8_t> bytes) {
  uint64_t raw = 0;
  for (uint8_t i = 0; i < f.width && f.offset + i < bytes.size(); ++i)
    raw |= static_cast<uint64_t>(bytes[f.offset + i]) << (8 * i);
  if (!f.isSigned) return static_cast<int64_t>(raw);
  const unsigned bits = 8u * f.width;
  if (bits < 64 && (raw >> (bits - 1)) != 0) return static_cast<int64_t>(raw) - (int64_t{1} << bits);
  return static_cast<int64_t>(raw);
}

void WriteField(const UvcField& f, int64_t value, std::vector<uint8_t>& bytes) {
  for (uint8_t i = 0; i < f.width && f.offset + i < bytes.size(); ++i)
    bytes[f.offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

bool SingleBit(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

std::span<const UvcRelativeLink> UvcRelativeLinks() { return kRelativeLinks; }

std::vector<UvcControl> DefaultUvcControls(std::span<const uint8_t> configuration) {
  std::vector<UvcControl> controls;
  bool inVideoControl = false;
  uint8_t number = 0;
  uint16_t bcdUVC = 0;
  ForEachDescriptor(configuration, [&](std::span<const uint8_t> d) {
    if (d[1] == kInterface) {
      inVideoControl = d.size() >= 7 && d[5] == kVideoClass && d[6] == kVideoControl;
      number = d.size() > 2 ? d[2] : 0;
      return;
    }
    if (!inVideoControl || d[1] != kClassInterface || d.size() < 4) return;
    if (d[2] == kHeader) {
      if (d.size() >= 5) bcdUVC = static_cast<uint16_t>(d[3] | d[4] << 8);
      return;
    }
    const uint8_t id = d[3];
    if (d[2] == kInputTerminal && d.size() >= 6 && (d[4] | d[5] << 8) == kCameraTerminalType) {
      const uint32_t bits = ControlBits(d, 14);
      for (const Declared& c : kCameraControls)
        if ((bits >> c.bit) & 1u) controls.push_back(CameraControl(number, id, c));
    } else if (d[2] == kProcessingUnit) {
      const uint32_t bits = ControlBits(d, 7);
      for (const Declared& c : kProcessingControls)
        if ((bits >> c.bit) & 1u) controls.push_back(ProcessingControl(number, id, c, bcdUVC));
    } else if (d[2] == kInputTerminal && d.size() >= 6 && (d[4] | d[5] << 8) == kMediaInputType) {
      AddMediaTransportControls(number, d, 8, controls);
    } else if (d[2] == kOutputTerminal && d.size() >= 6 && (d[4] | d[5] << 8) == kMediaOutputType) {
      AddMediaTransportControls(number, d, 9, controls);
    } else if (d[2] == kSelectorUnit && d.size() >= 5) {
      controls.push_back(SelectorControl(number, id, d[4]));
    } else if (d[2] == kExtensionUnit) {
      AddExtensionControls(number, d, controls);
    }
  });
  ApplyAeModeHolds(controls);
  return controls;
}

// ---------------------------------------------------------------- the model

UvcControlModel::UvcControlModel(UvcControlSetup setup, std::span<const uint8_t> configuration)
    : setup_(std::move(setup)) {
  made_ = setup_;
  for (const UvcEntity& e : UvcEntitiesOf(configuration)) {
    entities_.insert({e.interfaceNumber, e.id});
    if (e.subtype == kProcessingUnit) processingUnits_.insert({e.interfaceNumber, e.id});
  }
  bool inVideoControl = false;
  uint8_t number = 0;
  ForEachDescriptor(configuration, [&](std::span<const uint8_t> d) {
    if (d[1] == kInterface) {
      inVideoControl = d.size() >= 7 && d[5] == kVideoClass && d[6] == kVideoControl;
      number = d.size() > 2 ? d[2] : 0;
      if (inVideoControl && std::find(interfaces_.begin(), interfaces_.end(), number) == interfaces_.end())
        interfaces_.push_back(number);
      return;
    }
    // Each VideoControl interface's interrupt IN endpoint carries its own function's packets.
    if (inVideoControl && d[1] == kEndpoint && d.size() >= 7 && (d[2] & 0x80) != 0 && (d[3] & 0x03) == 3) {
      statusEndpoints_.emplace(d[2], number);
      if (statusEndpoint_ != 0) return;
      statusEndpoint_ = d[2];
      statusPacketSize_ = static_cast<uint16_t>((d[4] | d[5] << 8) & 0x7FF);
    }
  });
}

void UvcControlModel::Restore() {
  setup_ = made_;
  codes_.clear();
  packets_.clear();
}

bool UvcControlModel::Owns(const SetupPacket& setup) const {
  if (setup.Type() != 1 || setup.Recipient() != 1) return false;
  const uint8_t interface = static_cast<uint8_t>(setup.wIndex & 0xFF);
  return std::find(interfaces_.begin(), interfaces_.end(), interface) != interfaces_.end();
}

const UvcControl* UvcControlModel::Find(uint8_t interface, uint8_t entity, uint8_t selector) const {
  for (const UvcControl& c : setup_.controls)
    if (c.interface == interface && c.entity == entity && c.selector == selector) return &c;
  return nullptr;
}

UvcControl* UvcControlModel::FindMutable(uint8_t interface, uint8_t entity, uint8_t selector) {
  return const_cast<UvcControl*>(Find(interface, entity, selector));
}

uint8_t UvcControlModel::RequestErrorCode(uint8_t interface) const {
  const auto found = codes_.find(interface);
  return found == codes_.end() ? kNoError : found->second;
}

std::vector<uint8_t> UvcControlModel::Values(const UvcControl& control, int64_t UvcField::* which) const {
  std::vector<uint8_t> bytes(control.length, 0);
  for (const UvcField& f : control.fields) WriteField(f, Reported(f, which), bytes);
  return bytes;
}

std::vector<uint8_t> UvcControlModel::Current(const UvcControl& control) const { return Values(control, &UvcField::cur); }

DeviceReply UvcControlModel::Stalled(uint8_t interface, uint8_t code) {
  codes_[interface] = code;
  return DeviceReply::Stall();
}

DeviceReply UvcControlModel::Answer(uint8_t interface, std::span<uint8_t> data, std::span<const uint8_t> bytes) {
  const size_t n = std::min(data.size(), bytes.size());
  if (n != 0) std::memcpy(data.data(), bytes.data(), n);
  codes_[interface] = kNoError;
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

void UvcControlModel::DropUnread(uint64_t nowMs) {
  if (setup_.fifo) return;
  std::erase_if(packets_, [nowMs](const UvcStatusPacket& p) { return p.dueMs <= nowMs; });
}

DeviceReply UvcControlModel::Request(const SetupPacket& setup, std::span<uint8_t> data, uint64_t nowMs) {
  const uint8_t interface = static_cast<uint8_t>(setup.wIndex & 0xFF);
  const uint8_t entity = static_cast<uint8_t>(setup.wIndex >> 8);
  const uint8_t selector = static_cast<uint8_t>(setup.wValue >> 8);
  DropUnread(nowMs);
  if (entity == 0) {
    if (selector != kRequestErrorCodeSelector || (setup.wValue & 0xFF) != 0) return Stalled(interface, kInvalidControl);
    // The Request Error Code Control answers GET_CUR and GET_INFO and leaves the code as it was.
    const uint8_t code = RequestErrorCode(interface);
    if (setup.DeviceToHost() && setup.bRequest == 0x81) {
      if (!data.empty()) data[0] = code;
      return DeviceReply::Ack(data.empty() ? 0 : 1);
    }
    if (setup.DeviceToHost() && setup.bRequest == 0x86) {
      if (!data.empty()) data[0] = 0x01;
      return DeviceReply::Ack(data.empty() ? 0 : 1);
    }
    return DeviceReply::Stall();
  }
  if (entities_.count({interface, entity}) == 0) return Stalled(interface, kInvalidUnit);
  UvcControl* control = FindMutable(interface, entity, selector);
  if (control == nullptr || (setup.wValue & 0xFF) != 0) return Stalled(interface, kInvalidControl);
  return ControlRequest(*control, interface, setup, data, nowMs);
}

DeviceReply UvcControlModel::ControlRequest(UvcControl& control, uint8_t interface, const SetupPacket& setup,
                                            std::span<uint8_t> data, uint64_t nowMs) {
  const bool in = setup.DeviceToHost();
  uint8_t bit = 0;
  switch (setup.bRequest) {
    case kSetCurRequest: bit = in ? 0 : uvcanswer::kSetCur; break;
    case 0x81: bit = in ? kGetCur : 0; break;
    case 0x82: bit = in ? kGetMin : 0; break;
    case 0x83: bit = in ? kGetMax : 0; break;
    case 0x84: bit = in ? kGetRes : 0; break;
    case 0x85: bit = in ? kGetLen : 0; break;
    case 0x86: bit = in ? kGetInfo : 0; break;
    case 0x87: bit = in ? kGetDef : 0; break;
    default: break;
  }
  if (bit == 0 || (control.answers & bit) == 0) return Stalled(interface, kInvalidRequest);
  switch (bit) {
    case kGetCur: return Answer(interface, data, Current(control));
    case kGetMin: return Answer(interface, data, Values(control, &UvcField::min));
    case kGetMax: return Answer(interface, data, Values(control, &UvcField::max));
    case kGetRes: return Answer(interface, data, Values(control, &UvcField::res));
    case kGetDef: return Answer(interface, data, Values(control, &UvcField::def));
    case kGetLen: {
      const uint16_t reported = control.reportedLength.value_or(control.length);
      const uint8_t length[2] = {static_cast<uint8_t>(reported), static_cast<uint8_t>(reported >> 8)};
      return Answer(interface, data, std::span<const uint8_t>(length).first(std::min<size_t>(control.getLenBytes.value_or(2), 2)));
    }
    case kGetInfo: {
      const uint8_t info = Info(control);
      return Answer(interface, data, {&info, 1});
    }
    default: break;
  }
  if (setup.wLength != control.length || data.size() < control.length) return Stalled(interface, kInvalidRequest);
  return SetCur(control, interface, data.first(control.length), nowMs);
}

bool UvcControlModel::OfProcessingUnit(const UvcControl& control) const {
  return processingUnits_.count({control.interface, control.entity}) != 0;
}

bool UvcControlModel::HeldByMode(const UvcControl& control) const {
  for (const UvcControl& mode : setup_.controls) {
    if (mode.interface != control.interface || mode.entity != control.entity || mode.fields.empty()) continue;
    for (const auto& [selector, automaticModes] : mode.modeHolds)
      if (selector == control.selector && (mode.fields[0].cur & automaticModes) != 0) return true;
  }
  return false;
}

void UvcControlModel::AnnounceModeFlips(const UvcControl& mode, const std::vector<bool>& heldBefore, uint64_t dueMs) {
  for (size_t i = 0; i < mode.modeHolds.size() && i < heldBefore.size(); ++i) {
    const uint8_t selector = mode.modeHolds[i].first;
    const UvcControl* held = Find(mode.interface, mode.entity, selector);
    if (held == nullptr || HeldByMode(*held) == heldBefore[i]) continue;
    if (std::find(mode.unannounced.begin(), mode.unannounced.end(), selector) != mode.unannounced.end()) continue;
    Schedule(*held, kAttributeInfo, {Info(*held)}, dueMs);
  }
}

std::vector<bool> UvcControlModel::ModeHeldStates(const UvcControl& mode) const {
  std::vector<bool> states;
  for (const auto& [selector, modes] : mode.modeHolds) {
    const UvcControl* held = Find(mode.interface, mode.entity, selector);
    states.push_back(held != nullptr && HeldByMode(*held));
  }
  return states;
}

bool UvcControlModel::HeldByTwin(const UvcControl& control) const {
  if (HeldByMode(control)) return true;
  for (const UvcControl& twin : setup_.controls) {
    if (twin.interface != control.interface || twin.entity != control.entity || twin.fields.empty()) continue;
    if (std::find(twin.holds.begin(), twin.holds.end(), control.selector) == twin.holds.end()) continue;
    if (twin.fields[0].cur == 1) return true;
  }
  return false;
}

uint8_t UvcControlModel::Info(const UvcControl& control) const {
  uint8_t info = control.info;
  if (control.held) info |= 0x04;
  if (HeldByTwin(control)) info = control.heldInfo.value_or(info | 0x0C);  // disabled by the automatic mode, which updates it
  return info;
}

namespace {

// 0 when each field is in MIN..MAX on its RES grid (a direction 0, 1 or 0xFF).
uint8_t ValidOnGrid(std::span<const UvcField> fields, std::span<const uint8_t> data) {
  uint8_t code = kNoError;
  for (const UvcField& f : fields) {
    const int64_t v = ReadField(f, data);
    if (f.direction) {
      if (v != 0 && v != 1 && v != -1) return kOutOfRange;
      continue;
    }
    if (v < f.min || v > f.max) return kOutOfRange;
    if (f.res > 0 && (v - f.min) % f.res != 0) code = kInvalidValueWithinRange;
  }
  return code;
}

// 0 for a time code whose four BCD bytes (flag bits aside) are digits within their unit's range.
uint8_t ValidTimeCode(std::span<const uint8_t> data) {
  static constexpr uint8_t kDigitMasks[4] = {0x7F, 0x7F, 0x7F, 0x3F};
  static constexpr int kHighest[4] = {29, 59, 59, 23};
  if (data.size() < 4) return kOutOfRange;
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t digits = data[i] & kDigitMasks[i];
    const int tens = digits >> 4;
    const int units = digits & 0x0F;
    if (tens > 9 || units > 9 || tens * 10 + units > kHighest[i]) return kOutOfRange;
  }
  return kNoError;
}

}  // namespace

uint8_t UvcControlModel::Validate(const UvcControl& control, std::span<const uint8_t> data) const {
  if (control.held) return kWrongState;
  if (control.validity == UvcValidity::Enumeration && !control.fields.empty()) {
    const int64_t v = ReadField(control.fields[0], data);
    if (std::find(control.values.begin(), control.values.end(), v) == control.values.end()) return kOutOfRange;
    return ValidOnGrid(std::span(control.fields).subspan(1), data);
  }
  if (control.validity == UvcValidity::TimeCode) return ValidTimeCode(data);
  if (control.validity == UvcValidity::Bitmap && !control.fields.empty()) {
    const int64_t v = ReadField(control.fields[0], data);
    return SingleBit(v) && (v & ~control.takesModes.value_or(control.fields[0].res)) == 0 ? kNoError : kOutOfRange;
  }
  const uint8_t code = ValidOnGrid(control.fields, data);
  // A processing unit's Digital Multiplier takes values up to its Limit's current value.
  if (code != kOutOfRange && control.selector == kDigitalMultiplier && !control.fields.empty() &&
      OfProcessingUnit(control)) {
    const UvcControl* limit = Find(control.interface, control.entity, kDigitalMultiplierLimit);
    if (limit != nullptr && !limit->fields.empty() && ReadField(control.fields[0], data) > limit->fields[0].cur)
      return kOutOfRange;
  }
  return code;
}

void UvcControlModel::ClampToLimit(const UvcControl& limit, uint64_t dueMs) {
  if (limit.selector != kDigitalMultiplierLimit || limit.noClamp || limit.fields.empty() || !OfProcessingUnit(limit))
    return;
  UvcControl* multiplier = FindMutable(limit.interface, limit.entity, kDigitalMultiplier);
  if (multiplier == nullptr || multiplier->fields.empty() || multiplier->fields[0].cur <= limit.fields[0].cur) return;
  multiplier->fields[0].cur = limit.fields[0].cur;
  Schedule(*multiplier, kAttributeValue, Current(*multiplier), dueMs);
}

void UvcControlModel::Schedule(const UvcControl& control, uint8_t attribute, std::vector<uint8_t> value,
                               uint64_t dueMs) {
  std::vector<uint8_t> bytes = {0x01, control.entity, 0x00, control.selector, attribute};
  bytes.insert(bytes.end(), value.begin(), value.end());
  switch (control.wrongPacket) {
    case UvcWrongPacket::Originator: bytes[1] = static_cast<uint8_t>(bytes[1] + 1); break;
    case UvcWrongPacket::Selector: bytes[3] = static_cast<uint8_t>(bytes[3] + 1); break;
    case UvcWrongPacket::Attribute: bytes[4] = attribute == kAttributeValue ? 0x01 : kAttributeValue; break;
    case UvcWrongPacket::Value:
      for (size_t i = 5; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(bytes[i] ^ 0xFF);
      break;
    case UvcWrongPacket::StatusType: bytes[0] = 0x02; break;
    case UvcWrongPacket::None: break;
  }
  if (setup_.longPackets && bytes.size() < statusPacketSize_) bytes.resize(statusPacketSize_, 0xA5);
  packets_.push_back({std::move(bytes), dueMs, control.interface});
}

DeviceReply UvcControlModel::SetCur(UvcControl& control, uint8_t interface, std::span<const uint8_t> data,
                                    uint64_t nowMs) {
  const bool heldByTwin = HeldByTwin(control) && !control.ignoreHold;
  if (heldByTwin && control.heldNoAnswer) return DeviceReply::NoAnswer();
  uint8_t code = heldByTwin ? control.heldCode.value_or(kWrongState) : Validate(control, data);
  if (code == kNoError && control.refuseValid) code = kOutOfRange;
  if (code != kNoError && code != kWrongState && control.acceptInvalid) code = kNoError;
  const uint64_t due = nowMs + setup_.asyncDelayMs;
  if (code != kNoError) {
    const uint8_t reported = control.rec.value_or(code);
    // An asynchronous control refuses a held write as it refuses a value.
    if (!control.Asynchronous() || setup_.refusal == UvcRefusal::Stall) return Stalled(interface, reported);
    Schedule(control, kAttributeFailure, {reported}, due);
    if (setup_.refusal == UvcRefusal::StallAndFailure) return Stalled(interface, reported);
    codes_[interface] = kNoError;
    return DeviceReply::Ack(control.length);
  }
  const std::vector<uint8_t> before = Current(control);
  const std::vector<bool> heldBefore = ModeHeldStates(control);
  // A synchronous control's reports are due at once: what no read takes is
  // gone with the next request, never left for a later read to find.
  const uint64_t reportDue = control.Asynchronous() ? due : nowMs;
  if (!control.forget) {
    for (UvcField& f : control.fields) f.cur = ReadField(f, data);
  }
  codes_[interface] = kNoError;
  const bool reportsOwn =
      (control.Asynchronous() || (control.AutoUpdate() && !control.reportsOwnChangesOnly)) && !control.noPacket;
  if (reportsOwn && control.ownPacketFirst) Schedule(control, kAttributeValue, Current(control), reportDue);
  if (Current(control) != before) {
    // A twin's change tells each control it holds of its new GET_INFO,
    // before its own value change unless the device sends that first.
    for (const uint8_t selector : control.holds)
      if (const UvcControl* held = Find(interface, control.entity, selector)) Schedule(*held, kAttributeInfo, {Info(*held)}, due);
    AnnounceModeFlips(control, heldBefore, reportDue);
  }
  MoveTwin(control, reportDue);
  ClampToLimit(control, due);
  if (reportsOwn && !control.ownPacketFirst) {
    Schedule(control, kAttributeValue, Current(control), reportDue);
    if (control.movesTransport) ReportAroundTransport(control, reportDue);
  }
  return DeviceReply::Ack(control.length);
}

void UvcControlModel::ReportAroundTransport(const UvcControl& position, uint64_t dueMs) {
  if (const UvcControl* transport = Find(position.interface, position.entity, kTransportSelector))
    Schedule(*transport, kAttributeValue, Current(*transport), dueMs);
  Schedule(position, kAttributeValue, Current(position), dueMs);
}

void UvcControlModel::MoveTwin(const UvcControl& relative, uint64_t dueMs) {
  // Only a camera's relative control (its first byte a direction) drives a
  // twin; a vendor's controls of the same selectors are their own.
  if (relative.fields.empty() || !relative.fields[0].direction) return;
  for (const UvcRelativeLink& link : kRelativeLinks) {
    if (link.relative != relative.selector) continue;
    UvcControl* twin = FindMutable(relative.interface, relative.entity, link.absolute);
    if (twin == nullptr) return;
    for (const auto& [byte, index] : link.moves) {
      if (byte == kNoMove || index >= twin->fields.size()) continue;
      const auto way = static_cast<int8_t>(Current(relative)[byte]);
      UvcField& f = twin->fields[index];
      const int64_t step = std::max<int64_t>(f.res, 1);
      if (way != 0) f.cur = std::clamp(f.cur + (way > 0 ? step : -step), f.min, f.max);
    }
    if (!relative.noLinkedPacket) Schedule(*twin, kAttributeValue, Current(*twin), dueMs);
    return;
  }
}

std::optional<std::vector<uint8_t>> UvcControlModel::TakePacket(uint64_t nowMs) {
  if (packets_.empty() || packets_.front().dueMs > nowMs) return std::nullopt;
  std::vector<uint8_t> bytes = std::move(packets_.front().bytes);
  packets_.pop_front();
  return bytes;
}

std::optional<std::vector<uint8_t>> UvcControlModel::TakePacket(uint64_t nowMs, uint8_t endpoint) {
  const auto owner = statusEndpoints_.find(endpoint);
  if (owner == statusEndpoints_.end()) return std::nullopt;
  const auto next = std::find_if(packets_.begin(), packets_.end(),
                                 [&](const UvcStatusPacket& p) { return p.interface == owner->second; });
  if (next == packets_.end() || next->dueMs > nowMs) return std::nullopt;
  std::vector<uint8_t> bytes = std::move(next->bytes);
  packets_.erase(next);
  return bytes;
}

std::optional<uint64_t> UvcControlModel::NextPacketDueMs() const {
  if (packets_.empty()) return std::nullopt;
  return packets_.front().dueMs;
}

}  // namespace rigsim
