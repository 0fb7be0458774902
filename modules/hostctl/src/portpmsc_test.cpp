// TD 1.06, the PORTPMSC register test: the rules its phases follow that
// stand on their own (the endpoint's context index, the speeds of the USB 3
// phase).
#include "hostctl/register_tests.h"

namespace hostctl {

namespace {
constexpr uint8_t kSpeedSuper = 4;
constexpr uint8_t kSpeedSuperPlus = 9;
constexpr uint32_t kMaxUsb32Gen2x1 = 2;
}  // namespace

uint32_t EndpointAddressToDci(uint8_t endpointAddress) {
  return 2u * (endpointAddress & 0x0Fu) + (endpointAddress >> 7);
}

std::vector<uint8_t> Usb3PhaseSpeeds(uint8_t speed, bool exposedGen1, bool exposedGen2, uint32_t maxUsb32Speed) {
  if (speed == kSpeedSuper && exposedGen1) return {kSpeedSuper};
  if (speed != kSpeedSuperPlus || !exposedGen2) return {};
  if (maxUsb32Speed >= kMaxUsb32Gen2x1) return {kSpeedSuper, kSpeedSuperPlus};
  return {kSpeedSuper};
}

}  // namespace hostctl
