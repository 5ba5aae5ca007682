/*
 * Finds where to resume santa.log from the records log.json already holds, by parsing log lines
 * again and comparing the records they give. lastRecordOf supplies the record to look for, from
 * log.json or a rotated file of it; findAfterRecord replays santa.log, then its rotated files,
 * until one gives that same text. recentRecordsOf collects a longer run of records, reaching back
 * across rotations. No state is kept between calls.
 */
#include "santa_log/position_recovery.h"

#include <exception>
#include <vector>

#include "platform/file_status.h"
#include "platform/path.h"
#include "santa_log/access_log_writer.h"
#include "santa_log/entry_json.h"
#include "santa_log/held_records.h"
#include "santa_log/line_reader.h"
#include "santa_log/log_file.h"
#include "santa_log/parser.h"
#include "santa_log/rotated_files.h"

namespace tarnwick {

namespace {

// Enough of log.json's end for its last records.
constexpr std::int64_t lookBack = 64 * 1024;

// Reads the file from offset 0 to its end and compares whole texts, so a line matches only where
// recordOf gives the very bytes of `record`. A later match replaces an earlier one: of two lines
// with the same record, the position after the second is returned.
std::optional<ReadPosition> lastLineBecoming(LogFile file, const std::string& name, const std::string& record,
                                             std::size_t maxLineLength) {
  LineReader reader(std::move(file), name, 0, maxLineLength);
  std::optional<ReadPosition> after;
  const auto onLines = [&](std::string_view lines) {
    forEachFileAccessLine(lines, [&](std::string_view line) {
      const std::optional<FileAccessLogEntry> entry = parseLogLine(line);
      if (!entry) return;
      std::string json = recordOf(*entry);
      json.pop_back();
      if (json == record) after = reader.positionAfter(line);
    });
  };
  while (reader.read(onLines, false) != LineReader::Outcome::endOfData) {}
  return after;
}

}  // namespace

namespace {

std::optional<LastRecord> lastRecordIn(const std::string& path) {
  const auto status = platform::statPath(path);
  if (!status) return std::nullopt;
  const std::string text = HeldRecords::lastLines(path, lookBack);
  std::string_view rest(text);
  // Walks back line by line: of "a\nb\n" it tries "b", then keeps "a\n" with its terminator, since
  // the next pass drops one again.
  while (!rest.empty()) {
    rest.remove_suffix(1);  // its '\n'
    const auto lineFeed = rest.rfind('\n');
    const std::string_view line = lineFeed == std::string_view::npos ? rest : rest.substr(lineFeed + 1);
    if (decodeJson(line)) return LastRecord{std::string(line), status->modifiedNs};
    rest = lineFeed == std::string_view::npos ? std::string_view() : rest.substr(0, lineFeed + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<LastRecord> lastRecordOf(const std::string& accessLogPath) {
  if (auto last = lastRecordIn(accessLogPath)) return last;
  // Rotated away (logrotate's create or nocreate) since the position went: its newest rotated
  // file that holds a record, compressed ones left aside.
  const RotatedFiles rotated =
      RotatedFiles::scan(platform::parentDirectory(accessLogPath), platform::baseName(accessLogPath));
  // Sorted oldest first, numbered names ahead of dated ones: backwards, the dated files come
  // first, then log.json.1 before log.json.2.
  for (auto it = rotated.files().rbegin(); it != rotated.files().rend(); ++it) {
    if (!it->rotation.compression.empty()) continue;
    try {
      if (auto last = lastRecordIn(it->path)) return last;
    } catch (const std::exception&) {
      // unreadable: the next one
    }
  }
  return std::nullopt;
}

std::string recentRecordsOf(const std::string& accessLogPath, std::int64_t maxBytes) {
  const auto current = platform::statPath(accessLogPath);
  std::string text = current ? HeldRecords::lastLines(accessLogPath, maxBytes) : std::string();
  // Counted by file size, not by the text obtained, so that `left` stays positive only after a
  // file smaller than what was asked for. With maxBytes 1000 and a log.json of 300, 700 are left;
  // a log.json.1 of 900 gives its last lines within 700 and brings `left` to -200, which ends the
  // loop.
  std::int64_t left = maxBytes - (current ? current->size : 0);
  if (left <= 0) return text;
  const RotatedFiles rotated =
      RotatedFiles::scan(platform::parentDirectory(accessLogPath), platform::baseName(accessLogPath));
  for (auto it = rotated.files().rbegin(); it != rotated.files().rend() && left > 0; ++it) {
    // A gap would join lines that were never next to each other: the first file not taken
    // ends the look.
    if (!it->rotation.compression.empty()) break;
    try {
      text.insert(0, HeldRecords::lastLines(it->path, left));
    } catch (const std::exception&) {
      break;
    }
    left -= it->status.size;
  }
  return text;
}

std::optional<RecoveredPosition> findAfterRecord(const std::string& santaLogPath, const std::string& record,
                                                 std::size_t maxLineLength) {
  std::vector<std::string> files;
  files.push_back(santaLogPath);
  const RotatedFiles rotated =
      RotatedFiles::scan(platform::parentDirectory(santaLogPath), platform::baseName(santaLogPath));
  for (auto it = rotated.files().rbegin(); it != rotated.files().rend(); ++it) files.push_back(it->path);
  for (const std::string& path : files) {
    if (LogFile::unreadableCompression(path)) continue;
    try {
      const auto status = platform::statPath(path);
      if (!status || !status->regular) continue;
      // As the follower opens them: santa.log through a link, a rotated file never.
      const auto links = path == santaLogPath ? platform::Links::follow : platform::Links::refuse;
      // The first file with a match settles it, so the order of `files` decides when several hold
      // such a line.
      if (auto after = lastLineBecoming(LogFile::open(path, links), path, record, maxLineLength)) {
        return RecoveredPosition{*after, path};
      }
    } catch (const std::exception&) {
      // unreadable or damaged: the next file
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick
