// Rotated names and the order they give: which names count, which is newer, and what one
// look at the directory finds after a given file.
#include "santa_log/rotated_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

using Scheme = RotatedFiles::Name::Scheme;

TEST(RotatedNames, NumberedDatedAndCompressedFormsAndNothingElse) {
  struct Case {
    const char* name;
    bool rotated;
    Scheme scheme = Scheme::numbered;
    const char* compression = "";
  };
  // clang-format off
  const Case cases[] = {
      {"santa.log.0", true},
      {"santa.log.12", true},
      {"santa.log.1000", true},
      {"santa.log.1.gz", true, Scheme::numbered, ".gz"},
      {"santa.log.3.bz2", true, Scheme::numbered, ".bz2"},
      {"santa.log-20241216", true, Scheme::dated},
      {"santa.log.20241216", true, Scheme::dated},
      {"santa.log_20241216", true, Scheme::dated},
      {"santa.log-2024-12-16", true, Scheme::dated},
      {"santa.log-2024121610", true, Scheme::dated},
      {"santa.log-20241216-103000", true, Scheme::dated},
      {"santa.log-20241216103000", true, Scheme::dated},  // the README's dateformat -%Y%m%d%H%M%S
      {"santa.log-20241216103000.gz", true, Scheme::dated, ".gz"},
      {"santa.log-20241216-1734345000", true, Scheme::dated},
      {"santa.log.2024-12-16T10:30:00", true, Scheme::dated},
      {"santa.log-20241216.gz", true, Scheme::dated, ".gz"},
      {"santa.log-20241216.xz", true, Scheme::dated, ".xz"},
      {"santa.log", false},
      {"santa.log.", false},
      {"santa.log.1001", false},
      {"santa.log.-1", false},
      {"santa.log.1a", false},
      {"santa.log.gz", false},
      {"santa.log-backup", false},
      {"santa.log.old", false},
      {"santa.log.bak.1", false},
      {"santa.log-20241216.bak", false},
      {"santa.log-20241316", false},  // no thirteenth month
      {"santa.log-20241200", false},
      {"santa.log-2024121", false},   // seven digits: neither a number nor a date
      {"santa.log-20241216-", false},
      {"santa.logs.1", false},
      {"other.log.1", false},
      {"santa.log 1", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto name = RotatedFiles::parseName(c.name, "santa.log");
    ASSERT_EQ(name.has_value(), c.rotated);
    if (!name) continue;
    EXPECT_EQ(name->scheme, c.scheme);
    EXPECT_EQ(name->compression, c.compression);
  }
}

TEST(RotatedNames, NewerMeansALowerNumberOrALaterDateOfTheSameScheme) {
  const auto name = [](const char* n) { return RotatedFiles::parseName(n, "santa.log").value(); };
  EXPECT_TRUE(name("santa.log.0").newerThan(name("santa.log.1")));
  EXPECT_TRUE(name("santa.log.9").newerThan(name("santa.log.10")));
  EXPECT_FALSE(name("santa.log.1").newerThan(name("santa.log.1.gz")));
  EXPECT_FALSE(name("santa.log.1.gz").newerThan(name("santa.log.1")));
  EXPECT_TRUE(name("santa.log-20241217").newerThan(name("santa.log-20241216")));
  EXPECT_TRUE(name("santa.log-20241216-1200.gz").newerThan(name("santa.log-20241216-0900")));
  EXPECT_TRUE(name("santa.log-20241216-0100").newerThan(name("santa.log-20241216")));
  // Forced again within the day, and after the date-only form of the same day.
  EXPECT_TRUE(name("santa.log-20241216103005").newerThan(name("santa.log-20241216103004.gz")));
  EXPECT_TRUE(name("santa.log-20241216000001").newerThan(name("santa.log-20241216")));
  EXPECT_TRUE(name("santa.log-20241217").newerThan(name("santa.log-20241216235959")));
  EXPECT_TRUE(name("santa.log-2025-01-02").newerThan(name("santa.log-2024-12-31")));
  // "-%Y%m%d-%s" beside "-%Y%m%d%H%M%S" (the dateformat changed, both kept): by the time each
  // stands for, whatever the hour. 1734345000 is 2024-12-16 10:30:00 UTC.
  const char* const zone = std::getenv("TZ");
  const std::string savedZone = zone ? zone : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_TRUE(name("santa.log-20241216-1734345000").newerThan(name("santa.log-20241216102959.gz")));
  EXPECT_TRUE(name("santa.log-20241216103001").newerThan(name("santa.log-20241216-1734345000.gz")));
  EXPECT_TRUE(name("santa.log-20241216-1734345001").newerThan(name("santa.log-20241216-1734345000")));
  // The other tests of this process keep the machine's zone.
  zone ? ::setenv("TZ", savedZone.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  EXPECT_FALSE(name("santa.log-20241216").newerThan(name("santa.log.5")));
  EXPECT_FALSE(name("santa.log.0").newerThan(name("santa.log-20241216")));
}

class RotatedScan : public ::testing::Test {
 protected:
  // A rotated file whose data last changed `secondsAgo` seconds before now.
  void file(const std::string& name, int secondsAgo) {
    testing::appendText(dir / name, name + "\n");
    // Set explicitly because files created in quick succession would otherwise have nearly equal
    // times. Each call reads the clock anew, so a gap can shift slightly; the tests keep files of
    // one scheme at least ten seconds apart.
    const timespec at{::time(nullptr) - secondsAgo, 0};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  }
  // The names nextAfter gives one after the other, from `first`.
  std::vector<std::string> chainAfter(const std::string& first) {
    // Has to outlive the File pointers used below; the names are copied out because they are
    // returned after it is gone.
    const RotatedFiles rotated = RotatedFiles::scan(dir.path(), "santa.log");
    const RotatedFiles::File* at = nullptr;
    for (const auto& f : rotated.files()) {
      // `first` must name a file the scan keeps: otherwise `at` stays null, and the loop below
      // dereferences it.
      if (f.name == first) at = &f;
    }
    std::vector<std::string> names;
    // Each file found supplies both the rotation and the change time for the next lookup, so the
    // time limit moves forward along the chain.
    for (const RotatedFiles::File* next = rotated.nextAfter(at->rotation, at->status.modifiedNs); next;
         next = rotated.nextAfter(next->rotation, next->status.modifiedNs)) {
      names.push_back(next->name);
    }
    return names;
  }
  testing::TempDir dir;
};

TEST_F(RotatedScan, KeepsRegularRotatedFilesOldestFirst) {
  file("santa.log.0", 10);
  file("santa.log.2.gz", 30);
  file("santa.log.1", 20);
  file("santa.log-20241216", 50);
  file("santa.log-backup", 5);
  file("santa.log", 0);
  // The directory and the symlink have names that would parse as rotated, so only their file type
  // can keep them out.
  std::filesystem::create_directory(dir / "santa.log.3");
  std::filesystem::create_symlink("/dev/zero", dir / "santa.log.4");
  const RotatedFiles rotated = RotatedFiles::scan(dir.path(), "santa.log");
  std::vector<std::string> names;
  for (const auto& f : rotated.files()) names.push_back(f.name);
  // The dated file comes last although its data changed longest ago, so change time alone doesn't
  // set the order.
  EXPECT_EQ(names, (std::vector<std::string>{"santa.log.2.gz", "santa.log.1", "santa.log.0", "santa.log-20241216"}));
}

TEST_F(RotatedScan, AfterAFileComeTheNewerOfItsSchemeChangedNoEarlier) {
  file("santa.log.3", 40);
  file("santa.log.2.gz", 30);
  file("santa.log.1", 20);
  file("santa.log.0", 10);
  file("santa.log-20241215", 25);
  file("santa.log-20241216", 15);
  // The dated files changed 25 and 15 seconds ago, in the middle of this chain, yet are passed
  // over for their scheme.
  EXPECT_EQ(chainAfter("santa.log.3"), (std::vector<std::string>{"santa.log.2.gz", "santa.log.1", "santa.log.0"}));
  EXPECT_EQ(chainAfter("santa.log-20241215"), std::vector<std::string>{"santa.log-20241216"});
  EXPECT_EQ(chainAfter("santa.log.0"), std::vector<std::string>{});
  // A leftover of an earlier run of the rotation, older than the file it would follow.
  file("santa.log.5", 60);
  file("santa.log.4", 70);
  // santa.log.4 has the next lower number but changed 70 seconds ago, before santa.log.5 at 60, so
  // the chain goes straight to santa.log.3 at 40.
  EXPECT_EQ(chainAfter("santa.log.5"),
            (std::vector<std::string>{"santa.log.3", "santa.log.2.gz", "santa.log.1", "santa.log.0"}));
}

}  // namespace
}  // namespace tarnwick
