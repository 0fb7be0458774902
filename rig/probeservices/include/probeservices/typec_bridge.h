// The state of a USB Type-C bridge armed for the remote wake check: the
// set-up's code, the bridge's notification endpoint and the transfer manager
// that drove its policy manager (PPM). The caller owns it from the arming
// until after the clean-up; destroying it deletes the endpoint (closing it)
// and the manager through deleters of this library.
//
// Empty: (0x80000000, none, none). A bridge whose PPM is not supported:
// (0, none, none), and nothing is armed.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <memory>
#include <tuple>

class CAsyncControlTransferMgr;
class CTestDeviceEndPoint;

struct KX_EXPORT TypeCBridgeDeleter {
  void operator()(CTestDeviceEndPoint* endpoint) const;
  void operator()(CAsyncControlTransferMgr* manager) const;
};

using TypeCBridgeEndPoint = std::unique_ptr<CTestDeviceEndPoint, TypeCBridgeDeleter>;
using TypeCBridgeTransferMgr = std::unique_ptr<CAsyncControlTransferMgr, TypeCBridgeDeleter>;
using TypeCBridgeState = std::tuple<RETURN_CODE, TypeCBridgeEndPoint, TypeCBridgeTransferMgr>;

// (0x80000000, none, none)
KX_EXPORT TypeCBridgeState EmptyTypeCBridgeState();
