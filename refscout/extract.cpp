/*
 * Reads a file's origin attributes, looks for a reference in them and falls back to a random UUID.
 * A missing path leaves the attributes empty, which leads to the same fallback.
 */
#include "refscout/extract.h"

#include <uuid/uuid.h>

#include "platform/xattr.h"

namespace tarnwick {

void newUuidText(char (&text)[37]) noexcept {
  uuid_t uuid;
  uuid_generate_random(uuid);
  uuid_unparse_upper(uuid, text);
}

std::string newUuidText() {
  char text[37];
  newUuidText(text);
  return std::string(text, 36);
}

std::string referenceOrUuid(const OriginAttributes& attributes) {
  if (auto reference = referenceFromAttributes(attributes)) return std::move(*reference);
  return newUuidText();
}

std::string extractReference(std::span<const char* const> args) {
  OriginAttributes attributes;
  if (args.size() >= 2 && args[1] != nullptr) {
    const char* path = args[1];
    attributes.whereFroms = platform::readExtendedAttribute(path, whereFromsAttribute);
    // Tests presence, not content: an empty or malformed where-from value still keeps the other
    // two from being read.
    if (!attributes.whereFroms) {
      attributes.originUrl = platform::readExtendedAttribute(path, originUrlAttribute);
      attributes.referrerUrl = platform::readExtendedAttribute(path, referrerUrlAttribute);
    }
  }
  return referenceOrUuid(attributes);
}

}  // namespace tarnwick
