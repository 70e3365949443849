/*
 * Turns one MCP server definition into plugin entries inside the harness's profile texts, and
 * merges such entries back into the database. A change goes from the registered writers to
 * `apply_mcp_server_to_dsh`, whose content step works on texts alone: it compares the copies,
 * seeds profiles that lack one, then edits each text, while the write plan does the file work.
 * Import goes the other way, collecting entries as JSON across the profiles before matching them
 * with stored rows. YAML nodes share storage when copied, so a found entry is cloned before it is
 * changed.
 */
#include "tools/dsh/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/yaml_text.hpp"
#include "database/dao/mcp_servers.hpp"
#include "live/predicates.hpp"
#include "models/mcp_records.hpp"
#include "tools/dsh/profile.hpp"

namespace tallowby::tools::dsh {

namespace {

// The `config` keys owned by the server definition: each write clears them first. A key not listed
// here survives an edit unless the definition itself sets it.
constexpr const char* kManagedKeys[] = {"command", "args",    "env",      "cwd",
                                        "url",     "headers", "transport"};

AppError plugin_id_in_use(std::string_view id) {
  return AppError::conflict(fmt::format("DeepSeek Harness plugin id '{}' is already in use", id));
}

// The entry built from a found one (or a new one) and the server definition.
Result<YAML::Node> build_entry(const std::optional<YAML::Node>& found, std::string_view plugin_id,
                               std::string_view server, const json::Value& spec) {
  // Assigning a YAML node shares its storage, so the found entry is cloned; editing it directly
  // would also change the parsed items it came from.
  YAML::Node entry;
  if (found) {
    entry = YAML::Clone(*found);
  } else {
    entry = YAML::Node(YAML::NodeType::Map);
    entry["id"] = std::string(plugin_id);
    entry["name"] = std::string(kMcpClient);
    entry["config"] = YAML::Node(YAML::NodeType::Map);
  }
  // A written server is an enabled one, so a `disabled` left in the harness must not survive the
  // write.
  entry.remove("disabled");
  YAML::Node config = entry["config"];
  if (!config.IsMap()) {
    return fail(AppError::config("Invalid DeepSeek Harness MCP configuration"));
  }
  // Clearing before copying keeps the old connection kind from lingering: an entry with `command`
  // and `args` rewritten from {type: http, url: U} ends with `url`, `serverName` and `transport`,
  // plus its unmanaged keys.
  for (const char* key : kManagedKeys) {
    config.remove(key);
  }
  for (auto it = spec.begin(); it != spec.end(); ++it) {
    // The harness entry has no `type`; the same fact is carried by `transport`, set below.
    if (it.key() == "type") {
      continue;
    }
    auto value = yaml_text::json_to_yaml_value(it.value());
    if (!value) {
      return fail(std::move(value.error()));
    }
    config[it.key()] = *value;
  }
  // Set after the copy loop so that these two win over keys of the same name in the definition.
  config["serverName"] = std::string(server);
  config["transport"] = spec.contains("url") ? "streamable-http" : "stdio";
  return entry;
}

// The preferred profile's copy, else the first one; Localized dsh.mcp_diverged when another
// copy differs.
Result<std::optional<std::pair<YAML::Node, std::size_t>>> check_dsh_mcp_divergence(
    const std::vector<fs::path>& targets, const std::vector<std::string>& texts,
    std::string_view id, std::size_t preferred) {
  // The entry that the others are compared with, and the position of its profile for the error
  // text.
  std::optional<std::pair<YAML::Node, std::size_t>> baseline;
  if (preferred < texts.size()) {
    if (auto found = TRY(find_dsh_mcp_entry(texts[preferred], id))) {
      baseline.emplace(*found, preferred);
    }
  }
  // A profile without the server is no divergence; the caller fills it in. With the preferred
  // position 1 and copies in 0 and 1, copy 0 is compared with copy 1, and a difference names 0 as
  // the profile whose changes would be lost.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto found = TRY(find_dsh_mcp_entry(texts[i], id));
    if (!found) {
      continue;
    }
    if (!baseline) {
      baseline.emplace(*found, i);
      continue;
    }
    if (!yaml_values_equal(*found, baseline->first)) {
      const std::string other = dsh_profile_name(targets[i]);
      const std::string base = dsh_profile_name(targets[baseline->second]);
      return fail(AppError::localized(
          "dsh.mcp_diverged",
          fmt::format("MCP 服务器 '{0}' 在 profile '{1}' 里的配置与 '{2}' 不同；改写会覆盖你在 "
                      "DeepSeek Harness 里对 '{1}' 做的修改。请先在 DeepSeek Harness "
                      "里把两者改成一致，或手动编辑 profiles/{1}/cordis.patch.yml。",
                      id, other, base),
          fmt::format("MCP server '{0}' differs between the '{1}' and '{2}' profiles; writing "
                      "would discard your changes in '{1}'. Make them identical in DeepSeek "
                      "Harness, or edit profiles/{1}/cordis.patch.yml directly.",
                      id, other, base)));
    }
  }
  return baseline;
}

}  // namespace

Status validate_dsh_mcp_server(std::string_view id, const json::Value& spec) {
  TRY_VOID(models::validate_mcp_spec(spec));
  if (auto type = spec.find("type"); type != spec.end() && *type == "sse") {
    return fail(AppError::invalid_input(
        "DeepSeek Harness supports stdio and Streamable HTTP MCP; use an HTTP endpoint instead "
        "of SSE"));
  }
  // The length is counted in bytes, and the explicit ranges keep the test independent of the
  // locale, so a non-ASCII letter is refused whatever its length.
  const bool valid =
      !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
      });
  if (!valid) {
    return fail(AppError::invalid_input(
        "DeepSeek Harness MCP names must contain 1–32 letters, digits, '-' or '_'"));
  }
  return {};
}

Result<std::optional<YAML::Node>> find_dsh_mcp_entry(std::string_view text, std::string_view id) {
  auto items = TRY(parse_dsh_profile_items(text));
  auto found = find_dsh_mcp_entries(items, id);
  if (found.empty()) {
    return std::optional<YAML::Node>();
  }
  // Cloned so that the caller can keep or change the entry without touching the parsed document.
  return std::optional<YAML::Node>(YAML::Clone(found.front().entry));
}

Result<std::string> add_dsh_mcp_entry(std::string_view text, const YAML::Node& entry) {
  // The conversion serves purely as a test and its value is dropped: an entry that cannot be
  // expressed as JSON is not copied into another profile.
  if (!yaml_text::yaml_to_json_value(entry)) {
    return fail(AppError::config(
        "This DeepSeek Harness MCP entry contains dynamic YAML; edit it in DeepSeek Harness"));
  }
  auto items = TRY(parse_dsh_profile_items(text));
  // An entry without a string `id` has nothing to collide with and skips this check.
  if (auto id = text_of(entry, "id"); id && count_dsh_entries_with_id(items, *id) > 0) {
    return fail(plugin_id_in_use(*id));
  }
  YAML::Node root(YAML::NodeType::Map);
  YAML::Node insert(YAML::NodeType::Sequence);
  insert.push_back(YAML::Clone(entry));
  root["insert"] = insert;
  return splice_dsh_profile_item(text, items.size(), false, items.size(), root);
}

// Finds the entry, settles its plugin id, builds the new entry and then picks one of three
// splices: append a root item, replace or remove a root item, or rebuild the `insert` list that
// holds the entry.
Result<std::string> edit_dsh_mcp_entry(std::string_view text, std::string_view id,
                                       const std::optional<json::Value>& spec) {
  auto items = TRY(parse_dsh_profile_items(text));
  auto found = find_dsh_mcp_entries(items, id);
  if (found.size() > 1) {
    return fail(AppError::config(fmt::format("Duplicate DeepSeek Harness MCP server '{}'", id)));
  }
  // Removing an absent server returns the text as it was, so the write plan sees no change for
  // that file.
  if (found.empty() && !spec) {
    return std::string(text);
  }
  std::string plugin_id;
  if (!found.empty()) {
    // An existing entry keeps its own plugin id, even one not made here. Without a string id the
    // edit is refused, removal included.
    auto existing = text_of(found.front().entry, "id");
    if (!existing) {
      return fail(
          AppError::config("Assign an id to this native MCP entry before editing it in Tallowby"));
    }
    plugin_id = *existing;
  } else {
    plugin_id = fmt::format("tallowby-mcp-{}", id);
  }
  // The entry being edited accounts for one use of its id, a new one for none. Adding "docs" is
  // thus refused when anything already uses "tallowby-mcp-docs", and editing it is refused at a
  // count of 2.
  if (count_dsh_entries_with_id(items, plugin_id) > (found.empty() ? 0 : 1)) {
    return fail(plugin_id_in_use(plugin_id));
  }
  // Stays empty for a removal, and the splices below read an empty item as "delete".
  std::optional<YAML::Node> built;
  if (spec) {
    built = TRY(build_entry(found.empty() ? std::nullopt : std::optional(found.front().entry),
                            plugin_id, id, *spec));
  }
  // `built` is set here, because an absent entry without a definition has already returned.
  if (found.empty()) {
    YAML::Node root(YAML::NodeType::Map);
    YAML::Node insert(YAML::NodeType::Sequence);
    insert.push_back(*built);
    root["insert"] = insert;
    return splice_dsh_profile_item(text, items.size(), false, items.size(), root);
  }
  const DshEntry& at = found.front();
  // No element position means that the root item itself is the entry, so it is replaced or removed
  // whole.
  if (!at.element) {
    return splice_dsh_profile_item(text, items.size(), true, at.root, built);
  }
  // The root item may hold other keys and sibling entries, so it is cloned and just its list
  // rebuilt. For [a, b, c] with element 1, a removal gives [a, c] and a write gives [a, new b, c].
  YAML::Node root = YAML::Clone(items[at.root]);
  YAML::Node old_insert = root["insert"];
  YAML::Node insert(YAML::NodeType::Sequence);
  for (std::size_t k = 0; k < old_insert.size(); ++k) {
    if (k != *at.element) {
      insert.push_back(old_insert[k]);
    } else if (built) {
      insert.push_back(*built);
    }
  }
  // With the last entry gone, the whole root item goes too, rather than staying behind with an
  // empty `insert`.
  if (insert.size() == 0) {
    return splice_dsh_profile_item(text, items.size(), true, at.root, std::nullopt);
  }
  root["insert"] = insert;
  return splice_dsh_profile_item(text, items.size(), true, at.root, root);
}

Status apply_mcp_server_to_dsh(const fs::path& home, std::string_view id,
                               const std::optional<json::Value>& spec, const FollowUp& follow_up) {
  std::vector<fs::path> targets;
  for (auto& path : live::dsh_all_surfaces(home)) {
    std::error_code ec;
    // A write covers every surface, creating missing profiles; a removal has nothing to do in a
    // file that does not exist.
    if (spec || fs::exists(path, ec)) {
      targets.push_back(std::move(path));
    }
  }
  // The follow-up must run even when no profile is touched, since the caller's own step depends on
  // it.
  if (targets.empty()) {
    return follow_up ? follow_up() : Status{};
  }
  if (spec) {
    TRY_VOID(validate_dsh_mcp_server(id, *spec));
  }
  const std::size_t preferred = dsh_primary_profile_index(home, targets);
  const std::string server(id);
  return run_dsh_write_plan(
      targets,
      [&](const std::vector<std::string>& old_texts) -> Result<std::vector<std::string>> {
        // Compared before any text is computed, on what the plan read under its locks. A removal
        // is refused for differing copies as well.
        auto baseline = TRY(check_dsh_mcp_divergence(targets, old_texts, server, preferred));
        std::vector<std::string> out;
        for (const auto& old : old_texts) {
          std::string text = old;
          // Seeding from the baseline before the edit carries over its plugin id and unmanaged
          // keys. If the primary copy has an extra config key and another profile lacks the
          // server, both end with that key.
          if (spec && baseline && !TRY(find_dsh_mcp_entry(text, server))) {
            text = TRY(add_dsh_mcp_entry(text, baseline->first));
          }
          out.push_back(TRY(edit_dsh_mcp_entry(text, server, spec)));
        }
        return out;
      },
      follow_up);
}

Result<std::vector<json::Value>> read_dsh_mcp_servers(const fs::path& home) {
  std::vector<std::string> seen;
  std::vector<json::Value> out;
  TRY_VOID(for_each_dsh_profile(home, [&](const fs::path& path) -> Status {
    auto items = TRY(parse_dsh_profile_items(TRY(read_text_file_or_empty(path))));
    for (const auto& found : find_dsh_mcp_entries(items, std::nullopt)) {
      auto name = text_of(yaml_child(found.entry, "config"), "serverName");
      // An entry without a string `serverName` is told apart by its full emitted text, so
      // identical nameless copies in several profiles still count once.
      std::string key = name ? *name : TRY(yaml_text::emit(found.entry));
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        continue;
      }
      // Recorded before the conversion: a first entry that fails to convert still hides later ones
      // of the same name.
      seen.push_back(key);
      auto value = yaml_text::yaml_to_json_value(found.entry);
      if (!value) {
        TLOG_WARN(kLogTarget, "Skipping DeepSeek Harness MCP entry of {}: {}", path.string(),
                  value.error().display());
        continue;
      }
      out.push_back(std::move(*value));
    }
    return {};
  }));
  return out;
}

Result<std::size_t> import_dsh_mcp_servers(const database::Database& db, const fs::path& home) {
  constexpr std::string_view kMcpTarget = "tallowby_lib::mcp::dsh";
  auto stored = TRY(database::dao::get_all_mcp_servers(db));
  const std::vector<json::Value> entries = TRY(read_dsh_mcp_servers(home));
  std::size_t created = 0;
  for (const json::Value& entry : entries) {
    const json::Value* config = json::find_member(entry, "config");
    if (config == nullptr || !config->is_object()) {
      continue;
    }
    const json::Value* name = json::find_member(*config, "serverName");
    if (name == nullptr || !name->is_string()) {
      continue;
    }
    const std::string id = name->get<std::string>();
    // An unreadable stored row is not in `records`, so without this check its id would look new
    // and the import would write over it.
    if (std::any_of(stored.skipped.begin(), stored.skipped.end(),
                    [&](const auto& row) { return row.id == id; })) {
      TLOG_WARN(kMcpTarget, "Skipping Dsh MCP import of '{}': the stored server is unreadable", id);
      continue;
    }
    json::Value connection = *config;
    // Read before the erase. `transport` and `serverName` belong to the harness; the stored form
    // uses `type` instead, and another transport has no counterpart and is skipped.
    const json::Value transport = connection.value("transport", json::Value(nullptr));
    connection.erase("transport");
    connection.erase("serverName");
    if (transport == "streamable-http") {
      connection["type"] = "http";
    } else if (transport == "stdio") {
      connection["type"] = "stdio";
    } else {
      continue;
    }
    if (!models::validate_mcp_spec(connection)) {
      continue;
    }
    const json::Value* disabled = json::find_member(entry, "disabled");
    // An absent or non-boolean `disabled` counts as enabled.
    const bool enabled = !(disabled != nullptr && disabled->is_boolean() && disabled->get<bool>());
    models::McpServer row;
    if (auto it = stored.records.find(id); it != stored.records.end()) {
      const json::Value& mine = it->second.server;
      // A key must be absent on both sides or equal on both. If the harness entry has `env` and
      // the stored server does not, they differ and the stored row is left alone. Keys outside the
      // connection list do not matter.
      const bool same =
          std::all_of(models::connection_spec_keys().begin(), models::connection_spec_keys().end(),
                      [&](const std::string& key) {
                        const json::Value* a = json::find_member(mine, key);
                        const json::Value* b = json::find_member(connection, key);
                        return (a == nullptr && b == nullptr) ||
                               (a != nullptr && b != nullptr && json::equal(*a, *b));
                      });
      if (!same) {
        continue;
      }
      // A matching row keeps all its stored values except the harness flag, and is not counted as
      // created.
      row = it->second;
      row.apps.dsh = enabled;
    } else {
      row.id = id;
      row.name = id;
      row.server = std::move(connection);
      row.apps.dsh = enabled;
      ++created;
    }
    TRY_VOID(database::dao::insert_mcp_server(db, row));
    // Keeps the map in step with the database for the entries still to come; the row is moved
    // after its last use.
    stored.records[id] = std::move(row);
  }
  return created;
}

void register_dsh_mcp(McpWriterTable& table, const WriterDeps&) {
  McpWriters w;
  // The harness home is looked up at each call, not at registration, so a changed setting takes
  // effect at the next write.
  w.sync_server = [](const std::string& id, const std::optional<json::Value>& connection) {
    return apply_mcp_server_to_dsh(get_dsh_home(), id, connection);
  };
  w.apply_with_commit = [](const std::string& id, const McpChange& change,
                           const McpCommitStep& commit) {
    std::optional<json::Value> connection;
    // Any kind other than Enable leaves `connection` empty, which removes the server from the
    // profiles.
    if (change.kind == McpChange::Kind::Enable) {
      connection = change.connection;
    }
    // The commit step runs as the plan's follow-up, so its failure puts the profiles back.
    return apply_mcp_server_to_dsh(get_dsh_home(), id, connection, commit);
  };
  w.import_servers = [](const database::Database& db) {
    return import_dsh_mcp_servers(db, get_dsh_home());
  };
  table[models::AppType::Dsh] = std::move(w);
}

}  // namespace tallowby::tools::dsh
