// Any bytes as the JSON object form: decodeJson never fails, and an entry it yields
// encodes to an object that reads back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "santa_log/entry_json.h"
#include "santa_log/file_access_log_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entry = tarnwick::decodeJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entry) return 0;
  std::string json;
  tarnwick::encodeJson(*entry, json);
  const auto back = tarnwick::decodeJson(json);
  if (!back || !back->isDuplicate(*entry) || back->id() == entry->id()) std::abort();
  std::string again;
  tarnwick::encodeJson(*back, again);
  if (again != json) std::abort();
  return 0;
}
