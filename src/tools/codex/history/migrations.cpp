/*
 * Moves Codex conversations from one provider bucket to another and rewrites the stored provider
 * configs to fit. The history migrations first consult the settings and, for the two tied to a
 * Codex folder, the live config; then they pass their source buckets, a target and a backup folder
 * to one shared move over rollouts and state databases. The template migration edits the
 * database's provider settings instead. Markers in the settings carry progress from one start to
 * the next, so an early error return leaves the work to be tried again. The start-up function
 * fixes the order, which matters because some steps consume what others rename.
 */
#include "tools/codex/history/migrations.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "database/dao/official_providers.hpp"
#include "database/dao/providers.hpp"
#include "models/provider_auth.hpp"
#include "settings/settings_store.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/history/backup.hpp"
#include "tools/codex/history/buckets.hpp"
#include "tools/codex/history/state_db.hpp"

namespace tallowby::tools::codex::history {

namespace {

// An id outside this list is not picked up from a card or config as a vendor source, so a
// hand-made provider keeps its bucket. The array size has to match the entries: a size too large
// would leave empty strings at the end, and empty text would then count as a known id.
constexpr std::array<std::string_view, 48> kKnownProviderIds = {
    "tallowby",    "aicodemirror",
    "aicoding",    "aigocode",
    "aihubmix",    "ark_agentplan",
    "bailian",     "bailing",
    "byteplus",    "claudecn",
    "compshare",   "compshare_coding",
    "crazyrouter", "ctok",
    "cubence",     "deepseek",
    "dmxapi",      "doubaoseed",
    "eflowcode",   "etok",
    "kimi",        "lemondata",
    "longcat",     "micu",
    "minimax",     "minimax_en",
    "modelscope",  "novita",
    "nvidia",      "openrouter",
    "packycode",   "patewayai",
    "pipellm",     "qianfan_coding",
    "relaxycode",  "rightcode",
    "runapi",      "shengsuanyun",
    "siliconflow", "siliconflow_en",
    "sssaicode",   "stepfun",
    "stepfun_en",  "therouter",
    "xiaomi_mimo", "xiaomi_mimo_token_plan",
    "zhipu_glm",   "zhipu_glm_en"};

// The four-iterator form of std::equal also compares lengths, so "kimi" does not match "kimi2".
// The casts are needed because std::tolower is undefined for negative char values, which bytes of
// non-ASCII text can have.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Answers with the list's own spelling, not the caller's: "DeepSeek" comes back as "deepseek". The
// display-name lookup in the vendor migration relies on that to turn a name into a bucket id.
std::optional<std::string_view> known_id(std::string_view text) {
  for (std::string_view id : kKnownProviderIds) {
    if (ascii_iequal(id, text)) {
      return id;
    }
  }
  return std::nullopt;
}

// Null stands both for a missing key and for a key that holds something other than a table, so
// callers need one check.
const toml::Table* table_at(const toml::Table& root, std::string_view key) {
  const toml::Item* item = root.get(key);
  return item ? item->as_table_like() : nullptr;
}

bool has_model_provider_table(const toml::Table& root, std::string_view id) {
  const toml::Table* mp = table_at(root, "model_providers");
  return mp && mp->get(id) && mp->get(id)->as_table_like();
}

// A provider the history belongs to the official route: the official card, a seeded official
// id, or one that signs in with a ChatGPT account.
bool official_side(const models::Provider& p) {
  return (p.category && *p.category == "official") || database::dao::is_official_seed_id(p.id) ||
         models::provider_auth_kind(p) == models::ProviderAuthKind::CodexOauth;
}

// The pointer refers into the provider's own settings, so it is good only while that provider
// lives and its settings stay unchanged. Null covers settings that are no object, a missing
// "config" and a "config" that is no string.
const std::string* config_text_of(const models::Provider& p) {
  if (!p.settings_config.is_object()) {
    return nullptr;
  }
  auto it = p.settings_config.find("config");
  if (it == p.settings_config.end() || !it->is_string()) {
    return nullptr;
  }
  return it->get_ptr<const std::string*>();
}

HistoryMigrationOutcome with_status(std::string_view status) {
  HistoryMigrationOutcome o;
  o.status = std::string(status);
  return o;
}

// A run that had to leave rollouts for later records its sources with `scannedHistoryFiles`
// false: the next start takes them up again even after the template migration has renamed
// the providers' buckets to "custom".
Status record_bucket_marker(const IdSet& sources, const HistoryMigrationOutcome& o) {
  settings::CodexThirdPartyHistoryProviderBucketMigration m;
  m.completed_at = settings::migration_timestamp_now();
  m.target_provider_id = std::string(kCustomBucket);
  m.source_provider_ids.assign(sources.begin(), sources.end());
  m.migrated_jsonl_files = o.jsonl_files;
  m.migrated_state_rows = o.state_rows;
  m.scanned_history_files = o.files_in_use == 0;
  return settings::set_codex_third_party_history_bucket_migration(std::move(m));
}

// The marker of a migration recorded per Codex folder (the legacy official and the unify ones).
template <class Marker>
Marker folder_marker(const HistoryMigrationOutcome& o, std::string_view target,
                     const std::string& key) {
  Marker m;
  m.completed_at = settings::migration_timestamp_now();
  m.target_provider_id = std::string(target);
  m.migrated_jsonl_files = o.jsonl_files;
  m.migrated_state_rows = o.state_rows;
  m.codex_config_dir = key;
  return m;
}

// Both passes of one bucket move; the rollouts first, then the state databases.
Result<HistoryMigrationOutcome> move_buckets(const HistoryEnv& env, const IdSet& sources,
                                             std::string_view target, BackupDir& backup) {
  HistoryMigrationOutcome o;
  o.sources.assign(sources.begin(), sources.end());
  // TRY returns on the first error, so a failed rollout pass leaves the state databases untouched,
  // and a failure in either pass returns before the caller can record its marker. Both passes copy
  // into the same backup folder.
  RolloutPass pass = TRY(migrate_rollout_files(env.codex_dir, sources, target, backup));
  o.jsonl_files = pass.rewritten;
  o.files_in_use = pass.skipped;
  o.state_rows = TRY(migrate_state_db_threads(env.codex_dir, env.home, sources, target, backup));
  return o;
}

// An unreadable config becomes empty text, which parses as a document without keys. The legacy
// migration then sees no legacy route in use, while the unify migration stops because no "custom"
// route is live.
std::string config_text_or_empty(const Path& codex_dir) {
  return read_codex_config_text(codex_dir).value_or(std::string());
}

// Sets a string value in place, keeping the spacing and comment around it.
void set_string_keep_decor(toml::Item& item, std::string_view text) {
  toml::Value v = toml::Value::string(std::string(text));
  if (const toml::Value* old = item.as_value()) {
    v.decor() = old->decor();
  }
  item = toml::Item(std::move(v));
}

}  // namespace

// A function-local static is built on first use, and the language makes that thread-safe, so
// callers do not depend on the order in which globals are initialised.
std::mutex& codex_history_mutex() {
  static std::mutex m;
  return m;
}

bool is_known_third_party_provider_id(std::string_view id) { return known_id(id).has_value(); }

// The check ignores case, but the text goes in with its own case: " DeepSeek " is stored as
// "DeepSeek", not as the list's "deepseek". Unknown text is dropped silently.
void insert_known_provider_id(IdSet& set, std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  if (is_known_third_party_provider_id(t)) {
    set.insert(std::string(t));
  }
}

IdSet third_party_ids_from_config(const toml::Document& doc) {
  IdSet out;
  const toml::Table& root = doc.root();
  // Both conditions have to hold: `model_provider = "kimi"` counts only if a
  // `model_providers.kimi` table exists too. The template migration needs this, since it moves
  // that table.
  auto consider = [&](const toml::Item* item) {
    auto v = toml_nonempty_string(item);
    if (v && is_known_third_party_provider_id(*v) && has_model_provider_table(root, *v)) {
      out.insert(*v);
    }
  };
  consider(root.get("model_provider"));
  if (const toml::Table* profiles = table_at(root, "profiles")) {
    for (const toml::TableEntry& e : profiles->entries()) {
      if (const toml::Table* profile = e.item.as_table_like()) {
        consider(profile->get("model_provider"));
      }
    }
  }
  return out;
}

// Gathers source ids from an unfinished run's marker, the ids of the stored cards, the ids their
// configs name and, for generic buckets, the vendor's display name; then moves all of them to
// "custom" in one go.
Result<HistoryMigrationOutcome> run_codex_third_party_history_bucket_migration(
    const database::Database& db, const HistoryEnv& env) {
  IdSet sources;
  {
    auto s = settings::settings_snapshot();
    // The conditional yields a temporary copy, and binding it to a const reference keeps it alive
    // to the end of this block.
    const auto& marker = s.local_migrations
                             ? s.local_migrations->codex_third_party_history_provider_bucket_v1
                             : std::nullopt;
    if (marker && marker->scanned_history_files) {
      return with_status("already_migrated");
    }
    if (marker) {
      sources.insert(marker->source_provider_ids.begin(), marker->source_provider_ids.end());
    }
  }
  auto providers = TRY(database::dao::list_providers(db, models::AppType::Codex));
  for (const auto& [id, p] : providers) {
    if (official_side(p)) {
      continue;
    }
    insert_known_provider_id(sources, p.id);
    const std::string* text = config_text_of(p);
    if (text == nullptr) {
      continue;
    }
    auto doc = toml::parse(*text);
    // A config that does not parse costs only its own ids; the card's id was added above and the
    // loop goes on. The template migration is stricter and stops there.
    if (!doc) {
      continue;
    }
    for (const std::string& s : third_party_ids_from_config(*doc)) {
      sources.insert(s);
    }
    auto mp = toml_nonempty_string(doc->root().get("model_provider"));
    // These two ids do not tell which vendor is behind them, so the table's `name` is consulted.
    // With `model_provider = "custom"` and `name = "DeepSeek"`, the source "deepseek" is added.
    if (mp && (*mp == "tallowby" || *mp == kCustomBucket)) {
      const toml::Table* tables = table_at(doc->root(), "model_providers");
      const toml::Table* entry =
          tables && tables->get(*mp) ? tables->get(*mp)->as_table_like() : nullptr;
      const toml::Item* name = entry ? entry->get("name") : nullptr;
      const std::string* str = name && name->as_value() ? name->as_value()->as_string() : nullptr;
      if (str != nullptr) {
        std::string_view n = core::trim_white_space(*str);
        if (auto k = known_id(n)) {
          sources.insert(std::string(*k));
        } else if (n == "E-FlowCode") {
          sources.insert("eflowcode");
        }
      }
    }
  }
  // The marker is written here too. With no files in use it counts as fully scanned, so the next
  // start stops at the first check.
  if (sources.empty()) {
    HistoryMigrationOutcome none;
    TRY_VOID(record_bucket_marker(sources, none));
    return with_status("no_third_party_provider_ids");
  }
  BackupDir backup(env.app_dir, kProviderMigrationId);
  auto o = TRY(move_buckets(env, sources, kCustomBucket, backup));
  TRY_VOID(record_bucket_marker(sources, o));
  return o;
}

Result<ProviderTemplateOutcome> run_codex_provider_template_migration(const database::Database& db,
                                                                      const HistoryEnv& env) {
  {
    auto s = settings::settings_snapshot();
    if (s.local_migrations && s.local_migrations->codex_provider_template_v1) {
      return ProviderTemplateOutcome{{}, "already_migrated"};
    }
  }
  BackupDir backup(env.app_dir, kProviderMigrationId);
  auto providers = TRY(database::dao::list_providers(db, models::AppType::Codex));
  ProviderTemplateOutcome out;
  for (const auto& [id, p] : providers) {
    const std::string* text = config_text_of(p);
    if (official_side(p) || text == nullptr || core::trim_white_space(*text).empty()) {
      continue;
    }
    auto doc = toml::parse(*text);
    if (!doc) {
      // One invalid config ends the run before the marker is written. Providers updated earlier in
      // the loop keep their new settings, and the next start goes through the whole list again.
      return fail(
          AppError::message(fmt::format("Invalid Codex config.toml: {}", doc.error().display())));
    }
    IdSet ids = third_party_ids_from_config(*doc);
    if (ids.empty()) {
      continue;
    }
    toml::Table& root = doc->root();
    auto m = toml_nonempty_string(root.get("model_provider"));
    const bool m_known = m && ids.contains(*m);
    // Picks the table that becomes "custom". The top-level provider wins; failing that, the first
    // id found in the profiles, but only if no "custom" table exists yet. Top-level "openai" with
    // a profile on "kimi" moves the `kimi` table; if "custom" is already there, nothing is moved
    // and only the profiles are redirected.
    std::optional<std::string> chosen;
    if (m_known) {
      chosen = *m;
    } else if (!has_model_provider_table(root, kCustomBucket)) {
      chosen = *ids.begin();
    }
    bool changed = false;
    if (chosen) {
      toml::Item* mp_item = root.get("model_providers");
      toml::Table* mp = mp_item ? mp_item->as_table_like() : nullptr;
      std::optional<toml::Item> moved = mp ? mp->remove(*chosen) : std::nullopt;
      // A successful removal also proves that `mp` is not null, which the lines below rely on.
      // Otherwise the provider is left as stored.
      if (!moved) {
        continue;
      }
      // Clears an existing "custom" table so that the vendor's table takes its place. The old
      // content survives in the settings copy saved below.
      mp->remove(kCustomBucket);
      mp->insert(kCustomBucket, std::move(*moved));
      changed = true;
    }
    if (m_known) {
      set_string_keep_decor(*root.get("model_provider"), kCustomBucket);
      changed = true;
    }
    // Profiles have to follow, or one that names the moved id would point at a table that is gone
    // under that name.
    if (toml::Item* profiles_item = root.get("profiles")) {
      if (toml::Table* profiles = profiles_item->as_table_like()) {
        for (toml::TableEntry& e : profiles->entries()) {
          toml::Table* profile = e.item.as_table_like();
          toml::Item* mp = profile ? profile->get("model_provider") : nullptr;
          const std::string* s = mp && mp->as_value() ? mp->as_value()->as_string() : nullptr;
          if (s != nullptr && ids.contains(*s)) {
            set_string_keep_decor(*mp, kCustomBucket);
            changed = true;
          }
        }
      }
    }
    if (!changed) {
      continue;
    }
    // The copy comes before the database update, so a failed copy leaves the stored row as it was.
    // `p` still holds the old settings, since the edits went into the separately parsed document.
    TRY_VOID(backup.save_provider_settings(p.id, p.settings_config));
    json::Value settings = p.settings_config;
    // Only "config" is replaced; the other keys of the settings are carried over.
    settings["config"] = doc->to_string();
    TRY_VOID(
        database::dao::update_provider_settings_config(db, models::AppType::Codex, p.id, settings));
    out.providers.push_back(p.id);
  }
  // Recorded even when no provider changed, so the scan is not repeated at each start.
  settings::CodexProviderTemplateMigration marker;
  marker.completed_at = settings::migration_timestamp_now();
  marker.migrated_provider_ids = out.providers;
  TRY_VOID(settings::set_codex_provider_template_migration(std::move(marker)));
  return out;
}

Result<HistoryMigrationOutcome> run_codex_history_bucket_migration(const HistoryEnv& env) {
  // Taken before the marker is read, so a second caller that waited here sees the marker the first
  // one wrote.
  std::lock_guard lock(codex_history_mutex());
  const std::string key = codex_folder_key(env.codex_dir);
  if (settings::codex_legacy_official_history_bucket_recorded(key)) {
    return with_status("already_migrated");
  }
  std::string text = config_text_or_empty(env.codex_dir);
  if (auto doc = toml::parse(text)) {
    auto legacy = [](const toml::Item* item) {
      auto v = toml_nonempty_string(item);
      return v && *v == kLegacyOfficialBucket;
    };
    bool in_use = legacy(doc->root().get("model_provider"));
    if (const toml::Table* profiles = table_at(doc->root(), "profiles")) {
      for (const toml::TableEntry& e : profiles->entries()) {
        const toml::Table* profile = e.item.as_table_like();
        in_use = in_use || (profile && legacy(profile->get("model_provider")));
      }
    }
    // While the live config or a profile still selects the legacy bucket, new conversations could
    // land there after the move. No marker is written, so a later start checks again.
    if (in_use) {
      return with_status("legacy_route_in_use");
    }
  }
  for (const Path& c : codex_state_db_candidates(env.codex_dir, text, env.home)) {
    std::error_code ec;
    // Checked before either pass, so a database that cannot be used stops the run before any
    // rollout is rewritten. A path whose existence cannot be determined is passed over like a
    // missing one.
    if (std::filesystem::exists(c, ec) && !state_db_path_usable(c)) {
      return with_status("state_db_unlockable");
    }
  }
  BackupDir backup(env.app_dir, kProviderMigrationId);
  IdSet sources{std::string(kLegacyOfficialBucket)};
  auto o = TRY(move_buckets(env, sources, kOpenAiBucket, backup));
  if (o.files_in_use == 0) {
    TRY_VOID(settings::set_codex_legacy_official_history_bucket_migration(
        folder_marker<settings::CodexLegacyOfficialHistoryBucketMigration>(o, kOpenAiBucket, key)));
  }
  return o;
}

Result<HistoryMigrationOutcome> run_codex_official_history_unify(const HistoryEnv& env) {
  {
    auto s = settings::settings_snapshot();
    if (!s.unify_codex_session_history) {
      return with_status("unify_toggle_off");
    }
    if (s.unify_codex_migrate_existing != true) {
      return with_status("stock_migration_not_requested");
    }
  }
  std::lock_guard lock(codex_history_mutex());
  const std::string key = codex_folder_key(env.codex_dir);
  std::string text = config_text_or_empty(env.codex_dir);
  auto doc = toml::parse(text);
  auto mp = doc ? toml_nonempty_string(doc->root().get("model_provider")) : std::nullopt;
  if (!mp || *mp != kCustomBucket) {
    return with_status("live_not_unified");
  }
  // The count outranks the marker: three threads under "openai" are moved even if an earlier run
  // was recorded. The marker decides only when no count can be had; with neither count nor marker
  // the move is tried.
  auto count = count_codex_threads_for_provider(env.codex_dir, text, kOpenAiBucket, env.home);
  if (!count && settings::codex_official_history_unify_recorded(key)) {
    return with_status("already_migrated");
  }
  if (count && *count == 0) {
    return with_status("nothing_to_migrate");
  }
  BackupDir backup(env.app_dir, kUnifyMigrationId);
  IdSet sources{std::string(kOpenAiBucket)};
  auto o = TRY(move_buckets(env, sources, kCustomBucket, backup));
  // Written before the early return below, so the backup of a partial run is also tied to its
  // Codex folder.
  TRY_VOID(backup.write_meta(key));
  if (o.files_in_use > 0) {
    return o;
  }
  // The toggle was read before the lock was taken and may have changed since, so the marker write
  // is conditional. When it is refused, the conversations have already moved; the outcome keeps
  // its counts and gains a status.
  bool written = TRY(settings::set_codex_official_history_unify_migration_if_enabled(
      folder_marker<settings::CodexOfficialHistoryUnifyMigration>(o, kCustomBucket, key)));
  if (!written) {
    o.status = "toggle_disabled_during_migration";
  }
  return o;
}

namespace {

constexpr std::string_view kStartupTarget = "tallowby_lib";

std::string in_use_note(const HistoryMigrationOutcome& o) {
  return o.files_in_use ? fmt::format(", files_in_use={}", o.files_in_use) : std::string();
}

// A set status takes precedence over the counts and is logged as a skip at debug level.
void log_counts(std::string_view name, const Result<HistoryMigrationOutcome>& r,
                bool with_sources) {
  if (!r) {
    TLOG_WARN(kStartupTarget, "✗ Codex {} migration failed: {}", name, r.error().display());
  } else if (r->status) {
    TLOG_DEBUG(kStartupTarget, "○ Codex {} migration skipped: {}", name, *r->status);
  } else if (with_sources) {
    TLOG_INFO(kStartupTarget,
              "✓ Codex {} migration completed: sources={}, jsonl_files={}, state_rows={}{}", name,
              fmt::format("{}", fmt::join(r->sources, ",")), r->jsonl_files, r->state_rows,
              in_use_note(*r));
  } else {
    TLOG_INFO(kStartupTarget, "✓ Codex {} migration completed: jsonl_files={}, state_rows={}{}",
              name, r->jsonl_files, r->state_rows, in_use_note(*r));
  }
}

}  // namespace

void run_codex_history_startup_migrations(const database::Database& db, const HistoryEnv& env) {
  // Has to run before the template migration, which renames vendor tables in the stored configs to
  // "custom" and so removes ids this one collects. Results are only logged, so a failure here does
  // not keep the later migrations from running.
  log_counts("history provider bucket", run_codex_third_party_history_bucket_migration(db, env),
             true);
  auto tpl = run_codex_provider_template_migration(db, env);
  if (!tpl) {
    TLOG_WARN(kStartupTarget, "✗ Codex provider template bucket migration failed: {}",
              tpl.error().display());
  } else if (tpl->status) {
    TLOG_DEBUG(kStartupTarget, "○ Codex provider template bucket migration skipped: {}",
               *tpl->status);
  } else if (!tpl->providers.empty()) {
    TLOG_INFO(kStartupTarget, "✓ Codex provider template bucket migration completed: providers={}",
              tpl->providers.size());
  }
  // Goes before the unify migration: conversations brought back to "openai" here can then be moved
  // on to "custom" in the same start.
  log_counts("legacy official history bucket", run_codex_history_bucket_migration(env), false);
  log_counts("official history unify", run_codex_official_history_unify(env), false);
}

}  // namespace tallowby::tools::codex::history
