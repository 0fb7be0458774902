// CDOMDoc: the system's one gateway to XML documents. It compiles a set of
// schemas once, loads and validates files against them, and offers the node
// and attribute primitives with which the readers of XML documents (vendor
// info files here, suite definitions in the suite reader) walk a tree.
//
// Documents are parsed without network access, without DTD loading and
// without expanding entities; a document that declares an external entity is
// refused before anything of it is read. Whitespace-only text between
// elements is dropped, so child counts see only the text a reader cares for.
//
// Text that crosses this interface is wide (UTF-16); exception texts are
// UTF-8. The wrapper's own checks throw KXDOMDocException; a failing call that
// it does not check itself (a null node, a failing XPath expression) throws
// KXComError with its code.
//
// A document and the nodes taken from it belong to the thread that made it.
// Node pointers stay valid until the document loads another file or is
// destroyed; they are never released by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchcore/xml/ComError.h>
#include <platform/export.h>

struct _xmlNode;
struct _xmlAttr;
struct _xmlNs;

using DOMNodePtr = _xmlNode*;
using DOMElementPtr = _xmlNode*;

// The DOM's node kinds, with the DOM's numbers.
enum class DOMNodeType : int32_t {
  Invalid = 0,
  Element = 1,
  Attribute = 2,
  Text = 3,
  CDataSection = 4,
  EntityReference = 5,
  Entity = 6,
  ProcessingInstruction = 7,
  Comment = 8,
  Document = 9,
  DocumentType = 10,
  DocumentFragment = 11,
  Notation = 12,
};

// The children of an element, or the result of an XPath selection, in
// document order.
class KX_EXPORT CDOMNodeList {
 public:
  using const_iterator = std::vector<DOMNodePtr>::const_iterator;

  int32_t Length() const noexcept { return static_cast<int32_t>(m_nodes.size()); }
  // The node at a 0-based index; null outside the list.
  DOMNodePtr Item(int32_t index) const noexcept;
  const_iterator begin() const noexcept { return m_nodes.begin(); }
  const_iterator end() const noexcept { return m_nodes.end(); }

 private:
  friend class CDOMDoc;
  std::vector<DOMNodePtr> m_nodes;
};

// The attributes of one element in document order. As in the DOM, the
// element's namespace declarations count as attributes (they come first).
class KX_EXPORT CDOMAttributeList {
 public:
  int32_t Length() const noexcept { return static_cast<int32_t>(m_entries.size()); }
  // The name without namespace prefix ("vif" for xmlns:vif, "xmlns" for a
  // default declaration) and the value of the attribute at a 0-based index.
  // Outside the list: KXDOMDocException "ERROR:  Unable to get node from node list.".
  std::u16string LocalName(int32_t index) const;
  std::u16string Value(int32_t index) const;

 private:
  friend class CDOMDoc;
  struct Entry {
    const _xmlNs* declaration;  // set for a namespace declaration
    const _xmlAttr* attribute;  // set for an attribute
  };
  const Entry& At(int32_t index) const;
  std::vector<Entry> m_entries;
};

// The errors of the last load or validation, each with its position.
class KX_EXPORT CDOMParseError {
 public:
  struct Entry {
    int32_t errorCode;    // negative: one of the KX_E_ codes
    int32_t line;         // 1-based; 0 when unknown
    int32_t linePos;      // 1-based column; 0 when unknown
    std::u16string reason;
    std::u16string url;   // the file the error is in; may be empty
  };

  CDOMParseError() = default;
  explicit CDOMParseError(std::vector<Entry> entries) : m_entries(std::move(entries)) {}

  // 0 when there is no error, else the (negative) code of the first error.
  int32_t ErrorCode() const noexcept;
  // The first error's fields; 0 and empty texts when there is none.
  int32_t Line() const noexcept;
  int32_t LinePos() const noexcept;
  std::u16string Reason() const;
  std::u16string Url() const;
  // Every error, in the order they were found.
  const std::vector<Entry>& AllErrors() const noexcept { return m_entries; }

 private:
  std::vector<Entry> m_entries;
};

class KX_EXPORT CDOMDoc {
 public:
  // (full path of a schema file, the target namespace it is added under;
  // empty for a schema without target namespace)
  using SchemaEntry = std::pair<std::u16string, std::u16string>;
  using SchemaList = std::vector<SchemaEntry>;
  // (depth, display text) of each element the generic walk visited
  using NodeDisplayList = std::vector<std::pair<int32_t, std::u16string>>;
  using AttributeMap = std::map<std::u16string, std::u16string>;
  using ParseErrorPtr = std::shared_ptr<const CDOMParseError>;

  static constexpr uint32_t CURRENT_MSXML_VERSION = 6;

  // Compiles the schemas, in list order. Failure: KXDOMDocException
  // "DOM Doc Create Exception - %s" with the reason (a missing schema file,
  // one that does not compile, a namespace that does not match).
  explicit CDOMDoc(const SchemaList& schemas);
  explicit CDOMDoc(const SchemaEntry& schema);
  CDOMDoc(const CDOMDoc&) = delete;
  CDOMDoc& operator=(const CDOMDoc&) = delete;
  virtual ~CDOMDoc();

  // The folder from which the program was started, joined with `fileName`
  // (an absolute name stands alone).
  static std::u16string MakeFullSchemaPath(const char16_t* fileName);

  uint32_t XMLVersion() const noexcept { return m_xmlVersion; }
  // The errors of the last load or validation (code 0 and no entries after
  // a success); null before the first load and after FailedLoadCleanup.
  const ParseErrorPtr& DOMError() const noexcept { return m_parseError; }
  void FailedLoadCleanup() noexcept { m_parseError.reset(); }
  const NodeDisplayList& GetNodes() const noexcept { return *m_nodeDisplayList; }

  // Whether a file is offered at all; the base accepts every file.
  virtual bool CanLoadDoc(const char16_t* path, const char16_t* second, bool flag);
  // The generic walk: fills the node display list; false after a reported
  // document error.
  virtual bool ParseDoc();

  // Loads the file, replacing what was loaded before, and validates it
  // against the schemas. False when it cannot be read, is not well formed,
  // refers to an external entity or breaks a schema; DOMError then holds
  // every error with its line. Nothing stays loaded after a failure.
  bool ValidateDoc(const std::filesystem::path& path);
  // The document element; null when nothing is loaded.
  DOMElementPtr GetRootElement();

  // The prefixes that XPath expressions may use, as declarations
  // "xmlns:prefix='uri'" separated by blanks; replaces earlier declarations.
  // A malformed declaration throws KXComError.
  void SetSelectionNamespaces(std::u16string_view declarations);
  // XPath selections relative to `context` (UTF-8 expressions). An invalid
  // expression, an undeclared prefix or a result that is not a node set
  // throws KXComError (KX_E_XML_XPATH).
  CDOMNodeList SelectNodes(DOMNodePtr context, std::string_view expression);
  DOMNodePtr SelectSingleNode(DOMNodePtr context, std::string_view expression);
  // The concatenated text of the node and its descendants.
  std::u16string GetText(DOMNodePtr node);

 protected:
  bool CheckDocLoad(const CDOMParseError* error) const noexcept;

  // Node primitives: names are compared without namespace prefix, exactly.
  std::u16string GetNodeName(DOMNodePtr node);
  std::u16string GetElementName(DOMElementPtr element) { return GetNodeName(element); }
  bool ConfirmElementName(DOMElementPtr element, const char16_t* name);
  DOMNodeType GetNodeType(DOMNodePtr node);
  bool IsNodeComment(DOMNodePtr node);
  // Children of any kind (text and comments count).
  bool HasChildren(DOMElementPtr element);
  // The child list and its length; when `nonCommentCount` is given, also the
  // number of children that are not comments.
  void GetChildList(DOMElementPtr element, CDOMNodeList& list, int32_t& length, int32_t* nonCommentCount);
  // Null when the index lies outside the list.
  DOMNodePtr GetChildNode(int32_t index, const CDOMNodeList& list);
  void GetAttributeList(DOMElementPtr element, CDOMAttributeList& attributes);
  // The value of the first attribute whose prefix-less name is `name`; empty
  // when there is none.
  std::u16string GetAttribute(DOMElementPtr element, const char16_t* name);
  // Every attribute by prefix-less name; the later of two equal names wins.
  AttributeMap GetAllAttributes(DOMElementPtr element);
  // The "label" attribute, else "name", else the element name; an empty text
  // becomes "<<Unknown element>>".
  std::u16string MakeDisplayString(const std::u16string& elementName, const AttributeMap& attributes) const;
  std::u16string MakeDisplayString(DOMElementPtr element);
  // One step of the generic walk.
  void ParseElement(DOMElementPtr element);

  // Filled by the generic walk; a derived document may use both for its own.
  std::unique_ptr<NodeDisplayList> m_nodeDisplayList;
  int32_t m_nestingDepth = 0;

 private:
  struct Impl;

  std::unique_ptr<Impl> m_impl;
  ParseErrorPtr m_parseError;
  uint32_t m_xmlVersion = CURRENT_MSXML_VERSION;
};
