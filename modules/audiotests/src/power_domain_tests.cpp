// TD 4.34, 4.41, 4.61 and 4.64: the power domain procedure and the L1/L2
// check on the power domains of each audio function of a configuration. A
// full function declares its domains in power domain descriptors; a BADD
// function has the fixed domains of its profile (10 for what plays to the
// user, 11 for what captures), with recovery limits of 30 ms from D1 and
// 300 ms from D2.
#include <optional>

#include "audiotests/ac_helpers.h"
#include "audiotests/badd_control_tests.h"
#include "audiotests/power_domain_tests.h"
#include "audiotests/standard_checks.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace power_tests {

// PowerDomainDescriptors needs both values to match: the descriptor type and then the subtype at
// offset 2. A subtype of 0x10 under another descriptor type is passed over.
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kPowerDomainSubtype = 0x10;
constexpr uint8_t kOutputDomain = 10;
constexpr uint8_t kInputDomain = 11;
// These limits count in steps of 50 microseconds: 600 x 50 us = 30 ms and 6000 x 50 us = 300 ms.
// They fill the same two arguments of RunPowerDomainTest that a full function fills from its
// descriptor.
constexpr uint16_t kBaddRecoveryD1 = 600;   // 30 ms
constexpr uint16_t kBaddRecoveryD2 = 6000;  // 300 ms

// The line and power domains of one BADD function's profile.
struct ProfileDomains {
  // Null means that no profile matched. Nothing is logged then, and the empty domain list makes
  // the callers' loops run zero times.
  const char* line = nullptr;
  TEST_STATUS status = TEST_STATUS_INFO;
  std::vector<uint8_t> domains;
};

// The generic I/O code does not fix a direction by itself, so the domains follow from what
// GetGenericIoDirection finds in the function's descriptors.
ProfileDomains GenericIoDomains(Uac3Log& log, Descriptors function) {
  switch (GetGenericIoDirection(log, function)) {
    case kGenericIoIn: return {"Testing BADD Profile: Generic I/O: In.", TEST_STATUS_INFO, {kInputDomain}};
    case kGenericIoOut: return {"Testing BADD Profile: Generic I/O: Out.", TEST_STATUS_INFO, {kOutputDomain}};
    case kGenericIoInOut:
      return {"Testing BADD Profile: Generic I/O: In/Out.", TEST_STATUS_INFO, {kOutputDomain, kInputDomain}};
    case kGenericIoUnknown: break;
  }
  // An unknown direction carries the abort status with its line and no domains, so the abort is
  // logged and no domain is tested on a guess.
  return {"Couldn't determine GENERIC I/O BADD profile type.", TEST_STATUS_ABORT, {}};
}

// The profile code is the byte at offset 5 of the function's first descriptor, so the function
// must not be empty. Where a profile has both domains, the output domain is listed first, and the
// tests run in that order: a headset (0x24) gives 10, then 11.
ProfileDomains DomainsOfProfile(Uac3Log& log, Descriptors function) {
  switch (function.front().U8(5)) {
    case 0x20: return GenericIoDomains(log, function);
    case 0x21: return {"Testing BADD Profile: Headphone.", TEST_STATUS_INFO, {kOutputDomain}};
    case 0x22: return {"Testing BADD Profile: Speaker.", TEST_STATUS_INFO, {kOutputDomain}};
    case 0x23: return {"Testing BADD Profile: Microphone.", TEST_STATUS_INFO, {kInputDomain}};
    case 0x24: return {"Testing BADD Profile: Headset.", TEST_STATUS_INFO, {kOutputDomain, kInputDomain}};
    case 0x25: return {"Testing BADD Profile: Headset Adaptor.", TEST_STATUS_INFO, {kOutputDomain, kInputDomain}};
    case 0x26: return {"Testing BADD Profile: Speakerphone.", TEST_STATUS_INFO, {kOutputDomain, kInputDomain}};
    default: return {};  // not a BADD profile: never reached after the function type check
  }
}

// The domains of a BADD function with their profile line logged.
std::vector<uint8_t> ProfileDomainsLogged(Uac3Log& log, Descriptors function) {
  ProfileDomains profile = DomainsOfProfile(log, function);
  if (profile.line != nullptr) log.Styled(profile.status, Style::Profile, "%s", profile.line);
  // A member of a local is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(profile.domains);
}

// The bytes of a function's descriptors within the set.
std::span<const uint8_t> FunctionBytes(std::span<const uint8_t> set, Descriptors function) {
  // The offsets must count from the start of `set`, and the function must hold at least one
  // descriptor. If the first one starts at 9 and the last starts at 120 with 7 readable bytes, the
  // result is the 118 bytes from 9 up to 127.
  const size_t begin = function.front().Offset();
  const size_t end = function.back().Offset() + function.back().Readable();
  return set.subspan(begin, end - begin);
}

// Matches keep their order in the range. The caller sets the scope: TestFullPowerDomains passes
// the function's first interface, TestFullL1L2 the whole function.
std::vector<checkkit::DescriptorView> PowerDomainDescriptors(Descriptors range) {
  std::vector<checkkit::DescriptorView> domains;
  for (const checkkit::DescriptorView& d : range)
    if (d.Type() == kCsInterface && d.U8(2) == kPowerDomainSubtype) domains.push_back(d);
  return domains;
}

// Logs how many power domains a full function has; false when none.
bool AnnounceDomains(Uac3Log& log, size_t number, size_t count) {
  // Having no power domains is reported as information, not as an error, and the caller stops
  // there for this function.
  if (count == 0) {
    log.Info("Function %u does not have any Power Domain Controls.", static_cast<unsigned>(number));
    return false;
  }
  log.Info("Audio Function %u has %u Power Domain%s.", static_cast<unsigned>(number), static_cast<unsigned>(count),
           count == 1 ? "" : "s");
  return true;
}

// What stays the same for all functions of one run. It holds references and a span, not copies, so
// it must not outlive the arguments of RunPowerTest.
struct FunctionRun {
  Uac3Log& log;
  const PowerServices& device;
  std::span<const uint8_t> set;
  uint8_t configurationIndex;
};

// The search is confined to this function's bytes, so an endpoint that belongs to another function
// of the configuration is not picked up.
std::optional<checkkit::DescriptorView> InterruptEndpointOf(const FunctionRun& run, Descriptors function) {
  return FindFirstInterfaceEndpoint(run.log, FunctionBytes(run.set, function));
}

// The byte at offset 2 of the function's first descriptor goes in between the configuration index
// and the domain.
PowerDomainTarget TargetOf(const FunctionRun& run, Descriptors function, uint8_t domain) {
  return {run.configurationIndex, function.front().U8(2), domain};
}

// Each domain of the profile is run with the fixed limits. The result code is dropped, so a
// failure in domain 10 does not keep domain 11 from being tested.
void TestBaddPowerDomains(const FunctionRun& run, Descriptors function) {
  // Kept in a local because the loop passes a pointer to it; a function without such an endpoint
  // passes null instead.
  const std::optional<checkkit::DescriptorView> endpoint = InterruptEndpointOf(run, function);
  for (uint8_t domain : ProfileDomainsLogged(run.log, function))
    (void)RunPowerDomainTest(run.log, run.device, TargetOf(run, function, domain), kBaddRecoveryD1, kBaddRecoveryD2,
                             endpoint ? &*endpoint : nullptr);
}

void TestFullPowerDomains(const FunctionRun& run, Descriptors function, size_t number) {
  const std::vector<Descriptors> interfaces = SplitInterfaces(function);
  // This must come before front() below, which is undefined on an empty vector.
  if (interfaces.empty()) {
    run.log.AbortLine("Audio function %d has no Interfaces.", static_cast<int>(number));
    return;
  }
  const std::vector<checkkit::DescriptorView> domains = PowerDomainDescriptors(interfaces.front());
  if (!AnnounceDomains(run.log, number, domains.size())) return;
  const std::optional<checkkit::DescriptorView> endpoint = InterruptEndpointOf(run, function);
  for (const checkkit::DescriptorView& d : domains) {
    // The descriptor gives the domain at offset 3 and the recovery limits from D1 and D2 as 16-bit
    // values at offsets 4 and 6.
    const RETURN_CODE rc = RunPowerDomainTest(run.log, run.device, TargetOf(run, function, d.U8(3)), d.U16(4),
                                              d.U16(6), endpoint ? &*endpoint : nullptr);
    // A failed domain is logged and the loop goes on to the next one.
    if (rc < 0) run.log.Error("Power Domain test for Power Domain %u failed.", d.U8(3));
  }
}

// Unlike the power domain procedure, this check takes neither recovery limits nor an endpoint, so
// only the domain number is read from each descriptor.
void TestFullL1L2(const FunctionRun& run, Descriptors function, size_t number) {
  const std::vector<checkkit::DescriptorView> domains = PowerDomainDescriptors(function);
  if (!AnnounceDomains(run.log, number, domains.size())) return;
  for (const checkkit::DescriptorView& d : domains)
    if (CheckPowerDomainL1L2(run.log, run.device, TargetOf(run, function, d.U8(3))) < 0)
      run.log.Error("L1/L2 test for Power Domain %u failed.", d.U8(3));
}

void TestBaddL1L2(const FunctionRun& run, Descriptors function) {
  for (uint8_t domain : ProfileDomainsLogged(run.log, function))
    (void)CheckPowerDomainL1L2(run.log, run.device, TargetOf(run, function, domain));
}

// The two predicates split the four tests by function kind and by check: BaddL1L2 satisfies both,
// FullDomains neither.
bool IsBaddTest(PowerTest test) { return test == PowerTest::BaddDomains || test == PowerTest::BaddL1L2; }
bool IsL1L2Test(PowerTest test) { return test == PowerTest::FullL1L2 || test == PowerTest::BaddL1L2; }

// One function of the kind the test works on.
void TestFunction(const FunctionRun& run, Descriptors function, size_t number, PowerTest test) {
  if (IsBaddTest(test))
    run.log.Info("Function %u has a BADD Profile.", static_cast<unsigned>(number));
  else
    run.log.Info("Function %u supports the full USB Audio 3.0 specification.", static_cast<unsigned>(number));
  switch (test) {
    case PowerTest::BaddDomains: TestBaddPowerDomains(run, function); break;
    case PowerTest::FullDomains: TestFullPowerDomains(run, function, number); break;
    case PowerTest::FullL1L2: TestFullL1L2(run, function, number); break;
    case PowerTest::BaddL1L2: TestBaddL1L2(run, function); break;
  }
}

}  // namespace power_tests

// Control narrows step by step: the configuration must hold a function of the wanted kind, an
// L1/L2 test also needs LPM, and then each function is checked for its own kind before
// TestFunction picks the procedure.
void RunPowerTest(Uac3Log& log, const PowerServices& device, std::span<const uint8_t> set, uint8_t configurationIndex,
                  PowerTest test) {
  using namespace power_tests;
  const bool badd = IsBaddTest(test);
  if (!ConfigurationHasUac3Function(log, set, configurationIndex, badd ? IadKind::Badd : IadKind::Full)) return;
  // The order of the operands matters: the device is asked about LPM for the L1/L2 tests alone.
  if (IsL1L2Test(test) && !DeviceSupportsLpm(log, device, set)) {
    log.Info("Device Under Test does not support LPM.");
    return;
  }
  const checkkit::DescriptorList list = checkkit::SplitDescriptors(WithinTotalLength(set));
  const std::vector<Descriptors> functions = SplitFunctions(list.items);
  log.Info("Configuration %u has %u function%s", configurationIndex, static_cast<unsigned>(functions.size()),
           functions.size() == 1 ? "" : "s");
  const FunctionRun run{log, device, set, configurationIndex};
  for (size_t number = 0; number < functions.size(); ++number) {
    // A configuration can mix both kinds. `number` counts skipped functions too, so with a BADD
    // function 0 and a full function 1, a full test skips the first and logs the second as
    // function 1.
    if (!CheckAudioFunctionType(log, functions[number].front(), badd ? kBaddAudio3 : kFullAudio3,
                                static_cast<int>(number))) {
      log.Info("  Skipping to next Function.");
      continue;
    }
    TestFunction(run, functions[number], number, test);
  }
}

}  // namespace uac3
