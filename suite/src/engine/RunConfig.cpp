// What the engine derives from the run fields of the application state.
#include <planreader/engine/RunConfig.h>

#include <benchcore/Registry.h>

std::string CRunConfig::ReportNamePart() {
  const std::string* part = CAppState::ReportNamePart();
  return part != nullptr ? *part : std::string();
}

std::string CRunConfig::ProductKeyPath() {
  std::string key;
  GetKXKey(key);
  return "HKLM\\" + key;
}

void CRunConfig::ResetForTesting() {
  CAppState::SetDevelopmentMode(false);
  CAppState::SetPromptType(PROMPT_TYPE_NONE);
  CAppState::FunctionIsExecuting(false);
  CAppState::ClearMessageToFilter();
  CAppState::ReportNamePart("");
}
