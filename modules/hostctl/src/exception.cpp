#include "hostctl/exception.h"

// The base carries no text: what the test reports is in the logged lines and
// the status word.
CXHCITestException::CXHCITestException(TEST_STATUS status)
    : KXRunTimeException(std::string()), m_Status(status) {}

CXHCITestException::~CXHCITestException() = default;
