// The D-Bus system bus as the daemon's request channel: a listener that owns a
// well-known name, exports one object and hands every client connection's requests,
// one at a time, to worker threads.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/admission_check.h"
#include "platform/event_loop.h"

namespace tarnwick::platform {

class LogControl;

// Called once with the answer to a request; later calls are ignored.
using BoolReply = std::function<void(bool)>;

// What the delegate makes for one admitted client connection: the state its calls are
// served with. Each method's handler gets it; calls run on worker threads, never two at
// once for the same connection.
class ExportedObject {
 public:
  virtual ~ExportedObject() = default;
};

// One method's work: the connection's object, the call's string arguments in order, and the
// reply. Must call reply exactly once before returning; if it returns or throws without
// replying, the client gets a D-Bus error instead.
using BusMethodHandler = void (*)(ExportedObject& object, const std::vector<std::string>& args, const BoolReply& reply);

struct BusInterface {
  std::string busName;  // well-known name to own
  std::string objectPath;
  std::string interfaceName;
  // The interface as sd-bus's public macros write it, each argument's type beside its name;
  // static storage. The listener serves methods that take string arguments and answer one
  // Boolean, each handled through BusListener::serve:
  //   SD_BUS_METHOD_WITH_ARGS("SaveFileAccessPolicy", SD_BUS_ARGS("s", policy),
  //                           SD_BUS_RESULT("b", result), BusListener::serve<savePolicy>,
  //                           SD_BUS_VTABLE_UNPRIVILEGED)
  // (unprivileged: callers are not root, and sd-bus would refuse them on its own; admission
  // is the listener's). A call with an argument of another type is answered InvalidArgs.
  const sd_bus_vtable* vtable = nullptr;
};

class ConnectionDelegate {
 public:
  virtual ~ConnectionDelegate() = default;
  // Called on a worker thread once per admitted connection, before its first
  // request is served. The object lives until the client's connection ends.
  virtual std::unique_ptr<ExportedObject> accept(const ClientCredentials& client) = 0;
};

struct BusListenerOptions {
  // Pause between attempts to reach the bus and own the name.
  unsigned retrySeconds = 5;
  // Upper bound on threads serving admitted clients' calls; connections beyond it
  // wait for a free one.
  unsigned maxWorkers = 64;
  // Upper bound on threads running admission checks (and the delegate's accept), apart
  // from those serving calls, so that new connections cannot crowd out admitted ones.
  unsigned maxAdmissionChecks = 4;
  // Calls one connection may have waiting behind its running one; more get
  // org.freedesktop.DBus.Error.LimitsExceeded. The bus daemon bounds calls that
  // expect an answer (128 by default) but not those sent without one.
  std::size_t maxQueuedCalls = 128;
  // Bytes that kept calls may hold, counted as the bytes of their string arguments
  // plus 512 for each call, from its arrival until it is answered. A call beyond a
  // bound gets LimitsExceeded and nothing of it is kept.
  // For an admitted connection, and for all admitted connections together. One call
  // of the largest size the system bus carries (32 MiB) fits on its own.
  std::size_t maxConnectionBytes = std::size_t{40} << 20;
  std::size_t maxAdmittedBytes = std::size_t{96} << 20;
  // For a connection whose admission has not been decided yet (its calls wait for
  // the bus daemon's credentials and the admission check), and for all of them.
  std::size_t maxUnjudgedConnectionBytes = std::size_t{4} << 20;
  std::size_t maxUnjudgedBytes = std::size_t{16} << 20;
  // What a connection's calls may hold in all even when the others have spent
  // maxUnjudgedBytes: a client's small calls are served after a slow verdict.
  std::size_t unjudgedFloorBytes = std::size_t{16} << 10;
  // How long one GetConnectionCredentials may take, and how many are asked for one
  // verdict before the waiting calls get org.freedesktop.DBus.Error.Timeout (the
  // connection's next call asks again).
  std::chrono::microseconds credentialsTimeout = std::chrono::seconds(5);
  unsigned credentialsAttempts = 3;
  // Bus address; empty means the system bus.
  std::string address;
  // When set, served beside the interface under the same name, at
  // /org/freedesktop/LogControl1, to root alone (systemctl service-log-level). Its calls are
  // answered on the loop's thread; they admit nobody to the interface. Must outlive the
  // listener.
  LogControl* logControl = nullptr;
};

// Serves iface on the system bus. Every connection's first request waits for the
// bus daemon's credentials of the client (GetConnectionCredentials), then runs the
// admission check; a refused client gets org.freedesktop.DBus.Error.AccessDenied
// for that request and all later ones. When no verdict can be reached (the
// credentials do not come, the check fails rather than refuses by throwing), the
// waiting requests get org.freedesktop.DBus.Error.Timeout and the next one tries
// again. What went wrong (the bus unreachable, a client's credentials unavailable) goes to
// LogService. The admission check and the delegate must outlive the listener, and so must
// the loop.
class BusListener {
 public:
  BusListener(EventLoop& loop, BusInterface iface, AdmissionCheck& admission, ConnectionDelegate& delegate,
              BusListenerOptions options = {});
  ~BusListener();
  BusListener(const BusListener&) = delete;
  BusListener& operator=(const BusListener&) = delete;

  // Starts connecting, from the loop's thread (before or inside run()). When the
  // bus cannot be reached or the name not owned, logs why and tries again later.
  void resume();

  // The sd-bus handler of a method row that `handler` serves (see BusInterface::vtable).
  template <BusMethodHandler handler>
  static int serve(sd_bus_message* message, void* listener, sd_bus_error* error) {
    return dispatch(message, listener, error, handler);
  }

  struct Impl;

 private:
  static int dispatch(sd_bus_message* message, void* listener, sd_bus_error* error, BusMethodHandler handler);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::platform
