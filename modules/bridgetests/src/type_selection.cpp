// The two operator questions of an authentication suite.
#include "bridgetests/type_selection.h"

#include <benchcore/UserInput.h>
#include <probeservices/xhci_helper.h>

namespace {

// Asks the operator to pick from a short list, waiting without a time-out, and hands the chosen
// list index back as the type code, so the order of the list entries is part of the interface.
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

// The index the operator chose; 0 (the preset) when the question could not be shown.
uint32_t Ask(tagKX_IOPTRS* context, const char* title, const PromptNarrowItems& items) {
  CXhciHelper helper(context);
  uint32_t index = 0;
  if (CUserInput* input = helper.UserInput())
    input->GetSelectionFromList(title, &items, &index, kNoTimeout, nullptr, nullptr);
  return index;
}

}  // namespace

TEST_STATUS AuthGetSOPTargetType(tagKX_IOPTRS* context, unsigned char* target) {
  const uint32_t index = Ask(context, "Select UUT Type", {"SOP", "SOP'", "SOP''"});
  // "SOP''" is the third entry and stores 2; an index outside the list leaves the caller's value
  // untouched.
  if (target != nullptr && index <= 2) *target = static_cast<unsigned char>(index);
  return TEST_STATUS_SUCCESS;
}

TEST_STATUS AuthGetPortPartnerType(tagKX_IOPTRS* context, unsigned char target, unsigned char* partner) {
  // Target 0 (SOP) is no cable, so no question is asked and the partner is set to 0, the same
  // value as "PD 3.0".
  if (target == 0) {
    if (partner != nullptr) *partner = 0;
    return TEST_STATUS_SUCCESS;
  }
  const char* title =
      target == 1 ? "Select Port Partner Type for cable (SOP')" : "Select Port Partner Type for cable (SOP'')";
  const uint32_t index = Ask(context, title, {"PD 3.0", "Rd-only (adapter)"});
  if (partner != nullptr && index <= 1) *partner = static_cast<unsigned char>(index);
  return TEST_STATUS_SUCCESS;
}
