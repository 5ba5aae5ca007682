// The product's names and places, written once: the daemon's bus name and interface, where
// it reads Santa's log and keeps its own files, who may be a client, the tool it runs and how
// its diagnostics are filed. The rest of the tree is handed these values.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace tarnwick::product {

namespace detail {

// The texts of Parts, one after the other, as a constant.
template <const std::string_view&... Parts>
struct Joined {
  static constexpr auto text = [] {
    std::array<char, (Parts.size() + ... + 1)> joined{};  // ends in '\0', for C interfaces
    auto out = joined.begin();
    ((out = std::copy(Parts.begin(), Parts.end(), out)), ...);
    return joined;
  }();
  static constexpr std::string_view value{text.data(), text.size() - 1};
};

inline constexpr std::string_view accessLogName = "/log.json";
inline constexpr std::string_view policyFileName = "/FileAccessPolicy.plist";
inline constexpr std::string_view lockFileName = "/TarnwickHelper.lock";
inline constexpr std::string_view requirementStart = R"(anchor apple generic and identifier = ")";
inline constexpr std::string_view requirementMiddle = R"(" and certificate leaf[subject.OU] = ")";
inline constexpr std::string_view requirementEnd = R"(")";

}  // namespace detail

// The bus: the name the daemon owns, its one object and the interface clients call.
inline constexpr std::string_view busName = "com.brenmoor.TarnwickHelper";
inline constexpr std::string_view objectPath = "/com/brenmoor/TarnwickHelper";
inline constexpr std::string_view interfaceName = "com.brenmoor.TarnwickServiceProtocol";

// Santa's log, which the daemon follows.
inline constexpr std::string_view santaLogPath = "/private/var/db/santa/santa.log";
// The daemon's own files: the access log (log.json, with its position files beside it), the
// policy the last client stored, and the lock a running daemon holds, so that a second
// instance leaves the files alone.
inline constexpr std::string_view dataDirectory = "/Library/Preferences/Tarnwick";
inline constexpr std::string_view accessLogPath = detail::Joined<dataDirectory, detail::accessLogName>::value;
inline constexpr std::string_view policyFilePath = detail::Joined<dataDirectory, detail::policyFileName>::value;
inline constexpr std::string_view instanceLockPath = detail::Joined<dataDirectory, detail::lockFileName>::value;

// Clients: the group a client executable is installed setgid to (root:tarnwick-client, 2755),
// the root certificates its signature must chain to, and the requirement it must satisfy.
inline constexpr std::string_view clientGroupName = "tarnwick-client";
inline constexpr std::string_view codeSigningAnchorsPath = "/etc/tarnwick/code-signing-anchors.pem";
inline constexpr std::string_view clientIdentifier = "com.brenmoor.Tarnwick";
inline constexpr std::string_view clientTeamIdentifier = "K7XW4TPZ3H";
// anchor apple generic and identifier = "com.brenmoor.Tarnwick" and certificate leaf[subject.OU] = "K7XW4TPZ3H"
inline constexpr std::string_view clientCodeSigningRequirement =
    detail::Joined<detail::requirementStart, clientIdentifier, detail::requirementMiddle, clientTeamIdentifier,
                   detail::requirementEnd>::value;

// The configuration-profiles tool the service runs (absent on Linux).
inline constexpr std::string_view profilesCommand = "/usr/bin/profiles";

// The journal: SYSLOG_IDENTIFIER (journalctl -t TarnwickHelper), and the subsystem, which is
// the bus name, and category of every line.
inline constexpr std::string_view logIdentifier = "TarnwickHelper";
inline constexpr std::string_view logSubsystem = busName;
inline constexpr std::string_view logCategory = "code";
// The journal fields that carry the subsystem and the category.
inline constexpr std::string_view logSubsystemField = "TARNWICK_SUBSYSTEM";
inline constexpr std::string_view logCategoryField = "TARNWICK_CATEGORY";

}  // namespace tarnwick::product
