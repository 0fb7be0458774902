// One IEEE 11073-20601 APDU, outgoing or received: its structures, its encoded bytes, the
// text naming its kind and an error log of lines ending in CR LF.
#pragma once

#include <medexchange/Archive.h>

#include "ApduType.h"
#include "DataApdu.h"

#include <cstdint>
#include <string>

namespace kx::medex {

class CIEEE20601Doc;

// The process-wide invoke-id counter: 1 when the library loads; every outgoing message takes
// its value and advances it modulo 65,536.
KX_EXPORT uint32_t NextInvokeIdForTesting();
KX_EXPORT void SetNextInvokeIdForTesting(uint32_t value);

class KX_EXPORT C11073Message : public CObject {
  MEDEX_DECLARE_SERIAL(C11073Message)

 public:
  C11073Message();                                          // for loading from an archive
  explicit C11073Message(CIEEE20601Doc* owner);             // outgoing
  C11073Message(const uint8_t* received, uint32_t length);  // received
  ~C11073Message() override;
  C11073Message(const C11073Message&) = delete;
  C11073Message& operator=(const C11073Message&) = delete;

  void Serialize(CArchive& ar) override;

  int Encode();  // 0, or 2 with the reason in m_strErrors
  int Decode();  // the resulting m_bValid

  // Builders; see the document for the attribute values they copy.
  int BuildAssociationResponse(class C11073Object* mds);
  int BuildAssociationRequest(class C11073Object* mds);
  int BuildMdsGetRequest();
  void PrependName(const std::string& text);

  void AddError(const std::string& text) { m_strErrors += text + "\r\n"; }

  uint32_t m_nSpare1 = 0;
  CIEEE20601Doc* m_pDoc = nullptr;
  uint32_t m_bValid = 0;
  uint32_t m_nSpare2 = 0;
  uint8_t* m_pData = nullptr;
  uint32_t m_nDataLength = 0;
  uint32_t m_bInitiating = 0;
  uint32_t m_bReceived = 0;
  uint32_t m_nInvokeId = 0xFFFFFFFFu;
  ApduType_t* m_Apdu = nullptr;
  DataApdu_t* m_DataApdu = nullptr;
  std::string m_strName;
  std::string m_strErrors;
  int32_t m_nRefCount = 1;

 private:
  int FillAssociationInformation(class C11073Object* mds, ANY_t* info);
};

}  // namespace kx::medex
