// The bracketed time of a Santa log line.
#pragma once

#include <optional>
#include <string_view>

#include "santa_log/file_access_log_entry.h"

namespace tarnwick {

// Reads exactly "YYYY-MM-DDTHH:MM:SS.F" followed by "Z" or "+HH:MM"/"-HH:MM", with one or
// more fraction digits, and gives the instant it names: the double nearest to the exact
// decimal count of seconds since 2001-01-01T00:00:00Z. Years 0000-9999 of the proleptic
// Gregorian calendar. A second of 60 (a leap second) is read as the first second of the
// next minute. Empty for any other text or an impossible date or time.
std::optional<Instant> parseInternetDateTime(std::string_view text);

}  // namespace tarnwick
