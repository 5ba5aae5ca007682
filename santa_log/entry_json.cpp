/*
 * Turns a file access entry into one flat JSON object and back. Encoding appends text straight to
 * the caller's string, with keys in alphabetical order, so equal entries give equal bytes.
 * Decoding leaves the parsing to nlohmann::json, then requires each member that encoding writes,
 * with a fitting type, and ignores unknown ones. A timestamp that is not finite makes encoding
 * throw, while decoding answers unusable input with an empty optional.
 */
#include "santa_log/entry_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/hex.h"

namespace tarnwick {

namespace {

// Bytes that a JSON string must not hold as they are, plus the solidus, which is
// written escaped.
constexpr bool needsEscape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\' || c == '/'; }

// Copies unescaped runs in one piece; `start` marks the first byte not yet copied. For a/b the run
// "a" is copied at index 1, then \/ is added, start becomes 2, and "b" follows after the loop.
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needsEscape(c)) continue;
    out.append(text.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Only control bytes below 0x20 without a short form get here, so the first two hex digits
      // are always 00.
      default: {
        out += "\\u00";
        platform::appendHex(out, c);
      }
    }
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

void appendInteger(std::string& out, std::int64_t value) {
  // The longest value, the minimum with its sign, takes 20 characters, so the conversion cannot
  // run out of room.
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void appendMember(std::string& out, std::string_view key, std::string_view text) {
  out += key;  // '"key":' with its separator
  appendJsonString(out, text);
}

void appendMember(std::string& out, std::string_view key, std::int64_t value) {
  out += key;
  appendInteger(out, value);
}

}  // namespace

void encodeJson(const FileAccessLogEntry& entry, std::string& out) {
  const FileAccessEvent& e = entry.event();
  // Checked before anything is appended, so this throw leaves `out` as it was.
  if (!std::isfinite(e.timestamp)) {
    throw EncodingError("cannot encode the timestamp " + std::to_string(e.timestamp) + ": not a finite number");
  }
  // -0.0 would read back as the integer 0 in most JSON readers: write it as 0, the same
  // instant.
  const double timestamp = e.timestamp == 0 ? 0.0 : e.timestamp;
  // Without a precision, to_chars writes the shortest text that reads back as the same double, at
  // most 24 characters. A whole number such as 5.0 comes out as 5, without a decimal point.
  char number[32];
  const auto timestampEnd = std::to_chars(number, number + sizeof number, timestamp).ptr;

  out += '{';
  // The first key alone has no leading comma; a member put before it must take over that role.
  appendMember(out, "\"accessType\":", e.accessType);
  appendMember(out, ",\"action\":", e.action);
  appendMember(out, ",\"decision\":", e.decision);
  appendMember(out, ",\"gid\":", e.gid);
  appendMember(out, ",\"group\":", e.group);
  appendMember(out, ",\"path\":", e.path);
  appendMember(out, ",\"pid\":", e.pid);
  appendMember(out, ",\"policyName\":", e.policyName);
  appendMember(out, ",\"policyVersion\":", e.policyVersion);
  appendMember(out, ",\"ppid\":", e.ppid);
  appendMember(out, ",\"process\":", e.process);
  appendMember(out, ",\"processPath\":", e.processPath);
  out += ",\"timestamp\":";
  out.append(number, timestampEnd);
  appendMember(out, ",\"uid\":", e.uid);
  appendMember(out, ",\"user\":", e.user);
  out += '}';
}

std::optional<FileAccessLogEntry> decodeJson(std::string_view json) {
  try {
    // The last argument turns off parse exceptions: malformed text gives a discarded value, which
    // fails the object test below.
    const auto object = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;

    const auto member = [&](std::string_view key) -> const nlohmann::json* {
      const auto it = object.find(key);
      return it == object.end() ? nullptr : &*it;
    };
    // Cleared by any failed lookup and tested once at the end, so a half-filled event is never
    // returned.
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
        // The parser stores non-negative integers as unsigned, so 5 takes this branch and -5 the
        // last one. 9223372036854775808, one above the signed maximum, is refused here instead of
        // wrapping to a negative number.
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
    // Integers are accepted too, because encodeJson writes whole timestamps without a fraction.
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
