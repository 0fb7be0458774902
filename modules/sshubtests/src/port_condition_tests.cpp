// TD 10.24 (the operator's inaccessible ports against DeviceRemovable),
// TD 10.26 and TD 10.27 (the speed and lanes of a Gen 2 hub's downstream
// links against its own SuperSpeedPlus capability), TD 10.28 (the extended
// port status only when asked for) and the utility that puts downstream
// ports into U3.
#include <array>

#include <corekit/exceptions.h>

#include "format.h"
#include "wire.h"
#include "sshubtests/port_condition_tests.h"
#include "sshubtests/upstream_link.h"

namespace sshub {

namespace {

constexpr uint8_t kExtPortStatus = 2;
// An extended answer carries four bytes of ordinary port status and change bits, then the four
// extended bytes. ReadExtendedPortStatus therefore reads its word at offset 4.
constexpr uint16_t kExtStatusBytes = 8;
constexpr uint8_t kBosType = 0x0F;
constexpr uint8_t kDeviceCapabilityType = 0x10;
constexpr uint8_t kSuperSpeedPlusCapability = 0x0A;
// Attribute i starts at byte 12 + 4 * i of the capability, after the fixed fields. A capability
// shorter than 12 bytes is passed over.
constexpr uint32_t kFirstAttributeOffset = 12;
// This is the exponent code for gigabits per second. A mantissa of 5 or 10 means a Gen 1 or Gen 2
// rate only together with this exponent, so the speed checks compare both.
constexpr uint32_t kGbPerSecond = 3;
constexpr uint32_t kGen1Mantissa = 5;
constexpr uint32_t kGen2Mantissa = 10;
constexpr int kGen2CapableKind = 2;
constexpr int kGen1OnlyKind = 1;
constexpr uint32_t kSuperSpeed = 3;

// The argument means marked as inaccessible, so true yields the negative wording.
const char* Accessibility(bool marked) { return marked ? "is not accessible" : "is accessible"; }

// The caller must ensure that offset + 3 lies inside the span, because the indexing is unchecked.
// Each byte is widened before its shift so that a top byte of 0x80 or more does not land in the
// sign bit of an int. Bytes B1 40 0A 00 give 0x000A40B1.
uint32_t ReadLe32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// These helpers split one sublink speed attribute. For 0x000A40B1 the ID is 1, bit 7 is set so it
// describes Tx, the exponent is 3 and the mantissa is 10, which makes a 10 Gb/s transmit rate.
uint32_t AttributeId(uint32_t attribute) { return attribute & 0xF; }
bool AttributeTx(uint32_t attribute) { return (attribute & 0x80) != 0; }
uint32_t AttributeExponent(uint32_t attribute) { return (attribute >> 4) & 0x3; }
uint32_t AttributeMantissa(uint32_t attribute) { return attribute >> 16; }
std::string AttributeSpeed(uint32_t attribute) {
  return FormatSpeed(AttributeMantissa(attribute), AttributeExponent(attribute));
}

// Both lane counts are zero-based: a field of 0 means one lane. An extended status of 0x1100 gives
// 1 for Rx and 1 for Tx, so two lanes each way.
uint32_t RxLanes(uint32_t ext) { return (ext >> 8) & 0xF; }
uint32_t TxLanes(uint32_t ext) { return (ext >> 12) & 0xF; }

// The hub's BOS set; an unreadable one ends the test.
std::vector<uint8_t> ReadBos(const std::function<RETURN_CODE(std::vector<uint8_t>&)>& read, const char* format) {
  std::vector<uint8_t> set;
  // Negative codes count as errors here. The format must take exactly one 32-bit value. A set that
  // is merely short gets through, and SuperSpeedPlusCapability limits its walk to the bytes held.
  if (const RETURN_CODE result = read(set); result < 0) ThrowRunTime(format, static_cast<uint32_t>(result));
  return set;
}

// Two outcomes must stay apart: an unreadable BOS throws, while a readable one without the
// capability returns false, which lets the callers skip the test instead of failing it.
bool HasSuperSpeedPlus(const std::function<RETURN_CODE(std::vector<uint8_t>&)>& read) {
  return SuperSpeedPlusCapability(ReadBos(read, "Unable to read BOS descriptors. (Error = 0x%08X)")).has_value();
}

}  // namespace

// ---- TD 10.24 ----

void RunInaccessiblePortTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const InaccessibleServices& s,
                             uint16_t inaccessible) {
  if (!s.isHub) ThrowRunTime("Device Under Test is not a hub.");
  uint8_t ports = 0;
  uint16_t characteristics = 0;
  uint16_t removable = 0;
  if (s.hubDescriptor(ports, characteristics, removable) < 0) ThrowRunTime("Couldn't get Hub descriptor.");
  log.Info("Number of ports: %u.", static_cast<uint32_t>(ports));
  // The operator's mask keeps port 1 in bit 0, but DeviceRemovable keeps port p in bit p, with bit
  // 0 unused. The shift lines them up so one index serves both: ports 1 and 3 go from 0x0005 to
  // 0x000A.
  const uint16_t user = static_cast<uint16_t>(inaccessible << 1);
  // Bit 2 declares a compound device, one with devices built in. When it is set, a device on an
  // inaccessible port is expected and needs no probing.
  const bool compound = (characteristics & 0x4) != 0;
  const char* const kMarked = "is marked as inaccessible and has a device attached";
  const char* const kCompound = "The Compound Device bit (bit 2 of wHubCharacteristics) should be set.";
  for (uint32_t p = 1; p <= ports; ++p) {
    const bool u = GetMaskBits(user, p, 1) != 0;
    const bool d = GetMaskBits(removable, p, 1) != 0;
    const int n = static_cast<int>(p);
    // Agreement in either direction is only logged. If only the user marks the port, the result is
    // a warning; if only the descriptor marks it, the test fails.
    if (u == d) {
      log.Info("Port %d: User and Hub Descriptor claim port %s.", n, Accessibility(u));
    } else if (u) {
      status.Warn();
      log.Warning("Port %d: User claims that port %s, hub descriptor claims that port %s.", n, Accessibility(true),
                  Accessibility(false));
    } else {
      status.Fail();
      log.Error("Port %d: User claims that port %s, hub descriptor claims that port %s.", n, Accessibility(false),
                Accessibility(true));
    }
    // The probe below looks for a device on a marked port of a hub that does not declare itself
    // compound. Ports that neither source marks are left alone. This skip has to follow the
    // comparison above, which applies to all ports.
    if (compound || (!u && !d)) continue;
    if (!s.hasPort(static_cast<uint8_t>(p))) {
      log.AbortLine("Couldn't get port object for port %u.  Going on to next one.", p);
      continue;
    }
    // A false result is taken as an empty port. That is consistent with a clear compound bit, so
    // nothing more is reported for it.
    if (!s.reEnumerate(static_cast<uint8_t>(p))) {
      log.Info("No device attached to port %u.", p);
      continue;
    }
    log.Info("Device attached to inaccessible port %u.", p);
    // At least one of the two marks is set once this point is reached, so the last branch means
    // that the descriptor alone claims the port.
    if (u && d) {
      log.Warning("Port %u %s.  %s", p, kMarked, kCompound);
    } else if (u) {
      log.Warning("User claims that port %u %s.  %s", p, kMarked, kCompound);
    } else {
      log.Warning("Hub descriptor's DeviceRemovable bit claims that port %u %s.  %s", p, kMarked, kCompound);
    }
  }
  // The worst result decides: a failure or abort outranks a warning, and zero means there is
  // nothing to assert. Working it out after the loop raises each assertion once per run instead of
  // once per port.
  const TEST_STATUS severity = status.Failed() || status.Aborted() ? TEST_STATUS_FAIL
                               : (status.Value() & TEST_STATUS_WARNING) != 0 ? TEST_STATUS_WARNING
                                                                             : 0;
  if (severity != 0) {
    log.AssertUsb3(severity, 872);
    log.AssertUsb3(severity, 873);
  }
}

// ---- the SuperSpeedPlus capability ----

std::optional<SublinkAttributes> SuperSpeedPlusCapability(std::span<const uint8_t> bos) {
  // The set ends at its wTotalLength or at the bytes held, whichever is first.
  if (bos.size() < 5 || bos[1] != kBosType) return std::nullopt;
  // For example, length bytes 2A 00 announce 42 bytes; if 30 are held, the walk stops at 30.
  const size_t total = std::min<size_t>(bos.size(), static_cast<size_t>(bos[2] | bos[3] << 8));
  // The first descriptor follows the BOS header, whose own length is in byte 0.
  size_t offset = bos[0];
  // Three bytes must remain, because the length, the descriptor type and the capability type are
  // read below before the descriptor is known to match.
  while (offset + 3 <= total) {
    const size_t length = bos[offset];
    // A length of 0 would keep the walk on the same spot forever, and one that runs past the end
    // would take the reads below out of bounds. Either ends the search.
    if (length < 2 || offset + length > total) break;
    // The minimum of 12 bytes also covers the four-byte read at offset 4. A shorter descriptor of
    // the same type is stepped over and the search goes on.
    if (bos[offset + 1] == kDeviceCapabilityType && length >= 12 && bos[offset + 2] == kSuperSpeedPlusCapability) {
      const std::span<const uint8_t> capability = bos.subspan(offset, length);
      SublinkAttributes found;
      // The low five bits hold the number of attributes minus one, so a value of 3 means 4
      // attributes and the count runs from 1 to 32.
      const uint32_t count = (ReadLe32(capability, 4) & 0x1F) + 1;
      // Only the attributes that lie inside the capability: SSAC may claim more.
      for (uint32_t i = 0; i < count; ++i) {
        const size_t at = kFirstAttributeOffset + 4u * i;
        // With a capability of 20 bytes the attributes at 12 and 16 fit, and the one at 20 would
        // end at 24, so the loop stops with two.
        if (at + 4 > capability.size()) break;
        found.attributes.push_back(ReadLe32(capability, at));
      }
      // The first matching capability is the answer, even if no attribute fitted inside it.
      // Callers then see a present capability with an empty list, and their lookups find nothing.
      return found;
    }
    offset += length;
  }
  return std::nullopt;
}

// The result is a position in the list, or kNoAttribute. Rx and Tx entries may share an ID, so
// both ID and direction must match, and the first such entry is taken. The capability parser
// yields at most 32 entries, so the position fits in a byte.
uint8_t FindSublinkAttribute(const SublinkAttributes& capability, uint32_t id, bool tx) {
  for (size_t i = 0; i < capability.attributes.size(); ++i) {
    const uint32_t attribute = capability.attributes[i];
    if (AttributeId(attribute) == id && AttributeTx(attribute) == tx) return static_cast<uint8_t>(i);
  }
  return kNoAttribute;
}

// ---- TD 10.26, TD 10.27 ----

uint32_t ReadExtendedPortStatus(const HubAccess& hub, uint8_t port) {
  std::array<uint8_t, kExtStatusBytes> bytes{};
  // Bounded: a hub that never answers ends the test instead of the suite.
  RETURN_CODE result = SendPortRequest(hub, kPortRequestTimeoutMs, bytes, port, kExtPortStatus, kExtStatusBytes);
  // Eight bytes or nothing: a short answer leaves no extended status to judge.
  result = checkkit::RequireBytes(result, kExtStatusBytes);
  if (result < 0) {
    ThrowRunTime("Extended GetPortStatus() failed on port %u. (Error = 0x%08X)", static_cast<uint32_t>(port),
                 static_cast<uint32_t>(result));
  }
  // Bytes 0 to 3 are the ordinary status and change bits, which this function leaves aside.
  return ReadLe32(bytes, 4);
}

namespace {

bool CheckGen1LinkSpeed(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint32_t attribute) {
  // Exponent and mantissa must both match: 5 with the megabit exponent is not a Gen 1 rate. The
  // return value lets CheckGen1Link tell a good match from a match at the wrong speed.
  if (AttributeExponent(attribute) == kGbPerSecond && AttributeMantissa(attribute) == kGen1Mantissa) {
    log.Info("  Link speed: %s", AttributeSpeed(attribute).c_str());
    return true;
  }
  status.Fail();
  log.Error("Unexpected link speed: %s (expected %s).", AttributeSpeed(attribute).c_str(),
            FormatSpeed(kGen1Mantissa, kGbPerSecond).c_str());
  log.AssertUsb3(391);
  return false;
}

void CheckSublinkSpeed(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const SublinkAttributes& capability,
                       uint8_t index, uint32_t mantissa, bool tx) {
  const char* direction = tx ? "Tx" : "Rx";
  // One assertion per direction covers both a missing attribute and a wrong speed.
  const uint32_t tag = tx ? 985 : 984;
  // The index comes from FindSublinkAttribute and may be kNoAttribute, so it has to be checked
  // before it is used. The failure is recorded without a throw, so the caller still gets to judge
  // the other direction.
  if (index == kNoAttribute || index >= capability.attributes.size()) {
    status.Fail();
    log.Info("Couldn't find %s sublink speed attributes", direction);
    log.AssertUsb3(tag);
    return;
  }
  const uint32_t attribute = capability.attributes[index];
  if (AttributeExponent(attribute) == kGbPerSecond && AttributeMantissa(attribute) == mantissa) {
    log.Info("  %s Link speed: %s", direction, AttributeSpeed(attribute).c_str());
    return;
  }
  status.Fail();
  log.Error("Unexpected %s link speed: %s (expected %s).", direction, AttributeSpeed(attribute).c_str(),
            FormatSpeed(mantissa, kGbPerSecond).c_str());
  log.AssertUsb3(tag);
}

const SublinkAttributes RequireCapability(std::span<const uint8_t> bos) {
  std::optional<SublinkAttributes> capability = SuperSpeedPlusCapability(bos);
  // OpenGen2Test has already found this capability once, but the tests read the BOS again later.
  // Its absence at that point is an error that ends the test, not a reason to skip.
  if (!capability) {
    ThrowRunTime("Hub Under Test supports Gen2 but does not have a SuperSpeedPlus Device Capability Descriptor.");
  }
  return *capability;
}

// The device below the port, enumerated again: whether it is Gen 2 capable.
bool EnumerateBelow(checkkit::TestStatusWord& status, checkkit::CheckLog& log, const Gen2Services& s, uint8_t port) {
  if (!s.hasPort(port)) ThrowRunTime("Unable to get port object %d.", static_cast<int>(port));
  // The result has three states: empty means the device did not enumerate, false means it did but
  // is not Gen 2 capable, and true means it is.
  const std::optional<bool> gen2 = s.reEnumerate(port);
  if (!gen2) {
    // The failure and its assertion are recorded before the throw, since the throw leaves this
    // function at once.
    status.Fail();
    log.AssertUsb3(391);
    ThrowRunTime("Downstream Device failed to enumerate as Enhanced SuperSpeed.");
  }
  return *gen2;
}

// The opening steps of both tests: false when the test is skipped.
bool OpenGen2Test(checkkit::CheckLog& log, const Gen2Services& s, uint8_t& port, uint8_t portArgument, uint8_t ports,
                  uint16_t inaccessible) {
  // The chosen port is written to the caller's variable first, because the rest of the test uses
  // it. The checks then run from cheap to costly, and the BOS is read only for an accessible port
  // of a hub.
  port = s.selectPort(portArgument, ports);
  RequireSelectedPort(port, ports);
  if (PortMarked(inaccessible, port)) {
    log.Info("User reports that port %u is inaccessible.  Skipping this test.", static_cast<uint32_t>(port));
    return false;
  }
  if (!s.isHub) ThrowRunTime("Device Under Test is not a hub.");
  if (!HasSuperSpeedPlus(s.hubBos)) {
    log.Info("Hub Under Test does does not support operation at Gen2 speed.  Exiting.");
    return false;
  }
  return true;
}

// Builds the mask that asks for a device on this one port. A mask of 0 asks for none.
uint16_t OnlyPort(uint8_t port) {
  uint16_t wanted = 0;
  SetMaskBit(wanted, port);
  return wanted;
}

void Configure(const Gen2Services& s, uint16_t wanted, uint16_t inaccessible, int kind) {
  // A negative answer is taken as the operator giving up, so it ends the test instead of failing a
  // check.
  if (s.deviceConfiguration(wanted, inaccessible, kind) < 0) ThrowRunTime("Aborted by user.");
}

}  // namespace

void CheckGen1Link(checkkit::CheckLog& log, checkkit::TestStatusWord& status, std::span<const uint8_t> bos,
                   uint32_t extStatus) {
  // The two lowest nibbles name the attributes in use: an extended status of 0x54 selects Rx ID 4
  // and Tx ID 5, with one lane each way.
  const uint32_t rxId = extStatus & 0xF;
  const uint32_t txId = (extStatus >> 4) & 0xF;
  const SublinkAttributes capability = RequireCapability(bos);
  bool rxFound = false;
  bool txFound = false;
  bool rxGood = false;
  bool txGood = false;
  for (const uint32_t attribute : capability.attributes) {
    // Attributes listed after both directions have been matched have no influence on the result.
    if (rxFound && txFound) break;
    if (AttributeId(attribute) == rxId && !AttributeTx(attribute)) {
      rxFound = true;
      log.Info("Found matching Rx Sublink Speed Attr.");
      if (CheckGen1LinkSpeed(log, status, attribute)) {
        log.Info("Rx Connection is operating at Enhanced SuperSpeed Gen 1 (as expected).");
        rxGood = true;
      }
    } else if (AttributeId(attribute) == txId && AttributeTx(attribute)) {
      txFound = true;
      log.Info("Found matching Tx Sublink Speed Attr.");
      if (CheckGen1LinkSpeed(log, status, attribute)) {
        log.Info("Tx Connection is operating at Enhanced SuperSpeed Gen 1 (as expected).");
        txGood = true;
      }
    }
  }
  // The flag stays false both when no Rx attribute carried the ID and when one did at another
  // speed, so either case ends up here. The Tx check below works the same way.
  if (!rxGood) {
    status.Fail();
    log.Error("Rx Connection is not operating at Enhanced SuperSpeed Gen 1.");
  }
  if (!txGood) {
    status.Fail();
    log.Error("Tx Connection is not operating at Enhanced SuperSpeed Gen 1.");
  }
  // A Gen 1 link runs on a single lane, so both zero-based fields must be 0. A status of 0x1100 is
  // reported twice as value 1, two lanes.
  const uint32_t lanes[2] = {RxLanes(extStatus), TxLanes(extStatus)};
  for (int i = 0; i < 2; ++i) {
    const char* direction = i == 0 ? "Rx" : "Tx";
    if (lanes[i] != 0) {
      status.Fail();
      log.Error("Unexpected %s Lane Count field value: %u (%u lanes).  Should be 0 (1 lane).", direction, lanes[i],
                lanes[i] + 1);
    } else {
      log.Info("%s Lane Count field value: 0 (1 lane).", direction);
    }
  }
  // This looks at the whole status word, so several failures still raise the assertion once, and a
  // failure recorded before this call raises it too.
  if (status.Failed() || status.Aborted()) log.AssertUsb3(386);
}

void CheckDownstreamPortSpeed(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const Gen2Services& s,
                              uint8_t port, uint32_t generation) {
  // The same steps serve both generations; only the expected mantissa differs, 10 for Gen 2 and 5
  // for Gen 1.
  const uint32_t mantissa = generation == 2 ? kGen2Mantissa : kGen1Mantissa;
  const uint32_t ext = ReadExtendedPortStatus(s.hub, port);
  // The lane counts and IDs occupy the low 16 bits, and the upper half must read as zero. Like the
  // lane checks below, a failure here is recorded and the test goes on, so one run reports all of
  // them.
  if (const uint32_t reserved = ext >> 16; reserved != 0) {
    status.Fail();
    log.Error("Non-zero Reserved field: %u.", reserved);
    log.AssertUsb3(988);
  }
  const uint32_t rx = RxLanes(ext);
  const uint32_t tx = TxLanes(ext);
  if (rx >= 2) {
    status.Fail();
    log.Error("Invalid Rx Lane Count on port %u: %u. (should be 0 (one lane) or 1 (two lane))",
              static_cast<uint32_t>(port), rx);
    log.AssertUsb3(986);
  }
  if (tx >= 2) {
    status.Fail();
    log.Error("Invalid Tx Lane Count on port %u: %u. (should be 0 (one lane) or 1 (two lane))",
              static_cast<uint32_t>(port), tx);
    log.AssertUsb3(987);
  }
  // Range checks alone would accept Rx 0 with Tx 1, each valid by itself, so equality is tested
  // separately.
  if (rx != tx) {
    status.Fail();
    log.Error("Lane count mismatch: Rx Count = %u, Tx Count = %u.", rx, tx);
    log.AssertUsb3(10);
  }
  const std::vector<uint8_t> bos = ReadBos(s.hubBos, "Couldn't get BOS Descriptor for Hub Under Test. (Error = 0x%08X)");
  const bool gen2 = EnumerateBelow(status, log, s, port);
  // The attached device has to suit the expected speed. With generation 1, a Gen 2 capable device
  // could link at 10 Gb/s and fail the hub for the wrong reason, so a mismatch stops the test.
  if (gen2 != (generation == 2)) {
    ThrowRunTime("Downstream device on port %u must be Gen %u capable.", static_cast<uint32_t>(port), generation);
  }
  const SublinkAttributes capability = RequireCapability(bos);
  // Rx uses the lowest nibble of the extended status and Tx the next one. The last argument picks
  // the direction, so one ID used both ways still finds two separate entries.
  const uint8_t rxIndex = FindSublinkAttribute(capability, ext & 0xF, false);
  const uint8_t txIndex = FindSublinkAttribute(capability, (ext >> 4) & 0xF, true);
  CheckSublinkSpeed(log, status, capability, rxIndex, mantissa, false);
  CheckSublinkSpeed(log, status, capability, txIndex, mantissa, true);
}

void RunGen1UpstreamTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const Gen2Services& s,
                         uint8_t portArgument, uint8_t ports, uint16_t inaccessible) {
  uint8_t port = 0;
  if (!OpenGen2Test(log, s, port, portArgument, ports, inaccessible)) return;
  if (!s.onRootPort()) {
    log.Info("Hub Under Test is not connected to a host controller.  This test requires that Hub Under Test be "
             "connected directly to a host controller.");
    return;
  }
  // This test needs the hub's upstream link at Gen 1, so a faster hub is skipped.
  // RunGen2DownstreamTest has the opposite condition.
  if (s.hubSpeed() > kSuperSpeed) {
    log.Info("Device Under Test currently running at above Gen 1 speed.  This test requires that Device Under Test "
             "run at Gen 1 speed.  Exiting.");
    return;
  }
  // The device must be Gen 2 capable: a Gen 1 device would link at Gen 1 anyway and prove nothing
  // about the hub. That is why a false answer from EnumerateBelow below ends the test.
  Configure(s, OnlyPort(port), inaccessible, kGen2CapableKind);
  ClearPortChangeBits(log, s.hub, port);
  if (!EnumerateBelow(status, log, s, port)) {
    ThrowRunTime("Downstream device on port %u must be Gen 2 capable.", static_cast<uint32_t>(port));
  }
  // The status is read after the device has been enumerated again, so it describes the link that
  // came out of that.
  const uint32_t ext = ReadExtendedPortStatus(s.hub, port);
  const std::vector<uint8_t> bos = ReadBos(s.hubBos, "Couldn't get BOS Descriptor for Hub Under Test. (Error = 0x%08X)");
  CheckGen1Link(log, status, bos, ext);
}

void RunGen2DownstreamTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const Gen2Services& s,
                           uint8_t portArgument, uint8_t ports, uint16_t inaccessible) {
  uint8_t port = 0;
  if (!OpenGen2Test(log, s, port, portArgument, ports, inaccessible)) return;
  if (s.hubSpeed() <= kSuperSpeed) {
    log.Info("Hub Under Test not operating at Gen2 speed.  This test must be run with the Hub Under Test attached to "
             "a port operating at Gen2 speed.");
    return;
  }
  // Each pass starts with no devices attached and cleared change bits, then has one device
  // connected to the chosen port. The first pass uses a Gen 2 capable device, the second a Gen 1
  // one.
  Configure(s, 0, inaccessible, 0);
  ClearPortChangeBits(log, s.hub, port);
  if (!s.hasPort(port)) ThrowRunTime("Unable to get port object %d.", static_cast<int>(port));
  Configure(s, OnlyPort(port), inaccessible, kGen2CapableKind);
  ClearPortChangeBits(log, s.hub, port);
  CheckDownstreamPortSpeed(log, status, s, port, 2);
  // Emptying the ports again makes sure that the Gen 2 device is gone before the Gen 1 pass
  // starts.
  Configure(s, 0, inaccessible, 0);
  ClearPortChangeBits(log, s.hub, port);
  Configure(s, OnlyPort(port), inaccessible, kGen1OnlyKind);
  ClearPortChangeBits(log, s.hub, port);
  CheckDownstreamPortSpeed(log, status, s, port, 1);
}

// ---- TD 10.28 ----

void CheckGetPortStatusResult(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t port, RETURN_CODE result,
                              RETURN_CODE expected) {
  const uint32_t n = port;
  // The expected value is either kStall or a byte count, and only an exact match passes.
  if (result == expected) {
    if (expected == kStall) {
      log.Info("GetPortStatus returned a STALL on port %u (as expected).", n);
    } else {
      log.Info("GetPortStatus on port %u returned %u bytes.", n, static_cast<uint32_t>(result));
    }
    return;
  }
  status.Fail();
  // Negative codes come first so that an error is not printed as a byte count. What remains did
  // return data, either where a stall was due or in the wrong amount, such as 4 bytes instead of
  // 8.
  if (result < 0) {
    log.Error("GetPortStatus() on port %u did not succeed. Error = 0x%08X", n, static_cast<uint32_t>(result));
  } else if (expected == kStall) {
    log.Error("GetPortStatus() on port %u returned %u bytes. Expected STALL.", n, static_cast<uint32_t>(result));
  } else {
    log.Error("GetPortStatus() on port %u returned %u bytes. Expected %u bytes.", n, static_cast<uint32_t>(result),
              static_cast<uint32_t>(expected));
  }
  log.AssertUsb3(982);
}

void CheckPortStatusTypes(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const HubAccess& hub, uint8_t port) {
  // Both requests share this buffer, and its contents are not examined; the return codes alone are
  // judged.
  std::array<uint8_t, kExtStatusBytes> buffer{};
  ClearPortChangeBits(log, hub, port);
  log.Info("Calling GetPortStatus() on port %u with port status type PORT_STATUS.", static_cast<uint32_t>(port));
  // Type 0 asks for the ordinary status, which is four bytes long, so a request for eight must be
  // refused with a stall. The second request differs only in its type and must return all eight.
  const RETURN_CODE plain = SendPortRequest(hub, kPortRequestTimeoutMs, buffer, port, 0, kExtStatusBytes);
  CheckGetPortStatusResult(log, status, port, plain, kStall);
  ClearPortChangeBits(log, hub, port);
  log.Info("Calling GetPortStatus() on port %u with port status type EXT_PORT_STATUS.", static_cast<uint32_t>(port));
  const RETURN_CODE extended =
      SendPortRequest(hub, kPortRequestTimeoutMs, buffer, port, kExtPortStatus, kExtStatusBytes);
  CheckGetPortStatusResult(log, status, port, extended, kExtStatusBytes);
}

void RunExtendedPortStatusTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const ExtendedStatusServices& s,
                               uint8_t portArgument, uint8_t ports, uint16_t inaccessible) {
  const uint8_t port = s.selectPort(portArgument, ports);
  RequireSelectedPort(port, ports);
  // Unlike the Gen 2 tests, a marked port is not skipped here. The operator cannot unplug its
  // device, so only the pass with a device attached is run.
  const bool marked = PortMarked(inaccessible, port);
  if (marked) log.Info("User reports that port %u is inaccessible.", static_cast<uint32_t>(port));
  if (!s.isHub) ThrowRunTime("Device Under Test is not a hub.");
  if (!HasSuperSpeedPlus(s.hubBos)) {
    log.Info("BOS descriptor does not contain a SuperSpeedPlus USB Device Capability descriptor.");
    log.Info("Hub Under Test does not support extended port status bits. Exiting.");
    return;
  }
  if (!s.hasPort(port)) ThrowRunTime("Unable to get port object %d.", static_cast<int>(port));
  if (!marked) {
    // The empty port is tested first, then a device is connected for the pass that follows this
    // block.
    if (s.deviceConfiguration(0, inaccessible) < 0) ThrowRunTime("Aborted by user.");
    log.Info("Testing GetPortStatus() with no device attached.");
    CheckPortStatusTypes(log, status, s.hub, port);
    if (s.deviceConfiguration(OnlyPort(port), inaccessible) < 0) ThrowRunTime("Aborted by user.");
  }
  log.Info("Testing GetPortStatus() with device attached.");
  CheckPortStatusTypes(log, status, s.hub, port);
}

// ---- U3 on downstream ports ----

FrameEnd RunU3DownstreamPorts(checkkit::CheckLog& log, const U3Services& s, uint8_t ports, uint16_t inaccessible) {
  if (s.hubDescriptor() < 0) ThrowRunTime("Couldn't get Hub descriptor.");
  if (!s.isHub) ThrowRunTime("Device Under Test is not a hub\n");
  // These two lists run in parallel: the selection comes back as positions in items, and numbers
  // turns a position into a port. With port 2 of 4 inaccessible, position 1 means port 3.
  std::vector<std::string> items;
  std::vector<uint8_t> numbers;
  for (uint32_t p = 1; p <= ports; ++p) {
    if (PortMarked(inaccessible, p)) continue;
    items.push_back(Printf("Port #%d:", static_cast<int>(p)));
    numbers.push_back(static_cast<uint8_t>(p));
  }
  const std::optional<std::vector<uint32_t>> chosen = s.select(items);
  // No value means that the selection was cancelled. An empty list is different: the loop does
  // nothing and the closing message still appears.
  if (!chosen) {
    log.AbortLine("No port selected - aborting test.");
    return FrameEnd::Collected;
  }
  for (const uint32_t position : *chosen) {
    if (position >= numbers.size()) continue;
    const uint8_t p = numbers[position];
    log.Info("Putting port %u into U3.\n", static_cast<uint32_t>(p));
    if (s.diagnostic) s.diagnostic(kU3Title);
    // The utility's result is what the logger collected: a port it could not
    // put into U3 is written at fail, so that result carries it (an error
    // line alone would leave it passed).
    if (!s.hasPort(p)) {
      log.Line(TEST_STATUS_FAIL, "Unable to get port object %d.", static_cast<int>(p));
      continue;
    }
    if (const RETURN_CODE sent = s.suspend(p); sent < 0) {
      log.Line(TEST_STATUS_FAIL, "    SetPortFeature(PORT_LINK_STATE=U3) failed : Error = 0x%08x.",
               static_cast<uint32_t>(sent));
      // A failed suspend ends the whole run without the closing message, whereas a port without an
      // object is passed over and the next one is tried.
      return FrameEnd::Collected;
    }
    const RETURN_CODE state = s.linkState(p);
    // The sign must be tested before the mask below, which would turn an error code into something
    // like a link state.
    if (state < 0) {
      ThrowRunTime("GetStatus call to port %u failed. Exiting test:  Error = 0x%08x", static_cast<uint32_t>(p),
                   static_cast<uint32_t>(state));
    }
    if (const uint32_t value = static_cast<uint32_t>(state) & 0xFFFFFF; value != kU3) {
      log.Line(TEST_STATUS_FAIL, "    Port %u Link state is %u.  Should be U3.", static_cast<uint32_t>(p), value);
    }
  }
  ShowMessage(s.prompts, "Press OK to end test.");
  return FrameEnd::Collected;
}

}  // namespace sshub
