#include "hostctl/exception.h"

#include <utility>

// The base carries no text: what the test reports is in the logged lines and
// the status word, and in the message of a failure that logged none.
CXHCITestException::CXHCITestException(TEST_STATUS status)
    : KXRunTimeException(std::string()), m_Status(status) {}

CXHCITestException::CXHCITestException(TEST_STATUS status, std::string message)
    : KXRunTimeException(std::string()), m_Status(status), m_Message(std::move(message)) {}

CXHCITestException::~CXHCITestException() = default;
