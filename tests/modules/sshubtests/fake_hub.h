// A stand-in hub for the unit tables: ports with a status word each, a
// record of every request, and the link moves a real hub makes on its own
// time (a state asked for is reached after a number of status reads, or
// never). Requests it has no answer for end in a STALL.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <sshubtests/hub_requests.h>

namespace sshubtest {

struct SentRequest {
  sshub::Setup setup;
  std::vector<uint8_t> data;  // the OUT data stage as sent
};

class FakeHub {
 public:
  explicit FakeHub(uint8_t ports) : status(ports + 1, 0) {}

  std::vector<uint32_t> status;  // by port number (index 0 unused)
  std::vector<SentRequest> sent;
  // Status reads until a link state asked for shows (nothing: never).
  std::optional<uint32_t> linkDelayReads = 0;
  // The answer of a request that matches, instead of the hub's own.
  std::function<std::optional<RETURN_CODE>(const sshub::Setup&, std::span<uint8_t>)> override;

  sshub::HubAccess Access() {
    sshub::HubAccess access;
    access.ports = static_cast<uint8_t>(status.size() - 1);
    access.control = [this](const sshub::Setup& setup, std::span<uint8_t> data, uint32_t) {
      return Answer(setup, data);
    };
    return access;
  }

  size_t CountSent(uint8_t bRequest, uint16_t wValue) const {
    size_t n = 0;
    for (const SentRequest& r : sent) n += r.setup.bRequest == bRequest && r.setup.wValue == wValue ? 1 : 0;
    return n;
  }

 private:
  RETURN_CODE Answer(const sshub::Setup& setup, std::span<uint8_t> data) {
    const bool in = (setup.bmRequestType & 0x80) != 0;
    sent.push_back({setup, in ? std::vector<uint8_t>{} : std::vector<uint8_t>(data.begin(), data.end())});
    if (override) {
      if (std::optional<RETURN_CODE> answer = override(setup, data)) return *answer;
    }
    const uint16_t port = setup.wIndex & 0xFF;
    if (setup.bmRequestType != 0xA3 && setup.bmRequestType != 0x23) return sshub::kStall;
    if (port == 0 || port >= status.size()) return sshub::kStall;
    uint32_t& word = status[port];
    if (setup.bmRequestType == 0xA3 && setup.bRequest == 0 && setup.wValue == 0 && setup.wLength == 4) {
      if (pending_ && pendingPort_ == port) {
        if (*pending_ == 0) {
          word = (word & ~(0xFu << 5)) | (pendingState_ << 5);
          pending_.reset();
        } else {
          --*pending_;
        }
      }
      for (size_t i = 0; i < 4 && i < data.size(); ++i) data[i] = static_cast<uint8_t>(word >> (8 * i));
      return 4;
    }
    if (setup.bmRequestType == 0x23 && setup.bRequest == 1) {  // CLEAR_FEATURE of a change bit
      static const std::map<uint16_t, uint32_t> kChange{{16, 0}, {19, 3}, {20, 4}, {25, 6}, {26, 7}, {29, 5}};
      const auto bit = kChange.find(setup.wValue);
      if (bit == kChange.end()) return sshub::kStall;
      word &= ~(1u << (16 + bit->second));
      return 0;
    }
    if (setup.bmRequestType == 0x23 && setup.bRequest == 3 && setup.wValue == 5) {  // PORT_LINK_STATE
      if (linkDelayReads) {
        pending_ = *linkDelayReads;
        pendingPort_ = port;
        pendingState_ = setup.wIndex >> 8;
      }
      return 0;
    }
    return sshub::kStall;
  }

  std::optional<uint32_t> pending_;
  uint16_t pendingPort_ = 0;
  uint32_t pendingState_ = 0;
};

// A clock that moves only when someone sleeps.
struct FakeClock {
  uint64_t now = 0;
  std::vector<uint32_t> sleeps;
  sshub::Clock Clock() {
    return {[this] { return now; }, [this](uint32_t ms) {
              sleeps.push_back(ms);
              now += ms;
            }};
  }
};

inline uint32_t WithLinkState(uint32_t word, uint32_t state) { return (word & ~(0xFu << 5)) | (state << 5); }

}  // namespace sshubtest
