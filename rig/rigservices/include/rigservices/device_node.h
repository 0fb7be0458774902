// The rig's tree of the bus as the last enumeration found it: one node per
// device, a child list per hub (and for the controller's root node). Nodes
// own their device and their child list; lists own their nodes. None of it
// locks: the tree is built and changed on the test thread.
//
// Whoever keeps node pointers outside the tree (the test-services root's
// device and hub lists) registers a CTopologyWatcher: every node tells the
// watchers before it is deleted, and a port's re-enumeration tells them of
// the branch it has just built, so no list is left on a freed node.
#pragma once

#include <rigservices/device.h>

#include <platform/export.h>

#include <cstdint>
#include <memory>

class CDeviceNode;
class CDeviceNodeList;

class KX_EXPORT CTopologyWatcher {
 public:
  // `node` is about to be deleted; its parent and its subtree are still in
  // place (the subtree's nodes each tell the watchers in turn after it).
  virtual void NodeDeleting(CDeviceNode* node) = 0;

 protected:
  ~CTopologyWatcher() = default;
};

namespace topology {
// Watchers of every tree in the process; a watcher removes itself before it
// goes. Notifications run on the thread that changes the tree.
KX_EXPORT void AddWatcher(CTopologyWatcher* watcher);
KX_EXPORT void RemoveWatcher(CTopologyWatcher* watcher);
}  // namespace topology

class KX_EXPORT CDeviceNode {
 public:
  CDeviceNode() = default;
  CDeviceNode(const CDeviceNode&) = delete;
  CDeviceNode& operator=(const CDeviceNode&) = delete;

  // Tells the watchers, then deletes the device (which detaches itself
  // first) and every child node.
  virtual ~CDeviceNode();
  virtual void SetAddress(int32_t address) { m_Address = address; }
  virtual void SetDevice(CDevice* device) { m_pDevice = device; }
  virtual CDevice* GetDevice() { return m_pDevice; }
  virtual int32_t GetAddress() { return m_Address; }
  virtual uint32_t GetRouteString() { return m_RouteString; }
  virtual uint32_t GetPortNumber() { return m_PortNumber; }
  CDeviceNodeList* GetChildren() const { return m_pChildren; }
  void SetChildren(CDeviceNodeList* children) { m_pChildren = children; }

  // Read and written directly by the enumeration and the test-services root.
  int32_t m_Address = -1;
  uint32_t m_PortNumber = 0;
  uint8_t m_Depth = 0;
  uint32_t m_RouteString = 0;
  CDevice* m_pDevice = nullptr;
  tagTS_DEVICE_TYPE m_NodeType = static_cast<tagTS_DEVICE_TYPE>(0);
  CDeviceNode* m_pParent = nullptr;
  CDeviceNodeList* m_pChildren = nullptr;
};

class KX_EXPORT CDeviceNodeList {
 public:
  static constexpr uint32_t kGrowth = 16;

  CDeviceNodeList();
  CDeviceNodeList(const CDeviceNodeList&) = delete;
  CDeviceNodeList& operator=(const CDeviceNodeList&) = delete;

  virtual ~CDeviceNodeList();
  virtual CDeviceNode* GetFirst();
  virtual CDeviceNode* GetNext();
  // A new empty node at the end of the list.
  virtual CDeviceNode* AddNode();
  // Deletes the node and closes the gap; a pointer not in the list changes nothing.
  virtual void RemoveNode(CDeviceNode* node);
  virtual CDeviceNode* FindByPort(uint8_t port);
  virtual CDeviceNode* FindByAddress(int32_t address);
  virtual CDeviceNode* FindByRouteString(uint32_t routeString);

  uint32_t Capacity() const { return m_Capacity; }
  int32_t Count() const { return m_LastIndex + 1; }
  // Entry `index` (0 to Count() - 1), else null. Unlike GetFirst/GetNext it
  // leaves the list's walk cursor alone, so a walk of the tree can run while
  // someone else walks one of its lists.
  CDeviceNode* At(int32_t index) const { return index >= 0 && index <= m_LastIndex ? m_Entries[index] : nullptr; }

 private:
  void Grow();
  template <typename Match>
  CDeviceNode* FindFirst(Match match) const;

  uint32_t m_Capacity = kGrowth;
  int32_t m_Cursor = -1;
  int32_t m_LastIndex = -1;
  std::unique_ptr<CDeviceNode*[]> m_Entries;
};
