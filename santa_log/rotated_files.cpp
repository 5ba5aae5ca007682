#include "santa_log/rotated_files.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <tuple>

#include "platform/error.h"
#include "platform/files.h"

namespace tarnwick {

namespace {

// Each suffix has its one dot at the front, so none is the ending of another and the order of the
// list does not matter.
constexpr std::string_view compressions[] = {".gz", ".bz2", ".xz", ".zst", ".lz4", ".lzma", ".Z", ".zip", ".lz", ".br"};
// Enough for YYYYMMDDhhmmss and a count of seconds after it.
constexpr std::size_t maxDateDigits = 24;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Callers pass one to four characters already known to be digits, so the result of from_chars
// needs no check.
int number(std::string_view digits) {
  int n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

// "20241216", "2024-12-16", "20241216-1734300000", "2024-12-16T10:00:00": the digits, when
// the first eight are a date.
std::optional<std::string> dateDigits(std::string_view text) {
  if (text.empty() || !isDigit(text.front()) || !isDigit(text.back())) return std::nullopt;
  std::string digits;
  for (char c : text) {
    if (isDigit(c)) {
      digits += c;
    } else if (c != '-' && c != '_' && c != '.' && c != ':' && c != 'T') {
      return std::nullopt;
    }
  }
  if (digits.size() < 8 || digits.size() > maxDateDigits) return std::nullopt;
  const int year = number(std::string_view(digits).substr(0, 4));
  const int month = number(std::string_view(digits).substr(4, 2));
  const int day = number(std::string_view(digits).substr(6, 2));
  if (year < 1970 || year > 2999 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // logrotate's "-%Y%m%d-%s": the date, then a count of seconds of its own. Taken as the time
  // of day it stands for, so that such names order among "-%Y%m%d%H%M%S" ones (a dateformat
  // changed, the files of both kept) by when they were made, not by the count's first digits.
  const std::size_t lastSeparator = text.find_last_not_of("0123456789");
  if (digits.size() == 18 && lastSeparator != std::string_view::npos && text.size() - lastSeparator - 1 == 10) {
    const auto seconds = static_cast<std::time_t>(std::stoll(digits.substr(8)));
    std::tm local{};
    char made[16];
    if (::localtime_r(&seconds, &local) != nullptr && std::strftime(made, sizeof made, "%Y%m%d%H%M%S", &local) == 14) {
      digits = made;
    }
  }
  digits.resize(maxDateDigits, '0');
  return digits;
}

}  // namespace

std::optional<RotatedFiles::Name> RotatedFiles::parseName(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base) return std::nullopt;
  const char separator = name[base.size()];
  std::string_view rest = name.substr(base.size() + 1);
  Name parsed;
  for (std::string_view packed : compressions) {
    // The strict comparison leaves at least one character in `rest`. For santa.log.gz the
    // separator takes the dot, `rest` is "gz", no suffix matches and the name is refused further
    // down.
    if (rest.size() > packed.size() && rest.substr(rest.size() - packed.size()) == packed) {
      parsed.compression = packed;
      rest.remove_suffix(packed.size());
      break;
    }
  }
  // One to four digits after a dot are a rotation number; a date needs at least eight, so the two
  // cannot be confused.
  if (separator == '.' && !rest.empty() && rest.size() <= 4 && std::all_of(rest.begin(), rest.end(), isDigit)) {
    const int n = number(rest);
    if (n > 1000) return std::nullopt;
    parsed.scheme = Name::Scheme::numbered;
    // santa.log.0 gets 11000, santa.log.1 gets 10999 and santa.log.1000 gets 10000. Without the
    // added 10000 the lengths would differ and "999" would sort above "1000".
    parsed.key = std::to_string(10000 + 1000 - n);  // five digits: the smaller n, the greater
    return parsed;
  }
  if (separator != '.' && separator != '-' && separator != '_') return std::nullopt;
  const auto date = dateDigits(rest);
  if (!date) return std::nullopt;
  parsed.scheme = Name::Scheme::dated;
  parsed.key = *date;
  return parsed;
}

RotatedFiles RotatedFiles::scan(const std::string& directory, const std::string& base) {
  RotatedFiles found;
  for (std::string& name : platform::listDirectory(directory)) {
    const auto rotation = parseName(name, base);
    if (!rotation) continue;
    // Has to be built before `name` is moved into the File below.
    std::string path = directory + "/" + name;
    try {
      const auto status = platform::statPath(path);
      if (status && status->regular) {
        found.files_.push_back(File{std::move(name), std::move(path), *status, *rotation});
      }
    } catch (const platform::SystemError&) {
      // unreadable: not one of ours to read
    }
  }
  // Oldest first; of two forms of one rotation, the plain one first.
  std::sort(found.files_.begin(), found.files_.end(), [](const File& a, const File& b) {
    // Numbered files come before dated ones, by the order of the enum. The name comes last, to
    // settle ties such as two spellings of one date.
    return std::tie(a.rotation.scheme, a.rotation.key, a.rotation.compression, a.name) <
           std::tie(b.rotation.scheme, b.rotation.key, b.rotation.compression, b.name);
  });
  return found;
}

// The pointer refers into files_ and is valid as long as this object is alive and unchanged; null
// when no file matches.
const RotatedFiles::File* RotatedFiles::withIdentity(const platform::FileIdentity& identity) const {
  for (const File& file : files_) {
    if (file.status.identity == identity) return &file;
  }
  return nullptr;
}

const RotatedFiles::File* RotatedFiles::withNumber(int n) const {
  const std::string key = std::to_string(10000 + 1000 - n);
  for (const File& file : files_) {
    if (file.rotation.scheme == Name::Scheme::numbered && file.rotation.key == key) return &file;
  }
  return nullptr;
}

const RotatedFiles::File* RotatedFiles::nextAfter(const Name& older, std::int64_t modifiedNs) const {
  for (const File& file : files_) {
    // Because files_ is sorted oldest first, the first hit is the nearest newer file: after
    // santa.log.2 that is santa.log.1, not santa.log.0.
    if (file.rotation.newerThan(older) && file.status.modifiedNs >= modifiedNs) return &file;
  }
  return nullptr;
}

}  // namespace tarnwick
