// The whole of refscout's work: from its argument list to the line it prints.
#pragma once

#include <span>
#include <string>

#include "refscout/reference.h"

namespace tarnwick {

// The where-from attribute as Linux keeps it (user namespace), and the freedesktop origin
// attributes that browsers, curl and wget write, used when the former is absent.
inline constexpr const char* whereFromsAttribute = "user.com.apple.metadata:kMDItemWhereFroms";
inline constexpr const char* originUrlAttribute = "user.xdg.origin.url";
inline constexpr const char* referrerUrlAttribute = "user.xdg.referrer.url";

// The line refscout prints for these attributes, without its line feed: their reference, or a
// new UUID text.
std::string referenceOrUuid(const OriginAttributes& attributes);

// The "ref" value found in the origin attributes of the item named by args[1] (args[0] is the
// program name; further entries are ignored), or a new UUID text. Never fails.
std::string extractReference(std::span<const char* const> args);

}  // namespace tarnwick
