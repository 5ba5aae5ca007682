#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace tarnwick::platform {

Uuid Uuid::random() noexcept {
  Uuid uuid;
  uuid_generate_random(uuid.bytes.data());
  return uuid;
}

std::string Uuid::text() const {
  char out[37];
  text(out);
  return std::string(out, 36);
}

void Uuid::text(char (&out)[37]) const noexcept { uuid_unparse_upper(bytes.data(), out); }

}  // namespace tarnwick::platform
