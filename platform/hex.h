// Hexadecimal text of bytes, two digits per byte, high nibble first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick::platform {

enum class HexLetters { lower, upper };

// Adds to what out already holds; a size of 0 adds nothing.
inline void appendHex(std::string& out, const std::uint8_t* bytes, std::size_t size,
                      HexLetters letters = HexLetters::lower) {
  const char* digits = letters == HexLetters::lower ? "0123456789abcdef" : "0123456789ABCDEF";
  for (std::size_t i = 0; i < size; ++i) {
    // For 0xA7 the shift gives 10, "a", and the mask gives 7, "7". A small byte keeps its leading
    // zero: 0x0A becomes "0a".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
}

inline void appendHex(std::string& out, std::uint8_t byte, HexLetters letters = HexLetters::lower) {
  // Treats the byte as an array of one, so both overloads produce the same digits.
  appendHex(out, &byte, 1, letters);
}

inline std::string hex(const std::uint8_t* bytes, std::size_t size, HexLetters letters = HexLetters::lower) {
  std::string text;
  // The final length is known, so the appends need no further allocation.
  text.reserve(2 * size);
  appendHex(text, bytes, size, letters);
  return text;
}

}  // namespace tarnwick::platform
