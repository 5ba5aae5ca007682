// The product's names as tests use them, taken from the daemon's one definition: C strings for
// sd-bus calls and argument lists.
#pragma once

#include "daemon/product.h"

namespace tarnwick::testing {

inline constexpr const char* busName = product::busName.data();
inline constexpr const char* objectPath = product::objectPath.data();
inline constexpr const char* interfaceName = product::interfaceName.data();
// The signing identifier and team (leaf subject OU) that the client requirement names.
inline constexpr const char* clientIdentifier = product::clientIdentifier.data();
inline constexpr const char* clientTeamIdentifier = product::clientTeamIdentifier.data();

}  // namespace tarnwick::testing
