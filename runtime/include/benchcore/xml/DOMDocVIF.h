// The document of a vendor info file: a CDOMDoc with the two vendor info file
// schemas from the program's start-up folder (the optional-content schema
// first, since the other refers to it) and the XPath prefix "vif" bound to
// the vendor info file namespace. No other prefix is declared.
#pragma once

#include <platform/export.h>

#include <benchcore/xml/DOMDoc.h>

class KX_EXPORT CDOMDocVIF : public CDOMDoc {
 public:
  static constexpr const char16_t* VIF_SCHEMA_FILE = u"VendorInfoFile.xsd";
  static constexpr const char16_t* VIF_OPTIONAL_SCHEMA_FILE = u"VendorInfoFileOptionalContent.xsd";
  static constexpr const char16_t* VIF_NAMESPACE = u"urn:orvane:tarkel:VendorInfoFile";
  static constexpr const char16_t* VIF_OPTIONAL_NAMESPACE = u"urn:orvane:tarkel:VendorInfoFileOptionalContent";
  static constexpr const char* VIF_NAMESPACE_UTF8 = "urn:orvane:tarkel:VendorInfoFile";

  // Throws what the CDOMDoc constructor throws.
  CDOMDocVIF();
  ~CDOMDocVIF() override;

  // The "SelectionNamespaces" text every vendor info file document uses.
  static const std::u16string& SelectionNamespaces();
};
