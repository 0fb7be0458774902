// A scripted video function behind the request seam: each class request is
// answered from a queue of replies (the code and the bytes of an IN data
// stage), each status read from a queue of plans (posted or refused, a
// packet or no completion). It keeps what was sent, the lines at their
// status and verbosity, the output window and the reads still in flight.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <videotests/requests.h>

namespace uvctest {

struct Reply {
  RETURN_CODE code = 0;            // negative: failed; else bytes moved (from `data`)
  std::vector<uint8_t> data;       // the answer of an IN request
};
inline Reply Answer(std::vector<uint8_t> data) {
  return {static_cast<RETURN_CODE>(data.size()), std::move(data)};
}
inline Reply Code(RETURN_CODE code) { return {code, {}}; }
inline Reply Stall() { return Code(uvc::kStalled); }

struct ReadPlan {
  RETURN_CODE start = 0;            // what posting the read returns
  bool completes = true;            // false: the wait runs out
  std::vector<uint8_t> packet;      // what the device sends
  std::optional<RETURN_CODE> status;  // the completion code (else the bytes moved)
};
inline ReadPlan Packet(std::vector<uint8_t> packet) { return {0, true, std::move(packet), std::nullopt}; }
inline ReadPlan NoPacket() { return {0, false, {}, std::nullopt}; }

struct LoggedLine {
  TEST_STATUS status;
  uint32_t verbosity;
  std::string text;
};

struct SentRequest {
  tagTS_CONTROL_REQUEST request;
  std::vector<uint8_t> out;  // the data stage of a SET request
};

class FakeFunction {
 public:
  std::deque<Reply> replies;  // default when empty: STALL
  std::deque<ReadPlan> reads;
  std::deque<RETURN_CODE> refreshes;  // default when empty: 0
  std::vector<SentRequest> sent;
  std::vector<LoggedLine> lines;
  std::vector<std::string> shown;
  std::vector<std::string> bold;  // lines written in bold (also in `lines`)
  std::vector<uint32_t> readLengths;
  std::vector<uint32_t> readFlags;  // the last option word of each read posted
  std::vector<std::pair<TEST_STATUS, uint32_t>> rows;
  std::vector<unsigned> progress;
  uint32_t maxPacket = 16;
  bool hasEndpoint = true;
  int cancels = 0;
  int inFlight = 0;        // reads posted and not yet ended
  int endedByDestroy = 0;  // reads a destroyed read object still had in flight
  int refreshCount = 0;

  uvc::RequestServices Services() {
    uvc::RequestServices s;
    s.send = [this](const tagTS_CONTROL_REQUEST& r) { return Send(r); };
    s.newRead = [this]() -> std::unique_ptr<uvc::StatusRead> {
      if (!hasEndpoint) return nullptr;
      return std::make_unique<Read>(*this);
    };
    s.maxPacketSize = [this] { return maxPacket; };
    s.cancelIo = [this] {
      ++cancels;
      for (Read* r : live_) r->Cancel();
    };
    s.refresh = [this](bool) {
      ++refreshCount;
      if (refreshes.empty()) return RETURN_CODE{0};
      const RETURN_CODE code = refreshes.front();
      refreshes.pop_front();
      return code;
    };
    s.show = [this](uint32_t, const char* text) { shown.emplace_back(text); };
    s.progress = [this](unsigned count) { progress.push_back(count); };
    s.write = [this](TEST_STATUS status, uint32_t verbosity, const char* text) {
      lines.push_back({status, verbosity, text});
    };
    s.writeBold = [this](TEST_STATUS status, uint32_t verbosity, const char* text) {
      bold.emplace_back(text);
      lines.push_back({status, verbosity, text});
    };
    s.assertUsb2 = [this](TEST_STATUS status, uint32_t tag) { rows.emplace_back(status, tag); };
    return s;
  }

  const LoggedLine* Find(const std::string& text) const {
    for (const LoggedLine& l : lines)
      if (l.text == text) return &l;
    return nullptr;
  }
  bool Has(TEST_STATUS status, const std::string& text) const {
    const LoggedLine* l = Find(text);
    return l != nullptr && l->status == status;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> all;
    for (const LoggedLine& l : lines) all.push_back(l.text);
    return all;
  }
  // The requests sent with this bRequest, in order.
  std::vector<SentRequest> Sent(uint8_t bRequest) const {
    std::vector<SentRequest> out;
    for (const SentRequest& s : sent)
      if (s.request.bRequest == bRequest) out.push_back(s);
    return out;
  }

 private:
  class Read : public uvc::StatusRead {
   public:
    explicit Read(FakeFunction& f) : f_(f) { f_.live_.push_back(this); }
    ~Read() override {
      if (posted_) {
        ++f_.endedByDestroy;
        --f_.inFlight;
      }
      f_.live_.erase(std::find(f_.live_.begin(), f_.live_.end(), this));
    }
    RETURN_CODE Start(uint8_t* buffer, uint32_t length) override { return StartWithFlags(buffer, length, 128); }
    RETURN_CODE StartWithFlags(uint8_t* buffer, uint32_t length, uint32_t flags) override {
      f_.readFlags.push_back(flags);
      f_.readLengths.push_back(length);
      plan_ = f_.reads.empty() ? NoPacket() : f_.reads.front();
      if (!f_.reads.empty()) f_.reads.pop_front();
      if (plan_.start < 0) return plan_.start;
      buffer_ = buffer;
      length_ = length;
      posted_ = true;
      ++f_.inFlight;
      return plan_.start;
    }
    RETURN_CODE Wait(uint32_t) override {
      if (cancelled_) return 0;
      if (!posted_ || !plan_.completes) return uvc::kWaitTimedOut;
      moved_ = static_cast<uint32_t>(std::min<size_t>(plan_.packet.size(), length_));
      if (moved_ != 0) std::memcpy(buffer_, plan_.packet.data(), moved_);
      End();
      return 0;
    }
    RETURN_CODE Status() override {
      if (cancelled_) return static_cast<RETURN_CODE>(0xC0000000u);
      return plan_.status ? *plan_.status : static_cast<RETURN_CODE>(moved_);
    }
    void Cancel() override {
      if (!posted_) return;
      cancelled_ = true;
      End();
    }

   private:
    void End() {
      if (!posted_) return;
      posted_ = false;
      --f_.inFlight;
    }
    FakeFunction& f_;
    ReadPlan plan_;
    uint8_t* buffer_ = nullptr;
    uint32_t length_ = 0;
    uint32_t moved_ = 0;
    bool posted_ = false;
    bool cancelled_ = false;
  };

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    SentRequest s{r, {}};
    if (r.direction == 0 && r.pOutBuffer != nullptr)
      s.out.assign(static_cast<const uint8_t*>(r.pOutBuffer), static_cast<const uint8_t*>(r.pOutBuffer) + r.outLength);
    sent.push_back(s);
    Reply reply = replies.empty() ? Stall() : replies.front();
    if (!replies.empty()) replies.pop_front();
    if (reply.code >= 0 && r.direction != 0 && r.pInBuffer != nullptr) {
      const size_t n = std::min<size_t>(reply.data.size(), r.inLength);
      if (n != 0) std::memcpy(r.pInBuffer, reply.data.data(), n);
      return static_cast<RETURN_CODE>(n);
    }
    return reply.code;
  }

  std::vector<Read*> live_;
};

}  // namespace uvctest
