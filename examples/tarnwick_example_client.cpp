// tarnwick-example-client: a minimal client of TarnwickHelper's two methods, to copy from.
//
//   tarnwick-example-client is-santa-profile-installed
//   tarnwick-example-client save-policy < FileAccessPolicy.plist
//
// Prints the answer, "true" or "false", and exits 0. A refusal or any other failure is
// printed on standard error with exit status 1; wrong usage exits 2.
//
// The daemon serves it only when it is signed and installed root:tarnwick-client, mode 2755
// (docs/code-signing.md). Being setgid, it takes nothing from its caller but the command and
// standard input: no paths, no bus address. sd-bus ignores DBUS_SYSTEM_BUS_ADDRESS in a
// setgid program, so it always reaches the system bus at its standard address.
//
// Build: g++ -std=c++20 -O2 -o tarnwick-example-client tarnwick_example_client.cpp $(pkg-config --cflags --libs
// libsystemd)
#include <systemd/sd-bus.h>

#include <cerrno>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr const char* service = "com.brenmoor.TarnwickHelper";
constexpr const char* object = "/com/brenmoor/TarnwickHelper";
constexpr const char* interface = "com.brenmoor.TarnwickServiceProtocol";

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

int fail(std::string_view what, int r, const sd_bus_error* error = nullptr) {
  std::cerr << "tarnwick-example-client: " << what << ": ";
  if (error != nullptr && sd_bus_error_is_set(error)) {
    std::cerr << error->name << ": " << (error->message != nullptr ? error->message : "");
  } else {
    std::cerr << std::generic_category().message(-r);
  }
  std::cerr << "\n";
  return 1;
}

// Calls `method`, with the policy as its one argument when there is one, and prints the
// Boolean answer.
int call(sd_bus* bus, const char* method, const std::string* policy) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw = nullptr;
  int r = policy != nullptr
              ? sd_bus_call_method(bus, service, object, interface, method, &error, &raw, "s", policy->c_str())
              : sd_bus_call_method(bus, service, object, interface, method, &error, &raw, "");
  const Message reply(raw);
  if (r < 0) {
    const int status = fail(method, r, &error);
    sd_bus_error_free(&error);
    return status;
  }
  int answer = 0;
  r = sd_bus_message_read(reply.get(), "b", &answer);
  if (r < 0) return fail(std::string("read the answer of ") + method, r);
  std::cout << (answer != 0 ? "true" : "false") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc == 2 ? argv[1] : "";
  if (command != "is-santa-profile-installed" && command != "save-policy") {
    std::cerr << "usage: tarnwick-example-client is-santa-profile-installed\n"
                 "       tarnwick-example-client save-policy < POLICY\n";
    return 2;
  }

  sd_bus* raw = nullptr;
  const int r = sd_bus_open_system(&raw);
  const Bus bus(raw);
  if (r < 0) return fail("connect to the system bus", r);

  if (command == "is-santa-profile-installed") return call(bus.get(), "IsSantaProfileInstalled", nullptr);

  // The policy is whatever standard input holds: the caller opened it with its own rights.
  // A D-Bus string is UTF-8 without NUL; sd-bus refuses anything else.
  const std::string policy(std::istreambuf_iterator<char>(std::cin), {});
  if (std::cin.bad()) return fail("read the policy from standard input", -EIO);
  if (policy.find('\0') != std::string::npos) return fail("the policy holds a NUL byte", -EINVAL);
  return call(bus.get(), "SaveFileAccessPolicy", &policy);
}
