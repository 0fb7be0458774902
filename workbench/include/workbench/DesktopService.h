// Opening a report, a folder or a document with the program the desktop
// associates with it, behind a service, so that tests see what would be
// opened and launch nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class QUrl;

class IDesktopService {
 public:
  virtual ~IDesktopService() = default;
  // Opens a local file or folder (an absolute path, UTF-8); true when the
  // desktop took it.
  virtual bool OpenLocalPath(const std::string& path) = 0;
};

// QDesktopServices::openUrl on a file URL.
class CQtDesktopService final : public IDesktopService {
 public:
  bool OpenLocalPath(const std::string& path) override;
};

// Records every path and answers true (or what the answer function says).
class CRecordingDesktopService final : public IDesktopService {
 public:
  bool OpenLocalPath(const std::string& path) override {
    std::function<bool(const std::string&)> answer;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_opened.push_back(path);
      answer = m_answer;
    }
    return answer ? answer(path) : true;
  }
  std::vector<std::string> Opened() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_opened;
  }
  void Answer(std::function<bool(const std::string&)> answer) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_answer = std::move(answer);
  }

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_opened;
  std::function<bool(const std::string&)> m_answer;
};

// The shell's result for opening a path: above 32 when it was opened; 2 when
// the file or folder does not exist (nothing is handed to the desktop then);
// 31 when the desktop has no program for it.
int64_t ShellOpen(IDesktopService& desktop, const std::string& path);
