// TD 9.3: the functions of a configuration and their association descriptors.
#include "ssdevtests/checks.h"

#include <algorithm>

namespace ssdev {
namespace {

// Checks the functions of a configuration against the interface association descriptors that open
// them. CheckInterfaceAssociations receives the functions already cut into byte runs, looks at the
// first descriptor of each, and passes a run that opens with an association to
// CheckAssociatedFunction. One AssociationWalk goes along from run to run and holds the next
// expected interface number, so the runs must come in configuration order. Findings reach the
// caller through the log alone, since nothing is returned.
constexpr uint8_t kAssociation = 11;
constexpr uint8_t kInterface = 4;

// Prints the fields in byte order and goes on after a wrong one, so a single descriptor can raise
// several assertions.
void CheckAssociationDescriptor(CheckLog& log, const DescriptorView& iad, const StringCheck& checkString) {
  log.Info("\nInterface Association Descriptor :\n");
  log.Info("  bLength = 0x%02x\n", iad.U8(0));
  if (iad.U8(0) != 8) {
    log.Error("Interface Association Descriptor has wrong bLength : 0x%02x", iad.U8(0));
    log.AssertUsb3(266);
  }
  log.Info("  bDescriptorType = 0x%02x\n", iad.U8(1));
  if (iad.U8(1) != kAssociation) log.AssertUsb3(261);
  log.Info("  bFirstInterface = %d\n", iad.U8(2));
  log.Info("  bInterfaceCount = %d\n", iad.U8(3));
  log.Info("  bFunctionClass = 0x%02x\n", iad.U8(4));
  if (iad.U8(4) == 0) log.AssertUsb3(264);
  log.Info("  bFunctionSubClass = 0x%02x\n", iad.U8(5));
  log.Info("  bFunctionProtocol = 0x%02x\n", iad.U8(6));
  log.Info("  iFunction = 0x%02x\n", iad.U8(7));
  log.Info("  Running TD 9.8 : String Descriptor Test for iFunction : 0x%02x.", iad.U8(7));
  // Without a checkString the string test is skipped and counts as no failure. A negative result
  // adds an error line here but no assertion.
  if (checkString && checkString(iad.U8(7), "iFunction") < 0) {
    log.Error("  TD 9.8 : String Descriptor Test failed for iFunction : 0x%02x.", iad.U8(7));
  }
}

// An interface counts by its alternate setting 0.
bool IsInterface(const DescriptorView& d) { return d.Type() == kInterface && d.Has(0, 4) && d.U8(3) == 0; }

// Further alternate settings are dropped: an interface with settings 0, 1 and 2 gives one entry,
// which is what bInterfaceCount counts.
std::vector<DescriptorView> InterfacesOf(std::span<const uint8_t> block) {
  std::vector<DescriptorView> interfaces;
  for (const DescriptorView& d : SplitDescriptors(block).items) {
    if (IsInterface(d)) interfaces.push_back(d);
  }
  return interfaces;
}

// The first descriptor of a run, within its bLength and the run.
DescriptorView FirstDescriptor(std::span<const uint8_t> run) {
  // An empty run has no bLength byte, so it must leave before run[0] is read.
  if (run.empty()) return {};
  // The smaller of bLength and the bytes left bounds the view: a bLength of 9 with 4 bytes left
  // gives a view of 4 bytes.
  return ViewOf(run.first(std::min<size_t>(run.size(), run[0])));
}

// Carried across the functions of one configuration. Interface numbers are expected to run from 0
// without gaps; coveredInterfaces sums what the associations declare, not what was found.
struct AssociationWalk {
  uint32_t expectedInterface = 0;
  uint32_t associations = 0;
  uint32_t coveredInterfaces = 0;
};

void CheckAssociatedFunction(CheckLog& log, const DescriptorView& iad, std::span<const uint8_t> function,
                             const StringCheck& checkString, AssociationWalk& walk) {
  const uint8_t first = iad.U8(2);
  const uint8_t count = iad.U8(3);
  // With interfaces 0 and 1 in the function before, the walk expects 2, and this association must
  // declare bFirstInterface 2.
  if (first != walk.expectedInterface) {
    log.Error("Unexpected Interface Association First Interface :  expected value: %u, actual value: %u",
              walk.expectedInterface, first);
    log.AssertUsb3(263);
  }
  CheckAssociationDescriptor(log, iad, checkString);
  uint32_t found = 0;
  for (const DescriptorView& interface : InterfacesOf(function)) {
    const uint8_t number = interface.U8(2);
    log.Info(" Found Interface Descriptor with number : %d", number);
    if (number != walk.expectedInterface) {
      log.Error("Expected Interface Number : %d", walk.expectedInterface);
      log.AssertUsb3(263);
    }
    // Steps by one even after a mismatch and does not jump to the number found. Interfaces
    // numbered 0, 2, 3 therefore log two mismatches: 2 against 1, then 3 against 2.
    walk.expectedInterface++;
    found++;
  }
  if (found != count) {
    log.Error("Found %d interface%s;  Expected %d from Interface Association Descriptor.", found, PluralSuffix(found),
              count);
    log.AssertUsb3(263);
  }
  walk.coveredInterfaces += count;
  walk.associations++;
}

}  // namespace

void CheckInterfaceAssociations(CheckLog& log, std::span<const uint8_t> checked,
                                const std::vector<std::span<const uint8_t>>& functions,
                                const StringCheck& checkString, const std::function<void()>& refresh) {
  const DescriptorList all = SplitDescriptors(checked);
  // Counts association descriptors anywhere in the set, while walk.associations further down
  // counts those that open a function; the two can differ.
  const auto associationCount = static_cast<uint32_t>(
      std::count_if(all.items.begin(), all.items.end(), [](const DescriptorView& d) { return d.Type() == kAssociation; }));
  const auto functionCount = static_cast<uint32_t>(functions.size());
  log.Info("\nDevice has %u function%s, of which %u %s an Interface Association descriptor.", functionCount,
           PluralSuffix(functionCount), associationCount, associationCount == 1 ? "has" : "have");

  AssociationWalk walk;
  uint32_t number = 1;
  for (std::span<const uint8_t> function : functions) {
    if (refresh) refresh();
    const DescriptorView first = FirstDescriptor(function);
    // An association of the wrong bLength is still judged as one: its
    // length check logs the fault, and the fields it lacks read as zero.
    if (first.Type() == kAssociation) {
      CheckAssociatedFunction(log, first, function, checkString, walk);
    } else if (first.Type() == kInterface) {
      log.Info("Function #%u does not have an Interface Association Descriptor.", number);
      // A function without an association stands for one interface, so the expected number moves
      // by one. The number the interface itself carries is not compared here.
      walk.expectedInterface++;
    } else {
      // Such a run is reported at abort level, but the loop goes on and the expected interface
      // number stays where it was.
      log.Line(TEST_STATUS_ABORT,
               "Unexpected function descriptor type 0x%02X for function #%u. Should be either "
               "INTERFACE_ASSOCIATION_DESCRIPTOR type (0x%02X) or INTERFACE_DESCRIPTOR type (0x%02X).",
               first.Type(), number, kAssociation, kInterface);
    }
    number++;
  }
  log.Info("%s", "");

  if (walk.associations == 0) {
    log.Info("This device does not contain an Interface Association Descriptor.");
    return;
  }
  const auto interfaceCount = static_cast<uint32_t>(
      std::count_if(all.items.begin(), all.items.end(), IsInterface));
  log.InfoAt(KX_VERBOSITY_VERBOSE,
             "Configuration contains %u function%s, with %u Interface Association descriptor%s and %u interface%s.",
             functionCount, PluralSuffix(functionCount), walk.associations, PluralSuffix(walk.associations),
             interfaceCount, PluralSuffix(interfaceCount));
  // Associations that claim more interfaces than the configuration holds
  // leave none of them outside an association: the line then counts 0.
  if (interfaceCount != walk.coveredInterfaces) {
    // The operands are unsigned, so the comparison must come before the subtraction. With 5
    // interfaces and 3 covered the line counts 2.
    const uint32_t outside = interfaceCount > walk.coveredInterfaces ? interfaceCount - walk.coveredInterfaces : 0;
    log.InfoAt(KX_VERBOSITY_VERBOSE, "  %u interface%s not contained in an Interface Association Descriptor.",
               outside, outside == 1 ? " is" : "s are");
  }
}

}  // namespace ssdev
