// TD 3.3, the USB context hash test: the Context Hash of each CHALLENGE_AUTH
// answer against the SHA-256 of the device's descriptors, read by the test.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <authcrypto/sha256.h>
#include <benchcore/Helper.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <probeservices/descriptor_reads.h>

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"
#include "trusttests/frame.h"
#include "trusttests/messages.h"
#include "trusttests/transport.h"
#include "trusttests/usb_auth_tests.h"

namespace {

// The standard USB device descriptor is 18 bytes long, and that many always go into the image.
constexpr size_t kDeviceDescriptorBytes = 18;
constexpr uint8_t kSlotsChallenged = 3;  // slots 0 to 2
constexpr uint8_t kSopTarget = 0;
constexpr const char* kContextHashPurpose =
    "Purpose of USB Context Hash Test:\n    -Verify that Context Hash has required Contents.";

void RefreshContextHash() { CUIUpdate::DoUpdate(true, false); }

// A descriptor read that failed ends the test: its status, then `ending`.
void RequireDescriptorRead(CAuthXhciHelper& helper, RETURN_CODE status, const char* ending) {
  // Zero and positive values count as success. The cast below lets a negative status print as its
  // bit pattern, so -1 appears as 0xFFFFFFFF.
  if (status >= 0) return;
  helper.Info("\n");
  helper.Info("USB GET_DESCRIPTOR request failed. (status = 0x%08X)", static_cast<uint32_t>(status));
  throw KXRunTimeException(ending);
}

// A block of the helper's descriptor reads, released when it goes.
struct ReleasedBlock {
  // unique_ptr calls this only for a non-null pointer, so a read that handed back no block
  // releases nothing.
  void operator()(void* block) const { KXHelper::ReleaseMemory(block); }
};
// Blocks from the descriptor reads must go back through KXHelper::ReleaseMemory, so a plain
// unique_ptr with its default delete would be the wrong owner.
template <class T>
using HeldBlock = std::unique_ptr<T, ReleasedBlock>;

// Adds the bytes at the end of the image, so the order of the calls is the order in which the
// bytes are hashed.
void Append(std::vector<uint8_t>& image, const void* bytes, size_t count) {
  const auto* begin = static_cast<const uint8_t*>(bytes);
  image.insert(image.end(), begin, begin + count);
}

// The slot's CHALLENGE: sent, its delivery checked, its answer read and its
// Context Hash compared with the descriptors' hash.
void ChallengeSlot(CAuthXhciHelper& helper, CAuthTestInterface& transport, uint8_t slot,
                   const uint8_t (&descriptorHash)[kAuthDigestBytes]) {
  helper.Bold("Testing slot %u", slot);
  helper.Bold("\nSending CHALLENGE request.");
  RefreshContextHash();
  _BRIDGE_NOTIFICATION notification{};
  _BRIDGE_NOTIFICATION timing{};
  RETURN_CODE timingStatus = 0;
  const AsyncTransferResult triple =
      transport.SendChallenge(notification, kAuthConnector, kSopTarget, kAuthInterface, slot, timing, timingStatus);
  helper.Line(TEST_STATUS_ERROR, "**** timing check removed temporarily");
  CheckPDDataSent(helper, triple, notification, "CHALLENGE", AUTH_CHALLENGE_RESPONSE);
  RefreshContextHash();

  auto response = std::make_unique<_AUTH_CHALLENGE_AUTH_RESPONSE>();
  helper.Bold("Getting CHALLENGE_AUTH response.");
  RefreshContextHash();
  const RETURN_CODE read = transport.AuthResponseChallengeAuth(*response, kAuthConnector, kSopTarget, kAuthInterface);
  // A failed read leaves the record cleared, and its zero hash fails the comparison.
  if (read >= 0)
    CheckResponseHeader(helper, response->Header, read, "CHALLENGE_AUTH", kAuthChallengeAuth, AUTH_CHALLENGE_RESPONSE);
  // The whole field is compared, so one differing byte is a mismatch. Both hashes are then logged
  // in full and two assertions are recorded, and the test carries on with the next slot.
  if (std::memcmp(response->ContextHash, descriptorHash, kAuthDigestBytes) == 0) {
    helper.Info(" the context hash and the hash of the descriptors match.");
  } else {
    helper.Line(TEST_STATUS_ERROR, "CHALLENGE AUTH Response context hash in slot %u does not match hash of descriptors",
                slot);
    helper.Info("CHALLENGE AUTH context hash: %s", HexBytes(response->ContextHash, kAuthDigestBytes).c_str());
    helper.Info("Descriptors hash: %s", HexBytes(descriptorHash, kAuthDigestBytes).c_str());
    helper.LogAuthAssert(AUTH_USB_CONTEXT_HASH);
    helper.LogAuthAssert(AUTH_USB_CONTEXT_HASH_CURRENT);
  }
  RefreshContextHash();
}

}  // namespace

// Builds the byte string to be hashed: device descriptor, BOS set, then the configuration sets by
// rising index. Order and exact length both matter, because one byte moved or missing changes the
// SHA-256. For a BOS set of 22 bytes and two configurations of 32, the image has 18 + 22 + 64 =
// 104 bytes. A failed read throws, so a partial image is never returned.
std::vector<uint8_t> ReadDescriptorImage(CAuthXhciHelper& helper) {
  std::vector<uint8_t> image;
  _USB_DEVICE_DESCRIPTOR device{};
  const RETURN_CODE deviceRead =
      KXCommon_GetDeviceDescriptor(device, helper.GetDevice(), static_cast<uint16_t>(kDeviceDescriptorBytes));
  RequireDescriptorRead(helper, deviceRead, "Could not retrieve Device Descriptor; Cannot continue.");
  // The first bLength bytes (at most 18); a shorter descriptor leaves the rest zero.
  uint8_t deviceBytes[kDeviceDescriptorBytes] = {};
  // The min bounds the copy on both sides. A bLength of 8 copies 8 bytes and leaves 10 zeros; a
  // bLength of 255 still copies only 18.
  std::memcpy(deviceBytes, &device, std::min<size_t>(device.bLength, kDeviceDescriptorBytes));
  Append(image, deviceBytes, kDeviceDescriptorBytes);

  _USB_BOS_DESCRIPTOR* bosSet = nullptr;
  const RETURN_CODE bosRead = helper.GetFullBOSDescriptor(&bosSet, device.bcdUSB, nullptr, nullptr);
  // Ownership is taken before the status is checked, so the block is released even when the next
  // line throws.
  HeldBlock<_USB_BOS_DESCRIPTOR> bos(bosSet);
  RequireDescriptorRead(helper, bosRead, " Could not retrieve BOS Descriptor; Cannot continue.");
  // wTotalLength counts the BOS header together with the capabilities behind it, so the whole set
  // is appended and not just the header.
  if (bos) Append(image, bos.get(), bos->wTotalLength);  // none for a device of release 2.00 or below

  for (uint8_t index = 0; index < device.bNumConfigurations; ++index) {
    _USB_CONFIGURATION_DESCRIPTOR* configurationSet = nullptr;
    const RETURN_CODE read = helper.GetFullConfigDescriptor(index, &configurationSet);
    // Held inside the loop, so each configuration's block is released before the next one is read,
    // and also when the check below throws.
    HeldBlock<_USB_CONFIGURATION_DESCRIPTOR> configuration(configurationSet);
    RequireDescriptorRead(helper, read, " Could not retrieve Full Configuration Descriptor; Cannot continue.");
    if (configuration) Append(image, configuration.get(), configuration->wTotalLength);
  }
  return image;
}

// Hashes the descriptors first and then compares each slot's answer with that one hash. The hash
// depends only on the device, so it is computed once. Because it comes first, a descriptor that
// cannot be read ends the test before an authentication message is sent.
void RunContextHashSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport) {
  helper.Bold("%s", kContextHashPurpose);
  RefreshContextHash();
  const std::vector<uint8_t> image = ReadDescriptorImage(helper);
  uint8_t descriptorHash[kAuthDigestBytes];
  const auto digest = ComputeSha256(image.size(), image.data());
  // Copied into a real array because ChallengeSlot takes a reference to an array of exactly
  // kAuthDigestBytes.
  std::memcpy(descriptorHash, digest.get(), kAuthDigestBytes);
  EnableACBTiming(transport);

  helper.Bold("\nRetrieving Slotmask; sending GET_DIGESTS request.");
  RefreshContextHash();
  _BRIDGE_NOTIFICATION notification{};
  _BRIDGE_NOTIFICATION timing{};
  RETURN_CODE timingStatus = 0;
  const AsyncTransferResult triple =
      transport.SendGetDigests(notification, kAuthConnector, kSopTarget, kAuthInterface, timing, timingStatus);
  helper.Line(TEST_STATUS_ERROR, "*****Timing check temporarily removed\n");
  CheckPDDataSent(helper, triple, notification, "GET_DIGEST", AUTH_DIGESTS_RESPONSE);
  helper.Info("    Getting DIGEST RESPONSE.");
  RefreshContextHash();
  auto digests = std::make_unique<_AUTH_DIGESTS_RESPONSE>();
  // A mask that could not be read is not an empty one.
  ReportUnreadResponse(helper, ReadAndCheckDigests(helper, transport, *digests, kSopTarget, kAuthDigests), "DIGEST");
  helper.Info("    Retrieving Slotmask.");
  RefreshContextHash();
  // Param2 of the DIGESTS header holds one bit per slot, with bit 0 for slot 0.
  const uint8_t mask = digests->Header.Param2;

  // A populated slot above 2 is passed over: a mask of 09h challenges slot 0 only.
  for (uint8_t slot = 0; slot < kSlotsChallenged; ++slot)
    if (SlotInMask(mask, slot)) ChallengeSlot(helper, transport, slot, descriptorHash);
}
