#include "services/accounts/agy/current_login.hpp"

#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "models/signin_centre_records.hpp"

namespace tallowby::services::accounts::agy_account {

namespace {

std::optional<std::string> nonempty_text_at(const json::Value& v, const char* pointer) {
  if (!v.is_object()) {
    return std::nullopt;
  }
  const json::Value::json_pointer ptr(pointer);
  if (!v.contains(ptr)) {
    return std::nullopt;
  }
  const auto& found = v.at(ptr);
  if (!found.is_string() || found.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return found.get<std::string>();
}

bool update_optional_text(std::optional<std::string>& current,
                          const std::optional<std::string>& value) {
  if (!value || value->empty() || current == value) {
    return false;
  }
  current = value;
  return true;
}

}  // namespace

std::optional<std::string> agy_token_refresh_token(const json::Value& signin) {
  return nonempty_text_at(signin, "/token/refresh_token");
}

bool is_empty_agy_login(const json::Value& signin) {
  if (!signin.is_object() || agy_token_refresh_token(signin) ||
      nonempty_text_at(signin, "/token/access_token")) {
    return false;
  }
  auto token = signin.find("token");
  return token == signin.end() || token->is_null() || (token->is_object() && token->empty());
}

std::string email_account_key(std::string_view email) {
  return "email:" + core::ascii_lower(core::trim_white_space(email));
}

std::optional<std::string> agy_login_fingerprint(const AgyLogin& login) {
  switch (login.state) {
    case AgyLogin::State::Identified:
      return agy_token_refresh_token(login.credential);
    case AgyLogin::State::Unrecognized:
      return login.raw;
    case AgyLogin::State::Absent:
      break;
  }
  return std::nullopt;
}

std::optional<AgyIdentity> identify_agy_login(const StoreFile& store, const json::Value& signin) {
  std::optional<models::IdentityClaims> claims;
  if (signin.is_object()) {
    auto token = signin.find("id_token");
    if (token != signin.end() && token->is_string()) {
      claims = models::decode_id_token_identity(token->get_ref<const std::string&>());
    }
  }
  // The claims always name their subject (decode_id_token_identity gives none otherwise).
  if (claims && (store.accounts.contains(*claims->sub) || is_dismissed(store, *claims->sub))) {
    return AgyIdentity{*claims->sub, claims->email, claims->name};
  }
  if (auto refresh = agy_token_refresh_token(signin)) {
    const auto hint = models::agy_account_email(signin);
    std::optional<std::string> id;
    std::optional<std::string> stored_email;
    for (const auto& [key, account] : store.accounts) {
      if (account.credential.plain && agy_token_refresh_token(*account.credential.plain) == refresh) {
        id = key;
        stored_email = account.email;
        break;
      }
    }
    if (!id && hint) {
      for (const auto& [key, account] : store.accounts) {
        if (account.email && core::ascii_iequals(*account.email, *hint)) {
          id = key;
          stored_email = account.email;
          break;
        }
      }
    }
    bool from_dismissed = false;
    if (!id && hint) {
      for (const auto& [key, email] : store.dismissed_emails) {
        if (core::ascii_iequals(email, *hint)) {
          id = key;
          stored_email = email;
          from_dismissed = true;
          break;
        }
      }
    }
    if (id) {
      AgyIdentity identity;
      identity.sub = id;
      if (claims && claims->email) {
        identity.email = claims->email;
      } else if (!from_dismissed && hint) {
        identity.email = hint;
      } else {
        identity.email = stored_email;
      }
      if (claims) {
        identity.name = claims->name;
      }
      return identity;
    }
  }
  if (claims) {
    return AgyIdentity{*claims->sub, claims->email, claims->name};
  }
  if (auto email = models::agy_account_email(signin)) {
    return AgyIdentity{email_account_key(*email), email, std::nullopt};
  }
  return std::nullopt;
}

AgyLogin classify_agy_login(const StoreFile& store, std::optional<std::string> raw) {
  AgyLogin login;
  if (!raw) {
    return login;
  }
  auto decoded = decode_agy_keyring_value(*raw);
  if (!decoded) {
    login.state = AgyLogin::State::Unrecognized;
    login.raw = std::move(raw);
    return login;
  }
  if (is_empty_agy_login(*decoded)) {
    return login;
  }
  login.raw = std::move(raw);
  login.state = AgyLogin::State::Unrecognized;
  if (!agy_token_refresh_token(*decoded)) {
    return login;
  }
  auto identity = identify_agy_login(store, *decoded);
  if (!identity) {
    return login;
  }
  login.state = AgyLogin::State::Identified;
  login.identity = std::move(*identity);
  login.credential = std::move(*decoded);
  return login;
}

awaitable<Result<AgyLogin>> read_current_agy_login(AgyAccountState& state, bool alt) {
  auto read = alt ? state.keychain.read_login_alt : state.keychain.read_login;
  auto raw = co_await keychain_call(state, std::move(read));
  if (!raw) {
    co_return fail(std::move(raw.error()));
  }
  co_return classify_agy_login(state.store, std::move(*raw));
}

std::pair<std::optional<std::string>, bool> upsert_agy_account(StoreFile& store,
                                                               const AgyLogin& login, bool create,
                                                               bool force, std::int64_t now_secs) {
  if (login.state != AgyLogin::State::Identified) {
    return {std::nullopt, false};
  }
  const std::string id = login.identity.sub.value_or("");
  if (auto it = store.accounts.find(id); it != store.accounts.end()) {
    AccountData& a = it->second;
    bool changed = false;
    if (!a.credential.plain || !json::equal(*a.credential.plain, login.credential)) {
      a.credential = Sealed<json::Value>(login.credential);
      a.requires_reauth = false;
      changed = true;
    }
    changed = update_optional_text(a.email, login.identity.email) || changed;
    changed = update_optional_text(a.name, login.identity.name) || changed;
    return {id, changed};
  }
  if (is_dismissed(store, id) && !force) {
    auto email = login.identity.email ? login.identity.email
                                      : models::agy_account_email(login.credential);
    bool changed = false;
    if (email && !email->empty()) {
      auto& known = store.dismissed_emails[id];
      if (known != *email) {
        known = *email;
        changed = true;
      }
    }
    return {std::nullopt, changed};
  }
  if (!create) {
    return {std::nullopt, false};
  }
  std::erase(store.dismissed, id);
  store.dismissed_emails.erase(id);
  AccountData a;
  a.sub = id;
  a.email = login.identity.email;
  a.name = login.identity.name;
  a.credential = Sealed<json::Value>(login.credential);
  a.authenticated_at = now_secs;
  store.accounts.emplace(id, std::move(a));
  return {id, true};
}

awaitable<std::optional<std::string>> current_agy_account_id(AgyAccountState& state) {
  auto guard = co_await state.store_mu.lock();
  auto login = co_await read_current_agy_login(state, false);
  if (!login) {
    TLOG_WARN(kServiceTarget, "[AgyAccount] 读取 agy 当前登录失败: {}", login.error().display());
    co_return std::nullopt;
  }
  const auto upserted =
      upsert_agy_account(state.store, *login, false, false, core::now_unix_seconds());
  const std::optional<std::string> id = upserted.first;
  if (upserted.second) {
    if (auto saved = save_agy_accounts(state); !saved) {
      TLOG_WARN(kServiceTarget, "[AgyAccount] 保存账号文件失败: {}", saved.error().display());
    }
  }
  publish_agy_account_snapshot(state, id);
  co_return id;
}

awaitable<std::optional<models::SubscriptionQuota>> agy_last_quota(AgyAccountState& state,
                                                                  std::string account_id) {
  auto guard = co_await state.store_mu.lock();
  auto it = state.store.accounts.find(account_id);
  if (it == state.store.accounts.end()) {
    co_return std::nullopt;
  }
  co_return it->second.last_quota;
}

}  // namespace tallowby::services::accounts::agy_account
