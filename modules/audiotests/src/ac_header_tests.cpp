// TD 4.06 (the class-specific AudioControl header) and TD 4.07 (the High
// Capability descriptors: none in the set, each referenced one readable and
// unique across kinds, bad requests for them refused with a STALL).
#include <algorithm>
#include <array>

#include "audiotests/ac_helpers.h"
#include "audiotests/ac_rows.h"
#include "audiotests/entity_tests.h"

namespace uac3 {
namespace {

using checkkit::DescriptorView;

// Two entry points split the configuration set into descriptor views and report findings as rows
// in the log. AcHeaderChecks judges one header purely from those bytes. HighCapabilityChecks first
// scans the set, then gathers descriptor IDs from clusters and terminals, reads each one from the
// device, and finally sends malformed requests built on the first ID. Its order matters: a failed
// walk, read or uniqueness check returns early, so the malformed requests go out only after every
// ID was read. A logged row alone does not stop the test; an abort line does.
constexpr uint8_t kHeaderLength = 10;
constexpr uint8_t kLastCategory = 0x10;
constexpr uint8_t kOtherCategory = 0xFF;
// Bits 2 to 31 must be zero: controls of 0x00000005 leave 0x4 under this mask and log the
// reserved-bits row, while 0x1 passes.
constexpr uint32_t kReservedHeaderControls = 0xFFFFFFFCu;
constexpr uint32_t kLatencyControlBit = 0x2;
constexpr uint16_t kStallRequestLength = 10;
constexpr uint16_t kUnknownDescriptorId = 0xFFFF;
constexpr uint8_t kUnknownInterface = 0xFF;

// Returns an index rather than a view because the caller also needs the neighbour that follows; an
// empty list gives nullopt.
std::optional<size_t> FirstOfType(const std::vector<DescriptorView>& all, uint8_t type) {
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].Type() == type) return i;
  return std::nullopt;
}

// Accepts 0x00 to 0x10 and 0xFF, so 0x11 to 0xFE are refused.
bool CategoryAccepted(uint8_t category) { return category <= kLastCategory || category == kOtherCategory; }

// The header's checks, in order; each failure is its rows alone.
void CheckHeader(Uac3Log& log, const DescriptorView& header) {
  if (!CategoryAccepted(header.U8(3))) {
    log.AssertUac3(UAC3_3_8_1);
    log.AssertUac3(UAC3_4_5_2_4);
  }
  if (header.Length() != kHeaderLength) log.AssertUac3(UAC3_4_5_2_2);
  const uint32_t controls = Field32(header, 6);
  if ((controls & kReservedHeaderControls) != 0) log.AssertUac3(UAC3_4_5_2_5);
  // The upper bit of the two-bit latency field marks the control as host programmable, so values 2
  // and 3 log both rows while 0 (absent) and 1 (read-only) pass.
  if ((controls & kLatencyControlBit) != 0) {
    log.AssertUac3(UAC3_4_2_1_1_1_2);
    log.AssertUac3(UAC3_4_2_1_1_1_1);
  }
}

// Step 1 of TD 4.07: one scan per kind, its rows once at the first hit.
void ScanForHighCapabilityDescriptors(Uac3Log& log, const std::vector<DescriptorView>& all) {
  // any_of stops at the first match, so ten matching descriptors log the same two rows as one
  // would. The three scans are independent: a set with two kinds logs its rows twice.
  const auto any = [&all](auto match) { return std::any_of(all.begin(), all.end(), match); };
  const auto csOf = [](uint8_t subtype) {
    return [subtype](const DescriptorView& d) { return d.Type() == kCsInterfaceType && d.U8(2) == subtype; };
  };
  if (any(csOf(kConnectors))) {
    log.AssertUac3(UAC3_4_2_2_1);
    log.AssertUac3(UAC3_4_2_1);
  }
  if (any(csOf(kExtendedTerminal))) {
    log.AssertUac3(UAC3_4_2_1);
    log.AssertUac3(UAC3_4_2_2_1);
  }
  if (any([](const DescriptorView& d) { return d.Type() == kClusterType; })) {
    log.AssertUac3(UAC3_4_2_1);
    log.AssertUac3(UAC3_4_2_2_1);
  }
}

// Zero means the terminal names no such descriptor, so it must not become a request. Duplicates
// are kept.
void AddTerminalId(std::vector<uint16_t>& ids, uint16_t id) {
  if (id != 0) ids.push_back(id);
}

// When `ended` is set the abort line is already logged, and the caller must return without using
// the IDs gathered so far.
struct TerminalWalk {
  bool ended = false;
  uint8_t interfaceNumber = 0;
  std::vector<uint16_t> ids;
};

// Step 4 of TD 4.07: the terminal IDs of every AudioControl interface, and
// the number of the last one.
TerminalWalk WalkAudioControl(Uac3Log& log, std::span<const uint8_t> set, const std::vector<DescriptorView>& all) {
  TerminalWalk walk;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].Type() != kInterfaceType || all[i].U8(6) != kAudioControlSubclass) continue;
    walk.interfaceNumber = all[i].U8(2);
    // The header has to be the very next descriptor; the bounds test comes first so that an
    // interface descriptor ending the set is not read past.
    const bool header = i + 1 < all.size() && all[i + 1].Type() == kCsInterfaceType && all[i + 1].U8(2) == kAcHeader;
    if (!header) {
      log.AbortLine("Could not find class specific Header Descriptor.");
      walk.ended = true;
      return walk;
    }
    const AcBlock block = BlockOf(set, all[i + 1].Offset());
    for (const DescriptorView& d : block.entities) {
      if (d.U8(2) == kInputTerminal) {
        // Offsets 14 and 16 hold the extended terminal and connectors descriptor IDs. The cluster
        // ID at 12 is left out here, since CollectClusterDescriptorIds supplies the cluster IDs.
        AddTerminalId(walk.ids, d.U16(14));
        AddTerminalId(walk.ids, d.U16(16));
      } else if (d.U8(2) == kOutputTerminal) {
        // An output terminal has one more source ID byte before its controls but no two-byte
        // cluster ID after them, which moves the same two fields to 13 and 15.
        AddTerminalId(walk.ids, d.U16(13));
        AddTerminalId(walk.ids, d.U16(15));
      }
    }
    // Tested only after the entities were visited, but an incomplete block still ends the whole
    // test, not just this interface.
    if (!block.complete) {
      log.AbortLine("The wTotalLength is not equal to total class specific length 0x%04X.", block.header.U16(4));
      walk.ended = true;
      return walk;
    }
  }
  return walk;
}

// The kinds a High Capability descriptor declares, each checked for
// uniqueness in turn: its subtype (extended terminal or connectors) and its
// type (cluster), so a cluster of subtype 04h or 0Fh is checked twice.
std::vector<uint8_t> KindsOf(const DescriptorView& d) {
  // High Capability descriptors open with a two-byte wLength, so type and subtype sit at offsets 2
  // and 3, one further than in the descriptors of the set. If nothing matches, the list stays
  // empty and no uniqueness check runs.
  std::vector<uint8_t> kinds;
  if (d.U8(3) == kExtendedTerminal) kinds.push_back(kExtendedTerminal);
  if (d.U8(3) == kConnectors) kinds.push_back(kConnectors);
  if (d.U8(2) == kClusterType) kinds.push_back(kClusterType);
  return kinds;
}

// Step 6 of TD 4.07 for one ID; false when the test ends.
bool CheckOneDescriptor(Uac3Log& log, const HighCapabilityServices& device, std::span<const uint8_t> set, uint16_t id,
                        uint8_t interfaceNumber) {
  device.refresh();
  std::vector<uint8_t> bytes;
  const RETURN_CODE rc = ReadHighCapabilityDescriptor(log, device.requests, id, interfaceNumber, bytes);
  // A failed read ends the test, so later IDs and the requests that must stall are not tried.
  if (rc < 0) {
    log.Error("Could not get HCD.  (Status = 0x%08X)", static_cast<uint32_t>(rc));
    log.AssertUac3(UAC3_4_2_2);
    return false;
  }
  const DescriptorView d = checkkit::ViewOf(bytes);
  const uint8_t type = d.U8(2);
  // Bit 7 must be clear and bits 6..5 must not be 10b: 0x25 passes both tests, 0x45 logs the
  // second row. Neither row stops the checks of this descriptor.
  if ((type & 0x80) != 0) log.AssertUac3(UAC3_4_2_2_4);
  if ((type & 0x60) == 0x40) log.AssertUac3(UAC3_4_2_2_5);
  for (const uint8_t kind : KindsOf(d)) {
    // Only kUnexpectedValue counts as a clash; it ends the test at the first kind affected.
    if (CheckHighCapabilityIdUnique(set, id, kind) == kUnexpectedValue) {
      log.AssertUac3(UAC3_4_2_2_6);
      return false;
    }
  }
  return true;
}

// The flags choose which field of an otherwise valid request is replaced by an unknown value;
// `text` only completes the log line.
struct StallCase {
  const char* text;
  uint8_t recipient;
  bool unknownId;
  bool unknownInterface;
};

// In the endpoint case the 0xFF goes into the same wIndex low byte, where it is taken as an
// endpoint address instead of an interface number.
constexpr StallCase kStallCases[] = {
    {"with invalid interface", kRecipientInterface, false, true},
    {"with invalid descriptor ID", kRecipientInterface, true, false},
    {"to invalid endpoint", kRecipientEndpoint, false, true},
};

// Step 7 of TD 4.07 for one case; false when the device cannot be recovered.
bool RequestMustStall(Uac3Log& log, const HighCapabilityServices& device, const StallCase& c, uint16_t firstId,
                      uint8_t interfaceNumber, uint8_t configurationIndex) {
  UAC3_CLASS_REQUEST request;
  request.recipient = c.recipient;
  request.bRequest = kRequestHighCapability;
  const uint16_t id = c.unknownId ? kUnknownDescriptorId : firstId;
  // The descriptor ID fills wValue: 0x0123 gives 0x01 in the high byte and 0x23 in the low one.
  request.controlSelector = static_cast<uint8_t>(id >> 8);
  request.channel = static_cast<uint8_t>(id & 0xFF);
  request.interfaceNumber = c.unknownInterface ? kUnknownInterface : interfaceNumber;
  request.wLength = kStallRequestLength;
  log.Info("Making High Capability Descriptor request %s: ID = 0x%04X, %s = 0x%02X.", c.text, id,
           c.recipient == kRecipientEndpoint ? "endpoint" : "interface", request.interfaceNumber);
  // Sized to wLength, so a device that answers instead of stalling still has room for its data.
  std::array<uint8_t, kStallRequestLength> buffer{};
  const RETURN_CODE rc = DoGetRequest(device.requests, request, buffer.data());
  device.stallExpected(rc);
  // Success and any failure other than a STALL, such as a timeout, log the row; the test then goes
  // on.
  if (rc != kStall) log.AssertUac3(UAC3_5_2_3_3_3);
  // Runs after every case, even a correct STALL, so that the next request starts with a device
  // that answers.
  const RETURN_CODE alive = device.checkAlive(configurationIndex);
  if (alive < 0) {
    log.AbortLine("Could not recover the device. (Status = 0x%08X)", static_cast<uint32_t>(alive));
    return false;
  }
  return true;
}

}  // namespace

// Looks at the first interface of the set alone. If that is not AudioControl it returns with
// nothing logged; a missing interface or header logs an abort line.
void AcHeaderChecks(Uac3Log& log, std::span<const uint8_t> set) {
  const std::vector<DescriptorView> all = checkkit::SplitDescriptors(set).items;
  const std::optional<size_t> first = FirstOfType(all, kInterfaceType);
  if (!first) {
    log.AbortLine("Interface Descriptor not found.");
    return;
  }
  if (all[*first].U8(6) != kAudioControlSubclass) return;
  const bool header =
      *first + 1 < all.size() && all[*first + 1].Type() == kCsInterfaceType && all[*first + 1].U8(2) == kAcHeader;
  if (!header) {
    log.AbortLine("Class specific Header Descriptor is not found.");
    return;
  }
  CheckHeader(log, all[*first + 1]);
}

// Cluster IDs come first in the list and terminal IDs after them, so ids.front() is a cluster ID
// whenever one exists. The empty check must stay ahead of that call.
void HighCapabilityChecks(Uac3Log& log, const HighCapabilityServices& device, std::span<const uint8_t> set,
                          uint8_t configurationIndex) {
  const std::vector<DescriptorView> all = checkkit::SplitDescriptors(set).items;
  ScanForHighCapabilityDescriptors(log, all);
  std::vector<uint16_t> ids = CollectClusterDescriptorIds(set);
  if (!FirstOfType(all, kInterfaceType)) {
    log.AbortLine("Interface Descriptor is not found.");
    return;
  }
  const TerminalWalk walk = WalkAudioControl(log, set, all);
  if (walk.ended) return;
  ids.insert(ids.end(), walk.ids.begin(), walk.ids.end());
  if (ids.empty()) {
    log.AbortLine("Couldn't find High Capability ID's in any class-specific Descriptors.");
    return;
  }
  for (const uint16_t id : ids)
    if (!CheckOneDescriptor(log, device, set, id, walk.interfaceNumber)) return;
  device.refresh();
  for (const StallCase& c : kStallCases)
    if (!RequestMustStall(log, device, c, ids.front(), walk.interfaceNumber, configurationIndex)) return;
}

}  // namespace uac3
