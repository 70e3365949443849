#include "commands/s3_sync.hpp"

#include "commands/sync_support.hpp"
#include "services/sync/s3_sync.hpp"

namespace tallowby::commands {

namespace sync = services::sync;

namespace {

struct Traits {
  using Settings = settings::S3SyncSettings;
  using Client = sync::S3Client;
  static constexpr SyncBackend kBackend = SyncBackend::S3;
  static constexpr std::string_view kLabel = "S3";
  static std::optional<Settings> stored() { return settings::get_s3_sync_settings(); }
  static Status save(std::optional<Settings> s) { return settings::set_s3_sync_settings(std::move(s)); }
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
};

}  // namespace

awaitable<Result<json::Value>> s3_sync_save_settings(SyncState state, settings::S3SyncSettings settings,
                                                     std::optional<bool> password_touched,
    std::optional<bool> encryption_key_touched) {
  (void)state;
  co_return co_await sync_commands::save<Traits>(std::move(settings), password_touched,
                                                     encryption_key_touched);
}

awaitable<Result<json::Value>> s3_sync_clear_settings(SyncState state) {
  co_return co_await sync_commands::clear<Traits>(std::move(state));
}

awaitable<Result<json::Value>> s3_test_connection(SyncState state, settings::S3SyncSettings settings,
                                                     std::optional<bool> preserve_empty_password) {
  co_return co_await sync_commands::test<Traits>(std::move(state), std::move(settings),
                                                 preserve_empty_password);
}

awaitable<Result<json::Value>> s3_sync_upload(SyncState state, bool allow_plaintext_overwrite) {
  const sync::SyncRunEnv env = sync_run_env(state, Traits::kBackend);
  auto call = [&env, allow_plaintext_overwrite](const Traits::Client& client,
                                                Traits::Settings s) {
    return sync::s3_sync_upload(client, env, std::move(s), allow_plaintext_overwrite,
                              std::string(sync::kSourceManual));
  };
  co_return co_await sync_commands::with_target<Traits>(std::move(state), std::nullopt, call);
}

awaitable<Result<json::Value>> s3_sync_download(SyncState state) {
  const sync::SyncRunEnv env = sync_run_env(state, Traits::kBackend);
  auto call = [&env](const Traits::Client& client, Traits::Settings s) {
    return sync::s3_sync_download(client, env, std::move(s));
  };
  co_return co_await sync_commands::with_target<Traits>(std::move(state), std::nullopt, call);
}

awaitable<Result<json::Value>> s3_sync_fetch_remote_info(SyncState state) {
  auto call = [](const Traits::Client& client, Traits::Settings s) {
    return sync::s3_sync_remote_info(client, std::move(s));
  };
  co_return co_await sync_commands::with_target<Traits>(std::move(state), std::nullopt, call);
}

awaitable<std::optional<Status>> s3_auto_sync_run(SyncState state) {
  auto http = sync_http_client(*state);
  if (!http) {
    co_return std::nullopt;
  }
  const Traits::Client client{**http, state->endpoints};
  const sync::SyncRunEnv env = sync_run_env(state, Traits::kBackend);
  auto done = co_await sync::s3_auto_upload(client, env, Traits::stored);
  co_return done;
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::s3_sync_save_settings, "state",
                                 "settings", "passwordTouched", "encryptionKeyTouched");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::s3_sync_clear_settings, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::s3_test_connection, "state", "settings",
                                 "preserveEmptyPassword");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::s3_sync_upload, "state",
                                 "allowPlaintextOverwrite");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::s3_sync_download, "state");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::s3_sync_fetch_remote_info, "state");
