#include "commands/deeplink.hpp"

#include <fmt/format.h>

#include "commands/frame.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "services/deeplink/icon_fetch.hpp"
#include "services/deeplink/merge.hpp"
#include "services/deeplink/parse.hpp"
#include "services/deeplink/provider.hpp"

namespace tallowby::commands {

namespace {

constexpr std::string_view kTarget = "tallowby_lib::commands::deeplink";
constexpr std::string_view kIconTarget = "tallowby_lib::deeplink::icon_fetch";
constexpr std::string_view kImportFailed = "导入深链接失败: {}";

// The optional text in the debug form of the log lines: None, or Some("...") escaped.
std::string debug_name(const std::optional<std::string>& name) {
  return name ? fmt::format("Some({:?})", core::redact_link_secrets(*name)) : std::string("None");
}

}  // namespace

Result<std::optional<services::deeplink::PendingDeepLink>> peek_pending_deeplink(
    std::shared_ptr<PendingDeepLinkSlot> slot) {
  return slot->peek();
}

Status ack_pending_deeplink(std::shared_ptr<PendingDeepLinkSlot> slot, std::uint64_t id) {
  slot->ack(id);
  return {};
}

Result<models::DeepLinkImportRequest> merge_deeplink_config(models::DeepLinkImportRequest request) {
  TRY_VOID(services::deeplink::check_link_field_sizes(request));
  TLOG_INFO(kTarget, "Merging config for deep link request: {}", debug_name(request.name));
  auto merged = services::deeplink::merge_deeplink_config_into_request(request);
  if (!merged) {
    return fail(core::redact_link_secrets(std::move(merged.error())));
  }
  return merged;
}

awaitable<Result<json::Value>> import_from_deeplink_unified(
    std::shared_ptr<services::AppContext> state, std::shared_ptr<PendingDeepLinkSlot> slot,
    models::DeepLinkImportRequest request) {
  TLOG_INFO(kTarget, "Importing {} resource from deep link", request.resource);
  const std::string resource = request.resource;
  if (resource != "mcp" && resource != "skill" && resource != "prompt" &&
      resource != "provider") {
    co_return fail(core::redact_link_secrets(
        AppError::message(fmt::format("Unsupported resource type: {}", resource))));
  }
  if (auto sized = services::deeplink::check_link_field_sizes(request); !sized) {
    co_return fail(std::move(sized.error()));
  }
  auto body = runtime::erased_job([state, slot, request = std::move(request),
                                   resource]() -> Result<json::Value> {
    if (resource == "mcp") {
      return import_mcp_from_deeplink(*state, request);
    }
    if (resource == "skill") {
      return import_skill_from_deeplink(*state, request);
    }
    if (resource == "prompt") {
      return import_prompt_from_deeplink(*state, request);
    }
    services::deeplink::ProviderImportEnv env;
    env.script_received = [slot](std::string_view script) {
      return slot->script_received(script);
    };
    const std::string id =
        TRY(services::deeplink::import_provider_from_deeplink(*state, request, env));
    json::Value out = json::Value::object();
    out["type"] = "provider";
    out["id"] = id;
    return out;
  });
  auto imported = co_await worker_body(kImportFailed, std::move(body));
  if (!imported) {
    // An importer's message may echo a value of the request (a repository, an address).
    co_return fail(core::redact_link_secrets(std::move(imported.error())));
  }
  co_return imported;
}

awaitable<Result<std::optional<std::string>>> fetch_deeplink_icon(
    std::shared_ptr<services::AppContext> state, std::string url) {
  const services::deeplink::IconFetchEnv env = services::deeplink::icon_fetch_env(state->endpoints);
  auto body = runtime::erased_job([env, url]() -> std::expected<std::string, std::string> {
    return services::deeplink::fetch_icon_data_url(env, url);
  });
  auto fetched = co_await runtime::blocking(std::move(body));
  std::expected<std::string, std::string> outcome = std::unexpected(std::string("worker failed"));
  if (fetched) {
    outcome = std::move(*fetched);
  } else {
    outcome = std::unexpected(fetched.error().display());
  }
  if (outcome) {
    co_return std::optional<std::string>(std::move(*outcome));
  }
  TLOG_INFO(kIconTarget, "Skipped deep link icon {}: {}", core::link_for_log(url),
            outcome.error());
  co_return std::optional<std::string>();
}

}  // namespace tallowby::commands

TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::peek_pending_deeplink, "pendingDeepLink");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::ack_pending_deeplink, "pendingDeepLink",
                                   "id");
TALLOWBY_INSTANTIATE_INLINE_RUNNER(&tallowby::commands::merge_deeplink_config, "request");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::import_from_deeplink_unified, "state",
                                 "pendingDeepLink", "request");
TALLOWBY_INSTANTIATE_TASK_RUNNER(&tallowby::commands::fetch_deeplink_icon, "state", "url");
