// The request seam assembled over the rig: the test's device for class
// requests, its test services for events and cancels, the status interrupt
// endpoint for reads, the logger, the output window and the refresh.
#pragma once

#include <platform/export.h>

#include "videotests/requests.h"

class CEndPoint;
class CXhciHelper;

namespace uvc {

// `statusEndpoint` may be null (no reads then). The helper must outlive the services.
KX_EXPORT RequestServices RigRequestServices(CXhciHelper& helper, CEndPoint* statusEndpoint);

}  // namespace uvc
