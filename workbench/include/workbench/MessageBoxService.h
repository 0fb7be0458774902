// Message boxes of the front end, behind a service, so that every box the
// program shows can be answered and checked in tests. The Qt form shows real
// boxes (QtMessageBoxService.h); the recording form answers from a script.
#pragma once

#include <planreader/engine/EngineMessages.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct CMessageBoxSpec {
  std::u16string text;     // shown as text, never used as a format
  std::u16string caption;  // empty: the program's name
  EMessageBoxIcon icon = EMessageBoxIcon::None;
  EMessageBoxButtons buttons = EMessageBoxButtons::Ok;
  EMessageBoxAnswer defaultButton = EMessageBoxAnswer::None;  // None: the first button
};

class IMessageBoxService {
 public:
  virtual ~IMessageBoxService() = default;
  // Shows the box and waits for the operator (GUI thread).
  virtual EMessageBoxAnswer Show(const CMessageBoxSpec& box) = 0;
};

// Records every box and answers from a queue; with the queue empty, Ok for an
// Ok box and the default button (else No) for a Yes/No box.
class CRecordingMessageBoxService final : public IMessageBoxService {
 public:
  EMessageBoxAnswer Show(const CMessageBoxSpec& box) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_shown.push_back(box);
    if (m_onShow) m_onShow(box);
    if (!m_answers.empty()) {
      const EMessageBoxAnswer answer = m_answers.front();
      m_answers.pop_front();
      return answer;
    }
    if (box.buttons == EMessageBoxButtons::Ok) return EMessageBoxAnswer::Ok;
    return box.defaultButton != EMessageBoxAnswer::None ? box.defaultButton : EMessageBoxAnswer::No;
  }

  void QueueAnswer(EMessageBoxAnswer answer) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_answers.push_back(answer);
  }
  std::vector<CMessageBoxSpec> Shown() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_shown;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_shown.clear();
    m_answers.clear();
  }
  // Called with each box as it is shown (on the showing thread, under the
  // service's lock: it must not show another box).
  void OnShow(std::function<void(const CMessageBoxSpec&)> hook) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_onShow = std::move(hook);
  }

 private:
  mutable std::mutex m_lock;
  std::deque<EMessageBoxAnswer> m_answers;
  std::vector<CMessageBoxSpec> m_shown;
  std::function<void(const CMessageBoxSpec&)> m_onShow;
};
