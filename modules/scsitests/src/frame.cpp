// The module's state, status folding, stream support, set-up and designator walks.
#include "scsitests/frame.h"

#include "scsitests/ius.h"

namespace uas {

namespace {

// Gives the tests their shared ground: it folds return codes into a test status, decides whether
// streams are usable, brings the device into a chosen configuration, and walks lists of
// designation descriptors. The walks take each step from DesignatorLength, which refuses a
// descriptor that runs past the list, so their offsets stay within bounds. Once a request in
// set-up fails, the later ones are skipped and the device is reattached. The user's consent to the
// data-loss warning is kept for the whole process.
constexpr uint8_t kNaaDesignator = 3;
constexpr uint8_t kLogicalUnit = 0;
constexpr uint8_t kTargetPort = 1;
constexpr uint8_t kTargetDevice = 2;
constexpr size_t kDesignatorHeader = 4;

// Byte 1 packs two fields: 0x13 gives type 3 here and association 1 below.
uint8_t DesignatorType(std::span<const uint8_t> list, size_t at) { return list[at + 1] & 0x0F; }
uint8_t Association(std::span<const uint8_t> list, size_t at) { return (list[at + 1] >> 4) & 0x03; }
// The length of the descriptor at `at`, nothing when it runs past the list.
std::optional<size_t> DesignatorLength(std::span<const uint8_t> list, size_t at) {
  // The caller keeps at within the list, or this unsigned subtraction would wrap.
  if (list.size() - at < kDesignatorHeader) return std::nullopt;
  // Byte 3 counts what follows the header, so a value of 8 makes a step of 12. The step is at
  // least 4, which keeps the walks moving forward.
  const size_t length = kDesignatorHeader + list[at + 3];
  if (length > list.size() - at) return std::nullopt;
  return length;
}

}  // namespace

std::atomic<bool>& WarningAccepted() {
  static std::atomic<bool> accepted{false};
  return accepted;
}

void AccumulateStatus(TEST_STATUS& status, RETURN_CODE code) {
  // The bits are tested one by one, so one code can set several flags, and flags set by earlier
  // codes stay.
  const auto bits = static_cast<uint32_t>(code);
  if (Failed(code)) status |= TEST_STATUS_FAIL;
  if ((bits & 0x10000000u) != 0) status |= TEST_STATUS_ABORT;
  if ((bits & 0x40000000u) != 0) status |= TEST_STATUS_WARNING;
}

RETURN_CODE CheckStreamTags(checkkit::CheckLog& log, uint32_t streams) {
  constexpr uint32_t kFewestStreamsWithATag = 3;
  if (streams >= kFewestStreamsWithATag) return 0;
  log.Warning("%u streams leave no tag to test: this interface cannot be tested.\n", streams);
  // AccumulateStatus turns this bit into TEST_STATUS_ABORT.
  return static_cast<RETURN_CODE>(0x10000000u);
}

RETURN_CODE CheckHostStreamSupport(checkkit::CheckLog& log, RETURN_CODE read, uint32_t maxPsa, uint32_t speed) {
  if (Failed(read)) {
    log.Error("Error trying to get host MaxPSASize\n");
    return read;
  }
  if (speed >= 3 && maxPsa == 0) {
    log.Error("This host does not support streams (MaxPSASize=0).  \nCannot run SS UASP tests.\n");
    return kUserAbort;
  }
  return read;
}

RETURN_CODE SetUpTest(checkkit::CheckLog& log, const SetUpServices& s, uint8_t& index, bool warn) {
  if (!StatusUsable(s.validate())) return kUserAbort;
  s.askIndex(index);
  uint8_t value = 0;
  RETURN_CODE rc = s.configValue(index, value);
  if (Failed(rc)) {
    log.Error("Could not get configuration value for config index %u. (Status = 0x%08X)", index,
              static_cast<uint32_t>(rc));
    log.AssertUsb2(0);
  } else {
    log.Info("Configuring device, Set Configuration = 0x%x (Configuration Index = %d)\n", value, index);
    rc = s.configure(value);
    if (Failed(rc)) log.AssertUsb2(1);
  }
  // After one yes, later tests in the same process skip the question.
  if (!Failed(rc) && warn && !WarningAccepted()) {
    if (s.askWarning("WARNING: The following test might destroy ALL data on this disk.  To continue with all tests, "
                     "click OK.  To abort this test, click ABORT\n")) {
      WarningAccepted() = true;
    } else {
      log.AbortLine("User chose to abort UASP test suite.");
      rc = kUserAbort;
    }
  }
  if (!Failed(rc)) {
    rc = s.readConfiguration(index);
    if (Failed(rc)) {
      log.Error("Error getting Configuration Descriptor. (Status = 0x%08X)", static_cast<uint32_t>(rc));
      log.AssertUsb2(4);
    }
  }
  if (!Failed(rc)) return rc;
  log.Info("Re-enumerating device after request failure.");
  // rc still holds the first failure; the reattach does not replace it.
  s.reattach(index);
  return rc;
}

std::optional<size_t> FindDesignator(std::span<const uint8_t> list, uint8_t type, uint8_t association) {
  // A tail shorter than a header ends this search as not found, while the other walks return
  // kFailed for it.
  for (size_t at = 0; list.size() - at >= kDesignatorHeader;) {
    const std::optional<size_t> length = DesignatorLength(list, at);
    if (!length) return std::nullopt;
    if (DesignatorType(list, at) == type && Association(list, at) == association) return at;
    at += *length;
  }
  return std::nullopt;
}

RETURN_CODE CheckDuplicateDesignators(checkkit::CheckLog& log, std::span<const uint8_t> list) {
  bool seen = false;
  for (size_t at = 0; at < list.size();) {
    const std::optional<size_t> length = DesignatorLength(list, at);
    if (!length) return kFailed;
    if (DesignatorType(list, at) == kNaaDesignator && Association(list, at) == kLogicalUnit) {
      // Type and association alone decide: a second NAA descriptor for the logical unit fails
      // whatever its identifier holds.
      if (seen) {
        log.Line(TEST_STATUS_FAIL, "Found duplicate Designation Descriptor type = %d Association = %d\n",
                 kNaaDesignator, kLogicalUnit);
        return kFailed;
      }
      seen = true;
    }
    at += *length;
  }
  return 0;
}

RETURN_CODE CountDesignators(std::span<const uint8_t> list, uint8_t association, uint8_t& count) {
  count = 0;
  for (size_t at = 0; at < list.size();) {
    const std::optional<size_t> length = DesignatorLength(list, at);
    // count then holds the matches met before the malformed descriptor.
    if (!length) return kFailed;
    if (Association(list, at) == association) ++count;
    at += *length;
  }
  return 0;
}

RETURN_CODE CompareDesignatorSets(checkkit::CheckLog& log, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  RETURN_CODE result = 0;
  for (size_t at = 0; at < a.size();) {
    const std::optional<size_t> length = DesignatorLength(a, at);
    if (!length) return kFailed;
    const uint8_t type = DesignatorType(a, at);
    const uint8_t association = Association(a, at);
    // Looks for a's port and device descriptors in b, by type and association and not by
    // identifier. A miss does not end the walk, so one call logs each of them.
    if ((association == kTargetPort || association == kTargetDevice) && !FindDesignator(b, type, association)) {
      log.Line(TEST_STATUS_FAIL,
               "All LUNs should contain same set of descriptors with Association 1 or 2.\nDid not find matching "
               "descriptor type %d association %d\n",
               type, association);
      result |= kFailed;
    }
    at += *length;
  }
  return result;
}

}  // namespace uas
