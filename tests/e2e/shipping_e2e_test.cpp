// The shipping road of docs/shipping.md, whole: the real TarnwickHelper in its sandbox writes
// log.json from Santa lines; a sender rsyslogd with examples/rsyslog/tarnwick-shipper.conf
// follows it and a collector rsyslogd with examples/rsyslog/tarnwick-collector.conf writes what
// arrives, both started here in the foreground with their own work folders, on a free
// loopback port. While events flow, log.json is rotated by the shipped logrotate file, the
// collector is stopped and killed, the sender is stopped and killed, and log.json is rotated
// while the sender is down. After each fault the records that log.json and its rotated files
// hold are compared with what the collector wrote: none may be missing or changed by a byte;
// doubles are counted and bounded. Last, a burst of events measures the road's rate against
// the daemon's own in the same run (printed, not asserted).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_json_check.h"
#include "tests/support/private_bus.h"
#include "tests/support/sandbox.h"
#include "tests/support/santa_events.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Sandbox;
using testing::TempDir;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// `text` with `from` replaced by `to` everywhere; fails the test when `from` is not there, so
// that an example that changed under the test is noticed rather than run unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "not found: " << from;
  for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  return text;
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// An rsyslogd of the test's own, in the foreground: its configuration, pid file and output
// are in the test's folder.
class Rsyslogd {
 public:
  Rsyslogd(std::string name, std::string conf, std::string folder)
      : name_(std::move(name)), conf_(std::move(conf)), folder_(std::move(folder)) {}
  ~Rsyslogd() {
    if (tool_) stop(SIGKILL);
  }

  void start() {
    ASSERT_FALSE(tool_) << name_ << " runs already";
    tool_ = std::make_unique<testing::BackgroundTool>(
        Lines{"sh", "-c",
              "exec rsyslogd -n -f '" + conf_ + "' -i '" + folder_ + "/rsyslogd.pid' >>'" + folder_ + "/output' 2>&1"});
  }
  void stop(int signal = SIGTERM) {
    if (!tool_) return;
    tool_->kill(signal);
    tool_->wait();
    tool_.reset();
  }
  std::string output() const {
    std::error_code error;
    return fs::exists(folder_ + "/output", error) ? testing::readFile(folder_ + "/output") : "";
  }

 private:
  std::string name_, conf_, folder_;
  std::unique_ptr<testing::BackgroundTool> tool_;
};

// The complete lines of `text`: a last line still being written is left out.
Lines completeLines(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Every record that log.json and the files logrotate made of it hold, compressed or not,
// oldest file first.
Lines heldRecords(const std::string& folder) {
  std::map<int, std::string> files;  // by age: log.json is 0, log.json.N(.gz) is N
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name == "log.json") {
      files[0] = entry.path();
    } else if (name.rfind("log.json.", 0) == 0 && std::isdigit(static_cast<unsigned char>(name[9]))) {
      files[std::stoi(name.substr(9))] = entry.path();
    }
  }
  Lines all;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const std::string text =
        it->second.ends_with(".gz") ? testing::runTool({"zcat", it->second}).output : testing::readFile(it->second);
    for (auto& line : completeLines(text)) all.push_back(std::move(line));
  }
  return all;
}

struct Tally {
  std::size_t held = 0, collected = 0, lost = 0, doubled = 0, foreign = 0;
  std::string firstLost;            // where the first few lost records are, and their start
  std::vector<std::size_t> lostAt;  // the places of the lost records among those held
};

// How the collector's lines compare with the records held: lost (held, never arrived),
// doubled (arrivals beyond the first) and foreign (arrived, held nowhere: changed on the way).
// `held` must be read after `collected`, so that it holds whatever may have arrived.
Tally compare(const Lines& held, const Lines& collected) {
  std::map<std::string, int> arrivals, wanted;
  for (const auto& line : collected) ++arrivals[line];
  for (const auto& line : held) ++wanted[line];
  Tally t;
  t.held = held.size();
  t.collected = collected.size();
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto found = arrivals.find(held[i]);
    if (found != arrivals.end() && found->second > 0) {
      --found->second;
      continue;
    }
    t.lostAt.push_back(i);
    if (t.lost++ < 5) {
      t.firstLost += "\n  held record " + std::to_string(i + 1) + " of " + std::to_string(held.size()) + " (" +
                     std::to_string(held[i].size()) + " bytes): " + held[i].substr(0, 140);
    }
  }
  for (const auto& [line, count] : arrivals) {
    if (count > 0 && wanted.count(line)) t.doubled += static_cast<std::size_t>(count);
    if (!wanted.count(line)) t.foreign += static_cast<std::size_t>(count);
  }
  return t;
}

// Event n; every 400th has a path long enough for a record past 8 KiB, and one a record of
// about 90 KiB (a santa.log line just under the daemon's 64 KiB limit), every slash escaped.
testing::Event shippedEvent(long n) {
  testing::Event e = testing::numberedEvent(n);
  if (n == 1001) {
    e.path = "/Users/analyst/";
    while (e.path.size() < 60000) e.path += "a/";
    e.path += std::to_string(n);
  } else if (n % 400 == 7) {
    e.path = "/Users/analyst/";
    while (e.path.size() < 8000) e.path += "deep/";
    e.path += std::to_string(n);
  }
  return e;
}

class ShippingRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the daemon's sandbox";
    for (const char* tool : {"rsyslogd", "logrotate"}) {
      if (testing::runTool({"sh", "-c", std::string("command -v ") + tool}).exitCode != 0) {
        GTEST_SKIP() << "SKIPPED LOUDLY: " << tool
                     << " is missing (scripts/setup installs rsyslog, rsyslog-relp and logrotate)";
      }
    }
    if (testing::runTool({"sh", "-c", "ls /usr/lib/*/rsyslog/omrelp.so"}).exitCode != 0) {
      GTEST_SKIP() << "SKIPPED LOUDLY: rsyslog's RELP modules are missing (scripts/setup installs rsyslog-relp)";
    }
  }

  void TearDown() override {
    stopFeeding();
    if (HasFailure()) {
      if (daemon) {
        std::cerr << "daemon's output (last lines):\n";
        const Lines lines = daemon->stderrLines();
        for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) {
          std::cerr << "  " << lines[i] << "\n";
        }
      }
      if (sender) std::cerr << "sender's output:\n" << sender->output();
      if (collector) std::cerr << "collector's output:\n" << collector->output();
    }
    sender.reset();
    collector.reset();
    daemon.reset();
  }

  void feed(int perSecond) {
    feeding = true;
    feeder = std::thread([this, perSecond] {
      const auto step = 50ms;
      const int perStep = std::max(1, perSecond / 20);
      auto next = Clock::now();
      while (feeding) {
        testing::appendText(santaLog, testing::eventLines(nextEvent, nextEvent + perStep - 1, shippedEvent));
        nextEvent += perStep;
        next += step;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stopFeeding() {
    feeding = false;
    if (feeder.joinable()) feeder.join();
  }

  Lines collected() const {
    std::error_code error;
    if (!fs::exists(collectedFile, error)) return {};
    return completeLines(testing::readFile(collectedFile));
  }

  // Waits until the daemon has written every event fed so far and the collector holds all
  // those records (or `timeout` passes), then compares: lost among those, doubled and foreign
  // among all that arrived.
  Tally settle(std::chrono::seconds timeout = 30s) {
    const std::size_t fed = static_cast<std::size_t>(nextEvent - 1);
    eventually([&] { return heldRecords(tarnwickDir).size() >= fed; }, 60s);
    const Lines held = heldRecords(tarnwickDir);
    eventually([&] { return compare(held, collected()).lost == 0; }, timeout);
    const Lines arrived = collected();
    Tally t = compare(heldRecords(tarnwickDir), arrived);
    const Tally snapshot = compare(held, arrived);
    t.lost = snapshot.lost;
    t.firstLost = snapshot.firstLost;
    return t;
  }

  TempDir root{"tarnwick-shipping"};
  std::string santaLog, tarnwickDir, collectedFile;
  std::unique_ptr<Sandbox> daemon;
  std::unique_ptr<Rsyslogd> sender, collector;
  std::thread feeder;
  std::atomic<bool> feeding{false};
  std::atomic<long> nextEvent{1};
};

TEST_F(ShippingRoad, EveryRecordArrivesWholeThroughRotationsOutagesStopsAndKills) {
  const std::string source = TARNWICK_SOURCE_DIR;
  for (const char* dir : {"santa", "prefs", "sender", "sender/work", "collector", "collector/work", "collector/out"}) {
    fs::create_directories(root / dir);
  }
  santaLog = root / "santa/santa.log";
  testing::writeFile(santaLog, "");
  tarnwickDir = root / "prefs/Tarnwick";
  const std::string accessLog = tarnwickDir + "/log.json";
  const std::string host = "tarnwick-host-1";
  collectedFile = root / "collector/out" + "/" + host + "/log.json";
  const std::string port = std::to_string(freeLoopbackPort());

  // The examples as shipped, pointed at the test's folders and port; the top files stand in
  // for /etc/rsyslog.conf (its work directory) and include them as /etc/rsyslog.d would.
  std::string shipper = testing::readFile(source + "/examples/rsyslog/tarnwick-shipper.conf");
  shipper = replaced(shipper, "/Library/Preferences/Tarnwick/log.json", accessLog);
  shipper =
      replaced(shipper, R"(target="collector.example.net" port="2514")", R"(target="127.0.0.1" port=")" + port + "\"");
  testing::writeFile(root / "sender/tarnwick-shipper.conf", shipper);
  testing::writeFile(root / "sender/rsyslog.conf", "global(workDirectory=\"" + root / "sender/work" +
                                                       "\" localHostname=\"" + host + "\")\ninclude(file=\"" +
                                                       root / "sender/tarnwick-shipper.conf" + "\")\n");
  std::string collecting = testing::readFile(source + "/examples/rsyslog/tarnwick-collector.conf");
  collecting = replaced(collecting, "/var/log/tarnwick/", root / "collector/out/");
  collecting = replaced(collecting, R"(port="2514")", R"(address="127.0.0.1" port=")" + port + "\"");
  testing::writeFile(root / "collector/tarnwick-collector.conf", collecting);
  testing::writeFile(root / "collector/rsyslog.conf", "global(workDirectory=\"" + root / "collector/work" +
                                                          "\")\ninclude(file=\"" +
                                                          root / "collector/tarnwick-collector.conf" + "\")\n");
  for (const char* side : {"sender", "collector"}) {
    const auto check = testing::runTool({"rsyslogd", "-N1", "-f", root / side + "/rsyslog.conf"});
    ASSERT_EQ(check.exitCode, 0) << side << "'s configuration: " << check.output;
  }

  daemon = std::make_unique<Sandbox>(testing::daemonFiles(TARNWICK_BIN_DIR, root / "santa", root / "prefs"),
                                     Lines{testing::daemonInSandbox});
  ASSERT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(daemon->pid(), santaLog); }, 30s))
      << "the daemon never reached the end of santa.log";

  // The shipped logrotate file, on the test's log.json, its postrotate signalling this daemon.
  std::string rotation = testing::readFile(source + "/packaging/tarnwick-helper.logrotate");
  rotation = replaced(rotation, "/Library/Preferences/Tarnwick/log.json", accessLog);
  rotation =
      replaced(rotation, "systemctl reload tarnwick-helper.service", "kill -HUP " + std::to_string(daemon->pid()));
  testing::writeFile(root / "logrotate.conf", rotation);
  const auto rotate = [&] {
    const auto result = testing::runTool({"logrotate", "-f", "-s", root / "logrotate.state", root / "logrotate.conf"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
  };

  collector = std::make_unique<Rsyslogd>("collector", root / "collector/rsyslog.conf", root / "collector");
  sender = std::make_unique<Rsyslogd>("sender", root / "sender/rsyslog.conf", root / "sender");
  collector->start();
  sender->start();
  feed(120);
  std::this_thread::sleep_for(3s);

  // Each fault, then the road settles; what it lost and doubled since the last is its own.
  struct Fault {
    std::string name;
    std::function<void()> run;
    std::size_t doublesAllowed;
    std::size_t lossAllowed = 0;
  };
  // A kill of the sender may send again what was sent but not yet saved as sent, a rotation
  // what imfile read of the renamed file under its old name but had not saved yet, and a
  // collector that goes away may take what was in flight to it (rsyslog's RELP output does
  // not send that again; docs/shipping.md): bounded here by omrelp's window.
  const std::size_t relpWindow = 128;
  const std::vector<Fault> faults = {
      {"log.json rotated 3 times, 2 s apart",
       [&] {
         for (int i = 0; i < 3; ++i) {
           rotate();
           std::this_thread::sleep_for(2s);
         }
       },
       relpWindow},
      {"collector stopped for 8 s",
       [&] {
         collector->stop();
         std::this_thread::sleep_for(8s);
         collector->start();
       },
       0, relpWindow},
      {"sender stopped for 3 s",
       [&] {
         sender->stop();
         std::this_thread::sleep_for(3s);
         sender->start();
       },
       0},
      {"sender killed, back after 2 s",
       [&] {
         sender->stop(SIGKILL);
         std::this_thread::sleep_for(2s);
         sender->start();
       },
       relpWindow},
      {"log.json rotated while the sender is stopped",
       [&] {
         sender->stop();
         std::this_thread::sleep_for(1s);
         rotate();
         std::this_thread::sleep_for(1s);
         sender->start();
       },
       0},
      {"sender killed, log.json rotated before it is back",
       [&] {
         sender->stop(SIGKILL);
         std::this_thread::sleep_for(1s);
         rotate();
         std::this_thread::sleep_for(1s);
         sender->start();
       },
       relpWindow},
      {"collector killed, back after 3 s",
       [&] {
         collector->stop(SIGKILL);
         std::this_thread::sleep_for(3s);
         collector->start();
       },
       relpWindow, relpWindow},
  };
  // Each fault's doubles are counted once the road has settled after it; its losses at the
  // end, as the held records written from its start to the next fault's that never arrived:
  // a record in flight at a fault may be held back past the settling.
  std::vector<std::size_t> doubledIn, startsAt;
  Tally before = settle();
  for (const Fault& fault : faults) {
    startsAt.push_back(before.held);
    fault.run();
    // Where a loss is known, waiting the full time for it tells nothing more.
    const Tally after = settle(fault.lossAllowed > 0 ? 15s : 30s);
    doubledIn.push_back(after.doubled - before.doubled);
    EXPECT_EQ(after.foreign, 0u) << fault.name << ": lines at the collector that log.json never held";
    before = after;
  }
  stopFeeding();

  const Tally end = settle(20s);
  // Every event fed is in log.json or a rotated file, once: the road starts whole.
  EXPECT_EQ(end.held, static_cast<std::size_t>(nextEvent - 1)) << "the daemon's files do not hold every event fed";
  EXPECT_EQ(end.foreign, 0u);
  std::ostringstream report;
  std::size_t lostBeforeTheFirstFault = 0;
  std::vector<std::size_t> lostIn(faults.size(), 0);
  for (const std::size_t at : end.lostAt) {
    std::size_t phase = faults.size();
    while (phase > 0 && at < startsAt[phase - 1]) --phase;
    if (phase == 0) {
      ++lostBeforeTheFirstFault;
    } else {
      ++lostIn[phase - 1];
    }
  }
  EXPECT_EQ(lostBeforeTheFirstFault, 0u) << "lost:" << end.firstLost;
  for (std::size_t i = 0; i < faults.size(); ++i) {
    report << "  " << faults[i].name << ": " << lostIn[i] << " lost, " << doubledIn[i] << " doubled\n";
    EXPECT_LE(lostIn[i], faults[i].lossAllowed) << faults[i].name << "; lost:" << end.firstLost;
    EXPECT_LE(doubledIn[i], faults[i].doublesAllowed) << faults[i].name;
  }

  // The rate: a burst the daemon writes as fast as its flushes allow, and the road behind it,
  // each done when its file has grown by the burst's records.
  const std::size_t burst = 3000;
  const long first = nextEvent;
  std::uintmax_t burstBytes = 0;
  for (const auto& record : testing::records(first, first + static_cast<long>(burst) - 1, shippedEvent)) {
    burstBytes += record.size() + 1;
  }
  const std::uintmax_t accessLogBefore = fs::file_size(accessLog), collectedBefore = fs::file_size(collectedFile);
  const auto start = Clock::now();
  testing::appendText(santaLog, testing::eventLines(first, first + static_cast<long>(burst) - 1, shippedEvent));
  nextEvent += static_cast<long>(burst);
  std::chrono::duration<double> daemonTime{}, roadTime{};
  while (Clock::now() - start < 180s && (daemonTime.count() == 0 || roadTime.count() == 0)) {
    std::this_thread::sleep_for(5ms);
    if (daemonTime.count() == 0 && fs::file_size(accessLog) >= accessLogBefore + burstBytes) {
      daemonTime = Clock::now() - start;
    }
    if (roadTime.count() == 0 && fs::file_size(collectedFile) >= collectedBefore + burstBytes) {
      roadTime = Clock::now() - start;
    }
  }
  const Tally last = settle(5s);
  EXPECT_EQ(last.lost, end.lost);

  std::uintmax_t collectorBytes = fs::file_size(collectedFile);
  std::uintmax_t senderBytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root / "sender/work")) {
    if (entry.is_regular_file()) senderBytes += entry.file_size();
  }
  std::cout << "shipping road, " << last.held << " records (" << last.doubled << " doubled in all):\n"
            << report.str() << "  burst of " << burst << ": daemon "
            << (daemonTime.count() > 0 ? burst / daemonTime.count() : 0) << " records/s, through the road "
            << (roadTime.count() > 0 ? burst / roadTime.count() : 0) << " records/s (same run)\n"
            << "  collector's file: " << collectorBytes << " bytes for " << last.collected << " lines, "
            << (collectorBytes * 1'000'000.0 / static_cast<double>(last.collected) / (1 << 20))
            << " MiB per million records (this run's mix); sender's work folder: " << senderBytes << " bytes\n";
  RecordProperty("report", report.str());
}

}  // namespace
}  // namespace tarnwick
