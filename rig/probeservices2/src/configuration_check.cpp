/*
 * Judges the configuration descriptor set of a device, reporting broken rules as numbered rows
 * through the caller's callbacks and writing its findings to the log. CheckConfigurationSet asks
 * for the speed, reads the set and hands it to a Check object, which walks the descriptors and
 * then judges the header fields. For a full header of a configured device it also compares the
 * declared power with the live device status. The verdict gathers in the Check object's status,
 * and a broken rule does not stop the checks after it, so one run can report several rows.
 */
#include "probeservices2/configuration_check.h"

#include <algorithm>
#include <span>

#include "log_line.h"
#include "probeservices2/configuration_reads.h"

namespace usb2 {
namespace {

constexpr uint8_t kConfigurationHeaderType = 2;
constexpr uint8_t kOtherSpeedHeaderType = 7;
constexpr uint16_t kHeaderBytes = 9;
constexpr uint32_t kSuperSpeed = 3;
constexpr uint32_t kSuperSpeedPlus = 4;
constexpr uint32_t kGen1x2 = 5;
constexpr uint32_t kGen2x2 = 6;

// A row of the USB 2 catalogue names each broken rule; the numbers are the
// catalogue's.
namespace row {
constexpr uint32_t kGetStatus = 14;
constexpr uint32_t kConfigurationInside = 26;
constexpr uint32_t kDeviceInside = 27;
constexpr uint32_t kOtherSpeedInside = 29;
constexpr uint32_t kBusAndSelfOverLimit = 41;
constexpr uint32_t kStringDescriptor = 148;
constexpr uint32_t kGetConfiguration = 149;
constexpr uint32_t kQualifierInside = 151;
constexpr uint32_t kNumInterfaces = 285;
constexpr uint32_t kNumEndpoints = 287;
constexpr uint32_t kOtherSpeedHeaderType = 289;
constexpr uint32_t kReservedAttributes = 290;
constexpr uint32_t kAttributesBit7 = 291;
constexpr uint32_t kConfigurationType = 292;
constexpr uint32_t kBusOverLimit = 295;
constexpr uint32_t kPowerDisagrees = 298;
constexpr uint32_t kHeaderLength = 301;
constexpr uint32_t kNoInterfaces = 303;
constexpr uint32_t kZeroPower = 308;
constexpr uint32_t kCompanionNotSuperSpeed = 393;
}  // namespace row

// The same rules in the USB 3 catalogue, for a SuperSpeed device.
constexpr uint32_t kUsb3BusAndSelfOverLimit = 252;
constexpr uint32_t kUsb3BusOverLimit = 253;

// A bounded view of one descriptor: a field is read only when the descriptor
// (its bLength, and the bytes held) holds it.
struct Field {
  std::span<const uint8_t> bytes;
  // The end is exclusive: in a 9-byte header Has(8) holds, since 8 + 1 <= 9, while Has(8, 2) does
  // not.
  bool Has(size_t offset, size_t size = 1) const { return offset + size <= bytes.size(); }
  // A field that is not there reads as 0, so a caller that must tell a missing field from a real
  // zero has to ask Has first.
  uint8_t U8(size_t offset) const { return Has(offset) ? bytes[offset] : 0; }
  uint16_t U16(size_t offset) const {
    // Descriptor words are little-endian: the bytes 0x29 0x01 read as 0x0129.
    return Has(offset, 2) ? static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8)) : 0;
  }
};

// Holds the verdict and the counts for one set. It is built fresh for each run, because the counts
// start at zero and are not reset by a second walk.
class Check {
 public:
  // The status starts as the code of the speed request, so a set that breaks no rule returns that
  // code rather than a plain 0. The services are held by reference and must outlive the object.
  Check(KXLogger* logger, const ConfigurationCheckServices& services, uint32_t speed, RETURN_CODE speedCode)
      : m_logger(logger), m_services(services), m_speed(speed), m_status(speedCode),
        m_limits(PowerLimitsForSpeed(speed)) {}

  RETURN_CODE Status() const { return m_status; }

  void WalkSet(std::span<const uint8_t> set);
  void CheckHeader(const Field& header, uint16_t length, bool otherSpeed);
  // False when GET_STATUS failed; its code is then `failure`.
  bool CheckPowerState(const Field& header, RETURN_CODE& failure);

 private:
  // No method sets the status back, so one broken rule decides the result however many later
  // checks pass.
  void Fail() { m_status = kGeneralFailure; }
  // Reports a row without touching the status. A rule that should also fail the check calls Fail
  // beside it; without a callback the row is dropped.
  void Row(uint32_t tag, TEST_STATUS status = TEST_STATUS_FAIL) {
    if (m_services.assertUsb2) m_services.assertUsb2(status, tag);
  }
  // A power rule: the USB 3 row on a one-lane SuperSpeed device, else the USB 2 one.
  void PowerRow(uint32_t usb2Tag, uint32_t usb3Tag) {
    // An empty assertUsb3 on a one-lane device reports nothing; there is no falling back to the
    // USB 2 row.
    if (!IsSingleLaneSuperSpeed(m_speed)) {
      Row(usb2Tag);
    } else if (m_services.assertUsb3) {
      m_services.assertUsb3(usb3Tag);
    }
  }
  const char* Visit(const Field& d, uint8_t previousType);
  void CheckAttributes(uint8_t attributes);
  void CheckMaxPower(uint8_t maxPower, uint8_t attributes);

  KXLogger* m_logger;
  const ConfigurationCheckServices& m_services;
  uint32_t m_speed;
  RETURN_CODE m_status;
  PowerLimits m_limits;
  // Totals gathered by Visit and compared by WalkSet once the walk has ended.
  uint32_t m_firstSettings = 0;
  uint32_t m_alternateSettings = 0;
  uint32_t m_declaredEndpoints = 0;
  uint32_t m_endpoints = 0;
};

// One descriptor of the set after the header: its name for the line.
const char* Check::Visit(const Field& d, uint8_t previousType) {
  // A descriptor of one byte has no type field; it reads as type 0 and lands in the default case.
  switch (d.U8(1)) {
    // Types 1, 2, 6 and 7 have no place behind the header. Each fails the check, but the walk goes
    // on so that later descriptors are still counted.
    case 1:
      Fail();
      Row(row::kDeviceInside);
      return "(Device Descriptor)";
    case 2:
      Fail();
      Row(row::kConfigurationInside);
      return "(Configuration Descriptor)";
    // Alternate setting 0 stands for the interface itself; other settings are counted apart. An
    // interface with settings 0, 1 and 2 adds one to the first count and two to the second.
    case 4:
      // A field the descriptor is too short to hold is not counted.
      if (d.Has(3)) ++(d.U8(3) == 0 ? m_firstSettings : m_alternateSettings);
      // Endpoints are summed over every setting, since the walk also meets the endpoints of every
      // setting: settings that declare 0 and 2 endpoints need two endpoint descriptors.
      if (d.Has(4)) m_declaredEndpoints += d.U8(4);
      return "(Interface Descriptor)";
    case 5:
      ++m_endpoints;
      return "(Endpoint Descriptor)";
    case 6:
      Fail();
      Row(row::kQualifierInside);
      return "(Device Qualifier Descriptor)";
    case 7:
      Fail();
      Row(row::kOtherSpeedInside);
      return "(Other Speed Configuration Descriptor)";
    case 11:
      return "(Interface Association Descriptor)";
    case 33:
      return "(HID Descriptor)";
    case 48:
      // Only a companion right behind an endpoint is one; SuperSpeed devices
      // (one lane or two) may have them.
      if (previousType != 5 || (m_speed >= kSuperSpeed && m_speed <= kGen2x2)) return "";
      // Reached when the companion follows an endpoint and the speed lies outside 3 to 6.
      Fail();
      Row(row::kCompanionNotSuperSpeed);
      return "(SuperSpeed USB Endpoint Companion Descriptor)";
    default:
      return "";
  }
}

void Check::WalkSet(std::span<const uint8_t> set) {
  const Field header{set};
  // The walk is bounded by both the bytes held and the declared total: 40 bytes held with a total
  // of 32 walks 32, and with a total of 64 walks 40.
  const size_t total = std::min<size_t>(set.size(), header.U16(2));
  size_t offset = 0;
  uint8_t previousType = 0;
  while (offset < total) {
    const uint8_t length = set[offset];
    // A zero length would never step on: the walk ends there.
    if (length == 0) break;
    // Fields are read only within the descriptor and the set.
    const Field d{set.subspan(offset, std::min<size_t>(length, total - offset))};
    // The header at offset 0 is not visited: its own type, 2 or 7, would be taken for a misplaced
    // descriptor. It still becomes the previous type.
    if (offset != 0) {
      const char* name = Visit(d, previousType);
      LogLine(m_logger, TEST_STATUS_INFO, "Configuration descriptor contains descriptor of type : 0x%X %s\n", d.U8(1),
              name);
    }
    previousType = d.U8(1);
    // The last descriptor within the set (one that reaches its end or beyond)
    // ends the walk.
    if (length >= total - offset) break;
    // For a 32-byte set with lengths 9, 9, 7 and 7 the offsets are 0, 9, 18 and 25; at 25 the
    // length 7 equals the 7 bytes left, and the walk has already ended above.
    offset += length;
  }
  // Byte 4 of the header gives the number of interfaces, so alternate settings must stay out of
  // this comparison. A walk cut short by a zero length can show up here as a mismatch.
  if (m_firstSettings == header.U8(4)) {
    LogLine(m_logger, TEST_STATUS_INFO, "Number of interface descriptors found 0x%X\n", m_firstSettings);
  } else {
    Fail();
    LogLine(m_logger, TEST_STATUS_ERROR, "Mismatch in number of interface descriptors. Expected : 0x%X Found : 0x%X\n",
            header.U8(4), m_firstSettings);
    Row(row::kNumInterfaces);
  }
  LogLine(m_logger, TEST_STATUS_INFO, "Number of alternate interface descriptors found : 0x%X\n", m_alternateSettings);
  // Both sides come from the walk: what the interface descriptors declare against the endpoint
  // descriptors met.
  if (m_endpoints == m_declaredEndpoints) {
    LogLine(m_logger, TEST_STATUS_INFO, "Number of endpoint descriptors found : 0x%X\n", m_endpoints);
  } else {
    Fail();
    LogLine(m_logger, TEST_STATUS_ERROR, "Mismatch in number of endpoint descriptors. Expected : 0x%X Found : 0x%X\n",
            m_declaredEndpoints, m_endpoints);
    Row(row::kNumEndpoints);
  }
}

// For 0xE0 the low five bits are clear, bit 7 is set as required and bit 5 announces remote
// wakeup, so no rule is broken. For 0x21 both rules are.
void Check::CheckAttributes(uint8_t attributes) {
  LogLine(m_logger, TEST_STATUS_INFO, "Configuration descriptor bmAttributes : 0x%X\n", attributes);
  if ((attributes & 0x1F) != 0) {
    Fail();
    LogLine(m_logger, TEST_STATUS_ERROR, "Bits B4..B0 must be set to 0 in the attributes field : 0x%X\n",
            attributes & 0x1F);
    Row(row::kReservedAttributes);
  }
  if ((attributes & 0x80) == 0) {
    Fail();
    Row(row::kAttributesBit7);
  }
  LogLine(m_logger, TEST_STATUS_INFO,
          (attributes & 0x20) != 0 ? "Device supports remote wake up\n" : "Device does not support remote wake up\n");
}

// Reports what the header declares. The limit itself is judged in CheckPowerState, which needs the
// live status, so an excessive value does not fail here.
void Check::CheckMaxPower(uint8_t maxPower, uint8_t attributes) {
  LogLine(m_logger, TEST_STATUS_INFO, "MaxPower = %d  PowerMultiplier = %d\n", maxPower, m_limits.milliampsPerUnit);
  LogLine(m_logger, TEST_STATUS_INFO, "Maximum power device requires : %dmA\n", maxPower * m_limits.milliampsPerUnit);
  if (m_services.displayPowerRequirement) m_services.displayPowerRequirement();
  // Bit 6 declares a self-powered device; a non-zero MaxPower beside it means that both sources
  // are used.
  const bool selfPowered = (attributes & 0x40) != 0;
  if (maxPower != 0) {
    LogLine(m_logger, TEST_STATUS_INFO, selfPowered ? "Device is BUS and SELF-POWERED\n" : "Device is BUS POWERED\n");
  } else if (selfPowered) {
    LogLine(m_logger, TEST_STATUS_INFO, "Device is SELF-POWERED\n");
  } else {
    // A configuration that declares neither power source: a warning only.
    Row(row::kZeroPower, TEST_STATUS_WARNING);
  }
}

// `length` is the number of header bytes the caller wants judged. With 5, the checks end after the
// interface count at offset 4. Such short lengths arrive for other-speed sets, as
// CheckConfigurationSet turns them away for ordinary ones.
void Check::CheckHeader(const Field& h, uint16_t length, bool otherSpeed) {
  // A field is checked only when it lies wholly within the bytes to check
  // (and the bytes held).
  auto within = [&](size_t offset, size_t size) { return offset + size <= length && h.Has(offset, size); };
  if (within(0, 1)) {
    if (h.U8(0) == kHeaderBytes) {
      LogLine(m_logger, TEST_STATUS_INFO, "Configuration descriptor length : 0x%X\n", h.U8(0));
    } else {
      Fail();
      LogLine(m_logger, TEST_STATUS_ERROR, "Incorrect configuration descriptor length : 0x%X\n", h.U8(0));
      Row(row::kHeaderLength);
    }
  }
  if (within(1, 1)) {
    const uint8_t type = h.U8(1);
    if (type == (otherSpeed ? kOtherSpeedHeaderType : kConfigurationHeaderType)) {
      LogLine(m_logger, TEST_STATUS_INFO, "Configuration descriptor type : 0x%X\n", type);
    } else if (otherSpeed) {
      Fail();
      LogLine(m_logger, TEST_STATUS_ERROR, "Invalid otherspeed configuration descriptor type : 0x%X\n", type);
      Row(row::kOtherSpeedHeaderType);
    } else {
      Fail();
      LogLine(m_logger, TEST_STATUS_ERROR, "Invalid configuration descriptor type : 0x%X\n", type);
      Row(row::kConfigurationType);
    }
  }
  if (within(2, 2)) LogLine(m_logger, TEST_STATUS_INFO, "Configuration descriptor TotalLength : 0x%X\n", h.U16(2));
  if (within(4, 1)) {
    if (h.U8(4) != 0) {
      LogLine(m_logger, TEST_STATUS_INFO, "Configuration descriptor NumInterfaces : 0x%X\n", h.U8(4));
    } else {
      Fail();
      LogLine(m_logger, TEST_STATUS_ERROR, "No interfaces supported\n");
      Row(row::kNoInterfaces);
    }
  }
  if (within(5, 1)) LogLine(m_logger, TEST_STATUS_INFO, "Configuration descriptor ConfigurationValue: 0x%X\n", h.U8(5));
  // A failed string check fails the test through its row, not the check's status.
  if (within(6, 1) && m_services.checkString && m_services.checkString(h.U8(6), "iConfiguration") < 0) {
    Row(row::kStringDescriptor);
  }
  if (within(7, 1)) CheckAttributes(h.U8(7));
  // Byte 8 lying within the limit means that byte 7 does too, so the attributes passed along are
  // real.
  if (within(8, 1)) CheckMaxPower(h.U8(8), h.U8(7));
}

// Sets the declared power sources against the one the device reports using now. A contradiction
// between them fails, and so does a declared bus draw above the limit for the speed.
bool Check::CheckPowerState(const Field& h, RETURN_CODE& failure) {
  uint16_t deviceStatus = 0;
  // A missing callback is treated as a failed request.
  const RETURN_CODE rc = m_services.deviceStatus ? m_services.deviceStatus(deviceStatus) : kGeneralFailure;
  if (Failed(rc)) {
    // The status stays as it was: the rule could not be judged, and the caller returns `failure`
    // instead.
    Row(row::kGetStatus, TEST_STATUS_ABORT);
    failure = rc;
    return false;
  }
  const uint8_t maxPower = h.U8(8);
  const bool declaredSelf = (h.U8(7) & 0x40) != 0;
  const bool drawsBusPower = maxPower != 0;
  // A MaxPower of 0 counts as self-powered even with bit 6 clear. A MaxPower of 50 with attributes
  // 0x80 does not, so such a device may not report itself self-powered.
  const bool selfPowerCapable = maxPower == 0 || declaredSelf;
  // The limit itself is allowed: at 2 mA a unit, 250 gives 500 mA and passes a limit of 500, while
  // 251 gives 502 mA and fails.
  const uint32_t power = maxPower * m_limits.milliampsPerUnit;
  if ((deviceStatus & 0x0001) != 0) {
    LogLine(m_logger, TEST_STATUS_INFO, "Device is currently SELF POWERED\n");
    if (!selfPowerCapable) {
      Fail();
      LogLine(m_logger, TEST_STATUS_ERROR,
              "Device Reports BUS Powered in configuration descriptor and is currently SELF powered.\n");
      Row(row::kPowerDisagrees);
    } else if (drawsBusPower && power > m_limits.busLimitMa) {
      Fail();
      LogLine(m_logger, TEST_STATUS_ERROR, "Device consumes > %dma when BUS/SELF POWERED : %dmA\n",
              m_limits.busLimitMa, power);
      PowerRow(row::kBusAndSelfOverLimit, kUsb3BusAndSelfOverLimit);
    }
  } else if (drawsBusPower) {
    LogLine(m_logger, TEST_STATUS_INFO, "Device is currently BUS POWERED\n");
    if (power > m_limits.busLimitMa) {
      Fail();
      LogLine(m_logger, TEST_STATUS_ERROR, "Device consumes > 500ma when BUS POWERED : %dmA\n", power);
      PowerRow(row::kBusOverLimit, kUsb3BusOverLimit);
    }
  } else {
    // The device declares no draw from the bus and yet reports running on it.
    Fail();
    LogLine(m_logger, TEST_STATUS_ERROR,
            "Device Reports SELF Powered in configuration descriptor and is currently BUS powered.\n");
    Row(row::kPowerDisagrees);
  }
  LogLine(m_logger, TEST_STATUS_INFO,
          (deviceStatus & 0x0002) != 0 ? "Currently remote wakeup is ENABLED\n" : "Currently remote wakeup is DISABLED\n");
  return true;
}

}  // namespace

// Gives the bus limit in mA and the mA per unit of MaxPower. At {900, 8} a MaxPower of 112 is 896
// mA and fits, while 113 is 904 mA and does not. A speed value not named here gets the USB 2
// figures.
PowerLimits PowerLimitsForSpeed(uint32_t speed) {
  if (speed == kGen1x2 || speed == kGen2x2) return {1500, 8};
  if (IsSingleLaneSuperSpeed(speed)) return {900, 8};
  return {500, 2};
}

bool IsSingleLaneSuperSpeed(uint32_t speed) { return speed == kSuperSpeed || speed == kSuperSpeedPlus; }

RETURN_CODE CheckConfigurationSet(KXLogger* logger, const ConfigurationCheckServices& services, uint16_t length,
                                  bool otherSpeed) {
  uint32_t speed = 0;
  const RETURN_CODE speedCode = services.deviceSpeed ? services.deviceSpeed(speed) : kGeneralFailure;
  if (Failed(speedCode)) {
    LogLine(logger, TEST_STATUS_ABORT, "Unable to get device speed.");
    return speedCode;
  }
  if (otherSpeed && IsSingleLaneSuperSpeed(speed)) {
    LogLine(logger, TEST_STATUS_ABORT,
            "Internal error:  trying to check OtherSpeed descriptor for SuperSpeed device\n");
    return kOtherSpeedOfSuperSpeed;
  }
  // Nothing is asked for, so nothing is read; the speed checks above have still been made.
  if (length == 0) return 0;
  auto logRow = [&](uint32_t tag) {
    if (services.assertUsb2) services.assertUsb2(TEST_STATUS_FAIL, tag);
  };
  std::vector<uint8_t> set;
  if (!otherSpeed && length < kHeaderBytes) {
    // Part of a header: the request is made, but no rule can judge the bytes.
    services.readSet(length, set);
    logRow(row::kGetConfiguration);
    return kInsufficientData;
  }
  // The request passes 0 and not `length`, because the walk needs the descriptors behind the
  // header. `length` limits the header checks and takes part in the choice of the power check.
  const RETURN_CODE read = services.readSet(0, set);
  // From here on the nine header bytes are known to be held, which the walk and the header checks
  // build on.
  if (Failed(read) || set.size() < kHeaderBytes) {
    // Nothing to walk: the set could not be read.
    logRow(row::kGetConfiguration);
    return Failed(read) ? read : kInsufficientData;
  }
  Check check(logger, services, speed, speedCode);
  check.WalkSet(set);
  const Field header{set};
  check.CheckHeader(header, length, otherSpeed);
  // The live status is compared when exactly a whole header was asked for and the device is
  // configured. The order of the tests keeps `configured` from being called when the others
  // already rule the check out.
  const bool powerCheck = !otherSpeed && length == kHeaderBytes && services.configured && services.configured();
  RETURN_CODE failure = 0;
  // A failed status request returns its own code, even over a failure already found by the walk or
  // the header checks.
  if (powerCheck && !check.CheckPowerState(header, failure)) return failure;
  return check.Status();
}

}  // namespace usb2
