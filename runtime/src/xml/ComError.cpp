/*
 * Carries a COM-style error code with an optional message; the text for what() is built once in
 * the constructor, so what() itself allocates nothing.
 */
#include <benchcore/xml/ComError.h>

#include <cstdio>
#include <utility>

KXComError::KXComError(uint32_t code, std::string message)
    : m_code(code), m_message(std::move(message)), m_what(MessageOrCode()) {}

KXComError::KXComError(const KXComError& other) = default;
KXComError& KXComError::operator=(const KXComError& other) = default;
KXComError::~KXComError() = default;

std::string KXComError::MessageOrCode() const {
  // The code is shown only without a message: 0x1F gives "COM Error Code 0x0000001F".
  if (!m_message.empty()) return m_message;
  char text[40];
  std::snprintf(text, sizeof(text), "COM Error Code 0x%08X", m_code);
  return text;
}

const char* KXComError::what() const noexcept { return m_what.c_str(); }

// There is no apartment to join: XML documents need no per-thread set-up.
CComSessionMgr::CComSessionMgr(uint32_t /*flags*/) noexcept {}
CComSessionMgr::~CComSessionMgr() = default;
