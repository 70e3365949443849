#include "tools/codex/auth.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/json_fields.hpp"

namespace tallowby::tools::codex {

namespace {

constexpr const char* kLogTarget = "tallowby_lib::codex_config";

}  // namespace

bool json_value_filled(const json::Value& value) {
  if (value.is_null()) {
    return false;
  }
  if (value.is_string()) {
    return !core::trim_white_space(value.get_ref<const std::string&>()).empty();
  }
  if (value.is_array() || value.is_object()) {
    return !value.empty();
  }
  return true;
}

std::optional<std::string> get_openai_api_key_from_auth(const json::Value& auth) {
  return json_trimmed_string(json_member(auth, "OPENAI_API_KEY"));
}

json::Value build_codex_chatgpt_auth_json(std::string_view account_id,
                                          std::string_view access_token,
                                          const std::optional<std::string>& id_token,
                                          std::string_view refresh_token,
                                          std::string_view last_refresh) {
  json::Value tokens = json::Value::object();
  if (id_token) {
    tokens["id_token"] = *id_token;
  }
  tokens["access_token"] = std::string(access_token);
  tokens["refresh_token"] = std::string(refresh_token);
  tokens["account_id"] = std::string(account_id);
  json::Value out = json::Value::object();
  out["auth_mode"] = "chatgpt";
  out["OPENAI_API_KEY"] = nullptr;
  out["tokens"] = std::move(tokens);
  out["last_refresh"] = std::string(last_refresh);
  return out;
}

std::optional<std::string> codex_identity_from_id_token(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return std::nullopt;
  }
  auto decode = [](std::string_view part) -> std::optional<json::Value> {
    auto bytes = models::base64url_decode(part);
    if (!bytes) {
      return std::nullopt;
    }
    auto v = json::parse(*bytes);
    if (!v) {
      return std::nullopt;
    }
    return std::move(*v);
  };
  auto header = decode(parts[0]);
  if (!header || !json_trimmed_string(json_member(*header, "alg"))) {
    return std::nullopt;
  }
  auto payload = decode(parts[1]);
  if (!payload) {
    return std::nullopt;
  }
  auto sub = json_trimmed_string(json_member(*payload, "sub"));
  if (!sub) {
    return std::nullopt;
  }
  return "sub:" + *sub;
}

std::optional<std::string> codex_auth_identity(const json::Value& auth) {
  const json::Value* tokens = json_member(auth, "tokens");
  const json::Value* id = tokens != nullptr ? json_member(*tokens, "id_token") : nullptr;
  if (id == nullptr || !id->is_string()) {
    return std::nullopt;
  }
  return codex_identity_from_id_token(id->get_ref<const std::string&>());
}

std::optional<std::string> codex_auth_account_id(const json::Value& auth) {
  if (!auth.is_object()) {
    return std::nullopt;
  }
  for (const auto& [key, _] : auth.items()) {
    if (key != "tokens" && key != "auth_mode" && key != "last_refresh" && key != "OPENAI_API_KEY") {
      return std::nullopt;
    }
  }
  const json::Value* mode = json_member(auth, "auth_mode");
  if (mode == nullptr || *mode != "chatgpt") {
    return std::nullopt;
  }
  const json::Value* key = json_member(auth, "OPENAI_API_KEY");
  if (key != nullptr && !key->is_null() && *key != "PROXY_MANAGED") {
    return std::nullopt;
  }
  const json::Value* tokens = json_member(auth, "tokens");
  if (tokens == nullptr || !tokens->is_object() ||
      !json_trimmed_string(json_member(*tokens, "access_token"))) {
    return std::nullopt;
  }
  return json_trimmed_string(json_member(*tokens, "account_id"));
}

bool codex_auth_has_credentials(const json::Value& auth) {
  if (!auth.is_object()) {
    return false;
  }
  for (const char* key : {"personal_access_token", "agent_identity", "bedrock_api_key"}) {
    const json::Value* v = json_member(auth, key);
    if (v != nullptr && json_value_filled(*v)) {
      return true;
    }
  }
  const json::Value* tokens = json_member(auth, "tokens");
  if (tokens != nullptr && tokens->is_object()) {
    for (const char* key : {"id_token", "access_token", "refresh_token"}) {
      const json::Value* v = json_member(*tokens, key);
      if (v != nullptr && json_value_filled(*v)) {
        return true;
      }
    }
  }
  return false;
}

// ---- marker ---------------------------------------------------------------------------------

Result<CodexManagedOAuthLiveAuthMarker> parse_live_auth_marker(const json::Value& value) {
  if (!value.is_object()) {
    return fail(
        AppError::json_serialize("invalid type: expected struct CodexManagedOAuthLiveAuthMarker"));
  }
  CodexManagedOAuthLiveAuthMarker m;
  const json::Value* version = json_member(value, "version");
  if (version == nullptr) {
    return fail(AppError::json_serialize("missing field `version`"));
  }
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > UINT32_MAX) {
    return fail(AppError::json_serialize("invalid type for field `version`"));
  }
  m.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  const json::Value* account = json_member(value, "account_id");
  if (account == nullptr) {
    return fail(AppError::json_serialize("missing field `account_id`"));
  }
  if (!account->is_string()) {
    return fail(AppError::json_serialize("invalid type for field `account_id`"));
  }
  m.account_id = account->get<std::string>();
  for (auto [key, slot] : {std::pair{"chatgpt_account_id", &m.chatgpt_account_id},
                           std::pair{"user_identity", &m.user_identity}}) {
    const json::Value* v = json_member(value, key);
    if (v == nullptr || v->is_null()) {
      continue;
    }
    if (!v->is_string()) {
      return fail(AppError::json_serialize(std::string("invalid type for field `") + key + "`"));
    }
    *slot = v->get<std::string>();
  }
  return m;
}

namespace {

Result<CodexManagedOAuthLiveAuthMarker> read_marker(const std::filesystem::path& path) {
  json::Value v = TRY(core::fs::read_json_file(path));
  return parse_live_auth_marker(v);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

Status remove_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(AppError::io(path.string(), ec));
  }
  return {};
}

}  // namespace

bool check_live_auth_managed_for_account(const LiveAuthFiles& files, const json::Value& auth,
                                         std::string_view account_id) {
  std::string_view account = core::trim_white_space(account_id);
  if (account.empty()) {
    return false;
  }
  auto workspace = codex_auth_account_id(auth);
  if (!workspace) {
    return false;
  }
  auto identity = codex_auth_identity(auth);
  std::filesystem::path marker_path = codex_marker_path(files.app_dir);
  if (!path_exists(marker_path)) {
    return false;
  }
  auto marker = read_marker(marker_path);
  if (!marker) {
    TLOG_WARN(kLogTarget, "Failed to read Codex managed OAuth auth marker at {}: {}",
              marker_path.string(), marker.error().display());
    return false;
  }
  return marker->account_id == account && marker->version == kMarkerVersion &&
         marker->chatgpt_account_id == workspace && marker->user_identity.has_value() &&
         identity.has_value() && *marker->user_identity == *identity;
}

std::optional<LiveAuthTokenFields> read_live_auth_token_fields(const LiveAuthFiles& files,
                                                               std::string_view account_id) {
  if (core::trim_white_space(account_id).empty()) {
    return std::nullopt;
  }
  auto auth = core::fs::read_json_file(codex_auth_path(files.codex_dir));
  if (!auth || !check_live_auth_managed_for_account(files, *auth, account_id)) {
    return std::nullopt;
  }
  const json::Value* tokens = json_member(*auth, "tokens");
  auto refresh =
      tokens != nullptr ? json_trimmed_string(json_member(*tokens, "refresh_token")) : std::nullopt;
  if (!refresh) {
    return std::nullopt;
  }
  LiveAuthTokenFields out;
  out.refresh_token = *refresh;
  if (const json::Value* id = json_member(*tokens, "id_token"); id != nullptr && id->is_string()) {
    out.id_token = id->get<std::string>();
  }
  if (const json::Value* last = json_member(*auth, "last_refresh");
      last != nullptr && last->is_string()) {
    if (auto when = core::parse_rfc3339(last->get_ref<const std::string&>())) {
      out.last_refresh_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
    }
  }
  return out;
}

Result<std::optional<ManagedLiveAuthTokens>> read_managed_live_auth_tokens(
    const LiveAuthFiles& files, std::string_view account_id,
    const std::function<Status()>& upgrade_marker) {
  std::filesystem::path auth_path = codex_auth_path(files.codex_dir);
  if (core::trim_white_space(account_id).empty() || !path_exists(auth_path)) {
    return std::nullopt;
  }
  json::Value auth = TRY(core::fs::read_json_file(auth_path));
  if (upgrade_marker) {
    TRY_VOID(upgrade_marker());
  }
  if (!check_live_auth_managed_for_account(files, auth, account_id)) {
    return std::nullopt;
  }
  auto fields = read_live_auth_token_fields(files, account_id);
  if (!fields) {
    return std::nullopt;
  }
  auto workspace = codex_auth_account_id(auth);
  if (!workspace) {
    return fail(AppError::message("Codex live auth 缺少 workspace ID"));
  }
  return ManagedLiveAuthTokens{std::move(*fields), std::move(*workspace)};
}

Status clear_managed_live_auth_for_account(const LiveAuthFiles& files,
                                           std::string_view account_id) {
  std::filesystem::path auth_path = codex_auth_path(files.codex_dir);
  std::filesystem::path marker_path = codex_marker_path(files.app_dir);
  if (path_exists(auth_path)) {
    json::Value auth = TRY(core::fs::read_json_file(auth_path));
    if (check_live_auth_managed_for_account(files, auth, account_id)) {
      TRY_VOID(remove_if_present(auth_path));
      return remove_if_present(marker_path);
    }
  }
  if (!path_exists(marker_path)) {
    return {};
  }
  auto marker = read_marker(marker_path);
  if (!marker) {
    TLOG_WARN(kLogTarget,
              "Failed to read Codex managed OAuth auth marker at {} while cleaning account {}: {}",
              marker_path.string(), account_id, marker.error().display());
    return remove_if_present(marker_path);
  }
  if (marker->account_id == core::trim_white_space(account_id)) {
    return remove_if_present(marker_path);
  }
  return {};
}

Result<bool> live_auth_holds_access_token(const LiveAuthFiles& files, std::string_view account_id,
                                          std::string_view access_token) {
  std::filesystem::path auth_path = codex_auth_path(files.codex_dir);
  if (!path_exists(auth_path)) {
    return false;
  }
  json::Value auth = TRY(core::fs::read_json_file(auth_path));
  if (!check_live_auth_managed_for_account(files, auth, account_id)) {
    return false;
  }
  const json::Value* tokens = json_member(auth, "tokens");
  auto live =
      tokens != nullptr ? json_trimmed_string(json_member(*tokens, "access_token")) : std::nullopt;
  std::string_view wanted = core::trim_white_space(access_token);
  return live.has_value() && !wanted.empty() && *live == wanted;
}

}  // namespace tallowby::tools::codex
