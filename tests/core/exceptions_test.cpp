/*
 * Checks the KX exception classes for their default and constructed texts, their ownership of
 * those texts and the base types that catch them. Member turns a class into a FamilyMember row,
 * and one parameterized test runs over the six rows, so another class is covered by adding a row.
 * The plain tests handle null, empty and copied texts, and the last one catches what a failing
 * KxCopyFile call throws.
 */
#include <corekit/exceptions.h>
#include <corekit/file_copy.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace std::string_literals;

namespace {

struct FamilyMember {
  const char* name;
  // Builds the exception on demand behind a base pointer, so rows for different classes can share
  // one struct type.
  std::function<std::unique_ptr<KXException>()> makeDefault;
  const char* defaultMessage;  // DEFAULT_MSG and GetDefaultMessage
  const char* constructedText;
  const char* staticDefault;
  const char* staticAccessor;
};

template <class E>
FamilyMember Member(const char* name, const char* defaultMessage, const char* constructedText) {
  return {name, [] { return std::unique_ptr<KXException>(new E()); }, defaultMessage, constructedText,
          E::DEFAULT_MSG, E::GetDefaultMessage()};
}

class ExceptionFamilyTest : public ::testing::TestWithParam<FamilyMember> {};

TEST_P(ExceptionFamilyTest, DefaultTexts) {
  const FamilyMember& m = GetParam();
  EXPECT_STREQ(m.makeDefault()->what(), m.constructedText);
  EXPECT_STREQ(m.staticDefault, m.defaultMessage);
  EXPECT_STREQ(m.staticAccessor, m.defaultMessage);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExceptionFamilyTest,
    ::testing::Values(
        Member<KXException>("KXException", "KX Exception Thrown", "KX Exception Thrown"),
        Member<KXAppException>("KXAppException", "KX Application Exception Thrown", "KX Application Exception Thrown"),
        Member<KXDOMDocException>("KXDOMDocException", "KX DOM Doc Exception Thrown", "KX DOM Doc Exception Thrown"),
        Member<KXParseTreeException>("KXParseTreeException", "KX Parse Tree Exception Thrown",
                                     "KX Parse Tree Exception Thrown"),
        // The two texts of the run-time exception differ in case.
        Member<KXRunTimeException>("KXRunTimeException", "Run time Exception Thrown", "Run time exception thrown"),
        Member<CTestSuiteException>("CTestSuiteException", "KX Test Suite Exception Thrown",
                                    "KX Test Suite Exception Thrown")),
    [](const ::testing::TestParamInfo<FamilyMember>& info) { return std::string(info.param.name); });

TEST(ExceptionTest, ConstructorTexts) {
  // Null and empty differ: null gives "Unknown exception", while "" stays empty. The cast gives
  // the null a character pointer type for choosing the constructor.
  EXPECT_STREQ(KXDOMDocException(static_cast<const char*>(nullptr)).what(), "Unknown exception");
  EXPECT_STREQ(KXDOMDocException("").what(), "");
  // The s suffix keeps the 12 characters, NUL included, in the argument, but what() is read as a C
  // string and ends after "before".
  EXPECT_STREQ(KXAppException("before\0after"s).what(), "before");

  std::string temporary = "temporary text";
  const KXRunTimeException fromTemporary(temporary);
  // Changing the string after construction shows that the exception holds its own copy.
  temporary.assign("changed");
  EXPECT_STREQ(fromTemporary.what(), "temporary text");
}

TEST(ExceptionTest, CopiesOwnTheirText) {
  auto source = std::make_unique<KXAppException>("A");
  KXAppException target("B");
  target = *source;
  const KXAppException copy(*source);
  // The source dies before the texts are read, so a pointer shared with it would dangle in target
  // and copy.
  source.reset();
  EXPECT_STREQ(target.what(), "A");
  EXPECT_STREQ(copy.what(), "A");

  const KXAppException noText(static_cast<const char*>(nullptr));
  KXAppException assigned("text");
  assigned = noText;
  EXPECT_STREQ(KXAppException(noText).what(), "Unknown exception");
  EXPECT_STREQ(assigned.what(), "Unknown exception");

  assigned = assigned;
  EXPECT_STREQ(assigned.what(), "Unknown exception");
}

TEST(ExceptionTest, TestSuiteExceptionIsCaughtByEveryBase) {
  int caught = 0;
  // The first and last handlers add 1 only if the text "suite" is intact, the middle two add 1 on
  // entry, so 4 means that the four throws were caught as intended.
  try { throw CTestSuiteException("suite"); } catch (const KXDOMDocException& e) { caught += std::string(e.what()) == "suite"; }
  try { throw CTestSuiteException("suite"); } catch (const KXException&) { ++caught; }
  try { throw CTestSuiteException("suite"); } catch (const std::runtime_error&) { ++caught; }
  try { throw CTestSuiteException("suite"); } catch (const std::exception& e) { caught += std::string(e.what()) == "suite"; }
  EXPECT_EQ(caught, 4);
}

// Thrown inside CoreKit, caught here by its exported type.
TEST(ExceptionTest, ThrownInCoreKitIsCaughtByTypeInAnotherBinary) {
  EXPECT_THROW(KxCopyFile("/nonexistent-corekit-source", "/nonexistent-corekit-folder/x", eCopyFailThrow),
               KXRunTimeException);
}

}  // namespace
