// TD 9.12 over stand-in services: the devices it skips, a configuration
// without remote wakeup, a header it cannot read, the procedure and its
// clean-up, and a Type-C bridge: a set-up that aborts stops the test before
// the procedure, a bridge whose read does not end is found again and armed
// once more, and one that cannot be found ends the test with an exception.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <corekit/exceptions.h>
#include <hsdevtests/checks.h>

#include "ordered_log.h"

namespace remote_wakeup_cases {

constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
constexpr RETURN_CODE kTimedOut = static_cast<RETURN_CODE>(0x80005001u);
constexpr RETURN_CODE kNotFound = static_cast<RETURN_CODE>(0x8000800Au);

// A device (a bridge when asked) whose calls are recorded in order.
struct Device {
  bool capable = true, hub = false, compliance = false, bridge = false;
  uint8_t attributes = 0xA0;
  uint8_t value = 3;
  RETURN_CODE headerRc = 9;
  bool setUpAborts = false;        // the bridge set-up logs an abort
  RETURN_CODE bridgeCleanup = 0;   // the clean-up's second code
  RETURN_CODE bridgeReadEnd = 0;   // the wait for the cancelled read
  std::vector<RETURN_CODE> foundAgain = {0, 0};  // each re-enumeration's code
  std::vector<std::string> calls;
  bool passes = true;

  hsdev::RemoteWakeupTestServices Services() {
    hsdev::RemoteWakeupTestServices s;
    s.remoteWakeCapable = capable;
    s.hub = hub;
    s.complianceDevice = compliance;
    s.readHeader = [this](uint8_t index, std::span<uint8_t, 9> header) {
      calls.push_back("header " + std::to_string(index));
      const uint8_t bytes[9] = {9, 2, 0x20, 0, 1, value, 0, attributes, 50};
      std::copy(std::begin(bytes), std::end(bytes), header.begin());
      return headerRc;
    };
    s.bridge = [this] { return bridge; };
    s.armBridge = [this] {
      calls.push_back("arm");
      if (setUpAborts) passes = false;
    };
    s.collectedPasses = [this] { return passes; };
    s.perform = [this](bool enabled, uint8_t configValue) {
      calls.push_back(std::string("perform ") + (enabled ? "armed " : "disarmed ") + std::to_string(configValue));
    };
    s.bridgeArmed = [this] { return bridge; };
    s.cleanup = [this](bool armed) {
      calls.push_back(std::string("cleanup") + (armed ? " bridge" : ""));
      return std::pair<RETURN_CODE, RETURN_CODE>{0, armed ? bridgeCleanup : 0};
    };
    s.cancelBridgeRead = [this] { calls.push_back("cancel"); };
    s.waitBridgeRead = [this](uint32_t ms) {
      calls.push_back("wait " + std::to_string(ms));
      return bridgeReadEnd;
    };
    s.resetEvent = [this] { calls.push_back("reset"); };
    s.reEnumerate = [this](TEST_STATUS failureStatus) {
      calls.push_back("find " + std::to_string(failureStatus >> 24));
      const RETURN_CODE rc = foundAgain.front();
      foundAgain.erase(foundAgain.begin());
      return rc;
    };
    return s;
  }
};

struct Case {
  const char* name;
  Device device;
  bool enabled;
  std::vector<std::string> calls;
  std::vector<uint32_t> rows;
  const char* line;  // a line it logs, or null
};

class RemoteWakeupTest : public testing::TestWithParam<Case> {};

TEST_P(RemoteWakeupTest, RunsWhatTheDeviceAndConfigurationAllow) {
  const Case& c = GetParam();
  Device device = c.device;
  hsdevtest::OrderedLog log;
  hsdev::RunRemoteWakeupTest(log, 1, c.enabled, device.Services());
  EXPECT_EQ(device.calls, c.calls);
  EXPECT_EQ(log.usb2, c.rows);
  if (c.line != nullptr) { EXPECT_TRUE(log.Has(c.line)) << c.line; }
}

Device With(void (*change)(Device&)) {
  Device d;
  change(d);
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteWakeupTest,
    testing::Values(
        Case{"Armed", Device{}, true, {"header 1", "perform armed 3", "cleanup"}, {}, nullptr},
        Case{"Disarmed", Device{}, false, {"header 1", "perform disarmed 3", "cleanup"}, {}, nullptr},
        Case{"NotCapable", With([](Device& d) { d.capable = false; }), true, {}, {},
             "The device does not support remote wakeup\n"},
        Case{"Hub", With([](Device& d) { d.hub = true; }), true, {}, {},
             "Please run the hub tests to perform remote wakeup test on this hub\n"},
        Case{"ComplianceDevice", With([](Device& d) { d.compliance = true; }), true, {}, {},
             "Test Compliance devices are not required to support user-accessible remote wakeup."},
        Case{"ConfigurationWithoutRemoteWake", With([](Device& d) { d.attributes = 0xC0; }), true, {"header 1"}, {},
             "This configuration does not support remote wake up.  Test skipped\n"},
        Case{"HeaderUnreadable", With([](Device& d) { d.headerRc = kStall; }), true, {"header 1"}, {4},
             "Unable to retrieve Configuration Descriptor. (status = 0x80004008)."},
        Case{"ShortHeader", With([](Device& d) { d.headerRc = static_cast<RETURN_CODE>(0x8000400Bu); }), true,
             {"header 1"}, {4}, nullptr},
        // A bridge: armed before, its read ended by the clean-up.
        Case{"BridgeNotifies", With([](Device& d) { d.bridge = true; }), true,
             {"header 1", "arm", "perform armed 3", "cleanup bridge"}, {}, nullptr},
        // The set-up logged an abort: nothing is suspended.
        Case{"BridgeSetUpAborts",
             With([](Device& d) {
               d.bridge = true;
               d.setUpAborts = true;
             }),
             true, {"header 1", "arm"}, {}, nullptr},
        // No notification came, and the cancelled read ended: nothing more.
        Case{"BridgeSilentReadEnds",
             With([](Device& d) {
               d.bridge = true;
               d.bridgeCleanup = kTimedOut;
             }),
             true, {"header 1", "arm", "perform armed 3", "cleanup bridge", "cancel", "wait 5000"}, {}, nullptr},
        // The cancelled read did not end within 5000 ms: the device is found
        // again (the first search logs at warning, a second at error) and armed.
        Case{"BridgeSilentReadStuck",
             With([](Device& d) {
               d.bridge = true;
               d.bridgeCleanup = kTimedOut;
               d.bridgeReadEnd = kTimedOut;
             }),
             true,
             {"header 1", "arm", "perform armed 3", "cleanup bridge", "cancel", "wait 5000", "reset", "find 8", "arm"},
             {}, nullptr},
        Case{"BridgeFoundAtSecondSearch",
             With([](Device& d) {
               d.bridge = true;
               d.bridgeCleanup = kTimedOut;
               d.bridgeReadEnd = kTimedOut;
               d.foundAgain = {kNotFound, 0};
             }),
             true,
             {"header 1", "arm", "perform armed 3", "cleanup bridge", "cancel", "wait 5000", "reset", "find 8",
              "find 32", "arm"},
             {}, nullptr}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(RemoteWakeupTest, ABridgeThatCannotBeFoundAgainEndsTheTestWithAnException) {
  Device device;
  device.bridge = true;
  device.bridgeCleanup = kTimedOut;
  device.bridgeReadEnd = kTimedOut;
  device.foundAgain = {kNotFound, kNotFound};
  hsdevtest::OrderedLog log;
  try {
    hsdev::RunRemoteWakeupTest(log, 0, true, device.Services());
    ADD_FAILURE() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Unable to re-enumerate Device Under Test.");
  }
  EXPECT_EQ(device.calls.back(), "find 32");
}

}  // namespace remote_wakeup_cases
