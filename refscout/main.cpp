// refscout PATH: prints the "ref" query value of the URL the file was downloaded from, or a new
// UUID. One line on standard output, nothing on standard error, status 0 whatever happens.
#include <csignal>
#include <string>
#include <string_view>

#include <unistd.h>

#include "platform/uuid.h"
#include "platform/write_all.h"
#include "refscout/extract.h"

int main(int argc, char** argv) {
  // EPIPE from write() instead of death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::string line;
  char fallback[37];
  std::string_view output;
  try {
    line = tarnwick::extractReference(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
    line.push_back('\n');
    output = line;
  } catch (...) {
    // Only an allocation can fail; answer with a UUID built on the stack.
    tarnwick::platform::Uuid::random().text(fallback);
    fallback[36] = '\n';
    output = std::string_view(fallback, sizeof fallback);
  }
  try {
    tarnwick::platform::writeAll(STDOUT_FILENO, output, "standard output");
  } catch (...) {
    // Best effort: a closed descriptor or a pipe without a reader is not an error here.
  }
  return 0;
}
