#include "services/sync/webdav_sync.hpp"

#include <boost/url/parse.hpp>
#include <functional>

#include "core/runtime.hpp"
#include "core/unicode.hpp"

namespace tallowby::services::sync {

namespace {

constexpr std::string_view kWebDavSyncLogTarget = "tallowby_lib::services::webdav_sync";

std::string trimmed(std::string_view s) { return std::string(core::trim_white_space(s)); }

// Scheme, host and port (the scheme's default when none is written), lower-cased.
std::optional<std::string> origin_of(std::string_view base_url) {
  auto parsed = boost::urls::parse_absolute_uri(core::trim_white_space(base_url));
  if (!parsed || !parsed->has_authority()) {
    return std::nullopt;
  }
  const std::string scheme = core::ascii_lower(parsed->scheme());
  std::string port(parsed->port());
  if (port.empty()) {
    port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  }
  return scheme + "://" + core::ascii_lower(parsed->encoded_host()) + ":" + port;
}

awaitable<Status> failed_put(AppError e) { co_return fail(std::move(e)); }
awaitable<Result<std::optional<std::string>>> failed_head(AppError e) {
  co_return fail(std::move(e));
}

}  // namespace

Status validate_webdav_settings(const settings::WebDavSyncSettings& s) {
  if (core::trim_white_space(s.base_url).empty()) {
    return fail(AppError::localized("webdav.base_url.required", "WebDAV 地址不能为空",
                                    "WebDAV URL is required."));
  }
  if (core::trim_white_space(s.username).empty()) {
    return fail(AppError::localized("webdav.username.required", "WebDAV 用户名不能为空",
                                    "WebDAV username is required."));
  }
  return {};
}

void normalize_webdav_sync_settings(settings::WebDavSyncSettings& s) {
  s.base_url = trimmed(s.base_url);
  s.username = trimmed(s.username);
  s.remote_root = trimmed(s.remote_root);
  s.profile = trimmed(s.profile);
  if (s.remote_root.empty()) {
    s.remote_root = std::string(settings::kDefaultSyncRemoteRoot);
  }
  if (s.profile.empty()) {
    s.profile = std::string(settings::kDefaultSyncProfile);
  }
}

settings::WebDavSyncSettings keep_stored_webdav_password(
    settings::WebDavSyncSettings incoming, const std::optional<settings::WebDavSyncSettings>& stored,
    bool preserve) {
  if (!preserve || !stored) {
    return incoming;
  }
  if (!incoming.password.empty()) {
    return incoming;
  }
  const auto stored_origin = origin_of(stored->base_url);
  if (stored_origin && stored_origin == origin_of(incoming.base_url)) {
    incoming.password = stored->password;
  }
  return incoming;
}

std::expected<settings::WebDavSyncSettings, std::string> require_webdav_sync_settings(
    const std::optional<settings::WebDavSyncSettings>& stored) {
  if (!stored) {
    return std::unexpected(AppError::localized("webdav.sync.not_configured", "未配置 WebDAV 同步",
                                               "WebDAV sync is not configured.")
                               .display());
  }
  if (!stored->enabled) {
    return std::unexpected(AppError::localized("webdav.sync.disabled", "WebDAV 同步未启用",
                                               "WebDAV sync is disabled.")
                               .display());
  }
  return *stored;
}

awaitable<Status> test_webdav_connection(const WebDavClient& client,
                                         settings::WebDavSyncSettings settings) {
  if (auto valid = validate_webdav_settings(settings); !valid) {
    co_return valid;
  }
  const auto auth = webdav_auth(settings.username, settings.password);
  auto base = parse_webdav_base_url(settings.base_url);
  if (!base) {
    co_return fail(std::move(base.error()));
  }
  auto reached = co_await check_webdav_connection(client, *base, auth);
  if (!reached) {
    co_return reached;
  }
  auto made = co_await ensure_webdav_dirs(client, settings.base_url, auth,
                                          webdav_remote_segments(settings, false));
  co_return made;
}

SnapshotTransport webdav_transport(const WebDavClient& client,
                                   const settings::WebDavSyncSettings& settings) {
  const auto auth = webdav_auth(settings.username, settings.password);
  SnapshotTransport t;
  t.label = "WebDAV";
  t.log_target = std::string(kWebDavSyncLogTarget);
  t.remote_empty_key = "webdav.sync.remote_empty";
  t.has_legacy_layout = true;
  t.fetch_manifest = [&client, settings, auth](bool legacy) {
    return fetch_webdav_manifest(client, settings, auth, legacy);
  };
  t.prepare = [&client, settings, auth]() {
    return ensure_webdav_dirs(client, settings.base_url, auth,
                              webdav_remote_segments(settings, false));
  };
  t.put = [&client, settings, auth](std::string name, std::string body,
                                    std::string content_type) -> awaitable<Status> {
    auto url = webdav_file_url(settings, false, name);
    if (!url) {
      return failed_put(std::move(url.error()));
    }
    if (content_type.empty()) {
      content_type = "application/octet-stream";
    }
    return webdav_put_bytes(client, std::move(*url), auth, std::move(body),
                            std::move(content_type));
  };
  t.manifest_etag = [&client, settings, auth]() -> awaitable<Result<std::optional<std::string>>> {
    auto url = webdav_file_url(settings, false, kManifestFile);
    if (!url) {
      return failed_head(std::move(url.error()));
    }
    return webdav_head_etag(client, std::move(*url), auth);
  };
  t.fetch_artifact = [&client, settings, auth](bool legacy, SyncManifest manifest,
                                               std::string name) {
    return download_webdav_artifact(client, settings, auth, legacy, std::move(manifest),
                                    std::move(name));
  };
  return t;
}

awaitable<Result<json::Value>> webdav_sync_upload(const WebDavClient& client,
                                                  const SyncRunEnv& env,
                                                  settings::WebDavSyncSettings settings,
                                                  bool allow_plaintext_overwrite,
                                                  std::string source) {
  Status checked = validate_webdav_settings(settings);
  const SnapshotTransport transport = webdav_transport(client, settings);
  auto done = co_await run_sync_upload(env, transport, settings.status, std::move(checked),
                                       settings.encryption_key, allow_plaintext_overwrite,
                                       std::move(source));
  co_return done;
}

awaitable<Result<json::Value>> webdav_sync_download(const WebDavClient& client,
                                                    const SyncRunEnv& env,
                                                    settings::WebDavSyncSettings settings) {
  Status checked = validate_webdav_settings(settings);
  const SnapshotTransport transport = webdav_transport(client, settings);
  auto done = co_await run_sync_download(env, transport, settings.status, std::move(checked),
                                         settings.encryption_key);
  if (!done) {
    co_return fail(std::move(done.error()));
  }
  json::Value out = json::Value::object();
  out["status"] = "downloaded";
  out["sourceLayout"] = done->legacy_layout ? "legacy" : "current";
  out["sourcePath"] = webdav_remote_dir_display(settings, done->legacy_layout);
  if (done->result.contains("warning")) {
    out["warning"] = done->result["warning"];
  }
  co_return out;
}

awaitable<Result<json::Value>> webdav_sync_remote_info(const WebDavClient& client,
                                                       settings::WebDavSyncSettings settings) {
  Status checked = validate_webdav_settings(settings);
  const SnapshotTransport transport = webdav_transport(client, settings);
  std::function<std::string(bool)> remote_path = [settings](bool legacy) {
    return webdav_remote_dir_display(settings, legacy);
  };
  auto info = co_await describe_remote_snapshot(transport, std::move(checked),
                                                settings.encryption_key, std::move(remote_path));
  co_return info;
}

awaitable<std::optional<Status>> webdav_auto_upload(
    const WebDavClient& client, const SyncRunEnv& env,
    std::function<std::optional<settings::WebDavSyncSettings>()> stored) {
  std::function<std::optional<AutoUploadTarget>()> target =
      [&client, stored = std::move(stored)]() -> std::optional<AutoUploadTarget> {
    auto s = stored();
    if (!s || !s->enabled || !s->auto_sync) {
      return std::nullopt;
    }
    return AutoUploadTarget{webdav_transport(client, *s), validate_webdav_settings(*s), s->status, s->encryption_key};
  };
  auto done = co_await run_auto_upload(env, std::move(target));
  co_return done;
}

}  // namespace tallowby::services::sync
