#include "santa_log/entry_json.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace tarnwick {

namespace {

// What a byte of a text becomes in a JSON string: 0 as it is, otherwise the letter of its
// two-character escape, or 'u' for \u00XX. The solidus is written escaped too.
constexpr auto escapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  return table;
}();

constexpr char hexDigits[] = "0123456789abcdef";

// High bit set in each byte of `word` that needs an escape (a control character, '"', '\\'
// or '/'); the lowest one set is the first such byte, on a little-endian machine.
constexpr std::uint64_t needsEscape(std::uint64_t word) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = ones * 0x80;
  const auto zeroBytes = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
  return control | zeroBytes(word ^ (ones * '"')) | zeroBytes(word ^ (ones * '\\')) | zeroBytes(word ^ (ones * '/'));
}

// Writes the escape of byte c at `at`; returns where it ends.
inline char* escaped(char* at, unsigned char c) noexcept {
  const char escape = escapes[c];
  if (escape != 'u') {
    at[0] = '\\';
    at[1] = escape;
    return at + 2;
  }
  std::memcpy(at, "\\u00", 4);
  at[4] = hexDigits[c >> 4];
  at[5] = hexDigits[c & 0xF];
  return at + 6;
}

// The most a text of n bytes takes as a JSON string: every byte \u00XX, and its quotes.
constexpr std::size_t maxStringLength(std::size_t n) { return 6 * n + 2; }

// std::to_chars's shortest form of a timestamp, written faster for the usual one: at least 1 in
// magnitude, with 1 to 9 decimals and up to 15 significant digits (milliseconds since 2001 have
// 12). Such a decimal is the only one of at most 15 digits that reads back as the value, so it is
// the shortest, and in fixed notation it is shorter than in scientific. Anything else goes to
// std::to_chars.
char* writeTimestamp(char* at, double value) noexcept {
  static constexpr double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  static constexpr std::int64_t scales[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
  constexpr double limit = 1e15;
  const double magnitude = std::fabs(value);
  if (magnitude >= 1 && magnitude < limit) {
    for (int n = 1; n <= 9; ++n) {
      const double scaled = magnitude * powers[n];
      if (scaled >= limit) break;
      // A candidate only: the check below decides, so rounding half up is enough.
      const auto units = static_cast<std::int64_t>(scaled + 0.5);
      if (static_cast<double>(units) / powers[n] != magnitude) continue;
      // The first n that reads back: fewer decimals do not, so its last digit is not 0 unless the
      // value is whole, which the general form writes.
      if (units % 10 == 0) break;
      if (value < 0) *at++ = '-';
      at = std::to_chars(at, at + 16, units / scales[n]).ptr;
      *at++ = '.';
      std::int64_t fraction = units % scales[n];
      for (int i = n - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
      }
      return at + n;
    }
  }
  return std::to_chars(at, at + 32, value).ptr;
}

// The record is written into room made once for the longest it can be: no reallocation and
// no bounds check per piece. The room has more than 8 bytes to spare at its end.
class Writer {
 public:
  explicit Writer(char* at) noexcept : at_(at) {}
  char* end() const noexcept { return at_; }

  template <std::size_t N>
  void raw(const char (&text)[N]) noexcept {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  void raw(const char* data, std::size_t size) noexcept {
    std::memcpy(at_, data, size);
    at_ += size;
  }

  void string(std::string_view text) noexcept {
    // A local cursor: stores through char* could alias a member, reloaded at every byte.
    char* at = at_;
    const char* from = text.data();
    const char* const end = from + text.size();
    *at++ = '"';
    if constexpr (std::endian::native == std::endian::little) {
      // Eight bytes at a time, stored whole (the room has slack for it); a byte that needs
      // an escape stops the run there.
      while (end - from >= 8) {
        std::uint64_t word;
        std::memcpy(&word, from, 8);
        std::memcpy(at, &word, 8);
        const std::uint64_t special = needsEscape(word);
        if (special == 0) {
          at += 8;
          from += 8;
          continue;
        }
        const auto plain = static_cast<std::size_t>(std::countr_zero(special) / 8);
        at = escaped(at + plain, static_cast<unsigned char>(from[plain]));
        from += plain + 1;
      }
    }
    for (; from < end; ++from) {
      const auto c = static_cast<unsigned char>(*from);
      if (escapes[c] == 0) {
        *at++ = *from;
      } else {
        at = escaped(at, c);
      }
    }
    *at++ = '"';
    at_ = at;
  }

  void integer(std::int64_t value) noexcept { at_ = std::to_chars(at_, at_ + 20, value).ptr; }
  void timestamp(double value) noexcept { at_ = writeTimestamp(at_, value); }

 private:
  char* at_;
};

}  // namespace

void encodeJson(const FileAccessLogEntry& entry, std::string& out) {
  const FileAccessEvent& e = entry.event();
  if (!std::isfinite(e.timestamp)) {
    throw EncodingError("cannot encode the timestamp " + std::to_string(e.timestamp) + ": not a finite number");
  }
  // -0.0 would read back as the integer 0 in most JSON readers: write it as 0, the same
  // instant.
  const double timestamp = e.timestamp == 0 ? 0.0 : e.timestamp;

  // Keys and punctuation take under 200 bytes, each number at most 24.
  constexpr std::size_t fixedRoom = 200 + 5 * 24;
  const std::size_t textBytes = e.accessType.size() + e.action.size() + e.decision.size() + e.group.size() +
                                e.path.size() + e.policyName.size() + e.policyVersion.size() + e.process.size() +
                                e.processPath.size() + e.user.size();
  const std::size_t start = out.size();
  out.resize(start + fixedRoom + 10 * maxStringLength(0) + maxStringLength(textBytes));
  Writer w(out.data() + start);
  w.raw("{\"accessType\":");
  w.string(e.accessType);
  w.raw(",\"action\":");
  w.string(e.action);
  w.raw(",\"decision\":");
  w.string(e.decision);
  w.raw(",\"gid\":");
  w.integer(e.gid);
  w.raw(",\"group\":");
  w.string(e.group);
  w.raw(",\"path\":");
  w.string(e.path);
  w.raw(",\"pid\":");
  w.integer(e.pid);
  w.raw(",\"policyName\":");
  w.string(e.policyName);
  w.raw(",\"policyVersion\":");
  w.string(e.policyVersion);
  w.raw(",\"ppid\":");
  w.integer(e.ppid);
  w.raw(",\"process\":");
  w.string(e.process);
  w.raw(",\"processPath\":");
  w.string(e.processPath);
  w.raw(",\"timestamp\":");
  w.timestamp(timestamp);
  w.raw(",\"uid\":");
  w.integer(e.uid);
  w.raw(",\"user\":");
  w.string(e.user);
  w.raw("}");
  out.resize(static_cast<std::size_t>(w.end() - out.data()));
}

std::optional<FileAccessLogEntry> decodeJson(std::string_view json) {
  try {
    const auto object = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;

    const auto member = [&](std::string_view key) -> const nlohmann::json* {
      const auto it = object.find(key);
      return it == object.end() ? nullptr : &*it;
    };
    bool ok = true;
    const auto text = [&](std::string_view key, std::string& into) {
      const nlohmann::json* value = member(key);
      if (value == nullptr || !value->is_string()) {
        ok = false;
        return;
      }
      into = value->get_ref<const std::string&>();
    };
    const auto integer = [&](std::string_view key, std::int64_t& into) {
      const nlohmann::json* value = member(key);
      if (value == nullptr || !value->is_number_integer()) {
        ok = false;
      } else if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          ok = false;
        } else {
          into = static_cast<std::int64_t>(u);
        }
      } else {
        into = value->get<std::int64_t>();
      }
    };

    FileAccessEvent e;
    const nlohmann::json* timestamp = member("timestamp");
    if (timestamp == nullptr || !timestamp->is_number()) return std::nullopt;
    e.timestamp = timestamp->get<double>();
    if (!std::isfinite(e.timestamp)) return std::nullopt;
    text("action", e.action);
    text("policyVersion", e.policyVersion);
    text("policyName", e.policyName);
    text("path", e.path);
    text("accessType", e.accessType);
    text("decision", e.decision);
    integer("pid", e.pid);
    integer("ppid", e.ppid);
    text("process", e.process);
    text("processPath", e.processPath);
    integer("uid", e.uid);
    text("user", e.user);
    integer("gid", e.gid);
    text("group", e.group);
    if (!ok) return std::nullopt;
    return FileAccessLogEntry(std::move(e));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tarnwick
