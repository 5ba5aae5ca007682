// tarnwick-codesign: signs client executables and checks them against a requirement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/code_requirement.h"
#include "daemon/product.h"
#include "platform/atomic_file.h"
#include "platform/code_signature.h"
#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/read_at.h"

namespace {

using tarnwick::CodeRequirement;
namespace platform = tarnwick::platform;

const std::string usage =
    "usage: tarnwick-codesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] --identifier ID\n"
    "                              [--force] [--output SIGNED] EXECUTABLE\n"
    "       tarnwick-codesign verify [--requirement TEXT] [--anchors ANCHORS.pem] EXECUTABLE\n"
    "\n"
    "sign appends a signature to EXECUTABLE (in place unless --output is given). Signing must be\n"
    "the last build step: strip and similar tools remove the signature. --force replaces one.\n"
    "verify checks the signature against the trust anchors (default " +
    std::string(tarnwick::product::codeSigningAnchorsPath) +
    ") and the requirement (default: the daemon's client requirement), and names the clause that fails.\n"
    "Exit status: 0 valid, 1 invalid or unmet, 2 usage or system error.\n";

// Options are keyed without their leading dashes, and a flag maps to an empty string, so callers
// test for presence with count() and not by value.
struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

// Options take one value each, except the flags named in `flags`.
bool parseArguments(int argc, char** argv, const std::vector<std::string>& valued,
                    const std::vector<std::string>& flags, Arguments& out) {
  // Words 0 and 1 are the program and the command. In `sign --key k.pem app`, i = 2 stores key =
  // k.pem and moves to 3, and the loop goes on at 4, where app becomes positional.
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    // rfind from position 0 can match only at the start, so this is a prefix test; a word with a
    // single dash, such as -x, counts as positional.
    if (argument.rfind("--", 0) != 0) {
      out.positional.push_back(argument);
      continue;
    }
    const std::string name = argument.substr(2);
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      out.options[name] = "";
    } else if (std::find(valued.begin(), valued.end(), name) != valued.end() && i + 1 < argc) {
      // The next word is taken whatever it looks like: `--key --force` makes --force the key. A
      // repeated option keeps its last value.
      out.options[name] = argv[++i];
    } else {
      std::cerr << "tarnwick-codesign: unknown option or missing value: " << argument << "\n";
      return false;
    }
  }
  return true;
}

std::string readAll(const std::string& path, mode_t& mode) {
  const platform::FileDescriptor file = platform::FileDescriptor::open(path, O_RDONLY | O_CLOEXEC);
  std::string bytes;
  struct stat info = {};
  if (::fstat(file.get(), &info) == 0) mode = info.st_mode & 07777;
  for (constexpr std::size_t chunk = 1 << 16;;) {
    const std::size_t at = bytes.size();
    bytes.resize(at + chunk);
    const std::size_t got = platform::readAt(file.get(), bytes.data() + at, chunk, at, path);
    bytes.resize(at + got);
    if (got < chunk) return bytes;
  }
}

// Strips an old signature if there is one, signs what is left, and writes code and signature in
// one replacement. Status 1 means only that the file is already signed and --force was not given.
int sign(int argc, char** argv) {
  Arguments arguments;
  if (!parseArguments(argc, argv, {"key", "cert", "chain", "identifier", "output"}, {"force"}, arguments)) return 2;
  if (arguments.positional.size() != 1 || !arguments.options.count("key") || !arguments.options.count("cert") ||
      !arguments.options.count("identifier")) {
    std::cerr << usage;
    return 2;
  }
  const std::string& input = arguments.positional[0];
  mode_t mode = 0755;
  std::string code = readAll(input, mode);
  try {
    // The min keeps the substr offset from wrapping around when the file is shorter than a
    // trailer.
    const std::size_t tailSize = std::min(code.size(), platform::trailerSize);
    const auto layout =
        platform::parseSignatureTrailer(std::string_view(code).substr(code.size() - tailSize), code.size());
    // Reaching this point means that a trailer was parsed. The signature itself is not verified
    // here, so --force also replaces one that verify would reject.
    if (!arguments.options.count("force")) {
      std::cerr << "tarnwick-codesign: " << input << " is already signed; --force replaces the signature\n";
      return 1;
    }
    // The old signature goes before the new one is made, so signatures do not pile up and the new
    // one is computed over the code alone.
    code.resize(layout.codeSize);
  } catch (const platform::CodeSignatureError&) {
    // Not signed: the whole file is code.
  }
  platform::SigningIdentity identity{arguments.options["key"], arguments.options["cert"],
                                     arguments.options.count("chain") ? arguments.options["chain"] : ""};
  const std::string signature = platform::makeCodeSignature(code, arguments.options["identifier"], identity);
  const std::string output = arguments.options.count("output") ? arguments.options["output"] : input;
  // The new file belongs to whoever signs, so set-user/group-ID bits meant for the old
  // owner must not carry over: signed as root, a setgid client would become setgid root.
  code += signature;
  // A mode of 2755 is written as 0755. The input was read whole beforehand, so output may name the
  // same file.
  platform::replaceFileAtomically(output, code, {.mode = mode & ~static_cast<mode_t>(S_ISUID | S_ISGID)});
  std::cout << output << ": signed as " << arguments.options["identifier"] << "\n";
  return 0;
}

// Checks the signature against the anchors first, then the signer it yields against the
// requirement. Verdicts go to standard output and errors to standard error.
int verify(int argc, char** argv) {
  Arguments arguments;
  if (!parseArguments(argc, argv, {"requirement", "anchors"}, {}, arguments)) return 2;
  if (arguments.positional.size() != 1) {
    std::cerr << usage;
    return 2;
  }
  const std::string requirementText = arguments.options.count("requirement")
                                          ? arguments.options["requirement"]
                                          : std::string(tarnwick::product::clientCodeSigningRequirement);
  const std::string anchorsPath = arguments.options.count("anchors")
                                      ? arguments.options["anchors"]
                                      : std::string(tarnwick::product::codeSigningAnchorsPath);
  // The optional lets the requirement be built inside the try block, where a parse error gets its
  // own message, and still be used after it.
  std::optional<CodeRequirement> requirement;
  try {
    requirement.emplace(CodeRequirement::parse(requirementText));
  } catch (const tarnwick::CodeRequirementError& error) {
    std::cerr << "tarnwick-codesign: the requirement does not parse, " << error.what() << "\n";
    return 2;
  }
  const auto anchors = platform::TrustAnchors::load(anchorsPath, platform::TrustAnchors::OwnerCheck::none);

  const std::string& path = arguments.positional[0];
  // Opening stays outside the try block below: a file that cannot be opened is a system error for
  // main to report, not an invalid signature.
  const platform::FileDescriptor file = platform::FileDescriptor::open(path, O_RDONLY | O_CLOEXEC);
  try {
    const auto signature = platform::verifyCodeSignature(file.get(), anchors);
    // Only the signer returned by a successful verification is evaluated; a signature that fails
    // leaves through the catch below.
    const auto evaluation = requirement->evaluate(signature.signer);
    if (!evaluation.satisfied) {
      std::cout << path << ": does not satisfy the requirement: " << evaluation.explanation() << "\n";
      return 1;
    }
    std::cout << path << ": valid signature of " << signature.directory.identifier << ", satisfies the requirement\n";
    return 0;
  } catch (const platform::CodeSignatureError& failure) {
    std::cout << path << ": invalid signature: " << failure.what() << "\n";
    return 1;
  }
}

}  // namespace

// A missing command becomes an empty string, matches neither branch and ends in the usage text. A
// std::exception that leaves sign or verify gives status 2, which keeps it apart from their own
// status 1.
int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "sign") return sign(argc, argv);
    if (command == "verify") return verify(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "tarnwick-codesign: " << failure.what() << "\n";
    return 2;
  }
  std::cerr << usage;
  return 2;
}
