// What one client connection can make the bus listener hold: calls queued behind a
// running one are bounded, whether or not the client waits for their answers.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/service_delegate.h"
#include "platform/bus.h"
#include "tests/support/bus_client.h"
#include "tests/support/private_bus.h"
#include "tests/support/sandbox.h"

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
  void call(const std::string&, const std::vector<std::string>& args, platform::BoolReply reply) override {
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

class AdmitAll : public platform::AdmissionCheck {
 public:
  bool admit(const ClientCredentials&) override { return true; }
};

class BusQueueTest : public ::testing::Test {
 protected:
  BusQueueTest() : bus(tmp.path(), {TARNWICK_SOURCE_DIR "/packaging/com.brenmoor.TarnwickHelper.conf"}) {}

  void SetUp() override {
    bus.start();
    options.address = bus.address();
    options.retrySeconds = 1;
    listener = std::make_unique<platform::BusListener>(loop, tarnwickServiceProtocol(), admission, delegate, options);
    loop.post([this] { listener->resume(); });
    loopThread = std::thread([this] { loop.run(); });
    ASSERT_TRUE(eventually([&] {
      return testing::runTool({"busctl", "--address=" + bus.address(), "status", std::string(serviceBusName)})
                 .exitCode == 0;
    }));
  }

  void TearDown() override {
    // A failed test may leave a call blocked; the listener joins its workers on the way out.
    served.openGate();
    loop.quit();
    loopThread.join();
    listener.reset();
  }

  TempDir tmp;
  PrivateBus bus;
  Served served;
  AdmitAll admission;
  GatedDelegate delegate{served};
  platform::BusListenerOptions options;
  platform::EventLoop loop;
  std::unique_ptr<platform::BusListener> listener;
  std::thread loopThread;
};

TEST_F(BusQueueTest, CallsWithoutAnswersBeyondTheQueueBoundAreDropped) {
  const std::size_t bound = platform::BusListenerOptions{}.maxQueuedCalls;
  testing::BusClient client(bus.address());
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
  testing::BusClient client(bus.address());
  client.sendSave("block");
  ASSERT_TRUE(eventually([&] { return served.isBlocked(); }));
  for (int i = 0; i < 127; ++i) client.sendSave(std::to_string(i));
  served.openGate();
  client.waitForAnswerCount(128);
  const auto answers = client.answers();
  EXPECT_EQ(answers, std::vector<std::string>(128, "true"));
  EXPECT_EQ(served.count(), 128u);
}

}  // namespace
}  // namespace tarnwick
