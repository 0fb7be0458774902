// The procedures the hub tests share around the downstream ports of the hub
// under test: checking a port's status word against an expected one, status
// snapshots of every port and their comparison, the status change endpoint,
// the operator prompts that get devices plugged in or pulled, the plain
// message and yes/no questions, and the set-up of the hub's ports before a
// scenario.
//
// Port masks are 16-bit. Two forms are used and named at each use: bit n for
// port n (connected and wanted masks, DeviceRemovable, skip masks), and bit
// n-1 for port n (the inaccessible-port mask of the suites). Every bit is
// tested and set through GetMaskBits and SetMaskBit, so a port above 15 is
// never in a mask.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "sshubtests/hub_requests.h"

namespace sshub {

// Results of a port bit read (CPort::GetPortStatusBitState).
inline constexpr RETURN_CODE kBitSet = 0x2000;
inline constexpr RETURN_CODE kBitClear = 0x2001;
inline constexpr RETURN_CODE kUnexpectedData = static_cast<RETURN_CODE>(0x8000400Cu);
inline constexpr RETURN_CODE kOutOfRange = static_cast<RETURN_CODE>(0x80008009u);
inline constexpr RETURN_CODE kFailure = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr RETURN_CODE kAborted = static_cast<RETURN_CODE>(0x90000000u);

// A failed result: negative without the warning bit 30.
KX_EXPORT bool IsFailure(RETURN_CODE result);

// ---- the hub's port objects ----

struct HubPorts {
  bool isHub = true;  // the device under test is a hub
  // A port object exists for the port.
  std::function<bool(uint8_t port)> hasPort;
  // The port's 32-bit status word (GET_STATUS, 4 bytes); a failure code.
  std::function<RETURN_CODE(uint8_t port, uint32_t& word)> status;
  // One transfer of the status change endpoint into the buffer.
  std::function<RETURN_CODE(std::span<uint8_t> into, uint32_t timeoutMs)> readStatusChange;
};

// ---- the operator ----

struct OperatorPrompts {
  // Shows a text that stays open while the caller goes on; each prompt has
  // an event of its own, not set when it opens.
  std::function<RETURN_CODE(const std::string& text, uint32_t timeoutMs, const char* button)> open;
  // Closes the prompt that is open, if any.
  std::function<void()> close;
  // Waits up to `ms` on the open prompt's event: kWaitTimeout while the
  // prompt is open and unanswered, a non-negative code once it ended.
  std::function<RETURN_CODE(uint32_t ms)> wait;
  // The open prompt's flags: its button was pressed; it timed out.
  std::function<bool()> pressed;
  std::function<bool()> timedOut;
  // A modal message with an OK button.
  std::function<void(const std::string& text)> show;
  // A modal yes/no question: the decision's result; `answer` true for yes.
  std::function<RETURN_CODE(const std::string& question, bool& answer)> ask;
  // Lets the output refresh; kAborted when the operator aborted the run.
  std::function<RETURN_CODE(bool, bool)> update;
};

// ---- status checks, snapshots and the status change endpoint ----

// 0 when the port's word equals `expected` outside the don't-care bits;
// 0x8000400C (after the compare records) when not; 0x80008009 without a
// port object; the read's failure otherwise.
KX_EXPORT RETURN_CODE CheckPortStatusBits(checkkit::CheckLog& log, const HubPorts& hub, uint8_t port, uint32_t expected,
                                          uint32_t dontCare);
// Reads ports 1 to `count` into the snapshot (element n-1 for port n; never
// past the snapshot); stops at the first failure with 0x80000000.
KX_EXPORT RETURN_CODE GetStatusOfAllPorts(checkkit::CheckLog& log, const HubPorts& hub, std::span<uint32_t> snapshot,
                                          uint8_t count);
// Compares two snapshots port by port but for the port under test and the
// ports of the skip mask (bit n for port n); every difference is logged.
KX_EXPORT RETURN_CODE CompareStatusOfAllPorts(checkkit::CheckLog& log, std::span<const uint32_t> first,
                                              std::span<const uint32_t> second, uint8_t portUnderTest, uint8_t count,
                                              uint16_t skip);
// One notification of the status change endpoint that must name exactly `port`.
KX_EXPORT RETURN_CODE WaitForPortChangeNotification(checkkit::CheckLog& log, const HubPorts& hub, uint8_t port);
// The same behind an open prompt, polled until a notification for the port
// comes or the prompt ends (0x80000000).
KX_EXPORT RETURN_CODE PromptAndWaitForPortChange(checkkit::CheckLog& log, const HubPorts& hub,
                                                 const OperatorPrompts& prompts, const std::string& text,
                                                 uint8_t port, uint32_t timeoutMs);

// ---- downstream device prompts ----

// The ports (bit n) whose status reports PORT_CONNECTION, reading every
// accessible port (bit n-1 of `inaccessible` clear) from 1 to `count`: the
// last read's result (0 with none), 0x90000000 on a failed read.
struct ScanHooks {
  std::function<void()> refresh;                         // after each port; may be empty
  std::function<void(const std::string& line)> verbose;  // an info line at verbose verbosity; may be empty
};
KX_EXPORT RETURN_CODE GetDSDeviceConfiguration(checkkit::CheckLog& log, const HubAccess& hub, uint8_t count,
                                               uint16_t inaccessible, uint16_t& connected,
                                               const ScanHooks& hooks = {});
// "1 3 4" for bits 1, 3 and 4.
KX_EXPORT void FormatPortList(uint16_t mask, std::string& out);
// "Please add gen 1-only devices to ports:  1 3"; "<none>" appended for an empty mask.
KX_EXPORT void FormatDevicePrompt(uint16_t mask, std::string& out, bool remove, int kind, const char* label);

struct DeviceConfigurationServices {
  // The hub under test as it is now (read anew before every scan).
  std::function<HubAccess()> hub;
  // bNbrPorts of the hub under test's descriptor.
  std::function<RETURN_CODE(uint8_t& ports)> descriptorPorts;
  std::function<void(const std::string& line)> verbose;  // may be empty
  OperatorPrompts prompts;
  Clock clock = PlatformClock();
};

// Prompts until the accessible ports hold devices exactly at the wanted
// ports (bit n), or with `anyPort` until one more device is plugged in.
KX_EXPORT RETURN_CODE SetDSDeviceConfiguration(checkkit::CheckLog& log, const DeviceConfigurationServices& services,
                                               uint16_t wanted, uint16_t inaccessible, const char* label,
                                               bool anyPort, int kind);

struct RemoveServices {
  uint8_t ports = 0;  // the hub's number of port objects
  // PORT_CONNECTION of a port of the hub (kBitSet, kBitClear or a failure).
  std::function<RETURN_CODE(uint8_t port)> connection;
  // The same on the USB 2 half; empty without one.
  std::function<RETURN_CODE(uint8_t port)> companionConnection;
  // DeviceRemovable of the hub descriptor.
  std::function<RETURN_CODE(uint16_t& removable)> removable;
  // Two hosts: the high-speed (true) or SuperSpeed-only controller current.
  std::function<void(bool highSpeed)> selectController;
  OperatorPrompts prompts;
};

// Prompts port by port until no device is connected (0x90000000 when the
// operator gives up).
KX_EXPORT RETURN_CODE RemoveAllDevices(checkkit::CheckLog& log, const RemoveServices& services, bool useDescriptor,
                                       uint16_t inaccessible, const char* hubName, bool dualHost);

KX_EXPORT void ShowMessage(const OperatorPrompts& prompts, const std::string& text);
KX_EXPORT RETURN_CODE AskYesNo(const OperatorPrompts& prompts, bool& answer, const std::string& question);
// Whether the hub has downstream ports of a connector kind: 0 Type-A,
// 1 Type-C; another kind throws KXRunTimeException.
KX_EXPORT bool AskDownstreamPortTypes(checkkit::CheckLog& log, const OperatorPrompts& prompts, int connectorKind);

// ---- the hub under test's set-up ----

// Device kinds of the set-up (the suites' values).
namespace devkind {
inline constexpr int kNone = 0;
inline constexpr int kHostController = 1;
inline constexpr int kHighSpeedHub = 2;
inline constexpr int kFullSpeedHub = 3;
inline constexpr int kHighSpeed = 4;
inline constexpr int kFullSpeed = 5;
inline constexpr int kLowSpeed = 6;
inline constexpr int kAny = 7;
inline constexpr int kSuperSpeed = 13;
inline constexpr int kSuperSpeedPlus = 18;
}  // namespace devkind

struct SetUpServices {
  // The device under test is (still) a hub; its port object n exists.
  std::function<bool()> isHub;
  std::function<bool(uint8_t port)> hasPort;
  std::function<RETURN_CODE(uint8_t port)> powerOn;
  // Re-enumerates everything and finds the hub again.
  std::function<RETURN_CODE()> reEnumerate;
  std::function<void()> clearAllChangeBits;
  // PORT_CONNECTION of a port (kBitSet or kBitClear).
  std::function<RETURN_CODE(uint8_t port)> connection;
  // The device on a port: none; its speed (_USB_DEVICE_SPEED) or a failure; remote wake capable.
  std::function<bool(uint8_t port)> deviceOnPort;
  std::function<RETURN_CODE(uint8_t port, uint32_t& speed)> deviceSpeed;
  std::function<bool(uint8_t port)> remoteWakeCapable;
  // Puts a port into a state: 0 powered off, 1 disabled, 3 suspended.
  std::function<RETURN_CODE(uint8_t port, int state)> setPortState;
  std::function<void()> readStatusChange;
  OperatorPrompts prompts;
  Clock clock = PlatformClock();
};

KX_EXPORT RETURN_CODE InitializeHubPorts(checkkit::CheckLog& log, const SetUpServices& services, uint8_t portUnderTest,
                                         uint8_t ports, int deviceOnPortUnderTest, int devicesOnRest, int otherState,
                                         uint16_t inaccessible, bool remoteWake);

}  // namespace sshub
