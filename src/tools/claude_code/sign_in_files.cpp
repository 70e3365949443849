#include "tools/claude_code/sign_in_files.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/fs.hpp"
#include "core/log.hpp"

namespace tallowby::tools::claude_code {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockTarget = "tallowby_lib::services::claude_account::cc_lock";
constexpr std::chrono::milliseconds kLockPoll{100};

std::optional<fs::file_time_type> mtime_of(const Path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) {
    return std::nullopt;
  }
  return t;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Path claude_config_root(const ClaudePaths& paths) {
  return paths.kind == ClaudePaths::Kind::Dir ? paths.path : paths.path / ".claude";
}

Path claude_global_config_path(const ClaudePaths& paths) {
  const Path config = claude_config_root(paths) / ".config.json";
  std::error_code ec;
  if (fs::is_regular_file(config, ec) && fs::file_size(config, ec) > 0 && !ec) {
    return config;
  }
  return paths.path / ".claude.json";
}

Path claude_credentials_path(const ClaudePaths& paths) {
  return claude_config_root(paths) / ".credentials.json";
}

AppError claude_credentials_unreadable() {
  return AppError::localized("claude.snapshot.unreadable",
                             "Claude Code 的登录信息格式无法识别，没有做任何改动",
                             "Claude Code's sign-in data has an unrecognized format. Nothing was "
                             "changed.");
}

Result<std::optional<json::Value>> read_claude_credentials(const ClaudePaths& paths) {
  const Path file = claude_credentials_path(paths);
  auto bytes = core::fs::read_file_bytes(file);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return std::optional<json::Value>();
    }
    return fail(AppError::io(file.string(), bytes.error()));
  }
  if (is_blank(*bytes)) {
    return std::optional<json::Value>();
  }
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) {
    return fail(claude_credentials_unreadable());
  }
  return std::optional<json::Value>(std::move(*parsed));
}

std::optional<json::Value> load_json_value_or_none(const Path& path) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    return std::nullopt;
  }
  auto parsed = json::parse(*bytes);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::string json_to_compact_string(const json::Value& value) {
  try {
    return json::dump_compact(value);
  } catch (const std::exception&) {
    return {};
  }
}

std::string json_value_digest(const json::Value& value) {
  return core::fs::sha256_hex(json_to_compact_string(value));
}

const std::array<std::string_view, 19>& claude_cached_account_keys() {
  static constexpr std::array<std::string_view, 19> kKeys = {
      "additionalModelOptionsCache",
      "additionalModelOptionsAnsweredAt",
      "additionalModelCostsCache",
      "modelAccessCache",
      "orgModelDefaultCache",
      "cachedArtifactRoster",
      "artifactRosterDenied",
      "lastSeenOrgDefaultUpdatedAt",
      "clientDataCache",
      "clientDataCacheSlots",
      "autoCompactWindowsCache",
      "cachedUsageUtilization",
      "metricsStatusCache",
      "metricsStatusCacheByPrincipal",
      "githubWebConnectionStatusCache",
      "unusedLimitResetStatusCache",
      "startupPrefetchedAt",
      "cachedExtraUsageDisabledReason",
      "penguinModeOrgEnabled",
  };
  return kKeys;
}

Status write_claude_global_identity(const Path& path, const std::optional<json::Value>& account) {
  Path lock_path = path;
  lock_path += ".lock";
  auto lock = TRY(acquire_claude_code_lock(lock_path, kGlobalConfigLockTiming));
  std::string text = "{}";
  if (auto bytes = core::fs::read_file_bytes(path)) {
    text = std::move(*bytes);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    return fail(AppError::io(path.string(), bytes.error()));
  }
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    return fail(AppError::config(fmt::format("{} 不是 JSON 对象，没有改动", path.string())));
  }
  json::Value doc = std::move(*parsed);
  if (account) {
    doc["oauthAccount"] = *account;
  } else {
    doc.erase("oauthAccount");
  }
  for (std::string_view key : claude_cached_account_keys()) {
    doc.erase(std::string(key));
  }
  if (!doc.contains("hasCompletedOnboarding")) {
    doc["hasCompletedOnboarding"] = true;
  }
  std::string out;
  try {
    out = json::dump_pretty(doc);
  } catch (const std::exception& e) {
    return fail(AppError::json_serialize(e.what()));
  }
  return core::fs::write_file_atomic(path, out);
}

ClaudeCodeLock& ClaudeCodeLock::operator=(ClaudeCodeLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    mtime_ = other.mtime_;
    other.path_.clear();
    other.mtime_.reset();
  }
  return *this;
}

void ClaudeCodeLock::release() {
  if (path_.empty()) {
    return;
  }
  auto now = mtime_of(path_);
  if (now && mtime_ && *now == *mtime_) {
    std::error_code ec;
    fs::remove(path_, ec);
  } else {
    TLOG_WARN(kLockTarget, "[ClaudeAccount] 锁已被别人接管，不删除: {}", path_.string());
  }
  path_.clear();
  mtime_.reset();
}

AppError claude_lock_busy() {
  return AppError::localized(
      "claude.snapshot.lock_busy", "Claude Code 正在使用登录信息（刷新或登录中），请稍后再切换",
      "Claude Code is using its sign-in right now (refreshing or signing in). Try switching "
      "again in a moment.");
}

Result<ClaudeCodeLock> acquire_claude_code_lock(const Path& path, ClaudeLockTiming timing) {
  const auto start = std::chrono::steady_clock::now();
  bool made_parent = false;
  for (;;) {
    std::error_code ec;
    if (fs::create_directory(path, ec) && !ec) {
      return ClaudeCodeLock(path, mtime_of(path));
    }
    if (!ec) {
      ec = std::make_error_code(std::errc::file_exists);
    }
    if (ec == std::errc::file_exists) {
      auto first = mtime_of(path);
      if (first) {
        const auto now = fs::file_time_type::clock::now();
        if (*first <= now && now - *first > timing.stale_after) {
          auto again = mtime_of(path);
          std::error_code rm;
          if (again == first && fs::remove(path, rm) && !rm) {
            continue;
          }
        }
      }
    } else if (ec == std::errc::no_such_file_or_directory) {
      if (!path.has_parent_path()) {
        return fail(AppError::io(path.string(), ec));
      }
      // The folder of Claude Code's credentials: owner-only when we are the ones making it.
      TRY_VOID(core::fs::create_dir_all_checked(path.parent_path(), 0700));
      if (!made_parent) {
        made_parent = true;
        continue;
      }
    } else {
      return fail(AppError::io(path.string(), ec));
    }
    if (std::chrono::steady_clock::now() - start >= timing.wait_limit) {
      return fail(claude_lock_busy());
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

Result<ClaudeCodeLock> lock_claude_storage_write(const ClaudePaths& paths,
                                                 ClaudeLockTiming timing) {
  return acquire_claude_code_lock(claude_config_root(paths) / ".storage-write.lock", timing);
}

Result<std::pair<ClaudeCodeLock, ClaudeCodeLock>> lock_claude_oauth_refresh(
    const ClaudePaths& paths, ClaudeLockTiming timing) {
  const Path root = claude_config_root(paths);
  auto first = TRY(acquire_claude_code_lock(root / ".oauth_refresh.lock", timing));
  std::error_code ec;
  Path canonical = fs::canonical(root, ec);
  if (ec) {
    canonical = root;
  }
  Path second_path = canonical;
  second_path += ".lock";
  auto second = acquire_claude_code_lock(second_path, timing);
  if (!second) {
    return fail(second.error());
  }
  return std::pair(std::move(first), std::move(*second));
}

}  // namespace tallowby::tools::claude_code
