// Topology nodes and node lists: removal, walks, searches and growth.
#include <rigservices/device_node.h>

#include "recording_interface.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class NodeListTest : public ::testing::Test {
 protected:
  CDeviceNode* Add(int32_t address, uint32_t port) {
    CDeviceNode* node = list.AddNode();
    node->SetAddress(address);
    node->m_PortNumber = port;
    return node;
  }
  // Walks with the list's own cursor, so a call here loses the position of a walk already under
  // way.
  std::vector<int32_t> Addresses() {
    std::vector<int32_t> out;
    for (CDeviceNode* n = list.GetFirst(); n != nullptr; n = list.GetNext()) out.push_back(n->GetAddress());
    return out;
  }
  CDeviceNodeList list;
};

TEST_F(NodeListTest, AnEmptyListWalksToNothing) {
  EXPECT_EQ(list.GetFirst(), nullptr);
  EXPECT_EQ(list.GetNext(), nullptr);
  EXPECT_EQ(list.FindByAddress(-1), nullptr);
  // The room for 16 is there before the first node is added.
  EXPECT_EQ(list.Capacity(), 16u);
}

TEST_F(NodeListTest, RemovingTheMiddleKeepsTheOthersInOrder) {
  Add(1, 1);
  CDeviceNode* middle = Add(2, 2);
  Add(3, 3);
  CDeviceNode stranger;
  list.RemoveNode(&stranger);  // not in the list: nothing changes
  EXPECT_EQ(Addresses(), (std::vector<int32_t>{1, 2, 3}));
  list.RemoveNode(middle);
  EXPECT_EQ(Addresses(), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(list.Count(), 2);
  // A search must still reach the node behind the one removed.
  EXPECT_EQ(list.FindByPort(3)->GetAddress(), 3);
}

TEST_F(NodeListTest, GetNextPastTheEndKeepsAnsweringNull) {
  Add(1, 1);
  Add(2, 2);
  EXPECT_EQ(list.GetFirst()->GetAddress(), 1);
  EXPECT_EQ(list.GetNext()->GetAddress(), 2);
  EXPECT_EQ(list.GetNext(), nullptr);
  // The cursor stays at the end instead of wrapping round; only GetFirst starts the walk again.
  EXPECT_EQ(list.GetNext(), nullptr);
  EXPECT_EQ(list.GetFirst()->GetAddress(), 1);
  EXPECT_EQ(list.GetNext()->GetAddress(), 2);
}

TEST_F(NodeListTest, GrowsPastSixteenChildrenKeepingEveryEntry) {
  for (int32_t i = 1; i <= 40; ++i) Add(i, static_cast<uint32_t>(i));
  // Growth in steps of 16 gives 16, 32, 48 for 40 nodes; doubling would have ended at 64.
  EXPECT_EQ(list.Capacity(), 48u);
  EXPECT_EQ(list.Count(), 40);
  for (int32_t i = 1; i <= 40; ++i) {
    ASSERT_NE(list.FindByAddress(i), nullptr) << i;
    EXPECT_EQ(list.FindByPort(static_cast<uint8_t>(i))->GetAddress(), i);
  }
  EXPECT_EQ(Addresses().size(), 40u);
}

TEST_F(NodeListTest, SearchesDoNotTouchTheWalk) {
  Add(1, 1)->m_RouteString = 0x1;
  Add(2, 2)->m_RouteString = 0x2;
  Add(3, 3)->m_RouteString = 0x3;
  // Puts the cursor on node 1. The search that hits the last node and the one that misses must
  // both leave it there, so that GetNext answers 2.
  list.GetFirst();
  EXPECT_EQ(list.FindByRouteString(0x3)->GetAddress(), 3);
  EXPECT_EQ(list.FindByRouteString(0x4), nullptr);
  EXPECT_EQ(list.GetNext()->GetAddress(), 2);
}

TEST(DeviceNode, DeletingANodeDeletesItsDeviceAndEveryChild) {
  RecordingInterface iface;
  _USB_DEVICE_DESCRIPTOR descriptor{};
  {
    // The inner scope destroys root before the check. iface is declared outside it because the
    // devices report their slots to it while they are being deleted.
    CDeviceNode root;
    root.SetChildren(new CDeviceNodeList());
    CDeviceNode* hubNode = root.GetChildren()->AddNode();
    // SetDevice hands the new device over to the node, so the test deletes nothing itself. The
    // slot is 11 here and 12 for the leaf.
    auto* hub = new CDevice(&iface, 1, &descriptor, UsbHighSpeed, 0x1, 1, 0, 0, 11, nullptr);
    hubNode->SetDevice(hub);
    hub->SetDeviceNode(hubNode);
    hubNode->SetChildren(new CDeviceNodeList());
    CDeviceNode* leaf = hubNode->GetChildren()->AddNode();
    auto* device = new CDevice(&iface, 2, &descriptor, UsbHighSpeed, 0x21, 1, 1, 2, 12, nullptr);
    leaf->SetDevice(device);
    device->SetDeviceNode(leaf);
  }
  // The order counts too: a node's own device goes before its children, so the hub's slot 11
  // precedes the leaf's 12.
  EXPECT_EQ(iface.deletedSlots, (std::vector<uint8_t>{11, 12}));
}

}  // namespace
