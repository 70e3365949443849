#include "services/provider/hooks.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "models/provider.hpp"
#include "services/accounts/agy_account_state.hpp"
#include "tools/codex/history/state_db.hpp"

namespace tallowby::services::provider {

namespace {

std::string missing(std::string_view operation, models::AppType app) {
  return fmt::format("{} is not available for {}", operation, models::app_type_id(app));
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

ServiceHooks default_service_hooks() { return with_defaults({}); }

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
  fill(h.reproject_mcp, {[](models::AppType) -> Status { return {}; }});
  fill(h.project_skills, {[](models::AppType) -> Status { return {}; }});
  fill(h.claude_signin_switch,
       {[](const models::Provider&) -> Result<std::optional<PendingClaudeLogin>> {
         return std::optional<PendingClaudeLogin>();
       }});
  fill(h.claude_signin_write, {[](const PendingClaudeLogin&) -> Status {
         return fail(AppError::message("Claude sign-in switching is not available"));
       }});
  fill(h.claude_signin_finish,
       {[](const std::optional<PendingClaudeLogin>&, bool) -> Status { return {}; }});
  fill(h.omo_write, {[](const models::Provider&) -> Status {
         return fail(AppError::message("OMO configuration writing is not available"));
       }});
  fill(h.omo_remove, {[](std::string_view) -> Status { return {}; }});
  fill(h.kimi_ensure_signed_in, {[](const json::Value&) -> Status { return {}; }});
  fill(h.kimi_cleanup_credentials,
       {[](const std::string&, const json::Value&) { return std::optional<std::string>(); }});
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
