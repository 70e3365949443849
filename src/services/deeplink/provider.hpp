#pragma once
// A confirmed provider link turned into a card: the request merged with its configuration and
// checked again, the card built by its tool's builder with the link's metadata, an id given,
// the card stored through the provider service (applied when the link asks), the extra
// endpoints recorded and, for a switched tool, the card made current.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/service_endpoints.hpp"
#include "models/provider.hpp"
#include "services/deeplink/formats.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::services::deeplink {

inline constexpr std::string_view kProviderLogTarget = "tallowby_lib::deeplink::provider";

// What the import asks of the intake.
struct ProviderImportEnv {
  // Whether this usage script (its Base64 text as the link carried it) came with a link the
  // program received and showed the user.
  std::function<bool(std::string_view usage_script)> script_received;
};

Result<std::string> import_provider_from_deeplink(AppContext& context,
                                                  const DeepLinkImportRequest& request,
                                                  const ProviderImportEnv& env);

// The card of a merged request, without an id.
Result<models::Provider> build_provider_from_deeplink(const core::ServiceEndpoints& endpoints,
                                                      AppType tool,
                                                      const DeepLinkImportRequest& request);
Status attach_link_meta(const core::ServiceEndpoints& endpoints, AppType tool,
                        const DeepLinkImportRequest& request, std::optional<LinkApiFormat> format,
                        models::Provider& record);
Result<std::optional<models::UsageScript>> link_usage_script(
    const core::ServiceEndpoints& endpoints, AppType tool, const DeepLinkImportRequest& request);
std::optional<std::string> link_usage_api_key(const DeepLinkImportRequest& request);
std::optional<std::string> link_usage_base_url(const DeepLinkImportRequest& request);
std::map<std::string, models::ClaudeDesktopModelRoute> claude_desktop_fixed_routes(
    const DeepLinkImportRequest& request, const std::string& first_model);

// Ids of new cards.
std::string link_slug(std::string_view name);
std::string link_name_key(std::string_view name);
std::string random_hex32();
// A free Copilot CLI key: the slug, then the slug with "-2" ... "-999", then a random suffix.
Result<std::string> copilot_link_provider_id(
    std::string_view name, const std::function<Result<bool>(const std::string&)>& taken);
void prefix_kimi_model_keys(json::Value& settings_config, std::string_view id);

}  // namespace tallowby::services::deeplink
