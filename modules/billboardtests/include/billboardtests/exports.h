// The billboard descriptors test as the suite engine calls it (plain name),
// and the per-test helper it runs with. The suite start, close and
// configuration count of the probe services are found through this
// module's handle as well, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>
#include <probeservices/xhci_helper.h>

#include "billboardtests/catalogue.h"

// The helper of one billboard test: the probe services' helper that also
// logs rows of the billboard catalogue.
class KX_EXPORT CBillboardXhciHelper : public CXhciHelper {
 public:
  explicit CBillboardXhciHelper(tagKX_IOPTRS* context) : CXhciHelper(context) {}
  ~CBillboardXhciHelper() override;

  void LogAssertBB(TEST_STATUS status, BB_Assertion_Tags row) const;
};

KX_EXTERN_C TEST_STATUS Billboard_TD_3_01_BillboardDescriptorsTest(tagKX_IOPTRS* context, uint8_t state,
                                                                   uint8_t index, uint8_t otherSpeedIndex,
                                                                   uint8_t otherSpeed);
