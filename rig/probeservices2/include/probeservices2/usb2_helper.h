// The per-test helper of the USB 2 test modules: the probe services' helper
// with the USB 2 way of counting configurations (from the device descriptor,
// or from the device qualifier for the other speed) and of turning a
// configuration index into its value (with checks on the returned header).
#pragma once

#include <cstdint>
#include <utility>

#include <platform/export.h>
#include <probeservices/typec_bridge.h>
#include <probeservices/xhci_helper.h>

class CPort;
class CTSEvent;

namespace usb2 {
struct ConfigurationReads;
struct RemoteWakeEnableServices;
}

class KX_EXPORT CUsb2XhciHelper : public CXhciHelper {
 public:
  explicit CUsb2XhciHelper(tagKX_IOPTRS* context);
  CUsb2XhciHelper(const CUsb2XhciHelper& other);
  CUsb2XhciHelper& operator=(const CUsb2XhciHelper& other);
  ~CUsb2XhciHelper() override;

  // TEST_STATUS 1, or 0x80000000 with the count 0, or 0x40000000 when the
  // helper lacks its logger, services, context or device.
  TEST_STATUS GetNumberOfConfigurations(uint8_t* count, bool otherSpeed) override;
  RETURN_CODE GetNumberOfConfigurationDeviceSupports(uint8_t* count, bool otherSpeed) override;
  RETURN_CODE GetConfigValueForConfigIndex(uint8_t index, uint8_t* value) override;

  // Checks the configuration set of an index (other speed: the other-speed
  // set) of the device under test: its descriptors counted against the
  // headers, `length` bytes of the header and, for a configured device
  // checked over exactly 9 bytes, its power against GET_STATUS. 0x80000000
  // when a rule was broken; 0 for a length of 0; a failed read's code.
  RETURN_CODE CheckConfigurationDescriptor(uint8_t index, uint16_t length, bool otherSpeed);

  // Whether the device under test must support LPM (L1) and whether it is
  // required to, from its release number; `device` only words the lines
  // ("hub" or "device"). 0, or 0x90000000 when the number cannot be read
  // (both outputs then stay true).
  RETURN_CODE IsDeviceLPMCompatable(CDevice* device, bool& compatible, bool& required);

  // Rebuilds the whole device tree and makes the device found at the root
  // port and route string the device under test of the helper and the
  // context; with `hub` only a hub counts. The device objects held before
  // are gone, the old device under test first of all: on every failure the
  // context is left without one. 0, the enumeration's code, or 0x8000800A
  // when nothing (or no hub) is found there.
  RETURN_CODE ReEnumerateAll20(uint8_t rootPort, uint32_t routeString, bool hub);

  // ---- Remote wake of the device under test ----
  // Selects the configuration of this value and switches the device's remote
  // wakeup feature on; GET_STATUS must then show it. The failing step's code
  // (after an abort line), 0x80000000 when the status does not show it, else
  // the status read's code.
  RETURN_CODE EnableRemoteWakeupForConfig(unsigned char configValue);
  // The same for the first configuration that declares remote wakeup; with
  // none nothing changes and the last read's code is returned.
  RETURN_CODE EnableRemoteWakeupOnDevice();

  // The remote wake check of the device under test, as TD 9.12, the Type-C
  // bridge tests and the power delivery tests run it:
  // - `enable`: leave remote wakeup set (false: it is cleared again, and must
  //   read cleared, before the suspend);
  // - `expected`: a wake is expected only when this and `enable` are true;
  //   in every other combination a wake fails the check (row 89);
  // - `parentPort` (out): the device's parent port once it has been looked
  //   up (none when the lookup found none), for CleanupRemoteWakeUSB2; left
  //   as it was when the check stops before the lookup;
  // - `configIndex` is only shown in the first failure line; `configValue`
  //   is selected before remote wakeup is switched on;
  // - `promptTimeoutMs` ends the operator's prompt; `text` (or null) is added
  //   to it after a blank.
  // The port is suspended and stays so (or resumed by the device's own wake)
  // until the clean-up. True when the outcome matched the expectation; false
  // on a mismatch (rows 90, 89) and on every set-up failure.
  bool PerformRemoteWakeTestUSB2(bool enable, bool expected, CPort*& parentPort, unsigned char configIndex,
                                 unsigned char configValue, unsigned int promptTimeoutMs, const char* text);
  // After the check, always with the parent port it handed back: with
  // `bridge` the Type-C bridge's notification wait on `event` is finished;
  // then the port is resumed, or when that fails the device tree is rebuilt
  // and the device under test found again (none when it is not found). The
  // two flags before `bridge` are accepted and not used. (the resume's or
  // re-enumeration's code, the bridge clean-up's code); 0 for what was not
  // done, so (0, 0) without a port and without a bridge.
  std::pair<RETURN_CODE, RETURN_CODE> CleanupRemoteWakeUSB2(bool unused1, bool unused2, bool bridge,
                                                            CTSEvent& event, CPort*& parentPort);
  // Before the check on a Type-C bridge: finds the device again, sets the
  // bridge up for configuration `configIndex` into `state` (what it held is
  // released) and arms the read of its notification on `event` into
  // `buffer`. A failure is logged at abort severity and leaves nothing
  // pending on the event.
  void InitializeTypeCBridgeForRemoteWakeUSB2(unsigned char configIndex, CTSEvent& event, TypeCBridgeState& state,
                                              unsigned char* buffer, unsigned long long size);

 private:
  usb2::ConfigurationReads DeviceReads();
  usb2::RemoteWakeEnableServices RemoteWakeEnable();
};
