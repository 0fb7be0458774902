// The requirement sentences of the rows the AudioStreaming, endpoint and
// Interrupt Enable request tests log: one sentence per row, stating the rule
// of its section.
#include "catalogue_sentences.h"

namespace uac3 {
// Names of this file alone (the module is built as one unit).
namespace catalogue_requests {

constexpr CatalogueSentence kSentences[] = {
    {306, "A request that an entity supports shall complete with the parameter block it defines."},
    {307, "An entity that supports the Interrupt Enable attribute shall report with Get INTEN the value last set "
          "with Set INTEN."},
    {308, "The Interrupt Enable attribute takes only the values 0 (disabled) and 1 (enabled); any other value "
          "shall be answered with a STALL."},
    {309, "The Interrupt Enable attribute of a Control shall be 1 (enabled) by default."},
    {317, "A Set request with a parameter value outside the values a Control or attribute takes shall be "
          "answered with a STALL."},
    {556, "The Audio Data Format Control shall support the Get CUR request."},
    {557, "The Audio Data Format Control shall be read-only and support the CUR attribute only."},
    {559, "The Audio Data Format Control shall report the bmFormats of the Class-Specific AS Interface "
          "Descriptor."},
    {561, "The Pitch Control shall support the CUR attribute only."},
    {562, "The Pitch Control's setting shall be 0 (disabled) or 1 (enabled)."},
    {564, "The Data Overrun Control shall support the Get CUR request."},
    {565, "The Data Overrun Control shall support the CUR attribute only."},
    {566, "The Data Overrun Control's setting shall be 0 (no overrun) or 1 (overrun detected)."},
    {568, "The Data Underrun Control shall support the Get CUR request."},
    {569, "The Data Underrun Control shall support the CUR attribute only."},
    {570, "The Data Underrun Control's setting shall be 0 (no underrun) or 1 (underrun detected)."},
};

}  // namespace catalogue_requests

std::span<const CatalogueSentence> RequestSentences() { return catalogue_requests::kSentences; }

}  // namespace uac3
