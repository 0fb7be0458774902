// The five exports. Each runs on the caller's thread; the framework's module-state switch of
// the original platform has nothing to switch here.
#include <medexchange/Document.h>
#include <medexchange/MedExchange.h>
#include <medexchange/Mder.h>
#include <medexchange/Message.h>

#include "AsnValues.h"
#include "MderInternal.h"

#include "ConfigReport.h"
#include "ConfigReportRsp.h"

#include <cstring>
#include <memory>

using namespace kx::medex;

namespace {

// Success of IEEE20601_CreateResponseForDataMessage, where 0 means failure.
constexpr uint32_t kResponseMade = 1;
constexpr long MDC_NOTI_CONFIG = 3356;

CIEEE20601Doc* Document() { return TheApp().m_pDocument; }

// The kind of a received APDU (1 to 6), or 0 with the result code of the failure.
uint32_t Classify(CIEEE20601Doc* doc, const uint8_t* buffer, uint32_t length, uint32_t* kind,
                  std::unique_ptr<C11073Message>* keep = nullptr) {
  *kind = 0;
  auto message = std::make_unique<C11073Message>(buffer, length);
  if (!buffer || length == 0) return MEDEX_BAD_ARGUMENT;
  message->m_pDoc = doc;
  message->Decode();
  if (!message->m_bValid) return MEDEX_DECODE_FAILED;
  // The APDU's choice number serves directly as the kind, so the kinds follow the order of the
  // choices in ApduType.
  if (message->m_Apdu) {
    *kind = static_cast<uint32_t>(message->m_Apdu->present);
  } else if (message->m_DataApdu) {
    *kind = MEDEX_KIND_DATA;
  } else {
    PerrorText("Create APDU first before calling this method");
  }
  // An APDU choice above 6 is reported as kind 0 while the result stays MEDEX_OK, so callers must
  // check the kind as well.
  if (*kind > 6) *kind = 0;
  // Handed over only on success; after a failure the caller's pointer is unchanged.
  if (keep) *keep = std::move(message);
  return MEDEX_OK;
}

// The event-reply-info of a configuration report: its id echoed, the configuration accepted.
bool FillConfigReply(const EventReportArgumentSimple_t& report, ANY_t* reply) {
  void* decoded = nullptr;
  // A report without event information is decoded as zero bytes, whatever its size field says.
  asn_dec_rval_t rv = MderDecodeBuffer(&asn_DEF_ConfigReport, &decoded, report.event_info.buf,
                                       report.event_info.buf ? report.event_info.size : 0);
  auto* config = static_cast<ConfigReport_t*>(decoded);
  bool ok = rv.code == RC_OK;
  ConfigReportRsp_t answer{};
  if (ok) {
    answer.config_report_id = config->config_report_id;
    answer.config_result = 0;  // accepted-config
  }
  // A failed decode can leave a partly filled structure, so it is freed in either case, and only
  // after the id has been copied out.
  FreeValue(&asn_DEF_ConfigReport, config);
  if (!ok) return false;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  if (MderEncodeToBuffer(&asn_DEF_ConfigReportRsp, &answer, &bytes, &size).encoded < 0) return false;
  // The encoder's buffer now belongs to the reply and is freed with the message that holds it.
  reply->buf = bytes;
  reply->size = static_cast<int>(size);
  return true;
}

// Builds the answer to a data APDU: true with *answer null when none is due.
bool BuildDataAnswer(CIEEE20601Doc* doc, const DataApdu_t& received, std::unique_ptr<C11073Message>* answer) {
  // Only a confirmed event report gets an answer. For other messages the answer stays null, which
  // the caller reports as success with length 0.
  if (received.message.present != DataApdu__message_PR_roiv_cmip_confirmed_event_report) return true;
  const EventReportArgumentSimple_t& report = received.message.choice.roiv_cmip_confirmed_event_report;
  auto message = std::make_unique<C11073Message>(doc);
  message->m_strName = "Event Report Response";
  message->m_DataApdu = NewZeroed<DataApdu_t>();
  if (!message->m_DataApdu) {
    PerrorText("calloc() failed");
    return false;
  }
  // Echoed so that the sender can match the answer to its request.
  message->m_DataApdu->invoke_id = received.invoke_id;
  message->m_DataApdu->message.present = DataApdu__message_PR_rors_cmip_confirmed_event_report;
  EventReportResultSimple_t& result = message->m_DataApdu->message.choice.rors_cmip_confirmed_event_report;
  result.obj_handle = report.obj_handle;
  result.currentTime = 0;
  result.event_type = report.event_type;
  // For other event types the reply information stays zero-filled, that is, empty. If the
  // configuration cannot be decoded, no answer is given and the message is freed on return.
  if (report.event_type == MDC_NOTI_CONFIG && !FillConfigReply(report, &result.event_reply_info)) return false;
  *answer = std::move(message);
  return true;
}

}  // namespace

// Has nothing to set up, since the document is made when the library loads; the result is false
// whatever the argument.
bool IEEE20601_Initialize(void*) { return false; }

bool IEEE20601_Release(void*) { return false; }

// On entry *length is the capacity of the buffer, and on a successful encode it is the number of
// bytes written. Kinds 1 and 4 have their pointers checked by the document's methods; kinds 2, 5
// and 6 depend on the check after the switch.
uint32_t IEEE20601_CreateMessage(int32_t kind, uint8_t* buffer, uint32_t* length) {
  CIEEE20601Doc* doc = Document();
  if (!doc) return MEDEX_NO_DOCUMENT;
  if (kind < 1 || kind > 6) return MEDEX_BAD_KIND;
  switch (kind) {
    case 1: return doc->CreateAssociationRequest(buffer, length);
    case 3: return MEDEX_OK;
    case 4: return doc->CreateReleaseResponse(buffer, length);
    default: break;
  }
  if (!buffer || !length) return MEDEX_BAD_ARGUMENT;
  if (kind == 2) {
    // The association response is built from the master with the manager's handle; a missing one,
    // or one of another class, fails before any message is made.
    auto* master = dynamic_cast<CMasterObjectMDSObject*>(doc->FindMaster(kManagerMdsHandle));
    if (!master) return MEDEX_BUILD_FAILED;
    auto message = std::make_unique<C11073Message>(doc);
    message->m_bInitiating = 0;
    message->m_strName = "Association Response";
    if (message->BuildAssociationResponse(master->m_pMds) != 0) return MEDEX_BUILD_FAILED;
    return doc->EncodeInto(message.release(), buffer, length);
  }
  // Only kinds 5 and 6 get this far: the abort is filled in here, the MDS request by
  // BuildMdsGetRequest.
  auto message = std::make_unique<C11073Message>(doc);
  if (kind == 5) {
    message->m_strName = "Association Abort Request";
    message->m_nInvokeId = 0xFFFFFFFFu;
    message->m_Apdu = NewZeroed<ApduType_t>();
    if (!message->m_Apdu) {
      PerrorText("calloc() failed");
      return MEDEX_BUILD_FAILED;
    }
    message->m_Apdu->present = ApduType_PR_abrt;
    message->m_Apdu->choice.abrt.reason = 0;
  } else if (message->BuildMdsGetRequest() != 0) {
    return MEDEX_BUILD_FAILED;
  }
  // EncodeInto takes ownership, hence release() rather than get(), which would free the message
  // twice.
  return doc->EncodeInto(message.release(), buffer, length);
}

uint32_t IEEE20601_GetMessageType(const uint8_t* buffer, uint32_t length, uint32_t* type) {
  CIEEE20601Doc* doc = Document();
  if (!doc) return MEDEX_NO_DOCUMENT;
  uint32_t kind = 0;
  uint32_t result = Classify(doc, buffer, length, &kind);
  // The type is optional. After a failed classification it is set to 0, so no stale kind is left
  // behind.
  if (type) *type = result == MEDEX_OK ? kind : 0;
  return result;
}

// Returns kResponseMade when the message was dealt with, 0 on failure, and MEDEX_NO_DOCUMENT both
// when there is no document and when the APDU is not a data APDU. A capacity of 1024 and a 40-byte
// answer set *responseLength to 40.
uint32_t IEEE20601_CreateResponseForDataMessage(const uint8_t* received, uint32_t count, uint8_t* response,
                                                uint32_t* responseLength) {
  // Must be read before the length is zeroed below.
  uint32_t capacity = responseLength ? *responseLength : 0;
  // Whatever happens below, a caller never finds an unwritten length to send from.
  if (responseLength) *responseLength = 0;
  CIEEE20601Doc* doc = Document();
  if (!doc) return MEDEX_NO_DOCUMENT;
  uint32_t kind = 0;
  std::unique_ptr<C11073Message> message;
  if (Classify(doc, received, count, &kind, &message) != MEDEX_OK) return 0;  // undecodable: a failure
  if (kind != MEDEX_KIND_DATA) return MEDEX_NO_DOCUMENT;  // not a data APDU: nothing to answer
  if (!response || !responseLength) return 0;
  std::unique_ptr<C11073Message> answer;
  if (!BuildDataAnswer(doc, *message->m_DataApdu, &answer)) return 0;
  if (!answer) return kResponseMade;  // nothing is due: length 0
  // EncodeInto leaves its length argument at the capacity when it fails. Working on a copy keeps
  // the caller's length at 0 in that case.
  uint32_t length = capacity;
  if (doc->EncodeInto(answer.release(), response, &length) != MEDEX_OK) return 0;
  *responseLength = length;
  return kResponseMade;
}
