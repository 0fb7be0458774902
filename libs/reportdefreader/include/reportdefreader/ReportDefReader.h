// ReportDefReader: parses a HID report descriptor into one text record per
// item, checks the item sequence against the rules of the HID report
// descriptor format, and keeps a model of the reports the descriptor defines
// so that raw reports can be labelled and decoded.
//
// The library keeps one parser state, one report model and one set of usage
// tables for the whole process; every export takes the library's lock, so a
// second thread waits instead of corrupting them. The model a parse leaves
// behind (the cookie) stays until the next parse or FreeCookie.
//
// Usage names come from the operator's usage-table files: "./vell.ini" in the
// working folder and the usage page files it names. Faults in them are shown
// in the prompt layer's warning box (written to stderr when no prompt host
// runs); they never fail a parse.
#pragma once

#include <platform/export.h>

#include <cstddef>
#include <cstdint>

// The text record of one descriptor item: five NUL-terminated columns. A text
// longer than its column is cut to the column's width less the NUL.
struct PARSER_RESPONSE_STRUCT {
  char ByteNumber[21];  // the item's offset: "%4Xh (%4ud)"
  char DataField[26];   // the prefix byte and the data bytes held, "%02X" each
  char Mnemonic[31];    // the item's name, or "Unknown or reserved"
  char Value[41];       // the value text
  char Errors[1065];    // rule messages, one line each ("Error:   ..."/"Warning: ...")
};
static_assert(sizeof(PARSER_RESPONSE_STRUCT) == 1184, "PARSER_RESPONSE_STRUCT is shared with its callers");

// The width of one text cell of a FIELD_QUERY buffer: 29 characters and a NUL.
constexpr std::size_t kReportTextCellBytes = 30;
// Reports of the model: type x 256 + report ID, types Input 0, Feature 1, Output 2.
constexpr uint32_t kReportIndexCount = 768;

// The caller's record for the report queries.
struct FIELD_QUERY {
  uint8_t Used;             // out: 1 when the report has fields
  uint8_t ReportIdPresent;  // in: the raw report starts with its report ID byte
  uint32_t ReportIndex;     // in: type x 256 + report ID (below 768)
  uint8_t ReportLength;     // out: in bytes (255 stands for 255 or more)
  char* RawText;            // in: cells for iCookRawData
  char* HeaderText;         // in: cells for iGetHeaderInfo
  uint8_t Columns;          // out of iGetFieldInfo, in to iGetHeaderInfo: fields + 1, 0 without fields
};

// Results of iExtParseDescriptor besides the packed counts.
constexpr int32_t kParseBufferTooSmall = -1;
constexpr int32_t kParseInternalError = -32;

// Parses `*length` bytes of `descriptor` into `items`. `*capacity` holds the
// number of records in `items` and receives the number needed (items + 1).
// Returns -1 when the records do not suffice (nothing is written), -32 for an
// internal error (a null pointer where data is needed, no memory), else the
// warning count << 8 | the error count, each the number of message lines
// written and 255 at most. `cookie` (may be null) receives the report model.
KX_EXTERN_C int32_t iExtParseDescriptor(void* reserved, const uint8_t* descriptor, const uint32_t* length,
                                        PARSER_RESPONSE_STRUCT* items, uint32_t* capacity, uint64_t* cookie);

// Used, report length and columns of the query's report. -1 for a null query
// or a report index of 768 or more (the outs then read as an empty report).
KX_EXTERN_C int32_t iGetFieldInfo(FIELD_QUERY* query);
// "Raw Data" and the field names into the header cells (max(columns, 1)
// cells are written). -1 without a header buffer or for a bad report index.
KX_EXTERN_C int32_t iGetHeaderInfo(FIELD_QUERY* query);
// One raw report as text: cell 0 the bytes, then one cell per field. Reads
// only `length` bytes of `data`; a field beyond them shows "---". -1 without
// a raw text buffer or for a bad report index.
KX_EXTERN_C int32_t iCookRawData(const uint8_t* data, uint32_t length, uint8_t showReportId, FIELD_QUERY* query);
// The report ID a raw report starts with: the byte itself when the last
// descriptor declared report IDs, else 0.
KX_EXTERN_C int32_t iGetReportId(uint8_t firstByte);
// Empties the report model and the usage tables when `*cookie` names the
// model, and sets it to 0; any other cookie (or a null pointer) is left alone.
KX_EXTERN_C void FreeCookie(uint64_t* cookie);
