/*
 * Reads and edits OpenCode's JSONC configuration: providers, default model, MCP servers and
 * plugins. Changing functions hand a closure to edit_config, which takes the lock, parses the
 * file, lets the closure alter a copy of the root, puts the result back into the document and
 * saves it. Reading functions go through read_value and take no lock. Providers sit in two maps,
 * V1 under provider and V2 under providers; a V2 entry that passes the field tables outranks a V1
 * entry with the same id, and the reading, writing and removing code all follow that rule.
 */
#include "tools/opencode/opencode_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "database/dao/shape_checks.hpp"
#include "platform/xdg.hpp"
#include "tools/tool_files.hpp"

namespace tallowby::tools::opencode {

namespace {

using database::dao::FieldCheck;
using database::dao::find_mistyped_field;

// An empty variable counts as unset. Otherwise an empty XDG_DATA_HOME would make data_dir answer
// the relative path "opencode".
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    return std::nullopt;
  }
  return std::string(v);
}

// Parsed in place of a file that does not exist, so the first edit produces a file that already
// names its schema.
const std::string kTemplate =
    std::string("{\n  \"$schema\": \"") + std::string(kSchemaUrl) + "\"\n}\n";

// ---- schema checks ----

bool is_text(const json::Value& v) { return v.is_string(); }
bool is_bool(const json::Value& v) { return v.is_boolean(); }
bool is_compaction(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  auto type = v.find("type");
  return type != v.end() && type->is_string() && (*type == "native" || *type == "summary");
}
bool check_provider_settings(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  static constexpr std::array<FieldCheck, 4> kTable = {{
      {"timeout", &database::dao::check_timeout},
      {"chunkTimeout", &database::dao::is_finite_number},
      {"compaction", &is_compaction},
      {"transport", &database::dao::check_transport},
  }};
  return !find_mistyped_field(v, kTable);
}
bool check_compatibility(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  static constexpr std::array<FieldCheck, 6> kTable = {{
      {"reasoningField", &is_text},
      {"requireReasoning", &is_bool},
      {"maxTokensField", &database::dao::check_max_tokens_field},
      {"requireFinishReason", &is_bool},
      {"requireAssistantAfterTool", &is_bool},
      {"supportsPromptCacheKey", &is_bool},
  }};
  return !find_mistyped_field(v, kTable);
}

// models has no row here because find_invalid_native_field walks it itself, to name the model as
// well as the field.
constexpr std::array<FieldCheck, 7> kProviderFields = {{
    {"name", &is_text},
    {"package", &is_text},
    {"canonical", &is_text},
    {"env", &database::dao::is_string_array},
    {"settings", &check_provider_settings},
    {"headers", &database::dao::check_string_object},
    {"body", &database::dao::check_object},
}};

constexpr std::array<FieldCheck, 13> kModelFields = {{
    {"modelID", &is_text},
    {"family", &is_text},
    {"name", &is_text},
    {"package", &is_text},
    {"disabled", &is_bool},
    {"settings", &database::dao::check_model_settings},
    {"headers", &database::dao::check_string_object},
    {"body", &database::dao::check_object},
    {"compatibility", &check_compatibility},
    {"capabilities", &database::dao::check_capabilities},
    {"variants", &database::dao::check_variants},
    {"cost", &database::dao::check_cost},
    {"limit", &database::dao::check_limit},
}};

AppError localized(std::string key, std::string zh, std::string en) {
  return AppError::localized(std::move(key), std::move(zh), std::move(en));
}

// Removes `key` from an object, closing the gap; answers whether it was there.
bool erase_member(json::Value& object, const std::string& key) {
  return object.is_object() && object.erase(key) > 0;
}

}  // namespace

// ---- paths ----------------------------------------------------------------------------------

fs::path config_dir(const fs::path& home, const std::optional<fs::path>& dir_override) {
  // An override wins over everything else. The environment is passed over while a test home is
  // active, which keeps the answer below the given home, and a relative XDG_CONFIG_HOME is
  // ignored, as the XDG base directory rules ask.
  if (dir_override) {
    return *dir_override;
  }
  if (!platform::test_home_active()) {
    if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
      return fs::path(*xdg) / "opencode";
    }
  }
  return home / ".config" / "opencode";
}

Result<fs::path> config_path(const fs::path& dir) {
  // The order decides which file wins when both exist: opencode.jsonc. A failed status query ends
  // the search instead of counting as absent, since moving on could send an edit to a second file
  // beside the one that could not be examined.
  for (const char* name : {"opencode.jsonc", "opencode.json"}) {
    fs::path candidate = dir / name;
    std::error_code ec;
    bool found = fs::exists(candidate, ec);
    if (ec) {
      return fail(AppError::io(candidate.string(), ec));
    }
    if (found) {
      return candidate;
    }
  }
  // Neither file exists, so this is the name that a first save will create.
  return dir / "opencode.json";
}

fs::path data_dir(const fs::path& home) {
  if (auto xdg = env_text("XDG_DATA_HOME")) {
    return fs::path(*xdg) / "opencode";
  }
  return home / ".local" / "share" / "opencode";
}

fs::path db_path(const fs::path& home) {
  if (auto db = env_text("OPENCODE_DB")) {
    // With OPENCODE_DB set to "work.db" the answer is work.db inside the data directory; an
    // absolute value is used unchanged.
    fs::path p(*db);
    return p.is_absolute() ? p : data_dir(home) / p;
  }
  return data_dir(home) / "opencode.db";
}

// ---- document -------------------------------------------------------------------------------

Result<Document> open_config(const fs::path& path) {
  Document out;
  out.path = path;
  // These bytes are kept in the document because save_config compares the disk against them. No
  // value stands for a missing file, which is then read as the template.
  out.bytes = TRY(core::fs::read_file_snapshot(path));
  std::string_view text = out.bytes ? std::string_view(*out.bytes) : std::string_view(kTemplate);
  if (out.bytes && !core::is_valid_utf8(text)) {
    return fail(AppError::config(
        fmt::format("Invalid UTF-8 in OpenCode config {}: invalid utf-8 sequence", path.string())));
  }
  auto doc = live::jsonc_parse_document(text, live::JsoncRootKind::Object);
  if (!doc) {
    return fail(AppError::config(
        fmt::format("Invalid OpenCode config {}: {}", path.string(), doc.error().display())));
  }
  out.doc = std::move(*doc);
  return out;
}

Status save_config(const Document& doc) {
  // Rendering comes first, so a document that cannot be rendered fails before the disk is looked
  // at.
  std::string text = TRY(live::jsonc_render_checked(doc.doc));
  core::fs::FileSnapshot current = TRY(core::fs::read_file_snapshot(doc.path));
  // Catches a change made since open_config, for instance by a program that does not take this
  // lock. A file that has appeared in the meantime differs too, because the snapshot then had no
  // value.
  if (current != doc.bytes) {
    return fail(AppError::config(fmt::format(
        "OpenCode config changed on disk. Please reload and try again: {}", doc.path.string())));
  }
  // Equal bytes need no write, which leaves the file and its modification time alone.
  if (current && *current == text) {
    return {};
  }
  return core::fs::write_file_atomic(doc.path, text, owner_only_new_file());
}

Result<json::Value> read_value(const fs::path& path) {
  Document doc = TRY(open_config(path));
  return doc.doc.value;
}

Result<bool> edit_config(const fs::path& path, const std::function<Status(json::Value&)>& change,
                         const std::function<void()>& before_save) {
  // Held until this function returns, so that reading, changing and saving form one step for
  // everyone who takes the same lock.
  auto guard = TRY(core::fs::lock_file_operations(core::fs::FileTarget::OpenCodeConfig));
  Document doc = TRY(open_config(path));
  // The change works on a copy, so an error it returns leaves the parsed document as it was and
  // ends the edit before before_save and the save.
  json::Value root = doc.doc.value;
  TRY_VOID(change(root));
  // Its answer is also this function's result: false means that the new root equals the old one.
  // In that case nothing is written, and a missing file stays missing.
  bool changed = TRY(live::jsonc_set_root_value(doc.doc, root));
  // Runs under the lock and also when nothing changed, but not after a refused change.
  if (before_save) {
    before_save();
  }
  if (!changed) {
    return false;
  }
  TRY_VOID(save_config(doc));
  return true;
}

// ---- native provider schema -----------------------------------------------------------------

std::optional<std::string> find_invalid_native_field(const json::Value& entry) {
  // An empty string means that the entry itself is no object, while no value means that it is
  // valid. validate_native_provider and the warning in read_providers depend on this difference.
  if (!entry.is_object()) {
    return std::string();
  }
  if (auto field = find_mistyped_field(entry, kProviderFields)) {
    return std::string(*field);
  }
  auto models = entry.find("models");
  // An entry without models is valid.
  if (models == entry.end()) {
    return std::nullopt;
  }
  if (!models->is_object()) {
    return std::string("models");
  }
  // The first bad model ends the walk. A model "m1" that is no object gives "models.m1", and one
  // with a mistyped cost gives "models.m1.cost".
  for (const auto& [id, model] : models->items()) {
    if (!model.is_object()) {
      return "models." + id;
    }
    if (auto field = find_mistyped_field(model, kModelFields)) {
      return fmt::format("models.{}.{}", id, *field);
    }
  }
  return std::nullopt;
}

bool is_valid_native_provider(const json::Value& entry) {
  return !find_invalid_native_field(entry);
}

Status validate_native_provider(std::string_view id, const json::Value& entry) {
  auto path = find_invalid_native_field(entry);
  if (!path) {
    return {};
  }
  if (path->empty()) {
    return fail(localized("provider.opencode.native_not_object",
                          fmt::format("OpenCode 原生供应商「{}」必须是 JSON 对象", id),
                          fmt::format("Native OpenCode provider '{}' must be a JSON object", id)));
  }
  return fail(localized(
      "provider.opencode.native_invalid_field",
      fmt::format("OpenCode 原生供应商「{}」的字段 {} 不符合 OpenCode V2 配置格式", id, *path),
      fmt::format("Native OpenCode provider '{}' has an invalid field: {}", id, *path)));
}

// ---- providers ------------------------------------------------------------------------------

Result<std::vector<ProviderEntry>> read_providers(const fs::path& path) {
  json::Value root = TRY(read_value(path));
  std::vector<ProviderEntry> out;
  // V1 entries are collected first and unchecked, so that the pass over providers can replace
  // those it outranks.
  if (auto legacy = root.find("provider"); legacy != root.end() && legacy->is_object()) {
    for (const auto& [id, entry] : legacy->items()) {
      out.push_back({id, entry, Format::V1});
    }
  }
  if (auto native = root.find("providers"); native != root.end() && native->is_object()) {
    for (const auto& [id, entry] : native->items()) {
      // Skipping an invalid V2 entry leaves a V1 entry with the same id in the list, so that id is
      // still read from its V1 declaration.
      if (auto field = find_invalid_native_field(entry)) {
        TLOG_WARN(kLogTarget,
                  "Invalid native OpenCode provider '{}' at {}, leaving its source untouched", id,
                  field->empty() ? std::string("<root>") : *field);
        continue;
      }
      // Replaced in place, so each id appears once and keeps its position: V1 entries a and b with
      // a valid V2 entry a give a as V2, then b as V1.
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.id == id; });
      if (same != out.end()) {
        same->entry = entry;
        same->format = Format::V2;
      } else {
        out.push_back({id, entry, Format::V2});
      }
    }
  }
  return out;
}

Result<json::Value> read_live_providers(const fs::path& path) {
  auto entries = TRY(read_providers(path));
  json::Value out = json::Value::object();
  for (auto& e : entries) {
    out[e.id] = std::move(e.entry);
  }
  return out;
}

Result<bool> write_provider(const fs::path& path, const std::string& id, const json::Value& entry,
                            Format format) {
  // Checked before edit_config, so an invalid entry fails without the lock being taken or the file
  // being read.
  if (format == Format::V2) {
    TRY_VOID(validate_native_provider(id, entry));
  }
  return edit_config(path, [&](json::Value& root) -> Status {
    if (format == Format::V2) {
      auto native = root.find("providers");
      // A missing map is created, but a providers member of another type is refused and stays as
      // it is, unlike provider below, which is emptied and reused. A V1 entry with the same id is
      // not removed; readers simply prefer the V2 one.
      if (native == root.end()) {
        root["providers"] = json::Value::object();
      } else if (!native->is_object()) {
        return fail(localized("provider.opencode.providers_not_object",
                              "OpenCode 配置中的 providers 必须是 JSON 对象",
                              "OpenCode providers must be a JSON object"));
      }
      root["providers"][id] = entry;
      return {};
    }
    // read_providers would prefer a valid V2 entry, so a V1 entry saved beside it would not be
    // read back; hence the refusal. An invalid V2 entry does not block the write, because readers
    // skip it.
    if (auto native = root.find("providers"); native != root.end() && native->is_object()) {
      if (auto it = native->find(id); it != native->end() && is_valid_native_provider(*it)) {
        return fail(localized(
            "provider.opencode.native_shadows_legacy",
            fmt::format("OpenCode 配置中已有原生 V2 格式的供应商「{}」，请重新导入供应商后再编辑",
                        id),
            fmt::format("OpenCode provider '{}' has a native V2 declaration. Reload providers "
                        "before editing it.",
                        id)));
      }
    }
    auto legacy = root.find("provider");
    // Adding an entry by id needs an object, so a value such as [] is replaced by {} first, and
    // what it held is lost.
    if (legacy != root.end() && !legacy->is_object()) {
      TLOG_WARN(kLogTarget,
                "OpenCode 的供应商配置格式有误，将清空原有供应商配置，再保存当前供应商");
      *legacy = json::Value::object();
    } else if (legacy == root.end()) {
      root["provider"] = json::Value::object();
    }
    root["provider"][id] = entry;
    return {};
  });
}

Result<bool> remove_provider(const fs::path& path, const std::string& id) {
  return edit_config(path, [&](json::Value& root) -> Status {
    auto legacy = root.find("provider");
    // erase_member answers false for a provider member that is no object, so such a value counts
    // as nothing removed.
    bool removed_legacy = legacy != root.end() && erase_member(*legacy, id);
    if (auto native = root.find("providers"); native != root.end() && native->is_object()) {
      auto it = native->find(id);
      // An invalid V2 entry stays when a V1 entry with this id was just removed: the V1 entry was
      // the one being read, and the other is source text that read_providers leaves untouched.
      // Without a V1 entry, the V2 one is erased whether valid or not. An id found in neither map
      // changes nothing, and edit_config answers false.
      if (it != native->end() && !(removed_legacy && !is_valid_native_provider(*it))) {
        native->erase(id);
      }
    }
    return {};
  });
}

Format detect_format(const json::Value& entry, std::optional<Format> hint) {
  // A hint decides alone, even for a value that is no object.
  if (hint) {
    return *hint;
  }
  if (!entry.is_object()) {
    return Format::V1;
  }
  // V1 keys are tested before V2 keys, so an entry with both npm and headers is V1. An entry with
  // none of the listed keys is V1 as well.
  for (const char* key : {"npm", "options", "api"}) {
    if (entry.contains(key)) {
      return Format::V1;
    }
  }
  for (const char* key : {"package", "settings", "headers", "body", "canonical"}) {
    if (entry.contains(key)) {
      return Format::V2;
    }
  }
  return Format::V1;
}

Result<Fragment> extract_fragment(const json::Value& settings, std::string_view id,
                                  std::optional<Format> hint) {
  bool has_legacy = settings.is_object() && settings.contains("provider");
  bool has_native = settings.is_object() && settings.contains("providers");
  // Without any of these three members the settings are taken to be a single provider's entry
  // already, and go back unchanged.
  if (!settings.is_object() || !(settings.contains("$schema") || has_legacy || has_native)) {
    return Fragment{settings, detect_format(settings, hint)};
  }
  TLOG_WARN(kLogTarget,
            "OpenCode provider '{}' has full config structure in settings_config, attempting to "
            "extract fragment",
            id);
  const std::string key(id);
  const json::Value* native = nullptr;
  const json::Value* legacy = nullptr;
  if (auto map = settings.find("providers"); map != settings.end() && map->is_object()) {
    if (auto it = map->find(key); it != map->end()) {
      native = &*it;
    }
  }
  if (auto map = settings.find("provider"); map != settings.end() && map->is_object()) {
    if (auto it = map->find(key); it != map->end()) {
      legacy = &*it;
    }
  }
  // The same precedence as in read_providers, except that an invalid V2 entry is still returned
  // when there is no V1 entry to use instead. The format follows the map in which the entry was
  // found, not the hint.
  if (native && (!legacy || is_valid_native_provider(*native))) {
    return Fragment{*native, Format::V2};
  }
  if (legacy) {
    return Fragment{*legacy, Format::V1};
  }
  // A provider map without this id is an error. Settings that have only $schema pass this test and
  // are returned whole.
  if (has_legacy || has_native) {
    return fail(localized("provider.opencode.fragment_missing",
                          fmt::format("OpenCode 配置中没有供应商「{}」", id),
                          fmt::format("OpenCode config does not contain provider '{}'", id)));
  }
  return Fragment{settings, detect_format(settings, hint)};
}

// ---- default model, MCP servers, plugins ----------------------------------------------------

Result<std::optional<std::string>> read_default_model(const fs::path& path) {
  json::Value root = TRY(read_value(path));
  auto model = root.find("model");
  // An absent or non-text model is no error; it reads as no default model.
  if (model == root.end() || !model->is_string()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(model->get<std::string>());
}

Result<bool> write_default_model(const fs::path& path, std::string_view model) {
  std::string trimmed(core::trim_white_space(model));
  auto slash = trimmed.find('/');
  // Only the first slash separates, so "p/a/b" is accepted as provider p with model a/b. "/m" and
  // "p/" fail because one side is empty.
  if (slash == std::string::npos || slash == 0 || slash + 1 == trimmed.size()) {
    return fail(AppError::invalid_input(
        fmt::format("OpenCode model must be \"<provider>/<model>\": {}", trimmed)));
  }
  return edit_config(path, [&](json::Value& root) -> Status {
    root["model"] = trimmed;
    return {};
  });
}

Result<json::Value> read_mcp_servers(const fs::path& path) {
  json::Value root = TRY(read_value(path));
  auto mcp = root.find("mcp");
  // A missing mcp member and one of the wrong type both read as an empty object.
  return mcp != root.end() && mcp->is_object() ? *mcp : json::Value::object();
}

Result<bool> write_mcp_server(const fs::path& path, const std::string& name,
                              const json::Value& definition) {
  return edit_config(path, [&](json::Value& root) -> Status {
    auto mcp = root.find("mcp");
    if (mcp != root.end() && !mcp->is_object()) {
      TLOG_WARN(kLogTarget,
                "OpenCode 的 MCP 服务配置格式有误，将清空原有 MCP 服务配置，再保存当前服务");
      *mcp = json::Value::object();
    }
    // Indexing creates mcp when it is missing. The definition replaces an existing entry of this
    // name as a whole; the two are not merged.
    root["mcp"][name] = definition;
    return {};
  });
}

Result<bool> remove_mcp_server(const fs::path& path, const std::string& name) {
  return edit_config(path, [&](json::Value& root) -> Status {
    // Looked up rather than indexed, because indexing would add an mcp member to a file without
    // one and turn a removal that finds nothing into a change.
    if (auto mcp = root.find("mcp"); mcp != root.end()) {
      erase_member(*mcp, name);
    }
    return {};
  });
}

bool plugin_spec_matches(std::string_view spec, const std::vector<std::string>& packages) {
  for (const auto& package : packages) {
    if (spec == package || (spec.starts_with(package) && spec.size() > package.size() &&
                            spec[package.size()] == '@')) {
      return true;
    }
  }
  return false;
}

json::Value plugins_with(const json::Value& plugin, std::string spec) {
  static const std::vector<std::string> kLegacyName = {"oh-my-opencode"};
  static const std::vector<std::string> kFamily = {"oh-my-openagent", "oh-my-opencode",
                                                   "oh-my-opencode-slim"};
  if (plugin_spec_matches(spec, kLegacyName)) {
    spec = "oh-my-openagent" + spec.substr(std::string_view("oh-my-opencode").size());
  }
  bool family = plugin_spec_matches(spec, kFamily);
  // Covers the null that add_plugin passes when the member is missing, and also replaces a value
  // of another type.
  if (!plugin.is_array()) {
    return json::Value::array({spec});
  }
  json::Value out = json::Value::array();
  // Traced with ["x", "oh-my-opencode@1", "y"] and the spec "oh-my-openagent": x and y stay, the
  // old family member is dropped, and the spec, not met on the way, goes last: ["x", "y",
  // "oh-my-openagent"].
  bool kept = false;
  for (const auto& item : plugin) {
    if (item.is_string()) {
      const auto& text = item.get_ref<const std::string&>();
      // Tested before the family rule, which would drop this item as well and move the plugin to
      // the end. The first exact match keeps its place and later repeats are left out.
      if (text == spec) {
        if (kept) {
          continue;
        }
        kept = true;
        out.push_back(item);
        continue;
      }
      if (family && plugin_spec_matches(text, kFamily)) {
        continue;
      }
    }
    // Items that are not text, and plugins outside the family, are carried over as they are.
    out.push_back(item);
  }
  if (!kept) {
    out.push_back(spec);
  }
  return out;
}

Result<bool> add_plugin(const fs::path& path, std::string spec) {
  return edit_config(path, [&](json::Value& root) -> Status {
    auto plugin = root.find("plugin");
    json::Value next = plugins_with(plugin == root.end() ? json::Value() : *plugin, spec);
    root["plugin"] = std::move(next);
    return {};
  });
}

Result<bool> remove_plugins(const fs::path& path, const std::vector<std::string>& packages) {
  return edit_config(path, [&](json::Value& root) -> Status {
    auto plugin = root.find("plugin");
    if (plugin == root.end() || !plugin->is_array()) {
      return {};
    }
    json::Value kept = json::Value::array();
    for (const auto& item : *plugin) {
      // Items that are not text cannot match a package name and are kept.
      if (!(item.is_string() &&
            plugin_spec_matches(item.get_ref<const std::string&>(), packages))) {
        kept.push_back(item);
      }
    }
    // The member is removed only when this call emptied the list. An array that was empty before
    // stays, so a call that removes nothing leaves the file unchanged.
    if (!plugin->empty() && kept.empty()) {
      root.erase("plugin");
    } else {
      *plugin = std::move(kept);
    }
    return {};
  });
}

}  // namespace tallowby::tools::opencode
