// The version list of a suite run: for each configuration index the UVC
// version its first video function declares (bInterfaceProtocol of that
// function's first interface), built once and handed to every test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/frame.h"

namespace uvc {

struct VersionServices {
  // The device's speed (_USB_DEVICE_SPEED); whether the read worked is not asked.
  std::function<uint32_t()> deviceSpeed;
  // Reads the configuration (or other-speed configuration) of an index and
  // gives, for each function of its function list in order, the bytes of
  // its first interface descriptor (empty for a function without one). A
  // negative code when the read failed.
  std::function<RETURN_CODE(uint8_t index, bool otherSpeed, std::vector<std::vector<uint8_t>>& firstInterfaces)>
      readFunctions;
};

// The code of one configuration from its functions' first interfaces, with
// the lines that name it.
KX_EXPORT uint8_t VersionOfConfiguration(VideoLog& log, uint8_t index,
                                         const std::vector<std::vector<uint8_t>>& firstInterfaces);

// Builds the list of `count` configurations; `list` receives it only on full
// success. 1, or 0x40000000 when a read failed where it must work.
KX_EXPORT TEST_STATUS BuildVersionList(VideoLog& log, const VersionServices& services, uint8_t count,
                                       bool otherSpeed, std::unique_ptr<UVC_VERSION_LIST>& list);

}  // namespace uvc
