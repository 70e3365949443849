/*
 * Collects display labels and default accounts for the tray from the account stores.
 * load_tray_account_labels reads each store separately, so one that cannot be read leaves only its
 * own part empty, and hands it to the matching snapshot function. The account_label overloads then
 * look up an id in the result. Blank labels may enter the maps, since the lookup is where they are
 * filtered out.
 */
#include "services/tray/account_labels.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/unicode.hpp"
#include "models/signin_centre_records.hpp"
#include "services/accounts/agy/state.hpp"
#include "services/accounts/claude/dirs.hpp"
#include "services/accounts/codex_oauth/manager.hpp"
#include "services/accounts/copilot/store.hpp"
#include "services/accounts/xai_oauth/manager.hpp"

namespace tallowby::services::tray {

namespace {

// The store as it is on disk, or none; the tray only looks, so a broken file stays where it is
// for its owner to deal with.
template <class T>
std::optional<T> peek_store(const std::filesystem::path& path) {
  // A read failure and a parse failure both end as nullopt, so callers cannot tell a missing store
  // from an invalid one.
  auto text = core::fs::read_file_bytes(path);
  if (!text) return std::nullopt;
  auto parsed = models::from_text<T>(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Drops a stored default whose account is no longer in the store, which lets the callers choose a
// fallback.
template <class Accounts>
std::optional<std::string> held_default(const Accounts& accounts,
                                        const std::optional<std::string>& stored) {
  if (stored && accounts.contains(*stored)) return stored;
  return std::nullopt;
}

// A non-empty email wins over the organisation name. An account with neither gets no entry, so
// looking it up later gives no label.
std::map<std::string, std::string> claude_labels(const std::filesystem::path& config_dir) {
  std::map<std::string, std::string> out;
  const auto loaded = accounts::claude::load_claude_account_store(config_dir);
  for (const auto& [id, account] : loaded.store.accounts) {
    if (account.email && !account.email->empty()) {
      out[id] = *account.email;
    } else if (account.org_name) {
      out[id] = *account.org_name;
    }
  }
  return out;
}

}  // namespace

AccountLabelSnapshot codex_label_snapshot(const models::CodexOAuthStore& store) {
  AccountLabelSnapshot out;
  for (const auto& [id, account] : store.accounts) {
    out.labels[id] = accounts::codex_oauth::codex_account_summary(account).login;
  }
  out.default_account_id = held_default(store.accounts, store.default_account_id);
  // Reached when no default is stored or the stored one is gone.
  if (!out.default_account_id) {
    out.default_account_id = accounts::codex_oauth::latest_codex_account_id(store.accounts);
  }
  return out;
}

AccountLabelSnapshot copilot_label_snapshot(const accounts::copilot::CopilotAuthStore& store) {
  AccountLabelSnapshot out;
  // Returns before reading accounts or default, so an older store yields no fallback account
  // either.
  if (store.version < 2) return out;
  for (const auto& [id, account] : store.accounts) out.labels[id] = account.user.login;
  out.default_account_id = held_default(store.accounts, store.default_account_id);
  if (!out.default_account_id) {
    out.default_account_id = accounts::copilot::latest_copilot_account_id(store.accounts);
  }
  return out;
}

AccountLabelSnapshot xai_label_snapshot(const models::XaiOAuthStore& store) {
  AccountLabelSnapshot out;
  for (const auto& [id, account] : store.accounts) {
    // Only the login of the managed record is used here; the remaining arguments are fillers that
    // this function does not read back.
    out.labels[id] =
        models::managed_xai_account(id, account.login, 0, false, std::nullopt).login;
  }
  // Unlike the other two stores, the stored id goes straight to xai_default_for, which decides
  // both whether to keep it and what replaces it.
  out.default_account_id =
      accounts::xai_oauth::xai_default_for(store.accounts, store.default_account_id);
  return out;
}

// Keyed by sub, with the email preferred over the name. With neither, a sub of "123456789" gives
// "Google (123456)", so the account can still be told apart. Only presence is tested, so an empty
// email is kept here and treated as blank by account_label.
std::map<std::string, std::string> agy_labels(
    const std::vector<accounts::agy_account::AgyAccountSummary>& accounts) {
  std::map<std::string, std::string> out;
  for (const auto& account : accounts) {
    if (account.email) {
      out[account.sub] = *account.email;
    } else if (account.name) {
      out[account.sub] = *account.name;
    } else {
      out[account.sub] = fmt::format("Google ({})", core::first_chars(account.sub, 6));
    }
  }
  return out;
}

TrayAccountLabels load_tray_account_labels(const std::filesystem::path& config_dir,
                                           const accounts::agy_account::AgyAccountSnapshot* agy) {
  TrayAccountLabels out;
  if (auto store = peek_store<models::CodexOAuthStore>(
          config_dir / accounts::codex_oauth::kStoreFileName)) {
    out.codex = codex_label_snapshot(*store);
  }
  if (auto store = peek_store<accounts::copilot::CopilotAuthStore>(
          config_dir / accounts::copilot::kStoreFileName)) {
    out.copilot = copilot_label_snapshot(*store);
  }
  if (auto store =
          peek_store<models::XaiOAuthStore>(config_dir / accounts::xai_oauth::kStoreFileName)) {
    out.xai = xai_label_snapshot(*store);
  }
  out.claude = claude_labels(config_dir);
  if (agy != nullptr) {
    // The accounts are shared with their service, so the lock is held while the labels are copied
    // out. It is taken after the file reads and does not cover that slower work.
    const std::lock_guard lock(agy->mu);
    out.agy = agy_labels(agy->accounts);
  }
  return out;
}

std::optional<std::string> account_label(const AccountLabelSnapshot& snapshot,
                                         const std::optional<std::string>& account_id,
                                         bool fall_back) {
  // The default replaces only a missing id. An id that is given but unknown yields no label, so
  // another account's name is never shown in its place.
  if (!account_id && fall_back) return account_label(snapshot.labels, snapshot.default_account_id);
  return account_label(snapshot.labels, account_id);
}

std::optional<std::string> account_label(const std::map<std::string, std::string>& labels,
                                         const std::optional<std::string>& account_id) {
  if (!account_id) return std::nullopt;
  const auto it = labels.find(*account_id);
  if (it == labels.end()) return std::nullopt;
  // The view points into the map entry, hence the copy into a new string on return.
  const std::string_view label = core::trim_white_space(it->second);
  if (label.empty()) return std::nullopt;
  return std::string(label);
}

}  // namespace tallowby::services::tray
