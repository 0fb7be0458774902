// The verdict of the USB 3 function remote wake check (its last two steps)
// over what the wake sequence saw, apart from the sequence so that a
// table can drive every combination.
#pragma once

#include <platform/export.h>

class CXhciHelper;

namespace probeservices {

// What the wake sequence saw: a Function Wake device notification, the link
// leaving U3 by itself (Resume or U0, step 9), the link in U0 after the port
// was resumed (step 14), and the device answering GET_DESCRIPTOR (step 15).
struct RemoteWakeSeen {
  bool wake = false;
  bool resume = false;
  bool linkInU0 = false;
  bool deviceAnswers = false;
};

// Logs the verdict's lines and assertions through `helper`; true when the
// check passed.
KX_EXPORT bool JudgeRemoteWake(CXhciHelper& helper, bool enable, const RemoteWakeSeen& seen);

}  // namespace probeservices
