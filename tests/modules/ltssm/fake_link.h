// Stand-ins for the unit tables: ports with a status word and bit states,
// and surroundings that script the operator and record, in one list, every
// line, prompt and port action in the order they happened.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ltssm/link_rig.h>

namespace ltssmtest {

using ltssm::LinkPort;

// Every action goes through Act, which records it, while reads such as Status and BitState leave
// no trace. No action changes status or holds by itself, so a test that needs the port to react
// does that in the after hook.
class FakePort final : public LinkPort {
 public:
  FakePort(std::vector<std::string>& events, uint8_t number, bool superSpeed, bool root)
      : events_(events), number_(number), superSpeed_(superSpeed), root_(root) {}

  uint32_t status = 0;                     // the status double word
  std::map<uint32_t, bool> holds;          // selector -> condition (missing: false)
  // The key is the action's text without a feature's value, so "set 23" fails that selector
  // whatever value is written. A status write is keyed with its value, as in "write 0x804202c1".
  std::map<std::string, RETURN_CODE> fail;  // "set 23", "reset", "suspend", "descriptor" -> code
  // What the port does on its own after an action (a device that leaves at its reset).
  std::function<void(FakePort&, const std::string& what)> after;

  uint8_t Number() override { return number_; }
  bool IsSuperSpeed() override { return superSpeed_; }
  bool IsRootPort() override { return root_; }
  uint32_t Status() override { return status; }
  // The answer comes from holds alone and is not derived from status; a test that needs the two to
  // agree has to set both.
  RETURN_CODE BitState(uint32_t which) override {
    const auto it = holds.find(which);
    return it != holds.end() && it->second ? ltssm::kBitSet : 0x2001;
  }
  RETURN_CODE SetFeature(uint32_t which, uint8_t value) override {
    return Act("set " + std::to_string(which), " " + std::to_string(value));
  }
  RETURN_CODE ClearFeature(uint32_t which) override { return Act("clear " + std::to_string(which)); }
  RETURN_CODE Suspend() override { return Act("suspend"); }
  RETURN_CODE Reset(bool warm) override { return Act(warm ? "warm reset" : "reset"); }
  RETURN_CODE WriteStatus(uint32_t value) override {
    char text[32];
    std::snprintf(text, sizeof text, "write 0x%08x", static_cast<unsigned>(value));
    return Act(text);
  }
  RETURN_CODE GetLinkPartnerDescriptor() override { return Act("descriptor"); }

 private:
  // The action is recorded before the after hook runs and before the failure lookup. A failing
  // action therefore still shows in events, and an entry that the hook adds to fail already counts
  // for the same call.
  RETURN_CODE Act(const std::string& what, const std::string& value = "") {
    events_.push_back("port " + std::to_string(number_) + ": " + what + value);
    if (after) after(*this, what);
    const auto it = fail.find(what);
    return it != fail.end() ? it->second : 0;
  }

  // The list belongs to the FakeRig that made the port, which must stay in place as long as the
  // port is used. Sharing it keeps port actions in order with lines and prompts.
  std::vector<std::string>& events_;
  uint8_t number_;
  bool superSpeed_;
  bool root_;
};

class FakeRig final : public ltssm::LinkRig {
 public:
  std::vector<std::string> events;
  std::deque<bool> answers;        // yes/no answers in order; none left: "No"
  uint32_t selection = 0;          // the scope list's answer
  bool host = true;
  bool device = false;
  bool deviceHub = false;
  RETURN_CODE hubDescriptorCode = 0;
  uint8_t hubDescriptorPorts = 0;
  // With 2, the first two calls of WaitForAnswer return 0x80005001 and the third returns 0x1004,
  // because a wait is counted before the comparison.
  uint32_t waitsBeforeOk = 0;      // event waits before the operator's OK arrives
  std::vector<uint32_t> waits;     // the ms of every event wait
  // Held by pointer so that the references handed out by the Add methods stay valid when the
  // vectors grow.
  std::vector<std::unique_ptr<FakePort>> roots, devicePorts;
  std::vector<std::vector<std::unique_ptr<FakePort>>> hubs;

  FakePort& AddRoot(bool superSpeed) { return Add(roots, superSpeed, true); }
  FakePort& AddDevicePort(bool superSpeed) { return Add(devicePorts, superSpeed, false); }
  FakePort& AddHubPort(size_t hub, bool superSpeed) {
    // Gaps are filled with hubs without ports: adding to hub 2 first also creates hubs 0 and 1,
    // and CollectHubs counts them.
    if (hubs.size() <= hub) hubs.resize(hub + 1);
    return Add(hubs[hub], superSpeed, false);
  }

  // The lines only, with their severity ("I ", "E ", "A ", "V " for verbose).
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    // A severity letter is followed by a space, which entries such as "ask" or "port" do not have.
    // The size test guards the index and also drops a line logged with empty text.
    for (const std::string& e : events)
      if (e.size() > 2 && e[1] == ' ' && (e[0] == 'I' || e[0] == 'E' || e[0] == 'A' || e[0] == 'V')) lines.push_back(e);
    return lines;
  }
  // The port actions only.
  std::vector<std::string> Actions() const {
    std::vector<std::string> actions;
    for (const std::string& e : events)
      if (e.rfind("port ", 0) == 0) actions.push_back(e);
    return actions;
  }
  bool Has(const std::string& event) const {
    for (const std::string& e : events)
      if (e == event) return true;
    return false;
  }

  void Log(TEST_STATUS severity, const std::string& text, bool verbose) override {
    // The verbose flag wins over the severity, so a verbose error is tagged V, not E.
    const char* tag = verbose ? "V " : severity == ltssm::kAbort ? "A " : severity == ltssm::kError ? "E " : "I ";
    events.push_back(tag + text);
  }
  void ShowInfo(const std::string& text) override { events.push_back("ok? " + text); }
  bool AskYesNo(const std::string& text, const std::string& yes, const std::string& no) override {
    events.push_back("ask " + text + " [" + yes + "/" + no + "]");
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  uint32_t SelectFromList(const std::string& title, const std::vector<std::string>& items, uint32_t preset) override {
    std::string text = "select " + title + " [" + std::to_string(preset) + "]";
    for (const std::string& item : items) text += " | " + item;
    // The preset is only recorded; the answer is always selection, so a test for the preset's
    // branch must set selection to match.
    events.push_back(text);
    return selection;
  }
  void ShowInfoWithEvent(const std::string& text) override { events.push_back("shown " + text); }
  RETURN_CODE WaitForAnswer(uint32_t ms) override {
    waits.push_back(ms);
    events.push_back("wait " + std::to_string(ms));
    return waits.size() > waitsBeforeOk ? 0x1004 : static_cast<RETURN_CODE>(0x80005001u);
  }
  // False before the first wait even when waitsBeforeOk is 0, since 0 > 0 fails. EndEvent does not
  // reset waits, so a second prompt in the same test goes on counting from the first.
  bool AnswerReceived() override { return waits.size() > waitsBeforeOk; }
  void EndEvent() override { events.push_back("event ended"); }
  void DoUpdate() override { events.push_back("update"); }
  void Sleep(uint32_t ms) override { events.push_back("sleep " + std::to_string(ms)); }
  bool HasHostController() override { return host; }
  uint32_t RootPortCount() override { return static_cast<uint32_t>(roots.size()); }
  LinkPort* RootPort(uint32_t n) override { return At(roots, n); }
  bool HasDevice() override { return device; }
  bool DeviceIsHub() override { return deviceHub; }
  uint32_t DevicePortCount() override { return static_cast<uint32_t>(devicePorts.size()); }
  LinkPort* DevicePort(uint32_t n) override { return At(devicePorts, n); }
  RETURN_CODE ReadHubDescriptor(uint8_t& portCount) override {
    events.push_back("hub descriptor");
    // The count is filled in even when hubDescriptorCode is a failure, so a test can set the two
    // independently.
    portCount = hubDescriptorPorts;
    return hubDescriptorCode;
  }
  uint32_t CollectHubs() override {
    events.push_back("collect hubs");
    return static_cast<uint32_t>(hubs.size());
  }
  // Hubs are counted from 0 but their ports from 1, as At expects.
  uint32_t HubPortCount(uint32_t hub) override { return hub < hubs.size() ? static_cast<uint32_t>(hubs[hub].size()) : 0; }
  LinkPort* HubPort(uint32_t hub, uint32_t n) override { return hub < hubs.size() ? At(hubs[hub], n) : nullptr; }
  std::string ErrorText(RETURN_CODE) override { return "STALL"; }
  std::string LinkStateName(uint8_t state) override { return "state" + std::to_string(state); }

 private:
  FakePort& Add(std::vector<std::unique_ptr<FakePort>>& into, bool superSpeed, bool root) {
    // The size is read before the push, so the first port gets number 1, the same number under
    // which At finds it.
    into.push_back(std::make_unique<FakePort>(events, static_cast<uint8_t>(into.size() + 1), superSpeed, root));
    return *into.back();
  }
  static LinkPort* At(std::vector<std::unique_ptr<FakePort>>& from, uint32_t n) {
    // Zero is refused before the subtraction, which would otherwise wrap to a huge index.
    return n >= 1 && n <= from.size() ? from[n - 1].get() : nullptr;
  }
};

// A SuperSpeed port with a device attached, enabled and in U0.
inline void Attached(FakePort& port) {
  // Only the conditions read through BitState are set; the status word stays as it was.
  port.holds[ltssm::selector::kConnection] = true;
  port.holds[ltssm::selector::kEnable] = true;
  port.holds[ltssm::selector::kLinkInU0] = true;
}

}  // namespace ltssmtest
