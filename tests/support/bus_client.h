// A bus client of the tests' own, for what command-line clients cannot do: many calls
// in flight on one connection.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/product.h"

namespace tarnwick::testing {

class BusClient {
 public:
  // The object the calls go to: the service's, unless a test serves an interface of its own.
  struct Destination {
    std::string busName = testing::busName;
    std::string objectPath = testing::objectPath;
    std::string interfaceName = testing::interfaceName;
  };

  explicit BusClient(const std::string& address) : BusClient(address, Destination()) {}
  BusClient(const std::string& address, Destination destination) : destination_(std::move(destination)) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0) {
      sd_bus_unref(bus_);
      throw std::runtime_error("cannot connect to " + address);
    }
  }
  ~BusClient() { close(); }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  void close() {
    for (auto* s : slots_) sd_bus_slot_unref(s);
    slots_.clear();
    if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
  }

  // Sends SaveFileAccessPolicy(policy) without waiting; the answer lands in answers().
  void sendSave(const std::string& policy) { send("SaveFileAccessPolicy", &policy, true); }
  void sendIsSantaProfileInstalled() { send("IsSantaProfileInstalled", nullptr, true); }
  // A call flagged as expecting no answer: the bus daemon does not count it against the
  // connection's outstanding calls.
  void sendSaveWithoutAnswer(const std::string& policy) { send("SaveFileAccessPolicy", &policy, false); }

  // Processes the connection until every sent call is answered; false on timeout.
  bool waitForAnswers(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return waitForAnswerCount(sent_, timeout);
  }
  // Processes the connection until `count` answers have come; false on timeout.
  bool waitForAnswerCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (answers_.size() < count && std::chrono::steady_clock::now() < deadline) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return false;
      if (r == 0) sd_bus_wait(bus_, 100000);
    }
    return answers_.size() >= count;
  }

  // "true", "false" or the D-Bus error's name, in the order the answers came.
  const std::vector<std::string>& answers() const { return answers_; }
  std::string uniqueName() {
    const char* name = nullptr;
    sd_bus_get_unique_name(bus_, &name);
    return name != nullptr ? name : "";
  }

 private:
  void send(const char* method, const std::string* arg, bool expectAnswer) {
    sd_bus_message* m = nullptr;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, destination_.busName.c_str(), destination_.objectPath.c_str(),
                                           destination_.interfaceName.c_str(), method);
    if (r >= 0 && arg != nullptr) r = sd_bus_message_append(m, "s", arg->c_str());
    if (r >= 0 && !expectAnswer) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) {
      r = expectAnswer ? sd_bus_call_async(bus_, &slot, m, &BusClient::onReply, this, 0)
                       : sd_bus_send(bus_, m, nullptr);
    }
    sd_bus_message_unref(m);
    if (r < 0 || sd_bus_flush(bus_) < 0) throw std::runtime_error(std::string("cannot send ") + method);
    if (!expectAnswer) return;
    slots_.push_back(slot);
    ++sent_;
  }

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusClient*>(userdata);
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      self->answers_.push_back(e->name);
    } else {
      int value = 0;
      sd_bus_message_read(m, "b", &value);
      self->answers_.push_back(value ? "true" : "false");
    }
    return 0;
  }

  Destination destination_;
  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::size_t sent_ = 0;
  std::vector<std::string> answers_;
};

}  // namespace tarnwick::testing
