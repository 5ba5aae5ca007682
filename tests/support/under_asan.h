#pragma once
// Whether this build runs under AddressSanitizer: tests that drive the real daemon hard give it
// more time and smaller loads there.

#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_UNDER_ASAN 1
#endif
#endif
#ifndef TARNWICK_UNDER_ASAN
#define TARNWICK_UNDER_ASAN 0
#endif

namespace tarnwick::testing {
inline constexpr bool underAsan = TARNWICK_UNDER_ASAN;
}  // namespace tarnwick::testing
