#include "services/accounts/codebuddy/account.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/fs.hpp"
#include "core/json_expiry.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "platform/xdg.hpp"
#include "services/accounts/codebuddy/values.hpp"

namespace tallowby::services::accounts::codebuddy {

namespace fs = std::filesystem;

namespace {

struct LocalizedText {
  std::string_view key, zh, en;
};

constexpr LocalizedText kErrors[] = {
    {"codebuddy.account.expired", "这个账号的登录已过期，请在 CodeBuddy 里重新登录后再收录",
     "This account's sign-in has expired. Sign in again in CodeBuddy and add it again."},
    {"codebuddy.account.unrecognized",
     "CodeBuddy 的登录文件格式认不出（可能由 WorkBuddy 加密托管），已原样暂存，没有改动它",
     "CodeBuddy's sign-in file is in a format Tallowby does not recognize (it may be encrypted by "
     "WorkBuddy). It was backed up as-is and left untouched."},
    {"codebuddy.account.write_verify_failed", "写入后核对不一致，CodeBuddy 的登录可能没有切换成功",
     "The written sign-in did not verify; CodeBuddy may not have switched accounts."},
    {"codebuddy.account.locked", "CodeBuddy 正在写登录文件，请稍后再试",
     "CodeBuddy is writing its sign-in file. Try again shortly."},
    {"codebuddy.account.not_logged_in", "CodeBuddy 当前没有登录", "CodeBuddy is not signed in."},
    {"codebuddy.account.login_expired", "这次登录已结束，请重新添加账号",
     "This sign-in has ended. Add the account again."},
    {"codebuddy.account.login_timeout", "等待登录超时，请重新添加账号",
     "Timed out waiting for the sign-in. Add the account again."},
};

AppError not_found(std::string_view key) {
  return AppError::message(fmt::format("找不到这个 CodeBuddy 账号: {}", key));
}

bool is_ascii_blank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  });
}

fs::path sign_in_path(const fs::path& auth_dir) { return auth_dir / kSignInFile; }
fs::path marker_path(const fs::path& auth_dir) { return auth_dir / kLoggedOutMarker; }

CodebuddySignIn* sign_in_of(CodebuddyLogin& login) { return std::get_if<CodebuddySignIn>(&login); }

}  // namespace

AppError codebuddy_error(std::string_view key) {
  for (const auto& e : kErrors) {
    if (e.key == key) {
      return AppError::localized(std::string(e.key), std::string(e.zh), std::string(e.en));
    }
  }
  return AppError::message(std::string(key));
}

fs::path codebuddy_auth_dir() {
  if (const char* env = std::getenv("TALLOWBY_CODEBUDDY_AUTH_DIR"); env != nullptr && *env != 0) {
    return fs::path(env);
  }
  return platform::data_home() / "CodeBuddyExtension" / "Data" / "Public" / "auth";
}

std::shared_ptr<CodebuddyAccountState> new_codebuddy_account_state(
    fs::path app_dir, fs::path auth_dir, std::shared_ptr<platform::CredentialStore> keys) {
  auto state = std::make_shared<CodebuddyAccountState>();
  state->app_dir = std::move(app_dir);
  state->auth_dir = std::move(auth_dir);
  state->keys = std::move(keys);
  auto loaded = store::load_store(*state->keys, state->app_dir / store::kStoreFileName);
  state->store = std::move(loaded.store);
  state->store_state = loaded.state;
  return state;
}

std::int64_t now_millis() { return core::now_unix_millis(); }

CodebuddyLogin classify_codebuddy_sign_in(std::string bytes) {
  if (!core::is_valid_utf8(bytes)) {
    return Unrecognized{std::move(bytes)};
  }
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object() || parsed->contains("$wbEncrypted")) {
    return Unrecognized{std::move(bytes)};
  }
  const json::Value* auth = json::find_member(*parsed, "auth");
  const json::Value* account = json::find_member(*parsed, "account");
  if (auth == nullptr || !auth->is_object() || account == nullptr || !account->is_object() ||
      auth->contains("$wbEncrypted") || account->contains("$wbEncrypted")) {
    return Unrecognized{std::move(bytes)};
  }
  if (!json_nonblank_string(json::find_member(*auth, "accessToken")) ||
      !json_nonblank_string(json::find_member(*auth, "refreshToken"))) {
    return Unrecognized{std::move(bytes)};
  }
  const json::Value* uid = json::find_member(*account, "uid");
  CodebuddySignIn s;
  if (uid != nullptr && uid->is_string() &&
      !core::trim_white_space(uid->get_ref<const std::string&>()).empty()) {
    s.uid = std::string(core::trim_white_space(uid->get_ref<const std::string&>()));
  } else if (uid != nullptr && uid->is_number()) {
    s.uid = json::dump_compact(*uid);
  } else {
    return Unrecognized{std::move(bytes)};
  }
  s.refresh_expires_at = parse_codebuddy_time_millis(json::find_member(*auth, "refreshExpiresAt"));
  if (!s.refresh_expires_at) {
    auto base = parse_codebuddy_time_millis(json::find_member(*auth, "lastRefreshTime"));
    auto span = json_positive_number(json::find_member(*auth, "refreshExpiresIn"));
    if (base && span) {
      s.refresh_expires_at = add_seconds_millis(*base, *span);
    }
  }
  s.domain = json_nonblank_string(json::find_member(*auth, "domain"));
  s.session_state = json_nonblank_string(json::find_member(*auth, "sessionState"));
  s.nickname = json_nonblank_string(json::find_member(*account, "nickname"));
  s.access_token = json_nonblank_string(json::find_member(*auth, "accessToken"));
  s.raw = std::move(bytes);
  return s;
}

CodebuddyLogin read_codebuddy_login(const CodebuddyAccountState& state) {
  if (entry_exists(marker_path(state.auth_dir))) {
    return LoggedOut{};
  }
  auto bytes = core::fs::read_file_bytes(sign_in_path(state.auth_dir));
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return NoSignIn{};
    }
    TLOG_WARN(kLogTarget, "[CodebuddyAccount] 读取 CodeBuddy 凭据失败: {}",
              AppError::io(sign_in_path(state.auth_dir).string(), bytes.error()).display());
    return Unrecognized{};
  }
  if (is_ascii_blank(*bytes)) {
    return NoSignIn{};
  }
  return classify_codebuddy_sign_in(std::move(*bytes));
}

Status stash_codebuddy_login(const CodebuddyAccountState& state, std::string_view bytes) {
  return store::stash_login(*state.keys, state.app_dir / store::kStashFileName, bytes,
                            now_millis());
}

Result<std::string> mark_codebuddy_logged_out(const CodebuddyAccountState& state,
                                              std::string_view sign_in_bytes) {
  const std::string stamp = rfc3339_millis_now();
  TRY_VOID(core::fs::write_file_atomic(marker_path(state.auth_dir), stamp));
  if (auto st = core::fs::write_file_atomic(state.app_dir / kLoginMarkerFile, stamp); !st) {
    TLOG_WARN(kLogTarget, "[CodebuddyAccount] 记录登出标记失败，Tallowby 退出后将无法自动恢复: {}",
              st.error().display());
  }
  auto again = core::fs::read_file_bytes(sign_in_path(state.auth_dir));
  if (!again || *again != sign_in_bytes) {
    TLOG_WARN(kLogTarget, "[CodebuddyAccount] 写登出标记时凭据文件被别人改了");
  }
  TLOG_INFO(kLogTarget, "[CodebuddyAccount] 已写登出标记，等待在终端登录新账号");
  return stamp;
}

void clear_codebuddy_login_marker(const CodebuddyAccountState& state) {
  std::error_code ec;
  fs::remove(state.app_dir / kLoginMarkerFile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    TLOG_WARN(kLogTarget, "[CodebuddyAccount] 删除登出标记记录失败: {}",
              AppError::io((state.app_dir / kLoginMarkerFile).string(), ec).display());
  }
}

bool is_stale_lock_file(const fs::path& path, std::chrono::milliseconds stale_after) {
  const auto modified = entry_modified(path);
  const auto now = std::chrono::system_clock::now();
  if (!modified || *modified > now) {
    return false;
  }
  return now - *modified > stale_after;
}

CodebuddySignInLock::~CodebuddySignInLock() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

Result<CodebuddySignInLock> lock_codebuddy_sign_in(const fs::path& auth_dir,
                                                   const LockTimings& timings) {
  const fs::path lock = auth_dir / kSignInLock;
  const auto deadline = std::chrono::steady_clock::now() + timings.wait_limit;
  for (;;) {
    if (::mkdir(lock.c_str(), 0700) == 0) {
      return CodebuddySignInLock(lock);
    }
    const int err = errno;
    if (err == ENOENT) {
      // The folder of the sign-in's tokens: owner-only.
      TRY_VOID(core::fs::create_dir_all_checked(auth_dir, 0700));
      continue;
    }
    if (err != EEXIST) {
      return fail(AppError::io(lock.string(), std::error_code(err, std::generic_category())));
    }
    // Whatever stands at the lock path, a directory or a file, is somebody's lock.
    if (is_stale_lock_file(lock, timings.stale_after)) {
      std::error_code ec;
      fs::remove_all(lock, ec);
      if (!ec) {
        TLOG_WARN(kLogTarget, "[CodebuddyAccount] 清理了过期的凭据文件锁");
        continue;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(codebuddy_error("codebuddy.account.locked"));
    }
    std::this_thread::sleep_for(timings.poll);
  }
}

std::pair<std::optional<std::string>, bool> upsert_codebuddy_account(store::StoreFile& file,
                                                                     const CodebuddyLogin& login,
                                                                     bool insert) {
  const auto* s = std::get_if<CodebuddySignIn>(&login);
  if (s == nullptr) {
    return {std::nullopt, false};
  }
  const std::string key = store::account_key(s->uid, s->domain);
  const bool known = file.accounts.contains(key);
  if (!known && !insert) {
    return {std::nullopt, false};
  }
  store::Capture capture{s->uid, s->domain, s->nickname, s->refresh_expires_at, s->raw};
  const bool changed =
      store::apply_capture(file, std::move(capture), insert, now_millis() / 1000);
  return {key, changed};
}

Status save_codebuddy_accounts(CodebuddyAccountState& state) {
  return store::save_store(*state.keys, state.app_dir / store::kStoreFileName, state.store_state,
                           state.store);
}

Result<std::vector<std::string>> remove_locked_codebuddy_accounts(CodebuddyAccountState& state) {
  std::lock_guard guard(state.store_mutex);
  return remove_locked_accounts(*state.keys, state.store, &store::AccountData::raw,
                                [&] { return save_codebuddy_accounts(state); });
}

CodebuddyAccountView build_codebuddy_account_view(const std::string& key,
                                                  const store::AccountData& account,
                                                  std::int64_t now_ms) {
  CodebuddyAccountView v;
  v.refresh_expires_at = account.refresh_expires_at;
  v.id = key;
  v.uid = account.uid;
  v.domain = account.domain;
  v.nickname = account.nickname;
  v.authenticated_at = account.authenticated_at;
  v.expired = account.refresh_expires_at && now_ms >= *account.refresh_expires_at;
  return v;
}

Result<CodebuddyAccountView> codebuddy_account_view(const store::StoreFile& file,
                                                    const std::string& key) {
  auto it = file.accounts.find(key);
  if (it == file.accounts.end()) {
    return fail(not_found(key));
  }
  return build_codebuddy_account_view(key, it->second, now_millis());
}

std::vector<CodebuddyAccountView> list_codebuddy_account_views(const store::StoreFile& file) {
  const std::int64_t now = now_millis();
  std::vector<CodebuddyAccountView> out;
  for (const auto& [key, account] : file.accounts) {
    out.push_back(build_codebuddy_account_view(key, account, now));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.authenticated_at < b.authenticated_at;
  });
  return out;
}

std::string codebuddy_account_login_label(const CodebuddyAccountView& view) {
  return view.nickname && !view.nickname->empty() ? *view.nickname : view.uid;
}

models::ManagedAuthAccount codebuddy_account_to_auth_account(
    const store::StoreFile& file, const CodebuddyAccountView& view,
    const std::optional<std::string>& default_key) {
  const auto& account = file.accounts.at(view.id);
  return store::to_managed_account(view.id, account, codebuddy_account_login_label(view),
                                   view.expired, default_key);
}

std::string_view live_state_name(CodebuddyLiveState state) {
  switch (state) {
    case CodebuddyLiveState::None:
      return "none";
    case CodebuddyLiveState::LoggedOut:
      return "logged_out";
    case CodebuddyLiveState::Collected:
      return "collected";
    case CodebuddyLiveState::Uncollected:
      return "uncollected";
    case CodebuddyLiveState::Unrecognized:
      return "unrecognized";
  }
  return "none";
}

CodebuddyLiveStatus codebuddy_live_status(CodebuddyLiveState state,
                                          const CodebuddySignIn* sign_in) {
  CodebuddyLiveStatus out;
  out.state = state;
  if (sign_in != nullptr) {
    out.account_id = store::account_key(sign_in->uid, sign_in->domain);
    out.label = sign_in->nickname && !sign_in->nickname->empty() ? *sign_in->nickname
                                                                 : sign_in->uid;
    out.domain = sign_in->domain;
  }
  return out;
}

Result<models::ManagedAuthAccount> import_current_codebuddy_account(CodebuddyAccountState& state) {
  std::lock_guard guard(state.store_mutex);
  CodebuddyLogin login = read_codebuddy_login(state);
  if (auto* unrecognized = std::get_if<Unrecognized>(&login)) {
    TRY_VOID(stash_codebuddy_login(state, unrecognized->bytes));
    return fail(codebuddy_error("codebuddy.account.unrecognized"));
  }
  if (sign_in_of(login) == nullptr) {
    return fail(codebuddy_error("codebuddy.account.not_logged_in"));
  }
  auto [key, changed] = upsert_codebuddy_account(state.store, login, true);
  if (changed) {
    TRY_VOID(save_codebuddy_accounts(state));
  }
  auto view = TRY(codebuddy_account_view(state.store, *key));
  return codebuddy_account_to_auth_account(state.store, view, key);
}

Result<CodebuddyLiveStatus> read_codebuddy_live_status(CodebuddyAccountState& state) {
  std::lock_guard guard(state.store_mutex);
  CodebuddyLogin login = read_codebuddy_login(state);
  auto [key, changed] = upsert_codebuddy_account(state.store, login, false);
  if (changed) {
    TRY_VOID(save_codebuddy_accounts(state));
  }
  CodebuddyLiveState live = CodebuddyLiveState::None;
  const CodebuddySignIn* sign_in = sign_in_of(login);
  if (std::holds_alternative<LoggedOut>(login)) {
    live = CodebuddyLiveState::LoggedOut;
  } else if (std::holds_alternative<Unrecognized>(login)) {
    live = CodebuddyLiveState::Unrecognized;
  } else if (sign_in != nullptr) {
    live = state.store.accounts.contains(store::account_key(sign_in->uid, sign_in->domain))
               ? CodebuddyLiveState::Collected
               : CodebuddyLiveState::Uncollected;
  }
  return codebuddy_live_status(live, sign_in);
}

Status switch_codebuddy_account(CodebuddyAccountState& state, const std::string& key) {
  std::lock_guard guard(state.store_mutex);
  auto it = state.store.accounts.find(key);
  if (it == state.store.accounts.end()) {
    return fail(not_found(key));
  }
  if (it->second.refresh_expires_at && now_millis() >= *it->second.refresh_expires_at) {
    return fail(codebuddy_error("codebuddy.account.expired"));
  }
  auto lock = TRY(lock_codebuddy_sign_in(state.auth_dir, state.lock_timings));
  CodebuddyLogin current = read_codebuddy_login(state);
  // A sign-in file that could not be read at all counts as no current account.
  if (auto* unrecognized = std::get_if<Unrecognized>(&current);
      unrecognized != nullptr && !unrecognized->bytes.empty()) {
    TRY_VOID(stash_codebuddy_login(state, unrecognized->bytes));
    return fail(codebuddy_error("codebuddy.account.unrecognized"));
  }
  // The account being left is kept first, with its newest tokens.
  auto [current_key, changed] = upsert_codebuddy_account(state.store, current, true);
  if (changed) {
    TRY_VOID(save_codebuddy_accounts(state));
  }
  if (current_key == key) {
    return {};
  }
  auto target = state.store.accounts.find(key);
  if (target == state.store.accounts.end() || !target->second.raw.plain) {
    return fail(not_found(key));
  }
  const std::string raw = *target->second.raw.plain;
  const fs::path file = sign_in_path(state.auth_dir);
  auto staged = TRY(core::fs::atomic_write_file(file, raw, core::fs::WriteOptions{.secret = true}));
  TRY_VOID(core::fs::commit_temp_file(std::move(staged)));
  std::error_code ec;
  fs::remove(marker_path(state.auth_dir), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(AppError::io(marker_path(state.auth_dir).string(), ec));
  }
  auto back = core::fs::read_file_bytes(file);
  if (!back || *back != raw || entry_exists(marker_path(state.auth_dir))) {
    return fail(codebuddy_error("codebuddy.account.write_verify_failed"));
  }
  TLOG_INFO(kLogTarget, "[CodebuddyAccount] 已切换 CodeBuddy 登录");
  return {};
}

Result<bool> restore_codebuddy_login(const fs::path& auth_dir, const std::string& expected,
                                     const LockTimings& timings) {
  auto lock = TRY(lock_codebuddy_sign_in(auth_dir, timings));
  const fs::path marker = marker_path(auth_dir);
  auto text = core::fs::read_file_bytes(marker);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      return false;
    }
    return fail(AppError::io(marker.string(), text.error()));
  }
  if (*text != expected) {
    return false;  // not ours: CodeBuddy signed out by itself
  }
  std::error_code ec;
  if (!fs::remove(marker, ec)) {
    if (!ec || ec == std::errc::no_such_file_or_directory) {
      return false;
    }
    return fail(AppError::io(marker.string(), ec));
  }
  TLOG_INFO(kLogTarget, "[CodebuddyAccount] 已删除登出标记，恢复原来的登录");
  return true;
}

Result<bool> undo_codebuddy_login_marker(const CodebuddyAccountState& state,
                                         const PendingLogin& pending) {
  if (!pending.marker) {
    return false;
  }
  const bool removed = TRY(restore_codebuddy_login(pending.auth_dir, *pending.marker,
                                                   state.lock_timings));
  clear_codebuddy_login_marker(state);
  return removed;
}

namespace {

// Writes the flow's starting sign-in back when CodeBuddy's file holds none now.
Status restore_previous_sign_in(CodebuddyAccountState& state, const PendingLogin& pending) {
  if (!pending.previous_key || !pending.previous_raw) {
    return {};
  }
  std::lock_guard store_guard(state.store_mutex);
  if (std::holds_alternative<CodebuddySignIn>(read_codebuddy_login(state))) {
    return {};
  }
  auto locked = TRY(lock_codebuddy_sign_in(state.auth_dir, state.lock_timings));
  return core::fs::write_file_atomic(sign_in_path(state.auth_dir), *pending.previous_raw,
                                     core::fs::WriteOptions{.secret = true});
}

}  // namespace

Result<bool> cancel_codebuddy_login(CodebuddyAccountState& state, const std::string& device_code) {
  std::lock_guard guard(state.pending_mutex);
  auto node = state.pending.extract(device_code);
  if (node.empty()) {
    return false;
  }
  Status restored = [&]() -> Status {
    TRY_VOID(undo_codebuddy_login_marker(state, node.mapped()));
    return restore_previous_sign_in(state, node.mapped());
  }();
  if (!restored) {
    state.pending.insert(std::move(node));  // a later cancel tries again
    return fail(std::move(restored.error()));
  }
  return true;
}

}  // namespace tallowby::services::accounts::codebuddy
