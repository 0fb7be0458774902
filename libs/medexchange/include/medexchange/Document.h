// The library's application object and its one document: the object model (display masters)
// and the transport records, made when the library loads and destroyed when it unloads.
#pragma once

#include <medexchange/Archive.h>
#include <medexchange/Objects.h>
#include <medexchange/Transport.h>

#include <cstdint>
#include <list>

namespace kx::medex {

class C11073Message;

class KX_EXPORT CIEEE20601Doc : public CObject {
  MEDEX_DECLARE_SERIAL(CIEEE20601Doc)

 public:
  CIEEE20601Doc() = default;
  ~CIEEE20601Doc() override;
  CIEEE20601Doc(const CIEEE20601Doc&) = delete;
  CIEEE20601Doc& operator=(const CIEEE20601Doc&) = delete;

  void Serialize(CArchive& ar) override;
  bool OnNewDocument();
  // Loads the document from archive bytes (the framework's open step), then makes the
  // transport records. False, with the document emptied, for bytes that are not a document.
  bool OnOpenDocument(const std::vector<uint8_t>& bytes);
  // Deletes the masters and drops the messages.
  void DeleteContents();

  uint32_t CreateAssociationRequest(uint8_t* buffer, uint32_t* length);
  uint32_t CreateReleaseResponse(uint8_t* buffer, uint32_t* length);
  uint32_t RefreshAttributeValueMaps();
  void CreateTransports();

  // The first master with that handle, or null.
  CMasterObjectBase* FindMaster(uint32_t handle) const;
  // Encodes the message and copies it out: the common ending of the message builders.
  uint32_t EncodeInto(C11073Message* message, uint8_t* buffer, uint32_t* length);

  TransportRecord* m_pTransport = nullptr;
  TransportRecord* m_pSecondTransport = nullptr;
  uint32_t m_bTransportOpen = 0;
  uint32_t m_nMessageListTag = 1;
  std::list<C11073Message*> m_messages;
  uint32_t m_nObjectListTag = 1;
  std::list<CMasterObjectBase*> m_masters;
  uint32_t m_nSpareA = 0;
  uint32_t m_nSpareB = 0;
  uint32_t m_nSpareC = 0;
  uint32_t m_nEncodingRules = 0;

 private:
  void DestroyTransport(TransportRecord*& record);
};

class KX_EXPORT CMedExchangeApp {
 public:
  CMedExchangeApp();
  ~CMedExchangeApp();
  CMedExchangeApp(const CMedExchangeApp&) = delete;
  CMedExchangeApp& operator=(const CMedExchangeApp&) = delete;

  bool InitInstance();

  CIEEE20601Doc* m_pDocument = nullptr;
  uint32_t role = 1;
};

// The process's application object, made when the library loads.
KX_EXPORT CMedExchangeApp& TheApp();

}  // namespace kx::medex
