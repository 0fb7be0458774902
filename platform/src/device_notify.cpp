// The one device-change listener and the announcements handed to it.
#include <platform/device_notify.h>

#include <mutex>
#include <utility>

namespace kx::platform {

namespace {

std::mutex g_listenerLock;

DeviceChangeListener& Listener() {
  static DeviceChangeListener listener;
  return listener;
}

}  // namespace

DeviceChangeListener SetDeviceChangeListener(DeviceChangeListener listener) {
  std::lock_guard<std::mutex> lock(g_listenerLock);
  return std::exchange(Listener(), std::move(listener));
}

void AnnounceDeviceInterfaceChange(const DeviceInterfaceChange& change) {
  DeviceChangeListener listener;
  {
    std::lock_guard<std::mutex> lock(g_listenerLock);
    listener = Listener();
  }
  // Called without the lock: the listener may send window messages and wait.
  if (listener) listener(change);
}

std::array<uint8_t, 16> GuidBytes(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t (&data4)[8]) {
  std::array<uint8_t, 16> bytes{};
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(data1 >> (8 * i));
  bytes[4] = static_cast<uint8_t>(data2);
  bytes[5] = static_cast<uint8_t>(data2 >> 8);
  bytes[6] = static_cast<uint8_t>(data3);
  bytes[7] = static_cast<uint8_t>(data3 >> 8);
  for (int i = 0; i < 8; ++i) bytes[8 + i] = data4[i];
  return bytes;
}

}  // namespace kx::platform
