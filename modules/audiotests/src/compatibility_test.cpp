// TD 4.27: what keeps an audio class 3 device usable by hosts that know only
// the older audio classes: a legacy function in configuration 0, a BADD
// function in another configuration when the device streams audio, at most
// one BADD function per configuration, and the same BADD function wherever
// it appears.
#include <array>
#include <cstring>

#include <checkkit/frame.h>

#include "audiotests/standard_checks.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace compatibility_walk {

// Compares the functions of all configurations to see whether older hosts can use the device.
// BackwardCompatibilityChecks reads the device descriptor and every configuration, looks for a
// legacy function in the first, and stops there for a device that does not stream. Otherwise
// FindBaddFunctions collects the BADD functions in configuration order, and SameBaddFunction
// compares each later one with the first. Findings go to the log, and most gaps are reported
// without ending the checks.
enum Row : uint32_t {
  kLegacyFunction = 0,   // UAC3 3.3.1
  kBaddConfiguration = 1,// 3.3.2
  kOneBaddFunction = 2,  // 3.3.3
  kSameBadd = 3,         // 3.3.4
  kBaddCompatible = 833, // UAC3_BADD 8.1
};

constexpr uint8_t kInterfaceNumberOffset = 2;  // bInterfaceNumber, and an IAD's bFirstInterface

// Pairs a function with the index, counted from 0, of the configuration it was found in.
struct BaddEntry {
  unsigned configuration;
  Descriptors function;
};

std::vector<Descriptors> FunctionsOf(const checkkit::DescriptorList& list) { return SplitFunctions(list.items); }

// The first match is enough. An empty configuration list falls through to the same error as a list
// without a legacy function.
void CheckLegacyFunction(Uac3Log& log, const std::vector<checkkit::DescriptorList>& configurations) {
  if (!configurations.empty()) {
    const std::vector<Descriptors> functions = FunctionsOf(configurations.front());
    for (size_t number = 0; number < functions.size(); ++number) {
      // The first descriptor of a function is what its type is judged by.
      if (CheckAudioFunctionType(log, functions[number].front(), kLegacyAudio, static_cast<int>(number))) return;
    }
  }
  log.Error("Configuration 0 does not have a Legacy USB Audio Class Function.");
  log.AssertUac3(kLegacyFunction);
}

// Entries come out ordered by configuration and then by function, which makes the first one the
// reference for the later comparison.
std::vector<BaddEntry> FindBaddFunctions(Uac3Log& log, const std::vector<checkkit::DescriptorList>& configurations) {
  std::vector<BaddEntry> entries;
  for (unsigned index = 0; index < configurations.size(); ++index) {
    log.Info("Examining Configuraton %u:", index);
    unsigned found = 0;
    const std::vector<Descriptors> functions = FunctionsOf(configurations[index]);
    for (size_t number = 0; number < functions.size(); ++number) {
      if (CheckAudioFunctionType(log, functions[number].front(), kBaddAudio3, static_cast<int>(number))) {
        log.Styled(TEST_STATUS_INFO, Style::Verbose, "Found BADD Function in configuration %u", index);
        entries.push_back({index, functions[number]});
        ++found;
      } else {
        log.Info("  Skipping to next Function.");
      }
    }
    // Printed for every configuration: none or one is information, two or more an error. The
    // surplus functions stay in the list and are compared as well.
    log.Line(found >= 2 ? TEST_STATUS_ERROR : TEST_STATUS_INFO, "Configuration %u has %u BADD Function%s.", index,
             found, checkkit::PluralSuffix(found));
    if (found >= 2) log.AssertUac3(kOneBaddFunction);
  }
  return entries;
}

// The bytes of a descriptor that must match: all of them, but the
// interface number of an interface or an association.
bool SameBytes(const checkkit::DescriptorView& a, const checkkit::DescriptorView& b) {
  if (a.Readable() != b.Readable()) return false;
  const bool numbered = a.Type() == kInterfaceType || a.Type() == kIadType;
  for (size_t i = 0; i < a.Readable(); ++i) {
    // The number depends on where the function stands in its configuration. Interfaces numbered 1
    // and 3 that agree otherwise count as equal, while byte 2 of other descriptor types must
    // match.
    if (numbered && i == kInterfaceNumberOffset) continue;
    if (a.U8(i) != b.U8(i)) return false;
  }
  return true;
}

}  // namespace compatibility_walk

// Logs the first difference found and leaves the assertion rows to the caller.
bool SameBaddFunction(Uac3Log& log, const WholeDeviceServices& device, Descriptors first, Descriptors second) {
  using namespace compatibility_walk;
  // Equal counts are also what allows the loops below to index both functions with one counter.
  if (first.size() != second.size()) {
    log.Error("BADD functions must have the same number of Descriptors:\n    Descriptor Count: first=%u\n    "
              "Descriptor Count: second=%u",
              static_cast<unsigned>(first.size()), static_cast<unsigned>(second.size()));
    return false;
  }
  // Types and lengths are compared over the whole function first, so a difference in structure is
  // reported before any difference in content.
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i].Type() != second[i].Type()) {
      log.Error("BADD functions must have the same descriptor type for each descriptor.");
      return false;
    }
    if (first[i].Length() != second[i].Length()) {
      log.Error("BADD function descriptors must have the same length.");
      return false;
    }
  }
  for (size_t i = 0; i < first.size(); ++i) {
    if (SameBytes(first[i], second[i])) continue;
    // Held in local strings so that the pointers passed to the log stay valid during the call.
    const std::string one = device.describe(first[i]);
    const std::string other = device.describe(second[i]);
    log.Error("Descriptor[i] is not identical:\n    First Descriptor: %s\n    Second Descriptor: %s", one.c_str(),
              other.c_str());
    return false;
  }
  return true;
}

void BackwardCompatibilityChecks(Uac3Log& log, const WholeDeviceServices& device) {
  using namespace compatibility_walk;
  std::array<uint8_t, 18> descriptor{};
  const RETURN_CODE rc = GetDeviceDescriptor(log, device.device, descriptor);
  if (rc < 0) {
    log.AbortLine("Couldn't read device descriptor. (status = 0x%08X)", static_cast<uint32_t>(rc));
    return;
  }
  const checkkit::DescriptorView deviceView = checkkit::ViewOf(descriptor);
  // Byte 17 of the 18-byte device descriptor is bNumConfigurations.
  const unsigned count = deviceView.U8(17);
  // The split descriptors refer to these bytes, so the sets must live until the last comparison.
  const std::vector<std::vector<uint8_t>> sets = ReadAllConfigurations(device.device, count);
  std::vector<checkkit::DescriptorList> configurations;
  for (const std::vector<uint8_t>& set : sets) configurations.push_back(checkkit::SplitDescriptors(WithinTotalLength(set)));
  // Done before the streaming test, because the legacy function is expected of every device,
  // streaming or not.
  CheckLegacyFunction(log, configurations);
  if (!DeviceHasAudioStreamingInterface(device.device, deviceView)) {
    log.Info("Device Under Test does not have an AUDIOSTREAMING Interface.");
    return;
  }
  log.Styled(TEST_STATUS_INFO, Style::Verbose, "Device Under Test has one or more AUDIOSTREAMING Interfaces.");
  // Too few configurations are reported, but the search goes on, as the ones present can still
  // give findings of their own.
  if (count < 2) {
    log.Error("Device Under Test has %u Configuration%s.  If the Device Under Test has an AUDIOSTREAMING Interface, "
              "then 2 or more are required.",
              count, checkkit::PluralSuffix(count));
    log.AssertUac3(kBaddConfiguration);
  }
  const std::vector<BaddEntry> entries = FindBaddFunctions(log, configurations);
  if (entries.empty()) {
    log.Error("Device Under Test does not have a BADD Function");
    log.AssertUac3(kBaddConfiguration);
    return;
  }
  // A BADD function in configuration 0 alone is not enough: entries in 0 and 2 satisfy this, a
  // single entry in 0 does not.
  bool beyondFirst = false;
  for (const BaddEntry& entry : entries) beyondFirst = beyondFirst || entry.configuration > 0;
  if (!beyondFirst) {
    log.Error("Device Under Test does not have a BADD Function in a Configuration with index greater than zero.");
    log.AssertUac3(kBaddConfiguration);
  }
  // Starts at 1 because entry 0 is the reference; a single entry has nothing to be compared with.
  // Each mismatch gives both rows, and the rest are still compared.
  for (size_t i = 1; i < entries.size(); ++i) {
    if (SameBaddFunction(log, device, entries.front().function, entries[i].function)) continue;
    log.AssertUac3(kSameBadd);
    log.AssertUac3(kBaddCompatible);
  }
}

}  // namespace uac3
