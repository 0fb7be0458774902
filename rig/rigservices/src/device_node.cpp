/*
 * Holds the tree of device nodes and tells registered watchers when a node is about to go. A list
 * owns its nodes: it creates them in AddNode and deletes them in RemoveNode or its destructor.
 * Deleting a node takes its device and children with it, so removing one node drops the whole
 * branch. Watchers live in one shared, locked registry, while the lists have no lock of their own.
 */
#include <rigservices/device_node.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct Watchers {
  std::mutex lock;
  std::vector<CTopologyWatcher*> list;
};

// Never destroyed: a tree that outlives the statics at exit still tells them.
Watchers& TheWatchers() {
  static auto* watchers = new Watchers;
  return *watchers;
}

template <typename Tell>
void TellWatchers(Tell tell) {
  Watchers& watchers = TheWatchers();
  // Held while the watchers run, so a callback must not add or remove a watcher or delete a node;
  // each would take this lock again.
  std::lock_guard lock(watchers.lock);
  for (CTopologyWatcher* watcher : watchers.list) tell(*watcher);
}

}  // namespace

void topology::AddWatcher(CTopologyWatcher* watcher) {
  Watchers& watchers = TheWatchers();
  std::lock_guard lock(watchers.lock);
  if (std::find(watchers.list.begin(), watchers.list.end(), watcher) == watchers.list.end()) {
    watchers.list.push_back(watcher);
  }
}

void topology::RemoveWatcher(CTopologyWatcher* watcher) {
  Watchers& watchers = TheWatchers();
  std::lock_guard lock(watchers.lock);
  std::erase(watchers.list, watcher);
}

CDeviceNode::~CDeviceNode() {
  // Told first, while the device and children are still attached and can be looked at.
  TellWatchers([this](CTopologyWatcher& watcher) { watcher.NodeDeleting(this); });
  delete m_pDevice;  // its destructor clears m_pDevice through SetDevice
  m_pDevice = nullptr;
  delete m_pChildren;
  m_pChildren = nullptr;
}

CDeviceNodeList::CDeviceNodeList() : m_Entries(new CDeviceNode*[kGrowth]()) {}

CDeviceNodeList::~CDeviceNodeList() {
  for (int32_t i = 0; i <= m_LastIndex; ++i) {
    delete m_Entries[i];
    m_Entries[i] = nullptr;
  }
}

CDeviceNode* CDeviceNodeList::GetFirst() {
  if (m_LastIndex < 0) return nullptr;
  m_Cursor = 0;
  return m_Entries[0];
}

CDeviceNode* CDeviceNodeList::GetNext() {
  // Stops one past the last entry, so further calls at the end keep returning null.
  if (m_Cursor <= m_LastIndex) ++m_Cursor;
  if (m_Cursor > m_LastIndex) return nullptr;
  return m_Entries[m_Cursor];
}

void CDeviceNodeList::Grow() {
  std::unique_ptr<CDeviceNode*[]> larger(new CDeviceNode*[m_Capacity + kGrowth]());
  std::copy_n(m_Entries.get(), m_Capacity, larger.get());
  m_Entries = std::move(larger);
  m_Capacity += kGrowth;
}

CDeviceNode* CDeviceNodeList::AddNode() {
  if (static_cast<uint32_t>(m_LastIndex + 1) >= m_Capacity) Grow();
  auto* node = new CDeviceNode();
  m_Entries[++m_LastIndex] = node;
  return node;
}

void CDeviceNodeList::RemoveNode(CDeviceNode* node) {
  for (int32_t i = m_LastIndex; i >= 0; --i) {
    if (m_Entries[i] != node) continue;
    delete node;
    // Closes the gap and keeps the order: removing index 1 of 4 moves entries 2 and 3 to 1 and 2,
    // clears slot 3 and lowers m_LastIndex to 2.
    std::copy(&m_Entries[i + 1], &m_Entries[m_LastIndex + 1], &m_Entries[i]);
    m_Entries[m_LastIndex--] = nullptr;
    return;
  }
}

template <typename Match>
CDeviceNode* CDeviceNodeList::FindFirst(Match match) const {
  for (int32_t i = 0; i <= m_LastIndex; ++i) {
    if (m_Entries[i] != nullptr && match(*m_Entries[i])) return m_Entries[i];
  }
  return nullptr;
}

CDeviceNode* CDeviceNodeList::FindByPort(uint8_t port) {
  return FindFirst([port](CDeviceNode& n) { return n.GetPortNumber() == port; });
}

CDeviceNode* CDeviceNodeList::FindByAddress(int32_t address) {
  return FindFirst([address](CDeviceNode& n) { return n.GetAddress() == address; });
}

CDeviceNode* CDeviceNodeList::FindByRouteString(uint32_t routeString) {
  return FindFirst([routeString](CDeviceNode& n) { return n.GetRouteString() == routeString; });
}
