// tarnwick-codesign writes a new file owned by whoever signs: set-user/group-ID bits of
// the file it read must not reappear on it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/private_bus.h"
#include "tests/support/product.h"
#include "tests/support/sandbox.h"

namespace tarnwick {
namespace {

using testing::runTool;
using testing::TempDir;

const std::string tool = std::string(TARNWICK_BIN_DIR) + "/tarnwick-codesign";

struct Case {
  const char* name;
  // The full mode in octal, with the leading digit for the special bits: 2 is set-group-ID, 4 is
  // set-user-ID.
  mode_t before;
  bool toOutput;  // --output beside the input instead of in place
};
// GoogleTest finds this through the argument's namespace. Without it a failing case would be shown
// as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CodesignSetId : public ::testing::TestWithParam<Case> {
 protected:
  // The keys and certificates are made once for the whole suite, because the cases only read them.
  // Each case has its own `work` directory for the file it signs.
  static void SetUpTestSuite() {
    pki = new TempDir("tarnwick-setid-pki");
    ASSERT_EQ(runTool({TARNWICK_SOURCE_DIR "/tests/support/make-test-pki", pki->path()}).exitCode, 0);
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  static inline TempDir* pki = nullptr;
  TempDir work{"tarnwick-setid-codesign"};
};

TEST_P(CodesignSetId, SignedFileCarriesNoSetIdBits) {
  const Case& c = GetParam();
  const std::string input = work / "client";
  std::filesystem::copy_file("/usr/bin/true", input);
  // chmod can succeed and still drop the set-group-ID bit when the file's group is not one of the
  // caller's, so the mode is read back below rather than trusted to the return value.
  ASSERT_EQ(::chmod(input.c_str(), c.before), 0);
  struct stat info = {};
  ASSERT_EQ(::stat(input.c_str(), &info), 0);
  // Set-ID bits are only kept where the file's group is ours (or we are root).
  if ((info.st_mode & 07777) != c.before) GTEST_SKIP() << "cannot set mode " << std::oct << c.before;

  // When signing in place, output and input are the same path, so the checks at the end serve both
  // forms.
  const std::string output = c.toOutput ? work / "signed" : input;
  std::vector<std::string> argv = {tool,           "sign",
                                   "--key",        pki->path() + "/leaf.key",
                                   "--cert",       pki->path() + "/leaf.pem",
                                   "--identifier", testing::clientIdentifier};
  if (c.toOutput) argv.insert(argv.end(), {"--output", output});
  argv.push_back(input);
  const auto signing = runTool(argv);
  ASSERT_EQ(signing.exitCode, 0) << signing.output;

  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  // The left mask keeps the special bits so that a surviving one shows, and the right one takes
  // them out of the expected mode: 02750 must become 0750, and a plain 0750 must stay as it is.
  EXPECT_EQ(info.st_mode & 07777, c.before & 0777) << "mode after signing: " << std::oct << (info.st_mode & 07777);
  // The signed file is a copy of true, so exit code 0 shows that it still loads and runs.
  EXPECT_EQ(runTool({output}).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, CodesignSetId,
                         ::testing::Values(Case{"SetgidInPlace", 02755, false}, Case{"SetuidInPlace", 04755, false},
                                           Case{"SetgidToOutput", 02750, true}, Case{"PlainKeepsItsMode", 0750, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
