#pragma once
// The maker's two published documents: the release notices (fetched from an ordered list of six
// endpoints, the first three pinned to fixed addresses without a proxy, each attempt on a client
// of its own) and the connector catalogue's Codex key groups (main or backup documentation
// site, on the shared client for that URL). Callers: the notices and catalogue commands.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/service_endpoints.hpp"
#include "models/tool_records.hpp"

namespace tallowby::runtime {
class Runtime;
}
namespace tallowby::proxy {
class HttpClient;
namespace raw_client {
class TlsRoots;
}
}  // namespace tallowby::proxy

namespace tallowby::services::quillmark_catalog {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kNoticesPath = "/.well-known/quillmark/tallowby-notices.json";
inline constexpr std::string_view kNoticesUnreachable = "暂时连不上公告服务";
inline constexpr std::uint64_t kMaxNoticesBytes = 2097152;
inline constexpr std::chrono::milliseconds kNoticeConnectTimeout{4000};
inline constexpr std::chrono::milliseconds kNoticeTotalTimeout{8000};

struct NoticeEndpoint {
  std::string url;
  // "host:port:address" when the host is pinned (no proxy then); none: ordinary resolution and
  // the system's proxy settings.
  std::optional<std::string> pinned;
  friend bool operator==(const NoticeEndpoint&, const NoticeEndpoint&) = default;
};

// The six endpoints in order: the first three hosts pinned (the third to the second's address),
// then the fourth, second and third host by ordinary resolution. A host may carry ":port"
// (443 otherwise).
std::vector<NoticeEndpoint> notice_endpoints(const core::ServiceEndpoints& endpoints);

// The notices document read from a body; none when it does not read as a `Feed`.
std::optional<models::Feed> read_feed(std::string_view body);

struct NoticeFetch {
  runtime::Runtime& rt;
  std::vector<NoticeEndpoint> endpoints;
  const ::tallowby::proxy::raw_client::TlsRoots* roots = nullptr;  // null: the shared root set
  Clock now;                                           // empty: the system clock
};
// The shown notices of the first endpoint that gives a current document, as JSON; else the
// Message "暂时连不上公告服务".
awaitable<Result<json::Value>> fetch_notices(NoticeFetch fetch);

inline constexpr std::string_view kCatalogPath = "/docs/connector-catalog.json";
inline constexpr std::uint64_t kMaxCatalogBytes = 1048576;
inline constexpr std::chrono::milliseconds kCatalogTimeout{8000};

// The catalogue URL of the site.
std::string catalog_url(const core::ServiceEndpoints& endpoints, models::CatalogSite site);
// {"expiresAt": ms, "groups": [{"id", "name", "models"}]} from a catalogue body, or the reader's
// message, or "分组目录已过期或格式不受支持".
Result<json::Value> codex_groups_from_body(std::string_view body,
                                           std::chrono::system_clock::time_point now);
// GET with 8 s, at most 1 MiB ("分组目录过大"), then the above.
awaitable<Result<json::Value>> fetch_codex_groups(::tallowby::proxy::HttpClient& client, std::string url,
                                                  Clock now = {});

}  // namespace tallowby::services::quillmark_catalog
