// TD 9.2: the configuration descriptor set, its header and its power.
#include "ssdevtests/checks.h"

#include <algorithm>

namespace ssdev {
namespace {

// Judges the answer to a configuration descriptor request, either its first bytes or the whole
// set. CheckConfiguration drives it: for a whole set WalkSet first counts the descriptors behind
// the header, then CheckHeader judges the header fields, and CheckPowerState compares the declared
// power with the device's GET_STATUS answer. Rule violations are logged and gathered in a flag, so
// one run can report several. A failed status request is returned first, then a failed string
// test, then the general failure code.
constexpr size_t kHeaderLength = 9;
constexpr uint32_t kMilliampsPerUnit = 8;  // bMaxPower unit of an Enhanced SuperSpeed device

// Tallies of one walk. Both endpoint counts include the alternate settings, so they can be
// compared directly.
struct WalkCounts {
  uint32_t firstSettings = 0;
  uint32_t alternateSettings = 0;
  uint32_t declaredEndpoints = 0;
  uint32_t endpoints = 0;
};

// One descriptor of the set after the header; false when it fails a rule.
bool VisitSetDescriptor(CheckLog& log, const DescriptorView& d, WalkCounts& counts) {
  // Fails the descriptor types that have no place inside a configuration set; a type not listed
  // here is logged and accepted.
  switch (d.Type()) {
    case 1:
      log.Error("Device Descriptor found\n");
      log.AssertUsb3(69);
      return false;
    // WalkSet starts behind the header, so a configuration descriptor met here is a second one.
    case 2:
      log.Error("Configuration Descriptor found\n");
      log.AssertUsb3(69);
      return false;
    case 4:
      log.Info("Interface Descriptor found\n");
      (d.U8(3) == 0 ? counts.firstSettings : counts.alternateSettings)++;
      // Adds bNumEndpoints of each setting: an interface with 0 endpoints in setting 0 and 2 in
      // setting 1 calls for two endpoint descriptors in the set. Endpoint 0 has no descriptor and
      // is not part of the number.
      counts.declaredEndpoints += d.U8(4);
      return true;
    case 5:
      log.Info("Endpoint Descriptor found\n");
      counts.endpoints++;
      return true;
    case 6:
      log.Error("Device Qualifier Descriptor found\n");
      log.AssertUsb3(69);
      log.AssertUsb3(72);
      return false;
    case 7:
      log.Info("Other Speed Configuration Descriptor found\n");
      log.AssertUsb3(69);
      log.AssertUsb3(73);
      log.AssertUsb3(242);
      return false;
    case 11: log.Info("Interface Association Descriptor found\n"); return true;
    case 33: log.Info("HID Descriptor found\n"); return true;
    case 48: log.Info("SuperSpeed USB Endpoint Companion Descriptor found\n"); return true;
    default: log.Info("Found descriptor of type : 0x%02x\n", d.Type()); return true;
  }
}

// The whole set up to wTotalLength, descriptor by descriptor as a walk by
// bLength goes (the last one may run past wTotalLength); false when a rule failed.
bool WalkSet(CheckLog& log, std::span<const uint8_t> set) {
  const DescriptorView header = ViewOf(set);
  // Bytes beyond wTotalLength are not walked, and a wTotalLength larger than the answer is cut to
  // the bytes at hand.
  const size_t total = std::min<size_t>(set.size(), header.U16(2));
  // Skips the header by its own bLength, but by at least 2 bytes so that a bLength of 0 or 1 still
  // gets past the length and type bytes. The cap at total keeps the subtraction in the next line
  // from wrapping. For 32 bytes and bLength 9 the walk covers the 23 bytes from offset 9.
  const size_t start = std::min<size_t>(total, std::max<size_t>(header.U8(0), 2));
  const DescriptorList list = WalkByLength(set.subspan(start, total - start));
  bool ok = true;
  WalkCounts counts;
  // The call stands left of the && so that each descriptor is still visited and counted after an
  // earlier one has failed.
  for (const DescriptorView& d : list.items) ok = VisitSetDescriptor(log, d, counts) && ok;
  if (!list.complete) {
    // A descriptor of bLength 0 would hold the walk on it for ever; such a
    // set is no valid answer to GetDescriptor(Configuration).
    log.Error("Descriptor at offset %u has bLength %u, which does not fit in the configuration set; the walk ends there\n",
              static_cast<unsigned>(start + list.stopOffset), list.stopLength);
    log.AssertUsb3(69);
    ok = false;
  }
  const uint8_t numInterfaces = header.U8(4);
  // bNumInterfaces counts interfaces, not settings: two interfaces, one of them with an extra
  // alternate setting, must give 2 here and 1 alternate.
  if (counts.firstSettings == numInterfaces) {
    log.Info("Number of interface descriptors found %d\n", numInterfaces);
  } else {
    log.Error("Mismatch in number of interface descriptors. Expected : %d Found : %d\n", numInterfaces,
              counts.firstSettings);
    log.AssertUsb3(245);
    ok = false;
  }
  log.Info("Number of alternate interface descriptors found : %d\n", counts.alternateSettings);
  if (counts.endpoints == counts.declaredEndpoints) {
    log.Info("Number of endpoint descriptors found : %d\n", counts.endpoints);
  } else {
    log.Error("Mismatch in number of endpoint descriptors. Expected : %d Found : %d\n", counts.declaredEndpoints,
              counts.endpoints);
    log.AssertUsb3(247);
    ok = false;
  }
  return ok;
}

// A string failure is kept apart from ok because CheckConfiguration returns its code in place of
// the general one.
struct HeaderResult {
  bool ok = true;
  RETURN_CODE stringFailure = 0;
};

// Bits 4 to 0 must be clear and bit 7 set; bit 6 declares self power and bit 5 remote wake. 0xE0
// passes with both features, while 0x21 breaks both rules.
void CheckAttributes(CheckLog& log, uint8_t attributes, HeaderResult& result) {
  log.Info("Configuration descriptor bmAttributes : 0x%02x\n", attributes);
  if ((attributes & 0x1F) != 0) {
    log.Error("Bits B4..B0 must be set to 0 in the attributes field : 0x%02x\n", attributes & 0x1F);
    log.AssertUsb3(250);
    result.ok = false;
  }
  if ((attributes & 0x80) == 0) {
    log.AssertUsb3(251);
    result.ok = false;
  }
  log.Info((attributes & 0x20) ? "Device supports remote wake up\n" : "Device does not support remote wake up\n");
}

void CheckMaxPower(CheckLog& log, uint8_t maxPower, uint8_t attributes, const ConfigurationCheckServices& services,
                   HeaderResult& result) {
  log.Info("MaxPower = 0x%02x  PowerMultiplier = %d\n", maxPower, kMilliampsPerUnit);
  log.Info("Maximum power device requires : %dmA\n", maxPower * kMilliampsPerUnit);
  if (services.displayPowerRequirement) services.displayPowerRequirement();
  const bool selfPowered = (attributes & 0x40) != 0;
  // A non-zero bMaxPower means the device draws from the bus, with bit 6 telling whether it has
  // its own supply too. Zero with bit 6 clear would leave it without any declared source, which
  // fails.
  if (maxPower != 0) {
    log.Info(selfPowered ? "Device is BUS and SELF-POWERED\n" : "Device is BUS POWERED\n");
  } else if (selfPowered) {
    log.Info("Device is SELF-POWERED\n");
  } else {
    log.AssertUsb3(241);
    result.ok = false;
  }
}

// The header fields that lie within `length` bytes.
HeaderResult CheckHeader(CheckLog& log, const DescriptorView& h, size_t length,
                         const ConfigurationCheckServices& services) {
  HeaderResult result;
  // Both limits are needed: the view may hold a whole set, far longer than the header, and a whole
  // set may be shorter than the 9 bytes passed as length.
  auto within = [&](size_t offset, size_t size) { return offset + size <= length && h.Has(offset, size); };
  // Here and below, a field that was not returned whole ends the check with the verdict reached so
  // far; the missing bytes are not counted as a fault at this point.
  if (!within(0, 1)) return result;
  if (h.U8(0) == kHeaderLength) {
    log.Info("Configuration descriptor length : 0x%02x\n", h.U8(0));
  } else {
    log.Error("Incorrect configuration descriptor length : 0x%02x\n", h.U8(0));
    log.AssertUsb3(260);
    result.ok = false;
  }
  if (!within(1, 1)) return result;
  if (h.U8(1) == 2) {
    log.Info("Configuration descriptor type : 0x%02x\n", h.U8(1));
  } else {
    log.Error("Invalid configuration descriptor type : 0x%02x\n", h.U8(1));
    // Type 7 is the other speed configuration descriptor, which gets its own assertion ahead of
    // the general one for a wrong type.
    if (h.U8(1) == 7) log.AssertUsb3(242);
    log.AssertUsb3(234);
    result.ok = false;
  }
  if (!within(2, 2)) return result;
  log.Info("Configuration descriptor TotalLength : 0x%02x\n", h.U16(2));
  if (!within(4, 1)) return result;
  if (h.U8(4) != 0) {
    log.Info("Configuration descriptor NumInterfaces : %d\n", h.U8(4));
  } else {
    log.Error("No interfaces supported\n");
    log.AssertUsb3(236);
    result.ok = false;
  }
  if (!within(5, 1)) return result;
  log.Info("Configuration descriptor ConfigurationValue: 0x%02x\n", h.U8(5));
  if (!within(6, 1)) return result;
  log.Info("Running TD 9.8 : String Descriptor Test for iConfiguration : 0x%02x\n", h.U8(6));
  const RETURN_CODE rc = services.checkString ? services.checkString(h.U8(6), "iConfiguration") : 0;
  // The failure is noted without clearing ok, and the attributes and power fields are still
  // checked.
  if (rc < 0) {
    log.Error("TD 9.8 : String Descriptor Test failed for iConfiguration : 0x%02x\n", h.U8(6));
    result.stringFailure = rc;
  }
  if (!within(7, 1)) return result;
  CheckAttributes(log, h.U8(7), result);
  if (!within(8, 1)) return result;
  CheckMaxPower(log, h.U8(8), h.U8(7), services, result);
  return result;
}

// GET_STATUS against what the header declares; a failed request is returned.
RETURN_CODE CheckPowerState(CheckLog& log, const DescriptorView& h, const ConfigurationCheckServices& services,
                            bool& ok) {
  uint16_t deviceStatus = 0;
  // Called without a test for an empty function and followed by unguarded reads of bytes 7 and 8;
  // CheckConfiguration makes sure of both beforehand.
  const RETURN_CODE rc = services.getDeviceStatus(deviceStatus);
  if (rc < 0) {
    log.AssertUsb3(79);
    log.AssertUsb3(103);
    return rc;
  }
  const uint8_t maxPower = h.U8(8);
  const bool declaredSelf = (h.U8(7) & 0x40) != 0;
  const uint32_t current = maxPower * kMilliampsPerUnit;
  const uint32_t limit = BusPowerLimit(services.speed);
  // Bit 0 of the status is set while the device runs on its own power. A bMaxPower of 0 then
  // raises no fault; otherwise bit 6 must be declared and the bus current must keep to the limit.
  if (deviceStatus & 0x0001) {
    log.Info("GetStatus reports Device as currently SELF POWERED\n");
    if (maxPower != 0 && declaredSelf && current > limit) {
      log.Error("Device consumes > %dma when BUS/SELF POWERED : %dmA\n", limit, current);
      log.AssertUsb3(256);
      ok = false;
    } else if (maxPower != 0 && !declaredSelf) {
      log.Error("Device Reports BUS Powered in configuration descriptor and is currently SELF powered\n");
      log.AssertUsb3(257);
      ok = false;
    }
  } else if (maxPower != 0) {
    log.Info("GetStatus reports Device as currently BUS POWERED\n");
    if (current > limit) {
      log.Error("Device consumes > %dmA when BUS POWERED : %dmA\n", limit, current);
      log.AssertUsb3(256);
      ok = false;
    }
  } else {
    // Running on bus power contradicts a bMaxPower of 0, which declares no current from the bus.
    log.Error("Device Reports SELF Powered in configuration descriptor and is currently BUS powered\n");
    log.AssertUsb3(257);
    ok = false;
  }
  return 0;
}

}  // namespace

// In mA. At 8 mA per unit, a limit of 900 admits a bMaxPower up to 112 (896 mA), and 1500 admits
// up to 187 (1496 mA).
uint32_t BusPowerLimit(uint32_t speed) { return speed == 5 || speed == 6 ? 1500 : 900; }

void ReportConfigurationReadFailure(CheckLog& log, bool wholeSet) {
  if (wholeSet) {
    log.AssertUsb3(52);
    log.AssertUsb3(69);
  } else {
    log.AssertUsb3(69);
    log.AssertUsb3(260);
    log.AssertUsb3(52);
  }
}

RETURN_CODE CheckConfiguration(CheckLog& log, std::span<const uint8_t> bytes, bool wholeSet,
                               const ConfigurationCheckServices& services) {
  bool ok = true;
  if (wholeSet) ok = WalkSet(log, bytes);
  // A first read may be shorter than the header, and then just the bytes returned are judged.
  const size_t headerLength = wholeSet ? kHeaderLength : std::min(bytes.size(), kHeaderLength);
  const DescriptorView header = ViewOf(bytes);
  const HeaderResult header_result = CheckHeader(log, header, headerLength, services);
  ok = ok && header_result.ok;
  if (wholeSet && header.Has(0, kHeaderLength) && services.getDeviceStatus) {
    const RETURN_CODE rc = CheckPowerState(log, header, services, ok);
    // Returns ahead of the other verdicts, so the caller sees the request's own code even when the
    // set or header had failed already.
    if (rc < 0) return rc;
  }
  if (header_result.stringFailure < 0) return header_result.stringFailure;
  return ok ? 0 : KX_RC_FAILURE;
}

}  // namespace ssdev
