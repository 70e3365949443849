/*
 * Decides whether a parsed auth.json value holds a login usable for the official model list, and
 * words the reasons for refusing one. The checks run in a fixed order and the first that fails
 * gives the reason, so a stale login without an account id is reported as stale.
 */
#include "tools/codex/official_login.hpp"

#include <chrono>

#include "core/rfc3339.hpp"
#include "tools/codex/auth.hpp"
#include "tools/codex/json_fields.hpp"

namespace tallowby::tools::codex {

std::string_view official_unavailable_text(OfficialModelsUnavailable reason) {
  switch (reason) {
    case OfficialModelsUnavailable::NoLogin:
      return "没有能用的 ChatGPT 登录";
    case OfficialModelsUnavailable::StaleLogin:
      return "登录超过 8 天没有刷新";
    case OfficialModelsUnavailable::MissingIdentity:
      return "登录里缺工作区 ID 或用户身份";
    case OfficialModelsUnavailable::NoClientVersion:
      return "拿不到本机 Codex 的版本";
    case OfficialModelsUnavailable::FetchFailed:
      return "拉取失败";
    case OfficialModelsUnavailable::InvalidList:
      return "列表不合格";
  }
  return "";
}

OfficialLoginOrReason codex_official_models_login(const json::Value& auth,
                                                  std::int64_t now_seconds) {
  using R = OfficialModelsUnavailable;
  const json::Value* mode = json_member(auth, "auth_mode");
  if (mode == nullptr || *mode != "chatgpt") {
    return R::NoLogin;
  }
  const json::Value* tokens = json_member(auth, "tokens");
  if (tokens == nullptr || !tokens->is_object()) {
    return R::NoLogin;
  }
  // The credential reader reports a stale login before it looks at the tokens' content.
  if (const json::Value* last = json_member(auth, "last_refresh");
      last != nullptr && last->is_string()) {
    if (auto when = core::parse_rfc3339(last->get_ref<const std::string&>())) {
      auto at = std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
      // Strictly greater: an age of exactly 691,200 seconds still passes and 691,201 does not. A
      // missing or unparsable `last_refresh` skips this check.
      if (now_seconds - at > kStaleLoginSeconds) {
        return R::StaleLogin;
      }
    }
  }
  auto access = json_trimmed_string(json_member(*tokens, "access_token"));
  if (!access) {
    return R::NoLogin;
  }
  auto account = json_trimmed_string(json_member(*tokens, "account_id"));
  auto identity = codex_auth_identity(auth);
  if (!account || !identity) {
    return R::MissingIdentity;
  }
  // The trimmed copy only proves that the token is usable; the stored string is returned
  // untrimmed. The account id is used trimmed, both in the key and in its own field.
  const json::Value& raw = tokens->at("access_token");
  return CodexOfficialModelsLogin{*account + "|" + *identity, raw.get<std::string>(), *account};
}

}  // namespace tallowby::tools::codex
