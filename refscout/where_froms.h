// Decoding a where-from value: a property list whose root is an array of strings, in the binary
// or the XML form. Nothing else is accepted, so nothing else is built: the work and memory of a
// decode grow with the size of the value and never with what its objects claim.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The largest value decoded; Linux keeps no extended attribute value larger than this
// (XATTR_SIZE_MAX), so a longer one cannot have come from a file.
inline constexpr std::size_t maxWhereFromsBytes = 64 * 1024;

// The strings of a where-from value in either form (binary when it starts with "bplist"), or
// nothing when it is not an array of strings only or is longer than maxWhereFromsBytes.
std::optional<std::vector<std::string>> decodeWhereFroms(std::string_view bytes);

// The strings of a binary property list ("bplist00") whose top object is an array of ASCII or
// UTF-16 strings, as UTF-8, in array order. An element that refers to a string object already
// listed adds nothing: the first reference decides the selection, and fan-out costs nothing.
// Nothing for any other shape, for a reference or offset outside its table, or for a string
// object that lies outside the object area.
std::optional<std::vector<std::string>> decodeBinaryWhereFroms(std::string_view bytes);

}  // namespace tarnwick
