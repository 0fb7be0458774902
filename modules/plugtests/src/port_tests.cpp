// The bodies of the consumer and provider port descriptor tests: the number
// of port descriptors against the PD capability's port bitmap, each
// descriptor's header and reserved fields, its capability bits against the
// PD capability and the VIF, the provider's power data objects, and the
// comparison with the VIF.
#include <bit>

#include <corekit/exceptions.h>
#include <probeservices/bos_descriptor.h>

#include "plugtests/assertions.h"
#include "plugtests/descriptors.h"
#include "plugtests/port_checks.h"

namespace plug {

namespace {

// A provider descriptor is eight fixed bytes followed by four bytes for each power data object, so
// one with three objects is 8 + 3 * 4 = 20 bytes long.
constexpr size_t kProviderHead = 8;
constexpr size_t kObjectSize = 4;
constexpr uint8_t kConsumerLength = 24;
// Bits 0 to 2 are the defined capabilities. Any higher bit makes the value at least 8, so a plain
// "greater than 7" comparison finds every reserved bit.
constexpr uint16_t kKnownCapabilities = 7;

// What differs between the consumer and the provider test.
struct PortKind {
  uint8_t type;
  uint32_t attribute;
  // The texts from here on serve as printf formats where they hold a conversion, so their
  // arguments must match the log calls in RunPortDescriptorTest: this one takes an int, while
  // foundLine takes an unsigned count and a plural suffix.
  const char* attributeLine;
  const char* countLine;
  const char* role;
  const char* notLine;
  const char* retrievingLine;
  const char* foundLine;
  const char* checkingLine;
  const char* nullText;
  // Assertion rows indexed by capability bit: battery charging, power delivery, Type-C.
  uint32_t rows[3];
};

// The initialisers are positional. A field added to or moved in PortKind needs the same change in
// both tables, or texts of the same type swap places without a compile error.
const PortKind kConsumer = {kCapConsumerPort,
                            kAttrConsumer,
                            "USB PD Device Capability bmAttributes Consumer bit = %d\n",
                            "Number of PD Consumer Port Capability Descriptors = %d\n",
                            "Consumer",
                            "Device Under Test is not a PD Consumer.",
                            "Retrieving PD Consumer Capability Descriptors...",
                            "%u PD Consumer Capability Descriptor%s found.",
                            "Checking PD Consumer Capability Descriptor #%d",
                            "Internal Error: NULL PD Consumer Port Descriptor",
                            {kRowConsumerBatteryCharging, kRowConsumerPowerDelivery, kRowConsumerTypeC}};
const PortKind kProvider = {kCapProviderPort,
                            kAttrProvider,
                            "USB PD Device Capability bmAttributes Provider bit = %d\n",
                            "Number of PD Provider Port Capability Descriptors = %d\n",
                            "Provider",
                            "Device Under Test is not a PD Provider.",
                            "Retrieving PD Provider Capability Descriptors...",
                            "%u PD Provider Capability Descriptor%s found.",
                            "Checking PD Provider Capability Descriptor #%d",
                            "Internal Error: NULL PD Provider Port Descriptor",
                            {kRowProviderBatteryCharging, kRowProviderPowerDelivery, kRowProviderTypeC}};

// Extracts an inclusive bit range, right-aligned. For bits 19 to 10 the word is shifted down by 10
// and masked with (1 << 10) - 1 = 0x3FF. The range must be narrower than 32 bits, since a 32-bit
// shift of a 32-bit value is undefined.
uint32_t PdoBitsOf(uint32_t value, unsigned high, unsigned low) {
  return (value >> low) & ((1u << (high - low + 1)) - 1u);
}

const char* PdoFlag(uint32_t bit) { return bit != 0 ? "YES" : "NO"; }

// True just for a field that was found and holds exactly 1. A missing field and any other number
// both count as "no".
bool VifSays(const CVendorInfoFile& vif, const char* pattern) {
  const VifSingleField found = SingleField(vif, pattern);
  return found.second && found.first.GetNumericValue() == 1;
}

// The checks are independent and none returns early, so one descriptor can raise several rows in a
// single pass.
void CheckConsumerFields(PdLog& log, const _USB_PD_CONSUMER_PORT_DESCRIPTOR& consumer) {
  if (consumer.bLength != kConsumerLength) log.Assert(kRowConsumerLength);
  if (consumer.bDescriptorType != kDeviceCapabilityType) log.Assert(kRowConsumerDescriptorType);
  if (consumer.bDevCapabilityType != kCapConsumerPort) log.Assert(kRowConsumerCapabilityType);
  if (consumer.bmCapabilities > kKnownCapabilities) log.Assert(kRowConsumerCapabilitiesReserved);
  if (consumer.bReserved != 0) log.Assert(kRowConsumerReserved);
  if (consumer.wReserved != 0) log.Assert(kRowConsumerWordReserved);
}

void CheckProviderFields(PdLog& log, const _USB_PD_PROVIDER_PORT_DESCRIPTOR& provider) {
  // The sum is computed as size_t and does not wrap at 8 bits: 62 objects give 62 * 4 + 8 = 256,
  // which no one-byte bLength can equal. One wrong length raises two rows, as both state a rule
  // about it.
  if (provider.bLength != provider.bNumOfPDObjects * kObjectSize + kProviderHead) {
    log.Assert(kRowProviderLength);
    log.Assert(kRowProviderLengthPdos);
  }
  if (provider.bDescriptorType != kDeviceCapabilityType) log.Assert(kRowProviderDescriptorType);
  if (provider.bDevCapabilityType != kCapProviderPort) log.Assert(kRowProviderCapabilityType);
  if (provider.bmCapabilities > kKnownCapabilities) log.Assert(kRowProviderCapabilitiesReserved);
  // Both reserved fields report under the same row, so a descriptor with both set raises it twice.
  if (provider.bReserved != 0) log.Assert(kRowProviderReserved);
  if (provider.bReserved2 != 0) log.Assert(kRowProviderReserved);
}

// Shared body of the two public tests; the kind table supplies the texts, type code and rows. It
// works from the set down to the single descriptor: preconditions, count against bitmap,
// retrieval, then the checks of each descriptor. The three early returns at the top leave before
// anything about ports is logged.
void RunPortDescriptorTest(PdLog& log, const PortKind& kind, const CVendorInfoFile* ufpVif, bool embedded,
                           CBOSDescriptor& bos, const DescriptorServices& services) {
  const std::optional<UfpSelection> selection = StartBody(log, ufpVif, embedded, bos, services, true);
  if (!selection) return;
  const auto pdCap = PdCapabilityOrEnd(log, bos);
  if (!pdCap) return;
  const bool consumer = kind.type == kCapConsumerPort;
  if (StopsAtPdLayout(log, *pdCap, consumer)) return;

  const uint32_t count = bos.Count(kind.type);
  log.Info(kind.attributeLine, (pdCap->bmAttributes & kind.attribute) != 0 ? 1 : 0);
  log.Info(kind.countLine, static_cast<int>(count));
  // One bit stands for one port, so the number of set bits is the number of descriptors to expect:
  // 0x0005 means two. Which ports are set plays no part in this comparison.
  const uint16_t bitmap = consumer ? pdCap->bmConsumerPorts : pdCap->bmProviderPorts;
  const int ports = std::popcount(bitmap);
  if (consumer)
    log.Info("Number of PD Consumer Port Capability Descriptors as given in bmConsumerPorts field = %d.", ports);
  // A mismatch is recorded but does not end the test; the descriptors that are there still get
  // their field checks. Only the provider branch also logs the expected number.
  if (static_cast<uint32_t>(ports) != count) {
    if (consumer) {
      log.Fail("Number of Consumer Port Capability descriptors does not match capability reported in PD Capability "
               "descriptor.");
      log.Assert(kRowConsumerPortCount);
    } else {
      log.Error("Number of Provider Port Capability descriptors does not match capability reported in PD Capability "
                "descriptor.");
      log.Error("There should be %d Provider Port Capability descriptor%s.", ports, ports == 1 ? "" : "s");
      log.Assert(kRowProviderPortCount);
    }
  }
  // This exit has to follow the count comparison. A bitmap that names ports while the set holds no
  // descriptor is then still reported before the test stops.
  if (count == 0) {
    log.Info("%s", kind.notLine);
    return;
  }
  log.Info("%s", kind.retrievingLine);
  const CDescriptorRange::RangeVector descriptors = bos.GetDescriptorsOfType(kind.type);
  // The number actually retrieved is kept apart from count, the number seen in the set, because
  // the two can differ.
  const auto found = static_cast<uint32_t>(descriptors->size());
  log.Info(kind.foundLine, found, found == 1 ? "" : "s");
  // A descriptor counted in the BOS set but cut short at its end is never
  // retrieved: its fields go unchecked, which is no pass.
  if (found < count)
    log.Fail("%u of the %u PD %s Port Capability Descriptors in the BOS set cannot be read whole: the set ends "
             "inside %s.",
             count - found, count, kind.role, count - found == 1 ? "it" : "them");

  // Stands in when no UFP was selected. It is a named local because ufp may refer to it until the
  // end of the loop.
  const CVendorInfoFile empty;
  const CVendorInfoFile& ufp = selection->Ufp() != nullptr ? *selection->Ufp() : empty;
  // For an embedded run all three expectations are false, and the same flag goes to
  // CheckPortCapabilityBit as its last argument. Otherwise two come from the VIF, while Type-C is
  // expected whatever the VIF says.
  const bool batteryCharging = !embedded && VifSays(ufp, "^Port_Battery_Powered$");
  const bool powerDelivery = !embedded && VifSays(ufp, field::kUsbPdSupport);
  const bool typeC = !embedded;
  int number = 0;
  for (const CDescriptorRange& range : *descriptors) {
    log.Info(kind.checkingLine, ++number);
    const CDescriptorRangeIterator at = range.begin();
    // Nothing in this function catches the exception, so a range without a readable byte ends the
    // whole test, not just this descriptor.
    if (at.Readable() == 0) throw KXRunTimeException(kind.nullText);
    // A view of the descriptor's own bytes, limited to what can be read; it is not a copy and
    // depends on the range staying alive.
    const std::span<const uint8_t> held(at.Bytes(), static_cast<size_t>(at.Readable()));
    uint16_t capabilities = 0;
    if (consumer) {
      const auto port = HeldRecord<_USB_PD_CONSUMER_PORT_DESCRIPTOR>(at);
      PrintConsumerPortCapabilityDescriptor(log, &port);
      CheckConsumerFields(log, port);
      capabilities = port.bmCapabilities;
    } else {
      const auto port = HeldRecord<_USB_PD_PROVIDER_PORT_DESCRIPTOR>(at);
      PrintProviderPortCapabilityDescriptor(log, held);
      CheckProviderFields(log, port);
      capabilities = port.bmCapabilities;
    }
    // The number after the expectation is the bit position in bmCapabilities, and it matches the
    // index into rows: 0 for battery charging, 1 for power delivery, 2 for Type-C.
    CheckPortCapabilityBit(log, bos, capabilities, batteryCharging, 0, kind.role, "Battery Charging", kind.rows[0],
                           !embedded);
    CheckPortCapabilityBit(log, bos, capabilities, powerDelivery, 1, kind.role, "Power Delivery", kind.rows[1],
                           !embedded);
    CheckPortCapabilityBit(log, bos, capabilities, typeC, 2, kind.role, "USB Type-C", kind.rows[2], !embedded);
    if (!consumer) {
      // Only the objects that lie wholly inside the descriptor are read.
      uint32_t n = 0;
      // Numbering restarts at 1 for each descriptor. This matters beyond the printout, because
      // LogPowerDataObject applies different reserved-bit rules to object 1.
      for (const uint32_t pdo : HeldPdos(held)) LogPowerDataObject(log, pdo, ++n);
    }
    // The VIF comparison is left out for embedded runs. Otherwise it runs once for each retrieved
    // descriptor and gets the whole BOS rather than the current record.
    if (!embedded) {
      if (consumer)
        CheckConsumerDescriptorConsistency(log, ufp, bos, services);
      else
        CheckProducerDescriptorConsistency(log, ufp, bos);
    }
  }
}

}  // namespace

// Decodes one object by its top two bits and prints each field raw and scaled. For 0x0001912C the
// type is 0, the current is 300 * 10 = 3000 mA and the voltage is 100 * 50 = 5000 mV.
void LogPowerDataObject(PdLog& log, uint32_t pdo, uint32_t number) {
  static const char* const kNames[] = {"Fixed", "Battery", "Variable", "PPS"};
  // Two bits give 0 to 3, so the index into kNames is always in range and the default case below
  // means type 3.
  const uint32_t type = PdoBitsOf(pdo, 31, 30);
  // Both conditions are needed: a first object of another type keeps its ordinary name, and a
  // later Fixed supply is held to the stricter reserved-bit rule.
  const bool first = number == 1 && type == 0;
  log.Info("\nPDO %d : %s Supply:", static_cast<int>(number), first ? "Fixed (Safe 5V)" : kNames[type]);
  switch (type) {
    case 0: {
      log.Info("  Maximum Current: %u (%u mA)", PdoBitsOf(pdo, 9, 0), PdoBitsOf(pdo, 9, 0) * 10);
      log.Info("  Voltage: %u (%u mV)", PdoBitsOf(pdo, 19, 10), PdoBitsOf(pdo, 19, 10) * 50);
      log.Info("  Peak Current: %u (%u%% IOC)", PdoBitsOf(pdo, 21, 20), GetPeakCurrentPercent(PdoBitsOf(pdo, 21, 20)));
      // Bits 24 to 29 carry flags only in the first Fixed object, which leaves 22 and 23 reserved
      // there. In later Fixed objects 22 to 29 are all reserved, so bit 29 alone is an error
      // reported as 128.
      if (first) {
        log.Info("  Unchunked Extended Msgs Supported: %s.", PdoFlag(PdoBitsOf(pdo, 24, 24)));
        log.Info("  Dual Role Data: %s.", PdoFlag(PdoBitsOf(pdo, 25, 25)));
        log.Info("  USB Communications Capable: %s.", PdoFlag(PdoBitsOf(pdo, 26, 26)));
        log.Info("  Unconstrained Power: %s.", PdoFlag(PdoBitsOf(pdo, 27, 27)));
        log.Info("  USB Suspend Supported: %s.", PdoFlag(PdoBitsOf(pdo, 28, 28)));
        log.Info("  Dual Role Power: %s.", PdoFlag(PdoBitsOf(pdo, 29, 29)));
        if (PdoBitsOf(pdo, 23, 22) != 0) {
          log.Error("%s Reserved bits 22-23 are set to %u.  (should be 0)", "Invalid Fixed PDO (Safe 5V): ",
                    PdoBitsOf(pdo, 23, 22));
          log.Assert(kRowSourcePdo);
        }
      } else if (PdoBitsOf(pdo, 29, 22) != 0) {
        log.Error("%s Reserved bits 22-29 are set to %u.  (should be 0)", "Invalid Fixed PDO: ", PdoBitsOf(pdo, 29, 22));
        log.Assert(kRowSourcePdo);
      }
      break;
    }
    // Three ten-bit fields and the type fill all 32 bits of a Battery object, so there is no
    // reserved bit to check. The power unit is 250 mW: a raw 40 prints as 10000 mW.
    case 1:
      log.Info("  Maximum Allowable Power: %u (%u mW)", PdoBitsOf(pdo, 9, 0), PdoBitsOf(pdo, 9, 0) * 250);
      log.Info("  Minimum Voltage: %u (%u mV)", PdoBitsOf(pdo, 19, 10), PdoBitsOf(pdo, 19, 10) * 50);
      log.Info("  Maximum Voltage: %u (%u mV)", PdoBitsOf(pdo, 29, 20), PdoBitsOf(pdo, 29, 20) * 50);
      break;
    case 2:
      log.Info("  Maximum Current: %u (%u mA)", PdoBitsOf(pdo, 9, 0), PdoBitsOf(pdo, 9, 0) * 10);
      log.Info("  Minimum Voltage: %u (%u mV)", PdoBitsOf(pdo, 19, 10), PdoBitsOf(pdo, 19, 10) * 50);
      log.Info("  Maximum Voltage: %u (%u mV)", PdoBitsOf(pdo, 29, 20), PdoBitsOf(pdo, 29, 20) * 50);
      break;
    default: {
      // The fields are narrower and the units coarser than in the other types: a raw current of 60
      // is 3000 mA, and a raw voltage of 110 is 11000 mV.
      log.Info("  Maximum Current: %u (%u mA)", PdoBitsOf(pdo, 6, 0), PdoBitsOf(pdo, 6, 0) * 50);
      log.Info("  Minimum Voltage: %u (%u mV)", PdoBitsOf(pdo, 15, 8), PdoBitsOf(pdo, 15, 8) * 100);
      log.Info("  Maximum Voltage: %u (%u mV)", PdoBitsOf(pdo, 24, 17), PdoBitsOf(pdo, 24, 17) * 100);
      const char* prefix = "Invalid PPS APDO: ";
      // Collects the outcome of the four checks below, so each violation gets its own error line
      // but the row is raised at most once for an object.
      bool bad = false;
      if (PdoBitsOf(pdo, 29, 28) != 0) {
        log.Error("%s unexpected APDO Type value: %u.  (should be 0)", prefix, PdoBitsOf(pdo, 29, 28));
        bad = true;
      }
      if (PdoBitsOf(pdo, 7, 7) != 0) {
        log.Error("%s Reserved bit 7 is not set to 0.", prefix);
        bad = true;
      }
      if (PdoBitsOf(pdo, 16, 16) != 0) {
        log.Error("%s Reserved bit 16 is not set to 0.", prefix);
        bad = true;
      }
      if (PdoBitsOf(pdo, 27, 25) != 0) {
        log.Error("%s Reserved bits 25-27 are set to %u.  (should be 0)", prefix, PdoBitsOf(pdo, 27, 25));
        bad = true;
      }
      if (bad) log.Assert(kRowSourcePdo);
      break;
    }
  }
}

void RunConsumerPortDescriptorTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, CBOSDescriptor& bos,
                                   const DescriptorServices& services) {
  RunPortDescriptorTest(log, kConsumer, ufpVif, embedded, bos, services);
}

void RunProviderPortDescriptorTest(PdLog& log, const CVendorInfoFile* ufpVif, bool embedded, CBOSDescriptor& bos,
                                   const DescriptorServices& services) {
  RunPortDescriptorTest(log, kProvider, ufpVif, embedded, bos, services);
}

}  // namespace plug
