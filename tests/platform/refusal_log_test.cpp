#include "platform/refusal_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/memory_log_sink.h"
#include "tests/support/sandbox.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using platform::RefusalLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const RefusalLog::Kind busctl{65534, "/usr/bin/busctl", "the client did not hold the group tarnwick-client"};

// A log on a clock the test moves, with no thread of its own.
class RefusalLogTest : public ::testing::Test {
 protected:
  RefusalLog::Options options() {
    RefusalLog::Options o;
    o.clock = [this] { return now; };
    o.flushInBackground = false;
    return o;
  }
  std::vector<std::string> lines() { return capture->errorMessages(); }

  testing::ScopedLogCapture capture;
  std::chrono::steady_clock::time_point now{};
};

TEST_F(RefusalLogTest, AFloodOfOneKindGivesItsFirstRefusalAndOneSumAWindow) {
  RefusalLog log(options());
  for (int i = 0; i < 1000; ++i) {
    log.refused(busctl, "Refused client :1." + std::to_string(i));
    now += 10ms;  // ten seconds in all
  }
  EXPECT_THAT(lines(), ElementsAre("Refused client :1.0"));
  log.flush();  // the window has not ended
  EXPECT_EQ(lines().size(), 1u);
  now += 50s;
  log.flush();
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1],
            "Refused clients: 999 more in the last 60 s, not logged one by one: 999 of uid 65534 running "
            "/usr/bin/busctl (the client did not hold the group tarnwick-client)");

  // Going on into the next windows: a sum a window, never the full line again.
  for (int minute = 0; minute < 3; ++minute) {
    for (int i = 0; i < 60; ++i) {
      log.refused(busctl, "Refused client again");
      now += 1s;
    }
  }
  log.flush();
  const auto all = lines();
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 2; i < all.size(); ++i) EXPECT_THAT(all[i], HasSubstr(": 60 more in the last 60 s")) << all[i];
}

TEST_F(RefusalLogTest, AKindIsLoggedInFullAgainAfterAQuietWindow) {
  RefusalLog log(options());
  log.refused(busctl, "first");
  now += 61s;
  log.refused(busctl, "counted: seen in the window before");
  now += 121s;
  log.refused(busctl, "after a quiet window");
  EXPECT_THAT(lines(), ElementsAre("first", ::testing::StartsWith("Refused clients: 1 more"), "after a quiet window"));
}

TEST_F(RefusalLogTest, KindsDifferByUserExecutableOrReason) {
  struct Case {
    const char* name;
    RefusalLog::Kind kind;
  };
  const Case cases[] = {
      {"another user", {1000, busctl.executable, busctl.reason}},
      {"an unknown user", {std::nullopt, busctl.executable, busctl.reason}},
      {"another executable", {busctl.uid, "/usr/local/bin/busctl", busctl.reason}},
      {"another reason", {busctl.uid, busctl.executable, "the process no longer exists"}},
  };
  for (const Case& c : cases) {
    capture->clear();
    RefusalLog log(options());
    log.refused(busctl, "busctl");
    log.refused(c.kind, c.name);
    log.refused(c.kind, "a repeat");
    EXPECT_THAT(lines(), ElementsAre("busctl", c.name)) << c.name;
  }
}

// A caller that varies what it sends (copies of a client at new paths) gets a few full lines a
// window; the rest are counted and named in the sum, the largest counts first.
TEST_F(RefusalLogTest, FewFullLinesAWindowWhateverTheKinds) {
  auto o = options();
  o.fullLines = 3;
  o.kinds = 8;
  RefusalLog log(o);
  for (int i = 0; i < 100; ++i) {
    log.refused({1000, "/tmp/copy-" + std::to_string(i), "unsigned"}, "copy " + std::to_string(i));
  }
  for (int i = 0; i < 7; ++i) log.refused({1000, "/tmp/copy-5", "unsigned"}, "copy 5 again");
  now += 60s;
  log.flush();
  const auto all = lines();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_THAT(all, ::testing::IsSupersetOf({"copy 0", "copy 1", "copy 2"}));
  EXPECT_THAT(all[3],
              ::testing::StartsWith("Refused clients: 104 more in the last 60 s, not logged one by one: 8 of "
                                    "uid 1000 running /tmp/copy-5 (unsigned); 1 of uid 1000 running /tmp/copy-10"));
  // Five kinds named; the other 104 - 8 - 4 counted together.
  EXPECT_THAT(all[3], ::testing::EndsWith("; 92 of other kinds"));
}

TEST_F(RefusalLogTest, WhatIsStillCountedIsLoggedAtTheEnd) {
  {
    RefusalLog log(options());
    log.refused(busctl, "first");
    log.refused(busctl, "second");
  }
  EXPECT_THAT(lines(), ElementsAre("first", ::testing::StartsWith("Refused clients: 1 more in the last 60 s")));
}

// With its own thread, the sum comes when the window ends, though no refusal follows.
TEST(RefusalLogBackground, TheSumComesWithoutAnotherRefusal) {
  testing::ScopedLogCapture capture;
  RefusalLog::Options o;
  o.window = 200ms;
  RefusalLog log(o);
  log.refused(busctl, "first");
  log.refused(busctl, "second");
  log.refused(busctl, "third");
  EXPECT_TRUE(testing::eventually([&] { return capture->errorMessages().size() == 2; }));
  EXPECT_THAT(capture->errorMessages()[1], HasSubstr("Refused clients: 2 more in the last 0 s"));
}

}  // namespace
}  // namespace tarnwick
