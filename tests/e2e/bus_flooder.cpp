// A hostile (or merely busy) client of the service, for flood tests and the flood bench:
//
//   bus-flooder flood ADDRESS [options]
//     opens connections (up to --connections, fewer when the bus refuses more) and on
//     each writes calls without ever reading what comes back:
//       --connections N   connections to open (default 1)
//       --calls N         calls per connection; 0 sends until --seconds pass (default 1)
//       --size BYTES      bytes of the policy text of each SaveFileAccessPolicy (default 16)
//       --no-reply        flag the calls as expecting no answer
//       --slow-first      first call on each connection is IsSantaProfileInstalled
//       --seconds S       stay connected this long after the last call (default 10)
//     prints "connections N", "calls N", "bytes N" and, when the bus refused a
//     connection, "refused-connection REASON".
//
//   bus-flooder probe ADDRESS [--count N] [--interval MS] [--timeout MS]
//     every interval, connects afresh and calls SaveFileAccessPolicy("probe"); prints
//     one line per call ("probe MS ANSWER[: MESSAGE]", ANSWER "true", "false" or the error's
//     name; a call the bus daemon turned away for the daemon's full queue is made again, up
//     to 50 times), and then "probe-bus-queue-full N", "probe-max MS", "probe-median MS" and
//     "probe-answers ANSWER=COUNT...".
//
// The flood writes its calls as raw D-Bus messages on the socket that sd-bus opened and
// authenticated: sd-bus would read the answers while it writes, and these clients must not.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/product.h"

// Run setgid, the flooder cannot be traced by LeakSanitizer at exit, which then aborts and
// buries the summary line; its leaks are not what the flood tests look at.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* service = tarnwick::testing::busName;
constexpr const char* objectPath = tarnwick::testing::objectPath;
constexpr const char* interface = tarnwick::testing::interfaceName;

struct Options {
  std::string mode;
  std::string address;
  long connections = 1;
  long calls = 1;
  long size = 16;
  bool noReply = false;
  bool slowFirst = false;
  long seconds = 10;
  long count = 10;
  long intervalMs = 500;
  long timeoutMs = 30000;
};

// A method call as D-Bus wire bytes (little endian), with one string argument or none.
std::string methodCall(std::uint32_t serial, const char* member, const std::string* arg, bool noReply) {
  std::string m;
  auto align = [&m](std::size_t n) {
    while (m.size() % n) m += '\0';
  };
  auto u32 = [&](std::uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) m += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto field = [&](char code, char type, const std::string& value) {
    align(8);
    m += code;
    m += '\1';
    m += type;
    m += '\0';
    if (type == 'g') {
      m += static_cast<char>(value.size());
    } else {
      u32(static_cast<std::uint32_t>(value.size()));
    }
    m += value;
    m += '\0';
  };
  const std::uint32_t bodyLength = arg ? static_cast<std::uint32_t>(4 + arg->size() + 1) : 0;
  m += 'l';
  m += '\1';                                // method call
  m += static_cast<char>(noReply ? 1 : 0);  // NO_REPLY_EXPECTED
  m += '\1';                                // protocol version
  u32(bodyLength);
  u32(serial);
  const std::size_t lengthAt = m.size();
  u32(0);
  const std::size_t fieldsStart = m.size();
  field(1, 'o', objectPath);
  field(2, 's', interface);
  field(3, 's', member);
  field(6, 's', service);
  if (arg) field(8, 'g', "s");
  const auto length = static_cast<std::uint32_t>(m.size() - fieldsStart);
  for (int i = 0; i < 4; ++i) m[lengthAt + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  align(8);
  if (arg) {
    u32(static_cast<std::uint32_t>(arg->size()));
    m += *arg;
    m += '\0';
  }
  return m;
}

// Connects, authenticates and says Hello; nullptr with the reason when the bus refuses.
sd_bus* connect(const std::string& address, std::string& reason) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  const char* unique = nullptr;
  if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
  if (r < 0) {
    reason = std::strerror(-r);
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// One flooding connection: the bytes it still has to write.
struct Writer {
  sd_bus* bus = nullptr;
  int fd = -1;
  std::string pending;
  std::size_t offset = 0;
  long sent = 0;
  std::uint32_t serial = 1000;
};

int flood(const Options& o) {
  const std::string policy(static_cast<std::size_t>(o.size), 'x');
  std::vector<Writer> writers;
  std::string refusal;
  for (long i = 0; i < o.connections; ++i) {
    sd_bus* bus = connect(o.address, refusal);
    if (!bus) break;
    Writer w;
    w.bus = bus;
    w.fd = sd_bus_get_fd(bus);
    ::fcntl(w.fd, F_SETFL, ::fcntl(w.fd, F_GETFL) | O_NONBLOCK);
    writers.push_back(std::move(w));
  }
  std::printf("connections %zu\n", writers.size());
  if (!refusal.empty()) std::printf("refused-connection %s\n", refusal.c_str());
  std::fflush(stdout);

  const auto until = Clock::now() + std::chrono::seconds(o.seconds);
  long calls = 0;
  long long bytes = 0;
  auto wantMore = [&](const Writer& w) { return o.calls == 0 ? Clock::now() < until : w.sent < o.calls; };
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Writer*> who;
    for (auto& w : writers) {
      if (w.fd < 0) continue;
      if (w.offset == w.pending.size() && wantMore(w)) {
        const bool slow = o.slowFirst && w.sent == 0;
        w.pending = slow ? methodCall(w.serial++, "IsSantaProfileInstalled", nullptr, false)
                         : methodCall(w.serial++, "SaveFileAccessPolicy", &policy, o.noReply);
        w.offset = 0;
        ++w.sent;
        ++calls;
        bytes += static_cast<long long>(w.pending.size());
      }
      if (w.offset < w.pending.size()) {
        fds.push_back({w.fd, POLLOUT, 0});
        who.push_back(&w);
      }
    }
    if (fds.empty()) break;
    const int ready = ::poll(fds.data(), fds.size(), 200);
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Writer& w = *who[i];
      if (fds[i].revents & (POLLERR | POLLHUP)) {
        w.fd = -1;  // the bus dropped the connection
        continue;
      }
      if (!(fds[i].revents & POLLOUT)) continue;
      const ssize_t n = ::write(w.fd, w.pending.data() + w.offset, w.pending.size() - w.offset);
      if (n > 0) w.offset += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) w.fd = -1;
    }
    if (o.calls == 0 && Clock::now() >= until) {
      bool busy = false;
      for (auto& w : writers) busy |= w.fd >= 0 && w.offset < w.pending.size();
      if (!busy) break;
    }
  }
  long dropped = 0;
  for (auto& w : writers) dropped += w.fd < 0;
  std::printf("calls %ld\nbytes %lld\ndisconnected %ld\n", calls, bytes, dropped);
  std::fflush(stdout);
  if (o.calls != 0) std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  for (auto& w : writers) sd_bus_close_unref(w.bus);
  return 0;
}

// One SaveFileAccessPolicy("probe") on a connection of its own: the answer, and the error's
// message when there is one.
std::pair<std::string, std::string> probeOnce(const Options& o) {
  std::string reason;
  sd_bus* bus = connect(o.address, reason);
  if (!bus) return {"no-connection:" + reason, ""};
  std::string answer;
  sd_bus_error error{};
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, service, objectPath, interface, "SaveFileAccessPolicy");
  if (r >= 0) r = sd_bus_message_append(call, "s", "probe");
  if (r >= 0) r = sd_bus_call(bus, call, static_cast<std::uint64_t>(o.timeoutMs) * 1000, &error, &reply);
  sd_bus_message_unref(call);
  if (r >= 0) {
    int value = 0;
    sd_bus_message_read(reply, "b", &value);
    answer = value ? "true" : "false";
  } else {
    answer = sd_bus_error_is_set(&error) ? error.name : std::strerror(-r);
    if (sd_bus_error_is_set(&error) && error.message) reason = error.message;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return {answer, reason};
}

int probe(const Options& o) {
  std::vector<double> latencies;
  std::map<std::string, int> answers;
  long busQueueFull = 0;
  for (long i = 0; i < o.count; ++i) {
    const auto start = Clock::now();
    auto [answer, reason] = probeOnce(o);
    // The bus daemon's own back-pressure, before the daemon saw the call: while a flood fills
    // the daemon's queue in the bus daemon faster than it is read, a client is told to come
    // again, and does.
    for (int again = 0; again < 50 && reason.find("destination has a full message queue") != std::string::npos;
         ++again) {
      ++busQueueFull;
      std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
      std::tie(answer, reason) = probeOnce(o);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    latencies.push_back(ms);
    ++answers[answer];
    std::printf("probe %.1f %s%s%s\n", ms, answer.c_str(), reason.empty() ? "" : ": ", reason.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
  }
  std::printf("probe-bus-queue-full %ld\n", busQueueFull);
  std::sort(latencies.begin(), latencies.end());
  std::printf("probe-max %.1f\nprobe-median %.1f\nprobe-answers", latencies.empty() ? 0.0 : latencies.back(),
              latencies.empty() ? 0.0 : latencies[latencies.size() / 2]);
  for (const auto& [a, n] : answers) std::printf(" %s=%d", a.c_str(), n);
  std::printf("\n");
  // Out before anything at exit (a sanitizer's report in a setgid build) can stop it.
  std::fflush(stdout);
  return 0;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bus-flooder flood ADDRESS [--connections N] [--calls N] [--size BYTES] [--no-reply]\n"
               "                   [--slow-first] [--seconds S]\n"
               "       bus-flooder probe ADDRESS [--count N] [--interval MS] [--timeout MS]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) usage();
  Options o;
  o.mode = argv[1];
  o.address = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&]() -> long {
      if (i + 1 >= argc) usage();
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (a == "--connections")
      o.connections = number();
    else if (a == "--calls")
      o.calls = number();
    else if (a == "--size")
      o.size = number();
    else if (a == "--no-reply")
      o.noReply = true;
    else if (a == "--slow-first")
      o.slowFirst = true;
    else if (a == "--seconds")
      o.seconds = number();
    else if (a == "--count")
      o.count = number();
    else if (a == "--interval")
      o.intervalMs = number();
    else if (a == "--timeout")
      o.timeoutMs = number();
    else
      usage();
  }
  if (o.mode == "flood") return flood(o);
  if (o.mode == "probe") return probe(o);
  usage();
}
