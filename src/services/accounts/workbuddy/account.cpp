#include "services/accounts/workbuddy/account.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

#include "core/fs.hpp"
#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "models/record_impl.hpp"
#include "platform/xdg.hpp"
#include "services/accounts/codebuddy/values.hpp"
#include "tools/workbuddy/workbuddy_config.hpp"

namespace tallowby::services::accounts::workbuddy {

namespace fs = std::filesystem;
using codebuddy::entry_exists;
using codebuddy::rfc3339_millis_now;

namespace {

struct LocalizedText {
  std::string_view key, zh, en;
};

constexpr LocalizedText kErrors[] = {
    {"workbuddy.account.running",
     "WorkBuddy 正在运行。请先完全退出 WorkBuddy（含菜单栏/托盘），再切换账号。",
     "WorkBuddy is running. Quit WorkBuddy completely (including the menu bar / tray) before "
     "switching accounts."},
    {"workbuddy.account.locked", "WorkBuddy 正在写入登录凭据，请稍后再试。",
     "WorkBuddy is writing its sign-in right now. Try again in a moment."},
    {"workbuddy.account.expired",
     "这个账号的登录已过期，请在 WorkBuddy 里重新登录后再收录。",
     "This account's sign-in has expired. Sign in again in WorkBuddy, then add it again."},
    {"workbuddy.account.write_verify_failed",
     "写入后核对不一致，WorkBuddy 的登录可能没有切换成功。",
     "The written sign-in did not verify; WorkBuddy may not have switched accounts."},
    {"workbuddy.account.not_signed_in",
     "WorkBuddy 当前没有登录。请先在 WorkBuddy 里登录，再回来收录。",
     "WorkBuddy is not signed in. Sign in in WorkBuddy first, then add the account here."},
    {"workbuddy.account.unrecognized",
     "认不出 WorkBuddy 当前登录的账号（格式可能变了），暂时无法收录；这组凭据已原样暂存。",
     "Couldn't recognize the account WorkBuddy is signed in with (the format may have changed). "
     "It was stashed as-is but can't be added yet."},
    {"workbuddy.account.open_failed", "没能打开 WorkBuddy，请手动打开。",
     "Couldn't open WorkBuddy. Open it manually."},
};

constexpr auto kPendingTtl = std::chrono::seconds(1800);
constexpr auto kOutcomeTtl = std::chrono::seconds(600);
constexpr auto kLockFresh = std::chrono::seconds(30);

AppError not_found(std::string_view id) {
  return AppError::message(fmt::format("找不到这个 WorkBuddy 账号: {}", id));
}

const store::Bundle* bundle_of(const CapturedSignIn& c) {
  if (const auto* r = std::get_if<RecognizedSignIn>(&c)) {
    return &r->bundle;
  }
  if (const auto* u = std::get_if<UnrecognizedSignIn>(&c)) {
    return &u->bundle;
  }
  return nullptr;
}

bool dismissed(const store::StoreFile& f, const std::string& id) {
  return std::find(f.dismissed.begin(), f.dismissed.end(), id) != f.dismissed.end();
}

void undismiss(store::StoreFile& f, const std::string& id) { std::erase(f.dismissed, id); }

bool would_change(const store::AccountData& a, const WorkbuddyIdentity& i,
                  const store::Bundle& b) {
  auto differs = [](const std::optional<std::string>& captured,
                    const std::optional<std::string>& stored) {
    return captured && captured != stored;
  };
  return !a.bundle.plain || !(*a.bundle.plain == b) || differs(i.kind, a.kind) ||
         differs(i.nickname, a.nickname) || differs(i.plan, a.plan) ||
         i.expires_at != a.expires_at || i.refresh_expires_at != a.refresh_expires_at;
}

}  // namespace

namespace detail {
// The stash file: the latest unrecognised sign-in, sealed like the store's copies.
struct StashFile {
  Sealed<store::Bundle> bundle;
  std::int64_t saved_at = 0;
};
const models::RecordDesc<StashFile>& record_desc(models::Tag<StashFile>) {
  static const auto d = models::record<StashFile>("WorkbuddyLoginStash")
                            .field("bundle", &StashFile::bundle)
                            .field("saved_at", &StashFile::saved_at);
  return d;
}
}  // namespace detail

AppError workbuddy_error(std::string_view key) {
  for (const auto& e : kErrors) {
    if (e.key == key) {
      return AppError::localized(std::string(e.key), std::string(e.zh), std::string(e.en));
    }
  }
  return AppError::message(std::string(key));
}

WorkbuddySignInPaths workbuddy_paths() {
  const fs::path config = tools::workbuddy::workbuddy_config_dir();
  WorkbuddySignInPaths p;
  p.auth_dir = platform::data_home() / "CodeBuddyExtension" / "Data" / "Public" / "auth";
  p.keyblob = config / "keyblob";
  p.account_snapshot = config / "storage" / "skeleton" / "account-snapshot.json";
  p.discovery = config / "wbipc" / "endpoint.json";
  return p;
}

std::shared_ptr<WorkbuddyAccountState> new_workbuddy_account_state(
    fs::path app_dir, WorkbuddySignInPaths paths, std::shared_ptr<platform::CredentialStore> keys,
    std::function<bool()> running_probe) {
  auto state = std::make_shared<WorkbuddyAccountState>();
  state->app_dir = std::move(app_dir);
  state->paths = std::move(paths);
  state->keys = std::move(keys);
  state->running_probe = std::move(running_probe);
  auto loaded = store::load_store(*state->keys, state->app_dir / store::kStoreFileName);
  state->store = std::move(loaded.store);
  state->store_state = loaded.state;
  return state;
}

// ---- values ---------------------------------------------------------------------------------------

std::optional<std::string> json_text_value(const json::Value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_string()) {
    const std::string_view t = core::trim_white_space(value->get_ref<const std::string&>());
    return t.empty() ? std::nullopt : std::optional(std::string(t));
  }
  if (value->is_number()) {
    return json::dump_compact(*value);
  }
  return std::nullopt;
}

std::optional<std::int64_t> workbuddy_epoch_seconds(const json::Value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::optional<std::int64_t> v;
  if (value->is_string()) {
    std::string_view t = core::trim_white_space(value->get_ref<const std::string&>());
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || t.front() == '-' || ec != std::errc() || ptr != t.data() + t.size()) {
      return std::nullopt;
    }
    v = negative ? -n : n;
  } else if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    v = u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  } else if (value->is_number_integer()) {
    v = value->get<std::int64_t>();
  } else if (value->is_number_float()) {
    const double d = value->get<double>();
    v = std::isnan(d) ? 0 : d >= 9.2233720368547758e18 ? kMax : static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (*v <= 0) {
    return std::nullopt;
  }
  return *v <= 100'000'000'000 ? *v : *v / 1000;
}

bool is_workbuddy_observation_name(std::string_view name) {
  return store::is_observation_file_name(name);
}

Result<std::string> decode_bundle_part(std::string_view text) {
  auto bytes = models::base64_decode(text);
  if (!bytes) {
    return fail(AppError::message("WorkBuddy 账号副本已损坏: invalid base64"));
  }
  return std::move(*bytes);
}

// ---- capture --------------------------------------------------------------------------------------

std::optional<WorkbuddyIdentity> recognise_workbuddy_sign_in(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const json::Value* account = json::find_member(*parsed, "account");
  if (account == nullptr || !account->is_object()) {
    return std::nullopt;
  }
  WorkbuddyIdentity id;
  if (auto uid = json_text_value(json::find_member(*account, "uid"))) {
    id.id = *uid;
  } else if (auto uin = json_text_value(json::find_member(*account, "uin"))) {
    id.id = "uin:" + *uin;
  } else {
    return std::nullopt;
  }
  id.kind = json_text_value(json::find_member(*account, "type"));
  id.nickname = json_text_value(json::find_member(*account, "nickname"));
  if (const json::Value* auth = json::find_member(*parsed, "auth"); auth && auth->is_object()) {
    id.expires_at = workbuddy_epoch_seconds(json::find_member(*auth, "expiresAt"));
    id.refresh_expires_at = workbuddy_epoch_seconds(json::find_member(*auth, "refreshExpiresAt"));
  }
  return id;
}

Result<CapturedSignIn> capture_workbuddy_sign_in(const WorkbuddyAccountState& state) {
  const auto& p = state.paths;
  if (entry_exists(p.auth_dir / kLoggedOutMarker)) {
    return NotSignedIn{};
  }
  const fs::path info_path = p.auth_dir / kInfoFile;
  auto info = core::fs::read_file_bytes(info_path);
  if (!info) {
    if (info.error() == std::errc::no_such_file_or_directory) {
      return NotSignedIn{};
    }
    return fail(AppError::io(info_path.string(), info.error()));
  }
  auto identity = recognise_workbuddy_sign_in(*info);
  if (identity) {
    if (auto snapshot = core::fs::read_file_bytes(p.account_snapshot)) {
      if (auto doc = json::parse(*snapshot); doc && doc->is_object()) {
        const json::Value* primary = json::find_member(*doc, "primary");
        if (primary && primary->is_object() &&
            json_text_value(json::find_member(*primary, "uid")) == identity->id) {
          identity->plan = json_text_value(json::find_member(*primary, "editionType"));
          if (!identity->nickname) {
            identity->nickname = json_text_value(json::find_member(*primary, "nickname"));
          }
        }
      }
    }
  }
  store::Bundle bundle;
  std::error_code ec;
  for (fs::directory_iterator it(p.auth_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_workbuddy_observation_name(name)) {
      continue;
    }
    auto bytes = core::fs::read_file_bytes(it->path());
    if (!bytes) {
      TLOG_WARN(kLogTarget, "[WorkBuddyAccount] 读取观测文件失败，跳过: {}",
                AppError::io(it->path().string(), bytes.error()).display());
      continue;
    }
    bundle.observations.emplace(name, models::base64_encode(*bytes));
  }
  auto keyblob = core::fs::read_file_bytes(p.keyblob);
  if (keyblob) {
    bundle.keyblob = models::base64_encode(*keyblob);
  } else if (keyblob.error() != std::errc::no_such_file_or_directory) {
    return fail(AppError::io(p.keyblob.string(), keyblob.error()));
  }
  bundle.info = models::base64_encode(*info);
  if (identity) {
    return RecognizedSignIn{std::move(*identity), std::move(bundle)};
  }
  return UnrecognizedSignIn{std::move(bundle)};
}

std::optional<json::Value> read_workbuddy_sign_in_account(const WorkbuddyAccountState& state) {
  auto info = core::fs::read_file_bytes(state.paths.auth_dir / kInfoFile);
  if (!info) {
    return std::nullopt;
  }
  auto parsed = json::parse(*info);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const json::Value* account = json::find_member(*parsed, "account");
  if (account == nullptr || !account->is_object()) {
    return std::nullopt;
  }
  return *account;
}

WorkbuddyAccountSummary workbuddy_account_summary(const store::AccountData& a) {
  WorkbuddyAccountSummary s;
  static_cast<store::Identity&>(s) =
      store::Identity{a.id, a.kind, a.nickname, a.plan, a.expires_at, a.refresh_expires_at};
  s.added_at = a.added_at;
  s.captured_at = a.captured_at;
  s.expired = a.refresh_expires_at && core::now_unix_seconds() >= *a.refresh_expires_at;
  return s;
}

WorkbuddyAccountSummary upsert_workbuddy_account(store::StoreFile& file,
                                                 const WorkbuddyIdentity& i,
                                                 const store::Bundle& bundle) {
  store::Capture capture;
  static_cast<store::Identity&>(capture) = i;
  capture.bundle = bundle;
  store::store_capture(file, std::move(capture), core::now_unix_seconds());
  return workbuddy_account_summary(file.accounts.at(i.id));
}

std::string workbuddy_account_label(const WorkbuddyAccountSummary& s) {
  return s.nickname ? *s.nickname : s.id;
}

Status save_workbuddy_accounts(WorkbuddyAccountState& state) {
  return store::save_store(*state.keys, state.app_dir / store::kStoreFileName, state.store_state,
                           state.store);
}

Status stash_workbuddy_login(const WorkbuddyAccountState& state, const store::Bundle& bundle) {
  detail::StashFile stash{Sealed<store::Bundle>(bundle), core::now_unix_millis()};
  TRY_VOID(seal_member(*state.keys, stash.bundle));
  // The copy holds the whole sign-in, tokens included: owner-only.
  return core::fs::write_file_atomic(state.app_dir / kStashFile, models::to_pretty(stash),
                                     core::fs::WriteOptions{.secret = true});
}

// ---- running, writing -----------------------------------------------------------------------------

bool workbuddy_process_running(const fs::path& proc_root) {
  auto matches = [](std::string name) {
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) {
      name.pop_back();
    }
    const std::string lower = core::ascii_lower(name);
    return lower == "workbuddy" || lower == "workbuddy-app";
  };
  std::error_code ec;
  for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      continue;
    }
    if (auto comm = core::fs::read_file_bytes(it->path() / "comm"); comm && matches(*comm)) {
      return true;
    }
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (!link_ec && matches(exe.filename().string())) {
      return true;
    }
  }
  return false;
}

bool workbuddy_is_running() { return workbuddy_process_running("/proc"); }

Status check_workbuddy_writable(const WorkbuddyAccountState& state) {
  if (state.running_probe && state.running_probe()) {
    return fail(workbuddy_error("workbuddy.account.running"));
  }
  if (auto modified = codebuddy::entry_modified(state.paths.auth_dir / kLockFile)) {
    const auto now = std::chrono::system_clock::now();
    if (*modified <= now && now - *modified < kLockFresh) {
      return fail(workbuddy_error("workbuddy.account.locked"));
    }
  }
  return {};
}

// ---- switch ---------------------------------------------------------------------------------------

Status write_workbuddy_sign_in(const WorkbuddyAccountState& state, const store::Bundle& bundle) {
  // Everything is decoded and checked before the first file is touched.
  const std::string info = TRY(decode_bundle_part(bundle.info));
  std::optional<std::string> keyblob;
  if (bundle.keyblob) {
    keyblob = TRY(decode_bundle_part(*bundle.keyblob));
  }
  std::vector<std::pair<std::string, std::string>> observations;
  for (const auto& [name, text] : bundle.observations) {
    if (!is_workbuddy_observation_name(name)) {
      return fail(AppError::message(fmt::format("观测文件名不合法: {}", name)));
    }
    observations.emplace_back(name, TRY(decode_bundle_part(text)));
  }
  const core::fs::WriteOptions secret{.secret = true};
  const auto& p = state.paths;
  if (keyblob) {
    TRY_VOID(core::fs::write_file_atomic(p.keyblob, *keyblob, secret));
  }
  std::error_code ec;
  for (fs::directory_iterator it(p.auth_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_workbuddy_observation_name(name) && !bundle.observations.contains(name)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
  for (const auto& [name, bytes] : observations) {
    TRY_VOID(core::fs::write_file_atomic(p.auth_dir / name, bytes, secret));
  }
  TRY_VOID(core::fs::write_file_atomic(p.auth_dir / kInfoFile, info, secret));
  std::error_code rm;
  fs::remove(p.auth_dir / kLoggedOutMarker, rm);
  if (rm && rm != std::errc::no_such_file_or_directory) {
    return fail(AppError::io((p.auth_dir / kLoggedOutMarker).string(), rm));
  }
  return {};
}

Result<bool> verify_workbuddy_sign_in(const WorkbuddyAccountState& state,
                                      const store::Bundle& bundle) {
  const auto& p = state.paths;
  if (entry_exists(p.auth_dir / kLoggedOutMarker)) {
    return false;
  }
  auto written = core::fs::read_file_bytes(p.auth_dir / kInfoFile);
  const std::string info = TRY(decode_bundle_part(bundle.info));
  if (!written || *written != info) {
    return false;
  }
  if (!bundle.keyblob) {
    return true;
  }
  auto blob = core::fs::read_file_bytes(p.keyblob);
  const std::string expected = TRY(decode_bundle_part(*bundle.keyblob));
  return blob && *blob == expected;
}

Status switch_workbuddy_account(WorkbuddyAccountState& state, const std::string& id) {
  std::lock_guard guard(state.store_mutex);
  auto it = state.store.accounts.find(id);
  if (it == state.store.accounts.end()) {
    return fail(not_found(id));
  }
  if (workbuddy_account_summary(it->second).expired) {
    return fail(workbuddy_error("workbuddy.account.expired"));
  }
  TRY_VOID(check_workbuddy_writable(state));
  CapturedSignIn current = TRY(capture_workbuddy_sign_in(state));
  std::optional<store::Bundle> rollback;
  if (auto* u = std::get_if<UnrecognizedSignIn>(&current)) {
    TRY_VOID(stash_workbuddy_login(state, u->bundle));
    rollback = u->bundle;
  } else if (auto* r = std::get_if<RecognizedSignIn>(&current)) {
    if (auto pending = take_matching_pending_login(state, r->identity, r->bundle)) {
      collect_workbuddy_login(state, *pending, r->identity, r->bundle);
      TRY_VOID(save_workbuddy_accounts(state));
    } else {
      const bool was_dismissed = dismissed(state.store, r->identity.id);
      undismiss(state.store, r->identity.id);
      auto held = state.store.accounts.find(r->identity.id);
      const bool unchanged = !was_dismissed && held != state.store.accounts.end() &&
                             held->second.bundle.plain && *held->second.bundle.plain == r->bundle;
      if (!unchanged) {
        upsert_workbuddy_account(state.store, r->identity, r->bundle);
        TRY_VOID(save_workbuddy_accounts(state));
      }
    }
    if (r->identity.id == id) {
      return {};
    }
    rollback = r->bundle;
  }
  {
    std::lock_guard pending(state.pending_mutex);
    state.pending.reset();  // a switch ends any prepared login
  }
  auto target = state.store.accounts.find(id);
  if (target == state.store.accounts.end() || !target->second.bundle.plain) {
    return fail(not_found(id));
  }
  const store::Bundle bundle = *target->second.bundle.plain;
  if (auto written = write_workbuddy_sign_in(state, bundle); !written) {
    if (rollback) {
      if (auto back = write_workbuddy_sign_in(state, *rollback); !back) {
        TLOG_ERROR(kLogTarget, "[WorkBuddyAccount] 切换失败后回滚也失败: {}",
                   back.error().display());
      }
    }
    return written;
  }
  const bool verified = TRY(verify_workbuddy_sign_in(state, bundle));
  if (!verified) {
    return fail(workbuddy_error("workbuddy.account.write_verify_failed"));
  }
  state.current_account = id;
  TLOG_INFO(kLogTarget, "[WorkBuddyAccount] 已切换 WorkBuddy 登录");
  return {};
}

// ---- import, listing, new logins ------------------------------------------------------------------

std::optional<PendingNewLogin> take_matching_pending_login(WorkbuddyAccountState& state,
                                                           const WorkbuddyIdentity& identity,
                                                           const store::Bundle& bundle) {
  std::lock_guard guard(state.pending_mutex);
  if (!state.pending) {
    return std::nullopt;
  }
  if (state.monotonic_now() - state.pending->started > kPendingTtl) {
    state.pending.reset();
    return std::nullopt;
  }
  const PendingNewLogin& p = *state.pending;
  if (p.target_id && *p.target_id == identity.id) {
    if (p.info_at_start && *p.info_at_start == bundle.info) {
      return std::nullopt;
    }
  } else if (p.account_at_start && *p.account_at_start == identity.id) {
    return std::nullopt;
  }
  std::optional<PendingNewLogin> taken = std::move(state.pending);
  state.pending.reset();
  return taken;
}

WorkbuddyAccountSummary collect_workbuddy_login(WorkbuddyAccountState& state,
                                                const PendingNewLogin& pending,
                                                const WorkbuddyIdentity& identity,
                                                const store::Bundle& bundle) {
  auto& file = state.store;
  if (!pending.target_id) {
    undismiss(file, identity.id);
    auto summary = upsert_workbuddy_account(file, identity, bundle);
    TLOG_INFO(kLogTarget, "[WorkBuddyAccount] 已收录新登录的账号");
    return summary;
  }
  const std::string& target = *pending.target_id;
  auto stored_target = file.accounts.find(target);
  const std::string target_login =
      stored_target != file.accounts.end()
          ? workbuddy_account_label(workbuddy_account_summary(stored_target->second))
          : target;
  const bool same = identity.id == target && stored_target != file.accounts.end();
  const bool existed = file.accounts.contains(identity.id);
  undismiss(file, identity.id);
  auto summary = upsert_workbuddy_account(file, identity, bundle);
  TLOG_INFO(kLogTarget, "[WorkBuddyAccount] 重新登录完成（{}）",
            same ? "同一账号，已替换快照" : "登进了另一个账号");
  std::lock_guard guard(state.outcome_mutex);
  state.outcome = ReloginOutcome{core::now_unix_millis(),
                                 target,
                                 target_login,
                                 identity.id,
                                 workbuddy_account_label(summary),
                                 same,
                                 !existed && !same,
                                 state.monotonic_now()};
  return summary;
}

Result<WorkbuddyImport> import_current_workbuddy_account(WorkbuddyAccountState& state) {
  std::lock_guard guard(state.store_mutex);
  CapturedSignIn captured = TRY(capture_workbuddy_sign_in(state));
  if (std::holds_alternative<NotSignedIn>(captured)) {
    return fail(workbuddy_error("workbuddy.account.not_signed_in"));
  }
  if (auto* u = std::get_if<UnrecognizedSignIn>(&captured)) {
    TRY_VOID(stash_workbuddy_login(state, u->bundle));
    return fail(workbuddy_error("workbuddy.account.unrecognized"));
  }
  auto& r = std::get<RecognizedSignIn>(captured);
  const bool held = state.store.accounts.contains(r.identity.id);
  WorkbuddyAccountSummary summary;
  if (auto pending = take_matching_pending_login(state, r.identity, r.bundle)) {
    summary = collect_workbuddy_login(state, *pending, r.identity, r.bundle);
  } else {
    undismiss(state.store, r.identity.id);
    summary = upsert_workbuddy_account(state.store, r.identity, r.bundle);
  }
  TRY_VOID(save_workbuddy_accounts(state));
  return WorkbuddyImport{std::move(summary), !held};
}

Result<WorkbuddyListing> list_workbuddy_accounts(WorkbuddyAccountState& state) {
  std::lock_guard guard(state.store_mutex);
  WorkbuddyListing out;
  auto captured = capture_workbuddy_sign_in(state);
  if (!captured) {
    TLOG_WARN(kLogTarget, "[WorkBuddyAccount] 读取 WorkBuddy 当前登录失败: {}",
              captured.error().display());
  } else if (auto* r = std::get_if<RecognizedSignIn>(&*captured)) {
    if (auto pending = take_matching_pending_login(state, r->identity, r->bundle)) {
      collect_workbuddy_login(state, *pending, r->identity, r->bundle);
      TRY_VOID(save_workbuddy_accounts(state));
      out.current = r->identity.id;
    } else if (auto held = state.store.accounts.find(r->identity.id);
               held != state.store.accounts.end()) {
      out.current = r->identity.id;
      if (would_change(held->second, r->identity, r->bundle)) {
        store::StoreFile before = state.store;
        upsert_workbuddy_account(state.store, r->identity, r->bundle);
        TRY_VOID(save_listing_change(state.store, std::move(before),
                                     [&] { return save_workbuddy_accounts(state); }));
      }
    }
  }
  for (const auto& [id, account] : state.store.accounts) {
    out.accounts.push_back(workbuddy_account_summary(account));
  }
  std::stable_sort(out.accounts.begin(), out.accounts.end(),
                   [](const auto& a, const auto& b) { return a.added_at < b.added_at; });
  state.current_account = out.current;
  return out;
}

WorkbuddyLiveState read_workbuddy_live_state(WorkbuddyAccountState& state) {
  WorkbuddyLiveState live;
  live.running = state.running_probe && state.running_probe();
  {
    std::lock_guard guard(state.store_mutex);
    auto captured = capture_workbuddy_sign_in(state);
    if (captured) {
      if (std::holds_alternative<UnrecognizedSignIn>(*captured)) {
        live.signed_in = true;
      } else if (auto* r = std::get_if<RecognizedSignIn>(&*captured)) {
        live.signed_in = true;
        live.recognized = true;
        if (auto pending = take_matching_pending_login(state, r->identity, r->bundle)) {
          collect_workbuddy_login(state, *pending, r->identity, r->bundle);
          if (auto saved = save_workbuddy_accounts(state); !saved) {
            TLOG_WARN(kLogTarget, "[WorkBuddyAccount] 保存重新登录的账号失败: {}",
                      saved.error().display());
          }
        }
        live.imported = state.store.accounts.contains(r->identity.id);
        if (!live.imported) {
          live.uncollected_login = r->identity.nickname ? *r->identity.nickname : r->identity.id;
        }
      }
    }
  }
  std::lock_guard guard(state.outcome_mutex);
  if (state.outcome) {
    if (state.monotonic_now() - state.outcome->recorded <= kOutcomeTtl) {
      live.reauth = state.outcome;
    } else {
      state.outcome.reset();
    }
  }
  return live;
}

Result<std::optional<WorkbuddyAccountSummary>> prepare_workbuddy_new_login(
    WorkbuddyAccountState& state, const std::optional<std::string>& target_id) {
  std::lock_guard guard(state.store_mutex);
  if (target_id && !state.store.accounts.contains(*target_id)) {
    return fail(not_found(*target_id));
  }
  auto captured = capture_workbuddy_sign_in(state);
  {
    std::lock_guard outcome(state.outcome_mutex);
    state.outcome.reset();
  }
  {
    PendingNewLogin p;
    p.target_id = target_id;
    if (captured) {
      if (const store::Bundle* b = bundle_of(*captured)) {
        p.info_at_start = b->info;
      }
      if (auto* r = std::get_if<RecognizedSignIn>(&*captured)) {
        p.account_at_start = r->identity.id;
      }
    }
    p.started = state.monotonic_now();
    std::lock_guard pending(state.pending_mutex);
    state.pending = std::move(p);
  }
  TRY_VOID(check_workbuddy_writable(state));
  if (!captured) {
    return fail(std::move(captured.error()));
  }
  if (std::holds_alternative<NotSignedIn>(*captured)) {
    return std::optional<WorkbuddyAccountSummary>();
  }
  std::optional<WorkbuddyAccountSummary> kept;
  if (auto* u = std::get_if<UnrecognizedSignIn>(&*captured)) {
    TRY_VOID(stash_workbuddy_login(state, u->bundle));
  } else {
    auto& r = std::get<RecognizedSignIn>(*captured);
    undismiss(state.store, r.identity.id);
    kept = upsert_workbuddy_account(state.store, r.identity, r.bundle);
    TRY_VOID(save_workbuddy_accounts(state));
  }
  TRY_VOID(core::fs::write_file_atomic(state.paths.auth_dir / kLoggedOutMarker,
                                       rfc3339_millis_now()));
  return kept;
}

Result<std::vector<std::string>> remove_locked_workbuddy_accounts(WorkbuddyAccountState& state) {
  std::lock_guard guard(state.store_mutex);
  auto taken = TRY(remove_locked_accounts(*state.keys, state.store, &store::AccountData::bundle,
                                          [&] { return save_workbuddy_accounts(state); }));
  for (const auto& id : taken) {
    if (state.current_account == id) {
      state.current_account.reset();
    }
    std::lock_guard pending(state.pending_mutex);
    if (state.pending && state.pending->target_id == id) {
      state.pending.reset();
    }
  }
  return taken;
}

Result<WorkbuddyListing> remove_workbuddy_account(WorkbuddyAccountState& state,
                                                  const std::string& id) {
  {
    std::lock_guard guard(state.store_mutex);
    if (!store::remove_account(state.store, id)) {
      return fail(not_found(id));
    }
    if (state.current_account == id) {
      state.current_account.reset();
    }
    {
      std::lock_guard pending(state.pending_mutex);
      if (state.pending && state.pending->target_id == id) {
        state.pending.reset();
      }
    }
    TRY_VOID(save_workbuddy_accounts(state));
  }
  return list_workbuddy_accounts(state);
}

models::ManagedAuthAccount workbuddy_account_to_auth_account(
    const WorkbuddyAccountSummary& summary, const std::optional<std::string>& current) {
  store::AccountData data;
  data.id = summary.id;
  data.nickname = summary.nickname;
  data.kind = summary.kind;
  data.plan = summary.plan;
  data.added_at = summary.added_at;
  return store::to_managed_account(data, current);
}

Result<WorkbuddyAuthImport> import_workbuddy_auth_account(WorkbuddyAccountState& state) {
  auto imported = TRY(import_current_workbuddy_account(state));
  auto listing = TRY(list_workbuddy_accounts(state));
  return WorkbuddyAuthImport{
      workbuddy_account_to_auth_account(imported.account, listing.current),
      imported.created};
}

Result<std::optional<models::ManagedAuthAccount>> prepare_workbuddy_auth_login(
    WorkbuddyAccountState& state, const std::optional<std::string>& target_id) {
  auto kept = TRY(prepare_workbuddy_new_login(state, target_id));
  if (!kept) {
    return std::optional<models::ManagedAuthAccount>();
  }
  return std::optional(workbuddy_account_to_auth_account(*kept, std::nullopt));
}

json::Value to_json(const ReloginOutcome& o) {
  json::Value v = json::Value::object();
  v["id"] = o.id;
  v["targetId"] = o.target_id;
  v["targetLogin"] = o.target_login;
  v["accountId"] = o.account_id;
  v["login"] = o.login;
  v["sameAccount"] = o.same_account;
  v["created"] = o.created;
  return v;
}

json::Value to_json(const WorkbuddyLiveState& live) {
  json::Value v = json::Value::object();
  v["running"] = live.running;
  v["signedIn"] = live.signed_in;
  v["recognized"] = live.recognized;
  v["imported"] = live.imported;
  if (live.uncollected_login) {
    v["uncollectedLogin"] = *live.uncollected_login;
  }
  if (live.reauth) {
    v["reauth"] = to_json(*live.reauth);
  }
  return v;
}

}  // namespace tallowby::services::accounts::workbuddy

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::workbuddy::detail::StashFile);
