#include "santa_log/rotated_files.h"

#include <algorithm>
#include <charconv>

#include "platform/error.h"

namespace tarnwick {

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<unsigned> RotatedFiles::rotationNumber(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(base.size() + 1);
  unsigned n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (error != std::errc() || end != digits.data() + digits.size() || n > 1000) return std::nullopt;
  return n;
}

bool RotatedFiles::isRotatedName(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() || name.substr(0, base.size()) != base) return false;
  if (name[base.size()] != '.' && name[base.size()] != '-') return false;
  for (std::string_view packed : {".gz", ".bz2", ".xz", ".zst", ".lz4", ".lzma", ".Z", ".zip"}) {
    if (endsWith(name, packed)) return false;
  }
  return true;
}

RotatedFiles RotatedFiles::scan(const std::string& directory, const std::string& base) {
  RotatedFiles found;
  found.base_ = base;
  for (std::string& name : platform::listDirectory(directory)) {
    if (!isRotatedName(name, base)) continue;
    std::string path = directory + "/" + name;
    try {
      const auto status = platform::statPath(path);
      if (status && status->regular) found.files_.push_back(File{std::move(name), std::move(path), *status});
    } catch (const platform::SystemError&) {
      // unreadable: not one of ours to read
    }
  }
  std::sort(found.files_.begin(), found.files_.end(), [](const File& a, const File& b) { return a.name < b.name; });
  return found;
}

const RotatedFiles::File* RotatedFiles::withIdentity(const platform::FileIdentity& identity) const {
  for (const File& file : files_) {
    if (file.status.identity == identity) return &file;
  }
  return nullptr;
}

std::vector<const RotatedFiles::File*> RotatedFiles::newerThan(const File& older) const {
  std::vector<const File*> newer;
  const auto number = rotationNumber(older.name, base_);
  if (!number) return newer;
  for (unsigned n = *number; n-- > 0;) {
    const std::string name = base_ + "." + std::to_string(n);
    for (const File& file : files_) {
      if (file.name == name && file.status.modifiedNs >= older.status.modifiedNs) newer.push_back(&file);
    }
  }
  return newer;
}

}  // namespace tarnwick
