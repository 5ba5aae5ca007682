// Any bytes, appended in two pieces with a read between, and any line limit: the reader hands
// over exactly the terminated lines within the limit, in order, in blocks of whole lines, and
// its position ends just after the last line feed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_service.h"
#include "platform/log_sink.h"
#include "santa_log/line_reader.h"
#include "santa_log/log_file.h"

namespace {

// Keeps the reader's lines about skipped lines out of the fuzzer's output.
class Quiet : public tarnwick::platform::LogSink {
 public:
  bool isEnabled(tarnwick::platform::LogLevel) const override { return false; }
  void emit(tarnwick::platform::LogLevel, std::string_view, const tarnwick::platform::LogPlace&) override {}
};

void append(int fd, std::string_view bytes) {
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Quiet quiet;
  tarnwick::LogService::setSink(&quiet);
  if (size < 2) return 0;
  const std::size_t limit = 1 + data[0] % 80;
  const std::string_view content(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t split = content.size() * data[1] / 255;

  const int fd = ::memfd_create("santa.log", MFD_CLOEXEC);
  if (fd < 0) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::vector<std::string> lines;
  tarnwick::LineReader reader(tarnwick::LogFile(tarnwick::platform::ReadFile::open(path)), path, 0, limit);
  const auto readAll = [&] {
    for (;;) {
      const auto outcome = reader.read(
          [&](std::string_view block) {
            if (block.empty() || block.back() != '\n') std::abort();
            for (std::size_t start = 0, nl; (nl = block.find('\n', start)) != std::string_view::npos; start = nl + 1) {
              lines.emplace_back(block.substr(start, nl - start));
              if (reader.positionAfter(block.substr(start, nl - start)).offset < 0) std::abort();
            }
          },
          true);
      if (outcome == tarnwick::LineReader::Outcome::endOfData) return;
      if (outcome == tarnwick::LineReader::Outcome::rewritten) std::abort();  // only ever appended to
    }
  };
  append(fd, content.substr(0, split));
  readAll();
  append(fd, content.substr(split));
  readAll();
  ::close(fd);

  std::vector<std::string> expected;
  std::size_t lastLineFeed = 0;
  for (std::size_t start = 0, nl; (nl = content.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    if (nl - start <= limit) expected.emplace_back(content.substr(start, nl - start));
    lastLineFeed = nl + 1;
  }
  if (lines != expected) std::abort();
  if (reader.position().offset != static_cast<std::int64_t>(lastLineFeed)) std::abort();
  return 0;
}
