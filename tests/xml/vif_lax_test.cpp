// The reader's own checks of nestings that the shipped schema refuses. This
// program starts in a folder whose vendor info file schema accepts any
// content, so the files reach the reader.
#include <string>

#include <gtest/gtest.h>

#include <benchcore/xml/VendorInfoFile.h>
#include <corekit/exceptions.h>

#include "XmlTestSupport.h"

namespace {

using xmltest::VifFixture;

TEST(VifLaxTest, ListsNestedBelowTheThirdLevelAreRefused) {
  const std::string path = VifFixture("lax/too_deep.xml").string();
  try {
    CVendorInfoFile model{std::filesystem::path(path)};
    FAIL() << "no exception";
  } catch (const KXRunTimeException& error) {
    EXPECT_STREQ(error.what(), "Invalid node depth: groupLists should only be nested 3 levels deep.");
  }
}

TEST(VifLaxTest, UnknownListElementsAreNamed) {
  try {
    CVendorInfoFile model{VifFixture("lax/unknown_list.xml")};
    FAIL() << "no exception";
  } catch (const KXDOMDocException& error) {
    EXPECT_STREQ(error.what(), "Unexpected list element name: Foo");
  }
}

TEST(VifLaxTest, AFileThatFailsHalfWayAddsNothing) {
  CVendorInfoFile model(VifFixture("basic.xml"));
  const uint64_t fields = model.Count();
  EXPECT_THROW(model.Append(VifFixture("lax/unknown_list.xml").string().c_str()), KXDOMDocException);
  EXPECT_THROW(model.Append(VifFixture("lax/too_deep.xml").string().c_str()), KXRunTimeException);
  EXPECT_EQ(model.Count(), fields);
  EXPECT_EQ(model.ComponentCount(), 2u);
  model.Append(VifFixture("described.xml").string().c_str());
  EXPECT_EQ(model.GetComponent(3)->size(), 2u) << "numbering goes on from the last file that was added";
}

}  // namespace
