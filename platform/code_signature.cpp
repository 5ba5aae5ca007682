/*
 * Checks and produces code signatures that sit behind an executable's own bytes, in the order
 * code, CMS structure, trailer. Verification works backwards from the end: the trailer locates the
 * CMS, the CMS yields a signed code directory, and that directory's size and hash must match the
 * code in front. Failures up to that point end the check through fail or an exception. A
 * certificate chain that does not reach the anchors is instead reported in the returned signer
 * facts, so callers must look at them. Signing builds the same CMS and trailer for the caller to
 * append to the code.
 */
#include "platform/code_signature.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/code_signature_internal.h"
#include "platform/error.h"

namespace tarnwick::platform {

using namespace signing;

namespace {

// Hashes the first size bytes in pieces of at most 64 KiB, so a large executable is not held in
// memory. For 150000 bytes the chunks are 65536, 65536 and 18928. A size of 0 skips the loop and
// gives the hash of empty input.
std::array<std::uint8_t, 32> sha256OfPrefix(int fd, std::uint64_t size) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256: " + opensslReason());
  std::vector<char> buffer(1 << 16);
  std::uint64_t offset = 0;
  while (offset < size) {
    // The minimum is taken in 64 bits, before the cast, so a large remainder is not truncated
    // where size_t is narrower.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    readExactly(fd, buffer.data(), chunk, offset);
    EVP_DigestUpdate(context.get(), buffer.data(), chunk);
    offset += chunk;
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
    fail("SHA-256: " + opensslReason());
  return digest;
}

// The OpenSSL object of each name in certificateSubjectFields, in the same order.
constexpr int subjectFieldNids[] = {NID_commonName,    NID_organizationName,  NID_organizationalUnitName,
                                    NID_countryName,   NID_localityName,      NID_stateOrProvinceName,
                                    NID_streetAddress, NID_pkcs9_emailAddress};
// fieldName uses one index for both arrays. This catches a missing entry but not a changed order,
// which would file values under the wrong field name.
static_assert(std::size(subjectFieldNids) == certificateSubjectFields.size());

const char* fieldName(int nid) {
  for (std::size_t i = 0; i < std::size(subjectFieldNids); ++i) {
    if (subjectFieldNids[i] == nid) return certificateSubjectFields[i].data();
  }
  return nullptr;
}

// Keeps the fields in the certificate's order and keeps repeats: a subject with two organizational
// units yields two entries. Attributes outside the table are skipped.
CertificateSubject subjectOf(X509* certificate) {
  CertificateSubject subject;
  const X509_NAME* name = X509_get_subject_name(certificate);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const char* field = fieldName(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    if (!field) continue;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    // A value that cannot be read still counts as present, with a text no requirement
    // string can hold, so that it can neither be skipped nor matched.
    std::string value = length < 0 ? std::string(1, '\0') : std::string(reinterpret_cast<char*>(utf8), length);
    // The conversion allocated this buffer. After a failed conversion the pointer is still null,
    // which OPENSSL_free accepts.
    OPENSSL_free(utf8);
    subject.fields.emplace_back(field, std::move(value));
  }
  return subject;
}

}  // namespace

VerifiedSignature verifyCodeSignature(int fd, const TrustAnchors& anchors) {
  // OpenSSL's error queue belongs to the thread, so entries left by earlier work could otherwise
  // be reported as the reason for a failure here.
  ERR_clear_error();
  struct stat info = {};
  if (::fstat(fd, &info) != 0) throw SystemError("stat", "executable", errno);
  if (!S_ISREG(info.st_mode)) fail("the executable is not a regular file");
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);

  // A file shorter than the trailer gives an empty tail, which keeps the unsigned subtraction
  // below from wrapping around.
  std::string tail(fileSize >= trailerSize ? trailerSize : 0, '\0');
  if (!tail.empty()) readExactly(fd, tail.data(), tail.size(), fileSize - trailerSize);
  const SignatureLayout layout = parseSignatureTrailer(tail, fileSize);

  std::string der(layout.cmsSize, '\0');
  // The CMS starts where the code ends: with 1000 bytes of code and a 200-byte CMS, it fills
  // offsets 1000 to 1199 and the trailer follows.
  readExactly(fd, der.data(), der.size(), layout.codeSize);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cms) fail("malformed signature: not a CMS structure: " + opensslReason());
  // The decoder stops after one structure and leaves cursor behind it, so a cursor short of the
  // end reveals extra bytes.
  if (cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    fail("malformed signature: bytes between the CMS and the trailer");
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) fail("malformed signature: not a CMS SignedData");
  if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data)
    fail("malformed signature: the signed content is not data");
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  // A detached signature has no content here, and CMS_verify below is given none from outside.
  if (!content || !*content) fail("malformed signature: the code directory is not attached");

  // With exactly one signer, the digest algorithm checked here and the leaf certificate judged
  // later belong to the same signature.
  STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
  if (!signerInfos || sk_CMS_SignerInfo_num(signerInfos) != 1) fail("the signature must have exactly one signer");
  X509_ALGOR* digestAlgorithm = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signerInfos, 0), nullptr, nullptr, &digestAlgorithm, nullptr);
  const ASN1_OBJECT* digestObject = nullptr;
  if (digestAlgorithm) X509_ALGOR_get0(&digestObject, nullptr, nullptr, digestAlgorithm);
  const int digestNid = digestObject ? OBJ_obj2nid(digestObject) : NID_undef;
  if (digestNid != NID_sha256 && digestNid != NID_sha384 && digestNid != NID_sha512)
    fail("the signature uses a digest other than SHA-256, SHA-384 or SHA-512");

  // CMS_verify writes the content it has verified into this buffer, and the code directory is
  // parsed from there.
  Bio verifiedContent(BIO_new(BIO_s_mem()));
  if (!verifiedContent) fail("out of memory: " + opensslReason());
  // The chain is judged below, against the anchors, with our own usage rule.
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, verifiedContent.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) !=
      1)
    fail("the CMS signature does not verify: " + opensslReason());
  // The signers are known once CMS_verify has succeeded. The certificates still belong to cms, so
  // leaf is valid as long as cms lives.
  ShallowCertStack signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) fail("the signature must have exactly one signer");
  X509* leaf = sk_X509_value(signers.get(), 0);
  if (!hasCodeSigningUsage(leaf)) fail("the leaf certificate lacks the codeSigning extended key usage");

  char* contentBytes = nullptr;
  const long contentSize = BIO_get_mem_data(verifiedContent.get(), &contentBytes);
  if (contentSize < 0 || static_cast<std::size_t>(contentSize) > maxSignatureSize)
    fail("malformed code directory: too large");
  VerifiedSignature result;
  result.directory = parseCodeDirectory(std::string_view(contentBytes, static_cast<std::size_t>(contentSize)));
  result.signer.identifier = result.directory.identifier;

  // The trailer lies outside the signed content, so the code size derived from it must agree with
  // the signed one. This also settles how many bytes to hash before any are read.
  if (result.directory.codeSize != layout.codeSize)
    fail("the code directory size " + std::to_string(result.directory.codeSize) + " does not match the executable's " +
         std::to_string(layout.codeSize) + " bytes");
  if (sha256OfPrefix(fd, layout.codeSize) != result.directory.sha256)
    fail("the code directory hash does not match the executable");

  // Certificates from the signature serve as intermediates for building the chain; trust comes
  // from the anchors' store. The context borrows this stack, so it is declared first and destroyed
  // last.
  CertStack untrusted(CMS_get1_certs(cms.get()));
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), anchors.state().store.get(), leaf, untrusted.get()) != 1)
    fail("certificate verification: " + opensslReason());
  // OpenSSL 3.0 knows no code-signing purpose; the leaf's usage was checked above.
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
  // Level 2 asks for at least 112 bits of security: a 2048-bit RSA key passes, a 1024-bit one does
  // not.
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(context.get()), 2);
  if (X509_verify_cert(context.get()) == 1) {
    result.signer.anchored = true;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    for (int i = 0; i < sk_X509_num(chain); ++i) result.signer.chain.push_back(subjectOf(sk_X509_value(chain, i)));
  } else {
    // An unanchored signer is returned with the reason and its leaf's subject alone, leaving
    // anchored for the requirement to judge.
    result.signer.anchorFailure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    result.signer.chain.push_back(subjectOf(leaf));
  }
  ERR_clear_error();
  return result;
}

namespace {

Bio fileBio(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  // errno may be 0 when OpenSSL fails for a reason of its own; ENOENT then stands in, so the error
  // carries a nonzero code.
  if (!bio) throw SystemError("open", path, errno ? errno : ENOENT);
  return bio;
}

}  // namespace

// Returns the CMS followed by its trailer, not the code itself. The result must directly follow
// exactly these code bytes, since the directory records their length and hash.
std::string makeCodeSignature(std::string_view code, std::string_view identifier, const SigningIdentity& identity) {
  ERR_clear_error();
  if (!isValidIdentifier(identifier)) fail("invalid identifier \"" + std::string(identifier) + "\"");
  CodeDirectory directory;
  directory.identifier = std::string(identifier);
  directory.codeSize = code.size();
  unsigned int length = 0;
  if (EVP_Digest(code.data(), code.size(), directory.sha256.data(), &length, EVP_sha256(), nullptr) != 1)
    fail("SHA-256: " + opensslReason());
  const std::string text = formatCodeDirectory(directory);

  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(fileBio(identity.keyPemPath).get(), nullptr, nullptr, nullptr));
  if (!key) fail("read key " + identity.keyPemPath + ": " + opensslReason());
  Cert certificate(PEM_read_bio_X509(fileBio(identity.certificatePemPath).get(), nullptr, nullptr, nullptr));
  if (!certificate) fail("read certificate " + identity.certificatePemPath + ": " + opensslReason());
  // Verification demands the same usage of the leaf, so an unsuitable certificate is turned down
  // before anything is signed with it.
  if (!hasCodeSigningUsage(certificate.get())) fail("the certificate lacks the codeSigning extended key usage");
  CertStack chain(sk_X509_new_null());
  if (!identity.chainPemPath.empty()) {
    auto bio = fileBio(identity.chainPemPath);
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), next);
    ERR_clear_error();  // the end of the file reads as an error
    if (sk_X509_num(chain.get()) == 0) fail("chain file " + identity.chainPemPath + " holds no certificate");
  }

  auto input = memoryBio(text);
  // Without CMS_DETACHED the directory text is embedded, as verification requires. The chain's
  // certificates travel along and later serve as the untrusted intermediates.
  Cms cms(CMS_sign(certificate.get(), key.get(), chain.get(), input.get(), CMS_BINARY));
  if (!cms) fail("sign: " + opensslReason());
  Bio output(BIO_new(BIO_s_mem()));
  if (!output || i2d_CMS_bio(output.get(), cms.get()) != 1) fail("encode signature: " + opensslReason());
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(output.get(), &bytes);
  // The bytes belong to output's buffer, so they are copied before it is freed.
  std::string signature(bytes, static_cast<std::size_t>(size));
  signature += makeSignatureTrailer(static_cast<std::uint32_t>(size));
  return signature;
}

}  // namespace tarnwick::platform
