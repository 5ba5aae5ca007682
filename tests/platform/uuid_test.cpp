#include "platform/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::platform {
namespace {

TEST(Uuid, RandomVersion4WithUpperCaseText) {
  std::set<std::string> seen;
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (int i = 0; i < 1000; ++i) {
    const std::string text = Uuid::random().text();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The bytes in order, two hexadecimal digits each, upper case: as log.json and refscout have
// always written them.
TEST(Uuid, TextIsTheBytesInUpperCaseHexadecimal) {
  Uuid uuid;
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i * 0x11 + 0x0A);
  EXPECT_EQ(uuid.text(), "0A1B2C3D-4E5F-7081-92A3-B4C5D6E7F809");
  char buffer[37];
  uuid.text(buffer);
  EXPECT_EQ(std::string(buffer), uuid.text());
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
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), 800u);
}

// Identifiers come from a pool of random bytes: a forked child draws its own, never the ones its
// parent hands out next.
TEST(Uuid, AForkedChildDoesNotRepeatItsParent) {
  Uuid::random();  // the pool is filled
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Uuid id = Uuid::random();
    const bool sent = ::write(pipe[1], id.bytes.data(), id.bytes.size()) == static_cast<ssize_t>(id.bytes.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe[1]);
  Uuid fromChild;
  EXPECT_EQ(::read(pipe[0], fromChild.bytes.data(), fromChild.bytes.size()), 16);
  ::close(pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(fromChild, Uuid::random());
}

}  // namespace
}  // namespace tarnwick::platform
