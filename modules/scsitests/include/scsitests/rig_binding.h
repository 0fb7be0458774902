// The pipe services and the interface's rig needs, bound to the test stack:
// endpoint objects of the device under test (and of each stream), one
// manual-reset completion event per slot, waits through the platform's
// wait-for-many, cancels through the test services.
#pragma once

#include <deque>
#include <map>
#include <memory>

#include <platform/export.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/ts_event.h>

#include "scsitests/exchange.h"
#include "scsitests/interface.h"

class CXhciHelper;

namespace uas {

class KX_EXPORT RigBinding {
 public:
  explicit RigBinding(CXhciHelper& helper);
  ~RigBinding();
  RigBinding(const RigBinding&) = delete;
  RigBinding& operator=(const RigBinding&) = delete;

  PipeServices Pipes();
  InterfaceRig Interface();

 private:
  // The event of a slot, made on first use (a test that queues many
  // commands has three transfers per tag outstanding); null beyond the
  // largest slot a body can use.
  CTSEvent* EventOf(uint32_t slot);

  CXhciHelper& helper_;
  // One manual-reset event per slot; a deque keeps each in place as it grows.
  std::deque<CTSEvent> events_;
  std::map<PipeRef, std::unique_ptr<CTestDeviceEndPoint>> endpoints_;
};

}  // namespace uas
