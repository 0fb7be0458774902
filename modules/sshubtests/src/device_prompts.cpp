// The operator prompts around the downstream ports of the hub under test:
// which ports hold a device, prompting until the wanted ports do or until
// every device is gone, and the message and yes/no questions.
#include <array>
#include <cstdarg>
#include <cstdio>

#include <checkkit/frame.h>
#include <corekit/exceptions.h>

#include "format.h"
#include "wire.h"
#include "sshubtests/port_procedures.h"

namespace sshub {
namespace {

using namespace wire;

// Pause before each rescan in SetDSDeviceConfiguration. Without it the loop would send port status
// requests back to back for as long as the operator takes.
constexpr uint32_t kScanPauseMs = 15;
// Passed to prompts.wait in RemoveAllDevices, so one call both paces the connection polling and
// listens for the Abort button.
constexpr uint32_t kRemovePollMs = 10;

// Both members point at string literals, so a copy returned by KindOf stays valid for the life of
// the program.
struct DeviceKind {
  const char* text;
  const char* article;
};

DeviceKind KindOf(int kind) {
  switch (kind) {
    case 0: return {"Enhanced SuperSpeed", "an"};
    case 1: return {"gen 1-only", "a"};
    case 2: return {"gen 2-capable", "a"};
    default: return {"<unknown type>", "an"};
  }
}

// A null label and an empty one count the same, so the message builders can leave the word out
// without a second test.
bool HasLabel(const char* label) { return label != nullptr && label[0] != '\0'; }

// Port n (1-15) is inaccessible: bit n-1 of the suites' mask.
bool Inaccessible(uint16_t inaccessible, uint32_t port) { return port >= 1 && GetMaskBits(inaccessible, port - 1, 1) != 0; }

// The suites' mask (bit n-1 for port n) in the bit-n form.
uint16_t PortBits(uint16_t inaccessible) {
  uint16_t bits = 0;
  // Example: inaccessible 0x0005 names ports 1 and 3 and becomes 0x000A. The loop ends at 15
  // because a 16-bit mask in bit-n form has no place for port 16.
  for (uint32_t port = 1; port <= 15; ++port) {
    if (Inaccessible(inaccessible, port)) SetMaskBit(bits, port);
  }
  return bits;
}

// Ends one configuration prompt on every way out.
struct PromptCloser {
  // Held by reference, so the prompts must outlive this object.
  const OperatorPrompts& prompts;
  ~PromptCloser() {
    if (prompts.close) prompts.close();
  }
};

}  // namespace

// Asks each accessible port from 1 to count for its status and sets bit n of connected for each
// port n that holds a device. A negative result means a read failed, and connected then covers
// just the ports before it. With no port to ask, the result is 0 and the mask is empty.
RETURN_CODE GetDSDeviceConfiguration(checkkit::CheckLog& log, const HubAccess& hub, uint8_t count, uint16_t inaccessible,
                                     uint16_t& connected, const ScanHooks& hooks) {
  connected = 0;
  RETURN_CODE result = 0;
  for (uint32_t n = 1; n <= count; ++n) {
    // A skipped port keeps its bit clear, so the caller sees it as empty whatever is plugged in
    // there.
    if (Inaccessible(inaccessible, n)) continue;
    std::array<uint8_t, kPortStatusBytes> word{};
    const Setup setup{kPortRequestIn, 0, 0, static_cast<uint16_t>(n), kPortStatusBytes};
    // A status word that did not come whole is a failed read, not an empty port.
    result = hub.control ? checkkit::RequireBytes(hub.control(setup, word, 0), kPortStatusBytes) : kAborted;
    if (result < 0) {
      log.Error("GetPortStatus request on port %u unsuccessful.  Status=0x%08X", n, static_cast<uint32_t>(result));
      return kAborted;
    }
    // The word arrives low byte first: bytes 03 12 00 00 give 0x00001203. Bit 0, tested below, is
    // the port's current connection.
    const uint32_t status = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                            static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
    if (hooks.verbose) hooks.verbose(Printf("GetDSDeviceConfiguration: GetPortStatus on port %u: 0x%08x.\n", n, status));
    if (hooks.refresh) hooks.refresh();
    if ((status & 1u) != 0) SetMaskBit(connected, n);
  }
  return result;
}

// Writes the ports of a bit-n mask in rising order with single spaces: 0x000A gives "1 3". Old
// content of out is dropped, and an empty mask leaves it empty.
void FormatPortList(uint16_t mask, std::string& out) {
  out.clear();
  for (uint32_t n = 0; n <= 15; ++n) {
    if (GetMaskBits(mask, n, 1) == 0) continue;
    out += Printf(out.empty() ? "%u" : " %u", n);
  }
}

// Builds one sentence for one direction. Mask 0x0006 with remove false, kind 1 and label "powered"
// gives "Please add powered gen 1-only devices to ports:  1 2".
void FormatDevicePrompt(uint16_t mask, std::string& out, bool remove, int kind, const char* label) {
  if (mask == 0) {
    out += "<none>";
    return;
  }
  std::string ports;
  FormatPortList(mask, ports);
  // The space travels with the label, so a missing label leaves no double space in the sentence.
  const std::string labelText = HasLabel(label) ? std::string(label) + " " : std::string();
  out = Printf("Please %s%s%s devices %s ports:  %s", remove ? "remove " : "add ", labelText.c_str(),
               KindOf(kind).text, remove ? "from" : "to", ports.c_str());
}

// Compares the ports' state with a target and keeps a prompt up until they agree or, with anyPort,
// until one more device appears. The two masks differ in form: wanted has bit n for port n,
// inaccessible has bit n-1. A negative result is a failed read or an abort.
RETURN_CODE SetDSDeviceConfiguration(checkkit::CheckLog& log, const DeviceConfigurationServices& services,
                                     uint16_t wanted, uint16_t inaccessible, const char* label, bool anyPort,
                                     int kind) {
  const OperatorPrompts& prompts = services.prompts;
  const DeviceKind named = KindOf(kind);
  // Without an update callback this yields 0, so the abort test in the loop below does not fire.
  const auto refresh = [&] { return prompts.update ? prompts.update(false, false) : 0; };
  std::string intent = "  + Prompt user to ";
  if (anyPort) {
    intent += Printf("add %s %s device to any port.", named.article, named.text);
  } else if (wanted != 0) {
    std::string list;
    FormatPortList(wanted, list);
    intent += "add ";
    if (HasLabel(label)) intent += std::string(label) + " ";
    intent += std::string(named.text) + " devices to ports:  " + list;
  } else {
    intent += "remove all downstream devices.";
  }
  log.Info("%s", intent.c_str());
  refresh();

  uint8_t ports = 0;
  const RETURN_CODE described = services.descriptorPorts(ports);
  if (IsFailure(described)) {
    log.Error("Unable to read Hub Descriptor.");
    refresh();
    return described;
  }
  // The warning is written only where it says something: wanted ports the
  // operator declared inaccessible, beside other inaccessible ports.
  const uint16_t inaccessibleBits = PortBits(inaccessible);
  // Example: inaccessible 0x0003 becomes bits 0x0006. With wanted 0x0002 the warning lists port 1,
  // as port 2 is the other inaccessible one. With inaccessible 0x0001 alone nothing is written.
  if (wanted != 0 && inaccessible != 0 && (inaccessibleBits & ~wanted) != 0 && (inaccessibleBits & wanted) != 0) {
    std::string listed;
    for (uint32_t n = 1; n <= 15; ++n) {
      if (GetMaskBits(inaccessibleBits, n, 1) != 0 && GetMaskBits(wanted, n, 1) != 0) listed += Printf(" %u", n);
    }
    log.Warning("User declares that the following ports are inaccessible, and cannot be changed: %s\n", listed.c_str());
  }

  const ScanHooks lineRefresh{[&] { refresh(); }, services.verbose};
  // This reading is the baseline: anyPort measures later readings against it, and the other mode
  // starts its comparison from it.
  uint16_t first = 0;
  RETURN_CODE result = GetDSDeviceConfiguration(log, services.hub(), ports, inaccessible, first, lineRefresh);
  if (result < 0) {
    refresh();
    return result;
  }
  uint16_t current = first;
  // Inaccessible ports are taken out of the request and keep their present reading, so the
  // operator is not asked to change them. Example: wanted 0x000E with port 2 inaccessible and
  // nothing connected gives 0x000A, ports 1 and 3.
  const uint16_t target = static_cast<uint16_t>((wanted & ~inaccessibleBits) | (current & inaccessibleBits));
  // Created after the early returns above, so from here on the break paths and an exception alike
  // take the prompt down.
  const PromptCloser closer{prompts};
  bool promptDue = true;
  while (true) {
    // Ports that already match end the loop before any prompt is opened. With anyPort a matching
    // mask means nothing, because a new device is still required.
    if (!anyPort && current == target) break;
    // The prompt is rebuilt just when the reading has changed, so it stays still on the screen
    // while the operator works. With anyPort it is opened once.
    if (promptDue) {
      prompts.close();
      std::string text;
      if (anyPort) {
        text = Printf("Add %s %s device to any port.", named.article, named.text);
      } else {
        std::string removeText, addText;
        // The two differences split the work: current 0x0006 and target 0x000C give a removal from
        // port 1 and an addition to port 3.
        const auto toRemove = static_cast<uint16_t>(current & ~target);
        const auto toAdd = static_cast<uint16_t>(target & ~current);
        if (toRemove != 0) {
          FormatDevicePrompt(toRemove, removeText, true, kind, label);
          log.Info("%s", removeText.c_str());
        }
        if (toAdd != 0) {
          FormatDevicePrompt(toAdd, addText, false, kind, label);
          log.Info("%s", addText.c_str());
        }
        text = removeText + (toRemove != 0 && toAdd != 0 ? "\n" : "") + addText;
      }
      prompts.open(text, kNoTimeout, nullptr);
      promptDue = false;
    }
    if (refresh() == kAborted) {
      result = kAborted;
      break;
    }
    services.clock.sleepMs(kScanPauseMs);
    uint16_t now = 0;
    result = GetDSDeviceConfiguration(log, services.hub(), ports, inaccessible, now, lineRefresh);
    if (result < 0) break;
    if (anyPort) {
      // One more device, and every device of the first reading still there.
      if ((now & first) == first && now > first) break;
    } else {
      promptDue = now != current;
      current = now;
    }
    // This comes before the target test at the top of the loop, so a button press wins even in the
    // round where the ports reach the target.
    if (prompts.pressed()) {
      log.Error("Unable to get desired hub/device configuration: aborted by user.");
      result = kAborted;
      break;
    }
    if (prompts.timedOut()) {
      log.Error("Unable to get desired hub/device configuration: timed out.");
      result = kAborted;
      break;
    }
  }
  return result;
}

// Has the operator unplug one device at a time, lowest port first, and scans again from port 1
// after each. Returns 0 once a scan finds nothing, or a negative code when the descriptor read
// fails or the operator aborts.
RETURN_CODE RemoveAllDevices(checkkit::CheckLog& log, const RemoveServices& services, bool useDescriptor,
                             uint16_t inaccessible, const char* hubName, bool dualHost) {
  const OperatorPrompts& prompts = services.prompts;
  const auto select = [&](bool highSpeed) {
    if (dualHost && services.selectController) services.selectController(highSpeed);
  };
  uint16_t skip = 0;  // bit n for port n
  if (useDescriptor) {
    select(false);
    const RETURN_CODE read = services.removable(skip);
    if (IsFailure(read)) {
      log.AbortLine("SSHub_RemoveAllDevices: Couldn't get hub descriptor.");
      return read;
    }
  } else {
    skip = PortBits(inaccessible);
  }
  RETURN_CODE result = 0;
  while (result >= 0) {
    uint8_t found = 0;
    bool onCompanion = false;
    for (uint32_t n = 1; n <= services.ports && found == 0; ++n) {
      // A port above 15 has no bit in the skip mask: it is never skipped.
      if (GetMaskBits(skip, n, 1) != 0) continue;
      const auto port = static_cast<uint8_t>(n);
      // Anything but kBitSet, an error code included, counts as not connected here, and the
      // companion side is then asked if there is one.
      if (services.connection(port) == kBitSet) {
        found = port;
      } else if (services.companionConnection) {
        select(true);
        if (services.companionConnection(port) == kBitSet) {
          found = port;
          onCompanion = true;
        }
      }
    }
    if (found == 0) return result;
    std::string text;
    if (HasLabel(hubName)) {
      log.Info("+ Prompt user to remove device from port %d of %s.", found, hubName);
      text = Printf("Remove device from port %d of %s.", found, hubName);
    } else {
      log.Info("+ Prompt user to remove device from port %d.", found);
      text = Printf("Remove device from port %d.", found);
    }
    prompts.open(text, kNoTimeout, "Abort");
    select(false);
    // Polls just the side where the device was seen. A device still visible on the other side
    // afterwards is found by the next scan and gets its own prompt. The companion path selects the
    // high-speed controller for the read and switches back before returning.
    const auto stillThere = [&] {
      if (!onCompanion) return services.connection(found) == kBitSet;
      select(true);
      const bool there = services.companionConnection(found) == kBitSet;
      select(false);
      return there;
    };
    while (stillThere()) {
      // A timeout means the operator has not answered, so polling goes on; any other answer is
      // taken as an abort.
      if (prompts.wait(kRemovePollMs) != kWaitTimeout) {
        result = kAborted;
        break;
      }
    }
    prompts.close();
  }
  return result;
}

// Closes before showing, so an earlier prompt cannot stay up beside the message, and again
// afterwards.
void ShowMessage(const OperatorPrompts& prompts, const std::string& text) {
  prompts.close();
  prompts.show(text);
  prompts.close();
}

RETURN_CODE AskYesNo(const OperatorPrompts& prompts, bool& answer, const std::string& question) {
  prompts.close();
  const RETURN_CODE result = prompts.ask(question, answer);
  prompts.close();
  return result;
}

// Connector kind 0 asks about Type-A ports and 1 about Type-C. Another number goes to ThrowRunTime
// before anything is logged or asked.
bool AskDownstreamPortTypes(checkkit::CheckLog& log, const OperatorPrompts& prompts, int connectorKind) {
  const char* name = nullptr;
  switch (connectorKind) {
    case 0: name = "A"; break;
    case 1: name = "C"; break;
    default: ThrowRunTime("Unexpected DFP Configuration requested: %d.", connectorKind);
  }
  log.Info("Ask user if Hub Under Test has any Type-%s Downstream Facing ports", name);
  if (prompts.update) prompts.update(true, false);
  bool answer = false;
  prompts.ask(Printf("Does the Hub Under Test have any USB Type-%s Downstream Facing Ports?", name), answer);
  log.Info("User reports that Hub Under Test %s downstream facing USB Type-%s ports.", answer ? "has" : "does not have",
           name);
  if (prompts.update) prompts.update(true, false);
  return answer;
}

}  // namespace sshub
