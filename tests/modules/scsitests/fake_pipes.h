// A scripted test stack behind the pipe services: each pipe answers its
// reads from a queue of scripted units (or never), takes what is written,
// and records every transfer in the order the exchange posted it.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <scsitests/exchange.h>

namespace uastest {

struct Answer {
  std::vector<uint8_t> bytes;           // what a read receives (cut to its length)
  std::optional<RETURN_CODE> status;    // the completion; default: success with the length moved
  bool never = false;                   // the device never answers it
};

struct Posted {
  uas::PipeRef pipe;
  uint32_t length;
  uint32_t slot;
  std::vector<uint8_t> written;  // the buffer at the start (for a write, what it sends)
  uint32_t timeoutMs = 0;        // the transfer's own time-out
};

class FakePipes {
 public:
  std::map<uas::PipeRef, std::deque<Answer>> answers;  // reads take the front one
  std::set<size_t> failStarts;                          // these posts (by order) fail to start
  std::vector<Posted> posts;
  std::vector<uint32_t> sleeps;
  int cancels = 0;
  int unlimitedWaits = 0;

  uas::PipeServices Services() {
    uas::PipeServices s;
    s.postWithin = [this](uas::PipeRef pipe, uint8_t* buffer, uint32_t length, uint32_t slot, uint32_t ms) {
      const size_t index = posts.size();
      posts.push_back({pipe, length, slot, std::vector<uint8_t>(buffer, buffer + length), ms});
      if (failStarts.count(index) != 0) return static_cast<RETURN_CODE>(0x80000000u);
      Slot& state = slots_[slot];
      state = Slot{};
      auto queue = answers.find(pipe);
      if (queue == answers.end() || queue->second.empty()) {  // a write: taken whole
        state.status = static_cast<RETURN_CODE>(length);
        state.moved = length;
        return RETURN_CODE{0};
      }
      const Answer answer = queue->second.front();
      queue->second.pop_front();
      if (answer.never) {
        state.pending = true;
        return RETURN_CODE{0};
      }
      const auto n = static_cast<uint32_t>(std::min<size_t>(answer.bytes.size(), length));
      std::copy(answer.bytes.begin(), answer.bytes.begin() + n, buffer);
      state.moved = n;
      state.status = answer.status.value_or(static_cast<RETURN_CODE>(n));
      return RETURN_CODE{0};
    };
    s.post = [within = s.postWithin](uas::PipeRef pipe, uint8_t* buffer, uint32_t length, uint32_t slot) {
      return within(pipe, buffer, length, slot, uas::kTransferTimeoutMs);
    };
    s.waitAll = [this](std::span<const uint32_t> list, uint32_t ms) {
      waits.emplace_back(list.begin(), list.end());
      if (ms == uas::kForever) ++unlimitedWaits;
      const bool pending = std::any_of(list.begin(), list.end(), [&](uint32_t slot) { return slots_[slot].pending; });
      if (pending && ms != uas::kForever) return uas::kWaitTimeout;
      return RETURN_CODE{0};
    };
    s.cancelAll = [this] {
      ++cancels;
      for (auto& [slot, state] : slots_) {
        if (!state.pending) continue;
        state.pending = false;
        state.status = static_cast<RETURN_CODE>(0x80004000u);
      }
    };
    s.status = [this](uint32_t slot) { return slots_[slot].status; };
    s.transferred = [this](uint32_t slot) { return slots_[slot].moved; };
    s.reset = [this](uint32_t slot) { resets.push_back(slot); };
    s.sleep = [this](uint32_t ms) { sleeps.push_back(ms); };
    s.codeText = [](RETURN_CODE) { return "scripted"; };
    return s;
  }

  std::vector<std::vector<uint32_t>> waits;
  std::vector<uint32_t> resets;

 private:
  struct Slot {
    bool pending = false;
    RETURN_CODE status = 0;
    uint32_t moved = 0;
  };
  std::map<uint32_t, Slot> slots_;
};

}  // namespace uastest
