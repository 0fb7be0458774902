/*
 * Loads an XML file through libxml2, checks it against schemas and reads the tree for callers. The
 * constructor compiles the schemas once into m_impl; ValidateDoc then drops the previous document,
 * parses, validates, and keeps the tree only if both steps ended without an error. Errors gather
 * in an ErrorSink and leave as a CDOMParseError or an exception. The root, XPath, child and
 * attribute readers work on the tree that m_impl owns, so ValidateDoc has to succeed first, and
 * its next call invalidates nodes handed out before. ParseDoc walks the tree into the display
 * list.
 */
#include <benchcore/xml/DOMDoc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlschemas.h>
#include <libxml/xmlschemastypes.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <platform/utf.h>

#include "XmlHost.h"
#include "XmlSupport.h"

using kx::platform::Utf16ToUtf8;
using kx::platform::Utf8ToUtf16;
using kx::xml::View;

namespace {

// No network, no whitespace-only text between elements (the readers count
// child nodes), line numbers beyond 65535 kept. The entities a document
// declares itself are replaced by their text; no external entity is
// declared (see EntityDeclWithoutExternals) and no DTD is loaded
// (XML_PARSE_DTDLOAD stays off). libxml2 refuses a replacement that grows
// far beyond the text read (an entity reference loop), so loading stays
// linear in the file's size.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_BIG_LINES | XML_PARSE_NOENT;

// libxml2 sets up its global tables on first use, and the table of built-in
// schema types without a lock: both are set up once here, before documents on
// several threads can race for them.
void InitialiseLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSchemaInitTypes();
  });
}

// The errors of one step (schema compile, load, validation, XPath), in the
// order libxml2 reports them. Warnings are not kept.
class ErrorSink {
 public:
  explicit ErrorSink(uint32_t defaultCode) : m_defaultCode(defaultCode) {}

  // Affects only errors added afterwards whose domain CodeOf does not map; entries already
  // collected keep their codes.
  void SetDefaultCode(uint32_t code) { m_defaultCode = code; }

  // libxml2 keeps at most 65535 as an element's line; the parser tells the
  // sink the real line of every element past that.
  void RecordLine(const xmlNode* element, int line) { m_longLines[element] = line; }

  void Add(const xmlError& error) {
    // Dropping warnings matters beyond the report: Parse and Validate take an empty sink as
    // success, so a kept warning would fail the document.
    if (error.level < XML_ERR_ERROR) return;
    int line = error.line;
    if (line >= kLargestStoredLine && error.node != nullptr) {
      const auto found = m_longLines.find(static_cast<const xmlNode*>(error.node));
      if (found != m_longLines.end()) line = found->second;
    }
    // libxml2 ends its messages with a newline, which would break the one-line text of Describe.
    std::string_view reason = View(reinterpret_cast<const xmlChar*>(error.message));
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
      reason.remove_suffix(1);
    }
    if (reason.empty()) reason = "Unknown error";
    // An error met inside the text of an entity names no file: it is the
    // document's.
    Add(CodeOf(error), line, error.int2, reason,
        error.file != nullptr ? std::string_view(error.file) : std::string_view(m_documentUrl));
  }

  void SetDocumentUrl(std::string url) { m_documentUrl = std::move(url); }

  void Add(uint32_t code, int line, int column, std::string_view reason, std::string_view url) {
    // Line and column 0 stand for unknown, so negative values become 0 too. The cast makes a code
    // with its top bit set negative, which is what CheckDocLoad tests for.
    m_entries.push_back(CDOMParseError::Entry{static_cast<int32_t>(code), line > 0 ? line : 0,
                                              column > 0 ? column : 0, Utf8ToUtf16(reason),
                                              Utf8ToUtf16(url)});
  }

  bool Empty() const noexcept { return m_entries.empty(); }
  void Clear() noexcept { m_entries.clear(); }

  // Moves the entries out, so ask Empty or Describe before this, not after.
  std::shared_ptr<const CDOMParseError> Result() {
    return std::make_shared<const CDOMParseError>(std::move(m_entries));
  }

  // The first error as one line of text, with the file and line it is in.
  std::string Describe(const char* fallback) const {
    if (m_entries.empty()) return fallback;
    const CDOMParseError::Entry& first = m_entries.front();
    std::string text = Utf16ToUtf8(first.reason);
    if (!first.url.empty()) {
      text += " (" + Utf16ToUtf8(first.url);
      if (first.line > 0) text += ", line " + std::to_string(first.line);
      text += ")";
    }
    return text;
  }

 private:
  // The part of libxml2 that raised the error decides the code, whatever step is running; the
  // step's default covers the remaining domains, such as the parser's own.
  uint32_t CodeOf(const xmlError& error) const {
    switch (error.domain) {
      case XML_FROM_IO: return KX_E_FILE_NOT_FOUND;
      case XML_FROM_SCHEMASP: return KX_E_XML_SCHEMA;
      case XML_FROM_SCHEMASV: return KX_E_XML_INVALID;
      case XML_FROM_XPATH: return KX_E_XML_XPATH;
      default: return m_defaultCode;
    }
  }

  static constexpr int kLargestStoredLine = 65535;

  uint32_t m_defaultCode;
  std::string m_documentUrl;
  std::vector<CDOMParseError::Entry> m_entries;
  // Keyed by node address, so the entries mean something only while the tree that was parsed with
  // this sink is alive.
  std::unordered_map<const xmlNode*, int> m_longLines;
};

void CollectError(void* sink, xmlErrorPtr error) {
  if (sink != nullptr && error != nullptr) static_cast<ErrorSink*>(sink)->Add(*error);
}

// The parser hands its own context to its error handler; the sink rides in
// the context's private pointer.
ErrorSink& SinkOf(void* parserContext) {
  // Valid only once _private has been set; Parse does that before it installs the handlers that
  // come through here.
  return *static_cast<ErrorSink*>(static_cast<xmlParserCtxtPtr>(parserContext)->_private);
}

void CollectParserError(void* parserContext, xmlErrorPtr error) {
  if (error != nullptr) SinkOf(parserContext).Add(*error);
}

// Errors that libxml2 raises without a context of ours (for example while it
// reads a schema document) go to the calling thread's handler: while a step
// runs, that handler collects into the step's sink instead of printing.
class ScopedThreadErrorHandler {
 public:
  // The initialisers save the thread's present handler before the body replaces it, and the
  // destructor puts it back. The sink has to outlive this object, so declare the sink first:
  // locals are destroyed in reverse order.
  explicit ScopedThreadErrorHandler(ErrorSink* sink)
      : m_previousHandler(xmlStructuredError), m_previousContext(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(sink, &CollectError);
  }
  ScopedThreadErrorHandler(const ScopedThreadErrorHandler&) = delete;
  ScopedThreadErrorHandler& operator=(const ScopedThreadErrorHandler&) = delete;
  ~ScopedThreadErrorHandler() { xmlSetStructuredErrorFunc(m_previousContext, m_previousHandler); }

 private:
  xmlStructuredErrorFunc m_previousHandler;
  void* m_previousContext;
};

void RecordRefusal(void* parserContext, const std::string& reason) {
  auto* context = static_cast<xmlParserCtxtPtr>(parserContext);
  // Without a current input the refusal is still recorded, with position 0 and no file. The entry
  // matters more than its position, because a sink that is not empty makes Parse fail.
  const int line = context->input != nullptr ? context->input->line : 0;
  const int column = context->input != nullptr ? context->input->col : 0;
  const char* url = context->input != nullptr ? context->input->filename : nullptr;
  SinkOf(parserContext)
      .Add(KX_E_XML_ENTITY, line, column, reason, url != nullptr ? std::string_view(url) : std::string_view());
  // Nothing after a refusal is worth reading: stopping here keeps the cost
  // of a hostile document to what was read so far.
  xmlStopParser(context);
}

void RecordRefusedEntity(void* parserContext, const xmlChar* name) {
  RecordRefusal(parserContext,
                "External entity '" + std::string(View(name)) + "' is not allowed; the document is refused.");
}

// A document may declare entities of its own; an external one (a file, a
// URL) is refused where it stands and never enters the document's entity
// table, so nothing can read it later.
void EntityDeclWithoutExternals(void* parserContext, const xmlChar* name, int type, const xmlChar* publicId,
                                const xmlChar* systemId, xmlChar* content) {
  // Internal entities go on to libxml2's own handler, which enters them in the document's table so
  // that references can be replaced by their text.
  if (type == XML_EXTERNAL_GENERAL_PARSED_ENTITY || type == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY ||
      type == XML_EXTERNAL_PARAMETER_ENTITY) {
    RecordRefusedEntity(parserContext, name);
    return;
  }
  xmlSAX2EntityDecl(parserContext, name, type, publicId, systemId, content);
}

void RefuseUnparsedEntityDecl(void* parserContext, const xmlChar* name, const xmlChar*, const xmlChar*,
                              const xmlChar*) {
  RecordRefusedEntity(parserContext, name);
}

xmlParserInputPtr RefuseResolveEntity(void* parserContext, const xmlChar*, const xmlChar* systemId) {
  // The null result gives the parser no input to read, and the recorded refusal fails the
  // document.
  RecordRefusedEntity(parserContext, systemId);
  return nullptr;
}

void StartElementKeepingLongLines(void* parserContext, const xmlChar* localName, const xmlChar* prefix,
                                  const xmlChar* uri, int namespaceCount, const xmlChar** namespaces,
                                  int attributeCount, int defaultedCount, const xmlChar** attributes) {
  // libxml2's handler has to run first: it creates the element and makes it context->node, which
  // is the key for the recorded line.
  xmlSAX2StartElementNs(parserContext, localName, prefix, uri, namespaceCount, namespaces, attributeCount,
                        defaultedCount, attributes);
  const auto* context = static_cast<xmlParserCtxtPtr>(parserContext);
  // Starts at 65535 itself, because a stored 65535 can mean that very line or any later one.
  if (context->input != nullptr && context->input->line >= 65535 && context->node != nullptr) {
    SinkOf(parserContext).RecordLine(context->node, context->input->line);
  }
}

// The external DTD subset is never read.
void IgnoreExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

// Closes the descriptor on every way out, exceptions included; a negative value, as
// OpenRegularFile returns on failure, holds nothing to close.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Opens a regular file for reading without blocking on a pipe or a device;
// on failure returns -1 and sets `why`.
int OpenRegularFile(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = ErrnoText(errno);
    return -1;
  }
  struct stat status {};
  // Tested on the open descriptor rather than on the path, so the answer is about the file that
  // was really opened. Directories, pipes and devices end here.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    why = "not a regular file";
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The target namespace a schema file declares; nullopt when its root
// element cannot be read (the schema compiler then says why).
std::optional<std::string> DeclaredTargetNamespace(const std::string& path) {
  xmlTextReaderPtr reader = xmlReaderForFile(path.c_str(), nullptr, XML_PARSE_NONET);
  if (reader == nullptr) return std::nullopt;
  // Swallows errors during this quick look; a broken schema is reported when CompileSchemas
  // compiles it.
  xmlTextReaderSetStructuredErrorHandler(reader, [](void*, xmlErrorPtr) {}, nullptr);
  std::optional<std::string> result;
  while (xmlTextReaderRead(reader) == 1) {
    // Comments and other nodes before the root are skipped. The first element is the root, and the
    // loop stops there without reading the rest of the file.
    if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
    xmlChar* target = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>("targetNamespace"));
    result = std::string(View(target));
    xmlFree(target);
    break;
  }
  xmlFreeTextReader(reader);
  return result;
}

// Makes text fit for an attribute in double quotes: a&"b becomes a&amp;&quot;b. Single quotes can
// stay, since CompileSchemas quotes its attributes with double ones.
std::string EscapeAttribute(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string SchemaLocation(const std::string& path) {
  // schemaLocation holds a URI, not a file path, so characters such as spaces have to be escaped.
  // The result belongs to the caller of libxml2 and is freed after copying.
  xmlChar* uri = xmlPathToURI(reinterpret_cast<const xmlChar*>(path.c_str()));
  if (uri == nullptr) throw KXComError(KX_E_OUTOFMEMORY, "Out of memory.");
  std::string location(View(uri));
  xmlFree(uri);
  return location;
}

// Called before a node is dereferenced, so that a null pointer becomes a KXComError instead of a
// crash.
void RequireNode(const void* node) {
  if (node == nullptr) throw KXComError(KX_E_POINTER, "Invalid pointer.");
}

[[noreturn]] void ThrowDomDocException(const char* text) { throw KXDOMDocException(text); }

}  // namespace

// --- lists and errors ------------------------------------------------------

DOMNodePtr CDOMNodeList::Item(int32_t index) const noexcept {
  // An index out of range gives null here, whereas CDOMAttributeList::At throws for it.
  if (index < 0 || index >= Length()) return nullptr;
  return m_nodes[static_cast<std::size_t>(index)];
}

const CDOMAttributeList::Entry& CDOMAttributeList::At(int32_t index) const {
  if (index < 0 || index >= Length()) ThrowDomDocException("ERROR:  Unable to get node from node list.");
  return m_entries[static_cast<std::size_t>(index)];
}

std::u16string CDOMAttributeList::LocalName(int32_t index) const {
  const Entry& entry = At(index);
  std::string_view name;
  // An entry is either a namespace declaration or an ordinary attribute. A declaration goes by its
  // prefix: xmlns:a="u" is named "a" and xmlns="u" is named "xmlns".
  if (entry.declaration != nullptr) {
    name = entry.declaration->prefix != nullptr ? View(entry.declaration->prefix) : std::string_view("xmlns");
  } else {
    name = View(entry.attribute->name);
    // A prefix that was never declared stays part of libxml2's name.
    const std::size_t colon = name.find(':');
    // For example, "p:size" with p undeclared gives "size", the same name as with a declared
    // prefix.
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  }
  return Utf8ToUtf16(name);
}

std::u16string CDOMAttributeList::Value(int32_t index) const {
  const Entry& entry = At(index);
  if (entry.declaration != nullptr) return Utf8ToUtf16(View(entry.declaration->href));
  return Utf8ToUtf16(kx::xml::AttributeValue(entry.attribute));
}

int32_t CDOMParseError::ErrorCode() const noexcept {
  // An object without entries stands for success and gives 0; otherwise the accessors report the
  // first error, which is the earliest one collected.
  return m_entries.empty() ? 0 : m_entries.front().errorCode;
}
int32_t CDOMParseError::Line() const noexcept { return m_entries.empty() ? 0 : m_entries.front().line; }
int32_t CDOMParseError::LinePos() const noexcept { return m_entries.empty() ? 0 : m_entries.front().linePos; }
std::u16string CDOMParseError::Reason() const {
  return m_entries.empty() ? std::u16string() : m_entries.front().reason;
}
std::u16string CDOMParseError::Url() const { return m_entries.empty() ? std::u16string() : m_entries.front().url; }

// --- the document ----------------------------------------------------------

struct CDOMDoc::Impl {
  // Compiled once and kept across documents: Unload leaves it alone and only the destructor frees
  // it. Null means there is nothing to validate against.
  xmlSchemaPtr schema = nullptr;
  // Null unless the last ValidateDoc succeeded; while set, it owns the nodes of the tree.
  xmlDocPtr doc = nullptr;
  xmlXPathContextPtr xpath = nullptr;
  std::unordered_map<std::string, xmlXPathCompExprPtr> compiled;  // per loaded document
  // Kept apart from the XPath context because Unload frees that context; Evaluate registers the
  // list again in the next one.
  std::vector<std::pair<std::string, std::string>> namespaces;    // (prefix, uri)
  ErrorSink xpathErrors{KX_E_XML_XPATH};

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    Unload();
    if (schema != nullptr) xmlSchemaFree(schema);
  }

  // Frees the XPath objects before the document, because the context points into the tree. Each
  // pointer is reset, so a second call, such as the destructor's after a failed load, frees
  // nothing twice.
  void Unload() noexcept {
    for (auto& entry : compiled) xmlXPathFreeCompExpr(entry.second);
    compiled.clear();
    if (xpath != nullptr) xmlXPathFreeContext(xpath);
    xpath = nullptr;
    if (doc != nullptr) xmlFreeDoc(doc);
    doc = nullptr;
  }

  // The schemas are put together as imports (or, without namespace, an
  // include) of one schema held in memory, so that references between them
  // resolve as in one schema set.
  void CompileSchemas(const SchemaList& schemas) {
    // Without schemas no wrapper is built; schema stays null and Validate accepts whatever parsed.
    if (schemas.empty()) return;
    std::string wrapper = "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n";
    for (const SchemaEntry& entry : schemas) {
      const std::string path = Utf16ToUtf8(entry.first);
      const std::string uri = Utf16ToUtf8(entry.second);
      std::string why;
      // Opened only to check that the file is there, regular and readable, so that the error can
      // name the cause; libxml2 reads the schema later through its location.
      const FileDescriptor file{OpenRegularFile(path, why)};
      if (file.fd < 0) throw KXComError(KX_E_FILE_NOT_FOUND, "Schema file \"" + path + "\" cannot be read: " + why);
      // A schema is only added under the namespace it declares.
      if (const std::optional<std::string> declared = DeclaredTargetNamespace(path); declared && *declared != uri) {
        throw KXComError(KX_E_XML_SCHEMA, "The schema \"" + path + "\" has the target namespace \"" + *declared +
                                              "\", not \"" + uri + "\".");
      }
      // Escaped twice for different reasons: first as a URI, then as an attribute value of the
      // wrapper, since a URI may still hold an ampersand.
      const std::string location = EscapeAttribute(SchemaLocation(path));
      if (uri.empty()) {
        wrapper += "  <xs:include schemaLocation=\"" + location + "\"/>\n";
      } else {
        wrapper += "  <xs:import namespace=\"" + EscapeAttribute(uri) + "\" schemaLocation=\"" + location + "\"/>\n";
      }
    }
    wrapper += "</xs:schema>\n";

    ErrorSink sink(KX_E_XML_SCHEMA);
    // Stands in for errors that do not pass through the parser context's own handler, which is set
    // a few steps below.
    const ScopedThreadErrorHandler fallback(&sink);
    // The parser reads straight from the wrapper's buffer, so the string must stay unchanged and
    // alive until xmlSchemaParse is done.
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewMemParserCtxt(wrapper.data(), static_cast<int>(wrapper.size()));
    if (parser == nullptr) throw KXComError(KX_E_OUTOFMEMORY, "Out of memory.");
    xmlSchemaSetParserStructuredErrors(parser, &CollectError, &sink);
    schema = xmlSchemaParse(parser);
    xmlSchemaFreeParserCtxt(parser);
    // A schema that was built although errors were reported is thrown away too, so documents are
    // never checked against an incomplete set.
    if (schema == nullptr || !sink.Empty()) {
      if (schema != nullptr) xmlSchemaFree(schema);
      schema = nullptr;
      throw KXComError(KX_E_XML_SCHEMA, sink.Describe("The schemas could not be compiled."));
    }
  }

  // Parses the file into `doc`; false with the errors in `sink` otherwise.
  bool Parse(const std::string& path, ErrorSink& sink) {
    std::string why;
    const FileDescriptor file{OpenRegularFile(path, why)};
    if (file.fd < 0) {
      // A file that cannot be opened is an ordinary failed load, reported through the sink; only
      // running out of memory throws.
      sink.Add(KX_E_FILE_NOT_FOUND, 0, 0, "The file \"" + path + "\" cannot be opened: " + why, path);
      return false;
    }
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (context == nullptr) throw KXComError(KX_E_OUTOFMEMORY, "Out of memory.");
    sink.SetDocumentUrl(path);
    context->_private = &sink;
    // The handlers belong to this one parser context, so the refusal of external entities holds
    // for this parse without changing libxml2's global defaults.
    context->sax->serror = &CollectParserError;
    context->sax->entityDecl = &EntityDeclWithoutExternals;
    context->sax->unparsedEntityDecl = &RefuseUnparsedEntityDecl;
    context->sax->resolveEntity = &RefuseResolveEntity;
    context->sax->externalSubset = &IgnoreExternalSubset;
    context->sax->startElementNs = &StartElementKeepingLongLines;
    // libxml2 does not close a descriptor that it was given; the local FileDescriptor does. The
    // path is passed only as the document's URL for messages.
    xmlDocPtr parsed = xmlCtxtReadFd(context, file.fd, path.c_str(), nullptr, kParseOptions);
    // The empty sink is tested along with the parser's own flag because a refused entity is an
    // error of ours, which that flag need not show.
    const bool wellFormed = parsed != nullptr && context->wellFormed != 0 && sink.Empty();
    xmlFreeParserCtxt(context);
    if (!wellFormed) {
      if (parsed != nullptr) xmlFreeDoc(parsed);
      // Keeps the promise that a failed parse leaves at least one entry; without it the result
      // would have code 0 and read as success.
      if (sink.Empty()) sink.Add(KX_E_XML_PARSE, 0, 0, "The document could not be parsed.", path);
      return false;
    }
    doc = parsed;
    return true;
  }

  bool Validate(ErrorSink& sink) {
    if (schema == nullptr) return true;
    // The sink arrives from parsing with the parse code as its default, which would mislabel
    // errors raised from here on.
    sink.SetDefaultCode(KX_E_XML_INVALID);
    xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(schema);
    if (validator == nullptr) throw KXComError(KX_E_OUTOFMEMORY, "Out of memory.");
    xmlSchemaSetValidStructuredErrors(validator, &CollectError, &sink);
    const int result = xmlSchemaValidateDoc(validator, doc);
    xmlSchemaFreeValidCtxt(validator);
    // Covers a failure that libxml2 signals only by its return value, so that the caller still
    // gets an entry to show.
    if (result != 0 && sink.Empty()) {
      sink.Add(KX_E_XML_INVALID, 0, 0, "The document could not be validated.", View(doc->URL));
    }
    return result == 0 && sink.Empty();
  }

  void RegisterNamespaces() {
    // Clearing first makes the list a replacement: prefixes from an earlier SetSelectionNamespaces
    // would otherwise stay usable.
    xmlXPathRegisteredNsCleanup(xpath);
    for (const auto& [prefix, uri] : namespaces) {
      xmlXPathRegisterNs(xpath, reinterpret_cast<const xmlChar*>(prefix.c_str()),
                         reinterpret_cast<const xmlChar*>(uri.c_str()));
    }
  }

  [[noreturn]] void ThrowXPathError(const std::string& expression, const char* fallback) {
    // The text is built before the sink is cleared, so the message keeps the details and the next
    // evaluation starts without them.
    const std::string reason = xpathErrors.Empty() ? std::string(fallback) : xpathErrors.Describe(fallback);
    xpathErrors.Clear();
    throw KXComError(KX_E_XML_XPATH, "XPath expression \"" + expression + "\": " + reason);
  }

  // Evaluates a node-set expression with `context` as context node; the
  // caller frees the result.
  xmlXPathObjectPtr Evaluate(xmlNodePtr context, std::string_view text) {
    // Created on the first query after a load, since Unload removed the previous context.
    if (xpath == nullptr) {
      xpath = xmlXPathNewContext(context->doc);
      if (xpath == nullptr) throw KXComError(KX_E_OUTOFMEMORY, "Out of memory.");
      xpath->error = &CollectError;
      xpath->userData = &xpathErrors;
      RegisterNamespaces();
    }
    std::string expression(text);
    // Leftover errors would make the check after the evaluation reject a good result.
    xpathErrors.Clear();
    auto found = compiled.find(expression);
    // Expressions are cached by their exact text, and only after compiling succeeded, so a bad one
    // is compiled and reported afresh on each call. Prefixes are looked up during evaluation, so
    // cached entries stay usable when the namespaces change.
    if (found == compiled.end()) {
      xmlXPathCompExprPtr expr = xmlXPathCtxtCompile(xpath, reinterpret_cast<const xmlChar*>(expression.c_str()));
      if (expr == nullptr) ThrowXPathError(expression, "invalid expression");
      found = compiled.emplace(expression, expr).first;
    }
    // The context is shared by all queries and still holds the node of the previous one, so both
    // fields are set on every call.
    xpath->doc = context->doc;
    xpath->node = context;
    xmlXPathObjectPtr result = xmlXPathCompiledEval(found->second, xpath);
    if (result == nullptr || !xpathErrors.Empty()) {
      if (result != nullptr) xmlXPathFreeObject(result);
      ThrowXPathError(expression, "evaluation failed");
    }
    // Expressions such as count(a) give a number and are refused, because both callers read
    // nodesetval.
    if (result->type != XPATH_NODESET) {
      xmlXPathFreeObject(result);
      throw KXComError(KX_E_XML_XPATH, "XPath expression \"" + expression + "\" does not select nodes.");
    }
    return result;
  }
};

CDOMDoc::CDOMDoc(const SchemaList& schemas)
    : m_nodeDisplayList(std::make_unique<NodeDisplayList>()), m_impl(std::make_unique<Impl>()) {
  InitialiseLibrary();
  // Callers see schema problems as KXDOMDocException with a common prefix. Since this leaves the
  // constructor by an exception, m_impl is destroyed as a finished member and frees what it holds.
  try {
    m_impl->CompileSchemas(schemas);
  } catch (const KXComError& error) {
    ThrowFormattedException<KXDOMDocException>("DOM Doc Create Exception - %s", error.MessageOrCode().c_str());
  }
}

CDOMDoc::CDOMDoc(const SchemaEntry& schema) : CDOMDoc(SchemaList{schema}) {}

CDOMDoc::~CDOMDoc() = default;

std::u16string CDOMDoc::MakeFullSchemaPath(const char16_t* fileName) {
  const std::filesystem::path name(Utf16ToUtf8(fileName != nullptr ? fileName : u""));
  // With path's / operator a relative name is put under the initial working folder, while an
  // absolute name replaces that folder entirely. A null name gives the folder itself.
  return Utf8ToUtf16((kx::xml::InitialWorkingFolder() / name).string());
}

bool CDOMDoc::CanLoadDoc(const char16_t*, const char16_t*, bool) { return true; }

// Parses and, only if that worked, validates; m_parseError is replaced on success as well, by a
// result without entries. An out-of-memory exception passes through and leaves the earlier
// m_parseError in place.
bool CDOMDoc::ValidateDoc(const std::filesystem::path& path) {
  InitialiseLibrary();
  // The old document goes before the new one is read, so a failed load leaves no document rather
  // than the previous one.
  m_impl->Unload();
  ErrorSink sink(KX_E_XML_PARSE);
  const ScopedThreadErrorHandler fallback(&sink);
  const bool valid = m_impl->Parse(path.string(), sink) && m_impl->Validate(sink);
  // A document that parsed but broke its schema is already stored in m_impl and has to be removed
  // again.
  if (!valid) m_impl->Unload();
  m_parseError = sink.Result();
  return valid;
}

bool CDOMDoc::CheckDocLoad(const CDOMParseError* error) const noexcept {
  // Only negative codes count as failure; a null error and a result without entries, whose code is
  // 0, both pass.
  return error == nullptr || error->ErrorCode() >= 0;
}

DOMElementPtr CDOMDoc::GetRootElement() {
  // No loaded document gives null, whereas a document without a root element throws.
  if (m_impl->doc == nullptr) return nullptr;
  DOMElementPtr root = xmlDocGetRootElement(m_impl->doc);
  if (root == nullptr) ThrowDomDocException("Couldn't get Root Element.");
  return root;
}

// Reads declarations such as xmlns:a='u' into a local list that replaces the stored one only at
// the end, so malformed text leaves the earlier namespaces in force.
void CDOMDoc::SetSelectionNamespaces(std::u16string_view declarations) {
  const std::string text = Utf16ToUtf8(declarations);
  std::vector<std::pair<std::string, std::string>> parsed;
  std::size_t position = 0;
  const auto malformed = [&text] {
    return KXComError(KX_E_FAIL, "Malformed namespace declaration in \"" + text + "\".");
  };
  while (true) {
    position = text.find_first_not_of(" \t\r\n", position);
    if (position == std::string::npos) break;
    if (text.compare(position, 6, "xmlns:") != 0) throw malformed();
    const std::size_t equals = text.find('=', position);
    // Refuses a missing equals sign, an empty prefix, and text that ends right after the equals
    // sign, which would make the next read go past the last character.
    if (equals == std::string::npos || equals == position + 6 || equals + 1 >= text.size()) throw malformed();
    const char quote = text[equals + 1];
    if (quote != '\'' && quote != '"') throw malformed();
    const std::size_t close = text.find(quote, equals + 2);
    if (close == std::string::npos) throw malformed();
    // For xmlns:a='u' at position 0, equals is 7 and close is 10: the prefix is 1 character from
    // 6, the URI 1 character from 9, and the search goes on at 11.
    parsed.emplace_back(text.substr(position + 6, equals - position - 6), text.substr(equals + 2, close - equals - 2));
    position = close + 1;
  }
  m_impl->namespaces = std::move(parsed);
  // An existing XPath context has to be told now; one created later takes the list in Evaluate.
  if (m_impl->xpath != nullptr) m_impl->RegisterNamespaces();
}

CDOMNodeList CDOMDoc::SelectNodes(DOMNodePtr context, std::string_view expression) {
  RequireNode(context);
  xmlXPathObjectPtr result = m_impl->Evaluate(context, expression);
  CDOMNodeList list;
  // libxml2 may give a null node set for an empty result, so that case returns an empty list.
  if (const xmlNodeSet* nodes = result->nodesetval; nodes != nullptr) {
    list.m_nodes.assign(nodes->nodeTab, nodes->nodeTab + nodes->nodeNr);
  }
  xmlXPathFreeObject(result);
  return list;
}

DOMNodePtr CDOMDoc::SelectSingleNode(DOMNodePtr context, std::string_view expression) {
  RequireNode(context);
  xmlXPathObjectPtr result = m_impl->Evaluate(context, expression);
  DOMNodePtr first = nullptr;
  // The whole expression is evaluated and entry 0 of the result taken; no match gives null, not an
  // error.
  if (const xmlNodeSet* nodes = result->nodesetval; nodes != nullptr && nodes->nodeNr > 0) first = nodes->nodeTab[0];
  xmlXPathFreeObject(result);
  return first;
}

std::u16string CDOMDoc::GetText(DOMNodePtr node) {
  RequireNode(node);
  return Utf8ToUtf16(kx::xml::NodeText(node));
}

// --- node primitives -------------------------------------------------------

std::u16string CDOMDoc::GetNodeName(DOMNodePtr node) {
  RequireNode(node);
  std::string_view name = kx::xml::LocalName(node);
  if (name.empty()) ThrowDomDocException("ERROR:  Couldn't get node name.\r\n");
  const std::size_t colon = name.find(':');
  // Drops a prefix that is still part of the name, as LocalName does for attributes, so callers
  // compare names without prefixes.
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return Utf8ToUtf16(name);
}

bool CDOMDoc::ConfirmElementName(DOMElementPtr element, const char16_t* name) {
  return GetElementName(element) == std::u16string_view(name != nullptr ? name : u"");
}

DOMNodeType CDOMDoc::GetNodeType(DOMNodePtr node) {
  RequireNode(node);
  switch (node->type) {
    case XML_ELEMENT_NODE: return DOMNodeType::Element;
    case XML_ATTRIBUTE_NODE:
    // Namespace declarations count as attributes, matching GetAttributeList, which lists both.
    case XML_NAMESPACE_DECL: return DOMNodeType::Attribute;
    case XML_TEXT_NODE: return DOMNodeType::Text;
    case XML_CDATA_SECTION_NODE: return DOMNodeType::CDataSection;
    case XML_ENTITY_REF_NODE: return DOMNodeType::EntityReference;
    case XML_ENTITY_NODE:
    case XML_ENTITY_DECL: return DOMNodeType::Entity;
    case XML_PI_NODE: return DOMNodeType::ProcessingInstruction;
    case XML_COMMENT_NODE: return DOMNodeType::Comment;
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return DOMNodeType::Document;
    case XML_DOCUMENT_TYPE_NODE:
    case XML_DTD_NODE: return DOMNodeType::DocumentType;
    case XML_DOCUMENT_FRAG_NODE: return DOMNodeType::DocumentFragment;
    case XML_NOTATION_NODE: return DOMNodeType::Notation;
    default: ThrowDomDocException("ERROR:  Unable to get node type from element.");
  }
}

bool CDOMDoc::IsNodeComment(DOMNodePtr node) { return GetNodeType(node) == DOMNodeType::Comment; }

bool CDOMDoc::HasChildren(DOMElementPtr element) {
  RequireNode(element);
  return element->children != nullptr;
}

void CDOMDoc::GetChildList(DOMElementPtr element, CDOMNodeList& list, int32_t& length, int32_t* nonCommentCount) {
  RequireNode(element);
  list.m_nodes.clear();
  // Takes direct children of every kind, text and comments included, and replaces what the list
  // held. With two elements and one comment, length is 3 and nonCommentCount, if asked for, is 2.
  for (xmlNodePtr child = element->children; child != nullptr; child = child->next) list.m_nodes.push_back(child);
  length = list.Length();
  if (nonCommentCount == nullptr) return;
  int32_t count = 0;
  for (int32_t index = 0; index < length; ++index) {
    if (!IsNodeComment(GetChildNode(index, list))) ++count;
  }
  *nonCommentCount = count;
}

DOMNodePtr CDOMDoc::GetChildNode(int32_t index, const CDOMNodeList& list) { return list.Item(index); }

void CDOMDoc::GetAttributeList(DOMElementPtr element, CDOMAttributeList& attributes) {
  RequireNode(element);
  if (element->type != XML_ELEMENT_NODE) ThrowDomDocException("ERROR:  Unable to get attribute list.");
  attributes.m_entries.clear();
  // Declarations come before ordinary attributes, and libxml2 keeps the two in separate chains.
  // GetAttribute and GetAllAttributes both depend on this order.
  for (const xmlNs* declaration = element->nsDef; declaration != nullptr; declaration = declaration->next) {
    attributes.m_entries.push_back({declaration, nullptr});
  }
  for (const xmlAttr* attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
    attributes.m_entries.push_back({nullptr, attribute});
  }
}

std::u16string CDOMDoc::GetAttribute(DOMElementPtr element, const char16_t* name) {
  CDOMAttributeList attributes;
  GetAttributeList(element, attributes);
  const std::u16string_view wanted(name != nullptr ? name : u"");
  for (int32_t index = 0; index < attributes.Length(); ++index) {
    // The first entry with the name wins. A missing attribute and an empty one both give an empty
    // string, so a caller who must tell them apart needs GetAllAttributes.
    if (attributes.LocalName(index) == wanted) return attributes.Value(index);
  }
  return std::u16string();
}

CDOMDoc::AttributeMap CDOMDoc::GetAllAttributes(DOMElementPtr element) {
  CDOMAttributeList attributes;
  GetAttributeList(element, attributes);
  AttributeMap all;
  for (int32_t index = 0; index < attributes.Length(); ++index) {
    // Keyed by local name without prefix, so of two entries with the same local name the later one
    // in the list stays.
    all[attributes.LocalName(index)] = attributes.Value(index);
  }
  return all;
}

std::u16string CDOMDoc::MakeDisplayString(const std::u16string& elementName, const AttributeMap& attributes) const {
  std::u16string text = elementName;
  // A label outranks a name, and either outranks the element's own name. The choice is by
  // presence: an empty label gives the placeholder at the end, even if a name is there.
  if (const auto label = attributes.find(u"label"); label != attributes.end()) {
    text = label->second;
  } else if (const auto name = attributes.find(u"name"); name != attributes.end()) {
    text = name->second;
  }
  return text.empty() ? std::u16string(u"<<Unknown element>>") : text;
}

std::u16string CDOMDoc::MakeDisplayString(DOMElementPtr element) {
  return MakeDisplayString(GetElementName(element), GetAllAttributes(element));
}

void CDOMDoc::ParseElement(DOMElementPtr element) {
  // Raises the depth for the length of this call and lowers it on every return or exception, so
  // that siblings get the same depth: the root is listed at 1, its children at 2.
  struct DepthStep {
    int32_t& depth;
    explicit DepthStep(int32_t& d) : depth(d) { ++depth; }
    ~DepthStep() { --depth; }
  } step(m_nestingDepth);
  if (IsNodeComment(element)) return;
  const std::u16string name = GetNodeName(element);
  const AttributeMap attributes = GetAllAttributes(element);
  // Added before the children are visited, which puts each parent ahead of its descendants; the
  // depth lets a reader of the flat list rebuild the tree.
  m_nodeDisplayList->emplace_back(m_nestingDepth, MakeDisplayString(name, attributes));
  if (!HasChildren(element)) return;
  CDOMNodeList children;
  int32_t length = 0;
  GetChildList(element, children, length, nullptr);
  for (int32_t index = 0; index < length; ++index) {
    DOMNodePtr child = GetChildNode(index, children);
    // Text, comments and other kinds of node are passed over, so only elements reach the display
    // list.
    if (child != nullptr && GetNodeType(child) == DOMNodeType::Element) ParseElement(child);
  }
}

bool CDOMDoc::ParseDoc() {
  try {
    m_nestingDepth = 0;
    ParseElement(GetRootElement());
    return true;
  } catch (const KXDOMDocException& error) {
    // A KXDOMDocException from the walk is reported and becomes false. Entries that were added
    // before the failure stay in the display list.
    kx::xml::ReportWalkError(error.what());
    return false;
  }
}
