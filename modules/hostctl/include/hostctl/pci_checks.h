// The PCI configuration header checks of TD 1.01 and the one walker of the
// PCI capability list the module's tests share. The checks read the
// controller through a small services struct, so they run on a byte fixture
// as well as on the controller.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <string>

class CXHCITestSuite;

namespace hostctl {

// 1 to 4 bytes of configuration space at an offset, little-endian.
using ConfigReader = std::function<uint32_t(uint32_t offset, uint32_t size)>;

struct PciCheckServices {
  ConfigReader readConfig;
  std::function<uint16_t()> hciVersion;       // upper half of capability register 0
  std::function<uint16_t()> maxInterrupters;  // MaxIntrs of HCSPARAMS1
};

// The walk ends at a next pointer of 0. A pointer back to a capability
// already visited would walk for ever: the walk stops there with `problem`.
inline constexpr uint8_t kCapabilitiesPointerOffset = 0x34;

struct PciCapabilityWalk {
  bool ended = true;     // reached a next pointer of 0
  uint32_t visited = 0;  // capabilities handed to the visitor
  std::string problem;   // why the walk stopped when it did not end
};

// Visits each capability (its offset and ID) from `first` in list order.
// `first` 0 is an empty list.
KX_EXPORT PciCapabilityWalk WalkPciCapabilities(const ConfigReader& read, uint8_t first,
                                                const std::function<void(uint8_t offset, uint8_t id)>& visit);

// The body of TD 1.01: logs and throws CXHCITestException(0x80000000) at the
// first failed assertion; returns 1 otherwise (an unexpected HCIVERSION or
// SBRN only logs its fail line).
KX_EXPORT TEST_STATUS CheckPciConfiguration(const PciCheckServices& services);

// The services over the current suite's controller.
KX_EXPORT PciCheckServices ControllerPciServices();

}  // namespace hostctl

// TD 1.01: the PCI configuration register test.
KX_EXTERN_C TEST_STATUS TD_1_01_PCIConfigurationRegisterTest(CXHCITestSuite* suite);
