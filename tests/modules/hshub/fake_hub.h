// A stand-in USB 2 hub for the unit tables: ports with a status word each
// and the device plugged there, answering the port requests as a good hub
// does, a record of every request, and a hook through which a case makes the
// hub get a request wrong. The status-change endpoint reports every port
// with a change bit set (bit n for port n), and times out without one. The
// hub's parent port suspends and resumes the whole hub; a case makes the hub
// wake it (`WakeParent`) where the hub would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <hshub/checks.h>

namespace hshubtest {

using hshub::PortRequest;
// The status bits, with the speed of a full-speed device (no bit).
namespace bit {
using namespace hshub::bit;
inline constexpr uint32_t kFullSpeed = 0;
}  // namespace bit

inline constexpr RETURN_CODE kTimedOut = static_cast<RETURN_CODE>(0x80005001u);
inline constexpr RETURN_CODE kStalled = static_cast<RETURN_CODE>(0x80004008u);

inline const char* RequestName(PortRequest request) {
  switch (request) {
    case PortRequest::Suspend: return "suspend";
    case PortRequest::Resume: return "resume";
    case PortRequest::Reset: return "reset";
    case PortRequest::Disable: return "disable";
    case PortRequest::PowerOn: return "power on";
    case PortRequest::PowerOff: return "power off";
  }
  return "?";
}

class FakeHub {
 public:
  explicit FakeHub(uint8_t ports) : status(ports + 1, 0), ports_(ports) {}

  std::vector<uint32_t> status;           // by port number (index 0 unused)
  std::map<uint8_t, uint32_t> devices;    // port -> speed bits of the device plugged there
  std::set<uint8_t> missing;              // ports without a port object
  std::map<uint8_t, RETURN_CODE> readFailures;                    // status reads that fail
  std::map<uint8_t, uint32_t> readsBeforeFailure;                 // reads of a port that work, then fail
  // Status reads that fail after the port's bytes came back (an answer cut off in its status stage).
  std::map<uint8_t, RETURN_CODE> failuresAfterTheWord;
  std::map<std::pair<uint8_t, PortRequest>, RETURN_CODE> refused;  // requests that fail
  std::set<uint8_t> refusedClears;        // change-bit selectors whose clear fails
  std::vector<std::string> sent;          // "reset 2", "clear 16 on 1", in order
  // After the hub's own answer to a request: a case's fault.
  std::function<void(uint8_t port, PortRequest request, uint32_t& word)> fault;
  // Instead of the bitmap of the change bits: what the next reads give.
  std::vector<std::vector<uint8_t>> changeReads;
  uint32_t changeReadCount = 0;
  std::vector<std::pair<size_t, uint32_t>> changeReadSizes;  // (bytes asked, time-out) of each read
  std::vector<uint32_t> sleeps;
  uint32_t refreshes = 0;

  // The hub and the device below its ports.
  bool contextComplete = true;
  bool isHub = true;
  bool aborted = false;  // the operator aborted the run
  uint32_t abortAtRefresh = 0;  // the operator aborts at this update of the display (0: never)
  std::set<uint8_t> cannotWake;  // devices that cannot signal remote wakeup
  RETURN_CODE enableWakeResult = 0;
  std::set<uint8_t> wakeArmed;  // devices whose remote wakeup was enabled
  bool hubRemoteWake = false;
  RETURN_CODE hubRemoteWakeResult = 0;
  std::optional<uint8_t> descriptorPorts;  // none: as many as the hub has
  RETURN_CODE descriptorResult = 0;
  uint32_t reEnumerations = 0;

  // The port above the hub.
  struct Parent {
    bool exists = true;
    bool root = true;
    bool suspended = false;
    bool inResume = false;   // a root port's link in Resume after the hub's wake
    bool linkChange = false;  // a root port's link state change
    RETURN_CODE suspendResult = 0;
    bool honoursSuspend = true;
    RETURN_CODE resumeResult = 0;
    uint32_t looksUntilWake = 0;  // looks at PORT_SUSPEND before a wake the hub signalled shows
    bool wakePending = false;
    std::vector<std::string> sent;  // "suspend", "resume", "clear 31", ...
    std::vector<uint32_t> printed;  // link states printed
  } parent;

  // What the hub does when it wakes its parent port by itself.
  void WakeParent() {
    if (!parent.suspended) return;
    parent.wakePending = true;
  }

  // A device on a port, powered, connected and enabled (after its reset).
  void Enabled(uint8_t port, uint32_t speed = bit::kHighSpeed) {
    devices[port] = speed;
    status[port] = bit::kConnection | bit::kEnable | bit::kPower | speed;
  }
  void Plug(uint8_t port, uint32_t speed) {
    devices[port] = speed;
    if ((status[port] & bit::kPower) != 0) status[port] |= bit::kConnection | bit::kCConnection | speed;
  }
  void Unplug(uint8_t port) {
    devices.erase(port);
    if ((status[port] & bit::kConnection) != 0)
      status[port] = (status[port] & bit::kPower) | bit::kCConnection;
  }
  size_t CountSent(const std::string& text) const {
    size_t n = 0;
    for (const std::string& s : sent) n += s == text ? 1 : 0;
    return n;
  }

  hshub::HubServices Services() {
    hshub::HubServices s;
    s.portCount = [this] { return ports_; };
    s.hasPort = [this](uint8_t port) { return Exists(port); };
    s.readStatus = [this](uint8_t port, uint32_t& word) -> RETURN_CODE {
      word = 0;
      if (!Exists(port)) return kStalled;
      if (auto failure = readFailures.find(port); failure != readFailures.end()) return failure->second;
      if (auto failure = failuresAfterTheWord.find(port); failure != failuresAfterTheWord.end()) {
        word = status[port];
        return failure->second;
      }
      if (auto left = readsBeforeFailure.find(port); left != readsBeforeFailure.end()) {
        if (left->second == 0) return kStalled;
        --left->second;
      }
      word = status[port];
      return 4;
    };
    s.bitState = [this](uint8_t port, uint8_t selector) -> uint32_t {
      if (!Exists(port) || selector > 15) return 0x2002;
      return (status[port] >> selector & 1u) != 0 ? hshub::kBitSet : hshub::kBitClear;
    };
    s.request = [this](uint8_t port, PortRequest request) { return Request(port, request); };
    s.clearFeature = [this](uint8_t port, uint8_t selector) -> RETURN_CODE {
      sent.push_back("clear " + std::to_string(selector) + " on " + std::to_string(port));
      if (!Exists(port) || selector < 16 || selector > 20 || refusedClears.count(selector) != 0) return kStalled;
      status[port] &= ~(1u << selector);
      return 0;
    };
    s.waitSuspended = [this](uint8_t port) { sent.push_back("wait " + std::to_string(port)); };
    s.readChange = [this](std::span<uint8_t> into, uint32_t timeoutMs) -> RETURN_CODE {
      const uint32_t index = changeReadCount++;
      changeReadSizes.emplace_back(into.size(), timeoutMs);
      if (!changeReads.empty()) {
        if (index >= changeReads.size()) return kTimedOut;
        const std::vector<uint8_t>& data = changeReads[index];
        for (size_t i = 0; i < data.size() && i < into.size(); ++i) into[i] = data[i];
        return static_cast<RETURN_CODE>(data.size());
      }
      uint32_t bitmap = 0;
      for (uint8_t port = 1; port <= ports_; ++port)
        if ((status[port] & 0xFFFF0000u) != 0) bitmap |= 1u << port;
      if (bitmap == 0) return kTimedOut;
      for (size_t i = 0; i < 4 && i < into.size(); ++i) into[i] = static_cast<uint8_t>(bitmap >> (8 * i));
      return 1;
    };
    s.sleep = [this](uint32_t ms) { sleeps.push_back(ms); };
    s.refresh = [this] { ++refreshes; };
    s.contextComplete = [this] { return contextComplete; };
    s.isHub = [this] { return isHub; };
    s.deviceOnPort = [this](uint8_t port) -> std::optional<hshub::DeviceFacts> {
      if (devices.count(port) == 0) return std::nullopt;
      hshub::DeviceFacts facts;
      facts.remoteWakeCapable = cannotWake.count(port) == 0;
      return facts;
    };
    s.enableWakeOnDevice = [this](uint8_t port) {
      if (enableWakeResult >= 0) wakeArmed.insert(port);
      return enableWakeResult;
    };
    s.hubRemoteWakeup = [this](bool enable) {
      sent.push_back(enable ? "hub wake on" : "hub wake off");
      if (hubRemoteWakeResult >= 0) hubRemoteWake = enable;
      return hubRemoteWakeResult;
    };
    s.descriptorPorts = [this](uint8_t& count) {
      count = descriptorPorts.value_or(ports_);
      return descriptorResult;
    };
    s.parentPort = [this] { return ParentPort(); };
    s.parentPortByNode = [this] { return ParentPort(); };
    s.reEnumerateTree = [this] { ++reEnumerations; };
    s.abortRequested = [this] { return aborted || (abortAtRefresh != 0 && refreshes >= abortAtRefresh); };
    return s;
  }

 private:
  bool Exists(uint8_t port) const { return port >= 1 && port <= ports_ && missing.count(port) == 0; }

  std::optional<hshub::ParentPort> ParentPort() {
    if (!parent.exists) return std::nullopt;
    hshub::ParentPort p;
    p.rootPort = parent.root;
    p.suspend = [this] {
      parent.sent.push_back("suspend");
      if (parent.suspendResult >= 0 && parent.honoursSuspend) parent.suspended = true;
      return parent.suspendResult;
    };
    p.bitState = [this](uint8_t selector) -> uint32_t { return ParentBit(selector); };
    p.clearFeature = [this](uint8_t selector) -> RETURN_CODE {
      parent.sent.push_back("clear " + std::to_string(selector));
      if (selector == hshub::selector::kResumeState) parent.inResume = false;
      if (selector == hshub::selector::kCLinkState) parent.linkChange = false;
      return 0;
    };
    p.waitSuspended = [this] { parent.sent.push_back("wait"); };
    p.waitSuspendedPrecisely = [this] {
      parent.sent.push_back("precise wait");
      return ParentBit(hshub::selector::kSuspend) == hshub::kBitSet;
    };
    p.resume = [this] {
      parent.sent.push_back("resume");
      if (parent.resumeResult >= 0) parent.suspended = false;
      return parent.resumeResult;
    };
    p.printLinkState = [this](uint32_t state) { parent.printed.push_back(state); };
    return p;
  }

  uint32_t ParentBit(uint8_t selector) {
    if (selector == hshub::selector::kSuspend) {
      if (parent.wakePending && parent.looksUntilWake-- == 0) {
        parent.wakePending = false;
        parent.suspended = false;
        parent.inResume = parent.root;
      }
      return parent.suspended ? hshub::kBitSet : hshub::kBitClear;
    }
    if (!parent.root) return 0x2002;  // a hub port knows none of the rig's link questions
    switch (selector) {
      case hshub::selector::kResumeState: return parent.inResume ? hshub::kBitSet : hshub::kBitClear;
      case hshub::selector::kLinkState: return parent.suspended ? 3 : 0;
      case hshub::selector::kLinkStateChange: return parent.linkChange ? hshub::kBitSet : hshub::kBitClear;
      default: return 0x2002;
    }
  }

  RETURN_CODE Request(uint8_t port, PortRequest request) {
    sent.push_back(std::string(RequestName(request)) + " " + std::to_string(port));
    if (!Exists(port)) return kStalled;
    if (auto failure = refused.find({port, request}); failure != refused.end()) return failure->second;
    uint32_t& word = status[port];
    const auto device = devices.find(port);
    switch (request) {
      case PortRequest::Suspend:
        if ((word & bit::kEnable) != 0) word |= bit::kSuspend;
        break;
      case PortRequest::Resume:
        if ((word & bit::kSuspend) != 0) word = (word & ~bit::kSuspend) | bit::kCSuspend;
        break;
      case PortRequest::Reset:
        if ((word & bit::kConnection) != 0) word = (word & ~bit::kSuspend) | bit::kEnable | bit::kCReset;
        break;
      case PortRequest::Disable:
        word &= ~(bit::kEnable | bit::kSuspend);
        break;
      case PortRequest::PowerOn:
        if ((word & bit::kPower) == 0) {
          word = bit::kPower;
          if (device != devices.end()) word |= bit::kConnection | bit::kCConnection | device->second;
        }
        break;
      case PortRequest::PowerOff:
        word = 0;
        break;
    }
    if (fault) fault(port, request, word);
    return 0;
  }

  uint8_t ports_;
};

// A prompt that records what it showed; the operator acts on the hub at
// each look (`onLook`, the look's number from 0) and may end the prompt.
class FakePrompt {
 public:
  std::vector<std::string> shown;
  std::vector<uint32_t> timeouts;
  std::vector<std::string> captions;
  uint32_t closes = 0;
  uint32_t looks = 0;
  bool open = false;
  // By default the operator never ends a prompt (a bounded patience keeps a
  // wrong case from running for ever).
  std::function<bool(uint32_t look)> endsAt = [](uint32_t look) { return look >= 1000; };
  std::function<void(const std::string& text, uint32_t look)> onLook;
  // The operator's act at a prompt that waits for OK, and the answer to a question.
  std::function<void(const std::string& text)> onInform;
  bool answer = false;
  RETURN_CODE askResult = 0;
  std::vector<std::string> informed;
  std::vector<std::string> asked;

  hshub::PromptServices Services() {
    hshub::PromptServices s;
    s.show = [this](const std::string& text, uint32_t timeoutMs, const char* caption) {
      shown.push_back(text);
      timeouts.push_back(timeoutMs);
      captions.push_back(caption != nullptr ? caption : "<none>");
      open = true;
    };
    s.ended = [this] { return Look(); };
    s.answeredOrTimedOut = [] { return false; };
    s.close = [this] {
      ++closes;
      open = false;
    };
    s.inform = [this](const std::string& text, uint32_t timeoutMs) {
      informed.push_back(text);
      timeouts.push_back(timeoutMs);
      if (onInform) onInform(text);
    };
    s.ask = [this](const std::string& question, uint32_t timeoutMs, bool& yes) {
      asked.push_back(question);
      timeouts.push_back(timeoutMs);
      yes = answer;
      return askResult;
    };
    return s;
  }

 private:
  bool Look() {
    const uint32_t look = looks++;
    if (onLook && !shown.empty()) onLook(shown.back(), look);
    return endsAt(look);
  }
};

}  // namespace hshubtest
