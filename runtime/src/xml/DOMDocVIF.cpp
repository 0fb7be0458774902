/*
 * Sets up a DOM document for VIF files by giving its base class two schema and namespace pairs,
 * then registering the prefix that selection queries use.
 */
#include <benchcore/xml/DOMDocVIF.h>

namespace {

CDOMDoc::SchemaList VifSchemas() {
  return {
      {CDOMDoc::MakeFullSchemaPath(CDOMDocVIF::VIF_OPTIONAL_SCHEMA_FILE), CDOMDocVIF::VIF_OPTIONAL_NAMESPACE},
      {CDOMDoc::MakeFullSchemaPath(CDOMDocVIF::VIF_SCHEMA_FILE), CDOMDocVIF::VIF_NAMESPACE},
  };
}

}  // namespace

CDOMDocVIF::CDOMDocVIF() : CDOMDoc(VifSchemas()) { SetSelectionNamespaces(SelectionNamespaces()); }

CDOMDocVIF::~CDOMDocVIF() = default;

// Built once on first call, so the returned reference stays valid.
const std::u16string& CDOMDocVIF::SelectionNamespaces() {
  static const std::u16string declaration = std::u16string(u"xmlns:") + u"vif" + u"='" + VIF_NAMESPACE + u"'";
  return declaration;
}
