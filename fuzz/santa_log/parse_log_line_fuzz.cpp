// Any line: parseLogLine never fails, and an entry it yields holds valid UTF-8, a finite
// timestamp, and survives encoding and reading back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/utf8.h"
#include "santa_log/entry_json.h"
#include "santa_log/file_access_log_entry.h"
#include "santa_log/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto entry = tarnwick::parseLogLine(line);
  if (!entry) return 0;
  if (line.find("action=FILE_ACCESS") == std::string_view::npos || line.find(']') == std::string_view::npos) {
    std::abort();  // an entry from a line the rules turn away
  }
  const tarnwick::FileAccessEvent& e = entry->event();
  for (const std::string* text : {&e.action, &e.policyVersion, &e.policyName, &e.path, &e.accessType, &e.decision,
                                  &e.process, &e.processPath, &e.user, &e.group}) {
    if (!tarnwick::platform::isValidUtf8(*text)) std::abort();
  }
  std::string json;
  tarnwick::encodeJson(*entry, json);  // throws (and so fails) only for a non-finite timestamp
  const auto back = tarnwick::decodeJson(json);
  if (!back || !back->isDuplicate(*entry) || back->event().timestamp != entry->event().timestamp) std::abort();
  std::string again;
  tarnwick::encodeJson(*back, again);
  if (again != json) std::abort();
  return 0;
}
