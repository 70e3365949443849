/*
 * Walks the parsed legacy record and turns its entries into rows through prepared SQL texts. The
 * entry function takes the connection lock, opens a transaction and runs the steps in turn:
 * providers with endpoints, MCP servers, prompts, skill repositories, snippets. Providers, servers
 * and prompts are still raw JSON and pass through a typed read first, while repositories and
 * snippets are typed already. Each step hands its rows to one shared writer, and the first error
 * travels straight back to the entry function, which then returns without reaching the commit.
 */
#include "app/legacy_db_import.hpp"

#include "database/backup_support.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "database/sqlite.hpp"
#include "database/utilities.hpp"
#include "models/mcp_records.hpp"
#include "models/prompt_record.hpp"
#include "models/provider.hpp"
#include "models/provider_meta.hpp"
#include "models/record_impl.hpp"

namespace tallowby::app {

namespace {

using database::Connection;
using database::SqlValue;

// The thirteen placeholders are filled by position from the list in migrate_providers, so a column
// added or moved here needs the same change there. With OR REPLACE a row that has the same unique
// key gives way to the imported one as a whole, not column by column.
constexpr std::string_view kProviderSql =
    "INSERT OR REPLACE INTO providers (id, app_type, name, settings_config, website_url, "
    "category, created_at, sort_index, notes, icon, icon_color, meta, is_current) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
// Has no OR REPLACE, unlike the other statements: a row that breaks a uniqueness constraint makes
// the insert fail, and with it the import.
constexpr std::string_view kEndpointSql =
    "INSERT INTO provider_endpoints (provider_id, app_type, url, added_at) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kMcpSql =
    "INSERT OR REPLACE INTO mcp_servers (id, name, server_config, description, homepage, docs, "
    "tags, enabled_claude, enabled_codex, enabled_gemini) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view kPromptSql =
    "INSERT OR REPLACE INTO prompts (id, app_type, name, content, description, enabled, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kSkillRepoSql =
    "INSERT OR REPLACE INTO skill_repos (owner, name, branch, enabled) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSettingsSql =
    "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)";


// Parameters bind by position, the first to ?1. The failure text becomes the prefix of the
// database error, so the message tells which kind of row stopped the import.
Status write_row(Connection& conn, std::string_view sql, std::initializer_list<SqlValue> params,
                 std::string_view failure) {
  if (auto st = conn.execute(sql, params); !st) {
    return fail(AppError::database(fmt::format("{}: {}", failure, database::sqlite_error_text(st.error()))));
  }
  return {};
}

// The legacy record keeps its entries as parsed JSON; each is read into its typed record here.
// A malformed entry fails the import like a malformed file would have failed loading it.
template <class T>
Result<T> typed_entry(const json::Value& value) {
  auto read = models::from_value<T>(value);
  if (!read) {
    return fail(AppError::json("config.json", read.error().display()));
  }
  return std::move(*read);
}

// The writer reports trouble by throwing while this import passes errors as results; the catch
// turns one into the other, so migrate_providers can leave through its normal error path.
Result<std::string> serialize_meta(const models::ProviderMeta& meta) {
  try {
    return models::write_provider_meta(meta);
  } catch (const std::exception& e) {
    return fail(AppError::config(fmt::format("JSON serialization failed: {}", e.what())));
  }
}

// An absent index stays absent and is bound as NULL. As an example of the cap, 9223372036854775808
// is one above the signed maximum and is stored as 9223372036854775807, where a plain cast would
// give a negative number that sorts first.
std::optional<std::int64_t> sort_index_value(const std::optional<models::Usize>& v) {
  if (!v) {
    return std::nullopt;
  }
  const std::uint64_t raw = v->value;
  // Larger indexes cannot be stored as SQLite integers; they keep the largest one.
  return raw > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(raw);
}

// The map keys, not fields inside the provider object, become the row's id and app_type. The
// current flag comes from comparing the key with the manager's current id: with providers a and b
// and current b, a gets false and b gets true. If current names no listed provider, no row of that
// tool is flagged.
Status migrate_providers(Connection& conn, const MultiAppConfig& config) {
  for (const auto& [app_key, manager] : config.apps) {
    for (const auto& [provider_key, raw] : manager.providers) {
      const auto provider = TRY(typed_entry<models::Provider>(raw));
      const std::string settings = TRY(database::json_value_to_string(provider.settings_config));
      // A provider without metadata is written with the serialized default record, so the meta
      // column gets text in either case and the endpoint loop below simply has nothing to do.
      const models::ProviderMeta meta = provider.meta.value_or(models::ProviderMeta{});
      const std::string meta_text = TRY(serialize_meta(meta));
      TRY_VOID(write_row(
          conn, kProviderSql,
          {provider_key, app_key, provider.name, settings, provider.website_url, provider.category,
           provider.created_at, sort_index_value(provider.sort_index), provider.notes,
           provider.icon, provider.icon_color, meta_text, provider_key == manager.current},
          "Migrate provider failed"));
      // Endpoints get rows of their own, tied to the provider by the same id and tool key. They
      // follow the provider row, so that a reference to it can already be resolved.
      for (const auto& [url, endpoint] : meta.custom_endpoints) {
        TRY_VOID(write_row(conn, kEndpointSql, {provider_key, app_key, url, endpoint.added_at},
                           "Migrate endpoint failed"));
      }
    }
  }
  return {};
}

// Reads the unified list alone; the older per-tool lists have to be merged into it before this
// runs. An absent list counts as nothing to import and is a success. The server definition and the
// tags are stored as JSON text.
Status migrate_mcp_servers(Connection& conn, const MultiAppConfig& config) {
  if (!config.mcp.servers) {
    return {};
  }
  for (const auto& [id, raw] : *config.mcp.servers) {
    const auto server = TRY(typed_entry<models::McpServer>(raw));
    const std::string server_config = TRY(database::json_value_to_string(server.server));
    const std::string tags = TRY(database::json_value_to_string(json::Value(server.tags)));
    TRY_VOID(
        write_row(conn, kMcpSql,
                  {id, server.name, server_config, server.description, server.homepage, server.docs,
                   tags, server.apps.claude, server.apps.codex, server.apps.gemini},
                  "Migrate mcp server failed"));
  }
  return {};
}

// The first member of each pair is stored as app_type, so these strings must match the ids the
// database uses for the tools. The same prompt id may occur under several tools, and each
// occurrence is written with its own app_type.
Status migrate_prompts(Connection& conn, const MultiAppConfig& config) {
  const std::pair<std::string_view, const PromptConfig*> sections[] = {
      {"claude", &config.prompts.claude},
      {"codex", &config.prompts.codex},
      {"gemini", &config.prompts.gemini},
  };
  for (const auto& [app_id, section] : sections) {
    for (const auto& [id, raw] : section->prompts) {
      const auto prompt = TRY(typed_entry<models::Prompt>(raw));
      TRY_VOID(write_row(conn, kPromptSql,
                         {id, app_id, prompt.name, prompt.content, prompt.description,
                          prompt.enabled, prompt.created_at, prompt.updated_at},
                         "Migrate prompt failed"));
    }
  }
  return {};
}

Status migrate_skill_repos(Connection& conn, const MultiAppConfig& config) {
  for (const SkillRepo& repo : config.skills.repos) {
    TRY_VOID(write_row(conn, kSkillRepoSql, {repo.owner, repo.name, repo.branch, repo.enabled},
                       "Migrate skill repo failed"));
  }
  return {};
}

// A snippet that is absent writes no row and leaves an existing setting alone. One that is present
// but empty is still written, because the test asks whether the optional holds a value, not
// whether the text has content.
Status migrate_snippets(Connection& conn, const MultiAppConfig& config) {
  const std::pair<std::string_view, const std::optional<std::string>*> snippets[] = {
      {"common_config_claude", &config.common_config_snippets.claude},
      {"common_config_codex", &config.common_config_snippets.codex},
      {"common_config_gemini", &config.common_config_snippets.gemini},
  };
  for (const auto& [key, value] : snippets) {
    if (*value) {
      TRY_VOID(write_row(conn, kSettingsSql, {key, **value}, "Migrate settings failed"));
    }
  }
  return {};
}

}  // namespace

Status migrate_legacy_json_config(const database::Database& db, const MultiAppConfig& config) {
  // The guard is declared before the transaction and so outlives it: on an early return the
  // transaction is destroyed first, and its rollback still runs under the connection lock.
  auto guard = TRY(db.lock_conn());
  Connection& conn = *guard;
  auto tx = database::Transaction::begin(conn);
  if (!tx) {
    return fail(AppError::database(database::sqlite_error_text(tx.error())));
  }
  TRY_VOID(migrate_providers(conn, config));
  TRY_VOID(migrate_mcp_servers(conn, config));
  TRY_VOID(migrate_prompts(conn, config));
  TRY_VOID(migrate_skill_repos(conn, config));
  TRY_VOID(migrate_snippets(conn, config));
  if (auto st = tx->commit(); !st) {
    return fail(
        AppError::database(fmt::format("Commit migration failed: {}", database::sqlite_error_text(st.error()))));
  }
  return {};
}

}  // namespace tallowby::app
