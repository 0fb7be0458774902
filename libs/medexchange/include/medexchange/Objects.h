// The concrete objects of the device model (metrics, scanners, the MDS), the conversions
// between numbers and the FLOAT-Type and SFLOAT-Type words, the nomenclature tables, and the
// display masters that show an object's latest values as one line of text.
#pragma once

#include <medexchange/ObjectModel.h>

#include "FLOAT-Type.h"
#include "SFLOAT-Type.h"

#include <cstdint>
#include <list>
#include <span>
#include <string>

namespace kx::medex {

// --- numbers ---------------------------------------------------------------------------------

// FLOAT-Type: a signed 8-bit decimal exponent above a signed 24-bit mantissa; the word is held
// as asn1c's native unsigned integer.
KX_EXPORT void DoubleToFloatType(FLOAT_Type_t* target, double number);
// SFLOAT-Type: a signed 4-bit exponent above a signed 12-bit mantissa.
KX_EXPORT void DoubleToSFloatType(SFLOAT_Type_t* target, double number);
KX_EXPORT double FloatTypeToDouble(const FLOAT_Type_t& value);
KX_EXPORT double SFloatTypeToDouble(const SFLOAT_Type_t& value);

// --- nomenclature tables (row layout of the attribute table; the text is attributeName) ------

KX_EXPORT std::span<const AttributeTypeRow> ScadaCodeTable();
KX_EXPORT std::span<const AttributeTypeRow> UnitCodeTable();
KX_EXPORT std::span<const AttributeTypeRow> HealthFitnessCodeTable();
KX_EXPORT std::span<const AttributeTypeRow> AiSensorTypeTable();
KX_EXPORT std::span<const AttributeTypeRow> AiLocationTable();

// The display text of an attribute's value; empty for ids without one.
KX_EXPORT std::string GetAttributeDisplayText(const CAttribute* attribute);

// --- metric objects and scanners -------------------------------------------------------------

class KX_EXPORT CMetricObject : public C11073Object {
 public:
  using C11073Object::C11073Object;
  void Initialize(uint32_t kind, const TYPE_t* type) override;
};

class KX_EXPORT CNumericObject : public CMetricObject {
  MEDEX_DECLARE_SERIAL(CNumericObject)

 public:
  CNumericObject() : CMetricObject(0, "Numeric") {}
  CNumericObject(uint32_t handle, std::string name) : CMetricObject(handle, std::move(name)) {}
  uint32_t GetObjectClass() const override { return 6; }
  void Initialize(uint32_t kind, const TYPE_t* type) override;
  void SetState(uint32_t state) override;
};

class KX_EXPORT CEnumerationObject : public CMetricObject {
  MEDEX_DECLARE_SERIAL(CEnumerationObject)

 public:
  CEnumerationObject() : CMetricObject(0, "Enumeration") {}
  CEnumerationObject(uint32_t handle, std::string name) : CMetricObject(handle, std::move(name)) {}
  uint32_t GetObjectClass() const override { return 5; }
  void Initialize(uint32_t kind, const TYPE_t* type) override;
  void SetState(uint32_t state) override;
};

class KX_EXPORT CRealTimeSampleArray : public CMetricObject {
  MEDEX_DECLARE_SERIAL(CRealTimeSampleArray)

 public:
  CRealTimeSampleArray() : CMetricObject(0, "Real-time Sample Array") {}
  CRealTimeSampleArray(uint32_t handle, std::string name) : CMetricObject(handle, std::move(name)) {}
  uint32_t GetObjectClass() const override { return 9; }
  void Initialize(uint32_t kind, const TYPE_t* type) override;
  void SetState(uint32_t state) override;
  uint32_t GetAttributeValueSize(uint32_t attributeId) const override;
};

class KX_EXPORT CScannerBase : public C11073Object {
 public:
  using C11073Object::C11073Object;
  void Initialize(uint32_t kind, const TYPE_t* type) override;
};

class KX_EXPORT CConfigurableScanner : public CScannerBase {
 public:
  using CScannerBase::CScannerBase;
  void Initialize(uint32_t kind, const TYPE_t* type) override;
};

class KX_EXPORT CPeriConfigScanner : public CConfigurableScanner {
  MEDEX_DECLARE_SERIAL(CPeriConfigScanner)

 public:
  CPeriConfigScanner() : CConfigurableScanner(0, "Periodic Configurable Scanner") {}
  CPeriConfigScanner(uint32_t handle, std::string name) : CConfigurableScanner(handle, std::move(name)) {}
  uint32_t GetObjectClass() const override { return 19; }
  void Initialize(uint32_t kind, const TYPE_t* type) override;
  void SetState(uint32_t state) override;
};

class KX_EXPORT CEpiConfigScanner : public CConfigurableScanner {
  MEDEX_DECLARE_SERIAL(CEpiConfigScanner)

 public:
  CEpiConfigScanner() : CConfigurableScanner(0, "Episodic Configurable Scanner") {}
  CEpiConfigScanner(uint32_t handle, std::string name) : CConfigurableScanner(handle, std::move(name)) {}
  uint32_t GetObjectClass() const override { return 18; }
  void Initialize(uint32_t kind, const TYPE_t* type) override;
  void SetState(uint32_t state) override;
};

// Builders of the compound observed values (120, 80 and 93.333).
KX_EXPORT CAttribute* MakeCompoundSimpleNuAttribute();
KX_EXPORT CAttribute* MakeCompoundBasicNuAttribute();
KX_EXPORT CAttribute* MakeCompoundNuAttribute();

// --- the MDS -----------------------------------------------------------------------------------

class KX_EXPORT CMDSObject : public C11073Object {
  MEDEX_DECLARE_SERIAL(CMDSObject)

 public:
  CMDSObject() : C11073Object(0, "Agent Medical Device System") {}
  CMDSObject(uint32_t handle, std::string name) : C11073Object(handle, std::move(name)) {}
  void Serialize(CArchive& ar) override;
  uint32_t GetObjectClass() const override { return 0xFFFF; }
  void Initialize(uint32_t kind, const TYPE_t* type) override;

  uint32_t m_nMdsReserved = 0;

 private:
  void AddManagerAttributes();
  void AddAgentAttributes();
};

// --- display masters ------------------------------------------------------------------------------

constexpr uint32_t kManagerMdsHandle = 0x10000;

class KX_EXPORT CMasterObjectBase : public CObject {
 public:
  CMasterObjectBase() = default;
  ~CMasterObjectBase() override;
  CMasterObjectBase(const CMasterObjectBase&) = delete;
  CMasterObjectBase& operator=(const CMasterObjectBase&) = delete;

  void Serialize(CArchive& ar) override;
  virtual void UpdateDisplayText() = 0;
  virtual C11073Object* CreateUpdateObject(uint32_t handle) = 0;

  // The configuration object (first in state 0) and the latest update (the last object,
  // when its state is not 0).
  C11073Object* ConfigurationObject() const;
  C11073Object* LatestObject() const;
  // The attribute shown for `id`: the latest update's when present, else the configuration's
  // when present and static, else null.
  CAttribute* ChooseAttribute(uint32_t id) const;

  uint32_t m_nHandle = 0;
  std::string m_strText;
  uint32_t m_nKind = 0;
  std::list<C11073Object*> m_objects;

 protected:
  std::string TypePart(const CAttribute** typeAttribute) const;
};

class KX_EXPORT CMasterObjectMDSObject : public CMasterObjectBase {
  MEDEX_DECLARE_SERIAL(CMasterObjectMDSObject)

 public:
  CMasterObjectMDSObject() : CMasterObjectMDSObject(false) {}
  explicit CMasterObjectMDSObject(bool create);
  void Serialize(CArchive& ar) override;
  void UpdateDisplayText() override {}
  C11073Object* CreateUpdateObject(uint32_t) override { return nullptr; }

  C11073Object* m_pMds = nullptr;
};

class KX_EXPORT CMasterObjectNumeric : public CMasterObjectBase {
  MEDEX_DECLARE_SERIAL(CMasterObjectNumeric)

 public:
  CMasterObjectNumeric() { m_nKind = 2; }
  void UpdateDisplayText() override;
  C11073Object* CreateUpdateObject(uint32_t handle) override;
};

class KX_EXPORT CMasterObjectRTSA : public CMasterObjectBase {
  MEDEX_DECLARE_SERIAL(CMasterObjectRTSA)

 public:
  CMasterObjectRTSA() { m_nKind = 3; }
  void UpdateDisplayText() override;
  C11073Object* CreateUpdateObject(uint32_t handle) override;
};

class KX_EXPORT CMasterObjectEnumeration : public CMasterObjectBase {
  MEDEX_DECLARE_SERIAL(CMasterObjectEnumeration)

 public:
  CMasterObjectEnumeration() { m_nKind = 4; }
  void UpdateDisplayText() override;
  C11073Object* CreateUpdateObject(uint32_t handle) override;
};

class KX_EXPORT CMasterObjectEpiCfgScanner : public CMasterObjectBase {
  MEDEX_DECLARE_SERIAL(CMasterObjectEpiCfgScanner)

 public:
  CMasterObjectEpiCfgScanner() { m_nKind = 5; }
  void UpdateDisplayText() override { m_strText = "Episodic Configurable Scanner"; }
  C11073Object* CreateUpdateObject(uint32_t handle) override;
};

class KX_EXPORT CMasterObjectPeriCfgScanner : public CMasterObjectBase {
  MEDEX_DECLARE_SERIAL(CMasterObjectPeriCfgScanner)

 public:
  CMasterObjectPeriCfgScanner() { m_nKind = 6; }
  void UpdateDisplayText() override { m_strText = "Periodic Configurable Scanner"; }
  C11073Object* CreateUpdateObject(uint32_t handle) override;
};

// The location, event, condition and sensor-health text of an independent-living sensor.
KX_EXPORT std::string GetSensorEventText(uint32_t code, const C11073Object* latest,
                                         const C11073Object* configuration);

}  // namespace kx::medex
