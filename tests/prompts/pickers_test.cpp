// File pickers through the scripted operator, and the filter conversion the
// Qt file dialog gets.
#include "prompt_fixture.h"

#include <promptkit/file_pickers.h>

#include <filesystem>

namespace prompt_test {
namespace {

using promptkit::FilePickStep;

// The fixture starts the dispatcher with the scripted host, so each pick is answered from the
// queue filled by PushFilePick.
class PromptPickers : public ScriptedPromptTest {};

TEST_F(PromptPickers, SinglePickReturnsUtf8AndCancelEmptiesThePath) {
  // The literal is split after \xBC because a hex escape takes in as many hex digits as follow,
  // and the "f" of "fung" would become part of it.
  const std::string chosen = "/tmp/pr\xC3\xBC" "fung/\xE2\x82\xAC.xml";  // "prüfung/€.xml"
  host->PushFilePick(FilePickStep::Pick({chosen}));
  CSafeString path("old");
  EXPECT_TRUE(SelectSingleFile(path, u"XML (*.xml)|*.xml||", u"Pick one", false));
  EXPECT_EQ(std::string_view(path), chosen);

  // Path still holds the first pick here, so finding it empty afterwards proves that cancelling
  // clears it. The null title has to reach the host as "no title" instead of an empty one.
  host->PushFilePick(FilePickStep::Cancel());
  EXPECT_FALSE(SelectSingleFile(path, u"XML (*.xml)|*.xml||", nullptr, false));
  EXPECT_TRUE(path.empty());

  const auto requests = host->FilePicks();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].hasTitle);
  EXPECT_EQ(requests[0].title, u"Pick one");
  EXPECT_FALSE(requests[1].hasTitle);
  EXPECT_FALSE(requests[0].multiple);
}

TEST_F(PromptPickers, MultiplePickFillsTheLibrarysArrayAndCancelEmptiesIt) {
  host->PushFilePick(FilePickStep::Pick({"/a/1.xml", "/a/2.xml", "/a/3.xml"}));
  // The caller passes a null pointer and receives an array that the library holds, so the test
  // never deletes it.
  PromptFileNames* files = nullptr;
  ASSERT_TRUE(SelectMultipleVIFs(files, u"VIFs", false));
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ(std::string_view((*files)[2]), "/a/3.xml");
  EXPECT_EQ(host->FilePicks().at(0).filter, kVifFilter);
  EXPECT_TRUE(host->FilePicks().at(0).multiple);

  // A second pick through the same pointer reuses the array. Results of an earlier pick are
  // therefore gone once the next one runs, even if that one is cancelled.
  PromptFileNames* const first = files;
  host->PushFilePick(FilePickStep::Cancel());
  EXPECT_FALSE(SelectMultipleFiles(files, u"All (*.*)|*.*||", nullptr, false));
  EXPECT_EQ(files, first);  // pointer kept, array emptied
  EXPECT_TRUE(files->empty());

  EXPECT_TRUE(promptkit::HeldResultsForTesting().fileNames);
  // The reset makes the library let go of the array, so files and first must not be used after
  // this call.
  ResetHelperDialogs();
  EXPECT_FALSE(promptkit::HeldResultsForTesting().fileNames);
}

TEST_F(PromptPickers, WorkingFolderStaysUnlessAskedToChange) {
  // The working folder belongs to the whole process, so it is remembered here and put back at the
  // end for the tests that follow.
  const auto start = std::filesystem::current_path();
  const auto folder = std::filesystem::temp_directory_path() / "promptkit_pick";
  std::filesystem::create_directories(folder);
  // Only the folder is created. The scripted pick returns the path as given, so x.xml need not
  // exist.
  const std::string file = (folder / "x.xml").string();
  CSafeString path;

  host->PushFilePick(FilePickStep::Pick({file}));
  ASSERT_TRUE(SelectSingleVIF(path, nullptr, false));
  EXPECT_EQ(std::filesystem::current_path(), start);

  host->PushFilePick(FilePickStep::Pick({file}));
  // Same pick, but the last argument now asks for the folder of the chosen file to become the
  // working folder.
  ASSERT_TRUE(SelectSingleVIF(path, nullptr, true));
  EXPECT_EQ(std::filesystem::current_path(), folder);
  std::filesystem::current_path(start);
}

TEST_F(PromptPickers, AcceptWithoutAFileCountsAsCancel) {
  // The operator accepts with an empty list, which has to be reported as false just like a real
  // cancel.
  host->PushFilePick(FilePickStep::Pick({}));
  CSafeString path;
  EXPECT_FALSE(SelectSingleFile(path, u"", nullptr, false));
}

// Uses no fixture, so no dispatcher is running. The single pick still empties the caller's path,
// while the multiple pick hands out no array.
TEST(PromptPickersWithoutDispatcher, ReturnFalse) {
  CSafeString path("x");
  EXPECT_FALSE(SelectSingleFile(path, kVifFilter, nullptr, false));
  EXPECT_TRUE(path.empty());
  PromptFileNames* files = nullptr;
  EXPECT_FALSE(SelectMultipleFiles(files, kVifFilter, nullptr, false));
  EXPECT_EQ(files, nullptr);
}

TEST(PromptFileFilter, ConvertsPairsToNameFilters) {
  struct Case {
    std::u16string filter;
    std::vector<std::u16string> expected;
  };
  // The input alternates description and patterns between bars. A pattern list in the
  // description's brackets is replaced, not doubled, semicolons become spaces, and "*.*" becomes
  // "*": "All Files (*.*)|*.*" ends as "All Files (*)".
  const Case cases[] = {
      {u"Vendor Info Files (*.xml)|*.xml||", {u"Vendor Info Files (*.xml)"}},
      {u"Suites|*.kxtests;*.xml|All Files (*.*)|*.*||", {u"Suites (*.kxtests *.xml)", u"All Files (*)"}},
      {u"Text|*.txt", {u"Text (*.txt)"}},               // no terminating "||"
      {u"Broken|", {}},                                  // no patterns
      {u"|*.xml||", {}},                                 // no description
      {u"A|*.a||B|*.b||", {u"A (*.a)"}},                 // "||" ends the list
      {u"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(promptkit::ToNameFilters(promptkit::ParseFileFilter(c.filter)), c.expected)
        << std::string(c.filter.begin(), c.filter.end());
  }
}

}  // namespace
}  // namespace prompt_test
