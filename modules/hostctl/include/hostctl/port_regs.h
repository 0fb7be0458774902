// The ports of the controller under test, one object each: a root port is
// driven through its port register set, a port of a hub the module itself
// enumerated on the controller through hub class requests to that hub. Both
// present the same operations. The objects live in the port map of the host
// state, keyed by (hub slot id << 16) | port number, built on first use from
// the Supported Protocol capabilities; building it resets every root port
// with a device, and enumerates the hubs behind root ports that are not
// removable so that their ports join the map.
#pragma once

#include <hostctl/contexts.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

struct HOST_CONTROLLER_STATE;

// One hub the module enumerated on the controller under test.
struct KX_EXPORT EXTERNAL_HUB {
  uint8_t slotId = 0;
  uint8_t portCount = 0;  // bNbrPorts, 0 until the hub descriptor is read
  uint32_t speed = 0;     // Port Speed of its root port
  bool multiTT = false;
  uint8_t hubDescriptor[71] = {};
  uint16_t bcdUSB = 0;
  uint8_t rootPortNumber = 0;
  bool transient = false;  // enumerated only for a hub count
  uint8_t hubDepth = 0;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint8_t statusEndpoint = 0;  // DCI of its interrupt endpoint, 0 until configured
  uint32_t nonRemovableMask = 0;  // bit n-1: port n has no connector (the hub-mask step's answer)
  // The slot's contexts, owned by the host state.
  XHCI_CONTEXT_BUFFER* inputContext = nullptr;
  XHCI_CONTEXT_BUFFER* deviceContext = nullptr;

  bool SuperSpeed() const { return (bcdUSB >> 8) == 3; }
};

// Port status bits of a PORTSC value.
namespace portsc_bits {
inline constexpr uint32_t kCcs = 1u << 0;
inline constexpr uint32_t kPed = 1u << 1;
inline constexpr uint32_t kPr = 1u << 4;
inline constexpr uint32_t kPlsShift = 5;
inline constexpr uint32_t kPls = 0xFu << kPlsShift;
inline constexpr uint32_t kPp = 1u << 9;
inline constexpr uint32_t kSpeedShift = 10;
inline constexpr uint32_t kSpeed = 0xFu << kSpeedShift;
inline constexpr uint32_t kPic = 3u << 14;
inline constexpr uint32_t kLws = 1u << 16;
inline constexpr uint32_t kCsc = 1u << 17;
inline constexpr uint32_t kPec = 1u << 18;
inline constexpr uint32_t kWrc = 1u << 19;
inline constexpr uint32_t kPrc = 1u << 21;
inline constexpr uint32_t kPlc = 1u << 22;
inline constexpr uint32_t kDr = 1u << 30;
inline constexpr uint32_t kWpr = 1u << 31;
inline constexpr uint32_t kChangeBits = 0x80FE0000u;  // the write-1-to-clear bits and WPR
}  // namespace portsc_bits

class KX_EXPORT CXHCIPortRegs {
 public:
  // A root port: its number and the Supported Protocol capability's facts.
  CXHCIPortRegs(uint32_t portKey, uint32_t protocolName, uint8_t major, uint8_t minor, bool l1c, bool hso, bool ihi,
                bool gen1, bool gen2);
  virtual ~CXHCIPortRegs();
  CXHCIPortRegs(const CXHCIPortRegs&) = delete;
  CXHCIPortRegs& operator=(const CXHCIPortRegs&) = delete;

  virtual uint32_t GetPortNumber() const;
  virtual uint32_t GetPortKey() const;
  virtual uint8_t GetMajorRevision() const;
  virtual uint8_t GetMinorRevision() const;
  virtual uint32_t ReadPortSC();
  virtual void WritePortSC(uint32_t value);
  virtual uint32_t ReadPortPMSC();
  virtual void WritePortPMSC(uint32_t value);
  virtual uint32_t ReadPortLI();
  virtual void WritePortLI(uint32_t value);
  virtual bool WaitForPortStatusChange(uint32_t milliseconds);
  virtual void WaitForDetach();
  virtual void ResetPort();
  virtual void ClearChangeBits();
  virtual uint32_t GetPortSpeed();
  virtual bool IsRemovable();
  virtual void DumpPortSC(uint32_t value, TEST_STATUS status) const;
  virtual bool IsConnected();
  virtual bool IsEnabled();
  virtual bool IsConnectChanged();
  virtual uint8_t GetHubSlotId() const;
  virtual bool IsRootPort() const;
  virtual uint32_t GetRouteString() const;
  virtual uint8_t GetRootPortNumber() const;
  virtual void SetPortPower(bool on);
  virtual void SuspendPort();
  virtual bool IsSuspended();
  virtual void ResumePort();
  virtual bool IsLinkStateChanged();
  virtual void AddToTestList();
  virtual void RemoveFromTestList();
  virtual bool IsInTestList() const;
  virtual void WarmResetPort();
  virtual bool IsOnTransientHub() const;
  virtual bool IsL1Capable() const;
  virtual bool IsHighSpeedOnly() const;
  virtual bool HasIntegratedHub() const;
  virtual void SetNonRemovable(bool mark);
  virtual bool IsMarkedNonRemovable() const;

  bool Gen1Support() const { return m_gen1; }
  bool Gen2Support() const { return m_gen2; }
  uint32_t ProtocolName() const { return m_protocolName; }

 protected:
  uint32_t m_portKey;
  uint32_t m_protocolName;
  uint8_t m_major;
  uint8_t m_minor;
  bool m_l1c;
  bool m_hso;
  bool m_ihi;
  bool m_rootPort = true;
  bool m_inTestList = false;
  bool m_nonRemovable = false;
  bool m_gen1;
  bool m_gen2;

 private:
  uint32_t RegisterOffset(uint32_t base) const;
  void ResetWith(bool warm);
};

class KX_EXPORT CXHCIPortRegsHub : public CXHCIPortRegs {
 public:
  CXHCIPortRegsHub(EXTERNAL_HUB& hub, uint8_t port);

  uint32_t GetPortKey() const override;
  uint32_t ReadPortSC() override;
  void WritePortSC(uint32_t value) override;
  uint32_t ReadPortPMSC() override;
  void WritePortPMSC(uint32_t value) override;
  uint32_t ReadPortLI() override;
  void WritePortLI(uint32_t value) override;
  bool WaitForPortStatusChange(uint32_t milliseconds) override;
  void WaitForDetach() override;
  void ResetPort() override;
  void ClearChangeBits() override;
  uint32_t GetPortSpeed() override;
  bool IsRemovable() override;
  bool IsConnected() override;
  bool IsEnabled() override;
  bool IsConnectChanged() override;
  uint8_t GetHubSlotId() const override;
  uint32_t GetRouteString() const override;
  uint8_t GetRootPortNumber() const override;
  void SetPortPower(bool on) override;
  void SuspendPort() override;
  bool IsSuspended() override;
  void ResumePort() override;
  bool IsLinkStateChanged() override;
  bool IsOnTransientHub() const override;
  bool IsL1Capable() const override;
  bool IsHighSpeedOnly() const override;
  bool HasIntegratedHub() const override;

  EXTERNAL_HUB& hub;

 private:
  // The hub's slot must have its device context in the host state.
  void RequireDeviceContext() const;
  // GET_PORT_STATUS after that check.
  uint32_t Status();
};

struct KX_EXPORT PORT_REGS_MAP {
  PORT_REGS_MAP();
  ~PORT_REGS_MAP();
  std::map<uint32_t, std::unique_ptr<CXHCIPortRegs>> ports;
  std::vector<std::unique_ptr<EXTERNAL_HUB>> hubs;
};

// The host's map, made and built on first use.
KX_EXPORT PORT_REGS_MAP& GetPortRegsMap(HOST_CONTROLLER_STATE& state);
KX_EXPORT void BuildPortRegsMap(PORT_REGS_MAP& map);
// Unknown key: null when `allowMissing`, else "GetPort:  Invalid port
// number %d\n" at error and fail.
KX_EXPORT CXHCIPortRegs* GetPortRegs(PORT_REGS_MAP& map, uint32_t portKey, bool allowMissing);
KX_EXPORT bool HasNonRemovableRootPorts(PORT_REGS_MAP& map);
// The numbers of the root ports that are not removable, in key order, each
// logged ("    Port %d is non-removable").
KX_EXPORT std::vector<int32_t> NonRemovableRootPorts(PORT_REGS_MAP& map);
KX_EXPORT bool HasExposedGen1RootPort(PORT_REGS_MAP& map);
KX_EXPORT bool HasExposedGen2RootPort(PORT_REGS_MAP& map);
KX_EXPORT bool HasExposedUsb2RootPort(PORT_REGS_MAP& map);
// Whether a test for a device of the speed type can run at all.
KX_EXPORT bool HostHasExposedRootPorts(HOST_CONTROLLER_STATE& state, uint32_t speedType);
KX_EXPORT bool HostHasExposedHubPorts(HOST_CONTROLLER_STATE& state, uint32_t speedType);
// A hub's depth from its route string: the tiers after the first, up to the
// first empty one, at most 5.
KX_EXPORT uint8_t HubDepthOfRoute(uint32_t routeString);
KX_EXPORT void ProbeHubOnPort(PORT_REGS_MAP& map, uint8_t rootPort, uint32_t speed, uint32_t routeString,
                              bool transient);
KX_EXPORT uint32_t AddTransientHubs(PORT_REGS_MAP& map);
KX_EXPORT void RemoveTransientHubs(PORT_REGS_MAP& map);

// The first build of the process logs the capabilities it finds; later
// builds do not (tests of those lines run in a process of their own).
KX_EXPORT bool PortMapFirstBuildLogging();
