// The trailer and code-directory parsers: they refuse or succeed, and what the
// code-directory parser accepts is exactly the canonical text of what it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/signature_format.h"

using namespace tarnwick::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const std::string_view tail = bytes.size() >= trailerSize ? bytes.substr(bytes.size() - trailerSize) : bytes;
    const SignatureLayout layout = parseSignatureTrailer(tail, bytes.size());
    if (layout.codeSize + layout.cmsSize + trailerSize != bytes.size() || layout.cmsSize == 0) std::abort();
  } catch (const CodeSignatureError&) {}
  try {
    const CodeDirectory directory = parseCodeDirectory(bytes);
    if (formatCodeDirectory(directory) != bytes) std::abort();
  } catch (const CodeSignatureError&) {}
  return 0;
}
