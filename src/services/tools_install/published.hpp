#pragma once
// What the tools' publishers offer: the npm dist-tags and version manifests, GitHub releases,
// PyPI and the Antigravity CLI's update manifest, read through the shared outbound client with
// 15-second requests and bodies capped at 8 MiB; the rules that pick the newest version for an
// installed one; and the Node.js requirement of an update (the range grammar and the check).

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/service_endpoints.hpp"
#include "models/tool_records.hpp"
#include "services/tools_install/discovery.hpp"

namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::tools_install {

inline constexpr std::chrono::seconds kRegistryTimeout{15};
// A body above this counts as no answer.
inline constexpr std::size_t kRegistryBodyCap = 8 * 1024 * 1024;

// ---- requests -------------------------------------------------------------------------------

// The package name with every "/" written "%2f".
std::string escape_package_name(std::string_view package);
// "<registry>/-/package/<escaped>/dist-tags".
std::string npm_package_info_url(const core::ServiceEndpoints& ep, std::string_view package);

// GET with the time limit and the body cap; the body parsed as JSON whatever the status, unless
// `refuse_error_status` (400 to 599 give none). Every failure gives none.
awaitable<std::optional<json::Value>> fetch_json(
    ::tallowby::proxy::HttpClient& client, std::string url, bool refuse_error_status = false,
    std::vector<std::pair<std::string, std::string>> headers = {});

awaitable<std::optional<json::Value>> fetch_npm_dist_tags(::tallowby::proxy::HttpClient& client,
                                                          const core::ServiceEndpoints& ep,
                                                          std::string package);
awaitable<std::optional<std::string>> fetch_github_release_version(
    ::tallowby::proxy::HttpClient& client, const core::ServiceEndpoints& ep, std::string repo);
// The trimmed `engines.node` of a published version; none when empty or missing.
awaitable<std::optional<std::string>> fetch_required_node(::tallowby::proxy::HttpClient& client,
                                                          const core::ServiceEndpoints& ep,
                                                          std::string package, std::string version);

// ---- picking the newest version -------------------------------------------------------------

struct NpmDistTags {
  std::optional<json::Value> tags;
};
struct OpenCodeDistTags {
  std::optional<json::Value> legacy;
  std::optional<json::Value> cli;
};
struct HermesRelease {
  std::optional<std::string> version;
};
struct Resolved {
  std::optional<std::string> version;
};
using LatestSource = std::variant<NpmDistTags, OpenCodeDistTags, HermesRelease, Resolved>;

std::optional<std::string> github_release_version(const json::Value& release);
std::optional<std::string> pick_latest_from_dist_tags(const json::Value& tags,
                                                      const std::vector<std::string_view>& extra,
                                                      const std::optional<std::string>& installed);
std::optional<std::string> claude_latest_from_dist_tags(
    const json::Value& tags, const std::optional<std::string>& channel,
    const std::optional<std::string>& installed);
std::optional<std::string> opencode_latest_from_dist_tags(
    const std::optional<json::Value>& legacy, const std::optional<json::Value>& cli,
    const std::optional<std::string>& installed);
std::optional<std::string> unless_installed_newer(const std::optional<std::string>& candidate,
                                                  const std::optional<std::string>& installed);
// Claude Code's "autoUpdatesChannel", trimmed and lower-cased.
std::optional<std::string> read_claude_update_channel(const std::filesystem::path& home);

// The first lookup of a tool (it runs while the installed version is probed).
awaitable<LatestSource> fetch_latest_source(::tallowby::proxy::HttpClient& client,
                                            const core::ServiceEndpoints& ep, std::string tool);
// The newest version, given the first lookup; may ask one fallback source.
awaitable<std::optional<std::string>> resolve_latest_version(::tallowby::proxy::HttpClient& client,
                                                             const core::ServiceEndpoints& ep,
                                                             LatestSource source, std::string tool,
                                                             std::optional<std::string> installed,
                                                             std::optional<std::string> channel);

// ---- Node.js requirement --------------------------------------------------------------------

enum class RangeAnswer : std::uint8_t { Satisfied, NotSatisfied, Undecided };

enum class BoundKind : std::uint8_t { AtLeast, Greater, AtMost, Less };
struct VersionBound {
  BoundKind kind;
  std::uint64_t v[3];
};

// Zero to three numbers; "*", "x" or "X" ends the reading.
std::optional<std::vector<std::uint64_t>> parse_partial_version(std::string_view text);
std::optional<std::vector<VersionBound>> comparator_bounds(std::string_view op,
                                                           const std::vector<std::uint64_t>& nums);
bool bound_matches(const std::uint64_t version[3], const VersionBound& bound);
RangeAnswer node_range_satisfied(std::string_view range, std::string_view node_version);

// The Node.js that runs the tool's npm copy (the PATH default, else the only copy): its version
// without the leading "v", or none.
std::optional<std::string> installed_node_version(const ToolHost& host, std::string_view tool);

// When the update from `installed` to `latest` needs a newer Node.js than the copy runs on.
awaitable<std::optional<models::NodeRequirement>> update_block(
    ::tallowby::proxy::HttpClient& client, const core::ServiceEndpoints& ep, ToolHost host,
    std::string tool, std::string installed, std::string latest);

}  // namespace tallowby::services::tools_install
