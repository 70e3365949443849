#include "tools/copilot/providers_transaction.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/log.hpp"
#include "tools/copilot/providers_document.hpp"
#include "tools/copilot/providers_file.hpp"
#include "tools/copilot_vscode/status.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::copilot {

namespace fs = core::fs;

namespace {

constexpr std::string_view kLogTarget = "tallowby_lib::copilot_config";

// What a committed write needs to be undone.
struct Rollback {
  std::filesystem::path path;
  fs::FileSnapshot previous;  // none: the file did not exist
  std::string written;
};

// Puts the earlier bytes back (or removes a file the write created) while the file still holds
// what the program wrote; a file changed since is left to its new owner.
Status rollback_copilot_config_write(const Rollback& record) {
  std::optional<fs::StagedFile> staged;
  if (record.previous) {
    staged.emplace(
        TRY(fs::atomic_write_file(record.path, *record.previous, owner_only_new_file())));
  }
  const fs::FileSnapshot now = TRY(fs::read_file_snapshot(record.path));
  if (now && *now == record.written) {
    if (staged) {
      return fs::commit_temp_file(std::move(*staged));
    }
    std::error_code ec;
    std::filesystem::remove(record.path, ec);
    if (ec) {
      return fail(AppError::io(record.path.string(), ec));
    }
    return {};
  }
  if (staged) {
    fs::discard_temp_file(std::move(*staged));
  }
  TLOG_WARN(kLogTarget, "{} changed after Tallowby wrote it; not rolling back",
            record.path.string());
  return {};
}

Status run_step(const std::function<Status()>& step) { return step ? step() : Status{}; }

Status step_with_rollback(const Rollback& record, const std::function<Status()>& step) {
  Status done;
  try {
    done = run_step(step);
  } catch (...) {
    fs::run_rollback_after_panic([&] { return rollback_copilot_config_write(record); });
    throw;
  }
  if (done) {
    return {};
  }
  if (auto restored = rollback_copilot_config_write(record); !restored) {
    return fail(AppError::message(
        fmt::format("Config update failed ({}); restoring {} also failed: {}",
                    done.error().display(), record.path.string(), restored.error().display())));
  }
  return done;
}

}  // namespace

AppError copilot_changed_error(const std::filesystem::path& path) {
  const std::string shown = path.string();
  return AppError::localized(
      "copilot.providers.changed",
      fmt::format("{} 刚被其他程序（可能是 Copilot）改过，请重试", shown),
      fmt::format("{} was just changed by another program (possibly Copilot). Please try again",
                  shown));
}

Status run_copilot_change(const CopilotFiles& files, const CopilotChangeRequest& request,
                          const std::function<Status()>& database_step) {
  auto guard = TRY(fs::lock_file_operations(fs::FileTarget::CopilotConfig));
  const std::filesystem::path& path = files.providers;
  const fs::FileSnapshot before = TRY(fs::read_file_snapshot(path));
  const json::Value document =
      TRY(parse_copilot_providers_text(before ? std::string_view(*before) : "", path));
  const bool listed = copilot_has_provider(document, request.id);

  const json::Value* settings =
      request.change == CopilotChange::Remove ? nullptr : request.settings;
  json::Value merged;
  // A change that leaves the file as it is only runs the database step.
  const auto step_only = [&]() -> Status {
    TRY_VOID(run_step(database_step));
    copilot_vscode::sync_vscode_after_copilot_write(path);
    return {};
  };
  if (request.change == CopilotChange::AddToLive) {
    if (listed) {
      return step_only();
    }
    merged = TRY(merge_copilot_provider(document, request.id, settings, true));
  } else {
    if (listed) {
      const auto model = TRY(read_copilot_default_model(files.settings));
      TRY_VOID(ensure_copilot_default_model_kept(model, document, request.id, settings));
    }
    merged = TRY(merge_copilot_provider(document, request.id, settings, request.refuse_existing));
  }
  if (json::equal(merged, document)) {
    return step_only();
  }

  if (!files.app_dir.empty()) {
    TRY_VOID(keep_first_copy(files.app_dir, path));
  }
  const std::string bytes = render_copilot_providers(merged);
  fs::StagedFile staged = TRY(fs::atomic_write_file(path, bytes, owner_only_new_file()));
  auto again = fs::read_file_snapshot(path);
  if (!again || *again != before) {
    fs::discard_temp_file(std::move(staged));
    return fail(copilot_changed_error(path));
  }
  TRY_VOID(fs::commit_temp_file(std::move(staged)));
  auto confirmed = parse_copilot_providers_file(path);
  if (!confirmed || !json::equal(*confirmed, merged)) {
    return fail(copilot_changed_error(path));
  }
  TRY_VOID(step_with_rollback(Rollback{path, before, bytes}, database_step));
  copilot_vscode::sync_vscode_after_copilot_write(path);
  return {};
}

}  // namespace tallowby::tools::copilot
