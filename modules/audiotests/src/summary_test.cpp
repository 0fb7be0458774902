// TD 4.05: the Configuration Summary descriptors of the BOS set against the
// configurations of the device. A summary's list of configuration indexes
// is read only as far as both the capability's bLength and the BOS set
// reach: a count running past them lists no more configurations.
#include <array>

#include <checkkit/frame.h>

#include "audiotests/standard_checks.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace summary_walk {

// Compares the class codes of a device's USB Audio 3 functions with those its Configuration
// Summary capabilities announce. ConfigurationSummaryChecks reads the device descriptor, all
// configurations and then the BOS set, and stops at the first that can't be read. SummariesOf
// turns the BOS set into a list, which WalkConfiguration then uses for one configuration after
// another. CheckFunction and CompareWithSummaries record what they meet in a
// ConfigurationFindings, from which WalkConfiguration decides whether a summary is missing.
constexpr uint8_t kCapabilityType = 0x10;
constexpr uint8_t kConfigurationSummary = 0x10;
constexpr size_t kSummaryClass = 5;
constexpr size_t kSummaryCount = 8;
constexpr size_t kSummaryIndexes = 9;
constexpr uint16_t kLastReleaseWithoutBos = 0x0200;

// kSummaryMissing serves two cases: a device without any summary, and a configuration whose Audio
// 3 functions no summary lists.
enum Row : uint32_t {
  kSummaryMissing = 71,  // UAC3 4.1.2
  kSummaryMismatch = 72, // 4.1.3
};

// The three codes are compared as a whole array, so their order must stay that of the function
// array in CompareWithSummaries.
struct Summary {
  std::array<uint8_t, 3> codes{};  // bClass, bSubClass, bProtocol
  std::vector<uint8_t> indexes;
};

// A summary with a count of 0 is kept with an empty list: it counts towards the number of
// summaries but can't match a configuration.
std::vector<Summary> SummariesOf(std::span<const uint8_t> bos) {
  std::vector<Summary> summaries;
  for (const checkkit::DescriptorView& d : checkkit::SplitDescriptors(WithinTotalLength(bos)).items) {
    if (d.Type() != kCapabilityType || d.U8(2) != kConfigurationSummary) continue;
    Summary summary;
    for (size_t i = 0; i < summary.codes.size(); ++i) summary.codes[i] = d.U8(kSummaryClass + i);
    const size_t count = d.U8(kSummaryCount);
    // With a count of 5 in a capability of 11 bytes, offsets 9 and 10 are read and the loop ends
    // at 11.
    for (size_t i = 0; i < count && d.Has(kSummaryIndexes + i, 1); ++i) {
      summary.indexes.push_back(d.U8(kSummaryIndexes + i));
    }
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

// What one configuration's functions showed.
struct ConfigurationFindings {
  bool audio3Seen = false;
  // Set once a summary names the configuration's index for an Audio 3 function, whether or not the
  // codes agree.
  bool listed = false;
};

// Goes through every listing of the index without stopping at a match, so a function whose
// configuration two summaries list gets two comparisons.
void CompareWithSummaries(Uac3Log& log, const std::vector<Summary>& summaries, const checkkit::DescriptorView& iad,
                          unsigned index, ConfigurationFindings& found) {
  const std::array<uint8_t, 3> function = {iad.U8(4), iad.U8(5), iad.U8(6)};
  for (const Summary& summary : summaries) {
    for (const uint8_t listedIndex : summary.indexes) {
      if (listedIndex != index) continue;
      // Set before the codes are compared, so a mismatch logs its own row and WalkConfiguration
      // does not add the missing-summary row.
      found.listed = true;
      const bool match = summary.codes == function;
      log.Info("Found Configuration Summary for USB Audio 3 function in configuration %u.", index);
      const std::string comparison = FormatText(
          "  Function: class = 0x%02X, subclass = 0x%02X, protocol = 0x%02X.\n  Config Summary: class = 0x%02X, "
          "subclass = 0x%02X, protocol = 0x%02X.",
          function[0], function[1], function[2], summary.codes[0], summary.codes[1], summary.codes[2]);
      if (match) {
        log.Styled(TEST_STATUS_INFO, Style::Verbose, "%s", comparison.c_str());
      } else {
        log.Error("%s", comparison.c_str());
        log.AssertUac3(kSummaryMismatch);
      }
    }
  }
}

void CheckFunction(Uac3Log& log, const std::vector<Summary>& summaries, const checkkit::DescriptorView& first,
                   unsigned number, unsigned index, ConfigurationFindings& found) {
  // The class codes lie at offsets 4 to 6 of an Interface Association but at 5 to 7 of an
  // interface descriptor, hence the different offsets in the two log lines.
  if (first.Type() != kIadType) {
    log.Styled(TEST_STATUS_INFO, Style::Verbose,
               "Function %u (class = 0x%02X, subclass = 0x%02X, protocol = 0x%02X) is not an Interface "
               "Association.  USB Audio 3 functions must be part of an Interface Association.",
               number, first.U8(5), first.U8(6), first.U8(7));
    return;
  }
  log.Styled(TEST_STATUS_INFO, Style::Verbose, "Function %u: class = 0x%02X, subclass = 0x%02X, protocol = 0x%02X.",
             number, first.U8(4), first.U8(5), first.U8(6));
  // The subclass is left out of this filter; a wrong one shows up later as a mismatch with the
  // summary.
  if (first.U8(4) != kAudioClass || first.U8(6) != kUac3Protocol) {
    log.Styled(TEST_STATUS_INFO, Style::Verbose, "Function %u is not USB Audio 3.", number);
    return;
  }
  found.audio3Seen = true;
  CompareWithSummaries(log, summaries, first, index, found);
}

// One configuration; false when the whole walk ends with it.
bool WalkConfiguration(Uac3Log& log, const std::vector<Summary>& summaries, std::span<const uint8_t> set,
                       unsigned index) {
  const size_t summaryCount = summaries.size();
  log.Info("Device Under Test has %u Configuration Summary Descriptor%s", static_cast<unsigned>(summaryCount),
           checkkit::PluralSuffix(summaryCount));
  // Returning false ends the walk, so a device without summaries gets this row once and not for
  // each configuration.
  if (summaryCount == 0) {
    log.AssertUac3(kSummaryMissing);
    return false;
  }
  const checkkit::DescriptorList list = checkkit::SplitDescriptors(WithinTotalLength(set));
  const std::vector<Descriptors> functions = SplitFunctions(list.items);
  const unsigned count = static_cast<unsigned>(functions.size());
  log.Line(count > 0 ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Configuration %u has %u function%s.", index, count,
           checkkit::PluralSuffix(count));
  if (count == 0) {
    log.AbortLine("Configuration should have one or more functions.");
    return false;
  }
  ConfigurationFindings found;
  for (unsigned number = 1; number <= count; ++number) {
    // Numbers in the log start at 1 and the vector at 0. The call to front() needs every group
    // from SplitFunctions to hold at least one descriptor.
    CheckFunction(log, summaries, functions[number - 1].front(), number, index, found);
  }
  if (found.listed) return true;
  if (found.audio3Seen) {
    log.Error("No USB Audio 3 function in Configuration %u belongs to a Configuration Summary.", index);
    log.AssertUac3(kSummaryMissing);
  } else {
    log.Info("Configuration %u does not have an Audio 3.0 Function.", index);
  }
  return true;
}

}  // namespace summary_walk

// Returns the sets so that a set's position is its configuration index, the number the summaries
// list. A failed read throws, so callers never get a partly filled result; a count of 0 gives an
// empty one.
std::vector<std::vector<uint8_t>> ReadAllConfigurations(const DeviceServices& device, unsigned count) {
  using namespace summary_walk;
  std::vector<std::vector<uint8_t>> sets(count);
  for (unsigned index = 0; index < count; ++index) {
    const RETURN_CODE rc = device.readConfiguration(static_cast<uint8_t>(index), sets[index]);
    if (rc < 0) {
      ThrowRunTimeException("Couldn't read Configuration Descriptor for Configuration %u. (Status= 0x%08X)", index,
                            static_cast<uint32_t>(rc));
    }
  }
  return sets;
}

void ConfigurationSummaryChecks(Uac3Log& log, const WholeDeviceServices& device) {
  using namespace summary_walk;
  std::array<uint8_t, 18> descriptor{};
  const RETURN_CODE rc = GetDeviceDescriptor(log, device.device, descriptor);
  if (rc < 0) {
    log.AbortLine("Couldn't read device descriptor. (status = 0x%08X)", static_cast<uint32_t>(rc));
    return;
  }
  const checkkit::DescriptorView deviceView = checkkit::ViewOf(descriptor);
  const uint16_t release = deviceView.U16(2);
  // The release is binary-coded decimal, so printing the halves in hex gives the usual form:
  // 0x0210 becomes 2.10.
  const unsigned major = release >> 8;
  const unsigned minor = release & 0xFF;
  log.Info("USB Version number of device:  %X.%02X.", major, minor);
  // 0x0200 is still refused; 0x0201 is the first release that goes on to the BOS read.
  if (release <= kLastReleaseWithoutBos) {
    log.AbortLine("The Device Under Test supports USB version %X.%02X.  BOS Descriptors are only supported in USB "
                  "2.01 and above.",
                  major, minor);
    return;
  }
  const std::vector<std::vector<uint8_t>> sets = ReadAllConfigurations(device.device, deviceView.U8(17));
  std::vector<uint8_t> bos;
  const RETURN_CODE bosRead = device.readBos(bos);
  if (bosRead < 0) {
    log.AbortLine("Couldn't retrieve full BOS Descriptor. (Status = 0x%08X)", static_cast<uint32_t>(bosRead));
    return;
  }
  const std::vector<Summary> summaries = SummariesOf(bos);
  for (unsigned index = 0; index < sets.size(); ++index) {
    if (!WalkConfiguration(log, summaries, sets[index], index)) return;
  }
}

}  // namespace uac3
