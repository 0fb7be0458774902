// The limits of a USB 2 endpoint by speed class and transfer type: its
// packet size (by mult at high speed), the mult bits it may set and its
// bInterval. One row a speed and transfer type; the rows' numbers are those
// of the USB 2 catalogue.
#include <array>

#include "hsdevtests/checks.h"

namespace hsdev {
namespace {

enum SpeedGroup : uint8_t { kLowGroup, kFullGroup, kHighGroup, kSuperGroup, kUnknownGroup, kSpeedGroups };

SpeedGroup GroupOfClass(uint32_t speedClass) {
  if (speedClass == 0) return kLowGroup;
  if (speedClass <= 2) return kFullGroup;
  if (speedClass == 3) return kHighGroup;
  if (speedClass <= 7) return kSuperGroup;
  return kUnknownGroup;
}

constexpr SizeRule Range(uint16_t min, uint16_t max, uint32_t row, const char* line, bool intervalOne = false) {
  return {SizeKind::Range, min, max, intervalOne, row, line};
}
constexpr SizeRule PowersOfTwo(uint16_t min, uint16_t max, uint32_t row, const char* line) {
  return {SizeKind::PowersOfTwo, min, max, false, row, line};
}
constexpr SizeRule Refused(uint32_t row, const char* line = nullptr) {
  return {SizeKind::Refused, 0, 0, false, row, line};
}
constexpr SizeRule kNoSizeRule{};

// bInterval: isochronous 1 to 16 (1 below release 2.00); interrupt by speed;
// control and bulk have none.
constexpr IntervalRule kIsochronousInterval{1, 16, 68};
constexpr IntervalRule kIsochronousIntervalBefore20{1, 1, 67};
constexpr IntervalRule kLowSpeedInterrupt{10, 0xFF, 81};
constexpr IntervalRule kHighSpeedInterrupt{1, 16, 69};
constexpr IntervalRule kInterruptInterval{1, 0xFF, 70};
constexpr IntervalRule kNoInterval{};

// Mult: none below high speed (66); none on a high-speed control or bulk
// endpoint (65); at most 2 on a high-speed periodic endpoint (64).
constexpr EndpointLimits Limits(uint8_t highestMult, uint32_t multRow, bool multLineShowsValue, bool sizeByMult,
                                std::array<SizeRule, 4> size, IntervalRule interval,
                                IntervalRule before20 = IntervalRule{}) {
  return {highestMult, multRow, multLineShowsValue, sizeByMult, {size[0], size[1], size[2], size[3]}, interval,
          before20};
}
constexpr EndpointLimits NotHigh(SizeRule size, IntervalRule interval, IntervalRule before20 = IntervalRule{}) {
  return Limits(0, 66, true, false, {size, size, size, size}, interval, before20);
}

constexpr const char* kUnknownSpeedLine = "Could not determine the Endpoint speed\n";

// [speed group][transfer type: control, isochronous, bulk, interrupt]
constexpr std::array<std::array<EndpointLimits, 4>, kSpeedGroups> kLimits{{
    // Low speed
    {NotHigh(Range(8, 8, 22, "Illegal low speed control endpoint MaxPacketSize : 0x%X\n"), kNoInterval),
     NotHigh(Refused(71), kIsochronousInterval, kIsochronousIntervalBefore20),
     NotHigh(Refused(76), kNoInterval),
     NotHigh(Range(0, 8, 79, "Illegal low speed interrupt endpoint MaxPacketSize : 0x%X\n"), kLowSpeedInterrupt)},
    // Full speed
    {NotHigh(PowersOfTwo(8, 64, 23, "Illegal full speed control endpoint MaxPacketSize : 0x%X\n"), kNoInterval),
     NotHigh(Range(0, 1023, 72, "Illegal full speed isochronous endpoint MaxPacketSize : 0x%X\n"),
             kIsochronousInterval, kIsochronousIntervalBefore20),
     NotHigh(PowersOfTwo(8, 64, 77, "Illegal full speed bulk endpoint MaxPacketSize : 0x%X\n"), kNoInterval),
     NotHigh(Range(0, 64, 80, "Illegal full speed interrupt endpoint MaxPacketSize : 0x%X\n"), kInterruptInterval)},
    // High speed
    {Limits(0, 65, true, false,
            {Range(64, 64, 21, "Illegal high speed control endpoint MaxPacketSize : 0x%X\n"), kNoSizeRule, kNoSizeRule,
             kNoSizeRule},
            kNoInterval),
     Limits(2, 64, false, true,
            {Range(0, 1024, 73, "(Mult = 0)Illegal high speed isochronous endpoint MaxPacketSize : 0x%X\n"),
             Range(513, 1024, 74, "(Mult = 1)Illegal high speed isochronous endpoint MaxPacketSize : 0x%X\n", true),
             Range(683, 1024, 75, "(Mult = 2)Illegal high speed isochronous endpoint MaxPacketSize : 0x%X\n", true),
             Refused(64)},
            kIsochronousInterval, kIsochronousIntervalBefore20),
     Limits(0, 65, true, false,
            {Range(512, 512, 78, "Illegal high speed bulk endpoint MaxPacketSize : 0x%X\n"), kNoSizeRule, kNoSizeRule,
             kNoSizeRule},
            kNoInterval),
     Limits(2, 64, false, true,
            {Range(0, 1024, 73, "(Mult = 0)Illegal high speed interrupt endpoint MaxPacketSize : 0x%X\n"),
             Range(513, 1024, 74, "(Mult = 1)Illegal high speed interrupt endpoint MaxPacketSize : 0x%X\n", true),
             Range(683, 1024, 75, "(Mult = 2)Illegal high speed interrupt endpoint MaxPacketSize : 0x%X\n", true),
             Refused(64)},
            kHighSpeedInterrupt)},
    // SuperSpeed and faster: no packet-size rule here
    {NotHigh(kNoSizeRule, kNoInterval), NotHigh(kNoSizeRule, kIsochronousInterval, kIsochronousIntervalBefore20),
     NotHigh(kNoSizeRule, kNoInterval), NotHigh(kNoSizeRule, kInterruptInterval)},
    // Unknown speed: no size can be judged, which fails without a row
    {NotHigh(Refused(kNoRow, kUnknownSpeedLine), kNoInterval),
     NotHigh(Refused(kNoRow, kUnknownSpeedLine), kIsochronousInterval, kIsochronousIntervalBefore20),
     NotHigh(Refused(kNoRow, kUnknownSpeedLine), kNoInterval),
     NotHigh(Refused(kNoRow, kUnknownSpeedLine), kInterruptInterval)},
}};

}  // namespace

const EndpointLimits& LimitsFor(uint32_t speedClass, uint8_t transferType) {
  return kLimits[GroupOfClass(speedClass)][transferType & 0x03];
}

}  // namespace hsdev
