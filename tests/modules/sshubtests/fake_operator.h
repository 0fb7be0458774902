// A stand-in operator for the prompt procedures: a logical clock that runs
// bench events when time passes (devices plugged or pulled at a given ms),
// prompts recorded as they open and close, a button pressed at a given ms,
// and yes/no answers by question (Yes when not given).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <corekit/exceptions.h>
#include <sshubtests/port_procedures.h>

namespace sshubtest {

class FakeOperator {
 public:
  uint64_t now = 0;
  std::multimap<uint64_t, std::function<void()>> events;  // at logical ms
  std::optional<uint64_t> pressAt;                        // the open prompt's button pressed
  std::optional<uint64_t> timeOutAt;                      // the open prompt times out
  bool runAborted = false;                                // the refresh reports an aborted run
  bool abortThrows = false;                               // ... by throwing, as the real refresh does
  bool eventSignals = true;                               // an ended prompt sets its event as well as its flags
  RETURN_CODE pressedAnswer = 0x1004;                     // the event's answer once pressed (the rig's event: 0)
  size_t refreshes = 0;
  std::vector<std::string> opened;                        // prompt texts, in order
  std::vector<std::string> buttons;                       // their button captions ("" for the default)
  std::vector<std::string> shown;                         // modal messages
  std::vector<std::string> asked;                         // yes/no questions
  std::map<std::string, bool> answers;
  // Runs when a prompt opens, with its text (the operator acting on it).
  std::function<void(const std::string& text)> onOpen;
  size_t closes = 0;
  size_t waits = 0;
  bool open = false;

  void At(uint64_t ms, std::function<void()> event) { events.emplace(ms, std::move(event)); }

  void Advance(uint32_t ms) {
    now += ms;
    while (!events.empty() && events.begin()->first <= now) {
      auto event = events.begin()->second;
      events.erase(events.begin());
      event();
    }
  }

  bool Pressed() const { return open && pressAt && now >= *pressAt; }
  bool TimedOut() const { return open && timeOutAt && now >= *timeOutAt; }

  sshub::Clock Clock() {
    return {[this] { return now; }, [this](uint32_t ms) { Advance(ms); }};
  }

  sshub::OperatorPrompts Prompts() {
    sshub::OperatorPrompts p;
    p.open = [this](const std::string& text, uint32_t, const char* button) {
      opened.push_back(text);
      buttons.push_back(button != nullptr ? button : "");
      open = true;
      if (onOpen) onOpen(text);
      return RETURN_CODE{0};
    };
    p.close = [this] {
      if (open) ++closes;
      open = false;
    };
    p.wait = [this](uint32_t ms) {
      ++waits;
      Advance(std::max<uint32_t>(ms, 1));
      if (eventSignals && Pressed()) return pressedAnswer;
      if (eventSignals && TimedOut()) return RETURN_CODE{0x1005};
      return sshub::kWaitTimeout;
    };
    p.pressed = [this] { return Pressed(); };
    p.timedOut = [this] { return TimedOut(); };
    p.show = [this](const std::string& text) { shown.push_back(text); };
    p.ask = [this](const std::string& question, bool& answer) {
      asked.push_back(question);
      const auto found = answers.find(question);
      answer = found == answers.end() ? true : found->second;
      return RETURN_CODE{0};
    };
    p.update = [this](bool, bool) {
      ++refreshes;
      if (runAborted && abortThrows) throw KXRunTimeException("Test suite aborted by the operator.");
      return runAborted ? sshub::kAborted : RETURN_CODE{0};
    };
    return p;
  }
};

}  // namespace sshubtest
