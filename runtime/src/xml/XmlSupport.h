// Small helpers over libxml2 shared by the XML documents and the vendor info
// file reader. libxml2 keeps every text as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <libxml/tree.h>

namespace kx::xml {

inline std::string_view View(const xmlChar* text) noexcept {
  return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// The DOM's name of a node without namespace prefix: the local name of an
// element or attribute, the target of a processing instruction, "#text",
// "#comment" and the like for the others; empty when the node has none.
std::string_view LocalName(const xmlNode* node) noexcept;

// The concatenated text of a node and its descendants (comments and
// processing instructions excluded), as the DOM's text of a node.
std::string NodeText(const xmlNode* node);

// The value of an attribute (entity references resolved to their text).
std::string AttributeValue(const xmlAttr* attribute);

// The first attribute whose qualified name is `name` (an unprefixed name
// matches only an attribute without namespace); null when there is none.
const xmlAttr* FindAttribute(const xmlNode* element, std::string_view name) noexcept;

// Whether the element has a child element in the namespace `uri`.
bool HasChildElementIn(const xmlNode* element, std::string_view uri) noexcept;

// Whether the node is an element in the namespace `uri`.
bool IsElementIn(const xmlNode* node, std::string_view uri) noexcept;

}  // namespace kx::xml
