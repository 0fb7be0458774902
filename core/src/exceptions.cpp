/*
 * Gives the exception family its text storage and its out-of-line members. Each KXException
 * constructor ends in Adopt, which stores a heap copy made by CopyText, so the caller's text may
 * be gone by the time the exception is caught. The derived classes add no data: they choose a text
 * and pass it down, while copying, what() and freeing stay in KXException.
 */
#include <corekit/exceptions.h>

#include <cstring>

namespace {

// A null text gives a null copy, which what() later answers with its fallback; an empty text gets
// a real copy and what() returns it as "".
char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::strlen(text);
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  return copy;
}

}  // namespace

const char* const KXException::DEFAULT_MSG = "KX Exception Thrown";
const char* KXException::GetDefaultMessage() noexcept { return DEFAULT_MSG; }

// The standard base keeps no text of its own: what() answers from m_text.
KXException::KXException() : std::runtime_error(std::string()) { Adopt(DEFAULT_MSG); }
KXException::KXException(const char* text) : std::runtime_error(std::string()) { Adopt(text); }
KXException::KXException(const std::string& text) : std::runtime_error(std::string()) { Adopt(text.c_str()); }

KXException::KXException(const KXException& other) : std::runtime_error(other) { Adopt(other.m_text); }

KXException& KXException::operator=(const KXException& other) {
  if (this != &other) {
    // Copying comes before deleting: if new throws, this object still holds its old text. The
    // standard base holds an empty text in both objects, so it needs no assignment.
    char* copy = CopyText(other.m_text);
    delete[] m_text;
    m_text = copy;
  }
  return *this;
}

KXException::~KXException() { delete[] m_text; }

const char* KXException::what() const noexcept { return m_text != nullptr ? m_text : "Unknown exception"; }

// Overwrites m_text without freeing it, so it fits only constructors, where m_text is still null.
void KXException::Adopt(const char* text) { m_text = CopyText(text); }

// Each derived class hands its texts to the base; the destructor is defined
// here so that the class's type information lives in CoreKit alone.
#define KX_DEFINE_EXCEPTION(Name, Base, defaultMessage, constructorMessage) \
  const char* const Name::DEFAULT_MSG = defaultMessage;                     \
  const char* Name::GetDefaultMessage() noexcept { return DEFAULT_MSG; }    \
  Name::Name() : Base(constructorMessage) {}                                \
  Name::Name(const char* text) : Base(text) {}                              \
  Name::Name(const std::string& text) : Base(text) {}                       \
  Name::~Name() = default;

KX_DEFINE_EXCEPTION(KXAppException, KXException, "KX Application Exception Thrown",
                    "KX Application Exception Thrown")
KX_DEFINE_EXCEPTION(KXDOMDocException, KXException, "KX DOM Doc Exception Thrown", "KX DOM Doc Exception Thrown")
KX_DEFINE_EXCEPTION(KXParseTreeException, KXException, "KX Parse Tree Exception Thrown",
                    "KX Parse Tree Exception Thrown")
KX_DEFINE_EXCEPTION(KXRunTimeException, KXException, "Run time Exception Thrown", "Run time exception thrown")
KX_DEFINE_EXCEPTION(CTestSuiteException, KXDOMDocException, "KX Test Suite Exception Thrown",
                    "KX Test Suite Exception Thrown")

#undef KX_DEFINE_EXCEPTION
