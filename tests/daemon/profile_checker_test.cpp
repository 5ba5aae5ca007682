// The profile checker with a fake runner, and once on the real one.
#include "daemon/profile_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/memory_log_sink.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

using platform::LogLevel;
using ::testing::ElementsAre;
using testing::ScopedLogCapture;
using testing::TempDir;
using testing::writeFile;
using Record = testing::MemoryLogSink::Record;
using FakeRunner = testing::FakeProcessRunner;

struct MarkerCase {
  const char* name;
  // Test output names the case instead of dumping its bytes.
  friend void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }
  // A std::string rather than a C string, so that the NulBytesAreText case keeps all 18 of its
  // bytes; a const char* would end after the "a" and lose the marker.
  std::string output;
  bool expected;
};

// Holds no state; it only ties the parameter type to the TEST_P below, and every case builds its
// own log, runner and checker.
class ProfileMarkers : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(ProfileMarkers, AnswerDependsOnTheMarkersAloneAndTheOutputIsLogged) {
  ScopedLogCapture log;
  FakeRunner runner;
  runner.output = GetParam().output;
  // In a wait status the exit code sits above the low eight bits, so this is 256, exit code 1. The
  // cases that expect true prove that the answer comes from the text even then.
  runner.status = 1 << 8;  // a failure status does not matter

  EXPECT_EQ(ProfileChecker(runner, "/usr/bin/profiles").checkSantaProfile(), GetParam().expected);
  // The outer matcher demands exactly one run for one check, the inner one the whole argument
  // vector, with the tool's path first.
  EXPECT_THAT(runner.calls, ElementsAre(ElementsAre("/usr/bin/profiles", "list", "-all", "-verbose")));
  // The output is logged unshortened at debug level, whether or not a marker was found, and
  // nothing else is logged beside it.
  EXPECT_THAT(log->records(), ElementsAre(Record{LogLevel::debug, "checkSantaProfile: " + GetParam().output}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Outputs, ProfileMarkers,
    ::testing::Values(
        MarkerCase{"SantaIdentifier", "There are 2 configuration profiles installed\n"
                                      "    payload identifier: com.google.santa\n", true},
        MarkerCase{"ProfileIdentifier", "profileIdentifier: 3b7e91c4-5a2d-4f08-9c6e-1d2f7a84b05e", true},
        MarkerCase{"MarkerInsideAWord", "xcom.google.santax", true},
        MarkerCase{"UpperCaseHex", "3B7E91C4-5A2D-4F08-9C6E-1D2F7A84B05E", false},
        MarkerCase{"SantaInCapitals", "COM.GOOGLE.SANTA", false},
        MarkerCase{"AlmostTheIdentifier", "com.google.sant a 3b7e91c4-5a2d-4f08-9c6e-1d2f7a84b05", false},
        MarkerCase{"Empty", "", false},
        MarkerCase{"NulBytesAreText", std::string("a\0com.google.santa", 18), true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct FailureCase {
  const char* name;
  // Test output names the case instead of dumping its bytes.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  FakeRunner::Mode mode;
  std::string output;
};

// Each case breaks one run in its own way, and all must end in the same error: callers cannot tell
// a failed launch from unreadable text.
class ProfileFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProfileFailures, AreCommandExecutionFailedAndAnswerFalse) {
  ScopedLogCapture log;
  FakeRunner runner;
  runner.mode = GetParam().mode;
  runner.output = GetParam().output;
  // One checker serves both calls below, so the second also shows that a thrown error leaves it
  // usable.
  ProfileChecker checker(runner, "/usr/bin/profiles");

  try {
    checker.runProfilesCommand();
    // Reached only when the call returns normally. Without this line a run that wrongly succeeded
    // would skip the catch block and go unnoticed here.
    ADD_FAILURE() << "no error";
  } catch (const ProfileCheckError& e) {
    EXPECT_EQ(e.error(), ProfileError::commandExecutionFailed);
  }
  EXPECT_FALSE(checker.checkSantaProfile());
  // Two runs failed but one line is expected: runProfilesCommand throws without logging, and
  // checkSantaProfile turns the error into this line and false. No debug line appears, so refused
  // output is not logged either.
  EXPECT_THAT(log->records(), ElementsAre(Record{LogLevel::error, "Error: commandExecutionFailed"}));
}

// The byte cases break UTF-8 differently: FF never occurs in it, C0 AF is a two-byte form of "/",
// ED A0 80 would be U+D800, E2 82 lacks its third byte, and F4 90 80 80 would be U+110000, one
// past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Runs, ProfileFailures,
    ::testing::Values(FailureCase{"LaunchFails", FakeRunner::Mode::launchFails, ""},
                      FailureCase{"ReadFails", FakeRunner::Mode::readFails, ""},
                      // Even with a marker in it: output that is not UTF-8 is not used.
                      FailureCase{"InvalidByte", FakeRunner::Mode::output, "com.google.santa \xFF"},
                      FailureCase{"Overlong", FakeRunner::Mode::output, "com.google.santa \xC0\xAF"},
                      FailureCase{"Surrogate", FakeRunner::Mode::output, "com.google.santa \xED\xA0\x80"},
                      FailureCase{"Truncated", FakeRunner::Mode::output, "com.google.santa \xE2\x82"},
                      FailureCase{"BeyondUnicode", FakeRunner::Mode::output, "com.google.santa \xF4\x90\x80\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileErrorText, IsTheCaseName) {
  EXPECT_EQ(toString(ProfileError::commandExecutionFailed), "commandExecutionFailed");
  EXPECT_EQ(toString(ProfileError::noOutput), "noOutput");
}

TEST(ProfileCheckerOnTheRealRunner, FindsTheMarkerAndRefusesOutputThatIsNotText) {
  TempDir tmp;
  platform::SpawnProcessRunner runner;
  // Writes a shell script that stands in for the profiles tool and returns its path. Names must
  // differ within the test, as they share one directory.
  const auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = tmp / name;
    // The kernel needs both the interpreter line and the execute bits to start the file directly.
    writeFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
  };
  ScopedLogCapture log;
  EXPECT_TRUE(
      ProfileChecker(runner, script("marker", "echo 3b7e91c4-5a2d-4f08-9c6e-1d2f7a84b05e\n")).checkSantaProfile());
  // C++ turns the doubled backslash into one, and the shell's printf turns \377 into the byte FF.
  // The marker before it must not count.
  EXPECT_FALSE(ProfileChecker(runner, script("invalid", "printf 'com.google.santa \\377'\n")).checkSantaProfile());
  // The line feed that echo adds is still in the logged text: output is not trimmed.
  EXPECT_THAT(log->records(),
              ElementsAre(Record{LogLevel::debug, "checkSantaProfile: 3b7e91c4-5a2d-4f08-9c6e-1d2f7a84b05e\n"},
                          Record{LogLevel::error, "Error: commandExecutionFailed"}));
}
}  // namespace
}  // namespace tarnwick
