/*
 * Ties attribute ids to ASN.1 types and encoded sizes in one table, and builds, copies, stores and
 * frees attribute values by looking their type up there. The Make functions fill a temporary asn1c
 * structure, MakeAttribute clones it and renders its XER text, and the temporary is then released.
 * An attribute thus carries its value twice, as a structure and as text; archives hold only the
 * text, from which loading decodes the structure again. Objects own their attributes through a
 * list and are reference counted themselves. An attribute's id must be set before its value is
 * decoded, copied or freed.
 */
#include <medexchange/Mder.h>
#include <medexchange/ObjectModel.h>

#include "AsnValues.h"
#include "MderInternal.h"

#include "AbsoluteTime.h"
#include "AbsoluteTimeAdjust.h"
#include "AssociationVersion.h"
#include "AttrValMap.h"
#include "BITS-16.h"
#include "BITS-32.h"
#include "BasicNuObsValue.h"
#include "BasicNuObsValueCmp.h"
#include "BatMeasure.h"
#include "ConfigId.h"
#include "ConfirmMode.h"
#include "DataProtoId.h"
#include "DataReqModeCapab.h"
#include "EncodingRules.h"
#include "EnumObsValue.h"
#include "EnumPrintableString.h"
#include "FLOAT-Type.h"
#include "FunctionalUnits.h"
#include "HANDLE.h"
#include "HANDLEList.h"
#include "HandleAttrValMap.h"
#include "HighResRelativeTime.h"
#include "INT-U16.h"
#include "MdsTimeInfo.h"
#include "MeasurementStatus.h"
#include "MetricIdList.h"
#include "MetricSpecSmall.h"
#include "MetricStructureSmall.h"
#include "NomPartition.h"
#include "NomenclatureVersion.h"
#include "NuObsValue.h"
#include "NuObsValueCmp.h"
#include "OID-Type.h"
#include "OperationalState.h"
#include "PowerStatus.h"
#include "ProductionSpec.h"
#include "ProtocolVersion.h"
#include "RegCertDataList.h"
#include "RelativeTime.h"
#include "SaSpec.h"
#include "ScaleRangeSpec16.h"
#include "ScaleRangeSpec32.h"
#include "ScaleRangeSpec8.h"
#include "SimpleNuObsValue.h"
#include "SimpleNuObsValueCmp.h"
#include "SupplementalTypeList.h"
#include "SystemModel.h"
#include "SystemType.h"
#include "TYPE.h"
#include "TypeVerList.h"

#include <atomic>
#include <cstdio>

namespace kx::medex {
namespace {

constexpr int32_t V = kVariableSize;

// Columns are id, nomenclature name, display name, encoded size in bytes, and type descriptor. A
// fixed size is reported without encoding anything, so it has to match what the encoder produces:
// Handle is 2 and Mds-Time-Info is 16. Rows marked V are measured by encoding the held value. The
// descriptor also decides how a stored value is decoded and freed, so changing it affects archives
// already written. The kTableEnd row stops the search and must stay last.
const AttributeTypeRow kAttributeRows[] = {
    {2337, "MDC_ATTR_ID_HANDLE", "Handle", 2, &asn_DEF_HANDLE},
    {2438, "MDC_ATTR_SYS_TYPE", "System-Type", V, &asn_DEF_TYPE},
    {2344, "MDC_ATTR_ID_MODEL", "System-Model", V, &asn_DEF_SystemModel},
    {2436, "MDC_ATTR_SYS_ID", "System-Id", 8, &asn_DEF_OCTET_STRING},
    {2628, "MDC_ATTR_DEV_CONFIG_ID", "Dev-Configuration-Id", 2, &asn_DEF_ConfigId},
    {2349, "MDC_ATTR_ID_PROD_SPECN", "Production-Specification", V, &asn_DEF_ProductionSpec},
    {2629, "MDC_ATTR_MDS_TIME_INFO", "Mds-Time-Info", 16, &asn_DEF_MdsTimeInfo},
    {2439, "MDC_ATTR_TIME_ABS", "Date-and-Time", 8, &asn_DEF_AbsoluteTime},
    {2447, "MDC_ATTR_TIME_REL", "Relative-Time", 4, &asn_DEF_RelativeTime},
    {2536, "MDC_ATTR_TIME_REL_HI_RES", "HiRes-Relative-Time", 8, &asn_DEF_HighResRelativeTime},
    {2658, "MDC_ATTR_TIME_ABS_ADJUST", "Date-and-Time-Adjustment", 6, &asn_DEF_AbsoluteTimeAdjust},
    {2389, "MDC_ATTR_POWER_STAT", "Power-Status", 2, &asn_DEF_PowerStatus},
    {2460, "MDC_ATTR_VAL_BATT_CHARGE", "Battery-Level", 2, &asn_DEF_INT_U16},
    {2440, "MDC_ATTR_TIME_BATT_REMAIN", "Remaining-Battery-Time", 6, &asn_DEF_BatMeasure},
    {2650, "MDC_ATTR_SYS_TYPE_SPEC_LIST", "System-Type-Spec-List", V, &asn_DEF_TypeVerList},
    {2635, "MDC_ATTR_REG_CERT_DATA_LIST", "Reg-Cert-Data-List", V, &asn_DEF_RegCertDataList},
    {2351, "MDC_ATTR_ID_TYPE", "Type", 4, &asn_DEF_TYPE},
    {2657, "MDC_ATTR_SUPPLEMENTAL_TYPES", "Supplemental-Types", V, &asn_DEF_SupplementalTypeList},
    {2630, "MDC_ATTR_METRIC_SPEC_SMALL", "Metric-Spec-Small", 2, &asn_DEF_MetricSpecSmall},
    {2675, "MDC_ATTR_METRIC_STRUCT_SMALL", "Metric-Structure-Small", 2, &asn_DEF_MetricStructureSmall},
    {2375, "MDC_ATTR_MSMT_STAT", "Measurement-Status", 2, &asn_DEF_MeasurementStatus},
    {2347, "MDC_ATTR_ID_PHYSIO", "Metric-Id", 2, &asn_DEF_OID_Type},
    {2678, "MDC_ATTR_ID_PHYSIO_LIST", "Metric-Id-List", V, &asn_DEF_MetricIdList},
    {2655, "MDC_ATTR_METRIC_ID_PART", "Metric-Id-Partition", 2, &asn_DEF_NomPartition},
    {2454, "MDC_ATTR_UNIT_CODE", "Unit-Code", 2, &asn_DEF_OID_Type},
    {2645, "MDC_ATTR_ATTRIBUTE_VAL_MAP", "Attribute-Value-Map", V, &asn_DEF_AttrValMap},
    {2631, "MDC_ATTR_SOURCE_HANDLE_REF", "Source-Handle-Reference", 2, &asn_DEF_HANDLE},
    {2343, "MDC_ATTR_ID_LABEL_STRING", "Label-String", V, &asn_DEF_OCTET_STRING},
    {2457, "MDC_ATTR_UNIT_LABEL_STRING", "Unit-LabelString", V, &asn_DEF_OCTET_STRING},
    {2448, "MDC_ATTR_TIME_STAMP_ABS", "Absolute-Time-Stamp", 8, &asn_DEF_AbsoluteTime},
    {2449, "MDC_ATTR_TIME_STAMP_REL", "Relative-Time-Stamp", 4, &asn_DEF_RelativeTime},
    {2649, "MDC_ATTR_TIME_PD_MSMT_ACTIVE", "Measure-Active-Period", 4, &asn_DEF_RelativeTime},
    {2646, "MDC_ATTR_NU_VAL_OBS_SIMPLE", "Simple-Nu-Observed-Value", 4, &asn_DEF_SimpleNuObsValue},
    {2676, "MDC_ATTR_NU_CMPD_VAL_OBS_SIMP", "Compound-Simple-Nu-Observed-Value", V, &asn_DEF_SimpleNuObsValueCmp},
    {2636, "MDC_ATTR_NU_VAL_OBS_BASIC", "Basic-Nu-Observed-Value", 2, &asn_DEF_BasicNuObsValue},
    {2677, "MDC_ATTR_NU_CMPD_VAL_OBS_BASIC", "Compound-Basic-Nu-Observed-Value", V, &asn_DEF_BasicNuObsValueCmp},
    {2384, "MDC_ATTR_NU_VAL_OBS", "Nu-Observed-Value", 10, &asn_DEF_NuObsValue},
    {2379, "MDC_ATTR_NU_CMPD_VAL_OBS", "Compound-Nu-Observed-Value", V, &asn_DEF_NuObsValueCmp},
    {2378, "MDC_ATTR_NU_ACCUR_MSMT", "Accuracy", 4, &asn_DEF_FLOAT_Type},
    {2445, "MDC_ATTR_TIME_PD_SAMP", "Sample-Period", 4, &asn_DEF_RelativeTime},
    {2632, "MDC_ATTR_SIMP_SA_OBS_VAL", "Simple-Sa-Observed-Value", V, &asn_DEF_OCTET_STRING},
    {2417, "MDC_ATTR_SCALE_SPECN_I8", "Scale-and-Range-Spec-8", 10, &asn_DEF_ScaleRangeSpec8},
    {2415, "MDC_ATTR_SCALE_SPECN_I16", "Scale-and-Range-Spec-16", 12, &asn_DEF_ScaleRangeSpec16},
    {2416, "MDC_ATTR_SCALE_SPECN_I32", "Scale-and-Range-Spec-32", 16, &asn_DEF_ScaleRangeSpec32},
    {2413, "MDC_ATTR_SA_SPECN", "SA-Specification", 6, &asn_DEF_SaSpec},
    {2633, "MDC_ATTR_ENUM_OBS_VAL_SIMP_OID", "Enum-Observed-Value-Simple-OID", 2, &asn_DEF_OID_Type},
    {2661, "MDC_ATTR_ENUM_OBS_VAL_SIMP_BIT_STR", "Enum-Observed-Value-Simple-Bit-Str", 4, &asn_DEF_BITS_32},
    {2662, "MDC_ATTR_ENUM_OBS_VAL_BASIC_BIT_STR", "Enum-Observed-Value-Basic-Bit-Str", 2, &asn_DEF_BITS_16},
    {2634, "MDC_ATTR_ENUM_OBS_VAL_SIMP_STR", "Enum-Observed-Value-Simple-Str", 6, &asn_DEF_EnumPrintableString},
    {2462, "MDC_ATTR_VAL_ENUM_OBS", "Enum-Observed-Value", 10, &asn_DEF_EnumObsValue},
    {2656, "MDC_ATTR_ENUM_OBS_VAL_PART", "Enum-Observed-Value-Partition", 2, &asn_DEF_NomPartition},
    {2387, "MDC_ATTR_OP_STAT", "Operational-State", 2, &asn_DEF_OperationalState},
    {2643, "MDC_ATTR_SCAN_HANDLE_ATTR_VAL_MAP", "Scan-Handle-Attr-Val-Map", V, &asn_DEF_HandleAttrValMap},
    {2679, "MDC_ATTR_SCAN_HANDLE_LIST", "Scan-Handle-List", V, &asn_DEF_HANDLEList},
    {2323, "MDC_ATTR_CONFIRM_MODE", "Confirm-Mode", 2, &asn_DEF_ConfirmMode},
    {2324, "MDC_ATTR_CONFIRM_TIMEOUT", "Confirm-Timeout", 4, &asn_DEF_RelativeTime},
    {2453, "MDC_ATTR_TX_WIND", "Transmit-Window", 2, &asn_DEF_INT_U16},
    {2644, "MDC_ATTR_SCAN_REP_PD_MIN", "Min-Reporting-Interval", 4, &asn_DEF_RelativeTime},
    {2421, "MDC_ATTR_SCAN_REP_PD", "Reporting-Interval", 4, &asn_DEF_RelativeTime},
    {2642, "MDC_ATTR_PM_SEG_ELEM_STAT_ATTR", "PM-Segment-Elem-Static-Attr-List", 4, &asn_DEF_RelativeTime},
    {MDC_INT_ATTR_ASSOC_VERSION, "MDC_INT_ATTR_ASSOC_VERSION", "assoc-version", 4, &asn_DEF_AssociationVersion},
    {MDC_INT_ATTR_DATA_PROTO_ID, "MDC_INT_ATTR_DATA_PROTO_ID", "data-proto-id", 2, &asn_DEF_DataProtoId},
    {MDC_INT_ATTR_PROTOCOL_VERSION, "MDC_INT_ATTR_PROTOCOL_VERSION", "protocol-version", 4, &asn_DEF_ProtocolVersion},
    {MDC_INT_ATTR_ENCODING_RULES, "MDC_INT_ATTR_ENCODING_RULES", "encoding-rules", 2, &asn_DEF_EncodingRules},
    {MDC_INT_ATTR_NOMENCLATURE_VERSION, "MDC_INT_ATTR_NOMENCLATURE_VERSION", "nomenclature-version", 4,
     &asn_DEF_NomenclatureVersion},
    {MDC_INT_ATTR_FUNCTIONAL_UNITS, "MDC_INT_ATTR_FUNCTIONAL_UNITS", "functional-units", 4, &asn_DEF_FunctionalUnits},
    {MDC_INT_ATTR_SYSTEM_TYPE, "MDC_INT_ATTR_SYSTEM_TYPE", "assoc system-type", 4, &asn_DEF_SystemType},
    {MDC_INT_ATTR_DATA_REQ_MODE_CAPAB, "MDC_INT_ATTR_DATA_REQ_MODE_CAPAB", "data-req-mode-capab", 4,
     &asn_DEF_DataReqModeCapab},
    {kTableEnd, "", "", V, nullptr},
};

// Process-wide and atomic, so the role can be read on one thread while another sets it. It starts
// as 1 until a setter call replaces it.
std::atomic<uint32_t> g_role{1};

// A text cut to 1024 bytes with its length rounded up to an even number by a zero byte.
std::string EvenText(const std::string& text) {
  // The limit is itself even, so padding can't push the result past 1024 bytes. A 3-byte text
  // becomes 4 bytes, a 1025-byte text is cut to 1024 and gets no padding, and an empty text stays
  // empty.
  std::string cut = text.substr(0, 1024);
  if (cut.size() % 2) cut.push_back('\0');
  return cut;
}

// Makes the attribute from a temporary value and releases the value.
CAttribute* MakeFromTemporary(uint32_t id, asn_TYPE_descriptor_t* type, void* value, uint32_t present,
                              uint32_t isStatic) {
  // A null value means the caller's allocation failed, and that failure is passed on as a null
  // attribute.
  if (!value) return nullptr;
  CAttribute* attribute = MakeAttribute(id, type, value, present, isStatic);
  // Freeing here is right even when MakeAttribute returned null, because it works on a clone and
  // never takes over the value passed in.
  FreeValue(type, value);
  return attribute;
}

}  // namespace

MEDEX_IMPLEMENT_SERIAL(CAttribute, 0)

std::span<const AttributeTypeRow> AttributeTypeTable() { return kAttributeRows; }

// Linear search in which the first matching row wins, so a duplicate id further down would never
// be found. It ends at the kTableEnd row or at the end of the span, whichever comes first, and
// returns null for an unknown id. The returned pointer refers into the caller's table.
const AttributeTypeRow* FindRow(std::span<const AttributeTypeRow> rows, uint32_t id) {
  for (const AttributeTypeRow& row : rows) {
    if (row.id == kTableEnd) break;
    if (row.id == id) return &row;
  }
  return nullptr;
}

const AttributeTypeRow* FindAttributeType(uint32_t attributeId) { return FindRow(kAttributeRows, attributeId); }

uint32_t LibraryRole() { return g_role.load(); }
void SetLibraryRoleForTesting(uint32_t role) { g_role.store(role); }

CAttribute::~CAttribute() {
  // The value is a tree of asn1c allocations that only its own descriptor can release, and that
  // descriptor is found through m_nId. Changing the id while a value is held would free it with
  // the wrong type.
  if (const AttributeTypeRow* row = FindAttributeType(m_nId); row && row->type) FreeValue(row->type, m_pValue);
  m_pValue = nullptr;
}

// Reads and writes must keep the same field order, since the archive calls carry no field names.
// The structure itself is not written, only its XER text.
void CAttribute::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteU32(m_nId);
    ar.WriteU32(m_bPresent);
    ar.WriteU32(m_bStatic);
    ar.WriteString(m_strValue);
    return;
  }
  m_nId = ar.ReadU32();
  m_bPresent = ar.ReadU32();
  m_bStatic = ar.ReadU32();
  m_strValue = ar.ReadString();
  // The id has been read by now, which the decoder needs to choose the type. Empty text means
  // there was no value to render, so none is decoded; text that fails to decode leaves m_pValue
  // null.
  if (!m_strValue.empty()) m_pValue = DecodeAttributeValueText(m_nId, m_strValue);
}

C11073Object::C11073Object(uint32_t handle, std::string name) : m_nHandle(handle), m_strName(std::move(name)) {}

// The list owns its attributes, so each must come from new and belong to one object only.
C11073Object::~C11073Object() {
  for (CAttribute* attribute : m_attributes) delete attribute;
}

// Both branches list the same five fields in the same order, and the attribute list follows them
// in either direction. A new field has to be added to both branches at the same position, or
// everything after it is misread.
void C11073Object::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteU32(m_nDynamicLength);
    ar.WriteU32(m_nHandle);
    ar.WriteString(m_strName);
    ar.WriteU32(m_nState);
    ar.WriteU32(m_nReserved);
  } else {
    m_nDynamicLength = ar.ReadU32();
    m_nHandle = ar.ReadU32();
    m_strName = ar.ReadString();
    m_nState = ar.ReadU32();
    m_nReserved = ar.ReadU32();
  }
  SerializeObjectList(ar, m_attributes);
  if (ar.IsLoading()) {
    // Other code, such as FindAttribute, dereferences list entries without a check, so null
    // entries are dropped right after loading.
    m_attributes.remove(nullptr);
    // The count is not archived. A loaded object starts with one reference, held by whoever loaded
    // it.
    m_nRefCount = 1;
  }
}

// Ignores both arguments and resets only the state; the attributes stay as they are.
void C11073Object::Initialize(uint32_t, const TYPE_t*) { m_nState = 0; }

// Returns the encoded size of an attribute. An unknown id gives 0xFFFFFFFF. A fixed-size type is
// answered from the table even if this object lacks the attribute: 2436 gives 8. For a variable
// type such as 2343 the held value is encoded and its length taken, and kVariableSize, cast to
// unsigned, means that no value was held or no bytes came back.
uint32_t C11073Object::GetAttributeValueSize(uint32_t attributeId) const {
  const AttributeTypeRow* row = FindAttributeType(attributeId);
  if (!row) return 0xFFFFFFFFu;
  if (row->mderSize != kVariableSize) return static_cast<uint32_t>(row->mderSize);
  CAttribute* attribute = FindAttribute(this, attributeId);
  if (!attribute || !attribute->m_pValue) return static_cast<uint32_t>(kVariableSize);
  uint8_t* bytes = nullptr;
  size_t length = 0;
  MderEncodeToBuffer(row->type, attribute->m_pValue, &bytes, &length);
  if (!bytes) return static_cast<uint32_t>(kVariableSize);
  // The encoding was needed only for its length, and the buffer belongs to this caller.
  std::free(bytes);
  return static_cast<uint32_t>(length);
}

// Gives up one reference and deletes the object when the count falls below 1: from 2 the object
// survives, from 1 it is deleted. Null is accepted. The caller must not use the pointer afterwards
// unless it holds another reference.
void ReleaseObject(C11073Object* object) {
  if (object && --object->m_nRefCount < 1) delete object;
}

// Returns the first attribute with this id, or null if there is none or the object is null. The
// object keeps ownership, so the result lasts only as long as the object holds it.
CAttribute* FindAttribute(const C11073Object* object, uint32_t attributeId) {
  if (!object) return nullptr;
  for (CAttribute* attribute : object->m_attributes) {
    if (attribute->m_nId == attributeId) return attribute;
  }
  return nullptr;
}

// Output callback for xer_encode, which may call it many times with small pieces. The last
// argument must be a std::string, and returning 0 tells the encoder to go on.
int AppendXerText(const void* bytes, size_t length, void* text) {
  static_cast<std::string*>(text)->append(static_cast<const char*>(bytes), length);
  return 0;
}

// Encodes a value as basic XER with CRLF line ends, so "a\nb" grows from 3 to 4 characters. A
// failed encoding gives an empty string, dropping whatever was appended before the failure.
std::string XerText(asn_TYPE_descriptor_t* type, const void* value) {
  std::string text;
  if (xer_encode(type, const_cast<void*>(value), XER_F_BASIC, AppendXerText, &text).encoded < 0) return {};
  std::string crlf;
  crlf.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

// Builds an attribute around a clone, so the caller keeps ownership of the value passed in and
// also owns the returned attribute. If cloning fails, the attribute is still returned, with a null
// value and empty text.
CAttribute* MakeAttribute(uint32_t attributeId, asn_TYPE_descriptor_t* type, const void* value, uint32_t present,
                          uint32_t isStatic) {
  const AttributeTypeRow* row = FindAttributeType(attributeId);
  // The descriptor must be the very one in the table, because the destructor will later free the
  // clone with the table's type. Passing id 2349 with the SystemModel descriptor gives null.
  if (!row || row->type != type || !type) return nullptr;
  void* clone = MderCloneValue(type, value);
  auto* attribute = new CAttribute();
  attribute->m_nId = attributeId;
  attribute->m_pValue = clone;
  if (clone) attribute->m_strValue = XerText(type, clone);
  attribute->m_bPresent = present;
  attribute->m_bStatic = isStatic;
  return attribute;
}

// Deep-copies a value into storage the caller provides, by encoding it to MDER and decoding those
// bytes into the field. The field must be a structure of the type listed for the attribute's id. A
// missing row, a missing value or a failed encoding returns before the field is touched.
void CopyAttributeValue(void* field, const CAttribute* attribute) {
  if (!attribute || !field) return;
  const AttributeTypeRow* row = FindAttributeType(attribute->m_nId);
  if (!row || !row->type || !attribute->m_pValue) return;
  uint8_t* bytes = nullptr;
  size_t length = 0;
  if (MderEncodeToBuffer(row->type, attribute->m_pValue, &bytes, &length).encoded < 0) return;
  size_t size = MderStructSize(row->type);
  if (!size || !row->type->uper_decoder) {
    std::fprintf(stderr, "Failed to decode element %s\n", row->type->name);
    std::free(bytes);
    return;
  }
  ClearValue(row->type, field, size);
  // A non-null target makes the decoder fill the caller's structure instead of allocating a new
  // one.
  void* target = field;
  MderDecodeBuffer(row->type, &target, bytes, length);
  std::free(bytes);
}

// Turns XER text back into a structure of the type listed for the id. The caller owns the result
// and must release it with that same type. Unknown ids and text that doesn't decode give null.
void* DecodeAttributeValueText(uint32_t attributeId, const std::string& text) {
  const AttributeTypeRow* row = FindAttributeType(attributeId);
  if (!row || !row->type) return nullptr;
  void* value = nullptr;
  asn_dec_rval_t rv = xer_decode(nullptr, row->type, &value, text.data(), text.size());
  if (rv.code != RC_OK) {
    // A failed decode can leave a partly built structure behind, which has to be released here.
    FreeValue(row->type, value);
    return nullptr;
  }
  return value;
}

CAttribute* MakeSystemModelAttribute(const std::string& manufacturer, const std::string& model) {
  auto* value = NewZeroed<SystemModel_t>();
  if (value) {
    SetOctets(&value->manufacturer, EvenText(manufacturer));
    SetOctets(&value->model_number, EvenText(model));
  }
  return MakeFromTemporary(2344, &asn_DEF_SystemModel, value, 1, 1);
}

CAttribute* MakeSystemTypeAttribute(uint32_t bits) {
  auto* value = NewZeroed<SystemType_t>();
  if (value) SetBits(value, bits, 4);
  return MakeFromTemporary(MDC_INT_ATTR_SYSTEM_TYPE, &asn_DEF_SystemType, value, 1, 1);
}

CAttribute* MakeDataReqModeCapabAttribute(uint32_t flags, uint32_t agentCount) {
  auto* value = NewZeroed<DataReqModeCapab_t>();
  if (value) {
    // Only the low 16 bits fit the 2-byte flag field, so 0x12345 is stored as 0x2345.
    SetBits(&value->data_req_mode_flags, flags & 0xFFFF, 2);
    value->data_req_init_agent_count = agentCount;
    value->data_req_init_manager_count = 0;
  }
  return MakeFromTemporary(MDC_INT_ATTR_DATA_REQ_MODE_CAPAB, &asn_DEF_DataReqModeCapab, value, 1, 1);
}

// Builds a list of three fixed metric ids, in the order given. An element that can't be allocated
// or added is left out, so the list may come out shorter.
CAttribute* MakeMetricIdListAttribute() {
  auto* value = NewZeroed<MetricIdList_t>();
  if (value) {
    for (long code : {19229L, 19230L, 19231L}) {
      auto* element = NewZeroed<OID_Type_t>();
      if (!element) continue;
      *element = code;
      // A failed add leaves the element with this function. It is a plain integer with no inner
      // allocations, so free is enough.
      if (ASN_SEQUENCE_ADD(&value->list, element) != 0) std::free(element);
    }
  }
  return MakeFromTemporary(2678, &asn_DEF_MetricIdList, value, 0, 1);
}

CAttribute* MakeProductionSpecAttribute(const std::string& serialNumber) {
  auto* value = NewZeroed<ProductionSpec_t>();
  if (value) {
    auto* entry = NewZeroed<ProdSpecEntry_t>();
    if (entry) {
      entry->spec_type = 1;
      entry->component_id = 0;
      SetOctets(&entry->prod_spec, EvenText(serialNumber));
      // Unlike a plain integer, the entry owns an octet buffer, so it must be released through its
      // descriptor when the list doesn't take it.
      if (ASN_SEQUENCE_ADD(&value->list, entry) != 0) FreeValue(&asn_DEF_ProdSpecEntry, entry);
    }
  }
  return MakeFromTemporary(2349, &asn_DEF_ProductionSpec, value, 0, 1);
}

// The id must belong to a row typed RelativeTime, such as 2447 or 2324. Any other id, for instance
// 2439 with its absolute time, fails the type check in MakeAttribute and gives null.
CAttribute* MakeRelativeTimeAttribute(uint32_t attributeId, uint32_t value, uint32_t present) {
  auto* time = NewZeroed<RelativeTime_t>();
  if (time) *time = value;
  return MakeFromTemporary(attributeId, &asn_DEF_RelativeTime, time, present, 1);
}

CAttribute* MakeHiResRelativeTimeAttribute() {
  auto* value = NewZeroed<HighResRelativeTime_t>();
  if (value) {
    // Eight bytes match the fixed size that the table lists for 2536.
    const uint8_t zeros[8] = {};
    SetOctets(value, zeros, sizeof zeros);
  }
  return MakeFromTemporary(2536, &asn_DEF_HighResRelativeTime, value, 0, 1);
}

}  // namespace kx::medex
