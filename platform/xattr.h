// Extended attributes of file-system items.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::platform {

// The raw value of the extended attribute `name` (with its namespace, e.g. "user.x") of the item
// at `path`, following symbolic links. Nothing when the item cannot be read or carries no such
// attribute; the reason is not kept, since every caller treats both alike.
std::optional<std::string> readExtendedAttribute(const char* path, const char* name);

}  // namespace tarnwick::platform
