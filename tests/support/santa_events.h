// Santa file-access lines for tests of the real daemon, and the exact log.json record each
// must become.
#pragma once

#include <string>

#include "santa_log/file_access_log_entry.h"

namespace tarnwick::testing {

struct Event {
  long pid = 4121;
  std::string path = "/Users/analyst/Documents/report.txt";
  std::string time = "2024-05-06T07:08:09.123Z";
  std::string stamp = "736672089.123";  // the same instant as written to log.json
};

// The n-th of a run of events that the duplicate window never merges (distinct pid and path).
inline Event numberedEvent(long n) { return Event{100000 + n, "/Users/analyst/fault/" + std::to_string(n) + ".txt"}; }

inline std::string santaLine(const Event& e) {
  return "[" + e.time + "] I santad: action=FILE_ACCESS|policy_version=rev3|policy_name=Docs|path=" + e.path +
         "|access_type=OPEN|decision=DENIED|pid=" + std::to_string(e.pid) +
         "|ppid=1|process=cat|processpath=/bin/cat|uid=501|user=analyst|gid=20|group=staff";
}

// JSON string escaping as log.json has it: the solidus too.
inline std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '/' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The record as log.json must hold it, spelled out byte for byte.
inline std::string record(const Event& e) {
  return R"({"accessType":"OPEN","action":"FILE_ACCESS","decision":"DENIED","gid":20,"group":"staff","path":")" +
         jsonEscaped(e.path) + R"(","pid":)" + std::to_string(e.pid) +
         R"(,"policyName":"Docs","policyVersion":"rev3","ppid":1,"process":"cat","processPath":"\/bin\/cat","timestamp":)" +
         e.stamp + R"(,"uid":501,"user":"analyst"})";
}

// What the parser makes of santaLine(e).
inline FileAccessEvent parsedEvent(const Event& e = {}) {
  FileAccessEvent p;
  p.timestamp = std::stod(e.stamp);
  p.action = "FILE_ACCESS";
  p.policyVersion = "rev3";
  p.policyName = "Docs";
  p.path = e.path;
  p.accessType = "OPEN";
  p.decision = "DENIED";
  p.pid = e.pid;
  p.ppid = 1;
  p.process = "cat";
  p.processPath = "/bin/cat";
  p.uid = 501;
  p.user = "analyst";
  p.gid = 20;
  p.group = "staff";
  return p;
}

// Another kind of Santa line, which never becomes a record.
inline const std::string execLine =
    "[2024-05-06T07:08:09.500Z] I santad: action=EXEC|decision=ALLOW|reason=BINARY|explain=critical system binary"
    "|sha256=5f2b9c...|cert_sha256=d84db9...|cert_cn=Software Signing|pid=4122|ppid=1|uid=0|user=root|gid=0"
    "|group=wheel|mode=M|path=/usr/bin/true";

}  // namespace tarnwick::testing
