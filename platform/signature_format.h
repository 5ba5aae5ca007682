// The format of a code signature appended to a Linux executable, and what a verified
// signature tells about its signer. Plain bytes and text: no cryptography here.
//
// Layout of a signed file (docs/code-signing.md):
//   <executable bytes> <DER CMS SignedData> <uint32 big-endian CMS length> "~Tarnwick signature appended~\n"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::platform {

// The subject fields a signature reports, by the names requirements use for them.
inline constexpr std::array<std::string_view, 8> certificateSubjectFields = {
    "CN", "O", "OU", "C", "L", "ST", "STREET", "email",
};

// The subject of one certificate, as (field, value) pairs in certificate order, for
// the fields of certificateSubjectFields. Values are UTF-8.
struct CertificateSubject {
  std::vector<std::pair<std::string, std::string>> fields;
};

struct SignerFacts {
  std::string identifier;     // the signed code directory's identifier
  bool anchored = false;      // the chain verifies to the trust anchors
  std::string anchorFailure;  // why not, when !anchored
  // The verified chain, leaf first and anchor last. When !anchored it holds the
  // leaf only: the rest of an unverified chain says nothing.
  std::vector<CertificateSubject> chain;
};

inline constexpr std::string_view signatureMagic = "~Tarnwick signature appended~\n";
inline constexpr std::size_t trailerSize = 4 + signatureMagic.size();
// No honest signature comes near this; it bounds what a hostile file makes us read.
inline constexpr std::uint32_t maxSignatureSize = 1u << 20;
inline constexpr std::string_view codeDirectoryHeader = "tarnwick-code-directory-v1";
inline constexpr std::size_t maxIdentifierSize = 255;

// Thrown for every reason a signature is absent, malformed or invalid. what() is the
// reason, fit for a log line ("code directory hash does not match the executable").
class CodeSignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the parts of a signed file lie.
struct SignatureLayout {
  std::uint64_t codeSize = 0;  // bytes before the CMS
  std::uint32_t cmsSize = 0;   // DER length of the CMS
};

// Reads the trailer: `tail` is the last trailerSize bytes of a file of fileSize bytes
// (fewer when the file is shorter). Throws CodeSignatureError.
SignatureLayout parseSignatureTrailer(std::string_view tail, std::uint64_t fileSize);

// Bytes of a trailer that announces a CMS of cmsSize bytes.
std::string makeSignatureTrailer(std::uint32_t cmsSize);

struct CodeDirectory {
  std::string identifier;
  std::uint64_t codeSize = 0;
  std::array<std::uint8_t, 32> sha256{};
};

// Strict parser of the signed content: exactly
//   "tarnwick-code-directory-v1\nidentifier=<id>\nsize=<decimal>\nsha256=<64 lowercase hex>\n".
// Throws CodeSignatureError.
CodeDirectory parseCodeDirectory(std::string_view text);
std::string formatCodeDirectory(const CodeDirectory& directory);
// Identifiers: 1 to 255 characters from [A-Za-z0-9.-_].
bool isValidIdentifier(std::string_view identifier);

}  // namespace tarnwick::platform
