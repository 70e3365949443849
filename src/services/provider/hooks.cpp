#include "services/provider/hooks.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "models/provider.hpp"
#include "services/omo/omo_config.hpp"
#include "services/accounts/agy_account_state.hpp"
#include "services/accounts/kimi/store.hpp"
#include "services/provider/kimi_accounts.hpp"
#include "services/provider/claude_official.hpp"
#include "services/provider/service_internal.hpp"
#include "tools/codex/history/state_db.hpp"

namespace tallowby::services::provider {

namespace {

std::string missing(std::string_view operation, models::AppType app) {
  return fmt::format("{} is not available for {}", operation, models::app_type_id(app));
}

// The MCP projection has nothing to write for these tools, and the skill projection nothing
// for the tools without a skills folder.
bool takes_mcp_servers(models::AppType app) {
  return app != models::AppType::OpenClaw && app != models::AppType::ClaudeDesktop;
}
bool takes_skills(models::AppType app) {
  using models::AppType;
  return app != AppType::ClaudeDesktop && app != AppType::OpenClaw && app != AppType::Pi &&
         app != AppType::Omp;
}

template <class F>
void fill(F& slot, F fallback) {
  if (!slot) {
    slot = std::move(fallback);
  }
}

}  // namespace

std::string_view route_kind_name(RouteSwitchOutcome::Kind kind) {
  switch (kind) {
    case RouteSwitchOutcome::Kind::Remembered:
      return "remembered";
    case RouteSwitchOutcome::Kind::Route:
      return "route";
    case RouteSwitchOutcome::Kind::Stack:
      return "stack";
  }
  return "route";
}

ServiceHooks default_service_hooks() { return with_defaults(ServiceHooks{}); }

ServiceHooks with_defaults(ServiceHooks h) {
  fill(h.switch_route,
       {[](models::AppType app,
           const models::Provider&) -> std::expected<RouteSwitchOutcome, std::string> {
         return std::unexpected(missing("proxy route switching", app));
       }});
  fill(h.refresh_route, {[](models::AppType app, const models::Provider&) {
         return std::optional<std::string>(missing("proxy route refresh", app));
       }});
  fill(h.remove_stack_member, {[](models::AppType app, const std::string&) {
         return std::optional<std::string>(missing("stack member removal", app));
       }});
  // Start-up binds the MCP projection to the MCP server service; a context without it, and the
  // skill projection until the skill service exists, refuse. Callers whose own operation must not
  // fail for it (a switch, a save) log the refusal and go on.
  fill(h.reproject_mcp, {[](models::AppType app) -> Status {
         if (!takes_mcp_servers(app)) {
           return {};
         }
         return fail(AppError::message(missing("MCP server projection", app)));
       }});
  fill(h.sync_all_mcp, {[]() -> Status {
         return fail(AppError::message("MCP server projection is not available"));
       }});
  fill(h.project_skills, {[](models::AppType app) -> Status {
         if (!takes_skills(app)) {
           return {};
         }
         return fail(AppError::message(missing("skill projection", app)));
       }});
  if (!h.claude_accounts) {
    h.claude_accounts = std::make_shared<ClaudeAccountService>();
  }
  *h.claude_accounts = with_defaults(std::move(*h.claude_accounts));
  fill(h.claude_signin_switch,
       {[accounts = h.claude_accounts](
            const models::Provider& provider) -> Result<std::optional<PendingClaudeLogin>> {
         return switch_claude_official_login(*accounts, provider);
       }});
  fill(h.claude_signin_finish,
       {[accounts = h.claude_accounts](const std::optional<PendingClaudeLogin>& change,
                                       bool write_succeeded) -> Status {
         finish_claude_account_switch(*accounts, change, write_succeeded);
         return {};
       }});
  fill(h.omo_write, {[](const models::Provider& provider) -> Status {
         return omo::write_omo_config_for_provider(
             provider, omo::omo_variant(provider.category.value_or("omo")));
       }});
  fill(h.omo_remove, {[](std::string_view category) -> Status {
         return omo::write_omo_config(omo::omo_variant(category));
       }});
  // The roll-back needs the database; the application context fills it (app_context.cpp).
  fill(h.omo_restore_logged, {[](std::string_view category) {
         TLOG_WARN("tallowby_lib::services::omo",
                   "OMO configuration restore has no database here ({})", category);
       }});
  // A card with its own key needs no sign-in and leaves no credentials.
  fill(h.kimi_ensure_signed_in, {[](const json::Value& settings) -> Status {
         return ensure_kimi_account_signed_in(settings, current_kimi_code_home());
       }});
  fill(h.kimi_cleanup_credentials,
       {[](const std::string& id, const json::Value& settings) -> std::optional<std::string> {
         return cleanup_kimi_card_credentials(id, settings, current_kimi_code_home(),
                                              accounts::kimi::resolve_kimi_accounts_path({}));
       }});
  fill(h.count_codex_threads, {[](const std::filesystem::path& codex_dir,
                                  std::string_view config_text, std::string_view bucket) {
         return tools::codex::history::count_codex_threads_for_provider(
             codex_dir, config_text, bucket, core::get_home_dir());
       }});
  if (!h.agy_accounts) {
    h.agy_accounts = accounts::make_minimal_agy_account_state();
  }
  return h;
}

}  // namespace tallowby::services::provider
