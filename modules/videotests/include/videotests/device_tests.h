// The checks of the device-level video tests over the bytes a test read:
// the class triple of the device and device qualifier descriptors against
// the presence of an interface association, each video function's
// association descriptor, and its standard VideoControl interface with its
// endpoints. What a check needs of the device beyond those bytes (a string
// descriptor) comes through a function, so a unit test stands in for it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/block_view.h"
#include "videotests/frame.h"

namespace uvc {

// Runs the string descriptor test for an index; negative on failure.
using StringCheck = std::function<RETURN_CODE(uint8_t index, const char* name)>;

using ClassTriple = std::array<uint8_t, 3>;  // bDeviceClass, bDeviceSubClass, bDeviceProtocol

inline constexpr uint32_t kTagDeviceTriple = 539;
inline constexpr uint32_t kTagQualifierTriple = 540;

// What the device descriptor test needs of its device: it prepares on its own.
struct DeviceTestServices {
  // Lets the operator change the configuration index in a Debug run.
  std::function<void(uint8_t& index)> offerIndex;
  std::function<void(const char* title)> startTest;
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configValue;
  std::function<RETURN_CODE()> resetToAddressed;
  std::function<RETURN_CODE(uint8_t state, uint8_t configurationValue)> initializeState;
  // GET_DESCRIPTOR(device) of 18 bytes: its result, and the class triple read.
  std::function<RETURN_CODE(ClassTriple& triple)> deviceDescriptor;
  // The full configuration descriptor of an index (its wTotalLength bytes).
  std::function<RETURN_CODE(uint8_t index, std::vector<uint8_t>& block)> fullConfiguration;
};

// The device descriptor test from its validated context to its checks: the
// status it ends with (the validation's, with the fail bit of a failed step
// or check).
KX_EXPORT TEST_STATUS RunDeviceDescriptorTest(VideoLog& log, const DeviceTestServices& services,
                                              TEST_STATUS validation, uint8_t deviceState, uint8_t index,
                                              const UVC_VERSION_LIST* versions);

// The qualifier a read gave, when it is one to judge: a read that failed, or
// that brought fewer than 10 bytes without the warning bit, gives none.
KX_EXPORT std::optional<ClassTriple> UsableQualifier(RETURN_CODE read, const ClassTriple& triple);

// Whether the whole configuration block (wTotalLength bytes) holds an
// interface association descriptor.
KX_EXPORT bool HasAssociation(const BlockView& block, uint16_t totalLength);

// The device descriptor test's verdict on its triple; the fail bit goes
// into `status`.
KX_EXPORT void CheckDeviceClassTriple(VideoLog& log, TEST_STATUS& status, const ClassTriple& triple, bool association);
// The device qualifier test's: `qualifier` is empty when none was read.
KX_EXPORT void CheckQualifierClassTriple(VideoLog& log, TEST_STATUS& status, const std::optional<ClassTriple>& qualifier,
                                         bool association);
// The association test over every video function of the block.
KX_EXPORT void CheckInterfaceAssociations(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                          uint16_t totalLength, const StringCheck& checkString);
// The VideoControl interface test; `version` is the configuration's entry
// of the version list. Logs only: the verdict is what was logged.
KX_EXPORT void CheckVideoControlInterfaces(VideoLog& log, const BlockView& block, uint16_t totalLength, uint8_t version,
                                           const StringCheck& checkString);

}  // namespace uvc
