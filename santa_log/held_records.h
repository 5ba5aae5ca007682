// Records that log.json holds already, matched against the records about to be written so
// that lines read again do not reach it twice: after a crash, the records past the saved
// size, in their order; after lines were read again, log.json's last records, from wherever
// the lines read again meet them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

class HeldRecords {
 public:
  enum class Held {
    no,       // to be written
    next,     // the next record of those past the saved size
    earlier,  // one of log.json's last records
  };

  // Whole records (each with its '\n') past the saved size: matched in order from the first.
  void expectInOrder(std::string records);
  // log.json's last records: the first record found among them starts an ordered match, which
  // ends at the first record that differs.
  void expectAmong(std::string records);
  // Whether `record` (with its '\n') is held; one that is not ends an ordered match.
  Held take(std::string_view record);
  bool empty() const noexcept { return text_.empty(); }
  // Records past the saved size are still being matched.
  bool inOrder() const noexcept { return !text_.empty() && kind_ == Held::next; }
  void clear();

  // The last `maxBytes` or fewer of the file at `path`, from the start of a line. Throws
  // platform::SystemError.
  static std::string lastLines(const std::string& path, std::int64_t maxBytes);

 private:
  std::string text_;
  std::size_t at_ = 0;  // where the ordered match stands
  bool anchored_ = false;
  Held kind_ = Held::next;
  // Unanchored: the hash of each line of text_ with its offset, sorted, for a cheap lookup.
  std::vector<std::pair<std::uint64_t, std::size_t>> index_;
  std::size_t misses_ = 0;
};

}  // namespace tarnwick
