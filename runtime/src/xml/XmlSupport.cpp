/*
 * Reads names, text, attributes and namespaces from a libxml2 tree without changing it. Text with
 * a single text node is copied directly; other content goes through a buffer that libxml2
 * allocates and that is freed here. Element names are views into the tree, so they must not
 * outlive their node.
 */
#include "XmlSupport.h"

#include <libxml/xmlmemory.h>

namespace kx::xml {

std::string_view LocalName(const xmlNode* node) noexcept {
  switch (node->type) {
    case XML_TEXT_NODE: return "#text";
    case XML_CDATA_SECTION_NODE: return "#cdata-section";
    case XML_COMMENT_NODE: return "#comment";
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return "#document";
    case XML_DOCUMENT_FRAG_NODE: return "#document-fragment";
    default: return View(node->name);
  }
}

std::string NodeText(const xmlNode* node) {
  // The common case, an element that holds one text node, needs no walk.
  if (node->type == XML_ELEMENT_NODE) {
    const xmlNode* child = node->children;
    if (child == nullptr) return std::string();
    if (child->next == nullptr && child->type == XML_TEXT_NODE) return std::string(View(child->content));
  }
  // The caller owns this buffer; a null result becomes an empty text through View.
  xmlChar* content = xmlNodeGetContent(node);
  std::string text(View(content));
  xmlFree(content);
  return text;
}

std::string AttributeValue(const xmlAttr* attribute) {
  const xmlNode* child = attribute->children;
  if (child == nullptr) return std::string();
  if (child->next == nullptr && child->type == XML_TEXT_NODE) return std::string(View(child->content));
  // The 1 asks libxml2 to replace entity references with their text.
  xmlChar* value = xmlNodeListGetString(attribute->doc, child, 1);
  std::string text(View(value));
  xmlFree(value);
  return text;
}

const xmlAttr* FindAttribute(const xmlNode* element, std::string_view name) noexcept {
  if (element->type != XML_ELEMENT_NODE) return nullptr;
  // "a:b" splits into prefix "a" and local name "b", while "b" has an empty prefix. The prefix
  // text is compared, not the URI, so the same namespace bound to another prefix does not match.
  const std::size_t colon = name.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
  const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  for (const xmlAttr* attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
    if (View(attribute->name) != local) continue;
    const std::string_view attributePrefix = attribute->ns != nullptr ? View(attribute->ns->prefix) : std::string_view();
    if (attributePrefix == prefix) return attribute;
  }
  return nullptr;
}

bool IsElementIn(const xmlNode* node, std::string_view uri) noexcept {
  // Compares the URI, so the document may choose its own prefix.
  return node->type == XML_ELEMENT_NODE && node->ns != nullptr && View(node->ns->href) == uri;
}

bool HasChildElementIn(const xmlNode* element, std::string_view uri) noexcept {
  // Looks at direct children only, not deeper descendants.
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (IsElementIn(child, uri)) return true;
  }
  return false;
}

}  // namespace kx::xml
