// TD 9.5: every endpoint descriptor of a configuration set, judged by the
// limits of its speed class and transfer type.
#include <probeservices/device_helpers.h>

#include "hsdevtests/checks.h"
#include "set_walk.h"

using checkkit::CheckLog;
using checkkit::DescriptorView;

namespace hsdev {
namespace {

// Standard endpoint descriptors are seven bytes; the audio class adds two more, so nine is
// accepted only under an audio interface.
constexpr uint8_t kEndpointDescriptorLength = 7;
constexpr uint8_t kAudioEndpointLength = 9;
constexpr uint8_t kAudioClass = 1;
constexpr uint8_t kVideoClass = 14;
constexpr uint8_t kIsochronousType = 1;
constexpr uint16_t kRelease20 = 0x0200;

// None and Refused settle the answer at once; the other two kinds end in the shared bounds test.
// With PowersOfTwo from 8 to 64, size 48 fails because 48 & 47 is 32, while 32 & 31 is 0 and 32
// lies within the bounds. Size 0 also gets past the bit test, and the minimum of 8 is what stops
// it.
bool SizeHolds(const SizeRule& rule, uint16_t size, uint8_t interval) {
  switch (rule.kind) {
    case SizeKind::None:
      return true;
    case SizeKind::Refused:
      return false;
    case SizeKind::PowersOfTwo:
      if ((size & (size - 1)) != 0) return false;
      break;
    case SizeKind::Range:
      break;
  }
  // High-speed rules for mult 1 and 2 set intervalOne: size 1024 with interval 4 fails here, under
  // the size row, although 4 is a legal interval by itself.
  return size >= rule.min && size <= rule.max && (!rule.intervalOne || interval == 1);
}

// The synchronization and usage bits (2-5) of bmAttributes; false when broken.
bool CheckSynchronizationBits(CheckLog& log, uint8_t attributes, uint8_t interfaceClass, uint16_t bcdUSB) {
  if ((attributes & 0x3C) == 0) return true;
  // Only isochronous endpoints have them, and before release 2.00 only those
  // of an audio or video interface.
  const bool allowed = (attributes & 0x03) == kIsochronousType &&
                       (bcdUSB >= kRelease20 || interfaceClass == kAudioClass || interfaceClass == kVideoClass);
  // Attributes 0x05 (isochronous, bit 2 set) under interface class 3 fail at release 1.10 but pass
  // this test at 2.00.
  if (!allowed) {
    log.Error("Bits 2 through 5 must be set to zero in the attributes field : 0x%X\n", attributes & 0x3C);
    log.AssertUsb2(62);
    return false;
  }
  // Either bit alone is fine; only the pair 0x30 is refused.
  if ((attributes & 0x30) != 0x30) return true;
  log.Error("Bits 4 and 5 cannot BOTH be set in the attributes field : 0x%X\n", attributes & 0x30);
  log.AssertUsb2(61);
  return false;
}

}  // namespace

// Judges one endpoint field by field and carries on after a failure, so a single pass logs several
// broken fields. It returns early only where the next bytes are absent, with the result gathered
// so far.
bool CheckEndpointDescriptor(CheckLog& log, const DescriptorView& e, uint8_t interfaceClass, uint32_t speedClass,
                             uint16_t bcdUSB) {
  bool ok = true;
  // A rule may carry kNoRow, as those for an unknown speed do: the endpoint then fails without a
  // catalogue assertion.
  auto fail = [&](uint32_t row) {
    if (row != kNoRow) log.AssertUsb2(row);
    ok = false;
  };
  const uint8_t length = e.Length();
  if (length == kEndpointDescriptorLength || (length == kAudioEndpointLength && interfaceClass == kAudioClass)) {
    log.Info("Endpoint descriptor length : 0x%X\n", length);
  } else {
    log.Error("Incorrect endpoint descriptor length : 0x%X\n", length);
    fail(57);
  }
  if (e.Type() == kEndpointDescriptorType) {
    log.Info("Endpoint descriptor type : 0x%X\n", e.Type());
  } else {
    log.Error("Invalid endpoint descriptor type : 0x%X\n", e.Type());
    fail(58);
  }
  // A field the descriptor does not hold is not judged: its length rule has failed.
  if (!e.Has(2, 2)) return ok;
  const uint8_t address = e.U8(2);
  const uint8_t attributes = e.U8(3);
  log.Info("Endpoint Type : %s, Number : 0x%X, Direction : %s\n", EndpointTypeName(attributes), address & 0x0F,
           (address & 0x80) != 0 ? "IN" : "OUT");
  // The direction bit is masked off, so 0x80 is refused as well as 0x00: endpoint zero has no
  // descriptor in USB.
  if ((address & 0x0F) == 0) {
    log.Error("Illegal endpoint address 0x0\n");
    fail(59);
  }
  log.Info("Endpoint descriptor bmAttributes : 0x%X\n", attributes);
  if ((attributes & 0xC0) != 0) {
    log.Error("Bits 6 and 7 must be set to zero in the attributes field : 0x%X\n", attributes & 0xC0);
    fail(60);
  }
  // The helper raises its own assertion, so going through fail would add a second one.
  if (!CheckSynchronizationBits(log, attributes, interfaceClass, bcdUSB)) ok = false;
  if (!e.Has(4, 2)) return ok;
  const uint16_t raw = e.U16(4);
  log.Info("Endpoint descriptor raw MaxPacketSize : 0x%X\n", raw);
  if ((raw & 0xE000) != 0) {
    log.Error("Bits 13 through 15 must be set to zero in the MaxPacketSize field : 0x%X\n", raw & 0xE000);
    fail(63);
  }
  const EndpointLimits& limits = LimitsFor(speedClass, attributes);
  // Raw 0x0C00 splits into mult 1 (bits 11 and 12) and size 1024 (the low eleven bits).
  const uint8_t mult = (raw >> 11) & 0x03;
  if (mult > limits.highestMult) {
    if (limits.multLineShowsValue) {
      log.Error("Bits 11 and 12 must be set to zero in the MaxPacketSize field : 0x%X\n", raw & 0x1800);
    } else {
      log.Error("Bits 11 AND 12 are set. Illegal Mult value\n");
    }
    fail(limits.multRow);
  }
  if (!e.Has(6, 1)) return ok;
  const uint8_t interval = e.U8(6);
  log.Info("Endpoint descriptor interval : 0x%X\n", interval);
  const uint16_t size = raw & 0x07FF;
  // Two bits keep mult at 3 or less, within the four entries. Where size does not depend on mult,
  // entry 0 holds the rule.
  const SizeRule& sizeRule = limits.size[limits.sizeByMult ? mult : 0];
  if (!SizeHolds(sizeRule, size, interval)) {
    if (sizeRule.line != nullptr) log.Error(sizeRule.line, size);
    fail(sizeRule.row);
  }
  // The older rule applies only where the table has one: isochronous interval 4 fails below
  // release 2.00 and passes from 2.00 on.
  const bool before20 = bcdUSB < kRelease20 && limits.intervalBefore20.row != kNoRow;
  const IntervalRule& intervalRule = before20 ? limits.intervalBefore20 : limits.interval;
  if (intervalRule.row != kNoRow && (interval < intervalRule.min || interval > intervalRule.max)) {
    fail(intervalRule.row);
  }
  return ok;
}

// The release and the speed class are fetched once and shared by the whole set, while the class
// code comes from the interface each endpoint follows.
void CheckEndpointDescriptors(CheckLog& log, checkkit::TestStatusWord& status, std::span<const uint8_t> set,
                              const EndpointTestServices& services) {
  uint16_t bcdUSB = 0;
  // Without the release neither the synchronization bits nor the isochronous interval can be
  // judged, so the test ends here.
  if (!services.release || checkkit::RequestFailed(services.release(bcdUSB))) {
    log.Error("Not able to get BCD USB version of device\n");
    log.AssertUsb2(2);
    status.Fail();
    return;
  }
  const SetWalk walk(set);
  if (walk.interfaces.empty()) {
    log.Error("Could not find an interface descriptor\n");
    log.AssertUsb2(35);
    status.Fail();
    return;
  }
  // A speed that cannot be read leaves the class unknown, which no size passes.
  const std::optional<uint32_t> speed = services.speed ? services.speed() : std::nullopt;
  const auto deviceSpeed = static_cast<_USB_DEVICE_SPEED>(speed ? static_cast<int32_t>(*speed) : -1);
  const uint32_t speedClass = KXDevice_DetermineEPSpeed(deviceSpeed, bcdUSB, services.otherSpeed);
  for (size_t k = 0; k < walk.interfaces.size(); ++k) {
    const size_t position = walk.interfaces[k];
    const DescriptorView& interface = walk.items[position];
    if (HoldsSetting(interface)) {
      log.Info("\nTesting Interface number : 0x%X Alternate setting : 0x%X\n", interface.U8(2), interface.U8(3));
    }
    const std::vector<const DescriptorView*> endpoints = walk.EndpointsAfter(position);
    // A wrong count fails the test, yet the endpoints that were found are still judged below.
    if (interface.Has(4, 1) && endpoints.size() != interface.U8(4)) {
      log.Error("No. of endpoints found 0x%X, Interface->bNumEndpoints 0x%X\n", static_cast<unsigned>(endpoints.size()),
                interface.U8(4));
      log.AssertUsb2(56);
      status.Fail();
    }
    for (const DescriptorView* endpoint : endpoints) {
      status.FailIf(!CheckEndpointDescriptor(log, *endpoint, interface.U8(5), speedClass, bcdUSB));
    }
  }
}

}  // namespace hsdev
