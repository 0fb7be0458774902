// The IEEE 11073-20601 object model: objects with ordered attributes, each attribute typed by
// the attribute table and holding its value decoded and as XER text.
#pragma once

#include <medexchange/Archive.h>

#include "TYPE.h"
#include "asn_application.h"

#include <cstdint>
#include <list>
#include <span>
#include <string>

namespace kx::medex {

constexpr int32_t kVariableSize = -2;
constexpr uint32_t kTableEnd = 0xFFFFFFFFu;

// The library's own attribute ids for the association parameters.
constexpr uint32_t MDC_INT_ATTR_ASSOC_VERSION = 0x10000000;
constexpr uint32_t MDC_INT_ATTR_DATA_PROTO_ID = 0x10000001;
constexpr uint32_t MDC_INT_ATTR_PROTOCOL_VERSION = 0x10000002;
constexpr uint32_t MDC_INT_ATTR_NOMENCLATURE_VERSION = 0x10000003;
constexpr uint32_t MDC_INT_ATTR_FUNCTIONAL_UNITS = 0x10000004;
constexpr uint32_t MDC_INT_ATTR_SYSTEM_TYPE = 0x10000005;
constexpr uint32_t MDC_INT_ATTR_DATA_REQ_MODE_CAPAB = 0x10000006;
constexpr uint32_t MDC_INT_ATTR_ENCODING_RULES = 0x10000007;
constexpr uint32_t MDC_ATTR_SYS_ID = 2436;
constexpr uint32_t MDC_ATTR_DEV_CONFIG_ID = 2628;
constexpr uint32_t MDC_ATTR_ATTRIBUTE_VAL_MAP = 2645;

struct AttributeTypeRow {
  uint32_t id;
  const char* nomenclatureName;
  const char* attributeName;
  int32_t mderSize;  // bytes, or kVariableSize
  asn_TYPE_descriptor_t* type;
};

// The attribute table, ending with the row whose id is kTableEnd.
KX_EXPORT std::span<const AttributeTypeRow> AttributeTypeTable();
// The first row of `rows` with that id (the end row excluded), or null.
KX_EXPORT const AttributeTypeRow* FindRow(std::span<const AttributeTypeRow> rows, uint32_t id);
KX_EXPORT const AttributeTypeRow* FindAttributeType(uint32_t attributeId);

class KX_EXPORT CAttribute : public CObject {
  MEDEX_DECLARE_SERIAL(CAttribute)

 public:
  CAttribute() = default;
  ~CAttribute() override;
  CAttribute(const CAttribute&) = delete;
  CAttribute& operator=(const CAttribute&) = delete;

  void Serialize(CArchive& ar) override;
  virtual std::string GetValueText() const { return m_strValue; }
  virtual void SetValueText(const std::string& text) { m_strValue = text; }

  uint32_t m_nId = 0;
  uint32_t m_bPresent = 0;
  uint32_t m_bStatic = 0;
  std::string m_strValue;
  void* m_pValue = nullptr;
};

class KX_EXPORT C11073Object : public CObject {
 public:
  C11073Object(uint32_t handle, std::string name);
  ~C11073Object() override;
  C11073Object(const C11073Object&) = delete;
  C11073Object& operator=(const C11073Object&) = delete;

  void Serialize(CArchive& ar) override;
  virtual uint32_t GetObjectClass() const = 0;
  // kind: the display master's kind (1 MDS .. 6 periodic scanner); type: partition and code.
  virtual void Initialize(uint32_t kind, const TYPE_t* type);
  virtual void SetState(uint32_t state) { m_nState = state; }
  virtual uint32_t GetAttributeValueSize(uint32_t attributeId) const;

  // Adds `attribute` at the tail when there is one.
  void Append(CAttribute* attribute) {
    if (attribute) m_attributes.push_back(attribute);
  }

  uint32_t m_nDynamicLength = 0;
  uint32_t m_nHandle = 0;
  std::string m_strName;
  int32_t m_nRefCount = 1;
  uint32_t m_nState = 1;
  uint32_t m_nReserved = 0;
  std::list<CAttribute*> m_attributes;
};

// Decrements the object's holder count and deletes it when none is left.
KX_EXPORT void ReleaseObject(C11073Object* object);

KX_EXPORT CAttribute* FindAttribute(const C11073Object* object, uint32_t attributeId);
// Null when the id is unknown or `type` is not the table's own descriptor for it. The value
// stays the caller's; the attribute keeps a clone.
KX_EXPORT CAttribute* MakeAttribute(uint32_t attributeId, asn_TYPE_descriptor_t* type, const void* value,
                                    uint32_t present, uint32_t isStatic);
KX_EXPORT void CopyAttributeValue(void* field, const CAttribute* attribute);
KX_EXPORT void* DecodeAttributeValueText(uint32_t attributeId, const std::string& text);
KX_EXPORT int AppendXerText(const void* bytes, size_t length, void* text);
// The basic XER text of a value, lines ended by CR LF; empty when encoding fails.
KX_EXPORT std::string XerText(asn_TYPE_descriptor_t* type, const void* value);

// Attribute builders.
KX_EXPORT CAttribute* MakeSystemModelAttribute(const std::string& manufacturer, const std::string& model);
KX_EXPORT CAttribute* MakeSystemTypeAttribute(uint32_t bits);
KX_EXPORT CAttribute* MakeDataReqModeCapabAttribute(uint32_t flags, uint32_t agentCount);
KX_EXPORT CAttribute* MakeMetricIdListAttribute();
KX_EXPORT CAttribute* MakeProductionSpecAttribute(const std::string& serialNumber);
KX_EXPORT CAttribute* MakeRelativeTimeAttribute(uint32_t attributeId, uint32_t value, uint32_t present);
KX_EXPORT CAttribute* MakeHiResRelativeTimeAttribute();

// The library's role: 0 agent, 1 manager (from loading on), 2 a manager with a second
// transport record.
KX_EXPORT uint32_t LibraryRole();
KX_EXPORT void SetLibraryRoleForTesting(uint32_t role);

}  // namespace kx::medex
