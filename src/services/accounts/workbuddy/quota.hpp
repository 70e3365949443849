#pragma once
// The WorkBuddy quota command's body: the stored quota of an account, served for 300 s after
// its query, and a fresh one read through WorkBuddy's local interface while the account is
// WorkBuddy's current sign-in; it is then kept as the account's last quota.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/account_records.hpp"
#include "services/accounts/workbuddy/account.hpp"

namespace tallowby::services::accounts::workbuddy {

inline constexpr std::int64_t kQuotaReuseMs = 299'999;

struct WorkbuddyQuotaContext {
  std::optional<models::WorkBuddyQuotaSnapshot> stored;
  bool current = false;
  bool running = false;
  bool enterprise = false;
  std::filesystem::path discovery;
};

struct WorkbuddyQuotaResult {
  std::optional<models::WorkBuddyQuotaSnapshot> snapshot;
  bool current = false;
  std::optional<std::string> unavailable;  // not_running, not_current, not_signed_in, failed
  std::optional<std::string> error;
};
json::Value to_json(const WorkbuddyQuotaResult& result);

Result<WorkbuddyQuotaContext> workbuddy_quota_context(WorkbuddyAccountState& state,
                                                      const std::string& account_id);
struct NoDiscovery {};
// The endpoint and ticket, nothing (no usable file), or an error text.
std::variant<WbipcEndpoint, NoDiscovery, std::string> read_wbipc_discovery(
    const std::filesystem::path& path);
Result<bool> record_workbuddy_quota(WorkbuddyAccountState& state, const std::string& account_id,
                                    const models::WorkBuddyQuotaSnapshot& snapshot);
// Blocking: runs on a worker.
Result<WorkbuddyQuotaResult> workbuddy_account_quota(WorkbuddyAccountState& state,
                                                     const std::string& account_id, bool force);

}  // namespace tallowby::services::accounts::workbuddy
