// The BOS set of a billboard device: one Container ID, one Billboard
// Capability, and one Alternate Mode Capability per alternate mode of the
// first Billboard Capability (from release 1.21 of the class on).
#include <algorithm>
#include <string>
#include <vector>

#include <benchcore/Helper.h>
#include <checkkit/descriptor_view.h>
#include <desckit/descriptor_range.h>
#include <corekit/safe_string.h>

#include "billboardtests/checks.h"

namespace bb {
namespace {

using checkkit::DescriptorView;

constexpr uint32_t kContainerIdAt = 4;
constexpr uint32_t kContainerIdLength = 16;

// The device capabilities of the set within its wTotalLength, as the
// descriptor kit's walk meets them: it steps by bLength (a descriptor of
// bLength 1 holds no type and is stepped over), a descriptor that runs past
// the set's end is its last, held up to that end, and only a bLength of 0
// stops the walk with the kit's error.
std::vector<DescriptorView> Capabilities(std::span<const uint8_t> set) {
  std::vector<uint8_t> copy(set.begin(), set.end());
  const CDescriptorRange range(copy.data(), static_cast<unsigned short>(copy.size()));
  std::vector<DescriptorView> capabilities;
  for (CDescriptorRangeIterator it = range.begin(); it != range.end(); ++it) {
    // The BOS header itself is the first descriptor.
    if (it.Type() != kDeviceCapabilityType) continue;
    const size_t offset = static_cast<size_t>(it.Bytes() - copy.data());
    capabilities.emplace_back(set.data() + offset, static_cast<size_t>(it.Readable()), offset);
  }
  return capabilities;
}

std::vector<DescriptorView> OfType(const std::vector<DescriptorView>& capabilities, uint8_t type) {
  std::vector<DescriptorView> found;
  for (const DescriptorView& d : capabilities)
    if (d.U8(2) == type) found.push_back(d);
  return found;
}

std::span<const uint8_t> BytesOf(const DescriptorView& d) { return {d.Bytes(), d.Readable()}; }

void CheckSet(BillboardLog& log, const BillboardServices& device) {
  std::vector<uint8_t> bytes;
  const RETURN_CODE rc = device.bos(bytes);
  if (rc < 0) ThrowRunTimeException("Unable to retrieve BOS descriptors. (status = %08Xh)", static_cast<uint32_t>(rc));
  if (rc == 0 || bytes.size() < 5) ThrowRunTimeException("Empty BOS descriptor.");
  log.Info("Retrieved BOS descriptor.");
  device.refresh();

  const DescriptorView header = checkkit::ViewOf(bytes);
  const uint16_t total = header.U16(2);
  log.Info("BOS Descriptor Length = %d", header.Length());
  log.Info("BOS Descriptor Type = %d", header.Type());
  log.Info("BOS Descriptor Total Length = %d", total);
  log.Info("BOS Descriptor Capability Descriptor Count = %d", header.U8(4));
  const std::span<const uint8_t> set(bytes.data(), std::min<size_t>(bytes.size(), total));
  const std::vector<DescriptorView> capabilities = Capabilities(set);

  const std::vector<DescriptorView> containers = OfType(capabilities, kContainerIdCapability);
  if (containers.empty()) {
    log.AssertBB(TEST_STATUS_FAIL, BB_3_1_6_1_1);
  } else if (containers.size() > 1) {
    log.Warning("Device has %u Container ID Capability Descriptors. It should only have one.",
                static_cast<unsigned>(containers.size()));
  }
  for (const DescriptorView& container : containers) {
    CSafeString id;
    const size_t held = container.Readable() > kContainerIdAt ? container.Readable() - kContainerIdAt : 0;
    KXHelper::BytesToString(id, container.Bytes() + kContainerIdAt, std::min<size_t>(held, kContainerIdLength), "%02X",
                            "", false);
    log.Info("Container ID descriptor found: %s.", id.c_str());
  }

  const std::vector<DescriptorView> billboards = OfType(capabilities, kBillboardCapability);
  if (billboards.empty()) {
    log.AssertBB(TEST_STATUS_FAIL, BB_3_1_6_2_1);
    return;
  }
  if (billboards.size() == 1) {
    log.Info("Billboard Capability Descriptor found.");
  } else {
    log.Warning("Device has %u Billboard Capability Descriptors. It should only have one.",
                static_cast<unsigned>(billboards.size()));
  }
  for (const DescriptorView& billboard : billboards)
    Billboard_CheckBillboardCapabilityDescriptor(log, device, BytesOf(billboard));

  // Releases before 1.21 have no Alternate Mode Capability descriptors; a
  // first capability too short to hold its version counts as such.
  const DescriptorView& first = billboards.front();
  if (!first.Has(kCapabilityVersionAt, 2) || first.U16(kCapabilityVersionAt) < kBillboardVersion) return;
  const uint8_t modes = first.U8(4);
  const std::vector<DescriptorView> alternates = OfType(capabilities, kAlternateModeCapability);
  if (alternates.size() != modes) log.AssertBB(TEST_STATUS_FAIL, BB_3_1_6_3_1);
  std::vector<uint32_t> tally(modes, 0);
  for (const DescriptorView& alternate : alternates) {
    const uint8_t index = alternate.U8(3);
    if (index < modes) ++tally[index];
    Billboard_CheckAlternateModeCapabilityDescriptor(log, BytesOf(alternate), modes);
  }
  for (uint32_t index = 0; index < modes; ++index) {
    if (tally[index] == 1) continue;
    log.Error("Found %d Billboard Alternate Mode Descriptors for index %d.  There must be exactly 1.\n",
              static_cast<int>(tally[index]), static_cast<int>(index));
    log.AssertBB(TEST_STATUS_FAIL, BB_3_1_6_3_1);
  }
}

}  // namespace

void Billboard_CheckBOSDescriptor(BillboardLog& log, const BillboardServices& device) {
  log.Heading("Checking BOS Descriptor...");
  try {
    CheckSet(log, device);
  } catch (const KXRunTimeException& e) {
    log.AbortLine("Billboard_CheckBOSDescriptor aborted:  %s", e.what());
  }
}

}  // namespace bb
