#include "refscout/where_froms.h"

#include <algorithm>
#include <cstdint>

namespace tarnwick {
namespace {

using Strings = std::vector<std::string>;

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The binary form: "bplist00", the objects, a table of their offsets, and a 32-byte trailer that
// gives the widths of offsets and references, the object count, the top object and where the
// table starts. Every number read from the value is checked against the value's own size before
// it is used as an offset, a count or an index.
class BinaryPlist {
 public:
  explicit BinaryPlist(std::string_view bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  std::optional<Strings> decode() {
    if (size_ > maxWhereFromsBytes || size_ < headerSize + 1 + 1 + trailerSize) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(data_), headerSize) != "bplist00") return std::nullopt;

    const unsigned char* trailer = data_ + size_ - trailerSize;
    offsetWidth_ = trailer[6];
    const std::size_t refWidth = trailer[7];
    objectCount_ = bigEndian(trailer + 8, 8);
    const uint64_t top = bigEndian(trailer + 16, 8);
    const uint64_t tableStart = bigEndian(trailer + 24, 8);
    if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth < 1 || refWidth > 8) return std::nullopt;
    // Objects lie between the header and the offset table; the table ends before the trailer.
    const std::size_t tableLimit = size_ - trailerSize;
    if (tableStart <= headerSize || tableStart >= tableLimit) return std::nullopt;
    tableStart_ = static_cast<std::size_t>(tableStart);
    if (objectCount_ == 0 || objectCount_ > (tableLimit - tableStart_) / offsetWidth_) return std::nullopt;
    if (top >= objectCount_) return std::nullopt;

    std::size_t pos = 0;
    const auto marker = objectAt(top, pos);
    if (!marker || (*marker >> 4) != arrayMarker) return std::nullopt;
    const std::size_t arrayStart = offsetOf(top);
    const auto count = readCount(*marker, pos);
    if (!count || *count > (tableStart_ - pos) / refWidth) return std::nullopt;

    // Objects own disjoint bytes in any writer's output. Two references to one offset are one
    // object, listed once; objects that share part of their bytes make the value malformed, so
    // that the decoded strings never outgrow the value (a UTF-16 unit: 2 bytes in, 3 out).
    std::vector<Span> spans{{arrayStart, pos + static_cast<std::size_t>(*count) * refWidth}};
    std::size_t spanned = spans.front().end - spans.front().begin;
    std::vector<bool> listed(tableStart_);
    Strings strings;
    for (uint64_t i = 0; i < *count; ++i) {
      const uint64_t ref = bigEndian(data_ + pos + i * refWidth, refWidth);
      if (ref >= objectCount_) return std::nullopt;
      const std::size_t offset = offsetOf(ref);
      if (offset < headerSize || offset >= tableStart_) return std::nullopt;
      if (listed[offset]) continue;
      listed[offset] = true;
      std::size_t end = 0;
      auto text = stringObject(ref, end);
      if (!text) return std::nullopt;
      spanned += end - offset;
      if (spanned > tableStart_ - headerSize) return std::nullopt;
      spans.push_back({offset, end});
      strings.push_back(std::move(*text));
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < spans.size(); ++i) {
      if (spans[i].begin < spans[i - 1].end) return std::nullopt;
    }
    return strings;
  }

 private:
  static constexpr std::size_t headerSize = 8;
  static constexpr std::size_t trailerSize = 32;
  static constexpr unsigned integerMarker = 0x1;
  static constexpr unsigned asciiStringMarker = 0x5;
  static constexpr unsigned utf16StringMarker = 0x6;
  static constexpr unsigned arrayMarker = 0xA;

  struct Span {
    std::size_t begin;
    std::size_t end;
  };

  static uint64_t bigEndian(const unsigned char* p, std::size_t width) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | p[i];
    return value;
  }

  // Unchecked: callers compare it with the header and the table.
  std::size_t offsetOf(uint64_t index) const {
    return static_cast<std::size_t>(bigEndian(data_ + tableStart_ + index * offsetWidth_, offsetWidth_));
  }

  // The marker byte of object `index`, with `pos` just past it.
  std::optional<unsigned> objectAt(uint64_t index, std::size_t& pos) const {
    const std::size_t offset = offsetOf(index);
    if (offset < headerSize || offset >= tableStart_) return std::nullopt;
    pos = offset + 1;
    return data_[offset];
  }

  // An object's length: the marker's low nibble, or 0xF and an integer object after the marker.
  // A negative 8-byte integer reads as a huge count, which the callers' bounds refuse.
  std::optional<uint64_t> readCount(unsigned marker, std::size_t& pos) const {
    if ((marker & 0xF) != 0xF) return marker & 0xF;
    if (pos >= tableStart_) return std::nullopt;
    const unsigned intMarker = data_[pos];
    if ((intMarker >> 4) != integerMarker || (intMarker & 0xF) > 3) return std::nullopt;
    const std::size_t width = std::size_t{1} << (intMarker & 0xF);
    if (width > tableStart_ - pos - 1) return std::nullopt;
    const uint64_t count = bigEndian(data_ + pos + 1, width);
    pos += 1 + width;
    return count;
  }

  // A string object's text, with `end` just past its bytes.
  std::optional<std::string> stringObject(uint64_t index, std::size_t& end) const {
    std::size_t pos = 0;
    const auto marker = objectAt(index, pos);
    if (!marker) return std::nullopt;
    const auto count = readCount(*marker, pos);
    if (!count) return std::nullopt;
    const std::size_t room = tableStart_ - pos;
    if ((*marker >> 4) == asciiStringMarker) {
      if (*count > room) return std::nullopt;
      end = pos + static_cast<std::size_t>(*count);
      std::string text(reinterpret_cast<const char*>(data_ + pos), static_cast<std::size_t>(*count));
      for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      }
      return text;
    }
    if ((*marker >> 4) == utf16StringMarker) {
      if (*count > room / 2) return std::nullopt;
      end = pos + 2 * static_cast<std::size_t>(*count);
      return utf16ToUtf8(data_ + pos, static_cast<std::size_t>(*count));
    }
    return std::nullopt;
  }

  // Big-endian UTF-16 to UTF-8. A lone surrogate becomes U+FFFD: the string still counts as a
  // string (it cannot be a URI reference, so it is skipped like any other such string).
  static std::string utf16ToUtf8(const unsigned char* p, std::size_t units) {
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
      char32_t c = static_cast<char32_t>(bigEndian(p + 2 * i, 2));
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
        const auto low = static_cast<char32_t>(bigEndian(p + 2 * (i + 1), 2));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      appendUtf8(out, c);
    }
    return out;
  }

  const unsigned char* data_;
  std::size_t size_;
  std::size_t offsetWidth_ = 0;
  uint64_t objectCount_ = 0;
  std::size_t tableStart_ = 0;
};

// The XML form: optional declaration, comments and a DOCTYPE without an internal subset, then
// <plist> holding one <array> of <string> elements (or a bare <array>). Text may use the five
// predefined entities, character references and CDATA sections; any other entity, element or
// attribute makes the value malformed (nothing). Read as UTF-8 in one pass. Only the accepted
// shape is recognised, so nesting
// never goes deeper than plist, array, string; no entity is ever declared or expanded, and the
// decoded text is never longer than the input.
class XmlPlist {
 public:
  explicit XmlPlist(std::string_view text) : text_(text) {}

  std::optional<Strings> decode() {
    if (text_.size() > maxWhereFromsBytes) return std::nullopt;
    skip("\xEF\xBB\xBF");
    if (!skipMisc()) return std::nullopt;
    if (startsWith("<!DOCTYPE")) {
      if (!skipDoctype() || !skipMisc()) return std::nullopt;
    }
    const bool wrapped = atTag("plist");
    if (wrapped) {
      const auto empty = openTag("plist");
      if (!empty || *empty || !skipMisc()) return std::nullopt;
    }
    const auto emptyArray = openTag("array");
    if (!emptyArray) return std::nullopt;
    Strings strings;
    if (!*emptyArray) {
      while (true) {
        if (!skipMisc()) return std::nullopt;
        if (startsWith("</")) {
          if (!closeTag("array")) return std::nullopt;
          break;
        }
        const auto emptyString = openTag("string");
        if (!emptyString) return std::nullopt;
        if (*emptyString) {
          strings.emplace_back();
        } else {
          auto content = stringContent();
          if (!content) return std::nullopt;
          strings.push_back(std::move(*content));
        }
      }
    }
    if (wrapped && !(skipMisc() && closeTag("plist"))) return std::nullopt;
    if (!skipMisc() || pos_ != text_.size()) return std::nullopt;
    return strings;
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool startsWith(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  bool skip(std::string_view s) {
    if (!startsWith(s)) return false;
    pos_ += s.size();
    return true;
  }

  bool skipPast(std::string_view end) {
    const std::size_t at = text_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }

  // White space, comments and processing instructions (the XML declaration among them).
  bool skipMisc() {
    while (true) {
      skipSpace();
      if (skip("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (skip("<?")) {
        if (!skipPast("?>")) return false;
      } else {
        return true;
      }
    }
  }

  // "<!DOCTYPE" up to its ">", past quoted literals. An internal subset ("[") is where entities
  // would be declared: refused, so that no entity can ever be expanded.
  bool skipDoctype() {
    char quote = 0;
    for (pos_ += 9; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[' || c == '<') {
        return false;
      } else if (c == '>') {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  bool atTag(std::string_view name) const {
    if (!startsWith("<") || !text_.substr(pos_ + 1).starts_with(name)) return false;
    const std::size_t after = pos_ + 1 + name.size();
    return after < text_.size() && (isSpace(text_[after]) || text_[after] == '>' || text_[after] == '/');
  }

  // A start tag "<name ...>" or an empty element "<name .../>": whether it was empty, or
  // nothing when it is another tag or never ends. Attributes are passed over unread.
  std::optional<bool> openTag(std::string_view name) {
    if (!atTag(name)) return std::nullopt;
    char quote = 0;
    char last = 0;
    for (pos_ += 1 + name.size(); pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (quote != 0) {
        if (c == quote) quote = 0;
        if (c == '<') return std::nullopt;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return std::nullopt;
      } else if (c == '>') {
        ++pos_;
        return last == '/';
      }
      last = c;
    }
    return std::nullopt;
  }

  bool closeTag(std::string_view name) {
    if (!skip("</") || !skip(name)) return false;
    skipSpace();
    return skip(">");
  }

  // The text of a <string> element up to and including its end tag.
  std::optional<std::string> stringContent() {
    std::string out;
    while (true) {
      const std::size_t special = text_.find_first_of("<&", pos_);
      if (special == std::string_view::npos) return std::nullopt;
      out.append(text_.substr(pos_, special - pos_));
      pos_ = special;
      if (text_[pos_] == '&') {
        if (!reference(out)) return std::nullopt;
      } else if (skip("<![CDATA[")) {
        const std::size_t end = text_.find("]]>", pos_);
        if (end == std::string_view::npos) return std::nullopt;
        out.append(text_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (skip("<!--")) {
        if (!skipPast("-->")) return std::nullopt;
      } else if (startsWith("</")) {
        if (!closeTag("string")) return std::nullopt;
        return out;
      } else {
        return std::nullopt;  // an element inside a string
      }
    }
  }

  // One of the five predefined entities or a character reference, appended as UTF-8.
  bool reference(std::string& out) {
    static constexpr std::pair<std::string_view, char> predefinedEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& [entity, c] : predefinedEntities) {
      if (skip(entity)) {
        out.push_back(c);
        return true;
      }
    }
    const bool hex = skip("&#x");
    if (!hex && !skip("&#")) return false;
    char32_t code = 0;
    std::size_t digits = 0;
    for (; pos_ < text_.size() && text_[pos_] != ';'; ++pos_, ++digits) {
      const char c = text_[pos_];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
        digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      } else {
        return false;
      }
      code = code * (hex ? 16 : 10) + digit;
      if (code > 0x10FFFF) return false;
    }
    if (digits == 0 || !skip(";")) return false;
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
    appendUtf8(out, code);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Strings> decodeBinaryWhereFroms(std::string_view bytes) { return BinaryPlist(bytes).decode(); }

std::optional<Strings> decodeWhereFroms(std::string_view bytes) {
  if (bytes.starts_with("bplist")) return decodeBinaryWhereFroms(bytes);
  return XmlPlist(bytes).decode();
}

}  // namespace tarnwick
