// The request seam assembled over the rig: the test's device for class
// requests, its test services for events and cancels, the status interrupt
// endpoint for reads, the logger, the output window and the refresh.
#pragma once

#include <platform/export.h>

#include "videotests/requests.h"

class CEndPoint;
class CFormatInfo;
class CXhciHelper;
class KXLogger;

namespace uvc {

// `statusEndpoint` may be null (no reads then). The helper must outlive the services.
KX_EXPORT RequestServices RigRequestServices(CXhciHelper& helper, CEndPoint* statusEndpoint);

// A seam writer into `logger` (in `format`; verbosity 0 is the status's
// default); without a logger it writes nothing.
KX_EXPORT std::function<void(TEST_STATUS status, uint32_t verbosity, const char* text)> LoggerWriter(
    KXLogger* logger, const CFormatInfo* format = nullptr);

}  // namespace uvc
