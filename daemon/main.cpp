// TarnwickHelper's command line: --help and --version here; without arguments the daemon's
// life (daemon/lifecycle.h).
#include <cstdio>
#include <string>
#include <string_view>

#include "daemon/lifecycle.h"
#include "daemon/product.h"

namespace {

namespace product = tarnwick::product;

constexpr std::string_view usage = "Usage: TarnwickHelper [--help | --version]\n";
const std::string help =
    "\n"
    "Follows Santa's file-access events from " +
    std::string(product::santaLogPath) + " into\n" + std::string(product::accessLogPath) + " and serves " +
    std::string(product::busName) +
    " on the\n"
    "system bus. It is started by systemd (tarnwick-helper.service) and runs once per\n"
    "machine: a second instance exits at once. Without arguments it runs as the daemon.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "See TarnwickHelper(8).\n";

bool print(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view argument = argv[1];
    if (argc == 2 && argument == "--help") return print(stdout, std::string(usage) + help) ? 0 : 1;
    if (argc == 2 && argument == "--version") return print(stdout, "TarnwickHelper " TARNWICK_VERSION "\n") ? 0 : 1;
    print(stderr, "TarnwickHelper: unexpected argument '" + std::string(argc == 2 ? argument : argv[2]) + "'\n" +
                      std::string(usage));
    return 2;
  }

  return tarnwick::runDaemon(TARNWICK_VERSION);
}
