// The error of a failing XML call that the document wrapper does not check
// itself. It carries an HRESULT-style code and, when one can be had, a text;
// callers turn it into their own messages (MessageOrCode gives the text, or
// "COM Error Code 0x%08X" when there is none).
//
// Joining COM has no meaning here: CComSessionMgr is kept as the scope object
// that threads create before they use XML documents, and does nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <platform/export.h>

// HRESULT-style codes of XML failures. Bit 31 marks a failure.
constexpr uint32_t KX_E_FAIL = 0x80004005u;          // unspecified failure
constexpr uint32_t KX_E_POINTER = 0x80004003u;       // a null node, element or list was given
constexpr uint32_t KX_E_OUTOFMEMORY = 0x8007000Eu;   // a string or node could not be allocated
constexpr uint32_t KX_E_FILE_NOT_FOUND = 0x80070002u;  // a file could not be opened
constexpr uint32_t KX_E_XML_PARSE = 0x80041001u;     // a document is not well formed
constexpr uint32_t KX_E_XML_INVALID = 0x80041002u;   // a document breaks its schemas
constexpr uint32_t KX_E_XML_SCHEMA = 0x80041003u;    // a schema cannot be read or compiled
constexpr uint32_t KX_E_XML_XPATH = 0x80041004u;     // an XPath expression failed
constexpr uint32_t KX_E_XML_ENTITY = 0x80041005u;    // a document refers to an external entity

class KX_EXPORT KXComError : public std::exception {
 public:
  explicit KXComError(uint32_t code, std::string message = std::string());
  KXComError(const KXComError& other);
  KXComError& operator=(const KXComError& other);
  ~KXComError() override;

  uint32_t Error() const noexcept { return m_code; }
  // The text of the failure; empty when there is none.
  const std::string& ErrorMessage() const noexcept { return m_message; }
  bool HasMessage() const noexcept { return !m_message.empty(); }
  // The text, or "COM Error Code 0x%08X" with the code when there is none.
  std::string MessageOrCode() const;
  const char* what() const noexcept override;

 private:
  uint32_t m_code;
  std::string m_message;
  std::string m_what;
};

class KX_EXPORT CComSessionMgr {
 public:
  // The flags are those a Windows thread would join COM with; they are
  // accepted and ignored.
  explicit CComSessionMgr(uint32_t flags = 0) noexcept;
  CComSessionMgr(const CComSessionMgr&) = delete;
  CComSessionMgr& operator=(const CComSessionMgr&) noexcept { return *this; }
  ~CComSessionMgr();
};
