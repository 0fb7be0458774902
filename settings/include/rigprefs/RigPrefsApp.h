// The settings program: one instance per user, the installed editions read
// at start, and the sheet with the pages that apply.
#pragma once

#include <platform/single_run_guard.h>

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;

namespace rigprefs {

class CSettingsPage;
class CSettingsSheet;

inline constexpr const char* kInstanceName = "{6DB73739-9704-4C93-A405-1DEC5683288A}";
inline constexpr const char* kStartFailureCaption = "RigPrefs Error";
// The sheet's caption.
QString SettingsTitle();
// The start-up failure text: what to check, naming the settings store's folder.
QString StartFailureText();

// One running program per user: the flock guard, and a local socket beside
// its lock file through which a second start asks the first to raise its
// window.
class CInstanceGuard {
 public:
  CInstanceGuard();
  ~CInstanceGuard();
  CInstanceGuard(const CInstanceGuard&) = delete;
  CInstanceGuard& operator=(const CInstanceGuard&) = delete;

  // True for the first instance (the guard is held until destruction).
  bool Acquire();
  // Why Acquire could not use the guard at all (a guard file or folder that
  // is not the user's own, named); empty when another instance holds it.
  const std::string& Problem() const { return m_Guard.Problem(); }
  // A second start: asks the first instance to raise its window. Nothing
  // waits: the request is a few bytes on a local socket; false when no
  // first instance listens.
  bool AskFirstToRaise() const;
  // The first instance: serves raise requests on the event loop.
  bool Listen(std::function<void()> onRaise);
  const std::string& SocketPath() const { return m_SocketPath; }

 private:
  kx::platform::SingleRunGuard m_Guard;
  std::string m_SocketPath;
  std::unique_ptr<QLocalServer> m_Server;
  std::function<void()> m_OnRaise;
};

// The eight pages, in the order of the sheet.
std::vector<std::unique_ptr<CSettingsPage>> MakeSettingsPages();
// Adds the page when it is always shown or one of its editions is installed.
bool AddPageIfInstalled(CSettingsSheet& sheet, CSettingsPage& page, bool activate);

class CRigPrefsApp {
 public:
  CRigPrefsApp();
  ~CRigPrefsApp();

  // Reads the installed editions and builds the sheet; false after telling
  // the operator when the editions cannot be read.
  bool InitInstance();
  CSettingsSheet* Sheet() const { return m_Sheet.get(); }
  const std::vector<std::unique_ptr<CSettingsPage>>& Pages() const { return m_Pages; }

  // The whole program after the instance check: the exit code.
  int Run(CInstanceGuard& guard);

 private:
  std::vector<std::unique_ptr<CSettingsPage>> m_Pages;
  std::unique_ptr<CSettingsSheet> m_Sheet;
};

}  // namespace rigprefs
