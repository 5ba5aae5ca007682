// The log worker's delivery promise, tried by seeded random sequences of everyday operations
// on the real TarnwickHelper in its sandbox: Santa appending (half lines and other kinds of
// lines too), santa.log rotated by rename or copy-and-truncate to numbered or dated names,
// compressed at once or a rotation later, rotated files removed or their gzip stream cut
// short, log.json rotated, the position files lost, the daemon killed, stopped and started,
// several operations within one poll or waits across polls.
//
// The oracle keeps a model of santa.log's directory: which file holds which event. At the
// end, each event that a file still holds (plain, or a whole .gz) must be in log.json or its
// rotated files exactly once; an event gone with a removed or damaged file may be missing only
// when a line of the daemon says that lines of that file were lost. Everything an operation
// does comes from the seed, so a seed replays the same sequence (the daemon's timing aside).
//
// TARNWICK_GEN_SEEDS (e.g. "1,2,7" or "100-149") and TARNWICK_GEN_KINDS ("all", "ci", or a
// comma-separated list of the kind names below) drive the disabled FromEnvironment test, which
// bench/generative runs; TARNWICK_GEN_OPS sets the length of a sequence; TARNWICK_GEN_SHRINK=1 looks for the
// shortest failing prefix of a failing sequence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gzip.h"
#include "tests/support/sandbox.h"
#include "tests/support/santa_events.h"
#include "tests/support/under_asan.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::appendText;
using testing::numberedEvent;
using testing::readFile;
using testing::Sandbox;
using testing::santaLine;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

using testing::underAsan;

// The kinds of operation a sequence may hold. Appends and waits are always in.
enum Kind : unsigned {
  halfLine,         // an append that stops inside a line, finished by the next one
  otherLines,       // Santa lines of other kinds between the events
  rename,           // santa.log renamed to a rotated name, a new one created
  nocreate,         // renamed, no new santa.log until the next append
  dated,            // dated rotated names (else numbered)
  copyTruncate,     // copied to a rotated name and truncated
  compressNow,      // the rotated file compressed at once
  compressLater,    // plain rotated files compressed at the next rotation (delaycompress)
  removeRotated,    // a rotated file removed (the oldest beyond a count, or any)
  damageGz,         // a .gz cut short for good
  logJsonRotate,    // log.json renamed and a new one created
  logJsonNocreate,  // log.json renamed, nothing created
  losePositions,    // the position files removed
  kill,             // kill -9
  stop,             // SIGTERM, started again later
  lateSantaLog,     // no santa.log at the first start: it appears later
  kindCount
};

const char* const kindNames[kindCount] = {"half-line",      "other-lines",  "rename",         "nocreate",
                                          "dated",          "copytruncate", "compress-now",   "compress-later",
                                          "remove-rotated", "damage-gz",    "logjson-rotate", "logjson-nocreate",
                                          "lose-positions", "kill",         "stop",           "late-santa-log"};

using Kinds = std::set<Kind>;

Kinds allKinds() {
  Kinds all;
  for (unsigned k = 0; k < kindCount; ++k) all.insert(static_cast<Kind>(k));
  return all;
}

// The kinds that the worker passes, run in CI. Left out: remove-rotated, since a file removed
// before the daemon ever saw it goes unsaid where no gap marks it (santa.log.0, to a daemon
// started since that never saw a .0, or one rotated after a file removed as well, both between
// two looks), and a santa.log that appears during the back-off while missing and is rotated and
// removed before the next pass is never seen either.
Kinds ciKinds() {
  return {halfLine, otherLines,    rename,          nocreate,      dated, copyTruncate, compressNow, compressLater,
          damageGz, logJsonRotate, logJsonNocreate, losePositions, kill,  stop,         lateSantaLog};
}

Kinds parseKinds(const std::string& text) {
  if (text.empty() || text == "ci") return ciKinds();
  if (text == "all") return allKinds();
  if (text == "none") return {};
  Kinds kinds;
  std::stringstream in(text);
  for (std::string name; std::getline(in, name, ',');) {
    if (name == "ci") {
      for (Kind k : ciKinds()) kinds.insert(k);
      continue;
    }
    const auto* found = std::find(std::begin(kindNames), std::end(kindNames), name);
    if (found == std::end(kindNames)) throw std::invalid_argument("unknown kind of operation: " + name);
    kinds.insert(static_cast<Kind>(found - std::begin(kindNames)));
  }
  return kinds;
}

std::string kindList(const Kinds& kinds) {
  std::string out;
  for (Kind k : kinds) out += (out.empty() ? "" : ",") + std::string(kindNames[k]);
  return out.empty() ? "none" : out;
}

std::vector<std::uint64_t> parseSeeds(const std::string& text) {
  std::vector<std::uint64_t> seeds;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    const auto dash = part.find('-');
    if (dash == std::string::npos) {
      seeds.push_back(std::stoull(part));
    } else {
      for (std::uint64_t s = std::stoull(part.substr(0, dash)); s <= std::stoull(part.substr(dash + 1)); ++s) {
        seeds.push_back(s);
      }
    }
  }
  return seeds;
}

std::string envText(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// gzip data as far as it decompresses; `whole` is false when the stream is cut short or broken.
struct Inflated {
  std::string text;
  bool whole = false;
};
Inflated gunzip(const std::string& data) {
  Inflated out;
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char buffer[65536];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.text.append(buffer, sizeof buffer - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  out.whole = result == Z_STREAM_END;
  inflateEnd(&stream);
  return out;
}

// The event number of a whole Santa line or log.json record of a numbered event, if it is one.
std::optional<long> eventOfSantaLine(const std::string& line) {
  const auto at = line.find("|pid=");
  if (line.find("action=FILE_ACCESS") == std::string::npos || at == std::string::npos) return std::nullopt;
  const long n = std::atol(line.c_str() + at + 5) - 100000;
  if (n < 0 || line != santaLine(numberedEvent(n))) return std::nullopt;
  return n;
}

// A file of santa.log's directory as the model knows it.
struct SantaFile {
  std::vector<std::string> names;  // every name it had; the last is the current one
  std::vector<long> events;        // the events whose whole line it holds
  std::set<ino_t> inodes;          // every inode number it had (a compressed file is a new one)
  // A copy made before a truncation: santa.log's inode then. Its lines were santa.log's, and a
  // daemon that never saw the copy can only say they are lost from santa.log.
  std::optional<ino_t> copiedFrom;
  bool compressed = false;
  bool removed = false;
  bool damaged = false;
  std::size_t goneAt = 0;  // the operation that removed or damaged it
  const std::string& name() const { return names.back(); }
};

// One life of the daemon: the operations it lived through and what it said.
struct DaemonRun {
  std::size_t startOp = 0;
  std::size_t endOp = 0;
  std::vector<std::string> lines;
};

struct Outcome {
  long events = 0, held = 0, gone = 0;
  long lost = 0, doubled = 0, unloggedLost = 0, loggedLost = 0, foreign = 0, skipped = 0;
  long ops = 0, kills = 0, stops = 0, rotations = 0, compressions = 0, removals = 0, damaged = 0, logJsonRotations = 0,
       positionLosses = 0, halfLines = 0;
  std::string firstProblem;
  std::vector<std::string> sequence;
  bool failed() const { return lost + doubled + unloggedLost + foreign > 0; }
};

class Sequence {
 public:
  Sequence(std::uint64_t seed, Kinds kinds, std::size_t ops) : kinds_(std::move(kinds)), ops_(ops) { rng_.seed(seed); }

  Outcome run() {
    // Installed before Santa's log exists, or after: then its history is never imported.
    const bool late = has(lateSantaLog) && chance(50);
    if (!late) {
      appendText(santaLog_, testing::execLine + "\n");
      santaLogFile();
    }
    startDaemon();
    // From here on every event counts: the daemon reads from santa.log's end (or, absent, from
    // the beginning of whatever appears), and has said so in a position file (killed before
    // that, the next start would be a first one again).
    if ((!late && !testing::eventually([&] { return testing::holdsOpenAtEnd(daemon_->pid(), santaLog_); }, 30s)) ||
        !testing::eventually([&] { return fs::exists(prefsDir_ / "Tarnwick/log.json.position"); }, 30s)) {
      out_.firstProblem = "the daemon never began following santa.log";
      out_.lost = 1;
      return out_;
    }
    noteInodes();
    numbered_ = !has(dated) || pick(0, 1) == 0;
    numberedFrom_ = pick(0, 1);
    for (op_ = 0; op_ < ops_; ++op_) step();
    finish();
    return out_;
  }

 private:
  bool has(Kind k) const { return kinds_.count(k) != 0; }
  // Not std::uniform_int_distribution: its results differ between standard libraries.
  long pick(long low, long high) {
    return low + static_cast<long>(rng_() % static_cast<std::uint64_t>(high - low + 1));
  }
  bool chance(long percent) { return pick(0, 99) < percent; }
  void say(const std::string& what) {
    out_.sequence.push_back(std::to_string(op_) + ": " + what + (upBefore_ ? "" : " (down)"));
  }

  void startDaemon() {
    const bool first = firstStartAgain_;
    if (first) skippedBelow_ = next_;
    firstStartAgain_ = false;
    daemon_ = std::make_unique<Sandbox>(testing::daemonFiles(TARNWICK_BIN_DIR, santaDir_.path(), prefsDir_.path()),
                                        std::vector<std::string>{testing::daemonInSandbox});
    runs_.push_back({op_, 0, {}});
    // A first start takes santa.log's end as it is when the daemon gets to it, and says so in
    // a position file: what is appended before then is history to it, as at the very first
    // start.
    if (first) testing::eventually([&] { return fs::exists(prefsDir_ / "Tarnwick/log.json.position"); }, 30s);
  }
  void endDaemon(int signal) {
    daemon_->stop(signal);
    runs_.back().endOp = op_;
    runs_.back().lines = daemon_->stderrLines();
    daemon_.reset();
  }

  // One operation, chosen among the enabled kinds.
  void step() {
    upBefore_ = daemon_ != nullptr;
    struct Choice {
      int weight;
      void (Sequence::*act)();
    };
    std::vector<Choice> choices = {{30, &Sequence::appendEvents}, {22, &Sequence::wait}};
    const bool rotates = has(rename) || has(nocreate) || has(copyTruncate);
    if (rotates) choices.push_back({9, &Sequence::rotate});
    if (has(compressLater)) choices.push_back({2, &Sequence::compressOld});
    if (has(removeRotated)) choices.push_back({3, &Sequence::removeOne});
    if (has(damageGz)) choices.push_back({2, &Sequence::damageOne});
    if (has(logJsonRotate) || has(logJsonNocreate)) choices.push_back({3, &Sequence::rotateLogJson});
    if (has(losePositions)) choices.push_back({3, &Sequence::losePositionFiles});
    if (daemon_) {
      if (has(kill)) choices.push_back({5, &Sequence::killDaemon});
      if (has(stop)) choices.push_back({3, &Sequence::stopDaemon});
    } else {
      choices.push_back({20, &Sequence::start});
    }
    int total = 0;
    for (const auto& c : choices) total += c.weight;
    long at = pick(0, total - 1);
    for (const auto& c : choices) {
      if ((at -= c.weight) < 0) {
        (this->*c.act)();
        noteInodes();
        return;
      }
    }
  }

  void noteInodes() {
    for (const auto& [name, index] : current_) {
      struct stat st = {};
      if (::stat((santaDir_ / name).c_str(), &st) == 0) files_[index].inodes.insert(st.st_ino);
    }
  }

  SantaFile& santaLogFile() {
    auto found = current_.find("santa.log");
    if (found == current_.end()) {
      files_.emplace_back().names = {"santa.log"};
      found = current_.emplace("santa.log", files_.size() - 1).first;
    }
    return files_[found->second];
  }

  void appendEvents() {
    const long count = chance(5) ? pick(20, 60) : pick(1, 6);
    std::string text = pending_;
    pending_.clear();
    if (pendingEvent_) santaLogFile().events.push_back(*pendingEvent_);
    pendingEvent_.reset();
    const long first = next_;
    for (long i = 0; i < count; ++i) {
      if (has(otherLines) && chance(10)) text += testing::execLine + "\n";
      text += santaLine(numberedEvent(next_)) + "\n";
      santaLogFile().events.push_back(next_++);
    }
    std::string note;
    if (has(halfLine) && chance(15)) {  // the last line's end comes with the next append
      const std::size_t keep = static_cast<std::size_t>(pick(1, 150));
      pending_ = text.substr(text.size() - keep);
      text.resize(text.size() - keep);
      santaLogFile().events.pop_back();
      pendingEvent_ = next_ - 1;
      ++out_.halfLines;
      note = ", the last one cut " + std::to_string(keep) + " bytes before its end";
    }
    appendText(santaLog_, text);
    say("append events " + std::to_string(first) + ".." + std::to_string(next_ - 1) + note);
  }

  // Santa finishes the line it is writing before its file is rotated.
  void finishLine() {
    if (pending_.empty()) return;
    appendText(santaLog_, pending_);
    pending_.clear();
    santaLogFile().events.push_back(*pendingEvent_);
    pendingEvent_.reset();
  }

  void wait() {
    const long ms = chance(60) ? pick(0, 300) : pick(1000, 2500);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    say("wait " + std::to_string(ms) + " ms");
  }

  bool isRotated(const std::string& name) const { return name != "santa.log"; }

  // Moves the file at `from` to `to` in the directory and the model.
  void move(const std::string& from, const std::string& to) {
    fs::rename(santaDir_ / from, santaDir_ / to);
    const std::size_t index = current_.at(from);
    current_.erase(from);
    current_[to] = index;
    files_[index].names.push_back(to);
  }
  void removeFile(const std::string& name, const char* how) {
    fs::remove(santaDir_ / name);
    const std::size_t index = current_.at(name);
    current_.erase(name);
    files_[index].removed = true;
    files_[index].goneAt = op_;
    if (const auto n = numberOf(name)) gaps_.push_back({index, *n});
    ++out_.removals;
    say(std::string(how) + " " + name);
  }
  void compressFile(const std::string& name) {
    testing::gzipFile(santaDir_ / name);
    const std::size_t index = current_.at(name);
    current_.erase(name);
    current_[name + ".gz"] = index;
    files_[index].names.push_back(name + ".gz");
    files_[index].compressed = true;
    ++out_.compressions;
  }
  std::vector<std::string> rotatedNames() const {
    std::vector<std::string> names;
    for (const auto& [name, index] : current_) {
      if (isRotated(name)) names.push_back(name);
    }
    return names;
  }

  static std::optional<long> numberOf(std::string name) {
    if (name.ends_with(".gz")) name.resize(name.size() - 3);
    if (name.rfind("santa.log.", 0) != 0 || name.size() == 10) return std::nullopt;
    if (!std::all_of(name.begin() + 10, name.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::stol(name.substr(10));
  }

  // logrotate's numbered shift: santa.log.N(.gz) to N+1, the oldest beyond `keep` removed.
  std::string shiftNumbered() {
    const auto name = [&](long n, const char* suffix) { return "santa.log." + std::to_string(n) + suffix; };
    const long keep = has(removeRotated) ? 5 : 1000;
    // The gap a removed file left moves up with the files around it: a daemon that looks only
    // later finds it, and names it, under the number it has then.
    std::erase_if(gaps_, [&](const Gap& g) { return g.number >= keep + numberedFrom_ - 1; });
    for (Gap& g : gaps_) files_[g.file].names.push_back(name(++g.number, ""));
    for (long n = keep + numberedFrom_ - 1; n >= numberedFrom_; --n) {
      for (const char* suffix : {"", ".gz"}) {
        if (!current_.count(name(n, suffix))) continue;
        if (n == keep + numberedFrom_ - 1) {
          removeFile(name(n, suffix), "rotation removes the oldest,");
        } else {
          move(name(n, suffix), name(n + 1, suffix));
        }
      }
    }
    return name(numberedFrom_, "");
  }

  void rotate() {
    // Mostly notifempty, as the README's configuration has it.
    if (!current_.count("santa.log") || (fs::file_size(santaLog_) == 0 && chance(80))) return wait();
    finishLine();
    std::vector<const char*> forms;
    if (has(rename)) forms.push_back("rename");
    if (has(nocreate)) forms.push_back("rename, no new santa.log");
    if (has(copyTruncate)) forms.push_back("copy and truncate");
    const std::string form = forms[static_cast<std::size_t>(pick(0, static_cast<long>(forms.size()) - 1))];
    const bool later = has(compressLater) && chance(50);
    const bool now = has(compressNow) && !later && chance(50);
    // delaycompress: the plain rotated files are compressed as the next one is made.
    if (later) {
      for (const auto& n : rotatedNames()) {
        if (!files_[current_.at(n)].compressed) compressFile(n);
      }
    }
    std::string to;
    if (numbered_) {
      to = shiftNumbered();
    } else {
      char name[64];
      std::snprintf(name, sizeof name, "santa.log-20261216-%06ld", ++datedCount_);
      to = name;
      if (has(removeRotated)) {
        const auto names = rotatedNames();  // dated names sort by age
        if (names.size() >= 5) removeFile(names.front(), "rotation removes the oldest,");
      }
    }
    if (form == "copy and truncate") {
      fs::copy_file(santaLog_, santaDir_ / to);
      if (::truncate(santaLog_.c_str(), 0) != 0) throw std::runtime_error("truncate santa.log");
      SantaFile copy;
      copy.names = {to};
      copy.events = santaLogFile().events;
      struct stat st = {};
      if (::stat(santaLog_.c_str(), &st) == 0) copy.copiedFrom = st.st_ino;
      santaLogFile().events.clear();
      files_.push_back(std::move(copy));
      current_[to] = files_.size() - 1;
    } else {
      move("santa.log", to);
      if (form == "rename") appendText(santaLog_, "");
      if (form == "rename") santaLogFile();
    }
    if (now) compressFile(to);
    ++out_.rotations;
    say("rotate santa.log: " + form + " to " + to + (now ? ", compressed at once" : "") +
        (later ? ", older ones compressed" : ""));
  }

  void compressOld() {
    std::vector<std::string> plain;
    for (const auto& n : rotatedNames()) {
      if (!files_[current_.at(n)].compressed) plain.push_back(n);
    }
    if (plain.empty()) return wait();
    const std::string& name = plain[static_cast<std::size_t>(pick(0, static_cast<long>(plain.size()) - 1))];
    compressFile(name);
    say("compress " + name);
  }

  void removeOne() {
    const auto names = rotatedNames();
    if (names.empty()) return wait();
    removeFile(names[static_cast<std::size_t>(pick(0, static_cast<long>(names.size()) - 1))], "remove");
  }

  void damageOne() {
    std::vector<std::string> whole;
    for (const auto& n : rotatedNames()) {
      const SantaFile& f = files_[current_.at(n)];
      if (f.compressed && !f.damaged) whole.push_back(n);
    }
    if (whole.empty()) return wait();
    const std::string& name = whole[static_cast<std::size_t>(pick(0, static_cast<long>(whole.size()) - 1))];
    const std::string path = santaDir_ / name;
    const auto size = static_cast<long>(fs::file_size(path));
    const long keep = std::max(11L, size * pick(10, 90) / 100);
    fs::resize_file(path, static_cast<std::uintmax_t>(std::min(keep, size - 1)));
    SantaFile& f = files_[current_.at(name)];
    f.damaged = true;
    f.goneAt = op_;
    ++out_.damaged;
    say("cut " + name + " short, to " + std::to_string(std::min(keep, size - 1)) + " of " + std::to_string(size) +
        " bytes");
  }

  void rotateLogJson() {
    const std::string dir = prefsDir_ / "Tarnwick";
    if (!fs::exists(dir + "/log.json")) return wait();
    const bool create = has(logJsonRotate) && (!has(logJsonNocreate) || chance(50));
    for (long n = logJsonRotations_; n >= 1; --n) {
      fs::rename(dir + "/log.json." + std::to_string(n), dir + "/log.json." + std::to_string(n + 1));
    }
    fs::rename(dir + "/log.json", dir + "/log.json.1");
    ++logJsonRotations_;
    // Made only where the daemon has not made one already.
    if (create) {
      const int fd = ::open((dir + "/log.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    ++out_.logJsonRotations;
    say(std::string("rotate log.json") + (create ? ", new one created" : ", none created"));
  }

  void losePositionFiles() {
    const std::string dir = prefsDir_ / "Tarnwick";
    const bool both = chance(80);
    // The recent file is written once records are; before that the position file is the only one.
    const bool onlyOne = !fs::exists(dir + "/log.json.position.recent");
    fs::remove(dir + "/log.json.position");
    if (both) fs::remove(dir + "/log.json.position.recent");
    ++out_.positionLosses;
    // With no record anywhere the daemon cannot tell this from its very first start, which
    // reads from santa.log's end: what came before is not expected from it. A daemon just
    // started may not have read the position file yet.
    const bool noRecord = (both || onlyOne) && delivered().empty();
    if (noRecord) firstStartAgain_ = true;
    // A daemon that has not opened santa.log yet may make its start a first one now: where it
    // begins is settled once it has saved a position again.
    const bool notBegun = noRecord && daemon_ && fs::exists(santaLog_) &&
                          !testing::holdsOpen(daemon_->pid(), santaLog_) &&
                          testing::eventually([&] { return fs::exists(dir + "/log.json.position"); }, 30s);
    if (notBegun) skippedBelow_ = next_;
    std::string note;
    if (notBegun) {
      note = " (log.json holds no record, the daemon had not begun: its start may be a first one)";
    } else if (noRecord) {
      note = " (log.json holds no record: the next start is a first one)";
    }
    say(std::string(both ? "remove both position files" : "remove log.json.position") + note);
  }

  void killDaemon() {
    endDaemon(SIGKILL);
    ++out_.kills;
    say("kill -9");
  }
  void stopDaemon() {
    endDaemon(SIGTERM);
    ++out_.stops;
    say("stop");
  }
  void start() {
    startDaemon();
    say("start");
  }

  // Which events log.json and its rotated files hold, and how often; lines that are no record
  // of ours are counted apart.
  std::map<long, int> delivered(long* foreign = nullptr, std::string* firstForeign = nullptr) const {
    std::map<long, int> counts;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(prefsDir_ / "Tarnwick", ec)) {
      const std::string name = entry.path().filename();
      if (name.rfind("log.json", 0) != 0 || name.find("position") != std::string::npos) continue;
      std::string content;
      try {
        content = readFile(entry.path());
      } catch (const std::exception&) {
        continue;  // renamed meanwhile
      }
      std::istringstream in(content);
      for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        const long n = j.is_object() && j.contains("pid") && j["pid"].is_number() ? j["pid"].get<long>() - 100000 : -1;
        if (n >= 0 && n < next_ && line == testing::record(numberedEvent(n))) {
          ++counts[n];
        } else if (foreign) {
          if ((*foreign)++ == 0 && firstForeign) *firstForeign = name + ": " + line.substr(0, 200);
        }
      }
    }
    return counts;
  }

  // The last operations, then the oracle.
  void finish() {
    upBefore_ = daemon_ != nullptr;
    finishLine();
    noteInodes();
    if (!daemon_) startDaemon();
    // One more event, which must arrive whatever happened before it.
    appendText(santaLog_, santaLine(numberedEvent(next_)) + "\n");
    santaLogFile().events.push_back(next_++);
    say("start if down, append event " + std::to_string(next_ - 1) + ", wait until nothing more arrives");

    std::set<long> held;
    for (const auto& [name, index] : current_) {
      if (!files_[index].damaged) held.insert(files_[index].events.begin(), files_[index].events.end());
    }
    // Until every event held has arrived, or nothing more has for longer than it takes to give
    // up on a damaged .gz (a few failed passes, 5 s apart).
    const auto quiet = underAsan ? 40s : 20s;
    auto lastChange = Clock::now();
    std::size_t seen = 0;
    for (;;) {
      const auto counts = delivered();
      if (std::all_of(held.begin(), held.end(), [&](long n) { return counts.count(n) != 0; })) break;
      if (counts.size() != seen) {
        seen = counts.size();
        lastChange = Clock::now();
      } else if (Clock::now() - lastChange > quiet) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1500ms);  // anything written twice comes within a poll
    ++op_;
    endDaemon(SIGTERM);
    judge(held);
  }

  // The files as they are on disk must be what the model says: else the harness is wrong.
  void checkModel() {
    for (const auto& [name, index] : current_) {
      const SantaFile& f = files_[index];
      std::string text = readFile(santaDir_ / name);
      if (f.compressed) {
        const Inflated inflated = gunzip(text);
        if (inflated.whole == f.damaged) throw std::logic_error(name + ": damaged is not what the model says");
        if (f.damaged) continue;
        text = inflated.text;
      }
      std::vector<long> events;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        if (in.eof()) break;  // an unfinished last line
        if (const auto n = eventOfSantaLine(line)) events.push_back(*n);
      }
      if (events != f.events) {
        throw std::logic_error(name + " does not hold the events the model says: " + std::to_string(events.size()) +
                               " events, not " + std::to_string(f.events.size()));
      }
    }
  }

  void judge(const std::set<long>& held) {
    checkModel();
    std::string firstForeign;
    const auto counts = delivered(&out_.foreign, &firstForeign);
    out_.events = next_;
    out_.held = static_cast<long>(held.size());
    out_.ops = static_cast<long>(ops_);
    std::ostringstream problems;
    if (out_.foreign > 0)
      problems << out_.foreign << " lines that are no record of an event, first: " << firstForeign << "\n";
    // Where each event not held any more was: the removed or damaged files that held it.
    std::map<long, std::vector<std::size_t>> wasIn;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].removed || files_[i].damaged) {
        for (long n : files_[i].events) wasIn[n].push_back(i);
      }
    }
    for (long n = 0; n < next_; ++n) {
      const int count = counts.count(n) ? counts.at(n) : 0;
      if (count == 0 && n < skippedBelow_) {
        ++out_.skipped;
        continue;
      }
      if (count > 1) {
        if (out_.doubled++ == 0) problems << "event " << n << " written " << count << " times\n";
      }
      if (held.count(n)) {
        if (count == 0 && out_.lost++ == 0)
          problems << "event " << n << " is in santa.log's files but not in log.json\n";
        continue;
      }
      ++out_.gone;
      if (count > 0) continue;
      bool said = false;
      for (std::size_t i : wasIn[n])
        said = said || lossSaid(files_[i]) || lostAfterLastRecordSaid(files_[i], n, counts);
      if (said) {
        ++out_.loggedLost;
      } else if (out_.unloggedLost++ == 0) {
        std::string names;
        for (std::size_t i : wasIn[n])
          names += " " + files_[i].name() + (files_[i].damaged ? " (damaged)" : " (removed)");
        problems << "event " << n << " was lost with" << (names.empty() ? " no file known to the model" : names)
                 << " and no line of the daemon says so\n";
      }
    }
    out_.firstProblem = problems.str();
  }

  // Both position files lost and the file of log.json's last record removed: the daemon cannot
  // name that file, and says that the lines after that record in its file are lost. Event `n`
  // is one of them when an earlier event of the same file was delivered.
  bool lostAfterLastRecordSaid(const SantaFile& f, long n, const std::map<long, int>& counts) const {
    const bool earlierDelivered =
        std::any_of(f.events.begin(), f.events.end(), [&](long m) { return m < n && counts.count(m); });
    if (!earlierDelivered) return false;
    for (const DaemonRun& run : runs_) {
      if (run.endOp < f.goneAt) continue;
      for (const std::string& line : run.lines) {
        if (line.find("holds its last record: the lines after it in its file are lost") != std::string::npos)
          return true;
      }
    }
    return false;
  }

  // A line of a daemon that lived through the file's loss, or later, says that lines of it
  // were lost: under a name it had (with or without its compression suffix), or by its inode.
  bool lossSaid(const SantaFile& f) const {
    std::vector<std::string> names;
    for (const std::string& name : f.names) {
      names.push_back(name);
      if (name.ends_with(".gz")) names.push_back(name.substr(0, name.size() - 3));
    }
    for (ino_t inode : f.inodes) names.push_back("inode " + std::to_string(inode));
    if (f.copiedFrom) names.push_back("inode " + std::to_string(*f.copiedFrom));
    for (const DaemonRun& run : runs_) {
      if (run.endOp < f.goneAt) continue;
      for (const std::string& line : run.lines) {
        if (line.find("lost") == std::string::npos) continue;
        if (f.copiedFrom && line.find("/santa.log was truncated or rewritten in place") != std::string::npos)
          return true;
        for (const std::string& name : names) {
          for (auto at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
            const std::size_t end = at + name.size();
            const bool before = at == 0 || line[at - 1] == '/' || line[at - 1] == ' ' || line[at - 1] == '(';
            const bool after = end == line.size() || std::string(" :,;)'\"").find(line[end]) != std::string::npos;
            if (before && after) return true;
          }
        }
      }
    }
    return false;
  }

 public:
  // Copies santa.log's directory and the daemon's to a directory that stays, for a closer look.
  std::string keepFiles() const {
    char dir[] = "/tmp/tarnwick-gen-failure.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return "(not kept)";
    std::error_code ignored;
    fs::copy(santaDir_.path(), fs::path(dir) / "santa", fs::copy_options::recursive, ignored);
    fs::copy(prefsDir_.path(), fs::path(dir) / "prefs", fs::copy_options::recursive, ignored);
    return dir;
  }

  // Everything the daemons said, each run headed by the operation it started at.
  std::string daemonLines() const {
    std::string out;
    for (const DaemonRun& run : runs_) {
      out += "  daemon started at operation " + std::to_string(run.startOp) + ", ended at " +
             std::to_string(run.endOp) + ":\n";
      for (const auto& l : run.lines) {
        if (l.rfind("<7>", 0) != 0) out += "    " + l + "\n";
      }
    }
    return out;
  }

 private:
  Kinds kinds_;
  std::size_t ops_;
  std::mt19937_64 rng_;
  std::size_t op_ = 0;
  bool upBefore_ = true;  // whether the daemon ran when the operation began

  TempDir santaDir_{"tarnwick-gen-santa"};
  TempDir prefsDir_{"tarnwick-gen-prefs"};
  std::string santaLog_ = santaDir_ / "santa.log";
  std::unique_ptr<Sandbox> daemon_;
  std::vector<DaemonRun> runs_;

  std::vector<SantaFile> files_;
  std::map<std::string, std::size_t> current_;  // name in the directory -> file
  long next_ = 0;                               // the next event's number
  std::string pending_;                         // the unwritten end of a half line
  std::optional<long> pendingEvent_;
  bool numbered_ = true;
  long numberedFrom_ = 0;
  long datedCount_ = 0;
  // The numbered places of removed files, as later shifts move them.
  struct Gap {
    std::size_t file;
    long number;
  };
  std::vector<Gap> gaps_;
  long logJsonRotations_ = 0;
  bool firstStartAgain_ = false;
  long skippedBelow_ = 0;  // events before a first start again, which it may skip
  Outcome out_;
};

std::string summary(std::uint64_t seed, const Kinds& kinds, const Outcome& o) {
  std::ostringstream out;
  out << "generative: seed " << seed << ", kinds " << kindList(kinds) << ": " << o.ops << " operations, " << o.events
      << " events (" << o.held << " still in santa.log's files, " << o.gone << " gone with removed or damaged files), "
      << o.kills << " kills, " << o.stops << " stops, " << o.rotations << " rotations, " << o.compressions
      << " compressions, " << o.removals << " removals, " << o.damaged << " damaged, " << o.logJsonRotations
      << " log.json rotations, " << o.positionLosses << " position losses, " << o.halfLines << " half lines: lost "
      << o.lost << ", doubled " << o.doubled << ", unlogged lost " << o.unloggedLost << ", logged lost " << o.loggedLost
      << ", foreign " << o.foreign << ", skipped by a first start again " << o.skipped
      << (o.failed() ? ": FAILED" : ": ok");
  return out.str();
}

// Runs one seed, prints its summary, and on failure the sequence, the daemon's lines and
// (when asked) the shortest failing prefix found.
bool runSeed(std::uint64_t seed, const Kinds& kinds, std::size_t ops) {
  Sequence sequence(seed, kinds, ops);
  const Outcome o = sequence.run();
  std::cout << summary(seed, kinds, o) << std::endl;
  if (!o.failed()) return true;
  std::ostringstream report;
  report << "seed " << seed << " (kinds " << kindList(kinds) << ", " << ops << " operations) failed:\n"
         << o.firstProblem << "sequence:\n";
  for (const auto& s : o.sequence) report << "  " << s << "\n";
  report << "the daemon's lines (debug left out):\n" << sequence.daemonLines();
  report << "files kept in " << sequence.keepFiles() << "\n";
  if (envText("TARNWICK_GEN_SHRINK") == "1") {
    // The shortest prefix that still fails, by bisection; the daemon's timing may hide a
    // failure in one try, so this is the shortest found, not the shortest there is.
    std::size_t low = 1, high = ops;
    Outcome shortest = o;
    while (low < high) {
      const std::size_t mid = (low + high) / 2;
      Sequence trial(seed, kinds, mid);
      const Outcome t = trial.run();
      if (t.failed()) {
        high = mid;
        shortest = t;
      } else {
        low = mid + 1;
      }
    }
    report << "shortest failing prefix found: " << high << " operations, lost " << shortest.lost << ", doubled "
           << shortest.doubled << ", unlogged lost " << shortest.unloggedLost << ":\n"
           << shortest.firstProblem;
    for (const auto& s : shortest.sequence) report << "  " << s << "\n";
  }
  std::cout << report.str() << std::endl;
  ADD_FAILURE() << report.str();
  return false;
}

std::size_t opsPerSequence() { return static_cast<std::size_t>(std::stoul(envText("TARNWICK_GEN_OPS", "60"))); }

class GenerativeExactlyOnce : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the daemon's sandbox";
  }
};

// A few fixed seeds, each with the kinds of operation that the worker passes today.
TEST_P(GenerativeExactlyOnce, EveryEventHeldArrivesOnceAndEveryLossIsSaid) {
  runSeed(GetParam(), ciKinds(), opsPerSequence());
}

INSTANTIATE_TEST_SUITE_P(Seeds, GenerativeExactlyOnce, ::testing::Values(20261218u, 7u, 1234u),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

// The seeds and kinds the environment names; bench/generative runs it
// (--gtest_also_run_disabled_tests).
TEST(GenerativeFromEnvironment, DISABLED_SeedsAndKindsFromTheEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the daemon's sandbox";
  const std::string seeds = envText("TARNWICK_GEN_SEEDS");
  if (seeds.empty()) GTEST_SKIP() << "TARNWICK_GEN_SEEDS names no seeds";
  const Kinds kinds = parseKinds(envText("TARNWICK_GEN_KINDS", "ci"));
  for (std::uint64_t seed : parseSeeds(seeds)) runSeed(seed, kinds, opsPerSequence());
}

}  // namespace
}  // namespace tarnwick
