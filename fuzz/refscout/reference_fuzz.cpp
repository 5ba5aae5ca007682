// Where-from bytes of any shape must yield a value or nothing, never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "refscout/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  tarnwick::OriginAttributes attributes;
  attributes.whereFroms = std::string(bytes);
  (void)tarnwick::referenceFromAttributes(attributes);

  // The same bytes as a list of URL strings, one a line, reach the URL side directly.
  std::vector<std::string> urls;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
    urls.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  (void)tarnwick::selectReference(urls);
  return 0;
}
