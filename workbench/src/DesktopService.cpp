// Opening files and folders through the desktop.
#include <workbench/DesktopService.h>

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <system_error>

namespace {

// Opens a path with the desktop's own handler and reports the outcome as ShellExecute does, where
// a value above 32 means success.
constexpr int64_t kShellFileNotFound = 2;
constexpr int64_t kShellNoAssociation = 31;
constexpr int64_t kShellOpened = 33;

}  // namespace

bool CQtDesktopService::OpenLocalPath(const std::string& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

int64_t ShellOpen(IDesktopService& desktop, const std::string& path) {
  std::error_code error;
  // With the error_code overload a failed check does not throw; it counts as not found.
  if (path.empty() || !std::filesystem::exists(path, error)) return kShellFileNotFound;
  return desktop.OpenLocalPath(path) ? kShellOpened : kShellNoAssociation;
}
