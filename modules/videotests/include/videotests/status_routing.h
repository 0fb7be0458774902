// Status packets delivered to the control they name. The reads of one status
// interrupt endpoint end in the order they were posted, each with the next
// packet the function sends, whichever control it is about: while reads for
// several controls are pending at once (a Focus Auto trial awaits the focus
// controls' info changes beside its own value change), the first read would
// take a packet meant for another. A StatusRouter posts its reads as the seam
// gives them and hands each packet of the VideoControl interface to the
// pending read of the control its bOriginator and bSelector name; the read
// that took it is posted again. A packet no pending read waits for (another
// control's, another status type's) stays with the read that took it, as
// it would without the router.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <platform/export.h>

#include "videotests/requests.h"

namespace uvc {

// The control a status read waits for: its entity (bOriginator) and selector.
struct StatusControl {
  uint8_t entity = 0;
  uint8_t selector = 0;
};

// Whether `packet` (`length` bytes) is a VideoControl status packet of `control`:
// bStatusType 1 in its low nibble (the high one is reserved), bOriginator and bSelector.
KX_EXPORT bool IsStatusPacketOf(const uint8_t* packet, uint32_t length, StatusControl control);

class StatusRoutes;

class KX_EXPORT StatusRouter {
 public:
  explicit StatusRouter(const RequestServices& services);
  ~StatusRouter();
  StatusRouter(const StatusRouter&) = delete;
  StatusRouter& operator=(const StatusRouter&) = delete;

  // A read for `control`'s packets; null when the seam has no endpoint. Each
  // read shares the router's routes, so it may outlive the router.
  std::unique_ptr<StatusRead> NewRead(StatusControl control) const;
  // A read for `control`'s packets of `length` bytes, posted into `buffer`
  // (sized first by StatusBufferBytes); null when the seam has no endpoint or
  // the read could not be posted. The read must end before `buffer` does.
  std::unique_ptr<StatusRead> StartRead(StatusControl control, std::vector<uint8_t>& buffer, uint32_t length) const;
  // The seam whose new reads are this router's reads for `control` (the
  // templates that post their own read: SetCurExpectInterrupt and its kin);
  // it may outlive the router too.
  RequestServices ServicesFor(StatusControl control) const;

 private:
  RequestServices services_;
  std::shared_ptr<StatusRoutes> routes_;
};

}  // namespace uvc
