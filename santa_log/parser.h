// Santa's file-access log lines into entries.
#pragma once

#include <cstring>
#include <optional>
#include <string_view>

#include "santa_log/file_access_log_entry.h"

namespace tarnwick {

// What a file-access line of santa.log holds: the worker looks for all of it, the parser
// only for the action, where the line's key-value pieces begin.
inline constexpr std::string_view fileAccessMarker = "I santad: action=FILE_ACCESS";
inline constexpr std::string_view fileAccessAction = fileAccessMarker.substr(fileAccessMarker.find("action="));

// Calls f with each line of `lines` (whole lines, each ending with '\n') that holds the
// file-access marker, without its terminator. Lines without it are never looked at one by
// one: the search runs over the whole block, which keeps skipping other kinds of lines cheap.
template <typename F>
void forEachFileAccessLine(std::string_view lines, F&& f) {
  const char* const end = lines.data() + lines.size();
  const char* from = lines.data();
  while (from < end) {
    const void* hit =
        ::memmem(from, static_cast<std::size_t>(end - from), fileAccessMarker.data(), fileAccessMarker.size());
    if (hit == nullptr) return;
    const char* at = static_cast<const char*>(hit);
    const void* before = ::memrchr(from, '\n', static_cast<std::size_t>(at - from));
    const char* lineStart = before ? static_cast<const char*>(before) + 1 : from;
    const char* lineEnd = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    f(std::string_view(lineStart, static_cast<std::size_t>(lineEnd - lineStart)));
    from = lineEnd + 1;
  }
}

// One line of santa.log, without its terminator. Empty when the line has no usable
// bracketed time or no "action=FILE_ACCESS". Never throws. Bytes that are not valid
// UTF-8 become U+FFFD in the entry's texts.
std::optional<FileAccessLogEntry> parseLogLine(std::string_view line);

}  // namespace tarnwick
