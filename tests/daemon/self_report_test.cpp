// The daemon's words about itself: the stop line and the status line for systemd, from the
// worker's state. (The start line and the whole round are seen on the real daemon in
// tests/e2e/worker_e2e_test.cpp.)
#include "daemon/self_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// Times are the machine's local time: UTC here, whatever the machine's zone.
class LocalTimeIsUtc : public ::testing::Test {
 protected:
  // The C library keeps the zone it last read, so each change of TZ has to be followed by tzset,
  // here and in TearDown.
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. The
    // optional keeps an unset TZ apart from an empty one, so that TearDown can unset it again.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeIsUtc, TheStatusSaysWhereTheWorkerStandsAndItsLastError) {
  const auto at = std::chrono::system_clock::from_time_t(1797231601);  // 2026-12-14 07:00:01 UTC
  struct Case {
    const char* name;
    WorkerStatus status;
    std::string expected;
  };
  // The statuses are filled by position. The first, all defaults, must read as "Opening"; an empty
  // error text drops the "last error" part along with its time; and the carriage return and line
  // feed in "x\r\ny" each become a space, which leaves two.
  const std::vector<Case> cases = {
      {"before the first pass",
       {},
       "Opening /private/var/db/santa/santa.log; 0 events written to "
       "/Library/Preferences/Tarnwick/log.json since start"},
      {"reading a rotated file",
       {"/private/var/db/santa/santa.log.0", 52000, false, 1234, "", {}},
       "Reading /private/var/db/santa/santa.log.0 at offset 52000; 1234 events written to "
       "/Library/Preferences/Tarnwick/log.json since start"},
      {"santa.log missing",
       {"", 0, true, 0, "Error processing logs: open /private/var/db/santa/santa.log: No such file or directory", at},
       "Waiting for /private/var/db/santa/santa.log, which is missing; 0 events written to "
       "/Library/Preferences/Tarnwick/log.json since start; last error at 2026-12-14 07:00:01 UTC: Error "
       "processing logs: open /private/var/db/santa/santa.log: No such file or directory"},
      {"line feeds cannot end the service manager's line",
       {"/private/var/db/santa/a\nb", 7, false, 1, "Error x\r\ny", at},
       "Reading /private/var/db/santa/a b at offset 7; 1 events written to /Library/Preferences/Tarnwick/log.json "
       "since start; last error at 2026-12-14 07:00:01 UTC: Error x  y"},
  };
  // The case name is printed on a mismatch, since one test runs through the whole table.
  for (const Case& c : cases) EXPECT_EQ(statusText(c.status), c.expected) << c.name;
}

// Needs no time zone fixture: the status carries no error, so no time is printed. The wording
// matches the status line except for the small "reading" after the colon.
TEST(StopLine, SaysWhichSignalAndWhereTheWorkerStood) {
  EXPECT_EQ(stopLine("SIGTERM", {"/private/var/db/santa/santa.log", 99, false, 3, "", {}}),
            "TarnwickHelper stopping on SIGTERM: reading /private/var/db/santa/santa.log at offset 99; 3 events "
            "written to /Library/Preferences/Tarnwick/log.json since start");
}

}  // namespace
}  // namespace tarnwick
