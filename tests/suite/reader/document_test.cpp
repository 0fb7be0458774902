// The suite definition document: the fixture suites (pretty-printed and
// compact parse identically), the root's structure, groups, functions,
// conditions, arithmetic, actions and variables with every reader message,
// admission, filters, tooltips, and hostile files.
#include <planreader/reader/DOMDocTestSuite.h>

#include <planreader/engine/CallTree.h>
#include <planreader/engine/NodeInfo.h>
#include <planreader/engine/SuiteTree.h>
#include <planreader/reader/ParseTree.h>
#include <planreader/reader/Variables.h>

#include <benchcore/IniArgs.h>
#include <corekit/exceptions.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "reader_fixture.h"

using readertest::MessageOf;
using readertest::N;
using readertest::W;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

namespace fs = std::filesystem;

// Suite puts this namespace on the root by default. The suite schema depends on it: a bare
// TestSuite root without it does not validate, as the filter test shows.
const std::string kNs = "urn:orvane:tarkel:KXTestSuite";
// The two header elements that must stand, in this order, before the first Group. Cases about
// later content start from it, so that the reader gets past the header and reaches the element
// under test.
const std::string kHead = "<Variables/><InitGroup/>";

// Passing rootAttributes replaces the default text as a whole, so a caller that sets one attribute
// must give the module and the name again, or leave them out on purpose. The XML declaration and
// its line break form a fixed prefix, which the entity tests cut off by length; change it here and
// those tests must follow.
std::string Suite(const std::string& body, const std::string& rootAttributes = "library=\"M.dll\" name=\"S\"") {
  return "<?xml version=\"1.0\"?>\n<TestSuite xmlns=\"" + kNs + "\" " + rootAttributes + ">" + body +
         "</TestSuite>\n";
}

// Places content inside one group, so after a parse Items()[0] is the root, Items()[1] is group G
// and what content adds to the tree begins at Items()[2]. The variables argument declares names
// that the content refers to, since a Set or BooleanPopup on an undeclared variable fails first
// with its own message.
std::string InGroup(const std::string& content, const std::string& variables = "") {
  return Suite("<Variables>" + variables + "</Variables><InitGroup/><Group name=\"G\">" + content + "</Group>");
}

// A condition that is true whatever the variables hold, for cases that need a well-formed boolean
// operand and do not care about its value.
const std::string kTrue = "<Comparison operator=\"eq\"><Value value=\"1\"/><Value value=\"1\"/></Comparison>";

// The environment variable wins over the source folder compiled into the test, so the same binary
// can be pointed at another source tree.
fs::path FixturePath(const char* name) {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  return fs::path(source != nullptr ? source : KX_READER_TEST_SOURCE_DIR) / "tests" / "fixtures" / "suites" / name;
}

// A document that reads files without the suite schema, for the reader's
// own messages about elements the schema already refuses.
class LaxSuiteDoc : public CDOMDocTestSuite {
 public:
  // With an empty schema list, ValidateDoc lets through elements that the suite schema refuses,
  // such as Step or a lower-case local, and ParseDoc gets the chance to report them itself.
  explicit LaxSuiteDoc(CCallTree& runner) : CDOMDocTestSuite(runner, SchemaList{}) {}
};

// What a parse left in the runner and the variable list, as text, so that two
// files can be compared whole.
std::string Dump(const CCallTree& runner) {
  std::ostringstream out;
  // Writes one node without saying where it stands. The loops below put "init", "tree" with depth
  // and text, or "exit" in front, so a node that moved from one list to another changes the dump.
  const auto node = [&out](const CNodeInfo* n) {
    out << N(n->GetType()) << " total=" << n->GetTotalDescendents() << (n->HasCondition() ? " cond" : "");
    for (const auto& [name, value] : n->Attributes()) out << " " << N(name) << "=" << N(value);
    // The cast gives null for nodes that cannot be called, such as groups, and these then write
    // nothing here.
    if (const auto* callable = dynamic_cast<const CCallableNode*>(n); callable && callable->IsPassFailTest()) {
      out << " passfail";
    }
    if (const auto* function = dynamic_cast<const CFunctionNodeInfo*>(n)) {
      // Parameters are written in stored order, so two files whose parameters were read in a
      // different order give different dumps.
      for (const CNodeInfo& p : function->Parameters()) {
        out << "\n      param";
        for (const auto& [name, value] : p.Attributes()) out << " " << N(name) << "=" << N(value);
      }
    }
    if (const auto* group = dynamic_cast<const CGroupNodeInfo*>(n)) {
      // A next-iteration expression is noted by its presence, not by its content. Two files that
      // differ just inside that expression give the same text at this point.
      out << (group->NextIteration() ? " next" : "") << (group->LoopTerminate() ? " terminate" : "");
    }
    out << "\n";
  };
  // The values that belong to the suite as a whole come first. The log name is taken from the
  // suite's name attribute, so a change to either the root or the header elements shows in this
  // line.
  out << "module=" << N(runner.GetDLLName()) << " log=" << N(runner.GetLogFileName())
      << " tooltip=" << N(runner.GetTooltipText()) << " dllerror=" << N(runner.GetDLLLoadErrorText())
      << " tests=" << runner.SuiteContainsTest() << "\n";
  for (const auto& n : runner.InitNodes()) {
    out << "init ";
    node(n.get());
  }
  // The walk visits a parent before its children and the children in document order. Together with
  // the printed depth this fixes the shape of the tree, not just the set of nodes.
  for (CSuiteTreeItem* item = runner.Tree().GetRootItem(); item != nullptr;
       item = CSuiteTree::NextOne(item, nullptr)) {
    out << "tree " << item->Depth() << " [" << N(item->Text()) << "] ";
    node(item->Node());
  }
  for (const auto& n : runner.ExitNodes()) {
    out << "exit ";
    node(n.get());
  }
  return out.str();
}

// Both documents parse into the same m_runner, so tests read the result from the runner whichever
// document did the work. A later parse replaces what an earlier one left there.
class DocumentTest : public readertest::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kx-suite-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_folder = pattern;
  }
  void TearDown() override {
    // The filter test hands the application state the address of a configuration on its own stack.
    // That object is gone when TearDown runs, so the pointer is dropped here before another test
    // can use it.
    CAppState::CustomConfiguration(nullptr);
    // With an error_code argument remove_all reports trouble instead of throwing, so a folder that
    // cannot be removed does not fail the test.
    std::error_code error;
    fs::remove_all(m_folder, error);
    ReaderTest::TearDown();
  }

  // Calls that keep the default name overwrite the same file, so a test that needs two files at
  // once must name them apart.
  std::u16string Write(const std::string& xml, const std::string& name = "suite.kxtests") {
    const fs::path path = m_folder / name;
    // The stream is a temporary that is flushed and closed at the end of this statement. The file
    // is therefore complete before its path goes back to the caller. Binary mode keeps line ends
    // as the test wrote them.
    std::ofstream(path, std::ios::binary) << xml;
    return W(path.string());
  }

  CDOMDocTestSuite& Doc(bool lax) { return lax ? static_cast<CDOMDocTestSuite&>(m_lax) : m_doc; }

  // Validates (with the suite schema unless lax) and parses.
  void Load(const std::string& xml, bool lax = false) {
    // A failed ASSERT here leaves Load but not the test that called it, which then goes on with
    // whatever the runner held before. Look at the first failure in the output; later ones may
    // just follow from it.
    ASSERT_TRUE(Doc(lax).ValidateDoc(N(Write(xml)))) << xml;
    Doc(lax).ParseDoc();
  }

  // Returns the text of the CTestSuiteException that ParseDoc throws, for comparison with the
  // expected message.
  std::string ParseError(const std::string& xml, bool lax = false) {
    // A file that fails validation is never parsed. The marker matches none of the expected
    // messages, so a case that stops at the schema fails visibly and is not mistaken for a reader
    // error.
    if (!Doc(lax).ValidateDoc(N(Write(xml)))) return "<does not validate>";
    return MessageOf<CTestSuiteException>([&] { Doc(lax).ParseDoc(); });
  }

  // Lists the tree in walking order, with the root at index 0. The pointers belong to the runner's
  // tree, which the next parse rebuilds, so call this again after each Load and do not keep an
  // older list.
  std::vector<const CSuiteTreeItem*> Items() const {
    std::vector<const CSuiteTreeItem*> items;
    for (CSuiteTreeItem* item = m_runner.Tree().GetRootItem(); item != nullptr;
         item = CSuiteTree::NextOne(item, nullptr)) {
      items.push_back(item);
    }
    return items;
  }

  fs::path m_folder;
  // Must stay above the two documents: members are built in order of declaration, and both
  // documents take a reference to the runner in their constructors. It is also destroyed after
  // them.
  CCallTree m_runner;
  CDOMDocTestSuite m_doc{m_runner};
  LaxSuiteDoc m_lax{m_runner};
};

// --- fixture suites ----------------------------------------------------------------

TEST_F(DocumentTest, FullVocabularyFixtureParses) {
  ASSERT_TRUE(m_doc.ValidateDoc(FixturePath("full_vocabulary.kxtests")));
  ASSERT_TRUE(m_doc.ParseDoc());
  EXPECT_EQ(m_doc.ModuleName(), u"FixtureTests.dll");  // library wins over dll
  EXPECT_EQ(m_doc.LogName(), u"Full Vocabulary");
  EXPECT_EQ(m_doc.ToolTip(), u"Every element, once or more");
  EXPECT_EQ(m_runner.GetDLLLoadErrorText(), u"Install the fixture module first.");
  EXPECT_TRUE(m_runner.SuiteContainsTest());

  const auto items = Items();
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0]->Text(), u"Full vocabulary suite");
  EXPECT_EQ(items[0]->Node()->GetType(), u"Root");
  EXPECT_EQ(items[0]->Node()->GetAttribute(u"extra"), u"kept");
  // A node counts itself and what lies below it in the tree: 1 for the root, 7 for the first group
  // and 2 for the second group with its one function make 10.
  EXPECT_EQ(items[0]->Node()->GetTotalDescendents(), 10u);
  // Depth, shown text and type of the nine items after the root, in walking order. The depth is
  // kept as text because the array holds strings; atoi turns it back into a number.
  const char* expected[][3] = {
      {"1", "Descriptor tests", "Group"}, {"2", "Device descriptor", "Function"}, {"2", "Nested", "Group"},
      {"3", "Nested_One", "Function"},    {"3", "Shrink width", "Set"},          {"2", "Notice", "InfoPopup"},
      {"2", "BooleanPopup", "BooleanPopup"}, {"1", "Second", "Group"},         {"2", "Second_One", "Function"},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(items[i + 1]->Depth(), std::atoi(expected[i][0])) << i;
    EXPECT_EQ(N(items[i + 1]->Text()), expected[i][1]) << i;
    EXPECT_EQ(N(items[i + 1]->Node()->GetType()), expected[i][2]) << i;
  }
  // The group itself is 1, Device descriptor 1, Nested with its two children 3, Notice 1 and
  // BooleanPopup 1, which gives 7.
  EXPECT_EQ(items[1]->Node()->GetTotalDescendents(), 7u);
  EXPECT_EQ(items[3]->Node()->GetTotalDescendents(), 3u);
  // Tree items hand out the common node type. The cast both reaches the parameter list and proves
  // that the reader built a function node for this element.
  const auto* function = dynamic_cast<const CFunctionNodeInfo*>(items[2]->Node());
  ASSERT_NE(function, nullptr);
  EXPECT_TRUE(function->HasCondition());
  EXPECT_TRUE(function->IsPassFailTest());
  ASSERT_EQ(function->Parameters().size(), 6u);
  EXPECT_EQ(function->Parameters()[1].GetAttribute(u"name"), u"index");  // document order around the condition
  EXPECT_EQ(function->Parameters()[5].GetAttribute(u"type"), u"BOOL");
  EXPECT_FALSE(dynamic_cast<const CCallableNode*>(items[9]->Node())->IsPassFailTest());  // "passfailtest"

  ASSERT_EQ(m_runner.InitNodes().size(), 4u);
  EXPECT_EQ(m_runner.InitNodes()[3]->GetType(), u"BooleanPopup");
  EXPECT_EQ(m_runner.InitNodes()[1]->GetTotalDescendents(), 0u);  // actions outside the tree count nothing
  EXPECT_EQ(m_runner.InitNodes()[0]->GetTotalDescendents(), 1u);
  ASSERT_EQ(m_runner.ExitNodes().size(), 2u);

  EXPECT_EQ(CVariableList::GetLonglong(u"Total"), ~0ull);
  EXPECT_TRUE(CVariableList::GetVariable(u"Limit").m_IsDefine);
  EXPECT_EQ(CVariableList::GetVariable(u"Output").m_ConfigType, u"RT_DISPLAY_TEXT");
  // Comparing addresses shows that the configuration lookup leads to the stored variable itself. A
  // value changed through one route is thus seen through the other.
  EXPECT_EQ(CVariableList::GetConfig(u"LOG_TYPE"), &CVariableList::GetVariable(u"LogType"));
}

TEST_F(DocumentTest, PrettyPrintedAndCompactFilesParseIdentically) {
  ASSERT_TRUE(m_doc.ValidateDoc(FixturePath("full_vocabulary.kxtests")));
  m_doc.ParseDoc();
  // The text has to be taken now, because the second parse below writes into the same runner.
  const std::string pretty = Dump(m_runner);
  ASSERT_TRUE(m_doc.ValidateDoc(FixturePath("full_vocabulary_compact.kxtests")));
  m_doc.ParseDoc();
  EXPECT_EQ(Dump(m_runner), pretty);
  // Two empty dumps would also be equal. This line proves that the comparison covered a nested
  // group with its count and an attribute.
  EXPECT_THAT(pretty, HasSubstr("tree 2 [Nested] Group total=3 breakConditionType=NonStrict"));
}

// The parser keeps white space in an element that holds nothing else; the
// reader treats it as no content, so indenting a file changes nothing.
TEST_F(DocumentTest, WhiteSpaceAloneIsNoContent) {
  // Each container here holds nothing but spaces, tabs or line breaks. If the reader took these as
  // text nodes, it would fail with an invalid pointer, as it does for real text in InitGroup.
  Load(Suite("\n  <Variables>\n  </Variables>\n  <InitGroup>\n\t\r\n  </InitGroup>\n"
             "  <Group name=\"G\">\n    <Function name=\"F\">\n    </Function>\n"
             "    <Condition>\n    </Condition>\n  </Group>\n  <ExitGroup> </ExitGroup>\n"));
  const auto items = Items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(dynamic_cast<const CFunctionNodeInfo*>(items[2]->Node())->Parameters().empty());
  // The blank Condition is still a condition. It reads as a comparison with an empty operator,
  // which is why the message ends after the colon and its spaces, and why it appears on evaluation
  // and not while loading.
  EXPECT_EQ(MessageOf<KXParseTreeException>([&] { items[1]->Node()->Condition(); }), "Invalid comparison operator:  ");
  EXPECT_TRUE(m_runner.InitNodes().empty());
  EXPECT_TRUE(m_runner.ExitNodes().empty());
}

TEST_F(DocumentTest, PrefixedMinimalSuiteParsesIntoTheRootAlone) {
  ASSERT_TRUE(m_doc.ValidateDoc(FixturePath("minimal_prefixed.kxtests")));
  m_doc.ParseDoc();
  EXPECT_EQ(m_doc.ModuleName(), u"Minimal.dll");
  const auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->Text(), u"Minimal");
  // The count of 1 is the root itself, since no group follows.
  EXPECT_EQ(items[0]->Node()->GetTotalDescendents(), 1u);
  EXPECT_TRUE(m_runner.InitNodes().empty());
}

TEST_F(DocumentTest, ANewParseForgetsThePreviousSuite) {
  ASSERT_TRUE(m_doc.ValidateDoc(FixturePath("full_vocabulary.kxtests")));
  m_doc.ParseDoc();
  // This suite stops after Variables and has neither InitGroup nor groups. Whatever else is found
  // afterwards could only be left over from the fixture loaded first.
  Load(Suite("<Variables><Local name=\"Only\" type=\"BYTE\"/></Variables>", "dll=\"B.dll\" name=\"B\""));
  EXPECT_EQ(Items().size(), 1u);
  EXPECT_TRUE(m_runner.InitNodes().empty());
  // The variable list is reached through static calls and does not belong to the document, so the
  // parser has to empty it at the start of a suite. Without that, names from an earlier suite
  // would still resolve.
  EXPECT_FALSE(CVariableList::VariableExists(u"Total"));
  EXPECT_TRUE(CVariableList::VariableExists(u"Only"));
  // Texts of the earlier suite are not shown for this one.
  EXPECT_EQ(m_doc.ToolTip(), u"");
  EXPECT_EQ(m_runner.GetTooltipText(), u"");
  EXPECT_EQ(m_runner.GetDLLLoadErrorText(), u"");
  EXPECT_FALSE(m_runner.SuiteContainsTest());
}

// --- every reader message ------------------------------------------------------------

struct MessageCase {
  // A short label that is printed when the case fails, since the generated test names carry just
  // an index.
  const char* what;
  std::string xml;
  // Compared as a whole, including the double spaces between sentences, so any change of wording
  // in the reader must be repeated here.
  std::string message;
  bool lax;  // the suite schema already refuses the file
};

// Joins the fixture with a parameter, so each table row runs with its own temporary folder, runner
// and documents.
class ReaderMessageTest : public DocumentTest, public testing::WithParamInterface<MessageCase> {};

TEST_P(ReaderMessageTest, ReportsTheReadersMessage) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(ParseError(c.xml, c.lax), c.message) << c.what;
  if (c.lax) {
    // The second half of a lax case: the strict document must refuse the same file. Should the
    // schema one day accept it, this fails, and the row should then be run with lax set to false.
    EXPECT_FALSE(m_doc.ValidateDoc(N(Write(c.xml)))) << c.what << ": the suite schema should refuse it";
  }
}

// The operator is spelled in capitals, which the reader does not know. Where the comparison stands
// decides when this shows: inside And it is refused while reading, directly under Condition it is
// read and fails when evaluated.
const std::string kBadOp = "<Comparison operator=\"GT\"><Value value=\"1\"/><Value value=\"1\"/></Comparison>";

// The expectation in a message depends on how far the reader has come. Variables straight after
// InitGroup gives "Expecting 'Group'", while a stray element after a group gives "Expecting
// 'Group' or 'ExitGroup'". An empty library attribute counts as absent, and header elements may be
// left out but not swapped. The comment between the two ExitGroup elements is passed over, so the
// second ExitGroup is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Root, ReaderMessageTest,
    testing::Values(
        MessageCase{"root", "<?xml version=\"1.0\"?><Group xmlns=\"" + kNs + "\"/>",
                    "Unexpected root element 'Group'.  Expecting 'TestSuite'.", false},
        MessageCase{"no module", Suite(kHead, "name=\"S\" library=\"\""),
                    "Missing attribute: TestSuite must have a 'library' or 'dll' attribute.", false},
        MessageCase{"no name", Suite(kHead, "dll=\"D.dll\""), "TestSuite missing required name attribute.", false},
        MessageCase{"header order", Suite("<Tooltip>t</Tooltip><Version>1</Version>" + kHead),
                    "Unexpected element 'Version'.  Expecting 'Variables'.", false},
        MessageCase{"init missing", Suite("<Variables/><Group/>"),
                    "Unexpected element 'Group'.  Expecting 'InitGroup'.", false},
        MessageCase{"exit first", Suite(kHead + "<ExitGroup/>"),
                    "Unexpected element 'ExitGroup'.  There must be at least one 'Group' before 'ExitGroup'.", false},
        MessageCase{"after exit", Suite(kHead + "<Group/><ExitGroup/><!-- c --><ExitGroup/>"),
                    "Unexpected element 'ExitGroup'.  Non-comment item after 'ExitGroup'.", false},
        MessageCase{"no group yet", Suite(kHead + "<Variables/>"),
                    "Unexpected element 'Variables'.  Expecting 'Group'.", false},
        MessageCase{"after a group", Suite(kHead + "<Group/><Tooltip/>"),
                    "Unexpected element 'Tooltip'.  Expecting 'Group' or 'ExitGroup'.", false},
        MessageCase{"init content", Suite("<Variables/><InitGroup><Group/></InitGroup>"),
                    "Unexpected element 'Group'.  Expecting 'Set', 'InfoPopup', 'BooleanPopup' or 'Function'.", false},
        MessageCase{"exit content", Suite(kHead + "<Group/><ExitGroup><Value/></ExitGroup>"),
                    "Unexpected element 'Value'.  Expecting 'Set', 'InfoPopup', 'BooleanPopup' or 'Function'.",
                    false},
        MessageCase{"unknown element", Suite(kHead + "<Step/>"), "Unexpected element 'Step'.  Expecting 'Group'.",
                    true}));

// A function accepts one Condition, and a second is reported as an element where a Parameter was
// due. This differs from a group, where a later Condition replaces the earlier one without an
// error.
INSTANTIATE_TEST_SUITE_P(
    GroupsAndFunctions, ReaderMessageTest,
    testing::Values(
        MessageCase{"group child", InGroup("<Function name=\"A\"/><Variables/>"),
                    "Unexpected element 'Variables'.  Expecting 'NextIteration', 'Condition', 'LoopTerminate', "
                    "'Group', 'Set', 'InfoPopup', 'BooleanPopup' or 'Function'.",
                    false},
        MessageCase{"two conditions", InGroup("<Function name=\"F\"><Condition/><Condition/></Function>"),
                    "Unexpected element 'Condition'.  Expecting 'Parameter'.", false},
        MessageCase{"function child", InGroup("<Function name=\"F\"><Value/></Function>"),
                    "Unexpected element 'Value'.  Expecting 'Parameter'.", false}));

// What the engine can know of a test function's parameters is the suite's
// word: a passing it does not know (taken for by reference before) and one
// export taking a parameter by reference at one
// call and by value at another (the value would be written through as an
// address) refuse the file.
INSTANTIATE_TEST_SUITE_P(
    ParameterPassing, ReaderMessageTest,
    testing::Values(
        MessageCase{"passing unknown",
                    InGroup("<Function name=\"F\"><Parameter type=\"BYTE\" value=\"1\" passed=\"ByVal\"/></Function>"),
                    "Function 'F', parameter 1: passed is 'ByVal', expecting 'byVal' or 'byRef'.", false},
        MessageCase{"passing missing",
                    InGroup("<Function name=\"F\"><Parameter type=\"LONG\" value=\"1\" passed=\"byVal\"/>"
                            "<Parameter type=\"LONG\" value=\"1\"/></Function>"),
                    "Function 'F', parameter 2: passed is '', expecting 'byVal' or 'byRef'.", false},
        MessageCase{"pointer by value",
                    InGroup("<Function name=\"Start\"><Parameter type=\"PVOID\" value=\"C\" passed=\"byRef\"/></Function>"
                            "<Function name=\"Start\"><Parameter type=\"PVOID\" value=\"C\" passed=\"byVal\"/></Function>"),
                    "Function 'Start', parameter 1: passed byVal here and byRef at an earlier call of the same "
                    "function; a pointer parameter passed by value would be written through as an address.",
                    false}));

TEST_F(DocumentTest, OneFunctionMayTakeItsParametersAlikeAtEveryCallAndOthersDifferently) {
  // The second call of Start has one parameter more than the first. That is accepted, because
  // calls are compared position by position: parameter 1 is byVal in both, and parameter 2 has no
  // earlier call to disagree with.
  Load(InGroup("<Function name=\"Start\"><Parameter type=\"PVOID\" value=\"0\" passed=\"byVal\"/></Function>"
               "<Function name=\"Start\"><Parameter type=\"PVOID\" value=\"0\" passed=\"byVal\"/>"
               "<Parameter type=\"BYTE\" value=\"1\" passed=\"byVal\"/></Function>"
               "<Function name=\"Other\"><Parameter type=\"PVOID\" value=\"0\" passed=\"byVal\"/></Function>"));
  // The root, the group and three functions.
  EXPECT_EQ(Items().size(), 5u);
  // Each load starts afresh: what an earlier suite said binds no later one.
  Load(InGroup("<Function name=\"Start\"><Parameter type=\"LONG\" value=\"1\" passed=\"byRef\"/></Function>"));
}

// A type the engine does not know is no reason to refuse the suite: that
// argument is passed as 0 (see the engine's calls).
TEST_F(DocumentTest, AParameterOfAnUnknownTypeIsAccepted) {
  // One type the engine has no name for and one that is empty. Both must get through, although an
  // unknown passed value in the same element would refuse the file.
  Load(InGroup("<Function name=\"F\"><Parameter type=\"PUCHAR\" value=\"X\" passed=\"byRef\"/>"
               "<Parameter type=\"\" value=\"1\" passed=\"byVal\"/></Function>"));
  EXPECT_EQ(Items().size(), 3u);
}

// Comments do not count as operands, so a comparison with one Value and a comment still lacks its
// second argument. A Condition holding just a comment is not the same as an empty one: it gets the
// "more than one expression" message, whereas the empty one loads. The last case nests an error
// four elements deep, under LoopTerminate, Not, Or and And, to show that it comes out unchanged.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ReaderMessageTest,
    testing::Values(
        MessageCase{"two expressions", InGroup("<Condition>" + kTrue + kTrue + "</Condition>"),
                    "Condition with more than one expression.", false},
        MessageCase{"only a comment", InGroup("<Condition><!-- c --></Condition>"),
                    "Condition with more than one expression.", false},
        MessageCase{"condition child", InGroup("<Condition><Value/></Condition>"),
                    "Unexpected element 'Value'.  Expecting 'Comparison' or a boolean operator ('And', 'Or', 'Not').",
                    false},
        MessageCase{"empty comparison", InGroup("<Condition><Comparison operator=\"eq\"/></Condition>"),
                    "Comparison operator must take arguments.", false},
        MessageCase{"one operand", InGroup("<Condition><Comparison operator=\"eq\"><Value/><!-- c --></Comparison></Condition>"),
                    "Comparison operator must take two arguments.", false},
        MessageCase{"operand kind", InGroup("<Condition><Comparison operator=\"eq\"><Value/><Not/></Comparison></Condition>"),
                    "Unexpected element 'Not'.  Expecting arithmetic expression", false},
        MessageCase{"empty not", InGroup("<Condition><Not/></Condition>"), "Unary operator must take an argument.", false},
        MessageCase{"not of two", InGroup("<Condition><Not>" + kTrue + kTrue + "</Not></Condition>"),
                    "Unary operator with more than one parameter.", false},
        MessageCase{"empty or", InGroup("<Condition><Or/></Condition>"), "Binary operator with zero parameters.", false},
        MessageCase{"and of one", InGroup("<Condition><And>" + kTrue + "<!-- c --></And></Condition>"),
                    "Binary operator must take at least two parameters.", false},
        MessageCase{"operator inside And", InGroup("<Condition><And>" + kTrue + kBadOp + "</And></Condition>"),
                    "Invalid Comparison operator: GT", false},
        MessageCase{"operand of And", InGroup("<Condition><And>" + kTrue + "<Value/></And></Condition>"),
                    "Unexpected element 'Value'.  Expecting boolean operator", false},
        MessageCase{"deep failure", InGroup("<LoopTerminate><Not><Or>" + kTrue + "<And>" + kTrue +
                                            "<Expression/></And></Or></Not></LoopTerminate>"),
                    "Unexpected element 'Expression'.  Expecting boolean operator", false}));

// As with conditions, a NextIteration that holds just a comment gets the message for more than one
// expression, while an empty NextIteration loads and yields 0.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, ReaderMessageTest,
    testing::Values(
        MessageCase{"expression child",
                    InGroup("<NextIteration><Expression operator=\"add\"><Value/>" + kTrue + "</Expression></NextIteration>"),
                    "Unexpected element 'Comparison'.  Expecting 'Expression' or 'Value'.", false},
        MessageCase{"two next values", InGroup("<NextIteration><Value/><Value/></NextIteration>"),
                    "NextIterator with more than one expression.", false},
        MessageCase{"next of a comment", InGroup("<NextIteration><!-- c --></NextIteration>"),
                    "NextIterator with more than one expression.", false},
        MessageCase{"next child", InGroup("<NextIteration>" + kTrue + "</NextIteration>"),
                    "Unexpected element 'Comparison'.  Expecting 'Expression' or 'Value'.", false}));

// Most rows on Set and popups declare v through InGroup's second argument, so the row reaches the
// error it is about and not "Variable does not exist". A BooleanPopup without a variable attribute
// looks up the empty name, hence the message that ends after its colon. Local and Define share one
// set of names, and type names are matched by case: LONG is known, long is not.
INSTANTIATE_TEST_SUITE_P(
    ActionsAndVariables, ReaderMessageTest,
    testing::Values(
        MessageCase{"two arithmetic", InGroup("<Set variable=\"v\"><Value/><Expression/></Set>", "<Local name=\"v\" type=\"LONG\"/>"),
                    "Multiple arithmetic expressions for a single element are not allowed.", false},
        MessageCase{"two conditions", InGroup("<Set variable=\"v\"><Condition/><Value/><Condition/></Set>",
                                              "<Local name=\"v\" type=\"LONG\"/>"),
                    "Multiple conditions for a single element are not allowed.", false},
        MessageCase{"set child", InGroup("<Set variable=\"v\"><InfoPopup/></Set>", "<Local name=\"v\" type=\"LONG\"/>"),
                    "Unexpected element 'InfoPopup'.  Expecting 'Expression' or 'Value'.", false},
        MessageCase{"set of nothing", InGroup("<Set variable=\"nope\"><Value value=\"1\"/></Set>"),
                    "Variable does not exist:  nope", false},
        MessageCase{"set without value", InGroup("<Set variable=\"v\"><Condition/></Set>", "<Local name=\"v\" type=\"LONG\"/>"),
                    "Set of variable 'v' has no 'Expression' or 'Value' child.", false},
        MessageCase{"popup conditions", InGroup("<InfoPopup><Condition/><Condition/></InfoPopup>"),
                    "Unexpected element 'Condition'.  Only one 'Condition' is allowed.", false},
        MessageCase{"popup child", InGroup("<BooleanPopup variable=\"v\"><Value/></BooleanPopup>", "<Local name=\"v\" type=\"BOOL\"/>"),
                    "Unexpected element 'Value'.  Expecting 'Condition'.", false},
        MessageCase{"popup variable", InGroup("<BooleanPopup text=\"?\"/>"), "Variable does not exist:  ", false},
        MessageCase{"variables child", Suite("<Variables><Local name=\"a\" type=\"BYTE\"/><Group/></Variables>"),
                    "Unexpected element 'Group'.  Expecting 'Local' or 'Define'.", false},
        MessageCase{"lower-case local", Suite("<Variables><local name=\"a\" type=\"BYTE\"/></Variables>"),
                    "Unexpected element 'local'.  Expecting 'Local' or 'Define'.", true},
        MessageCase{"duplicate", Suite("<Variables><Local name=\"a\" type=\"BYTE\"/><Define name=\"a\" type=\"LONG\"/></Variables>"),
                    "Variable already exists:  a", false},
        MessageCase{"variable type", Suite("<Variables><Local name=\"a\" type=\"long\"/></Variables>"),
                    "Unrecognized Variable Type: long", false},
        MessageCase{"KXconfig", Suite("<Variables><Local name=\"a\" type=\"LONG\" KXconfig=\"BOGUS\"/></Variables>"),
                    "Invalid test suite special configuration variable type: BOGUS", false}));

TEST_F(DocumentTest, NonElementNodesWhereAnElementMustStandAreInvalidPointers) {
  // Places where the reader needs an element and finds a comment, the end of the children, text or
  // a processing instruction. A comment is passed over in many places, but not between Tooltip and
  // DllLoadError, which is the first case.
  const std::string cases[] = {
      Suite("<Version>1</Version><Tooltip>t</Tooltip><!-- c --><DllLoadError>e</DllLoadError>" + kHead),
      Suite("<Version>1</Version>"),
      Suite("<Variables/><InitGroup>text</InitGroup>"),
      InGroup("<Function name=\"A\"/>stray text"),
      InGroup("<Condition><?pi x?></Condition>"),
  };
  for (const std::string& xml : cases) {
    // The lax document is needed because the suite schema refuses some of these files, and they
    // would then never reach ParseDoc.
    ASSERT_TRUE(m_lax.ValidateDoc(N(Write(xml))));
    try {
      m_lax.ParseDoc();
      // Without this line a parse that throws nothing would pass unnoticed. ADD_FAILURE does not
      // leave the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << xml;
    } catch (const KXComError& error) {
      // These failures arrive as a KXComError with a pointer code and not as a
      // CTestSuiteException, so a caller that handles just the latter would miss them.
      EXPECT_EQ(error.Error(), KX_E_POINTER) << xml;
      EXPECT_THAT(error.ErrorMessage(), HasSubstr("where")) << xml;
    }
  }
  // Text inside an element that holds elements never passes the suite schema.
  EXPECT_FALSE(m_doc.ValidateDoc(N(Write(InGroup("<Function name=\"A\"/>stray text")))));
}

// --- structure ------------------------------------------------------------------------

TEST_F(DocumentTest, RootChildrenMayEndAfterAnyCompleteItem) {
  // A root with no elements at all is accepted once its module and name are there; the tree then
  // holds just the root.
  Load(Suite("<!-- only comments --><!-- more -->"));
  EXPECT_EQ(Items().size(), 1u);
  Load(Suite("<!-- c --><Version/><Tooltip>tip</Tooltip><DllLoadError>why</DllLoadError><Variables/><!-- c -->"));
  EXPECT_EQ(m_doc.ToolTip(), u"tip");
  EXPECT_EQ(m_runner.GetDLLLoadErrorText(), u"why");
  Load(Suite(kHead));
  EXPECT_EQ(Items()[0]->Node()->GetTotalDescendents(), 1u);
  // The empty library does not hide the dll attribute, which supplies the module name. The label
  // is shown in the tree in preference to the name.
  Load(Suite(kHead + "<Group/><ExitGroup/><!-- trailing -->", "library=\"\" dll=\"D.dll\" name=\"S\" label=\"Shown\""));
  EXPECT_EQ(m_doc.ModuleName(), u"D.dll");
  EXPECT_EQ(Items()[0]->Text(), u"Shown");
}

TEST_F(DocumentTest, ErrorsLeaveWhatWasReadBefore) {
  // The module name reaches the runner before the missing name is noticed.
  EXPECT_EQ(ParseError(Suite(kHead, "dll=\"Early.dll\"")), "TestSuite missing required name attribute.");
  EXPECT_EQ(m_runner.GetDLLName(), u"Early.dll");
  // A group whose third child is wrong stays in the tree with its first two.
  ParseError(InGroup("<Function name=\"A\"/><Function name=\"B\"/><Tooltip/>"));
  const auto items = Items();
  // The root, the group, A and B. Nodes are added to the tree as they are read and are not taken
  // back when a later sibling fails, so after an exception the runner holds part of a suite.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3]->Text(), u"B");
}

TEST_F(DocumentTest, CountsAndPlacesOfNodes) {
  Load(Suite(kHead +
             "<Group name=\"Outer\"><Function name=\"A\"/><Group name=\"Inner\"><Function name=\"B\"/>"
             "<Function name=\"C\"/></Group></Group><Group name=\"Empty\"/>"
             "<ExitGroup><Function name=\"Close\"/><InfoPopup/></ExitGroup>"));
  const auto items = Items();
  // Walking order is root, Outer, A, Inner, B, C, Empty. The two ExitGroup entries are missing
  // from it because they are kept in the runner's own list, and they do not add to the root's
  // count either.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0]->Node()->GetTotalDescendents(), 7u);  // 1 + 5 + 1
  // Outer itself, A, and Inner with its two functions: 1 + 1 + 3.
  EXPECT_EQ(items[1]->Node()->GetTotalDescendents(), 5u);
  EXPECT_EQ(items[3]->Node()->GetTotalDescendents(), 3u);
  EXPECT_EQ(items[6]->Node()->GetTotalDescendents(), 1u);
  EXPECT_EQ(items[3]->Node()->ParentNode(), items[1]->Node());
  ASSERT_EQ(m_runner.ExitNodes().size(), 2u);
  EXPECT_EQ(m_runner.ExitNodes()[1]->GetType(), u"InfoPopup");
}

TEST_F(DocumentTest, TheParameterLimitCountsEveryChildNode) {
  std::string parameters;
  // Twenty-five is the highest number of child nodes a function may have.
  for (int i = 0; i < 25; ++i) parameters += "<Parameter type=\"LONG\" value=\"" + std::to_string(i) + "\" passed=\"byVal\"/>";
  Load(InGroup("<Function name=\"Many\">" + parameters + "</Function>"));
  EXPECT_EQ(dynamic_cast<const CFunctionNodeInfo*>(Items()[2]->Node())->Parameters().size(), 25u);

  // The condition, the comment and 24 parameters make 26 child nodes, one above the limit,
  // although the parameters alone would fit. These parameters have no passed attribute, yet the
  // message is about the number, so the count is checked before the passing is.
  std::string crowded = "<Condition>" + kTrue + "</Condition><!-- a comment -->";
  for (int i = 0; i < 24; ++i) crowded += "<Parameter type=\"LONG\" value=\"1\"/>";
  EXPECT_EQ(ParseError(InGroup("<Function name=\"Crowded\">" + crowded + "</Function>")),
            "Function has too many parameters: Crowded");
}

TEST_F(DocumentTest, ALaterConditionReplacesAnEarlierOneAnywhereInTheGroup) {
  const std::string falseCondition =
      "<Condition><Comparison operator=\"eq\"><Value value=\"1\"/><Value value=\"2\"/></Comparison></Condition>";
  // The first condition is false and the second true, with a function between them. The group must
  // end up with the second.
  Load(InGroup(falseCondition + "<Function name=\"A\"/><Condition>" + kTrue + "</Condition>"));
  EXPECT_TRUE(Items()[1]->Node()->Condition());
  // The condition stands after the function and still becomes the group's own, so the order of
  // children does not matter here.
  Load(InGroup("<Function name=\"A\"/>" + falseCondition));
  EXPECT_FALSE(Items()[1]->Node()->Condition());
  // A condition whose operator is wrong at top level is read, and fails when it is evaluated.
  Load(InGroup("<Condition>" + kBadOp + "</Condition>"));
  EXPECT_EQ(MessageOf<KXParseTreeException>([&] { Items()[1]->Node()->Condition(); }),
            "Invalid comparison operator:  GT");
  // An empty Condition is not the same as none. The group has a condition, and evaluating it
  // throws.
  Load(InGroup("<Condition/>"));
  EXPECT_EQ(MessageOf<KXParseTreeException>([&] { Items()[1]->Node()->Condition(); }),
            "Invalid comparison operator:  ");
}

TEST_F(DocumentTest, ActionsAreShownOnlyInGroups) {
  Load(Suite("<Variables><Local name=\"v\" type=\"BYTE\"/></Variables>"
             "<InitGroup><Set variable=\"v\"><Value value=\"1\"/></Set></InitGroup>"
             "<Group><Set variable=\"v\" name=\"Named\"><Condition>" + kTrue + "</Condition><Value value=\"2\"/></Set>"
             "<Set variable=\"v\"><Expression operator=\"add\"><Value value=\"v\"/><Value value=\"1\"/></Expression></Set>"
             "<InfoPopup><!-- only a comment --></InfoPopup><BooleanPopup variable=\"v\" label=\"Ask\"/></Group>"));
  const auto items = Items();
  // The root, the group and its four actions. The Set inside InitGroup is found in InitNodes
  // instead.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[1]->Node()->GetTotalDescendents(), 5u);
  // The four texts show the choice of what is displayed: a name or label if the element has one,
  // otherwise the type of the action.
  EXPECT_EQ(items[2]->Text(), u"Named");
  EXPECT_EQ(items[3]->Text(), u"Set");
  EXPECT_EQ(items[4]->Text(), u"InfoPopup");
  EXPECT_EQ(items[5]->Text(), u"Ask");
  const auto* set = dynamic_cast<const CSetNodeInfo*>(items[3]->Node());
  ASSERT_NE(set, nullptr);
  // The node points at the stored variable and not at a copy, so a value set during the run
  // reaches what other nodes read.
  EXPECT_EQ(set->Variable(), &CVariableList::GetVariable(u"v"));
  // Loading runs no action: v still has its starting value 0 although InitGroup sets it to 1, and
  // so v + 1 gives 1 and not 2.
  EXPECT_EQ(set->Expression()->Execute(), 1u);
  ASSERT_EQ(m_runner.InitNodes().size(), 1u);
}

TEST_F(DocumentTest, ArithmeticReadsIntoTheTreeTheRunEvaluates) {
  // The operands of sub are taken from left to right and the comment among them is skipped. With n
  // = 3 this is 10 - (2 * 3) - 0 = 4, where the 0 comes from the Expression without children.
  Load(InGroup("<NextIteration><Expression operator=\"sub\"><Value value=\"10\"/><!-- c -->"
               "<Expression operator=\"mul\"><Value value=\"2\"/><Value value=\"n\"/></Expression>"
               "<Expression operator=\"Whatever\"/></Expression></NextIteration>",
               "<Local name=\"n\" type=\"SHORT\" value=\"3\"/>"));
  const auto* group = dynamic_cast<const CGroupNodeInfo*>(Items()[1]->Node());
  ASSERT_NE(group, nullptr);
  // An Expression without children is a leaf whose text is its operator: 0.
  EXPECT_EQ(group->NextIteration()->Execute(), 4u);
  Load(InGroup("<NextIteration/>"));
  EXPECT_EQ(dynamic_cast<const CGroupNodeInfo*>(Items()[1]->Node())->NextIteration()->Execute(), 0u);
  // The division is read without complaint, since operands may be variables whose values are known
  // just at run time. The error comes from Execute.
  Load(InGroup("<NextIteration><Expression operator=\"div\"><Value value=\"1\"/><Value value=\"0\"/></Expression>"
               "</NextIteration>"));
  EXPECT_EQ(MessageOf<KXParseTreeException>(
                [&] { dynamic_cast<const CGroupNodeInfo*>(Items()[1]->Node())->NextIteration()->Execute(); }),
            "Division by zero in operator 'div'.");
}

TEST_F(DocumentTest, VariablesElement) {
  Load(Suite("<Variables><!-- c --><Local name=\"l\" type=\"LONG\"/><Define name=\"d\" type=\"BYTE\"/>"
             "<Local name=\"Mode\" type=\"BOOL\" value=\"1\" KXconfig=\"PROMPT_FOR_PARAMS\"/></Variables>"));
  // A variable declared without a value starts at 0.
  EXPECT_EQ(CVariableList::GetLong(u"l"), 0u);
  EXPECT_EQ(CVariableList::GetByte(u"d"), 0u);
  EXPECT_TRUE(CAppState::SupportsPromptStateChange());
  // The next suite switches the prompt choice off again unless it declares it.
  Load(Suite("<Variables><!-- nothing --></Variables>"));
  EXPECT_FALSE(CAppState::SupportsPromptStateChange());
  EXPECT_FALSE(CVariableList::VariableExists(u"l"));
}

// A DEBUG_MODE variable sets the run type while the suite is read; a run
// type the operator chose for this file wins once every variable is read.
TEST_F(DocumentTest, TheOperatorsRunTypeWinsOverADebugModeVariable) {
  // The debug variable stands before another one on purpose. The operator's choice must hold after
  // the last variable has been read, not merely at the moment the debug variable is met.
  const std::string xml = Suite("<Variables><Define name=\"dbg\" type=\"BOOL\" value=\"1\" KXconfig=\"DEBUG_MODE\"/>"
                                "<Local name=\"after\" type=\"BYTE\"/></Variables>");
  Load(xml);
  EXPECT_EQ(CAppState::GetRunType(), RUN_TYPE_DEBUG);
  // The same file name that Write uses by default, so the run type chosen on the next line applies
  // to the suite loaded after it.
  m_runner.SetCurrentXMLFileName(u"suite.kxtests");
  m_runner.SetDebugMode(RUN_TYPE_COMPLIANCE);
  Load(xml);
  EXPECT_EQ(CAppState::GetRunType(), RUN_TYPE_COMPLIANCE);
}

// The iteration attributes reach the group node as written; the node reads
// them afresh whenever the group starts.
struct IterationCase {
  // Placed as it is into the Group start tag, next to its name.
  const char* attributes;
  bool countUp;
  bool strict;
  // This and the two fields below are the numbers the group gives after InitIteration, not the
  // texts of the attributes.
  uint32_t from;
  uint32_t to;
  uint32_t interval;
};

class IterationAttributeTest : public DocumentTest, public testing::WithParamInterface<IterationCase> {};

TEST_P(IterationAttributeTest, ReachTheGroupNode) {
  const IterationCase& c = GetParam();
  // Limit and i are declared for the row that uses a variable as its upper bound and names an
  // iterator. The other rows ignore them.
  Load(Suite("<Variables><Define name=\"Limit\" type=\"LONG\" value=\"6\"/><Local name=\"i\" type=\"SHORT\"/>"
             "</Variables><InitGroup/><Group name=\"G\" " + std::string(c.attributes) + "/>"));
  auto* group = dynamic_cast<CGroupNodeInfo*>(Items()[1]->Node());
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->CountUp(), c.countUp) << c.attributes;
  EXPECT_EQ(group->StrictBreak(), c.strict) << c.attributes;
  // From, To and Interval are worked out by this call, so it must come before they are read. The
  // direction and the kind of break are available without it.
  group->InitIteration();
  EXPECT_EQ(group->From(), c.from) << c.attributes;
  EXPECT_EQ(group->To(), c.to) << c.attributes;
  EXPECT_EQ(group->Interval(), c.interval) << c.attributes;
}

// Without a to attribute the end follows from the start: one step beyond it for a strict break (3
// gives 4, or 2 when counting down) and the start itself for NonStrict (3 gives 3). The attribute
// values are matched by case, so decr and nonstrict fall back to counting up with a strict break.
// An end that lies before the start when counting up is moved to the start: from 5 to 2 becomes 5
// to 5. The interval may be written in hexadecimal.
INSTANTIATE_TEST_SUITE_P(
    Table, IterationAttributeTest,
    testing::Values(IterationCase{"", true, true, 0, 1, 1},
                    IterationCase{"from=\"3\"", true, true, 3, 4, 1},
                    IterationCase{"from=\"3\" breakConditionType=\"NonStrict\"", true, false, 3, 3, 1},
                    IterationCase{"from=\"3\" iterType=\"Decr\"", false, true, 3, 2, 1},
                    IterationCase{"from=\"3\" iterType=\"decr\" breakConditionType=\"nonstrict\"", true, true, 3, 4, 1},
                    IterationCase{"from=\"1\" to=\"Limit\" interval=\"0x2\" iterator=\"i\"", true, true, 1, 6, 2},
                    IterationCase{"from=\"5\" to=\"2\"", true, true, 5, 5, 1}));

// --- admission, filters, tooltip --------------------------------------------------------

struct AdmissionCase {
  const char* attributes;
  bool admitted;
};

class AdmissionTest : public DocumentTest, public testing::WithParamInterface<AdmissionCase> {};

TEST_P(AdmissionTest, AlwaysLoadAndProducts) {
  const std::u16string path = Write(Suite(kHead, std::string("library=\"M.dll\" name=\"S\" ") + GetParam().attributes));
  // The product is given with spaces and mixed case, so each admitted row with a products list
  // also shows that both sides are trimmed and compared without regard to case.
  EXPECT_EQ(m_doc.CanLoadDoc(path.c_str(), u" USB2kx ", false), GetParam().admitted) << GetParam().attributes;
  EXPECT_TRUE(m_doc.CanLoadDoc(path.c_str(), u"other", true));  // load-all reads no attribute
  // Being turned away by the products list is an ordinary answer and not an error, so no reason is
  // recorded for it.
  EXPECT_TRUE(m_doc.AdmissionError().empty());
}

// Blank products admit any product as if the attribute were absent, but ";;" is a list with
// nothing in it that can match, so it admits none. For alwaysload, the word true in any case and
// numbers other than zero count as yes, including 0x10 and a negative number with spaces around
// it; other words, yes among them, do not. A false alwaysload does not shut out a product that is
// listed.
INSTANTIATE_TEST_SUITE_P(
    Table, AdmissionTest,
    testing::Values(AdmissionCase{"", true}, AdmissionCase{"products=\"  \"", true},
                    AdmissionCase{"products=\"USB3KX ; USB2KX\"", true}, AdmissionCase{"products=\"USB3KX\"", false},
                    AdmissionCase{"products=\";;usb2kx;\"", true}, AdmissionCase{"products=\";;\"", false},
                    AdmissionCase{"products=\"usb2kx;x\" alwaysload=\"0\"", true},
                    AdmissionCase{"products=\"USB3KX\" alwaysload=\"TRUE\"", true},
                    AdmissionCase{"products=\"USB3KX\" alwaysload=\"0x10\"", true},
                    AdmissionCase{"products=\"USB3KX\" alwaysload=\" -1 \"", true},
                    AdmissionCase{"products=\"USB3KX\" alwaysload=\"0\"", false},
                    AdmissionCase{"products=\"USB3KX\" alwaysload=\"false\"", false},
                    AdmissionCase{"products=\"USB3KX\" alwaysload=\"NULL\"", false},
                    AdmissionCase{"products=\"USB3KX\" alwaysload=\"yes\"", false}));

TEST_F(DocumentTest, AProductHoldingASeparatorIsLookedUpWhole) {
  // The list is split into a and b, while the product asked for is never split. The product "a;b"
  // therefore equals neither entry, and B matches the second one.
  const std::u16string path = Write(Suite(kHead, "library=\"M.dll\" name=\"S\" products=\"a;b\""));
  EXPECT_FALSE(m_doc.CanLoadDoc(path.c_str(), u"a;b", false));
  EXPECT_TRUE(m_doc.CanLoadDoc(path.c_str(), u"B", false));
}

// A suite whose admission cannot be decided is not listed, and says why.
TEST_F(DocumentTest, UndecidableAdmissionIsRefusedWithItsReason) {
  const std::u16string path = Write("<?xml version=\"1.0\"?><Group xmlns=\"" + kNs + "\"/>");
  EXPECT_FALSE(m_doc.CanLoadDoc(path.c_str(), u"usb2kx", false));
  EXPECT_EQ(N(m_doc.AdmissionError()), "Unexpected root element 'Group'.  Expecting 'TestSuite'.");
  // The reason goes to the output as well as to AdmissionError, so it can be seen even if the
  // caller just looks at the returned answer.
  EXPECT_THAT(TakeOutput(), HasSubstr("is not listed: Unexpected root element 'Group'"));
  EXPECT_EQ(m_doc.DOMError(), nullptr);  // no stale parse error

  // A file that cannot be parsed reports through DOMError and leaves AdmissionError empty, the
  // reverse of the wrong root above. A caller that wants the reason for a refusal has to look at
  // both.
  const std::u16string broken = Write("<TestSuite", "broken.kxtests");
  EXPECT_FALSE(m_doc.CanLoadDoc(broken.c_str(), u"usb2kx", false));
  ASSERT_NE(m_doc.DOMError(), nullptr);  // the parse error stays for the caller
  EXPECT_TRUE(m_doc.AdmissionError().empty());
}

TEST_F(DocumentTest, FiltersCompareCategoriesWholeAfterTrimmingAndFolding) {
  KXCustomConfiguration configuration(true);
  // Filters are numbered in the order they are added, after the default filter 0. Video is
  // therefore 1, Mixed 2 and Audio 3, and 4 does not exist.
  configuration.TestSuiteFilters().AddFilter("Video", {"  VIDEO "}, true);
  // The comma does not separate categories. This is one category named "video,audio", which the
  // suite's entries "video" and "uvc" do not equal, so filter 2 refuses the suite.
  configuration.TestSuiteFilters().AddFilter("Mixed", {"video,audio"}, true);
  configuration.TestSuiteFilters().AddFilter("Audio", {"nothing", "audio"}, true);
  CAppState::CustomConfiguration(&configuration);
  const std::u16string video = Write(Suite(kHead, "library=\"M.dll\" name=\"S\" configurations=\"video; uvc\""), "v.kxtests");
  const std::u16string open = Write(Suite(kHead), "open.kxtests");
  EXPECT_TRUE(FilterAllows(&m_doc, video, 1));
  EXPECT_FALSE(FilterAllows(&m_doc, video, 2));
  EXPECT_FALSE(FilterAllows(&m_doc, video, 3));
  EXPECT_TRUE(FilterAllows(&m_doc, open, 3));   // no configurations: every filter
  EXPECT_TRUE(FilterAllows(&m_doc, video, 0));  // the default filter has no categories
  EXPECT_TRUE(FilterAllows(&m_doc, video, 4));  // no such filter
  // Without a document the answer depends on whether the file would have to be read: a filter that
  // does not exist allows it, a filter with categories refuses it.
  EXPECT_TRUE(FilterAllows(nullptr, video, 4));
  EXPECT_FALSE(FilterAllows(nullptr, video, 1));

  // The named file is judged, not whatever was loaded before.
  ASSERT_TRUE(m_doc.ValidateDoc(N(open)));
  EXPECT_FALSE(m_doc.CanFilterDoc(video.c_str(), 3, &configuration));
  ASSERT_TRUE(m_doc.ValidateDoc(N(video)));
  EXPECT_TRUE(m_doc.CanFilterDoc(open.c_str(), 3, &configuration));

  const std::u16string invalid = Write("<TestSuite/>", "invalid.kxtests");  // no namespace: does not validate
  // Asked directly, the document validates the file even for the default filter, and refuses one
  // that does not validate.
  EXPECT_FALSE(m_doc.CanFilterDoc(invalid.c_str(), 0, &configuration));
  EXPECT_FALSE(m_doc.CanFilterDoc(invalid.c_str(), 1, &configuration));
  const std::u16string wrongRoot = Write("<?xml version=\"1.0\"?><Group xmlns=\"" + kNs + "\"/>", "root.kxtests");
  // The wrong root passes validation and fails when its attributes are wanted. The exception
  // reaches the caller and is not turned into a refusal.
  EXPECT_EQ(MessageOf<CTestSuiteException>([&] { FilterAllows(&m_doc, wrongRoot, 1); }),
            "Unexpected root element 'Group'.  Expecting 'TestSuite'.");
  // The default filter is answered before the root is looked at, so the same file that throws for
  // filter 1 is allowed here.
  EXPECT_TRUE(FilterAllows(&m_doc, wrongRoot, 0));
}

TEST_F(DocumentTest, TooltipIsTheRootsFirstTooltipChild) {
  // The path returned by Write is a temporary that lives until the end of the whole expression, so
  // its c_str() stays valid during the call.
  EXPECT_EQ(m_doc.GetTooltip(Write(Suite("<!-- a --><!-- b --><Tooltip>After comments</Tooltip>" + kHead)).c_str()),
            u"After comments");
  // A Tooltip further down in a group is not taken for the suite's own.
  EXPECT_EQ(m_doc.GetTooltip(Write(Suite(kHead + "<Group><Tooltip>deep</Tooltip></Group>")).c_str()), u"");
  // Comments before the Tooltip are skipped, but a processing instruction in the same place ends
  // the search with an empty text.
  EXPECT_EQ(m_doc.GetTooltip(Write(Suite("<?pi x?><Tooltip>t</Tooltip>" + kHead)).c_str()), u"");
  // A file that cannot be parsed gives an empty tooltip and no exception.
  EXPECT_EQ(m_doc.GetTooltip(Write("not xml").c_str()), u"");
}

// --- hostile files --------------------------------------------------------------------------

TEST_F(DocumentTest, HostileFilesGiveAClearErrorAndNoCrash) {
  std::string deep;
  // Five thousand nested groups, properly closed, so the refusal below is about depth and not
  // about broken markup.
  for (int i = 0; i < 5000; ++i) deep += "<Group>";
  for (int i = 0; i < 5000; ++i) deep += "</Group>";
  EXPECT_FALSE(m_doc.ValidateDoc(N(Write(Suite(kHead + deep)))));
  ASSERT_NE(m_doc.DOMError(), nullptr);
  EXPECT_FALSE(m_doc.DOMError()->Reason().empty());
  EXPECT_THROW(m_doc.ParseDoc(), CTestSuiteException);  // nothing stays loaded after a failed load

  // An external entity is refused before anything of it is read.
  const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE TestSuite [<!ENTITY x SYSTEM \"/etc/passwd\">]>" +
                               Suite(kHead).substr(std::string("<?xml version=\"1.0\"?>\n").size());
  EXPECT_FALSE(m_doc.ValidateDoc(N(Write(external))));
  // Entities the file declares itself are replaced by their text; ones that
  // grow far beyond the file (each ten of the one before) are refused with
  // the file named, before the expansion costs more than a few times the
  // file's size.
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE TestSuite [\n<!ENTITY a \"aaaaaaaaaa\">";
  // Each entity holds ten references to the one before. With a at 10 characters, b stands for 100,
  // and k, the eleventh, for 10 to the power of 11, all from a file of well under a few kilobytes.
  for (char c = 'b'; c <= 'k'; ++c) {
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) laughs += std::string("&") + static_cast<char>(c - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><TestSuite xmlns=\"" + kNs + "\" library=\"M.dll\" name=\"&k;\"><Variables/></TestSuite>";
  const std::u16string laughsPath = Write(laughs);
  // Tried with and without the suite schema, so that the limit on expansion is known not to depend
  // on schema validation.
  for (CDOMDocTestSuite* doc : {static_cast<CDOMDocTestSuite*>(&m_doc), static_cast<CDOMDocTestSuite*>(&m_lax)}) {
    EXPECT_FALSE(doc->ValidateDoc(N(laughsPath)));
    ASSERT_NE(doc->DOMError(), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(doc->DOMError()->ErrorCode()), KX_E_XML_PARSE);
    EXPECT_EQ(doc->DOMError()->Url(), laughsPath);
  }
  // The counterpart to the refusals above: a small entity declared in the file itself is replaced,
  // and the suite's name becomes "Bench suite".
  Load("<?xml version=\"1.0\"?>\n<!DOCTYPE TestSuite [<!ENTITY who \"Bench\">]>" +
       Suite(kHead + "<Group name=\"G\"/>", "library=\"M.dll\" name=\"&who; suite\"")
           .substr(std::string("<?xml version=\"1.0\"?>\n").size()));
  EXPECT_EQ(N(m_runner.GetLogFileName()), "Bench suite");

  // Numbers far beyond 64 bits are literals like any other.
  Load(Suite("<Variables><Local name=\"huge\" type=\"LONGLONG\" value=\"" + std::string(5000, '9') + "\"/></Variables>"));
  EXPECT_EQ(CVariableList::GetLonglong(u"huge"), ~0ull);
}

}  // namespace
