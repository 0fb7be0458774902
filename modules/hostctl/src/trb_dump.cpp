// The TRB dumps, driven by tables: for every TRB class, the lines of each
// TRB type with the fields each placeholder shows, in format order. A
// multi-line dump writes a header and one line per word (its leading %08X is
// that word); a one-line dump writes the four words and the fields.
#include "hostctl/trb.h"

#include "hostctl/logging.h"

#include <benchcore/Logger.h>

#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>

namespace {

// Where a placeholder's value comes from.
enum class Source : uint8_t { Bits, Type, Cycle, Interrupter, AddressLo, AddressHi, PointerLo, Zero };

// The word index and the bit range are used only with Source::Bits, where both ends are inclusive;
// the other sources ignore them.
struct Value {
  Source source;
  uint8_t dword = 0;
  uint8_t high = 0;
  uint8_t low = 0;
};

// dN[high:low]
constexpr Value B(uint8_t dword, uint8_t high, uint8_t low) { return {Source::Bits, dword, high, low}; }
constexpr Value W(uint8_t dword) { return B(dword, 31, 0); }
constexpr Value kType{Source::Type};
constexpr Value kC{Source::Cycle};
constexpr Value kIntr{Source::Interrupter};
constexpr Value kZero{Source::Zero};
// The top byte of the last word. The tables also use it where those bits mean something else: the
// hub slot in Get Port Bandwidth rows and the root hub port in Force Header rows.
constexpr Value kSlot = B(3, 31, 24);
constexpr Value kCCode = B(2, 31, 24);

// Limit for the values of one line, not counting the raw words. The longest row, the one-line
// Isoch dump, uses 13.
constexpr size_t kMaxValues = 16;

// A printf-style format with the values for its placeholders, matched purely by position. The raw
// words come first and are not listed here, so a word line with three placeholders has two values.
// Adding or moving a placeholder means changing the list in the same place.
struct Line {
  const char* format = nullptr;
  uint8_t count = 0;
  Value values[kMaxValues] = {};
};

// Copies the list into the fixed array and counts it. In the constexpr tables a list longer than
// kMaxValues doesn't compile, because the write past the array isn't a constant expression; a Line
// built at run time has no such guard.
constexpr Line L(const char* format, std::initializer_list<Value> values = {}) {
  Line line;
  line.format = format;
  for (const Value& v : values) line.values[line.count++] = v;
  return line;
}

// TRB types fill six bits and so can't equal -1. A row marked with this is reached only through
// the fallback in RowFor.
constexpr int kAnyOther = -1;

// The four word lines of a multi-line dump (the word itself is implicit).
struct WordLines {
  // The type selects the row, and the position in lines is the index of the TRB word that the line
  // describes.
  int type;
  Line lines[4];
};

// The one-line dump of a type (the four words are implicit).
struct OneLine {
  int type;
  Line line;
};

constexpr Line kPlain = L(" %08X\n");

// Fetches the number behind one placeholder. For kCCode and a word 2 of 0x0D000040 the width is 31
// - 24 + 1 = 8, the mask 0xFF, and the shift by 24 leaves 13, the code for Short Packet. The
// interrupter is passed in because it belongs to the event, not to the four words.
uint32_t Extract(const CXHCITrb& trb, const Value& v, uint16_t interrupter) {
  switch (v.source) {
    case Source::Bits: {
      const uint32_t width = v.high - v.low + 1u;
      // A field covering the whole word needs its own mask, since shifting a 32-bit 1 by 32 is
      // undefined.
      const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
      return (trb.words[v.dword & 3] >> v.low) & mask;
    }
    case Source::Type: return trb.Type();
    case Source::Cycle: return trb.Cycle();
    case Source::Interrupter: return interrupter;
    case Source::AddressLo: return static_cast<uint32_t>(trb.physicalAddress);
    case Source::AddressHi: return static_cast<uint32_t>(trb.physicalAddress >> 32);
    // The low four bits of this word hold flags and not address bits, so they are cleared:
    // 0x12345671 is shown as 0x12345670. The Set TR Dequeue Pointer line prints those flags
    // separately as SCT and DCS.
    case Source::PointerLo: return trb.words[0] & ~0xFu;
    case Source::Zero: return 0;
  }
  return 0;
}

// Formats `format` one conversion at a time, each with the next value, so no
// conversion ever reads an argument that was not given: one without a value
// prints "?".
std::string FormatValues(const char* format, std::span<const uint32_t> values) {
  // Values are taken strictly in order, and any left over after the last conversion are ignored.
  std::string out;
  size_t next = 0;
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    const char* end = p + 1;
    while (*end != '\0' && std::string_view("0123456789-+ #").find(*end) != std::string_view::npos) ++end;
    // A format that ends inside a conversion stops the output there, and the unfinished piece is
    // dropped.
    if (*end == '\0') break;
    // The piece from the percent sign to the conversion letter, such as %08X. Length modifiers and
    // precision are not in the skipped set, so %lu would be cut after the l. The formats must keep
    // to conversions that take one 32-bit integer.
    const std::string spec(p, end + 1);
    if (next < values.size()) {
      // Ample for the formats used here: %08X gives eight characters, and %d at most eleven. The
      // bit fields shown with %d are at most 24 bits wide, so they can't come out negative.
      char piece[48];
      std::snprintf(piece, sizeof piece, spec.c_str(), values[next++]);
      out += piece;
    } else {
      out += '?';
    }
    p = end + 1;
  }
  return out;
}

void Write(TEST_STATUS level, const std::string& text) {
  // Without a suite logger the text is dropped silently, so a dump may be requested at any time.
  // The level also decides the verbosity the line is logged with.
  if (KXLogger* logger = SuiteLogger())
    logger->DoWrite(level, KXLogger::GetDefaultLogVerbosity(level), nullptr, text.c_str());
}

void WriteLine(const CXHCITrb& trb, uint16_t interrupter, TEST_STATUS level, const Line& line,
               std::initializer_list<uint32_t> leading) {
  // Room for the four raw words of a one-line dump plus a full set of row values. The leading
  // words go in first because the table formats start with them.
  uint32_t values[kMaxValues + 4];
  size_t n = 0;
  for (uint32_t v : leading) values[n++] = v;
  for (uint8_t i = 0; i < line.count; ++i) values[n++] = Extract(trb, line.values[i], interrupter);
  Write(level, FormatValues(line.format, std::span<const uint32_t>(values, n)));
}

// Linear search in which the first matching row wins, so a duplicate type further down would have
// no effect. The table must not be empty. The plain and Link tables hold nothing but the fallback
// row, which therefore serves whatever type the TRB has.
template <typename Row>
const Row& RowFor(std::span<const Row> rows, uint32_t type) {
  for (const Row& row : rows)
    if (row.type == static_cast<int>(type)) return row;
  return rows.back();  // every table ends with the row for any other type
}

void DumpWords(const CXHCITrb& trb, uint16_t interrupter, TEST_STATUS level, const WordLines& row) {
  // Word d is handed over as the leading value of line d, and each line is a separate write to the
  // logger.
  for (uint8_t d = 0; d < 4; ++d) WriteLine(trb, interrupter, level, row.lines[d], {trb.words[d]});
}

void DumpOneLine(const CXHCITrb& trb, uint16_t interrupter, TEST_STATUS level, const Line& line) {
  // The four words go first in every one-line format, so even a type without its own row still
  // shows its full raw contents.
  WriteLine(trb, interrupter, level, line, {trb.words[0], trb.words[1], trb.words[2], trb.words[3]});
}

// --- The tables ---

constexpr WordLines kPlainTrbLines[] = {
    {kAnyOther,
     {L(" %08X Parameter Lo\n"), L(" %08X Parameter Hi\n"), L(" %08X Status\n"), L(" %08X Type=%d C=%d\n", {kType, kC})}},
};

// The fourth line reads bit 1 as TC, the Toggle Cycle flag of a Link TRB; in the transfer rows the
// same bit is shown as ENT. This is why Link TRBs have tables of their own.
constexpr WordLines kLinkTrbLines[] = {
    {kAnyOther,
     {L(" %08X Ring Segment Pointer Lo\n"), L(" %08X Ring Segment Pointer Hi\n"),
      L(" %08X InterrupterTarget=%d\n", {B(2, 31, 22)}),
      L(" %08X Type=%d IOC=%d CH=%d TC=%d C=%d\n", {kType, B(3, 5, 5), B(3, 4, 4), B(3, 1, 1), kC})}},
};

// These three lines are shared by several event rows. An edit here changes the dump of each type
// that uses them.
constexpr Line kCCodeLine = L(" %08X CompletionCode=%d\n", {kCCode});
constexpr Line kTypeCLine = L(" %08X Type=%d C=%d\n", {kType, kC});
constexpr Line kSlotTypeCLine = L(" %08X SlotID=%d Type=%d C=%d\n", {kSlot, kType, kC});

// Keyed by the event TRB types 32 to 39. For a Transfer Event with word 2 of 0x0D000040 the third
// line reads CompletionCode=13 TRBTransferLength=64: the top byte is the code, the lower 24 bits
// the length.
constexpr WordLines kEventTrbLines[] = {
    {32,
     {L(" %08X TRB Pointer Lo\n"), L(" %08X TRB Pointer Hi\n"),
      L(" %08X CompletionCode=%d TRBTransferLength=%d\n", {kCCode, B(2, 23, 0)}),
      L(" %08X SlotID=%d EndpointID=%d Type=%d ED=%d C=%d\n", {kSlot, B(3, 20, 16), kType, B(3, 2, 2), kC})}},
    {33, {L(" %08X Command TRB Pointer Lo\n"), L(" %08X Command TRB Pointer Hi\n"), kCCodeLine, kSlotTypeCLine}},
    {34, {L(" %08X PortID=%d\n", {B(0, 31, 24)}), kPlain, kCCodeLine, kTypeCLine}},
    {35, {kPlain, kPlain, kCCodeLine, kSlotTypeCLine}},
    {36,
     {L(" %08X DBReason=%d\n", {B(0, 4, 0)}), kPlain, kCCodeLine,
      L(" %08X SlotID=%d VFID=%d Type=%d C=%d\n", {kSlot, B(3, 23, 16), kType, kC})}},
    {37, {kPlain, kPlain, kCCodeLine, kTypeCLine}},
    {38,
     {L(" %08X DeviceNotificationDataLo NotificationType=%d\n", {B(0, 7, 4)}),
      L(" %08X DeviceNotificationDataHi\n"), kCCodeLine, kSlotTypeCLine}},
    {39, {kPlain, kPlain, kCCodeLine, kTypeCLine}},
    {kAnyOther, {kPlain, kPlain, kCCodeLine, L(" %08X Type=%d[Disallowed Event Type] C=%d\n", {kType, kC})}},
};

constexpr Line kInputContextLo = L(" %08X Input Context Pointer Lo\n");
constexpr Line kInputContextHi = L(" %08X Input Context Pointer Hi\n");

// Keyed by the command TRB types 9 to 23. Bit 9 of the last word changes its name with the
// command: BSR for Address Device, DC for Configure Endpoint, TSP for Reset Endpoint. A last word
// of 0x02002E01 splits into slot 2, type 11, BSR 1 and C 1.
constexpr WordLines kCommandTrbLines[] = {
    {9, {kPlain, kPlain, kPlain, L(" %08X Type=%d[EnableSlot] C=%d\n", {kType, kC})}},
    {10, {kPlain, kPlain, kPlain, L(" %08X SlotID=%d Type=%d[DisableSlot] C=%d\n", {kSlot, kType, kC})}},
    {11,
     {kInputContextLo, kInputContextHi, kPlain,
      L(" %08X SlotID=%d Type=%d[AddressDevice] BSR=%d C=%d\n", {kSlot, kType, B(3, 9, 9), kC})}},
    {12,
     {kInputContextLo, kInputContextHi, kPlain,
      L(" %08X SlotID=%d Type=%d[ConfigureEndpoint] DC=%d C=%d\n", {kSlot, kType, B(3, 9, 9), kC})}},
    {13,
     {kInputContextLo, kInputContextHi, kPlain,
      L(" %08X SlotID=%d Type=%d[EvaluateContext] C=%d\n", {kSlot, kType, kC})}},
    {14,
     {kPlain, kPlain, kPlain,
      L(" %08X SlotID=%d EndpointID=%d Type=%d[ResetEndpoint] TSP=%d C=%d\n",
        {kSlot, B(3, 20, 16), kType, B(3, 9, 9), kC})}},
    {15,
     {kPlain, kPlain, kPlain,
      L(" %08X SlotID=%d SP=%d EndpointID=%d Type=%d[StopEndpoint] C=%d\n",
        {kSlot, B(3, 23, 23), B(3, 20, 16), kType, kC})}},
    {16,
     {L(" %08X New TR Dequeue Pointer Lo=0x%08X SCT=%d DCS=%d\n", {{Source::PointerLo}, B(0, 3, 1), B(0, 0, 0)}),
      L(" %08X New TR Dequeue Pointer Hi\n"), L(" %08X StreamID=%d\n", {B(2, 31, 16)}),
      L(" %08X SlotID=%d EndpointID=%d Type=%d[SetTRDequeuePointer] C=%d\n", {kSlot, B(3, 20, 16), kType, kC})}},
    {17, {kPlain, kPlain, kPlain, L(" %08X SlotID=%d Type=%d[ResetDevice] C=%d\n", {kSlot, kType, kC})}},
    {18,
     {L(" %08X Event TRB Pointer Lo\n"), L(" %08X Event TRB Pointer Hi\n"),
      L(" %08X VFInterrupterTarget=%d\n", {B(2, 31, 22)}),
      L(" %08X VFID=%d Type=%d[ForceEvent] C=%d\n", {B(3, 23, 16), kType, kC})}},
    {19, {kPlain, kPlain, kPlain, L(" %08X SlotID=%d Type=%d[NegotiateBandwidth] C=%d\n", {kSlot, kType, kC})}},
    {20,
     {kPlain, kPlain, kPlain,
      L(" %08X BELT=%d Type=%d[SetLatencyToleranceValue] C=%d\n", {B(3, 27, 16), kType, kC})}},
    {21,
     {L(" %08X Port Bandwidth Context Pointer Lo\n"), L(" %08X Port Bandwidth Context Pointer Hi\n"), kPlain,
      L(" %08X HubSlotID=%d DevSpeed=%d Type=%d[GetPortBandwidth] C=%d\n", {kSlot, B(3, 19, 16), kType, kC})}},
    {22,
     {L(" %08X Header Info Lo[Type=%d]\n", {B(0, 4, 0)}), L(" %08X Header Info Mid\n"), L(" %08X Header Info Hi\n"),
      L(" %08X RootHubPortNumber=%d Type=%d[ForceHeader] C=%d\n", {kSlot, kType, kC})}},
    {23, {kPlain, kPlain, kPlain, L(" %08X Type=%d[NoOpCmd] C=%d\n", {kType, kC})}},
    {kAnyOther, {kPlain, kPlain, kPlain, L(" %08X Type=%d[Disallowed Event Type] C=%d\n", {kType, kC})}},
};

constexpr Value kIntrTarget = B(2, 31, 22);
// Word 2 split as 10, 5 and 17 bits. The value 0x00400200 reads as interrupter 1, TD size 0 and
// length 512. The length needs its 17th bit for a full 65536 bytes; an event's length field is 24
// bits wide and must not reuse this line.
constexpr Line kLongLine =
    L(" %08X InterrupterTarget=%d TDSize=%d TRBTransferLength=%d\n", {kIntrTarget, B(2, 21, 17), B(2, 16, 0)});
constexpr Line kTargetLine = L(" %08X InterrupterTarget=%d\n", {kIntrTarget});
constexpr Line kDataBufferLo = L(" %08X Data Buffer Lo\n");
constexpr Line kDataBufferHi = L(" %08X Data Buffer Hi\n");
// Flag positions in the last word, as values to print. They are not the control-word masks of the
// same names in hostctl::transfer: here kIoc describes bit 5, there it is the number 1 << 5.
constexpr Value kIdt = B(3, 6, 6), kIoc = B(3, 5, 5), kCh = B(3, 4, 4), kNs = B(3, 3, 3), kIsp = B(3, 2, 2),
                kEnt = B(3, 1, 1), kDir = B(3, 16, 16);

// Type 6, the Link TRB, has no row because it has a class and table of its own; dumped as a
// transfer TRB it would take the fallback row. The Setup Stage row decodes the request from the
// first two words: 0x01000680 shows wValue=0x0100, bRequest=0x06 and bmRequestType=0x80, and
// 0x00080000 shows wLength=0x0008.
constexpr WordLines kTransferTrbLines[] = {
    {1,
     {kDataBufferLo, kDataBufferHi, kLongLine,
      L(" %08X Type=%d[Normal] IDT=%d IOC=%d CH=%d NS=%d ISP=%d ENT=%d C=%d\n",
        {kType, kIdt, kIoc, kCh, kNs, kIsp, kEnt, kC})}},
    {2,
     {L(" %08X wValue=0x%04X bRequest=0x%02X bmRequestType=0x%02X\n", {B(0, 31, 16), B(0, 15, 8), B(0, 7, 0)}),
      L(" %08X wLength=0x%04X wIndex=0x%04X\n", {B(1, 31, 16), B(1, 15, 0)}),
      L(" %08X InterrupterTarget=%d TRBTransferLength=%d\n", {kIntrTarget, B(2, 16, 0)}),
      L(" %08X Type=%d[SetupStage] IDT=%d IOC=%d C=%d\n", {kType, kIdt, kIoc, kC})}},
    {3,
     {kDataBufferLo, kDataBufferHi, kLongLine,
      L(" %08X DIR=%d Type=%d[DataStage] IDT=%d IOC=%d CH=%d NS=%d ISP=%d ENT=%d C=%d\n",
        {kDir, kType, kIdt, kIoc, kCh, kNs, kIsp, kEnt, kC})}},
    {4,
     {kPlain, kPlain, kTargetLine,
      L(" %08X DIR=%d Type=%d[StatusStage] IOC=%d CH=%d ENT=%d C=%d\n", {kDir, kType, kIoc, kCh, kEnt, kC})}},
    {5,
     {kDataBufferLo, kDataBufferHi, kLongLine,
      L(" %08X SIA=%d FrameID=%d Type=%d[Isoch] IDT=%d IOC=%d CH=%d NS=%d ISP=%d ENT=%d C=%d\n",
        {B(3, 31, 31), B(3, 30, 20), kType, kIdt, kIoc, kCh, kNs, kIsp, kEnt, kC})}},
    {7,
     {L(" %08X Event Data Lo\n"), L(" %08X Event Data Hi\n"), kTargetLine,
      L(" %08X Type=%d[EventData] IOC=%d CH=%d ENT=%d C=%d\n", {kType, kIoc, kCh, kEnt, kC})}},
    {8,
     {kPlain, kPlain, kTargetLine, L(" %08X Type=%d[NoOp] IOC=%d CH=%d ENT=%d C=%d\n", {kType, kIoc, kCh, kEnt, kC})}},
    {kAnyOther, {kPlain, kPlain, kPlain, L(" %08X Type=%d[Disallowed Event Type] C=%d\n", {kType, kC})}},
};

// Fields follow the four words in placeholder order. With no class known, the type number and the
// Cycle bit are all that is decoded.
constexpr OneLine kPlainTrbOneLine[] = {{kAnyOther, L("%08X %08X %08X %08X Type=%d C=%d\n", {kType, kC})}};

constexpr OneLine kLinkTrbOneLine[] = {
    {kAnyOther, L("%08X %08X %08X %08X Type=%d Intr=%d IOC=%d CH=%d TC=%d C=%d\n",
                  {kType, kIntrTarget, B(3, 5, 5), B(3, 4, 4), B(3, 1, 1), kC})}};

// Every event line carries Intr, Type, CCode and C after the words.
#define KX_EVENT_LINE(tail) "%08X %08X %08X %08X Intr=%d Type=%d CCode=%d C=%d" tail
// Has to list the values in the order in which KX_EVENT_LINE places Intr, Type, CCode and C. A row
// adds its own values after these, just as its tail text follows the common part of the format.
#define KX_EVENT_FIELDS kIntr, kType, kCCode, kC
// The common fields come before the specific ones, so they line up across event types. The
// Doorbell row shows less than its multi-line form, which also decodes the reason, slot and VFID.
constexpr OneLine kEventTrbOneLine[] = {
    {32, L(KX_EVENT_LINE(" Slot=%d EP=%d Len=%d ED=%d [TransferEvent]\n"),
           {KX_EVENT_FIELDS, kSlot, B(3, 20, 16), B(2, 23, 0), B(3, 2, 2)})},
    {33, L(KX_EVENT_LINE(" Slot=%d [CmdCompEvent]\n"), {KX_EVENT_FIELDS, kSlot})},
    {34, L(KX_EVENT_LINE(" Port=%d [PortEvent]\n"), {KX_EVENT_FIELDS, B(0, 31, 24)})},
    {35, L(KX_EVENT_LINE(" Slot=%d [BandwidthEvent]\n"), {KX_EVENT_FIELDS, kSlot})},
    {36, L(KX_EVENT_LINE(" [DoorbellEvent]\n"), {KX_EVENT_FIELDS})},
    {37, L(KX_EVENT_LINE(" [HCEvent]\n"), {KX_EVENT_FIELDS})},
    {38, L(KX_EVENT_LINE(" Slot=%d NotifType=%d [DevNotifEvent]\n"), {KX_EVENT_FIELDS, kSlot, B(0, 7, 4)})},
    {39, L(KX_EVENT_LINE(" [MFINDEXEvent]\n"), {KX_EVENT_FIELDS})},
    {kAnyOther, L(KX_EVENT_LINE(" [Disallowed Event Type]\n"), {KX_EVENT_FIELDS})},
};
#undef KX_EVENT_FIELDS
#undef KX_EVENT_LINE

// The trailing space separates the last word from the text each row appends. These four
// conversions are filled by the leading words of DumpOneLine, so no row lists values for them.
#define KX_WORDS "%08X %08X %08X %08X "
// Some rows decode less than the multi-line table: Reset Endpoint omits the endpoint ID, and Set
// TR Dequeue Pointer omits SCT and DCS. What is left out can still be read from the raw words at
// the start of the line.
constexpr OneLine kCommandTrbOneLine[] = {
    {9, L(KX_WORDS "Type=%d C=%d [EnableSlot]\n", {kType, kC})},
    {10, L(KX_WORDS "SlotID=%d Type=%d C=%d [DisableSlot]\n", {kSlot, kType, kC})},
    {11, L(KX_WORDS "SlotID=%d Type=%d BSR=%d C=%d [AddressDevice]\n", {kSlot, kType, B(3, 9, 9), kC})},
    {12, L(KX_WORDS "SlotID=%d Type=%d DC=%d C=%d [ConfigureEndpoint]\n", {kSlot, kType, B(3, 9, 9), kC})},
    {13, L(KX_WORDS "SlotID=%d Type=%d C=%d [EvaluateContext]\n", {kSlot, kType, kC})},
    {14, L(KX_WORDS "SlotID=%d Type=%d TSP=%d C=%d [ResetEndpoint]\n", {kSlot, kType, B(3, 9, 9), kC})},
    // A Stop Endpoint Command has no TSP field: its place shows 0.
    {15, L(KX_WORDS "SlotID=%d SP=%d EndpointID=%d Type=%d TSP=%d C=%d [StopEndpoint]\n",
           {kSlot, B(3, 23, 23), B(3, 20, 16), kType, kZero, kC})},
    {16, L(KX_WORDS "StreamID=%d SlotID=%d EndpointID=%d Type=%d C=%d [SetTRDequeuePointer]\n",
           {B(2, 31, 16), kSlot, B(3, 20, 16), kType, kC})},
    {17, L(KX_WORDS "SlotID=%d Type=%d C=%d [ResetDevice]\n", {kSlot, kType, kC})},
    {18, L(KX_WORDS "VFIntr=%d VFID=%d Type=%d C=%d [ForceEvent]\n", {kIntrTarget, B(3, 23, 16), kType, kC})},
    {19, L(KX_WORDS "SlotID=%d Type=%d C=%d [NegotiateBandwidth]\n", {kSlot, kType, kC})},
    {20, L(KX_WORDS "BELT=%d Type=%d C=%d [SetLatencyToleranceValue]\n", {B(3, 27, 16), kType, kC})},
    {21, L(KX_WORDS "HubSlotID=%d DevSpeed=%d Type=%d C=%d [GetPortBandwidth]\n", {kSlot, B(3, 19, 16), kType, kC})},
    {22, L(KX_WORDS "RHPort=%d Type=%d C=%d [ForceHeader]\n", {kSlot, kType, kC})},
    {23, L(KX_WORDS "Type=%d C=%d [NoOpCmd]\n", {kType, kC})},
    {kAnyOther, L(KX_WORDS "Type=%d C=%d [Disallowed Event Type]\n", {kType, kC})},
};

constexpr Value kTdSize = B(2, 21, 17), kLen = B(2, 16, 0);
// Covers the same types as kTransferTrbLines, so a new transfer type needs a row in both tables,
// placed before the fallback. The Isoch row, with 13 values and four words, fills 17 of the 20
// places in WriteLine.
constexpr OneLine kTransferTrbOneLine[] = {
    {1, L(KX_WORDS "Intr=%d TDSize=%d Len=%d Type=%d IDT=%d IOC=%d CH=%d NS=%d ISP=%d ENT=%d C=%d [Normal]\n",
          {kIntrTarget, kTdSize, kLen, kType, kIdt, kIoc, kCh, kNs, kIsp, kEnt, kC})},
    {2, L(KX_WORDS "Intr=%d Len=%d Type=%d IDT=%d IOC=%d C=%d [SetupStage]\n",
          {kIntrTarget, kLen, kType, kIdt, kIoc, kC})},
    {3, L(KX_WORDS
          "Intr=%d TDSize=%d Len=%d DIR=%d Type=%d IDT=%d IOC=%d CH=%d NS=%d ISP=%d ENT=%d C=%d [DataStage]\n",
          {kIntrTarget, kTdSize, kLen, kDir, kType, kIdt, kIoc, kCh, kNs, kIsp, kEnt, kC})},
    {4, L(KX_WORDS "Intr=%d DIR=%d Type=%d IOC=%d CH=%d ENT=%d C=%d [StatusStage]\n",
          {kIntrTarget, kDir, kType, kIoc, kCh, kEnt, kC})},
    {5, L(KX_WORDS "Intr=%d TDSize=%d Len=%d SIA=%d FrameID=%d Type=%d IDT=%d IOC=%d CH=%d NS=%d ISP=%d ENT=%d "
                   "C=%d [Isoch]\n",
          {kIntrTarget, kTdSize, kLen, B(3, 31, 31), B(3, 30, 20), kType, kIdt, kIoc, kCh, kNs, kIsp, kEnt, kC})},
    {7, L(KX_WORDS "Intr=%d Type=%d IOC=%d CH=%d ENT=%d C=%d [EventData]\n", {kIntrTarget, kType, kIoc, kCh, kEnt, kC})},
    {8, L(KX_WORDS "Intr=%d Type=%d IOC=%d CH=%d ENT=%d C=%d [NoOp]\n", {kIntrTarget, kType, kIoc, kCh, kEnt, kC})},
    {kAnyOther, L(KX_WORDS "Type=%d C=%d [Disallowed Event Type]\n", {kType, kC})},
};
#undef KX_WORDS

// Joins the two table steps, finding the row for the TRB's type and writing its four lines. The
// caller prints its header first, as none is written here.
void DumpMulti(const CXHCITrb& trb, uint16_t interrupter, TEST_STATUS level, std::span<const WordLines> table) {
  DumpWords(trb, interrupter, level, RowFor(table, trb.Type()));
}

void DumpSingle(const CXHCITrb& trb, uint16_t interrupter, TEST_STATUS level, std::span<const OneLine> table) {
  DumpOneLine(trb, interrupter, level, RowFor(table, trb.Type()).line);
}

}  // namespace

// Passes 0 as the interrupter, as the other classes apart from the event do. Their tables hold no
// placeholder for it, so that 0 isn't printed.
void CXHCITrb::Dump(TEST_STATUS level) const {
  Write(level, "TRB\n");
  DumpMulti(*this, 0, level, kPlainTrbLines);
}

void CXHCITrb::DumpLine(TEST_STATUS level) const { DumpSingle(*this, 0, level, kPlainTrbOneLine); }

void CXHCILinkTrb::Dump(TEST_STATUS level) const {
  Write(level, "Link TRB\n");
  DumpMulti(*this, 0, level, kLinkTrbLines);
}

void CXHCILinkTrb::DumpLine(TEST_STATUS level) const { DumpSingle(*this, 0, level, kLinkTrbOneLine); }

void CXHCIEventTrb::Dump(TEST_STATUS level) const {
  // Built on each call and given no leading words, so its three placeholders are filled from this
  // list alone. The address is printed low half first: 0x100002000 appears as 00002000 00000001.
  Line header = L("Event TRB (Interrupter=%d) Physical address %08x %08x\n",
                  {kIntr, {Source::AddressLo}, {Source::AddressHi}});
  WriteLine(*this, interrupter, level, header, {});
  DumpMulti(*this, interrupter, level, kEventTrbLines);
}

// Shows the interrupter on the line itself, but not the event's physical address, which only the
// header of the multi-line dump prints.
void CXHCIEventTrb::DumpLine(TEST_STATUS level) const { DumpSingle(*this, interrupter, level, kEventTrbOneLine); }

// The command table is chosen by the object's class, not by its type number. A command object
// holding a type outside 9 to 23 is printed with the fallback row.
void CXHCICommandTrb::Dump(TEST_STATUS level) const {
  Write(level, "Command TRB\n");
  DumpMulti(*this, 0, level, kCommandTrbLines);
}

void CXHCICommandTrb::DumpLine(TEST_STATUS level) const { DumpSingle(*this, 0, level, kCommandTrbOneLine); }

void CXHCITransferTrb::Dump(TEST_STATUS level) const {
  Write(level, "Transfer TRB\n");
  DumpMulti(*this, 0, level, kTransferTrbLines);
}

void CXHCITransferTrb::DumpLine(TEST_STATUS level) const { DumpSingle(*this, 0, level, kTransferTrbOneLine); }
