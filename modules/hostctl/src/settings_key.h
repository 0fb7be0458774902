// The machine settings key the module reads its values under.
#pragma once

namespace hostctl {

inline constexpr const char* kSettingsKey = "Software\\Korrin\\TestServices";

}  // namespace hostctl
