// The tests of the class requests a PHDC function must answer on endpoint 0:
// SET_FEATURE and CLEAR_FEATURE of the meta-data message preamble (switching
// it on and off around an MDS object exchange, refused where the feature is
// not implemented), their invalid variants, which must be STALLed and leave
// the function working, and an undefined class request.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "healthtests/communication_tests.h"

class CPHDCEndPoint;

namespace phdc {

// One invalid feature request of the error tests.
struct InvalidFeatureRequest {
  uint8_t valueLow;
  uint8_t valueHigh;
  bool noInterface;  // wIndex the configuration's bNumInterfaces + 1, else the interface
};

// One MDS object exchange: the request built, pending data served, the
// request sent, the answer read; the first negative result, else the read's.
KX_EXPORT RETURN_CODE GetMdsObjectData(PhdcLog& log, const BulkExchange& pipes, bool preamble);

KX_EXPORT RETURN_CODE SetClearFeatureRequest(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                             uint8_t number);
KX_EXPORT RETURN_CODE SetClearFeatureNotSupported(PhdcLog& log, RunningStatus& status,
                                                  const InterfaceServices& services, uint8_t number);
KX_EXPORT RETURN_CODE SetFeatureErrors(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                       uint8_t number);
KX_EXPORT RETURN_CODE ClearFeatureErrors(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                         uint8_t number);
// The undefined request to the interface; its result stops the walk, so
// only the first PHDC interface is examined.
KX_EXPORT RETURN_CODE InvalidClassRequest(PhdcLog& log, RunningStatus& status, const InterfaceServices& services,
                                          uint8_t number);

}  // namespace phdc

KX_EXPORT RETURN_CODE PhdcHelper_GetMdsObjectData(tagKX_IOPTRS* context, CPHDCEndPoint* in, CPHDCEndPoint* out,
                                                  uint8_t preamble);
