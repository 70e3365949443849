#include "services/accounts/codebuddy_account_store.hpp"

#include "core/unicode.hpp"
#include "models/base64_text.hpp"
#include "models/record_impl.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::services::accounts::codebuddy_account {

namespace {

constexpr const char* kContentKeys[] = {"raw", "raw_base64"};

// Seals (or unseals) the content members of the stash entries in place. An entry whose member
// cannot be unsealed keeps its sealed text and so never matches a new sign-in.
Status seal_entries(platform::CredentialStore& keys, std::vector<json::Value>& entries) {
  for (auto& e : entries) {
    if (!e.is_object()) {
      continue;
    }
    for (const char* key : kContentKeys) {
      auto it = e.find(key);
      if (it != e.end() && it->is_string() && !is_sealed_text(it->get_ref<const std::string&>())) {
        *it = TRY(seal_text(keys, it->get_ref<const std::string&>()));
      }
    }
  }
  return {};
}

void unseal_entries(platform::CredentialStore& keys, std::vector<json::Value>& entries) {
  for (auto& e : entries) {
    if (!e.is_object()) {
      continue;
    }
    for (const char* key : kContentKeys) {
      auto it = e.find(key);
      if (it != e.end() && it->is_string() && is_sealed_text(it->get_ref<const std::string&>())) {
        if (auto plain = unseal_text(keys, it->get_ref<const std::string&>())) {
          *it = std::move(*plain);
        }
      }
    }
  }
}

}  // namespace

const models::RecordDesc<AccountData>& record_desc(models::Tag<AccountData>) {
  using A = AccountData;
  static const auto d = models::record<A>("AccountData")
                            .field("uid", &A::uid)
                            .field("domain", &A::domain)
                            .field("nickname", &A::nickname)
                            .field("refresh_expires_at", &A::refresh_expires_at)
                            .field("raw", &A::raw)
                            .field("authenticated_at", &A::authenticated_at);
  return d;
}

const models::RecordDesc<StoreFile>& record_desc(models::Tag<StoreFile>) {
  static const auto d = models::record<StoreFile>("StoreFile")
                            .field("version", &StoreFile::version, models::UseDefault{})
                            .field("accounts", &StoreFile::accounts, models::UseDefault{});
  return d;
}

const models::RecordDesc<StashFile>& record_desc(models::Tag<StashFile>) {
  static const auto d = models::record<StashFile>("StashFile")
                            .field("entries", &StashFile::entries, models::UseDefault{});
  return d;
}

std::filesystem::path store_path() { return settings::app_config_dir() / kStoreFileName; }
std::filesystem::path stash_path() { return settings::app_config_dir() / kStashFileName; }

LoadedStore<StoreFile> load_store(platform::CredentialStore& keys,
                                  const std::filesystem::path& path) {
  return load_sealed_account_store<StoreFile>(keys, path, kLogTag, &AccountData::raw,
                                              "登录文件副本");
}

Status save_store(platform::CredentialStore& keys, const std::filesystem::path& path,
                  StoreFileState loaded_state, const StoreFile& store) {
  return save_sealed_account_store(keys, path, loaded_state, store, &AccountData::raw);
}

std::string account_key(std::string_view uid, const std::optional<std::string>& domain) {
  std::string key(uid);
  key += '@';
  if (domain) {
    key += *domain;
  }
  return key;
}

bool apply_capture(StoreFile& store, Capture capture, bool add, std::int64_t now_secs) {
  const std::string key = account_key(capture.uid, capture.domain);
  auto it = store.accounts.find(key);
  const bool has_nickname = capture.nickname && !capture.nickname->empty();
  if (it != store.accounts.end()) {
    AccountData& a = it->second;
    bool changed = false;
    if (!a.raw.plain || *a.raw.plain != capture.raw) {
      a.raw = Sealed<std::string>(std::move(capture.raw));
      a.refresh_expires_at = capture.refresh_expires_at;
      changed = true;
    }
    if (has_nickname && a.nickname != capture.nickname) {
      a.nickname = std::move(capture.nickname);
      changed = true;
    }
    return changed;
  }
  if (!add) {
    return false;
  }
  AccountData a;
  a.uid = std::move(capture.uid);
  a.domain = std::move(capture.domain);
  if (has_nickname) {
    a.nickname = std::move(capture.nickname);
  }
  a.refresh_expires_at = capture.refresh_expires_at;
  a.raw = Sealed<std::string>(std::move(capture.raw));
  a.authenticated_at = now_secs;
  store.accounts.emplace(key, std::move(a));
  return true;
}

LoadedStore<StashFile> load_stash(platform::CredentialStore& keys,
                                  const std::filesystem::path& path) {
  auto loaded = load_account_store<StashFile>(path, kLogTag);
  unseal_entries(keys, loaded.store.entries);
  return loaded;
}

Status stash_login(platform::CredentialStore& keys, const std::filesystem::path& path,
                   std::string_view bytes, std::int64_t now_millis) {
  if (bytes.empty()) {
    return {};
  }
  const bool text = core::is_valid_utf8(bytes);
  const char* member = text ? "raw" : "raw_base64";
  const std::string content = text ? std::string(bytes) : models::base64_encode(bytes);

  auto loaded = load_stash(keys, path);
  for (const auto& e : loaded.store.entries) {
    if (!e.is_object()) {
      continue;
    }
    auto it = e.find(member);
    if (it != e.end() && it->is_string() && it->get_ref<const std::string&>() == content) {
      return {};
    }
  }
  json::Value entry = json::Value::object();
  entry[member] = content;
  entry["saved_at"] = now_millis;
  auto& entries = loaded.store.entries;
  entries.push_back(std::move(entry));
  if (entries.size() > kStashLimit) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kStashLimit));
  }
  TRY_VOID(seal_entries(keys, entries));
  return save_account_store_text(path, loaded.state, models::to_pretty(loaded.store));
}

models::ManagedAuthAccount to_managed_account(const std::string& key, const AccountData& account,
                                              std::string label, bool requires_reauth,
                                              const std::optional<std::string>& default_id) {
  models::ManagedAuthAccount m;
  m.id = key;
  m.provider = std::string(models::kAuthCodebuddyOAuth);
  m.login = std::move(label);
  m.authenticated_at = account.authenticated_at;
  m.is_default = models::is_default_account(key, default_id);
  m.github_domain = account.domain.value_or("");
  m.requires_reauth = requires_reauth;
  return m;
}

}  // namespace tallowby::services::accounts::codebuddy_account

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::codebuddy_account::AccountData);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::codebuddy_account::StoreFile);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::codebuddy_account::StashFile);
