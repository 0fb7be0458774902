// One PHDC interface as the communicating tests see it through their
// services, scripted: the class function flags, the endpoints, the agent's
// pipes and the requests sent on endpoint 0, each call recorded.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <healthtests/communication_tests.h>

#include "phdc_fixtures.h"
#include "scripted_agent.h"

namespace phdctest {

struct SentRequest {
  uint8_t bRequest;
  uint16_t wValue, wIndex;
  bool in;
};

// One PHDC interface as a test sees it through its services.
struct FakeInterface {
  ScriptedAgent agent;
  uint8_t capable = 1, is11073 = 1;
  RETURN_CODE classResult = 0;
  RETURN_CODE bulkResult = 0;
  RETURN_CODE interruptResult = 0;
  bool hasInterrupt = true;
  // What a Get Data Status that went through returns (the rig's result, not negative).
  RETURN_CODE statusOk = 0;
  std::deque<std::pair<RETURN_CODE, Bytes>> interruptReads;  // then time-outs
  RETURN_CODE clearHaltResult = 0;
  RETURN_CODE abortWriteResult = 0;  // the result of writing the abort, when not 0
  uint8_t outLatency = 0x10;  // the Bulk-OUT endpoint's latency/reliability bit
  uint8_t interfaces = 1;     // the configuration's bNumInterfaces
  std::vector<std::string> calls;
  std::vector<SentRequest> requests;

  phdc::InterfaceServices Services() {
    phdc::InterfaceServices s;
    s.classFunction = [this](uint8_t& out) {
      calls.push_back("classFunction");
      out = classResult < 0 ? 0 : capable;
      return classResult;
    };
    s.dataFormat = [this](uint8_t& out) {
      calls.push_back("dataFormat");
      out = classResult < 0 ? 0 : is11073;
      return classResult;
    };
    s.openBulk = [this] {
      calls.push_back("openBulk");
      return bulkResult;
    };
    s.openInterrupt = [this](bool& found) {
      calls.push_back("openInterrupt");
      found = interruptResult >= 0 && hasInterrupt;
      return interruptResult;
    };
    s.requests = [this](const tagTS_CONTROL_REQUEST& r) {
      requests.push_back({r.bRequest, r.wValue, r.wIndex, r.direction != 0});
      const RETURN_CODE rc = agent.Pipes().requests(r);
      return r.bRequest == 0x00 && r.direction != 0 && rc >= 0 ? statusOk : rc;
    };
    s.pipes = [this, send = s.requests] {
      phdc::BulkExchange pipes = agent.Pipes();
      pipes.requests = send;
      pipes.latency = outLatency;
      const auto write = pipes.write;
      pipes.write = [this, write](const uint8_t* buffer, uint32_t& length, const char* text) {
        const RETURN_CODE rc = write(buffer, length, text);
        return length != 0 && buffer[0] == 0xE6 && abortWriteResult != 0 ? abortWriteResult : rc;
      };
      return pipes;
    };
    s.readInterrupt = [this](uint8_t* buffer, uint32_t& length) {
      calls.push_back("readInterrupt");
      std::pair<RETURN_CODE, Bytes> next{kTimeOut, {}};
      if (!interruptReads.empty()) {
        next = std::move(interruptReads.front());
        interruptReads.pop_front();
      }
      const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(next.second.size()));
      std::copy_n(next.second.begin(), n, buffer);
      length = next.first < 0 ? 0 : n;
      return next.first;
    };
    s.release = [this] { calls.push_back("release"); };
    s.pause = [this](uint32_t ms) { calls.push_back("pause " + std::to_string(ms)); };
    s.clearOutHalt = [this] {
      calls.push_back("clearOutHalt");
      return clearHaltResult;
    };
    s.swapOutLatency = [this](uint8_t bit) { return std::exchange(outLatency, bit); };
    s.interfaces = interfaces;
    return s;
  }

  size_t Count(const std::string& call) const { return static_cast<size_t>(std::count(calls.begin(), calls.end(), call)); }
  // The manager's messages of a kind (APDU choice byte) it wrote.
  size_t Written(uint8_t choice) const {
    return static_cast<size_t>(std::count_if(agent.written.begin(), agent.written.end(),
                                             [&](const Bytes& b) { return !b.empty() && b[0] == choice; }));
  }
  size_t Requests(uint8_t bRequest) const {
    return static_cast<size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const SentRequest& r) { return r.bRequest == bRequest; }));
  }
};

constexpr uint8_t kResponseChoice = 0xE3, kAbortChoice = 0xE6, kDataChoice = 0xE7;
constexpr uint8_t kSetFeature = 0x03, kClearFeature = 0x01;

using Body = RETURN_CODE (*)(phdc::PhdcLog&, phdc::RunningStatus&, const phdc::InterfaceServices&, uint8_t);

struct Outcome {
  RETURN_CODE result;
  bool passes;
};

inline Outcome RunBody(Body body, FakeInterface& fake, RecordingLog& log) {
  phdc::RunningStatus status;
  const RETURN_CODE rc = body(log, status, fake.Services(), 0);
  return {rc, status.Passes()};
}

}  // namespace phdctest
