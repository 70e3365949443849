#include "services/accounts/kimi/store.hpp"

#include <algorithm>

#include "core/guarded_write.hpp"
#include "services/accounts/kimi_dismissals.hpp"
#include "models/list_filters.hpp"
#include "models/record_impl.hpp"
#include "services/provider/kimi_accounts.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::services::accounts::kimi {

namespace fs = std::filesystem;

const models::RecordDesc<Identity>& record_desc(models::Tag<Identity>) {
  static const auto d = models::record<Identity>("Identity")
                            .field("user_id", &Identity::user_id)
                            .field("nickname", &Identity::nickname)
                            .field("avatar", &Identity::avatar)
                            .field("token", &Identity::token);
  return d;
}

const models::RecordDesc<KimiAccountsStore>& record_desc(models::Tag<KimiAccountsStore>) {
  static const auto d =
      models::record<KimiAccountsStore>("KimiAccountsStore")
          .field("version", &KimiAccountsStore::version, models::UseDefault{})
          .field("accounts", &KimiAccountsStore::accounts, models::UseDefault{})
          .field("dismissed", &KimiAccountsStore::dismissed, models::UseDefault{});
  return d;
}

fs::path resolve_kimi_accounts_path(const std::optional<fs::path>& explicit_path) {
  if (explicit_path) {
    return *explicit_path;
  }
  return settings::app_config_dir() / std::string(provider::kKimiAccountsFile);
}

LoadedStore<KimiAccountsStore> load_kimi_accounts_store(const fs::path& path) {
  return load_account_store<KimiAccountsStore>(path, kStoreLogTag);
}

Status save_kimi_accounts_store(const fs::path& path, StoreFileState loaded,
                                const KimiAccountsStore& store) {
  return save_account_store_text(path, loaded, models::to_pretty(store));
}

bool is_kimi_account_dismissed(const KimiAccountsStore& store, std::string_view account) {
  if (account != kPrimaryAccount) {
    return false;
  }
  const auto& d = store.dismissed;
  if (std::find(d.begin(), d.end(), kPrimaryAccount) != d.end()) {
    return true;
  }
  auto it = store.accounts.find(std::string(kPrimaryAccount));
  return it != store.accounts.end() && std::find(d.begin(), d.end(), it->second.user_id) != d.end();
}

namespace {

template <class Change>
Status change_store(const fs::path& path, Change change) {
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::KimiAccounts));
  auto loaded = load_kimi_accounts_store(path);
  change(loaded.store);
  return save_kimi_accounts_store(path, loaded.state, loaded.store);
}

}  // namespace

Status record_kimi_sign_in_identity(const fs::path& path, const std::string& account,
                                    const Identity& identity) {
  return change_store(path, [&](KimiAccountsStore& store) {
    if (account == kPrimaryAccount) {
      clear_kimi_dismissals(store.dismissed, identity.user_id);
    }
    store.accounts[account] = identity;
  });
}

Status record_kimi_identity(const fs::path& path, const std::string& account,
                            const Identity& identity) {
  return change_store(path, [&](KimiAccountsStore& store) {
    auto& d = store.dismissed;
    if (account == kPrimaryAccount && std::find(d.begin(), d.end(), kPrimaryAccount) != d.end()) {
      models::drop_managed_kimi_marker(d);
      auto known = store.accounts.find(account);
      const bool other_user =
          known != store.accounts.end() && known->second.user_id != identity.user_id;
      if (!other_user && std::find(d.begin(), d.end(), identity.user_id) == d.end()) {
        d.push_back(identity.user_id);
      }
    }
    store.accounts[account] = identity;
  });
}

Status forget_kimi_account(const fs::path& path, const std::string& account) {
  return change_store(path, [&](KimiAccountsStore& store) { store.accounts.erase(account); });
}

Status dismiss_kimi_account(const fs::path& path, const std::string& value) {
  return change_store(path, [&](KimiAccountsStore& store) {
    if (std::find(store.dismissed.begin(), store.dismissed.end(), value) == store.dismissed.end()) {
      store.dismissed.push_back(value);
    }
  });
}

}  // namespace tallowby::services::accounts::kimi

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::kimi::Identity);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::kimi::KimiAccountsStore);
