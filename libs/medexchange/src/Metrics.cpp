/*
 * Fills new metric and scanner objects with sample attributes, converts between double and the
 * 32-bit and 16-bit decimal floating types, and turns some attribute values into display text.
 * Each derived Initialize calls its base class first and then appends its own attributes, so a
 * numeric object has the common metric attributes before its values. Attributes are created only
 * in the agent role; in another role just the state is reset. The sample numbers are packed by the
 * same conversions that the display text later reverses. The code tables are constant and serve
 * the display text and the public accessors.
 */
#include <medexchange/Mder.h>
#include <medexchange/Objects.h>

#include "AsnValues.h"
#include "AttributeFill.h"

#include "AbsoluteTime.h"
#include "BITS-16.h"
#include "BITS-32.h"
#include "BasicNuObsValue.h"
#include "BasicNuObsValueCmp.h"
#include "EnumObsValue.h"
#include "EnumPrintableString.h"
#include "HANDLE.h"
#include "HANDLEList.h"
#include "INT-U16.h"
#include "MeasurementStatus.h"
#include "MetricSpecSmall.h"
#include "MetricStructureSmall.h"
#include "NomPartition.h"
#include "NuObsValue.h"
#include "NuObsValueCmp.h"
#include "OID-Type.h"
#include "OperationalState.h"
#include "ConfirmMode.h"
#include "SaSpec.h"
#include "ScaleRangeSpec16.h"
#include "ScaleRangeSpec32.h"
#include "ScaleRangeSpec8.h"
#include "SimpleNuObsValue.h"
#include "SimpleNuObsValueCmp.h"
#include "SupplementalTypeList.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kx::medex {

MEDEX_IMPLEMENT_SERIAL(CNumericObject, 0)
MEDEX_IMPLEMENT_SERIAL(CEnumerationObject, 0)
MEDEX_IMPLEMENT_SERIAL(CRealTimeSampleArray, 0)
MEDEX_IMPLEMENT_SERIAL(CPeriConfigScanner, 0)
MEDEX_IMPLEMENT_SERIAL(CEpiConfigScanner, 0)

namespace {

// Stands for mantissa * 10^exponent. Both parts are wider than the packed fields, so the search in
// ToDecimal can step past the target's range before the result is cut to width.
struct DecimalWord {
  int64_t mantissa;
  int64_t exponent;
};

// Writes the number in scientific notation with `digits` after the point, then takes as many
// of its significant digits as fit in the mantissa's range.
DecimalWord ToDecimal(double number, int digits, int64_t lowest, int64_t highest) {
  // Printing rounds the number to `digits` + 1 significant digits before anything is truncated.
  // For 120 with 3 digits the text is "1.200e+02"; strtod reads the exponent as well, so `m` is
  // 120 again and `e` starts at 0.
  char text[64];
  std::snprintf(text, sizeof text, "%*.*e", digits + 9, digits, number);
  char* mark = nullptr;
  double m = std::strtod(text, &mark);
  int64_t e = (mark && (*mark == 'e' || *mark == 'E')) ? std::strtoll(mark + 1, nullptr, 10) : 0;
  auto n = static_cast<int64_t>(std::trunc(m));
  // Zero stays in range however often it is multiplied; without this exit the loop would run to
  // its guard and return exponent -31.
  if (n == 0) return {0, e};
  DecimalWord kept{n, e};
  // Each pass records the pair that still fits, then moves one more decimal digit into the
  // mantissa and lowers the exponent to match. With the limits -2048..2047, 120 gives {120, 0} and
  // {1200, -1}; 12000 is out of range, so {1200, -1} is returned.
  for (int guard = 0; guard < 32 && n >= lowest && n <= highest; ++guard) {
    kept = {n, e};
    m *= 10;
    n = static_cast<int64_t>(std::trunc(m));
    --e;
  }
  return kept;
}

// Reads the low `bits` bits as two's complement; higher bits are masked off, so a caller may pass
// a whole word to get its mantissa. Flipping the sign bit and subtracting its weight does the
// rest: in 4 bits, 0xF becomes 7 and then 7 - 8 = -1, while 0x7 becomes 15 and then 7.
int64_t SignExtend(uint64_t value, int bits) {
  uint64_t sign = uint64_t{1} << (bits - 1);
  value &= (sign << 1) - 1;
  return static_cast<int64_t>(value ^ sign) - static_cast<int64_t>(sign);
}

// Every Initialize below tests this before it adds attributes.
bool IsAgent() { return LibraryRole() == 0; }

// Maps a metric's type code to a key of kUnitRows: 57664 (Body Mass) gives 1731 (kg). A code
// without a case gives 0, which is then stored as the unit.
uint32_t UnitOfCode(uint32_t code) {
  switch (code) {
    case 18458: case 18474: return 2720;
    case 18948: return 3872;
    case 19292: case 19320: case 57348: case 57352: case 57360: case 57376: case 57380: case 57384: return 6048;
    case 19380: return 6594;
    case 19384: return 544;
    case 28948: return 2130;
    case 57664: return 1731;
    case 57668: return 1297;
    case 57676: return 544;
    case 57680: return 1952;
    default: return 0;
  }
}

// The sample values are single-precision numbers widened to double.
double SampleValueOfCode(uint32_t code) {
  // Each sample is in the unit that UnitOfCode returns for the same code, so change the two
  // switches together: 57664 is 68.03886 in kg. Codes 18948 and 19380 have a unit but no case
  // here, so their sample is 0.0.
  switch (code) {
    case 18458: case 18474: return 60.0f;
    case 19292: case 19320: case 57348: case 57352: case 57360: case 57376: case 57380: case 57384: return 37.0f;
    case 19384: return 98.0f;
    case 28948: return 100.0f;
    case 57664: return 68.03886f;
    case 57668: return 182.88f;
    case 57676: return 24.0f;
    case 57680: return 20.343449f;
    default: return 0.0;
  }
}

// Shared by the three compound attributes. The order matters, because MakeCompoundNuAttribute
// numbers its metric ids by position.
constexpr double kCompoundValues[] = {120, 80, 93.333};

// Hands `element` to the list, or frees it when the list cannot grow, so the caller must not free
// it afterwards. A null element is skipped, which lets callers pass an allocation unchecked; the
// list is then one entry shorter.
template <typename List, typename Element>
void AppendElement(List* list, Element* element, asn_TYPE_descriptor_t* elementType) {
  if (element && ASN_SEQUENCE_ADD(&list->list, element) != 0) FreeValue(elementType, element);
}

// States 0 to 3 select a suffix: state 2 with "Numeric" gives "Numeric Update (sent)". A higher
// state is still stored, but the name keeps its former text, as there is no suffix to index.
void SetStateText(C11073Object* object, uint32_t state, const char* stem) {
  static const char* const suffixes[] = {" Config", " Update (pending)", " Update (sent)", " Update (received)"};
  object->m_nState = state;
  if (state < 4) object->m_strName = std::string(stem) + suffixes[state];
}

// One template serves the 8-, 16- and 32-bit range types because they share these field names. The
// scaled range 0..255 stands for 0.0..100.0, so a sample of 51 means 20.0. Returns null when
// memory runs out.
template <typename T>
T* NewScale() {
  auto* value = NewZeroed<T>();
  if (!value) return nullptr;
  DoubleToFloatType(&value->lower_absolute_value, 0.0);
  DoubleToFloatType(&value->upper_absolute_value, 100.0);
  value->lower_scaled_value = 0;
  value->upper_scaled_value = 255;
  return value;
}

// Only the code and the text differ between rows; the other fields are the same throughout these
// tables.
#define ROW(code, text) {code, "", text, kVariableSize, nullptr}
// Closes each table. The accessors return spans over the whole array, so code that walks one meets
// this entry last and must not treat it as a real code.
#define END_ROW {kTableEnd, "", "", kVariableSize, nullptr}

// Used for partition 2. The rows are not sorted by code (19384 comes before 18458), so a search
// cannot rely on order.
const AttributeTypeRow kScadaRows[] = {
    ROW(19384, "Pulse Ox - Oxygen Saturation"), ROW(18458, "Pulse Ox - Pulse Rate"),
    ROW(19380, "Pulse Ox - Waveform"), ROW(19508, "Pulse Ox - status"), ROW(19512, "Pulse Ox - Characteristics"),
    ROW(19528, "Pulse Ox - Amplitude"), ROW(19536, "Pulse Ox - Device Status"), ROW(19516, "Threshold hi"),
    ROW(19520, "Threshold lo"), ROW(19524, "Threshold flags"), ROW(18474, "Pulse Rate NIBP"),
    ROW(18948, "Non-invasive Blood Pressure"), ROW(19292, "Temperature (unspecified location)"),
    ROW(19320, "Temperature (tympanum)"), ROW(57348, "Temperature (rectum)"), ROW(57352, "Temperature (mouth)"),
    ROW(57360, "Temperature (finger)"), ROW(57376, "Temperature (toe)"), ROW(57380, "Temperature (armpit)"),
    ROW(57384, "Temperature (gastro-intestinal tract)"), ROW(57664, "Body Mass"), ROW(57668, "Body Height"),
    ROW(57680, "Body Mass Index"), ROW(57676, "Body Fat"), ROW(28948, "Glucose Result"),
    ROW(6611, "Glucose Events"), END_ROW,
};

// Used for partition 4 and for the unit attribute 2454. A number means something only together
// with its table: 4416 is degrees (F) here but "Shed" in kAiLocationRows.
const AttributeTypeRow kUnitRows[] = {
    ROW(544, "%"), ROW(1731, "kg"), ROW(1760, "lb"), ROW(1297, "cm"), ROW(1376, "in"), ROW(1952, "kg / m^2"),
    ROW(2720, "bpm"), ROW(2752, "pulses per minute"), ROW(6593, "modulation from pulsatile wave"),
    ROW(6594, "milli-modulation from pulsatile wave"), ROW(6595, "micro-modulation from pulsatile wave"),
    ROW(3843, "kPa"), ROW(3872, "mmHg"), ROW(4416, "degrees (F)"), ROW(6048, "degrees (C)"), ROW(4722, "mmol/L"),
    ROW(2130, "mg/dL"), ROW(1280, "m"), ROW(1344, "ft"), ROW(1728, "g"), ROW(6560, "m/min"), ROW(2176, "sec"),
    ROW(2208, "min"), ROW(2368, "yr"), ROW(3968, "joules"), ROW(4032, "w"), ROW(2784, "resp/min"),
    ROW(6600, "steps"), ROW(6601, "slope"), ROW(6602, "ft/min"), ROW(6603, "in/min"), ROW(6604, "step/min"),
    ROW(6605, "rpm"), ROW(6606, "spm"), ROW(6607, "incline %"), ROW(6608, "incline degree"), ROW(6609, "cal"),
    ROW(6610, "degree"), END_ROW,
};

// Used for partition 129. Texts repeat: "Resistance" belongs to 116 and 204, "Sustained Physical
// Activity" to 122 and 1006, so a text cannot be turned back into one code.
const AttributeTypeRow kHealthFitnessRows[] = {
    ROW(100, "Altitude Gain"), ROW(101, "Altitude Loss"), ROW(102, "Altitude"), ROW(103, "Distance"),
    ROW(104, "Ascent Time / Distance"), ROW(105, "Descent Time / Distance"), ROW(106, "Latitude"),
    ROW(107, "Longitude"), ROW(108, "Program ID"), ROW(109, "Slopes"), ROW(110, "Speed"), ROW(111, "Cadence"),
    ROW(112, "Incline"), ROW(113, "Max User Heart Rate"), ROW(114, "Heart Rate"), ROW(115, "Power"),
    ROW(116, "Resistance"), ROW(117, "Stride"), ROW(118, "Breathing Rate"), ROW(119, "Energy"),
    ROW(120, "Calorie Ingested"), ROW(121, "Carbohydrate Calories Ingested"),
    ROW(122, "Sustained Physical Activity"), ROW(123, "Session"), ROW(124, "Sub Session"),
    ROW(125, "Activity Time"), ROW(126, "Age"), ROW(127, "Activity Intensity"), ROW(1000, "Ambulating"),
    ROW(1001, "Resting"), ROW(1002, "Motorized transportation"), ROW(1003, "Lying Down"), ROW(1004, "Sleeping"),
    ROW(1005, "Physical Activity"), ROW(1006, "Sustained Physical Activity"), ROW(1007, "Unknown"),
    ROW(1008, "Multiple Activities"), ROW(1009, "General Activity Monitoring"), ROW(1010, "Sking"),
    ROW(1011, "Running"), ROW(1012, "Biking"), ROW(1013, "Stair Climbing"), ROW(1014, "Rowing"),
    ROW(1015, "General Yard / Home Work"), ROW(1016, "Person is doing their job"), ROW(1017, "Walking"),
    ROW(200, "Exercise Set"), ROW(201, "Exercise Modifier"), ROW(202, "Repetition"), ROW(203, "Repetition Count"),
    ROW(204, "Resistance"), END_ROW,
};

// Used for partition 130. Codes 5 and 6 have no row, so such a type is displayed with the
// unknown-type text.
const AttributeTypeRow kAiSensorRows[] = {
    ROW(1, "Fall Sensor"), ROW(2, "PERS Sensor"), ROW(3, "Smoke Sensor"), ROW(4, "Carbon Monoxide Sensor"),
    ROW(7, "Motion Sensor"), ROW(8, "Property Exit Sensor"), ROW(9, "Enuresis Sensor"),
    ROW(14, "Temperature Sensor"), ROW(10, "Contact Closure Sensor"), ROW(11, "Usage Sensor"),
    ROW(12, "Switch Use Sensor"), ROW(13, "Medication Dosage"), END_ROW,
};

// Reached only through AiLocationTable; the display text does not consult it. Each code is a
// multiple of 64, so its low six bits are zero: 1088 is 17 * 64.
const AttributeTypeRow kAiLocationRows[] = {
    ROW(1088, "Unspecified"), ROW(1152, "Resident"), ROW(1216, "Unit"), ROW(3072, "Bedroom"),
    ROW(3136, "Master Bedroom"), ROW(3200, "Toilet"), ROW(3264, "Main Toilet"), ROW(3328, "Outside Toilet"),
    ROW(3392, "Shower Room"), ROW(3456, "Kitchen"), ROW(3520, "Main Kitchen"), ROW(3584, "Living Area"),
    ROW(3648, "Living Room"), ROW(3712, "Dining Room"), ROW(3776, "Study"), ROW(3840, "Hall"),
    ROW(3904, "Landing"), ROW(3968, "Stairs"), ROW(4032, "Stairs Landing"), ROW(4096, "Garage"),
    ROW(4160, "Garden Garage"), ROW(4224, "Garden Garage Area"), ROW(4288, "Front Garden"),
    ROW(4352, "Back Garden"), ROW(4416, "Shed"), ROW(7168, "Kettle"), ROW(7232, "Television"), ROW(7296, "Stove"),
    ROW(7360, "Microwave"), ROW(7424, "Toaster"), ROW(7488, "Vacuum"), ROW(7552, "Appliance"), ROW(7616, "Faucet"),
    ROW(9216, "Front Door"), ROW(9280, "Back Door"), ROW(9344, "Refridge Door"), ROW(9408, "Medicine Cabinet Door"),
    ROW(9472, "Ward Robe Door"), ROW(9536, "Front Cupboard Door"), ROW(9600, "Other Door"), ROW(11264, "Bed"),
    ROW(11328, "Chair"), ROW(11392, "Sofa"), ROW(11456, "Toilet Seat"), ROW(11520, "Stool"), END_ROW,
};

#undef ROW
#undef END_ROW

// The casts make the arguments match %d, since passing a long there would be undefined. A format
// with a single %d ignores `b`, which C allows. Text beyond 127 characters is cut off.
std::string Formatted(const char* format, long a, long b = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, static_cast<int>(a), static_cast<int>(b));
  return text;
}

// Gives six decimals, so 120 becomes "120.000000".
std::string FormattedDouble(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

}  // namespace

// Packs an 8-bit exponent above a 24-bit mantissa, both in two's complement; a null target is
// ignored. 120 becomes 1200000 * 10^-4: the exponent byte is 0xFC and the mantissa 0x124F80, so
// the word is 0xFC124F80. The masks are needed for negative parts, whose sign bits would otherwise
// run over the neighbouring field.
void DoubleToFloatType(FLOAT_Type_t* target, double number) {
  if (!target) return;
  DecimalWord word = ToDecimal(number, 6, -8388608, 8388607);
  *target = ((static_cast<uint64_t>(word.exponent) & 0xFF) << 24) | (static_cast<uint64_t>(word.mantissa) & 0xFFFFFF);
}

// The 16-bit form has a 4-bit exponent and a 12-bit mantissa. 120 becomes 1200 * 10^-1, packed as
// 0xF4B0. The mantissa limit leaves at most four significant digits, hence the smaller print
// precision.
void DoubleToSFloatType(SFLOAT_Type_t* target, double number) {
  if (!target) return;
  DecimalWord word = ToDecimal(number, 3, -2048, 2047);
  *target = static_cast<long>(((static_cast<uint64_t>(word.exponent) & 0xF) << 12) |
                              (static_cast<uint64_t>(word.mantissa) & 0xFFF));
}

// Reverses DoubleToFloatType: 0xFC124F80 splits into 0xFC, which sign-extends to -4, and 1200000,
// which gives 120. The first mask drops anything above 32 bits, so the shift leaves just the
// exponent byte.
double FloatTypeToDouble(const FLOAT_Type_t& value) {
  uint64_t word = static_cast<uint64_t>(value) & 0xFFFFFFFF;
  int64_t exponent = SignExtend(word >> 24, 8);
  int64_t mantissa = SignExtend(word, 24);
  return static_cast<double>(mantissa) * std::pow(10.0, static_cast<double>(exponent));
}

// 0xF4B0 splits into exponent -1 and mantissa 1200, which gives 120.
double SFloatTypeToDouble(const SFLOAT_Type_t& value) {
  uint64_t word = static_cast<uint64_t>(value) & 0xFFFF;
  int64_t exponent = SignExtend(word >> 12, 4);
  int64_t mantissa = SignExtend(word, 12);
  return static_cast<double>(mantissa) * std::pow(10.0, static_cast<double>(exponent));
}

// These spans refer to static arrays, so they stay valid for the whole run of the program.
std::span<const AttributeTypeRow> ScadaCodeTable() { return kScadaRows; }
std::span<const AttributeTypeRow> UnitCodeTable() { return kUnitRows; }
std::span<const AttributeTypeRow> HealthFitnessCodeTable() { return kHealthFitnessRows; }
std::span<const AttributeTypeRow> AiSensorTypeTable() { return kAiSensorRows; }
std::span<const AttributeTypeRow> AiLocationTable() { return kAiLocationRows; }

// The attribute id decides how the untyped m_pValue is read, so each cast must match the structure
// stored under that id. A null attribute, a null value or an id without a case gives an empty
// string.
std::string GetAttributeDisplayText(const CAttribute* attribute) {
  if (!attribute || !attribute->m_pValue) return {};
  switch (attribute->m_nId) {
    case 2351: {
      const auto* type = static_cast<const TYPE_t*>(attribute->m_pValue);
      // An unlisted partition leaves this span empty, so the result takes the unknown form, such
      // as " (type unknown partition=1 code=7)".
      std::span<const AttributeTypeRow> table;
      switch (type->partition) {
        case 2: table = kScadaRows; break;
        case 4: table = kUnitRows; break;
        case 129: table = kHealthFitnessRows; break;
        case 130: table = kAiSensorRows; break;
        default: break;
      }
      const AttributeTypeRow* row = FindRow(table, static_cast<uint32_t>(type->code));
      if (row) return row->attributeName;
      return Formatted(" (type unknown partition=%d code=%d)", type->partition, type->code);
    }
    // A unit attribute holds a bare code without a partition, so the table is fixed.
    case 2454: {
      long code = *static_cast<const long*>(attribute->m_pValue);
      const AttributeTypeRow* row = FindRow(kUnitRows, static_cast<uint32_t>(code));
      return row ? std::string(row->attributeName) : Formatted(" (unit code unknown=%d)", code);
    }
    // 2636 holds the 16-bit form and 2646 the 32-bit form, as CNumericObject::Initialize stores
    // them. Exchanging the two conversions would take the exponent from the wrong bits.
    case 2636: return FormattedDouble(SFloatTypeToDouble(*static_cast<const SFLOAT_Type_t*>(attribute->m_pValue)));
    case 2646: return FormattedDouble(FloatTypeToDouble(*static_cast<const FLOAT_Type_t*>(attribute->m_pValue)));
    default: return {};
  }
}

// The list remains this function's own and is freed once MakeAttribute has returned, whereas the
// Initialize methods do not free what they give to AddValue. Returns null if the list cannot be
// allocated; a failed element only shortens it.
CAttribute* MakeCompoundSimpleNuAttribute() {
  auto* list = NewZeroed<SimpleNuObsValueCmp_t>();
  if (!list) return nullptr;
  for (double number : kCompoundValues) {
    auto* element = NewZeroed<SimpleNuObsValue_t>();
    if (element) DoubleToFloatType(element, number);
    AppendElement(list, element, &asn_DEF_SimpleNuObsValue);
  }
  CAttribute* attribute = MakeAttribute(2676, &asn_DEF_SimpleNuObsValueCmp, list, 0, 0);
  FreeValue(&asn_DEF_SimpleNuObsValueCmp, list);
  return attribute;
}

// The 16-bit counterpart of the list above: 120 is stored as 0xF4B0 and 80 as 0xF320.
CAttribute* MakeCompoundBasicNuAttribute() {
  auto* list = NewZeroed<BasicNuObsValueCmp_t>();
  if (!list) return nullptr;
  for (double number : kCompoundValues) {
    auto* element = NewZeroed<BasicNuObsValue_t>();
    if (element) DoubleToSFloatType(element, number);
    AppendElement(list, element, &asn_DEF_BasicNuObsValue);
  }
  CAttribute* attribute = MakeAttribute(2677, &asn_DEF_BasicNuObsValueCmp, list, 0, 0);
  FreeValue(&asn_DEF_BasicNuObsValueCmp, list);
  return attribute;
}

CAttribute* MakeCompoundNuAttribute() {
  auto* list = NewZeroed<NuObsValueCmp_t>();
  if (!list) return nullptr;
  long metricId = 19229;
  for (double number : kCompoundValues) {
    auto* element = NewZeroed<NuObsValue_t>();
    if (element) {
      element->metric_id = metricId;
      SetBits(&element->state, 0, 2);
      // 3872 is mmHg in kUnitRows. It is set on each entry here, independent of the type of the
      // object that receives the attribute.
      element->unit_code = 3872;
      DoubleToFloatType(&element->value, number);
    }
    // Advanced even when the element could not be allocated, so later values keep their ids: 120
    // has 19229, 80 has 19230 and 93.333 has 19231.
    ++metricId;
    AppendElement(list, element, &asn_DEF_NuObsValue);
  }
  CAttribute* attribute = MakeAttribute(2379, &asn_DEF_NuObsValueCmp, list, 0, 0);
  FreeValue(&asn_DEF_NuObsValueCmp, list);
  return attribute;
}

// The handle is read here, so m_nHandle must be set before the call. `kind` only affects the unit;
// the other attributes are the same for each metric.
void CMetricObject::Initialize(uint32_t kind, const TYPE_t* type) {
  m_nState = 0;
  if (!IsAgent()) return;
  AddNumber(this, 2337, &asn_DEF_HANDLE, m_nHandle, 1, 1);
  auto* typeValue = NewZeroed<TYPE_t>();
  // The fields are copied into a separate allocation, so `type` stays the caller's. With a null
  // `type` the attribute has partition 0 and code 0.
  if (typeValue && type) *typeValue = *type;
  AddValue(this, 2351, &asn_DEF_TYPE, typeValue, 1, 1);
  auto* supplemental = NewZeroed<SupplementalTypeList_t>();
  if (supplemental) {
    auto* entry = NewZeroed<TYPE_t>();
    if (entry) {
      entry->partition = 130;
      entry->code = 1024;
    }
    AppendElement(supplemental, entry, &asn_DEF_TYPE);
  }
  AddValue(this, 2657, &asn_DEF_SupplementalTypeList, supplemental, 0, 1);
  AddBits(this, 2630, &asn_DEF_MetricSpecSmall, 0, 2, 1, 1);
  AddValue(this, 2675, &asn_DEF_MetricStructureSmall, NewZeroed<MetricStructureSmall_t>(), 0, 1);
  AddBits(this, 2375, &asn_DEF_MeasurementStatus, 0, 2, 0, 1);
  AddNumber(this, 2347, &asn_DEF_OID_Type, 0, 0, 1);
  Append(MakeMetricIdListAttribute());
  AddNumber(this, 2655, &asn_DEF_NomPartition, 0, 0, 1);
  // Only kind 2 with a given type gets a unit, the same kind that CNumericObject::Initialize
  // requires before it adds values. Other metrics carry unit code 0.
  uint32_t unit = (kind == 2 && type) ? UnitOfCode(static_cast<uint32_t>(type->code)) : 0;
  AddNumber(this, 2454, &asn_DEF_OID_Type, unit, 1, 1);
  AddNumber(this, 2631, &asn_DEF_HANDLE, 1, 0, 1);
  AddOctets(this, 2343, &asn_DEF_OCTET_STRING, "", 0, 1);
  AddOctets(this, 2457, &asn_DEF_OCTET_STRING, "", 0, 1);
  auto* stamp = NewZeroed<AbsoluteTime_t>();
  if (stamp) {
    // AbsoluteTime fields are binary-coded decimal, each hex digit being one decimal digit: 0x30
    // in `minute` means 30, not 48. Plain binary numbers here would encode a different time.
    stamp->century = 0x20;
    stamp->year = 0x07;
    stamp->month = 0x09;
    stamp->day = 0x17;
    stamp->hour = 0x08;
    stamp->minute = 0x30;
  }
  AddValue(this, 2448, &asn_DEF_AbsoluteTime, stamp, 0, 1);
  Append(MakeRelativeTimeAttribute(2449, 0, 0));
  Append(MakeHiResRelativeTimeAttribute());
  Append(MakeRelativeTimeAttribute(2649, 0, 0));
}

// A kind other than 2 keeps just the common metric attributes. For kind 2 the same sample is
// stored in three forms, 32-bit, 16-bit and with its own metric id and unit, and each form is
// followed by its compound counterpart.
void CNumericObject::Initialize(uint32_t kind, const TYPE_t* type) {
  CMetricObject::Initialize(kind, type);
  if (!IsAgent() || kind != 2) return;
  // A null `type` looks up code 0, which has no case and yields 0.0.
  double sample = SampleValueOfCode(type ? static_cast<uint32_t>(type->code) : 0);
  auto* simple = NewZeroed<SimpleNuObsValue_t>();
  if (simple) DoubleToFloatType(simple, sample);
  AddValue(this, 2646, &asn_DEF_SimpleNuObsValue, simple, 1, 0);
  Append(MakeCompoundSimpleNuAttribute());
  auto* basic = NewZeroed<BasicNuObsValue_t>();
  if (basic) DoubleToSFloatType(basic, sample);
  AddValue(this, 2636, &asn_DEF_BasicNuObsValue, basic, 0, 0);
  Append(MakeCompoundBasicNuAttribute());
  auto* observed = NewZeroed<NuObsValue_t>();
  if (observed) {
    observed->metric_id = 57664;
    SetBits(&observed->state, 0, 2);
    observed->unit_code = 1731;
    DoubleToFloatType(&observed->value, sample);
  }
  AddValue(this, 2384, &asn_DEF_NuObsValue, observed, 0, 0);
  Append(MakeCompoundNuAttribute());
  auto* accuracy = NewZeroed<FLOAT_Type_t>();
  if (accuracy) DoubleToFloatType(accuracy, 0.0);
  AddValue(this, 2378, &asn_DEF_FLOAT_Type, accuracy, 0, 1);
}

void CNumericObject::SetState(uint32_t state) { SetStateText(this, state, "Numeric"); }

// Unlike CNumericObject, this adds its attributes for whatever kind is passed.
void CEnumerationObject::Initialize(uint32_t kind, const TYPE_t* type) {
  CMetricObject::Initialize(kind, type);
  if (!IsAgent()) return;
  AddNumber(this, 2633, &asn_DEF_OID_Type, 0, 1, 0);
  AddBits(this, 2661, &asn_DEF_BITS_32, 0, 4, 0, 0);
  AddBits(this, 2662, &asn_DEF_BITS_16, 0, 2, 0, 0);
  AddOctets(this, 2634, &asn_DEF_EnumPrintableString, "1234", 0, 0);
  auto* observed = NewZeroed<EnumObsValue_t>();
  if (observed) {
    observed->metric_id = 0;
    SetBits(&observed->state, 0, 2);
    // `present` tells the ASN.1 code which union member is in use, so it must agree with the
    // member assigned next; a mismatch would encode or free the wrong one.
    observed->value.present = EnumVal_PR_enum_obj_id;
    observed->value.choice.enum_obj_id = 0;
  }
  AddValue(this, 2462, &asn_DEF_EnumObsValue, observed, 0, 0);
  AddNumber(this, 2656, &asn_DEF_NomPartition, 0, 0, 0);
}

void CEnumerationObject::SetState(uint32_t state) { SetStateText(this, state, "Enumeration"); }

void CRealTimeSampleArray::Initialize(uint32_t kind, const TYPE_t* type) {
  CMetricObject::Initialize(kind, type);
  if (!IsAgent()) return;
  Append(MakeRelativeTimeAttribute(2445, 8000, 1));
  // These four octets fit the specification added below, with array_size 4 and 8-bit samples.
  // Change them together, or GetAttributeValueSize reports a size that differs from the data.
  AddOctets(this, 2632, &asn_DEF_OCTET_STRING, "1234", 1, 0);
  AddValue(this, 2417, &asn_DEF_ScaleRangeSpec8, NewScale<ScaleRangeSpec8_t>(), 1, 1);
  AddValue(this, 2415, &asn_DEF_ScaleRangeSpec16, NewScale<ScaleRangeSpec16_t>(), 0, 0);
  AddValue(this, 2416, &asn_DEF_ScaleRangeSpec32, NewScale<ScaleRangeSpec32_t>(), 0, 0);
  auto* spec = NewZeroed<SaSpec_t>();
  if (spec) {
    spec->array_size = 4;
    spec->sample_type.sample_size = 8;
    spec->sample_type.significant_bits = 255;
    SetBits(&spec->flags, 0, 2);
  }
  AddValue(this, 2413, &asn_DEF_SaSpec, spec, 0, 0);
}

void CRealTimeSampleArray::SetState(uint32_t state) { SetStateText(this, state, "RT-SA"); }

// The base class answers first; only a variable-size result for attribute 2632 is worked out here.
// The specification is looked up on each call, so a changed sample size or array size takes effect
// at once.
uint32_t CRealTimeSampleArray::GetAttributeValueSize(uint32_t attributeId) const {
  uint32_t size = C11073Object::GetAttributeValueSize(attributeId);
  if (attributeId != 2632 || size != static_cast<uint32_t>(kVariableSize)) return size;
  CAttribute* specAttribute = FindAttribute(this, 2413);
  // Without a usable specification the variable-size marker is returned unchanged, so callers must
  // be ready for it.
  if (!specAttribute || !specAttribute->m_pValue) return size;
  const auto* spec = static_cast<const SaSpec_t*>(specAttribute->m_pValue);
  // Whole bytes per sample times the number of samples, plus 2 for the length field that MDER puts
  // before an OCTET STRING. The values set by Initialize give (8 / 8) * 4 + 2 = 6.
  return static_cast<uint32_t>((spec->sample_type.sample_size / 8) * spec->array_size + 2);
}

// Ignores both arguments and does not run CMetricObject::Initialize, so scanners get no type, unit
// or time stamp attributes from it.
void CScannerBase::Initialize(uint32_t, const TYPE_t*) {
  m_nState = 0;
  if (!IsAgent()) return;
  AddNumber(this, 2337, &asn_DEF_HANDLE, m_nHandle, 1, 1);
  AddNumber(this, 2387, &asn_DEF_OperationalState, 0, 1, 1);
  auto* handles = NewZeroed<HANDLEList_t>();
  if (handles) {
    // Allocated separately because the list stores pointers to its elements and later frees them
    // one by one. The list starts with the single handle 1.
    auto* handle = NewZeroed<HANDLE_t>();
    if (handle) *handle = 1;
    AppendElement(handles, handle, &asn_DEF_HANDLE);
  }
  AddValue(this, 2679, &asn_DEF_HANDLEList, handles, 0, 1);
}

// Adds what periodic and episodic scanners have in common; the derived class then appends its own
// interval after these.
void CConfigurableScanner::Initialize(uint32_t kind, const TYPE_t* type) {
  CScannerBase::Initialize(kind, type);
  if (!IsAgent()) return;
  AddNumber(this, 2323, &asn_DEF_ConfirmMode, 0, 1, 1);
  Append(MakeRelativeTimeAttribute(2324, 24000, 0));
  AddNumber(this, 2453, &asn_DEF_INT_U16, 1, 0, 1);
}

// Only kind 6 gets attribute 2421; another kind leaves the object with the configurable scanner's
// attributes alone.
void CPeriConfigScanner::Initialize(uint32_t kind, const TYPE_t* type) {
  CConfigurableScanner::Initialize(kind, type);
  if (IsAgent() && kind == 6) Append(MakeRelativeTimeAttribute(2421, 8000, 1));
}

void CPeriConfigScanner::SetState(uint32_t state) { SetStateText(this, state, "Periodic Configurable Scanner"); }

// The same pattern with kind 5 and attribute 2644. A single kind value therefore never adds both
// interval attributes.
void CEpiConfigScanner::Initialize(uint32_t kind, const TYPE_t* type) {
  CConfigurableScanner::Initialize(kind, type);
  if (IsAgent() && kind == 5) Append(MakeRelativeTimeAttribute(2644, 8000, 1));
}

// State 0, for example, sets the name to "Episodic Configurable Scanner Config".
void CEpiConfigScanner::SetState(uint32_t state) { SetStateText(this, state, "Episodic Configurable Scanner"); }

}  // namespace kx::medex
