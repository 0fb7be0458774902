/*
 * Turns vendor info XML files into one flat list of fields and answers queries on it. Append lets
 * a VifReader walk the document; each field gets a path of up to three location and index pairs,
 * which records the list items it was found in. Queries select by that path and by a regular
 * expression on the field name: the overloads convert their arguments and end in ForEachMatch, and
 * results are copies. Files can be added one after another, with component numbers running on
 * across them. The model pointer may be null after a move, so code that uses it checks first.
 */
#include <benchcore/xml/VendorInfoFile.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <libxml/tree.h>

#include <benchcore/xml/ComError.h>
#include <benchcore/xml/DOMDocVIF.h>
#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <platform/utf.h>

#include "VifPattern.h"
#include "XmlSupport.h"

using kx::platform::Utf16ToUtf8;
using kx::platform::Utf8ToUtf16;

struct CVendorInfoFile::Model {
  // In reading order: for each file the file-level fields come first, then those of products, then
  // those of components.
  VifFieldVector fields;
  const std::vector<VifFieldDef>* definitions = nullptr;  // kept, never read
  // Name of the first file, kept when others are appended. FileName hands out a pointer into this
  // string.
  std::u16string fileName;
  // Components read from all files so far. It is also the starting count for the next file, so
  // that numbers do not repeat.
  uint32_t componentCount = 0;
};

namespace {

constexpr VifIndexPath kEmptyPath{CVIFField::UNSPECIFIED_INDEX, CVIFField::UNSPECIFIED_INDEX,
                                  CVIFField::UNSPECIFIED_INDEX};
// Marks fields that belong to the file as a whole, which sets them apart from fields of a product
// or component.
constexpr VifIndexPath kFileLevelPath{VifLocationIndex{eVifLocVIF, 0}, CVIFField::UNSPECIFIED_INDEX,
                                      CVIFField::UNSPECIFIED_INDEX};
// Must agree with the number of levels in VifIndexPath, because WalkListItems uses the depth as an
// index into the path.
constexpr uint32_t kMaxListDepth = 3;

// The deleter travels with the list, so that the delete which frees it sits next to the new that
// made it. Queries return an empty list for no match, never a null one, and callers here
// dereference it unchecked.
VifFieldList MakeFieldList() {
  return VifFieldList(new VifFieldVector(), [](VifFieldVector* list) { delete list; });
}

// Passing a null pointer for "%s" is undefined, so error messages take the pattern through this
// function.
const char* PatternText(const char* pattern) { return pattern != nullptr ? pattern : ""; }

// A null pattern becomes an empty one, which ForEachMatch treats in the same way: no filter on the
// name.
std::string NarrowPattern(const char16_t* pattern) {
  return Utf16ToUtf8(pattern != nullptr ? std::u16string_view(pattern) : std::u16string_view());
}

// The name of a list element without anything up to its first ":".
std::string_view StrippedName(const xmlNode* element) {
  std::string_view name = kx::xml::LocalName(element);
  const std::size_t colon = name.find(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

// Gives the location kind that the items of a list are filed under. WalkListItems calls it with
// the list element, and the table holds list and item names with the same result. An unknown name
// throws, which abandons the whole file.
EVifLocation GetListLocation(const xmlNode* element) {
  struct NamedLocation {
    std::string_view name;
    EVifLocation location;
  };
  static constexpr NamedLocation kLists[] = {
      {"VIF", eVifLocVIF},
      {"VIF_App", eVifLocAppVersion},
      {"Product", eVifLocProduct},
      {"USB4RouterList", eVifLocRouter},
      {"Usb4Router", eVifLocRouter},
      {"PCIeEndpointList", eVifLocRouterPcie},
      {"PCIeEndpoint", eVifLocRouterPcie},
      {"Component", eVifLocComponent},
      {"SnkPdoList", eVifLocSnkPdo},
      {"SnkPDO", eVifLocSnkPdo},
      {"SrcPdoList", eVifLocSrcPdo},
      {"SrcPDO", eVifLocSrcPdo},
      {"SOPSVIDList", eVifLocSopSvid},
      {"SOPSVID", eVifLocSopSvid},
      {"SOPSVIDModeList", eVifLocSopSvidMode},
      {"SOPSVIDMode", eVifLocSopSvidMode},
      {"CableSVIDList", eVifLocCableSvid},
      {"CableSVID", eVifLocCableSvid},
      {"CableSVIDModeList", eVifLocCableSvidMode},
      {"CableSVIDMode", eVifLocCableSvidMode},
  };
  const std::string_view name = StrippedName(element);
  if (name.empty()) throw KXDOMDocException("ERROR:  Couldn't get node name.\r\n");
  // The match is exact and respects case: "SnkPDO" is known, "SnkPdo" is not.
  for (const NamedLocation& list : kLists) {
    if (list.name == name) return list.location;
  }
  ThrowFormattedException<KXDOMDocException>("Unexpected list element name: %s", std::string(name).c_str());
}

// Reads one file into a list of its own, so that a file is added to a model
// whole or not at all.
class VifReader {
 public:
  // Keeps a reference, so the document must outlive the reader. The second argument is the number
  // of components the model already has.
  VifReader(CDOMDocVIF& document, uint32_t firstComponent)
      : m_document(document), m_componentCounter(firstComponent) {}

  void Read(const std::filesystem::path& path) {
    // Has to come first, since it is the only call that gets the path; the root element is taken
    // from what it loaded.
    if (!m_document.ValidateDoc(path)) {
      ThrowFormattedException<KXRunTimeException>("%s is not a valid Vendor Info File.", path.string().c_str());
    }
    xmlNode* root = m_document.GetRootElement();
    // The constructor that takes a path turns this KXComError into a KXDOMDocException with the
    // file name; the exception for an invalid file above is another type.
    if (root == nullptr) throw KXComError(KX_E_POINTER, "The vendor info file has no root element.");
    ReadProducer(root);
    ReadSpecification(root);
    static constexpr std::string_view kFileFields[] = {"Vendor_Name", "Model_Part_Number", "Product_Revision",
                                                       "TID", "VIF_Product_Type"};
    for (const std::string_view name : kFileFields) ReadTopLevelField(root, name, kFileLevelPath);
    // Stands directly under the root in the file but is filed under product 0, so queries for that
    // product path can find it.
    ReadTopLevelField(root, "Certification_Type",
                      VifIndexPath{VifLocationIndex{eVifLocProduct, 0}, CVIFField::UNSPECIFIED_INDEX,
                                   CVIFField::UNSPECIFIED_INDEX});
    // Without a counter, product numbers start at 0 in each file, so products of two appended
    // files share the same path.
    WalkTopLevelList(root, "vif:Product", eVifLocProduct, nullptr);
    // The counter carries on from earlier files: if the model has 2 components, the first one here
    // becomes number 3.
    WalkTopLevelList(root, "vif:Component", eVifLocComponent, &m_componentCounter);
  }

  VifFieldVector& Fields() noexcept { return m_fields; }
  uint32_t ComponentCounter() const noexcept { return m_componentCounter; }

 private:
  void ReadProducer(xmlNode* root) {
    // A description takes precedence: it is stored under its own element name, and the three
    // separate parts are then not looked at.
    if (xmlNode* description = m_document.SelectSingleNode(root, "vif:VIF_App/vif:Description")) {
      m_fields.push_back(ReadFieldElement(description, kEmptyPath));
      return;
    }
    xmlNode* vendor = m_document.SelectSingleNode(root, "vif:VIF_App/vif:Vendor");
    xmlNode* name = m_document.SelectSingleNode(root, "vif:VIF_App/vif:Name");
    xmlNode* version = m_document.SelectSingleNode(root, "vif:VIF_App/vif:Version");
    // With no part present there is no field at all, rather than one made of dashes.
    if (vendor == nullptr && name == nullptr && version == nullptr) return;
    const auto textOr = [](xmlNode* node) { return node != nullptr ? kx::xml::NodeText(node) : std::string("--"); };
    // A missing part shows as "--" to keep the positions: name "Tool" and version "1.2" without a
    // vendor give "-- Tool 1.2".
    const std::string producer = textOr(vendor) + " " + textOr(name) + " " + textOr(version);
    m_fields.emplace_back(false, "VIF_Producer", producer, producer, kFileLevelPath);
  }

  void ReadSpecification(xmlNode* root) {
    xmlNode* specification = m_document.SelectSingleNode(root, "vif:VIF_Specification");
    if (specification == nullptr) return;
    // The prefix is part of both value and text, so "1.5" in the file has to be compared as
    // "Version 1.5".
    const std::string value = "Version " + kx::xml::NodeText(specification);
    m_fields.emplace_back(false, "VIF_Specification", value, value, kFileLevelPath);
  }

  void ReadTopLevelField(xmlNode* root, std::string_view name, const VifIndexPath& path) {
    const std::string expression = "vif:" + std::string(name);
    // An absent element is skipped without an error. It is noticed only when a query such as
    // GetUniqueField asks for it.
    if (xmlNode* element = m_document.SelectSingleNode(root, expression)) {
      m_fields.push_back(ReadFieldElement(element, path));
    }
  }

  void WalkTopLevelList(xmlNode* root, std::string_view expression, EVifLocation location, uint32_t* counter) {
    const CDOMNodeList items = m_document.SelectNodes(root, expression);
    // Working storage for the whole walk: passed by reference and overwritten level by level,
    // while each field receives the state at the time it is read.
    VifIndexPath path = kEmptyPath;
    WalkListItems(std::vector<xmlNode*>(items.begin(), items.end()), 0, location, counter, path);
  }

  static CVIFField ReadFieldElement(const xmlNode* element, const VifIndexPath& path) {
    std::string text = kx::xml::NodeText(element);
    const xmlAttr* valueAttribute = kx::xml::FindAttribute(element, "value");
    // The presence of the attribute alone makes a field numeric. Without it the element's text
    // serves as both value and text.
    const bool numeric = valueAttribute != nullptr;
    std::string value = numeric ? kx::xml::AttributeValue(valueAttribute) : text;
    // Booleans are stored as digits, so they can be read as numbers. The text is filled in only
    // when the element has none: "true" with no text gives value "1" and text "YES", while a text
    // from the file is kept.
    if (numeric && value == "true") {
      value = "1";
      if (text.empty()) text = "YES";
    } else if (numeric && value == "false") {
      value = "0";
      if (text.empty()) text = "NO";
    }
    return CVIFField(numeric, std::string(kx::xml::LocalName(element)), value, text, path);
  }

  // The child elements in the vendor info file namespace, in document order;
  // elements of other namespaces are neither read nor counted.
  static std::vector<xmlNode*> VifChildren(const xmlNode* element) {
    std::vector<xmlNode*> children;
    for (xmlNode* child = element->children; child != nullptr; child = child->next) {
      if (kx::xml::IsElementIn(child, CDOMDocVIF::VIF_NAMESPACE_UTF8)) children.push_back(child);
    }
    return children;
  }

  // An element without children in this namespace is a leaf, even if it has the name of a list. It
  // then becomes a field and does not reach GetListLocation.
  static bool IsLeaf(const xmlNode* element) {
    return !kx::xml::HasChildElementIn(element, CDOMDocVIF::VIF_NAMESPACE_UTF8);
  }

  // Walks the items of one list at `depth`: each item's leaf children become
  // fields with the path of the item, then each list child is walked one
  // level deeper. Products and routers count from 0, every other list from 1;
  // with a counter (components) the numbering goes on over files.
  bool WalkListItems(const std::vector<xmlNode*>& items, uint32_t depth, EVifLocation location, uint32_t* counter,
                     VifIndexPath& path) {
    // Comes before the first write to path[depth], since level 3 would lie beyond the path.
    // Top-level lists are walked at depth 0, so two further levels are possible.
    if (depth >= kMaxListDepth) {
      if (items.empty()) return false;
      ThrowFormattedException<KXRunTimeException>(
          "Invalid node depth: groupLists should only be nested %u level%s deep.", kMaxListDepth, "s");
    }
    // The second item of a component list gets 1 + 1 = 2, the second router 0 + 1 = 1. The Get
    // methods at the end of the file expect these same numbers.
    const uint64_t base = location == eVifLocProduct || location == eVifLocRouter ? 0 : 1;
    bool added = false;
    for (std::size_t position = 0; position < items.size(); ++position) {
      // The previous item's nested lists leave their indexes in the deeper levels. Without this
      // reset, the own fields of component 2 would carry the last list position of component 1.
      for (uint32_t level = depth; level < kMaxListDepth; ++level) path[level] = CVIFField::UNSPECIFIED_INDEX;
      // With a counter, the number comes from there and the counter moves on; otherwise the
      // position within this list is used.
      const uint64_t number = counter != nullptr ? (*counter)++ : position;
      path[depth] = VifLocationIndex{location, base + number};
      const std::vector<xmlNode*> children = VifChildren(items[position]);
      // Leaves are read in a pass of their own, before the lists. Once a nested list has been
      // walked the deeper levels of the path are set, and a leaf read after that would be filed
      // under the wrong item.
      for (const xmlNode* child : children) {
        if (!IsLeaf(child)) continue;
        m_fields.push_back(ReadFieldElement(child, path));
        added = true;
      }
      for (const xmlNode* child : children) {
        if (IsLeaf(child)) continue;
        const EVifLocation childLocation = GetListLocation(child);
        // The call stands left of the "||" so that it runs even when added is already true; the
        // other way round, later lists would be skipped. Nested lists get no counter and start
        // afresh under each parent. The third entry in the SrcPdoList of component 2 ends up at
        // component 2, source PDO 3.
        added = WalkListItems(VifChildren(child), depth + 1, childLocation, nullptr, path) || added;
      }
    }
    return added;
  }

  CDOMDocVIF& m_document;
  uint32_t m_componentCounter;
  VifFieldVector m_fields;
};

}  // namespace

// --- construction ----------------------------------------------------------

CVendorInfoFile::CVendorInfoFile() : m_model(std::make_unique<Model>()) {}

// An empty path gives a model without fields and no error. Only KXComError is reworded here to
// include the file name; other exceptions pass through unchanged.
CVendorInfoFile::CVendorInfoFile(const std::filesystem::path& path, const std::vector<VifFieldDef>* definitions)
    : m_model(std::make_unique<Model>()) {
  m_model->definitions = definitions;
  // Set before Append, which keeps a name that is not empty.
  m_model->fileName = Utf8ToUtf16(path.string());
  try {
    if (!path.empty()) Append(path.string().c_str());
  } catch (const KXComError& error) {
    ThrowFormattedException<KXDOMDocException>("Vendor Info File Create Exception (file name: \"%s\") - %s",
                                               path.string().c_str(), error.MessageOrCode().c_str());
  }
}

CVendorInfoFile::CVendorInfoFile(const VifFieldVector& fields) : m_model(std::make_unique<Model>()) {
  Append(fields);
}

// A deep copy, so later appends to one object do not show in the other. A moved-from source has no
// model, and its copy has none either.
CVendorInfoFile::CVendorInfoFile(const CVendorInfoFile& other)
    : m_model(other.m_model != nullptr ? std::make_unique<Model>(*other.m_model) : nullptr) {}

CVendorInfoFile::CVendorInfoFile(CVendorInfoFile&& other) noexcept = default;

CVendorInfoFile& CVendorInfoFile::operator=(const CVendorInfoFile& other) {
  if (this == &other) return *this;
  // Copied first, so that a failed copy leaves the target as it was.
  std::unique_ptr<Model> copy = other.m_model != nullptr ? std::make_unique<Model>(*other.m_model) : nullptr;
  m_model = std::move(copy);
  return *this;
}

CVendorInfoFile& CVendorInfoFile::operator=(CVendorInfoFile&& other) noexcept {
  // A swap, so the source ends up holding the target's former model, which is freed with the
  // source or when that is reassigned.
  if (this != &other) std::swap(m_model, other.m_model);
  return *this;
}

CVendorInfoFile::~CVendorInfoFile() = default;

// --- filling ---------------------------------------------------------------

void CVendorInfoFile::Append(const char* path) {
  const std::string text = path != nullptr ? path : "";
  // A null or empty path is no error and changes nothing.
  if (text.empty()) return;
  // A moved-from object has no model and can be filled again.
  if (m_model == nullptr) m_model = std::make_unique<Model>();
  CDOMDocVIF document;
  // The reader counts on from the model's components in its own copy. The total is written back
  // only after a successful read, so a failed file uses up no numbers.
  VifReader reader(document, m_model->componentCount);
  reader.Read(std::filesystem::path(text));
  // Everything that can fail comes before the model changes: a file is
  // added whole or not at all.
  VifFieldVector& read = reader.Fields();
  // Converted into a local first because this may throw; the swap at the end cannot.
  std::u16string fileName = m_model->fileName.empty() ? Utf8ToUtf16(text) : m_model->fileName;
  m_model->fields.reserve(m_model->fields.size() + read.size());
  std::move(read.begin(), read.end(), std::back_inserter(m_model->fields));
  m_model->componentCount = reader.ComponentCounter();
  m_model->fileName.swap(fileName);
}

// Leaves componentCount and the file name alone, so only components read from files are counted.
void CVendorInfoFile::Append(const VifFieldVector& fields) {
  if (m_model == nullptr) m_model = std::make_unique<Model>();
  // Copies and room are made first; moving the copies in cannot fail, so a
  // failure leaves the model as it was.
  VifFieldVector copies(fields);
  // With the room reserved, the insertion below does not reallocate.
  m_model->fields.reserve(m_model->fields.size() + copies.size());
  std::move(copies.begin(), copies.end(), std::back_inserter(m_model->fields));
}

// --- queries ---------------------------------------------------------------

namespace {

// The fields of `model` that match, handed one by one to `use`; the pattern
// is compiled once per query.
template <class Use>
void ForEachMatch(const std::vector<CVIFField>* fields, const char* pattern, const VifIndexPath& query, Use&& use) {
  // Stays empty for a null or empty pattern, in which case the indexes alone decide.
  std::optional<std::regex> expression;
  if (pattern != nullptr && pattern[0] != '\0') expression.emplace(kx::xml::CompileFieldPattern(pattern));
  // Comes after the pattern is compiled, so that a pattern is checked even when there is no model
  // to search.
  if (fields == nullptr) return;
  for (const CVIFField& field : *fields) {
    // Indexes are compared before names, which spares the regular expression for fields in other
    // places.
    if (!field.MatchIndexes(query)) continue;
    if (expression && !kx::xml::MatchesWholeName(*expression, field.Name())) continue;
    use(field);
  }
}

VifIndexPath Path(const VifLocationIndex& first, const VifLocationIndex& second, const VifLocationIndex& third) {
  return VifIndexPath{first, second, third};
}

}  // namespace

uint64_t CVendorInfoFile::Count() const noexcept { return m_model != nullptr ? m_model->fields.size() : 0; }

uint64_t CVendorInfoFile::Count(const char* pattern, const VifIndexPath& query) const {
  uint64_t count = 0;
  // Counts in place, without the copies GetFields would make.
  ForEachMatch(m_model != nullptr ? &m_model->fields : nullptr, pattern, query, [&count](const CVIFField&) { ++count; });
  return count;
}

uint64_t CVendorInfoFile::Count(const char* pattern, const VifLocationIndex& first, const VifLocationIndex& second,
                                const VifLocationIndex& third) const {
  return Count(pattern, Path(first, second, third));
}

uint64_t CVendorInfoFile::Count(const char16_t* pattern, const VifIndexPath& query) const {
  // The narrowed string is a temporary that lives until the call has returned; the other wide
  // overloads rely on the same.
  return Count(NarrowPattern(pattern).c_str(), query);
}

uint64_t CVendorInfoFile::Count(const char16_t* pattern, const VifLocationIndex& first,
                                const VifLocationIndex& second, const VifLocationIndex& third) const {
  return Count(pattern, Path(first, second, third));
}

// Never null, which FileLabel depends on when it looks at the first character. The pointer belongs
// to the model and must not be used after the object is changed or destroyed.
const char16_t* CVendorInfoFile::FileName() const noexcept {
  return m_model != nullptr ? m_model->fileName.c_str() : u"";
}

uint32_t CVendorInfoFile::ComponentCount() const noexcept {
  return m_model != nullptr ? m_model->componentCount : 0;
}

// The cast chooses the narrow overload; a bare nullptr would fit char16_t pointers just as well
// and be ambiguous.
VifFieldList CVendorInfoFile::GetFields() const { return GetFields(static_cast<const char*>(nullptr), kEmptyPath); }

// The list holds copies, so it stays usable after the model changes or is gone, and editing it
// does not affect the model.
VifFieldList CVendorInfoFile::GetFields(const char* pattern, const VifIndexPath& query) const {
  VifFieldList list = MakeFieldList();
  ForEachMatch(m_model != nullptr ? &m_model->fields : nullptr, pattern, query,
               [&list](const CVIFField& field) { list->push_back(field); });
  return list;
}

VifFieldList CVendorInfoFile::GetFields(const char* pattern, const VifLocationIndex& first,
                                        const VifLocationIndex& second, const VifLocationIndex& third) const {
  return GetFields(pattern, Path(first, second, third));
}

VifFieldList CVendorInfoFile::GetFields(const char16_t* pattern, const VifIndexPath& query) const {
  return GetFields(NarrowPattern(pattern).c_str(), query);
}

VifFieldList CVendorInfoFile::GetFields(const char16_t* pattern, const VifLocationIndex& first,
                                        const VifLocationIndex& second, const VifLocationIndex& third) const {
  return GetFields(pattern, Path(first, second, third));
}

namespace {

// A model built from fields alone has no file name, so messages need a substitute.
std::string FileLabel(const char16_t* fileName) {
  return fileName[0] != u'\0' ? Utf16ToUtf8(fileName) : std::string("this VIF");
}

[[noreturn]] void ThrowSeveralMatched(std::size_t count, const std::string& label, const char* pattern) {
  ThrowFormattedException<KXRunTimeException>("%u fields in \"%s\" matched with \"%s\".",
                                              static_cast<uint32_t>(count), label.c_str(), PatternText(pattern));
}

}  // namespace

// For fields that must exist exactly once: none and several both throw KXRunTimeException, with
// different messages. The result is a copy, as the list it comes from ends with this call.
CVIFField CVendorInfoFile::GetUniqueField(const char* pattern, const VifIndexPath& query) const {
  const VifFieldList found = GetFields(pattern, query);
  if (found->empty()) {
    ThrowFormattedException<KXRunTimeException>("Couldn't find field in \"%s\" that matched with \"%s\".",
                                                FileLabel(FileName()).c_str(), PatternText(pattern));
  }
  if (found->size() > 1) ThrowSeveralMatched(found->size(), FileLabel(FileName()), pattern);
  return found->front();
}

CVIFField CVendorInfoFile::GetUniqueField(const char* pattern, const VifLocationIndex& first,
                                          const VifLocationIndex& second, const VifLocationIndex& third) const {
  return GetUniqueField(pattern, Path(first, second, third));
}

CVIFField CVendorInfoFile::GetUniqueField(const char16_t* pattern, const VifIndexPath& query) const {
  return GetUniqueField(NarrowPattern(pattern).c_str(), query);
}

CVIFField CVendorInfoFile::GetUniqueField(const char16_t* pattern, const VifLocationIndex& first,
                                          const VifLocationIndex& second, const VifLocationIndex& third) const {
  return GetUniqueField(pattern, Path(first, second, third));
}

// For optional fields: no match is reported through a false flag beside a default field. Several
// matches are still an error, because picking one would be arbitrary.
VifSingleField CVendorInfoFile::GetSingleField(const char* pattern, const VifIndexPath& query) const {
  const VifFieldList found = GetFields(pattern, query);
  if (found->empty()) return VifSingleField(CVIFField(), false);
  if (found->size() > 1) ThrowSeveralMatched(found->size(), FileLabel(FileName()), pattern);
  return VifSingleField(found->front(), true);
}

VifSingleField CVendorInfoFile::GetSingleField(const char* pattern, const VifLocationIndex& first,
                                               const VifLocationIndex& second, const VifLocationIndex& third) const {
  return GetSingleField(pattern, Path(first, second, third));
}

VifSingleField CVendorInfoFile::GetSingleField(const char16_t* pattern, const VifIndexPath& query) const {
  return GetSingleField(NarrowPattern(pattern).c_str(), query);
}

VifSingleField CVendorInfoFile::GetSingleField(const char16_t* pattern, const VifLocationIndex& first,
                                               const VifLocationIndex& second, const VifLocationIndex& third) const {
  return GetSingleField(pattern, Path(first, second, third));
}

// Tries components in ascending order and returns all matches of the first one that has any. If
// only components 2 and 3 match, the result holds the fields of 2 and none of 3. Numbers run from
// 1 up to and including the count, as WalkListItems assigns them.
VifFieldList CVendorInfoFile::GetFirstFields(const char* pattern, const VifLocationIndex& second,
                                             const VifLocationIndex& third) const {
  for (uint64_t component = 1; component <= ComponentCount(); ++component) {
    VifFieldList found = GetFields(pattern, Path({eVifLocComponent, component}, second, third));
    if (!found->empty()) return found;
  }
  // The pattern is checked even when there is no component to try.
  if (pattern != nullptr && pattern[0] != '\0') kx::xml::CompileFieldPattern(pattern);
  return MakeFieldList();
}

VifFieldList CVendorInfoFile::GetFirstFields(const char16_t* pattern, const VifLocationIndex& second,
                                             const VifLocationIndex& third) const {
  return GetFirstFields(NarrowPattern(pattern).c_str(), second, third);
}

CVIFField CVendorInfoFile::GetFirstUniqueField(const char* pattern, const VifLocationIndex& second,
                                               const VifLocationIndex& third) const {
  const VifFieldList found = GetFirstFields(pattern, second, third);
  // Finding nothing raises std::out_of_range here, not the KXRunTimeException of GetUniqueField,
  // so callers have to handle both types.
  if (found->empty()) throw std::out_of_range("invalid vector subscript");
  // This message names the pattern where the others name the file.
  if (found->size() > 1) ThrowSeveralMatched(found->size(), PatternText(pattern), pattern);
  return found->front();
}

CVIFField CVendorInfoFile::GetFirstUniqueField(const char16_t* pattern, const VifLocationIndex& second,
                                               const VifLocationIndex& third) const {
  return GetFirstUniqueField(NarrowPattern(pattern).c_str(), second, third);
}

// Components count from 1 and run on over appended files.
VifFieldList CVendorInfoFile::GetComponent(uint64_t component) const {
  return GetFields(static_cast<const char*>(nullptr),
                   Path({eVifLocComponent, component}, CVIFField::UNSPECIFIED_INDEX, CVIFField::UNSPECIFIED_INDEX));
}

// Looks under product 0 only. Routers count from 0, so the first one is router 0.
VifFieldList CVendorInfoFile::GetRouter(uint64_t router) const {
  return GetFields(static_cast<const char*>(nullptr),
                   Path({eVifLocProduct, 0}, {eVifLocRouter, router}, CVIFField::UNSPECIFIED_INDEX));
}

// Mixes two ways of counting: the first endpoint of the first router is router 0, endpoint 1.
VifFieldList CVendorInfoFile::GetPcieEndpointIds(uint64_t router, uint64_t endpoint) const {
  return GetFields(static_cast<const char*>(nullptr),
                   Path({eVifLocProduct, 0}, {eVifLocRouter, router}, {eVifLocRouterPcie, endpoint}));
}

// Both numbers count from 1, and PDO numbers start again in each component.
VifFieldList CVendorInfoFile::GetSrcPdo(uint64_t component, uint64_t pdo) const {
  return GetFields(static_cast<const char*>(nullptr),
                   Path({eVifLocComponent, component}, {eVifLocSrcPdo, pdo}, CVIFField::UNSPECIFIED_INDEX));
}

// Sink and source PDOs are numbered separately, so the location kind is what tells PDO 1 of one
// list from PDO 1 of the other.
VifFieldList CVendorInfoFile::GetSnkPdo(uint64_t component, uint64_t pdo) const {
  return GetFields(static_cast<const char*>(nullptr),
                   Path({eVifLocComponent, component}, {eVifLocSnkPdo, pdo}, CVIFField::UNSPECIFIED_INDEX));
}

VifFieldList CVendorInfoFile::GetSopSvid(uint64_t component, uint64_t svid) const {
  return GetFields(static_cast<const char*>(nullptr),
                   Path({eVifLocComponent, component}, {eVifLocSopSvid, svid}, CVIFField::UNSPECIFIED_INDEX));
}

// Uses all three levels. Modes count from 1 within their SVID, so a mode number means nothing
// without the SVID's position.
VifFieldList CVendorInfoFile::GetSopSvidMode(uint64_t component, uint64_t svid, uint64_t mode) const {
  return GetFields(static_cast<const char*>(nullptr),
                   Path({eVifLocComponent, component}, {eVifLocSopSvid, svid}, {eVifLocSopSvidMode, mode}));
}

// The svid argument is the position in the list, counted from 1, not the identifier stored in the
// field.
VifFieldList CVendorInfoFile::GetCableSvid(uint64_t component, uint64_t svid) const {
  return GetFields(static_cast<const char*>(nullptr),
                   Path({eVifLocComponent, component}, {eVifLocCableSvid, svid}, CVIFField::UNSPECIFIED_INDEX));
}

// Cable modes have a location kind of their own, so the same three numbers passed to
// GetSopSvidMode select different fields.
VifFieldList CVendorInfoFile::GetCableSvidMode(uint64_t component, uint64_t svid, uint64_t mode) const {
  return GetFields(static_cast<const char*>(nullptr),
                   Path({eVifLocComponent, component}, {eVifLocCableSvid, svid}, {eVifLocCableSvidMode, mode}));
}
