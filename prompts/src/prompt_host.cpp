/*
 * Takes a snapshot of a prompt as a plain record, copying what the prompts have in common first
 * and then what the concrete class adds. It also gives hosts an empty end-of-prompt handler, so
 * overriding that one is optional.
 */
#include <promptkit/prompt_host.h>

namespace promptkit {

IPromptHost::~IPromptHost() = default;

void IPromptHost::OnPromptEnded(const CHelperDialog&) {}

PromptRecord DescribePrompt(const CHelperDialog& dialog) {
  PromptRecord record;
  record.kind = dialog.Kind();
  record.caption = dialog.Caption();
  record.text = dialog.Text();
  record.timeout = dialog.Timeout();
  // The class is found by dynamic_cast, not by Kind, and fields that the matching branch does not
  // set keep the defaults of PromptRecord.
  if (const auto* info = dynamic_cast<const CDisplayInfoToUserDialog*>(&dialog)) {
    record.buttons = {info->OkCaption()};
    record.okEnabled = info->OkEnabled();
  } else if (const auto* yesNo = dynamic_cast<const CGetUserBooleanChoiceDialog*>(&dialog)) {
    record.buttons = {yesNo->PositiveCaption(), yesNo->NegativeCaption()};
  } else if (const auto* item = dynamic_cast<const CGetUserItemDialog*>(&dialog)) {
    // Same caption as the button that PromptDialog builds; change the two together.
    record.buttons = {u"DONE"};
    record.hint = item->Hint();
    record.numeric = item->IsNumeric();
    record.hexadecimal = item->IsHexadecimal();
    record.initialEditText = item->InitialEditText();
  } else if (const auto* multiple = dynamic_cast<const CGetUserListSelectionsDialog*>(&dialog)) {
    record.buttons = {u"OK"};
    record.items = multiple->Items();
  } else if (const auto* single = dynamic_cast<const CGetUserListSingleSelectionDialog*>(&dialog)) {
    record.buttons = {u"OK"};
    record.items = single->Items();
  } else if (const auto* abortable = dynamic_cast<const CGetUserListSingleSelectionAllowAbortDialog*>(&dialog)) {
    record.buttons = {abortable->OkCaption(), abortable->AbortCaption()};
    record.items = abortable->Items();
  }
  return record;
}

}  // namespace promptkit
