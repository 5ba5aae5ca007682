// The real daemon (its admit-all test build) in a private mount namespace, on a private
// system-like bus that carries the project's policy file, called by real bus clients:
// busctl, gdbus and dbus-send. "/usr/bin/profiles" inside the namespace is a script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bus_client.h"
#include "tests/support/private_bus.h"
#include "tests/support/product.h"
#include "tests/support/sandbox.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BusClient;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using testing::PrivateBus;
using testing::readFile;
using testing::runTool;
using testing::Sandbox;
using testing::SandboxOptions;
using testing::TempDir;
using testing::ToolResult;
using testing::writeFile;

// These three address every method call the clients make on the daemon's own object. A bus client
// needs the name, the object path and the interface together; the signatures and arguments follow
// them in each call.
const std::string name = testing::busName;
const std::string path = "/com/brenmoor/TarnwickHelper";
const std::string iface = testing::interfaceName;

// The service's own lines in the daemon's standard error (the worker's are left out).
bool isServiceLine(const std::string& line) {
  // rfind with position 0 compares at the start of the line, so a prefix further in does not
  // count. "<3>Error" also fits the worker's "<3>Error processing logs: ...", which is why SetUp
  // creates santa.log: a missing one would add such a line to the exact lists below.
  for (const char* prefix :
       {"<7>ServiceDelegate", "<7>TarnwickService", "<7>Success writing", "<3>Error", "<7>checkSantaProfile: "}) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class ServiceE2E : public ::testing::Test {
 protected:
  ServiceE2E() : bus(reachableDirectory(tmp, "bus"), {testing::packagedBusPolicy()}) {}

  // Clients run as another user too: they must reach the bus socket.
  static std::string reachableDirectory(const TempDir& parent, const std::string& child) {
    ::chmod(parent.path().c_str(), 0755);
    fs::create_directories(parent / child);
    return parent / child;
  }

  // These directories are the sources of the /Library and /private binds, so they must be there
  // before startDaemon.
  void SetUp() override {
    fs::create_directories(tmp / "Library/Preferences");
    fs::create_directories(tmp / "private/var/db/santa");
    writeFile(tmp / "private/var/db/santa/santa.log", "");
  }

  // Starts the daemon; `profiles` is the body of the script standing in for
  // "/usr/bin/profiles", or empty for no such program.
  void startDaemon(const std::string& profiles, bool waitForName = true) {
    SandboxOptions options;
    // An empty file system over /usr/bin hides the host's programs. What a script may run is then
    // just the tools bound below, and without a profiles bind the program is really absent, even
    // on a host that has one.
    options.tmpfs.push_back({"/usr/bin"});
    for (const char* tool : {"sh", "ls", "sleep", "touch", "yes", "head", "cat"}) {
      // canonical follows links on the host, so the source is the real file, while the target
      // keeps the plain name that the scripts use. It throws if the host lacks the tool.
      options.binds.push_back(
          {fs::canonical(std::string("/usr/bin/") + tool).string(), std::string("/usr/bin/") + tool, true});
    }
    if (!profiles.empty()) {
      // The interpreter line and the execute permission are added here, so a case passes just the
      // shell text after it. The text should end in a line feed or be complete without one.
      writeFile(tmp / "profiles", "#!/bin/sh\n" + profiles, 0755);
      options.binds.push_back({tmp / "profiles", "/usr/bin/profiles", true});
    }
    options.binds.push_back({TARNWICK_BIN_DIR "/tarnwick-helper-admit-all", "/TarnwickHelper", true});
    options.binds.push_back({tmp / "Library", "/Library"});
    options.binds.push_back({tmp / "private", "/private"});
    // The directory is bound, not the socket in it. A socket created after the daemon has started
    // therefore still shows up inside, which NoBusYet depends on.
    options.binds.push_back({tmp / "bus", "/run/dbus"});
    // Under AddressSanitizer, freed memory is held back by default; keep that small so
    // that the daemon's resident size tells about leaks.
    options.environment.push_back("ASAN_OPTIONS=quarantine_size_mb=8:detect_leaks=0");
    daemon = std::make_unique<Sandbox>(options, std::vector<std::string>{"/TarnwickHelper"});
    // The name has an owner once "busctl status" succeeds, so calls made after this return find
    // the service. With no bus running this could not succeed, hence the switch. ASSERT_TRUE
    // leaves this function alone, not the calling test.
    if (waitForName) {
      ASSERT_TRUE(eventually([&] { return busctl({"status", name}).exitCode == 0; })) << stderrText();
    }
  }

  ToolResult busctl(std::vector<std::string> args) {
    std::vector<std::string> argv{"busctl", "--address=" + bus.address()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv);
  }
  // "s" is the D-Bus signature of the one string argument. busctl prints the answer as type and
  // value, so success reads "b true" and a line feed.
  ToolResult busctlSave(const std::string& policy) {
    return busctl({"call", name, path, iface, "SaveFileAccessPolicy", "s", policy});
  }
  ToolResult busctlIsInstalled() { return busctl({"call", name, path, iface, "IsSantaProfileInstalled"}); }
  // The same call as busctlIsInstalled, but as an argument list for BackgroundTool, for tests that
  // must act while the call is pending.
  std::vector<std::string> busctlIsInstalledCommand() {
    return {"busctl", "--address=" + bus.address(), "call", name, path, iface, "IsSantaProfileInstalled"};
  }

  // A snapshot of what has been captured so far, in the order it was logged. Log lines can arrive
  // after the client has its reply, so callers wait with eventually before they compare.
  std::vector<std::string> serviceLines() {
    auto lines = daemon->stderrLines();
    std::vector<std::string> out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), isServiceLine);
    return out;
  }
  std::string stderrText() {
    std::string text;
    // Failure messages call this too, so it must also work before a daemon exists; the text is
    // then empty.
    if (daemon) {
      for (const auto& l : daemon->stderrLines()) text += l + "\n";
    }
    return text;
  }
  // Compares whole lines, level prefix included; a line that merely begins with the text does not
  // count.
  bool logged(const std::string& line) {
    auto lines = daemon->stderrLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The host's view of /Library/Preferences/Tarnwick/FileAccessPolicy.plist, through the /Library
  // bind.
  std::string policyFile() { return tmp / "Library/Preferences/Tarnwick/FileAccessPolicy.plist"; }

  // The order of these three matters: members are destroyed from the last to the first, so the
  // sandbox goes before the bus, and both before the directory they use.
  TempDir tmp{"tarnwick-e2e-service"};
  PrivateBus bus;
  std::unique_ptr<Sandbox> daemon;

  void TearDown() override {
    if (daemon) {
      // Checked before stop, so a crash that the test body did not notice still fails the test. A
      // test in this fixture must therefore leave its daemon running.
      EXPECT_TRUE(daemon->running()) << "the daemon ended:\n" << stderrText();
      daemon->stop();
    }
    bus.stop();
  }

 public:
  void startBus() { bus.start(); }
};

// The usual case: the bus is up before the test body runs, so startDaemon can wait for the name.
class Service : public ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    startBus();
  }
};

TEST_F(Service, BothMethodsWithThreeDifferentClients) {
  startDaemon("echo 'ProfileIdentifier: com.google.santa.config'\n");
  // "e" with a combining acute, a flag and plain text: 4 characters in 12 bytes.
  const std::string policy = "e\xCC\x81\xF0\x9F\x87\xA9\xF0\x9F\x87\xAAok";

  EXPECT_EQ(busctlSave(policy).output, "b true\n");
  EXPECT_EQ(readFile(policyFile()), policy);

  // Each client prints a boolean in its own form: busctl "b true", gdbus the tuple "(true,)".
  // dbus-send adds a header line that varies, so there a substring is looked for.
  auto gdbus = runTool({"gdbus", "call", "--address", bus.address(), "--dest", name, "--object-path", path, "--method",
                        iface + ".IsSantaProfileInstalled"});
  EXPECT_EQ(gdbus.output, "(true,)\n");

  auto dbusSend = runTool({"dbus-send", "--bus=" + bus.address(), "--print-reply", "--dest=" + name, path,
                           iface + ".SaveFileAccessPolicy", "string:<plist/>\n"});
  EXPECT_EQ(dbusSend.exitCode, 0) << dbusSend.output;
  EXPECT_THAT(dbusSend.output, HasSubstr("boolean true"));
  // The new text is shorter than the first policy, so this also shows that nothing of the old
  // contents stays behind it.
  EXPECT_EQ(readFile(policyFile()), "<plist/>\n");

  // Three lines for the first save, four for the query and three for the second save make 10. "4
  // chars" counts the accented e, the flag, o and k; "9 chars" is the 8 of "<plist/>" and its line
  // feed. Each tool opens its own connection, hence three "listener fired" lines, and the polls in
  // startDaemon add none. A line feed in the tool's output is logged as a backslash and an n.
  ASSERT_TRUE(eventually([&] { return serviceLines().size() >= 10; })) << stderrText();
  EXPECT_THAT(
      serviceLines(),
      ElementsAre("<7>ServiceDelegate listener fired", "<7>TarnwickService saveFileAccessPolicy fired",
                  "<7>Success writing to file: 4 chars", "<7>ServiceDelegate listener fired",
                  "<7>TarnwickService isSantaProfileInstalled fired",
                  "<7>checkSantaProfile: ProfileIdentifier: com.google.santa.config\\n",
                  "<7>TarnwickService isSantaProfileInstalled returned true", "<7>ServiceDelegate listener fired",
                  "<7>TarnwickService saveFileAccessPolicy fired", "<7>Success writing to file: 9 chars"));
}

TEST_F(Service, PolicyFileLetsAnyoneCallButOnlyRootOwnTheName) {
  startDaemon("echo none\n");
  // setpriv changes both ids and drops the supplementary groups, so no group membership of root's
  // helps the client along.
  const std::vector<std::string> nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto asNobody = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = nobody;
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv);
  };
  const std::string address = "--address=" + bus.address();

  EXPECT_EQ(asNobody({"busctl", address, "call", name, path, iface, "SaveFileAccessPolicy", "s", "x"}).output,
            "b true\n");
  EXPECT_EQ(asNobody({"busctl", address, "call", name, path, "org.freedesktop.DBus.Peer", "Ping"}).exitCode, 0);
  // Introspection must be open to this user as well, and it shows the argument names and
  // directions a client sees. gdbus pads "in" to the width of "out", hence the two spaces in the
  // expected text.
  auto introspection =
      asNobody({"gdbus", "introspect", "--address", bus.address(), "--dest", name, "--object-path", path});
  EXPECT_THAT(introspection.output, HasSubstr("interface " + iface));
  EXPECT_THAT(introspection.output, HasSubstr("SaveFileAccessPolicy(in  s policy,"));
  EXPECT_THAT(introspection.output, HasSubstr("out b result);"));
  EXPECT_THAT(introspection.output, HasSubstr("IsSantaProfileInstalled(out b result);"));

  // Other interfaces of the name stay closed.
  auto properties =
      asNobody({"busctl", address, "call", name, path, "org.freedesktop.DBus.Properties", "GetAll", "s", iface});
  EXPECT_NE(properties.exitCode, 0);
  EXPECT_THAT(properties.output, HasSubstr("denied"));

  // Nor may anyone but root read or change the daemon's log settings.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"get-property", name, "/org/freedesktop/LogControl1", "org.freedesktop.LogControl1", "LogLevel"},
           {"set-property", name, "/org/freedesktop/LogControl1", "org.freedesktop.LogControl1", "LogLevel", "s",
            "info"}}) {
    // Reading and writing the property are tried separately; args[0] tells in a failure message
    // which of them got through.
    std::vector<std::string> argv{"busctl", address};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = asNobody(argv);
    EXPECT_NE(result.exitCode, 0) << args[0];
    EXPECT_THAT(result.output, HasSubstr("Access denied")) << args[0];
  }

  // A user other than root cannot take the name, not even once it is free.
  auto own = asNobody({"busctl", address, "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus", "RequestName", "su", name, "4"});
  // The daemon holds the name at this point. A request for a taken name normally gets a numeric
  // reply, not an error, so a failure that says "denied" comes from the policy and not from the
  // name being in use.
  EXPECT_NE(own.exitCode, 0);
  EXPECT_THAT(own.output, HasSubstr("denied"));
}

// What systemctl service-log-level does, on the running daemon: without a journal it shows
// each event's debug line; root turns them off and on again, and it goes on all the while.
TEST_F(Service, RootTurnsThePerEventLinesOffAndOnAtRunTime) {
  startDaemon("echo none\n");
  const std::string santaLog = tmp / "private/var/db/santa/santa.log";
  const std::string logJson = tmp / "Library/Preferences/Tarnwick/log.json";
  // A daemon's first start skips what santa.log already holds. An event appended before the worker
  // has reached the end could count as old and never be recorded.
  ASSERT_TRUE(eventually([&] { return testing::holdsOpenAtEnd(daemon->pid(), santaLog); })) << stderrText();
  const pid_t pid = daemon->pid();
  int events = 0;
  // Appends one file-access event; true once its record is in log.json.
  auto event = [&] {
    // The counter gives each event a path and a second of its own, so none is dropped as a repeat.
    // The first is "/Users/a/1.txt" at 07:08:11, the fifth "/Users/a/5.txt" at 07:08:15. The local
    // path hides the object path of the same name.
    const std::string path = "/Users/a/" + std::to_string(++events) + ".txt";
    std::ofstream(santaLog, std::ios::app)
        << "[2024-05-06T07:08:" << 10 + events << ".000Z] I santad: action=FILE_ACCESS|policy_version=v|policy_name=P"
        << "|path=" << path << "|access_type=OPEN|decision=DENIED|pid=1|ppid=1|process=cat|processpath=/bin/cat"
        << "|uid=0|user=root|gid=0|group=wheel\n";
    // Waits for the record, not for the debug line, so it works at either log level and shows that
    // recording goes on while the lines are off.
    return eventually([&] { return readFile(logJson).find(std::to_string(events) + ".txt") != std::string::npos; });
  };
  auto entryLines = [&] {
    auto lines = daemon->stderrLines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("<7>Log entry: ", 0) == 0; });
  };
  auto level = [&](const std::string& value) {
    return busctl(
        {"set-property", name, "/org/freedesktop/LogControl1", "org.freedesktop.LogControl1", "LogLevel", "s", value});
  };
  auto get = [&](const std::string& property) {
    return busctl({"get-property", name, "/org/freedesktop/LogControl1", "org.freedesktop.LogControl1", property})
        .output;
  };

  EXPECT_EQ(get("LogLevel"), "s \"debug\"\n");
  EXPECT_EQ(get("LogTarget"), "s \"console\"\n");
  EXPECT_EQ(get("SyslogIdentifier"), "s \"TarnwickHelper\"\n");
  ASSERT_TRUE(event());
  ASSERT_TRUE(eventually([&] { return entryLines() == 1; })) << stderrText();

  EXPECT_EQ(level("info").exitCode, 0);
  // The new level is confirmed in the log before more events are sent. The line ends in the
  // caller's unique bus name, whose number differs from run to run, so the match stops after
  // ":1.".
  ASSERT_TRUE(eventually([&] {
    auto lines = daemon->stderrLines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("<6>Log level changed from debug to info by :1.", 0) == 0;
    });
  })) << stderrText();
  // Three more events reach log.json and the count of debug lines stays at one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(event());
  EXPECT_EQ(entryLines(), 1);

  EXPECT_EQ(level("debug").exitCode, 0);
  ASSERT_TRUE(event());
  // Of five events the first and the last were logged, which makes two. A third line would mean
  // that one got through at level info.
  EXPECT_TRUE(eventually([&] { return entryLines() == 2; })) << stderrText();
  // The same process id shows that the level changed in the running daemon, without a restart.
  EXPECT_EQ(daemon->pid(), pid);
}

// One behaviour of the profiles tool and what must come of it: the reply as busctl spells it, and
// the log lines that this behaviour adds between the two that frame the call.
struct ProfilesCase {
  const char* name;
  // Test output names the case instead of dumping its bytes.
  friend void PrintTo(const ProfilesCase& c, std::ostream* os) { *os << c.name; }
  std::string script;  // empty: no "/usr/bin/profiles" at all
  std::string reply;
  std::vector<std::string> middleLines;  // between "fired" and "returned"
};

// Service brings the running bus, WithParamInterface the case; each case gets its own fixture, bus
// and daemon.
class ProfilesTool : public Service, public ::testing::WithParamInterface<ProfilesCase> {};

TEST_P(ProfilesTool, AnswersFromTheMarkersAndLogsInOrder) {
  startDaemon(GetParam().script);
  EXPECT_EQ(busctlIsInstalled().output, "b " + GetParam().reply + "\n");

  std::vector<std::string> expected{"<7>ServiceDelegate listener fired",
                                    "<7>TarnwickService isSantaProfileInstalled fired"};
  expected.insert(expected.end(), GetParam().middleLines.begin(), GetParam().middleLines.end());
  expected.push_back("<7>TarnwickService isSantaProfileInstalled returned " + GetParam().reply);
  // Waits for at least the expected number. Surplus lines then show up as a difference in the
  // comparison below instead of as a time-out.
  ASSERT_TRUE(eventually([&] { return serviceLines().size() >= expected.size(); })) << stderrText();
  EXPECT_EQ(serviceLines(), expected);
}

// With the line feed that yes adds, each line is 65 bytes long, so 650000 bytes are exactly 10000
// whole lines.
const std::string bigLine(64, 'x');

// Either marker in the output gives true, even when the tool exits with 1; output without a
// marker, or none at all, gives false. The shell's printf repeats its format per argument, so
// three arguments come out as "list|-all|-verbose|". Octal 377 is the byte 0xFF, which never
// occurs in UTF-8: the whole output is then rejected although it holds a marker, with the same
// error as for a missing program.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ProfilesTool,
    ::testing::Values(
        ProfilesCase{"SantaMarker", "echo 'com.google.santa'\n", "true", {"<7>checkSantaProfile: com.google.santa\\n"}},
        ProfilesCase{"ProfileMarkerAfterAFailureStatus",
                     "printf 3b7e91c4-5a2d-4f08-9c6e-1d2f7a84b05e; exit 1\n",
                     "true",
                     {"<7>checkSantaProfile: 3b7e91c4-5a2d-4f08-9c6e-1d2f7a84b05e"}},
        ProfilesCase{"ArgumentsAreListAllVerbose",
                     "printf '%s|' \"$@\"\n",
                     "false",
                     {"<7>checkSantaProfile: list|-all|-verbose|"}},
        ProfilesCase{"FailsWithoutOutput", "exit 2\n", "false", {"<7>checkSantaProfile: "}},
        ProfilesCase{
            "InvalidUtf8", "printf 'com.google.santa \\377\\n'\n", "false", {"<3>Error: commandExecutionFailed"}},
        ProfilesCase{"Absent", "", "false", {"<3>Error: commandExecutionFailed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Service, SeveralHundredKilobytesOfOutputAreReadWhole) {
  // The marker comes last, after far more than a pipe holds by default on Linux (64 KiB). The
  // answer is true only if the daemon keeps reading while the tool writes, up to the end.
  startDaemon("yes '" + bigLine + "' | head -c 650000; echo 3b7e91c4-5a2d-4f08-9c6e-1d2f7a84b05e\n");
  EXPECT_EQ(busctlIsInstalled().output, "b true\n");
  ASSERT_TRUE(eventually([&] { return logged("<7>TarnwickService isSantaProfileInstalled returned true"); }));
  auto lines = serviceLines();
  // The output is logged as a single line. Its expected length is 22 for the prefix, 660000 for
  // the x lines, 36 for the marker and 2 for the marker's line feed, 660060 in all.
  auto output = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("<7>checkSantaProfile: ", 0) == 0; });
  ASSERT_NE(output, lines.end());
  // 650000 bytes of 65-byte lines (10000 line feeds, each logged as two characters), then the marker.
  EXPECT_EQ(output->size(), std::string("<7>checkSantaProfile: ").size() + 650000 + 10000 + 36 + 2);
}

TEST_F(Service, TheProfilesToolInheritsNoDescriptorOfTheDaemon) {
  // $$ is the process id of the script's shell, so ls lists the descriptors the tool was started
  // with and not its own. The listing goes to /Library, where the test can read it.
  startDaemon("ls -l /proc/$$/fd > /Library/fds; echo com.google.santa\n");
  EXPECT_EQ(busctlIsInstalled().output, "b true\n");
  const std::string fds = readFile(tmp / "Library/fds");
  // Standard input must be in the listing; otherwise an empty or failed listing would pass the
  // three checks that follow.
  EXPECT_THAT(fds, HasSubstr(" 0 -> "));
  // Neither the bus socket nor the worker's files.
  EXPECT_THAT(fds, ::testing::Not(HasSubstr("socket:")));
  EXPECT_THAT(fds, ::testing::Not(HasSubstr("santa.log")));
  EXPECT_THAT(fds, ::testing::Not(HasSubstr("log.json")));
}

// The tool announces itself, then waits until the test lets it finish.
const std::string slowProfiles =
    "touch /Library/started\n"
    "while [ ! -e /Library/release ]; do sleep 0.05; done\n"
    "echo com.google.santa\n";

TEST_F(Service, ASlowProfilesToolOnOneConnectionDoesNotDelayASaveOnAnother) {
  startDaemon(slowProfiles);
  testing::BackgroundTool slow(busctlIsInstalledCommand());
  // The file "started" proves that the first call is inside the tool. Without this wait the save
  // might be served first and the test would show nothing.
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "Library/started"); }));

  EXPECT_EQ(busctlSave("while the tool runs").output, "b true\n");
  EXPECT_EQ(readFile(policyFile()), "while the tool runs");
  // The save was answered while the first call was still open, so the two connections really
  // overlapped.
  EXPECT_FALSE(logged("<7>TarnwickService isSantaProfileInstalled returned true"));

  writeFile(tmp / "Library/release", "");
  EXPECT_EQ(slow.wait().output, "b true\n");
}

TEST_F(Service, OneConnectionsCallsAreServedInOrder) {
  startDaemon(slowProfiles);
  // All 31 calls go out on this one connection without waiting for answers.
  BusClient client(bus.address());
  // The first call holds the connection; the saves queue behind it.
  client.sendIsSantaProfileInstalled();
  std::vector<std::string> policies;
  for (int i = 0; i < 30; ++i) {
    // Each policy is longer than the one before: "policy 0" has 8 characters, "policy 1." has 9,
    // policy 29 with its dots 38. The lengths in the success lines therefore tell in which order
    // the saves were served.
    policies.push_back("policy " + std::to_string(i) + std::string(static_cast<std::size_t>(i), '.'));
    client.sendSave(policies.back());
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "Library/started"); }));
  // The saves were sent before the tool was seen running, yet none has been carried out: they wait
  // for the first call's answer.
  EXPECT_FALSE(fs::exists(policyFile()));
  writeFile(tmp / "Library/release", "");

  ASSERT_TRUE(client.waitForAnswers());
  EXPECT_EQ(client.answers(), std::vector<std::string>(31, "true"));
  EXPECT_EQ(readFile(policyFile()), policies.back());
  // Each success line follows its reply, so the last may still be on its way.
  std::vector<std::string> successes;
  ASSERT_TRUE(eventually([&] {
    // The lambda runs again at each try, so the list has to start empty or lines would be counted
    // twice.
    successes.clear();
    for (const auto& l : serviceLines()) {
      if (l.rfind("<7>Success writing to file: ", 0) == 0) successes.push_back(l);
    }
    return successes.size() == 30u;
  })) << successes.size()
      << " success lines";
  for (std::size_t i = 0; i < successes.size(); ++i) {
    EXPECT_EQ(successes[i], "<7>Success writing to file: " + std::to_string(policies[i].size()) + " chars");
  }
}

TEST_F(Service, AClientKilledMidRequestHarmsNothing) {
  startDaemon(slowProfiles);
  testing::BackgroundTool client(busctlIsInstalledCommand());
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "Library/started"); }));
  client.kill(SIGKILL);
  client.wait();
  // Released only after the client is dead and reaped, so the daemon finishes a call whose caller
  // no longer exists.
  writeFile(tmp / "Library/release", "");

  ASSERT_TRUE(eventually([&] { return logged("<7>TarnwickService isSantaProfileInstalled returned true"); }));
  EXPECT_EQ(busctlSave("after").output, "b true\n");
  // The release file is still there, so this second run of the tool ends at once.
  EXPECT_EQ(busctlIsInstalled().output, "b true\n");
  EXPECT_TRUE(daemon->running());
}

TEST_F(Service, ManyClientsAreEachAnsweredOnceAndMemoryStaysFlat) {
  startDaemon("echo com.google.santa\n");
  const std::string policy(16384, 'p');
  const int connections = 40;
  const int callsEach = 25;
  // One round opens 40 new connections and sends 1000 saves, plus a query on connections 0, 10, 20
  // and 30. Everything is sent before the first answer is awaited, so the clients compete. They
  // are closed at the end of the round, so memory kept per connection would add up too.
  auto round = [&] {
    std::vector<std::unique_ptr<BusClient>> clients;
    for (int c = 0; c < connections; ++c) {
      clients.push_back(std::make_unique<BusClient>(bus.address()));
      for (int i = 0; i < callsEach; ++i) clients.back()->sendSave(policy);
      if (c % 10 == 0) clients.back()->sendIsSantaProfileInstalled();
    }
    for (auto& client : clients) {
      ASSERT_TRUE(client->waitForAnswers());
      EXPECT_EQ(client->answers(), std::vector<std::string>(client->answers().size(), "true"));
    }
  };
  // Warm-up: threads, allocator pools and, under AddressSanitizer, its caches reach
  // their size in the first rounds.
  for (int r = 0; r < 3; ++r) round();
  // An ASSERT inside the lambda ends just that round; this stops the test before it measures after
  // a failed warm-up.
  ASSERT_FALSE(HasFailure());
  const long before = testing::residentKiB(daemon->pid());
  for (int r = 0; r < 4; ++r) round();
  const long after = testing::residentKiB(daemon->pid());

  // Three warm-up rounds and four measured ones: 7 x 40 x 25 = 7000 success lines, no more and no
  // fewer.
  const std::size_t saves = 7u * connections * callsEach;
  ASSERT_TRUE(eventually([&] {
    auto lines = serviceLines();
    return std::count(lines.begin(), lines.end(), "<7>Success writing to file: 16384 chars") ==
           static_cast<long>(saves);
  })) << "some saves were not served";
  // 4000 requests of 16 KiB each went through after the warm-up; keeping anything of
  // each request would show.
  RecordProperty("rss_before_kib", static_cast<int>(before));
  RecordProperty("rss_after_kib", static_cast<int>(after));
  EXPECT_GT(before, 0);
  // AddressSanitizer's quarantine holds freed blocks for a while, so its resident size drifts
  // further; keeping each request would still add over 62 MiB.
#if defined(__SANITIZE_ADDRESS__)
  const long allowedKiB = 56 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The test for this feature is nested because a compiler without __has_feature could not parse
  // it in the same condition. 56 MiB is 57344 KiB, still below the 64000 KiB that 4000 kept
  // policies would take.
  const long allowedKiB = 56 * 1024;
#else
  const long allowedKiB = 32 * 1024;
#endif
#else
  // 32768 KiB is about half of what keeping each policy would add, which leaves room for ordinary
  // allocator drift.
  const long allowedKiB = 32 * 1024;
#endif
  EXPECT_LT(after - before, allowedKiB) << "resident KiB before " << before << ", after " << after;
  EXPECT_EQ(busctlSave("still here").output, "b true\n");
}

// Derives from ServiceE2E and not from Service, so the bus directory exists but no socket is in it
// until the test calls startBus.
class NoBusYet : public ServiceE2E {};

TEST_F(NoBusYet, TheDaemonRetriesWhileTheWorkerGoesOn) {
  startDaemon("echo com.google.santa\n", false);
  // waitForStderr gives back the matching lines, so an empty result means that the message did not
  // come within 20 s.
  ASSERT_FALSE(daemon
                   ->waitForStderr(
                       [](const std::string& l) {
                         return l == "<3>connect to the system bus: No such file or directory; retrying in 5 s";
                       },
                       1, 20s)
                   .empty())
      << stderrText();
  // The log worker does not wait for the bus.
  EXPECT_TRUE(eventually([&] { return fs::exists(tmp / "Library/Preferences/Tarnwick/log.json"); }));

  startBus();
  // The daemon may be in the middle of its 5 s pause, so the call is repeated until it succeeds.
  // No restart of the daemon is needed.
  ASSERT_TRUE(eventually([&] { return busctlSave("late").output == "b true\n"; })) << stderrText();
  EXPECT_EQ(readFile(policyFile()), "late");
}

}  // namespace
}  // namespace tarnwick
