// The functions the function remote wake test finds in a configuration set:
// grouped by interface associations or one per interface, with the bridge
// descriptors of a Type-C bridge interface, and the set's faults that end
// the walk.
#include <gtest/gtest.h>

#include <ssdevtests/wake_functions.h>

#include <string>
#include <vector>

#include "recording_log.h"

namespace {

using namespace ssdevtest;

// What a case compares for each function. The bridge offset is left out because Walk checks it
// against the set itself.
struct Found {
  uint8_t first;
  size_t bridgeLength;
  // EXPECT_EQ on the vectors needs this comparison.
  bool operator==(const Found&) const = default;
};

// The cases fill this by position, so the order of the fields matters. A bridgeLength of 0 means
// that the function has no bridge range.
struct WalkCase {
  const char* name;
  Bytes set;
  std::vector<Found> tested;
  bool completed;                 // false: ended at a contiguity fault (tag 263)
  std::vector<std::string> lines;  // info lines that must appear
};

// Collects the functions in the order the walk reports them, and hands back through completed
// whether it reached its end.
std::vector<Found> Walk(const WalkCase& c, RecordingLog& log, bool& completed) {
  Bytes set = c.set;
  std::vector<Found> found;
  completed = ssdev::WalkFunctionsForRemoteWake(log, set, [&](const ssdev::WakeFunction& f) {
    found.push_back({f.firstInterface, f.bridgeLength});
    if (f.bridgeLength != 0) {
      // The range must lie wholly inside the set, since offset and length are used to address
      // bytes in it.
      EXPECT_LE(f.bridgeOffset + f.bridgeLength, set.size());
      // The second byte of a USB descriptor is its type, and 4 is an interface.
      EXPECT_EQ(set[f.bridgeOffset + 1], 4) << "the range starts at the bridge interface";
    }
  });
  return found;
}

class WakeFunctionWalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(WakeFunctionWalkTest, FindsTheFunctionsToTest) {
  const WalkCase& c = GetParam();
  RecordingLog log;
  bool completed = false;
  EXPECT_EQ(Walk(c, log, completed), c.tested);
  EXPECT_EQ(completed, c.completed);
  // Tag 263 must be logged exactly when the walk stopped early, so a fault without its row and a
  // row without a fault both fail.
  EXPECT_EQ(Contains(log.usb3, 263), !c.completed);
  for (const std::string& line : c.lines) EXPECT_TRUE(log.Has(line)) << line;
}

// The first byte is the descriptor's own length, 8, which is the middle term of the 9 + 8 + 7
// expected for TypeCBridgeInterface.
const Bytes kBridgeCapability = {8, 0x21, 0, 0, 0, 0, 0x01, 0};

// Association(0, 2) claims interfaces 0 and 1, so meeting 2 after 0 ends the walk with nothing
// tested. The bridge range is 24 bytes: interface 9, capability 8, endpoint 7. A zero length stops
// the walk before interface 1 yet counts as completed, and so does a last descriptor that claims
// 40 bytes where 4 are present. The generator at the end turns each case name into the test name,
// so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Sets, WakeFunctionWalkTest,
    testing::Values(
        WalkCase{"AssociationOfTwo",
                 ConfigurationSet(2, {Association(0, 2), Interface(0, 0, 0), Interface(1, 0, 0)}),
                 {{0, 0}},
                 true,
                 {"Interface Number 0 is the first interface for this function\n",
                  "Found Interface Descriptor with number : 1 Alternate setting : 0\n"}},
        WalkCase{"AssociationWithAGap",
                 ConfigurationSet(2, {Association(0, 2), Interface(0, 0, 0), Interface(2, 0, 0)}),
                 {},
                 false,
                 {}},
        WalkCase{"AssociationInsideAnOpenFunction",
                 ConfigurationSet(2, {Association(0, 2), Interface(0, 0, 0), Association(1, 1)}),
                 {},
                 false,
                 {}},
        WalkCase{"TwoLoneInterfaces",
                 ConfigurationSet(2, {Interface(0, 0, 0), Interface(1, 0, 0)}),
                 {{0, 0}, {1, 0}},
                 true,
                 {"Interface Number 0 is the only interface for this function\n",
                  "Interface Number 1 is the only interface for this function\n"}},
        WalkCase{"AlternateSettingIsLoggedNotTested",
                 ConfigurationSet(1, {Interface(0, 0, 0), Interface(0, 1, 0)}),
                 {{0, 0}},
                 true,
                 {"Found Interface Descriptor with number : 0 Alternate setting : 1\n"}},
        WalkCase{"TypeCBridgeInterface",
                 ConfigurationSet(1, {Interface(0, 0, 1, 0x12), kBridgeCapability, Endpoint(0x81, 3, 8, 8)}),
                 {{0, 9 + 8 + 7}},
                 true,
                 {}},
        WalkCase{"BridgeWithoutItsEndpointHasNoRange",
                 ConfigurationSet(1, {Interface(0, 0, 0, 0x12), kBridgeCapability}),
                 {{0, 0}},
                 true,
                 {}},
        WalkCase{"ZeroLengthEndsTheWalk",
                 ConfigurationSet(2, {Interface(0, 0, 0), Bytes{0, 4, 1, 0}, Interface(1, 0, 0)}),
                 {{0, 0}},
                 true,
                 {}},
        // An interface descriptor one byte short is no interface to test.
        WalkCase{"AnEightByteInterfaceIsPassedOver",
                 ConfigurationSet(2, {Bytes{8, 4, 0, 0, 0, 0xFF, 0, 0}, Interface(1, 0, 0)}),
                 {{1, 0}},
                 true,
                 {}},
        WalkCase{"OverlongLastDescriptorIsNotRead",
                 ConfigurationSet(1, {Bytes{40, 4, 7, 0}}),
                 {},
                 true,
                 {}}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

}  // namespace
