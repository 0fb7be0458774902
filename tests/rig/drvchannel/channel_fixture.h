// The channel over the recording driver, as the channel tests start it: the
// test driver's interface registered for a number of controllers, the
// handles to them all, and the channel on the first, with the clock scaled.
#pragma once

#include "recording_driver.h"

#include <drvchannel/devioctl.h>
#include <platform/clock.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace drvtest {

class ChannelFixture : public ::testing::Test {
 protected:
  ChannelFixture(double timeScale, int controllers) : m_timeScale(timeScale), m_controllers(controllers) {}

  void SetUp() override {
    kx::platform::SetTimeScaleForTesting(m_timeScale);
    driver = std::make_shared<RecordingDriver>();
    regs = RegisterControllers(driver, m_controllers);
    handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    channel = std::make_unique<CXHCIDevIOCTL>(handles.get());
    ASSERT_TRUE(handles->GetHandles(0, sync, async));
  }
  void TearDown() override {
    channel.reset();
    handles.reset();
  }

  std::shared_ptr<RecordingDriver> driver;
  std::vector<kx::platform::devio::DeviceInterfaceRegistration> regs;
  std::unique_ptr<CDriverHandles> handles;
  std::unique_ptr<CXHCIDevIOCTL> channel;
  CDriverHandles::Handle sync{}, async{};

 private:
  double m_timeScale;
  int m_controllers;
};

}  // namespace drvtest
