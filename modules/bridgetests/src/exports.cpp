// The tests the suite engine calls by name: each builds its helper and hands
// its checks what they ask of the device.
#include <exception>

#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>
#include <probeservices/config_descriptor.h>
#include <rigservices/device.h>

#include "bridgetests/descriptor_test.h"
#include "bridgetests/exports.h"

namespace {

// Connects the descriptor checks to a real device: the helper's calls are wrapped as the services
// that RunStandardDescriptorsChecks asks for, exceptions are turned into results on the helper,
// and StopTest supplies the status returned.
constexpr tagTS_DEVICE_TYPE kAnyDevice = static_cast<tagTS_DEVICE_TYPE>(7);

}  // namespace

KX_EXTERN_C TEST_STATUS Bridge_TD_3_01_StandardDescriptorsTest(tagKX_IOPTRS* context, uint8_t state,
                                                              uint8_t configIndex, uint8_t /*unused*/,
                                                              uint8_t otherSpeed) {
  CBridgeXhciHelper helper(context);
  const CExceptionSwitch abortThrows;
  try {
    CConfigDescriptor configuration(helper, configIndex, otherSpeed != 0);
    StandardDescriptorsServices services;
    // The lambdas capture locals by reference, so services must not outlive this block. Passing
    // the address of configIndex lets initialization replace it, and readConfiguration then sees
    // the new value.
    services.initialize = [&] {
      uint8_t value = 0;
      return helper.InitializeChapter9Tests(&configIndex, &value, static_cast<tagKX_DEVICE_STATE>(state),
                                            "TD 3.1 Standard Descriptors Test", kAnyDevice, nullptr);
    };
    services.deviceDescriptor = [&](_USB_DEVICE_DESCRIPTOR& descriptor) { return helper.GetDeviceDescriptor(descriptor); };
    services.readConfiguration = [&](CConfigDescriptor& set) {
      set.ConfigIndex(configIndex);  // a Debug run may have chosen another index
      set.SetDevice(helper.GetDevice());
      return set.ReadDescriptors(0);
    };
    services.speed = [&] {
      // Without a device this value stands, and it is not above High Speed, so no speed assertion
      // follows.
      _USB_DEVICE_SPEED speed = UsbLowSpeed;
      if (CDevice* device = helper.GetDevice()) device->GetDeviceSpeed(&speed);
      return speed;
    };
    RunStandardDescriptorsChecks(helper, configuration, services);
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  } catch (RETURN_CODE code) {
    helper.TranslateTestStatus(code);
  }
  // Reached after a normal run and after either handler, so the test is closed and its status
  // collected in one place.
  return helper.StopTest();
}
