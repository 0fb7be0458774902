// A running controller of four root ports (1 and 2 USB 2, 3 and 4 USB 3;
// 2 and 4 without a connector) and the devices a case plugs into them,
// brought up by the module's own steps. Every bench of this program has the
// same capability values, so the module's once-read values hold for all.
#pragma once

#include "rig_fixture.h"

#include <hostctl/commands.h>
#include <hostctl/control_transfer.h>
#include <hostctl/device_setup.h>
#include <hostctl/port_regs.h>

#include <map>
#include <string>

namespace hostctltest {

// Devices the benches share, by name.
inline constexpr const char* kBenchDevices = R"(
    "hs": { "speed": "HS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "fs": { "speed": "FS", "descriptors": {
      "device": "12 01 10 01 00 00 00 08 5C 7A 03 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "ls": { "speed": "LS", "descriptors": {
      "device": "12 01 10 01 00 00 00 08 5C 7A 04 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "hs-short": { "speed": "HS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 05 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] },
      "faults": [ { "bRequest": 6, "wValue": 256, "wLength": 18, "action": "shortData", "length": 8 } ] },
    "hs-silent": { "speed": "HS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 06 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] },
      "faults": [ { "bRequest": 6, "wLength": 18, "action": "noAnswer" }, { "bRequest": 9, "action": "noAnswer" } ] },
    "below-hs": { "speed": "HS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 07 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "below-ls": { "speed": "LS", "descriptors": {
      "device": "12 01 10 01 00 00 00 08 5C 7A 08 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "hs-refusing": { "speed": "HS", "descriptors": {
      "device": "12 01 00 02 00 00 00 40 5C 7A 09 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] },
      "faults": [ { "bRequest": 6, "action": "stall" } ] },
    "fs-refusing": { "speed": "FS", "descriptors": {
      "device": "12 01 10 01 00 00 00 08 5C 7A 0D 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] },
      "faults": [ { "bRequest": 6, "action": "stall" } ] },
    "fs-vendor-only": { "speed": "FS", "descriptors": {
      "device": "12 01 10 01 00 00 00 40 5E 04 40 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "fs-product-only": { "speed": "FS", "descriptors": {
      "device": "12 01 10 01 00 00 00 40 5C 7A 8F 07 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "ss": { "speed": "SS", "descriptors": {
      "device": "12 01 00 03 00 00 00 09 5C 7A 0A 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"],
      "bos": "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07" } },
    "ssp": { "speed": "SSP", "descriptors": {
      "device": "12 01 20 03 00 00 00 09 5C 7A 0E 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"],
      "bos": "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07" } },
    "below-ss": { "speed": "SS", "descriptors": {
      "device": "12 01 00 03 00 00 00 09 5C 7A 0B 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "g1x2-hub": { "speed": "1x2S", "model": "hub", "hub": { "ports": 2 },
      "descriptors": {
        "device": "12 01 20 03 09 00 03 09 5C 7A 34 48 00 01 00 00 00 01",
        "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 13 02 00 08  06 30 00 00 02 00"],
        "bos": "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07" } },
    "ssp-hub": { "speed": "SSP", "model": "hub", "hub": { "ports": 2 },
      "descriptors": {
        "device": "12 01 20 03 09 00 03 09 5C 7A 32 48 00 01 00 00 00 01",
        "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 13 02 00 08  06 30 00 00 02 00"],
        "bos": "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07" } },
    "fx": { "speed": "FS", "model": "compliance" },
    "mutt25": { "speed": "HS", "model": "compliance", "identity": "mutt", "knobs": { "tableCount": 25 } },
    "mutt": { "speed": "HS", "model": "compliance", "identity": "mutt" },
    "mutt26": { "speed": "HS", "model": "compliance", "identity": "mutt", "knobs": { "tableCount": 26 } },
    "supermutt": { "speed": "HS", "model": "compliance", "identity": "superMutt" },
    "fs-mutt": { "speed": "FS", "model": "compliance", "identity": "mutt" },
    "fs-mutt-away": { "speed": "FS", "model": "compliance", "identity": "mutt",
      "knobs": { "staysAwayAfterReconnect": true } },
    "fs-mutt-astray": { "speed": "FS", "model": "compliance", "identity": "mutt",
      "knobs": { "reconnectsAtOtherSpeed": true } },
    "fx8": { "speed": "FS", "model": "compliance", "knobs": { "maxPacketSize0": 8 } },
    "ss-mutt": { "speed": "SS", "model": "compliance", "identity": "superMutt" },
    "ss-inactive": { "speed": "SS", "linkInactive": true, "descriptors": {
      "device": "12 01 00 03 00 00 00 09 5C 7A 0B 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "hub8": { "speed": "HS", "model": "hub",
      "hub": { "ports": 8, "deviceRemovable": "0x0100" },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 18 48 00 01 00 00 00 01",
        "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"] } },
    "hs-hub": { "speed": "HS", "model": "hub",
      "hub": { "ports": 4, "characteristics": "0x0049", "deviceRemovable": "0x0004", "downstream": { "1": "below-hs", "3": "below-ls" } },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
        "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"] } },
    "hs-hub-out": { "speed": "HS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 11 48 00 01 00 00 00 01",
        "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 01 03 01 00 0C"] } },
    "fs-hub": { "speed": "FS", "model": "hub", "hub": { "ports": 2 },
      "descriptors": {
        "device": "12 01 10 01 09 00 00 40 5C 7A 13 48 00 01 00 00 00 01",
        "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 FF"] } },
    "hs-hub-one-byte": { "speed": "HS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 14 48 00 01 00 00 00 01",
        "configurations": [{ "hex": "09 02 1A 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  01  07 05 81 03 01 00 0C", "malformed": true }] } },
    "hs-hub-second-interface": { "speed": "HS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 15 48 00 01 00 00 00 01",
        "configurations": ["09 02 29 00 02 01 00 E0 00  09 04 00 00 01 FF 00 00 00  07 05 02 02 40 00 00  09 04 01 00 01 09 00 00 00  07 05 81 03 01 00 0C"] } },
    "hs-hub-short-interface": { "speed": "HS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 17 48 00 01 00 00 00 01",
        "configurations": [{ "hex": "09 02 16 00 01 01 00 E0 00  06 04 00 00 01 09  07 05 81 03 01 00 0C", "malformed": true }] } },
    "hs-hub-zero-length": { "speed": "HS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 19 48 00 01 00 00 00 01",
        "configurations": [{ "hex": "09 02 1B 00 01 01 00 E0 00  00 05  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C", "malformed": true }] } },
    "hs-hub-no-endpoint": { "speed": "HS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 16 48 00 01 00 00 00 01",
        "configurations": ["09 02 12 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00"] } },
    "hs-hub-overrun": { "speed": "HS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 12 48 00 01 00 00 00 01",
        "configurations": [{ "hex": "09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  0A 05 81 03 01 00 0C", "malformed": true }] } },
    "below-ss-inactive": { "speed": "SS", "linkInactive": true, "descriptors": {
      "device": "12 01 00 03 00 00 00 09 5C 7A 0C 00 00 01 00 00 00 01",
      "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "ss-hub-inactive": { "speed": "SS", "model": "hub", "hub": { "ports": 2, "downstream": { "1": "below-ss-inactive" } },
      "descriptors": {
        "device": "12 01 20 03 09 00 03 09 5C 7A 33 48 00 01 00 00 00 01",
        "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 13 02 00 08  06 30 00 00 02 00"],
        "bos": "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07" } },
    "ss-hub": { "speed": "SS", "model": "hub", "hub": { "ports": 2, "downstream": { "1": "below-ss" } },
      "descriptors": {
        "device": "12 01 20 03 09 00 03 09 5C 7A 31 48 00 01 00 00 00 01",
        "configurations": ["09 02 1F 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 13 02 00 08  06 30 00 00 02 00"],
        "bos": "05 0F 16 00 02  07 10 02 02 00 00 00  0A 10 03 00 0E 00 01 0A FF 07" } }
)";

// The bench: the device (or nothing) on each of the four root ports, the
// xhci profile's fields and faults ("\"faults\": [...]"), and controller
// fields (with their comma); with `pairPorts` ports 1 and 3 are the two
// halves of one connector; with `port2Exposed` port 2 has a connector too.
inline std::string FourPortBench(const std::map<int, std::string>& devices, const std::string& xhci = "",
                                 const std::string& controller = "", bool pairPorts = false,
                                 bool port2Exposed = false) {
  // Writes one port's entry. With "hs" on port 1, port(1, "usb2", false) gives { "protocol":
  // "usb2", "device": "hs" }; a port the map does not name gets no device field. The entry has to
  // end in exactly the two characters " }", because the pairing step below counts back over them.
  const auto port = [&](int n, const char* protocol, bool fixed) {
    std::string text = std::string("{ \"protocol\": \"") + protocol + "\"";
    // Port 4 is always written without a connector, port 2 only while port2Exposed is false.
    if (fixed) text += ", \"nonRemovable\": true";
    // A missing port is a normal case, so it is looked up with find, which also works on the const
    // map. The name is not compared with kBenchDevices here, and a key outside 1 to 4 is never
    // looked up: a device given there is left out without a message.
    if (const auto found = devices.find(n); found != devices.end()) text += ", \"device\": \"" + found->second + "\"";
    return text + " }";
  };
  // Kept in a variable, unlike the other three ports, because the pairing field may still have to
  // go in front of its closing " }". With port 3 empty and pairPorts set the entry becomes {
  // "protocol": "usb3", "usb2Pair": 1 }.
  std::string usb3 = port(3, "usb3", false);
  // The USB 3 port with a connector is the other half of the USB 2 port's.
  if (pairPorts) usb3.insert(usb3.size() - 2, ", \"usb2Pair\": 1");
  // The pieces are joined as plain text, so the caller's parts must fit the JSON around them:
  // controller stands before "portResetMs" and is either empty or ends in a comma, while xhci is
  // alone in its braces and needs none. The ports are listed in the order 1 to 4, and the whole
  // device table goes in whatever the case plugs in.
  return "{ \"controllers\": [ { " + controller + " \"portResetMs\": 10, \"xhci\": { " + xhci + " }, \"ports\": [ " +
         port(1, "usb2", false) + ", " + port(2, "usb2", !port2Exposed) + ", " + usb3 + ", " + port(4, "usb3", true) +
         " ] } ], \"devices\": {" + kBenchDevices + "} }";
}

// A case calls StartWith, then Initialize, then Enumerate: the first builds the bench, the second
// prepares the controller through the module's state, and the third issues commands, which need
// the rings and a running controller. A case that only asks for controller facts can stop after
// StartWith.
class DeviceFixture : public RigFixture {
 protected:
  // Starts nothing, because the bench text depends on the devices of the case. Each case has to
  // call StartWith itself before it touches the module's state or the log.
  void SetUp() override {}
  // A failed case shows what the module logged.
  void TearDown() override {
    // A case can fail before there is a log, hence the null check. Some messages end in a newline
    // and some do not, so one is added only where it is missing.
    if (HasFailure() && log != nullptr)
      for (const auto& line : log->lines) std::cerr << "  log: " << line.text << (line.text.ends_with('\n') ? "" : "\n");
    // Comes last, so that the log is printed before the base class takes its own things down.
    RigFixture::TearDown();
  }

  // Passes on only the devices and the xhci fields. Controller fields, paired ports and an exposed
  // port 2 keep their defaults here; a case that needs them calls StartBench with its own
  // FourPortBench text.
  void StartWith(const std::map<int, std::string>& devices, const std::string& xhci = "") {
    StartBench(FourPortBench(devices, xhci));
  }
  // The controller initialised as most tests start: rings, slots, running.
  void Initialize() { HostInitialize(*state); }

  // What Enumerate leaves for the case to work with. The two pointers are plain ones: the struct
  // neither frees what they point to nor keeps it alive, so they are for use within the running
  // case.
  struct Enumerated {
    // The ID the controller gave in the Enable Slot completion. xHCI numbers slots from 1, so 0
    // means that no slot was assigned.
    uint8_t slot = 0;
    // The input context of this slot, already filled for the slot and its control endpoint. The
    // descriptor reads take it as their argument.
    XHCI_CONTEXT_BUFFER* input = nullptr;
    // The transfer ring of the default control endpoint, taken from the input context above.
    CXHCITransferRing* ring = nullptr;
    // The speed ID the port reported, the same value both context set-up steps were given.
    uint32_t speed = 0;
  };

  // The device on a port of the map enabled, given its contexts and
  // addressed, as the module's tests bring devices up.
  Enumerated Enumerate(uint32_t portKey) {
    // The order matters: Enable Slot yields the slot ID, everything after it is filed under that
    // ID, and Address Device reads the contexts prepared before it. The checks are EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value. After a failed
    // command the remaining steps therefore still run and may add failures of their own; the first
    // one reported is the one to look at.
    Enumerated e;
    PORT_REGS_MAP& map = GetPortRegsMap(*state);
    // The port is used at once on the next line, so portKey must name a port that the map holds.
    // Root port 1 has the key 1.
    CXHCIPortRegs* port = GetPortRegs(map, portKey, false);
    e.speed = port->GetPortSpeed();
    // One event object serves both commands. The second command reports into it as well, so the
    // slot ID has to be taken out before Address Device is issued.
    CXHCIEventTrb event;
    HostEnableSlot(*state, event);
    // Completion code 1 is Success in xHCI.
    EXPECT_EQ(event.CompletionCode(), 1u) << "Enable Slot";
    // The slot ID field is the top byte of the event's last word, so the cast to uint8_t loses
    // nothing.
    e.slot = static_cast<uint8_t>(EventField(event, event_fields::kSlotId));
    // The result is not needed, the call is. The controller finds the slot's output context
    // through its entry in the DCBAA, so this has to come before Address Device.
    DcbaaGetDeviceContext(*GetDcbaa(*state), e.slot, state->csz);
    e.input = HostGetInputContext(*state, e.slot, state->csz);
    // Address Device takes both the slot context and the endpoint 0 context from the input
    // context, so both are filled in before the command. The speed passed to them must be that of
    // the same port.
    InputContextSetUpSlot(*e.input, *port, e.speed);
    InputContextSetUpControlEndpoint(*e.input, e.speed);
    HostAddressDevice(*state, event, e.slot, *e.input, 0);
    EXPECT_EQ(event.CompletionCode(), 1u) << "Address Device";
    // Index 1 is the default control endpoint: endpoint 0 is the one endpoint with a single
    // context for both directions, and the pairs for endpoints 1 to 15 follow from index 2.
    e.ring = ContextBufferGetEndpointContext(*e.input, 1, state->csz)->GetTransferRing();
    return e;
  }
};

}  // namespace hostctltest
