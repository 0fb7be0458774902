/*
 * Finds the device interfaces registered under one GUID and opens a handle to each, once, in the
 * constructor. The position in the instance list is also the index into both handle arrays, so the
 * list and the arrays must stay in step. Lookups check their index against the list size, and the
 * destructor uses the same size to decide which slots to close.
 */
#include <drvchannel/driver_handles.h>

namespace devio = kx::platform::devio;

namespace {

// The name buffer of the original interface query holds 511 characters and a
// terminator; a longer property counts as not readable.
constexpr size_t kNameBufferSize = 512;
constexpr size_t kPathAsNameLimit = 256;

// A name of 511 characters is still taken; one of 512 falls through to the next source, and
// finally to the path cut to 256.
std::string DisplayNameOf(const devio::DeviceInterfaceInfo& info) {
  if (info.friendlyName && info.friendlyName->size() < kNameBufferSize) return *info.friendlyName;
  if (info.deviceDescription && info.deviceDescription->size() < kNameBufferSize) return *info.deviceDescription;
  return info.path.substr(0, kPathAsNameLimit);
}

}  // namespace

CDriverHandles::CDriverHandles(const Guid& interfaceGuid, bool openSynchronous)
    : m_pInstances(std::make_unique<std::vector<DriverInstance>>()), m_bOpenSynchronous(openSynchronous) {
  // Must come before OpenHandles: slots it leaves unopened have to read as invalid for the
  // destructor.
  m_hSync.fill(devio::kInvalidHandle);
  m_hOverlapped.fill(devio::kInvalidHandle);
  OpenHandles(interfaceGuid);
}

CDriverHandles::~CDriverHandles() {
  // Read before the list is released, since the count is 0 without a list.
  const uint32_t count = GetNoOfControllers();
  for (uint32_t i = 0; i < count; ++i) {
    if (m_hSync[i] != devio::kInvalidHandle) devio::CloseDevice(m_hSync[i]);
    if (m_hOverlapped[i] != devio::kInvalidHandle) devio::CloseDevice(m_hOverlapped[i]);
    m_hSync[i] = devio::kInvalidHandle;
    m_hOverlapped[i] = devio::kInvalidHandle;
  }
  m_pInstances.reset();
}

bool CDriverHandles::OpenHandles(const Guid& interfaceGuid) {
  if (!m_pInstances) return false;
  if (EnumerateDriverInterfaces(interfaceGuid) == 0) return false;
  uint32_t index = 0;
  for (const DriverInstance& instance : *m_pInstances) {
    if (m_bOpenSynchronous) m_hSync[index] = devio::OpenDevice(instance.devicePath, false);
    m_hOverlapped[index] = devio::OpenDevice(instance.devicePath, true);
    ++index;
  }
  return true;
}

uint32_t CDriverHandles::EnumerateDriverInterfaces(const Guid& interfaceGuid) {
  m_pInstances->clear();
  for (const devio::DeviceInterfaceInfo& info : devio::EnumerateDeviceInterfaces(interfaceGuid)) {
    if (m_pInstances->size() == kMaxControllers) break;  // no handle slot beyond the arrays
    m_pInstances->push_back({info.path, DisplayNameOf(info)});
  }
  return static_cast<uint32_t>(m_pInstances->size());
}

// True means only that the index exists; without openSynchronous the synchronous handle returned
// is kInvalidHandle.
bool CDriverHandles::GetHandles(uint32_t index, Handle& synchronous, Handle& overlapped) const {
  if (index >= GetNoOfControllers()) return false;
  synchronous = m_hSync[index];
  overlapped = m_hOverlapped[index];
  return true;
}

bool CDriverHandles::GetAsyncHandle(uint32_t index, Handle& overlapped) const {
  if (index >= GetNoOfControllers()) return false;
  overlapped = m_hOverlapped[index];
  return true;
}

uint32_t CDriverHandles::GetNoOfControllers() const {
  return m_pInstances ? static_cast<uint32_t>(m_pInstances->size()) : 0;
}

void CDriverHandles::Release() {}
