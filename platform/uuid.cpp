#include "platform/uuid.h"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <cstddef>
#include <cstring>

namespace tarnwick::platform {

namespace {

// libuuid asks the kernel for every identifier, and stirs its fallback with getpid, getuid,
// getppid and gettid each time: six system calls for each record of log.json. A thread's pool
// of the kernel's random bytes serves 256 identifiers per call instead.
constexpr std::size_t poolSize = 4096;
thread_local unsigned char pool[poolSize];
thread_local std::size_t used = poolSize;

// A child of fork() must not hand out the identifiers its parent is about to.
void emptyPool() noexcept { used = poolSize; }
const bool forkHandled = pthread_atfork(nullptr, nullptr, emptyPool) == 0;

bool refill() noexcept {
  std::size_t got = 0;
  while (got < poolSize) {
    const ssize_t n = ::getrandom(pool + got, poolSize - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  used = 0;
  return true;
}

}  // namespace

Uuid Uuid::random() noexcept {
  Uuid uuid;
  if (!forkHandled || (used + uuid.bytes.size() > poolSize && !refill())) {
    uuid_generate_random(uuid.bytes.data());
    return uuid;
  }
  std::memcpy(uuid.bytes.data(), pool + used, uuid.bytes.size());
  used += uuid.bytes.size();
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::string Uuid::text() const {
  char out[37];
  text(out);
  return std::string(out, 36);
}

void Uuid::text(char (&out)[37]) const noexcept { uuid_unparse_upper(bytes.data(), out); }

}  // namespace tarnwick::platform
