// The hardware triggers check and the topology check over annotated video
// functions and their corrupt variants, and the node pool and search the
// topology builds on.
#include <gtest/gtest.h>
#include <videotests/vc_topology.h>

#include "vc_entity_fixtures.h"

namespace {

using namespace uvctest;
using uvc::BlockView;

// ---- hardware triggers

// bLength, CS_INTERFACE, VS_INPUT_HEADER, bNumFormats 0, wTotalLength,
// bEndpointAddress, bmInfo, bTerminalLink, bStillCaptureMethod, ...
Bytes InputHeader(uint8_t stillMethod) { return {13, 0x24, 0x01, 0, 13, 0, 0x81, 0, 2, stillMethod, 0, 0, 0}; }
Bytes OutputHeader() { return {9, 0x24, 0x02, 0, 9, 0, 0x01, 0, 2}; }

// `endpoints` goes into the control interface and also decides whether the endpoint descriptor is
// present, so for 0 and 1 the count and the descriptors agree: 0 joins in empty bytes, 1 adds one
// interrupt endpoint. A larger value would announce more endpoints than the single one laid down.
Bytes TriggerCollection(uint8_t endpoints, const Bytes& streaming) {
  return Configuration(
      2, {Association(0, 2), VideoControl(0, endpoints), ControlHeader(17, {1}), VcInput(1), VcOutput(2, 1),
          endpoints != 0 ? Endpoint(0x83, 0x03) : Bytes{}, VideoStreaming(1), streaming});
}

struct TriggerCase {
  const char* name;
  Bytes configuration;
  std::vector<uint32_t> rows;
  const char* line;
};

class HardwareTriggersTest : public testing::TestWithParam<TriggerCase> {};

// Compares the rows, the status word and one listing line. The line tells apart the cases without
// rows, which would otherwise look alike.
TEST_P(HardwareTriggersTest, JudgesEachFunction) {
  const TriggerCase& c = GetParam();
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uvc::CheckHardwareTriggers(log, status, BlockView(c.configuration), static_cast<uint16_t>(c.configuration.size()));
  EXPECT_EQ(log.rows, c.rows);
  // A fault must be OR-ed into the caller's word rather than overwrite it, and a run without rows
  // must leave the word as it was.
  EXPECT_EQ(status, c.rows.empty() ? TEST_STATUS_SUCCESS : (TEST_STATUS_SUCCESS | TEST_STATUS_FAIL));
  EXPECT_TRUE(log.Has(c.line)) << c.line;
}

// Two functions: still capture in the first, none in the second, which has
// no status endpoint.
Bytes TwoFunctions() {
  // Interfaces 0 and 1 form the first function, 2 and 3 the second. If method 2 from the first
  // were carried into the second, it would meet a missing endpoint there and give row 680.
  return Configuration(4,
                       {Association(0, 2), VideoControl(0, 1), ControlHeader(17, {1}), VcInput(1), VcOutput(2, 1),
                        Endpoint(0x83, 0x03), VideoStreaming(1), InputHeader(2), Association(2, 2), VideoControl(2, 0),
                        ControlHeader(17, {3}), VcInput(1), VcOutput(2, 1), VideoStreaming(3), InputHeader(0)});
}

// Row 680 needs both a still method that counts as a trigger and a missing status endpoint; the
// first four cases go through the combinations, and only the first gives the row. An output header
// or no header at all counts as no triggers. In the last case the control interface has no
// association before it, so the walk ends before method 2 without an endpoint can earn 680.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareTriggersTest,
    testing::Values(
        TriggerCase{"method_2_without_endpoint",
                    TriggerCollection(0, InputHeader(2)),
                    {680},
                    "A VS Interface reports that hardware Triggers for still Image capture are supported but the VC "
                    "has no interrupt Endpoint\n"},
        TriggerCase{"method_2_with_endpoint",
                    TriggerCollection(1, InputHeader(2)),
                    {},
                    "A VS reports Hardware Triggers and we have a status interrupt endpoint\n"},
        TriggerCase{"method_0_with_endpoint",
                    TriggerCollection(1, InputHeader(0)),
                    {},
                    "No VS report Hardware Triggers and we have a status interrupt endpoint, so it is useless\n"},
        TriggerCase{"method_0_without_endpoint",
                    TriggerCollection(0, InputHeader(0)),
                    {},
                    "No VS report Hardware Triggers and we do not have a status interrupt endpoint\n"},
        TriggerCase{"output_header_not_considered",
                    TriggerCollection(0, OutputHeader()),
                    {},
                    "No VS report Hardware Triggers and we do not have a status interrupt endpoint\n"},
        TriggerCase{"no_streaming_header",
                    TriggerCollection(1, {}),
                    {},
                    "No VS report Hardware Triggers and we have a status interrupt endpoint, so it is useless\n"},
        TriggerCase{"per_function",
                    TwoFunctions(),
                    {},
                    "No VS report Hardware Triggers and we do not have a status interrupt endpoint\n"},
        TriggerCase{"bare_interface_ends_the_walk",
                    Configuration(2, {VideoControl(0, 0), ControlHeader(0, {1}), VideoStreaming(1), InputHeader(2)}),
                    {},
                    "Could not find a Video Control Interface\n"}),
    [](const testing::TestParamInfo<TriggerCase>& info) { return std::string(info.param.name); });

// One line per input header of the function: the VideoControl header is
// not one, and the search ends with the last.
TEST(HardwareTriggersLinesTest, OneLinePerInputHeader) {
  const Bytes c = Configuration(3, {Association(0, 3), VideoControl(0, 0), ControlHeader(17, {1, 2}), VcInput(1),
                                    VcOutput(2, 1), VideoStreaming(1), InputHeader(0), VideoStreaming(2),
                                    InputHeader(3)});
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  uvc::CheckHardwareTriggers(log, status, BlockView(c), static_cast<uint16_t>(c.size()));
  EXPECT_EQ(log.Count("A VS reports that bStillImageCaptureMethod is 0\n"), 1u);
  EXPECT_EQ(log.Count("A VS reports that bStillImageCaptureMethod is 1,2 or 3\n"), 1u);
  // The row comes once for the function, not once per header: method 3 sets it off, and the method
  // 0 header met first does not hide it.
  EXPECT_EQ(log.rows, std::vector<uint32_t>{680});
}

// ---- the node pool and the search

TEST(TopologyNodeTest, NodesStayPutAndThePoolHasItsRoom) {
  UvcTopologyPool pool;
  UvcTopologyNode* first = pool.UvcTopology_NewNode(1);
  ASSERT_NE(first, nullptr);
  // The counter starts at 1 because `first` already took a place: 255 more nodes make 256, the
  // whole room. The first pass asks for ID 1 again and must still get a node, since the pool does
  // not keep IDs unique.
  for (int i = 1; i < 256; ++i) {
    UvcTopologyNode* node = pool.UvcTopology_NewNode(static_cast<uint8_t>(i));
    ASSERT_NE(node, nullptr);
    node->sources = {first};
  }
  EXPECT_EQ(pool.UvcTopology_NewNode(7), nullptr) << "the 257th node";
  // If adding nodes moved the earlier ones, this pointer and the source links made from it would
  // dangle.
  EXPECT_EQ(first->id, 1);
  pool.UvcTopology_ReleaseNodes();
  EXPECT_EQ(pool.Count(), 0u);
}

// Two nodes share ID 3 to make the search order visible. Going depth first, the search meets a, b,
// c before `twin`; a breadth-first search, or one in reverse pin order, would return `twin`.
TEST(TopologyNodeTest, FindSearchesSourcesInPinOrderAndEndsOnACycle) {
  UvcTopologyPool pool;
  UvcTopologyNode* a = pool.UvcTopology_NewNode(1);
  UvcTopologyNode* b = pool.UvcTopology_NewNode(2);
  UvcTopologyNode* c = pool.UvcTopology_NewNode(3);
  UvcTopologyNode* twin = pool.UvcTopology_NewNode(3);
  a->sources = {b, twin};
  b->sources = {c};
  c->sources = {a};  // a cycle
  EXPECT_EQ(UvcTopologyNode::Find(a, 3), c) << "the first source's subtree first";
  // No node has ID 9, so the search must exhaust the graph. It goes a, b, c and back to a, and
  // ends only if it does not enter a node again.
  EXPECT_EQ(UvcTopologyNode::Find(a, 9), nullptr);
  EXPECT_EQ(UvcTopologyNode::Find(nullptr, 1), nullptr);
  EXPECT_TRUE(b->IsOnACycle());
  // `twin` hangs off a node of the cycle but has no sources, so no path leads from it back to
  // itself.
  EXPECT_FALSE(twin->IsOnACycle());
}

// A selector fed by a terminal and by a unit that the same terminal feeds
// holds no cycle, whatever order the lists were met in.
TEST(TopologyNodeTest, ASharedSourceIsNoCycle) {
  UvcTopologyPool pool;
  UvcTopologyNode* terminal = pool.UvcTopology_NewNode(1);
  UvcTopologyNode* unit = pool.UvcTopology_NewNode(2);
  UvcTopologyNode* selector = pool.UvcTopology_NewNode(3);
  unit->sources = {terminal};
  // The terminal is reached twice from the selector, directly and through the unit. A check that
  // took every second visit for a cycle would fail here.
  selector->sources = {terminal, unit};
  for (UvcTopologyNode* n : {terminal, unit, selector}) EXPECT_FALSE(n->IsOnACycle()) << int(n->id);
}

// ---- topology

struct TopologyCase {
  const char* name;
  Bytes entities;
  // Handed to the check as its last argument: with 0 an encoding unit is refused with row 566,
  // with 1 it is taken into the graph.
  uint8_t version;
  std::vector<uint32_t> rows;
  const char* line = nullptr;  // a line the case must log
  // An exact count, not a minimum, so the default also fails a line that is logged twice.
  size_t lineCount = 1;
};

class TopologyTest : public testing::TestWithParam<TopologyCase> {};

// The check has no status parameter, so the verdict is read from the log alone: the row numbers in
// order, then the status each was logged with.
TEST_P(TopologyTest, BuildsAndJudgesTheGraph) {
  const TopologyCase& c = GetParam();
  const Bytes configuration = VcCollection(c.entities);
  RecordingLog log;
  uvc::CheckTopology(log, BlockView(configuration), static_cast<uint16_t>(configuration.size()), c.version);
  EXPECT_EQ(log.rows, c.rows);
  for (TEST_STATUS s : log.rowStatuses) EXPECT_EQ(s, TEST_STATUS_FAIL);
  if (c.line != nullptr) {
    EXPECT_EQ(log.Count(c.line), c.lineCount) << c.line;
  }
}

// The second argument of a unit or output terminal names its source, so the links run from 3 to 2
// to 1, against the flow of the video.
const Bytes kChain = Concat({VcInput(1), VcProcessing(2, 1), VcOutput(3, 2)});
// Here each source is named before its own descriptor appears, so the graph has to accept a
// reference to an entity it has not met yet.
const Bytes kChainReversed = Concat({VcOutput(3, 2), VcProcessing(2, 1), VcInput(1)});

// In pu_su_cycle units 2 and 3 feed each other and give 677 each; output terminal 4 only leads
// into the loop and gives none. Two equal IDs give one row 678 and three give three, one for each
// pair. The number after `type =` is the descriptor's third byte, such as 0x07, not its type byte.
// Types 0x01 and 0x02 give 566, while 0x00 and 0x41 pass as vendor specific. An unconnected
// terminal, as in two_chains, is logged but is no fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, TopologyTest,
    testing::Values(
        TopologyCase{"it_pu_ot", kChain, 0, {}, "Device Topology, There is no cycle for the Unit/Terminal: 1."},
        TopologyCase{"ot_pu_it_same_graph",
                     kChainReversed,
                     0,
                     {},
                     "Device Topology, There is no cycle for the Unit/Terminal: 1."},
        TopologyCase{
            "two_chains",
            Concat({VcInput(1), VcProcessing(2, 1), VcOutput(3, 2), VcInput(4), VcProcessing(5, 4), VcOutput(6, 5)}),
            0,
            {},
            "Device Topology, We could not find the Unit/Terminal 4 connected to this output Terminal: 3."},
        TopologyCase{"pu_su_cycle",
                     Concat({VcInput(1), VcProcessing(2, 3), VcSelector(3, {2}), VcOutput(4, 3)}),
                     0,
                     {677, 677},
                     "Device Topology, There is a cycle for the Unit/Terminal ID: 2."},
        TopologyCase{"two_units_id_5",
                     Concat({VcInput(1), VcProcessing(5, 1), VcSelector(5, {1}), VcOutput(3, 5)}),
                     0,
                     {678},
                     "Duplicate Unit/Terminal IDs: 0x05."},
        TopologyCase{"three_equal_ids",
                     Concat({VcInput(1), VcProcessing(5, 1), VcSelector(5, {1}), VcExtension(5, {1}), VcOutput(3, 5)}),
                     0,
                     {678, 678, 678},
                     "Duplicate Unit/Terminal IDs: 0x05.",
                     3},
        TopologyCase{"encoding_under_uvc11",
                     Concat({VcInput(1), VcEncoding(2, 1), VcOutput(3, 1)}),
                     0,
                     {566},
                     "Encoding Units are not supported in UVC 1.1. and before."},
        TopologyCase{"encoding_under_uvc15",
                     Concat({VcInput(1), VcEncoding(2, 1), VcOutput(3, 2)}),
                     1,
                     {},
                     "Device Topology, There is no cycle for the Unit/Terminal: 2."},
        TopologyCase{"invalid_subtype",
                     Concat({VcInput(1), Bytes{4, 0x24, 0x09, 0}, VcOutput(3, 1)}),
                     0,
                     {566},
                     "Invalid Descriptor found in Video Control Interface: type = 0x09."},
        TopologyCase{"vendor_descriptor",
                     Concat({VcInput(1), Bytes{4, 0x41, 0x09, 0}, VcOutput(3, 1)}),
                     0,
                     {},
                     "Class Video Control Interface Header VENDOR SPECIFIC DESCRIPTOR."},
        TopologyCase{"device_type_inside",
                     Concat({VcInput(1), Bytes{4, 0x01, 0x07, 0}, VcOutput(3, 1)}),
                     0,
                     {566},
                     "Invalid Descriptor found in Video Control Interface: type = 0x07."},
        TopologyCase{"type_zero_is_vendor_specific",
                     Concat({VcInput(1), Bytes{4, 0x00, 0x07, 0}, VcOutput(3, 1)}),
                     0,
                     {},
                     "Class Video Control Interface Header VENDOR SPECIFIC DESCRIPTOR."},
        // the refused encoding unit is not taken, and the walk goes on past it
        TopologyCase{"encoding_under_uvc11_then_a_cycle",
                     Concat({VcInput(1), VcEncoding(2, 1), VcProcessing(4, 4), VcOutput(3, 4)}),
                     0,
                     {566, 677},
                     "Device Topology, There is a cycle for the Unit/Terminal ID: 4."},
        TopologyCase{"configuration_type_inside",
                     Concat({VcInput(1), Bytes{4, 0x02, 0x07, 0}, VcOutput(3, 1)}),
                     0,
                     {566},
                     "Invalid Descriptor found in Video Control Interface: type = 0x07."},
        TopologyCase{"selector_two_pins",
                     Concat({VcInput(1), VcInput(2), VcSelector(3, {1, 2}), VcOutput(4, 3)}),
                     0,
                     {},
                     "Device Topology, There is no cycle for the Unit/Terminal: 2."},
        TopologyCase{"selector_over_terminal_and_its_unit",
                     Concat({VcInput(1), VcProcessing(2, 1), VcSelector(3, {1, 2}), VcOutput(4, 3)}),
                     0,
                     {},
                     "Device Topology, There is no cycle for the Unit/Terminal: 2."},
        TopologyCase{"unit_feeds_itself",
                     Concat({VcInput(1), VcProcessing(2, 2), VcOutput(4, 2)}),
                     0,
                     {677},
                     "Device Topology, There is a cycle for the Unit/Terminal ID: 2."},
        TopologyCase{"extension_unit",
                     Concat({VcInput(1), VcExtension(2, {1}), VcOutput(3, 2)}),
                     0,
                     {},
                     "Device Topology, There is no cycle for the Unit/Terminal: 1."},
        TopologyCase{"pins_past_length",
                     Concat({VcInput(1), VcWith(VcSelector(3, {1}), 4, 200), VcOutput(4, 3)}),
                     0,
                     {},
                     "Device Topology, There is no cycle for the Unit/Terminal: 1."}),
    [](const testing::TestParamInfo<TopologyCase>& info) { return std::string(info.param.name); });

TEST(TopologyFunctionTest, ThreeEntitiesReachedFromTheOutputTerminal) {
  const Bytes c = VcCollection(kChain);
  RecordingLog log;
  uvc::CheckTopology(log, BlockView(c), static_cast<uint16_t>(c.size()), 0);
  for (int id : {1, 2, 3})
    EXPECT_TRUE(log.Has("Device Topology, There is no cycle for the Unit/Terminal: " + std::to_string(id) + "."));
}

TEST(TopologyFunctionTest, AMisplacedHeaderIsReportedAndAnEndpointPassedOver) {
  const Bytes misplaced = VcHeaderMisplaced(kChain);
  RecordingLog log;
  uvc::CheckTopology(log, BlockView(misplaced), static_cast<uint16_t>(misplaced.size()), 0);
  EXPECT_EQ(log.rows, std::vector<uint32_t>{560});
  // An endpoint sits between the control interface and its class header, where the header is
  // looked for. Unlike a misplaced header this earns no row, and the error count makes sure that
  // no error line slips in either.
  const Bytes endpointFirst = Configuration(
      2, {Association(0, 2), VideoControl(0), Endpoint(0x83, 0x03), ControlHeader(25, {1}), kChain, VideoStreaming(1)});
  RecordingLog quiet;
  uvc::CheckTopology(quiet, BlockView(endpointFirst), static_cast<uint16_t>(endpointFirst.size()), 0);
  EXPECT_TRUE(quiet.rows.empty());
  EXPECT_EQ(quiet.CountAt(TEST_STATUS_ERROR), 0u);
  // Nothing after the interface in its function: passed over as quietly.
  const Bytes alone = Configuration(1, {Association(0, 1), VideoControl(0, 0)});
  RecordingLog silent;
  uvc::CheckTopology(silent, BlockView(alone), static_cast<uint16_t>(alone.size()), 0);
  EXPECT_TRUE(silent.rows.empty());
  EXPECT_EQ(silent.CountAt(TEST_STATUS_ERROR), 0u);
}

// A function passed over, for a misplaced header or for what stands where the
// header belongs, ends only itself: the next function is still judged.
TEST(TopologyFunctionTest, APassedOverFunctionLeavesTheNextOneJudged) {
  // Unit 2 names itself as its source, so a function holding these entities gives exactly one 677,
  // which proves that the walk reached it.
  const Bytes cycle = Concat({VcInput(1), VcProcessing(2, 2), VcOutput(4, 2)});
  // Takes interfaces 2 and 3, since the first function holds 0 and 1. The header's length follows
  // from the entities, so the two stay in step.
  const auto second = [&cycle] {
    return Concat({Association(2, 2), VideoControl(2), ControlHeader(static_cast<uint16_t>(cycle.size()), {3}), cycle,
                   VideoStreaming(3)});
  };
  const Bytes misplacedFirst =
      Configuration(4, {Association(0, 2), VideoControl(0), kChain,
                        ControlHeader(static_cast<uint16_t>(kChain.size()), {1}), VideoStreaming(1), second()});
  RecordingLog log;
  uvc::CheckTopology(log, BlockView(misplacedFirst), static_cast<uint16_t>(misplacedFirst.size()), 0);
  // A walk that ended at the misplaced header would leave only 560.
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{560, 677}));
  const Bytes endpointFirst =
      Configuration(4, {Association(0, 2), VideoControl(0), Endpoint(0x83, 0x03),
                        ControlHeader(static_cast<uint16_t>(kChain.size()), {1}), kChain, VideoStreaming(1), second()});
  RecordingLog next;
  uvc::CheckTopology(next, BlockView(endpointFirst), static_cast<uint16_t>(endpointFirst.size()), 0);
  EXPECT_EQ(next.rows, std::vector<uint32_t>{677});
}

TEST(TopologyFunctionTest, ABareInterfaceEndsTheWalk) {
  const Bytes c = VcBareCollection(kChain);
  RecordingLog log;
  uvc::CheckTopology(log, BlockView(c), static_cast<uint16_t>(c.size()), 0);
  EXPECT_EQ(log.Count("Could not find a Video Control Interface."), 1u);
}

// More entity descriptors than the root slots hold: the graph stops with a
// line naming the limit, nothing written past the slots or the ID list.
TEST(TopologyFunctionTest, MoreThan255EntitiesStopTheGraph) {
  Bytes entities;
  // The IDs stay within 1 to 250, so they fit a byte and are never 0: i = 249 gives 250 and i =
  // 250 starts again at 1. The last 50 descriptors repeat IDs, so the limit is passed by the
  // number of descriptors, not of distinct IDs.
  for (int i = 0; i < 300; ++i) entities = Concat({entities, VcInput(static_cast<uint8_t>(i % 250 + 1))});
  const Bytes c = VcCollection(entities);
  RecordingLog log;
  uvc::CheckTopology(log, BlockView(c), static_cast<uint16_t>(c.size()), 0);
  EXPECT_TRUE(
      log.Has("Topology: more than 255 unit and terminal descriptors; the rest of this video function is not "
              "taken into the graph."));
}

// A selector unit of the given sources.
Bytes SelectorOf(uint8_t id, uint8_t firstSource, uint8_t lastSource) {
  // The leading 0 holds the place of bLength until VcSized sets it. The result is 6 bytes plus one
  // per source, so 2 to 200 gives 199 sources and 205 bytes. The length is a single byte, which
  // allows at most 249 sources, and `firstSource` must not be above `lastSource`.
  Bytes d = {0, 0x24, 0x04, id, static_cast<uint8_t>(lastSource - firstSource + 1)};
  // The counter is wider than a byte because a uint8_t could never exceed a `lastSource` of 255,
  // and the loop would not end.
  for (unsigned s = firstSource; s <= lastSource; ++s) d.push_back(static_cast<uint8_t>(s));
  d.push_back(0);
  return VcSized(d);
}

// A second selector with the first one's ID replaces its sources, which
// cuts nodes 2 to 200 off; a third list names them anew: more nodes than the
// pool's room, and the graph stops.
TEST(TopologyFunctionTest, MoreThan256NodesStopTheGraph) {
  // The first selector makes 1 node plus 199 sources, 200 in all. The second adds 250, which makes
  // 201. The third would add 202 and 98 sources, 300 in total, and so passes 256 on the way. Three
  // descriptors stay far below the entity limit, so only the node limit can be met.
  const Bytes entities = Concat({SelectorOf(1, 2, 200), VcSelector(1, {250}), SelectorOf(202, 3, 100)});
  const Bytes c = VcCollection(entities);
  RecordingLog log;
  uvc::CheckTopology(log, BlockView(c), static_cast<uint16_t>(c.size()), 0);
  EXPECT_TRUE(log.Has("Topology: more than 256 nodes; the rest of this video function is not taken into the graph."));
}

}  // namespace
