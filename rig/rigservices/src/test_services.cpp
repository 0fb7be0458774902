/*
 * Keeps the machine's USB host controllers and, for each, a record with flat lists of the hubs and
 * devices in its tree. SelectStack creates the controllers, a selection call enumerates one and
 * makes its record current, and the Find methods search that record. Selecting a hub or port
 * narrows the lists by moving the node they are built from. When a tree node is about to be
 * deleted, a watcher callback takes it out of the records. Selecting and walking are tied to the
 * creating thread, while m_ListsLock guards list changes and the endpoint search.
 */
#include "internal.h"

#include <rigservices/device_node.h>
#include <rigservices/endpoint.h>
#include <rigservices/host_controller.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>
#include <rigservices/xhci_ts_interface.h>

#include <corekit/exceptions.h>
#include <desckit/status_text.h>
#include <drvchannel/driver_handles.h>

#include <algorithm>
#include <cstdio>

using namespace rigservices;

namespace {

constexpr RETURN_CODE kAccessDenied = static_cast<RETURN_CODE>(0x80001002u);
constexpr RETURN_CODE kNoDriverHandles = static_cast<RETURN_CODE>(0x8000800Au);
constexpr RETURN_CODE kNoDeviceAttached = static_cast<RETURN_CODE>(0x80007009u);
constexpr RETURN_CODE kEndpointNotFound = static_cast<RETURN_CODE>(0x80003005u);
// Equal to the code the SuperSpeed endpoint returns for a burst above its limit, which is how
// GetEndPointLocked recognises that refusal.
constexpr RETURN_CODE kEndpointRefused = static_cast<RETURN_CODE>(0x8000300Au);

// A walk up the tree never has more steps than tiers; this bound only guards
// against a tree that was built wrong.
constexpr uint32_t kMaxTreeSteps = 64;

bool IsDeviceKind(tagTS_DEVICE_TYPE kind) {
  switch (kind) {
    case TS_HS_DEVICE: case TS_FS_DEVICE: case TS_LS_DEVICE: case TS_SS_DEVICE: case TS_SSP_DEVICE:
    case TS_OTHER_SPEED_DEVICE: case TS_GEN1X2_DEVICE: case TS_GEN2X2_DEVICE:
      return true;
    default:
      return false;
  }
}

bool IsUsb3HubKind(tagTS_DEVICE_TYPE kind) {
  return kind == TS_SS_HUB || kind == TS_SSP_HUB || kind == TS_GEN1X2_HUB || kind == TS_GEN2X2_HUB;
}

// High-speed, full-speed and USB 3 hubs go into the hub list. Kinds that are neither these nor
// devices are left out of both lists, though AddBranch still visits their children.
bool IsHubListKind(tagTS_DEVICE_TYPE kind) { return kind == TS_HS_HUB || kind == TS_FS_HUB || IsUsb3HubKind(kind); }

// Keeps a cursor on the same entry (or just before the next one) when the
// entry at `removed` leaves its list.
void ShiftCursorForRemoval(int32_t& cursor, int32_t removed, int32_t oldSize) {
  if (cursor >= oldSize) {
    // The end position equals the list size, so it shrinks with the list: with four entries a
    // cursor of 4 becomes 3.
    cursor = oldSize - 1;  // stays at the end
  } else if (removed <= cursor) {
    // Removing entry 1 under a cursor of 1 moves it to 0, and the next step then lands on 1, the
    // entry that followed the removed one. Removing entry 0 under a cursor of 0 gives -1, which is
    // why cursors are signed.
    --cursor;
  }
}

// The services create only plain CHostController objects (a class without a
// virtual destructor), so deleting through that type is exact.
void DeleteController(CHostController* controller) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
  delete controller;
#pragma GCC diagnostic pop
}

}  // namespace

// ---------------------------------------------------------------------------
// CDevicesAndPorts

void CDevicesAndPorts::ClearLists() {
  m_HubList.clear();
  m_DeviceList.clear();
  m_HubCursor = 0;
  m_DeviceCursor = 0;
}

void CDevicesAndPorts::Remove(CDeviceNode* node) {
  auto removeFrom = [node](std::vector<CDeviceNode*>& list, int32_t& cursor) {
    // Runs backwards so that erasing an entry does not shift those still to be checked. It goes on
    // after a match, so a node listed twice is removed twice.
    for (int32_t i = static_cast<int32_t>(list.size()) - 1; i >= 0; --i) {
      if (list[static_cast<size_t>(i)] != node) continue;
      ShiftCursorForRemoval(cursor, i, static_cast<int32_t>(list.size()));
      list.erase(list.begin() + i);
    }
  };
  removeFrom(m_HubList, m_HubCursor);
  removeFrom(m_DeviceList, m_DeviceCursor);
}

// Drops the references a record holds to a node that is about to go: its list entries and the
// three root and selection pointers.
void CDevicesAndPorts::Forget(CDeviceNode* node) {
  Remove(node);
  // The whole tree going: only a new selection gives the record a tree again.
  if (node == m_pTopologyRoot) m_pTopologyRoot = nullptr;
  if (node == m_pSelectedHub) m_pSelectedHub = nullptr;
  if (node == m_pBuildRoot) m_pBuildRoot = nullptr;
}

// ---------------------------------------------------------------------------
// Creation and stack

CXhciTestServices::CXhciTestServices() : m_CreatingThread(std::this_thread::get_id()) {
  topology::AddWatcher(this);
}

CXhciTestServices::~CXhciTestServices() {
  // The trees are deleted while the services still watch them, so the
  // records let go of their nodes before the nodes go.
  if (m_ReferenceCount-- == 1) FreeHosts();
  topology::RemoveWatcher(this);
}

// Replaces the whole set of controllers, so pointers from an earlier selection end here. When the
// services are shared, nothing is rebuilt: asking for the stack already in use succeeds and
// another one is denied.
RETURN_CODE CXhciTestServices::SelectStack(tagTS_STACK_NAME kind, unsigned char minimumControllers) {
  if (!OnCreatingThread()) return kAccessDenied;
  if (m_ReferenceCount != 1) return kind == m_StackName ? 0 : kAccessDenied;
  FreeHosts();
  if (kind == TS_STACK_XHCI) {
    m_pDriverHandles = new CDriverHandles(CXHCIDevIOCTL::Guid, true);
  } else {
    GuiTraceF(0, "Unexpected stack type: %u.\n", static_cast<unsigned>(kind));
  }
  // A stack kind other than xHCI ends here, because FreeHosts has cleared the handles and no new
  // ones were made.
  if (m_pDriverHandles == nullptr) return kNoDriverHandles;
  m_StackName = kind;
  // Controllers beyond kMaxControllers get no host object. The minimum is compared after this cap,
  // so asking for more than kMaxControllers fails however many are present.
  const uint32_t count = std::min(m_pDriverHandles->GetNoOfControllers(), kMaxControllers);
  if (count < minimumControllers) return kInvalidInterface;
  for (uint32_t i = 0; i < count; ++i) AddHost(i, new CXHCITSInterface(m_pDriverHandles));
  MakeAllIndexes(0);
  return 0;
}

// Fills one slot in the three parallel arrays. Slots are filled from 0 without gaps, which lets
// the loops elsewhere stop at the first null controller.
void CXhciTestServices::AddHost(uint32_t index, CTSInterface* iface) {
  iface->SetStackName(TS_STACK_XHCI);
  m_Interfaces[index] = iface;
  m_DevicesAndPorts[index] = new CDevicesAndPorts;
  iface->SelectHostController(index);  // an interface that cannot select keeps its own binding
  uint32_t rootPorts = 0;
  // Asked after the interface has been told which controller to use; rootPorts stays 0 if the call
  // does not set it.
  iface->GetNumberOfHCPorts(rootPorts);
  m_HostControllers[index] = new CHostController(iface, rootPorts);
  iface->SetCurrentHostController(m_HostControllers[index]);
}

void CXhciTestServices::FreeHosts() {
  // The trees close their devices' handles through the interfaces, and the
  // interfaces' channels use the driver handles: the handles go last.
  for (uint32_t i = 0; i < kMaxControllers && m_HostControllers[i] != nullptr; ++i) {
    // The controller goes first and the record last. Deleting the tree can call back into
    // NodeDeleting, which reads the records, so they must still exist then.
    DeleteController(m_HostControllers[i]);
    delete m_Interfaces[i];
    delete m_DevicesAndPorts[i];
    m_HostControllers[i] = nullptr;
    m_Interfaces[i] = nullptr;
    m_DevicesAndPorts[i] = nullptr;
  }
  delete m_pDriverHandles;
  m_pDriverHandles = nullptr;
}

// Counts what the driver reports, which can be more than the kMaxControllers that SelectStack
// builds.
uint32_t CXhciTestServices::GetNoOfControllers() const {
  return m_pDriverHandles != nullptr ? m_pDriverHandles->GetNoOfControllers() : 0;
}

RETURN_CODE CXhciTestServices::GetNumberOfHC(unsigned* count) const {
  *count = GetNoOfControllers();
  return 0;
}

int CXhciTestServices::CancelIo(kx::platform::devio::Overlapped* overlapped) {
  // Cancelling runs on the abort and exit paths, where nothing would catch
  // an exception: without an interface there is simply nothing to cancel.
  CTSInterface* iface = m_CurrentIndex < kMaxControllers ? m_Interfaces[m_CurrentIndex] : nullptr;
  return iface != nullptr ? iface->CancelIo(overlapped) : 0;
}

// Throws rather than returning null. GetCurrentHostController, GetRoot and HostPort go through
// here, so they throw as well when no stack has been selected.
CTSInterface* CXhciTestServices::GetTSInterface() {
  CTSInterface* iface = m_CurrentIndex < kMaxControllers ? m_Interfaces[m_CurrentIndex] : nullptr;
  if (iface == nullptr) throw KXRunTimeException("NULL TSInterface");
  return iface;
}

CHostController* CXhciTestServices::GetCurrentHostController() {
  return GetTSInterface()->GetCurrentHostController();
}

CDeviceNode* CXhciTestServices::GetRoot() {
  CHostController* controller = GetCurrentHostController();
  return controller != nullptr ? controller->GetTopology() : nullptr;
}

RETURN_CODE CXhciTestServices::EnableMultiTTEnumeration() {
  GetTSInterface()->EnableMultiTTEnumeration();
  return 0;
}

RETURN_CODE CXhciTestServices::DisableMultiTTEnumeration() {
  GetTSInterface()->DisableMultiTTEnumeration();
  return 0;
}

const char* CXhciTestServices::MapTSErrorCode2ErrorMessage(RETURN_CODE code) { return TsStatusText(code, nullptr); }

// ---------------------------------------------------------------------------
// Selecting controllers

RETURN_CODE CXhciTestServices::SelectionAllowed() const {
  if (!OnCreatingThread()) return kAccessDenied;
  if (m_ReferenceCount != 1) return kGeneralFailure;
  return 0;
}

CDevicesAndPorts* CXhciTestServices::CurrentRecord() const {
  return m_CurrentIndex < kMaxControllers ? m_DevicesAndPorts[m_CurrentIndex] : nullptr;
}

// Finds the slot of a controller; index is left alone when the controller is not one of ours.
bool CXhciTestServices::IndexOf(const CHostController* controller, uint32_t& index) const {
  for (uint32_t i = 0; i < kMaxControllers && m_HostControllers[i] != nullptr; ++i) {
    if (m_HostControllers[i] == controller) {
      index = i;
      return true;
    }
  }
  return false;
}

// For a single controller the SuperSpeed and high-speed roles fall to the same slot.
// SelectDualHostControllers is what sets them apart.
void CXhciTestServices::MakeAllIndexes(uint32_t index) {
  m_CurrentIndex = index;
  m_SuperSpeedOnlyIndex = index;
  m_HighSpeedIndex = index;
}

// Points the current record at the controller's present tree and lists all of it. The earlier hub
// selection is dropped, because its node belonged to the tree as it was before.
void CXhciTestServices::RebuildFromTopology() {
  CDevicesAndPorts* record = CurrentRecord();
  if (record == nullptr) return;
  record->m_pSelectedHub = nullptr;
  record->m_pTopologyRoot = m_HostControllers[m_CurrentIndex]->GetTopology();
  record->m_pBuildRoot = record->m_pTopologyRoot;
  BuildDeviceArray();
}

RETURN_CODE CXhciTestServices::SelectHostController(CHostController* controller, bool noDeviceIsSuccess,
                                                     bool enumerateFlag) {
  if (RETURN_CODE refused = SelectionAllowed(); refused != 0) return refused;
  uint32_t index = 0;
  if (controller == nullptr || !IndexOf(controller, index)) return kGeneralFailure;
  MakeAllIndexes(index);
  const RETURN_CODE result = controller->Enumerate(enumerateFlag);
  // Runs even when enumeration failed, so the lists match whatever tree the controller now has.
  RebuildFromTopology();
  // An empty controller counts as success when the caller allows it; other results pass through
  // unchanged.
  return result == kNoDeviceAttached && noDeviceIsSuccess ? 0 : result;
}

// Repeats the selection of the current controller. A refusal for either reason is reported as
// access denied here, where SelectHostController tells the two apart.
RETURN_CODE CXhciTestServices::Enumerate() {
  if (SelectionAllowed() != 0) return kAccessDenied;
  return SelectHostController(m_HostControllers[m_CurrentIndex], false, false);
}

RETURN_CODE CXhciTestServices::SelectHostControllerNoEnum(CHostController* controller) {
  // The tree goes into the record of the controller it belongs to, and a
  // refused call changes nothing.
  if (RETURN_CODE refused = SelectionAllowed(); refused != 0) return refused;
  uint32_t index = 0;
  if (controller == nullptr || !IndexOf(controller, index)) return kGeneralFailure;
  MakeAllIndexes(index);
  const RETURN_CODE result = controller->EnumerateNoEnum();
  RebuildFromTopology();
  return result;
}

// Selects two controllers, one for SuperSpeed and one for high speed, and leaves the SuperSpeed
// one current. The result is that of the high-speed enumeration; the other one's result is not
// kept.
RETURN_CODE CXhciTestServices::SelectDualHostControllers(CHostController* superSpeedOnly,
                                                          CHostController* highSpeed, bool noDeviceIsSuccess,
                                                          bool enumerateFlag) {
  if (RETURN_CODE refused = SelectionAllowed(); refused != 0) return refused;
  // Both roles start at slot 0. The SuperSpeed controller must be found or the call fails, while
  // an unknown high-speed controller leaves its role at slot 0.
  m_SuperSpeedOnlyIndex = 0;
  m_HighSpeedIndex = 0;
  if (m_HostControllers[0] == nullptr) return kGeneralFailure;
  bool superSpeedFound = false;
  bool highSpeedFound = false;
  for (uint32_t i = 0; i < kMaxControllers && m_HostControllers[i] != nullptr; ++i) {
    if (m_HostControllers[i] == superSpeedOnly) {
      m_CurrentIndex = i;
      m_SuperSpeedOnlyIndex = i;
      superSpeedFound = true;
    }
    if (m_HostControllers[i] == highSpeed) {
      m_HighSpeedIndex = i;
      highSpeedFound = true;
    }
    if (superSpeedFound && highSpeedFound) break;
  }
  if (!superSpeedFound) return kGeneralFailure;

  m_CurrentIndex = m_SuperSpeedOnlyIndex;
  m_HostControllers[m_CurrentIndex]->Enumerate(enumerateFlag);
  m_CurrentIndex = m_HighSpeedIndex;
  RETURN_CODE result = m_HostControllers[m_CurrentIndex]->Enumerate(enumerateFlag);
  if (result == kNoDeviceAttached && noDeviceIsSuccess) result = 0;

  // RebuildFromTopology works on the current slot, so the index is moved to each controller in
  // turn. When both roles share a slot, its lists are simply built twice with the same outcome.
  for (uint32_t index : {m_SuperSpeedOnlyIndex, m_HighSpeedIndex}) {
    m_CurrentIndex = index;
    RebuildFromTopology();
  }
  m_CurrentIndex = m_SuperSpeedOnlyIndex;
  return result;
}

// ---------------------------------------------------------------------------
// Lists

void CXhciTestServices::BuildDeviceArray() {
  CDevicesAndPorts* record = CurrentRecord();
  if (record == nullptr) return;
  // Taken here because BuildLists and AddBranch change the lists without locking; AddDeviceToArray
  // does the same.
  std::lock_guard lock(m_ListsLock);
  BuildLists(*record);
}

void CXhciTestServices::BuildLists(CDevicesAndPorts& record) {
  record.ClearLists();
  AddBranch(record, record.m_pBuildRoot, 0);
  GuiTraceF(5, "REBUILT DEVICE ARRAY. device count: %d, hub count: %d.\n",
            static_cast<int>(record.m_DeviceList.size()), static_cast<int>(record.m_HubList.size()));
  // Cursors start at the end, so the FindNext methods return null until a FindFirst call has begun
  // a walk.
  record.m_DeviceCursor = static_cast<int32_t>(record.m_DeviceList.size());
  record.m_HubCursor = static_cast<int32_t>(record.m_HubList.size());
}

void CXhciTestServices::AddDeviceToArray(CDeviceNode* node, unsigned char depth) {
  CDevicesAndPorts* record = CurrentRecord();
  if (record == nullptr) return;
  std::lock_guard lock(m_ListsLock);
  AddBranch(*record, node, depth);
}

// Adds a node and then its subtree, parents before children. The caller holds m_ListsLock.
void CXhciTestServices::AddBranch(CDevicesAndPorts& record, CDeviceNode* node, unsigned char depth) {
  if (node == nullptr) return;
  const tagTS_DEVICE_TYPE kind = node->m_NodeType;
  CDevice* device = node->GetDevice();
  bool listed = true;
  if (IsDeviceKind(kind)) {
    GuiTraceF(5, "Adding USB device type %d to device array.  IsTestDevice = %d\n", static_cast<int>(kind),
              device != nullptr && device->IsTestDevice() ? 1 : 0);
    record.m_DeviceList.push_back(node);
  } else if (IsHubListKind(kind)) {
    GuiTraceF(5, "Adding USB %d hub type %d to hub array.\n", IsUsb3HubKind(kind) ? 3 : 2, static_cast<int>(kind));
    record.m_HubList.push_back(node);
  } else {
    GuiTraceF(5, "Unknown device type %d, not adding to array.\n", static_cast<int>(kind));
    // Such a node stays out of the lists, but its children are still visited below. That is how a
    // walk starting at a tree's root node reaches the devices under it.
    listed = false;
  }
  if (listed && device != nullptr) {
    unsigned char address = 0;
    unsigned char parentPort = 0;
    _USB_DEVICE_SPEED speed = UsbLowSpeed;
    device->GetAddress(&address);
    device->GetDeviceSpeed(&speed);
    device->GetParentHubPort(&parentPort);
    char depthText[24] = "";
    if (depth != IGNORE_DEPTH) std::snprintf(depthText, sizeof depthText, ", depth: %u", unsigned{depth});
    GuiTraceF(6, "    (From Device) Address: %u, Speed: %u%s, Parent Port: %u.\n", unsigned{address},
              static_cast<unsigned>(speed), depthText, unsigned{parentPort});
    GuiTraceF(6, "    (From Node) Address: %u, Depth: %u, Parent Port: %u, RouteString: 0x%05X.\n",
              static_cast<unsigned>(node->GetAddress()), unsigned{node->m_Depth}, node->GetPortNumber(),
              node->GetRouteString());
  }
  CDeviceNodeList* children = node->GetChildren();
  if (children == nullptr) return;
  // IGNORE_DEPTH is handed down unchanged, as adding 1 would turn it into an ordinary depth and
  // bring the depth text back into the trace.
  const unsigned char childDepth = depth == IGNORE_DEPTH ? IGNORE_DEPTH : static_cast<unsigned char>(depth + 1);
  // By position: the lists' own walk cursors belong to whoever walks them.
  for (int32_t i = 0; i < children->Count(); ++i) AddBranch(record, children->At(i), childDepth);
}

// Takes one node out of the current record's lists. Its children stay listed, and the root and
// selection pointers are not touched, unlike in Forget.
void CXhciTestServices::RemoveDeviceFromArray(CDeviceNode* node) {
  CDevicesAndPorts* record = CurrentRecord();
  if (node == nullptr || record == nullptr) return;
  std::lock_guard lock(m_ListsLock);
  record->Remove(node);
}

// ---------------------------------------------------------------------------
// Following the tree

void CXhciTestServices::NodeDeleting(CDeviceNode* node) {
  std::lock_guard lock(m_ListsLock);
  // The node may belong to a controller that is not the current one, so each existing record is
  // told.
  for (CDevicesAndPorts* record : m_DevicesAndPorts) {
    if (record != nullptr) record->Forget(node);
  }
}

// ---------------------------------------------------------------------------
// Walks

template <typename Match>
CDevice* CXhciTestServices::WalkFrom(const std::vector<CDeviceNode*>& list, int32_t& cursor, int32_t from,
                                     Match match) {
  const int32_t size = static_cast<int32_t>(list.size());
  // The cursor itself is the loop variable, so after a match it rests on that entry and the next
  // walk can go on from cursor + 1. The lower bound of 0 only matters for a negative start.
  for (cursor = std::max(from, 0); cursor < size; ++cursor) {
    CDeviceNode* node = list[static_cast<size_t>(cursor)];
    if (match(node)) return node->GetDevice();
  }
  // Parks the cursor at the end, where the FindNext methods recognise a finished walk.
  cursor = size;
  return nullptr;
}

// Matches an exact kind or one of two groups. Kind 17 belongs to both groups, so it is found by
// either filter; kind 4 fits only the USB 2 group and kind 13 only the SuperSpeed one.
bool CXhciTestServices::DoesDeviceTypeMatch(tagTS_DEVICE_TYPE filter, tagTS_DEVICE_TYPE kind) {
  if (filter == kind) return true;
  if (filter == kAnyUsb2Device) return (kind >= 2 && kind <= 6) || kind == 17;
  if (filter == kAnySuperSpeedDevice) {
    switch (static_cast<int32_t>(kind)) {
      case 13: case 15: case 17: case 18: case 19: case 22: case 23: case 24: case 25: case 26:
        return true;
      default:
        return false;
    }
  }
  return false;
}

CDevice* CXhciTestServices::FindFirstDevice(tagTS_DEVICE_TYPE filter) {
  CDevicesAndPorts* record = CurrentRecord();
  if (!OnCreatingThread() || record == nullptr) return nullptr;
  // Remembered for FindNextDevice, which takes no filter of its own.
  m_DeviceFilter = filter;
  return WalkFrom(record->m_DeviceList, record->m_DeviceCursor, 0, [filter](CDeviceNode* node) {
    return filter == kAnyDevice || DoesDeviceTypeMatch(filter, node->m_NodeType);
  });
}

CDevice* CXhciTestServices::FindNextDevice() {
  CDevicesAndPorts* record = CurrentRecord();
  if (!OnCreatingThread() || record == nullptr) return nullptr;
  if (record->m_DeviceCursor >= static_cast<int32_t>(record->m_DeviceList.size())) return nullptr;
  // After the first match the filter is compared as a kind: the groups
  // (any USB 2, any SuperSpeed) are kinds no node has, so they match nothing.
  const tagTS_DEVICE_TYPE filter = m_DeviceFilter;
  return WalkFrom(record->m_DeviceList, record->m_DeviceCursor, record->m_DeviceCursor + 1,
                  [filter](CDeviceNode* node) { return filter == kAnyDevice || node->m_NodeType == filter; });
}

CHubDevice* CXhciTestServices::FindFirstHub() {
  CDevicesAndPorts* record = CurrentRecord();
  if (!OnCreatingThread() || record == nullptr) return nullptr;
  CDevice* device = WalkFrom(record->m_HubList, record->m_HubCursor, 0, [](CDeviceNode*) { return true; });
  // The list holds nodes, so the cast gives null if the device behind a hub node is not a
  // CHubDevice.
  return dynamic_cast<CHubDevice*>(device);
}

CHubDevice* CXhciTestServices::FindNextHub() {
  CDevicesAndPorts* record = CurrentRecord();
  if (!OnCreatingThread() || record == nullptr) return nullptr;
  if (record->m_HubCursor >= static_cast<int32_t>(record->m_HubList.size())) return nullptr;
  CDevice* device = WalkFrom(record->m_HubList, record->m_HubCursor, record->m_HubCursor + 1,
                             [](CDeviceNode*) { return true; });
  return dynamic_cast<CHubDevice*>(device);
}

namespace {
bool IsMuttNode(CDeviceNode* node) {
  auto* device = dynamic_cast<CTestDevice*>(node->GetDevice());
  return device != nullptr && device->IsMuttType();
}
}  // namespace

// Shares the device cursor with FindFirstDevice and FindNextDevice, so starting one walk moves the
// other. The stored device filter is not used here.
CTestDevice* CXhciTestServices::FindFirstMUTT() {
  CDevicesAndPorts* record = CurrentRecord();
  if (!OnCreatingThread() || record == nullptr) return nullptr;
  return dynamic_cast<CTestDevice*>(WalkFrom(record->m_DeviceList, record->m_DeviceCursor, 0, IsMuttNode));
}

CTestDevice* CXhciTestServices::FindNextMUTT() {
  CDevicesAndPorts* record = CurrentRecord();
  if (!OnCreatingThread() || record == nullptr) return nullptr;
  if (record->m_DeviceCursor >= static_cast<int32_t>(record->m_DeviceList.size())) return nullptr;
  return dynamic_cast<CTestDevice*>(
      WalkFrom(record->m_DeviceList, record->m_DeviceCursor, record->m_DeviceCursor + 1, IsMuttNode));
}

// Controllers are walked with an index of their own, so this walk changes neither the selected
// controller nor the device and hub cursors.
CHostController* CXhciTestServices::FindFirstHC() {
  if (!OnCreatingThread()) return nullptr;
  m_ControllerWalkIndex = 0;
  return m_HostControllers[0];
}

CHostController* CXhciTestServices::FindNextHC() {
  if (!OnCreatingThread()) return nullptr;
  const uint32_t next = m_ControllerWalkIndex + 1;
  // At the end the index stays on the last controller, so repeated calls keep returning null.
  if (next >= kMaxControllers || m_HostControllers[next] == nullptr) return nullptr;
  m_ControllerWalkIndex = next;
  return m_HostControllers[next];
}

// ---------------------------------------------------------------------------
// Finding devices and ports

CDevice* CXhciTestServices::FindDeviceAt(const std::vector<CDeviceNode*>& list, unsigned char hostPort,
                                         unsigned int routeString) {
  for (CDeviceNode* node : list) {
    CDevice* device = node->GetDevice();
    if (device == nullptr) break;  // a node without a device ends this list's walk
    GuiTraceF(5, "    Found:  host port: 0x%X, route string: %06X\n", unsigned{device->GetRhubPortNumber()},
              device->GetRouteString());
    if (device->GetRhubPortNumber() == hostPort && device->GetRouteString() == routeString) {
      GuiTrace("    Found device!\n", 5);
      return device;
    }
  }
  return nullptr;
}

// Looks for the device at a physical position: the root port plus the route string below it. Hubs
// are searched before devices.
CDevice* CXhciTestServices::FindDevice(unsigned char hostPort, unsigned int routeString) {
  GuiTraceF(5, "TARGET:  host port: 0x%X, route string: 0x%06X\n", unsigned{hostPort}, routeString);
  GuiTrace("  Looking at Hub Array:", 5);
  CDevicesAndPorts* record = CurrentRecord();
  if (record != nullptr) {
    if (CDevice* hub = FindDeviceAt(record->m_HubList, hostPort, routeString)) return hub;
    GuiTrace("  Looking at device Array:\n", 5);
    if (CDevice* device = FindDeviceAt(record->m_DeviceList, hostPort, routeString)) return device;
  }
  GuiTrace("    Couldn't find device!\n", 5);
  return nullptr;
}

// Looks for a device by its identity, hubs first. A node without a device ends the search of its
// own list, and the next list is still tried.
CDevice* CXhciTestServices::FindDevice(unsigned short vendorId, unsigned short productId,
                                       unsigned short serialIndex) {
  CDevicesAndPorts* record = CurrentRecord();
  if (record == nullptr) return nullptr;
  for (const std::vector<CDeviceNode*>* list : {&record->m_HubList, &record->m_DeviceList}) {
    for (CDeviceNode* node : *list) {
      CDevice* device = node->GetDevice();
      if (device == nullptr) break;
      unsigned short vid = 0, pid = 0, serial = 0;
      device->GetVidPidSerialNumber(&vid, &pid, &serial);
      if (vid == vendorId && pid == productId && serial == serialIndex) return device;
    }
  }
  return nullptr;
}

CPort* CXhciTestServices::HostPort(unsigned char number) {
  CHostController* controller = GetCurrentHostController();
  return controller != nullptr ? controller->GetHostPort(number) : nullptr;
}

CPort* CXhciTestServices::FindPort(unsigned int hostPort, unsigned int routeString) {
  // Route string 0 means no hub in between, so the port is one of the controller's own.
  if (routeString == 0) {
    CHostController* controller = GetCurrentHostController();
    return controller != nullptr ? controller->GetHostPort(hostPort) : nullptr;
  }
  // The port number is the route string's highest non-zero nibble; the hub
  // that owns it has the route string without that nibble.
  int shift = 28;
  while (((routeString >> shift) & 0xF) == 0) shift -= 4;
  // Route string 0x321 stops the loop at shift 8: the port is 3 and the owning hub's route is
  // 0x021. The loop ends because a zero route was handled above.
  const auto portNumber = static_cast<unsigned char>((routeString >> shift) & 0xF);
  const unsigned int parentRoute = routeString & ~(0xFu << shift);
  CDevicesAndPorts* record = CurrentRecord();
  if (record == nullptr) return nullptr;
  for (CDeviceNode* node : record->m_HubList) {
    auto* hub = dynamic_cast<CHubDevice*>(node->GetDevice());
    // Hubs under different root ports can have equal route strings, so the root port has to match
    // too.
    if (hub != nullptr && hub->GetRouteString() == parentRoute && hub->GetRhubPortNumber() == hostPort) {
      return hub->GetHubPort(portNumber);
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Selecting hubs and ports

CHubDevice* CXhciTestServices::FindHubEntry(CDevicesAndPorts& record, CHubDevice* hub) const {
  for (CDeviceNode* node : record.m_HubList) {
    if (node->GetDevice() == hub) {
      record.m_pSelectedHub = node;
      return hub;
    }
  }
  return nullptr;
}

RETURN_CODE CXhciTestServices::SelectHub(CHubDevice* hub) {
  if (!OnCreatingThread()) return kAccessDenied;
  CDevicesAndPorts* record = CurrentRecord();
  if (record == nullptr) return kGeneralFailure;
  // Tries the cheapest answer first: the hub already selected, then the present lists, and last
  // the lists rebuilt from the whole tree.
  bool found = record->m_pSelectedHub != nullptr && record->m_pSelectedHub->GetDevice() == hub;
  if (!found) found = FindHubEntry(*record, hub) != nullptr;
  if (!found) {
    // The lists may show only a branch: look again over the whole tree.
    record->m_pBuildRoot = record->m_pTopologyRoot;
    BuildDeviceArray();
    found = FindHubEntry(*record, hub) != nullptr;
  }
  // After a failed search the lists stay widened to the whole tree; the earlier branch is not
  // restored.
  if (!found) return kGeneralFailure;
  // From here on the lists hold the hub itself and what hangs below it.
  record->m_pBuildRoot = record->m_pSelectedHub;
  BuildDeviceArray();
  return 0;
}

RETURN_CODE CXhciTestServices::SelectPort(unsigned char port) {
  if (!OnCreatingThread()) return kAccessDenied;
  CDevicesAndPorts* record = CurrentRecord();
  // Without a selected hub there is nothing to narrow, so the call succeeds and leaves the lists
  // as they are.
  if (record == nullptr || record->m_pSelectedHub == nullptr) return 0;
  CDeviceNodeList* children = record->m_pSelectedHub->GetChildren();
  // A port with no node gives a null build root, and the rebuild then leaves both lists empty. The
  // selected hub is kept, so another port can be chosen next.
  record->m_pBuildRoot = children != nullptr ? children->FindByPort(port) : nullptr;
  BuildDeviceArray();
  return 0;
}

CDevice* CXhciTestServices::ReEnumeratePort(CHubDevice* hub, unsigned char port, RETURN_CODE* result) {
  // On this early return the caller's result is not written.
  if (hub == nullptr || port > hub->GetNoOfPorts()) return nullptr;
  // The hub's own re-enumeration replaces the node on the port (a second
  // node there would leave the old device's slot and endpoints behind).
  return hub->ReEnumeratePort(port, true, result, false, false);
}

// ---------------------------------------------------------------------------
// Ports above a device

CPort* CXhciTestServices::GetParentPortForDevice(CDevice* device) {
  if (device == nullptr) return nullptr;
  CDeviceNode* node = device->GetDeviceNode();
  if (node == nullptr || node->m_pParent == nullptr) return nullptr;
  unsigned char portNumber = 0;
  device->GetPhysicalParentHubPort(&portNumber);
  CDeviceNode* parent = node->m_pParent;
  // Address 0 on the parent node stands for the controller's root, so the port is a host port and
  // not a hub port.
  if (parent->GetAddress() == 0) return HostPort(portNumber);
  auto* hub = dynamic_cast<CHubDevice*>(parent->GetDevice());
  return hub != nullptr ? hub->GetHubPort(portNumber) : nullptr;
}

// Climbs from hub to hub until the parent is the controller's root. A device behind two hubs takes
// three steps, and the port read in the last one is the root port.
CPort* CXhciTestServices::GetRootPortForDevice(CDevice* device) {
  for (uint32_t step = 0; device != nullptr && step < kMaxTreeSteps; ++step) {
    CDeviceNode* node = device->GetDeviceNode();
    // A node without a parent hangs nowhere in the tree: there is no root port above it.
    if (node == nullptr || node->m_pParent == nullptr) return nullptr;
    unsigned char portNumber = 0;
    device->GetPhysicalParentHubPort(&portNumber);
    if (node->m_pParent->GetAddress() == 0) return HostPort(portNumber);
    device = node->m_pParent->GetDevice();
  }
  return nullptr;
}

// A host port is its own root. For a hub port the climb starts at the hub that owns it, so this
// works even when nothing is plugged into the port.
CPort* CXhciTestServices::GetRootPortForPort(CPort* port) {
  if (auto* hostPort = dynamic_cast<CHostPort*>(port)) return hostPort;
  if (auto* hubPort = dynamic_cast<CHubPort*>(port)) return GetRootPortForDevice(hubPort->GetHubDevice());
  return nullptr;
}

// ---------------------------------------------------------------------------
// Loop-back endpoints

CEndPoint* CXhciTestServices::NextReservedCandidate(CDevicesAndPorts& record) {
  const auto size = static_cast<int32_t>(record.m_DeviceList.size());
  // The endpoint index goes back to 0 with each step to a new device, including steps made by
  // continue.
  for (; record.m_EndPointWalkNode < size; ++record.m_EndPointWalkNode, record.m_EndPointIndex = 0) {
    CDevice* device = record.m_DeviceList[static_cast<size_t>(record.m_EndPointWalkNode)]->GetDevice();
    if (device == nullptr || !device->IsTestDevice()) continue;
    // The index is stepped before the endpoint is tried, so a refused one is not offered again. It
    // is narrowed to a byte for the call, and the bound keeps it from wrapping back to 0.
    while (record.m_EndPointIndex <= 0xFF) {
      CEndPoint* endpoint = device->GetEndPoint(static_cast<unsigned char>(record.m_EndPointIndex++));
      if (endpoint == nullptr) break;
      // An endpoint that is already taken fails to open with the key and is skipped.
      if (endpoint->Open(CEndPoint::kReservationKey) == 0) return endpoint;
    }
  }
  return nullptr;
}

// Searches with m_ListsLock held by the caller. Each candidate is reserved before it is checked,
// so nobody else can take it in between.
RETURN_CODE CXhciTestServices::GetEndPointLocked(tagTS_USB_ENDPOINT_TYPE type, _USB_DEVICE_SPEED speed,
                                                 unsigned char direction, unsigned int flags, CEndPoint** endpoint,
                                                 bool loopBack, unsigned char burst, unsigned char last) {
  *endpoint = nullptr;
  CDevicesAndPorts* record = CurrentRecord();
  if (record == nullptr) return kEndpointNotFound;
  // Each search starts from the first device, so an endpoint released since the last search can be
  // found again.
  record->m_EndPointWalkNode = 0;
  record->m_EndPointIndex = 0;
  bool refusedWithCode = false;
  while (CEndPoint* candidate = NextReservedCandidate(*record)) {
    const RETURN_CODE check = candidate->CheckRequirements(type, speed, direction, flags, burst, last);
    if (check != 0) {
      // Remembered across candidates: if nothing fits in the end, the caller learns that at least
      // one endpoint failed on its burst limit.
      refusedWithCode = refusedWithCode || check == kEndpointRefused;
      candidate->Release(CEndPoint::kReservationKey);
      continue;
    }
    if (!loopBack) {
      *endpoint = candidate;
      return 0;
    }
    // Starts as null because GetLoopBackPartner may leave it unwritten; such a candidate is then
    // passed over.
    CEndPoint* partner = nullptr;
    candidate->GetLoopBackPartner(&partner);
    // On success both endpoints stay reserved, though only the candidate is handed out. The caller
    // therefore has two reservations to release.
    if (partner != nullptr && partner != candidate && partner->Open(CEndPoint::kReservationKey) == 0) {
      *endpoint = candidate;
      return 0;
    }
    // The partner was missing or taken, so the candidate is given back and the search goes on.
    candidate->Release(CEndPoint::kReservationKey);
  }
  return refusedWithCode ? kEndpointRefused : kEndpointNotFound;
}

RETURN_CODE CXhciTestServices::GetEndPoint(tagTS_USB_ENDPOINT_TYPE type, _USB_DEVICE_SPEED speed,
                                           unsigned char direction, unsigned int flags, CEndPoint** endpoint,
                                           bool loopBack, unsigned char burst, unsigned char last) {
  std::lock_guard lock(m_ListsLock);
  return GetEndPointLocked(type, speed, direction, flags, endpoint, loopBack, burst, last);
}

RETURN_CODE CXhciTestServices::GetLoopBackPair(tagTS_USB_ENDPOINT_TYPE type, _USB_DEVICE_SPEED speed,
                                               unsigned int flags, CEndPoint** endpoint, CEndPoint** partner,
                                               unsigned char burst, unsigned char last) {
  std::lock_guard lock(m_ListsLock);
  // Direction 0 asks for the OUT side of the pair, and its partner is fetched below. That partner
  // was already reserved during the search.
  const RETURN_CODE result = GetEndPointLocked(type, speed, 0, flags, endpoint, true, burst, last);
  *partner = nullptr;
  if (result < 0) {
    *endpoint = nullptr;
    return result;
  }
  (*endpoint)->GetLoopBackPartner(partner);
  return result;
}
