// TD 9.30: Configuration Summary device capabilities against the functions of
// the device's configurations.
#include "ssdevtests/checks.h"

#include <algorithm>
#include <cstdio>

#include <corekit/exceptions.h>

namespace ssdev {
namespace {

// Compares the Configuration Summary descriptors of a device with the functions in its
// configurations, in both directions. A function is identified by its class, subclass and
// protocol, and that signature links the two sides. Each summary is first checked alone, for its
// layout and the configuration indexes it lists. CheckConfigurationSummaries then gathers the
// signatures of all configurations and looks for functions that need a summary but have none, and
// for summaries that match no function. Findings are logged, while a descriptor too malformed to
// read raises an exception.
constexpr uint8_t kAssociation = 11;
constexpr uint8_t kInterface = 4;
constexpr size_t kSummaryFixedLength = 9;

bool Contains(const std::vector<FunctionSignature>& list, const FunctionSignature& signature) {
  return std::find(list.begin(), list.end(), signature) != list.end();
}

// Reads within the fixed nine bytes, so the caller must have made sure that they are present.
FunctionSignature SignatureOfSummary(const DescriptorView& d) { return {d.U8(5), d.U8(6), d.U8(7)}; }

// The configuration indexes a summary lists, as lower-case hex bytes.
std::string IndexesText(const DescriptorView& d, uint8_t count) {
  std::string text;
  // Stops at the stated count or at the end of the descriptor, whichever comes first.
  for (uint8_t i = 0; i < count && d.Has(kSummaryFixedLength + i, 1); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", d.U8(kSummaryFixedLength + i));
    if (!text.empty()) text += ' ';
    text += byte;
  }
  return text;
}

void CheckSummaryLayout(CheckLog& log, const DescriptorView& d) {
  const uint8_t count = d.U8(8);
  // The length must be nine fixed bytes plus one per listed configuration: a count of 2 needs a
  // bLength of 11.
  const bool lengthOk = d.U8(0) == kSummaryFixedLength + count;
  log.Line(lengthOk ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "bLength = %u (bConfigurationCount = %u).", d.U8(0), count);
  if (!lengthOk) {
    log.AssertUsb3(226);
    log.AssertUsb3(231);
  }
  const bool typeOk = d.U8(1) == 0x10;
  log.Line(typeOk ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "bDescriptorType = %u.", d.U8(1));
  if (!typeOk) log.AssertUsb3(227);
  const bool capabilityOk = d.U8(2) == 0x10;
  log.Line(capabilityOk ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "bDevCapabilityType = %u.", d.U8(2));
  if (!capabilityOk) log.AssertUsb3(228);
  const bool versionOk = d.U16(3) == 0x0100;
  log.Line(versionOk ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "bcdVersion = 0x%04X.", d.U16(3));
  if (!versionOk) log.AssertUsb3(229);
  log.Info("Configurations: %s.", IndexesText(d, count).c_str());
}

void CheckSummaryIndexes(CheckLog& log, const DescriptorView& d, const SummaryCheckServices& services) {
  const uint8_t count = d.U8(8);
  const std::string signature = FormatFunctionSignature(SignatureOfSummary(d));
  // Only the index bytes the descriptor holds are read.
  for (uint8_t i = 0; i < count && d.Has(kSummaryFixedLength + i, 1); ++i) {
    const uint8_t index = d.U8(kSummaryFixedLength + i);
    // The range is tested first, so signatures are requested only for configurations the device
    // has.
    if (index >= services.numConfigurations) {
      log.Error("bConfigurationIndex[%u] is not the index to a valid Configuration.", i);
      log.AssertUsb3(232);
    } else if (!Contains(services.functionSignatures(index), SignatureOfSummary(d))) {
      log.Error("bConfigurationIndex[%u] does not have a USB Function with signature %s.", i, signature.c_str());
      // A summary that points at a configuration without its function is a
      // fault of the device: it fails through a row of its own.
      log.AssertUsb3(225);
    }
  }
}

}  // namespace

std::string FormatFunctionSignature(const FunctionSignature& s) {
  char text[64];
  std::snprintf(text, sizeof text, "[Class: %u, SubClass: %u, Protocol: %u]", s.cls, s.subClass, s.protocol);
  return text;
}

// Takes the signature from the first descriptor of a function: offsets 4 to 6 of an interface
// association, or 5 to 7 of an interface. Any other type, or one too short to hold those bytes,
// throws.
FunctionSignature SignatureOfFunction(std::span<const uint8_t> function) {
  // The view ends at the descriptor's own length, capped at the bytes present, so a short
  // descriptor cannot borrow fields from the one behind it.
  const DescriptorView d = function.empty() ? DescriptorView{} : ViewOf(function.first(std::min<size_t>(function.size(), function[0])));
  if (d.Type() == kAssociation && d.Has(4, 3)) return {d.U8(4), d.U8(5), d.U8(6)};
  if (d.Type() == kInterface && d.Has(5, 3)) return {d.U8(5), d.U8(6), d.U8(7)};
  char text[64];
  std::snprintf(text, sizeof text, "Unexpected USB Function descriptor type: %u.", d.Type());
  throw KXRunTimeException(text);
}

void CheckConfigurationSummaries(CheckLog& log, const std::vector<std::span<const uint8_t>>& summaries,
                                 const SummaryCheckServices& services) {
  const auto count = static_cast<uint32_t>(summaries.size());
  if (count == 0) {
    log.Info("No Configuration Summary Descriptors found.");
    return;
  }
  log.Info("Device has %u Configuration%s.", services.numConfigurations, PluralSuffix(services.numConfigurations));
  log.Info("Device has %u Configuration Summary Descriptor%s.", count, PluralSuffix(count));
  // With a single configuration, having a summary at all is the finding, so the detailed checks
  // are skipped.
  if (services.numConfigurations == 1) {
    log.AbortLine("Found %u Configuration Summary Descriptor%s, ", count, PluralSuffix(count));
    log.AssertUsb3(223);
    return;
  }

  std::vector<FunctionSignature> summaryList;
  for (std::span<const uint8_t> bytes : summaries) {
    const DescriptorView d = ViewOf(bytes);
    // Must precede the calls below, which read the fixed fields without testing for them.
    if (!d.Has(0, kSummaryFixedLength)) throw KXRunTimeException("Internal Error: NULL Configuration Summary Descriptor.");
    summaryList.push_back(SignatureOfSummary(d));
    CheckSummaryLayout(log, d);
    CheckSummaryIndexes(log, d, services);
  }

  std::vector<std::vector<FunctionSignature>> configurations;
  std::vector<FunctionSignature> deviceFunctions;
  for (uint8_t index = 0; index < services.numConfigurations; ++index) {
    configurations.push_back(services.functionSignatures(index));
    for (const FunctionSignature& s : configurations.back()) {
      // Keeps one entry per signature, so a function found in several configurations is judged and
      // logged once.
      if (!Contains(deviceFunctions, s)) deviceFunctions.push_back(s);
    }
  }

  log.Info("Checking all USB Functions that are required to have a Configuration Summary Descriptor.");
  for (const FunctionSignature& f : deviceFunctions) {
    // A summary is required for a function that at least one configuration lacks. If configuration
    // 0 has A and B and configuration 1 has only A, then B needs a summary and A does not.
    const bool required = std::any_of(configurations.begin(), configurations.end(),
                                      [&](const std::vector<FunctionSignature>& c) { return !Contains(c, f); });
    if (!required) continue;
    const std::string text = FormatFunctionSignature(f);
    if (Contains(summaryList, f)) {
      log.Info("Found Configuration Summary Descriptor for Function %s.", text.c_str());
    } else {
      log.Error("Function signature %s does not belong to any Configuration Summary Descriptor.", text.c_str());
      log.AssertUsb3(224);
    }
  }

  log.Info("Checking that all Configuration Summary Descriptors refer to a USB Function.");
  // The list keeps duplicates, so two summaries with the same signature are each reported.
  for (const FunctionSignature& s : summaryList) {
    const std::string text = FormatFunctionSignature(s);
    if (Contains(deviceFunctions, s)) {
      log.Info("Configuration Summary %s refers to a USB Function in the Device.", text.c_str());
    } else {
      log.Error("Configuration Summary %s does not refer to a USB Function in the Device.", text.c_str());
      log.AssertUsb3(230);
    }
  }
}

}  // namespace ssdev
