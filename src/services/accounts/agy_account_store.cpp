#include "services/accounts/agy_account_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "models/record_impl.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::services::accounts::agy_account {

namespace {

constexpr auto kNotEmpty = [](const auto& c) { return !c.empty(); };

}  // namespace

const models::RecordDesc<AccountData>& record_desc(models::Tag<AccountData>) {
  using A = AccountData;
  static const auto d = models::record<A>("AccountData")
                            .field("sub", &A::sub)
                            .field("email", &A::email)
                            .field("name", &A::name)
                            .field("credential", &A::credential)
                            .field("authenticated_at", &A::authenticated_at)
                            .field("requires_reauth", &A::requires_reauth, models::UseDefault{})
                            .field("last_quota", &A::last_quota, models::DefaultNone{});
  return d;
}

const models::RecordDesc<StoreFile>& record_desc(models::Tag<StoreFile>) {
  using S = StoreFile;
  static const auto d =
      dismissal_store_record<S>()
          .field("dismissed_emails", &S::dismissed_emails, models::UseDefault{},
                 models::WriteIf{kNotEmpty})
          .field("switch_incomplete", &S::switch_incomplete, models::UseDefault{});
  return d;
}

std::filesystem::path store_path() { return settings::app_config_dir() / kStoreFileName; }

LoadedStore<StoreFile> load_store(platform::CredentialStore& keys,
                                  const std::filesystem::path& path) {
  return load_sealed_account_store<StoreFile>(keys, path, kLogTag, &AccountData::credential,
                                              "登录凭据");
}

Status save_store(platform::CredentialStore& keys, const std::filesystem::path& path,
                  StoreFileState loaded_state, const StoreFile& store) {
  return save_sealed_account_store(keys, path, loaded_state, store, &AccountData::credential);
}

bool is_dismissed(const StoreFile& store, std::string_view sub) {
  return std::find(store.dismissed.begin(), store.dismissed.end(), sub) != store.dismissed.end();
}

bool take_in_signin(StoreFile& store, SigninFacts facts, bool explicit_add, std::int64_t now_secs) {
  bool changed = false;
  if (explicit_add) {
    const auto before = store.dismissed.size();
    std::erase(store.dismissed, facts.sub);
    changed = store.dismissed.size() != before;
    changed = store.dismissed_emails.erase(facts.sub) > 0 || changed;
  }
  auto it = store.accounts.find(facts.sub);
  if (it != store.accounts.end()) {
    AccountData& a = it->second;
    if (facts.email && a.email != facts.email) {
      a.email = facts.email;
      changed = true;
    }
    if (facts.name && a.name != facts.name) {
      a.name = facts.name;
      changed = true;
    }
    if (!a.credential.plain || !json::equal(*a.credential.plain, facts.credential)) {
      a.credential = Sealed<json::Value>(std::move(facts.credential));
      a.requires_reauth = false;
      changed = true;
    }
    return changed;
  }
  if (!explicit_add && is_dismissed(store, facts.sub)) {
    if (facts.email) {
      auto& known = store.dismissed_emails[facts.sub];
      if (known != *facts.email) {
        known = *facts.email;
        changed = true;
      }
    }
    return changed;
  }
  AccountData a;
  a.sub = facts.sub;
  a.email = std::move(facts.email);
  a.name = std::move(facts.name);
  a.credential = Sealed<json::Value>(std::move(facts.credential));
  a.authenticated_at = now_secs;
  store.accounts.emplace(std::move(facts.sub), std::move(a));
  return true;
}

bool remove_account(StoreFile& store, std::string_view sub) {
  return dismiss_account(store, sub, [&](const std::string& key, const AccountData& account) {
    if (account.email) {
      store.dismissed_emails[key] = *account.email;
    }
  });
}

std::string account_label(const AccountData& account) {
  if (account.email) {
    return *account.email;
  }
  if (account.name) {
    return *account.name;
  }
  return fmt::format("Google ({})", core::first_chars(account.sub, 6));
}

models::ManagedAuthAccount to_managed_account(const AccountData& account,
                                              const std::optional<std::string>& default_id) {
  models::ManagedAuthAccount m;
  m.id = account.sub;
  m.provider = std::string(models::kAuthAgyOAuth);
  m.login = account_label(account);
  m.authenticated_at = account.authenticated_at;
  m.is_default = models::is_default_account(account.sub, default_id);
  m.github_domain = std::string(models::kAgyAccountDomain);
  m.requires_reauth = account.requires_reauth;
  return m;
}

}  // namespace tallowby::services::accounts::agy_account

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::agy_account::AccountData);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::agy_account::StoreFile);
