/*
 * Turns a Checkpoint into text of constant length and back. formatCheckpoint writes a header,
 * three lines of zero-padded fields and a hash of all of that; parseCheckpoint takes the lines
 * apart in the same order and gives a result only when the layout, each number, the hash and the
 * ranges all hold. A change to the layout has to be made in both, and needs a new header for files
 * already saved to stay readable.
 */
#include "santa_log/read_position.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace tarnwick {

namespace {

// Both headers must have the same length: parseCheckpoint strips either one by the size of this
// one.
constexpr std::string_view headerLine = "tarnwick read position 2\n";
// Written before sinceNs was kept.
constexpr std::string_view firstHeaderLine = "tarnwick read position 1\n";

// Fixed width, so that every save has the same length: written digit by digit, a save per
// block of records being too frequent for a formatted print per field.
void appendHex(std::string& text, std::uint64_t value) {
  char digits[16];
  // Filled from the right, lowest digit first: 0x1a2 becomes "00000000000001a2".
  for (int i = 15; i >= 0; --i, value >>= 4) digits[i] = "0123456789abcdef"[value & 0xF];
  text.append(digits, sizeof digits);
}

void appendDecimal(std::string& text, std::uint64_t value) {
  char digits[20];  // the most a 64-bit value has
  for (int i = 19; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
  text.append(digits, sizeof digits);
}

// Splits "word word ...\n" lines; every field must parse in full.
class Fields {
 public:
  // Splits at each single space, so two in a row give an empty word, which shifts the fields and
  // fails the callers' checks. The words are views into the text parsed, which must outlive them.
  explicit Fields(std::string_view line) {
    while (!line.empty()) {
      const auto space = line.find(' ');
      words_.push_back(line.substr(0, space));
      if (space == std::string_view::npos) break;
      line.remove_prefix(space + 1);
    }
  }
  std::size_t size() const { return words_.size(); }
  std::string_view operator[](std::size_t i) const { return words_[i]; }
  // The type of `out` sets the range: 4294967296 is refused for the 32-bit tailLength. from_chars
  // skips no spaces and would stop at the 'x' of "12x", hence the comparison with the word's end.
  template <typename T>
  bool number(std::size_t i, T& out, int base = 10) const {
    const std::string_view w = words_[i];
    if (w.empty()) return false;
    const auto [end, error] = std::from_chars(w.data(), w.data() + w.size(), out, base);
    return error == std::errc() && end == w.data() + w.size();
  }

 private:
  std::vector<std::string_view> words_;
};

std::optional<std::string_view> takeLine(std::string_view& text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl + 1);
  return line;
}

}  // namespace

std::string formatCheckpoint(const Checkpoint& c) {
  std::string text;
  text.reserve(256);
  text += headerLine;
  text += "sequence ";
  appendDecimal(text, c.sequence);
  text += "\nsanta.log ";
  appendDecimal(text, c.santaLog.file.device);
  text += ' ';
  appendDecimal(text, c.santaLog.file.inode);
  text += ' ';
  // Offsets must not be negative here: -1 would be written as 18446744073709551615, which
  // overflows std::int64_t when read back.
  appendDecimal(text, static_cast<std::uint64_t>(c.santaLog.offset));
  text += ' ';
  appendDecimal(text, c.santaLog.tailLength);
  text += ' ';
  appendHex(text, c.santaLog.tailHash);
  text += ' ';
  appendDecimal(text, static_cast<std::uint64_t>(std::max<std::int64_t>(c.santaLog.sinceNs, 0)));
  text += "\nlog.json ";
  appendDecimal(text, c.accessLog.device);
  text += ' ';
  appendDecimal(text, c.accessLog.inode);
  text += ' ';
  appendDecimal(text, static_cast<std::uint64_t>(c.accessLogSize));
  text += '\n';
  // Taken before "check " is appended, so it covers the header and three lines, with their
  // terminators.
  TailHash check;
  check.add(text);
  text += "check ";
  appendHex(text, check.value());
  text += '\n';
  return text;
}

std::optional<Checkpoint> parseCheckpoint(std::string_view text) {
  const std::string_view whole = text;
  const bool first = text.substr(0, firstHeaderLine.size()) == firstHeaderLine;
  if (!first && text.substr(0, headerLine.size()) != headerLine) return std::nullopt;
  text.remove_prefix(headerLine.size());
  const auto sequenceLine = takeLine(text);
  const auto santaLine = takeLine(text);
  const auto accessLogLine = takeLine(text);
  // Measured between the third line and the check line, to give the same bytes formatCheckpoint
  // hashed.
  const std::size_t checked = whole.size() - text.size();
  const auto checkLine = takeLine(text);
  if (!sequenceLine || !santaLine || !accessLogLine || !checkLine || !text.empty()) return std::nullopt;

  Checkpoint c;
  const Fields q(*sequenceLine), s(*santaLine), o(*accessLogLine), k(*checkLine);
  if (q.size() != 2 || q[0] != "sequence" || !q.number(1, c.sequence)) return std::nullopt;
  // The size is tested first because operator[] checks no bounds. The first version has six words,
  // and its sinceNs stays 0, not known.
  if (s.size() != (first ? 6u : 7u) || s[0] != "santa.log" || !s.number(1, c.santaLog.file.device) ||
      !s.number(2, c.santaLog.file.inode) || !s.number(3, c.santaLog.offset) || !s.number(4, c.santaLog.tailLength) ||
      s[5].size() != 16 || !s.number(5, c.santaLog.tailHash, 16) || (!first && !s.number(6, c.santaLog.sinceNs))) {
    return std::nullopt;
  }
  if (o.size() != 4 || o[0] != "log.json" || !o.number(1, c.accessLog.device) || !o.number(2, c.accessLog.inode) ||
      !o.number(3, c.accessLogSize)) {
    return std::nullopt;
  }
  std::uint64_t expected = 0;
  if (k.size() != 2 || k[0] != "check" || k[1].size() != 16 || !k.number(1, expected, 16)) return std::nullopt;
  TailHash check;
  check.add(whole.substr(0, checked));
  if (check.value() != expected) return std::nullopt;
  // A matching hash does not prove that the values make sense: a tailLength of 200 at offset 100
  // would reach back before the file's start.
  if (c.santaLog.offset < 0 || c.accessLogSize < 0 || c.santaLog.sinceNs < 0 ||
      c.santaLog.tailLength > ReadPosition::tailBytes || c.santaLog.tailLength > c.santaLog.offset) {
    return std::nullopt;
  }
  return c;
}

}  // namespace tarnwick
