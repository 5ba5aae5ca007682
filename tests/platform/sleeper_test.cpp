// Waits on the boot-time clock: they end when their time is up or when interrupted, and an
// interrupt lasts until it is reset; a nudge ends one wait.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/sleeper.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

TEST(Sleeper, AWaitRunsToItsEndUnlessInterrupted) {
  Sleeper sleeper;
  EXPECT_TRUE(sleeper.sleepFor(0ns));
  EXPECT_TRUE(sleeper.sleepFor(1ms));
  EXPECT_TRUE(sleeper.sleepFor(-5ms)) << "a negative duration is no wait at all";
}

TEST(Sleeper, InterruptEndsTheWaitInProgressAndEveryLaterOne) {
  Sleeper sleeper;
  auto waiting = std::async(std::launch::async, [&] { return sleeper.sleepFor(24h); });
  sleeper.interrupt();
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(sleeper.sleepFor(24h));
  EXPECT_FALSE(sleeper.sleepFor(24h));
}

TEST(Sleeper, ResetLetsWaitsRunTheirLengthAgain) {
  Sleeper sleeper;
  sleeper.interrupt();
  sleeper.interrupt();
  sleeper.reset();
  EXPECT_TRUE(sleeper.sleepFor(1ms)) << "an interrupt before the reset still cut the wait short";
  sleeper.reset();  // nothing to forget: must not block
  EXPECT_TRUE(sleeper.sleepFor(1ms));
}

TEST(Sleeper, NudgeEndsOneWaitOnly) {
  Sleeper sleeper;
  auto waiting = std::async(std::launch::async, [&] { return sleeper.sleepFor(24h); });
  sleeper.nudge();
  EXPECT_TRUE(waiting.get()) << "a nudged wait ends as if its time were up";

  // A nudge before any wait ends the next one; two nudges before it still end one wait.
  sleeper.nudge();
  sleeper.nudge();
  EXPECT_TRUE(sleeper.sleepFor(24h));
  auto next = std::async(std::launch::async, [&] { return sleeper.sleepFor(24h); });
  EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout) << "the nudge lasted past its one wait";
  sleeper.interrupt();
  EXPECT_FALSE(next.get()) << "an interrupt still ends a wait after nudges";
}

}  // namespace
}  // namespace tarnwick::platform
