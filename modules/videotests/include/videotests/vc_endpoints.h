// The endpoint descriptor checks of a video configuration: the standard and
// class-specific descriptors of each VideoControl status interrupt
// endpoint, every bulk endpoint of the configuration (a test that prepares
// on its own) and the isochronous endpoints of each video function.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "videotests/block_view.h"
#include "videotests/frame.h"

namespace uvc {

inline constexpr uint32_t kTagVcEndpoints = 550;
inline constexpr uint32_t kTagInterruptLength = 612;
inline constexpr uint32_t kTagInterruptDirection = 613;
inline constexpr uint32_t kTagInterruptAddressBits = 614;
inline constexpr uint32_t kTagInterruptAttributes = 615;
inline constexpr uint32_t kTagClassInterruptMissing = 616;
inline constexpr uint32_t kTagClassInterruptLength = 617;
inline constexpr uint32_t kTagIsochronousSync = 671;
inline constexpr uint32_t kTagIsochronousHighBits = 672;
inline constexpr uint32_t kTagIsochronousAddressBits = 673;
inline constexpr uint32_t kTagBulkAttributes = 675;
inline constexpr uint32_t kTagBulkAddressBits = 676;

// Over the block (its wTotalLength); failures OR the fail bit into `status`.
KX_EXPORT void CheckStandardInterruptEndpoints(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                               uint16_t totalLength);
KX_EXPORT void CheckClassInterruptEndpoints(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                            uint16_t totalLength);
KX_EXPORT void CheckIsochronousEndpoints(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                         uint16_t totalLength);
// Every endpoint of the whole configuration, video function or not.
KX_EXPORT void CheckBulkEndpoints(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength);

// What the bulk endpoint test needs of its device: it prepares on its own.
struct BulkTestServices {
  // Lets the operator change the configuration index in a Debug run.
  std::function<void(uint8_t& index)> offerIndex;
  std::function<void(const char* title)> startTest;
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configValue;
  std::function<RETURN_CODE()> resetToAddressed;
  std::function<RETURN_CODE(uint8_t state, uint8_t configurationValue)> initializeState;
  // The full configuration (or other-speed configuration) of an index.
  std::function<RETURN_CODE(uint8_t index, bool otherSpeed, std::vector<uint8_t>& block)> fullConfiguration;
};

// The bulk endpoint test from its validated context: the status it ends with.
KX_EXPORT TEST_STATUS RunBulkEndpointTest(VideoLog& log, const BulkTestServices& services, TEST_STATUS validation,
                                          uint8_t deviceState, uint8_t index, const UVC_VERSION_LIST* versions,
                                          uint8_t otherSpeedIndex, uint8_t otherSpeed);

}  // namespace uvc
