// Where the usage-table faults go: the prompt layer's warning box, answered
// by the operator (or the scripted operator), else stderr.
#pragma once

#include <functional>
#include <string>

namespace reportdef {

// Shows `text` with an OK button and waits for the answer when a prompt host
// runs and can show it now; otherwise (no host, the caller is the prompt
// thread itself, another prompt is up) writes it to stderr and goes on.
void ShowWarningBox(const std::string& text);

// Tests: every message also goes to `observer` (empty: none).
void SetWarningObserverForTesting(std::function<void(const std::string&)> observer);

}  // namespace reportdef
