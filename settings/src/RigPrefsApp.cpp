/*
 * Runs the settings program: a guard keeps it to one instance, and the application object loads
 * the product list, builds the sheet and shows it. A later instance can use AskFirstToRaise to
 * send a short request over a local socket, and the first instance, once listening, answers by
 * bringing its sheet to the front. The socket path is derived from the lock path, so both sides
 * arrive at the same name without further agreement. Pages are all constructed, but only those
 * whose editions are installed, or which are always shown, reach the sheet.
 */
#include <rigprefs/RigPrefsApp.h>

#include <rigprefs/DriversPage.h>
#include <rigprefs/GeneralPage.h>
#include <rigprefs/MausbPages.h>
#include <rigprefs/Registry.h>
#include <rigprefs/SettingsSheet.h>
#include <rigprefs/XhciPages.h>

#include <platform/settings_store.h>

#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace rigprefs {
namespace {

// Sender and listener share this text. The listener reads at most kLongestRequest bytes, so a
// changed request must still fit within 16; this one takes 6.
constexpr char kRaiseRequest[] = "raise\n";
constexpr qint64 kLongestRequest = 16;

// The socket lives beside the lock file, so it is as private as the lock.
std::string SocketPathFor(const std::string& lockPath) {
  const std::string suffix = ".lock";
  std::string base = lockPath;
  // Swaps a ".lock" ending for ".sock": "/tmp/a.lock" gives "/tmp/a.sock". Any other path keeps
  // its full name and has ".sock" added.
  if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
    base.resize(base.size() - suffix.size());
  }
  return base + ".sock";
}

}  // namespace

QString SettingsTitle() { return QStringLiteral("Tarkel Settings"); }

QString StartFailureText() {
  return QStringLiteral(
             "Unable to get Installed Product List.\n\nPlease make sure that you have at least one KX app installed "
             "and that you can read the settings store in %1.")
      .arg(QString::fromStdString(kx::platform::SettingsStore::RootFolder()));
}

// ---- single instance -------------------------------------------------------------

CInstanceGuard::CInstanceGuard() : m_Guard(kInstanceName), m_SocketPath(SocketPathFor(m_Guard.LockPath())) {}

// The body runs before the members are destroyed, so the server stops listening while m_Guard
// still exists.
CInstanceGuard::~CInstanceGuard() {
  if (m_Server) m_Server->close();
}

bool CInstanceGuard::Acquire() { return m_Guard.TryAcquire(); }

bool CInstanceGuard::AskFirstToRaise() const {
  sockaddr_un address{};
  // sun_path must also hold the terminating NUL, hence >= and the size() + 1 copied below. A
  // longer path is refused, not cut, since a cut one would name another file.
  if (m_SocketPath.size() >= sizeof address.sun_path) return false;
  // Only a socket of this user is spoken to.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path fails the socket test even if it
  // leads to a socket.
  if (::lstat(m_SocketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, m_SocketPath.c_str(), m_SocketPath.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  bool sent = false;
  if (rc == 0) {
    ssize_t written;
    do {
      // The terminating NUL is not sent. MSG_NOSIGNAL turns a peer that has already closed into an
      // error return instead of a SIGPIPE that would end the process.
      written = ::send(fd, kRaiseRequest, sizeof kRaiseRequest - 1, MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    sent = written == static_cast<ssize_t>(sizeof kRaiseRequest - 1);
  }
  ::close(fd);
  // True means that the whole request was handed to the socket, not that the other instance has
  // raised its window.
  return sent;
}

bool CInstanceGuard::Listen(std::function<void()> onRaise) {
  if (!m_Guard.IsHeld()) return false;
  // Stored before listening starts, so the handler is in place for the first request.
  m_OnRaise = std::move(onRaise);
  m_Server = std::make_unique<QLocalServer>();
  m_Server->setSocketOptions(QLocalServer::UserAccessOption);
  // Holding the guard, no live instance owns a socket left at this path.
  QLocalServer::removeServer(QString::fromStdString(m_SocketPath));
  if (!m_Server->listen(QString::fromStdString(m_SocketPath))) return false;
  QObject::connect(m_Server.get(), &QLocalServer::newConnection, m_Server.get(), [this] {
    while (QLocalSocket* peer = m_Server->nextPendingConnection()) {
      // Each peer deletes itself once disconnected, so finished connections do not pile up while
      // the server lives.
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
        const QByteArray request = peer->read(kLongestRequest);
        // One request per connection: whatever arrived in the first read is judged, and the peer
        // is let go in either case.
        peer->disconnectFromServer();
        if (request.startsWith(QByteArray(kRaiseRequest)) && m_OnRaise) m_OnRaise();
      });
    }
  });
  return true;
}

// ---- the sheet's pages -------------------------------------------------------------

std::vector<std::unique_ptr<CSettingsPage>> MakeSettingsPages() {
  std::vector<std::unique_ptr<CSettingsPage>> pages;
  pages.push_back(std::make_unique<CGeneralSettingsDlg>());
  pages.push_back(std::make_unique<CDriversAndFirmwareDlg>());
  pages.push_back(std::make_unique<CWaiversDlg>());
  pages.push_back(std::make_unique<CXHCISettingsDlg>());
  pages.push_back(std::make_unique<CMAUSBSettingsDlg>());
  pages.push_back(std::make_unique<CMAUSBMediaDlg>());
  pages.push_back(std::make_unique<CMAUSBProtocolConstantsDlg>());
  pages.push_back(std::make_unique<CMAUSBHubUnderTestParamsDlg>());
  return pages;
}

bool AddPageIfInstalled(CSettingsSheet& sheet, CSettingsPage& page, bool activate) {
  bool show = page.AlwaysShow();
  for (const std::string& edition : page.Editions()) {
    // Tested before the lookup, so a page that is always shown needs no product and the search
    // ends at the first installed edition.
    if (show) break;
    show = IsProductInstalled(edition);
  }
  if (!show) return false;
  // The page must be in the sheet before it can be made active, as the tab widget only switches to
  // a widget it holds.
  sheet.AddPage(page);
  if (activate) sheet.SetActivePage(page);
  return true;
}

// ---- the program -----------------------------------------------------------------

CRigPrefsApp::CRigPrefsApp() = default;

CRigPrefsApp::~CRigPrefsApp() {
  m_Sheet.reset();  // first: it lends the pages their place
  m_Pages.clear();
}

bool CRigPrefsApp::InitInstance() {
  // Has to precede the page loop, which asks IsProductInstalled for each page that depends on
  // editions.
  if (!LoadInstalledProducts()) {
    ShowMessage(nullptr, QString::fromUtf8(kStartFailureCaption), StartFailureText(), true);
    return false;
  }
  m_Sheet = std::make_unique<CSettingsSheet>(SettingsTitle());
  m_Pages = MakeSettingsPages();
  bool first = true;
  for (const auto& page : m_Pages) {
    // Pages left out of the sheet stay in m_Pages, without a parent, until the application object
    // goes.
    AddPageIfInstalled(*m_Sheet, *page, first);
    first = false;
  }
  return true;
}

int CRigPrefsApp::Run(CInstanceGuard& guard) {
  if (!InitInstance()) return 1;
  // The result is ignored: without a listener the sheet still works, and only the raise request
  // goes unanswered.
  guard.Listen([this] { m_Sheet->BringToFront(); });
  // Blocks until the sheet is closed. OK and Cancel both end in exit code 0; 1 is kept for a
  // failed start.
  m_Sheet->exec();
  return 0;
}

}  // namespace rigprefs
