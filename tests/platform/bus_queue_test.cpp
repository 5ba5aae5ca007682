// What clients can make the bus listener hold: calls queued behind a running one, or
// waiting for their connection's verdict, are bounded in number and in bytes, per
// connection and in all, whether or not the client waits for their answers.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus.h"
#include "tests/support/private_bus.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_bus_interface.h"

namespace tarnwick {
namespace {

using platform::ClientCredentials;
using testing::eventually;
using testing::PrivateBus;
using testing::TempDir;

// Holds the call whose argument is "block" until opened; records every argument served.
struct Served {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> args;
  bool blocked = false;
  bool open = false;

  void openGate() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool isBlocked() {
    std::lock_guard lock(mutex);
    return blocked;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return args.size();
  }
};

class GatedObject : public platform::ExportedObject {
 public:
  explicit GatedObject(Served& served) : served_(served) {}
  void call(const std::vector<std::string>& args, const platform::BoolReply& reply) {
    std::unique_lock lock(served_.mutex);
    served_.args.push_back(args.empty() ? "" : args[0]);
    if (!args.empty() && args[0] == "block") {
      served_.blocked = true;
      served_.changed.wait(lock, [this] { return served_.open; });
    }
    lock.unlock();
    reply(true);
  }

 private:
  Served& served_;
};

class GatedDelegate : public platform::ConnectionDelegate {
 public:
  explicit GatedDelegate(Served& served) : served_(served) {}
  std::unique_ptr<platform::ExportedObject> accept(const ClientCredentials&) override {
    return std::make_unique<GatedObject>(served_);
  }

 private:
  Served& served_;
};

// Admits everyone; while `held`, each check waits until release().
class HeldAdmission : public platform::AdmissionCheck {
 public:
  bool admit(const ClientCredentials&) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !held_; });
    return true;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
};

class BusQueueTest : public ::testing::Test {
 protected:
  BusQueueTest() : bus(tmp.path(), {testing::writeTestBusPolicy(tmp.path())}) {}

  void SetUp() override {
    bus.start();
    options.address = bus.address();
    options.retrySeconds = 1;
    listener = std::make_unique<platform::BusListener>(loop, testing::testInterfaceServedBy<GatedObject>(), admission,
                                                       delegate, options);
    loop.post([this] { listener->resume(); });
    loopThread = std::thread([this] { loop.run(); });
    ASSERT_TRUE(eventually([&] {
      return testing::runTool({"busctl", "--address=" + bus.address(), "status", std::string(testing::testBusName)})
                 .exitCode == 0;
    }));
  }

  void TearDown() override {
    // A failed test may leave a call blocked; the listener joins its workers on the way out.
    served.openGate();
    admission.release();
    loop.quit();
    loopThread.join();
    listener.reset();
  }

  TempDir tmp;
  PrivateBus bus;
  Served served;
  HeldAdmission admission;
  GatedDelegate delegate{served};
  platform::BusListenerOptions options;
  platform::EventLoop loop;
  std::unique_ptr<platform::BusListener> listener;
  std::thread loopThread;
};

TEST_F(BusQueueTest, CallsWithoutAnswersBeyondTheQueueBoundAreDropped) {
  const std::size_t bound = platform::BusListenerOptions{}.maxQueuedCalls;
  testing::TestBusClient client(bus.address());
  client.sendSave("block");
  ASSERT_TRUE(eventually([&] { return served.isBlocked(); }));

  // The bus daemon would pass every one of these on: none expects an answer.
  for (std::size_t i = 0; i < 3 * bound; ++i) client.sendSaveWithoutAnswer("flood");
  // Sent after the flood, so judged after it: the queue is full by then.
  client.sendSave("over");
  // Answered at once, while the first call still runs.
  client.waitForAnswerCount(1);
  auto answers = client.answers();
  ASSERT_EQ(answers.size(), 1u) << "the call beyond the bound waits instead of being refused";
  EXPECT_EQ(answers[0], "org.freedesktop.DBus.Error.LimitsExceeded");

  served.openGate();
  client.waitForAnswerCount(2);
  answers = client.answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], "true");  // the blocked call
  // The queued calls up to the bound run; the rest were dropped on arrival.
  ASSERT_TRUE(eventually([&] { return served.count() >= 1 + bound; }));
  client.sendSave("after");
  client.waitForAnswerCount(3);
  answers = client.answers();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2], "true");  // the connection is served as before once its queue drains
  EXPECT_EQ(served.count(), 1 + bound + 1);
}

TEST_F(BusQueueTest, AClientWaitingForEveryAnswerIsNeverRefusedByTheBound) {
  // As many calls in flight as the system bus lets one connection have.
  testing::TestBusClient client(bus.address());
  client.sendSave("block");
  ASSERT_TRUE(eventually([&] { return served.isBlocked(); }));
  for (int i = 0; i < 127; ++i) client.sendSave(std::to_string(i));
  served.openGate();
  client.waitForAnswerCount(128);
  const auto answers = client.answers();
  EXPECT_EQ(answers, std::vector<std::string>(128, "true"));
  EXPECT_EQ(served.count(), 128u);
}

// Budgets small enough to see: a call of 31 KiB costs 32256 bytes (with its 512).
class BusBudgetTest : public BusQueueTest {
 protected:
  BusBudgetTest() {
    options.maxConnectionBytes = 100 * 1024;
    options.maxAdmittedBytes = 150 * 1024;
    options.maxUnjudgedConnectionBytes = 64 * 1024;
    options.maxUnjudgedBytes = 32 * 1024;
    options.unjudgedFloorBytes = 2 * 1024;
  }
  const std::string large = std::string(31 * 1024, 'x');
  static constexpr const char* limits = "org.freedesktop.DBus.Error.LimitsExceeded";
};

TEST_F(BusBudgetTest, AnAdmittedConnectionsCallsAreBoundedInBytesOnItsOwnAndWithOthers) {
  testing::TestBusClient first(bus.address());
  first.sendSave("block");
  ASSERT_TRUE(eventually([&] { return served.isBlocked(); }));
  // 3 fit beside the running call within 100 KiB; the rest are dropped.
  for (int i = 0; i < 6; ++i) first.sendSaveWithoutAnswer(large);
  first.sendSave(large);
  first.waitForAnswerCount(1);
  EXPECT_EQ(first.answers(), std::vector<std::string>{limits});

  // A second connection within its own budget meets the 150 KiB of all: it keeps one.
  testing::TestBusClient second(bus.address());
  second.sendSave("block");
  ASSERT_TRUE(eventually([&] { return served.count() == 2; }));  // admitted and running
  for (int i = 0; i < 3; ++i) second.sendSaveWithoutAnswer(large);
  second.sendSave(large);
  second.waitForAnswerCount(1);
  EXPECT_EQ(second.answers(), std::vector<std::string>{limits});

  served.openGate();
  ASSERT_TRUE(first.waitForAnswerCount(2));
  ASSERT_TRUE(second.waitForAnswerCount(2));
  ASSERT_TRUE(eventually([&] { return served.count() == (1 + 3) + (1 + 1); }));
  // Once drained, the budget is whole again.
  first.sendSave(large);
  ASSERT_TRUE(first.waitForAnswerCount(3));
  EXPECT_EQ(first.answers().back(), "true");
  EXPECT_EQ(served.count(), (1 + 3) + (1 + 1) + 1);
}

TEST_F(BusBudgetTest, CallsWaitingForTheirVerdictAreBoundedAndAConnectionsSmallCallsAlwaysFit) {
  admission.hold();
  // Alone within 32 KiB for all: its second call would pass its own 64 KiB, not the total.
  testing::TestBusClient first(bus.address());
  first.sendSave(large);
  first.sendSave(large);
  first.waitForAnswerCount(1);
  EXPECT_EQ(first.answers(), std::vector<std::string>{limits});

  // With the total spent, another connection's small calls are kept up to the floor in
  // all, the call past it is not, and a first call above the floor is not either.
  testing::TestBusClient second(bus.address());
  second.sendSave("small");
  second.sendSave("small again");
  second.sendSave(std::string(1024, 'z'));
  second.waitForAnswerCount(1);
  EXPECT_EQ(second.answers(), std::vector<std::string>{limits});
  testing::TestBusClient third(bus.address());
  third.sendSave(std::string(3 * 1024, 'y'));
  third.waitForAnswerCount(1);
  EXPECT_EQ(third.answers(), std::vector<std::string>{limits});

  admission.release();
  ASSERT_TRUE(first.waitForAnswerCount(2));
  ASSERT_TRUE(second.waitForAnswerCount(3));
  EXPECT_EQ(first.answers()[1], "true");
  EXPECT_EQ(second.answers()[1], "true");
  EXPECT_EQ(second.answers()[2], "true");
  // Admitted, a connection has the larger budget of admitted ones.
  first.sendSave(large);
  first.sendSave(large);
  ASSERT_TRUE(first.waitForAnswerCount(4));
  EXPECT_EQ(first.answers()[2], "true");
  EXPECT_EQ(first.answers()[3], "true");
}

TEST_F(BusQueueTest, ACallCarryingAFileDescriptorIsRefusedByTheBusAndNeverHeld) {
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);
  ASSERT_GE(sd_bus_set_address(raw, bus.address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
  ASSERT_GE(sd_bus_start(raw), 0);
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(raw, testing::testBusName, testing::testObjectPath, testing::testInterfaceName,
                                   "SaveFileAccessPolicy", &error, &reply, "sh", "policy", STDIN_FILENO);
  EXPECT_LT(r, 0);
  // Refused on the way (the policy file, and a connection that takes no descriptors),
  // not by the service, which would say InvalidArgs for the extra argument.
  EXPECT_STREQ(error.name, "org.freedesktop.DBus.Error.AccessDenied");
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(raw);
  EXPECT_EQ(served.count(), 0u);
}

}  // namespace
}  // namespace tarnwick
