#include "platform/bus.h"

#include <fcntl.h>
#include <malloc.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/error.h"
#include "platform/log_control.h"
#include "platform/log_service.h"
#include "platform/worker_pool.h"

namespace tarnwick::platform {

namespace {

constexpr const char* busDaemonName = "org.freedesktop.DBus";
constexpr const char* busDaemonPath = "/org/freedesktop/DBus";
constexpr const char* busDaemonInterface = "org.freedesktop.DBus";
// What a kept call costs besides its arguments: the message header and our records.
constexpr std::size_t callOverhead = 512;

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

// Opens a connection to the bus the options name. Only the connection that asks the bus
// about clients accepts file descriptors: the bus may put a process handle (ProcessFD) into
// its answer, and a bus that sends it disconnects a connection that refuses descriptors.
int openBus(const BusListenerOptions& options, sd_bus** out, bool acceptFds) {
  std::string address = options.address;
  if (address.empty()) {
    const char* fromEnvironment = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    address = fromEnvironment != nullptr ? fromEnvironment : "unix:path=/run/dbus/system_bus_socket";
  }
  sd_bus* b = nullptr;
  int r = sd_bus_new(&b);
  if (r >= 0) r = sd_bus_set_address(b, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(b, 1);
  if (r >= 0) r = sd_bus_set_trusted(b, 0);
  // On the service's connection they stay refused: no call takes one, and a client must
  // not make the daemon hold its descriptors (which count against its limit) while calls wait.
  if (r >= 0) r = sd_bus_negotiate_fds(b, acceptFds ? 1 : 0);
  if (r >= 0) r = sd_bus_start(b);
  if (r < 0) {
    sd_bus_unref(b);
    return r;
  }
  *out = b;
  return 0;
}

struct Call {
  sd_bus_message* message = nullptr;   // a reference
  std::string member;                  // the method's name, for log lines
  BusMethodHandler handler = nullptr;  // its row's
  std::size_t cost = 0;
  // The string arguments, inside the message's body (read and checked once, on arrival).
  std::vector<std::string_view> args;
};

// Where a connection stands. Until a verdict its calls wait (and count against the
// unjudged budget); once admitted they are served one at a time.
enum class Stage {
  unjudged,  // no verdict, nothing asked: the next kept call starts the questions
  asking,    // GetConnectionCredentials is on its way to the bus
  judging,   // the admission check (and the delegate) run on a judge thread
  refused,   // every call is answered AccessDenied at once
  idle,      // admitted; no call of it runs
  serving,   // admitted; one call of it runs on a worker
  closing,   // the client has gone while a job of it runs; the job's end removes it
};

bool isAdmitted(Stage stage) { return stage == Stage::idle || stage == Stage::serving; }

// Bytes of calls kept for one kind of connection (not yet judged, or admitted).
struct Budget {
  std::size_t perConnection = 0;
  std::size_t total = 0;
  std::size_t held = 0;
};

// One client connection, known by its unique name. Everything here is used on the
// loop's thread, except `object`, which the loop hands to the one worker job of this
// connection that may run at a time.
struct Connection {
  std::string name;
  BusListener::Impl* owner = nullptr;
  Stage stage = Stage::unjudged;
  std::deque<Call> pending;
  Call current;           // the call running on a worker
  std::size_t bytes = 0;  // cost of pending and current
  sd_bus_slot* credentialsCall = nullptr;
  unsigned credentialsAttempts = 0;
  std::unique_ptr<ExportedObject> object;
};

// What an admission job found.
struct Judgement {
  enum class Verdict { none, admitted, refused } verdict = Verdict::none;  // none: no verdict could be reached
  std::unique_ptr<ExportedObject> object;
};

}  // namespace

struct BusListener::Impl : std::enable_shared_from_this<BusListener::Impl> {
  Impl(EventLoop& l, BusInterface i, AdmissionCheck& a, ConnectionDelegate& d, BusListenerOptions o)
      : loop(l), iface(std::move(i)), admission(a), delegate(d), options(std::move(o)) {
    unjudged.perConnection = options.maxUnjudgedConnectionBytes;
    unjudged.total = options.maxUnjudgedBytes;
    admitted.perConnection = options.maxConnectionBytes;
    admitted.total = options.maxAdmittedBytes;
    logControl.control = options.logControl;
    // Asked on the connection for questions about clients, which holds no calls.
    logControl.senderIsRoot = [this](const char* sender) {
      return lookupBus != nullptr && senderIsRootPerBusDaemon(lookupBus, sender);
    };
  }

  ~Impl() {
    // Workers finish what they run now; what they post back finds no listener.
    stopWorkers();
    disconnect();
  }

  EventLoop& loop;
  BusInterface iface;
  AdmissionCheck& admission;
  ConnectionDelegate& delegate;
  BusListenerOptions options;
  // Admission checks have threads of their own, so that a crowd of new connections
  // cannot take the threads that serve admitted clients.
  std::unique_ptr<WorkerPool> workers = std::make_unique<WorkerPool>(options.maxWorkers);
  std::unique_ptr<WorkerPool> judges = std::make_unique<WorkerPool>(options.maxAdmissionChecks);

  sd_bus* bus = nullptr;
  // Questions to the bus daemon about clients go on a connection of their own: on the
  // service's connection their answers would queue behind every call sent to it.
  sd_bus* lookupBus = nullptr;
  sd_bus_slot* objectSlot = nullptr;
  LogControlExport logControl;
  sd_bus_slot* logControlSlot = nullptr;
  sd_bus_slot* ownerMatch = nullptr;
  sd_bus_slot* disconnectMatch = nullptr;
  sd_bus_slot* lookupDisconnectMatch = nullptr;
  sd_bus_slot* nameRequest = nullptr;
  std::unique_ptr<EventLoop::Timer> retryTimer;
  std::unordered_map<std::string, std::shared_ptr<Connection>> connections;

  Budget unjudged;
  Budget admitted;
  std::unique_ptr<EventLoop::Timer> trimTimer;

  void stopWorkers() {
    workers.reset();
    judges.reset();
  }

  // --- connecting -----------------------------------------------------------

  std::string retrying() const { return "; retrying in " + std::to_string(options.retrySeconds) + " s"; }

  // One step of the set-up: true when it went well, else logs which step failed and why.
  bool step(int r, const std::string& what) {
    if (r >= 0) return true;
    LogService::error(what + ": " + reasonText(-r) + retrying());
    return false;
  }
  // The step that attaches a connection to the loop.
  bool attachStep(sd_bus* connection, const std::string& what) {
    try {
      loop.attach(connection);
      return true;
    } catch (const SystemError& failure) {
      return step(-failure.code(), what);
    }
  }

  void connect() {
    // Only disappearances matter: arg2 is the new owner, empty when a name is gone.
    static constexpr const char* clientLeft =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''";
    const bool ready =
        step(openBus(options, &bus, false), "connect to the system bus") &&
        step(openBus(options, &lookupBus, true), "connect to the system bus for client lookups") &&
        attachStep(bus, "attach to the event loop") &&
        attachStep(lookupBus, "attach the client lookups to the event loop") &&
        step(sd_bus_add_object_vtable(bus, &objectSlot, iface.objectPath.c_str(), iface.interfaceName.c_str(),
                                      iface.vtable, this),
             "export " + iface.interfaceName + " at " + iface.objectPath) &&
        (logControl.control == nullptr ||
         step(exportLogControl(bus, logControl, &logControlSlot),
              std::string("export ") + logControlInterface + " at " + logControlPath)) &&
        step(sd_bus_match_signal(bus, &disconnectMatch, "org.freedesktop.DBus.Local", nullptr,
                                 "org.freedesktop.DBus.Local", "Disconnected", &Impl::onDisconnected, this),
             "watch for the loss of the bus") &&
        step(sd_bus_match_signal(lookupBus, &lookupDisconnectMatch, "org.freedesktop.DBus.Local", nullptr,
                                 "org.freedesktop.DBus.Local", "Disconnected", &Impl::onDisconnected, this),
             "watch for the loss of the bus for client lookups") &&
        step(sd_bus_add_match_async(bus, &ownerMatch, clientLeft, &Impl::onNameOwnerChanged, nullptr, this),
             "watch for clients leaving the bus") &&
        step(sd_bus_request_name_async(bus, &nameRequest, iface.busName.c_str(), 0, &Impl::onNameRequested, this),
             "request the name " + iface.busName);
    if (!ready) {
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
      LogService::error(std::string("schedule a new attempt to reach the system bus: ") + e.what());
    }
  }

  static int onNameRequested(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    self->nameRequest = sd_bus_slot_unref(self->nameRequest);
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    std::string reason;
    if (error == nullptr) {
      uint32_t result = 0;
      int r = sd_bus_message_read(reply, "u", &result);
      // 1: primary owner; 4: already the owner.
      if (r >= 0 && (result == 1 || result == 4)) return 0;
      reason = r < 0 ? reasonText(-r) : "it is owned by another connection";
    } else {
      reason = busErrorText(error, 0);
    }
    LogService::error("request the name " + self->iface.busName + ": " + reason + self->retrying());
    self->dropLater();
    return 0;
  }

  static int onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    // Not a failure of ours (the bus restarted or is stopping): a reconnection that fails is.
    LogService::info("system bus connection lost; reconnecting in " + std::to_string(self->options.retrySeconds) +
                     " s");
    self->dropLater();
    return 0;
  }

  // Tears the bus down outside its own dispatch, then tries again later.
  void dropLater() {
    std::weak_ptr<Impl> weak = weak_from_this();
    sd_bus* which = bus;
    loop.post([weak, which] {
      if (auto self = weak.lock(); self && self->bus == which && which != nullptr) {
        self->disconnect();
        self->scheduleRetry();
      }
    });
  }

  void disconnect() {
    for (auto& [name, conn] : connections) forget(*conn);
    connections.clear();
    objectSlot = sd_bus_slot_unref(objectSlot);
    logControlSlot = sd_bus_slot_unref(logControlSlot);
    ownerMatch = sd_bus_slot_unref(ownerMatch);
    disconnectMatch = sd_bus_slot_unref(disconnectMatch);
    lookupDisconnectMatch = sd_bus_slot_unref(lookupDisconnectMatch);
    nameRequest = sd_bus_slot_unref(nameRequest);
    for (sd_bus** b : {&bus, &lookupBus}) {
      if (*b != nullptr) {
        sd_bus_detach_event(*b);
        *b = sd_bus_flush_close_unref(*b);
      }
    }
  }

  // --- what calls hold ------------------------------------------------------

  Budget& budgetOf(const Connection& conn) { return isAdmitted(conn.stage) ? admitted : unjudged; }

  // Whether a call of `cost` bytes may be kept for the connection.
  bool fits(const Connection& conn, std::size_t cost) {
    const Budget& budget = budgetOf(conn);
    if (conn.bytes + cost > budget.perConnection) return false;
    if (budget.held + cost <= budget.total) return true;
    // A connection's few small calls are kept even when others hold the whole budget, so that
    // one user's many connections cannot shut out another's calls while its verdict is slow.
    return !isAdmitted(conn.stage) && conn.bytes + cost <= options.unjudgedFloorBytes;
  }

  void hold(Connection& conn, std::size_t cost) {
    conn.bytes += cost;
    budgetOf(conn).held += cost;
  }

  void release(Connection& conn, Call& call) {
    if (call.message == nullptr) return;
    call.message = sd_bus_message_unref(call.message);
    call.args.clear();
    conn.bytes -= call.cost;
    budgetOf(conn).held -= call.cost;
    call.cost = 0;
    trimSoon();
  }

  // Freed memory stays in glibc's heaps unless handed back: a second after calls come
  // or go, it is, so that a flood leaves nothing behind (at most one trim a second).
  void trimSoon() {
    if (trimTimer) return;
    try {
      trimTimer = loop.after(std::chrono::seconds(1), [this] {
        trimTimer.reset();
        ::malloc_trim(0);
      });
    } catch (const std::exception&) {
      // Only memory stays longer.
    }
  }

  // --- connections ----------------------------------------------------------

  // Drops everything the loop holds for a connection whose client is gone. Returns
  // whether a job of it still runs: then the job's end removes it.
  bool forget(Connection& conn) {
    for (auto& call : conn.pending) release(conn, call);
    conn.pending.clear();
    release(conn, conn.current);
    conn.credentialsCall = sd_bus_slot_unref(conn.credentialsCall);
    const bool jobRuns = conn.stage == Stage::judging || conn.stage == Stage::serving || conn.stage == Stage::closing;
    conn.stage = Stage::closing;
    return jobRuns;
  }

  void remove(const Connection& conn) {
    auto it = connections.find(conn.name);
    if (it != connections.end() && it->second.get() == &conn) connections.erase(it);
    trimSoon();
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
    const auto conn = it->second;
    if (!self->forget(*conn)) self->remove(*conn);
    return 0;
  }

  static int onMethodCall(sd_bus_message* m, Impl* self, sd_bus_error* error, BusMethodHandler handler) {
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr) {
      return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "The caller is not known to the bus.");
    }
    Call call;
    call.handler = handler;
    const char* member = sd_bus_message_get_member(m);
    call.member = member != nullptr ? member : "";
    auto& slot = self->connections[sender];
    if (!slot) {
      slot = std::make_shared<Connection>();
      slot->name = sender;
      slot->owner = self;
    }
    const std::shared_ptr<Connection> conn = slot;
    call.cost = callOverhead;
    // sd-bus has matched the arguments against the row's signature already.
    for (;;) {
      char type = 0;
      int r = sd_bus_message_peek_type(m, &type, nullptr);
      if (r < 0) return r;
      if (r == 0) break;
      if (type != SD_BUS_TYPE_STRING) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "Only string arguments are served.");
      }
      const char* arg = nullptr;
      r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &arg);
      if (r < 0) return r;
      call.args.emplace_back(arg);
      call.cost += call.args.back().size();
    }
    self->trimSoon();
    // A refused client's calls are answered at once and nothing of them is kept.
    if (conn->stage == Stage::refused) {
      return sd_bus_error_setf(error, SD_BUS_ERROR_ACCESS_DENIED, "The client is not admitted to %s.",
                               self->iface.busName.c_str());
    }
    // Calls sent without expecting an answer are not counted by the bus daemon, so
    // calls and bytes are bounded here: any client could otherwise fill memory while
    // its first call is judged or a call of it runs.
    if (conn->pending.size() >= self->options.maxQueuedCalls) {
      return sd_bus_error_set(error, SD_BUS_ERROR_LIMITS_EXCEEDED, "Too many calls are waiting on this connection.");
    }
    if (!self->fits(*conn, call.cost)) {
      return sd_bus_error_set(error, SD_BUS_ERROR_LIMITS_EXCEEDED,
                              "The calls waiting on this connection, or on all connections, hold too many bytes.");
    }
    self->hold(*conn, call.cost);
    call.message = sd_bus_message_ref(m);
    conn->pending.push_back(std::move(call));
    self->pump(conn);
    // Answered later, from the loop, once a worker has the result.
    return 1;
  }

  // --- admission ------------------------------------------------------------

  void askCredentials(Connection& conn) {
    conn.stage = Stage::asking;
    ++conn.credentialsAttempts;
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(lookupBus, &call, busDaemonName, busDaemonPath, busDaemonInterface,
                                           "GetConnectionCredentials");
    if (r >= 0) r = sd_bus_message_append(call, "s", conn.name.c_str());
    if (r >= 0) {
      r = sd_bus_call_async(lookupBus, &conn.credentialsCall, call, &Impl::onCredentials, &conn,
                            static_cast<uint64_t>(options.credentialsTimeout.count()));
    }
    sd_bus_message_unref(call);
    if (r < 0) credentialsFailed(conn, reasonText(-r));
  }

  static int onCredentials(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& conn = *static_cast<Connection*>(userdata);
    Impl* self = conn.owner;
    conn.credentialsCall = sd_bus_slot_unref(conn.credentialsCall);
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    ClientCredentials credentials;
    credentials.busName = conn.name;
    int r = error != nullptr ? -sd_bus_error_get_errno(error) : readCredentials(reply, credentials);
    if (r < 0) {
      // A client that has left is forgotten when the bus says so; nothing to judge.
      if (error != nullptr && sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) return 0;
      self->credentialsFailed(conn, busErrorText(error, r));
      return 0;
    }
    conn.credentialsAttempts = 0;
    self->judge(conn.name, std::move(credentials));
    return 0;
  }

  // A late or failed answer is asked again, a few times; then the waiting calls get
  // an error and the connection's next call starts afresh. Nobody is refused for it.
  void credentialsFailed(Connection& conn, const std::string& reason) {
    if (conn.credentialsAttempts < options.credentialsAttempts) {
      askCredentials(conn);
      return;
    }
    LogService::error("GetConnectionCredentials " + conn.name + ": " + reason + " (" +
                      std::to_string(conn.credentialsAttempts) +
                      " attempts); its calls get Timeout and its next call tries again");
    conn.credentialsAttempts = 0;
    undecided(conn);
  }

  void undecided(Connection& conn) {
    conn.stage = Stage::unjudged;
    failPending(conn, SD_BUS_ERROR_TIMEOUT, "Whether the client may use %s could not be decided now; call again.");
  }

  // Answers every call kept for the connection with `error` and lets it go.
  void failPending(Connection& conn, const char* error, const char* format) {
    for (auto& call : conn.pending) {
      sd_bus_reply_method_errorf(call.message, error, format, iface.busName.c_str());
      release(conn, call);
    }
    conn.pending.clear();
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
      } else if (k == "ProcessFD") {
        int fd = -1;
        if ((r = sd_bus_message_read(reply, "v", "h", &fd)) < 0) return r;
        // The message owns its descriptor; the check gets a copy of its own.
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return -errno;
        out.process = std::make_shared<const FileDescriptor>(copy, "the ProcessFD of " + out.busName);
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

  // Runs the admission check (and the delegate) on a thread of their own.
  void judge(const std::string& name, ClientCredentials credentials) {
    auto it = connections.find(name);
    if (it == connections.end()) return;
    auto conn = it->second;
    conn->stage = Stage::judging;
    std::weak_ptr<Impl> weak = weak_from_this();
    // The pool is joined before the listener goes, so the job may hold it plainly.
    judges->post([this, weak, conn, credentials = std::move(credentials)] {
      auto judgement = std::make_shared<Judgement>();
      try {
        if (!admission.admit(credentials)) {
          judgement->verdict = Judgement::Verdict::refused;
        } else if ((judgement->object = delegate.accept(credentials))) {
          judgement->verdict = Judgement::Verdict::admitted;
        } else {
          LogService::error("admit " + conn->name + ": the service made no object for it");
        }
      } catch (const std::exception& e) {
        LogService::error("admit " + conn->name + ": " + e.what() + "; its next call tries again");
      }
      loop.post([weak, conn, judgement] {
        if (auto self = weak.lock()) self->judged(conn, std::move(*judgement));
      });
    });
  }

  void judged(const std::shared_ptr<Connection>& conn, Judgement judgement) {
    if (conn->stage == Stage::closing) {
      remove(*conn);
      return;
    }
    switch (judgement.verdict) {
      case Judgement::Verdict::none: undecided(*conn); return;
      case Judgement::Verdict::refused:
        // Answered while still unjudged, so that their bytes leave the budget they were in.
        failPending(*conn, SD_BUS_ERROR_ACCESS_DENIED, "The client is not admitted to %s.");
        conn->stage = Stage::refused;
        return;
      case Judgement::Verdict::admitted:
        // The calls kept so far now count against the admitted budget.
        unjudged.held -= conn->bytes;
        conn->stage = Stage::idle;
        conn->object = std::move(judgement.object);
        admitted.held += conn->bytes;
        pump(conn);
        return;
    }
  }

  // --- serving --------------------------------------------------------------

  // Starts what the connection needs next: the question of who the client is, or
  // its next call when nothing of it is running.
  void pump(const std::shared_ptr<Connection>& conn) {
    if (conn->pending.empty()) return;
    if (conn->stage == Stage::unjudged) {
      askCredentials(*conn);
      return;
    }
    if (conn->stage != Stage::idle) return;
    conn->current = std::move(conn->pending.front());
    conn->pending.pop_front();
    conn->stage = Stage::serving;
    std::vector<std::string> args(conn->current.args.begin(), conn->current.args.end());
    // The pool is joined before the listener goes, so the job may hold it plainly.
    workers->post([this, conn, handler = conn->current.handler, member = conn->current.member, args = std::move(args)] {
      serve(conn, handler, member, args);
    });
  }

  // Runs on a worker thread.
  void serve(const std::shared_ptr<Connection>& conn, BusMethodHandler handler, const std::string& member,
             const std::vector<std::string>& args) {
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
      handler(*conn->object, args, reply);
    } catch (const std::exception& e) {
      LogService::error(member + " from " + conn->name + ": " + e.what());
    } catch (...) {
      LogService::error(member + " from " + conn->name + ": unknown failure");
    }
    loop.post([weak, conn] {
      if (auto self = weak.lock()) self->finished(conn);
    });
  }

  void answer(Connection& conn, bool value) {
    if (conn.current.message == nullptr) return;
    sd_bus_reply_method_return(conn.current.message, "b", static_cast<int>(value));
    release(conn, conn.current);
  }

  void finished(const std::shared_ptr<Connection>& conn) {
    if (conn->stage == Stage::closing) {
      remove(*conn);
      return;
    }
    if (conn->current.message != nullptr) {
      sd_bus_reply_method_errorf(conn->current.message, SD_BUS_ERROR_FAILED, "The request could not be completed.");
      release(*conn, conn->current);
    }
    conn->stage = Stage::idle;
    pump(conn);
  }
};

BusListener::BusListener(EventLoop& loop, BusInterface iface, AdmissionCheck& admission, ConnectionDelegate& delegate,
                         BusListenerOptions options)
    : impl_(std::make_shared<Impl>(loop, std::move(iface), admission, delegate, std::move(options))) {}

// The listener's state goes with it: ~Impl lets running jobs finish first, and their answers
// then find no listener and are dropped.
BusListener::~BusListener() = default;

void BusListener::resume() { impl_->connect(); }

int BusListener::dispatch(sd_bus_message* message, void* listener, sd_bus_error* error, BusMethodHandler handler) {
  return Impl::onMethodCall(message, static_cast<Impl*>(listener), error, handler);
}

}  // namespace tarnwick::platform
