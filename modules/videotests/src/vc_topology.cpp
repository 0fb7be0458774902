// The hardware triggers check and the topology check. Both read through the
// block's view; the topology's source lists are read only within each
// descriptor's bLength.
#include "videotests/vc_topology.h"

#include <vector>

#include "videotests/walks.h"

// Builds a graph of each video function's units and terminals, with links running from an entity
// to its sources, and judges hardware triggers in a separate walk. Graph takes class descriptors
// one at a time, draws nodes from a pool, and keeps every descriptor's ID in order. Only when that
// pass ends are duplicates reported and each output terminal searched, because an entity may be
// described after the terminal that depends on it. Searches go depth first through the sources,
// and a visited set indexed by pool slot lets them end on cyclic graphs.
UvcTopologyNode* UvcTopologyNode::Find(UvcTopologyNode* node, uint8_t id) {
  Visited visited;
  return Find(node, id, visited);
}

// Visited is marked before the sources are followed, so a loop back to this node returns null
// instead of recursing forever. A null node is accepted, which lets callers pass empty root slots.
UvcTopologyNode* UvcTopologyNode::Find(UvcTopologyNode* node, uint8_t id, Visited& visited) {
  if (node == nullptr || visited.test(node->slot)) return nullptr;
  visited.set(node->slot);
  if (node->id == id) return node;
  for (UvcTopologyNode* source : node->sources)
    if (UvcTopologyNode* found = Find(source, id, visited)) return found;
  return nullptr;
}

// The search starts at the sources and not at this node, as it would otherwise find its own ID at
// once. With 3 fed by 2, 2 by 1 and 1 by 3, the search from 2 comes back to 3 and the answer is
// true. One visited set serves all the sources, since a branch already searched without success
// need not be searched again.
bool UvcTopologyNode::IsOnACycle() const {
  Visited visited;
  for (UvcTopologyNode* source : sources)
    if (Find(source, id, visited) != nullptr) return true;
  return false;
}

// Returns null once the pool is full. The array is allocated on first use and never grows, so node
// pointers held in source lists and root slots stay valid until the release.
UvcTopologyNode* UvcTopologyPool::UvcTopology_NewNode(uint8_t id) {
  if (m_nodes == nullptr) m_nodes = std::make_unique<std::array<UvcTopologyNode, UvcTopologyNode::kPoolSize>>();
  if (m_used == m_nodes->size()) return nullptr;
  UvcTopologyNode& node = (*m_nodes)[m_used];
  // The slot equals the array index, which keeps it unique within the pool; the visited sets rely
  // on that to tell nodes apart.
  node = UvcTopologyNode{id, {}, static_cast<uint16_t>(m_used)};
  ++m_used;
  return &node;
}

// Frees all nodes at once, so every pointer handed out before this call dangles. The count returns
// to 0 along with the array, and the next request starts a new pool.
void UvcTopologyPool::UvcTopology_ReleaseNodes() {
  m_nodes.reset();
  m_used = 0;
}

namespace uvc {

namespace topology_checks {

constexpr const char* kSeparator = "----------------------------------------\n";
constexpr uint8_t kHeaderSubtype = 0x01;
constexpr size_t kStillCaptureMethodAt = 9;
constexpr size_t kRootSlots = 255;
constexpr size_t kIdListSize = 255;
constexpr uint32_t kTagMisplaced = 560;
constexpr uint32_t kTagInvalidDescriptor = 566;

// ---- hardware triggers

// False when the function has no VideoControl interface (the walk ends).
bool CheckTriggers(VideoLog& log, TEST_STATUS& status, const BlockView& block, const VideoFunction& f) {
  uint16_t remaining = f.length;
  const Position control = FindVideoControlInterfaceDescriptor(block, f.first, &remaining);
  if (control == nullptr) {
    log.Info("Could not find a Video Control Interface\n");
    return false;
  }
  // Byte 4 of a standard interface descriptor is bNumEndpoints.
  const bool hasEndpoint = block.At(control, 4) != 0;
  if (hasEndpoint) {
    log.Info("There is one Interrupt Endpoint so support for harware trigger is possible\n");
  } else {
    log.Info("There is no Interrupt Endpoint so no support for harware trigger is possible\n");
  }
  bool stillCapture = false;
  // The first header is the VideoControl one; each further one an input header.
  Position header = FindClassDescriptor(block, kClassInterfaceType, kHeaderSubtype, control, &remaining);
  // The search runs before the test of the field, so the VideoControl header itself is never read
  // as an input header. If not even that header was found, the loop is skipped.
  while (header != nullptr) {
    header = FindClassDescriptor(block, kClassInterfaceType, kHeaderSubtype, header, &remaining);
    if (header == nullptr) break;
    if (block.Field(header, kStillCaptureMethodAt) != 0) {
      log.Info("A VS reports that bStillImageCaptureMethod is 1,2 or 3\n");
      // One non-zero method is enough for the whole function; a later interface reporting 0 does
      // not clear it.
      stillCapture = true;
    } else {
      log.Info("A VS reports that bStillImageCaptureMethod is 0\n");
    }
  }
  if (stillCapture && !hasEndpoint) {
    status |= TEST_STATUS_FAIL;
    log.Error(
        "A VS Interface reports that hardware Triggers for still Image capture are supported but the VC has no "
        "interrupt Endpoint\n");
    log.AssertUsb2(kTagTriggersWithoutEndpoint);
  } else if (stillCapture) {
    log.Info("A VS reports Hardware Triggers and we have a status interrupt endpoint\n");
  } else if (hasEndpoint) {
    log.Info("No VS report Hardware Triggers and we have a status interrupt endpoint, so it is useless\n");
  } else {
    log.Info("No VS report Hardware Triggers and we do not have a status interrupt endpoint\n");
  }
  return true;
}

// ---- topology

bool IsReportedStandardType(uint8_t type) {
  switch (type) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case kClassEndpointType:
      return true;
    default:
      return false;
  }
}

// The graph of one function: the pool, the root slots and the ID list.
class Graph {
 public:
  Graph(VideoLog& log, const BlockView& block) : m_log(log), m_block(block) {}
  ~Graph() { m_pool.UvcTopology_ReleaseNodes(); }

  // False once a limit stopped the graph.
  bool Take(Position d, uint8_t version);
  void ReportDuplicates() const;
  void CheckOutputTerminal(Position terminal);

 private:
  // Tries the roots in slot order, each with a fresh visited set, and returns the first match or
  // null.
  UvcTopologyNode* FindInForest(uint8_t id) const;
  UvcTopologyNode* FindOrCreate(uint8_t id);
  // The node of the entity whose descriptor takes the next root slot.
  UvcTopologyNode* EntityNode(uint8_t id);
  bool Record(uint8_t id);
  void TakeSingleSource(Position d, const char* line, size_t sourceAt);
  void TakeSourceList(Position d, const char* line, size_t pinsAt);
  bool Stop(const char* limit);

  VideoLog& m_log;
  const BlockView& m_block;
  UvcTopologyPool m_pool;
  // Entries below m_slotsUsed may be null: a slot is also consumed when the entity's node was
  // already reachable from an earlier root.
  std::array<UvcTopologyNode*, kRootSlots> m_slots{};
  size_t m_slotsUsed = 0;
  // IDs in descriptor order, repeats included, as ReportDuplicates compares the entries pairwise.
  std::vector<uint8_t> m_ids;
  // Once set it stays set, and Take refuses every further descriptor.
  bool m_stopped = false;
};

// Always returns false, so a caller can log, stop and fail in one return statement.
bool Graph::Stop(const char* limit) {
  m_log.Error("Topology: %s; the rest of this video function is not taken into the graph.", limit);
  m_stopped = true;
  return false;
}

UvcTopologyNode* Graph::FindInForest(uint8_t id) const {
  for (size_t i = 0; i < m_slotsUsed; ++i)
    if (UvcTopologyNode* found = UvcTopologyNode::Find(m_slots[i], id)) return found;
  return nullptr;
}

// A node made here hangs on no root yet. FindInForest cannot see it until the caller has put it
// into the source list of a reachable node.
UvcTopologyNode* Graph::FindOrCreate(uint8_t id) {
  if (UvcTopologyNode* found = FindInForest(id)) return found;
  UvcTopologyNode* made = m_pool.UvcTopology_NewNode(id);
  if (made == nullptr) Stop("more than 256 nodes");
  return made;
}

// Must succeed before EntityNode is called: it is the check that keeps the write to
// m_slots[m_slotsUsed] within the array.
bool Graph::Record(uint8_t id) {
  if (m_ids.size() == kIdListSize || m_slotsUsed == kRootSlots)
    return Stop("more than 255 unit and terminal descriptors");
  m_ids.push_back(id);
  return true;
}

// Reusing a node that an earlier entity named as its source is what joins the descriptors into one
// graph. If output terminal 3 with source 2 comes first, node 3 takes slot 0. Unit 2 is then found
// beneath it, slot 1 stays null, and the sources of unit 2 become reachable from 3.
UvcTopologyNode* Graph::EntityNode(uint8_t id) {
  UvcTopologyNode* node = FindInForest(id);
  if (node == nullptr) {
    node = m_pool.UvcTopology_NewNode(id);
    if (node == nullptr) Stop("more than 256 nodes");
    m_slots[m_slotsUsed] = node;
  }
  ++m_slotsUsed;  // used whether or not the node went there
  return node;
}

// A unit that names itself is still seen as a cycle: whether or not its node existed before, the
// node in its source list carries the unit's own ID, which is what IsOnACycle looks for.
void Graph::TakeSingleSource(Position d, const char* line, size_t sourceAt) {
  const uint8_t id = m_block.At(d, 3);
  if (!Record(id)) return;
  m_log.Info(line, id);
  UvcTopologyNode* source = FindOrCreate(m_block.Field(d, sourceAt));
  if (m_stopped) return;
  // An entity met again (an ID used twice) takes the later descriptor's source.
  if (UvcTopologyNode* node = EntityNode(id)) node->sources = {source};
}

void Graph::TakeSourceList(Position d, const char* line, size_t pinsAt) {
  const uint8_t id = m_block.At(d, 3);
  if (!Record(id)) return;
  m_log.Info(line, id);
  // The entity is placed before its sources are looked up, so a unit listing its own ID finds this
  // very node.
  UvcTopologyNode* node = EntityNode(id);
  if (node == nullptr) return;
  // The claimed count is cut until the last source fits. A selector with bLength 7 that claims 4
  // pins would end at offset 8; 8 and 7 lie outside, so 2 pins remain, read at offsets 5 and 6.
  unsigned pins = m_block.Field(d, pinsAt);
  while (pins > 0 && !m_block.HasField(d, pinsAt + pins)) --pins;  // only the sources within the unit
  std::vector<UvcTopologyNode*> sources;
  for (unsigned i = 0; i < pins; ++i) {
    UvcTopologyNode* source = FindOrCreate(m_block.Field(d, pinsAt + 1 + i));
    // FindOrCreate has already stopped the graph here. The sources gathered so far are dropped and
    // the node keeps the list it had.
    if (source == nullptr) return;
    sources.push_back(source);
  }
  node->sources = std::move(sources);
}

// True means the walk may go on, also after a descriptor that was reported as invalid; false comes
// only from a limit.
bool Graph::Take(Position d, uint8_t version) {
  if (m_stopped) return false;
  const uint8_t type = m_block.At(d, 1);
  const uint8_t subtype = m_block.At(d, 2);
  if (type == kClassInterfaceType) {
    switch (subtype) {
      case 0x02: {
        const uint8_t id = m_block.At(d, 3);
        if (!Record(id)) return false;
        m_log.Info("Class Video Control Interface Header INPUT TERMINAL Terminal ID: %d\n", id);
        // An input terminal has no sources to attach, so the result is not needed; a full pool
        // shows in m_stopped.
        EntityNode(id);
        return !m_stopped;
      }
      case 0x03:
        TakeSingleSource(d, "Class Video Control Interface Header OUTPUT TERMINAL Terminal ID: %d\n", 7);
        return !m_stopped;
      case 0x04:
        TakeSourceList(d, "Class Video Control Interface Header SELECTOR UNIT Unit ID: %d.", 4);
        return !m_stopped;
      case 0x05:
        TakeSingleSource(d, "Class Video Control Interface Header PROCESSING UNIT Unit ID: %d.", 4);
        return !m_stopped;
      case 0x06:
        TakeSourceList(d, "Class Video Control Interface Header EXTENSION UNIT Unit ID: %d.", 21);
        return !m_stopped;
      case 0x07:
        // For earlier versions the unit is reported and its ID not recorded. The ID can still
        // enter the graph as another entity's source, as a node without sources of its own.
        if (version == kUvc15) {
          TakeSingleSource(d, "Class Video Control Interface Header ENCODING UNIT Unit ID: %d.", 4);
          return !m_stopped;
        }
        m_log.Error("Encoding Units are not supported in UVC 1.1. and before.");
        m_log.AssertUsb2(kTagInvalidDescriptor);
        return true;
      // An unknown class-specific subtype leaves the switch and is reported as invalid below.
      default:
        break;
    }
  }
  if (type == kClassInterfaceType || IsReportedStandardType(type)) {
    m_log.Error("Invalid Descriptor found in Video Control Interface: type = 0x%02X.", subtype);
    m_log.AssertUsb2(kTagInvalidDescriptor);
  } else {
    m_log.Info("Class Video Control Interface Header VENDOR SPECIFIC DESCRIPTOR.");
    m_log.Info(
        "We have a Vendor Specific Unit or Terminal, so the test on the topology may fail due to the fact the "
        "we do not know the structure of the descriptor.");
  }
  return true;
}

// Reports each equal pair, so an ID used three times gives three errors.
void Graph::ReportDuplicates() const {
  for (size_t i = 0; i < m_ids.size(); ++i)
    for (size_t j = i + 1; j < m_ids.size(); ++j)
      if (m_ids[i] == m_ids[j]) {
        m_log.Error("Duplicate Unit/Terminal IDs: 0x%02X.", m_ids[i]);
        m_log.AssertUsb2(kTagDuplicateIds);
      }
}

// Judges every recorded ID as seen from this one terminal. An ID out of reach is only logged as
// information, since with several output terminals a unit may feed just one of them.
void Graph::CheckOutputTerminal(Position terminal) {
  const uint8_t terminalId = m_block.At(terminal, 3);
  UvcTopologyNode* root = FindInForest(terminalId);
  // Possible when a limit stopped the graph before this terminal was taken, because the caller
  // finds the terminals by a walk of its own.
  if (root == nullptr) {
    m_log.Line(TEST_STATUS_ABORT, "This topology does not have a root node.");
    return;
  }
  for (const uint8_t id : m_ids) {
    UvcTopologyNode* found = UvcTopologyNode::Find(root, id);
    if (found == nullptr) {
      m_log.Info("Device Topology, We could not find the Unit/Terminal %d connected to this output Terminal: %d.", id,
                 terminalId);
    } else if (found->IsOnACycle()) {
      m_log.Error("Device Topology, There is a cycle for the Unit/Terminal ID: %d.", id);
      m_log.AssertUsb2(kTagTopologyCycle);
    } else {
      m_log.Info("Device Topology, There is no cycle for the Unit/Terminal: %d.", id);
    }
  }
}

// False when the function has no VideoControl interface (the walk ends).
bool CheckFunctionTopology(VideoLog& log, const BlockView& block, const VideoFunction& f, uint8_t version) {
  uint16_t remaining = f.length;
  const Position control = FindVideoControlInterfaceDescriptor(block, f.first, &remaining);
  if (control == nullptr) {
    log.Info("Could not find a Video Control Interface.");
    return false;
  }
  // Nothing, or no class-specific descriptor, after the interface: the
  // function is passed over without a message.
  const Position header = NextDescriptor(block, control, remaining);
  if (header == nullptr || block.At(header, 1) != kClassInterfaceType) return true;
  if (block.At(header, 2) != kHeaderSubtype) {
    log.Error("Video Control Interface Header is misplaced.");
    log.AssertUsb2(kTagMisplaced);
    return true;
  }
  Graph graph(log, block);
  // The first step looks for a class-specific descriptor, the later ones take whatever follows, so
  // that Take also sees foreign types. The next interface or endpoint descriptor ends the entity
  // list.
  for (Position d = FindDescriptorType(block, kClassInterfaceType, header, remaining); d != nullptr;
       d = NextDescriptor(block, d, remaining)) {
    const uint8_t type = block.At(d, 1);
    if (type == kInterfaceType || type == kEndpointType || !graph.Take(d, version)) break;
  }
  // Also runs after a limit stopped the graph, on the IDs recorded up to then.
  graph.ReportDuplicates();
  // Offset 5 of the VideoControl header holds wTotalLength, so this second walk is bounded by the
  // length the header declares and not by what the first walk left.
  uint16_t total = block.Word(header, 5);
  for (Position t = FindClassDescriptor(block, kClassInterfaceType, 0x03, header, &total); t != nullptr;
       t = FindClassDescriptor(block, kClassInterfaceType, 0x03, t, &total))
    graph.CheckOutputTerminal(t);
  return true;
}

}  // namespace topology_checks

void CheckHardwareTriggers(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength) {
  FunctionWalk walk(block, block.Begin(), totalLength);
  VideoFunction f;
  while (walk.Next(f)) {
    log.Info("%s", topology_checks::kSeparator);
    // A function without a VideoControl interface ends the check for all functions after it too.
    if (!topology_checks::CheckTriggers(log, status, block, f)) return;
  }
}

// Takes no status: the findings of this check go to the log alone.
void CheckTopology(VideoLog& log, const BlockView& block, uint16_t totalLength, uint8_t version) {
  FunctionWalk walk(block, block.Begin(), totalLength);
  VideoFunction f;
  while (walk.Next(f)) {
    log.Info("%s", topology_checks::kSeparator);
    if (!topology_checks::CheckFunctionTopology(log, block, f, version)) return;
  }
}

}  // namespace uvc
