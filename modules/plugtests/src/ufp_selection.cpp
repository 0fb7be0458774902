// The UFP a descriptor test examines, the BOS read with the PD capability
// presence check, and the PD capability compared with the VIF.
#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <probeservices/bos_descriptor.h>

#include "plugtests/assertions.h"
#include "plugtests/checks.h"

namespace plug {

namespace {

const char* TrueFalse(bool value) { return value ? "TRUE" : "FALSE"; }

// Returns an owned string, so the c_str() taken from it inside a log call stays valid until that
// call has finished.
std::string FieldText(const CVIFField& field) { return field.MakeOutputString().c_str(); }

}  // namespace

// Runs the supplied reader, then decides whether its result can be used. Expected failures come
// back as a code, while contradictory results throw. An empty reader counts as a failed read.
RETURN_CODE ReadBosDescriptor(PdLog& log, CBOSDescriptor& bos, const BosRead& read) {
  const RETURN_CODE rc = read ? read(bos) : kFailed;
  // The version is judged before the read status, so a device that needs no BOS is logged as such
  // and not as a failed request.
  const auto [known, bcdUSB] = bos.BcdUsb();
  if (!known) {
    log.Info("Couldn't get USB version number.");
    return kFailed;
  }
  // The version is binary-coded decimal, hence the hexadecimal print: 0x0200 shows as 2.00 and
  // stops here, 0x0210 goes on.
  if (bcdUSB <= 0x0200) {
    log.Info("DUT supports USB %X.%02X: no BOS Descriptor expected.", bcdUSB >> 8, bcdUSB & 0xFF);
    return kFailed;
  }
  if (rc < 0) {
    log.Info("GET_DESCRIPTOR(BOS) request failed. (status = %08Xh)", static_cast<uint32_t>(rc));
    return rc;
  }
  if (!bos.HasBOS()) throw KXRunTimeException("Internal error: NULL BOS descriptor.");
  // wTotalLength sits in bytes 2 and 3, low byte first: 0x05, 0x01 gives 5 + 256 = 261. With fewer
  // than four bytes the field cannot be read and counts as 0, so a set of one to three bytes ends
  // in the throw below.
  const uint16_t total = static_cast<uint16_t>(bos.Length() >= 4 ? bos.GetRange().Bytes()[2] |
                                                                        bos.GetRange().Bytes()[3] << 8
                                                                  : 0);
  if (total != bos.Length()) {
    ThrowFormattedException<KXRunTimeException>(
        "GET_DESCRIPTOR(BOS) request returned unexpected number of bytes: wTotalLength = %u, bytes returned = %u.",
        static_cast<unsigned>(total), static_cast<unsigned>(bos.Length()));
  }
  return rc;
}

// Returns whether the test may go on. The later steps look at what bos holds and not at the read
// status, so a failed read that leaves bos empty is no failure by itself. Exceptions from the read
// or from a duplicate PD capability pass to the caller; only the VIF lookup is guarded.
bool CheckPdCapabilityPresence(PdLog& log, const std::vector<CVendorInfoFile>& portVifs, int32_t ufpIndex,
                               CBOSDescriptor& bos, const BosRead& read) {
  if (ReadBosDescriptor(log, bos, read) < 0) {
    log.Info("Did not retrieve a BOS Descriptor from Device Under Test.");
  } else {
    log.Info("Retrieved BOS Descriptor from Device Under Test.");
    const uint8_t count = bos.Count(kCapPowerDelivery);
    // The later comparisons work on a single PD capability, so with two or more there is no
    // telling which one to use.
    if (count > 1) {
      ThrowFormattedException<KXRunTimeException>("Unexpected number of PD Capability Descriptors: %u.  Cannot continue.",
                                                  static_cast<unsigned>(count));
    }
    log.Info("Device Under Test has %s PD Capability Descriptor%s.", count == 1 ? "a" : "no", count == 1 ? "" : "s");
    if (count == 1) {
      const auto pdCap = FindPdCapability(bos);
      PrintPDCapabilityDescriptor(log, pdCap ? &*pdCap : nullptr);
    }
  }
  // The length is tested first, so Count is asked here only of a set that holds bytes.
  const bool hasPd = bos.Length() != 0 && bos.Count(kCapPowerDelivery) != 0;
  if (bos.Length() != 0 && !hasPd) {
    static constexpr struct {
      uint8_t type;
      const char* format;
    } kOthers[] = {
        {kCapBatteryInfo, "Device Under Test has %u Battery Info Descriptor%s."},
        {kCapConsumerPort, "Device Under Test has %u Consumer Port Descriptor%s."},
        {kCapProviderPort, "Device Under Test has %u Provider Port Descriptor%s."},
    };
    uint32_t others = 0;
    // Each kind gets its own line, as information when absent and as an error when present. The
    // sum then leads to one failure for all three.
    for (const auto& other : kOthers) {
      const uint32_t count = bos.Count(other.type);
      others += count;
      log.Line(count == 0 ? TEST_STATUS_INFO : TEST_STATUS_ERROR, other.format, count, count == 1 ? "" : "s");
    }
    if (others > 0) {
      log.Fail("If a Device does not have a PD Capability Descriptor, it shall not have any other PD Capability "
               "Descriptors.");
      return false;
    }
  }
  bool allowed = false;
  try {
    const CVendorInfoFile empty;
    const CVendorInfoFile& ufp =
        ufpIndex >= 0 && static_cast<size_t>(ufpIndex) < portVifs.size() ? portVifs[static_cast<size_t>(ufpIndex)]
                                                                          : empty;
    const VifSingleField product = SingleField(ufp, field::kVifProductType);
    const VifSingleField connector = SingleField(ufp, field::kConnectorType);
    // The capability is allowed only if both fields were found, with product type 0 and connector
    // type 2. An absent field gives "not allowed" without an exception, which matters only when
    // the device has the capability.
    allowed = product.second && product.first.GetNumericValue() == 0 && connector.second &&
              connector.first.GetNumericValue() == 2;
  } catch (const KXRunTimeException& e) {
    log.Error("Unable to extract all required fields from VIF.");
    log.Exception(e);
    return false;
  }
  // The rule works one way: a capability the VIF rules out stops the test, but a missing one that
  // the VIF allows does not.
  if (hasPd && !allowed) {
    log.Fail("According to the VIF, Device Under Test should not have a PD Capability Descriptor, but one exists");
    return false;
  }
  return true;
}

// Splits the VIF into ports, picks the first with upstream data, and sets goOn to tell the caller
// whether to continue. The BOS is read here only when checkPresence is set.
UfpSelection SelectUfp(PdLog& log, const CVendorInfoFile& vif, CBOSDescriptor& bos, bool embedded, bool logPowerType,
                       bool checkPresence, const BosRead& read) {
  VifPorts split = SplitVifIntoPorts(log, vif);
  // The count must be taken before the moves below, which take the ports out of split.
  const UfpCount count = CheckUfpCount(log, split.ports, embedded, TEST_STATUS_FAIL, nullptr);
  UfpSelection selection;
  selection.ports = std::move(split.ports);
  selection.vifs = std::move(split.vifs);
  // With no port to choose, ufpIndex keeps its initial value, and neither the power type nor the
  // BOS is looked at.
  if (embedded || count.count == 0) {
    selection.goOn = count.ok;
    return selection;
  }
  for (size_t i = 0; i < selection.ports.size(); ++i) {
    if (selection.ports[i].hasUpstreamData) {
      // The index found in ports is also used on vifs, so the two vectors must keep the same
      // order.
      selection.ufpIndex = static_cast<int32_t>(i);
      break;
    }
  }
  if (logPowerType) {
    // Ufp() is dereferenced without a check, so this relies on the loop above having found a port.
    // A power type that cannot be determined is logged as TS_POWER_NONE.
    const std::optional<TS_POWER_TYPE> type = GetSupportedPowerType(*selection.Ufp(), false);
    LogPowerType(log, type ? *type : TS_POWER_NONE, false, true);
  }
  selection.goOn = checkPresence ? CheckPdCapabilityPresence(log, selection.vifs, selection.ufpIndex, bos, read) : true;
  return selection;
}

// Compares the PD capability with the VIF field by field. Mismatches are logged and raise a row
// but do not stop the run, so 1 means that every step was reached, not that all agreed. The result
// is 0 when an exception reaches the outer handler.
uint32_t CheckPdCapabilityDescriptorConsistency(PdLog& log, const CVendorInfoFile& ufpVif, const CBOSDescriptor& bos,
                                                const DescriptorServices& services) {
  try {
    const auto pdCap = FindPdCapability(bos);
    if (!pdCap) throw KXRunTimeException("Internal Error: NULL PD Cap Descriptor.");
    const uint32_t a = pdCap->bmAttributes;
    const auto bit = [a](uint32_t mask) { return (a & mask) != 0; };

    // Battery charging: a missing field costs only this step.
    try {
      const CVIFField bc = UniqueField(ufpVif, field::kBc12Support);
      const bool supportsBc = bc.GetNumericValue() != 0;
      log.Info("Checking if DUT supports Battery Charging.");
      if (supportsBc != bit(kAttrBatteryCharging)) {
        log.Error("VIF and BOS do not correspond:\n  VIF:  %s\nBOS:\n  bmAttributes.BatteryCharging=%u.",
                  FieldText(bc).c_str(), bit(kAttrBatteryCharging) ? 1u : 0u);
        log.Assert(kRowBatteryChargingBit);
      }
      if (bit(kAttrBatteryCharging)) {
        log.Info("Battery charging supported: checking if DUT supports BC 1.2.");
        // With charging declared in the VIF, any version but 0x0120 is an error. Without it the
        // test turns round: the version 0x0120 itself is the contradiction, and other values pass.
        if (supportsBc == (pdCap->bcdBCVersion != 0x0120)) {
          log.Error("VIF and BOS do not correspond:\n  VIF: %s\n  BOS: BC Version=0x%04X.", FieldText(bc).c_str(),
                    pdCap->bcdBCVersion);
          log.Assert(kRowBcVersion);
        }
      }
    } catch (const KXRunTimeException& e) {
      log.Exception(e);
    }

    // Type-C current: likewise.
    try {
      const CVIFField connector = UniqueField(ufpVif, field::kConnectorType);
      // The throw goes to the handler just below, so a wrong connector type is logged, the Type-C
      // current bit is skipped, and the comparison continues with PD support.
      if (connector.GetNumericValue() != 2) {
        ThrowFormattedException<KXRunTimeException>(
            "Invalid Connector Type: %u (PDUSB Certification is only offered for devices with a USB Type-C Upstream "
            "Facing Port.)",
            connector.GetNumericValue());
      }
      log.Info("Checking if DUT Supports Type-C current.");
      // The connector is known to be Type-C at this point, so only a clear bit can be wrong; that
      // is why the message has a fixed "FALSE".
      if (!bit(kAttrTypeCCurrent)) {
        log.Error("VIF and BOS do not correspond:\n  VIF: %s\n  BOS: Supports Type-C Current=%s.",
                  FieldText(connector).c_str(), "FALSE");
        log.Assert(kRowTypeCCurrentBit);
      }
    } catch (const KXRunTimeException& e) {
      log.Exception(e);
    }

    // From here on there is no local handler: a field that UniqueField cannot deliver ends the
    // whole comparison with 0.
    const CVIFField pdSupport = UniqueField(ufpVif, field::kUsbPdSupport);
    const bool supportsPd = pdSupport.GetNumericValue() != 0;
    log.Info("Checking if DUT Supports PD.");
    if (supportsPd != bit(kAttrPowerDelivery)) {
      log.Error("VIF and BOS do not correspond:\n  VIF: %s\n  BOS: Supports PD=%s.", FieldText(pdSupport).c_str(),
                TrueFalse(bit(kAttrPowerDelivery)));
      log.Assert(kRowPowerDeliveryBit);
    }

    uint32_t revision = 0;
    // Stricter than supportsPd. A value of 2 counts as PD support for the bit above, yet takes the
    // state machine branch below.
    const bool pdDevice = pdSupport.GetNumericValue() == 1;
    if (pdDevice) {
      const CVIFField rev = UniqueField(ufpVif, field::kPdSpecificationRevision);
      revision = rev.GetNumericValue();
      log.Info("Checking if DUT is a PD 2.0 Device.");
      // Each test demands agreement in both directions. Revision 1 with 0x0300 in the BOS fails
      // this one and the next, raising the row twice; a revision other than 1 or 2 fails only if
      // the BOS says 0x0200 or 0x0300.
      if ((revision == 1) != (pdCap->bcdPDVersion == 0x0200)) {
        log.Error("VIF and BOS do not correspond:\n  VIF:  %s\n  BOS: PD Spec Revision=0x%04X.", FieldText(rev).c_str(),
                  pdCap->bcdPDVersion);
        log.Assert(kRowPdVersion);
      }
      log.Info("Checking if DUT is a PD 3.0 Device.");
      if ((revision == 2) != (pdCap->bcdPDVersion == 0x0300)) {
        log.Error("VIF and BOS do not correspond:\n  VIF:  %s\n  BOS: PD Spec Revision=0x%04X.", FieldText(rev).c_str(),
                  pdCap->bcdPDVersion);
        log.Assert(kRowPdVersion);
      }

      const CVIFField portType = UniqueField(ufpVif, field::kPdPortType);
      const uint32_t pt = portType.GetNumericValue();
      log.Info("Is DUT a Consumer?");
      // Only port type 3 expects the consumer bit clear, and only type 0 expects the provider bit
      // clear. Values 1 and 2 therefore require both bits.
      if ((pt != 3) != bit(kAttrConsumer)) {
        log.Error("VIF and BOS do not correspond:\n  VIF: %s\n  BOS: Consumer=%s.", FieldText(portType).c_str(),
                  TrueFalse(bit(kAttrConsumer)));
        log.Assert(kRowConsumerBit);
      }
      log.Info("Is DUT a Provider?");
      if ((pt != 0) != bit(kAttrProvider)) {
        log.Error("VIF and BOS do not correspond:\n  VIF: %s\n  BOS: Provider=%s.", FieldText(portType).c_str(),
                  TrueFalse(bit(kAttrProvider)));
        log.Assert(kRowProviderBit);
      }

      const CVIFField unconstrained = UniqueField(ufpVif, field::kUnconstrainedPower);
      log.Info("Checking if DUT uses AC Power.");
      if ((unconstrained.GetNumericValue() == 1) != bit(kAttrAcSupply)) {
        log.Error("VIF and BOS do not correspond:\n  VIF: %s\n  BOS: bmAttributes.bmPowerSource.UsesACPower=%s.",
                  FieldText(unconstrained).c_str(), TrueFalse(bit(kAttrAcSupply)));
        log.Assert(kRowAcSupply);
      }

      const CVIFField vbus = UniqueField(ufpVif, field::kTypeCPowerSource);
      log.Info("Checking if DUT uses Vbus.");
      // Any nonzero power source expects the Vbus bit, unlike the AC check above, which accepts
      // only the value 1.
      if ((vbus.GetNumericValue() != 0) != bit(kAttrUsesVbus)) {
        log.Error("VIF and BOS do not correspond:\n  VIF: %s\n  BOS: bmAttributes.bmPowerSource.UsesVbus=%s.",
                  FieldText(vbus).c_str(), TrueFalse(bit(kAttrUsesVbus)));
        log.Assert(kRowUsesVbus);
      }
    } else {
      const CVIFField machine = UniqueField(ufpVif, field::kTypeCStateMachine);
      const uint32_t sm = machine.GetNumericValue();
      log.Info("Can DUT act as a Type-C SNK?");
      // The state machine value 0 expects provider only, 1 expects consumer only, and any other
      // value expects both. The numbering differs from the port type's, where 0 rules out the
      // provider.
      if ((sm != 0) != bit(kAttrConsumer)) {
        log.Error("VIF and BOS do not correspond:\n  VIF: %s\n  BOS: Consumer=%s.", FieldText(machine).c_str(),
                  TrueFalse(bit(kAttrConsumer)));
        log.Assert(kRowConsumerBit);
      }
      log.Info("Can DUT act as a Type-C SRC?");
      if ((sm != 1) != bit(kAttrProvider)) {
        log.Error("VIF and BOS do not correspond:\n  VIF: %s\n  BOS: Provider=%s.", FieldText(machine).c_str(),
                  TrueFalse(bit(kAttrProvider)));
        log.Assert(kRowProviderBit);
      }
    }

    const uint32_t declared = NumBatteries(a);
    // Starts from the BOS figure, so if neither the VIF nor a prompt supplies a number, the count
    // check agrees and only the battery bit is compared with it.
    uint64_t count = declared;
    const char* label = "User reports";
    // revision stays 0 unless the VIF declares a PD device, so the battery fields are required
    // only for revision 2. Other devices depend on the user's answer.
    if (pdDevice && revision == 2) {
      label = "VIF";
      count = VifNumber(UniqueField(ufpVif, field::kNumFixedBatteries)) +
              VifNumber(UniqueField(ufpVif, field::kNumSwappableBatterySlots));
    } else if (services.integer) {
      // The prompt is preset with the BOS figure; an answer left unchanged agrees with the
      // descriptor.
      uint32_t answer = declared;
      services.integer("How many batteries does the Device Under Test have?", "Number of batteries:", answer);
      count = answer;
    }
    log.Info("Checking if DUT uses batteries.");
    // Presence and number are checked separately. With the battery bit set, a BOS count of 2 and a
    // real count of 1, this test passes and only the next one fails.
    if ((count != 0) != bit(kAttrBattery)) {
      log.Error("%s and BOS do not correspond:\n  %s: %s\n  BOS: bmAttributes.bmPowerSource.UsesBatteries=%s.", label,
                label, count != 0 ? "has batteries" : "does not have batteries", TrueFalse(bit(kAttrBattery)));
      log.Assert(kRowBattery);
    }
    log.Info("Checking number of batteries DUT uses.");
    if (count == declared) {
      log.Info("DUT has %u batter%s.", declared, declared == 1 ? "y" : "ies");
    } else {
      log.Error("%s and BOS do not correspond:\n  %s: %llu batter%s\n  BOS: bmAttributes.BatteryCount=%u.", label,
                label, static_cast<unsigned long long>(count), count == 1 ? "y" : "ies", declared);
      log.Assert(kRowNumBatteries);
    }
    return 1;
  } catch (const KXRunTimeException& e) {
    // The exception text gives the cause, and the failure after it sets the verdict, since the
    // comparison could not be completed.
    log.Exception(e);
    log.Fail("The VIF does not match the PD Capabilities Descriptor for the Device Under Test.");
    return 0;
  }
}

}  // namespace plug
