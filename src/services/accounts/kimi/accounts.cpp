#include "services/accounts/kimi/accounts.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/fs.hpp"
#include "core/guarded_write.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/dao/providers.hpp"
#include "tools/kimi/credentials.hpp"
#include "tools/kimi/kimi_config.hpp"

namespace tallowby::services::accounts::kimi {

// ---- the credential lock ------------------------------------------------------------------------

fs::path kimi_oauth_lock_path(const fs::path& kimi_home, std::string_view credential) {
  return kimi_home / "credentials" / ("." + std::string(credential) + ".tallowby.lock");
}

std::expected<bool, std::string> lock_kimi_oauth(const fs::path& lock_path) {
  auto failed = [](int err) {
    return std::unexpected(fmt::format("Cannot acquire Kimi OAuth lock: {}",
                                       os_error_text(std::error_code(err, std::generic_category()))));
  };
  if (auto made = core::fs::create_dir_all_checked(lock_path.parent_path(), 0700); !made) {
    return std::unexpected(fmt::format("Cannot acquire Kimi OAuth lock: {}", made.error().display()));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(lock_path.c_str(), 0700) == 0) {
      core::fs::touch_path(lock_path);
      return true;
    }
    if (errno != EEXIST) {
      return failed(errno);
    }
    struct stat st {};
    if (attempt > 0 || ::stat(lock_path.c_str(), &st) != 0) {
      return false;
    }
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (std::chrono::system_clock::now() - modified <= kKimiLockStaleAfter) {
      return false;
    }
    // Abandoned: a process took it and ended without releasing it.
    if (::rmdir(lock_path.c_str()) != 0 && errno != ENOENT) {
      return false;
    }
  }
  return false;
}

KimiOAuthLock::~KimiOAuthLock() {
  if (!path_.empty()) {
    (void)::rmdir(path_.c_str());
  }
}

KimiOAuthLock hold_kimi_oauth_lock(fs::path lock_path) { return KimiOAuthLock(std::move(lock_path)); }

std::chrono::milliseconds kimi_lock_retry_delay(std::uint32_t n) {
  return std::chrono::milliseconds(500 + (static_cast<std::uint64_t>(n) * 97) % 501);
}

std::string kimi_lock_busy_text(std::string_view credential) {
  return fmt::format("Kimi Code is refreshing the \"{}\" login; try again in a moment", credential);
}

namespace kc = tools::kimi;

namespace {

constexpr std::string_view kApiSuffix = "/coding/v1";

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? json::find_member(v, key) : nullptr;
}
const std::string* string_member(const json::Value& v, std::string_view key) {
  return v.is_object() ? json::find_string(v, key) : nullptr;
}

// scheme://authority of a URL, lower-cased; "" when it has none.
std::string url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return {};
  }
  const auto rest = url.substr(scheme_end + 3);
  const auto end = rest.find_first_of("/?#");
  std::string out(url.substr(0, scheme_end + 3 + std::min(end, rest.size())));
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

Result<json::Value> read_config_of(const fs::path& kimi_home) {
  return kc::read_config(kc::config_path(kimi_home));
}

std::optional<Identity> stored_identity(const KimiAccountsStore& store, const std::string& key) {
  auto it = store.accounts.find(key);
  if (it == store.accounts.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::string credential_key_of(const json::Value& entry) {
  const json::Value* oauth = member(entry, "oauth");
  const std::string* key = oauth ? string_member(*oauth, "key") : nullptr;
  return key ? *key : std::string();
}

}  // namespace

KimiHosts kimi_hosts_for_region(const core::ServiceEndpoints& e, KimiRegion region) {
  if (region == KimiRegion::Global) {
    return {e.kimi_global_oauth, e.kimi_global_api + std::string(kApiSuffix)};
  }
  return {e.kimi_cn_oauth, e.kimi_cn_api + std::string(kApiSuffix)};
}

bool is_kimi_global_provider(const core::ServiceEndpoints& e, const json::Value& entry) {
  if (const json::Value* oauth = member(entry, "oauth")) {
    if (const std::string* host = string_member(*oauth, "oauth_host");
        host && *host == e.kimi_global_oauth) {
      return true;
    }
  }
  const std::string* base = string_member(entry, "base_url");
  return base && base->starts_with(e.kimi_global_api + "/");
}

bool is_kimi_api_base(const core::ServiceEndpoints& e, std::string_view base_url) {
  const std::string origin = url_origin(base_url);
  return !origin.empty() && (origin == lower(e.kimi_cn_api) || origin == lower(e.kimi_global_api));
}

bool is_kimi_oauth_provider(const json::Value& settings) {
  const json::Value* entry = member(settings, "provider");
  if (entry == nullptr) {
    return false;
  }
  const std::string* type = string_member(*entry, "type");
  if (type == nullptr || *type != "kimi") {
    return false;
  }
  const json::Value* oauth = member(*entry, "oauth");
  const std::string* key = oauth ? string_member(*oauth, "key") : nullptr;
  return key && !core::trim_white_space(*key).empty();
}

std::expected<const json::Value*, std::string> find_kimi_official_provider(
    const json::Value& config, std::string_view name) {
  const json::Value* providers = member(config, "providers");
  const json::Value* entry = providers ? member(*providers, name) : nullptr;
  if (entry == nullptr) {
    return std::unexpected("Kimi official account not found");
  }
  json::Value settings = json::Value::object();
  settings["provider"] = *entry;
  if (!is_kimi_oauth_provider(settings)) {
    return std::unexpected("Kimi official account not found");
  }
  return entry;
}

std::string kimi_account_display_name(std::string_view key,
                                      const std::optional<std::string>& nickname) {
  constexpr std::string_view kOfficial = "Kimi Official";
  if (nickname) {
    const auto trimmed = core::trim_white_space(*nickname);
    if (!trimmed.empty()) {
      return fmt::format("{} · {}", kOfficial, trimmed);
    }
  }
  if (key == kPrimaryAccount) {
    return std::string(kOfficial);
  }
  for (std::string_view prefix : {"Kimi 订阅 ", "Kimi Subscription ", "Kimi "}) {
    if (key.starts_with(prefix)) {
      return fmt::format("{} · {}", kOfficial, key.substr(prefix.size()));
    }
  }
  std::string_view rest = key;
  if (rest.starts_with(kc::kOwnCredentialPrefix)) {
    rest.remove_prefix(kc::kOwnCredentialPrefix.size());
  }
  std::size_t pos = 0;
  for (int n = 0; n < 8 && pos < rest.size(); ++n) {
    pos += std::max<std::size_t>(1, core::utf8_sequence_len(rest, pos));
  }
  return fmt::format("{} ({})", kOfficial, rest.substr(0, std::min(pos, rest.size())));
}

json::Value to_json(const KimiAccountView& v) {
  json::Value out = json::Value::object();
  out["id"] = v.id;
  out["name"] = v.name;
  out["nickname"] = optional_text(v.nickname);
  out["avatarUrl"] = optional_text(v.avatar_url);
  out["primary"] = v.primary;
  out["authenticated"] = v.authenticated;
  out["region"] = std::string(provider::kimi_region_text(v.region));
  out["expiresAt"] = v.expires_at ? json::Value(*v.expires_at) : json::Value(nullptr);
  out["error"] = optional_text(v.error);
  return out;
}

std::expected<KimiAccountView, std::string> describe_kimi_account(
    const fs::path& kimi_home, const std::string& key, KimiRegion region, const json::Value* oauth,
    const std::optional<Identity>& identity) {
  auto path = kc::kimi_credentials_file_path(kimi_home, oauth);
  if (!path) {
    return std::unexpected(path.error());
  }
  json::Value credentials = json::Value::object();
  auto text = core::fs::read_file_bytes(*path);
  if (text) {
    auto parsed = json::parse(*text);
    if (!parsed) {
      return std::unexpected("Invalid Kimi Code credentials; sign in again");
    }
    credentials = std::move(*parsed);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        fmt::format("Cannot read Kimi Code credentials: {}", text.error().message()));
  }
  KimiAccountView view;
  view.id = key;
  view.expires_at = kc::kimi_expires_at(credentials);
  const std::string* refresh = string_member(credentials, "refresh_token");
  view.authenticated = (refresh && !refresh->empty()) ||
                       kc::kimi_access_token_fresh(credentials, kc::unix_now_seconds());
  view.name = kimi_account_display_name(key, identity ? identity->nickname : std::nullopt);
  if (identity) {
    view.nickname = identity->nickname;
    view.avatar_url = identity->avatar;
  }
  view.primary = key == kPrimaryAccount;
  view.region = region;
  return view;
}

Result<json::Value> list_kimi_accounts(const core::ServiceEndpoints& e, const fs::path& kimi_home,
                                       const fs::path& store_path) {
  const json::Value config = TRY(read_config_of(kimi_home));
  const KimiAccountsStore store = load_kimi_accounts_store(store_path).store;
  json::Value accounts = json::Value::array();
  std::vector<std::string> ids;
  bool primary_present = false;
  if (const json::Value* providers = member(config, "providers")) {
    for (const auto& [key, entry] : providers->items()) {
      json::Value settings = json::Value::object();
      settings["provider"] = entry;
      if (!is_kimi_oauth_provider(settings)) {
        continue;
      }
      primary_present = primary_present || key == kPrimaryAccount;
      if (is_kimi_account_dismissed(store, key)) {
        continue;
      }
      const KimiRegion region =
          is_kimi_global_provider(e, entry) ? KimiRegion::Global : KimiRegion::MainlandCn;
      const auto identity = stored_identity(store, key);
      auto view = describe_kimi_account(kimi_home, key, region, member(entry, "oauth"), identity);
      if (!view) {
        KimiAccountView failed;
        failed.id = key;
        failed.name = kimi_account_display_name(key, identity ? identity->nickname : std::nullopt);
        if (identity) {
          failed.nickname = identity->nickname;
          failed.avatar_url = identity->avatar;
        }
        failed.primary = key == kPrimaryAccount;
        failed.region = region;
        failed.error = view.error();
        view = std::move(failed);
      }
      ids.push_back(key);
      accounts.push_back(to_json(*view));
    }
  }
  json::Value out = json::Value::object();
  out["accounts"] = std::move(accounts);
  const auto current = kc::default_model_provider(config);
  out["currentAccountId"] = current && std::find(ids.begin(), ids.end(), *current) != ids.end()
                                ? json::Value(*current)
                                : json::Value(nullptr);
  out["primaryHidden"] = primary_present && is_kimi_account_dismissed(store, kPrimaryAccount);
  return out;
}

Status use_kimi_account_in_config(const fs::path& kimi_home, const std::string& name) {
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::KimiConfig));
  const fs::path path = kc::config_path(kimi_home);
  const json::Value doc = TRY(kc::read_config(path));
  const json::Value* providers = member(doc, "providers");
  const json::Value* entry = providers ? member(*providers, name) : nullptr;
  if (entry == nullptr || credential_key_of(*entry).empty()) {
    return fail(AppError::invalid_input("Sign in to Kimi Code to add official models first"));
  }
  json::Value next = doc;
  TRY_VOID(kc::select_default_model(next, name));
  if (json::equal(doc, next)) {
    return {};
  }
  return kc::write_config(path, doc, next);
}

Status remove_kimi_account_from_config(const fs::path& kimi_home, const std::string& name,
                                       const database::Database& db, bool delete_credentials,
                                       const fs::path& credentials_path) {
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::KimiConfig));
  const fs::path path = kc::config_path(kimi_home);
  const json::Value doc = TRY(kc::read_config(path));
  if (kc::default_model_provider(doc) == name) {
    return fail(AppError::localized("kimi.account.remove_current",
                                    "这个账号正在使用，请先切换到其他账号再删除",
                                    "This account is in use; switch to another account before "
                                    "removing it"));
  }
  const json::Value next = TRY(kc::apply_provider_change(doc, name, nullptr, false));
  return core::fs::guarded_config_write(
      path, [&] { return kc::write_config(path, doc, next); },
      [&]() -> Status {
        TRY_VOID(database::dao::delete_provider_row(db, models::AppType::Kimi, name));
        if (delete_credentials) {
          TRY_VOID(core::fs::remove_file_if_exists(credentials_path));
        }
        return {};
      });
}

// ---- models -----------------------------------------------------------------------------------

namespace {

std::optional<std::int64_t> context_length(const json::Value& model) {
  const json::Value* limit = member(model, "limit");
  const json::Value* context = limit ? member(*limit, "context") : nullptr;
  if (context == nullptr) {
    return std::nullopt;
  }
  if (context->is_number_unsigned()) {
    const auto v = context->get<std::uint64_t>();
    if (v >= 1 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
  }
  if (context->is_number_integer()) {
    const auto v = context->get<std::int64_t>();
    return v >= 1 ? std::optional(v) : std::nullopt;
  }
  if (!context->is_string()) {
    return std::nullopt;
  }
  std::string_view s = context->get_ref<const std::string&>();
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      return std::nullopt;
    }
    v = v * 10 + (c - '0');
  }
  return v >= 1 ? std::optional(v) : std::nullopt;
}

bool array_has(const json::Value* arr, std::string_view s) {
  if (arr == nullptr || !arr->is_array()) {
    return false;
  }
  return std::any_of(arr->begin(), arr->end(), [&](const json::Value& v) {
    return v.is_string() && v.get<std::string>() == s;
  });
}

}  // namespace

std::expected<ModelTable, std::string> parse_kimi_models(const json::Value& reply) {
  const json::Value* data = member(reply, "data");
  if (data == nullptr || !data->is_array() || data->empty()) {
    return std::unexpected("No models available for Kimi Code");
  }
  ModelTable table;
  for (const json::Value& model : *data) {
    auto id = kc::kimi_required_string(model, "id");
    if (!id) {
      return std::unexpected(id.error());
    }
    const auto context = context_length(model);
    if (!context) {
      return std::unexpected(fmt::format("Kimi model '{}' has no valid context length", *id));
    }
    const json::Value* reasoning = member(model, "reasoning");
    const std::string* rtype = reasoning ? string_member(*reasoning, "type") : nullptr;
    const bool thinking = rtype && (*rtype == "only" || *rtype == "both");
    json::Value caps = json::Value::array();
    const json::Value* tool_use = member(model, "supports_tool_use");
    if (!(tool_use && tool_use->is_boolean() && !tool_use->get<bool>())) {
      caps.push_back("tool_use");
    }
    const json::Value* modalities = member(model, "modalities");
    const json::Value* input = modalities ? member(*modalities, "input") : nullptr;
    for (auto [word, cap] : {std::pair{"image", "image_in"}, std::pair{"video", "video_in"},
                             std::pair{"audio", "audio_in"}}) {
      if (array_has(input, word)) {
        caps.push_back(cap);
      }
    }
    if (thinking) {
      caps.push_back("thinking");
    }
    if (rtype && *rtype == "only") {
      caps.push_back("always_thinking");
    }
    const json::Value* tools = member(model, "tools");
    const json::Value* dynamic = tools ? member(*tools, "dynamic_load") : nullptr;
    if (dynamic && dynamic->is_boolean() && dynamic->get<bool>()) {
      caps.push_back("dynamically_loaded_tools");
    }
    json::Value entry = json::Value::object();
    entry["provider"] = std::string(kPrimaryAccount);
    entry["model"] = *id;
    entry["max_context_size"] = *context;
    entry["capabilities"] = std::move(caps);
    if (const std::string* name = string_member(model, "display_name")) {
      entry["display_name"] = *name;
    }
    if (const std::string* protocol = string_member(model, "protocol")) {
      if (*protocol == "response") {
        entry["protocol"] = "openai_responses";
      } else if (*protocol == "anthropic") {
        entry["protocol"] = "anthropic";
        entry["beta_api"] = true;
        if (thinking) {
          entry["adaptive_thinking"] = true;
        }
      }
    }
    const json::Value* effort = reasoning ? member(*reasoning, "effort") : nullptr;
    const json::Value* valid = effort ? member(*effort, "valid") : nullptr;
    json::Value efforts = json::Value::array();
    if (valid && valid->is_array()) {
      for (const json::Value& v : *valid) {
        if (v.is_string()) {
          efforts.push_back(v);
        }
      }
    }
    if (!efforts.empty()) {
      const std::string* def = string_member(*effort, "default");
      if (def && array_has(&efforts, *def)) {
        entry["default_effort"] = *def;
      }
      entry["support_efforts"] = std::move(efforts);
    }
    const std::string key = "kimi-code/" + *id;
    auto it =
        std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.first == key; });
    if (it != table.end()) {
      it->second = std::move(entry);
    } else {
      table.emplace_back(key, std::move(entry));
    }
  }
  return table;
}

std::pair<std::string, json::Value> rekey_kimi_model_entry(
    std::pair<std::string, json::Value> e, const std::string& provider_key,
    const std::string& credential_name, const std::optional<std::string>& label) {
  e.second["provider"] = provider_key;
  if (provider_key == kPrimaryAccount) {
    return e;
  }
  const std::string model = e.second.value("model", std::string());
  if (label) {
    const auto trimmed = core::trim_white_space(*label);
    if (!trimmed.empty()) {
      const std::string* name = string_member(e.second, "display_name");
      e.second["display_name"] = fmt::format("{} ({})", name ? *name : model, trimmed);
    }
  }
  e.first = credential_name + "/" + model;
  return e;
}

ModelTable rekey_kimi_models(ModelTable table, const std::string& provider_key,
                             const std::string& credential_name,
                             const std::optional<std::string>& label) {
  for (auto& entry : table) {
    entry = rekey_kimi_model_entry(std::move(entry), provider_key, credential_name, label);
  }
  return table;
}

json::Value model_table_json(const ModelTable& table) {
  json::Value out = json::Value::object();
  for (const auto& [key, entry] : table) {
    out[key] = entry;
  }
  return out;
}

// ---- sign-in targets --------------------------------------------------------------------------

std::optional<std::string> kimi_nickname_label(const std::optional<std::string>& nickname) {
  if (!nickname) {
    return std::nullopt;
  }
  static const RE2 kSymbols(R"([^\p{L}\p{N}\-_ ]+)");
  std::string text = *nickname;
  RE2::GlobalReplace(&text, kSymbols, " ");
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) {
      ++j;
    }
    if (j > i) {
      if (!out.empty()) {
        out += ' ';
      }
      out.append(text, i, j - i);
    }
    i = j;
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

std::string kimi_id8(bool global, std::string_view user_id) {
  return core::fs::sha256_hex(fmt::format("{}:{}", global ? "global" : "cn", user_id)).substr(0, 8);
}

std::string unique_kimi_provider_key(const std::string& base, const json::Value& config) {
  const json::Value* providers = member(config, "providers");
  auto taken = [&](const std::string& k) { return providers && member(*providers, k); };
  if (!taken(base)) {
    return base;
  }
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{} {}", base, n);
    if (!taken(candidate)) {
      return candidate;
    }
  }
}

std::expected<KimiLoginTarget, std::string> resolve_kimi_login_target(
    const core::ServiceEndpoints& e, const fs::path& kimi_home, KimiRegion region,
    const std::optional<std::string>& provider_key) {
  if (!provider_key) {
    return KimiLoginTarget{kimi_hosts_for_region(e, region), std::nullopt};
  }
  auto config = read_config_of(kimi_home);
  if (!config) {
    return std::unexpected(config.error().display());
  }
  auto entry = find_kimi_official_provider(*config, *provider_key);
  if (!entry) {
    return std::unexpected(entry.error());
  }
  const json::Value* oauth = member(**entry, "oauth");
  if (auto path = kc::kimi_credentials_file_path(kimi_home, oauth); !path) {
    return std::unexpected(path.error());
  }
  const bool global = is_kimi_global_provider(e, **entry);
  KimiLoginTarget out{
      kimi_hosts_for_region(e, global ? KimiRegion::Global : KimiRegion::MainlandCn),
      KimiSaveTarget{*provider_key, *oauth}};
  if (out.existing->oauth.contains("oauth_host") || global) {
    out.existing->oauth["oauth_host"] = out.hosts.oauth_origin;
  }
  return out;
}

std::expected<KimiSaveTarget, std::string> new_kimi_save_target(
    const core::ServiceEndpoints& e, const fs::path& kimi_home, const KimiHosts& hosts,
    const std::string& suffix, const std::optional<std::string>& nickname,
    std::string_view ui_language) {
  auto config = read_config_of(kimi_home);
  if (!config) {
    return std::unexpected(config.error().display());
  }
  json::Value default_ref = json::Value::object();
  default_ref["storage"] = "file";
  const KimiHosts mainland = kimi_hosts_for_region(e, KimiRegion::MainlandCn);
  if (hosts.oauth_origin == mainland.oauth_origin && hosts.api_base == mainland.api_base) {
    default_ref["key"] = "oauth/kimi-code";
  } else {
    json::Value env = json::Value::object();
    env["oauthHost"] = hosts.oauth_origin;
    env["baseUrl"] = hosts.api_base;
    default_ref["key"] =
        "oauth/kimi-code-env-" + core::fs::sha256_hex(json::dump_compact(env)).substr(0, 16);
    default_ref["oauth_host"] = hosts.oauth_origin;
  }
  const json::Value* providers = member(*config, "providers");
  const json::Value* primary = providers ? member(*providers, kPrimaryAccount) : nullptr;
  bool own_entry = false;
  if (primary != nullptr) {
    const json::Value* oauth = member(*primary, "oauth");
    const json::Value ref = oauth && oauth->is_object() ? *oauth : default_ref;
    const std::string* storage = string_member(ref, "storage");
    if (storage && *storage == "keyring") {
      own_entry = true;
    } else {
      auto path = kc::kimi_credentials_file_path(kimi_home, &ref);
      if (!path) {
        return std::unexpected(path.error());
      }
      std::error_code ec;
      const bool exists = fs::exists(*path, ec);
      if (ec) {
        return std::unexpected(fmt::format("Cannot check Kimi Code credentials: {}", ec.message()));
      }
      own_entry = exists;
    }
  }
  if (!own_entry) {
    return KimiSaveTarget{std::string(kPrimaryAccount), default_ref};
  }
  const std::string own = std::string(kc::kOwnCredentialPrefix) + suffix;
  json::Value ref = json::Value::object();
  ref["storage"] = "file";
  ref["key"] = "oauth/" + own;
  ref["oauth_host"] = hosts.oauth_origin;
  std::string key = own;
  if (const auto label = kimi_nickname_label(nickname)) {
    const std::string base =
        ui_language == "zh" || ui_language == "zh-TW" ? "Kimi 订阅" : "Kimi Subscription";
    key = unique_kimi_provider_key(base + " " + *label, *config);
  }
  return KimiSaveTarget{std::move(key), std::move(ref)};
}

std::expected<KimiSaveTarget, std::string> choose_kimi_save_target(
    const core::ServiceEndpoints& e, const fs::path& kimi_home, const fs::path& store_path,
    const KimiHosts& hosts, const std::optional<KimiSaveTarget>& flow_target,
    const std::optional<Identity>& identity, std::string_view ui_language) {
  if (!identity) {
    if (flow_target) {
      return *flow_target;
    }
    return new_kimi_save_target(e, kimi_home, hosts, core::random_uuid_v4(), std::nullopt,
                                ui_language);
  }
  const bool global = hosts.oauth_origin == e.kimi_global_oauth;
  const std::string id8 = kimi_id8(global, identity->user_id);
  const std::string derived_key = std::string(kc::kOwnCredentialPrefix) + id8;
  const std::string derived_credential = "oauth/" + derived_key;
  auto config = read_config_of(kimi_home);
  if (!config) {
    return std::unexpected(config.error().display());
  }
  const KimiAccountsStore store = load_kimi_accounts_store(store_path).store;
  if (const json::Value* providers = member(*config, "providers")) {
    for (const auto& [key, entry] : providers->items()) {
      json::Value settings = json::Value::object();
      settings["provider"] = entry;
      if (!is_kimi_oauth_provider(settings) || is_kimi_global_provider(e, entry) != global) {
        continue;
      }
      const auto known = stored_identity(store, key);
      if ((known && known->user_id == identity->user_id) || key == derived_key ||
          credential_key_of(entry) == derived_credential) {
        auto target = resolve_kimi_login_target(e, kimi_home, KimiRegion::MainlandCn, key);
        if (!target) {
          return std::unexpected(target.error());
        }
        return *target->existing;
      }
    }
  }
  if (flow_target) {
    const auto known = stored_identity(store, flow_target->key);
    if (!known || known->user_id == identity->user_id) {
      return *flow_target;
    }
  }
  return new_kimi_save_target(e, kimi_home, hosts, id8, identity->nickname, ui_language);
}

}  // namespace tallowby::services::accounts::kimi
