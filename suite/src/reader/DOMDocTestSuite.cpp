// The suite definition document: admission, filtering, tooltip and the parse
// of the root, the init and exit groups, groups, functions, conditions,
// arithmetic, actions and variables into the runner.
#include <planreader/reader/DOMDocTestSuite.h>

#include <planreader/engine/CallTree.h>
#include <planreader/engine/NodeInfo.h>
#include <planreader/engine/OutputPane.h>
#include <planreader/reader/ParseTree.h>
#include <planreader/reader/Variables.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>
#include <corekit/exceptions.h>
#include <platform/utf.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

using kx::platform::Utf16ToUtf8;
using kx::platform::Utf8ToUtf16;

namespace {

// Decides whether a suite file may be listed, and turns a loaded suite document into nodes,
// condition trees and arithmetic trees for the runner. CanLoadDoc, CanFilterDoc and GetTooltip
// validate the file they are given and look no deeper than the root's children, while ParseDoc
// walks the document already loaded. The methods that hand on nodes share m_nestingDepth, raising
// it on entry and lowering it on normal exit, and it serves as the tree level. Node counts travel
// back up as return values; init and exit entries bypass the tree and add 0. Malformed content
// leaves the walk as an exception.
bool IsWhite(char16_t c) noexcept {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f';
}

// The result is a view into the caller's text, so that text must outlive it.
std::u16string_view Trimmed(std::u16string_view text) noexcept {
  while (!text.empty() && IsWhite(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhite(text.back())) text.remove_suffix(1);
  return text;
}

// Folds the letters A to Z and leaves other characters alone, so accented letters still compare by
// case.
std::u16string Lowered(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& c : lower) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return lower;
}

// The form in which a product or category is looked up in a list.
std::u16string LookupForm(std::u16string_view text) { return Lowered(Trimmed(text)); }

// A ";"-separated list of an attribute (products, configurations): nothing
// when the trimmed text is empty (no restriction), else its lower-cased,
// trimmed pieces; pieces that are empty between separators are dropped.
std::optional<std::vector<std::u16string>> ParseList(std::u16string_view attribute) {
  const std::u16string_view text = Trimmed(attribute);
  // No list and an empty list differ for the callers: blank text means no restriction, while a
  // lone ";" gives a list without entries, which matches nothing.
  if (text.empty()) return std::nullopt;
  const std::u16string lower = Lowered(text);
  std::vector<std::u16string> entries;
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = lower.find(u';', start);
    if (end == std::u16string::npos) end = lower.size();
    // For "A; b;;C" the pieces become "a", "b" and "c". The length is tested before trimming, so a
    // piece made of blanks is kept as an empty entry.
    if (end > start) entries.emplace_back(Trimmed(std::u16string_view(lower).substr(start, end - start)));
    start = end + 1;
  }
  return entries;
}

bool Holds(const std::vector<std::u16string>& list, const std::u16string& value) {
  for (const std::u16string& entry : list) {
    if (entry == value) return true;
  }
  return false;
}

// Just the first argument is folded; the second must already be in lower case.
bool EqualsNoCase(std::u16string_view text, std::u16string_view lowerWord) { return Lowered(text) == lowerWord; }

std::u16string NodeKindText(DOMNodeType type) {
  switch (type) {
    case DOMNodeType::Text: return u"text";
    case DOMNodeType::CDataSection: return u"a CDATA section";
    case DOMNodeType::ProcessingInstruction: return u"a processing instruction";
    case DOMNodeType::EntityReference: return u"an entity reference";
    case DOMNodeType::Comment: return u"a comment";
    default: return u"a node";
  }
}

std::string DescribeError(const std::exception& error) {
  // The handlers catch by the base class, so the cast is what recovers the richer text of a
  // KXComError.
  if (const auto* com = dynamic_cast<const KXComError*>(&error)) return com->MessageOrCode();
  return error.what();
}

}  // namespace

// --- construction and the error exit --------------------------------------------

CDOMDocTestSuite::CDOMDocTestSuite(CCallTree& runner)
    : CDOMDocTestSuite(runner, SchemaList{SchemaEntry{MakeFullSchemaPath(SCHEMA_FILE_NAME), SCHEMA_NAMESPACE}}) {}

CDOMDocTestSuite::CDOMDocTestSuite(CCallTree& runner, const SchemaList& schemas)
    : CDOMDoc(schemas), m_Runner(runner) {}

CDOMDocTestSuite::~CDOMDocTestSuite() = default;

void CDOMDocTestSuite::ThrowTestSuiteException(std::u16string_view message) {
  if (message.empty()) throw CTestSuiteException();
  throw CTestSuiteException(Utf16ToUtf8(message));
}

// Replaces the first "%ls" and inserts the argument as plain text, so percent signs in a suite's
// names are not interpreted. A format without the placeholder is thrown unchanged.
void CDOMDocTestSuite::ThrowTestSuiteException(std::u16string_view format, std::u16string_view argument) {
  if (format.empty()) throw CTestSuiteException();
  std::u16string message(format);
  if (const std::size_t placeholder = message.find(u"%ls"); placeholder != std::u16string::npos) {
    message.replace(placeholder, 3, argument);
  }
  throw CTestSuiteException(Utf16ToUtf8(message));
}

// Accepts the four white space characters of XML, which is narrower than IsWhite. An empty text
// node counts as blank too.
bool CDOMDocTestSuite::IsBlankText(DOMNodePtr node) {
  if (GetNodeType(node) != DOMNodeType::Text) return false;
  for (const char16_t c : GetText(node)) {
    if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') return false;
  }
  return true;
}

// Drops the blank text between tags so that indentation is not taken for content. Comments stay in
// the list in document order but are left out of nonComments, so callers skip them while looping
// and use that count to check how many operands there are.
CDOMDocTestSuite::ChildNodes CDOMDocTestSuite::Children(DOMElementPtr element) {
  ChildNodes children;
  if (!HasChildren(element)) return children;
  CDOMNodeList list;
  int32_t length = 0;
  GetChildList(element, list, length, nullptr);
  children.nodes.reserve(static_cast<size_t>(length));
  for (DOMNodePtr node : list) {
    if (IsBlankText(node)) continue;
    children.nodes.push_back(node);
    if (!IsNodeComment(node)) ++children.nonComments;
  }
  return children;
}

// Turns a missing or wrong node into a KXComError that names the parent. The parent's name is
// looked up just when a message is built, and a null parent appears as "?".
DOMElementPtr CDOMDocTestSuite::AsElement(DOMNodePtr node, DOMElementPtr parent) {
  const auto parentName = [this, parent] {
    return parent != nullptr ? GetElementName(parent) : std::u16string(u"?");
  };
  if (node == nullptr) {
    throw KXComError(KX_E_POINTER,
                     "Element '" + Utf16ToUtf8(parentName()) + "' ends where another element was expected.");
  }
  const DOMNodeType type = GetNodeType(node);
  if (type != DOMNodeType::Element) {
    throw KXComError(KX_E_POINTER, "Element '" + Utf16ToUtf8(parentName()) + "' holds " +
                                       Utf16ToUtf8(NodeKindText(type)) + " where an element was expected.");
  }
  return node;
}

// --- admission, filters, tooltip ---------------------------------------------------

CDOMDocTestSuite::Admission CDOMDocTestSuite::DecideAdmission(const char16_t* product) {
  DOMElementPtr root = GetRootElement();
  if (root == nullptr) ThrowTestSuiteException(u"No suite definition is loaded.");
  if (!ConfirmElementName(root, u"TestSuite")) {
    ThrowTestSuiteException(u"Unexpected root element '%ls'.  Expecting 'TestSuite'.", GetElementName(root));
  }
  // The text is kept in a named variable because the trimmed view below points into it.
  const std::u16string alwaysLoadText = GetAttribute(root, u"alwaysload");
  const std::u16string_view alwaysLoad = Trimmed(alwaysLoadText);
  if (!alwaysLoad.empty()) {
    if (EqualsNoCase(alwaysLoad, u"true")) return Admission::Admit;
    uint64_t number = 0;
    // "true" and non-zero numbers admit the suite whatever the product. "false", "null", 0 and
    // text that is not a number do not refuse it; they leave the decision to the products list.
    if (!EqualsNoCase(alwaysLoad, u"false") && !EqualsNoCase(alwaysLoad, u"null") &&
        StringToUInt64(alwaysLoad, number) && number != 0) {
      return Admission::Admit;
    }
  }
  const std::optional<std::vector<std::u16string>> products = ParseList(GetAttribute(root, u"products"));
  if (!products) return Admission::Admit;
  // Both sides are trimmed and lower-cased: products "Alpha; Beta" admits the product " BETA ". A
  // null product is looked up as an empty name.
  return Holds(*products, LookupForm(product != nullptr ? product : u"")) ? Admission::Admit : Admission::Refuse;
}

bool CDOMDocTestSuite::CanLoadDoc(const char16_t* path, const char16_t* product, bool loadAll) {
  // Cleared first so that an earlier file's reason cannot be taken for this one's. It stays empty
  // when validation returns false or the product is simply not listed.
  m_AdmissionError.clear();
  const std::u16string file(path != nullptr ? path : u"");
  try {
    if (!ValidateDoc(Utf16ToUtf8(file))) return false;
    // loadAll skips the product decision but not the validation.
    if (loadAll) return true;
    return DecideAdmission(product) == Admission::Admit;
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the suite, so it is passed on instead of being
    // recorded as a reason for not listing it.
    FailedLoadCleanup();
    throw;
  } catch (const std::exception& error) {
    // A suite whose admission cannot be decided is not listed, and the
    // operator learns why instead of meeting a suite that fails later.
    FailedLoadCleanup();
    const std::string reason = DescribeError(error);
    m_AdmissionError = Utf8ToUtf16(reason);
    AppendOutputLine(std::string_view("Suite \"" + Utf16ToUtf8(file) + "\" is not listed: " + reason), nullptr);
    return false;
  }
}

bool CDOMDocTestSuite::FilterAdmits(const CFilter& filter) {
  DOMElementPtr root = GetRootElement();
  if (root == nullptr) ThrowTestSuiteException(u"No suite definition is loaded.");
  if (!ConfirmElementName(root, u"TestSuite")) {
    ThrowTestSuiteException(u"Unexpected root element '%ls'.  Expecting 'TestSuite'.", GetElementName(root));
  }
  const std::optional<std::vector<std::u16string>> configurations =
      ParseList(GetAttribute(root, u"configurations"));
  // A suite that names no configurations passes whatever the filter asks for.
  if (!configurations) return true;
  for (const std::string& category : filter.Categories()) {
    // One common entry is enough: configurations "Lab;Field" pass a filter with the category
    // "field".
    if (Holds(*configurations, LookupForm(Utf8ToUtf16(category)))) return true;
  }
  return false;
}

bool CDOMDocTestSuite::CanFilterDoc(const char16_t* path, int32_t filterIndex, KXCustomConfiguration* configuration) {
  const std::string file = Utf16ToUtf8(path != nullptr ? path : u"");
  try {
    const CFilter* filter = nullptr;
    // The sign is tested before the cast, since -1 would otherwise turn into a huge index.
    if (configuration != nullptr && filterIndex >= 0) {
      filter = configuration->TestSuiteFilters().Filter(static_cast<uint64_t>(filterIndex));
    }
    // The named file is judged, whatever was loaded before.
    if (!ValidateDoc(file)) return false;
    // Comes after validation, so an invalid file is refused even when no filter applies.
    if (filter == nullptr || filter->Unrestricted()) return true;
    return FilterAdmits(*filter);
  } catch (const KXComError&) {
    // A KXComError means this file does not pass. Other exceptions travel on to the caller after
    // the same cleanup.
    FailedLoadCleanup();
    return false;
  } catch (...) {
    FailedLoadCleanup();
    throw;
  }
}

std::u16string CDOMDocTestSuite::GetTooltip(const char16_t* path) {
  try {
    if (!ValidateDoc(Utf16ToUtf8(path != nullptr ? path : u""))) return std::u16string();
    DOMElementPtr root = GetRootElement();
    if (root == nullptr) return std::u16string();
    // Looks at the root's direct children and stops at the first Tooltip, so the rest of the suite
    // is not parsed. Without one, or after a KXComError, the result is empty text.
    for (DOMNodePtr child : Children(root).nodes) {
      if (IsNodeComment(child)) continue;
      DOMElementPtr element = AsElement(child, root);
      if (ConfirmElementName(element, u"Tooltip")) return GetText(element);
    }
    return std::u16string();
  } catch (const KXComError&) {
    FailedLoadCleanup();
    return std::u16string();
  } catch (...) {
    FailedLoadCleanup();
    throw;
  }
}

bool FilterAllows(CDOMDocTestSuite* document, const std::u16string& path, int32_t filterIndex) {
  KXCustomConfiguration* configuration = CAppState::CustomConfiguration();
  if (configuration == nullptr) return true;
  const CTestSuiteFilters& filters = configuration->TestSuiteFilters();
  // Without an applicable filter the suite is allowed without being opened. The null document is
  // tested after this, so it leads to a refusal just where a filter has to be applied.
  if (filters.Empty() || filterIndex < 0 || filters.Filter(static_cast<uint64_t>(filterIndex)) == nullptr) {
    return true;
  }
  if (document == nullptr) return false;
  return document->CanFilterDoc(path.c_str(), filterIndex, configuration);
}

// --- the root ----------------------------------------------------------------------

void CDOMDocTestSuite::ResetSuiteTexts() {
  // A suite without Tooltip or DllLoadError must not show the texts of the
  // suite read before it.
  m_ModuleName.clear();
  m_SuiteName.clear();
  m_Tooltip.clear();
  m_Runner.SetTooltipText(std::u16string());
  m_Runner.SetDLLLoadErrorText(std::u16string());
}

bool CDOMDocTestSuite::ParseDoc() {
  // A parse that ended in an exception leaves the depth raised, so it is reset here; otherwise the
  // new root would start at the wrong level.
  m_nestingDepth = 0;
  // Parameter passing is compared between calls within one suite, so the records of the previous
  // suite must go.
  m_ParameterPassing.clear();
  m_Runner.ClearTree();
  ResetSuiteTexts();
  CAppState::SupportsPromptStateChange(false);
  DOMElementPtr root = GetRootElement();
  if (root == nullptr) ThrowTestSuiteException(u"No suite definition is loaded.");
  ParseTestSuite(root);
  // Runs after the whole walk, when the runner has received the tree as well as the init and exit
  // nodes.
  m_Runner.CheckLoadedSuite();
  return true;
}

uint64_t CDOMDocTestSuite::ParseTestSuite(DOMElementPtr element) {
  ++m_nestingDepth;
  if (!ConfirmElementName(element, u"TestSuite")) {
    ThrowTestSuiteException(u"Unexpected root element '" + GetElementName(element) + u"'.  Expecting 'TestSuite'.");
  }
  // "library" takes precedence, and "dll" is read just when it is empty.
  m_ModuleName = GetAttribute(element, u"library");
  if (m_ModuleName.empty()) m_ModuleName = GetAttribute(element, u"dll");
  if (m_ModuleName.empty()) {
    ThrowTestSuiteException(u"Missing attribute: TestSuite must have a 'library' or 'dll' attribute.");
  }
  m_Runner.SetDLLName(m_ModuleName);
  m_SuiteName = GetAttribute(element, u"name");
  if (m_SuiteName.empty()) ThrowTestSuiteException(u"TestSuite missing required name attribute.");
  m_Runner.SetLogFileName(m_SuiteName);

  auto rootNode = std::make_unique<CNodeInfo>(GetAllAttributes(element), nullptr, u"Root");
  // The plain pointer is kept because the node is handed to the runner now, while its total is
  // known after the children are parsed.
  CNodeInfo* root = rootNode.get();
  m_Runner.AddToTree(m_nestingDepth, MakeDisplayString(element), rootNode.release());

  // Starts at 1 for the root itself. Two groups of two functions return 3 each, giving 1 + 3 + 3 =
  // 7.
  uint64_t total = 1;
  const ChildNodes children = Children(element);
  // Counts the stages passed, not the nodes: 0 is the header run up to Variables, 1 is InitGroup,
  // and later values are groups or ExitGroup. Comments do not advance it.
  int32_t item = 0;
  bool groupSeen = false;
  bool exitSeen = false;
  size_t index = 0;
  // The node after the current one; null past the last.
  const auto nextNode = [&children, &index]() -> DOMNodePtr {
    // Moves the loop's own index, so the elements consumed in the header run are not met again by
    // the outer loop. Past the end it gives null, which AsElement reports as a missing element.
    ++index;
    return index < children.nodes.size() ? children.nodes[index] : nullptr;
  };
  for (; index < children.nodes.size(); ++index) {
    DOMNodePtr node = children.nodes[index];
    if (IsNodeComment(node)) continue;
    DOMElementPtr child = AsElement(node, element);
    const std::u16string name = GetElementName(child);
    // ExitGroup closes the suite: after it, comments are still skipped above but an element is
    // refused.
    if (exitSeen) ThrowTestSuiteException(u"Unexpected element '" + name + u"'.  Non-comment item after 'ExitGroup'.");
    uint64_t count = 0;
    if (item == 0) {
      // The header run: its elements are consecutive siblings.
      if (ConfirmElementName(child, u"Version")) child = AsElement(nextNode(), element);
      // Version, Tooltip and DllLoadError are optional but must come in this order, each tested
      // once. A comment between them is not skipped, because AsElement rejects it; Variables is
      // required and ends the run.
      if (ConfirmElementName(child, u"Tooltip")) {
        ParseTooltip(child);
        child = AsElement(nextNode(), element);
      }
      if (ConfirmElementName(child, u"DllLoadError")) {
        ParseDllLoadError(child);
        child = AsElement(nextNode(), element);
      }
      if (!ConfirmElementName(child, u"Variables")) {
        ThrowTestSuiteException(u"Unexpected element '" + GetElementName(child) + u"'.  Expecting 'Variables'.");
      }
      count = ParseVariables(child);
    } else if (item == 1) {
      if (name != u"InitGroup") ThrowTestSuiteException(u"Unexpected element '" + name + u"'.  Expecting 'InitGroup'.");
      count = ParseInitGroup(child);
    } else if (name == u"ExitGroup") {
      // Needs a flag of its own, because the stage number does not tell whether a group has been
      // read.
      if (!groupSeen) {
        ThrowTestSuiteException(u"Unexpected element '" + name +
                                u"'.  There must be at least one 'Group' before 'ExitGroup'.");
      }
      count = ParseExitGroup(child);
      exitSeen = true;
    } else if (name == u"Group") {
      count = ParseGroup(child);
      groupSeen = true;
    } else if (groupSeen) {
      ThrowTestSuiteException(u"Unexpected element '" + name + u"'.  Expecting 'Group' or 'ExitGroup'.");
    } else {
      ThrowTestSuiteException(u"Unexpected element '" + name + u"'.  Expecting 'Group'.");
    }
    total += count;
    ++item;
  }
  --m_nestingDepth;
  // Set last, when the groups have returned their counts; the total includes the root.
  root->SetTotalDescendents(total);
  return total;
}

void CDOMDocTestSuite::ParseTooltip(DOMElementPtr element) {
  m_Tooltip = GetText(element);
  m_Runner.SetTooltipText(m_Tooltip);
}

void CDOMDocTestSuite::ParseDllLoadError(DOMElementPtr element) { m_Runner.SetDLLLoadErrorText(GetText(element)); }

uint64_t CDOMDocTestSuite::ParseInitGroup(DOMElementPtr element) { return ParseCallList(element, eInit); }

uint64_t CDOMDocTestSuite::ParseExitGroup(DOMElementPtr element) { return ParseCallList(element, eExit); }

// Parses the entries of the init or exit group. The type travels with each entry so that HandOn
// can route it to the right place. A nested Group is not accepted here.
uint64_t CDOMDocTestSuite::ParseCallList(DOMElementPtr element, EFunctionType type) {
  ++m_nestingDepth;
  const ChildNodes children = Children(element);
  for (DOMNodePtr node : children.nodes) {
    if (IsNodeComment(node)) continue;
    DOMElementPtr child = AsElement(node, element);
    const std::u16string name = GetElementName(child);
    if (name == u"Function") {
      ParseFunction(child, type);
    } else if (name == u"Set") {
      ParseSet(child, type);
    } else if (name == u"InfoPopup") {
      ParseInfoPopup(child, type);
    } else if (name == u"BooleanPopup") {
      ParseBoolPopup(child, type);
    } else {
      ThrowTestSuiteException(u"Unexpected element '" + name +
                              u"'.  Expecting 'Set', 'InfoPopup', 'BooleanPopup' or 'Function'.");
    }
  }
  --m_nestingDepth;
  // The counts returned by the entries are dropped on purpose: init and exit nodes have no tree
  // item, and counting them would keep the root's total above what can be ticked.
  return 0;
}

// --- groups and functions ------------------------------------------------------------

void CDOMDocTestSuite::HandOn(std::unique_ptr<CNodeInfo> node, DOMElementPtr element, EFunctionType type) {
  // Init and exit nodes go straight to the runner. A main sequence node becomes a tree leaf that
  // counts as 1, at the current m_nestingDepth, so callers must lower the depth after this call
  // and not before.
  switch (type) {
    case eInit: m_Runner.AddInitNode(node.release()); break;
    case eExit: m_Runner.AddExitNode(node.release()); break;
    case eMainSequence:
    default:
      node->SetTotalDescendents(1);
      m_Runner.AddToTree(m_nestingDepth, MakeDisplayString(element), node.release());
      break;
  }
}

uint64_t CDOMDocTestSuite::ParseGroup(DOMElementPtr element) {
  ++m_nestingDepth;
  auto groupNode = std::make_unique<CGroupNodeInfo>(GetAllAttributes(element));
  // Kept because the runner receives the node before the children are read, while conditions and
  // the total are added to it later.
  CGroupNodeInfo* group = groupNode.get();
  // The group's item stands in the tree before any of its children.
  m_Runner.AddToTree(m_nestingDepth, MakeDisplayString(element), groupNode.release());
  // The group counts itself. With two functions and an inner group of one function the result is 1
  // + 2 + 2 = 5.
  uint64_t count = 1;
  const ChildNodes children = Children(element);
  for (DOMNodePtr node : children.nodes) {
    if (IsNodeComment(node)) continue;
    DOMElementPtr child = AsElement(node, element);
    const std::u16string name = GetElementName(child);
    if (name == u"NextIteration") {
      group->SetNextIteration(ParseNextIterator(child).release());
    } else if (name == u"Condition") {
      // Conditions are added one by one, so a group may carry several, whereas a Function, Set or
      // popup refuses a second one.
      group->AddCondition(ParseCondition(child).release());
    } else if (name == u"LoopTerminate") {
      // A loop's end test has the same form as a condition, so the same parser builds it.
      group->SetLoopTerminate(ParseCondition(child).release());
    } else if (name == u"Group") {
      count += ParseGroup(child);
    } else if (name == u"Function") {
      count += ParseFunction(child, eMainSequence);
    } else if (name == u"Set") {
      count += ParseSet(child, eMainSequence);
    } else if (name == u"InfoPopup") {
      count += ParseInfoPopup(child, eMainSequence);
    } else if (name == u"BooleanPopup") {
      count += ParseBoolPopup(child, eMainSequence);
    } else {
      ThrowTestSuiteException(u"Unexpected element '" + name +
                              u"'.  Expecting 'NextIteration', 'Condition', 'LoopTerminate', 'Group', 'Set', "
                              u"'InfoPopup', 'BooleanPopup' or 'Function'.");
    }
  }
  // The total becomes known here, after nested groups have returned theirs. UpdateChecks in the
  // tree relies on it including the group itself.
  group->SetTotalDescendents(count);
  --m_nestingDepth;
  return count;
}

uint64_t CDOMDocTestSuite::ParseFunction(DOMElementPtr element, EFunctionType type) {
  ++m_nestingDepth;
  const std::u16string name = GetAttribute(element, u"name");
  std::unique_ptr<CBoolTree> condition;
  std::vector<CNodeInfo> parameters;
  const ChildNodes children = Children(element);
  // The limit is applied to the child nodes as a whole, so a Condition and comments count towards
  // it as well.
  if (children.nodes.size() > MAX_PARAMETER_COUNT) {
    ThrowTestSuiteException(u"Function has too many parameters: %ls", name);
  }
  for (DOMNodePtr node : children.nodes) {
    if (IsNodeComment(node)) continue;
    DOMElementPtr child = AsElement(node, element);
    const std::u16string childName = GetElementName(child);
    // With a condition already read, a second one falls through to the error branch below.
    if (childName == u"Condition" && !condition) {
      condition = ParseCondition(child);
    } else if (childName == u"Parameter") {
      // Parameters keep their document order, which is also the numbering used in the error
      // messages.
      parameters.emplace_back(GetAllAttributes(child), nullptr, u"Parameter");
    } else {
      ThrowTestSuiteException(u"Unexpected element '" + childName + u"'.  Expecting 'Parameter'.");
    }
  }
  // Checked before the node is built, so a function with inconsistent parameters does not reach
  // the runner.
  CheckParameterPassing(name, parameters);
  // The comparison is exact, including case; another spelling makes it an ordinary function.
  const bool passFailTest = GetAttribute(element, u"type") == u"PassFailTest";
  auto function = std::make_unique<CFunctionNodeInfo>(GetAllAttributes(element), condition.release(), passFailTest,
                                                      std::move(parameters));
  if (passFailTest) m_Runner.SuiteContainsTest(true);
  function->SetTotalDescendents(1);
  HandOn(std::move(function), element, type);
  --m_nestingDepth;
  return 1;
}

void CDOMDocTestSuite::CheckParameterPassing(const std::u16string& function,
                                             const std::vector<CNodeInfo>& parameters) {
  // A test function is called through a bare symbol: the module carries no
  // parameter types, so the suite's word is all the engine has. What it can
  // check is checked here; a wrong word it cannot see still reaches the
  // function (see CFunctionNodeInfo::DoCall), and a type it does not know
  // passes 0.
  std::vector<bool> byReference;
  for (size_t i = 0; i < parameters.size(); ++i) {
    const std::u16string number = Utf8ToUtf16(std::to_string(i + 1));
    const std::u16string where = u"Function '" + function + u"', parameter " + number;
    const std::u16string& passed = parameters[i].AttributeRef(u"passed");
    // The words are matched by exact case, so "byval" is refused too. Parameters are numbered from
    // 1 in the message.
    if (passed != u"byVal" && passed != u"byRef") {
      ThrowTestSuiteException(where + u": passed is '" + passed + u"', expecting 'byVal' or 'byRef'.");
    }
    byReference.push_back(passed == u"byRef");
  }
  // An existing entry is not replaced, so the first call of a function in the suite sets the
  // pattern for later ones.
  const auto [first, inserted] = m_ParameterPassing.emplace(function, byReference);
  if (inserted) return;
  // One export has one signature: a parameter it takes as a pointer at one
  // call cannot take a value at another (the function would write through
  // the value as if it were an address).
  const size_t common = std::min(first->second.size(), byReference.size());
  for (size_t i = 0; i < common; ++i) {
    if (first->second[i] == byReference[i]) continue;
    const std::u16string number = Utf8ToUtf16(std::to_string(i + 1));
    ThrowTestSuiteException(u"Function '" + function + u"', parameter " + number + u": passed " +
                            (byReference[i] ? u"byRef" : u"byVal") + u" here and " +
                            (first->second[i] ? u"byRef" : u"byVal") +
                            u" at an earlier call of the same function; a pointer parameter passed by value would "
                            u"be written through as an address.");
  }
}

// --- conditions ----------------------------------------------------------------------

std::unique_ptr<CBoolTree> CDOMDocTestSuite::ParseCondition(DOMElementPtr element) {
  auto root = std::make_unique<CBoolTree>();
  const ChildNodes children = Children(element);
  // An element without content yields a tree with no text and no operands, not null.
  if (children.empty()) return root;
  // Several expressions must be joined by an operator element, since the tree has room for one at
  // its root.
  if (children.nonComments != 1) ThrowTestSuiteException(u"Condition with more than one expression.");
  for (DOMNodePtr node : children.nodes) {
    if (IsNodeComment(node)) continue;
    DOMElementPtr child = AsElement(node, element);
    const std::u16string name = GetElementName(child);
    if (name == u"Comparison") {
      // The root itself is filled, so the expression's operator sits at the top and not one level
      // below.
      ParseComparison(child, root.get());
    } else if (CBoolTree::IsBinaryOperator(name)) {
      ParseBinaryBool(child, root.get());
    } else if (name == u"Not") {
      ParseUnaryBool(child, root.get());
    } else {
      ThrowTestSuiteException(u"Unexpected element '" + name +
                              u"'.  Expecting 'Comparison' or a boolean operator ('And', 'Or', 'Not').");
    }
  }
  return root;
}

void CDOMDocTestSuite::ParseComparison(DOMElementPtr element, CBoolTree* node) {
  // The operator comes from an attribute here, while And, Or and Not are named by the element
  // itself.
  node->m_Text = GetAttribute(element, u"operator");
  const ChildNodes children = Children(element);
  if (children.empty()) ThrowTestSuiteException(u"Comparison operator must take arguments.");
  // Comments are not counted, so they may stand between the two operands.
  if (children.nonComments != 2) ThrowTestSuiteException(u"Comparison operator must take two arguments.");
  for (DOMNodePtr child : children.nodes) {
    if (IsNodeComment(child)) continue;
    DOMElementPtr operandElement = AsElement(child, element);
    const std::u16string name = GetElementName(operandElement);
    // The operand belongs to this pointer until it is stored, so it is freed if parsing it throws.
    auto operand = std::make_unique<CArithTree>();
    if (name == u"Expression") {
      ParseExpression(operandElement, operand.get());
    } else if (name == u"Value") {
      ParseValue(operandElement, operand.get());
    } else {
      ThrowTestSuiteException(u"Unexpected element '" + name + u"'.  Expecting arithmetic expression");
    }
    // Operands are stored in document order, left before right, which matters for comparisons that
    // are not symmetric.
    node->m_Operands.push_back(std::move(operand));
  }
}

void CDOMDocTestSuite::ParseUnaryBool(DOMElementPtr element, CBoolTree* node) {
  node->m_Text = GetElementName(element);
  const ChildNodes children = Children(element);
  if (children.empty()) ThrowTestSuiteException(u"Unary operator must take an argument.");
  // Not takes exactly one operand; to negate several, the suite must wrap them in And or Or.
  if (children.nonComments != 1) ThrowTestSuiteException(u"Unary operator with more than one parameter.");
  for (DOMNodePtr child : children.nodes) {
    if (!IsNodeComment(child)) ParseBoolOperand(AsElement(child, element), node);
  }
}

void CDOMDocTestSuite::ParseBinaryBool(DOMElementPtr element, CBoolTree* node) {
  node->m_Text = GetElementName(element);
  const ChildNodes children = Children(element);
  if (children.empty()) ThrowTestSuiteException(u"Binary operator with zero parameters.");
  // Two is the minimum, not the limit: an And with three comparisons becomes one node with three
  // children.
  if (children.nonComments < 2) ThrowTestSuiteException(u"Binary operator must take at least two parameters.");
  for (DOMNodePtr child : children.nodes) {
    if (!IsNodeComment(child)) ParseBoolOperand(AsElement(child, element), node);
  }
}

void CDOMDocTestSuite::ParseBoolOperand(DOMElementPtr element, CBoolTree* node) {
  // The empty child is attached first and filled afterwards, so the parent owns it even if parsing
  // throws. And holding a Comparison and a Not becomes a node "And" with two children, the second
  // being "Not" with a child of its own.
  CBoolTree* operand = node->AddChild(std::make_unique<CBoolTree>());
  const std::u16string name = GetElementName(element);
  if (name == u"Not") {
    ParseUnaryBool(element, operand);
  } else if (CBoolTree::IsBinaryOperator(name)) {
    ParseBinaryBool(element, operand);
  } else if (name == u"Comparison") {
    const std::u16string op = GetAttribute(element, u"operator");
    // A nested comparison has its operator checked before the operands are read, so the message
    // names the operator.
    if (!CBoolTree::IsComparisonOperator(op)) ThrowTestSuiteException(u"Invalid Comparison operator: " + op);
    ParseComparison(element, operand);
  } else {
    ThrowTestSuiteException(u"Unexpected element '" + name + u"'.  Expecting boolean operator");
  }
}

// --- arithmetic ----------------------------------------------------------------------

std::unique_ptr<CArithTree> CDOMDocTestSuite::ParseNextIterator(DOMElementPtr element) {
  auto root = std::make_unique<CArithTree>();
  const ChildNodes children = Children(element);
  // An empty element gives a tree without text or children, so the group still receives an object.
  if (children.empty()) return root;
  // One expression gives the next value; a longer calculation has to be nested inside that one
  // Expression.
  if (children.nonComments != 1) ThrowTestSuiteException(u"NextIterator with more than one expression.");
  for (DOMNodePtr node : children.nodes) {
    if (IsNodeComment(node)) continue;
    DOMElementPtr child = AsElement(node, element);
    const std::u16string name = GetElementName(child);
    if (name == u"Expression") {
      ParseExpression(child, root.get());
    } else if (name == u"Value") {
      ParseValue(child, root.get());
    } else {
      ThrowTestSuiteException(u"Unexpected element '" + name + u"'.  Expecting 'Expression' or 'Value'.");
    }
  }
  return root;
}

void CDOMDocTestSuite::ParseExpression(DOMElementPtr element, CArithTree* node) {
  node->m_Text = GetAttribute(element, u"operator");
  const ChildNodes children = Children(element);
  if (children.empty()) return;
  for (DOMNodePtr childNode : children.nodes) {
    if (IsNodeComment(childNode)) continue;
    DOMElementPtr child = AsElement(childNode, element);
    // Each operand gets an empty child that the recursion fills. An Expression "+" with Value "2"
    // and an Expression "*" of "3" and "x" becomes "+" over "2" and "*", with "3" and "x" below
    // "*". The number of operands is not checked here.
    CArithTree* operand = node->AddNewChild(std::u16string());
    const std::u16string name = GetElementName(child);
    if (name == u"Expression") {
      ParseExpression(child, operand);
    } else if (name == u"Value") {
      ParseValue(child, operand);
    } else {
      ThrowTestSuiteException(u"Unexpected element '" + name + u"'.  Expecting 'Expression' or 'Value'.");
    }
  }
}

void CDOMDocTestSuite::ParseValue(DOMElementPtr element, CArithTree* node) {
  // The text is stored as written; nothing is converted to a number or looked up at this point.
  node->m_Text = GetAttribute(element, u"value");
}

// --- actions -------------------------------------------------------------------------

uint64_t CDOMDocTestSuite::ParseSet(DOMElementPtr element, EFunctionType type) {
  ++m_nestingDepth;
  std::unique_ptr<CBoolTree> condition;
  std::unique_ptr<CArithTree> expression;
  const ChildNodes children = Children(element);
  for (DOMNodePtr node : children.nodes) {
    if (IsNodeComment(node)) continue;
    DOMElementPtr child = AsElement(node, element);
    const std::u16string name = GetElementName(child);
    if (name == u"Condition") {
      if (condition) ThrowTestSuiteException(u"Multiple conditions for a single element are not allowed.");
      condition = ParseCondition(child);
    } else if (name == u"Expression" || name == u"Value") {
      // Expression and Value share one slot, so a Set may have either of them but not both.
      if (expression) {
        ThrowTestSuiteException(u"Multiple arithmetic expressions for a single element are not allowed.");
      }
      expression = std::make_unique<CArithTree>();
      if (name == u"Expression") {
        ParseExpression(child, expression.get());
      } else {
        ParseValue(child, expression.get());
      }
    } else {
      ThrowTestSuiteException(u"Unexpected element '" + name + u"'.  Expecting 'Expression' or 'Value'.");
    }
  }
  // Must be noted before the next statement, because release() leaves the pointer null.
  const bool hasExpression = expression != nullptr;
  auto set = std::make_unique<CSetNodeInfo>(GetAllAttributes(element), condition.release(), expression.release());
  // A Set with nothing to assign is a mistake of the suite's author: it is
  // refused now instead of doing nothing, silently, in every run.
  if (!hasExpression) {
    ThrowTestSuiteException(u"Set of variable '%ls' has no 'Expression' or 'Value' child.",
                            GetAttribute(element, u"variable"));
  }
  // Reached just by a Set that has something to assign; a refused one is freed by its unique_ptr
  // when the exception leaves.
  HandOn(std::move(set), element, type);
  --m_nestingDepth;
  return 1;
}

// Shared by both popups, which differ in the node class alone. Node must be constructible from the
// attributes and a condition pointer, which is null when the popup has no Condition.
template <class Node>
uint64_t CDOMDocTestSuite::ParsePopup(DOMElementPtr element, EFunctionType type) {
  ++m_nestingDepth;
  std::unique_ptr<CBoolTree> condition;
  const ChildNodes children = Children(element);
  for (DOMNodePtr node : children.nodes) {
    if (IsNodeComment(node)) continue;
    DOMElementPtr child = AsElement(node, element);
    const std::u16string name = GetElementName(child);
    if (name != u"Condition") ThrowTestSuiteException(u"Unexpected element '" + name + u"'.  Expecting 'Condition'.");
    // Two conditions would have no defined way to combine, so the second is refused; an And or Or
    // inside one Condition expresses both.
    if (condition) ThrowTestSuiteException(u"Unexpected element '" + name + u"'.  Only one 'Condition' is allowed.");
    condition = ParseCondition(child);
  }
  // The popup's texts are not read here; the node receives the complete attribute map.
  HandOn(std::make_unique<Node>(GetAllAttributes(element), condition.release()), element, type);
  --m_nestingDepth;
  return 1;
}

uint64_t CDOMDocTestSuite::ParseInfoPopup(DOMElementPtr element, EFunctionType type) {
  return ParsePopup<CInfoPopupNodeInfo>(element, type);
}

uint64_t CDOMDocTestSuite::ParseBoolPopup(DOMElementPtr element, EFunctionType type) {
  return ParsePopup<CBoolPopupNodeInfo>(element, type);
}

// --- variables -----------------------------------------------------------------------

uint64_t CDOMDocTestSuite::ParseVariables(DOMElementPtr element) {
  // The depth is not raised, because variables have no tree item. Define and Local may be mixed,
  // and they are handled in document order.
  const ChildNodes children = Children(element);
  for (DOMNodePtr node : children.nodes) {
    if (IsNodeComment(node)) continue;
    DOMElementPtr child = AsElement(node, element);
    const std::u16string name = GetElementName(child);
    if (name == u"Define") {
      ParseDefine(child);
    } else if (name == u"Local") {
      ParseLocal(child);
    } else {
      ThrowTestSuiteException(u"Unexpected element '" + name + u"'.  Expecting 'Local' or 'Define'.");
    }
  }
  // A run mode the operator chose for this suite file wins over what a
  // DEBUG_MODE variable set while the file was read.
  m_Runner.UpdateDebugMode();
  // Variables add nothing to the suite's total.
  return 0;
}

uint64_t CDOMDocTestSuite::ParseLocal(DOMElementPtr element) { return ParseVariable(element, false); }

uint64_t CDOMDocTestSuite::ParseDefine(DOMElementPtr element) { return ParseVariable(element, true); }

uint64_t CDOMDocTestSuite::ParseVariable(DOMElementPtr element, bool isDefine) {
  const AttributeMap attributes = GetAllAttributes(element);
  // The variable must be in the list before the lookup further down can find it.
  if (isDefine) {
    CVariableList::AddDefine(attributes);
  } else {
    CVariableList::AddLocal(attributes);
  }
  const auto name = attributes.find(u"name");
  // A missing name attribute leads to a lookup with an empty name, not to an exception here.
  const std::u16string variableName = name != attributes.end() ? name->second : std::u16string();
  // Held until the method returns, so ProcessConfig works on what GetVariable returned while the
  // list is still locked.
  const auto lock = CVariableList::Lock();
  m_Runner.ProcessConfig(attributes, CVariableList::GetVariable(variableName));
  return 0;
}
