// What the one-byte control fakes of the control tests share: a device
// behind the request seam whose Request Error Code Control answers the code
// of its last request, which keeps the SET_CUR values it was sent, and whose
// status packets wait in a queue for the reads posted before them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <videotests/requests.h>

#include "video_fixtures.h"

namespace uvctest {

// A read of the status endpoint that takes the oldest queued packet (at most
// its length of it); with none queued it ends as the stack ends it: Transfer
// timeout.
class QueuedPacketRead : public uvc::StatusRead {
 public:
  explicit QueuedPacketRead(std::deque<Bytes>& packets) : packets_(packets) {}
  RETURN_CODE Start(uint8_t* buffer, uint32_t length) override;
  RETURN_CODE Wait(uint32_t) override { return 0; }
  RETURN_CODE Status() override;

 private:
  std::deque<Bytes>& packets_;
  uint8_t* buffer_ = nullptr;
  uint32_t length_ = 0;
};

class OneByteDevice {
 public:
  uint8_t code = 0;
  std::vector<uint8_t> writes;  // the SET_CUR values, in order
  std::deque<Bytes> packets;    // sent and not yet read
  int readsStarted = 0;

  std::unique_ptr<uvc::StatusRead> NewRead();

 protected:
  // The start of every request: a packet no read took is gone, and a
  // request of the Request Error Code Control (entity 0) is answered here
  // with the last request's code.
  std::optional<RETURN_CODE> Begin(const tagTS_CONTROL_REQUEST& r);
  RETURN_CODE Stalled(uint8_t requestErrorCode);
  // The IN data stage: as much of `bytes` as the request asks.
  static RETURN_CODE Answer(const tagTS_CONTROL_REQUEST& r, const Bytes& bytes);
  static RETURN_CODE Answer(const tagTS_CONTROL_REQUEST& r, uint8_t value) { return Answer(r, Bytes{value}); }
};

}  // namespace uvctest
