// The bus listener in-process against a private dbus-daemon, with a fake admission
// check and a fake exported object, so that admission, ordering, concurrency and the
// one-reply rule are seen without the service's own work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus.h"
#include "tests/support/memory_log_sink.h"
#include "tests/support/private_bus.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_bus_interface.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using platform::ClientCredentials;
using ::testing::AllOf;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using testing::PrivateBus;
using testing::TempDir;

// Requests that wait for the test: "block:<key>" waits until release(key).
class Gate {
 public:
  void enter(const std::string& key) {
    std::unique_lock lock(mutex_);
    entered_.insert(key);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_.count(key) != 0; });
  }
  bool hasEntered(const std::string& key) {
    std::lock_guard lock(mutex_);
    return entered_.count(key) != 0;
  }
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    released_.insert(key);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> entered_;
  std::set<std::string> released_;
};

struct Shared {
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> calls;  // every argument, in the order served
  std::atomic<int> accepted{0};
  std::atomic<int> alive{0};
  std::atomic<int> overlaps{0};
};

// Behaviour by argument: "true"/"false" reply so; "noreply"; "throw"; "twice";
// "block:<key>"; anything else replies true.
class FakeObject : public platform::ExportedObject {
 public:
  explicit FakeObject(Shared& shared) : shared_(shared) { ++shared_.alive; }
  ~FakeObject() override { --shared_.alive; }

  void call(const std::vector<std::string>& args, const platform::BoolReply& reply) {
    if (busy_.exchange(true)) ++shared_.overlaps;
    const std::string arg = args.empty() ? "" : args[0];
    {
      std::lock_guard lock(shared_.mutex);
      shared_.calls.push_back(arg);
    }
    struct Done {
      std::atomic<bool>& busy;
      ~Done() { busy = false; }
    } done{busy_};
    if (arg.rfind("block:", 0) == 0) shared_.gate.enter(arg.substr(6));
    if (arg == "noreply") return;
    if (arg == "throw") throw std::runtime_error("the object failed");
    if (arg == "twice") reply(false);
    reply(arg != "false");
  }

 private:
  Shared& shared_;
  std::atomic<bool> busy_{false};
};

class FakeDelegate : public platform::ConnectionDelegate {
 public:
  explicit FakeDelegate(Shared& shared) : shared_(shared) {}
  std::unique_ptr<platform::ExportedObject> accept(const ClientCredentials&) override {
    ++shared_.accepted;
    return std::make_unique<FakeObject>(shared_);
  }

 private:
  Shared& shared_;
};

class FakeAdmission : public platform::AdmissionCheck {
 public:
  std::atomic<bool> verdict{true};
  // Checks that fail (throw) before any verdict, then checks as usual.
  std::atomic<int> failures{0};
  // While set, each check waits in gate.enter("admit") until released.
  std::atomic<bool> gated{false};
  Gate gate;

  bool admit(const ClientCredentials& client) override {
    {
      std::lock_guard lock(mutex);
      seen.push_back(client);
    }
    if (failures.fetch_sub(1) > 0) throw std::runtime_error("cannot tell now");
    if (gated) gate.enter("admit");
    return verdict;
  }
  std::vector<ClientCredentials> clients() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<ClientCredentials> seen;
};

using Client = testing::TestBusClient;

class BusListenerTest : public ::testing::Test {
 protected:
  BusListenerTest() : bus(tmp.path(), {testing::writeTestBusPolicy(tmp.path())}) {}

  void SetUp() override { bus.start(); }

  // Runs the listener on its loop thread, retrying every second, its log lines collected.
  void launchListener() {
    options.address = bus.address();
    options.retrySeconds = 1;
    listener = std::make_unique<platform::BusListener>(loop, testing::testInterfaceServedBy<FakeObject>(), admission,
                                                       delegate, options);
    loop.post([this] { listener->resume(); });
    loopThread = std::thread([this] { loop.run(); });
  }

  // Launches the listener and waits until it owns its name on the bus.
  void startListener() {
    launchListener();
    ASSERT_TRUE(eventually([&] { return busctl({"status", std::string(testing::testBusName)}).exitCode == 0; }));
  }

  void TearDown() override {
    if (loopThread.joinable()) {
      loop.quit();
      loopThread.join();
    }
    listener.reset();
  }

  testing::ToolResult busctl(std::vector<std::string> args) {
    std::vector<std::string> argv{"busctl", "--address=" + bus.address()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runTool(argv);
  }

  testing::ToolResult save(const std::string& arg) {
    return busctl({"call", std::string(testing::testBusName), std::string(testing::testObjectPath),
                   std::string(testing::testInterfaceName), "SaveFileAccessPolicy", "s", arg});
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(shared.mutex);
    return shared.calls;
  }
  std::vector<std::string> logged() { return logs->errorMessages(); }

  // Outlives the listener, which logs until it is gone.
  testing::ScopedLogCapture logs;
  TempDir tmp;
  PrivateBus bus;
  platform::BusListenerOptions options;
  Shared shared;
  FakeAdmission admission;
  FakeDelegate delegate{shared};
  platform::EventLoop loop;
  std::unique_ptr<platform::BusListener> listener;
  std::thread loopThread;
};

TEST_F(BusListenerTest, RefusedClientGetsAccessDeniedForEveryCallAndIsJudgedOnce) {
  admission.verdict = false;
  startListener();
  Client client(bus.address());
  for (const char* arg : {"a", "b", "c"}) client.sendSave(arg);
  ASSERT_TRUE(client.waitForAnswers());

  EXPECT_THAT(client.answers(),
              ElementsAre("org.freedesktop.DBus.Error.AccessDenied", "org.freedesktop.DBus.Error.AccessDenied",
                          "org.freedesktop.DBus.Error.AccessDenied"));
  EXPECT_EQ(shared.accepted, 0);
  EXPECT_TRUE(calls().empty());
  // The bus daemon's word on the client: this process, as root.
  auto clients = admission.clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].busName, client.uniqueName());
  EXPECT_EQ(clients[0].pid, ::getpid());
  EXPECT_EQ(clients[0].uid, ::getuid());
  EXPECT_THAT(clients[0].groups, ::testing::Contains(::getgid()));
  // A bus that hands out process handles (ProcessFD: dbus-daemon 1.16) gives one of this process.
  if (clients[0].process) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(clients[0].process->get()));
    std::string line;
    while (std::getline(info, line) && line.rfind("Pid:", 0) != 0) {}
    EXPECT_EQ(line, "Pid:\t" + std::to_string(::getpid()));
  }

  // A command-line client as another user is judged with its own credentials.
  auto result = testing::runTool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "busctl",
                                  "--address=" + bus.address(), "call", std::string(testing::testBusName),
                                  std::string(testing::testObjectPath), std::string(testing::testInterfaceName),
                                  "IsSantaProfileInstalled"});
  EXPECT_NE(result.exitCode, 0);
  EXPECT_THAT(result.output, HasSubstr("Access denied"));
  clients = admission.clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[1].uid, 65534u);
}

TEST_F(BusListenerTest, AVerdictThatCouldNotBeReachedIsNotKept) {
  admission.failures = 1;
  startListener();
  Client client(bus.address());
  client.sendSave("first");
  ASSERT_TRUE(client.waitForAnswers());
  EXPECT_THAT(client.answers(), ElementsAre("org.freedesktop.DBus.Error.Timeout"));
  EXPECT_THAT(logged(), ::testing::Contains(HasSubstr("cannot tell now")));

  // The next call asks again, on the same connection, and is served.
  client.sendSave("second");
  ASSERT_TRUE(client.waitForAnswers());
  EXPECT_THAT(client.answers(), ElementsAre("org.freedesktop.DBus.Error.Timeout", "true"));
  EXPECT_EQ(admission.clients().size(), 2u);
  EXPECT_THAT(calls(), ElementsAre("second"));
}

TEST_F(BusListenerTest, CredentialsThatComeTooLateAreAskedForAgainAndRefuseNobody) {
  // Every answer of the bus daemon comes after this.
  options.credentialsTimeout = std::chrono::microseconds(1);
  options.credentialsAttempts = 3;
  startListener();
  Client client(bus.address());
  client.sendSave("a");
  ASSERT_TRUE(client.waitForAnswers());
  client.sendSave("b");
  ASSERT_TRUE(client.waitForAnswers());
  EXPECT_THAT(client.answers(),
              ElementsAre("org.freedesktop.DBus.Error.Timeout", "org.freedesktop.DBus.Error.Timeout"));
  EXPECT_TRUE(admission.clients().empty());
  EXPECT_TRUE(calls().empty());
  EXPECT_THAT(logged(), ::testing::Contains(AllOf(HasSubstr("GetConnectionCredentials " + client.uniqueName()),
                                                  HasSubstr("(3 attempts)"))));
}

TEST_F(BusListenerTest, AdmissionChecksDoNotTakeTheThreadsThatServeAdmittedClients) {
  options.maxWorkers = 1;
  options.maxAdmissionChecks = 1;
  startListener();
  Client served(bus.address());
  served.sendSave("before");
  ASSERT_TRUE(served.waitForAnswers());

  // New connections whose checks hang: the first holds the one admission thread, the
  // second waits for it.
  admission.gated = true;
  Client hanging(bus.address());
  hanging.sendSave("hanging");
  Client waiting(bus.address());
  waiting.sendSave("waiting");
  ASSERT_TRUE(eventually([&] { return admission.clients().size() == 2; }));

  served.sendSave("during");
  ASSERT_TRUE(served.waitForAnswers());
  EXPECT_THAT(served.answers(), ElementsAre("true", "true"));

  admission.gate.release("admit");
  ASSERT_TRUE(hanging.waitForAnswers());
  ASSERT_TRUE(waiting.waitForAnswers());
  EXPECT_THAT(hanging.answers(), ElementsAre("true"));
  EXPECT_THAT(waiting.answers(), ElementsAre("true"));
}

TEST_F(BusListenerTest, EveryAdmittedConnectionGetsItsOwnObject) {
  startListener();
  EXPECT_EQ(save("true").output, "b true\n");
  EXPECT_EQ(save("false").output, "b false\n");
  EXPECT_EQ(shared.accepted, 2);
  EXPECT_EQ(admission.clients().size(), 2u);
  // Each busctl connection is gone: its object is released.
  EXPECT_TRUE(eventually([&] { return shared.alive == 0; }));
}

TEST_F(BusListenerTest, EveryCallIsAnsweredExactlyOnceEvenWhenTheObjectMisbehaves) {
  startListener();
  Client client(bus.address());
  for (const char* arg : {"noreply", "throw", "twice", "true"}) client.sendSave(arg);
  ASSERT_TRUE(client.waitForAnswers());
  EXPECT_THAT(client.answers(),
              ElementsAre("org.freedesktop.DBus.Error.Failed", "org.freedesktop.DBus.Error.Failed", "false", "true"));
  // No stray second answer turns up later either.
  client.sendSave("true");
  ASSERT_TRUE(client.waitForAnswers());
  EXPECT_EQ(client.answers().size(), 5u);
  EXPECT_EQ(shared.accepted, 1);
  EXPECT_THAT(logged(), ::testing::Contains(HasSubstr("the object failed")));
}

TEST_F(BusListenerTest, OneConnectionsCallsRunOneAtATimeInOrder) {
  startListener();
  Client client(bus.address());
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(std::to_string(i));
    client.sendSave(sent.back());
  }
  ASSERT_TRUE(client.waitForAnswers());
  EXPECT_EQ(calls(), sent);
  EXPECT_EQ(shared.overlaps, 0);
  EXPECT_EQ(client.answers(), std::vector<std::string>(50, "true"));
}

TEST_F(BusListenerTest, ASlowCallOnOneConnectionDelaysNeitherAnotherConnectionNorTheLoop) {
  startListener();
  Client slow(bus.address());
  slow.sendSave("block:slow");
  slow.sendSave("after");
  ASSERT_TRUE(eventually([&] { return shared.gate.hasEntered("slow"); }));

  // Other connections are served meanwhile, and so is introspection on the loop.
  EXPECT_EQ(save("quick").output, "b true\n");
  EXPECT_THAT(busctl({"introspect", std::string(testing::testBusName), std::string(testing::testObjectPath)}).output,
              HasSubstr("SaveFileAccessPolicy"));
  // The slow connection's second call waits for its first.
  EXPECT_THAT(calls(), ElementsAre("block:slow", "quick"));

  shared.gate.release("slow");
  ASSERT_TRUE(slow.waitForAnswers());
  EXPECT_THAT(slow.answers(), ElementsAre("true", "true"));
  EXPECT_THAT(calls(), ElementsAre("block:slow", "quick", "after"));
}

TEST_F(BusListenerTest, AClientGoneMidRequestHarmsNothingAndItsStateIsReleased) {
  startListener();
  auto client = std::make_unique<Client>(bus.address());
  client->sendSave("block:gone");
  client->sendSave("never");
  ASSERT_TRUE(eventually([&] { return shared.gate.hasEntered("gone"); }));
  client.reset();
  shared.gate.release("gone");

  EXPECT_TRUE(eventually([&] { return shared.alive == 0; }));
  // The queued call is dropped once the bus has said the client is gone; it may
  // have started before that word arrived.
  auto served = calls();
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served[0], "block:gone");
  EXPECT_LE(served.size(), 2u);
  EXPECT_EQ(save("still serving").output, "b true\n");
}

TEST_F(BusListenerTest, RetriesUntilTheBusIsThereAndAfterItWasLost) {
  bus.stop();
  launchListener();
  ASSERT_TRUE(eventually([&] { return logged().size() >= 2; }));
  EXPECT_EQ(logged()[0], "connect to the system bus: No such file or directory; retrying in 1 s");

  bus.start();
  ASSERT_TRUE(eventually([&] { return save("first").output == "b true\n"; }));

  bus.stop();
  bus.start();
  ASSERT_TRUE(eventually([&] { return save("second").output == "b true\n"; }));
  // A bus that goes away is no failure of the daemon's (it may be shutting down): said at
  // info; a reconnection that fails is the error.
  EXPECT_THAT(logs->messages(platform::LogLevel::info),
              ::testing::Contains("system bus connection lost; reconnecting in 1 s"));
  EXPECT_THAT(logged(), ::testing::Not(::testing::Contains(::testing::HasSubstr("connection lost"))));
}

// Each failing set-up step says which it was; the listener then starts over.
TEST_F(BusListenerTest, ANameHeldByAnotherConnectionIsLoggedAndAskedForAgain) {
  sd_bus* holder = nullptr;
  ASSERT_GE(sd_bus_new(&holder), 0);
  ASSERT_GE(sd_bus_set_address(holder, bus.address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(holder, 1), 0);
  ASSERT_GE(sd_bus_start(holder), 0);
  ASSERT_GE(sd_bus_request_name(holder, testing::testBusName, 0), 0);
  launchListener();
  const std::string line =
      "request the name " + std::string(testing::testBusName) + ": it is owned by another connection; retrying in 1 s";
  EXPECT_TRUE(eventually([&] {
    const auto lines = logged();
    return std::count(lines.begin(), lines.end(), line) >= 2;
  })) << ::testing::PrintToString(logged());

  sd_bus_flush_close_unref(holder);
  EXPECT_TRUE(eventually([&] { return save("after").output == "b true\n"; }));
}

// The listener serves string arguments only; a row that declares another type is a fault of
// the interface's table, answered on the call, and the listener serves on.
TEST_F(BusListenerTest, ACallToARowWithANonStringArgumentIsAnsweredInvalidArgs) {
  startListener();
  const auto result = busctl({"call", std::string(testing::testBusName), std::string(testing::testObjectPath),
                              std::string(testing::testInterfaceName), "Count", "i", "3"});
  EXPECT_NE(result.exitCode, 0);
  EXPECT_THAT(result.output, HasSubstr("Only string arguments are served"));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(save("after").output, "b true\n");
}

}  // namespace
}  // namespace tarnwick
