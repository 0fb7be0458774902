// The configuration descriptor set held in memory: functions and interfaces
// of well-formed sets, the interface predicate, copies, settings that drop the
// bytes, and the walks over corrupt sets.
#include <probeservices/config_descriptor.h>
#include <probeservices/xhci_helper.h>

#include <corekit/exceptions.h>

#include <gtest/gtest.h>

#include <string>

#include <kxtest/capture_logger.h>
#include "fixtures.h"

namespace {

using namespace probefix;

// Runs CConfigDescriptor over configuration sets put together from byte pieces, with a helper that
// has a logger but no device. SetDescriptors hands a set to the object, and the counts, lists and
// finders then walk the bytes it holds between Begin and End. What counts as an interface is
// decided by a static predicate shared by all objects, so a test that replaces it has to put it
// back. Changing the configuration index or speed, or passing a null set, empties the object
// again.
class ConfigDescriptorTest : public ::testing::Test {
 protected:
  ConfigDescriptorTest() { context.pLogger = &logger; }
  CaptureLogger logger;
  tagKX_IOPTRS context{};
  // Declared after context because members are built in order and this one takes its address. The
  // logger enters the context in the constructor body, when the helper already exists.
  CXhciHelper helper{&context};
};

struct FunctionCase {
  const char* name;
  Bytes set;
  uint16_t functions;
  uint16_t interfaces;
};

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class FunctionTable : public ConfigDescriptorTest, public ::testing::WithParamInterface<FunctionCase> {};

TEST_P(FunctionTable, CountsFunctionsAndInterfaces) {
  const FunctionCase& c = GetParam();
  CConfigDescriptor config(helper, 0, false);
  // No size is passed, so the length has to come from the set's own header, which must state the
  // true total.
  ASSERT_EQ(config.SetDescriptors(c.set.data(), nullptr), 0);
  EXPECT_EQ(config.FunctionCount(), c.functions);
  // The list and the count are separate calls and must agree.
  EXPECT_EQ(config.GetFunctionList()->size(), c.functions);
  EXPECT_EQ(config.InterfaceCount(), c.interfaces);
  EXPECT_EQ(config.GetInterfaceList()->size(), c.interfaces);
}

// The function counts fit one rule: a function ends where the interface numbered first plus count
// begins, a lone interface counting as one. Association(0, 2) ends at interface 2, which starts a
// second function. Association(0, 0) ends at interface 0 at once, giving two functions for one
// interface. With interfaces 0 and 2 the search is for number 1, which never comes, so both stay
// in one function.
INSTANTIATE_TEST_SUITE_P(
    Sets, FunctionTable,
    ::testing::Values(
        FunctionCase{"TwoLoneInterfaces", Config({Interface(0, 0), Interface(1, 0)}), 2, 2},
        FunctionCase{"AlternateSettingStaysInItsInterface",
                     Config({Interface(0, 0, 1), Endpoint(0x81), Interface(0, 1, 1), Endpoint(0x81)}), 1, 1},
        FunctionCase{"AssociationThenLoneInterface",
                     Config({Association(0, 2), Interface(0, 0), Interface(1, 0), Interface(2, 0)}), 2, 3},
        FunctionCase{"EmptyAssociationIsAFunctionOfItsOwn", Config({Association(0, 0), Interface(0, 0)}), 2, 1},
        // Seven bytes (no iFunction): still the start of the function it announces.
        FunctionCase{"ShortAssociationStartsItsFunction",
                     Config({Bytes{0x07, 0x0B, 0x00, 0x02, 0xFF, 0x01, 0x01}, Interface(0, 0), Interface(1, 0)}), 1, 2},
        FunctionCase{"GapInNumbersKeepsOneFunction", Config({Interface(0, 0), Interface(2, 0)}), 1, 2},
        // Four bytes (number and alternate setting, no more): still an interface.
        FunctionCase{"ShortInterfaceIsAnInterface", Config({Interface(0, 0), Bytes{0x04, 0x04, 0x01, 0x00}}), 2, 2},
        // Three bytes: no alternate setting to read.
        FunctionCase{"InterfaceWithoutAlternateSettingIsNone", Config({Interface(0, 0), Bytes{0x03, 0x04, 0x01}}), 1,
                     1},
        FunctionCase{"NoInterfaces", Config({}), 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigDescriptorTest, FindNextInterfaceStepsOffAMatchButNotOffAnythingElse) {
  const Bytes set = Config({Interface(0, 0, 1), Endpoint(0x81), Interface(1, 0)});
  CConfigDescriptor config(helper, 0, false);
  config.SetDescriptors(set.data(), nullptr);
  const auto first = CConfigDescriptor::FindFirstInterface(config.Begin(), config.End());
  // The second of the pair is the position found, or End() when there is none. Byte 2 of an
  // interface descriptor is its number.
  ASSERT_NE(first.second, config.End());
  EXPECT_EQ(first.second.Byte(2), 0);
  // The start is itself a match and has to be left first; otherwise a loop over the interfaces
  // would stay on the same one.
  const auto second = CConfigDescriptor::FindNextInterface(first.second, config.End());
  ASSERT_NE(second.second, config.End());
  EXPECT_EQ(second.second.Byte(2), 1) << "the next interface, not the same one";
  // From the configuration descriptor itself (not an interface) the search starts in place.
  EXPECT_EQ(CConfigDescriptor::FindNextInterface(config.Begin(), config.End()).second, first.second);
  EXPECT_EQ(CConfigDescriptor::FindNextInterface(second.second, config.End()).second, config.End());
}

TEST_F(ConfigDescriptorTest, InterfaceRangeReportsTheAssociationBeforeTheFirstInterface) {
  const Bytes set = Config({Association(0, 2), Interface(0, 0, 1), Endpoint(0x81), Interface(1, 0)});
  CConfigDescriptor config(helper, 0, false);
  config.SetDescriptors(set.data(), nullptr);
  const auto [range, next] = config.InterfaceRange(config.Begin());
  EXPECT_EQ(range.Length(), 9 + 7) << "interface 0 and its endpoint";
  // The range starts at offset 17, behind the 9-byte configuration descriptor and the 8-byte
  // association, so the association is not part of it.
  EXPECT_EQ(range.Bytes(), config.GetRange().Bytes() + 9 + 8);
  EXPECT_EQ(next.second.Type(), 0x0B) << "the association's position";
}

TEST_F(ConfigDescriptorTest, AReplacedPredicateDrivesTheFindersAndAnEmptyOneThrows) {
  const Bytes set = Config({Interface(0, 0, 1), Endpoint(0x81), Interface(0, 1, 1), Endpoint(0x81)});
  CConfigDescriptor config(helper, 0, false);
  config.SetDescriptors(set.data(), nullptr);
  // Saved because the predicate is static: a replacement left in place would change the results of
  // later tests.
  const auto saved = CConfigDescriptor::m_InterfacePredicate;
  // Tests the type alone. The usual predicate also wants alternate setting 0, which is why the
  // same set counts 1 again at the end.
  CConfigDescriptor::m_InterfacePredicate = [](CDescriptorRangeIterator it) { return it.Type() == 0x04; };
  EXPECT_EQ(config.InterfaceCount(), 2) << "every alternate setting now counts";
  CConfigDescriptor::m_InterfacePredicate = nullptr;
  // Calling an empty std::function throws bad_function_call, and the count lets it through to the
  // caller.
  EXPECT_THROW(config.InterfaceCount(), std::bad_function_call);
  CConfigDescriptor::m_InterfacePredicate = saved;
  EXPECT_EQ(config.InterfaceCount(), 1);
}

TEST_F(ConfigDescriptorTest, ACopyOwnsItsBytesAndSelfAssignmentKeepsThem) {
  const Bytes set = Config({Interface(0, 0), Interface(1, 0)});
  // Index 2 and other speed differ from the values used elsewhere, so the checks below show that
  // the copy took both over.
  CConfigDescriptor original(helper, 2, true);
  original.SetDescriptors(set.data(), nullptr);
  CConfigDescriptor copy(original);
  EXPECT_NE(copy.GetRange().Bytes(), original.GetRange().Bytes());
  EXPECT_EQ(copy.GetRange().Length(), set.size());
  EXPECT_EQ(copy.ConfigIndex(), 2);
  EXPECT_TRUE(copy.OtherSpeed());
  // The source gives up its bytes in both ways, so a copy that shared them would lose its
  // functions here.
  original.Clear();
  original.SetDescriptors(static_cast<const void*>(nullptr), nullptr);
  EXPECT_EQ(copy.FunctionCount(), 2) << "the copy survives its source's reset";
  // The reference hides the self-assignment from the compiler, which may warn about a plain copy =
  // copy.
  CConfigDescriptor& alias = copy;
  copy = alias;
  EXPECT_EQ(copy.FunctionCount(), 2);
  CConfigDescriptor assigned(helper, 0, false);
  assigned = copy;
  EXPECT_EQ(assigned.GetRange().Length(), set.size());
  EXPECT_NE(assigned.GetRange().Bytes(), copy.GetRange().Bytes());
}

TEST_F(ConfigDescriptorTest, SettingsDropTheBytesOnlyWhenTheyChange) {
  const Bytes set = Config({Interface(0, 0)});
  CConfigDescriptor config(helper, 1, false);
  config.SetDescriptors(set.data(), nullptr);
  // Both setters get the values already held, so the bytes must stay.
  config.ConfigIndex(1);
  config.OtherSpeed(false);
  EXPECT_NE(config.GetConfigDescriptor(), nullptr);
  // With another index the held bytes would describe the wrong configuration, so they are dropped.
  config.ConfigIndex(2);
  EXPECT_EQ(config.GetConfigDescriptor(), nullptr);
  EXPECT_TRUE(config.GetRange().IsEmpty());
  // Loaded again, since the index change has already emptied the object and the speed change needs
  // bytes to drop.
  config.SetDescriptors(set.data(), nullptr);
  config.OtherSpeed(true);
  EXPECT_TRUE(config.GetRange().IsEmpty());
}

TEST_F(ConfigDescriptorTest, NullSetIsRefusedAndHoldsNothing) {
  const Bytes set = Config({Interface(0, 0)});
  CConfigDescriptor config(helper, 0x12, true);
  // A valid set goes in first, so the empty range below proves that a refused null set also drops
  // what was held before.
  config.SetDescriptors(set.data(), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(config.SetDescriptors(static_cast<const void*>(nullptr), nullptr)), 0x80000000u);
  EXPECT_TRUE(config.GetRange().IsEmpty());
  EXPECT_EQ(config.GetConfigDescriptor(), nullptr);
}

// Corrupt sets: a zero bLength inside the set and an interface that runs past
// the end. The walks end there (the iterator's error, or the end of the set);
// nothing is read past the bytes held (the sanitizer pass checks).
TEST_F(ConfigDescriptorTest, CorruptSetsEndTheWalks) {
  Bytes zeroLength = Config({Interface(0, 0), Interface(1, 0)});
  zeroLength[9] = 0x00;  // the first interface's bLength
  Bytes overlong = Config({Interface(0, 0), Interface(1, 0)});
  // Offset 18 follows the 9-byte configuration descriptor and the first 9-byte interface. The
  // whole set has 27 bytes, so a length of 64 reaches well past its end.
  overlong[18] = 0x40;  // the second interface claims 64 bytes
  for (const Bytes* set : {&zeroLength, &overlong}) {
    CConfigDescriptor config(helper, 0, false);
    config.SetDescriptors(set->data(), nullptr);
    // Two endings are accepted: a walk that stops early with low counts, or the iterator's
    // exception, which skips the remaining checks for that set.
    try {
      EXPECT_LE(config.FunctionCount(), 1);
      EXPECT_LE(config.GetInterfaceList()->size(), 1u);
      EXPECT_LE(config.InterfaceCount(), 2) << "an overlong last one is seen only within the set";
    } catch (const KXRunTimeException& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid descriptor"), std::string::npos) << e.what();
    }
  }
}

TEST_F(ConfigDescriptorTest, ATruncatedAssociationIsNoAssociation) {
  // An IAD whose bLength (3) does not hold bFirstInterface and bInterfaceCount.
  const Bytes set = Config({Bytes{0x03, 0x0B, 0x00}, Interface(0, 0), Interface(1, 0)});
  CConfigDescriptor config(helper, 0, false);
  config.SetDescriptors(set.data(), nullptr);
  // Reading an interface count at offset 3 regardless would pick up the next descriptor's bLength,
  // 9, and join both interfaces into one function.
  EXPECT_EQ(config.FunctionCount(), 2);
}

}  // namespace
