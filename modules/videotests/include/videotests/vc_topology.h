// The two checks that look at a video function as a whole: whether a
// function whose streaming interfaces announce still image capture has a
// status interrupt endpoint for its hardware triggers, and the graph of its
// terminals and units (each linked to its sources): duplicate IDs, and for
// every output terminal the entities it reaches and the cycles it meets.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "videotests/block_view.h"
#include "videotests/frame.h"

namespace uvc {

inline constexpr uint32_t kTagTopologyCycle = 677;
inline constexpr uint32_t kTagDuplicateIds = 678;
inline constexpr uint32_t kTagTriggersWithoutEndpoint = 680;

// Over the block (its wTotalLength); the fault ORs the fail bit into `status`.
KX_EXPORT void CheckHardwareTriggers(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength);

// `version` is the configuration's entry of the version list (encoding
// units belong to UVC 1.5). Logs only: the verdict is what was logged.
KX_EXPORT void CheckTopology(VideoLog& log, const BlockView& block, uint16_t totalLength, uint8_t version);

}  // namespace uvc

// One entity of the graph: its ID and its sources in pin order. The sources
// belong to the node itself: a list threaded through the source nodes (a
// next-sibling link on each) would be shared by every entity that lists the
// same source, and a selector fed by a terminal and by a unit that the same
// terminal feeds would then read as a cycle that the device does not have.
struct KX_EXPORT UvcTopologyNode {
  static constexpr size_t kPoolSize = 256;
  using Visited = std::bitset<kPoolSize>;

  uint8_t id = 0;
  std::vector<UvcTopologyNode*> sources;
  uint16_t slot = 0;  // its place in the pool

  // Depth first: the node, then each source's subtree in pin order; a node
  // reached again is not searched again, so a cycle ends.
  static UvcTopologyNode* Find(UvcTopologyNode* node, uint8_t id);
  static UvcTopologyNode* Find(UvcTopologyNode* node, uint8_t id, Visited& visited);
  // Whether the node is reached again from one of its own sources.
  bool IsOnACycle() const;
};

// The nodes of one video function, in one block made on the first node:
// a node never moves while linked, and the pool never grows past its room.
class KX_EXPORT UvcTopologyPool {
 public:
  // Null when the pool is full.
  UvcTopologyNode* UvcTopology_NewNode(uint8_t id);
  void UvcTopology_ReleaseNodes();
  size_t Count() const { return m_used; }

 private:
  std::unique_ptr<std::array<UvcTopologyNode, UvcTopologyNode::kPoolSize>> m_nodes;
  size_t m_used = 0;
};
