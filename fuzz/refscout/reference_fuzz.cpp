// Where-from bytes of any shape: the line refscout would print is exactly one line without a
// control character, the decoded list stays within the value's own size, and nothing faults.
// The same bytes, one URL a line, also stand in for the plain-text origin attributes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "refscout/extract.h"
#include "refscout/reference.h"

namespace {

void checkOneLine(std::string line) {
  line.push_back('\n');
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  tarnwick::OriginAttributes whereFroms;
  whereFroms.whereFroms = std::string(bytes);
  checkOneLine(tarnwick::referenceOrUuid(whereFroms));

  // The budget: a UTF-16 unit (2 bytes) gives at most 3 bytes of UTF-8, every other byte at most
  // one, and each listed string costs at least one byte of the value.
  if (const auto urls = tarnwick::decodeWhereFroms(bytes)) {
    std::size_t total = 0;
    for (const std::string& url : *urls) total += url.size();
    if (total > size / 2 * 3 || urls->size() > size) std::abort();
  }

  tarnwick::OriginAttributes plain;
  const std::size_t cut = bytes.find('\n');
  plain.originUrl = std::string(bytes.substr(0, cut));
  if (cut != std::string_view::npos) plain.referrerUrl = std::string(bytes.substr(cut + 1));
  checkOneLine(tarnwick::referenceOrUuid(plain));
  return 0;
}
