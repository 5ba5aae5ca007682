/*
 * Makes random UUIDs and turns them into text. Each thread owns a generator whose state is filled
 * on that thread's first request, so later requests take no lock and make no system call. Two
 * 64-bit draws fill the 16 bytes, then six fixed bits are written over them, which leaves 122
 * random bits.
 */
#include "santa_log/uuid.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "platform/hex.h"

namespace tarnwick {

namespace {

// xoshiro256**: fast, and 256 bits of state seeded once per thread from the kernel.
class RandomBits {
 public:
  RandomBits() { seed(); }

  std::uint64_t next() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

  void seed() {
    auto* bytes = reinterpret_cast<unsigned char*>(s_);
    std::size_t done = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the bytes already filled.
    while (done < sizeof s_) {
      const ssize_t n = ::getrandom(bytes + done, sizeof s_ - done, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (done < sizeof s_) {
      // No getrandom: still give every thread a distinct, unpredictable-enough state.
      std::random_device device;
      std::seed_seq seq{device(),
                        device(),
                        device(),
                        device(),
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()),
                        static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
      std::uint32_t words[8];
      seq.generate(std::begin(words), std::end(words));
      std::memcpy(s_, words, sizeof s_);
    }
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the one state it cannot leave
  }

  std::uint64_t s_[4]{};
};

}  // namespace

Uuid Uuid::random() {
  thread_local RandomBits bits;
  Uuid uuid;
  const std::uint64_t high = bits.next();
  const std::uint64_t low = bits.next();
  std::memcpy(uuid.bytes.data(), &high, 8);
  std::memcpy(uuid.bytes.data() + 8, &low, 8);
  // Only the high half of the byte changes: 0xAB becomes 0x4B, so the third group of the text
  // starts with 4.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10: 0xFF turns into 0xBF, so the fourth group starts with 8, 9, A or
  // B.
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::string Uuid::text() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // 32 digits and these 4 dashes make the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    platform::appendHex(out, bytes[i], platform::HexLetters::upper);
  }
  return out;
}

}  // namespace tarnwick
