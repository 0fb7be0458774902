// One host controller as the rig knows it: its root ports and the tree of
// the bus the last enumeration found. The controller owns both; every device
// pointer handed out becomes invalid when its node is removed or the tree is
// replaced. Not copyable.
#pragma once

#include <rigservices/ts_types.h>

#include <drvchannel/devioctl.h>
#include <platform/export.h>

#include <array>
#include <cstdint>
#include <memory>

class CXHCIHostPort;
class CHostPort;

enum _CONTROLLER_TYPE : int32_t {};

class KX_EXPORT CHostController {
 public:
  static constexpr size_t kMaxRootPorts = 256;
  static constexpr uint32_t kEnumerationSettleMs = 250;

  CHostController(CTSInterface* iface, uint32_t rootPortCount);
  CHostController(const CHostController&) = delete;
  CHostController& operator=(const CHostController&) = delete;
  ~CHostController();

  // Deletes the tree and every device in it.
  virtual void DeleteTopology();

  RETURN_CODE Enumerate(bool flag);
  RETURN_CODE EnumerateNoEnum();
  CDeviceNode* GetTopology() const { return m_pTopology; }
  // Depth first below `node`; the node itself is never compared.
  CDeviceNode* Find(CDeviceNode* node, uint32_t address);
  CHostPort* GetHostPort(uint32_t port) const;
  unsigned char GetNumberHostPorts() const { return static_cast<unsigned char>(m_RootPortCount); }
  const char* GetHostID();
  bool HasEmbeddedHub() const { return m_bEmbeddedHub; }
  bool HasSuperSpeedPlusPorts() const { return m_bSuperSpeedPlusPorts; }

  RETURN_CODE GlobalReset();
  RETURN_CODE GlobalResume() { return 0; }
  RETURN_CODE GlobalSuspend() { return 0; }
  RETURN_CODE ForcePortRouting(_CONTROLLER_TYPE) { return 0; }
  RETURN_CODE EnableAsynchAdvanceInterrupt();
  RETURN_CODE DisableAsynchAdvanceInterrupt();
  RETURN_CODE EnableFLRollOverInterrupt();
  RETURN_CODE DisableFLRollOverInterrupt();
  RETURN_CODE StartAsyncList();
  RETURN_CODE StopAsyncList();
  RETURN_CODE StartPeriodicList();
  RETURN_CODE StopPeriodicList();
  RETURN_CODE ReadConfigSpace(uint32_t offset, uint32_t length, unsigned char* data);
  RETURN_CODE WriteConfigSpace(uint32_t offset, uint32_t length, unsigned char* data);
  RETURN_CODE ReadRegister(tagRegSelector selector, uint32_t& value);
  RETURN_CODE WriteRegister(tagRegSelector selector, uint32_t value);
  RETURN_CODE ReadRegisterUL(tagRegSelector selector, uint32_t& value);

 private:
  void CreateRootPorts();
  RETURN_CODE AfterEnumeration(RETURN_CODE result, uint8_t embeddedHub);

  CTSInterface* m_pInterface = nullptr;
  CDeviceNode* m_pTopology = nullptr;
  char* m_pHostID = nullptr;
  uint32_t m_RootPortCount = 0;
  std::array<CHostPort*, kMaxRootPorts> m_RootPorts{};
  bool m_bEmbeddedHub = false;
  bool m_bSuperSpeedPlusPorts = false;
  bool m_bDestroying = false;
};
