// TD 4.24 and TD 4.25. The endpoint whose direction TD 4.24 checks is looked
// for among the descriptors of the interface setting itself (up to the next
// interface descriptor): a setting without endpoints is never judged by the
// endpoint of a setting after it, which may belong to another interface of
// the other direction. TD 4.25 takes the first class-specific endpoint
// descriptor after the setting, wherever it lies in the configuration.
#include "audiotests/streaming_descriptors.h"

#include <optional>
#include <vector>

#include "audiotests/ac_helpers.h"
#include "audiotests/cluster.h"
#include "audiotests/entity_tests.h"

namespace uac3 {
namespace streaming_checks {

using checkkit::DescriptorView;

constexpr uint8_t kAsGeneral = 0x01;
constexpr uint8_t kAsValidFrequencyRange = 0x02;
constexpr uint8_t kCsEndpointType = 0x25;
constexpr uint8_t kAsInterfaceLength = 23;
constexpr uint8_t kValidFrequencyRangeLength = 11;
constexpr uint8_t kCsEndpointLength = 10;
// The controls take up the lowest six bits, so a value of 64 or more has a higher bit set: 0x3F
// passes and 0x40 does not.
constexpr uint32_t kFirstReservedControl = 64;
constexpr uint8_t kLastLockDelayUnits = 3;
constexpr uint16_t kLastUsbStreamingType = 0x01FF;
constexpr uint8_t kDirectionIn = 0x80;

// The descriptors of the setting that starts at `at` (after its interface
// descriptor, up to the next one).
std::vector<DescriptorView> SettingOf(const std::vector<DescriptorView>& all, size_t at) {
  std::vector<DescriptorView> setting;
  for (size_t i = at + 1; i < all.size() && all[i].Type() != kInterfaceType; ++i) setting.push_back(all[i]);
  return setting;
}

// Returns a copy of the first match in descriptor order, or nothing when there is none.
std::optional<DescriptorView> FirstOfType(const std::vector<DescriptorView>& descriptors, uint8_t type) {
  for (const DescriptorView& d : descriptors)
    if (d.Type() == type) return d;
  return std::nullopt;
}

// Whether the terminal link holds (row 48 or 49 otherwise, logged here).
void CheckTerminalLink(Uac3Log& log, std::span<const uint8_t> set, const DescriptorView& interface,
                       const DescriptorView& general, const std::vector<DescriptorView>& setting) {
  // Byte 3 of the general descriptor is the ID of the linked terminal. An ID that is not found
  // gives subtype 0, which fails the next test just as an entity of another kind does.
  const std::optional<DescriptorView> terminal = LookUpEntity(set, general.U8(3));
  const uint8_t subtype = terminal ? terminal->U8(2) : 0;
  if (subtype != kInputTerminal && subtype != kOutputTerminal) {
    log.AssertUac3(UAC3_3_14_2_5);
    return;
  }
  // Types above 0x01FF are not USB streaming terminals. For a link to a microphone, 0x0201, the
  // row is logged only if the setting has endpoints, and the direction is not checked in either
  // case.
  if (terminal->U16(4) > kLastUsbStreamingType) {
    if (interface.U8(4) != 0) log.AssertUac3(UAC3_3_14_2_4);
    return;
  }
  const std::optional<DescriptorView> endpoint = FirstOfType(setting, kEndpointType);
  if (!endpoint) {
    log.Info("AudioStreaming interface %u alternate setting %u has no endpoint, so its direction is not checked.",
             interface.U8(2), interface.U8(3));
    return;
  }
  // Bit 7 of the endpoint address gives the direction as the host sees it: 0x81 is IN, 0x01 is
  // OUT.
  const bool in = (endpoint->U8(2) & kDirectionIn) != 0;
  // Data for the host leaves the function through an output terminal, so IN belongs with an output
  // terminal and OUT with an input terminal. Endpoint 0x81 linked to an input terminal makes the
  // two sides differ and logs the row.
  if (in != (subtype == kOutputTerminal)) log.AssertUac3(UAC3_3_14_2_5);
}

void CheckAsGeneral(Uac3Log& log, std::span<const uint8_t> set, const DescriptorView& interface,
                    const DescriptorView& general, const std::vector<DescriptorView>& setting) {
  if (general.Length() != kAsInterfaceLength) log.AssertUac3(UAC3_4_7_2_1);
  // The controls are a four-byte field at byte 4, followed by the two-byte cluster ID at byte 8.
  if (Field32(general, 4) >= kFirstReservedControl) log.AssertUac3(UAC3_4_7_2_2);
  const uint16_t cluster = general.U16(8);
  // ID 0 means that no cluster is named, so there is nothing to look up. Of the results of the
  // lookup, only kUnexpectedValue is reported as a duplicate.
  if (cluster != 0 && CheckHighCapabilityIdUnique(set, cluster, kClusterType) == kUnexpectedValue) {
    log.Error("Cluster ID 0x%04X is not Unique.", cluster);
    log.AssertUac3(UAC3_4_2_2_6);
    log.AssertUac3(UAC3_4_3_1_4);
  }
  // A setting with endpoints has to name a cluster. CheckTerminalLink can log the same row for its
  // own reason, so it may appear twice for one setting.
  if (cluster == 0 && interface.U8(4) != 0) log.AssertUac3(UAC3_3_14_2_4);
  CheckTerminalLink(log, set, interface, general, setting);
}

// Goes by descriptor type and subclass; the interface class in byte 5 is not looked at.
bool IsStreamingInterface(const DescriptorView& d) {
  return d.Type() == kInterfaceType && d.U8(6) == kAudioStreamingSubclass;
}


void RunAsInterfaceDescriptorTest(Uac3Log& log, std::span<const uint8_t> set) {
  const std::vector<DescriptorView> all = checkkit::SplitDescriptors(set).items;
  // The two flags keep two outcomes apart: a set without any interface descriptor aborts the test,
  // while one that merely lacks the wanted descriptor is reported as skipped.
  bool found = false;
  bool anyInterface = false;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].Type() != kInterfaceType) continue;
    anyInterface = true;
    // The bound is tested before the next element is read, so an interface descriptor at the very
    // end is passed over.
    if (!IsStreamingInterface(all[i]) || i + 1 >= all.size() || all[i + 1].Type() != kCsInterfaceType) continue;
    const DescriptorView& next = all[i + 1];
    // Only a general descriptor counts as found. A valid frequency range descriptor has its length
    // checked, but the skip line still appears if no general one turns up.
    if (next.U8(2) == kAsGeneral) {
      found = true;
      CheckAsGeneral(log, set, all[i], next, SettingOf(all, i));
    } else if (next.U8(2) == kAsValidFrequencyRange && next.Length() != kValidFrequencyRangeLength) {
      log.Error("The length of the descriptor is not 11 : 0x%X.", static_cast<unsigned>(next.Length()));
      log.AssertUac3(UAC3_4_7_3_1);
    }
  }
  if (!anyInterface) {
    log.AbortLine("Interface Descriptor is not found.");
    return;
  }
  if (!found) {
    log.Styled(TEST_STATUS_INFO, Style::NotFound,
               " Class specific audio streaming  Descriptor is not present, so skipping this Test case.");
  }
}

void RunAsEndpointDescriptorTest(Uac3Log& log, std::span<const uint8_t> set) {
  const std::vector<DescriptorView> all = checkkit::SplitDescriptors(set).items;
  bool found = false;
  bool anyInterface = false;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].Type() != kInterfaceType) continue;
    anyInterface = true;
    // Setting 0 is passed over, so a configuration whose streaming interfaces have only that
    // setting ends with the skip line.
    if (!IsStreamingInterface(all[i]) || all[i].U8(3) == 0) continue;
    // Searches a copy of everything after the setting, not just the setting itself as SettingOf
    // would give. For the last descriptor the copy is empty and nothing is found.
    const std::optional<DescriptorView> endpoint =
        FirstOfType(std::vector<DescriptorView>(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end()),
                    kCsEndpointType);
    if (!endpoint) continue;
    found = true;
    if (endpoint->Length() != kCsEndpointLength) log.AssertUac3(UAC3_4_8_1_2_2);
    // Here the four-byte controls start at byte 3, one earlier than in the interface descriptor,
    // but the same limit of 64 applies.
    if (Field32(*endpoint, 3) >= kFirstReservedControl) log.AssertUac3(UAC3_4_8_1_2_3);
    // Unit values 0 to 3 pass; 4 and above log the row.
    if (endpoint->U8(7) > kLastLockDelayUnits) log.AssertUac3(UAC3_4_8_1_2_4);
  }
  if (!anyInterface) {
    log.AbortLine("Interface Descriptor is not found.");
    return;
  }
  if (!found) {
    log.Styled(TEST_STATUS_INFO, Style::NotFound,
               "Class specific endpoint Descriptor is not present, so skipping this Test case.");
  }
}

}  // namespace streaming_checks

void AsInterfaceDescriptorTest(Uac3Log& log, std::span<const uint8_t> set) {
  streaming_checks::RunAsInterfaceDescriptorTest(log, set);
}

void AsEndpointDescriptorTest(Uac3Log& log, std::span<const uint8_t> set) {
  streaming_checks::RunAsEndpointDescriptorTest(log, set);
}

}  // namespace uac3
