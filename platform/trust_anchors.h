// The root certificates that client code signatures must chain to.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tarnwick::platform {

class TrustAnchors {
 public:
  enum class OwnerCheck { rootOwned, none };
  // Loads the PEM certificates of `path`. With rootOwned, the file must be a regular
  // file owned by root and writable by nobody else, in directories that only root can
  // change. Throws SystemError (cannot read) or CodeSignatureError (unsafe, empty or
  // malformed): a caller that cannot load anchors trusts nobody.
  static TrustAnchors load(const std::string& path, OwnerCheck check);

  TrustAnchors(TrustAnchors&&) noexcept;
  TrustAnchors& operator=(TrustAnchors&&) noexcept;
  ~TrustAnchors();

  std::size_t size() const noexcept;

  struct State;
  const State& state() const noexcept { return *state_; }

 private:
  explicit TrustAnchors(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::platform
