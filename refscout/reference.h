// Finding the download reference in a file's where-from URLs. Pure: bytes in, text out, no I/O.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "refscout/where_froms.h"

namespace tarnwick {

// One parameter of a URL's query, percent-decoded. A piece without "=" has no value, which is
// not the same as an empty value.
struct QueryItem {
  std::string name;
  std::optional<std::string> value;

  bool operator==(const QueryItem&) const = default;
};

// The query items of `url` in the order they stand, or nothing when `url` is not a URI
// reference by RFC 3986. A reference without a query has no items.
std::optional<std::vector<QueryItem>> parseQueryItems(std::string_view url);

// The value of the first "ref" item that has one, across the URLs in order. Strings that are
// not URI references are skipped, and a value that holds a control character (C0 or DEL) counts
// as no value: printed, it would break the one line the caller reads.
std::optional<std::string> selectReference(std::span<const std::string> urls);

// The origin attributes of one item, each as read (or absent).
struct OriginAttributes {
  std::optional<std::string> whereFroms;   // property list of URLs
  std::optional<std::string> originUrl;    // plain URL text
  std::optional<std::string> referrerUrl;  // plain URL text
};

// The reference carried by an item's origin attributes, or nothing (the caller then makes a
// UUID). A where-from value, when present, decides alone; otherwise the origin and referrer URLs
// stand in for it, in that order.
std::optional<std::string> referenceFromAttributes(const OriginAttributes& attributes);

}  // namespace tarnwick
