// Where the daemon reads Santa's log and keeps its own files.
#pragma once

#include <string_view>

namespace tarnwick {

inline constexpr std::string_view santaLogPath = "/private/var/db/santa/santa.log";
inline constexpr std::string_view dataDirectory = "/Library/Preferences/Tarnwick";
inline constexpr std::string_view accessLogPath = "/Library/Preferences/Tarnwick/log.json";
// Held by the running daemon: a second instance finds it taken and leaves the files alone.
inline constexpr std::string_view instanceLockPath = "/Library/Preferences/Tarnwick/TarnwickHelper.lock";

}  // namespace tarnwick
