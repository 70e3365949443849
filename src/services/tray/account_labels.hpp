#pragma once
// The labels of the signed-in accounts a tray provider entry may show as its detail line, read
// once per menu from the account stores in the configuration folder (and, for Antigravity, from
// the account service's in-memory copy), with each store's default account.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/signin_records.hpp"

namespace tallowby::services::accounts::agy_account {
struct AgyAccountSnapshot;
struct AgyAccountSummary;
}  // namespace tallowby::services::accounts::agy_account

namespace tallowby::services::accounts::copilot {
struct CopilotAuthStore;
}

namespace tallowby::services::tray {

// One store's labels by account id, and the account used when a card names none.
struct AccountLabelSnapshot {
  std::map<std::string, std::string> labels;
  std::optional<std::string> default_account_id;
};

struct TrayAccountLabels {
  AccountLabelSnapshot codex;
  AccountLabelSnapshot copilot;
  AccountLabelSnapshot xai;
  std::map<std::string, std::string> claude;
  std::map<std::string, std::string> agy;
};

// The stored default when the store holds it, else the newest sign-in (ties to the smaller id).
AccountLabelSnapshot codex_label_snapshot(const models::CodexOAuthStore& store);
// Only a multi-account store (version 2 on) counts; the older single-token file gives none.
AccountLabelSnapshot copilot_label_snapshot(const accounts::copilot::CopilotAuthStore& store);
// The default is the stored one when it is usable, else the newest usable account.
AccountLabelSnapshot xai_label_snapshot(const models::XaiOAuthStore& store);
std::map<std::string, std::string> agy_labels(
    const std::vector<accounts::agy_account::AgyAccountSummary>& accounts);

// Never fails: a missing, unreadable or invalid store gives an empty snapshot, and nothing is
// written or moved. `agy` is the Antigravity account service's copy; none gives no labels.
TrayAccountLabels load_tray_account_labels(const std::filesystem::path& config_dir,
                                           const accounts::agy_account::AgyAccountSnapshot* agy);

// The label of `account_id`, or with none and `fall_back` of the snapshot's default, trimmed;
// none when there is no id, no such account or the label is blank.
std::optional<std::string> account_label(const AccountLabelSnapshot& snapshot,
                                         const std::optional<std::string>& account_id,
                                         bool fall_back);
// The trimmed label of `account_id` in `labels`; none for no id, no entry or a blank label.
std::optional<std::string> account_label(const std::map<std::string, std::string>& labels,
                                         const std::optional<std::string>& account_id);

}  // namespace tallowby::services::tray
