#pragma once
// WebDAV sync for the user: the settings rules (check, tidying, the stored password kept for a
// form that does not show it, the configured and enabled record a flow needs), the connection
// test, and the upload, download and remote-info flows over the WebDAV client. Callers: the
// WebDAV sync commands and the automatic sync.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "services/sync/sync_flow.hpp"
#include "services/sync/webdav.hpp"
#include "settings/settings.hpp"

namespace tallowby::services::sync {

// The trimmed base URL, then the trimmed user name, must not be empty.
Status validate_webdav_settings(const settings::WebDavSyncSettings& s);
// Trims the base URL, user name, remote root and profile; fills the default root and profile.
void normalize_webdav_sync_settings(settings::WebDavSyncSettings& s);
// With `preserve`, an empty incoming password takes the stored one, but only when the form
// still names the stored server (same scheme, host and port): the stored password never goes
// to another server. The passphrase is `keep_stored_passphrase`'s.
settings::WebDavSyncSettings keep_stored_webdav_password(
    settings::WebDavSyncSettings incoming, const std::optional<settings::WebDavSyncSettings>& stored,
    bool preserve);
// The configured and enabled record, or the display text of "webdav.sync.not_configured" /
// "webdav.sync.disabled".
std::expected<settings::WebDavSyncSettings, std::string> require_webdav_sync_settings(
    const std::optional<settings::WebDavSyncSettings>& stored);

// PROPFIND of the base URL, then the current remote folder made level by level.
awaitable<Status> test_webdav_connection(const WebDavClient& client,
                                         settings::WebDavSyncSettings settings);

// The WebDAV transport of the shared flows, over a copy of `settings`.
SnapshotTransport webdav_transport(const WebDavClient& client,
                                   const settings::WebDavSyncSettings& settings);

awaitable<Result<json::Value>> webdav_sync_upload(const WebDavClient& client,
                                                  const SyncRunEnv& env,
                                                  settings::WebDavSyncSettings settings,
                                                  bool allow_plaintext_overwrite,
                                                  std::string source);
// {"status": "downloaded", "sourceLayout", "sourcePath"} (+ "warning").
awaitable<Result<json::Value>> webdav_sync_download(const WebDavClient& client,
                                                    const SyncRunEnv& env,
                                                    settings::WebDavSyncSettings settings);
awaitable<Result<json::Value>> webdav_sync_remote_info(const WebDavClient& client,
                                                       settings::WebDavSyncSettings settings);

// One automatic upload: none (skipped) when `stored` gives no record or one with `enabled` or
// `autoSync` off, before or once `sync_lock` is held; the record read under the lock is used,
// plaintext never replaces an encrypted remote, a failure is recorded with the source "auto".
awaitable<std::optional<Status>> webdav_auto_upload(
    const WebDavClient& client, const SyncRunEnv& env,
    std::function<std::optional<settings::WebDavSyncSettings>()> stored);

}  // namespace tallowby::services::sync
