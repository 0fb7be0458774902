// The handles of every host controller that the xHCI test driver serves.
//
// One object finds the driver's device interfaces and opens, per controller
// index, an overlapped handle and (optionally) a synchronous one. It owns the
// handles; channel objects only borrow their values.
#pragma once

#include <platform/devio.h>
#include <platform/export.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KX_EXPORT CDriverHandles {
 public:
  using Handle = kx::platform::devio::Handle;
  using Guid = kx::platform::devio::Guid;

  // The handle arrays hold this many controllers. Further instances of the
  // interface are ignored: they are neither listed nor opened.
  static constexpr uint32_t kMaxControllers = 32;

  CDriverHandles(const Guid& interfaceGuid, bool openSynchronous);
  ~CDriverHandles();

  // The object owns its handles and instance list: a copy would close them
  // twice, so there is none.
  CDriverHandles(const CDriverHandles&) = delete;
  CDriverHandles& operator=(const CDriverHandles&) = delete;

  // Both handles of controller `index`; false (outputs untouched) when there
  // is no such controller.
  bool GetHandles(uint32_t index, Handle& synchronous, Handle& overlapped) const;
  bool GetAsyncHandle(uint32_t index, Handle& overlapped) const;
  // Instances found, whether or not their handles opened.
  uint32_t GetNoOfControllers() const;
  // Kept for the channel's release call; ownership stays here.
  void Release();

 protected:
  struct DriverInstance {
    std::string devicePath;
    std::string displayName;
  };

  bool OpenHandles(const Guid& interfaceGuid);
  uint32_t EnumerateDriverInterfaces(const Guid& interfaceGuid);
  const std::vector<DriverInstance>& Instances() const { return *m_pInstances; }

 private:
  std::array<Handle, kMaxControllers> m_hSync;
  std::array<Handle, kMaxControllers> m_hOverlapped;
  std::unique_ptr<std::vector<DriverInstance>> m_pInstances;
  bool m_bOpenSynchronous;
};
