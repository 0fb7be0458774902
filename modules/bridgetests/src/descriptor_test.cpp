// TD 3.1: the standard descriptors of a USB Type-C bridge.
#include "bridgetests/descriptor_test.h"

#include <algorithm>

#include <benchcore/Logger.h>
#include <corekit/formatting.h>
#include <probeservices/config_descriptor.h>

#include "bridge_internal.h"

using namespace bridge;

namespace {

// Checks the device and configuration descriptors of a bridge, reaching the device only through
// the callbacks in StandardDescriptorsServices. RunStandardDescriptorsChecks initializes, reads
// the device descriptor and then the configuration, and throws if one of these fails; a wrong
// value found later is logged, raises an assertion on the helper, and lets the run go on.
// GetBridgeInterfaces picks the well-formed bridge interfaces through IsBridgeInterface, and
// CheckBridgeInterface then judges their fields. The function checks work on the class byte alone,
// so they also see bridge interfaces that were rejected as malformed.
constexpr uint8_t kHubClass = 0x09;
// Bit 5 of the configuration's bmAttributes.
constexpr uint8_t kRemoteWake = 0x20;
// Serves as a mask in IsBridgeInterface and as the whole expected byte in CheckBridgeInterface:
// attributes of 0x13 pass the first and fail the second.
constexpr uint8_t kInterruptBits = 0x03;
constexpr uint16_t kNotificationPacketSize = 0x40;
constexpr uint8_t kNotificationInterval = 0x04;

using Views = std::vector<checkkit::DescriptorView>;

// A descriptor is what its type says; a field past its bytes reads as 0.
bool IsInterface(const checkkit::DescriptorView& d) { return d.Type() == kInterfaceType; }
bool IsEndpoint(const checkkit::DescriptorView& d) { return d.Type() == kEndpointType; }
// The type is tested first because byte 5 is the class only in an interface descriptor.
bool IsBridgeClassInterface(const checkkit::DescriptorView& d) { return IsInterface(d) && d.U8(5) == kBridgeClass; }

const char* Plural(unsigned count) { return count == 1 ? "" : "s"; }

// Only picks the log level and prints; the caller raises the matching assertion itself. The format
// must hold a single conversion for an unsigned value.
void Judge(KXLogger* logger, bool passed, const char* format, unsigned value) {
  KXLogger::LogFormatted(logger, passed ? TEST_STATUS_INFO : TEST_STATUS_ERROR, format, value);
}

// Step 10: the fields of one bridge interface and of its endpoints.
void CheckBridgeInterface(CBridgeXhciHelper& helper, const Views& run) {
  KXLogger* logger = helper.GetLogger();
  // Needs a run that is not empty. The runs passed in come from GetBridgeInterfaces, so they start
  // with a bridge-class interface and have at least three descriptors.
  const checkkit::DescriptorView& interface = run.front();
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Interface %u:", interface.U8(2));
  const uint8_t cls = interface.U8(5), subclass = interface.U8(6), protocol = interface.U8(7);
  Judge(logger, cls == kBridgeClass, "  Interface class: 0x%02X.", cls);
  if (cls != kBridgeClass) helper.LogBridgeAssert(BRIDGE_INTERFACE_CLASS);
  Judge(logger, subclass == 0, "  Interface subclass: 0x%02X.", subclass);
  if (subclass != 0) helper.LogBridgeAssert(BRIDGE_INTERFACE_SUBCLASS);
  Judge(logger, protocol == 0, "  Interface protocol : 0x%02X.", protocol);
  if (protocol != 0) helper.LogBridgeAssert(BRIDGE_INTERFACE_PROTOCOL);

  // bNumEndpoints, the interface's own claim; the descriptors actually present are counted
  // separately below.
  const unsigned reported = interface.U8(4);
  KXLogger::LogFormatted(logger, reported == 1 ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
                         "  Interface descriptor reports that interface has %u endpoint%s.", reported,
                         Plural(reported));
  // Zero endpoints breaks two rules, so it raises both assertions.
  if (reported != 1) {
    helper.LogBridgeAssert(BRIDGE_ONE_INTERRUPT_ENDPOINT);
    if (reported == 0) helper.LogBridgeAssert(BRIDGE_HAS_ENDPOINT);
  }
  const unsigned found = static_cast<unsigned>(std::count_if(run.begin(), run.end(), IsEndpoint));
  // When both counts agree, the claim has already been judged above and is not reported again.
  // With 1 reported and 2 found, the claim passes and the assertion comes from here; with 2
  // reported and 1 found, this block only adds an informational line.
  if (found != reported) {
    KXLogger::LogFormatted(logger, found == 1 ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
                           "  Found %u endpoint descriptor%s in interface.", found, Plural(found));
    if (found != 1) {
      helper.LogBridgeAssert(BRIDGE_ONE_INTERRUPT_ENDPOINT);
      if (found == 0) helper.LogBridgeAssert(BRIDGE_HAS_ENDPOINT);
    }
  }
  // Endpoints beyond the first are judged too, by the same three values.
  for (const checkkit::DescriptorView& endpoint : run) {
    if (!IsEndpoint(endpoint)) continue;
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Testing endpoint 0x%02X.", endpoint.U8(2));
    const uint8_t attributes = endpoint.U8(3);
    const uint16_t packetSize = endpoint.U16(4);
    const uint8_t interval = endpoint.U8(6);
    // Compares the whole byte, so bits set above the transfer type fail here as well.
    Judge(logger, attributes == kInterruptBits, "    bmAttributes: 0x%02X", attributes);
    if (attributes != kInterruptBits) helper.LogBridgeAssert(BRIDGE_ENDPOINT_INTERRUPT);
    Judge(logger, packetSize == kNotificationPacketSize, "    wMaxPacketSize: 0x%004X", packetSize);
    if (packetSize != kNotificationPacketSize) helper.LogBridgeAssert(BRIDGE_ENDPOINT_PACKET_SIZE);
    Judge(logger, interval == kNotificationInterval, "    bInterval: 0x%004X", interval);
    if (interval != kNotificationInterval) helper.LogBridgeAssert(BRIDGE_ENDPOINT_INTERVAL);
  }
}

// Finds an association anywhere in the run, while the last pass of RunStandardDescriptorsChecks
// wants it at the front.
bool HasAssociation(const Views& function) {
  return std::any_of(function.begin(), function.end(),
                     [](const checkkit::DescriptorView& d) { return d.Type() == kAssociationType; });
}

}  // namespace

const char* GetSpeedName(_USB_DEVICE_SPEED speed) {
  // Switching on the integer lets values outside the list fall to the default.
  switch (static_cast<int32_t>(speed)) {
    case 0: return "Low Speed";
    case 1: return "Full Speed";
    case 2: return "High Speed";
    case 3: return "SuperSpeed";
    case 4: return "SuperSpeedPlus Gen2x1";
    case 5: return "SuperSpeedPlus Gen1x2";
    case 6: return "SuperSpeedPlus Gen2x2";
    default: return "unknown speed";
  }
}

// Decides whether a run is a well-formed bridge interface: interface, capability and interrupt
// endpoint descriptors, in that order. The class is tested first so that other interfaces are
// turned away without an error; after that, each failed check is logged as a problem. It raises no
// assertions, and the caller sees only a smaller count.
bool IsBridgeInterface(CBridgeXhciHelper& helper, const CDescriptorRange& range) {
  KXLogger* logger = helper.GetLogger();
  const Views run = DescriptorsOf(range);
  if (run.empty()) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "Interface has no descriptors.");
    return false;
  }
  if (!IsBridgeClassInterface(run[0])) {
    // Other interfaces are ordinary in a composite device, so this goes out at verbose level only.
    // The member call needs the null check.
    if (logger != nullptr)
      logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr,
                      FormatIndented(KXLogger::GetSimpleBuffer(), ' ', 0,
                                               "Interface %u is not a Bridge Interface.", run[0].U8(2)));
    return false;
  }
  // Must come before run[1] and run[2] are read below.
  if (run.size() < 3) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT,
                           "%u descriptor%s found in Bridge interface: there must be at least 3.",
                           static_cast<unsigned>(run.size()), Plural(static_cast<unsigned>(run.size())));
    return false;
  }
  // Counts over the whole run, so a second capability descriptor after the endpoint is caught too;
  // the position is checked separately.
  const unsigned capabilities = static_cast<unsigned>(std::count_if(
      run.begin(), run.end(), [](const checkkit::DescriptorView& d) { return d.Type() == kBridgeCapabilityType; }));
  if (capabilities != 1) {
    KXLogger::LogFormatted(logger, TEST_STATUS_FAIL,
                           "%u Bridge Capability descriptors found in Bridge interface: there must be precisely 1.",
                           capabilities);
    return false;
  }
  if (run[1].Type() != kBridgeCapabilityType) {
    KXLogger::LogFormatted(logger, TEST_STATUS_FAIL,
                           "Bad descriptor type: %u. The second descriptor should be a Bridge Capability descriptor.",
                           run[1].Type());
    return false;
  }
  if (!IsEndpoint(run[2])) {
    KXLogger::LogFormatted(logger, TEST_STATUS_FAIL,
                           "Bad descriptor type: %u. The third descriptor should be an endpoint descriptor.",
                           run[2].Type());
    return false;
  }
  // The low two bits hold the transfer type, and 3 means interrupt; the remaining bits are left to
  // CheckBridgeInterface.
  if ((run[2].U8(3) & kInterruptBits) != kInterruptBits) {
    KXLogger::LogFormatted(logger, TEST_STATUS_FAIL, "Bad endpoint type: %u. Interrupt endpoint expected.",
                           run[2].U8(3) & kInterruptBits);
    return false;
  }
  return true;
}

// Keeps the configuration's order. A bridge-class interface with, say, only two descriptors is
// dropped, which can bring the count to 0 even though the class is present.
std::vector<CDescriptorRange> GetBridgeInterfaces(CBridgeXhciHelper& helper, const CConfigDescriptor& configuration) {
  std::vector<CDescriptorRange> bridges;
  const CDescriptorRange::RangeVector interfaces = configuration.GetInterfaceList();
  for (const CDescriptorRange& range : *interfaces)
    if (IsBridgeInterface(helper, range)) bridges.push_back(range);
  return bridges;
}

void RunStandardDescriptorsChecks(CBridgeXhciHelper& helper, CConfigDescriptor& configuration,
                                  const StandardDescriptorsServices& services) {
  KXLogger* logger = helper.GetLogger();
  // Has to run first: the caller's initialization may change the configuration index that
  // readConfiguration uses afterwards.
  if (services.initialize() < 0) Throw("Initialization failed.  Aborting test.");

  _USB_DEVICE_DESCRIPTOR device{};
  const RETURN_CODE read = services.deviceDescriptor(device);
  if (read < 0) Throw("Couldn't get Device Descriptor (status = 0x%08X).", static_cast<uint32_t>(read));
  const bool hub = device.bDeviceClass == kHubClass;
  KXLogger::LogFormatted(logger, hub ? TEST_STATUS_ERROR : TEST_STATUS_INFO, "Device %s a hub.",
                         hub ? "is" : "is not");
  if (hub) helper.LogBridgeAssert(BRIDGE_NOT_A_HUB);

  // The remaining checks all draw on this configuration, so a failed read ends the test instead of
  // producing misleading errors.
  const RETURN_CODE readConfiguration = services.readConfiguration(configuration);
  if (readConfiguration < 0)
    Throw("Couldn't get Full %sConfiguration Descriptor (index = %u, status = 0x%08X).",
          configuration.OtherSpeed() ? "Other Speed " : "", configuration.ConfigIndex(),
          static_cast<uint32_t>(readConfiguration));
  const _USB_CONFIGURATION_DESCRIPTOR* header = configuration.GetConfigDescriptor();
  // Without a header the device counts as not supporting Remote Wake.
  const bool wake = header != nullptr && (header->bmAttributes & kRemoteWake) != 0;
  KXLogger::LogFormatted(logger, wake ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Device reports that it %s Remote Wake.",
                         wake ? "supports" : "does not support");
  if (!wake) helper.LogBridgeAssert(BRIDGE_REMOTE_WAKE);

  // Standalone means that the configuration's single interface is of the bridge class; its further
  // layout plays no part. The speed limit below applies only in that case.
  bool standalone = false;
  if (configuration.InterfaceCount() == 1) {
    const Views first = DescriptorsOf(configuration.InterfaceRange(configuration.Begin()).first);
    standalone = !first.empty() && IsBridgeClassInterface(first.front());
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Device %s a Standalone USB Type-C\u2122 Bridge",
                         standalone ? "is" : "is not");
  if (standalone) {
    const _USB_DEVICE_SPEED speed = services.speed();
    // Relies on the enumeration rising with speed: High Speed itself is accepted, SuperSpeed and
    // above are not.
    if (static_cast<int32_t>(speed) > static_cast<int32_t>(UsbHighSpeed)) {
      KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Standalone USB Type-C\u2122 Bridge cannot operate at %s.",
                             GetSpeedName(speed));
      helper.LogBridgeAssert(BRIDGE_STANDALONE_SPEED);
    }
  }

  const std::vector<CDescriptorRange> bridges = GetBridgeInterfaces(helper, configuration);
  const unsigned count = static_cast<unsigned>(bridges.size());
  KXLogger::LogFormatted(logger, count == 1 ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "There %s %u bridge interface%s.",
                         count == 1 ? "is" : "are", count, Plural(count));
  // Two bridge interfaces raise the first two assertions, none at all raises all three.
  if (count != 1) {
    helper.LogBridgeAssert(BRIDGE_ONE_FUNCTION_INTERFACE);
    helper.LogBridgeAssert(BRIDGE_ONE_BRIDGE_INTERFACE);
    if (count == 0) helper.LogBridgeAssert(BRIDGE_HAS_BRIDGE_INTERFACE);
  }

  const CDescriptorRange::RangeVector functions = configuration.GetFunctionList();
  for (const CDescriptorRange& function : *functions) {
    const Views run = DescriptorsOf(function);
    // Skips functions without an association and goes on to the next, unlike the later pass, which
    // ends there.
    if (!HasAssociation(run)) continue;
    for (const checkkit::DescriptorView& d : run) {
      if (!IsBridgeClassInterface(d)) continue;
      KXLogger::LogFormatted(logger, TEST_STATUS_ERROR,
                             "USB Type-C\u2122 Bridge interface is contained in another USB Function.");
      helper.LogBridgeAssert(BRIDGE_ONE_FUNCTION_INTERFACE);
      helper.LogBridgeAssert(BRIDGE_SOLE_INTERFACE_OF_FUNCTION);
    }
  }

  for (const CDescriptorRange& bridge : bridges) CheckBridgeInterface(helper, DescriptorsOf(bridge));

  // The second pass stops at the first function that no association begins.
  for (const CDescriptorRange& function : *functions) {
    const Views run = DescriptorsOf(function);
    // With functions A and C opened by an association and B between them without one, the first
    // pass looks at A and C, this one only at A.
    if (run.empty() || run.front().Type() != kAssociationType) break;
    for (const checkkit::DescriptorView& d : run) {
      if (!IsBridgeClassInterface(d)) continue;
      KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "  Interface %u is not the sole interface within its function.",
                             d.U8(2));
      // The first pass raises this assertion as well, so one offending interface can raise it
      // twice; the line logged here adds the interface number.
      helper.LogBridgeAssert(BRIDGE_SOLE_INTERFACE_OF_FUNCTION);
    }
  }
}
