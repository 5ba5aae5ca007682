/*
 * Turns the text of a log time into seconds since 2001-01-01T00:00:00Z, held in a double. The text
 * is first taken apart by position: fixed columns up to the dot, then a run of fraction digits,
 * then the zone, and only after the range checks are the parts turned into a count of whole
 * seconds. The fraction is not added to that count in floating point, since that would round
 * twice. Instead both are joined into one exact number, a scaled integer where it fits and decimal
 * text otherwise, and that number is rounded once.
 */
#include "santa_log/timestamp.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace tarnwick {

namespace {

// Writes `*value` only on success, so a caller may read its variable only after a true result.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int* value) noexcept {
  if (at + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// The two decimal digits at p; negative when either is not a digit. The bytes are there: the
// caller checked the length.
inline int twoDigits(const char* p) noexcept {
  // A character below '0' wraps round to a huge unsigned number, so the one comparison with 10
  // rejects characters on both sides of the digits.
  const unsigned high = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  const unsigned low = static_cast<unsigned char>(p[1]) - unsigned{'0'};
  // The failure value must outweigh a good pair beside it in the year: "99x1" gives 9900 - 10000 =
  // -100, still negative.
  return high < 10 && low < 10 ? static_cast<int>(high * 10 + low) : -10000;
}

bool isLeapYear(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, because it indexes the table unchecked.
int daysInMonth(int year, int month) noexcept {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year. For 2001-01-01, y becomes 2000, so era is 5, yoe 0 and doy 306, and 5 *
  // 146097 + 306 - 719468 = 11323.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t referenceDays = 11323;  // 2001-01-01 counted from 1970-01-01

}  // namespace

std::optional<Instant> parseInternetDateTime(std::string_view text) {
  // 0123456789012345678 9
  // YYYY-MM-DDTHH:MM:SS .F...
  if (text.size() < 22) return std::nullopt;  // shortest: 19 + ".F" + "Z"
  const char* t = text.data();
  const int year = twoDigits(t) * 100 + twoDigits(t + 2), month = twoDigits(t + 5), day = twoDigits(t + 8),
            hour = twoDigits(t + 11), minute = twoDigits(t + 14), second = twoDigits(t + 17);
  // The OR of the numbers is negative as soon as one of them is, so a single test covers all six
  // pairs of digits and the year's second pair.
  if ((year | month | day | hour | minute | second) < 0 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != '.') {
    return std::nullopt;
  }
  std::size_t end = 20;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const std::string_view fraction = text.substr(20, end - 20);
  if (fraction.empty()) return std::nullopt;

  int offsetSeconds = 0;
  const std::string_view zone = text.substr(end);
  if (zone == "Z") {
    offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int offsetHours, offsetMinutes;
    // The digit checks stand first because the two numbers have no value until digitsAt has
    // succeeded.
    if (!digitsAt(zone, 1, 2, &offsetHours) || !digitsAt(zone, 4, 2, &offsetMinutes) || offsetHours > 23 ||
        offsetMinutes > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00:00 at
    // +02:00 gives 7200 and names 10:00:00Z.
    offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }

  // The month is checked before daysInMonth uses it. Second 60 passes here and runs over into the
  // next minute through the sum below.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }

  const std::int64_t whole =
      (daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - referenceDays) * 86400 +
      hour * 3600 + minute * 60 + second - offsetSeconds;

  // Fast path: whole and fraction as one integer count of 10^-n seconds. When that
  // integer and 10^n are both exact doubles, their quotient is correctly rounded.
  if (fraction.size() <= 15) {
    static constexpr double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::int64_t scale = 1, units = 0;
    for (const char c : fraction) {
      scale *= 10;
      units = units * 10 + (c - '0');
    }
    constexpr std::int64_t exactLimit = std::int64_t{1} << 53;
    // Dividing the limit first keeps `whole * scale` from overflowing. With six digits `whole` may
    // reach about 9.0e9 seconds, some 285 years. With nine digits it may reach only about 9.0e6,
    // some 104 days, and later times take the decimal path.
    if (whole > -exactLimit / scale && whole < exactLimit / scale) {
      const std::int64_t total = whole * scale + units;
      // The fraction counts forward in time before 2001 too: a whole of -1 with ".25" gives -100 +
      // 25 = -75, which is -0.75.
      if (total > -exactLimit && total < exactLimit) {
        return static_cast<double>(total) / powers[fraction.size()];
      }
    }
  }

  // Otherwise compose the exact decimal and let from_chars round it once.
  // Below the reference instant, whole + 0.F = -((-whole - 1) + (1 - 0.F)).
  std::string decimal;
  char digits[24];
  if (whole >= 0) {
    decimal.append(digits, std::to_chars(digits, digits + sizeof digits, whole).ptr);
    decimal += '.';
    decimal += fraction;
  } else {
    // The complement below starts from the last digit that is not zero, since a trailing zero
    // would need a carry. A fraction of zeros alone leaves just the whole number.
    std::size_t last = fraction.find_last_not_of('0');
    if (last == std::string_view::npos) {
      decimal.append(digits, std::to_chars(digits, digits + sizeof digits, whole).ptr);
    } else {
      decimal += '-';
      // A whole of -3 with a fraction of 25 and zeros is -2.75: the text gets "2", then 9 - 2 = 7,
      // then 10 - 5 = 5.
      decimal.append(digits, std::to_chars(digits, digits + sizeof digits, -whole - 1).ptr);
      decimal += '.';
      // Ten's complement of the fraction's digits: 1 - 0.25 = 0.75.
      for (std::size_t i = 0; i < last; ++i) decimal += static_cast<char>('9' - (fraction[i] - '0'));
      decimal += static_cast<char>('0' + 10 - (fraction[last] - '0'));
    }
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
  if (ec != std::errc() || ptr != decimal.data() + decimal.size()) return std::nullopt;
  return value;
}

}  // namespace tarnwick
