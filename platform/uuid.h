// Random identifiers: the entries of the access log, and refscout's answer when a file names
// no reference. The kernel's random bytes make them, drawn a pool at a time; libuuid writes them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tarnwick::platform {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random (version 4) UUID from the system's randomness.
  static Uuid random() noexcept;
  // 36 characters, upper-case hexadecimal, 8-4-4-4-12.
  std::string text() const;
  // The same into the caller's buffer, with a terminating NUL: for when memory has run out.
  void text(char (&out)[37]) const noexcept;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace tarnwick::platform
