/*
 * Holds a document of master objects and messages together with its transport records, and builds
 * outgoing APDUs from it. A new document starts with one MDS master, while an opened one is loaded
 * from an archive and has empty lists if loading fails. Built messages pass through EncodeInto,
 * which takes them over and copies their encoded bytes to the caller's buffer. One application
 * object, made when the library loads, installs the MDER coders and owns the document.
 */
#include <medexchange/Document.h>
#include <medexchange/Mder.h>
#include <medexchange/Message.h>

#include "AsnValues.h"
#include "MderInternal.h"

#include "AttrValMap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kx::medex {

MEDEX_IMPLEMENT_SERIAL(CIEEE20601Doc, 0)

CIEEE20601Doc::~CIEEE20601Doc() {
  DeleteContents();
  DestroyTransport(m_pTransport);
  DestroyTransport(m_pSecondTransport);
}

// Masters belong to the document alone. Messages are counted: one with a count of 2 drops to 1 and
// lives on for its other holder, one with a count of 1 is deleted.
void CIEEE20601Doc::DeleteContents() {
  for (CMasterObjectBase* master : m_masters) delete master;
  m_masters.clear();
  for (C11073Message* message : m_messages) {
    if (--message->m_nRefCount < 1) delete message;
  }
  m_messages.clear();
}

// Closing comes first, while the buffer and the state still exist, and the record goes last
// because pfnDestroy works on it. The caller's pointer is set to null, so a second call does
// nothing.
void CIEEE20601Doc::DestroyTransport(TransportRecord*& record) {
  if (!record) return;
  if (m_bTransportOpen && record->pfnClose) record->pfnClose(record);
  std::free(record->pBuffer);
  if (record->pfnDestroy) record->pfnDestroy(record);
  delete record;
  record = nullptr;
}

// The format has no field names, so both branches must handle the same fields in the same order.
void CIEEE20601Doc::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteU32(m_nMessageListTag);
    SerializeObjectList(ar, m_messages);
    ar.WriteU32(m_nObjectListTag);
    SerializeObjectList(ar, m_masters);
    ar.WriteU32(m_nSpareA);
    ar.WriteU32(m_nSpareB);
    ar.WriteU32(m_nSpareC);
    ar.WriteU32(m_nEncodingRules);
    return;
  }
  m_nMessageListTag = ar.ReadU32();
  SerializeObjectList(ar, m_messages);
  // A null tag loads as a null pointer. Such entries are dropped because the loops over the lists
  // dereference each one.
  m_messages.remove(nullptr);
  m_nObjectListTag = ar.ReadU32();
  SerializeObjectList(ar, m_masters);
  m_masters.remove(nullptr);
  m_nSpareA = ar.ReadU32();
  m_nSpareB = ar.ReadU32();
  m_nSpareC = ar.ReadU32();
  m_nEncodingRules = ar.ReadU32();
}

bool CIEEE20601Doc::OnNewDocument() {
  // Must run before the flag below is cleared: DestroyTransport reads it to decide whether old
  // transports need closing.
  CreateTransports();
  m_bTransportOpen = 0;
  m_nMessageListTag = 1;
  m_nObjectListTag = 1;
  m_nSpareA = m_nSpareB = m_nSpareC = 0;
  m_nEncodingRules = 0;
  m_masters.push_back(new CMasterObjectMDSObject(true));
  return true;
}

bool CIEEE20601Doc::OnOpenDocument(const std::vector<uint8_t>& bytes) {
  DeleteContents();
  try {
    CArchive ar{std::span<const uint8_t>(bytes)};
    Serialize(ar);
  } catch (const ArchiveError& error) {
    // What was loaded before the fault is no document: it goes, and the open fails.
    std::fprintf(stderr, "Cannot open the document: %s\n", error.what());
    DeleteContents();
    return false;
  }
  // Reached only after a complete load; a failed open keeps the transports the document had.
  CreateTransports();
  return true;
}

void CIEEE20601Doc::CreateTransports() {
  DestroyTransport(m_pTransport);
  DestroyTransport(m_pSecondTransport);
  // Role 1 marks the socket transport as server. Role 2 leaves it a client and adds a null
  // transport marked as server. With other roles the client socket transport stands alone.
  uint32_t role = LibraryRole();
  m_pTransport = new TransportRecord{};
  m_pTransport->nKind = 2;
  m_pTransport->bIsServer = role == 1;
  SocketTransportInit(m_pTransport);
  if (role == 2) {
    m_pSecondTransport = new TransportRecord{};
    m_pSecondTransport->nKind = 3;
    m_pSecondTransport->bIsServer = true;
    NullTransportInit(m_pSecondTransport);
  }
}

CMasterObjectBase* CIEEE20601Doc::FindMaster(uint32_t handle) const {
  for (CMasterObjectBase* master : m_masters) {
    if (master->m_nHandle == handle) return master;
  }
  return nullptr;
}

// Owns the message from the first line, so it is freed on every path. *length is the buffer's
// capacity on entry and the encoded size on success; an 80-byte message with a capacity of 64
// returns 0x101 with nothing copied and *length still 64.
uint32_t CIEEE20601Doc::EncodeInto(C11073Message* message, uint8_t* buffer, uint32_t* length) {
  std::unique_ptr<C11073Message> owned(message);
  if (message->Encode() != 0) {
    message->AddError("Message encode failed");
    return 0x102;
  }
  if (*length < message->m_nDataLength) return 0x101;
  std::memcpy(buffer, message->m_pData, message->m_nDataLength);
  *length = message->m_nDataLength;
  return 0;
}

uint32_t CIEEE20601Doc::CreateAssociationRequest(uint8_t* buffer, uint32_t* length) {
  if (!buffer || !length) return 0x104;
  RefreshAttributeValueMaps();
  auto message = std::make_unique<C11073Message>(this);
  message->m_strName = "Association Request";
  // If no master has handle 0, or it is not an MDS master, the builder gets null.
  auto* master = dynamic_cast<CMasterObjectMDSObject*>(FindMaster(0));
  if (message->BuildAssociationRequest(master ? master->m_pMds : nullptr) != 0) return 0x107;
  return EncodeInto(message.release(), buffer, length);
}

uint32_t CIEEE20601Doc::CreateReleaseResponse(uint8_t* buffer, uint32_t* length) {
  if (!buffer || !length) return 0x104;
  auto message = std::make_unique<C11073Message>(this);
  message->m_bInitiating = 0;
  message->m_strName = "Association Release Response";
  message->m_nInvokeId = 0xFFFFFFFFu;
  message->m_Apdu = NewZeroed<ApduType_t>();
  if (!message->m_Apdu) {
    PerrorText("calloc() failed");
    return 0x107;
  }
  message->m_Apdu->present = ApduType_PR_rlre;
  message->m_Apdu->choice.rlre.reason = 0;
  return EncodeInto(message.release(), buffer, length);
}

// Lists the id and size of each attribute that is present and not static, and stores the sum of
// the sizes in the object: sizes of 2 and 8 give two entries and a dynamic length of 10. Masters
// of kind 5 and 6 get no entries and a length of 0.
uint32_t CIEEE20601Doc::RefreshAttributeValueMaps() {
  for (CMasterObjectBase* master : m_masters) {
    if (master->m_nKind < 2 || master->m_nKind > 6) continue;
    C11073Object* object = master->ConfigurationObject();
    if (!object) continue;
    auto* map = NewZeroed<AttrValMap_t>();
    if (!map) {
      PerrorText("calloc() failed");
      return 1;
    }
    uint32_t sum = 0;
    if (master->m_nKind <= 4) {
      for (CAttribute* attribute : object->m_attributes) {
        if (!attribute->m_bPresent || attribute->m_bStatic) continue;
        auto* entry = NewZeroed<AttrValMapEntry_t>();
        if (!entry) {
          PerrorText("calloc() failed");
          FreeValue(&asn_DEF_AttrValMap, map);
          return 1;
        }
        uint32_t size = object->GetAttributeValueSize(attribute->m_nId);
        entry->attribute_id = attribute->m_nId;
        entry->attribute_len = size;
        // An entry that could not be added is not part of the map, so freeing the map would miss
        // it.
        if (ASN_SEQUENCE_ADD(&map->list, entry) != 0) FreeValue(&asn_DEF_AttrValMapEntry, entry);
        sum += size;
      }
    }
    object->m_nDynamicLength = sum;
    if (map->list.count > 0) {
      // Marked present and static, so the map does not list itself at the next refresh. It is made
      // before the old one is removed, so a failure here leaves the old map in place.
      if (CAttribute* made = MakeAttribute(MDC_ATTR_ATTRIBUTE_VAL_MAP, &asn_DEF_AttrValMap, map, 1, 1)) {
        if (CAttribute* old = FindAttribute(object, MDC_ATTR_ATTRIBUTE_VAL_MAP)) {
          object->m_attributes.remove(old);
          delete old;
        }
        object->m_attributes.push_back(made);
      }
    }
    // Frees the temporary map and its entries after success too; the attribute list holds only
    // what MakeAttribute returned.
    FreeValue(&asn_DEF_AttrValMap, map);
  }
  return 0;
}

// --- the application object -----------------------------------------------------------------

CMedExchangeApp::CMedExchangeApp() = default;

CMedExchangeApp::~CMedExchangeApp() { delete m_pDocument; }

bool CMedExchangeApp::InitInstance() {
  InstallMderCoders();
  m_pDocument = new CIEEE20601Doc();
  m_pDocument->OnNewDocument();
  return true;
}

namespace {

// Made when the library loads, destroyed when it unloads.
struct LoadedApp {
  // The member app is constructed before this body runs.
  LoadedApp() { app.InitInstance(); }
  CMedExchangeApp app;
};

// Built during static initialization, whose order across source files is not fixed, so
// InitInstance must not count on another file's globals being constructed already.
LoadedApp g_loaded;

}  // namespace

CMedExchangeApp& TheApp() { return g_loaded.app; }

}  // namespace kx::medex
