// TD 4.12: the connectors descriptors the terminals name. A connector group
// is read when it starts within wLength and the bytes received, with the
// bytes read of it (baConID to bmaConAttributes) inside them too.
#include <algorithm>

#include "audiotests/ac_helpers.h"
#include "audiotests/hc_terminal.h"

namespace uac3 {
namespace connector_checks {

using checkkit::DescriptorView;

// Bytes before the first connector group: wLength (0-1), type (2), subtype (3), descriptor ID
// (4-5) and bNrConnectors (6). The length formula and the group offsets both build on it.
constexpr size_t kHeaderLength = 7;
constexpr size_t kGroupLength = 11;
// Only the first 5 of a group's 11 bytes are read, so a group cut off after its attributes byte
// still gets checked.
constexpr size_t kGroupBytesRead = 5;  // baConID, waClusterDescrID, baConType, bmaConAttributes
// Byte offset handed to the terminal walk for input terminals. Output terminals carry the field
// one byte earlier, so the two values are not interchangeable.
constexpr size_t kInputConnectorsAt = 16;
constexpr size_t kOutputConnectorsAt = 15;
constexpr uint8_t kUsb2GeneralRow = 0;
constexpr uint8_t kReservedTypeBit = 0x80;
constexpr uint8_t kLastConnectorType = 0x23;
constexpr uint8_t kUndefinedConnectorType = 0xFF;

// What a connector group holds that the checks read.
struct Connector {
  uint8_t id = 0;
  uint16_t cluster = 0;
  uint8_t type = 0;
  uint8_t attributes = 0;
};

// ID 0 is refused before the lookup, so it can never match an entity. Any other ID must resolve to
// an entity whose subtype byte (2) is input or output terminal; an entity of another kind fails as
// well.
bool NamesATerminal(std::span<const uint8_t> set, uint8_t id) {
  if (id == 0) return false;
  const std::optional<DescriptorView> entity = LookUpEntity(set, id);
  return entity && (entity->U8(2) == kInputTerminal || entity->U8(2) == kOutputTerminal);
}

// Bits 1..0 give the gender of the connector; bit 2 is checked set.
void CheckAttributes(Uac3Log& log, uint8_t attributes) {
  // Worked values: 0x06 logs nothing; 0x05 has bit 0 without bit 1 and logs rows 13, 11 and 12;
  // 0x00 logs rows 10 and 14. The order of the statements is the order of the rows in the log.
  const bool bit0 = (attributes & 0x01) != 0;
  const bool bit1 = (attributes & 0x02) != 0;
  if (bit0) log.AssertUac3(UAC3_4_5_2_4_13);
  if (!bit0 && !bit1) log.AssertUac3(UAC3_4_5_2_4_10);
  if (bit0 && !bit1) {
    log.AssertUac3(UAC3_4_5_2_4_11);
    log.AssertUac3(UAC3_4_5_2_4_12);
  }
  if (attributes < 0x04) log.AssertUac3(UAC3_4_5_2_4_14);
}

void CheckConnector(Uac3Log& log, std::span<const uint8_t> set, const Connector& c) {
  // Types 0x00 to 0x23 and 0xFF pass; 0x24 to 0xFE log three rows. Row 6 is shared with the
  // terminal check below, so a connector that fails both logs it twice.
  if (c.type > kLastConnectorType && c.type != kUndefinedConnectorType) {
    log.AssertUac3(UAC3_4_5_2_4_6);
    log.AssertUac3(UAC3_4_5_2_4_8);
    log.AssertUac3(UAC3_4_5_2_4_9);
  }
  if (!NamesATerminal(set, c.id)) log.AssertUac3(UAC3_4_5_2_4_6);
  CheckAttributes(log, c.attributes);
}

// The groups that start within the walkable bytes, at most bNrConnectors:
// a group's bytes read (baConID to bmaConAttributes) must lie within them
// too, since nothing beyond wLength is read.
std::vector<Connector> ReadConnectors(const DescriptorView& d, size_t walkable) {
  std::vector<Connector> connectors;
  // The count is the device's own claim, so the loop treats it as an upper bound and lets the
  // walkable bytes decide where to stop.
  const uint8_t count = d.U8(6);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kHeaderLength + kGroupLength * i;
    // Group 1 starts at 7 + 11 = 18 and needs bytes up to 22, so 23 walkable bytes keep it and 22
    // drop it. Later groups start further on, so the first one that does not fit ends the loop.
    if (at + kGroupBytesRead > walkable) break;
    connectors.push_back({d.U8(at), d.U16(at + 1), d.U8(at + 3), d.U8(at + 4)});
  }
  return connectors;
}

void CheckPairs(Uac3Log& log, const std::vector<Connector>& connectors) {
  for (size_t i = 1; i < connectors.size(); ++i) {
    // With j below i a pair is compared once and a connector never meets itself. Rows are logged
    // per matching pair: three connectors sharing one cluster ID log row 7 three times.
    for (size_t j = 0; j < i; ++j) {
      if (connectors[i].cluster == connectors[j].cluster) log.AssertUac3(UAC3_4_5_2_4_7);
      if (connectors[i].id == connectors[j].id) {
        log.Info("The field baConID(i) of the Connectors descriptor contains a unique identifier for Connector(i).");
      }
    }
  }
}


// The result tells the caller whether to go on with the next descriptor ID, not whether this
// descriptor passed: failed rows and even the abort lines still return true. Only the ID check
// below returns false.
bool RunCheckConnectorsDescriptor(Uac3Log& log, std::span<const uint8_t> set, uint16_t id,
                               std::span<const uint8_t> bytes) {
  const DescriptorView d = checkkit::ViewOf(bytes);
  // A set reserved bit is logged but does not end the checks; the remaining fields are still
  // examined.
  if ((d.U8(2) & kReservedTypeBit) != 0) {
    log.Error("Descriptor Type not accurate.");
    log.AssertUsb2(kUsb2GeneralRow);
  }
  // With another subtype the bytes that follow have a different meaning, so nothing more is read
  // from this descriptor.
  if (d.U8(3) != kConnectors) {
    log.AbortLine("Descriptors not matching.");
    return true;
  }
  if (CheckHighCapabilityIdUnique(set, id, kConnectors) == kUnexpectedValue || d.U16(4) == 0) {
    log.AssertUac3(UAC3_4_5_2_4_3);
    log.AssertUac3(UAC3_4_5_2_4_2);
    return false;
  }
  const size_t length = d.U16(0);
  // Two connectors give 7 + 11 * 2 = 29; any other wLength logs row 4 here.
  const size_t expected = kHeaderLength + kGroupLength * d.U8(6);
  if (length != expected) log.AssertUac3(UAC3_4_5_2_4_4);
  // Taking the smaller of wLength and the bytes received keeps the walk inside both, whichever one
  // is short. A length mismatch does not prevent the groups that fit from being checked.
  const std::vector<Connector> connectors = ReadConnectors(d, std::min(length, bytes.size()));
  for (const Connector& c : connectors) CheckConnector(log, set, c);
  CheckPairs(log, connectors);
  // The abort line comes after the connector and pair checks so that their rows are logged ahead
  // of it.
  if (length != expected) log.AbortLine("High Capability Descriptors Length not matching.");
  return true;
}

void RunConnectorsTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set) {
  TerminalIdWalk walk;
  walk.inputAt = kInputConnectorsAt;
  walk.outputAt = kOutputConnectorsAt;
  walk.noInterfaceLine = "Interface Descriptor not found.";
  walk.noHeaderLine = "Class specific Header Descriptor not found.";
  TerminalIdList list;
  if (!CollectTerminalIds(log, set, walk, list)) return;
  // A set whose terminals name no connectors descriptor is no failure: the test logs an info line
  // and ends.
  if (list.ids.empty()) {
    log.Styled(TEST_STATUS_INFO, Style::NotFound, "There is no connector descriptor ID's, so skipping this test case.");
    return;
  }
  for (const uint16_t id : list.ids) {
    std::vector<uint8_t> bytes;
    const RETURN_CODE rc = ReadHighCapabilityDescriptor(log, device, id, list.interfaceNumber, bytes);
    // A failed read ends the whole test, so the IDs after it in the list are not requested.
    if (rc < 0) {
      log.Error("Could not get HCD. (Status = 0x%08X)", static_cast<uint32_t>(rc));
      log.AssertUsb2(kUsb2GeneralRow);
      return;
    }
    if (!RunCheckConnectorsDescriptor(log, set, id, bytes)) return;
  }
}

}  // namespace connector_checks

bool CheckConnectorsDescriptor(Uac3Log& log, std::span<const uint8_t> set, uint16_t id, std::span<const uint8_t> bytes) {
  return connector_checks::RunCheckConnectorsDescriptor(log, set, id, bytes);
}

void ConnectorsTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set) {
  connector_checks::RunConnectorsTest(log, device, set);
}

}  // namespace uac3
