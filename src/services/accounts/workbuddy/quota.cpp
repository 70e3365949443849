#include "services/accounts/workbuddy/quota.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json_expiry.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace tallowby::services::accounts::workbuddy {

namespace {

constexpr std::string_view kQuotaLog = "tallowby_lib::services::workbuddy_account::quota";

WorkbuddyQuotaResult answer(const WorkbuddyQuotaContext& ctx, bool current,
                            std::optional<std::string> reason,
                            std::optional<std::string> error = std::nullopt) {
  return WorkbuddyQuotaResult{ctx.stored, current, std::move(reason), std::move(error)};
}

}  // namespace

json::Value to_json(const WorkbuddyQuotaResult& r) {
  json::Value v = json::Value::object();
  v["snapshot"] = r.snapshot ? models::to_value(*r.snapshot) : json::Value(nullptr);
  v["current"] = r.current;
  v["unavailable"] = r.unavailable ? json::Value(*r.unavailable) : json::Value(nullptr);
  v["error"] = r.error ? json::Value(*r.error) : json::Value(nullptr);
  return v;
}

Result<WorkbuddyQuotaContext> workbuddy_quota_context(WorkbuddyAccountState& state,
                                                      const std::string& account_id) {
  auto listing = TRY(list_workbuddy_accounts(state));
  WorkbuddyQuotaContext ctx;
  ctx.discovery = state.paths.discovery;
  {
    std::lock_guard guard(state.store_mutex);
    auto it = state.store.accounts.find(account_id);
    if (it == state.store.accounts.end()) {
      return fail(AppError::message(fmt::format("找不到这个 WorkBuddy 账号: {}", account_id)));
    }
    ctx.stored = it->second.quota;
  }
  ctx.current = listing.current == account_id;
  if (ctx.current) {
    ctx.running = state.running_probe && state.running_probe();
    if (auto account = read_workbuddy_sign_in_account(state)) {
      ctx.enterprise = json_text_value(json::find_member(*account, "enterpriseId")).has_value();
    }
  }
  return ctx;
}

std::variant<WbipcEndpoint, NoDiscovery, std::string> read_wbipc_discovery(
    const std::filesystem::path& path) {
  auto bytes = core::fs::read_file_bytes(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      return NoDiscovery{};
    }
    return fmt::format("读不了 WBIPC 发现文件: {}", bytes.error().message());
  }
  auto parsed = json::parse(*bytes);
  if (!parsed) {
    return std::string("WBIPC 发现文件格式不对");
  }
  const std::string* endpoint = parsed->is_object() ? json::find_string(*parsed, "endpoint") : nullptr;
  const std::string* ticket = parsed->is_object() ? json::find_string(*parsed, "ticket") : nullptr;
  if (endpoint == nullptr || ticket == nullptr || core::trim_white_space(*endpoint).empty() ||
      core::trim_white_space(*ticket).empty()) {
    return NoDiscovery{};
  }
  return WbipcEndpoint{std::string(core::trim_white_space(*endpoint)),
                       std::string(core::trim_white_space(*ticket))};
}

Result<bool> record_workbuddy_quota(WorkbuddyAccountState& state, const std::string& account_id,
                                    const models::WorkBuddyQuotaSnapshot& snapshot) {
  std::lock_guard guard(state.store_mutex);
  auto captured = capture_workbuddy_sign_in(state);
  if (!captured) {
    return false;
  }
  auto* r = std::get_if<RecognizedSignIn>(&*captured);
  auto it = state.store.accounts.find(account_id);
  if (r == nullptr || r->identity.id != account_id || it == state.store.accounts.end()) {
    return false;
  }
  it->second.quota = snapshot;
  TRY_VOID(save_workbuddy_accounts(state));
  return true;
}

Result<WorkbuddyQuotaResult> workbuddy_account_quota(WorkbuddyAccountState& state,
                                                     const std::string& account_id, bool force) {
  const WorkbuddyQuotaContext ctx = TRY(workbuddy_quota_context(state, account_id));
  if (!ctx.current) {
    return answer(ctx, false, "not_current");
  }
  if (!force && ctx.stored && core::now_unix_millis() - ctx.stored->queried_at <= kQuotaReuseMs) {
    return answer(ctx, true, std::nullopt);
  }
  if (!ctx.running) {
    return answer(ctx, true, "not_running");
  }
  auto discovery = read_wbipc_discovery(ctx.discovery);
  std::string error;
  if (std::holds_alternative<NoDiscovery>(discovery)) {
    return answer(ctx, true, "not_running");
  }
  if (auto* text = std::get_if<std::string>(&discovery)) {
    error = *text;
  } else {
    const auto deadline = std::chrono::steady_clock::now() + state.wbipc_limit;
    auto snapshot = query_quota_via_wbipc(std::get<WbipcEndpoint>(discovery), ctx.enterprise,
                                          state.wbipc_roles, deadline);
    if (snapshot) {
      const bool recorded = TRY(record_workbuddy_quota(state, account_id, *snapshot));
      if (recorded) {
        return WorkbuddyQuotaResult{*snapshot, true, std::nullopt, std::nullopt};
      }
      return answer(ctx, true, "not_current");
    }
    switch (snapshot.error().kind) {
      case WbipcErrorKind::NotRunning:
        return answer(ctx, true, "not_running");
      case WbipcErrorKind::NotSignedIn:
        return answer(ctx, true, "not_signed_in");
      case WbipcErrorKind::Failed:
        error = snapshot.error().message;
        break;
    }
  }
  TLOG_WARN(kQuotaLog, "[WorkBuddyAccount] 经 WorkBuddy 查询额度失败: {}", error);
  return answer(ctx, true, "failed", error);
}

}  // namespace tallowby::services::accounts::workbuddy
