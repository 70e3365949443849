#include "services/accounts/workbuddy_account_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "models/base64_text.hpp"
#include "models/record_impl.hpp"
#include "settings/app_paths.hpp"

namespace tallowby::services::accounts::workbuddy_account {

namespace {

constexpr auto kNotEmpty = [](const auto& c) { return !c.empty(); };

void normalise_dismissed(std::vector<std::string>& d) {
  std::sort(d.begin(), d.end());
  d.erase(std::unique(d.begin(), d.end()), d.end());
}

AppError damaged(std::string_view what) {
  return AppError::message(fmt::format("WorkBuddy 账号副本已损坏: {}", what));
}

Result<std::string> decode(std::string_view what, const std::string& text) {
  auto bytes = models::base64_decode(text);
  if (!bytes) {
    return fail(damaged(fmt::format("{}: invalid base64", what)));
  }
  return std::move(*bytes);
}

}  // namespace

const models::RecordDesc<Bundle>& record_desc(models::Tag<Bundle>) {
  static const auto d = models::record<Bundle>("Bundle")
                            .field("info", &Bundle::info)
                            .field("observations", &Bundle::observations, models::UseDefault{},
                                   models::WriteIf{kNotEmpty})
                            .field("keyblob", &Bundle::keyblob, models::DefaultNone{});
  return d;
}

const models::RecordDesc<AccountData>& record_desc(models::Tag<AccountData>) {
  using A = AccountData;
  static const auto d = models::record<A>("AccountData")
                            .field("id", &A::id)
                            .field("kind", &A::kind)
                            .field("nickname", &A::nickname)
                            .field("plan", &A::plan)
                            .field("expires_at", &A::expires_at)
                            .field("refresh_expires_at", &A::refresh_expires_at)
                            .field("bundle", &A::bundle)
                            .field("added_at", &A::added_at)
                            .field("captured_at", &A::captured_at)
                            .field("quota", &A::quota, models::DefaultNone{});
  return d;
}

const models::RecordDesc<StoreFile>& record_desc(models::Tag<StoreFile>) {
  using S = StoreFile;
  static const auto d =
      dismissal_store_record<S>().after_read([](S& s) -> std::optional<std::string> {
        normalise_dismissed(s.dismissed);
        return std::nullopt;
      });
  return d;
}

std::filesystem::path store_path() { return settings::app_config_dir() / kStoreFileName; }

LoadedStore<StoreFile> load_store(platform::CredentialStore& keys,
                                  const std::filesystem::path& path) {
  return load_sealed_account_store<StoreFile>(keys, path, kLogTag, &AccountData::bundle,
                                              "登录副本");
}

Status save_store(platform::CredentialStore& keys, const std::filesystem::path& path,
                  StoreFileState loaded_state, const StoreFile& store) {
  StoreFile copy = store;
  normalise_dismissed(copy.dismissed);
  return save_sealed_account_store(keys, path, loaded_state, std::move(copy), &AccountData::bundle);
}

bool is_observation_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "workbuddy-desktop.info.";
  constexpr std::string_view kSuffix = ".observation.json";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

Result<DecodedBundle> decode_bundle(const Bundle& bundle) {
  DecodedBundle out;
  out.info = TRY(decode("workbuddy-desktop.info", bundle.info));
  for (const auto& [name, text] : bundle.observations) {
    // A stored name that could leave the folder is never used as a file name.
    if (!is_observation_file_name(name)) {
      return fail(damaged(fmt::format("invalid observation file name {}", name)));
    }
    out.observations.emplace(name, TRY(decode(name, text)));
  }
  if (bundle.keyblob) {
    out.keyblob = TRY(decode("keyblob", *bundle.keyblob));
  }
  return out;
}

void store_capture(StoreFile& store, Capture capture, std::int64_t now_secs) {
  std::erase(store.dismissed, capture.id);
  auto it = store.accounts.find(capture.id);
  if (it == store.accounts.end()) {
    AccountData a;
    a.id = capture.id;
    a.kind = std::move(capture.kind);
    a.nickname = std::move(capture.nickname);
    a.plan = std::move(capture.plan);
    a.expires_at = capture.expires_at;
    a.refresh_expires_at = capture.refresh_expires_at;
    a.bundle = Sealed<Bundle>(std::move(capture.bundle));
    a.added_at = now_secs;
    a.captured_at = now_secs;
    store.accounts.emplace(std::move(capture.id), std::move(a));
    return;
  }
  AccountData& a = it->second;
  a.bundle = Sealed<Bundle>(std::move(capture.bundle));
  a.expires_at = capture.expires_at;
  a.refresh_expires_at = capture.refresh_expires_at;
  a.captured_at = now_secs;
  if (capture.kind) {
    a.kind = std::move(capture.kind);
  }
  if (capture.nickname) {
    a.nickname = std::move(capture.nickname);
  }
  if (capture.plan) {
    a.plan = std::move(capture.plan);
  }
}

bool remove_account(StoreFile& store, std::string_view id) {
  if (!dismiss_account(store, id)) {
    return false;
  }
  normalise_dismissed(store.dismissed);
  return true;
}

models::ManagedAuthAccount to_managed_account(const AccountData& account,
                                              const std::optional<std::string>& default_id) {
  models::ManagedAuthAccount m;
  m.id = account.id;
  m.provider = std::string(models::kAuthWorkbuddyAccount);
  m.login = account.nickname ? *account.nickname : account.id;
  m.authenticated_at = account.added_at;
  m.is_default = models::is_default_account(account.id, default_id);
  m.github_domain = std::string(models::kWorkbuddyAccountDomain);
  m.requires_reauth = false;
  // The account's type is the more specific description; the edition stands in without it.
  m.account_kind = account.kind ? account.kind : account.plan;
  return m;
}

}  // namespace tallowby::services::accounts::workbuddy_account

TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::workbuddy_account::Bundle);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::workbuddy_account::AccountData);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::services::accounts::workbuddy_account::StoreFile);
