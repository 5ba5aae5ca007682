/*
 * Draws random UUIDs on one thread and then on several at once, checking their text form and using
 * a set to expose repeats.
 */
#include "santa_log/uuid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

TEST(Uuid, RandomVersion4WithUpperCaseText) {
  std::set<std::string> seen;
  // The third group starts with version 4; the fourth starts with 8 to B, the variant bits 10.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (int i = 0; i < 1000; ++i) {
    const std::string text = Uuid::random().text();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, ThreadsDoNotShareASequence) {
  std::set<std::string> seen;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = Uuid::random().text();
        const std::lock_guard lock(mutex);
        seen.insert(text);
      }
    });
  }
  // Joining first lets `seen` be read without the lock.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), 800u);
}

}  // namespace
}  // namespace tarnwick
