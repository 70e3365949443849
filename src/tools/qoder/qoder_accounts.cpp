#include "tools/qoder/qoder_accounts.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/json.hpp"
#include "core/jsonc.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "models/account_records.hpp"
#include "platform/private_temp.hpp"
#include "settings/app_paths.hpp"
#include "tools/qoder/qoder_settings.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::qoder {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnreadable =
    "Cannot read Qoder credentials; check the config directory permissions";
constexpr std::string_view kInvalidCatalog =
    "Qoder account catalog is invalid; the existing file was preserved";

AppError message(std::string_view text) { return AppError::message(std::string(text)); }

// The file's text; none when missing.
Result<std::optional<std::string>> read_credentials(const fs::path& path) {
  auto snapshot = core::fs::read_file_snapshot(path);
  if (!snapshot) {
    return fail(message(kUnreadable));
  }
  return *snapshot;
}


std::optional<std::string> optional_text(const json::Value& profile, std::string_view key) {
  const std::string* text = json::find_string(profile, key);
  return text != nullptr ? std::optional(*text) : std::nullopt;
}

// Whether some object of the text names a member twice (a plain read would keep the last).
bool has_repeated_key(const jsonc::Node& node) {
  std::set<std::string> seen;
  for (const auto& member : node.members) {
    if (!seen.insert(jsonc::decode_key(member.key).value_or(member.key.text)).second ||
        has_repeated_key(member.value)) {
      return true;
    }
  }
  for (const auto& element : node.elements) {
    if (has_repeated_key(element.value)) {
      return true;
    }
  }
  return false;
}

// The catalogue as its record: `scopes` (scope key -> saved accounts) required, `active`
// optional, every account of every scope whole, no key given twice anywhere (the record refuses
// repeated fields, the check here also repeated map keys and unknown keys).
Result<models::AccountStore> read_catalog(std::string_view text) {
  auto doc = jsonc::read(text);
  if (!doc || has_repeated_key(doc->root)) {
    return fail(message(kInvalidCatalog));
  }
  auto store = models::from_text<models::AccountStore>(text);
  if (!store) {
    return fail(message(kInvalidCatalog));
  }
  return std::move(*store);
}

// The catalogue checked by its record, kept as a value for the edits below.
Result<json::Value> parse_catalog(std::string_view text) {
  TRY(read_catalog(text));
  auto store = json::parse(text);
  if (!store) {
    return fail(message(kInvalidCatalog));
  }
  return std::move(*store);
}

}  // namespace

fs::path qoder_live_config_dir(bool cn_edition) {
  fs::path dir = qoder_config_dir(cn_edition);
  std::error_code ec;
  return dir.is_relative() ? fs::absolute(dir, ec) : dir;
}

std::string qoder_env_scope(bool cn_edition) {
  const char* own = std::getenv(cn_edition ? "QODERCN_ENV" : "QODER_ENV");
  if (own != nullptr && *own != '\0') {
    return own;
  }
  if (const char* global = std::getenv("QODER_ENV")) {
    return global;
  }
  return "prod";
}

fs::path qoder_user_file_path(const fs::path& config_dir, bool cn_edition) {
  const std::string env = qoder_env_scope(cn_edition);
  const char* name = env == "test" ? "user.test" : env == "daily" ? "user.daily" : "user";
  return config_dir / ".auth" / name;
}

std::string qoder_scope_key(bool cn_edition, const fs::path& config_dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(config_dir, ec);
  if (ec) {
    canonical = config_dir;
  }
  std::string text(cn_edition ? "qoder-cn" : "qoder");
  text += '\0';
  text += canonical.string();
  text += '\0';
  text += qoder_env_scope(cn_edition);
  return core::fs::sha256_hex(text);
}

Result<std::optional<QoderCredential>> read_qoder_live_credential(const fs::path& config_dir,
                                                                  bool cn_edition) {
  auto user = TRY(read_credentials(qoder_user_file_path(config_dir, cn_edition)));
  if (!user) {
    return std::optional<QoderCredential>();
  }
  auto machine = TRY(read_credentials(config_dir / ".auth" / "machine_id"));
  if (!machine || core::trim_white_space(*machine).empty()) {
    return fail(message("Qoder's machine identity is missing. Sign in again"));
  }
  return std::optional(QoderCredential{*machine, *user});
}

Result<QoderAccountState> read_qoder_account_state(bool cn_edition) {
  QoderAccountState state;
  auto text = TRY(read_credentials(settings::app_config_dir() / "qoder_accounts.json"));
  if (!text) {
    return state;
  }
  models::AccountStore store = TRY(read_catalog(*text));
  const fs::path dir = qoder_live_config_dir(cn_edition);
  if (auto scope = store.scopes.find(qoder_scope_key(cn_edition, dir));
      scope != store.scopes.end()) {
    for (models::SavedAccount& saved : scope->second) {
      state.accounts.push_back(
          QoderAccount{.id = std::move(saved.id),
                       .username = std::move(saved.profile.username),
                       .email = std::move(saved.profile.email),
                       .plan = std::move(saved.profile.plan),
                       .organization_id = std::move(saved.profile.organization_id),
                       .credential = {std::move(saved.credential.machine_id),
                                      std::move(saved.credential.encrypted_user)}});
    }
  }
  if (auto live = TRY(read_qoder_live_credential(dir, cn_edition))) {
    for (const auto& account : state.accounts) {
      if (account.credential == *live) {
        state.signed_in = account.id;
        break;
      }
    }
  }
  return state;
}

fs::path qoder_catalog_path() { return settings::app_config_dir() / "qoder_accounts.json"; }

Result<json::Value> load_qoder_account_catalog(const fs::path& path) {
  auto text = TRY(read_credentials(path));
  if (!text) {
    json::Value empty = json::Value::object();
    empty["scopes"] = json::Value::object();
    return empty;
  }
  return parse_catalog(*text);
}

Status save_qoder_account_catalog(const fs::path& path, const json::Value& catalog) {
  json::Value out = json::Value::object();
  const json::Value* scopes = json::find_member(catalog, "scopes");
  // Scope keys in byte order; the accounts inside keep their own member order.
  out["scopes"] = json::Value::object();
  if (scopes != nullptr) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : scopes->items()) {
      keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
      out["scopes"][k] = (*scopes)[k];
    }
  }
  if (const json::Value* active = json::find_member(catalog, "active");
      active != nullptr && active->is_object() && !active->empty()) {
    out["active"] = json::sort_keys(*active);
  }
  return core::fs::write_file_atomic(path, json::dump_pretty(out),
                                     core::fs::WriteOptions{.secret = true});
}

QoderCredentialLock::~QoderCredentialLock() {
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove(dir_, ec);
  }
}

Result<QoderCredentialLock> lock_qoder_credentials(const fs::path& config_dir) {
  const fs::path auth = config_dir / ".auth";
  // The folder of the sign-in's tokens: owner-only.
  if (auto made = core::fs::create_dir_all_checked(auth, 0700); !made) {
    return fail(AppError::message(made.error().display()));
  }
  const fs::path lock = auth / ".credential-transaction.lock";
  if (::mkdir(lock.c_str(), 0700) != 0) {
    return fail(message("Another Qoder process is updating this login. Refresh and retry"));
  }
  return QoderCredentialLock(lock);
}

Result<bool> check_qoder_machine_identity(const fs::path& config_dir,
                                          const QoderCredential& credential) {
  const fs::path path = config_dir / ".auth" / "machine_id";
  auto current = TRY(read_credentials(path));
  if (!current) {
    TRY_VOID(core::fs::write_file_atomic(path, credential.machine_id, secret_file()));
    return true;
  }
  if (core::trim_white_space(*current) != core::trim_white_space(credential.machine_id)) {
    return fail(message(
        "This account belongs to a different Qoder machine identity. Add the account again"));
  }
  return false;
}

Status swap_qoder_live_credential(const fs::path& config_dir, bool cn_edition,
                                  const std::optional<QoderCredential>& expected,
                                  const std::optional<QoderCredential>& next) {
  auto lock = TRY(lock_qoder_credentials(config_dir));
  const auto live = TRY(read_qoder_live_credential(config_dir, cn_edition));
  if (live != expected) {
    return fail(message("Qoder login changed outside Tallowby. Refresh and retry"));
  }
  const fs::path user = qoder_user_file_path(config_dir, cn_edition);
  if (next) {
    const bool created = TRY(check_qoder_machine_identity(config_dir, *next));
    if (auto written = core::fs::write_file_atomic(user, next->encrypted_user, secret_file());
        !written) {
      if (created) {
        std::error_code ignored;
        fs::remove(config_dir / ".auth" / "machine_id", ignored);
      }
      return written;
    }
    return {};
  }
  if (expected) {
    std::error_code ec;
    fs::remove(user, ec);
    if (ec) {
      return fail(AppError::message(ec.message()));
    }
  }
  return {};
}

Result<std::optional<QoderCredential>> with_qoder_credential_lock(const fs::path& config_dir,
                                                                  bool cn_edition) {
  std::error_code ec;
  if (!fs::exists(config_dir / ".auth", ec)) {
    return std::optional<QoderCredential>();
  }
  auto lock = TRY(lock_qoder_credentials(config_dir));
  return read_qoder_live_credential(config_dir, cn_edition);
}

namespace {

constexpr std::string_view kNoSuchAccount =
    "Qoder account no longer exists. Refresh the account list";

bool blank(const std::optional<std::string>& s) { return !s || core::trim_white_space(*s).empty(); }

json::Value nullable(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

json::Value profile_json(const QoderProfile& p) {
  json::Value out = json::Value::object();
  out["username"] = nullable(p.username);
  out["email"] = nullable(p.email);
  out["plan"] = nullable(p.plan);
  out["organizationId"] = nullable(p.organization_id);
  return out;
}

QoderProfile profile_of(const json::Value& saved) {
  const json::Value* p = json::find_member(saved, "profile");
  if (p == nullptr) {
    return {};
  }
  return QoderProfile{optional_text(*p, "username"), optional_text(*p, "email"),
                      optional_text(*p, "plan"), optional_text(*p, "organizationId")};
}

QoderCredential credential_of(const json::Value& saved) {
  const json::Value& c = saved["credential"];
  return QoderCredential{c.value("machineId", std::string()),
                         c.value("encryptedUser", std::string())};
}

json::Value credential_json(const QoderCredential& c) {
  json::Value out = json::Value::object();
  out["machineId"] = c.machine_id;
  out["encryptedUser"] = c.encrypted_user;
  return out;
}

json::Value* scope_list(json::Value& catalog, const std::string& scope) {
  json::Value* scopes = catalog.is_object() ? &catalog["scopes"] : nullptr;
  if (scopes == nullptr || !scopes->is_object() || !scopes->contains(scope) ||
      !(*scopes)[scope].is_array()) {
    return nullptr;
  }
  return &(*scopes)[scope];
}

void store_into(json::Value& saved, const QoderCredential& credential,
                const QoderProfile& profile) {
  saved["profile"] = profile_json(profile);
  saved["credential"] = credential_json(credential);
}

}  // namespace

bool same_qoder_identity(const QoderProfile& a, const QoderProfile& b) {
  return a.username == b.username && a.email == b.email && a.organization_id == b.organization_id;
}

bool qoder_profile_has_identity(const QoderProfile& p) {
  return !blank(p.email) || (!blank(p.username) && !blank(p.organization_id));
}

Result<QoderCredential> find_qoder_account_credential(const json::Value& catalog,
                                                      const std::string& scope,
                                                      const std::string& id) {
  const json::Value* scopes = json::find_member(catalog, "scopes");
  const json::Value* list = scopes != nullptr ? json::find_member(*scopes, scope) : nullptr;
  if (list != nullptr && list->is_array()) {
    for (const auto& saved : *list) {
      if (saved.value("id", std::string()) == id) {
        return credential_of(saved);
      }
    }
  }
  return fail(message(kNoSuchAccount));
}

void set_active_qoder_account(json::Value& catalog, const std::string& scope,
                              const std::string& id) {
  if (!catalog["active"].is_object()) {
    catalog["active"] = json::Value::object();
  }
  catalog["active"][scope] = id;
}

Status remove_qoder_account(json::Value& catalog, const std::string& scope, const std::string& id) {
  TRY(find_qoder_account_credential(catalog, scope, id));
  json::Value& list = *scope_list(catalog, scope);
  json::Value kept = json::Value::array();
  for (auto& saved : list) {
    if (saved.value("id", std::string()) != id) {
      kept.push_back(std::move(saved));
    }
  }
  list = std::move(kept);
  if (catalog.contains("active") && catalog["active"].is_object() &&
      catalog["active"].value(scope, std::string()) == id) {
    catalog["active"].erase(scope);
  }
  return {};
}

std::optional<std::string> match_qoder_account(json::Value& catalog, const std::string& scope,
                                               const QoderCredential& credential,
                                               const QoderProfile& profile,
                                               const std::optional<QoderCredential>& previous) {
  json::Value* list = scope_list(catalog, scope);
  if (list == nullptr) {
    return std::nullopt;
  }
  for (auto& saved : *list) {
    if (credential_of(saved) == credential) {
      saved["profile"] = profile_json(profile);
      return saved.value("id", std::string());
    }
  }
  if (previous) {
    for (auto& saved : *list) {
      if (credential_of(saved) == *previous && same_qoder_identity(profile_of(saved), profile)) {
        store_into(saved, credential, profile);
        return saved.value("id", std::string());
      }
    }
  }
  if (!blank(profile.username) || !blank(profile.email)) {
    const json::Value* active = json::find_member(catalog, "active");
    const std::string* id = active != nullptr ? json::find_string(*active, scope) : nullptr;
    for (auto& saved : *list) {
      if (id != nullptr && saved.value("id", std::string()) == *id &&
          same_qoder_identity(profile_of(saved), profile)) {
        store_into(saved, credential, profile);
        return *id;
      }
    }
  }
  if (qoder_profile_has_identity(profile)) {
    json::Value* only = nullptr;
    int found = 0;
    for (auto& saved : *list) {
      if (same_qoder_identity(profile_of(saved), profile)) {
        only = &saved;
        ++found;
      }
    }
    if (found == 1) {
      store_into(*only, credential, profile);
      return only->value("id", std::string());
    }
  }
  return std::nullopt;
}

std::string upsert_qoder_account(json::Value& catalog, const std::string& scope,
                                 const QoderCredential& credential, const QoderProfile& profile,
                                 const std::optional<QoderCredential>& previous) {
  if (auto id = match_qoder_account(catalog, scope, credential, profile, previous)) {
    return *id;
  }
  json::Value saved = json::Value::object();
  saved["id"] = core::random_uuid_v4();
  store_into(saved, credential, profile);
  if (!catalog["scopes"].is_object()) {
    catalog["scopes"] = json::Value::object();
  }
  if (!catalog["scopes"][scope].is_array()) {
    catalog["scopes"][scope] = json::Value::array();
  }
  catalog["scopes"][scope].push_back(saved);
  return saved["id"].get<std::string>();
}

Status replace_qoder_account_login(json::Value& catalog, const std::string& scope,
                                   const std::string& target, const QoderCredential& expected,
                                   const QoderCredential& next, const QoderProfile& profile) {
  if (TRY(find_qoder_account_credential(catalog, scope, target)) != expected) {
    return fail(
        message("This Qoder account changed during sign-in. Refresh the account list and retry"));
  }
  json::Value& list = *scope_list(catalog, scope);
  for (const auto& saved : list) {
    if (saved.value("id", std::string()) == target) {
      continue;
    }
    if (credential_of(saved) == next ||
        (qoder_profile_has_identity(profile) && same_qoder_identity(profile_of(saved), profile))) {
      return fail(message("This Qoder account is already saved. Use the existing account instead"));
    }
  }
  for (auto& saved : list) {
    if (saved.value("id", std::string()) == target) {
      store_into(saved, next, profile);
    }
  }
  return {};
}

Status commit_qoder_relogin(const fs::path& catalog_path, const json::Value& catalog,
                            const fs::path& config_dir, bool cn_edition,
                            const QoderCredential& expected, const QoderCredential& next,
                            bool was_live) {
  const auto live = TRY(with_qoder_credential_lock(config_dir, cn_edition));
  const bool live_is_target = live && *live == expected;
  if (was_live && !live_is_target) {
    return fail(message("Qoder login changed outside Tallowby. Refresh and retry"));
  }
  if (live_is_target) {
    TRY_VOID(swap_qoder_live_credential(config_dir, cn_edition, live, next));
  }
  auto saved = save_qoder_account_catalog(catalog_path, catalog);
  if (!saved && live_is_target) {
    TRY_VOID(swap_qoder_live_credential(config_dir, cn_edition, next, live));
  }
  return saved;
}

Result<fs::path> qoder_prepare_account_dir(const fs::path& config_dir) {
  auto made = platform::make_private_temp_subdir("tallowby-qoder-account-");
  if (!made) {
    return fail(AppError::message(made.error().display()));
  }
  const fs::path dir = *made;
  std::error_code ec;
  auto copy = [&]() -> Status {
    auto settings_text = TRY(read_credentials(config_dir / "settings.json"));
    TRY_VOID(core::fs::write_file_atomic(
        dir / "settings.json",
        settings_text.value_or(R"({"privacy":{"usageStatisticsEnabled":false}})"), secret_file()));
    if (auto machine = TRY(read_credentials(config_dir / ".auth" / "machine_id"))) {
      TRY_VOID(core::fs::write_file_atomic(dir / ".auth" / "machine_id", *machine, secret_file()));
    }
    return {};
  };
  if (auto copied = copy(); !copied) {
    fs::remove_all(dir, ec);
    return fail(AppError::message(copied.error().display()));
  }
  return dir;
}

}  // namespace tallowby::tools::qoder
