// A stand-in interrupt endpoint for the interval test's unit tables: every
// step done to it goes into `calls`, and the lines logged into `logger`.
#pragma once

#include <hostctl/interval_endpoint.h>
#include <hostctl/interval_tests.h>
#include <kxtest/capture_logger.h>

#include <deque>
#include <string>
#include <vector>

namespace interval_fakes {

// Turns the service structures of the interval code into scripts and recordings. A case sets
// result fields or queues, passes Services() to the code under test, and afterwards reads the
// trace, the questions and the log. RecordedIntervalRig hands out its single RecordedEndpoint for
// OUT and IN alike, so both phases of an iteration write into one trace in the order they ran. The
// lambdas point into the recorder, which therefore has to stay in place and outlive them.
inline constexpr RETURN_CODE kHard = static_cast<RETURN_CODE>(0x80000005u);
// Both codes have the top bit set; bit 30 is set only in this one, and the code under test is
// expected to treat it as a warning.
inline constexpr RETURN_CODE kWarning = static_cast<RETURN_CODE>(0xC0000001u);

struct RecordedEndpoint {
  std::vector<std::string> calls;
  // Outside the modes the cases set (0, 2 and 4) until setResponse or a case writes it.
  uint8_t response = 0xFF;
  bool mutt = false;
  RETURN_CODE burstResult = 0;
  RETURN_CODE openResult = 0;
  RETURN_CODE commitResult = 0;
  RETURN_CODE closeResult = 0;
  CaptureLogger logger;

  INTERVAL_ENDPOINT_SERVICES Services() {
    INTERVAL_ENDPOINT_SERVICES s;
    // Stored as well as recorded, because a later close asks for the mode through getResponse.
    s.setResponse = [this](uint8_t mode) {
      response = mode;
      calls.push_back("response " + std::to_string(mode));
    };
    // The two queries, this and isMutt, leave no trace, so how often they are asked is not pinned.
    s.getResponse = [this] { return response; };
    s.setInterruptType = [this] { calls.push_back("interrupt"); };
    s.setMaxBurst = [this](uint8_t burst) {
      calls.push_back("burst " + std::to_string(burst));
      return burstResult;
    };
    s.setPeriodAndSize = [this](uint8_t interval, uint32_t size) {
      calls.push_back("interval " + std::to_string(interval) + " size " + std::to_string(size));
    };
    s.isMutt = [this] { return mutt; };
    s.applyTimeoutWorkaround = [this] { calls.push_back("workaround"); };
    s.undoTimeoutWorkaround = [this] { calls.push_back("restore"); };
    s.setCError = [this](uint8_t count) { calls.push_back("cerr " + std::to_string(count)); };
    // The result field is read when the step runs, not when Services() is called, so a case may
    // change it in between.
    s.open = [this] {
      calls.push_back("open");
      return openResult;
    };
    s.commit = [this] {
      calls.push_back("commit");
      return commitResult;
    };
    s.close = [this] {
      calls.push_back("close");
      return closeResult;
    };
    s.cancelIo = [this] { calls.push_back("cancel"); };
    s.sleepMs = [this](uint32_t ms) { calls.push_back("sleep " + std::to_string(ms)); };
    s.errorText = [](RETURN_CODE) { return "General failure"; };
    s.logger = &logger;
    return s;
  }
};


// The interval test's services over one recorded endpoint: the steps go into
// the endpoint's `calls`, the lines into its logger, the questions asked into
// `questions`; answers, results and counters come from the fields.
struct RecordedIntervalRig {
  RecordedEndpoint endpoint;
  std::deque<RETURN_CODE> endpointResults;  // of each endpoint asked for; 0 once used up
  std::deque<RETURN_CODE> postResults;      // of each transfer posted; 0 once used up
  std::deque<bool> answers;                 // of each question; Yes once used up
  std::deque<RETURN_CODE> updates;          // of each abort check; 0 once used up
  std::vector<std::string> questions;
  // Runs parallel to `questions`: one entry for each question, telling whether it was asked as
  // placed.
  std::vector<bool> placed;
  bool muttPresent = true;
  MUTT_INTERVAL_COUNTERS counters;
  RETURN_CODE clearResult = 0;
  RETURN_CODE pickResult = 0;
  uint32_t pickAnswer = 0;

  // A queue need only reach the last result that matters: postResults {0, 0, kHard} fails the
  // third post, and any later one gets 0.
  template <typename T>
  static T Next(std::deque<T>& queue, T otherwise) {
    if (queue.empty()) return otherwise;
    const T value = queue.front();
    queue.pop_front();
    return value;
  }

  INTERVAL_TEST_SERVICES Services() {
    INTERVAL_TEST_SERVICES s;
    // Capturing this reference by reference binds the lambdas to the rig's vector itself, not to
    // the local name, so they stay valid after Services() returns.
    std::vector<std::string>& calls = endpoint.calls;
    s.getEndpoint = [this, &calls](uint8_t direction, INTERVAL_ENDPOINT_SERVICES& services) {
      calls.push_back(direction == 0 ? "get OUT" : "get IN");
      services = endpoint.Services();
      return Next<RETURN_CODE>(endpointResults, 0);
    };
    s.initEvents = [&calls] { calls.push_back("events"); };
    // The buffer is never touched; a null one only adds " null" to the entry. Four numbers follow
    // "post": index, length, timeout and options.
    s.post = [this, &calls](uint32_t index, uint8_t* buffer, uint32_t length, uint32_t timeout, uint32_t options) {
      calls.push_back("post " + std::to_string(index) + " " + std::to_string(length) + " " + std::to_string(timeout) +
                      " " + std::to_string(options) + (buffer != nullptr ? "" : " null"));
      return Next<RETURN_CODE>(postResults, 0);
    };
    s.wait = [&calls](uint32_t index, uint32_t ms) {
      calls.push_back("wait " + std::to_string(index) + " " + std::to_string(ms));
    };
    s.clearRespondMode = [this, &calls] {
      calls.push_back("clear");
      return clearResult;
    };
    s.armMutt = [this, &calls] {
      calls.push_back("arm");
      return muttPresent;
    };
    s.readMuttCounters = [this, &calls](MUTT_INTERVAL_COUNTERS& read) {
      calls.push_back("read");
      read = counters;
    };
    s.ask = [this, &calls](const std::string& question, bool isPlaced) {
      calls.push_back("ask");
      questions.push_back(question);
      placed.push_back(isPlaced);
      return Next<bool>(answers, true);
    };
    s.prompt = [&calls](const std::string& text) { calls.push_back("prompt " + text); };
    s.pickInterval = [this, &calls](uint32_t& interval, uint32_t first, uint32_t last) {
      // The incoming interval is recorded before it is overwritten, so the trace shows where the
      // pick started. The answer is stored even when pickResult is a failure.
      calls.push_back("pick " + std::to_string(interval) + " " + std::to_string(first) + " " + std::to_string(last));
      interval = pickAnswer;
      return pickResult;
    };
    // Not recorded, so abort checks do not show in the traces.
    s.update = [this] { return Next<RETURN_CODE>(updates, 0); };
    s.logAssertFail = [&calls](uint32_t id) { calls.push_back("assert " + std::to_string(id)); };
    s.errorText = [](RETURN_CODE) { return "General failure"; };
    s.logger = &endpoint.logger;
    return s;
  }

  // How many logged lines are exactly `text`.
  size_t Lines(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : endpoint.logger.lines) n += line.text == text ? 1 : 0;
    return n;
  }
  bool Logged(const std::string& text, TEST_STATUS level) const {
    // Text and level must match on the same line; bits beyond `level` are ignored.
    for (const auto& line : endpoint.logger.lines)
      if (line.text == text && (line.status & level) == level) return true;
    return false;
  }
  size_t Calls(const std::string& call) const {
    size_t n = 0;
    for (const auto& c : endpoint.calls) n += c == call ? 1 : 0;
    return n;
  }
};

}  // namespace interval_fakes
