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

// A raw client: calls with or without an expected answer on one connection.
class RawClient {
 public:
  explicit RawClient(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      sd_bus_unref(bus_);
      throw std::runtime_error("cannot connect to " + address);
    }
  }
  ~RawClient() {
    for (auto* slot : slots_) sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void save(const std::string& policy, bool expectAnswer) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, std::string(serviceBusName).c_str(),
                                           std::string(serviceObjectPath).c_str(),
                                           std::string(serviceInterfaceName).c_str(), "SaveFileAccessPolicy");
    if (r >= 0) r = sd_bus_message_append(m, "s", policy.c_str());
    if (r >= 0 && !expectAnswer) r = sd_bus_message_set_expect_reply(m, 0);
    sd_bus_slot* slot = nullptr;
    if (r >= 0) r = expectAnswer ? sd_bus_call_async(bus_, &slot, m, &RawClient::onReply, this, 0) : sd_bus_send(bus_, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0 || sd_bus_flush(bus_) < 0) throw std::runtime_error("cannot send");
    if (slot != nullptr) slots_.push_back(slot);
  }

  // The answers so far, in order ("true", "false" or the error's name), once there
  // are `count` of them or the wait gave up.
  std::vector<std::string> waitForAnswers(std::size_t count) {
    eventually([&] {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      return answers_.size() >= count;
    });
    return answers_;
  }

 private:
  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<RawClient*>(userdata);
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      self->answers_.push_back(e->name);
    } else {
      int value = 0;
      sd_bus_message_read(m, "b", &value);
      self->answers_.push_back(value ? "true" : "false");
    }
    return 0;
  }

  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::vector<std::string> answers_;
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
  RawClient client(bus.address());
  client.save("block", true);
  ASSERT_TRUE(eventually([&] { return served.isBlocked(); }));

  // The bus daemon would pass every one of these on: none expects an answer.
  for (std::size_t i = 0; i < 3 * bound; ++i) client.save("flood", false);
  // Sent after the flood, so judged after it: the queue is full by then.
  client.save("over", true);
  // Answered at once, while the first call still runs.
  auto answers = client.waitForAnswers(1);
  ASSERT_EQ(answers.size(), 1u) << "the call beyond the bound waits instead of being refused";
  EXPECT_EQ(answers[0], "org.freedesktop.DBus.Error.LimitsExceeded");

  served.openGate();
  answers = client.waitForAnswers(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], "true");  // the blocked call
  // The queued calls up to the bound run; the rest were dropped on arrival.
  ASSERT_TRUE(eventually([&] { return served.count() >= 1 + bound; }));
  client.save("after", true);
  answers = client.waitForAnswers(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2], "true");  // the connection is served as before once its queue drains
  EXPECT_EQ(served.count(), 1 + bound + 1);
}

TEST_F(BusQueueTest, AClientWaitingForEveryAnswerIsNeverRefusedByTheBound) {
  // As many calls in flight as the system bus lets one connection have.
  RawClient client(bus.address());
  client.save("block", true);
  ASSERT_TRUE(eventually([&] { return served.isBlocked(); }));
  for (int i = 0; i < 127; ++i) client.save(std::to_string(i), true);
  served.openGate();
  const auto answers = client.waitForAnswers(128);
  EXPECT_EQ(answers, std::vector<std::string>(128, "true"));
  EXPECT_EQ(served.count(), 128u);
}

}  // namespace
}  // namespace tarnwick
