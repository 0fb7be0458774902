// The suite definition document: a ".kxtests" file validated against
// "KXTestSuiteSchema.xsd" (in the folder the program started in) and read
// into the runner it is bound to: the module name, the suite's texts, the
// suite variables, the init and exit nodes and the suite tree. Reading never
// touches a widget: the nodes go into the runner's own tree model, which the
// views show later.
//
// It also answers what the suite list asks about a file before the operator
// picks it: may this edition list it (CanLoadDoc), does a suite filter admit
// it (CanFilterDoc, FilterAllows), and what is its tooltip (GetTooltip).
//
// Errors of a suite definition are thrown as CTestSuiteException with the
// reader's message; a child node that is neither an element nor a comment
// where an element must stand is thrown as KXComError (KX_E_POINTER). A
// document object is used by one thread at a time.
#pragma once

#include <benchcore/xml/DOMDoc.h>
#include <platform/export.h>

#include <map>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CCallTree;
class CArithTree;
class CBoolTree;
class CFilter;
class CNodeInfo;
class KXCustomConfiguration;

// Where the node of a parsed element goes.
enum EFunctionType : int32_t {
  eInit = 0,          // the runner's init list
  eMainSequence = 1,  // the suite tree, at the current nesting level
  eExit = 2,          // the runner's exit list
};

class KX_EXPORT CDOMDocTestSuite : public CDOMDoc {
 public:
  static constexpr const char16_t* SCHEMA_FILE_NAME = u"KXTestSuiteSchema.xsd";
  static constexpr const char16_t* SCHEMA_NAMESPACE = u"urn:orvane:tarkel:KXTestSuite";

  // Compiles the suite schema; failures throw KXDOMDocException.
  explicit CDOMDocTestSuite(CCallTree& runner);
  ~CDOMDocTestSuite() override;

  // Loads and validates the file; true when this edition may list it: with
  // `loadAll` every valid file, else by the root's `alwaysload` and
  // `products` against `product`. A file whose admission cannot be decided
  // (an unexpected root, a failing read) is not admitted; AdmissionError
  // then says why, and the reason is written to the output window.
  bool CanLoadDoc(const char16_t* path, const char16_t* product, bool loadAll) override;
  // Reads the loaded document into the runner (emptied first); true, or an
  // exception with the first error.
  bool ParseDoc() override;
  // Whether the filter at `filterIndex` of the configuration admits the
  // named file (loaded and validated here). Without a configuration, filter
  // or categories: whether the file validates.
  bool CanFilterDoc(const char16_t* path, int32_t filterIndex, KXCustomConfiguration* configuration);
  // The text of the root's first Tooltip child; empty when there is none or
  // the file does not validate.
  std::u16string GetTooltip(const char16_t* path);

  std::u16string ToolTip() const { return m_Tooltip; }
  std::u16string LogName() const { return m_SuiteName; }
  std::u16string ModuleName() const { return m_ModuleName; }
  // Why the last CanLoadDoc could not decide; empty when it decided.
  const std::u16string& AdmissionError() const noexcept { return m_AdmissionError; }

  // ---- element readers ----
  uint64_t ParseTestSuite(DOMElementPtr element);
  void ParseTooltip(DOMElementPtr element);
  void ParseDllLoadError(DOMElementPtr element);
  uint64_t ParseInitGroup(DOMElementPtr element);
  uint64_t ParseExitGroup(DOMElementPtr element);
  uint64_t ParseGroup(DOMElementPtr element);
  uint64_t ParseFunction(DOMElementPtr element, EFunctionType type);
  std::unique_ptr<CBoolTree> ParseCondition(DOMElementPtr element);
  void ParseComparison(DOMElementPtr element, CBoolTree* node);
  void ParseUnaryBool(DOMElementPtr element, CBoolTree* node);
  void ParseBinaryBool(DOMElementPtr element, CBoolTree* node);
  std::unique_ptr<CArithTree> ParseNextIterator(DOMElementPtr element);
  void ParseExpression(DOMElementPtr element, CArithTree* node);
  void ParseValue(DOMElementPtr element, CArithTree* node);
  uint64_t ParseSet(DOMElementPtr element, EFunctionType type);
  uint64_t ParseInfoPopup(DOMElementPtr element, EFunctionType type);
  uint64_t ParseBoolPopup(DOMElementPtr element, EFunctionType type);
  uint64_t ParseVariables(DOMElementPtr element);
  uint64_t ParseLocal(DOMElementPtr element);
  uint64_t ParseDefine(DOMElementPtr element);

  // The reader's one error exit: CTestSuiteException with the message in
  // UTF-8 (an empty message throws the class's default text). The second form
  // puts `argument` in place of the format's "%ls".
  [[noreturn]] static void ThrowTestSuiteException(std::u16string_view message);
  [[noreturn]] static void ThrowTestSuiteException(std::u16string_view format, std::u16string_view argument);

 protected:
  // The most child nodes of any kind a Function element may have.
  static constexpr uint64_t MAX_PARAMETER_COUNT = 25;

  // Binds the document to other schemas (a test or fuzz harness that reads
  // documents the suite schema would refuse).
  CDOMDocTestSuite(CCallTree& runner, const SchemaList& schemas);

 private:
  enum class Admission { Admit, Refuse, Undecided };
  // The child nodes of an element as the reader sees them: text made only of
  // white space between or inside elements is not content (the parser keeps
  // it in an element that holds nothing else), so a pretty-printed file reads
  // like a compact one.
  struct ChildNodes {
    std::vector<DOMNodePtr> nodes;
    int32_t nonComments = 0;
    bool empty() const noexcept { return nodes.empty(); }
  };
  ChildNodes Children(DOMElementPtr element);
  bool IsBlankText(DOMNodePtr node);
  Admission DecideAdmission(const char16_t* product);
  bool FilterAdmits(const CFilter& filter);
  // The element a child node is; KXComError (KX_E_POINTER) for anything else.
  DOMElementPtr AsElement(DOMNodePtr node, DOMElementPtr parent);
  void HandOn(std::unique_ptr<CNodeInfo> node, DOMElementPtr element, EFunctionType type);
  uint64_t ParseCallList(DOMElementPtr element, EFunctionType type);
  void ParseBoolOperand(DOMElementPtr element, CBoolTree* node);
  template <class Node>
  uint64_t ParsePopup(DOMElementPtr element, EFunctionType type);
  uint64_t ParseVariable(DOMElementPtr element, bool isDefine);
  void ResetSuiteTexts();
  // The passing of a function's parameters against what the engine can know
  // of them: a known type, byVal or byRef, and the same passing at every
  // call of that function in the suite. CTestSuiteException otherwise.
  void CheckParameterPassing(const std::u16string& function, const std::vector<CNodeInfo>& parameters);

  CCallTree& m_Runner;
  // Per function name, whether each parameter went by reference at the
  // first call of it read from the suite.
  std::map<std::u16string, std::vector<bool>> m_ParameterPassing;
  std::u16string m_ModuleName;
  std::u16string m_SuiteName;
  std::u16string m_Tooltip;
  std::u16string m_AdmissionError;
};

// Whether the current custom configuration lets the suite file be listed
// under the filter at `filterIndex`: true without a configuration, filters or
// such a filter; false without a document; else the document's CanFilterDoc.
KX_EXPORT bool FilterAllows(CDOMDocTestSuite* document, const std::u16string& path, int32_t filterIndex);
