// The engine's process-wide run configuration.
#include <planreader/engine/RunConfig.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> g_developmentMode{false};
std::atomic<int32_t> g_promptType{0};
std::atomic<bool> g_functionIsExecuting{false};
std::atomic<uint32_t> g_messageToFilter{0};
std::mutex g_reportNameLock;
std::string g_reportNamePart;

}  // namespace

void CRunConfig::DevelopmentMode(bool on) { g_developmentMode = on; }
bool CRunConfig::DevelopmentMode() { return g_developmentMode.load(); }
void CRunConfig::PromptType(int32_t type) { g_promptType = type; }
int32_t CRunConfig::PromptType() { return g_promptType.load(); }
void CRunConfig::FunctionIsExecuting(bool executing) { g_functionIsExecuting = executing; }
bool CRunConfig::FunctionIsExecuting() { return g_functionIsExecuting.load(); }
void CRunConfig::MessageToFilter(uint32_t message) { g_messageToFilter = message; }
uint32_t CRunConfig::MessageToFilter() { return g_messageToFilter.load(); }

void CRunConfig::ReportNamePart(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_reportNameLock);
  g_reportNamePart = text;
}

void CRunConfig::AppendReportNamePart(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_reportNameLock);
  g_reportNamePart += text;
}

std::string CRunConfig::ReportNamePart() {
  std::lock_guard<std::mutex> lock(g_reportNameLock);
  return g_reportNamePart;
}

std::string CRunConfig::ProductKeyPath() { return "HKLM\\Software\\Orvane\\Tarkel"; }

void CRunConfig::ResetForTesting() {
  DevelopmentMode(false);
  PromptType(0);
  FunctionIsExecuting(false);
  MessageToFilter(0);
  ReportNamePart("");
}
