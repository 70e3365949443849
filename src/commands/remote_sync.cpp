#include "commands/remote_sync.hpp"

#include "commands/sync_support.hpp"
#include "services/sync/s3_sync.hpp"
#include "services/sync/webdav_sync.hpp"

namespace tallowby::commands {

namespace sync = services::sync;

// What differs between the back ends: their settings, client, names and service flows. In a
// named namespace: the shared templates of sync_support.hpp keep them in their frames.
namespace remote_sync_traits {

template <class Backend>
struct Traits;

template <>
struct Traits<WebDavSync> {
  using Settings = settings::WebDavSyncSettings;
  using Client = sync::WebDavClient;
  static constexpr SyncBackend kBackend = SyncBackend::WebDav;
  static constexpr std::string_view kLabel = "WebDAV";
  static std::optional<Settings> stored() { return settings::get_webdav_sync_settings(); }
  static Status save(std::optional<Settings> s) {
    return settings::set_webdav_sync_settings(std::move(s));
  }
  static Settings keep(Settings in, const std::optional<Settings>& stored, bool preserve) {
    return sync::keep_stored_webdav_password(std::move(in), stored, preserve);
  }
  static void normalize(Settings& s) { sync::normalize_webdav_sync_settings(s); }
  static Status validate(const Settings& s) { return sync::validate_webdav_settings(s); }
  static std::expected<Settings, std::string> require(const std::optional<Settings>& s) {
    return sync::require_webdav_sync_settings(s);
  }
  static awaitable<Status> test(const Client& client, Settings s) {
    return sync::test_webdav_connection(client, std::move(s));
  }
  static constexpr auto upload = [](const auto&... a) { return sync::webdav_sync_upload(a...); };
  static constexpr auto download = [](const auto&... a) {
    return sync::webdav_sync_download(a...);
  };
  static constexpr auto remote_info = [](const auto&... a) {
    return sync::webdav_sync_remote_info(a...);
  };
  static constexpr auto auto_upload = [](const auto&... a) {
    return sync::webdav_auto_upload(a...);
  };
};

template <>
struct Traits<S3Sync> {
  using Settings = settings::S3SyncSettings;
  using Client = sync::S3Client;
  static constexpr SyncBackend kBackend = SyncBackend::S3;
  static constexpr std::string_view kLabel = "S3";
  static std::optional<Settings> stored() { return settings::get_s3_sync_settings(); }
  static Status save(std::optional<Settings> s) {
    return settings::set_s3_sync_settings(std::move(s));
  }
  static Settings keep(Settings in, const std::optional<Settings>& stored, bool preserve) {
    return sync::keep_stored_s3_secret(std::move(in), stored, preserve);
  }
  static void normalize(Settings& s) { sync::normalize_s3_sync_settings(s); }
  static Status validate(const Settings& s) { return sync::validate_s3_settings(s); }
  static std::expected<Settings, std::string> require(const std::optional<Settings>& s) {
    return sync::require_s3_sync_settings(s);
  }
  static awaitable<Status> test(const Client& client, Settings s) {
    return sync::test_s3_connection(client, std::move(s));
  }
  static constexpr auto upload = [](const auto&... a) { return sync::s3_sync_upload(a...); };
  static constexpr auto download = [](const auto&... a) { return sync::s3_sync_download(a...); };
  static constexpr auto remote_info = [](const auto&... a) {
    return sync::s3_sync_remote_info(a...);
  };
  static constexpr auto auto_upload = [](const auto&... a) { return sync::s3_auto_upload(a...); };
};

}  // namespace remote_sync_traits

using remote_sync_traits::Traits;

template <class Backend>
awaitable<Result<json::Value>> sync_save_settings(SyncState state,
                                                  typename Backend::Settings settings,
                                                  std::optional<bool> password_touched,
                                                  std::optional<bool> encryption_key_touched) {
  (void)state;
  co_return co_await sync_commands::save<Traits<Backend>>(std::move(settings), password_touched,
                                                          encryption_key_touched);
}

template <class Backend>
awaitable<Result<json::Value>> sync_clear_settings(SyncState state) {
  co_return co_await sync_commands::clear<Traits<Backend>>(std::move(state));
}

template <class Backend>
awaitable<Result<json::Value>> sync_test_connection(SyncState state,
                                                    typename Backend::Settings settings,
                                                    std::optional<bool> preserve_empty_password) {
  co_return co_await sync_commands::test<Traits<Backend>>(std::move(state), std::move(settings),
                                                          preserve_empty_password);
}

template <class Backend>
awaitable<Result<json::Value>> sync_upload(SyncState state, bool allow_plaintext_overwrite) {
  using T = Traits<Backend>;
  const sync::SyncRunEnv env = sync_run_env(state, T::kBackend);
  auto call = [&env, allow_plaintext_overwrite](const typename T::Client& client,
                                                typename T::Settings s) {
    return T::upload(client, env, std::move(s), allow_plaintext_overwrite,
                     std::string(sync::kSourceManual));
  };
  co_return co_await sync_commands::with_target<T>(std::move(state), std::nullopt, call);
}

template <class Backend>
awaitable<Result<json::Value>> sync_download(SyncState state) {
  using T = Traits<Backend>;
  const sync::SyncRunEnv env = sync_run_env(state, T::kBackend);
  auto call = [&env](const typename T::Client& client, typename T::Settings s) {
    return T::download(client, env, std::move(s));
  };
  co_return co_await sync_commands::with_target<T>(std::move(state), std::nullopt, call);
}

template <class Backend>
awaitable<Result<json::Value>> sync_fetch_remote_info(SyncState state) {
  using T = Traits<Backend>;
  auto call = [](const typename T::Client& client, typename T::Settings s) {
    return T::remote_info(client, std::move(s));
  };
  co_return co_await sync_commands::with_target<T>(std::move(state), std::nullopt, call);
}

template <class Backend>
awaitable<std::optional<Status>> auto_sync_run(SyncState state) {
  using T = Traits<Backend>;
  auto http = sync_http_client(*state);
  if (!http) {
    co_return std::nullopt;
  }
  const typename T::Client client{**http, state->endpoints};
  const sync::SyncRunEnv env = sync_run_env(state, T::kBackend);
  auto done = co_await T::auto_upload(client, env, T::stored);
  co_return done;
}

#define TALLOWBY_REMOTE_SYNC_INSTANTIATE(BACKEND)                                                \
  template awaitable<Result<json::Value>> sync_save_settings<BACKEND>(                           \
      SyncState, BACKEND::Settings, std::optional<bool>, std::optional<bool>);                  \
  template awaitable<Result<json::Value>> sync_clear_settings<BACKEND>(SyncState);              \
  template awaitable<Result<json::Value>> sync_test_connection<BACKEND>(                         \
      SyncState, BACKEND::Settings, std::optional<bool>);                                       \
  template awaitable<Result<json::Value>> sync_upload<BACKEND>(SyncState, bool);                \
  template awaitable<Result<json::Value>> sync_download<BACKEND>(SyncState);                    \
  template awaitable<Result<json::Value>> sync_fetch_remote_info<BACKEND>(SyncState);           \
  template awaitable<std::optional<Status>> auto_sync_run<BACKEND>(SyncState)

TALLOWBY_REMOTE_SYNC_INSTANTIATE(WebDavSync);
TALLOWBY_REMOTE_SYNC_INSTANTIATE(S3Sync);

}  // namespace tallowby::commands

TALLOWBY_REMOTE_SYNC_RUNNERS(TALLOWBY_INSTANTIATE_TASK_RUNNER, tallowby::commands::WebDavSync);
TALLOWBY_REMOTE_SYNC_RUNNERS(TALLOWBY_INSTANTIATE_TASK_RUNNER, tallowby::commands::S3Sync);
