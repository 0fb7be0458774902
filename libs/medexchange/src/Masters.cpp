/*
 * Builds the object that describes this side of a link, as agent or manager, and keeps master
 * objects whose lists hold a configuration object together with later updates. State 0 marks a
 * configuration object, and the last entry of a list counts as the latest update when its state is
 * not 0. Display texts look up an attribute in the latest object first and fall back on static
 * attributes of the configuration. A master releases the objects in its list, and loading strips
 * null entries so that the lookups can dereference what they find. For enumerations whose type
 * lies in partition 130, a bit string is also turned into words for place, event and sensor
 * health.
 */
#include <medexchange/Objects.h>

#include "AsnValues.h"
#include "AttributeFill.h"

#include "BatMeasure.h"
#include "BITS-32.h"
#include "ConfigId.h"
#include "DataProtoId.h"
#include "DataReqModeCapab.h"
#include "EncodingRules.h"
#include "FunctionalUnits.h"
#include "HANDLE.h"
#include "INT-U16.h"
#include "MdsTimeInfo.h"
#include "NomenclatureVersion.h"
#include "PowerStatus.h"
#include "AbsoluteTime.h"
#include "AbsoluteTimeAdjust.h"
#include "AssociationVersion.h"
#include "ProtocolVersion.h"
#include "RegCertDataList.h"
#include "SupplementalTypeList.h"
#include "TypeVerList.h"

#include <cstdio>

namespace kx::medex {

MEDEX_IMPLEMENT_SERIAL(CMDSObject, 0)
MEDEX_IMPLEMENT_SERIAL(CMasterObjectMDSObject, 0)
MEDEX_IMPLEMENT_SERIAL(CMasterObjectNumeric, 0)
MEDEX_IMPLEMENT_SERIAL(CMasterObjectRTSA, 0)
MEDEX_IMPLEMENT_SERIAL(CMasterObjectEnumeration, 0)
MEDEX_IMPLEMENT_SERIAL(CMasterObjectEpiCfgScanner, 0)
MEDEX_IMPLEMENT_SERIAL(CMasterObjectPeriCfgScanner, 0)

namespace {

// Bit n of a bit string, bit 0 being the top bit of the first byte; a string too short to hold
// the bit counts it as set.
bool BitSet(const BIT_STRING_t* bits, unsigned n) {
  if (!bits->buf || static_cast<unsigned>(bits->size) <= n / 8) return true;
  return bits->buf[n / 8] & (0x80u >> (n % 8));
}

// The index in texts is the bit number that EventDetails tests. Entries a row leaves out are null
// pointers, and their bits are skipped.
struct EventRow {
  uint32_t code;
  const char* texts[5];
};

const EventRow kEventRows[] = {
    {1, {" fall detected"}},
    {2, {" PERS activated"}},
    {3, {" smoke detected"}},
    {4, {" carbon monoxide detected"}},
    {5, {" water detected"}},
    {6, {" gas detected"}},
    {7, {" motion detected", " motion detected delayed", " tamper detected"}},
    {8, {" occupant exit property detected", " exit door left open detected"}},
    {9, {" enuresis detected"}},
    {10, {" contact opened", " contact closed"}},
    {11, {" usage started", " usage ended", " expected use start violation", " expected use stop violation",
          " absence violation"}},
    {12, {" switch on", " switch off"}},
    {13, {" dosage taken", " dosage missed"}},
    {14, {" high temperature detected", " low temperature detected", " rate of change too fast"}},
};

// Entry i belongs to bit 16 + i of the same bit string that carries the event bits.
const char* const kHealthTexts[] = {" auto presence received", " auto presence failed", " low battery", " fault",
                                    " end of life"};

// A value in the latest object wins. The configuration's value counts only when it is static, so a
// changing attribute that the latest object lacks is reported as missing instead of showing an
// outdated value.
CAttribute* Choose(const C11073Object* latest, const C11073Object* configuration, uint32_t id) {
  if (CAttribute* attribute = FindAttribute(latest, id); attribute && attribute->m_bPresent) return attribute;
  CAttribute* attribute = FindAttribute(configuration, id);
  return (attribute && attribute->m_bPresent && attribute->m_bStatic) ? attribute : nullptr;
}

// The first entry of partition 130 with a named row in the location table decides the text. An
// empty result means no location was found, and GetSensorEventText words that case.
std::string LocationText(const CAttribute* supplemental) {
  if (!supplemental || !supplemental->m_pValue) return {};
  const auto* list = static_cast<const SupplementalTypeList_t*>(supplemental->m_pValue);
  for (int i = 0; i < list->list.count; ++i) {
    const TYPE_t* entry = list->list.array[i];
    if (!entry || entry->partition != 130) continue;
    uint32_t code = static_cast<uint32_t>(entry->code);
    // The low six bits are a number printed after the name and the bits above them select the row:
    // code 0x1A43 looks up 0x1A40 and prints 3.
    const AttributeTypeRow* row = FindRow(AiLocationTable(), code & 0xFFC0);
    if (!row || !*row->attributeName) continue;
    char text[128];
    std::snprintf(text, sizeof text, " %s (%d)", row->attributeName, static_cast<int>(code & 0x3F));
    return text;
  }
  return {};
}

// An empty result means the code has no row, while a known code with none of its bits set gives "
// no condition detected". GetSensorEventText relies on that difference.
std::string EventDetails(uint32_t code, const BIT_STRING_t* bits) {
  std::string details;
  for (const EventRow& row : kEventRows) {
    if (row.code != code) continue;
    for (unsigned bit = 0; bit < 5; ++bit) {
      if (!row.texts[bit] || !BitSet(bits, bit)) continue;
      // A closed contact replaces what an opened one said.
      if (code == 10 && bit == 1) {
        details = row.texts[bit];
      } else {
        details += row.texts[bit];
      }
    }
    if (details.empty()) details = " no condition detected";
  }
  return details;
}

// The health bits are 16 to 20, the top five bits of the third byte. A third byte of 0x20 sets bit
// 18, which is index 2, " low battery".
std::string HealthText(const BIT_STRING_t* bits) {
  std::string health;
  for (unsigned i = 0; i < 5; ++i) {
    if (!BitSet(bits, 16 + i)) continue;
    if (!health.empty()) health += ", ";
    health += kHealthTexts[i];
  }
  return health.empty() ? " no condition detected" : health;
}

}  // namespace

// --- the MDS ---------------------------------------------------------------------------------

void CMDSObject::Serialize(CArchive& ar) {
  // The base part comes first in both directions. The order of reads must match the order of
  // writes, or later fields load from the wrong place.
  C11073Object::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteU32(m_nMdsReserved);
  } else {
    m_nMdsReserved = ar.ReadU32();
  }
}

// Both arguments are ignored; the library role alone picks the attribute set. State 0 makes this a
// configuration object for CMasterObjectBase::ConfigurationObject.
void CMDSObject::Initialize(uint32_t, const TYPE_t*) {
  m_nState = 0;
  if (LibraryRole() == 0) {
    AddAgentAttributes();
  } else {
    AddManagerAttributes();
  }
}

void CMDSObject::AddManagerAttributes() {
  AddBits(this, MDC_INT_ATTR_ASSOC_VERSION, &asn_DEF_AssociationVersion, 0x80000000u, 4, 1, 1);
  AddBits(this, MDC_INT_ATTR_ENCODING_RULES, &asn_DEF_EncodingRules, 0x8000, 2, 1, 1);
  AddNumber(this, MDC_INT_ATTR_DATA_PROTO_ID, &asn_DEF_DataProtoId, 20601, 1, 1);
  AddBits(this, MDC_INT_ATTR_PROTOCOL_VERSION, &asn_DEF_ProtocolVersion, 0x80000000u, 4, 1, 1);
  AddBits(this, MDC_INT_ATTR_NOMENCLATURE_VERSION, &asn_DEF_NomenclatureVersion, 0x80000000u, 4, 1, 1);
  AddBits(this, MDC_INT_ATTR_FUNCTIONAL_UNITS, &asn_DEF_FunctionalUnits, 0, 4, 1, 1);
  Append(MakeSystemTypeAttribute(0x80000000u));
  Append(MakeDataReqModeCapabAttribute(0, 0));
  AddOctets(this, MDC_ATTR_SYS_ID, &asn_DEF_OCTET_STRING, "87654321", 1, 1);
  AddNumber(this, MDC_ATTR_DEV_CONFIG_ID, &asn_DEF_ConfigId, 0, 1, 1);
}

void CMDSObject::AddAgentAttributes() {
  AddBits(this, MDC_INT_ATTR_ASSOC_VERSION, &asn_DEF_AssociationVersion, 0x80000000u, 4, 1, 1);
  AddNumber(this, MDC_INT_ATTR_DATA_PROTO_ID, &asn_DEF_DataProtoId, 20601, 1, 1);
  AddBits(this, MDC_INT_ATTR_PROTOCOL_VERSION, &asn_DEF_ProtocolVersion, 0x80000000u, 4, 1, 1);
  AddBits(this, MDC_INT_ATTR_ENCODING_RULES, &asn_DEF_EncodingRules, 0x8000, 2, 1, 1);
  AddBits(this, MDC_INT_ATTR_NOMENCLATURE_VERSION, &asn_DEF_NomenclatureVersion, 0x80000000u, 4, 1, 1);
  AddBits(this, MDC_INT_ATTR_FUNCTIONAL_UNITS, &asn_DEF_FunctionalUnits, 0, 4, 1, 1);
  Append(MakeSystemTypeAttribute(0x00800000u));
  Append(MakeDataReqModeCapabAttribute(0x0001, 1));
  AddNumber(this, 2337, &asn_DEF_HANDLE, 0, 1, 1);
  auto* systemType = NewZeroed<TYPE_t>();
  if (systemType) systemType->partition = 8;
  AddValue(this, 2438, &asn_DEF_TYPE, systemType, 0, 1);
  auto* specList = NewZeroed<TypeVerList_t>();
  if (specList) {
    auto* entry = NewZeroed<TypeVer_t>();
    if (entry) {
      entry->type = 4111;
      entry->version = 1;
      // The list owns the entry only once the add has succeeded, so a failed add must free it
      // here.
      if (ASN_SEQUENCE_ADD(&specList->list, entry) != 0) FreeValue(&asn_DEF_TypeVer, entry);
    }
  }
  AddValue(this, 2650, &asn_DEF_TypeVerList, specList, 1, 1);
  Append(MakeSystemModelAttribute("TheCompany", "TheScaleABC"));
  AddOctets(this, MDC_ATTR_SYS_ID, &asn_DEF_OCTET_STRING, "12345678", 1, 1);
  AddNumber(this, MDC_ATTR_DEV_CONFIG_ID, &asn_DEF_ConfigId, 0x4000, 1, 1);
  Append(MakeProductionSpecAttribute("DE124567"));
  auto* timeInfo = NewZeroed<MdsTimeInfo_t>();
  if (timeInfo) SetBits(&timeInfo->mds_time_cap_state, 0, 2);
  AddValue(this, 2629, &asn_DEF_MdsTimeInfo, timeInfo, 0, 1);
  auto* dateTime = NewZeroed<AbsoluteTime_t>();
  if (dateTime) {
    // The fields hold packed decimal digits, one in each half byte: 0x17 stands for 17, not 23,
    // and 0x30 for 30, not 48.
    dateTime->century = 0x20;
    dateTime->year = 0x07;
    dateTime->month = 0x09;
    dateTime->day = 0x17;
    dateTime->hour = 0x08;
    dateTime->minute = 0x30;
  }
  AddValue(this, 2439, &asn_DEF_AbsoluteTime, dateTime, 0, 1);
  Append(MakeRelativeTimeAttribute(2447, 0, 0));
  Append(MakeHiResRelativeTimeAttribute());
  // The string is built from a count because a literal of zero bytes would end at its first byte
  // and come out empty.
  AddOctets(this, 2658, &asn_DEF_AbsoluteTimeAdjust, std::string(6, '\0'), 0, 1);
  AddBits(this, 2389, &asn_DEF_PowerStatus, 0x8000, 2, 0, 1);
  AddNumber(this, 2460, &asn_DEF_INT_U16, 0, 0, 1);
  auto* battery = NewZeroed<BatMeasure_t>();
  if (battery) {
    DoubleToFloatType(&battery->value, 0.0);
    battery->unit = 2208;
  }
  AddValue(this, 2440, &asn_DEF_BatMeasure, battery, 0, 1);
  AddValue(this, 2635, &asn_DEF_RegCertDataList, NewZeroed<RegCertDataList_t>(), 0, 1);
  Append(MakeRelativeTimeAttribute(2324, 0, 0));
}

// --- masters -----------------------------------------------------------------------------------

CMasterObjectBase::~CMasterObjectBase() {
  // The list owns its objects. CMasterObjectMDSObject::m_pMds points at one of them and must not
  // be released separately.
  for (C11073Object* object : m_objects) ReleaseObject(object);
}

void CMasterObjectBase::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteU32(m_nHandle);
    ar.WriteString(m_strText);
    ar.WriteU32(m_nKind);
  } else {
    m_nHandle = ar.ReadU32();
    m_strText = ar.ReadString();
    m_nKind = ar.ReadU32();
  }
  SerializeObjectList(ar, m_objects);
  // The other methods dereference entries without a check, so null entries have to go before any
  // of them runs.
  if (ar.IsLoading()) m_objects.remove(nullptr);
}

C11073Object* CMasterObjectBase::ConfigurationObject() const {
  for (C11073Object* object : m_objects) {
    if (object->m_nState == 0) return object;
  }
  return nullptr;
}

C11073Object* CMasterObjectBase::LatestObject() const {
  // Updates must be appended at the end for this to find the newest one. A list holding nothing
  // but its configuration has no latest object.
  if (m_objects.empty() || m_objects.back()->m_nState == 0) return nullptr;
  return m_objects.back();
}

CAttribute* CMasterObjectBase::ChooseAttribute(uint32_t id) const {
  return Choose(LatestObject(), ConfigurationObject(), id);
}

// " " and the attribute's text, or nothing when the text is empty.
static std::string Part(const CAttribute* attribute) {
  std::string text = GetAttributeDisplayText(attribute);
  return text.empty() ? std::string() : " " + text;
}

// The chosen attribute is handed back even when it is null, so a caller can inspect the type
// without a second lookup.
std::string CMasterObjectBase::TypePart(const CAttribute** typeAttribute) const {
  const CAttribute* type = ChooseAttribute(2351);
  if (typeAttribute) *typeAttribute = type;
  return type ? Part(type) : std::string(" (type missing)");
}

CMasterObjectMDSObject::CMasterObjectMDSObject(bool create) {
  // Without create the master stays empty, which suits loading, where Serialize fills the fields
  // and the list.
  if (!create) return;
  m_nKind = 1;
  bool manager = LibraryRole() != 0;
  m_nHandle = manager ? kManagerMdsHandle : 0;
  m_strText = manager ? "Manager Medical Device System Master" : "Agent Medical Device System Master";
  auto* mds = new CMDSObject(m_nHandle, manager ? "Manager Medical Device System Configuration"
                                                : "Agent Medical Device System Configuration");
  TYPE_t none{};
  mds->Initialize(1, &none);
  m_objects.push_back(mds);
  m_pMds = mds;
}

void CMasterObjectMDSObject::Serialize(CArchive& ar) {
  CMasterObjectBase::Serialize(ar);
  // The pointer itself is not stored. It is found again in the loaded list, so the base part must
  // have run first.
  if (ar.IsLoading()) m_pMds = ConfigurationObject();
}

void CMasterObjectNumeric::UpdateDisplayText() {
  std::string text = "Numeric" + TypePart(nullptr);
  const CAttribute* value = ChooseAttribute(2646);
  // The second attribute is tried only if the first is found in neither object, so a static 2646
  // in the configuration wins over a 2636 in an update. With nothing found at all the text is
  // "Numeric (type missing) (value missing) (unit-code missing)".
  if (!value) value = ChooseAttribute(2636);
  text += value ? Part(value) : std::string(" (value missing)");
  const CAttribute* unit = ChooseAttribute(2454);
  text += unit ? Part(unit) : std::string(" (unit-code missing)");
  m_strText = text;
}

// The new object is not put into m_objects here; that is left to the caller.
C11073Object* CMasterObjectNumeric::CreateUpdateObject(uint32_t handle) {
  return new CNumericObject(handle, "Numeric Update");
}

void CMasterObjectRTSA::UpdateDisplayText() { m_strText = "RT-SA" + TypePart(nullptr); }

C11073Object* CMasterObjectRTSA::CreateUpdateObject(uint32_t handle) {
  return new CRealTimeSampleArray(handle, "RT-SA Update");
}

void CMasterObjectEnumeration::UpdateDisplayText() {
  const CAttribute* type = nullptr;
  std::string text = "Enumeration" + TypePart(&type);
  if (type && type->m_pValue) {
    const auto* value = static_cast<const TYPE_t*>(type->m_pValue);
    // The sensor words apply to type codes of partition 130 only, as the code is then looked up in
    // kEventRows.
    if (value->partition == 130) {
      text += GetSensorEventText(static_cast<uint32_t>(value->code), LatestObject(), ConfigurationObject());
    }
  }
  m_strText = text;
}

C11073Object* CMasterObjectEnumeration::CreateUpdateObject(uint32_t handle) {
  return new CEnumerationObject(handle, "Enumeration Update");
}

C11073Object* CMasterObjectEpiCfgScanner::CreateUpdateObject(uint32_t handle) {
  return new CEpiConfigScanner(handle, "Episodic Configurable Scanner Update");
}

C11073Object* CMasterObjectPeriCfgScanner::CreateUpdateObject(uint32_t handle) {
  return new CPeriConfigScanner(handle, "Periodic Configurable Scanner Update");
}

// Joins location, event and health. Code 10 with bytes C0 00 20 sets bits 0, 1 and 18: the closed
// contact replaces the opened one, and the health part reads " low battery".
std::string GetSensorEventText(uint32_t code, const C11073Object* latest, const C11073Object* configuration) {
  std::string out;
  std::string location = LocationText(Choose(latest, configuration, 2657));
  out += location.empty() ? std::string(" (unknown location),") : location + ",";
  const CAttribute* bitsAttribute = Choose(latest, configuration, 2661);
  // A missing attribute is reported in words, while one that is there without a value ends the
  // text after the location. Both leave before the bits are dereferenced.
  if (!bitsAttribute) return out + " (details are missing),";
  if (!bitsAttribute->m_pValue) return out;
  const auto* bits = static_cast<const BIT_STRING_t*>(bitsAttribute->m_pValue);
  std::string details = EventDetails(code, bits);
  out += details.empty() ? std::string(" (unknown bit setting),") : details + ",";
  out += " sensor health: " + HealthText(bits);
  return out;
}

}  // namespace kx::medex
