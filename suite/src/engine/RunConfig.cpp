// The engine's names for the run fields of the application state.
#include <planreader/engine/RunConfig.h>

#include <benchcore/Registry.h>

void CRunConfig::DevelopmentMode(bool on) { CAppState::SetDevelopmentMode(on); }
bool CRunConfig::DevelopmentMode() { return CAppState::GetDevelopmentMode(); }

void CRunConfig::PromptType(int32_t type) { CAppState::SetPromptType(static_cast<EPromptType>(type)); }
int32_t CRunConfig::PromptType() { return CAppState::GetPromptType(); }

void CRunConfig::FunctionIsExecuting(bool executing) { CAppState::FunctionIsExecuting(executing); }
bool CRunConfig::FunctionIsExecuting() { return CAppState::FunctionIsExecuting(); }

void CRunConfig::MessageToFilter(uint32_t message) { CAppState::SetMessageToFilter(message); }
uint32_t CRunConfig::MessageToFilter() { return CAppState::MessageToFilter(); }

void CRunConfig::ReportNamePart(const std::string& text) { CAppState::ReportNamePart(text); }
void CRunConfig::AppendReportNamePart(const std::string& text) { CAppState::AppendReportNamePart(text); }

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
  DevelopmentMode(false);
  PromptType(PROMPT_TYPE_NONE);
  FunctionIsExecuting(false);
  MessageToFilter(0);
  ReportNamePart("");
}
