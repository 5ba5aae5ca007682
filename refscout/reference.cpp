#include "refscout/reference.h"

#include <uriparser/Uri.h>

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

// The query of `url` (empty view and false when it has none), or nothing when `url` is not a URI
// reference by RFC 3986. The view points into `url`.
std::optional<std::pair<std::string_view, bool>> queryOf(std::string_view url) {
  if (url.empty()) return std::pair<std::string_view, bool>{};  // the empty relative reference
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &errorPos) != URI_SUCCESS) {
    return std::nullopt;
  }
  std::pair<std::string_view, bool> query;
  if (uri.query.first != nullptr) {
    query = {std::string_view(uri.query.first, static_cast<std::size_t>(uri.query.afterLast - uri.query.first)), true};
  }
  uriFreeUriMembersA(&uri);
  return query;
}

// Calls visit(name, value) with the undecoded text of every piece of `query`, split at every "&"
// and then at the first "=" (value nothing when there is none), until visit returns true. Done
// here rather than by uriparser's query dissection, which drops empty pieces and cuts decoded
// text at the first NUL ("ref%00x" would pass for "ref"). Nothing is kept per piece, so a query
// of thousands of pieces costs no memory.
template <typename Visit>
void forEachPiece(std::string_view query, Visit visit) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    const std::optional<std::string_view> value =
        eq == std::string_view::npos ? std::nullopt : std::optional(piece.substr(eq + 1));
    if (visit(piece.substr(0, eq), value)) return;
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

bool holdsControlCharacter(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool namesRef(std::string_view rawName) {
  // "%72%65%66" is the longest spelling of "ref"; a longer name cannot decode to it.
  return rawName.size() <= 9 && percentDecoded(rawName) == "ref";
}

}  // namespace

std::optional<std::vector<QueryItem>> parseQueryItems(std::string_view url) {
  const auto query = queryOf(url);
  if (!query) return std::nullopt;
  std::vector<QueryItem> items;
  if (!query->second) return items;
  forEachPiece(query->first, [&](std::string_view name, std::optional<std::string_view> value) {
    items.push_back({percentDecoded(name), value ? std::optional(percentDecoded(*value)) : std::nullopt});
    return false;
  });
  return items;
}

std::optional<std::string> selectReference(std::span<const std::string> urls) {
  std::optional<std::string> found;
  for (const std::string& url : urls) {
    const auto query = queryOf(url);
    if (!query || !query->second) continue;
    forEachPiece(query->first, [&](std::string_view name, std::optional<std::string_view> value) {
      if (!value || !namesRef(name)) return false;
      std::string decoded = percentDecoded(*value);
      if (holdsControlCharacter(decoded)) return false;
      found = std::move(decoded);
      return true;
    });
    if (found) return found;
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
