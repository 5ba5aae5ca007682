// Santa's file-access log lines into entries.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "santa_log/file_access_log_entry.h"

namespace tarnwick {

// What a file-access line of santa.log holds: the worker looks for all of it, the parser
// only for the action, where the line's key-value pieces begin.
inline constexpr std::string_view fileAccessMarker = "I santad: action=FILE_ACCESS";
inline constexpr std::string_view fileAccessAction = fileAccessMarker.substr(fileAccessMarker.find("action="));

namespace detail {

// Santa puts the marker just after the line's bracketed time: where `from`, the start of a
// line, has it there, the end of that line; otherwise null.
inline const char* fileAccessLineEnd(const char* from, const char* end) noexcept {
  constexpr std::size_t timeReach = 64;  // the time and its brackets take about 30 bytes
  const std::size_t span = std::min<std::size_t>(static_cast<std::size_t>(end - from), timeReach);
  const char* close = static_cast<const char*>(std::memchr(from, ']', span));
  if (close == nullptr || std::memchr(from, '\n', static_cast<std::size_t>(close - from)) != nullptr) return nullptr;
  const char* marker = close + 2;
  if (static_cast<std::size_t>(end - close) < 2 + fileAccessMarker.size() || close[1] != ' ' ||
      std::memcmp(marker, fileAccessMarker.data(), fileAccessMarker.size()) != 0) {
    return nullptr;
  }
  const char* after = marker + fileAccessMarker.size();
  return static_cast<const char*>(std::memchr(after, '\n', static_cast<std::size_t>(end - after)));
}

}  // namespace detail

// Calls f with each line of `lines` (whole lines, each ending with '\n') that holds the
// file-access marker, without its terminator. Lines without it are never looked at one by
// one: the search runs over the whole block, which keeps skipping other kinds of lines cheap.
// A line with the marker in its usual place is taken without a search.
template <typename F>
void forEachFileAccessLine(std::string_view lines, F&& f) {
  const char* const end = lines.data() + lines.size();
  const char* from = lines.data();
  while (from < end) {
    if (const char* lineEnd = detail::fileAccessLineEnd(from, end)) {
      f(std::string_view(from, static_cast<std::size_t>(lineEnd - from)));
      from = lineEnd + 1;
      continue;
    }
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
// The same, made in `into` (emptied when the line gives no entry): where the entry is to stay,
// it is not moved there afterwards. True when it holds one.
bool parseLogLine(std::string_view line, std::optional<FileAccessLogEntry>& into);

}  // namespace tarnwick
