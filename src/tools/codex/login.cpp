#include "tools/codex/login.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/fs.hpp"
#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/json_fields.hpp"

namespace tallowby::tools::codex {

namespace {

// A member that is present and not null.
const json::Value* set_member(const json::Value& v, std::string_view key) {
  const json::Value* m = json_member(v, key);
  return m != nullptr && !m->is_null() ? m : nullptr;
}

bool tokens_filled(const json::Value& auth) {
  const json::Value* tokens = json_member(auth, "tokens");
  if (tokens == nullptr || !tokens->is_object()) {
    return false;
  }
  for (const char* key : {"id_token", "access_token", "refresh_token"}) {
    const json::Value* v = json_member(*tokens, key);
    if (v != nullptr && json_value_filled(*v)) {
      return true;
    }
  }
  return false;
}

bool non_blank_text(const json::Value* v) { return json_trimmed_string(v).has_value(); }

}  // namespace

bool codex_auth_is_usable_login(const json::Value& auth) {
  if (!auth.is_object()) {
    return false;
  }
  if (const json::Value* mode = set_member(auth, "auth_mode")) {
    if (!mode->is_string()) {
      return false;
    }
    const std::string& m = mode->get_ref<const std::string&>();
    if (m == "apikey") {
      return get_openai_api_key_from_auth(auth).has_value();
    }
    if (m == "chatgpt" || m == "chatgptAuthTokens") {
      return tokens_filled(auth);
    }
    if (m == "agentIdentity" || m == "personalAccessToken") {
      const json::Value* v =
          json_member(auth, m == "agentIdentity" ? "agent_identity" : "personal_access_token");
      return v != nullptr && json_value_filled(*v);
    }
    return false;
  }
  if (const json::Value* pat = set_member(auth, "personal_access_token")) {
    return json_value_filled(*pat);
  }
  if (set_member(auth, "bedrock_api_key") != nullptr ||
      set_member(auth, "bedrock_access_keys") != nullptr) {
    return false;
  }
  if (const json::Value* key = set_member(auth, "OPENAI_API_KEY")) {
    return non_blank_text(key);
  }
  return tokens_filled(auth);
}

bool codex_auth_is_api_key_only(const json::Value& auth) {
  return auth.is_object() && !codex_auth_has_credentials(auth) &&
         get_openai_api_key_from_auth(auth).has_value();
}

bool auth_json_has_login_content(const json::Value& auth) {
  if (!auth.is_object()) {
    return false;
  }
  for (const auto& [key, value] : auth.items()) {
    if (key == "auth_mode") {
      continue;
    }
    if (key == "OPENAI_API_KEY" &&
        (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))) {
      continue;
    }
    return true;
  }
  return false;
}

Result<std::optional<std::string>> build_codex_managed_oauth_marker(const json::Value& auth,
                                                                    std::string_view account_id) {
  std::string_view account = core::trim_white_space(account_id);
  auto workspace = codex_auth_account_id(auth);
  if (account.empty() || !workspace) {
    return std::optional<std::string>();
  }
  auto identity = codex_auth_identity(auth);
  if (!identity) {
    return fail(AppError::message(
        "Codex 托管 OAuth auth.json 的 id_token 缺少稳定用户身份，无法安全记录账号所有权"));
  }
  json::Value marker = json::Value::object();
  marker["version"] = kMarkerVersion;
  marker["account_id"] = std::string(account);
  marker["chatgpt_account_id"] = *workspace;
  marker["user_identity"] = *identity;
  return std::optional<std::string>(json::dump_pretty(marker));
}

Status ensure_codex_live_auth_unchanged(const LiveAuthFiles& files, std::string_view account_id,
                                        const std::optional<std::string>& expected_refresh_token) {
  const std::filesystem::path path = codex_auth_path(files.codex_dir);
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) {
    return fail(AppError::message(
        fmt::format("Codex CLI 账号 {} 的 live auth 已在切换期间被移除，请重试", account_id)));
  }
  json::Value auth = TRY(core::fs::read_json_file(path));
  const AppError refreshed = AppError::message(fmt::format(
      "Codex CLI 账号 {} 的 live 凭据在切换期间已刷新；为避免覆盖新 refresh token，本次操作已取消，"
      "请重试",
      account_id));
  if (!check_live_auth_managed_for_account(files, auth, account_id)) {
    return fail(refreshed);
  }
  const json::Value* tokens = json_member(auth, "tokens");
  const json::Value* live_token =
      tokens != nullptr ? json_member(*tokens, "refresh_token") : nullptr;
  std::optional<std::string> live;
  if (live_token != nullptr && live_token->is_string()) {
    live = std::string(core::trim_white_space(live_token->get_ref<const std::string&>()));
  }
  std::optional<std::string> expected;
  if (expected_refresh_token) {
    expected = std::string(core::trim_white_space(*expected_refresh_token));
  }
  // A blank token counts as one that is present: only two absent tokens or two equal ones pass.
  if (live != expected) {
    return fail(refreshed);
  }
  return {};
}

CodexCredentialsStore codex_cli_auth_credentials_store(std::string_view config_text) {
  constexpr std::string_view kKey = "cli_auth_credentials_store";
  if (config_text.find(kKey) == std::string_view::npos) {
    return CodexCredentialsStore::File;
  }
  auto doc = toml::parse(config_text);
  if (!doc) {
    return CodexCredentialsStore::Unrecognized;
  }
  const toml::Item* item = doc->root().get(kKey);
  const std::string* value =
      item != nullptr && item->as_value() != nullptr ? item->as_value()->as_string() : nullptr;
  if (value == nullptr) {
    return CodexCredentialsStore::File;
  }
  if (*value == "file") {
    return CodexCredentialsStore::File;
  }
  if (*value == "keyring") {
    return CodexCredentialsStore::Keyring;
  }
  if (*value == "auto") {
    return CodexCredentialsStore::Auto;
  }
  if (*value == "ephemeral") {
    return CodexCredentialsStore::Ephemeral;
  }
  return CodexCredentialsStore::Unrecognized;
}

std::optional<std::string> codex_client_account_fingerprint(
    const std::filesystem::path& codex_dir) {
  const std::string config = read_codex_config_text(codex_dir).value_or(std::string());
  if (codex_cli_auth_credentials_store(config) != CodexCredentialsStore::File) {
    return std::nullopt;
  }
  auto auth = core::fs::read_json_file(codex_auth_path(codex_dir));
  if (!auth) {
    return std::nullopt;
  }
  const json::Value* tokens = json_member(*auth, "tokens");
  const json::Value* account = tokens != nullptr ? json_member(*tokens, "account_id") : nullptr;
  if (!json_trimmed_string(account)) {
    return std::nullopt;
  }
  json::Value pair = json::Value::array();
  pair.push_back(*account);
  if (auto identity = codex_auth_identity(*auth)) {
    pair.push_back(*identity);
  } else {
    pair.push_back(nullptr);
  }
  return core::fs::sha256_hex(json::dump_compact(pair));
}

}  // namespace tallowby::tools::codex
