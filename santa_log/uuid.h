// Random identifiers of entries.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tarnwick {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random (version 4) UUID from a per-thread generator seeded from the system's randomness.
  static Uuid random();
  // 36 characters, upper-case hexadecimal, 8-4-4-4-12.
  std::string text() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace tarnwick
