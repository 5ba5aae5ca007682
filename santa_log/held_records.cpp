/*
 * Tells records that log.json already holds from new ones. One of the two expect calls loads the
 * held text, then take() is asked about each record in reading order. Matching runs forward from
 * an anchor: the start of the text, or the first line found through a hash index. A mismatch after
 * that, or the end of the text, drops everything, and later records count as new.
 */
#include "santa_log/held_records.h"

#include <algorithm>
#include <functional>

#include "platform/read_file.h"

namespace tarnwick {

namespace {

// Lines read again that log.json does not hold: past this many, what is read is new.
constexpr std::size_t maxMisses = 10000;

std::uint64_t hashOf(std::string_view line) { return std::hash<std::string_view>{}(line); }

}  // namespace

void HeldRecords::expectInOrder(std::string records) {
  // Must come first: it resets at_ and misses_, but also anchored_, which is set again below.
  clear();
  text_ = std::move(records);
  anchored_ = true;
  kind_ = Held::next;
}

void HeldRecords::expectAmong(std::string records) {
  clear();
  text_ = std::move(records);
  anchored_ = false;
  kind_ = Held::earlier;
  for (std::size_t start = 0; start < text_.size();) {
    const std::size_t end = text_.find('\n', start);
    if (end == std::string::npos) break;
    // The hash covers the line feed, so take() finds a record only if it is passed with its own.
    // "a\nbc\n" is indexed at offsets 0 and 2.
    index_.emplace_back(hashOf(std::string_view(text_).substr(start, end + 1 - start)), start);
    start = end + 1;
  }
  // Of equal lines, the first: a match then runs through all that follow it.
  std::stable_sort(index_.begin(), index_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

HeldRecords::Held HeldRecords::take(std::string_view record) {
  if (text_.empty()) return Held::no;
  if (!anchored_) {
    const std::uint64_t hash = hashOf(record);
    auto it = std::lower_bound(index_.begin(), index_.end(), hash,
                               [](const auto& entry, std::uint64_t h) { return entry.first < h; });
    // Different lines can share a hash, so the bytes decide.
    for (; it != index_.end() && it->first == hash; ++it) {
      if (std::string_view(text_).substr(it->second, record.size()) == record) break;
    }
    if (it == index_.end() || it->first != hash) {
      if (++misses_ >= maxMisses) clear();
      return Held::no;
    }
    anchored_ = true;
    at_ = it->second;
    index_ = {};
  }
  if (text_.compare(at_, record.size(), record) == 0) {
    const Held kind = kind_;
    at_ += record.size();
    if (at_ >= text_.size()) clear();
    return kind;
  }
  // log.json goes on with something else: from here on every record is written.
  clear();
  return Held::no;
}

void HeldRecords::clear() {
  // Swapping with a temporary releases the memory, which std::string::clear() need not do.
  std::string().swap(text_);
  std::vector<std::pair<std::uint64_t, std::size_t>>().swap(index_);
  at_ = 0;
  anchored_ = false;
  misses_ = 0;
}

std::string HeldRecords::lastLines(const std::string& path, std::int64_t maxBytes) {
  platform::ReadFile file = platform::ReadFile::open(path, platform::Links::refuse);
  const std::int64_t size = file.status().size;
  const std::int64_t from = std::max<std::int64_t>(0, size - maxBytes);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  // readAt may return fewer bytes than asked for; the unread zeros are cut off.
  text.resize(file.readAt(from, text.data(), text.size()));
  const auto lastLineFeed = text.rfind('\n');
  text.resize(lastLineFeed == std::string::npos ? 0 : lastLineFeed + 1);
  // A read from mid-file may start inside a line, so everything through the first line feed goes,
  // even if that was a whole line.
  if (from > 0) {
    const auto firstLineFeed = text.find('\n');
    text.erase(0, firstLineFeed == std::string::npos ? text.size() : firstLineFeed + 1);
  }
  return text;
}

}  // namespace tarnwick
