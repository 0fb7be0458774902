/*
 * Turns protocol messages into MDER bytes and back, and fills in the association messages and the
 * MDS get request. A message can hold raw bytes, a whole APDU, and a data APDU that travels inside
 * a prst APDU. A Build method sets one of the structures and Encode then makes the bytes; a
 * received message starts from bytes and Decode makes the structures. Wrapping or unwrapping a
 * data APDU reads the encoding rules from the document, so m_pDoc has to be set first. Invoke ids
 * come from one process-wide counter.
 */
#include <medexchange/Document.h>
#include <medexchange/Mder.h>
#include <medexchange/Message.h>
#include <medexchange/ObjectModel.h>

#include "AsnValues.h"
#include "MderInternal.h"

#include "PhdAssociationInformation.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kx::medex {

MEDEX_IMPLEMENT_SERIAL(C11073Message, 0)

namespace {

// Atomic, so threads creating messages at the same moment get different ids until the counter
// wraps.
std::atomic<uint32_t> g_nNextInvokeId{1};

// Returns the current value and advances the counter in one atomic step. A failed exchange reloads
// `id` with the value now stored, so the next try starts from fresh data. The modulo keeps ids in
// 0..65535: after 65535 comes 0.
uint32_t TakeInvokeId() {
  uint32_t id = g_nNextInvokeId.load();
  while (!g_nNextInvokeId.compare_exchange_weak(id, (id + 1) % 65536)) {
  }
  return id;
}

struct KindText {
  const char* name;
  uint32_t initiating;
};

// Decode indexes this by the APDU's `present` minus one, so the rows must stay in the order of
// kinds 1 to 5. The number becomes m_bInitiating.
const KindText kReceivedKinds[] = {
    {"Association Request", 1},          {"Association Request Response", 0}, {"Association Release Request", 1},
    {"Association Release Response", 0}, {"Association Abort", 1},
};

// Replaces a message's APDU with a zero-filled one of kind `present`; false,
// after the allocation failure's text, when there is no memory for it.
bool ReplaceApdu(ApduType_t*& apdu, ApduType_PR present) {
  // The pointer is overwritten right after the release, so a failed allocation leaves the message
  // with null, not with a freed structure.
  FreeValue(&asn_DEF_ApduType, apdu);
  apdu = NewZeroed<ApduType_t>();
  if (!apdu) {
    PerrorText("calloc() failed");
    return false;
  }
  apdu->present = present;
  return true;
}

}  // namespace

void PerrorText(const char* text) { std::perror(text); }

uint32_t NextInvokeIdForTesting() { return g_nNextInvokeId.load(); }
// Reduced like the counter's own steps: 65537 makes the next id 1.
void SetNextInvokeIdForTesting(uint32_t value) { g_nNextInvokeId.store(value % 65536); }

// Takes no id from the counter; when such an object is loaded, Serialize supplies the stored one.
C11073Message::C11073Message() : m_nInvokeId(0) {}

// Each message made this way uses up one id, even an association message, whose Build method later
// overwrites it.
C11073Message::C11073Message(CIEEE20601Doc* owner)
    : m_pDoc(owner), m_bInitiating(1), m_bReceived(0), m_nInvokeId(TakeInvokeId()) {}

// Keeps its own copy, so the caller may release `received` afterwards. A null `received` with a
// nonzero length gives that many zero bytes. The length is set only once the buffer exists.
C11073Message::C11073Message(const uint8_t* received, uint32_t length) : m_bReceived(1) {
  if (length) {
    m_pData = static_cast<uint8_t*>(std::calloc(length, 1));
    if (m_pData) {
      if (received) std::memcpy(m_pData, received, length);
      m_nDataLength = length;
    }
  }
}

C11073Message::~C11073Message() {
  std::free(m_pData);
  FreeValue(&asn_DEF_ApduType, m_Apdu);
  FreeValue(&asn_DEF_DataApdu, m_DataApdu);
}

// Values are read back by position, so both branches must handle the same fields in the same
// order. The decoded structures and the document pointer are not archived.
void C11073Message::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteU32(m_nSpare1);
    ar.WriteU32(m_bValid);
    ar.WriteU32(m_nSpare2);
    // Without a buffer 0 is written whatever m_nDataLength says, so the count matches the bytes
    // that follow.
    uint32_t length = m_pData ? m_nDataLength : 0;
    ar.WriteU32(length);
    ar.WriteBytes({m_pData, length});
    ar.WriteU32(m_bInitiating);
    ar.WriteU32(m_bReceived);
    ar.WriteU32(m_nInvokeId);
    ar.WriteString(m_strName);
    ar.WriteString(m_strErrors);
    ar.WriteU32(static_cast<uint32_t>(m_nRefCount));
    return;
  }
  m_nSpare1 = ar.ReadU32();
  m_bValid = ar.ReadU32();
  m_nSpare2 = ar.ReadU32();
  uint32_t length = ar.ReadU32();
  // Checked before allocating: a damaged length of 4000000000 with 100 bytes left ends in
  // ArchiveError, not in a huge malloc.
  if (length > ar.Remaining()) throw ArchiveError("archive ends inside a message's bytes");
  std::free(m_pData);
  // Cleared before anything below can throw, so the destructor cannot free the old buffer a second
  // time.
  m_pData = nullptr;
  m_nDataLength = 0;
  if (length) {
    m_pData = static_cast<uint8_t*>(std::malloc(length));
    if (!m_pData) throw ArchiveError("no memory for a message's bytes");
    ar.ReadBytes(m_pData, length);
    m_nDataLength = length;
  }
  m_bInitiating = ar.ReadU32();
  m_bReceived = ar.ReadU32();
  m_nInvokeId = ar.ReadU32();
  m_strName = ar.ReadString();
  m_strErrors = ar.ReadString();
  m_nRefCount = static_cast<int32_t>(ar.ReadU32());
}

// Returns 0 on success and 2 on failure. m_Apdu wins when both structures are set; otherwise
// m_DataApdu is coded first by itself and then as the byte string of a prst APDU.
int C11073Message::Encode() {
  ApduType_t* apdu = m_Apdu;
  ApduType_t temporary{};
  if (!apdu) {
    if (!m_DataApdu) {
      AddError("Internal issue: Neither m_Apdu nor m_DataApdu were set");
      return 2;
    }
    if (m_pDoc) {
      temporary.present = ApduType_PR_prst;
      uint32_t rules = m_pDoc->m_nEncodingRules;
      if (rules == 0) {
        uint8_t* bytes = nullptr;
        size_t length = 0;
        if (MderEncodeToBuffer(&asn_DEF_DataApdu, m_DataApdu, &bytes, &length).encoded < 0) {
          PerrorText("Failed MDER Encoding");
          AddError("Failed MDER Encoding");
        } else {
          // `temporary` now owns these bytes; they are released with its contents after the outer
          // encoding.
          temporary.choice.prst.buf = bytes;
          temporary.choice.prst.size = static_cast<int>(length);
        }
      } else if (rules == 1 || rules == 2) {
        AddError("This encoding not implemented yet");
      }
    }
    apdu = &temporary;
  }
  std::free(m_pData);
  m_pData = nullptr;
  m_nDataLength = 0;
  size_t length = 0;
  asn_enc_rval_t rv = MderEncodeToBuffer(&asn_DEF_ApduType, apdu, &m_pData, &length);
  // Contents only, because the structure itself is on the stack. An m_Apdu used as the source is
  // left intact.
  if (apdu == &temporary) ASN_STRUCT_FREE_CONTENTS_ONLY(asn_DEF_ApduType, &temporary);
  if (rv.encoded < 0) {
    PerrorText("Failed MDER Encoding");
    AddError("Failed MDER Encoding");
    return 2;
  }
  m_nDataLength = static_cast<uint32_t>(length);
  m_bValid = 1;
  return 0;
}

// Returns nonzero on success and 0 on failure, the opposite of Encode.
int C11073Message::Decode() {
  void* decoded = m_Apdu;
  asn_dec_rval_t rv = MderDecodeBuffer(&asn_DEF_ApduType, &decoded, m_pData, m_pData ? m_nDataLength : 0);
  // Stored before the result is checked, so a structure left by a failed decoding still belongs to
  // the message and is freed by the destructor.
  m_Apdu = static_cast<ApduType_t*>(decoded);
  if (rv.code != RC_OK) {
    PerrorText("Could not MDER decode\n");
    AddError("Could not MDER decode");
    m_bValid = 0;
    return 0;
  }
  m_bValid = 1;
  if (!m_Apdu) {
    if (m_DataApdu) {
      m_strName = "Data APDU";
      m_bInitiating = 1;
    } else {
      PerrorText("Create APDU first before calling this method");
    }
    return 1;
  }
  int present = m_Apdu->present;
  if (present >= 1 && present <= 5) {
    m_strName = kReceivedKinds[present - 1].name;
    m_bInitiating = kReceivedKinds[present - 1].initiating;
    return 1;
  }
  if (present != ApduType_PR_prst) return 1;
  m_strName = "Data APDU";
  // The document says how the inner bytes are coded; without it they stay undecoded in m_Apdu.
  if (!m_pDoc) {
    m_bValid = 0;
    m_bInitiating = 1;
    return 0;
  }
  uint32_t rules = m_pDoc->m_nEncodingRules;
  if (rules == 0) {
    // Decoded into a local, so a failure discards only the partial result and leaves an earlier
    // m_DataApdu in place.
    void* data = nullptr;
    const PrstApdu_t& prst = m_Apdu->choice.prst;
    asn_dec_rval_t inner = MderDecodeBuffer(&asn_DEF_DataApdu, &data, prst.buf, prst.buf ? prst.size : 0);
    if (inner.code != RC_OK) {
      FreeValue(&asn_DEF_DataApdu, data);
      AddError("Could not decode the Prst portion of the message");
      m_bValid = 0;
      m_bInitiating = 1;
      return 0;
    }
    FreeValue(&asn_DEF_DataApdu, m_DataApdu);
    m_DataApdu = static_cast<DataApdu_t*>(data);
  } else if (rules == 1 || rules == 2) {
    AddError("This decoding not implemented yet");
  }
  // Encode prefers m_Apdu, so with the wrapper gone a later Encode starts from m_DataApdu.
  FreeValue(&asn_DEF_ApduType, m_Apdu);
  m_Apdu = nullptr;
  m_bInitiating = 1;
  return static_cast<int>(m_bValid);
}

void C11073Message::PrependName(const std::string& text) { m_strName = text + m_strName; }

// Fills a PhdAssociationInformation from the MDS attributes and encodes it into `info`.
int C11073Message::FillAssociationInformation(C11073Object* mds, ANY_t* info) {
  auto* association = NewZeroed<PhdAssociationInformation_t>();
  if (!association) {
    PerrorText("calloc() failed");
    return 1;
  }
  CopyAttributeValue(&association->protocol_version, FindAttribute(mds, MDC_INT_ATTR_PROTOCOL_VERSION));
  CopyAttributeValue(&association->encoding_rules, FindAttribute(mds, MDC_INT_ATTR_ENCODING_RULES));
  CopyAttributeValue(&association->nomenclature_version, FindAttribute(mds, MDC_INT_ATTR_NOMENCLATURE_VERSION));
  CopyAttributeValue(&association->functional_units, FindAttribute(mds, MDC_INT_ATTR_FUNCTIONAL_UNITS));
  CopyAttributeValue(&association->system_type, FindAttribute(mds, MDC_INT_ATTR_SYSTEM_TYPE));
  CopyAttributeValue(&association->system_id, FindAttribute(mds, MDC_ATTR_SYS_ID));
  CopyAttributeValue(&association->dev_config_id, FindAttribute(mds, MDC_ATTR_DEV_CONFIG_ID));
  CopyAttributeValue(&association->data_req_mode_capab, FindAttribute(mds, MDC_INT_ATTR_DATA_REQ_MODE_CAPAB));
  uint8_t* bytes = nullptr;
  size_t length = 0;
  asn_enc_rval_t rv = MderEncodeToBuffer(&asn_DEF_PhdAssociationInformation, association, &bytes, &length);
  FreeValue(&asn_DEF_PhdAssociationInformation, association);
  if (rv.encoded < 0) {
    PerrorText("Failed MDER Encoding");
    AddError("Failed MDER Encoding");
    return 2;
  }
  // `info` changes only after a successful encoding; it then owns `bytes`, and its former buffer
  // is freed here.
  std::free(info->buf);
  info->buf = bytes;
  info->size = static_cast<int>(length);
  return 0;
}

// Returns 3 without an MDS, 1 when memory runs out and 2 when encoding fails. A failure can leave
// a partly filled m_Apdu, so check the result before calling Encode.
int C11073Message::BuildAssociationResponse(C11073Object* mds) {
  if (!mds) return 3;
  // Outside the 0..65535 that TakeInvokeId hands out, so it cannot be confused with a counted id.
  m_nInvokeId = 0xFFFFFFFFu;
  if (!ReplaceApdu(m_Apdu, ApduType_PR_aare)) return 1;
  AareApdu_t& aare = m_Apdu->choice.aare;
  aare.result = 0;
  CopyAttributeValue(&aare.selected_data_proto.data_proto_id, FindAttribute(mds, MDC_INT_ATTR_DATA_PROTO_ID));
  return FillAssociationInformation(mds, &aare.selected_data_proto.data_proto_info);
}

int C11073Message::BuildAssociationRequest(C11073Object* mds) {
  if (!mds) return 3;
  m_nInvokeId = 0xFFFFFFFFu;
  if (!ReplaceApdu(m_Apdu, ApduType_PR_aarq)) return 1;
  AarqApdu_t& aarq = m_Apdu->choice.aarq;
  CopyAttributeValue(&aarq.assoc_version, FindAttribute(mds, MDC_INT_ATTR_ASSOC_VERSION));
  // Belongs to this function until the list takes it, so the failure path below has to free it.
  auto* proto = NewZeroed<DataProto_t>();
  if (!proto) {
    PerrorText("calloc() failed");
    return 1;
  }
  CopyAttributeValue(&proto->data_proto_id, FindAttribute(mds, MDC_INT_ATTR_DATA_PROTO_ID));
  int result = FillAssociationInformation(mds, &proto->data_proto_info);
  if (result != 0) {
    FreeValue(&asn_DEF_DataProto, proto);
    return result;
  }
  // When the list cannot grow the element is left out and the request still goes.
  if (ASN_SEQUENCE_ADD(&aarq.data_proto_list.list, proto) != 0) FreeValue(&asn_DEF_DataProto, proto);
  return 0;
}

// Encode uses the result only while m_Apdu is null. The id was fixed at construction, so building
// again on the same message repeats it.
int C11073Message::BuildMdsGetRequest() {
  PrependName("MDS Object, Get Request ");
  FreeValue(&asn_DEF_DataApdu, m_DataApdu);
  m_DataApdu = NewZeroed<DataApdu_t>();
  if (!m_DataApdu) {
    PerrorText("calloc() failed");
    return 1;
  }
  m_DataApdu->invoke_id = static_cast<long>(m_nInvokeId);
  m_DataApdu->message.present = DataApdu__message_PR_roiv_cmip_get;
  m_DataApdu->message.choice.roiv_cmip_get.obj_handle = 0;
  return 0;
}

}  // namespace kx::medex
