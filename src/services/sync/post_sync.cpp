/*
 * Refreshes, one step after another, what the program derives from its stored data, so the new
 * data must be in place before the call. A failed step adds a "label: text" entry to a list and
 * the next one still runs; the entries are joined into one error at the end.
 */
#include "services/sync/post_sync.hpp"

#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/log_config.hpp"
#include "database/dao/settings_keys.hpp"
#include "proxy/outbound_clients.hpp"
#include "services/app_context.hpp"
#include "services/pricing/model_pricing.hpp"
#include "services/prompts/prompt_service.hpp"
#include "services/provider/live.hpp"
#include "services/provider/usage_cache.hpp"
#include "settings/settings_store.hpp"

namespace tallowby::services::sync {

Status run_post_operation_sync(AppContext& ctx) {
  std::vector<std::string> failures;
  auto note = [&failures](std::string_view label, const Status& st) {
    if (!st) {
      failures.push_back(std::string(label) + ": " + st.error().display());
    }
  };
  note("live configuration", provider::sync_current_to_live(ctx));
  // The caller holds `sync_lock`: the projection must not wait for it.
  note("prompts", prompts::project_enabled_prompts_all({.db = ctx.db, .sync_lock = nullptr}));
  auto priced = pricing::sync_model_pricing_from_file(ctx.db, pricing::model_pricing_file_path());
  // Success carries a value that isn't needed here, so the result is reduced to a plain Status for
  // `note`.
  note("model pricing", priced ? Status{} : Status(fail(std::move(priced.error()))));
  note("settings cache", settings::reload_settings());
  auto log_config = database::dao::get_log_config(ctx.db);
  if (log_config) {
    log::set_max_level(core::log_level_filter(*log_config));
  } else {
    // An unreadable setting leaves the log at Info, not at the level of the replaced data, and is
    // still reported.
    log::set_max_level(log::Level::Info);
    note("runtime log level", fail(std::move(log_config.error())));
  }
  // The client set and the usage cache are optional in the context; a null one skips its step
  // without counting as a failure.
  if (ctx.outbound) {
    auto proxied = ctx.outbound->reapply_stored_global_proxy(ctx.db);
    if (!proxied) {
      failures.push_back("global proxy: " + proxied.error());
    }
  }
  if (ctx.usage_cache) {
    ctx.usage_cache->clear_usage_cache();
  }
  if (failures.empty()) {
    return {};
  }
  std::string text = "部分导入后同步失败: ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    text += (i == 0 ? "" : "; ") + failures[i];
  }
  return fail(AppError::message(std::move(text)));
}

}  // namespace tallowby::services::sync
