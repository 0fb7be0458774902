// The value types of the video controls and how each goes on the wire: a
// size, a byte codec (little-endian, field by field, never an overlay on
// device bytes) and how the messages show it (the little-endian number of
// its bytes, twice its size wide; SHORT and LONG widened with their sign).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "videotests/logging.h"

namespace uvc {

struct PanTiltRelative {
  int8_t bPanRelative = 0;
  uint8_t bPanSpeed = 0;
  int8_t bTiltRelative = 0;
  uint8_t bTiltSpeed = 0;
};
struct TimeCodeInformation {
  uint32_t dwTimeCode = 0;
};
struct AbsoluteTrackNumber {
  uint32_t dwTrackNumber = 0;
  uint8_t bStatus = 0;
};
struct DwordWordValue {
  uint32_t dwValue = 0;
  uint16_t wValue = 0;
};
struct WhiteBalanceComponent {
  uint16_t wWhiteBalanceBlue = 0;
  uint16_t wWhiteBalanceRed = 0;
};
struct PanTiltAbsolute {
  int32_t dwPanAbsolute = 0;
  int32_t dwTiltAbsolute = 0;
};
struct FocusRelative {
  int8_t bFocusRelative = 0;
  uint8_t bSpeed = 0;
};

// A value as bytes, up to the widest control value of a template.
struct ValueBytes {
  std::array<uint8_t, 8> bytes{};
  size_t size = 0;
  std::span<const uint8_t> View() const { return {bytes.data(), size}; }
};

namespace codec {

inline void Put(uint8_t* at, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint64_t Get(const uint8_t* at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return value;
}

}  // namespace codec

// Size, Encode, Decode and Show of each value type.
template <typename T>
struct ValueTraits;

template <typename T>
  requires std::is_integral_v<T>
struct ValueTraits<T> {
  static constexpr size_t kSize = sizeof(T);
  static void Encode(const T& value, uint8_t* out) { codec::Put(out, static_cast<uint64_t>(value), kSize); }
  static T Decode(const uint8_t* in) { return static_cast<T>(codec::Get(in, kSize)); }
  static ShownValue Shown(const T& value) { return uvc::Show(value); }
};

// A multi-field value: its fields in order, each of its own width.
template <typename T, size_t Size>
struct FieldTraits {
  static constexpr size_t kSize = Size;
  static ShownValue Shown(const T& value) {
    uint8_t bytes[Size];
    ValueTraits<T>::Encode(value, bytes);
    return ShowBytes({bytes, Size});
  }
};

template <>
struct ValueTraits<ZoomRelative> : FieldTraits<ZoomRelative, 3> {
  static void Encode(const ZoomRelative& v, uint8_t* out) {
    out[0] = static_cast<uint8_t>(v.bZoom);
    out[1] = v.bDigitalZoom;
    out[2] = v.bSpeed;
  }
  static ZoomRelative Decode(const uint8_t* in) { return {static_cast<int8_t>(in[0]), in[1], in[2]}; }
};
template <>
struct ValueTraits<PanTiltRelative> : FieldTraits<PanTiltRelative, 4> {
  static void Encode(const PanTiltRelative& v, uint8_t* out) {
    out[0] = static_cast<uint8_t>(v.bPanRelative);
    out[1] = v.bPanSpeed;
    out[2] = static_cast<uint8_t>(v.bTiltRelative);
    out[3] = v.bTiltSpeed;
  }
  static PanTiltRelative Decode(const uint8_t* in) {
    return {static_cast<int8_t>(in[0]), in[1], static_cast<int8_t>(in[2]), in[3]};
  }
};
template <>
struct ValueTraits<TimeCodeInformation> : FieldTraits<TimeCodeInformation, 4> {
  static void Encode(const TimeCodeInformation& v, uint8_t* out) { codec::Put(out, v.dwTimeCode, 4); }
  static TimeCodeInformation Decode(const uint8_t* in) { return {static_cast<uint32_t>(codec::Get(in, 4))}; }
};
template <>
struct ValueTraits<AbsoluteTrackNumber> : FieldTraits<AbsoluteTrackNumber, 5> {
  static void Encode(const AbsoluteTrackNumber& v, uint8_t* out) {
    codec::Put(out, v.dwTrackNumber, 4);
    out[4] = v.bStatus;
  }
  static AbsoluteTrackNumber Decode(const uint8_t* in) { return {static_cast<uint32_t>(codec::Get(in, 4)), in[4]}; }
};
template <>
struct ValueTraits<DwordWordValue> : FieldTraits<DwordWordValue, 6> {
  static void Encode(const DwordWordValue& v, uint8_t* out) {
    codec::Put(out, v.dwValue, 4);
    codec::Put(out + 4, v.wValue, 2);
  }
  static DwordWordValue Decode(const uint8_t* in) {
    return {static_cast<uint32_t>(codec::Get(in, 4)), static_cast<uint16_t>(codec::Get(in + 4, 2))};
  }
};
template <>
struct ValueTraits<WhiteBalanceComponent> : FieldTraits<WhiteBalanceComponent, 4> {
  static void Encode(const WhiteBalanceComponent& v, uint8_t* out) {
    codec::Put(out, v.wWhiteBalanceBlue, 2);
    codec::Put(out + 2, v.wWhiteBalanceRed, 2);
  }
  static WhiteBalanceComponent Decode(const uint8_t* in) {
    return {static_cast<uint16_t>(codec::Get(in, 2)), static_cast<uint16_t>(codec::Get(in + 2, 2))};
  }
};
template <>
struct ValueTraits<PanTiltAbsolute> : FieldTraits<PanTiltAbsolute, 8> {
  static void Encode(const PanTiltAbsolute& v, uint8_t* out) {
    codec::Put(out, static_cast<uint32_t>(v.dwPanAbsolute), 4);
    codec::Put(out + 4, static_cast<uint32_t>(v.dwTiltAbsolute), 4);
  }
  static PanTiltAbsolute Decode(const uint8_t* in) {
    return {static_cast<int32_t>(codec::Get(in, 4)), static_cast<int32_t>(codec::Get(in + 4, 4))};
  }
};
template <>
struct ValueTraits<FocusRelative> : FieldTraits<FocusRelative, 2> {
  static void Encode(const FocusRelative& v, uint8_t* out) {
    out[0] = static_cast<uint8_t>(v.bFocusRelative);
    out[1] = v.bSpeed;
  }
  static FocusRelative Decode(const uint8_t* in) { return {static_cast<int8_t>(in[0]), in[1]}; }
};

template <typename T>
ValueBytes EncodeValue(const T& value) {
  static_assert(ValueTraits<T>::kSize <= 8);
  ValueBytes out;
  out.size = ValueTraits<T>::kSize;
  ValueTraits<T>::Encode(value, out.bytes.data());
  return out;
}

// "%0*X" of a value: its number as wide as twice its size. A buffer value
// over eight bytes shows its bytes in hex, low byte first.
KX_EXPORT std::string ValueText(const ShownValue& shown);
KX_EXPORT std::string BufferText(std::span<const uint8_t> bytes);

}  // namespace uvc
