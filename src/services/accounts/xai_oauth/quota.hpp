#pragma once
// What a signed-in xAI account shows besides the proxy: the models the xAI API offers it and
// the Grok Build quota read with its token, with the Grok CLI's own sign-in first for the Grok
// Build card. Errors are plain texts.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"
#include "models/quota_records.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::accounts::xai_oauth {

class XaiOAuthManager;

inline constexpr std::string_view kXaiQuotaTool = "xai_oauth";
inline constexpr std::string_view kXaiReloginHint = "Please re-login via tallowby.";

struct XaiModel {
  std::string id;
  std::optional<std::string> owned_by;
  friend bool operator==(const XaiModel&, const XaiModel&) = default;
};

// The reply's `data` entries, sorted stably by id in byte order; none when the body is not a
// models reply.
std::optional<std::vector<XaiModel>> parse_xai_models_reply(std::string_view body);
// [{"id", "ownedBy"}] with null for an absent owner.
json::Value xai_models_json(const std::vector<XaiModel>& models);

// The trimmed id when one is given and not blank, else the effective default account.
awaitable<std::optional<std::string>> resolve_xai_account_id(XaiOAuthManager& manager,
                                                             std::optional<std::string> account_id);

awaitable<std::expected<std::vector<XaiModel>, std::string>> get_xai_oauth_models(
    AppContext& ctx, XaiOAuthManager& manager, std::optional<std::string> account_id);

awaitable<std::expected<models::SubscriptionQuota, std::string>> query_grok_quota_via_xai_oauth(
    AppContext& ctx, XaiOAuthManager& manager, std::optional<std::string> account_id,
    bool fetch_plan_name);

// The Grok CLI's own sign-in first; when that quota fails, the signed-in account the CLI's
// login names (tool "grokbuild").
awaitable<std::expected<models::SubscriptionQuota, std::string>> query_grok_quota_with_fallback(
    AppContext& ctx, XaiOAuthManager* manager, bool fetch_plan_name);

// The account quota the command and the tray share: the resolved account (none: nothing to
// cache) and the quota or the failure text.
struct XaiQuotaRun {
  std::optional<std::string> account_id;
  std::expected<models::SubscriptionQuota, std::string> quota;
};
awaitable<XaiQuotaRun> run_xai_oauth_quota(AppContext& ctx, XaiOAuthManager& manager,
                                           std::optional<std::string> account_id);

// Fills the usage roads' Grok slots with this manager (the context's `xai_oauth`).
void bind_xai_usage_services(AppContext& ctx);

}  // namespace tallowby::services::accounts::xai_oauth
