#include "services/accounts/claude/shared.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/bom.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "models/record_impl.hpp"
#include "services/accounts/claude/dirs.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/claude_code/paths.hpp"
#include "tools/claude_code/provider_settings.hpp"

namespace tallowby::services::accounts::claude {

namespace fs = std::filesystem;

const models::RecordDesc<ClaudeMirrorState>& record_desc(models::Tag<ClaudeMirrorState>) {
  using M = ClaudeMirrorState;
  static const auto d = models::record<M>("ClaudeMirrorState")
                            .field("settings", &M::settings, models::WriteAlways{})
                            .field("mcp", &M::mcp, models::WriteAlways{});
  return d;
}

Result<ClaudeMirrorState> read_claude_mirror_state(const Path& file) {
  auto bytes = core::fs::read_file_bytes(file);
  if (!bytes) {
    return fail(AppError::io(file.string(), bytes.error()));
  }
  auto state = models::from_text<ClaudeMirrorState>(*bytes);
  if (!state) {
    return fail(AppError::json(file.string(), state.error().display()));
  }
  if (state->mcp) {
    std::sort(state->mcp->begin(), state->mcp->end());
    state->mcp->erase(std::unique(state->mcp->begin(), state->mcp->end()), state->mcp->end());
  }
  return std::move(*state);
}

namespace {

constexpr std::string_view kSharedTarget = "tallowby_lib::services::claude_account::shared";

constexpr std::array<std::string_view, 11> kSharedFolders = {
    "skills",    "commands", "agents",       "output-styles", "plugins", "rules",
    "workflows", "projects", "file-history", "todos",         "plans"};

using MirrorState = ClaudeMirrorState;

// A missing, unreadable or invalid record is an empty one: the next mirror then takes every
// account value the shared side lacks as the user's own.
MirrorState read_mirror(const Path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) {
    return {};
  }
  auto state = read_claude_mirror_state(file);
  if (!state) {
    TLOG_WARN(kSharedTarget, "[ClaudeAccount] 镜像记录无法读取，按空记录处理: {}",
              state.error().display());
    return {};
  }
  return std::move(*state);
}

Status write_mirror(const Path& file, const MirrorState& state) {
  std::string text;
  try {
    text = models::to_pretty(state);
  } catch (const std::exception& e) {
    return fail(AppError::json_serialize(e.what()));
  }
  return core::fs::write_file_atomic(file, text);
}

Status write_json_pretty_atomic(const Path& path, const json::Value& value) {
  std::string text;
  try {
    text = json::dump_pretty(value) + "\n";
  } catch (const std::exception& e) {
    return fail(AppError::json_serialize(e.what()));
  }
  return core::fs::write_file_atomic(path, text);
}

bool same_path(const Path& a, const Path& b) {
  return core::fs::path_compare_key(a) == core::fs::path_compare_key(b);
}

const json::Value* member_or_null(const json::Value& object, const std::string& key) {
  return object.is_object() ? json::find_member(object, key) : nullptr;
}

bool same_member(const json::Value* a, const json::Value* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return *a == *b;
}

void share_folder(const Path& shared, const Path& account, std::string_view name) {
  const Path source = shared / std::string(name);
  const Path link = account / std::string(name);
  auto warn_failed = [&](const std::string& error) {
    TLOG_WARN(kSharedTarget, "[ClaudeAccount] 共享 {} 失败: {}", name, error);
  };
  if (auto made = core::fs::create_dir_all_checked(source); !made) {
    warn_failed(made.error().display());
    return;
  }
  std::error_code ec;
  const auto status = fs::symlink_status(link, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    warn_failed(ec.message());
    return;
  }
  if (fs::is_symlink(status)) {
    std::error_code read_ec;
    const Path target = fs::read_symlink(link, read_ec);
    if (!read_ec && same_path(target, source)) {
      return;
    }
    std::error_code rm;
    if (!fs::remove(link, rm) || rm) {
      warn_failed(rm ? rm.message() : std::string("link not removed"));
      return;
    }
  } else if (fs::is_directory(status)) {
    std::error_code list_ec;
    const bool empty = fs::is_empty(link, list_ec);
    if (list_ec || !empty) {
      TLOG_WARN(kSharedTarget, "[ClaudeAccount] {} 已是有内容的目录，不共享", link.string());
      return;
    }
    std::error_code rm;
    if (!fs::remove(link, rm) || rm) {
      warn_failed(rm ? rm.message() : std::string("folder not removed"));
      return;
    }
  } else if (fs::exists(status)) {
    TLOG_WARN(kSharedTarget, "[ClaudeAccount] {} 是文件，不共享", link.string());
    return;
  }
  if (auto linked = tools::antigravity::junction_link(source, link); !linked) {
    warn_failed(linked.error().display());
  }
}

// Step 4: settings.json. `mirror.settings` is updated when the merge ran.
Status mirror_settings(const Path& shared_dir, const Path& account, MirrorState& mirror) {
  const Path shared_file = shared_dir / "settings.json";
  std::error_code ec;
  json::Value shared = json::Value::object();
  if (fs::exists(shared_file, ec)) {
    auto read = read_json_lenient(shared_file);
    if (!read) {
      return {};
    }
    if (read->is_object()) {
      shared = std::move(*read);
    }
  }
  const json::Value filtered = filtered_shared_settings(shared);
  const Path account_file = account / "settings.json";
  const bool account_exists = fs::exists(account_file, ec);
  json::Value current = json::Value::object();
  if (account_exists) {
    auto read = read_json_lenient(account_file);
    if (!read) {
      return {};
    }
    current = std::move(*read);
  }
  json::Value next = filtered;
  if (current.is_object()) {
    for (auto it = current.begin(); it != current.end(); ++it) {
      const std::string& key = it.key();
      if (key == "cleanupPeriodDays") {
        continue;
      }
      bool keep = false;
      if (!mirror.settings) {
        keep = !filtered.contains(key);
      } else {
        const json::Value* previous = member_or_null(*mirror.settings, key);
        keep = !same_member(&it.value(), previous) &&
               same_member(member_or_null(filtered, key), previous);
      }
      if (keep) {
        next[key] = it.value();
      }
    }
  }
  if (next.contains("env") && next["env"].is_object()) {
    next["env"].erase("CLAUDE_CONFIG_DIR");
    next["env"].erase("CLAUDE_SECURESTORAGE_CONFIG_DIR");
  }
  if (!(account_exists && next == current)) {
    TRY_VOID(write_json_pretty_atomic(account_file, next));
  }
  mirror.settings = filtered;
  return {};
}

// Step 5: the account's .claude.json.
Status mirror_global_config(const Path& global_config, const Path& account, MirrorState& mirror) {
  const Path file = account / ".claude.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    return {};
  }
  auto doc = read_json_lenient(file);
  if (!doc || !doc->is_object()) {
    return {};
  }
  json::Value shared = read_json_lenient(global_config).value_or(json::Value::object());
  if (!shared.is_object()) {
    shared = json::Value::object();
  }
  const json::Value* servers = json::find_member(shared, "mcpServers");
  if (servers != nullptr && !servers->is_object()) {
    servers = nullptr;
  }
  const json::Value before = *doc;
  if (!doc->contains("mcpServers")) {
    (*doc)["mcpServers"] = json::Value::object();
  }
  json::Value& own = (*doc)["mcpServers"];
  if (own.is_object()) {
    if (mirror.mcp) {
      for (const auto& name : *mirror.mcp) {
        if (servers == nullptr || !servers->contains(name)) {
          own.erase(name);
        }
      }
    }
    if (servers != nullptr) {
      for (auto it = servers->begin(); it != servers->end(); ++it) {
        own[it.key()] = it.value();
      }
    }
  }
  for (const char* key : {"hasCompletedOnboarding", "theme"}) {
    if (!doc->contains(key) && shared.contains(key)) {
      (*doc)[key] = shared[key];
    }
  }
  std::vector<std::string> names;
  if (servers != nullptr) {
    for (auto it = servers->begin(); it != servers->end(); ++it) {
      names.push_back(it.key());
    }
  }
  std::sort(names.begin(), names.end());
  mirror.mcp = std::move(names);
  if (*doc != before) {
    TRY_VOID(write_json_pretty_atomic(file, *doc));
  }
  return {};
}

}  // namespace

ClaudeSharedSources claude_shared_sources(const Path& home) {
  return {tools::claude_code::claude_config_dir(home),
          tools::claude_code::claude_mcp_config_path(home)};
}

bool keep_shared_env_entry(std::string_view name) {
  return !tools::claude_code::is_claude_provider_env_key(name) &&
         !tools::claude_code::is_claude_env_flag(name) && name != "CLAUDE_CONFIG_DIR" &&
         name != "CLAUDE_SECURESTORAGE_CONFIG_DIR";
}

json::Value filtered_shared_settings(const json::Value& shared) {
  json::Value out = json::Value::object();
  if (!shared.is_object()) {
    return out;
  }
  for (auto it = shared.begin(); it != shared.end(); ++it) {
    const std::string& key = it.key();
    if (key == "env") {
      if (!it.value().is_object()) {
        continue;
      }
      json::Value env = json::Value::object();
      for (auto e = it.value().begin(); e != it.value().end(); ++e) {
        if (keep_shared_env_entry(e.key())) {
          env[e.key()] = e.value();
        }
      }
      if (!env.empty()) {
        out["env"] = std::move(env);
      }
      continue;
    }
    if (!tools::claude_code::is_claude_provider_setting_key(key)) {
      out[key] = it.value();
    }
  }
  return out;
}

std::optional<json::Value> read_json_lenient(const Path& path) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    return std::nullopt;
  }
  const std::string_view text = core::strip_utf8_bom(*bytes);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return json::Value::object();
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

Status mirror_claude_shared_layer(const ClaudeSharedSources& sources, const Path& account_config,
                                  const Path& account_dir) {
  std::error_code ec;
  if (!fs::exists(account_config, ec)) {
    return {};
  }
  const Path mirror_file = account_dir / ".mirror-state.json";
  MirrorState mirror = read_mirror(mirror_file);
  for (std::string_view name : kSharedFolders) {
    share_folder(sources.config_dir, account_config, name);
  }
  const Path claude_md = account_config / "CLAUDE.md";
  if (!fs::exists(fs::symlink_status(claude_md, ec))) {
    const std::string line = "@" + (sources.config_dir / "CLAUDE.md").string() + "\n";
    if (std::error_code written = core::fs::append_file_once(claude_md, line); written) {
      return fail(AppError::io(claude_md.string(), written));
    }
  }
  TRY_VOID(mirror_settings(sources.config_dir, account_config, mirror));
  TRY_VOID(mirror_global_config(sources.global_config, account_config, mirror));
  return write_mirror(mirror_file, mirror);
}

void sync_claude_shared_layer(const ClaudeSharedSources& sources, const Path& account_config) {
  if (!account_config.has_parent_path()) {
    return;
  }
  if (auto mirrored = mirror_claude_shared_layer(sources, account_config,
                                                 account_config.parent_path());
      !mirrored) {
    TLOG_WARN(kClaudeLogTarget, "[ClaudeAccount] 同步共享层失败: {}", mirrored.error().display());
  }
}

void sync_claude_account_shared_layers(const ClaudeSharedSources& sources, const Path& app_dir) {
  auto loaded = load_claude_account_store(app_dir);
  for (const auto& [id, account] : loaded.store.accounts) {
    if (claude_account::is_valid_local_id(account.local_id)) {
      sync_claude_shared_layer(sources, claude_account_config_dir(app_dir, account.local_id));
    }
  }
}

}  // namespace tallowby::services::accounts::claude
