// Where the daemon reads Santa's log and keeps its own files.
#pragma once

#include <string_view>

namespace tarnwick {

inline constexpr std::string_view santaLogPath = "/private/var/db/santa/santa.log";
inline constexpr std::string_view accessLogPath = "/Library/Preferences/Tarnwick/log.json";

}  // namespace tarnwick
