// The installer's dialog header and its message boxes (an information prompt
// that waits for OK, shown through the prompt library like every dialog).
#pragma once

#include <string>

namespace driverflip {

// The application title when the application state has one, else "DriverFlip".
std::string DialogHeader();
// Shows the text and waits until the operator closes it.
void ShowMessageBox(const std::string& text);

}  // namespace driverflip
