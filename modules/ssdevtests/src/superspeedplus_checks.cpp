// TD 9.28 and TD 9.29: SuperSpeedPlus isochronous endpoint companions and
// the sublink speed device notifications.
#include <algorithm>

#include <probeservices/xhci_helper.h>

#include "ssdevtests/checks.h"

#include "endpoint_walk.h"

namespace ssdev {
namespace {

// Judges the SuperSpeedPlus isochronous companions of a configuration and the sublink speed
// notifications of a device. The companion path cuts the configuration to its stated length,
// groups it by interface and sends each endpoint through one PlusCompanionWalk, which reports into
// the shared log and status word. The notification path decodes the receive packet and then the
// transmit packet into SublinkFields, judges each against the reported speed and the second also
// against the first, and folds its findings into a return code. Both paths take a numeric speed
// and derive their limits or expected values from it.
constexpr uint8_t kIsochronous = 1;
constexpr uint32_t kMaxIsoBytesPerB1Gen1 = 49152;  // MAX_ISO_BYTES_PER_B1_GEN1
constexpr uint32_t kLaneSpeedMantissaGen1 = 5;     // LANE_SPEED_MANTISSA_GEN1
constexpr uint32_t kSuperSpeedPlus = 4;            // _USB_DEVICE_SPEED of a SuperSpeedPlus link
constexpr size_t kPlusCompanionLength = 8;

const char* const kNoPlusCompanion =
    "  Endpoint does not have a SuperSpeedPlus Isochronous Endpoint Companion Descriptor.";

// Joins two 16-bit reads, the word at the higher offset being the high half. Low word 0x0000 and
// high word 0x0003 give 0x00030000, or 196608.
uint32_t U32(const DescriptorView& d, size_t offset) {
  return static_cast<uint32_t>(d.U16(offset)) | (static_cast<uint32_t>(d.U16(offset + 2)) << 16);
}

// The SuperSpeedPlus companion of an endpoint as the test reads it: the
// whole 8-byte record must lie within the set, whatever its bLength says.
DescriptorView PlusCompanionWithinSet(const EndpointEntry& entry, std::span<const uint8_t> set) {
  // An empty result stands both for an endpoint without this companion and for one whose record is
  // cut off by the end of the set, so the checks treat the two alike.
  if (entry.plusCompanion.Empty()) return {};
  const size_t offset = entry.plusCompanion.Offset();
  // The offset is compared with the size first, because the unsigned subtraction would otherwise
  // wrap to a huge value. In a 100-byte set, offset 92 leaves exactly 8 bytes and is accepted,
  // while offset 94 leaves 6 and yields an empty view.
  if (offset > set.size() || set.size() - offset < kPlusCompanionLength) return {};
  // The view gets the fixed length rather than bLength, so the field reads at offsets 2 and 4 stay
  // inside it. The bLength byte is judged later by CheckPlusCompanionFields.
  return {set.data() + offset, kPlusCompanionLength, offset};
}

// Applies the companion rules to one endpoint at a time. It holds references to the log, status
// word and services, so all three must outlive it; the lane limits are worked out once, since the
// speed is the same for the whole walk.
class PlusCompanionWalk {
 public:
  PlusCompanionWalk(CheckLog& log, TestStatusWord& status, const PlusCompanionCheckServices& services)
      : m_log(log), m_status(status), m_services(services), m_limits(IsochLimitsForSpeed(services.speed)) {}

  void CheckEndpoint(const EndpointEntry& entry, std::span<const uint8_t> set) {
    const DescriptorView& endpoint = entry.endpoint;
    const uint8_t attributes = endpoint.U8(3);
    const uint8_t address = endpoint.U8(2);
    m_log.Info("Endpoint Type : %s, Number : %d, Direction : %s\n", TransferTypeName(attributes), address & 0x0F,
               DirectionName(address));
    // Located before the transfer type is looked at, because the release rule below applies to
    // whichever endpoint carries the record.
    const DescriptorView plus = PlusCompanionWithinSet(entry, set);
    // An endpoint without the record skips the release question and goes straight to the check for
    // its type. When the release forbids the record, the failure is already noted, and its fields
    // are not judged on top of that.
    if (!plus.Empty() && !ReleaseAllowsPlusCompanion()) {
      // The low two bits of bmAttributes hold the transfer type; for isochronous endpoints the
      // higher bits carry synchronization and usage. A value of 0x05 therefore still counts as
      // isochronous: 0x05 & 0x03 is 1.
      m_log.Error("Skipping to next Endpoint.");
    } else if ((attributes & 0x03) != kIsochronous) {
      CheckNonIsochronous(plus);
    } else {
      CheckIsochronous(entry.companion, plus);
    }
    m_log.Info("\n");
  }

 private:
  // A SuperSpeedPlus companion on a USB 3.0 device, or on a later one whose
  // BOS declares no SuperSpeedPlus sublink speed, is a finding of its own.
  bool ReleaseAllowsPlusCompanion() {
    if (m_services.bcdUSB == 0x0300) {
      Fail(365);
      m_log.Error("USB 3.0 devices do not support SuperSpeedPlus Isochronous Endpoint Descriptors.");
      return false;
    }
    // A service that was not supplied counts as no SuperSpeedPlus support, and testing it first
    // keeps an empty function from being called. The question is asked only for an endpoint that
    // has the record and only from release 0x0310 on.
    if (m_services.bcdUSB >= 0x0310 &&
        (!m_services.maxSpeedSupported || m_services.maxSpeedSupported() != kSuperSpeedPlus)) {
      Fail(365);
      m_log.Error("USB 3.1 devices that do not support SuperSpeedPlus sublink speed protocol do not support "
                  "SuperSpeedPlus Isochronous Endpoint Companion Descriptors.");
      return false;
    }
    return true;
  }

  // Here the mere presence of the record is the failure; its contents are not read.
  void CheckNonIsochronous(const DescriptorView& plus) {
    if (!plus.Empty()) {
      Fail(364);
    } else {
      m_log.Info("%s", kNoPlusCompanion);
    }
  }

  void CheckIsochronous(const DescriptorView& companion, const DescriptorView& plus) {
    if (companion.Empty()) {
      // The same two steps as Fail, with the error line placed between them. Without the ordinary
      // companion there is no attribute byte to say whether a SuperSpeedPlus one is due, so the
      // check ends here.
      m_status.Fail();
      m_log.Error("No Endpoint Companion Descriptor found for endpoint.");
      m_log.AssertUsb3(343);
      return;
    }
    if (plus.Empty()) {
      // Bit 7 of the companion's bmAttributes announces that a SuperSpeedPlus companion follows.
      // With the bit set, a missing or cut-off record fails; with it clear, absence is only
      // logged.
      if (companion.U8(3) & 0x80) {
        Fail(362);
      } else {
        m_log.Info("%s", kNoPlusCompanion);
      }
      return;
    }
    CheckPlusCompanionFields(plus);
  }

  void CheckPlusCompanionFields(const DescriptorView& plus) {
    const uint32_t bytesPerInterval = U32(plus, 4);
    m_log.Info("  Endpoint has a SuperSpeedPlus Isochronous Endpoint Companion Descriptor.\n");
    m_log.Info("      dwBytesPerInterval = %u (0x%0x)\n", bytesPerInterval, bytesPerInterval);
    m_log.Info("      MAX_ISO_BYTES_PER_B1_GEN1 = %u (0x%0x)\n", kMaxIsoBytesPerB1Gen1, kMaxIsoBytesPerB1Gen1);
    m_log.Info("      Number of Lanes = %u\n", m_limits.lanes);
    m_log.Info("      Lane Speed Mantissa = %u\n", m_limits.mantissa);
    m_log.Info("      LANE_SPEED_MANTISSA_GEN1 = %u\n", kLaneSpeedMantissaGen1);
    m_log.Info("      MaxIsoch value for dwBytesPerInterval = %u (0x%0x)\n\n", m_limits.maxIsoch, m_limits.maxIsoch);
    // The four checks are independent, so one record can raise several assertions. At speed 6 the
    // limit is 196608, which leaves 49153 to 196608 as the accepted dwBytesPerInterval: 49152
    // raises 368 and 196609 raises 369.
    if (plus.U8(0) != kPlusCompanionLength) Fail(366);
    if (plus.U16(2) != 0) Fail(367);
    if (bytesPerInterval <= kMaxIsoBytesPerB1Gen1) Fail(368);
    if (bytesPerInterval > m_limits.maxIsoch) Fail(369);
  }

  // Keeps the status word and the logged assertion together, so a finding cannot show up in one
  // and be absent from the other.
  void Fail(uint32_t tag) {
    m_status.Fail();
    m_log.AssertUsb3(tag);
  }

  CheckLog& m_log;
  TestStatusWord& m_status;
  const PlusCompanionCheckServices& m_services;
  const IsochLaneLimits m_limits;
};

// The fields of a sublink speed device notification.
struct SublinkFields {
  uint32_t subType, type, tpf;
  uint32_t lse, asymmetric, transmit, laneCount, protocol, mantissa;

  // Picks the fields out of two raw words. A header whose low byte is 0x56 gives subType 6 and
  // type 5, with tpf taken from bit 31. An attribute of 0x000A4030 gives lse 3, asymmetric 0,
  // transmit 0, laneCount 0, protocol 1 and mantissa 10; 0x000A40B0 differs only in transmit,
  // which becomes 1.
  explicit SublinkFields(const SublinkNotification& n)
      : subType(n.header & 0x0F),
        type((n.header >> 4) & 0x0F),
        tpf(n.header >> 31),
        lse((n.attribute >> 4) & 0x03),
        asymmetric((n.attribute >> 6) & 0x01),
        transmit((n.attribute >> 7) & 0x01),
        laneCount((n.attribute >> 10) & 0x0F),
        protocol((n.attribute >> 14) & 0x03),
        mantissa(n.attribute >> 16) {}
};

constexpr uint32_t kDevNotification = 6;
constexpr uint32_t kSublinkSpeed = 5;
constexpr uint32_t kGigabits = 3;
constexpr uint32_t kSuperSpeedPlusProtocol = 1;

// The two type lines; false (with its assertion) when the packet is not a
// sublink speed device notification.
bool IsSublinkSpeedNotification(CheckLog& log, const SublinkFields& f) {
  log.Info("Notification SubType = %u %s  (should be DEV_NOTIFICATION) \n", f.subType,
           CXhciHelper::GetDevNotificationSubTypeString(static_cast<uint8_t>(f.subType)));
  log.Info("Notification Type = %u %s (should be SUBSPEED_LINK) \n", f.type,
           CXhciHelper::GetNotificationTypeString(static_cast<uint8_t>(f.type)));
  // Both values must match before the other fields mean anything, which is why the caller stops at
  // once on false.
  if (f.subType == kDevNotification && f.type == kSublinkSpeed) return true;
  log.AssertUsb3(4);
  return false;
}

void LogFields(CheckLog& log, const SublinkFields& f) {
  // The lane count is zero-based on the wire, so 0 is shown as one lane.
  log.Info("    Lane Count = %u (%s)\n    LP = %u\n    LSM = %u\n    LSE = %u\n    TPF = %u\n", f.laneCount,
           f.laneCount == 0 ? "one lane" : "two lanes", f.protocol, f.mantissa, f.lse, f.tpf);
}

}  // namespace

// Scales the one-lane Gen1 limit by lanes and by mantissa over 5. Speed 6 gives 49152 * 2 * 10 / 5
// = 196608. A speed without a case of its own keeps the defaults of IsochLaneLimits.
IsochLaneLimits IsochLimitsForSpeed(uint32_t speed) {
  IsochLaneLimits limits;
  switch (speed) {
    case 4: limits.mantissa = 10; break;
    case 5: limits.lanes = 2; break;
    case 6:
      limits.lanes = 2;
      limits.mantissa = 10;
      break;
    default: break;
  }
  // Multiplying before dividing keeps the integer result exact; the largest product set up by the
  // cases above, 983040, fits easily in 32 bits.
  limits.maxIsoch = kMaxIsoBytesPerB1Gen1 * limits.lanes * limits.mantissa / kLaneSpeedMantissaGen1;
  return limits;
}

void CheckPlusIsochCompanions(CheckLog& log, TestStatusWord& status, std::span<const uint8_t> configuration,
                              const PlusCompanionCheckServices& services) {
  const DescriptorView header = ViewOf(configuration);
  // Bytes behind wTotalLength do not belong to the set, and a wTotalLength beyond the buffer must
  // not widen it: 512 bytes with a stated 120 give 120, with a stated 600 they give 512.
  const std::span<const uint8_t> set = configuration.first(std::min<size_t>(configuration.size(), header.U16(2)));
  const std::vector<InterfaceEntry> interfaces = GroupInterfaces(SplitDescriptors(set));
  if (interfaces.empty()) {
    log.Error("Could not find an interface descriptor\n");
    log.AssertUsb3(284);
    status.Set(TEST_STATUS_FAIL | TEST_STATUS_SUCCESS);
    return;
  }
  PlusCompanionWalk walk(log, status, services);
  for (const InterfaceEntry& interface : interfaces) {
    log.Info("Testing Interface number : %d Alternate setting : %d\n", interface.interface.U8(2),
             interface.interface.U8(3));
    const auto found = static_cast<uint32_t>(interface.endpoints.size());
    // A wrong count is a finding but does not end the interface; the endpoints that were found are
    // still checked.
    if (found != interface.interface.U8(4)) {
      status.Fail();
      log.Error("Number of endpoints found does not match what the interface reports:\nNo. of endpoints found %d, "
                "Interface->bNumEndpoints %d\n",
                found, interface.interface.U8(4));
      log.AssertUsb3(281);
    }
    // The set passed here must be the one that was split above, since the companion offsets are
    // relative to its start.
    for (const EndpointEntry& entry : interface.endpoints) walk.CheckEndpoint(entry, set);
  }
}

// The lane count uses the zero-based wire form, so 1 means two lanes. Speeds without a case, 4
// among them, expect one lane and mantissa 10.
SublinkExpectation SublinkExpectationForSpeed(uint32_t speed) {
  switch (speed) {
    case 5: return {1, 5};
    case 6: return {1, 10};
    default: return {0, 10};
  }
}

RETURN_CODE CheckSublinkSpeedNotifications(CheckLog& log, uint32_t speed,
                                           const std::optional<SublinkNotification>& rx,
                                           const std::optional<SublinkNotification>& tx) {
  constexpr RETURN_CODE kFail = KX_RC_FAILURE;
  RETURN_CODE result = 0;
  // A device at these speeds must stay silent, so an arrival is the failure. The caller passes 0
  // for a speed it could not read, which lands here as well.
  if (speed <= 3) {
    if (rx) {
      log.Error("Got Sublink Speed Device Notification for SuperSpeed Gen1 device\n");
      log.AssertUsb3(4);
      result |= kFail;
    }
    return result;
  }
  const SublinkExpectation expected = SublinkExpectationForSpeed(speed);
  // Records one failure: a null line logs no text and tag 0 raises no assertion, but the result is
  // marked each time.
  auto finding = [&](const char* line, TEST_STATUS at, uint32_t tag) {
    if (line != nullptr) log.Line(at, "%s", line);
    if (tag != 0) log.AssertUsb3(tag);
    result |= kFail;
  };
  if (!rx) {
    log.Error("Did not receive Rx Sublink Device Notification. \n");
    log.AssertUsb3(4);
    log.AssertUsb3(6);
    result |= kFail;
  } else {
    const SublinkFields first(*rx);
    log.Info("Got first Device Notification TP.\n");
    // A packet of another kind ends the whole check, and the transmit packet is then not examined.
    if (!IsSublinkSpeedNotification(log, first)) return result | kFail;
    LogFields(log, first);
    if (first.tpf == 0) finding(nullptr, 0, 7);
    if (first.asymmetric) finding(nullptr, 0, 9);
    if (first.transmit) finding("First Sublink speed device notification is not Rx\n", TEST_STATUS_ERROR, 6);
    if (first.lse != kGigabits) finding("Expecting GB/sec LSE\n", TEST_STATUS_ERROR, 0);
    // A count of 2 is reported twice, here as invalid and further down as different from the
    // expected count, which is 0 or 1.
    if (first.laneCount > 1) {
      log.Line(TEST_STATUS_FAIL, "Rx Dev Notification LaneCount = %u.  Only 0(1 lane) and 1(2 lanes) are valid\n",
               first.laneCount);
      result |= kFail;
    }
    if (first.protocol != kSuperSpeedPlusProtocol)
      finding("Sublink speed link protocol is not SuperSpeedPlus\n", TEST_STATUS_ERROR, 12);
    if (first.mantissa != expected.mantissa) {
      log.Line(TEST_STATUS_FAIL, "Lane Speed Mantissa is not %u.\n", expected.mantissa);
      result |= kFail;
    }
    if (first.laneCount != expected.laneCount)
      finding("Rx Dev Notification lane count does not match lane count of reported device speed.\n",
              TEST_STATUS_FAIL, 0);
  }
  // The transmit notification counts only behind the receive one.
  if (!rx || !tx) {
    // Also reached when the receive packet is missing, even if a transmit one is present. A silent
    // device therefore raises 4 and 6 above, then 4 and 8 here.
    log.Error("Did not receive Tx Sublink Device Notification. \n");
    log.AssertUsb3(4);
    log.AssertUsb3(8);
    return result | kFail;
  }
  const SublinkFields first(*rx);
  const SublinkFields second(*tx);
  log.Info("Got second Device Notification TP.\n");
  if (!IsSublinkSpeedNotification(log, second)) return result | kFail;
  LogFields(log, second);
  // The two packets want opposite TPF values: set on the receive one, clear on the transmit one.
  if (second.tpf) finding("TPF should not be set on the Tx Sublink Speed device notification\n", TEST_STATUS_ERROR, 7);
  // Agreement with the first packet and with the speed are separate findings. At speed 5,
  // mantissas 5 and then 10 raise assertion 10 here and also the line below that says the mantissa
  // is not 5.
  if (second.mantissa != first.mantissa) finding("LSM values different for Rx and Tx\n", TEST_STATUS_ERROR, 10);
  if (second.lse != first.lse) finding("LSE values different for Rx and Tx\n", TEST_STATUS_ERROR, 10);
  if (second.asymmetric) finding(nullptr, 0, 9);
  if (!second.transmit) finding("Second Sublink speed device notification is not Tx\n", TEST_STATUS_ERROR, 8);
  if (second.lse != kGigabits) finding("Expeding GB/sec LSE\n", TEST_STATUS_ERROR, 0);
  if (second.laneCount > 1) {
    log.Line(TEST_STATUS_FAIL, "Tx Dev Notification LaneCount = %u.  Only 0(1 lane) and 1(2 lanes) are valid\n",
             second.laneCount);
    result |= kFail;
  }
  if (second.protocol != kSuperSpeedPlusProtocol)
    finding("Sublink speed link protocol is not SuperSpeedPlus\n", TEST_STATUS_ERROR, 12);
  if (second.mantissa != expected.mantissa) {
    log.Line(TEST_STATUS_FAIL, "Lane Speed Mantissa is not %u.\n", expected.mantissa);
    result |= kFail;
  }
  if (second.laneCount != expected.laneCount)
    finding("Tx Dev Notification lane count does not match lane count of reported device speed.\n", TEST_STATUS_FAIL,
            0);
  if (second.laneCount != first.laneCount) finding("LaneCount for Rx and Tx do not match.\n", TEST_STATUS_ERROR, 10);
  return result;
}

}  // namespace ssdev
