// Version detection over the configuration descriptors of each index.
#include <cstdio>
#include <string>

#include "videotests/versions.h"
#include "videotests/walks.h"

namespace uvc {

namespace {

// Device speeds as services.deviceSpeed() reports them. BuildVersionList reads other-speed
// configurations for these two and for no other speed.
constexpr uint32_t kListFullSpeed = 1;
constexpr uint32_t kListHighSpeed = 2;

// A byte past the end reads as 0, so a truncated descriptor can be compared without a bounds check
// at each use.
uint8_t ByteOf(const std::vector<uint8_t>& bytes, size_t at) { return at < bytes.size() ? bytes[at] : 0; }

}  // namespace

// The first video class interface decides the version; entries after it are not looked at. Empty
// entries and interfaces of other classes are passed over.
uint8_t VersionOfConfiguration(VideoLog& log, uint8_t index, const std::vector<std::vector<uint8_t>>& firstInterfaces) {
  for (const std::vector<uint8_t>& interface : firstInterfaces) {
    if (interface.empty() || ByteOf(interface, 5) != kVideoClass) continue;
    const uint8_t code = ByteOf(interface, 7);
    if (code == kUvc10Or11 || code == kUvc15) {
      log.Info("  Configuration %u: %s", index, VersionName(code));
    } else {
      // An unknown code is logged here but still returned, so the caller's list keeps one entry
      // per configuration, in index order.
      log.Error("  Configuration %u: %s", index, code == kNoVideoFunction ? VersionName(code) : "<unknown>");
      log.AbortLine("Unknown UVC Protocol: 0x%02X", code);
    }
    return code;
  }
  log.Info("  Configuration %u: %s", index, VersionName(kNoVideoFunction));
  return kNoVideoFunction;
}

TEST_STATUS BuildVersionList(VideoLog& log, const VersionServices& services, uint8_t count, bool otherSpeed,
                             std::unique_ptr<UVC_VERSION_LIST>& list) {
  // The list is cleared first and filled only after the last read, so each early return leaves it
  // null. Success with a null list is possible, so callers must test both.
  list.reset();
  const uint32_t speed = services.deviceSpeed();
  if (otherSpeed && speed != kListFullSpeed && speed != kListHighSpeed) {
    log.Info("Other speed configurations not supported for %s devices.", SpeedName(speed));
    return TEST_STATUS_SUCCESS;
  }
  auto built = std::make_unique<UVC_VERSION_LIST>();
  for (unsigned index = 0; index < count; ++index) {
    log.Info("Getting Full Configuration Descriptor for Configuration %u.", index);
    std::vector<std::vector<uint8_t>> firstInterfaces;
    const RETURN_CODE read = services.readFunctions(static_cast<uint8_t>(index), otherSpeed, firstInterfaces);
    if (Failed(read)) {
      // Only an other-speed read on a full-speed device may fail.
      const bool strict = !otherSpeed || speed == kListHighSpeed;
      char text[256];
      std::snprintf(text, sizeof text,
                    "Did not get UVC Version number: GET_DESCRIPTOR(%sConfig, %u) failed.  (device speed = %s, "
                    "status = 0x%08X)",
                    otherSpeed ? "OtherSpeed" : "", index, SpeedName(speed), static_cast<uint32_t>(read));
      // A tolerated failure also drops the codes read so far: if configuration 0 was read and 1
      // fails, the list stays null.
      if (!strict) {
        log.InfoInRed(text);
        return TEST_STATUS_SUCCESS;
      }
      log.AbortLine("%s", text);
      return TEST_STATUS_ABORT;
    }
    built->codes.push_back(VersionOfConfiguration(log, static_cast<uint8_t>(index), firstInterfaces));
  }
  list = std::move(built);
  return TEST_STATUS_SUCCESS;
}

}  // namespace uvc
