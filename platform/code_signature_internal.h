// What the OpenSSL-backed parts of code signing share: owners of OpenSSL objects and
// small helpers. Not for use outside platform/code_signature.cpp and trust_anchors.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/signature_format.h"
#include "platform/trust_anchors.h"

namespace tarnwick::platform::signing {

// clang-format off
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
// clang-format on

using Bio = std::unique_ptr<BIO, BioFree>;
using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using CertStack = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using ShallowCertStack = std::unique_ptr<STACK_OF(X509), X509ShallowStackFree>;

// The newest OpenSSL error, for a log line; clears the queue.
std::string opensslReason();
[[noreturn]] void fail(std::string reason);
Bio memoryBio(std::string_view bytes);
// Reads exactly `size` bytes at `offset` with pread; a short file is a CodeSignatureError.
void readExactly(int fd, char* buffer, std::size_t size, std::uint64_t offset);
bool hasCodeSigningUsage(X509* certificate);

}  // namespace tarnwick::platform::signing

namespace tarnwick::platform {

struct TrustAnchors::State {
  std::unique_ptr<X509_STORE, signing::StoreFree> store;
  std::size_t count = 0;
};

}  // namespace tarnwick::platform
