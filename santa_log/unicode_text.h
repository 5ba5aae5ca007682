// Unicode text equality for the event record: canonically equivalent texts are equal.
// Validation, repair and grapheme counting are platform/utf8.h's.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick {

// Unicode text equality: canonically equivalent texts are equal. Byte-equal and all-ASCII
// texts (indeed all texts below U+0300) are decided without normalising. Ill-formed texts
// compare as bytes.
bool textEquals(std::string_view a, std::string_view b);
// A hash that agrees with textEquals; the seeded form chains the hashes of several texts.
std::size_t textHash(std::string_view text);
std::size_t textHash(std::string_view text, std::size_t seed);
// textHash of a text known to be ASCII, which is in NFC as it stands.
std::size_t asciiTextHash(std::string_view text, std::size_t seed) noexcept;

}  // namespace tarnwick
