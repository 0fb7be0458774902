/*
 * Implements the parts a one-byte device fake shares: each request first passes through Begin,
 * which drops unread packets and answers entity 0 with the code Stalled last stored, while NewRead
 * hands out reads that drain the same queue.
 */
#include "one_byte_device.h"

#include <algorithm>

namespace uvctest {

RETURN_CODE QueuedPacketRead::Start(uint8_t* buffer, uint32_t length) {
  buffer_ = buffer;
  length_ = length;
  return 0;
}

RETURN_CODE QueuedPacketRead::Status() {
  if (packets_.empty()) return uvc::kTransferTimedOut;
  // Copied, not referenced, because pop_front destroys the element before its bytes are used.
  const Bytes packet = packets_.front();
  packets_.pop_front();
  const size_t n = std::min<size_t>(packet.size(), length_);
  if (buffer_ != nullptr) std::copy_n(packet.begin(), n, buffer_);
  return static_cast<RETURN_CODE>(n);
}

std::unique_ptr<uvc::StatusRead> OneByteDevice::NewRead() {
  ++readsStarted;
  return std::make_unique<QueuedPacketRead>(packets);
}

std::optional<RETURN_CODE> OneByteDevice::Begin(const tagTS_CONTROL_REQUEST& r) {
  // Cleared before the entity is looked at, so reading the error code drops an unread packet too.
  packets.clear();
  if ((r.wIndex >> 8) != 0) return std::nullopt;
  if (r.pInBuffer != nullptr && r.inLength >= 1) *static_cast<uint8_t*>(r.pInBuffer) = code;
  return 1;
}

RETURN_CODE OneByteDevice::Stalled(uint8_t requestErrorCode) {
  code = requestErrorCode;
  return uvc::kStalled;
}

RETURN_CODE OneByteDevice::Answer(const tagTS_CONTROL_REQUEST& r, const Bytes& bytes) {
  if (r.pInBuffer == nullptr) return 0;
  const size_t n = std::min<size_t>(bytes.size(), r.inLength);
  std::copy_n(bytes.begin(), n, static_cast<uint8_t*>(r.pInBuffer));
  return static_cast<RETURN_CODE>(n);
}

}  // namespace uvctest
