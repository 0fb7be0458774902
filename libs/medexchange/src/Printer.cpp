// The value printer's view of open types: a SEQUENCE member of type ANY is printed as the
// value it carries, decoded with the type that the SEQUENCE's defining field names.
#include <medexchange/Mder.h>
#include <medexchange/ObjectModel.h>

#include "AsnValues.h"
#include "MderInternal.h"

#include "ANY.h"
#include "ConfigReport.h"
#include "ConfigReportRsp.h"
#include "DataRequest.h"
#include "DataResponse.h"
#include "ManufSpecAssociationInformation.h"
#include "PhdAssociationInformation.h"
#include "ScanReportInfoFixed.h"
#include "ScanReportInfoMPFixed.h"
#include "ScanReportInfoMPVar.h"
#include "ScanReportInfoVar.h"
#include "SetTimeInvoke.h"

#include <cstdio>
#include <cstring>
#include <span>

namespace kx::medex {
namespace {

constexpr int32_t V = kVariableSize;

// Payload types by event-type code. Both EventReportArgumentSimple and DataResponse are resolved
// through this table.
const AttributeTypeRow kEventTypes[] = {
    {3356, "MDC_NOTI_CONFIG", "Config Notification", V, &asn_DEF_ConfigReport},
    {3357, "MDC_NOTI_SCAN_REPORT_FIXED", "Scan Report Fixed", V, &asn_DEF_ScanReportInfoFixed},
    {3358, "MDC_NOTI_SCAN_REPORT_VAR", "Scan Report Variable", V, &asn_DEF_ScanReportInfoVar},
    {3359, "MDC_NOTI_SCAN_REPORT_MP_FIXED", "Scan Report Multi-Person Fixed", V, &asn_DEF_ScanReportInfoMPFixed},
    {3360, "MDC_NOTI_SCAN_REPORT_MP_VAR", "Scan Report Multi-Person Variable", V, &asn_DEF_ScanReportInfoMPVar},
    {kTableEnd, "", "", V, nullptr},
};

// Only the configuration event has a typed result here. Other event codes find no row, so their
// payload is printed as a plain ANY.
const AttributeTypeRow kEventResults[] = {
    {3356, "MDC_NOTI_CONFIG", "Config Notification Response", V, &asn_DEF_ConfigReportRsp},
    {kTableEnd, "", "", V, nullptr},
};

const AttributeTypeRow kDataProtocols[] = {
    {20601, "data-proto-id-20601", "IEEE 11073-20601", V, &asn_DEF_PhdAssociationInformation},
    {65535, "data-proto-id-external", "External protocol", V, &asn_DEF_ManufSpecAssociationInformation},
    {kTableEnd, "", "", V, nullptr},
};

const AttributeTypeRow kActionArguments[] = {
    {3099, "MDC_ACT_DATA_REQUEST", "Data Request", V, &asn_DEF_DataRequest},
    {3095, "MDC_ACT_SET_TIME", "Set Time", V, &asn_DEF_SetTimeInvoke},
    {kTableEnd, "", "", V, nullptr},
};

const AttributeTypeRow kActionResults[] = {
    {3099, "MDC_ACT_DATA_REQUEST", "Data Request Response", V, &asn_DEF_DataResponse},
    {kTableEnd, "", "", V, nullptr},
};

// Links a SEQUENCE name to the member that selects the payload type and to the table searched with
// that member's value. An empty table stands for the attribute table in ObjectModel.cpp.
struct Resolver {
  const char* sequence;
  const char* field;
  std::span<const AttributeTypeRow> table;
};


const Resolver* FindResolver(const char* sequence) {
  // Names are compared as text with those in the asn1c descriptors, so the spelling, hyphens
  // included, must match exactly.
  static const Resolver resolvers[] = {
      {"EventReportArgumentSimple", "event-type", kEventTypes},
      {"DataResponse", "event-type", kEventTypes},
      {"EventReportResultSimple", "event-type", kEventResults},
      {"DataProto", "data-proto-id", kDataProtocols},
      {"AVA-Type", "attribute-id", {}},
      {"ActionArgumentSimple", "action-type", kActionArguments},
      {"ActionResultSimple", "action-type", kActionResults},
  };
  for (const Resolver& resolver : resolvers) {
    if (std::strcmp(resolver.sequence, sequence) == 0) return &resolver;
  }
  return nullptr;
}

int Say(asn_app_consume_bytes_f* cb, void* key, const char* text) {
  return cb(text, std::strlen(text), key) < 0 ? -1 : 0;
}

// Starts a new line and indents it by four spaces a level, so level 2 gives eight spaces.
int Indent(asn_app_consume_bytes_f* cb, void* key, int level) {
  if (Say(cb, key, "\n") < 0) return -1;
  for (int i = 0; i < level; ++i) {
    if (Say(cb, key, "    ") < 0) return -1;
  }
  return 0;
}

// asn1c's SEQUENCE printer, asking the resolver first for every open-type member.
int PrintSequenceResolvingAny(asn_TYPE_descriptor_t* td, const void* sptr, int level, asn_app_consume_bytes_f* cb,
                              void* key) {
  if (!sptr) return Say(cb, key, "<absent>");
  if (Say(cb, key, td->name) < 0 || Say(cb, key, " ::= {") < 0) return -1;
  for (int i = 0; i < td->elements_count; ++i) {
    asn_TYPE_member_t& member = td->elements[i];
    const char* at = static_cast<const char*>(sptr) + member.memb_offset;
    // asn1c stores some members inline and others through a pointer. For the latter the offset
    // leads to the pointer, which has to be followed once more.
    const void* value = (member.flags & ATF_POINTER) ? *reinterpret_cast<const void* const*>(at) : at;
    // An absent optional member is left out entirely. A required one that is null still gets its
    // label and goes to its type's own printer.
    if (!value && member.optional) continue;
    if (Indent(cb, key, level + 1) < 0) return -1;
    if (Say(cb, key, member.name) < 0 || Say(cb, key, ": ") < 0) return -1;
    // Zero means the payload has been dealt with. Any other result falls through to the ordinary
    // ANY printer below.
    if (member.type == &asn_DEF_ANY && value && PrintAnyDefinedBy(td, sptr, value, level + 1, cb, key) == 0) {
      continue;
    }
    int result = member.type->print_struct(member.type, value, level + 1, cb, key);
    if (result) return result;
  }
  if (Indent(cb, key, level) < 0) return -1;
  return Say(cb, key, "}");
}

}  // namespace

// Prints an open-type member as the type its sibling field selects. With event-type 3356 in
// EventReportArgumentSimple, the payload is decoded as ConfigReport under the heading "ANY DEFINED
// BY event-type=MDC_NOTI_CONFIG". Returns -1 before writing anything if no resolver, field or row
// fits, which lets the caller print the raw value.
int PrintAnyDefinedBy(asn_TYPE_descriptor_t* td, const void* sequence, const void* member, int level,
                      asn_app_consume_bytes_f* cb, void* key) {
  if (!td || !sequence || !member || !td->name) return -1;
  const Resolver* resolver = FindResolver(td->name);
  if (!resolver) return -1;
  const asn_TYPE_member_t* field = nullptr;
  for (int i = 0; i < td->elements_count; ++i) {
    if (std::strcmp(td->elements[i].name, resolver->field) == 0) field = &td->elements[i];
  }
  if (!field) return -1;
  const char* at = static_cast<const char*>(sequence) + field->memb_offset;
  const void* fieldValue = (field->flags & ATF_POINTER) ? *reinterpret_cast<const void* const*>(at) : at;
  if (!fieldValue) return -1;
  // The selecting field is read as a long, so every field named in the resolver list must use
  // asn1c's native integer form.
  auto id = static_cast<uint32_t>(*static_cast<const long*>(fieldValue));
  const AttributeTypeRow* row =
      resolver->table.empty() ? FindAttributeType(id) : FindRow(resolver->table, id);
  if (!row || !row->type) return -1;
  char heading[160];
  std::snprintf(heading, sizeof heading, " (ANY DEFINED BY %s=%s) ", resolver->field, row->nomenclatureName);
  if (Say(cb, key, heading) < 0) return -1;
  const auto* open = static_cast<const ANY_t*>(member);
  if (!open->buf || open->size <= 0) return Say(cb, key, "<absent>");
  void* decoded = nullptr;
  asn_dec_rval_t rv = MderDecodeBuffer(row->type, &decoded, open->buf, static_cast<size_t>(open->size));
  // The heading is already out, so a payload that can't be decoded still returns 0; otherwise the
  // caller would print the raw bytes after it. The partly decoded value is released first.
  if (rv.code != RC_OK) {
    FreeValue(row->type, decoded);
    PerrorText("Could not MDER decode\n");
    return 0;
  }
  int result = row->type->print_struct(row->type, decoded, level, cb, key);
  FreeValue(row->type, decoded);
  return result;
}

// Switches a type to the resolving printer if at least one direct member is an ANY, and leaves
// other types alone. One match is enough, since that printer checks every member itself. The
// shared descriptor is changed, so later prints of this type are affected wherever it is used,
// including when it is nested in another type.
void InstallAnyResolvingPrinter(asn_TYPE_descriptor_t* td) {
  for (int i = 0; i < td->elements_count; ++i) {
    if (td->elements[i].type == &asn_DEF_ANY) {
      td->print_struct = PrintSequenceResolvingAny;
      return;
    }
  }
}

}  // namespace kx::medex
