#include "platform/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/error.h"

namespace tarnwick::platform {

namespace {

struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct CmsFree { void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct X509StackFree { void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); } };
struct X509ShallowStackFree { void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); } };
struct StoreFree { void operator()(X509_STORE* p) const { X509_STORE_free(p); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); } };
struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct InfoStackFree { void operator()(STACK_OF(X509_INFO)* p) const { sk_X509_INFO_pop_free(p, X509_INFO_free); } };

using Bio = std::unique_ptr<BIO, BioFree>;
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using CertStack = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using ShallowCertStack = std::unique_ptr<STACK_OF(X509), X509ShallowStackFree>;

// The newest OpenSSL error, for a log line; clears the queue.
std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

[[noreturn]] void fail(std::string reason) { throw CodeSignatureError(std::move(reason)); }

Bio memoryBio(std::string_view bytes) {
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) fail("out of memory: " + opensslReason());
  return bio;
}

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

void readExactly(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t got = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SystemError("read", "executable", errno);
    }
    if (got == 0) fail("the executable shrank while it was read");
    buffer += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
}

std::array<std::uint8_t, 32> sha256OfPrefix(int fd, std::uint64_t size) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256: " + opensslReason());
  std::vector<char> buffer(1 << 16);
  std::uint64_t offset = 0;
  while (offset < size) {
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

const char* fieldName(int nid) {
  switch (nid) {
    case NID_commonName: return "CN";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_countryName: return "C";
    case NID_localityName: return "L";
    case NID_stateOrProvinceName: return "ST";
    case NID_streetAddress: return "STREET";
    case NID_pkcs9_emailAddress: return "email";
    default: return nullptr;
  }
}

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
    OPENSSL_free(utf8);
    subject.fields.emplace_back(field, std::move(value));
  }
  return subject;
}

bool hasCodeSigningUsage(X509* certificate) {
  // X509_get_extended_key_usage answers "all" when the extension is missing.
  if ((X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) == 0) return false;
  return (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0;
}

bool safeDirectory(const std::string& path, std::string& problem) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    problem = SystemError("stat", path, errno).what();
    return false;
  }
  if (info.st_uid != 0 || ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)) {
    problem = "directory " + path + " can be changed by users other than root";
    return false;
  }
  return true;
}

}  // namespace

// --- Format -------------------------------------------------------------------

SignatureLayout parseSignatureTrailer(std::string_view tail, std::uint64_t fileSize) {
  if (fileSize < trailerSize || tail.size() != trailerSize || tail.substr(4) != signatureMagic)
    fail("not signed: no signature trailer");
  std::uint32_t cmsSize = 0;
  for (int i = 0; i < 4; ++i) cmsSize = (cmsSize << 8) | static_cast<unsigned char>(tail[static_cast<std::size_t>(i)]);
  if (cmsSize == 0) fail("malformed signature trailer: the signature length is zero");
  if (cmsSize > maxSignatureSize)
    fail("malformed signature trailer: the signature length " + std::to_string(cmsSize) + " exceeds the limit");
  if (cmsSize > fileSize - trailerSize)
    fail("malformed signature trailer: the signature length " + std::to_string(cmsSize) + " exceeds the file");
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
  for (char c : identifier) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

CodeDirectory parseCodeDirectory(std::string_view text) {
  auto line = [&text](std::string_view key) {
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) fail("malformed code directory: a line is not terminated");
    std::string_view current = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    if (current.substr(0, key.size()) != key) fail("malformed code directory: expected \"" + std::string(key) + "\"");
    return current.substr(key.size());
  };
  CodeDirectory directory;
  if (!line(codeDirectoryHeader).empty()) fail("malformed code directory: unknown header");

  const std::string_view identifier = line("identifier=");
  if (!isValidIdentifier(identifier)) fail("malformed code directory: invalid identifier");
  directory.identifier = std::string(identifier);

  const std::string_view size = line("size=");
  if (size.empty() || (size.size() > 1 && size[0] == '0')) fail("malformed code directory: invalid size");
  for (char c : size) {
    if (c < '0' || c > '9') fail("malformed code directory: invalid size");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (directory.codeSize > (UINT64_MAX - digit) / 10) fail("malformed code directory: invalid size");
    directory.codeSize = directory.codeSize * 10 + digit;
  }

  const std::string_view digest = line("sha256=");
  if (digest.size() != 64) fail("malformed code directory: invalid sha256");
  for (std::size_t i = 0; i < 32; ++i) {
    int value = 0;
    for (char c : digest.substr(2 * i, 2)) {
      int nibble;
      if (c >= '0' && c <= '9') nibble = c - '0';
      else if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
      else fail("malformed code directory: invalid sha256");
      value = value * 16 + nibble;
    }
    directory.sha256[i] = static_cast<std::uint8_t>(value);
  }
  if (!text.empty()) fail("malformed code directory: data after the last line");
  return directory;
}

std::string formatCodeDirectory(const CodeDirectory& directory) {
  return std::string(codeDirectoryHeader) + "\nidentifier=" + directory.identifier +
         "\nsize=" + std::to_string(directory.codeSize) + "\nsha256=" +
         hex(directory.sha256.data(), directory.sha256.size()) + "\n";
}

// --- Trust anchors ------------------------------------------------------------

struct TrustAnchors::State {
  std::unique_ptr<X509_STORE, StoreFree> store;
  std::size_t count = 0;
};

TrustAnchors::TrustAnchors(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrustAnchors::TrustAnchors(TrustAnchors&&) noexcept = default;
TrustAnchors& TrustAnchors::operator=(TrustAnchors&&) noexcept = default;
TrustAnchors::~TrustAnchors() = default;
std::size_t TrustAnchors::size() const noexcept { return state_->count; }

TrustAnchors TrustAnchors::load(const std::string& path, OwnerCheck check) {
  if (check == OwnerCheck::rootOwned) {
    if (path.empty() || path[0] != '/') fail("anchor file " + path + " is not an absolute path");
    std::string problem;
    for (auto slash = path.rfind('/'); slash != std::string::npos; slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
      if (!safeDirectory(slash == 0 ? "/" : path.substr(0, slash), problem)) fail("unsafe anchor file " + path + ": " + problem);
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (check == OwnerCheck::rootOwned ? O_NOFOLLOW : 0));
  if (fd < 0) throw SystemError("open", path, errno);
  std::string pem;
  try {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw SystemError("stat", path, errno);
    if (!S_ISREG(info.st_mode)) fail("anchor file " + path + " is not a regular file");
    if (check == OwnerCheck::rootOwned && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0))
      fail("unsafe anchor file " + path + ": it is not owned by root or is writable by others");
    if (info.st_size > static_cast<off_t>(maxSignatureSize)) fail("anchor file " + path + " is too large");
    pem.resize(static_cast<std::size_t>(info.st_size));
    readExactly(fd, pem.data(), pem.size(), 0);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);

  ERR_clear_error();
  auto bio = memoryBio(pem);
  std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) fail("anchor file " + path + " does not hold PEM certificates: " + opensslReason());
  auto state = std::make_unique<State>();
  state->store.reset(X509_STORE_new());
  if (!state->store) fail("out of memory: " + opensslReason());
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (!info->x509 || info->x_pkey || info->crl) fail("anchor file " + path + " holds something other than certificates");
    if (X509_STORE_add_cert(state->store.get(), info->x509) != 1) fail("anchor file " + path + ": " + opensslReason());
    ++state->count;
  }
  if (state->count == 0) fail("anchor file " + path + " holds no certificate");
  return TrustAnchors(std::move(state));
}

// --- Verification -------------------------------------------------------------

VerifiedSignature verifyCodeSignature(int fd, const TrustAnchors& anchors) {
  ERR_clear_error();
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw SystemError("stat", "executable", errno);
  if (!S_ISREG(info.st_mode)) fail("the executable is not a regular file");
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);

  std::string tail(fileSize >= trailerSize ? trailerSize : 0, '\0');
  if (!tail.empty()) readExactly(fd, tail.data(), tail.size(), fileSize - trailerSize);
  const SignatureLayout layout = parseSignatureTrailer(tail, fileSize);

  std::string der(layout.cmsSize, '\0');
  readExactly(fd, der.data(), der.size(), layout.codeSize);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cms) fail("malformed signature: not a CMS structure: " + opensslReason());
  if (cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    fail("malformed signature: bytes between the CMS and the trailer");
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) fail("malformed signature: not a CMS SignedData");
  if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data)
    fail("malformed signature: the signed content is not data");
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  if (!content || !*content) fail("malformed signature: the code directory is not attached");

  STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
  if (!signerInfos || sk_CMS_SignerInfo_num(signerInfos) != 1) fail("the signature must have exactly one signer");
  X509_ALGOR* digestAlgorithm = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signerInfos, 0), nullptr, nullptr, &digestAlgorithm, nullptr);
  const ASN1_OBJECT* digestObject = nullptr;
  if (digestAlgorithm) X509_ALGOR_get0(&digestObject, nullptr, nullptr, digestAlgorithm);
  const int digestNid = digestObject ? OBJ_obj2nid(digestObject) : NID_undef;
  if (digestNid != NID_sha256 && digestNid != NID_sha384 && digestNid != NID_sha512)
    fail("the signature uses a digest other than SHA-256, SHA-384 or SHA-512");

  Bio verifiedContent(BIO_new(BIO_s_mem()));
  if (!verifiedContent) fail("out of memory: " + opensslReason());
  // The chain is judged below, against the anchors, with our own usage rule.
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, verifiedContent.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
    fail("the CMS signature does not verify: " + opensslReason());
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

  if (result.directory.codeSize != layout.codeSize)
    fail("the code directory size " + std::to_string(result.directory.codeSize) +
         " does not match the executable's " + std::to_string(layout.codeSize) + " bytes");
  if (sha256OfPrefix(fd, layout.codeSize) != result.directory.sha256)
    fail("the code directory hash does not match the executable");

  CertStack untrusted(CMS_get1_certs(cms.get()));
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), anchors.state().store.get(), leaf, untrusted.get()) != 1)
    fail("certificate verification: " + opensslReason());
  // OpenSSL 3.0 knows no code-signing purpose; the leaf's usage was checked above.
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(context.get()), 2);
  if (X509_verify_cert(context.get()) == 1) {
    result.signer.anchored = true;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    for (int i = 0; i < sk_X509_num(chain); ++i) result.signer.chain.push_back(subjectOf(sk_X509_value(chain, i)));
  } else {
    result.signer.anchorFailure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    result.signer.chain.push_back(subjectOf(leaf));
  }
  ERR_clear_error();
  return result;
}

// --- Signing ------------------------------------------------------------------

namespace {

Bio fileBio(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) throw SystemError("open", path, errno ? errno : ENOENT);
  return bio;
}

}  // namespace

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

  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(fileBio(identity.keyPemPath).get(), nullptr, nullptr, nullptr));
  if (!key) fail("read key " + identity.keyPemPath + ": " + opensslReason());
  Cert certificate(PEM_read_bio_X509(fileBio(identity.certificatePemPath).get(), nullptr, nullptr, nullptr));
  if (!certificate) fail("read certificate " + identity.certificatePemPath + ": " + opensslReason());
  if (!hasCodeSigningUsage(certificate.get())) fail("the certificate lacks the codeSigning extended key usage");
  CertStack chain(sk_X509_new_null());
  if (!identity.chainPemPath.empty()) {
    auto bio = fileBio(identity.chainPemPath);
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), next);
    ERR_clear_error();  // the end of the file reads as an error
    if (sk_X509_num(chain.get()) == 0) fail("chain file " + identity.chainPemPath + " holds no certificate");
  }

  auto input = memoryBio(text);
  Cms cms(CMS_sign(certificate.get(), key.get(), chain.get(), input.get(), CMS_BINARY));
  if (!cms) fail("sign: " + opensslReason());
  Bio output(BIO_new(BIO_s_mem()));
  if (!output || i2d_CMS_bio(output.get(), cms.get()) != 1) fail("encode signature: " + opensslReason());
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(output.get(), &bytes);
  std::string signature(bytes, static_cast<std::size_t>(size));
  signature += makeSignatureTrailer(static_cast<std::uint32_t>(size));
  return signature;
}

}  // namespace tarnwick::platform
