/*
 * Finds which of a tool's provider ids its own configuration holds, by one of three ways chosen by
 * tool. OpenCode's cards are matched against its live file and, for two categories, against the
 * database. Six other tools give the keys of the object their reader returns, and the remaining
 * tools go by a flag on each card. A failed read is logged at debug level and becomes an empty
 * optional, so callers can tell an unreadable configuration from one that holds nothing.
 */
#include "services/tray/listing.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "database/dao/providers.hpp"
#include "settings/settings_store.hpp"
#include "tools/hermes/hermes_providers.hpp"
#include "tools/omp/omp_config.hpp"
#include "tools/openclaw/openclaw_config.hpp"
#include "tools/opencode/opencode_config.hpp"
#include "tools/pi/pi_config.hpp"
#include "tools/qoder/qoder_providers.hpp"
#include "tools/qoder/qoder_settings.hpp"
#include "tools/zcode/zcode_config.hpp"

namespace tallowby::services::tray {

namespace {

using models::AppType;

constexpr std::string_view kListingTrayTarget = "tallowby_lib::tray";

// A value that is not an object gives an empty list, not an error, so it counts as holding no
// providers.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The default branch reads OpenCode's file, so pass only OpenCode or a tool that has its own case
// here; another tool would get OpenCode's providers.
Result<json::Value> read_tool_providers(AppType app) {
  const auto home = core::get_home_dir();
  switch (app) {
    case AppType::OpenClaw:
      return tools::openclaw::read_providers(tools::openclaw::config_path(
          tools::openclaw::openclaw_dir(home, settings::config_dir_override(app))));
    case AppType::Hermes:
      return tools::hermes::read_hermes_providers();
    case AppType::Pi:
      return tools::pi::pi_current_state();
    case AppType::Omp:
      return tools::omp::read_omp_providers_locked();
    case AppType::ZCode:
      return tools::zcode::read_zcode_live_providers();
    case AppType::Qoder:
      return tools::qoder::qoder_settings_providers(tools::qoder::is_qoder_cn());
    default: {
      const auto path = TRY(tools::opencode::config_path(
          tools::opencode::config_dir(home, settings::config_dir_override(app))));
      return tools::opencode::read_live_providers(path);
    }
  }
}

// The result follows the order of the cards and leaves out live keys that have no card, unlike the
// six tools listed by their raw keys.
Result<std::vector<std::string>> opencode_listing(const database::Database& db,
                                                  const std::vector<models::Provider>& providers) {
  const auto live = keys_of(TRY(read_tool_providers(AppType::OpenCode)));
  std::vector<std::string> out;
  for (const auto& p : providers) {
    const std::string category = p.category.value_or("");
    // Cards of these two categories are listed when the database has them as current in their
    // category; their ids are not looked up in the live file.
    if (category == "omo" || category == "omo-slim") {
      if (TRY(database::dao::provider_is_current_in_category(db, AppType::OpenCode, p.id, category))) {
        out.push_back(p.id);
      }
    } else if (std::find(live.begin(), live.end(), p.id) != live.end()) {
      out.push_back(p.id);
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> tray_config_listing(
    const database::Database& db, AppType app, const std::vector<models::Provider>& providers) {
  // Starts as a success with an empty list, which the default branch appends to; a failed read
  // replaces it with the error.
  Result<std::vector<std::string>> listing = std::vector<std::string>{};
  switch (app) {
    case AppType::OpenCode:
      listing = opencode_listing(db, providers);
      break;
    case AppType::OpenClaw:
    case AppType::Hermes:
    case AppType::Pi:
    case AppType::Omp:
    case AppType::ZCode:
    case AppType::Qoder: {
      auto read = read_tool_providers(app);
      listing = read ? Result<std::vector<std::string>>(keys_of(*read))
                     : Result<std::vector<std::string>>(std::unexpected(std::move(read.error())));
      break;
    }
    default:
      for (const auto& p : providers) {
        if (p.meta && p.meta->live_config_managed.value_or(false)) listing->push_back(p.id);
      }
  }
  if (!listing) {
    TLOG_DEBUG(kListingTrayTarget, "[Tray] 读取{}配置失败: {}", models::app_type_display_name(app),
               listing.error().display());
    return std::nullopt;
  }
  return std::move(*listing);
}

}  // namespace tallowby::services::tray
