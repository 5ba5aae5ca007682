/*
 * Reads and writes the two byte formats of an appended signature: the binary trailer that locates
 * the CMS, and the text that the CMS signs. A reader starts with the trailer, which yields the
 * sizes of code and CMS, and parses the text once it has been taken out of the CMS. Both parsers
 * accept a single spelling and report the first deviation by throwing CodeSignatureError.
 */
#include "platform/signature_format.h"

#include <cstdint>
#include <string>

#include "platform/hex.h"

namespace tarnwick::platform {

namespace {

// Because this never returns, a parser can go on after a check as if it held; the hex loop relies
// on it to have nibble set.
[[noreturn]] void fail(std::string reason) { throw CodeSignatureError(std::move(reason)); }

}  // namespace

SignatureLayout parseSignatureTrailer(std::string_view tail, std::uint64_t fileSize) {
  // The file size is tested here so that the subtractions of trailerSize below cannot wrap around.
  if (fileSize < trailerSize || tail.size() != trailerSize || tail.substr(4) != signatureMagic)
    fail("not signed: no signature trailer");
  std::uint32_t cmsSize = 0;
  // Most significant byte first: 00 00 01 02 gives 1 * 256 + 2 = 258. The cast keeps bytes from
  // 0x80 up from being sign-extended.
  for (int i = 0; i < 4; ++i) cmsSize = (cmsSize << 8) | static_cast<unsigned char>(tail[static_cast<std::size_t>(i)]);
  if (cmsSize == 0) fail("malformed signature trailer: the signature length is zero");
  if (cmsSize > maxSignatureSize)
    fail("malformed signature trailer: the signature length " + std::to_string(cmsSize) + " exceeds the limit");
  if (cmsSize > fileSize - trailerSize)
    fail("malformed signature trailer: the signature length " + std::to_string(cmsSize) + " exceeds the file");
  // With the 34-byte trailer, a file of 10000 bytes and a CMS of 2000 leave 7966 bytes of code.
  return {fileSize - trailerSize - cmsSize, cmsSize};
}

std::string makeSignatureTrailer(std::uint32_t cmsSize) {
  std::string trailer;
  for (int shift = 24; shift >= 0; shift -= 8) trailer += static_cast<char>((cmsSize >> shift) & 0xff);
  trailer += signatureMagic;
  return trailer;
}

bool isValidIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > maxIdentifierSize) return false;
  // Line feeds are outside the set, so an accepted identifier cannot break the line that holds it
  // in a code directory.
  for (char c : identifier) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

CodeDirectory parseCodeDirectory(std::string_view text) {
  // Each call consumes one line from the front of text, so the calls must follow the order of the
  // format. The result is a view into the caller's buffer.
  auto line = [&text](std::string_view key) {
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) fail("malformed code directory: a line is not terminated");
    std::string_view current = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    if (current.substr(0, key.size()) != key) fail("malformed code directory: expected \"" + std::string(key) + "\"");
    return current.substr(key.size());
  };
  CodeDirectory directory;
  // The whole header serves as the key, so a longer version such as "v12" leaves "2" over and is
  // refused.
  if (!line(codeDirectoryHeader).empty()) fail("malformed code directory: unknown header");

  const std::string_view identifier = line("identifier=");
  if (!isValidIdentifier(identifier)) fail("malformed code directory: invalid identifier");
  directory.identifier = std::string(identifier);

  const std::string_view size = line("size=");
  // A leading zero is refused so that a number has one spelling; "0" itself passes.
  if (size.empty() || (size.size() > 1 && size[0] == '0')) fail("malformed code directory: invalid size");
  for (char c : size) {
    if (c < '0' || c > '9') fail("malformed code directory: invalid size");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, which would wrap silently: after 1844674407370955161 a digit 5
    // still fits, a 6 does not.
    if (directory.codeSize > (UINT64_MAX - digit) / 10) fail("malformed code directory: invalid size");
    directory.codeSize = directory.codeSize * 10 + digit;
  }

  const std::string_view digest = line("sha256=");
  if (digest.size() != 64) fail("malformed code directory: invalid sha256");
  for (std::size_t i = 0; i < 32; ++i) {
    int value = 0;
    for (char c : digest.substr(2 * i, 2)) {
      int nibble;
      if (c >= '0' && c <= '9')
        nibble = c - '0';
      else if (c >= 'a' && c <= 'f')
        nibble = c - 'a' + 10;
      else
        fail("malformed code directory: invalid sha256");
      // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
      value = value * 16 + nibble;
    }
    directory.sha256[i] = static_cast<std::uint8_t>(value);
  }
  if (!text.empty()) fail("malformed code directory: data after the last line");
  return directory;
}

// The identifier is copied unchecked; only one that isValidIdentifier accepts can be parsed back.
std::string formatCodeDirectory(const CodeDirectory& directory) {
  return std::string(codeDirectoryHeader) + "\nidentifier=" + directory.identifier +
         "\nsize=" + std::to_string(directory.codeSize) +
         "\nsha256=" + hex(directory.sha256.data(), directory.sha256.size()) + "\n";
}

}  // namespace tarnwick::platform
