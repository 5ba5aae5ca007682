#include "platform/bus.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "platform/error.h"
#include "platform/worker_pool.h"

namespace tarnwick::platform {

namespace {

constexpr const char* busDaemonName = "org.freedesktop.DBus";
constexpr const char* busDaemonPath = "/org/freedesktop/DBus";
constexpr const char* busDaemonInterface = "org.freedesktop.DBus";

std::string busErrorText(const sd_bus_error* error, int r) {
  if (error != nullptr && sd_bus_error_is_set(error)) {
    std::string text = error->name;
    if (error->message != nullptr) {
      text += ": ";
      text += error->message;
    }
    return text;
  }
  return reasonText(r < 0 ? -r : r);
}

struct Request {
  sd_bus_message* message = nullptr;  // a reference, loop thread only
  std::string method;
  std::vector<std::string> args;
};

enum class Verdict { unknown, admitted, refused };

// One client connection, known by its unique name. Fields marked "loop" are used
// on the loop's thread only; the others are handed between the loop and the one
// worker job of this connection that may run at a time.
struct Connection {
  std::string name;
  // loop
  BusListener::Impl* owner = nullptr;
  std::deque<Request> pending;
  sd_bus_message* current = nullptr;
  sd_bus_slot* credentialsCall = nullptr;
  bool credentialsKnown = false;
  bool busy = false;
  bool gone = false;
  // handed over
  Verdict verdict = Verdict::unknown;
  ClientCredentials credentials;
  std::unique_ptr<ExportedObject> object;
};

}  // namespace

struct BusListener::Impl : std::enable_shared_from_this<BusListener::Impl> {
  Impl(EventLoop& l, BusInterface i, AdmissionCheck& a, ConnectionDelegate& d, BusListenerOptions o)
      : loop(l), iface(std::move(i)), admission(a), delegate(d), options(std::move(o)) {
    buildVtable();
  }

  ~Impl() {
    // Workers finish what they run now; what they post back finds no listener.
    workers.reset();
    disconnect();
  }

  EventLoop& loop;
  BusInterface iface;
  AdmissionCheck& admission;
  ConnectionDelegate& delegate;
  BusListenerOptions options;
  std::unique_ptr<WorkerPool> workers = std::make_unique<WorkerPool>(options.maxWorkers);

  std::vector<std::string> signatures;  // storage the vtable points into
  std::vector<std::string> names;
  std::vector<sd_bus_vtable> vtable;

  sd_bus* bus = nullptr;
  sd_bus_slot* objectSlot = nullptr;
  sd_bus_slot* ownerMatch = nullptr;
  sd_bus_slot* disconnectMatch = nullptr;
  sd_bus_slot* nameRequest = nullptr;
  std::unique_ptr<EventLoop::Timer> retryTimer;
  std::unordered_map<std::string, std::shared_ptr<Connection>> connections;

  void log(LogLevel level, const std::string& text) {
    if (options.log) options.log(level, text);
  }

  void buildVtable() {
    signatures.reserve(iface.methods.size());
    names.reserve(iface.methods.size());
    sd_bus_vtable start{};
    start.type = _SD_BUS_VTABLE_START;
    start.flags = 0;
    start.x.start.element_size = sizeof(sd_bus_vtable);
    start.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
    start.x.start.vtable_format_reference = &sd_bus_object_vtable_format;
    vtable.push_back(start);
    for (const auto& m : iface.methods) {
      signatures.emplace_back(m.argNames.size(), 's');
      std::string n;
      for (const auto& a : m.argNames) {
        n += a;
        n.push_back('\0');
      }
      n += m.resultName;
      n.push_back('\0');
      names.push_back(std::move(n));
      sd_bus_vtable entry{};
      entry.type = _SD_BUS_VTABLE_METHOD;
      // Callers are not root; sd-bus would otherwise refuse them on its own.
      entry.flags = SD_BUS_VTABLE_UNPRIVILEGED;
      entry.x.method.member = m.name.c_str();
      entry.x.method.signature = signatures.back().c_str();
      entry.x.method.result = "b";
      entry.x.method.handler = &Impl::onMethodCall;
      entry.x.method.offset = 0;
      entry.x.method.names = names.back().c_str();
      vtable.push_back(entry);
    }
    sd_bus_vtable end{};
    end.type = _SD_BUS_VTABLE_END;
    vtable.push_back(end);
  }

  // --- connecting -----------------------------------------------------------

  void connect() {
    sd_bus* b = nullptr;
    int r;
    if (options.address.empty()) {
      r = sd_bus_open_system(&b);
    } else {
      r = sd_bus_new(&b);
      if (r >= 0) r = sd_bus_set_address(b, options.address.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(b, 1);
      if (r >= 0) r = sd_bus_set_trusted(b, 0);
      if (r >= 0) r = sd_bus_start(b);
    }
    if (r < 0) {
      sd_bus_unref(b);
      log(LogLevel::error, "connect to the system bus: " + reasonText(-r) + "; retrying in " +
                               std::to_string(options.retrySeconds) + " s");
      scheduleRetry();
      return;
    }
    bus = b;
    r = loop.attach(bus);
    if (r >= 0) {
      r = sd_bus_add_object_vtable(bus, &objectSlot, iface.objectPath.c_str(), iface.interfaceName.c_str(),
                                   vtable.data(), this);
    }
    if (r >= 0) {
      r = sd_bus_match_signal(bus, &disconnectMatch, "org.freedesktop.DBus.Local", nullptr,
                              "org.freedesktop.DBus.Local", "Disconnected", &Impl::onDisconnected, this);
    }
    if (r >= 0) {
      // Only disappearances matter: arg2 is the new owner, empty when a name is gone.
      r = sd_bus_add_match_async(bus, &ownerMatch,
                                 "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                 "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''",
                                 &Impl::onNameOwnerChanged, nullptr, this);
    }
    if (r >= 0) {
      r = sd_bus_request_name_async(bus, &nameRequest, iface.busName.c_str(), 0, &Impl::onNameRequested, this);
    }
    if (r < 0) {
      log(LogLevel::error, "set up the service on the system bus: " + reasonText(-r) + "; retrying in " +
                               std::to_string(options.retrySeconds) + " s");
      disconnect();
      scheduleRetry();
    }
  }

  void scheduleRetry() {
    retryTimer.reset();
    try {
      retryTimer = loop.after(std::chrono::seconds(options.retrySeconds), [this] {
        retryTimer.reset();
        connect();
      });
    } catch (const std::exception& e) {
      log(LogLevel::error, std::string("schedule a new attempt to reach the system bus: ") + e.what());
    }
  }

  static int onNameRequested(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    self->nameRequest = sd_bus_slot_unref(self->nameRequest);
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr) {
      uint32_t result = 0;
      int r = sd_bus_message_read(reply, "u", &result);
      // 1: primary owner; 4: already the owner.
      if (r >= 0 && (result == 1 || result == 4)) return 0;
      self->log(LogLevel::error, "request the name " + self->iface.busName +
                                     " on the system bus: it is owned by another connection; retrying in " +
                                     std::to_string(self->options.retrySeconds) + " s");
    } else {
      self->log(LogLevel::error, "request the name " + self->iface.busName + " on the system bus: " +
                                     busErrorText(error, 0) + "; retrying in " +
                                     std::to_string(self->options.retrySeconds) + " s");
    }
    self->dropLater();
    return 0;
  }

  static int onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    self->log(LogLevel::error, "system bus connection lost; reconnecting in " +
                                   std::to_string(self->options.retrySeconds) + " s");
    self->dropLater();
    return 0;
  }

  // Tears the bus down outside its own dispatch, then tries again later.
  void dropLater() {
    std::weak_ptr<Impl> weak = weak_from_this();
    sd_bus* which = bus;
    loop.post([weak, which] {
      if (auto self = weak.lock(); self && self->bus == which) {
        self->disconnect();
        self->scheduleRetry();
      }
    });
  }

  void disconnect() {
    for (auto& [name, conn] : connections) forget(*conn);
    connections.clear();
    objectSlot = sd_bus_slot_unref(objectSlot);
    ownerMatch = sd_bus_slot_unref(ownerMatch);
    disconnectMatch = sd_bus_slot_unref(disconnectMatch);
    nameRequest = sd_bus_slot_unref(nameRequest);
    if (bus != nullptr) {
      sd_bus_detach_event(bus);
      bus = sd_bus_flush_close_unref(bus);
    }
  }

  // --- connections ----------------------------------------------------------

  // Drops everything the loop holds for a connection whose client is gone.
  static void forget(Connection& conn) {
    conn.gone = true;
    for (auto& req : conn.pending) sd_bus_message_unref(req.message);
    conn.pending.clear();
    conn.current = sd_bus_message_unref(conn.current);
    conn.credentialsCall = sd_bus_slot_unref(conn.credentialsCall);
  }

  static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (newOwner[0] != '\0') return 0;
    auto it = self->connections.find(name);
    if (it == self->connections.end()) return 0;
    auto conn = it->second;
    forget(*conn);
    // A request still running keeps the connection until it has finished.
    if (!conn->busy) self->connections.erase(it);
    return 0;
  }

  static int onMethodCall(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<Impl*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr) {
      return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "The caller is not known to the bus.");
    }
    auto& conn = self->connections[sender];
    if (!conn) {
      conn = std::make_shared<Connection>();
      conn->name = sender;
      conn->owner = self;
      self->askCredentials(*conn);
    }
    // Calls sent without expecting an answer are not counted by the bus daemon, so
    // the queue is bounded here: any client could otherwise fill memory while its
    // first call is judged or running.
    if (conn->pending.size() >= self->options.maxQueuedCalls) {
      return sd_bus_error_set(error, SD_BUS_ERROR_LIMITS_EXCEEDED, "Too many calls are waiting on this connection.");
    }
    Request req;
    req.method = sd_bus_message_get_member(m);
    const char* sig = sd_bus_message_get_signature(m, 1);
    for (std::size_t i = 0; sig != nullptr && sig[i] != '\0'; ++i) {
      const char* arg = nullptr;
      int r = sd_bus_message_read_basic(m, 's', &arg);
      if (r < 0) return r;
      req.args.emplace_back(arg);
    }
    req.message = sd_bus_message_ref(m);
    conn->pending.push_back(std::move(req));
    self->pump(conn);
    // Answered later, from the loop, once a worker has the result.
    return 1;
  }

  void askCredentials(Connection& conn) {
    int r = sd_bus_call_method_async(bus, &conn.credentialsCall, busDaemonName, busDaemonPath, busDaemonInterface,
                                     "GetConnectionCredentials", &Impl::onCredentials, &conn, "s",
                                     conn.name.c_str());
    if (r < 0) {
      log(LogLevel::error, "GetConnectionCredentials " + conn.name + ": " + reasonText(-r));
      conn.credentialsKnown = true;
      conn.verdict = Verdict::refused;
    }
  }

  static int onCredentials(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& conn = *static_cast<Connection*>(userdata);
    Impl* self = conn.owner;
    conn.credentialsCall = sd_bus_slot_unref(conn.credentialsCall);
    conn.credentialsKnown = true;
    conn.credentials.busName = conn.name;
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    int r = error != nullptr ? -sd_bus_error_get_errno(error) : readCredentials(reply, conn.credentials);
    if (r < 0) {
      // Without the bus daemon's word on who the client is, nobody is admitted.
      conn.verdict = Verdict::refused;
      conn.credentials = ClientCredentials{conn.name, std::nullopt, std::nullopt, {}};
      self->log(LogLevel::error, "GetConnectionCredentials " + conn.name + ": " + busErrorText(error, r));
    }
    auto it = self->connections.find(conn.name);
    if (it != self->connections.end()) self->pump(it->second);
    return 0;
  }

  static int readCredentials(sd_bus_message* reply, ClientCredentials& out) {
    int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
      const char* key = nullptr;
      if ((r = sd_bus_message_read_basic(reply, 's', &key)) < 0) return r;
      std::string k = key;
      if (k == "ProcessID" || k == "UnixUserID") {
        uint32_t value = 0;
        if ((r = sd_bus_message_read(reply, "v", "u", &value)) < 0) return r;
        if (k == "ProcessID") {
          out.pid = static_cast<pid_t>(value);
        } else {
          out.uid = static_cast<uid_t>(value);
        }
      } else if (k == "UnixGroupIDs") {
        if ((r = sd_bus_message_enter_container(reply, 'v', "au")) < 0) return r;
        const void* data = nullptr;
        size_t size = 0;
        if ((r = sd_bus_message_read_array(reply, 'u', &data, &size)) < 0) return r;
        const auto* ids = static_cast<const uint32_t*>(data);
        for (size_t i = 0; i < size / sizeof(uint32_t); ++i) out.groups.push_back(static_cast<gid_t>(ids[i]));
        if ((r = sd_bus_message_exit_container(reply)) < 0) return r;
      } else {
        if ((r = sd_bus_message_skip(reply, "v")) < 0) return r;
      }
      if ((r = sd_bus_message_exit_container(reply)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(reply);
  }

  void replyAccessDenied(sd_bus_message* m) {
    sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "The client is not admitted to %s.",
                               iface.busName.c_str());
  }

  // Starts the connection's next request when nothing of it is running.
  void pump(const std::shared_ptr<Connection>& conn) {
    if (conn->gone || conn->busy || !conn->credentialsKnown) return;
    if (conn->verdict == Verdict::refused) {
      for (auto& req : conn->pending) {
        replyAccessDenied(req.message);
        sd_bus_message_unref(req.message);
      }
      conn->pending.clear();
      return;
    }
    if (conn->pending.empty()) return;
    Request req = std::move(conn->pending.front());
    conn->pending.pop_front();
    conn->current = req.message;
    conn->busy = true;
    // The pool is joined before the listener goes, so the job may hold it plainly.
    workers->post([this, conn, method = std::move(req.method), args = std::move(req.args)] {
      serve(conn, method, args);
    });
  }

  // Runs on a worker thread.
  void serve(const std::shared_ptr<Connection>& conn, const std::string& method,
             const std::vector<std::string>& args) {
    if (conn->verdict == Verdict::unknown) {
      bool admitted = false;
      try {
        admitted = admission.admit(conn->credentials);
        if (admitted) conn->object = delegate.accept(conn->credentials);
      } catch (const std::exception& e) {
        log(LogLevel::error, "admit " + conn->name + ": " + e.what());
        admitted = false;
      }
      conn->verdict = admitted && conn->object ? Verdict::admitted : Verdict::refused;
    }
    if (conn->verdict == Verdict::admitted) {
      std::weak_ptr<Impl> weak = weak_from_this();
      auto answered = std::make_shared<std::atomic<bool>>(false);
      EventLoop* l = &loop;
      BoolReply reply = [weak, conn, answered, l](bool value) {
        if (answered->exchange(true)) return;
        l->post([weak, conn, value] {
          if (auto self = weak.lock()) self->answer(*conn, value);
        });
      };
      try {
        conn->object->call(method, args, reply);
      } catch (const std::exception& e) {
        log(LogLevel::error, method + " from " + conn->name + ": " + e.what());
      } catch (...) {
        log(LogLevel::error, method + " from " + conn->name + ": unknown failure");
      }
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    loop.post([weak, conn] {
      if (auto self = weak.lock()) self->finished(conn);
    });
  }

  void answer(Connection& conn, bool value) {
    if (conn.current == nullptr) return;
    sd_bus_reply_method_return(conn.current, "b", static_cast<int>(value));
    conn.current = sd_bus_message_unref(conn.current);
  }

  void finished(const std::shared_ptr<Connection>& conn) {
    conn->busy = false;
    if (conn->current != nullptr) {
      if (conn->verdict == Verdict::refused) {
        replyAccessDenied(conn->current);
      } else {
        sd_bus_reply_method_errorf(conn->current, SD_BUS_ERROR_FAILED, "The request could not be completed.");
      }
      conn->current = sd_bus_message_unref(conn->current);
    }
    if (conn->gone) {
      auto it = connections.find(conn->name);
      if (it != connections.end() && it->second == conn) connections.erase(it);
      return;
    }
    pump(conn);
  }
};

BusListener::BusListener(EventLoop& loop, BusInterface iface, AdmissionCheck& admission,
                         ConnectionDelegate& delegate, BusListenerOptions options)
    : impl_(std::make_shared<Impl>(loop, std::move(iface), admission, delegate, std::move(options))) {}

BusListener::~BusListener() {
  // Running requests finish first; their answers then find no listener and are dropped.
  impl_->workers.reset();
}

void BusListener::resume() { impl_->connect(); }

}  // namespace tarnwick::platform
