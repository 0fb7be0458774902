// Run-wide answers the engine's parts share.
#pragma once

#include <benchcore/AppState.h>

namespace kx::engine {

// Whether the current run only validates the suite.
inline bool OnlyValidating() { return CAppState::OnlyValidate(); }
inline bool DebugRun() { return CAppState::GetRunType() == RUN_TYPE_DEBUG; }

}  // namespace kx::engine
