// Santa's file-access log lines into entries.
#pragma once

#include <optional>
#include <string_view>

#include "santa_log/file_access_log_entry.h"

namespace tarnwick {

// What a file-access line of santa.log holds: the worker looks for all of it, the parser
// only for the action, where the line's key-value pieces begin.
inline constexpr std::string_view fileAccessMarker = "I santad: action=FILE_ACCESS";
inline constexpr std::string_view fileAccessAction = fileAccessMarker.substr(fileAccessMarker.find("action="));

// One line of santa.log, without its terminator. Empty when the line has no usable
// bracketed time or no "action=FILE_ACCESS". Never throws. Bytes that are not valid
// UTF-8 become U+FFFD in the entry's texts.
std::optional<FileAccessLogEntry> parseLogLine(std::string_view line);

}  // namespace tarnwick
