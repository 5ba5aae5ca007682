// org.freedesktop.LogControl1 on a private dbus-daemon, called with busctl as systemctl
// service-log-level calls it (Get and Set of org.freedesktop.DBus.Properties): root reads
// and changes the system log's level and target; anyone else is refused, by the project's
// bus policy and, where a policy lets them through, by the daemon's own check.
#include "platform/log_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/memory_log_sink.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

using platform::LogLevel;
using ::testing::HasSubstr;
using testing::PrivateBus;
using testing::runTool;
using testing::TempDir;

// Must equal the name in the policy files the tests load, since those decide who may own it and
// send to it.
constexpr const char* service = "com.brenmoor.TarnwickHelper";

// A system log sink that records its settings only.
class SettingsOnlySink : public platform::SystemLogSink {
 public:
  // Relies on LogLevel values growing with severity: a higher threshold lets fewer lines through.
  bool isEnabled(LogLevel level) const override { return level >= threshold_; }
  void emit(LogLevel, std::string_view, const platform::LogPlace&) override {}
  LogLevel threshold() const override { return threshold_; }
  void setThreshold(LogLevel level) override { threshold_ = level; }
  platform::LogTarget target() const override { return target_; }
  void setTarget(platform::LogTarget target) override {
    // Throws before storing, so a refused target leaves the old one in place. The text travels
    // back to the bus caller, where the target test looks for it.
    if (target == platform::LogTarget::journal && !journal) throw std::invalid_argument("no journal runs here");
    target_ = target;
  }

  // Cleared by a test to act as a host without a journal.
  bool journal = true;

 private:
  // Atomic because the bus thread changes these settings while the test thread reads them.
  std::atomic<LogLevel> threshold_{LogLevel::info};
  std::atomic<platform::LogTarget> target_{platform::LogTarget::journal};
};

// The daemon's side: a connection that owns the name and serves LogControl1, processed on a
// thread of its own, with a second connection for asking who a sender is.
class Served {
 public:
  // Connects, exports and takes the name before the thread starts, so from then on that thread
  // alone uses both connections until the destructor joins it. The export is handed the address of
  // exported_, and two lambdas capture this, so the object has to stay where it was built.
  Served(const std::string& address, platform::LogControl& control) {
    bus_ = open(address);
    lookup_ = open(address);
    exported_.control = &control;
    // Asks over the second connection, which keeps the lookup apart from the connection whose
    // request is being answered.
    exported_.senderIsRoot = [this](const char* sender) { return platform::senderIsRootPerBusDaemon(lookup_, sender); };
    // Exported before the name is requested, so whoever sees the name owned also finds the object.
    // With flags 0 the request fails if the name already has an owner, instead of queueing for it.
    if (platform::exportLogControl(bus_, exported_, &slot_) < 0 || sd_bus_request_name(bus_, service, 0) < 0) {
      throw std::runtime_error("cannot serve LogControl1");
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        // A result of 0 means nothing was pending, so the loop sleeps until traffic arrives or
        // 50,000 microseconds pass. That limit is how it comes to notice stop_ on a silent bus;
        // after a handled message it goes round again at once.
        if (sd_bus_process(bus_, nullptr) == 0) sd_bus_wait(bus_, 50'000);
      }
    });
  }
  // The thread must be joined before anything is released, since it may be inside sd_bus_process.
  // The slot goes before the connection it is registered on.
  ~Served() {
    stop_ = true;
    thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(lookup_);
    sd_bus_flush_close_unref(bus_);
  }

 private:
  static sd_bus* open(const std::string& address) {
    sd_bus* bus = nullptr;
    // The address has to be set before the start. Being a bus client makes sd-bus send the Hello
    // call, through which the daemon assigns the unique name, such as :1.5, that senders are known
    // by.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      throw std::runtime_error("cannot connect to " + address);
    }
    return bus;
  }

  sd_bus* bus_ = nullptr;
  sd_bus* lookup_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  platform::LogControlExport exported_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class LogControlOnTheBus : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so serve is not reached without root.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the name and to call as another user";
  }

  // Starts the bus with these policy files and serves the control on it.
  void serve(const std::vector<std::string>& policies) {
    // The daemon must be running before Served connects, as its constructor throws if it cannot.
    bus = std::make_unique<PrivateBus>(work.path(), policies);
    bus->start();
    served = std::make_unique<Served>(bus->address(), control);
  }

  // busctl get-property / set-property as root, or as nobody.
  testing::ToolResult busctl(bool asRoot, const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    // setpriv drops to user and group 65534 and then runs the tool. Clearing the supplementary
    // groups keeps root's memberships from counting in the bus policy.
    if (!asRoot) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {"busctl", "--address=" + bus->address()});
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv);
  }
  testing::ToolResult get(bool asRoot, const std::string& property) {
    return busctl(asRoot, {"get-property", service, platform::logControlPath, platform::logControlInterface, property});
  }
  testing::ToolResult set(bool asRoot, const std::string& property, const std::string& value) {
    // busctl wants the type in front of the value; "s" is a string. Reads print it the same way,
    // as in s "info".
    return busctl(asRoot, {"set-property", service, platform::logControlPath, platform::logControlInterface, property,
                           "s", value});
  }
  // A Properties call as nobody, with dbus-send, which prints the error's own text.
  testing::ToolResult propertiesAsNobody(const std::string& method, const std::vector<std::string>& args) {
    // The interface name is the first argument of Get, GetAll and Set alike, so it is fixed here
    // and callers add just what follows.
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     "dbus-send",
                                     "--bus=" + bus->address(),
                                     "--print-reply",
                                     std::string("--dest=") + service,
                                     platform::logControlPath,
                                     "org.freedesktop.DBus.Properties." + method,
                                     std::string("string:") + platform::logControlInterface};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv);
  }
  // Both writes ask for something other than the sink's initial info and journal, so one that
  // slipped through would show in the settings.
  std::vector<testing::ToolResult> everyUseAsNobody() {
    return {propertiesAsNobody("Get", {"string:LogLevel"}), propertiesAsNobody("Get", {"string:SyslogIdentifier"}),
            propertiesAsNobody("GetAll", {}), propertiesAsNobody("Set", {"string:LogLevel", "variant:string:debug"}),
            propertiesAsNobody("Set", {"string:LogTarget", "variant:string:console"})};
  }

  // The order of these members matters, as they are destroyed from the bottom up: the served
  // connections close first, then the bus, and the control and sink they use go later.
  TempDir work{"tarnwick-log-control"};
  SettingsOnlySink sink;
  platform::LogControl control{sink, "TarnwickHelper"};
  testing::ScopedLogCapture log;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<Served> served;
};

TEST_F(LogControlOnTheBus, RootReadsAndChangesTheLevelAsSystemctlDoes) {
  serve({TARNWICK_SOURCE_DIR "/packaging/com.brenmoor.TarnwickHelper.conf"});
  EXPECT_EQ(get(true, "LogLevel").output, "s \"info\"\n");
  EXPECT_EQ(get(true, "LogTarget").output, "s \"journal\"\n");
  EXPECT_EQ(get(true, "SyslogIdentifier").output, "s \"TarnwickHelper\"\n");

  struct Case {
    const char* level;
    LogLevel threshold;
  };
  // notice, warning and err share one threshold in the sink, yet each reads back as the name that
  // was set, so the control has to remember the name itself. The row of debug first produces the
  // change from info looked for in the log; debug last is the value the refused names must leave
  // untouched.
  for (const Case& c : std::vector<Case>{{"debug", LogLevel::debug},
                                         {"info", LogLevel::info},
                                         {"notice", LogLevel::error},
                                         {"warning", LogLevel::error},
                                         {"err", LogLevel::error},
                                         {"debug", LogLevel::debug}}) {
    const auto result = set(true, "LogLevel", c.level);
    EXPECT_EQ(result.exitCode, 0) << c.level << ": " << result.output;
    EXPECT_EQ(get(true, "LogLevel").output, std::string("s \"") + c.level + "\"\n");
    EXPECT_EQ(sink.threshold(), c.threshold) << c.level;
  }
  // Error lines are always kept, and only syslog's names are taken.
  for (const char* level : {"crit", "alert", "emerg", "DEBUG", "7", ""}) {
    const auto result = set(true, "LogLevel", level);
    EXPECT_NE(result.exitCode, 0) << level;
    EXPECT_THAT(result.output, HasSubstr("is not one of err, warning, notice, info, debug")) << level;
    EXPECT_EQ(sink.threshold(), LogLevel::debug) << level;
  }
  // Each change is logged with who made it.
  EXPECT_THAT(
      log->messages(LogLevel::info),
      ::testing::Contains(::testing::MatchesRegex("Log level changed from info to debug by :1\\.[0-9]+ \\(root\\)")));
}

TEST_F(LogControlOnTheBus, TheTargetIsTheJournalOrStandardError) {
  // Both lines come before serve, so the control starts out on a host without a journal and
  // already on the console.
  sink.journal = false;
  sink.setTarget(platform::LogTarget::console);
  serve({TARNWICK_SOURCE_DIR "/packaging/com.brenmoor.TarnwickHelper.conf"});
  EXPECT_EQ(get(true, "LogTarget").output, "s \"console\"\n");
  const auto noJournal = set(true, "LogTarget", "journal");
  EXPECT_NE(noJournal.exitCode, 0);
  EXPECT_THAT(noJournal.output, HasSubstr("no journal runs here"));
  // Unlike an explicit journal, auto succeeds here by settling for the console. Once a journal
  // exists, the same word selects it, as checked further down.
  EXPECT_EQ(set(true, "LogTarget", "auto").exitCode, 0);
  EXPECT_EQ(sink.target(), platform::LogTarget::console);

  sink.journal = true;
  EXPECT_EQ(set(true, "LogTarget", "auto").exitCode, 0);
  EXPECT_EQ(get(true, "LogTarget").output, "s \"journal\"\n");
  EXPECT_EQ(set(true, "LogTarget", "console").exitCode, 0);
  EXPECT_EQ(sink.target(), platform::LogTarget::console);
  for (const char* target : {"kmsg", "syslog", "null", "journal-or-kmsg"}) {
    EXPECT_THAT(set(true, "LogTarget", target).output, HasSubstr("is not one of journal, console, auto")) << target;
  }
  // Still the console set before the loop: unknown names changed nothing.
  EXPECT_EQ(sink.target(), platform::LogTarget::console);
}

// The project's policy lets only root send to the interface: the bus daemon refuses others.
TEST_F(LogControlOnTheBus, TheBusPolicyRefusesAnyoneButRoot) {
  serve({TARNWICK_SOURCE_DIR "/packaging/com.brenmoor.TarnwickHelper.conf"});
  for (const auto& result : everyUseAsNobody()) {
    EXPECT_NE(result.exitCode, 0) << result.output;
    // This wording is the bus daemon's own, which shows that the call was stopped before it
    // reached Served.
    EXPECT_THAT(result.output, HasSubstr("org.freedesktop.DBus.Error.AccessDenied: Rejected send message"));
  }
  EXPECT_EQ(sink.threshold(), LogLevel::info);
}

// Were a policy to let others through (a local addition, another bus daemon's reading of
// it), the daemon refuses them itself: reads, writes and the whole property list alike.
TEST_F(LogControlOnTheBus, TheDaemonRefusesAnyoneButRootItself) {
  // Root may own the name and everybody may send to it, so the bus lets these calls pass and the
  // check through senderIsRoot has to refuse them.
  testing::writeFile(work / "open.conf",
                     R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root"><allow own="com.brenmoor.TarnwickHelper"/></policy>
  <policy context="default"><allow send_destination="com.brenmoor.TarnwickHelper"/></policy>
</busconfig>
)",
                     0644);
  serve({work / "open.conf"});
  for (const auto& result : everyUseAsNobody()) {
    EXPECT_NE(result.exitCode, 0) << result.output;
    // The text differs from the bus daemon's "Rejected send message", which tells the two refusals
    // apart.
    EXPECT_THAT(result.output, HasSubstr("org.freedesktop.DBus.Error.AccessDenied: Only root may use "
                                         "org.freedesktop.LogControl1."));
  }
  EXPECT_EQ(sink.threshold(), LogLevel::info);
  EXPECT_EQ(sink.target(), platform::LogTarget::journal);
  // Root still gets an answer under the same policy, so the refusals depended on who was calling.
  EXPECT_EQ(get(true, "LogLevel").output, "s \"info\"\n");
}

}  // namespace
}  // namespace tarnwick
