// USB Legacy Support capability (xHCI 1.2, 7.1): the ownership semaphores and
// the SMI enables and flags, just ahead of the other extended capabilities.
// The first dword's ID and Next are read-only; the semaphores are software's.
#include <rigsim/xhci_core.h>

namespace rigsim {

namespace {

constexpr uint32_t kBiosOwned = 1u << 16;
constexpr uint32_t kOsOwned = 1u << 24;
constexpr uint32_t kSmiEnables = 0xFFFF;
constexpr uint32_t kSmiOnOsOwnership = 1u << 29;
constexpr uint32_t kSmiOnPciCommand = 1u << 30;
constexpr uint32_t kSmiOnBar = 1u << 31;
constexpr uint32_t kSmiFlags = kSmiOnOsOwnership | kSmiOnPciCommand | kSmiOnBar;

}  // namespace

bool XhciCore::ReadLegacy(uint32_t offset, uint32_t& value) {
  if (offset != kLegacyOffset && offset != kLegacyOffset + 4) return false;
  std::lock_guard lock(mutex_);
  if (offset == kLegacyOffset) {
    value = 1u | (2u << 8) | legacySupport_;  // ID 1, next capability 2 dwords on
  } else {
    // EINT and HSE show through as the SMI on event interrupt / system error flags.
    value = legacyControl_ | (eint_ && !profile_.faults.smiEventNotMirrored ? 1u << 16 : 0u) | (hse_ ? 1u << 20 : 0u);
  }
  return true;
}

bool XhciCore::WriteLegacy(uint32_t offset, uint32_t value) {
  if (offset != kLegacyOffset && offset != kLegacyOffset + 4) return false;
  std::lock_guard lock(mutex_);
  if (offset == kLegacyOffset) {
    const uint32_t was = legacySupport_;
    legacySupport_ = value & (kBiosOwned | kOsOwned);
    if ((was ^ legacySupport_) & kOsOwned) RaiseSmiFlag(kSmiOnOsOwnership);
  } else {
    legacyControl_ = (legacyControl_ & ~kSmiEnables) | (value & kSmiEnables);
    // Write 1 to clear; 0 leaves a flag.
    if (!profile_.faults.smiFlagsNotClearable) legacyControl_ &= ~(value & kSmiFlags);
  }
  return true;
}

void XhciCore::ClaimOsOwnership() {
  std::lock_guard lock(mutex_);
  if (!(legacySupport_ & kOsOwned)) RaiseSmiFlag(kSmiOnOsOwnership);
  legacySupport_ |= kOsOwned;
}

void XhciCore::NoteConfigWrite(bool command, bool bar) {
  std::lock_guard lock(mutex_);
  if (command) RaiseSmiFlag(kSmiOnPciCommand);
  if (bar) RaiseSmiFlag(kSmiOnBar);
}

void XhciCore::RaiseSmiFlag(uint32_t flag) {
  if (!profile_.faults.smiFlagsNotSet) legacyControl_ |= flag;
}

}  // namespace rigsim
