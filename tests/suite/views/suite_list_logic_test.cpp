// What the suite list records and shows per entry: the filter verdict and the
// tooltip from a real suite document, the entries without a name, the tip
// under the mouse and how an entry is drawn.
#include <planreader/views/SuiteList.h>

#include <planreader/engine/CallTree.h>
#include <planreader/reader/DOMDocTestSuite.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// The fixture suite without its extension, as the list shows a suite.
std::u16string FixtureEntry(const char* name) {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  const std::filesystem::path path =
      std::filesystem::path(source != nullptr ? source : ".") / "tests" / "fixtures" / "suites" / name;
  return path.u16string();
}

const std::u16string kBlocked = u"This test suite cannot be run under the current filter setting.";

class SuiteListLogic : public testing::Test {
 protected:
  void SetUp() override {
    CAppState::InitAppState(APP_FAMILY_TARKEL);
    m_configuration.TestSuiteFilters().AddFilter("Video and audio", {"Video"}, true);
    m_configuration.TestSuiteFilters().AddFilter("Storage", {"Storage"}, true);
    CAppState::CustomConfiguration(&m_configuration);
    m_document = std::make_unique<CDOMDocTestSuite>(m_runner);
  }
  void TearDown() override { CAppState::CustomConfiguration(nullptr); }

  // Filter 0 is the default filter (no categories), 1 admits Video, 2 Storage.
  KXCustomConfiguration m_configuration{true, "All Test Suites"};
  CCallTree m_runner;
  std::unique_ptr<CDOMDocTestSuite> m_document;
};

TEST_F(SuiteListLogic, RecordsTheVerdictAndTheSuitesTooltip) {
  const std::u16string entry = FixtureEntry("full_vocabulary");  // configurations "Video;Audio"
  std::optional<CSuiteItemInfo> all = MakeSuiteItemInfo(m_document.get(), entry, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, eAllowed);
  EXPECT_EQ(all->tooltip, u"Every element, once or more");

  std::optional<CSuiteItemInfo> video = MakeSuiteItemInfo(m_document.get(), entry, 1);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->status, eAllowed);

  std::optional<CSuiteItemInfo> storage = MakeSuiteItemInfo(m_document.get(), entry, 2);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->status, eFilteredOut);
  EXPECT_EQ(storage->tooltip, u"Every element, once or more\n\n: " + kBlocked);
}

TEST_F(SuiteListLogic, ABlockedSuiteWithoutTooltipHasNoSeparator) {
  // The minimal suite has no tooltip and no configurations (every filter
  // admits it); without a document nothing is admitted.
  std::optional<CSuiteItemInfo> minimal = MakeSuiteItemInfo(m_document.get(), FixtureEntry("minimal_prefixed"), 2);
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->status, eAllowed);
  EXPECT_EQ(minimal->tooltip, u"");

  std::optional<CSuiteItemInfo> noDocument = MakeSuiteItemInfo(nullptr, FixtureEntry("minimal_prefixed"), 2);
  ASSERT_TRUE(noDocument);
  EXPECT_EQ(noDocument->status, eFilteredOut);
  EXPECT_EQ(noDocument->tooltip, kBlocked);
}

TEST_F(SuiteListLogic, AnEntryWithoutNameIsNotFound) {
  std::optional<CSuiteItemInfo> info = MakeSuiteItemInfo(m_document.get(), u"", 1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, eNotFound);
  EXPECT_EQ(info->tooltip, u": Couldn't find test suite .");
}

TEST_F(SuiteListLogic, AFileThatCannotBeReadIsNotAllowed) {
  std::optional<CSuiteItemInfo> info = MakeSuiteItemInfo(m_document.get(), u"/nonexistent/suite", 1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, eFilteredOut);
}

TEST_F(SuiteListLogic, NothingIsRecordedWithoutConfigurationOrFilter) {
  EXPECT_FALSE(MakeSuiteItemInfo(m_document.get(), FixtureEntry("full_vocabulary"), 3));  // == number of filters
  EXPECT_FALSE(MakeSuiteItemInfo(m_document.get(), FixtureEntry("full_vocabulary"), -1));
  CAppState::CustomConfiguration(nullptr);
  EXPECT_FALSE(MakeSuiteItemInfo(m_document.get(), FixtureEntry("full_vocabulary"), 0));
  EXPECT_TRUE(SuiteFilterAllows(nullptr, u"anything.kxtests", 2));  // no configuration: everything runs
}

TEST(SuiteListTips, TheTipUnderTheMouse) {
  const CSuiteItemInfo allowed{eAllowed, u"A tooltip"};
  const CSuiteItemInfo allowedEmpty{eAllowed, u""};
  const CSuiteItemInfo blocked{eFilteredOut, u"Blocked"};

  CSuiteTip tip = SuiteTipFor(0, &allowed, u"Suite");
  EXPECT_EQ(tip.text, u"A tooltip");
  EXPECT_TRUE(tip.systemColors);

  tip = SuiteTipFor(0, &allowedEmpty, u"Suite");  // no tooltip: the entry's name
  EXPECT_EQ(tip.text, u"Suite");
  EXPECT_TRUE(tip.systemColors);

  tip = SuiteTipFor(0, &allowedEmpty, u"");
  EXPECT_EQ(tip.text, u"Select a test suite to run.");

  tip = SuiteTipFor(1, &blocked, u"Suite");
  EXPECT_EQ(tip.text, u"Blocked");
  EXPECT_FALSE(tip.systemColors);
  EXPECT_EQ(tip.textColor, KX_RGB(127, 0, 0));
  EXPECT_EQ(tip.backColor, KX_RGB(63, 63, 63));

  tip = SuiteTipFor(-1, nullptr, u"");  // off every entry
  EXPECT_EQ(tip.text, u"Select a test suite to run.");
  EXPECT_FALSE(tip.systemColors);
  EXPECT_EQ(tip.backColor, KX_RGB(63, 63, 63));
}

TEST(SuiteListTips, HowAnEntryIsDrawn) {
  EXPECT_FALSE(SuiteItemLookFor(eAllowed, false, false).grayed);
  EXPECT_TRUE(SuiteItemLookFor(eAllowed, true, false).highlighted);
  EXPECT_TRUE(SuiteItemLookFor(eAllowed, true, true).grayed);  // a disabled list greys everything
  for (EFilterStatus status : {eFilteredOut, eNotFound}) {
    const CSuiteItemLook look = SuiteItemLookFor(status, true, false);
    EXPECT_TRUE(look.grayed);
    EXPECT_FALSE(look.highlighted);  // selected, but never in the selection colour
  }
  EXPECT_EQ(SuiteFileNameOf(u"Suite").first, u"Suite.kxtests");
  EXPECT_FALSE(SuiteFileNameOf(u"").second);
}

}  // namespace
