/*
 * Passes log lines and USB 2 assertion rows on to the logger and drops them when its pointer is
 * null, while a USB 3 row in the base class becomes a plain line with its number.
 */
#include "bulkonlytests/log.h"

#include <benchcore/Logger.h>
#include <desckit/assertions.h>

namespace bot {

void BotLog::AssertUsb3(TEST_STATUS status, uint32_t row) {
  Line(status, "Assertion %u of the USB 3 catalogue is not one this module logs.\n", row);
}

void LoggerBotLog::Write(TEST_STATUS status, const char* text) {
  if (m_logger == nullptr) return;
  m_logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), nullptr, text);
}

void LoggerBotLog::AssertUsb2At(TEST_STATUS status, uint32_t row) {
  if (m_logger == nullptr) return;
  ::LogAssert(*m_logger, status, row, AssertionNumbers_A, AssertionDescriptionStrings, true);
}

}  // namespace bot
