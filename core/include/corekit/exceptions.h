// The exception family thrown inside every deliverable and caught at the
// exports, test entries, thread procedures and hook calls. Every class is
// exported so that a throw in one library is caught by type in another.
// Each object owns a private copy of its text (or no text at all).
#pragma once

#include <stdexcept>
#include <string>

#include <platform/export.h>

class KX_EXPORT KXException : public std::runtime_error {
 public:
  static const char* const DEFAULT_MSG;  // "KX Exception Thrown"
  static const char* GetDefaultMessage() noexcept;

  KXException();
  explicit KXException(const char* text);         // null: no text ("Unknown exception")
  explicit KXException(const std::string& text);  // up to the first NUL
  KXException(const KXException& other);
  KXException& operator=(const KXException& other);
  ~KXException() override;

  const char* what() const noexcept override;

 private:
  void Adopt(const char* text);

  char* m_text = nullptr;
};

#define KX_DECLARE_EXCEPTION(Name, Base)                    \
  class KX_EXPORT Name : public Base {                      \
   public:                                                  \
    static const char* const DEFAULT_MSG;                   \
    static const char* GetDefaultMessage() noexcept;        \
    Name();                                                 \
    explicit Name(const char* text);                        \
    explicit Name(const std::string& text);                 \
    Name(const Name& other) = default;                      \
    Name& operator=(const Name& other) = default;           \
    ~Name() override;                                       \
  }

KX_DECLARE_EXCEPTION(KXAppException, KXException);        // "KX Application Exception Thrown"
KX_DECLARE_EXCEPTION(KXDOMDocException, KXException);      // "KX DOM Doc Exception Thrown"
KX_DECLARE_EXCEPTION(KXParseTreeException, KXException);   // "KX Parse Tree Exception Thrown"
// Default text "Run time Exception Thrown"; a default-constructed object says
// "Run time exception thrown".
KX_DECLARE_EXCEPTION(KXRunTimeException, KXException);
KX_DECLARE_EXCEPTION(CTestSuiteException, KXDOMDocException);  // "KX Test Suite Exception Thrown"

#undef KX_DECLARE_EXCEPTION
