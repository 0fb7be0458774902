// The entry object of the rig services. A suite's start code creates one,
// selects the driver stack, then one host controller (or a SuperSpeed-only
// and a high-speed controller for dual-host hub tests), and hands it to every
// test; tests find devices, hubs, compliance test devices, ports and
// loop-back endpoints through it and reach the current test-stack interface.
//
// Per controller index the object owns one interface, one host controller
// and one CDevicesAndPorts record: two flat lists (devices, hubs) built from
// the controller's tree. The lists are rebuilt whenever a controller is
// selected or enumerated again, or a hub or port is selected, and they follow
// every change of the tree: a node leaves them before it is deleted, and the
// branch a port's re-enumeration builds joins them when it lies in their
// view, so no list entry is ever a freed node.
//
// Selections and list walks are accepted only on the thread that created the
// object (0x80001002, or null from a walk, elsewhere). Endpoint reservation
// may come from any thread; it and every change of the lists are serialised
// by the object's own lock.
#pragma once

#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/ts_types.h>

#include <desckit/usb_helper.h>
#include <platform/export.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class CDriverHandles;
class CEndPoint;
class CHostController;
class CHubDevice;
class CPort;
class CTestDevice;

// The device and hub lists of one controller. The lists refer to nodes of
// the controller's tree; they own nothing. A cursor at or past its list's
// size stands at the end; -1 stands before the first entry.
class KX_EXPORT CDevicesAndPorts {
 public:
  CDevicesAndPorts() = default;
  CDevicesAndPorts(const CDevicesAndPorts&) = delete;
  CDevicesAndPorts& operator=(const CDevicesAndPorts&) = delete;

  // Both lists empty, both cursors at the lists' ends.
  void ClearLists();
  // Every entry equal to `node` leaves both lists; the cursors keep their
  // place relative to the entries that stay.
  void Remove(CDeviceNode* node);
  // `node` is about to be deleted: it leaves the lists, and when it is the
  // selected hub or the root of the view, that selection goes with it (the
  // view is empty until a selection or an enumeration builds it again).
  void Forget(CDeviceNode* node);

  uint32_t m_EndPointIndex = 0;
  int32_t m_EndPointWalkNode = 0;
  std::vector<CDeviceNode*> m_HubList;
  int32_t m_HubCursor = 0;
  CDeviceNode* m_pSelectedHub = nullptr;
  std::vector<CDeviceNode*> m_DeviceList;
  int32_t m_DeviceCursor = 0;
  CDeviceNode* m_pTopologyRoot = nullptr;
  CDeviceNode* m_pBuildRoot = nullptr;
};

class KX_EXPORT CXhciTestServices : public CTestServices, private CTopologyWatcher {
 public:
  static constexpr uint32_t kMaxControllers = 32;
  // The depth value that means depth is not tracked.
  static const unsigned char IGNORE_DEPTH = 0xFF;
  // Walk filters beyond the device kinds: any device, any USB 2 kind, any
  // SuperSpeed kind (the groups apply to FindFirstDevice only).
  static constexpr tagTS_DEVICE_TYPE kAnyDevice = static_cast<tagTS_DEVICE_TYPE>(7);
  static constexpr tagTS_DEVICE_TYPE kAnyUsb2Device = static_cast<tagTS_DEVICE_TYPE>(20);
  static constexpr tagTS_DEVICE_TYPE kAnySuperSpeedDevice = static_cast<tagTS_DEVICE_TYPE>(21);
  // The stack kind a new object reports before any selection.
  static constexpr tagTS_STACK_NAME kInitialStack = static_cast<tagTS_STACK_NAME>(2);

  // Remembers the calling thread as the creating thread.
  CXhciTestServices();
  // The object owns interfaces, controllers and trees: a copy would free
  // them twice, so there is none.
  CXhciTestServices(const CXhciTestServices&) = delete;
  CXhciTestServices& operator=(const CXhciTestServices&) = delete;
  ~CXhciTestServices() override;

  // --- Creation and stack ---
  // Kind 5 (the xHCI test stack) opens the driver handles and builds an
  // interface, a host controller and a record per controller; any other
  // kind is refused (0x8000800A). Fewer controllers than asked: 0x80002000.
  RETURN_CODE SelectStack(tagTS_STACK_NAME kind, unsigned char minimumControllers);
  void FreeHosts();
  uint32_t GetNoOfControllers() const;
  RETURN_CODE GetNumberOfHC(unsigned* count) const;
  // The current interface's cancel; 0 (nothing to cancel) before a stack is selected.
  int CancelIo(kx::platform::devio::Overlapped* overlapped) override;
  // Throws KXRunTimeException "NULL TSInterface" when no interface is current.
  CTSInterface* GetTSInterface();
  CHostController* GetCurrentHostController();
  CDeviceNode* GetRoot();
  RETURN_CODE EnableMultiTTEnumeration();
  RETURN_CODE DisableMultiTTEnumeration();
  static const char* MapTSErrorCode2ErrorMessage(RETURN_CODE code);
  tagTS_STACK_NAME GetStackName() const { return m_StackName; }

  // --- Selecting controllers ---
  RETURN_CODE SelectHostController(CHostController* controller, bool noDeviceIsSuccess, bool enumerateFlag);
  // Takes the controller's tree without enumerating the bus.
  RETURN_CODE SelectHostControllerNoEnum(CHostController* controller);
  RETURN_CODE SelectDualHostControllers(CHostController* superSpeedOnly, CHostController* highSpeed,
                                        bool noDeviceIsSuccess, bool enumerateFlag);
  // Enumerates the current controller again and rebuilds its lists.
  RETURN_CODE Enumerate();
  void SetSSOnlyDualTSInterface() { m_CurrentIndex = m_SuperSpeedOnlyIndex; }
  void SetHSDualTSInterface() { m_CurrentIndex = m_HighSpeedIndex; }

  // --- Lists and walks (on the current controller's record) ---
  void BuildDeviceArray();
  void AddDeviceToArray(CDeviceNode* node, unsigned char depth);
  void RemoveDeviceFromArray(CDeviceNode* node);
  CDevice* FindFirstDevice(tagTS_DEVICE_TYPE filter);
  CDevice* FindNextDevice();
  static bool DoesDeviceTypeMatch(tagTS_DEVICE_TYPE filter, tagTS_DEVICE_TYPE kind);
  CHubDevice* FindFirstHub();
  CHubDevice* FindNextHub();
  CTestDevice* FindFirstMUTT();
  CTestDevice* FindNextMUTT();
  CHostController* FindFirstHC();
  CHostController* FindNextHC();
  CDevice* FindDevice(unsigned char hostPort, unsigned int routeString);
  CDevice* FindDevice(unsigned short vendorId, unsigned short productId, unsigned short serialIndex);
  CPort* FindPort(unsigned int hostPort, unsigned int routeString);
  RETURN_CODE SelectHub(CHubDevice* hub);
  RETURN_CODE SelectPort(unsigned char port);
  CDevice* ReEnumeratePort(CHubDevice* hub, unsigned char port, RETURN_CODE* result);
  CPort* GetParentPortForDevice(CDevice* device);
  CPort* GetRootPortForDevice(CDevice* device);
  CPort* GetRootPortForPort(CPort* port);

  // --- Loop-back endpoints of the compliance test devices (any thread) ---
  // The first free endpoint that meets the requirements, reserved for the
  // caller; with `loopBack` only one whose partner could be reserved too.
  RETURN_CODE GetEndPoint(tagTS_USB_ENDPOINT_TYPE type, _USB_DEVICE_SPEED speed, unsigned char direction,
                          unsigned int flags, CEndPoint** endpoint, bool loopBack, unsigned char burst,
                          unsigned char last);
  RETURN_CODE GetLoopBackPair(tagTS_USB_ENDPOINT_TYPE type, _USB_DEVICE_SPEED speed, unsigned int flags,
                              CEndPoint** endpoint, CEndPoint** partner, unsigned char burst, unsigned char last);

 protected:
  // Builds controller `index` over `iface` (which the object then owns): its
  // record, its selection in the driver, its host controller with as many
  // root ports as the interface reports.
  void AddHost(uint32_t index, CTSInterface* iface);

 private:
  bool OnCreatingThread() const { return std::this_thread::get_id() == m_CreatingThread; }
  // Thread test, then reference-count test: 0 when a selection may go on.
  RETURN_CODE SelectionAllowed() const;
  CDevicesAndPorts* CurrentRecord() const;
  // The index of `controller` among the entries; false when it is not there.
  bool IndexOf(const CHostController* controller, uint32_t& index) const;
  // Points the current record's roots at its controller's tree and rebuilds.
  void RebuildFromTopology();
  // The lists of `record` from its build root, with both cursors at the ends
  // (the caller holds the lists' lock).
  void BuildLists(CDevicesAndPorts& record);
  void AddBranch(CDevicesAndPorts& record, CDeviceNode* node, unsigned char depth);
  // A node about to be deleted leaves every record (CTopologyWatcher).
  void NodeDeleting(CDeviceNode* node) override;
  void MakeAllIndexes(uint32_t index);
  // The device of the first entry from `from` on that `match` accepts;
  // the cursor ends on it, or at the end.
  template <typename Match>
  static CDevice* WalkFrom(const std::vector<CDeviceNode*>& list, int32_t& cursor, int32_t from, Match match);
  CDevice* FindDeviceAt(const std::vector<CDeviceNode*>& list, unsigned char hostPort, unsigned int routeString);
  CHubDevice* FindHubEntry(CDevicesAndPorts& record, CHubDevice* hub) const;
  CPort* HostPort(unsigned char number);
  // The endpoint walk: the next endpoint of a test device that could be
  // reserved, or null when the device list is exhausted.
  CEndPoint* NextReservedCandidate(CDevicesAndPorts& record);
  RETURN_CODE GetEndPointLocked(tagTS_USB_ENDPOINT_TYPE type, _USB_DEVICE_SPEED speed, unsigned char direction,
                                unsigned int flags, CEndPoint** endpoint, bool loopBack, unsigned char burst,
                                unsigned char last);

  std::array<CDevicesAndPorts*, kMaxControllers> m_DevicesAndPorts{};
  tagTS_DEVICE_TYPE m_DeviceFilter = kAnyDevice;
  std::mutex m_ListsLock;
  std::thread::id m_CreatingThread;
  tagTS_STACK_NAME m_StackName = kInitialStack;
  CDriverHandles* m_pDriverHandles = nullptr;
  std::array<CHostController*, kMaxControllers> m_HostControllers{};
  uint32_t m_ControllerWalkIndex = 0;
  std::array<CTSInterface*, kMaxControllers> m_Interfaces{};
  uint32_t m_CurrentIndex = 0;
  int32_t m_ReferenceCount = 1;
  uint32_t m_SuperSpeedOnlyIndex = 0;
  uint32_t m_HighSpeedIndex = 0;
};
