#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "models/record_impl.hpp"
#include "services/accounts/claude/snapshot/snapshot.hpp"

namespace tallowby::services::accounts::claude::snapshot {

Path snapshot_path(const Path& app_dir) { return app_dir / std::string(kSnapshotFileName); }

std::mutex& claude_account_lock() {
  static std::mutex lock;
  return lock;
}

std::mutex& claude_snapshot_lock() {
  static std::mutex lock;
  return lock;
}

std::string state_text(const State& state) {
  json::Value out = json::Value::object();
  if (state.journal) {
    out["journal"] = models::to_value(*state.journal);
  }
  if (!state.login_expiry.empty()) {
    json::Value expiry = json::Value::object();
    for (const auto& [key, at] : state.login_expiry) {
      expiry[key] = at;
    }
    out["loginExpiry"] = std::move(expiry);
  }
  return json::dump_pretty(out);
}

State load_claude_account_snapshot(const Path& app_dir) {
  auto bytes = core::fs::read_file_bytes(snapshot_path(app_dir));
  if (!bytes) {
    return {};
  }
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) {
    return {};
  }
  State state;
  if (const json::Value* journal = json::find_member(*parsed, "journal")) {
    auto read = models::from_value<Journal>(*journal);
    if (!read) {
      return {};
    }
    state.journal = std::move(*read);
  }
  if (const json::Value* expiry = json::find_member(*parsed, "loginExpiry")) {
    if (!expiry->is_object()) {
      return {};
    }
    for (auto it = expiry->begin(); it != expiry->end(); ++it) {
      if (!it.value().is_number_integer()) {
        return {};
      }
      state.login_expiry[it.key()] = it.value().get<std::int64_t>();
    }
  }
  return state;
}

Status save_claude_account_snapshot(const Path& app_dir, const State& state) {
  std::string text;
  try {
    text = state_text(state);
  } catch (const std::exception& e) {
    return fail(AppError::json_serialize(e.what()));
  }
  return core::fs::write_file_atomic(snapshot_path(app_dir), text);
}

Result<State> update_claude_account_snapshot(const Path& app_dir,
                                             const std::function<void(State&)>& change) {
  std::lock_guard guard(claude_snapshot_lock());
  State state = load_claude_account_snapshot(app_dir);
  change(state);
  TRY_VOID(save_claude_account_snapshot(app_dir, state));
  return state;
}

Result<std::optional<Journal>> begin_claude_switch_journal(const Path& app_dir, Journal journal) {
  std::optional<Journal> replaced;
  journal.step = JournalStep::Parked;
  TRY_VOID(update_claude_account_snapshot(app_dir, [&](State& s) {
    if (s.journal && s.journal->step == JournalStep::Done) {
      replaced = s.journal;
    }
    s.journal = journal;
  }));
  return replaced;
}

Status mark_claude_switch_committed(const Path& app_dir) {
  TRY_VOID(update_claude_account_snapshot(app_dir, [](State& s) {
    if (s.journal) {
      s.journal->step = JournalStep::Committed;
    }
  }));
  return {};
}

Status mark_claude_switch_done(const Path& app_dir, Journal journal) {
  journal.step = JournalStep::Done;
  TRY_VOID(update_claude_account_snapshot(app_dir, [&](State& s) { s.journal = journal; }));
  return {};
}

Status restore_claude_switch_journal(const Path& app_dir, const std::optional<Journal>& journal) {
  TRY_VOID(update_claude_account_snapshot(app_dir, [&](State& s) { s.journal = journal; }));
  return {};
}

Status clear_claude_switch_journal(const Path& app_dir) {
  TRY_VOID(update_claude_account_snapshot(app_dir, [](State& s) { s.journal.reset(); }));
  return {};
}

Status clear_done_claude_journal(const Path& app_dir) {
  TRY_VOID(update_claude_account_snapshot(app_dir, [](State& s) {
    if (s.journal && s.journal->step == JournalStep::Done) {
      s.journal.reset();
    }
  }));
  return {};
}

Status record_claude_login_expiry(const Path& app_dir, const std::string& key,
                                  const json::Value& credentials) {
  const auto expiry = claude_refresh_token_expiry(credentials);
  TRY_VOID(update_claude_account_snapshot(app_dir, [&](State& s) {
    if (expiry) {
      s.login_expiry[key] = *expiry;
    } else {
      s.login_expiry.erase(key);
    }
  }));
  return {};
}

void record_claude_login_expiry_from_dir(const Path& app_dir, const std::string& key,
                                         const Path& config_dir) {
  auto credentials = file_credential_store().read(ClaudePaths::dir(config_dir));
  if (credentials && *credentials) {
    (void)record_claude_login_expiry(app_dir, key, **credentials);
  }
}

void finish_pending_claude_snapshot(const Path& app_dir) {
  State state = load_claude_account_snapshot(app_dir);
  if (!state.journal || state.journal->step != JournalStep::Done) {
    return;
  }
  if (auto cleared = clear_done_claude_journal(app_dir); !cleared) {
    TLOG_WARN(kClaudeLogTarget, "[ClaudeAccount] 清除切换日志失败: {}", cleared.error().display());
  }
}

}  // namespace tallowby::services::accounts::claude::snapshot
