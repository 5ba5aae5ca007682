// Where the daemon's diagnostics are filed in the system log.
#pragma once

#include <string_view>

namespace tarnwick {

// The journal's SYSLOG_IDENTIFIER: journalctl -t TarnwickHelper.
inline constexpr std::string_view logIdentifier = "TarnwickHelper";
// The same text as the daemon's bus name.
inline constexpr std::string_view logSubsystem = "com.brenmoor.TarnwickHelper";
inline constexpr std::string_view logCategory = "code";

}  // namespace tarnwick
