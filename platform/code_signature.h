// Code signatures of Linux executables: an appended CMS SignedData over a small code
// directory (platform/signature_format.h), verified with OpenSSL against the trust anchors.
#pragma once

#include <string>
#include <string_view>

#include "platform/signature_format.h"
#include "platform/trust_anchors.h"

namespace tarnwick::platform {

struct VerifiedSignature {
  SignerFacts signer;
  CodeDirectory directory;
};

// Verifies the signature of the file open on `fd` (read with pread; the offset is
// left alone): trailer, one CMS signer whose signature over the code directory is
// valid, a leaf with the codeSigning extended key usage, and a code directory whose
// size and SHA-256 match the bytes before the signature. Whether the chain reaches
// the anchors is reported in signer.anchored, for the requirement to judge.
// Throws CodeSignatureError or SystemError.
VerifiedSignature verifyCodeSignature(int fd, const TrustAnchors& anchors);

// Signing (the tarnwick-codesign tool and tests).
struct SigningIdentity {
  std::string keyPemPath;
  std::string certificatePemPath;
  std::string chainPemPath;  // may be empty
};
// The bytes to append to `code` to sign it: CMS followed by the trailer.
std::string makeCodeSignature(std::string_view code, std::string_view identifier, const SigningIdentity& identity);

}  // namespace tarnwick::platform
