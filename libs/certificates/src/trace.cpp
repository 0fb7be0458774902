/*
 * Caches an environment switch for the process, prints indented text to standard output and names
 * ASN.1 universal tags; callers check the switch themselves, as printing doesn't.
 */
#include "trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace certificates {

// The null test must come first; "01" and "" are off, while "false" is on.
bool TraceSwitchValue(const char* value) { return value != nullptr && value[0] != '\0' && value[0] != '0'; }

bool TraceEnabled() {
  static std::once_flag once;
  static bool enabled = false;
  // Concurrent first callers wait here until the flag is stored, so the plain read below needs no
  // lock.
  std::call_once(once, [] { enabled = TraceSwitchValue(std::getenv("CONSOLE_DIAGNOSTICS")); });
  return enabled;
}

void TraceLine(int32_t indent, const std::string& text) {
  // Clamping first keeps a negative indent from becoming a huge size_t; no newline is added.
  const std::string line = std::string(indent > 0 ? static_cast<size_t>(indent) : 0, ' ') + text;
  std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string UniversalTagText(uint32_t tag) {
  static const char* const kNames[] = {
      "EndOfContent (0)", "Boolean (1)", "Integer (2)", "BitString (3)", "OctetString (4)", "Null (5)",
      "OID (6)", "ODesc (7)", "External (8)", "Real (9)", "Enum (10)", "EmbeddedPDV (11)",
      "UTF8String (12)", "RelativeOID (13)", "Reserved (14)", "Reserved (15)",
      "Sequence/Sequence of (16)", "Set / Set of (17)", "NumericString (18)", "PrintableString (19)",
      "TeletexString (20)", "VideotexString (21)", "IA5String (22)", "UTCTime (23)",
      "GeneralizedTime (24)", "GraphicString (25)", "VisibleString (26)", "GeneralString (27)",
      "UniversalString (28)", "CharacterString (29)", "BMPString (30)"};
  // The tag is the index, so entries must stay in numeric order; 31 gives "31".
  return tag < sizeof kNames / sizeof kNames[0] ? kNames[tag] : std::to_string(tag);
}

}  // namespace certificates
