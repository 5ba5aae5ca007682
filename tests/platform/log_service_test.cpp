#include "platform/log_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log_sink.h"
#include "tests/support/memory_log_sink.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

using platform::LogLevel;
using testing::readFile;
using testing::readLines;
using testing::TempDir;
using Record = testing::MemoryLogSink::Record;

bool journalRunning() {
  struct stat st = {};
  return ::stat("/run/systemd/journal/socket", &st) == 0;
}

// True when no journal is to be seen: none runs, or (as root) this process has hidden the
// machine's under an empty tmpfs in a mount namespace of its own, so that a booted machine
// runs the standard-error tests too.
bool journalHidden() {
  if (!journalRunning()) return true;
  static const bool hidden = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             ::mount("tmpfs", "/run/systemd/journal", "tmpfs", MS_NODEV, "mode=0755") == 0;
  return hidden && !journalRunning();
}

// Points the process's standard error at a file for the scope.
class StderrToFile {
 public:
  // Works on the descriptor number, so everything written to descriptor 2 lands in the file, from
  // whichever thread and even from a sink made earlier. The first descriptor can be closed at once
  // because descriptor 2 then refers to the same open file.
  explicit StderrToFile(const std::string& path) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  // A duplicate of the original standard error, kept open so that the destructor can put it back.
  int saved_ = -1;
};

TEST(LogService, MessagesPassUnchangedAtTheirLevels) {
  testing::ScopedLogCapture capture;
  // The percent signs must come out as they went in: a message is text and never a format string.
  LogService::debug("progress %s %d %n %%");
  LogService::error("");
  // The length is given because a plain literal would end at its first NUL. The 27 covers the 26
  // characters and the literal's closing NUL, so the message has a NUL inside and another at its
  // end.
  LogService::debug(std::string("nul\0inside\nand a line feed", 27));
  LogService::error("caf\xC3\xA9");
  EXPECT_EQ(capture->records(), (std::vector<Record>{
                                    {LogLevel::debug, "progress %s %d %n %%"},
                                    {LogLevel::error, ""},
                                    {LogLevel::debug, std::string("nul\0inside\nand a line feed", 27)},
                                    {LogLevel::error, "caf\xC3\xA9"},
                                }));
}

TEST(LogService, DisabledLevelCostsOnlyTheTest) {
  testing::ScopedLogCapture capture;
  capture->setEnabled(LogLevel::debug, false);
  LogService::debug("hidden");
  LogService::error("shown");
  LogService::debug("hidden too");
  EXPECT_EQ(capture->records(), (std::vector<Record>{{LogLevel::error, "shown"}}));
  // One query for each of the three calls, the two hidden ones included: the level is asked once
  // per message and a disabled one goes no further.
  EXPECT_EQ(capture->enabledQueries(), 3u);

  // The settings are swapped to show that a level is asked about anew at each call and that
  // neither is fixed on; error can be switched off in this sink too.
  capture->setEnabled(LogLevel::debug, true);
  capture->setEnabled(LogLevel::error, false);
  LogService::error("hidden");
  LogService::debug("shown");
  EXPECT_EQ(capture->records().back(), (Record{LogLevel::debug, "shown"}));
  EXPECT_EQ(capture->records().size(), 2u);
}

TEST(LogService, AFailingSinkNeverReachesTheCaller) {
  struct Throwing : platform::LogSink {
    bool isEnabled(LogLevel) const override { return true; }
    void emit(LogLevel, std::string_view, const platform::LogPlace&) override {
      throw std::runtime_error("sink broke");
    }
  } sink;
  LogService::setSink(&sink);
  EXPECT_NO_THROW(LogService::error("x"));
  LogService::setSink(nullptr);
}

// Without a journal (containers, CI, this test's machine as a rule) the system logger
// writes one "<N>" line per record to standard error. Many threads using it for the first
// time at once share one logger and never interleave their lines.
TEST(LogService, SystemLoggerFirstUseFromManyThreads) {
  if (!journalHidden()) GTEST_SKIP() << "a journal is running (records go there), and only root can hide it";
  TempDir dir;
  const std::string err = dir / "stderr";
  constexpr int threads = 8, perThread = 200;
  const std::string payload(300, 'x');
  {
    StderrToFile redirect(err);
    std::barrier start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < perThread; ++i) {
          const std::string message = std::to_string(t) + ":" + std::to_string(i) + ":" + payload;
          if (i % 2) {
            LogService::error(message);
          } else {
            LogService::debug(message);
          }
        }
      });
    }
    for (auto& thread : pool) thread.join();
    LogService::debug("two\nlines");
  }
  std::set<std::string> seen;
  std::string last;
  for (const std::string& line : readLines(err)) {
    last = line;
    if (line == "<7>two\\nlines") continue;
    ASSERT_TRUE(line.rfind("<7>", 0) == 0 || line.rfind("<3>", 0) == 0) << line;
    const std::string message = line.substr(3);
    const auto colon = message.find(':');
    const auto second = message.find(':', colon + 1);
    ASSERT_NE(second, std::string::npos) << line;
    EXPECT_EQ(message.substr(second + 1), payload);
    const int i = std::stoi(message.substr(colon + 1, second - colon - 1));
    EXPECT_EQ(line.substr(0, 3), i % 2 ? "<3>" : "<7>");
    seen.insert(message.substr(0, second));
  }
  EXPECT_EQ(seen.size(), std::size_t(threads * perThread));
  EXPECT_EQ(last, "<7>two\\nlines");
}

// Without a journal (the sandbox, the demo) every level is shown until the threshold is
// raised; errors are shown whatever it is, and the journal cannot be chosen.
TEST(SystemLogSink, OnStandardErrorEveryLevelShowsUntilTheThresholdRises) {
  if (!journalHidden()) GTEST_SKIP() << "a journal is running (records go there), and only root can hide it";
  auto sink = platform::makeSystemLogSink("log_service_test", {{"PROBE_CATEGORY", "test"}});
  EXPECT_EQ(sink->target(), platform::LogTarget::console);
  EXPECT_THROW(sink->setTarget(platform::LogTarget::journal), std::invalid_argument);
  EXPECT_EQ(sink->target(), platform::LogTarget::console);
  TempDir dir;
  const std::string err = dir / "stderr";
  {
    StderrToFile redirect(err);
    LogService::setSink(sink.get());
    EXPECT_EQ(sink->threshold(), LogLevel::debug);
    for (const LogLevel threshold : {LogLevel::debug, LogLevel::info, LogLevel::error}) {
      sink->setThreshold(threshold);
      EXPECT_EQ(LogService::isEnabled(LogLevel::debug), threshold == LogLevel::debug);
      EXPECT_EQ(LogService::isEnabled(LogLevel::info), threshold != LogLevel::error);
      EXPECT_TRUE(LogService::isEnabled(LogLevel::error));
      LogService::debug("d");
      LogService::info("i");
      LogService::error("e");
    }
    LogService::setSink(nullptr);
  }
  EXPECT_EQ(readLines(err), (std::vector<std::string>{"<7>d", "<6>i", "<3>e", "<6>i", "<3>e", "<3>e"}));
}

// Whatever a message holds (client-chosen text, santa.log lines), the record is one line
// that reads back to the message: a reader splitting on any control character or line
// separator never sees a forged record.
TEST(StreamLogSink, ContentCannotEndARecordOrForgeAnother) {
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"forged record after a line feed", "x\n<3>Refused client :1.1", "x\\n<3>Refused client :1.1"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"NUL", std::string("a\0<3>b", 6), "a\\x00<3>b"},
      {"escape sequence", "\x1b[2K\x1b[1G<3>x", "\\x1b[2K\\x1b[1G<3>x"},
      {"DEL and other C0", "\x7f\x01\x1f", "\\x7f\\x01\\x1f"},
      {"a backslash stays readable", "C:\\n", "C:\\\\n"},
      {"C1 controls in UTF-8 (NEL, CSI)",
       "a\xc2\x85"
       "b\xc2\x9b"
       "c",
       "a\\u0085b\\u009bc"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"bytes that are not UTF-8", "\xff\xc0\x80\xed\xa0\x80\xe2\x80", "\\xff\\xc0\\x80\\xed\\xa0\\x80\\xe2\\x80"},
      {"UTF-8 text as it is", "caf\xc3\xa9 \xf0\x9f\x87\xab\xc2\xa0%s", "caf\xc3\xa9 \xf0\x9f\x87\xab\xc2\xa0%s"},
  };
  TempDir dir;
  const std::string path = dir / "out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto sink = platform::makeStreamLogSink(fd);
  std::string expected;
  for (const auto& c : cases) {
    sink->emit(LogLevel::error, c.message, platform::LogPlace::current());
    expected += "<3>" + c.written + "\n";
  }
  ::close(fd);
  const std::string text = readFile(path);
  EXPECT_EQ(text, expected);
  // Exactly one line feed per record, and nothing else a reader might split on.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(cases.size()));
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte != 0x7f)) << "raw control byte " << int(byte);
  }
}

TEST(StreamLogSink, OneLinePerRecordWithPriorityPrefix) {
  TempDir dir;
  const std::string path = dir / "out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto sink = platform::makeStreamLogSink(fd);
  EXPECT_TRUE(sink->isEnabled(LogLevel::debug));
  EXPECT_TRUE(sink->isEnabled(LogLevel::error));
  const auto here = platform::LogPlace::current();
  sink->emit(LogLevel::debug, "Log entry: [x] %s", here);
  sink->emit(LogLevel::info, "started", here);
  sink->emit(LogLevel::error, "Error processing logs: open /a: No such file or directory", here);
  sink->emit(LogLevel::debug, "", here);
  sink->emit(LogLevel::debug, "a\nb\n", here);
  ::close(fd);
  EXPECT_EQ(readFile(path),
            "<7>Log entry: [x] %s\n"
            "<6>started\n"
            "<3>Error processing logs: open /a: No such file or directory\n"
            "<7>\n"
            "<7>a\\nb\\n\n");
}

// The journal's native protocol, checked against a stand-in journal socket: the program
// runs in a private mount namespace whose /run holds only that socket.
#ifdef TARNWICK_LOG_PROBE
std::map<std::string, std::string> parseJournalDatagram(const std::string& data) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t end = data.find('\n', at);
    const std::string head = data.substr(at, end - at);
    const std::size_t equals = head.find('=');
    if (equals != std::string::npos) {
      fields[head.substr(0, equals)] = head.substr(equals + 1);
      at = end + 1;
    } else {
      // Binary form: NAME\n, 64-bit little-endian length, value, \n.
      std::uint64_t length = 0;
      std::memcpy(&length, data.data() + end + 1, 8);
      fields[head] = data.substr(end + 9, length);
      at = end + 9 + length + 1;
    }
  }
  return fields;
}

// Runs the probe with `args` in a private mount namespace whose /run/systemd/journal holds
// only a socket of the test's own, and returns the records it sent there.
std::vector<std::map<std::string, std::string>> journalRecordsOf(const std::vector<std::string>& args) {
  TempDir dir;
  const std::string journalDir = dir / "journal";
  if (::mkdir(journalDir.c_str(), 0755) != 0) throw std::runtime_error("mkdir");
  // A datagram socket keeps record boundaries, so one receive later gives exactly one record.
  const int server = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = journalDir + "/socket";
  std::strcpy(address.sun_path, socketPath.c_str());
  // Bound before the fork, so that the socket is already in the directory when the probe looks for
  // it.
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  // Nothing is read until the probe has ended, so its records have to wait in the receive buffer;
  // this asks for 1 MiB.
  const int bufferSize = 1 << 20;
  ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);

  const std::string probe = TARNWICK_LOG_PROBE;
  // An empty root of bwrap's own: nothing is created on the real one.
  std::vector<std::string> argv = {"bwrap",     "--ro-bind", "/usr",      "/usr",      "--symlink",
                                   "usr/lib",   "/lib",      "--symlink", "usr/lib64", "/lib64",
                                   "--symlink", "usr/bin",   "/bin",      "--proc",    "/proc",
                                   "--dev",     "/dev",      "--tmpfs",   "/tmp",      "--ro-bind",
                                   probe,       "/probe",    "--bind",    journalDir,  "/run/systemd/journal",
                                   "/probe"};
  // Whatever follows "/probe" is passed to the probe and not to bwrap.
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, which must not change from here until the exec.
  // The null at the end is how execv finds the end of the list.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv("/usr/bin/bwrap", raw.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::vector<std::map<std::string, std::string>> records;
  // A failed start, 127 when bwrap could not be executed, becomes an exception, which the tests
  // turn into a skip.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(server);
    throw std::runtime_error("no private mount namespace here (bwrap exit " + std::to_string(WEXITSTATUS(status)) +
                             ")");
  }
  // A receive cuts off whatever does not fit, so the buffer bounds a record at 64 KiB.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // The child has been waited for, so its datagrams are already queued. MSG_DONTWAIT makes the
    // empty queue return -1, which ends the loop where a blocking call would hang.
    const ssize_t n = ::recv(server, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    records.push_back(parseJournalDatagram(std::string(buffer.data(), static_cast<std::size_t>(n))));
  }
  ::close(server);
  return records;
}

TEST(SystemLogSink, SendsNativeFieldsToTheJournal) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is missing";
  std::vector<std::map<std::string, std::string>> records;
  try {
    records = journalRecordsOf({"--debug", "debug 100%s\nsecond line", "info", "error %d"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["MESSAGE"], "debug 100%s\nsecond line");
  EXPECT_EQ(records[0]["PRIORITY"], "7");
  EXPECT_EQ(records[1]["MESSAGE"], "info");
  EXPECT_EQ(records[1]["PRIORITY"], "6");
  EXPECT_EQ(records[2]["MESSAGE"], "error %d");
  EXPECT_EQ(records[2]["PRIORITY"], "3");
  for (auto& record : records) {
    EXPECT_EQ(record["SYSLOG_IDENTIFIER"], "log_probe");
    EXPECT_EQ(record["PROBE_SUBSYSTEM"], "org.example.LogProbe");
    EXPECT_EQ(record["PROBE_CATEGORY"], "test");
  }
  // Each record names the probe's line that logged it, not the sink's.
  const char* calls[] = {"LogService::debug(", "LogService::info(", "LogService::error("};
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& record = records[i];
    const std::string file = record["CODE_FILE"];
    ASSERT_TRUE(file.ends_with("tests/platform/log_probe.cpp")) << file;
    EXPECT_EQ(record["CODE_FUNC"], "main");
    const std::vector<std::string> source = readLines(file);
    const std::size_t line = std::stoul(record["CODE_LINE"]);
    ASSERT_TRUE(line >= 1 && line <= source.size()) << line;
    EXPECT_NE(source[line - 1].find(calls[i]), std::string::npos) << file << ":" << line << ": " << source[line - 1];
  }
}

// A journal keeps what it is sent: debug lines (one per event) are not sent unless asked for.
TEST(SystemLogSink, TheJournalGetsNoDebugLinesByDefault) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is missing";
  std::vector<std::map<std::string, std::string>> records;
  try {
    // The same three levels without --debug: the first argument is logged at debug and must not
    // arrive, so the info message is record 0.
    records = journalRecordsOf({"Log entry: x", "started", "Error processing logs: y"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["MESSAGE"], "started");
  EXPECT_EQ(records[1]["MESSAGE"], "Error processing logs: y");
}
#endif

}  // namespace
}  // namespace tarnwick
