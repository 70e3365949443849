// The tray's rebuild over a full program: 19 tools with 50 cards each, every current card with a
// cached usage result (two quota lines), in a temporary home. Times the model gathered from the
// database, the menu laid out, its JSON model and the desktop host's view of it, and prints the
// p50 and p95 of the runs against the 50 ms a rebuild may take.
//
//   bench_tray [runs]      (default 200)

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/scoped_temp_home.hpp"
#include "database/dao/providers.hpp"
#include "services/provider/usage_cache.hpp"
#include "services/tray/entries.hpp"
#include "services/tray/gather.hpp"
#include "services/tray/menu_json.hpp"
#include "services/tray/texts.hpp"
#include "shell/tray_host.hpp"

namespace tray = tallowby::services::tray;
namespace models = tallowby::models;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  tallowby::testing::TempDir home;
  ::setenv("TALLOWBY_TEST_HOME", home.path().c_str(), 1);
  auto db = tallowby::database::Database::open_in_memory({});
  if (!db) {
    fmt::print(stderr, "database: {}\n", db.error().display());
    return 1;
  }
  tallowby::services::provider::UsageCache cache;
  for (models::AppType app : models::kAllAppTypes) {
    for (int i = 0; i < 50; ++i) {
      models::Provider p;
      p.id = fmt::format("card-{}", i);
      p.name = fmt::format("Provider {}", i % 40);  // some names collide
      p.website_url = fmt::format("https://host{}.example/path", i);
      p.sort_index = static_cast<models::Usize>(50 - i);
      p.settings_config = tallowby::json::Value::object();
      models::ProviderMeta meta;
      meta.usage_script.emplace();
      meta.usage_script->enabled = true;
      meta.live_config_managed = i % 2 == 0;
      p.meta = meta;
      if (!tallowby::database::dao::save_provider(*db, app, p)) return 1;
      models::UsageResult usage;
      usage.success = true;
      usage.data.emplace();
      models::UsageData left;
      left.remaining = 12.5;
      left.unit = "USD";
      usage.data->push_back(left);
      models::UsageData used;
      used.used = 3;
      usage.data->push_back(used);
      cache.cache_provider_usage(app, p.id, usage);
    }
    (void)tallowby::database::dao::set_current_provider_row(*db, app, "card-7");
  }
  tray::TrayNotices notices;
  notices.report_startup_reconnects({});
  const tray::TrayTexts texts = tray::tray_texts(tray::TrayLanguage::En, false);

  std::vector<double> ms;
  std::size_t items = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto model = tray::compute_tray_model({.db = *db,
                                           .home = home.path() / ".quillmark-tallowby",
                                           .app_order = std::nullopt,
                                           .visible_apps = std::nullopt,
                                           .notices = notices,
                                           .proxy_running = false,
                                           .show_profile_switcher = false,
                                           .usage_cache = &cache,
                                           .texts = &texts});
    if (!model) {
      fmt::print(stderr, "model: {}\n", model.error().display());
      return 1;
    }
    const auto laid = tray::lay_out_tray_menu(texts, *model, {}, std::chrono::system_clock::now());
    tallowby::shell::TrayIcon icon;
    icon.menu = tray::tray_menu_json(laid);
    const auto shown = tallowby::shell::tray_host_state(icon);
    items += shown.menu.size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  const double p50 = ms[ms.size() / 2];
  const double p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  fmt::print("tray rebuild, 19 tools x 50 cards with cached usage, {} runs ({} top-level items)\n",
             runs, items / static_cast<std::size_t>(runs));
  fmt::print("p50 {:.2f} ms, p95 {:.2f} ms (target < 50 ms: {})\n", p50, p95,
             p95 < 50.0 ? "met" : "missed");
  return 0;
}
