// What the link tests use of the rig, the logger and the operator: one port
// (LinkPort) and the test's surroundings (LinkRig). The exports hand the
// bodies the rig's own objects behind these; the unit tables hand them
// stand-ins that record what was done.
#pragma once

#include <cstdint>

#include <platform/export.h>
#include <string>
#include <vector>

#include <benchcore/TestStatus.h>

namespace ltssm {

// Severities of the lines the module writes.
inline constexpr TEST_STATUS kInfo = 0x04000000u;
inline constexpr TEST_STATUS kError = 0x20000000u;
inline constexpr TEST_STATUS kAbort = 0x40000000u;
inline constexpr TEST_STATUS kFail = 0x80000000u;

// A test's status word: 1 to start, with the abort and fail bits added.
inline constexpr TEST_STATUS kStatusStart = 1;

// GetPortStatusBitState's answer when the condition holds (the tests compare
// with this value only).
inline constexpr RETURN_CODE kBitSet = 0x2000;
inline constexpr RETURN_CODE kNoHostController = static_cast<RETURN_CODE>(0x80000000u);

// Port feature selectors of the hub class, and the rig's own U0 query.
namespace selector {
inline constexpr uint32_t kConnection = 0;
inline constexpr uint32_t kEnable = 1;
inline constexpr uint32_t kSuspend = 2;
inline constexpr uint32_t kLinkState = 5;
inline constexpr uint32_t kCConnection = 16;
inline constexpr uint32_t kCEnable = 17;
inline constexpr uint32_t kCOverCurrent = 19;
inline constexpr uint32_t kCReset = 20;
inline constexpr uint32_t kU1Timeout = 23;
inline constexpr uint32_t kU2Timeout = 24;
inline constexpr uint32_t kCLinkState = 25;
inline constexpr uint32_t kCConfigError = 26;
inline constexpr uint32_t kCBhReset = 29;
inline constexpr uint32_t kLinkInU0 = 39;
}  // namespace selector

inline constexpr uint8_t kComplianceModeState = 10;
inline constexpr uint8_t kLinkTimeout = 127;  // 0x7F: the U1 and U2 inactivity time-out the tests program

// One downstream port: a root port of the controller or a port of a hub.
class LinkPort {
 public:
  virtual ~LinkPort() = default;
  virtual uint8_t Number() = 0;
  virtual bool IsSuperSpeed() = 0;
  virtual bool IsRootPort() = 0;
  // The status double word: PORTSC of a root port; wPortStatus and
  // wPortChange (bits 31:16) of a hub port. 0 when it cannot be read.
  virtual uint32_t Status() = 0;
  virtual RETURN_CODE BitState(uint32_t selector) = 0;
  virtual RETURN_CODE SetFeature(uint32_t selector, uint8_t value) = 0;
  virtual RETURN_CODE ClearFeature(uint32_t selector) = 0;
  virtual RETURN_CODE Suspend() = 0;
  virtual RETURN_CODE Reset(bool warm) = 0;
  // Root ports: writes PORTSC.
  virtual RETURN_CODE WriteStatus(uint32_t value) = 0;
  virtual RETURN_CODE GetLinkPartnerDescriptor() = 0;

  bool Holds(uint32_t which) { return BitState(which) == kBitSet; }
};

// The test's surroundings.
class LinkRig {
 public:
  virtual ~LinkRig() = default;

  // --- The log (nothing is written without a logger) ---
  // A line at the severity's default verbosity, or at verbosity 4 (verbose).
  virtual void Log(TEST_STATUS severity, const std::string& text, bool verbose = false) = 0;

  // --- The operator (no time-out: each waits for the answer) ---
  virtual void ShowInfo(const std::string& text) = 0;
  // True for the positive answer.
  virtual bool AskYesNo(const std::string& text, const std::string& yes, const std::string& no) = 0;
  // The item chosen (the preset stays when the prompt ends without a choice).
  virtual uint32_t SelectFromList(const std::string& title, const std::vector<std::string>& items,
                                  uint32_t preset) = 0;
  // A message shown with an event of the caller: returns once it is up.
  virtual void ShowInfoWithEvent(const std::string& text) = 0;
  // Waits on that event (logical ms); the wait's code.
  virtual RETURN_CODE WaitForAnswer(uint32_t ms) = 0;
  virtual bool AnswerReceived() = 0;
  virtual void EndEvent() = 0;
  // Keeps the output window live; an operator abort throws here.
  virtual void DoUpdate() = 0;
  virtual void Sleep(uint32_t ms) = 0;

  // --- The bus ---
  virtual bool HasHostController() = 0;
  virtual uint32_t RootPortCount() = 0;
  virtual LinkPort* RootPort(uint32_t n) = 0;  // null: no port there
  virtual bool HasDevice() = 0;                // a device under test
  virtual bool DeviceIsHub() = 0;
  virtual uint32_t DevicePortCount() = 0;      // the hub under test's ports
  virtual LinkPort* DevicePort(uint32_t n) = 0;
  // The SuperSpeed hub descriptor of the device under test, read into a
  // zeroed descriptor: its bNbrPorts (0 when nothing was read), and the code.
  virtual RETURN_CODE ReadHubDescriptor(uint8_t& portCount) = 0;
  // The hubs of the rig's hub list, collected anew; their count.
  virtual uint32_t CollectHubs() = 0;
  virtual uint32_t HubPortCount(uint32_t hub) = 0;
  virtual LinkPort* HubPort(uint32_t hub, uint32_t n) = 0;

  // --- Texts ---
  virtual std::string ErrorText(RETURN_CODE code) = 0;
  virtual std::string LinkStateName(uint8_t state) = 0;
};

// printf-style formatting into a string.
[[gnu::format(printf, 1, 2)]] KX_EXPORT std::string Format(const char* format, ...);

}  // namespace ltssm
