#include "tools/copilot_vscode/status.hpp"

#include <mutex>

#include "core/guarded_write.hpp"
#include "core/log.hpp"
#include "settings/settings_store.hpp"
#include "tools/copilot/providers_file.hpp"
#include "tools/copilot/providers_transaction.hpp"
#include "tools/copilot_vscode/sync.hpp"

namespace tallowby::tools::copilot_vscode {

namespace {

constexpr std::string_view kLogTarget = "tallowby_lib::copilot_config";

struct RememberedFailure {
  settings::SyncSettings settings;
  std::string text;
};

std::mutex& failure_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<RememberedFailure>& remembered() {
  static std::optional<RememberedFailure> value;
  return value;
}

void remember(std::optional<RememberedFailure> failure) {
  std::lock_guard lock(failure_mutex());
  remembered() = std::move(failure);
}

}  // namespace

json::Value to_json(const VsCodeSyncStatus& status) {
  json::Value out = json::Value::object();
  out["pending"] = status.pending;
  out["error"] = status.error ? json::Value(*status.error) : json::Value(nullptr);
  return out;
}

Status run_copilot_vscode_sync(const std::filesystem::path& providers_path) {
  const settings::SyncSettings sync = settings::settings_snapshot().copilot_vscode;
  if (!sync.enabled) {
    remember(std::nullopt);
    return {};
  }
  Status result = [&]() -> Status {
    const json::Value document = TRY(copilot::parse_copilot_providers_file(providers_path));
    return sync_vscode_after_cli_save(sync, sync, document, providers_path, document);
  }();
  if (result) {
    remember(std::nullopt);
  } else {
    remember(RememberedFailure{sync, result.error().display()});
  }
  return result;
}

void sync_vscode_after_copilot_write(const std::filesystem::path& providers_path) {
  if (auto synced = run_copilot_vscode_sync(providers_path); !synced) {
    TLOG_WARN(kLogTarget, "Copilot CLI saved; VS Code model synchronization pending: {}",
              synced.error().display());
  }
}

Status sync_copilot_vscode(const std::filesystem::path& providers_path) {
  auto guard = TRY(core::fs::lock_file(core::fs::FileTarget::CopilotConfig));
  return run_copilot_vscode_sync(providers_path);
}

Result<VsCodeSyncStatus> get_copilot_vscode_sync_status(
    const std::filesystem::path& providers_path) {
  auto guard = TRY(core::fs::lock_file(core::fs::FileTarget::CopilotConfig));
  const settings::SyncSettings sync = settings::settings_snapshot().copilot_vscode;
  if (!sync.enabled) {
    return VsCodeSyncStatus{};
  }
  VsCodeSyncStatus status;
  auto pending = [&]() -> Result<bool> {
    const json::Value document = TRY(copilot::parse_copilot_providers_file(providers_path));
    return vscode_sync_pending(sync, document);
  }();
  if (pending) {
    status.pending = *pending;
  } else {
    status.pending = true;
    status.error = pending.error().display();
  }
  std::lock_guard lock(failure_mutex());
  if (!status.pending) {
    remembered().reset();
  } else if (!status.error && remembered() && remembered()->settings.enabled &&
             remembered()->settings.targets == sync.targets) {
    status.error = remembered()->text;
  }
  return status;
}

Status apply_copilot_vscode_settings(const settings::SyncSettings& previous,
                                     const settings::SyncSettings& next,
                                     const settings::AppSettings& record,
                                     const std::filesystem::path& providers_path) {
  if (previous == next) {
    return settings::update_settings(record);
  }
  auto guard = TRY(core::fs::lock_file(core::fs::FileTarget::CopilotConfig));
  json::Value document = json::Value::object();
  if (next.enabled) {
    document = TRY(copilot::parse_copilot_providers_file(providers_path));
  }
  // The files and the settings go together: a failed save puts the files back.
  TRY_VOID(sync_vscode_settings_change(previous, next, document, providers_path, record));
  remember(std::nullopt);
  return {};
}

namespace testing {
void clear_remembered_failure() { remember(std::nullopt); }
}  // namespace testing

}  // namespace tallowby::tools::copilot_vscode
