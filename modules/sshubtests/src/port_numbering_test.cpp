// TD 10.15: the hub numbers its downstream ports alike in both halves. The
// operator plugs a second USB 3 hub into one accessible port after another;
// each time the port is found on both halves, the numbers must match, the
// second hub is enumerated on both sides with one Container ID, and a
// labelled port must carry the number found.
#include <algorithm>
#include <vector>

#include "format.h"
#include "wire.h"
#include "sshubtests/checks.h"

namespace sshub {
namespace {

using namespace wire;

constexpr uint32_t kScanPollMs = 10;
// The result of RemoveAllDevices is tested for this bit, not for its sign.
constexpr uint32_t kAbortedBit = 0x10000000u;

using PortList = std::vector<uint8_t>;

bool Holds(const PortList& list, uint8_t port) { return std::find(list.begin(), list.end(), port) != list.end(); }

// Each byte becomes two hex digits in stored order, so 0x0A is written as 0A and IDs of the same
// size line up in the log.
std::string IdText(const ContainerId& id) {
  std::string text;
  for (uint8_t byte : id) text += Printf("%02X", byte);
  return text;
}

// Runs the whole test for one hub. It keeps references to the log, the status word and the
// services, so these must outlive it. In the members, the USB 2 half is chosen with true and the
// Enhanced SuperSpeed half with false.
class PortNumbering {
 public:
  PortNumbering(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const PortNumberingServices& s)
      : log_(log), status_(status), s_(s) {}

  void Run(uint16_t inaccessible) {
    if (!s_.isHub) ThrowRunTime("%s", "Device Under Test is not a hub.");
    if (!s_.findUsb2Half()) {
      log_.AssertUsb3(388);
      ThrowRunTime("%s", "Couldn't retrieve matching HS and Enhanced SuperSpeed hubs.");
    }
    // This must be filled before the first RemoveAllDevices call below, which works through it.
    remove_ = s_.removal();
    uint8_t hubPorts = 0;
    if (const RETURN_CODE read = s_.descriptorPorts(false, hubPorts); IsFailure(read)) {
      status_.Abort();
      ThrowRunTime("Couldn't get Enhanced SS hub descriptor.  Error = 0x%08x", static_cast<uint32_t>(read));
    }
    // With two hosts, the controller has to be switched before the USB 2 half is asked for its
    // descriptor.
    Select(true);
    uint8_t usb2Ports = 0;
    if (const RETURN_CODE read = s_.descriptorPorts(true, usb2Ports); IsFailure(read)) {
      status_.Abort();
      ThrowRunTime("Couldn't get USB 2.0 hub descriptor.  Error = 0x%08x", static_cast<uint32_t>(read));
    }
    log_.Info("bNbrPorts is %d in Enhanced SuperSpeed Hub Descriptor.", hubPorts);
    log_.Info("bNbrPorts is %d in USB 2.0 Hub Descriptor.", usb2Ports);
    // The USB 2 half may have more ports, but not fewer: 4 against 7 passes, 4 against 3 fails.
    // The run goes on either way.
    if (usb2Ports < hubPorts) {
      status_.Fail();
      log_.Line(TEST_STATUS_FAIL,
                "bNbrPorts field in Enhanced SuperSpeed hub descriptor greater than bNbrPorts field in USB 2.0 "
                "descriptor.");
    }
    // Fresh lists for every run.
    PortList toScan;
    // toScan stays complete, while toVerify shrinks as ports are verified and decides when the
    // loop ends.
    PortList toVerify;
    for (uint32_t port = 1; port <= hubPorts; ++port) {
      // Port 1 is bit 0 of the mask, hence the subtraction.
      if (GetMaskBits(inaccessible, port - 1, 1) != 0) continue;
      toScan.push_back(static_cast<uint8_t>(port));
      toVerify.push_back(static_cast<uint8_t>(port));
    }
    bool labelled = false;
    AskYesNo(s_.prompts, labelled, "Does the Hub under Test have labels for each DS port?");
    log_.Info(labelled ? "Hub DS ports are labeled." : "Hub DS ports are not labeled.");
    // The ports must be empty first, because the scan takes each connection it sees for the second
    // hub.
    RemoveAllDevices(log_, remove_, false, inaccessible, nullptr, false);

    while (!toVerify.empty()) {
      PortList onUsb2;
      PortList onHub;
      if (Scan(toScan, toVerify, onUsb2, onHub) < 0) {
        status_.Abort();
        ThrowRunTime("%s", "Aborted by user.");
      }
      // A half that shows more than one port ends the run without a throw. If the USB 2 half
      // already fails, the other is not checked.
      if (!OnePort(onUsb2, "HS") || !OnePort(onHub, "Enhanced SS")) break;
      const uint8_t m = onUsb2.front();
      const uint8_t n = onHub.front();
      // The hub may be plugged into a port that is already verified, since all accessible ports
      // are still scanned. It is then only removed, and the operator is prompted again.
      if (Holds(toVerify, n)) {
        toVerify.erase(std::find(toVerify.begin(), toVerify.end(), n));
        Verify(m, n, labelled);
      }
      const RETURN_CODE removed = RemoveAllDevices(log_, remove_, false, inaccessible, nullptr, s_.twoHosts);
      if ((static_cast<uint32_t>(removed) & kAbortedBit) != 0) {
        status_.Abort();
        ThrowRunTime("%s", "Aborted by user.");
      }
    }
  }

 private:
  void Select(bool highSpeed) {
    // With a single host there is nothing to switch, so callers can select a half without checking
    // first.
    if (s_.twoHosts && s_.selectController) s_.selectController(highSpeed);
  }

  void Refresh() {
    if (s_.prompts.update) s_.prompts.update(false, false);
  }

  static void Add(PortList& list, uint8_t port) {
    // The scan polls the same ports repeatedly, so duplicates must be dropped for OnePort to count
    // ports and not sightings.
    if (!Holds(list, port)) list.push_back(port);
  }

  // Shows the prompt and polls both halves until each shows a connection.
  RETURN_CODE Scan(const PortList& toScan, const PortList& toVerify, PortList& onUsb2, PortList& onHub) {
    std::string text = "Connect a second USB 3 hub to a DS port of Hub under Test:\n";
    // The prompt lists only the ports still to be verified, although the loop below polls all
    // accessible ones.
    for (uint8_t port : toVerify) text += Printf("\nPort %d", port);
    log_.Info("+ Prompt user to connect a second hub to a DS port of Hub under Test.");
    s_.prompts.open(text, kNoTimeout, "Abort");
    RETURN_CODE result = 0;
    // The two halves may connect in different passes, so the lists build up until both have an
    // entry.
    while (onUsb2.empty() || onHub.empty()) {
      for (uint8_t port : toScan) {
        Select(false);
        if (s_.connection(false, port) == kBitSet) Add(onHub, port);
        Select(true);
        if (s_.connection(true, port) == kBitSet) Add(onUsb2, port);
      }
      Select(false);
      // The short wait also paces the polling. A result other than a timeout counts as an abort,
      // even if this pass has just found both connections.
      if (s_.prompts.wait(kScanPollMs) != kWaitTimeout) {
        result = kAborted;
        break;
      }
    }
    s_.prompts.close();
    return result;
  }

  // Exactly one port of a half shows the second hub; more end the run.
  bool OnePort(const PortList& found, const char* half) {
    // A completed scan leaves both lists with at least one entry, so failing here means that two
    // or more ports showed a connection.
    if (found.size() == 1) {
      log_.Info("Device found on %s hub port %d.", half, found.front());
      return true;
    }
    log_.Line(TEST_STATUS_FAIL, "%d devices connected to accessible ports of %s hub.", static_cast<int>(found.size()),
              half);
    status_.Fail();
    for (uint8_t port : found) log_.Error("Device found on %s hub port %d.", half, port);
    return false;
  }

  void Enumerate(bool usb2Half, uint8_t port) {
    const char* half = usb2Half ? "HS" : "Enhanced SS";
    log_.Info("Enumerating %s device on port %d...", half, port);
    Refresh();
    // An unexpected result is written at fail but does not stop the run, so the Container ID
    // comparison still follows.
    switch (s_.enumerate(usb2Half, port)) {
      case FoundOnPort::Nothing: log_.Line(TEST_STATUS_FAIL, "No device on %s port %d.", half, port); break;
      case FoundOnPort::Hub: log_.Info("Found hub on %s port %d", half, port); break;
      case FoundOnPort::OtherDevice: log_.Line(TEST_STATUS_FAIL, "Device on %s port %d is not a hub.", half, port); break;
    }
  }

  void Verify(uint8_t m, uint8_t n, bool labelled) {
    // m is the port seen on the USB 2 half and n the one on the Enhanced SuperSpeed half. Ports 2
    // and 3, for example, fail, and the remaining checks continue with each half's own number.
    if (m == n) {
      log_.Info("HS and Enhanced SS devices are both on port %d", m);
    } else {
      status_.Fail();
      log_.Error("HS device is on port %d", m);
      log_.Error("Enhanced SS device is on port %d", n);
      log_.AssertUsb3(503);
    }
    Select(true);
    Enumerate(true, m);
    Select(false);
    Enumerate(false, n);
    Refresh();

    Select(true);
    // The IDs are read after both halves have been enumerated, each with its own controller
    // selected.
    const std::optional<ContainerId> usb2Id = s_.containerId(true);
    Select(false);
    const std::optional<ContainerId> hubId = s_.containerId(false);
    if (!usb2Id) log_.Error("HS hub on port %d does not have a containerID.", m);
    if (!hubId) log_.Error("Enhanced SS hub on port %d does not have a containerID.", n);
    // A missing ID raises both assertions, since there is nothing to compare; two IDs that differ
    // raise only the second.
    if (!usb2Id || !hubId) {
      log_.AssertUsb3(193);
      log_.AssertUsb3(194);
    } else if (*usb2Id != *hubId) {
      log_.Error("ContainerID's are not identical:");
      log_.Error("HS Hub ContainerID: %s.", IdText(*usb2Id).c_str());
      log_.Error("Enhanced SS Hub ContainerID: %s.", IdText(*hubId).c_str());
      log_.AssertUsb3(194);
    }
    Refresh();
    if (labelled) {
      bool matches = false;
      // The label is compared with the Enhanced SuperSpeed number, the same one that is struck off
      // toVerify.
      AskYesNo(s_.prompts, matches, Printf("Is the second hub connected to port %d?", n));
      if (!matches) log_.AssertUsb3(502);
    }
  }

  checkkit::CheckLog& log_;
  checkkit::TestStatusWord& status_;
  const PortNumberingServices& s_;
  RemoveServices remove_;
};

}  // namespace

void RunPortNumberingTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, const PortNumberingServices& services,
                          uint16_t inaccessible) {
  // The temporary object lives until Run returns, so its lists and removal services are built anew
  // for each test.
  PortNumbering(log, status, services).Run(inaccessible);
}

}  // namespace sshub
