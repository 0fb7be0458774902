// The requirement sentences of the rows the entity control tests log (the
// Enable, Underflow, Overflow, Latency, Insertion and Overload Controls and
// the extension unit's unknown selector): one sentence per row.
#include "catalogue_sentences.h"

namespace uac3 {
namespace {

// Pairs the number of a requirement row with the sentence that states it, and hands the table out
// as a read-only span through one accessor. It is constant data: no check runs here. The number
// ties a sentence to what the tests log, so the two must move together. Adjacent string literals
// are joined with nothing between them, so the space at a line break has to stay inside the
// quotes. Rows 329 and 336 include a reset on reading and row 367 does not, so the similar groups
// are not interchangeable.
constexpr CatalogueSentence kEntityControlSentences[] = {
    {319, "The Enable Control shall support the CUR attribute only: Get CUR succeeds and Get RANGE is answered with "
          "a STALL."},
    {320, "The Enable Control's setting shall be 0 (FALSE, the effect bypassed) or 1 (TRUE, the effect enabled)."},
    {322, "The Enable Control exists for the master channel only; a request to any other channel shall be answered "
          "with a STALL."},
    {326, "The Underflow Control is read-only: a Set CUR request shall be answered with a STALL."},
    {328, "The Underflow Control shall support the CUR attribute only: Get CUR succeeds and a RANGE request is "
          "answered with a STALL."},
    {329, "The Underflow Control's setting shall be 0 (FALSE) or 1 (TRUE), and reading it shall reset it to FALSE."},
    {333, "The Overflow Control is read-only: a Set CUR request shall be answered with a STALL."},
    {335, "The Overflow Control shall support the CUR attribute only: Get CUR succeeds and a RANGE request is "
          "answered with a STALL."},
    {336, "The Overflow Control's setting shall be 0 (FALSE) or 1 (TRUE), and reading it shall reset it to FALSE."},
    {346, "The Latency Control shall be read-only: the header's bmControls shall not declare it host programmable."},
    {349, "The Latency Control shall support the Get CUR request, reporting the latency in nanoseconds in four "
          "bytes."},
    {350, "The Latency Control shall support the CUR attribute only: a Get RANGE request shall be answered with a "
          "STALL."},
    {354, "The Insertion Control of an Output Terminal shall support the Get CUR request of bSize and of the whole "
          "bmConInserted bitmap."},
    {356, "The Insertion Control of an Input Terminal shall support the Get CUR request of bSize and of the whole "
          "bmConInserted bitmap."},
    {359, "A connector that reports its insertion (bmaConAttributes D2) shall have its bit in bmConInserted set "
          "while it is inserted."},
    {361, "The bits of bmConInserted beyond the terminal's connectors are padding and shall be 0."},
    {365, "The Overload Control is read-only: a Set CUR request shall be answered with a STALL."},
    {366, "The Overload Control shall support the CUR attribute only: Get CUR succeeds and Get RANGE is answered "
          "with a STALL."},
    {367, "The Overload Control's setting shall be 0 (FALSE) or 1 (TRUE)."},
    {513, "An Extension Unit shall support the Controls it declares and answer a request to any other control "
          "selector with a STALL."},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed here. It does not
// own the entries; they and their literals have static storage, so the view stays valid while the
// program runs, although the array's name is private to this file.
std::span<const CatalogueSentence> EntityControlSentences() { return kEntityControlSentences; }

}  // namespace uac3
