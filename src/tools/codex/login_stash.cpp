#include "tools/codex/login_stash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "live/engine.hpp"
#include "models/base64_text.hpp"
#include "tools/codex/auth.hpp"
#include "tools/codex/json_fields.hpp"
#include "tools/codex/login.hpp"

namespace tallowby::tools::codex {

namespace {

constexpr const char* kLogTarget = "tallowby_lib::services::provider::codex_direct";

std::optional<std::string> workspace_of(const json::Value& auth) {
  const json::Value* tokens = json_member(auth, "tokens");
  const json::Value* id = tokens != nullptr ? json_member(*tokens, "account_id") : nullptr;
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return id->get<std::string>();
}

std::expected<CodexLoginStash, std::string> from_fields(const json::Value* logins,
                                                        const json::Value* last,
                                                        const json::Value* version) {
  CodexLoginStash stash;
  stash.version = 0;
  if (logins != nullptr) {
    if (!logins->is_object()) {
      return std::unexpected("invalid type for field `logins`: expected a map");
    }
    for (const auto& [key, value] : logins->items()) {
      stash.logins[key] = value;
    }
  }
  if (last != nullptr && !last->is_null()) {
    if (!last->is_string()) {
      return std::unexpected("invalid type for field `last`: expected a string");
    }
    stash.last = last->get<std::string>();
  }
  if (version != nullptr) {
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > UINT32_MAX) {
      return std::unexpected("invalid type for field `version`: expected u32");
    }
    stash.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  }
  return stash;
}

// The access token's `exp` is an integer not later than `now`.
bool access_token_expired(const json::Value& auth, std::int64_t now) {
  const json::Value* tokens = json_member(auth, "tokens");
  const json::Value* token = tokens != nullptr ? json_member(*tokens, "access_token") : nullptr;
  if (token == nullptr || !token->is_string()) {
    return false;
  }
  std::string_view text = token->get_ref<const std::string&>();
  std::size_t first = text.find('.');
  if (first == std::string_view::npos) {
    return false;
  }
  std::string_view payload = text.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) {
    payload.remove_suffix(1);
  }
  auto bytes = models::base64url_decode(payload);
  if (!bytes) {
    return false;
  }
  auto claims = json::parse(*bytes);
  if (!claims) {
    return false;
  }
  const json::Value* exp = json_member(*claims, "exp");
  if (exp == nullptr || !exp->is_number_integer()) {
    return false;
  }
  if (exp->is_number_unsigned()) {
    return exp->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  }
  return exp->get<std::int64_t>() <= now;
}

bool same_entries(const CodexLoginStash& a, const CodexLoginStash& b) {
  if (a.last != b.last || a.logins.size() != b.logins.size()) {
    return false;
  }
  for (auto ia = a.logins.begin(), ib = b.logins.begin(); ia != a.logins.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !json::equal(ia->second, ib->second)) {
      return false;
    }
  }
  return true;
}

void store_provider_logins(CodexLoginStash& stash, const std::vector<json::Value>& logins,
                           const std::set<std::string>* identities,
                           const std::optional<std::string>& skip_key) {
  for (const json::Value& login : logins) {
    if (!codex_auth_has_credentials(login)) {
      continue;
    }
    auto key = codex_login_key(login);
    if (!key) {
      continue;
    }
    if (identities != nullptr) {
      auto identity = codex_auth_identity(login);
      if (!identity || !identities->contains(*identity) || key == skip_key) {
        continue;
      }
    }
    stash.logins[*key] = login;
  }
}

}  // namespace

std::string codex_chatgpt_login_key(const json::Value& auth) {
  auto identity = codex_auth_identity(auth);
  auto account = workspace_of(auth);
  if (identity && account) {
    return *identity + "|account:" + *account;
  }
  if (identity) {
    return *identity;
  }
  if (account) {
    return "account:" + *account;
  }
  const json::Value* key = json_member(auth, "OPENAI_API_KEY");
  if (key != nullptr && key->is_string() && !key->get_ref<const std::string&>().empty()) {
    return "api-key";
  }
  return "unknown";
}

std::optional<std::string> codex_login_key(const json::Value& auth) {
  if (!auth.is_object()) {
    return std::nullopt;
  }
  if (codex_auth_has_credentials(auth)) {
    return codex_chatgpt_login_key(auth);
  }
  if (auto key = get_openai_api_key_from_auth(auth)) {
    return "api-key:" + *live::live_file_digest(*key);
  }
  return std::nullopt;
}

std::expected<CodexLoginStash, std::string> parse_codex_login_stash(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(parsed.error().display());
  }
  const json::Value& v = *parsed;
  if (v.is_object()) {
    return from_fields(json_member(v, "logins"), json_member(v, "last"), json_member(v, "version"));
  }
  if (v.is_array()) {
    if (v.size() > 3) {
      return std::unexpected("invalid length, expected a sequence of at most 3 elements");
    }
    auto at = [&](std::size_t i) { return i < v.size() ? &v[i] : nullptr; };
    return from_fields(at(0), at(1), at(2));
  }
  return std::unexpected("invalid type: expected struct CodexLoginStash");
}

std::string serialize_codex_login_stash(const CodexLoginStash& stash) {
  json::Value out = json::Value::object();
  json::Value logins = json::Value::object();
  for (const auto& [key, value] : stash.logins) {
    logins[key] = value;
  }
  out["logins"] = std::move(logins);
  if (stash.last) {
    out["last"] = *stash.last;
  }
  out["version"] = stash.version;
  return json::dump_pretty(out);
}

CodexLoginStash new_codex_login_stash(const std::vector<json::Value>& provider_logins) {
  CodexLoginStash stash;
  store_provider_logins(stash, provider_logins, nullptr, std::nullopt);
  return stash;
}

CodexLoginStash upgrade_codex_login_stash(CodexLoginStash stash,
                                          const std::vector<json::Value>& provider_logins,
                                          const std::optional<json::Value>& current_auth) {
  if (stash.version != 0) {
    stash.loaded = true;
    return stash;
  }
  CodexLoginStash out;
  out.logins = stash.logins;
  if (stash.last) {
    auto it = stash.logins.find(*stash.last);
    out.last = it != stash.logins.end() ? codex_login_key(it->second) : std::nullopt;
  }
  std::set<std::string> identities;
  for (const auto& [_, login] : stash.logins) {
    if (auto identity = codex_auth_identity(login)) {
      identities.insert(*identity);
    }
  }
  std::optional<std::string> current_key;
  if (current_auth && codex_auth_has_credentials(*current_auth)) {
    if (auto identity = codex_auth_identity(*current_auth)) {
      identities.insert(*identity);
    }
    current_key = codex_login_key(*current_auth);
  }
  store_provider_logins(out, provider_logins, &identities, current_key);
  return out;
}

LoadedLoginStash load_codex_login_stash(const std::filesystem::path& app_dir,
                                        const std::vector<json::Value>& provider_logins,
                                        const std::optional<json::Value>& current_auth) {
  const std::filesystem::path path = codex_login_stash_path(app_dir);
  auto text = live::read_live_text(path);
  std::expected<CodexLoginStash, std::string> parsed =
      text ? (*text ? parse_codex_login_stash(**text) : std::unexpected(std::string()))
           : std::unexpected(text.error().display());
  if (text && !*text) {
    return {new_codex_login_stash(provider_logins), std::nullopt};
  }
  if (!parsed) {
    TLOG_WARN(kLogTarget, "Codex 登录暂存 {} 无法解析: {}", path.string(), parsed.error());
    CodexLoginStash empty;
    empty.version = 0;
    empty.loaded = true;
    return {std::move(empty), parsed.error()};
  }
  return {upgrade_codex_login_stash(std::move(*parsed), provider_logins, current_auth),
          std::nullopt};
}

void stash_codex_login(CodexLoginStash& stash, const json::Value& auth) {
  auto key = codex_login_key(auth);
  if (!key) {
    return;
  }
  stash.logins[*key] = auth;
  stash.last = *key;
}

std::optional<json::Value> take_stashed_codex_login(CodexLoginStash& stash, std::string_view key) {
  auto it = stash.logins.find(std::string(key));
  if (it == stash.logins.end()) {
    return std::nullopt;
  }
  json::Value value = std::move(it->second);
  stash.logins.erase(it);
  if (stash.last == key) {
    stash.last.reset();
  }
  return value;
}

CodexLoginDecision plan_codex_login_switch(const CodexLoginSwitchInput& in) {
  using Policy = CodexLoginPolicy::Kind;
  using Outcome = CodexAuthOutcome::Kind;
  CodexLoginStash stash = in.stash;
  const std::optional<json::Value>& current = in.current_auth;

  bool ours = in.managed;
  if (!ours && current && codex_auth_is_api_key_only(*current)) {
    auto key = get_openai_api_key_from_auth(*current);
    ours = std::ranges::any_of(in.provider_api_keys, [&](const std::string& k) {
      return std::string_view(core::trim_white_space(k)) == *key;
    });
  }
  std::optional<json::Value> foreign;
  if (current && !ours && auth_json_has_login_content(*current)) {
    foreign = *current;
  }
  if (!foreign && in.previous_card_auth && !ours) {
    if (auto key = codex_login_key(*in.previous_card_auth)) {
      stash.logins.erase(*key);
    } else if (stash.last) {
      stash.logins.erase(*stash.last);
      stash.last.reset();
    }
  }

  CodexAuthOutcome outcome;
  auto install = [&](json::Value value) { outcome = {Outcome::Install, std::move(value)}; };
  const CodexLoginPolicy& policy = in.policy;
  switch (policy.kind) {
    case Policy::Clear: {
      const bool keep = policy.flag;
      if (foreign && !keep) {
        stash_codex_login(stash, *foreign);
      }
      outcome.kind = !ours && (!current || keep) ? Outcome::Keep : Outcome::Remove;
      break;
    }
    case Policy::RestoreLast: {
      if (!policy.flag || in.managed) {
        outcome.kind = in.managed ? Outcome::Remove : Outcome::Keep;
        break;
      }
      auto entry = stash.last ? stash.logins.find(*stash.last) : stash.logins.end();
      if (foreign || entry == stash.logins.end()) {
        outcome.kind = Outcome::Keep;
        break;
      }
      if (access_token_expired(entry->second, in.now_seconds)) {
        outcome.kind = Outcome::Keep;
        break;
      }
      install(*take_stashed_codex_login(stash, *stash.last));
      break;
    }
    case Policy::RestoreCard: {
      const json::Value& value = policy.value;
      const auto value_key = codex_login_key(value);
      if (codex_auth_is_api_key_only(value)) {
        if (foreign && !json::equal(*foreign, value)) {
          stash_codex_login(stash, *foreign);
        }
        install(value);
        break;
      }
      if (foreign) {
        if (!value_key || value_key == codex_login_key(*foreign)) {
          outcome.kind = Outcome::Keep;
          break;
        }
        auto entry = take_stashed_codex_login(stash, *value_key);
        if (!entry) {
          outcome.kind = Outcome::Keep;
          break;
        }
        stash_codex_login(stash, *foreign);
        install(std::move(*entry));
        break;
      }
      std::optional<json::Value> entry;
      if (value_key) {
        entry = take_stashed_codex_login(stash, *value_key);
      } else if (stash.last) {
        const std::string last = *stash.last;
        entry = take_stashed_codex_login(stash, last);
      }
      if (entry) {
        install(std::move(*entry));
      } else {
        outcome.kind = ours ? Outcome::Remove : Outcome::Keep;
      }
      break;
    }
    case Policy::Install:
      if (foreign) {
        stash_codex_login(stash, *foreign);
      }
      install(policy.value);
      break;
  }

  CodexLoginDecision decision;
  decision.usable = outcome.kind == Outcome::Install ? codex_auth_is_usable_login(outcome.value)
                    : outcome.kind == Outcome::Keep && current
                        ? codex_auth_is_usable_login(*current)
                        : false;
  decision.outcome = std::move(outcome);
  if (!(in.stash.loaded && same_entries(stash, in.stash))) {
    stash.loaded = true;
    decision.stash = std::move(stash);
  }
  return decision;
}

}  // namespace tallowby::tools::codex
