// TD 10.15 against a stand-in physical hub whose connectors reach a port of
// each half, and an operator who plugs the second hub into the first port a
// prompt lists and pulls it when asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <corekit/exceptions.h>
#include <sshubtests/checks.h>

#include "fake_operator.h"
#include "recording_log.h"

namespace {

using namespace sshub;
using ssdevtest::RecordingLog;

// Runs RunPortNumberingTest against in-memory services. The run gets lambdas that read two port
// sets live, one set for each half of the hub. When the run opens a prompt, the operator's hook
// schedules a change to those sets 25 units later on the operator's clock, and a later connection
// read picks it up. Each test sets the hub and scene fields, calls Run once, then checks the log,
// the status, the prompts and the controller selections.
struct StandInPhysicalHub {
  uint8_t ports = 4;
  uint8_t usb2Ports = 4;
  std::map<uint8_t, uint8_t> usb2PortOf;  // connector -> USB 2 port (same number when not given)
  bool usb2Wires = true;                  // the second hub's USB 2 half connects
  bool usb2Half = true;
  ContainerId hubId{1};
  ContainerId usb2Id{1};
  bool secondIsHub = true;
  // What is plugged in: the second hub's port on each half (0: nothing).
  std::set<uint8_t> onHub, onUsb2;

  // Connectors without an entry keep their own number, and the result is not checked against
  // usb2Ports: with usb2Ports at 3, connector 4 still lands on USB 2 port 4.
  uint8_t Usb2PortOf(uint8_t connector) const {
    const auto found = usb2PortOf.find(connector);
    return found == usb2PortOf.end() ? connector : found->second;
  }
  void PlugSecondHub(uint8_t connector) {
    onHub.insert(connector);
    if (usb2Wires) onUsb2.insert(Usb2PortOf(connector));
  }
  // Takes a port number, not a connector, and erases that same number from both halves. Where
  // usb2PortOf maps connector 2 to port 3, PullFrom(2) clears onHub but leaves 3 in onUsb2 until a
  // pull names port 3.
  void PullFrom(uint8_t port) {
    onHub.erase(port);
    onUsb2.erase(port);
  }
};

struct NumberingScene {
  StandInPhysicalHub hub;
  sshubtest::FakeOperator op;
  RecordingLog log;
  checkkit::TestStatusWord status;
  bool twoHosts = false;
  // Controller selections in call order, true for high speed. The main services and the removal
  // services append to the same list, so it shows the order across the whole run.
  std::vector<bool> selected;
  std::string abortText;
  // Indexed by the usb2 flag: 0 for the SuperSpeed half, 1 for the USB 2 half. Each enumerate call
  // overwrites its half's entry, and containerId depends on it.
  bool enumerated[2] = {false, false};

  // The hook captures this, as do the lambdas from Services, so a scene must stay where it was
  // built; a copy's hook would still plug into the first scene's hub.
  NumberingScene() {
    op.onOpen = [this](const std::string& text) {
      if (text.starts_with("Connect a second USB 3 hub")) {
        const size_t at = text.find("\nPort ");
        if (at != std::string::npos) {
          // Skips the six characters of the newline and "Port ", and stoi stops at the first
          // non-digit, so a list of ports 1, 3 and 4 gives 1. A prompt that lists no port
          // schedules nothing.
          const uint8_t port = static_cast<uint8_t>(std::stoi(text.substr(at + 6)));
          op.At(op.now + 25, [this, port] { hub.PlugSecondHub(port); });
        }
      } else if (text.starts_with("Remove device from port ")) {
        // 24 is the length of the prefix just matched, so the number starts right there.
        const uint8_t port = static_cast<uint8_t>(std::stoi(text.substr(24)));
        op.At(op.now + 25, [this, port] { hub.PullFrom(port); });
      }
    };
  }

  // twoHosts is copied here, so it must be set before Run; the hub's state is read through this at
  // each call.
  PortNumberingServices Services() {
    PortNumberingServices s;
    s.twoHosts = twoHosts;
    s.findUsb2Half = [this] { return hub.usb2Half; };
    s.selectController = [this](bool highSpeed) { selected.push_back(highSpeed); };
    s.descriptorPorts = [this](bool usb2, uint8_t& ports) {
      ports = usb2 ? hub.usb2Ports : hub.ports;
      return RETURN_CODE{12};
    };
    s.connection = [this](bool usb2, uint8_t port) {
      return (usb2 ? hub.onUsb2 : hub.onHub).count(port) != 0 ? kBitSet : kBitClear;
    };
    s.enumerate = [this](bool usb2, uint8_t port) {
      enumerated[usb2] = (usb2 ? hub.onUsb2 : hub.onHub).count(port) != 0;
      if (!enumerated[usb2]) return FoundOnPort::Nothing;
      return hub.secondIsHub ? FoundOnPort::Hub : FoundOnPort::OtherDevice;
    };
    // No ID is given for a half until enumerate has found a device on it, so a run that asks for
    // the ID first gets nullopt.
    s.containerId = [this](bool usb2) -> std::optional<ContainerId> {
      if (!enumerated[usb2]) return std::nullopt;
      return usb2 ? hub.usb2Id : hub.hubId;
    };
    // Builds a new set of removal services at each call. The port count is fixed at that moment,
    // while the connection lambdas go on reading the live sets and so notice the pull.
    s.removal = [this] {
      RemoveServices r;
      r.ports = hub.ports;
      r.connection = [this](uint8_t n) { return hub.onHub.count(n) != 0 ? kBitSet : kBitClear; };
      r.companionConnection = [this](uint8_t n) { return hub.onUsb2.count(n) != 0 ? kBitSet : kBitClear; };
      r.selectController = [this](bool highSpeed) { selected.push_back(highSpeed); };
      r.prompts = op.Prompts();
      return r;
    };
    s.prompts = op.Prompts();
    return s;
  }

  // An abort arrives as an exception and its text is kept, so an empty abortText means the run
  // returned normally. Exceptions of other types pass through to the test framework.
  void Run(uint16_t inaccessible = 0) {
    const PortNumberingServices services = Services();
    try {
      RunPortNumberingTest(log, status, services, inaccessible);
    } catch (const KXRunTimeException& e) {
      abortText = e.what();
    }
  }

  // Counts by the opening words because op.opened can also hold removal prompts.
  size_t ConnectPrompts() const {
    return static_cast<size_t>(std::count_if(op.opened.begin(), op.opened.end(), [](const std::string& t) {
      return t.starts_with("Connect a second USB 3 hub");
    }));
  }
};

TEST(PortNumberingTest, AGoodHubVerifiesEveryPort) {
  NumberingScene scene;
  scene.Run();
  EXPECT_EQ(scene.abortText, "");
  EXPECT_FALSE(scene.status.Failed());
  EXPECT_TRUE(scene.log.usb3.empty());
  EXPECT_EQ(scene.ConnectPrompts(), 4u);
  EXPECT_EQ(scene.op.opened.front(),
            "Connect a second USB 3 hub to a DS port of Hub under Test:\n\nPort 1\nPort 2\nPort 3\nPort 4");
  EXPECT_EQ(scene.op.buttons.front(), "Abort");
  for (int port = 1; port <= 4; ++port) {
    EXPECT_TRUE(scene.log.Has("HS and Enhanced SS devices are both on port " + std::to_string(port)));
    EXPECT_TRUE(scene.log.Has("Found hub on HS port " + std::to_string(port)));
    EXPECT_TRUE(scene.log.Has("Found hub on Enhanced SS port " + std::to_string(port)));
  }
  // The labels were asked about once and each port's label once.
  EXPECT_EQ(scene.op.asked.front(), "Does the Hub under Test have labels for each DS port?");
  // One question about labels in general plus one for each of the four ports.
  EXPECT_EQ(scene.op.asked.size(), 5u);
  EXPECT_EQ(scene.op.asked.back(), "Is the second hub connected to port 4?");
  EXPECT_TRUE(scene.hub.onHub.empty());
  EXPECT_TRUE(scene.selected.empty()) << "one host: no controller is switched";
  // Two calls in one process start from fresh port lists.
  NumberingScene again;
  again.Run();
  EXPECT_EQ(again.ConnectPrompts(), 4u);
}

TEST(PortNumberingTest, AllPortsMaskedAsksNothing) {
  NumberingScene scene;
  // Bit n-1 masks port n: 0x000F covers ports 1 to 4, and 0x0002 below covers port 2 alone.
  scene.Run(0x000F);
  EXPECT_EQ(scene.ConnectPrompts(), 0u);
  EXPECT_FALSE(scene.status.Failed());
  // One masked port is skipped in the lists.
  NumberingScene one;
  one.Run(0x0002);
  EXPECT_EQ(one.op.opened.front(), "Connect a second USB 3 hub to a DS port of Hub under Test:\n\nPort 1\nPort 3\nPort 4");
  EXPECT_EQ(one.ConnectPrompts(), 3u);
}

TEST(PortNumberingTest, AUsb2HalfWithFewerPortsFailsYetEveryPortIsVerified) {
  NumberingScene scene;
  scene.hub.usb2Ports = 3;
  scene.Run();
  EXPECT_TRUE(scene.status.Failed());
  EXPECT_TRUE(scene.log.Has(
      "bNbrPorts field in Enhanced SuperSpeed hub descriptor greater than bNbrPorts field in USB 2.0 descriptor."));
  // The descriptor mismatch is the only failure logged; the four ports themselves add none.
  EXPECT_EQ(scene.log.CountAt(TEST_STATUS_FAIL), 1u);
  EXPECT_EQ(scene.ConnectPrompts(), 4u);
}

TEST(PortNumberingTest, PortsNumberedDifferentlyInTheHalves) {
  NumberingScene scene;
  // Connectors 2 and 3 are crossed on the USB 2 half, while 1 and 4 match. Plugging connector 3
  // gives SuperSpeed port 3 and USB 2 port 2, the pair checked below, and the two crossed
  // connectors account for the two 503 entries.
  scene.hub.usb2PortOf = {{3, 2}, {2, 3}};
  scene.Run();
  EXPECT_TRUE(scene.status.Failed());
  EXPECT_TRUE(scene.log.Has("HS device is on port 2"));
  EXPECT_TRUE(scene.log.Has("Enhanced SS device is on port 3"));
  EXPECT_EQ(scene.log.usb3, (std::vector<uint32_t>{503, 503}));
  EXPECT_EQ(scene.ConnectPrompts(), 4u);
}

TEST(PortNumberingTest, ASecondHubSeenOnOneHalfOnlyWaitsForTheAbort) {
  NumberingScene scene;
  scene.hub.usb2Wires = false;
  scene.op.pressAt = 5000;
  scene.Run();
  EXPECT_EQ(scene.abortText, "Aborted by user.");
  EXPECT_TRUE(scene.status.Aborted());
  // The clock reached the press, so the run kept waiting for the USB 2 half and did not give up
  // earlier.
  EXPECT_GE(scene.op.now, 5000u);
  EXPECT_FALSE(scene.op.open);
}

// The operator aborts at the prompt to pull the second hub from the last
// port: the run ends aborted there, never passed as if every port was done.
TEST(PortNumberingTest, AnAbortAtTheLastRemovalPromptAbortsTheRun) {
  NumberingScene scene;
  scene.hub.ports = scene.hub.usb2Ports = 1;
  // Replaces the scene's own hook entirely, so no pull is scheduled; the removal prompt leads only
  // to a button press 50 units later.
  scene.op.onOpen = [&](const std::string& text) {
    if (text.starts_with("Connect")) scene.op.At(scene.op.now + 25, [&] { scene.hub.PlugSecondHub(1); });
    if (text.starts_with("Remove device from port ")) scene.op.pressAt = scene.op.now + 50;
  };
  scene.Run();
  EXPECT_EQ(scene.abortText, "Aborted by user.");
  EXPECT_TRUE(scene.status.Aborted());
  EXPECT_TRUE(scene.log.Has("HS and Enhanced SS devices are both on port 1"));
  EXPECT_EQ(scene.hub.onHub, std::set<uint8_t>{1}) << "the second hub was never pulled";
}

TEST(PortNumberingTest, TwoDevicesEndTheRun) {
  NumberingScene scene;
  scene.op.onOpen = [&](const std::string& text) {
    // Both plugs happen in one scheduled action, so no connection read can see port 1 occupied
    // without port 3.
    if (text.starts_with("Connect")) scene.op.At(scene.op.now + 25, [&] {
        scene.hub.PlugSecondHub(1);
        scene.hub.PlugSecondHub(3);
      });
  };
  scene.Run();
  EXPECT_TRUE(scene.status.Failed());
  EXPECT_TRUE(scene.log.Has("2 devices connected to accessible ports of HS hub."));
  EXPECT_TRUE(scene.log.Has("Device found on HS hub port 3."));
  EXPECT_EQ(scene.ConnectPrompts(), 1u);
}

TEST(PortNumberingTest, TwoDevicesOnTheSuperSpeedHalfEndTheRun) {
  NumberingScene scene;
  scene.op.onOpen = [&](const std::string& text) {
    if (text.starts_with("Connect")) scene.op.At(scene.op.now + 25, [&] {
        scene.hub.PlugSecondHub(1);
        scene.hub.onHub.insert(3);  // a device of the SuperSpeed half only
      });
  };
  scene.op.pressAt = 100000;  // a run that went on would end here
  scene.Run();
  EXPECT_TRUE(scene.status.Failed());
  EXPECT_TRUE(scene.log.Has("Device found on HS hub port 1."));
  EXPECT_TRUE(scene.log.Has("2 devices connected to accessible ports of Enhanced SS hub."));
  EXPECT_EQ(scene.ConnectPrompts(), 1u);
}

TEST(PortNumberingTest, LabelsContainerIdsAndWhatIsFound) {
  {
    NumberingScene scene;
    scene.op.answers["Does the Hub under Test have labels for each DS port?"] = false;
    scene.Run();
    EXPECT_EQ(scene.op.asked.size(), 1u);
    EXPECT_TRUE(scene.log.Has("Hub DS ports are not labeled."));
  }
  {
    NumberingScene scene;
    // Only port 2 is denied, and the other three ports add no code, hence a single 502.
    scene.op.answers["Is the second hub connected to port 2?"] = false;
    scene.Run();
    EXPECT_EQ(scene.log.usb3, std::vector<uint32_t>{502});
  }
  {
    NumberingScene scene;
    // Both IDs start as 01 followed by zeros. Changing the last of the 16 bytes makes the USB 2 ID
    // end in 09, as the logged text shows. The difference is logged under 194 but does not fail
    // the run.
    scene.hub.usb2Id[15] = 9;
    scene.hub.ports = scene.hub.usb2Ports = 1;
    scene.Run();
    EXPECT_EQ(scene.log.usb3, std::vector<uint32_t>{194});
    EXPECT_TRUE(scene.log.Has("ContainerID's are not identical:"));
    EXPECT_TRUE(scene.log.Has("HS Hub ContainerID: 01000000000000000000000000000009."));
    EXPECT_EQ(scene.log.CountContaining("does not have a containerID"), 0u);
    EXPECT_FALSE(scene.status.Failed());
  }
  {
    NumberingScene scene;
    scene.hub.secondIsHub = false;
    scene.hub.ports = scene.hub.usb2Ports = 1;
    scene.Run();
    EXPECT_TRUE(scene.log.Has("Device on HS port 1 is not a hub."));
    EXPECT_TRUE(scene.log.Has("Device on Enhanced SS port 1 is not a hub."));
  }
}

TEST(PortNumberingTest, NoUsb2HalfAborts) {
  NumberingScene scene;
  scene.hub.usb2Half = false;
  scene.Run();
  EXPECT_EQ(scene.abortText, "Couldn't retrieve matching HS and Enhanced SuperSpeed hubs.");
  EXPECT_EQ(scene.log.usb3, std::vector<uint32_t>{388});
}

TEST(PortNumberingTest, TwoHostsReadEachHalfOnItsController) {
  NumberingScene scene;
  scene.twoHosts = true;
  scene.hub.ports = scene.hub.usb2Ports = 1;
  scene.Run();
  EXPECT_FALSE(scene.status.Failed());
  // ASSERT rather than EXPECT, because front() on an empty vector is undefined.
  ASSERT_FALSE(scene.selected.empty());
  EXPECT_TRUE(scene.selected.front());  // the USB 2 descriptor on the high-speed controller
  // Each half read on its own controller in the scan: SuperSpeed-only, then high speed.
  const std::vector<bool> scan{false, true, false};
  // Looks for the three selections as an unbroken stretch anywhere in the list, since other steps
  // select controllers too. The last false requires a switch back to the SuperSpeed controller
  // straight after the high-speed one.
  EXPECT_NE(std::search(scene.selected.begin(), scene.selected.end(), scan.begin(), scan.end()), scene.selected.end());
}

}  // namespace
