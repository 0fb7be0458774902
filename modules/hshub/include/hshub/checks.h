// The USB 2 hub tests as checks over small service interfaces: the hub under
// test (its ports, their status words and requests, its status-change
// endpoint), the operator's prompts and the test's frame. The exports build
// these from the rig's objects (exports.cpp); a unit table stands in for them.
//
// A port status word is the hub's GetPortStatus answer: wPortStatus in bits
// 15:0, wPortChange in bits 31:16. A port bitmap is a 32-bit word in which
// port n is bit n-1.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

namespace hshub {

inline constexpr RETURN_CODE kFailure = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr RETURN_CODE kRefused = static_cast<RETURN_CODE>(0x90000000u);
inline constexpr TEST_STATUS kPassed = 1;
inline constexpr TEST_STATUS kFailBit = 0x80000000u;
inline constexpr TEST_STATUS kAbortBit = 0x40000000u;
inline constexpr TEST_STATUS kCheckFailed = 0x80000001u;
inline constexpr TEST_STATUS kAborted = 0x40000001u;

// Bits of the port status word.
namespace bit {
inline constexpr uint32_t kConnection = 0x1;
inline constexpr uint32_t kEnable = 0x2;
inline constexpr uint32_t kSuspend = 0x4;
inline constexpr uint32_t kOverCurrent = 0x8;
inline constexpr uint32_t kReset = 0x10;
inline constexpr uint32_t kPower = 0x100;
inline constexpr uint32_t kLowSpeed = 0x200;
inline constexpr uint32_t kHighSpeed = 0x400;
inline constexpr uint32_t kSpeed = kLowSpeed | kHighSpeed;
inline constexpr uint32_t kCConnection = 0x10000;
inline constexpr uint32_t kCEnable = 0x20000;
inline constexpr uint32_t kCSuspend = 0x40000;
inline constexpr uint32_t kCOverCurrent = 0x80000;
inline constexpr uint32_t kCReset = 0x100000;
}  // namespace bit

// Port feature selectors the tests send or ask about.
namespace selector {
inline constexpr uint8_t kConnection = 0;
inline constexpr uint8_t kSuspend = 2;
inline constexpr uint8_t kCConnection = 16;
inline constexpr uint8_t kCEnable = 17;
inline constexpr uint8_t kCSuspend = 18;
inline constexpr uint8_t kCReset = 20;
inline constexpr uint8_t kCLinkState = 25;
// The rig's own questions to a root port: the link in Resume (clearing it
// drives the link to U0), the link state's value, its change bit.
inline constexpr uint8_t kResumeState = 31;
inline constexpr uint8_t kLinkState = 36;
inline constexpr uint8_t kLinkStateChange = 37;
}  // namespace selector

// Answers of a port's bit-state question.
inline constexpr uint32_t kBitSet = 0x2000;
inline constexpr uint32_t kBitClear = 0x2001;

// A request's result counts as failed when it is negative without the
// warning bit.
inline bool Failed(RETURN_CODE rc) { return rc < 0 && (rc & KX_RC_WARNING_BIT) == 0; }

// What the set-up and the scenarios learn of the device on a port.
struct DeviceFacts {
  bool remoteWakeCapable = false;
  std::optional<uint32_t> speed;  // _USB_DEVICE_SPEED; none when it cannot be read
};

// The port above the hub under test: a root port or a port of an upstream
// hub, as it was found.
struct ParentPort {
  bool rootPort = false;
  std::function<RETURN_CODE()> suspend;
  std::function<uint32_t(uint8_t selector)> bitState;
  std::function<RETURN_CODE(uint8_t selector)> clearFeature;
  // Waits up to 1000 ms, looking every 100 ms, until it shows suspended.
  std::function<void()> waitSuspended;
  // Waits up to 5000 ms in 1 ms steps: true when it showed suspended.
  std::function<bool()> waitSuspendedPrecisely;
  // The USB 2 resume of a port of the kind of the hub's parent.
  std::function<RETURN_CODE()> resume;
  std::function<void(uint32_t linkState)> printLinkState;
};

// The port operations of the hub class the tests send to one port.
enum class PortRequest : uint8_t { Suspend, Resume, Reset, Disable, PowerOn, PowerOff };

// The hub under test. Every call looks the hub up anew, so a hub found again
// by a re-enumeration is the one reached.
struct HubServices {
  std::function<uint8_t()> portCount;  // the hub object's downstream port count
  std::function<bool(uint8_t port)> hasPort;
  std::function<RETURN_CODE(uint8_t port, uint32_t& status)> readStatus;
  std::function<uint32_t(uint8_t port, uint8_t selector)> bitState;
  std::function<RETURN_CODE(uint8_t port, PortRequest request)> request;
  std::function<RETURN_CODE(uint8_t port, uint8_t selector)> clearFeature;
  // Waits up to 1000 ms, looking every 100 ms, until the port shows suspended.
  std::function<void(uint8_t port)> waitSuspended;
  // One read of the status-change endpoint into `into` (zeroed by the caller).
  std::function<RETURN_CODE(std::span<uint8_t> into, uint32_t timeoutMs)> readChange;
  std::function<void(uint32_t ms)> sleep;
  std::function<void()> refresh;  // the user interface's update

  // What the operator and global suspend scenarios use besides.
  // The test services, the hub under test and the logger are all there.
  std::function<bool()> contextComplete;
  std::function<bool()> isHub;
  std::function<std::optional<DeviceFacts>(uint8_t port)> deviceOnPort;
  // Configures the device on the port and enables its remote wakeup.
  std::function<RETURN_CODE(uint8_t port)> enableWakeOnDevice;
  // SET_FEATURE (true) or CLEAR_FEATURE (false) DEVICE_REMOTE_WAKEUP on the hub.
  std::function<RETURN_CODE(bool enable)> hubRemoteWakeup;
  // bNbrPorts of the hub descriptor.
  std::function<RETURN_CODE(uint8_t& ports)> descriptorPorts;
  // The parent port as the test services name it, and as the hub's topology
  // node leads to it; none when a link is missing.
  std::function<std::optional<ParentPort>()> parentPort;
  std::function<std::optional<ParentPort>()> parentPortByNode;
  // Re-enumerates the whole device tree (its result is not used).
  std::function<void()> reEnumerateTree;
  std::function<bool()> abortRequested;  // the operator aborted the run
};

// A prompt shown without blocking: the call returns at once, `ended` tells
// whether the operator has ended it, `close` takes it down.
struct PromptServices {
  std::function<void(const std::string& text, uint32_t timeoutMs, const char* buttonCaption)> show;
  std::function<bool()> ended;
  std::function<bool()> answeredOrTimedOut;
  std::function<void()> close;
  // A prompt that returns when the operator presses OK or at the time-out.
  std::function<void(const std::string& text, uint32_t timeoutMs)> inform;
  // A Yes/No question; `yes` holds the answer.
  std::function<RETURN_CODE(const std::string& question, uint32_t timeoutMs, bool& yes)> ask;
};

// ---- port status checks and change notifications ----

// Fills statuses[0..count-1] with the status words of ports 1 to count (at
// most as many as `statuses` holds); the result of the last read, or
// 0x80000000 at the first port that has no object or cannot be read.
KX_EXPORT RETURN_CODE GetStatusOfAllPorts(checkkit::CheckLog& log, const HubServices& hub, std::span<uint32_t> statuses,
                                          uint8_t count);
// 0 when the port's status word equals `expected` outside `dontCare`,
// 0x80000000 when it differs, the read's failure when it cannot be read.
KX_EXPORT RETURN_CODE CheckPortStatusBits(checkkit::CheckLog& log, const HubServices& hub, uint8_t port, uint32_t expected,
                                          uint32_t dontCare);
// 0 when every port 1 to count but the port under test kept its status word;
// else 0x80000000, with a line for every port that changed.
KX_EXPORT RETURN_CODE ComparePortStatus(checkkit::CheckLog& log, std::span<const uint32_t> initial,
                                        std::span<const uint32_t> final, uint8_t portUnderTest, uint8_t count);
// The read's result, with 0x80000000 added when its first 32 bits do not name
// exactly `port`; a failed read is handed back unchanged.
KX_EXPORT RETURN_CODE ReadChangeNotification(checkkit::CheckLog& log, const HubServices& hub, uint8_t port,
                                             uint32_t timeoutMs);
// Shows `text` and reads the change endpoint until it names `port` (the
// read's result) or the operator ends the prompt (0x80000000).
KX_EXPORT RETURN_CODE PromptForChangeNotification(checkkit::CheckLog& log, const HubServices& hub,
                                                  const PromptServices& prompt, const std::string& text, uint8_t port,
                                                  uint32_t promptTimeoutMs);

// ---- the hub under test's set-up ----

// Device kinds for the port under test and the other ports.
namespace kind {
inline constexpr uint32_t kNoDevice = 0;
inline constexpr uint32_t kHighSpeed = 4;
inline constexpr uint32_t kFullSpeed = 5;
inline constexpr uint32_t kLowSpeed = 6;
inline constexpr uint32_t kAnyDevice = 7;
}  // namespace kind

struct SetupServices {
  HubServices hub;
  PromptServices prompt;
  bool fullDeviceAccess = true;
  // Re-enumerates the bus and finds the hub under test again.
  std::function<RETURN_CODE()> reEnumerate;
  // The device on a port of the hub under test; none when there is none.
  std::function<std::optional<DeviceFacts>(uint8_t port)> deviceOnPort;
};

struct Population {
  uint8_t portUnderTest = 1;
  uint8_t portCount = 0;
  uint32_t deviceOnPortUnderTest = kind::kAnyDevice;
  uint32_t devicesOnOtherPorts = kind::kNoDevice;
  int32_t otherPortsAction = 2;  // 0 power off, 1 disable, 3 suspend, else left enabled
  uint32_t embeddedMask = 0;
  bool needRemoteWakeDevice = true;
};

// The population prompt: ports to empty, then ports to fill, each bitmap
// listed in ascending order; `speedWord` goes between "Please add" and
// " device to port:" when one port is to be filled.
KX_EXPORT std::string PopulationPromptText(uint32_t toEmpty, uint32_t toFill, const char* speedWord);
// Brings the hub into the population: 0 when it is ready, 0x90000000 for a
// refused parameter, 0x80000000 when it cannot be done, or the failing
// re-enumeration's result.
KX_EXPORT RETURN_CODE InitializeHubPorts(checkkit::CheckLog& log, const SetupServices& services, const Population& wanted);
// Resets every port with a device that is not enabled; the last status read.
KX_EXPORT RETURN_CODE ResetConnectedPorts(checkkit::CheckLog& log, const HubServices& hub);
// Clears the connect, reset, enable and suspend changes a port shows.
KX_EXPORT RETURN_CODE ClearPortChangeBits(checkkit::CheckLog& log, const HubServices& hub, uint8_t port);

// ---- the scenarios and their table ----

using Scenario = TEST_STATUS (*)(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                 uint8_t port, uint32_t promptTimeoutMs);

struct HubTestEntry {
  Scenario scenario;
  const char* name;
};

inline constexpr size_t kHubTestCount = 17;
KX_EXPORT const std::array<HubTestEntry, kHubTestCount>& HubTestTable();

KX_EXPORT TEST_STATUS PortSuspend(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                  uint8_t port, uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS PortResume(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                 uint8_t port, uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS PortResetSuspendedPort(checkkit::CheckLog& log, const HubServices& hub,
                                             const PromptServices& prompt, uint8_t port, uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS PortResetDeviceConnected(checkkit::CheckLog& log, const HubServices& hub,
                                               const PromptServices& prompt, uint8_t port, uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS PortDisableTheEnabledPort(checkkit::CheckLog& log, const HubServices& hub,
                                                const PromptServices& prompt, uint8_t port, uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS PortPowerOffSuspendPort(checkkit::CheckLog& log, const HubServices& hub,
                                              const PromptServices& prompt, uint8_t port, uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS PortPowerOnAndOff(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                        uint8_t port, uint32_t promptTimeoutMs);
// The operator's events on one port: a connect, a detach from an enabled or a
// suspended port, a remote wakeup of a suspended port.
KX_EXPORT TEST_STATUS PortHotPlug(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                  uint8_t port, uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS PortDetachDeviceEnabled(checkkit::CheckLog& log, const HubServices& hub,
                                              const PromptServices& prompt, uint8_t port, uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS PortDetachDeviceSuspended(checkkit::CheckLog& log, const HubServices& hub,
                                                const PromptServices& prompt, uint8_t port, uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS PortRemoteWakeup(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                       uint8_t port, uint32_t promptTimeoutMs);

// The global suspend scenarios: the hub suspended through its parent port
// while the operator acts on the port under test.
enum class Preparation : uint8_t { None, SuspendPort, WakeableDeviceSuspended };
struct GlobalSuspendRow {
  uint32_t index;                 // of the scenario table
  TEST_STATUS missingContext;     // the end when a context object is missing
  Preparation preparation;
  bool hubRemoteWakeup;           // enabled (row 420) or disabled (row 421)
  const char* operatorText;       // with the port number
  bool mustWake;
  uint32_t wakeRow;               // logged when it wakes wrongly or does not wake
  bool expectInitial;             // expected: the port's initial status with `expected` added
  uint32_t expected;
  uint32_t dontCare;
  uint32_t statusRow;
};
KX_EXPORT const std::array<GlobalSuspendRow, 5>& GlobalSuspendRows();
KX_EXPORT TEST_STATUS GlobalSuspend(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                    uint8_t port, uint32_t promptTimeoutMs, const GlobalSuspendRow& row);
KX_EXPORT TEST_STATUS GlobalSuspendAndDisconnectDevice(checkkit::CheckLog& log, const HubServices& hub,
                                                       const PromptServices& prompt, uint8_t port,
                                                       uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS GlobalSuspendAndIgnoreConnect(checkkit::CheckLog& log, const HubServices& hub,
                                                    const PromptServices& prompt, uint8_t port,
                                                    uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS GlobalSuspendAndIgnoreDisconnect(checkkit::CheckLog& log, const HubServices& hub,
                                                       const PromptServices& prompt, uint8_t port,
                                                       uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS GlobalSuspendAndRemoteWakeup(checkkit::CheckLog& log, const HubServices& hub,
                                                   const PromptServices& prompt, uint8_t port,
                                                   uint32_t promptTimeoutMs);
KX_EXPORT TEST_STATUS GlobalSuspendAndConnectDevice(checkkit::CheckLog& log, const HubServices& hub,
                                                    const PromptServices& prompt, uint8_t port,
                                                    uint32_t promptTimeoutMs);

// The hub suspended with a connect change still standing must wake at once.
KX_EXPORT TEST_STATUS GlobalSuspendAndUnacknowledgedConnectRemoteWakeup(checkkit::CheckLog& log, const HubServices& hub,
                                                                        const PromptServices& prompt, uint8_t port,
                                                                        uint32_t promptTimeoutMs);
// 1 when the parent port leaves suspend within 5000 waits of 1 ms,
// 0x80000000 otherwise; the time printed is the count of waits.
KX_EXPORT TEST_STATUS WaitForParentResume(checkkit::CheckLog& log, const ParentPort& parent,
                                          const std::function<void(uint32_t ms)>& sleep);
// Logs what it does and re-enumerates the device tree.
KX_EXPORT void ReEnumerateDeviceTree(checkkit::CheckLog& log, const HubServices& hub);

// ---- the test wrapper ----

struct WrapperArguments {
  uint8_t port = 1;
  uint32_t promptTimeoutMs = 0;
  uint8_t portCount = 0;
  uint32_t testIndex = 0;
  uint32_t embeddedMask = 0;
};

struct WrapperServices {
  bool debugRun = false;
  // The port question: the in-out value starts as the suite's port.
  std::function<RETURN_CODE(const std::string& header, const std::string& hint, uint32_t& value)> askInteger;
  std::function<void(const std::string& title)> startTest;
  // The test's end: with a status, or with what the logger collected.
  std::function<TEST_STATUS(std::optional<TEST_STATUS> status)> stopTest;
  std::function<void(const std::string& line)> detailLine;  // info, verbosity 4
  bool hasServices = true;
  bool hasUserInput = true;
  bool hasDevice = true;
  bool hasLogger = true;
  std::optional<uint8_t> hubPortCount;  // none: the device is not a hub
  std::function<RETURN_CODE(uint8_t port)> setUp;
  std::function<void()> refresh;
  std::function<bool()> abortRequested;
  std::function<TEST_STATUS(const HubTestEntry& entry, uint8_t port)> runScenario;
};

KX_EXPORT TEST_STATUS RunHubTest(checkkit::CheckLog& log, const WrapperServices& services, const WrapperArguments& args);

}  // namespace hshub
