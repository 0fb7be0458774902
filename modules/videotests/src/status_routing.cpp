// Status packets delivered to the control they name (see status_routing.h).
#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <platform/clock.h>

#include "videotests/frame.h"
#include "videotests/status_routing.h"

namespace uvc {

namespace {

constexpr uint8_t kVideoControlStatus = 1;
constexpr uint8_t kStatusTypeMask = 0x0F;  // D7..4 of bStatusType are reserved
constexpr uint32_t kOriginatorByte = 1;
constexpr uint32_t kSelectorByte = 3;

}  // namespace

bool IsStatusPacketOf(const uint8_t* packet, uint32_t length, StatusControl control) {
  if (packet == nullptr || length <= kSelectorByte) return false;
  return (packet[0] & kStatusTypeMask) == kVideoControlStatus && packet[kOriginatorByte] == control.entity &&
         packet[kSelectorByte] == control.selector;
}

class RoutedRead;

// The reads of one router: those posted on the endpoint, in post order.
class StatusRoutes {
 public:
  void Posted(RoutedRead* read) { posted_.push_back(read); }
  void Forget(RoutedRead* read) { std::erase(posted_, read); }
  RETURN_CODE WaitFor(RoutedRead& read, uint32_t milliseconds);
  // `taker`'s endpoint read has ended: its packet to the read it belongs to.
  void Route(RoutedRead& taker);

 private:
  bool RouteAnEndedRead();
  RoutedRead* OwnerOf(const uint8_t* packet, uint32_t length, RoutedRead& taker) const;

  std::deque<RoutedRead*> posted_;
};

// A read for one control's packets over a read of the endpoint of its own,
// which takes whatever packet comes next into a buffer of the router's.
class RoutedRead : public StatusRead {
 public:
  RoutedRead(std::shared_ptr<StatusRoutes> routes, StatusControl control, std::unique_ptr<StatusRead> endpointRead)
      : routes_(std::move(routes)), control_(control), endpoint_(std::move(endpointRead)) {}
  ~RoutedRead() override {
    // A packet its endpoint read already took still goes where it belongs
    // (and this read is not posted again). The read is cancelled and awaited,
    // not only looked at: the stack may have given it a packet and not yet
    // signalled its end (it signals the reads a pass ended one by one), and
    // that packet would go with it.
    cancelled_ = true;
    if (posted_) {
      endpoint_->Cancel();
      if (endpoint_->Wait(kRequestTimeoutMs) != kWaitTimedOut) routes_->Route(*this);
    }
    routes_->Forget(this);
  }

  RETURN_CODE Start(uint8_t* buffer, uint32_t length) override {
    if (posted_) return kFailed;  // one transfer at a time, as on the endpoint
    buffer_ = buffer;
    length_ = length;
    delivered_.reset();
    cancelled_ = false;
    taken_.assign(std::max<size_t>(length, 1), 0);
    return Post();
  }
  RETURN_CODE Wait(uint32_t milliseconds) override { return routes_->WaitFor(*this, milliseconds); }
  RETURN_CODE Status() override { return delivered_.value_or(kFailed); }
  void Cancel() override {
    cancelled_ = true;
    if (posted_) endpoint_->Cancel();
  }

 private:
  friend class StatusRoutes;

  RETURN_CODE Post() {
    const RETURN_CODE started = endpoint_->Start(taken_.data(), length_);
    if (Failed(started)) return started;
    posted_ = true;
    routes_->Posted(this);
    return started;
  }
  // Ended: its packet (or its failure) is here.
  bool Ended() const { return delivered_.has_value(); }
  void Deliver(const uint8_t* packet, uint32_t length) {
    const uint32_t moved = std::min(length, length_);
    if (buffer_ != nullptr) std::copy_n(packet, moved, buffer_);
    delivered_ = static_cast<RETURN_CODE>(moved);
  }

  std::shared_ptr<StatusRoutes> routes_;
  StatusControl control_;
  std::vector<uint8_t> taken_;  // declared before the endpoint read that writes into it
  std::unique_ptr<StatusRead> endpoint_;
  uint8_t* buffer_ = nullptr;
  uint32_t length_ = 0;
  bool posted_ = false;
  bool cancelled_ = false;
  std::optional<RETURN_CODE> delivered_;
};

RETURN_CODE StatusRoutes::WaitFor(RoutedRead& read, uint32_t milliseconds) {
  const uint64_t deadline = kx::platform::MonotonicMs() + milliseconds;
  for (;;) {
    if (read.Ended()) return 0;
    if (!read.posted_) return kWaitTimedOut;  // never posted: nothing can end it
    if (RouteAnEndedRead()) continue;
    // The endpoint ends its reads in post order, a cancelled one at once.
    RoutedRead& next = read.cancelled_ ? read : *posted_.front();
    const uint64_t now = kx::platform::MonotonicMs();
    if (now >= deadline) return kWaitTimedOut;
    if (next.endpoint_->Wait(static_cast<uint32_t>(deadline - now)) == kWaitTimedOut) return kWaitTimedOut;
    Route(next);
  }
}

bool StatusRoutes::RouteAnEndedRead() {
  for (RoutedRead* read : posted_) {
    if (read->endpoint_->Wait(0) == kWaitTimedOut) continue;
    Route(*read);
    return true;
  }
  return false;
}

void StatusRoutes::Route(RoutedRead& taker) {
  Forget(&taker);
  taker.posted_ = false;
  const RETURN_CODE status = taker.endpoint_->Status();
  if (Failed(status)) {
    if (!taker.delivered_) taker.delivered_ = status;
    return;
  }
  const uint32_t moved = std::min(static_cast<uint32_t>(status), taker.length_);
  RoutedRead* owner = OwnerOf(taker.taken_.data(), moved, taker);
  if (owner == nullptr) return;  // no read waits for it
  owner->Deliver(taker.taken_.data(), moved);
  // A read that has its packet from another's transfer holds none of its own.
  if (owner != &taker) owner->endpoint_->Cancel();
  if (taker.delivered_) return;
  // The taker still waits for its own packet; a cancelled one ends without it.
  const RETURN_CODE posted = taker.cancelled_ ? kFailed : taker.Post();
  if (Failed(posted)) taker.delivered_ = posted;
}

// The pending read of the control the packet names, the taker first; else
// the taker itself while it waits.
RoutedRead* StatusRoutes::OwnerOf(const uint8_t* packet, uint32_t length, RoutedRead& taker) const {
  if (!taker.delivered_ && IsStatusPacketOf(packet, length, taker.control_)) return &taker;
  for (RoutedRead* read : posted_)
    if (!read->delivered_ && IsStatusPacketOf(packet, length, read->control_)) return read;
  return taker.delivered_ ? nullptr : &taker;
}

StatusRouter::StatusRouter(const RequestServices& services)
    : services_(services), routes_(std::make_shared<StatusRoutes>()) {}

StatusRouter::~StatusRouter() = default;

namespace {

std::unique_ptr<StatusRead> NewRoutedRead(const std::function<std::unique_ptr<StatusRead>()>& newRead,
                                          const std::shared_ptr<StatusRoutes>& routes, StatusControl control) {
  std::unique_ptr<StatusRead> endpointRead = newRead ? newRead() : nullptr;
  if (endpointRead == nullptr) return nullptr;
  return std::make_unique<RoutedRead>(routes, control, std::move(endpointRead));
}

}  // namespace

size_t StatusBufferBytes(size_t statusLength) {
  // Every status buffer holds at least one whole packet.
  constexpr size_t kSmallestStatusBuffer = 8;
  return std::max(statusLength, kSmallestStatusBuffer);
}

std::unique_ptr<StatusRead> StatusRouter::NewRead(StatusControl control) const {
  return NewRoutedRead(services_.newRead, routes_, control);
}

std::unique_ptr<StatusRead> StatusRouter::StartRead(StatusControl control, std::vector<uint8_t>& buffer,
                                                    uint32_t length) const {
  buffer.assign(StatusBufferBytes(length), 0);
  std::unique_ptr<StatusRead> read = NewRead(control);
  if (read != nullptr && Failed(read->Start(buffer.data(), length))) read.reset();
  return read;
}

RequestServices StatusRouter::ServicesFor(StatusControl control) const {
  RequestServices services = services_;
  services.newRead = [newRead = services_.newRead, routes = routes_, control] {
    return NewRoutedRead(newRead, routes, control);
  };
  return services;
}

}  // namespace uvc
