// TD 10.08: every field of the Enhanced SuperSpeed hub descriptor against the
// hub chapter, the ports it announces and the first port past them, what the
// operator sees of the hub, and the absence of a second hub descriptor.
#include <array>

#include "wire.h"
#include "sshubtests/checks.h"

namespace sshub {
namespace {

using namespace wire;

// Both the size of the read buffer and the byte count that the read must deliver before a field is
// decoded.
constexpr size_t kDescriptorBytes = 12;
constexpr uint8_t kMaxHubPorts = 15;
constexpr uint16_t kMaxHubDelayNs = 400;
constexpr uint8_t kMaxHeaderDecodeLatency = 0x0A;

constexpr std::array<FieldRow, 2> kHubDescriptorHeaderRows{{
    {0, 1, 0x0C, "Hub Descriptor length = 0x%02x.", "Incorrect hub descriptor length : 0x%02x\n", 853},
    {1, 1, 0x2A, "Hub Descriptor Type = 0x%02x.", "Incorrect hub descriptor type : 0x%02x\n", 854},
}};

// Returns the result code instead of throwing, because the caller judges it: a failure is wrong
// for an announced port, while a stall is what the port after the last one must give.
RETURN_CODE PortStatus(const HubAccess& hub, uint32_t port) {
  std::array<uint8_t, kPortStatusBytes> word{};
  if (!hub.control) return kNoHub;
  return hub.control({kPortRequestIn, 0, 0, static_cast<uint16_t>(port), kPortStatusBytes}, word, 0);
}

void Refresh(const OperatorPrompts& prompts) {
  if (prompts.update) prompts.update(false, false);
}

}  // namespace

std::span<const FieldRow> HubDescriptorHeaderRows() { return kHubDescriptorHeaderRows; }

// Only a device that is no hub or an unreadable descriptor ends the test with a throw. Every later
// finding is logged and the checks go on, so one run can report several faults of the same hub.
void RunHubDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const HubDescriptorServices& services) {
  const OperatorPrompts& prompts = services.prompts;
  if (!services.isHub) ThrowRunTime("%s", "Device Under Test is not a hub\n");
  std::array<uint8_t, kDescriptorBytes> bytes{};
  // A short read counts as a failure too. Without this, the zeros that fill the buffer would be
  // judged as if the hub had reported them.
  if (IsFailure(checkkit::RequireBytes(services.readDescriptor(bytes), kDescriptorBytes))) {
    status.Abort();
    ThrowRunTime("%s", "Couldn't get Hub descriptor.");
  }
  const uint8_t ports = bytes[2];
  // The 16-bit fields arrive low byte first, so bytes 0x09 0x00 become 0x0009. That value means
  // individual power switching (bits 1:0 are 1) and per-port over-current protection (bits 4:3 are
  // 1).
  const auto characteristics = static_cast<uint16_t>(bytes[3] | bytes[4] << 8);
  const uint8_t powerOnToGood = bytes[5];
  const uint8_t decodeLatency = bytes[7];
  const auto hubDelay = static_cast<uint16_t>(bytes[8] | bytes[9] << 8);
  const auto removable = static_cast<uint16_t>(bytes[10] | bytes[11] << 8);
  log.Info("Reported number of ports: %u.", ports);

  // The counter is wider than the port count on purpose: with 255 ports an 8-bit counter would
  // wrap to 0 and the loop would never end.
  for (uint32_t port = 1; port <= ports; ++port) {
    log.Info("Checking port #%u...", port);
    if (PortStatus(services.hub, port) < 0) {
      status.Fail();
      log.Error("GetPortStatus failed on port #%u.", port);
      log.AssertUsb3(855);
    }
    Refresh(prompts);
  }
  const uint32_t pastLast = ports + 1u;
  log.Info("Checking port #%u (invalid port:  should STALL).", pastLast);
  const RETURN_CODE past = PortStatus(services.hub, pastLast);
  // Three outcomes are told apart: success fails the test, a failure other than a stall fails it
  // with its code logged, and a stall passes without a message. A hub with 4 ports is asked about
  // port 5 here.
  if (past >= 0) {
    status.Fail();
    log.Error("GetPortStatus failed on port #%u.", pastLast);
    log.AssertUsb3(855);
  } else if (past != kStall) {
    status.Fail();
    log.Error("GetPortStatus:  unexpected error on port #%u.  (0x%08x)", pastLast, static_cast<uint32_t>(past));
    log.AssertUsb3(855);
  }
  Refresh(prompts);

  CheckFieldRows(log, status, checkkit::ViewOf(bytes), kHubDescriptorHeaderRows);

  log.Info("wHubCharacteristics: 0x%04X.", characteristics);
  log.Info("bPwrOn2PwrGood: 0x%02X.", powerOnToGood);
  Refresh(prompts);

  const uint32_t switching = characteristics & 0x3u;
  log.Info("Power switching mode (bits 1:0 of wHubCharacteristics): 0x%02x.", switching);
  log.Info("Power Switch mode = %s\n", (switching & 1u) != 0 ? "Individual or Multiple Ganged" : "Single Ganged");
  Refresh(prompts);
  // Values 2 and 3 are the two with bit 1 set, so this comparison is the test of the reserved bit.
  if (switching > 1) {
    status.Fail();
    log.Error(
        "Invalid power switching mode : 0x%02x, Bit 1 in the wHubCharacteristics field is reserved and shall never be "
        "1\n",
        switching);
    log.AssertUsb3(858);
  }

  // The descriptor bit and the operator's answer must agree. Each direction of disagreement has
  // its own tag, which is why they are not folded into one inequality.
  const bool compoundBit = (characteristics & 0x4u) != 0;
  bool compound = false;
  AskYesNo(prompts, compound, "Is the Enhanced SuperSpeed portion of the hub part of a compound device?");
  if (compound && !compoundBit) {
    log.Error("Bit 2 in the wHubCharacteristics field must be 1 if the hub is part of a compound device.");
    log.AssertUsb3(860);
    status.Fail();
  } else if (!compound && compoundBit) {
    log.Error("Bit 2 in the wHubCharacteristics field must be 0 if the hub is not part of a compound device.");
    log.AssertUsb3(859);
    status.Fail();
  }

  // The operator is asked only when switching is not 1, since the left operand is tested first.
  // Here a false answer raises the assertion, while in the over-current cases below a true answer
  // does.
  if (switching != 1 && !AskDownstreamPortTypes(log, prompts, 0)) log.AssertUsb3(732);

  // Bits 4:3 select the protection mode. Both 2 and 3 reach the default branch and count as no
  // protection.
  switch ((characteristics >> 3) & 0x3u) {
    case 0:
      log.Info("Hub Under Test has PER HUB (GLOBAL) Over-Current Protection.");
      if (AskDownstreamPortTypes(log, prompts, 1)) log.AssertUsb3(757);
      break;
    case 1:
      log.Info("Hub Under Test has PER PORT Over-Current Protection.");
      break;
    default:
      log.Info("Hub Under Test does not support Over-Current Protection.");
      if (AskDownstreamPortTypes(log, prompts, 1)) log.AssertUsb3(757);
      break;
  }

  if ((characteristics >> 5) != 0) {
    status.Fail();
    log.Error("Bits 15:5 in the wHubCharacteristics field are reserved and must be 0\n");
    log.AssertUsb3(864);
  }

  bool switchable = false;
  AskYesNo(prompts, switchable, "Does the hub support power-switching?");
  // The check runs one way only: a hub said to support power switching may report any delay,
  // including 0.
  if (!switchable && powerOnToGood != 0) {
    status.Fail();
    log.Error("bPwrOn2PwrGood must be 0 if the hub does not support power-switching\n");
    log.AssertUsb3(866);
  }

  // The limit is 0x0A while the message names 0x04, both as the rule gives them.
  if (decodeLatency > kMaxHeaderDecodeLatency) {
    status.Fail();
    log.Error("bHubHdrDecLat field must be between 0 and 0x04H\n");
    log.AssertUsb3(869);
  }
  if (hubDelay > kMaxHubDelayNs) {
    status.Fail();
    log.Error("wHubDelay field must have a maximum value of 400ns \n");
    log.AssertUsb3(871);
  }
  // Together with the check above this keeps the delay within 1 to 400, and at most one of the two
  // can fire.
  if (hubDelay == 0) {
    status.Fail();
    log.Error("wHubDelay field must be greater than 0.");
    log.AssertUsb3(875);
  }
  // Ports count from 1, so bit 0 of the removable mask belongs to no port. Once this branch is
  // taken the bit is known to be 1, hence the constant in the message.
  if (GetMaskBits(removable, 0, 1) != 0) {
    status.Fail();
    log.Error("Invalid device-removable value for wDeviceRemovable bit 0 (should be 0)  : %u\n", 1u);
    log.AssertUsb3(874);
  }

  log.Info("bNbrPorts = %u", ports);
  if (ports > kMaxHubPorts) {
    status.Fail();
    log.Error("bNbrPorts field must be be less than or equal to nMaxHubPorts.\n");
    log.AssertUsb3(TEST_STATUS_FAIL, 876);
    // Bits above the last port must be clear. With 4 ports this examines the 11 bits from 5 to 15,
    // so a mask of 0x0020 fails. With exactly 15 ports no bit is left over and the check is
    // skipped.
    log.AssertUsb3(1025);
  } else if (ports < kMaxHubPorts && GetMaskBits(removable, ports + 1u, kMaxHubPorts - ports) != 0) {
    status.Fail();
    for (uint32_t port = ports + 1u; port <= kMaxHubPorts; ++port) {
      log.Error("Hub Descriptor reports invalid inaccessible port : %u\n", port);
    }
    log.AssertUsb3(874);
  }
  log.Info("wDeviceRemovable = 0x%04x\n", removable);
  Refresh(prompts);

  // Success is the fault here. Any negative result passes, whatever its code, unlike the port
  // check above, which insists on a stall.
  if (services.readSecondDescriptor() >= 0) {
    status.Fail();
    log.Error(
        "All hubs shall implement one hub descriptor, with descriptor index 0, but we issue control transfer get hub "
        "descriptor with index 1, the control transfer return successful.\n");
    log.AssertUsb3(902);
  }
}

}  // namespace sshub
