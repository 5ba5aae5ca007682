/*
 * Turns OpenSSL failures and short reads into CodeSignatureError, and wraps the memory and
 * certificate calls that signing needs.
 */
#include "platform/code_signature_internal.h"

#include <cerrno>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "platform/error.h"
#include "platform/read_at.h"

namespace tarnwick::platform::signing {

std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

void fail(std::string reason) { throw CodeSignatureError(std::move(reason)); }

Bio memoryBio(std::string_view bytes) {
  // The BIO does not copy the bytes, so they must outlive it.
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) fail("out of memory: " + opensslReason());
  return bio;
}

void readExactly(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  // A count below `size` means that the end of the file came early.
  if (readAt(fd, buffer, size, offset, "executable") < size) fail("the executable shrank while it was read");
}

bool hasCodeSigningUsage(X509* certificate) {
  // X509_get_extended_key_usage answers "all" when the extension is missing.
  if ((X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) == 0) return false;
  // Other usages may be present too, but anyExtendedKeyUsage alone has a different bit and does
  // not pass.
  return (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0;
}

}  // namespace tarnwick::platform::signing
