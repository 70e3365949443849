/*
 * Turns the settings that tools hold on disk into provider cards in the database. One path,
 * import_default_config, makes a single card from a tool's whole settings when that tool has no
 * cards yet. The other mirrors a tool's own provider table: each importer reads its entries and
 * hands them, with a set of callbacks, to run_import, which creates, updates or skips cards one by
 * one. import_additive_providers_locked wraps these importers in the tool's switch lock, which
 * they do not take themselves. import_live_for_app only reads and returns settings, storing
 * nothing.
 */
#include "services/provider/import.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "database/dao/official_providers.hpp"
#include "database/dao/providers.hpp"
#include "models/openclaw_config.hpp"
#include "models/opencode_config.hpp"
#include "models/provider.hpp"
#include "proxy/media_sanitizer.hpp"
#include "services/app_context.hpp"
#include "services/provider/endpoints.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service.hpp"
#include "services/provider/switch_locks.hpp"
#include "settings/settings_store.hpp"
#include "tools/antigravity/config.hpp"
#include "tools/claude_code/live_settings.hpp"
#include "tools/claude_code/provider_settings.hpp"
#include "tools/codex/auth.hpp"
#include "tools/codex/catalog_readback.hpp"
#include "tools/codex/files.hpp"
#include "tools/copilot/providers_file.hpp"
#include "tools/grok/config.hpp"
#include "tools/hermes/hermes_providers.hpp"
#include "tools/openclaw/writers.hpp"
#include "tools/opencode/opencode_config.hpp"
#include "tools/opencode/writers.hpp"
#include "tools/zcode/zcode_config.hpp"

namespace tallowby::services::provider {

namespace {

using models::AppType;
using models::Provider;

constexpr std::string_view kCopilotCliPage = "https://github.com/features/copilot/cli";

// The tool's live settings through its record: the whole-settings reader where the record has
// one, else its provider table (tools whose providers are records of their own).
Result<json::Value> read_tool_live(const tools::ToolWriterTable& writers, AppType app) {
  if (app == AppType::Claude) {
    // The record's reader may answer a missing file as an empty object; an import needs one.
    TRY_VOID(tools::claude_code::require_claude_settings_file(core::get_home_dir()));
  }
  // A tool with neither reader, or with no record at all, ends in the not-implemented error rather
  // than in empty settings.
  const tools::ToolWriters* w = tools::find_writers(writers, app);
  if (w != nullptr && w->read_live) {
    return w->read_live();
  }
  if (w != nullptr && w->read_live_providers) {
    return w->read_live_providers();
  }
  return fail(tools::not_implemented_error(app));
}

// Takes the user's configured Codex directory into account, so the catalogue is looked up under
// the same override.
std::filesystem::path codex_dir() {
  return tools::codex::codex_config_dir(core::get_home_dir(),
                                        settings::config_dir_override(AppType::Codex));
}

// Lets a caller single out one expected failure, such as a missing file, while other errors keep
// their own meaning. A successful result answers false.
bool has_error_key(const Result<json::Value>& r, std::string_view key) {
  return !r && r.error().kind == ErrorKind::Localized && r.error().key == key;
}

AppError live_taken_over_error() {
  return AppError::localized(
      "provider.import.live_taken_over",
      "Live 配置当前处于代理接管状态（包含占位符），不能导入为供应商。请先关闭代理接管或恢复 "
      "Live 配置后重试。",
      "The live config is currently taken over by the proxy (contains placeholders) and cannot "
      "be imported as a provider. Disable proxy takeover or restore the live config first.");
}

// The settings the first card is made of; none when the tool has nothing to import.
Result<std::optional<json::Value>> default_import_settings(const tools::ToolWriterTable& writers,
                                                           AppType app) {
  // Three outcomes matter to import_default_config: settings become a card, none means it quietly
  // answers false, and an error reaches the user.
  switch (app) {
    case AppType::Claude: {
      json::Value settings = TRY(read_tool_live(writers, app));
      // Done before the settings are stored, so the card holds the normalised model keys and not
      // those of the file.
      tools::claude_code::normalise_claude_model_keys(settings);
      return settings;
    }
    case AppType::ClaudeDesktop:
      return fail(AppError::localized(
          "claude_desktop.import_unsupported",
          "Claude Desktop 3P 配置不能通过通用导入读取，请使用“从 Claude 导入兼容供应商”。",
          "Claude Desktop 3P config cannot be imported through the generic import flow. Use "
          "'Import compatible providers from Claude' instead."));
    case AppType::Codex:
      return TRY(read_tool_live(writers, app));
    case AppType::Gemini: {
      auto settings = read_tool_live(writers, app);
      // Only the missing file gets this flow's own message; other read errors pass through the TRY
      // below unchanged.
      if (has_error_key(settings, "gemini.env.missing")) {
        return fail(AppError::localized("gemini.live.missing", "Gemini 配置文件不存在",
                                        "Gemini configuration file is missing"));
      }
      return TRY(std::move(settings));
    }
    case AppType::GrokBuild: {
      json::Value settings = TRY(read_tool_live(writers, app));
      const std::string* config = json::find_string(settings, "config");
      // The parsed result is thrown away: this is a check that stops a config that does not parse
      // from becoming a card. A missing "config" is checked as empty text.
      TRY_VOID(tools::grok::grok_parse_config(config != nullptr ? *config : std::string()));
      // The MCP servers are taken out so that the card does not carry them along with the
      // provider's settings.
      TRY_VOID(tools::grok::strip_grok_mcp_servers(settings));
      return settings;
    }
    case AppType::Agy: {
      auto settings = read_tool_live(writers, app);
      // Unlike Gemini, a missing file here means there is nothing to import and is no error.
      if (has_error_key(settings, "agy.config.missing")) {
        return std::nullopt;
      }
      json::Value value = TRY(std::move(settings));
      // Settings without gateway values describe no provider, so no card is made from them.
      if (!tools::antigravity::agy_settings_has_gateway_values(value)) {
        return std::nullopt;
      }
      return value;
    }
    case AppType::Copilot: {
      std::error_code ec;
      // The error_code form does not throw; a path that cannot be examined counts as absent, and
      // nothing is imported.
      if (!std::filesystem::exists(copilot_settings_path(), ec)) {
        return std::nullopt;
      }
      json::Value settings = TRY(read_tool_live(writers, app));
      // A settings file that names no model gives nothing to make a card of.
      if (!tools::copilot::copilot_settings_name_model(settings)) {
        return std::nullopt;
      }
      return settings;
    }
    // import_default_config turns additive tools other than Copilot away before calling, so
    // arriving here is an internal error and not a user's mistake.
    default:
      return fail(AppError::message(
          "internal error: entered unreachable code: additive mode apps and Qoder are handled by "
          "early return"));
  }
}

// Sorts the first card into "official" or "custom" by how the settings sign in.
std::string default_category(AppType app, const json::Value& settings) {
  switch (app) {
    case AppType::Copilot:
      return "official";
    case AppType::Agy:
      return tools::antigravity::agy_settings_has_api_key(settings) ? "custom" : "official";
    case AppType::Codex: {
      const json::Value* auth = json::find_member(settings, "auth");
      if (auth == nullptr) {
        return "custom";
      }
      // Both conditions must hold: a stored login and no API key in either auth or config.
      // Settings with a login and a key are therefore "custom", and so are settings with neither.
      const bool official =
          !tools::codex::resolve_codex_api_key(auth, json::find_string(settings, "config")) &&
          tools::codex::codex_auth_has_login(*auth);
      return official ? "official" : "custom";
    }
    default:
      return "custom";
  }
}

// ---- start-up import of additive tools' own providers ----------------------------------------

struct ImportEntry {
  // Becomes the card's id and is what later imports match against, so an entry whose id changes in
  // the tool arrives as a new card.
  std::string id;
  // What the card stores as its settings.
  json::Value value;
  // The name the tool gives the provider, when it gives one.
  std::optional<std::string> tool_name;
  // OpenCode: the entry comes from the native `providers` section.
  bool native = false;
};

// What sets one tool's import apart from another's. run_import calls prepare first for each entry,
// and then either new_name or update; prepare may fill in tool_name, which the other two read.
struct Importer {
  AppType app;
  std::string_view word;  // the tool's name in the log lines
  // The entry's skip checks (each logs its own reason) and its tool name; false skips it.
  std::function<bool(ImportEntry&)> prepare;
  // The name of a new card.
  std::function<std::string(const ImportEntry&)> new_name;
  // The stored card brought up to date, or none when nothing differs.
  std::function<std::optional<Provider>(Provider stored, const ImportEntry&)> update;
};

Provider imported_card(const ImportEntry& entry, std::string name) {
  Provider card;
  card.id = entry.id;
  card.name = std::move(name);
  card.settings_config = entry.value;
  models::ProviderMeta meta;
  // Marks the card as one that came from the tool's own config.
  meta.live_config_managed = true;
  // The format is set for native entries only. An unset format stands for the other section, and
  // OpenCode's update compares against exactly that.
  if (entry.native) {
    meta.opencode_config_format = models::OpenCodeConfigFormat::V2;
  }
  card.meta = std::move(meta);
  return card;
}

// The importers' common path: entries in the reader's order, each created, updated or skipped;
// one entry's failure is logged and the next follows.
Result<std::size_t> run_import(const database::Database& db, const Importer& importer,
                               std::vector<ImportEntry> entries,
                               const std::function<Status()>& before_entries = {}) {
  // Leaves before touching the database or calling before_entries, so an empty table costs nothing
  // and cannot fail on those steps.
  if (entries.empty()) {
    return 0;
  }
  // Read once for the whole run; it decides between creating and updating. A failure here or in
  // before_entries ends the import, while failures inside the loop cost just their own entry.
  const auto existing = TRY(database::dao::get_provider_ids(db, importer.app));
  if (before_entries) {
    TRY_VOID(before_entries());
  }
  const std::string_view word = importer.word;
  std::size_t imported = 0;
  std::size_t updated = 0;
  for (ImportEntry& entry : entries) {
    if (!importer.prepare(entry)) {
      continue;
    }
    if (!existing.contains(entry.id)) {
      const Provider card = imported_card(entry, importer.new_name(entry));
      if (auto saved = database::dao::save_provider(db, importer.app, card); !saved) {
        TLOG_WARN(kLiveLogTarget, "Failed to import {} provider '{}': {}", word, entry.id,
                  saved.error().display());
        continue;
      }
      ++imported;
      TLOG_INFO(kLiveLogTarget, "Imported {} provider '{}' from live config", word, entry.id);
      continue;
    }
    auto stored = database::dao::fetch_provider_by_id(db, entry.id, importer.app);
    if (!stored) {
      TLOG_WARN(kLiveLogTarget, "Failed to look up {} provider '{}': {}", word, entry.id,
                stored.error().display());
      continue;
    }
    // The id was in the list read at the start but its row has gone since. The entry is skipped
    // and the card is not created again.
    if (!*stored) {
      TLOG_WARN(kLiveLogTarget, "{} provider '{}' disappeared while importing live config", word,
                entry.id);
      continue;
    }
    // The whole stored card goes in and comes back, so fields the callback does not touch survive
    // the save.
    auto changed = importer.update(std::move(**stored), entry);
    if (!changed) {
      continue;
    }
    if (auto saved = database::dao::save_provider(db, importer.app, *changed); !saved) {
      TLOG_WARN(kLiveLogTarget, "Failed to update {} provider '{}' from live config: {}", word,
                entry.id, saved.error().display());
      continue;
    }
    ++updated;
    TLOG_INFO(kLiveLogTarget, "Updated {} provider '{}' from live config", word, entry.id);
  }
  // Unchanged and skipped entries do not count: two new, one updated and two equal entries give 3.
  return imported + updated;
}

// The card with the entry's value as settings, or none when the stored settings equal it.
std::optional<Provider> with_settings(Provider stored, const ImportEntry& entry) {
  // Looks at the settings alone, so a card the user has renamed keeps that name even when its
  // settings are replaced.
  if (json::equal(stored.settings_config, entry.value)) {
    return std::nullopt;
  }
  stored.settings_config = entry.value;
  return stored;
}

bool blank(std::string_view text) { return core::trim_white_space(text).empty(); }

std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
  const std::string* text = json::find_string(value, key);
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// The id stands in only when the tool gives no name at all; an empty name is used as it is.
std::string tool_name_or_id(const ImportEntry& entry) { return entry.tool_name.value_or(entry.id); }

std::vector<ImportEntry> entries_of_object(const json::Value& object) {
  std::vector<ImportEntry> out;
  // Anything but an object yields no entries, which run_import answers with 0.
  if (object.is_object()) {
    for (const auto& [id, value] : object.items()) {
      out.push_back({.id = id, .value = value});
    }
  }
  return out;
}

}  // namespace

Result<json::Value> import_live_for_app(const tools::ToolWriterTable& writers, AppType app) {
  switch (app) {
    case AppType::ClaudeDesktop:
      return fail(AppError::localized(
          "claude_desktop.live.read_unsupported",
          "Claude Desktop 3P 配置不支持作为通用 live 配置导入，请使用“从 Claude 导入兼容供应商”。",
          "Claude Desktop 3P configuration cannot be imported as a generic live config. Use "
          "'Import compatible providers from Claude' instead."));
    case AppType::Pi:
      return fail(AppError::invalid_input("Pi providers are read from Pi's native models file"));
    case AppType::Omp:
      return fail(AppError::invalid_input(
          "Oh My Pi providers are read from Oh My Pi's native models file"));
    default:
      break;
  }
  // The tools refused above never reach their readers; for the rest the reader's own error is
  // passed on.
  json::Value settings = TRY(read_tool_live(writers, app));
  // The object check guards the assignment by key below, which would fail on a value such as a
  // text or a number.
  if (app == AppType::Codex && settings.is_object()) {
    // The catalogue is an extra: a catalogue that cannot be read leaves it out.
    if (auto catalog = tools::codex::read_live_codex_model_catalog(
            codex_dir(), {.is_text_only_model = tallowby::proxy::is_known_text_only_model});
        catalog && *catalog) {
      settings["modelCatalog"] = std::move(**catalog);
    }
  }
  return settings;
}

// Answers true only when a card was created. Existing cards or nothing to import give false, so
// calling it again after a success changes nothing.
Result<bool> import_default_config(const database::Database& db,
                                   const tools::ToolWriterTable& writers, AppType app) {
  const bool additive = models::app_type_info(app).additive_mode;
  // Additive tools keep a table of many providers and are imported by the functions further down;
  // Copilot is let through whatever its mode, as its one settings file makes one card.
  if (additive && app != AppType::Copilot) {
    return false;
  }
  if (TRY(database::dao::app_has_providers(db, app))) {
    return false;
  }
  // Checked before any settings are read for the card: while the proxy has taken over, the file
  // holds placeholders, and storing them would lose sight of the user's real values.
  if (live_config_has_proxy_placeholder(writers, db, app)) {
    return fail(live_taken_over_error());
  }
  auto settings = TRY(default_import_settings(writers, app));
  if (!settings) {
    return false;
  }
  Provider card;
  // The same id serves each tool imported this way; the tool passed to the save tells the cards
  // apart.
  card.id = "default";
  card.name = app == AppType::Copilot ? "GitHub Copilot" : "default";
  // Has to run before the next line, which moves the settings away.
  card.category = default_category(app, *settings);
  card.settings_config = std::move(*settings);
  if (app == AppType::Copilot) {
    card.website_url = std::string(kCopilotCliPage);
    card.icon = "githubcopilot";
  }
  TRY_VOID(database::dao::save_provider(db, app, card));
  // An additive tool has no single provider in use, so no current mark is set for it.
  if (!additive) {
    // The database mark first: when the settings file cannot be written, the current-provider
    // lookup still finds the card through the database's mark.
    TRY_VOID(database::dao::set_current_provider_row(db, app, card.id));
    TRY_VOID(settings::set_current_provider(app, card.id));
  }
  if (app == AppType::GrokBuild) {
    // The imported card is already saved and current, so a failed seed is logged and does not turn
    // the import into a failure.
    if (auto seeded = database::dao::seed_official_provider(db, "grokbuild-official", app);
        !seeded) {
      TLOG_WARN(kLogTarget, "Failed to ensure grokbuild-official seed after import: {}",
                seeded.error().display());
    }
  }
  return true;
}

Result<std::size_t> import_opencode_providers(const database::Database& db) {
  const auto path = TRY(tools::opencode::live_config_path(core::get_home_dir()));
  std::vector<ImportEntry> entries;
  for (auto& provider : TRY(tools::opencode::read_providers(path))) {
    // Keeps the raw entry as the card's settings and remembers which section it came from, since
    // the two are checked, named and marked differently.
    entries.push_back({.id = std::move(provider.id),
                       .value = std::move(provider.entry),
                       .native = provider.format == models::OpenCodeConfigFormat::V2});
  }
  const Importer importer{
      .app = AppType::OpenCode,
      .word = "OpenCode",
      .prepare =
          [](ImportEntry& entry) {
            // Native entries do not go through the typed model below; their name is read straight
            // from the entry.
            if (entry.native) {
              entry.tool_name = string_member(entry.value, "name");
              return true;
            }
            // Serves as a check and as the source of the name. The card stores the raw entry and
            // not this parsed form, so fields the type does not know are kept.
            auto config = models::from_value<models::OpenCodeProviderConfig>(entry.value);
            if (!config) {
              TLOG_WARN(kLiveLogTarget, "Failed to parse provider '{}': {}", entry.id,
                        config.error().display());
              return false;
            }
            entry.tool_name = config->name;
            return true;
          },
      .new_name = tool_name_or_id,
      .update = [](Provider stored, const ImportEntry& entry) -> std::optional<Provider> {
        // An entry without a name leaves the stored card's name alone, where a new card would take
        // the id.
        std::string name = entry.tool_name.value_or(stored.name);
        const std::optional<models::OpenCodeConfigFormat> expected =
            entry.native ? std::optional(models::OpenCodeConfigFormat::V2) : std::nullopt;
        // A card without meta counts as being in the non-native format, so it matches only an
        // entry from that section.
        const bool format_kept =
            stored.meta ? stored.meta->opencode_config_format == expected : !entry.native;
        // A difference in settings, name or format is enough for an update. When an entry moves to
        // the native section with equal content, the format alone triggers it.
        if (json::equal(stored.settings_config, entry.value) && stored.name == name &&
            format_kept) {
          return std::nullopt;
        }
        stored.name = std::move(name);
        stored.settings_config = entry.value;
        ensure_provider_meta(stored).opencode_config_format = expected;
        return stored;
      }};
  return run_import(db, importer, std::move(entries));
}

Result<std::size_t> import_openclaw_providers(const database::Database& db) {
  std::vector<ImportEntry> entries;
  const auto path = tools::openclaw::live_files(core::get_home_dir()).config;
  for (auto& [id, config] : TRY(tools::openclaw::read_provider_configs(path))) {
    // A provider without models keeps a null value, which the skip check below refuses (the
    // typed record's JSON form is always an object).
    ImportEntry entry{.id = id};
    // A new card is named after the first model: models "A" and "B" give a card called "A". Later
    // imports do not rename it, because with_settings ignores names.
    if (!config.models.empty()) {
      entry.tool_name = config.models.front().name;
      entry.value = models::to_value(config);
    }
    entries.push_back(std::move(entry));
  }
  const Importer importer{
      .app = AppType::OpenClaw,
      .word = "OpenClaw",
      .prepare =
          [](ImportEntry& entry) {
            if (blank(entry.id)) {
              TLOG_WARN(kLiveLogTarget, "Skipping OpenClaw provider with empty id");
              return false;
            }
            // The null left above marks a provider without models; nothing else would tell it
            // apart here.
            if (entry.value.is_null()) {
              TLOG_WARN(kLiveLogTarget, "Skipping OpenClaw provider '{}': no models defined",
                        entry.id);
              return false;
            }
            return true;
          },
      .new_name = tool_name_or_id,
      .update = with_settings};
  return run_import(db, importer, std::move(entries));
}

// The key in Hermes's table is both the id and the name of a new card, which is why a blank one is
// refused.
Result<std::size_t> import_hermes_providers(const database::Database& db) {
  const Importer importer{.app = AppType::Hermes,
                          .word = "Hermes",
                          .prepare =
                              [](ImportEntry& entry) {
                                if (blank(entry.id)) {
                                  TLOG_WARN(kLiveLogTarget,
                                            "Skipping Hermes provider with empty name");
                                  return false;
                                }
                                return true;
                              },
                          .new_name = [](const ImportEntry& entry) { return entry.id; },
                          .update = with_settings};
  return run_import(db, importer, entries_of_object(TRY(tools::hermes::read_hermes_providers())));
}

Result<std::size_t> import_zcode_providers(const database::Database& db) {
  auto entries = entries_of_object(TRY(tools::zcode::read_zcode_live_providers()));
  // Declared ahead of the importer because two callbacks share it by reference: the one given to
  // run_import fills it before the loop, and prepare reads it for each entry. It stays empty until
  // then.
  std::set<std::string> builtin;
  const Importer importer{
      .app = AppType::ZCode,
      .word = "ZCode",
      .prepare =
          [&builtin](ImportEntry& entry) {
            // Providers the tool lists as its own are passed over without a log line, as meeting
            // them is normal.
            if (builtin.contains(entry.id)) {
              return false;
            }
            entry.tool_name = string_member(entry.value, "name");
            return true;
          },
      .new_name = tool_name_or_id,
      .update = [](Provider stored, const ImportEntry& entry) -> std::optional<Provider> {
        // Merged and not replaced, so that what the stored card holds beyond the live file is not
        // lost. The comparison then uses the merged result: a live entry that merely lacks some
        // stored options causes no save.
        json::Value merged = merge_zcode_settings(stored.settings_config, entry.value);
        // Unlike OpenCode's update, an entry without a name is taken to be named by its id, and a
        // stored card with a different name is changed to that.
        std::string name = tool_name_or_id(entry);
        if (json::equal(merged, stored.settings_config) && name == stored.name) {
          return std::nullopt;
        }
        stored.settings_config = std::move(merged);
        stored.name = std::move(name);
        return stored;
      }};
  return run_import(db, importer, std::move(entries), [&builtin]() -> Status {
    // An error here ends the import before any card is written; going on without the list would
    // import the built-in providers as cards.
    builtin = TRY(tools::zcode::zcode_native_provider_ids());
    return {};
  });
}

Result<std::size_t> import_additive_providers_locked(AppContext& context, AppType app) {
  // May wait for a running switch. The guard lives to the end of the function, so the table is
  // read and the cards are saved under one hold of the lock.
  SwitchGuard guard = TRY(switch_lock_acquire_blocking(context, app));
  switch (app) {
    case AppType::OpenCode:
      return import_opencode_providers(context.db);
    case AppType::OpenClaw:
      return import_openclaw_providers(context.db);
    case AppType::Hermes:
      return import_hermes_providers(context.db);
    case AppType::ZCode:
      return import_zcode_providers(context.db);
    default:
      return fail(AppError::invalid_input(std::string(models::app_type_id(app)) +
                                          " has no providers of its own to import"));
  }
}

// Lays the live entry over the stored one with a rule for each part. "options" is a union in which
// live wins: stored {a:1, b:2} and live {b:3} give {a:1, b:3}. "models" takes its ids from live
// alone but joins the fields of each: stored {m1:{x:1}, m2:{}} and live {m1:{y:2}, m3:{}} give
// {m1:{x:1, y:2}, m3:{}}, so m2 is gone.
json::Value merge_zcode_settings(const json::Value& stored, const json::Value& live) {
  // Without two objects there is nothing to merge, and the live value is taken whole.
  if (!stored.is_object() || !live.is_object()) {
    return live;
  }
  // Starting from the stored entry keeps top-level keys that live does not have.
  json::Value merged = stored;
  for (const auto& [key, value] : live.items()) {
    const json::Value* old = json::find_member(stored, key);
    // Needs an object on both sides; otherwise the last branch lets the live value replace the
    // stored one.
    if (old != nullptr && old->is_object() && value.is_object() && key == "options") {
      json::Value options = *old;
      for (const auto& [name, option] : value.items()) {
        options[name] = option;
      }
      merged[key] = std::move(options);
    } else if (old != nullptr && old->is_object() && value.is_object() && key == "models") {
      // Starts empty, not from the stored models, so a model removed in the tool disappears from
      // the card as well.
      json::Value models = json::Value::object();
      for (const auto& [id, live_model] : value.items()) {
        const json::Value* old_model = json::find_member(*old, id);
        if (old_model == nullptr) {
          models[id] = live_model;
        } else if (old_model->is_object() && live_model.is_object()) {
          json::Value model = *old_model;
          for (const auto& [field, field_value] : live_model.items()) {
            model[field] = field_value;
          }
          models[id] = std::move(model);
        } else {
          // When either side of a known model is not an object its fields cannot be joined, and
          // the stored value stays. This is the one place where live does not win.
          models[id] = *old_model;
        }
      }
      merged[key] = std::move(models);
    } else {
      merged[key] = value;
    }
  }
  return merged;
}

}  // namespace tallowby::services::provider
