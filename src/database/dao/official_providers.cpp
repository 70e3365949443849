#include "database/dao/official_providers.hpp"

#include <fmt/format.h>

#include <array>

#include "core/log.hpp"
#include "database/dao/provider_cache.hpp"
#include "database/dao/provider_endpoints.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/row_conventions.hpp"
#include "database/dao/settings_keys.hpp"

namespace tallowby::database::dao {

namespace {

using models::AppType;

constexpr std::array<OfficialProviderSeed, 5> kSeeds = {{
    {"claude-official", AppType::Claude, "Claude Official", "https://www.anthropic.com/claude-code",
     "anthropic", "#D4915D", R"({"env":{}})"},
    {"claude-desktop-official", AppType::ClaudeDesktop, "Claude Desktop Official",
     "https://claude.ai/download", "anthropic", "#D4915D", R"({"env":{}})"},
    {"codex-official", AppType::Codex, "OpenAI Official", "https://chatgpt.com/codex", "openai",
     "#00A67E", R"({"auth":{},"config":""})"},
    {"gemini-official", AppType::Gemini, "Google Official", "https://ai.google.dev/", "gemini",
     "#4285F4", R"({"env":{},"config":{}})"},
    {"grokbuild-official", AppType::GrokBuild, "Grok Official", "https://x.ai/grok", "grok",
     "currentColor", R"({"config":""})"},
}};

Result<json::Value> seed_settings(const OfficialProviderSeed& seed) {
  auto settings = json::parse(seed.settings_config);
  if (!settings) {
    return fail(AppError::database(
        fmt::format("Seed JSON parse failed for {}: {}", seed.id, settings.error().display())));
  }
  return std::move(*settings);
}

models::Provider build_card(const OfficialProviderSeed& seed, json::Value settings,
                            std::uint64_t sort_index, std::int64_t created_at) {
  models::Provider p;
  p.id = std::string(seed.id);
  p.name = std::string(seed.name);
  p.settings_config = std::move(settings);
  p.website_url = std::string(seed.website_url);
  p.category = "official";
  p.created_at = created_at;
  p.sort_index = models::Usize{sort_index};
  p.icon = std::string(seed.icon);
  p.icon_color = std::string(seed.icon_color);
  p.in_failover_queue = false;
  return p;
}

}  // namespace

bool is_official_seed_id(std::string_view id) {
  for (const auto& s : kSeeds) {
    if (s.id == id) {
      return true;
    }
  }
  return false;
}

Result<bool> seed_official_provider(const Database& db, std::string_view seed_id, AppType app) {
  const OfficialProviderSeed* seed = nullptr;
  for (const auto& s : kSeeds) {
    if (s.id == seed_id && s.app == app) {
      seed = &s;
    }
  }
  if (seed == nullptr) {
    return fail(AppError::database(
        fmt::format("unknown official seed: id={}, app_type={}", seed_id, app_id(app))));
  }
  if (TRY(provider_exists_cached(db, app, seed->id))) {
    return false;
  }
  auto settings = TRY(seed_settings(*seed));
  const std::uint64_t sort_index = TRY(next_sort_index(db, app));
  auto card = build_card(*seed, std::move(settings), sort_index, now_millis());
  TRY_VOID(save_provider(db, app, card));
  return true;
}

Result<std::size_t> seed_official_providers(const Database& db) {
  if (auto seeded = get_flag_setting(db, kOfficialProvidersSeededKey); seeded && *seeded) {
    return std::size_t{0};
  }
  const std::int64_t created_at = now_millis();
  std::size_t inserted = 0;
  for (const auto& seed : kSeeds) {
    if (TRY(provider_exists_cached(db, seed.app, seed.id))) {
      continue;
    }
    const std::uint64_t sort_index = TRY(next_sort_index(db, seed.app));
    auto settings = TRY(seed_settings(seed));
    auto card = build_card(seed, std::move(settings), sort_index, created_at);
    TRY_VOID(save_provider(db, seed.app, card));
    TLOG_INFO(kProvidersLogTarget, "✓ Seeded official provider: {} ({})", card.name,
              models::app_type_id(seed.app));
    ++inserted;
  }
  TRY_VOID(set_setting(db, kOfficialProvidersSeededKey, kFlagTrue));
  return inserted;
}

Result<bool> has_non_seed_providers(const Database& db, AppType app) {
  auto guard = TRY(db.lock_conn());
  auto stmt = TRY(guard->prepare("SELECT id FROM providers WHERE app_type = ?1"));
  TRY_VOID(stmt.bind_all({app_id(app)}));
  for (;;) {
    if (!TRY(stmt.step())) {
      return false;
    }
    auto id = TRY(stmt.row().get_text(0));
    if (!is_official_seed_id(id)) {
      return true;
    }
  }
}

Status clear_current_in_category(const Database& db, AppType app, std::string_view category) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute("UPDATE providers SET is_current = 0 WHERE app_type = ?1 AND category = ?2",
                     {app_id(app), category}));
  return {};
}

Status clear_current_by_id_in_category(const Database& db, AppType app, std::string_view id,
                                       std::string_view category) {
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute(
      "UPDATE providers SET is_current = 0\nWHERE id = ?1 AND app_type = ?2 AND category = ?3",
      {id, app_id(app), category}));
  return {};
}

Result<std::optional<std::string>> current_id_in_category(const Database& db, AppType app,
                                                          std::string_view category) {
  auto guard = TRY(db.lock_conn());
  return guard->query_row_optional(
      "SELECT id FROM providers\nWHERE app_type = ?1 AND category = ?2 AND is_current = 1\nLIMIT 1",
      {app_id(app), category}, [](const Row& r) { return r.get_text(0); });
}

Status update_sort_order(const Database& db, AppType app,
                         const std::vector<models::ProviderSortUpdate>& updates) {
  auto guard = TRY(db.lock_conn());
  auto tx = TRY(Transaction::begin(*guard));
  const std::string app_text = app_id(app);
  for (const auto& u : updates) {
    TRY(guard->execute("UPDATE providers SET sort_index = ?1 WHERE id = ?2 AND app_type = ?3",
                       {static_cast<std::uint64_t>(u.sort_index), u.id, app_text}));
  }
  return tx.commit();
}

Status update_provider_settings_config(const Database& db, AppType app, std::string_view id,
                                       const json::Value& settings) {
  const std::string text = json::dump_compact(settings);
  auto guard = TRY(db.lock_conn());
  TRY(guard->execute("UPDATE providers SET settings_config = ?1 WHERE id = ?2 AND app_type = ?3",
                     {text, id, app_id(app)}));
  return {};
}

bool startup_providers_table_empty(const Database& db) {
  auto empty = providers_table_empty(db);
  return empty && *empty;
}

void startup_seed_official_providers(const Database& db, std::string_view log_target) {
  auto seeded = seed_official_providers(db);
  if (!seeded) {
    TLOG_WARN(log_target, "✗ Failed to seed official providers: {}", seeded.error().display());
  } else if (*seeded > 0) {
    TLOG_INFO(log_target, "✓ Seeded {} official provider(s)", *seeded);
  }
}

}  // namespace tallowby::database::dao
