#pragma once
// The sync's WebDAV client: where a snapshot lives under the user's base URL (current and
// legacy layout), the requests (GET, PUT, HEAD, MKCOL, PROPFIND) with Basic authentication
// through the program's outbound HTTP client, their size and time limits, and the texts and
// hints users see when they fail; on top, the manifest and artifact fetches. Callers: the WebDAV
// settings commands and the upload, download and remote-info flows (which hold `sync_lock`).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "services/sync/protocol.hpp"

namespace tallowby::core {
struct ServiceEndpoints;
}
namespace tallowby::proxy {
class HttpClient;
}

namespace tallowby::services::sync {

inline constexpr std::uint64_t kMaxManifestBytes = 1'048'576;
inline constexpr std::string_view kWebDavLogTarget = "tallowby_lib::services::webdav";

// What every request goes through. The waits bound the response head and each body piece of a
// GET (120 s; tests shorten them).
struct WebDavClient {
  ::tallowby::proxy::HttpClient& http;
  const core::ServiceEndpoints& endpoints;
  std::chrono::milliseconds head_wait{std::chrono::seconds(120)};
  std::chrono::milliseconds piece_wait{std::chrono::seconds(120)};
};

// Basic credentials: the trimmed user name and the password as entered.
struct WebDavAuth {
  std::string username;
  std::string password;
};
// None when the trimmed user name is empty: requests then carry no Authorization header.
std::optional<WebDavAuth> webdav_auth(std::string_view username, std::string_view password);

// ---- URLs --------------------------------------------------------------------------------

// The base URL, trimmed, absolute, http or https; its serialised form.
Result<std::string> parse_webdav_base_url(std::string_view text);
// The base with one trailing "/" dropped and each segment appended as one percent-encoded path
// segment ("." and ".." skipped); no "/" added at the end.
Result<std::string> build_webdav_url(std::string_view base_url,
                                     const std::vector<std::string>& segments);
// remoteRoot pieces, "v2", "db-v6" (current layout only), profile pieces.
std::vector<std::string> webdav_remote_segments(const settings::WebDavSyncSettings& settings,
                                                bool legacy_layout);
Result<std::string> webdav_file_url(const settings::WebDavSyncSettings& settings,
                                    bool legacy_layout, std::string_view file_name);
// "/tallowby-sync/v2/db-v6/default": the remote folder as shown to the user.
std::string webdav_remote_dir_display(const settings::WebDavSyncSettings& settings,
                                      bool legacy_layout);

// ---- requests ----------------------------------------------------------------------------

struct WebDavBody {
  std::string bytes;
  std::optional<std::string> etag;
};
// None on 404.
awaitable<Result<std::optional<WebDavBody>>> webdav_get_bytes(const WebDavClient& client,
                                                               std::string url,
                                                               std::optional<WebDavAuth> auth,
                                                               std::uint64_t max_bytes);
// Retried once when the connection closed before any answer (a dropped kept-alive one).
awaitable<Status> webdav_put_bytes(const WebDavClient& client, std::string url,
                                   std::optional<WebDavAuth> auth, std::string body,
                                   std::string content_type);
// None on 404 or without a usable etag.
awaitable<Result<std::optional<std::string>>> webdav_head_etag(const WebDavClient& client,
                                                               std::string url,
                                                               std::optional<WebDavAuth> auth);
// Every folder along `segments`, parent first (MKCOL, or PROPFIND when it may exist already).
awaitable<Status> ensure_webdav_dirs(const WebDavClient& client, std::string base_url,
                                     std::optional<WebDavAuth> auth,
                                     std::vector<std::string> segments);
// PROPFIND (Depth 0) of the base URL itself.
awaitable<Status> check_webdav_connection(const WebDavClient& client, std::string base_url,
                                          std::optional<WebDavAuth> auth);

// ---- snapshot reads ----------------------------------------------------------------------

struct RemoteManifest {
  SyncManifest manifest;
  std::string bytes;
  std::optional<std::string> etag;
  bool legacy_layout = false;
};
// None when there is no manifest (404); the content is not checked here.
awaitable<Result<std::optional<RemoteManifest>>> fetch_webdav_manifest(
    const WebDavClient& client, settings::WebDavSyncSettings settings,
    std::optional<WebDavAuth> auth, bool legacy_layout);
// The artifact's plain bytes: size checked before the transfer, decrypted, then verified.
awaitable<Result<std::string>> download_webdav_artifact(const WebDavClient& client,
                                                        settings::WebDavSyncSettings settings,
                                                        std::optional<WebDavAuth> auth,
                                                        bool legacy_layout, SyncManifest manifest,
                                                        std::string artifact_name);

// ---- error texts -------------------------------------------------------------------------

AppError webdav_http_status_error(const core::ServiceEndpoints& endpoints, std::string_view method,
                                  std::uint16_t status, std::string_view url);
AppError webdav_body_too_large_error(std::string_view url, std::uint64_t max_bytes);

}  // namespace tallowby::services::sync
