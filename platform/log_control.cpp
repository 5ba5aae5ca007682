/*
 * Serves the log's level and target as D-Bus properties. A read or write enters through a vtable
 * callback, which recovers the LogControlExport from its userdata pointer, has the sender checked
 * and then calls LogControl. LogControl translates between the interface's words and the sink's
 * settings; it remembers the level's word itself but asks the sink for the target. A value it does
 * not accept travels as std::invalid_argument up to setString, which turns it into a bus error.
 */
#include "platform/log_control.h"

#include <systemd/sd-bus.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "platform/log_service.h"

namespace tarnwick::platform {

namespace {

// Pairs an accepted word with the threshold it sets. Words can share a threshold, so the word
// cannot be recovered from the sink.
struct LevelName {
  std::string_view name;
  LogLevel threshold;
};

// syslog's levels from the least verbose that keeps error lines.
constexpr std::array<LevelName, 5> levels = {{
    {"err", LogLevel::error},
    {"warning", LogLevel::error},
    {"notice", LogLevel::error},
    {"info", LogLevel::info},
    {"debug", LogLevel::debug},
}};

}  // namespace

LogControl::LogControl(SystemLogSink& sink, std::string syslogIdentifier)
    : sink_(sink), identifier_(std::move(syslogIdentifier)) {
  // The sink knows only its threshold, so one that is neither debug nor info is first reported as
  // "err", even if "notice" would describe it equally well.
  level_ = sink_.threshold() == LogLevel::debug ? "debug" : sink_.threshold() == LogLevel::info ? "info" : "err";
}

std::string LogControl::level() const {
  const std::lock_guard lock(mutex_);
  return level_;
}

void LogControl::setLevel(std::string_view name) {
  for (const LevelName& level : levels) {
    if (level.name != name) continue;
    // Held over both assignments, so that two concurrent changes cannot leave one caller's word
    // beside the other's threshold. The table is constant and is searched without the lock.
    const std::lock_guard lock(mutex_);
    sink_.setThreshold(level.threshold);
    level_ = name;
    return;
  }
  // Reached only when no word matched, so the threshold and level_ are still as they were.
  throw std::invalid_argument("log level \"" + std::string(name) +
                              "\" is not one of err, warning, notice, info, debug (error lines are always logged)");
}

// Read from the sink each time, so after "auto" the answer is the target actually chosen, never
// the word "auto".
std::string LogControl::target() const { return sink_.target() == LogTarget::journal ? "journal" : "console"; }

void LogControl::setTarget(std::string_view name) {
  if (name == "journal") {
    sink_.setTarget(LogTarget::journal);
  } else if (name == "console") {
    sink_.setTarget(LogTarget::console);
  } else if (name == "auto") {
    // Here std::invalid_argument from the sink selects the console instead. For a plain "journal"
    // the same exception reaches the caller.
    try {
      sink_.setTarget(LogTarget::journal);
    } catch (const std::invalid_argument&) {
      sink_.setTarget(LogTarget::console);
    }
  } else {
    throw std::invalid_argument("log target \"" + std::string(name) + "\" is not one of journal, console, auto");
  }
}

namespace {

// sd-bus hands back the pointer registered by exportLogControl. The offset of 0 for each property
// in the vtable keeps it unchanged; another offset would make this cast wrong.
const LogControlExport& exportOf(void* userdata) { return *static_cast<const LogControlExport*>(userdata); }

// Every use of the interface, reads included, is root's alone.
int refuseAllButRoot(sd_bus* bus, const LogControlExport& exported, sd_bus_error* error) {
  // Property getters are not given the request, so it is taken from the bus. Without a current
  // message or a sender name the request is refused. The error call returns a negative errno,
  // which callers pass straight on to sd-bus.
  sd_bus_message* m = sd_bus_get_current_message(bus);
  const char* sender = m != nullptr ? sd_bus_message_get_sender(m) : nullptr;
  if (sender != nullptr && exported.senderIsRoot(sender)) return 0;
  return sd_bus_error_setf(error, SD_BUS_ERROR_ACCESS_DENIED, "Only root may use %s.", logControlInterface);
}

int getString(sd_bus* bus, sd_bus_message* reply, const LogControlExport& exported, const std::string& value,
              sd_bus_error* error) {
  // Checked before anything is appended, so a refused caller gets the error and not the value.
  if (const int r = refuseAllButRoot(bus, exported, error); r < 0) return r;
  return sd_bus_message_append(reply, "s", value.c_str());
}

// The three getters differ only in the value they fetch; getString does the check and the reply
// for each.
int getLevel(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
             sd_bus_error* error) {
  const auto& exported = exportOf(userdata);
  return getString(bus, reply, exported, exported.control->level(), error);
}

int getTarget(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
              sd_bus_error* error) {
  const auto& exported = exportOf(userdata);
  return getString(bus, reply, exported, exported.control->target(), error);
}

int getIdentifier(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                  sd_bus_error* error) {
  const auto& exported = exportOf(userdata);
  return getString(bus, reply, exported, exported.control->syslogIdentifier(), error);
}

// Reads the new value, changes it with `change` (which throws std::invalid_argument for a
// value it does not take) and logs who changed what (unseen when the new level hides info
// lines).
template <typename Read, typename Change>
int setString(sd_bus* bus, sd_bus_message* value, const LogControlExport& exported, const char* what, Read read,
              Change change, sd_bus_error* error) {
  // The order matters: the sender is checked before the value is parsed, and nothing changes until
  // both have succeeded.
  if (const int r = refuseAllButRoot(bus, exported, error); r < 0) return r;
  const char* text = nullptr;
  if (const int r = sd_bus_message_read(value, "s", &text); r < 0) return r;
  // The old value has to be fetched before the change, for the log line.
  const std::string before = read();
  try {
    change(text);
  } catch (const std::invalid_argument& e) {
    // The exception must not pass through sd-bus, which is C code. Its text, which lists the
    // accepted words, becomes the error message that the client sees.
    return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, e.what());
  }
  const char* sender = sd_bus_message_get_sender(value);
  // The value is read again instead of logging the requested text: a request for "auto" is logged
  // as "journal" or "console". No line is written for a refused or invalid request.
  LogService::info(std::string(what) + " changed from " + before + " to " + read() + " by " +
                   (sender != nullptr ? sender : "?") + " (root)");
  return 0;
}

// Supplies setString with the level's getter and setter. The lambdas capture by reference, which
// is sound because setString runs them before it returns.
int setLevel(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* value, void* userdata,
             sd_bus_error* error) {
  const auto& exported = exportOf(userdata);
  LogControl& control = *exported.control;
  return setString(
      bus, value, exported, "Log level", [&] { return control.level(); },
      [&](const char* name) { control.setLevel(name); }, error);
}

int setTarget(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* value, void* userdata,
              sd_bus_error* error) {
  const auto& exported = exportOf(userdata);
  LogControl& control = *exported.control;
  return setString(
      bus, value, exported, "Log target", [&] { return control.target(); },
      [&](const char* name) { control.setTarget(name); }, error);
}

// Root's check is ours (refuseAllButRoot), so sd-bus is told not to make one of its own on
// writes. Without an EMITS flag nothing is announced on change, as in systemd's services.

const sd_bus_vtable logControlVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_WRITABLE_PROPERTY("LogLevel", "s", getLevel, setLevel, 0, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_WRITABLE_PROPERTY("LogTarget", "s", getTarget, setTarget, 0, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("SyslogIdentifier", "s", getIdentifier, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

bool senderIsRootPerBusDaemon(sd_bus* bus, const char* sender) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  // Starts as a non-root id, so that only a reply that was really read can yield 0.
  uint32_t uid = 1;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetConnectionUnixUser");
  // Each step runs only if the one before succeeded, so the first failure stays in r and the
  // answer becomes false.
  if (r >= 0) r = sd_bus_message_append(call, "s", sender);
  // The timeout is in microseconds, and the calling thread blocks until the reply or the timeout.
  if (r >= 0) r = sd_bus_call(bus, call, 5'000'000, nullptr, &reply);
  if (r >= 0) r = sd_bus_message_read(reply, "u", &uid);
  // Unref accepts null, so this cleanup serves every path, including those where no message was
  // created.
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return r >= 0 && uid == 0;
}

// sd-bus keeps the address of exported, not a copy. It takes userdata as a non-const pointer,
// hence the cast; exportOf makes it const again, so the callbacks do not modify it.
int exportLogControl(sd_bus* bus, const LogControlExport& exported, sd_bus_slot** slot) {
  return sd_bus_add_object_vtable(bus, slot, logControlPath, logControlInterface, logControlVtable,
                                  const_cast<LogControlExport*>(&exported));
}

}  // namespace tarnwick::platform
