// The requirement sentences of the rows the power domain, link power and
// status interrupt checks log: one sentence per row, stating the rule of its
// section.
#include "catalogue_sentences.h"

namespace uac3 {
namespace {

// Holds constant pairs of row number and requirement sentence for power and interrupt behaviour,
// and exposes them through one accessor that returns a view of the array. The rows run in
// ascending order with gaps, so a new entry goes at its numeric place, where a duplicate number is
// easy to spot. The number, not the position in the table, identifies a sentence.
constexpr CatalogueSentence kPowerSentences[] = {
    {59, "The state of every Power Domain shall be retained while the function or the device is suspended."},
    {60, "After a resume, every Power Domain shall be in the Power Domain State it was in before the suspend."},
    {61, "A Power Domain shall draw less current in a lower-power Power Domain State: D1 less than D0, and D2 less "
         "than D1."},
    {62, "A Power Domain shall return from D1 to D0 within the time its waRecoveryTime(1) gives."},
    {63, "A Power Domain shall return from D2 to D0 within the time its waRecoveryTime(2) gives."},
    {65, "A bus-powered ADC 3.0 device shall support Link Power Management (LPM)."},
    {299, "A request to an Audio Function shall follow the layout of its request type: wValue holds the Control "
          "Selector and the Channel Number, wIndex the Entity ID and the interface number."},
    {300, "A Set request shall carry its parameter block in the data stage, of the length wLength gives."},
    {338, "The Power Domain Control shall support the Get CUR request and report the Power Domain's current "
          "state."},
    {339, "The Power Domain Control shall support the Set CUR request for the states D0, D1 and D2."},
    {340, "The Power Domain Control's parameter block shall be one byte: the Power Domain State."},
    {342, "The Power Domain Control shall support the CUR attribute only: a Get RANGE request shall be answered "
          "with a STALL."},
    {344, "The Power Domain State shall be 0 (D0), 1 (D1) or 2 (D2); other values are reserved."},
    {590, "A change the Host makes itself, through a Set request, shall not generate an interrupt."},
    {609, "An interrupt shall only be generated for a change that did not originate from the Host."},
};

}  // namespace

// Converting the array to a span copies no entry and fixes the length at compile time. The array
// must keep static storage: a table local to this function without it would leave the caller with
// a dangling view.
std::span<const CatalogueSentence> PowerSentences() { return kPowerSentences; }

}  // namespace uac3
