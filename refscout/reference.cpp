#include "refscout/reference.h"

#include <plist/plist.h>
#include <uriparser/Uri.h>

#include <cstdint>
#include <memory>

namespace tarnwick {
namespace {

// Percent-decodes in place; "+" stays "+" and line breaks are left alone. The decoded text may
// hold NUL bytes, so its length comes from the returned end, not from a terminator.
std::string percentDecoded(std::string_view text) {
  std::string out(text);
  const char* end = uriUnescapeInPlaceExA(out.data(), URI_FALSE, URI_BR_DONT_TOUCH);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// Split at every "&", then at the first "=". Done here rather than by uriparser's query
// dissection, which drops empty pieces and cuts decoded text at the first NUL ("ref%00x" would
// pass for "ref").
std::vector<QueryItem> splitQuery(std::string_view query) {
  std::vector<QueryItem> items;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      items.push_back({percentDecoded(piece), std::nullopt});
    } else {
      items.push_back({percentDecoded(piece.substr(0, eq)), percentDecoded(piece.substr(eq + 1))});
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return items;
}

struct PlistDeleter {
  void operator()(void* node) const { plist_free(node); }
};

}  // namespace

std::optional<std::vector<QueryItem>> parseQueryItems(std::string_view url) {
  if (url.empty()) return std::vector<QueryItem>{};  // the empty relative reference

  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &errorPos) != URI_SUCCESS) {
    return std::nullopt;
  }
  // The query range points into `url`, so it outlives the parse result.
  std::optional<std::string_view> query;
  if (uri.query.first != nullptr) {
    query.emplace(uri.query.first, static_cast<std::size_t>(uri.query.afterLast - uri.query.first));
  }
  uriFreeUriMembersA(&uri);

  if (!query) return std::vector<QueryItem>{};
  return splitQuery(*query);
}

std::optional<std::vector<std::string>> decodeWhereFroms(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;

  plist_t node = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  const std::unique_ptr<void, PlistDeleter> root(node);
  if (!root || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;

  const uint32_t count = plist_array_get_size(node);
  std::vector<std::string> strings;
  strings.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    plist_t item = plist_array_get_item(node, i);
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    if (text == nullptr) return std::nullopt;
    strings.emplace_back(text, static_cast<std::size_t>(length));
  }
  return strings;
}

std::optional<std::string> selectReference(std::span<const std::string> urls) {
  for (const std::string& url : urls) {
    const auto items = parseQueryItems(url);
    if (!items) continue;
    for (const QueryItem& item : *items) {
      if (item.name == "ref" && item.value) return *item.value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> referenceFromAttributes(const OriginAttributes& attributes) {
  if (attributes.whereFroms) {
    const auto urls = decodeWhereFroms(*attributes.whereFroms);
    if (!urls) return std::nullopt;
    return selectReference(*urls);
  }
  std::vector<std::string> urls;
  if (attributes.originUrl) urls.push_back(*attributes.originUrl);
  if (attributes.referrerUrl) urls.push_back(*attributes.referrerUrl);
  return selectReference(urls);
}

}  // namespace tarnwick
