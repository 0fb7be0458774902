#include <gtest/gtest.h>

#include <stdexcept>

#include <ssdevtests/checks.h>

#include "recording_log.h"

namespace {

using namespace ssdevtest;

// A configuration body cut into functions by hand: each function's bytes are
// appended in order, and the function list points into the same buffer.
struct Functions {
  Bytes bytes;
  std::vector<std::pair<size_t, size_t>> bounds;

  Functions& Add(std::initializer_list<Bytes> parts) {
    const size_t start = bytes.size();
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    bounds.emplace_back(start, bytes.size() - start);
    return *this;
  }
  std::vector<std::span<const uint8_t>> List() const {
    std::vector<std::span<const uint8_t>> list;
    for (auto [start, size] : bounds) list.emplace_back(bytes.data() + start, size);
    return list;
  }
};

void Check(RecordingLog& log, const Functions& f) {
  ssdev::CheckInterfaceAssociations(log, f.bytes, f.List(), [](uint8_t, const char*) -> RETURN_CODE { return 0; });
}

TEST(InterfaceAssociationTest, NoAssociationsPassesWithOneLinePerInterface) {
  Functions f;
  f.Add({Interface(0, 0, 0)}).Add({Interface(1, 0, 0)});
  RecordingLog log;
  Check(log, f);
  EXPECT_TRUE(log.OnlyInfo());
  EXPECT_TRUE(log.Has("Function #1 does not have an Interface Association Descriptor."));
  EXPECT_TRUE(log.Has("Function #2 does not have an Interface Association Descriptor."));
  EXPECT_TRUE(log.Has("This device does not contain an Interface Association Descriptor."));
  EXPECT_TRUE(log.Has("\nDevice has 2 functions, of which 0 have an Interface Association descriptor."));
}

TEST(InterfaceAssociationTest, OneAssociationAndALoneInterfacePasses) {
  Functions f;
  f.Add({Association(0, 2), Interface(0, 0, 0), Interface(1, 0, 0), Interface(1, 1, 0)}).Add({Interface(2, 0, 0)});
  RecordingLog log;
  Check(log, f);
  EXPECT_TRUE(log.usb3.empty());
  EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), 0u);
  EXPECT_TRUE(log.Has("\nDevice has 2 functions, of which 1 has an Interface Association descriptor."));
  // The two summary lines are details, written at verbose.
  for (const char* text : {"Configuration contains 2 functions, with 1 Interface Association descriptor and 3 interfaces.",
                           "  1 interface is not contained in an Interface Association Descriptor."}) {
    const RecordedLine* line = log.Find(text);
    ASSERT_NE(line, nullptr) << text;
    EXPECT_EQ(line->status, TEST_STATUS_INFO) << text;
    EXPECT_EQ(line->verbosity, KX_VERBOSITY_VERBOSE) << text;
  }
}

// Associations that claim more interfaces than the configuration holds leave
// none outside them: the line is written, with a count of 0.
TEST(InterfaceAssociationTest, AssociationsClaimingMoreInterfacesThanThereAreLeaveNoneOutside) {
  Functions f;
  f.Add({Association(0, 3), Interface(0, 0, 0), Interface(1, 0, 0)});
  RecordingLog log;
  Check(log, f);
  const RecordedLine* line = log.Find("  0 interfaces are not contained in an Interface Association Descriptor.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->verbosity, KX_VERBOSITY_VERBOSE);
}

// The user interface is refreshed before each function is looked at (where an
// operator abort is seen), once per function.
TEST(InterfaceAssociationTest, EachFunctionIsPrecededByARefresh) {
  Functions f;
  f.Add({Association(0, 2), Interface(0, 0, 0), Interface(1, 0, 0)}).Add({Interface(2, 0, 0)}).Add({Interface(3, 0, 0)});
  RecordingLog log;
  std::vector<size_t> linesAtRefresh;
  ssdev::CheckInterfaceAssociations(
      log, f.bytes, f.List(), [](uint8_t, const char*) -> RETURN_CODE { return 0; },
      [&] { linesAtRefresh.push_back(log.lines.size()); });
  ASSERT_EQ(linesAtRefresh.size(), 3u);
  // The second refresh comes after the first function's lines, the third right
  // before the last function's line.
  EXPECT_GT(linesAtRefresh[1], linesAtRefresh[0]);
  ASSERT_LT(linesAtRefresh[2], log.lines.size());
  EXPECT_EQ(log.lines[linesAtRefresh[2]].text, "Function #3 does not have an Interface Association Descriptor.");
}

// A refresh that throws (an operator abort while exception-on-abort is on)
// ends the walk there: no later function is looked at.
TEST(InterfaceAssociationTest, AnAbortSeenAtTheRefreshEndsTheWalk) {
  Functions f;
  f.Add({Interface(0, 0, 0)}).Add({Interface(1, 0, 0)});
  RecordingLog log;
  int refreshes = 0;
  EXPECT_THROW(ssdev::CheckInterfaceAssociations(
                   log, f.bytes, f.List(), [](uint8_t, const char*) -> RETURN_CODE { return 0; },
                   [&] {
                     if (++refreshes == 2) throw std::runtime_error("Test Aborted by user.");
                   }),
               std::runtime_error);
  EXPECT_TRUE(log.Has("Function #1 does not have an Interface Association Descriptor."));
  EXPECT_FALSE(log.Has("Function #2 does not have an Interface Association Descriptor."));
}

// Every interface inside an association: no line about interfaces outside one.
TEST(InterfaceAssociationTest, AssociationsCoveringEveryInterfaceLeaveNoneOutside) {
  Functions f;
  f.Add({Association(0, 1), Interface(0, 0, 0)}).Add({Association(1, 1), Interface(1, 0, 0)});
  RecordingLog log;
  Check(log, f);
  EXPECT_TRUE(log.usb3.empty());
  EXPECT_TRUE(log.Has("Configuration contains 2 functions, with 2 Interface Association descriptors and 2 interfaces."));
  EXPECT_EQ(log.CountContaining("not contained in an Interface Association Descriptor"), 0u);
}

struct AssociationCase {
  const char* name;
  Functions functions;
  std::vector<uint32_t> tags;
  const char* errorLine;
};

class InterfaceAssociationFaultTest : public testing::TestWithParam<AssociationCase> {};

TEST_P(InterfaceAssociationFaultTest, FailsWithItsTags) {
  const AssociationCase& c = GetParam();
  RecordingLog log;
  Check(log, c.functions);
  EXPECT_EQ(log.usb3, c.tags) << c.name;
  if (*c.errorLine == '\0') return;  // the assertion alone
  const RecordedLine* line = log.Find(c.errorLine);
  ASSERT_NE(line, nullptr) << c.name;
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
}

Functions FirstInterfaceOne() {
  Functions f;
  f.Add({Association(1, 2), Interface(1, 0, 0), Interface(2, 0, 0)});
  return f;
}
Functions AnnouncesThreeCoversTwo() {
  Functions f;
  f.Add({Association(0, 3), Interface(0, 0, 0), Interface(1, 0, 0)});
  return f;
}
Functions LengthNine() {
  Functions f;
  f.Add({{9, 11, 0, 1, 0x0E, 1, 0, 0, 0}, Interface(0, 0, 0)});
  return f;
}
// Seven bytes: no iFunction. Judged as an association, never as a function
// of an unexpected type.
Functions LengthSeven() {
  Functions f;
  f.Add({{7, 11, 0, 1, 0x0E, 1, 0}, Interface(0, 0, 0)});
  return f;
}
Functions ClassZero() {
  Functions f;
  f.Add({Association(0, 1, 0), Interface(0, 0, 0)});
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InterfaceAssociationFaultTest,
    testing::Values(
        // The association and each interface off the running number fail.
        AssociationCase{"first interface 1", FirstInterfaceOne(), {263, 263, 263},
                        "Unexpected Interface Association First Interface :  expected value: 0, actual value: 1"},
        AssociationCase{"announces 3, covers 2", AnnouncesThreeCoversTwo(), {263},
                        "Found 2 interfaces;  Expected 3 from Interface Association Descriptor."},
        AssociationCase{"bLength 9", LengthNine(), {266}, "Interface Association Descriptor has wrong bLength : 0x09"},
        AssociationCase{"bLength 7", LengthSeven(), {266}, "Interface Association Descriptor has wrong bLength : 0x07"},
        AssociationCase{"function class 0", ClassZero(), {264}, ""}));

TEST(InterfaceAssociationTest, AShortAssociationFailsWithoutAnAbortLine) {
  RecordingLog log;
  Check(log, LengthSeven());
  EXPECT_EQ(log.CountAt(TEST_STATUS_ABORT), 0u);
  EXPECT_TRUE(log.Has("  bLength = 0x07\n"));
  EXPECT_TRUE(log.Has("  iFunction = 0x00\n"));
}

TEST(InterfaceAssociationTest, AFunctionStartingWithAnotherTypeAbortsAndTheWalkGoesOn) {
  Functions f;
  f.Add({{5, 0x24, 1, 2, 3}}).Add({Interface(0, 0, 0)});
  RecordingLog log;
  Check(log, f);
  EXPECT_EQ(log.CountAt(TEST_STATUS_ABORT), 1u);
  EXPECT_TRUE(log.Has("Function #2 does not have an Interface Association Descriptor."));
}

TEST(InterfaceAssociationTest, AFailedFunctionStringIsAnErrorLine) {
  Functions f;
  f.Add({Association(0, 1), Interface(0, 0, 0)});
  RecordingLog log;
  ssdev::CheckInterfaceAssociations(log, f.bytes, f.List(), [](uint8_t, const char*) -> RETURN_CODE { return -1; });
  EXPECT_TRUE(log.Has("  TD 9.8 : String Descriptor Test failed for iFunction : 0x00."));
}

}  // namespace
