/*
 * Reads the origin attributes of the file named on the command line and turns them into a
 * reference, falling back to a random UUID.
 */
#include "refscout/extract.h"

#include "platform/uuid.h"
#include "platform/xattr.h"

namespace tarnwick {

std::string referenceOrUuid(const OriginAttributes& attributes) {
  if (auto reference = referenceFromAttributes(attributes)) return std::move(*reference);
  return platform::Uuid::random().text();
}

std::string extractReference(std::span<const char* const> args) {
  OriginAttributes attributes;
  if (args.size() >= 2 && args[1] != nullptr) {
    const char* path = args[1];
    attributes.whereFroms = platform::readExtendedAttribute(path, whereFromsAttribute);
    // A where-from value that is present but yields no reference still leads to a UUID, so the
    // other two are read only without it.
    if (!attributes.whereFroms) {
      attributes.originUrl = platform::readExtendedAttribute(path, originUrlAttribute);
      attributes.referrerUrl = platform::readExtendedAttribute(path, referrerUrlAttribute);
    }
  }
  return referenceOrUuid(attributes);
}

}  // namespace tarnwick
