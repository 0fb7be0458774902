// TD 3.2: the Bridge Capability descriptor and the PPM's view of the
// connectors it names.
#include "bridgetests/capability_test.h"

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/config_descriptor.h>
#include <rigservices/test_services.h>
#include <rigservices/xhci_ts_interface.h>

#include "bridge_internal.h"
#include "bridgetests/exports.h"
#include "bridgetests/response_checks.h"

namespace {

// Checks the Bridge Capability descriptor in two passes: first its placement and fields as found
// in the configuration descriptor, then its connector mask against what the PPM answers. The
// exported test reads the descriptors, hands them to the first pass together with a callback for
// the BOS, and goes on to the PPM pass only when the bridge says it supports PPM. A wrong value is
// logged with a numbered row and checking carries on. A failed step that later ones depend on
// throws instead, and the exported test catches it.
constexpr uint8_t kBillboardCapabilityType = 0x0D;
constexpr uint8_t kCapabilityLength = 7;
constexpr uint16_t kBridgeVersion = 0x0100;
// Bits of bmAttributes. Together they fill the low nibble, which is why the checks mask with 0x0F
// and treat whatever remains after a shift by four as reserved. 0x09, for example, is PPM plus
// Billboard with nothing reserved.
constexpr uint8_t kPpm = 0x01, kPam = 0x02, kPfum = 0x04, kBillboard = 0x08;
constexpr uint32_t kErrorBit = kCciError;


// Picks the log status only, so the same line can show a value whether it is right or wrong.
// Callers have to log the numbered row themselves.
TEST_STATUS Judged(bool good) { return good ? TEST_STATUS_INFO : TEST_STATUS_ERROR; }

// Judges one descriptor field by field and does not stop at a wrong one, so a bad length does not
// hide a bad version. The BOS comes last because reading it can fail and end the function early.
void CheckCapabilityFields(CXhciHelper& helper, const checkkit::DescriptorView& d, const CapabilityServices& services) {
  KXLogger* logger = helper.GetLogger();
  const unsigned length = d.Length();
  KXLogger::LogFormatted(logger, Judged(length == kCapabilityLength), "  bLength: %u", length);
  if (length != kCapabilityLength) bridge::LogRow(helper, 9);
  const unsigned type = d.Type();
  KXLogger::LogFormatted(logger, Judged(type == bridge::kBridgeCapabilityType), "  bDescriptorType: 0x%02X", type);
  if (type != bridge::kBridgeCapabilityType) bridge::LogRow(helper, 10);
  const unsigned version = d.U16(2);
  KXLogger::LogFormatted(logger, Judged(version == kBridgeVersion), "  bcdVersion: 0x%04X", version);
  if (version != kBridgeVersion) bridge::LogRow(helper, 11);
  // Bit n stands for connector number n, the numbering the PPM pass also uses. Bit 0 must be
  // clear: 0x0006 names connectors 1 and 2 and passes, while 0x0003 is reported for its lowest
  // bit.
  const uint16_t mask = d.U16(4);
  const bool bit0 = (mask & 1) != 0;
  KXLogger::LogFormatted(logger, Judged(!bit0), "  bmConnectorMask: 0x%04X (bit 0 of bmConnectorMask is %s).",
                         static_cast<unsigned>(mask), bit0 ? "SET" : "NOT set");
  if (bit0) bridge::LogRow(helper, 14);
  const uint8_t attributes = d.U8(6);
  LogBooleanField(helper, "Supports PPM", (attributes & kPpm) != 0);
  LogBooleanField(helper, "Supports PAM", (attributes & kPam) != 0);
  LogBooleanField(helper, "Supports PFUM", (attributes & kPfum) != 0);
  LogBooleanField(helper, "Supports Billboard", (attributes & kBillboard) != 0);
  // Billboard Only means that the low nibble is exactly 0x08, so 0x09 does not count because PPM
  // is set too. Reserved bits are masked off first: 0x18 still counts here and gets its own error
  // further down. Such a bridge must not name connectors, so its mask has to be 0.
  if ((attributes & 0x0F) == kBillboard) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Bridge Under Test is Billboard Only.");
    if (mask != 0) {
      KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Billboard Only Bridge has Connectors: 0x%04X.",
                             static_cast<unsigned>(mask));
      bridge::LogRow(helper, 0);
    }
  } else if ((attributes & kPpm) == 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR,
                           "Neither PPM or Billboard supported.  A USB Type-C\u2122 Bridge must support at least one.");
    bridge::LogRow(helper, 25);
  }
  // 0x19 shifted by four leaves 1 and is logged as 0x1; 0x09 leaves 0 and passes.
  if ((attributes >> 4) != 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "bmAttributes.Reserved: 0x%X.",
                           static_cast<unsigned>(attributes >> 4));
    bridge::LogRow(helper, 19);
  }
  if ((attributes & kBillboard) == 0) return;
  unsigned billboards = 0;
  // An empty callback is treated like a failed read: the fallback value has its top bit set, which
  // makes it negative as a signed 32-bit status and leads to the abort message below.
  const RETURN_CODE read = services.billboardCapabilities ? services.billboardCapabilities(billboards)
                                                          : static_cast<RETURN_CODE>(0x80000000);
  if (read < 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "\nUnable to read BOS Descriptor (status = 0x%08X).", bridge::Code(read));
    return;
  }
  // Reached only after a successful read, so zero means that the BOS holds no Billboard
  // capability, not that it could not be read.
  if (billboards == 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR,
                           "Device Under Test reports Billboard capability in its Bridge Capability Descriptor, but "
                           "is not a Billboard device.");
    bridge::LogRow(helper, 18);
    bridge::LogRow(helper, 487);
  }
}

}  // namespace

// Tests all sixteen positions, bit 0 included, although a set bit 0 is reported as an error by the
// field checks. 0x0006 gives 2, 0x0000 gives 0 and 0xFFFF gives 16.
unsigned CountConnectorBits(uint16_t mask) {
  unsigned count = 0;
  for (unsigned bit = 0; bit < 16; ++bit) count += (mask >> bit) & 1u;
  return count;
}

// Goes over the descriptors twice, once to count and once to judge placement and contents. With
// none it logs the rows and then throws; with several it logs the same rows but still checks each
// one.
void RunBridgeCapabilityChecks(CXhciHelper& helper, const CDescriptorRange& configuration,
                               const CapabilityServices& services) {
  KXLogger* logger = helper.GetLogger();
  const std::vector<checkkit::DescriptorView> all = bridge::DescriptorsOf(configuration);
  unsigned count = 0;
  for (const auto& d : all) count += d.Type() == bridge::kBridgeCapabilityType ? 1 : 0;
  KXLogger::LogFormatted(logger, Judged(count == 1), "%u Bridge Capability Descriptor%s found.", count,
                         bridge::Suffix(count));
  if (count != 1) {
    bridge::LogRow(helper, 6);
    bridge::LogRow(helper, 402);
  }
  if (count == 0) bridge::Throw("No Bridge Capability Descriptors found.");
  // True only when the descriptor just visited was a bridge interface, so the very next one
  // decides the outcome. For interface, capability, endpoint, the capability clears the flag and
  // nothing is reported. For interface, endpoint, capability, row 8 is logged twice: at the
  // endpoint, which took the expected place, and at the capability, which came too late.
  bool afterBridgeInterface = false;
  for (const auto& d : all) {
    // Offset 5 of a standard interface descriptor is bInterfaceClass. The type has to be tested
    // first, since the same offset means something else in other descriptors. Alternate settings
    // have interface descriptors of their own, so each one of the bridge class sets the flag
    // again.
    if (d.Type() == bridge::kInterfaceType && d.U8(5) == bridge::kBridgeClass) {
      afterBridgeInterface = true;
      continue;
    }
    if (d.Type() == bridge::kBridgeCapabilityType) {
      KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "\nFound Bridge Capability Descriptor.");
      if (afterBridgeInterface) {
        KXLogger::LogFormatted(logger, TEST_STATUS_INFO,
                               "Bridge Capability Descriptor immediately follows Bridge Interface Descriptor (as "
                               "expected).");
      } else {
        KXLogger::LogFormatted(logger, TEST_STATUS_ERROR,
                               "Unexpected Bridge Capability Descriptor found (does not immediately follow Bridge "
                               "Interface Descriptor).");
        bridge::LogRow(helper, 8);
      }
      afterBridgeInterface = false;
      CheckCapabilityFields(helper, d, services);
      continue;
    }
    if (afterBridgeInterface) {
      KXLogger::LogFormatted(logger, TEST_STATUS_ERROR,
                             "Did not find Bridge Capability Descriptor immediately following Bridge Interface "
                             "Descriptor.");
      bridge::LogRow(helper, 8);
      afterBridgeInterface = false;
    }
  }
}

// Expects a bridge that supports PPM. Reset, notification enable and Get Capability each throw on
// failure, because the queries after them build on their results. A failed query for a single
// connector only skips that connector.
void RunBridgeCapabilityPpmChecks(CXhciHelper& helper, CBridgeDevWrapper& device, COSPolicyManager& manager) {
  KXLogger* logger = helper.GetLogger();
  SPPMCommonResponse response{};
  const SPPMCommandResult reset = manager.PPMReset(response);
  if (!reset.Succeeded()) {
    LogPPMCommandResult(helper, reset);
    bridge::Throw("PPM Reset Command did not respond correctly. Skipping.");
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Enabling Command Completed notifications.");
  _PPM_NOTIFICATION_ENABLE enable{};
  enable.wMask = 0x0001;
  const SPPMCommandResult enabled = manager.SetNotificationEnable(response, enable);
  if (!enabled.Succeeded()) {
    LogPPMCommandResult(helper, enabled);
    bridge::Throw("Set Notification Enable Command did not respond correctly. Skipping.");
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Getting Bridge Capability data.");
  SFullGetCapabilityResponse capability{};
  const SPPMCommandResult got = manager.GetCapability(capability);
  if (!got.Succeeded()) {
    LogPPMCommandResult(helper, got);
    bridge::Throw("Get Capability Command did not respond correctly. Skipping.");
  }
  const uint16_t mask = device.GetCapabilityDescriptor().bmConnectorMask;
  // A command can succeed as a transfer and still carry an error in its CCI. The reported
  // connector count is not used in that case, but the mask comes from the descriptor, so the loop
  // below runs all the same.
  if ((capability.common.CCI & kErrorBit) != 0) {
    manager.LogErrorStatus();
  } else {
    // Only the low seven bits are taken as the count. The PPM may report more connectors than the
    // descriptor names, but not fewer: 2 reported with mask 0x0002 passes as 1 <= 2, while 1
    // reported with mask 0x0006 fails as 2 > 1.
    const unsigned reported = capability.bNumConnectors & 0x7Fu;
    const unsigned named = CountConnectorBits(mask);
    const TEST_STATUS status = Judged(named <= reported);
    KXLogger::LogFormatted(logger, status, "Get Capabilities Command reports %u Connector%s.", reported,
                           bridge::Suffix(reported));
    KXLogger::LogFormatted(logger, status, "Bridge Capability Descriptor reports %u Connector%s", named,
                           bridge::Suffix(named));
    if (named > reported) bridge::LogRow(helper, 13);
  }
  for (unsigned n = 0; n < 16; ++n) {
    if (((mask >> n) & 1u) == 0) continue;
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "\nCapability descriptor reports Connector with number %u.", n);
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Calling Get Connector Capability Command for Connector %u.", n);
    // Declared inside the loop so that each query starts from a zeroed response and no CCI is
    // carried over from the previous connector.
    SFullGetConnectorCapabilityResponse connector{};
    const SPPMCommandResult result = manager.GetConnectorCapability(connector, static_cast<uint8_t>(n));
    if (!result.Succeeded()) {
      KXLogger::LogFormatted(logger, TEST_STATUS_ABORT,
                             "Get Connector Capability Command did not respond correctly. Skipping.");
      continue;
    }
    if ((connector.common.CCI & kErrorBit) != 0) {
      KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Get Connector Capability Command on Connector %u completed with error.",
                             n);
      bridge::LogRow(helper, 12);
      manager.LogErrorStatus();
    } else {
      KXLogger::LogFormatted(logger, TEST_STATUS_INFO,
                             "Get Connector Capability Command on Connector %u completed successfully.", n);
    }
  }
}

// The descriptor pass runs before the test services interface is looked up, so its findings are
// logged even when the PPM pass cannot start. Both returns go through StopTest, which supplies the
// status.
KX_EXTERN_C TEST_STATUS Bridge_TD_3_02_BridgeCapabilityDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                     uint8_t configIndex, uint8_t /*unused*/,
                                                                     uint8_t otherSpeed) {
  CBridgeXhciHelper helper(context);
  const CExceptionSwitch abortThrows;
  try {
    uint8_t value = 0;
    if (helper.InitializeChapter9Tests(&configIndex, &value, static_cast<tagKX_DEVICE_STATE>(state),
                                       "TD 3.2 Bridge Capability Descriptor Test", bridge::kAnyDeviceType, nullptr) < 0)
      bridge::Throw("Initialization failed.  Aborting test.");
    if (BringDeviceToConfiguredState(helper, configIndex) < 0)
      bridge::Throw("Couldn't reconfigure USB Type-C\u2122 Bridge Under Test.  Aborting test.");
    CConfigDescriptor configuration(helper, configIndex, otherSpeed != 0);
    configuration.SetDevice(helper.GetDevice());
    const RETURN_CODE read = configuration.ReadDescriptors(0);
    if (read < 0)
      bridge::Throw("Couldn't get Full %sConfiguration Descriptor (index = %u, status = 0x%08X).",
                    configuration.OtherSpeed() ? "Other Speed " : "", static_cast<unsigned>(configIndex), bridge::Code(read));
    CapabilityServices services;
    // A callback keeps the BOS from being read unless the descriptor claims Billboard. The count
    // is written only after a successful read, so the caller's value stays untouched on failure.
    services.billboardCapabilities = [&](unsigned& billboards) {
      CBOSDescriptor bos(helper);
      bos.SetDevice(helper.GetDevice());
      const RETURN_CODE rc = bos.ReadDescriptors();
      if (rc >= 0) billboards = bos.Count(kBillboardCapabilityType);
      return rc;
    };
    RunBridgeCapabilityChecks(helper, configuration.GetRange(), services);

    CTSInterface* iface = nullptr;
    try {
      iface = helper.GetTestServices() != nullptr ? helper.GetTestServices()->GetTSInterface() : nullptr;
    } catch (const KXRunTimeException&) {
      iface = nullptr;
    }
    // dynamic_cast yields null for a null pointer as well as for another interface type, so this
    // one test covers missing test services, a lookup that threw and an interface that is not
    // xHCI.
    if (dynamic_cast<CXHCITSInterface*>(iface) == nullptr) bridge::Throw("Internal error: NULL TSInterface.");
    CBridgeDevWrapper device(context, configIndex);
    // Lack of PPM support is a normal end, not an error. No policy manager exists yet, and the
    // closing bridge reset is not run.
    if ((device.GetCapabilityDescriptor().bmAttributes & kPpm) == 0) {
      KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "Bridge Interface does not support PPM.  Skipping.");
      return helper.StopTest();
    }
    COSPolicyManager manager(helper, device, device.GetBridgeInterfaceNumber());
    KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "Calling PPM Reset.");
    // Has its own handler so that a throw in the PPM pass is logged here and the bridge is still
    // reset afterwards. Left to the outer handler, it would skip that reset.
    try {
      RunBridgeCapabilityPpmChecks(helper, device, manager);
    } catch (const KXRunTimeException& e) {
      helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
    }
    bridge::ResetBridgeAtTheEnd(helper, device);
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  } catch (RETURN_CODE code) {
    helper.TranslateTestStatus(code);
  }
  return helper.StopTest();
}
