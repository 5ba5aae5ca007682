#include "santa_log/file_access_log_entry.h"

#include <sys/random.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "santa_log/unicode_text.h"

namespace tarnwick {

namespace {

// xoshiro256**: fast, and 256 bits of state seeded once per thread from the kernel.
class RandomBits {
 public:
  RandomBits() { seed(); }

  std::uint64_t next() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

  void seed() {
    auto* bytes = reinterpret_cast<unsigned char*>(s_);
    std::size_t done = 0;
    while (done < sizeof s_) {
      const ssize_t n = ::getrandom(bytes + done, sizeof s_ - done, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (done < sizeof s_) {
      // No getrandom: still give every thread a distinct, unpredictable-enough state.
      std::random_device device;
      std::seed_seq seq{device(), device(), device(), device(),
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()),
                        static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
      std::uint32_t words[8];
      seq.generate(std::begin(words), std::end(words));
      std::memcpy(s_, words, sizeof s_);
    }
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the one state it cannot leave
  }

  std::uint64_t s_[4]{};
};

constexpr std::string_view keyNames[] = {
    "timestamp", "action", "policyVersion", "policyName", "path", "accessType", "decision", "pid",
    "ppid", "process", "processPath", "uid", "user", "gid", "group"};

inline void mix(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::size_t hashInstant(Instant t) noexcept {
  // 0.0 and -0.0 compare equal, so they must hash alike.
  return t == 0 ? 0 : std::hash<double>{}(t);
}

std::size_t valuesHash(const FileAccessEvent& e) {
  std::size_t seed = 0;
  for (const std::string* text : {&e.action, &e.policyVersion, &e.policyName, &e.path, &e.accessType,
                                  &e.decision, &e.process, &e.processPath, &e.user, &e.group}) {
    seed = textHash(*text, seed);
  }
  for (const std::int64_t number : {e.pid, e.ppid, e.uid, e.gid}) {
    mix(seed, std::hash<std::int64_t>{}(number));
  }
  return seed;
}

// The fourteen values of the duplicate test, in its order.
bool sameValues(const FileAccessEvent& a, const FileAccessEvent& b) {
  return textEquals(a.action, b.action) && textEquals(a.policyVersion, b.policyVersion) &&
         textEquals(a.policyName, b.policyName) && textEquals(a.path, b.path) &&
         textEquals(a.accessType, b.accessType) && textEquals(a.decision, b.decision) && a.pid == b.pid &&
         a.ppid == b.ppid && textEquals(a.process, b.process) && textEquals(a.processPath, b.processPath) &&
         a.uid == b.uid && textEquals(a.user, b.user) && a.gid == b.gid && textEquals(a.group, b.group);
}

// Bytes that a JSON string must not hold as they are, plus the solidus, which is
// written escaped.
constexpr bool needsEscape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\' || c == '/'; }

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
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
      default: {
        const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

void appendInteger(std::string& out, std::int64_t value) {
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

Uuid Uuid::random() {
  thread_local RandomBits bits;
  Uuid uuid;
  const std::uint64_t high = bits.next();
  const std::uint64_t low = bits.next();
  std::memcpy(uuid.bytes.data(), &high, 8);
  std::memcpy(uuid.bytes.data() + 8, &low, 8);
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::string Uuid::text() const {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xF];
  }
  return out;
}

std::optional<CodingKeys> codingKeysFromString(std::string_view key) {
  for (std::size_t i = 0; i < std::size(keyNames); ++i) {
    if (keyNames[i] == key) return static_cast<CodingKeys>(i);
  }
  return std::nullopt;
}

std::string_view stringValue(CodingKeys key) { return keyNames[static_cast<std::size_t>(key)]; }

std::optional<int> intValue(CodingKeys) { return std::nullopt; }

FileAccessLogEntry::FileAccessLogEntry(const FileAccessEvent& event)
    : id_(Uuid::random()), event_(event), valuesHash_(valuesHash(event_)) {}

// The parser hands its values over once: one move of the texts, not two.
FileAccessLogEntry::FileAccessLogEntry(FileAccessEvent&& event)
    : id_(Uuid::random()), event_(std::move(event)), valuesHash_(valuesHash(event_)) {}

bool FileAccessLogEntry::isDuplicate(const FileAccessLogEntry& other) const {
  // Written so that a NaN difference is not a duplicate either.
  if (!(std::fabs(event_.timestamp - other.event_.timestamp) <= 2.0)) return false;
  if (valuesHash_ != other.valuesHash_) return false;
  return sameValues(event_, other.event_);
}

bool operator==(const FileAccessLogEntry& a, const FileAccessLogEntry& b) {
  return a.id_ == b.id_ && a.event_.timestamp == b.event_.timestamp && a.valuesHash_ == b.valuesHash_ &&
         sameValues(a.event_, b.event_);
}

std::size_t FileAccessLogEntry::hash() const {
  std::size_t seed = 0;
  mix(seed, std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(id_.bytes.data()), id_.bytes.size())));
  mix(seed, hashInstant(event_.timestamp));
  mix(seed, valuesHash_);
  return seed;
}

void encodeJson(const FileAccessLogEntry& entry, std::string& out) {
  const FileAccessEvent& e = entry.event();
  if (!std::isfinite(e.timestamp)) {
    throw EncodingError("cannot encode the timestamp " + std::to_string(e.timestamp) +
                        ": not a finite number");
  }
  // -0.0 would read back as the integer 0 in most JSON readers: write it as 0, the same
  // instant.
  const double timestamp = e.timestamp == 0 ? 0.0 : e.timestamp;
  char number[32];
  const auto timestampEnd = std::to_chars(number, number + sizeof number, timestamp).ptr;

  out += '{';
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
