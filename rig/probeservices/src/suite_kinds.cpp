// The vocabulary of the kinds of suite.
#include "probeservices/suite_kinds.h"

#include "log_lines.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace probeservices {
namespace {

// How the device word is spoken, which decides its article: letter by letter
// ("An MSC/BOT Device") or as a word ("A USB ..." never, "An Enhanced ...").
enum class Spoken : uint8_t { Word, Letters };

// One device word. The kind uses the same numbering as the switch in KindModules.
struct KindRow {
  uint8_t kind;
  const char* word;  // empty: the kind text is just "Device "
  Spoken spoken;
};

// The device words of the kinds that have a row; a kind without one follows
// the word rule and is named "Device ".
const std::array<KindRow, 24>& KindRows() {
  // The count of 24 stands here and in the return type, and both must grow with a new row. The
  // table is built once and lives until the program ends, so pointers to its rows stay valid.
  static const std::array<KindRow, 24> rows = {{
      {0, "USB 2", Spoken::Letters},
      {1, "USB 2", Spoken::Letters},
      {2, "HID", Spoken::Word},
      {3, "OTG", Spoken::Word},
      {4, "MSC/BOT", Spoken::Letters},
      {5, "UVC", Spoken::Letters},
      {6, "USB", Spoken::Letters},
      {9, "PHDC", Spoken::Word},
      {10, "MSC/UASP", Spoken::Letters},
      {11, "Enhanced SuperSpeed", Spoken::Word},
      {12, "Enhanced SuperSpeed", Spoken::Word},
      {13, "", Spoken::Word},
      {14, "Enhanced SuperSpeed", Spoken::Word},
      {15, "UVC", Spoken::Letters},
      {16, "", Spoken::Word},
      {17, "", Spoken::Word},
      {18, "USB", Spoken::Letters},
      {19, "Billboard", Spoken::Word},
      {20, "", Spoken::Word},
      {21, "", Spoken::Word},
      {22, "Type-C\u2122 Bridge", Spoken::Word},
      {23, "Type-C\u2122 Auth Compliance Bridge", Spoken::Word},
      {24, "USB", Spoken::Letters},
      {25, "Audio 3.0", Spoken::Word},
  }};
  return rows;
}

// Null means the kind has no row, as with 7 or 8; the callers then fall back to the plain "Device
// " text and the word rule.
const KindRow* FindRow(uint8_t kind) {
  const auto& rows = KindRows();
  const auto found = std::find_if(rows.begin(), rows.end(), [kind](const KindRow& r) { return r.kind == kind; });
  return found == rows.end() ? nullptr : &*found;
}

// Picks the article from the first character. U is the letter that flips: as a word it takes "An",
// spelled out it sounds like "you" and takes "A". H goes the other way, so HID as a word gets "A".
bool TakesAn(char first, Spoken spoken) {
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(first)));
  if (c == 'A' || c == 'E' || c == 'I' || c == 'O') return true;
  if (spoken == Spoken::Word) return c == 'U';
  // Letter names that begin with a vowel sound: eff, aitch, ell, em, en, ar, ess, ex.
  return c == 'F' || c == 'H' || c == 'L' || c == 'M' || c == 'N' || c == 'R' || c == 'S' || c == 'X';
}

}  // namespace

// The text ends in a space because callers put the next word straight after it, as in "%swas not
// found" and "%sUnder Test".
std::string KindText(uint8_t kind) {
  const KindRow* row = FindRow(kind);
  if (row == nullptr || row->word[0] == '\0') return "Device ";
  std::string text = row->word;
  // The words of these two kinds already name the thing, so neither "Device" nor "Hub" is added.
  if (kind == KX_TEST_TYPE_TYPEC_BRIDGE || kind == KX_TEST_TYPE_TYPEC_AUTH) return text + " ";
  const bool hub = kind == KX_TEST_TYPE_USB2_HUB || kind == KX_TEST_TYPE_USB3_HUB;
  return text + (hub ? " Hub " : " Device ");
}

// Kind 4 starts with M and is spelled out, giving "An MSC/BOT Device ". Kind 7 has no row, so
// "Device " is judged by the word rule and becomes "A Device ". KindText never returns an empty
// string, so reading its first character is valid.
std::string KindTextWithArticle(uint8_t kind) {
  const KindRow* row = FindRow(kind);
  const Spoken spoken = row == nullptr ? Spoken::Word : row->spoken;
  const std::string text = KindText(kind);
  return (TakesAn(text[0], spoken) ? "An " : "A ") + text;
}

// The test libraries whose versions are shown when a suite of this kind starts. Kinds without a
// case, such as 6 or 13, get an empty list and so no version lines. The pointers refer to string
// literals and need no release.
std::vector<const char*> KindModules(uint8_t kind) {
  switch (kind) {
    case 0: return {"ProbeServices2.dll", "HsDevTests.dll"};
    case 1: return {"ProbeServices2.dll", "HsHubTests.dll"};
    case 2: return {"ReportDefReader.dll", "HidTests.dll"};
    case 3: return {"OtgTests.dll"};
    case 4: return {"BulkOnlyTests.dll"};
    case 5: return {"VideoTests.dll"};
    case 9: return {"MedExchange.dll", "HealthTests.dll"};
    case 10: return {"ScsiTests.dll"};
    case 11: return {"SsDevTests.dll"};
    case 12: return {"SsHubTests.dll"};
    case 14: return {"LtssmTests.dll"};
    case 16: return {"ElectricalTests.dll"};
    case 17:
    case 21: return {"MaUsbTests.dll", "MaUsbIpTests.dll", "MaUsbEtherTests.dll"};
    case 18: return {"PlugTests.dll"};
    case 19: return {"BillboardTests.dll"};
    case 22: return {"BridgeTests.dll"};
    case 23: return {"BridgeTests.dll", "TrustTests.dll"};
    case 24: return {"LtssmTests.dll"};
    case 25: return {"AudioTests.dll"};
    default: return {};
  }
}

// The answer is handed to the xHCI stack start as its device requirement.
bool KindNeedsDevice(uint8_t kind) {
  return kind != KX_TEST_TYPE_LINK && kind != KX_TEST_TYPE_ELECTRICAL && kind != KX_TEST_TYPE_TYPEC_FUNCTIONAL;
}

// A kind other than the two named here gets the bare "Tests will run on Host Ports."
void LogHostPortLine(KXLogger* logger, uint8_t kind) {
  const char* opening = kind == KX_TEST_TYPE_LINK                 ? "Link "
                        : kind == KX_TEST_TYPE_TYPEC_FUNCTIONAL ? "USB Type - C Functional "
                                                                : "";
  CFormatInfo format = BoldFormat(kDarkBlue);
  LogLine(logger, TEST_STATUS_INFO, &format, "%sTests will run on Host Ports.", opening);
}

}  // namespace probeservices
