// The preparation of a video test.
#include <cstdio>
#include <cstring>
#include <memory>

#include <benchcore/Helper.h>
#include <corekit/simple_buffer.h>

#include "videotests/prepare.h"

namespace uvc {

namespace {


const char16_t kBinaryFilter[] = u"Binary Descriptor Files (*.bin)|*.bin|All Files (*.*)|*.*||";
const char16_t kBinaryTitle[] = u"Select a binary format descriptor file";
const char16_t kTextFilter[] = u"Text Descriptor Files (*.txt)|*.txt|All Files (*.*)|*.*||";
const char16_t kTextTitle[] = u"Select a text format descriptor file";

// Holds a block until it is handed over; frees it on every other way out.
struct BlockRelease {
  // Blocks from both sources end here, the copy made by ReadCustomFile and the one handed out by
  // readFull, so each must be memory that ReleaseMemory can take back.
  void operator()(uint8_t* block) const { KXHelper::ReleaseMemory(block); }
};
using HeldBlock = std::unique_ptr<uint8_t, BlockRelease>;

// The length is little-endian: bytes 0x29 0x01 give 0x0129, which is 297. The block must hold at
// least four bytes, since nothing is checked here.
uint16_t TotalLengthOf(const uint8_t* block) { return static_cast<uint16_t>(block[2] | block[3] << 8); }

std::string Title(const char* title, uint8_t index, bool otherSpeed, uint8_t otherIndex) {
  char suffix[64] = "";
  if (otherSpeed) std::snprintf(suffix, sizeof suffix, ", Other speed Configuration Index %u", otherIndex);
  char text[512];
  // snprintf cuts a long title off at 511 characters, so the buffer cannot overflow; the index at
  // the end is then what gets lost.
  std::snprintf(text, sizeof text, " %s (Configuration Index %u%s)", title != nullptr ? title : "<unknown video test>",
                index, suffix);
  return text;
}

// The block of a custom descriptor file, or a failure status (the lines
// say why). A file must hold at least the four bytes up to wTotalLength
// and as many bytes as wTotalLength says: the walks and the descriptor
// copy take that many.
RETURN_CODE ReadCustomFile(VideoLog& log, const PrepareServices& services, HeldBlock& block) {
  // Asked once, so that the dialog's filter, its title and the refusal of text files below all
  // follow the same answer.
  const bool binary = services.binaryCustomDescriptor();
  std::string path;
  if (!services.selectFile(path, binary ? kBinaryFilter : kTextFilter, binary ? kBinaryTitle : kTextTitle)) {
    log.AbortLine("Descriptor file not selected.");
    services.refresh(false);
    return kAborted;
  }
  log.Info("Opened descriptor file: %s.", path.c_str());
  services.refresh(true);
  std::string content;
  std::string why;
  if (!services.readFile(path, content, why)) {
    log.AbortLine("Descriptor file %s could not be read: %s.", path.c_str(), why.c_str());
    return kAborted;
  }
  if (!binary) {
    log.AbortLine("Text Descriptor files are not currently supported.  You must use a binary file.");
    return kAborted;
  }
  // This must come before TotalLengthOf, which reads bytes 2 and 3 of the content.
  if (content.size() < kMinimumCustomFile) {
    log.AbortLine("Descriptor file %s holds %zu bytes, fewer than the 4 bytes up to wTotalLength.", path.c_str(),
                  content.size());
    return kAborted;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  // A longer file is accepted: 300 bytes with a wTotalLength of 297 pass and are copied whole,
  // while PrepareTest reports 297. With 296 bytes the file is refused.
  if (content.size() < TotalLengthOf(bytes)) {
    log.AbortLine("Descriptor file %s holds %zu bytes, fewer than its wTotalLength of %u.", path.c_str(),
                  content.size(), TotalLengthOf(bytes));
    return kAborted;
  }
  // The content string ends with this function, so the bytes move to a block of their own that can
  // be handed to the caller.
  block.reset(static_cast<uint8_t*>(CMemWrapper::AllocateMemory(content.size(), false)));
  std::memcpy(block.get(), bytes, content.size());
  return 0;
}

RETURN_CODE ReadFromDevice(VideoLog& log, const PrepareServices& services, uint8_t index, uint8_t otherIndex,
                           bool otherSpeed, HeldBlock& block) {
  if (otherSpeed)
    log.Info("Getting Full Other Speed Configuration Descriptor.");
  else
    log.Info("Getting Full Configuration Descriptor.");
  uint8_t* read = nullptr;
  const RETURN_CODE status = services.readFull(otherSpeed ? otherIndex : index, otherSpeed, read);
  // The block is taken over before the status is looked at, so one delivered along with a failure
  // is freed too.
  block.reset(read);
  // A success without a block becomes a failure, because PrepareTest reads the length from the
  // block next.
  if (!Failed(status) && block == nullptr) return kNullPointer;
  return status;
}

}  // namespace

// Returns wTotalLength on success and a status code otherwise. The caller owns *descriptor after a
// success; on failures past the first check it is null, because it is cleared early and set only
// at the very end.
int32_t PrepareTest(VideoLog& log, const PrepareServices& services, uint8_t deviceState, uint8_t* configurationIndex,
                    uint8_t* otherSpeedConfigurationIndex, uint8_t** descriptor, const char* title, bool otherSpeed,
                    const UVC_VERSION_LIST* versions) {
  if (descriptor == nullptr) return kNullPointer;
  *descriptor = nullptr;
  if (configurationIndex == nullptr || otherSpeedConfigurationIndex == nullptr) return kNullPointer;
  if (!ValidationPasses(services.validation)) return kNullPointer;
  services.refresh(true);
  services.offerValue("Configuration Index", *configurationIndex);
  if (otherSpeed) services.offerValue("Other Speed Configuration Index", *otherSpeedConfigurationIndex);
  // The copies are taken after the offers, so a change made there reaches the title and the
  // requests alike.
  const uint8_t index = *configurationIndex;
  const uint8_t otherIndex = *otherSpeedConfigurationIndex;
  services.startTest(Title(title, index, otherSpeed, otherIndex).c_str());
  services.refresh(true);

  uint8_t value = 0;
  RETURN_CODE status = services.configValue(index, value);
  if (Failed(status)) {
    log.Error("Could not get configuration value for config index %u.", index);
    log.AssertAt(TEST_STATUS_ABORT, kTagConfigurationValue);
    return status;
  }
  services.refresh(false);
  log.Info("Configuring device, Set Configuration to %d\n", value);
  // A failed reset is only logged. The outcome of initializeState decides whether the preparation
  // goes on.
  if (Failed(services.resetToAddressed())) log.Error("Could not Reset the Device.");
  services.refresh(false);
  // The state is set with the configuration value read from the device, not with the index, as the
  // two may differ.
  status = services.initializeState(deviceState, value);
  if (Failed(status)) {
    log.AssertAt(TEST_STATUS_ABORT, kTagDeviceState);
    return status;
  }
  services.refresh(false);

  HeldBlock block;
  status = services.useCustomDescriptor() ? ReadCustomFile(log, services, block)
                                          : ReadFromDevice(log, services, index, otherIndex, otherSpeed, block);
  if (Failed(status)) return status;
  const uint16_t total = TotalLengthOf(block.get());
  services.dumpWhenVerbose(block.get(), total);
  log.Info("Full configuration descriptor total length: %u.", total);
  log.Info("Configuration %u supports %s.", index, VersionNameAt(versions, index));
  services.refresh(true);
  *descriptor = block.release();
  return total;
}

}  // namespace uvc
