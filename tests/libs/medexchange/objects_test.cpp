// The object model: the attribute table, attributes and their values, the MDS, the metric
// objects, number conversions, display texts and the display masters.
#include <medexchange/Document.h>
#include <medexchange/Mder.h>
#include <medexchange/Message.h>
#include <medexchange/Objects.h>

#include "bytes.h"

#include "BITS-32.h"
#include "HANDLE.h"
#include "INT-U16.h"
#include "OCTET_STRING.h"
#include "SaSpec.h"
#include "SupplementalTypeList.h"
#include "SystemModel.h"
#include "TYPE.h"
#include "AttrValMap.h"
#include "BasicNuObsValue.h"
#include "DataReqModeCapab.h"
#include "HighResRelativeTime.h"
#include "OID-Type.h"
#include "SimpleNuObsValue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using namespace kx::medex;

// Runs a test in the agent role and puts the manager role back.
class AgentRole : public ::testing::Test {
 protected:
  // The role is a setting of the whole library, not of one object, so it outlives a test. The
  // fixture restores it in TearDown, which GoogleTest also runs after a fatal assertion in the
  // test body; otherwise later manager tests would build their objects as an agent.
  void SetUp() override { SetLibraryRoleForTesting(0); }
  void TearDown() override { SetLibraryRoleForTesting(1); }
};

// Encodes through the descriptor `td`, so `value` must point to the C structure that `td`
// describes. The buffer belongs to this function once the encoder returns and is freed after the
// copy. A failed encoding yields an empty vector.
Bytes EncodeValue(asn_TYPE_descriptor_t* td, const void* value) {
  uint8_t* out = nullptr;
  size_t length = 0;
  Bytes bytes;
  if (MderEncodeToBuffer(td, value, &out, &length).encoded >= 0) bytes.assign(out, out + length);
  std::free(out);
  return bytes;
}

// --- the attribute table ----------------------------------------------------------------------

struct RowCase {
  uint32_t id;
  const char* nomenclature;
  // Encoded length in bytes, or kVariableSize when it depends on the value.
  int32_t size;
  // Compared by address: the row must point to this very descriptor object.
  asn_TYPE_descriptor_t* type;
};

class AttributeTableLookup : public ::testing::TestWithParam<RowCase> {};

TEST_P(AttributeTableLookup, FindsTheRow) {
  const AttributeTypeRow* row = FindAttributeType(GetParam().id);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->nomenclatureName, GetParam().nomenclature);
  EXPECT_EQ(row->mderSize, GetParam().size);
  EXPECT_EQ(row->type, GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AttributeTableLookup,
    ::testing::Values(RowCase{2536, "MDC_ATTR_TIME_REL_HI_RES", 8, &asn_DEF_HighResRelativeTime},
                      RowCase{2337, "MDC_ATTR_ID_HANDLE", 2, &asn_DEF_HANDLE},
                      RowCase{2343, "MDC_ATTR_ID_LABEL_STRING", kVariableSize, &asn_DEF_OCTET_STRING},
                      RowCase{2460, "MDC_ATTR_VAL_BATT_CHARGE", 2, &asn_DEF_INT_U16},
                      RowCase{0x10000006, "MDC_INT_ATTR_DATA_REQ_MODE_CAPAB", 4, &asn_DEF_DataReqModeCapab}));

// The table closes with a sentinel row that carries kTableEnd as its id. A lookup for that id must
// give null although the row exists, so callers never receive the sentinel as a real attribute
// type.
TEST(AttributeTable, UnknownIdsAndTheEndRowAreNotFound) {
  EXPECT_EQ(FindAttributeType(1), nullptr);
  EXPECT_EQ(FindAttributeType(kTableEnd), nullptr);
  EXPECT_EQ(AttributeTypeTable().back().id, kTableEnd);
}

TEST(AttributeTable, FixedSizesMatchTheEncodedValues) {
  // Every fixed-size row whose type is not a length-prefixed string must agree with MDER.
  long number = 7;
  // The one `long` is read through each row's descriptor in turn. An id may join this list only if
  // its type is stored as a plain integer of that size; a structure type would make the encoder
  // read past `number`.
  for (uint32_t id : {2337u, 2628u, 2460u, 2447u, 2646u}) {
    const AttributeTypeRow* row = FindAttributeType(id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(EncodeValue(row->type, &number).size(), static_cast<size_t>(row->mderSize)) << id;
  }
}

// The descriptor passed in must be the one in the row of the id. Row 2460 has INT-U16, so a HANDLE
// is refused even though both encode to two bytes. Id 12345 gives null as well.
TEST(MakeAttribute, RefusesAValueOfAnotherType) {
  long level = 80;
  EXPECT_EQ(MakeAttribute(2460, &asn_DEF_HANDLE, &level, 1, 1), nullptr);
  EXPECT_EQ(MakeAttribute(12345, &asn_DEF_INT_U16, &level, 1, 1), nullptr);
  // The last two arguments become m_bPresent and m_bStatic. They differ here so that a swap of the
  // two would be noticed.
  std::unique_ptr<CAttribute> made(MakeAttribute(2460, &asn_DEF_INT_U16, &level, 1, 0));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(*static_cast<long*>(made->m_pValue), 80);
  EXPECT_NE(made->m_pValue, &level) << "the attribute keeps a clone";
  EXPECT_EQ(made->m_bPresent, 1u);
  EXPECT_EQ(made->m_bStatic, 0u);
}

TEST(MakeAttribute, XerTextEndsLinesWithCrLf) {
  std::unique_ptr<CAttribute> model(MakeSystemModelAttribute("TheCompany", "TheScaleABC"));
  ASSERT_NE(model, nullptr);
  const std::string& text = model->m_strValue;
  // rfind with start position 0 can match only at the beginning, so this is a "starts with" test.
  EXPECT_EQ(text.rfind("<SystemModel>\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  // Visits every line feed in the text; one without a carriage return directly before it fails.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    EXPECT_EQ(text[at - 1], '\r');
  }
  // The model number is padded to an even length with a zero byte.
  auto* value = static_cast<SystemModel_t*>(model->m_pValue);
  // "TheScaleABC" has 11 characters, so one zero byte at index 11 brings the size to 12.
  EXPECT_EQ(value->model_number.size, 12);
  EXPECT_EQ(value->model_number.buf[11], 0);
}

// The decoded structure and the original live at different addresses and own separate buffers, so
// they are compared by their MDER bytes instead of member by member.
TEST(MakeAttribute, XerTextDecodesBackToTheValue) {
  std::unique_ptr<CAttribute> model(MakeSystemModelAttribute("Maker", "M1"));
  void* back = DecodeAttributeValueText(2344, model->m_strValue);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EncodeValue(&asn_DEF_SystemModel, back), EncodeValue(&asn_DEF_SystemModel, model->m_pValue));
  // The decoder allocates the structure and the caller owns it, hence the full free and not the
  // contents-only form.
  ASN_STRUCT_FREE(asn_DEF_SystemModel, back);
  // Null is the answer both for text that does not fit the type of the id and for an id without a
  // table row.
  EXPECT_EQ(DecodeAttributeValueText(2344, "<Nonsense/>"), nullptr);
  EXPECT_EQ(DecodeAttributeValueText(1, model->m_strValue), nullptr);
}

// Callers can preset a default and copy over it: a null attribute or an id that the table lacks,
// such as 1, leaves the preset in place. The 99 is just a value that would show any write.
TEST(CopyAttributeValue, LeavesTheFieldAloneWithoutAUsableAttribute) {
  long field = 99;
  CopyAttributeValue(&field, nullptr);
  EXPECT_EQ(field, 99);
  CAttribute unknown;
  unknown.m_nId = 1;
  CopyAttributeValue(&field, &unknown);
  EXPECT_EQ(field, 99);
}

// --- the MDS -------------------------------------------------------------------------------------

TEST(ManagerMds, HoldsTheTenAssociationAttributesInOrder) {
  // The cast gives null both when no master has this handle and when the master found is of
  // another class, so the one assertion covers both.
  auto* master = dynamic_cast<CMasterObjectMDSObject*>(TheApp().m_pDocument->FindMaster(kManagerMdsHandle));
  ASSERT_NE(master, nullptr);
  ASSERT_NE(master->m_pMds, nullptr);
  EXPECT_EQ(master->m_strText, "Manager Medical Device System Master");
  EXPECT_EQ(master->m_pMds->m_strName, "Manager Medical Device System Configuration");
  EXPECT_EQ(master->m_pMds->GetObjectClass(), 0xFFFFu);
  std::vector<uint32_t> ids;
  for (CAttribute* attribute : master->m_pMds->m_attributes) {
    ids.push_back(attribute->m_nId);
    EXPECT_EQ(attribute->m_bPresent, 1u);
    EXPECT_EQ(attribute->m_bStatic, 1u);
    EXPECT_NE(attribute->m_pValue, nullptr);
  }
  // The sequence itself is checked, not only the set of ids: 0x10000007 stands second, out of
  // numeric order.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x10000000, 0x10000007, 0x10000001, 0x10000002, 0x10000003, 0x10000004,
                                        0x10000005, 0x10000006, 2436, 2628}));
}

TEST(ManagerMds, CopiesSystemIdAndConfigurationIntoFields) {
  auto* master = dynamic_cast<CMasterObjectMDSObject*>(TheApp().m_pDocument->FindMaster(kManagerMdsHandle));
  // CopyAttributeValue writes in the C layout of the attribute's type, so the destination has to
  // be that type: an OCTET_STRING here, a `long` for the configuration id below. The string starts
  // zeroed and afterwards owns a buffer, which is freed without freeing the structure, as that is
  // on the stack.
  OCTET_STRING_t systemId{};
  CopyAttributeValue(&systemId, FindAttribute(master->m_pMds, MDC_ATTR_SYS_ID));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(systemId.buf), systemId.size), "87654321");
  ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_OCTET_STRING, &systemId);
  // Starts at 55 because the expected value is 0; a zero start could not tell a copy from no copy.
  long configId = 55;
  CopyAttributeValue(&configId, FindAttribute(master->m_pMds, MDC_ATTR_DEV_CONFIG_ID));
  EXPECT_EQ(configId, 0);
}

TEST_F(AgentRole, AgentMdsHoldsTwentyFiveAttributesAndBuildsARequest) {
  // Built inside the test body, after SetUp has switched the role, because the set of attributes
  // depends on the role at construction.
  CMasterObjectMDSObject master(true);
  ASSERT_NE(master.m_pMds, nullptr);
  EXPECT_EQ(master.m_nHandle, 0u);
  EXPECT_EQ(master.m_pMds->m_attributes.size(), 25u);
  CAttribute* systemType = FindAttribute(master.m_pMds, MDC_INT_ATTR_SYSTEM_TYPE);
  ASSERT_NE(systemType, nullptr);
  // Bit 0 of a BIT STRING is the top bit of the first byte, so 0x80 in the second byte is bit 8.
  EXPECT_EQ(Hex(EncodeValue(&asn_DEF_BITS_32, systemType->m_pValue)), "00 80 00 00");
  C11073Message message(nullptr);
  ASSERT_EQ(message.BuildAssociationRequest(master.m_pMds), 0);
  ASSERT_EQ(message.m_Apdu->present, ApduType_PR_aarq);
  Bytes bytes = EncodeValue(&asn_DEF_ApduType, message.m_Apdu);
  // The lengths nest and must agree. After the choice E2 00 comes 0x32 = 50, which covers 4 bytes
  // of version, 2 of count, 2 of list length and a list of 0x2A = 42. That list is 2 bytes of
  // protocol id, 2 of length and 0x26 = 38 bytes of protocol information. A change in the size of
  // any MDS attribute sent here shifts all three.
  EXPECT_EQ(Hex(Bytes(bytes.begin(), bytes.begin() + 16)), "E2 00 00 32 80 00 00 00 00 01 00 2A 50 79 00 26");
}

// --- metrics -----------------------------------------------------------------------------------

TEST(ManagerRole, InitializeAddsNothingAndSetsTheConfigurationState) {
  TYPE_t type{2, 57664, {}};
  CNumericObject numeric(5, "n");
  // The same call fills the object in the agent role, as the AgentRole tests show. A manager's
  // objects stay empty here, so whatever they hold has to be appended separately.
  numeric.Initialize(2, &type);
  EXPECT_TRUE(numeric.m_attributes.empty());
  EXPECT_EQ(numeric.m_nState, 0u);
  CPeriConfigScanner scanner(6, "s");
  scanner.Initialize(6, &type);
  EXPECT_TRUE(scanner.m_attributes.empty());
}

TEST(StateTexts, RenameForKnownStatesOnly) {
  CNumericObject numeric(5, "n");
  numeric.SetState(2);
  EXPECT_EQ(numeric.m_strName, "Numeric Update (sent)");
  // State 7 has no text of its own: the number is stored, but the name stays the one that state 2
  // set.
  numeric.SetState(7);
  EXPECT_EQ(numeric.m_nState, 7u);
  EXPECT_EQ(numeric.m_strName, "Numeric Update (sent)");
  CEpiConfigScanner scanner(6, "s");
  scanner.SetState(0);
  EXPECT_EQ(scanner.m_strName, "Episodic Configurable Scanner Config");
}

TEST_F(AgentRole, NumericDefaultsCarryTheSampleValueAndUnit) {
  TYPE_t type{2, 57664, {}};
  CNumericObject numeric(3, "n");
  numeric.Initialize(2, &type);
  CAttribute* unit = FindAttribute(&numeric, 2454);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(GetAttributeDisplayText(unit), "kg");
  CAttribute* value = FindAttribute(&numeric, 2646);
  ASSERT_NE(value, nullptr);
  // Values print with six decimals, so the sample 68.03886 gains a trailing zero.
  EXPECT_EQ(GetAttributeDisplayText(value), "68.038860");
  // A fixed-size id is answered from its table row, which is 2 bytes for 2337.
  EXPECT_EQ(numeric.GetAttributeValueSize(2337), 2u);
}

// The size of attribute 2632 is not a constant of its row; it is worked out from the sample
// array's specification, which Initialize adds in the agent role. An array that was never
// initialised has no specification and reports 0xFFFFFFFE.
TEST_F(AgentRole, SampleArraySizesItsObservedValueFromTheSpecification) {
  CRealTimeSampleArray array(4, "a");
  array.Initialize(3, nullptr);
  EXPECT_EQ(array.GetAttributeValueSize(2632), 6u);
  CRealTimeSampleArray bare(4, "b");
  EXPECT_EQ(bare.GetAttributeValueSize(2632), 0xFFFFFFFEu);
}

// Two error results must stay distinct: 0xFFFFFFFE for a known id whose size cannot be determined,
// here because the object has no label yet, and 0xFFFFFFFF for an id that the table does not
// contain.
TEST(AttributeValueSize, VariableSizeComesFromTheEncodedValue) {
  CNumericObject numeric(5, "n");
  EXPECT_EQ(numeric.GetAttributeValueSize(2343), 0xFFFFFFFEu);
  OCTET_STRING_t label{};
  OCTET_STRING_fromBuf(&label, "Weight", 6);
  numeric.Append(MakeAttribute(2343, &asn_DEF_OCTET_STRING, &label, 1, 0));
  // MakeAttribute cloned the label, so the local buffer can go before the size is asked for.
  ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_OCTET_STRING, &label);
  // MDER puts a 2-byte length before the characters: 2 + 6 for "Weight" makes 8.
  EXPECT_EQ(numeric.GetAttributeValueSize(2343), 8u);
  EXPECT_EQ(numeric.GetAttributeValueSize(1), 0xFFFFFFFFu);
}

// --- numbers -----------------------------------------------------------------------------------

struct FloatCase {
  double number;
  // The top byte is a signed exponent of ten and the low 24 bits are a signed mantissa.
  uint32_t word;
};

class FloatConversion : public ::testing::TestWithParam<FloatCase> {};

// The conversion scales by ten for as long as the mantissa still fits in 24 signed bits, at most
// 8388607. For 120.0, 1200000 e-4 fits but 12000000 e-5 does not, so the exponent byte is -4, or
// FC. For 9.5 the limit is reached at 950000 e-5... the next step, 9500000, is too large.
TEST_P(FloatConversion, KeepsAsManyDigitsAsFit) {
  FLOAT_Type_t word = 0;
  DoubleToFloatType(&word, GetParam().number);
  EXPECT_EQ(static_cast<uint32_t>(word), GetParam().word) << std::hex << word;
  EXPECT_DOUBLE_EQ(FloatTypeToDouble(word), GetParam().number);
}

INSTANTIATE_TEST_SUITE_P(Numbers, FloatConversion,
                         ::testing::Values(FloatCase{120.0, 0xFC124F80},   // 1200000 e-4
                                           FloatCase{0.0, 0x00000000},     // 0 e0
                                           FloatCase{-80.0, 0xFB85EE00},   // -8000000 e-5
                                           FloatCase{1.2, 0xFA124F80},     // 1200000 e-6
                                           FloatCase{9.5, 0xFB0E7EF0}));   // 950000 e-5

struct SFloatCase {
  double number;
  // Four bits of signed exponent, then 12 bits of signed mantissa.
  long word;
  // Kept apart from `number` because the short mantissa can lose digits.
  double back;
};

class SFloatConversion : public ::testing::TestWithParam<SFloatCase> {};

// A signed 12-bit mantissa ends near 2047. 93.333 becomes 933 e-1, since 9333 e-2 no longer fits,
// and reads back as 93.3. For -5.0 the mantissa is -500: E0C is 3596, less 4096, with exponent E =
// -2.
TEST_P(SFloatConversion, KeepsFourDigitsAtMost) {
  SFLOAT_Type_t word = 0;
  DoubleToSFloatType(&word, GetParam().number);
  EXPECT_EQ(word, GetParam().word) << std::hex << word;
  EXPECT_DOUBLE_EQ(SFloatTypeToDouble(word), GetParam().back);
}

INSTANTIATE_TEST_SUITE_P(Numbers, SFloatConversion,
                         ::testing::Values(SFloatCase{120.0, 0xF4B0, 120.0}, SFloatCase{93.333, 0xF3A5, 93.3},
                                           SFloatCase{-5.0, 0xEE0C, -5.0}));

// --- display texts -----------------------------------------------------------------------------

std::unique_ptr<CAttribute> TypeAttribute(long partition, long code, uint32_t present = 1, uint32_t isStatic = 1) {
  // A local is enough as the source, because the attribute holds a clone of it. The same goes for
  // the by-value `number` in NumberAttribute.
  TYPE_t type{partition, code, {}};
  return std::unique_ptr<CAttribute>(MakeAttribute(2351, &asn_DEF_TYPE, &type, present, isStatic));
}

std::unique_ptr<CAttribute> NumberAttribute(uint32_t id, asn_TYPE_descriptor_t* td, long number) {
  return std::unique_ptr<CAttribute>(MakeAttribute(id, td, &number, 1, 1));
}

TEST(DisplayText, NamesTypesUnitsAndValues) {
  EXPECT_EQ(GetAttributeDisplayText(TypeAttribute(2, 18948).get()), "Non-invasive Blood Pressure");
  // The leading space belongs to the fallback text, so a master that puts its own separator in
  // front shows two spaces; the unknown sensor case below expects exactly that.
  EXPECT_EQ(GetAttributeDisplayText(TypeAttribute(130, 5).get()), " (type unknown partition=130 code=5)");
  EXPECT_EQ(GetAttributeDisplayText(TypeAttribute(129, 1017).get()), "Walking");
  EXPECT_EQ(GetAttributeDisplayText(TypeAttribute(7, 1).get()), " (type unknown partition=7 code=1)");
  EXPECT_EQ(GetAttributeDisplayText(NumberAttribute(2454, &asn_DEF_OID_Type, 3872).get()), "mmHg");
  EXPECT_EQ(GetAttributeDisplayText(NumberAttribute(2454, &asn_DEF_OID_Type, 1).get()), " (unit code unknown=1)");
  // F4B0 is mantissa 0x4B0 = 1200 with exponent -1, so 120.
  EXPECT_EQ(GetAttributeDisplayText(NumberAttribute(2636, &asn_DEF_BasicNuObsValue, 0xF4B0).get()), "120.000000");
  // INT-U16 is the right type for 2460, so the attribute does exist; the empty text means that
  // this id has no display form.
  EXPECT_EQ(GetAttributeDisplayText(NumberAttribute(2460, &asn_DEF_INT_U16, 5).get()), "");
  EXPECT_EQ(GetAttributeDisplayText(nullptr), "");
}

// A numeric master with a configuration object and optionally an update.
struct NumericMaster {
  CMasterObjectNumeric master;
  C11073Object* configuration;

  NumericMaster() {
    configuration = new CNumericObject(1, "c");
    // State 0 marks the object as the configuration, from which the master takes its static
    // attributes.
    configuration->m_nState = 0;
    master.m_objects.push_back(configuration);
  }
  // release() passes the attribute to the object, so the unique_ptr no longer deletes it.
  static void Add(C11073Object* object, std::unique_ptr<CAttribute> attribute) { object->Append(attribute.release()); }
  static std::unique_ptr<CAttribute> Float(double number, uint32_t present = 1) {
    FLOAT_Type_t word = 0;
    DoubleToFloatType(&word, number);
    return std::unique_ptr<CAttribute>(MakeAttribute(2646, &asn_DEF_SimpleNuObsValue, &word, present, 1));
  }
};

TEST(NumericMasterText, ShowsTypeValueAndUnit) {
  NumericMaster m;
  NumericMaster::Add(m.configuration, TypeAttribute(2, 57664));
  NumericMaster::Add(m.configuration, NumericMaster::Float(68.5));
  NumericMaster::Add(m.configuration, NumberAttribute(2454, &asn_DEF_OID_Type, 1731));
  m.master.UpdateDisplayText();
  EXPECT_EQ(m.master.m_strText, "Numeric Body Mass 68.500000 kg");
  auto* update = new CNumericObject(1, "u");
  // The update carries nothing but a value. The text takes 70.25 from it, while the type and the
  // unit still come from the configuration.
  update->m_nState = 3;
  NumericMaster::Add(update, NumericMaster::Float(70.25));
  m.master.m_objects.push_back(update);
  m.master.UpdateDisplayText();
  EXPECT_EQ(m.master.m_strText, "Numeric Body Mass 70.250000 kg");
}

// In a configuration object an attribute must be both present and static to be shown. This type is
// present but dynamic, so it counts as missing, and each missing part gets its own placeholder.
TEST(NumericMasterText, PresentButDynamicConfigurationIsNotShown) {
  NumericMaster m;
  NumericMaster::Add(m.configuration, TypeAttribute(2, 57664, 1, 0));
  m.master.UpdateDisplayText();
  EXPECT_EQ(m.master.m_strText, "Numeric (type missing) (value missing) (unit-code missing)");
}

TEST(MasterTexts, EmptyMastersAndScanners) {
  CMasterObjectRTSA sampleArray;
  sampleArray.UpdateDisplayText();
  EXPECT_EQ(sampleArray.m_strText, "RT-SA (type missing)");
  CMasterObjectPeriCfgScanner scanner;
  scanner.UpdateDisplayText();
  EXPECT_EQ(scanner.m_strText, "Periodic Configurable Scanner");
  std::unique_ptr<C11073Object> update(scanner.CreateUpdateObject(9));
  EXPECT_EQ(update->m_strName, "Periodic Configurable Scanner Update");
  EXPECT_EQ(update->GetObjectClass(), 19u);
}

// An enumeration master for an independent-living sensor.
struct SensorCase {
  // Also the suffix of the generated test name, so it must be unique and made of letters, digits
  // or underscores.
  const char* name;
  long code;
  Bytes bits;           // Enum-Observed-Value-Simple-Bit-Str; empty: none
  long locationCode;    // Supplemental-Types entry of partition 130; 0: none
  const char* expected;
};

class SensorText : public ::testing::TestWithParam<SensorCase> {};

TEST_P(SensorText, SpellsOutLocationEventsAndHealth) {
  const SensorCase& c = GetParam();
  CMasterObjectEnumeration master;
  auto* configuration = new CEnumerationObject(1, "c");
  configuration->m_nState = 0;
  master.m_objects.push_back(configuration);
  configuration->Append(TypeAttribute(130, c.code).release());
  if (c.locationCode) {
    SupplementalTypeList_t list{};
    // The list frees its entries together with its contents, so an entry has to come from the C
    // heap and cannot be a local.
    auto* entry = static_cast<TYPE_t*>(std::calloc(1, sizeof(TYPE_t)));
    entry->partition = 130;
    entry->code = c.locationCode;
    ASN_SEQUENCE_ADD(&list.list, entry);
    configuration->Append(MakeAttribute(2657, &asn_DEF_SupplementalTypeList, &list, 1, 1));
    ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_SupplementalTypeList, &list);
  }
  if (!c.bits.empty()) {
    // A bit string shorter than BITS-32 cannot be made through the table's type, so it is
    // put in place directly, as a decoded update could hold it.
    auto* attribute = new CAttribute();
    attribute->m_nId = 2661;
    attribute->m_bPresent = 1;
    attribute->m_bStatic = 1;
    // calloc also leaves the count of unused bits at 0, so all bits of all the bytes are valid.
    // Structure and buffer come from the C heap, as asn1c structures do.
    auto* bits = static_cast<BIT_STRING_t*>(std::calloc(1, sizeof(BIT_STRING_t)));
    bits->buf = static_cast<uint8_t*>(std::malloc(c.bits.size()));
    std::memcpy(bits->buf, c.bits.data(), c.bits.size());
    bits->size = static_cast<int>(c.bits.size());
    attribute->m_pValue = bits;
    configuration->Append(attribute);
  }
  master.UpdateDisplayText();
  EXPECT_EQ(master.m_strText, c.expected);
}

// Event bits start at bit 0 and health bits at bit 16. In the first case 0x80 in byte 0 is bit 0,
// the fall, and 0x20 in byte 2 is bit 18, the low battery. 0xC0 sets bits 0 and 1, and the text of
// the later one replaces the earlier. A two-byte string ends before bit 16, and each health text
// then appears. With no bit string at all the health part is left out and the text ends in a
// comma.
INSTANTIATE_TEST_SUITE_P(
    Sensors, SensorText,
    ::testing::Values(
        SensorCase{"FallWithLowBattery", 1, {0x80, 0x00, 0x20, 0x00}, 0,
                   "Enumeration Fall Sensor (unknown location), fall detected, sensor health:  low battery"},
        SensorCase{"BedroomLocation", 1, {0x00, 0x00, 0x00, 0x00}, 3074,
                   "Enumeration Fall Sensor Bedroom (2), no condition detected, sensor health:  no condition detected"},
        SensorCase{"ContactClosedReplacesOpened", 10, {0xC0, 0x00, 0x00, 0x00}, 0,
                   "Enumeration Contact Closure Sensor (unknown location), contact closed, sensor health:  no "
                   "condition detected"},
        SensorCase{"ShortStringSetsEveryHealthBit", 2, {0x00, 0x00}, 0,
                   "Enumeration PERS Sensor (unknown location), no condition detected, sensor health:  auto "
                   "presence received,  auto presence failed,  low battery,  fault,  end of life"},
        SensorCase{"UnknownSensorCode", 15, {0x00, 0x00, 0x00, 0x00}, 0,
                   "Enumeration  (type unknown partition=130 code=15) (unknown location), (unknown bit setting), "
                   "sensor health:  no condition detected"},
        SensorCase{"NoDetails", 3, {}, 0, "Enumeration Smoke Sensor (unknown location), (details are missing),"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AttributeValueMap, RefreshListsPresentDynamicAttributesOnce) {
  CIEEE20601Doc document;
  auto* master = new CMasterObjectNumeric();
  auto* configuration = new CNumericObject(1, "c");
  configuration->m_nState = 0;
  master->m_objects.push_back(configuration);
  document.m_masters.push_back(master);
  configuration->Append(TypeAttribute(2, 57664).release());
  configuration->Append(NumericMaster::Float(1.0).release());  // present, static
  FLOAT_Type_t word = 0;
  configuration->Append(MakeAttribute(2646, &asn_DEF_SimpleNuObsValue, &word, 1, 0));  // dynamic
  ASSERT_EQ(document.RefreshAttributeValueMaps(), 0u);
  // The second refresh shows that an existing map is replaced, not joined by another.
  ASSERT_EQ(document.RefreshAttributeValueMaps(), 0u);
  // Only the dynamic value counts, with 4 bytes; the static type and the static value add nothing.
  EXPECT_EQ(configuration->m_nDynamicLength, 4u);
  int maps = 0;
  for (CAttribute* attribute : configuration->m_attributes) maps += attribute->m_nId == MDC_ATTR_ATTRIBUTE_VAL_MAP;
  EXPECT_EQ(maps, 1);
  CAttribute* map = configuration->m_attributes.back();
  EXPECT_EQ(map->m_nId, MDC_ATTR_ATTRIBUTE_VAL_MAP);
  // One entry, 4 bytes of entries, then id 0x0A56 = 2646 with size 4.
  EXPECT_EQ(Hex(EncodeValue(&asn_DEF_AttrValMap, map->m_pValue)), "00 01 00 04 0A 56 00 04");
}

}  // namespace
